#include "qx5_iec_convert.h"

#include <ctype.h>
#include <errno.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <limits>
#include <string>
#include <type_traits>

#include "qx5_iec_errors.h"
#include "qx5_iec_strings.h"

namespace {

// The suffix of a type decides its behaviour: BOOL shares its representation with USINT and BYTE
// but converts differently.
template <class T, bool IsBool = false>
struct Kind {
    typedef T type;
    static constexpr bool is_bool = IsBool;
};
#define QX5_IEC_KIND(T) typedef Kind<T> Kind_##T;
QX5_IEC_INTEGER_TYPES(QX5_IEC_KIND)
QX5_IEC_REAL_TYPES(QX5_IEC_KIND)
#undef QX5_IEC_KIND
typedef Kind<BOOL, true> Kind_BOOL;

void RaiseRange(bool condition)
{
    runtime_error(condition, QX5_IEC_ERR_CONVERSION_OUT_OF_RANGE);
}

// Whether integer v lies in To's range, for any mix of signedness.
template <class To, class From>
bool FitsInteger(From v)
{
    if (std::is_signed<From>::value && v < 0) {
        return std::is_signed<To>::value && (int64_t)v >= (int64_t)std::numeric_limits<To>::min();
    }
    return (uint64_t)v <= (uint64_t)std::numeric_limits<To>::max();
}

template <class To>
To RealToInteger(double v)
{
    const int bits = std::numeric_limits<To>::digits;  // value bits, without the sign
    const double limit = ldexp(1.0, bits);             // first value above the maximum
    const double minimum = (double)std::numeric_limits<To>::min();
    if (isnan(v)) {
        RaiseRange(true);
        return 0;
    }
    // Up to 32 bits the maximum is exact in a double; for 64 bits no double lies between the
    // maximum and the power of two above it.
    bool above = bits <= 32 ? v > (double)std::numeric_limits<To>::max() : v >= limit;
    RaiseRange(above || v < minimum);
    double t = trunc(v);
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return (To)(int64_t)t;
    if (t >= 0 && t < 18446744073709551616.0) return (To)(uint64_t)t;
    return 0;
}

// A finite value that the narrower real cannot hold.
template <class To>
bool BeyondReal(double v)
{
    return isfinite(v) && fabs(v) > (double)std::numeric_limits<To>::max();
}

// Raises -1 and gives the infinity of v's sign (a plain narrowing would be undefined).
template <class To>
To OverflowedReal(double v)
{
    RaiseRange(true);
    return v > 0 ? std::numeric_limits<To>::infinity() : -std::numeric_limits<To>::infinity();
}

template <class ToKind, class From>
typename ToKind::type Convert(From v)
{
    typedef typename ToKind::type To;
    if constexpr (ToKind::is_bool) {
        RaiseRange(!(v == 0 || v == 1));
        return v != 0 ? QX5_IEC_TRUE : QX5_IEC_FALSE;
    } else if constexpr (std::is_floating_point<To>::value) {
        if constexpr (std::is_floating_point<From>::value && sizeof(To) < sizeof(From)) {
            if (BeyondReal<To>(v)) return OverflowedReal<To>(v);
        }
        return (To)v;
    } else if constexpr (std::is_floating_point<From>::value) {
        return RealToInteger<To>((double)v);
    } else {
        RaiseRange(!FitsInteger<To>(v));
        return (To)v;
    }
}

// Formats and reads numbers in the C locale whatever locale the application set (Qt sets the
// user's, which may use a decimal comma).
class CLocaleScope {
public:
    CLocaleScope() : previous_(uselocale(CLocale())) {}
    ~CLocaleScope() { uselocale(previous_); }
    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;

private:
    static locale_t CLocale()
    {
        static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
        return c;
    }
    locale_t previous_;
};

template <class T>
STRING1 *ToString(T v)
{
    char text[64];
    int n;
    {
        CLocaleScope c_locale;
        if constexpr (std::is_floating_point<T>::value) {
            n = snprintf(text, sizeof text, "%g", (double)v);
        } else if constexpr (std::is_signed<T>::value) {
            n = snprintf(text, sizeof text, "%lld", (long long)v);
        } else {
            // Unsigned 64-bit values above the signed range would print negative with "%lld".
            n = snprintf(text, sizeof text, "%llu", (unsigned long long)v);
        }
    }
    return qx5_iec_new_string(text, (size_t)n);
}

// The characters of a string for reading a number, or false after raising the matching error.
bool NumberText(const STRING1 *in, std::string *text)
{
    if (in != nullptr && in->current_length > in->maximum_length) {
        runtime_error(1, QX5_IEC_ERR_STRING_CORRUPT);
        return false;
    }
    if (in == nullptr || in->current_length == 0) {
        RaiseRange(true);
        return false;
    }
    text->assign(in->body, in->current_length);
    return true;
}

// Decimal integer: magnitude modulo 2^64 plus whether it went beyond 64 bits.
struct ParsedInteger {
    bool negative;
    uint64_t magnitude;
    bool beyond;
};

ParsedInteger ParseInteger(const char *p)
{
    ParsedInteger r = {false, 0, false};
    while (isspace((unsigned char)*p)) ++p;
    if (*p == '+' || *p == '-') r.negative = *p++ == '-';
    for (; isdigit((unsigned char)*p); ++p) {
        uint64_t digit = (uint64_t)(*p - '0');
        if (r.magnitude > (UINT64_MAX - digit) / 10u) r.beyond = true;
        r.magnitude = r.magnitude * 10u + digit;
    }
    return r;
}

template <class To>
bool FitsParsed(const ParsedInteger &r)
{
    if (r.beyond) return false;
    if (r.negative && r.magnitude != 0) {
        return std::is_signed<To>::value &&
               r.magnitude - 1u <= (uint64_t)std::numeric_limits<To>::max();
    }
    return r.magnitude <= (uint64_t)std::numeric_limits<To>::max();
}

template <class ToKind>
typename ToKind::type FromString(const STRING1 *in)
{
    typedef typename ToKind::type To;
    std::string text;
    if (!NumberText(in, &text)) return 0;
    if constexpr (std::is_floating_point<To>::value) {
        CLocaleScope c_locale;
        errno = 0;
        double v = strtod(text.c_str(), nullptr);
        if ((errno == ERANGE && isinf(v)) || BeyondReal<To>(v)) return OverflowedReal<To>(v);
        return (To)v;
    } else {
        ParsedInteger r = ParseInteger(text.c_str());
        if constexpr (ToKind::is_bool) {
            const bool nonZero = r.beyond || r.magnitude != 0;
            RaiseRange(r.beyond || r.magnitude > 1u || (r.negative && nonZero));
            // As every conversion to BOOL: any value other than 0 is TRUE.
            return nonZero ? QX5_IEC_TRUE : QX5_IEC_FALSE;
        } else {
            RaiseRange(!FitsParsed<To>(r));
            return (To)(r.negative ? 0u - r.magnitude : r.magnitude);
        }
    }
}

}  // namespace

#define QX5_IEC_DEFINE_CONVERSION(A, B) \
    B A##_TO_##B(A in) { return Convert<Kind_##B>(in); }
#define QX5_IEC_DEFINE_CONVERSION_ROW(A) QX5_IEC_NUMBER_TYPES_WITH(QX5_IEC_DEFINE_CONVERSION, A)
QX5_IEC_NUMBER_TYPES(QX5_IEC_DEFINE_CONVERSION_ROW)
#undef QX5_IEC_DEFINE_CONVERSION_ROW
#undef QX5_IEC_DEFINE_CONVERSION

DINT TRUNC_REAL(REAL in)
{
    return Convert<Kind_DINT>(in);
}

LINT TRUNC_LREAL(LREAL in)
{
    return Convert<Kind_LINT>(in);
}

#define QX5_IEC_DEFINE_STRING_CONVERSIONS(T)                                  \
    STRING1 *T##_TO_STRING(T in) { return ToString(in); } \
    T STRING_TO_##T(const STRING1 *in) { return FromString<Kind_##T>(in); }
QX5_IEC_NUMBER_TYPES(QX5_IEC_DEFINE_STRING_CONVERSIONS)
#undef QX5_IEC_DEFINE_STRING_CONVERSIONS
