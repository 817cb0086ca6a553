/*
 * Tests the S-record reader: ParseFile reads a file line by line and hands each recognised record
 * to a callback. Each call carries the record type, page, offset, the line text with its ending
 * normalised, a progress percent and the caller's pointer. Collect copies every call into a
 * Collector and can end the parse by returning non-zero on a chosen call. Parse writes the
 * contents to a temporary file first. Unrecognised lines make the whole parse return -116 while
 * later lines are still handed on, and a callback stop returns -144. RecordIsValid is checked on
 * its own, against byte counts and checksums.
 */
#include "R8K2_PS19.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx5_test_support.h"

namespace {

// One callback call, copied so it outlives the reader's line buffer.
struct Seen {
    int type;
    uint32_t page, offset;
    std::string text;
    unsigned percent;
};

struct Collector {
    std::vector<Seen> lines;
    size_t stop_at = 0;  // 1-based call that returns non-zero; 0 never
};

// The user pointer arrives as const void *, so it is cast back to append. The function returns 1
// exactly on the stop_at-th call and 0 on every other.
unsigned Collect(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line, unsigned percent, const void *user)
{
    auto *c = const_cast<Collector *>(static_cast<const Collector *>(user));
    c->lines.push_back({(int)type, line->page, line->offset, line->text, percent});
    return c->stop_at != 0 && c->lines.size() == c->stop_at ? 1 : 0;
}

R8K2_ERR_t Parse(const std::string &contents, Collector *c)
{
    // The directory must outlive the parse, so it is declared in the same scope as the ParseFile
    // call.
    qx5test::TempDir dir;
    qx5test::WriteFile(dir.file("f.s19"), contents);
    return R8K2_PS19_ParseFile(Collect, dir.file("f.s19").c_str(), c);
}

TEST(PS19, AddressFieldsPerType)
{
    Collector c;
    ASSERT_EQ(Parse("S00600004844521B\n"
                    "S1130000285F245F2212226A000424290008237C2A\n"
                    "S107FF80010203046F\n"
                    "S2083F8000010203042E\n"
                    "S2083f8abc0102030434\n"
                    "S30A1234567801020304D7\n"
                    "S5030001FB\n"
                    "S9030000FC\n",
                    &c),
              R8K2_SUCCESS);
    // S0, S5 and S9 records are handed on as well, so all eight lines arrive.
    ASSERT_EQ(c.lines.size(), 8u);
    struct {
        int type;
        uint32_t page, offset;
    } expected[] = {{0, 0, 0},        {1, 0x3F, 0x0000}, {1, 0x3F, 0xFF80},   {2, 0x3F, 0x8000},
                    {2, 0x3F, 0x8ABC}, {3, 0x12, 0x345678}, {5, 0, 0}, {9, 0, 0}};
    for (size_t i = 0; i < c.lines.size(); ++i) {
        EXPECT_EQ(c.lines[i].type, expected[i].type) << "line " << i;
        EXPECT_EQ(c.lines[i].page, expected[i].page) << "line " << i;
        EXPECT_EQ(c.lines[i].offset, expected[i].offset) << "line " << i;
    }
    EXPECT_EQ(c.lines[0].percent, 0u);
    // Percent starts at 0 and stays below 100 for every handed-on line.
    for (const auto &l : c.lines) EXPECT_LT(l.percent, 100u);
}

TEST(PS19, LineEndsAreNormalised)
{
    // The same two records are written with LF, with CR LF and with no final line end, and each
    // must arrive as text ending in CR LF.
    Collector lf, crlf, last;
    ASSERT_EQ(Parse("S107FF80010203046F\nS9030000FC\n", &lf), R8K2_SUCCESS);
    ASSERT_EQ(Parse("S107FF80010203046F\r\nS9030000FC\r\n", &crlf), R8K2_SUCCESS);
    ASSERT_EQ(Parse("S107FF80010203046F\nS9030000FC", &last), R8K2_SUCCESS);
    for (const Collector *c : {&lf, &crlf, &last}) {
        ASSERT_EQ(c->lines.size(), 2u);
        EXPECT_EQ(c->lines[0].text, "S107FF80010203046F\r\n");
        EXPECT_EQ(c->lines[1].text, "S9030000FC\r\n");
    }
}

// Blank lines (a line end alone) and a byte-order mark give what the plain LF file gives.
TEST(PS19, BlankLinesAndByteOrderMarkAreNoLines)
{
    const std::vector<std::string> files = {
        "S107FF80010203046F\n\nS9030000FC\n",
        "S107FF80010203046F\r\n\r\nS9030000FC\r\n\r\n",
        "\xEF\xBB\xBFS107FF80010203046F\r\n\r\nS9030000FC\r\n",
        "\xEF\xBB\xBFS107FF80010203046F\nS9030000FC",
    };
    for (const auto &file : files) {
        Collector c;
        EXPECT_EQ(Parse(file, &c), R8K2_SUCCESS) << file;
        ASSERT_EQ(c.lines.size(), 2u) << file;
        EXPECT_EQ(c.lines[0].text, "S107FF80010203046F\r\n");
        EXPECT_EQ(c.lines[0].offset, 0xFF80u);
        EXPECT_EQ(c.lines[1].text, "S9030000FC\r\n");
    }
}

// handed_on counts the callback calls that still happen. For example, with S4 in the middle both
// the S1 and the S9 line arrive, giving 2. In "too short" both "S2" and "S214" are refused and
// only the S9 line arrives.
TEST(PS19, UnrecognisedLinesFailTheFileButTheRestIsHandedOn)
{
    struct Case {
        const char *name;
        std::string file;
        size_t handed_on;
    } cases[] = {
        {"S4 in the middle", "S107FF80010203046F\nS4030000FC\nS9030000FC\n", 2},
        {"lower case", "s107FF800102030475\nS9030000FC\n", 1},
        {"not a record", "hello\n\nS9030000FC\n", 1},
        {"too short for its address", "S2\nS214\nS9030000FC\n", 1},
        {"address not hex", "S2083FZZ000102030434\nS9030000FC\n", 1},
        {"longer than the line buffer", "S1" + std::string(400, '0') + "\nS9030000FC\n", 1},
        {"no room for the line end", "S1" + std::string(252, '0') + "\nS9030000FC\n", 1},
    };
    for (const auto &c : cases) {
        Collector col;
        EXPECT_EQ(Parse(c.file, &col), -116) << c.name;
        EXPECT_EQ(col.lines.size(), c.handed_on) << c.name;
    }
    // Empty lines alone are no error.
    Collector col;
    // Blank lines alone, before and after the one record, give success.
    EXPECT_EQ(Parse("\n\nS9030000FC\n\n", &col), R8K2_SUCCESS);
}

TEST(PS19, UnrecognisedCallbackGetsTheLineCounter)
{
    qx5test::TempDir dir;
    qx5test::WriteFile(dir.file("f.s19"), "S9030000FC\n\nS4030000FC\nS9030000FC\n");
    std::vector<unsigned> counters;
    // Returning 0 keeps the parse going after each recognised line.
    auto ignore_line = [](R8K2_PS19_REC_TYPE_t, const R8K2_PS19_S19LineStruct_t *, unsigned, const void *) -> unsigned {
        return 0;
    };
    auto note_counter = [](unsigned counter, const char *, const void *user) {
        const_cast<std::vector<unsigned> *>(static_cast<const std::vector<unsigned> *>(user))->push_back(counter);
    };
    // ParseFileEx adds a second callback that receives each unrecognised line with its counter,
    // and the result is still -116.
    EXPECT_EQ(R8K2_PS19_ParseFileEx(ignore_line, dir.file("f.s19").c_str(), &counters, note_counter), -116);
    EXPECT_EQ(counters, std::vector<unsigned>{2});  // counted from 0, empty lines included
}

TEST(PS19, CallbackStopEndsAfterExactlyThatCall)
{
    Collector c;
    // The S4 line is never handed on, so the third call comes from the fourth line. The parse then
    // returns -144, not -116, and makes no fifth call.
    c.stop_at = 3;
    EXPECT_EQ(Parse("S9030000FC\nS4030000FC\nS9030000FC\nS9030000FC\nS9030000FC\n", &c), -144);
    EXPECT_EQ(c.lines.size(), 3u);
}

TEST(PS19, ArgumentAndFileErrors)
{
    Collector c;
    // A null path gives -3 and a missing file -112. An empty file succeeds with no calls.
    EXPECT_EQ(R8K2_PS19_ParseFile(Collect, nullptr, &c), -3);
    EXPECT_EQ(R8K2_PS19_ParseFile(Collect, "/nonexistent/f.s19", &c), -112);
    EXPECT_EQ(Parse("", &c), R8K2_SUCCESS);
    EXPECT_TRUE(c.lines.empty());
}

TEST(PS19, RecordValidity)
{
    // RecordIsValid returns 1 or 0. A trailing line end is accepted, as the first and seventh
    // cases show, while a changed checksum digit, a missing checksum or a non-hex digit make the
    // record invalid.
    struct {
        const char *text;
        int valid;
    } cases[] = {
        {"S9030000FC\r\n", 1},          {"S9030000FD\r\n", 0}, {"S107FF80010203046F", 1},
        {"S107FF8001020304", 0},        {"S108FF800102030475", 0}, {"S10GFF800102030475", 0},
        {"S00600004844521B\n", 1},      {"S", 0},              {"", 0},
        // The byte count claims one byte more than is there; the checksum is right for what is.
        {"S108FF80010203046E", 0},
        // One byte fewer than is there.
        {"S106FF800102030470", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(R8K2_PS19_RecordIsValid(c.text), c.valid) << c.text;
}

}  // namespace
