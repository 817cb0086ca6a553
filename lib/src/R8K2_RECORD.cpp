#include "R8K2_RECORD.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ini.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_P3LF.h"
#include "R8K2_log_file_lnx.h"

#ifndef R8K2_STATION_VERSION
#define R8K2_STATION_VERSION "unknown"
#endif

namespace {

// The layout's version, kept in PRAGMA user_version: it rises with each column added below and is
// never lowered (a newer station's database keeps its number).
constexpr int kSchemaVersion = 4;
// Outside a run (its start, its end, the check) a write waits this long for another writer's
// transaction before it fails; while a run goes on it waits as long as it takes.
constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kHashChunk = 64 * 1024;

// The tables as the first layout made them. A column added later goes into kAddedColumns, not here:
// every database, new or of any earlier layout, gets it from there.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS runs ("
    " run_id INTEGER PRIMARY KEY,"
    " started_utc TEXT NOT NULL,"
    " ended_utc TEXT,"
    " state TEXT NOT NULL,"
    " host TEXT NOT NULL,"
    " pid INTEGER NOT NULL,"
    " program TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " archive_name TEXT,"
    " archive_size INTEGER,"
    " archive_sha256 TEXT,"
    " entry TEXT NOT NULL,"
    " mode TEXT NOT NULL,"
    " verdict_code INTEGER,"
    " verdict_text TEXT,"
    " aborted INTEGER,"
    " wall_s REAL);"
    "CREATE INDEX IF NOT EXISTS runs_by_start ON runs(started_utc);"
    "CREATE TABLE IF NOT EXISTS steps ("
    " step_id INTEGER PRIMARY KEY,"
    " run_id INTEGER NOT NULL REFERENCES runs(run_id),"
    " seq INTEGER NOT NULL,"
    " script TEXT,"
    " kind TEXT NOT NULL,"
    " started_utc TEXT NOT NULL,"
    " node INTEGER, unit INTEGER, cpu INTEGER,"
    " bootloader_version INTEGER, hw_version TEXT, hw_code INTEGER, cpu_type INTEGER, device_name TEXT,"
    " flash_mode TEXT, variable TEXT,"
    " data_bytes INTEGER, blocks_erased INTEGER, entries INTEGER, refused_lines INTEGER, records INTEGER,"
    " files_sent INTEGER, files_unchanged INTEGER,"
    " file_name TEXT, file_sha256 TEXT,"
    " result_code INTEGER, result_text TEXT,"
    " wall_s REAL, bitrate_kbit INTEGER, frames INTEGER, bus_bits INTEGER, bus_s REAL, bus_share REAL);"
    "CREATE INDEX IF NOT EXISTS steps_by_run ON steps(run_id, seq);"
    "CREATE TABLE IF NOT EXISTS messages ("
    " message_id INTEGER PRIMARY KEY,"
    " run_id INTEGER NOT NULL REFERENCES runs(run_id),"
    " seq INTEGER NOT NULL,"
    " script TEXT,"
    " at_utc TEXT NOT NULL,"
    " text TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS messages_by_run ON messages(run_id, seq);";

// Columns added after the first layout, in the order they came: each is added to a database whose
// table does not have it yet (whatever its user_version says). A new column is one more line.
struct AddedColumn {
    const char *table, *column, *type;
};
const AddedColumn kAddedColumns[] = {
    {"steps", "start_s", "REAL"},         // layout 2: a step's start from the run's start
    {"steps", "waits_s", "REAL"},         // layout 2: its prescribed waits
    {"steps", "waits", "TEXT"},           // layout 2: the same by rule
    {"runs", "boot_id", "TEXT"},          // layout 3: the boot the run's process ran in
    {"runs", "process_start", "INTEGER"}, // layout 3: that process's start, clock ticks after boot
    {"runs", "archive_key_id", "TEXT"},   // layout 3: who signed the run's archive ("unsigned")
    {"runs", "archive_trusted_comment", "TEXT"}, // layout 3: that signature's trusted comment
    {"steps", "line", "INTEGER"},         // layout 4: the CAN line the step ran on, when known
    {"runs", "machine_serial", "TEXT"},   // layout 4: the machine the run programmed (its serial number)
    {"runs", "run_uuid", "TEXT"},         // layout 4: the run's UUID, its key in the central store
    {"runs", "station_id", "TEXT"},       // layout 4: the station that ran it
};

// Tables added after the first layout: created in every database that lacks them.
const char kAddedTables[] =
    // layout 4: the values a step wrote into a controller ('written') and the values a script read
    // from one under a name of its own ('read'), in the order of the run.
    "CREATE TABLE IF NOT EXISTS run_values ("
    " value_id INTEGER PRIMARY KEY,"
    " run_id INTEGER NOT NULL REFERENCES runs(run_id),"
    " step_id INTEGER REFERENCES steps(step_id),"
    " seq INTEGER NOT NULL,"
    " source TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " value TEXT NOT NULL,"
    " at_utc TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS run_values_by_run ON run_values(run_id, seq);"
    "CREATE INDEX IF NOT EXISTS run_values_by_name ON run_values(name, value);"
    // layout 4: the runs waiting for (or done with) their upload to the central store; a run is
    // queued in the transaction that completes it.
    "CREATE TABLE IF NOT EXISTS outbox ("
    " run_id INTEGER PRIMARY KEY REFERENCES runs(run_id),"
    " state TEXT NOT NULL,"  // 'pending' | 'sent' | 'rejected'
    " queued_utc TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " next_try_utc TEXT,"
    " last_error TEXT,"
    " sent_utc TEXT);"
    "CREATE INDEX IF NOT EXISTS outbox_by_state ON outbox(state, next_try_utc);";

// Queues a run for its upload (bound: ?1 the run, ?2 the time); a run queued before stays as it is.
const char kQueueRun[] =
    "INSERT INTO outbox (run_id, state, queued_utc) VALUES (?1, 'pending', ?2) ON CONFLICT(run_id) DO NOTHING";

// Column of each field in the steps table, in the order of R8K2_RECORD_Field_t.
const char *const kFieldColumns[R8K2_RECORD_FIELD_COUNT] = {
    "node",       "unit",          "cpu",          "bootloader_version", "hw_version",
    "hw_code",    "cpu_type",      "device_name",  "flash_mode",         "variable",
    "data_bytes", "blocks_erased", "entries",      "refused_lines",      "records",
    "files_sent", "files_unchanged",
};

using Db = R8K2_RECORD_Db;
using Stmt = R8K2_RECORD_Stmt;

// A value of a step field: a number, a text, or nothing yet.
struct FieldValue {
    enum { NONE, NUMBER, TEXT } kind = NONE;
    int64_t number = 0;
    std::string text;
};

// A value of the run_values table, as the run's thread takes it.
struct RunValue {
    int seq;
    std::string name, value, at;
};

// What the run's thread gathers about the open step; the writer gets a copy when it ends.
struct Step {
    bool open = false;
    std::string kind;
    FieldValue fields[R8K2_RECORD_FIELD_COUNT];
    std::string file_name, file_sha256;
    std::string error_text;  // the last status report that carried an error, and its value
    int error_value = 0;
    struct timespec start{};
    double start_s = 0;  // from the run's start
    uint64_t frames0 = 0, bits0 = 0;
    std::map<std::string, R8K2_L2_Wait> waits0;  // the process's prescribed waits at the start
    std::vector<RunValue> written;  // the values the step wrote, in order
};

// Called after a run was queued for its upload (set once by the front end, before runs).
void (*queued_hook)(void) = nullptr;

// The run's side, under record_mutex.
std::mutex record_mutex;
std::string configured_path;
bool run_begun = false;
bool run_recorded = false;
int64_t run_id = 0;
int step_seq = 0;
int message_seq = 0;
int step_line = -1;     // the line of the steps that follow; -1 unknown
bool joined = false;    // this process writes steps of another process's run (a line's worker)
int value_seq = 0;
std::string machine_serial;  // for the next run's row
std::string script_name;
struct timespec run_start{};
Step step;

// The writer's side: the database and the rows it wrote last. Only the writer thread touches
// them (and a caller that waits for the writer to be idle).
Db db;
std::string db_path;  // the file db is, for the failure texts
int64_t written_run_id = 0;
int64_t written_step_id = 0;
bool write_failed = false;

// The record's writes run on a thread of their own, in the order they were asked for, so that a
// run never waits for the medium's synchronisation between its steps; the run's start and end
// wait for every write before them. A process made by fork gets a writer of its own.
class Writer {
public:
    Writer() : owner_(getpid()), thread_([this] { Serve(); }) {}
    ~Writer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    pid_t owner() const { return owner_; }
    void Post(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_all();
    }
    // Runs job after everything posted before it and returns once it has run.
    void Wait(std::function<void()> job)
    {
        bool done = false;
        Post([&] {
            job();
            std::lock_guard<std::mutex> lock(mutex_);
            done = true;
            idle_.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [&] { return done; });
    }

private:
    void Serve()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopped with nothing left to write
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }
    const pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

Writer &writer()
{
    static std::unique_ptr<Writer> w;
    static std::mutex creation;
    std::lock_guard<std::mutex> lock(creation);
    if (w != nullptr && w->owner() != getpid()) {
        // Forked: the parent's thread is not in this process; its writer is left as it is.
        (void)w.release();
        db.release();
    }
    if (w == nullptr) w.reset(new Writer());
    return *w;
}
std::string utc_now()
{
    return R8K2_RECORD_UtcNow(0);
}

std::string path_now()
{
    if (!configured_path.empty()) return configured_path;
    const char *env = getenv(R8K2_RECORD_PATH_VARIABLE);
    if (env != nullptr && env[0] != '\0') return env;
    return R8K2_TerminalPath(R8K2_RECORD_DEFAULT_PATH);
}

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char *program_name()
{
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "station";
}

// Logs one failure of the record at level 1 and stops recording this run (writer thread).
R8K2_ERR_t fail(const char *function, const std::string &why)
{
    if (!write_failed)
        R8K2_LOG_printf(1, "Error RECORD: %s() - %s: %s; the run is not recorded - error %d\n", function,
                        db_path.c_str(), why.c_str(), R8K2_RECORD_ERR_FILE);
    db.reset();
    write_failed = true;
    return R8K2_RECORD_ERR_FILE;
}

std::string db_error(sqlite3 *handle)
{
    return handle != nullptr ? sqlite3_errmsg(handle) : "out of memory";
}

bool exec_on(sqlite3 *handle, const char *sql, std::string *why)
{
    char *message = nullptr;
    if (sqlite3_exec(handle, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    *why = message != nullptr ? message : db_error(handle);
    sqlite3_free(message);
    return false;
}

bool exec(const char *sql, std::string *why)
{
    return exec_on(db.get(), sql, why);
}

// The layout version the database says it has (0 for a new file).
int user_version(sqlite3 *handle)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(handle, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK) return 0;
    Stmt stmt(raw);
    return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : 0;
}

// Whether table has column, as the database itself says (PRAGMA table_info).
bool has_column(sqlite3 *handle, const char *table, const char *column)
{
    sqlite3_stmt *raw = nullptr;
    const std::string sql = std::string("PRAGMA table_info(") + table + ")";
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return false;
    Stmt stmt(raw);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        const unsigned char *name = sqlite3_column_text(stmt.get(), 1);
        if (name != nullptr && strcmp((const char *)name, column) == 0) return true;
    }
    return false;
}

// The tables of the first layout, then every added column a table lacks, then the version
// (raised, never lowered). Inside the caller's transaction.
bool bring_layout_up_to_date(sqlite3 *handle, std::string *why)
{
    if (!exec_on(handle, kSchema, why)) return false;
    for (const AddedColumn &c : kAddedColumns) {
        if (has_column(handle, c.table, c.column)) continue;
        const std::string sql = std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.type + ";";
        if (!exec_on(handle, sql.c_str(), why)) return false;
    }
    if (!exec_on(handle, kAddedTables, why)) return false;
    if (user_version(handle) >= kSchemaVersion) return true;
    return exec_on(handle, ("PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";").c_str(), why);
}

// Whether a run of this process goes on (between its start's row and its end): the writer then
// waits for its turn as long as another writer takes.
std::atomic<bool> run_goes_on{false};
// When the writer began to wait for the current lock, and when the last run ended (monotonic ns).
int64_t waiting_since_ns = 0;
std::atomic<int64_t> run_ended_ns{0};

int64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// SQLite's busy handler of the record's connection (writer thread): another connection holds the
// lock a write needs. Waits in steps of up to 50 ms; gives up only outside a run, kBusyTimeoutMs
// after it began waiting or after the run ended, whichever is later.
int wait_for_turn(void *, int count)
{
    const int64_t now = monotonic_ns();
    if (count == 0) waiting_since_ns = now;
    if (!run_goes_on.load()) {
        const int64_t from = std::max(waiting_since_ns, run_ended_ns.load());
        if (now - from > (int64_t)kBusyTimeoutMs * 1000000) return 0;
    }
    const int ms = count < 5 ? 1 << count : 50;
    struct timespec pause = {0, (long)ms * 1000000L};
    nanosleep(&pause, nullptr);
    return 1;
}

// Opens path with full synchronisation and the tables in place (writer thread). 0 or -112.
R8K2_ERR_t open_db(const char *function, const std::string &path)
{
    db.reset();
    db_path = path;
    write_failed = false;
    sqlite3 *handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db.reset(handle);
    if (rc != SQLITE_OK) return fail(function, "cannot open: " + db_error(handle));
    // SQLite opens a file it may not write read-only: a run could not be recorded in it.
    if (sqlite3_db_readonly(db.get(), "main") == 1) return fail(function, "the file is read-only");
    sqlite3_busy_handler(db.get(), wait_for_turn, nullptr);
    std::string why;
    // A write-ahead log: a reader reads a snapshot and never holds up a write, however long it
    // reads. Each commit is synced into the log (FULL; EXTRA also syncs the directory should the
    // file fall back to a rollback journal, whose deletion is its commit). A file system that
    // cannot share the log's index keeps the rollback journal: readers then hold writes up.
    if (!exec("PRAGMA synchronous=EXTRA; PRAGMA foreign_keys=ON;", &why)) return fail(function, "cannot set up: " + why);
    {
        sqlite3_stmt *raw = nullptr;
        std::string mode;
        if (sqlite3_prepare_v2(db.get(), "PRAGMA journal_mode=WAL", -1, &raw, nullptr) == SQLITE_OK) {
            Stmt stmt(raw);
            if (sqlite3_step(stmt.get()) == SQLITE_ROW && sqlite3_column_text(stmt.get(), 0) != nullptr)
                mode = (const char *)sqlite3_column_text(stmt.get(), 0);
        }
        if (mode != "wal")
            R8K2_LOG_printf(3, "RECORD: %s: no write-ahead log (%s): readers hold writes up\n", path.c_str(),
                            mode.empty() ? db_error(db.get()).c_str() : mode.c_str());
    }
    if (!exec("BEGIN IMMEDIATE;", &why)) return fail(function, "cannot write: " + why);
    if (!bring_layout_up_to_date(db.get(), &why) || !exec("COMMIT;", &why)) {
        std::string ignored;
        exec("ROLLBACK;", &ignored);
        return fail(function, "cannot create the tables: " + why);
    }
    return R8K2_SUCCESS;
}

// One statement of a transaction and what binds its parameters.
struct Statement {
    std::string sql;
    std::function<void(sqlite3_stmt *)> bind;
};

// Statements in one transaction of their own (writer thread), each run to its end: all or none.
// The row id of the first statement's insert goes to *row_id when given. 0 or -112.
// more, when given, runs in the same transaction after the statements (false: roll back, *why set).
R8K2_ERR_t write_all(const char *function, const std::vector<Statement> &statements, int64_t *row_id = nullptr,
                     const std::function<bool(std::string *)> &more = nullptr)
{
    if (db == nullptr) return R8K2_RECORD_ERR_FILE;
    std::string why;
    if (!exec("BEGIN IMMEDIATE;", &why)) return fail(function, "cannot write: " + why);
    bool ok = true;
    for (size_t i = 0; ok && i < statements.size(); ++i) {
        sqlite3_stmt *raw = nullptr;
        ok = sqlite3_prepare_v2(db.get(), statements[i].sql.c_str(), -1, &raw, nullptr) == SQLITE_OK;
        Stmt stmt(raw);
        if (ok) {
            statements[i].bind(stmt.get());
            ok = sqlite3_step(stmt.get()) == SQLITE_DONE;
        }
        if (ok && i == 0 && row_id != nullptr) *row_id = sqlite3_last_insert_rowid(db.get());
        if (!ok) why = db_error(db.get());
    }
    if (ok && more && !more(&why)) ok = false;
    if (ok && !exec("COMMIT;", &why)) ok = false;
    if (!ok) {
        std::string ignored;
        exec("ROLLBACK;", &ignored);
        return fail(function, "cannot write: " + why);
    }
    return R8K2_SUCCESS;
}

// One statement in a transaction of its own (writer thread), then more when given. 0 or -112.
template <typename Bind>
R8K2_ERR_t write(const char *function, const std::string &sql, Bind bind, int64_t *row_id = nullptr,
                 const std::function<bool(std::string *)> &more = nullptr)
{
    return write_all(function, {{sql, bind}}, row_id, more);
}

// The statement that queues run for its upload, at time now.
Statement queue_run(int64_t run, const std::string &now);

void bind_text(sqlite3_stmt *s, int index, const std::string &text)
{
    sqlite3_bind_text(s, index, text.c_str(), (int)text.size(), SQLITE_TRANSIENT);
}

void bind_text_or_null(sqlite3_stmt *s, int index, const std::string &text)
{
    if (text.empty()) sqlite3_bind_null(s, index);
    else bind_text(s, index, text);
}

const char kInsertValue[] =
    "INSERT INTO run_values (run_id, step_id, seq, source, name, value, at_utc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

void bind_value(sqlite3_stmt *s, const RunValue &v, const char *source, int64_t step_id)
{
    sqlite3_bind_int64(s, 1, written_run_id);
    if (step_id > 0) sqlite3_bind_int64(s, 2, step_id);
    else sqlite3_bind_null(s, 2);
    sqlite3_bind_int(s, 3, v.seq);
    sqlite3_bind_text(s, 4, source, -1, SQLITE_STATIC);
    bind_text(s, 5, v.name);
    bind_text(s, 6, v.value);
    bind_text(s, 7, v.at);
}

// The values a step wrote (writer thread, inside the step end's transaction): one statement
// prepared once and run for each value. False with *why on a failure.
bool insert_written_values(const std::vector<RunValue> &values, int64_t step_id, std::string *why)
{
    if (values.empty()) return true;
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), kInsertValue, -1, &raw, nullptr) != SQLITE_OK) {
        *why = db_error(db.get());
        return false;
    }
    Stmt stmt(raw);
    for (const RunValue &v : values) {
        sqlite3_reset(stmt.get());
        sqlite3_clear_bindings(stmt.get());
        bind_value(stmt.get(), v, "written", step_id);
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
            *why = db_error(db.get());
            return false;
        }
    }
    return true;
}

double seconds_between(const struct timespec &a, const struct timespec &b)
{
    return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
}

// The first line of a small file of the system, without its line end; empty when unreadable.
std::string first_line(const std::string &path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path.c_str(), "r"), fclose);
    if (f == nullptr) return "";
    char line[256];
    if (fgets(line, sizeof line, f.get()) == nullptr) return "";
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The start of process pid in clock ticks after boot (field 22 of /proc/PID/stat); -1 when it
// cannot be read (no such process). The name in field 2 may hold blanks and parentheses: the
// fields are counted from its last ")".
int64_t process_start_ticks(int64_t pid)
{
    if (pid <= 0) return -1;
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r"), fclose);
    if (f == nullptr) return -1;
    char stat[1024];
    const size_t n = fread(stat, 1, sizeof stat - 1, f.get());
    stat[n] = '\0';
    const char *at = strrchr(stat, ')');
    if (at == nullptr) return -1;
    ++at;
    // Fields 3 to 21 come before it.
    for (int field = 3; field <= 21; ++field) {
        while (*at == ' ') ++at;
        while (*at != ' ' && *at != '\0') ++at;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long ticks = strtoull(at, &end, 10);
    if (errno != 0 || end == at || (*end != ' ' && *end != '\0' && *end != '\n')) return -1;
    return (int64_t)ticks;
}

std::string boot_id_now()
{
    return first_line("/proc/sys/kernel/random/boot_id");
}

// What the writer completes a step's row with.
struct StepEnd {
    Step step;
    R8K2_ERR_t result;
    double wall;
    uint64_t frames, bits;
    unsigned bitrate;
    double waits_s = 0;  // the prescribed waits of the step, in all and by rule
    std::string waits;
};

// The prescribed waits between two readings of the process's waits: their sum in seconds, and
// "rule: n x, s" by rule, joined by "; ".
double waits_between(const std::map<std::string, R8K2_L2_Wait> &before,
                     const std::map<std::string, R8K2_L2_Wait> &after, std::string *text)
{
    double total = 0;
    text->clear();
    for (const auto &w : after) {
        auto b = before.find(w.first);
        const uint64_t count = w.second.count - (b != before.end() ? b->second.count : 0);
        const uint64_t ns = w.second.ns - (b != before.end() ? b->second.ns : 0);
        if (count == 0) continue;
        char figures[64];
        snprintf(figures, sizeof figures, ": %llu x, %.3f s", (unsigned long long)count, (double)ns / 1e9);
        if (!text->empty()) *text += "; ";
        *text += w.first + figures;
        total += (double)ns / 1e9;
    }
    return total;
}

void write_step_end(const StepEnd &e)
{
    std::string words;
    if (e.result == R8K2_SUCCESS) words = "done";
    else if (e.step.error_text.empty()) words = R8K2_ErrorText(e.result);
    else if (e.step.error_value == e.result) words = e.step.error_text;
    else words = e.step.error_text + " (error " + std::to_string(e.step.error_value) + ")";

    std::string sql = "UPDATE steps SET result_code=?1, result_text=?2, wall_s=?3, bitrate_kbit=?4, frames=?5, "
                      "bus_bits=?6, bus_s=?7, bus_share=?8, file_name=?9, file_sha256=?10";
    for (int f = 0; f < R8K2_RECORD_FIELD_COUNT; ++f)
        sql += std::string(", ") + kFieldColumns[f] + "=?" + std::to_string(11 + f);
    const int more = 12 + R8K2_RECORD_FIELD_COUNT;  // start_s, waits_s, waits
    sql += ", start_s=?" + std::to_string(more) + ", waits_s=?" + std::to_string(more + 1) + ", waits=?" +
           std::to_string(more + 2);
    sql += " WHERE step_id=?" + std::to_string(11 + R8K2_RECORD_FIELD_COUNT);
    write("R8K2_RECORD_EndStep", sql, [&](sqlite3_stmt *s) {
        sqlite3_bind_int(s, 1, e.result);
        bind_text(s, 2, words);
        sqlite3_bind_double(s, 3, e.wall);
        if (e.bitrate > 0) {
            const double bus = (double)e.bits / ((double)e.bitrate * 1000.0);
            sqlite3_bind_int(s, 4, (int)e.bitrate);
            sqlite3_bind_double(s, 7, bus);
            if (e.wall > 0) sqlite3_bind_double(s, 8, bus / e.wall);
        }
        sqlite3_bind_int64(s, 5, (sqlite3_int64)e.frames);
        sqlite3_bind_int64(s, 6, (sqlite3_int64)e.bits);
        bind_text_or_null(s, 9, e.step.file_name);
        bind_text_or_null(s, 10, e.step.file_sha256);
        for (int f = 0; f < R8K2_RECORD_FIELD_COUNT; ++f) {
            const FieldValue &v = e.step.fields[f];
            if (v.kind == FieldValue::NUMBER) sqlite3_bind_int64(s, 11 + f, v.number);
            else if (v.kind == FieldValue::TEXT) bind_text(s, 11 + f, v.text);
        }
        sqlite3_bind_int64(s, 11 + R8K2_RECORD_FIELD_COUNT, written_step_id);
        sqlite3_bind_double(s, more, e.step.start_s);
        sqlite3_bind_double(s, more + 1, e.waits_s);
        bind_text_or_null(s, more + 2, e.waits);
    }, nullptr, [&](std::string *why) { return insert_written_values(e.step.written, written_step_id, why); });
}

// Ends the open step (run's thread, under record_mutex): its times and traffic now, its row
// completed by the writer.
R8K2_ERR_t end_step_locked(R8K2_ERR_t result)
{
    if (!step.open) return result;
    step.open = false;
    StepEnd e;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    e.wall = seconds_between(step.start, now);
    R8K2_L2_GetTraffic(&e.frames, &e.bits);
    e.frames -= step.frames0;
    e.bits -= step.bits0;
    e.bitrate = R8K2_L2_IsOpen() ? R8K2_L2_GetBitRate() : 0;
    e.result = result;
    e.waits_s = waits_between(step.waits0, R8K2_L2_GetWaits(), &e.waits);
    e.step = std::move(step);
    step = Step();
    auto end = std::make_shared<const StepEnd>(std::move(e));
    writer().Post([end] { write_step_end(*end); });
    return result;
}

// The run's start (writer thread): the database opened, cut runs of this host marked, the row.
void write_run_start(const std::string &path, const std::string &entry, bool autorun, const std::string &started,
                     const std::string &serial)
{
    written_run_id = 0;
    if (open_db("R8K2_RECORD_BeginRun", path) != R8K2_SUCCESS) return;
    // What the run takes its scripts from.
    const std::string archive = R8K2_P3LF_GetCfgZipFile();
    std::string sha;
    int64_t size = -1;
    struct stat st;
    if (!archive.empty() && stat(archive.c_str(), &st) == 0) size = (int64_t)st.st_size;
    if (!archive.empty() && R8K2_RECORD_FileSha256(archive.c_str(), &sha) != R8K2_SUCCESS) sha.clear();
    const std::string host = R8K2_RECORD_HostName();
    const R8K2_RECORD_Process self = R8K2_RECORD_ThisProcess();
    // Who signed it; "unsigned" while no signature was verified.
    std::string key_id = R8K2_P3LF_GetCfgZipFileKeyId();
    if (key_id.empty()) key_id = "unsigned";
    const std::string trusted_comment = R8K2_P3LF_GetCfgZipFileTrustedComment();
    // Who ran it: the station, and the run's own key for the central store.
    const std::string uuid = R8K2_RECORD_NewUuid(), station = R8K2_RECORD_StationId();

    // Runs of this host whose process is gone were cut: say so before this one starts.
    std::vector<int64_t> cut;
    {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db.get(),
                               "SELECT run_id, pid, boot_id, coalesce(process_start, -1) FROM runs"
                               " WHERE state='running' AND host=?1",
                               -1, &raw, nullptr) == SQLITE_OK) {
            Stmt stmt(raw);
            bind_text(stmt.get(), 1, host);
            while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
                const unsigned char *boot = sqlite3_column_text(stmt.get(), 2);
                const R8K2_RECORD_Process p = {sqlite3_column_int64(stmt.get(), 1),
                                               boot != nullptr ? (const char *)boot : "",
                                               sqlite3_column_int64(stmt.get(), 3)};
                if (!R8K2_RECORD_ProcessRuns(p)) cut.push_back(sqlite3_column_int64(stmt.get(), 0));
            }
        }
    }
    // A cut run, once marked, is queued for its upload like an ended one.
    for (int64_t id : cut)
        if (write_all("R8K2_RECORD_BeginRun",
                      {{"UPDATE runs SET state='interrupted' WHERE run_id=?1",
                        [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, id); }},
                       queue_run(id, started)}) != R8K2_SUCCESS)
            return;

    write("R8K2_RECORD_BeginRun",
          "INSERT INTO runs (started_utc, state, host, pid, program, version, archive_name, archive_size, "
          "archive_sha256, entry, mode, boot_id, process_start, archive_key_id, archive_trusted_comment, "
          "machine_serial, run_uuid, station_id) VALUES (?1, 'running', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
          "?13, ?14, ?15, ?16, ?17)",
          [&](sqlite3_stmt *s) {
              bind_text(s, 16, uuid);
              bind_text(s, 17, station);
              bind_text(s, 1, started);
              bind_text(s, 2, host);
              sqlite3_bind_int64(s, 3, (sqlite3_int64)self.pid);
              bind_text_or_null(s, 11, self.boot_id);
              if (self.start_ticks >= 0) sqlite3_bind_int64(s, 12, self.start_ticks);
              bind_text(s, 4, program_name());
              bind_text(s, 5, R8K2_STATION_VERSION);
              bind_text_or_null(s, 6, base_name(archive));
              if (size >= 0) sqlite3_bind_int64(s, 7, size);
              bind_text_or_null(s, 8, sha);
              bind_text(s, 9, entry);
              bind_text(s, 10, autorun ? "autorun" : "operator");
              if (!archive.empty()) bind_text(s, 13, key_id);
              bind_text_or_null(s, 14, trusted_comment);
              bind_text_or_null(s, 15, serial);
          },
          &written_run_id);
}

Statement queue_run(int64_t run, const std::string &now)
{
    return {kQueueRun, [run, now](sqlite3_stmt *s) {
                sqlite3_bind_int64(s, 1, run);
                bind_text(s, 2, now);
            }};
}

// inih's handler for the terminal's configuration: keeps the station's id.
int station_key(void *user, const char *section, const char *name, const char *value)
{
    if (strcmp(section, R8K2_RECORD_STATION_SECTION) == 0 && strcmp(name, R8K2_RECORD_STATION_KEY) == 0)
        *static_cast<std::string *>(user) = value;
    return 1;
}

// Posts the insert of a row of the run (a step begun, a message): the run, its number in the run,
// the script and two texts. A step's row id is kept for its end.
void post_run_row(const char *function, const char *sql, int seq, const std::string &script, const std::string &first,
                  const std::string &second, bool step_row, int line = -1)
{
    writer().Post([=] {
        if (step_row) written_step_id = 0;
        write(function, sql,
              [&](sqlite3_stmt *s) {
                  sqlite3_bind_int64(s, 1, written_run_id);
                  sqlite3_bind_int(s, 2, seq);
                  bind_text_or_null(s, 3, script);
                  bind_text(s, 4, first);
                  bind_text(s, 5, second);
                  if (step_row && line >= 0) sqlite3_bind_int(s, 6, line);
              },
              step_row ? &written_step_id : nullptr);
    });
}

}  // namespace

void R8K2_RECORD_SetPath(const char *path)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    configured_path = path != nullptr ? path : "";
}

std::string R8K2_RECORD_GetPath(void)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    return path_now();
}

const char *R8K2_RECORD_StationVersion(void)
{
    return R8K2_STATION_VERSION;
}

R8K2_ERR_t R8K2_RECORD_Check(void)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    const std::string path = path_now();
    R8K2_ERR_t result = R8K2_SUCCESS;
    writer().Wait([&] {
        // Only between runs: a run's open database is left alone.
        if (db != nullptr) return;
        result = open_db("R8K2_RECORD_Check", path);
        // A file that opens may still refuse writes (a read-only medium): try an empty transaction.
        std::string why;
        if (result == R8K2_SUCCESS && !exec("BEGIN IMMEDIATE; COMMIT;", &why))
            result = fail("R8K2_RECORD_Check", "cannot write: " + why);
        db.reset();
    });
    return result;
}

R8K2_ERR_t R8K2_RECORD_FileSha256(const char *path, std::string *hex)
{
    if (path == nullptr || hex == nullptr) return -3;
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "rb"), fclose);
    if (f == nullptr) return R8K2_RECORD_ERR_FILE;
    struct sha256_ctx ctx;
    sha256_init(&ctx);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kHashChunk]);
    size_t n;
    while ((n = fread(buffer.get(), 1, kHashChunk, f.get())) > 0) sha256_update(&ctx, n, buffer.get());
    if (ferror(f.get())) return R8K2_RECORD_ERR_FILE;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    hex->clear();
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t b : digest) {
        hex->push_back(kHex[b >> 4]);
        hex->push_back(kHex[b & 0x0F]);
    }
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_RECORD_CreateTables(sqlite3 *handle)
{
    if (handle == nullptr) return -3;
    std::string why;
    if (!bring_layout_up_to_date(handle, &why)) {
        R8K2_LOG_printf(1, "Error RECORD: R8K2_RECORD_CreateTables() - %s - error %d\n", why.c_str(), R8K2_RECORD_ERR_FILE);
        return R8K2_RECORD_ERR_FILE;
    }
    return R8K2_SUCCESS;
}

std::string R8K2_RECORD_UtcNow(int64_t later_ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += (time_t)(later_ms / 1000);
    ts.tv_nsec += (long)(later_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    const time_t seconds = ts.tv_sec;
    struct tm tm;
    gmtime_r(&seconds, &tm);
    char text[40];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(text + n, sizeof text - n, ".%03ldZ", (long)(ts.tv_nsec / 1000000));
    return text;
}

R8K2_RECORD_Process R8K2_RECORD_ThisProcess(void)
{
    const int64_t pid = (int64_t)getpid();
    return {pid, boot_id_now(), process_start_ticks(pid)};
}

bool R8K2_RECORD_ProcessRuns(const R8K2_RECORD_Process &process)
{
    if (process.pid <= 0 || (kill((pid_t)process.pid, 0) != 0 && errno == ESRCH)) return false;
    if (!process.boot_id.empty() && process.boot_id != boot_id_now()) return false;
    return process.start_ticks < 0 || process.start_ticks == process_start_ticks(process.pid);
}

std::string R8K2_RECORD_NewUuid(void)
{
    uint8_t b[16];
    size_t have = 0;
    while (have < sizeof b) {
        const ssize_t n = getrandom(b + have, sizeof b - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += (size_t)n;
    }
    if (have < sizeof b) {
        // No getrandom (an old kernel): the same source through its device.
        std::unique_ptr<FILE, int (*)(FILE *)> f(fopen("/dev/urandom", "rb"), fclose);
        if (f == nullptr || fread(b, 1, sizeof b, f.get()) != sizeof b) {
            R8K2_LOG_printf(1, "Error RECORD: R8K2_RECORD_NewUuid() - no random bytes: %s\n", strerror(errno));
            return "";
        }
    }
    b[6] = (uint8_t)((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = (uint8_t)((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[b[i] >> 4]);
        text.push_back(kHex[b[i] & 0x0F]);
    }
    return text;
}

std::string R8K2_RECORD_StationId(void)
{
    std::string id;
    const std::string path = R8K2_TerminalPath(R8K2_RECORD_STATION_FILE);
    if (access(path.c_str(), F_OK) == 0 && ini_parse(path.c_str(), station_key, &id) < 0)
        R8K2_LOG_printf(2, "RECORD: %s cannot be read; the station is named by its host\n", path.c_str());
    while (!id.empty() && isspace((unsigned char)id.back())) id.pop_back();
    return id.empty() ? R8K2_RECORD_HostName() : id;
}

void R8K2_RECORD_SetQueuedHook(void (*hook)(void))
{
    std::lock_guard<std::mutex> lock(record_mutex);
    queued_hook = hook;
}

std::string R8K2_RECORD_HostName(void)
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknown";
    host[sizeof host - 1] = '\0';
    return host;
}

R8K2_ERR_t R8K2_RECORD_BeginRun(const char *entry, bool autorun)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    run_begun = true;
    joined = false;
    step_line = -1;
    step_seq = 0;
    message_seq = 0;
    value_seq = 0;
    step = Step();
    script_name.clear();
    clock_gettime(CLOCK_MONOTONIC, &run_start);
    const std::string path = path_now(), started = utc_now(), what = entry != nullptr ? entry : "";
    // The machine named goes with this run only.
    const std::string serial = std::move(machine_serial);
    machine_serial.clear();
    // The start waits for its row: whether the run is recorded is known before its first frame.
    writer().Wait([&] {
        write_run_start(path, what, autorun, started, serial);
        run_recorded = !write_failed && written_run_id > 0;
        run_id = run_recorded ? written_run_id : 0;
    });
    run_goes_on = run_recorded;
    return run_recorded ? R8K2_SUCCESS : R8K2_RECORD_ERR_FILE;
}

R8K2_ERR_t R8K2_RECORD_JoinRun(const char *path, int64_t id, int line, int64_t run_start_monotonic_ns)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    run_begun = true;
    joined = true;
    step_seq = 0;
    message_seq = 0;
    step = Step();
    step_line = line;
    script_name.clear();
    run_start.tv_sec = (time_t)(run_start_monotonic_ns / 1000000000);
    run_start.tv_nsec = (long)(run_start_monotonic_ns % 1000000000);
    const std::string db_file = path != nullptr ? path : "";
    writer().Wait([&] {
        written_run_id = 0;
        if (open_db("R8K2_RECORD_JoinRun", db_file) != R8K2_SUCCESS) return;
        written_run_id = id;
    });
    run_recorded = !write_failed && written_run_id > 0 && id > 0;
    run_id = run_recorded ? id : 0;
    run_goes_on = run_recorded;
    return run_recorded ? R8K2_SUCCESS : R8K2_RECORD_ERR_FILE;
}

R8K2_ERR_t R8K2_RECORD_LeaveRun(R8K2_ERR_t result)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    if (!run_begun || !joined) return R8K2_SUCCESS;
    run_begun = false;
    joined = false;
    step_line = -1;
    end_step_locked(result != R8K2_SUCCESS ? result : -144);
    run_ended_ns = monotonic_ns();
    run_goes_on = false;
    writer().Wait([&] {
        run_recorded = run_recorded && !write_failed;
        db.reset();
    });
    return run_recorded ? R8K2_SUCCESS : R8K2_RECORD_ERR_FILE;
}

void R8K2_RECORD_SetLine(int line)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    step_line = line;
}

int64_t R8K2_RECORD_RunStartNs(void)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    return (int64_t)run_start.tv_sec * 1000000000 + run_start.tv_nsec;
}

R8K2_ERR_t R8K2_RECORD_EndRun(R8K2_ERR_t result, const char *verdict, bool aborted)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    if (!run_begun) return R8K2_SUCCESS;
    run_begun = false;
    end_step_locked(-144);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double wall = seconds_between(run_start, now);
    const std::string ended = utc_now(), text = verdict != nullptr ? verdict : "";
    // From here the writes wait for their turn a bounded time: the verdict waits for them.
    run_ended_ns = monotonic_ns();
    run_goes_on = false;
    // The end waits for every write of the run: the verdict can say whether it was recorded.
    // The run is queued for its upload in the transaction that completes it.
    writer().Wait([&] {
        write_all("R8K2_RECORD_EndRun",
                  {{"UPDATE runs SET ended_utc=?1, state='ended', verdict_code=?2, verdict_text=?3, aborted=?4, "
                    "wall_s=?5 WHERE run_id=?6",
                    [&](sqlite3_stmt *s) {
                        bind_text(s, 1, ended);
                        sqlite3_bind_int(s, 2, result);
                        bind_text(s, 3, text);
                        sqlite3_bind_int(s, 4, aborted ? 1 : 0);
                        sqlite3_bind_double(s, 5, wall);
                        sqlite3_bind_int64(s, 6, written_run_id);
                    }},
                   queue_run(written_run_id, ended)});
        run_recorded = run_recorded && !write_failed;
        db.reset();
    });
    if (run_recorded && queued_hook != nullptr) queued_hook();
    return run_recorded ? R8K2_SUCCESS : R8K2_RECORD_ERR_FILE;
}

bool R8K2_RECORD_RunRecorded(void)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    return run_recorded;
}

int64_t R8K2_RECORD_RunId(void)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    return run_recorded ? run_id : 0;
}

void R8K2_RECORD_BeginStep(const char *kind)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    end_step_locked(-144);
    step = Step();
    if (!run_begun || !run_recorded || kind == nullptr) return;
    step.open = true;
    step.kind = kind;
    clock_gettime(CLOCK_MONOTONIC, &step.start);
    step.start_s = seconds_between(run_start, step.start);
    step.waits0 = R8K2_L2_GetWaits();
    R8K2_L2_GetTraffic(&step.frames0, &step.bits0);
    const int seq = ++step_seq;
    const std::string script = script_name, what = kind, started = utc_now();
    // The processes of the lines share the run's numbering: a joined one takes the next number
    // of the run as the database has it.
    post_run_row("R8K2_RECORD_BeginStep",
                 joined ? "INSERT INTO steps (run_id, seq, script, kind, started_utc, line) VALUES (?1, "
                          "(SELECT coalesce(max(seq), 0) + 1 + 0 * ?2 FROM steps WHERE run_id = ?1), ?3, ?4, ?5, ?6)"
                        : "INSERT INTO steps (run_id, seq, script, kind, started_utc, line) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                 seq, script, what, started, true, step_line);
}

void R8K2_RECORD_StepNumber(R8K2_RECORD_Field_t field, int64_t value)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    if (!step.open || field < 0 || field >= R8K2_RECORD_FIELD_COUNT) return;
    step.fields[field].kind = FieldValue::NUMBER;
    step.fields[field].number = value;
}

void R8K2_RECORD_StepText(R8K2_RECORD_Field_t field, const char *text)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    if (!step.open || field < 0 || field >= R8K2_RECORD_FIELD_COUNT || text == nullptr) return;
    step.fields[field].kind = FieldValue::TEXT;
    step.fields[field].text = text;
}

void R8K2_RECORD_Count(R8K2_RECORD_Field_t field, uint64_t n)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    if (!step.open || field < 0 || field >= R8K2_RECORD_FIELD_COUNT) return;
    FieldValue &v = step.fields[field];
    if (v.kind != FieldValue::NUMBER) v.number = 0;
    v.kind = FieldValue::NUMBER;
    v.number += (int64_t)n;
}

void R8K2_RECORD_StepFile(const char *path)
{
    if (path == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(record_mutex);
        if (!step.open) return;
    }
    std::string sha;
    if (R8K2_RECORD_FileSha256(path, &sha) != R8K2_SUCCESS) sha.clear();  // a missing file fails the step itself
    std::lock_guard<std::mutex> lock(record_mutex);
    step.file_name = base_name(path);
    step.file_sha256 = sha;
}

void R8K2_RECORD_Status(int value, const char *text)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    if (!step.open || value == 0 || text == nullptr || text[0] == '\0') return;
    step.error_text = text;
    step.error_value = value;
}

R8K2_ERR_t R8K2_RECORD_EndStep(R8K2_ERR_t result)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    return end_step_locked(result);
}

void R8K2_RECORD_Script(const char *name)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    script_name = name != nullptr ? name : "";
}

void R8K2_RECORD_Message(const char *text)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    if (!run_begun || !run_recorded || text == nullptr || text[0] == '\0') return;
    const int seq = ++message_seq;
    const std::string script = script_name, at = utc_now(), what = text;
    post_run_row("R8K2_RECORD_Message",
                 joined ? "INSERT INTO messages (run_id, seq, script, at_utc, text) VALUES (?1, "
                          "(SELECT coalesce(max(seq), 0) + 1 + 0 * ?2 FROM messages WHERE run_id = ?1), ?3, ?4, ?5)"
                        : "INSERT INTO messages (run_id, seq, script, at_utc, text) VALUES (?1, ?2, ?3, ?4, ?5)",
                 seq, script, at, what, false);
}

void R8K2_RECORD_SetMachineSerial(const char *serial)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    machine_serial = serial != nullptr ? serial : "";
}

bool R8K2_RECORD_SerialValid(const char *text, std::string *why)
{
    std::string reason;
    const size_t n = text != nullptr ? strlen(text) : 0;
    if (n == 0) reason = "the serial number is empty";
    else if (n > R8K2_RECORD_SERIAL_MAX)
        reason = "the serial number has " + std::to_string(n) + " characters, at most " +
                 std::to_string(R8K2_RECORD_SERIAL_MAX) + " are kept";
    else if (text[0] == ' ' || text[n - 1] == ' ') reason = "the serial number begins or ends with a blank";
    for (size_t i = 0; reason.empty() && i < n; ++i) {
        const unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c > 0x7E)
            reason = "the serial number holds a character that is not printable ASCII (byte " + std::to_string(c) +
                     " at " + std::to_string(i + 1) + ")";
    }
    if (why != nullptr) *why = reason;
    return reason.empty();
}

void R8K2_RECORD_Written(const char *name, const char *value)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    if (!step.open || name == nullptr || value == nullptr) return;
    step.written.push_back({++value_seq, name, value, utc_now()});
}

void R8K2_RECORD_Read(const char *name, const char *value)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    if (!run_begun || !run_recorded || name == nullptr || value == nullptr) return;
    const RunValue v = {++value_seq, name, value, utc_now()};
    const bool in_step = step.open;
    writer().Post([v, in_step] {
        write("R8K2_RECORD_Read", kInsertValue,
              [&](sqlite3_stmt *s) { bind_value(s, v, "read", in_step ? written_step_id : 0); });
    });
}
