/*
 * Holds the loader project's shared variables and the routines that the runtime and the screens
 * call on them. qx5_prj_init_global_data sets the starting values. The grid units pass cells and
 * row colours through to the EOL GUI functions, and Opengrid lists the top level only once.
 * executescript is started from qx5_task_table and runs a requested run on the task's thread; it
 * stores the result before clearing exeflag, and only then counts the run in
 * qx5_prj_finished_runs.
 */
#include "qx5_loader_project.h"

#include <string.h>

#include "R8K2_EOL_support_functions.h"
#include "qx5_clock.h"

namespace prj {

std::atomic<BYTE> exeflag{0};
std::atomic<INT> eol_returnvalue{0};
std::atomic<INT> err{0};
std::atomic<UINT> percent{0};
STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> msg;
STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> callbackmsg;
STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> eolscrfilename;
STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> currpath;
STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> eol_cfg;
STRING1_STORAGE<QX5_PRJ_VERSION_CAPACITY> qx5_prj_version;
BYTE valid_zip_file = 0;
UINT gridrows = 0;
BYTE is_rootdir_set = 0;
INT togglecnt = 0;
BOOL backlight = 1;
BOOL buzzer = 0;

}  // namespace prj

std::atomic<uint32_t> qx5_task_run_time_executescript{0};
std::atomic<uint32_t> qx5_prj_finished_runs{0};

const qx5_task_table_entry_t qx5_task_table[] = {
    {1, 500, 0, executescript},
    {0, 0, 0, nullptr},
};

const qx5_string_variable_t qx5_prj_string_variables[] = {
    {&prj::msg, QX5_PRJ_STRING_CAPACITY, QX5_IEC_FALSE},
    {&prj::callbackmsg, QX5_PRJ_STRING_CAPACITY, QX5_IEC_FALSE},
    {&prj::eolscrfilename, QX5_PRJ_STRING_CAPACITY, QX5_IEC_FALSE},
    {&prj::currpath, QX5_PRJ_STRING_CAPACITY, QX5_IEC_FALSE},
    {&prj::eol_cfg, QX5_PRJ_STRING_CAPACITY, QX5_IEC_FALSE},
    {&prj::qx5_prj_version, QX5_PRJ_VERSION_CAPACITY, QX5_IEC_FALSE},
};
// Derived from the array's size, so an entry added above is counted without further change.
const size_t qx5_prj_string_variable_count = sizeof qx5_prj_string_variables / sizeof qx5_prj_string_variables[0];


void qx5_prj_init_global_data(void)
{
    prj::exeflag = 0;
    prj::eol_returnvalue = 0;
    prj::err = 0;
    prj::percent = 0;
    for (auto *s : {&prj::msg, &prj::callbackmsg, &prj::eolscrfilename, &prj::currpath}) qx5_prj_set_string(*s, "");
    qx5_prj_set_string(prj::eol_cfg, "../marlin_vela_cfg");
    qx5_prj_set_string(prj::qx5_prj_version, "");
    prj::valid_zip_file = 0;
    prj::gridrows = 0;
    prj::is_rootdir_set = 0;
    prj::togglecnt = 0;
    prj::backlight = 1;
    prj::buzzer = 0;
}

STRING1 *PopulateGrid(UINT row, UINT column)
{
    char text[QX5_PRJ_STRING_CAPACITY + 1];
    // A failed lookup gives an empty cell instead of whatever the buffer held.
    if (R8K2_EOL_GUI_PopulateGrid(row, column, prj::gridrows, text, sizeof text) != R8K2_SUCCESS) text[0] = '\0';
    return qx5_iec_new_string(text, strlen(text));
}

DWORD GridBackground(UINT row, UINT column)
{
    return R8K2_EOL_GUI_GridBackground(row, column) ? QX5_PRJ_SELECTED_ROW_COLOUR : QX5_PRJ_ROW_COLOUR;
}

void Opengrid(UINT rows)
{
    prj::gridrows = rows;
    // gridrows follows every call, but "." is listed only once, until qx5_prj_init_global_data
    // clears is_rootdir_set again.
    if (prj::is_rootdir_set) return;
    R8K2_EOL_GUI_PopulateFilenamesArray(".");
    prj::is_rootdir_set = 1;
}

void GetPrjVersion(void)
{
    qx5_prj_set_string(prj::qx5_prj_version, "1.0.5");
}

void executescript(void)
{
    // The measured time includes the run, so a cycle that ran one reports the whole run's length.
    const uint32_t start = qx5_get_system_ticks();
    if (prj::exeflag.load() == 1) {
        // Cleared before the run, so its status starts from zero rather than from the last run's
        // values.
        prj::err = 0;
        prj::percent = 0;
        const R8K2_ERR_t result = R8K2_EOL_GUI_RunMarlin();
        // The result is in place before the request is cleared, so that the screen never shows
        // the previous run's verdict for this one.
        prj::eol_returnvalue = (INT)result;
        prj::exeflag = 0;
        ++qx5_prj_finished_runs;
    }
    qx5_task_run_time_executescript = qx5_get_ms_since_start(start);
}
