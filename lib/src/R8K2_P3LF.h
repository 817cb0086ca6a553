// 3LF scripts: translation of one script line into one piece of Lua text, and the
// process-wide configuration directory against which script file names resolve.
#ifndef R8K2_P3LF_H
#define R8K2_P3LF_H

#include <stddef.h>
#include <stdint.h>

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

#endif
