// What the simulator programs share: numeric options, the terminal root and the stop signals.
#ifndef QX5_SIM_PROGRAM_H
#define QX5_SIM_PROGRAM_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace qx5simprog {

// A decimal number up to max; false for anything else.
inline bool ParseUnsigned(const char *text, unsigned long max, unsigned long *value)
{
    if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
    char *end = nullptr;
    *value = strtoul(text, &end, 10);
    return *end == '\0' && *value <= max;
}

// Prints the usage text and gives the exit status.
inline int Usage(const char *text, FILE *to, int status)
{
    fputs(text, to);
    return status;
}

// The options every simulator program shares: --root DIR and --line N (0 or 1). True when arg
// was one of them (with a valid value), so the caller goes on to the next argument.
inline bool LineOption(const char *arg, const char *value, std::string *root, unsigned *line)
{
    unsigned long v = 0;
    if (strcmp(arg, "--root") == 0 && value != nullptr) {
        *root = value;
        return true;
    }
    if (strcmp(arg, "--line") == 0 && ParseUnsigned(value, 1, &v)) {
        *line = (unsigned)v;
        return true;
    }
    return false;
}

// The socket of a line below root (--root, else QX5_ROOT); empty with a message when neither is
// set, because the line would otherwise be the real device.
inline std::string LinePath(const char *program, const std::string &root_option, unsigned line)
{
    std::string root = root_option;
    if (root.empty()) {
        const char *env = getenv("QX5_ROOT");
        if (env != nullptr) root = env;
    }
    if (root.empty()) {
        fprintf(stderr, "%s: neither --root nor QX5_ROOT is set\n", program);
        return std::string();
    }
    return root + "/dev/can" + std::to_string(line);
}

// Blocks SIGINT and SIGTERM in every thread started afterwards, so only WaitForStop sees them.
inline sigset_t BlockStopSignals()
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    return stop_signals;
}

// Prints "ready" for whoever started the program and waits for a stop signal.
inline void ReadyUntilStopped(const sigset_t &stop_signals)
{
    printf("ready\n");
    fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
}

}  // namespace qx5simprog

#endif
