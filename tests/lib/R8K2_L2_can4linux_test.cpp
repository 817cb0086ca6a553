// The can4linux backend of layer 2 against the virtual bus. Every read behaviour runs with both
// ways of waiting (on the descriptor, and 1 ms polling).
#include "R8K2_L2_can4linux.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "R8K2_log_file_lnx.h"
#include "qx5_can_test_support.h"
#include "qx5_canbus_hub.h"
#include "qx5_test_support.h"

namespace {

using qx5test::CanRecord;
using qx5test::kCanGenerousMs;

// Msg builds an R8K2_L2_CAN_MsgData_t from the extended flag, identifier and data bytes, while
// CanRecord builds the raw canmsg_t record that the peer or the hub puts on the line.
const auto Msg = qx5test::CanFrame;

// Each test gets its own temporary directory, which holds the virtual bus devices and the
// library's log file. TearDown puts the library's global settings back, so that one test's filter,
// time-out or wait mode does not carry into the next.
class L2Can4Linux : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        // The hub must be running before any Open, because the library looks for its device under
        // this root (the Open failure log names dir/dev/can0).
        ASSERT_TRUE(hub.Start({dir.path(), 0, 0, 1}, &error)) << error;
        qx5test::MakeDirs(dir.path() + "/tmp");
        log_path = dir.file("marlin.log");
        // Each test writes its log to its own directory, so a search only ever sees lines from
        // this test. The verbose level set here is lowered back to 1 in TearDown.
        R8K2_LOG_SetLogFilePath(log_path.c_str());
        R8K2_LOG_SetVerboseLevel(3);
    }
    void TearDown() override
    {
        // Close runs only when the interface is open, since Close on a closed interface returns
        // -35 and logs a line.
        if (R8K2_L2_IsOpen()) R8K2_L2_Close();
        if (peer >= 0) qx5_can_close(peer);
        // Filter, time-out and wait mode are library-wide settings that outlive Close, so they are
        // reset here to the values the other tests start from.
        R8K2_L2_SetFilter(0x1FFFFFFF, 0, 1);
        R8K2_L2_SetTimeout(1500);
        R8K2_L2_SetReadWait(R8K2_L2_READ_WAIT_DESCRIPTOR);
        R8K2_LOG_SetVerboseLevel(1);
    }
    // Opens the library's line and attaches a peer on the same line of the bus.
    void OpenWithPeer(const char *name = "0", unsigned line = 0)
    {
        // The peer attaches first. Waiting for two connections on the line then ensures both ends
        // are attached before the test sends anything.
        peer = qx5_can_open(hub.LinePath(line).c_str());
        ASSERT_GE(peer, 0);
        ASSERT_EQ(R8K2_L2_Open(name, 250), R8K2_SUCCESS) << name;
        ASSERT_TRUE(hub.WaitForConnections(line, 2, kCanGenerousMs)) << name;
        // Reads end as soon as a frame is there; a long time-out only keeps a loaded machine from failing.
        ASSERT_EQ(R8K2_L2_SetTimeout(10000), R8K2_SUCCESS);
    }
    // A failed ASSERT inside this helper only returns from the helper, not from the calling test.
    void PeerSends(const std::vector<canmsg_t> &records)
    {
        ASSERT_TRUE(qx5test::WriteRecords(peer, records));
    }
    // The log so far, emptied for the next case.
    std::string TakeLog()
    {
        // Removing the file after reading it means a message found by a later TakeLog must come
        // from calls made after this point.
        std::string text = qx5test::ReadFile(log_path);
        remove(log_path.c_str());
        return text;
    }

    qx5test::TempDir dir;
    // Members are built in order, so the directory exists before the root and the hub use it, and
    // the hub is torn down first.
    qx5test::ScopedTerminalRoot root{dir.path()};
    qx5sim::CanBusHub hub;
    std::string log_path;
    // A value of -1 means no peer is open, so TearDown closes only a peer that exists. Tests that
    // close the peer themselves set it back to -1.
    int peer = -1;
};

TEST_F(L2Can4Linux, LineNamesPickTheDevice)
{
    struct Case {
        const char *name;
        int result;
        unsigned line;
    } cases[] = {{"250", 0, 0}, {"250_1", 0, 1}, {"0", 0, 0}, {"1", 0, 1}, {"2", -33, 0}, {"x", -33, 0}, {"", -33, 0}};
    for (const auto &c : cases) {
        if (c.result != 0) {
            EXPECT_EQ(R8K2_L2_Open(c.name, 250), c.result) << c.name;
            EXPECT_FALSE(R8K2_L2_IsOpen()) << c.name;
            continue;
        }
        // Each accepted name is opened, proved with one frame, and closed again before the next
        // case.
        OpenWithPeer(c.name, c.line);
        // Proof of the line: a frame from a peer on that line arrives.
        PeerSends({CanRecord(0x10 + c.line, 0, {(unsigned char)c.line})});
        R8K2_L2_CAN_MsgData_t got;
        ASSERT_EQ(R8K2_L2_Read(&got), R8K2_SUCCESS) << c.name;
        EXPECT_EQ(got.COB_ID, 0x10u + c.line) << c.name;
        EXPECT_EQ(R8K2_L2_Close(), R8K2_SUCCESS) << c.name;
        qx5_can_close(peer);
        peer = -1;
        // Waiting for zero connections matters because the next case's WaitForConnections counts
        // two on the line. Leftover connections from this case would let that wait pass too early.
        ASSERT_TRUE(hub.WaitForStats(c.line, [](const qx5sim::CanLineStats &s) { return s.connections == 0; },
                                     kCanGenerousMs));
    }
    const std::string log = TakeLog();
    // A numeric name that is out of range and a name that is not a number are logged with
    // different messages, though both return -33.
    EXPECT_NE(log.find("Error L2: line number 2 is not correct - error -33\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Error L2: cannot verify if line number x is correct - error -33\n"), std::string::npos) << log;
}

// The Open and Close error codes covered here are: -3 for a null name, -35 for Close while closed,
// -34 when the device is missing, and -32 for a second Open.
TEST_F(L2Can4Linux, OpenAndCloseFailures)
{
    EXPECT_EQ(R8K2_L2_Open(nullptr, 250), -3);
    EXPECT_EQ(R8K2_L2_Close(), -35);
    hub.Stop();  // no device at all
    // With the hub stopped, Open fails with -34 and the interface stays closed.
    EXPECT_EQ(R8K2_L2_Open("0", 250), -34);
    EXPECT_FALSE(R8K2_L2_IsOpen());
    std::string error;
    ASSERT_TRUE(hub.Start({dir.path(), 0, 0, 1}, &error)) << error;
    ASSERT_EQ(R8K2_L2_Open("0", 250), R8K2_SUCCESS);
    // A second Open is refused even for another line, and the first line stays open at 250.
    EXPECT_EQ(R8K2_L2_Open("1", 250), -32);
    EXPECT_TRUE(R8K2_L2_IsOpen());
    EXPECT_EQ(R8K2_L2_GetBitRate(), 250u);
    EXPECT_EQ(R8K2_L2_Flush(), R8K2_SUCCESS);
    const std::string log = TakeLog();
    for (const char *text : {"Error L2: R8K2_L2_Open() - line_name parameter isn't valid - error -3\n",
                             "CAN L2 info: tying to close the interface but it is not open - error -35\n",
                             "Error L2: CAN-bus interface already opened - error -32\n"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
    EXPECT_NE(log.find("Error L2: error opening can port " + dir.path() + "/dev/can0 - error -34\n"), std::string::npos)
        << log;
}

// Write on a closed interface returns -35 before any argument is looked at. Once open, the checks
// run in this order: DLC range, extended flag, then identifier width.
TEST_F(L2Can4Linux, WriteChecksInOrderAndSendsOneRecord)
{
    R8K2_L2_CAN_MsgData_t ok = Msg(0, 0x705, {1, 2});
    EXPECT_EQ(R8K2_L2_Write(&ok), -35) << "not open";
    OpenWithPeer();
    // The message carries all eight data bytes but claims nine, one past the longest length Write
    // accepts.
    auto dlc9 = [](uint32_t extended) {
        R8K2_L2_CAN_MsgData_t m = Msg(extended, 0x10, {1, 2, 3, 4, 5, 6, 7, 8});
        m.DLC = 9;
        return m;
    };
    // A case with a short log text only checks which check fired first. For example, 0x800 with
    // flag 2 reports the flag, not the identifier.
    struct Case {
        R8K2_L2_CAN_MsgData_t msg;
        int result;
        const char *log;
    } cases[] = {
        {Msg(0, 0x705, {1, 2}), 0, nullptr},
        {Msg(0, 0x7FF, {}), 0, nullptr},
        {Msg(1, 0x1FFFFFFF, {1, 2, 3, 4, 5, 6, 7, 8}), 0, nullptr},
        {Msg(0, 0x800, {}), -40, "Error: R8K2_L2_Write() - parameter msg->COB_ID isn't valid, it shouldn't be extended - error -40\n"},
        {Msg(1, 0x20000000, {}), -40, "Error L2: R8K2_L2_Write() - parameter msg->COB_ID isn't valid, it should be extended - error -40\n"},
        {Msg(2, 0x10, {}), -39, "Error L2: R8K2_L2_Write() - parameter msg->extended isn't valid - error -39\n"},
        {Msg(2, 0x800, {}), -39, "msg->extended isn't valid"},  // the flag is checked before the identifier
        {dlc9(0), -38, "Error L2: R8K2_L2_Write() - parameter msg->DLC out of range - error -38\n"},
        {dlc9(2), -38, "msg->DLC out of range"},  // the length is checked before the flag
    };
    // Only accepted messages are collected. The peer must receive exactly these, in order, so a
    // rejected write must put nothing on the line.
    std::vector<R8K2_L2_CAN_MsgData_t> sent;
    for (const auto &c : cases) {
        EXPECT_EQ(R8K2_L2_Write(&c.msg), c.result) << "identifier " << std::hex << c.msg.COB_ID;
        if (c.result == 0) sent.push_back(c.msg);
        if (c.log) {
            EXPECT_NE(TakeLog().find(c.log), std::string::npos) << c.log;
        }
    }
    // A null message returns -3 while the interface is open.
    EXPECT_EQ(R8K2_L2_Write(nullptr), -3);
    // If any rejected write had reached the line, the records read here would no longer line up
    // with the sent list.
    auto got = qx5test::ReadRecords(peer, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].id, sent[i].COB_ID) << "frame " << i;
        // The extended flag becomes MSG_EXT in the driver record, and a standard frame carries
        // zero flags.
        EXPECT_EQ(got[i].flags, sent[i].extended ? MSG_EXT : 0) << "frame " << i;
        EXPECT_EQ((uint32_t)got[i].length, sent[i].DLC) << "frame " << i;
        EXPECT_EQ(memcmp(got[i].data, sent[i].data, sent[i].DLC), 0) << "frame " << i;
    }
}

// SetFilter and SetTimeout are both accepted while the interface is closed.
TEST_F(L2Can4Linux, SetFilterAndSetTimeoutLimits)
{
    struct Case {
        unsigned long mask, value;
        unsigned extended;
        int result;
    } cases[] = {
        {0x7FF, 0x7FF, 0, 0},          {0x800, 0, 0, -44},         {0, 0x800, 0, -44},
        {0x1FFFFFFF, 0x1FFFFFFF, 1, 0}, {0x20000000, 0, 1, -44},    {0, 0xE0000000, 1, -44},
        {~0ul, 0, 1, -44},
    };
    for (const auto &c : cases)
        EXPECT_EQ(R8K2_L2_SetFilter(c.mask, c.value, c.extended), c.result)
            << std::hex << "mask " << c.mask << " value " << c.value << " extended " << c.extended;
    const std::string log = TakeLog();
    EXPECT_NE(log.find("aren't valid, they shouldn't be extended - error -44"), std::string::npos);
    EXPECT_NE(log.find("aren't valid, they should be extended - error -44"), std::string::npos);
    EXPECT_EQ(R8K2_L2_SetTimeout(10000), R8K2_SUCCESS);
    // The accepted time-out range ends at 10000 ms, and 10001 returns -70 and is logged with the
    // rejected value.
    EXPECT_EQ(R8K2_L2_SetTimeout(10001), -70);
    EXPECT_NE(TakeLog().find("Error L2: R8K2_L2_SetTimeout() - parameter timeout_milliseconds out of range: 10001\n"),
              std::string::npos);
    // Zero is in range; TimeoutZeroReturnsAtOnceAndLeavesTheFrame shows what it does.
    EXPECT_EQ(R8K2_L2_SetTimeout(0), R8K2_SUCCESS);
}

// These are calls made while no line is open.
TEST_F(L2Can4Linux, NotOpenAndNullArguments)
{
    R8K2_L2_CAN_MsgData_t m;
    unsigned code = 0;
    EXPECT_EQ(R8K2_L2_Read(&m), -35);
    EXPECT_EQ(R8K2_L2_Clean(), -35);
    EXPECT_EQ(R8K2_L2_GetStatus(&code), -35);
    // A null pointer gives -3 even while closed, so the argument check comes before the open
    // check.
    EXPECT_EQ(R8K2_L2_GetStatus(nullptr), -3);
    // Reset on a closed interface returns -42, not the -35 the other calls return.
    EXPECT_EQ(R8K2_L2_Reset(), -42) << "no controller to reset";
    OpenWithPeer();
    EXPECT_EQ(R8K2_L2_Read(nullptr), -3);
    const std::string log = TakeLog();
    for (const char *text : {"Error L2: CAN-bus interface not open - error -35\n",
                             "Error L2: R8K2_L2_GetStatus() - parameter p_errcode isn't valid - error -3\n",
                             "Error L2: R8K2_L2_Reset() - error in resetting CAN controller - error -42\n",
                             "Error L2: R8K2_L2_Read() - parameter msg isn't valid - error -3\n"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
}

// Every L2Read test runs once for each read wait mode. The mode is set after the base SetUp and
// before the test opens the line, and TearDown sets descriptor waiting back.
class L2Read : public L2Can4Linux, public ::testing::WithParamInterface<R8K2_L2_ReadWait_t> {
protected:
    void SetUp() override
    {
        L2Can4Linux::SetUp();
        R8K2_L2_SetReadWait(GetParam());
    }
};

// The three frames test a standard frame with two bytes, an extended frame with none, and an
// extended frame with all eight.
TEST_P(L2Read, FramesAreCopiedOut)
{
    OpenWithPeer();
    PeerSends({CanRecord(0x705, 0, {1, 2}), CanRecord(0x18FF1234, MSG_EXT, {}),
               CanRecord(0x1FFFFFFF, MSG_EXT, {8, 7, 6, 5, 4, 3, 2, 1})});
    R8K2_L2_CAN_MsgData_t m;
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    EXPECT_EQ(m.extended, 0u);
    EXPECT_EQ(m.COB_ID, 0x705u);
    EXPECT_EQ(m.DLC, 2u);
    EXPECT_EQ(m.data[0], 1);
    EXPECT_EQ(m.data[1], 2);
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    EXPECT_EQ(m.extended, 1u);
    EXPECT_EQ(m.COB_ID, 0x18FF1234u);
    EXPECT_EQ(m.DLC, 0u);
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    EXPECT_EQ(m.COB_ID, 0x1FFFFFFFu);
    EXPECT_EQ(m.data[7], 1);
    unsigned code = 99;
    // After clean frames, GetStatus reports success.
    EXPECT_EQ(R8K2_L2_GetStatus(&code), R8K2_SUCCESS);
}

// The filter compares identifier bits only and ignores the frame format, so 0x705 passes both as a
// standard and as an extended frame.
TEST_P(L2Read, FilterAcceptsOnlyMatchingIdentifiersWhateverTheFormat)
{
    OpenWithPeer();
    // Mask 0 means every bit must equal 0x705. So 0x704, 0x706, 0x1B000705 and 0x7705 are dropped,
    // and only data bytes 2 and 5 get through.
    ASSERT_EQ(R8K2_L2_SetFilter(0, 0x705, 0), R8K2_SUCCESS);
    // The short time-out lets the final read fail fast once the matching frames are used up.
    ASSERT_EQ(R8K2_L2_SetTimeout(50), R8K2_SUCCESS);
    PeerSends({CanRecord(0x704, 0, {1}), CanRecord(0x705, MSG_EXT, {2}), CanRecord(0x706, 0, {3}),
               CanRecord(0x1B000705, MSG_EXT, {4}), CanRecord(0x705, 0, {5}), CanRecord(0x7705, MSG_EXT, {6})});
    // The hub must have carried all six frames before reading, so the time-out at the end cannot
    // come from a frame still in transit.
    ASSERT_TRUE(hub.WaitForStats(0, [](const qx5sim::CanLineStats &s) { return s.frames == 6; }, kCanGenerousMs));
    R8K2_L2_CAN_MsgData_t m;
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    EXPECT_EQ(m.data[0], 2);
    EXPECT_EQ(m.extended, 1u);
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    EXPECT_EQ(m.data[0], 5);
    EXPECT_EQ(m.extended, 0u);
    EXPECT_EQ(R8K2_L2_Read(&m), -1) << "the rest is dropped and the read times out";

    // A mask bit set means "don't care": the transport's parallel filter tests top and destination bytes.
    ASSERT_EQ(R8K2_L2_SetFilter(0x00FF00FF, 0x1B051200, 1), R8K2_SUCCESS);
    // Worked example: mask 0x00FF00FF leaves the bits 0xFF00FF00 compared against value
    // 0x1B051200, that is, top byte 0x1B and second byte 0x12. 0x1B041299 matches. 0x1B001300
    // fails on 0x13, and 0x1A001200 fails on 0x1A.
    PeerSends({CanRecord(0x1B041299, MSG_EXT, {1}), CanRecord(0x1B001300, MSG_EXT, {2}),
               CanRecord(0x1A001200, MSG_EXT, {3})});
    // The hub counts frames over the whole line, so the count is the six sent earlier plus these
    // three.
    ASSERT_TRUE(hub.WaitForStats(0, [](const qx5sim::CanLineStats &s) { return s.frames == 9; }, kCanGenerousMs));
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    EXPECT_EQ(m.data[0], 1);
    EXPECT_EQ(R8K2_L2_Read(&m), -1);
    // A read that times out returns -1 and writes no error line.
    EXPECT_EQ(TakeLog().find("Error"), std::string::npos) << "a time-out is not logged";
}

// With a zero time-out, Read returns -1 at once even though the hub has already carried a frame.
// The frame stays queued and the next read with a long time-out gets it.
TEST_P(L2Read, TimeoutZeroReturnsAtOnceAndLeavesTheFrame)
{
    OpenWithPeer();
    PeerSends({CanRecord(0x123, 0, {})});
    ASSERT_TRUE(hub.WaitForStats(0, [](const qx5sim::CanLineStats &s) { return s.frames == 1; }, kCanGenerousMs));
    ASSERT_EQ(R8K2_L2_SetTimeout(0), R8K2_SUCCESS);
    R8K2_L2_CAN_MsgData_t m;
    EXPECT_EQ(R8K2_L2_Read(&m), -1);
    ASSERT_EQ(R8K2_L2_SetTimeout(10000), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    EXPECT_EQ(m.COB_ID, 0x123u);
}

// A driver flag does not stop delivery: Read still succeeds, and GetStatus then returns -2 with a
// code.
TEST_P(L2Read, DriverFlagsAreReportedAndTheFrameStillDelivered)
{
    OpenWithPeer();
    struct Case {
        int flags;
        unsigned err;
        const char *log;
    } cases[] = {
        {MSG_OVR, 0x02, "Error L2: read() returned error code MSG_OVR\n"},
        {MSG_OVR | MSG_PASSIVE, 0x02, "Error L2: read() returned error code MSG_OVR\n"},
        {MSG_PASSIVE | MSG_WARNING, 0x10, "Error L2: read() returned error code MSG_PASSIVE\n"},
        {MSG_WARNING | MSG_BOVR, 0x40, "Error L2: read() returned error code MSG_WARNING\n"},
        {MSG_BOVR | MSG_EXT, 0x80, "Error L2: read() returned error code MSG_BOVR\n"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(hub.Inject(0, CanRecord(0x321, c.flags, {9})));
        R8K2_L2_CAN_MsgData_t m;
        ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS) << "flags " << c.flags;
        EXPECT_EQ(m.COB_ID, 0x321u);
        EXPECT_EQ(m.extended, (c.flags & MSG_EXT) ? 1u : 0u);
        unsigned code = 0;
        EXPECT_EQ(R8K2_L2_GetStatus(&code), -2) << "flags " << c.flags;
        EXPECT_EQ(code, c.err) << "flags " << c.flags;
        EXPECT_NE(TakeLog().find(c.log), std::string::npos) << c.log;
    }
    // A clean frame clears the error, so does a successful write.
    PeerSends({CanRecord(0x321, 0, {})});
    R8K2_L2_CAN_MsgData_t m;
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    unsigned code = 0;
    EXPECT_EQ(R8K2_L2_GetStatus(&code), R8K2_SUCCESS);
    // The warning is set again here so the following Write shows that a successful write also
    // clears it.
    ASSERT_TRUE(hub.Inject(0, CanRecord(0x321, MSG_WARNING, {})));
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    R8K2_L2_CAN_MsgData_t out = Msg(0, 0x1, {});
    ASSERT_EQ(R8K2_L2_Write(&out), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L2_GetStatus(&code), R8K2_SUCCESS);
}

// Records carrying CAN_STATUS_RECORD_ID are skipped by Read, but any flag on them is still logged.
TEST_P(L2Read, StatusRecordsAreNotFrames)
{
    OpenWithPeer();
    ASSERT_TRUE(hub.Inject(0, CanRecord(CAN_STATUS_RECORD_ID, 0, {})));
    ASSERT_TRUE(hub.Inject(0, CanRecord(CAN_STATUS_RECORD_ID, MSG_PASSIVE, {})));
    ASSERT_TRUE(hub.Inject(0, CanRecord(0x77, 0, {})));
    R8K2_L2_CAN_MsgData_t m;
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    EXPECT_EQ(m.COB_ID, 0x77u) << "the status records were passed over";
    EXPECT_NE(TakeLog().find("Error L2: read() returned error code MSG_PASSIVE\n"), std::string::npos);
}

// Remote requests, standard or extended, are skipped even when they claim eight bytes, so Read
// returns the data frame behind them.
TEST_P(L2Read, RemoteRequestsAreNotFrames)
{
    OpenWithPeer();
    canmsg_t rtr = CanRecord(0x706, MSG_RTR, {});
    rtr.length = 8;  // the length a remote request asks for
    PeerSends({rtr, CanRecord(0x1B050112, MSG_EXT | MSG_RTR, {}), CanRecord(0x706, 0, {9})});
    R8K2_L2_CAN_MsgData_t m;
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    EXPECT_EQ(m.COB_ID, 0x706u);
    EXPECT_EQ(m.DLC, 1u) << "the remote requests were passed over";
    EXPECT_EQ(m.data[0], 9);
    PeerSends({rtr});
    // The count is the three earlier records plus this lone remote request.
    ASSERT_TRUE(hub.WaitForStats(0, [](const qx5sim::CanLineStats &s) { return s.frames == 4; }, kCanGenerousMs));
    ASSERT_EQ(R8K2_L2_SetTimeout(50), R8K2_SUCCESS);
    // With only a remote request waiting, Read waits out its time-out and returns -1.
    EXPECT_EQ(R8K2_L2_Read(&m), -1) << "a remote request alone is no frame";
}

// Bus-off is a state, not a single report: Read and GetStatus return -36, but frames keep
// arriving.
TEST_P(L2Read, BusOffLastsUntilReset)
{
    OpenWithPeer();
    ASSERT_TRUE(hub.Inject(0, CanRecord(CAN_STATUS_RECORD_ID, MSG_BUSOFF, {})));
    R8K2_L2_CAN_MsgData_t m;
    EXPECT_EQ(R8K2_L2_Read(&m), -36);
    EXPECT_NE(TakeLog().find("Error L2: read() returned error code MSG_BUSOFF\n"), std::string::npos);
    unsigned code = 0;
    EXPECT_EQ(R8K2_L2_GetStatus(&code), -36);
    PeerSends({CanRecord(0x55, 0, {})});
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS) << "frames still arrive";
    EXPECT_EQ(R8K2_L2_GetStatus(&code), -36) << "bus-off stays until Reset";
    // Only Reset, or a Close followed by a new Open, clears the bus-off state.
    ASSERT_EQ(R8K2_L2_Reset(), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L2_GetStatus(&code), R8K2_SUCCESS);
    // Close and open again also clears it.
    ASSERT_TRUE(hub.Inject(0, CanRecord(CAN_STATUS_RECORD_ID, MSG_BUSOFF, {})));
    EXPECT_EQ(R8K2_L2_Read(&m), -36);
    ASSERT_EQ(R8K2_L2_Close(), R8K2_SUCCESS);
    // The peer is no longer needed here, so the new Open does not wait for connections.
    ASSERT_EQ(R8K2_L2_Open("0", 250), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L2_GetStatus(&code), R8K2_SUCCESS);
}

TEST_P(L2Read, CleanDropsWaitingFramesAndAVanishedBusIsAReadError)
{
    OpenWithPeer();
    PeerSends({CanRecord(0x42, 0, {})});
    ASSERT_TRUE(hub.WaitForStats(0, [](const qx5sim::CanLineStats &s) { return s.frames == 1; }, kCanGenerousMs));
    // The hub has already carried the frame, so Clean drops one that is really waiting.
    ASSERT_EQ(R8K2_L2_Clean(), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_L2_SetTimeout(20), R8K2_SUCCESS);
    R8K2_L2_CAN_MsgData_t m;
    EXPECT_EQ(R8K2_L2_Read(&m), -1) << "Clean dropped the waiting frame";

    hub.Stop();
    // With the long time-out restored, -37 is told apart from the -1 of a time-out.
    ASSERT_EQ(R8K2_L2_SetTimeout(10000), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L2_Read(&m), -37);
    EXPECT_NE(TakeLog().find("Error L2: read() error in calling function - error -37\n"), std::string::npos);
    R8K2_L2_CAN_MsgData_t out = Msg(0, 0x1, {});
    // Once the bus is gone, Write returns -41 and Clean returns -43, but Close still succeeds.
    EXPECT_EQ(R8K2_L2_Write(&out), -41);
    EXPECT_EQ(R8K2_L2_Clean(), -43);
    EXPECT_EQ(R8K2_L2_Close(), R8K2_SUCCESS);
}

// The abort of the test below: asked for on the third look.
unsigned stop_looks = 0;
// Every call is counted, so the test can check that the read looked exactly three times.
bool StopOnTheThirdLook() { return ++stop_looks >= 3; }

// A read waiting for an answer looks at the stop request between slices of its wait and ends with
// the stop code instead of waiting out its deadline; a frame already there is still taken.
TEST_P(L2Read, AStopRequestEndsTheWaitForAnAnswer)
{
    OpenWithPeer();
    ASSERT_EQ(R8K2_L2_SetTimeout(10000), R8K2_SUCCESS);
    stop_looks = 0;
    R8K2_SetStopCheck(StopOnTheThirdLook);
    R8K2_L2_CAN_MsgData_t m;
    // The wait ends with -144 at the third look, long before the 10000 ms deadline.
    EXPECT_EQ(R8K2_L2_Read(&m), -144);
    EXPECT_EQ(stop_looks, 3u);
    PeerSends({CanRecord(0x123, 0, {7})});
    ASSERT_TRUE(hub.WaitForStats(0, [](const qx5sim::CanLineStats &s) { return s.frames == 1; }, kCanGenerousMs));
    // The check still answers true here, because the counter is past three, yet the frame already
    // waiting is taken.
    EXPECT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    EXPECT_EQ(m.data[0], 7);
    // The stop check is a library-wide setting that TearDown does not reset, so it is removed here
    // before later tests run.
    R8K2_SetStopCheck(nullptr);
    EXPECT_NE(TakeLog().find("Error L2: R8K2_L2_Read() - stopped while waiting on the line - error -144\n"),
              std::string::npos);
}

// The two modes give each L2Read test the name suffixes WaitOnDescriptor and Poll1ms.
INSTANTIATE_TEST_SUITE_P(BothWaits, L2Read,
                         ::testing::Values(R8K2_L2_READ_WAIT_DESCRIPTOR, R8K2_L2_READ_POLL_1MS),
                         [](const ::testing::TestParamInfo<R8K2_L2_ReadWait_t> &info) {
                             return info.param == R8K2_L2_READ_WAIT_DESCRIPTOR ? "WaitOnDescriptor" : "Poll1ms";
                         });

}  // namespace
