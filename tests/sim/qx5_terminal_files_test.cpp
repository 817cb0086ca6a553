// The simulated terminal's confined shell: which command lines it runs and how they are
// rewritten, and the wrappers that keep ps, killall, reboot, date, hwclock and df to the
// terminal. Nothing here may reach the host: every test checks that too.
#include "qx5_terminal_files.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "qx5_test_support.h"

namespace {

using qx5sim::TerminalFiles;
using qx5test::ReadFile;

class TerminalShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        // Prepare fills error when it fails, and the message is shown with the failure.
        ASSERT_TRUE(files.Prepare(&error)) << error;
    }
    // Wraps RunShell and counts each reboot the shell reports, so a reboot can be checked through
    // this flag as well as through the counters.
    int32_t Run(const std::string &command)
    {
        bool rebooted = false;
        const int32_t status = files.RunShell(command, &rebooted);
        reboots += rebooted ? 1 : 0;
        return status;
    }

    qx5test::TempDir dir;
    TerminalFiles files{dir.path(), 0};
    unsigned reboots = 0;
};

TEST_F(TerminalShell, FixedPathsLandBelowTheRootOthersAreRefused)
{
    const std::string r = dir.path();
    struct Case {
        std::string command;
        bool runs;
        std::string confined;
    };
    // Absolute paths under /usr/apps/8k2, /var/tmp and /tmp are rewritten below the root, quoted
    // ones included. /dev/null and commands without paths pass unchanged. A prefix must end at a
    // path boundary, as /tmpfoo and /usr/apps2 show, and /etc/passwd, / and /bin/rm are refused.
    const Case cases[] = {
        {"rm -rf /usr/apps/8k2/*", true, "rm -rf " + r + "/usr/apps/8k2/*"},
        {"mv /var/tmp/candaemon-filewrite '/usr/apps/8k2/a b.gz'", true,
         "mv " + r + "/var/tmp/candaemon-filewrite '" + r + "/usr/apps/8k2/a b.gz'"},
        {"md5sum /usr/apps/8k2/* > /tmp/md5_save", true, "md5sum " + r + "/usr/apps/8k2/* > " + r + "/tmp/md5_save"},
        {"ls /tmp", true, "ls " + r + "/tmp"},
        {"echo x >/dev/null", true, "echo x >/dev/null"},
        {"ps -ef | grep -v grep | grep sleep", true, "ps -ef | grep -v grep | grep sleep"},
        {"cat /etc/passwd", false, ""},
        {"rm -rf /", false, ""},
        {"ls /tmpfoo", false, ""},
        {"ls /usr/apps2", false, ""},
        {"x=/bin/rm; $x y", false, ""},
    };
    for (const Case &c : cases) {
        std::string confined;
        EXPECT_EQ(files.Confine(c.command, &confined), c.runs) << c.command;
        if (c.runs) {
            EXPECT_EQ(confined, c.confined) << c.command;
        }
    }
    // A refused command is not run: it returns status 126 and makes no copy below the root. Only
    // this RunShell call counts as refused, not the Confine calls above.
    EXPECT_EQ(Run("cat /etc/passwd > /tmp/copy"), 126);
    EXPECT_FALSE(qx5test::FileExists(r + "/tmp/copy"));
    EXPECT_EQ(files.Counters().refused_commands, 1u);
}

TEST_F(TerminalShell, ProcessesAreTheTerminalsOwn)
{
    // An application that stays up, as the terminal's qx5_app does.
    qx5test::WriteFile(files.root() + "/usr/apps/8k2/qx5_app", "#!/bin/sh\nwhile :; do sleep 1; done\n");
    ASSERT_EQ(chmod((files.root() + "/usr/apps/8k2/qx5_app").c_str(), 0755), 0);
    // killall returns 1 when no terminal process matches.
    EXPECT_EQ(Run("killall qx5_app"), 1) << "nothing of the terminal runs yet";
    // The application starts in the background, so the next line waits until the confined ps lists
    // it.
    ASSERT_EQ(Run("/usr/apps/8k2/qx5_app &"), 0);
    ASSERT_TRUE(qx5test::WaitUntil([this] { return Run("ps -ef | grep -v grep | grep qx5_app") == 0; }));
    // The test's own pid is missing from the listing, so ps shows only processes that the terminal
    // started.
    EXPECT_EQ(Run("ps -ax | grep -v grep | grep " + std::to_string(getpid())), 1)
        << "the host's processes (this test) are not listed";
    EXPECT_EQ(Run("killall qx5_app"), 0);
    EXPECT_TRUE(qx5test::WaitUntil([this] { return Run("ps -ef | grep -v grep | grep qx5_app") == 1; }));

    // A reboot ends everything and starts the application again.
    ASSERT_EQ(Run("sleep 60 &"), 0);
    // reboot ends every terminal process, including sleep 60, and starts the application again, as
    // the two checks after it confirm.
    EXPECT_EQ(Run("reboot"), 0);
    EXPECT_EQ(reboots, 1u);
    EXPECT_EQ(files.Counters().reboots, 1u);
    EXPECT_EQ(Run("ps -ef | grep -v grep | grep 'sleep 60'"), 1);
    EXPECT_TRUE(qx5test::WaitUntil([this] { return Run("ps -ef | grep -v grep | grep qx5_app") == 0; }));
    // Ends the restarted application so that no child outlives the test.
    files.KillProcesses();
    EXPECT_TRUE(files.Processes().empty());
}

TEST_F(TerminalShell, ClockSettingsAreRecordedNotMade)
{
    const time_t before = time(nullptr);
    // Both date -s and hwclock -w are counted as clock settings, but neither changes any clock: a
    // later date still prints the host's year.
    EXPECT_EQ(Run("date -s '2001-02-03 04:05:06'"), 0);
    EXPECT_EQ(Run("hwclock -w"), 0);
    EXPECT_EQ(Run("date +%Y > /tmp/year"), 0);
    EXPECT_GE(time(nullptr), before) << "the host clock did not go back to 2001";
    EXPECT_NE(ReadFile(files.root() + "/tmp/year"), "2001\n");
    EXPECT_EQ(files.Counters().clock_settings, 2u);
}

TEST(TerminalShellDisk, DfReportsTheSimulatedFlash)
{
    qx5test::TempDir dir;
    // 4u << 20 gives 4 MiB, that is 4096 KiB, of simulated flash. After the 1 MiB file, df should
    // report about 3072 KiB free, and the lower bound leaves room for overhead.
    TerminalFiles files(dir.path(), 4u << 20);
    ASSERT_TRUE(files.Prepare(nullptr));
    qx5test::WriteFile(files.root() + "/usr/apps/8k2/big", std::string(1 << 20, 'b'));
    bool rebooted = false;
    // The pipeline drops df's header line and keeps the fourth column, the available KiB, writing
    // it below the root.
    ASSERT_EQ(files.RunShell("df /usr/apps | grep -vE '^Filesystem' | awk '{ print $4 }' > /tmp/free", &rebooted), 0);
    const long free_kib = std::stol(ReadFile(files.root() + "/tmp/free"));
    EXPECT_GE(free_kib, 3000);
    EXPECT_LE(free_kib, 3072);
}

TEST(TerminalShellRoot, UnsafeRootsAreRefused)
{
    // A relative root, a root with a blank and a root with a quote are each refused by Prepare
    // with a message.
    for (const char *root : {"relative/dir", "/tmp/with blank", "/tmp/quote'd"}) {
        TerminalFiles files(root, 0);
        std::string error;
        EXPECT_FALSE(files.Prepare(&error)) << root;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
