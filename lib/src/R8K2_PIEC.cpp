/*
 * Turns IEC 61131-3 style literals into byte images and prints images back as literals that the
 * same parsers accept. R8K2_PIEC_ParseIecValue resolves the type text with CheckIecType, which
 * matches scalar names against ieclib_type_table and string declarations against a pattern. It
 * then dispatches on the category to a parser that yields a 64-bit value, and
 * R8K2_PIEC_PopulateOutput writes the low bytes in the requested byte order. Strings go through
 * AssembleString instead, which lays out a 4-byte header, the character units and a terminator.
 * R8K2_PIEC_PrintIecValue reads images with ReadImage and hands the formatted text to CopyOut; the
 * patterns are compiled lazily as function statics, and CNumericLocale pins the calling thread to
 * the C locale around every float conversion.
 */
#include "R8K2_PIEC.h"

#include <assert.h>
#include <locale.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <re2/re2.h>
#include <utf8cpp/utf8.h>

#include "R8K2_log_file_lnx.h"

namespace {

// One scalar type: its name exactly as it must appear in a type text after blanks are removed, the
// size of its image in bytes, whether the printer sign-extends it, and the category that selects
// the parser.
struct IecTypeRow {
    const char *name;
    unsigned size;
    bool isSigned;
    R8K2_IECTypes_t category;
};

// Every non-string type. CheckIecType needs an exact name match, and the printer walks only the
// ANY_INT rows. DATE_AND_TIME takes 8 bytes because its image is two 4-byte words, a day count
// followed by milliseconds since midnight.
const IecTypeRow ieclib_type_table[] = {
    {"BOOL", 1, false, R8K2_IEC_BOOL},       {"BYTE", 1, false, R8K2_IEC_ANY_INT},
    {"WORD", 2, false, R8K2_IEC_ANY_INT},    {"DWORD", 4, false, R8K2_IEC_ANY_INT},
    {"LWORD", 8, false, R8K2_IEC_ANY_INT},   {"INT", 2, true, R8K2_IEC_ANY_INT},
    {"SINT", 1, true, R8K2_IEC_ANY_INT},     {"DINT", 4, true, R8K2_IEC_ANY_INT},
    {"LINT", 8, true, R8K2_IEC_ANY_INT},     {"UINT", 2, false, R8K2_IEC_ANY_INT},
    {"USINT", 1, false, R8K2_IEC_ANY_INT},   {"UDINT", 4, false, R8K2_IEC_ANY_INT},
    {"ULINT", 8, false, R8K2_IEC_ANY_INT},   {"REAL", 4, true, R8K2_IEC_REAL},
    {"LREAL", 8, true, R8K2_IEC_REAL},       {"TIME", 4, true, R8K2_IEC_TIME},
    {"DATE", 4, false, R8K2_IEC_DATE},       {"TIME_OF_DAY", 4, false, R8K2_IEC_TOD},
    {"DATE_AND_TIME", 8, true, R8K2_IEC_DT},
};

// One row per escape letter; the printer uses the first three rows for its letter escapes.
struct DollarEscape {
    // letter is the character that follows '$'; narrow is the byte it yields in a STRING and wide
    // the 16-bit unit it yields in a WSTRING.
    char letter;
    unsigned char narrow;
    unsigned short wide;
};
// Letters are stored upper-case, and ParseDollarEscape upper-cases its input, so $n and $N both
// give 0x0A, as does $L.
const DollarEscape iecstring_dollar_replace[] = {
    {'$', 0x24, 0x24}, {'\'', 0x27, 0x27}, {'"', 0x22, 0x22}, {'L', 0x0A, 0x0A},
    {'N', 0x0A, 0x0A}, {'P', 0x0C, 0x0C},  {'R', 0x0D, 0x0D}, {'T', 0x09, 0x09},
};
// Only $, ' and " are printed as letter escapes, in both string kinds; every other control
// character is printed as hex digits, which the parser also reads back.
const unsigned kPrintedLetterEscapes = 3;

// TIME, TIME_OF_DAY and the second word of DATE_AND_TIME all count milliseconds; T#1d, for
// example, becomes 86400000.
const long long kMsPerDay = 86400000LL;
const long long kMsPerHour = 3600000LL;
const long long kMsPerMinute = 60000LL;
const long long kMsPerSecond = 1000LL;

// Compiles a fixed pattern once; a pattern that does not compile is a programming error.
#define IEC_PATTERN(fn, pattern, options)            \
    const RE2 &fn()                                  \
    {                                                \
        static const RE2 fn##_re(pattern, options);  \
        assert(fn##_re.ok());                        \
        return fn##_re;                              \
    }

// With Latin-1 encoding, '.' matches any single byte, so string contents that are not valid UTF-8
// still match and are checked later by the caller.
RE2::Options Latin1Options()
{
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}
// Keeps RE2 from printing errors itself; the assert in IEC_PATTERN catches a pattern that fails to
// compile in debug builds.
RE2::Options QuietOptions()
{
    RE2::Options o;
    o.set_log_errors(false);
    return o;
}

// iectypes_re accepts a whole type name, where STRING and WSTRING may carry digits in round or
// square brackets; brackets_re captures those digits, and empty brackets leave the capture empty,
// which means the default length. The literal patterns are matched against upper-cased text,
// except the two string patterns, whose prefixes spell out both cases so that the content keeps
// its own case.
IEC_PATTERN(iectypes_re,
            "(SINT|INT|DINT|LINT|USINT|UINT|UDINT|ULINT|BOOL|REAL|LREAL|WORD|DWORD|LWORD|BYTE|"
            "TIME|DATE|TIME_OF_DAY|DATE_AND_TIME|STRING([\\(\\[][0-9]*[\\)\\]])?|"
            "WSTRING([\\(\\[][0-9]*[\\)\\]])?)",
            QuietOptions())
IEC_PATTERN(brackets_re, "W?STRING(?:[\\(\\[]([0-9]*)[\\)\\]])?", QuietOptions())
IEC_PATTERN(iec_int_literal_RE,
            "((?:SINT|INT|DINT|LINT|USINT|UINT|UDINT|ULINT|BYTE|WORD|DWORD|LWORD)#)?([+-])?"
            "(2#[01_]+|8#[0-7_]+|16#[0-9A-Fa-f_]+|0[xX][0-9A-Fa-f_]+|[0-9_]+)",
            QuietOptions())
IEC_PATTERN(IECTYPE_BOOL_literal_RE, "(BOOL#)?([01]|TRUE|FALSE)", QuietOptions())
IEC_PATTERN(IECTYPE_REAL_literal_RE, "([+-])?([0-9]+)(\\.[0-9]+)?([eE][+-]?[0-9]+)?",
            QuietOptions())
IEC_PATTERN(IECTYPE_TIME_literal_RE, "(T|TIME)#(-)?([\\.0-9DHMS_]+)", QuietOptions())
// "MS" is rewritten to "L" before this match so that it always means milliseconds.
IEC_PATTERN(IECTYPE_TIME_literalvalue_RE,
            "([.0-9]*D)?([.0-9]*H)?([.0-9]*M)?([.0-9]*S)?([.0-9]*L)?", QuietOptions())
IEC_PATTERN(IECTYPE_DATE_literal_RE, "(D|DATE)#([0-9]+)-([0-9][0-9])-([0-9][0-9])",
            QuietOptions())
IEC_PATTERN(IECTYPE_TOD_literal_RE,
            "(TOD|TIME_OF_DAY)#([0-9][0-9]?):([0-9][0-9]?):([0-9][0-9]?)"
            "(\\.[0-9]?[0-9]?[0-9]?)?",
            QuietOptions())
IEC_PATTERN(IECTYPE_DT_literal_RE,
            "(DT|DATE_AND_TIME)#([0-9]+)-([0-9][0-9])-([0-9][0-9])-([0-9][0-9]?):([0-9][0-9]?):"
            "([0-9][0-9]?)(\\.[0-9]?[0-9]?[0-9]?)?",
            QuietOptions())
// String contents are bytes: Latin-1 lets every byte through; WSTRING checks UTF-8 itself.
IEC_PATTERN(IECTYPE_STRING_literal_RE, "([Ss][tT][rR][iI][Nn][Gg]#)?'(.*)'", Latin1Options())
IEC_PATTERN(IECTYPE_WSTRING_literal_RE, "([Ww][Ss][tT][rR][iI][Nn][Gg]#)?\"(.*)\"",
            Latin1Options())
IEC_PATTERN(string_hexexp_RE, "([0-9A-Fa-f][0-9A-Fa-f])", QuietOptions())
IEC_PATTERN(wstring_hexexp_RE, "([0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f])", QuietOptions())

#undef IEC_PATTERN

// Numbers in literals and printed values always use the decimal point, whatever locale the
// application has set (Qt sets the user's locale at start-up).
class CNumericLocale {
public:
    // The C locale object is created once per process; uselocale changes only the calling thread,
    // so other threads keep the application's locale.
    CNumericLocale()
    {
        // Static and never freed, so every later instance reuses the same object.
        static locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
        // If newlocale failed, nothing is switched and previous_ stays null, so the destructor
        // restores nothing.
        if (c_locale != (locale_t)0) previous_ = uselocale(c_locale);
    }
    // Puts back the locale the thread used before, which lets guards nest in the order they are
    // destroyed.
    ~CNumericLocale()
    {
        if (previous_ != (locale_t)0) uselocale(previous_);
    }
    // A copy would restore the previous locale a second time, so copying is forbidden.
    CNumericLocale(const CNumericLocale &) = delete;
    CNumericLocale &operator=(const CNumericLocale &) = delete;

private:
    // Null means that this guard switched nothing.
    locale_t previous_ = (locale_t)0;
};

// ASCII only: bytes from 0x80 up pass through unchanged. Literals are upper-cased before they are
// matched, so t#1s, true and 16#ff are accepted.
std::string CapitalizeString(const char *text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    return out;
}

// Drops every character of text that appears in chars and keeps the rest in order.
std::string RemoveChars(const char *text, const char *chars)
{
    std::string out;
    for (const char *p = text; *p != '\0'; ++p)
        if (strchr(chars, *p) == nullptr) out += *p;
    return out;
}

// A type text as every reader takes it: blanks and tabs are not part of it.
std::string TypeText(const char *type)
{
    // "STRING (10)" becomes "STRING(10)"; every reader compares this form, so the same type may be
    // written with or without blanks.
    return RemoveChars(type, " \t");
}

// A text shorter than the prefix compares unequal, so the result is false rather than a read past
// its end.
bool StartsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Reads a decimal digit string that may be arbitrarily long; false when above limit.
bool DigitsToUnsigned(const std::string &digits, unsigned long long limit, unsigned long long *out)
{
    // v is checked after each digit, so it never exceeds limit before the next multiplication;
    // with the limits used here (at most 10^12), v * 10 + 9 stays far below 2^64. An empty digit
    // string yields 0 and true, which ScaledDecimal relies on.
    unsigned long long v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (unsigned)(c - '0');
        if (v > limit) return false;
    }
    *out = v;
    return true;
}

// A leading W selects WSTRING. "WSTRING[40]" gives WSTRING and 40, while "STRING" and "STRING()"
// give STRING and the default length.
R8K2_ERR_t GetStringSizeAndIECTypeFromTypeDeclaration(std::string declaration,
                                                      R8K2_IECTypes_t *category, unsigned *size)
{
    *category = (declaration.size() > 0 && declaration[0] == 'W') ? R8K2_IEC_WSTRING
                                                                    : R8K2_IEC_STRING;
    std::string digits;
    // Stays at the default length when the declaration carries no digits.
    unsigned long long n = R8K2_PIEC_DEFAULT_STRING_LENGTH;
    // A declaration that cannot be read is an error, never the default length.
    if (!RE2::FullMatch(declaration, brackets_re(), &digits)) return R8K2_PIEC_ERR_TYPE;
    // Digits are read with DigitsToUnsigned rather than strtoul, so a digit string of any length
    // is compared against the limit without wrapping.
    if (!digits.empty()) {
        // The header keeps the declared length in 16 bits; longer declarations cannot be encoded.
        if (!DigitsToUnsigned(digits, R8K2_PIEC_MAX_STRING_LENGTH, &n)) return R8K2_PIEC_ERR_TYPE;
    }
    *size = (unsigned)n;
    return R8K2_SUCCESS;
}

// For strings, size receives the declared number of characters, not the size of the image;
// isSigned is only meaningful for the integer rows.
R8K2_ERR_t CheckIecType(const char *type, unsigned *size, bool *isSigned,
                        R8K2_IECTypes_t *category)
{
    // Blanks are removed first, so both lookups see the same text as the parsers.
    std::string text = TypeText(type);
    // Every name of the table is one of the pattern's alternatives, so only string declarations
    // need the pattern (it costs more than the rest of a value's encoding).
    if (text.find("STRING") == std::string::npos) {
        // A linear scan of the table; names have to match exactly, so "int" or "INTEGER" fail
        // here.
        for (const IecTypeRow &row : ieclib_type_table) {
            if (text == row.name) {
                *size = row.size;
                *isSigned = row.isSigned;
                *category = row.category;
                return R8K2_SUCCESS;
            }
        }
        return R8K2_PIEC_ERR_TYPE;
    }
    // Rejects texts such as "STRINGX" or "XSTRING" that contain STRING without being a
    // declaration.
    if (!RE2::FullMatch(text, iectypes_re())) return R8K2_PIEC_ERR_TYPE;
    *isSigned = false;
    return GetStringSizeAndIECTypeFromTypeDeclaration(text, category, size);
}

// Limits as digit strings, indexed by size 1, 2, 4, 8.
int SizeIndex(unsigned size)
{
    // Maps a byte size to the column of the limit tables. Any other size trips the assert in debug
    // builds and falls back to the one-byte column otherwise.
    switch (size) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    default: assert(!"integer size must be 1, 2, 4 or 8"); return 0;
    }
}

// Largest positive magnitude of the type, written as digits in the given base. For example, base
// 16 with 2 signed bytes gives "7FFF", and base 2 with 1 signed byte gives "01111111".
std::string GetUpperLimit(unsigned base, unsigned size, bool isSigned)
{
    static const char *const dec[2][4] = {
        {"255", "65535", "4294967295", "18446744073709551615"},
        {"127", "32767", "2147483647", "9223372036854775807"}};
    static const char *const oct[2][4] = {
        {"377", "177777", "37777777777", "1777777777777777777777"},
        {"177", "77777", "17777777777", "777777777777777777777"}};
    int i = SizeIndex(size);
    switch (base) {
    case 10: return dec[isSigned][i];
    case 8: return oct[isSigned][i];
    // Two hex digits per byte, with the top digit lowered to 7 when the type is signed.
    case 16: {
        std::string s(size * 2, 'F');
        if (isSigned) s[0] = '7';
        return s;
    }
    // Base 2: eight bits per byte, with the sign bit cleared for signed types.
    default: {
        std::string s(size * 8, '1');
        if (isSigned) s[0] = '0';
        return s;
    }
    }
}

// Magnitude of the most negative value, one above the signed upper limit: "32768" for a 2-byte
// decimal, "8000" in hex and "10000000" for 1 byte in base 2.
std::string GetLowerLimit(unsigned base, unsigned size)
{
    static const char *const dec[4] = {"128", "32768", "2147483648", "9223372036854775808"};
    static const char *const oct[4] = {"200", "100000", "20000000000", "1000000000000000000000"};
    int i = SizeIndex(size);
    switch (base) {
    case 10: return dec[i];
    case 8: return oct[i];
    case 16: return "8" + std::string(size * 2 - 1, '0');
    default: return "1" + std::string(size * 8 - 1, '0');
    }
}

// True when the digit string (upper-case) lies within the type's range.
bool CheckIntRawValue(unsigned base, std::string digits, unsigned size, bool isSigned,
                      bool negative)
{
    // Leading zeros are removed from both strings so that a longer digit string means a larger
    // number; "007F" and "7F" compare alike, and an all-zero input becomes empty, which is always
    // within range.
    size_t first = digits.find_first_not_of('0');
    digits = (first == std::string::npos) ? std::string() : digits.substr(first);
    // A negative literal of an unsigned type is checked against the upper limit here; the sign
    // itself is rejected later by the INT parser.
    std::string limit = (negative && isSigned) ? GetLowerLimit(base, size)
                                               : GetUpperLimit(base, size, isSigned);
    size_t limitFirst = limit.find_first_not_of('0');
    limit = (limitFirst == std::string::npos) ? std::string() : limit.substr(limitFirst);
    // INT "-32768" has 5 digits, like the lower limit, and passes the comparison below; "-32769"
    // is longer in its last digit and fails.
    if (digits.size() != limit.size()) return digits.size() < limit.size();
    // Equal length: ASCII puts the digits below A to F, which is the numeric order.
    return digits.compare(limit) <= 0;
}

// Accepts both letter cases; any other character is treated as an upper-case letter, so callers
// pass only digits the patterns have already checked.
unsigned HexValue(char c)
{
    if (c >= '0' && c <= '9') return (unsigned)(c - '0');
    if (c >= 'a' && c <= 'f') return (unsigned)(c - 'a' + 10);
    return (unsigned)(c - 'A' + 10);
}

// Adds to *accumulator, which the caller must zero first, working from the least significant
// digit. For example, "1F" in base 16 gives 15 * 1 + 1 * 16 = 31. Only the multiplication after
// the last digit can wrap weight, and that value is never used.
void IecTypeSScanf(std::string digits, unsigned base, unsigned long long *accumulator)
{
    unsigned long long weight = 1;
    for (size_t i = digits.size(); i-- > 0;) {
        *accumulator += HexValue(digits[i]) * weight;
        weight *= base;
    }
}

// Gregorian rule: every fourth year, except centuries not divisible by 400.
bool IsLeapYear(unsigned year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Counts days with integer arithmetic on a year that begins in March, so the leap day falls at the
// end. Year 1, month 1, day 1 gives 0. Years outside 1..5000, month 0 or 13, and days beyond the
// month's length (day 29 of month 2 is accepted only in leap years) return false.
bool YMDToDate(unsigned long *days, unsigned year, unsigned month, unsigned day)
{
    static const unsigned monthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 5000 || month < 1 || month > 12 || day < 1) return false;
    unsigned last = monthLength[month - 1] + ((month == 2 && IsLeapYear(year)) ? 1 : 0);
    if (day > last) return false;
    long a = (14 - (long)month) / 12;
    long y = (long)year + 4800 - a;
    long m = (long)month + 12 * a - 3;
    *days = (unsigned long)(day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 -
                            1753471);
    return true;
}

// Inverse of YMDToDate: a day count of 0 gives year 1, month 1, day 1. The year is 64-bit because
// a 4-byte image from a device can hold any count up to 2^32 - 1.
void DateFromDays(unsigned long long days, long long *year, unsigned *month, unsigned *day)
{
    long long a = (long long)days + 1753470;
    long long b = (4 * a + 3) / 146097;
    long long c = a - 146097 * b / 4;
    long long d = (4 * c + 3) / 1461;
    long long e = c - 1461 * d / 4;
    long long m = (5 * e + 2) / 153;
    *day = (unsigned)(e - (153 * m + 2) / 5 + 1);
    *month = (unsigned)(m + 3 - 12 * (m / 10));
    *year = 100 * b + d - 4800 + m / 10;
}

// Case-insensitive lookup of a letter escape; an unknown letter returns an error, and the caller
// then tries the hex form.
R8K2_ERR_t ParseDollarEscape(char letter, bool wide, unsigned short *code)
{
    char upper = (letter >= 'a' && letter <= 'z') ? (char)(letter - 'a' + 'A') : letter;
    for (const DollarEscape &e : iecstring_dollar_replace) {
        if (e.letter == upper) {
            *code = wide ? e.wide : e.narrow;
            return R8K2_SUCCESS;
        }
    }
    return R8K2_PIEC_ERR_ESCAPE;
}

// Checks that a number of a TIME unit is digits with at most one decimal point.
bool IsTimeNumber(const std::string &n)
{
    // The regex has already limited the text to digits and points. An empty number, as in "T#S",
    // counts as zero; a lone "." has no digits and fails.
    if (n.empty()) return true;
    size_t points = 0, digits = 0;
    for (char c : n) {
        if (c == '.')
            ++points;
        else
            ++digits;
    }
    return points <= 1 && digits > 0;
}

// number (digits with at most one decimal point) times factor, rounded to the nearest integer
// with halves away from zero. Worked on the digits themselves, so every literal is exact;
// false when the result is above limit.
bool ScaledDecimal(const std::string &number, unsigned long long factor, unsigned long long limit,
                   unsigned long long *out)
{
    // Works on the digit string, so "0.1" is exact instead of passing through binary floating
    // point. For example, "1.5" times 1000 gives the product 15000 with one fraction digit, hence
    // 1500. "0.0005" times 1000 gives "05000" with four fraction digits: whole is "0" and the
    // first dropped digit, 5, rounds it up to 1.
    const size_t point = number.find('.');
    const size_t fractionDigits = point == std::string::npos ? 0 : number.size() - point - 1;
    // The digits times factor, least significant digit first; factor stays below 10^9, so each
    // step fits in 64 bits.
    std::string product;
    // Holds the part of the digit times factor that does not fit in the current decimal place;
    // after the loop it is flushed as extra leading digits.
    unsigned long long carry = 0;
    for (auto it = number.rbegin(); it != number.rend(); ++it) {
        if (*it == '.') continue;
        carry += (unsigned long long)(*it - '0') * factor;
        product += (char)('0' + carry % 10);
        carry /= 10;
    }
    for (; carry != 0; carry /= 10) product += (char)('0' + carry % 10);
    std::reverse(product.begin(), product.end());
    // Dividing by 10^fractionDigits drops that many digits; the first dropped one rounds.
    std::string whole;
    bool roundUp = false;
    // The product has at least one digit per input digit, so it is never shorter than
    // fractionDigits; when they are equal, whole stays empty, which reads as 0.
    if (product.size() > fractionDigits) whole = product.substr(0, product.size() - fractionDigits);
    if (fractionDigits > 0 && product.size() >= fractionDigits)
        roundUp = product[product.size() - fractionDigits] >= '5';
    unsigned long long v = 0;
    if (!DigitsToUnsigned(whole, limit, &v)) return false;
    if (roundUp) {
        // Rounding up from exactly limit would exceed it.
        if (v == limit) return false;
        ++v;
    }
    *out = v;
    return true;
}

// Whether number (digits with at most one decimal point) is above limit.
bool DecimalAbove(const std::string &number, unsigned long long limit)
{
    // "23.5" against limit 23 is above (the whole part equals the limit and a nonzero fraction
    // follows); "23.0" is not, and "24" is above because DigitsToUnsigned fails.
    const size_t point = number.find('.');
    unsigned long long whole = 0;
    if (!DigitsToUnsigned(number.substr(0, point), limit, &whole)) return true;
    return whole == limit && point != std::string::npos &&
           number.find_first_not_of('0', point + 1) != std::string::npos;
}

// Assembles the value most significant byte first. Bytes 12 34 read as 0x1234 when bigEndian is
// true and as 0x3412 otherwise; size may be up to 8.
unsigned long long ReadImage(const unsigned char *image, unsigned size, bool bigEndian)
{
    unsigned long long v = 0;
    for (unsigned i = 0; i < size; ++i) {
        unsigned byteIndex = bigEndian ? i : size - 1 - i;
        v = (v << 8) | image[byteIndex];
    }
    return v;
}

// A size of 0 means the caller supplied no text buffer, possibly a null pointer, so nothing is
// written.
void CopyOut(const std::string &s, unsigned size, char *text)
{
    if (size == 0) return;
    R8K2_CopyText(text, size, s.c_str());
}

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 127 characters is cut off by vsnprintf; the formats used here stay far
// shorter.
std::string Format(const char *format, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// 45296789 ms prints as TOD#12:34:56.789. The fraction is omitted when it is zero, and a value of
// 24 hours or more prints hours of 24 or above as they are.
std::string TimeOfDayText(unsigned long long ms)
{
    unsigned h = (unsigned)(ms / kMsPerHour);
    unsigned m = (unsigned)((ms % kMsPerHour) / kMsPerMinute);
    unsigned s = (unsigned)((ms % kMsPerMinute) / kMsPerSecond);
    unsigned f = (unsigned)(ms % kMsPerSecond);
    if (f != 0) return Format("TOD#%02u:%02u:%02u.%03u", h, m, s, f);
    return Format("TOD#%02u:%02u:%02u", h, m, s);
}

// Declared length of a string type text as the printers see it; false when the text carries a
// length that no image can have.
bool PrintedTypeLength(const std::string &type, unsigned *length)
{
    // Zeroed first, so a failed or length-free reading leaves 0. "STRING" without brackets gives
    // the default length, not 0.
    R8K2_IECTypes_t category;
    *length = 0;
    return GetStringSizeAndIECTypeFromTypeDeclaration(TypeText(type.c_str()), &category,
                                                      length) == R8K2_SUCCESS;
}

// Declared-length check shared by both string printers; typeLength is the length that the type
// text declares (typeReadable false when it declares one that no image can have).
R8K2_ERR_t CheckStringHeader(const std::string &type, unsigned declared, unsigned actual,
                             unsigned size, const char *baseName, bool typeReadable,
                             unsigned typeLength)
{
    // Any check that fails makes the result an error, but the caller still prints the text. When
    // the type text has explicit brackets (it is longer than the base name), the header's declared
    // length must equal them: type STRING(10) with a header of 12 fails, while a bare STRING skips
    // this comparison.
    R8K2_ERR_t result = R8K2_SUCCESS;
    if (declared > size || actual > declared) result = R8K2_PIEC_ERR_STRING_LENGTH;
    if (TypeText(type.c_str()).size() > strlen(baseName) &&
        (!typeReadable || typeLength != declared))
        result = R8K2_PIEC_ERR_STRING_LENGTH;
    return result;
}

// Character to print, escaped as a parser of the same type reads it back.
void AppendEscaped(std::string &out, unsigned code, bool wide)
{
    // A newline is printed as "$0A" in a STRING and as "$000A" in a WSTRING; é (0xE9) in a WSTRING
    // becomes "$00E9". Because printable ASCII is copied as it is, the output is plain ASCII.
    for (unsigned i = 0; i < kPrintedLetterEscapes; ++i) {
        if (code == iecstring_dollar_replace[i].wide) {
            out += '$';
            out += iecstring_dollar_replace[i].letter;
            return;
        }
    }
    if (code < 0x20 || code > 0x7E)
        out += wide ? Format("$%04X", code) : Format("$%02X", code);
    else
        out += (char)code;
}

R8K2_ERR_t PrintString(const std::string &type, unsigned bigEndian, const unsigned char *image,
                       unsigned size, char *text, bool wide)
{
    // The two 16-bit header words follow bigEndian: first the declared length, then the number of
    // characters. Character units start at offset 4, and WSTRING units are read low byte first
    // whatever bigEndian says, matching the layout ParseStringContent produces.
    unsigned declared = (unsigned)ReadImage(image, 2, bigEndian != 0);
    unsigned actual = (unsigned)ReadImage(image + 2, 2, bigEndian != 0);
    unsigned typeLength = 0;
    const bool typeReadable = PrintedTypeLength(type, &typeLength);
    R8K2_ERR_t result = CheckStringHeader(type, declared, actual, size, wide ? "WSTRING" : "STRING",
                                          typeReadable, typeLength);
    // The image holds the storage of the declared type and no more (a parameter save reads
    // exactly that much), whatever a device has written into the header.
    const unsigned count = std::min(std::min(actual, declared), typeLength);
    if (count < actual) result = R8K2_PIEC_ERR_STRING_LENGTH;
    const char quote = wide ? '"' : '\'';
    std::string out(1, quote);
    for (unsigned i = 0; i < count; ++i) {
        unsigned code = wide ? (unsigned)(image[4 + 2 * i] | (image[5 + 2 * i] << 8)) : image[4 + i];
        AppendEscaped(out, code, wide);
    }
    out += quote;
    CopyOut(out, size, text);
    return result;
}

// Picks the log message from the parser's error code; the literal is logged as it was given.
void LogStringFailure(R8K2_ERR_t err, bool wide, const char *literal)
{
    const char *kind = wide ? "wstring" : "string";
    if (err == R8K2_PIEC_ERR_ESCAPE_AT_END)
        R8K2_LOG_printf(1,
                        "Error PIEC: R8K2_PIEC_ParseType() - Invalid escape sequence detected in "
                        "%s: %s\n",
                        kind, literal);
    else if (err == R8K2_PIEC_ERR_ESCAPE)
        R8K2_LOG_printf(1, "Error PIEC: R8K2_PIEC_ParseType() - Invalid %s: %s\n", kind, literal);
    else
        R8K2_LOG_printf(1, "Error PIEC: R8K2_PIEC_ParseType() - Unexpected %d: %s\n", (int)err,
                        literal);
}

// The header's first word is the type's declared length, not the number of characters present.
R8K2_ERR_t AssembleString(const char *typeText, const char *literal, unsigned bigEndian,
                          unsigned declared, bool wide, unsigned bufferLength,
                          unsigned *encodedSize, unsigned char *buffer)
{
    std::vector<unsigned char> bytes;
    unsigned short characters = 0;
    R8K2_ERR_t err = wide ? R8K2_PIEC_ParseIecValue_WSTRING(literal, &characters, bytes)
                          : R8K2_PIEC_ParseIecValue_STRING(literal, &characters, bytes);
    const char *kind = wide ? "wstring" : "string";
    if (err == R8K2_PIEC_ERR_STRING_LENGTH) {
        // More characters than any header can count.
        R8K2_LOG_printf(1,
                        "Error PIEC: R8K2_PIEC_ParseType() - %s is declared as %u long but has %u "
                        "characters\n",
                        kind, declared, (unsigned)(wide ? bytes.size() / 2 : bytes.size()));
        return err;
    }
    if (err != R8K2_SUCCESS) {
        LogStringFailure(err, wide, literal);
        return err;
    }
    // Four header bytes, the character units and a terminator: 'abc' as STRING needs 3 + 5 = 8
    // bytes, and "abc" as WSTRING needs 2 * 3 + 6 = 12.
    unsigned encoded = wide ? 2u * characters + 6u : characters + 5u;
    *encodedSize = encoded;
    // The size is already stored, so a caller that gets a length or buffer error still learns how
    // many bytes the literal needs.
    if (characters > declared) {
        R8K2_LOG_printf(1,
                        "Error PIEC: R8K2_PIEC_ParseType() - %s is declared as %u long but has %u "
                        "characters\n",
                        kind, declared, (unsigned)characters);
        return R8K2_PIEC_ERR_STRING_LENGTH;
    }
    if (encoded > bufferLength) {
        R8K2_LOG_printf(1,
                        "Error PIEC: R8K2_PIEC_ParseType() - buffer length %u is too small for %s, "
                        "whose size is %u\n",
                        bufferLength, typeText, encoded);
        return R8K2_PIEC_ERR_BUFFER;
    }
    // The header words pass through R8K2_PIEC_PopulateOutput, so they follow bigEndian like any
    // other 2-byte value.
    long long header = declared;
    R8K2_PIEC_PopulateOutput(&header, bigEndian, 2, buffer);
    header = characters;
    R8K2_PIEC_PopulateOutput(&header, bigEndian, 2, buffer + 2);
    if (!bytes.empty()) memcpy(buffer + 4, bytes.data(), bytes.size());
    // The terminator is one byte for STRING and two for WSTRING. It lands at 4 + bytes.size(),
    // which the check against bufferLength above covers.
    memset(buffer + 4 + bytes.size(), 0, wide ? 2 : 1);
    return R8K2_SUCCESS;
}

// Shared body of the STRING and WSTRING parsers: codes are the characters (STRING: bytes,
// WSTRING: code points), each escape yields one unit of the given width.
R8K2_ERR_t ParseStringContent(const std::vector<unsigned> &codes, bool wide,
                              unsigned short *characters, std::vector<unsigned char> &bytes)
{
    // STRING hex escapes take two digits and WSTRING escapes four: '$41' and "$0041" both give
    // 'A'.
    const RE2 &hexRe = wide ? wstring_hexexp_RE() : string_hexexp_RE();
    const size_t hexDigits = wide ? 4 : 2;
    size_t count = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        unsigned code = codes[i];
        if (code == '$') {
            // A '$' as the last character has nothing to escape.
            if (i + 1 >= codes.size()) return R8K2_PIEC_ERR_ESCAPE_AT_END;
            unsigned short escaped = 0;
            unsigned next = codes[i + 1];
            // Letter escapes are tried first. Since hex digits are not escape letters, "$0A" falls
            // through to the hex branch.
            if (next < 0x80 && ParseDollarEscape((char)next, wide, &escaped) == R8K2_SUCCESS) {
                code = escaped;
                i += 1;
            } else {
                std::string hex;
                for (size_t k = 1; k <= hexDigits && i + k < codes.size(); ++k)
                    hex += codes[i + k] < 0x80 ? (char)codes[i + k] : '?';
                if (hex.size() != hexDigits || !RE2::FullMatch(hex, hexRe))
                    return R8K2_PIEC_ERR_ESCAPE;
                code = (unsigned)strtoul(hex.c_str(), nullptr, 16);
                i += hexDigits;
            }
        }
        // Escapes count as one character each. The header counts in 16 bits, so the cap holds
        // before a character is stored.
        if (++count > R8K2_PIEC_MAX_STRING_LENGTH) return R8K2_PIEC_ERR_STRING_LENGTH;
        bytes.push_back((unsigned char)(code & 0xFF));
        if (wide) bytes.push_back((unsigned char)((code >> 8) & 0xFF));
    }
    *characters = (unsigned short)count;
    return R8K2_SUCCESS;
}

}  // namespace

// Only validates: the size, sign and category it finds are thrown away.
R8K2_ERR_t R8K2_PIEC_CheckIecTypeValidity(const char *type)
{
    if (type == nullptr) return R8K2_PIEC_ERR_TYPE;
    unsigned size;
    bool isSigned;
    R8K2_IECTypes_t category;
    return CheckIecType(type, &size, &isSigned, &category);
}

// For STRING and WSTRING, *size receives the declared number of characters rather than the image
// size.
R8K2_ERR_t R8K2_PIEC_GetTypeInfo(const char *type, unsigned *size, R8K2_IECTypes_t *category)
{
    if (type == nullptr || size == nullptr || category == nullptr) return R8K2_PIEC_ERR_TYPE;
    bool isSigned;
    return CheckIecType(type, size, &isSigned, category);
}

// Writes the low size bytes of the two's-complement value, least significant first, reversed for
// bigEndian. For example, -1 as INT gives FF FF, and 0x1234 big-endian gives 12 34. Sizes other
// than 2, 4 or 8 are never reversed.
void R8K2_PIEC_PopulateOutput(const long long *value, unsigned bigEndian, unsigned size,
                              unsigned char *buffer)
{
    unsigned long long v = (unsigned long long)*value;
    bool reverse = bigEndian != 0 && (size == 2 || size == 4 || size == 8);
    for (unsigned i = 0; i < size; ++i) {
        unsigned char byte = (unsigned char)((v >> (8 * i)) & 0xFF);
        buffer[reverse ? size - 1 - i : i] = byte;
    }
}

// Accepts 0, 1, TRUE and FALSE in any letter case, with an optional BOOL# prefix; anything else
// yields 0 via the FALSE path only after a successful match.
R8K2_ERR_t R8K2_PIEC_ParseIecValue_BOOL(const char *literal, const char *type, long long *value)
{
    std::string upper = CapitalizeString(literal);
    std::string prefix, word;
    if (!RE2::FullMatch(upper, IECTYPE_BOOL_literal_RE(), &prefix, &word))
        return R8K2_PIEC_ERR_GRAMMAR;
    if (!prefix.empty() && strcmp(type, "BOOL") != 0) {
        R8K2_LOG_printf(1, "Error PIEC: R8K2_PIEC_ParseType() - Type mismatch %s vs %s\n", type,
                        literal);
        return R8K2_PIEC_ERR_GRAMMAR;
    }
    *value = (word == "TRUE" || word == "1") ? 1 : 0;
    return R8K2_SUCCESS;
}

// A typed literal such as DINT#5 must name exactly the target type, so DINT#5 for an INT is
// rejected.
R8K2_ERR_t R8K2_PIEC_ParseIecValue_INT(const char *literal, const char *type, unsigned size,
                                       bool isSigned, long long *value)
{
    std::string upper = CapitalizeString(literal);
    std::string prefix, sign, number;
    if (!RE2::FullMatch(upper, iec_int_literal_RE(), &prefix, &sign, &number))
        return R8K2_PIEC_ERR_GRAMMAR;
    if (!prefix.empty() && prefix.substr(0, prefix.size() - 1) != type) {
        R8K2_LOG_printf(1,
                        "Error PIEC: R8K2_PIEC_ParseType() - type mismatch expected %s found %s in "
                        "variable declaration (%s)\n",
                        type, prefix.substr(0, prefix.size() - 1).c_str(), literal);
        return R8K2_PIEC_ERR_GRAMMAR;
    }
    // Underscores are removed only after the match: "16#FF_FF" becomes "16#FFFF", whose base is 16
    // with digits "FFFF".
    std::string digits = RemoveChars(number.c_str(), "_");
    unsigned base = 10;
    if (StartsWith(digits, "2#")) {
        base = 2;
        digits.erase(0, 2);
    } else if (StartsWith(digits, "8#")) {
        base = 8;
        digits.erase(0, 2);
    } else if (StartsWith(digits, "16#")) {
        base = 16;
        digits.erase(0, 3);
    } else if (StartsWith(digits, "0X")) {
        base = 16;
        digits.erase(0, 2);
    }
    // Underscores alone are no number.
    if (digits.empty()) return R8K2_PIEC_ERR_GRAMMAR;
    const bool negative = sign == "-";
    // The range is checked on the digit string before conversion, so even a 64-bit value never
    // wraps during reading.
    if (!CheckIntRawValue(base, digits, size, isSigned, negative)) {
        R8K2_LOG_printf(1, "Error PIEC: R8K2_PIEC_ParseType() - integer (%s) value overflow (%s%s)\n",
                        type, sign.c_str(), number.c_str());
        return R8K2_PIEC_ERR_RANGE;
    }
    unsigned long long magnitude = 0;
    // Base 2 is assembled bit by bit; other bases go through IecTypeSScanf.
    if (base == 2) {
        for (size_t i = 0; i < digits.size(); ++i)
            if (digits[digits.size() - 1 - i] == '1') magnitude |= 1ULL << i;
    } else {
        IecTypeSScanf(digits, base, &magnitude);
    }
    // Even "-0" for an unsigned type is refused here.
    if (negative) {
        if (!isSigned) {
            R8K2_LOG_printf(1,
                            "Error PIEC: R8K2_PIEC_ParseType() - variable(-%lld) has unsigned "
                            "type(%s)\n",
                            (long long)magnitude, type);
            return R8K2_PIEC_ERR_UNSIGNED;
        }
        // Two's-complement negation: SINT -128 gives magnitude 128, stored as ...FF80;
        // R8K2_PIEC_PopulateOutput then keeps the low byte 0x80.
        magnitude = 0ULL - magnitude;
    }
    *value = (long long)magnitude;
    return R8K2_SUCCESS;
}

// The grammar requires a digit before any point, so ".5" fails while "+1" and "2E3" pass. The
// literal is reassembled from its parts and read under the C locale. REAL stores float bits, so
// "1.5" yields 0x3FC00000; any other size stores double bits.
R8K2_ERR_t R8K2_PIEC_ParseIecValue_REAL(const char *literal, unsigned size, long long *value)
{
    std::string upper = CapitalizeString(literal);
    std::string sign, whole, fraction, exponent;
    if (!RE2::FullMatch(upper, IECTYPE_REAL_literal_RE(), &sign, &whole, &fraction, &exponent))
        return R8K2_PIEC_ERR_GRAMMAR;
    std::string joined = sign + whole + fraction + exponent;
    CNumericLocale cLocale;
    if (size == 4) {
        float f = 0.0f;
        sscanf(joined.c_str(), "%e", &f);
        uint32_t bits;
        memcpy(&bits, &f, sizeof bits);
        *value = (long long)bits;
    } else {
        double d = 0.0;
        sscanf(joined.c_str(), "%le", &d);
        uint64_t bits;
        memcpy(&bits, &d, sizeof bits);
        *value = (long long)bits;
    }
    return R8K2_SUCCESS;
}

// T#1h_30m becomes "1H30M" after upper-casing and underscore removal; the value pattern then
// captures "1H" as hours and "30M" as minutes, giving 5400000.
R8K2_ERR_t R8K2_PIEC_ParseIecValue_TIME(const char *literal, const char *type, long long *value)
{
    std::string upper = CapitalizeString(literal);
    std::string keyword, minus, valuePart;
    if (!RE2::FullMatch(upper, IECTYPE_TIME_literal_RE(), &keyword, &minus, &valuePart))
        return R8K2_PIEC_ERR_GRAMMAR;
    valuePart = RemoveChars(valuePart.c_str(), "_");
    // A lone M means minutes, so MS becomes L first; otherwise "5MS" would be read as 5 minutes
    // followed by a bare S.
    for (size_t pos = valuePart.find("MS"); pos != std::string::npos; pos = valuePart.find("MS"))
        valuePart.replace(pos, 2, "L");

    std::string parts[5];
    if (!RE2::FullMatch(valuePart, IECTYPE_TIME_literalvalue_RE(), &parts[0], &parts[1],
                        &parts[2], &parts[3], &parts[4]))
        return R8K2_PIEC_ERR_GRAMMAR;

    // limit[0] is never consulted because the largest unit present is not range-checked: "T#75m"
    // is accepted, while "T#1h_75m" is not.
    static const long long factor[5] = {kMsPerDay, kMsPerHour, kMsPerMinute, kMsPerSecond, 1};
    static const unsigned long long limit[5] = {0, 23, 59, 59, 999};
    bool present[5];
    std::string numbers[5];
    int last = -1;
    for (int i = 0; i < 5; ++i) {
        present[i] = !parts[i].empty();
        if (present[i]) last = i;
    }
    // At least one unit: "T#_" is no duration.
    if (last < 0) return R8K2_PIEC_ERR_GRAMMAR;

    bool wellFormed = true;
    bool largerPresent = false;
    // Only the last unit present may carry a fraction, and every unit after the first present must
    // stay within its range. DecimalAbove also rejects "T#1h_59.5m", because 59.5 exceeds 59.
    for (int i = 0; i < 5; ++i) {
        if (!present[i]) continue;
        numbers[i] = parts[i].substr(0, parts[i].size() - 1);
        if (!IsTimeNumber(numbers[i])) wellFormed = false;
        if (numbers[i].find('.') != std::string::npos && i != last) wellFormed = false;
        if (wellFormed && largerPresent && DecimalAbove(numbers[i], limit[i])) wellFormed = false;
        largerPresent = true;
    }
    if (!wellFormed) {
        R8K2_LOG_printf(1,
                        "Error PIEC: R8K2_PIEC_ParseType() - TIME literal (%s) is ill formed: only "
                        "least significant unit can be specified as real\n",
                        literal);
        return R8K2_PIEC_ERR_TIME_FORMAT;
    }

    // Any single part beyond this bound overflows the 32-bit result; it also keeps the sum far
    // from the limits of 64-bit integers.
    const unsigned long long partBound = 1000000000000ULL;
    long long sum = 0;
    bool overflow = false;
    for (int i = 0; i < 5 && !overflow; ++i) {
        unsigned long long part = 0;
        if (!ScaledDecimal(numbers[i], (unsigned long long)factor[i], partBound, &part))
            overflow = true;
        sum += (long long)part;
    }
    const bool negative = !minus.empty();
    // Uses the 4-byte signed limits: T#24d_20h_31m_23s_647ms, which is 2147483647 ms, is the
    // largest accepted value, and a negative duration may reach one more in magnitude.
    if (overflow || !CheckIntRawValue(10, std::to_string(sum), 4, true, negative)) {
        R8K2_LOG_printf(1, "Error PIEC: R8K2_PIEC_ParseType() - integer (%s) value overflow (%s%s)\n",
                        type, minus.c_str(), upper.c_str());
        return R8K2_PIEC_ERR_RANGE;
    }
    *value = negative ? -sum : sum;
    return R8K2_SUCCESS;
}

// Every field is bounded as a digit string before conversion, so long digit runs cannot wrap;
// YMDToDate then enforces year 1..5000 and the real month lengths.
R8K2_ERR_t R8K2_PIEC_ParseIecValue_DATE(const char *literal, long long *value)
{
    std::string upper = CapitalizeString(literal);
    std::string keyword, y, m, d;
    if (!RE2::FullMatch(upper, IECTYPE_DATE_literal_RE(), &keyword, &y, &m, &d))
        return R8K2_PIEC_ERR_GRAMMAR;
    unsigned long long year = 0, month = 0, day = 0;
    unsigned long days = 0;
    bool ok = DigitsToUnsigned(y, 99999, &year) && DigitsToUnsigned(m, 99, &month) &&
              DigitsToUnsigned(d, 99, &day) &&
              YMDToDate(&days, (unsigned)year, (unsigned)month, (unsigned)day);
    if (!ok) {
        R8K2_LOG_printf(1, "Error PIEC: R8K2_PIEC_ParseType() - date (%s) value overflow\n",
                        literal);
        return R8K2_PIEC_ERR_RANGE;
    }
    *value = (long long)days;
    return R8K2_SUCCESS;
}

// The fraction is padded on the right to three digits, so ".5" means 500 ms: TOD#1:2:3.4 gives
// (3600 + 120 + 3) * 1000 + 400 = 3723400. Hours above 23, or minutes or seconds above 59, are
// rejected.
R8K2_ERR_t R8K2_PIEC_ParseIecValue_TIME_OF_DAY(const char *literal, long long *value)
{
    std::string upper = CapitalizeString(literal);
    std::string keyword, h, m, s, fraction;
    if (!RE2::FullMatch(upper, IECTYPE_TOD_literal_RE(), &keyword, &h, &m, &s, &fraction))
        return R8K2_PIEC_ERR_GRAMMAR;
    unsigned hours = (unsigned)atoi(h.c_str());
    unsigned minutes = (unsigned)atoi(m.c_str());
    unsigned seconds = (unsigned)atoi(s.c_str());
    std::string msDigits = fraction.empty() ? std::string() : fraction.substr(1);
    msDigits.resize(3, '0');
    unsigned ms = (unsigned)atoi(msDigits.c_str());
    if (hours > 23 || minutes > 59 || seconds > 59) {
        R8K2_LOG_printf(1, "Error PIEC: R8K2_PIEC_ParseType() - time of day (%s) value overflow\n",
                        literal);
        return R8K2_PIEC_ERR_RANGE;
    }
    *value = (long long)(((hours * 3600u + minutes * 60u + seconds) * 1000u) + ms);
    return R8K2_SUCCESS;
}

// Rebuilds a DATE and a TOD literal from the captured fields and reuses their parsers, so both
// halves obey the same range checks and log the same messages.
R8K2_ERR_t R8K2_PIEC_ParseIecValue_DATE_AND_TIME(const char *literal, long long *date,
                                                 long long *timeOfDay)
{
    std::string upper = CapitalizeString(literal);
    std::string keyword, y, mo, d, h, mi, s, fraction;
    if (!RE2::FullMatch(upper, IECTYPE_DT_literal_RE(), &keyword, &y, &mo, &d, &h, &mi, &s,
                        &fraction))
        return R8K2_PIEC_ERR_GRAMMAR;
    std::string dateLiteral = "D#" + y + "-" + mo + "-" + d;
    R8K2_ERR_t err = R8K2_PIEC_ParseIecValue_DATE(dateLiteral.c_str(), date);
    if (err != R8K2_SUCCESS) return err;
    std::string todLiteral = "TOD#" + h + ":" + mi + ":" + s + fraction;
    return R8K2_PIEC_ParseIecValue_TIME_OF_DAY(todLiteral.c_str(), timeOfDay);
}

// The pattern is greedy, so the content runs from the first quote to the last one, and inner
// quotes need no escaping to match. Each byte is one character.
R8K2_ERR_t R8K2_PIEC_ParseIecValue_STRING(const char *literal, unsigned short *characters,
                                          std::vector<unsigned char> &bytes)
{
    std::string prefix, content;
    if (!RE2::FullMatch(literal, IECTYPE_STRING_literal_RE(), &prefix, &content))
        return R8K2_PIEC_ERR_GRAMMAR;
    std::vector<unsigned> codes(content.begin(), content.end());
    // char may be signed, so bytes from 0x80 would widen to huge values; masking keeps each code
    // in 0..255.
    for (unsigned &c : codes) c &= 0xFF;
    return ParseStringContent(codes, false, characters, bytes);
}

// Content is decoded as UTF-8, and each code point becomes one character of two bytes.
R8K2_ERR_t R8K2_PIEC_ParseIecValue_WSTRING(const char *literal, unsigned short *characters,
                                           std::vector<unsigned char> &bytes)
{
    std::string prefix, content;
    if (!RE2::FullMatch(literal, IECTYPE_WSTRING_literal_RE(), &prefix, &content))
        return R8K2_PIEC_ERR_GRAMMAR;
    // Text that is not UTF-8 has no characters to take.
    if (utf8::find_invalid(content.begin(), content.end()) != content.end())
        return R8K2_PIEC_ERR_ESCAPE;
    std::vector<unsigned> codes;
    for (std::string::iterator it = content.begin(); it != content.end();)
        codes.push_back((unsigned)utf8::next(it, content.end()));
    return ParseStringContent(codes, true, characters, bytes);
}

// On success, *encodedSize is the number of image bytes written; for strings AssembleString
// replaces the declared count stored first.
R8K2_ERR_t R8K2_PIEC_ParseIecValue(const char *type, const char *literal, unsigned bigEndian,
                                   unsigned bufferLength, unsigned *encodedSize,
                                   unsigned char *buffer)
{
    // Returns -3 and names the first null parameter in the log.
    if (type == nullptr || literal == nullptr || encodedSize == nullptr || buffer == nullptr) {
        R8K2_LOG_printf(1, "Error PIEC: R8K2_PIEC_ParseIecValue() - parameter %s isn't valid\n",
                        type == nullptr       ? "type"
                        : literal == nullptr  ? "literal"
                        : encodedSize == nullptr ? "encodedSize"
                                                 : "buffer");
        return -3;
    }
    unsigned size = 0;
    bool isSigned = false;
    R8K2_IECTypes_t category;
    if (CheckIecType(type, &size, &isSigned, &category) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error PIEC: R8K2_PIEC_ParseType() - Wrong IEC type error: %s\n", type);
        return R8K2_PIEC_ERR_TYPE;
    }
    *encodedSize = size;
    if (bufferLength < size) {
        R8K2_LOG_printf(1,
                        "Error PIEC: R8K2_PIEC_ParseType() - buffer length %u is too small for %s, "
                        "whose size is %u\n",
                        bufferLength, type, size);
        return R8K2_PIEC_ERR_BUFFER;
    }
    // The whole buffer is cleared, so every byte after the value, and any padding of a string, is
    // zero.
    memset(buffer, 0, bufferLength);
    // The parsers compare typed prefixes against this blank-free text, so a type given as "D INT"
    // still accepts DINT#5.
    const std::string cleanType = TypeText(type);
    long long value = 0;
    R8K2_ERR_t err = R8K2_SUCCESS;
    switch (category) {
    case R8K2_IEC_ANY_INT:
        err = R8K2_PIEC_ParseIecValue_INT(literal, cleanType.c_str(), size, isSigned, &value);
        break;
    case R8K2_IEC_BOOL: err = R8K2_PIEC_ParseIecValue_BOOL(literal, cleanType.c_str(), &value); break;
    case R8K2_IEC_REAL: err = R8K2_PIEC_ParseIecValue_REAL(literal, size, &value); break;
    case R8K2_IEC_TIME: err = R8K2_PIEC_ParseIecValue_TIME(literal, cleanType.c_str(), &value); break;
    case R8K2_IEC_DATE: err = R8K2_PIEC_ParseIecValue_DATE(literal, &value); break;
    case R8K2_IEC_TOD: err = R8K2_PIEC_ParseIecValue_TIME_OF_DAY(literal, &value); break;
    // The two words are written separately, each 4 bytes in the requested order: the day count at
    // offset 0 and the milliseconds at offset 4.
    case R8K2_IEC_DT: {
        long long timeOfDay = 0;
        err = R8K2_PIEC_ParseIecValue_DATE_AND_TIME(literal, &value, &timeOfDay);
        if (err != R8K2_SUCCESS) return err;
        R8K2_PIEC_PopulateOutput(&value, bigEndian, 4, buffer);
        R8K2_PIEC_PopulateOutput(&timeOfDay, bigEndian, 4, buffer + 4);
        return R8K2_SUCCESS;
    }
    // Strings build their own header and length checks, so they return directly and skip the
    // scalar write below.
    case R8K2_IEC_STRING:
    case R8K2_IEC_WSTRING:
        return AssembleString(type, literal, bigEndian, size, category == R8K2_IEC_WSTRING,
                              bufferLength, encodedSize, buffer);
    }
    if (err != R8K2_SUCCESS) return err;
    // size comes from the table, so a REAL writes 4 bytes of float bits and an LREAL 8.
    R8K2_PIEC_PopulateOutput(&value, bigEndian, size, buffer);
    return R8K2_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Printing

std::string GetDateString(bool bigEndian, const unsigned char *image)
{
    // The day count is unsigned and printed with at least four year digits, so the result parses
    // back with the DATE pattern when the year is within 1..5000.
    long long year;
    unsigned month, day;
    DateFromDays(ReadImage(image, 4, bigEndian), &year, &month, &day);
    return Format("D#%04lld-%02u-%02u", year, month, day);
}

R8K2_ERR_t R8K2_PIEC_PrintIecValue_TIME(unsigned bigEndian, const unsigned char *image,
                                        unsigned size, char *text)
{
    // The 32-bit image is sign-extended, so FF FF FF FF reads as -1 ms.
    long long v = (int32_t)(uint32_t)ReadImage(image, 4, bigEndian != 0);
    std::string out = "T#";
    if (v == 0) {
        out += "0ms";
    } else {
        if (v < 0) out += '-';
        // Taking the magnitude in 64 bits means -2147483648 causes no overflow.
        long long magnitude = v < 0 ? -v : v;
        static const long long factor[5] = {kMsPerDay, kMsPerHour, kMsPerMinute, kMsPerSecond, 1};
        static const char *const unit[5] = {"d", "h", "m", "s", "ms"};
        bool first = true;
        // Zero units are skipped: -90061001 prints as T#-1d_1h_1m_1s_1ms. Units are lower-case,
        // and the TIME parser upper-cases them when reading back.
        for (int i = 0; i < 5; ++i) {
            long long part = magnitude / factor[i];
            magnitude %= factor[i];
            if (part == 0) continue;
            if (!first) out += '_';
            out += std::to_string(part) + unit[i];
            first = false;
        }
    }
    CopyOut(out, size, text);
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_PIEC_PrintIecValue_TIME_OF_DAY(unsigned bigEndian, const unsigned char *image,
                                               unsigned size, char *text)
{
    // The milliseconds are not reduced modulo a day, so an image above 86399999 prints 24 hours or
    // more.
    CopyOut(TimeOfDayText(ReadImage(image, 4, bigEndian != 0)), size, text);
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_PIEC_PrintIecValue_DATE_AND_TIME(unsigned bigEndian, const unsigned char *image,
                                                 unsigned size, char *text)
{
    // Drops "D#" and "TOD#" from the two parts, giving DT#YYYY-MM-DD-hh:mm:ss[.fff] as the DT
    // pattern expects.
    std::string out = "DT#" + GetDateString(bigEndian != 0, image).substr(2) + "-" +
                      TimeOfDayText(ReadImage(image + 4, 4, bigEndian != 0)).substr(4);
    CopyOut(out, size, text);
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_PIEC_PrintIecValue_STRING(std::string type, unsigned bigEndian,
                                          const unsigned char *image, unsigned size, char *text)
{
    return PrintString(type, bigEndian, image, size, text, false);
}

R8K2_ERR_t R8K2_PIEC_PrintIecValue_WSTRING(std::string type, unsigned bigEndian,
                                           const unsigned char *image, unsigned size, char *text)
{
    return PrintString(type, bigEndian, image, size, text, true);
}

R8K2_ERR_t R8K2_PIEC_PrintIecValue(const char *type, unsigned bigEndian, const unsigned char *image,
                                   unsigned size, char *text)
{
    // text may be null only when size is 0, which makes CopyOut write nothing.
    if (type == nullptr || image == nullptr || (text == nullptr && size > 0)) {
        R8K2_LOG_printf(1, "Error PIEC: R8K2_PIEC_PrintIecValue() - parameter %s isn't valid\n",
                        type == nullptr ? "type" : image == nullptr ? "image" : "text");
        return -3;
    }
    // Names are compared exactly after removing blanks, so TIME and TIME_OF_DAY go to their own
    // printers.
    const std::string clean = TypeText(type);
    const bool be = bigEndian != 0;
    if (StartsWith(clean, "WSTRING"))
        return R8K2_PIEC_PrintIecValue_WSTRING(clean, bigEndian, image, size, text);
    if (StartsWith(clean, "STRING"))
        return R8K2_PIEC_PrintIecValue_STRING(clean, bigEndian, image, size, text);
    if (clean == "TIME") return R8K2_PIEC_PrintIecValue_TIME(bigEndian, image, size, text);
    if (clean == "TIME_OF_DAY") return R8K2_PIEC_PrintIecValue_TIME_OF_DAY(bigEndian, image, size, text);
    if (clean == "DATE_AND_TIME")
        return R8K2_PIEC_PrintIecValue_DATE_AND_TIME(bigEndian, image, size, text);
    if (clean == "DATE") {
        CopyOut(GetDateString(be, image), size, text);
        return R8K2_SUCCESS;
    }
    // Only the first byte is read; any nonzero value prints TRUE.
    if (clean == "BOOL") {
        CopyOut(image[0] != 0 ? "TRUE" : "FALSE", size, text);
        return R8K2_SUCCESS;
    }
    // %e prints one digit, a point and six more digits, so 1.5 appears as 1.500000e+00, and the
    // REAL parser reads it back.
    if (clean == "REAL" || clean == "LREAL") {
        CNumericLocale cLocale;
        if (clean == "REAL") {
            float f;
            uint32_t bits = (uint32_t)ReadImage(image, 4, be);
            memcpy(&f, &bits, sizeof f);
            CopyOut(Format("%e", (double)f), size, text);
        } else {
            double d;
            uint64_t bits = ReadImage(image, 8, be);
            memcpy(&d, &bits, sizeof d);
            CopyOut(Format("%le", d), size, text);
        }
        return R8K2_SUCCESS;
    }
    // Scans only the integer rows; the image size comes from the table, not from the size
    // argument, which is the text buffer's length.
    for (const IecTypeRow &row : ieclib_type_table) {
        if (row.category != R8K2_IEC_ANY_INT || clean != row.name) continue;
        unsigned long long raw = ReadImage(image, row.size, be);
        std::string out;
        if (row.isSigned) {
            // The shift is 56 for SINT, so 0x80 becomes -128; for 8-byte types it is 0 and the
            // cast alone gives the sign.
            unsigned shift = 64 - 8 * row.size;
            // Sign-extend the low bytes through the top of the 64-bit word.
            long long v = (long long)(raw << shift) >> shift;
            out = std::to_string(v);
        } else {
            out = std::to_string(raw);
        }
        CopyOut(out, size, text);
        return R8K2_SUCCESS;
    }
    // A type that has no printer leaves the text as it was.
    return R8K2_SUCCESS;
}

// An upper bound on the printed text for this image: each STRING character prints as at most 3
// characters ($hh) and each WSTRING character as at most 5 ($hhhh). The fixed addition covers the
// quotes and the terminator, and the count comes from the header's declared length.
unsigned R8K2_PIEC_GetCharactersAmountForVariablePrint(const char *type, unsigned bigEndian,
                                                        const unsigned char *image)
{
    if (type == nullptr || image == nullptr) return 64;
    const std::string clean = TypeText(type);
    const bool wide = StartsWith(clean, "WSTRING");
    // Only a string image has a header: a one-byte scalar must not be read beyond its byte.
    if (!wide && !StartsWith(clean, "STRING")) return 64;
    // The declared-length word follows bigEndian, like the header written by AssembleString.
    unsigned n = (unsigned)ReadImage(image, 2, bigEndian != 0);
    return wide ? 5 * n + 10 : 3 * n + 9;
}

// The same bound as above, taken from the declared length in the type text: STRING(10) gives 3 *
// 10 + 9 = 39, and a bare STRING uses the default length.
unsigned R8K2_PIEC_GetCharactersUpperLimitFromTypeOnly(const char *type)
{
    if (type == nullptr) return 64;
    const std::string clean = TypeText(type);
    const bool wide = StartsWith(clean, "WSTRING");
    if (!wide && !StartsWith(clean, "STRING")) return 64;
    R8K2_IECTypes_t category;
    unsigned n = 0;
    // A declaration too long to encode still gets a bound that covers any header.
    if (GetStringSizeAndIECTypeFromTypeDeclaration(clean, &category, &n) != R8K2_SUCCESS)
        n = R8K2_PIEC_MAX_STRING_LENGTH;
    return wide ? 5 * n + 10 : 3 * n + 9;
}
