// 3LF scripts: translation of one script line into one piece of Lua text, and the
// process-wide configuration directory against which script file names resolve.
#ifndef R8K2_P3LF_H
#define R8K2_P3LF_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "R8K2_support_functions.h"

// The output buffer cannot hold the Lua text and its terminating NUL.
#define R8K2_P3LF_ERR_BUFFER_TOO_SMALL ((R8K2_ERR_t)-115)

// Carried from line to line while one script file is translated.
typedef struct R8K2_P3LF_ConvertToLuaContextStruct_t {
    int32_t hwtype;          // last "HwType=" value, initially 2
    int32_t netname;         // last "NetName=" value, initially 250
    int32_t netname_line1;   // 1 when that value was followed by "_1" (the name of line 1)
    int32_t connect_emitted; // 1 once the Connect statement has been emitted
} R8K2_P3LF_ConvertToLuaContextStruct_t;

R8K2_P3LF_ConvertToLuaContextStruct_t *R8K2_P3LF_CreateContext(void);
void R8K2_P3LF_FreeContext(R8K2_P3LF_ConvertToLuaContextStruct_t *context);

// Translates one NUL-terminated line (terminator included) into dst. Returns R8K2_SUCCESS,
// or -115 when the text and its NUL need more than dst_size bytes; dst is then untouched.
R8K2_ERR_t R8K2_P3LF_ConvertToLua(R8K2_P3LF_ConvertToLuaContextStruct_t *context, const char *line,
                                  char *dst, size_t dst_size);

// Script lines as a run reads them: at most R8K2_P3LF_LINE_BUFFER_SIZE - 1 characters, the line
// end included (so 1022 characters and "\n", or 1021 and "\r\n"; the last line may lack its
// line end).
#define R8K2_P3LF_LINE_BUFFER_SIZE 1024u
typedef enum {
    R8K2_P3LF_LINE_READ,        // line holds the next line, terminated
    R8K2_P3LF_LINE_END,         // the file has ended
    R8K2_P3LF_LINE_TOO_LONG,    // the next line does not fit; the file stays somewhere inside it
    R8K2_P3LF_LINE_ZERO_BYTE,   // the next line holds a zero byte, which would end its text early
    R8K2_P3LF_LINE_READ_ERROR,  // the file could not be read
} R8K2_P3LF_LineStatus_t;
// Reads the next line into line (R8K2_P3LF_LINE_BUFFER_SIZE bytes). Only READ gives a line; the
// others mean that no more of the script can be taken.
R8K2_P3LF_LineStatus_t R8K2_P3LF_ReadLine(FILE *file, char *line);

// Null is refused (logged); the directory stays. Safe to call while another thread reads it.
void R8K2_P3LF_SetEolCfgDir(const char *path);
// Copies the configuration directory, cut to size - 1 characters and terminated (size >= 1).
void R8K2_P3LF_GetEolCfgDir(char *dst, size_t size);

// ---- the configuration archive: its entries, what is runnable, listings, extraction ----

// This module is the one owner of the current configuration archive (its path and entry list)
// and of the normal form of paths inside it.

// An archive path in its normal form: every backslash turned into "/", then one leading "./"
// removed. Every operation below takes its path through it. Empty for null.
std::string R8K2_P3LF_EntryPath(const char *path);

// Makes path the current configuration archive and reads its entry list (directories before
// their contents). The archive helpers' result; -3 for a null path.
R8K2_ERR_t R8K2_P3LF_SetCfgZipFileAndOpenIt(const char *path);
// The current archive's path; empty when none is open.
std::string R8K2_P3LF_GetCfgZipFile(void);
// Forgets the current archive: nothing is listed, runnable or extracted until another is opened.
void R8K2_P3LF_CloseCfgZipFile(void);
// Who signed the current archive, as its check found it: the key id (as minisign prints it) and
// the trusted comment of a verified signature. Both empty while none was verified (an unsigned
// archive); opening or closing an archive clears them.
void R8K2_P3LF_SetCfgZipFileSigner(const char *key_id, const char *trusted_comment);
std::string R8K2_P3LF_GetCfgZipFileKeyId(void);
std::string R8K2_P3LF_GetCfgZipFileTrustedComment(void);

// 1 when the entry of exactly that name (in normal form) is a directory, else 0.
int R8K2_P3LF_IsDir(const char *path);
// A script entry: the name (in normal form) of a file entry ending in ".3lf" in any case,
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

// "." is the top level; other paths in normal form. Never null; release with CloseDir.
R8K2_P3LF_DirHandle_t *R8K2_P3LF_OpenDir(const char *path);
// Writes the next name (top level: the entry's name; else the part after the directory), or an
// empty text at the end and on every later call. Cut to size - 1 and terminated.
void R8K2_P3LF_ReadDir(R8K2_P3LF_DirHandle_t *handle, char *dst, size_t size);
void R8K2_P3LF_CloseDir(R8K2_P3LF_DirHandle_t *handle);
// The names of every direct child directory of an archive directory ("." the top level), with
// or without scripts, in archive order.
std::vector<std::string> R8K2_P3LF_ChildDirectories(const char *path);

// Extracts the archive's entries named exactly name into the configuration directory and writes
// the local path. 0, the first extraction error, -194 when there is no such entry, -3 for null.
R8K2_ERR_t R8K2_P3LF_GetAutorunFile(const char *name, char *dst, size_t size);

// The files a script needs: for a top-level script every top-level file, else every file below
// the script's directory, at any depth. Each is extracted under its last name component, so a
// set with two files of the same last component is refused (both names logged), as is an empty
// one: -194; 0 when the set can be extracted; -3 for null. Nothing is extracted.
R8K2_ERR_t R8K2_P3LF_CheckExecutionDir(const char *script);
// The member names of that set, in archive order (empty for null).
std::vector<std::string> R8K2_P3LF_ExecutionSet(const char *script);
// Checks the script's files as above, then extracts them into the configuration directory and
// writes the local path of the script (empty when it was not among them). 0, -194 from the
// check (nothing extracted), or the first extraction error.
R8K2_ERR_t R8K2_P3LF_SetUpExecutionDir(const char *script, char *dst, size_t size);

#endif
