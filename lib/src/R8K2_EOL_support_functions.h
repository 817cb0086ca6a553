// The loader's front end below the screens: finding and opening the configuration archive and
// preparing the configuration directory; the file browser over the archive (current directory,
// listed names, selection and scroll position remembered per directory); running the selection
// with the front end's callbacks installed; the run's published status and the operator's abort.
//
// Threads: the browser operations run on the GUI thread, the run and the callbacks on the project
// task's thread; the published status and the abort flag are written by one side and read by
// the other.
#ifndef R8K2_EOL_SUPPORT_FUNCTIONS_H
#define R8K2_EOL_SUPPORT_FUNCTIONS_H

#include <stddef.h>
#include <stdint.h>

#include "R8K2_SIGN.h"
#include "R8K2_support_functions.h"

// Capacity of the texts published for the screens.
#define R8K2_EOL_GUI_TEXT_CAPACITY 255u

// What Enter and Back mean for the screens.
#define R8K2_EOL_GUI_ACTION_ENTERED 0u      // the browser entered the directory
#define R8K2_EOL_GUI_ACTION_ASK_DEVICES 1u  // a runnable "devices" directory: run it whole or enter it
#define R8K2_EOL_GUI_ACTION_RUN_SCRIPT 2u   // a script: run it
#define R8K2_EOL_GUI_ACTION_TOP_LEVEL 3u    // Back at the top level: the operator may leave

// ---- the configuration archive and directory ----

// Several configuration archives on the drive: the station opens none of them.
#define R8K2_EOL_ERR_SEVERAL_ARCHIVES ((R8K2_ERR_t)-195)
// The archive's station settings (station.txt) are refused: none of its runs starts.
#define R8K2_EOL_ERR_STATION_SETTINGS ((R8K2_ERR_t)-196)

// Looks for dir/marlin_vela_*_cfg.zip and opens the one match as the configuration archive.
// -112 when nothing matches or the match cannot be read; -195 when several match (none is
// opened: choosing by name order would program with whatever was left on the drive; the log
// lists them); else the result of opening it. The directory part is taken literally, only the
// file name is a pattern.
R8K2_ERR_t R8K2_P3LF_LookForMarlinConfigurationZipFile(const char *dir);

// The line about the archive for the screens, cut to size - 1: the file name of the archive
// opened (once its copy is taken, followed by " (unsigned)" or " (signed KEYID)"); after -195,
// that several were found and which (as far as the line allows); after a refused signature the
// file name, ": " and the reason in words (R8K2_SIGN_StateText); empty when none was looked for
// or found, or when the archive cannot be used for another reason.
void R8K2_EOL_GUI_GetArchiveLine(char *text, size_t size);

// The outcome of the last signature check of a copy (state, key id, trusted comment); state
// R8K2_SIGN_UNSIGNED with empty texts before any.
R8K2_SIGN_Result_t R8K2_EOL_GUI_GetArchiveSignature(void);

// Makes path the configuration archive, as the start-up does with the archive it found. The
// browser starts afresh at the top level (nothing listed yet, nothing remembered). While the
// terminal trusts a key (R8K2_SIGN_GetTrustedKeysDir holds a key file) nothing of path is read
// yet: the archive opens only as its checked copy (R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni).
R8K2_ERR_t R8K2_EOL_GUI_OpenCfgZipFile(const char *path);

// Removes dir with everything below it (a link is removed, never followed), creates it again
// (mode 0777) and extracts the current archive's (R8K2_P3LF_GetCfgZipFile) top-level memory.ini
// and CPU.dat into it, only when both are there. 0, -112 when one is missing, no archive is open
// or dir cannot be made, or the error of listing or extracting the archive.
// When the current archive is the one R8K2_EOL_GUI_OpenCfgZipFile was given, it is first read
// once into the station's copy (dir/.archive/NAME), the copy is checked against the signature
// beside the original (NAME.minisig) and the trusted keys (R8K2_SIGN), and the copy becomes the
// current archive: every later listing and extraction reads only it. A signature that refuses
// the archive closes it before anything is extracted: R8K2_SIGN_ERR_REFUSED (-197), logged with
// the reason and the key id.
R8K2_ERR_t R8K2_P3LF_LookForMemoryIniCpuDatInZipFileAndInflateThem(const char *dir);

// Makes dir the configuration directory, prepares it as above and parses its memory.ini. Only
// when the archive does not hold both files is the working directory's memory.ini parsed
// instead (-112 when that is unreadable). Any other failure (a damaged member, a description
// that does not parse, a directory that cannot be made) is logged at level 1 and closes the
// archive (R8K2_P3LF_CloseCfgZipFile: nothing lists or runs); its code is returned.
R8K2_ERR_t R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni(const char *dir);

// ---- the browser (GUI thread) ----

// Lists dir of the archive ("." the top level) and makes it the current directory. Listing
// another directory than the current one (the top level after an autorun) selects its first
// row; the selection never lies beyond the list. 0; -3 for null.
R8K2_ERR_t R8K2_EOL_GUI_PopulateFilenamesArray(const char *dir);

// The text of a grid cell (the grid has one column of names), cut to size - 1 and terminated;
// keeps the selection within the rows visible. 0; -3 for a null or zero-size destination.
R8K2_ERR_t R8K2_EOL_GUI_PopulateGrid(uint32_t row, uint32_t column, uint32_t visible_rows, char *dst,
                                     size_t size);
// True when the cell shows the selected name.
bool R8K2_EOL_GUI_GridBackground(uint32_t row, uint32_t column);

// Move the selection; at either end nothing changes. 0.
R8K2_ERR_t R8K2_EOL_GUI_ScrollUp(void);
R8K2_ERR_t R8K2_EOL_GUI_ScrollDown(void);

// Descends into the selected entry, remembering selection and scroll position of the directory
// it leaves and restoring those remembered for the one it enters (first row the first time).
// 0 (on an empty listing nothing happens).
R8K2_ERR_t R8K2_EOL_GUI_EnterCurrentDir(void);

// What Enter means for the selected entry (the ACTION values). A plain directory is entered at
// once. On an empty listing nothing happens and action is 0. -3 for a null action.
R8K2_ERR_t R8K2_EOL_GUI_ManageEnterEvent(uint32_t *action);

// Goes up one directory, remembering the selection of the one it leaves and restoring the one
// remembered above. At the top level action
// becomes 3 and nothing else changes (also on an empty listing, so that the operator can always
// leave); elsewhere action is left as the caller set it. -3 for null.
R8K2_ERR_t R8K2_EOL_GUI_GoingBackOneDirectory(uint32_t *action);

// Selects path (an archive entry, "./" allowed, backslashes read as "/") in the browser: lists its
// directory and selects it there. True when path is runnable and listed there; false leaves the
// browser as it was.
bool R8K2_EOL_GUI_SelectEntry(const char *path);

// The current directory and the published texts, copied into IEC strings cut to their capacity.
// -3 for a null destination or one whose length exceeds its capacity (left unchanged).
R8K2_ERR_t R8K2_EOL_GUI_GetCurrentPath(STRING1 *dst);
R8K2_ERR_t R8K2_EOL_GUI_Get3lfFileName(STRING1 *dst);
R8K2_ERR_t R8K2_EOL_GUI_Get3lfMsg(STRING1 *dst);
R8K2_ERR_t R8K2_EOL_GUI_GetCallbackMsg(STRING1 *dst);
uint32_t R8K2_EOL_GUI_GetCallbackPercent(void);
int32_t R8K2_EOL_GUI_GetCallbackErr(void);

// The operator's abort request. It counts only while a run is asked for (R8K2_EOL_GUI_RequestRun)
// or in progress, and belongs to that run: it holds until the run ends, so every report of the
// run is refused (a report whose caller ignores the refusal cannot lose it), and it is gone when
// the run has ended. A request while no run is asked for or in progress does nothing.
void R8K2_EOL_GUI_SetAbortFlag(void);
bool R8K2_EOL_GUI_AbortRequested(void);

// Why the last run failed, in words for the operator: the script, the reason (the last status
// report that carried an error, when no progress came after it; else the run's code in words)
// and the code, e.g. "unit_a.3lf: no answer from node 5 after 1500 ms while sending S19 line 12
// (error -161)". Empty after a success and while a run lasts. Cut to the string's capacity; the
// copy rules of the IEC string operations.
R8K2_ERR_t R8K2_EOL_GUI_GetVerdictText(STRING1 *dst);
// The same without the script's name (the execution screen shows it beside the state).
R8K2_ERR_t R8K2_EOL_GUI_GetVerdictReason(STRING1 *dst);
// Where the last failed run stopped (its R8K2_EOL_GUI_GetRunPercent then, below 100); 0 after a
// success.
uint32_t R8K2_EOL_GUI_GetVerdictPercent(void);
// The progress of the run as a whole, 0 to 100, for the bar: each unit of the run (a run of one
// script is one unit) an equal share, each step of a unit (a script function that talks to a
// device or waits, as the check before the run counts them when every command succeeds) an equal
// share of its unit, the step's own reported percentage a part of its share. It only moves
// forward during a run, stays below 100 until the run has succeeded (100), and is where the run
// stopped after a failure; 0 when a run begins.
uint32_t R8K2_EOL_GUI_GetRunPercent(void);

// After a successful run of several scripts (a "devices" directory): every unit and script it ran,
// e.g. "2 units done: u1/a.3lf, u2/b.3lf" (paths below the run's entry); empty after a run of one
// script, a failure, and while a run lasts. The copy rules of the IEC string operations.
R8K2_ERR_t R8K2_EOL_GUI_GetSuccessText(STRING1 *dst);
// Which unit of how many a run of several scripts is at: the unit (1-based) of the script running
// or run last, and the run's units (a directory below the entry, or a script directly in it). 0
// and 0 for a run of one script, and before its first script. Null pointers are skipped.
void R8K2_EOL_GUI_GetRunUnit(uint32_t *unit, uint32_t *units);
// ---- both CAN lines at once ----
// A "devices" run whose units connect to both lines runs the units of each line in a worker of
// its own at the same time (R8K2_LINES); a unit whose line cannot be told runs alone.

// True while the units of both lines run.
bool R8K2_EOL_GUI_BothLinesRunning(void);
// One line's progress while both run: "line N: UNIT  PP%  STATUS"; empty before the line's first
// unit (and for a line other than 0 and 1). The copy rules of the IEC string operations.
R8K2_ERR_t R8K2_EOL_GUI_GetLineProgress(uint32_t line, STRING1 *dst);
uint32_t R8K2_EOL_GUI_GetLinePercent(uint32_t line);
// After a run that ran both lines, each line's result: "line N: 2 units done: u1, u3", "line N:
// failed at UNIT: REASON (error C)" or "line N: stopped at UNIT (error -144)" (with the reason when one was reported); empty while
// they run and after a run that did not run both lines.
R8K2_ERR_t R8K2_EOL_GUI_GetLineVerdict(uint32_t line, STRING1 *dst);

// True while the node scan waits for the operator to reset the device by hand (from its prompt
// until a boot loader answered or the wait is over), whatever the reports meanwhile.
bool R8K2_EOL_GUI_ManualResetAwaited(void);

// ---- the run (project task) ----

// GUI thread, when the operator asks for a run: takes the selected entry as the entry of the run
// that follows, whatever the selection is by the time R8K2_EOL_GUI_RunMarlin starts it. False
// (nothing changes) when nothing is selected or a run is already asked for or in progress.
bool R8K2_EOL_GUI_RequestRun(void);

// Installs the front end's callbacks in every slot and runs the requested entry, or, without a
// request, the selected one (its path without a leading "./"); after a success the file systems
// are synced. The run is kept in the production record (R8K2_RECORD: its row begun before the
// first script, its steps and messages as they come, completed with the verdict; autorun when
// R8K2_EOL_GUI_GetReadyForAutoRun prepared it). The verdict is logged ("verdict of PATH: ..."
// success at level 3; failure, or aborted by the operator when an abort was asked for, at level
// 1 with the error; " (not recorded)" at its end when the record failed), then the run has ended
// (R8K2_EOL_GUI_SetAbortFlag). The run's result; -112 when there is nothing to run.
R8K2_ERR_t R8K2_EOL_GUI_RunMarlin(void);

// The text of a run that the application ended while it was still running (Exit's bound).
#define R8K2_EOL_GUI_ABORTED_AT_EXIT "aborted at exit"

// GUI thread, when the application must end while a run has not ended after its abort: gives the
// run its verdict before the process goes (log: "verdict of PATH: aborted at exit - error -144";
// the record's row ended with the text "aborted at exit", aborted). The run's own verdict, should
// it still come, is then not logged again. True when a run was in progress and ended so.
bool R8K2_EOL_GUI_EndRunAtExit(void);

// GUI thread, at start-up when the look for the archive found several (-195): asks for a run of
// the autorun that cannot run, which fails at once with -195 and the archives' names ("2
// configuration archives on the drive, none opened: A, B; leave only one"), its verdict published,
// logged and recorded like any other run's. False (nothing changes) when the last look did not find
// several or a run is already asked for or in progress.
bool R8K2_EOL_GUI_RequestSeveralArchivesVerdict(void);

// Extracts the archive's entry name (e.g. "autorun.txt") and selects the runnable path named by
// its first line (line ends removed). True when a run is to start; the next run is then recorded
// as an autorun.
bool R8K2_EOL_GUI_GetReadyForAutoRun(const char *name);
// The autorun prepared is not run (the operator cancelled it): a later run of the same entry is
// the operator's.
void R8K2_EOL_GUI_ForgetAutoRun(void);

// Reads the current archive's station.txt: true when it asks for the machine's serial number
// before each run (the line "serial=required"; "serial=none", the default, asks nothing). Another
// value, an unknown key or a line without "=" refuses the archive's settings: false, logged at
// level 1, and every run of the archive fails at once with -196 and the line's words ("station.txt
// line 2: 'serial=requried' is not a setting of this station (...); correct the archive"), until
// the settings are read again.
bool R8K2_EOL_GUI_ArchiveAsksSerial(void);
// Whether the last reading refused the archive's station settings; why in why (cut to size).
bool R8K2_EOL_GUI_StationSettingsRefused(char *why, size_t size);

// What a run publishes, for a watcher that wants every report rather than the latest (the
// headless runner). Called on the run's thread after the value is stored.
typedef enum {
    R8K2_EOL_GUI_PUBLISHED_STATUS,
    R8K2_EOL_GUI_PUBLISHED_MESSAGE,
    R8K2_EOL_GUI_PUBLISHED_SCRIPT,
    R8K2_EOL_GUI_PUBLISHED_LINE,  // a report of one line while both lines run
} R8K2_EOL_GUI_Published_t;
typedef void (*R8K2_EOL_GUI_Watcher_t)(R8K2_EOL_GUI_Published_t what);
// Null removes the watcher.
void R8K2_EOL_GUI_SetWatcher(R8K2_EOL_GUI_Watcher_t watcher);

// The report a watcher was told of as one console line, for the front ends without a screen:
// "script: NAME", "msg: TEXT" or "status: NNN% TEXT" (while both lines run, a line's report is the
// same prefixed with "line N: "; "line N: unit: NAME" when a line starts a unit) ("[error N] " before the text of a failed
// status). A status with the text and error value of the one before gives a line only when its
// percentage enters another tenth (100 is one of its own), so a transfer prints a few lines
// rather than one per frame; a new script starts afresh. The line is cut to size - 1 and terminated. False when
// there is nothing new to show, or no buffer. Called on the run's thread, from the watcher.
bool R8K2_EOL_GUI_ProgressLine(R8K2_EOL_GUI_Published_t what, char *line, size_t size);

#endif
