// The station's CAN line on emulated SJA1000 boards driven by the kernel's own sja1000 driver
// (scripts/vm.sh --controllers 2: can0 and can1 share line 0's bus): the bit rate set through
// netlink and read back, the bus state, frames to and from can-utils and python-can on the other
// board, and the 10-frame transmit queue filled and waited out.
#include <gtest/gtest.h>
#include <libsocketcan.h>
#include <linux/can/netlink.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_L2_common.h"
#include "qx5_can_device.h"
#include "qx5_can_socketcan.h"
#include "qx5_child_process.h"
#include "qx5_socketcan_test_support.h"
#include "qx5_test_support.h"

namespace {

using qx5sockettest::Frame;
using qx5sockettest::kFrames;
using qx5sockettest::StationLine;

const char kStationBoard[] = "can0";
const char kPeerBoard[] = "can1";

uint32_t bitrate_of(const char *board)
{
    struct can_bittiming bt;
    memset(&bt, 0, sizeof bt);
    return can_get_bittiming(board, &bt) == 0 ? bt.bitrate : 0;
}

// The peer board runs at the station's rate, as every node of a real bus does.
void peer_at(unsigned bitrate)
{
    qx5test::RunCommand({"ip", "link", "set", kPeerBoard, "down"});
    ASSERT_EQ(qx5test::RunCommand({"ip", "link", "set", kPeerBoard, "type", "can", "bitrate", std::to_string(bitrate)})
                  .status,
              0);
    ASSERT_EQ(qx5test::RunCommand({"ip", "link", "set", kPeerBoard, "up"}).status, 0);
}

// Opening the line sets the board to the line's configured bit rate (250 kbit/s without a
// configuration file), starts it, and the board reports error-active.
TEST(SocketCanBoards, BitRateSetReadBackAndBusState)
{
    const struct {
        const char *conf;  // the line's configuration file, or null for none
        unsigned before;
        uint32_t after;
    } cases[] = {{nullptr, 125000, 250000}, {"[CAN0]\nbitrate=500\nSA=18\n", 250000, 500000},
                 {"[CAN0]\nbitrate=250\nSA=18\n", 500000, 250000}};
    for (const auto &c : cases) {
        qx5test::RunCommand({"ip", "link", "set", kStationBoard, "down"});
        ASSERT_EQ(qx5test::RunCommand({"ip", "link", "set", kStationBoard, "type", "can", "bitrate",
                                       std::to_string(c.before)})
                      .status,
                  0);
        ASSERT_EQ(bitrate_of(kStationBoard), c.before);
        qx5test::TempDir root;
        qx5test::ScopedTerminalRoot terminal(root.path());
        if (c.conf != nullptr) {
            qx5test::MakeDirs(root.path() + "/usr/apps/etc");
            qx5test::WriteFile(root.path() + "/usr/apps/etc/can0.conf", c.conf);
        }
        ScopedSocketCan mapped(kStationBoard);
        const int fd = qx5_can_open("/dev/can0");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(bitrate_of(kStationBoard), c.after);
        int state = -1;
        ASSERT_EQ(can_get_state(kStationBoard, &state), 0);
        EXPECT_EQ(state, CAN_STATE_ERROR_ACTIVE);
        qx5_can_close(fd);
    }
}

TEST(SocketCanBoards, FramesBothWaysWithCanUtilsAndPythonCan)
{
    peer_at(250000);
    StationLine station(kStationBoard);
    for (const Frame &f : kFrames) {
        ASSERT_EQ(qx5test::RunCommand({"cansend", kPeerBoard, f.CanUtilsText()}).status, 0);
        Frame got;
        ASSERT_EQ(station.Read(&got), 0) << f.CanUtilsText();
        EXPECT_EQ(got, f) << got.CanUtilsText() << " for " << f.CanUtilsText();
    }
    {
        qx5test::ChildProcess python(qx5sockettest::PythonReceiver(kPeerBoard, kFrames.size()));
        ASSERT_EQ(python.ReadLine(), "ready");
        for (const Frame &f : kFrames) ASSERT_EQ(station.Write(f), 0);
        for (const Frame &f : kFrames) EXPECT_EQ(python.ReadLine(), f.PythonText());
        EXPECT_EQ(python.Wait(), 0);
    }
    ASSERT_EQ(qx5test::RunCommand(qx5sockettest::PythonSender(kPeerBoard, kFrames)).status, 0);
    for (const Frame &f : kFrames) {
        Frame got;
        ASSERT_EQ(station.Read(&got), 0) << f.CanUtilsText();
        EXPECT_EQ(got, f);
    }
    qx5test::ChildProcess candump({"candump", "-L", kPeerBoard});
    ASSERT_TRUE(qx5sockettest::ProbeUntilSeen(station, candump, kPeerBoard));
    for (const Frame &f : kFrames) ASSERT_EQ(station.Write(f), 0);
    for (const Frame &f : kFrames)
        EXPECT_EQ(qx5sockettest::CandumpFrameText(qx5sockettest::NextFrameLine(candump)),
                  std::string(kPeerBoard) + " " + f.CandumpText());
}

// Frames written back to back fill the board's 10-frame transmit queue; every write waits for
// room and succeeds, and the peer receives every frame once, in order.
TEST(SocketCanBoards, FullTransmitQueueIsWaitedOut)
{
    peer_at(250000);
    ASSERT_EQ(qx5test::RunCommand({"ip", "link", "set", kStationBoard, "txqueuelen", "10"}).status, 0);
    ScopedSocketCan peer_mapped(kPeerBoard);
    const int peer = qx5_can_open("/dev/can0");
    ASSERT_GE(peer, 0);
    StationLine station(kStationBoard);
    constexpr uint32_t kMaxFrames = 20000;
    std::atomic<uint32_t> received{0};
    std::atomic<bool> in_order{true};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            canmsg_t rec[10];
            const int n = qx5_can_read(peer, rec, 10);
            if (n <= 0) {
                qx5_can_wait_readable(peer, 100);
                continue;
            }
            for (int k = 0; k < n; ++k) {
                uint32_t seq;
                memcpy(&seq, rec[k].data, sizeof seq);
                if (rec[k].id == CAN_STATUS_RECORD_ID) continue;
                if (seq != received) in_order = false;
                ++received;
            }
        }
    });
    const uint64_t full_before = qx5_socketcan_queue_full_count();
    uint32_t sent = 0;
    // Write until the queue has been full several times (the board drains it as the bus takes
    // the frames), bounded by kMaxFrames.
    while (sent < kMaxFrames && qx5_socketcan_queue_full_count() - full_before < 20) {
        Frame f;
        f.id = 0x100;
        f.dlc = 8;
        memcpy(f.data.data(), &sent, sizeof sent);
        ASSERT_EQ(station.Write(f), 0) << "frame " << sent;
        ++sent;
    }
    EXPECT_GT(qx5_socketcan_queue_full_count() - full_before, 0u) << "the queue never filled in " << sent << " frames";
    EXPECT_TRUE(qx5test::WaitUntil([&] { return received.load() >= sent; }, 60000))
        << received.load() << " of " << sent;
    stop = true;
    reader.join();
    EXPECT_EQ(received.load(), sent);
    EXPECT_TRUE(in_order.load());
    qx5_can_close(peer);
}

}  // namespace
