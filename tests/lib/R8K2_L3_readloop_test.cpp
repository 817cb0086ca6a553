// The shared receive deadline of the message transport.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_L3_api.h"
#include "qx5_can_test_support.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"

namespace {

TEST(ReadLoopTimer, SuccessiveReadsShareOneDeadline)
{
    qx5test::VirtualBench bench;
    int peer = bench.OpenPeer();
    ASSERT_EQ(R8K2_L3_StartReadLoopTimer(300), R8K2_SUCCESS);
    qx5test::VirtualBench::PeerSend(peer, 0x41, false, std::string("\x01\x02", 2));
    qx5test::VirtualBench::PeerSend(peer, 0x1B050112, true, "abc");
    R8K2_L2_CAN_MsgData_t f;
    ASSERT_EQ(R8K2_L3_ReadUntilTimeout(&f), R8K2_SUCCESS);
    EXPECT_EQ(f.COB_ID, 0x41u);
    EXPECT_EQ(f.extended, 0u);
    EXPECT_EQ(f.DLC, 2u);
    ASSERT_EQ(R8K2_L3_ReadUntilTimeout(&f), R8K2_SUCCESS);
    EXPECT_EQ(f.COB_ID, 0x1B050112u);
    EXPECT_EQ(f.extended, 1u);
    EXPECT_EQ(memcmp(f.data, "abc", 3), 0);
    // Silence: the rest of the same deadline runs out, and stays out.
    EXPECT_EQ(R8K2_L3_ReadUntilTimeout(&f), -1);
    EXPECT_EQ(R8K2_L3_ReadUntilTimeout(&f), -1);
    // A zero budget is spent before the first read.
    qx5test::VirtualBench::PeerSend(peer, 0x41, false, "x");
    ASSERT_EQ(R8K2_L3_StartReadLoopTimer(0), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L3_ReadUntilTimeout(&f), -1);
}

TEST(ReadLoopTimer, ErrorsOfTheLinePassThrough)
{
    qx5test::VirtualBench bench(0, false);  // line not open
    R8K2_L2_CAN_MsgData_t f;
    R8K2_L3_StartReadLoopTimer(1000);
    EXPECT_EQ(R8K2_L3_ReadUntilTimeout(&f), -35);
}

// A budget beyond the longest layer-2 time-out is waited in slices; a layer-2 time-out inside
// the budget does not end the wait.
std::vector<unsigned> timeouts_set;
int reads = 0;
R8K2_ERR_t fake_set_timeout(unsigned ms)
{
    timeouts_set.push_back(ms);
    return ms <= 10000 ? R8K2_SUCCESS : -70;
}
R8K2_ERR_t fake_read(R8K2_L2_CAN_MsgData_t *msg)
{
    if (++reads < 3) return -1;  // the first two slices pass without a frame
    memset(msg, 0, sizeof *msg);
    msg->COB_ID = 0x41;
    return R8K2_SUCCESS;
}
R8K2_ERR_t fake_ok(void) { return R8K2_SUCCESS; }

// The active table with a read that times out twice before its frame.
R8K2_L2_Interface_t SlicingTable()
{
    R8K2_L2_Interface_t fake = *R8K2_L2_GetInterface();
    fake.SetTimeout = fake_set_timeout;
    fake.Read = fake_read;
    fake.Flush = fake_ok;
    return fake;
}

TEST(ReadLoopTimer, LongBudgetsAreWaitedInSlices)
{
    const R8K2_L2_Interface_t *saved = R8K2_L2_GetInterface();
    const R8K2_L2_Interface_t fake = SlicingTable();
    R8K2_L2_SetInterface(&fake);
    ASSERT_EQ(R8K2_L3_StartReadLoopTimer(60000), R8K2_SUCCESS);
    R8K2_L2_CAN_MsgData_t f;
    EXPECT_EQ(R8K2_L3_ReadUntilTimeout(&f), R8K2_SUCCESS);
    EXPECT_EQ(f.COB_ID, 0x41u);
    ASSERT_EQ(timeouts_set.size(), 3u);
    for (unsigned t : timeouts_set) EXPECT_EQ(t, 10000u);
    R8K2_L2_SetInterface(saved);
}

// Recording a sliced wait writes what the receive gave, not each slice's time-out.
TEST(ReadLoopTimer, ARecordedSlicedWaitHoldsOnlyTheReceivesResult)
{
    qx5test::TempDir dir;
    const R8K2_L2_Interface_t *saved = R8K2_L2_GetInterface();
    const R8K2_L2_Interface_t fake = SlicingTable();
    R8K2_L2_SetInterface(&fake);
    reads = 0;
    timeouts_set.clear();
    ASSERT_EQ(R8K2_L3_StartRecord(dir.file("sliced.rec").c_str()), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_L3_StartReadLoopTimer(60000), R8K2_SUCCESS);
    R8K2_L2_CAN_MsgData_t f;
    EXPECT_EQ(R8K2_L3_ReadUntilTimeout(&f), R8K2_SUCCESS);
    R8K2_L3_StopRecordAndPlayback();
    R8K2_L2_SetInterface(saved);
    EXPECT_EQ(qx5test::ReadFile(dir.file("sliced.rec")), "RX       : 0 :      041 : 0 :\n");
}

// In playback no time passes: a recorded time-out ends the wait whatever its budget, and the
// next line belongs to the next call.
int playback_stops = 0;
void count_playback_stop(void) { ++playback_stops; }

TEST(ReadLoopTimer, ARecordedTimeOutEndsTheWaitInPlaybackForEveryBudget)
{
    qx5test::TempDir dir;
    const std::string rec = dir.file("timeout.rec");
    qx5test::WriteFile(rec, "RX TIMEOUT\nTX       : 0 :      040 : 1 : 07\n");
    R8K2_L3_SetStopHandler(count_playback_stop);
    const R8K2_L2_CAN_MsgData_t request = qx5test::CanFrame(0, 0x40, {7});
    for (unsigned budget : {1500u, 9999u, 10000u, 10001u, 25000u}) {
        playback_stops = 0;
        ASSERT_EQ(R8K2_L3_StartPlayback(rec.c_str()), R8K2_SUCCESS);
        ASSERT_EQ(R8K2_L2_Open("0", 250), R8K2_SUCCESS);
        ASSERT_EQ(R8K2_L3_StartReadLoopTimer(budget), R8K2_SUCCESS);
        R8K2_L2_CAN_MsgData_t f;
        EXPECT_EQ(R8K2_L3_ReadUntilTimeout(&f), -1) << budget;
        EXPECT_EQ(R8K2_L2_Write(&request), R8K2_SUCCESS) << budget;
        R8K2_L2_Close();
        R8K2_L3_StopRecordAndPlayback();
        EXPECT_EQ(playback_stops, 0) << budget << ": the file was replayed in step";
    }
    R8K2_L3_SetStopHandler(nullptr);
}

}  // namespace
