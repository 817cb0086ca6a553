// Bus efficiency of the display software update: a remote update that sends about 1 MiB of
// compressed files to a simulated terminal (shell confined to its own root, answering at once)
// on the virtual bus timed at 250 and 1000 kbit/s. Prints, for the plain upload of one file, the
// first (full) update and an update with an unchanged archive: the wall time, the time the bus
// itself was busy, their ratio, the file bytes the terminal received, and the bus's idle time
// split between the loader, the terminal and the bus's own delivery lag (shares of the wall time).
//
//   vela_update_harness [KIB]     (default 1024: uncompressible data, so compressed about as much)
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "R8K2_L2_common.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_VELALOADER.h"
#include "R8K2_ZIP.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_bench_bus.h"
#include "qx5_bench_root.h"
#include "qx5_canbus_hub.h"
#include "qx5_terminal_sim.h"

namespace {

constexpr unsigned kNode = 32;

int quiet_upload(unsigned, unsigned, const char *)
{
    return 0;
}

void write_random(const std::string &path, size_t bytes, unsigned seed)
{
    FILE *f = fopen(path.c_str(), "wb");
    for (size_t i = 0; i < bytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        fputc((int)((seed >> 16) & 0xFF), f);
    }
    fclose(f);
}

struct Result {
    double wall_s, bus_s;
    BusShares shares;
    uint64_t file_bytes;
    R8K2_ERR_t err;
};

void print(const char *what, unsigned kbit, const Result &r)
{
    const double w = r.wall_s > 0 ? r.wall_s : 1;
    printf("%-16s %-6u %10.2f %10.2f %7.3f %12llu %7.1f%% %7.1f%% %7.1f%%%s\n", what, kbit, r.wall_s, r.bus_s,
           r.bus_s > 0 ? r.wall_s / r.bus_s : 0.0, (unsigned long long)r.file_bytes, 100 * r.shares.loader_idle_s / w,
           100 * r.shares.device_idle_s / w, 100 * r.shares.lag_s / w, r.err == R8K2_SUCCESS ? "" : "  FAILED");
    fflush(stdout);
}

template <typename Job>
Result measure(qx5sim::CanBusHub &hub, qx5sim::TerminalSim &terminal, Job job)
{
    // The terminal attached first, the loader second.
    const BusWindow window(hub, 2);
    const uint64_t busy_before = hub.Stats(0).busy_ns;
    const uint64_t bytes_before = terminal.FileCounters().upload_bytes;
    const double start = BenchSeconds();
    Result r;
    r.err = job();
    r.wall_s = BenchSeconds() - start;
    r.bus_s = (double)(hub.Stats(0).busy_ns - busy_before) / 1e9;
    r.file_bytes = terminal.FileCounters().upload_bytes - bytes_before;
    r.shares = window.Shares();
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    const size_t kib = argc > 1 ? (size_t)atoi(argv[1]) : 1024;
    BenchRoot bench_root;
    if (!bench_root.ok()) return 1;
    const std::string &root = bench_root.path();
    R8K2_LOG_SetLogFilePath((root + "/marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);
    R8K2_VELALOADER_SetStatusCallback(BenchQuietStatus);

    // The application: a program that stays up and two files that do not compress.
    const std::string stage = root + "/app";
    if (system(("mkdir -p " + stage + " " + root + "/tmp").c_str()) != 0) return 1;
    FILE *app = fopen((stage + "/qx5_app").c_str(), "w");
    fprintf(app, "#!/bin/sh\nwhile :; do sleep 1; done\n");
    fclose(app);
    write_random(stage + "/part1.bin", kib * 1024 * 6 / 10, 1);
    write_random(stage + "/part2.bin", kib * 1024 * 4 / 10, 2);
    const std::string archive = root + "/app.zip";
    if (system(("cd " + stage + " && zip -q -X " + archive + " qx5_app part1.bin part2.bin").c_str()) != 0) return 1;
    const std::string gz = root + "/part1.bin.gz";
    if (R8K2_ZIP_gzip((stage + "/part1.bin").c_str(), gz.c_str()) != R8K2_SUCCESS) return 1;

    printf("update of %zu KiB of compressed files, terminal answering at once\n", kib);
    printf("%-16s %-6s %10s %10s %7s %12s %8s %8s %8s\n", "job", "kbit/s", "wall s", "bus s", "ratio", "file bytes",
           "loader", "device", "lag");
    for (unsigned kbit : {250u, 1000u}) {
        qx5sim::CanBusHub hub;
        StartTimedBus(hub, root, kbit);
        std::string error;
        qx5sim::TerminalSimOptions t;
        t.node = kNode;
        t.files_root = root + "/terminal" + std::to_string(kbit);
        qx5sim::TerminalSim terminal(t);
        if (!terminal.Start(hub.LinePath(0), &error)) {
            fprintf(stderr, "terminal: %s\n", error.c_str());
            return 1;
        }
        R8K2_L2_Open("0", kbit);
        int level = 0;
        R8K2_L5_Login(kNode, &level);
        R8K2_L5_WriteFile_SetStatusCallback(quiet_upload);
        print("upload 1 file", kbit, measure(hub, terminal, [&] { return R8K2_L5_WriteFile(kNode, gz.c_str()); }));
        print("full update", kbit,
              measure(hub, terminal, [&] { return R8K2_VELALOADER_ProgramVELA(kNode, archive.c_str()); }));
        print("unchanged update", kbit,
              measure(hub, terminal, [&] { return R8K2_VELALOADER_ProgramVELA(kNode, archive.c_str()); }));
        R8K2_L2_Close();
        terminal.Stop();
        hub.Stop();
    }
    return 0;
}
