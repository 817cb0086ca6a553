/*
 * Checks the IEC comparison and selection functions: the list comparisons GT, GE, EQ, LE and LT
 * over every scalar type, DT, STRING and WSTRING, and the selectors LIMIT, MUX, MAX and MIN. The
 * macros paste a type name into the function names to build a ListOps or SelectOps table, so
 * CheckOrdered and CheckSelect run the same cases for each type. Each ErrorRecorder collects
 * raised error codes, and every check drains it with Take so a code is tied to the calls just
 * made. MUX out of range raises -10 and returns the type's zero, and a corrupt string raises -5
 * and reads as empty.
 */
#include "qx5_iec_compare.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "qx5_iec_test_support.h"

namespace {

using iectest::ErrorRecorder;
using iectest::None;
using iectest::Raised;
using iectest::Text;

// The first argument is the number of operands that follow.
typedef BOOL (*ListCompare)(int, ...);

struct ListOps {
    const char *name;
    // Each is true when its relation holds between every adjacent pair of operands, e.g. GT(3, c,
    // b, a) for c > b > a; the cases below expect true with zero or one operand.
    ListCompare gt, ge, eq, le, lt;
};

// Operands a < b < c of one type through every list comparison.
template <class T>
void CheckOrdered(const ListOps &o, T a, T b, T c)
{
    // Each result is computed while the table is built, so every call runs before any expectation
    // is checked.
    struct Case {
        const char *what;
        BOOL result;
        BOOL expected;
    } cases[] = {
        {"GT none", o.gt(0), 1},
        {"GT one", o.gt(1, a), 1},
        {"GT falling", o.gt(3, c, b, a), 1},
        {"GT with a tie", o.gt(3, c, c, a), 0},
        {"GT rising", o.gt(2, a, b), 0},
        {"GE with a tie", o.ge(3, c, c, a), 1},
        {"GE rising", o.ge(3, c, a, b), 0},
        {"EQ all", o.eq(3, b, b, b), 1},
        {"EQ last differs", o.eq(3, b, b, c), 0},
        {"EQ one", o.eq(1, c), 1},
        {"LE with a tie", o.le(3, a, a, c), 1},
        {"LE falling", o.le(2, b, a), 0},
        {"LT rising", o.lt(3, a, b, c), 1},
        {"LT with a tie", o.lt(3, a, b, b), 0},
        {"LT falls late", o.lt(4, a, b, c, a), 0},
    };
    for (const Case &k : cases) EXPECT_EQ(k.result, k.expected) << o.name << " " << k.what;
}

// In and Out differ for strings: operands are const pointers and results are mutable pointers.
template <class In, class Out>
struct SelectOps {
    const char *name;
    // Arguments are MN, IN, MX in that order: limit(1, 3, 2) clamps 3 down to 2.
    Out (*limit)(In, In, In);
    // The operand count comes first, then the zero-based selector K, then the operands: mux(3, 0,
    // a, b, c) gives a.
    Out (*mux)(int, DINT, ...);
    Out (*max)(In, In);
    Out (*min)(In, In);
};

// DT is compared field by field; for two DTs this overload is chosen over the template.
bool Same(DT x, DT y)
{
    return x.date == y.date && x.tod == y.tod;
}
template <class X, class Y>
bool Same(X x, Y y)
{
    return x == y;
}

template <class In, class Out>
void CheckSelect(const SelectOps<In, Out> &o, In a, In b, In c, Out zero)
{
    ErrorRecorder errors;
    EXPECT_TRUE(Same(o.limit(a, b, c), b)) << o.name << " LIMIT inside";
    EXPECT_TRUE(Same(o.limit(b, a, c), b)) << o.name << " LIMIT below";
    EXPECT_TRUE(Same(o.limit(b, b, c), b)) << o.name << " LIMIT at MN";
    EXPECT_TRUE(Same(o.limit(a, c, b), b)) << o.name << " LIMIT above";
    // With MN above MX the result is MN: limit(3, 2, 1) gives 3, as if the lower bound were
    // applied after the upper one.
    EXPECT_TRUE(Same(o.limit(c, b, a), c)) << o.name << " LIMIT with MN above MX";
    EXPECT_TRUE(Same(o.mux(3, 0, a, b, c), a)) << o.name << " MUX 0";
    EXPECT_TRUE(Same(o.mux(3, 2, a, b, c), c)) << o.name << " MUX last";
    EXPECT_TRUE(Same(o.max(a, c), c)) << o.name << " MAX";
    EXPECT_TRUE(Same(o.max(c, a), c)) << o.name << " MAX";
    EXPECT_TRUE(Same(o.min(c, a), a)) << o.name << " MIN";
    EXPECT_EQ(errors.Take(), None()) << o.name;
    // A selector past the last operand returns the type's zero and raises -10; the cases below
    // expect the same for a negative selector and for no operands at all.
    EXPECT_TRUE(Same(o.mux(3, 3, a, b, c), zero)) << o.name << " MUX past the end";
    EXPECT_EQ(errors.Take(), Raised(-10)) << o.name;
    EXPECT_TRUE(Same(o.mux(3, -1, a, b, c), zero)) << o.name << " MUX negative";
    EXPECT_EQ(errors.Take(), Raised(-10)) << o.name;
    EXPECT_TRUE(Same(o.mux(0, 0), zero)) << o.name << " MUX of nothing";
    EXPECT_EQ(errors.Take(), Raised(-10)) << o.name;
}

// Token pasting, e.g. GT_##T##_N with T = INT names GT_INT_N.
#define QX5_IEC_LIST_OPS(T) ListOps{#T, GT_##T##_N, GE_##T##_N, EQ_##T##_N, LE_##T##_N, LT_##T##_N}
#define QX5_IEC_SELECT_OPS(T) SelectOps<qx5_iec_in_##T, qx5_iec_out_##T>{#T, LIMIT_##T, MUX_##T, MAX_##T, MIN_##T}
// Numbers, bit strings and the scalar times: 1 < 2 < 3 of their own type (and extremes).
#define QX5_IEC_TEST_SCALAR(T)                                                                     \
    CheckOrdered<T>(QX5_IEC_LIST_OPS(T), (T)1, (T)2, (T)3);                                        \
    CheckOrdered<T>(QX5_IEC_LIST_OPS(T), std::numeric_limits<T>::lowest(), (T)1, std::numeric_limits<T>::max()); \
    CheckSelect<T, T>(QX5_IEC_SELECT_OPS(T), (T)1, (T)2, (T)3, (T)0);

TEST(IecComparison, EveryScalarType)
{
    // Each of these list macros invokes QX5_IEC_TEST_SCALAR once for every type it names.
    QX5_IEC_INTEGER_TYPES(QX5_IEC_TEST_SCALAR)
    QX5_IEC_REAL_TYPES(QX5_IEC_TEST_SCALAR)
    QX5_IEC_TEST_SCALAR(TIME)
    QX5_IEC_TEST_SCALAR(DATE)
    QX5_IEC_TEST_SCALAR(TOD)
    CheckOrdered<TIME>(QX5_IEC_LIST_OPS(TIME), -5, 0, 5);
}

TEST(IecComparison, Bool)
{
    EXPECT_TRUE(GT_BOOL_N(2, 1, 0));
    EXPECT_FALSE(GT_BOOL_N(2, 1, 1));
    EXPECT_TRUE(GE_BOOL_N(3, 1, 1, 0));
    EXPECT_TRUE(EQ_BOOL_N(3, 0, 0, 0));
    EXPECT_FALSE(EQ_BOOL_N(2, 0, 1));
    EXPECT_TRUE(LE_BOOL_N(3, 0, 1, 1));
    EXPECT_TRUE(LT_BOOL_N(2, 0, 1));
    EXPECT_FALSE(LT_BOOL_N(3, 0, 1, 1));
    // MN 0, IN 1, MX 0: 1 is clamped down to 0.
    EXPECT_EQ(LIMIT_BOOL(0, 1, 0), 0);
    // Two operands, selector 1 picks the second, which is 1.
    EXPECT_EQ(MUX_BOOL(2, 1, 0, 1), 1);
    EXPECT_EQ(MAX_BOOL(0, 1), 1);
    EXPECT_EQ(MIN_BOOL(1, 0), 0);
}

TEST(IecComparison, RealsThatAreNotNumbersAreUnordered)
{
    // With NaN every comparison is false, even EQ of NaN with itself.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(EQ_LREAL_N(2, nan, nan));
    EXPECT_FALSE(GE_LREAL_N(2, nan, 1.0));
    EXPECT_FALSE(LE_LREAL_N(2, 1.0, nan));
    EXPECT_FALSE(LT_REAL_N(2, 1.0f, std::numeric_limits<float>::quiet_NaN()));
}

DT Dt(DATE date, TOD tod)
{
    DT dt;
    dt.date = date;
    dt.tod = tod;
    return dt;
}

TEST(IecComparison, DateAndTime)
{
    // a has a larger time of day than b but an earlier date, so the ordering holds only if the
    // date is compared first.
    const DT a = Dt(10, 86399999), b = Dt(11, 0), c = Dt(11, 1);
    CheckOrdered<DT>(QX5_IEC_LIST_OPS(DT), a, b, c);
    CheckSelect<DT, DT>(QX5_IEC_SELECT_OPS(DT), a, b, c, Dt(0, 0));
    struct Case {
        const char *what;
        BOOL result;
        BOOL expected;
    } cases[] = {
        {"GT", GT_DT_2(c, b), 1}, {"GT equal", GT_DT_2(b, b), 0},  {"GE", GE_DT_2(b, b), 1},
        {"GE less", GE_DT_2(a, b), 0}, {"EQ", EQ_DT_2(b, Dt(11, 0)), 1}, {"EQ time differs", EQ_DT_2(b, c), 0},
        {"LE", LE_DT_2(a, b), 1}, {"LE greater", LE_DT_2(c, b), 0}, {"LT day decides", LT_DT_2(a, b), 1},
        {"LT equal", LT_DT_2(b, b), 0}, {"NE", NE_DT_2(b, c), 1}, {"NE equal", NE_DT_2(c, c), 0},
    };
    for (const Case &k : cases) EXPECT_EQ(k.result, k.expected) << k.what;
}

TEST(IecComparison, Strings)
{
    ErrorRecorder errors;
    iectest::Strings s;
    // The byte above 127 in high tests that bytes compare unsigned: b sorts below it, which a
    // signed char comparison would reverse.
    STRING1 *empty = s.S(""), *a = s.S("a"), *ab = s.S("ab", 9), *b = s.S("b"), *high = s.S("\xe9");
    CheckOrdered<const STRING1 *>(QX5_IEC_LIST_OPS(STRING), a, ab, b);
    // For strings the zero that MUX returns out of range is a null pointer.
    CheckSelect<const STRING1 *, STRING1 *>(QX5_IEC_SELECT_OPS(STRING), a, ab, b, nullptr);
    struct Case {
        const char *what;
        BOOL result;
        BOOL expected;
    } cases[] = {
        {"missing equals empty", EQ_STRING_2(nullptr, empty), 1},
        {"empty is smallest", LT_STRING_2(empty, a), 1},
        {"missing is smallest", GT_STRING_2(a, nullptr), 1},
        {"prefix is smaller", LT_STRING_2(a, ab), 1},
        {"bytes compare unsigned", LT_STRING_2(b, high), 1},
        {"GE equal", GE_STRING_2(ab, s.S("ab")), 1},
        {"LE", LE_STRING_2(ab, b), 1},
        {"NE", NE_STRING_2(a, ab), 1},
        {"NE equal", NE_STRING_2(a, s.S("a")), 0},
        {"list with missing", LT_STRING_N(3, nullptr, a, ab), 1},
    };
    for (const Case &k : cases) EXPECT_EQ(k.result, k.expected) << k.what;
    // MAX, MIN and LIMIT return one of their operand pointers, so pointer equality suffices here.
    EXPECT_EQ(MAX_STRING(a, ab), ab);
    EXPECT_EQ(MIN_STRING(nullptr, a), nullptr);
    // MN a, IN high, MX ab: high sorts above ab, so the result is clamped to ab.
    EXPECT_EQ(LIMIT_STRING(a, high, ab), ab);
    EXPECT_EQ(errors.Take(), None());

    // A corrupt operand raises -5 and reads as empty.
    EXPECT_TRUE(EQ_STRING_2(s.Corrupt(), empty));
    // Each corrupt operand raises -5 separately, so one code is expected per call.
    EXPECT_EQ(errors.Take(), Raised(-5));
    EXPECT_TRUE(LT_STRING_N(2, s.Corrupt(), a));
    EXPECT_EQ(errors.Take(), Raised(-5));
}

TEST(IecComparison, WideStrings)
{
    ErrorRecorder errors;
    iectest::Strings s;
    // The euro sign sorts above ab because its first code unit is larger than a.
    WSTRING1 *a = s.W(u"a"), *ab = s.W(u"ab"), *euro = s.W(u"\u20ac");
    CheckOrdered<const WSTRING1 *>(QX5_IEC_LIST_OPS(WSTRING), a, ab, euro);
    CheckSelect<const WSTRING1 *, WSTRING1 *>(QX5_IEC_SELECT_OPS(WSTRING), a, ab, euro, nullptr);
    EXPECT_TRUE(EQ_WSTRING_2(nullptr, s.W(u"")));
    EXPECT_TRUE(GT_WSTRING_2(euro, ab));
    EXPECT_TRUE(GE_WSTRING_2(ab, a));
    EXPECT_TRUE(LE_WSTRING_2(a, a));
    EXPECT_TRUE(LT_WSTRING_2(a, ab));
    EXPECT_TRUE(NE_WSTRING_2(a, euro));
    // Two operands, selector 1 picks the euro sign.
    EXPECT_EQ(Text(MUX_WSTRING(2, 1, a, euro)), u"\u20ac");
    EXPECT_EQ(errors.Take(), None());
    // A corrupt wide string reads as empty, which equals a missing one, so NE is false and only -5
    // is raised.
    EXPECT_FALSE(NE_WSTRING_2(s.CorruptW(), nullptr));
    EXPECT_EQ(errors.Take(), Raised(-5));
}

}  // namespace
