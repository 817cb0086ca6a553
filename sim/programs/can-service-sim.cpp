// can-service-sim: the local CAN service of a simulated display terminal, so that qx5_app runs
// on the bench as on a terminal (see qx5_local_can_service.h): creates the shared block below the
// terminal root's key file, serves logins on one line, and reports the alive counter at the end.
// Prints "ready" once the block exists, stops on SIGINT or SIGTERM. Exit status 0 after a clean
// stop, 1 for bad arguments or when the block cannot be created.
#include <stdio.h>
#include <string.h>

#include <string>

#include "qx5_local_can_service.h"
#include "qx5_sim_program.h"

namespace {

const char kUsage[] =
    "usage: can-service-sim [options]\n"
    "  The local CAN service of a simulated display terminal, so that qx5_app runs on the bench\n"
    "  as on a terminal: creates the shared block below the terminal root's key file, serves\n"
    "  logins on one line. Prints \"ready\" once the block exists, stops on SIGINT or SIGTERM.\n"
    "  Exit status: 0 after a clean stop, 1 bad arguments or the block cannot be created.\n"
    "  --root DIR        terminal root (default: $QX5_ROOT); the key file goes below it\n"
    "  --line N          CAN line 0 or 1 whose logins are served (default 0)\n"
    "  --no-line         serve no logins, only the shared block\n"
    "  --node N          the terminal's own address 1..253 (default 18)\n"
    "  --bitrate N       bit rate published for both interfaces in kbit/s (default 250)\n"
    "  --layout L        current, 68 or 268 (default current)\n"
    "  --customer N      customer whose logins are granted (default 51027)\n"
    "  --seed N          seed of the login challenges (default 1)\n"
    "  --help            this text\n";

}  // namespace

int main(int argc, char **argv)
{
    qx5sim::LocalCanServiceOptions options;
    std::string root;
    unsigned line = 0;
    bool serve_line = true;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0) return qx5simprog::Usage(kUsage, stdout, 0);
        if (strcmp(arg, "--no-line") == 0) {
            serve_line = false;
            continue;
        }
        const char *value = i + 1 < argc ? argv[++i] : nullptr;
        unsigned long v = 0;
        if (qx5simprog::LineOption(arg, value, &root, &line)) {
            continue;
        } else if (strcmp(arg, "--node") == 0 && qx5simprog::ParseUnsigned(value, 253, &v) && v >= 1) {
            options.node = (uint8_t)v;
        } else if (strcmp(arg, "--bitrate") == 0 && qx5simprog::ParseUnsigned(value, 1000, &v)) {
            options.bitrate_kbit = (unsigned)v;
        } else if (strcmp(arg, "--layout") == 0 && value != nullptr && strcmp(value, "current") == 0) {
            options.layout = qx5sim::ShmLayout::kCurrent;
        } else if (strcmp(arg, "--layout") == 0 && value != nullptr && strcmp(value, "68") == 0) {
            options.layout = qx5sim::ShmLayout::kOld68;
        } else if (strcmp(arg, "--layout") == 0 && value != nullptr && strcmp(value, "268") == 0) {
            options.layout = qx5sim::ShmLayout::kOld268;
        } else if (strcmp(arg, "--customer") == 0 && qx5simprog::ParseUnsigned(value, 0xFFFF, &v)) {
            options.customer_ID = (unsigned)v;
        } else if (strcmp(arg, "--seed") == 0 && qx5simprog::ParseUnsigned(value, 0xFFFFFFFFul, &v)) {
            options.seed = (uint32_t)v;
        } else {
            return qx5simprog::Usage(kUsage, stderr, 1);
        }
    }
    const std::string path = qx5simprog::LinePath("can-service-sim", root, line);
    if (path.empty()) return 1;
    // The key file is resolved through QX5_ROOT.
    if (!root.empty()) setenv("QX5_ROOT", root.c_str(), 1);

    const sigset_t stop_signals = qx5simprog::BlockStopSignals();
    qx5sim::LocalCanService service(options);
    std::string error;
    if (!service.Start(serve_line ? path : std::string(), &error)) {
        fprintf(stderr, "can-service-sim: %s\n", error.c_str());
        return 1;
    }
    qx5simprog::ReadyUntilStopped(stop_signals);
    const uint32_t alive = service.AliveCounter();
    service.Stop();
    printf("alive %u\n", alive);
    return 0;
}
