#include "R8K2_LuaRun.h"

#include <assert.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <lua.hpp>

#include "R8K2_L2_common.h"
#include "R8K2_LuaFunctions.h"
#include "R8K2_P3LF.h"
#include "R8K2_log_file_lnx.h"

namespace {

constexpr size_t kLocalPathSize = 256;
// Longer than any member name the archive helpers accept, so a listed name is never cut.
constexpr size_t kNameBufferSize = 2048;
constexpr R8K2_ERR_t kNotRunnable = -112;
constexpr R8K2_ERR_t kRefused = -144;  // refused by the actual-script callback, or stopped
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
    FILE *file = nullptr;
    R8K2_P3LF_ConvertToLuaContextStruct_t *context = nullptr;
    const char *chunk_name = nullptr;
    long line_number = 0;
    bool failed = false;              // a line could not be taken: the run fails, whatever Lua got
    std::unique_ptr<char[]> last;     // the translated line Lua is reading
};

// Ends the chunk at a line the run cannot take. Lua may well compile what came before (or even
// run it, were the failure not kept): the script would then succeed without its later lines.
const char *reader_failure(ReaderState *state, const char *why)
{
    R8K2_LOG_printf(1, "ERROR: 3lf script %s, line %ld: %s - error %d\n", state->chunk_name, state->line_number, why,
                    kNotRunnable);
    state->failed = true;
    return nullptr;
}

// Feeds the script to Lua one translated line at a time; no text ends the chunk.
const char *line_reader(lua_State *, void *data, size_t *size)
{
    auto *state = static_cast<ReaderState *>(data);
    *size = 0;
    state->last.reset();
    if (state->failed) return nullptr;
    std::unique_ptr<char[]> line(new (std::nothrow) char[R8K2_P3LF_LINE_BUFFER_SIZE]);
    std::unique_ptr<char[]> lua(new (std::nothrow) char[R8K2_P3LF_LINE_BUFFER_SIZE]);
    if (!line || !lua) return reader_failure(state, "out of memory while reading 3lf file");
    ++state->line_number;
    switch (R8K2_P3LF_ReadLine(state->file, line.get())) {
    case R8K2_P3LF_LINE_READ: break;
    case R8K2_P3LF_LINE_END: return nullptr;
    case R8K2_P3LF_LINE_TOO_LONG:
        return reader_failure(state, "the line is longer than the 1023 characters (line end included) a line may have");
    case R8K2_P3LF_LINE_ZERO_BYTE: return reader_failure(state, "the line holds a zero byte");
    case R8K2_P3LF_LINE_READ_ERROR: return reader_failure(state, "the file cannot be read");
    }
    if (R8K2_P3LF_ConvertToLua(state->context, line.get(), lua.get(), R8K2_P3LF_LINE_BUFFER_SIZE) != R8K2_SUCCESS)
        return reader_failure(state, "the line's translation does not fit the translation buffer");
    state->last = std::move(lua);
    *size = strlen(state->last.get());
    return state->last.get();
}

// Lua instructions between two looks at the stop request: a script busy in a loop of its own
// stops within microseconds of an abort.
constexpr int kStopHookEvery = 1000;
constexpr char kStoppedText[] = "stopped: the run was aborted";

void stop_hook(lua_State *L, lua_Debug *)
{
    if (R8K2_StopRequested()) luaL_error(L, "%s", kStoppedText);
}

std::string base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *backslash = strrchr(path, '\\');
    const char *last = slash > backslash ? slash : backslash;
    return last != nullptr ? last + 1 : path;
}

// Compiles and runs the open script in a fresh state: 0, -112, -177 or -180 (-3 without memory).
R8K2_ERR_t run_in_lua(FILE *file, R8K2_P3LF_ConvertToLuaContextStruct_t *context, const char *chunk_name)
{
    std::unique_ptr<lua_State, StateClose> L(luaL_newstate());
    if (!L) {
        R8K2_LOG_printf(1, "ERROR: no memory for a Lua state to run %s\n", chunk_name);
        return -3;
    }
    R8K2_Lua_OpenScriptLibraries(L.get(), R8K2_LUA_FOR_RUN);
    R8K2_Lua_InstallMarlinFunctions(L.get());
    lua_sethook(L.get(), stop_hook, LUA_MASKCOUNT, kStopHookEvery);
    ReaderState reader;
    reader.file = file;
    reader.context = context;
    reader.chunk_name = chunk_name;
    const int loaded = lua_load(L.get(), line_reader, &reader, chunk_name, nullptr);
    // Nothing of a script that was not read whole runs.
    if (reader.failed) return kNotRunnable;
    if (loaded != LUA_OK) return kCompileError;
    if (lua_pcall(L.get(), 0, 0, 0) == LUA_OK || R8K2_EOL_HasLuaScriptTerminatedCallingEnd(L.get())) return R8K2_SUCCESS;
    // An abort ends the script wherever it was (a wait that gave up, the hook): a stop, not an
    // error of the script.
    if (R8K2_StopRequested()) {
        R8K2_LOG_printf(1, "ERROR: 3lf script %s stopped by the abort request - error %d\n", chunk_name, kRefused);
        return kRefused;
    }
    return kRunError;
}

void log_result(const char *path, R8K2_ERR_t result)
{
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
    log_result(path, result);
    return result;
}

struct DirClose {
    void operator()(R8K2_P3LF_DirHandle_t *h) const { R8K2_P3LF_CloseDir(h); }
};

R8K2_ERR_t refuse_directory_run(const std::string &path, const std::string &why)
{
    R8K2_LOG_printf(1, "ERROR: R8K2_P3LF_RunProgram: %s: %s - error %d\n", path.c_str(), why.c_str(), kNotRunnable);
    return kNotRunnable;
}

// The names a listing of the archive directory gives, in order.
std::vector<std::string> listing(const std::string &path)
{
    std::vector<std::string> names;
    std::unique_ptr<R8K2_P3LF_DirHandle_t, DirClose> dir(R8K2_P3LF_OpenDir(path.c_str()));
    for (;;) {
        char name[kNameBufferSize];
        R8K2_P3LF_ReadDir(dir.get(), name, sizeof name);
        if (name[0] == '\0') return names;
        // A name that fills the buffer may have been cut: it would name another entry, or none.
        names.push_back(strlen(name) < sizeof name - 1 ? name : std::string());
    }
}

// The scripts a run of the directory path runs, depth first in archive order, each checked for
// what its run would extract. Anything that would make the run skip work (a name that does not
// name an entry, a directory with nothing to run) or take a file other than the one a script
// names refuses the whole run here, before the first script touches a device.
R8K2_ERR_t plan_directory(const std::string &path, std::vector<std::string> *scripts)
{
    const std::vector<std::string> names = listing(path);
    if (names.empty()) return refuse_directory_run(path, "nothing to run in it");
    for (const std::string &name : names) {
        if (name.empty()) return refuse_directory_run(path, "a name too long to be listed whole");
        const std::string child = path + "/" + name;
        R8K2_ERR_t err;
        if (R8K2_P3LF_IsRunnableFile(child.c_str())) {
            if ((err = R8K2_P3LF_CheckExecutionDir(child.c_str())) != R8K2_SUCCESS) return err;
            scripts->push_back(child);
        } else if (R8K2_P3LF_IsDir(child.c_str())) {
            if ((err = plan_directory(child, scripts)) != R8K2_SUCCESS) return err;
        } else {
            return refuse_directory_run(child, "neither a script nor a directory");
        }
    }
    return R8K2_SUCCESS;
}

// Every script below a devices directory, or none. Each of its directories is a unit: one
// without a script would be passed over by the listing, its unit never programmed.
R8K2_ERR_t run_directory(const std::string &path)
{
    const std::vector<std::string> listed = listing(path);
    for (const std::string &unit : R8K2_P3LF_ChildDirectories(path.c_str()))
        if (std::find(listed.begin(), listed.end(), unit) == listed.end())
            return refuse_directory_run(path + "/" + unit, "a unit directory with no script in it");
    std::vector<std::string> scripts;
    const R8K2_ERR_t planned = plan_directory(path, &scripts);
    if (planned != R8K2_SUCCESS) return planned;
    for (const std::string &script : scripts) {
        const R8K2_ERR_t result = run_script(script.c_str());
        if (result != R8K2_SUCCESS) return result;
    }
    return R8K2_SUCCESS;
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
    const std::string entry = R8K2_P3LF_EntryPath(path);
    if (R8K2_P3LF_IsRunnableFile(entry.c_str())) return run_script(entry.c_str());
    return run_directory(entry);
}

std::vector<std::string> R8K2_P3LF_RunPlan(const char *path)
{
    std::vector<std::string> scripts;
    if (path == nullptr || !R8K2_P3LF_IsRunnable(path)) return scripts;
    const std::string entry = R8K2_P3LF_EntryPath(path);
    if (R8K2_P3LF_IsRunnableFile(entry.c_str())) return {entry};
    if (plan_directory(entry, &scripts) != R8K2_SUCCESS) scripts.clear();
    return scripts;
}

R8K2_ERR_t R8K2_P3LF_RunScriptStream(FILE *script, const char *chunk_name)
{
    if (script == nullptr || chunk_name == nullptr) {
        R8K2_LOG_printf(1, "Error P3LF: R8K2_P3LF_RunScriptStream() - parameter %s isn't valid - error %d\n",
                        script == nullptr ? "script" : "chunk_name", -3);
        return -3;
    }
    std::unique_ptr<R8K2_P3LF_ConvertToLuaContextStruct_t, ContextFree> context(R8K2_P3LF_CreateContext());
    const R8K2_ERR_t result = run_in_lua(script, context.get(), chunk_name);
    log_result(chunk_name, result);
    return result;
}
