// Bus efficiency of flash programming: a 256 KiB image programmed with Prg and with Load into a
// simulated controller that answers at once, on the virtual bus timed at 250 and 1000 kbit/s.
// Prints the wall time, the time the bus itself was busy, and their ratio, for the read path
// that waits on the descriptor and for 1 ms polling, and the line's idle time split between
// the loader and the controller, each as a share of the busy time.
//
//   winloader_harness [KIB]     (default 256)
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "R8K2_L2_can4linux.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_WINLOADER.h"
#include "qx5_bench_bus.h"
#include "qx5_bench_root.h"
#include "qx5_canbus_hub.h"
#include "qx5_kbt_bootloader.h"

namespace {

// S2 lines of 32 data bytes from page 0xE0 on.
void write_image(const std::string &path, size_t bytes)
{
    const std::string image = BenchS19Image(0xE00000u, bytes);
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return;
    fwrite(image.data(), 1, image.size(), f);
    fclose(f);
}

struct Result {
    double wall_s, bus_s;
    R8K2_ERR_t err;
    BusShares shares;
};

Result run(const std::string &root, const std::string &s19, unsigned kbit, bool load, R8K2_L2_ReadWait_t wait)
{
    qx5sim::CanBusHub hub;
    StartTimedBus(hub, root, kbit);
    qx5sim::KbtBootLoaderOptions o;
    o.node_byte = 1;
    o.erases_itself = !load;  // Prg is for boot loaders that need no erase commands
    R8K2_PMEMINI_GetDeviceProperties(&o.device, 18, 5, 0);
    qx5sim::KbtBootLoaderSim controller(o);
    controller.Start(hub.LinePath(0));
    hub.WaitForConnections(0, 1, 10000);
    const uint64_t loader = hub.Stats(0).connections + 1;
    R8K2_L2_SetReadWait(wait);
    R8K2_L2_Open("0", kbit);
    R8K2_WINLOADER_DEV_PARAMS_t rec;
    Result r{0, 0, R8K2_WINLOADER_ActivateBoot(-1, 0, 3000, "AB-12", &rec), BusShares()};
    if (r.err == R8K2_SUCCESS) {
        const uint64_t busy_before = hub.Stats(0).busy_ns;
        const BusWindow window(hub, loader);
        const double start = BenchSeconds();
        r.err = load ? R8K2_WINLOADER_Load(s19.c_str(), &rec) : R8K2_WINLOADER_Prg(s19.c_str(), &rec);
        r.wall_s = BenchSeconds() - start;
        r.bus_s = (double)(hub.Stats(0).busy_ns - busy_before) / 1e9;
        r.shares = window.Shares();
    }
    R8K2_L2_Close();
    controller.Stop();
    hub.Stop();
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    const size_t kib = argc > 1 ? (size_t)atoi(argv[1]) : 256;
    BenchRoot bench_root;
    if (!bench_root.ok()) return 1;
    const std::string &root = bench_root.path();
    FILE *ini = fopen((root + "/memory.ini").c_str(), "w");
    fprintf(ini, "[AB-12]\nHWcode=18\nCPUcode=5\nCPUnumber=0\nInternalFlashStart=0xC0\nInternalFlashEnd=0xFF\n");
    fclose(ini);
    FILE *cpu = fopen((root + "/CPU.dat").c_str(), "w");
    fprintf(cpu, "5: S12X\n");
    fclose(cpu);
    R8K2_PMEMINI_ParseFile((root + "/memory.ini").c_str());
    R8K2_WINLOADER_SetStatusCallback(BenchQuietStatus);
    const std::string s19 = root + "/image.s19";
    write_image(s19, kib * 1024);

    printf("%zu KiB image, controller answering at once\n", kib);
    printf("%-5s %-6s %-11s %10s %10s %7s %12s %12s %12s\n", "mode", "kbit/s", "read wait", "wall s", "bus s", "ratio",
           "loader idle", "device idle", "bus lag");
    for (unsigned kbit : {250u, 1000u}) {
        for (bool load : {false, true}) {
            for (R8K2_L2_ReadWait_t wait : {R8K2_L2_READ_WAIT_DESCRIPTOR, R8K2_L2_READ_POLL_1MS}) {
                const Result r = run(root, s19, kbit, load, wait);
                const double busy = r.shares.busy_s > 0 ? r.shares.busy_s : 1;
                printf("%-5s %-6u %-11s %10.2f %10.2f %7.3f %11.1f%% %11.1f%% %11.1f%%%s\n", load ? "Load" : "Prg", kbit,
                       wait == R8K2_L2_READ_WAIT_DESCRIPTOR ? "descriptor" : "1 ms poll", r.wall_s, r.bus_s,
                       r.bus_s > 0 ? r.wall_s / r.bus_s : 0.0, 100.0 * r.shares.loader_idle_s / busy,
                       100.0 * r.shares.device_idle_s / busy, 100.0 * r.shares.lag_s / busy,
                       r.err == R8K2_SUCCESS ? "" : "  FAILED");
                fflush(stdout);
            }
        }
    }
    return 0;
}
