/*
 * Implements integer DIV, MOD and ABS and the real arithmetic and mathematical functions as
 * templates, which the macros below instantiate for each type; every error goes through
 * runtime_error. Domain checks pass a harmless argument to the math library: SQRT computes sqrt(0)
 * for a negative input, then Domain discards the result and gives 0. LN and LOG test !(a > 0), so
 * a NaN argument also raises -3. SIN, COS and ATAN raise nothing.
 */
#include "qx5_iec_math.h"

#include <math.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "qx5_iec_errors.h"

namespace {

// A zero divisor raises -4; the operation then gives 0.
template <class T>
bool ZeroDivisor(T b)
{
    // runtime_error itself does nothing when the condition is false, so the test runs on every
    // call.
    runtime_error(b == 0, QX5_IEC_ERR_ZERO_DIVISION);
    return b == 0;
}

template <class T>
T DivInteger(T a, T b)
{
    if (ZeroDivisor(b)) return 0;
    if constexpr (std::is_signed<T>::value) {
        // This is the only signed quotient that overflows, and it can trap: INT -32768 / -1 raises
        // -2 and returns -32768.
        if (a == std::numeric_limits<T>::min() && b == -1) {
            runtime_error(1, QX5_IEC_ERR_NUMBER_OVERFLOW);
            return a;  // the two's-complement result
        }
    }
    return (T)(a / b);
}

template <class T>
T ModInteger(T a, T b)
{
    if (ZeroDivisor(b)) return 0;
    if constexpr (std::is_signed<T>::value) {
        if (b == -1) return 0;  // also keeps the most negative dividend away from a trap
        T r = (T)(a % b);
        if (a >= 0 || r == 0) return r;
        // r is negative and smaller in magnitude than b: |b| + r always fits T. Adding b itself
        // would leave a negative divisor's result outside the divisor's range.
        uint64_t magnitude = b < 0 ? 0u - (uint64_t)(int64_t)b : (uint64_t)b;
        // Example a = -7, b = 3: r = -1, so 3 + -1 = 2. With b = -3, r is also -1 and the
        // magnitude 3 again gives 2.
        return (T)(int64_t)(magnitude + (uint64_t)(int64_t)r);
    } else {
        return (T)(a % b);
    }
}

template <class T>
T AbsSigned(T a)
{
    if constexpr (std::is_floating_point<T>::value) {
        return std::fabs(a);
    } else {
        // The negation of the most negative value does not fit the type, so that value is returned
        // with -2.
        if (a == std::numeric_limits<T>::min()) {
            runtime_error(1, QX5_IEC_ERR_NUMBER_OVERFLOW);
            return a;
        }
        return a < 0 ? (T)-a : a;
    }
}

// The result of a real operation: infinite raises -2 (and is kept).
template <class T>
T Finite(T r)
{
    // A NaN result is not reported here; only infinities raise.
    runtime_error(std::isinf(r), QX5_IEC_ERR_NUMBER_OVERFLOW);
    return r;
}

// Outside the function's domain: -3 and 0.
template <class T>
T Domain(bool outside, T r)
{
    if (outside) {
        runtime_error(1, QX5_IEC_ERR_OPERATION_OUT_OF_RANGE);
        return 0;
    }
    return r;
}

template <class T>
T DivReal(T a, T b)
{
    if (ZeroDivisor(b)) return 0;
    return Finite<T>(a / b);
}

template <class T>
T Expt(T a, T b)
{
    T r = std::pow(a, b);
    // A negative base with a fractional exponent has no real result.
    if (std::isnan(r) && !std::isnan(a) && !std::isnan(b)) return Domain<T>(true, 0);
    return Finite(r);
}

}  // namespace

// Instantiated for every integer type; MOD of an unsigned type is the plain remainder.
#define QX5_IEC_DEFINE_INTEGER_ARITHMETIC(T)          \
    T DIV_##T(T a, T b) { return DivInteger(a, b); } \
    T MOD_##T(T a, T b) { return ModInteger(a, b); }
QX5_IEC_INTEGER_TYPES(QX5_IEC_DEFINE_INTEGER_ARITHMETIC)
#undef QX5_IEC_DEFINE_INTEGER_ARITHMETIC

#define QX5_IEC_DEFINE_ABS(T) \
    T ABS_##T(T a) { return AbsSigned(a); }
QX5_IEC_SIGNED_TYPES(QX5_IEC_DEFINE_ABS)
QX5_IEC_REAL_TYPES(QX5_IEC_DEFINE_ABS)
#undef QX5_IEC_DEFINE_ABS

#define QX5_IEC_DEFINE_REAL_ARITHMETIC(T)                                               \
    T ADD_##T(T a, T b) { return Finite<T>(a + b); }                                    \
    T SUB_##T(T a, T b) { return Finite<T>(a - b); }                                    \
    T MUL_##T(T a, T b) { return Finite<T>(a * b); }                                    \
    T DIV_##T(T a, T b) { return DivReal(a, b); }                                       \
    T EXPT_##T(T a, T b) { return Expt(a, b); }                                         \
    T SQRT_##T(T a) { return Domain<T>(a < 0, std::sqrt(a < 0 ? 0 : a)); }             \
    T LN_##T(T a) { return Domain<T>(!(a > 0), std::log(a > 0 ? a : 1)); }             \
    T LOG_##T(T a) { return Domain<T>(!(a > 0), std::log10(a > 0 ? a : 1)); }          \
    T EXP_##T(T a) { return Finite<T>(std::exp(a)); }                                  \
    T SIN_##T(T a) { return std::sin(a); }                                              \
    T COS_##T(T a) { return std::cos(a); }                                              \
    T TAN_##T(T a) { return Finite<T>(std::tan(a)); }                                   \
    T ASIN_##T(T a) { return Domain<T>(a < -1 || a > 1, std::asin(a < -1 || a > 1 ? 0 : a)); } \
    T ACOS_##T(T a) { return Domain<T>(a < -1 || a > 1, std::acos(a < -1 || a > 1 ? 0 : a)); } \
    T ATAN_##T(T a) { return std::atan(a); }
QX5_IEC_REAL_TYPES(QX5_IEC_DEFINE_REAL_ARITHMETIC)
#undef QX5_IEC_DEFINE_REAL_ARITHMETIC
