// qx5_app as a child process on the bench (offscreen): its start-up order, the autorun run by
// the project task on its own thread, the missing archive, the end through a signal, and the run
// without an operator (progress lines, the verdict screen saved, the end after the verdict).
#include <gtest/gtest.h>
#include <QColor>
#include <QImage>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "qx5_archive_test_support.h"
#include "qx5_child_process.h"
#include "qx5_local_can_service.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_test_paths.h"

namespace {

const std::string kApp = std::string(QX5_TOOLS_DIR) + "/../project/qx5_app";

class App : public ::testing::Test {
protected:
    // The terminal's file system below the root and the working directory apps/marlin, with the
    // configuration archive beside it when given.
    void SetUp() override
    {
        qx5test::MakeDirs(root("mnt/floppy"));
        qx5test::MakeDirs(root("proc"));
        qx5test::MakeDirs(root("etc"));
        qx5test::MakeDirs(root("apps/marlin"));
        qx5test::WriteFile(root("dev/brio_gpio"), std::string(32, '\0'));
        qx5test::WriteFile(root("proc/cmdline"), "console=ttymxc0 video=mxcfb0:800x480M-16\n");
        std::string error;
        ASSERT_TRUE(service_.Start(bench_.LinePath(0), &error)) << error;
    }
    std::string root(const std::string &path) const { return bench_.root() + "/" + path; }
    std::string log() const { return qx5test::ReadFile(root("mnt/floppy/marlin.log")); }

    // Runs qx5_app in apps/marlin until it runs its event loop and the log holds marker, then
    // ends it with SIGTERM; its output in *output.
    void RunUntilLogged(const std::string &marker, std::string *output)
    {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(root("apps/marlin").c_str()), 0);
        qx5test::ChildProcess app({kApp});
        ASSERT_EQ(chdir(cwd), 0);
        ASSERT_TRUE(app.Started());
        std::string line;
        do {
            line = app.ReadLine(60000);
            *output += line + "\n";
        } while (!line.empty() && line != "run event loop");
        ASSERT_EQ(line, "run event loop") << *output;
        const bool seen = qx5test::WaitUntil([&] { return log().find(marker) != std::string::npos; }, 60000);
        EXPECT_TRUE(seen) << "log:\n" << log();
        EXPECT_EQ(app.Stop(SIGTERM), 0);
        while (!(line = app.ReadLine(2000)).empty()) *output += line + "\n";
    }

    // Runs qx5_app in apps/marlin with the options of a run without an operator on an autorun
    // archive holding script; its exit status, its output in *output.
    int RunToVerdict(const std::string &script, const std::string &screenshot, std::string *output,
                     const std::vector<std::string> &more = {}, std::map<std::string, std::string> files = {})
    {
        files["autorun.txt"] = "job.3lf\n";
        files["job.3lf"] = script;
        qx5test::MakeArchive(root("apps"), "marlin_vela_app_cfg", files);
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr || chdir(root("apps/marlin").c_str()) != 0) return -100;
        std::vector<std::string> argv = {kApp, "--progress", "--screenshot", screenshot, "--exit-after-verdict"};
        argv.insert(argv.end(), more.begin(), more.end());
        qx5test::ChildProcess app(argv);
        if (chdir(cwd) != 0 || !app.Started()) return -100;
        return app.WaitFor(120000, output);
    }

    qx5test::ScopedEnvironmentVariable platform_{"QT_QPA_PLATFORM", "offscreen"};
    qx5test::VirtualBench bench_{0, false};
    qx5sim::LocalCanService service_{qx5sim::LocalCanServiceOptions()};
};

// The autorun entry runs as soon as the tasks start; the start-up prints its steps in order.
TEST_F(App, AutorunRunsOnTheProjectTask)
{
    qx5test::MakeArchive(root("apps"), "marlin_vela_app_cfg",
                         {{"autorun.txt", "good.3lf\n"}, {"good.3lf", "Msg=autorun\nEnd\n"}});
    std::string output;
    RunUntilLogged("script good.3lf has terminated with success", &output);
    const std::string expected[] = {"QX5 application is running", "Marlin_mode: device type assumed correct",
                                    "* load bytearray_P * ", "ISOBUSVT_initVirtualTerminal() has terminated",
                                    "run event loop"};
    size_t at = 0;
    for (const std::string &e : expected) {
        const size_t found = output.find(e, at);
        EXPECT_NE(found, std::string::npos) << e << " in order in:\n" << output;
        if (found != std::string::npos) at = found;
    }
    EXPECT_NE(log().find("marlin has started"), std::string::npos);
}

// Without an archive the application starts all the same and waits on the browser.
TEST_F(App, StartsWithoutArchive)
{
    std::string output;
    RunUntilLogged("marlin has started", &output);
    EXPECT_EQ(log().find("Executing"), std::string::npos) << log();
    EXPECT_NE(output.find("signal received: 15"), std::string::npos) << output;
}

// Pixels of the failure verdict's red in an image.
int RedPixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += image.pixelColor(x, y) == QColor(0xd0, 0, 0);
    return n;
}

// The run's progress on standard output, the verdict screen saved at the display's size (the
// kernel command line's 800x480) while the verdict shows, and the run's result as the status.
TEST_F(App, EndsAfterTheVerdictWithTheRunsStatusAndItsScreenshot)
{
    struct Case {
        const char *script;
        int status;
        const char *verdict;
        bool red;  // the failure's red text is on the screenshot
    } cases[] = {
        {"Msg=autorun\nEnd\n", 0, "\nverdict: 3lf script executed successfully\n", false},
        // Fails only on the bus (no CAN line is open): the check before the run lets it through.
        {"Msg=autorun\nSetVariable wordm(12) UNIT2 500\nEnd\n", 1, "\nverdict: 3lf script execution failure (error -",
         true},
    };
    for (const Case &c : cases) {
        const std::string shot = root(std::string("verdict_") + std::to_string(c.status) + ".png");
        std::string output;
        EXPECT_EQ(RunToVerdict(c.script, shot, &output), c.status) << c.script << output;
        for (const std::string &line : {std::string("\nscript: job.3lf\n"), std::string("\nmsg: autorun\n"),
                                        std::string(c.verdict), "\nscreenshot: " + shot + "\n"})
            EXPECT_NE(output.find(line), std::string::npos) << line << " in:\n" << output;
        const QImage image(QString::fromStdString(shot));
        EXPECT_EQ(image.size(), QSize(800, 480)) << shot;
        EXPECT_EQ(RedPixels(image) > 0, c.red) << c.script;
    }
}

// Two archives on the drive: the autorun cannot run, which is a failure verdict (-195, naming
// both) that ends the process like any other, recorded as an autorun.
TEST_F(App, SeveralArchivesAreAFailureVerdict)
{
    qx5test::MakeArchive(root("apps"), "marlin_vela_old_cfg", {{"autorun.txt", "job.3lf\n"}, {"job.3lf", "End\n"}});
    std::string output;
    EXPECT_EQ(RunToVerdict("Msg=autorun\nEnd\n", root("shot.png"), &output), 1) << output;
    const std::string reason = "2 configuration archives on the drive, none opened: marlin_vela_app_cfg.zip, "
                               "marlin_vela_old_cfg.zip; leave only one";
    for (const std::string &line :
         {std::string("\nverdict: 3lf script execution failure (error -195)\n"), "\nreason: autorun.txt: " + reason + " (error -195)\n",
          "\nscreenshot: " + root("shot.png") + "\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << " in:\n" << output;
    EXPECT_EQ(output.find("msg: autorun"), std::string::npos) << "no script ran:\n" << output;
    EXPECT_GT(RedPixels(QImage(QString::fromStdString(root("shot.png")))), 0);
    const auto rows = qx5test::RunCommand({"/usr/bin/env", "sqlite3", root("mnt/floppy/marlin_runs.db"),
                                           "SELECT mode, entry, verdict_code FROM runs"});
    EXPECT_EQ(rows.output, "autorun|autorun.txt|-195\n");
}

// Without an operator, --serial answers the serial number prompt of an archive that asks for one,
// and the record keeps it; a serial number that is none is refused before anything starts.
TEST_F(App, TheCommandLinesSerialNumberAnswersThePrompt)
{
    const std::map<std::string, std::string> asks = {{"station.txt", "serial=required\n"}};
    std::string output;
    EXPECT_EQ(RunToVerdict("Msg=autorun\nEnd\n", root("shot.png"), &output, {"--serial", "SN-4711"}, asks), 0)
        << output;
    EXPECT_NE(output.find("\nverdict: 3lf script executed successfully\n"), std::string::npos) << output;
    const auto rows = qx5test::RunCommand({"/usr/bin/env", "sqlite3", root("mnt/floppy/marlin_runs.db"),
                                           "SELECT mode, machine_serial, verdict_code FROM runs"});
    EXPECT_EQ(rows.output, "autorun|SN-4711|0\n");

    output.clear();
    EXPECT_EQ(RunToVerdict("End\n", root("shot.png"), &output, {"--serial", " SN"}, asks), 2) << output;
    EXPECT_EQ(output.find("QX5 application is running"), std::string::npos) << output;
}

// A screenshot that cannot be written turns the success into a failure status.
TEST_F(App, UnsavedScreenshotIsAFailure)
{
    std::string output;
    EXPECT_EQ(RunToVerdict("End\n", root("no/such/dir/verdict.png"), &output), 1) << output;
    EXPECT_NE(output.find("verdict: 3lf script executed successfully"), std::string::npos) << output;
    EXPECT_EQ(output.find("screenshot:"), std::string::npos) << output;
}

// Every run goes into the production record beside the log; one that cannot be recorded still
// runs, and its verdict line says so.
TEST_F(App, RunsAreRecorded)
{
    std::string output;
    EXPECT_EQ(RunToVerdict("Msg=autorun\nEnd\n", root("shot.png"), &output), 0) << output;
    const std::string db = root("mnt/floppy/marlin_runs.db");
    EXPECT_NE(output.find("\nverdict: 3lf script executed successfully\nrecord: run 1 in " + db + "\n"),
              std::string::npos)
        << output;
    const auto rows = qx5test::RunCommand(
        {"/usr/bin/env", "sqlite3", db, "SELECT program, mode, entry, verdict_code, archive_name FROM runs; SELECT text FROM messages"});
    EXPECT_EQ(rows.output, "qx5_app|autorun|job.3lf|0|marlin_vela_app_cfg.zip\nautorun\n");

    output.clear();
    EXPECT_EQ(RunToVerdict("End\n", root("shot.png"), &output, {"--record", root("no/such/dir/runs.db")}), 0) << output;
    EXPECT_NE(output.find("\nverdict: 3lf script executed successfully (not recorded)\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("record: run"), std::string::npos) << output;
    EXPECT_NE(log().find("Error RECORD: R8K2_RECORD_BeginRun() - " + root("no/such/dir/runs.db")), std::string::npos);
}

TEST(AppOptions, UsageAndBadArguments)
{
    std::string err;
    const auto help = qx5test::RunCommand({kApp, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("usage: qx5_app"), std::string::npos) << help.output;
    EXPECT_EQ(qx5test::RunCommand({kApp, "--screenshot"}, "", &err).status, 2);
    EXPECT_NE(err.find("--screenshot needs a file"), std::string::npos) << err;
    EXPECT_NE(err.find("usage: qx5_app"), std::string::npos) << err;
    err.clear();
    EXPECT_EQ(qx5test::RunCommand({kApp, "--record"}, "", &err).status, 2);
    EXPECT_NE(err.find("--record needs a database file"), std::string::npos) << err;
}

// Without the GPIO device start-up stops before the CAN devices and the tasks, with status -1.
TEST_F(App, MissingGpioDeviceEndsTheStartUp)
{
    ASSERT_EQ(unlink(root("dev/brio_gpio").c_str()), 0);
    qx5test::ChildProcess app({kApp});
    ASSERT_TRUE(app.Started());
    std::string output;
    EXPECT_EQ(app.WaitFor(60000, &output), 255);
    EXPECT_NE(output.find("GPIO - Device not present: FAIL"), std::string::npos) << output;
    EXPECT_EQ(output.find("run event loop"), std::string::npos) << output;
}

// With the local CAN service running but no CAN device below the root, start-up ends at its
// step 11 with status 1 and the device's line, through qx5_end_process: the watchdog-kick thread
// still runs then, and a plain exit() would meet its std::thread and terminate (status 134,
// "terminate called without an active exception").
TEST_F(App, MissingCanDeviceEndsTheStartUpWithStatusOne)
{
    ASSERT_EQ(unlink(bench_.LinePath(0).c_str()), 0);
    qx5test::ChildProcess app({kApp});
    ASSERT_TRUE(app.Started());
    std::string output;
    EXPECT_EQ(app.WaitFor(60000, &output), 1) << output;
    EXPECT_NE(output.find("Open error can port qx5 " + root("dev/can0")), std::string::npos) << output;
    EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
    EXPECT_EQ(output.find("run event loop"), std::string::npos) << output;
    EXPECT_NE(qx5test::ReadFile(root("tmp/qx5.log")).find("Open error can port qx5"), std::string::npos)
        << "the console log has the line too";
}

}  // namespace
