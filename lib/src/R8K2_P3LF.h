// 3LF scripts: translation of one script line into one piece of Lua text, and the
// process-wide configuration directory against which script file names resolve.
#ifndef R8K2_P3LF_H
#define R8K2_P3LF_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "R8K2_support_functions.h"

// The output buffer cannot hold the Lua text and its terminating NUL.
#define R8K2_P3LF_ERR_BUFFER_TOO_SMALL ((R8K2_ERR_t)-115)

// Carried from line to line while one script file is translated.
typedef struct R8K2_P3LF_ConvertToLuaContextStruct_t {
    int32_t hwtype;          // last "HwType=" value, initially 2
    int32_t netname;         // last "NetName=" value, initially 250
    int32_t connect_emitted; // 1 once the Connect statement has been emitted
} R8K2_P3LF_ConvertToLuaContextStruct_t;

R8K2_P3LF_ConvertToLuaContextStruct_t *R8K2_P3LF_CreateContext(void);
void R8K2_P3LF_FreeContext(R8K2_P3LF_ConvertToLuaContextStruct_t *context);

// Translates one NUL-terminated line (terminator included) into dst. Returns R8K2_SUCCESS,
// or -115 when the text and its NUL need more than dst_size bytes; dst is then untouched.
R8K2_ERR_t R8K2_P3LF_ConvertToLua(R8K2_P3LF_ConvertToLuaContextStruct_t *context, const char *line,
                                  char *dst, size_t dst_size);

// Null is refused (logged); the directory stays. Safe to call while another thread reads it.
void R8K2_P3LF_SetEolCfgDir(const char *path);
// Copies the configuration directory, cut to size - 1 characters and terminated (size >= 1).
void R8K2_P3LF_GetEolCfgDir(char *dst, size_t size);

// ---- the configuration archive: its entries, what is runnable, listings, extraction ----

// Makes path the current configuration archive and reads its entry list (directories before
// their contents). The archive helpers' result; -3 for a null path.
R8K2_ERR_t R8K2_P3LF_SetCfgZipFileAndOpenIt(const char *path);

// 1 when the entry of exactly that name (backslashes read as "/") is a directory, else 0.
int R8K2_P3LF_IsDir(const char *path);
// A script entry: the name (one leading "./" removed) of a file entry ending in ".3lf" in any case,
// with at least one character before it. 1 or 0 (0 for null).
int R8K2_P3LF_IsRunnableFile(const char *path);
// A directory entry whose last component is "devices" in any case and below which lies a script.
int R8K2_P3LF_IsRunnableDirectory(const char *path);
int R8K2_P3LF_IsRunnable(const char *path);

// A listing of the direct children of an archive directory that hold a script, in archive order.
typedef struct R8K2_P3LF_DirHandle_t {
    std::string path;  // "." for the top level; empty: lists nothing
    int32_t index;     // entry to return next; -1 when the listing is exhausted
} R8K2_P3LF_DirHandle_t;

// "." is the top level; one leading "./" is removed. Never null; release with CloseDir.
R8K2_P3LF_DirHandle_t *R8K2_P3LF_OpenDir(const char *path);
// Writes the next name (top level: the entry's name; else the part after the directory), or an
// empty text at the end and on every later call. Cut to size - 1 and terminated.
void R8K2_P3LF_ReadDir(R8K2_P3LF_DirHandle_t *handle, char *dst, size_t size);
void R8K2_P3LF_CloseDir(R8K2_P3LF_DirHandle_t *handle);

// Extracts the archive's entries named exactly name into the configuration directory and writes
// the local path. 0, the first extraction error, -194 when there is no such entry, -3 for null.
R8K2_ERR_t R8K2_P3LF_GetAutorunFile(const char *name, char *dst, size_t size);

// Extracts the files a script needs into the configuration directory: for a top-level script
// every top-level file, else every file below the script's directory, at any depth, each under
// its last name component. Writes the local path of the script (empty when it was not among
// them). 0, the first extraction error, or -194 when there was nothing to extract.
R8K2_ERR_t R8K2_P3LF_SetUpExecutionDir(const char *script, char *dst, size_t size);

#endif
