// eol-report: reads the station's production record (the SQLite database every run of qx5_app and
// eol-run writes): lists runs, newest first, with filters, or shows one run with its steps. The
// database is only read; a run may be writing it meanwhile.
//
// Usage: eol-report [DATABASE] [--last N] [--failed] [--since DATE] [--archive SHA256] [--serial TEXT]
//                   [--json | --csv]
//        eol-report show RUN [DATABASE] [--values] [--json | --csv]
//        eol-report timeline RUN [DATABASE] [--svg FILE]
//        eol-report --pending [DATABASE] [--json | --csv]
//        eol-report sync [DATABASE] [--server URL]
// --server URL reads the central store (list, show, timeline) instead of a station's record, with
// --station ID for one station's runs. sync sends the record's queued runs to the central store
// ($QX5_RECORD_SERVER unless --server names it); --pending lists the runs that wait for it.
// DATABASE defaults to the station's: $QX5_RECORD_DB, else /mnt/floppy/marlin_runs.db below the
// terminal root (--root DIR, or QX5_ROOT). --json writes JSON lines, one object per run with its
// steps and messages (the hand-off to a factory's MES); --csv writes a header line and one row per
// run (list) or per step (show).
// Exit status: 0 done, 1 the database cannot be read or the run does not exist, 2 bad arguments.
#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "R8K2_RECORD.h"
#include "R8K2_RECORD_UPLOAD.h"
#include "qx5_timeline.h"
#include "qx5_tool_common.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
// A run writing the database holds it for a moment; a reader waits for it.
constexpr int kBusyTimeoutMs = 5000;

const char kUsage[] =
    "usage: eol-report [DATABASE] [--last N] [--failed] [--since DATE] [--archive SHA256] [--serial TEXT]\n"
    "                  [--json | --csv]\n"
    "       eol-report show RUN [DATABASE] [--values] [--json | --csv]\n"
    "       eol-report timeline RUN [DATABASE] [--svg FILE]\n"
    "       eol-report --pending [DATABASE] [--json | --csv]\n"
    "       eol-report sync [DATABASE] [--server URL]\n"
    "  Reads the station's production record: the runs, newest first (run, start in UTC, state,\n"
    "  code, mode, entry, archive, steps, wall time), or one run with its steps as a table (step,\n"
    "  device, file, bytes, result, wall s, bus s, bus share), the machine's serial number, the\n"
    "  values the steps wrote and the script read, and the script's messages.\n"
    "  timeline: where the run's time went, one line per step from the run's start: wall time,\n"
    "  bus busy time, the waits its procedure prescribes (pauses, deadlines that expired, boot\n"
    "  messages awaited; named by rule) and the rest; the time between steps; the totals. A run\n"
    "  on both CAN lines shows them side by side, each line's totals and the time both were busy.\n"
    "  --svg FILE        timeline: also draw it as an SVG picture (one lane per line, each step a\n"
    "                    bar split into bus busy, waits and rest, on one time axis)\n"
    "  DATABASE          default: $QX5_RECORD_DB, else /mnt/floppy/marlin_runs.db below the\n"
    "                    terminal root\n"
    "  --root DIR        the terminal root for the default database\n"
    "  --last N          only the N newest runs that pass the other filters\n"
    "  --failed          only runs that did not succeed (failed, aborted or interrupted)\n"
    "  --since DATE      only runs started at or after DATE: ISO 8601 in UTC, a date or a date\n"
    "                    and time with T or a blank (2026-12-13, 2026-12-13T08:00,\n"
    "                    2026-12-13 08:00:00; an offset such as +01:00 is taken into account)\n"
    "  --archive SHA256  only runs from the archive with this SHA-256 (a prefix is enough)\n"
    "  --serial TEXT     only runs of the machine with this serial number\n"
    "  --values          show: only the run's values (seq, source, step, name, value, time);\n"
    "                    with --csv one row per value\n"
    "  --json            JSON lines: one object per run with its steps, values and messages\n"
    "  --csv             a header line, then one row per run (list) or per step (show)\n"
    "  --server URL      read the central store (a libpq connection string or URL) instead of\n"
    "                    a record: its runs are numbered by their start; sync: the store to\n"
    "                    send to (default: $QX5_RECORD_SERVER)\n"
    "  --station ID      with --server: only the runs of this station\n"
    "  --pending         the runs queued for the central store and not sent: run, queued,\n"
    "                    state (pending or rejected), attempts, next try, the last error\n"
    "  sync              sends every queued run to the central store now; exit status 1 when\n"
    "                    the store could not be reached (the runs stay queued)\n"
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
    bool serial_given = false;
    std::string serial;
    bool values = false;
    Format format = Format::TABLE;
    std::string svg;
    bool sync = false;
    bool pending = false;
    std::string server;
    std::string station;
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

// Reads n decimal digits at *at (exactly n) into *value and moves past them.
bool digits(const char **at, int n, int *value)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (!isdigit((unsigned char)(*at)[i])) return false;
        v = v * 10 + ((*at)[i] - '0');
    }
    *at += n;
    *value = v;
    return true;
}

bool is_leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// An ISO 8601 date or date and time, in UTC unless it carries an offset: YYYY-MM-DD, then
// optionally "T" or a blank, hh:mm, :ss, a fraction, and Z or +hh:mm / -hh:mm. *utc gets the
// moment as the record writes its times (2026-12-13T08:00:00.000Z; a fraction to the
// millisecond), so that the two compare as texts. False for anything else.
bool parse_since(const char *text, std::string *utc)
{
    const char *at = text;
    int year, month, day, hour = 0, minute = 0, second = 0, ms = 0, offset_minutes = 0;
    if (!digits(&at, 4, &year) || *at++ != '-' || !digits(&at, 2, &month) || *at++ != '-' || !digits(&at, 2, &day))
        return false;
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0))
        return false;
    if (*at == 'T' || *at == ' ') {
        ++at;
        if (!digits(&at, 2, &hour) || *at++ != ':' || !digits(&at, 2, &minute)) return false;
        if (*at == ':') {
            ++at;
            if (!digits(&at, 2, &second)) return false;
            if (*at == '.' || *at == ',') {
                ++at;
                int scale = 100, figures = 0;
                for (; isdigit((unsigned char)*at); ++at, ++figures, scale /= 10) ms += (*at - '0') * scale;
                if (figures == 0) return false;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return false;
        if (*at == 'Z') {
            ++at;
        } else if (*at == '+' || *at == '-') {
            const int sign = *at++ == '-' ? -1 : 1;
            int oh, om;
            if (!digits(&at, 2, &oh) || *at++ != ':' || !digits(&at, 2, &om) || oh > 23 || om > 59) return false;
            offset_minutes = sign * (oh * 60 + om);
        }
    }
    if (*at != '\0') return false;
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const time_t moment = timegm(&tm) - (time_t)offset_minutes * 60;
    struct tm out;
    if (gmtime_r(&moment, &out) == nullptr) return false;
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", out.tm_year + 1900, out.tm_mon + 1,
             out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec, ms);
    *utc = buffer;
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
        } else if (a == "--pending") {
            args->pending = true;
        } else if (a == "--server" || a == "--station") {
            if (!has_value) return bad(a + " needs a value");
            (a == "--server" ? args->server : args->station) = argv[++i];
        } else if (a == "--values") {
            args->values = true;
        } else if (a == "--serial") {
            if (!has_value) return bad(a + " needs a value");
            args->serial_given = true;
            args->serial = argv[++i];
        } else if (a == "--last" || a == "--since" || a == "--archive" || a == "--root" || a == "--svg") {
            if (!has_value) return bad(a + " needs a value");
            const char *v = argv[++i];
            if (a == "--last" && !parse_count(v, &args->last)) return bad("--last needs a count");
            if (a == "--since" && !parse_since(v, &args->since))
                return bad("--since needs an ISO 8601 date or date and time in UTC (2026-12-13, 2026-12-13T08:00 or "
                           "2026-12-13 08:00:00), not \"" + std::string(v) + "\"");
            if (a == "--archive") {
                args->archive = v;
                for (char &c : args->archive) c = (char)tolower((unsigned char)c);
            }
            if (a == "--root") args->root = v;
            if (a == "--svg") args->svg = v;
        } else if (qx5tool::LooksLikeOption(argv[i])) {
            return bad("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (!args->station.empty() && args->server.empty()) return bad("--station reads the central store: give --server");
    if (args->pending && !args->server.empty()) return bad("--pending reads a station's record, not the central store");
    if (!positional.empty() && positional[0] == "sync") {
        args->sync = true;
        if (positional.size() > 2) return bad("one database at most");
        if (positional.size() == 2) args->database = positional[1];
        if (args->last >= 0 || args->failed || !args->since.empty() || !args->archive.empty() || args->pending ||
            args->format != Format::TABLE || !args->station.empty() || args->serial_given || args->values ||
            !args->svg.empty())
            return bad("sync takes a database and --server only");
        if (args->server.empty()) {
            const char *env = getenv(R8K2_RECORD_SERVER_VARIABLE);
            args->server = env != nullptr ? env : "";
        }
        if (args->server.empty()) return bad("sync needs a server: --server URL or $QX5_RECORD_SERVER");
    } else if (!positional.empty() && (positional[0] == "show" || positional[0] == "timeline")) {
        args->show = positional[0] == "show";
        args->timeline = !args->show;
        if (positional.size() < 2 || positional.size() > 3 || !parse_count(positional[1].c_str(), &args->run))
            return bad(positional[0] + " needs a run number");
        if (args->timeline && args->format != Format::TABLE) return bad("timeline is a table only");
        if (!args->timeline && !args->svg.empty()) return bad("--svg belongs to timeline");
        if (positional.size() == 3) args->database = positional[2];
        if (args->pending) return bad("--pending is a list of its own");
        if (args->last >= 0 || args->failed || !args->since.empty() || !args->archive.empty() || args->serial_given)
            return bad("the filters belong to the list, not to " + positional[0]);
        if (args->values && args->format == Format::JSON) return bad("--values is a table or CSV; --json has them");
    } else {
        if (!args->svg.empty()) return bad("--svg belongs to timeline");
        if (args->values) return bad("--values belongs to show");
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

// What became of a run: a row still running whose process no longer runs (on this host: the same
// process id in the same boot with the same start) was cut; on another host, a row followed by a
// later run of its own process, or by a run of a later boot, was cut.
std::string state_of(sqlite3_stmt *s, const std::string &host)
{
    const std::string state = text_of(s, "state");
    if (state == "ended") {
        if (int_of(s, "verdict_code") == 0) return "success";
        return int_of(s, "aborted") != 0 ? "aborted" : "failure";
    }
    if (state == "running") {
        if (text_of(s, "host") != host) return int_of(s, "followed") != 0 ? "interrupted" : "running";
        const R8K2_RECORD_Process process = {int_of(s, "pid"), text_of(s, "boot_id"),
                                             is_null(s, "process_start") ? -1 : int_of(s, "process_start")};
        return R8K2_RECORD_ProcessRuns(process) ? "running" : "interrupted";
    }
    return state;
}

// ---- output formats ----

// The length of the UTF-8 sequence at text[at] (1 to 4), 0 when the bytes there are not one:
// a stray continuation byte, a lead byte without its continuations, an overlong form, a
// surrogate or a code point beyond U+10FFFF.
size_t utf8_sequence(const std::string &text, size_t at)
{
    const unsigned char c = (unsigned char)text[at];
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1Fu;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0Fu;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07u;
    else return 0;
    if (at + n > text.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        const unsigned char k = (unsigned char)text[at + i];
        if ((k & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (k & 0x3Fu);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// A JSON string: always valid UTF-8. A byte that is no part of a UTF-8 sequence (a name a station
// of an earlier version kept in an archive's code page) becomes U+FFFD.
std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = (unsigned char)text[at];
        const size_t n = utf8_sequence(text, at);
        if (n == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (n > 1) {
            out.append(text, at, n);
            at += n;
            continue;
        }
        ++at;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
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

// Whether table has column in this record (a record of an earlier layout lacks later columns).
bool has_column(sqlite3 *db, const char *table, const char *column)
{
    sqlite3_stmt *raw = nullptr;
    const std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?1";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return false;
    Stmt stmt(raw);
    sqlite3_bind_text(stmt.get(), 1, column, -1, SQLITE_STATIC);
    return sqlite3_step(stmt.get()) == SQLITE_ROW;
}

// The runs' query: the columns of the row, its step count and whether a later run of its host
// shows that its process ended: a later run of the same process, or of a later boot. A record
// written before runs kept their process's boot and start is read with both empty.
std::string run_columns(sqlite3 *db)
{
    const std::string runs = has_column(db, "runs", "boot_id") && has_column(db, "runs", "process_start")
                                 ? "runs"
                                 : "(SELECT *, NULL AS boot_id, NULL AS process_start FROM runs)";
    return "SELECT r.*, (SELECT COUNT(*) FROM steps s WHERE s.run_id = r.run_id) AS steps_count,"
           " EXISTS (SELECT 1 FROM " + runs + " l WHERE l.run_id > r.run_id AND l.host = r.host AND"
           "  ((l.boot_id IS NOT NULL AND r.boot_id IS NOT NULL AND l.boot_id <> r.boot_id) OR"
           "   (l.pid = r.pid AND l.boot_id IS r.boot_id AND l.process_start IS r.process_start))) AS followed"
           " FROM " + runs + " r";
}

const char kStepColumns[] =
    "SELECT seq, script, kind, started_utc, node, unit, cpu, bootloader_version, hw_version, hw_code, cpu_type,"
    " device_name, flash_mode, variable, file_name, file_sha256, data_bytes, blocks_erased, entries, refused_lines,"
    " records, files_sent, files_unchanged, result_code, result_text, wall_s, bitrate_kbit, frames, bus_bits,"
    " bus_s, bus_share FROM steps WHERE run_id = ?1 ORDER BY seq";

// A run's values in order: the step's place in the run (empty for a value read outside a step).
// A record of a layout before values has none.
std::string values_query(sqlite3 *db)
{
    if (!has_column(db, "run_values", "value_id"))
        return "SELECT NULL AS seq, NULL AS source, NULL AS step, NULL AS name, NULL AS value, NULL AS at_utc"
               " WHERE ?1 IS NULL";
    return "SELECT v.seq, v.source, s.seq AS step, v.name, v.value, v.at_utc FROM run_values v"
           " LEFT JOIN steps s ON s.step_id = v.step_id WHERE v.run_id = ?1 ORDER BY v.seq";
}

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
          messages_(prepare(db, "SELECT seq, script, at_utc, text FROM messages WHERE run_id = ?1 ORDER BY seq")),
          values_(prepare(db, values_query(db)))
    {
    }
    std::string Of(sqlite3_stmt *run, const std::string &host)
    {
        const long long id = int_of(run, "run_id");
        return "{" + json_members(run, {"followed", "steps_count"}) + ",\"status\":" + json_string(state_of(run, host)) +
               ",\"steps\":[" + json_rows(steps_.get(), id) + "],\"values\":[" + json_rows(values_.get(), id) +
               "],\"messages\":[" + json_rows(messages_.get(), id) + "]}";
    }

private:
    Stmt steps_, messages_, values_;
};

std::string shorten(const std::string &text, size_t width)
{
    return text.size() <= width ? text : text.substr(0, width - 1) + "~";
}

// ---- list ----

int list_runs(sqlite3 *db, const Arguments &args)
{
    std::string sql = run_columns(db);
    std::vector<std::string> where;
    if (args.failed)
        where.push_back("NOT (r.state = 'ended' AND r.verdict_code = 0)");
    if (!args.since.empty()) where.push_back("r.started_utc >= ?1");
    if (!args.archive.empty()) where.push_back("substr(r.archive_sha256, 1, length(?2)) = ?2");
    // A record of a layout before serial numbers has no run of any machine.
    if (args.serial_given) where.push_back(has_column(db, "runs", "machine_serial") ? "r.machine_serial = ?3" : "?3 IS NULL");
    for (size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
    sql += " ORDER BY r.run_id DESC";
    if (args.last >= 0) sql += " LIMIT " + std::to_string(args.last);
    Stmt runs = prepare(db, sql);
    if (!runs) return kExitFailure;
    if (!args.since.empty()) sqlite3_bind_text(runs.get(), 1, args.since.c_str(), -1, SQLITE_TRANSIENT);
    if (!args.archive.empty()) sqlite3_bind_text(runs.get(), 2, args.archive.c_str(), -1, SQLITE_TRANSIENT);
    if (args.serial_given) sqlite3_bind_text(runs.get(), 3, args.serial.c_str(), -1, SQLITE_TRANSIENT);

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

// The run's values (query bound to the run): a table, under "values:" after the steps unless alone
// (--values), or CSV rows.
int show_values(sqlite3_stmt *values, const Arguments &args)
{
    bool first = true;
    while (sqlite3_step(values) == SQLITE_ROW) {
        const std::string step = sqlite3_column_type(values, 2) == SQLITE_NULL ? "-" : column_text(values, 2);
        if (args.format == Format::CSV) {
            if (first) printf("run,seq,source,step,name,value,at_utc\n");
            std::string line = std::to_string(args.run);
            for (int i = 0; i < 6; ++i) line += "," + csv_value(values, i);
            printf("%s\n", line.c_str());
        } else {
            if (first) printf(args.values ? "value  source   step  name = value\n" : "values:\n");
            printf("%s%5s  %-7s  %4s  %s = %s\n", args.values ? "" : "  ", column_text(values, 0).c_str(),
                   column_text(values, 1).c_str(), step.c_str(), column_text(values, 3).c_str(),
                   column_text(values, 4).c_str());
        }
        first = false;
    }
    if (first && args.format == Format::CSV) printf("run,seq,source,step,name,value,at_utc\n");
    return kExitSuccess;
}

int show_run(sqlite3 *db, const Arguments &args)
{
    Stmt run = prepare(db, run_columns(db) + " WHERE r.run_id = ?1");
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
    Stmt values = prepare(db, values_query(db));
    if (!values) return kExitFailure;
    sqlite3_bind_int64(values.get(), 1, args.run);
    if (args.values) return show_values(values.get(), args);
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
    const std::string serial = text_of(r, "machine_serial");
    printf("  machine: %s\n", serial.empty() ? "-" : serial.c_str());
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
    show_values(values.get(), args);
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
    // A record written by a station before the timeline has no start_s column; one written before
    // the two lines has no line column: every step ran on line 0.
    const std::string line = has_column(db, "steps", "line") ? "coalesce(line, 0)" : "0";
    Stmt query = prepare(db, "SELECT seq, kind, node, unit, cpu, device_name, variable, file_name, wall_s, bus_s,"
                             " start_s, waits_s, waits, " + line + " AS line FROM steps WHERE run_id = ?1 ORDER BY seq");
    if (!query) {
        fprintf(stderr, "eol-report: this record was written before steps had their times from the run's start\n");
        return kExitFailure;
    }
    sqlite3_bind_int64(query.get(), 1, args.run);
    std::vector<qx5timeline::Step> steps;
    while (sqlite3_step(query.get()) == SQLITE_ROW) {
        sqlite3_stmt *s = query.get();
        qx5timeline::Step step;
        step.seq = int_of(s, "seq");
        step.line = int_of(s, "line") == 1 ? 1 : 0;
        step.what = text_of(s, "kind");
        if (!is_null(s, "start_s") && !is_null(s, "wall_s")) {
            step.what += " " + device_of(s);
            std::string file = text_of(s, "file_name");
            if (file.empty()) file = text_of(s, "variable");
            if (file.empty()) file = text_of(s, "device_name");
            if (!file.empty()) step.what += " " + file;
            step.timed = true;
            step.start = real_of(s, "start_s");
            step.wall = real_of(s, "wall_s");
            step.bus = is_null(s, "bus_s") ? 0.0 : real_of(s, "bus_s");
            step.waits = is_null(s, "waits_s") ? 0.0 : real_of(s, "waits_s");
            step.waits_text = text_of(s, "waits");
        }
        steps.push_back(step);
    }
    if (!args.svg.empty()) {
        const std::string picture = qx5timeline::Svg(args.run, run_wall, steps);
        FILE *f = fopen(args.svg.c_str(), "w");
        const bool written = f != nullptr && fwrite(picture.data(), 1, picture.size(), f) == picture.size();
        if (f != nullptr && fclose(f) != 0) f = nullptr;
        if (!written || f == nullptr) {
            fprintf(stderr, "eol-report: cannot write %s: %s\n", args.svg.c_str(), strerror(errno));
            return kExitFailure;
        }
    }
    if (qx5timeline::TwoLines(steps)) {
        fputs(qx5timeline::SideBySide(args.run, run_wall, steps).c_str(), stdout);
        return kExitSuccess;
    }
    printf("timeline of run %lld, seconds from its start: wall = bus busy + prescribed waits + rest\n", args.run);
    printf("     at  step  what                                             wall     bus   waits    rest  prescribed waits\n");
    double end_of_last = 0, steps_wall = 0, steps_bus = 0, steps_waits = 0, between = 0;
    auto gap_line = [&](double at, double gap, const char *what) {
        if (gap >= kGapLineS) printf("%7.3f     -  %-45s  %7.3f       -       -  %7.3f\n", at, what, gap, gap);
    };
    for (const qx5timeline::Step &s : steps) {
        if (!s.timed) {
            printf("%7s  %4lld  %-45s  (no times: the step was cut)\n", "-", s.seq, shorten(s.what, 45).c_str());
            continue;
        }
        const double gap = s.start - end_of_last;
        gap_line(end_of_last, gap, end_of_last == 0 ? "run start until the first step" : "script between steps");
        between += gap;
        printf("%7.3f  %4lld  %-45s  %7.3f  %6.3f  %6.3f  %6.3f  %s\n", s.start, s.seq, shorten(s.what, 45).c_str(),
               s.wall, s.bus, s.waits, qx5timeline::Rest(s.wall, s.bus + s.waits), s.waits_text.c_str());
        end_of_last = s.start + s.wall;
        steps_wall += s.wall;
        steps_bus += s.bus;
        steps_waits += s.waits;
    }
    const double tail = run_wall - end_of_last;
    gap_line(end_of_last, tail, "last step until the run's end");
    between += tail;
    printf("steps        %-45s  %7.3f  %6.3f  %6.3f  %6.3f\n", "", steps_wall, steps_bus, steps_waits,
           qx5timeline::Rest(steps_wall, steps_bus + steps_waits));
    printf("between      %-45s  %7.3f       -       -  %6.3f\n", "script, extraction, start and end of the run", between,
           between);
    printf("run          %-45s  %7.3f  %6.3f  %6.3f  %6.3f\n", "", run_wall, steps_bus, steps_waits,
           qx5timeline::Rest(run_wall, steps_bus + steps_waits));
    return kExitSuccess;
}

// ---- the queue for the central store ----

int list_pending(sqlite3 *db, const Arguments &args)
{
    if (!has_column(db, "outbox", "run_id")) return kExitSuccess;  // a record of a layout before the queue
    Stmt rows = prepare(db,
                        "SELECT o.run_id AS run, r.run_uuid, o.queued_utc, o.state, o.attempts, o.next_try_utc,"
                        " o.last_error FROM outbox o LEFT JOIN runs r USING (run_id) WHERE o.state <> 'sent'"
                        " ORDER BY o.queued_utc, o.run_id");
    if (!rows) return kExitFailure;
    std::string out;
    if (args.format == Format::TABLE)
        out += "run   queued (UTC)              state     tries  next try (UTC)            last error\n";
    bool header = false;
    int rc;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        sqlite3_stmt *r = rows.get();
        const int n = sqlite3_column_count(r);
        if (args.format == Format::JSON) {
            out += "{" + json_members(r) + "}\n";
        } else if (args.format == Format::CSV) {
            if (!header) {
                for (int i = 0; i < n; ++i) out += std::string(i > 0 ? "," : "") + sqlite3_column_name(r, i);
                out += "\n";
                header = true;
            }
            for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + csv_value(r, i);
            out += "\n";
        } else {
            // The server's words may come in several lines (libpq's hints): one row a run.
            std::string error;
            for (char c : text_of(r, "last_error")) {
                const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
                if (!blank) error += c;
                else if (!error.empty() && error.back() != ' ') error += ' ';
            }
            while (!error.empty() && error.back() == ' ') error.pop_back();
            char line[512];
            snprintf(line, sizeof line, "%-5lld %-25s %-9s %5lld  %-25s %s\n", int_of(r, "run"),
                     text_of(r, "queued_utc").c_str(), text_of(r, "state").c_str(), int_of(r, "attempts"),
                     is_null(r, "next_try_utc") ? "-" : text_of(r, "next_try_utc").c_str(), error.c_str());
            out += line;
        }
    }
    fputs(out.c_str(), stdout);
    if (rc != SQLITE_DONE) {
        fprintf(stderr, "eol-report: %s\n", sqlite3_errmsg(db));
        return kExitFailure;
    }
    return kExitSuccess;
}

int sync_record(const std::string &path, const Arguments &args)
{
    R8K2_RECORD_UPLOAD_Pass pass;
    const R8K2_ERR_t rc = R8K2_RECORD_UPLOAD_Sync(path, args.server, true, &pass);
    if (rc == R8K2_RECORD_ERR_FILE) {
        fprintf(stderr, "eol-report: cannot read or write the queue of %s\n", path.c_str());
        return kExitFailure;
    }
    printf("sent %d, rejected %d, waiting %d\n", pass.sent, pass.rejected, pass.waiting);
    if (rc != R8K2_SUCCESS) {
        fprintf(stderr, "eol-report: the central store did not take the runs: %s\n", pass.error.c_str());
        return kExitFailure;
    }
    return kExitSuccess;
}

// Whether the database can be read as it was opened (its write-ahead log's index may be missing).
bool readable(sqlite3 *db)
{
    return sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Opens the record for reading. Read and write where the medium allows, so that a transaction cut
// by a power failure is rolled back (or the write-ahead log's index made) before reading; else
// read only. The station keeps its record with a write-ahead log: read only, SQLite needs the
// log's index file (-shm) beside it or must be able to make it; on a medium that cannot be
// written and holds no log (-wal) the file alone is the whole record and is read as such.
Db open_record(const std::string &path)
{
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(raw);
        raw = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    }
    Db db(raw);
    if (rc == SQLITE_OK) sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    if (rc == SQLITE_OK && !readable(db.get()) && sqlite3_db_readonly(db.get(), "main") == 1 &&
        access((path + "-wal").c_str(), F_OK) != 0) {
        std::string uri = "file:";
        for (char c : path) {
            if (c == '%' || c == '?' || c == '#') {
                char escaped[4];
                snprintf(escaped, sizeof escaped, "%%%02X", (unsigned char)c);
                uri += escaped;
            } else {
                uri += c;
            }
        }
        uri += "?immutable=1";
        raw = nullptr;
        rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
        db.reset(raw);
        if (rc == SQLITE_OK) sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    }
    if (rc != SQLITE_OK) {
        fprintf(stderr, "eol-report: cannot open %s: %s\n", path.c_str(), db != nullptr ? sqlite3_errmsg(db.get()) : "out of memory");
        return Db();
    }
    return db;
}

}  // namespace

int main(int argc, char **argv)
{
    Arguments args;
    const int parsed = parse_arguments(argc, argv, &args);
    if (parsed < 0) return kExitSuccess;
    if (parsed != 0) return parsed;
    if (!args.root.empty()) setenv("QX5_ROOT", args.root.c_str(), 1);
    Db db;
    if (!args.server.empty() && !args.sync) {
        // The central store, copied for the reader into a database of the record's layout.
        sqlite3 *raw = nullptr;
        const int rc = sqlite3_open(":memory:", &raw);
        db.reset(raw);
        if (rc != SQLITE_OK || R8K2_RECORD_UPLOAD_Fetch(args.server, args.station, db.get()) != R8K2_SUCCESS) {
            fprintf(stderr, "eol-report: cannot read the central store\n");
            return kExitFailure;
        }
    }
    const std::string path = args.database.empty() ? R8K2_RECORD_GetPath() : args.database;
    struct stat st;
    if (db == nullptr && stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "eol-report: no record at %s\n", path.c_str());
        return kExitFailure;
    }
    if (args.sync) return sync_record(path, args);
    if (db == nullptr) db = open_record(path);
    if (db == nullptr) return kExitFailure;
    // A whole listing is one read transaction: a run writing meanwhile cannot tear it, and with the
    // record's write-ahead log it reads a snapshot that holds no write of the run up, however long
    // the listing takes to be read.
    char *message = nullptr;
    if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, &message) != SQLITE_OK) {
        fprintf(stderr, "eol-report: %s\n", message != nullptr ? message : sqlite3_errmsg(db.get()));
        sqlite3_free(message);
        return kExitFailure;
    }
    const int status = args.pending    ? list_pending(db.get(), args)
                       : args.show     ? show_run(db.get(), args)
                       : args.timeline ? timeline_run(db.get(), args)
                                       : list_runs(db.get(), args);
    sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
    return status;
}
