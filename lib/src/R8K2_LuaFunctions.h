// The script functions: the Lua globals that translated 3LF scripts call. Each takes one table of
// named fields, checks and extracts them, and calls one function of the script API
// (R8K2_EOL_API.h). A failing call raises a Lua error; End raises the success sentinel.
#ifndef R8K2_LUAFUNCTIONS_H
#define R8K2_LUAFUNCTIONS_H

#include <lua.hpp>

// The message End raises; a run that stops with it has succeeded. Exactly 99 characters.
#define LUA_ERROR_STRING_END_FUNCTION \
    "This message indicates that the 3LF script has terminated with success by executing the command End"

// How a script's Lua state is used: run on the station, or run by the check before the run (with
// stubs for the script functions, before any frame).
typedef enum { R8K2_LUA_FOR_RUN, R8K2_LUA_FOR_CHECK } R8K2_LuaUse_t;

// The one Lua environment of a 3LF script, for the run and the check alike, so that the check
// accepts what the run accepts: Lua's standard libraries, with os.exit raising an error (a
// script may not end the loader's process). For the run, os.execute runs its command so that the
// run's abort can end it (R8K2_ShellCommand: its own process group, ended at the stop request,
// which then stops the script). For the check the same names stay, but what would
// act on the station twice does nothing: os.execute, os.remove and os.rename answer as after
// success, io.open and io.output for writing hand out a temporary file, io.popen fails as a
// command that cannot be started.
void R8K2_Lua_OpenScriptLibraries(lua_State *L, R8K2_LuaUse_t use);

// Registers the nineteen script functions as globals of L; each step of the script's progress
// announces itself through R8K2_EOL_API_Step when it begins and when it has succeeded.
void R8K2_Lua_InstallMarlinFunctions(lua_State *L);

// True for a script function that is a step of a script's progress: it talks to a device or
// waits (BootLoader, ProgramFlash, Sleep, LoadParameters_Uxx, ...); false for Connect, Msg,
// SetDictionary, End_Unit, End and any other name.
bool R8K2_Lua_IsProgressStep(const char *function);

// 1 when the value on top of L's stack is a string longer than the sentinel that ends with it
// (the error object of a script that ended through End), else 0.
int R8K2_EOL_HasLuaScriptTerminatedCallingEnd(lua_State *L);

#endif
