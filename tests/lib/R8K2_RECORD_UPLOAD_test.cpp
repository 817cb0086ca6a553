// The record's upload to the central store, against a real PostgreSQL server of the test's own:
// runs read back equal to the local record, a server down during a run, a server killed in the
// middle of a run's transaction, a run sent twice, two stations at once, a station's clock behind
// the server's, a run the server rejects, the queue surviving kill -9 of the station, and the
// central schema migrated from its previous version.
#include "R8K2_RECORD_UPLOAD.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_RECORD.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_pg_cluster.h"
#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

// One cluster for the whole program; a database of its own for each test.
qx5test::PgCluster *cluster = nullptr;

class ClusterEnvironment : public ::testing::Environment {
public:
    void SetUp() override { cluster = new qx5test::PgCluster(); }
    void TearDown() override
    {
        delete cluster;
        cluster = nullptr;
    }
};
const auto *const environment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment());

// The rows a query on the server gives, each row its values joined by '|' (NULL as "~").
std::vector<std::string> Pg(const std::string &conninfo, const std::string &sql)
{
    std::vector<std::string> rows;
    PGconn *conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        rows.push_back(std::string("connection failed: ") + PQerrorMessage(conn));
        PQfinish(conn);
        return rows;
    }
    PGresult *r = PQexec(conn, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        for (int i = 0; i < PQntuples(r); ++i) {
            std::string row;
            for (int j = 0; j < PQnfields(r); ++j)
                row += (j > 0 ? "|" : "") + std::string(PQgetisnull(r, i, j) ? "~" : PQgetvalue(r, i, j));
            rows.push_back(row);
        }
    } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        rows.push_back(std::string("query failed: ") + PQresultErrorMessage(r));
    }
    PQclear(r);
    PQfinish(conn);
    return rows;
}

std::string PgOne(const std::string &conninfo, const std::string &sql)
{
    const auto rows = Pg(conninfo, sql);
    return rows.empty() ? "(no row)" : rows[0];
}

std::string Sql(const std::string &db, const std::string &query)
{
    return qx5test::SqliteQuery(db, query);
}

// A run of two steps and a message, as the script functions record it. Its result.
R8K2_ERR_t RecordRun(const char *entry, const std::string &file)
{
    if (R8K2_RECORD_BeginRun(entry, false) != R8K2_SUCCESS) return -112;
    R8K2_RECORD_Script("unit.3lf");
    R8K2_RECORD_Message("Unit: flash");
    R8K2_RECORD_BeginStep("bootloader");
    R8K2_RECORD_StepNumber(R8K2_RECORD_NODE, 5);
    R8K2_RECORD_StepText(R8K2_RECORD_DEVICE_NAME, "AB-12");
    R8K2_RECORD_EndStep(R8K2_SUCCESS);
    R8K2_RECORD_BeginStep("flash");
    R8K2_RECORD_StepFile(file.c_str());
    R8K2_RECORD_Count(R8K2_RECORD_DATA_BYTES, 128);
    R8K2_RECORD_EndStep(R8K2_SUCCESS);
    return R8K2_RECORD_EndRun(R8K2_SUCCESS, "3lf script executed successfully", false);
}

// How often a text stands in another.
size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Upload : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(cluster, nullptr);
        ASSERT_TRUE(cluster->ok()) << cluster->error();
        // A database of the test's own on the shared server.
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("t_") + info->name();
        for (char &c : name) c = (char)tolower((unsigned char)c);
        ASSERT_TRUE(cluster->CreateDatabase(name)) << cluster->error();
        server_ = cluster->ConnInfo(name);
        R8K2_RECORD_SetPath(db_.c_str());
        R8K2_LOG_SetLogFilePath(dir_.file("marlin.log").c_str());
        R8K2_LOG_SetVerboseLevel(2);
        qx5test::WriteFile(file_, "S9030000FC\n");
    }
    void TearDown() override
    {
        R8K2_RECORD_UPLOAD_SetBeforeCommit(nullptr);
        R8K2_RECORD_SetPath(nullptr);
        R8K2_LOG_SetLogFilePath(R8K2_TerminalPath("/tmp/marlin.log").c_str());
    }
    R8K2_RECORD_UPLOAD_Pass Sync(const std::string &db = "")
    {
        R8K2_RECORD_UPLOAD_Pass pass;
        last_rc_ = R8K2_RECORD_UPLOAD_Sync(db.empty() ? db_ : db, server_, true, &pass);
        return pass;
    }
    std::string Log() { return qx5test::ReadFile(dir_.file("marlin.log")); }
    std::string Central(const std::string &sql) { return PgOne(server_, sql); }

    qx5test::TempDir dir_;
    std::string db_ = dir_.file("marlin_runs.db");
    std::string file_ = dir_.file("app.s19");
    std::string server_;
    R8K2_ERR_t last_rc_ = 0;
};

// The local tables and columns that other parts of the station add (the machine's serial, the
// values a run wrote and read, a step's CAN line): made here when the record lacks them, so that
// the upload of whatever a record has is tested.
void AddColumnsOfOtherLayouts(const std::string &db)
{
    if (Sql(db, "SELECT count(*) FROM pragma_table_info('runs') WHERE name = 'machine_serial'") == "0")
        Sql(db, "ALTER TABLE runs ADD COLUMN machine_serial TEXT");
    if (Sql(db, "SELECT count(*) FROM pragma_table_info('steps') WHERE name = 'line'") == "0")
        Sql(db, "ALTER TABLE steps ADD COLUMN line INTEGER");
    Sql(db, "CREATE TABLE IF NOT EXISTS run_values (value_id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL "
            "REFERENCES runs(run_id), step_id INTEGER REFERENCES steps(step_id), seq INTEGER NOT NULL, source TEXT "
            "NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, at_utc TEXT NOT NULL)");
}

// Every column of a local table's rows that the copy read back from the central store also has,
// as one text per row (keys that are the record's own numbering left out).
std::string RowsOf(sqlite3 *db, const std::string &sql)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
    R8K2_RECORD_Stmt s(raw);
    std::string out;
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(s.get()); ++i) {
            const std::string name = sqlite3_column_name(s.get(), i);
            if (name == "run_id" || name == "step_id" || name == "message_id" || name == "value_id") continue;
            const unsigned char *v = sqlite3_column_text(s.get(), i);
            out += name + "=" + (v != nullptr ? (const char *)v : "~") + ";";
        }
        out += "\n";
    }
    return out;
}

TEST_F(Upload, RunsReadBackEqualToTheLocalRecord)
{
    ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
    ASSERT_EQ(RecordRun("devices/unitB/unitB.3lf", file_), 0);
    AddColumnsOfOtherLayouts(db_);
    Sql(db_, "UPDATE runs SET machine_serial = 'M-0042' WHERE run_id = 2;"
             "UPDATE steps SET line = 1;"
             "INSERT INTO run_values (run_id, step_id, seq, source, name, value, at_utc) VALUES"
             " (2, (SELECT step_id FROM steps WHERE run_id = 2 AND seq = 2), 1, 'written', 'par(12)', '17',"
             "  '2026-12-13T09:41:07.215Z'),"
             " (2, NULL, 2, 'read', 'serial', 'C-991', '2026-12-13T09:41:08.000Z')");
    EXPECT_EQ(Sql(db_, "SELECT run_id, state, attempts FROM outbox ORDER BY run_id"), "1|pending|0\n2|pending|0");

    const R8K2_RECORD_UPLOAD_Pass pass = Sync();
    EXPECT_EQ(last_rc_, 0) << pass.error;
    EXPECT_EQ(pass.sent, 2);
    EXPECT_EQ(pass.waiting, 0);
    EXPECT_EQ(Sql(db_, "SELECT count(*) FROM outbox WHERE state = 'sent' AND sent_utc IS NOT NULL"), "2");
    EXPECT_EQ(Central("SELECT max(version) FROM schema_version"), std::to_string(R8K2_RECORD_UPLOAD_SCHEMA_VERSION));
    EXPECT_EQ(Central("SELECT station_id, host FROM stations"), R8K2_RECORD_HostName() + "|" + R8K2_RECORD_HostName());
    EXPECT_EQ(Central("SELECT r.machine_serial, v.name, v.value, v.step_seq, s.file_name FROM run_values v JOIN runs r"
                      " USING (run_uuid) JOIN steps s ON s.run_uuid = v.run_uuid AND s.seq = v.step_seq"),
              "M-0042|par(12)|17|2|app.s19");

    // Read back through the reader's copy: every column of every row as the station keeps it.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    R8K2_RECORD_Db copy(raw);
    ASSERT_EQ(R8K2_RECORD_UPLOAD_Fetch(server_, "", copy.get()), 0);
    raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    R8K2_RECORD_Db local(raw);
    for (const char *table : {"runs", "steps", "messages", "run_values"}) {
        const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY run_id" +
                                (strcmp(table, "runs") == 0 ? "" : ", seq");
        const std::string here = RowsOf(local.get(), sql), there = RowsOf(copy.get(), sql);
        EXPECT_EQ(there, here) << table;
        EXPECT_NE(here, "") << table;
    }
}

TEST_F(Upload, AServerDownDuringARunCostsTheRunNothingAndItFollows)
{
    ASSERT_TRUE(cluster->Stop());
    {
        R8K2_RECORD_Uploader uploader(db_, server_);
        // Two runs while the server is down: both recorded and successful; each wakes a pass.
        ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
        R8K2_RECORD_UPLOAD_Pass pass = uploader.WaitForPass();
        EXPECT_NE(pass.error, "");
        ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
        pass = uploader.WaitForPass();
        EXPECT_EQ(pass.sent, 0);
        EXPECT_EQ(pass.waiting, 2);
        EXPECT_EQ(Sql(db_, "SELECT count(*) FROM outbox WHERE state = 'pending' AND attempts >= 1 AND last_error <> ''"
                           " AND next_try_utc > queued_utc"),
                  "2");
        // The outage is logged once, not at each try.
        EXPECT_EQ(Count(Log(), "upload to the central store failed"), 1u) << Log();

        ASSERT_TRUE(cluster->Start()) << cluster->error();
        pass = uploader.WaitForPass();
        EXPECT_EQ(pass.error, "");
        EXPECT_EQ(pass.sent, 2);
        EXPECT_EQ(pass.waiting, 0);
    }
    EXPECT_EQ(Count(Log(), "the central store answers again"), 1u) << Log();
    EXPECT_EQ(Central("SELECT count(*), count(DISTINCT run_uuid) FROM runs"), "2|2");
    EXPECT_EQ(Central("SELECT count(*) FROM steps"), "4");
    EXPECT_EQ(Sql(db_, "SELECT group_concat(state) FROM outbox"), "sent,sent");
}

// The server stops (its processes killed) after the run's rows were written and before its commit.
std::atomic<int> commits_tried{0};
void KillServerBeforeCommit(const char *)
{
    if (commits_tried++ == 0) cluster->Stop("immediate");
}

TEST_F(Upload, AServerKilledMidTransactionKeepsNothingHalfAndGetsTheRunOnce)
{
    ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
    const std::string uuid = Sql(db_, "SELECT run_uuid FROM runs");
    commits_tried = 0;
    R8K2_RECORD_UPLOAD_SetBeforeCommit(KillServerBeforeCommit);
    R8K2_RECORD_UPLOAD_Pass pass = Sync();
    EXPECT_EQ(last_rc_, R8K2_RECORD_UPLOAD_ERR_SERVER);
    EXPECT_EQ(pass.sent, 0);
    EXPECT_EQ(Sql(db_, "SELECT state, attempts FROM outbox"), "pending|1");
    ASSERT_TRUE(cluster->Start()) << cluster->error();
    // Nothing of the run reached the store.
    EXPECT_EQ(Central("SELECT (SELECT count(*) FROM runs) + (SELECT count(*) FROM steps) + "
                      "(SELECT count(*) FROM messages)"),
              "0");
    pass = Sync();
    EXPECT_EQ(last_rc_, 0) << pass.error;
    EXPECT_EQ(pass.sent, 1);
    EXPECT_EQ(commits_tried.load(), 2);  // sent again once
    EXPECT_EQ(Central("SELECT run_uuid, (SELECT count(*) FROM steps), (SELECT count(*) FROM messages) FROM runs"),
              uuid + "|2|1");
    EXPECT_EQ(Sql(db_, "SELECT state, attempts FROM outbox"), "sent|2");
}

TEST_F(Upload, ARunSentTwiceIsStoredOnce)
{
    ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
    EXPECT_EQ(Sync().sent, 1);
    // The server's answer lost: the station still thinks the run is waiting, and sends it again.
    Sql(db_, "UPDATE outbox SET state = 'pending', sent_utc = NULL");
    Sql(db_, "UPDATE steps SET result_text = 'done again' WHERE seq = 2");
    EXPECT_EQ(Sync().sent, 1);
    EXPECT_EQ(last_rc_, 0);
    EXPECT_EQ(Central("SELECT count(*) FROM runs"), "1");
    EXPECT_EQ(Central("SELECT count(*), max(result_text) FROM steps"), "2|done again");
    EXPECT_EQ(Central("SELECT count(*) FROM messages"), "1");
}

TEST_F(Upload, TwoStationsUploadAtOnce)
{
    // Two records of two stations (their ids from the terminals' configuration), each with runs.
    const int kRuns = 12;
    std::string records[2];
    for (int station = 0; station < 2; ++station) {
        const std::string root = dir_.file("station" + std::to_string(station));
        qx5test::MakeDirs(root + "/usr/apps/etc");
        qx5test::WriteFile(root + R8K2_RECORD_STATION_FILE,
                           "[DEVICE_CFG]\ndev_type = VELA12_Marlin\nstation_id = line-" + std::to_string(station + 1) +
                               "\n");
        qx5test::ScopedTerminalRoot terminal(root);
        records[station] = root + "/marlin_runs.db";
        R8K2_RECORD_SetPath(records[station].c_str());
        for (int i = 0; i < kRuns; ++i) ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
    }
    // Both at once on a store with no schema yet: both create it, neither waits for nothing.
    R8K2_RECORD_UPLOAD_Pass passes[2];
    R8K2_ERR_t results[2] = {-9, -9};
    std::thread a([&] { results[0] = R8K2_RECORD_UPLOAD_Sync(records[0], server_, true, &passes[0]); });
    std::thread b([&] { results[1] = R8K2_RECORD_UPLOAD_Sync(records[1], server_, true, &passes[1]); });
    a.join();
    b.join();
    for (int station = 0; station < 2; ++station) {
        EXPECT_EQ(results[station], 0) << passes[station].error;
        EXPECT_EQ(passes[station].sent, kRuns);
    }
    EXPECT_EQ(Central("SELECT string_agg(station_id || ':' || n, ',' ORDER BY station_id) FROM "
                      "(SELECT station_id, count(*) AS n FROM runs GROUP BY station_id) c"),
              "line-1:12,line-2:12");
    EXPECT_EQ(Central("SELECT count(*) FROM stations"), "2");
    EXPECT_EQ(Central("SELECT count(*) FROM schema_version"), std::to_string(R8K2_RECORD_UPLOAD_SCHEMA_VERSION));
}

TEST_F(Upload, AStationsClockBehindTheServersChangesNothing)
{
    ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
    // The station's clock a day and a half behind: its times, and its queue's, are of that clock.
    Sql(db_, "UPDATE runs SET started_utc = '2026-01-01T06:00:00.125Z', ended_utc = '2026-01-01T06:00:09.500Z';"
             "UPDATE outbox SET queued_utc = '2026-01-01T06:00:09.500Z', next_try_utc = '2026-01-01T06:00:10.000Z'");
    R8K2_RECORD_UPLOAD_Pass pass;
    EXPECT_EQ(R8K2_RECORD_UPLOAD_Sync(db_, server_, false, &pass), 0) << pass.error;
    EXPECT_EQ(pass.sent, 1);
    // Kept as the station said; the server's own time is when it arrived.
    EXPECT_EQ(Central("SELECT to_char(started_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS'),"
                      " received_utc > ended_utc FROM runs"),
              "2026-01-01T06:00:00.125|t");
}

TEST_F(Upload, ARejectedRunIsKeptWithTheServersWordsAndNotRetried)
{
    ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
    ASSERT_EQ(RecordRun("devices/unitB/unitB.3lf", file_), 0);
    Sql(db_, "UPDATE runs SET started_utc = 'the 13th at noon' WHERE run_id = 1");
    R8K2_RECORD_UPLOAD_Pass pass = Sync();
    EXPECT_EQ(last_rc_, 0) << pass.error;
    EXPECT_EQ(pass.rejected, 1);
    EXPECT_EQ(pass.sent, 1);  // the rest of the queue goes on
    EXPECT_EQ(Sql(db_, "SELECT run_id, state, attempts FROM outbox ORDER BY run_id"), "1|rejected|1\n2|sent|1");
    EXPECT_NE(Sql(db_, "SELECT last_error FROM outbox WHERE run_id = 1").find("invalid input syntax"),
              std::string::npos);
    EXPECT_NE(Log().find("rejected run 1"), std::string::npos) << Log();
    // Not tried again.
    pass = Sync();
    EXPECT_EQ(pass.rejected + pass.sent, 0);
    EXPECT_EQ(Sql(db_, "SELECT attempts FROM outbox WHERE run_id = 1"), "1");
    EXPECT_EQ(Central("SELECT count(*) FROM runs"), "1");
    EXPECT_EQ(Central("SELECT count(*) FROM steps"), "2");
}

TEST_F(Upload, TheQueueSurvivesKill9BetweenTheRunsEndAndItsUpload)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The station: a run ended, then killed before any upload.
        RecordRun("devices/unitA/unitA.3lf", file_);
        raise(SIGKILL);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(Sql(db_, "SELECT r.state, o.state FROM outbox o JOIN runs r USING (run_id)"), "ended|pending");
    const R8K2_RECORD_UPLOAD_Pass pass = Sync();
    EXPECT_EQ(pass.sent, 1) << pass.error;
    EXPECT_EQ(Central("SELECT state, verdict_code FROM runs"), "ended|0");
}

TEST_F(Upload, AnInterruptedRunIsQueuedWhenItIsMarked)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Cut in the middle of its run.
        R8K2_RECORD_BeginRun("devices/unitA/unitA.3lf", false);
        R8K2_RECORD_BeginStep("flash");
        R8K2_RECORD_EndStep(0);
        R8K2_RECORD_BeginStep("flash");
        raise(SIGKILL);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(Sql(db_, "SELECT count(*) FROM outbox"), "0");
    ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
    EXPECT_EQ(Sql(db_, "SELECT r.run_id, r.state, o.state FROM outbox o JOIN runs r USING (run_id) ORDER BY run_id"),
              "1|interrupted|pending\n2|ended|pending");
    EXPECT_EQ(Sync().sent, 2);
    EXPECT_EQ(Central("SELECT string_agg(state, ',' ORDER BY local_run_id) FROM runs"), "interrupted,ended");
}

TEST_F(Upload, TheSchemaIsMigratedFromItsPreviousVersion)
{
    // A store an uploader of the previous version made, with a run in it.
    ASSERT_EQ(R8K2_RECORD_UPLOAD_Migrate(server_, R8K2_RECORD_UPLOAD_SCHEMA_VERSION - 1), 0);
    EXPECT_EQ(Central("SELECT max(version) FROM schema_version"), std::to_string(R8K2_RECORD_UPLOAD_SCHEMA_VERSION - 1));
    EXPECT_EQ(Central("SELECT count(*) FROM information_schema.tables WHERE table_name = 'run_values'"), "0");
    ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
    EXPECT_EQ(Sync().sent, 1);
    EXPECT_EQ(Central("SELECT max(version) FROM schema_version"), std::to_string(R8K2_RECORD_UPLOAD_SCHEMA_VERSION));

    // The old run is still there; a new one brings the new columns and values.
    ASSERT_EQ(RecordRun("devices/unitB/unitB.3lf", file_), 0);
    AddColumnsOfOtherLayouts(db_);
    Sql(db_, "UPDATE runs SET machine_serial = 'M-7' WHERE run_id = 2;"
             "INSERT INTO run_values (run_id, seq, source, name, value, at_utc) VALUES"
             " (2, 1, 'read', 'serial', 'C-1', '2026-12-13T10:00:00.000Z')");
    EXPECT_EQ(Sync().sent, 1);
    EXPECT_EQ(Central("SELECT string_agg(entry || ':' || coalesce(machine_serial, '~'), ',' ORDER BY local_run_id)"
                      " FROM runs"),
              "devices/unitA/unitA.3lf:~,devices/unitB/unitB.3lf:M-7");
    EXPECT_EQ(Central("SELECT name, value FROM run_values"), "serial|C-1");
    // Migrating again changes nothing.
    EXPECT_EQ(R8K2_RECORD_UPLOAD_Migrate(server_, R8K2_RECORD_UPLOAD_SCHEMA_VERSION), 0);
    EXPECT_EQ(Central("SELECT count(*) FROM schema_version"), std::to_string(R8K2_RECORD_UPLOAD_SCHEMA_VERSION));
}

TEST_F(Upload, ARunGetsAUuidAndItsStation)
{
    ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
    ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
    const std::string uuids = Sql(db_, "SELECT run_uuid FROM runs ORDER BY run_id");
    const auto lines = qx5test::SplitText(uuids, '\n');
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0], lines[1]);
    for (const std::string &u : lines) {
        ASSERT_EQ(u.size(), 36u) << u;
        EXPECT_EQ(u[14], '4') << u;                                   // version 4
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;  // the RFC 4122 variant
    }
    EXPECT_EQ(Sql(db_, "SELECT DISTINCT station_id FROM runs"), R8K2_RECORD_HostName());
}

}  // namespace

namespace {

// eol-report's side: --pending lists what waits, sync sends it (and says when the store is down),
// --server lists, shows and exports from the store, --station keeps one station's runs.
TEST_F(Upload, EolReportSyncsListsPendingAndReadsTheStore)
{
    const std::string report = QX5_TOOLS_DIR "/eol-report";
    ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
    ASSERT_EQ(RecordRun("devices/unitB/unitB.3lf", file_), 0);
    auto r = qx5test::RunCommand({report, "--pending", db_, "--csv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(qx5test::SplitText(r.output, '\n').size(), 3u) << r.output;
    EXPECT_EQ(r.output.rfind("run,run_uuid,queued_utc,state,attempts,next_try_utc,last_error\n", 0), 0u) << r.output;

    // The store down: sync says so with status 1, the runs stay queued.
    std::string err;
    r = qx5test::RunCommand({report, "sync", db_, "--server", "host=" + dir_.path() + " user=qx5 dbname=none"}, "", &err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "sent 0, rejected 0, waiting 2\n");
    EXPECT_NE(err.find("the central store did not take the runs"), std::string::npos) << err;
    // libpq's words come in two lines; the table keeps one row a run.
    r = qx5test::RunCommand({report, "--pending", db_});
    EXPECT_EQ(qx5test::SplitText(r.output, '\n').size(), 3u) << r.output;
    EXPECT_NE(r.output.find("failed"), std::string::npos) << r.output;

    r = qx5test::RunCommand({report, "sync", db_, "--server", server_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "sent 2, rejected 0, waiting 0\n");
    r = qx5test::RunCommand({report, "--pending", db_});
    EXPECT_EQ(qx5test::SplitText(r.output, '\n').size(), 1u) << r.output;  // the header only

    // The store as a record: its runs newest first, one run with its steps, JSON lines.
    r = qx5test::RunCommand({report, "--server", server_});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(qx5test::SplitText(r.output, '\n').size(), 3u) << r.output;
    EXPECT_NE(qx5test::SplitText(r.output, '\n')[1].find("devices/unitB/unitB.3lf"), std::string::npos) << r.output;
    r = qx5test::RunCommand({report, "show", "1", "--server", server_});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("app.s19"), std::string::npos) << r.output;
    r = qx5test::RunCommand({report, "--server", server_, "--station", R8K2_RECORD_HostName(), "--json"});
    EXPECT_EQ(qx5test::SplitText(r.output, '\n').size(), 2u) << r.output;
    EXPECT_NE(r.output.find("\"run_uuid\":\"" + Sql(db_, "SELECT run_uuid FROM runs WHERE run_id = 1") + "\""),
              std::string::npos)
        << r.output;
    r = qx5test::RunCommand({report, "--server", server_, "--station", "another-line", "--csv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    // --station belongs to the store.
    EXPECT_EQ(qx5test::RunCommand({report, db_, "--station", "x"}).status, 2);
}

}  // namespace

namespace {

// The station's uploader thread (qx5_app's): started by QX5_RECORD_SERVER, woken by each run that
// ends, so the run reaches the store without waiting for the thread's next look.
TEST_F(Upload, TheStationsThreadSendsEachRunAsItEnds)
{
    qx5test::ScopedEnvironmentVariable variable(R8K2_RECORD_SERVER_VARIABLE, server_);
    R8K2_RECORD_UPLOAD_Start();
    ASSERT_EQ(RecordRun("devices/unitA/unitA.3lf", file_), 0);
    // The thread works on its own time; it looks by itself only once a minute.
    EXPECT_TRUE(qx5test::WaitUntil([&] { return Sql(db_, "SELECT state FROM outbox") == "sent"; }, 30000));
    ASSERT_EQ(RecordRun("devices/unitB/unitB.3lf", file_), 0);
    EXPECT_TRUE(qx5test::WaitUntil([&] { return Sql(db_, "SELECT count(*) FROM outbox WHERE state = 'sent'") == "2"; },
                                   30000));
    R8K2_RECORD_UPLOAD_Stop();
    EXPECT_EQ(Central("SELECT count(*) FROM runs"), "2");
}

}  // namespace
