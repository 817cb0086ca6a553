/*
 * Tests the IEC literal codec. R8K2_PIEC_ParseIecValue turns a type text and a literal into a byte
 * image, and R8K2_PIEC_PrintIecValue turns an image back into literal text; the type-info and
 * print-bound helpers around them are tested too. Small helpers wrap the C calls: Parse prefills a
 * buffer and trims it to the encoded length, Print hands the printer a zeroed text, Hex renders
 * bytes for readable comparisons, and LittleEndian builds images. Each test runs in a fixture that
 * sends the library log to a per-test temporary file, so a test can assert exactly what a failure
 * logs, if anything. Most tests are case tables; later ones check limits, buffer bounds, locale
 * independence and seeded print-then-parse round trips.
 */
#include "R8K2_PIEC.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "R8K2_log_file_lnx.h"
#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Renders bytes as two-digit uppercase hex separated by blanks, e.g. {0x1F, 0xAB} gives "1F AB";
// an empty vector gives "". Tests compare these strings so a mismatch shows both images readably.
std::string Hex(const Bytes &bytes)
{
    std::string out;
    // Four bytes hold the widest piece: a blank, two digits and the terminator.
    char pair[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Only the first byte is written without a leading blank, so the text has no leading or
        // trailing space.
        snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += pair;
    }
    return out;
}

// Outcome of one Parse; on error bytes stays empty and only err is meaningful.
struct ParseResult {
    R8K2_ERR_t err;
    Bytes bytes;
};

// Encodes literal as type into a buffer of bufferLength bytes and returns just the encoded bytes.
// The buffer starts filled with 0xAA, so any byte the parser leaves unwritten shows in the result
// instead of passing as zero. The default of 300 is roomy enough for an undimensioned STRING,
// which needs space for its whole declared storage.
ParseResult Parse(const std::string &type, const std::string &literal, unsigned bigEndian = 0,
                  unsigned bufferLength = 300)
{
    Bytes buffer(bufferLength, 0xAA);
    unsigned encoded = 0;
    R8K2_ERR_t err = R8K2_PIEC_ParseIecValue(type.c_str(), literal.c_str(), bigEndian,
                                             bufferLength, &encoded, buffer.data());
    // On failure the buffer content is not inspected.
    if (err != R8K2_SUCCESS) return {err, {}};
    // Trim to the count the parser reports; the parser zeroes the bytes past it (see
    // BufferLengthAndZeroing), but they are not part of the image.
    buffer.resize(encoded);
    return {err, buffer};
}

// Prints image as type into a text of size characters and returns it. size includes the
// terminator, so output can be cut; e.g. LINT with size 5 yields "-922".
std::string Print(const std::string &type, const Bytes &image, unsigned bigEndian = 0,
                  unsigned size = 256, R8K2_ERR_t *err = nullptr)
{
    // One spare byte past size, with the whole vector zeroed, keeps the result terminated even
    // when the printer writes nothing, as for size 0 or an unknown type.
    std::vector<char> text(size + 1, '\0');
    R8K2_ERR_t e = R8K2_PIEC_PrintIecValue(type.c_str(), bigEndian, image.data(), size, text.data());
    // err is optional; callers that only want the text pass nothing.
    if (err != nullptr) *err = e;
    return text.data();
}

// Builds a size-byte image with the least significant byte first, e.g. (0x1234, 2) gives {0x34,
// 0x12}. Bits above 8*size are dropped, so callers can pass a full 64-bit random value for a
// smaller type.
Bytes LittleEndian(unsigned long long v, unsigned size)
{
    Bytes b(size);
    for (unsigned i = 0; i < size; ++i) b[i] = (unsigned char)(v >> (8 * i));
    return b;
}

// Every test logs into its own file so that messages can be checked and the console stays quiet.
class PiecTest : public ::testing::Test {
protected:
    // Logging is set up before each test body, so every library call in the test writes to this
    // test's own file.
    void SetUp() override
    {
        R8K2_LOG_SetVerboseLevel(1);
        // TempDir is a fixture member, so each test gets a fresh directory and starts with no log.
        R8K2_LOG_SetLogFilePath(dir_.file("marlin.log").c_str());
    }
    // Whole content of the log, or an empty string when nothing has been written and the file does
    // not exist.
    std::string Log() const
    {
        return qx5test::FileExists(dir_.file("marlin.log")) ? qx5test::ReadFile(dir_.file("marlin.log"))
                                                            : std::string();
    }
    qx5test::TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// Type recognition

TEST_F(PiecTest, TypeRecognition)
{
    // One expectation per type text: the status both type queries must return and, on success, the
    // image size in bytes and the category. In failing rows category is a placeholder and is never
    // compared.
    struct Case {
        const char *type;
        R8K2_ERR_t err;
        unsigned size;
        R8K2_IECTypes_t category;
    } cases[] = {
        {"BOOL", 0, 1, R8K2_IEC_BOOL},
        {"BYTE", 0, 1, R8K2_IEC_ANY_INT},
        {"LWORD", 0, 8, R8K2_IEC_ANY_INT},
        {"UDINT", 0, 4, R8K2_IEC_ANY_INT},
        {"LREAL", 0, 8, R8K2_IEC_REAL},
        {"TIME", 0, 4, R8K2_IEC_TIME},
        {"DATE", 0, 4, R8K2_IEC_DATE},
        {"TIME_OF_DAY", 0, 4, R8K2_IEC_TOD},
        {"DATE_AND_TIME", 0, 8, R8K2_IEC_DT},
        {"U DINT", 0, 4, R8K2_IEC_ANY_INT},
        {"\tINT ", 0, 2, R8K2_IEC_ANY_INT},
        {"STRING", 0, 256, R8K2_IEC_STRING},
        {"STRING[32]", 0, 32, R8K2_IEC_STRING},
        {"STRING(20]", 0, 20, R8K2_IEC_STRING},
        {"STRING[]", 0, 256, R8K2_IEC_STRING},
        {"STRING[65535]", 0, 65535, R8K2_IEC_STRING},
        {"WSTRING(8)", 0, 8, R8K2_IEC_WSTRING},
        {"WSTRING", 0, 256, R8K2_IEC_WSTRING},
        {"int", -128, 0, R8K2_IEC_ANY_INT},
        {"DATE_TIME", -128, 0, R8K2_IEC_ANY_INT},
        {"STRING[12", -128, 0, R8K2_IEC_ANY_INT},
        {"STRING[65536]", -128, 0, R8K2_IEC_ANY_INT},
        {"STRING[99999999999999999999]", -128, 0, R8K2_IEC_ANY_INT},
        {"", -128, 0, R8K2_IEC_ANY_INT},
    };
    // CheckIecTypeValidity and GetTypeInfo are held to the same status, so the two cannot disagree
    // on a type text. The rows show the rules: blanks and tabs anywhere are ignored ("U DINT",
    // "\tINT "), names are case sensitive ("int" fails), an undimensioned or empty-bracketed
    // STRING or WSTRING has 256 characters, 65535 is the largest length, and the brackets need not
    // match ("STRING(20]").
    for (const Case &c : cases) {
        unsigned size = 0;
        // Preset so that a call that leaves its outputs alone still yields defined values.
        R8K2_IECTypes_t category = R8K2_IEC_ANY_INT;
        EXPECT_EQ(R8K2_PIEC_CheckIecTypeValidity(c.type), c.err) << c.type;
        // ASSERT stops here, because after a status mismatch the size and category checks below
        // would be meaningless.
        ASSERT_EQ(R8K2_PIEC_GetTypeInfo(c.type, &size, &category), c.err) << c.type;
        // A nonzero status leaves size and category undefined, so they are skipped.
        if (c.err != 0) continue;
        EXPECT_EQ(size, c.size) << c.type;
        EXPECT_EQ(category, c.category) << c.type;
    }
    // Neither query logs, not even for the rejected rows.
    EXPECT_EQ(Log(), "") << "type validity checks never log";
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST_F(PiecTest, LiteralsEncodeToTheirByteImages)
{
    // expected is either the Hex rendering of the image or "error " followed by the status. Worked
    // example: "T#1D2H3M4S5MS" is 86400000 + 7200000 + 180000 + 4000 + 5 = 93784005 ms =
    // 0x059707C5, which little-endian gives "C5 07 97 05". A STRING image is a 2-byte declared
    // length, a 2-byte actual length, the characters and one terminator, so STRING[10] 'a$Nb' is
    // 0A 00, 03 00, 61 0A 62, 00; big-endian swaps only the two length fields.
    struct Case {
        const char *type;
        const char *literal;
        unsigned bigEndian;
        const char *expected;  // hex bytes, or "error N"
    } cases[] = {
        // integers
        {"INT", "INT#-5", 0, "FB FF"},
        {"INT", "-INT#5", 0, "error -129"},
        {"INT", "DINT#5", 0, "error -129"},
        {"SINT", "16#FF", 0, "error -131"},
        {"SINT", "-16#80", 0, "80"},
        {"SINT", "-16#81", 0, "error -131"},
        {"INT", "1_000", 0, "E8 03"},
        {"BYTE", "0x1f", 0, "1F"},
        {"BYTE", "000255", 0, "FF"},
        {"BYTE", "0256", 0, "error -131"},
        {"BYTE", "2#1", 0, "01"},
        {"BYTE", "8#7", 0, "07"},
        {"INT", "8#1634", 0, "9C 03"},
        {"UINT", "-0", 0, "error -132"},
        {"UINT", "-5", 0, "error -132"},
        {"BYTE", "-300", 0, "error -131"},
        {"INT", "+7", 0, "07 00"},
        {"int", "7", 0, "error -128"},
        {"INT", "7.0", 0, "error -129"},
        {"INT", "16#", 0, "error -129"},
        {"INT", "___", 0, "error -129"},
        {"INT", "16#__", 0, "error -129"},
        {"INT", "", 0, "error -129"},
        {"DINT", "16#12345678", 1, "12 34 56 78"},
        {"DINT", "16#12345678", 0, "78 56 34 12"},
        {"LINT", "-1", 1, "FF FF FF FF FF FF FF FF"},
        {"SINT", "-1", 1, "FF"},
        {"ULINT", "16#0000000000000000000000001", 0, "01 00 00 00 00 00 00 00"},
        {"WORD", "2#0000_0000_0000_0000_1", 0, "01 00"},
        {"UINT", "uint#65535", 0, "FF FF"},
        {"U INT", "UINT#1", 0, "01 00"},
        // BOOL
        {"BOOL", "TRUE", 0, "01"},
        {"BOOL", "false", 0, "00"},
        {"BOOL", "1", 0, "01"},
        {"BOOL", "BOOL#0", 0, "00"},
        {"BOOL", "2", 0, "error -129"},
        {"BOOL", "YES", 0, "error -129"},
        // REAL
        {"REAL", "1.5", 0, "00 00 C0 3F"},
        {"REAL", "1.5", 1, "3F C0 00 00"},
        {"REAL", "-2e1", 0, "00 00 A0 C1"},
        {"REAL", "1e39", 0, "00 00 80 7F"},
        {"REAL", "1.", 0, "error -129"},
        {"REAL", ".5", 0, "error -129"},
        {"REAL", "REAL#1.5", 0, "error -129"},
        {"LREAL", "-2.5e3", 0, "00 00 00 00 00 88 A3 C0"},
        {"LREAL", "0.1", 1, "3F B9 99 99 99 99 99 9A"},
        // TIME
        {"TIME", "T#1D2H3M4S5MS", 0, "C5 07 97 05"},
        {"TIME", "T#5MS", 0, "05 00 00 00"},
        {"TIME", "time#5ms", 0, "05 00 00 00"},
        {"TIME", "T#1.5H", 0, "C0 65 52 00"},
        {"TIME", "T#1.5H30M", 0, "error -133"},
        {"TIME", "T#1D24H", 0, "error -133"},
        {"TIME", "T#1H60M", 0, "error -133"},
        {"TIME", "T#1M60S", 0, "error -133"},
        {"TIME", "T#1S1000MS", 0, "error -133"},
        {"TIME", "T#1.2.3S", 0, "error -133"},
        {"TIME", "T#25H", 0, "80 4A 5D 05"},
        {"TIME", "T#90S", 0, "90 5F 01 00"},
        {"TIME", "T#-1S", 0, "18 FC FF FF"},
        {"TIME", "T#-1S", 1, "FF FF FC 18"},
        {"TIME", "T#1_000MS", 0, "E8 03 00 00"},
        {"TIME", "T#1M5MS", 0, "65 EA 00 00"},
        {"TIME", "T#H", 0, "00 00 00 00"},
        {"TIME", "T#24D21H", 0, "error -131"},
        {"TIME", "T#24D20H31M23S647MS", 0, "FF FF FF 7F"},
        {"TIME", "T#-24D20H31M23S648MS", 0, "00 00 00 80"},
        {"TIME", "T#24D20H31M23S648MS", 0, "error -131"},
        {"TIME", "T#99999999999999999999999999999999999999999999D", 0, "error -131"},
        // Every in-range literal is exact: no number goes through a single-precision float.
        {"TIME", "T#100000001MS", 0, "01 E1 F5 05"},
        {"TIME", "T#2147483647MS", 0, "FF FF FF 7F"},
        {"TIME", "T#-2147483648MS", 0, "00 00 00 80"},
        {"TIME", "T#2147483648MS", 0, "error -131"},
        {"TIME", "T#16777217MS", 1, "01 00 00 01"},
        {"TIME", "T#0.0045S", 0, "05 00 00 00"},      // 4.5 ms, the half rounds away from zero
        {"TIME", "T#-0.0045S", 0, "FB FF FF FF"},
        {"TIME", "T#0.0044999S", 0, "04 00 00 00"},
        {"TIME", "T#596.523H", 0, "B0 FC FF 7F"},      // 2147482800 ms
        {"TIME", "T#24.855134803D", 0, "FF FF FF 7F"}, // 2147483646.9792 ms
        {"TIME", "T#24.85513481D", 0, "error -131"},
        {"TIME", "T#119.9999916M", 0, "FF DC 6D 00"},  // 7199999.496 ms
        {"TIME", "T#1D23.5H", 0, "error -133"},
        {"TIME", "T#1D23.0H", 0, "80 C9 15 0A"},
        {"TIME", "T#1S999.9MS", 0, "error -133"},
        {"TIME", "T#.5S", 0, "F4 01 00 00"},
        {"TIME", "T#5", 0, "error -129"},
        {"TIME", "T#5S1M", 0, "error -129"},
        {"TIME", "T#1MSS", 0, "error -129"},
        {"TIME", "T#_", 0, "error -129"},
        {"TIME", "T#1X", 0, "error -129"},
        {"TIME", "5S", 0, "error -129"},
        // DATE
        {"DATE", "D#1970-01-01", 0, "3A F9 0A 00"},
        {"DATE", "DATE#0001-01-01", 0, "00 00 00 00"},
        {"DATE", "D#2000-01-01", 1, "00 0B 24 07"},
        {"DATE", "D#2001-02-29", 0, "error -131"},
        {"DATE", "D#0000-01-01", 0, "error -131"},
        {"DATE", "D#5001-01-01", 0, "error -131"},
        {"DATE", "D#2000-13-01", 0, "error -131"},
        {"DATE", "D#2000-00-10", 0, "error -131"},
        {"DATE", "D#2000-03-00", 0, "error -131"},
        {"DATE", "D#2000-02-29", 0, "42 24 0B 00"},
        {"DATE", "D#2100-02-29", 0, "error -131"},
        {"DATE", "D#99999999999999999999-01-01", 0, "error -131"},
        {"DATE", "D#2000-1-01", 0, "error -129"},
        // TIME_OF_DAY
        {"TIME_OF_DAY", "TOD#23:59:59.999", 0, "FF 5B 26 05"},
        {"TIME_OF_DAY", "TIME_OF_DAY#0:0:0", 0, "00 00 00 00"},
        {"TIME_OF_DAY", "TOD#00:00:00.5", 0, "F4 01 00 00"},
        {"TIME_OF_DAY", "TOD#00:00:00.05", 0, "32 00 00 00"},
        {"TIME_OF_DAY", "TOD#00:00:01.", 0, "E8 03 00 00"},
        {"TIME_OF_DAY", "TOD#24:00:00", 0, "error -131"},
        {"TIME_OF_DAY", "TOD#12:60:00", 0, "error -131"},
        {"TIME_OF_DAY", "TOD#12:00:60", 0, "error -131"},
        {"TIME_OF_DAY", "TOD#12:00:00.1234", 0, "error -129"},
        // DATE_AND_TIME
        {"DATE_AND_TIME", "DT#2000-01-01-00:00:00", 0, "07 24 0B 00 00 00 00 00"},
        {"DATE_AND_TIME", "DT#2000-01-01-00:00:01.5", 1, "00 0B 24 07 00 00 05 DC"},
        {"DATE_AND_TIME", "DATE_AND_TIME#1970-01-01-23:59:59", 0, "3A F9 0A 00 18 58 26 05"},
        {"DATE_AND_TIME", "DT#2001-02-29-00:00:00", 0, "error -131"},
        {"DATE_AND_TIME", "DT#2000-01-01-24:00:00", 0, "error -131"},
        {"DATE_AND_TIME", "DT#2000-01-01", 0, "error -129"},
        // STRING
        {"STRING[10]", "'a$Nb'", 0, "0A 00 03 00 61 0A 62 00"},
        {"STRING[10]", "'a$Nb'", 1, "00 0A 00 03 61 0A 62 00"},
        {"STRING[10]", "STRING#''", 0, "0A 00 00 00 00"},
        {"STRING[10]", "string#'x'", 0, "0A 00 01 00 78 00"},
        {"STRING[10]", "'$$$'$\"$l$n$p$r$t'", 0, "0A 00 08 00 24 27 22 0A 0A 0C 0D 09 00"},
        {"STRING[10]", "'$41$7e$ff'", 0, "0A 00 03 00 41 7E FF 00"},
        {"STRING[10]", "'it's'", 0, "0A 00 04 00 69 74 27 73 00"},
        {"STRING[10]", "'abc$'", 0, "error -134"},
        {"STRING[10]", "'$G1'", 0, "error -135"},
        {"STRING[10]", "'$4'", 0, "error -135"},
        {"STRING[10]", "abc", 0, "error -129"},
        {"STRING[10]", "\"abc\"", 0, "error -129"},
        {"STRING[2]", "'abc'", 0, "error -136"},
        {"STRING[3]", "'abc'", 0, "03 00 03 00 61 62 63 00"},
        {"STRING[0]", "''", 0, "00 00 00 00 00"},
        // WSTRING
        {"WSTRING[3]", "\"\xC3\xA4\"", 0, "03 00 01 00 E4 00 00 00"},
        {"WSTRING[3]", "\"\xC3\xA4\"", 1, "00 03 00 01 E4 00 00 00"},
        {"WSTRING[3]", "\"$20AC\"", 0, "03 00 01 00 AC 20 00 00"},
        {"WSTRING[3]", "WSTRING#\"$N'\"", 0, "03 00 02 00 0A 00 27 00 00 00"},
        {"WSTRING[3]", "\"\xF0\x9F\x98\x80\"", 0, "03 00 01 00 00 F6 00 00"},
        {"WSTRING[3]", "\"$20A\"", 0, "error -135"},
        {"WSTRING[3]", "\"$41\"", 0, "error -135"},
        {"WSTRING[3]", "\"a$\"", 0, "error -134"},
        {"WSTRING[3]", "\"\xC3\"", 0, "error -135"},
        {"WSTRING[3]", "\"\xFF\xFE\"", 0, "error -135"},
        {"WSTRING[3]", "\"$\xC3\xA4\x31\x32\x33\"", 0, "error -135"},
        {"WSTRING[3]", "'a'", 0, "error -129"},
        {"WSTRING[1]", "\"ab\"", 0, "error -136"},
    };
    // Every row uses Parse's roomy default buffer. DATE rows count days from 0001-01-01:
    // D#0001-01-01 is 0 and D#1970-01-01 is 719162, 0x0AF93A. DATE_AND_TIME is that 4-byte day
    // count followed by 4 bytes of milliseconds into the day. WSTRING characters are 2-byte units,
    // so "ä" becomes E4 00 and a character beyond 16 bits is stored as one unit.
    for (const Case &c : cases) {
        ParseResult r = Parse(c.type, c.literal, c.bigEndian);
        // std::to_string of the negative status gives text such as "error -129", matching the
        // table.
        std::string got = r.err == 0 ? Hex(r.bytes) : "error " + std::to_string(r.err);
        EXPECT_EQ(got, c.expected) << c.type << " " << c.literal << " bigEndian " << c.bigEndian;
    }
}

// Every integer type at its limits in every base: the limit passes, one beyond overflows.
TEST_F(PiecTest, IntegerLimitsInEveryBase)
{
    // Width and signedness of each integer type, which fix the limits computed below.
    struct IntType {
        const char *name;
        unsigned size;
        bool isSigned;
    } types[] = {{"BYTE", 1, false}, {"USINT", 1, false}, {"SINT", 1, true},  {"WORD", 2, false},
                 {"UINT", 2, false}, {"INT", 2, true},    {"DWORD", 4, false}, {"UDINT", 4, false},
                 {"DINT", 4, true},  {"LWORD", 8, false}, {"ULINT", 8, false}, {"LINT", 8, true}};
    // Prefix and radix of each integer notation tried; "" is plain decimal, and "16#" and "0x" are
    // both hexadecimal.
    struct Base {
        const char *prefix;
        unsigned radix;
    } bases[] = {{"", 10}, {"16#", 16}, {"0x", 16}, {"8#", 8}, {"2#", 2}};
    // Digits of v in radix, most significant first, uppercase and with no prefix; e.g. 127 is "7F"
    // in radix 16 and "1111111" in radix 2.
    auto inBase = [](unsigned long long v, unsigned radix) {
        if (v == 0) return std::string("0");
        std::string s;
        // Each division takes off the lowest digit, so each digit is inserted at the front.
        for (; v != 0; v /= radix) s.insert(s.begin(), "0123456789ABCDEF"[v % radix]);
        return s;
    };
    for (const IntType &t : types) {
        const unsigned bits = 8 * t.size;
        // The largest value is 2^(bits-1)-1 for signed types and 2^bits-1 for unsigned ones. The
        // 64-bit unsigned case is written as ~0ULL because 1ULL << 64 is undefined.
        const unsigned long long max =
            t.isSigned ? (1ULL << (bits - 1)) - 1 : (bits == 64 ? ~0ULL : (1ULL << bits) - 1);
        // Magnitude of the most negative value, e.g. 128 for SINT; unsigned types have none and
        // skip the negative checks.
        const unsigned long long minMagnitude = t.isSigned ? 1ULL << (bits - 1) : 0;
        for (const Base &b : bases) {
            const std::string what = std::string(t.name) + " base " + std::to_string(b.radix);
            // The maximum itself must parse and encode to its own little-endian bytes, e.g. SINT
            // "16#7F" gives 7F.
            ParseResult top = Parse(t.name, b.prefix + inBase(max, b.radix));
            ASSERT_EQ(top.err, 0) << what;
            EXPECT_EQ(top.bytes, LittleEndian(max, t.size)) << what;
            // One beyond: for 64-bit types the digit string carries the extra digit.
            std::string beyond = (bits == 64 && !t.isSigned) ? "1" + std::string(
                                                                   inBase(max, b.radix).size(), '0')
                                                             : inBase(max + 1, b.radix);
            // For 64-bit unsigned types max + 1 wraps to 0, so beyond is "1" followed by as many
            // zeros as max has digits, a value of at least 2^64 in every base: exactly 2^64 in hex
            // and binary, 10^20 in decimal. Other types use max + 1 directly, e.g. SINT "128" or
            // "16#80".
            EXPECT_EQ(Parse(t.name, b.prefix + beyond).err, -131) << what << " " << beyond;
            // Only signed types have a negative limit to check.
            if (!t.isSigned) continue;
            // The sign goes before the prefix, e.g. "-16#80" for SINT, and the most negative value
            // must encode as its two's complement, 80 for SINT.
            ParseResult bottom = Parse(t.name, "-" + std::string(b.prefix) + inBase(minMagnitude, b.radix));
            ASSERT_EQ(bottom.err, 0) << what;
            // 0ULL - minMagnitude is the two's complement bit pattern, and LittleEndian keeps its
            // low t.size bytes.
            EXPECT_EQ(bottom.bytes, LittleEndian(0ULL - minMagnitude, t.size)) << what;
            // One past the negative limit, e.g. "-16#81" for SINT, must overflow as well.
            // minMagnitude + 1 is at most 2^63 + 1, so it cannot wrap.
            EXPECT_EQ(Parse(t.name, "-" + std::string(b.prefix) + inBase(minMagnitude + 1, b.radix)).err,
                      -131)
                << what;
        }
    }
}

TEST_F(PiecTest, BufferLengthAndZeroing)
{
    // 300 bytes of 0xAA, so any byte the parser does not touch keeps that value.
    Bytes buffer(300, 0xAA);
    unsigned encoded = 0;
    // An undimensioned STRING needs room for its declared length even when the literal is short.
    EXPECT_EQ(R8K2_PIEC_ParseIecValue("STRING", "'a'", 0, 255, &encoded, buffer.data()), -130);
    // encoded is set even on this failure, to the 256 bytes the declared storage requires.
    EXPECT_EQ(encoded, 256u);
    EXPECT_EQ(R8K2_PIEC_ParseIecValue("STRING", "'a'", 0, 256, &encoded, buffer.data()), 0);
    // 6 bytes: two 2-byte length fields, 'a' and the terminator.
    EXPECT_EQ(encoded, 6u);
    // The whole buffer is zeroed, not only the encoded part.
    for (size_t i = 6; i < 256; ++i) ASSERT_EQ(buffer[i], 0) << "byte " << i;
    // Byte 256 lies past bufferLength and keeps its fill value, so nothing is written beyond the
    // given length.
    EXPECT_EQ(buffer[256], 0xAA);

    // A 4-byte DINT does not fit in 3 bytes; scalar types are checked against the buffer length
    // too.
    EXPECT_EQ(R8K2_PIEC_ParseIecValue("DINT", "1", 0, 3, &encoded, buffer.data()), -130);
    // The declared length fits but the encoded string does not.
    EXPECT_EQ(R8K2_PIEC_ParseIecValue("STRING[4]", "'abcd'", 0, 8, &encoded, buffer.data()), -130);
    // 9 = 4 header bytes + 4 characters + 1 terminator, one more than the 8 given.
    EXPECT_EQ(encoded, 9u);
    EXPECT_EQ(R8K2_PIEC_ParseIecValue("WSTRING[4]", "\"abcd\"", 0, 13, &encoded, buffer.data()),
              -130);
    // A WSTRING needs 4 header bytes, 2 per character and a 2-byte terminator: 4 + 8 + 2 = 14.
    EXPECT_EQ(encoded, 14u);
    // Exactly the needed length is enough, so the check is not off by one.
    EXPECT_EQ(R8K2_PIEC_ParseIecValue("WSTRING[4]", "\"abcd\"", 0, 14, &encoded, buffer.data()), 0);

    // Each of the four pointer arguments is checked for null separately and gives -3.
    EXPECT_EQ(R8K2_PIEC_ParseIecValue(nullptr, "1", 0, 8, &encoded, buffer.data()), -3);
    EXPECT_EQ(R8K2_PIEC_ParseIecValue("INT", nullptr, 0, 8, &encoded, buffer.data()), -3);
    EXPECT_EQ(R8K2_PIEC_ParseIecValue("INT", "1", 0, 8, nullptr, buffer.data()), -3);
    EXPECT_EQ(R8K2_PIEC_ParseIecValue("INT", "1", 0, 8, &encoded, nullptr), -3);
}

TEST_F(PiecTest, VeryLongStringsAreRefusedWithoutHarm)
{
    // 70000 characters are more than the largest declarable length, 65535.
    const std::string content(70000, 'x');
    // The buffer is large enough for the declared storage, so the refusal comes from the length
    // check, not from buffer size.
    Bytes buffer(200000);
    unsigned encoded = 0;
    // Both string kinds return -136, the same status the case table expects when a literal is
    // longer than its declaration.
    EXPECT_EQ(R8K2_PIEC_ParseIecValue("STRING[65535]", ("'" + content + "'").c_str(), 0,
                                      (unsigned)buffer.size(), &encoded, buffer.data()),
              -136);
    EXPECT_EQ(R8K2_PIEC_ParseIecValue("WSTRING[65535]", ("\"" + content + "\"").c_str(), 0,
                                      (unsigned)buffer.size(), &encoded, buffer.data()),
              -136);
}

TEST_F(PiecTest, FailuresLogOnceWithTheirText)
{
    // logged is the exact tail expected in the log file; bufferLength lets a row force a buffer
    // that is too small.
    struct Case {
        const char *type;
        const char *literal;
        const char *logged;  // empty: nothing logged
        unsigned bufferLength = 0;  // 0: a roomy buffer
    } cases[] = {
        {"FOO", "1", "Error PIEC: R8K2_PIEC_ParseType() - Wrong IEC type error: FOO\n"},
        {"INT", "x", ""},
        {"TIME", "T#5", ""},
        {"INT", "DINT#5",
         "Error PIEC: R8K2_PIEC_ParseType() - type mismatch expected INT found DINT in variable "
         "declaration (DINT#5)\n"},
        {"SINT", "-16#81", "Error PIEC: R8K2_PIEC_ParseType() - integer (SINT) value overflow (-16#81)\n"},
        {"UINT", "-0", "Error PIEC: R8K2_PIEC_ParseType() - variable(-0) has unsigned type(UINT)\n"},
        {"TIME", "t#1d24h",
         "Error PIEC: R8K2_PIEC_ParseType() - TIME literal (t#1d24h) is ill formed: only least "
         "significant unit can be specified as real\n"},
        {"TIME", "t#25d", "Error PIEC: R8K2_PIEC_ParseType() - integer (TIME) value overflow (T#25D)\n"},
        {"DATE_AND_TIME", "DT#2001-02-29-01:00:00",
         "Error PIEC: R8K2_PIEC_ParseType() - date (D#2001-02-29) value overflow\n"},
        {"TIME_OF_DAY", "TOD#24:00:00",
         "Error PIEC: R8K2_PIEC_ParseType() - time of day (TOD#24:00:00) value overflow\n"},
        {"STRING[10]", "'abc$'",
         "Error PIEC: R8K2_PIEC_ParseType() - Invalid escape sequence detected in string: 'abc$'\n"},
        {"WSTRING[10]", "\"$G\"", "Error PIEC: R8K2_PIEC_ParseType() - Invalid wstring: \"$G\"\n"},
        {"STRING[10]", "abc", "Error PIEC: R8K2_PIEC_ParseType() - Unexpected -129: abc\n"},
        {"STRING[2]", "'abc'",
         "Error PIEC: R8K2_PIEC_ParseType() - string is declared as 2 long but has 3 characters\n"},
        {"WSTRING[2]", "\"abc\"",
         "Error PIEC: R8K2_PIEC_ParseType() - wstring is declared as 2 long but has 3 characters\n"},
        {"DINT", "1",
         "Error PIEC: R8K2_PIEC_ParseType() - buffer length 2 is too small for DINT, whose size "
         "is 4\n",
         2},
    };
    // Each row starts with no log file, so Log() sees only what this one call wrote.
    for (const Case &c : cases) {
        remove(dir_.file("marlin.log").c_str());
        // 64 bytes is enough for every type in the table; only a row that sets bufferLength gets
        // less.
        const unsigned length = c.bufferLength != 0 ? c.bufferLength : 64;
        Bytes buffer(length);
        unsigned encoded;
        // Every row is a failing parse; what matters is what the failure logs.
        EXPECT_NE(R8K2_PIEC_ParseIecValue(c.type, c.literal, 0, length, &encoded, buffer.data()), 0)
            << c.literal;
        std::string log = Log();
        // Some failures, such as an unreadable integer or TIME literal, write nothing at all.
        if (c.logged[0] == '\0') {
            EXPECT_EQ(log, "") << c.literal;
            continue;
        }
        // One line, after the time stamp.
        ASSERT_GE(log.size(), strlen(c.logged)) << c.literal << ": " << log;
        EXPECT_EQ(log.substr(log.size() - strlen(c.logged)), c.logged) << c.literal;
        // Exactly one newline, so the failure was logged once.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.literal << ": " << log;
    }
}

// ---------------------------------------------------------------------------------------------
// DATE against Python's day numbering

TEST_F(PiecTest, DatesMatchPythonOrdinals)
{
    // Reference table from the test data directory; each data line holds a date and its expected
    // day count.
    std::ifstream table(std::string(QX5_TEST_DATA_DIR) + "/iec/date_ordinals.txt");
    // If the table cannot be opened, the test fails instead of passing with zero rows.
    ASSERT_TRUE(table.is_open());
    std::string line;
    unsigned checked = 0;
    while (std::getline(table, line)) {
        // Blank lines and lines starting with '#' are skipped.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string date;
        unsigned long long days;
        // Text after the two fields is ignored.
        fields >> date >> days;
        ParseResult r = Parse("DATE", "D#" + date);
        ASSERT_EQ(r.err, 0) << date;
        // The parsed DATE image must be the table's day count, little-endian.
        EXPECT_EQ(r.bytes, LittleEndian(days, 4)) << date;
        // Printing that count must give back the same literal, so parser and printer use the same
        // calendar.
        EXPECT_EQ(Print("DATE", LittleEndian(days, 4)), "D#" + date) << days;
        // GetDateString gets true and the big-endian image of the same date, and must produce the
        // same literal.
        EXPECT_EQ(GetDateString(true, Parse("DATE", "D#" + date, 1).bytes.data()), "D#" + date);
        ++checked;
    }
    // Keeps a truncated or mostly commented table from passing with only a few rows.
    EXPECT_GT(checked, 4000u);
}

// ---------------------------------------------------------------------------------------------
// Printing

TEST_F(PiecTest, ImagesPrintAsLiterals)
{
    // Image bytes in the given byte order and the exact text the printer must produce.
    struct Case {
        const char *type;
        Bytes image;
        unsigned bigEndian;
        const char *expected;
    } cases[] = {
        {"BOOL", {2}, 0, "TRUE"},
        {"BOOL", {0}, 0, "FALSE"},
        {"INT", {0xFF, 0xFE}, 0, "-257"},
        {"INT", {0xFF, 0xFE}, 1, "-2"},
        {"WORD", {0xFF, 0xFE}, 0, "65279"},
        {"SINT", {0x80}, 0, "-128"},
        {"USINT", {0x80}, 0, "128"},
        {"BYTE", {0xFF}, 1, "255"},
        {"DINT", {0, 0, 0, 0x80}, 0, "-2147483648"},
        {"UDINT", {0, 0, 0, 0x80}, 0, "2147483648"},
        {"LINT", {0, 0, 0, 0, 0, 0, 0, 0x80}, 0, "-9223372036854775808"},
        {"ULINT", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "18446744073709551615"},
        {"LWORD", {0, 0, 0, 0, 0, 0, 0, 1}, 1, "1"},
        {"REAL", {0, 0, 0xC0, 0x3F}, 0, "1.500000e+00"},
        {"REAL", {0x3F, 0xC0, 0, 0}, 1, "1.500000e+00"},
        {"REAL", {0, 0, 0x80, 0x7F}, 0, "inf"},
        {"LREAL", {0, 0, 0, 0, 0, 0x88, 0xA3, 0xC0}, 0, "-2.500000e+03"},
        {"TIME", LittleEndian(0, 4), 0, "T#0ms"},
        {"TIME", LittleEndian(93784005, 4), 0, "T#1d_2h_3m_4s_5ms"},
        {"TIME", LittleEndian(90000000, 4), 0, "T#1d_1h"},
        {"TIME", LittleEndian((unsigned)-1000, 4), 0, "T#-1s"},
        {"TIME", LittleEndian((unsigned)-90000000, 4), 0, "T#-1d_1h"},
        {"TIME", LittleEndian(61000, 4), 0, "T#1m_1s"},
        {"TIME", LittleEndian(0x80000000u, 4), 0, "T#-24d_20h_31m_23s_648ms"},
        {"TIME", {0, 0, 0xEA, 0x60}, 1, "T#1m"},
        {"TIME_OF_DAY", LittleEndian(45296789, 4), 0, "TOD#12:34:56.789"},
        {"TIME_OF_DAY", LittleEndian(45296000, 4), 0, "TOD#12:34:56"},
        {"TIME_OF_DAY", LittleEndian(86400000, 4), 0, "TOD#24:00:00"},
        {"DATE", LittleEndian(0, 4), 0, "D#0001-01-01"},
        {"DATE", LittleEndian(719162, 4), 0, "D#1970-01-01"},
        {"DATE_AND_TIME", {0x07, 0x24, 0x0B, 0, 0, 0, 0, 0}, 0, "DT#2000-01-01-00:00:00"},
        {"DATE_AND_TIME", {0, 0x0B, 0x24, 0x07, 0, 0, 0x05, 0xDC}, 1, "DT#2000-01-01-00:00:01.500"},
        {"STRING[10]", {10, 0, 3, 0, 'a', 0x0A, 'b', 0, 0, 0, 0, 0, 0, 0, 0}, 0, "'a$0Ab'"},
        {"STRING[10]", {0, 10, 0, 4, 'i', 't', '\'', 's', 0, 0, 0, 0, 0, 0, 0}, 1, "'it$'s'"},
        {"STRING", {0, 1, 3, 0, '$', '"', 0xFF, 0}, 0, "'$$$\"$FF'"},
        {"WSTRING", {1, 0, 1, 0, 0xAC, 0x20, 0, 0}, 0, "\"$20AC\""},
        {"WSTRING[1]", {0, 1, 0, 1, 0x41, 0x00, 0, 0}, 1, "\"A\""},
        {"U DINT", {1, 0, 0, 0}, 0, "1"},
    };
    // Every row prints into 256 characters with status 0. The rows show the printed forms: any
    // nonzero BOOL byte is TRUE; INT {FF, FE} is 0xFEFF = -257 little-endian but 0xFFFE = -2
    // big-endian; REAL and LREAL use exponent form with six decimals; TIME prints lowercase units
    // joined by '_' and omits zero units (90000000 ms is "T#1d_1h"); TOD shows milliseconds only
    // when they are nonzero; in strings, $, quotes and bytes outside printable ASCII print as
    // escapes such as $0A.
    for (const Case &c : cases) {
        R8K2_ERR_t err = -1;
        EXPECT_EQ(Print(c.type, c.image, c.bigEndian, 256, &err), c.expected) << c.type << " " << c.expected;
        EXPECT_EQ(err, 0) << c.type << " " << c.expected;
    }
}

TEST_F(PiecTest, StringPrintersReportHeaderMismatches)
{
    R8K2_ERR_t err = 0;
    // Declared length 10 printed for STRING[20].
    EXPECT_EQ(Print("STRING[20]", {10, 0, 2, 0, 'o', 'k', 0}, 0, 256, &err), "'ok'");
    EXPECT_EQ(err, -136);
    // An undimensioned STRING takes its declared length from the header, so 10 is no mismatch
    // here.
    EXPECT_EQ(Print("STRING", {10, 0, 2, 0, 'o', 'k', 0}, 0, 256, &err), "'ok'");
    EXPECT_EQ(err, 0);
    // Declared length above the text size.
    EXPECT_EQ(Print("STRING", {10, 0, 2, 0, 'o', 'k', 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 8, &err), "'ok'");
    // "'ok'" fits in the 8-character text, yet the status is -136 because the header declares 10
    // characters.
    EXPECT_EQ(err, -136);
    // A corrupt header (actual above declared) prints only the declared storage; the image here
    // is exactly as long as that storage, so reading further would be caught.
    Bytes corrupt = {2, 0, 200, 0, 'a', 'b', 0};
    std::vector<char> text(64);
    // Only the two declared characters are printed, and the status reports the corrupt header.
    EXPECT_EQ(R8K2_PIEC_PrintIecValue("STRING[2]", 0, corrupt.data(), 64, text.data()), -136);
    EXPECT_STREQ(text.data(), "'ab'");
    // Declared 1 and actual 9: only one 2-byte unit, 'a', is printed.
    Bytes wide = {1, 0, 9, 0, 'a', 0, 0, 0};
    EXPECT_EQ(R8K2_PIEC_PrintIecValue("WSTRING", 0, wide.data(), 64, text.data()), -136);
    EXPECT_STREQ(text.data(), "\"a\"");
}

// A parameter save hands the printer an image exactly as large as the declared type; whatever
// header a device returns, nothing beyond it is read (each image here is its own allocation, so
// AddressSanitizer sees a read past it).
TEST_F(PiecTest, PrintersReadNoFurtherThanTheDeclaredType)
{
    // Each type with its number of characters and whether each character is a 2-byte unit;
    // "STRING(0)" is a type with no character storage at all.
    const struct {
        const char *type;
        unsigned declared;  // characters of the type
        bool wide;
    } types[] = {{"STRING[2]", 2, false}, {"STRING", 256, false}, {"WSTRING[2]", 2, true},
                 {"WSTRING", 256, true}, {"STRING(0)", 0, false}};
    // {declared, actual} header pairs written into each image: both at the 16-bit maximum, one
    // large and one small field in both orders, both just above 256, and both at 2.
    const unsigned headers[][2] = {{65535, 65535}, {300, 3}, {3, 300}, {257, 257}, {2, 2}};
    for (const auto &t : types) {
        // The image is exactly the type's storage: 4 header bytes, the characters and a terminator
        // of 1 byte (STRING) or 2 (WSTRING), e.g. 7 bytes for STRING[2] and 10 for WSTRING[2].
        const unsigned imageSize = t.wide ? 2 * t.declared + 6 : t.declared + 5;
        for (const auto &h : headers) {
            for (unsigned bigEndian = 0; bigEndian <= 1; ++bigEndian) {
                // Each image is its own heap block, so a read past imageSize leaves the
                // allocation.
                std::unique_ptr<unsigned char[]> image(new unsigned char[imageSize]);
                // 'x' fills the characters; read as a wide unit that is 0x7878, which prints as
                // "$7878".
                memset(image.get(), 'x', imageSize);
                for (unsigned field = 0; field < 2; ++field) {
                    // Field 0, the declared length, sits at offset 0 and field 1, the actual
                    // length, at offset 2; in big-endian the high byte comes first.
                    image[2 * field + (bigEndian ? 1 : 0)] = (unsigned char)h[field];
                    image[2 * field + (bigEndian ? 0 : 1)] = (unsigned char)(h[field] >> 8);
                }
                const std::string what = std::string(t.type) + " header " + std::to_string(h[0]) +
                                         "/" + std::to_string(h[1]) + (bigEndian ? " big" : "");
                // The text is sized by the library's own bound for this image, so the test also
                // checks that the bound holds whatever the header says.
                const unsigned size =
                    R8K2_PIEC_GetCharactersAmountForVariablePrint(t.type, bigEndian, image.get());
                std::vector<char> text(size, '\0');
                R8K2_ERR_t err = R8K2_PIEC_PrintIecValue(t.type, bigEndian, image.get(), size, text.data());
                // No more characters are shown than either header field or the type allows; e.g.
                // STRING[2] with header 300/3 shows "'xx'".
                const unsigned shown = std::min(std::min(h[0], h[1]), t.declared);
                std::string expected;
                for (unsigned i = 0; i < shown; ++i) expected += t.wide ? "$7878" : "x";
                expected = t.wide ? "\"" + expected + "\"" : "'" + expected + "'";
                EXPECT_EQ(std::string(text.data()), expected) << what;
                // Characters that the image cannot hold are a corrupt value, not a short one.
                if (h[1] > t.declared) {
                    EXPECT_EQ(err, -136) << what;
                }
            }
        }
    }
}

// Parser, printers and bounds read a type text alike: blanks and tabs are no part of it, and a
// declaration that cannot be read is an error, never the default length.
TEST_F(PiecTest, OneReadingOfATypeTextEverywhere)
{
    // Whitespace inside the brackets, between name and bracket, or around the whole text is
    // dropped in every reading.
    for (const char *type : {"STRING[3\t]", "STRING\t[3]", " STRING [ 3 ] ", "\tSTRING(3)"}) {
        SCOPED_TRACE(type);
        const ParseResult encoded = Parse(type, "'abc'");
        ASSERT_EQ(encoded.err, 0);
        // Tabs and blanks do not change the encoded image.
        EXPECT_EQ(Hex(encoded.bytes), "03 00 03 00 61 62 63 00");
        R8K2_ERR_t err = -1;
        EXPECT_EQ(Print(type, encoded.bytes, 0, 256, &err), "'abc'");
        EXPECT_EQ(err, 0);
        // The STRING bound is 3 per character plus 9, here 3 * 3 + 9 = 18, the same as for a plain
        // "STRING[3]".
        EXPECT_EQ(R8K2_PIEC_GetCharactersUpperLimitFromTypeOnly(type), 3u * 3 + 9);
    }
    EXPECT_EQ(Parse("WSTRING[2\t]", "\"ab\"").err, 0);
    // Trailing text, a length without brackets, an unknown name and a second dimension are each
    // rejected, not read as an undimensioned STRING.
    for (const char *type : {"STRING[3]x", "STRING3", "STRINGS", "STRING[3][4]"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(Parse(type, "'abc'").err, -128);
        EXPECT_EQ(R8K2_PIEC_CheckIecTypeValidity(type), -128);
        R8K2_ERR_t err = 0;
        // The printer also fails on these types instead of falling back to 256 characters; only
        // its status is checked.
        Print(type, {3, 0, 3, 0, 'a', 'b', 'c', 0}, 0, 256, &err);
        EXPECT_NE(err, 0);
    }
}

TEST_F(PiecTest, TextIsCutToTheBuffer)
{
    // The most negative LINT, whose text is 20 characters.
    const Bytes lint = LittleEndian(0x8000000000000000ULL, 8);
    // 21 leaves room for the sign, all 19 digits and the terminator.
    EXPECT_EQ(Print("LINT", lint, 0, 21), "-9223372036854775808");
    // size includes the terminator, so 5 gives 4 visible characters.
    EXPECT_EQ(Print("LINT", lint, 0, 5), "-922");
    // "-257" cut to 3 leaves "-2".
    EXPECT_EQ(Print("INT", {0xFF, 0xFE}, 0, 3), "-2");
    EXPECT_EQ(Print("TIME", LittleEndian(93784005, 4), 0, 6), "T#1d_");
    // A cut string keeps its opening quote and drops the closing one.
    EXPECT_EQ(Print("STRING", {5, 0, 3, 0, 'a', 'b', 'c', 0, 0, 0}, 0, 4), "'ab");

    // Preset contents that show whether a call wrote anything.
    char text[4] = {'x', 'y', 'z', '\0'};
    const Bytes one = {1, 0, 0, 0};
    // With size 0 the status is 0 and the text is left as it was.
    EXPECT_EQ(R8K2_PIEC_PrintIecValue("DINT", 0, one.data(), 0, text), 0);
    EXPECT_STREQ(text, "xyz") << "size 0 writes nothing";
    // An unknown type also returns 0, so only the unchanged text shows that nothing was printed.
    EXPECT_EQ(R8K2_PIEC_PrintIecValue("FOO", 0, one.data(), 4, text), 0);
    EXPECT_STREQ(text, "xyz") << "an unknown type leaves the text";
    // A blank inside the type name is ignored here too, so "D INT" prints as DINT.
    EXPECT_EQ(R8K2_PIEC_PrintIecValue("D INT", 0, one.data(), 4, text), 0);
    EXPECT_STREQ(text, "1");
}

TEST_F(PiecTest, PrintBufferBounds)
{
    // Declared length 20 and actual 0, first little-endian, then big-endian.
    const Bytes header = {20, 0, 0, 0};
    const Bytes headerBig = {0, 20, 0, 0};
    // STRING takes 3 per declared character plus 9: 20 * 3 + 9 = 69.
    EXPECT_EQ(R8K2_PIEC_GetCharactersAmountForVariablePrint("STRING[20]", 0, header.data()), 69u);
    // WSTRING takes 5 per character plus 10; the big-endian header declares 20, so 20 * 5 + 10 =
    // 110.
    EXPECT_EQ(R8K2_PIEC_GetCharactersAmountForVariablePrint("WSTRING", 1, headerBig.data()), 110u);
    // Non-string types get a fixed bound of 64, whatever the image holds.
    EXPECT_EQ(R8K2_PIEC_GetCharactersAmountForVariablePrint("LREAL", 0, header.data()), 64u);
    EXPECT_EQ(R8K2_PIEC_GetCharactersUpperLimitFromTypeOnly("STRING[20]"), 69u);
    // Undimensioned STRING counts 256 characters: 256 * 3 + 9 = 777.
    EXPECT_EQ(R8K2_PIEC_GetCharactersUpperLimitFromTypeOnly("STRING"), 777u);
    // WSTRING(4): 4 * 5 + 10 = 30.
    EXPECT_EQ(R8K2_PIEC_GetCharactersUpperLimitFromTypeOnly("WSTRING(4)"), 30u);
    EXPECT_EQ(R8K2_PIEC_GetCharactersUpperLimitFromTypeOnly("DATE_AND_TIME"), 64u);
    // A scalar image is only as large as its type; its bound needs no header.
    for (const char *scalar : {"BOOL", "BYTE", "SINT", "USINT", "INT", "REAL", "DATE_AND_TIME"}) {
        unsigned size;
        R8K2_IECTypes_t category;
        ASSERT_EQ(R8K2_PIEC_GetTypeInfo(scalar, &size, &category), 0);
        // The image is exactly size zeroed bytes, so computing the bound must not read a string
        // header past it.
        std::unique_ptr<unsigned char[]> image(new unsigned char[size]());
        EXPECT_EQ(R8K2_PIEC_GetCharactersAmountForVariablePrint(scalar, 0, image.get()), 64u) << scalar;
    }

    // The bound holds for the worst case: every character escaped.
    Bytes worst = {20, 0, 20, 0};
    worst.resize(4 + 20, 0x01);
    worst.push_back(0);
    unsigned bound = R8K2_PIEC_GetCharactersAmountForVariablePrint("STRING[20]", 0, worst.data());
    // 20 * 3 + 2 quotes = 62 characters, within the bound of 69.
    EXPECT_EQ(Print("STRING[20]", worst, 0, bound).size(), 62u);
    Bytes worstWide = {20, 0, 20, 0};
    // 20 units of 0x0101, each printed as the five-character escape "$0101".
    worstWide.resize(4 + 40, 0x01);
    worstWide.insert(worstWide.end(), {0, 0});
    bound = R8K2_PIEC_GetCharactersAmountForVariablePrint("WSTRING[20]", 0, worstWide.data());
    // 20 * 5 + 2 quotes = 102 characters, within the bound of 110.
    EXPECT_EQ(Print("WSTRING[20]", worstWide, 0, bound).size(), 102u);
}

// The application runs in the user's locale; literals and printed values keep the decimal point.
TEST_F(PiecTest, NumbersIgnoreADecimalCommaLocale)
{
    // Name of an installed locale whose decimal separator is a comma, or empty if there is none.
    const std::string name = qx5test::DecimalCommaLocale();
    if (name.empty()) GTEST_SKIP() << "this machine has no locale with a decimal comma (locale -a)";
    qx5test::ScopedProcessLocale locale(name);
    // If the switch failed, the checks below would run in the default locale and prove nothing.
    ASSERT_TRUE(locale.ok()) << name;
    EXPECT_EQ(Hex(Parse("REAL", "1.5").bytes), "00 00 C0 3F") << name;
    EXPECT_EQ(Hex(Parse("LREAL", "-2.5E1").bytes), "00 00 00 00 00 00 39 C0") << name;
    // 1.5 s is 1500 ms, 0x05DC, so the fraction in a TIME literal is read with '.' as well.
    EXPECT_EQ(Hex(Parse("TIME", "T#1.5S").bytes), "DC 05 00 00") << name;
    // Printing writes '.', not ','.
    EXPECT_EQ(Print("REAL", {0x00, 0x00, 0xC0, 0x3F}), "1.500000e+00") << name;
    EXPECT_EQ(Print("LREAL", {0, 0, 0, 0, 0, 0, 0x39, 0xC0}), "-2.500000e+01") << name;
}

// ---------------------------------------------------------------------------------------------
// Round trips: print, parse again, same bytes.

TEST_F(PiecTest, PrintThenParseGivesTheSameBytes)
{
    // A fixed seed makes every run draw the same values, so any failure repeats.
    std::mt19937_64 rng(20261212);
    const char *intTypes[] = {"BYTE", "WORD", "DWORD", "LWORD", "INT",   "SINT",
                              "DINT", "LINT", "UINT",  "USINT", "UDINT", "ULINT"};
    struct Gen {
        std::string type;
        std::function<Bytes(unsigned)> make;
    };
    std::vector<Gen> gens;
    for (const char *t : intTypes) {
        unsigned size;
        R8K2_IECTypes_t category;
        ASSERT_EQ(R8K2_PIEC_GetTypeInfo(t, &size, &category), 0);
        // size is captured by value, one per type; rng is captured by reference and shared by all
        // generators. LittleEndian keeps the low size bytes of each 64-bit draw, so every bit
        // pattern of the type can occur.
        gens.push_back({t, [&rng, size](unsigned) { return LittleEndian(rng(), size); }});
    }
    // Only 0 and 1: any other nonzero byte prints as TRUE and parses back as 01, not as the
    // original byte.
    gens.push_back({"BOOL", [&rng](unsigned) { return Bytes{(unsigned char)(rng() & 1)}; }});
    // Any 32-bit pattern, negative durations included.
    gens.push_back({"TIME", [&rng](unsigned) { return LittleEndian(rng(), 4); }});
    // Day counts are drawn below a fixed bound rather than over all 32 bits.
    gens.push_back({"DATE", [&rng](unsigned) { return LittleEndian(rng() % 1826212, 4); }});
    // Kept below 86400000, since that value prints as TOD#24:00:00, which the parser rejects.
    gens.push_back({"TIME_OF_DAY", [&rng](unsigned) { return LittleEndian(rng() % 86400000, 4); }});
    // A day count followed by milliseconds into the day, each drawn as for DATE and TIME_OF_DAY.
    gens.push_back({"DATE_AND_TIME", [&rng](unsigned) {
                        Bytes b = LittleEndian(rng() % 1826212, 4);
                        Bytes t = LittleEndian(rng() % 86400000, 4);
                        b.insert(b.end(), t.begin(), t.end());
                        return b;
                    }});
    gens.push_back({"STRING[40]", [&rng](unsigned) {
                        // Actual length from 0 to 40 under a declared length of 40.
                        unsigned n = rng() % 41;
                        Bytes b = {40, 0, (unsigned char)n, 0};
                        // Bytes 1 to 255, so no zero appears among the characters.
                        for (unsigned i = 0; i < n; ++i) b.push_back((unsigned char)(rng() % 255 + 1));
                        b.push_back(0);
                        return b;
                    }});
    gens.push_back({"WSTRING[20]", [&rng](unsigned) {
                        unsigned n = rng() % 21;
                        Bytes b = {20, 0, (unsigned char)n, 0};
                        for (unsigned i = 0; i < n; ++i) {
                            // Mostly printable ASCII, the rest anywhere in 16 bits except 0.
                            unsigned unit = (rng() % 2) ? 0x20 + rng() % 0x5F : 1 + rng() % 0xFFFF;
                            b.push_back((unsigned char)unit);
                            b.push_back((unsigned char)(unit >> 8));
                        }
                        // The 2-byte terminator.
                        b.insert(b.end(), {0, 0});
                        return b;
                    }});
    for (const Gen &g : gens) {
        for (unsigned bigEndian = 0; bigEndian <= 1; ++bigEndian) {
            for (unsigned i = 0; i < 300; ++i) {
                // No generator uses the index argument.
                Bytes le = g.make(i);
                // The generator writes least significant byte first; the big-endian image is the
                // parser's own big-endian output for the same literal.
                std::string text = Print(g.type, le, 0, 1024);
                // The printed text must parse back to exactly the generated bytes, headers
                // included.
                ParseResult back = Parse(g.type, text, 0);
                ASSERT_EQ(back.err, 0) << g.type << " " << text;
                ASSERT_EQ(Hex(back.bytes), Hex(le)) << g.type << " " << text;
                // The little-endian pass stops here; the big-endian pass also checks the other
                // byte order.
                if (bigEndian == 0) continue;
                ParseResult big = Parse(g.type, text, 1);
                ASSERT_EQ(big.err, 0) << g.type << " " << text;
                // Printing the big-endian image must give the same text as printing the
                // little-endian one.
                EXPECT_EQ(Print(g.type, big.bytes, 1, 1024), text) << g.type;
            }
        }
    }
    // REAL and LREAL come back to the six decimal places printed.
    for (const char *type : {"REAL", "LREAL"}) {
        // Values up to about 10^31 and down to about 10^-30 in either sign, within float's range.
        std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
        std::uniform_int_distribution<int> exponent(-30, 30);
        for (unsigned i = 0; i < 300; ++i) {
            double v = mantissa(rng) * pow(10.0, exponent(rng));
            Bytes image;
            if (strcmp(type, "REAL") == 0) {
                // REAL images come from the value rounded to float; LREAL images keep the full
                // double.
                float f = (float)v;
                uint32_t bits;
                memcpy(&bits, &f, 4);
                image = LittleEndian(bits, 4);
            } else {
                uint64_t bits;
                memcpy(&bits, &v, 8);
                image = LittleEndian(bits, 8);
            }
            // Six printed decimals lose digits, so the reparsed bytes may differ from the image;
            // instead the reparsed value must print to the same text.
            std::string text = Print(type, image);
            ParseResult back = Parse(type, text);
            ASSERT_EQ(back.err, 0) << type << " " << text;
            EXPECT_EQ(Print(type, back.bytes), text) << type;
        }
    }
}

}  // namespace
