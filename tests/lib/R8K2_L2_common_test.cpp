// Layer-2 dispatch and the CAN configuration file.
#include "R8K2_L2_common.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "R8K2_L2_can4linux.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_test_support.h"

namespace {

// A table whose every slot records its name and answers a distinct value.
std::vector<std::string> calls;
// Logs the name and bit rate as text so the expected log proves both arguments reach the table
// unchanged. Each fake returns its own code, -101 to -110, so a dispatcher that called the wrong
// slot or dropped the result would fail the result check.
R8K2_ERR_t fake_open(const char *name, unsigned bitrate)
{
    calls.push_back(std::string("Open ") + name + " " + std::to_string(bitrate));
    return -101;
}
R8K2_ERR_t fake_close(void) { calls.push_back("Close"); return -102; }
// Overwrites the caller's frame so the test can see that the dispatcher passes the caller's
// pointer through, not a copy.
R8K2_ERR_t fake_read(R8K2_L2_CAN_MsgData_t *msg)
{
    calls.push_back("Read");
    msg->COB_ID = 0x321;
    return -103;
}
// Logs the identifier in decimal. After fake_read has set 0x321, the log entry reads "Write 801",
// because 3*256 + 2*16 + 1 = 801.
R8K2_ERR_t fake_write(const R8K2_L2_CAN_MsgData_t *msg)
{
    calls.push_back("Write " + std::to_string(msg->COB_ID));
    return -104;
}
// Also writes 0x40 through the pointer, so the test checks that the out-parameter reaches the
// caller.
R8K2_ERR_t fake_status(unsigned *code)
{
    calls.push_back("GetStatus");
    *code = 0x40;
    return -105;
}
R8K2_ERR_t fake_reset(void) { calls.push_back("Reset"); return -106; }
R8K2_ERR_t fake_filter(unsigned long mask, unsigned long value, unsigned ext)
{
    calls.push_back("SetFilter " + std::to_string(mask) + " " + std::to_string(value) + " " + std::to_string(ext));
    return -107;
}
R8K2_ERR_t fake_timeout(unsigned ms) { calls.push_back("SetTimeout " + std::to_string(ms)); return -108; }
R8K2_ERR_t fake_flush(void) { calls.push_back("Flush"); return -109; }
R8K2_ERR_t fake_clean(void) { calls.push_back("Clean"); return -110; }
bool fake_is_open(void) { calls.push_back("IsOpen"); return true; }
void fake_sleep(unsigned ms) { calls.push_back("Sleep " + std::to_string(ms)); }
unsigned fake_bitrate(void) { calls.push_back("GetBitRate"); return 1000; }

// Positional aggregate initialisation puts each fake into the member at the same position.
// Swapping two fakes of the same signature, such as fake_close and fake_reset, would still
// compile, and only the expected call log would catch it.
const R8K2_L2_Interface_t fake_table = {fake_open,   fake_close,   fake_read,  fake_write,   fake_status,
                                        fake_reset,  fake_filter,  fake_timeout, fake_flush, fake_clean,
                                        fake_is_open, fake_sleep, fake_bitrate};

TEST(L2Dispatch, EveryEntryPointCallsTheActiveTableAndPassesItsResult)
{
    // Checked before this test changes anything, so it shows which table the dispatcher starts
    // with.
    EXPECT_EQ(R8K2_L2_GetInterface(), &production_L2_interface) << "the can4linux backend is the initial table";
    R8K2_L2_SetInterface(&fake_table);
    EXPECT_EQ(R8K2_L2_GetInterface(), &fake_table);
    // Cleared after the table swap so the log holds only the calls that the thirteen entry points
    // make.
    calls.clear();
    R8K2_L2_CAN_MsgData_t msg = {};
    msg.COB_ID = 0x55;
    unsigned code = 0;
    EXPECT_EQ(R8K2_L2_Open("1", 500), -101);
    EXPECT_EQ(R8K2_L2_Close(), -102);
    EXPECT_EQ(R8K2_L2_Read(&msg), -103);
    // The fake replaced the 0x55 set above, so the next Write logs 801 rather than 85.
    EXPECT_EQ(msg.COB_ID, 0x321u);
    EXPECT_EQ(R8K2_L2_Write(&msg), -104);
    EXPECT_EQ(R8K2_L2_GetStatus(&code), -105);
    EXPECT_EQ(code, 0x40u);
    EXPECT_EQ(R8K2_L2_Reset(), -106);
    EXPECT_EQ(R8K2_L2_SetFilter(7, 5, 1), -107);
    EXPECT_EQ(R8K2_L2_SetTimeout(42), -108);
    EXPECT_EQ(R8K2_L2_Flush(), -109);
    EXPECT_EQ(R8K2_L2_Clean(), -110);
    EXPECT_TRUE(R8K2_L2_IsOpen());
    R8K2_L2_Sleep(3);
    EXPECT_EQ(R8K2_L2_GetBitRate(), 1000u);
    const std::vector<std::string> expected = {"Open 1 500", "Close",      "Read",         "Write 801",
                                               "GetStatus",  "Reset",      "SetFilter 7 5 1", "SetTimeout 42",
                                               "Flush",      "Clean",      "IsOpen",       "Sleep 3",
                                               "GetBitRate"};
    EXPECT_EQ(calls, expected);
    // Puts the production table back so later tests in this binary see the initial backend.
    R8K2_L2_SetInterface(&production_L2_interface);
}

// A stop request asked for once the pause has slept three slices.
bool StopAfterThreeSlices() { return calls.size() >= 3; }

// A pause sleeps in slices and looks at the stop request between them: an abort ends it after
// the slice under way, however long the pause, and only what was waited is noted.
TEST(L2Pause, AStopRequestEndsAPauseBetweenTwoSlices)
{
    R8K2_L2_SetInterface(&fake_table);
    calls.clear();
    // No stop check is installed yet, so the whole 45 ms is slept, in slices of at most 20 ms: 20
    // + 20 + 5.
    EXPECT_EQ(R8K2_L2_Pause(45, "test: whole pause"), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"Sleep 20", "Sleep 20", "Sleep 5"}));

    // This check depends on the size of the call log, so the clear below is needed. Without it,
    // the three Sleep entries from the first pause would make the check true before any slice.
    R8K2_SetStopCheck(StopAfterThreeSlices);
    calls.clear();
    // A 20000 ms pause would take 1000 slices. The check turns true once three Sleep entries are
    // logged, so the pause returns -144 after 60 ms.
    EXPECT_EQ(R8K2_L2_Pause(20000, "test: stopped pause"), -144);
    EXPECT_EQ(calls, (std::vector<std::string>{"Sleep 20", "Sleep 20", "Sleep 20"}));
    calls.clear();
    EXPECT_EQ(R8K2_L2_Pause(0, "test: stopped pause"), 0) << "nothing to wait: nothing stopped";
    R8K2_SetStopCheck(nullptr);
    R8K2_L2_SetInterface(&production_L2_interface);
    // Waits are kept per label, and both pauses labelled "test: stopped pause" share one entry:
    // the 60 ms actually slept plus 0 ms. The whole pause counts its full 45 ms, held in
    // nanoseconds.
    const auto waits = R8K2_L2_GetWaits();
    ASSERT_EQ(waits.count("test: stopped pause"), 1u);
    EXPECT_EQ(waits.at("test: stopped pause").ns, 60u * 1000000u);
    EXPECT_EQ(waits.at("test: whole pause").ns, 45u * 1000000u);
}

// Each test gets a fresh temporary directory containing usr/apps/etc, with the terminal root
// pointed at it. dir is declared before root, so it is built first and destroyed last, and the
// root is restored before the directory goes.
class CanConfFile : public ::testing::Test {
protected:
    void SetUp() override { qx5test::MakeDirs(dir.path() + "/usr/apps/etc"); }
    std::string conf() const { return dir.path() + "/usr/apps/etc/can0.conf"; }
    qx5test::TempDir dir;
    qx5test::ScopedTerminalRoot root{dir.path()};
};

TEST_F(CanConfFile, NameGoesThroughTheTerminalRootAndIsCut)
{
    char buf[256];
    ASSERT_EQ(get_can_conf_filename(buf, sizeof buf), R8K2_SUCCESS);
    EXPECT_EQ(std::string(buf), conf());
    // Six bytes hold five characters plus the terminator, so a cut name still counts as success.
    char small[6];
    ASSERT_EQ(get_can_conf_filename(small, sizeof small), R8K2_SUCCESS);
    EXPECT_EQ(std::string(small), conf().substr(0, 5));
    // A null buffer or a zero size is refused with -3 and nothing is written.
    EXPECT_EQ(get_can_conf_filename(nullptr, 10), -3);
    EXPECT_EQ(get_can_conf_filename(buf, 0), -3);
}

TEST_F(CanConfFile, WrittenValuesReadBackInTheExactFormat)
{
    ASSERT_EQ(write_can_param_to_file(500, 20), R8K2_SUCCESS);
    // The file is written as one [CAN0] section with one line per key and no spaces around '='.
    EXPECT_EQ(qx5test::ReadFile(conf()), "[CAN0]\nbitrate=500\nSA=20\n");
    unsigned bitrate = 0, sa = 0;
    ASSERT_EQ(read_can_param_from_file(&bitrate, &sa), R8K2_SUCCESS);
    EXPECT_EQ(bitrate, 500u);
    EXPECT_EQ(sa, 20u);
}

TEST_F(CanConfFile, MissingFileOrLinesKeepTheDefaults)
{
    struct Case {
        const char *contents;  // null: no file
        unsigned bitrate, sa;
    } cases[] = {
        {nullptr, 250, 18},
        {"[CAN0]\nbitrate=1000\n", 1000, 18},
        {"[CAN0]\nSA=33\n", 250, 33},
        {"[CAN0]\r\nbitrate = 125\r\nSA= 7\r\n", 125, 7},
        {"SA=\nbitrate=x\n", 250, 18},        // no number after the '='
        {"# comment\nbitrate 500\n", 250, 18},  // no '='
        {"", 250, 18},
    };
    for (const auto &c : cases) {
        // Removes the previous case's file so it cannot leak into the no-file case.
        remove(conf().c_str());
        if (c.contents) qx5test::WriteFile(conf(), c.contents);
        unsigned bitrate = 0, sa = 0;
        ASSERT_EQ(read_can_param_from_file(&bitrate, &sa), R8K2_SUCCESS);
        const std::string what = c.contents ? c.contents : "(no file)";
        EXPECT_EQ(bitrate, c.bitrate) << what;
        EXPECT_EQ(sa, c.sa) << what;
    }
    unsigned v;
    // Either null out-pointer is refused with -3 before the file is looked at.
    EXPECT_EQ(read_can_param_from_file(nullptr, &v), -3);
    EXPECT_EQ(read_can_param_from_file(&v, nullptr), -3);
}

TEST_F(CanConfFile, AnUnwritableFileIsReported)
{
    qx5test::TempDir other;
    // This inner root overrides the fixture's root until the end of the test. The new root has no
    // usr/apps/etc, so the open fails and -112 is returned.
    qx5test::ScopedTerminalRoot bare(other.path());  // no /usr/apps/etc below this root
    // The log is moved into the temporary directory so the failure message can be read back.
    R8K2_LOG_SetLogFilePath(other.file("marlin.log").c_str());
    EXPECT_EQ(write_can_param_to_file(250, 18), -112);
    EXPECT_NE(qx5test::ReadFile(other.file("marlin.log")).find("write_can_param_to_file() - cannot write"),
              std::string::npos);
}

}  // namespace
