// Both CAN lines at once: the units of a "devices" run placed on the line their scripts connect
// to, the plan of what runs at the same time, and the run of the two lines' sequences, each in a
// worker process of its own (the library's state is process-wide: each worker owns its line's
// state for its whole sequence, and a crash on one line cannot touch the other).
//
// Threads: the planning is pure; R8K2_LINES_RunBoth runs on the run's thread and calls its
// events there.
#ifndef R8K2_LINES_H
#define R8K2_LINES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "R8K2_LINT.h"
#include "R8K2_support_functions.h"

// A unit whose line cannot be told before it runs.
#define R8K2_LINES_ALONE (-1)

// A unit of a devices run: a directory below the entry (or a script directly in it) with its
// scripts in run order, the line they all connect to, or R8K2_LINES_ALONE and why.
struct R8K2_LINES_Unit {
    std::string name;
    std::vector<std::string> scripts;
    int line;
    std::string why_alone;
};

// The run's units in order from the run's scripts (archive paths below entry, in order) and what
// the check before the run found they connect to (the same scripts, R8K2_LINT_CheckRun). A
// script without a Connect, one that connects to no line or to both, a unit whose scripts
// connect to both lines, and one that updates the station's own display run alone.
std::vector<R8K2_LINES_Unit> R8K2_LINES_Units(const std::string &entry, const std::vector<R8K2_LINT_ScriptLines> &lines);

// One stage of the plan: the units of line 0 and of line 1 at the same time (both non-empty), or
// units one after the other in the run's own process (a unit that runs alone, or a stretch of
// units all on one line). Indexes into the units.
struct R8K2_LINES_Stage {
    bool both_lines;
    std::vector<size_t> sequence[2];  // both_lines: each line's units in order
    std::vector<size_t> in_order;     // otherwise: the units, one after the other
};

// The stages in the run's order: units are gathered by line until a unit that runs alone comes;
// it runs after all before it have ended, and before any after it starts.
std::vector<R8K2_LINES_Stage> R8K2_LINES_Plan(const std::vector<R8K2_LINES_Unit> &units);
// Whether any stage runs both lines at once (else the run is the one-line run it always was).
bool R8K2_LINES_UsesBothLines(const std::vector<R8K2_LINES_Stage> &plan);

// The worker program (the station's eol-line-worker): path when set; else $QX5_LINE_WORKER; else
// eol-line-worker beside the running program when there is one; else the one the build made.
void R8K2_LINES_SetWorkerProgram(const char *path);
std::string R8K2_LINES_WorkerProgram(void);

// What the run control hears of the workers; called on the run's thread.
class R8K2_LINES_Events {
public:
    virtual ~R8K2_LINES_Events() = default;
    virtual void UnitStarted(int line, size_t unit) = 0;
    virtual void Script(int line, const std::string &name) = 0;
    virtual void Status(int line, unsigned percent, int value, const std::string &text) = 0;
    virtual void Message(int line, const std::string &text) = 0;
    virtual void ManualReset(int line, bool waiting) = 0;
    virtual void UnitEnded(int line, size_t unit, R8K2_ERR_t result) = 0;
    // Asked while the workers run: true stops both lines.
    virtual bool StopRequested() = 0;
};

// What a worker needs of the run's process.
struct R8K2_LINES_Setup {
    std::string archive;     // the configuration archive to run from
    std::string cfg_dir;     // the run's configuration directory; each line extracts into its own below it
    std::string memory_ini;  // the device descriptions
    std::string log_path;
    int verbose;
    std::string record_path;  // empty with run_id 0: not recorded
    int64_t run_id;
    int64_t run_start_ns;
};

// Runs the stage's two sequences at the same time, one worker per line, until both have ended:
// a failure on one line ends that line's sequence, the other goes on to its end; a stop asked
// for ends both. results[line] gets each line's result: 0, the failing script's code, -144
// stopped, or -180 when the worker ended without its verdict (logged with how it ended), -3 when
// it could not be started.
void R8K2_LINES_RunBoth(const R8K2_LINES_Setup &setup, const std::vector<R8K2_LINES_Unit> &units,
                       const R8K2_LINES_Stage &stage, R8K2_LINES_Events *events, R8K2_ERR_t results[2]);

// The callbacks a run installs in every slot before its first script, in the run's process and
// in each line's worker alike: status (scan, boot-loader flashing, display update, archive,
// parameters, calibration), the scripts' messages, the script about to run, the manual-reset
// prompt, and the stop check of every wait.
struct R8K2_LINES_Callbacks {
    R8K2_StatusCallback_t status;
    int (*message)(const char *text);
    int (*script)(const char *name);
    void (*manual_reset)(bool waiting);
    R8K2_StopCheck_t stop;
};
void R8K2_LINES_InstallCallbacks(const R8K2_LINES_Callbacks &callbacks);

// The reports between a worker and the run: one line each, a letter, a blank and fields
// separated by blanks, the last field a text with backslash, line feed and carriage return
// escaped.
std::string R8K2_LINES_Escape(const std::string &text);
std::string R8K2_LINES_Unescape(const std::string &text);

#endif
