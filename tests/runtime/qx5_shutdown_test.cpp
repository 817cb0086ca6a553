// How the process ends: the power-fail system shutdown (relay, sync, waits), ShutDown's
// condition, exit_from_app, and the signal handler with a first and a repeated signal.
#include "qx5_shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "qx5_gpio_fixture.h"
#include "qx5_virtual_clock.h"

using namespace qx5test;

namespace {

class ShutdownTest : public GpioFixture {
protected:
    std::vector<GpioRequest> relay_requests() const
    {
        std::vector<GpioRequest> out;
        for (const GpioRequest &r : gpio_requests())
            if (r.pin == QX5_PIN_POWER_RELAY && r.request == QX5_GPIO_REQ_SET_OUTPUT) out.push_back(r);
        return out;
    }
    VirtualClock clock_;
};

TEST_F(ShutdownTest, SystemShutdownOpensTheRelayForTwoSeconds)
{
    ::testing::internal::CaptureStdout();
    system_shutdown();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::vector<std::string>{"sync"}, shell_commands());
    const std::vector<GpioRequest> expected = {{QX5_GPIO_REQ_SET_OUTPUT, 18, 0}, {QX5_GPIO_REQ_SET_OUTPUT, 18, 1}};
    EXPECT_EQ(expected, relay_requests());
    EXPECT_EQ((std::vector<int64_t>{50000000, 2000000000}), clock_.sleeps_ns());
    ExpectInOrder(out, {"Open relay\n", "Switched-off VELA (before sleep)\n", "Switched-off VELA (after sleep)\n"});
    EXPECT_EQ(1, pin(QX5_PIN_POWER_RELAY)) << "closed again: the supply came back";
}

TEST_F(ShutdownTest, ShutDownOnlyWhilePowerIsFailing)
{
    ShutDown();
    EXPECT_TRUE(shell_commands().empty());
    power_fail = 1;
    ::testing::internal::CaptureStdout();
    ShutDown();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::vector<std::string>{"sync"}, shell_commands());
}

TEST(ExitDeathTest, ExitFromAppEndsWithStatusZero)
{
    EXPECT_EXIT(exit_from_app(), ::testing::ExitedWithCode(0), "");
}

// The signal tests run in a child process; what the child did is read back from files.
std::string marker_dir;

void mark(const char *name, const std::string &text)
{
    WriteFile(marker_dir + "/" + name, text);
}

void display_shutdown_marks()
{
    mark("display", std::string(1, (char)('0' + qx5_app_up_and_running)));
}

void display_shutdown_raises_again()
{
    mark("display", "again");
    raise(SIGTERM);
}

void backlight_marks(int level)
{
    mark("backlight", std::to_string(level));
}

class SignalDeathTest : public GpioFixture {
protected:
    void SetUp() override
    {
        GpioFixture::SetUp();
        marker_dir = tmp_.path();
        qx5_set_backlight_level_hook(backlight_marks);
    }
    void TearDown() override
    {
        qx5_set_display_shutdown_hook(nullptr);
        qx5_set_backlight_level_hook(nullptr);
        GpioFixture::TearDown();
    }
    std::string console_log() const { return ReadFile(root_ + "/tmp/qx5.log"); }
    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(SignalDeathTest, FirstSignalRunsTheShutdownSteps)
{
    qx5_set_display_shutdown_hook(display_shutdown_marks);
    SetBuzzerGpioValue(1);
    EXPECT_EXIT(
        {
            qx5_app_up_and_running = 1;
            // The console lines are read back from the console log file instead.
            if (freopen("/dev/null", "w", stdout) == nullptr) abort();
            qx5_install_signal_handlers();
            raise(SIGTERM);
        },
        ::testing::ExitedWithCode(0), "Error: signal 15:");
    const std::string log = console_log();
    EXPECT_EQ(1u, count(log, "signal received: 15\n")) << log;
    ExpectInOrder(log, {"signal received: 15\n", "save memory", "stop application\n", "qx5 application ending: "});
    EXPECT_EQ(0, pin(QX5_PIN_BUZZER)) << "buzzer silenced";
    EXPECT_EQ("0", ReadFile(tmp_.file("display"))) << "up-and-running cleared before the display goes";
    EXPECT_EQ("255", ReadFile(tmp_.file("backlight")));
}

TEST_F(SignalDeathTest, RepeatedSignalEndsAtOnce)
{
    qx5_set_display_shutdown_hook(display_shutdown_raises_again);
    EXPECT_EXIT(
        {
            // The console lines are read back from the console log file instead.
            if (freopen("/dev/null", "w", stdout) == nullptr) abort();
            qx5_install_signal_handlers();
            raise(SIGTERM);
        },
        ::testing::ExitedWithCode(0), "Error: signal 15:(.|\n)*Error: signal 15:");
    const std::string log = console_log();
    EXPECT_EQ(1u, count(log, "signal received: 15\n")) << log;
    EXPECT_EQ("again", ReadFile(tmp_.file("display")));
    EXPECT_FALSE(FileExists(tmp_.file("backlight"))) << "the first handling did not go on";
}

}  // namespace
