// The operator's actions: up, down, back, enter, execute, abort and exit, each one function that
// the physical keys and the touch buttons call alike, each with its own guard.
#include "R8K2_EOL_support_functions.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_loader_screen_parts.h"
#include "qx5_outputs.h"
#include "qx5_clock.h"
#include "qx5_loader_tasks.h"
#include "qx5_tasks.h"

int16_t previous_screen = 0;

namespace qx5_loader {

namespace {

bool exit_pending = false;     // Exit was pressed during a run
uint32_t exit_pressed_at = 0;  // system ticks of that press
uint32_t exit_wait_ms = QX5_PRJ_EXIT_WAIT_MS;

// The screen shown stays: no switch asked for, not leaving.
bool settled() { return qx5_screen == qx5_current_screen && !exit_pending; }

void return_to_previous() { qx5_screen = previous_screen; }

void open_from_shown(int16_t screen)
{
    previous_screen = qx5_current_screen;
    qx5_screen = screen;
}


// Up one directory; at the top level the operator is asked whether to leave.
void browser_back()
{
    uint32_t action = 0;
    const R8K2_ERR_t err = R8K2_EOL_GUI_GoingBackOneDirectory(&action);
    if (err != R8K2_SUCCESS) R8K2_LOG_printf(1, "Going back one directory failed: %d\n", (int)err);
    else if (action == R8K2_EOL_GUI_ACTION_TOP_LEVEL) open_from_shown(QX5_SCR_EXIT);
}

// Enter on the browser's selection: a directory is entered, a "devices" directory asks, a script
// runs (neither of the last two while a run is in progress).
void browser_enter()
{
    uint32_t action = R8K2_EOL_GUI_ACTION_ENTERED;
    const R8K2_ERR_t err = R8K2_EOL_GUI_ManageEnterEvent(&action);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Enter failed: %d\n", (int)err);
    } else if (action == R8K2_EOL_GUI_ACTION_ASK_DEVICES) {
        if (!run_active()) open_from_shown(QX5_SCR_DIALOG);
    } else if (action == R8K2_EOL_GUI_ACTION_RUN_SCRIPT) {
        start_run();
    }
}

}  // namespace

// The selected entry becomes the run's entry now; the project task runs it.
void start_run()
{
    if (run_active()) return;
    // The dialog and the prompt return where they came from.
    const bool from_browser = qx5_current_screen != QX5_SCR_DIALOG && qx5_current_screen != QX5_SCR_SERIAL;
    if (archive_asks_serial && qx5_current_screen != QX5_SCR_SERIAL) {
        if (from_browser) previous_screen = qx5_current_screen;
        qx5_screen = QX5_SCR_SERIAL;
        return;
    }
    if (!R8K2_EOL_GUI_RequestRun()) {
        R8K2_LOG_printf(2, "Nothing to run\n");
        return;
    }
    if (from_browser) previous_screen = qx5_current_screen;
    qx5_screen = QX5_SCR_EXECUTE;
    hand_run_to_project_task();
}

void hand_run_to_project_task()
{
    prj::exeflag = 1;
    qx5_wake_task(QX5_SLOT_FIRST_PROJECT_TASK);
}

bool shown_is_browser() { return qx5_current_screen >= 0 && qx5_current_screen < QX5_PRJ_BROWSER_COUNT; }
bool run_active() { return prj::exeflag == 1; }
bool leaving() { return exit_pending; }

// The browser's list: on the browsers, and on the execution screen (no visible effect there).
void action_up()
{
    if (settled() && (shown_is_browser() || qx5_current_screen == QX5_SCR_EXECUTE)) R8K2_EOL_GUI_ScrollUp();
}
void action_down()
{
    if (settled() && (shown_is_browser() || qx5_current_screen == QX5_SCR_EXECUTE)) R8K2_EOL_GUI_ScrollDown();
}

// Browser: up one directory (the exit screen at the top). Dialog and exit screen: cancel, back
// to the screen they came from. Execution screen: after the run, back to the browser it was
// started from, as it was; during the run (only the key: the button is inactive) up one
// directory in the browser behind it, the exit screen at the top.
void action_back()
{
    if (!settled()) return;
    switch (qx5_current_screen) {
    case QX5_SCR_DIALOG:
    case QX5_SCR_EXIT: return_to_previous(); break;
    case QX5_SCR_SERIAL:
        // Back once the prompt was cancelled (while it asks, every key is text).
        if (serial_cancelled()) return_to_previous();
        break;
    case QX5_SCR_EXECUTE:
        if (run_active()) browser_back();
        else return_to_previous();
        break;
    default:
        if (shown_is_browser()) browser_back();
        break;
    }
}

// Browser and exit screen: Enter on the browser's selection. Dialog: enter the "devices"
// directory and show it.
void action_enter()
{
    if (!settled()) return;
    if (shown_is_browser() || qx5_current_screen == QX5_SCR_EXIT) {
        browser_enter();
    } else if (qx5_current_screen == QX5_SCR_DIALOG) {
        R8K2_EOL_GUI_EnterCurrentDir();
        return_to_previous();
    }
}

// Dialog: run the "devices" directory whole.
void action_execute()
{
    if (settled() && qx5_current_screen == QX5_SCR_DIALOG) start_run();
}

// Execution screen, while the run is asked for or in progress.
void action_abort()
{
    if (settled() && qx5_current_screen == QX5_SCR_EXECUTE && run_active()) R8K2_EOL_GUI_SetAbortFlag();
}

// Exit screen: the goodbye screen, which ends the process. During a run the run is aborted
// first; the goodbye screen follows once it has ended (follow_the_run_out).
void action_exit()
{
    if (!settled() || qx5_current_screen != QX5_SCR_EXIT) return;
    qx5_key_click_enable = 0;
    if (!run_active()) {
        qx5_screen = QX5_SCR_GOODBYE;
        return;
    }
    R8K2_LOG_printf(3, "exit during a run: the run is aborted first\n");
    R8K2_EOL_GUI_SetAbortFlag();
    exit_pending = true;
    exit_pressed_at = qx5_get_system_ticks();
}

void act(const qx5_indicator_Touch *button, void (*action)())
{
    if (button->press_started && button->enabled) action();
}

void follow_the_run_out()
{
    if (!exit_pending) return;
    if (!run_active()) {
        R8K2_LOG_printf(3, "exit: the run has ended (%d), marlin shuts down\n", (int)prj::eol_returnvalue);
    } else if (qx5_get_ms_since_start(exit_pressed_at) >= exit_wait_ms) {
        R8K2_LOG_printf(1, "exit: the run has not ended %u ms after its abort, marlin shuts down all the same\n",
                        (unsigned)exit_wait_ms);
        // Every wait of a run ends at its abort, so this is a run caught outside the library (a
        // shell command of the script): its log and its record get their verdict before the end.
        R8K2_EOL_GUI_EndRunAtExit();
    } else {
        return;
    }
    exit_pending = false;
    qx5_screen = QX5_SCR_GOODBYE;
}

void reset_actions() { exit_pending = false; }

}  // namespace qx5_loader

void qx5_prj_set_exit_wait(uint32_t ms) { qx5_loader::exit_wait_ms = ms != 0 ? ms : QX5_PRJ_EXIT_WAIT_MS; }
