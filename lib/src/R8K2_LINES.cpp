/*
 * Runs the units of a package on two CAN lines at once, one worker process per line.
 * R8K2_LINES_Units groups the package's scripts into units by their first directory and finds the
 * single line each unit's scripts connect to. R8K2_LINES_Plan turns the units, in order, into
 * stages: a run of placed units becomes one stage, and each unit that cannot be placed gets a
 * stage of its own. For a stage that uses both lines, R8K2_LINES_RunBoth spawns two workers, each
 * reached over a socket at descriptor 3. It turns their newline-ended reports into events, and
 * sends the one-byte stop "A" when the events ask for it.
 */
#include "R8K2_LINES.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "R8K2_EOL_API.h"
#include "R8K2_L5_Scan.h"
#include "R8K2_LuaRun.h"
#include "R8K2_VELALOADER.h"
#include "R8K2_WINLOADER.h"
#include "R8K2_ZIP.h"
#include "R8K2_log_file_lnx.h"

// Passed to posix_spawn so that each worker inherits this process's environment.
extern char **environ;

#ifndef R8K2_LINE_WORKER_BUILT
// The last choice of R8K2_LINES_WorkerProgram, used when no path was set, the environment names
// none and none sits beside the running program.
#define R8K2_LINE_WORKER_BUILT "eol-line-worker"
#endif

namespace {

constexpr R8K2_ERR_t kBadArgument = -3;
// The result of a worker that closed without its verdict after the stop was sent; kNoVerdict is
// used when no stop was sent.
constexpr R8K2_ERR_t kStopped = -144;
constexpr R8K2_ERR_t kNoVerdict = -180;
// The worker's end of its connection to the run.
constexpr int kWorkerFd = 3;
// Between two looks at the stop request while the workers run.
constexpr int kPollMs = 50;

// Guards worker_program between R8K2_LINES_SetWorkerProgram and R8K2_LINES_WorkerProgram.
std::mutex program_mutex;
std::string worker_program;

// Why the scripts of a unit keep it from a line, or empty with *line set.
std::string place(const std::vector<const R8K2_LINT_ScriptLines *> &scripts, int *line)
{
    *line = R8K2_LINES_ALONE;
    int found = R8K2_LINES_ALONE;
    for (const R8K2_LINT_ScriptLines *s : scripts) {
        if (s == nullptr) return "a script the check did not follow";
        if (s->local_display_update) return s->member + " updates the station's own display";
        if (s->connects.empty()) return s->member + " names no line (no Connect)";
        for (const R8K2_LINT_Connect &c : s->connects) {
            if (c.can_line == R8K2_LINT_LINE_UNKNOWN) return s->member + " connects to no CAN line";
            if (found != R8K2_LINES_ALONE && c.can_line != found) return "its scripts connect to both lines";
            found = c.can_line;
        }
    }
    *line = found;
    return std::string();
}

std::string worker_beside_program()
{
    char self[PATH_MAX];
    // readlink writes no terminating NUL, so one byte is kept free for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    self[n] = '\0';
    std::string dir(self);
    // Keeps the directory with its trailing slash, e.g. "/opt/eol/run" becomes "/opt/eol/".
    dir.resize(dir.rfind('/') + 1);
    const std::string beside = dir + "eol-line-worker";
    return access(beside.c_str(), X_OK) == 0 ? beside : std::string();
}

// A descriptor at 10 or above, so that placing the worker's end at 3 never finds it there.
int out_of_the_way(int fd)
{
    if (fd >= 10) return fd;
    // Takes the lowest free descriptor at 10 or above, close-on-exec like the socket, and closes
    // the old number.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return moved;
}

// One worker per line. pid stays -1 unless it was spawned, and fd is -1 once its end is closed.
// pending holds report text not yet ended by a newline. verdict and result are set by its 'D'
// report.
struct Worker {
    int line = 0;
    pid_t pid = -1;
    int fd = -1;
    std::string pending;
    bool verdict = false;
    R8K2_ERR_t result = 0;
};

// Starts the worker of one line with its units. False (logged) when it cannot be started.
bool start_worker(const R8K2_LINES_Setup &setup, const std::vector<R8K2_LINES_Unit> &units,
                  const std::vector<size_t> &sequence, Worker *w)
{
    std::vector<std::string> args = {R8K2_LINES_WorkerProgram(), "--line", std::to_string(w->line), "--archive",
                                     setup.archive, "--cfg-dir", setup.cfg_dir, "--memory-ini", setup.memory_ini,
                                     "--log", setup.log_path, "--verbose", std::to_string(setup.verbose)};
    // The record arguments are passed only for a run with an identifier above zero.
    if (setup.run_id > 0)
        for (const std::string &a : {std::string("--record"), setup.record_path, std::string("--run-id"),
                                     std::to_string(setup.run_id), std::string("--run-start-ns"),
                                     std::to_string(setup.run_start_ns)})
            args.push_back(a);
    // Each unit is passed as "--unit <index>", followed by one "--script" per script in its order,
    // so the worker runs them in the stage's sequence.
    for (size_t u : sequence) {
        args.push_back("--unit");
        args.push_back(std::to_string(u));
        for (const std::string &s : units[u].scripts) {
            args.push_back("--script");
            args.push_back(s);
        }
    }
    std::vector<char *> argv;
    // argv points into args, which must stay alive until posix_spawn has copied them.
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        R8K2_LOG_printf(1, "Error LINES: line %d: no connection for its worker: %s - error %d\n", w->line, strerror(errno),
                        kBadArgument);
        return false;
    }
    pair[0] = out_of_the_way(pair[0]);
    pair[1] = out_of_the_way(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the copy at 3 without close-on-exec, so only the worker's end survives exec;
    // both socket ends themselves close on exec.
    posix_spawn_file_actions_adddup2(&actions, pair[1], kWorkerFd);
    // Ctrl-C reaches the whole process group: the workers stop when the run tells them, never by it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // A signal mask survives exec, so the worker starts with SIGINT and SIGTERM blocked.
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    const int spawned = posix_spawn(&w->pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the worker's end so that the worker's exit reads as end of file on pair[0].
    close(pair[1]);
    if (spawned != 0) {
        close(pair[0]);
        w->pid = -1;
        R8K2_LOG_printf(1, "Error LINES: line %d: the worker %s cannot be started: %s - error %d\n", w->line, argv[0],
                        strerror(spawned), kBadArgument);
        return false;
    }
    w->fd = pair[0];
    R8K2_LOG_printf(3, "line %d: worker %d runs %zu unit(s)\n", w->line, (int)w->pid, sequence.size());
    return true;
}

// One report of a worker, handed to the events.
void take_report(Worker *w, const std::string &report, R8K2_LINES_Events *events)
{
    if (report.size() < 1) return;
    const char kind = report[0];
    // Reports are "<kind> <text>", so the text starts at index 2.
    const std::string rest = report.size() > 2 ? report.substr(2) : std::string();
    switch (kind) {
    case 'U': events->UnitStarted(w->line, (size_t)strtoul(rest.c_str(), nullptr, 10)); break;
    case 'S': events->Script(w->line, R8K2_LINES_Unescape(rest)); break;
    case 'M': events->Message(w->line, R8K2_LINES_Unescape(rest)); break;
    case 'W': events->ManualReset(w->line, rest == "1"); break;
    case 'P': {
        char *end = nullptr;
        // "P 40 -1 loading" gives percent 40, value -1 and text "loading"; strtol leaves end at
        // the space before the text.
        const unsigned percent = (unsigned)strtoul(rest.c_str(), &end, 10);
        const int value = (int)strtol(end, &end, 10);
        events->Status(w->line, percent, value, R8K2_LINES_Unescape(*end == ' ' ? end + 1 : end));
        break;
    }
    case 'E': {
        char *end = nullptr;
        const size_t unit = (size_t)strtoul(rest.c_str(), &end, 10);
        // "E 3 -80" ends unit 3 with code -80.
        events->UnitEnded(w->line, unit, (R8K2_ERR_t)strtol(end, nullptr, 10));
        break;
    }
    case 'D':
        w->verdict = true;
        w->result = (R8K2_ERR_t)strtol(rest.c_str(), nullptr, 10);
        break;
    default:
        R8K2_LOG_printf(2, "LINES: line %d: a report not understood: %s\n", w->line, report.c_str());
        break;
    }
}

// Reads what the worker wrote; false once it has closed its end.
bool read_reports(Worker *w, R8K2_LINES_Events *events)
{
    char buffer[4096];
    // One read per ready poll; a report split across reads waits in pending for its newline.
    const ssize_t n = read(w->fd, buffer, sizeof buffer);
    // An interrupted or empty read keeps the worker polled; end of file or any other error returns
    // false.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    w->pending.append(buffer, (size_t)n);
    // "U 2\nM hel" hands on "U 2" and keeps "M hel" until the rest arrives.
    for (size_t end; (end = w->pending.find('\n')) != std::string::npos;) {
        const std::string report = w->pending.substr(0, end);
        w->pending.erase(0, end + 1);
        take_report(w, report, events);
    }
    return true;
}

// The worker has closed its end: its process is waited for and its result settled.
void finish_worker(Worker *w, bool stopped)
{
    close(w->fd);
    w->fd = -1;
    int status = 0;
    // Reaps the worker, retrying when a signal interrupts the wait, so no zombie is left.
    while (waitpid(w->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A verdict already received stands, whatever the exit status; text left in pending is
    // dropped.
    if (w->verdict) return;
    w->result = stopped ? kStopped : kNoVerdict;
    if (WIFSIGNALED(status))
        R8K2_LOG_printf(1, "Error LINES: line %d: its worker ended without its verdict, by signal %d - error %d\n", w->line,
                        WTERMSIG(status), w->result);
    else
        R8K2_LOG_printf(1, "Error LINES: line %d: its worker ended without its verdict, exit status %d - error %d\n",
                        w->line, WEXITSTATUS(status), w->result);
}

}  // namespace

std::vector<R8K2_LINES_Unit> R8K2_LINES_Units(const std::string &entry, const std::vector<R8K2_LINT_ScriptLines> &lines)
{
    std::vector<R8K2_LINES_Unit> units;
    std::vector<std::vector<const R8K2_LINT_ScriptLines *>> found;
    const std::string prefix = entry + "/";
    for (const R8K2_LINT_ScriptLines &s : lines) {
        // Scripts outside entry keep their whole name, so their first path component becomes the
        // unit name.
        const std::string below =
            s.member.compare(0, prefix.size(), prefix) == 0 ? s.member.substr(prefix.size()) : s.member;
        const std::string name = below.substr(0, below.find('/'));
        // Units are runs of neighbouring scripts. "A/x", "A/y", "B/z", "A/w" give units A, B and A
        // again.
        if (units.empty() || units.back().name != name) {
            units.push_back(R8K2_LINES_Unit{name, {}, R8K2_LINES_ALONE, std::string()});
            found.emplace_back();
        }
        units.back().scripts.push_back(s.member);
        // Pointers into lines are used only within this call, by place below.
        found.back().push_back(&s);
    }
    for (size_t i = 0; i < units.size(); ++i) units[i].why_alone = place(found[i], &units[i].line);
    return units;
}

std::vector<R8K2_LINES_Stage> R8K2_LINES_Plan(const std::vector<R8K2_LINES_Unit> &units)
{
    std::vector<R8K2_LINES_Stage> plan;
    R8K2_LINES_Stage gathering{false, {}, {}};
    auto close_gathering = [&] {
        if (gathering.in_order.empty()) return;
        // The stage runs in parallel only when both lines have units. Then it keeps just the
        // per-line sequences; otherwise in_order gives the serial order.
        gathering.both_lines = !gathering.sequence[0].empty() && !gathering.sequence[1].empty();
        if (gathering.both_lines) gathering.in_order.clear();
        plan.push_back(gathering);
        gathering = R8K2_LINES_Stage{false, {}, {}};
    };
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i].line == 0 || units[i].line == 1) {
            gathering.sequence[units[i].line].push_back(i);
            gathering.in_order.push_back(i);
            continue;
        }
        close_gathering();
        plan.push_back(R8K2_LINES_Stage{false, {}, {i}});
    }
    close_gathering();
    return plan;
}

bool R8K2_LINES_UsesBothLines(const std::vector<R8K2_LINES_Stage> &plan)
{
    for (const R8K2_LINES_Stage &s : plan)
        if (s.both_lines) return true;
    return false;
}

void R8K2_LINES_SetWorkerProgram(const char *path)
{
    std::lock_guard<std::mutex> lock(program_mutex);
    worker_program = path != nullptr ? path : "";
}

std::string R8K2_LINES_WorkerProgram(void)
{
    {
        std::lock_guard<std::mutex> lock(program_mutex);
        // The lookup order is the set path, QX5_LINE_WORKER, a worker next to this program, then
        // the built-in name.
        if (!worker_program.empty()) return worker_program;
    }
    const char *env = getenv("QX5_LINE_WORKER");
    if (env != nullptr && env[0] != '\0') return env;
    const std::string beside = worker_beside_program();
    return beside.empty() ? R8K2_LINE_WORKER_BUILT : beside;
}

void R8K2_LINES_RunBoth(const R8K2_LINES_Setup &setup, const std::vector<R8K2_LINES_Unit> &units,
                       const R8K2_LINES_Stage &stage, R8K2_LINES_Events *events, R8K2_ERR_t results[2])
{
    Worker workers[2];
    bool stop_sent = false;
    for (int line = 0; line < 2; ++line) {
        workers[line].line = line;
        results[line] = R8K2_SUCCESS;
        // A line whose worker cannot start keeps -3 and is never polled, while the other line
        // still runs.
        if (!start_worker(setup, units, stage.sequence[line], &workers[line])) results[line] = kBadArgument;
    }
    for (;;) {
        struct pollfd fds[2];
        nfds_t n = 0;
        Worker *polled[2];
        for (Worker &w : workers)
            if (w.fd >= 0) {
                fds[n] = {w.fd, POLLIN, 0};
                polled[n++] = &w;
            }
        if (n == 0) break;
        // Waits at most 50 ms, so the stop request is checked even while neither worker writes.
        const int ready = poll(fds, n, kPollMs);
        for (nfds_t i = 0; ready > 0 && i < n; ++i) {
            if (fds[i].revents == 0) continue;
            // A worker that closes its end is finished at once; the loop ends when neither is left
            // open.
            if (!read_reports(polled[i], events)) finish_worker(polled[i], stop_sent);
        }
        if (!stop_sent && events->StopRequested()) {
            stop_sent = true;
            // The stop goes out once, only to workers still open; MSG_NOSIGNAL turns a closed peer
            // into an error instead of SIGPIPE.
            for (Worker &w : workers)
                if (w.fd >= 0 && send(w.fd, "A", 1, MSG_NOSIGNAL) != 1)
                    R8K2_LOG_printf(2, "LINES: line %d: the stop cannot be sent: %s\n", w.line, strerror(errno));
        }
    }
    // Only spawned workers replace their line's result.
    for (int line = 0; line < 2; ++line)
        if (workers[line].pid > 0) results[line] = workers[line].result;
}

void R8K2_LINES_InstallCallbacks(const R8K2_LINES_Callbacks &c)
{
    // The same status callback goes to the scan, the loaders, the zip and the three parameter and
    // calibration steps.
    for (auto setter : {R8K2_L5_Scan_SetStatusCallback, R8K2_WINLOADER_SetStatusCallback, R8K2_VELALOADER_SetStatusCallback,
                        R8K2_ZIP_SetStatusCallback, R8K2_EOL_Set_LoadParametersStatusCallback, R8K2_EOL_Set_SaveParametersStatusCallback,
                        R8K2_EOL_Set_CalibrationsStatusCallback})
        setter(c.status);
    R8K2_L5_Scan_SetManualResetCallback(c.manual_reset);
    R8K2_EOL_Set_API_Msg_Callback(c.message);
    R8K2_P3LF_SetActualScriptCallback(c.script);
    R8K2_SetStopCheck(c.stop);
}

std::string R8K2_LINES_Escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        // Backslash, newline and carriage return are escaped so that any text fits in one
        // newline-ended report.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string R8K2_LINES_Unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A final lone backslash is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        // Unknown escapes keep their second character, so "\\q" gives "q" and "a\\nb" gives a
        // newline between a and b.
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}
