// Boot-loader programming against the simulated controller's boot loader on the virtual bus,
// with S19 files made by an independent tool (srec_cat).
#include "R8K2_WINLOADER.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "R8K2_L4_KBT.h"
#include "R8K2_PMEMINI.h"
#include "qx5_kbt_bootloader.h"
#include "qx5_s19_test_support.h"
#include "qx5_virtual_bench.h"

namespace {

using qx5sim::KbtBootLoaderOptions;
using qx5sim::KbtBootLoaderSim;
using qx5test::RunCommand;
using qx5test::VirtualBench;

struct Report {
    unsigned percent;
    int value;
    std::string text;
};
std::vector<Report> reports;
int stop_at_report = 0;  // 1-based report that asks to stop; 0 never

int RecordStatus(unsigned percent, int value, const char *text)
{
    reports.push_back({percent, value, text});
    return stop_at_report != 0 && (int)reports.size() >= stop_at_report ? 1 : 0;
}

bool Reported(int value, const std::string &text)
{
    for (const auto &r : reports)
        if (r.value == value && r.text == text) return true;
    return false;
}

// Data placed at full addresses; the S19 file is written by srec_cat.
using Image = qx5test::S19Image;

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

    KbtBootLoaderOptions Controller(uint8_t node_byte = 1, uint8_t hwcode = 18)
    {
        KbtBootLoaderOptions o;
        o.node_byte = node_byte;
        o.hwcode = hwcode;
        o.cputype = 5;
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

    // Every byte of the image except those of all-0xFF lines is in the flash, and nothing else.
    static void ExpectFlashHolds(const std::map<uint32_t, uint8_t> &flash, const Image &image)
    {
        const std::map<uint32_t, uint8_t> expected = qx5test::ProgrammedBytes(image);
        EXPECT_EQ(flash.size(), expected.size());
        EXPECT_TRUE(flash == expected) << "flash image differs from the S19 data";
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
        KbtBootLoaderSim sim(Controller());
        ASSERT_TRUE(sim.Start(bench_.LinePath()));
        R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
        reports.clear();
        const std::string s19 = MakeS19(c.image, c.address_bytes);
        ASSERT_EQ(load ? R8K2_WINLOADER_Load(s19.c_str(), &rec) : R8K2_WINLOADER_Prg(s19.c_str(), &rec), R8K2_SUCCESS);
        sim.Stop();
        std::map<uint32_t, uint8_t> flash = sim.Flash();
        Image in_page = c.image;
        if (c.address_bytes == 2) in_page = {{0x3F4000, c.image.at(0x4000)}};
        ExpectFlashHolds(flash, in_page);
        EXPECT_EQ(sim.Counters().lines_nacked, 0u);
        // Load erases each block before its first line and sends the header again after it.
        const unsigned erases = sim.Counters().erases;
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
    // The reset-vector line (0xFFFF80) is held back until just before the termination record.
    const Image image = {{0x048000, Pattern(64, 7)},
                         {0xE08000, Pattern(100, 8)},
                         {0xE18000, Pattern(10, 9)},
                         {0xF00000, Pattern(40, 10)},
                         {0xFFFF80, Pattern(16, 11)}};
    ASSERT_EQ(R8K2_WINLOADER_Load(MakeS19(image, 3).c_str(), &rec), R8K2_SUCCESS);
    sim.Stop();
    EXPECT_EQ(sim.ErasedBlocks(), "i1g7g3");
    ExpectFlashHolds(sim.Flash(), image);
    auto lines = sim.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 10), "S214FFFF80") << "reset vectors go just before the end";
    EXPECT_EQ(lines.back().substr(0, 2), "S8");
    unsigned stops = 0;
    for (const auto &l : lines) stops += l == "S804000000FB\n";
    EXPECT_EQ(stops, 3u);
    EXPECT_EQ(sim.Counters().headers, 4u);  // the first one and one after each erase
}

TEST_F(WinLoader, FailuresStopTheRunWithNoFurtherFrame)
{
    const Image image = {{0xE08000, Pattern(32 * 6, 12)}};  // six lines
    struct {
        const char *name;
        void (*arrange)(KbtBootLoaderSim &);
        int stop_at;
        int reported;
        const char *text;
        size_t lines_seen;
    } cases[] = {
        {"NACK of line 3", [](KbtBootLoaderSim &s) { s.NackLine(3); }, 0, -66, "sending s19 record failed", 3},
        {"lost acknowledgement of line 2", [](KbtBootLoaderSim &s) { s.SilentOnLine(2); }, 0, -161,
         "sending s19 record failed", 2},
        {"controller resets at line 4", [](KbtBootLoaderSim &s) { s.DieAtLine(4); }, 0, -161,
         "sending s19 record failed", 4},
        // Reports: header, then "programming page" before each line; stop at the fourth.
        {"operator abort", [](KbtBootLoaderSim &) {}, 4, 0, "programming page 55", 2},
    };
    for (const auto &c : cases) {
        KbtBootLoaderSim sim(Controller());
        c.arrange(sim);
        ASSERT_TRUE(sim.Start(bench_.LinePath()));
        R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
        reports.clear();
        stop_at_report = c.stop_at;
        EXPECT_EQ(R8K2_WINLOADER_Prg(MakeS19(image, 3).c_str(), &rec), -144) << c.name;
        stop_at_report = 0;
        const unsigned frames = sim.Counters().frames_received;
        sim.Stop();
        EXPECT_TRUE(Reported(c.reported, c.text)) << c.name;
        EXPECT_EQ(sim.Lines().size(), c.lines_seen) << c.name;
        EXPECT_EQ(sim.Counters().frames_received, frames) << c.name;
        EXPECT_NE(reports.back().percent, 100u) << c.name;
    }
}

TEST_F(WinLoader, DualCpuProgramsTheSecondCpuOnly)
{
    KbtBootLoaderSim cpu0(Controller(0x01)), cpu1(Controller(0x81));
    ASSERT_TRUE(cpu0.Start(bench_.LinePath()));
    ASSERT_TRUE(cpu1.Start(bench_.LinePath()));
    R8K2_WINLOADER_DEV_PARAMS_t rec = Catch(1);
    EXPECT_EQ(rec.nodeid, 0x81);
    EXPECT_EQ(rec.cpunum, 1);
    const Image image = {{0xE08000, Pattern(100, 13)}};
    ASSERT_EQ(R8K2_WINLOADER_Prg(MakeS19(image, 3).c_str(), &rec), R8K2_SUCCESS);
    cpu0.Stop();
    cpu1.Stop();
    ExpectFlashHolds(cpu1.Flash(), image);
    EXPECT_TRUE(cpu0.Flash().empty());
}

TEST_F(WinLoader, FileWithoutDataForTheDeviceIsNoSuccess)
{
    KbtBootLoaderSim sim(Controller());
    ASSERT_TRUE(sim.Start(bench_.LinePath()));
    R8K2_WINLOADER_DEV_PARAMS_t rec = Catch();
    // S3 records are not for this boot loader, and page 0x90 lies outside its flash.
    EXPECT_EQ(R8K2_WINLOADER_Prg(MakeS19({{0xE08000, Pattern(64, 14)}}, 4).c_str(), &rec), -116);
    EXPECT_EQ(R8K2_WINLOADER_Load(MakeS19({{0x908000, Pattern(64, 15)}}, 3).c_str(), &rec), -116);
    sim.Stop();
    EXPECT_TRUE(sim.Flash().empty());
    EXPECT_TRUE(Reported(-116, "no data for this device in the S19 file"));
}

TEST_F(WinLoader, ResetVectorsThatNeverWentOutAreNoSuccess)
{
    // This device takes no termination record (page 0 lies in none of its ranges), so the
    // held-back reset-vector line has no turn to go out.
    KbtBootLoaderSim sim(Controller(1, 20));
    ASSERT_TRUE(sim.Start(bench_.LinePath()));
    R8K2_WINLOADER_DEV_PARAMS_t rec = Catch(0, "NOTERM");
    const Image image = {{0xE08000, Pattern(64, 17)}, {0xFFFF80, Pattern(16, 18)}};
    EXPECT_EQ(R8K2_WINLOADER_Load(MakeS19(image, 3).c_str(), &rec), -116);
    sim.Stop();
    EXPECT_TRUE(Reported(-116, "reset vectors not sent: no termination record"));
    for (const auto &line : sim.Lines()) EXPECT_NE(line.substr(0, 10), "S214FFFF80");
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
    EXPECT_EQ(R8K2_WINLOADER_Load("/nonexistent.s19", &rec), -112);
    EXPECT_EQ(R8K2_WINLOADER_ActivateBoot(-1, 0, 10, nullptr, &rec), -3);
}

}  // namespace
