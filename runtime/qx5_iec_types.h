// Native forms of the IEC 61131-3 elementary types used by the generated program units,
// and the type tables from which the library's function families are generated.
#ifndef QX5_IEC_TYPES_H
#define QX5_IEC_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "R8K2_support_functions.h"  // STRING1, STRING1_STORAGE

typedef uint8_t BOOL;  // 0 or 1
typedef int8_t SINT;
typedef int16_t INT;
typedef int32_t DINT;
typedef int64_t LINT;
typedef uint8_t USINT;
typedef uint16_t UINT;
typedef uint32_t UDINT;
typedef uint64_t ULINT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t LWORD;
typedef float REAL;
typedef double LREAL;
typedef int32_t TIME;         // signed milliseconds
typedef uint32_t DATE;        // days since 1 January of year 1 (proleptic Gregorian)
typedef uint32_t TIME_OF_DAY; // milliseconds since midnight, 0 to 86399999
typedef TIME_OF_DAY TOD;
typedef struct DATE_AND_TIME {
    DATE date;
    TIME_OF_DAY tod;
} DATE_AND_TIME;
typedef DATE_AND_TIME DT;

// The IEC WSTRING: like STRING1 with 16-bit characters and a terminating zero character.
typedef struct WSTRING1 {
    uint16_t maximum_length;
    uint16_t current_length;
    uint16_t body[1];
} WSTRING1;

// Statically sized storage for a WSTRING1 of capacity N.
template <uint16_t N>
union WSTRING1_STORAGE {
    WSTRING1 s;
    uint16_t words[2 + N + 1];
};

#define QX5_IEC_FALSE ((BOOL)0)
#define QX5_IEC_TRUE ((BOOL)1)
#define QX5_IEC_MS_PER_DAY 86400000L
#define QX5_IEC_STRING_LIMIT 65535u

// Type tables. Each X(T) names a type by the suffix that the function names use.
#define QX5_IEC_SIGNED_TYPES(X) X(SINT) X(INT) X(DINT) X(LINT)
#define QX5_IEC_UNSIGNED_TYPES(X) X(USINT) X(UINT) X(UDINT) X(ULINT)
#define QX5_IEC_BIT_TYPES(X) X(BYTE) X(WORD) X(DWORD) X(LWORD)
#define QX5_IEC_REAL_TYPES(X) X(REAL) X(LREAL)
#define QX5_IEC_INTEGER_TYPES(X) QX5_IEC_SIGNED_TYPES(X) QX5_IEC_UNSIGNED_TYPES(X) QX5_IEC_BIT_TYPES(X)
// BOOL, the integer and bit-string types and the reals: the conversion matrix.
#define QX5_IEC_NUMBER_TYPES(X) X(BOOL) QX5_IEC_INTEGER_TYPES(X) QX5_IEC_REAL_TYPES(X)
// Every elementary type passed by value (strings are passed by reference).
#define QX5_IEC_VALUE_TYPES(X) QX5_IEC_NUMBER_TYPES(X) X(TIME) X(DATE) X(TOD) X(DT)
#define QX5_IEC_STRING_TYPES(X) X(STRING) X(WSTRING)
#define QX5_IEC_ELEMENTARY_TYPES(X) QX5_IEC_VALUE_TYPES(X) QX5_IEC_STRING_TYPES(X)

// The number matrix again with a fixed first argument, for pairs (a macro cannot nest itself).
#define QX5_IEC_NUMBER_TYPES_WITH(X, A) \
    X(A, BOOL) X(A, SINT) X(A, INT) X(A, DINT) X(A, LINT) X(A, USINT) X(A, UINT) X(A, UDINT) \
    X(A, ULINT) X(A, BYTE) X(A, WORD) X(A, DWORD) X(A, LWORD) X(A, REAL) X(A, LREAL)

// How each suffix is passed in (qx5_iec_in_T) and handed back (qx5_iec_out_T): strings go in
// read-only and come back as the caller's own or a temporary string.
#define QX5_IEC_VALUE_TYPEDEFS(T) typedef T qx5_iec_in_##T; typedef T qx5_iec_out_##T;
QX5_IEC_VALUE_TYPES(QX5_IEC_VALUE_TYPEDEFS)
#undef QX5_IEC_VALUE_TYPEDEFS
typedef const STRING1 *qx5_iec_in_STRING;
typedef STRING1 *qx5_iec_out_STRING;
typedef const WSTRING1 *qx5_iec_in_WSTRING;
typedef WSTRING1 *qx5_iec_out_WSTRING;

#endif
