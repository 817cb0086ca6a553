// The loader's tasks: the CAN task's watchdog service, power-fail watch and run time, the task
// definitions, real task threads, the idle thread and the start-up watchdog kick.
#include "qx5_loader_tasks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qx5_cpu_load.h"
#include "qx5_gpio_fixture.h"
#include "qx5_shutdown.h"
#include "qx5_virtual_clock.h"
#include "qx5_watchdog.h"

using namespace qx5test;

namespace {

class LoaderTasksTest : public GpioFixture {
protected:
    void SetUp() override
    {
        GpioFixture::SetUp();
        qx5_power_fail_reset();
        qx5_gui_watchdog = 0;
        qx5_set_can_library_service(nullptr);
    }
    void TearDown() override
    {
        qx5_set_can_library_service(nullptr);
        GpioFixture::TearDown();
    }
    // One CAN-task cycle, as its thread would run it every 10 ms.
    static void can_cycle()
    {
        qx5_can_task();
    }
    // Any SET_OUTPUT request on the relay pin counts, whatever its value, so this tells that the
    // relay was driven, not in which direction.
    bool relay_switched() const
    {
        for (const GpioRequest &r : gpio_requests())
            if (r.pin == QX5_PIN_POWER_RELAY && r.request == QX5_GPIO_REQ_SET_OUTPUT) return true;
        return false;
    }
    // Starts at 5 s, in nanoseconds. The CAN task's run time is measured on this clock, so only
    // explicit advances, like the 7 ms in slow_can_service, show up in it.
    VirtualClock clock_{5LL * 1000000000};
};

// A high level on the power-fail pin means power is failing. The POWER_FAIL_SEEN flag is set only
// once the display's own cycle runs.
TEST_F(LoaderTasksTest, PowerFailReadsPinNineteen)
{
    drive(QX5_PIN_POWER_FAIL, 1);
    can_cycle();
    EXPECT_EQ(1, GetPowerFail());
    EXPECT_EQ(0, ISOBUSVT_cycle_status[QX5_ISOBUS_FLAG_POWER_GOOD]);
    ISOBUSVT_cycle();  // the display sees it
    EXPECT_EQ(1, ISOBUSVT_cycle_status[QX5_ISOBUS_FLAG_POWER_FAIL_SEEN]);
    drive(QX5_PIN_POWER_FAIL, 0);
    can_cycle();
    EXPECT_EQ(0, GetPowerFail());
    EXPECT_EQ(1, ISOBUSVT_cycle_status[QX5_ISOBUS_FLAG_POWER_GOOD]);
}

TEST_F(LoaderTasksTest, FailingPinIsLoggedWhenItStartsAndWhenItRecovers)
{
    // The CAN task reads the power-fail input every 10 ms: a failing read must not log every
    // cycle. The device is swapped for a descriptor that cannot do the request.
    struct Case {
        const char *name;
        int failing_flags;  // how the pin-byte file is reopened so the request fails
        std::function<void()> cycle;
        const char *failure, *recovery;
    };
    const Case cases[] = {
        {"power-fail input", O_WRONLY, [] { qx5_can_task(); }, "Error GPIO: get_gpio() - pin 19: ",
         "GPIO: get_gpio() on pin 19 works again\n"},
        {"key backlight output", O_RDONLY, [] { SetKeysBacklight(1); }, "Error GPIO: set_gpio() - pin 4: ",
         "GPIO: set_gpio() on pin 4 works again\n"},
    };
    // The real descriptor is kept so each case can switch between a failing descriptor and the
    // working one.
    const int device = fd_gpio;
    for (const Case &c : cases) {
        // Reopening with the wrong access mode makes one kind of request fail: write-only breaks
        // the read of pin 19, and read-only breaks the write to pin 4.
        const int failing = open(gpio_file_.c_str(), c.failing_flags | O_CLOEXEC);
        ASSERT_GE(failing, 0) << c.name;
        ::testing::internal::CaptureStdout();
        fd_gpio = failing;
        // 50 failing calls, 50 working calls, then one failing call. This expects two failure
        // lines, one at each onset, and one recovery line, so messages appear only on a change of
        // state.
        for (int i = 0; i < 50; ++i) c.cycle();
        EXPECT_EQ(0, GetPowerFail()) << c.name << ": an unreadable input counts as power present";
        fd_gpio = device;
        for (int i = 0; i < 50; ++i) c.cycle();
        fd_gpio = failing;
        c.cycle();
        fd_gpio = device;
        const std::string out = ::testing::internal::GetCapturedStdout();
        close(failing);
        EXPECT_EQ(2u, CountOf(out, c.failure)) << c.name << ":\n" << out;
        EXPECT_EQ(1u, CountOf(out, c.recovery)) << c.name << ":\n" << out;
        // Runs after the capture has ended, so the recovery from the last failing call is not
        // counted.
        c.cycle();  // working again before the next case
    }
}

// Counting needs a failing pin and POWER_FAIL_SEEN set. At 1000 consecutive cycles, "sync" runs,
// the relay pin is driven and "Open relay" is printed; any cycle with power good sets the count
// back to 0.
TEST_F(LoaderTasksTest, PowerFailing999CyclesThenRestoredDoesNotShutDown)
{
    drive(QX5_PIN_POWER_FAIL, 1);
    // Set directly instead of running a display cycle, because an unseen failure is not counted at
    // all.
    ISOBUSVT_cycle_status[QX5_ISOBUS_FLAG_POWER_FAIL_SEEN] = 1;
    for (int i = 0; i < 999; ++i) can_cycle();
    EXPECT_EQ(999u, qx5_power_fail_cycles());
    EXPECT_TRUE(shell_commands().empty());
    EXPECT_FALSE(relay_switched());

    drive(QX5_PIN_POWER_FAIL, 0);
    can_cycle();
    EXPECT_EQ(0u, qx5_power_fail_cycles()) << "the counter restarts when power returns";

    // A fresh failure needs 1000 cycles of its own.
    drive(QX5_PIN_POWER_FAIL, 1);
    for (int i = 0; i < 999; ++i) can_cycle();
    EXPECT_TRUE(shell_commands().empty());
    ::testing::internal::CaptureStdout();
    // The 1000th consecutive failing cycle of this new run.
    can_cycle();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::vector<std::string>{"sync"}, shell_commands());
    EXPECT_TRUE(relay_switched());
    EXPECT_NE(std::string::npos, out.find("Open relay")) << out;
    // Once only: the count goes on past 1000 without a second shutdown.
    can_cycle();
    EXPECT_EQ(1u, shell_commands().size());
}

struct NoCountCase {
    const char *name;
    unsigned char enable, seen;
};

// Shutdown needs both the enable and the display's acknowledgement. 1200 cycles is past the
// 1000-cycle threshold, so a count that ran would have triggered.
TEST_F(LoaderTasksTest, PowerFailNotCountedWhenDisabledOrNotSeenByTheDisplay)
{
    drive(QX5_PIN_POWER_FAIL, 1);
    for (const NoCountCase &c : {NoCountCase{"shutdown disabled", 0, 1}, NoCountCase{"display has not seen it", 1, 0}}) {
        SetPowerFailShutDown(c.enable);
        ISOBUSVT_cycle_status[QX5_ISOBUS_FLAG_POWER_FAIL_SEEN] = c.seen;
        for (int i = 0; i < 1200; ++i) can_cycle();
        EXPECT_EQ(0u, qx5_power_fail_cycles()) << c.name;
        EXPECT_TRUE(shell_commands().empty()) << c.name;
    }
}

VirtualClock *service_clock = nullptr;
int service_calls = 0;
// Installed as the CAN library hook: it counts its calls and moves the fixture clock 7 ms, so the
// task's measured run time should be exactly 7.
void slow_can_service()
{
    ++service_calls;
    service_clock->advance_ms(7);
}

// The heartbeat moves only when qx5_gui_watchdog is nonzero, and that counter is then zeroed. The
// library hook runs on every cycle either way.
TEST_F(LoaderTasksTest, CanTaskServesWatchdogAndLibraryAndStoresItsRunTime)
{
    service_clock = &clock_;
    service_calls = 0;
    qx5_set_can_library_service(slow_can_service);
    const uint32_t heartbeat = qx5_watchdog_heartbeat();

    qx5_gui_watchdog = 3;  // the display has run three cycles
    can_cycle();
    EXPECT_EQ(heartbeat + 1, qx5_watchdog_heartbeat());
    EXPECT_EQ(0u, qx5_gui_watchdog.load());
    EXPECT_EQ(1, service_calls);
    EXPECT_EQ(7u, qx5_task_run_time_CAN_bus_task);

    can_cycle();  // the display has not run since: no heartbeat
    EXPECT_EQ(heartbeat + 1, qx5_watchdog_heartbeat());
    EXPECT_EQ(2, service_calls);
}

// Empty: only its address matters, to find it in slot 3 of the task table.
void project_task()
{
}

// The project table ends at its all-zero entry. The five slots are the three fixed tasks, the
// project task in slot 3 and an unused slot 4; the project's period of 500 comes from its entry.
TEST_F(LoaderTasksTest, DefinesTheFourLoaderTasks)
{
    const qx5_task_table_entry_t table[] = {{1, 500, 0, project_task}, {0, 0, 0, nullptr}};
    ASSERT_EQ(0, qx5_define_loader_tasks(table));
    ASSERT_EQ(5, glb_num_task);
    const struct {
        int slot;
        qx5_periodic_function_t function;
        int period, priority, delay, catch_up;
    } expected[] = {
        {0, qx5_can_task, 10, 80, 5, 1},
        {1, qx5_io_task, 100, 100, 0, 0},
        {2, qx5_cpu_statistics_task, 1000, 1, 5, 0},
        {3, project_task, 500, 1, 0, 0},
    };
    for (const auto &e : expected) {
        const qx5_task_attr_t &t = glb_task_attr[e.slot];
        EXPECT_TRUE(t.periodic) << "slot " << e.slot;
        EXPECT_EQ(e.function, t.periodic_function) << "slot " << e.slot;
        EXPECT_EQ(e.period, t.period) << "slot " << e.slot;
        EXPECT_EQ(e.priority, t.priority) << "slot " << e.slot;
        EXPECT_EQ(e.delay, t.start_delay) << "slot " << e.slot;
        EXPECT_EQ(e.catch_up, t.catch_up) << "slot " << e.slot;
    }
    EXPECT_EQ(nullptr, glb_task_attr[4].periodic_function) << "the spare slot stays undefined";
}

// Real threads on the real clock.
std::mutex progress_mutex;
std::condition_variable progress_changed;
int project_calls = 0;
int idle_calls = 0;

// Both callbacks count under progress_mutex and notify, so the tests wait on the condition
// variable rather than sleeping for a guessed time.
void counting_project_task()
{
    std::lock_guard<std::mutex> lock(progress_mutex);
    ++project_calls;
    progress_changed.notify_all();
}

void counting_idle()
{
    std::lock_guard<std::mutex> lock(progress_mutex);
    ++idle_calls;
    progress_changed.notify_all();
}

class LoaderThreadsTest : public GpioFixture {};

// Real threads: waiting for two project calls (50 ms period), then polling until the CAN task has
// cycled three times. The tasks are stopped before the counts are checked, so the values no longer
// change.
TEST_F(LoaderThreadsTest, TasksRunUntilStopped)
{
    const qx5_task_table_entry_t table[] = {{1, 50, 0, counting_project_task}, {0, 0, 0, nullptr}};
    ASSERT_EQ(0, qx5_define_loader_tasks(table));
    project_calls = 0;
    qx5_start_loader_tasks();
    {
        std::unique_lock<std::mutex> lock(progress_mutex);
        ASSERT_TRUE(progress_changed.wait_for(lock, std::chrono::seconds(60), [] { return project_calls >= 2; }));
    }
    // The CAN task runs at 10 ms: by now it has cycled too; poll with a generous deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (glb_task_attr[QX5_SLOT_CAN_TASK].cycle_count < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    qx5_stop_loader_tasks();
    EXPECT_GE(glb_task_attr[QX5_SLOT_CAN_TASK].cycle_count.load(), 3u);
    EXPECT_GE(glb_task_attr[QX5_SLOT_CPU_TASK].cycle_count.load(), 1u);
    uint32_t exec_max = 0;
    // Null pointers stand for statistics the caller does not want.
    EXPECT_EQ(0, get_periodic_task_statistic(QX5_SLOT_CAN_TASK, nullptr, &exec_max, nullptr, nullptr, nullptr, nullptr));
}

// The callback repeats while qx5_app_up_and_running is 1; clearing it and joining ends the thread.
// The priority line is captured only around the start call, so it is printed before
// qx5_start_idle_thread returns.
TEST_F(LoaderThreadsTest, IdleThreadRunsWhileTheApplicationIsUp)
{
    idle_calls = 0;
    qx5_app_up_and_running = 1;
    ::testing::internal::CaptureStdout();
    qx5_start_idle_thread(counting_idle);
    const std::string out = ::testing::internal::GetCapturedStdout();
    {
        std::unique_lock<std::mutex> lock(progress_mutex);
        EXPECT_TRUE(progress_changed.wait_for(lock, std::chrono::seconds(60), [] { return idle_calls >= 2; }));
    }
    qx5_app_up_and_running = 0;
    qx5_join_idle_thread();
    EXPECT_NE(std::string::npos, out.find("sched priority = 0\n")) << out;
}

bool kick_stop_requested = false;
// The clock calls this after each sleep with the count so far. Sleep 61 (the 5 ms start plus 60
// periods) asks the kick loop to stop and wakes the test.
void stop_kick_after_sixty_periods(size_t sleeps)
{
    // The first sleep is the 5 ms start; then one per 100 ms period.
    if (sleeps != 61) return;
    qx5_request_stop_watchdog_kick();
    std::lock_guard<std::mutex> lock(progress_mutex);
    kick_stop_requested = true;
    progress_changed.notify_all();
}

// One kick every 26 periods of 100 ms: 60 periods give kicks at 26 and 52, so the heartbeat rises
// by 2. qx5_gui_watchdog, preset to 99, ends at 8, the count of periods 53 to 60.
TEST(WatchdogKick, AdvancesTheHeartbeatEveryTwentySixPeriods)
{
    TempDir tmp;  // the console log goes below this root
    ScopedTerminalRoot root(tmp.path());
    VirtualClock clock;
    clock.after_sleep = stop_kick_after_sixty_periods;
    qx5_gui_watchdog = 99;
    const uint32_t heartbeat = qx5_watchdog_heartbeat();
    ::testing::internal::CaptureStdout();
    kick_stop_requested = false;
    qx5_start_watchdog_kick();
    {
        std::unique_lock<std::mutex> lock(progress_mutex);
        EXPECT_TRUE(progress_changed.wait_for(lock, std::chrono::seconds(60), [] { return kick_stop_requested; }));
    }
    qx5_stop_watchdog_kick();  // the loop ends after its 60th period
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(heartbeat + 2, qx5_watchdog_heartbeat()) << "after periods 26 and 52";
    EXPECT_EQ(8u, qx5_gui_watchdog.load());
    const std::vector<int64_t> sleeps = clock.sleeps_ns();
    ASSERT_EQ(61u, sleeps.size());
    EXPECT_EQ(5000000, sleeps[0]);
    EXPECT_EQ(100000000, sleeps[1]);
    size_t kicks = 0;
    // The first search uses the full message and later ones a shorter prefix. Each match is one
    // kick.
    for (size_t at = out.find("during isobus initialization, kick watchdog periodically"); at != std::string::npos;
         at = out.find("during isobus initialization", at + 1))
        ++kicks;
    EXPECT_EQ(2u, kicks) << out;
}

// The heartbeat can point at an outside counter: with the display counter nonzero, one service
// moves it from 41 to 42.
TEST(WatchdogService, HeartbeatCanLiveInTheSharedBlock)
{
    volatile uint32_t shared_counter = 41;
    qx5_watchdog_set_heartbeat(&shared_counter);
    qx5_gui_watchdog = 1;
    qx5_CanWatchdog();
    EXPECT_EQ(42u, shared_counter);
    EXPECT_EQ(42u, qx5_watchdog_heartbeat());
    // Unhooked before shared_counter leaves scope.
    qx5_watchdog_set_heartbeat(nullptr);
}

}  // namespace
