// Uxx parameter files: parsing, and loads and saves of the wordp area against the simulated
// controller on the virtual bus.
#include "R8K2_PUXX.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "R8K2_EOL_API.h"
#include "qx5_parameter_test_support.h"

namespace {

using qx5test::ParameterBench;
using qx5test::StatusRecorder;

// Tests the Uxx parameter-file API: parsing lines of "PO...n: value" entries into a record store,
// loading one parameter type from a file into a controller's wordp area, and saving a wordp range
// back to a file. The PuxxBench fixture writes files under the bench root, parses them into a
// store freed through R8K2_PUXX_Free, and reads or writes 16-bit little-endian words at byte
// offset 2*index on a simulated controller. Load tests use the controller's write counter to show
// that a bad or conflicting entry refuses the whole file before any write. Save tests compare the
// exact file text and check that refusals, read failures and a cancel leave the old file as it
// was. The status recorder captures load and save reports, and its answer hooks can return nonzero
// to stop a run.
constexpr unsigned kUnit = ParameterBench::kControllerUnit;

// Lets unique_ptr release a parsed store through the library's own free function; a Uxx may also
// hold null.
struct UxxFree {
    void operator()(R8K2_PUXX_ObjectStoreStruct_t *u) const { R8K2_PUXX_Free(u); }
};
using Uxx = std::unique_ptr<R8K2_PUXX_ObjectStoreStruct_t, UxxFree>;

// Renders each record as "type index=value;" in parse order, so one string compare checks types,
// indexes, values and order together; e.g. records PO 1 = -5 and PM 2 = 7 give "PO 1=-5;PM 2=7;".
std::string Entries(const R8K2_PUXX_ObjectStoreStruct_t *uxx)
{
    std::string out;
    for (const R8K2_PUXX_Record &r : uxx->records)
        out += std::string(r.parType) + " " + std::to_string(r.index) + "=" + std::to_string(r.value) + ";";
    return out;
}

class PuxxBench : public ::testing::Test {
protected:
    // The file name matters to tests that take the unit from it or expect it in a refusal report.
    std::string File(const std::string &name, const std::string &contents)
    {
        const std::string path = bench.bench.root() + "/" + name;
        qx5test::WriteFile(path, contents);
        return path;
    }
    // A wrong return code is recorded without stopping the test. The store is handed back even
    // when lines were refused, so callers can inspect its records and refused list; raw starts
    // null so a failed parse yields an empty Uxx.
    Uxx Parse(const std::string &path, R8K2_ERR_t expected = 0)
    {
        R8K2_PUXX_ObjectStoreStruct_t *raw = nullptr;
        EXPECT_EQ(R8K2_PUXX_ParseFile(&raw, path.c_str()), expected) << path;
        return Uxx(raw);
    }
    // Joins the low byte and the high byte; e.g. bytes FB FF give 0xFFFB, which the int16_t cast
    // turns into -5. A failed read leaves 0.
    int16_t Wordp(qx5sim::KbtMemorySim &c, unsigned index)
    {
        uint8_t b[2] = {0, 0};
        EXPECT_TRUE(c.Read(R8K2_MEM_CLASS_WORDP, 2 * index, b, 2));
        return (int16_t)(b[0] | b[1] << 8);
    }
    // The uint16_t cast keeps the shift defined for negative values, e.g. -32768 becomes 00 80.
    // The ASSERT here returns only from this helper, not from the calling test.
    void SetWordp(unsigned index, int16_t value)
    {
        const uint8_t b[2] = {(uint8_t)(value & 0xFF), (uint8_t)((uint16_t)value >> 8)};
        ASSERT_TRUE(bench.controller().Write(R8K2_MEM_CLASS_WORDP, 2 * index, b, 2));
    }

    ParameterBench bench;
    StatusRecorder status;
};

TEST_F(PuxxBench, LinesHoldHeadersAndSeveralEntries)
{
    // Entries are tab separated, dots pad the index, and values span -32768..65535; a ":PO 0"
    // header or a blank line adds no record. The first fault met in a line picks its code: -70 for
    // an index or value out of range, -116 for text that does not parse.
    struct Case {
        const char *line;
        const char *entries;
        R8K2_ERR_t code;  // of the refused line, 0 when it is taken
    } cases[] = {
        {":PO 0", "", 0},
        {"", "", 0},
        {"  \t\r", "", 0},
        {"PO...0:      5\tPO...1:     12", "PO 0=5;PO 1=12;", 0},
        {"PO...1: -5\tPM...2: 7\r", "PO 1=-5;PM 2=7;", 0},
        {"P1 12: 3", "P1 12=3;", 0},
        {"PO...1: -32768\tPO...2: 65535", "PO 1=-32768;PO 2=65535;", 0},
        // A line that is not only entries loses nothing quietly: it is refused.
        {"P1-12: 3", "", -116},
        {"PO...4: 70000\tPO...5;     3\tPO...6:    9", "", -70},
        {"PO...4: 7\tPO...5;     3\tPO...6:    9", "", -116},
        {"  PF.100:-32768 trailing words PO...3: 1", "", -116},
        {"PO...1: 65536", "", -70},
        {"PO...1: -32769", "", -70},
        {"PO...1: 2147483648\tPO...2: 5", "", -70},
        {"PO.32768: 1", "", -70},
        {"PO.4294967296: 2", "", -70},
        {"PO...1: 99999999999999999999999", "", -70},
        {"po...1: 5", "", -116},
        {"text without entries", "", -116},
        {":PO zero", "", -116},
    };
    for (const Case &c : cases) {
        Uxx uxx = Parse(File("p.U03", "PO...9: 1\n" + std::string(c.line) + "\n"), c.code);
        ASSERT_TRUE(uxx);
        EXPECT_EQ(Entries(uxx.get()), "PO 9=1;" + std::string(c.entries)) << c.line;
        ASSERT_EQ(uxx->refused.size(), c.code != 0 ? 1u : 0u) << c.line;
        if (c.code == 0) continue;
        EXPECT_EQ(uxx->refused[0].line, 2u) << c.line;
        EXPECT_EQ(uxx->refused[0].code, c.code) << c.line;
    }
    // A line far beyond any buffer keeps all its entries.
    std::string longLine;
    for (unsigned i = 0; i < 2000; ++i) longLine += "PO." + std::to_string(100 + i) + ": " + std::to_string(i) + "\t";
    Uxx uxx = Parse(File("long.U03", longLine + "\n"));
    ASSERT_EQ(R8K2_PUXX_GetCount(uxx.get()), 2000u);
    R8K2_PUXX_Record last;
    ASSERT_EQ(R8K2_PUXX_GetRecord(uxx.get(), 1999, &last), 0);
    EXPECT_EQ(last.value, 1999);
    EXPECT_EQ(uxx->lines[1999], 1u);
}

TEST_F(PuxxBench, AccessorsAndFileNames)
{
    struct NameCase {
        const char *name;
        int unit;
    } names[] = {{"param.U05", 5}, {"settings.u07", 7}, {"/a/b/x.U99", 99}, {".U05", -1}, {"param.X05", -1},
                 {"paramU05", -1}, {"param.Uab", -1}, {"param.U5", -1}};
    // Only a ".U" or ".u" suffix followed by exactly two digits, after a nonempty base name,
    // yields a unit; a leading path is allowed, and anything else gives -1.
    for (const NameCase &n : names) EXPECT_EQ(R8K2_PUXX_UnitFromFileName(n.name), n.unit) << n.name;
    Uxx uxx = Parse(File("set.U07", "PO...1: 3\n"));
    EXPECT_EQ(R8K2_PUXX_GetKbtUnit(uxx.get()), 7);
    EXPECT_EQ(R8K2_PUXX_GetKbtUnit(nullptr), -1);
    EXPECT_EQ(R8K2_PUXX_GetCount(nullptr), 0u);
    R8K2_PUXX_Record r, same, other;
    // The store holds one record, so index 1 is out of range (-115); a null store or a null output
    // gives -3.
    EXPECT_EQ(R8K2_PUXX_GetRecord(uxx.get(), 1, &r), -115);
    EXPECT_EQ(R8K2_PUXX_GetRecord(uxx.get(), 0, nullptr), -3);
    EXPECT_EQ(R8K2_PUXX_GetRecord(nullptr, 0, &r), -3);
    ASSERT_EQ(R8K2_PUXX_GetRecord(uxx.get(), 0, &r), 0);
    same = r;
    EXPECT_EQ(R8K2_PUXX_CompareRecords(&r, &same), 0);
    // Changing any one of type, index or value must make the compare nonzero.
    for (int field = 0; field < 3; ++field) {
        other = r;
        if (field == 0) strcpy(other.parType, "PM");
        if (field == 1) other.index++;
        if (field == 2) other.value--;
        EXPECT_NE(R8K2_PUXX_CompareRecords(&r, &other), 0) << field;
    }
    EXPECT_NE(R8K2_PUXX_CompareRecords(&r, nullptr), 0);
    // raw starts as a non-null junk pointer, so the next check shows that a failed parse resets it
    // to null.
    R8K2_PUXX_ObjectStoreStruct_t *raw = reinterpret_cast<R8K2_PUXX_ObjectStoreStruct_t *>(&raw);
    EXPECT_EQ(R8K2_PUXX_ParseFile(&raw, (bench.bench.root() + "/none.U01").c_str()), -112);
    EXPECT_EQ(raw, nullptr);
    // A directory cannot be read as a file and gives the same -112 as a missing file.
    EXPECT_EQ(R8K2_PUXX_ParseFile(&raw, bench.bench.root().c_str()), -112) << "a directory";
    EXPECT_EQ(R8K2_PUXX_ParseFile(&raw, nullptr), -3);
    EXPECT_EQ(R8K2_PUXX_ParseFile(nullptr, "x"), -3);
}

TEST_F(PuxxBench, LoadWritesTheFilteredTypeIntoWordp)
{
    // Filtering on "PO" takes indexes 1 and 10 and skips PM 2, so exactly two writes; -5 lands as
    // FB FF at byte offset 2.
    const std::string path = File("settings.U07", ":PO 0\nPO...1: -5\tPM...2: 7\nPO..10: 300\n");
    ASSERT_EQ(R8K2_PUXX_LoadParameters(kUnit, "PO", path.c_str()), 0);
    uint8_t b[2];
    ASSERT_TRUE(bench.controller().Read(R8K2_MEM_CLASS_WORDP, 2, b, 2));
    EXPECT_EQ(b[0], 0xFB);
    EXPECT_EQ(b[1], 0xFF);
    EXPECT_EQ(Wordp(bench.controller(), 2), 0) << "the PM entry is skipped";
    EXPECT_EQ(Wordp(bench.controller(), 10), 300);
    EXPECT_EQ(bench.controller().Counters().writes, 2u);
    EXPECT_TRUE(StatusRecorder::Has(status.load, "loading wordp(1) = -5"));
    EXPECT_NE(StatusRecorder::Last(status.load).text.find(": 2 ok, 0 errors"), std::string::npos);
    // The file name says unit 7, which differs from the target unit; the load still goes ahead,
    // and only a note goes to marlin.log.
    const std::string log = qx5test::ReadFile(bench.bench.root() + "/marlin.log");
    EXPECT_NE(log.find("different kbtunit 3"), std::string::npos) << "unit 7 in the name";
}

// A typo or a value that 16 bits cannot hold refuses the whole file before anything is written,
// reported with its line, instead of losing entries and reporting success.
TEST_F(PuxxBench, AFileWithABadEntryIsRefusedWhole)
{
    struct {
        const char *contents;
        const char *report;
    } cases[] = {
        {":PO 0\nPO...1: 1\tPO...2: 2\nPO...4: 70000\tPO...5;     3\tPO...6:    9\n",
         "bad.U03 refused, line 3: PO 4: value 70000 out of range -32768..65535 (16 bits)"},
        {":PO 0\nPO...1: 1\tPO...2: 2\nPO...4: 7\tPO...5;     3\tPO...6:    9\n",
         "bad.U03 refused, line 3: entry after the last good one does not parse: 'PO...5;     3\tPO...6:    9' "
         "(an entry is PO...5: value)"},
    };
    for (const auto &c : cases) {
        status.load.clear();
        const std::string path = File("bad.U03", c.contents);
        EXPECT_EQ(R8K2_PUXX_LoadParameters(kUnit, "PO", path.c_str()), -1) << c.contents;
        EXPECT_EQ(bench.controller().Counters().writes, 0u) << c.contents;
        ASSERT_FALSE(status.load.empty());
        EXPECT_EQ(StatusRecorder::Last(status.load).text, c.report);
        EXPECT_NE(StatusRecorder::Last(status.load).value, 0);
    }
}

// An index typo (3 -> 4) gives one index two values and leaves the meant one unwritten: the file
// is refused whole before the first write, with both lines named. A value repeated is harmless.
TEST_F(PuxxBench, AnIndexGivenTwoValuesRefusesTheFileWhole)
{
    struct {
        const char *contents;
        R8K2_ERR_t code;     // reported with the refusal; 0: the file loads
        const char *report;
    } cases[] = {
        {":PO 0\nPO...1: 1\tPO...2: 2\tPO...4: 3\nPO...4: 4\tPO...5: 5\n", -116,
         "twice.U03 refused, line 3: PO index 4 given two values: line 2 sets 3, line 3 sets 4"},
        {"PO..17: 1\tPO..17: -1\n", -116,
         "twice.U03 refused, line 1: PO index 17 given two values: line 1 sets 1, line 1 sets -1"},
        // The earlier line's own fault comes first; the repeat is refused as well.
        {"PO...1: 1\nPO...2: 99999\nPO...1: 2\n", -70,
         "twice.U03 refused, line 2: PO 2: value 99999 out of range -32768..65535 (16 bits)"},
        {"PO...4: 3\nPO...4: 3\tPM...4: 9\n", 0, "done in"},
    };
    for (const auto &c : cases) {
        status.load.clear();
        // Counters accumulate across cases and the last case does write, so each refusal compares
        // against a snapshot.
        const unsigned writes = bench.controller().Counters().writes;
        const std::string path = File("twice.U03", c.contents);
        EXPECT_EQ(R8K2_PUXX_LoadParameters(kUnit, "PO", path.c_str()), c.code == 0 ? 0 : -1) << c.contents;
        ASSERT_FALSE(status.load.empty());
        // rfind(prefix, 0) == 0 checks that the report starts with the expected text, so the
        // success case matches just its leading "done in". There, PO 4 repeats the same value and
        // PM 4 is another type, so neither is a conflict.
        EXPECT_EQ(StatusRecorder::Last(status.load).text.rfind(c.report, 0), 0u) << StatusRecorder::Last(status.load).text;
        EXPECT_EQ(StatusRecorder::Last(status.load).value, c.code) << c.contents;
        if (c.code == 0) {
            EXPECT_EQ(Wordp(bench.controller(), 4), 3) << c.contents;
            continue;
        }
        EXPECT_EQ(bench.controller().Counters().writes, writes) << c.contents;
    }
    Uxx uxx = Parse(File("t.U03", "PO...1: 1\nPO...3: 5\nPO...3: 6\tPO...3: 7\n"), -116);
    ASSERT_TRUE(uxx);
    ASSERT_EQ(uxx->refused.size(), 2u) << "each further value is refused";
    EXPECT_EQ(uxx->refused[0].line, 3u);
    EXPECT_EQ(uxx->refused[1].reason, "PO index 3 given two values: line 2 sets 5, line 3 sets 7");
}

// The last word of the parameter area, index 32767 at offset 65534, is loaded and written into
// a controller whose area has it; 32768 lies beyond every offset and refuses the file.
TEST_F(PuxxBench, TheLastWordOfTheAreaIsLoaded)
{
    // An area of 0x10000 bytes holds 32768 words, so index 32767 at byte 65534 is the last word
    // that fits.
    qx5sim::KbtMemorySim &wide = bench.AddController(5, 0x10000);
    const std::string path = File("last.U05", "PO...0: 11\tPO.32766: -2\tPO.32767: 4660\n");
    ASSERT_EQ(R8K2_PUXX_LoadParameters(5, "PO", path.c_str()), 0) << StatusRecorder::Last(status.load).text;
    EXPECT_EQ(Wordp(wide, 0), 11);
    EXPECT_EQ(Wordp(wide, 32766), -2);
    EXPECT_EQ(Wordp(wide, 32767), 4660);
    EXPECT_EQ(wide.Counters().writes, 3u);
    EXPECT_NE(StatusRecorder::Last(status.load).text.find(": 3 ok, 0 errors"), std::string::npos);

    const std::string beyond = File("beyond.U05", "PO...0: 12\tPO.32768: 1\n");
    // The refusal comes before the index 0 entry is written, so word 0 keeps the 11 from the first
    // load.
    EXPECT_EQ(R8K2_PUXX_LoadParameters(5, "PO", beyond.c_str()), -1);
    EXPECT_EQ(StatusRecorder::Last(status.load).text,
              "beyond.U05 refused, line 1: PO index 32768 lies beyond wordp (0..32767)");
    EXPECT_EQ(wide.Counters().writes, 3u) << "nothing of the refused file is written";
    EXPECT_EQ(Wordp(wide, 0), 11);
}

TEST_F(PuxxBench, LoadRefusalsAndCancel)
{
    // An index beyond the area's 16-bit offsets refuses the file before the first write.
    const std::string wide = File("p.U03", "PO...1: 1\nPO.32768: 2\n");
    EXPECT_EQ(R8K2_PUXX_LoadParameters(kUnit, "PO", wide.c_str()), -1);
    EXPECT_EQ(bench.controller().Counters().writes, 0u);
    // A missing file gives -1 with a fixed report, and a null type is refused as well.
    EXPECT_EQ(R8K2_PUXX_LoadParameters(kUnit, "PO", (bench.bench.root() + "/none.U03").c_str()), -1);
    EXPECT_EQ(StatusRecorder::Last(status.load).text, "error reading input file");
    EXPECT_EQ(R8K2_PUXX_LoadParameters(kUnit, nullptr, wide.c_str()), -1);

    const std::string path = File("q.U03", "PO...1: 1\tPO...2: 2\tPO...3: 3\n");
    unsigned seen = 0;
    // Returning 1 on the second load report cancels the load with -1 after exactly one write.
    status.answer_load = [&](const qx5test::StatusReport &) { return ++seen == 2 ? 1 : 0; };
    EXPECT_EQ(R8K2_PUXX_LoadParameters(kUnit, "PO", path.c_str()), -1);
    EXPECT_EQ(bench.controller().Counters().writes, 1u) << "stopped before the second write";
}

TEST_F(PuxxBench, SaveWritesFiveEntriesALine)
{
    // Seeds words 95..104 with 3*i, except word 99, which holds -32768 to fill the six-character
    // value field.
    for (unsigned i = 95; i < 105; ++i) SetWordp(i, (int16_t)(i == 99 ? -32768 : i * 3));
    const std::string path = bench.bench.root() + "/out.U03";
    struct Case {
        const char *type;
        unsigned start, end;
        const char *file;
    } cases[] = {
        {"PF", 98, 101, ":PF 0\nPO..98:    294\tPO..99: -32768\tPO.100:    300\tPO.101:    303\n"},
        {"PO", 95, 99, ":PO 0\nPO..95:    285\tPO..96:    288\tPO..97:    291\tPO..98:    294\tPO..99: -32768\n"},
        {"P1", 5, 4, ":P1 0\n\n"},
        {"PM", 3, 3, ":PM 0\nPO...3:      0\n"},
        {"P2", 95, 100,
         ":P2 0\nPO..95:    285\tPO..96:    288\tPO..97:    291\tPO..98:    294\tPO..99: -32768\nPO.100:    300\n"},
    };
    for (const Case &c : cases) {
        status.save.clear();
        ASSERT_EQ(R8K2_PUXX_SaveParameters(kUnit, c.type, c.start, c.end, path.c_str()), 0) << c.type;
        EXPECT_EQ(qx5test::ReadFile(path), c.file) << c.type;
        EXPECT_EQ(StatusRecorder::Last(status.save).text, "saving parameter completed");
    }
}

TEST_F(PuxxBench, SaveAndLoadRoundTripIntoAFreshController)
{
    // Values fall from 1000 to -1134 in steps of 97, so the file has negative entries spread over
    // five lines.
    for (unsigned i = 0; i < 23; ++i) SetWordp(i, (int16_t)(1000 - 97 * (int)i));
    const std::string path = bench.bench.root() + "/set.U03";
    ASSERT_EQ(R8K2_PUXX_SaveParameters(kUnit, "PR", 0, 22, path.c_str()), 0);
    qx5sim::KbtMemorySim &fresh = bench.AddController(kUnit + 1);
    // The save used type PR, but every entry is named PO, so a PO filter loads all 23 words.
    ASSERT_EQ(R8K2_PUXX_LoadParameters(kUnit + 1, "PO", path.c_str()), 0) << "saved entries are named PO";
    for (unsigned i = 0; i < 23; ++i) EXPECT_EQ(Wordp(fresh, i), Wordp(bench.controller(), i)) << i;
    EXPECT_EQ(fresh.Counters().writes, 23u);
}

TEST_F(PuxxBench, SaveRefusalsAndFailuresKeepTheOldFile)
{
    const std::string old = ":PO 0\nPO...1:      1\n";
    const std::string path = File("set.U03", old);
    // An unknown type, a null type and a start more than one past the end are all refused. A zero
    // read count below shows that each refusal happens before any bus read.
    EXPECT_EQ(R8K2_PUXX_SaveParameters(kUnit, "PX", 0, 1, path.c_str()), -1);
    EXPECT_EQ(R8K2_PUXX_SaveParameters(kUnit, nullptr, 0, 1, path.c_str()), -1);
    EXPECT_EQ(R8K2_PUXX_SaveParameters(kUnit, "PO", 5, 3, path.c_str()), -70) << "a wrapped range";
    // Index 0x80000000 would wrap to offset 0: indexes beyond the 16-bit offsets are not read.
    EXPECT_EQ(R8K2_PUXX_SaveParameters(kUnit, "PO", 0x80000000u, 0x80000001u, path.c_str()), -1);
    EXPECT_EQ(StatusRecorder::Last(status.save).value, -70);
    EXPECT_EQ(bench.controller().Counters().reads, 0u);
    EXPECT_EQ(qx5test::ReadFile(path), old);

    // The area ends at index 1023: the third read goes unanswered.
    EXPECT_EQ(R8K2_PUXX_SaveParameters(kUnit, "PO", 1022, 1025, path.c_str()), -1);
    // After each failure the file must still hold its old text, so a partial save never replaces
    // it.
    EXPECT_EQ(qx5test::ReadFile(path), old);
    EXPECT_NE(StatusRecorder::Last(status.save).text.find("can't read wordp(1024)"), std::string::npos);

    unsigned seen = 0;
    // Answering 1 to the third save report cancels the save; the old file stays and no new.U03 is
    // left behind.
    status.answer_save = [&](const qx5test::StatusReport &) { return ++seen == 3 ? 1 : 0; };
    EXPECT_EQ(R8K2_PUXX_SaveParameters(kUnit, "PO", 0, 9, path.c_str()), -1);
    EXPECT_EQ(qx5test::ReadFile(path), old);
    EXPECT_FALSE(qx5test::FileExists(bench.bench.root() + "/new.U03"));
    status.answer_save = nullptr;
    // A directory cannot be written as a file, so the save fails with -1.
    EXPECT_EQ(R8K2_PUXX_SaveParameters(kUnit, "PO", 0, 1, bench.bench.root().c_str()), -1) << "a directory";
}

TEST(PuxxDefaults, TheDefaultSlotsLogAndGoOn)
{
    // The default callbacks return 0, so they never cancel, whatever value they are given.
    EXPECT_EQ(default_LoadParametersStatusCallback(5, 0, "x"), 0);
    EXPECT_EQ(default_SaveParametersStatusCallback(5, -1, "y"), 0);
}

}  // namespace
