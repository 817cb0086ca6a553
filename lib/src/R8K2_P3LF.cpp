#include "R8K2_P3LF.h"

#include <assert.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <re2/re2.h>

#include "R8K2_log_file_lnx.h"

#include <mutex>
#include <string>

namespace {

// Generated statements are formatted into a buffer of this size and cut to fit.
constexpr size_t kStatementBufferSize = 256;
constexpr int kMaxGroups = 7;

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
    R"re(^[\s]*NetName=([0-9]*)[\s]*$)re",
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

const char kCommentSample[] = "; this is a comment\n";

// Compiled once for the process; a pattern that does not compile is a programming error.
const RE2 *const *patterns()
{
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
std::string config_dir;

// An integer capture: decimal digits only, non-empty, within signed 32 bits.
bool parse_int32(const std::string &text, int32_t *value)
{
    if (text.empty()) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > INT32_MAX) return false;
    }
    *value = (int32_t)v;
    return true;
}

// Parses the listed captures (1-based) as integers; any failure makes the pattern fail.
bool parse_ints(const std::string *groups, std::initializer_list<int> which, int32_t *out)
{
    for (int g : which) {
        if (!parse_int32(groups[g], out++)) return false;
    }
    return true;
}

R8K2_ERR_t plain_output(const char *text, char *dst, size_t dst_size)
{
    size_t len = strlen(text);
    if (len + 1 > dst_size) return R8K2_P3LF_ERR_BUFFER_TOO_SMALL;
    memcpy(dst, text, len + 1);
    return R8K2_SUCCESS;
}

R8K2_ERR_t commented_output(const char *line, char *dst, size_t dst_size)
{
    std::string text = "-- ";
    text += line;
    return plain_output(text.c_str(), dst, dst_size);
}

// Formats a generated statement, cut to the statement buffer, and copies it out.
R8K2_ERR_t statement_output(char *dst, size_t dst_size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
R8K2_ERR_t statement_output(char *dst, size_t dst_size, const char *format, ...)
{
    char statement[kStatementBufferSize];
    va_list ap;
    va_start(ap, format);
    vsnprintf(statement, sizeof statement, format, ap);
    va_end(ap);
    return plain_output(statement, dst, dst_size);
}

std::string escape_quotes(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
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
    for (int i = 0; i < n; ++i) {
        args[i] = RE2::Arg(&groups[i + 1]);
        arg_ptrs[i] = &args[i];
    }
    return RE2::FullMatchN(line, re, arg_ptrs, n);
}

}  // namespace

R8K2_P3LF_ConvertToLuaContextStruct_t *R8K2_P3LF_CreateContext(void)
{
    auto *context = new R8K2_P3LF_ConvertToLuaContextStruct_t;
    context->hwtype = 2;
    context->netname = 250;
    context->connect_emitted = 0;
    return context;
}

void R8K2_P3LF_FreeContext(R8K2_P3LF_ConvertToLuaContextStruct_t *context)
{
    assert(context != nullptr && "R8K2_P3LF_FreeContext() needs a context");
    delete context;
}

R8K2_ERR_t R8K2_P3LF_ConvertToLua(R8K2_P3LF_ConvertToLuaContextStruct_t *context, const char *line,
                                  char *dst, size_t dst_size)
{
    assert(context != nullptr && line != nullptr && dst != nullptr);
    std::string g[kMaxGroups + 1];  // g[k] is capture k
    int32_t v[6];

    for (int kind = 0; kind < kPatternCount; ++kind) {
        if (kind == kComment) {
            const bool self_check = RE2::FullMatch(kCommentSample, *patterns()[kComment]);
            assert(self_check && "3LF comment pattern fails its self-check");
            (void)self_check;
        }
        for (auto &s : g) s.clear();
        if (!match((LineKind)kind, line, g)) continue;

        switch ((LineKind)kind) {
        case kHwType:
            if (!parse_ints(g, {1}, v)) continue;
            context->hwtype = v[0];
            return commented_output(line, dst, dst_size);
        case kNetName:
            if (!parse_ints(g, {1}, v)) continue;
            context->netname = v[0];
            return commented_output(line, dst, dst_size);
        case kInfoConfig:
        case kCom:
        case kBaudrate:
        case kBaudrateReset:
        case kDelay:
        case kComment:
            return commented_output(line, dst, dst_size);
        case kCommandSection:
            if (context->connect_emitted) return commented_output(line, dst, dst_size);
            {
                R8K2_ERR_t err = statement_output(dst, dst_size, "Connect{hwtype=%d, netname=\"%d\"};\n",
                                                  context->hwtype, context->netname);
                if (err == R8K2_SUCCESS) context->connect_emitted = 1;
                return err;
            }
        case kMsg:
            return statement_output(dst, dst_size, "Msg{displaytxt=\"%s\"};\n", escape_quotes(g[1]).c_str());
        case kBootLoader:
            if (!parse_ints(g, {1, 2, 3}, v)) continue;
            return statement_output(dst, dst_size,
                                    "BootLoader{nodeid=%d, kbtunit=%d, cpunumber=%d, hwtype=\"%s\"};\n", v[0],
                                    v[1], v[2], g[4].c_str());
        case kSleep:
            if (!parse_ints(g, {1}, v)) continue;
            return statement_output(dst, dst_size, "Sleep{ms=%d};\n", v[0]);
        case kUpdateFlash:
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
            if (!parse_ints(g, {2}, v)) continue;
            return statement_output(dst, dst_size,
                                    "LoadParameters_Uxx{kbtunit=%d, parfilter=\"%s\", param=%s, filename=\"%s\"};\n",
                                    v[0], g[1].c_str(), g[4].empty() ? "nil" : g[4].c_str(), g[5].c_str());
        case kSaveParameters:
            if (!parse_ints(g, {2, 3, 4}, v)) continue;
            return statement_output(dst, dst_size,
                                    "SaveParameters_Uxx{partype=\"%s\", parstartindex=%d, parendindex=%d, "
                                    "kbtunit=%d, filename=\"%s\"};\n",
                                    g[1].c_str(), v[0], v[1], v[2], g[5].c_str());
        case kSetVariable:
            if (!parse_ints(g, {2}, v)) continue;
            return statement_output(dst, dst_size,
                                    "SetVariable_KBT{varname=\"%s\", kbtunit=%d, value=%s, cpunum=%s};\n",
                                    g[1].c_str(), v[0], g[3].c_str(), g[5].empty() ? "nil" : g[5].c_str());
        case kCalibrationDownload:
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
            if (!parse_ints(g, {1}, v)) continue;
            return statement_output(dst, dst_size, "RestartApplication{cpunum=%d};\n", v[0]);
        case kEndUnit:
            return statement_output(dst, dst_size, "End_Unit{};\n");
        case kLoadFpga:
            return statement_output(dst, dst_size, "LoadFPGA{};\n");
        case kEnd:
            return statement_output(dst, dst_size, "End{};\n");
        case kPatternCount:
            break;
        }
    }
    return plain_output(line, dst, dst_size);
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
