#include "qx5_child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qx5_test_support.h"

namespace qx5test {

ChildProcess::ChildProcess(const std::vector<std::string> &argv)
{
    int out[2];
    if (argv.empty() || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        ExecOrExit(argv);
    }
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        return;
    }
    fd_ = out[0];
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
}

std::string ChildProcess::ReadLine(int wait_ms)
{
    std::string line;
    char c;
    while (fd_ >= 0) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1 || read(fd_, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

int ChildProcess::Stop(int sig)
{
    if (pid_ <= 0 || reaped_) return -1;
    kill(pid_, sig);
    return Wait();
}

int ChildProcess::Wait()
{
    if (pid_ <= 0 || reaped_) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qx5test
