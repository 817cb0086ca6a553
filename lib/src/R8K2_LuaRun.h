// Running 3LF scripts: a script, or a "devices" directory of scripts, from the configuration
// archive, each in a fresh Lua state fed line by line through the 3LF translator.
#ifndef R8K2_LUARUN_H
#define R8K2_LUARUN_H

#include <stdio.h>

#include <string>
#include <vector>

#include "R8K2_support_functions.h"

// Called with the base name of each script before it runs; non-zero skips the script (-144).
typedef int (*R8K2_P3LF_ActualScriptCallback_t)(const char *script_name);

// The callback must be a function; null is a programming error.
void R8K2_P3LF_SetActualScriptCallback(R8K2_P3LF_ActualScriptCallback_t callback);

// Runs the archive entry at path (in the normal form of R8K2_P3LF_EntryPath): a script, or
// every script of a "devices" directory in archive order until the first failure. A directory
// run is checked whole before its first script: a unit directory without a script, a listed name
// that is neither a script nor a directory, a directory with nothing to run (-112, logged) and a
// script whose files cannot be extracted unambiguously (-194) refuse it. The CAN line is left
// open or closed as the run found it.
// 0; -112 not runnable, refused as above, the extracted script cannot be opened, or one of its
// lines cannot be read or does not fit (nothing of such a script runs); -144 refused by the
// actual-script callback, or stopped by an abort (R8K2_StopRequested, looked at every 1000 Lua
// instructions and by every wait); -177 the script does not compile; -180 it raised an error
// other than End; -194 or the extraction's error.
R8K2_ERR_t R8K2_P3LF_RunProgram(const char *path);

// The scripts a run of path would run, in their order (archive paths in the normal form): the
// script itself, or those of a "devices" directory as R8K2_P3LF_RunProgram plans them. Nothing is
// extracted or run; empty when path is not runnable or the run would be refused.
std::vector<std::string> R8K2_P3LF_RunPlan(const char *path);

// Compiles and runs a script read from an open stream, as one script of a run does (without
// extraction, callback or CAN line handling); chunk_name names it in Lua's messages and the log.
// 0, -112, -144, -177, -180 as above; -3 for null arguments.
R8K2_ERR_t R8K2_P3LF_RunScriptStream(FILE *script, const char *chunk_name);

#endif
