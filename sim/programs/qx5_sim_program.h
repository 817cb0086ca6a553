// What the simulator programs share: numeric options, the terminal root and the stop signals.
#ifndef QX5_SIM_PROGRAM_H
#define QX5_SIM_PROGRAM_H

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "qx5_can_socketcan.h"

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
// set, because the line would otherwise be the real device; a line mapped to a SocketCAN
// interface (QX5_SOCKETCAN) needs no root: the device path only names the line.
inline std::string LinePath(const char *program, const std::string &root_option, unsigned line)
{
    std::string root = root_option;
    if (root.empty()) {
        const char *env = getenv("QX5_ROOT");
        if (env != nullptr) root = env;
    }
    if (root.empty() && !qx5_socketcan_interface(line).empty()) return "/dev/can" + std::to_string(line);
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

// Writes a byte map (a simulated flash) as S2 records of at most 32 contiguous bytes and an S8
// record, so that S-record tools can compare it with the files that were programmed.
inline bool WriteS19(const std::string &path, const std::map<uint32_t, uint8_t> &bytes, uint32_t start_address = 0)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    auto record = [f](char type, uint32_t address, const std::vector<uint8_t> &data) {
        std::vector<uint8_t> r = {(uint8_t)(3 + data.size() + 1), (uint8_t)(address >> 16), (uint8_t)(address >> 8),
                                  (uint8_t)address};
        r.insert(r.end(), data.begin(), data.end());
        unsigned sum = 0;
        fprintf(f, "S%c", type);
        for (uint8_t b : r) {
            sum += b;
            fprintf(f, "%02X", b);
        }
        fprintf(f, "%02X\n", (~sum) & 0xFF);
    };
    fputs("S00600004844521B\n", f);  // header record "HDR"
    std::vector<uint8_t> line;
    uint32_t start = 0;
    for (const auto &b : bytes) {
        if (!line.empty() && (b.first != start + line.size() || line.size() == 32)) {
            record('2', start, line);
            line.clear();
        }
        if (line.empty()) start = b.first;
        line.push_back(b.second);
    }
    if (!line.empty()) record('2', start, line);
    record('8', start_address, {});
    return fclose(f) == 0;
}

}  // namespace qx5simprog

#endif
