// The tests' child processes: one that does not end in time is described (each process below it,
// each thread with the call it waits in) and killed with its own children, and a child that has
// closed its output but goes on running is not waited for without end.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "qx5_child_process.h"
#include "qx5_process_report.h"
#include "qx5_test_support.h"

namespace {

long long NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

TEST(ChildProcessBound, AChildPastItsTimeIsDescribedAndKilledWithItsChildren)
{
    qx5test::ChildProcess child({"/bin/sh", "-c", "sleep 60 & echo $!; wait"});
    ASSERT_TRUE(child.Started());
    const std::string line = child.ReadLine(20000);
    ASSERT_FALSE(line.empty());
    const pid_t sleeper = (pid_t)std::stol(line);
    std::string output;
    const long long start = NowMs();
    EXPECT_EQ(child.WaitFor(1000, &output), qx5test::ChildProcess::kTimedOut);
    EXPECT_LT(NowMs() - start, 20000);
    for (const std::string &said : {std::string("/bin/sh (pid "), std::string("did not end within 1000 ms and was killed"),
                                    std::string("sleep 60"), std::string(" wchan="), std::string(" syscall=")})
        EXPECT_NE(output.find(said), std::string::npos) << said << " in:\n" << output;
    // Two processes described: the shell and its sleep.
    size_t processes = 0;
    for (size_t at = 0; (at = output.find("\nprocess ", at)) != std::string::npos; ++at) ++processes;
    EXPECT_EQ(processes, 2u) << output;
    EXPECT_TRUE(qx5test::WaitUntil([&] { return !qx5test::ProcessRuns(sleeper); }, 10000))
        << "the shell's sleep still runs";
}

TEST(ChildProcessBound, AChildThatClosedItsOutputIsWaitedForWithinTheBound)
{
    qx5test::ChildProcess child({"/bin/sh", "-c", "exec >&-; sleep 60"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.ReadLine(20000), "");  // the output has ended, the child has not
    const long long start = NowMs();
    EXPECT_EQ(child.Wait(1000), qx5test::ChildProcess::kTimedOut);
    EXPECT_LT(NowMs() - start, 20000);
    EXPECT_EQ(child.Wait(), -1);  // reaped already
}

TEST(ChildProcessBound, AProcessThatIsNoneIsNotDescribed)
{
    EXPECT_EQ(qx5test::DescribeProcessTree(0), "");
    EXPECT_EQ(qx5test::DescribeProcessTree(-1), "");
    const std::string self = qx5test::DescribeProcessTree(getpid());
    EXPECT_EQ(self.rfind("process " + std::to_string(getpid()) + " ", 0), 0u) << self;
    EXPECT_NE(self.find("  thread " + std::to_string(getpid()) + " R"), std::string::npos) << self;
}

}  // namespace
