#include "R8K2_EOL_support_functions.h"

#include <errno.h>
#include <glob.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "R8K2_EOL_API.h"
#include "R8K2_L5_Scan.h"
#include "R8K2_LINES.h"
#include "R8K2_LINT.h"
#include "R8K2_LuaRun.h"
#include "R8K2_P3LF.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_RECORD.h"
#include "R8K2_STATION.h"
#include "R8K2_SIGN.h"
#include "R8K2_VELALOADER.h"
#include "R8K2_WINLOADER.h"
#include "R8K2_ZIP.h"
#include "R8K2_log_file_lnx.h"

namespace {

constexpr R8K2_ERR_t kBadArgument = -3;
constexpr R8K2_ERR_t kNoFile = -112;
constexpr R8K2_ERR_t kNoSuchEntry = -194;  // R8K2_P3LF_GetAutorunFile: the archive has no such entry
// The configuration archive's path was read as one line of at most this many characters.
constexpr size_t kZipPathLimit = 254;
// Names read from a listing; archive paths are far shorter.
constexpr size_t kNameBufferSize = 1024;
// The autorun file's first line is read into a buffer of this size.
constexpr size_t kAutorunLineSize = 512;
constexpr size_t kLocalPathSize = 256;

bool argument_given(const void *argument, const char *function, const char *name)
{
    if (argument != nullptr) return true;
    R8K2_LOG_printf(1, "Error EOL: %s() - parameter %s isn't valid - error %d\n", function, name, kBadArgument);
    return false;
}

// ---- the configuration archive ----

// What the screens say about the archive: its name and whether it is signed, that several were
// found, or why its signature refused it.
std::string archive_line;
// After the last look found several archives: why nothing can run, with their names.
std::string several_archives_reason;

// The archive as it was found (on the drive), and the station's own copy of it that is in use once
// taken: every listing and extraction reads the copy, over which the signature was checked, so a
// drive whose file changes after the check changes nothing that runs.
std::string archive_source;
std::string station_copy;
// A trusted key is installed: the archive found is opened only as its checked copy.
bool awaiting_check = false;
// The copy lies in a directory of its own inside the configuration directory: a member is always
// extracted under its last name component, so none can land on the copy.
const char kCopyDir[] = ".archive";
R8K2_SIGN_Result_t last_check{R8K2_SIGN_UNSIGNED, std::string(), std::string()};

struct GlobFree {
    void operator()(glob_t *g) const
    {
        globfree(g);
        delete g;
    }
};

// A path taken literally inside a glob pattern.
std::string glob_escaped(const char *text)
{
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        if (strchr("*?[]\\", *p) != nullptr) out += '\\';
        out += *p;
    }
    return out;
}

bool readable_file(const std::string &path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path.c_str(), "rb"), fclose);
    return f != nullptr;
}

// Removes dir and everything below it; a link is removed itself, never followed.
void remove_tree(const std::string &dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) R8K2_LOG_printf(2, "Warning EOL: cannot remove %s completely: %s\n", dir.c_str(), ec.message().c_str());
}

std::string file_name_of(const std::string &path)
{
    return std::filesystem::path(path).filename().string();
}

// The archive the configuration directory is prepared from is the one found (or its copy taken
// before), not one a caller opened by itself since.
bool uses_found_archive()
{
    const std::string current = R8K2_P3LF_GetCfgZipFile();
    if (archive_source.empty()) return false;
    return current == archive_source || (!station_copy.empty() && current == station_copy) ||
           (current.empty() && awaiting_check);
}

// Reads source once into target. 0 or -112 (logged).
R8K2_ERR_t copy_file(const std::string &source, const std::string &target)
{
    std::unique_ptr<FILE, int (*)(FILE *)> in(fopen(source.c_str(), "rb"), fclose);
    std::unique_ptr<FILE, int (*)(FILE *)> out(fopen(target.c_str(), "wb"), fclose);
    bool ok = in != nullptr && out != nullptr;
    std::vector<char> chunk(64 * 1024);
    size_t n;
    while (ok && (n = fread(chunk.data(), 1, chunk.size(), in.get())) > 0) ok = fwrite(chunk.data(), 1, n, out.get()) == n;
    ok = ok && !ferror(in.get());
    if (out != nullptr && fclose(out.release()) != 0) ok = false;
    if (ok) return R8K2_SUCCESS;
    R8K2_LOG_printf(1, "Error EOL: the configuration archive %s cannot be copied to %s - error %d\n", source.c_str(),
                    target.c_str(), kNoFile);
    unlink(target.c_str());
    return kNoFile;
}

// Copies the archive found into dir's copy directory, checks the copy against the archive's
// signature beside the original and the terminal's trusted keys, and opens the copy in its place.
// A refused archive is closed (nothing lists or runs), its copy removed and the reason is the
// archive line: R8K2_SIGN_ERR_REFUSED.
R8K2_ERR_t take_station_copy(const std::string &dir)
{
    const std::string source = archive_source;
    const std::string name = file_name_of(source);
    const std::string copy_dir = dir + "/" + kCopyDir;
    const std::string copy = copy_dir + "/" + name;
    station_copy.clear();
    R8K2_P3LF_CloseCfgZipFile();
    if (mkdir(copy_dir.c_str(), 0777) != 0 && errno != EEXIST) {
        R8K2_LOG_printf(1, "Error EOL: cannot create %s: %s - error %d\n", copy_dir.c_str(), strerror(errno), kNoFile);
        return kNoFile;
    }
    R8K2_ERR_t err = copy_file(source, copy);
    if (err != R8K2_SUCCESS) return err;
    const std::string keys = R8K2_SIGN_GetTrustedKeysDir();
    R8K2_SIGN_Result_t checked{R8K2_SIGN_UNSIGNED, std::string(), std::string()};
    err = R8K2_SIGN_VerifyFile(copy.c_str(), (source + R8K2_SIGN_SUFFIX).c_str(), keys.c_str(), &checked);
    last_check = checked;
    if (err == R8K2_SUCCESS && R8K2_SIGN_Refuses(checked.state)) err = R8K2_SIGN_ERR_REFUSED;
    if (err != R8K2_SUCCESS) {
        const char *reason = err == R8K2_SIGN_ERR_REFUSED ? R8K2_SIGN_StateText(checked.state) : R8K2_ErrorText(err);
        R8K2_LOG_printf(1, "Error EOL: the configuration archive %s is refused: %s (key %s) - error %d\n", name.c_str(),
                        reason, checked.key_id.empty() ? "unknown" : checked.key_id.c_str(), err);
        archive_line = name + ": " + reason;
        unlink(copy.c_str());
        return err;
    }
    const bool signed_archive = checked.state == R8K2_SIGN_VERIFIED;
    if (signed_archive)
        R8K2_LOG_printf(3, "the configuration archive %s is signed by key %s, trusted comment \"%s\"\n", name.c_str(),
                        checked.key_id.c_str(), checked.trusted_comment.c_str());
    else
        R8K2_LOG_printf(3, "the configuration archive %s is unsigned: no trusted key in %s\n", name.c_str(), keys.c_str());
    err = R8K2_P3LF_SetCfgZipFileAndOpenIt(copy.c_str());
    if (err != R8K2_SUCCESS) return err;
    if (signed_archive) R8K2_P3LF_SetCfgZipFileSigner(checked.key_id.c_str(), checked.trusted_comment.c_str());
    station_copy = copy;
    awaiting_check = false;
    archive_line = name + (signed_archive ? " (signed " + checked.key_id + ")" : std::string(" (unsigned)"));
    return R8K2_SUCCESS;
}

R8K2_ERR_t extract_alone(const ZipFileContentEntry_t &entry, const std::string &dir)
{
    uint64_t done = 0;
    return R8K2_ZIP_UnzipSingleFile(entry.name, dir, R8K2_P3LF_GetCfgZipFile(), entry.size, done);
}

// ---- the browser ----

// Changed on the GUI thread; a run reads the selection once, at its start.
std::mutex browser_mutex;
std::string currdir = ".";
std::vector<std::string> current_dir_filenames_array;
uint32_t cursor = 0;
uint32_t file_index = 0;
std::map<std::string, uint32_t> cursorMap;
std::map<std::string, uint32_t> fileIndexMap;

std::vector<std::string> list_directory(const std::string &dir)
{
    std::vector<std::string> names;
    R8K2_P3LF_DirHandle_t *handle = R8K2_P3LF_OpenDir(dir.c_str());
    for (;;) {
        char name[kNameBufferSize];
        R8K2_P3LF_ReadDir(handle, name, sizeof name);
        if (name[0] == '\0') break;
        names.push_back(name);
    }
    R8K2_P3LF_CloseDir(handle);
    return names;
}

// The browser lock is held by the callers of the functions below.
void show_directory(const std::string &dir, std::vector<std::string> names)
{
    currdir = dir;
    current_dir_filenames_array = std::move(names);
    // A selection left from another directory (after an autorun) must not index the new list.
    if (cursor >= current_dir_filenames_array.size()) cursor = 0;
    if (file_index > cursor) file_index = cursor;
}

uint32_t remembered(const std::map<std::string, uint32_t> &map, const std::string &dir)
{
    auto it = map.find(dir);
    return it != map.end() ? it->second : 0;
}

bool has_selection()
{
    return cursor < current_dir_filenames_array.size();
}

std::string selected_path()
{
    return currdir + "/" + current_dir_filenames_array[cursor];
}

// Selection and scroll position are kept for every directory left, whichever way, so that
// returning to a directory, up or down, finds them as they were.
void remember_current()
{
    cursorMap[currdir] = cursor;
    fileIndexMap[currdir] = file_index;
}

void show_remembered(const std::string &dir)
{
    cursor = remembered(cursorMap, dir);
    file_index = remembered(fileIndexMap, dir);
    show_directory(dir, list_directory(dir));
}

void enter_selected()
{
    remember_current();
    show_remembered(selected_path());
}

// ---- what a run publishes ----

std::mutex published_mutex;  // the texts; a screen may read while a run writes
std::string status_message;
std::string eolscriptfilename;
std::string eolscriptmsg;
std::atomic<uint32_t> status_percent{0};
std::atomic<int32_t> status_value{0};
// The run's life and the operator's abort in one word, so that an abort is taken only while a
// run is asked for or in progress and ends with it. Lock-free: the headless runner sets the abort
// from its signal-collecting thread.
constexpr uint8_t kRunRequested = 1;  // the screens asked for a run of requested_path
constexpr uint8_t kRunRunning = 2;    // R8K2_EOL_GUI_RunMarlin is running it
constexpr uint8_t kRunAbort = 4;      // the operator asked that run to stop
std::atomic<uint8_t> run_state{0};
std::string requested_path;  // under browser_mutex
std::string running_path;    // the entry R8K2_EOL_GUI_RunMarlin runs; under browser_mutex
// Set once the application gave the running run its verdict at exit (R8K2_EOL_GUI_EndRunAtExit).
std::atomic<bool> ended_at_exit{false};
// A request that cannot run: the run fails at once with this code and reason (under browser_mutex).
R8K2_ERR_t refused_code = 0;
std::string refused_reason;
// Why the opened archive's station settings (station.txt) are refused, empty when they are usable:
// every run of that archive then fails at once with -196 and this reason (under browser_mutex).
std::string station_refusal;
std::atomic<R8K2_EOL_GUI_Watcher_t> watcher{nullptr};
// The entry the autorun prepared, until a run runs it (the record tells autorun from operator);
// under browser_mutex.
std::string autorun_entry;

void publish_text(std::string &slot, const char *text)
{
    std::string cut(text != nullptr ? text : "");
    if (cut.size() > R8K2_EOL_GUI_TEXT_CAPACITY) cut.resize(R8K2_EOL_GUI_TEXT_CAPACITY);
    std::lock_guard<std::mutex> lock(published_mutex);
    slot = std::move(cut);
}

// The answer to the reporting operation, then the watcher: -1 while an abort is requested.
int answer(R8K2_EOL_GUI_Published_t what)
{
    const int result = (run_state.load() & kRunAbort) != 0 ? -1 : 0;
    R8K2_EOL_GUI_Watcher_t w = watcher.load();
    if (w != nullptr) w(what);
    return result;
}

// A failed run of both lines: each failing line's unit and reason (under published_mutex).
std::string lines_verdict;
// The last report that carried an error while no progress followed it: the failure's reason.
std::string failure_text;
std::string failure_script;
int32_t failure_value = 0;
// What the screens show after a failed run; written by the run's thread when it ends.
std::string verdict_text;
std::string verdict_reason;  // the same without the script, which the screen shows beside it
std::atomic<uint32_t> verdict_percent{0};

// The run's units: a directory run's scripts grouped by the directory below the entry they are in
// (a script directly in it is a unit of its own), the unit of each script, and how many scripts
// have started; after a success of several scripts, what the run did. Under published_mutex but
// the counter.
std::vector<std::string> run_units;
std::vector<uint32_t> unit_of_script;  // 1-based
std::vector<std::string> run_script_paths;  // below the entry
std::atomic<uint32_t> scripts_started{0};
std::string success_text;
std::atomic<bool> manual_reset_awaited{false};

// The run's progress as a whole, for the bar: each unit an equal share of the run, each step of a
// unit (R8K2_Lua_IsProgressStep) an equal share of its unit, the step's own percentage a part of
// its share. The steps each script takes come from the check before the run; the progress only
// moves forward. Under published_mutex but the percentage.
std::vector<unsigned> script_steps;  // per script of the run, in its order
uint32_t progress_unit = 0;          // the unit the steps below belong to (1-based)
unsigned steps_begun = 0;            // of progress_unit
unsigned step_percent = 0;           // of the step that runs
std::atomic<uint32_t> run_percent{0};

void plan_units(const std::string &path)
{
    const std::vector<std::string> scripts = R8K2_P3LF_RunPlan(path.c_str());
    std::lock_guard<std::mutex> lock(published_mutex);
    run_units.clear();
    unit_of_script.clear();
    run_script_paths.clear();
    if (scripts.size() < 2) return;
    const std::string prefix = path + "/";
    for (const std::string &script : scripts) {
        const std::string below = script.compare(0, prefix.size(), prefix) == 0 ? script.substr(prefix.size()) : script;
        const std::string unit = below.substr(0, below.find('/'));
        if (run_units.empty() || run_units.back() != unit) run_units.push_back(unit);
        unit_of_script.push_back((uint32_t)run_units.size());
        run_script_paths.push_back(below);
    }
}

void ManualResetCallback(bool waiting)
{
    manual_reset_awaited = waiting;
}

void note_failure(int value, const char *text)
{
    std::lock_guard<std::mutex> lock(published_mutex);
    if (value == 0) {
        failure_text.clear();
        failure_value = 0;
        return;
    }
    // A prompt with an empty text (the blinking of the manual reset) is no reason.
    if (text == nullptr || text[0] == '\0') return;
    failure_text = text;
    failure_value = value;
    failure_script = eolscriptfilename;
}

// The unit that runs (1-based) and the run's units; a run of one script is one unit. Under
// published_mutex.
void unit_position(uint32_t *unit, uint32_t *units)
{
    const uint32_t started = scripts_started.load();
    *units = run_units.empty() ? 1 : (uint32_t)run_units.size();
    *unit = unit_of_script.empty() || started == 0 ? 1 : unit_of_script[std::min<size_t>(started, unit_of_script.size()) - 1];
}

// The steps the check found in the scripts of unit. Under published_mutex.
unsigned planned_steps(uint32_t unit)
{
    unsigned steps = 0;
    for (size_t i = 0; i < script_steps.size(); ++i)
        if (unit_of_script.empty() || (i < unit_of_script.size() && unit_of_script[i] == unit)) steps += script_steps[i];
    return steps;
}

// Follows the unit that runs: its steps are counted from its first. Under published_mutex.
void follow_unit()
{
    uint32_t unit = 0, units = 0;
    unit_position(&unit, &units);
    if (unit == progress_unit) return;
    progress_unit = unit;
    steps_begun = 0;
    step_percent = 0;
}

// The run's percentage from the units done, the steps of the unit begun and the step's own
// percentage; below 100 until the run has succeeded, never lower than before. Under
// published_mutex.
void advance_run_percent()
{
    follow_unit();
    uint32_t unit = 0, units = 0;
    unit_position(&unit, &units);
    const unsigned planned = planned_steps(unit);
    double share = 0.0;
    if (planned > 0 && steps_begun > 0)
        share = std::min(1.0, ((double)(steps_begun - 1) + (double)step_percent / 100.0) / (double)planned);
    const uint32_t percent = std::min<uint32_t>((uint32_t)(100.0 * ((double)(unit - 1) + share) / (double)units), 99);
    if (percent > run_percent.load()) run_percent = percent;
}

// A step begins (its share starts) or has succeeded (its whole share, reports or none).
void StepCallback(const char *, bool done)
{
    std::lock_guard<std::mutex> lock(published_mutex);
    follow_unit();
    if (!done) ++steps_begun;
    step_percent = done ? 100 : 0;
    advance_run_percent();
}

int StatusCallback(unsigned percent, int value, const char *text)
{
    status_percent = percent;
    status_value = value;
    publish_text(status_message, text);
    note_failure(value, text);
    {
        std::lock_guard<std::mutex> lock(published_mutex);
        step_percent = std::min(percent, 100u);
        advance_run_percent();
    }
    R8K2_RECORD_Status(value, text);
    return answer(R8K2_EOL_GUI_PUBLISHED_STATUS);
}

std::string published_copy(const std::string &slot)
{
    std::lock_guard<std::mutex> lock(published_mutex);
    return slot;
}

void begin_verdict(const std::string &path)
{
    std::lock_guard<std::mutex> lock(published_mutex);
    // Until its first script runs, the run is named by its entry (a refusal before it names it).
    eolscriptfilename = path.substr(path.rfind('/') + 1);
    failure_text.clear();
    failure_script.clear();
    failure_value = 0;
    verdict_text.clear();
    verdict_reason.clear();
    verdict_percent = 0;
    run_units.clear();
    unit_of_script.clear();
    run_script_paths.clear();
    success_text.clear();
    scripts_started = 0;
    manual_reset_awaited = false;
    script_steps.clear();
    progress_unit = 0;
    steps_begun = 0;
    step_percent = 0;
    run_percent = 0;
}

void end_verdict(R8K2_ERR_t result)
{
    std::lock_guard<std::mutex> lock(published_mutex);
    if (result == R8K2_SUCCESS) {
        run_percent = 100;
        // A run of several scripts names every one it ran, not only its last.
        if (run_script_paths.empty()) return;
        std::string done = std::to_string(run_units.size()) + (run_units.size() == 1 ? " unit" : " units") + " done:";
        for (size_t i = 0; i < run_script_paths.size(); ++i) done += (i == 0 ? " " : ", ") + run_script_paths[i];
        if (done.size() > R8K2_EOL_GUI_TEXT_CAPACITY) done.resize(R8K2_EOL_GUI_TEXT_CAPACITY);
        success_text = done;
        R8K2_LOG_printf(3, "run succeeded: %s\n", done.c_str());
        return;
    }
    if (!lines_verdict.empty()) {
        // Both lines ran: each failing line with its unit and reason.
        verdict_text = lines_verdict.substr(0, R8K2_EOL_GUI_TEXT_CAPACITY);
        verdict_reason = verdict_text;
        // Where the run stopped: the share of its units done.
        verdict_percent = run_percent.load();
        R8K2_LOG_printf(1, "run failed: %s\n", verdict_text.c_str());
        return;
    }
    const bool reported = failure_value != 0 && !failure_text.empty();
    const std::string script = reported ? failure_script : eolscriptfilename;
    const int32_t code = reported ? failure_value : result;
    std::string reason = (reported ? failure_text : std::string(R8K2_ErrorText(result))) + " (error " +
                         std::to_string(code) + ")";
    std::string text = (script.empty() ? std::string() : script + ": ") + reason;
    if (text.size() > R8K2_EOL_GUI_TEXT_CAPACITY) text.resize(R8K2_EOL_GUI_TEXT_CAPACITY);
    if (reason.size() > R8K2_EOL_GUI_TEXT_CAPACITY) reason.resize(R8K2_EOL_GUI_TEXT_CAPACITY);
    verdict_text = text;
    verdict_reason = reason;
    // Where the run stopped.
    verdict_percent = run_percent.load();
    R8K2_LOG_printf(1, "run failed: %s\n", verdict_text.c_str());
}

int MsgCallback(const char *text)
{
    publish_text(eolscriptmsg, text);
    R8K2_RECORD_Message(text);
    return answer(R8K2_EOL_GUI_PUBLISHED_MESSAGE);
}

int MarlinScriptCallback(const char *name)
{
    ++scripts_started;
    {
        std::lock_guard<std::mutex> lock(published_mutex);
        advance_run_percent();
    }
    publish_text(eolscriptfilename, name);
    R8K2_RECORD_Script(name);
    return answer(R8K2_EOL_GUI_PUBLISHED_SCRIPT);
}

void install_callbacks()
{
    // Every wait of the run asks for the operator's abort, not only the next report.
    R8K2_LINES_InstallCallbacks(
        {StatusCallback, MsgCallback, MarlinScriptCallback, ManualResetCallback, R8K2_EOL_GUI_AbortRequested});
    R8K2_EOL_Set_StepCallback(StepCallback);
}

// The IEC string copy rules: a null or corrupt destination is refused and left unchanged.
R8K2_ERR_t copy_to_iec(STRING1 *dst, const std::string &text, const char *function)
{
    if (dst == nullptr || dst->current_length > dst->maximum_length) {
        R8K2_LOG_printf(1, "Error EOL: %s() - parameter dst isn't valid - error %d\n", function, kBadArgument);
        return kBadArgument;
    }
    const size_t n = std::min<size_t>(text.size(), dst->maximum_length);
    memcpy(dst->body, text.data(), n);
    dst->body[n] = '\0';
    dst->current_length = (uint16_t)n;
    return R8K2_SUCCESS;
}

R8K2_ERR_t copy_published(STRING1 *dst, const std::string &slot, const char *function)
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(published_mutex);
        text = slot;
    }
    return copy_to_iec(dst, text, function);
}

std::string without_dot_slash(const std::string &path)
{
    return R8K2_P3LF_EntryPath(path.c_str());
}

// Recreates dir and extracts the current archive's top-level memory.ini and CPU.dat into it.
// *absent tells that the archive does not hold both (nothing else made the result).
R8K2_ERR_t extract_device_descriptions(const char *dir, bool *absent)
{
    *absent = false;
    const bool found_archive = uses_found_archive();
    remove_tree(dir);
    if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
        R8K2_LOG_printf(1, "Error EOL: R8K2_P3LF_LookForMemoryIniCpuDatInZipFileAndInflateThem() - cannot create %s: %s - error %d\n",
                        dir, strerror(errno), kNoFile);
        return kNoFile;
    }
    if (found_archive) {
        const R8K2_ERR_t taken = take_station_copy(dir);
        if (taken != R8K2_SUCCESS) return taken;
    }
    const std::string archive = R8K2_P3LF_GetCfgZipFile();
    *absent = archive.empty();
    if (*absent) return kNoFile;
    std::vector<ZipFileContentEntry_t> entries;
    const R8K2_ERR_t listed = R8K2_ZIP_GetZipFileContents(entries, archive);
    if (listed != R8K2_SUCCESS) return listed;
    const ZipFileContentEntry_t *memory_ini = nullptr;
    const ZipFileContentEntry_t *cpu_dat = nullptr;
    for (const auto &e : entries) {
        if (e.is_directory) continue;
        if (e.name == "memory.ini") memory_ini = &e;
        if (e.name == "CPU.dat") cpu_dat = &e;
        if (memory_ini == nullptr || cpu_dat == nullptr) continue;
        const R8K2_ERR_t result = extract_alone(*memory_ini, dir);
        return result != R8K2_SUCCESS ? result : extract_alone(*cpu_dat, dir);
    }
    *absent = true;
    return kNoFile;
}

// The archive's own device table cannot be had: programming with another one (the working
// directory's) could put the wrong flash ranges on a device, so nothing of the archive runs.
R8K2_ERR_t refuse_archive(R8K2_ERR_t code, const char *why)
{
    // A refused signature was logged and put on the archive line by the check itself.
    if (code != R8K2_SIGN_ERR_REFUSED) {
        // Named as it was found, not as the station's copy of it.
        const std::string current = R8K2_P3LF_GetCfgZipFile();
        const std::string &name = !station_copy.empty() && current == station_copy ? archive_source : current;
        R8K2_LOG_printf(1, "Error EOL: the configuration archive %s cannot be used: %s - error %d\n", name.c_str(), why,
                        code);
        archive_line.clear();
    }
    R8K2_P3LF_CloseCfgZipFile();
    return code;
}

// The checks of eol-lint on the scripts the run would run; a finding refuses the run (-196) with
// the first finding on the screen and every finding in the log.
R8K2_ERR_t check_before_run(const std::string &path, std::vector<R8K2_LINT_ScriptLines> *lines)
{
    const std::string archive = R8K2_P3LF_GetCfgZipFile();
    if (archive.empty()) return R8K2_SUCCESS;  // no archive: the run itself says so
    if (StatusCallback(0, 0, "checking the files of the run") != 0) return -144;
    std::vector<R8K2_LINT_Finding> findings;
    std::vector<unsigned> steps;
    const R8K2_ERR_t err = R8K2_LINT_CheckRun(archive.c_str(), path.c_str(), &findings, lines, &steps);
    if (err == R8K2_SUCCESS) {
        std::lock_guard<std::mutex> lock(published_mutex);
        script_steps = steps;
        return R8K2_SUCCESS;
    }
    if (findings.empty()) {
        R8K2_LOG_printf(1, "Error EOL: the files of %s could not be checked - error %d\n", path.c_str(), err);
        StatusCallback(0, err, "the files of the run could not be checked");
        return err;
    }
    R8K2_LOG_printf(1, "Error EOL: %s refused before the first frame: %zu finding(s) - error %d\n", path.c_str(),
                    findings.size(), err);
    for (const auto &f : findings) R8K2_LOG_printf(1, "  %s\n", R8K2_LINT_FindingText(f).c_str());
    const std::string more = findings.size() > 1 ? " (+" + std::to_string(findings.size() - 1) + " more in the log)" : "";
    StatusCallback(0, err, ("refused before the run: " + R8K2_LINT_FindingText(findings.front()) + more).c_str());
    return err;
}

// ---- both CAN lines at once ----

// What the screens and the runner show of each line while both run, and each line's result.
struct LineShown {
    std::string unit, script, status, message;
    uint32_t percent = 0;
    int32_t value = 0;
    std::string failure_text;  // the last report with an error while no progress followed
    int32_t failure_value = 0;
    std::vector<std::string> done;  // units ended with success
    std::string failed_unit;
    R8K2_ERR_t result = 0;
    bool ran = false;
    int shown_tenth = -1;  // the runner's last status line of this line, by tenths
};
LineShown lines_shown[2];  // under published_mutex
std::atomic<bool> both_lines_running{false};
// Units done (with success) on either line while both ran, this run; under published_mutex.
size_t line_units_done = 0;
std::string line_event;  // the last report of a line, as the runner prints it; under published_mutex

void reset_lines()
{
    std::lock_guard<std::mutex> lock(published_mutex);
    for (LineShown &l : lines_shown) l = LineShown();
    lines_verdict.clear();
    line_event.clear();
    line_units_done = 0;
}

std::string line_result_text(int line, const LineShown &l)
{
    std::string text = "line " + std::to_string(line) + ": ";
    if (l.result == R8K2_SUCCESS) {
        text += std::to_string(l.done.size()) + (l.done.size() == 1 ? " unit done" : " units done");
        for (size_t i = 0; i < l.done.size(); ++i) text += (i == 0 ? ": " : ", ") + l.done[i];
        return text;
    }
    const bool reported = l.failure_value != 0 && !l.failure_text.empty();
    const bool stopped = l.result == -144;
    text += (stopped ? "stopped at " : "failed at ") + (l.failed_unit.empty() ? l.unit : l.failed_unit);
    if (reported) text += ": " + l.failure_text + " (error " + std::to_string(l.failure_value) + ")";
    else if (!stopped) text += ": " + std::string(R8K2_ErrorText(l.result)) + " (error " + std::to_string(l.result) + ")";
    else text += " (error -144)";
    return text;
}

class LinesEvents : public R8K2_LINES_Events {
public:
    explicit LinesEvents(const std::vector<R8K2_LINES_Unit> &units) : units_(units) {}
    void UnitStarted(int line, size_t unit) override
    {
        const std::string name = unit < units_.size() ? units_[unit].name : std::string();
        {
            std::lock_guard<std::mutex> lock(published_mutex);
            lines_shown[line].unit = name;
            lines_shown[line].percent = 0;
            lines_shown[line].status.clear();
        }
        R8K2_LOG_printf(3, "line %d: unit %s started\n", line, name.c_str());
        Event(line, "unit: " + name);
    }
    void Script(int line, const std::string &name) override
    {
        ++scripts_started;
        {
            std::lock_guard<std::mutex> lock(published_mutex);
            lines_shown[line].script = name;
            lines_shown[line].shown_tenth = -1;
        }
        Event(line, "script: " + name);
    }
    void Status(int line, unsigned percent, int value, const std::string &text) override
    {
        std::string shown;
        {
            std::lock_guard<std::mutex> lock(published_mutex);
            LineShown &l = lines_shown[line];
            const bool same = text == l.status && value == l.value;
            l.percent = std::min(percent, 100u);
            l.value = value;
            l.status = text.substr(0, R8K2_EOL_GUI_TEXT_CAPACITY);
            if (value == 0) {
                l.failure_text.clear();
                l.failure_value = 0;
            } else if (!text.empty()) {
                l.failure_text = l.status;
                l.failure_value = value;
            }
            if (same && (int)l.percent / 10 == l.shown_tenth) return;
            l.shown_tenth = (int)l.percent / 10;
            char head[32];
            snprintf(head, sizeof head, "status: %3u%% ", l.percent);
            shown = head + (value != 0 ? "[error " + std::to_string(value) + "] " + l.status : l.status);
        }
        Event(line, shown);
    }
    void Message(int line, const std::string &text) override
    {
        {
            std::lock_guard<std::mutex> lock(published_mutex);
            lines_shown[line].message = text.substr(0, R8K2_EOL_GUI_TEXT_CAPACITY);
        }
        publish_text(eolscriptmsg, text.c_str());
        Event(line, "msg: " + text);
    }
    void ManualReset(int, bool waiting) override { manual_reset_awaited = waiting; }
    void UnitEnded(int line, size_t unit, R8K2_ERR_t result) override
    {
        const std::string name = unit < units_.size() ? units_[unit].name : std::string();
        std::lock_guard<std::mutex> lock(published_mutex);
        if (result == R8K2_SUCCESS) lines_shown[line].done.push_back(name);
        else lines_shown[line].failed_unit = name;
        // The whole run's share: the units done of the run's units (each line's steps are its
        // worker's), below 100 until the run has succeeded, never lower than before.
        if (result == R8K2_SUCCESS) ++line_units_done;
        if (!units_.empty()) {
            const uint32_t percent = std::min<uint32_t>((uint32_t)(100 * line_units_done / units_.size()), 99);
            if (percent > run_percent.load()) run_percent = percent;
        }
    }
    bool StopRequested() override { return R8K2_EOL_GUI_AbortRequested(); }

private:
    void Event(int line, const std::string &text)
    {
        {
            std::lock_guard<std::mutex> lock(published_mutex);
            line_event = "line " + std::to_string(line) + ": " + text;
        }
        answer(R8K2_EOL_GUI_PUBLISHED_LINE);
    }
    const std::vector<R8K2_LINES_Unit> &units_;
};

std::string memory_ini_of(const std::string &cfg_dir)
{
    const std::string in_cfg = cfg_dir + "/memory.ini";
    if (readable_file(in_cfg)) return in_cfg;
    char cwd[PATH_MAX];
    return realpath(".", cwd) != nullptr ? std::string(cwd) + "/memory.ini" : std::string();
}

// Both lines' sequences of one stage at the same time; the result of the line that failed first
// (the other finished its units), 0 when both succeeded.
R8K2_ERR_t run_both_lines(const std::vector<R8K2_LINES_Unit> &units, const R8K2_LINES_Stage &stage)
{
    char cfg[kLocalPathSize];
    R8K2_P3LF_GetEolCfgDir(cfg, sizeof cfg);
    R8K2_LINES_Setup setup;
    setup.archive = R8K2_P3LF_GetCfgZipFile();
    setup.cfg_dir = cfg;
    setup.memory_ini = memory_ini_of(cfg);
    setup.log_path = R8K2_LOG_GetLogFilePath();
    setup.verbose = R8K2_LOG_GetVerboseLevel();
    setup.run_id = R8K2_RECORD_RunId();
    setup.record_path = setup.run_id > 0 ? R8K2_RECORD_GetPath() : std::string();
    setup.run_start_ns = R8K2_RECORD_RunStartNs();
    for (int line = 0; line < 2; ++line) {
        std::string names;
        for (size_t u : stage.sequence[line]) names += (names.empty() ? "" : ", ") + units[u].name;
        R8K2_LOG_printf(3, "line %d runs %s\n", line, names.c_str());
    }
    {
        std::lock_guard<std::mutex> lock(published_mutex);
        for (LineShown &l : lines_shown) {
            l.unit.clear();
            l.script.clear();
            l.status.clear();
            l.percent = 0;
            l.value = 0;
        }
    }
    LinesEvents events(units);
    R8K2_ERR_t results[2];
    both_lines_running = true;
    R8K2_LINES_RunBoth(setup, units, stage, &events, results);
    both_lines_running = false;
    std::lock_guard<std::mutex> lock(published_mutex);
    R8K2_ERR_t first = R8K2_SUCCESS;
    for (int line = 0; line < 2; ++line) {
        LineShown &l = lines_shown[line];
        l.ran = true;
        if (l.result == R8K2_SUCCESS) l.result = results[line];
        const std::string text = line_result_text(line, l);
        R8K2_LOG_printf(results[line] == R8K2_SUCCESS ? 3 : 1, "%s\n", text.c_str());
        if (results[line] == R8K2_SUCCESS) continue;
        if (first == R8K2_SUCCESS) first = results[line];
        lines_verdict += (lines_verdict.empty() ? "" : "; ") + text;
    }
    return first;
}

// The run of path as planned by the lines its units connect to: a run whose units all use one
// line (or that is no devices run) runs as it always has.
R8K2_ERR_t run_planned(const std::string &path, const std::vector<R8K2_LINT_ScriptLines> &checked)
{
    const std::vector<std::string> scripts = R8K2_P3LF_RunPlan(path.c_str());
    if (!R8K2_P3LF_IsRunnableDirectory(path.c_str()) || scripts.empty()) return R8K2_P3LF_RunProgram(path.c_str());
    std::vector<R8K2_LINT_ScriptLines> ordered;
    for (const std::string &script : scripts) {
        auto found = std::find_if(checked.begin(), checked.end(),
                                  [&](const R8K2_LINT_ScriptLines &l) { return l.member == script; });
        ordered.push_back(found != checked.end() ? *found : R8K2_LINT_ScriptLines{script, {}, false});
    }
    const std::vector<R8K2_LINES_Unit> units = R8K2_LINES_Units(path, ordered);
    const std::vector<R8K2_LINES_Stage> plan = R8K2_LINES_Plan(units);
    if (!R8K2_LINES_UsesBothLines(plan)) return R8K2_P3LF_RunProgram(path.c_str());
    for (const R8K2_LINES_Unit &u : units)
        if (u.line == R8K2_LINES_ALONE) R8K2_LOG_printf(3, "unit %s runs alone: %s\n", u.name.c_str(), u.why_alone.c_str());
    for (const R8K2_LINES_Stage &stage : plan) {
        R8K2_ERR_t result = R8K2_SUCCESS;
        if (stage.both_lines) {
            result = run_both_lines(units, stage);
        } else {
            for (size_t u : stage.in_order) {
                R8K2_RECORD_SetLine(units[u].line);
                for (const std::string &script : units[u].scripts)
                    if ((result = R8K2_P3LF_RunProgram(script.c_str())) != R8K2_SUCCESS) break;
                if (result != R8K2_SUCCESS) break;
            }
            R8K2_RECORD_SetLine(-1);
        }
        if (result != R8K2_SUCCESS) return result;
    }
    return R8K2_SUCCESS;
}

// The run of path, its files checked first, its verdict kept for the screens.
R8K2_ERR_t run_checked(const std::string &path)
{
    begin_verdict(path);
    reset_lines();
    // Every file the run's scripts name is checked before the first frame: a file found broken
    // halfway would leave the machine half programmed (a controller waiting in its boot loader).
    std::vector<R8K2_LINT_ScriptLines> lines;
    R8K2_ERR_t result = check_before_run(path, &lines);
    if (result == R8K2_SUCCESS) {
        plan_units(path);
        result = run_planned(path, lines);
    }
    manual_reset_awaited = false;
    end_verdict(result);
    return result;
}

// A run that cannot run: its verdict, with the reason as its failing report.
R8K2_ERR_t refuse_run(const std::string &path, R8K2_ERR_t code, const std::string &reason)
{
    begin_verdict(path);
    reset_lines();
    R8K2_LOG_printf(1, "Error EOL: %s cannot run: %s - error %d\n", path.c_str(), reason.c_str(), code);
    StatusCallback(0, code, reason.c_str());
    end_verdict(code);
    return code;
}

}  // namespace

// ---- the configuration archive and directory ----

R8K2_ERR_t R8K2_P3LF_LookForMarlinConfigurationZipFile(const char *dir)
{
    if (!argument_given(dir, "R8K2_P3LF_LookForMarlinConfigurationZipFile", "dir")) return kBadArgument;
    R8K2_LOG_printf(3, "Looking for %s/marlin_vela_*_cfg.zip\n", dir);
    // In-process rather than through a shell, so that no character of dir can change the command.
    std::unique_ptr<glob_t, GlobFree> matches(new glob_t());
    const std::string pattern = glob_escaped(dir) + "/marlin_vela_*_cfg.zip";
    archive_line.clear();
    several_archives_reason.clear();
    if (glob(pattern.c_str(), 0, nullptr, matches.get()) != 0 || matches->gl_pathc == 0) return kNoFile;
    if (matches->gl_pathc > 1) {
        // Whichever one came first by name would be programmed: the operator must take the others away.
        R8K2_LOG_printf(1, "Error EOL: R8K2_P3LF_LookForMarlinConfigurationZipFile() - %zu configuration archives in %s, "
                           "none opened - error %d\n",
                        (size_t)matches->gl_pathc, dir, R8K2_EOL_ERR_SEVERAL_ARCHIVES);
        archive_line = std::to_string(matches->gl_pathc) + " ZIP FILES FOUND, NONE OPENED:";
        std::string names;
        for (size_t i = 0; i < matches->gl_pathc; ++i) {
            R8K2_LOG_printf(1, "  %s\n", matches->gl_pathv[i]);
            names += (i == 0 ? " " : ", ") + std::filesystem::path(matches->gl_pathv[i]).filename().string();
        }
        archive_line += names;
        several_archives_reason = std::to_string(matches->gl_pathc) + " configuration archives on the drive, none opened:" +
                                  names + "; leave only one";
        return R8K2_EOL_ERR_SEVERAL_ARCHIVES;
    }
    const std::string first = matches->gl_pathv[0];
    if (first.size() > kZipPathLimit || !readable_file(first)) return kNoFile;
    R8K2_LOG_printf(3, "found %s\n", first.c_str());
    const R8K2_ERR_t opened = R8K2_EOL_GUI_OpenCfgZipFile(first.c_str());
    if (opened == R8K2_SUCCESS) archive_line = std::filesystem::path(first).filename().string();
    return opened;
}

R8K2_SIGN_Result_t R8K2_EOL_GUI_GetArchiveSignature(void)
{
    return last_check;
}

void R8K2_EOL_GUI_GetArchiveLine(char *text, size_t size)
{
    if (text != nullptr && size > 0) R8K2_CopyText(text, size, archive_line.c_str());
}

R8K2_ERR_t R8K2_EOL_GUI_OpenCfgZipFile(const char *path)
{
    if (!argument_given(path, "R8K2_EOL_GUI_OpenCfgZipFile", "path")) return kBadArgument;
    {
        // What the browser showed and remembered belongs to the archive that goes.
        std::lock_guard<std::mutex> lock(browser_mutex);
        currdir = ".";
        current_dir_filenames_array.clear();
        cursor = 0;
        file_index = 0;
        cursorMap.clear();
        fileIndexMap.clear();
        autorun_entry.clear();
    }
    archive_source = path;
    station_copy.clear();
    last_check = R8K2_SIGN_Result_t{R8K2_SIGN_UNSIGNED, std::string(), std::string()};
    std::vector<R8K2_SIGN_PublicKey_t> keys;
    size_t key_files = 0;
    R8K2_SIGN_ReadTrustedKeys(R8K2_SIGN_GetTrustedKeysDir().c_str(), &keys, &key_files);
    awaiting_check = key_files > 0;
    if (!awaiting_check) return R8K2_P3LF_SetCfgZipFileAndOpenIt(path);
    // Nothing of it is read before its copy is checked (R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni).
    R8K2_P3LF_CloseCfgZipFile();
    R8K2_LOG_printf(3, "the configuration archive %s is opened once its signature is checked\n", path);
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_P3LF_LookForMemoryIniCpuDatInZipFileAndInflateThem(const char *dir)
{
    if (!argument_given(dir, "R8K2_P3LF_LookForMemoryIniCpuDatInZipFileAndInflateThem", "dir")) return kBadArgument;
    bool absent = false;
    return extract_device_descriptions(dir, &absent);
}

R8K2_ERR_t R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni(const char *dir)
{
    if (!argument_given(dir, "R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni", "dir")) return kBadArgument;
    R8K2_P3LF_SetEolCfgDir(dir);
    bool absent = false;
    const R8K2_ERR_t extracted = extract_device_descriptions(dir, &absent);
    if (extracted == R8K2_SUCCESS) {
        const R8K2_ERR_t parsed = R8K2_PMEMINI_ParseFile((std::string(dir) + "/memory.ini").c_str());
        return parsed == R8K2_SUCCESS ? parsed : refuse_archive(parsed, "its memory.ini and CPU.dat cannot be read");
    }
    if (!absent) return refuse_archive(extracted, "its memory.ini and CPU.dat cannot be extracted");
    R8K2_LOG_printf(3, "Marlin GUI: Couldn't find any memory.ini or CPU.dat in zip file\n");
    char cwd[PATH_MAX];
    if (realpath(".", cwd) == nullptr) {
        R8K2_LOG_printf(1, "Error EOL: R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni() - no working directory - error %d\n", kNoFile);
        return kNoFile;
    }
    const std::string path = std::string(cwd) + "/memory.ini";
    if (!readable_file(path)) {
        R8K2_LOG_printf(1, "Error EOL: R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni() - cannot read %s - error %d\n",
                        path.c_str(), kNoFile);
        return kNoFile;
    }
    return R8K2_PMEMINI_ParseFile(path.c_str());
}

// ---- the browser ----

R8K2_ERR_t R8K2_EOL_GUI_PopulateFilenamesArray(const char *dir)
{
    if (!argument_given(dir, "R8K2_EOL_GUI_PopulateFilenamesArray", "dir")) return kBadArgument;
    std::vector<std::string> names = list_directory(dir);
    std::lock_guard<std::mutex> lock(browser_mutex);
    // A selection made in another directory (by the autorun) means nothing here.
    if (currdir != dir) {
        cursor = 0;
        file_index = 0;
    }
    show_directory(dir, std::move(names));
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_EOL_GUI_PopulateGrid(uint32_t row, uint32_t column, uint32_t visible_rows, char *dst, size_t size)
{
    if (!argument_given(dst, "R8K2_EOL_GUI_PopulateGrid", "dst") || size == 0) return kBadArgument;
    dst[0] = '\0';
    std::lock_guard<std::mutex> lock(browser_mutex);
    const size_t count = current_dir_filenames_array.size();
    if (column != 0 || (uint64_t)file_index + row >= count) return R8K2_SUCCESS;
    // Keep the selection visible.
    if ((uint64_t)cursor >= (uint64_t)file_index + visible_rows)
        file_index = cursor + 1 - visible_rows;
    else if (cursor < file_index)
        file_index = cursor;
    fileIndexMap[currdir] = file_index;
    if ((uint64_t)file_index + row < count) R8K2_CopyText(dst, size, current_dir_filenames_array[file_index + row].c_str());
    return R8K2_SUCCESS;
}

bool R8K2_EOL_GUI_GridBackground(uint32_t row, uint32_t column)
{
    std::lock_guard<std::mutex> lock(browser_mutex);
    if (column != 0 || row >= current_dir_filenames_array.size()) return false;
    return cursor >= file_index && row == cursor - file_index;
}

R8K2_ERR_t R8K2_EOL_GUI_ScrollUp(void)
{
    std::lock_guard<std::mutex> lock(browser_mutex);
    if (cursor > 0) --cursor;
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_EOL_GUI_ScrollDown(void)
{
    std::lock_guard<std::mutex> lock(browser_mutex);
    if ((size_t)cursor + 1 < current_dir_filenames_array.size()) ++cursor;
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_EOL_GUI_EnterCurrentDir(void)
{
    std::lock_guard<std::mutex> lock(browser_mutex);
    if (has_selection()) enter_selected();
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_EOL_GUI_ManageEnterEvent(uint32_t *action)
{
    if (!argument_given(action, "R8K2_EOL_GUI_ManageEnterEvent", "action")) return kBadArgument;
    std::lock_guard<std::mutex> lock(browser_mutex);
    *action = R8K2_EOL_GUI_ACTION_ENTERED;
    if (!has_selection()) return R8K2_SUCCESS;
    const std::string path = selected_path();
    if (R8K2_P3LF_IsRunnableFile(path.c_str()))
        *action = R8K2_EOL_GUI_ACTION_RUN_SCRIPT;
    else if (R8K2_P3LF_IsRunnableDirectory(path.c_str()))
        *action = R8K2_EOL_GUI_ACTION_ASK_DEVICES;
    else
        enter_selected();
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_EOL_GUI_GoingBackOneDirectory(uint32_t *action)
{
    if (!argument_given(action, "R8K2_EOL_GUI_GoingBackOneDirectory", "action")) return kBadArgument;
    std::lock_guard<std::mutex> lock(browser_mutex);
    if (currdir == ".") {
        *action = R8K2_EOL_GUI_ACTION_TOP_LEVEL;
        return R8K2_SUCCESS;
    }
    const size_t slash = currdir.rfind('/');
    const std::string up = slash == std::string::npos ? std::string(".") : currdir.substr(0, slash);
    remember_current();
    show_remembered(up);
    return R8K2_SUCCESS;
}

bool R8K2_EOL_GUI_SelectEntry(const char *path)
{
    if (path == nullptr || !R8K2_P3LF_IsRunnable(path)) return false;
    std::string entry = path;
    std::replace(entry.begin(), entry.end(), '\\', '/');
    const size_t slash = entry.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : entry.substr(0, slash);
    const std::string name = slash == std::string::npos ? entry : entry.substr(slash + 1);
    std::vector<std::string> names = list_directory(dir);
    const auto it = std::find(names.begin(), names.end(), name);
    // Selecting another row would run another entry than the one named.
    if (it == names.end()) return false;
    std::lock_guard<std::mutex> lock(browser_mutex);
    cursor = (uint32_t)(it - names.begin());
    file_index = 0;
    show_directory(dir, std::move(names));
    return true;
}

R8K2_ERR_t R8K2_EOL_GUI_GetCurrentPath(STRING1 *dst)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(browser_mutex);
        path = currdir.substr(0, R8K2_EOL_GUI_TEXT_CAPACITY);
    }
    return copy_to_iec(dst, path, "R8K2_EOL_GUI_GetCurrentPath");
}

R8K2_ERR_t R8K2_EOL_GUI_Get3lfFileName(STRING1 *dst)
{
    return copy_published(dst, eolscriptfilename, "R8K2_EOL_GUI_Get3lfFileName");
}

R8K2_ERR_t R8K2_EOL_GUI_Get3lfMsg(STRING1 *dst)
{
    return copy_published(dst, eolscriptmsg, "R8K2_EOL_GUI_Get3lfMsg");
}

R8K2_ERR_t R8K2_EOL_GUI_GetCallbackMsg(STRING1 *dst)
{
    return copy_published(dst, status_message, "R8K2_EOL_GUI_GetCallbackMsg");
}

R8K2_ERR_t R8K2_EOL_GUI_GetVerdictText(STRING1 *dst)
{
    return copy_published(dst, verdict_text, "R8K2_EOL_GUI_GetVerdictText");
}

R8K2_ERR_t R8K2_EOL_GUI_GetVerdictReason(STRING1 *dst)
{
    return copy_published(dst, verdict_reason, "R8K2_EOL_GUI_GetVerdictReason");
}

uint32_t R8K2_EOL_GUI_GetVerdictPercent(void)
{
    return verdict_percent.load();
}

uint32_t R8K2_EOL_GUI_GetRunPercent(void)
{
    return run_percent.load();
}

R8K2_ERR_t R8K2_EOL_GUI_GetSuccessText(STRING1 *dst)
{
    return copy_published(dst, success_text, "R8K2_EOL_GUI_GetSuccessText");
}

void R8K2_EOL_GUI_GetRunUnit(uint32_t *unit, uint32_t *units)
{
    std::lock_guard<std::mutex> lock(published_mutex);
    const uint32_t started = scripts_started.load();
    const bool known = !unit_of_script.empty() && started > 0;
    if (unit != nullptr) *unit = known ? unit_of_script[std::min<size_t>(started, unit_of_script.size()) - 1] : 0;
    if (units != nullptr) *units = known ? (uint32_t)run_units.size() : 0;
}

bool R8K2_EOL_GUI_BothLinesRunning(void)
{
    return both_lines_running.load();
}

R8K2_ERR_t R8K2_EOL_GUI_GetLineProgress(uint32_t line, STRING1 *dst)
{
    std::string text;
    if (line < 2) {
        std::lock_guard<std::mutex> lock(published_mutex);
        const LineShown &l = lines_shown[line];
        if (!l.unit.empty()) {
            char percent[16];
            snprintf(percent, sizeof percent, "%u%%", l.percent);
            text = "line " + std::to_string(line) + ": " + l.unit + "  " + percent + "  " + l.status;
        }
    }
    return copy_to_iec(dst, text, "R8K2_EOL_GUI_GetLineProgress");
}

uint32_t R8K2_EOL_GUI_GetLinePercent(uint32_t line)
{
    if (line >= 2) return 0;
    std::lock_guard<std::mutex> lock(published_mutex);
    return lines_shown[line].percent;
}

R8K2_ERR_t R8K2_EOL_GUI_GetLineVerdict(uint32_t line, STRING1 *dst)
{
    std::string text;
    if (line < 2 && !both_lines_running.load()) {
        std::lock_guard<std::mutex> lock(published_mutex);
        if (lines_shown[line].ran) text = line_result_text((int)line, lines_shown[line]);
    }
    return copy_to_iec(dst, text, "R8K2_EOL_GUI_GetLineVerdict");
}

bool R8K2_EOL_GUI_ManualResetAwaited(void)
{
    return manual_reset_awaited.load();
}

uint32_t R8K2_EOL_GUI_GetCallbackPercent(void)
{
    return status_percent.load();
}

int32_t R8K2_EOL_GUI_GetCallbackErr(void)
{
    return status_value.load();
}

void R8K2_EOL_GUI_SetAbortFlag(void)
{
    uint8_t state = run_state.load();
    while ((state & (kRunRequested | kRunRunning)) != 0 && (state & kRunAbort) == 0 &&
           !run_state.compare_exchange_weak(state, (uint8_t)(state | kRunAbort))) {
    }
}

bool R8K2_EOL_GUI_AbortRequested(void)
{
    return (run_state.load() & kRunAbort) != 0;
}

// ---- the run ----

bool R8K2_EOL_GUI_RequestRun(void)
{
    std::lock_guard<std::mutex> lock(browser_mutex);
    if (run_state.load() != 0 || !has_selection()) return false;
    requested_path = without_dot_slash(selected_path());
    run_state.store(kRunRequested);
    return true;
}

R8K2_ERR_t R8K2_EOL_GUI_RunMarlin(void)
{
    install_callbacks();
    std::string path;
    bool autorun = false;
    std::string refused;
    R8K2_ERR_t code_refused = 0;
    {
        std::lock_guard<std::mutex> lock(browser_mutex);
        // The entry of the request; without one (a direct call), the selection now.
        uint8_t state = run_state.load();
        if ((state & kRunRequested) != 0) path = requested_path;
        else if (has_selection()) path = without_dot_slash(selected_path());
        requested_path.clear();
        autorun = !path.empty() && path == autorun_entry;
        autorun_entry.clear();
        running_path = path;
        ended_at_exit.store(false);
        refused = std::move(refused_reason);
        refused_reason.clear();
        code_refused = refused_code;
        refused_code = 0;
        if (refused.empty() && !station_refusal.empty()) {
            refused = station_refusal;
            code_refused = R8K2_EOL_ERR_STATION_SETTINGS;
        }
        // An abort asked for since the request belongs to this run.
        while (!run_state.compare_exchange_weak(state, (uint8_t)(kRunRunning | (state & kRunAbort)))) {
        }
    }
    R8K2_ERR_t result = kNoFile;
    if (path.empty()) {
        R8K2_LOG_printf(1, "Error EOL: R8K2_EOL_GUI_RunMarlin() - nothing selected to run - error %d\n", kNoFile);
    } else {
        // The files are checked before the first frame; the failure verdict is published for the screen.
        R8K2_RECORD_BeginRun(path.c_str(), autorun);
        result = refused.empty() ? run_checked(path) : refuse_run(path, code_refused, refused);
        const bool aborted = result != R8K2_SUCCESS && R8K2_EOL_GUI_AbortRequested();
        std::string verdict;
        if (result == R8K2_SUCCESS) {
            // What the script wrote (log, saved parameter files) must reach the drive.
            sync();
            verdict = "3lf script executed successfully";
        } else {
            verdict = published_copy(verdict_text);
            if (verdict.empty()) verdict = R8K2_ErrorText(result);
        }
        R8K2_RECORD_EndRun(result, verdict.c_str(), aborted);
        const char *unrecorded = R8K2_RECORD_RunRecorded() ? "" : " (not recorded)";
        if (ended_at_exit.load()) {
            // The application gave the run its verdict when it ended.
        } else if (result == R8K2_SUCCESS) {
            R8K2_LOG_printf(3, "verdict of %s: 3lf script executed successfully%s\n", path.c_str(), unrecorded);
        } else if (aborted) {
            R8K2_LOG_printf(1, "verdict of %s: 3lf script execution aborted by the operator - error %d%s\n", path.c_str(),
                            result, unrecorded);
        } else {
            R8K2_LOG_printf(1, "verdict of %s: 3lf script execution failure - error %d%s\n", path.c_str(), result,
                            unrecorded);
        }
    }
    {
        std::lock_guard<std::mutex> lock(browser_mutex);
        running_path.clear();
    }
    // The run has ended, and its abort with it: a request from now on has no run to stop.
    run_state.store(0);
    return result;
}

bool R8K2_EOL_GUI_EndRunAtExit(void)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(browser_mutex);
        if ((run_state.load() & kRunRunning) == 0 || running_path.empty() || ended_at_exit.exchange(true)) return false;
        path = running_path;
    }
    const R8K2_ERR_t stopped = -144;
    R8K2_RECORD_EndRun(stopped, R8K2_EOL_GUI_ABORTED_AT_EXIT, true);
    R8K2_LOG_printf(1, "verdict of %s: %s - error %d%s\n", path.c_str(), R8K2_EOL_GUI_ABORTED_AT_EXIT, stopped,
                    R8K2_RECORD_RunRecorded() ? "" : " (not recorded)");
    return true;
}

bool R8K2_EOL_GUI_RequestSeveralArchivesVerdict(void)
{
    std::lock_guard<std::mutex> lock(browser_mutex);
    if (several_archives_reason.empty() || run_state.load() != 0) return false;
    requested_path = "autorun.txt";
    autorun_entry = requested_path;
    refused_code = R8K2_EOL_ERR_SEVERAL_ARCHIVES;
    refused_reason = several_archives_reason;
    run_state.store(kRunRequested);
    return true;
}

bool R8K2_EOL_GUI_GetReadyForAutoRun(const char *name)
{
    if (name == nullptr) return false;
    char local[kLocalPathSize];
    if (R8K2_P3LF_GetAutorunFile(name, local, sizeof local) != R8K2_SUCCESS) {
        R8K2_LOG_printf(3, "can't uncompress %s\n", name);
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(local, "r"), fclose);
    char line[kAutorunLineSize];
    if (f == nullptr || fgets(line, sizeof line, f.get()) == nullptr) return false;
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
    if (n == 0) return false;
    if (!R8K2_EOL_GUI_SelectEntry(line)) return false;
    std::lock_guard<std::mutex> lock(browser_mutex);
    autorun_entry = without_dot_slash(selected_path());
    return true;
}

void R8K2_EOL_GUI_ForgetAutoRun(void)
{
    std::lock_guard<std::mutex> lock(browser_mutex);
    autorun_entry.clear();
}

bool R8K2_EOL_GUI_ArchiveAsksSerial(void)
{
    {
        std::lock_guard<std::mutex> lock(browser_mutex);
        station_refusal.clear();
    }
    // An archive without the file asks nothing; one whose file cannot be extracted is refused.
    char local[kLocalPathSize];
    const R8K2_ERR_t extracted = R8K2_P3LF_GetAutorunFile(R8K2_STATION_FILE_NAME, local, sizeof local);
    if (extracted == kNoSuchEntry) {
        R8K2_LOG_printf(3, "no %s in the archive: the station asks nothing before a run\n", R8K2_STATION_FILE_NAME);
        return false;
    }
    R8K2_STATION_Settings settings;
    if (extracted != R8K2_SUCCESS)
        settings.refusal = std::string(R8K2_STATION_FILE_NAME) + " cannot be extracted (error " + std::to_string(extracted) + ")";
    else
        settings = R8K2_STATION_Read(local);
    if (!settings.refusal.empty()) {
        const std::string refusal = settings.refusal + "; correct the archive";
        R8K2_LOG_printf(1, "%s: no run of this archive (error %d)\n", refusal.c_str(), R8K2_EOL_ERR_STATION_SETTINGS);
        std::lock_guard<std::mutex> lock(browser_mutex);
        station_refusal = refusal;
        return false;
    }
    return settings.asks_serial;
}

bool R8K2_EOL_GUI_StationSettingsRefused(char *why, size_t size)
{
    std::lock_guard<std::mutex> lock(browser_mutex);
    if (why != nullptr && size > 0) snprintf(why, size, "%s", station_refusal.c_str());
    return !station_refusal.empty();
}

void R8K2_EOL_GUI_SetWatcher(R8K2_EOL_GUI_Watcher_t w)
{
    watcher.store(w);
}

namespace {

// The last status line given by R8K2_EOL_GUI_ProgressLine; only the run's thread uses them.
std::string shown_status_text;
int32_t shown_status_value = 0;
int shown_status_percent = -1;

std::string status_line()
{
    const int percent = (int)std::min<uint32_t>(status_percent.load(), 100);
    const int32_t value = status_value.load();
    const std::string text = published_copy(status_message);
    const bool same = text == shown_status_text && value == shown_status_value;
    if (same && percent / 10 == shown_status_percent / 10) return std::string();
    shown_status_text = text;
    shown_status_value = value;
    shown_status_percent = percent;
    char head[32];
    snprintf(head, sizeof head, "status: %3d%% ", percent);
    return head + (value != 0 ? "[error " + std::to_string(value) + "] " + text : text);
}

}  // namespace

bool R8K2_EOL_GUI_ProgressLine(R8K2_EOL_GUI_Published_t what, char *line, size_t size)
{
    if (line == nullptr || size == 0) return false;
    std::string text;
    switch (what) {
    case R8K2_EOL_GUI_PUBLISHED_STATUS: text = status_line(); break;
    case R8K2_EOL_GUI_PUBLISHED_MESSAGE: text = "msg: " + published_copy(eolscriptmsg); break;
    case R8K2_EOL_GUI_PUBLISHED_SCRIPT:
        text = "script: " + published_copy(eolscriptfilename);
        shown_status_percent = -1;
        break;
    case R8K2_EOL_GUI_PUBLISHED_LINE: text = published_copy(line_event); break;
    }
    if (text.empty()) return false;
    const size_t n = std::min(text.size(), size - 1);
    memcpy(line, text.data(), n);
    line[n] = '\0';
    return true;
}
