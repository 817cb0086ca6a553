// S19 (Motorola S-record) files: each recognised line with its address fields, in file order.
#ifndef R8K2_PS19_H
#define R8K2_PS19_H

#include <stdint.h>

#include "R8K2_support_functions.h"

// Numerically the digit after the "S".
typedef enum R8K2_PS19_REC_TYPE_t {
    R8K2_PS19_S0 = 0,
    R8K2_PS19_S1 = 1,
    R8K2_PS19_S2 = 2,
    R8K2_PS19_S3 = 3,
    R8K2_PS19_S5 = 5,
    R8K2_PS19_S7 = 7,
    R8K2_PS19_S8 = 8,
    R8K2_PS19_S9 = 9,
} R8K2_PS19_REC_TYPE_t;

typedef struct R8K2_PS19_S19LineStruct_t {
    uint32_t page;    // S2/S3: first address byte; S1: 0x3F; others 0
    uint32_t offset;  // S1: 16-bit address; S2: low 16 bits; S3: low 24 bits; others 0
    char text[256];   // the line as read, ending in CR LF
} R8K2_PS19_S19LineStruct_t;

typedef unsigned (*R8K2_PS19_LineCallback_t)(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line,
                                              unsigned percent, const void *user);
// Told of every non-empty line that is not recognised, with its line counter (0 for the first).
typedef void (*R8K2_PS19_UnrecognisedCallback_t)(unsigned line_counter, const char *text, const void *user);

// Hands every recognised line to s19CallBack. 0; -3 null filename; -112 cannot open;
// -116 a non-empty line was not recognised (the parse still runs to the end); -144 stopped.
R8K2_ERR_t R8K2_PS19_ParseFile(R8K2_PS19_LineCallback_t s19CallBack, const char *filename, const void *user);
// The same, also telling unrecognised lines to a second callback (which may be null), and, when
// line_counter is given, keeping in it the counter of the line being handed on.
R8K2_ERR_t R8K2_PS19_ParseFileEx(R8K2_PS19_LineCallback_t s19CallBack, const char *filename, const void *user,
                                 R8K2_PS19_UnrecognisedCallback_t unrecognised, unsigned *line_counter = nullptr);

// Judges one S-record text (line end optional): hex digits, byte count and checksum.
// Returns 1 when the record is well formed and its checksum is right, else 0.
int R8K2_PS19_RecordIsValid(const char *text);

#endif
