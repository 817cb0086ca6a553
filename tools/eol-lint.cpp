// eol-lint ARCHIVE: checks a configuration archive before it goes to a production line, without a
// bus. Every script is extracted as a run would extract it, translated, compiled, and then run
// with script functions that only look at their arguments: each file a script names must be among
// the files of its run, S19 files must be valid and lie in the flash of the device the script
// caught, dictionaries must load with a good signature, text parameter files must resolve every
// name against the dictionary set before and parse every value for its type, Uxx files must parse;
// memory.ini and CPU.dat must parse, autorun.txt must name a runnable entry, member names must
// be safe. One line per finding, "MEMBER:LINE: text" (or "MEMBER: text" where no line applies).
// Exit status 0 clean, 1 findings, 2 bad arguments.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "R8K2_LuaFunctions.h"
#include "R8K2_P3LF.h"
#include "R8K2_PDICT.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_PS19.h"
#include "R8K2_PTXT.h"
#include "R8K2_PUXX.h"
#include "R8K2_ZIP.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_tool_common.h"

namespace {

const char kUsage[] = "usage: eol-lint ARCHIVE\n"
                      "  checks a configuration archive without a bus; one line per finding\n"
                      "  (MEMBER:LINE: text); exit status 1 when anything is wrong\n";

// A script that runs this many Lua instructions without a bus is taken to loop for ever.
constexpr int kInstructionLimit = 10000000;
constexpr int kHookEvery = 10000;

using qx5tool::DictFree;
using qx5tool::TxtFree;
using qx5tool::UxxFree;
struct FileClose {
    void operator()(FILE *f) const { fclose(f); }
};

// The work directory, removed with everything in it.
class WorkDir {
public:
    WorkDir()
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/eol-lint.XXXXXX";
        if (mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
    }
    ~WorkDir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

bool EndsWithNoCase(const std::string &s, const char *suffix)
{
    const size_t n = strlen(suffix);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

std::string LastComponent(const std::string &name)
{
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

class Linter {
public:
    Linter(const std::string &archive, const std::string &work, FILE *out) : archive_(archive), work_(work), out_(out)
    {
    }

    int Run();

private:
    void Add(const std::string &member, long line, const std::string &text)
    {
        if (line > 0)
            fprintf(out_, "%s:%ld: %s\n", member.c_str(), line, text.c_str());
        else
            fprintf(out_, "%s: %s\n", member.c_str(), text.c_str());
        ++findings_;
    }

    const ZipFileContentEntry_t *Entry(const std::string &name) const
    {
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
    void CheckScript(const std::string &member, unsigned number);

    // Script functions, called from the Lua stubs.
    static int Stub(lua_State *L);
    void Call(lua_State *L, const std::string &function, long line);
    std::string FieldText(lua_State *L, const char *field);
    double FieldNumber(lua_State *L, const char *field, double absent);
    bool NamedFile(const std::string &function, const std::string &name, long line, std::string *path,
                   std::string *member);
    void CheckS19(const std::string &path, const std::string &member, unsigned cpu);
    void CheckDictionary(const std::string &path, const std::string &member);
    void CheckTextParameters(const std::string &path, const std::string &member, long line);
    void CheckUxx(const std::string &path, const std::string &member, double kbtunit);
    void CheckDisplayImage(const std::string &path, const std::string &member);
    void CheckCalibrationFile(const std::string &path, const std::string &member, lua_State *L);

    std::string archive_, work_;
    FILE *out_;
    unsigned findings_ = 0;
    std::vector<ZipFileContentEntry_t> entries_;
    std::vector<R8K2_PMEMINI_DeviceRecord_t> devices_;
    bool devices_read_ = false;

    // State of the script being checked.
    std::string script_, cfg_dir_, device_;
    std::map<std::string, std::string> extracted_;  // local name -> member
    std::unique_ptr<R8K2_PDICT_ObjectStoreStruct_t, DictFree> dictionary_;
    std::string dictionary_member_;
    qx5tool::Translation translation_;
};

// Extracts a top-level member into the work directory; empty when it is not there or fails.
std::string Linter::ExtractTop(const std::string &name)
{
    const ZipFileContentEntry_t *e = Entry(name);
    if (e == nullptr) return std::string();
    const std::string dir = work_ + "/top";
    mkdir(dir.c_str(), 0700);
    uint64_t done = 0;
    const R8K2_ERR_t err = R8K2_ZIP_UnzipSingleFile(name, dir, archive_, e->size, done);
    if (err != R8K2_SUCCESS) {
        Add(name, 0, Format("cannot be extracted: %s (error %d)", qx5tool::ErrorText(err), (int)err));
        return std::string();
    }
    return dir + "/" + name;
}

// Names a run would write below its configuration directory must stay there.
void Linter::CheckNames()
{
    std::set<std::string> seen;
    for (const auto &e : entries_) {
        const std::string &n = e.name;
        // A directory with members (often only implied by their paths) is judged through them.
        bool has_members = false;
        for (const auto &m : entries_) has_members = has_members || m.name.compare(0, n.size() + 1, n + "/") == 0;
        if (e.is_directory && has_members) continue;
        bool unsafe = n.empty() || n[0] == '/' || n.find('\\') != std::string::npos ||
                      (n.size() >= 2 && n[1] == ':');
        size_t start = 0;
        while (!unsafe && start <= n.size()) {
            const size_t slash = n.find('/', start);
            const std::string part = n.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            unsafe = part == ".." || part == "." || part.empty();
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        for (unsigned char c : n) unsafe = unsafe || c < 0x20 || c == 0x7F;
        if (unsafe) Add(n, 0, "unsafe member name (absolute, backslash, drive, '.', '..', empty part or control character)");
        if (!e.is_directory && !seen.insert(n).second) Add(n, 0, "member stored twice; a run that extracts it is refused (error -194)");
    }
}

void Linter::CheckDeviceDescriptions()
{
    const std::string ini = ExtractTop("memory.ini");
    const std::string dat = ExtractTop("CPU.dat");
    if (Entry("memory.ini") == nullptr) Add("memory.ini", 0, "missing from the archive's top level");
    if (Entry("CPU.dat") == nullptr) Add("CPU.dat", 0, "missing from the archive's top level");
    if (ini.empty() || dat.empty()) return;
    const R8K2_ERR_t err = R8K2_PMEMINI_ParseFile(ini.c_str());
    if (err != R8K2_SUCCESS) {
        Add("memory.ini", 0, Format("cannot be read with CPU.dat: %s (error %d)", qx5tool::ErrorText(err), (int)err));
        return;
    }
    devices_read_ = true;
    for (unsigned i = 0; i < R8K2_PMEMINI_GetDeviceCount(); ++i) {
        R8K2_PMEMINI_DeviceRecord_t rec;
        if (R8K2_PMEMINI_GetDeviceByIndex(i, &rec) != R8K2_SUCCESS) continue;
        devices_.push_back(rec);
        if (rec.cpuName[0] == '\0')
            Add("memory.ini", 0, Format("device %s names CPU code %u, which CPU.dat does not list", rec.deviceName,
                                        (unsigned)rec.cpuCode));
        if (rec.internalFlashEnd < rec.internalFlashStart)
            Add("memory.ini", 0, Format("device %s: InternalFlashEnd lies below InternalFlashStart", rec.deviceName));
    }
    if (devices_.empty()) Add("memory.ini", 0, "describes no device");
}

void Linter::CheckAutorun()
{
    if (Entry("autorun.txt") == nullptr) return;  // no autorun: the operator chooses
    const std::string path = ExtractTop("autorun.txt");
    if (path.empty()) return;
    std::unique_ptr<FILE, FileClose> f(fopen(path.c_str(), "r"));
    char line[512] = "";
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
    if (!lua_istable(L, 1)) return std::string();
    lua_getfield(L, 1, field);
    std::string text = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return text;
}

double Linter::FieldNumber(lua_State *L, const char *field, double absent)
{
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
    const bool absolute =
        name[0] == '/' || name.compare(0, 2, "\\\\") == 0 || (name.size() >= 2 && isalpha((unsigned char)name[0]) && name[1] == ':');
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

void Linter::CheckS19(const std::string &path, const std::string &member, unsigned cpu)
{
    struct Walk {
        Linter *self;
        const std::string *member;
        unsigned counter = 0;
        unsigned data_lines = 0, bad = 0, outside = 0;
        std::vector<std::pair<uint32_t, uint32_t>> flash;  // [begin, end)
    } walk{this, &member, 0, 0, 0, 0, {}};
    const R8K2_PMEMINI_DeviceRecord_t *device = nullptr;
    for (const auto &d : devices_)
        if (device_ == d.deviceName && d.cpuNumber == cpu) device = &d;
    if (device_.empty())
        Add(script_, 0, Format("%s is programmed before any BootLoader: the device's flash is unknown", member.c_str()));
    else if (device == nullptr && KnownDevice(device_))  // an unknown type was reported at its BootLoader
        Add(member, 0, Format("memory.ini describes no CPU %u of device %s", cpu, device_.c_str()));
    if (device != nullptr) {
        walk.flash.push_back({device->internalFlashStart << 16, (device->internalFlashEnd + 1) << 16});
        if (device->externalFlashStart != 0 || device->externalFlashEnd != 0)
            walk.flash.push_back({device->externalFlashStart << 16, (device->externalFlashEnd + 1) << 16});
    }
    auto on_line = [](R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line, unsigned, const void *user) {
        Walk &w = *(Walk *)user;
        const long number = (long)w.counter + 1;
        if (!R8K2_PS19_RecordIsValid(line->text)) {
            if (w.bad++ == 0) w.self->Add(*w.member, number, "record with a wrong checksum, byte count or hex digit");
            return 0u;
        }
        if (type != R8K2_PS19_S1 && type != R8K2_PS19_S2 && type != R8K2_PS19_S3) return 0u;
        ++w.data_lines;
        const unsigned address_bytes = type == R8K2_PS19_S1 ? 2 : type == R8K2_PS19_S2 ? 3 : 4;
        unsigned count = 0;
        sscanf(line->text + 2, "%2x", &count);
        const uint32_t begin = type == R8K2_PS19_S3 ? (line->page << 24) + line->offset : (line->page << 16) + line->offset;
        const uint32_t end = begin + (count > address_bytes + 1 ? count - address_bytes - 1 : 0);
        if (w.flash.empty()) return 0u;
        bool inside = false;
        for (const auto &f : w.flash) inside = inside || (begin >= f.first && end <= f.second);
        if (!inside && w.outside++ == 0)
            w.self->Add(*w.member, number, Format("data at 0x%06X..0x%06X lies outside the device's flash", begin, end - 1));
        return 0u;
    };
    auto on_unrecognised = [](unsigned counter, const char *, const void *user) {
        Walk &w = *(Walk *)user;
        w.self->Add(*w.member, (long)counter + 1, "line is no S-record");
    };
    const R8K2_ERR_t err = R8K2_PS19_ParseFileEx(on_line, path.c_str(), &walk, on_unrecognised, &walk.counter);
    if (err != R8K2_SUCCESS && err != -116)
        Add(member, 0, Format("cannot be read: %s (error %d)", qx5tool::ErrorText(err), (int)err));
    if (walk.bad > 1) Add(member, 0, Format("%u records with a wrong checksum, byte count or hex digit in all", walk.bad));
    if (walk.outside > 1) Add(member, 0, Format("%u data records outside the device's flash in all", walk.outside));
    if (err == R8K2_SUCCESS && walk.data_lines == 0) Add(member, 0, "holds no data records");
}

void Linter::CheckDictionary(const std::string &path, const std::string &member)
{
    R8K2_PDICT_ObjectStoreStruct_t *raw = nullptr;
    const R8K2_ERR_t err = R8K2_PDICT_ParseFile(&raw, path.c_str(), -1);
    dictionary_.reset(raw);
    dictionary_member_ = member;
    if (err == -118)
        Add(member, 0, "signature does not match the dictionary's lines (error -118)");
    else if (err != R8K2_SUCCESS)
        Add(member, 0, Format("dictionary not loaded cleanly: %s (error %d)", qx5tool::ErrorText(err), (int)err));
}

void Linter::CheckTextParameters(const std::string &path, const std::string &member, long line)
{
    static const R8K2_PDICT_ObjectStoreStruct_t no_dictionary;
    if (!dictionary_) Add(script_, line, "LoadParameters_Txt before any SetDictionary: names resolve against nothing");
    R8K2_PTXT_ObjectStoreStruct_t *raw = nullptr;
    const R8K2_ERR_t err = R8K2_PTXT_ParseFile(&raw, dictionary_ ? dictionary_.get() : &no_dictionary, path.c_str());
    std::unique_ptr<R8K2_PTXT_ObjectStoreStruct_t, TxtFree> txt(raw);
    if (!txt) {
        Add(member, 0, Format("cannot be read: %s (error %d)", qx5tool::ErrorText(err), (int)err));
        return;
    }
    for (const auto &r : txt->refused) {
        std::string reason = r.reason;
        if (r.code == R8K2_PTXT_ERR_UNKNOWN_VARIABLE && dictionary_) reason += " (dictionary " + dictionary_member_ + ")";
        Add(member, (long)r.line, reason);
    }
    for (size_t i = 0; i < txt->records.size(); ++i) {
        std::vector<unsigned char> image;
        const R8K2_ERR_t e = R8K2_PTXT_EncodeValue(&txt->records[i], 0, &image);
        if (e != R8K2_SUCCESS)
            Add(member, (long)txt->lines[i],
                Format("value '%s' of %s does not parse as %s: %s (error %d)", txt->records[i].value,
                       txt->records[i].name, txt->records[i].type[0] != '\0' ? txt->records[i].type : "(no type)",
                       qx5tool::ErrorText(e), (int)e));
    }
}

void Linter::CheckUxx(const std::string &path, const std::string &member, double kbtunit)
{
    R8K2_PUXX_ObjectStoreStruct_t *raw = nullptr;
    const R8K2_ERR_t err = R8K2_PUXX_ParseFile(&raw, path.c_str());
    std::unique_ptr<R8K2_PUXX_ObjectStoreStruct_t, UxxFree> uxx(raw);
    if (!uxx) {
        Add(member, 0, Format("cannot be read: %s (error %d)", qx5tool::ErrorText(err), (int)err));
        return;
    }
    if (uxx->records.empty()) Add(member, 0, "holds no parameter entries");
    if (uxx->kbtUnit != (int32_t)kbtunit)
        Add(member, 0, Format("file name names unit %d, the script loads it into unit %d", (int)uxx->kbtUnit, (int)kbtunit));
    for (size_t i = 0; i < uxx->records.size(); ++i)
        if (uxx->records[i].index > R8K2_PUXX_MAX_INDEX)
            Add(member, (long)uxx->lines[i], Format("parameter index %u lies beyond wordp", (unsigned)uxx->records[i].index));
}

void Linter::CheckDisplayImage(const std::string &path, const std::string &member)
{
    R8K2_ERR_t err = R8K2_ZIP_TestArchive(path.c_str());
    std::vector<ZipFileContentEntry_t> image;
    if (err == R8K2_SUCCESS) err = R8K2_ZIP_GetZipFileContents(image, path);
    if (err != R8K2_SUCCESS) {
        Add(member, 0, Format("display update image is no sound zip archive: %s (error %d)", qx5tool::ErrorText(err), (int)err));
        return;
    }
    bool has_app = false;
    for (const auto &e : image) {
        has_app = has_app || (e.name == "qx5_app" && !e.is_directory);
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
    const double end = (last + 1) * words * 2, prefixed = 2 * offset + (last + 1 - first) * words * 2;
    const double needed = end > prefixed ? end : prefixed;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (double)st.st_size < needed)
        Add(member, 0, Format("holds %lld bytes; the upload of records %.0f..%.0f needs %.0f", (long long)st.st_size,
                              first, last, needed));
}

void Linter::Call(lua_State *L, const std::string &function, long line)
{
    std::string path, member;
    if (function == "BootLoader") {
        device_ = FieldText(L, "hwtype");
        if (!KnownDevice(device_) && devices_read_)
            Add(script_, line, Format("BootLoader names device type '%s', which memory.ini does not describe", device_.c_str()));
    } else if (function == "ProgramFlash") {
        if (NamedFile(function, FieldText(L, "filename"), line, &path, &member)) CheckS19(path, member, 0);
    } else if (function == "UpdateFlash") {
        if (NamedFile(function, FieldText(L, "cpu0filename"), line, &path, &member)) CheckS19(path, member, 0);
        const std::string cpu1 = FieldText(L, "cpu1filename");
        if (!cpu1.empty() && NamedFile(function, cpu1, line, &path, &member)) CheckS19(path, member, 1);
    } else if (function == "ProgramVELA") {
        if (NamedFile(function, FieldText(L, "zipfile"), line, &path, &member)) CheckDisplayImage(path, member);
    } else if (function == "SetDictionary") {
        if (NamedFile(function, FieldText(L, "filename"), line, &path, &member)) CheckDictionary(path, member);
    } else if (function == "LoadParameters_Txt") {
        if (NamedFile(function, FieldText(L, "filename"), line, &path, &member)) CheckTextParameters(path, member, line);
    } else if (function == "LoadParameters_Uxx") {
        if (NamedFile(function, FieldText(L, "filename"), line, &path, &member))
            CheckUxx(path, member, FieldNumber(L, "kbtunit", -1));
    } else if (function == "CalibrationUpload_KBT") {
        if (NamedFile(function, FieldText(L, "filename"), line, &path, &member)) CheckCalibrationFile(path, member, L);
    } else if (function == "SetVariable_KBT") {
        R8K2_MEM_CLASS_t memClass;
        unsigned size, address;
        const std::string name = FieldText(L, "varname");
        if (R8K2_PTXT_ParseArrayVariableNameKBT(name.c_str(), &memClass, &size, &address) != R8K2_SUCCESS)
            Add(script_, line, Format("SetVariable names '%s', which is no controller cell such as wordm(12)", name.c_str()));
    } else if (function == "CalibrationDownload_KBT") {
        const double partype = FieldNumber(L, "partype", -1);
        if (partype != 4 && partype != 5) Add(script_, line, "CalibrationDownload type must be 4 (calibrations) or 5 (black box)");
    }
}

// Every script function: records what it was given, checks what it names, does nothing else.
int Linter::Stub(lua_State *L)
{
    Linter *self = (Linter *)lua_touserdata(L, lua_upvalueindex(1));
    const std::string function = lua_tostring(L, lua_upvalueindex(2));
    if (function == "End") return luaL_error(L, "%s", LUA_ERROR_STRING_END_FUNCTION);
    lua_Debug ar;
    long line = 0;
    if (lua_getstack(L, 1, &ar) && lua_getinfo(L, "l", &ar) && ar.currentline > 0)
        line = self->translation_.ScriptLine(ar.currentline);
    self->Call(L, function, line);
    return 0;
}

void Linter::CheckScript(const std::string &member, unsigned number)
{
    script_ = member;
    device_.clear();
    dictionary_.reset();
    extracted_.clear();
    cfg_dir_ = work_ + "/run" + std::to_string(number);
    mkdir(cfg_dir_.c_str(), 0700);
    R8K2_P3LF_SetEolCfgDir(cfg_dir_.c_str());
    // The run's own selection: the script's directory and below, or the top level.
    bool clash = false;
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
    if (clash) return;
    char local[256];
    const R8K2_ERR_t err = R8K2_P3LF_SetUpExecutionDir(member.c_str(), local, sizeof local);
    if (err != R8K2_SUCCESS || local[0] == '\0') {
        Add(member, 0, Format("the run cannot extract its files: %s (error %d)", qx5tool::ErrorText(err), (int)err));
        return;
    }

    std::unique_ptr<FILE, FileClose> in(fopen(local, "r"));
    if (!in) {
        Add(member, 0, "cannot be opened after extraction");
        return;
    }
    translation_ = qx5tool::Translate(in.get());
    if (!translation_.complete)
        Add(member, translation_.failed_line, translation_.failure);
    std::unique_ptr<lua_State, qx5tool::LuaClose> L(luaL_newstate());
    if (!L) {
        Add(member, 0, "cannot create a Lua state");
        return;
    }
    luaL_openlibs(L.get());
    static const char *const kFunctions[] = {
        "Connect",           "BootLoader",         "ProgramFlash",       "UpdateFlash",        "ProgramVELA",
        "LoadFPGA",          "Msg",                "Sleep",              "LoadParameters_Uxx", "LoadParameters_Txt",
        "SaveParameters_Uxx", "SaveParameters_Txt", "SetVariable_KBT",    "SetDictionary",      "CalibrationDownload_KBT",
        "CalibrationUpload_KBT", "RestartApplication", "End_Unit",        "End"};
    for (const char *f : kFunctions) {
        lua_pushlightuserdata(L.get(), this);
        lua_pushstring(L.get(), f);
        lua_pushcclosure(L.get(), Stub, 2);
        lua_setglobal(L.get(), f);
    }
    // Nothing of the host is touched while a script is looked at.
    for (const char *lib : {"io", "os"}) {
        lua_pushnil(L.get());
        lua_setglobal(L.get(), lib);
    }
    std::string text;
    if (luaL_loadbuffer(L.get(), translation_.lua.data(), translation_.lua.size(), "=3lf") != LUA_OK) {
        const long line = qx5tool::LuaMessageLine(translation_, lua_tostring(L.get(), -1), &text);
        Add(member, line, "syntax error: " + text);
        return;
    }
    lua_sethook(
        L.get(),
        [](lua_State *l, lua_Debug *) {
            int *count = nullptr;
            lua_getfield(l, LUA_REGISTRYINDEX, "eol-lint.count");
            count = (int *)lua_touserdata(l, -1);
            lua_pop(l, 1);
            if (count != nullptr && (*count += kHookEvery) >= kInstructionLimit)
                luaL_error(l, "runs more than %d Lua instructions without a bus", kInstructionLimit);
        },
        LUA_MASKCOUNT, kHookEvery);
    int count = 0;
    lua_pushlightuserdata(L.get(), &count);
    lua_setfield(L.get(), LUA_REGISTRYINDEX, "eol-lint.count");
    if (lua_pcall(L.get(), 0, 0, 0) != LUA_OK && !R8K2_EOL_HasLuaScriptTerminatedCallingEnd(L.get())) {
        const long line = qx5tool::LuaMessageLine(translation_, lua_tostring(L.get(), -1), &text);
        Add(member, line, "error: " + text);
    }
}

int Linter::Run()
{
    R8K2_ERR_t err = R8K2_ZIP_GetZipFileContents(entries_, archive_);
    if (err == R8K2_SUCCESS) err = R8K2_P3LF_SetCfgZipFileAndOpenIt(archive_.c_str());
    if (err != R8K2_SUCCESS) {
        Add(archive_, 0, Format("cannot be read as a zip archive: %s (error %d)", qx5tool::ErrorText(err), (int)err));
        return 1;
    }
    CheckNames();
    CheckDeviceDescriptions();
    CheckAutorun();
    unsigned scripts = 0;
    for (const auto &e : entries_)
        if (!e.is_directory && EndsWithNoCase(e.name, ".3lf") && e.name.size() >= 5) CheckScript(e.name, ++scripts);
    if (scripts == 0) Add(archive_, 0, "holds no 3LF script");
    if (findings_ == 0) fprintf(out_, "%s: %u scripts checked, no findings\n", archive_.c_str(), scripts);
    return findings_ == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *archive = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (qx5tool::IsHelp(argv[i])) return qx5tool::Usage(kUsage, true);
        if (qx5tool::LooksLikeOption(argv[i]) || archive != nullptr) return qx5tool::Usage(kUsage, false);
        archive = argv[i];
    }
    if (archive == nullptr) return qx5tool::Usage(kUsage, false);

    WorkDir work;
    if (work.path().empty()) {
        fprintf(stderr, "eol-lint: cannot make a work directory: %s\n", strerror(errno));
        return 1;
    }
    // The library's log and its console remarks go to the work directory: only findings are printed.
    R8K2_LOG_SetLogFilePath((work.path() + "/eol-lint.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);
    fflush(stdout);
    const int saved = dup(1);
    FILE *out = saved >= 0 ? fdopen(saved, "w") : nullptr;
    const int quiet = open((work.path() + "/console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out == nullptr || quiet < 0 || dup2(quiet, 1) < 0) {
        fprintf(stderr, "eol-lint: cannot set up the output: %s\n", strerror(errno));
        if (out != nullptr) fclose(out);
        if (quiet >= 0) close(quiet);
        return 1;
    }
    close(quiet);
    const int status = Linter(archive, work.path(), out).Run();
    fflush(stdout);
    fclose(out);
    return status;
}
