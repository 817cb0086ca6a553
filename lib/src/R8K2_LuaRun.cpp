#include "R8K2_LuaRun.h"

#include <assert.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include <lua.hpp>

#include "R8K2_L2_common.h"
#include "R8K2_LuaFunctions.h"
#include "R8K2_P3LF.h"
#include "R8K2_log_file_lnx.h"

namespace {

constexpr size_t kLineBufferSize = 1024;
constexpr size_t kLocalPathSize = 256;
constexpr R8K2_ERR_t kNotRunnable = -112;
constexpr R8K2_ERR_t kRefused = -144;
constexpr R8K2_ERR_t kCompileError = -177;
constexpr R8K2_ERR_t kRunError = -180;

int default_actual_script(const char *name)
{
    R8K2_LOG_printf(3, "R8K2_P3LF_ActualScriptCallback(\"%s\")\n", name);
    return 0;
}

R8K2_P3LF_ActualScriptCallback_t R8K2_P3LF_ActualScriptCallback_pfn = default_actual_script;

struct FileClose {
    void operator()(FILE *f) const { fclose(f); }
};
struct ContextFree {
    void operator()(R8K2_P3LF_ConvertToLuaContextStruct_t *c) const { R8K2_P3LF_FreeContext(c); }
};
struct StateClose {
    void operator()(lua_State *L) const { lua_close(L); }
};

// What the line reader keeps between its calls for one run.
struct ReaderState {
    FILE *file;
    R8K2_P3LF_ConvertToLuaContextStruct_t *context;
    std::unique_ptr<char[]> last;  // the translated line Lua is reading
};

// Feeds the script to Lua one translated line at a time; no text ends the chunk.
const char *line_reader(lua_State *, void *data, size_t *size)
{
    auto *state = static_cast<ReaderState *>(data);
    *size = 0;
    if (feof(state->file)) return nullptr;
    state->last.reset();
    std::unique_ptr<char[]> line(new (std::nothrow) char[kLineBufferSize]);
    std::unique_ptr<char[]> lua(new (std::nothrow) char[kLineBufferSize]);
    if (!line || !lua) {
        R8K2_LOG_printf(1, "out of memory while reading 3lf file");
        return nullptr;
    }
    if (fgets(line.get(), kLineBufferSize, state->file) == nullptr) return nullptr;
    // A comment too long for the buffer ends the chunk before it.
    if (R8K2_P3LF_ConvertToLua(state->context, line.get(), lua.get(), kLineBufferSize) != R8K2_SUCCESS)
        return nullptr;
    state->last = std::move(lua);
    *size = strlen(state->last.get());
    return state->last.get();
}

// A script may not end the loader's process: os.exit raises an error instead.
int refuse_exit(lua_State *L)
{
    return luaL_error(L, "os.exit is not available to 3LF scripts");
}

void disable_exit(lua_State *L)
{
    lua_getglobal(L, "os");
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, refuse_exit);
        lua_setfield(L, -2, "exit");
    }
    lua_pop(L, 1);
}

std::string base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *backslash = strrchr(path, '\\');
    const char *last = slash > backslash ? slash : backslash;
    return last != nullptr ? last + 1 : path;
}

// Compiles and runs the open script in a fresh state: 0, -177 or -180 (-3 without memory).
R8K2_ERR_t run_in_lua(FILE *file, R8K2_P3LF_ConvertToLuaContextStruct_t *context, const char *chunk_name)
{
    std::unique_ptr<lua_State, StateClose> L(luaL_newstate());
    if (!L) {
        R8K2_LOG_printf(1, "ERROR: no memory for a Lua state to run %s\n", chunk_name);
        return -3;
    }
    luaL_openlibs(L.get());
    disable_exit(L.get());
    R8K2_Lua_InstallMarlinFunctions(L.get());
    ReaderState reader{file, context, nullptr};
    if (lua_load(L.get(), line_reader, &reader, chunk_name, nullptr) != LUA_OK) return kCompileError;
    if (lua_pcall(L.get(), 0, 0, 0) != LUA_OK && !R8K2_EOL_HasLuaScriptTerminatedCallingEnd(L.get()))
        return kRunError;
    return R8K2_SUCCESS;
}

R8K2_ERR_t run_script(const char *path)
{
    R8K2_LOG_printf(3, "Executing 3LF script: \"%s\"\n", path);
    const bool line_was_open = R8K2_L2_IsOpen();
    char local[kLocalPathSize];
    const R8K2_ERR_t extracted = R8K2_P3LF_SetUpExecutionDir(path, local, sizeof local);
    if (extracted != R8K2_SUCCESS) return extracted;
    std::unique_ptr<FILE, FileClose> file(local[0] != '\0' ? fopen(local, "r") : nullptr);
    if (!file) {
        R8K2_LOG_printf(1, "ERROR: could not open file \"%s\"\n", path);
        return kNotRunnable;
    }
    std::unique_ptr<R8K2_P3LF_ConvertToLuaContextStruct_t, ContextFree> context(R8K2_P3LF_CreateContext());
    if (R8K2_P3LF_ActualScriptCallback_pfn(base_name(path).c_str()) != 0) return kRefused;

    const R8K2_ERR_t result = run_in_lua(file.get(), context.get(), path);
    // A line the script opened is closed; one that was open before stays open.
    if (!line_was_open && R8K2_L2_IsOpen()) R8K2_L2_Close();
    switch (result) {
    case R8K2_SUCCESS:
        R8K2_LOG_printf(3, "script %s has terminated with success\n", path);
        break;
    case kCompileError:
        R8K2_LOG_printf(1, "syntax error in script %s\n", path);
        break;
    default:
        R8K2_LOG_printf(1, "script %s has terminated with error\n", path);
        break;
    }
    return result;
}

struct DirClose {
    void operator()(R8K2_P3LF_DirHandle_t *h) const { R8K2_P3LF_CloseDir(h); }
};

// Every script listed below path, depth first in archive order, until the first failure.
R8K2_ERR_t run_directory(const std::string &path)
{
    std::unique_ptr<R8K2_P3LF_DirHandle_t, DirClose> dir(R8K2_P3LF_OpenDir(path.c_str()));
    for (;;) {
        char name[kLocalPathSize];
        R8K2_P3LF_ReadDir(dir.get(), name, sizeof name);
        if (name[0] == '\0') return R8K2_SUCCESS;
        const std::string child = path + "/" + name;
        const R8K2_ERR_t result =
            R8K2_P3LF_IsRunnableFile(child.c_str()) ? run_script(child.c_str()) : run_directory(child);
        if (result != R8K2_SUCCESS) return result;
    }
}

}  // namespace

void R8K2_P3LF_SetActualScriptCallback(R8K2_P3LF_ActualScriptCallback_t callback)
{
    assert(callback != nullptr && "the actual-script callback must be a function");
    R8K2_P3LF_ActualScriptCallback_pfn = callback;
}

R8K2_ERR_t R8K2_P3LF_RunProgram(const char *path)
{
    if (!R8K2_P3LF_IsRunnable(path)) {
        R8K2_LOG_printf(1, "ERROR: R8K2_P3LF_RunProgram: \"%s\" is not runnable\n", path != nullptr ? path : "");
        return kNotRunnable;
    }
    if (R8K2_P3LF_IsRunnableFile(path)) return run_script(path);
    return run_directory(path);
}
