/*
 * Translates 3LF script lines into Lua statements and manages the configuration archive that
 * scripts run from. ConvertToLua tries each anchored pattern in order, binds its captures to
 * strings, checks the integer captures and formats either a statement or a Lua comment into the
 * caller's buffer. A per-script context carries HwType and NetName values forward to the Connect
 * statement emitted at the first [COMMAND] line. The archive part keeps one process-wide path and
 * entry list, filled by SetCfgZipFileAndOpenIt and read by the listing, runnability and extraction
 * functions. Extraction first builds a script's file set, refuses duplicate last names, then
 * unzips each file into the configuration directory, which is kept under its own mutex.
 */
#include "R8K2_P3LF.h"

#include <assert.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <re2/re2.h>

#include "R8K2_ZIP.h"
#include "R8K2_log_file_lnx.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Generated statements are formatted into a buffer of this size and cut to fit.
constexpr size_t kStatementBufferSize = 256;
// The largest capture count of any pattern (CalibrationDownload has seven). match and ConvertToLua
// size their capture arrays from it, and patterns() asserts that no pattern exceeds it.
constexpr int kMaxGroups = 7;

// Each value indexes kPatternTexts, so the two lists must stay in the same order; kPatternCount
// sizes the pattern arrays and ends the trial loop.
enum LineKind {
    kInfoConfig,
    kHwType,
    kNetName,
    kCom,
    kBaudrate,
    kBaudrateReset,
    kDelay,
    kComment,
    kCommandSection,
    kMsg,
    kBootLoader,
    kSleep,
    kUpdateFlash,
    kProgramVela,
    kProgramFlash,
    kLoadParameters,
    kSaveParameters,
    kSetVariable,
    kCalibrationDownload,
    kCalibrationUpload,
    kRestartApplication,
    kEndUnit,
    kLoadFpga,
    kEnd,
    kPatternCount
};

// The patterns in the order in which they are tried; the first match decides.
const char *const kPatternTexts[kPatternCount] = {
    R"re(^[\s]*\[INFO CONFIG\][\s]*$)re",
    R"re(^[\s]*HwType=([0-9]*)[\s]*$)re",
    R"re(^[\s]*NetName=([0-9]*)(_1)?[\s]*$)re",
    R"re(^[\s]*COM=[\s]*$)re",
    R"re(^[\s]*Baud(e)?rate=[\s]*$)re",
    R"re(^[\s]*Baud(e)?rateReset=[\s]*$)re",
    R"re(^[\s]*Delay=[\s]*$)re",
    R"re(^[\s]*\;.*[\s]*$)re",
    R"re(^[\s]*\[COMMAND\][\s]*$)re",
    R"re(^[\s]*Msg=([^\n\r]*)[\s]*$)re",
    R"re(^[\s]*BootLoader[\s]+(\d+)[\s]+(\d+)[\s]+(\d+)[\s]+([\w \-\/\.]+\w)[\s]*$)re",
    R"re(^[\s]*Sleep[\s]+(\d+)[\s]*$)re",
    R"re(^[\s]*UpdateFlash[\s]+\\([^\s]+)([\s]+\\([^\s]+))?[\s]*$)re",
    R"re(^[\s]*ProgramVELA[\s]+(\d+)[\s]+\\([^\s]+)[\s]*$)re",
    R"re(^[\s]*ProgramFlash[\s]+\\([^\s]+)[\s]*$)re",
    R"re(^[\s]*LoadParameters[\s]+(P[A-Z0-9])[\s]+UNIT[0]*([0-9]+)([\s]+([0-9]+))?[\s]+\\([^\s]+)[\s]*$)re",
    R"re(^[\s]*SaveParameters[\s]+(P[A-Z0-9])[\s]+([0-9]+)[\s]+([0-9]+)[\s]+UNIT[0]*([0-9]+)[\s]+\\?([^\s]+)[\s]*$)re",
    R"re(^[\s]*SetVariable[\s]+([\w]+\([\d]+\))[\s]+UNIT[0]*([0-9]+)[\s]+([\d]+)([\s]+([\d]+))?[\s]*$)re",
    R"re(^[\s]*CalibrationDownload[\s]+([\d]+)[\s]+([\d]+)[\s]+([\d]+)[\s]+([\d]+)[\s]+([\d]+)[\s]+([\d]+)[\s]+\\([^\s]+)[\s]*$)re",
    R"re(^[\s]*CalibrationUpload[\s]+([\d]+)[\s]+([\d]+)[\s]+([\d]+)[\s]+([\d]+)[\s]+([\d]+)[\s]+\\([^\s]+)[\s]*$)re",
    R"re(^[\s]*RestartApplication[\s]+CPU([\d])[\s]*$)re",
    R"re(^[\s]*End_Unit[\s]*$)re",
    R"re(^[\s]*LoadFPGA[\s]*$)re",
    R"re(^[\s]*End[\s]*$)re",
};

// A line the kComment pattern must accept; an assertion in ConvertToLua checks it.
const char kCommentSample[] = "; this is a comment\n";

// Compiled once for the process; a pattern that does not compile is a programming error.
const RE2 *const *patterns()
{
    // std::call_once has the first caller compile every pattern while any concurrent caller waits,
    // so each returned pointer is already set.
    static const RE2 *compiled[kPatternCount];
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < kPatternCount; ++i) {
            compiled[i] = new RE2(kPatternTexts[i]);  // lives for the process
            assert(compiled[i]->ok() && "3LF pattern does not compile");
            assert(compiled[i]->NumberOfCapturingGroups() <= kMaxGroups);
        }
    });
    return compiled;
}

// Set by the start-up on the GUI thread, read by the scripts on the project task's thread.
std::mutex config_dir_mutex;
// Empty until R8K2_P3LF_SetEolCfgDir is called; it is only read or written under config_dir_mutex.
std::string config_dir;

// An integer capture: decimal digits only, non-empty, within signed 32 bits.
bool parse_int32(const std::string &text, int32_t *value)
{
    // Empty text fails here, so a '*' capture that matched nothing rejects the pattern; for
    // example, "HwType=" with no digits.
    if (text.empty()) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // Checking after every digit keeps v below INT32_MAX before each multiply, so it stays
        // within int64. "2147483648" fails; "007" gives 7.
        if (v > INT32_MAX) return false;
    }
    *value = (int32_t)v;
    return true;
}

// Parses the listed captures (1-based) as integers; any failure makes the pattern fail.
bool parse_ints(const std::string *groups, std::initializer_list<int> which, int32_t *out)
{
    // Results go to out in the listed order, so with {2, 3, 4}, out[0] holds capture 2; out needs
    // room for as many values as are listed.
    for (int g : which) {
        if (!parse_int32(groups[g], out++)) return false;
    }
    return true;
}

R8K2_ERR_t plain_output(const char *text, char *dst, size_t dst_size)
{
    size_t len = strlen(text);
    // On failure dst is left untouched; a dst_size of 5 holds "abcd" exactly, together with its
    // NUL.
    if (len + 1 > dst_size) return R8K2_P3LF_ERR_BUFFER_TOO_SMALL;
    memcpy(dst, text, len + 1);
    return R8K2_SUCCESS;
}

// A Lua short comment ends at the first line feed or carriage return, so any of them before the
// line's own terminator ("\n" or "\r\n") would let the rest of the line run: they become blanks.
R8K2_ERR_t commented_output(const char *line, char *dst, size_t dst_size)
{
    std::string body(line);
    std::string terminator;
    // Only the final terminator is kept as it is, so "Delay=\r\n" becomes "-- Delay=\r\n".
    if (!body.empty() && body.back() == '\n') {
        body.pop_back();
        terminator = "\n";
        if (!body.empty() && body.back() == '\r') {
            body.pop_back();
            terminator = "\r\n";
        }
    }
    // For example, "a\rb\n" becomes "-- a b\n".
    for (char &c : body)
        if (c == '\r' || c == '\n') c = ' ';
    return plain_output(("-- " + body + terminator).c_str(), dst, dst_size);
}

// Formats a generated statement, cut to the statement buffer, and copies it out.
R8K2_ERR_t statement_output(char *dst, size_t dst_size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
R8K2_ERR_t statement_output(char *dst, size_t dst_size, const char *format, ...)
{
    char statement[kStatementBufferSize];
    va_list ap;
    va_start(ap, format);
    // vsnprintf cuts anything beyond kStatementBufferSize - 1 characters, so a longer statement
    // loses its end, newline included, before plain_output checks it against dst_size.
    vsnprintf(statement, sizeof statement, format, ap);
    va_end(ap);
    return plain_output(statement, dst, dst_size);
}

std::string escape_quotes(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Each double quote gets a backslash in front, so a"b becomes a\"b inside the Lua string
        // literal.
        if (c == '"') out += '\\';
        out += c;
    }
    return out;
}

bool match(LineKind kind, const char *line, std::string *groups)
{
    const RE2 &re = *patterns()[kind];
    const int n = re.NumberOfCapturingGroups();
    RE2::Arg args[kMaxGroups];
    const RE2::Arg *arg_ptrs[kMaxGroups];
    // Capture k is bound to groups[k]; groups[0] is never written.
    for (int i = 0; i < n; ++i) {
        args[i] = RE2::Arg(&groups[i + 1]);
        arg_ptrs[i] = &args[i];
    }
    // FullMatchN needs the whole line to match, which is why every pattern ends in [\s]*$: that
    // part takes the line's own "\n" or "\r\n".
    return RE2::FullMatchN(line, re, arg_ptrs, n);
}

}  // namespace

R8K2_P3LF_ConvertToLuaContextStruct_t *R8K2_P3LF_CreateContext(void)
{
    // These defaults apply when a script reaches [COMMAND] without HwType= or NetName= lines:
    // Connect then gets hwtype 2 and netname "250".
    auto *context = new R8K2_P3LF_ConvertToLuaContextStruct_t;
    context->hwtype = 2;
    context->netname = 250;
    context->netname_line1 = 0;
    context->connect_emitted = 0;
    return context;
}

void R8K2_P3LF_FreeContext(R8K2_P3LF_ConvertToLuaContextStruct_t *context)
{
    // The context returned by CreateContext is owned by the caller, who frees it here exactly
    // once.
    assert(context != nullptr && "R8K2_P3LF_FreeContext() needs a context");
    delete context;
}

R8K2_ERR_t R8K2_P3LF_ConvertToLua(R8K2_P3LF_ConvertToLuaContextStruct_t *context, const char *line,
                                  char *dst, size_t dst_size)
{
    assert(context != nullptr && line != nullptr && dst != nullptr);
    // One slot more than kMaxGroups, because index 0, the whole match, is left unused.
    std::string g[kMaxGroups + 1];  // g[k] is capture k
    // Six slots, the longest list of integer captures (CalibrationDownload).
    int32_t v[6];

    // Patterns are tried in LineKind order; the first one that both matches and passes its integer
    // checks decides. A failed integer check moves on to the next pattern, and a line that no
    // pattern takes is copied unchanged.
    for (int kind = 0; kind < kPatternCount; ++kind) {
        // Asserted on every call that reaches kComment; in NDEBUG builds the match still runs, but
        // its result is discarded.
        if (kind == kComment) {
            const bool self_check = RE2::FullMatch(kCommentSample, *patterns()[kComment]);
            assert(self_check && "3LF comment pattern fails its self-check");
            (void)self_check;
        }
        // Cleared so that captures from an earlier pattern, or from an optional group that took no
        // part, read as empty.
        for (auto &s : g) s.clear();
        if (!match((LineKind)kind, line, g)) continue;

        switch ((LineKind)kind) {
        case kHwType:
            // HwType and NetName lines only update the context; the line itself becomes a Lua
            // comment.
            if (!parse_ints(g, {1}, v)) continue;
            context->hwtype = v[0];
            return commented_output(line, dst, dst_size);
        case kNetName:
            if (!parse_ints(g, {1}, v)) continue;
            context->netname = v[0];
            // NetName=12_1 stores 12 with netname_line1 = 1, which is later emitted as
            // netname="12_1".
            context->netname_line1 = g[2].empty() ? 0 : 1;
            return commented_output(line, dst, dst_size);
        case kInfoConfig:
        case kCom:
        case kBaudrate:
        case kBaudrateReset:
        case kDelay:
        case kComment:
            return commented_output(line, dst, dst_size);
        case kCommandSection:
            // Only the first [COMMAND] line emits Connect, built from whatever HwType and NetName
            // lines came before it; later ones become comments. For example, hwtype 3 and netname
            // 12 with _1 give Connect{hwtype=3, netname="12_1"};.
            if (context->connect_emitted) return commented_output(line, dst, dst_size);
            {
                R8K2_ERR_t err = statement_output(dst, dst_size, "Connect{hwtype=%d, netname=\"%d%s\"};\n",
                                                  context->hwtype, context->netname,
                                                  context->netname_line1 ? "_1" : "");
                // Marked only on success, so if the buffer was too small, translating the line
                // again still emits Connect.
                if (err == R8K2_SUCCESS) context->connect_emitted = 1;
                return err;
            }
        case kMsg:
            // Blanks just before the line end stay in the message, because [^\n\r]* takes them
            // before [\s]* can.
            return statement_output(dst, dst_size, "Msg{displaytxt=\"%s\"};\n", escape_quotes(g[1]).c_str());
        case kBootLoader:
            // Captures 1 to 3 fill nodeid, kbtunit and cpunumber in that order; capture 4, the
            // hwtype text, is passed as written.
            if (!parse_ints(g, {1, 2, 3}, v)) continue;
            return statement_output(dst, dst_size,
                                    "BootLoader{nodeid=%d, kbtunit=%d, cpunumber=%d, hwtype=\"%s\"};\n", v[0],
                                    v[1], v[2], g[4].c_str());
        case kSleep:
            if (!parse_ints(g, {1}, v)) continue;
            return statement_output(dst, dst_size, "Sleep{ms=%d};\n", v[0]);
        case kUpdateFlash:
            // Capture 3 is the second file name inside optional group 2; without it, only
            // cpu0filename is emitted. The backslash before each file name is matched but not
            // captured.
            if (!g[3].empty())
                return statement_output(dst, dst_size, "UpdateFlash{cpu0filename=\"%s\", cpu1filename=\"%s\"};\n",
                                        g[1].c_str(), g[3].c_str());
            return statement_output(dst, dst_size, "UpdateFlash{cpu0filename=\"%s\"};\n", g[1].c_str());
        case kProgramVela:
            if (!parse_ints(g, {1}, v)) continue;
            return statement_output(dst, dst_size, "ProgramVELA{nodeid=%d, zipfile=\"%s\"};\n", v[0],
                                    g[2].c_str());
        case kProgramFlash:
            return statement_output(dst, dst_size, "ProgramFlash{filename=\"%s\"};\n", g[1].c_str());
        case kLoadParameters:
            // Capture 3 is the whole optional group and capture 4 its number. UNIT[0]* drops
            // leading zeros, so "LoadParameters PA UNIT003 \p.par" gives kbtunit=3, param=nil,
            // filename="p.par".
            if (!parse_ints(g, {2}, v)) continue;
            return statement_output(dst, dst_size,
                                    "LoadParameters_Uxx{kbtunit=%d, parfilter=\"%s\", param=%s, filename=\"%s\"};\n",
                                    v[0], g[1].c_str(), g[4].empty() ? "nil" : g[4].c_str(), g[5].c_str());
        case kSaveParameters:
            // v[0], v[1] and v[2] come from captures 2, 3 and 4: the start index, the end index
            // and the unit; the backslash before the file name is optional here.
            if (!parse_ints(g, {2, 3, 4}, v)) continue;
            return statement_output(dst, dst_size,
                                    "SaveParameters_Uxx{partype=\"%s\", parstartindex=%d, parendindex=%d, "
                                    "kbtunit=%d, filename=\"%s\"};\n",
                                    g[1].c_str(), v[0], v[1], v[2], g[5].c_str());
        case kSetVariable:
            // Capture 3 (value) and capture 5 (cpunum) go out as their digit text, and only the
            // unit is parsed. Capture 4 is the optional group around capture 5.
            if (!parse_ints(g, {2}, v)) continue;
            return statement_output(dst, dst_size,
                                    "SetVariable_KBT{varname=\"%s\", kbtunit=%d, value=%s, cpunum=%s};\n",
                                    g[1].c_str(), v[0], g[3].c_str(), g[5].empty() ? "nil" : g[5].c_str());
        case kCalibrationDownload:
            // All six numbers must fit in int32; capture 7 is the file name after its backslash.
            if (!parse_ints(g, {1, 2, 3, 4, 5, 6}, v)) continue;
            return statement_output(dst, dst_size,
                                    "CalibrationDownload_KBT{partype=%d, kbtunit=%d, itemoffset=%d, startrecord=%d, "
                                    "endrecord=%d, recordlength=%d, filename=\"%s\"};\n",
                                    v[0], v[1], v[2], v[3], v[4], v[5], g[7].c_str());
        case kCalibrationUpload:
            if (!parse_ints(g, {1, 2, 3, 4, 5}, v)) continue;
            return statement_output(dst, dst_size,
                                    "CalibrationUpload_KBT{kbtunit=%d, itemoffset=%d, startrecord=%d, endrecord=%d, "
                                    "recordlength=%d, filename=\"%s\"};\n",
                                    v[0], v[1], v[2], v[3], v[4], g[6].c_str());
        case kRestartApplication:
            // [\d] matches a single digit, so cpunum is 0 to 9.
            if (!parse_ints(g, {1}, v)) continue;
            return statement_output(dst, dst_size, "RestartApplication{cpunum=%d};\n", v[0]);
        case kEndUnit:
            return statement_output(dst, dst_size, "End_Unit{};\n");
        case kLoadFpga:
            return statement_output(dst, dst_size, "LoadFPGA{};\n");
        case kEnd:
            return statement_output(dst, dst_size, "End{};\n");
        // kPatternCount is not a pattern; it is listed so that the switch covers every enum value.
        case kPatternCount:
            break;
        }
    }
    // Reached when no pattern took the line, including lines whose integer captures are out of
    // range.
    return plain_output(line, dst, dst_size);
}

R8K2_P3LF_LineStatus_t R8K2_P3LF_ReadLine(FILE *file, char *line)
{
    assert(file != nullptr && line != nullptr);
    size_t n = 0;
    int c = EOF;
    // At most 1023 characters are read, leaving room for the NUL; reading stops right after a line
    // feed.
    while (n < R8K2_P3LF_LINE_BUFFER_SIZE - 1 && (c = getc(file)) != EOF) {
        line[n++] = (char)c;
        if (c == '\n') break;
    }
    line[n] = '\0';
    // A read error takes priority over any partial line already read.
    if (ferror(file)) return R8K2_P3LF_LINE_READ_ERROR;
    if (n == 0) return R8K2_P3LF_LINE_END;
    // getc can deliver a zero byte, which would end the line early for anything that treats it as
    // a C string.
    if (memchr(line, '\0', n) != nullptr) return R8K2_P3LF_LINE_ZERO_BYTE;
    // A full buffer without a line end fits only when the file ends right there.
    if (line[n - 1] != '\n' && n == R8K2_P3LF_LINE_BUFFER_SIZE - 1) {
        // For example, 1023 characters followed by EOF give READ; a 1024th character is consumed
        // and gives TOO_LONG.
        if ((c = getc(file)) != EOF) return R8K2_P3LF_LINE_TOO_LONG;
        if (ferror(file)) return R8K2_P3LF_LINE_READ_ERROR;
    }
    return R8K2_P3LF_LINE_READ;
}

void R8K2_P3LF_SetEolCfgDir(const char *path)
{
    if (path == nullptr) {
        R8K2_LOG_printf(1, "Error P3LF: R8K2_P3LF_SetEolCfgDir() - parameter path isn't valid - error %d\n", -3);
        return;
    }
    std::lock_guard<std::mutex> lock(config_dir_mutex);
    config_dir = path;
}

void R8K2_P3LF_GetEolCfgDir(char *dst, size_t size)
{
    assert(dst != nullptr && size >= 1);
    std::lock_guard<std::mutex> lock(config_dir_mutex);
    R8K2_CopyText(dst, size, config_dir.c_str());
}

// ---- the configuration archive ----

namespace {

// The one record of the current archive: its path and its entries (directories before their
// contents). Set on the GUI thread before any run.
std::string marlin_cfg_zipfilename;
// Filled by SetCfgZipFileAndOpenIt and emptied by CloseCfgZipFile. Listing handles keep indices
// into it, and extraction sets keep pointers, so both are valid only until the list is refilled.
std::vector<ZipFileContentEntry_t> marlin_cfg_zipfile_contents;
std::string marlin_cfg_key_id;
std::string marlin_cfg_trusted_comment;

// Size of the buffer the configuration directory is copied into, so a longer directory name is cut
// to 255 characters.
constexpr size_t kLocalPathSize = 256;
// Returned for an empty or clashing extraction set, for an empty entry list and for an autorun
// name that matches no entry.
constexpr R8K2_ERR_t kArchiveError = -194;

bool ends_with_nocase(const std::string &text, const char *suffix)
{
    const size_t n = strlen(suffix);
    // Compares the last strlen(suffix) characters without regard to case, so "A.3LF" ends with
    // ".3lf".
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

std::string last_component(const std::string &name)
{
    const size_t slash = name.rfind('/');
    // "a/b/c.txt" gives "c.txt"; a name without a slash is returned whole.
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool is_script_name(const std::string &name)
{
    // The size test requires at least one character before the suffix, so ".3lf" alone is not a
    // script.
    return name.size() >= 5 && ends_with_nocase(name, ".3lf");
}

// A plain prefix test: a script contains itself, a directory any script below it.
bool contains_script(const std::string &name)
{
    for (const auto &e : marlin_cfg_zipfile_contents)
        if (e.name.compare(0, name.size(), name) == 0 && is_script_name(e.name)) return true;
    return false;
}

const ZipFileContentEntry_t *find_entry(const std::string &name)
{
    // A linear search; the first entry whose name equals name exactly wins.
    for (const auto &e : marlin_cfg_zipfile_contents)
        if (e.name == name) return &e;
    return nullptr;
}

bool is_top_level_dir(const std::string &dir)
{
    return dir == ".";
}

// The remainder of name below dir when name is a direct child of dir, else null.
const char *child_name(const std::string &dir, const std::string &name)
{
    // At the top level, any name without a slash is a child. Otherwise, with dir "cfg",
    // "cfg/x.3lf" gives "x.3lf", while "cfg/sub/y" and "cfgx/y" give null.
    if (is_top_level_dir(dir)) return name.find('/') == std::string::npos ? name.c_str() : nullptr;
    if (name.size() <= dir.size() + 1 || name.compare(0, dir.size(), dir) != 0 || name[dir.size()] != '/')
        return nullptr;
    const char *rest = name.c_str() + dir.size() + 1;
    return strchr(rest, '/') == nullptr ? rest : nullptr;
}

// The first entry at or after from that is a direct child of dir holding a script, or -1.
int32_t next_listed(const std::string &dir, size_t from)
{
    for (size_t i = from; i < marlin_cfg_zipfile_contents.size(); ++i) {
        const std::string &name = marlin_cfg_zipfile_contents[i].name;
        // A script file passes contains_script through its own name; other plain files are
        // skipped.
        if (child_name(dir, name) != nullptr && contains_script(name)) return (int32_t)i;
    }
    return -1;
}

std::string configuration_dir()
{
    char dir[kLocalPathSize];
    R8K2_P3LF_GetEolCfgDir(dir, sizeof dir);
    return dir;
}

// The files a run of the script (an entry path) extracts, in list order: for a top-level script
// every top-level file, else every file below the script's directory, at any depth.
std::vector<const ZipFileContentEntry_t *> extraction_set(const std::string &script)
{
    const size_t slash = script.rfind('/');
    // "a/b/run.3lf" gives the prefix "a/b/" and takes every file under a/b at any depth; "run.3lf"
    // gives an empty prefix and takes only names without a slash.
    const std::string prefix = slash == std::string::npos ? std::string() : script.substr(0, slash + 1);
    std::vector<const ZipFileContentEntry_t *> files;
    for (const auto &e : marlin_cfg_zipfile_contents) {
        if (e.is_directory) continue;
        const bool wanted = prefix.empty() ? e.name.find('/') == std::string::npos
                                           : e.name.compare(0, prefix.size(), prefix) == 0;
        if (wanted) files.push_back(&e);
    }
    return files;
}

// Every file lands in the one configuration directory under its last name component, so two of
// the same last component would leave only one of them there: the script would read a file
// other than the one it names. Such a set, and an empty one, is refused before anything is
// extracted.
R8K2_ERR_t check_extraction_set(const std::string &script, const std::vector<const ZipFileContentEntry_t *> &files)
{
    if (files.empty()) {
        R8K2_LOG_printf(1, "Error P3LF: the run of %s has no file to extract - error %d\n", script.c_str(), kArchiveError);
        return kArchiveError;
    }
    std::map<std::string, const ZipFileContentEntry_t *> by_local_name;
    for (const auto *e : files) {
        // emplace fails for a second file with the same last component; for example, "a/x.bin" and
        // "a/sub/x.bin" both map to x.bin, and both names are logged.
        const auto placed = by_local_name.emplace(last_component(e->name), e);
        if (placed.second) continue;
        R8K2_LOG_printf(1, "Error P3LF: the run of %s would extract both %s and %s as %s - error %d\n", script.c_str(),
                        placed.first->second->name.c_str(), e->name.c_str(), placed.first->first.c_str(), kArchiveError);
        return kArchiveError;
    }
    return R8K2_SUCCESS;
}

// Extracts the entries in list order under their last name component; the first failure stops.
R8K2_ERR_t extract_entries(const std::vector<const ZipFileContentEntry_t *> &entries, const std::string &dir)
{
    // Empty lists are refused here as well, so every caller gets an error when there is nothing to
    // extract.
    if (entries.empty()) return kArchiveError;
    uint64_t total = 0, done = 0;
    // total is the summed size of all entries, passed unchanged with every call, together with
    // done.
    for (const auto *e : entries) total += e->size;
    for (const auto *e : entries) {
        // Entries are extracted one at a time in list order; the first failure returns, and files
        // already extracted stay where they are.
        const R8K2_ERR_t err = R8K2_ZIP_UnzipSingleFile(e->name, dir, marlin_cfg_zipfilename, total, done);
        if (err != R8K2_SUCCESS) return err;
    }
    return R8K2_SUCCESS;
}

bool argument_given(const void *argument, const char *function, const char *name)
{
    if (argument != nullptr) return true;
    // Logs the function and parameter names with error -3, the code the callers then return.
    R8K2_LOG_printf(1, "Error P3LF: %s() - parameter %s isn't valid - error %d\n", function, name, -3);
    return false;
}

}  // namespace

std::string R8K2_P3LF_EntryPath(const char *path)
{
    if (path == nullptr) return std::string();
    std::string name(path);
    // ".\cfg\a.3lf" becomes "cfg/a.3lf"; only one leading "./" is removed, so "././x" gives "./x".
    for (char &c : name)
        if (c == '\\') c = '/';
    return name.compare(0, 2, "./") == 0 ? name.substr(2) : name;
}

R8K2_ERR_t R8K2_P3LF_SetCfgZipFileAndOpenIt(const char *path)
{
    if (!argument_given(path, "R8K2_P3LF_SetCfgZipFileAndOpenIt", "path")) return -3;
    marlin_cfg_zipfilename = path;
    // The previous archive's entries and signer are dropped first, so the list holds only what
    // this read adds.
    marlin_cfg_zipfile_contents.clear();
    R8K2_P3LF_SetCfgZipFileSigner(nullptr, nullptr);
    return R8K2_ZIP_GetZipFileContents(marlin_cfg_zipfile_contents, marlin_cfg_zipfilename);
}

std::string R8K2_P3LF_GetCfgZipFile(void)
{
    return marlin_cfg_zipfilename;
}

void R8K2_P3LF_CloseCfgZipFile(void)
{
    marlin_cfg_zipfilename.clear();
    marlin_cfg_zipfile_contents.clear();
    R8K2_P3LF_SetCfgZipFileSigner(nullptr, nullptr);
}

void R8K2_P3LF_SetCfgZipFileSigner(const char *key_id, const char *trusted_comment)
{
    // Null for either argument gives an empty text; opening and closing an archive pass two nulls
    // to clear both.
    marlin_cfg_key_id = key_id != nullptr ? key_id : "";
    marlin_cfg_trusted_comment = trusted_comment != nullptr ? trusted_comment : "";
}

std::string R8K2_P3LF_GetCfgZipFileKeyId(void)
{
    return marlin_cfg_key_id;
}

std::string R8K2_P3LF_GetCfgZipFileTrustedComment(void)
{
    return marlin_cfg_trusted_comment;
}

int R8K2_P3LF_IsDir(const char *path)
{
    if (path == nullptr) return 0;
    // Only an exact match in normal form counts; a trailing slash in path is kept and so does not
    // match an entry without one.
    const ZipFileContentEntry_t *e = find_entry(R8K2_P3LF_EntryPath(path));
    return e != nullptr && e->is_directory ? 1 : 0;
}

int R8K2_P3LF_IsRunnableFile(const char *path)
{
    if (path == nullptr) return 0;
    const std::string name = R8K2_P3LF_EntryPath(path);
    const ZipFileContentEntry_t *e = find_entry(name);
    // The path must name a file entry in the archive; a name with the script suffix alone is not
    // enough.
    return e != nullptr && !e->is_directory && is_script_name(name) ? 1 : 0;
}

int R8K2_P3LF_IsRunnableDirectory(const char *path)
{
    if (path == nullptr) return 0;
    const std::string name = R8K2_P3LF_EntryPath(path);
    // The last component must be "devices". "a/devices" and "devices" pass, but "mydevices" fails
    // because the character before the suffix is not a slash.
    if (!ends_with_nocase(name, "devices")) return 0;
    if (name.size() > 7 && name[name.size() - 8] != '/') return 0;
    const ZipFileContentEntry_t *e = find_entry(name);
    // The entry must also be a directory with a script somewhere below its name.
    return e != nullptr && e->is_directory && contains_script(name) ? 1 : 0;
}

int R8K2_P3LF_IsRunnable(const char *path)
{
    return R8K2_P3LF_IsRunnableFile(path) || R8K2_P3LF_IsRunnableDirectory(path) ? 1 : 0;
}

R8K2_P3LF_DirHandle_t *R8K2_P3LF_OpenDir(const char *path)
{
    // The handle starts with an empty path and index -1, so a null path or an unopened archive
    // gives a handle that lists nothing.
    auto *handle = new R8K2_P3LF_DirHandle_t{std::string(), -1};
    if (path == nullptr || marlin_cfg_zipfile_contents.empty()) return handle;
    handle->path = strcmp(path, ".") == 0 ? std::string(".") : R8K2_P3LF_EntryPath(path);
    if (is_top_level_dir(handle->path)) {
        handle->index = next_listed(handle->path, 0);
        return handle;
    }
    // A directory other than the top level must be an entry of exactly that name with a script
    // below it. The scan starts after that entry, since directories come before their contents; an
    // unknown name leaves index -1.
    for (size_t i = 0; i < marlin_cfg_zipfile_contents.size(); ++i) {
        if (marlin_cfg_zipfile_contents[i].name == handle->path && contains_script(handle->path)) {
            handle->index = next_listed(handle->path, i + 1);
            break;
        }
    }
    return handle;
}

void R8K2_P3LF_ReadDir(R8K2_P3LF_DirHandle_t *handle, char *dst, size_t size)
{
    // Nothing can be written without room for at least the NUL.
    if (dst == nullptr || size == 0) return;
    if (handle == nullptr || handle->path.empty() || handle->index < 0 ||
        (size_t)handle->index >= marlin_cfg_zipfile_contents.size()) {
        dst[0] = '\0';
        return;
    }
    const std::string &name = marlin_cfg_zipfile_contents[handle->index].name;
    const char *child = child_name(handle->path, name);
    R8K2_CopyText(dst, size, child != nullptr ? child : "");
    // Moves on to the next listed child, or to -1 when none is left, so later calls write an empty
    // text.
    handle->index = next_listed(handle->path, (size_t)handle->index + 1);
}

void R8K2_P3LF_CloseDir(R8K2_P3LF_DirHandle_t *handle)
{
    // Deleting a null handle does nothing.
    delete handle;
}

std::vector<std::string> R8K2_P3LF_ChildDirectories(const char *path)
{
    std::vector<std::string> names;
    if (path == nullptr) return names;
    const std::string dir = strcmp(path, ".") == 0 ? std::string(".") : R8K2_P3LF_EntryPath(path);
    for (const auto &e : marlin_cfg_zipfile_contents) {
        // Only directory entries count, with or without scripts; std::find drops repeated names.
        const char *child = e.is_directory ? child_name(dir, e.name) : nullptr;
        if (child != nullptr && std::find(names.begin(), names.end(), child) == names.end()) names.push_back(child);
    }
    return names;
}

R8K2_ERR_t R8K2_P3LF_GetAutorunFile(const char *name, char *dst, size_t size)
{
    if (!argument_given(name, "R8K2_P3LF_GetAutorunFile", "name") ||
        !argument_given(dst, "R8K2_P3LF_GetAutorunFile", "dst") || size == 0)
        return -3;
    // dst receives the local path before extraction, so it is set even when the result is an
    // error.
    const std::string dir = configuration_dir();
    snprintf(dst, size, "%s/%s", dir.c_str(), name);
    R8K2_ERR_t result = kArchiveError;
    // name is compared exactly as given, without EntryPath. Every entry with that name is
    // extracted, and the result stays kArchiveError when none matches.
    for (const auto &e : marlin_cfg_zipfile_contents) {
        if (e.name != name) continue;
        result = extract_entries({&e}, dir);
        if (result != R8K2_SUCCESS) break;
    }
    return result;
}

R8K2_ERR_t R8K2_P3LF_CheckExecutionDir(const char *script)
{
    if (!argument_given(script, "R8K2_P3LF_CheckExecutionDir", "script")) return -3;
    const std::string name = R8K2_P3LF_EntryPath(script);
    return check_extraction_set(name, extraction_set(name));
}

std::vector<std::string> R8K2_P3LF_ExecutionSet(const char *script)
{
    std::vector<std::string> names;
    if (script == nullptr) return names;
    for (const auto *e : extraction_set(R8K2_P3LF_EntryPath(script))) names.push_back(e->name);
    return names;
}

R8K2_ERR_t R8K2_P3LF_SetUpExecutionDir(const char *script, char *dst, size_t size)
{
    if (!argument_given(script, "R8K2_P3LF_SetUpExecutionDir", "script") ||
        !argument_given(dst, "R8K2_P3LF_SetUpExecutionDir", "dst") || size == 0)
        return -3;
    // Cleared first, so every early return leaves an empty text.
    dst[0] = '\0';
    const std::string name = R8K2_P3LF_EntryPath(script);
    // The same list is checked and then extracted, so the check applies to exactly the files that
    // are extracted.
    const std::vector<const ZipFileContentEntry_t *> files = extraction_set(name);
    R8K2_ERR_t result = check_extraction_set(name, files);
    if (result != R8K2_SUCCESS) return result;
    const std::string dir = configuration_dir();
    result = extract_entries(files, dir);
    // The script's local path is written whenever the script is in the set, even after a failed
    // extraction; otherwise dst stays empty.
    for (const auto *e : files)
        if (e->name == name) snprintf(dst, size, "%s/%s", dir.c_str(), last_component(name).c_str());
    return result;
}
