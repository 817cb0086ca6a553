// Reading CAN captures of the three formats, and the direction and time-out marks of a playback.
#include "R8K2_CAPTURE.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "R8K2_log_file_lnx.h"
#include "qx5_test_support.h"

namespace {

// The outcome of one read: the reader's return code, the line number it reports as refused, and
// the capture it filled.
struct Parsed {
    R8K2_ERR_t result;
    unsigned long bad_line;
    R8K2_CAPTURE_t capture;
};

// Reads the text as if it were a file by opening a read-only stream over the string's own bytes
// with fmemopen, so nothing is written to disk; the stream is closed before the string can go
// away.
Parsed Read(R8K2_CAPTURE_Format_t format, const std::string &text)
{
    Parsed p;
    // Starting at 0 keeps the value checked afterwards defined even if the reader does not set it.
    p.bad_line = 0;
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_NE(f, nullptr);
    p.result = R8K2_CAPTURE_Read(f, format, &p.capture, &p.bad_line);
    fclose(f);
    return p;
}

// One entry in words: "TX 0 705 2 0102 t=1500 line=0", "RX-timeout", "RX 1 18FF1234 R3".
std::string Describe(const R8K2_CAPTURE_Entry_t &e)
{
    // A time-out mark prints alone: its frame, time and line fields are not shown.
    if (e.timeout) return "RX-timeout";
    // A direction that is neither TX nor RX prints as "--", as a candump line without a direction
    // mark does.
    std::string s = e.direction == R8K2_CAPTURE_DIR_TX ? "TX" : e.direction == R8K2_CAPTURE_DIR_RX ? "RX" : "--";
    char buf[64];
    // extended prints as 0 or 1 and the identifier as unpadded uppercase hex, e.g. extended 1 and
    // COB_ID 0x18FF1234 give " 1 18FF1234 ".
    snprintf(buf, sizeof buf, " %u %X ", e.frame.extended, e.frame.COB_ID);
    s += buf;
    // A remote frame shows its DLC after R and no data; a data frame with DLC 0 leaves a trailing
    // space, as in "RX 1 18FF1234 0 ".
    if (e.remote) {
        s += "R" + std::to_string(e.frame.DLC);
    } else {
        s += std::to_string(e.frame.DLC) + " ";
        for (unsigned i = 0; i < e.frame.DLC; ++i) {
            snprintf(buf, sizeof buf, "%02X", e.frame.data[i]);
            s += buf;
        }
    }
    // Time and line appear only when the entry carries them; the record cases expect neither.
    if (e.timed) s += " t=" + std::to_string(e.time_us);
    if (e.has_line) s += " line=" + std::to_string(e.line);
    return s;
}

// Each test points the log at a file in its own temporary directory, so the log can be searched
// for that test's messages alone.
class CaptureRead : public ::testing::Test {
protected:
    void SetUp() override { R8K2_LOG_SetLogFilePath(dir.file("marlin.log").c_str()); }
    qx5test::TempDir dir;
};

// The skipped count covers only frames the reader drops. In the candump case, five lines give
// three entries, and the error frame and the CAN FD line are the two skipped. "(12.5)" gives
// t=12500000, so a fraction of one digit counts as 500000 µs.
TEST_F(CaptureRead, EachFormatsFramesMarksAndSkippedLines)
{
    struct Case {
        const char *name;
        R8K2_CAPTURE_Format_t format;
        std::string text;
        std::vector<std::string> entries;
        unsigned long skipped;
    } cases[] = {
        {"record", R8K2_CAPTURE_RECORD,
         "TX       : 0 :      705 : 2 : 01 02\n\nRX TIMEOUT\r\nRX       : 1 : 18FF1234 : 0 :",
         {"TX 0 705 2 0102", "RX-timeout", "RX 1 18FF1234 0 "}, 0},
        {"candump", R8K2_CAPTURE_CANDUMP,
         "(1700000000.000001) can0 705#0102\n"
         "(12.5) vcan1 18FF1234#R3 T\n"           // python-can's direction, a short fraction
         "(1.000000) slcan 123#R r\n"             // an interface name without a number
         "(1.000000) can0 20000080#0000000000000000\n"  // an error frame
         "(1.000000) can0 123##1AABB\n",          // CAN FD
         {"-- 0 705 2 0102 t=1700000000000001 line=0", "TX 1 18FF1234 R3 t=12500000 line=1", "RX 0 123 R0 t=1000000"},
         2},
        {"asc as python-can writes it", R8K2_CAPTURE_ASC,
         "date Sun Dec 13 12:20:00.123 pm 2026\nbase hex  timestamps absolute\ninternal events logged\n"
         "Begin Triggerblock Sun Dec 13 12:20:00.123 pm 2026\n   0.000000 Start of measurement\n"
         "   0.000000 1  705             Rx   d 2 01 02\n// RX TIMEOUT\n// other comment\n"
         "   0.001000 2  18FF1234x       Tx   d 0 \n   0.002000 1  7FF             Rx   r 3\n"
         "   0.003000 1  ErrorFrame\n   0.004000 CANFD   1 Rx 123 1 0 8 8 11 22 33 44 55 66 77 88 0 0 1000 0 0 0 0 0\n"
         "End TriggerBlock\n",
         // 2026-12-13 12:20:00.123 UTC
         {"RX 0 705 2 0102 t=1797164400123000 line=0", "RX-timeout", "TX 1 18FF1234 0  t=1797164400124000 line=1",
          "RX 0 7FF R3 t=1797164400125000 line=0"},
         2},
        {"asc as log2asc writes it, decimal", R8K2_CAPTURE_ASC,
         "date Tue Nov 14 22:13:20 2023\nbase dec  timestamps absolute\nno internal events logged\n"
         "   1.500000 1  1797            Rx   d 2 1 255\n",
         {"RX 0 705 2 01FF t=1700000001500000 line=0"}, 0},
    };
    // ASSERT stops at the first case that fails to read and names that case and its refused line.
    for (const auto &c : cases) {
        Parsed p = Read(c.format, c.text);
        ASSERT_EQ(p.result, R8K2_SUCCESS) << c.name << " line " << p.bad_line;
        std::vector<std::string> got;
        for (const auto &e : p.capture.entries) got.push_back(Describe(e));
        EXPECT_EQ(got, c.entries) << c.name;
        EXPECT_EQ(p.capture.skipped, c.skipped) << c.name;
    }
}

TEST_F(CaptureRead, ALineItDoesNotKnowIsRefusedWithItsNumber)
{
    struct Case {
        R8K2_CAPTURE_Format_t format;
        std::string text;
        unsigned long line;
    } cases[] = {
        {R8K2_CAPTURE_RECORD, "TX       : 0 :      705 : 0 :\nTX       : 0 :      705 : 2 : 01\n", 2},
        {R8K2_CAPTURE_RECORD, "AB       : 0 :      705 : 0 :\n", 1},
        {R8K2_CAPTURE_RECORD, std::string(300, 'T') + "\n", 1},
        {R8K2_CAPTURE_CANDUMP, "(1.0) can0 705#01 X\n", 1},
        {R8K2_CAPTURE_CANDUMP, "(1.0) can0 7050#01\n", 1},
        {R8K2_CAPTURE_CANDUMP, "(1.0) can0 40000000#\n", 1},  // beyond 29 bits, no error frame
        {R8K2_CAPTURE_CANDUMP, "(1.0) can0 3FFFFFFF#\n", 1},   // an error frame is skipped...
        {R8K2_CAPTURE_CANDUMP, "(123456789012.0) can0 705#\n", 1},  // twelve digits of seconds
        {R8K2_CAPTURE_CANDUMP, "(1.0) can0 705#R9\n", 1},
        {R8K2_CAPTURE_ASC, "   0.000000 1  705x            Rx   d 9\n", 1},
        {R8K2_CAPTURE_ASC, "junk\n", 1},
    };
    // An error-frame identifier is skipped rather than refused, so this case expects success,
    // shown by an expected line of 0.
    cases[6].line = 0;  // ...and reading goes on
    for (const auto &c : cases) {
        Parsed p = Read(c.format, c.text);
        // A nonzero expected line means the read must fail with -116 and report that line, counted
        // from 1, so the first record case reports its second line as 2.
        EXPECT_EQ(p.result, c.line ? -116 : R8K2_SUCCESS) << c.text;
        EXPECT_EQ(p.bad_line, c.line) << c.text;
    }
    EXPECT_EQ(R8K2_CAPTURE_Read(nullptr, R8K2_CAPTURE_RECORD, nullptr, nullptr), -3);
    // The refusal is also written, with its line number, to the log file set in SetUp.
    EXPECT_NE(qx5test::ReadFile(dir.file("marlin.log")).find("Error CAPTURE: R8K2_CAPTURE_Read() - line 1 not recognised"),
              std::string::npos);
}

// With by_extension the format comes from the file name's suffix, whatever its case ("run.LOG"
// gives candump), and a dot in a directory name is ignored. A plain format name is refused when
// by_extension is set, and a file name is refused when it is not.
TEST(CaptureFormat, NamesAndExtensions)
{
    struct Case {
        const char *name;
        bool by_extension;
        R8K2_ERR_t result;
        R8K2_CAPTURE_Format_t format;
    } cases[] = {
        {"record", false, 0, R8K2_CAPTURE_RECORD}, {"candump", false, 0, R8K2_CAPTURE_CANDUMP},
        {"asc", false, 0, R8K2_CAPTURE_ASC},       {"run.rec", true, 0, R8K2_CAPTURE_RECORD},
        {"dir.x/run.LOG", true, 0, R8K2_CAPTURE_CANDUMP}, {"run.asc", true, 0, R8K2_CAPTURE_ASC},
        {"run.txt", true, -3, R8K2_CAPTURE_RECORD}, {"asc", true, -3, R8K2_CAPTURE_RECORD},
        {"run.asc", false, -3, R8K2_CAPTURE_RECORD},
    };
    for (const auto &c : cases) {
        R8K2_CAPTURE_Format_t f = R8K2_CAPTURE_RECORD;
        EXPECT_EQ(R8K2_CAPTURE_FormatByName(c.name, c.by_extension, &f), c.result) << c.name;
        // The format is compared only on success, so what a refused lookup leaves in f is not
        // checked.
        if (c.result == 0) {
            EXPECT_EQ(f, c.format) << c.name;
        }
    }
}

}  // namespace
