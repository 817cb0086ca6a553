// The cost of the event log's durability: an append writes its record and the header with the
// new count and syncs each (two fdatasync calls), a format writes the whole file under a new name,
// syncs it, renames it and syncs the directory. Each case runs once with the syncs and once with
// them replaced by nothing, on a directory of the machine's disk (below the build tree, not a
// memory file system: set QX5_EVENTLOG_BENCH_DIR to measure another one).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qx5_eventlog.h"

namespace {

int no_sync(int) { return 0; }

// A terminal root for the logs, removed at the end of the program.
struct Root {
    std::string path;
    Root()
    {
        const char *dir = getenv("QX5_EVENTLOG_BENCH_DIR");
        std::string base = dir != nullptr && *dir != '\0' ? dir : std::filesystem::current_path().string();
        path = base + "/qx5_eventlog_bench.XXXXXX";
        if (mkdtemp(&path[0]) == nullptr) abort();
        setenv("QX5_ROOT", path.c_str(), 1);
        qx5_eventlog_init();
    }
    ~Root() { std::filesystem::remove_all(path); }
};
Root &root()
{
    static Root r;
    return r;
}

void record(uint8_t r[QX5_EVENTLOG_RECORD_SIZE], uint32_t n)
{
    memset(r, 0, QX5_EVENTLOG_RECORD_SIZE);
    r[0] = 0x21, r[1] = 0x2A;
    memcpy(r + 4, &n, 4);
    qx5_eventlog_seal(r);
}

// Arg 1: the syncs as in use; 0: none (what the log cost before it was made durable).
void BM_Append(benchmark::State &state)
{
    root();
    const bool durable = state.range(0) != 0;
    const qx5_eventlog_syncer_t previous = qx5_eventlog_set_syncer(durable ? nullptr : no_sync);
    if (qx5_eventlog_format(1, 1000, 0) != 0) state.SkipWithError("format failed");
    uint8_t r[QX5_EVENTLOG_RECORD_SIZE];
    uint32_t n = 0;
    for (auto _ : state) {
        record(r, n++);
        if (qx5_eventlog_append(1, r, nullptr) != 0) state.SkipWithError("append failed");
    }
    qx5_eventlog_set_syncer(previous);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(durable ? "durable" : "no sync");
}
BENCHMARK(BM_Append)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A 2 MB log (0xFFFE slots).
void BM_Format2MB(benchmark::State &state)
{
    root();
    const bool durable = state.range(0) != 0;
    const qx5_eventlog_syncer_t previous = qx5_eventlog_set_syncer(durable ? nullptr : no_sync);
    for (auto _ : state)
        if (qx5_eventlog_format(2, QX5_EVENTLOG_MAX_SIZE, 0) != 0) state.SkipWithError("format failed");
    qx5_eventlog_set_syncer(previous);
    state.SetBytesProcessed(state.iterations() * (int64_t)QX5_EVENTLOG_MAX_SIZE * QX5_EVENTLOG_RECORD_SIZE);
    state.SetLabel(durable ? "durable" : "directory not synced");
}
BENCHMARK(BM_Format2MB)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
