// How the process ends: the power-fail system shutdown (relay, sync, waits), ShutDown's
// condition, exit_from_app, and the signal handler with a first and a repeated signal.
#include "qx5_shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDateTime>
#include <atomic>
#include <thread>

#include "R8K2_log_file_lnx.h"
#include "qx5_child_process.h"
#include "qx5_tasks.h"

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

// What the child did is read back from files.
std::string exit_marker;

void mark_exit_handlers_ran()
{
    WriteFile(exit_marker, "ran");
}

void busy_task()
{
}

class ExitWhileTasksRun : public GpioFixture {};

TEST_F(ExitWhileTasksRun, LeavesWithoutStaticDestructorsAndSilencesTheBuzzer)
{
    // Task threads still use the process's static objects: the exit handlers and static
    // destructors must not run under them. The buzzer is still silenced.
    struct Case {
        const char *name;
        void (*end)();
        int status;
    };
    const Case cases[] = {
        {"exit_from_app", [] { exit_from_app(); }, 0},
        {"a task that cannot start", [] { start_task(5); }, 255},
    };
    for (const Case &c : cases) {
        exit_marker = tmp_.file(std::string("exit handlers ") + c.name);
        SetBuzzerGpioValue(1);
        ChildProcess child([&c] {
            atexit(mark_exit_handlers_ran);
            if (prepare_init_task(2) != 0 || init_periodic_task(0, busy_task, 1, 1, 0, 0) != 0) _exit(3);
            start_task(0);
            if (!WaitUntil([] { return glb_task_attr[0].cycle_count > 0; })) _exit(4);
            c.end();
            _exit(5);
        });
        std::string out;
        EXPECT_EQ(c.status, child.WaitFor(60000, &out)) << c.name << ":\n" << out;
        EXPECT_FALSE(FileExists(exit_marker)) << c.name;
        EXPECT_EQ(0, pin(QX5_PIN_BUZZER)) << c.name;
    }
}

TEST(TextDate, MatchesQtDefaultTextForm)
{
    const long long cases[] = {0, 951782400 /* 2000-02-29 */, 1735689599 /* 2024-12-31 23:59:59 */,
                               1781251737, -86400, 4102444800 /* 2100-01-01 */};
    for (long long seconds : cases) {
        char text[40];
        qx5_format_text_date(seconds, text, sizeof text);
        // The same wall-clock time as a local time, so Qt adds no zone to its text.
        const QDateTime utc = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
        const QDateTime wall(utc.date(), utc.time());
        ASSERT_TRUE(wall.isValid()) << seconds;
        EXPECT_EQ(wall.toString(Qt::TextDate).toStdString(), text) << seconds;
    }
    char small[4];
    qx5_format_text_date(0, small, sizeof small);
    EXPECT_STREQ("Thu", small) << "cut to the buffer";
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
    EXPECT_EQ(1u, CountOf(log, "signal received: 15\n")) << log;
    ExpectInOrder(log, {"signal received: 15\n", "save memory", "stop application\n", "qx5 application ending: "});
    EXPECT_EQ(0, pin(QX5_PIN_BUZZER)) << "buzzer silenced";
    EXPECT_EQ("0", ReadFile(tmp_.file("display"))) << "up-and-running cleared before the display goes";
    EXPECT_EQ("255", ReadFile(tmp_.file("backlight")));
}

TEST_F(SignalDeathTest, SignalWhileAnotherThreadHoldsTheConsoleStillEnds)
{
    // The console log is a FIFO without a reader, so a thread printing to the console stays in
    // opening it with the console locked. A handler that took the console lock would hang.
    const std::string log = root_ + "/tmp/qx5.log";
    ASSERT_EQ(0, mkfifo(log.c_str(), 0644));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    ChildProcess child([] {
        qx5_install_signal_handlers();
        std::atomic<long> printer_id{0};
        std::thread printer([&printer_id] {
            printer_id = syscall(SYS_gettid);
            qx5_print("printer starts\n");
        });
        const std::string opening = std::to_string(SYS_openat) + " ";
        const bool blocked = WaitUntil([&] {
            const long id = printer_id;
            return id != 0 && ReadFile("/proc/self/task/" + std::to_string(id) + "/syscall").rfind(opening, 0) == 0;
        });
        if (!blocked) _exit(3);
        raise(SIGTERM);
        _exit(4);
    });
    std::string out;
    ASSERT_EQ(0, child.WaitFor(20000, &out)) << out;
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    ExpectInOrder(out, {"printer starts\n", "Error: signal 15:\n", "signal received: 15\n", "save memory\n",
                        "stop application\n", "qx5 application ending: "});
    // The ending time is the local time of the signal, in Qt's default text form.
    const std::string prefix = "qx5 application ending: ";
    const size_t at = out.find(prefix);
    ASSERT_NE(std::string::npos, at);
    const size_t end = out.find("\n\n", at);
    ASSERT_NE(std::string::npos, end) << out;
    const std::string date = out.substr(at + prefix.size(), end - at - prefix.size());
    const QDateTime ending = QDateTime::fromString(QString::fromStdString(date), Qt::TextDate);
    ASSERT_TRUE(ending.isValid()) << date;
    EXPECT_LE(before, ending) << date;
    EXPECT_LE(ending, after) << date;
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
    EXPECT_EQ(1u, CountOf(log, "signal received: 15\n")) << log;
    EXPECT_EQ("again", ReadFile(tmp_.file("display")));
    EXPECT_FALSE(FileExists(tmp_.file("backlight"))) << "the first handling did not go on";
}

}  // namespace
