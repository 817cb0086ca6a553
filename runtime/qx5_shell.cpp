/*
 * Runs shell command lines through one replaceable runner, held atomically and defaulting to
 * system(), and quotes paths into single shell words for building those lines.
 */
#include "qx5_shell.h"

#include <stdlib.h>

#include <atomic>

namespace {

int system_runner(const char *command)
{
    return system(command);
}

std::atomic<qx5_shell_runner_t> current_runner{system_runner};

bool is_safe_shell_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '/' || c == '-';
}

}  // namespace

int qx5_shell_command(const char *command)
{
    return current_runner.load()(command);
}

qx5_shell_runner_t qx5_shell_set_runner(qx5_shell_runner_t runner)
{
    return current_runner.exchange(runner != nullptr ? runner : system_runner);
}

std::string qx5_shell_quote(const std::string &path)
{
    // An empty path fails the character check, so it comes back quoted as ''.
    bool safe = !path.empty();
    for (char c : path) safe = safe && is_safe_shell_char(c);
    if (safe) return path;
    // A terminal root chosen by a tester may hold spaces or quotes; keep it one word.
    std::string quoted = "'";
    for (char c : path) {
        // Each quote closes the quoting, adds an escaped quote and reopens it: a'b becomes
        // 'a'\''b'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}
