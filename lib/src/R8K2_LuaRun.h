// Running 3LF scripts: a script, or a "devices" directory of scripts, from the configuration
// archive, each in a fresh Lua state fed line by line through the 3LF translator.
#ifndef R8K2_LUARUN_H
#define R8K2_LUARUN_H

#include "R8K2_support_functions.h"

// Called with the base name of each script before it runs; non-zero skips the script (-144).
typedef int (*R8K2_P3LF_ActualScriptCallback_t)(const char *script_name);

// The callback must be a function; null is a programming error.
void R8K2_P3LF_SetActualScriptCallback(R8K2_P3LF_ActualScriptCallback_t callback);

// Runs the archive entry at path: a script, or every script of a "devices" directory in archive
// order until the first failure. The CAN line is left open or closed as the run found it.
// 0; -112 not runnable or the extracted script cannot be opened; -144 refused by the
// actual-script callback; -177 the script does not compile; -180 it raised an error other than
// End; the extraction's error.
R8K2_ERR_t R8K2_P3LF_RunProgram(const char *path);

#endif
