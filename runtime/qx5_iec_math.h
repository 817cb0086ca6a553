// IEC arithmetic and mathematical functions.
#ifndef QX5_IEC_MATH_H
#define QX5_IEC_MATH_H

#include "qx5_iec_types.h"

// Integer DIV: a zero divisor raises -4 and gives 0; the most negative value divided by -1
// raises -2. MOD: a zero divisor raises -4 and gives 0; otherwise the remainder of truncating
// division, made non-negative for a negative dividend by adding the divisor's magnitude.
#define QX5_IEC_DECLARE_INTEGER_ARITHMETIC(T) \
    T DIV_##T(T a, T b);                      \
    T MOD_##T(T a, T b);
QX5_IEC_INTEGER_TYPES(QX5_IEC_DECLARE_INTEGER_ARITHMETIC)
#undef QX5_IEC_DECLARE_INTEGER_ARITHMETIC

// ABS of the most negative value raises -2 and gives it back.
#define QX5_IEC_DECLARE_ABS(T) T ABS_##T(T a);
QX5_IEC_SIGNED_TYPES(QX5_IEC_DECLARE_ABS)
QX5_IEC_REAL_TYPES(QX5_IEC_DECLARE_ABS)
#undef QX5_IEC_DECLARE_ABS

// Reals: an infinite result of ADD, SUB, MUL, DIV, EXPT, EXP or TAN raises -2; division by zero
// raises -4 and gives 0; an argument outside the domain (SQRT below 0, LN and LOG not above 0,
// ASIN and ACOS outside [-1, 1], EXPT without a real result) raises -3 and gives 0.
#define QX5_IEC_DECLARE_REAL_ARITHMETIC(T) \
    T ADD_##T(T a, T b);                   \
    T SUB_##T(T a, T b);                   \
    T MUL_##T(T a, T b);                   \
    T DIV_##T(T a, T b);                   \
    T EXPT_##T(T a, T b);                  \
    T SQRT_##T(T a);                       \
    T LN_##T(T a);                         \
    T LOG_##T(T a);                        \
    T EXP_##T(T a);                        \
    T SIN_##T(T a);                        \
    T COS_##T(T a);                        \
    T TAN_##T(T a);                        \
    T ASIN_##T(T a);                       \
    T ACOS_##T(T a);                       \
    T ATAN_##T(T a);
QX5_IEC_REAL_TYPES(QX5_IEC_DECLARE_REAL_ARITHMETIC)
#undef QX5_IEC_DECLARE_REAL_ARITHMETIC

#endif
