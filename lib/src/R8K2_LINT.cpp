// The checks eol-lint makes, here so that a run makes them too before its first frame (a file
// that the checks refuse never leaves a machine half programmed). Every script is extracted as a
// run would extract it, translated, compiled, and then run with script functions that only look
// at their arguments: each file a script names must be among the files of its run, S19 files
// must pass the check that programming makes and lie in the flash of the device the script
// caught, dictionaries must load with a good signature, text parameter files must resolve every
// name against the dictionary set before and parse every value for its type, Uxx files must
// parse; for the whole archive also memory.ini and CPU.dat must parse, autorun.txt must name a
// runnable entry, member names must be safe.
#include "R8K2_LINT.h"

#include <ctype.h>
#include <errno.h>
#include <ftw.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <lua.hpp>

#include "R8K2_L4_qx5_debug.h"
#include "R8K2_LuaFunctions.h"
#include "R8K2_P3LF.h"
#include "R8K2_PDICT.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_PS19.h"
#include "R8K2_PTXT.h"
#include "R8K2_PUXX.h"
#include "R8K2_STATION.h"
#include "R8K2_WINLOADER.h"
#include "R8K2_ZIP.h"
#include "R8K2_log_file_lnx.h"

namespace {

// The script engine reads pieces of at most 1023 characters into a 1024-byte buffer and
// translates each into a 1024-byte buffer.
constexpr size_t kLineBufferSize = 1024;
// A script that runs this many Lua instructions without a bus is taken to loop for ever.
constexpr int kInstructionLimit = 10000000;
// The count hook runs every 10000 instructions and adds 10000 to the script's counter, so the
// limit is reached on its 1000th call.
constexpr int kHookEvery = 10000;

using DictFree = R8K2_DictFree;
using TxtFree = R8K2_TxtFree;
using UxxFree = R8K2_UxxFree;
// Deleters that let unique_ptr free the translation context, close the Lua state and close the
// file on every early return.
struct ContextFree {
    void operator()(R8K2_P3LF_ConvertToLuaContextStruct_t *c) const { R8K2_P3LF_FreeContext(c); }
};
struct LuaClose {
    void operator()(lua_State *L) const { lua_close(L); }
};
struct FileClose {
    void operator()(FILE *f) const { fclose(f); }
};

bool EndsWithNoCase(const std::string &s, const char *suffix)
{
    const size_t n = strlen(suffix);
    // 'A/RUN.3LF' ends with '.3lf'; a string shorter than the suffix never matches.
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

std::string LastComponent(const std::string &name)
{
    // 'dir/sub/x.s19' gives 'x.s19'; a name without a slash comes back whole.
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...)
{
    // vsnprintf cuts the text at 511 characters, so a longer finding is shortened.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Edit distance between two names, case-insensitive.
size_t Distance(const std::string &a, const std::string &b)
{
    // Levenshtein distance over a single row: row[j] holds the distance from a's first i
    // characters to b's first j, and diagonal keeps the previous row's row[j-1]. Example: 'Conect'
    // and 'Connect' give 1, one insertion.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same = toupper((unsigned char)a[i - 1]) == toupper((unsigned char)b[j - 1]);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// " (did you mean NAME?)" for the nearest of the known names, when one is near enough.
template <typename Names>
std::string NearestName(const std::string &name, const Names &known)
{
    std::string best;
    // A candidate must be closer than max(2, length/3) + 1: for 'BootLodr' (8 characters) that is
    // 3, so 'BootLoader' at distance 2 is offered. Distance 0 is skipped and the first of equally
    // near names is kept.
    size_t best_distance = std::max<size_t>(2, name.size() / 3) + 1;
    for (const auto &k : known) {
        // Built as a string so that both the C string arrays and the dictionary's name vector can
        // be passed.
        const std::string candidate(k);
        const size_t d = Distance(name, candidate);
        if (d < best_distance && d > 0) best_distance = d, best = candidate;
    }
    return best.empty() ? std::string() : " (did you mean " + best + "?)";
}

// The range of a type whose value can be out of range, as a literal range; empty for others.
std::string RangeOf(const std::string &type)
{
    static const struct {
        const char *type, *range;
    } kRanges[] = {
        {"SINT", "-128..127"}, {"INT", "-32768..32767"}, {"DINT", "-2147483648..2147483647"},
        {"LINT", "-9223372036854775808..9223372036854775807"}, {"USINT", "0..255"}, {"BYTE", "0..255"},
        {"UINT", "0..65535"}, {"WORD", "0..65535"}, {"UDINT", "0..4294967295"}, {"DWORD", "0..4294967295"},
        {"ULINT", "0..18446744073709551615"}, {"LWORD", "0..18446744073709551615"},
        {"TIME", "T#-24d20h31m23s648ms..T#24d20h31m23s647ms"}, {"DATE", "D#0001-01-01..D#5000-12-31"},
        {"TIME_OF_DAY", "TOD#00:00:00..TOD#23:59:59.999"},
    };
    // Blanks and tabs are dropped from the type, so ' UINT ' finds 0..65535; types not in the
    // table give empty.
    std::string clean;
    for (char c : type)
        if (c != ' ' && c != '\t') clean += c;
    for (const auto &r : kRanges)
        if (clean == r.type) return r.range;
    return std::string();
}

// The script functions, which the stubs replace.
const char *const kFunctions[] = {
    "Connect",           "BootLoader",         "ProgramFlash",       "UpdateFlash",        "ProgramVELA",
    "LoadFPGA",          "Msg",                "Sleep",              "LoadParameters_Uxx", "LoadParameters_Txt",
    "SaveParameters_Uxx", "SaveParameters_Txt", "SetVariable_KBT",    "SetDictionary",      "CalibrationDownload_KBT",
    "CalibrationUpload_KBT", "RestartApplication", "End_Unit",        "End",                "RecordVariable_KBT"};

// The commands of the 3LF language, for a mistyped one.
const char *const kCommands[] = {"Msg",         "BootLoader",         "ProgramFlash",   "UpdateFlash",
                                 "LoadFPGA",    "RestartApplication", "LoadParameters", "SaveParameters",
                                 "SetVariable", "CalibrationDownload", "CalibrationUpload", "ProgramVELA",
                                 "Sleep",       "End_Unit",           "End"};

// Checks one archive. Run walks the whole archive and RunOf only the scripts of one entry; both
// end in CheckScript. CheckScript extracts a script's files as a run would, translates the script
// to Lua and runs it with every script function bound to Stub. Stub passes each call to Call,
// which checks what it names and gathers the devices talked to, each script's Connects and its
// progress steps. Findings go into the caller's vector, which must outlive the Linter.
class Linter {
public:
    Linter(const std::string &archive, const std::string &work, std::vector<R8K2_LINT_Finding> *findings)
        : archive_(archive), work_(work), findings_(findings)
    {
    }

    // The whole archive, as eol-lint sees it; the number of scripts checked.
    unsigned Run();
    // The scripts a run of entry would run, in the archive that is open, with the device
    // descriptions that are read.
    void RunOf(const std::string &entry);
    const std::vector<R8K2_LINT_Device> &Devices() const { return talked_to_; }
    const std::vector<R8K2_LINT_ScriptLines> &Lines() const { return lines_; }
    // The steps of each script checked (R8K2_Lua_IsProgressStep), in the order checked.
    const std::vector<unsigned> &Steps() const { return steps_; }

private:
    // " (did you mean CMD?)" when the script line begins with a word near a 3LF command.
    std::string CommandHint(long line) const
    {
        // line is 1-based; 0, negative or past the end gives no hint.
        if (line < 1 || (size_t)line > script_lines_.size()) return std::string();
        const std::string &text = script_lines_[(size_t)line - 1];
        size_t begin = 0;
        while (begin < text.size() && isspace((unsigned char)text[begin])) ++begin;
        size_t end = begin;
        while (end < text.size() && (isalnum((unsigned char)text[end]) || text[end] == '_')) ++end;
        // Leading blanks are skipped and the identifier after them taken; an exact command gives
        // no hint, so 'ProgramFlsh x.s19' gets 'ProgramFlash' and 'ProgramFlash x' gets nothing.
        const std::string word = text.substr(begin, end - begin);
        for (const char *c : kCommands)
            if (word == c) return std::string();
        return word.empty() ? std::string() : NearestName(word, kCommands);
    }

    void Add(const std::string &member, long line, const std::string &text)
    {
        // A line of 0 or below is stored as 0, which R8K2_LINT_FindingText prints without a line
        // number.
        findings_->push_back({member, line > 0 ? line : 0, text});
    }
    void ScriptsBelow(const std::string &dir, std::vector<std::string> *scripts);

    const ZipFileContentEntry_t *Entry(const std::string &name) const
    {
        // Directory entries never match, and the name must equal the full archive path.
        for (const auto &e : entries_)
            if (e.name == name && !e.is_directory) return &e;
        return nullptr;
    }

    bool KnownDevice(const std::string &name) const
    {
        for (const auto &d : devices_)
            if (name == d.deviceName) return true;
        return false;
    }

    std::string ExtractTop(const std::string &name);
    void CheckNames();
    void CheckDeviceDescriptions();
    void CheckAutorun();
    void CheckStationSettings();
    void CheckScript(const std::string &member, unsigned number);

    // Script functions, called from the Lua stubs.
    static int Stub(lua_State *L);
    void Call(lua_State *L, const std::string &function, long line);
    std::string FieldText(lua_State *L, const char *field);
    double FieldNumber(lua_State *L, const char *field, double absent);
    bool NamedFile(const std::string &function, const std::string &name, long line, std::string *path,
                   std::string *member);
    void CheckS19(const std::string &path, const std::string &member, unsigned cpu, bool load);
    bool CaughtDevice(R8K2_PMEMINI_DeviceRecord_t *record) const;
    void CheckUpdateOrder(long line, bool second_file);
    void CheckDictionary(const std::string &path, const std::string &member);
    void CheckTextParameters(const std::string &path, const std::string &member, long line);
    void CheckUxx(const std::string &path, const std::string &member, double kbtunit);
    void CheckDisplayImage(const std::string &path, const std::string &member);
    void CheckCalibrationFile(const std::string &path, const std::string &member, lua_State *L);

    // The device of (node, cpu), added when new; display terminals have cpu -1.
    R8K2_LINT_Device &TalkedTo(bool display, int node, int cpu)
    {
        // The returned reference is good only until the next new device is pushed, since push_back
        // can move the vector.
        for (auto &d : talked_to_)
            if (d.display == display && d.node == node && d.cpu == cpu) return d;
        R8K2_LINT_Device d{display, node, -1, cpu, "", 0, 0, false, ""};
        talked_to_.push_back(d);
        return talked_to_.back();
    }

    std::string archive_, work_;
    std::vector<R8K2_LINT_Finding> *findings_;
    std::vector<R8K2_LINT_Device> talked_to_;
    // Call appends each Connect to lines_.back(), so CheckScript must push the script's entry
    // before the script runs.
    std::vector<R8K2_LINT_ScriptLines> lines_;  // one per script checked, in order
    std::vector<unsigned> steps_;
    // Node -1 and CPU 0 until a BootLoader sets them; CheckScript resets both for every script.
    int caught_node_ = -1, caught_cpu_ = 0;
    // The archive's listing, read by Run or RunOf before any check uses Entry.
    std::vector<ZipFileContentEntry_t> entries_;
    // Filled from memory.ini; an unknown BootLoader device type becomes a finding only when
    // devices_read_ is set.
    std::vector<R8K2_PMEMINI_DeviceRecord_t> devices_;
    bool devices_read_ = false;

    // State of the script being checked.
    std::string script_, cfg_dir_, device_;
    std::map<std::string, std::string> extracted_;  // local name -> member
    std::unique_ptr<R8K2_PDICT_ObjectStoreStruct_t, DictFree> dictionary_;
    std::string dictionary_member_;
    // A SetDictionary whose file could not be used: reported once, the names it would have
    // resolved are not reported again one by one.
    bool dictionary_failed_ = false;
    // The script's raw lines, read again after translation, for CommandHint.
    std::vector<std::string> script_lines_;
    // The Lua text with its line map; Stub and the error reports map Lua lines back through it.
    R8K2_LINT_Translation translation_;
};

// Extracts a top-level member into the work directory; empty when it is not there or fails.
std::string Linter::ExtractTop(const std::string &name)
{
    // Only top-level names are passed; the file lands in work/top and its path is returned. The
    // directory made by an earlier call is simply reused.
    const ZipFileContentEntry_t *e = Entry(name);
    if (e == nullptr) return std::string();
    const std::string dir = work_ + "/top";
    mkdir(dir.c_str(), 0700);
    uint64_t done = 0;
    const R8K2_ERR_t err = R8K2_ZIP_UnzipSingleFile(name, dir, archive_, e->size, done);
    if (err != R8K2_SUCCESS) {
        Add(name, 0, Format("cannot be extracted: %s (error %d)", R8K2_ErrorText(err), (int)err));
        return std::string();
    }
    return dir + "/" + name;
}

// Names a run would write below its configuration directory must stay there.
void Linter::CheckNames()
{
    // Holds the file names already seen, to find members stored twice.
    std::set<std::string> seen;
    for (const auto &e : entries_) {
        const std::string &n = e.name;
        // A directory with members (often only implied by their paths) is judged through them.
        bool has_members = false;
        // A prefix test on name plus slash: 'a' has members when 'a/x' exists, but not through
        // 'ab/x'.
        for (const auto &m : entries_) has_members = has_members || m.name.compare(0, n.size() + 1, n + "/") == 0;
        if (e.is_directory && has_members) continue;
        // Absolute, holding a backslash, or with a colon as second character as in 'C:x'.
        bool unsafe = n.empty() || n[0] == '/' || n.find('\\') != std::string::npos ||
                      (n.size() >= 2 && n[1] == ':');
        size_t start = 0;
        // Splits at every slash; 'a//b', 'a/./b' and '../x' each give a bad part and end the loop.
        while (!unsafe && start <= n.size()) {
            const size_t slash = n.find('/', start);
            const std::string part = n.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            unsafe = part == ".." || part == "." || part.empty();
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        // Any byte below 0x20 or DEL marks the name.
        for (unsigned char c : n) unsafe = unsafe || c < 0x20 || c == 0x7F;
        if (unsafe) Add(n, 0, "unsafe member name (absolute, backslash, drive, '.', '..', empty part or control character)");
        // Only files are counted: the first copy passes and each later one is reported.
        if (!e.is_directory && !seen.insert(n).second) Add(n, 0, "member stored twice; a run that extracts it is refused (error -194)");
    }
}

void Linter::CheckDeviceDescriptions()
{
    const std::string ini = ExtractTop("memory.ini");
    const std::string dat = ExtractTop("CPU.dat");
    // Both are extracted first; each missing one gets its own finding, and parsing needs both.
    if (Entry("memory.ini") == nullptr) Add("memory.ini", 0, "missing from the archive's top level");
    if (Entry("CPU.dat") == nullptr) Add("CPU.dat", 0, "missing from the archive's top level");
    if (ini.empty() || dat.empty()) return;
    // CPU.dat has already been extracted into the same work/top directory.
    const R8K2_ERR_t err = R8K2_PMEMINI_ParseFile(ini.c_str());
    if (err != R8K2_SUCCESS) {
        Add("memory.ini", 0, Format("cannot be read with CPU.dat: %s (error %d)", R8K2_ErrorText(err), (int)err));
        return;
    }
    // Set once the parse succeeds, even when it lists no device.
    devices_read_ = true;
    for (unsigned i = 0; i < R8K2_PMEMINI_GetDeviceCount(); ++i) {
        R8K2_PMEMINI_DeviceRecord_t rec;
        if (R8K2_PMEMINI_GetDeviceByIndex(i, &rec) != R8K2_SUCCESS) continue;
        devices_.push_back(rec);
        // An empty CPU name is reported as a CPU code CPU.dat lacks.
        if (rec.cpuName[0] == '\0')
            Add("memory.ini", 0, Format("device %s names CPU code %u, which CPU.dat does not list", rec.deviceName,
                                        (unsigned)rec.cpuCode));
        if (rec.internalFlashEnd < rec.internalFlashStart)
            Add("memory.ini", 0, Format("device %s: InternalFlashEnd lies below InternalFlashStart", rec.deviceName));
    }
    if (devices_.empty()) Add("memory.ini", 0, "describes no device");
}

void Linter::CheckStationSettings()
{
    if (Entry(R8K2_STATION_FILE_NAME) == nullptr) return;  // the station asks nothing
    const std::string path = ExtractTop(R8K2_STATION_FILE_NAME);
    if (path.empty()) return;
    const R8K2_STATION_Settings settings = R8K2_STATION_Read(path.c_str());
    // A non-empty refusal becomes a finding at the line the settings refused.
    if (!settings.refusal.empty())
        Add(R8K2_STATION_FILE_NAME, settings.refused_line,
            settings.reason + ": the station refuses every run of the archive (error -196)");
}

void Linter::CheckAutorun()
{
    if (Entry("autorun.txt") == nullptr) return;  // no autorun: the operator chooses
    const std::string path = ExtractTop("autorun.txt");
    if (path.empty()) return;
    std::unique_ptr<FILE, FileClose> f(fopen(path.c_str(), "r"));
    char line[512] = "";
    // Only the first line is read, up to 511 characters; a file that cannot be opened or read
    // counts as empty.
    if (!f || fgets(line, sizeof line, f.get()) == nullptr) line[0] = '\0';
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    if (len == 0)
        Add("autorun.txt", 1, "names nothing: the first line is empty");
    else if (!R8K2_P3LF_IsRunnable(line))
        Add("autorun.txt", 1, Format("names '%s', which is neither a script nor a devices directory with scripts", line));
}

std::string Linter::FieldText(lua_State *L, const char *field)
{
    // Script functions take one table at stack index 1; no table, or a field that is not a string,
    // gives empty text, so {filename=5} gives ''.
    if (!lua_istable(L, 1)) return std::string();
    lua_getfield(L, 1, field);
    std::string text = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return text;
}

double Linter::FieldNumber(lua_State *L, const char *field, double absent)
{
    // Only a real number counts: a field holding the string '12' gives the absent value.
    if (!lua_istable(L, 1)) return absent;
    lua_getfield(L, 1, field);
    const double v = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : absent;
    lua_pop(L, 1);
    return v;
}

// A file a script function names: relative names resolve in the configuration directory, where
// the run has put its files.
bool Linter::NamedFile(const std::string &function, const std::string &name, long line, std::string *path,
                       std::string *member)
{
    if (name.empty()) {
        Add(script_, line, function + " names no file");
        return false;
    }
    // '/x', '\\server\x' and 'C:x' are absolute and never match an extracted file.
    const bool absolute =
        name[0] == '/' || name.compare(0, 2, "\\\\") == 0 || (name.size() >= 2 && isalpha((unsigned char)name[0]) && name[1] == ':');
    // Keys are the last components CheckScript stored, so 'sub/x.s19' does not resolve even when
    // x.s19 is extracted.
    auto it = extracted_.find(name);
    if (absolute || it == extracted_.end()) {
        Add(script_, line, Format("%s names '%s', which is not among the files this run extracts from the archive",
                                  function.c_str(), name.c_str()));
        return false;
    }
    *path = cfg_dir_ + "/" + name;
    *member = it->second;
    return true;
}

// The check that programming makes before its first frame (the same function), against the
// description of the CPU programmed, picked as the run picks it.
void Linter::CheckS19(const std::string &path, const std::string &member, unsigned cpu, bool load)
{
    R8K2_PMEMINI_DeviceRecord_t record;
    // A description exists only when a BootLoader named a device and memory.ini describes this CPU
    // of it; otherwise the check runs with a null device.
    const bool described = !device_.empty() && R8K2_PMEMINI_GetDeviceOfCpu(device_.c_str(), cpu, &record) == R8K2_SUCCESS;
    const R8K2_PMEMINI_DeviceRecord_t *device = described ? &record : nullptr;
    // Three cases: no BootLoader yet; a known device type without this CPU; an unknown type, which
    // was reported at its BootLoader and stays silent here.
    if (device_.empty())
        Add(script_, 0, Format("%s is programmed before any BootLoader: the device's flash is unknown", member.c_str()));
    else if (device == nullptr && KnownDevice(device_))  // an unknown type was reported at its BootLoader
        Add(member, 0, Format("memory.ini describes no CPU %u of device %s", cpu, device_.c_str()));
    R8K2_WINLOADER_FileVerdict_t verdict;
    const R8K2_ERR_t err = R8K2_WINLOADER_CheckFile(path.c_str(), device, load ? 1 : 0, &verdict);
    // Only error -116 carries a line and text of its own in the verdict; every other error is
    // reported as a read failure.
    if (err == -116)
        Add(member, (long)verdict.line, verdict.text);
    else if (err != R8K2_SUCCESS)
        Add(member, 0, Format("cannot be read: %s (error %d)", R8K2_ErrorText(err), (int)err));
}

// The description of the CPU the last BootLoader caught; null (and nothing said) when there is
// none, which the BootLoader line or the file checks report.
bool Linter::CaughtDevice(R8K2_PMEMINI_DeviceRecord_t *record) const
{
    // Looks up caught_cpu_ of device_ in memory.ini; false with no BootLoader or no such
    // description.
    return !device_.empty() && R8K2_PMEMINI_GetDeviceOfCpu(device_.c_str(), (uint32_t)caught_cpu_, record) == R8K2_SUCCESS;
}

// What the run refuses of UpdateFlash before its first frame: a last catch of CPU 1, a second
// file for a controller that is not dual-CPU.
void Linter::CheckUpdateOrder(long line, bool second_file)
{
    R8K2_PMEMINI_DeviceRecord_t caught;
    if (!CaughtDevice(&caught)) return;
    // BootLoader with cpunumber=1 followed by UpdateFlash gives this finding and skips the
    // dual-CPU test.
    if (caught_cpu_ != 0) {
        Add(script_, line, Format("UpdateFlash after a BootLoader of CPU 1 of %s: the run refuses it before its first "
                                  "frame (catch CPU 1 first, then CPU 0)", device_.c_str()));
        return;
    }
    // A cpu1filename is accepted only when the caught device's DualCPU is 1.
    if (second_file && caught.dualCPU != 1)
        Add(script_, line, Format("UpdateFlash gives a file for CPU 1, but memory.ini describes %s with DualCPU=%u: the "
                                  "run refuses it before its first frame", device_.c_str(), (unsigned)caught.dualCPU));
}

void Linter::CheckDictionary(const std::string &path, const std::string &member)
{
    R8K2_PDICT_ObjectStoreStruct_t *raw = nullptr;
    const R8K2_ERR_t err = R8K2_PDICT_ParseFile(&raw, path.c_str(), -1);
    // The new dictionary replaces the earlier one even when loading failed; a null result sets
    // dictionary_failed_ so the names it would resolve are not reported one by one.
    dictionary_.reset(raw);
    dictionary_member_ = member;
    dictionary_failed_ = !dictionary_;
    // A signature mismatch gets its own wording; other errors their error text.
    if (err == -118)
        Add(member, 0, "signature does not match the dictionary's lines (error -118)");
    else if (err != R8K2_SUCCESS)
        Add(member, 0, Format("dictionary not loaded cleanly: %s (error %d)", R8K2_ErrorText(err), (int)err));
}

void Linter::CheckTextParameters(const std::string &path, const std::string &member, long line)
{
    // Without a dictionary the file is parsed against an empty store, so it is still read and its
    // values checked.
    static const R8K2_PDICT_ObjectStoreStruct_t no_dictionary;
    // Warned only when no SetDictionary came at all; a failed one was already reported.
    if (!dictionary_ && !dictionary_failed_)
        Add(script_, line, "LoadParameters_Txt before any SetDictionary: names resolve against nothing");
    R8K2_PTXT_ObjectStoreStruct_t *raw = nullptr;
    const R8K2_ERR_t err = R8K2_PTXT_ParseFile(&raw, dictionary_ ? dictionary_.get() : &no_dictionary, path.c_str());
    std::unique_ptr<R8K2_PTXT_ObjectStoreStruct_t, TxtFree> txt(raw);
    if (!txt) {
        Add(member, 0, Format("cannot be read: %s (error %d)", R8K2_ErrorText(err), (int)err));
        return;
    }
    for (const auto &r : txt->refused) {
        std::string reason = r.reason;
        if (r.code == R8K2_PTXT_ERR_UNKNOWN_VARIABLE) {
            // With no dictionary every unknown-variable refusal is dropped.
            if (!dictionary_) continue;  // the missing dictionary is the one finding
            static const char kPrefix[] = "unknown variable ";
            // The name after the prefix gets a suggestion from the dictionary's names: 'unknown
            // variable Spede' can add ' (did you mean Speed?)'.
            if (reason.compare(0, sizeof kPrefix - 1, kPrefix) == 0) {
                std::vector<std::string> names;
                for (const auto &n : dictionary_->nameIndex) names.push_back(n.first);
                reason += NearestName(reason.substr(sizeof kPrefix - 1), names);
            }
            reason += " (dictionary " + dictionary_member_ + ")";
        }
        Add(member, (long)r.line, reason);
    }
    for (size_t i = 0; i < txt->records.size(); ++i) {
        std::vector<unsigned char> image;
        const R8K2_PTXT_Record &rec = txt->records[i];
        // Each accepted record is encoded; only failures are reported, at the line kept at the
        // same index in txt->lines.
        const R8K2_ERR_t e = R8K2_PTXT_EncodeValue(&rec, 0, &image);
        if (e == R8K2_SUCCESS) continue;
        const std::string type = rec.type[0] != '\0' ? rec.type : "(no type)";
        const std::string range = RangeOf(type);
        // Errors -131 and -132 on a type with a known range quote that range, e.g. 300 for USINT
        // gives 'out of range 0..255'.
        if ((e == -131 || e == -132) && !range.empty())
            Add(member, (long)txt->lines[i],
                Format("value '%s' of %s out of range %s (%s) (error %d)", rec.value, rec.name, range.c_str(),
                       type.c_str(), (int)e));
        else
            Add(member, (long)txt->lines[i],
                Format("value '%s' of %s does not parse as %s: %s (error %d)", rec.value, rec.name, type.c_str(),
                       R8K2_ErrorText(e), (int)e));
    }
}

void Linter::CheckUxx(const std::string &path, const std::string &member, double kbtunit)
{
    R8K2_PUXX_ObjectStoreStruct_t *raw = nullptr;
    const R8K2_ERR_t err = R8K2_PUXX_ParseFile(&raw, path.c_str());
    std::unique_ptr<R8K2_PUXX_ObjectStoreStruct_t, UxxFree> uxx(raw);
    if (!uxx) {
        Add(member, 0, Format("cannot be read: %s (error %d)", R8K2_ErrorText(err), (int)err));
        return;
    }
    for (const R8K2_PUXX_Refusal &r : uxx->refused) Add(member, (long)r.line, r.reason + "; the load refuses the file");
    // After refusals the empty and unit checks are skipped, so a refused file gets no further
    // findings.
    if (!uxx->refused.empty()) return;
    if (uxx->records.empty()) Add(member, 0, "holds no parameter entries");
    // The unit from the file name must equal kbtunit truncated to int; a missing kbtunit arrives
    // as -1.
    if (uxx->kbtUnit != (int32_t)kbtunit)
        Add(member, 0, Format("file name names unit %d, the script loads it into unit %d", (int)uxx->kbtUnit, (int)kbtunit));
}

void Linter::CheckDisplayImage(const std::string &path, const std::string &member)
{
    // The image is tested as an archive before it is listed; either failure ends the check.
    R8K2_ERR_t err = R8K2_ZIP_TestArchive(path.c_str());
    std::vector<ZipFileContentEntry_t> image;
    if (err == R8K2_SUCCESS) err = R8K2_ZIP_GetZipFileContents(image, path);
    if (err != R8K2_SUCCESS) {
        Add(member, 0, Format("display update image is no sound zip archive: %s (error %d)", R8K2_ErrorText(err), (int)err));
        return;
    }
    bool has_app = false;
    for (const auto &e : image) {
        // Only an entry named exactly qx5_app that is not a directory counts.
        has_app = has_app || (e.name == "qx5_app" && !e.is_directory);
        // Any member whose path begins with '.' is reported, top-level or not.
        if (!e.name.empty() && e.name[0] == '.')
            Add(member, 0, Format("display update image holds %s: a remote update refuses names beginning with '.' "
                                  "(the terminal's md5sum never lists them)", e.name.c_str()));
    }
    if (!has_app) Add(member, 0, "display update image holds no qx5_app at its top level");
}

void Linter::CheckCalibrationFile(const std::string &path, const std::string &member, lua_State *L)
{
    // The upload reads the records from the file at their own offsets, after the zero prefix.
    const double words = FieldNumber(L, "recordlength", 0), first = FieldNumber(L, "startrecord", 0),
                 last = FieldNumber(L, "endrecord", 0), offset = FieldNumber(L, "itemoffset", 0);
    // Example: recordlength 4, startrecord 2, endrecord 5, itemoffset 3 give end = 6*4*2 = 48 and
    // prefixed = 2*3 + 4*4*2 = 38, so 48 bytes are needed.
    const double end = (last + 1) * words * 2, prefixed = 2 * offset + (last + 1 - first) * words * 2;
    const double needed = end > prefixed ? end : prefixed;
    struct stat st;
    // A file whose size cannot be read is not reported here.
    if (stat(path.c_str(), &st) == 0 && (double)st.st_size < needed)
        Add(member, 0, Format("holds %lld bytes; the upload of records %.0f..%.0f needs %.0f", (long long)st.st_size,
                              first, last, needed));
}

void Linter::Call(lua_State *L, const std::string &function, long line)
{
    std::string path, member;
    if (function == "Connect") {
        R8K2_LINT_Connect c;
        c.line = line;
        // An absent hwtype reads as -1, which has no CAN line.
        c.hwtype = (int)FieldNumber(L, "hwtype", -1);
        c.netname = FieldText(L, "netname");
        // Only hardware type 2 opens a CAN line (the script function refuses any other).
        c.can_line = c.hwtype == 2 ? R8K2_LINT_LineOfNetName(c.netname.c_str()) : R8K2_LINT_LINE_UNKNOWN;
        // The leading digits of the net name: '250_1' gives 250, a name without digits gives 0.
        c.bitrate_kbit = (unsigned)strtoul(c.netname.c_str(), nullptr, 10);
        lines_.back().connects.push_back(c);
    } else if (function == "BootLoader") {
        // device_ holds the hwtype field as text, which is matched against memory.ini's device
        // names.
        device_ = FieldText(L, "hwtype");
        caught_node_ = (int)FieldNumber(L, "nodeid", -1);
        caught_cpu_ = (int)FieldNumber(L, "cpunumber", 0);
        R8K2_LINT_Device &d = TalkedTo(false, caught_node_, caught_cpu_);
        d.unit = (int)FieldNumber(L, "kbtunit", -1);
        d.hwtype = device_;
        // The hardware and CPU codes come from the description with this device name and CPU
        // number; without one they stay as TalkedTo set them.
        for (const auto &m : devices_)
            if (device_ == m.deviceName && (int)m.cpuNumber == caught_cpu_) d.hwcode = m.hwCode, d.cputype = m.cpuCode;
        // Reported only once memory.ini was read, so a missing memory.ini does not also flag every
        // BootLoader.
        if (!KnownDevice(device_) && devices_read_)
            Add(script_, line, Format("BootLoader names device type '%s', which memory.ini does not describe", device_.c_str()));
    } else if (function == "ProgramFlash") {
        // Only a file that resolves is checked and recorded on the caught device.
        if (NamedFile(function, FieldText(L, "filename"), line, &path, &member)) {
            CheckS19(path, member, (unsigned)caught_cpu_, false);
            R8K2_LINT_Device &d = TalkedTo(false, caught_node_, caught_cpu_);
            d.erases_itself = true;
            d.s19 = member;
        }
    } else if (function == "UpdateFlash") {
        // The CPU 1 file is looked up before the order check and again for its own check below.
        CheckUpdateOrder(line, !FieldText(L, "cpu1filename").empty());
        if (NamedFile(function, FieldText(L, "cpu0filename"), line, &path, &member)) {
            CheckS19(path, member, 0, true);
            // The files go to CPU entries 0 and 1 of the caught node, whatever CPU the last
            // BootLoader caught.
            TalkedTo(false, caught_node_, 0).s19 = member;
        }
        const std::string cpu1 = FieldText(L, "cpu1filename");
        if (!cpu1.empty() && NamedFile(function, cpu1, line, &path, &member)) {
            CheckS19(path, member, 1, true);
            TalkedTo(false, caught_node_, 1).s19 = member;
        }
    } else if (function == "ProgramVELA") {
        TalkedTo(true, (int)FieldNumber(L, "nodeid", -1), -1);
        // A nodeid equal to R8K2_L4_GetSAMaster() marks the script's local_display_update; an
        // absent nodeid reads as -1, which the cast makes the largest unsigned value.
        if ((unsigned)FieldNumber(L, "nodeid", -1) == R8K2_L4_GetSAMaster()) lines_.back().local_display_update = true;
        if (NamedFile(function, FieldText(L, "zipfile"), line, &path, &member)) CheckDisplayImage(path, member);
    } else if (function == "SetDictionary") {
        if (NamedFile(function, FieldText(L, "filename"), line, &path, &member)) {
            CheckDictionary(path, member);
        } else {
            // A SetDictionary whose file does not resolve drops the earlier dictionary and counts
            // as failed.
            dictionary_.reset();
            dictionary_failed_ = true;
        }
    } else if (function == "LoadParameters_Txt") {
        if (NamedFile(function, FieldText(L, "filename"), line, &path, &member)) CheckTextParameters(path, member, line);
    } else if (function == "LoadParameters_Uxx") {
        if (NamedFile(function, FieldText(L, "filename"), line, &path, &member))
            CheckUxx(path, member, FieldNumber(L, "kbtunit", -1));
    } else if (function == "CalibrationUpload_KBT") {
        if (NamedFile(function, FieldText(L, "filename"), line, &path, &member)) CheckCalibrationFile(path, member, L);
    } else if (function == "LoadFPGA") {
        R8K2_PMEMINI_DeviceRecord_t caught;
        // No BootLoader at all is reported; a BootLoader without a description lets the
        // ExternalFlashAccess test pass silently.
        if (device_.empty())
            Add(script_, line, "LoadFPGA before any BootLoader: the run refuses it before its first frame");
        else if (CaughtDevice(&caught) && caught.externalFlashAccess != 2)
            Add(script_, line, Format("LoadFPGA on %s, whose memory.ini description has ExternalFlashAccess=%u (2 "
                                      "needed): the run refuses it before its first frame",
                                      device_.c_str(), (unsigned)caught.externalFlashAccess));
    } else if (function == "SetVariable_KBT") {
        R8K2_MEM_CLASS_t memClass;
        unsigned size, address;
        uint8_t bytes[4];
        std::string words;
        const std::string name = FieldText(L, "varname");
        const double value = FieldNumber(L, "value", 0);
        // The value is clamped into the int64 range before conversion, so 1e19 gives INT64_MAX and
        // NaN also gives INT64_MAX; fractions truncate toward zero, 3.7 to 3.
        const int64_t whole = value >= -9.2e18 && value <= 9.2e18 ? (int64_t)value : (value < 0 ? INT64_MIN : INT64_MAX);
        // Only a failure is reported, with the text R8K2_PTXT_CellValue gives in words.
        if (R8K2_PTXT_CellValue(name.c_str(), whole, &memClass, &size, &address, bytes, &words) != R8K2_SUCCESS)
            Add(script_, line, "SetVariable: " + words);
    } else if (function == "RecordVariable_KBT") {
        R8K2_MEM_CLASS_t memClass;
        unsigned size, address;
        uint8_t bytes[4];
        std::string words;
        // The name alone is checked, with value 0.
        if (R8K2_PTXT_CellValue(FieldText(L, "varname").c_str(), 0, &memClass, &size, &address, bytes, &words) !=
            R8K2_SUCCESS)
            Add(script_, line, "RecordVariable_KBT: " + words);
    } else if (function == "CalibrationDownload_KBT") {
        const double partype = FieldNumber(L, "partype", -1);
        // An absent partype reads as -1 and is reported.
        if (partype != 4 && partype != 5) Add(script_, line, "CalibrationDownload type must be 4 (calibrations) or 5 (black box)");
    }
}

// Every script function: records what it was given, checks what it names, does nothing else.
int Linter::Stub(lua_State *L)
{
    // Upvalue 1 is the Linter and upvalue 2 the function's name, both bound in CheckScript.
    Linter *self = (Linter *)lua_touserdata(L, lua_upvalueindex(1));
    const std::string function = lua_tostring(L, lua_upvalueindex(2));
    // End raises the run's end error; CheckScript's pcall takes it as a normal end and adds no
    // finding.
    if (function == "End") return luaL_error(L, "%s", LUA_ERROR_STRING_END_FUNCTION);
    lua_Debug ar;
    long line = 0;
    // Level 1 is the 3LF chunk that called the stub; its Lua line is mapped back to the script
    // line.
    if (lua_getstack(L, 1, &ar) && lua_getinfo(L, "l", &ar) && ar.currentline > 0)
        line = self->translation_.ScriptLine(ar.currentline);
    // Progress steps are counted on the current script's entry, pushed by CheckScript.
    if (R8K2_Lua_IsProgressStep(function.c_str()) && !self->steps_.empty()) ++self->steps_.back();
    self->Call(L, function, line);
    return 0;
}

void Linter::CheckScript(const std::string &member, unsigned number)
{
    // lines_ and steps_ get their entries first, so a script refused before it runs still has an
    // entry with no Connects and 0 steps.
    lines_.push_back(R8K2_LINT_ScriptLines{member, {}, false});
    script_ = member;
    steps_.push_back(0);
    device_.clear();
    dictionary_failed_ = false;
    script_lines_.clear();
    caught_node_ = -1;
    caught_cpu_ = 0;
    dictionary_.reset();
    extracted_.clear();
    // Each script extracts into its own numbered directory, e.g. work/run3 for the third, so
    // scripts never see each other's files.
    cfg_dir_ = work_ + "/run" + std::to_string(number);
    mkdir(cfg_dir_.c_str(), 0700);
    R8K2_P3LF_SetEolCfgDir(cfg_dir_.c_str());
    // The run's own selection: the script's directory and below, or the top level.
    bool clash = false;
    // Files with the same last component clash: 'a/x.s19' and 'b/x.s19' both extract as 'x.s19';
    // the later one stays in the map.
    for (const std::string &file : R8K2_P3LF_ExecutionSet(member.c_str())) {
        const std::string name = LastComponent(file);
        auto it = extracted_.find(name);
        if (it != extracted_.end()) {
            Add(member, 0, Format("its run would extract both %s and %s as %s, so the run is refused (error -194)",
                                  it->second.c_str(), file.c_str(), name.c_str()));
            clash = true;
        }
        extracted_[name] = file;
    }
    // After a clash nothing is extracted or run.
    if (clash) return;
    char local[256];
    // local receives the path of the extracted script.
    const R8K2_ERR_t err = R8K2_P3LF_SetUpExecutionDir(member.c_str(), local, sizeof local);
    if (err != R8K2_SUCCESS || local[0] == '\0') {
        Add(member, 0, Format("the run cannot extract its files: %s (error %d)", R8K2_ErrorText(err), (int)err));
        return;
    }

    std::unique_ptr<FILE, FileClose> in(fopen(local, "r"));
    if (!in) {
        Add(member, 0, "cannot be opened after extraction");
        return;
    }
    translation_ = R8K2_LINT_Translate(in.get());
    // Read a second time, raw, for CommandHint.
    rewind(in.get());
    for (char text[1024]; fgets(text, sizeof text, in.get()) != nullptr;) script_lines_.push_back(text);
    // A failed translation is reported, and the Lua text translated up to that line is still
    // loaded and run.
    if (!translation_.complete) Add(member, translation_.failed_line, translation_.failure);
    std::unique_ptr<lua_State, LuaClose> L(luaL_newstate());
    if (!L) {
        Add(member, 0, "cannot create a Lua state");
        return;
    }
    // The run's own environment, so that what the run accepts passes here; nothing of the
    // station is changed while a script is looked at.
    R8K2_Lua_OpenScriptLibraries(L.get(), R8K2_LUA_FOR_CHECK);
    // Each script function becomes a Stub closure carrying this Linter and the function's name.
    for (const char *f : kFunctions) {
        lua_pushlightuserdata(L.get(), this);
        lua_pushstring(L.get(), f);
        lua_pushcclosure(L.get(), Stub, 2);
        lua_setglobal(L.get(), f);
    }
    std::string text;
    // The chunk name '=3lf' makes Lua's messages start with '3lf:N:', which
    // R8K2_LINT_LuaMessageLine parses.
    if (luaL_loadbuffer(L.get(), translation_.lua.data(), translation_.lua.size(), "=3lf") != LUA_OK) {
        const long line = R8K2_LINT_LuaMessageLine(translation_, lua_tostring(L.get(), -1), &text);
        Add(member, line, "syntax error: " + text + CommandHint(line));
        return;
    }
    // The hook cannot capture, so it finds the counter through the registry.
    lua_sethook(
        L.get(),
        [](lua_State *l, lua_Debug *) {
            int *count = nullptr;
            lua_getfield(l, LUA_REGISTRYINDEX, "eol-lint.count");
            count = (int *)lua_touserdata(l, -1);
            lua_pop(l, 1);
            // Example: after 1000 calls the count reaches 10000000 and the script stops with this
            // error.
            if (count != nullptr && (*count += kHookEvery) >= kInstructionLimit)
                luaL_error(l, "runs more than %d Lua instructions without a bus", kInstructionLimit);
        },
        LUA_MASKCOUNT, kHookEvery);
    // The counter starts at 0 for every script; it is only read while lua_pcall below runs.
    int count = 0;
    lua_pushlightuserdata(L.get(), &count);
    lua_setfield(L.get(), LUA_REGISTRYINDEX, "eol-lint.count");
    // An error that is the End marker is a normal end, not a finding.
    if (lua_pcall(L.get(), 0, 0, 0) != LUA_OK && !R8K2_EOL_HasLuaScriptTerminatedCallingEnd(L.get())) {
        const long line = R8K2_LINT_LuaMessageLine(translation_, lua_tostring(L.get(), -1), &text);
        // A misspelt script function: Lua calls a global that is nil.
        std::string hint;
        // For "attempt to call a nil value (global 'Conect')" the name between the quotes (8
        // characters after "global '") is looked up among kFunctions, giving 'Connect'.
        const size_t quote = text.find("global '");
        if (text.find("attempt to call") != std::string::npos && quote != std::string::npos) {
            const size_t end = text.find('\'', quote + 8);
            if (end != std::string::npos) hint = NearestName(text.substr(quote + 8, end - quote - 8), kFunctions);
        }
        Add(member, line, "error: " + text + hint);
    }
}

unsigned Linter::Run()
{
    R8K2_ERR_t err = R8K2_ZIP_GetZipFileContents(entries_, archive_);
    // The archive is also opened the way a run opens it, since CheckScript extracts through the
    // run's own functions.
    if (err == R8K2_SUCCESS) err = R8K2_P3LF_SetCfgZipFileAndOpenIt(archive_.c_str());
    if (err != R8K2_SUCCESS) {
        Add(archive_, 0, Format("cannot be read as a zip archive: %s (error %d)", R8K2_ErrorText(err), (int)err));
        return 0;
    }
    // Device descriptions come before the scripts, so devices_ is filled when BootLoader and the
    // S19 checks need it.
    CheckNames();
    CheckDeviceDescriptions();
    CheckAutorun();
    CheckStationSettings();
    unsigned scripts = 0;
    for (const auto &e : entries_)
        if (!e.is_directory && EndsWithNoCase(e.name, ".3lf") && e.name.size() >= 5) CheckScript(e.name, ++scripts);
    if (scripts == 0) Add(archive_, 0, "holds no 3LF script");
    return scripts;
}

// The scripts below dir in the order a directory run takes them: depth first, in archive order.
void Linter::ScriptsBelow(const std::string &dir, std::vector<std::string> *scripts)
{
    // A read that returns an empty name ends the directory.
    R8K2_P3LF_DirHandle_t *handle = R8K2_P3LF_OpenDir(dir.c_str());
    for (;;) {
        char name[256];
        R8K2_P3LF_ReadDir(handle, name, sizeof name);
        if (name[0] == '\0') break;
        const std::string child = dir + "/" + name;
        // A runnable file is taken; every other entry is walked into as a directory, depth first.
        if (R8K2_P3LF_IsRunnableFile(child.c_str()))
            scripts->push_back(child);
        else
            ScriptsBelow(child, scripts);
    }
    R8K2_P3LF_CloseDir(handle);
}

void Linter::RunOf(const std::string &entry)
{
    if (R8K2_ZIP_GetZipFileContents(entries_, archive_) != R8K2_SUCCESS) {
        Add(archive_, 0, "cannot be read as a zip archive");
        return;
    }
    // Unlike Run, the device descriptions the run has already read are used, and no memory.ini is
    // extracted.
    for (unsigned i = 0; i < R8K2_PMEMINI_GetDeviceCount(); ++i) {
        R8K2_PMEMINI_DeviceRecord_t rec;
        if (R8K2_PMEMINI_GetDeviceByIndex(i, &rec) == R8K2_SUCCESS) devices_.push_back(rec);
    }
    // With no device described, unknown BootLoader types are not reported.
    devices_read_ = !devices_.empty();
    std::vector<std::string> scripts;
    if (R8K2_P3LF_IsRunnableFile(entry.c_str()))
        scripts.push_back(entry);
    else
        ScriptsBelow(entry, &scripts);
    unsigned number = 0;
    for (const std::string &script : scripts) {
        // A leading './' is dropped, so './a/b.3lf' is checked as 'a/b.3lf'.
        const std::string member = script.compare(0, 2, "./") == 0 ? script.substr(2) : script;
        CheckScript(member, ++number);
    }
}

}  // namespace

long R8K2_LINT_Translation::ScriptLine(long lua_line) const
{
    // lua_line_owner[k] is the script line of Lua line k+1; a line out of range takes the last
    // entry, which Translate always has.
    if (lua_line >= 1 && (size_t)lua_line <= lua_line_owner.size()) return lua_line_owner[(size_t)lua_line - 1];
    return lua_line_owner.back();
}

R8K2_LINT_Translation R8K2_LINT_Translate(FILE *in)
{
    R8K2_LINT_Translation t;
    std::unique_ptr<R8K2_P3LF_ConvertToLuaContextStruct_t, ContextFree> context(R8K2_P3LF_CreateContext());
    char line[R8K2_P3LF_LINE_BUFFER_SIZE];
    char lua[kLineBufferSize];
    long script_line = 1;
    t.lua_line_owner.push_back(1);
    for (;; ++script_line) {
        // The engine's reader: a line it cannot take fails the whole run, before anything runs.
        const R8K2_P3LF_LineStatus_t status = R8K2_P3LF_ReadLine(in, line);
        if (status == R8K2_P3LF_LINE_END) break;
        // A read line that does not convert fails like a line the reader refuses; the first
        // failure ends the translation.
        if (status == R8K2_P3LF_LINE_READ && R8K2_P3LF_ConvertToLua(context.get(), line, lua, sizeof lua) != R8K2_SUCCESS)
            t.failure = "line does not fit the translation buffer; the run fails there (error -112)";
        else if (status == R8K2_P3LF_LINE_TOO_LONG)
            t.failure = "line is longer than the 1023 characters (line end included) a line may have; the run fails there (error -112)";
        else if (status == R8K2_P3LF_LINE_ZERO_BYTE)
            t.failure = "line holds a zero byte; the run fails there (error -112)";
        else if (status == R8K2_P3LF_LINE_READ_ERROR)
            t.failure = "the file cannot be read; the run fails there (error -112)";
        if (!t.failure.empty()) {
            t.complete = false;
            t.failed_line = script_line;
            break;
        }
        for (const char *p = lua; *p != '\0'; ++p) {
            // Each line feed in this line's Lua starts a new Lua line still owned by this script
            // line.
            if (*p == '\n') t.lua_line_owner.push_back(script_line);
        }
        t.lua += lua;
        // A Lua line that begins after this line's last line feed belongs to the next line.
        if (!t.lua.empty() && t.lua.back() == '\n') t.lua_line_owner.back() = script_line + 1;
    }
    return t;
}

long R8K2_LINT_LuaMessageLine(const R8K2_LINT_Translation &t, const char *msg, std::string *text)
{
    long lua_line = 0;
    int consumed = 0;
    if (msg != nullptr && sscanf(msg, "3lf:%ld:%n", &lua_line, &consumed) == 1 && consumed > 0) {
        *text = msg + consumed;
        while (!text->empty() && (*text)[0] == ' ') text->erase(0, 1);
        return t.ScriptLine(lua_line);
    }
    *text = msg != nullptr ? msg : "unknown Lua error";
    return 0;
}

R8K2_TempDir::R8K2_TempDir(const char *prefix)
{
    const char *tmp = getenv("TMPDIR");
    // $TMPDIR when set and non-empty, else /tmp; mkdtemp fills the six X characters.
    std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    // On failure path_ stays empty, which the callers check.
    if (mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
}

R8K2_TempDir::~R8K2_TempDir()
{
    if (!path_.empty())
        nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
}

std::string R8K2_LINT_FindingText(const R8K2_LINT_Finding &f)
{
    return f.line > 0 ? f.member + ":" + std::to_string(f.line) + ": " + f.text : f.member + ": " + f.text;
}

R8K2_ERR_t R8K2_LINT_CheckArchive(const char *archive, std::vector<R8K2_LINT_Finding> *findings, unsigned *scripts,
                                  std::vector<R8K2_LINT_Device> *devices, std::vector<R8K2_LINT_ScriptLines> *lines)
{
    if (archive == nullptr || findings == nullptr) {
        R8K2_LOG_printf(1, "Error LINT: R8K2_LINT_CheckArchive() - parameter isn't valid - error %d\n", -3);
        return -3;
    }
    findings->clear();
    R8K2_TempDir work("eol-lint");
    if (work.path().empty()) return -112;
    char cfg[256];
    // CheckScript moves the configuration directory for each script; the caller's is saved here
    // and set back after.
    R8K2_P3LF_GetEolCfgDir(cfg, sizeof cfg);
    Linter linter(archive, work.path(), findings);
    const unsigned n = linter.Run();
    if (devices != nullptr) *devices = linter.Devices();
    if (lines != nullptr) *lines = linter.Lines();
    R8K2_P3LF_SetEolCfgDir(cfg);
    if (scripts != nullptr) *scripts = n;
    // Success even with findings; the caller reads the findings.
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_LINT_CheckRun(const char *archive, const char *entry, std::vector<R8K2_LINT_Finding> *findings,
                              std::vector<R8K2_LINT_ScriptLines> *lines, std::vector<unsigned> *steps)
{
    if (archive == nullptr || entry == nullptr || findings == nullptr) {
        R8K2_LOG_printf(1, "Error LINT: R8K2_LINT_CheckRun() - parameter isn't valid - error %d\n", -3);
        return -3;
    }
    findings->clear();
    R8K2_TempDir work("eol-check");
    if (work.path().empty()) {
        R8K2_LOG_printf(1, "Error LINT: R8K2_LINT_CheckRun() - no work directory: %s - error %d\n", strerror(errno), -112);
        return -112;
    }
    // The run's own configuration directory is left as it is; the check extracts into its own.
    char cfg[256];
    R8K2_P3LF_GetEolCfgDir(cfg, sizeof cfg);
    Linter linter(archive, work.path(), findings);
    linter.RunOf(entry);
    if (lines != nullptr) *lines = linter.Lines();
    if (steps != nullptr) *steps = linter.Steps();
    R8K2_P3LF_SetEolCfgDir(cfg);
    // Any finding refuses the run.
    return findings->empty() ? R8K2_SUCCESS : R8K2_LINT_ERR_REFUSED;
}

int R8K2_LINT_LineOfNetName(const char *netname)
{
    if (netname == nullptr) return R8K2_LINT_LINE_UNKNOWN;
    if (strcmp(netname, "250") == 0) return 0;
    if (strcmp(netname, "250_1") == 0) return 1;
    unsigned line = 0;
    if (sscanf(netname, "%u", &line) != 1 || line > 1) return R8K2_LINT_LINE_UNKNOWN;
    return (int)line;
}

std::string R8K2_LINT_ConnectText(const R8K2_LINT_Connect &c)
{
    if (c.hwtype != 2) return Format("no CAN line (hardware type %d)", c.hwtype);
    if (c.can_line == R8K2_LINT_LINE_UNKNOWN) return "no CAN line (network name " + c.netname + ")";
    return Format("line %d at %u kbit/s (NetName %s)", c.can_line, c.bitrate_kbit, c.netname.c_str());
}
