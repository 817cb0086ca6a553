// IEC comparisons and selection over the elementary types.
#ifndef QX5_IEC_COMPARE_H
#define QX5_IEC_COMPARE_H

#include "qx5_iec_types.h"

// <OP>_<T>_N(count, v1, v2, ...): TRUE when OP holds between each operand and the next; fewer
// than two operands give TRUE. Operands are passed as their own type (strings by reference).
// Strings compare by byte (character) values, a prefix being smaller; a corrupt operand raises -5
// and reads as empty.
#define QX5_IEC_DECLARE_COMPARE_N(T) \
    BOOL GT_##T##_N(int count, ...); \
    BOOL GE_##T##_N(int count, ...); \
    BOOL EQ_##T##_N(int count, ...); \
    BOOL LE_##T##_N(int count, ...); \
    BOOL LT_##T##_N(int count, ...);
QX5_IEC_ELEMENTARY_TYPES(QX5_IEC_DECLARE_COMPARE_N)
#undef QX5_IEC_DECLARE_COMPARE_N

// Two operands, for the types that are not compared inline.
#define QX5_IEC_DECLARE_COMPARE_2(T)                          \
    BOOL GT_##T##_2(qx5_iec_in_##T a, qx5_iec_in_##T b);      \
    BOOL GE_##T##_2(qx5_iec_in_##T a, qx5_iec_in_##T b);      \
    BOOL EQ_##T##_2(qx5_iec_in_##T a, qx5_iec_in_##T b);      \
    BOOL LE_##T##_2(qx5_iec_in_##T a, qx5_iec_in_##T b);      \
    BOOL LT_##T##_2(qx5_iec_in_##T a, qx5_iec_in_##T b);      \
    BOOL NE_##T##_2(qx5_iec_in_##T a, qx5_iec_in_##T b);
#define QX5_IEC_COMPARE_2_TYPES(X) X(STRING) X(WSTRING) X(DT)
QX5_IEC_COMPARE_2_TYPES(QX5_IEC_DECLARE_COMPARE_2)
#undef QX5_IEC_DECLARE_COMPARE_2

// LIMIT_T(MN, IN, MX): MN when IN is not above MN, else MX when IN is above MX, else IN.
// MUX_T(count, K, v0, ..., v<count-1>): the K-th value; K outside 0..count-1 raises -10 and gives
// 0 (a missing string). MAX_T and MIN_T of two operands. String results are one of the operands.
#define QX5_IEC_DECLARE_SELECTION(T)                                                               \
    qx5_iec_out_##T LIMIT_##T(qx5_iec_in_##T mn, qx5_iec_in_##T in, qx5_iec_in_##T mx);            \
    qx5_iec_out_##T MUX_##T(int count, DINT k, ...);                                               \
    qx5_iec_out_##T MAX_##T(qx5_iec_in_##T a, qx5_iec_in_##T b);                                   \
    qx5_iec_out_##T MIN_##T(qx5_iec_in_##T a, qx5_iec_in_##T b);
QX5_IEC_ELEMENTARY_TYPES(QX5_IEC_DECLARE_SELECTION)
#undef QX5_IEC_DECLARE_SELECTION

#endif
