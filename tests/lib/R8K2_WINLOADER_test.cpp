// Boot-loader programming against the simulated controller's boot loader on the virtual bus,
// with S19 files made by an independent tool (srec_cat).
#include "R8K2_WINLOADER.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_L4_KBT.h"
#include "R8K2_PMEMINI.h"
#include "qx5_can_test_support.h"
#include "qx5_kbt_bootloader.h"
#include "qx5_s19_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_status_recorder.h"
#include "qx5_test_paths.h"

namespace {

using qx5sim::KbtAnswer;
using qx5sim::KbtBootLoaderOptions;
using qx5sim::KbtBootLoaderSim;
using qx5test::RunCommand;
using qx5test::VirtualBench;

using qx5test::RecordStatus;
using qx5test::reports;
using qx5test::stop_at_report;

bool Reported(int value, const std::string &text)
{
    for (const auto &r : reports)
        if (r.value == value && r.text == text) return true;
    return false;
}

// Data placed at full addresses; the S19 file is written by srec_cat.
using Image = qx5test::S19Image;

// One S-record line with its byte count and checksum, for files srec_cat would not write.
std::string Record(char type, uint32_t address, int address_bytes, const std::string &data)
{
    std::vector<uint8_t> bytes = {(uint8_t)(address_bytes + data.size() + 1)};
    for (int i = address_bytes - 1; i >= 0; --i) bytes.push_back((uint8_t)(address >> (8 * i)));
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    bytes.push_back((uint8_t)~sum);
    std::string line = std::string("S") + type;
    char hex[3];
    for (uint8_t b : bytes) {
        snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    return line + "\n";
}
const std::string kS8 = Record('8', 0, 3, "");

// A line whose byte count claims one byte more than it holds, its checksum right for the bytes
// it holds: only the count gives it away.
std::string CountClaimsOneMore(const std::string &line)
{
    const size_t end = line.find_last_not_of("\r\n") + 1;
    const unsigned count = (unsigned)std::stoul(line.substr(2, 2), nullptr, 16);
    const unsigned checksum = (unsigned)std::stoul(line.substr(end - 2, 2), nullptr, 16);
    char digits[3];
    std::string out = line;
    snprintf(digits, sizeof digits, "%02X", (count + 1) & 0xFF);
    out.replace(2, 2, digits);
    snprintf(digits, sizeof digits, "%02X", (checksum - 1) & 0xFF);
    out.replace(end - 2, 2, digits);
    return out;
}

class WinLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(R8K2_PMEMINI_ParseFile(QX5_TEST_DATA_DIR "/winloader/memory.ini"), R8K2_SUCCESS);
        reports.clear();
        stop_at_report = 0;
        R8K2_WINLOADER_SetStatusCallback(RecordStatus);
    }
    void TearDown() override { R8K2_WINLOADER_SetStatusCallback(nullptr); }

    // erases_itself: a boot loader for Prg, which sends no erase commands.
    KbtBootLoaderOptions Controller(uint8_t node_byte = 1, uint8_t hwcode = 18, bool erases_itself = false)
    {
        KbtBootLoaderOptions o;
        o.node_byte = node_byte;
        o.hwcode = hwcode;
        o.cputype = 5;
        o.erases_itself = erases_itself;
        EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&o.device, hwcode, 5, node_byte >> 7), R8K2_SUCCESS);
        return o;
    }

    std::string MakeS19(const Image &image, int address_bytes)
    {
        return qx5test::MakeS19(bench_.root(), "image" + std::to_string(address_bytes) + ".s19", image, address_bytes);
    }

    // Catches the boot loader and returns the device record.
    R8K2_WINLOADER_DEV_PARAMS_t Catch(unsigned cpunum = 0, const char *hwtype = "AB-12")
    {
        R8K2_WINLOADER_DEV_PARAMS_t rec;
        EXPECT_EQ(R8K2_WINLOADER_ActivateBoot(-1, cpunum, 3000, hwtype, &rec), R8K2_SUCCESS);
        return rec;
    }

    static std::string Pattern(size_t n, int seed) { return qx5test::FlashPattern(n, seed); }

    std::string WriteS19(const std::string &text)
    {
        const std::string path = bench_.root() + "/hand.s19";
        qx5test::WriteFile(path, text);
        return path;
    }

    // The flash holds every byte of the image (0xFF as erased bytes) and nothing else, and no
    // byte was written without an erase before it.
    static void ExpectFlashHolds(const KbtBootLoaderSim &sim, const Image &image)
    {
        const std::map<uint32_t, uint8_t> flash = sim.Flash();
        const std::set<uint32_t> erased = sim.ErasedPages();
        std::map<uint32_t, uint8_t> expected;
        unsigned not_erased = 0;
        for (const auto &part : image)
            for (size_t i = 0; i < part.second.size(); ++i) {
                const uint32_t address = part.first + (uint32_t)i;
                if ((uint8_t)part.second[i] != 0xFF)
                    expected[address] = (uint8_t)part.second[i];
                else
                    not_erased += erased.count(address >> 16) == 0;
            }
        EXPECT_EQ(flash.size(), expected.size());
        EXPECT_TRUE(flash == expected) << "flash image differs from the S19 data";
        EXPECT_EQ(not_erased, 0u) << "0xFF bytes of the file left in flash that was never erased";
        EXPECT_EQ(sim.Counters().write_faults, 0u) << "bytes written without an erase";
    }

    VirtualBench bench_;
};

TEST_F(WinLoader, ActivateBootCatchesTheDescribedBootLoader)
{
    for (uint8_t blv : {2, 1}) {  // version 1 is answered "Loader", others "LOADER"
        KbtBootLoaderOptions o = Controller();
        o.blv = blv;
        o.hwver[0] = 4;
        o.hwver[3] = 9;
        KbtBootLoaderSim sim(o);
        ASSERT_TRUE(sim.Start(bench_.LinePath()));
        R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
        EXPECT_EQ(rec.blv, blv);
        EXPECT_EQ(rec.nodeid, 1);
        EXPECT_EQ(rec.cpunum, 0);
        EXPECT_EQ(rec.hwverA, 4);
        EXPECT_EQ(rec.hwverD, 9);
        EXPECT_EQ(rec.memini.internalFlashStart, 0xE0u);
        EXPECT_STREQ(rec.memini.deviceName, "AB-12");
        EXPECT_STREQ(rec.memini.cpuName, "S12XEP100");
        // The answer is on its way when ActivateBoot returns: wait for the boot loader to take it.
        EXPECT_TRUE(qx5test::WaitUntil([&sim] { return sim.Counters().boot_answers == 1; })) << "blv " << (int)blv;
        sim.Stop();
    }
}

TEST_F(WinLoader, ActivateBootIgnoresWhatDoesNotFit)
{
    struct {
        const char *name;
        uint8_t hwcode;
        int node_filter;
        unsigned cpunum;
        const char *hwtype;
    } cases[] = {
        {"no description for the hardware code", 77, -1, 0, "AB-12"},
        {"device name differs", 19, -1, 0, "AB-12"},
        {"hardware type differs", 18, -1, 0, "AB-13"},
        {"other node", 18, 2, 0, "AB-12"},
        {"other CPU", 18, -1, 1, "AB-12"},
    };
    for (const auto &c : cases) {
        KbtBootLoaderOptions o = Controller();
        o.hwcode = c.hwcode;
        KbtBootLoaderSim sim(o);
        ASSERT_TRUE(sim.Start(bench_.LinePath()));
        R8K2_WINLOADER_DEV_PARAMS_t rec;
        EXPECT_EQ(R8K2_WINLOADER_ActivateBoot(c.node_filter, c.cpunum, 300, c.hwtype, &rec), -160) << c.name;
        sim.Stop();
        EXPECT_GT(sim.Counters().announcements, 1u) << c.name;
        EXPECT_EQ(sim.Counters().boot_answers, 0u) << c.name;
    }
}

TEST_F(WinLoader, PrgAndLoadProgramTheImageLineByLineInS1AndS2Form)
{
    struct {
        int address_bytes;
        Image image;
    } cases[] = {
        // S2: two regions, one all-0xFF line (32 bytes at a line boundary) that costs no traffic.
        {3, {{0xE08000, Pattern(300, 1)}, {0xE08200, std::string(32, '\xFF')}, {0xF01000, Pattern(77, 2)}}},
        // S1: page 0x3F.
        {2, {{0x4000, Pattern(200, 3)}}},
    };
    for (const bool load : {false, true})
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(load ? "Load" : "Prg") + ", address bytes " + std::to_string(c.address_bytes));
        KbtBootLoaderSim sim(Controller(1, 18, !load));
        ASSERT_TRUE(sim.Start(bench_.LinePath()));
        R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
        reports.clear();
        const std::string s19 = MakeS19(c.image, c.address_bytes);
        ASSERT_EQ(load ? R8K2_WINLOADER_Load(s19.c_str(), &rec) : R8K2_WINLOADER_Prg(s19.c_str(), &rec), R8K2_SUCCESS);
        sim.Stop();
        Image in_page = c.image;
        if (c.address_bytes == 2) in_page = {{0x3F4000, c.image.at(0x4000)}};
        ExpectFlashHolds(sim, in_page);
        EXPECT_EQ(sim.Counters().lines_nacked, 0u);
        // Load erases each block before its first line and sends the header again after it.
        const unsigned erases = load ? sim.Counters().erases : 0;
        EXPECT_EQ(erases, load ? (c.address_bytes == 2 ? 1u : 2u) : 0u);
        EXPECT_EQ(sim.Counters().headers, 1u + erases);
        EXPECT_EQ(sim.Lines().back().substr(0, 2), c.address_bytes == 2 ? "S9" : "S8");
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().percent, 100u);
        EXPECT_EQ(reports.back().text.rfind("done in ", 0), 0u) << reports.back().text;
        // Each line went out in pieces of six characters: the frame count follows from the texts.
        unsigned frames = sim.Counters().headers + erases;
        for (const auto &line : sim.Lines()) frames += (unsigned)(line.size() + 5) / 6;
        EXPECT_EQ(sim.Counters().frames_received, frames);
        for (const auto &line : sim.Lines()) {
            if (line == "S804000000FB\n") continue;  // the stop pattern has its line feed only
            EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        }
    }
}

TEST_F(WinLoader, FullLineIsThirteenFramesAndStopPatternThree)
{
    KbtBootLoaderSim sim(Controller());
    ASSERT_TRUE(sim.Start(bench_.LinePath()));
    R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
    // One 32-byte S2 line (76 characters + CR LF) in block 7.
    ASSERT_EQ(R8K2_WINLOADER_Load(MakeS19({{0xE08000, Pattern(32, 5)}}, 3).c_str(), &rec), R8K2_SUCCESS);
    sim.Stop();
    auto lines = sim.Lines();
    ASSERT_EQ(lines.size(), 3u);  // stop pattern, data line, termination
    EXPECT_EQ(lines[0], "S804000000FB\n");
    EXPECT_EQ(lines[1].size(), 78u);
    // Frames: header, stop pattern (3), erase (1), header again, line (13), S8 line (3).
    EXPECT_EQ(lines[2].size(), 14u);
    EXPECT_EQ(sim.Counters().frames_received, 1u + 3u + 1u + 1u + 13u + 3u);
}

TEST_F(WinLoader, LoadErasesEachBlockOnceAndSendsTheResetVectorsLast)
{
    KbtBootLoaderSim sim(Controller());
    ASSERT_TRUE(sim.Start(bench_.LinePath()));
    R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
    // Blocks: external page 0x04 is block 1 ('i'), internal page 0xE0 block 7, 0xF0 block 3.
    // The reset-vector line (0xFFFF80) is held back until just before the termination record,
    // and its block 0 is erased then.
    const Image image = {{0x048000, Pattern(64, 7)},
                         {0xE08000, Pattern(100, 8)},
                         {0xE18000, Pattern(10, 9)},
                         {0xF00000, Pattern(40, 10)},
                         {0xFFFF80, Pattern(16, 11)}};
    ASSERT_EQ(R8K2_WINLOADER_Load(MakeS19(image, 3).c_str(), &rec), R8K2_SUCCESS);
    sim.Stop();
    EXPECT_EQ(sim.ErasedBlocks(), "i1g7g3g0");
    ExpectFlashHolds(sim, image);
    auto lines = sim.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 10), "S214FFFF80") << "reset vectors go just before the end";
    EXPECT_EQ(lines.back().substr(0, 2), "S8");
    unsigned stops = 0;
    for (const auto &l : lines) stops += l == "S804000000FB\n";
    EXPECT_EQ(stops, 4u);
    EXPECT_EQ(sim.Counters().headers, 5u);  // the first one and one after each erase
}

TEST_F(WinLoader, FailuresStopTheRunWithNoFurtherFrame)
{
    const Image image = {{0xE08000, Pattern(32 * 6, 12)}};  // six lines
    struct {
        const char *name;
        bool load;
        void (*arrange)(KbtBootLoaderSim &);
        int stop_at;
        int reported;
        const char *text;
        size_t lines_seen;
    } cases[] = {
        {"NACK of line 3", false, [](KbtBootLoaderSim &s) { s.NackLine(3); }, 0, -66,
         "node 1 refused (NACK) while sending S19 line 4", 3},
        // The file's line 1 is srec_cat's S0 header, which Prg does not send.
        {"lost acknowledgement of line 2", false, [](KbtBootLoaderSim &s) { s.SilentOnLine(2); }, 0, -161,
         "no answer from node 1 after 1500 ms while sending S19 line 3", 2},
        {"controller resets at line 4", false, [](KbtBootLoaderSim &s) { s.DieAtLine(4); }, 0, -161,
         "no answer from node 1 after 1500 ms while sending S19 line 5", 4},
        // Reports: header, then "writing flash" before each line (how far through the file, the bytes
        // written before it); stop at the fourth.
        {"operator abort", false, [](KbtBootLoaderSim &) {}, 4, 0,
         "writing flash: 40 % of the file, 64 bytes written (page 55)", 2},
        // Load: the stop pattern is the first line the boot loader sees.
        {"stop pattern refused", true, [](KbtBootLoaderSim &s) { s.NackLine(1); }, 0, -66,
         "sending stop program pattern has failed", 1},
        {"erase refused", true, [](KbtBootLoaderSim &s) { s.AnswerCommand('g', 1, KbtAnswer::kNack); }, 0, -66,
         "node 1 refused (NACK) while erasing flash block 7", 1},
        {"erase unanswered for 10 s", true, [](KbtBootLoaderSim &s) { s.AnswerCommand('g', 1, KbtAnswer::kSilent); },
         0, -161, "no answer from node 1 after 10000 ms while erasing flash block 7", 1},
    };
    for (const auto &c : cases) {
        KbtBootLoaderSim sim(Controller(1, 18, !c.load));
        c.arrange(sim);
        ASSERT_TRUE(sim.Start(bench_.LinePath()));
        R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
        reports.clear();
        stop_at_report = c.stop_at;
        const std::string s19 = MakeS19(image, 3);
        EXPECT_EQ(c.load ? R8K2_WINLOADER_Load(s19.c_str(), &rec) : R8K2_WINLOADER_Prg(s19.c_str(), &rec), -144)
            << c.name;
        stop_at_report = 0;
        const unsigned frames = sim.Counters().frames_received;
        sim.Stop();
        EXPECT_TRUE(Reported(c.reported, c.text)) << c.name;
        EXPECT_EQ(sim.Lines().size(), c.lines_seen) << c.name;
        EXPECT_EQ(sim.Counters().frames_received, frames) << c.name;
        EXPECT_NE(reports.back().percent, 100u) << c.name;
        if (c.load) {
            EXPECT_TRUE(sim.Flash().empty()) << c.name << ": no data line after a failed erase";
        }
    }
}

TEST_F(WinLoader, SlowEraseIsAwaited)
{
    KbtBootLoaderOptions o = Controller();
    o.erase_ms = 3000;  // well inside the 10 s the erase is given
    KbtBootLoaderSim sim(o);
    ASSERT_TRUE(sim.Start(bench_.LinePath()));
    R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
    const Image image = {{0xE08000, Pattern(64, 19)}};
    ASSERT_EQ(R8K2_WINLOADER_Load(MakeS19(image, 3).c_str(), &rec), R8K2_SUCCESS);
    sim.Stop();
    ExpectFlashHolds(sim, image);
}

// Each case once broke the flash while the run reported success; now the flash must hold the
// file's data and nothing may be written without its erase.
TEST_F(WinLoader, TheFlashHoldsTheFileAfterEveryRun)
{
    struct {
        const char *name;
        bool load;
        uint8_t node_byte, hwcode;
        const char *hwtype;
        Image image;
        Image expected;    // empty: the image itself
        bool hand_made;    // the image's parts are single S2 lines, not srec_cat's
    } cases[] = {
        // Internal block 1 ends with page 0xFB, block 0 begins with 0xFC: the first line runs
        // into block 0, whose own first line comes next.
        {"line across a block boundary", true, 1, 18, "AB-12",
         {{0xFBFFF0, Pattern(32, 20)}, {0xFC0010, Pattern(32, 40)}}, {}, true},
        // The last byte of the flash, 0xFFFFFF, where the vector tables end.
        {"line ending on the flash's last byte, Load", true, 1, 18, "AB-12",
         {{0xE08000, Pattern(32, 50)}, {0xFFFFF0, Pattern(16, 51)}}, {}, true},
        {"line ending on the flash's last byte, Prg", false, 1, 18, "AB-12",
         {{0xE08000, Pattern(32, 52)}, {0xFFFFF0, Pattern(16, 53)}}, {}, true},
        // External block 0 ('i' '0') and internal block 0 ('g' '0') are two blocks, both erased.
        {"external and internal block of the same number", true, 1, 18, "AB-12",
         {{0x000100, Pattern(32, 54)}, {0xFF0000, Pattern(32, 55)}}, {}, false},
        {"reset vectors alone in their block", true, 1, 18, "AB-12",
         {{0xE08000, Pattern(64, 21)}, {0xFFFF80, Pattern(16, 22)}}, {}, false},
        {"all-0xFF line alone in its block", true, 1, 18, "AB-12",
         {{0xE08000, Pattern(64, 23)}, {0xF00000, std::string(32, '\xFF')}}, {}, false},
        // Page 0 lies in none of this device's ranges; the termination goes out all the same.
        {"device without page 0, Prg", false, 1, 20, "NOTERM", {{0xE08000, Pattern(64, 24)}}, {}, false},
        {"device without page 0, Load", true, 1, 20, "NOTERM",
         {{0xE08000, Pattern(64, 25)}, {0xFFFF80, Pattern(16, 26)}}, {}, false},
        // ResetVectors unset: the S0 header at full address 0 is no reset-vector line.
        {"ResetVectors 0", true, 1, 19, "OTHER", {{0xE08000, Pattern(64, 27)}}, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KbtBootLoaderSim sim(Controller(c.node_byte, c.hwcode, !c.load));
        ASSERT_TRUE(sim.Start(bench_.LinePath()));
        R8K2_WINLOADER_DEV_PARAMS_t rec = Catch(c.node_byte >> 7, c.hwtype);
        std::string hand_made;
        for (const auto &part : c.image) hand_made += Record('2', part.first, 3, part.second);
        const std::string s19 = c.hand_made ? WriteS19(hand_made + kS8) : MakeS19(c.image, 3);
        EXPECT_EQ(c.load ? R8K2_WINLOADER_Load(s19.c_str(), &rec) : R8K2_WINLOADER_Prg(s19.c_str(), &rec),
                  R8K2_SUCCESS);
        sim.Stop();
        ExpectFlashHolds(sim, c.expected.empty() ? c.image : c.expected);
        EXPECT_EQ(sim.Counters().lines_nacked, 0u);
        ASSERT_FALSE(sim.Lines().empty());
        EXPECT_EQ(sim.Lines().back().substr(0, 2), "S8") << "the termination closes the session";
    }
}

// Files in any line order, with lines that end near or across page and block ends, all-0xFF
// lines and the reset vectors among them: every run that reports success leaves the flash
// holding the file's data.
TEST_F(WinLoader, RandomFilesEndInTheFlashAsTheyAre)
{
    std::mt19937 random(20261212);
    for (int run = 0; run < 16; ++run) {
        const bool load = run % 2 == 0;
        SCOPED_TRACE(std::string(load ? "Load" : "Prg") + " run " + std::to_string(run));
        Image image = {{0xFFFF80, Pattern(16, run)}};  // the reset vectors
        std::set<uint32_t> used;
        for (uint32_t a = 0xFFFF80; a < 0xFFFF90; ++a) used.insert(a);
        std::vector<std::string> lines = {Record('2', 0xFFFF80, 3, image.begin()->second)};
        while (lines.size() < 10) {
            const uint32_t page = 0xE0 + random() % 0x20;
            const uint32_t offset = random() % 4 != 0 ? 0xFFFF - random() % 40 : random() % 0x10000;
            const uint32_t address = (page << 16) + offset, length = 1 + random() % 32;
            bool free = address + length <= 0x1000000;
            for (uint32_t a = address; free && a < address + length; ++a) free = used.count(a) == 0;
            if (!free) continue;
            for (uint32_t a = address; a < address + length; ++a) used.insert(a);
            const std::string data = random() % 5 == 0 ? std::string(length, '\xFF') : Pattern(length, (int)lines.size());
            image[address] = data;
            lines.push_back(Record('2', address, 3, data));
        }
        std::shuffle(lines.begin(), lines.end(), random);
        std::string file;
        for (const auto &line : lines) file += line;
        KbtBootLoaderSim sim(Controller(1, 18, !load));
        ASSERT_TRUE(sim.Start(bench_.LinePath()));
        R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
        const std::string s19 = WriteS19(file + kS8);
        ASSERT_EQ(load ? R8K2_WINLOADER_Load(s19.c_str(), &rec) : R8K2_WINLOADER_Prg(s19.c_str(), &rec), R8K2_SUCCESS);
        sim.Stop();
        ExpectFlashHolds(sim, image);
    }
}

// A file that can be judged beforehand never leaves a controller half programmed.
TEST_F(WinLoader, BadFilesAreRefusedBeforeTheFirstFrame)
{
    const std::string d1 = Record('2', 0xE08000, 3, Pattern(16, 30));
    const std::string d2 = Record('2', 0xE08010, 3, Pattern(16, 31));
    const std::string vectors = Record('2', 0xFFFF80, 3, Pattern(16, 32));
    struct {
        const char *name;
        std::string file;
        const char *report;
    } cases[] = {
        {"bad checksum in the last line", d1 + d2 + "S804000000FA\n",
         "S19 file refused, line 3: checksum, byte count or hex digits wrong"},
        {"byte count one more than the line holds", d1 + CountClaimsOneMore(d2) + kS8,
         "S19 file refused, line 2: checksum, byte count or hex digits wrong"},
        {"unrecognised line", d1 + "S4030000FC\n" + d2 + kS8, "S19 file refused, line 2: line not recognised"},
        {"no termination record", d1 + d2, "no termination record after the last data line"},
        {"data after the last termination", d1 + kS8 + d2,
         "S19 file refused, line 3: data after a termination record: a file has one termination record, at its end"},
        {"reset vectors after a termination", d1 + vectors + kS8 + vectors + kS8,
         "S19 file refused, line 4: data after a termination record: a file has one termination record, at its end"},
        // The first S8 closes the boot loader's session: the second part would be refused after
        // the first part and the reset vectors were written.
        {"two termination records", d1 + vectors + kS8 + d2 + kS8,
         "S19 file refused, line 4: data after a termination record: a file has one termination record, at its end"},
        // Both modes skip S3 lines: the S2 part alone would be programmed and reported a success.
        {"S2 and S3 lines", d1 + Record('3', 0x00E08010, 4, Pattern(16, 36)) + kS8,
         "S19 file refused, line 2: S3 record (32-bit address): the boot loader takes S1 and S2 records only"},
        {"data given twice", d1 + Record('2', 0xE08008, 3, Pattern(16, 33)) + kS8,
         "S19 file refused, line 2: data for addresses that an earlier line gives already"},
        // One byte in common, at either end of the earlier line: lines that only touch are fine.
        {"last byte given twice", d1 + Record('2', 0xE0800F, 3, Pattern(16, 37)) + kS8,
         "S19 file refused, line 2: data for addresses that an earlier line gives already"},
        {"first byte given twice", d1 + Record('2', 0xE07FF1, 3, Pattern(16, 38)) + kS8,
         "S19 file refused, line 2: data for addresses that an earlier line gives already"},
        {"data past the end of the flash", Record('2', 0xFFFFF8, 3, Pattern(16, 34)) + kS8,
         "S19 file refused, line 1: data runs past the end of the device's flash"},
        // Data the flash cannot hold refuses the file: skipped, the controller would hold less than
        // the file and the run would end in success.
        {"data outside the flash", Record('2', 0x908000, 3, Pattern(16, 35)) + kS8,
         "S19 file refused, line 1: data at 0x908000..0x90800F lies outside the device's flash (AB-12 CPU 0: "
         "0xE00000..0xFFFFFF and 0x000000..0x7FFFFF)"},
        {"data outside the flash after data inside", d1 + Record('2', 0x808000, 3, Pattern(16, 39)) + kS8,
         "S19 file refused, line 2: data at 0x808000..0x80800F lies outside the device's flash (AB-12 CPU 0: "
         "0xE00000..0xFFFFFF and 0x000000..0x7FFFFF)"},
        {"no data for this device", kS8, "no data for this device in the S19 file"},
    };
    for (const auto &c : cases) {
        KbtBootLoaderSim sim(Controller());
        ASSERT_TRUE(sim.Start(bench_.LinePath()));
        R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
        reports.clear();
        EXPECT_EQ(R8K2_WINLOADER_Load(WriteS19(c.file).c_str(), &rec), -116) << c.name;
        sim.Stop();
        EXPECT_TRUE(Reported(-116, c.report)) << c.name << ": " << (reports.empty() ? "" : reports.back().text);
        EXPECT_EQ(sim.Counters().frames_received, 0u) << c.name;
        EXPECT_EQ(sim.ErasedBlocks(), "") << c.name;
    }
    // Prg judges the file the same way; S3 records are not for this boot loader.
    KbtBootLoaderSim sim(Controller(1, 18, true));
    ASSERT_TRUE(sim.Start(bench_.LinePath()));
    R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
    EXPECT_EQ(R8K2_WINLOADER_Prg(MakeS19({{0xE08000, Pattern(64, 14)}}, 4).c_str(), &rec), -116);
    EXPECT_EQ(R8K2_WINLOADER_Prg(WriteS19(d1 + "S804000000FA\n").c_str(), &rec), -116);
    EXPECT_EQ(R8K2_WINLOADER_Prg(WriteS19(d1 + kS8 + d2 + kS8).c_str(), &rec), -116);
    sim.Stop();
    EXPECT_EQ(sim.Counters().frames_received, 0u);
}

// The tools judge a file by the check that programming makes: without a device what holds for
// every device, with one its flash too.
TEST_F(WinLoader, TheFileCheckIsTheOneTheToolsMake)
{
    const std::string d1 = Record('2', 0xE08000, 3, Pattern(16, 30));
    R8K2_PMEMINI_DeviceRecord_t device;
    ASSERT_EQ(R8K2_PMEMINI_GetDeviceProperties(&device, 18, 5, 0), R8K2_SUCCESS);
    struct {
        const char *name;
        std::string file;
        unsigned line;
        const char *text;
        bool with_device;
    } cases[] = {
        {"complete", d1 + kS8, 0, "", false},
        {"no termination", d1, 0, "no termination record after the last data line", false},
        {"S3 data", Record('3', 0x00E08000, 4, Pattern(16, 1)) + kS8, 1,
         "S3 record (32-bit address): the boot loader takes S1 and S2 records only", false},
        {"no data", kS8, 0, "no data records in the S19 file", false},
        {"outside the device", Record('2', 0x908000, 3, Pattern(16, 2)) + kS8, 1,
         "data at 0x908000..0x90800F lies outside the device's flash (AB-12 CPU 0: 0xE00000..0xFFFFFF and "
         "0x000000..0x7FFFFF)", true},
    };
    for (const auto &c : cases) {
        R8K2_WINLOADER_FileVerdict_t verdict;
        const R8K2_ERR_t err =
            R8K2_WINLOADER_CheckFile(WriteS19(c.file).c_str(), c.with_device ? &device : nullptr, 1, &verdict);
        EXPECT_EQ(err, c.text[0] == '\0' ? R8K2_SUCCESS : -116) << c.name;
        EXPECT_EQ(verdict.line, c.line) << c.name;
        EXPECT_STREQ(verdict.text, c.text) << c.name;
    }
    R8K2_WINLOADER_FileVerdict_t verdict;
    EXPECT_EQ(R8K2_WINLOADER_CheckFile("/nonexistent.s19", nullptr, 0, &verdict), -112);
    EXPECT_EQ(R8K2_WINLOADER_CheckFile("/nonexistent.s19", nullptr, 0, nullptr), -3);
}

// Several reset-vector lines before the termination: the last one is written, once.
TEST_F(WinLoader, OnlyTheLastResetVectorLineIsWritten)
{
    KbtBootLoaderSim sim(Controller());
    ASSERT_TRUE(sim.Start(bench_.LinePath()));
    R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
    const std::string file = Record('2', 0xFFFF80, 3, Pattern(16, 36)) + Record('2', 0xE08000, 3, Pattern(16, 37)) +
                             Record('2', 0xFFFF80, 3, Pattern(16, 38)) + kS8;
    ASSERT_EQ(R8K2_WINLOADER_Load(WriteS19(file).c_str(), &rec), R8K2_SUCCESS);
    sim.Stop();
    ExpectFlashHolds(sim, {{0xE08000, Pattern(16, 37)}, {0xFFFF80, Pattern(16, 38)}});
}

TEST_F(WinLoader, DualCpuProgramsTheSecondCpuOnly)
{
    KbtBootLoaderSim cpu0(Controller(0x01, 18, true)), cpu1(Controller(0x81, 18, true));
    ASSERT_TRUE(cpu0.Start(bench_.LinePath()));
    ASSERT_TRUE(cpu1.Start(bench_.LinePath()));
    R8K2_WINLOADER_DEV_PARAMS_t rec = Catch(1);
    EXPECT_EQ(rec.nodeid, 0x81);
    EXPECT_EQ(rec.cpunum, 1);
    const Image image = {{0xE08000, Pattern(100, 13)}};
    ASSERT_EQ(R8K2_WINLOADER_Prg(MakeS19(image, 3).c_str(), &rec), R8K2_SUCCESS);
    cpu0.Stop();
    cpu1.Stop();
    ExpectFlashHolds(cpu1, image);
    EXPECT_TRUE(cpu0.Flash().empty());
}

TEST_F(WinLoader, RestartAndFpga)
{
    KbtBootLoaderOptions o = Controller();
    o.unit = 6;
    KbtBootLoaderSim sim(o);
    ASSERT_TRUE(sim.Start(bench_.LinePath()));
    R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
    EXPECT_EQ(R8K2_WINLOADER_LoadFPGA(rec.nodeid, 0), R8K2_SUCCESS);
    // Node byte with bit 7 clear does not match CPU 1: no acknowledgement counts.
    EXPECT_EQ(R8K2_WINLOADER_RestartApp(0x01, 1), -161);
    sim.EnterBootLoader();
    rec = Catch();
    EXPECT_EQ(R8K2_WINLOADER_RestartApp(rec.nodeid, 0), R8K2_SUCCESS);
    EXPECT_FALSE(sim.InBootLoader());
    sim.Stop();
    EXPECT_EQ(sim.Counters().fpga_loads, 1u);
    EXPECT_EQ(sim.Counters().restarts, 1u);  // the frame for CPU 1 named another node byte
}

TEST_F(WinLoader, RefusedOrUnansweredRestartAndFpgaLoad)
{
    struct {
        const char *name;
        char command;
        KbtAnswer answer;
        R8K2_ERR_t result;
    } cases[] = {
        {"restart refused", 'e', KbtAnswer::kNack, -66},
        {"FPGA load refused", 'l', KbtAnswer::kNack, -66},
        {"FPGA load unanswered for 2 s", 'l', KbtAnswer::kSilent, -161},
    };
    for (const auto &c : cases) {
        KbtBootLoaderSim sim(Controller());
        sim.AnswerCommand(c.command, 1, c.answer);
        ASSERT_TRUE(sim.Start(bench_.LinePath()));
        R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
        EXPECT_EQ(c.command == 'e' ? R8K2_WINLOADER_RestartApp(rec.nodeid, 0) : R8K2_WINLOADER_LoadFPGA(rec.nodeid, 0),
                  c.result)
            << c.name;
        EXPECT_TRUE(sim.InBootLoader()) << c.name;
        sim.Stop();
        EXPECT_EQ(sim.Counters().restarts + sim.Counters().fpga_loads, 0u) << c.name;
    }
}

// Answers on 0x41 that are not the acknowledgement awaited: another node byte, DLC 8, another
// verdict byte. Only the last frame of each list decides.
TEST_F(WinLoader, OnlyTheAwaitedAcknowledgementCounts)
{
    struct {
        const char *name;
        std::vector<std::string> answers;
        R8K2_ERR_t result;
    } cases[] = {
        {"ignored, then silence", {std::string("\x00\x02\x00", 3), std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8),
                                   std::string("\x00\x01\x55", 3)}, -161},
        {"ignored, then the ACK", {std::string("\x00\x02\xFF", 3), std::string("\x00\x01\xFF\x00\x00\x00\x00\x00", 8),
                                   std::string("\x00\x01\x00", 3)}, R8K2_SUCCESS},
        {"ignored, then the NACK", {std::string("\x00\x02\x00", 3), std::string("\x00\x01\xFF", 3)}, -66},
    };
    const int peer = bench_.OpenPeer();
    for (const auto &c : cases) {
        // The peer plays the boot loader: it answers the FPGA load frame with the case's frames.
        std::thread answerer([&] {
            for (;;) {
                const std::vector<canmsg_t> got = qx5test::ReadRecords(peer, 1);
                if (got.empty()) return;
                if (got[0].id == 0x40 && got[0].data[0] == 'l') break;
            }
            for (const auto &a : c.answers) qx5test::VirtualBench::PeerSend(peer, 0x41, false, a);
        });
        EXPECT_EQ(R8K2_WINLOADER_LoadFPGA(1, 0), c.result) << c.name;
        answerer.join();
    }
}

TEST_F(WinLoader, DumpFileListsEveryFrameSent)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(bench_.root().c_str()), 0);
    KbtBootLoaderSim sim(Controller());
    ASSERT_TRUE(sim.Start(bench_.LinePath()));
    R8K2_WINLOADER_SetVerbosity(1);
    R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
    ASSERT_EQ(R8K2_WINLOADER_Prg(MakeS19({{0xE08000, Pattern(8, 16)}}, 3).c_str(), &rec), R8K2_SUCCESS);
    R8K2_WINLOADER_SetVerbosity(0);
    sim.Stop();
    std::string dump = qx5test::ReadFile(bench_.root() + "/loaderdump.log");
    ASSERT_EQ(chdir(cwd), 0);
    // Boot answer, header, then the data line "S20CE08000..." in six-character pieces.
    EXPECT_EQ(dump.rfind("40 ff 01 4c4f41444552\n40 ff 01 62\n40 ff 01 533230434530\n", 0), 0u) << dump;
}

TEST_F(WinLoader, MissingRecordOrFile)
{
    R8K2_WINLOADER_DEV_PARAMS_t rec;
    memset(&rec, 0, sizeof rec);
    EXPECT_EQ(R8K2_WINLOADER_Prg("/nonexistent.s19", nullptr), -3);
    // A record that no catch filled is refused before the file is looked at.
    reports.clear();
    EXPECT_EQ(R8K2_WINLOADER_Load("/nonexistent.s19", &rec), -3);
    EXPECT_TRUE(Reported(-3, "no boot loader caught: BootLoader must succeed before programming"));
    ASSERT_EQ(R8K2_PMEMINI_GetDeviceProperties(&rec.memini, 18, 5, 0), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_WINLOADER_Load("/nonexistent.s19", &rec), -112);
    EXPECT_EQ(R8K2_WINLOADER_ActivateBoot(-1, 0, 10, nullptr, &rec), -3);
}

}  // namespace
