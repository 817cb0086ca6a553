#include "R8K2_RECORD_UPLOAD.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "R8K2_RECORD.h"
#include "R8K2_log_file_lnx.h"

namespace {

// A local write of the uploader (marking a run) waits this long for a run's write.
constexpr int kBusyTimeoutMs = 5000;
// The first retry after a transient failure, doubled with each further attempt up to the last.
constexpr int64_t kFirstRetryMs = 5000;
constexpr int64_t kLastRetryMs = 300000;
// Without anything due, the thread looks at the record this often (runs of another program).
constexpr int64_t kIdleLookMs = 60000;
// The key of the advisory lock that keeps two stations from migrating the schema at once.
constexpr long long kMigrationLock = 0x51583552;  // "QX5R"
// Runs the server committed are marked sent in the record together, this many at most.
constexpr size_t kMarkBatch = 64;

// The central schema, one step per version: kMigrations[v] brings version v to v + 1.
const char *const kMigrations[] = {
    // 1: stations, runs, steps and messages with the columns of the local record, plus the station.
    "CREATE TABLE stations ("
    " station_id text PRIMARY KEY,"
    " host text,"
    " first_seen_utc timestamptz NOT NULL DEFAULT now(),"
    " last_seen_utc timestamptz NOT NULL DEFAULT now());"
    "CREATE TABLE runs ("
    " run_uuid uuid PRIMARY KEY,"
    " station_id text NOT NULL REFERENCES stations(station_id),"
    " local_run_id bigint,"
    " received_utc timestamptz NOT NULL DEFAULT now(),"
    " started_utc timestamptz NOT NULL, ended_utc timestamptz, state text NOT NULL,"
    " host text NOT NULL, pid bigint NOT NULL, boot_id text, process_start bigint,"
    " program text NOT NULL, version text NOT NULL,"
    " archive_name text, archive_size bigint, archive_sha256 text, archive_key_id text, archive_trusted_comment text,"
    " entry text NOT NULL, mode text NOT NULL,"
    " verdict_code integer, verdict_text text, aborted integer, wall_s double precision);"
    "CREATE INDEX runs_by_start ON runs(started_utc);"
    "CREATE INDEX runs_by_station ON runs(station_id, started_utc);"
    "CREATE INDEX runs_by_archive ON runs(archive_sha256, started_utc);"
    "CREATE INDEX runs_by_verdict ON runs(verdict_code);"
    "CREATE TABLE steps ("
    " run_uuid uuid NOT NULL REFERENCES runs(run_uuid) ON DELETE CASCADE,"
    " seq integer NOT NULL, script text, kind text NOT NULL, started_utc timestamptz NOT NULL,"
    " node integer, unit integer, cpu integer,"
    " bootloader_version bigint, hw_version text, hw_code bigint, cpu_type bigint, device_name text,"
    " flash_mode text, variable text,"
    " data_bytes bigint, blocks_erased bigint, entries bigint, refused_lines bigint, records bigint,"
    " files_sent bigint, files_unchanged bigint, file_name text, file_sha256 text,"
    " result_code integer, result_text text,"
    " wall_s double precision, bitrate_kbit integer, frames bigint, bus_bits bigint,"
    " bus_s double precision, bus_share double precision,"
    " start_s double precision, waits_s double precision, waits text,"
    " PRIMARY KEY (run_uuid, seq));"
    "CREATE INDEX steps_by_file ON steps(file_sha256);"
    "CREATE INDEX steps_by_result ON steps(result_code, kind);"
    "CREATE INDEX steps_by_controller ON steps(hw_code, node, unit);"
    "CREATE TABLE messages ("
    " run_uuid uuid NOT NULL REFERENCES runs(run_uuid) ON DELETE CASCADE,"
    " seq integer NOT NULL, script text, at_utc timestamptz NOT NULL, text text NOT NULL,"
    " PRIMARY KEY (run_uuid, seq));",
    // 2: the machine a run was for, the CAN line of a step, the values a run wrote and read.
    "ALTER TABLE runs ADD COLUMN machine_serial text;"
    "CREATE INDEX runs_by_serial ON runs(machine_serial);"
    "ALTER TABLE steps ADD COLUMN line integer;"
    "CREATE TABLE run_values ("
    " run_uuid uuid NOT NULL REFERENCES runs(run_uuid) ON DELETE CASCADE,"
    " seq integer NOT NULL, step_seq integer, source text NOT NULL, name text NOT NULL, value text NOT NULL,"
    " at_utc timestamptz NOT NULL);"
    "CREATE INDEX run_values_by_run ON run_values(run_uuid, seq);"
    "CREATE INDEX run_values_by_name ON run_values(name, value);",
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == R8K2_RECORD_UPLOAD_SCHEMA_VERSION,
              "one migration per version");

// The tables of a run besides its row: the local table, its own key and the central table's name
// (the same). Values are linked to their step by its place in the run (step_seq).
const char *const kChildTables[] = {"steps", "messages", "run_values"};

struct PgFinish {
    void operator()(PGconn *c) const { PQfinish(c); }
};
struct PgClear {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Pg = std::unique_ptr<PGconn, PgFinish>;
using PgResult = std::unique_ptr<PGresult, PgClear>;
using Db = R8K2_RECORD_Db;
using Stmt = R8K2_RECORD_Stmt;

// A row as texts by column (SQLite's text of each value; absent: NULL).
using Row = std::map<std::string, std::string>;

void (*before_commit)(const char *) = nullptr;

// Outages are logged once: at the first failure, and when the server answers again.
std::mutex outage_mutex;
bool in_outage = false;

void outage_begins(const std::string &words)
{
    std::lock_guard<std::mutex> lock(outage_mutex);
    if (in_outage) return;
    in_outage = true;
    R8K2_LOG_printf(1, "Error RECORD: upload to the central store failed: %s; the runs stay queued and are sent when "
                       "it answers - error %d\n", words.c_str(), R8K2_RECORD_UPLOAD_ERR_SERVER);
}

void outage_ends()
{
    std::lock_guard<std::mutex> lock(outage_mutex);
    if (!in_outage) return;
    in_outage = false;
    R8K2_LOG_printf(2, "RECORD: the central store answers again; queued runs are being sent\n");
}

std::string trimmed(const char *text)
{
    std::string t = text != nullptr ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

// How a statement on the server went.
enum class Outcome { OK, TRANSIENT, REJECTED };

// A failure's class: the run's data (SQLSTATE classes 22 data exception, 23 integrity constraint,
// 42 a statement the schema cannot take) is rejected; everything else (the connection, the
// server's resources, a conflict with another transaction) is transient.
Outcome classify(PGconn *conn, const PGresult *result)
{
    if (PQstatus(conn) != CONNECTION_OK) return Outcome::TRANSIENT;
    const char *state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr || strlen(state) != 5) return Outcome::TRANSIENT;
    if (strncmp(state, "22", 2) == 0 || strncmp(state, "23", 2) == 0 || strncmp(state, "42", 2) == 0)
        return Outcome::REJECTED;
    return Outcome::TRANSIENT;
}

// One statement with text parameters (nullptr: NULL). OK, or the outcome with the server's words.
Outcome run_sql(PGconn *conn, const std::string &sql, const std::vector<const char *> &params, std::string *words,
                PgResult *out = nullptr)
{
    // Without parameters a text may hold several statements (a migration step).
    PgResult r(params.empty() ? PQexec(conn, sql.c_str())
                              : PQexecParams(conn, sql.c_str(), (int)params.size(), nullptr, params.data(), nullptr,
                                             nullptr, 0));
    const ExecStatusType status = r != nullptr ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (out != nullptr) *out = std::move(r);
        return Outcome::OK;
    }
    *words = trimmed(r != nullptr ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn));
    if (words->empty()) *words = trimmed(PQerrorMessage(conn));
    return classify(conn, r.get());
}

// A connection to server, which may name its own connect_timeout; else 10 s.
Pg connect(const std::string &server, std::string *words)
{
    const char *const keywords[] = {"connect_timeout", "dbname", nullptr};
    const char *const values[] = {"10", server.c_str(), nullptr};
    Pg conn(PQconnectdbParams(keywords, values, 1));
    if (conn == nullptr || PQstatus(conn.get()) != CONNECTION_OK) {
        *words = conn != nullptr ? trimmed(PQerrorMessage(conn.get())) : "out of memory";
        return Pg();
    }
    // Notices (an index that exists already) are no business of the station's log.
    PQsetNoticeProcessor(conn.get(), [](void *, const char *) {}, nullptr);
    return conn;
}

// Brings the schema to version inside one transaction per step, under the migration lock.
Outcome migrate(PGconn *conn, int version, std::string *words)
{
    std::string ignored;
    if (run_sql(conn, "BEGIN", {}, words) != Outcome::OK) return Outcome::TRANSIENT;
    Outcome o = run_sql(conn, "SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")", {}, words);
    if (o == Outcome::OK)
        o = run_sql(conn,
                    "CREATE TABLE IF NOT EXISTS schema_version (version integer PRIMARY KEY,"
                    " applied_utc timestamptz NOT NULL DEFAULT now())",
                    {}, words);
    PgResult r;
    if (o == Outcome::OK) o = run_sql(conn, "SELECT coalesce(max(version), 0) FROM schema_version", {}, words, &r);
    int have = o == Outcome::OK ? atoi(PQgetvalue(r.get(), 0, 0)) : 0;
    for (; o == Outcome::OK && have < version; ++have) {
        o = run_sql(conn, kMigrations[have], {}, words);
        const std::string next = std::to_string(have + 1);
        if (o == Outcome::OK) o = run_sql(conn, "INSERT INTO schema_version (version) VALUES ($1)", {next.c_str()}, words);
    }
    if (o == Outcome::OK) o = run_sql(conn, "COMMIT", {}, words);
    if (o != Outcome::OK) {
        run_sql(conn, "ROLLBACK", {}, &ignored);
        // A schema that cannot be made is the server's trouble, not one run's: retried.
        return Outcome::TRANSIENT;
    }
    return Outcome::OK;
}

// The columns of each central table (of the schema the connection uses).
std::map<std::string, std::set<std::string>> central_columns(PGconn *conn, std::string *words)
{
    std::map<std::string, std::set<std::string>> columns;
    PgResult r;
    if (run_sql(conn,
                "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = current_schema()",
                {}, words, &r) != Outcome::OK)
        return columns;
    for (int i = 0; i < PQntuples(r.get()); ++i) columns[PQgetvalue(r.get(), i, 0)].insert(PQgetvalue(r.get(), i, 1));
    return columns;
}

// ---- the local record ----

bool local_exec(sqlite3 *db, const char *sql, std::string *why)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    *why = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

Stmt local_prepare(sqlite3 *db, const std::string &sql, std::string *why)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        *why = sqlite3_errmsg(db);
        sqlite3_finalize(raw);
        return Stmt();
    }
    return Stmt(raw);
}

bool local_table_exists(sqlite3 *db, const char *table)
{
    std::string why;
    Stmt s = local_prepare(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", &why);
    if (!s) return false;
    sqlite3_bind_text(s.get(), 1, table, -1, SQLITE_TRANSIENT);
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

// The rows a query gives, each value as its text.
bool local_rows(sqlite3 *db, const std::string &sql, int64_t run, std::vector<Row> *rows, std::string *why)
{
    Stmt s = local_prepare(db, sql, why);
    if (!s) return false;
    sqlite3_bind_int64(s.get(), 1, run);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(s.get()); ++i)
            if (sqlite3_column_type(s.get(), i) != SQLITE_NULL)
                row[sqlite3_column_name(s.get(), i)] = (const char *)sqlite3_column_text(s.get(), i);
        rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) *why = sqlite3_errmsg(db);
    return rc == SQLITE_DONE;
}

// One write of the uploader to the record, in a transaction of its own. bind sets the parameters.
template <typename Bind>
bool local_write(sqlite3 *db, const char *sql, Bind bind, std::string *why)
{
    Stmt s = local_prepare(db, sql, why);
    if (!s) return false;
    bind(s.get());
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

void bind_text(sqlite3_stmt *s, int index, const std::string &text)
{
    sqlite3_bind_text(s, index, text.c_str(), (int)text.size(), SQLITE_TRANSIENT);
}

// A queued run: its row in the record and its attempts so far.
struct Queued {
    int64_t run_id;
    int64_t attempts;
};

// What a run is made of: its row and the rows of its tables.
struct RunRows {
    Row run;
    std::map<std::string, std::vector<Row>> children;
};

bool read_run(sqlite3 *db, int64_t run_id, RunRows *rows, std::string *why)
{
    std::vector<Row> runs;
    if (!local_rows(db, "SELECT * FROM runs WHERE run_id = ?1", run_id, &runs, why)) return false;
    if (runs.empty()) {
        *why = "the run is not in the record";
        return false;
    }
    rows->run = runs[0];
    for (const char *table : kChildTables) {
        if (!local_table_exists(db, table)) continue;
        std::string sql = std::string("SELECT * FROM ") + table + " WHERE run_id = ?1 ORDER BY seq";
        if (strcmp(table, "run_values") == 0)
            sql = "SELECT v.*, (SELECT s.seq FROM steps s WHERE s.step_id = v.step_id) AS step_seq FROM run_values v"
                  " WHERE v.run_id = ?1 ORDER BY v.seq";
        if (!local_rows(db, sql, run_id, &rows->children[table], why)) return false;
    }
    return true;
}

// The statement that writes row into table: the columns both have (the local keys left out).
void insert_of(const std::string &table, const Row &row, const std::set<std::string> &central,
               const std::map<std::string, std::string> &extra, std::string *sql, std::vector<std::string> *values,
               std::vector<std::string> *names)
{
    static const std::set<std::string> kLocalKeys = {"run_id", "step_id", "message_id", "value_id"};
    names->clear();
    values->clear();
    for (const auto &c : row)
        if (central.count(c.first) != 0 && kLocalKeys.count(c.first) == 0 && extra.count(c.first) == 0) {
            names->push_back(c.first);
            values->push_back(c.second);
        }
    for (const auto &e : extra)
        if (central.count(e.first) != 0) {
            names->push_back(e.first);
            values->push_back(e.second);
        }
    *sql = "INSERT INTO " + table + " (";
    std::string params;
    for (size_t i = 0; i < names->size(); ++i) {
        *sql += (i > 0 ? ", " : "") + (*names)[i];
        params += (i > 0 ? ", $" : "$") + std::to_string(i + 1);
    }
    *sql += ") VALUES (" + params + ")";
}

std::vector<const char *> pointers(const std::vector<std::string> &values)
{
    std::vector<const char *> p;
    for (const std::string &v : values) p.push_back(v.c_str());
    return p;
}

// Sends one run in one transaction. OK only after the server's commit.
Outcome send_run(PGconn *conn, const std::map<std::string, std::set<std::string>> &central, const RunRows &rows,
                 std::string *words)
{
    const std::string uuid = rows.run.at("run_uuid");
    auto station = rows.run.find("station_id");
    auto host = rows.run.find("host");
    const std::string host_name = host != rows.run.end() ? host->second : "unknown";
    const std::string station_id = station != rows.run.end() && !station->second.empty() ? station->second : host_name;
    std::string ignored;
    if (run_sql(conn, "BEGIN", {}, words) != Outcome::OK) return Outcome::TRANSIENT;
    Outcome o = run_sql(conn,
                        "INSERT INTO stations (station_id, host) VALUES ($1, $2) ON CONFLICT (station_id) DO UPDATE"
                        " SET host = EXCLUDED.host, last_seen_utc = now()",
                        {station_id.c_str(), host_name.c_str()}, words);
    std::string sql;
    std::vector<std::string> values, names;
    if (o == Outcome::OK) {
        const auto runs = central.find("runs");
        insert_of("runs", rows.run, runs != central.end() ? runs->second : std::set<std::string>(),
                  {{"run_uuid", uuid}, {"station_id", station_id}, {"local_run_id", rows.run.at("run_id")}}, &sql,
                  &values, &names);
        // Sent again (an answer lost): the same run, its row replaced, its rows written anew.
        sql += " ON CONFLICT (run_uuid) DO UPDATE SET received_utc = now()";
        for (const std::string &n : names)
            if (n != "run_uuid") sql += ", " + n + " = EXCLUDED." + n;
        o = run_sql(conn, sql, pointers(values), words);
    }
    for (const char *table : kChildTables) {
        const auto columns = central.find(table);
        if (o != Outcome::OK || columns == central.end()) break;
        o = run_sql(conn, std::string("DELETE FROM ") + table + " WHERE run_uuid = $1", {uuid.c_str()}, words);
        const auto children = rows.children.find(table);
        if (children == rows.children.end()) continue;
        for (const Row &row : children->second) {
            if (o != Outcome::OK) break;
            insert_of(table, row, columns->second, {{"run_uuid", uuid}}, &sql, &values, &names);
            o = run_sql(conn, sql, pointers(values), words);
        }
    }
    if (o == Outcome::OK && before_commit != nullptr) before_commit(uuid.c_str());
    if (o == Outcome::OK) o = run_sql(conn, "COMMIT", {}, words);
    if (o != Outcome::OK) run_sql(conn, "ROLLBACK", {}, &ignored);
    return o;
}

int64_t retry_after_ms(int64_t attempts)
{
    int64_t ms = kFirstRetryMs;
    for (int64_t i = 1; i < attempts && ms < kLastRetryMs; ++i) ms *= 2;
    return std::min(ms, kLastRetryMs);
}

// A transient failure of the runs given: each gets its attempt, the failure's words and its next try.
void mark_waiting(sqlite3 *db, const std::vector<Queued> &runs, const std::string &words)
{
    std::string why;
    if (!local_exec(db, "BEGIN IMMEDIATE", &why)) {
        R8K2_LOG_printf(1, "Error RECORD: R8K2_RECORD_UPLOAD_Sync() - cannot note the failed upload: %s\n", why.c_str());
        return;
    }
    bool ok = true;
    for (const Queued &q : runs) {
        const std::string next = R8K2_RECORD_UtcNow(retry_after_ms(q.attempts + 1));
        ok = ok && local_write(db,
                               "UPDATE outbox SET attempts = attempts + 1, next_try_utc = ?1, last_error = ?2"
                               " WHERE run_id = ?3 AND state = 'pending'",
                               [&](sqlite3_stmt *s) {
                                   bind_text(s, 1, next);
                                   bind_text(s, 2, words);
                                   sqlite3_bind_int64(s, 3, q.run_id);
                               },
                               &why);
    }
    if (ok && local_exec(db, "COMMIT", &why)) return;
    local_exec(db, "ROLLBACK", &why);
    R8K2_LOG_printf(1, "Error RECORD: R8K2_RECORD_UPLOAD_Sync() - cannot note the failed upload: %s\n", why.c_str());
}

// Marks runs the server committed as sent, in one transaction of the record (one synchronisation
// for many runs; a run whose mark a cut loses is sent again and stored once). Empties sent.
bool mark_sent(sqlite3 *db, std::vector<int64_t> *sent, std::string *why)
{
    if (sent->empty()) return true;
    bool ok = local_exec(db, "BEGIN IMMEDIATE", why);
    const std::string now = R8K2_RECORD_UtcNow(0);
    for (size_t i = 0; ok && i < sent->size(); ++i)
        ok = local_write(db,
                         "UPDATE outbox SET state = 'sent', sent_utc = ?1, attempts = attempts + 1,"
                         " next_try_utc = NULL, last_error = NULL WHERE run_id = ?2",
                         [&](sqlite3_stmt *s) {
                             bind_text(s, 1, now);
                             sqlite3_bind_int64(s, 2, (*sent)[i]);
                         },
                         why);
    if (ok && local_exec(db, "COMMIT", why)) {
        sent->clear();
        return true;
    }
    std::string ignored;
    local_exec(db, "ROLLBACK", &ignored);
    return false;
}

// Marks a run rejected with the server's words. False (why) when the record refused.
bool mark_rejected(sqlite3 *db, int64_t run_id, const std::string &words, std::string *why)
{
    return local_write(db,
                       "UPDATE outbox SET state = 'rejected', attempts = attempts + 1, next_try_utc = NULL,"
                       " last_error = ?1 WHERE run_id = ?2",
                       [&](sqlite3_stmt *s) {
                           bind_text(s, 1, words);
                           sqlite3_bind_int64(s, 2, run_id);
                       },
                       why);
}

R8K2_ERR_t record_failure(const std::string &database, const std::string &why)
{
    R8K2_LOG_printf(1, "Error RECORD: R8K2_RECORD_UPLOAD_Sync() - %s: %s - error %d\n", database.c_str(), why.c_str(),
                    R8K2_RECORD_ERR_FILE);
    return R8K2_RECORD_ERR_FILE;
}

int count_waiting(sqlite3 *db)
{
    std::string why;
    Stmt s = local_prepare(db, "SELECT count(*) FROM outbox WHERE state = 'pending'", &why);
    return s && sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : 0;
}

}  // namespace

void R8K2_RECORD_UPLOAD_SetBeforeCommit(void (*hook)(const char *run_uuid))
{
    before_commit = hook;
}

R8K2_ERR_t R8K2_RECORD_UPLOAD_Migrate(const std::string &server, int version)
{
    if (version < 1 || version > R8K2_RECORD_UPLOAD_SCHEMA_VERSION) return -3;
    std::string words;
    Pg conn = connect(server, &words);
    if (conn == nullptr || migrate(conn.get(), version, &words) != Outcome::OK) {
        R8K2_LOG_printf(1, "Error RECORD: R8K2_RECORD_UPLOAD_Migrate() - %s - error %d\n", words.c_str(),
                        R8K2_RECORD_UPLOAD_ERR_SERVER);
        return R8K2_RECORD_UPLOAD_ERR_SERVER;
    }
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_RECORD_UPLOAD_Sync(const std::string &database, const std::string &server, bool every,
                                   R8K2_RECORD_UPLOAD_Pass *pass)
{
    if (pass == nullptr || server.empty()) return -3;
    *pass = R8K2_RECORD_UPLOAD_Pass();
    if (access(database.c_str(), F_OK) != 0) return R8K2_SUCCESS;  // no record yet: nothing queued
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) return record_failure(database, db != nullptr ? sqlite3_errmsg(db.get()) : "out of memory");
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    std::string why;
    if (!local_table_exists(db.get(), "outbox")) return R8K2_SUCCESS;  // a record of a layout before the outbox

    // The runs to send, in the order they were queued.
    std::vector<Queued> queued;
    {
        Stmt s = local_prepare(db.get(),
                               "SELECT run_id, attempts FROM outbox WHERE state = 'pending' AND (?1 OR next_try_utc IS"
                               " NULL OR next_try_utc <= ?2) ORDER BY queued_utc, run_id",
                               &why);
        if (!s) return record_failure(database, why);
        sqlite3_bind_int(s.get(), 1, every ? 1 : 0);
        bind_text(s.get(), 2, R8K2_RECORD_UtcNow(0));
        while (sqlite3_step(s.get()) == SQLITE_ROW)
            queued.push_back({sqlite3_column_int64(s.get(), 0), sqlite3_column_int64(s.get(), 1)});
    }
    R8K2_ERR_t result = R8K2_SUCCESS;
    if (!queued.empty()) {
        std::string words;
        Pg conn = connect(server, &words);
        std::map<std::string, std::set<std::string>> central;
        if (conn != nullptr && migrate(conn.get(), R8K2_RECORD_UPLOAD_SCHEMA_VERSION, &words) == Outcome::OK)
            central = central_columns(conn.get(), &words);
        if (central.empty()) {
            outage_begins(words);
            mark_waiting(db.get(), queued, words);
            pass->error = words;
            result = R8K2_RECORD_UPLOAD_ERR_SERVER;
        }
        // The runs committed by the server and not yet marked (marked together, at most kMarkBatch).
        std::vector<int64_t> sent;
        for (size_t i = 0; result == R8K2_SUCCESS && i < queued.size(); ++i) {
            const int64_t run_id = queued[i].run_id;
            RunRows rows;
            // A run of an earlier layout has no UUID yet: it gets one before it leaves the station.
            if (!local_write(db.get(), "UPDATE runs SET run_uuid = ?1 WHERE run_id = ?2 AND run_uuid IS NULL",
                             [&](sqlite3_stmt *s) {
                                 bind_text(s, 1, R8K2_RECORD_NewUuid());
                                 sqlite3_bind_int64(s, 2, run_id);
                             },
                             &why) ||
                !local_exec(db.get(), "BEGIN", &why) || !read_run(db.get(), run_id, &rows, &why)) {
                local_exec(db.get(), "ROLLBACK", &words);
                mark_sent(db.get(), &sent, &words);
                return record_failure(database, why);
            }
            local_exec(db.get(), "COMMIT", &why);
            const Outcome o = send_run(conn.get(), central, rows, &words);
            if (o == Outcome::TRANSIENT) {
                outage_begins(words);
                mark_waiting(db.get(), {queued[i]}, words);
                pass->error = words;
                result = R8K2_RECORD_UPLOAD_ERR_SERVER;
                break;
            }
            outage_ends();
            if (o == Outcome::REJECTED)
                R8K2_LOG_printf(1, "Error RECORD: the central store rejected run %lld (%s): %s; it is kept, marked "
                                   "rejected\n", (long long)run_id, rows.run["run_uuid"].c_str(), words.c_str());
            if (o == Outcome::OK) {
                sent.push_back(run_id);
                ++pass->sent;
            } else {
                if (!mark_rejected(db.get(), run_id, words, &why)) return record_failure(database, why);
                ++pass->rejected;
            }
            if (sent.size() >= kMarkBatch && !mark_sent(db.get(), &sent, &why)) return record_failure(database, why);
        }
        if (!mark_sent(db.get(), &sent, &why)) return record_failure(database, why);
    }
    pass->waiting = count_waiting(db.get());
    return result;
}

// ---- the thread ----

R8K2_RECORD_Uploader::R8K2_RECORD_Uploader(const std::string &database, const std::string &server)
    : database_(database), server_(server), thread_([this] { Serve(); })
{
}

R8K2_RECORD_Uploader::~R8K2_RECORD_Uploader()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void R8K2_RECORD_Uploader::Wake()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
    }
    wake_.notify_all();
}

R8K2_RECORD_UPLOAD_Pass R8K2_RECORD_Uploader::WaitForPass()
{
    std::unique_lock<std::mutex> lock(mutex_);
    requested_ = true;
    const uint64_t want = started_ + 1;
    wake_.notify_all();
    done_.wait(lock, [&] { return ended_ >= want || stop_; });
    return last_;
}

void R8K2_RECORD_Uploader::Serve()
{
    std::unique_lock<std::mutex> lock(mutex_);
    int64_t wait_ms = 0;  // the first pass at once: runs queued while the station was off
    bool every = true;
    for (;;) {
        if (!requested_ && !stop_)
            wake_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return requested_ || stop_; });
        if (stop_) return;
        every = every || requested_;
        requested_ = false;
        ++started_;
        lock.unlock();
        const std::string database = database_.empty() ? R8K2_RECORD_GetPath() : database_;
        R8K2_RECORD_UPLOAD_Pass pass;
        const R8K2_ERR_t rc = R8K2_RECORD_UPLOAD_Sync(database, server_, every, &pass);
        lock.lock();
        last_ = pass;
        ++ended_;
        done_.notify_all();
        every = false;
        // After a failure the next try is due with the backoff of the runs' attempts; the runs
        // queued meanwhile wake the thread themselves.
        wait_ms = rc == R8K2_RECORD_UPLOAD_ERR_SERVER ? kFirstRetryMs : kIdleLookMs;
    }
}

namespace {
// Left to the process's end (not destroyed at exit: a pass that waits for a slow server must not
// hold the exit up).
std::mutex station_uploader_mutex;
R8K2_RECORD_Uploader *station_uploader = nullptr;

void wake_station_uploader(void)
{
    std::lock_guard<std::mutex> lock(station_uploader_mutex);
    if (station_uploader != nullptr) station_uploader->Wake();
}
}  // namespace

void R8K2_RECORD_UPLOAD_Start(void)
{
    const char *server = getenv(R8K2_RECORD_SERVER_VARIABLE);
    if (server == nullptr || server[0] == '\0') {
        R8K2_LOG_printf(3, "RECORD: %s is not set: the runs stay in the station's record only\n",
                        R8K2_RECORD_SERVER_VARIABLE);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(station_uploader_mutex);
        if (station_uploader != nullptr) return;
        station_uploader = new R8K2_RECORD_Uploader("", server);
    }
    R8K2_RECORD_SetQueuedHook(wake_station_uploader);
    R8K2_LOG_printf(3, "RECORD: runs are uploaded to the central store named by %s\n", R8K2_RECORD_SERVER_VARIABLE);
}

void R8K2_RECORD_UPLOAD_Stop(void)
{
    R8K2_RECORD_SetQueuedHook(nullptr);
    std::unique_ptr<R8K2_RECORD_Uploader> ending;
    {
        std::lock_guard<std::mutex> lock(station_uploader_mutex);
        ending.reset(station_uploader);
        station_uploader = nullptr;
    }
}

// ---- reading the central store ----

R8K2_ERR_t R8K2_RECORD_UPLOAD_Fetch(const std::string &server, const std::string &station, sqlite3 *db)
{
    if (db == nullptr) return -3;
    std::string words, why;
    Pg conn = connect(server, &words);
    if (conn == nullptr) {
        R8K2_LOG_printf(1, "Error RECORD: R8K2_RECORD_UPLOAD_Fetch() - %s - error %d\n", words.c_str(),
                        R8K2_RECORD_UPLOAD_ERR_SERVER);
        fprintf(stderr, "%s\n", words.c_str());
        return R8K2_RECORD_UPLOAD_ERR_SERVER;
    }
    // Times come in UTC, as the record keeps them.
    if (run_sql(conn.get(), "SET TimeZone = 'UTC'", {}, &words) != Outcome::OK) {
        fprintf(stderr, "%s\n", words.c_str());
        return R8K2_RECORD_UPLOAD_ERR_SERVER;
    }
    if (R8K2_RECORD_CreateTables(db) != R8K2_SUCCESS) return R8K2_RECORD_ERR_FILE;
    // The tables and columns other stations' records may have that this one lacks.
    for (const char *sql : {"CREATE TABLE IF NOT EXISTS run_values (value_id INTEGER PRIMARY KEY, run_id INTEGER NOT "
                            "NULL REFERENCES runs(run_id), step_id INTEGER REFERENCES steps(step_id), seq INTEGER NOT "
                            "NULL, source TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, at_utc TEXT NOT NULL)"})
        if (!local_exec(db, sql, &why)) return record_failure(":memory:", why);
    // Each central table into its local one: the columns both have; times in the record's form.
    struct Copy {
        const char *table, *order;
    };
    const Copy kCopies[] = {{"runs", "started_utc, run_uuid"}, {"steps", "run_uuid, seq"},
                            {"messages", "run_uuid, seq"}, {"run_values", "run_uuid, seq"}};
    std::map<std::string, int64_t> run_ids;
    std::map<std::pair<std::string, std::string>, int64_t> step_ids;
    const std::string filter = station.empty() ? "" : " WHERE run_uuid IN (SELECT run_uuid FROM runs WHERE station_id = $1)";
    if (!local_exec(db, "BEGIN", &why)) return record_failure(":memory:", why);
    for (const Copy &c : kCopies) {
        std::vector<const char *> params;
        if (!station.empty()) params.push_back(station.c_str());
        PgResult r;
        const std::string sql = std::string("SELECT * FROM ") + c.table + filter + " ORDER BY " + c.order;
        if (run_sql(conn.get(), sql, params, &words, &r) != Outcome::OK) {
            if (strcmp(c.table, "run_values") == 0) continue;  // a schema of version 1
            R8K2_LOG_printf(1, "Error RECORD: R8K2_RECORD_UPLOAD_Fetch() - %s - error %d\n", words.c_str(),
                            R8K2_RECORD_UPLOAD_ERR_SERVER);
            fprintf(stderr, "%s\n", words.c_str());
            return R8K2_RECORD_UPLOAD_ERR_SERVER;
        }
        // The local table's columns.
        std::set<std::string> local;
        {
            Stmt info = local_prepare(db, std::string("PRAGMA table_info(") + c.table + ")", &why);
            while (info && sqlite3_step(info.get()) == SQLITE_ROW)
                local.insert((const char *)sqlite3_column_text(info.get(), 1));
        }
        // The columns the store has that this station's layout lacks (added by a later one).
        static const std::set<std::string> kStoreOnly = {"run_uuid", "local_run_id", "received_utc", "step_seq"};
        for (int col = 0; col < PQnfields(r.get()); ++col) {
            const std::string name = PQfname(r.get(), col);
            if (local.count(name) != 0 || kStoreOnly.count(name) != 0) continue;
            const std::string sql = std::string("ALTER TABLE ") + c.table + " ADD COLUMN \"" + name + "\"";
            if (!local_exec(db, sql.c_str(), &why)) return record_failure(":memory:", why);
            local.insert(name);
        }
        for (int row = 0; row < PQntuples(r.get()); ++row) {
            Row values;
            std::string uuid;
            for (int col = 0; col < PQnfields(r.get()); ++col) {
                const std::string name = PQfname(r.get(), col);
                if (name == "run_uuid") uuid = PQgetvalue(r.get(), row, col);
                if (PQgetisnull(r.get(), row, col) || local.count(name) == 0) continue;
                std::string v = PQgetvalue(r.get(), row, col);
                values[name] = v;
            }
            const bool is_run = strcmp(c.table, "runs") == 0;
            if (is_run) {
                run_ids[uuid] = (int64_t)run_ids.size() + 1;
                values["station_id"] = PQgetvalue(r.get(), row, PQfnumber(r.get(), "station_id"));
            }
            if (run_ids.count(uuid) == 0) continue;
            values["run_id"] = std::to_string(run_ids[uuid]);
            if (is_run) values["run_uuid"] = uuid;
            if (strcmp(c.table, "run_values") == 0) {
                const int at = PQfnumber(r.get(), "step_seq");
                auto step = at >= 0 && !PQgetisnull(r.get(), row, at)
                                ? step_ids.find({uuid, PQgetvalue(r.get(), row, at)})
                                : step_ids.end();
                if (step != step_ids.end()) values["step_id"] = std::to_string(step->second);
            }
            std::string sql = std::string("INSERT INTO ") + c.table + " (", params_sql;
            std::vector<std::string> texts;
            for (const auto &v : values) {
                sql += (texts.empty() ? "" : ", ") + v.first;
                params_sql += (texts.empty() ? "?" : ", ?");
                texts.push_back(v.first);
            }
            sql += ") VALUES (" + params_sql + ")";
            Stmt ins = local_prepare(db, sql, &why);
            if (!ins) return record_failure(":memory:", why);
            int index = 1;
            for (const auto &v : values) {
                std::string text = v.second;
                const bool time = v.first == "started_utc" || v.first == "ended_utc" || v.first == "at_utc";
                // PostgreSQL's "2026-12-13 09:41:07.215+00" as the record writes it.
                if (time && text.size() >= 19) {
                    std::string ms = "000";
                    if (text.size() > 20 && text[19] == '.') {
                        size_t end = 20;
                        while (end < text.size() && isdigit((unsigned char)text[end])) ++end;
                        ms = (text.substr(20, end - 20) + "000").substr(0, 3);
                    }
                    text = text.substr(0, 10) + "T" + text.substr(11, 8) + "." + ms + "Z";
                }
                // The local column's affinity makes a number of a number's text.
                bind_text(ins.get(), index, text);
                ++index;
            }
            if (sqlite3_step(ins.get()) != SQLITE_DONE) return record_failure(":memory:", sqlite3_errmsg(db));
            if (strcmp(c.table, "steps") == 0) step_ids[{uuid, values["seq"]}] = sqlite3_last_insert_rowid(db);
        }
    }
    if (!local_exec(db, "COMMIT", &why)) return record_failure(":memory:", why);
    return R8K2_SUCCESS;
}
