// IEC STRING and WSTRING functions and the temporary strings of a cycle.
// Positions count from 1. A missing string (null) reads as the empty string, and an empty result
// is handed back as a missing string. Results are temporary strings (freed by
// qx5_free_temporary_strings at the end of the cycle) or one of the inputs itself.
#ifndef QX5_IEC_STRINGS_H
#define QX5_IEC_STRINGS_H

#include <stddef.h>

#include "qx5_iec_types.h"

// A temporary string of maximum and current length n, filled with zeros. n = 0 gives a missing
// string; n outside 0..65535 raises -8, an exhausted heap -7, both giving a missing string.
STRING1 *qx5_alloc_string(int32_t n);
WSTRING1 *qx5_alloc_wstring(int32_t n);
// Frees every temporary string made by the calling thread (each cycle owns its own).
void qx5_free_temporary_strings(void);
// Number of temporary strings the calling thread holds.
size_t qx5_temporary_string_count(void);
// Replaces the allocator of temporary strings (memory must be released by free()); null restores
// malloc. Returns the previous one. Lets tests exhaust the heap.
typedef void *(*qx5_string_allocator_t)(size_t bytes);
qx5_string_allocator_t qx5_iec_set_string_allocator(qx5_string_allocator_t allocator);

// One row of the project's table of string variables.
typedef struct qx5_string_variable_t {
    void *variable;           // STRING1 or WSTRING1 storage of maximum_length characters
    uint16_t maximum_length;  // the declared maximum
    BOOL wide;                // WSTRING1 when TRUE
} qx5_string_variable_t;
// Writes each declared maximum into its variable and cuts the current length to it.
void qx5_fix_string_sizes(const qx5_string_variable_t *table, size_t count);

// Helpers for the other families: the characters of s (none for a missing string; -5 and none
// for a corrupt one), a temporary copy of n characters (-6 above 65535, missing for 0), and the
// three-way comparison of two strings (byte or character values; -5 for a corrupt operand).
size_t qx5_iec_string_chars(const STRING1 *s, const char **chars);
size_t qx5_iec_wstring_chars(const WSTRING1 *s, const uint16_t **chars);
STRING1 *qx5_iec_new_string(const char *chars, size_t n);
WSTRING1 *qx5_iec_new_wstring(const uint16_t *chars, size_t n);
int qx5_iec_compare_string(const STRING1 *a, const STRING1 *b);
int qx5_iec_compare_wstring(const WSTRING1 *a, const WSTRING1 *b);

#define QX5_IEC_DECLARE_STRING_FUNCTIONS(T)                                                     \
    UINT LEN_##T(qx5_iec_in_##T in);                                                            \
    qx5_iec_out_##T LEFT_##T(qx5_iec_in_##T in, UINT l);                                        \
    qx5_iec_out_##T RIGHT_##T(qx5_iec_in_##T in, UINT l);                                       \
    qx5_iec_out_##T MID_##T(qx5_iec_in_##T in, UINT l, UINT p);                                 \
    qx5_iec_out_##T CONCAT_##T(int count, ...);                                                 \
    qx5_iec_out_##T INSERT_##T(qx5_iec_in_##T in1, qx5_iec_in_##T in2, UINT p);                 \
    qx5_iec_out_##T DELETE_##T(qx5_iec_in_##T in, UINT l, UINT p);                              \
    qx5_iec_out_##T REPLACE_##T(qx5_iec_in_##T in1, qx5_iec_in_##T in2, UINT l, UINT p);        \
    UINT FIND_##T(qx5_iec_in_##T in1, qx5_iec_in_##T in2);                                      \
    void MOVE_##T(qx5_iec_out_##T target, qx5_iec_in_##T source);
QX5_IEC_STRING_TYPES(QX5_IEC_DECLARE_STRING_FUNCTIONS)
#undef QX5_IEC_DECLARE_STRING_FUNCTIONS

// Each byte widened to one character.
WSTRING1 *STRING_TO_WSTRING(const STRING1 *in);
// Each character in UTF-8 (a surrogate pair as one four-byte sequence) into a string whose
// maximum is three bytes a character (at most 65535); -6 and a missing string when the text
// itself exceeds 65535 bytes.
STRING1 *WSTRING_TO_STRING(const WSTRING1 *in);

#endif
