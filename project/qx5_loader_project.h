// The loader project: its global variables, the project task that runs what the screens asked
// for, and the task table the runtime starts it from.
//
// The run request, the run result and err/percent are shared between the GUI thread and the
// project task: the GUI thread sets exeflag, the task clears it and writes the others.
#ifndef QX5_LOADER_PROJECT_H
#define QX5_LOADER_PROJECT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "qx5_iec_strings.h"
#include "qx5_iec_types.h"
#include "qx5_tasks.h"

// Capacity of the project's string variables, and of its version line.
#define QX5_PRJ_STRING_CAPACITY 256
#define QX5_PRJ_VERSION_CAPACITY 20

// Puts text into a project string, cut to its capacity.
template <uint16_t N>
inline void qx5_prj_set_string(STRING1_STORAGE<N> &storage, const char *text)
{
    const size_t n = strnlen(text, N);
    storage.s.maximum_length = N;
    storage.s.current_length = (uint16_t)n;
    memcpy(storage.s.body, text, n);
    storage.s.body[n] = '\0';
}

// In a namespace of their own: names like err would otherwise meet the C library's.
namespace prj {

extern std::atomic<BYTE> exeflag;         // 1 from the run request until the task has run it
extern std::atomic<INT> eol_returnvalue;  // result of the last run
extern std::atomic<INT> err;              // error value of the last status report
extern std::atomic<UINT> percent;         // percentage of the last status report
extern STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> msg;             // message line of the execution screen
extern STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> callbackmsg;     // status message line
extern STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> eolscrfilename;  // name of the running script
extern STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> currpath;        // current-path line of the browser
extern STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> eol_cfg;         // the configuration directory
extern STRING1_STORAGE<QX5_PRJ_VERSION_CAPACITY> qx5_prj_version;
extern BYTE valid_zip_file;  // a configuration archive was found
extern UINT gridrows;        // visible rows of the browser grid
extern BYTE is_rootdir_set;  // the archive's top level has been listed
extern INT togglecnt;        // blink counter of the failure verdict
extern BOOL backlight;       // the display backlight, on at start; the frame drives it on change
extern BOOL buzzer;          // the buzzer setting, off at start; the frame drives it on change

}  // namespace prj

// The project task's own run time of its last cycle, in milliseconds.
extern std::atomic<uint32_t> qx5_task_run_time_executescript;
// Runs the project task has finished, counted after the result is stored and the request cleared:
// a watcher on another thread can tell a finished run from one not yet begun.
extern std::atomic<uint32_t> qx5_prj_finished_runs;

// The project's task table: executescript, priority 1, every 500 ms, no start delay.
extern const qx5_task_table_entry_t qx5_task_table[];

// The string variables with their declared sizes (for qx5_fix_string_sizes).
extern const qx5_string_variable_t qx5_prj_string_variables[];
extern const size_t qx5_prj_string_variable_count;

// Gives every project variable its initial value.
void qx5_prj_init_global_data(void);

// The project task: runs the selected entry when the screens asked for it, and records the result.
void executescript(void);

// Program units of the browser screens.
// Background colours of the grid rows.
#define QX5_PRJ_SELECTED_ROW_COLOUR 0xffff55u
#define QX5_PRJ_ROW_COLOUR 0xccffffu
// The text of a grid cell for gridrows visible rows, as a temporary string of the cycle.
STRING1 *PopulateGrid(UINT row, UINT column);
// The selected row's colour or the others'.
DWORD GridBackground(UINT row, UINT column);
// Takes the grid's row count; the first time, lists the archive's top level.
void Opengrid(UINT rows);
// Sets the project version line ("1.0.5").
void GetPrjVersion(void);

#endif
