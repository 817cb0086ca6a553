// Bus efficiency of a text parameter load: 1000 four-byte variables (UDINT) of a qx5 dictionary
// loaded into the simulated terminal, which answers at once, on the virtual bus timed at 250 and
// 1000 kbit/s. Prints the wall time, the time the bus was busy, their ratio, and the idle time
// of the line split between the loader (due after an answer) and the terminal (due after a
// request), each as a share of the busy time, and the loading thread's own CPU time per variable.
//
//   param_load_harness [VARIABLES]     (default 1000)
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>

#include "R8K2_EOL_API.h"
#include "R8K2_L2_can4linux.h"
#include "R8K2_PDICT.h"
#include "R8K2_PTXT.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_bench_bus.h"
#include "qx5_bench_root.h"
#include "qx5_canbus_hub.h"
#include "qx5_terminal_sim.h"

namespace {

constexpr unsigned kNode = 32;

struct Result {
    double wall_s;
    double loader_cpu_s;  // CPU time of the loading thread itself
    BusShares shares;
    R8K2_ERR_t err;
};

Result run(const std::string &root, unsigned kbit, const std::string &values, R8K2_PDICT_ObjectStoreStruct_t *dict)
{
    qx5sim::CanBusHub hub;
    StartTimedBus(hub, root, kbit);
    qx5sim::TerminalSimOptions t;
    t.node = kNode;
    qx5sim::TerminalSim terminal(t);
    Result r{0, 0, BusShares(), -1};
    std::string error;
    if (!terminal.Start(hub.LinePath(0), &error) || !hub.WaitForConnections(0, 1, 10000)) {
        fprintf(stderr, "terminal: %s\n", error.c_str());
        return r;
    }
    const uint64_t loader = hub.Stats(0).connections + 1;
    R8K2_L2_Open("0", kbit);
    hub.WaitForConnections(0, 2, 10000);
    const BusWindow window(hub, loader);
    const double start = BenchSeconds();
    const double cpu_start = BenchThreadCpuSeconds();
    r.err = R8K2_PTXT_LoadParameters(kNode, 3, values.c_str(), dict);
    r.loader_cpu_s = BenchThreadCpuSeconds() - cpu_start;
    r.wall_s = BenchSeconds() - start;
    r.shares = window.Shares();
    R8K2_L2_Close();
    terminal.Stop();
    hub.Stop();
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    const unsigned count = argc > 1 ? (unsigned)atoi(argv[1]) : 1000;
    BenchRoot bench_root;
    if (!bench_root.ok()) return 1;
    const std::string &root = bench_root.path();
    R8K2_LOG_SetLogFilePath((root + "/marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);
    R8K2_EOL_Set_LoadParametersStatusCallback(BenchQuietStatus);
    FILE *d = fopen((root + "/bench.dict").c_str(), "w");
    FILE *v = fopen((root + "/values.txt").c_str(), "w");
    for (unsigned i = 0; i < count; ++i) {
        fprintf(d, "%u;V%u;UDINT;4;%%P;%u;1;;;;;;;;\n", i + 1, i, 4 * i);
        fprintf(v, "V%u = %u\n", i, 0x9E3779B9u * (i + 1));
    }
    fclose(d);
    fclose(v);
    R8K2_PDICT_ObjectStoreStruct_t *raw = nullptr;
    R8K2_PDICT_ParseFile(&raw, (root + "/bench.dict").c_str(), 0);
    std::unique_ptr<R8K2_PDICT_ObjectStoreStruct_t, void (*)(R8K2_PDICT_ObjectStoreStruct_t *)> dict(raw, R8K2_PDICT_Free);

    printf("%u UDINT variables into the terminal, answering at once\n", count);
    printf("%-6s %9s %9s %7s %13s %13s %13s %15s\n", "kbit/s", "wall s", "bus s", "ratio", "loader idle", "device idle",
           "bus lag", "loader CPU/var");
    for (unsigned kbit : {250u, 1000u}) {
        const Result r = run(root, kbit, root + "/values.txt", dict.get());
        const BusShares &s = r.shares;
        const double busy = s.busy_s > 0 ? s.busy_s : 1;
        printf("%-6u %9.3f %9.3f %7.3f %12.1f%% %12.1f%% %12.1f%% %12.1f us%s\n", kbit, r.wall_s, s.busy_s,
               r.wall_s / busy, 100.0 * s.loader_idle_s / busy, 100.0 * s.device_idle_s / busy, 100.0 * s.lag_s / busy,
               1e6 * r.loader_cpu_s / (count > 0 ? count : 1), r.err == R8K2_SUCCESS ? "" : "  FAILED");
        fflush(stdout);
    }
    return 0;
}
