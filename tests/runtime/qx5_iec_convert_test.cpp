/*
 * Checks the IEC conversions: every integer target at its bounds and one step beyond, from LINT,
 * ULINT, LREAL and STRING; the BOOL rules; real narrowing; number-to-text formatting; the text
 * forms parsing accepts; and locale independence. Out of range, the integer result is the
 * two's-complement cut and -1 is raised. Wide computes reference values up to 128 bits, so
 * expected cuts and decimal texts one step past the 64-bit ranges come from arithmetic independent
 * of the library. Each ErrorRecorder is drained after each call or group, so raised codes are
 * matched to the conversions that made them.
 */
#include "qx5_iec_convert.h"

#include <gtest/gtest.h>
#include <math.h>

#include <limits>
#include <string>
#include <type_traits>

#include "qx5_iec_test_support.h"
#include "qx5_test_support.h"

namespace {

using iectest::ErrorRecorder;
using iectest::None;
using iectest::Raised;
using iectest::Text;

// A 128-bit two's-complement integer, wide enough to hold every 64-bit value and one step beyond
// it, without the compiler's 128-bit type (which 32-bit processors do not have).
class Wide {
public:
    // Sign-extends into the high half: -1 becomes all ones in both halves, 5 has a zero high half.
    template <class I, class = typename std::enable_if<std::is_integral<I>::value>::type>
    Wide(I v) : hi_(v < 0 ? ~0ull : 0), lo_((uint64_t)v)
    {
    }
    Wide operator+(const Wide &o) const
    {
        Wide r = *this;
        r.lo_ += o.lo_;
        // The low sum wrapped exactly when it ended below the original low half, which carries one
        // into the high half.
        r.hi_ += o.hi_ + (r.lo_ < lo_ ? 1 : 0);
        return r;
    }
    // Two's-complement negation: invert every bit, then add one.
    Wide operator-() const { return Wide(~hi_, ~lo_) + 1; }
    Wide operator-(const Wide &o) const { return *this + -o; }
    Wide operator<<(int n) const
    {
        // Zero is handled apart because lo_ >> 64 is undefined in C++; shifts of 64 or more move
        // the low half wholly into the high half.
        if (n == 0) return *this;
        if (n >= 64) return Wide(lo_ << (n - 64), 0ull);
        return Wide(hi_ << n | lo_ >> (64 - n), lo_ << n);
    }
    Wide operator*(int ten) const
    {
        EXPECT_EQ(ten, 10) << "only multiplication by ten is needed";
        // Ten times x is 8x + 2x.
        return (*this << 3) + (*this << 1);
    }
    bool negative() const { return (hi_ >> 63) != 0; }
    bool operator<(const Wide &o) const
    {
        // Opposite signs decide at once; with equal signs an unsigned comparison of the halves
        // orders two's-complement values correctly.
        if (negative() != o.negative()) return negative();
        return hi_ != o.hi_ ? hi_ < o.hi_ : lo_ < o.lo_;
    }
    bool operator>(const Wide &o) const { return o < *this; }
    bool operator<=(const Wide &o) const { return !(o < *this); }
    bool operator>=(const Wide &o) const { return !(*this < o); }
    bool operator==(const Wide &o) const { return hi_ == o.hi_ && lo_ == o.lo_; }
    explicit operator double() const
    {
        // A negative value converts through its magnitude; otherwise the value is hi·2^64 + lo,
        // rounded to double.
        if (negative()) return -(double)-*this;
        return ldexp((double)hi_, 64) + (double)lo_;
    }
    // The low 64 bits: the two's-complement cut to a 64-bit type.
    explicit operator int64_t() const { return (int64_t)lo_; }
    explicit operator uint64_t() const { return lo_; }
    // Divides the magnitude by ten, returning the remainder (for the value's decimal digits).
    unsigned DivideByTen()
    {
        // Long division in 32-bit limbs, most significant first: each step divides the previous
        // remainder shifted up 32 bits plus the limb, and as the remainder stays below 10 the
        // dividend fits in 64 bits.
        uint64_t rest = 0;
        uint32_t limbs[4] = {(uint32_t)(hi_ >> 32), (uint32_t)hi_, (uint32_t)(lo_ >> 32), (uint32_t)lo_};
        for (uint32_t &limb : limbs) {
            const uint64_t part = rest << 32 | limb;
            limb = (uint32_t)(part / 10);
            rest = part % 10;
        }
        hi_ = (uint64_t)limbs[0] << 32 | limbs[1];
        lo_ = (uint64_t)limbs[2] << 32 | limbs[3];
        return (unsigned)rest;
    }
    bool zero() const { return hi_ == 0 && lo_ == 0; }

private:
    Wide(uint64_t hi, uint64_t lo) : hi_(hi), lo_(lo) {}
    uint64_t hi_;
    uint64_t lo_;
};

std::string Decimal(Wide v)
{
    bool negative = v.negative();
    Wide m = negative ? -v : v;
    std::string digits;
    // A do-while, so zero still yields the digit "0".
    do {
        digits.insert(digits.begin(), (char)('0' + m.DivideByTen()));
    } while (!m.zero());
    return negative ? "-" + digits : digits;
}

TEST(WideWitness, HoldsOneStepBeyondSixtyFourBits)
{
    EXPECT_EQ(Decimal((Wide)UINT64_MAX + 1), "18446744073709551616");
    EXPECT_EQ(Decimal((Wide)INT64_MIN - 1), "-9223372036854775809");
    // Twenty nines, past UINT64_MAX, which has twenty digits but starts with 1.
    EXPECT_EQ(Decimal((Wide)9999999999999999999ull * 10 + 9), "99999999999999999999");
    EXPECT_EQ(Decimal((Wide)1 << 64), "18446744073709551616");
    EXPECT_TRUE((Wide)INT64_MIN - 1 < (Wide)INT64_MIN);
    EXPECT_TRUE((Wide)UINT64_MAX < (Wide)UINT64_MAX + 1);
    EXPECT_TRUE((Wide)-1 < 0);
}

// The two's-complement cut of v to T, computed independently of the library.
template <class T>
T Cut(Wide v)
{
    // Keeps the low bits of T's width: 128 cut to an 8-bit signed type gives -128, and 256 cut to
    // an 8-bit unsigned one gives 0.
    return (T)(uint64_t)v;
}

// One integer target type: its boundaries and one step beyond each, from the widest integer
// sources, from LREAL and from STRING.
template <class T>
struct IntegerTarget {
    const char *name;
    T (*from_lint)(LINT);
    T (*from_ulint)(ULINT);
    T (*from_lreal)(LREAL);
    T (*from_string)(const STRING1 *);
};

template <class T>
void CheckIntegerTarget(const IntegerTarget<T> &t)
{
    ErrorRecorder errors;
    iectest::Strings strings;
    const Wide max = (Wide)std::numeric_limits<T>::max();
    const Wide min = (Wide)std::numeric_limits<T>::min();
    // INT64_MIN and UINT64_MAX lie outside most targets, and each is reachable from only one of
    // the two 64-bit integer sources.
    const Wide values[] = {min - 1, min, 0, 1, max, max + 1, (Wide)INT64_MIN, (Wide)UINT64_MAX};
    for (Wide v : values) {
        std::string label = std::string(t.name) + " " + Decimal(v);
        bool fits = v >= min && v <= max;
        std::vector<int> expected_error = fits ? None() : Raised(-1);
        // Each integer source is fed only the values it can represent; STRING gets every value.
        if (v >= INT64_MIN && v <= INT64_MAX) {
            EXPECT_EQ(t.from_lint((LINT)v), Cut<T>(v)) << "LINT " << label;
            EXPECT_EQ(errors.Take(), expected_error) << "LINT " << label;
        }
        if (v >= 0 && v <= (Wide)UINT64_MAX) {
            EXPECT_EQ(t.from_ulint((ULINT)v), Cut<T>(v)) << "ULINT " << label;
            EXPECT_EQ(errors.Take(), expected_error) << "ULINT " << label;
        }
        // The text has a leading space and a trailing letter, e.g. " 128x", so parsing must skip
        // leading whitespace and stop at the first non-digit.
        EXPECT_EQ(t.from_string(strings.S(" " + Decimal(v) + "x")), Cut<T>(v)) << "STRING " << label;
        EXPECT_EQ(errors.Take(), expected_error) << "STRING " << label;
    }
    // Beyond every 64-bit integer in decimal: cut modulo 2^64.
    const Wide huge = (Wide)9999999999999999999ull * 10 + 9;
    EXPECT_EQ(t.from_string(strings.S(Decimal(huge))), Cut<T>(huge)) << t.name;
    EXPECT_EQ(errors.Take(), Raised(-1)) << t.name;

    // Reals: the source itself is compared with the range; truncation toward zero.
    const int bits = std::numeric_limits<T>::digits;
    struct RealCase {
        double value;
        bool error;
        Wide expected;
    };
    std::vector<RealCase> real_cases = {
        {2.7, false, 2},
        {0.99, false, 0},
        {-0.0, false, 0},
        {std::numeric_limits<double>::quiet_NaN(), true, 0},
        {1e300, true, 0},
        {-1e300, true, 0},
        {ldexp(1.0, bits), true, (Wide)1 << bits},
    };
    // Only up to 32 bits is max + 0.5 exact in a double, so the half-step cases are limited to
    // those widths.
    if (bits <= 32) {
        // max + 0.5 truncates to max yet still raises -1, because the source itself, not the
        // truncated value, is compared with the range.
        real_cases.push_back({(double)max + 0.5, true, max});
        real_cases.push_back({(double)max, false, max});
        real_cases.push_back({(double)min, false, min});
        real_cases.push_back({(double)min - 0.5, true, min});
    }
    // For unsigned targets -0.5 truncates to 0 but still raises -1, whereas -0.0 above raises
    // nothing.
    if (min == 0) real_cases.push_back({-0.5, true, 0});
    if (min < 0) real_cases.push_back({-2.7, false, -2});
    for (const RealCase &c : real_cases) {
        T r = t.from_lreal(c.value);
        EXPECT_EQ(r, Cut<T>(c.expected)) << "LREAL " << t.name << " " << c.value;
        EXPECT_EQ(errors.Take(), c.error ? Raised(-1) : None()) << "LREAL " << t.name << " " << c.value;
    }
}

#define QX5_IEC_TEST_TARGET(T) CheckIntegerTarget<T>({#T, LINT_TO_##T, ULINT_TO_##T, LREAL_TO_##T, STRING_TO_##T});

TEST(IecConversions, EveryIntegerTypeAtItsBoundaries)
{
    QX5_IEC_INTEGER_TYPES(QX5_IEC_TEST_TARGET)
}

TEST(IecConversions, EdgeCasesWorthKnowing)
{
    ErrorRecorder errors;
    EXPECT_EQ(REAL_TO_INT(2.7f), 2);
    EXPECT_EQ(errors.Take(), None());
    // 40000 truncates and wraps: 40000 - 65536 = -25536.
    EXPECT_EQ(REAL_TO_INT(40000.0f), (INT)-25536);
    EXPECT_EQ(errors.Take(), Raised(-1));
    EXPECT_EQ(SINT_TO_USINT(-1), 255);
    EXPECT_EQ(errors.Take(), Raised(-1));
    EXPECT_EQ(UDINT_TO_DINT(0x80000000u), INT32_MIN);
    EXPECT_EQ(errors.Take(), Raised(-1));
    // 65535 fits a WORD, so the single -1 taken below comes from INT_TO_LWORD(-1) alone.
    EXPECT_EQ(DINT_TO_WORD(65535), 65535);
    EXPECT_EQ(INT_TO_LWORD(-1), UINT64_MAX);
    EXPECT_EQ(errors.Take(), Raised(-1));
    EXPECT_EQ(TRUNC_REAL(-2.7f), -2);
    // Truncation toward zero drops the 0.9 even at this magnitude.
    EXPECT_EQ(TRUNC_LREAL(1e15 + 0.9), 1000000000000000LL);
    EXPECT_EQ(INT_TO_REAL(-3), -3.0f);
    // UINT64_MAX is not exact in a double and rounds up to 2^64.
    EXPECT_EQ(ULINT_TO_LREAL(UINT64_MAX), 18446744073709551616.0);
    EXPECT_EQ(errors.Take(), None());
}

TEST(IecConversions, Bool)
{
    ErrorRecorder errors;
    // Nonzero gives 1, and a source other than 0 or 1 also raises -1: here 2, -1, 0.5 and 2^40
    // raise, four codes in all, and 0.5 gives 1 rather than truncating to 0.
    BOOL results[] = {INT_TO_BOOL(0), INT_TO_BOOL(1), INT_TO_BOOL(2), INT_TO_BOOL(-1),
                      LREAL_TO_BOOL(1.0), REAL_TO_BOOL(0.5f), ULINT_TO_BOOL(1ull << 40), BYTE_TO_BOOL(0)};
    std::vector<int> codes = errors.Take();
    EXPECT_EQ(std::vector<BOOL>(results, results + 8), (std::vector<BOOL>{0, 1, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(codes, (std::vector<int>{-1, -1, -1, -1}));
    EXPECT_EQ(BOOL_TO_INT(1), 1);
    EXPECT_EQ(BOOL_TO_LREAL(1), 1.0);
    EXPECT_EQ(errors.Take(), None());
}

TEST(IecConversions, RealNarrowing)
{
    ErrorRecorder errors;
    EXPECT_EQ(LREAL_TO_REAL(0.25), 0.25f);
    EXPECT_EQ(LREAL_TO_REAL(-3.4e38), -3.4e38f);
    EXPECT_EQ(errors.Take(), None());
    // Beyond the float range the result is the signed infinity, with one -1 per call.
    EXPECT_EQ(LREAL_TO_REAL(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(LREAL_TO_REAL(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(errors.Take(), (std::vector<int>{-1, -1}));
    // Widening a float to double is exact, so the result equals 0.1f converted directly.
    EXPECT_EQ(REAL_TO_LREAL(0.1f), (double)0.1f);
    EXPECT_EQ(errors.Take(), None());
}

TEST(IecConversions, ToString)
{
    ErrorRecorder errors;
    iectest::Strings keep;
    struct Case {
        const char *name;
        STRING1 *s;
        const char *expected;
    } cases[] = {
        {"BOOL", BOOL_TO_STRING(1), "1"},
        {"SINT", SINT_TO_STRING(-128), "-128"},
        {"INT", INT_TO_STRING(-32768), "-32768"},
        {"LINT", LINT_TO_STRING(INT64_MIN), "-9223372036854775808"},
        {"ULINT", ULINT_TO_STRING(UINT64_MAX), "18446744073709551615"},
        {"LWORD", LWORD_TO_STRING(1ull << 63), "9223372036854775808"},
        {"BYTE", BYTE_TO_STRING(255), "255"},
        {"REAL", REAL_TO_STRING(1.5f), "1.5"},
        {"LREAL", LREAL_TO_STRING(1e20), "1e+20"},
        {"LREAL small", LREAL_TO_STRING(-0.000125), "-0.000125"},
    };
    for (const Case &c : cases) EXPECT_EQ(Text(c.s), c.expected) << c.name;
    EXPECT_EQ(errors.Take(), None());
}

TEST(IecConversions, FromStringErrorsAndForms)
{
    ErrorRecorder errors;
    iectest::Strings s;
    // A missing or empty string raises -1 and a corrupt one raises -5; each gives 0.
    EXPECT_EQ(STRING_TO_INT(nullptr), 0);
    EXPECT_EQ(errors.Take(), Raised(-1));
    EXPECT_EQ(STRING_TO_DINT(s.S("")), 0);
    EXPECT_EQ(errors.Take(), Raised(-1));
    EXPECT_EQ(STRING_TO_DINT(s.Corrupt()), 0);
    EXPECT_EQ(errors.Take(), Raised(-5));
    EXPECT_EQ(STRING_TO_LREAL(s.Corrupt()), 0.0);
    EXPECT_EQ(errors.Take(), Raised(-5));

    EXPECT_EQ(STRING_TO_INT(s.S("\t -123abc")), -123);
    EXPECT_EQ(STRING_TO_INT(s.S("+7")), 7);
    // Text with no digits gives 0 without raising, unlike the empty string above; the Take below
    // expects no code.
    EXPECT_EQ(STRING_TO_INT(s.S("abc")), 0);
    // The characters after the current length are not read.
    STRING1 *partial = s.S("12345", 9);
    // With the current length cut to 2, only "12" is read.
    partial->current_length = 2;
    EXPECT_EQ(STRING_TO_DINT(partial), 12);
    EXPECT_EQ(STRING_TO_LREAL(s.S(" 2.5e3")), 2500.0);
    EXPECT_EQ(STRING_TO_REAL(s.S("-0.5")), -0.5f);
    EXPECT_EQ(errors.Take(), None());
    // Past the target's range a real parse gives the signed infinity and raises -1.
    EXPECT_EQ(STRING_TO_REAL(s.S("1e40")), std::numeric_limits<float>::infinity());
    EXPECT_EQ(errors.Take(), Raised(-1));
    EXPECT_EQ(STRING_TO_LREAL(s.S("-1e400")), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(errors.Take(), Raised(-1));

    struct BoolCase {
        const char *text;
        BOOL result;
        bool error;
    } bool_cases[] = {{"0", 0, false},   {"1", 1, false},    {" 1 ", 1, false}, {"-0", 0, false},
                      {"2", 1, true},    {"256", 1, true},   {"257", 1, true},  {"-1", 1, true},
                      {"18446744073709551616", 1, true},     {"yes", 0, false}};
    for (const BoolCase &c : bool_cases) {
        EXPECT_EQ(STRING_TO_BOOL(s.S(c.text)), c.result) << c.text;
        EXPECT_EQ(errors.Take(), c.error ? Raised(-1) : None()) << c.text;
    }
}

// The application runs in the user's locale; numbers in strings keep the decimal point.
TEST(IecConversions, RealsIgnoreADecimalCommaLocale)
{
    const std::string name = qx5test::DecimalCommaLocale();
    // DecimalCommaLocale returns an empty name when no such locale is installed, and the test is
    // then skipped.
    if (name.empty()) GTEST_SKIP() << "this machine has no locale with a decimal comma (locale -a)";
    qx5test::ScopedProcessLocale locale(name);
    ASSERT_TRUE(locale.ok()) << name;
    ErrorRecorder errors;
    iectest::Strings s;
    // Formatting and parsing must keep the decimal point while the process locale uses a comma.
    EXPECT_EQ(Text(REAL_TO_STRING(1.5f)), "1.5") << name;
    EXPECT_EQ(Text(LREAL_TO_STRING(-0.000125)), "-0.000125") << name;
    EXPECT_EQ(STRING_TO_REAL(s.S("2.5")), 2.5f) << name;
    EXPECT_EQ(STRING_TO_LREAL(s.S("-1.25e3")), -1250.0) << name;
    EXPECT_EQ(errors.Take(), None());
}

}  // namespace
