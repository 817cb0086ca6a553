// CPU load: parsing the kernel's statistics texts and the five-sample averages, including
// unreadable files and counters that cannot give a difference.
#include "qx5_cpu_load.h"

#include <gtest/gtest.h>

#include <string>

#include "qx5_test_support.h"

namespace {

std::string proc_stat(uint64_t user, uint64_t system, uint64_t idle)
{
    // user nice system idle iowait irq softirq steal guest guest_nice
    return "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " + std::to_string(idle) +
           " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 5\n";
}

std::string pid_stat(uint64_t utime, uint64_t stime)
{
    // The command name holds a space and a parenthesis on purpose.
    return "4242 (qx5 (app) S 1 4242 4242 0 -1 4194304 100 0 0 0 " + std::to_string(utime) + " " +
           std::to_string(stime) + " 0 0 20 0 3 0 100 1000 50\n";
}

TEST(CpuLoadParse, ProcStatFirstLine)
{
    uint64_t busy = 0, total = 0;
    ASSERT_EQ(0, qx5_parse_proc_stat("cpu  100 5 50 1000 10 1 2 3 4 7\ncpu0 9 9 9 9\n", &busy, &total));
    EXPECT_EQ(150u, busy) << "user + system";
    EXPECT_EQ(1175u, total) << "the first nine counters, not guest_nice";
    ASSERT_EQ(0, qx5_parse_proc_stat("cpu 4 3 2 1\n", &busy, &total)) << "an old kernel's four counters";
    EXPECT_EQ(6u, busy);
    EXPECT_EQ(10u, total);
}

TEST(CpuLoadParse, ProcStatRejects)
{
    uint64_t busy = 0, total = 0;
    for (const char *text : {"", "intr 1 2 3\n", "cpu0 1 2 3 4\n", "cpu  1 2 3\n", "cpu  x\n"})
        EXPECT_EQ(-1, qx5_parse_proc_stat(text, &busy, &total)) << "text: " << text;
    EXPECT_EQ(-1, qx5_parse_proc_stat(nullptr, &busy, &total));
}

TEST(CpuLoadParse, PidStatFieldsAfterTheCommandName)
{
    uint64_t app = 0;
    ASSERT_EQ(0, qx5_parse_proc_pid_stat(pid_stat(40, 2).c_str(), &app));
    EXPECT_EQ(42u, app);
    for (const char *text : {"", "4242 no parenthesis 1 2 3", "4242 (qx5) S 1 2 3 4 5 6 7 8 9 10\n"})
        EXPECT_EQ(-1, qx5_parse_proc_pid_stat(text, &app)) << "text: " << text;
}

TEST(CpuLoadParse, RealKernelFilesParse)
{
    uint64_t busy = 0, total = 0, app = 0;
    EXPECT_EQ(0, qx5_parse_proc_stat(qx5test::ReadFile("/proc/stat").c_str(), &busy, &total));
    EXPECT_GT(total, busy);
    EXPECT_EQ(0, qx5_parse_proc_pid_stat(qx5test::ReadFile("/proc/self/stat").c_str(), &app));
}

class CpuLoadTest : public ::testing::Test {
protected:
    void SetUp() override { qx5_cpu_load_reset(); }
};

TEST_F(CpuLoadTest, AveragesOverTheLastFiveSamples)
{
    // Differences: total 1000, busy 100, app 10 -> divisor 200: 20*100/200 = 10 %, 2*100/200 = 1 %.
    qx5_cpu_load_sample(proc_stat(80, 20, 900).c_str(), pid_stat(6, 4).c_str());
    EXPECT_EQ(10, qx5_CPU_load);
    EXPECT_EQ(1, qx5_app_CPU_load);
    // Differences: total 1000, busy 500, app 100 -> sums 2000, 600, 110: divisor 400, 30 % and 5 %.
    qx5_cpu_load_sample(proc_stat(480, 120, 1400).c_str(), pid_stat(60, 50).c_str());
    EXPECT_EQ(30, qx5_CPU_load);
    EXPECT_EQ(5, qx5_app_CPU_load);
    // Five more idle samples push both busy ones out of the ring.
    for (int i = 1; i <= 5; ++i) qx5_cpu_load_sample(proc_stat(480, 120, 1400 + 1000 * i).c_str(), pid_stat(60, 50).c_str());
    EXPECT_EQ(0, qx5_CPU_load);
    EXPECT_EQ(0, qx5_app_CPU_load);
}

TEST_F(CpuLoadTest, UnreadableProcStatGivesZeroDifferencesAndDivisorOne)
{
    qx5_cpu_load_sample(nullptr, pid_stat(0, 0).c_str());
    EXPECT_EQ(0, qx5_CPU_load);
    EXPECT_EQ(0, qx5_app_CPU_load);
    // 65 application ticks over five samples: 13 * 100 / 1 = 1300, shown as 100 %, not as the
    // low byte of 1300 (20).
    qx5_cpu_load_sample(nullptr, pid_stat(60, 5).c_str());
    EXPECT_EQ(0, qx5_CPU_load);
    EXPECT_EQ(100, qx5_app_CPU_load);
}

TEST_F(CpuLoadTest, ReadingLostForOneSampleKeepsThePreviousCounters)
{
    qx5_cpu_load_sample(proc_stat(80, 20, 900).c_str(), pid_stat(0, 0).c_str());  // total 1000, busy 100
    qx5_cpu_load_sample(nullptr, nullptr);
    // Differences to the last good reading: total 500, busy 150 -> sums 1500, 250: 50*100/300 = 16 %.
    qx5_cpu_load_sample(proc_stat(200, 50, 1250).c_str(), pid_stat(0, 0).c_str());
    EXPECT_EQ(16, qx5_CPU_load);
}

TEST_F(CpuLoadTest, TheTaskReadsTheRealFiles)
{
    for (int i = 0; i < 2; ++i) qx5_cpu_statistics_task();
    EXPECT_LE(qx5_CPU_load, 100);
    EXPECT_LE(qx5_app_CPU_load, 100);
}

}  // namespace
