// Round trips of a one-frame request and a one-frame answer between the library's layer 2
// (production backend) and an echoing connection on the virtual bus, without bit timing: the
// cost of the read path. Compares waiting on the descriptor with 1 ms polling.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "R8K2_L2_can4linux.h"
#include "qx5_bench_root.h"
#include "qx5_can_device.h"
#include "qx5_canbus_hub.h"

namespace {

// Answers every record on the line with the identifier plus one.
class Echo {
public:
    explicit Echo(const std::string &path) : fd_(qx5_can_open(path.c_str()))
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~Echo()
    {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) qx5_can_close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    void Run()
    {
        canmsg_t rec[16];
        while (!stop_) {
            if (qx5_can_wait_readable(fd_, 50) != 1) continue;
            int n = qx5_can_read(fd_, rec, 16);
            if (n < 0) return;
            for (int i = 0; i < n; ++i) {
                rec[i].id += 1;
                if (qx5_can_write(fd_, &rec[i], 1) != 1) return;
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_CanRoundTrip(benchmark::State &state)
{
    BenchRoot bench_root;
    if (!bench_root.ok()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string &root = bench_root.path();
    {
        qx5sim::CanBusHub hub;
        std::string error;
        if (!hub.Start({root, 0, 0, 1}, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        Echo echo(hub.LinePath(0));
        R8K2_L2_SetReadWait(state.range(0) == 0 ? R8K2_L2_READ_WAIT_DESCRIPTOR : R8K2_L2_READ_POLL_1MS);
        if (!echo.ok() || R8K2_L2_Open("0", 250) != R8K2_SUCCESS || !hub.WaitForConnections(0, 2, 10000)) {
            state.SkipWithError("line not available");
            if (R8K2_L2_IsOpen()) R8K2_L2_Close();
            return;
        }
        R8K2_L2_SetTimeout(1500);
        R8K2_L2_CAN_MsgData_t request = {1, 0x1B041212, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
        R8K2_L2_CAN_MsgData_t answer;
        for (auto _ : state) {
            if (R8K2_L2_Write(&request) != R8K2_SUCCESS || R8K2_L2_Read(&answer) != R8K2_SUCCESS) {
                state.SkipWithError("round trip failed");
                break;
            }
            benchmark::DoNotOptimize(answer);
        }
        state.counters["round_trips_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
        R8K2_L2_Close();
        R8K2_L2_SetReadWait(R8K2_L2_READ_WAIT_DESCRIPTOR);
    }
}

}  // namespace

BENCHMARK(BM_CanRoundTrip)->ArgName("poll_1ms")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
