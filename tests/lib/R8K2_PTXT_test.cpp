// Text parameter files: parsing and name resolution, and loads and saves end to end against the
// simulated terminal and controller on the virtual bus.
#include "R8K2_PTXT.h"

#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "R8K2_L5_qx5_debug.h"
#include "R8K2_PDICT.h"
#include "qx5_debug_test_support.h"
#include "qx5_parameter_test_support.h"

namespace {

using qx5test::ParameterBench;
using qx5test::StatusRecorder;

// Bus addresses of the simulated terminal and controller on the bench, shared by every load and
// save below.
constexpr unsigned kNode = ParameterBench::kTerminalNode;
constexpr unsigned kUnit = ParameterBench::kControllerUnit;

// Deleters that let unique_ptr release stores through the library's own Free functions.
struct DictFree {
    void operator()(R8K2_PDICT_ObjectStoreStruct_t *d) const { R8K2_PDICT_Free(d); }
};
struct TxtFree {
    void operator()(R8K2_PTXT_ObjectStoreStruct_t *t) const { R8K2_PTXT_Free(t); }
};
using Dict = std::unique_ptr<R8K2_PDICT_ObjectStoreStruct_t, DictFree>;
using Txt = std::unique_ptr<R8K2_PTXT_ObjectStoreStruct_t, TxtFree>;

// Every IEC type a parameter file can carry, with a value that tests its edges.
struct TypedValue {
    const char *line;  // name;type;size;class;address
    const char *literal;
};
// Within each memory class the addresses are spaced so that no two variables overlap. For example,
// in class P the LINT at 72 ends before the USINT at 88, and in class M the 25-byte STRING at 32
// ends before the WSTRING at 64. The literals hit each type's edges: integer minimum and maximum,
// a denormal REAL, a leap day, a negative TIME and escaped quotes in strings.
const TypedValue kEveryType[] = {
    {"V_BOOL;BOOL;1;P;0", "TRUE"},
    {"V_BYTE;BYTE;1;P;8", "200"},
    {"V_WORD;WORD;2;P;16", "65535"},
    {"V_DWORD;DWORD;4;P;24", "4000000000"},
    {"V_LWORD;LWORD;8;P;32", "18446744073709551615"},
    {"V_SINT;SINT;1;P;48", "-128"},
    {"V_INT;INT;2;P;56", "-32768"},
    {"V_DINT;DINT;4;P;64", "-2147483648"},
    {"V_LINT;LINT;8;P;72", "-9223372036854775808"},
    {"V_USINT;USINT;1;P;88", "255"},
    {"V_UINT;UINT;2;P;96", "1234"},
    {"V_UDINT;UDINT;4;P;104", "4294967295"},
    {"V_ULINT;ULINT;8;P;112", "1234567890123456789"},
    {"V_REAL;REAL;4;R;0", "0.1"},
    {"V_REAL_MAX;REAL;4;R;4", "3.4028235e38"},
    {"V_REAL_TINY;REAL;4;R;8", "1.0e-40"},
    {"V_LREAL;LREAL;8;R;16", "0.3333333333333333"},
    {"V_LREAL_MIN;LREAL;8;R;24", "-2.2250738585072014e-308"},
    {"V_TIME;TIME;4;M;0", "T#1d_2h_3m_4s_5ms"},
    {"V_TIME_NEG;TIME;4;M;4", "T#-1d_1h"},
    {"V_DATE;DATE;4;M;8", "D#2024-02-29"},
    {"V_TOD;TIME_OF_DAY;4;M;12", "TOD#12:34:56.789"},
    {"V_DT;DATE_AND_TIME;8;M;16", "DT#2023-06-15-08:30:15.250"},
    {"V_STRING;STRING[20];25;M;32", "'it$'s $0A here'"},
    {"V_WSTRING;WSTRING[10];26;M;64", "\"$20AC and $'\""},
    {"V_LONG_STRING;STRING;261;M;128", "'undimensioned'"},
};

class PtxtBench : public ::testing::Test {
protected:
    // The flag sets the byte order of the simulated terminal. The round-trip suite passes its
    // parameter here.
    explicit PtxtBench(bool big_endian = false) : bench(big_endian) {}
    // Writing the same name again overwrites the file. The string-load test relies on this to
    // reuse one path.
    std::string File(const std::string &name, const std::string &contents)
    {
        const std::string path = bench.bench.root() + "/" + name;
        qx5test::WriteFile(path, contents);
        return path;
    }
    // Each string is one "name;type;size;class;address" entry. The generated text is written as
    // station.dict and parsed. If parsing fails, the Dict holds null and the EXPECT reports it.
    Dict Dictionary(const std::vector<std::string> &variables)
    {
        const std::string path = File("station.dict", qx5test::Qx5Dictionary(variables));
        R8K2_PDICT_ObjectStoreStruct_t *d = nullptr;
        EXPECT_EQ(R8K2_PDICT_ParseFile(&d, path.c_str(), 0), 0);
        return Dict(d);
    }
    // Reads raw bytes straight from the simulated terminal's memory, bypassing the library, so the
    // tests see what really landed.
    std::vector<uint8_t> Memory(qx5sim::TerminalSim &t, unsigned memClass, unsigned offset, unsigned size)
    {
        std::vector<uint8_t> bytes(size);
        EXPECT_TRUE(t.Read(memClass, offset, bytes.data(), size));
        return bytes;
    }
    // The names are sorted so the comparison does not depend on directory order. The save tests
    // use this to prove that no temporary file is left behind.
    std::vector<std::string> FilesInRoot()
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(bench.bench.root()))
            if (e.is_regular_file()) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    ParameterBench bench;
    StatusRecorder status;
};

// ---- parsing -----------------------------------------------------------------------------------

TEST_F(PtxtBench, ResolvesDirectAddressesCellsAndDictionaryNames)
{
    Dict dict = Dictionary({"SPEED;INT;2;M;10", "table[3];DINT;4;P;20", "a.b,c;BYTE;1;E;1"});
    const std::string path = File("p.txt",
                                  "; a comment\r\n"
                                  "\t ; another\n"
                                  "   \n"
                                  "SPEED = -5\r\n"
                                  "%MW100=16#FFFF\n"
                                  "%PL8 = 7\n"
                                  "%QX3 = TRUE\n"
                                  "wordm(12) = -1\n"
                                  "dworp[4] = 9\n"
                                  "table[3]\t=\t 12\n"
                                  "gain(2) = 3\n"
                                  "a.b,c = 1\n"
                                  "\n");
    // raw starts as a non-null value, its own address, so the test sees ParseFile overwrite it.
    R8K2_PTXT_ObjectStoreStruct_t *raw = reinterpret_cast<R8K2_PTXT_ObjectStoreStruct_t *>(&raw);
    const R8K2_ERR_t result = R8K2_PTXT_ParseFile(&raw, dict.get(), path.c_str());
    Txt txt(raw);
    // Even with the -117 result a store is handed out, holding the accepted lines and the refused
    // list.
    ASSERT_TRUE(txt) << result;
    // dworp[4] is a dictionary name (square brackets), and gain(2) no controller cell: this
    // dictionary knows neither.
    EXPECT_EQ(result, -117);
    ASSERT_EQ(txt->refused.size(), 2u);
    EXPECT_EQ(txt->refused[0].line, 9u);
    EXPECT_EQ(txt->refused[1].line, 11u);
    EXPECT_EQ(txt->refused[1].reason, "unknown variable gain(2)");
    struct Expected {
        const char *name, *type;
        unsigned size, memClass, address;
        const char *value;
        unsigned line;
    } expected[] = {
        {"SPEED", "INT", 2, 1, 10, "-5", 4},        {"%MW100", "UINT", 2, 1, 100, "16#FFFF", 5},
        {"%PL8", "ULINT", 8, 2, 8, "7", 6},         {"%QX3", "BOOL", 1, 5, 3, "TRUE", 7},
        {"wordm(12)", "INT", 2, 133, 24, "-1", 8},  {"table[3]", "DINT", 4, 2, 20, "12", 10},
        {"a.b,c", "BYTE", 1, 10, 1, "1", 12},
    };
    ASSERT_EQ(R8K2_PTXT_GetCount(txt.get()), (R8K2_ERR_t)(sizeof expected / sizeof expected[0]));
    for (unsigned i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        R8K2_PTXT_Record r;
        ASSERT_EQ(R8K2_PTXT_GetVarByNumber(txt.get(), i, &r), 0);
        const Expected &e = expected[i];
        EXPECT_STREQ(r.name, e.name) << i;
        EXPECT_STREQ(r.type, e.type) << e.name;
        EXPECT_EQ(r.size, e.size) << e.name;
        EXPECT_EQ(r.memClass, e.memClass) << e.name;
        EXPECT_EQ(r.address, e.address) << e.name;
        EXPECT_STREQ(r.value, e.value) << e.name;
        // lines runs parallel to the records, one source line per accepted variable.
        EXPECT_EQ(txt->lines[i], e.line) << e.name;
    }
    R8K2_PTXT_Record r;
    // Index 7 equals the count of accepted records, so it is out of range and gives -115.
    EXPECT_EQ(R8K2_PTXT_GetVarByNumber(txt.get(), 7, &r), -115);
    EXPECT_EQ(R8K2_PTXT_GetVarByNumber(txt.get(), 0, nullptr), -3);
    EXPECT_EQ(R8K2_PTXT_GetVarByNumber(nullptr, 0, &r), -3);
    EXPECT_EQ(R8K2_PTXT_GetCount(nullptr), -3);
}

TEST_F(PtxtBench, RefusedLinesAreListedWithTheirReasons)
{
    Dict dict = Dictionary({"SPEED;INT;2;M;10"});
    struct Case {
        const char *line;
        R8K2_ERR_t code;
    } cases[] = {
        {"SPEED 5", -116},            {"= 5", -116},           {"SPEED(1 = 5", -116},  {"%MW = 1", -116},
        {"%ZW1 = 1", -116},           {"%MQ1 = 1", -116},      {"%MW99999999999999999999 = 1", -116},
        {"%MD16777213 = 1", -116},    {"%MW100(2) = 1", -116}, {"NOPE = 1", -117},     {"speed = 1", -117},
        {"SPEED[1] = 1", -117},       {"foo(3) = 1", -117},
    };
    for (const Case &c : cases) {
        const std::string path = File("bad.txt", std::string("SPEED = 1\n") + c.line + "\nSPEED = 2\n");
        R8K2_PTXT_ObjectStoreStruct_t *raw = nullptr;
        const R8K2_ERR_t result = R8K2_PTXT_ParseFile(&raw, dict.get(), path.c_str());
        Txt txt(raw);
        EXPECT_EQ(result, c.code) << c.line;
        ASSERT_TRUE(txt) << c.line;
        ASSERT_EQ(txt->refused.size(), 1u) << c.line;
        EXPECT_EQ(txt->refused[0].line, 2u) << c.line;
        EXPECT_EQ(txt->refused[0].code, c.code) << c.line;
        EXPECT_EQ(R8K2_PTXT_GetCount(txt.get()), 2) << c.line;
    }
    // The highest direct address whose bytes the protocol can still reach is taken.
    const std::string edge = File("edge.txt", "%MD16777212 = 1\n");
    R8K2_PTXT_ObjectStoreStruct_t *raw = nullptr;
    // Direct addresses need no dictionary, so null is accepted here.
    EXPECT_EQ(R8K2_PTXT_ParseFile(&raw, nullptr, edge.c_str()), 0);
    R8K2_PTXT_Free(raw);
}

TEST_F(PtxtBench, FilesThatCannotBeReadAndMissingArguments)
{
    R8K2_PTXT_ObjectStoreStruct_t *raw = reinterpret_cast<R8K2_PTXT_ObjectStoreStruct_t *>(&raw);
    // After a failed read the output is set back to null, not left holding the old value.
    EXPECT_EQ(R8K2_PTXT_ParseFile(&raw, nullptr, (bench.bench.root() + "/missing.txt").c_str()), -112);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(R8K2_PTXT_ParseFile(&raw, nullptr, bench.bench.root().c_str()), -112) << "a directory";
    EXPECT_EQ(R8K2_PTXT_ParseFile(&raw, nullptr, nullptr), -3);
    EXPECT_EQ(R8K2_PTXT_ParseFile(nullptr, nullptr, "x"), -3);
    // A dictionary name with no dictionary: nothing is handed out.
    const std::string named = File("named.txt", "%MW0 = 1\nSPEED = 1\n");
    // Unlike an unknown name with a dictionary, a name with no dictionary at all fails with -3 and
    // hands out no store.
    EXPECT_EQ(R8K2_PTXT_ParseFile(&raw, nullptr, named.c_str()), -3);
    EXPECT_EQ(raw, nullptr);
    const std::string empty = File("empty.txt", "");
    ASSERT_EQ(R8K2_PTXT_ParseFile(&raw, nullptr, empty.c_str()), 0);
    EXPECT_EQ(R8K2_PTXT_GetCount(raw), 0);
    R8K2_PTXT_Free(raw);
}

TEST(PtxtCells, ControllerCellTexts)
{
    struct Case {
        const char *text;
        R8K2_ERR_t result;
        unsigned memClass, size, address;
    } cases[] = {
        {"wordm(12)", 0, 133, 2, 24},       {"  wordp ( 3 )  ", 0, 134, 2, 6}, {"dworp(1)", 0, 136, 4, 4},
        {"bytei(0)", 0, 128, 1, 0},         {"wordm[12]", -179, 0, 0, 0},      {"Wordm(1)", -179, 0, 0, 0},
        {"wordx(1)", -179, 0, 0, 0},        {"wordm(40000)", -179, 0, 0, 0},   {"wordm()", -179, 0, 0, 0},
        {"wordm(1) x", -179, 0, 0, 0},      {"", -179, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Outputs start at 99 so the test sees them written: on -179 every output is set to 0.
        R8K2_MEM_CLASS_t memClass = 99;
        unsigned size = 99, address = 99;
        EXPECT_EQ(R8K2_PTXT_ParseArrayVariableNameKBT(c.text, &memClass, &size, &address), c.result) << c.text;
        EXPECT_EQ(memClass, c.memClass) << c.text;
        EXPECT_EQ(size, c.size) << c.text;
        EXPECT_EQ(address, c.address) << c.text;
    }
    EXPECT_EQ(R8K2_PTXT_ParseArrayVariableNameKBT(nullptr, nullptr, nullptr, nullptr), -179);
}

// Prints each value as type and reads the text back with scan, bit for bit.
template <typename T>
void ExpectRoundTrips(const char *type, const char *scan, std::initializer_list<T> values)
{
    for (T v : values) {
        // The image is zero-filled and only sizeof v bytes are passed, so PrintValue sees exactly
        // the value's width.
        unsigned char image[8] = {0};
        memcpy(image, &v, sizeof v);
        std::string text;
        ASSERT_EQ(R8K2_PTXT_PrintValue(type, 0, image, sizeof v, &text), 0);
        T back = 0;
        ASSERT_EQ(sscanf(text.c_str(), scan, &back), 1) << text;
        // Comparing bytes rather than values tells -0.0 from 0.0 and catches any rounding in the
        // printed text.
        EXPECT_EQ(memcmp(&back, &v, sizeof v), 0) << type << " " << text;
    }
}

TEST(PtxtPrint, RealsReadBackToTheSameBits)
{
    // 16777217.0f already rounds to 16777216 as a float, and 1e-40f is a denormal. The double list
    // includes the largest value and the smallest denormal.
    ExpectRoundTrips<float>("REAL", "%e", {0.1f, 1.0f / 3.0f, 3.4028235e38f, 1e-40f, -0.0f, 16777217.0f, 1.17549435e-38f});
    ExpectRoundTrips<double>("LREAL", "%le",
                             {0.1, 1.0 / 3.0, 1.7976931348623157e308, 4.9e-324, -2.2250738585072014e-308});
    const unsigned char infinity[4] = {0, 0, 0x80, 0x7F};
    std::string text;
    EXPECT_EQ(R8K2_PTXT_PrintValue("REAL", 0, infinity, 4, &text), -131) << "no literal reads back as inf";
    // A string header from a device that claims more than the image holds is not printed.
    const unsigned char corrupt[8] = {200, 0, 3, 0, 'a', 'b', 'c', 0};
    EXPECT_EQ(R8K2_PTXT_PrintValue("STRING[3]", 0, corrupt, 8, &text), -136);
    const unsigned char longer[8] = {3, 0, 4, 0, 'a', 'b', 'c', 0};
    EXPECT_EQ(R8K2_PTXT_PrintValue("STRING[3]", 0, longer, 8, &text), -136);
    // An unknown type name gives -128.
    EXPECT_EQ(R8K2_PTXT_PrintValue("FOO", 0, longer, 8, &text), -128);
}

// ---- loading -----------------------------------------------------------------------------------

TEST_F(PtxtBench, DirectAddressWithoutDictionaryLogsInAndWritesTwoBytes)
{
    // With no dictionary, a direct terminal address and a controller cell go in the same file.
    const std::string path = File("p.txt", "%MW100 = 16#FFFF\nwordm(12) = -1\n");
    ASSERT_EQ(R8K2_PTXT_LoadParameters(kNode, kUnit, path.c_str(), nullptr), 0);
    EXPECT_EQ(Memory(bench.terminal(), 1, 100, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    // A login level above 0 for the master shows that the load logged in to the terminal before
    // writing.
    EXPECT_GT(bench.terminal().LoginLevel(qx5test::kMaster), 0u);
    uint8_t cell[2] = {0, 0};
    // The controller cell wordm(12) sits in class 133 at address 24, and exactly one write reached
    // it.
    ASSERT_TRUE(bench.controller().Read(133, 24, cell, 2));
    EXPECT_EQ(cell[0], 0xFF);
    EXPECT_EQ(cell[1], 0xFF);
    EXPECT_EQ(bench.controller().Counters().writes, 1u);
    const qx5test::StatusReport last = StatusRecorder::Last(status.load);
    EXPECT_EQ(last.percent, 100u);
    // The final report reaches 100 percent and sums up both lines.
    EXPECT_NE(last.text.find(": 2 ok, 0 errors"), std::string::npos) << last.text;
    EXPECT_TRUE(StatusRecorder::Has(status.load, "loading %MW100"));
}

// Without a dictionary the byte order is learnt by the login before each write; the values were
// checked in the order assumed before any login and must go in the order learnt.
class PtxtBigEndianBench : public PtxtBench {
protected:
    PtxtBigEndianBench() : PtxtBench(true) {}
};

TEST_F(PtxtBigEndianBench, WithoutDictionaryValuesGoInTheByteOrderTheLoginLearnt)
{
    const std::string path = File("p.txt", "%MW100 = 16#1234\n%MD104 = 16#A1B2C3D4\n");
    ASSERT_EQ(R8K2_PTXT_LoadParameters(kNode, kUnit, path.c_str(), nullptr), 0)
        << StatusRecorder::Last(status.load).text;
    // Memory shows the most significant byte first, the order this terminal's login reported.
    EXPECT_EQ(Memory(bench.terminal(), 1, 100, 2), (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(Memory(bench.terminal(), 1, 104, 4), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
}

TEST_F(PtxtBench, OnlyCommentsLoadNothingAndVeryLongLinesAreReadWhole)
{
    // A 100000-character comment line is read whole and skipped. The file loads nothing and writes
    // nothing.
    const std::string quiet = File("quiet.txt", ";" + std::string(100000, 'c') + "\r\n\n   \n; end\n");
    ASSERT_EQ(R8K2_PTXT_LoadParameters(kNode, kUnit, quiet.c_str(), nullptr), 0);
    EXPECT_NE(StatusRecorder::Last(status.load).text.find(": 0 ok, 0 errors"), std::string::npos);
    EXPECT_EQ(bench.terminal().Counters().writes, 0u);
    // A value far longer than any buffer is read whole and judged by its type.
    Dict dict = Dictionary({"NAME;STRING[20];25;P;16", "A;INT;2;M;0"});
    const std::string huge = File("huge.txt", "A = 1\nNAME = '" + std::string(100000, 'x') + "'\n");
    // The whole file is checked before any write, so the good line "A = 1" is not written either.
    // The report carries -136.
    EXPECT_EQ(R8K2_PTXT_LoadParameters(kNode, kUnit, huge.c_str(), dict.get()), -1);
    EXPECT_EQ(StatusRecorder::Last(status.load).value, -136);
    EXPECT_EQ(bench.terminal().Counters().writes, 0u);
}

TEST_F(PtxtBench, LongValuesGoInPiecesOfFourBytes)
{
    Dict dict = Dictionary({"NAME;STRING[20];25;P;16"});
    const std::string path = File("p.txt", "NAME = 'twenty characters long!'\n");
    // 24 characters do not fit a STRING[20]: refused before any write.
    ASSERT_EQ(R8K2_PTXT_LoadParameters(kNode, kUnit, path.c_str(), dict.get()), -1);
    EXPECT_EQ(bench.terminal().Counters().writes, 0u);
    EXPECT_EQ(StatusRecorder::Last(status.load).value, -136);
    File("p.txt", "NAME = 'a machine'\n");
    ASSERT_EQ(R8K2_PTXT_LoadParameters(kNode, kUnit, path.c_str(), dict.get()), 0);
    // The full declared size of 25 bytes goes out, not just the 9 characters: 6 × 4 + 1 = 25.
    EXPECT_EQ(bench.terminal().Counters().writes, 7u) << "6 pieces of 4 bytes and one of 1";
    std::string text;
    // Class 2 is P, where the dictionary put NAME at address 16.
    ASSERT_TRUE(bench.terminal().ReadString(2, 16, &text));
    EXPECT_EQ(text, "a machine");
}

TEST_F(PtxtBench, AFileWithARefusedLineWritesNothing)
{
    Dict dict = Dictionary({"A;INT;2;M;0", "B;INT;2;M;2"});
    struct Case {
        const char *contents;
        int value;  // of the report that refuses
    } cases[] = {
        {"A = 1\nB = 2\nC = 3\n", -117},           {"A = 1\nthis is no line\nB = 2\n", -116},
        {"A = 1\n%MW = 3\n", -116},                {"A = 1\nB = 70000\n", -131},
        {"A = 1\nB = 'text'\n", -129},             {"A = 1\r\nB = 2\r\nNOPE(1) = 2\r\n", -117},
    };
    for (const Case &c : cases) {
        // Cleared per case so Last and Has see only this case's reports.
        status.load.clear();
        const std::string path = File("p.txt", c.contents);
        EXPECT_EQ(R8K2_PTXT_LoadParameters(kNode, kUnit, path.c_str(), dict.get()), -1) << c.contents;
        EXPECT_EQ(bench.terminal().Counters().writes, 0u) << c.contents;
        EXPECT_EQ(StatusRecorder::Last(status.load).value, c.value) << c.contents;
        EXPECT_FALSE(StatusRecorder::Has(status.load, "loading A")) << c.contents;
    }
    const std::string log = qx5test::ReadFile(bench.bench.root() + "/marlin.log");
    EXPECT_NE(log.find("line 3 of"), std::string::npos) << "the log names the refused line";
    status.load.clear();
    EXPECT_EQ(R8K2_PTXT_LoadParameters(kNode, kUnit, (bench.bench.root() + "/none.txt").c_str(), dict.get()), -1);
    EXPECT_EQ(StatusRecorder::Last(status.load).text, "error reading input file");
    // A missing input file is reported with -112 and the fixed text shown.
    EXPECT_EQ(StatusRecorder::Last(status.load).value, -112);
}

TEST_F(PtxtBench, ACallbackThatCancelsStopsTheLoadWithNoFurtherFrame)
{
    Dict dict = Dictionary({"A;INT;2;M;0", "B;INT;2;M;2", "C;INT;2;M;4"});
    const std::string path = File("p.txt", "A = 1\nB = 2\nC = 3\n");
    for (unsigned cancel_at : {1u, 2u}) {
        const unsigned before = bench.terminal().Counters().writes;
        unsigned seen = 0;
        status.answer_load = [&](const qx5test::StatusReport &r) {
            // The status callback returns 1 on the cancel_at-th "loading " report and 0 on every
            // other.
            return r.text.rfind("loading ", 0) == 0 && ++seen == cancel_at ? 1 : 0;
        };
        EXPECT_EQ(R8K2_PTXT_LoadParameters(kNode, kUnit, path.c_str(), dict.get()), -1) << cancel_at;
        status.answer_load = nullptr;
        // Settle lets any traffic still pending reach the terminal before the writes are counted,
        // so a frame sent after the cancel would show.
        bench.Settle();
        const qx5sim::TerminalSimCounters after = bench.terminal().Counters();
        // Cancelling at the first variable leaves 0 writes, and at the second leaves 1.
        EXPECT_EQ(after.writes - before, cancel_at - 1) << "only the variables before the cancel";
        EXPECT_FALSE(StatusRecorder::Last(status.load).text.rfind("done", 0) == 0);
    }
}

TEST_F(PtxtBench, LoginFailureOfAQx5DictionaryIsReturned)
{
    Dict dict = Dictionary({"A;INT;2;M;0"});
    const std::string path = File("p.txt", "A = 1\n");
    // A silent terminal never answers the login, so the load fails with -80 before any write.
    bench.terminal().SetSilent(true);
    EXPECT_EQ(R8K2_PTXT_LoadParameters(kNode, kUnit, path.c_str(), dict.get()), -80);
    EXPECT_EQ(StatusRecorder::Last(status.load).text, "error QX5 login failed, can't determine device endianness");
}

// ---- saving ------------------------------------------------------------------------------------

TEST_F(PtxtBench, SaveWritesEveryTypedVariableOrTheNamesOfTheExistingFile)
{
    // The variable odd has an unknown type and is left out of the saved file. With no file
    // present, variables are written in dictionary order.
    Dict dict = Dictionary({"b;INT;2;M;2", "a;INT;2;M;0", "odd;FOO;2;M;4", "c;BOOL;1;M;6"});
    ASSERT_TRUE(bench.terminal().WriteValue(1, 0, 2, 0xFFFE));
    ASSERT_TRUE(bench.terminal().WriteValue(1, 2, 2, 7));
    const std::string path = bench.bench.root() + "/saved.txt";
    ASSERT_EQ(R8K2_PTXT_SaveParameters(kNode, kUnit, path.c_str(), dict.get()), 0);
    // 0xFFFE read as an INT prints as -2, and the BOOL that was never written prints FALSE.
    EXPECT_EQ(qx5test::ReadFile(path), "b = 7\na = -2\nc = FALSE\n");
    EXPECT_EQ(StatusRecorder::Last(status.save).text, "SaveParameters_Txt(): all parameters saved");

    File("saved.txt", "; kept names only\nb = 1\n a\t= 2\n");
    // With an existing file, its lines pick the variables. Whitespace is dropped from names, so
    // the comment line becomes the name ";keptnamesonly", which the dictionary lacks.
    ASSERT_EQ(R8K2_PTXT_SaveParameters(kNode, kUnit, path.c_str(), dict.get()), -1) << "the comment names no variable";
    EXPECT_TRUE(StatusRecorder::Has(status.save, "SaveParameters_Txt() error: can't find ;keptnamesonly in dictionary"));
    EXPECT_EQ(qx5test::ReadFile(path), "; kept names only\nb = 1\n a\t= 2\n") << "the old file is intact";

    File("saved.txt", "b = 1\r\n a\t= 2\n");
    ASSERT_EQ(R8K2_PTXT_SaveParameters(kNode, kUnit, path.c_str(), dict.get()), 0);
    // The existing names select a and b, and their values are read again from the device. Lines
    // come out with LF, single spaces and no indentation.
    EXPECT_EQ(qx5test::ReadFile(path), "a = -2\nb = 7\n");
    // No temporary file from the save is left in the directory.
    EXPECT_EQ(FilesInRoot(), (std::vector<std::string>{"marlin.log", "saved.txt", "station.dict"}));
}

TEST_F(PtxtBench, ASaveThatFailsHalfwayLeavesTheOldFileIntact)
{
    // z lies beyond the terminal's M array, so its read is refused after a has been read.
    Dict dict = Dictionary({"a;INT;2;M;0", "z;INT;2;M;5000"});
    const std::string old = "a = 1\nz = 2\n";
    const std::string path = File("saved.txt", old);
    EXPECT_EQ(R8K2_PTXT_SaveParameters(kNode, kUnit, path.c_str(), dict.get()), -1);
    EXPECT_TRUE(StatusRecorder::Has(status.save, "SaveParameters_Txt(): parameter a saved"));
    EXPECT_TRUE(StatusRecorder::Has(status.save, "SaveParameters_Txt() error: can't save z from device"));
    // The failed save leaves the old file byte for byte as it was, even though a was already read.
    EXPECT_EQ(qx5test::ReadFile(path), old);
    EXPECT_EQ(FilesInRoot(), (std::vector<std::string>{"marlin.log", "saved.txt", "station.dict"}));

    // A new file that fails is not left behind either.
    const std::string fresh = bench.bench.root() + "/fresh.txt";
    EXPECT_EQ(R8K2_PTXT_SaveParameters(kNode, kUnit, fresh.c_str(), dict.get()), -1);
    // A save to a path that did not exist leaves no file there when it fails.
    EXPECT_FALSE(qx5test::FileExists(fresh));
}

TEST_F(PtxtBench, SaveRefusals)
{
    Dict dict = Dictionary({"a;INT;2;M;0"});
    const std::string path = bench.bench.root() + "/saved.txt";
    // A null dictionary gives -1 with a report valued -112.
    EXPECT_EQ(R8K2_PTXT_SaveParameters(kNode, kUnit, path.c_str(), nullptr), -1);
    EXPECT_EQ(StatusRecorder::Last(status.save).text, "SaveParameters_Txt() error: dictionary is not set");
    EXPECT_EQ(StatusRecorder::Last(status.save).value, -112);
    File("saved.txt", "\n  \n");
    // A file of blank lines names no variable, so the save is refused.
    EXPECT_EQ(R8K2_PTXT_SaveParameters(kNode, kUnit, path.c_str(), dict.get()), -1);
    EXPECT_NE(StatusRecorder::Last(status.save).text.find("does not contain any valid parameter"), std::string::npos);
    EXPECT_EQ(R8K2_PTXT_SaveParameters(kNode, kUnit, bench.bench.root().c_str(), dict.get()), -1) << "a directory";
    bench.terminal().SetSilent(true);
    // A silent terminal fails the login with -80 and the fixed report text.
    EXPECT_EQ(R8K2_PTXT_SaveParameters(kNode, kUnit, path.c_str(), dict.get()), -80);
    EXPECT_EQ(StatusRecorder::Last(status.save).text, "Qx5 Login error");
}

TEST_F(PtxtBench, ControllerDictionarySavesAndLoadsThroughTheKbtProtocol)
{
    // A controller header maps names to cells by #define. Parsed with kUnit, it sends the load and
    // save to the controller.
    const std::string header = File("controller.h", "#define SPEED wordm[10]\n#define FLAGS bytei[3]\n#define TORQUE dworp[7]\n");
    R8K2_PDICT_ObjectStoreStruct_t *raw = nullptr;
    ASSERT_EQ(R8K2_PDICT_ParseFile(&raw, header.c_str(), kUnit), 0);
    Dict dict(raw);
    const std::string values = File("values.txt", "SPEED = -300\nFLAGS = 5\nTORQUE = 100000\n");
    ASSERT_EQ(R8K2_PTXT_LoadParameters(kNode, kUnit, values.c_str(), dict.get()), 0);
    const std::string saved = bench.bench.root() + "/saved.txt";
    ASSERT_EQ(R8K2_PTXT_SaveParameters(kNode, kUnit, saved.c_str(), dict.get()), 0);
    // A negative wordm value and a dworp value above 65535 both survive the trip unchanged.
    EXPECT_EQ(qx5test::ReadFile(saved), "SPEED = -300\nFLAGS = 5\nTORQUE = 100000\n");
    EXPECT_EQ(bench.terminal().Counters().writes, 0u) << "nothing went to the terminal";
}

// ---- a parameter set from one terminal into a fresh one, in each byte order --------------------

class PtxtRoundTrip : public PtxtBench, public ::testing::WithParamInterface<bool> {
protected:
    PtxtRoundTrip() : PtxtBench(GetParam()) {}
};

TEST_P(PtxtRoundTrip, EveryTypeSavedAndLoadedIntoAFreshTerminalGivesTheSameBytes)
{
    std::vector<std::string> lines;
    std::string literals;
    for (const TypedValue &v : kEveryType) {
        lines.push_back(v.line);
        // The variable's name is the entry's text before the first ';', followed by " = " and the
        // literal.
        literals += std::string(v.line).substr(0, std::string(v.line).find(';')) + " = " + v.literal + "\n";
    }
    Dict dict = Dictionary(lines);
    const std::string values = File("values.txt", literals);
    ASSERT_EQ(R8K2_PTXT_LoadParameters(kNode, kUnit, values.c_str(), dict.get()), 0)
        << StatusRecorder::Last(status.load).text;
    uint64_t number = 0;
    // The INT minimum -32768 at P 56 and the LINT minimum at P 72 read back as their
    // two's-complement patterns.
    ASSERT_TRUE(bench.terminal().ReadValue64(2, 56, 2, &number));
    EXPECT_EQ(number, 0x8000u) << "the INT went in the terminal's byte order";
    ASSERT_TRUE(bench.terminal().ReadValue64(2, 72, 8, &number));
    EXPECT_EQ(number, 0x8000000000000000ull) << "the LINT went in the terminal's byte order";

    const std::string saved = bench.bench.root() + "/saved.txt";
    ASSERT_EQ(R8K2_PTXT_SaveParameters(kNode, kUnit, saved.c_str(), dict.get()), 0)
        << StatusRecorder::Last(status.save).text;
    // The fresh terminal sits at the next node with the same byte order as the first.
    qx5sim::TerminalSim &fresh = bench.AddTerminal(kNode + 1, GetParam());
    ASSERT_EQ(R8K2_PTXT_LoadParameters(kNode + 1, kUnit, saved.c_str(), dict.get()), 0)
        << StatusRecorder::Last(status.load).text << "\n" << qx5test::ReadFile(saved);
    for (unsigned i = 0; i < dict->records.size(); ++i) {
        const R8K2_PDICT_Record_t &r = dict->records[i];
        // Each dictionary variable's bytes must match between the two terminals.
        EXPECT_EQ(Memory(fresh, r.memClass, r.address, r.size), Memory(bench.terminal(), r.memClass, r.address, r.size))
            << r.name << " saved as: " << qx5test::ReadFile(saved);
    }
    // The STRING is saved with the same escapes it was loaded with.
    EXPECT_NE(qx5test::ReadFile(saved).find("V_STRING = 'it$'s $0A here'\n"), std::string::npos);
}

// The name generator gives the two byte orders readable suffixes in test names.
INSTANTIATE_TEST_SUITE_P(ByteOrders, PtxtRoundTrip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "BigEndian" : "LittleEndian"; });

}  // namespace
