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
#include "qx5_tool_common.h"

namespace {

struct FileCloser {
    void operator()(FILE *f) const
    {
        if (f != nullptr && f != stdin) fclose(f);
    }
};

// Compiles the text; on a syntax error prints NAME:LINE: message with the script's line.
bool check(const qx5tool::Translation &t, const char *name)
{
    std::unique_ptr<lua_State, qx5tool::LuaClose> L(luaL_newstate());
    if (!L) {
        fprintf(stderr, "%s: cannot create a Lua state\n", name);
        return false;
    }
    if (luaL_loadbuffer(L.get(), t.lua.data(), t.lua.size(), "=3lf") == LUA_OK) return true;
    std::string text;
    const long line = qx5tool::LuaMessageLine(t, lua_tostring(L.get(), -1), &text);
    if (line > 0)
        fprintf(stderr, "%s:%ld: %s\n", name, line, text.c_str());
    else
        fprintf(stderr, "%s: %s\n", name, text.c_str());
    return false;
}

const char kUsage[] = "usage: 3lf2lua [--check] [FILE...]\n"
                      "  Prints the Lua text each 3LF script becomes, exactly as the script engine feeds\n"
                      "  it to Lua (standard input when no FILE).\n"
                      "  --check     also compile it with Lua 5.2; a syntax error is FILE:LINE: message\n"
                      "              with the script's own line\n"
                      "  -h, --help  this text\n"
                      "  exit status: 0 everything translated (and compiled), 1 a file could not be read,\n"
                      "  translated or compiled, 2 bad arguments\n";

}  // namespace

int main(int argc, char **argv)
{
    bool do_check = false;
    std::vector<const char *> files;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--check") == 0) {
            do_check = true;
        } else if (qx5tool::IsHelp(argv[i])) {
            return qx5tool::Usage(kUsage, true);
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return qx5tool::Usage(kUsage, false);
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
        qx5tool::Translation t = qx5tool::Translate(in.get());
        fwrite(t.lua.data(), 1, t.lua.size(), stdout);
        if (!t.complete) {
            fprintf(stderr, "%s:%ld: %s\n", name, t.failed_line, t.failure.c_str());
            status = 1;
        }
        if (do_check && !check(t, name)) status = 1;
    }
    fflush(stdout);
    return status;
}
