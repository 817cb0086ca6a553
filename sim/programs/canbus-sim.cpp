// canbus-sim [--bitrate KBIT] [--drop PERCENT] [--busoff PERCENT] [--seed N] [--txqueue FRAMES]: serves the
// virtual CAN bus's lines at $QX5_ROOT/dev/can0 and can1. --txqueue sets each connection's transmit
// queue (default 64 frames, like the driver's). --drop loses that share of the frames, --busoff turns that
// share into bus-off status records for the receivers; --seed makes the choice repeatable. Prints "ready" once both lines accept connections; on SIGINT
// or SIGTERM stops and prints one line of statistics per line. Exit status 0 after a clean stop
// (and for --help/-h), 2 for bad arguments, 1 when the lines cannot be served.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qx5_canbus_hub.h"

namespace {

bool parse_unsigned(const char *text, unsigned long max, unsigned long *value)
{
    if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
    char *end = nullptr;
    *value = strtoul(text, &end, 10);
    return *end == '\0' && *value <= max;
}

// The usage on standard output when asked for (exit 0), else on standard error (exit 2).
int usage(bool asked)
{
    fprintf(asked ? stdout : stderr,
            "usage: canbus-sim [--bitrate KBIT] [--drop PERCENT] [--busoff PERCENT] [--seed N] [--txqueue FRAMES]\n"
            "                  [--precise-us N]\n"
            "  Serves the virtual CAN bus's lines at $QX5_ROOT/dev/can0 and can1. Prints \"ready\" once\n"
            "  both accept connections; on SIGINT or SIGTERM prints one line of statistics per line.\n"
            "  --bitrate KBIT     serialise frames at this bit rate (default: no wire time)\n"
            "  --drop PERCENT     lose this share of the frames\n"
            "  --busoff PERCENT   turn this share into bus-off status records for the receivers\n"
            "  --seed N           make the choice of --drop and --busoff repeatable\n"
            "  --txqueue FRAMES   each connection's transmit queue (default 64, like the driver's)\n"
            "  --precise-us N     with --bitrate: wake N us before each frame's end and wait out the\n"
            "                     rest actively, so frames arrive at their end on the wire although\n"
            "                     a sleeping thread wakes late (for measuring; costs CPU time)\n"
            "  -h, --help         this text\n"
            "  exit status: 0 after a clean stop, 1 the lines cannot be served, 2 bad arguments\n");
    return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv)
{
    qx5sim::CanBusOptions options;
    for (int i = 1; i < argc; ++i) {
        unsigned long v = 0;
        const char *arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) return usage(true);
        if (strcmp(arg, "--bitrate") == 0 && parse_unsigned(value, 1000, &v)) {
            options.bitrate_kbit = (unsigned)v;
        } else if (strcmp(arg, "--drop") == 0 && parse_unsigned(value, 100, &v)) {
            options.drop_percent = (unsigned)v;
        } else if (strcmp(arg, "--busoff") == 0 && parse_unsigned(value, 100, &v)) {
            options.busoff_percent = (unsigned)v;
        } else if (strcmp(arg, "--txqueue") == 0 && parse_unsigned(value, 100000, &v) && v > 0) {
            options.tx_queue_frames = (unsigned)v;
        } else if (strcmp(arg, "--precise-us") == 0 && parse_unsigned(value, 1000, &v)) {
            options.precise_us = (unsigned)v;
        } else if (strcmp(arg, "--seed") == 0 && parse_unsigned(value, 0xFFFFFFFFul, &v)) {
            options.seed = (uint32_t)v;
        } else {
            return usage(false);
        }
        ++i;
    }
    // Without a terminal root the lines would be the real device paths.
    const char *root = getenv("QX5_ROOT");
    if (root == nullptr || root[0] == '\0') {
        fprintf(stderr, "canbus-sim: QX5_ROOT is not set\n");
        return 1;
    }
    options.root = root;

    // Block the stop signals before the bus thread starts, so only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    qx5sim::CanBusHub hub;
    std::string error;
    if (!hub.Start(options, &error)) {
        fprintf(stderr, "canbus-sim: %s\n", error.c_str());
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    hub.Stop();
    for (unsigned line = 0; line < qx5sim::kCanBusLines; ++line) {
        qx5sim::CanLineStats s = hub.Stats(line);
        printf("line %u: frames %llu bits %llu busy_us %llu dropped %llu busoffs %llu malformed %llu overruns %llu\n",
               line, (unsigned long long)s.frames, (unsigned long long)s.bits, (unsigned long long)(s.busy_ns / 1000),
               (unsigned long long)s.dropped, (unsigned long long)s.busoffs, (unsigned long long)s.malformed,
               (unsigned long long)s.overruns);
    }
    return 0;
}
