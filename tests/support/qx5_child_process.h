// A program of the bench running as a child process, its standard output on a pipe: for tests
// that run simulators as separate processes.
#ifndef QX5_CHILD_PROCESS_H
#define QX5_CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qx5test {

class ChildProcess {
public:
    // Starts argv[0] with the arguments that follow; the environment is the test's.
    explicit ChildProcess(const std::vector<std::string> &argv);
    // Forks and runs body in the child, its standard output and standard error both on the
    // pipe; the child ends with status 0 when body returns.
    explicit ChildProcess(const std::function<void()> &body);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool Started() const { return pid_ > 0; }
    // The next line of output without its line end, or "" at the end or after wait_ms.
    std::string ReadLine(int wait_ms = 20000);
    // A child that does not end in time is described on standard error (and in WaitFor's
    // output): each of its processes' threads with the call it waits in, then it is killed.
    static constexpr int kTimedOut = -2;
    static constexpr int kExitBoundMs = 60000;
    // Sends sig and returns the exit status (-1 when it did not exit normally), or kTimedOut
    // after killing a child that has not ended within kExitBoundMs.
    int Stop(int sig);
    // Waits for the exit, for at most wait_ms, and returns the status as Stop does.
    int Wait(int wait_ms = kExitBoundMs);
    // Collects the output until the child has ended, for at most wait_ms; then the status as
    // Stop gives it, or kTimedOut after killing a child that did not end in time.
    int WaitFor(int wait_ms, std::string *output);

private:
    // Says on standard error what the child was doing when the test gave up on it, and kills it
    // and its own children; the report, for the test's output.
    std::string GiveUp(int waited_ms);

    std::string name_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
};

}  // namespace qx5test

#endif
