// The loader's screens: six browser layouts, the "devices" dialog, the execution screen with its
// verdict, the exit and goodbye screens, the frame with the physical keys and the loader's own
// start-up, and the table of texts (one file per screen group: qx5_loader_screen_parts.h). The
// physical keys and the touch buttons act through the same operator actions (up, down, back,
// enter, execute, abort, exit), each with its own guard. Everything here runs on the GUI thread;
// the run request and result are shared with the project task through the variables of
// qx5_loader_project.h, the run's entry and its abort through R8K2_EOL_support_functions.h.
#ifndef QX5_LOADER_SCREENS_H
#define QX5_LOADER_SCREENS_H

#include <stdint.h>

#include "qx5_display.h"

// Screen numbers (the values of qx5_screen).
#define QX5_SCR_800x600 0
#define QX5_SCR_800x480 1
#define QX5_SCR_640x480 2
#define QX5_SCR_480x272 3  // also the fallback
#define QX5_SCR_600x800 4
#define QX5_SCR_480x800 5
#define QX5_SCR_DIALOG 6
#define QX5_SCR_EXECUTE 7
#define QX5_SCR_EXIT 8
#define QX5_SCR_GOODBYE 9
#define QX5_SCR_SERIAL 10  // the machine's serial number, asked before a run when the archive says so
#define QX5_PRJ_SCREEN_COUNT 11
#define QX5_PRJ_BROWSER_COUNT 6

#define QX5_PRJ_TEXT_COUNT 17
#define QX5_PRJ_NO_ZIP_TEXT 15
#define QX5_PRJ_UNUSABLE_ZIP_TEXT 16
#define QX5_PRJ_FAILURE_TEXT "3lf script execution failure"
#define QX5_PRJ_SUCCESS_TEXT "3lf script executed successfully"
// The status line after a run the production record could not keep (the log says why).
#define QX5_PRJ_NOT_RECORDED_TEXT "run not recorded: see the log"
#define QX5_PRJ_LOG_FILE "/mnt/floppy/marlin.log"
#define QX5_PRJ_CMDLINE_FILE "/proc/cmdline"

// Physical keys F1 to F4: entries 0 to 3 of qx5_vela_keys.
#define QX5_PRJ_KEY_F1 0
#define QX5_PRJ_KEY_F2 1
#define QX5_PRJ_KEY_F3 2
#define QX5_PRJ_KEY_F4 3

extern int16_t previous_screen;  // the screen the dialog, execution and exit screens return to

// The screens, their storage, the frame and the texts, for qx5_disp_set_project.
extern const qx5_project_display qx5_loader_project_display;

// TRANSLATE: the text of index in language; null outside 0 to 15 or for a language other than 0.
const char *qx5_prj_translate(uint16_t index, uint16_t language);

// Size and grid rows of a browser screen (null for the other screens).
typedef struct qx5_browser_layout {
    const char *resolution;  // "800x600", as the kernel command line names it
    int32_t width, height;
    uint16_t grid_rows;
} qx5_browser_layout;
const qx5_browser_layout *qx5_browser_layout_of(int16_t screen);
// The browser screen chosen for the display (screen 3 until a choice was made).
int16_t qx5_prj_browser_screen(void);

// The browser screen for one line of the kernel command line, -1 when the line names no
// mxcfb video mode.
int16_t qx5_screen_for_cmdline_line(const char *line);
// Chooses the browser screen from the kernel command line (screen 3 when it cannot be read)
// and requests it; returns it.
int16_t qx5_set_correct_screen(void);

// The loader's start-up, run by the frame when it is created.
void qx5_loader_startup(void);

// A machine's serial number given on the command line (qx5_app --serial): the serial number
// prompt, when the archive asks for one, takes it the first time it shows as if it were scanned,
// so that a run without an operator does not wait there.
void qx5_loader_give_serial(const char *serial);

// How the goodbye screen ends the process (null restores qx5_end_process); tests replace it.
typedef void (*qx5_prj_exit_t)(int status);
void qx5_prj_set_exit(qx5_prj_exit_t exit_function);

// Exit during a run asks for the run's abort and shows the goodbye screen once the run has ended
// (its verdict logged), or after this many milliseconds when it has not (logged at level 1).
// The run's own deadlines end an aborted run well before.
#define QX5_PRJ_EXIT_WAIT_MS 60000u
// Another limit (0 restores QX5_PRJ_EXIT_WAIT_MS); tests shorten it.
void qx5_prj_set_exit_wait(uint32_t ms);

#endif
