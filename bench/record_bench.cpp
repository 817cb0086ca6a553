// The production record's cost. RecordDemoRun writes the record of a run shaped like the demo's
// (23 device steps, each with a 16 KiB file hashed and its counts, 10 messages, the run row begun
// and completed: 59 transactions, each synchronised) on the build tree's disk
// (QX5_RECORD_BENCH_DIR for another), and gives the time the job spent in the record's calls as a
// share of the demo's job time. ListRuns
// reads a record of 10 000 runs of 6 steps each with eol-report, as a table and as JSON lines.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "R8K2_RECORD.h"
#include "R8K2_log_file_lnx.h"

namespace {

// The demo's job time at 250 kbit/s (README: "time: job 16.17 s").
constexpr double kDemoJobSeconds = 16.17;
constexpr int kDemoSteps = 23;
constexpr int kDemoMessages = 10;

std::string BenchDir()
{
    const char *dir = getenv("QX5_RECORD_BENCH_DIR");
    std::string base = dir != nullptr && dir[0] != '\0' ? dir : ".";
    char templ[PATH_MAX];
    snprintf(templ, sizeof templ, "%s/record_bench.XXXXXX", base.c_str());
    return mkdtemp(templ) != nullptr ? templ : "";
}

void RemoveTree(const std::string &dir)
{
    const std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "record_bench: cannot remove %s\n", dir.c_str());
}

double Now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The run's thread as the demo's job drives the record: between two steps the job works (here it
// sleeps kStepGapMs). The time measured is what the job spends in the record's calls, waiting
// for the writer included: what recording adds to the job.
constexpr unsigned kStepGapMs = 50;

void RecordDemoRun(benchmark::State &state)
{
    const std::string dir = BenchDir();
    if (dir.empty()) {
        state.SkipWithError("no directory for the database");
        return;
    }
    const std::string file = dir + "/image.s19";
    {
        FILE *f = fopen(file.c_str(), "w");
        for (int i = 0; f != nullptr && i < 16 * 1024 / 64; ++i) fprintf(f, "S2%062d\n", i);
        if (f != nullptr) fclose(f);
    }
    R8K2_RECORD_SetPath((dir + "/marlin_runs.db").c_str());
    double in_record = 0;
    for (auto _ : state) {
        double t = Now();
        R8K2_RECORD_BeginRun("devices", true);
        in_record += Now() - t;
        for (int s = 0; s < kDemoSteps; ++s) {
            t = Now();
            if (s % 2 == 0 && s / 2 < kDemoMessages) R8K2_RECORD_Message("Unit A: flash");
            R8K2_RECORD_BeginStep("flash");
            R8K2_RECORD_StepNumber(R8K2_RECORD_NODE, 5);
            R8K2_RECORD_StepText(R8K2_RECORD_FLASH_MODE, "Prg");
            R8K2_RECORD_StepFile(file.c_str());
            in_record += Now() - t;
            usleep(kStepGapMs * 1000);
            t = Now();
            R8K2_RECORD_Count(R8K2_RECORD_DATA_BYTES, 16384);
            R8K2_RECORD_EndStep(R8K2_SUCCESS);
            in_record += Now() - t;
        }
        t = Now();
        R8K2_RECORD_EndRun(R8K2_SUCCESS, "3lf script executed successfully", false);
        in_record += Now() - t;
        if (!R8K2_RECORD_RunRecorded()) state.SkipWithError("the run was not recorded");
    }
    R8K2_RECORD_SetPath(nullptr);
    RemoveTree(dir);
    const double per_run = in_record / (double)(state.iterations() > 0 ? state.iterations() : 1);
    state.counters["job_wait_ms"] = per_run * 1000.0;
    state.counters["share_of_demo_job_%"] = per_run * 100.0 / kDemoJobSeconds;
}
BENCHMARK(RecordDemoRun)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string ToolPath(const char *name)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    self[n] = '\0';
    std::string path(self);
    path = path.substr(0, path.rfind('/'));        // bench/
    return path.substr(0, path.rfind('/')) + "/tools/" + name;
}

int Run(const std::string &command)
{
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 10 000 runs of 6 steps, written in one transaction by sqlite3 into the station's tables.
std::string MakeBigRecord(const std::string &dir)
{
    const std::string db = dir + "/marlin_runs.db";
    R8K2_RECORD_SetPath(db.c_str());
    if (R8K2_RECORD_Check() != R8K2_SUCCESS) return "";
    R8K2_RECORD_SetPath(nullptr);
    const std::string sql =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO runs (started_utc, ended_utc, state, host, pid, program, version, archive_name, archive_size, "
        "archive_sha256, entry, mode, verdict_code, verdict_text, aborted, wall_s) "
        "SELECT printf('2026-%02d-%02dT08:00:00.000Z', 1 + i % 12, 1 + i % 28), printf('2026-%02d-%02dT08:00:15.000Z', "
        "1 + i % 12, 1 + i % 28), 'ended', 'station', 1000 + i, 'qx5_app', '1.0.5', 'marlin_vela_line_cfg.zip', 123456, "
        "lower(hex(randomblob(32))), 'devices', 'autorun', CASE WHEN i % 10 = 0 THEN -180 ELSE 0 END, "
        "'3lf script executed successfully', 0, 15.6 FROM n;"
        "INSERT INTO steps (run_id, seq, script, kind, started_utc, node, unit, cpu, file_name, file_sha256, data_bytes, "
        "result_code, result_text, wall_s, bitrate_kbit, frames, bus_bits, bus_s, bus_share) "
        "SELECT run_id, k, 'unit_a.3lf', 'flash', started_utc, 5, 2, 0, 'unit_a.s19', archive_sha256, 16384, 0, 'done', "
        "2.5, 250, 3000, 400000, 1.6, 0.64 FROM runs, (SELECT 1 AS k UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION "
        "SELECT 5 UNION SELECT 6);"
        "COMMIT;";
    if (Run("sqlite3 '" + db + "' \"" + sql + "\"") != 0) return "";
    return db;
}

void ListRuns(benchmark::State &state, const char *format)
{
    const std::string dir = BenchDir();
    const std::string db = dir.empty() ? "" : MakeBigRecord(dir);
    if (db.empty()) {
        state.SkipWithError("cannot make the record (sqlite3 installed?)");
        if (!dir.empty()) RemoveTree(dir);
        return;
    }
    const std::string command = "'" + ToolPath("eol-report") + "' '" + db + "' " + format + " > /dev/null";
    for (auto _ : state)
        if (Run(command) != 0) state.SkipWithError("eol-report failed");
    RemoveTree(dir);
}
BENCHMARK_CAPTURE(ListRuns, table_10000_runs, "")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ListRuns, json_10000_runs_with_steps, "--json")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
