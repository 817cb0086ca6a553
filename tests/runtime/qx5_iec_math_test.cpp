/*
 * Checks the IEC arithmetic and mathematical functions of every integer and real type, using
 * X-macros that hand each type's functions to a template checker. The checkers compare each result
 * with a known value and compare the codes an ErrorRecorder collected. In these cases a zero
 * divisor gives 0 with -4, an integer result that does not fit gives the most negative value with
 * -2, an argument outside a function's domain gives 0 with -3, and real overflow gives an infinity
 * with -2.
 */
#include "qx5_iec_math.h"

#include <gtest/gtest.h>
#include <math.h>

#include <limits>
#include <vector>

#include "qx5_iec_test_support.h"

namespace {

using iectest::ErrorRecorder;
using iectest::None;
using iectest::Raised;

// Integer DIV and MOD of one type: zero divisors, the most negative dividend, the signs.
template <class T>
struct IntegerOps {
    const char *name;
    T (*div)(T, T);
    T (*mod)(T, T);
};

template <class T>
void CheckDivMod(const IntegerOps<T> &ops)
{
    ErrorRecorder errors;
    const T max = std::numeric_limits<T>::max(), min = std::numeric_limits<T>::min();
    EXPECT_EQ(ops.div(7, 2), 3) << ops.name;
    EXPECT_EQ(ops.div(max, 1), max) << ops.name;
    EXPECT_EQ(ops.mod(7, 3), 1) << ops.name;
    EXPECT_EQ(ops.mod(6, 3), 0) << ops.name;
    EXPECT_EQ(ops.mod(max, max), 0) << ops.name;
    EXPECT_EQ(errors.Take(), None()) << ops.name;
    EXPECT_EQ(ops.div(5, 0), 0) << ops.name;
    EXPECT_EQ(errors.Take(), Raised(-4)) << ops.name;
    EXPECT_EQ(ops.mod(5, 0), 0) << ops.name;
    EXPECT_EQ(errors.Take(), Raised(-4)) << ops.name;
    if (std::numeric_limits<T>::is_signed) {
        // The most negative value divided by -1 has no representable result; DIV returns the
        // dividend unchanged and raises -2.
        EXPECT_EQ(ops.div(min, (T)-1), min) << ops.name;
        EXPECT_EQ(errors.Take(), Raised(-2)) << ops.name;
        EXPECT_EQ(ops.div((T)-7, 2), (T)-3) << ops.name;  // truncation toward zero
        // MOD keeps its result between 0 and the divisor's magnitude minus one, whatever the
        // signs. -7 = -3*3 + 2 gives 2, and -7 with divisor -3 also gives 2, where C's % would
        // give -1.
        EXPECT_EQ(ops.mod((T)-7, 3), 2) << ops.name;
        EXPECT_EQ(ops.mod((T)-6, 3), 0) << ops.name;
        EXPECT_EQ(ops.mod(7, (T)-3), 1) << ops.name;
        EXPECT_EQ(ops.mod((T)-7, (T)-3), 2) << ops.name;  // stays within the divisor's magnitude
        EXPECT_EQ(ops.mod(min, (T)-1), 0) << ops.name;
        // The magnitude of min is one more than -(min + 1), so the result is 1.
        EXPECT_EQ(ops.mod((T)(min + 1), min), 1) << ops.name;
        // For an 8-bit type min is -128, and C's -128 % 3 is -2, so the expected MOD is 3 - 2 = 1.
        EXPECT_EQ(ops.mod(min, 3), (T)(3 - (-(min % 3)))) << ops.name;
        EXPECT_EQ(errors.Take(), None()) << ops.name;
    } else {
        EXPECT_EQ(ops.div(max, 2), max / 2) << ops.name;
        EXPECT_EQ(ops.mod(max, 2), 1) << ops.name;
        EXPECT_EQ(errors.Take(), None()) << ops.name;
    }
}

// Expanded by QX5_IEC_INTEGER_TYPES once per type, pairing that type's DIV_ and MOD_.
#define QX5_IEC_TEST_DIVMOD(T) CheckDivMod<T>({#T, DIV_##T, MOD_##T});

TEST(IecArithmetic, IntegerDivisionAndModuloOfEveryType)
{
    QX5_IEC_INTEGER_TYPES(QX5_IEC_TEST_DIVMOD)
}

TEST(IecArithmetic, EdgeCasesWorthKnowing)
{
    ErrorRecorder errors;
    EXPECT_EQ(DIV_INT(-32768, -1), -32768);
    EXPECT_EQ(errors.Take(), Raised(-2));
    EXPECT_EQ(DIV_INT(5, 0), 0);
    EXPECT_EQ(errors.Take(), Raised(-4));
    EXPECT_EQ(MOD_INT(-7, 3), 2);
    EXPECT_EQ(MOD_INT(-6, 3), 0);
    EXPECT_EQ(errors.Take(), None());
}

template <class T>
struct AbsCase {
    const char *name;
    T (*abs)(T);
};

template <class T>
void CheckAbs(const AbsCase<T> &c)
{
    ErrorRecorder errors;
    const T min = std::numeric_limits<T>::min();
    EXPECT_EQ(c.abs((T)-5), 5) << c.name;
    EXPECT_EQ(c.abs((T)(min + 1)), std::numeric_limits<T>::max()) << c.name;
    EXPECT_EQ(c.abs(0), 0) << c.name;
    EXPECT_EQ(errors.Take(), None()) << c.name;
    // The most negative value has no positive counterpart; ABS returns it unchanged and raises -2.
    EXPECT_EQ(c.abs(min), min) << c.name;
    EXPECT_EQ(errors.Take(), Raised(-2)) << c.name;
}

#define QX5_IEC_TEST_ABS(T) CheckAbs<T>({#T, ABS_##T});

TEST(IecArithmetic, AbsOfEverySignedType)
{
    QX5_IEC_SIGNED_TYPES(QX5_IEC_TEST_ABS)
    EXPECT_EQ(ABS_REAL(-1.5f), 1.5f);
    // -0.0 compares equal to 0.0, so this check passes whatever the sign of the zero.
    EXPECT_EQ(ABS_LREAL(-0.0), 0.0);
}

// One real type's functions, checked against the C library and the error rules.
template <class T>
struct RealOps {
    const char *name;
    T (*add)(T, T);
    T (*sub)(T, T);
    T (*mul)(T, T);
    T (*div)(T, T);
    T (*expt)(T, T);
    T (*sqrt_)(T);
    T (*ln)(T);
    T (*log_)(T);
    T (*exp_)(T);
    T (*sin_)(T);
    T (*cos_)(T);
    T (*tan_)(T);
    T (*asin_)(T);
    T (*acos_)(T);
    T (*atan_)(T);
};

template <class T>
void CheckReals(const RealOps<T> &o)
{
    ErrorRecorder errors;
    const T big = std::numeric_limits<T>::max();
    const T inf = std::numeric_limits<T>::infinity();
    // Every call below runs while the array is built, in order, so errors arrive in case order.
    // Division by either signed zero returns 0 with -4. expt of a negative base raises -3 for the
    // exponent 1/3 but gives -8 for the exponent 3.
    struct Case {
        const char *what;
        T result;
        T expected;
        int error;
    } cases[] = {
        {"add", o.add(1.5, 2.25), (T)3.75, 0},
        {"add overflow", o.add(big, big), inf, -2},
        {"sub", o.sub(1, 3), -2, 0},
        {"sub overflow", o.sub(-big, big), -inf, -2},
        {"mul", o.mul(-2, 4), -8, 0},
        {"mul overflow", o.mul(big, 2), inf, -2},
        {"div", o.div(1, 4), (T)0.25, 0},
        {"div by zero", o.div(1, 0), 0, -4},
        {"div by negative zero", o.div(1, (T)-0.0), 0, -4},
        {"div overflow", o.div(big, (T)0.5), inf, -2},
        {"expt", o.expt(2, 10), 1024, 0},
        {"expt fractional", o.expt(4, (T)0.5), 2, 0},
        {"expt overflow", o.expt(10, 400), inf, -2},
        {"expt zero to negative", o.expt(0, -1), inf, -2},
        {"expt negative base", o.expt(-8, (T)(1.0 / 3)), 0, -3},
        {"expt negative base integer exponent", o.expt(-2, 3), -8, 0},
        {"sqrt", o.sqrt_(9), 3, 0},
        {"sqrt 0", o.sqrt_(0), 0, 0},
        {"sqrt negative", o.sqrt_(-1), 0, -3},
        {"ln", o.ln(1), 0, 0},
        {"ln 0", o.ln(0), 0, -3},
        {"ln negative", o.ln(-2), 0, -3},
        {"log", o.log_(1000), 3, 0},
        {"log 0", o.log_(0), 0, -3},
        {"exp", o.exp_(0), 1, 0},
        {"exp overflow", o.exp_(1000), inf, -2},
        {"sin", o.sin_(0), 0, 0},
        {"cos", o.cos_(0), 1, 0},
        {"tan", o.tan_(0), 0, 0},
        {"asin", o.asin_(1), (T)asin((T)1), 0},
        {"asin above 1", o.asin_((T)1.5), 0, -3},
        {"acos", o.acos_(-1), (T)acos((T)-1), 0},
        {"acos below -1", o.acos_((T)-1.01), 0, -3},
        {"atan", o.atan_(1), (T)atan((T)1), 0},
    };
    // Taken once, for all the cases together.
    std::vector<int> all = errors.Take();
    std::vector<int> expected_errors;
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, c.expected) << o.name << " " << c.what;
        if (c.error != 0) expected_errors.push_back(c.error);
    }
    EXPECT_EQ(all, expected_errors) << o.name;
}

// Expanded by QX5_IEC_REAL_TYPES once per real type, filling RealOps in member order.
#define QX5_IEC_TEST_REALS(T)                                                                   \
    CheckReals<T>({#T, ADD_##T, SUB_##T, MUL_##T, DIV_##T, EXPT_##T, SQRT_##T, LN_##T, LOG_##T, \
                   EXP_##T, SIN_##T, COS_##T, TAN_##T, ASIN_##T, ACOS_##T, ATAN_##T});

TEST(IecMathematics, EveryRealFunctionAndItsErrors)
{
    QX5_IEC_REAL_TYPES(QX5_IEC_TEST_REALS)
}

}  // namespace
