// The platform's CAN device operations on a virtual line of the bus.
#include "qx5_can_device.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "qx5_canbus_hub.h"
#include "qx5_can_test_support.h"
#include "qx5_test_support.h"

namespace {

using qx5test::CanRecord;
// This bounds every wait on the hub's own thread, for connections, statistics or readiness.
constexpr int kGenerous = qx5test::kCanGenerousMs;

// Members are destroyed in reverse order, so the hub stops before its temporary root is removed.
class CanDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(hub.Start({dir.path(), 0, 0, 1}, &error)) << error;
    }
    // A failed open is recorded as a test failure but still returns -1, so the test goes on and
    // its later calls fail on the bad descriptor.
    int Attach(unsigned line)
    {
        int fd = qx5_can_open(hub.LinePath(line).c_str());
        EXPECT_GE(fd, 0) << strerror(errno);
        return fd;
    }

    qx5test::TempDir dir;
    qx5sim::CanBusHub hub;
};

TEST_F(CanDeviceTest, OpenRefusesWhatIsNotALine)
{
    errno = 0;
    // A path with no line fails with ENOENT, a regular file with ENODEV, and a null path returns
    // -1.
    EXPECT_EQ(qx5_can_open((dir.path() + "/dev/can7").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    qx5test::WriteFile(dir.file("plain"), "x");
    errno = 0;
    EXPECT_EQ(qx5_can_open(dir.file("plain").c_str()), -1) << "a regular file is not a CAN device";
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(qx5_can_open(nullptr), -1);
}

TEST_F(CanDeviceTest, RecordsTravelBetweenConnectionsOfALine)
{
    int a = Attach(0), b = Attach(0);
    // Both connections must be registered before the write, so that b is attached when the hub
    // forwards the records.
    ASSERT_TRUE(hub.WaitForConnections(0, 2, kGenerous));
    canmsg_t out[2] = {CanRecord(0x705, 0, {1, 2}), CanRecord(0x18FF1234, MSG_EXT, {})};
    ASSERT_EQ(qx5_can_write(a, out, 2), 2);
    // A write returns before the hub forwards anything. Waiting until the line's statistics count
    // two frames makes the single read below find both records.
    ASSERT_TRUE(hub.WaitForStats(0, [](const qx5sim::CanLineStats &s) { return s.frames == 2; }, kGenerous));

    canmsg_t in[10];
    ASSERT_EQ(qx5_can_read(b, in, 10), 2) << "both records in one read of up to ten";
    EXPECT_EQ(in[0].id, 0x705u);
    EXPECT_EQ(in[0].flags, 0);
    EXPECT_EQ(in[0].length, 2);
    EXPECT_EQ(in[0].data[1], 2);
    EXPECT_EQ(in[1].id, 0x18FF1234u);
    EXPECT_EQ(in[1].flags, MSG_EXT);
    EXPECT_EQ(in[1].length, 0);
    // The sender gets no copy of its own records, so its queue stays empty and a wait with timeout
    // 0 returns 0.
    EXPECT_EQ(qx5_can_read(a, in, 10), 0) << "the sender never gets its own record";
    EXPECT_EQ(qx5_can_wait_readable(a, 0), 0);
    qx5_can_close(a);
    qx5_can_close(b);
}

TEST_F(CanDeviceTest, ClearBuffersDiscardsWaitingRecords)
{
    int a = Attach(1), b = Attach(1);
    ASSERT_TRUE(hub.WaitForConnections(1, 2, kGenerous));
    canmsg_t f = CanRecord(0x100, 0, {9});
    ASSERT_EQ(qx5_can_write(a, &f, 1), 1);
    ASSERT_EQ(qx5_can_write(a, &f, 1), 1);
    ASSERT_TRUE(hub.WaitForStats(1, [](const qx5sim::CanLineStats &s) { return s.frames == 2; }, kGenerous));
    // All four commands must succeed. The read afterwards returns 0, so the two records waiting
    // for b were discarded. An unknown command fails with EINVAL.
    const int commands[] = {CMD_RESET, CMD_CLEARBUFFERS, CMD_START, CMD_STOP};
    for (int cmd : commands) EXPECT_EQ(qx5_can_command(b, cmd), 0) << "command " << cmd;
    canmsg_t in;
    EXPECT_EQ(qx5_can_read(b, &in, 1), 0);
    errno = 0;
    EXPECT_EQ(qx5_can_command(b, 99), -1);
    EXPECT_EQ(errno, EINVAL);
    qx5_can_close(a);
    qx5_can_close(b);
}

TEST_F(CanDeviceTest, ALineWhoseBusHasGoneReportsAnError)
{
    int a = Attach(0);
    ASSERT_TRUE(hub.WaitForConnections(0, 1, kGenerous));
    // Stopping the hub hangs up the connection. A waiter wakes with 1, a read then fails with
    // ECONNRESET, and a write returns -1.
    hub.Stop();
    EXPECT_EQ(qx5_can_wait_readable(a, kGenerous), 1) << "a hang-up wakes the waiter";
    canmsg_t in;
    errno = 0;
    EXPECT_EQ(qx5_can_read(a, &in, 1), -1);
    EXPECT_EQ(errno, ECONNRESET);
    canmsg_t f = CanRecord(1, 0, {});
    EXPECT_EQ(qx5_can_write(a, &f, 1), -1) << "and no SIGPIPE ends the process";
    qx5_can_close(a);
}

TEST_F(CanDeviceTest, BadDescriptorsFailCleanly)
{
    canmsg_t in;
    EXPECT_EQ(qx5_can_read(-1, &in, 1), -1);
    EXPECT_EQ(qx5_can_write(-1, &in, 1), -1);
    EXPECT_EQ(qx5_can_command(-1, CMD_RESET), -1);
    // A negative descriptor makes the wait return 0, not -1.
    EXPECT_EQ(qx5_can_wait_readable(-1, 0), 0) << "poll ignores negative descriptors";
    int a = Attach(0);
    // A valid descriptor with a null buffer is still refused.
    EXPECT_EQ(qx5_can_read(a, nullptr, 1), -1);
    EXPECT_EQ(qx5_can_write(a, nullptr, 1), -1);
    qx5_can_close(a);
}

// A slow line with a transmit queue of one frame: a write finds it full and answers 0 at once,
// as the driver does; waiting for writability gives room again once the wire took a frame.
TEST(CanDeviceTransmitQueue, AFullQueueAnswersNothingAcceptedUntilTheWireTakesAFrame)
{
    qx5test::TempDir dir;
    qx5sim::CanBusHub hub;
    qx5sim::CanBusOptions options;
    options.root = dir.path();
    // At 10 kbit/s with a one-frame queue, writes fill the queue faster than the wire empties it.
    // The loop stops at 1000 writes, so a queue that never fills ends it and fails the check
    // below.
    options.bitrate_kbit = 10;  // about 10 ms a frame
    options.tx_queue_frames = 1;
    std::string error;
    ASSERT_TRUE(hub.Start(options, &error)) << error;
    int a = qx5_can_open(hub.LinePath(0).c_str());
    ASSERT_GE(a, 0);
    const canmsg_t f = CanRecord(0x705, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    int accepted = 0, answer = 1;
    for (int i = 0; i < 1000 && answer == 1; ++i) {
        answer = qx5_can_write(a, &f, 1);
        if (answer == 1) ++accepted;
    }
    EXPECT_EQ(answer, 0) << "a full queue accepts nothing, without an error";
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 1000) << "the queue is finite";
    // The wait returns 1 once the wire has taken a frame. The hub's tx_queue_full counter shows
    // that the refused writes were counted.
    EXPECT_EQ(qx5_can_wait_writable(a, kGenerous), 1);
    EXPECT_EQ(qx5_can_write(a, &f, 1), 1) << "room again";
    EXPECT_GT(hub.Stats(0).tx_queue_full, 0u);
    qx5_can_close(a);
}

}  // namespace
