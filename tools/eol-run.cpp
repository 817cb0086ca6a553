// eol-run: runs a configuration archive's script, or a "devices" directory of scripts, the way the
// station does, without its screens. The archive is opened as at the station's start-up (its
// configuration directory "marlin_vela_cfg" beside it is recreated, memory.ini and CPU.dat are
// read), the entry is selected in the browser and run through the same run control; what the
// execution screen would show is printed: script names, the scripts' messages, the status
// messages and the percentage. Ctrl-C asks the run to stop, as the screen's Abort key does; a
// second Ctrl-C ends the program at once.
//
// Usage: eol-run ARCHIVE [ENTRY] [--root DIR] [--record DATABASE] [--require-record] [--trusted-keys DIR]
//               [--serial TEXT]
//   ENTRY       a script or a "devices" directory of the archive; default: the entry named by the
//               archive's autorun.txt
//   --root DIR  the terminal root: the station's fixed paths (/dev/can0, /mnt/floppy/marlin.log)
//               are looked for below DIR (the simulated bench's root)
//   --record DATABASE  the production record (default: $QX5_RECORD_DB, else marlin_runs.db beside
//               the log); --require-record refuses to start a run that cannot be recorded
//   --trusted-keys DIR  the minisign public keys the archive's signature is checked against
//               (default: /etc/marlin/trusted-keys below the terminal root, as the station reads them)
//   --serial TEXT  the machine's serial number, kept in the run's record; required when the archive's
//               station.txt says "serial=required"
// On a terminal the status is one progress bar that is redrawn; otherwise every change is a line.
// A devices run whose units connect to both CAN lines runs both at once: each line's reports are
// lines of their own prefixed "line N: ", and each line's result comes before the verdict.
// The last line is the verdict. Exit status: 0 success, 1 failure (the code is in the last line),
// 2 bad arguments (usage, an archive that cannot be opened, an entry that cannot be run).
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_EOL_support_functions.h"
#include "R8K2_P3LF.h"
#include "R8K2_RECORD.h"
#include "R8K2_SIGN.h"
#include "R8K2_log_file_lnx.h"
#include "R8K2_support_functions.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kBarWidth = 30;
constexpr size_t kStatusTextWidth = 40;

const char kUsage[] =
    "usage: eol-run ARCHIVE [ENTRY] [--root DIR] [--record DATABASE] [--require-record]\n"
    "               [--trusted-keys DIR] [--serial TEXT]\n"
    "  Runs a script or a devices directory of a configuration archive as the station does,\n"
    "  without its screens: the archive is opened as at start-up, the files the run's scripts name\n"
    "  are checked (as eol-lint checks them) before the first frame, and the run's progress is\n"
    "  printed as the execution screen would show it. The last lines are the reason of a failure\n"
    "  (\"reason: ...\") and the verdict. Ctrl-C asks the run to stop, as the Abort key does.\n"
    "  ENTRY       a script or a devices directory of the archive; default: the entry that the\n"
    "              archive's autorun.txt names\n"
    "  --root DIR  the terminal root: /dev/can0, /mnt/floppy/marlin.log ... are looked for below DIR\n"
    "  --record DATABASE  the production record of the run (SQLite); default: $QX5_RECORD_DB, else\n"
    "              /mnt/floppy/marlin_runs.db (below the terminal root). A run that cannot be\n"
    "              recorded still runs; its verdict line ends with \"(not recorded)\"\n"
    "  --require-record  refuse to start (exit status 1) when the run cannot be recorded\n"
    "  --trusted-keys DIR  the public keys (minisign .pub files) the archive's signature\n"
    "              (ARCHIVE.minisig) is checked against; default: /etc/marlin/trusted-keys below the\n"
    "              terminal root. While no key is there the archive runs unsigned; else a signature\n"
    "              that does not verify refuses it (exit status 1) before anything is extracted\n"
    "  --serial TEXT  the serial number of the machine the run programs, kept in the run's\n"
    "              record (1 to 64 printable ASCII characters, blanks only inside); an archive\n"
    "              whose station.txt says serial=required is not run without it\n"
    "  -h, --help  this text\n"
    "  exit status: 0 success, 1 failure (the code is in the last line), 2 bad arguments, an\n"
    "  archive that cannot be opened or an entry that cannot be run\n";

struct Arguments {
    std::string archive;
    std::string entry;  // empty: the autorun entry
    std::string root;   // empty: the terminal root as the environment has it
    std::string record;  // empty: the record's default
    std::string trusted_keys;  // empty: the terminal root's trusted keys
    bool require_record = false;
    bool serial_given = false;
    std::string serial;
};

// 0 when the arguments are usable, else the exit status (the text is printed).
int parse_arguments(int argc, char **argv, Arguments *args)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return -1;
        }
        if (a == "--root") {
            if (i + 1 >= argc) {
                fprintf(stderr, "eol-run: --root needs a directory\n%s", kUsage);
                return kExitUsage;
            }
            args->root = argv[++i];
            continue;
        }
        if (a == "--record") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                fprintf(stderr, "eol-run: --record needs a database file\n%s", kUsage);
                return kExitUsage;
            }
            args->record = argv[++i];
            continue;
        }
        if (a == "--trusted-keys") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                fprintf(stderr, "eol-run: --trusted-keys needs a directory\n%s", kUsage);
                return kExitUsage;
            }
            args->trusted_keys = argv[++i];
            continue;
        }
        if (a == "--serial") {
            if (i + 1 >= argc) {
                fprintf(stderr, "eol-run: --serial needs the machine's serial number\n%s", kUsage);
                return kExitUsage;
            }
            std::string why;
            if (!R8K2_RECORD_SerialValid(argv[i + 1], &why)) {
                fprintf(stderr, "eol-run: --serial refused: %s\n", why.c_str());
                return kExitUsage;
            }
            args->serial_given = true;
            args->serial = argv[++i];
            continue;
        }
        if (a == "--require-record") {
            args->require_record = true;
            continue;
        }
        if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "eol-run: unknown option %s\n%s", a.c_str(), kUsage);
            return kExitUsage;
        }
        positional.push_back(a);
    }
    if (positional.empty() || positional.size() > 2) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    args->archive = positional[0];
    if (positional.size() == 2) args->entry = positional[1];
    return 0;
}

std::string directory_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// ---- what the execution screen would show ----

std::mutex output_mutex;
bool on_terminal = false;
bool bar_shown = false;
std::string last_bar;

template <typename Get>
std::string published(Get get)
{
    STRING1_STORAGE<R8K2_EOL_GUI_TEXT_CAPACITY> s{};
    s.s.maximum_length = R8K2_EOL_GUI_TEXT_CAPACITY;
    if (get(&s.s) != R8K2_SUCCESS) return std::string();
    return std::string(s.s.body, s.s.current_length);
}

// A line above the progress bar (terminal) or a line of its own.
void print_line(const std::string &line)
{
    if (on_terminal && bar_shown) fputs("\r\033[K", stdout);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    if (on_terminal && bar_shown) fputs(last_bar.c_str(), stdout);
    fflush(stdout);
}

// The progress bar on a terminal, redrawn in place.
void show_bar()
{
    const unsigned percent = std::min(R8K2_EOL_GUI_GetCallbackPercent(), 100u);
    const int value = R8K2_EOL_GUI_GetCallbackErr();
    const std::string text = published(R8K2_EOL_GUI_GetCallbackMsg);
    const int filled = (int)(percent * kBarWidth / 100);
    char head[64];
    snprintf(head, sizeof head, "[%s%s] %3u%% ", std::string(filled, '#').c_str(),
             std::string(kBarWidth - filled, '-').c_str(), percent);
    const std::string status = value != 0 ? "[error " + std::to_string(value) + "] " + text : text;
    const std::string bar = "\r\033[K" + std::string(head) + status.substr(0, kStatusTextWidth);
    if (bar == last_bar) return;
    last_bar = bar;
    bar_shown = true;
    fputs(bar.c_str(), stdout);
    fflush(stdout);
}

void watch(R8K2_EOL_GUI_Published_t what)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (on_terminal && what == R8K2_EOL_GUI_PUBLISHED_STATUS) {
        show_bar();
        return;
    }
    char line[2 * R8K2_EOL_GUI_TEXT_CAPACITY];
    if (R8K2_EOL_GUI_ProgressLine(what, line, sizeof line)) print_line(line);
}

void finish_bar()
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (on_terminal && bar_shown) fputs("\n", stdout);
    bar_shown = false;
}

// ---- the run ----

std::atomic<bool> run_done{false};
std::atomic<R8K2_ERR_t> run_result{0};

// Runs on a thread of its own, like the station's project task, so that Ctrl-C is taken by the
// main thread and never interrupts a transfer.
void run_selection()
{
    run_result = R8K2_EOL_GUI_RunMarlin();
    run_done = true;
}

// Waits for the run, turning Ctrl-C (and a termination request) into the abort request. Returns
// whether an abort was requested.
bool wait_for_run(const sigset_t &signals)
{
    bool aborted = false;
    const struct timespec poll = {0, 50 * 1000 * 1000};
    while (!run_done.load()) {
        const int sig = sigtimedwait(&signals, nullptr, &poll);
        if (sig != SIGINT && sig != SIGTERM) continue;
        if (aborted) {
            // A second request: stop waiting for the run to notice.
            fprintf(stderr, "eol-run: stopped\n");
            _exit(kExitFailure);
        }
        aborted = true;
        R8K2_EOL_GUI_SetAbortFlag();
        std::lock_guard<std::mutex> lock(output_mutex);
        print_line("abort requested");
    }
    return aborted;
}

}  // namespace

int main(int argc, char **argv)
{
    Arguments args;
    const int parsed = parse_arguments(argc, argv, &args);
    if (parsed < 0) return kExitSuccess;
    if (parsed != 0) return parsed;
    if (!args.root.empty()) {
        struct stat st;
        if (stat(args.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "eol-run: %s is not a directory\n", args.root.c_str());
            return kExitUsage;
        }
        setenv("QX5_ROOT", args.root.c_str(), 1);
    }
    on_terminal = isatty(STDOUT_FILENO) == 1;

    // Ctrl-C is collected by the main thread only; the run's thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // As the station's start-up: the log on the USB drive, the archive, the configuration
    // directory beside it with memory.ini and CPU.dat.
    R8K2_LOG_SetLogFilePath(R8K2_TerminalPath("/mnt/floppy/marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(4);
    R8K2_LOG_printf(3, "marlin has started\n");
    if (!args.trusted_keys.empty()) R8K2_SIGN_SetTrustedKeysDir(args.trusted_keys.c_str());
    const R8K2_ERR_t opened = R8K2_EOL_GUI_OpenCfgZipFile(args.archive.c_str());
    if (opened != R8K2_SUCCESS) {
        fprintf(stderr, "eol-run: cannot open the archive %s (error %d)\n", args.archive.c_str(), opened);
        return kExitUsage;
    }
    const std::string cfg_dir = directory_of(args.archive) + "/marlin_vela_cfg";
    const R8K2_ERR_t described = R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni(cfg_dir.c_str());
    if (described == R8K2_SIGN_ERR_REFUSED) {
        const R8K2_SIGN_Result_t signature = R8K2_EOL_GUI_GetArchiveSignature();
        fprintf(stderr, "eol-run: the archive %s is refused: %s (key %s); nothing was run\n", args.archive.c_str(),
                R8K2_SIGN_StateText(signature.state), signature.key_id.empty() ? "unknown" : signature.key_id.c_str());
        return kExitFailure;
    }
    if (R8K2_P3LF_GetCfgZipFile().empty()) {
        fprintf(stderr, "eol-run: the archive %s cannot be used: its memory.ini and CPU.dat cannot be read (error %d; see the log)\n",
                args.archive.c_str(), described);
        return kExitUsage;
    }

    const bool selected = args.entry.empty() ? R8K2_EOL_GUI_GetReadyForAutoRun("autorun.txt")
                                             : R8K2_EOL_GUI_SelectEntry(args.entry.c_str());
    if (!selected) {
        if (args.entry.empty())
            fprintf(stderr, "eol-run: %s names no runnable entry in autorun.txt\n", args.archive.c_str());
        else
            fprintf(stderr, "eol-run: %s is not a script or a devices directory of %s\n", args.entry.c_str(),
                    args.archive.c_str());
        return kExitUsage;
    }
    // The archive may ask for the machine's serial number before each run.
    if (R8K2_EOL_GUI_ArchiveAsksSerial() && !args.serial_given) {
        fprintf(stderr,
                "eol-run: the archive %s asks for the machine's serial number before a run: pass it with --serial "
                "TEXT; nothing was run\n",
                args.archive.c_str());
        return kExitUsage;
    }
    if (args.serial_given) R8K2_RECORD_SetMachineSerial(args.serial.c_str());
    // The run is asked for before its thread starts, so a Ctrl-C from now on belongs to it.
    R8K2_EOL_GUI_RequestRun();

    if (!args.record.empty()) R8K2_RECORD_SetPath(args.record.c_str());
    if (args.require_record && R8K2_RECORD_Check() != R8K2_SUCCESS) {
        fprintf(stderr, "eol-run: the run cannot be recorded in %s (see the log); not started\n",
                R8K2_RECORD_GetPath().c_str());
        return kExitFailure;
    }
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        print_line("run: " + (args.entry.empty() ? std::string("autorun.txt") : args.entry));
        if (args.serial_given) print_line("machine: " + args.serial);
    }
    R8K2_EOL_GUI_SetWatcher(watch);
    std::thread runner(run_selection);
    const bool aborted = wait_for_run(signals);
    runner.join();
    R8K2_EOL_GUI_SetWatcher(nullptr);
    finish_bar();

    const R8K2_ERR_t result = run_result.load();
    // A run of both lines: each line's result.
    for (uint32_t line = 0; line < 2; ++line) {
        const std::string text = published([line](STRING1 *dst) { return R8K2_EOL_GUI_GetLineVerdict(line, dst); });
        if (!text.empty()) printf("%s\n", text.c_str());
    }
    const char *unrecorded = R8K2_RECORD_RunRecorded() ? "" : " (not recorded)";
    if (R8K2_RECORD_RunRecorded()) printf("record: run %lld in %s\n", (long long)R8K2_RECORD_RunId(), R8K2_RECORD_GetPath().c_str());
    if (result == R8K2_SUCCESS) {
        printf("3lf script executed successfully%s\n", unrecorded);
        return kExitSuccess;
    }
    // What failed and why, as the execution screen shows it, on the line before the verdict.
    STRING1_STORAGE<R8K2_EOL_GUI_TEXT_CAPACITY> reason;
    reason.s.maximum_length = R8K2_EOL_GUI_TEXT_CAPACITY;
    reason.s.current_length = 0;
    if (R8K2_EOL_GUI_GetVerdictText(&reason.s) == R8K2_SUCCESS && reason.s.current_length > 0)
        printf("reason: %s\n", reason.s.body);
    printf("3lf script execution failure: error %d%s%s\n", result, aborted ? " (aborted)" : "", unrecorded);
    return kExitFailure;
}
