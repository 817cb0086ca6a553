// What the command-line tools share: the usage and exit-status conventions (as can-utils keep
// them), error codes in words, and the translation of a 3LF file exactly as the script engine
// feeds it to Lua.
//
// Exit status: 0 done (and --help/-h), 1 the input is wrong or an operation failed, 2 bad
// arguments (the usage goes to standard error).
#ifndef QX5_TOOL_COMMON_H
#define QX5_TOOL_COMMON_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <lua.hpp>
#include <memory>
#include <string>
#include <vector>

#include "R8K2_P3LF.h"
#include "R8K2_PDICT.h"
#include "R8K2_PTXT.h"
#include "R8K2_PUXX.h"
#include "R8K2_support_functions.h"

namespace qx5tool {

constexpr int kExitUsage = 2;

inline bool IsHelp(const char *arg)
{
    return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
}

// --help and -h print the usage on standard output (exit 0); bad arguments print it on standard
// error (exit 2).
inline int Usage(const char *text, bool asked)
{
    fputs(text, asked ? stdout : stderr);
    return asked ? 0 : kExitUsage;
}

// An option-looking argument that is not a negative number.
inline bool LooksLikeOption(const char *arg)
{
    return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9');
}

// What a library result code means, in words.
inline const char *ErrorText(R8K2_ERR_t code)
{
    switch (code) {
    case -1: return "no answer before the deadline";
    case -2: return "CAN driver error";
    case -3: return "invalid argument";
    case -66: return "negative acknowledgement";
    case -70: return "value out of range";
    case -112: return "file cannot be found, opened, read or written";
    case -115: return "buffer too small";
    case -116: return "lines not recognised";
    case -117: return "unknown variable";
    case -118: return "wrong signature";
    case -128: return "unknown type";
    case -144: return "stopped";
    case -177: return "script does not compile";
    case -180: return "script ended with an error";
    case -194: return "archive cannot be read or is corrupt";
    default: return code >= -136 && code <= -128 ? "value does not parse for its type" : "failed";
    }
}

// "program: what: words (error CODE)" on standard error.
inline void Fail(const char *program, const std::string &what, R8K2_ERR_t code)
{
    fprintf(stderr, "%s: %s: %s (error %d)\n", program, what.c_str(), ErrorText(code), (int)code);
}

// The script engine translates each line into a 1024-byte buffer.
constexpr size_t kLineBufferSize = 1024;

struct Translation {
    std::string lua;                  // the text fed to Lua
    std::vector<long> lua_line_owner; // script line on which each Lua line begins
    bool complete = true;             // false when a line cannot be taken: the run fails there
    long failed_line = 0;
    std::string failure;              // why that line cannot be taken

    // The script line of a Lua line number (from 1).
    long ScriptLine(long lua_line) const
    {
        if (lua_line >= 1 && (size_t)lua_line <= lua_line_owner.size()) return lua_line_owner[(size_t)lua_line - 1];
        return lua_line_owner.back();
    }
};

// Owners of the objects the parsers hand out.
struct DictFree {
    void operator()(R8K2_PDICT_ObjectStoreStruct_t *d) const { R8K2_PDICT_Free(d); }
};
struct TxtFree {
    void operator()(R8K2_PTXT_ObjectStoreStruct_t *t) const { R8K2_PTXT_Free(t); }
};
struct UxxFree {
    void operator()(R8K2_PUXX_ObjectStoreStruct_t *u) const { R8K2_PUXX_Free(u); }
};

struct ContextFree {
    void operator()(R8K2_P3LF_ConvertToLuaContextStruct_t *c) const { R8K2_P3LF_FreeContext(c); }
};

struct LuaClose {
    void operator()(lua_State *L) const { lua_close(L); }
};

inline Translation Translate(FILE *in)
{
    Translation t;
    std::unique_ptr<R8K2_P3LF_ConvertToLuaContextStruct_t, ContextFree> context(R8K2_P3LF_CreateContext());
    char line[R8K2_P3LF_LINE_BUFFER_SIZE];
    char lua[kLineBufferSize];
    long script_line = 1;
    t.lua_line_owner.push_back(1);
    for (;; ++script_line) {
        // The engine's reader: a line it cannot take fails the whole run, before anything runs.
        const R8K2_P3LF_LineStatus_t status = R8K2_P3LF_ReadLine(in, line);
        if (status == R8K2_P3LF_LINE_END) break;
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
            if (*p == '\n') t.lua_line_owner.push_back(script_line);
        }
        t.lua += lua;
        // A Lua line that begins after this line's last line feed belongs to the next line.
        if (!t.lua.empty() && t.lua.back() == '\n') t.lua_line_owner.back() = script_line + 1;
    }
    return t;
}

// Splits a Lua message "3lf:LINE: text" of a chunk named "=3lf" into the script's line and the
// text; line 0 when the message carries no position.
inline long LuaMessageLine(const Translation &t, const char *msg, std::string *text)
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

}  // namespace qx5tool

#endif
