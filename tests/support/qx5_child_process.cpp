/*
 * Runs a child, either a program or a forked function, with its standard output on a pipe that the
 * parent reads; end of file on that pipe tells the parent that the child has ended. ReadLine and
 * WaitFor read the pipe, Wait and Stop reap the child by pid, and GiveUp reports and kills a child
 * that is past its bound. reaped_ stops later calls and the destructor from touching the pid
 * again.
 */
#include "qx5_child_process.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qx5_process_report.h"
#include "qx5_test_support.h"

namespace qx5test {

ChildProcess::ChildProcess(const std::vector<std::string> &argv) : name_(argv.empty() ? "" : argv[0])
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
    // The parent must close its write end, or the pipe would never reach end of file and WaitFor
    // would run to its bound.
    close(out[1]);
    // A failed fork leaves pid_ negative, so Started is false and Wait returns -1.
    if (pid_ < 0) {
        close(out[0]);
        return;
    }
    fd_ = out[0];
}

ChildProcess::ChildProcess(const std::function<void()> &body) : name_("forked test body")
{
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        body();
        // _exit, so the child never returns into the copied test run or runs its exit handlers.
        _exit(0);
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
    // Killing and reaping here leaves no running or zombie child behind a failed assertion.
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
        // One byte per read, so nothing after the newline is taken from the pipe; each byte waits
        // up to wait_ms, and a timeout returns the partial line read so far.
        if (poll(&p, 1, wait_ms) != 1 || read(fd_, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

int ChildProcess::WaitFor(int wait_ms, std::string *output)
{
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // The pipe ends when the last holder of its write side, the child, has ended.
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (fd_ < 0 || elapsed >= wait_ms) break;
        struct pollfd p = {fd_, POLLIN, 0};
        // A poll timeout or interruption goes round again and the elapsed time decides; e.g. with
        // 839990 ms gone of 840000, it polls for the last 10.
        if (poll(&p, 1, (int)(wait_ms - elapsed)) != 1) continue;
        char chunk[4096];
        const ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0) {
            close(fd_);
            fd_ = -1;
            break;
        }
        if (output != nullptr) output->append(chunk, (size_t)n);
    }
    if (fd_ >= 0) {
        const std::string said = GiveUp(wait_ms);
        if (output != nullptr) *output += said;
        return kTimedOut;
    }
    return Wait();
}

int ChildProcess::Stop(int sig)
{
    if (pid_ <= 0 || reaped_) return -1;
    kill(pid_, sig);
    return Wait();
}

int ChildProcess::Wait(int wait_ms)
{
    if (pid_ <= 0 || reaped_) return -1;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid_, &status, WNOHANG);
        // Any error but EINTR, such as no such child, counts as reaped so the pid is not waited on
        // again; a child ended by a signal gives -1.
        if (got == pid_ || (got < 0 && errno != EINTR)) {
            reaped_ = true;
            return got == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (elapsed >= wait_ms) break;
        const struct timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    }
    GiveUp(wait_ms);
    return kTimedOut;
}

std::string ChildProcess::GiveUp(int waited_ms)
{
    const std::string said = "test support: " + name_ + " (pid " + std::to_string(pid_) + ") did not end within " +
                             std::to_string(waited_ms) + " ms and was killed; what it was doing:\n" +
                             DescribeProcessTree(pid_);
    fputs(said.c_str(), stderr);
    // Its own children first, while they can still be found through it.
    for (const pid_t child : DescendantsOf(pid_)) kill(child, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
    return said;
}

}  // namespace qx5test
