// eol-report: reads the station's production record (the SQLite database every run of qx5_app and
// eol-run writes): lists runs, newest first, with filters, or shows one run with its steps. The
// database is only read; a run may be writing it meanwhile.
//
// Usage: eol-report [DATABASE] [--last N] [--failed] [--since DATE] [--archive SHA256] [--json | --csv]
//        eol-report show RUN [DATABASE] [--json | --csv]
//        eol-report timeline RUN [DATABASE]
// DATABASE defaults to the station's: $QX5_RECORD_DB, else /mnt/floppy/marlin_runs.db below the
// terminal root (--root DIR, or QX5_ROOT). --json writes JSON lines, one object per run with its
// steps and messages (the hand-off to a factory's MES); --csv writes a header line and one row per
// run (list) or per step (show).
// Exit status: 0 done, 1 the database cannot be read or the run does not exist, 2 bad arguments.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "R8K2_RECORD.h"
#include "qx5_tool_common.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
// A run writing the database holds it for a moment; a reader waits for it.
constexpr int kBusyTimeoutMs = 5000;

const char kUsage[] =
    "usage: eol-report [DATABASE] [--last N] [--failed] [--since DATE] [--archive SHA256] [--json | --csv]\n"
    "       eol-report show RUN [DATABASE] [--json | --csv]\n"
    "       eol-report timeline RUN [DATABASE]\n"
    "  Reads the station's production record: the runs, newest first (run, start in UTC, state,\n"
    "  code, mode, entry, archive, steps, wall time), or one run with its steps as a table (step,\n"
    "  device, file, bytes, result, wall s, bus s, bus share) and the script's messages.\n"
    "  timeline: where the run's time went, one line per step from the run's start: wall time,\n"
    "  bus busy time, the waits its procedure prescribes (pauses, deadlines that expired, boot\n"
    "  messages awaited; named by rule) and the rest; the time between steps; the totals.\n"
    "  DATABASE          default: $QX5_RECORD_DB, else /mnt/floppy/marlin_runs.db below the\n"
    "                    terminal root\n"
    "  --root DIR        the terminal root for the default database\n"
    "  --last N          only the N newest runs that pass the other filters\n"
    "  --failed          only runs that did not succeed (failed, aborted or interrupted)\n"
    "  --since DATE      only runs started at or after DATE (UTC, e.g. 2026-12-13 or\n"
    "                    2026-12-13T08:00:00)\n"
    "  --archive SHA256  only runs from the archive with this SHA-256 (a prefix is enough)\n"
    "  --json            JSON lines: one object per run with its steps and messages\n"
    "  --csv             a header line, then one row per run (list) or per step (show)\n"
    "  -h, --help        this text\n"
    "  state: success, failure, aborted, running, or interrupted (the run never completed)\n"
    "  exit status: 0 done, 1 the database cannot be read or the run does not exist, 2 bad arguments\n";

enum class Format { TABLE, JSON, CSV };

struct Arguments {
    bool show = false;
    bool timeline = false;
    long long run = 0;
    std::string database;
    std::string root;
    long long last = -1;
    bool failed = false;
    std::string since;
    std::string archive;
    Format format = Format::TABLE;
};

bool parse_count(const char *text, long long *value)
{
    char *end = nullptr;
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0) return false;
    *value = v;
    return true;
}

// 0 usable, -1 after --help, else the exit status (the text is printed).
int parse_arguments(int argc, char **argv, Arguments *args)
{
    std::vector<std::string> positional;
    auto bad = [](const std::string &why) {
        fprintf(stderr, "eol-report: %s\n%s", why.c_str(), kUsage);
        return qx5tool::kExitUsage;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (qx5tool::IsHelp(argv[i])) {
            fputs(kUsage, stdout);
            return -1;
        } else if (a == "--json" || a == "--csv") {
            const Format f = a == "--json" ? Format::JSON : Format::CSV;
            if (args->format != Format::TABLE && args->format != f) return bad("--json and --csv exclude each other");
            args->format = f;
        } else if (a == "--failed") {
            args->failed = true;
        } else if (a == "--last" || a == "--since" || a == "--archive" || a == "--root") {
            if (!has_value) return bad(a + " needs a value");
            const char *v = argv[++i];
            if (a == "--last" && !parse_count(v, &args->last)) return bad("--last needs a count");
            if (a == "--since") args->since = v;
            if (a == "--archive") {
                args->archive = v;
                for (char &c : args->archive) c = (char)tolower((unsigned char)c);
            }
            if (a == "--root") args->root = v;
        } else if (qx5tool::LooksLikeOption(argv[i])) {
            return bad("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (!positional.empty() && (positional[0] == "show" || positional[0] == "timeline")) {
        args->show = positional[0] == "show";
        args->timeline = !args->show;
        if (positional.size() < 2 || positional.size() > 3 || !parse_count(positional[1].c_str(), &args->run))
            return bad(positional[0] + " needs a run number");
        if (args->timeline && args->format != Format::TABLE) return bad("timeline is a table only");
        if (positional.size() == 3) args->database = positional[2];
        if (args->last >= 0 || args->failed || !args->since.empty() || !args->archive.empty())
            return bad("the filters belong to the list, not to " + positional[0]);
    } else {
        if (positional.size() > 1) return bad("one database at most");
        if (positional.size() == 1) args->database = positional[0];
    }
    return 0;
}

using Db = R8K2_RECORD_Db;
using Stmt = R8K2_RECORD_Stmt;

Stmt prepare(sqlite3 *db, const std::string &sql)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        fprintf(stderr, "eol-report: %s\n", sqlite3_errmsg(db));
        sqlite3_finalize(raw);
        return Stmt();
    }
    return Stmt(raw);
}

std::string column_text(sqlite3_stmt *s, int i)
{
    const unsigned char *t = sqlite3_column_text(s, i);
    return t != nullptr ? std::string((const char *)t, (size_t)sqlite3_column_bytes(s, i)) : std::string();
}

int column_index(sqlite3_stmt *s, const char *name)
{
    for (int i = 0; i < sqlite3_column_count(s); ++i)
        if (strcmp(sqlite3_column_name(s, i), name) == 0) return i;
    return -1;
}

std::string text_of(sqlite3_stmt *s, const char *name)
{
    const int i = column_index(s, name);
    return i >= 0 ? column_text(s, i) : std::string();
}

bool is_null(sqlite3_stmt *s, const char *name)
{
    const int i = column_index(s, name);
    return i < 0 || sqlite3_column_type(s, i) == SQLITE_NULL;
}

long long int_of(sqlite3_stmt *s, const char *name)
{
    const int i = column_index(s, name);
    return i >= 0 ? (long long)sqlite3_column_int64(s, i) : 0;
}

double real_of(sqlite3_stmt *s, const char *name)
{
    const int i = column_index(s, name);
    return i >= 0 ? sqlite3_column_double(s, i) : 0.0;
}

// What became of a run: a row still running whose process is gone (on this host) or that a later
// run of its station followed was cut.
std::string state_of(sqlite3_stmt *s, const std::string &host)
{
    const std::string state = text_of(s, "state");
    if (state == "ended") {
        if (int_of(s, "verdict_code") == 0) return "success";
        return int_of(s, "aborted") != 0 ? "aborted" : "failure";
    }
    if (state == "running") {
        const long long pid = int_of(s, "pid");
        const bool here = text_of(s, "host") == host;
        const bool alive = here && pid > 0 && (kill((pid_t)pid, 0) == 0 || errno == EPERM);
        if (int_of(s, "followed") != 0 || (here && !alive)) return "interrupted";
        return "running";
    }
    return state;
}

// ---- output formats ----

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char u[8];
                snprintf(u, sizeof u, "\\u%04x", c);
                out += u;
            } else {
                out += (char)c;
            }
        }
    }
    return out + "\"";
}

std::string json_value(sqlite3_stmt *s, int i)
{
    switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL: return "null";
    case SQLITE_INTEGER: return std::to_string((long long)sqlite3_column_int64(s, i));
    case SQLITE_FLOAT: {
        char number[40];
        snprintf(number, sizeof number, "%.9g", sqlite3_column_double(s, i));
        return number;
    }
    default: return json_string(column_text(s, i));
    }
}

// The row's columns as JSON members, without the braces; names in skip are left out.
std::string json_members(sqlite3_stmt *s, const std::vector<std::string> &skip = {})
{
    std::string out;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const std::string name = sqlite3_column_name(s, i);
        bool skipped = false;
        for (const std::string &k : skip) skipped = skipped || k == name;
        if (skipped) continue;
        if (!out.empty()) out += ",";
        out += json_string(name) + ":" + json_value(s, i);
    }
    return out;
}

std::string csv_field(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string csv_value(sqlite3_stmt *s, int i)
{
    return sqlite3_column_type(s, i) == SQLITE_NULL ? std::string() : csv_field(column_text(s, i));
}

// The runs' query: the columns of the row, its step count and whether a later run followed it.
const char kRunColumns[] =
    "SELECT r.*, (SELECT COUNT(*) FROM steps s WHERE s.run_id = r.run_id) AS steps_count,"
    " EXISTS (SELECT 1 FROM runs l WHERE l.run_id > r.run_id AND l.host = r.host) AS followed FROM runs r";

const char kStepColumns[] =
    "SELECT seq, script, kind, started_utc, node, unit, cpu, bootloader_version, hw_version, hw_code, cpu_type,"
    " device_name, flash_mode, variable, file_name, file_sha256, data_bytes, blocks_erased, entries, refused_lines,"
    " records, files_sent, files_unchanged, result_code, result_text, wall_s, bitrate_kbit, frames, bus_bits,"
    " bus_s, bus_share FROM steps WHERE run_id = ?1 ORDER BY seq";

// The rows of a run's steps or messages as JSON objects: query is prepared once and bound to each
// run in turn.
std::string json_rows(sqlite3_stmt *query, long long run_id)
{
    std::string out;
    if (query == nullptr) return out;
    sqlite3_reset(query);
    sqlite3_bind_int64(query, 1, run_id);
    while (sqlite3_step(query) == SQLITE_ROW) out += (out.empty() ? "{" : ",{") + json_members(query) + "}";
    return out;
}

// A run as one JSON object with its steps and messages.
class RunJson {
public:
    explicit RunJson(sqlite3 *db)
        : steps_(prepare(db, kStepColumns)),
          messages_(prepare(db, "SELECT seq, script, at_utc, text FROM messages WHERE run_id = ?1 ORDER BY seq"))
    {
    }
    std::string Of(sqlite3_stmt *run, const std::string &host)
    {
        const long long id = int_of(run, "run_id");
        return "{" + json_members(run, {"followed", "steps_count"}) + ",\"status\":" + json_string(state_of(run, host)) +
               ",\"steps\":[" + json_rows(steps_.get(), id) + "],\"messages\":[" + json_rows(messages_.get(), id) + "]}";
    }

private:
    Stmt steps_, messages_;
};

std::string shorten(const std::string &text, size_t width)
{
    return text.size() <= width ? text : text.substr(0, width - 1) + "~";
}

// ---- list ----

int list_runs(sqlite3 *db, const Arguments &args)
{
    std::string sql = kRunColumns;
    std::vector<std::string> where;
    if (args.failed)
        where.push_back("NOT (r.state = 'ended' AND r.verdict_code = 0)");
    if (!args.since.empty()) where.push_back("r.started_utc >= ?1");
    if (!args.archive.empty()) where.push_back("substr(r.archive_sha256, 1, length(?2)) = ?2");
    for (size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
    sql += " ORDER BY r.run_id DESC";
    if (args.last >= 0) sql += " LIMIT " + std::to_string(args.last);
    Stmt runs = prepare(db, sql);
    if (!runs) return kExitFailure;
    if (!args.since.empty()) sqlite3_bind_text(runs.get(), 1, args.since.c_str(), -1, SQLITE_TRANSIENT);
    if (!args.archive.empty()) sqlite3_bind_text(runs.get(), 2, args.archive.c_str(), -1, SQLITE_TRANSIENT);

    const std::string host = R8K2_RECORD_HostName();
    RunJson json(db);
    std::string out;
    if (args.format == Format::TABLE)
        out += "run   started (UTC)             state        code  mode      steps  wall s  entry / archive\n";
    bool header = false;
    int rc;
    while ((rc = sqlite3_step(runs.get())) == SQLITE_ROW) {
        sqlite3_stmt *r = runs.get();
        const std::string state = state_of(r, host);
        if (args.format == Format::JSON) {
            out += json.Of(r, host) + "\n";
        } else if (args.format == Format::CSV) {
            const int n = sqlite3_column_count(r);
            if (!header) {
                for (int i = 0; i < n; ++i) {
                    const std::string name = sqlite3_column_name(r, i);
                    if (name == "followed") continue;
                    out += (name == "steps_count" ? "steps" : name) + ",";
                }
                out += "status\n";
                header = true;
            }
            for (int i = 0; i < n; ++i) {
                if (strcmp(sqlite3_column_name(r, i), "followed") == 0) continue;
                out += csv_value(r, i) + ",";
            }
            out += state + "\n";
        } else {
            char line[512];
            const std::string code = is_null(r, "verdict_code") ? "-" : std::to_string(int_of(r, "verdict_code"));
            const std::string wall = is_null(r, "wall_s") ? "-" : std::to_string((long long)(real_of(r, "wall_s") + 0.5));
            snprintf(line, sizeof line, "%-5lld %-25s %-12s %5s  %-8s  %5lld  %6s  %s (%s %.12s)\n", int_of(r, "run_id"),
                     text_of(r, "started_utc").c_str(), state.c_str(), code.c_str(), text_of(r, "mode").c_str(),
                     int_of(r, "steps_count"), wall.c_str(), text_of(r, "entry").c_str(),
                     text_of(r, "archive_name").c_str(), text_of(r, "archive_sha256").c_str());
            out += line;
        }
        if (out.size() > 1 << 16) {
            fputs(out.c_str(), stdout);
            out.clear();
        }
    }
    fputs(out.c_str(), stdout);
    if (rc != SQLITE_DONE) {
        fprintf(stderr, "eol-report: %s\n", sqlite3_errmsg(db));
        return kExitFailure;
    }
    return kExitSuccess;
}

// ---- show ----

std::string device_of(sqlite3_stmt *s)
{
    std::string out;
    if (!is_null(s, "node")) out += "node " + std::to_string(int_of(s, "node"));
    if (!is_null(s, "unit")) out += std::string(out.empty() ? "" : " ") + "unit " + std::to_string(int_of(s, "unit"));
    if (!is_null(s, "cpu")) out += std::string(out.empty() ? "" : " ") + "cpu " + std::to_string(int_of(s, "cpu"));
    return out.empty() ? "-" : out;
}

std::string number_or_dash(sqlite3_stmt *s, const char *name, const char *format)
{
    if (is_null(s, name)) return "-";
    char text[40];
    snprintf(text, sizeof text, format, real_of(s, name));
    return text;
}

std::string percent_or_dash(sqlite3_stmt *s, const char *name)
{
    if (is_null(s, name)) return "-";
    char text[40];
    snprintf(text, sizeof text, "%.1f %%", real_of(s, name) * 100.0);
    return text;
}

int show_run(sqlite3 *db, const Arguments &args)
{
    Stmt run = prepare(db, std::string(kRunColumns) + " WHERE r.run_id = ?1");
    if (!run) return kExitFailure;
    sqlite3_bind_int64(run.get(), 1, args.run);
    const int rc = sqlite3_step(run.get());
    if (rc != SQLITE_ROW) {
        if (rc == SQLITE_DONE) fprintf(stderr, "eol-report: no run %lld in the record\n", args.run);
        else fprintf(stderr, "eol-report: %s\n", sqlite3_errmsg(db));
        return kExitFailure;
    }
    sqlite3_stmt *r = run.get();
    const std::string host = R8K2_RECORD_HostName();
    if (args.format == Format::JSON) {
        printf("%s\n", RunJson(db).Of(r, host).c_str());
        return kExitSuccess;
    }
    Stmt steps = prepare(db, kStepColumns);
    if (!steps) return kExitFailure;
    sqlite3_bind_int64(steps.get(), 1, args.run);
    if (args.format == Format::CSV) {
        bool header = false;
        while (sqlite3_step(steps.get()) == SQLITE_ROW) {
            const int n = sqlite3_column_count(steps.get());
            if (!header) {
                std::string line = "run";
                for (int i = 0; i < n; ++i) line += std::string(",") + sqlite3_column_name(steps.get(), i);
                printf("%s\n", line.c_str());
                header = true;
            }
            std::string line = std::to_string(args.run);
            for (int i = 0; i < n; ++i) line += "," + csv_value(steps.get(), i);
            printf("%s\n", line.c_str());
        }
        return kExitSuccess;
    }
    printf("run %lld: %s  %s", int_of(r, "run_id"), text_of(r, "entry").c_str(), state_of(r, host).c_str());
    if (!is_null(r, "verdict_code")) printf(" (code %lld)", int_of(r, "verdict_code"));
    printf("\n  started %s, ended %s, %s on %s, %s %s\n", text_of(r, "started_utc").c_str(),
           is_null(r, "ended_utc") ? "-" : text_of(r, "ended_utc").c_str(), text_of(r, "mode").c_str(),
           text_of(r, "host").c_str(), text_of(r, "program").c_str(), text_of(r, "version").c_str());
    printf("  archive %s, %lld bytes, sha256 %s\n", text_of(r, "archive_name").c_str(), int_of(r, "archive_size"),
           text_of(r, "archive_sha256").c_str());
    // Who signed the archive (a record from before signatures has no such column: "-").
    const std::string key_id = text_of(r, "archive_key_id");
    if (key_id.empty() || key_id == "unsigned")
        printf("  signature: %s\n", key_id.empty() ? "-" : "unsigned");
    else
        printf("  signature: key %s, trusted comment: %s\n", key_id.c_str(), text_of(r, "archive_trusted_comment").c_str());
    if (!text_of(r, "verdict_text").empty()) printf("  verdict: %s\n", text_of(r, "verdict_text").c_str());
    printf("step  kind                  device               file                      bytes  result                     wall s   bus s  bus share\n");
    while (sqlite3_step(steps.get()) == SQLITE_ROW) {
        sqlite3_stmt *s = steps.get();
        std::string file = text_of(s, "file_name");
        if (file.empty()) file = text_of(s, "variable");
        if (file.empty()) file = text_of(s, "device_name");
        const std::string bytes = is_null(s, "data_bytes") ? "-" : std::to_string(int_of(s, "data_bytes"));
        const std::string result = is_null(s, "result_code")
                                       ? "(cut)"
                                       : std::to_string(int_of(s, "result_code")) + " " + text_of(s, "result_text");
        printf("%4lld  %-20s  %-19s  %-24s  %6s  %-25s  %6s  %6s  %9s\n", int_of(s, "seq"),
               shorten(text_of(s, "kind"), 20).c_str(), shorten(device_of(s), 19).c_str(),
               shorten(file.empty() ? "-" : file, 24).c_str(), bytes.c_str(), shorten(result, 25).c_str(),
               number_or_dash(s, "wall_s", "%.3f").c_str(), number_or_dash(s, "bus_s", "%.3f").c_str(),
               percent_or_dash(s, "bus_share").c_str());
    }
    Stmt messages = prepare(db, "SELECT seq, script, text FROM messages WHERE run_id = ?1 ORDER BY seq");
    if (messages) {
        sqlite3_bind_int64(messages.get(), 1, args.run);
        bool first = true;
        while (sqlite3_step(messages.get()) == SQLITE_ROW) {
            if (first) printf("messages:\n");
            first = false;
            printf("  %s: %s\n", column_text(messages.get(), 1).c_str(), column_text(messages.get(), 2).c_str());
        }
    }
    return kExitSuccess;
}

// ---- timeline ----

// What is left of a wall time; a difference within the rounding of the figures shows as 0.
double rest_of(double wall, double accounted)
{
    const double rest = wall - accounted;
    return rest > -0.0005 && rest < 0.0005 ? 0.0 : rest;
}

// Time between steps shorter than this is not given a line of its own (it is in the totals).
constexpr double kGapLineS = 0.005;

int timeline_run(sqlite3 *db, const Arguments &args)
{
    Stmt run = prepare(db, "SELECT wall_s, state FROM runs WHERE run_id = ?1");
    if (!run) return kExitFailure;
    sqlite3_bind_int64(run.get(), 1, args.run);
    if (sqlite3_step(run.get()) != SQLITE_ROW) {
        fprintf(stderr, "eol-report: no run %lld in the record\n", args.run);
        return kExitFailure;
    }
    if (is_null(run.get(), "wall_s")) {
        fprintf(stderr, "eol-report: run %lld has not ended (%s): it has no timeline yet\n", args.run,
                text_of(run.get(), "state").c_str());
        return kExitFailure;
    }
    const double run_wall = real_of(run.get(), "wall_s");
    // A record written by a station before the timeline has no start_s column.
    Stmt steps = prepare(db, "SELECT seq, kind, node, unit, cpu, device_name, variable, file_name, wall_s, bus_s,"
                             " start_s, waits_s, waits FROM steps WHERE run_id = ?1 ORDER BY seq");
    if (!steps) {
        fprintf(stderr, "eol-report: this record was written before steps had their times from the run's start\n");
        return kExitFailure;
    }
    sqlite3_bind_int64(steps.get(), 1, args.run);
    printf("timeline of run %lld, seconds from its start: wall = bus busy + prescribed waits + rest\n", args.run);
    printf("     at  step  what                                             wall     bus   waits    rest  prescribed waits\n");
    double end_of_last = 0, steps_wall = 0, steps_bus = 0, steps_waits = 0, between = 0;
    auto gap_line = [&](double at, double gap, const char *what) {
        if (gap >= kGapLineS) printf("%7.3f     -  %-45s  %7.3f       -       -  %7.3f\n", at, what, gap, gap);
    };
    while (sqlite3_step(steps.get()) == SQLITE_ROW) {
        sqlite3_stmt *s = steps.get();
        if (is_null(s, "start_s") || is_null(s, "wall_s")) {
            printf("%7s  %4lld  %-45s  (no times: the step was cut)\n", "-", int_of(s, "seq"),
                   shorten(text_of(s, "kind"), 45).c_str());
            continue;
        }
        const double start = real_of(s, "start_s"), wall = real_of(s, "wall_s");
        const double bus = is_null(s, "bus_s") ? 0.0 : real_of(s, "bus_s");
        const double waits = is_null(s, "waits_s") ? 0.0 : real_of(s, "waits_s");
        const double gap = start - end_of_last;
        gap_line(end_of_last, gap, end_of_last == 0 ? "run start until the first step" : "script between steps");
        between += gap;
        std::string what = text_of(s, "kind") + " " + device_of(s);
        std::string file = text_of(s, "file_name");
        if (file.empty()) file = text_of(s, "variable");
        if (file.empty()) file = text_of(s, "device_name");
        if (!file.empty()) what += " " + file;
        printf("%7.3f  %4lld  %-45s  %7.3f  %6.3f  %6.3f  %6.3f  %s\n", start, int_of(s, "seq"),
               shorten(what, 45).c_str(), wall, bus, waits, rest_of(wall, bus + waits), text_of(s, "waits").c_str());
        end_of_last = start + wall;
        steps_wall += wall;
        steps_bus += bus;
        steps_waits += waits;
    }
    const double tail = run_wall - end_of_last;
    gap_line(end_of_last, tail, "last step until the run's end");
    between += tail;
    printf("steps        %-45s  %7.3f  %6.3f  %6.3f  %6.3f\n", "", steps_wall, steps_bus, steps_waits,
           rest_of(steps_wall, steps_bus + steps_waits));
    printf("between      %-45s  %7.3f       -       -  %6.3f\n", "script, extraction, start and end of the run", between,
           between);
    printf("run          %-45s  %7.3f  %6.3f  %6.3f  %6.3f\n", "", run_wall, steps_bus, steps_waits,
           rest_of(run_wall, steps_bus + steps_waits));
    return kExitSuccess;
}

}  // namespace

int main(int argc, char **argv)
{
    Arguments args;
    const int parsed = parse_arguments(argc, argv, &args);
    if (parsed < 0) return kExitSuccess;
    if (parsed != 0) return parsed;
    if (!args.root.empty()) setenv("QX5_ROOT", args.root.c_str(), 1);
    const std::string path = args.database.empty() ? R8K2_RECORD_GetPath() : args.database;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "eol-report: no record at %s\n", path.c_str());
        return kExitFailure;
    }
    // Read and write, so that a transaction cut by a power failure is rolled back before reading;
    // a medium that cannot be written is read as it is.
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(raw);
        raw = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    }
    Db db(raw);
    if (rc != SQLITE_OK) {
        fprintf(stderr, "eol-report: cannot open %s: %s\n", path.c_str(), sqlite3_errmsg(raw));
        return kExitFailure;
    }
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    // A whole listing is one read transaction: a run writing meanwhile cannot tear it.
    char *message = nullptr;
    if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, &message) != SQLITE_OK) {
        fprintf(stderr, "eol-report: %s\n", message != nullptr ? message : sqlite3_errmsg(db.get()));
        sqlite3_free(message);
        return kExitFailure;
    }
    const int status = args.show       ? show_run(db.get(), args)
                       : args.timeline ? timeline_run(db.get(), args)
                                       : list_runs(db.get(), args);
    sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
    return status;
}
