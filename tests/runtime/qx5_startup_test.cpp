// Start-up steps without the display: relay, device-type file, persistent memory load.
#include "qx5_startup.h"

#include <gtest/gtest.h>

#include "qx5_gpio_fixture.h"
#include "qx5_persistent.h"

using namespace qx5test;

namespace {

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
    qx5_close_gpio();
    ASSERT_EQ(R8K2_SUCCESS, qx5_init_gpio_and_relay());
    EXPECT_EQ(1, pin(QX5_PIN_POWER_RELAY));
}

struct DeviceTypeCase {
    const char *name;
    const char *short_name;
    const char *before;  // null: no file
    const char *after;   // null: no file
    const char *printed;
};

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
    // A directory in its place cannot be opened for writing, whatever the user's rights.
    MakeDirs(type_file_);
    ::testing::internal::CaptureStdout();
    qx5_check_device_type("VELA7");
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_TRUE(FileExists(type_file_ + "/."));
}

TEST_F(StartupTest, PersistentMemoryIsLoadedInOrder)
{
    MakeDirs(tmp_.file("qx5_data"));
    BYTEP[7] = 9;
    ::testing::internal::CaptureStdout();
    qx5_load_persistent_memory();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ExpectInOrder(out, {"* load bytearray_P * reading file ", "* load bytearray_R * reading eeprom file: ",
                        "* load bytearray_F * "});
    EXPECT_EQ(1, qx5_bytearray_P_error) << "no files yet";
    EXPECT_EQ(1, qx5_bytearray_R_error) << "no EEPROM";
    EXPECT_EQ(9, BYTEP[7]) << "loading without a valid copy keeps the array as it was";
}

}  // namespace
