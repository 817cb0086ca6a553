// terminal-sim: the CAN service of a simulated display terminal on one line of the virtual bus
// (login, memory arrays, reset, and with --files file transfer and confined shell commands; see
// qx5_terminal_sim.h). Prints "ready" once attached, stops on
// SIGINT or SIGTERM. Exit status 0 after a clean stop, 2 for bad arguments, 1 for no line.
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "qx5_sim_program.h"
#include "qx5_terminal_sim.h"

namespace {

// Printed to stdout with status 0 for --help or -h, and to stderr with status 2 for any unknown
// option or rejected value.
const char kUsage[] =
    "usage: terminal-sim [options]\n"
    "  The CAN service of a simulated display terminal on one line of the virtual bus: login,\n"
    "  memory arrays, reset, and with --files file transfer and confined shell commands. Prints\n"
    "  \"ready\" once attached, stops on SIGINT or SIGTERM.\n"
    "  Exit status: 0 after a clean stop, 1 no line, 2 bad arguments.\n"
    "  --root DIR        terminal root of the virtual bus (default: $QX5_ROOT)\n"
    "  --line N          CAN line 0 or 1 (default 0)\n"
    "  --node N          the terminal's node address 1..253 (default 32)\n"
    "  --customer N      customer whose logins are granted (default 51027)\n"
    "  --level N         user level granted at login 1..255 (default 3)\n"
    "  --big-endian      report big-endian byte order at login and store values so\n"
    "  --delay-ms N      latency of every answer (default 0)\n"
    "  --reset-ms N      silence after a reset (default 0)\n"
    "  --seed N          seed of the login challenges (default 1)\n"
    "  --files DIR       the terminal's own root: serve file transfer and shell commands,\n"
    "                    confined to DIR (DIR/usr/apps/8k2, DIR/tmp, DIR/var/tmp, ...)\n"
    "  --app-dir DIR     with --files: install the files of DIR as the current application\n"
    "                    (copied into usr/apps/8k2 before serving)\n"
    "  --disk-bytes N    with --files: flash size df reports for /usr/apps (default: the host's)\n"
    "  --help, -h        this text\n";

}  // namespace

int main(int argc, char **argv)
{
    qx5sim::TerminalSimOptions options;
    std::string root, app_dir;
    unsigned line = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) return qx5simprog::Usage(kUsage, stdout, 0);
        if (strcmp(arg, "--big-endian") == 0) {
            options.big_endian = true;
            continue;
        }
        // The value is taken before the option name is checked; an unknown option also swallows
        // the following argument, but it still ends in the usage error below.
        const char *value = i + 1 < argc ? argv[++i] : nullptr;
        unsigned long v = 0;
        if (strcmp(arg, "--root") == 0 && value != nullptr) {
            root = value;
        } else if (strcmp(arg, "--line") == 0 && qx5simprog::ParseUnsigned(value, 1, &v)) {
            line = (unsigned)v;
        } else if (strcmp(arg, "--node") == 0 && qx5simprog::ParseUnsigned(value, 253, &v) && v >= 1) {
            options.node = (uint8_t)v;
        } else if (strcmp(arg, "--customer") == 0 && qx5simprog::ParseUnsigned(value, 0xFFFF, &v)) {
            options.customer_ID = (unsigned)v;
        } else if (strcmp(arg, "--level") == 0 && qx5simprog::ParseUnsigned(value, 255, &v) && v >= 1) {
            options.user_level = (uint8_t)v;
        } else if (strcmp(arg, "--delay-ms") == 0 && qx5simprog::ParseUnsigned(value, 60000, &v)) {
            options.answer_delay_ms = (unsigned)v;
        } else if (strcmp(arg, "--reset-ms") == 0 && qx5simprog::ParseUnsigned(value, 60000, &v)) {
            options.reset_ms = (unsigned)v;
        } else if (strcmp(arg, "--files") == 0 && value != nullptr && value[0] == '/') {
            options.files_root = value;
        } else if (strcmp(arg, "--app-dir") == 0 && value != nullptr) {
            app_dir = value;
        } else if (strcmp(arg, "--disk-bytes") == 0 && qx5simprog::ParseUnsigned(value, 0xFFFFFFFFul, &v)) {
            options.disk_bytes = v;
        } else if (strcmp(arg, "--seed") == 0 && qx5simprog::ParseUnsigned(value, 0xFFFFFFFFul, &v)) {
            options.seed = (uint32_t)v;
        } else {
            return qx5simprog::Usage(kUsage, stderr, 2);
        }
    }
    // Empty when neither --root nor QX5_ROOT is set and the line has no SocketCAN interface;
    // LinePath has already printed why, so only the status is returned here.
    const std::string path = qx5simprog::LinePath("terminal-sim", root, line);
    if (path.empty()) return 1;
    // Checked after the whole loop, so --app-dir may come before or after --files on the command
    // line.
    if (!app_dir.empty() && options.files_root.empty()) return qx5simprog::Usage(kUsage, stderr, 2);

    // Blocked before the terminal is built and started, so any thread it creates inherits the mask
    // and the signals reach only the sigwait in ReadyUntilStopped.
    const sigset_t stop_signals = qx5simprog::BlockStopSignals();
    qx5sim::TerminalSim terminal(options);
    std::string error;
    if (!terminal.Start(path, &error)) {
        fprintf(stderr, "terminal-sim: %s\n", error.c_str());
        return 1;
    }
    // Installed only after Start has attached to the line, copying recursively into
    // DIR/usr/apps/8k2 and overwriting files already there.
    if (!app_dir.empty()) {
        std::error_code ec;
        std::filesystem::copy(app_dir, options.files_root + "/usr/apps/8k2",
                              std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive, ec);
        if (ec) {
            fprintf(stderr, "terminal-sim: cannot install %s: %s\n", app_dir.c_str(), ec.message().c_str());
            return 1;
        }
    }
    // "ready" comes only after the application is installed, so whoever waits for it finds the
    // files in place.
    qx5simprog::ReadyUntilStopped(stop_signals);
    terminal.Stop();
    // Read after Stop, so the counts no longer change while they are printed.
    const qx5sim::TerminalSimCounters c = terminal.Counters();
    printf("logins %u denied %u logouts %u reads %u writes %u resets %u nacks %u\n", c.logins_granted, c.logins_denied,
           c.logouts, c.reads, c.writes, c.resets, c.nacks);
    // File transfer and shell counters exist only when --files gave the terminal its own root.
    if (!options.files_root.empty()) {
        const qx5sim::TerminalFilesCounters f = terminal.FileCounters();
        // upload_bytes is cast to unsigned long long to match %llu whatever its declared type.
        printf("shell %u refused %u reboots %u upload blocks %u bytes %llu download blocks %u\n", f.shell_commands,
               f.refused_commands, f.reboots, f.upload_blocks, (unsigned long long)f.upload_bytes, f.download_blocks);
    }
    return 0;
}
