/*
 * Runs one CAN line's share of a run of both lines as a process of its own. It reads its line,
 * archive, directories and units from the arguments, prepares the line's own configuration
 * directory, archive and device descriptions, then runs each unit's scripts in order until the
 * first failure. Every library callback becomes a one-line report to the run on descriptor 3 (U,
 * E, P, M, S, W, then a final D with the verdict). The same callbacks poll that descriptor, so a
 * byte from the run, or its closing, stops the line. The stop flag is shared by both paths, and a
 * failed send sets it too.
 */
#include "R8K2_LINEWORKER.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "R8K2_LINES.h"
#include "R8K2_LuaRun.h"
#include "R8K2_P3LF.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_RECORD.h"
#include "R8K2_log_file_lnx.h"

namespace {

// Every report goes out on this descriptor and every stop check reads it; the usage text has the
// run hand it over.
constexpr int kRunFd = 3;  // the connection to the run
constexpr int kUsage = 2;
constexpr R8K2_ERR_t kStopped = -144;

// A unit as given by --unit: the index sent back in its U and E reports, and the scripts of the
// --script options that follow it.
struct Unit {
    size_t index;
    std::vector<std::string> scripts;
};

// line -1 fails parse unless --line is given; run_id 0 means the run's record is not joined.
struct Arguments {
    int line = -1;
    std::string archive, cfg_dir, memory_ini, log, record;
    int verbose = 3;
    int64_t run_id = 0, run_start_ns = 0;
    std::vector<Unit> units;
};

// Once set it stays set, so every later stop check and callback answer says stop.
std::atomic<bool> stop{false};

// The run asked for the stop, or is gone: either ends this line.
bool stop_requested()
{
    if (stop.load()) return true;
    char c;
    const ssize_t n = recv(kRunFd, &c, 1, MSG_DONTWAIT);
    // A byte (its value is not looked at), end of file, or any receive error other than
    // nothing-yet or an interrupt counts as a stop; MSG_DONTWAIT keeps the check from ever
    // blocking.
    if (n == 1 || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) stop = true;
    return stop.load();
}

void report(const std::string &text)
{
    const std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        // A partial send goes on from where it stopped and an interrupted one is retried;
        // MSG_NOSIGNAL turns a closed connection into an error instead of SIGPIPE.
        const ssize_t n = send(kRunFd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stop = true;  // the run is gone
            return;
        }
        done += (size_t)n;
    }
}

int answer()
{
    // Each callback answers -1 once a stop is due, else 0.
    return stop_requested() ? -1 : 0;
}

int status_callback(unsigned percent, int value, const char *text)
{
    // Percent 50, value 3 and text 'a b' give 'P 50 3 a b'; the text is escaped so a line feed in
    // it cannot split the report.
    report("P " + std::to_string(percent) + " " + std::to_string(value) + " " +
           R8K2_LINES_Escape(text != nullptr ? text : ""));
    R8K2_RECORD_Status(value, text);
    return answer();
}

int message_callback(const char *text)
{
    report("M " + R8K2_LINES_Escape(text != nullptr ? text : ""));
    R8K2_RECORD_Message(text);
    return answer();
}

int script_callback(const char *name)
{
    report("S " + R8K2_LINES_Escape(name != nullptr ? name : ""));
    R8K2_RECORD_Script(name);
    return answer();
}

void manual_reset_callback(bool waiting)
{
    report(waiting ? "W 1" : "W 0");
}

// Every option takes exactly one value, so an option left without one fails. A --script before any
// --unit is refused. Example: '--unit 4 --script a.3lf --script b.3lf' gives unit 4 with two
// scripts. A non-numeric --line reads as 0 through atoi.
bool parse(int argc, char **argv, Arguments *a)
{
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (opt == "--line") a->line = atoi(value.c_str());
        else if (opt == "--archive") a->archive = value;
        else if (opt == "--cfg-dir") a->cfg_dir = value;
        else if (opt == "--memory-ini") a->memory_ini = value;
        else if (opt == "--log") a->log = value;
        else if (opt == "--verbose") a->verbose = atoi(value.c_str());
        else if (opt == "--record") a->record = value;
        else if (opt == "--run-id") a->run_id = strtoll(value.c_str(), nullptr, 10);
        else if (opt == "--run-start-ns") a->run_start_ns = strtoll(value.c_str(), nullptr, 10);
        else if (opt == "--unit") a->units.push_back(Unit{(size_t)strtoul(value.c_str(), nullptr, 10), {}});
        else if (opt == "--script" && !a->units.empty()) a->units.back().scripts.push_back(value);
        else return false;
    }
    return (a->line == 0 || a->line == 1) && !a->archive.empty() && !a->cfg_dir.empty() && !a->units.empty();
}

// The line's sequence: each unit's scripts in order; a failure ends the sequence.
R8K2_ERR_t run_sequence(const Arguments &a)
{
    for (const Unit &u : a.units) {
        // The stop is checked before each unit; a stop during a script shows as that script's
        // result, which main turns into kStopped.
        if (stop_requested()) return kStopped;
        report("U " + std::to_string(u.index));
        R8K2_ERR_t result = R8K2_SUCCESS;
        for (const std::string &script : u.scripts) {
            result = R8K2_P3LF_RunProgram(script.c_str());
            if (result != R8K2_SUCCESS) break;
        }
        report("E " + std::to_string(u.index) + " " + std::to_string(result));
        if (result != R8K2_SUCCESS) return result;
    }
    return R8K2_SUCCESS;
}

}  // namespace

int R8K2_LINEWORKER_Main(int argc, char **argv)
{
    // Ctrl-C belongs to the run, which tells the line to stop.
    signal(SIGINT, SIG_IGN);
    static const char kText[] =
        "usage: eol-line-worker --line 0|1 --archive ZIP --cfg-dir DIR --memory-ini FILE --log FILE\n"
        "       [--verbose N] [--record DB --run-id N --run-start-ns N] (--unit N (--script ENTRY)...)...\n"
        "  Runs one CAN line's units for a run of both lines; started by the run, which it reports to\n"
        "  on descriptor 3 and which stops it there.\n"
        "  exit status: 0 the line's verdict was reported, 2 bad arguments\n";
    // --help is taken only as the sole argument.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kText, stdout);
        return 0;
    }
    Arguments a;
    // Bad arguments print the usage to stderr and exit 2 without any report on descriptor 3.
    if (!parse(argc, argv, &a)) {
        fputs(kText, stderr);
        return kUsage;
    }
    R8K2_LOG_SetLogFilePath(a.log.c_str());
    R8K2_LOG_SetVerboseLevel(a.verbose);
    const std::string mark = "[line " + std::to_string(a.line) + "] ";
    R8K2_LOG_SetMark(mark.c_str());
    // Installed before any script, so every status, message and wait of the sequence reaches the
    // run.
    R8K2_LINES_InstallCallbacks({status_callback, message_callback, script_callback, manual_reset_callback, stop_requested});

    // The line's own configuration directory: the other line extracts its files at the same time.
    const std::string dir = a.cfg_dir + "/.line" + std::to_string(a.line);
    R8K2_ERR_t result = R8K2_SUCCESS;
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        R8K2_LOG_printf(1, "Error LINES: cannot create %s: %s - error %d\n", dir.c_str(), strerror(errno), -112);
        result = -112;
    }
    if (result == R8K2_SUCCESS) {
        R8K2_P3LF_SetEolCfgDir(dir.c_str());
        result = R8K2_P3LF_SetCfgZipFileAndOpenIt(a.archive.c_str());
    }
    // An empty --memory-ini skips the device descriptions.
    if (result == R8K2_SUCCESS && !a.memory_ini.empty()) result = R8K2_PMEMINI_ParseFile(a.memory_ini.c_str());
    if (result != R8K2_SUCCESS) R8K2_LOG_printf(1, "Error LINES: the line cannot be prepared - error %d\n", result);
    // The record is joined even when preparation failed, so LeaveRun still gets the failure.
    if (a.run_id > 0) R8K2_RECORD_JoinRun(a.record.c_str(), a.run_id, a.line, a.run_start_ns);
    if (result == R8K2_SUCCESS) result = run_sequence(a);
    // Any failure seen once a stop is due is reported as kStopped rather than as the script's own
    // code.
    if (result != R8K2_SUCCESS && stop_requested() && result != kStopped) result = kStopped;
    if (a.run_id > 0) R8K2_RECORD_LeaveRun(result);
    report("D " + std::to_string(result));
    // Exit 0 even when the verdict could not be sent; the run then sees the connection end without
    // a D report.
    return 0;
}
