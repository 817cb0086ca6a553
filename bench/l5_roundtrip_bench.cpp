// 4-byte ReadArray and WriteArray round trips of the debug-protocol client against the simulated
// terminal on a timed virtual bus at 250 and 1000 kbit/s. Beside the rate it prints the time the
// bus itself needs for the request and the answer frame, and the ratio of wall time to that.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "R8K2_L2_common.h"
#include "R8K2_L4_qx5_debug.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_bench_root.h"
#include "qx5_canbus_hub.h"
#include "qx5_terminal_sim.h"

namespace {

// Node of the simulated terminal and the array addressed in the loop; TwoFramesUs builds its
// frames from the same constants, so they must match the calls.
constexpr unsigned kNode = 32;
constexpr unsigned kClass = 2, kOffset = 0x10, kLength = 4;

// Builds an extended frame only for timing; memset leaves the fields and data bytes past dlc at
// zero.
canmsg_t Frame(unsigned pf, unsigned destination, unsigned source, const uint8_t *data, unsigned dlc)
{
    canmsg_t m;
    memset(&m, 0, sizeof m);
    m.flags = MSG_EXT;
    m.id = R8K2_L4_MakeCOBID(pf, destination, source);
    m.length = (short)dlc;
    memcpy(m.data, data, dlc);
    return m;
}

// Wire time of the request and the answer of one round trip, in microseconds.
double TwoFramesUs(bool write, const uint8_t value[4], unsigned bitrate_kbit)
{
    // The client's own source address, the same one its real frames carry.
    const unsigned master = R8K2_L4_GetSAMaster();
    // The read request carries these 5 bytes; the write request carries the first 4 followed by
    // the 4 value bytes, 8 in all.
    const uint8_t head[5] = {kClass, kOffset, 0, 0, kLength};
    uint8_t full[8];
    memcpy(full, head, 4);
    memcpy(full + 4, value, 4);
    const canmsg_t request = write ? Frame(6, kNode, master, full, 8) : Frame(4, kNode, master, head, 5);
    // The answer is built as 8 bytes from full for both reads and writes, with PF 5 for a read and
    // 7 for a write.
    const canmsg_t answer = Frame(write ? 7 : 5, master, kNode, full, 8);
    // The two frame times in nanoseconds are summed, then converted to microseconds.
    return (double)(qx5sim::CanFrameTimeNs(request, bitrate_kbit) + qx5sim::CanFrameTimeNs(answer, bitrate_kbit)) / 1000.0;
}

void BM_L5ArrayRoundTrip(benchmark::State &state)
{
    // range(0) is the bitrate and range(1) the write flag, taken from the Args rows at the
    // BENCHMARK line.
    const unsigned bitrate = (unsigned)state.range(0);
    const bool write = state.range(1) != 0;
    BenchRoot bench_root;
    if (!bench_root.ok()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string &root = bench_root.path();
    // The log goes under the temporary root, so it is removed with it.
    R8K2_LOG_SetLogFilePath((root + "/marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);
    {
        qx5sim::CanBusHub hub;
        std::string error;
        if (!hub.Start({root, bitrate, 0, 1}, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        qx5sim::TerminalSimOptions options;
        options.node = kNode;
        qx5sim::TerminalSim terminal(options);
        int level = 0;
        if (!terminal.Start(hub.LinePath(0), &error) || R8K2_L2_Open("0", bitrate) != R8K2_SUCCESS ||
            !hub.WaitForConnections(0, 2, 10000) || R8K2_L5_Login(kNode, &level) <= 0) {
            state.SkipWithError("terminal not reachable");
            if (R8K2_L2_IsOpen()) R8K2_L2_Close();
            return;
        }
        const uint8_t value[4] = {0x12, 0x34, 0x56, 0x78};
        uint8_t read[4];
        // Snapshot taken after login, so its traffic is not counted in busy time.
        const uint64_t busy_before = hub.Stats(0).busy_ns;
        const auto started = std::chrono::steady_clock::now();
        for (auto _ : state) {
            const R8K2_ERR_t err = write ? R8K2_L5_WriteArray(kNode, kClass, kOffset, kLength, value)
                                         : R8K2_L5_ReadArray(kNode, kClass, kOffset, kLength, read);
            if (err != R8K2_SUCCESS) {
                state.SkipWithError("round trip failed");
                break;
            }
        }
        // Wall time spans the whole loop; for example, 1000 trips in 2,000,000 us with bus_us 1000
        // give a wall_to_bus of 2.
        const double wall_us =
            (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count() /
            1000.0;
        const double busy_us = (double)(hub.Stats(0).busy_ns - busy_before) / 1000.0;
        const double iterations = (double)state.iterations();
        const double bus_us = TwoFramesUs(write, value, bitrate);
        state.counters["round_trips_per_s"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
        state.counters["bus_us_two_frames"] = bus_us;
        // The wire time the hub actually counted per trip, to set beside the computed bus_us.
        state.counters["bus_busy_us_per_trip"] = iterations > 0 ? busy_us / iterations : 0;
        // Wall time per round trip over the wire time of its two frames.
        state.counters["wall_to_bus"] = iterations > 0 ? wall_us / (iterations * bus_us) : 0;
        // Closed inside the scope, before the terminal and the hub are destroyed.
        R8K2_L2_Close();
    }
}

}  // namespace

// Both bitrates times read and write; real time, since the loop mostly waits on the bus.
BENCHMARK(BM_L5ArrayRoundTrip)
    ->ArgNames({"kbit", "write"})
    ->Args({250, 0})
    ->Args({250, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
