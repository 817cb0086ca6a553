// A program of the bench running as a child process, its standard output on a pipe: for tests
// that run simulators as separate processes.
#ifndef QX5_CHILD_PROCESS_H
#define QX5_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qx5test {

class ChildProcess {
public:
    // Starts argv[0] with the arguments that follow; the environment is the test's.
    explicit ChildProcess(const std::vector<std::string> &argv);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool Started() const { return pid_ > 0; }
    // The next line of output without its line end, or "" at the end or after wait_ms.
    std::string ReadLine(int wait_ms = 20000);
    // Sends sig and returns the exit status (-1 when it did not exit normally).
    int Stop(int sig);
    // Waits for the exit and returns the status as Stop does.
    int Wait();

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
};

}  // namespace qx5test

#endif
