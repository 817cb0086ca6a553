// 3lf2lua [--check] [FILE...]: prints the Lua text that each 3LF script becomes, translated
// line piece by line piece exactly as the script engine feeds Lua. With --check the text is also
// compiled with Lua 5.2 and a syntax error is reported as FILE:LINE: message, LINE being the
// script's own line. Exit status 0 only when everything translated (and compiled).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lua.hpp>

#include <memory>
#include <string>
#include <vector>

#include "R8K2_P3LF.h"

namespace {

// The script engine reads pieces of at most 1023 characters into a 1024-byte buffer and
// translates each into a 1024-byte buffer.
constexpr size_t kLineBufferSize = 1024;

struct Translation {
    std::string lua;                  // the text fed to Lua
    std::vector<long> lua_line_owner; // script line on which each Lua line begins
    bool complete = true;             // false when a piece did not fit the output buffer
    long failed_line = 0;
};

struct FileCloser {
    void operator()(FILE *f) const
    {
        if (f != nullptr && f != stdin) fclose(f);
    }
};

struct ContextFree {
    void operator()(R8K2_P3LF_ConvertToLuaContextStruct_t *c) const { R8K2_P3LF_FreeContext(c); }
};

struct LuaClose {
    void operator()(lua_State *L) const { lua_close(L); }
};

Translation translate(FILE *in)
{
    Translation t;
    std::unique_ptr<R8K2_P3LF_ConvertToLuaContextStruct_t, ContextFree> context(R8K2_P3LF_CreateContext());
    char line[kLineBufferSize];
    char lua[kLineBufferSize];
    long script_line = 1;
    t.lua_line_owner.push_back(1);
    while (fgets(line, sizeof line, in) != nullptr) {
        if (R8K2_P3LF_ConvertToLua(context.get(), line, lua, sizeof lua) != R8K2_SUCCESS) {
            // The engine ends the chunk before such a piece; so does the translation here.
            t.complete = false;
            t.failed_line = script_line;
            break;
        }
        for (const char *p = lua; *p != '\0'; ++p) {
            if (*p == '\n') t.lua_line_owner.push_back(script_line);
        }
        t.lua += lua;
        if (strchr(line, '\n') != nullptr) {
            ++script_line;
            // A Lua line that begins after this piece's last line feed belongs to the next line.
            if (!t.lua.empty() && t.lua.back() == '\n') t.lua_line_owner.back() = script_line;
        }
    }
    return t;
}

// Compiles the text; on a syntax error prints NAME:LINE: message with the script's line.
bool check(const Translation &t, const char *name)
{
    std::unique_ptr<lua_State, LuaClose> L(luaL_newstate());
    if (!L) {
        fprintf(stderr, "%s: cannot create a Lua state\n", name);
        return false;
    }
    if (luaL_loadbuffer(L.get(), t.lua.data(), t.lua.size(), "=3lf") == LUA_OK) return true;
    const char *msg = lua_tostring(L.get(), -1);
    long lua_line = 0;
    int consumed = 0;
    if (msg != nullptr && sscanf(msg, "3lf:%ld:%n", &lua_line, &consumed) == 1 && consumed > 0) {
        long script_line = t.lua_line_owner.back();
        if (lua_line >= 1 && (size_t)lua_line <= t.lua_line_owner.size())
            script_line = t.lua_line_owner[(size_t)lua_line - 1];
        fprintf(stderr, "%s:%ld:%s\n", name, script_line, msg + consumed);
    } else {
        fprintf(stderr, "%s: %s\n", name, msg != nullptr ? msg : "unknown Lua error");
    }
    return false;
}

void usage()
{
    fprintf(stderr, "usage: 3lf2lua [--check] [FILE...]\n");
}

}  // namespace

int main(int argc, char **argv)
{
    bool do_check = false;
    std::vector<const char *> files;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--check") == 0) {
            do_check = true;
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            usage();
            return 2;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty()) files.push_back("-");

    int status = 0;
    for (const char *file : files) {
        const bool from_stdin = strcmp(file, "-") == 0;
        const char *name = from_stdin ? "stdin" : file;
        std::unique_ptr<FILE, FileCloser> in(from_stdin ? stdin : fopen(file, "r"));
        if (!in) {
            fprintf(stderr, "%s: cannot open: %s\n", name, strerror(errno));
            status = 1;
            continue;
        }
        Translation t = translate(in.get());
        fwrite(t.lua.data(), 1, t.lua.size(), stdout);
        if (!t.complete) {
            fprintf(stderr, "%s:%ld: line does not fit the translation buffer; the script would end before it\n",
                    name, t.failed_line);
            status = 1;
        }
        if (do_check && !check(t, name)) status = 1;
    }
    fflush(stdout);
    return status;
}
