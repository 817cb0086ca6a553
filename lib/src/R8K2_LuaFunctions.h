// The script functions: the Lua globals that translated 3LF scripts call. Each takes one table of
// named fields, checks and extracts them, and calls one function of the script API
// (R8K2_EOL_API.h). A failing call raises a Lua error; End raises the success sentinel.
#ifndef R8K2_LUAFUNCTIONS_H
#define R8K2_LUAFUNCTIONS_H

#include <lua.hpp>

// The message End raises; a run that stops with it has succeeded. Exactly 99 characters.
#define LUA_ERROR_STRING_END_FUNCTION \
    "This message indicates that the 3LF script has terminated with success by executing the command End"

// Registers the nineteen script functions as globals of L.
void R8K2_Lua_InstallMarlinFunctions(lua_State *L);

// 1 when the value on top of L's stack is a string longer than the sentinel that ends with it
// (the error object of a script that ended through End), else 0.
int R8K2_EOL_HasLuaScriptTerminatedCallingEnd(lua_State *L);

#endif
