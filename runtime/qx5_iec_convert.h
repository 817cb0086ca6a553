// IEC type conversions: <A>_TO_<B> between BOOL, the integer and bit-string types and the reals,
// TRUNC, and the conversions to and from STRING.
#ifndef QX5_IEC_CONVERT_H
#define QX5_IEC_CONVERT_H

#include "qx5_iec_types.h"

// The value is converted as the machine converts it (reals truncate toward zero, wider integers
// are cut in two's complement); -1 is raised when the source lies outside the target's range and
// the cut value is still returned. A real that is not a number or lies beyond every 64-bit
// integer has no cut value and gives 0.
#define QX5_IEC_DECLARE_CONVERSION(A, B) B A##_TO_##B(A in);
#define QX5_IEC_DECLARE_CONVERSION_ROW(A) QX5_IEC_NUMBER_TYPES_WITH(QX5_IEC_DECLARE_CONVERSION, A)
QX5_IEC_NUMBER_TYPES(QX5_IEC_DECLARE_CONVERSION_ROW)
#undef QX5_IEC_DECLARE_CONVERSION_ROW
#undef QX5_IEC_DECLARE_CONVERSION

DINT TRUNC_REAL(REAL in);
LINT TRUNC_LREAL(LREAL in);

// <T>_TO_STRING prints decimal (BOOL as 0 or 1) or "%g" for reals into a temporary string.
// STRING_TO_<T> reads decimal with leading white space and a sign up to the first non-digit
// (reals as decimal floating point): a missing or empty string raises -1 and gives 0, a corrupt
// one -5 and 0, a value outside the type -1 and the cut value.
#define QX5_IEC_DECLARE_STRING_CONVERSIONS(T) \
    STRING1 *T##_TO_STRING(T in);              \
    T STRING_TO_##T(const STRING1 *in);
QX5_IEC_NUMBER_TYPES(QX5_IEC_DECLARE_STRING_CONVERSIONS)
#undef QX5_IEC_DECLARE_STRING_CONVERSIONS

#endif
