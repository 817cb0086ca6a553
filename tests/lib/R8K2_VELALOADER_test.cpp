// Display software update end to end against the simulated terminal on the virtual bus (its
// shell confined to its own root), archives made by the zip tool, installed files checked with
// md5sum; and the local update into the terminal root.
#include "R8K2_VELALOADER.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "R8K2_ZIP.h"
#include "qx5_archive_test_support.h"
#include "qx5_debug_test_support.h"
#include "qx5_remote_terminal.h"
#include "qx5_test_support.h"
#include "qx5_status_recorder.h"

namespace {

using qx5test::FileExists;
using qx5test::ReadFile;
using qx5test::RemoteTerminal;
using Files = std::map<std::string, std::string>;

constexpr unsigned kNode = RemoteTerminal::kNode;

// An application that stays up and notes each start, as the terminal's qx5_app would run.
const char kApp[] = "#!/bin/sh\necho start >> \"$QX5_TERMINAL_ROOT/tmp/app_starts\"\nwhile :; do sleep 1; done\n";

using qx5test::RecordStatus;
using qx5test::reports;
using qx5test::stop_at_text;

// Changes a file on the terminal once, at the first upload report: behind the update's back,
// after the update read the terminal's digests and before it checks them again.
std::string tamper_path;
int TamperAtUpload(unsigned percent, int value, const char *text)
{
    if (!tamper_path.empty() && std::string(text).rfind("Current file:", 0) == 0) {
        qx5test::WriteFile(tamper_path, "changed on the terminal\n");
        tamper_path.clear();
    }
    return RecordStatus(percent, value, text);
}

class VelaLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        reports.clear();
        stop_at_text.clear();
        R8K2_VELALOADER_SetStatusCallback(RecordStatus);
        R8K2_VELALOADER_SetTemporaryDirectoryPath("");
    }
    void TearDown() override { R8K2_VELALOADER_SetStatusCallback(nullptr); }

    std::string Archive(const std::string &name, const Files &files)
    {
        const std::string path = qx5test::MakeArchive(archives.path(), name, files);
        EXPECT_FALSE(path.empty()) << name;
        return path;
    }
    // The files of an application directory, by name.
    static Files InstalledIn(const std::string &dir)
    {
        Files files;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            files[e.path().filename().string()] = ReadFile(e.path().string());
        return files;
    }
    static Files Installed(RemoteTerminal &remote) { return InstalledIn(remote.Path("/usr/apps/8k2")); }
    // Commands the terminal ran since the mark, and the mark moved on.
    std::vector<std::string> CommandsSince(RemoteTerminal &remote, size_t *mark)
    {
        const auto all = remote.terminal().ShellCommands();
        std::vector<std::string> recent(all.begin() + (long)*mark, all.end());
        *mark = all.size();
        return recent;
    }
    static size_t Count(const std::vector<std::string> &commands, const std::string &prefix)
    {
        size_t n = 0;
        for (const auto &c : commands) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // No temporary directory or file of the update is left.
    static void ExpectNoTemporaries(const std::string &root)
    {
        for (const std::string &dir : {root, root + "/tmp"})
            for (const auto &e : std::filesystem::directory_iterator(dir))
                EXPECT_NE(e.path().filename().string().rfind("vld", 0), 0u) << e.path();
    }
    static bool Completed() { return !reports.empty() && reports.back().text == "VELA programming completed"; }

    qx5test::TempDir archives;
    const Files app = {{"qx5_app", kApp},
                       {"lib data.bin", qx5test::RandomBytes(100000, 1)},
                       {"screens.txt", "screen 1\nscreen 2\n"},
                       {"qx5_app.map", "map of this build\n"}};
};

TEST_F(VelaLoader, SuccessiveUpdatesSendOnlyWhatChanged)
{
    RemoteTerminal remote;
    size_t mark = 0;
    Files expected = app;
    expected.erase("qx5_app.map");  // never sent

    // First update of an empty terminal: everything travels.
    ASSERT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("v1", app).c_str()), R8K2_SUCCESS);
    EXPECT_TRUE(Completed());
    EXPECT_EQ(Installed(remote), expected);
    EXPECT_EQ(qx5test::Md5Tool(remote.Path("/usr/apps/8k2/lib data.bin")), qx5test::Md5Tool(archives.file("v1.files/lib data.bin")));
    EXPECT_TRUE(FileExists(remote.Path("/tmp/md5_save"))) << "the digest cache is written for the next update";
    EXPECT_TRUE(qx5test::WaitUntil([&] { return ReadFile(remote.Path("/tmp/app_starts")) == "start\n"; }));
    auto commands = CommandsSince(remote, &mark);
    EXPECT_EQ(Count(commands, "gunzip '/usr/apps/8k2/"), 3u);
    EXPECT_EQ(commands.back(), "/usr/apps/8k2/qx5_app &");
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].percent, reports[i - 1].percent) << reports[i].text;
    ExpectNoTemporaries(remote.root());
    uint64_t sent = remote.terminal().FileCounters().upload_bytes;
    EXPECT_GT(sent, 100000u);

    // One file changed: only it travels (its compressed bytes) and it is replaced.
    Files v2 = app;
    v2["screens.txt"] = "screen 1\nscreen 2\nscreen 3\n";
    ASSERT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("v2", v2).c_str()), R8K2_SUCCESS);
    const uint64_t delta = remote.terminal().FileCounters().upload_bytes - sent;
    sent += delta;
    EXPECT_GT(delta, 0u);
    EXPECT_LT(delta, 200u) << "only the small changed file travels";
    commands = CommandsSince(remote, &mark);
    EXPECT_EQ(Count(commands, "rm /usr/apps/8k2/'screens.txt'"), 1u);
    EXPECT_EQ(Count(commands, "mv /var/tmp/candaemon-filewrite '/usr/apps/8k2/screens.txt.gz'"), 1u);
    EXPECT_EQ(Count(commands, "mv /var/tmp/candaemon-filewrite"), 1u);
    EXPECT_EQ(ReadFile(remote.Path("/usr/apps/8k2/screens.txt")), v2["screens.txt"]);

    // The same archive again: nothing is sent, the application is restarted.
    ASSERT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, archives.file("v2.zip").c_str()), R8K2_SUCCESS);
    EXPECT_EQ(remote.terminal().FileCounters().upload_bytes, sent);
    commands = CommandsSince(remote, &mark);
    EXPECT_EQ(Count(commands, "mv /var/tmp/candaemon-filewrite"), 0u);
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], "sync");
    EXPECT_EQ(commands.back(), "/usr/apps/8k2/qx5_app &");
    EXPECT_TRUE(Completed());

    // A file removed from the archive is deleted on the terminal and absent from the cache.
    Files v3 = v2;
    v3.erase("lib data.bin");
    ASSERT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("v3", v3).c_str()), R8K2_SUCCESS);
    EXPECT_FALSE(FileExists(remote.Path("/usr/apps/8k2/lib data.bin")));
    EXPECT_EQ(ReadFile(remote.Path("/tmp/md5_save")).find("lib data.bin"), std::string::npos);
    EXPECT_EQ(remote.terminal().FileCounters().upload_bytes, sent);
    EXPECT_EQ(remote.terminal().FileCounters().reboots, 0u);
}

TEST_F(VelaLoader, ACompressedFileFromTwoMiBOnTravelsInPieces)
{
    RemoteTerminal remote;
    Files files = {{"qx5_app", kApp}, {"big.bin", qx5test::RandomBytes(2300000, 5)}};
    ASSERT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("big", files).c_str()), R8K2_SUCCESS);
    EXPECT_EQ(Installed(remote), files);
    size_t mark = 0;
    const auto commands = CommandsSince(remote, &mark);
    EXPECT_EQ(Count(commands, "mv /var/tmp/candaemon-filewrite '/usr/apps/8k2/big.bin.gz'"), 1u);
    EXPECT_EQ(Count(commands, "cat /var/tmp/candaemon-filewrite >> '/usr/apps/8k2/big.bin.gz'"), 2u);
    ExpectNoTemporaries(remote.root());
}

// The archive's own names never meet the names the update makes: a file and its namesake with
// ".gz" both arrive as they are.
TEST_F(VelaLoader, AFileAndItsNamesakeWithGzBothArrive)
{
    RemoteTerminal remote;
    Files files = {{"qx5_app", kApp}, {"data", qx5test::RandomBytes(5000, 3)}, {"data.gz", "not the gzip of data\n"},
                   {"data.gztemp", "nor a piece of it\n"}};
    ASSERT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("gz", files).c_str()), R8K2_SUCCESS);
    EXPECT_EQ(Installed(remote), files);
    EXPECT_TRUE(Completed());
    ExpectNoTemporaries(remote.root());
}

// One frame of the upload lost on the wire, an answer or a request frame: the block goes again
// only when the terminal's file lacks it, and the update completes with every digest equal.
TEST_F(VelaLoader, OneLostFrameOfTheUploadDoesNotFailTheUpdate)
{
    const auto pf = [](const canmsg_t &f) { return ((uint32_t)f.id >> 16) & 0xFF; };
    unsigned requests = 0;
    const std::function<bool(unsigned, const canmsg_t &)> losses[] = {
        [pf](unsigned, const canmsg_t &f) { return pf(f) == 15; },
        [pf, &requests](unsigned, const canmsg_t &f) { return pf(f) == 14 && ++requests == 2 * 256; },
    };
    Files expected = app;
    expected.erase("qx5_app.map");
    for (const auto &lose : losses) {
        RemoteTerminal remote;
        remote.bench().hub().LoseFrame(lose);
        reports.clear();
        ASSERT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("lost", app).c_str()), R8K2_SUCCESS);
        EXPECT_EQ(remote.bench().hub().Stats(0).dropped, 1u);
        EXPECT_TRUE(Completed());
        EXPECT_EQ(Installed(remote), expected);
    }
}

TEST_F(VelaLoader, ACanDaemonIsReplacedAndTheTerminalRebooted)
{
    RemoteTerminal remote;
    qx5test::WriteFile(remote.Path("/usr/apps/can_daemon/can_daemon"), "old daemon\n");
    Files files = app;
    files["can_daemon"] = "new daemon\n";
    ASSERT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("daemon", files).c_str()), R8K2_SUCCESS);
    EXPECT_EQ(ReadFile(remote.Path("/usr/apps/can_daemon/can_daemon")), "new daemon\n");
    EXPECT_EQ(ReadFile(remote.Path("/usr/apps/can_daemon/can_daemon.old")), "old daemon\n");
    EXPECT_FALSE(FileExists(remote.Path("/usr/apps/8k2/can_daemon")));
    EXPECT_EQ(remote.terminal().FileCounters().reboots, 1u);
    size_t mark = 0;
    const auto commands = CommandsSince(remote, &mark);
    EXPECT_EQ(commands.back(), "reboot");
    EXPECT_EQ(Count(commands, "sync"), 0u);
    // The reboot starts the application, as the terminal does when it comes up.
    EXPECT_TRUE(qx5test::WaitUntil([&] { return ReadFile(remote.Path("/tmp/app_starts")) == "start\n"; }));

    // The same archive again: the daemon is identical now, nothing travels, no reboot.
    const uint64_t sent = remote.terminal().FileCounters().upload_bytes;
    ASSERT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, archives.file("daemon.zip").c_str()), R8K2_SUCCESS);
    EXPECT_EQ(remote.terminal().FileCounters().upload_bytes, sent);
    EXPECT_EQ(remote.terminal().FileCounters().reboots, 1u);
}

// The final check compares every digest, not only that each file is there, and finds every file
// that the archive does not have: a terminal that differs after the upload fails the update, and
// the application is not started.
TEST_F(VelaLoader, AFileChangedOnTheTerminalDuringTheUpdateFailsTheFinalCheck)
{
    const struct {
        const char *file;  // not in the update: only the final check reads it again
        R8K2_ERR_t code;
    } cases[] = {{"lib data.bin", -212}, {"stray.bin", -213}};
    Files v2 = app;
    v2["screens.txt"] += "screen 3\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        RemoteTerminal remote;
        R8K2_VELALOADER_SetStatusCallback(RecordStatus);
        ASSERT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("v1", app).c_str()), R8K2_SUCCESS);
        size_t mark = 0;
        CommandsSince(remote, &mark);
        tamper_path = remote.Path(std::string("/usr/apps/8k2/") + c.file);
        R8K2_VELALOADER_SetStatusCallback(TamperAtUpload);
        reports.clear();
        EXPECT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("v2", v2).c_str()), c.code);
        EXPECT_TRUE(tamper_path.empty()) << "changed during the upload";
        tamper_path.clear();
        EXPECT_FALSE(Completed());
        bool reported = false;
        for (const auto &r : reports) reported = reported || r.value == c.code;
        EXPECT_TRUE(reported);
        EXPECT_EQ(ReadFile(remote.Path("/usr/apps/8k2/screens.txt")), v2["screens.txt"]) << "the upload went through";
        const auto commands = CommandsSince(remote, &mark);
        EXPECT_EQ(Count(commands, "/usr/apps/8k2/qx5_app"), 0u) << "not started after a failed check";
        EXPECT_EQ(Count(commands, "mv /var/tmp/candaemon-filewrite"), 1u);
        ExpectNoTemporaries(remote.root());
    }
}

TEST_F(VelaLoader, AnAbortMidUploadStopsAndCleansUp)
{
    RemoteTerminal remote;
    stop_at_text = "Current file:";
    EXPECT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("abort", app).c_str()), -144);
    EXPECT_FALSE(Completed());
    EXPECT_EQ(remote.terminal().FileCounters().upload_blocks, 1u) << "the file write stopped after its first block";
    EXPECT_FALSE(FileExists(remote.Path("/tmp/md5_save"))) << "the cache is invalid until an update completes";
    ExpectNoTemporaries(remote.root());
}

TEST_F(VelaLoader, ATerminalThatStopsAnsweringFailsTheUpdate)
{
    RemoteTerminal remote;
    const std::string archive = Archive("silent", app);
    // The terminal falls silent in the middle of the first file.
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        qx5test::WaitUntil([&] { return stop || remote.terminal().FileCounters().upload_blocks >= 3; }, 60000);
        remote.terminal().SetSilent(true);
    });
    const R8K2_ERR_t err = R8K2_VELALOADER_ProgramVELA(kNode, archive.c_str());
    stop = true;
    watcher.join();
    EXPECT_LT(err, 0);
    EXPECT_NE(err, -144);
    ExpectNoTemporaries(remote.root());
}

TEST_F(VelaLoader, ArchivesThatCannotBeInstalledLeaveTheTerminalUntouched)
{
    RemoteTerminal remote;
    qx5test::WriteTree(archives.path(), {{"dirs/sub/x", "x"}, {"dirs/top", "t"}});
    ASSERT_EQ(qx5test::ZipTool(archives.file("dirs"), archives.file("dirs.zip"), {"top", "sub/x"}), 0);
    const std::string good = Archive("good", app);
    std::string corrupt = ReadFile(good);
    corrupt[corrupt.find("lib data.bin") + 2000] ^= 0x5A;
    qx5test::WriteFile(archives.file("corrupt.zip"), corrupt);
    qx5test::WriteFile(archives.file("empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    struct Case {
        std::string archive;
        R8K2_ERR_t code;
    };
    const Case cases[] = {
        {Archive("quote", {{"qx5_app", kApp}, {"it's", "q"}}), -194},
        {Archive("dash", {{"qx5_app", kApp}, {"-rf", "d"}}), -194},
        {Archive("control", {{"qx5_app", kApp}, {"tab\tname", "c"}}), -194},
        // md5sum /usr/apps/8k2/* never lists it: the update could never be verified.
        {Archive("dot", {{"qx5_app", kApp}, {".settings", "s"}}), -194},
        {archives.file("dirs.zip"), -194},
        {archives.file("corrupt.zip"), -194},
        {archives.file("missing.zip"), -112},
        {archives.file("empty.zip"), -112},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, c.archive.c_str()), c.code) << c.archive;
        EXPECT_FALSE(Completed()) << c.archive;
    }
    EXPECT_TRUE(remote.terminal().ShellCommands().empty()) << "nothing was sent";
    EXPECT_EQ(remote.terminal().Counters().challenges, 0u) << "not even a login";
    EXPECT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, nullptr), -3);
}

TEST_F(VelaLoader, AnUnsafeNameOnTheTerminalIsRefusedBeforeAnythingChanges)
{
    RemoteTerminal remote;
    qx5test::WriteTree(remote.Path("/usr/apps/8k2"), {{"qx5_app", kApp}, {"it's old", "o"}});
    EXPECT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("v1", app).c_str()), -209);
    EXPECT_EQ(Installed(remote), (Files{{"qx5_app", kApp}, {"it's old", "o"}}));
    EXPECT_EQ(remote.terminal().FileCounters().upload_blocks, 0u);
}

TEST_F(VelaLoader, ATerminalWithTooLittleFlashIsNotUpdated)
{
    RemoteTerminal remote(0, 1024 * 1024);  // less than the reserve of 1 MiB alone
    EXPECT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("v1", app).c_str()), -208);
    EXPECT_EQ(remote.terminal().FileCounters().upload_blocks, 0u);
    EXPECT_FALSE(Completed());
    ExpectNoTemporaries(remote.root());
}

TEST_F(VelaLoader, AFileAboveTheSizeLimitIsNotSent)
{
    RemoteTerminal remote;
    Files files = {{"qx5_app", kApp}, {"huge.bin", std::string(32000000, '\0')}};
    EXPECT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("huge", files).c_str()), -211);
    EXPECT_EQ(remote.terminal().Counters().challenges, 0u) << "refused before the login";
    EXPECT_TRUE(remote.terminal().ShellCommands().empty());
    EXPECT_FALSE(Completed());
    ExpectNoTemporaries(remote.root());
}

// A name too long for the update's local paths is refused before the terminal is touched.
TEST_F(VelaLoader, ANameTooLongForTheUpdatesPathsIsRefusedBeforeTheLogin)
{
    RemoteTerminal remote;
    const std::string parent = remote.root() + "/" + std::string(150, 'p');
    qx5test::MakeDirs(parent);
    R8K2_VELALOADER_SetTemporaryDirectoryPath(parent.substr(remote.root().size()).c_str());
    Files files = {{"qx5_app", kApp}, {std::string(100, 'n'), "n"}};
    EXPECT_EQ(R8K2_VELALOADER_ProgramVELA(kNode, Archive("long", files).c_str()), -209);
    EXPECT_EQ(remote.terminal().Counters().challenges, 0u);
    EXPECT_TRUE(remote.terminal().ShellCommands().empty());
}

TEST_F(VelaLoader, AFailedLoginFailsTheUpdate)
{
    RemoteTerminal remote;
    EXPECT_EQ(R8K2_VELALOADER_ProgramVELA(kNode + 1, Archive("v1", app).c_str()), -80) << "nobody answers there";
    EXPECT_FALSE(Completed());
    EXPECT_EQ(reports.back().text, "ERROR: login failed");
}

// ---- the local update ------------------------------------------------------------------------

class VelaLoaderLocal : public VelaLoader {
protected:
    qx5test::TempDir root;
    qx5test::ScopedTerminalRoot scoped{root.path()};
    std::string AppDir() const { return root.path() + "/usr/apps/8k2"; }
};

TEST_F(VelaLoaderLocal, UnpacksIntoTheTerminalRoot)
{
    qx5test::MakeDirs(root.path() + "/usr/apps/etc");
    qx5test::WriteTree(AppDir(), {{"old file", "old"}});
    Files files = app;
    files["big.bin"] = qx5test::RandomBytes(3000000, 8);
    ASSERT_EQ(R8K2_VELALOADER_ProgramVELA(qx5test::kMaster, Archive("local", files).c_str()), R8K2_SUCCESS);
    EXPECT_EQ(InstalledIn(AppDir()), files);
    struct stat st;
    ASSERT_EQ(stat((AppDir() + "/qx5_app").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().percent, 100u);
    EXPECT_EQ(reports.back().text, "VELA programming completed");
    for (size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_LE(reports[i].percent, 99u);
        EXPECT_EQ(reports[i].text, std::to_string(reports[i].percent) + "% completed");
    }
}

// The local update unpacks with unzip: subdirectories are installed as they are; only a name
// that would leave the application directory is refused.
TEST_F(VelaLoaderLocal, SubdirectoriesAreInstalled)
{
    qx5test::MakeDirs(AppDir());
    Files files = {{"qx5_app", kApp}, {"images/logo.png", "logo"}, {".settings", "s"}};
    ASSERT_EQ(R8K2_VELALOADER_ProgramVELA(qx5test::kMaster, Archive("dirs", files).c_str()), R8K2_SUCCESS);
    EXPECT_EQ(ReadFile(AppDir() + "/images/logo.png"), "logo");
    EXPECT_EQ(ReadFile(AppDir() + "/.settings"), "s");
    EXPECT_EQ(reports.back().text, "VELA programming completed");
}

TEST_F(VelaLoaderLocal, ADamagedArchiveLeavesTheApplicationInPlace)
{
    qx5test::WriteTree(AppDir(), {{"qx5_app", "current"}});
    std::string corrupt = ReadFile(Archive("good", app));
    corrupt[corrupt.find("lib data.bin") + 2000] ^= 0x5A;
    qx5test::WriteFile(archives.file("corrupt.zip"), corrupt);
    EXPECT_EQ(R8K2_VELALOADER_ProgramVELA(qx5test::kMaster, archives.file("corrupt.zip").c_str()), -194);
    EXPECT_EQ(ReadFile(AppDir() + "/qx5_app"), "current");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().text.rfind("ERROR; ", 0), 0u);
}

}  // namespace
