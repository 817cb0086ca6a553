// Start-up steps without the display: relay, device-type file, persistent memory load.
#include "qx5_startup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "qx5_gpio_fixture.h"
#include "qx5_child_process.h"
#include "qx5_persistent.h"
#include "qx5_power_cut.h"

using namespace qx5test;

namespace {

// Returns the sorted entry names without "." and "..", and an empty list when the directory cannot
// be opened. The tests compare it to catch leftover temporary files.
std::vector<std::string> DirectoryEntries(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (const struct dirent *entry = readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Adds the directory that holds the device-type file below the GPIO fixture's root.
class StartupTest : public GpioFixture {
protected:
    void SetUp() override
    {
        GpioFixture::SetUp();
        MakeDirs(root_ + "/usr/apps/etc");
        type_file_ = root_ + "/usr/apps/etc/device_type.conf";
    }
    std::string type_file_;
};

TEST_F(StartupTest, GpioOpenAndRelayClosed)
{
    // Closes the GPIO first so the initialisation opens it afresh; afterwards the relay pin reads
    // 1.
    qx5_close_gpio();
    ASSERT_EQ(R8K2_SUCCESS, qx5_init_gpio_and_relay());
    EXPECT_EQ(1, pin(QX5_PIN_POWER_RELAY));
}

// A null before means the file is removed first; a null after means it must still be absent.
struct DeviceTypeCase {
    const char *name;
    const char *short_name;
    const char *before;  // null: no file
    const char *after;   // null: no file
    const char *printed;
};

// With "VELA12_Marlin" the file is not touched, whether it exists or not. For other names a
// missing or different file is written as a section line plus the dev_type line, with no final
// newline. A line with the exact value is kept as it is, CRLF included. "VELA70" does not count as
// a match for "VELA7".
TEST_F(StartupTest, DeviceTypeFile)
{
    const DeviceTypeCase cases[] = {
        {"loader leaves the file alone", "VELA12_Marlin", "[DEVICE_CFG]\ndev_type = OTHER", "[DEVICE_CFG]\ndev_type = OTHER",
         "Marlin_mode: device type assumed correct\n"},
        {"loader without a file", "VELA12_Marlin", nullptr, nullptr, "Marlin_mode: device type assumed correct\n"},
        {"missing file written", "VELA7", nullptr, "[DEVICE_CFG]\ndev_type = VELA7", "device type configurated\n"},
        {"other device rewritten", "VELA7", "[DEVICE_CFG]\ndev_type = VELA12\n", "[DEVICE_CFG]\ndev_type = VELA7",
         "device type configurated\n"},
        {"matching line kept", "VELA7", "# x\r\ndev_type = VELA7\r\n", "# x\r\ndev_type = VELA7\r\n",
         "device type: VELA7\n"},
        {"prefix is not a match", "VELA7", "dev_type = VELA70\n", "[DEVICE_CFG]\ndev_type = VELA7",
         "device type configurated\n"},
    };
    for (const DeviceTypeCase &c : cases) {
        // Each case starts from its own before-state, with no file left by the previous case.
        unlink(type_file_.c_str());
        if (c.before != nullptr) WriteFile(type_file_, c.before);
        ::testing::internal::CaptureStdout();
        qx5_check_device_type(c.short_name);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.printed, out) << c.name;
        if (c.after == nullptr)
            EXPECT_FALSE(FileExists(type_file_)) << c.name;
        else
            EXPECT_EQ(c.after, ReadFile(type_file_)) << c.name;
    }
}

TEST_F(StartupTest, UnwritableDeviceTypeFileIsLeftAlone)
{
    // A directory in its place cannot be replaced by a file, whatever the user's rights.
    MakeDirs(type_file_);
    ::testing::internal::CaptureStdout();
    qx5_check_device_type("VELA7");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, out.find("configurated")) << out;
    EXPECT_NE(std::string::npos, out.find("Error STARTUP: cannot write " + type_file_)) << out;
    // Succeeds only while the path is still a directory.
    EXPECT_TRUE(FileExists(type_file_ + "/."));
    EXPECT_EQ((std::vector<std::string>{"device_type.conf"}), DirectoryEntries(root_ + "/usr/apps/etc"))
        << "no temporary file left behind";
}

// A hard link to the old file shows whether the file was replaced or overwritten. Writing in place
// would change both names, while a new file renamed into place leaves the link with the old
// contents.
TEST_F(StartupTest, DeviceTypeFileIsReplacedWholeNotRewritten)
{
    // A second name for the old file keeps the old contents only when the new file was written
    // beside it and renamed into place.
    WriteFile(type_file_, "[DEVICE_CFG]\ndev_type = VELA12\n");
    const std::string old_name = tmp_.file("old_device_type.conf");
    ASSERT_EQ(0, link(type_file_.c_str(), old_name.c_str()));
    ::testing::internal::CaptureStdout();
    qx5_check_device_type("VELA7");
    EXPECT_EQ("device type configurated\n", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ("[DEVICE_CFG]\ndev_type = VELA7", ReadFile(type_file_));
    EXPECT_EQ("[DEVICE_CFG]\ndev_type = VELA12\n", ReadFile(old_name));
    EXPECT_EQ((std::vector<std::string>{"device_type.conf"}), DirectoryEntries(root_ + "/usr/apps/etc"));
}

TEST_F(StartupTest, FailedDeviceTypeWriteKeepsTheOldFileAndSaysSo)
{
    // A file-size limit makes the write itself fail part-way, as a full flash would.
    const std::string before = "[DEVICE_CFG]\ndev_type = VELA12\n";
    WriteFile(type_file_, before);
    // With SIGXFSZ ignored, a write past the 10-byte limit fails with an error instead of ending
    // the child. Only then can the error line be printed and checked.
    ChildProcess child([] {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {10, 10};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        qx5_check_device_type("VELA7");
    });
    std::string out;
    ASSERT_EQ(0, child.WaitFor(60000, &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("configurated")) << out;
    EXPECT_NE(std::string::npos, out.find("Error STARTUP: cannot write " + type_file_)) << out;
    EXPECT_EQ(before, ReadFile(type_file_));
    // The failed write left the old contents and no temporary file beside them.
    EXPECT_EQ((std::vector<std::string>{"device_type.conf"}), DirectoryEntries(root_ + "/usr/apps/etc"));
}

TEST_F(StartupTest, DeviceTypeFileSurvivesACutAtAnyWrite)
{
    // Counts as a successful configuration only when exactly this line is printed.
    const auto configure = [] {
        ::testing::internal::CaptureStdout();
        qx5_check_device_type("VELA7");
        return ::testing::internal::GetCapturedStdout() == "device type configurated\n";
    };
    // Runs both from an existing file and from no file. The returned value is expected to equal
    // the length of the new contents.
    for (const std::string &old : {std::string("[DEVICE_CFG]\ndev_type = VELA12\n"), PowerCut::kMissing})
        EXPECT_EQ(ExpectOldOrNewAtEveryCut(type_file_, old, configure), std::string("[DEVICE_CFG]\ndev_type = VELA7").size());
}

TEST_F(StartupTest, PersistentMemoryIsLoadedInOrder)
{
    // Creates the data directory empty, so both P files and the EEPROM are missing.
    MakeDirs(root_ + "/usr/apps/qx5_data");
    BYTEP[7] = 9;
    ::testing::internal::CaptureStdout();
    qx5_load_persistent_memory();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ExpectInOrder(out, {"* load bytearray_P * reading file ", "* load bytearray_R * reading eeprom file: ",
                        "* load bytearray_F * "});
    EXPECT_EQ(1, qx5_bytearray_P_error) << "no files yet";
    EXPECT_EQ(1, qx5_bytearray_R_error) << "no EEPROM";
    // With no valid copy, the load leaves BYTEP as it was, so the value 9 set before loading is
    // still there.
    EXPECT_EQ(9, BYTEP[7]) << "loading without a valid copy keeps the array as it was";
}

}  // namespace
