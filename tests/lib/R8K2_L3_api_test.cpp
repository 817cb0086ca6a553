// Recording and playback of CAN traffic.
#include "R8K2_L3_api.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "R8K2_L2_can4linux.h"
#include "R8K2_log_file_lnx.h"
#include "R8K2_support_functions.h"
#include "qx5_can_test_support.h"
#include "qx5_canbus_hub.h"
#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

using qx5test::CanRecord;
using qx5test::kCanGenerousMs;

// The reference recording. The first playback test must produce this file byte for byte, and
// several other tests replay it.
const std::string kExchange = std::string(QX5_TEST_DATA_DIR) + "/can/exchange.rec";

// As used here, Msg takes the extended flag, the identifier and the data bytes, and the length
// follows from the byte count.
const auto Msg = qx5test::CanFrame;

// A stop handler that returns, so a test sees the message and the failing result.
int stops = 0;
// Installed in SetUp in place of the default stop, which ends the program, as the death tests
// show.
void count_stop(void) { ++stops; }

// A live table whose sleeps are counted instead of taken.
std::vector<unsigned> live_sleeps;
void fake_sleep(unsigned ms) { live_sleeps.push_back(ms); }

// SetUp copies the production table into fake_live and replaces only Sleep. Bus access through
// fake_live stays real, while its sleeps are recorded in live_sleeps instead of being taken.
class L3Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        stops = 0;
        live_sleeps.clear();
        R8K2_L3_SetStopHandler(count_stop);
        R8K2_LOG_SetLogFilePath(dir.file("marlin.log").c_str());
        fake_live = production_L2_interface;
        fake_live.Sleep = fake_sleep;
    }
    void TearDown() override
    {
        // Closes the line first, then ends any recording or playback. After that it forces the
        // production table, drops both handlers and sets the timeout to 1500 ms through that
        // table, so no state passes to the next test.
        if (R8K2_L2_IsOpen()) R8K2_L2_Close();
        R8K2_L3_StopRecordAndPlayback();
        R8K2_L2_SetInterface(&production_L2_interface);
        R8K2_L3_SetStopHandler(nullptr);
        R8K2_SetStopCheck(nullptr);
        R8K2_L2_SetTimeout(1500);
    }
    std::string Write(const std::string &name, const std::string &text)
    {
        qx5test::WriteFile(dir.file(name), text);
        return dir.file(name);
    }

    qx5test::TempDir dir;
    R8K2_L2_Interface_t fake_live;
};

// The direction name is padded to nine columns and the flag follows. The identifier is
// right-aligned in eight columns, with three hex digits when standard and eight when extended.
// Then come the length and the bytes as two-digit uppercase hex. The return value is the number of
// characters written.
TEST(L3RecordLine, FieldsAndWidths)
{
    struct Case {
        const char *name;
        R8K2_L2_CAN_MsgData_t msg;
        const char *line;
    } cases[] = {
        {"TX", Msg(0, 0x705, {1, 2}), "TX       : 0 :      705 : 2 : 01 02\n"},
        {"RX", Msg(1, 0x18FF1234, {}), "RX       : 1 : 18FF1234 : 0 :\n"},
        {"RX", Msg(0, 0x7, {0xAB}), "RX       : 0 :      007 : 1 : AB\n"},
        {"TX", Msg(1, 0x5, {0, 0xFF, 0, 0, 0, 0, 0, 0x10}), "TX       : 1 : 00000005 : 8 : 00 FF 00 00 00 00 00 10\n"},
    };
    for (const auto &c : cases) {
        char buf[R8K2_L3_RECORD_LINE_SIZE];
        EXPECT_EQ(R8K2_L3_FormatRecordLine(buf, sizeof buf, c.name, &c.msg), strlen(c.line)) << c.line;
        EXPECT_STREQ(buf, c.line);
    }
    // Eight bytes hold "TX" plus five padding blanks and the terminator, so the line is cut inside
    // the padding.
    char small[8];
    R8K2_L2_CAN_MsgData_t m = Msg(0, 0x705, {});
    R8K2_L3_FormatRecordLine(small, sizeof small, "TX", &m);
    EXPECT_STREQ(small, "TX     ") << "cut to the buffer and terminated";
    // A length of 12 is printed as given, but no more than the frame's eight data bytes are shown.
    m.DLC = 12;  // a refused frame: only the eight bytes that exist are printed
    char buf[R8K2_L3_RECORD_LINE_SIZE];
    R8K2_L3_FormatRecordLine(buf, sizeof buf, "TX", &m);
    EXPECT_STREQ(buf, "TX       : 0 :      705 : 12 : 00 00 00 00 00 00 00 00\n");
}

TEST_F(L3Test, ARecordedExchangeReplaysToTheEnd)
{
    qx5sim::CanBusHub hub;
    std::string error;
    // One simulated line. The peer below plays the other station on it.
    ASSERT_TRUE(hub.Start({dir.path(), 0, 0, 1}, &error)) << error;
    qx5test::ScopedTerminalRoot root(dir.path());
    int peer = qx5_can_open(hub.LinePath(0).c_str());
    ASSERT_GE(peer, 0);

    const std::string rec = dir.file("exchange.rec");
    // Recording starts before Open so that Open, and every call after it, goes through the
    // recording table.
    ASSERT_EQ(R8K2_L3_StartRecord(rec.c_str()), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_L2_Open("0", 250), R8K2_SUCCESS);
    ASSERT_TRUE(hub.WaitForConnections(0, 2, kCanGenerousMs));
    ASSERT_EQ(R8K2_L2_SetTimeout(10000), R8K2_SUCCESS);  // the answer ends the wait
    R8K2_L2_CAN_MsgData_t request = Msg(0, 0x705, {1, 2});
    ASSERT_EQ(R8K2_L2_Write(&request), R8K2_SUCCESS);
    ASSERT_EQ(qx5test::ReadRecords(peer, 1).size(), 1u);
    ASSERT_TRUE(qx5test::WriteRecords(peer, {CanRecord(0x18FF1234, MSG_EXT, {})}));
    R8K2_L2_CAN_MsgData_t answer;
    ASSERT_EQ(R8K2_L2_Read(&answer), R8K2_SUCCESS);
    // A 10 ms timeout makes the next read fail quickly with -1, and that failure is recorded as a
    // time-out line.
    ASSERT_EQ(R8K2_L2_SetTimeout(10), R8K2_SUCCESS);
    R8K2_L2_CAN_MsgData_t none;
    ASSERT_EQ(R8K2_L2_Read(&none), -1);
    R8K2_L2_CAN_MsgData_t last = Msg(1, 0x1B041212, {0, 1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(R8K2_L2_Write(&last), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_L2_Close(), R8K2_SUCCESS);
    qx5_can_close(peer);
    EXPECT_EQ(qx5test::ReadFile(rec), qx5test::ReadFile(kExchange));

    // The same calls against the file, without the bus.
    hub.Stop();
    ASSERT_EQ(R8K2_L3_StartPlayback(rec.c_str()), R8K2_SUCCESS);
    // Playback reports the line closed until Open is called, matching what was recorded.
    EXPECT_FALSE(R8K2_L2_IsOpen());
    // The name and bit rate given here differ from the recording, and Open still succeeds.
    ASSERT_EQ(R8K2_L2_Open("any name", 125), R8K2_SUCCESS);
    EXPECT_TRUE(R8K2_L2_IsOpen());
    EXPECT_EQ(R8K2_L2_Write(&request), R8K2_SUCCESS);
    R8K2_L2_CAN_MsgData_t replayed;
    ASSERT_EQ(R8K2_L2_Read(&replayed), R8K2_SUCCESS);
    EXPECT_EQ(replayed.extended, 1u);
    EXPECT_EQ(replayed.COB_ID, 0x18FF1234u);
    EXPECT_EQ(replayed.DLC, 0u);
    // The recorded time-out comes back as -1 without any bus.
    EXPECT_EQ(R8K2_L2_Read(&replayed), -1);
    EXPECT_EQ(R8K2_L2_Write(&last), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L2_Close(), R8K2_SUCCESS);
    EXPECT_FALSE(R8K2_L2_IsOpen());
    R8K2_L3_StopRecordAndPlayback();
    EXPECT_EQ(stops, 0) << "consumed completely, no message";
    // Ending playback puts back the table that was active when it started.
    EXPECT_EQ(R8K2_L2_GetInterface(), &production_L2_interface);
}

TEST_F(L3Test, RecordingKeepsRefusedFramesAndFailedReads)
{
    const std::string rec = dir.file("refused.rec");
    ASSERT_EQ(R8K2_L3_StartRecord(rec.c_str()), R8K2_SUCCESS);
    R8K2_L2_CAN_MsgData_t m = Msg(0, 0x10, {1});
    // A write on a closed line fails with -35 but is still recorded as a TX line, and the failed
    // read is recorded as a time-out line.
    EXPECT_EQ(R8K2_L2_Write(&m), -35) << "the line is not open";
    EXPECT_EQ(R8K2_L2_Read(&m), -35);
    // A null frame leaves no line, since the file below holds just one TX line and one time-out.
    EXPECT_EQ(R8K2_L2_Write(nullptr), -35);
    R8K2_L3_StopRecordAndPlayback();
    EXPECT_EQ(qx5test::ReadFile(rec), "TX       : 0 :      010 : 1 : 01\nRX TIMEOUT\n");
}

// Frames refused for their arguments are not recorded and are refused the same way in playback,
// so the replay stays in step with the file.
TEST_F(L3Test, RefusedFramesReplayLikeTheyWereRecorded)
{
    qx5sim::CanBusHub hub;
    std::string error;
    ASSERT_TRUE(hub.Start({dir.path(), 0, 0, 1}, &error)) << error;
    qx5test::ScopedTerminalRoot root(dir.path());
    // The frames are refused for a length above 8, an extended flag other than 0 or 1, and
    // identifiers too wide for their format: 0x800 needs twelve bits, and 0x20000000 needs thirty.
    R8K2_L2_CAN_MsgData_t dlc9 = Msg(0, 0x705, {1});
    dlc9.DLC = 9;
    R8K2_L2_CAN_MsgData_t ext2 = Msg(1, 0x705, {1});
    ext2.extended = 2;
    struct Case {
        const char *what;
        const R8K2_L2_CAN_MsgData_t *frame;
        R8K2_ERR_t result;
    } cases[] = {
        {"first", nullptr, R8K2_SUCCESS}, {"no frame", nullptr, -3},      {"DLC 9", &dlc9, -38},
        {"extended 2", &ext2, -39},     {"standard 0x800", nullptr, -40}, {"extended beyond 29 bits", nullptr, -40},
        {"last", nullptr, R8K2_SUCCESS},
    };
    const R8K2_L2_CAN_MsgData_t first = Msg(0, 0x705, {1, 2}), last = Msg(1, 0x1B041212, {3});
    const R8K2_L2_CAN_MsgData_t std800 = Msg(0, 0x800, {}), ext_big = Msg(1, 0x20000000, {});
    // The array was initialised with null pointers, and these frames are const locals declared
    // after it, so their addresses are filled in here.
    cases[0].frame = &first;
    cases[4].frame = &std800;
    cases[5].frame = &ext_big;
    cases[6].frame = &last;
    const std::string rec = dir.file("refused.rec");
    ASSERT_EQ(R8K2_L3_StartRecord(rec.c_str()), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_L2_Open("0", 250), R8K2_SUCCESS);
    for (const auto &c : cases) EXPECT_EQ(R8K2_L2_Write(c.frame), c.result) << "live: " << c.what;
    ASSERT_EQ(R8K2_L2_Close(), R8K2_SUCCESS);
    // Only the two accepted frames are recorded. The refused ones never reach the file.
    EXPECT_EQ(qx5test::ReadFile(rec), "TX       : 0 :      705 : 2 : 01 02\nTX       : 1 : 1B041212 : 1 : 03\n");

    hub.Stop();
    ASSERT_EQ(R8K2_L3_StartPlayback(rec.c_str()), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_L2_Open("0", 250), R8K2_SUCCESS);
    // In playback the same frames get the same codes without consuming a line, so "last" still
    // meets the second TX line and no stop occurs.
    for (const auto &c : cases) EXPECT_EQ(R8K2_L2_Write(c.frame), c.result) << "replayed: " << c.what;
    R8K2_L3_StopRecordAndPlayback();
    EXPECT_EQ(stops, 0) << "replayed in step and consumed completely";
}

TEST_F(L3Test, PlaybackTablesAnswerTheOtherOperations)
{
    // Asynchronous playback of the reference file. The calls before the read consume no line.
    ASSERT_EQ(R8K2_L3_StartAsyncPlayback(kExchange.c_str()), R8K2_SUCCESS);
    unsigned code = 77;
    EXPECT_EQ(R8K2_L2_GetStatus(&code), R8K2_SUCCESS);
    // The status code is overwritten with 0, replacing the 77 set above.
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(R8K2_L2_Reset(), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L2_SetFilter(0xFFFFFFFF, 0xFFFFFFFF, 0), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L2_SetTimeout(99999), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L2_Flush(), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L2_Clean(), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L2_GetBitRate(), 250u);
    // The file's next line is a TX line, so a read gives -37 and calls the stop handler exactly
    // once, even with a null frame.
    EXPECT_EQ(R8K2_L2_Read(nullptr), -37) << "a TX line where a read expects RX";
    EXPECT_EQ(stops, 1);
}

TEST_F(L3Test, SleepsPerMode)
{
    // One file holds a CRLF and an LF time-out line, so both line ends are checked in every mode.
    const std::string timeout_file = Write("timeouts.rec", "RX TIMEOUT\r\nRX TIMEOUT\n");
    struct Case {
        R8K2_ERR_t (*start)(const char *);
        const char *mode;
        std::vector<unsigned> sleeps;  // of Sleep(100) and of two reads of "RX TIMEOUT"
    } cases[] = {
        {R8K2_L3_StartPlayback, "synchronous", {0, 0, 0}},
        {R8K2_L3_StartAsyncPlayback, "asynchronous", {100, 0, 0}},
        {R8K2_L3_StartAsyncPlaybackWithTimeOut, "asynchronous with time-out", {100, 1500, 1500}},
    };
    for (const auto &c : cases) {
        // The fake table is installed before each start, so playback saves it and must hand it
        // back at stop.
        R8K2_L2_SetInterface(&fake_live);
        ASSERT_EQ(c.start(timeout_file.c_str()), R8K2_SUCCESS) << c.mode;
        // Each sleep of the live line is taken in slices short enough for a stop request.
        std::vector<unsigned> slept;
        // Adds up the slices taken since the last call, checks that each slice fits the stop
        // slice, and stores one total per step.
        const auto taken = [&] {
            unsigned sum = 0;
            for (unsigned ms : live_sleeps) {
                EXPECT_LE(ms, R8K2_STOP_SLICE_MS) << c.mode;
                sum += ms;
            }
            live_sleeps.clear();
            slept.push_back(sum);
        };
        live_sleeps.clear();
        R8K2_L2_Sleep(100);
        taken();
        R8K2_L2_CAN_MsgData_t m;
        // Synchronous playback sleeps for nothing. Both asynchronous modes pass the 100 ms sleep
        // on, but only the time-out mode pauses 1500 ms for each recorded time-out.
        EXPECT_EQ(R8K2_L2_Read(&m), -1) << c.mode;
        taken();
        EXPECT_EQ(R8K2_L2_Read(&m), -1) << c.mode;
        taken();
        EXPECT_EQ(slept, c.sleeps) << c.mode;
        R8K2_L3_StopRecordAndPlayback();
        EXPECT_EQ(R8K2_L2_GetInterface(), &fake_live) << c.mode << ": the live table comes back";
    }
    EXPECT_EQ(stops, 0);
}

// The run's stop request during the replay of a recorded time-out (the waiting mode's 1.5 s pause)
// ends the read with the stop code after the slice it was seen in; a pause the caller takes in one
// piece ends there too. Nothing is waited out.
unsigned looks_before_stop = 0;
bool StopAfterThreeLooks()
{
    // A counter of 0 answers true at once. Otherwise each look counts down, and the look that
    // reaches 0 answers true: with 3, that is the third look.
    return looks_before_stop == 0 || --looks_before_stop == 0;
}

TEST_F(L3Test, AStopRequestEndsThePlaybacksPause)
{
    const std::string timeout_file = Write("timeout.rec", "RX TIMEOUT\n");
    R8K2_L2_SetInterface(&fake_live);
    ASSERT_EQ(R8K2_L3_StartAsyncPlaybackWithTimeOut(timeout_file.c_str()), R8K2_SUCCESS);
    R8K2_SetStopCheck(StopAfterThreeLooks);
    looks_before_stop = 3;
    R8K2_L2_CAN_MsgData_t m;
    // The check is consulted before each slice. Looks one and two answer false and a slice follows
    // each, then look three stops the pause with -144.
    EXPECT_EQ(R8K2_L2_Read(&m), -144);
    EXPECT_EQ(live_sleeps, (std::vector<unsigned>{R8K2_STOP_SLICE_MS, R8K2_STOP_SLICE_MS})) << "two slices, then the stop";
    live_sleeps.clear();
    // With 2, one 5000 ms sleep takes a single slice before it ends. After that the counter rests
    // at 0 and every look answers true until the check is removed.
    looks_before_stop = 2;
    R8K2_L2_Sleep(5000);
    EXPECT_EQ(live_sleeps, (std::vector<unsigned>{R8K2_STOP_SLICE_MS}));
    R8K2_SetStopCheck(nullptr);
    EXPECT_NE(qx5test::ReadFile(dir.file("marlin.log"))
                  .find("Error L3: R8K2_L2_Read() - stopped while replaying a recorded time-out - error -144\n"),
              std::string::npos);
    EXPECT_EQ(stops, 0);
}

TEST_F(L3Test, DeviationsPrintTheirMessage)
{
    const std::string tx = "TX       : 0 :      705 : 2 : 01 02\n";
    struct Case {
        const char *what;
        std::string file;
        bool write;  // else read
        R8K2_L2_CAN_MsgData_t msg;
        R8K2_ERR_t result;
        std::string message;
    } cases[] = {
        {"identifier", tx, true, Msg(0, 0x706, {1, 2}), -41, "CAN playback error: COB_ID 706h expected, 705h found\n"},
        {"format", tx, true, Msg(1, 0x705, {1, 2}), -41, "CAN playback error: extended 1 expected, 0 found\n"},
        {"length", tx, true, Msg(0, 0x705, {1, 2, 3}), -41, "CAN playback error: DLC 3 expected, 2 found\n"},
        {"data", tx, true, Msg(0, 0x705, {1, 3}), -41, "CAN playback error: DB[1] == 3 expected, 2 found\n"},
        {"read at a TX line", tx, false, {}, -37, "CAN playback error: \"RX\" expected, \"TX\" found\n"},
        {"write at an RX line", "RX       : 0 :      705 : 0 :\n", true, Msg(0, 0x705, {}), -41,
         "CAN playback error: \"TX\" expected, \"RX\" found\n"},
        {"write at a time-out", "RX TIMEOUT\n", true, Msg(0, 0x705, {}), -41,
         "CAN playback error: \"TX\" expected, \"RX TIMEOUT\" found\n"},
        {"read past the end", "", false, {}, -37, "CAN playback error: \"RX\" expected, end of file found\n"},
        {"write past the end", "", true, Msg(0, 1, {}), -41, "CAN playback error: \"TX\" expected, end of file found\n"},
        {"empty line", "\n", true, Msg(0, 1, {}), -41, "CAN playback error: malformed line \"\"\n"},
        {"fewer bytes than the length", "RX       : 0 :      705 : 3 : 01 02\n", false, {}, -37,
         "CAN playback error: malformed line \"RX       : 0 :      705 : 3 : 01 02\"\n"},
        {"more bytes than the length", "RX       : 0 :      705 : 1 : 01 02\n", false, {}, -37,
         "CAN playback error: malformed line \"RX       : 0 :      705 : 1 : 01 02\"\n"},
        {"length above 8", "RX       : 0 :      705 : 9 : 01 02 03 04 05 06 07 08\n", false, {}, -37,
         "CAN playback error: malformed line"},
        {"bad format flag", "RX       : 2 :      705 : 0 :\n", false, {}, -37, "CAN playback error: malformed line"},
        {"standard identifier too big", "RX       : 0 :      800 : 0 :\n", false, {}, -37,
         "CAN playback error: malformed line"},
        {"cut line", "RX       : 0 :      70", false, {}, -37, "CAN playback error: malformed line \"RX       : 0 :      70\"\n"},
        {"garbage", "hello world\n", false, {}, -37, "CAN playback error: malformed line \"hello world\"\n"},
        {"overlong line", "RX       : 0 :      705 : 0 :" + std::string(80, ' ') + "\n", false, {}, -37,
         "CAN playback error: line too long"},
    };
    // Each case replays a one-line file in the asynchronous mode with stdout captured. Only the
    // start of the output is compared, so short expected texts act as prefixes.
    for (const auto &c : cases) {
        const std::string file = Write("case.rec", c.file);
        ASSERT_EQ(R8K2_L3_StartAsyncPlayback(file.c_str()), R8K2_SUCCESS) << c.what;
        // Counted from after the start, so only the mismatch's call of the handler is seen.
        stops = 0;
        R8K2_L2_CAN_MsgData_t read_into;
        testing::internal::CaptureStdout();
        // A mismatch on a write gives -41 and one on a read gives -37. Malformed lines are quoted
        // without their newline.
        R8K2_ERR_t r = c.write ? R8K2_L2_Write(&c.msg) : R8K2_L2_Read(&read_into);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(out.substr(0, c.message.size()), c.message) << c.what;
        EXPECT_EQ(stops, 1) << c.what;
        R8K2_L3_StopRecordAndPlayback();
    }
}

TEST_F(L3Test, ASynchronousPlaybackMustBeUsedUp)
{
    // Two RX frames followed by an empty line.
    const std::string two = Write("two.rec", "RX       : 0 :      001 : 0 :\nRX       : 0 :      002 : 0 :\n\n");
    R8K2_L2_CAN_MsgData_t m;
    ASSERT_EQ(R8K2_L3_StartAsyncPlayback(two.c_str()), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    R8K2_L3_StopRecordAndPlayback();
    // Lines left over after an asynchronous playback are allowed.
    EXPECT_EQ(stops, 0) << "the asynchronous modes may leave lines";

    ASSERT_EQ(R8K2_L3_StartPlayback(two.c_str()), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    testing::internal::CaptureStdout();
    // A new start while a synchronous file still has lines prints the next unread line and calls
    // the stop handler, and the new playback still starts.
    ASSERT_EQ(R8K2_L3_StartAsyncPlayback(kExchange.c_str()), R8K2_SUCCESS) << "a new start closes the old file";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CAN playback error: playback file not consumed completely, next line \"RX       : 0 :      002 : 0 :\"\n");
    EXPECT_EQ(stops, 1);

    stops = 0;
    ASSERT_EQ(R8K2_L3_StartPlayback(two.c_str()), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    // The second read returns the second frame, and the empty line after it is not counted as a
    // left-over frame.
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    EXPECT_EQ(m.COB_ID, 2u);
    R8K2_L3_StopRecordAndPlayback();
    EXPECT_EQ(stops, 0) << "trailing blank lines are not frames";
}

TEST_F(L3Test, StartFailuresLeaveTheTableAlone)
{
    // A null path gives -3, and a file that cannot be created or opened gives -112. No failed
    // start changes the table.
    EXPECT_EQ(R8K2_L3_StartRecord(nullptr), -3);
    EXPECT_EQ(R8K2_L3_StartRecord(dir.file("no/such/dir/x.rec").c_str()), -112);
    EXPECT_EQ(R8K2_L3_StartPlayback(nullptr), -3);
    EXPECT_EQ(R8K2_L3_StartPlayback(dir.file("missing.rec").c_str()), -112);
    EXPECT_EQ(R8K2_L3_StartAsyncPlayback(dir.file("missing.rec").c_str()), -112);
    EXPECT_EQ(R8K2_L3_StartAsyncPlaybackWithTimeOut(dir.file("missing.rec").c_str()), -112);
    EXPECT_EQ(R8K2_L2_GetInterface(), &production_L2_interface);
    const std::string log = qx5test::ReadFile(dir.file("marlin.log"));
    EXPECT_NE(log.find("Error L3: R8K2_L3_StartRecord() - cannot create"), std::string::npos) << log;
    EXPECT_NE(log.find("Error L3: cannot open playback file"), std::string::npos) << log;
}

// The default stop ends the program after the message; stdout is joined to stderr so the
// death test can see it.
TEST(L3DeathTest, AMismatchStopsTheProgramAfterItsMessage)
{
    // The death-test style is set from QX5_FRESH_DEATH_TEST_STYLE before each child process runs.
    GTEST_FLAG_SET(death_test_style, QX5_FRESH_DEATH_TEST_STYLE);
    // A plain TEST installs no stop handler, so the default stop ends the child. dup2 inside the
    // child sends stdout, where the message goes, to stderr, which EXPECT_DEATH matches.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            R8K2_L3_StartPlayback(kExchange.c_str());
            R8K2_L2_Open("0", 250);
            R8K2_L2_CAN_MsgData_t m = Msg(0, 0x706, {1, 2});
            R8K2_L2_Write(&m);
        },
        "CAN playback error: COB_ID 706h expected, 705h found");
    // The check for unread lines also runs when the program exits. For EXPECT_DEATH to pass, that
    // check must end the process with a non-zero status even after exit(0).
    EXPECT_DEATH(
        {
            dup2(2, 1);
            R8K2_L3_StartPlayback(kExchange.c_str());
            R8K2_L2_Open("0", 250);
            exit(0);  // lines left at exit
        },
        "CAN playback error: playback file not consumed completely, next line \"TX       : 0 :      705 : 2 : 01 02\"");
}

TEST(L3DeathTest, MisuseIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, QX5_FRESH_DEATH_TEST_STYLE);
    qx5test::TempDir dir;
    const std::string rec = dir.file("x.rec");
    // Starting a second recording while one is active dies on the recorder's assertion text.
    EXPECT_DEATH(
        {
            R8K2_L3_StartRecord(rec.c_str());
            R8K2_L3_StartRecord(rec.c_str());
        },
        "record_file == nullptr");
    // Starting playback while the line is open through playback dies on the open-line assertion.
    EXPECT_DEATH(
        {
            R8K2_L3_StartPlayback(kExchange.c_str());
            R8K2_L2_Open("0", 250);
            R8K2_L3_StartPlayback(kExchange.c_str());
        },
        "R8K2_L2_IsOpen");
}

}  // namespace
