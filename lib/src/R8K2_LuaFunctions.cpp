#include "R8K2_LuaFunctions.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "R8K2_EOL_API.h"
#include "R8K2_ShellCommand.h"

namespace {

// ---- argument extractors: each reads one named field of the table passed as argument 1 ----

// Pushes field name of argument 1 (which must be a table) and returns its Lua type.
int push_field(lua_State *L, const char *name)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_getfield(L, 1, name);
    return lua_type(L, -1);
}

// The number on top of the stack, truncated; a value beyond 32 bits cannot reach the API.
lua_Number truncated_number(lua_State *L, const char *name, lua_Number low, lua_Number high)
{
    const lua_Number v = trunc(lua_tonumber(L, -1));
    lua_pop(L, 1);
    if (!(v >= low && v <= high)) luaL_error(L, "argument '%s' out of range", name);
    return v;
}

unsigned get_unsigned_value(lua_State *L, const char *name)
{
    if (lua_type(L, -1) != LUA_TNUMBER) luaL_error(L, "numeric argument expected for '%s'", name);
    if (trunc(lua_tonumber(L, -1)) < 0) luaL_error(L, "argument '%s' shall be >= 0", name);
    return (unsigned)truncated_number(L, name, 0, 4294967295.0);
}

int get_int_value(lua_State *L, const char *name)
{
    if (lua_type(L, -1) != LUA_TNUMBER) luaL_error(L, "numeric argument expected for '%s'", name);
    return (int)truncated_number(L, name, -2147483648.0, 2147483647.0);
}

// An optional number: the default when the field is absent, else checked like a required one.
template <typename T, T (*value)(lua_State *, const char *)>
T optional_number(lua_State *L, const char *name, T default_value)
{
    if (push_field(L, name) == LUA_TNIL) {
        lua_pop(L, 1);
        return default_value;
    }
    return value(L, name);
}

unsigned get_unsigned_arg(lua_State *L, const char *name)
{
    push_field(L, name);
    return get_unsigned_value(L, name);
}

unsigned get_unsigned_arg_optional(lua_State *L, const char *name, unsigned default_value)
{
    return optional_number<unsigned, get_unsigned_value>(L, name, default_value);
}

int get_int_arg(lua_State *L, const char *name)
{
    push_field(L, name);
    return get_int_value(L, name);
}

int get_int_arg_optional(lua_State *L, const char *name, int default_value)
{
    return optional_number<int, get_int_value>(L, name, default_value);
}

// A text stays on the stack until the binding returns: a field made by an __index function
// belongs to no table, and only the stack keeps it from the collector.
const char *get_str_arg_optional(lua_State *L, const char *name)
{
    const int type = push_field(L, name);
    if (type == LUA_TNIL) {
        lua_pop(L, 1);
        return nullptr;
    }
    if (type != LUA_TSTRING) luaL_error(L, "string argument expected for '%s'", name);
    return lua_tostring(L, -1);
}

const char *get_str_arg(lua_State *L, const char *name)
{
    if (push_field(L, name) != LUA_TSTRING) luaL_error(L, "string argument expected for '%s'", name);
    return lua_tostring(L, -1);
}

// The run's stop request ended a wait.
constexpr int kStoppedByAbort = -144;

// Not given: the all-ones value, which the parameter modules read as "not given".
constexpr unsigned kNotGiven = (unsigned)-1;

// ---- failure of a call ----

int raise_error(lua_State *L, const char *text)
{
    printf("error in Lua function: %s\n", text);
    fflush(stdout);
    return luaL_error(L, "%s", text);
}

// A binding's end: nothing is returned to Lua on success, a named failure otherwise.
int finish(lua_State *L, int result, const char *failure_text)
{
    if (result != 0) return raise_error(L, failure_text);
    return 0;
}

// A step of the script's progress (announced begun with R8K2_EOL_API_Step before its API call):
// announced done when it succeeded, then as finish.
int finish_step(lua_State *L, const char *step, int result, const char *failure_text)
{
    if (result == 0) R8K2_EOL_API_Step(step, true);
    return finish(L, result, failure_text);
}

// ---- the bindings, one per global ----

int l_Connect(lua_State *L)
{
    const unsigned hwtype = get_unsigned_arg(L, "hwtype");
    const char *netname = get_str_arg(L, "netname");
    return finish(L, R8K2_EOL_API_Connect(hwtype, netname), "Connect{} failed");
}

int l_BootLoader(lua_State *L)
{
    const unsigned nodeid = get_unsigned_arg(L, "nodeid");
    const unsigned kbtunit = get_unsigned_arg(L, "kbtunit");
    const unsigned cpunumber = get_unsigned_arg(L, "cpunumber");
    const char *hwtype = get_str_arg(L, "hwtype");
    R8K2_EOL_API_Step("BootLoader", false);
    return finish_step(L, "BootLoader", R8K2_EOL_API_BootLoader(nodeid, kbtunit, cpunumber, hwtype), "BootLoader{} failed");
}

int l_ProgramFlash(lua_State *L)
{
    const char *filename = get_str_arg(L, "filename");
    R8K2_EOL_API_Step("ProgramFlash", false);
    return finish_step(L, "ProgramFlash", R8K2_EOL_API_ProgramFlash(filename), "ProgramFlash{} failed");
}

int l_UpdateFlash(lua_State *L)
{
    const char *cpu0filename = get_str_arg(L, "cpu0filename");
    const char *cpu1filename = get_str_arg_optional(L, "cpu1filename");
    R8K2_EOL_API_Step("UpdateFlash", false);
    return finish_step(L, "UpdateFlash", R8K2_EOL_API_UpdateFlash(cpu0filename, cpu1filename), "UpdateFlash{} failed");
}

int l_ProgramVELA(lua_State *L)
{
    const unsigned nodeid = get_unsigned_arg(L, "nodeid");
    const char *zipfile = get_str_arg(L, "zipfile");
    R8K2_EOL_API_Step("ProgramVELA", false);
    return finish_step(L, "ProgramVELA", R8K2_EOL_API_ProgramVELA(nodeid, zipfile), "ProgramVELA{} failed");
}

int l_LoadFPGA(lua_State *L)
{
    R8K2_EOL_API_Step("LoadFPGA", false);
    return finish_step(L, "LoadFPGA", R8K2_EOL_API_LoadFPGA(), "LoadFPGA{} failed");
}

int l_Msg(lua_State *L)
{
    const char *displaytxt = get_str_arg(L, "displaytxt");
    return finish(L, R8K2_EOL_API_Msg(displaytxt), "Msg{} failed");
}

int l_Sleep(lua_State *L)
{
    const unsigned ms = get_unsigned_arg(L, "ms");
    R8K2_EOL_API_Step("Sleep", false);
    return finish_step(L, "Sleep", R8K2_EOL_API_Sleep(ms), "Sleep{} failed");
}

int l_LoadParameters_Uxx(lua_State *L)
{
    const unsigned kbtunit = get_unsigned_arg(L, "kbtunit");
    const char *parfilter = get_str_arg(L, "parfilter");
    const int param = get_int_arg_optional(L, "param", -1);
    const char *filename = get_str_arg(L, "filename");
    R8K2_EOL_API_Step("LoadParameters_Uxx", false);
    return finish_step(L, "LoadParameters_Uxx", R8K2_EOL_API_LoadParameters_Uxx(kbtunit, parfilter, param, filename),
                  "LoadParameters_Uxx{} failed");
}

// LoadParameters_Txt and SaveParameters_Txt take the same fields.
int text_parameters(lua_State *L, const char *step, R8K2_ERR_t (*api)(unsigned, unsigned, const char *),
                    const char *failure_text)
{
    const unsigned nodeid = get_unsigned_arg_optional(L, "nodeid", kNotGiven);
    const unsigned kbtunit = get_unsigned_arg_optional(L, "kbtunit", kNotGiven);
    const char *filename = get_str_arg(L, "filename");
    R8K2_EOL_API_Step(step, false);
    return finish_step(L, step, api(nodeid, kbtunit, filename), failure_text);
}

int l_LoadParameters_Txt(lua_State *L)
{
    return text_parameters(L, "LoadParameters_Txt", R8K2_EOL_API_LoadParameters_Txt, "LoadParameters_Txt{} failed");
}

int l_SaveParameters_Uxx(lua_State *L)
{
    const unsigned kbtunit = get_unsigned_arg(L, "kbtunit");
    const char *partype = get_str_arg(L, "partype");
    const unsigned parstartindex = get_unsigned_arg(L, "parstartindex");
    const unsigned parendindex = get_unsigned_arg(L, "parendindex");
    const char *filename = get_str_arg(L, "filename");
    R8K2_EOL_API_Step("SaveParameters_Uxx", false);
    return finish_step(L, "SaveParameters_Uxx", R8K2_EOL_API_SaveParameters_Uxx(kbtunit, partype, parstartindex, parendindex, filename),
                  "SaveParameters_Uxx{} failed");
}

int l_SaveParameters_Txt(lua_State *L)
{
    return text_parameters(L, "SaveParameters_Txt", R8K2_EOL_API_SaveParameters_Txt, "SaveParameters_Txt{} failed");
}

int l_SetVariable_KBT(lua_State *L)
{
    const unsigned kbtunit = get_unsigned_arg(L, "kbtunit");
    const unsigned cpunum = get_unsigned_arg_optional(L, "cpunum", kNotGiven);
    const char *varname = get_str_arg(L, "varname");
    const int value = get_int_arg(L, "value");
    R8K2_EOL_API_Step("SetVariable_KBT", false);
    return finish_step(L, "SetVariable_KBT", R8K2_EOL_API_SetVariable_KBT(kbtunit, cpunum, varname, value), "SetVariable_KBT{} failed");
}

// Returns the value read, so that the script can use it too.
int l_RecordVariable_KBT(lua_State *L)
{
    const unsigned kbtunit = get_unsigned_arg(L, "kbtunit");
    const char *varname = get_str_arg(L, "varname");
    const char *name = get_str_arg_optional(L, "name");
    uint32_t value = 0;
    if (R8K2_EOL_API_RecordVariable_KBT(kbtunit, varname, name, &value) != 0)
        return raise_error(L, "RecordVariable_KBT{} failed");
    lua_pushnumber(L, (lua_Number)value);
    return 1;
}

int l_SetDictionary(lua_State *L)
{
    const char *filename = get_str_arg(L, "filename");
    return finish(L, R8K2_EOL_API_SetDictionary(filename), "SetDictionary{} failed");
}

// The record range of both calibration transfers, in extraction order.
struct CalibrationRecords {
    unsigned itemoffset, startrecord, endrecord, recordlength;
};

CalibrationRecords get_calibration_records(lua_State *L)
{
    CalibrationRecords r;
    r.itemoffset = get_unsigned_arg(L, "itemoffset");
    r.startrecord = get_unsigned_arg(L, "startrecord");
    r.endrecord = get_unsigned_arg(L, "endrecord");
    r.recordlength = get_unsigned_arg(L, "recordlength");
    return r;
}

int l_CalibrationDownload_KBT(lua_State *L)
{
    const unsigned kbtunit = get_unsigned_arg(L, "kbtunit");
    const unsigned partype = get_unsigned_arg(L, "partype");
    const CalibrationRecords r = get_calibration_records(L);
    const char *filename = get_str_arg(L, "filename");
    R8K2_EOL_API_Step("CalibrationDownload_KBT", false);
    return finish_step(L, "CalibrationDownload_KBT",
                  R8K2_EOL_API_CalibrationDownload_KBT(kbtunit, partype, r.itemoffset, r.startrecord, r.endrecord,
                                                       r.recordlength, filename),
                  "CalibrationDownload_KBT{} failed");
}

int l_CalibrationUpload_KBT(lua_State *L)
{
    const unsigned kbtunit = get_unsigned_arg(L, "kbtunit");
    const CalibrationRecords r = get_calibration_records(L);
    const char *filename = get_str_arg(L, "filename");
    R8K2_EOL_API_Step("CalibrationUpload_KBT", false);
    return finish_step(L, "CalibrationUpload_KBT",
                  R8K2_EOL_API_CalibrationUpload_KBT(kbtunit, r.itemoffset, r.startrecord, r.endrecord,
                                                     r.recordlength, filename),
                  "CalibrationUpload_KBT{} failed");
}

int l_RestartApplication(lua_State *L)
{
    const unsigned cpunum = get_unsigned_arg(L, "cpunum");
    R8K2_EOL_API_Step("RestartApplication", false);
    return finish_step(L, "RestartApplication", R8K2_EOL_API_RestartApplication(cpunum), "RestartApplication{} failed");
}

int l_End_Unit(lua_State *L)
{
    return finish(L, R8K2_EOL_API_End_Unit(), "End_Unit{} failed");
}

int l_End(lua_State *L)
{
    return luaL_error(L, "%s", LUA_ERROR_STRING_END_FUNCTION);
}

// The globals in the order they are registered; step: a step of the script's progress (it talks
// to a device or waits), whose binding announces it with R8K2_EOL_API_Step.
struct MarlinFunction {
    const char *name;
    lua_CFunction function;
    bool step;
};
const MarlinFunction kMarlinFunctions[] = {
    {"Connect", l_Connect, false},
    {"BootLoader", l_BootLoader, true},
    {"ProgramFlash", l_ProgramFlash, true},
    {"UpdateFlash", l_UpdateFlash, true},
    {"ProgramVELA", l_ProgramVELA, true},
    {"LoadFPGA", l_LoadFPGA, true},
    {"Msg", l_Msg, false},
    {"Sleep", l_Sleep, true},
    {"LoadParameters_Uxx", l_LoadParameters_Uxx, true},
    {"LoadParameters_Txt", l_LoadParameters_Txt, true},
    {"SaveParameters_Uxx", l_SaveParameters_Uxx, true},
    {"SaveParameters_Txt", l_SaveParameters_Txt, true},
    {"SetVariable_KBT", l_SetVariable_KBT, true},
    {"RecordVariable_KBT", l_RecordVariable_KBT, false},
    {"SetDictionary", l_SetDictionary, false},
    {"CalibrationDownload_KBT", l_CalibrationDownload_KBT, true},
    {"CalibrationUpload_KBT", l_CalibrationUpload_KBT, true},
    {"RestartApplication", l_RestartApplication, true},
    {"End_Unit", l_End_Unit, false},
    {"End", l_End, false},
};

// ---- the script's Lua environment ----

// A script may not end the loader's process: os.exit raises an error instead.
int refuse_exit(lua_State *L)
{
    return luaL_error(L, "os.exit is not available to 3LF scripts");
}

// os.execute of the run: the command in a process group of its own, waited for in slices that
// look at the run's stop request, its group ended at an abort (which then stops the script). The
// answers are Lua's own: true or nil, "exit" or "signal", the status or the signal's number.
int stoppable_execute(lua_State *L)
{
    const char *command = luaL_optstring(L, 1, nullptr);
    if (command == nullptr) {
        lua_pushboolean(L, access("/bin/sh", X_OK) == 0);  // is there a shell
        return 1;
    }
    R8K2_ShellCommandEnd_t end = {false, 0};
    const R8K2_ERR_t result = R8K2_ShellCommand_Run(command, &end);
    if (result == kStoppedByAbort) return luaL_error(L, "stopped: os.execute was ended by the abort request");
    if (result != 0) return luaL_fileresult(L, 0, command);
    if (!end.signaled && end.code == 0) lua_pushboolean(L, 1);
    else lua_pushnil(L);
    lua_pushstring(L, end.signaled ? "signal" : "exit");
    lua_pushinteger(L, end.code);
    return 3;
}

// The check's stand-ins for what would act on the station: the answers of a success.
int checked_execute(lua_State *L)
{
    if (lua_isnoneornil(L, 1)) {
        lua_pushboolean(L, 1);  // a shell is there
        return 1;
    }
    lua_pushboolean(L, 1);
    lua_pushliteral(L, "exit");
    lua_pushinteger(L, 0);
    return 3;
}

int checked_file_change(lua_State *L)
{
    lua_pushboolean(L, 1);
    return 1;
}

int checked_popen(lua_State *L)
{
    lua_pushnil(L);
    lua_pushliteral(L, "commands are not run while the script is checked");
    return 2;
}

bool writes(const char *mode)
{
    return mode != nullptr && strpbrk(mode, "wa+") != nullptr;
}

// io.open (upvalue 1, the library's own) with a mode for writing: a temporary file (upvalue 2,
// io.tmpfile) takes the writes instead; reading is left to the library.
int checked_open(lua_State *L)
{
    const int args = lua_gettop(L);
    if (writes(luaL_optstring(L, 2, "r"))) {
        lua_pushvalue(L, lua_upvalueindex(2));
        lua_call(L, 0, LUA_MULTRET);
        return lua_gettop(L) - args;
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, args, LUA_MULTRET);
    return lua_gettop(L);
}

// io.output (upvalue 1) with a file name: a temporary file (upvalue 2) becomes the output.
int checked_output(lua_State *L)
{
    if (lua_type(L, 1) == LUA_TSTRING) {
        lua_settop(L, 0);
        lua_pushvalue(L, lua_upvalueindex(2));
        lua_call(L, 0, 1);
    }
    const int args = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, args, LUA_MULTRET);
    return lua_gettop(L);
}

// Pushes library.name (nil when the library is missing).
void push_library_field(lua_State *L, const char *library, const char *name)
{
    lua_getglobal(L, library);
    if (lua_istable(L, -1)) lua_getfield(L, -1, name);
    else lua_pushnil(L);
    lua_remove(L, -2);
}

// library.name = function, with the upvalues on top of the stack.
void set_field(lua_State *L, const char *library, const char *name, lua_CFunction function, int upvalues = 0)
{
    lua_pushcclosure(L, function, upvalues);
    lua_getglobal(L, library);
    if (lua_istable(L, -1)) {
        lua_insert(L, -2);
        lua_setfield(L, -2, name);
        lua_pop(L, 1);
    } else {
        lua_pop(L, 2);
    }
}

constexpr size_t kSentinelLength = sizeof LUA_ERROR_STRING_END_FUNCTION - 1;
static_assert(kSentinelLength == 99, "the End sentinel is 99 characters long");

}  // namespace

void R8K2_Lua_OpenScriptLibraries(lua_State *L, R8K2_LuaUse_t use)
{
    luaL_openlibs(L);
    set_field(L, "os", "exit", refuse_exit);
    if (use != R8K2_LUA_FOR_CHECK) {
        set_field(L, "os", "execute", stoppable_execute);
        return;
    }
    set_field(L, "os", "execute", checked_execute);
    set_field(L, "os", "remove", checked_file_change);
    set_field(L, "os", "rename", checked_file_change);
    set_field(L, "io", "popen", checked_popen);
    const struct {
        const char *name;
        lua_CFunction function;
    } redirected[] = {{"open", checked_open}, {"output", checked_output}};
    for (const auto &r : redirected) {
        push_library_field(L, "io", r.name);
        push_library_field(L, "io", "tmpfile");
        set_field(L, "io", r.name, r.function, 2);
    }
}

void R8K2_Lua_InstallMarlinFunctions(lua_State *L)
{
    for (const MarlinFunction &f : kMarlinFunctions) {
        lua_pushcclosure(L, f.function, 0);
        lua_setglobal(L, f.name);
    }
}

bool R8K2_Lua_IsProgressStep(const char *function)
{
    for (const MarlinFunction &f : kMarlinFunctions)
        if (function != nullptr && strcmp(function, f.name) == 0) return f.step;
    return false;
}

int R8K2_EOL_HasLuaScriptTerminatedCallingEnd(lua_State *L)
{
    if (lua_type(L, -1) != LUA_TSTRING) return 0;
    size_t length = 0;
    const char *text = lua_tolstring(L, -1, &length);
    if (length <= kSentinelLength) return 0;
    return memcmp(text + length - kSentinelLength, LUA_ERROR_STRING_END_FUNCTION, kSentinelLength) == 0 ? 1 : 0;
}
