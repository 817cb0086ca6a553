// The production record: one SQLite database that keeps, for every run of the station, what was
// run from which archive, every device step a script function performed (with its files, their
// SHA-256, the counts of what was sent, its result, its wall time and the time the bus needed)
// and the script's messages. docs/production-record.md describes the tables.
//
// The record is not the job: when the database cannot be opened or written the failure is logged
// at level 1 once, the run goes on unrecorded and R8K2_RECORD_RunRecorded() says so. Every write
// is one transaction with full synchronisation, so a run cut at any point leaves the earlier runs
// whole and its own row visible as interrupted. The database keeps a write-ahead log: readers
// read a snapshot and never hold a write up; a write waits for another writer's transaction as
// long as it takes while the run goes on, and at most 5 s at the run's start and end.
//
// Threads: the run control and the script functions call it on the run's thread; the calls take
// one lock, so a front end may ask for the path or the outcome from another thread. The database
// is written by a thread of the record's own, in the order the calls asked: a step's writes never
// hold up the run, BeginRun waits for the run's row and EndRun for every write of the run.
#ifndef R8K2_RECORD_H
#define R8K2_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include <sqlite3.h>

#include <memory>
#include <string>

#include "R8K2_support_functions.h"

// The database file is missing or cannot be opened, created or written.
#define R8K2_RECORD_ERR_FILE ((R8K2_ERR_t)-112)

// Environment variable that names the database when no path was set.
#define R8K2_RECORD_PATH_VARIABLE "QX5_RECORD_DB"
// The default: beside the station's log on the USB drive, below the terminal root.
#define R8K2_RECORD_DEFAULT_PATH "/mnt/floppy/marlin_runs.db"

// The database of the runs that follow: path when not empty; else the environment variable's
// value when set and not empty; else the default below the terminal root.
void R8K2_RECORD_SetPath(const char *path);
std::string R8K2_RECORD_GetPath(void);

// Opens (creating it with its tables when missing) and checks the database now, as a run's start
// will. 0 or -112 (logged at level 1).
R8K2_ERR_t R8K2_RECORD_Check(void);

// The version text of the station's programs, e.g. "1.0.5".
const char *R8K2_RECORD_StationVersion(void);

// ---- the run (run control) ----

// Starts the run's row: UTC start time, host name, program and version, the current archive's
// name, size and SHA-256, the entry, autorun or operator. Rows of this host left running by a
// process no longer runs (R8K2_RECORD_ProcessRuns) become interrupted. 0 or -112 (the run goes unrecorded).
R8K2_ERR_t R8K2_RECORD_BeginRun(const char *entry, bool autorun);
// Completes the run's row: UTC end time, verdict code and text, aborted or not. Closes the
// database. 0 or -112; nothing is done when no run was begun.
R8K2_ERR_t R8K2_RECORD_EndRun(R8K2_ERR_t result, const char *verdict, bool aborted);
// The machine the next run programs, as the operator or the command line named it (its serial
// number); kept in the run's row (column machine_serial) by the next R8K2_RECORD_BeginRun and
// forgotten after it. Null or empty: the run names no machine.
void R8K2_RECORD_SetMachineSerial(const char *serial);
// Whether text can be a machine's serial number: 1 to R8K2_RECORD_SERIAL_MAX printable ASCII
// characters (blanks only inside). When not, *why (when given) says why in words.
#define R8K2_RECORD_SERIAL_MAX 64
bool R8K2_RECORD_SerialValid(const char *text, std::string *why);
// Whether the last run begun was recorded whole so far (false also before any run).
bool R8K2_RECORD_RunRecorded(void);
// The row id of the last run begun; 0 when it is not recorded.
int64_t R8K2_RECORD_RunId(void);

// ---- a run's part in another process (a CAN line's worker) ----

// Joins the run row id of the database path that another process began: the steps and
// messages of this process go into that run, numbered on from the run's rows, each step with
// line (-1: none), its start measured from run_start_monotonic_ns (CLOCK_MONOTONIC, the run's
// start as R8K2_RECORD_RunStartNs gave it in the process that began it). The run's row itself
// is left to that process. 0 or -112 (this part goes unrecorded).
R8K2_ERR_t R8K2_RECORD_JoinRun(const char *path, int64_t run_id, int line, int64_t run_start_monotonic_ns);
// Ends the joined part: an open step ends with result (-144 for a success: it was cut), every
// write is waited for, the database is closed. 0 or -112 when the part was not recorded whole.
R8K2_ERR_t R8K2_RECORD_LeaveRun(R8K2_ERR_t result);
// The CAN line of the steps that follow in this process (-1: none known), until the next run.
void R8K2_RECORD_SetLine(int line);
// The start of the last run begun or joined, CLOCK_MONOTONIC in nanoseconds.
int64_t R8K2_RECORD_RunStartNs(void);

// ---- device steps (the script API) ----

// What a step row tells besides its kind, result and times (the columns of the steps table).
typedef enum {
    R8K2_RECORD_NODE,                // number
    R8K2_RECORD_UNIT,                // number
    R8K2_RECORD_CPU,                 // number
    R8K2_RECORD_BOOTLOADER_VERSION,  // number
    R8K2_RECORD_HW_VERSION,          // text
    R8K2_RECORD_HW_CODE,             // number
    R8K2_RECORD_CPU_TYPE,            // number
    R8K2_RECORD_DEVICE_NAME,         // text
    R8K2_RECORD_FLASH_MODE,          // text
    R8K2_RECORD_VARIABLE,            // text
    R8K2_RECORD_DATA_BYTES,          // count
    R8K2_RECORD_BLOCKS_ERASED,       // count
    R8K2_RECORD_ENTRIES,             // count
    R8K2_RECORD_REFUSED_LINES,       // count
    R8K2_RECORD_RECORDS,             // count
    R8K2_RECORD_FILES_SENT,          // count
    R8K2_RECORD_FILES_UNCHANGED,     // count
    R8K2_RECORD_FIELD_COUNT
} R8K2_RECORD_Field_t;

// Opens a step of kind ("bootloader", "flash", "fpga", "restart", "param_load", "param_save",
// "calibration_download", "calibration_upload", "kbt_write", "display_update"): its row is
// written at once (so a cut run shows where it stopped) and its wall time and the bus traffic
// are measured from here. A step still open is ended first with -144.
void R8K2_RECORD_BeginStep(const char *kind);
// Set a number or a text of the open step; ignored without one.
void R8K2_RECORD_StepNumber(R8K2_RECORD_Field_t field, int64_t value);
void R8K2_RECORD_StepText(R8K2_RECORD_Field_t field, const char *text);
// Adds n to a count of the open step (a count never set stays empty).
void R8K2_RECORD_Count(R8K2_RECORD_Field_t field, uint64_t n);
// The step's file: its name (without directories) and SHA-256; column "file_name".
void R8K2_RECORD_StepFile(const char *path);
// A status report of the running operation; the text of the last one that carried an error is
// the words of a failed step.
void R8K2_RECORD_Status(int value, const char *text);
// Completes the open step with its result, wall time, frames, bus bits and time at the line's
// bit rate, and the bus's share of the wall time. Returns result unchanged.
R8K2_ERR_t R8K2_RECORD_EndStep(R8K2_ERR_t result);

// A value the open step wrote to the controller: the variable's name or index and the value as
// text (run_values, source 'written'); kept in memory with the step and written in its end's
// transaction with one prepared statement. Ignored without an open step.
void R8K2_RECORD_Written(const char *name, const char *value);
// A value the script read from a controller, under a name of its own (run_values, source 'read'),
// tied to the open step when there is one. Ignored outside a recorded run.
void R8K2_RECORD_Read(const char *name, const char *value);

// A script message (the Msg command), in order; the current script's name goes with it.
void R8K2_RECORD_Message(const char *text);
// The script that runs now (named on each step and message).
void R8K2_RECORD_Script(const char *name);

// ---- the process of a run ----

// What tells a run's process from every other: its id, the boot it runs in (the kernel's boot id,
// /proc/sys/kernel/random/boot_id) and its start in clock ticks after that boot (field 22 of
// /proc/PID/stat). A process id alone is taken again by another process, also after a reboot.
struct R8K2_RECORD_Process {
    int64_t pid;
    std::string boot_id;  // empty: unknown
    int64_t start_ticks;  // negative: unknown
};
// This process.
R8K2_RECORD_Process R8K2_RECORD_ThisProcess(void);
// Whether the process a run row names runs now on this host: its id exists, in this boot, with
// that start. An unknown boot id or start (a row of an earlier layout) is not compared.
bool R8K2_RECORD_ProcessRuns(const R8K2_RECORD_Process &process);

// ---- helpers ----

// SHA-256 of a file as 64 lower-case hexadecimal digits. 0, -3 (null), -112 unreadable.
R8K2_ERR_t R8K2_RECORD_FileSha256(const char *path, std::string *hex);

// Gives handle (an open SQLite database) the record's tables and columns, as a station's record
// has them. 0, -3 (null), -112 (logged).
R8K2_ERR_t R8K2_RECORD_CreateTables(sqlite3 *handle);

// The time later_ms (>= 0) from now in UTC as the record writes its times: 2026-12-13T09:41:07.215Z.
std::string R8K2_RECORD_UtcNow(int64_t later_ms);

// The station's host name as the run rows keep it ("unknown" when the system has none).
std::string R8K2_RECORD_HostName(void);

// The terminal's configuration file, below the terminal root, and the key in it that names the
// station in the central store (runs.station_id): "[DEVICE_CFG]\nstation_id = line-3".
#define R8K2_RECORD_STATION_FILE "/usr/apps/etc/device_type.conf"
#define R8K2_RECORD_STATION_SECTION "DEVICE_CFG"
#define R8K2_RECORD_STATION_KEY "station_id"
// The station's id: the key above when set and not empty, else the host name.
std::string R8K2_RECORD_StationId(void);

// A random UUID (version 4) in its text form, 36 characters; empty (logged) without random bytes.
std::string R8K2_RECORD_NewUuid(void);

// ---- the outbox ----

// Every ended run, and every run marked interrupted, is queued in the table outbox (state
// 'pending') in the transaction that completes or marks it; an uploader sends it to the central
// store and marks it 'sent' or 'rejected'. hook (or nullptr) is called after each run that was
// queued, on the run's thread, once its end is written: it must only wake the uploader.
void R8K2_RECORD_SetQueuedHook(void (*hook)(void));

// Owners of the SQLite handles, for the record and its readers.
struct R8K2_RECORD_DbClose {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct R8K2_RECORD_StmtFinalize {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using R8K2_RECORD_Db = std::unique_ptr<sqlite3, R8K2_RECORD_DbClose>;
using R8K2_RECORD_Stmt = std::unique_ptr<sqlite3_stmt, R8K2_RECORD_StmtFinalize>;

#endif
