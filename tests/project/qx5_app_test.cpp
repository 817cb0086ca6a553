// qx5_app as a child process on the bench (offscreen): its start-up order, the autorun run by
// the project task on its own thread, the missing archive, and the end through a signal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "qx5_archive_test_support.h"
#include "qx5_child_process.h"
#include "qx5_local_can_service.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"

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

}  // namespace
