#include "R8K2_ShellCommand.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "R8K2_log_file_lnx.h"

namespace {

constexpr R8K2_ERR_t kStopped = -144;
// How long the group has after SIGTERM before SIGKILL ends what is left of it.
constexpr unsigned kTermGraceMs = 500;

void sleep_slice()
{
    struct timespec slice = {0, (long)R8K2_STOP_SLICE_MS * 1000000L};
    while (nanosleep(&slice, &slice) != 0 && errno == EINTR) {
    }
}

// The child's status once it has ended; false while it runs.
bool ended(pid_t pid, int *status)
{
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // not ours to wait for any more: nothing left to wait on
    }
}

// Ends the command's group: SIGTERM, a grace in slices, SIGKILL; the shell is reaped.
void end_group(pid_t pid)
{
    kill(-pid, SIGTERM);
    int status = 0;
    bool gone = false;
    for (unsigned waited = 0; waited < kTermGraceMs && !(gone = ended(pid, &status)); waited += R8K2_STOP_SLICE_MS)
        sleep_slice();
    // What the shell started may outlive it in the group: the whole group goes.
    kill(-pid, SIGKILL);
    if (!gone)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
}

}  // namespace

R8K2_ERR_t R8K2_ShellCommand_Run(const char *command, R8K2_ShellCommandEnd_t *end)
{
    if (command == nullptr || end == nullptr) {
        R8K2_LOG_printf(1, "Error: R8K2_ShellCommand_Run() - parameter %s isn't valid - error %d\n",
                        command == nullptr ? "command" : "end", -3);
        return -3;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        R8K2_LOG_printf(1, "Error: os.execute(\"%s\") - the shell cannot be started: %s - error %d\n", command,
                        strerror(error), -1);
        return -1;
    }
    if (pid == 0) {
        // Its own group, so that an abort reaches everything the command starts.
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
        _exit(127);
    }
    setpgid(pid, pid);  // both sides set it: the group exists whichever runs first
    int status = 0;
    while (!ended(pid, &status)) {
        if (R8K2_StopRequested()) {
            end_group(pid);
            R8K2_LOG_printf(1, "Error: os.execute(\"%s\") stopped by the abort request: its process group was ended "
                               "- error %d\n", command, kStopped);
            return kStopped;
        }
        sleep_slice();
    }
    end->signaled = WIFSIGNALED(status);
    end->code = WIFSIGNALED(status) ? WTERMSIG(status) : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return R8K2_SUCCESS;
}
