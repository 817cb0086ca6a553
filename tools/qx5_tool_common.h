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

#include "R8K2_LINT.h"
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
    return R8K2_ErrorText(code);
}

// "program: what: words (error CODE)" on standard error.
inline void Fail(const char *program, const std::string &what, R8K2_ERR_t code)
{
    fprintf(stderr, "%s: %s: %s (error %d)\n", program, what.c_str(), ErrorText(code), (int)code);
}

using Translation = R8K2_LINT_Translation;

// Owners of the objects the parsers hand out.
using DictFree = R8K2_DictFree;
using TxtFree = R8K2_TxtFree;
using UxxFree = R8K2_UxxFree;

struct LuaClose {
    void operator()(lua_State *L) const { lua_close(L); }
};

inline Translation Translate(FILE *in)
{
    return R8K2_LINT_Translate(in);
}

inline long LuaMessageLine(const Translation &t, const char *msg, std::string *text)
{
    return R8K2_LINT_LuaMessageLine(t, msg, text);
}

}  // namespace qx5tool

#endif
