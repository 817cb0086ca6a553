// The scheduler on a virtual clock: release times and statistics after overruns with both
// catch-up flags, the first cycle's minimum, resets, and real threads for start and stop.
#include "qx5_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <memory>
#include <vector>

#include "qx5_clock.h"
#include "qx5_iec_strings.h"
#include "qx5_test_support.h"
#include "qx5_virtual_clock.h"

namespace {

qx5test::VirtualClock *vclock = nullptr;

// The task under test: records when each call starts, takes its scripted time, and asks the
// loop to stop after the last scripted call.
std::vector<int64_t> call_starts_ns;
std::vector<int> call_durations_ms;
int task_slot = 0;

void scripted_task()
{
    const size_t call = call_starts_ns.size();
    call_starts_ns.push_back(vclock->now_ns());
    vclock->advance_ms(call_durations_ms[call]);
    if (call + 1 == call_durations_ms.size()) glb_task_attr[task_slot].stop = 1;
}

const int64_t kOrigin = 1000LL * 1000000000 + 999000000;  // a start that crosses a second boundary

class VirtualClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock_.reset(new qx5test::VirtualClock(kOrigin));
        vclock = clock_.get();
        call_starts_ns.clear();
        ASSERT_EQ(0, prepare_init_task(2));
    }
    void TearDown() override
    {
        vclock = nullptr;
        clock_.reset();
    }
    std::unique_ptr<qx5test::VirtualClock> clock_;

    // Runs slot 0 with the given call durations; returns the call starts in ms after the origin.
    std::vector<double> run(int period_ms, int start_delay_ms, uint8_t catch_up, std::vector<int> durations)
    {
        call_durations_ms = durations;
        task_slot = 0;
        EXPECT_EQ(0, init_periodic_task(0, scripted_task, period_ms, 1, start_delay_ms, catch_up));
        qx5_run_periodic_task(0);
        std::vector<double> starts;
        for (int64_t ns : call_starts_ns) starts.push_back((double)(ns - kOrigin) / 1e6);
        return starts;
    }
};

struct Statistic {
    uint32_t exec_min, exec_max, exec_avg, latency_min, latency_max, latency_avg;
};

Statistic statistic_of(int index)
{
    Statistic s{};
    EXPECT_EQ(0, get_periodic_task_statistic(index, &s.exec_min, &s.exec_max, &s.exec_avg, &s.latency_min,
                                             &s.latency_max, &s.latency_avg));
    return s;
}

// Each call makes temporary strings, as a program unit's string functions do, and records how
// many the thread still held when the call began.
std::vector<size_t> temporaries_at_call;

void string_making_task()
{
    temporaries_at_call.push_back(qx5_temporary_string_count());
    qx5_alloc_string(5);
    qx5_alloc_string(3);
    if (temporaries_at_call.size() == 3) glb_task_attr[0].stop = 1;
}

TEST_F(VirtualClockTest, EveryCycleFreesItsTemporaryStrings)
{
    temporaries_at_call.clear();
    ASSERT_EQ(0, init_periodic_task(0, string_making_task, 10, 1, 0, 0));
    qx5_run_periodic_task(0);
    EXPECT_EQ((std::vector<size_t>{0, 0, 0}), temporaries_at_call);
    EXPECT_EQ(0u, qx5_temporary_string_count()) << "the last cycle's strings are gone too";
}

TEST_F(VirtualClockTest, OverrunWithoutCatchUpRebasesTheSchedule)
{
    // The second call takes 2.5 periods: the next starts at once, later ones one period apart.
    const std::vector<double> starts = run(10, 5, 0, {1, 25, 1, 1, 1});
    EXPECT_EQ((std::vector<double>{5, 15, 40, 50, 60}), starts);
    EXPECT_EQ(5u, glb_task_attr[0].cycle_count.load());
    const Statistic s = statistic_of(0);
    EXPECT_EQ(1000u, s.exec_min);
    EXPECT_EQ(25000u, s.exec_max);
    EXPECT_EQ(5800u, s.exec_avg);
    // The lateness of the lost release is carried into the next cycle's latency.
    EXPECT_EQ(0u, s.latency_min);
    EXPECT_EQ(15000u, s.latency_max);
    EXPECT_EQ(3000u, s.latency_avg);
}

TEST_F(VirtualClockTest, OverrunWithCatchUpKeepsThePlannedReleases)
{
    // Planned releases 5, 15, 25, 35, 45, 55: after the 25 ms call the releases of 25 and 35
    // run back to back, and the one of 45 is on time again.
    const std::vector<double> starts = run(10, 5, 1, {1, 25, 1, 1, 1, 1});
    EXPECT_EQ((std::vector<double>{5, 15, 40, 41, 45, 55}), starts);
    const Statistic s = statistic_of(0);
    // Latencies 0, 0, 15, 6, 0, 0 ms: each is the real lateness behind its planned release,
    // counted once.
    EXPECT_EQ(15000u, s.latency_max);
    EXPECT_EQ(0u, s.latency_min);
    EXPECT_EQ(21000u / 6, s.latency_avg);
}

TEST_F(VirtualClockTest, SleepsExactlyUntilTheNextRelease)
{
    run(100, 7, 0, {30, 30, 30});
    // The start delay, then the rest of each period after a 30 ms call.
    EXPECT_EQ((std::vector<int64_t>{7000000, 70000000, 70000000, 70000000}), clock_->sleeps_ns());
}

TEST_F(VirtualClockTest, FirstCycleNeverSetsTheLatencyMinimum)
{
    EXPECT_EQ(-1, get_periodic_task_statistic(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        << "no statistics before the first cycle";
    // A start delay of 0 but a clock that has moved: the first call is late by its own code.
    run(10, 0, 0, {3});
    uint32_t latency_min = 0, exec_max = 0;
    ASSERT_EQ(0, get_periodic_task_statistic(0, nullptr, &exec_max, nullptr, &latency_min, nullptr, nullptr));
    EXPECT_EQ(std::numeric_limits<uint32_t>::max(), latency_min);
    EXPECT_EQ(3000u, exec_max);
}

TEST_F(VirtualClockTest, ResetClearsTheMeasure)
{
    run(10, 0, 0, {1, 2, 3});
    ASSERT_EQ(0, reset_periodic_task_measure(0));
    const qx5_task_attr_t &t = glb_task_attr[0];
    EXPECT_EQ(0u, t.cycle_count.load());
    EXPECT_EQ(0u, t.exec_max.load());
    EXPECT_EQ(0u, t.latency_max.load());
    EXPECT_EQ(0u, t.exec_sum.load());
    EXPECT_EQ(0u, t.latency_sum.load());
    EXPECT_EQ(std::numeric_limits<uint32_t>::max(), t.exec_min.load());
    EXPECT_EQ(std::numeric_limits<uint32_t>::max(), t.latency_min.load());
    EXPECT_EQ(-1, get_periodic_task_statistic(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

void *idle_thread_function(void *)
{
    return nullptr;
}

TEST_F(VirtualClockTest, SlotOperationsRejectBadSlots)
{
    qx5test::TempDir tmp;  // the error log goes below this root
    qx5test::ScopedTerminalRoot root(tmp.path());
    EXPECT_EQ(-1, init_periodic_task(2, scripted_task, 10, 1, 0, 0)) << "index equal to the slot count";
    EXPECT_EQ(-1, init_periodic_task(-1, scripted_task, 10, 1, 0, 0)) << "negative index";
    EXPECT_EQ(-1, init_periodic_task(0, scripted_task, 0, 1, 0, 0)) << "zero period";
    EXPECT_EQ(-1, init_task(2, idle_thread_function, 1)) << "init_task index out of range";
    EXPECT_EQ(-1, get_periodic_task_statistic(5, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, reset_periodic_task_measure(5));
    ASSERT_EQ(0, init_task(1, idle_thread_function, 1));
    EXPECT_EQ(-1, reset_periodic_task_measure(1)) << "not periodic";
    EXPECT_EQ(-1, get_periodic_task_statistic(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        << "not periodic";
    EXPECT_EQ(-1, prepare_init_task(-1));
}

TEST_F(VirtualClockTest, TicksComeFromTheSchedulerClock)
{
    clock_->set_ns(12LL * 1000000000 + 345678901);
    EXPECT_EQ(12345u, qx5_get_system_ticks());
    EXPECT_EQ(345u, qx5_get_ms_since_start(12000));
    // The counter wraps like a 32-bit millisecond counter.
    EXPECT_EQ(12345u + 10u, qx5_get_ms_since_start((uint32_t)-10));
}

TEST(TimespecHelpers, AddNormalisesAndDifferencesNeverGoNegative)
{
    const struct timespec a = {1, 999999999}, b = {0, 2};
    const struct timespec sum = qx5_timespec_add(&a, &b);
    EXPECT_EQ(2, sum.tv_sec);
    EXPECT_EQ(1, sum.tv_nsec);
    EXPECT_EQ(0u, qx5_timespec_diff_us(&b, &a)) << "negative difference";
    EXPECT_EQ(1999999u, qx5_timespec_diff_us(&a, &b));
    const struct timespec from = qx5_timespec_from_ms(2500);
    EXPECT_EQ(2, from.tv_sec);
    EXPECT_EQ(500000000, from.tv_nsec);
    struct timespec z = from;
    EXPECT_FALSE(qx5_timespec_is_zero(&z));
    qx5_timespec_zero(&z);
    EXPECT_TRUE(qx5_timespec_is_zero(&z));
}

// Real threads on the real clock: each slot runs until it is stopped.
std::mutex calls_mutex;
std::condition_variable calls_changed;
int periodic_calls = 0;
bool thread_function_ran = false;

void counting_task()
{
    std::lock_guard<std::mutex> lock(calls_mutex);
    ++periodic_calls;
    calls_changed.notify_all();
}

void *marking_thread(void *)
{
    std::lock_guard<std::mutex> lock(calls_mutex);
    thread_function_ran = true;
    calls_changed.notify_all();
    return nullptr;
}

TEST(TaskThreads, StartRunsPeriodicAndOwnThreadFunctions)
{
    ASSERT_EQ(0, prepare_init_task(3));
    // Priority 100 lies above the FIFO maximum; the thread must start all the same.
    ASSERT_EQ(0, init_periodic_task(0, counting_task, 1, 100, 0, 0));
    ASSERT_EQ(0, init_task(1, marking_thread, 1));
    ASSERT_EQ(0, start_task(0));
    ASSERT_EQ(0, start_task(1));
    {
        std::unique_lock<std::mutex> lock(calls_mutex);
        ASSERT_TRUE(calls_changed.wait_for(lock, std::chrono::seconds(60),
                                           [] { return periodic_calls >= 3 && thread_function_ran; }));
    }
    EXPECT_EQ(0, qx5_stop_task(0));
    EXPECT_EQ(0, qx5_stop_task(1));
    EXPECT_EQ(-1, qx5_stop_task(2)) << "never started";
    EXPECT_GE(glb_task_attr[0].cycle_count.load(), 3u);
}

// A task with a long period is released at once when it is woken (a run asked for), and again
// only after its period; a wake during a cycle is not lost, and stopping does not wait out the
// period. A wake of a slot that is no periodic task is refused.
TEST(TaskThreads, AWokenTaskRunsItsNextCycleNow)
{
    {
        std::lock_guard<std::mutex> lock(calls_mutex);
        periodic_calls = 0;
    }
    ASSERT_EQ(0, prepare_init_task(2));
    constexpr int32_t kHour = 3600 * 1000;
    ASSERT_EQ(0, init_periodic_task(0, counting_task, kHour, 1, 0, 0));
    ASSERT_EQ(0, init_task(1, marking_thread, 1));
    EXPECT_EQ(-1, qx5_wake_task(1));
    EXPECT_EQ(-1, qx5_wake_task(2));
    ASSERT_EQ(0, start_task(0));
    auto wait_for_calls = [](int n) {
        std::unique_lock<std::mutex> lock(calls_mutex);
        return calls_changed.wait_for(lock, std::chrono::seconds(60), [n] { return periodic_calls >= n; });
    };
    // Every wait is bounded and the task is stopped whatever happened: its thread must not
    // outlive the test.
    EXPECT_TRUE(wait_for_calls(1));  // the first cycle at the start
    for (int n = 2; n <= 3; ++n) {
        EXPECT_EQ(0, qx5_wake_task(0));
        EXPECT_TRUE(wait_for_calls(n)) << "woken cycle " << n;
    }
    EXPECT_EQ(0, qx5_stop_task(0));  // within the hour's sleep
    EXPECT_EQ(glb_task_attr[0].cycle_count.load(), 3u);
}

// A run asked for before the tasks exist (the autorun at start-up): the wake of the slot not yet
// defined is remembered, and the slot, once defined, starts its first cycle without its hour-long
// start delay; a wake of a slot beyond the prepared ones is still refused.
TEST(TaskThreads, AWakeBeforeTheSlotIsDefinedEndsItsStartDelay)
{
    {
        std::lock_guard<std::mutex> lock(calls_mutex);
        periodic_calls = 0;
    }
    ASSERT_EQ(0, prepare_init_task(1));
    EXPECT_EQ(0, qx5_wake_task(0));
    EXPECT_EQ(-1, qx5_wake_task(1));
    constexpr int32_t kHour = 3600 * 1000;
    ASSERT_EQ(0, init_periodic_task(0, counting_task, kHour, 1, kHour, 0));
    ASSERT_EQ(0, start_task(0));
    {
        std::unique_lock<std::mutex> lock(calls_mutex);
        EXPECT_TRUE(calls_changed.wait_for(lock, std::chrono::seconds(60), [] { return periodic_calls >= 1; }))
            << "the first cycle waited for its start delay";
    }
    EXPECT_EQ(0, qx5_stop_task(0));  // within the hour's sleep
    EXPECT_EQ(glb_task_attr[0].cycle_count.load(), 1u) << "the remembered wake is served once";
}

TEST(TaskThreadsDeathTest, StartingAnUndefinedSlotEndsTheProcess)
{
    qx5test::TempDir tmp;  // the console log goes below this root
    qx5test::ScopedTerminalRoot root(tmp.path());
    ASSERT_EQ(0, prepare_init_task(1));
    // The child's console line is not wanted in the test log.
    EXPECT_EXIT(
        {
            if (freopen("/dev/null", "w", stdout) == nullptr) abort();
            start_task(1);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(
        {
            if (freopen("/dev/null", "w", stdout) == nullptr) abort();
            start_task(0);
        },
        ::testing::ExitedWithCode(255), "")
        << "slot without a task";
}

}  // namespace
