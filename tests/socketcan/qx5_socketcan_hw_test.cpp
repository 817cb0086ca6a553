// The station's CAN line on emulated SJA1000 boards driven by the kernel's own sja1000 driver
// (scripts/vm.sh --controllers 2: can0 and can1 share line 0's bus): the bit rate set through
// netlink and read back, the bus state, and data frames to and from can-utils and python-can on
// the other board. QEMU's emulated board transmits at once (its queue never fills: the full queue
// is tested on a slowed vcan) and mangles remote frames, so the boards carry data frames only.
#include <gtest/gtest.h>
#include <libsocketcan.h>
#include <linux/can/netlink.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "R8K2_L2_common.h"
#include "qx5_can_device.h"
#include "qx5_can_socketcan.h"
#include "qx5_child_process.h"
#include "qx5_socketcan_test_support.h"
#include "qx5_test_support.h"

namespace {

using qx5sockettest::Frame;

// The data frames of the common table: 11- and 29-bit identifiers, DLC 0 to 8.
std::vector<Frame> data_frames()
{
    std::vector<Frame> frames;
    for (const Frame &f : qx5sockettest::kFrames)
        if (!f.remote) frames.push_back(f);
    return frames;
}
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
    qx5test::RunCommand({"/usr/sbin/ip", "link", "set", kPeerBoard, "down"});
    ASSERT_EQ(qx5test::RunCommand({"/usr/sbin/ip", "link", "set", kPeerBoard, "type", "can", "bitrate", std::to_string(bitrate)})
                  .status,
              0);
    ASSERT_EQ(qx5test::RunCommand({"/usr/sbin/ip", "link", "set", kPeerBoard, "up"}).status, 0);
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
        qx5test::RunCommand({"/usr/sbin/ip", "link", "set", kStationBoard, "down"});
        ASSERT_EQ(qx5test::RunCommand({"/usr/sbin/ip", "link", "set", kStationBoard, "type", "can", "bitrate",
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
    const std::vector<Frame> kFrames = data_frames();
    for (const Frame &f : kFrames) {
        ASSERT_EQ(qx5test::RunCommand({"/usr/bin/cansend", kPeerBoard, f.CanUtilsText()}).status, 0);
        Frame got;
        ASSERT_EQ(station.Read(&got), 0) << f.CanUtilsText();
        EXPECT_EQ(got, f) << got.CanUtilsText() << " for " << f.CanUtilsText();
    }
    {
        qx5test::ChildProcess python(qx5sockettest::PythonReceiver(kPeerBoard, kFrames.size()));
        ASSERT_EQ(python.ReadLine(qx5sockettest::kPythonStartMs), "ready");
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
    qx5test::ChildProcess candump({"/usr/bin/candump", "-L", kPeerBoard});
    ASSERT_TRUE(qx5sockettest::ProbeUntilSeen(station, candump, kPeerBoard));
    for (const Frame &f : kFrames) ASSERT_EQ(station.Write(f), 0);
    for (const Frame &f : kFrames)
        EXPECT_EQ(qx5sockettest::CandumpFrameText(qx5sockettest::NextFrameLine(candump)),
                  std::string(kPeerBoard) + " " + f.CandumpText());
}

}  // namespace
