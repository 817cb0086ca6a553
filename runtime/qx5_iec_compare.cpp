/*
 * Implements IEC comparison and selection functions for every elementary type, stamped out by the
 * macros at the end. Each operand type has a Relate overload giving a three-way relation, or
 * unordered for reals that are not numbers. The Gt..Ne structs turn that relation into a truth
 * value; Holds2 applies one to two operands and HoldsN walks a variadic list pairwise. LIMIT, MUX,
 * MAX and MIN reuse Relate and Holds2, and Out hands the chosen operand back as the output type.
 */
#include "qx5_iec_compare.h"

#include <stdarg.h>

#include <type_traits>

#include "qx5_iec_errors.h"
#include "qx5_iec_strings.h"

namespace {

// Three-way relation of two operands; kUnordered when neither is smaller nor equal (a real that
// is not a number).
enum Relation { kLess = -1, kEqual = 0, kGreater = 1, kUnordered = 2 };

template <class T>
Relation Relate(T a, T b)
{
    if (a < b) return kLess;
    if (b < a) return kGreater;
    // For a NaN neither ordering holds and == fails too, so only NE is TRUE while GE and LE are
    // FALSE.
    return a == b ? kEqual : kUnordered;
}

Relation Relate(DT a, DT b)
{
    // Dates decide first; the time of day matters only on equal dates.
    if (a.date != b.date) return a.date < b.date ? kLess : kGreater;
    return Relate(a.tod, b.tod);
}

Relation FromCompare(int c)
{
    // Collapses any magnitude of the string comparison to -1, 0 or 1.
    return c < 0 ? kLess : c > 0 ? kGreater : kEqual;
}

Relation Relate(const STRING1 *a, const STRING1 *b)
{
    return FromCompare(qx5_iec_compare_string(a, b));
}

Relation Relate(const WSTRING1 *a, const WSTRING1 *b)
{
    return FromCompare(qx5_iec_compare_wstring(a, b));
}

struct Gt { static bool Holds(Relation r) { return r == kGreater; } };
struct Ge { static bool Holds(Relation r) { return r == kGreater || r == kEqual; } };
struct Eq { static bool Holds(Relation r) { return r == kEqual; } };
struct Le { static bool Holds(Relation r) { return r == kLess || r == kEqual; } };
struct Lt { static bool Holds(Relation r) { return r == kLess; } };
struct Ne { static bool Holds(Relation r) { return r != kEqual; } };

// How an operand of T travels through "...": the default argument promotions.
template <class T>
struct Promoted {
    // Integers narrower than int, and float below, arrive promoted. Asking va_arg for the narrow
    // type would be undefined, so the promoted type is read and cast back.
    typedef typename std::conditional<std::is_integral<T>::value && sizeof(T) < sizeof(int), int,
                                      T>::type type;
};
template <>
struct Promoted<float> {
    typedef double type;
};

// The list travels by pointer: va_list is an array on some ABIs and a struct on others.
template <class T>
T NextOperand(va_list *ap)
{
    // Each call advances the caller's list, so HoldsN and Mux consume operands in order.
    return (T)va_arg(*ap, typename Promoted<T>::type);
}

template <class Op, class T>
BOOL Holds2(T a, T b)
{
    return Op::Holds(Relate(a, b)) ? QX5_IEC_TRUE : QX5_IEC_FALSE;
}

template <class Op, class T>
BOOL HoldsN(int count, va_list *ap)
{
    // Stops at the first failing pair and leaves later operands unread; e.g. GT over 5, 3, 4: 5 >
    // 3 holds, 3 > 4 fails, giving FALSE.
    if (count < 2) return QX5_IEC_TRUE;
    T previous = NextOperand<T>(ap);
    for (int i = 1; i < count; ++i) {
        T next = NextOperand<T>(ap);
        if (!Op::Holds(Relate(previous, next))) return QX5_IEC_FALSE;
        previous = next;
    }
    return QX5_IEC_TRUE;
}

// Results of selection are the operands themselves; a string operand goes back writable.
template <class T>
T Out(T v)
{
    return v;
}
STRING1 *Out(const STRING1 *s)
{
    // The result aliases the caller's operand, so writing through it changes that operand.
    return const_cast<STRING1 *>(s);
}
WSTRING1 *Out(const WSTRING1 *s)
{
    return const_cast<WSTRING1 *>(s);
}

template <class T>
T Limit(T mn, T in, T mx)
{
    // An IN equal to MN, below it or unordered gives MN; e.g. LIMIT(0, 15, 10): 15 is above 0 and
    // above 10, giving 10.
    if (Relate(in, mn) != kGreater) return mn;
    if (Relate(in, mx) == kGreater) return mx;
    return in;
}

template <class T>
T Mux(int count, DINT k, va_list *ap)
{
    // Only k is checked; count must match the operands actually passed.
    if (k < 0 || k >= count) {
        runtime_error(1, QX5_IEC_ERR_PARAMETER);
        // T{} is zero for numbers and a null pointer for strings.
        return T{};
    }
    // Operands before k are read and dropped; e.g. k = 2 over v0, v1, v2 skips two and returns v2.
    for (DINT i = 0; i < k; ++i) (void)NextOperand<T>(ap);
    return NextOperand<T>(ap);
}

template <class T>
T Max(T a, T b)
{
    // Ties give a; an unordered pair fails Ge and gives b.
    return Holds2<Ge>(a, b) ? a : b;
}

template <class T>
T Min(T a, T b)
{
    // As in Max: ties give a, an unordered pair gives b.
    return Holds2<Le>(a, b) ? a : b;
}

}  // namespace

// Each generated N-ary function owns its va_start and va_end and passes the list to HoldsN by
// address.
#define QX5_IEC_DEFINE_ONE_COMPARE_N(T, OP, Op)          \
    BOOL OP##_##T##_N(int count, ...)                    \
    {                                                    \
        va_list ap;                                      \
        va_start(ap, count);                             \
        BOOL r = HoldsN<Op, qx5_iec_in_##T>(count, &ap);  \
        va_end(ap);                                      \
        return r;                                        \
    }
// NE has no N-ary form; it exists only for two operands.
#define QX5_IEC_DEFINE_COMPARE_N(T)              \
    QX5_IEC_DEFINE_ONE_COMPARE_N(T, GT, Gt)      \
    QX5_IEC_DEFINE_ONE_COMPARE_N(T, GE, Ge)      \
    QX5_IEC_DEFINE_ONE_COMPARE_N(T, EQ, Eq)      \
    QX5_IEC_DEFINE_ONE_COMPARE_N(T, LE, Le)      \
    QX5_IEC_DEFINE_ONE_COMPARE_N(T, LT, Lt)
QX5_IEC_ELEMENTARY_TYPES(QX5_IEC_DEFINE_COMPARE_N)
#undef QX5_IEC_DEFINE_COMPARE_N
#undef QX5_IEC_DEFINE_ONE_COMPARE_N

#define QX5_IEC_DEFINE_COMPARE_2(T)                                                           \
    BOOL GT_##T##_2(qx5_iec_in_##T a, qx5_iec_in_##T b) { return Holds2<Gt>(a, b); }          \
    BOOL GE_##T##_2(qx5_iec_in_##T a, qx5_iec_in_##T b) { return Holds2<Ge>(a, b); }          \
    BOOL EQ_##T##_2(qx5_iec_in_##T a, qx5_iec_in_##T b) { return Holds2<Eq>(a, b); }          \
    BOOL LE_##T##_2(qx5_iec_in_##T a, qx5_iec_in_##T b) { return Holds2<Le>(a, b); }          \
    BOOL LT_##T##_2(qx5_iec_in_##T a, qx5_iec_in_##T b) { return Holds2<Lt>(a, b); }          \
    BOOL NE_##T##_2(qx5_iec_in_##T a, qx5_iec_in_##T b) { return Holds2<Ne>(a, b); }
QX5_IEC_COMPARE_2_TYPES(QX5_IEC_DEFINE_COMPARE_2)
#undef QX5_IEC_DEFINE_COMPARE_2

#define QX5_IEC_DEFINE_SELECTION(T)                                                            \
    qx5_iec_out_##T LIMIT_##T(qx5_iec_in_##T mn, qx5_iec_in_##T in, qx5_iec_in_##T mx)         \
    {                                                                                          \
        return Out(Limit(mn, in, mx));                                                         \
    }                                                                                          \
    qx5_iec_out_##T MUX_##T(int count, DINT k, ...)                                            \
    {                                                                                          \
        va_list ap;                                                                            \
        va_start(ap, k);                                                                       \
        qx5_iec_in_##T r = Mux<qx5_iec_in_##T>(count, k, &ap);                                  \
        va_end(ap);                                                                            \
        return Out(r);                                                                         \
    }                                                                                          \
    qx5_iec_out_##T MAX_##T(qx5_iec_in_##T a, qx5_iec_in_##T b) { return Out(Max(a, b)); }     \
    qx5_iec_out_##T MIN_##T(qx5_iec_in_##T a, qx5_iec_in_##T b) { return Out(Min(a, b)); }
QX5_IEC_ELEMENTARY_TYPES(QX5_IEC_DEFINE_SELECTION)
#undef QX5_IEC_DEFINE_SELECTION
