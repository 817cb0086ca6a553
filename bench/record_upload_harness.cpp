// The upload of the production record to the central store, against a PostgreSQL server of the
// harness's own (initdb in a temporary directory, a Unix socket; fsync on, as a real server).
// 1. The uploader's cost to a run: the time a run spends in the record's calls (begun, 6 steps, 3
//    messages, ended; each step 20 ms of work), without an uploader and with the uploader thread
//    sending each run as it ends. The goal: the same (the run waits for nothing of the upload).
// 2. 10 000 queued runs (6 steps and 3 messages each) drained by one pass: runs per second.
// QX5_RECORD_BENCH_DIR names the disk for the record (default: the current directory).
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "R8K2_RECORD.h"
#include "R8K2_RECORD_UPLOAD.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_pg_cluster.h"

namespace {

constexpr int kRuns = 30;
constexpr int kSteps = 6;
constexpr int kMessages = 3;
constexpr unsigned kStepWorkMs = 20;
constexpr int kQueued = 10000;

double Now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// One run as the job records it; the seconds spent in the record's calls.
double RecordRun()
{
    double in_record = 0;
    double t = Now();
    R8K2_RECORD_BeginRun("devices/unitA/unitA.3lf", false);
    R8K2_RECORD_Script("unitA.3lf");
    for (int m = 0; m < kMessages; ++m) R8K2_RECORD_Message("Unit A: step");
    in_record += Now() - t;
    for (int s = 0; s < kSteps; ++s) {
        t = Now();
        R8K2_RECORD_BeginStep("flash");
        R8K2_RECORD_StepNumber(R8K2_RECORD_NODE, 5);
        R8K2_RECORD_Count(R8K2_RECORD_DATA_BYTES, 16384);
        in_record += Now() - t;
        struct timespec work = {0, (long)kStepWorkMs * 1000000L};
        nanosleep(&work, nullptr);
        t = Now();
        R8K2_RECORD_EndStep(R8K2_SUCCESS);
        in_record += Now() - t;
    }
    t = Now();
    R8K2_RECORD_EndRun(R8K2_SUCCESS, "3lf script executed successfully", false);
    return in_record + (Now() - t);
}

double MeanOfRuns()
{
    double total = 0;
    for (int i = 0; i < kRuns; ++i) total += RecordRun();
    return total / kRuns;
}

int Sqlite(const std::string &db, const std::string &sql)
{
    const std::string command = "sqlite3 '" + db + "' \"" + sql + "\"";
    return system(command.c_str());
}

}  // namespace

int main()
{
    const char *base = getenv("QX5_RECORD_BENCH_DIR");
    char templ[PATH_MAX];
    snprintf(templ, sizeof templ, "%s/record_upload_bench.XXXXXX", base != nullptr && base[0] != '\0' ? base : ".");
    if (mkdtemp(templ) == nullptr) {
        fprintf(stderr, "record_upload_harness: no directory for the record\n");
        return 1;
    }
    const std::string dir = templ;
    R8K2_LOG_SetLogFilePath((dir + "/marlin.log").c_str());
    qx5test::PgCluster cluster;
    if (!cluster.ok() || !cluster.CreateDatabase("bench")) {
        fprintf(stderr, "record_upload_harness: no server: %s\n", cluster.error().c_str());
        return 1;
    }
    const std::string server = cluster.ConnInfo("bench");
    int status = 0;

    // 1. The cost to a run.
    const std::string alone = dir + "/alone.db", uploaded = dir + "/uploaded.db";
    R8K2_RECORD_SetPath(alone.c_str());
    RecordRun();  // the database made
    const double without = MeanOfRuns();
    R8K2_RECORD_SetPath(uploaded.c_str());
    RecordRun();
    double with;
    R8K2_RECORD_UPLOAD_Pass last;
    {
        R8K2_RECORD_Uploader uploader(uploaded, server);
        last = uploader.WaitForPass();
        const double start = Now();
        with = 0;
        for (int i = 0; i < kRuns; ++i) {
            with += RecordRun();
            uploader.Wake();
        }
        with /= kRuns;
        last = uploader.WaitForPass();
        printf("uploaded while running: %d runs in %.2f s\n", kRuns, Now() - start);
    }
    printf("run in the record's calls: %.1f ms without an uploader, %.1f ms with it (%+.1f ms); waiting after "
           "the last pass: %d\n",
           without * 1e3, with * 1e3, (with - without) * 1e3, last.waiting);

    // 2. 10 000 queued runs drained.
    const std::string queue = dir + "/queue.db";
    R8K2_RECORD_SetPath(queue.c_str());
    RecordRun();
    const std::string copies =
        "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kQueued) +
        ") INSERT INTO runs (run_id, started_utc, ended_utc, state, host, pid, program, version, entry, mode,"
        " verdict_code, verdict_text, aborted, wall_s, run_uuid, station_id) SELECT i, r.started_utc, r.ended_utc,"
        " r.state, r.host, r.pid, r.program, r.version, r.entry, r.mode, r.verdict_code, r.verdict_text, r.aborted,"
        " r.wall_s, lower(hex(randomblob(16))), r.station_id FROM n, runs r WHERE r.run_id = 1;"
        "INSERT INTO steps (run_id, seq, script, kind, started_utc, node, data_bytes, result_code, result_text,"
        " wall_s) SELECT r.run_id, s.seq, s.script, s.kind, s.started_utc, s.node, s.data_bytes, s.result_code,"
        " s.result_text, s.wall_s FROM runs r, steps s WHERE r.run_id > 1 AND s.run_id = 1;"
        "INSERT INTO messages (run_id, seq, script, at_utc, text) SELECT r.run_id, m.seq, m.script, m.at_utc, m.text"
        " FROM runs r, messages m WHERE r.run_id > 1 AND m.run_id = 1;"
        "INSERT INTO outbox (run_id, state, queued_utc) SELECT run_id, 'pending', ended_utc FROM runs WHERE run_id > 1;";
    if (Sqlite(queue, copies) != 0) {
        fprintf(stderr, "record_upload_harness: cannot queue the runs\n");
        status = 1;
    } else {
        R8K2_RECORD_UPLOAD_Pass pass;
        const double start = Now();
        const R8K2_ERR_t rc = R8K2_RECORD_UPLOAD_Sync(queue, server, true, &pass);
        const double seconds = Now() - start;
        printf("drained %d queued runs (%d steps, %d messages each) in %.2f s: %.0f runs/s (result %d, %s)\n",
               pass.sent, kSteps, kMessages, seconds, pass.sent / seconds, (int)rc,
               pass.error.empty() ? "no error" : pass.error.c_str());
        if (rc != R8K2_SUCCESS || pass.sent != kQueued) status = 1;
    }
    R8K2_RECORD_SetPath(nullptr);
    const std::string remove = "rm -rf '" + dir + "'";
    if (system(remove.c_str()) != 0) fprintf(stderr, "record_upload_harness: cannot remove %s\n", dir.c_str());
    return status;
}
