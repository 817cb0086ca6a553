// The station's CAN line on the kernel's virtual bus (vcan0, vcan1 up), against real peers:
// can-utils (cansend, candump) and python-can's socketcan interface, each on both sides, 11- and
// 29-bit identifiers and remote frames; the kernel's filter, loopback, receive times, the bit rate
// a vcan keeps, a full transmit queue, and an interface taken down mid-run. Runs inside
// scripts/vm.sh.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "R8K2_L2_can4linux.h"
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

// The station's line 0 (the library's layer 2) reads what cansend writes.
TEST(SocketCanVcan, StationReadsCansend)
{
    StationLine station("vcan0");
    for (const Frame &f : kFrames) {
        const qx5test::CommandResult sent = qx5test::RunCommand({"/usr/bin/cansend", "vcan0", f.CanUtilsText()});
        ASSERT_EQ(sent.status, 0) << f.CanUtilsText();
        Frame got;
        ASSERT_EQ(station.Read(&got), 0) << f.CanUtilsText();
        EXPECT_EQ(got, f) << got.CanUtilsText() << " for " << f.CanUtilsText();
    }
}

// candump sees the station's frames; a probe repeated until candump shows it tells that candump
// listens.
TEST(SocketCanVcan, CandumpReadsStation)
{
    StationLine station("vcan0");
    qx5test::ChildProcess candump({"/usr/bin/candump", "-L", "vcan0"});
    ASSERT_TRUE(candump.Started());
    ASSERT_TRUE(qx5sockettest::ProbeUntilSeen(station, candump, "vcan0"));
    for (const Frame &f : kFrames) ASSERT_EQ(station.Write(f), 0) << f.CanUtilsText();
    for (const Frame &f : kFrames) {
        const std::string line = qx5sockettest::NextFrameLine(candump);
        EXPECT_EQ(qx5sockettest::CandumpFrameText(line), "vcan0 " + f.CandumpText()) << line;
    }
}

// python-can's socketcan interface reads the station's frames, and the station reads its.
TEST(SocketCanVcan, PythonCanReadsStation)
{
    StationLine station("vcan0");
    qx5test::ChildProcess python(qx5sockettest::PythonReceiver("vcan0", kFrames.size()));
    ASSERT_TRUE(python.Started());
    ASSERT_EQ(python.ReadLine(qx5sockettest::kPythonStartMs), "ready");
    for (const Frame &f : kFrames) ASSERT_EQ(station.Write(f), 0) << f.CanUtilsText();
    for (const Frame &f : kFrames) EXPECT_EQ(python.ReadLine(), f.PythonText());
    EXPECT_EQ(python.Wait(), 0);
}

TEST(SocketCanVcan, StationReadsPythonCan)
{
    StationLine station("vcan0");
    const qx5test::CommandResult sent = qx5test::RunCommand(qx5sockettest::PythonSender("vcan0", kFrames));
    ASSERT_EQ(sent.status, 0) << sent.output;
    for (const Frame &f : kFrames) {
        Frame got;
        ASSERT_EQ(station.Read(&got), 0) << f.CanUtilsText();
        EXPECT_EQ(got, f) << got.CanUtilsText() << " for " << f.CanUtilsText();
    }
}

// Another socket's frames on the same host are seen, the line's own are not.
TEST(SocketCanVcan, OwnFramesAreNotReadOthersAre)
{
    ScopedSocketCan mapped("vcan0");
    const int other = qx5_can_open("/dev/can0");
    ASSERT_GE(other, 0);
    StationLine station("vcan0");
    const Frame own = {false, 0x111, false, 1, {0x01}};
    ASSERT_EQ(station.Write(own), 0);
    canmsg_t rec;
    ASSERT_EQ(qx5sockettest::ReadRecord(other, &rec), 1) << "the other socket sees the station's frame";
    EXPECT_EQ(rec.id, 0x111ul);
    ASSERT_EQ(qx5test::RunCommand({"/usr/bin/cansend", "vcan0", "222#02"}).status, 0);
    Frame got;
    ASSERT_EQ(station.Read(&got), 0);
    EXPECT_EQ(got.id, 0x222u) << "the station's own frame must not come back to it";
    qx5_can_close(other);
}

// The filter is the kernel's: a frame it rejects never reaches the line's reader.
TEST(SocketCanVcan, FilterIsTheKernels)
{
    ScopedSocketCan mapped("vcan0");
    const int fd = qx5_can_open("/dev/can0");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(qx5_can_set_filter(fd, 0, 0x705), 0);
    ASSERT_EQ(qx5test::RunCommand({"/usr/bin/cansend", "vcan0", "123#01"}).status, 0);
    ASSERT_EQ(qx5test::RunCommand({"/usr/bin/cansend", "vcan0", "00000705#02"}).status, 0);
    ASSERT_EQ(qx5test::RunCommand({"/usr/bin/cansend", "vcan0", "705#03"}).status, 0);
    canmsg_t rec;
    ASSERT_EQ(qx5sockettest::ReadRecord(fd, &rec), 1);
    EXPECT_EQ(rec.id, 0x705ul) << "0x123 must not pass the kernel's filter";
    EXPECT_EQ(rec.flags, MSG_EXT);
    ASSERT_EQ(qx5sockettest::ReadRecord(fd, &rec), 1);
    EXPECT_EQ(rec.id, 0x705ul);
    EXPECT_EQ(rec.flags, 0);
    qx5_can_close(fd);
}

// Receive times are the kernel's: taken when the frame arrived (after the sender started and
// before it ended), not when the station read it (later).
TEST(SocketCanVcan, ReceiveTimesComeFromTheKernel)
{
    ScopedSocketCan mapped("vcan0");
    const int fd = qx5_can_open("/dev/can0");
    ASSERT_GE(fd, 0);
    struct timespec before, sent;
    clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_EQ(qx5test::RunCommand({"/usr/bin/cansend", "vcan0", "321#04"}).status, 0);
    clock_gettime(CLOCK_REALTIME, &sent);
    canmsg_t rec;
    ASSERT_EQ(qx5sockettest::ReadRecord(fd, &rec), 1);
    const int64_t us = (int64_t)rec.timestamp.tv_sec * 1000000 + rec.timestamp.tv_usec;
    EXPECT_GE(us, (int64_t)before.tv_sec * 1000000 + before.tv_nsec / 1000);
    EXPECT_LE(us, (int64_t)sent.tv_sec * 1000000 + sent.tv_nsec / 1000);
    qx5_can_close(fd);
}

// A vcan has no bit timing: it keeps its own rate, and the station says so once per interface.
TEST(SocketCanVcan, VcanKeepsItsBitRateAndSaysSoOnce)
{
    std::vector<std::string> said;
    qx5sockettest::CaptureNotices capture(&said);
    ScopedSocketCan mapped("vcan1");
    for (int k = 0; k < 2; ++k) {
        const int fd = qx5_can_open("/dev/can0");
        ASSERT_GE(fd, 0);
        qx5_can_close(fd);
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("vcan1 cannot take a bit rate"), std::string::npos) << said[0];
}

// An interface taken down mid-run: a waiting read ends with the driver's read error instead of
// waiting out its time, writes fail, and the line says why; nothing is reported as sent.
TEST(SocketCanVcan, InterfaceTakenDownMidRun)
{
    qx5sockettest::ScratchVcan scratch("qx5down0");
    ASSERT_TRUE(scratch.Up()) << "cannot create a vcan interface";
    StationLine station("qx5down0", 10000);
    std::vector<std::string> said;  // after the open: the library's open installs its own handler
    qx5sockettest::CaptureNotices capture(&said);
    Frame got;
    R8K2_ERR_t read_result = 0;
    std::thread reader([&] { read_result = station.Read(&got); });
    ASSERT_EQ(qx5test::RunCommand({"/usr/sbin/ip", "link", "set", "qx5down0", "down"}).status, 0);
    reader.join();
    EXPECT_EQ(read_result, -37) << "a read on a downed interface fails, it does not time out (-1)";
    const Frame f = {false, 0x123, false, 1, {0x55}};
    EXPECT_EQ(station.Write(f), -41);
    bool named = false;
    for (const std::string &s : said) named = named || s.find("qx5down0") != std::string::npos;
    EXPECT_TRUE(named) << "the line says which interface went";
}

// A transmit queue that drains slowly (a token-bucket qdisc at about 60 frames/s holding four
// frames): writes back to back meet ENOBUFS, every write waits for room and succeeds, the peer
// gets every frame once and in order; with the queue drained slower than the write deadline, a
// write ends "not sent" (-41) after its deadline instead of being dropped as sent.
TEST(SocketCanVcan, FullTransmitQueueIsWaitedOut)
{
    qx5sockettest::ScratchVcan scratch("qx5slow0");
    ASSERT_TRUE(scratch.Up()) << "cannot create a vcan interface";
    ASSERT_EQ(qx5test::RunCommand({"/usr/sbin/tc", "qdisc", "add", "dev", "qx5slow0", "root", "tbf", "rate", "8kbit",
                                   "burst", "32", "limit", "64"})
                  .status,
              0)
        << "the token-bucket qdisc (sch_tbf) is needed";
    ScopedSocketCan peer_mapped("qx5slow0");
    const int peer = qx5_can_open("/dev/can0");
    ASSERT_GE(peer, 0);
    StationLine station("qx5slow0");
    constexpr uint32_t kCount = 60;
    const uint64_t full_before = qx5_socketcan_queue_full_count();
    for (uint32_t k = 0; k < kCount; ++k) {
        Frame f;
        f.id = 0x100;
        f.dlc = 4;
        memcpy(f.data.data(), &k, sizeof k);
        ASSERT_EQ(station.Write(f), 0) << "frame " << k;
    }
    EXPECT_GT(qx5_socketcan_queue_full_count() - full_before, 0u) << "the queue never filled";
    for (uint32_t k = 0; k < kCount; ++k) {
        canmsg_t rec;
        ASSERT_EQ(qx5sockettest::ReadRecord(peer, &rec), 1) << "frame " << k;
        uint32_t seq;
        memcpy(&seq, rec.data, sizeof seq);
        EXPECT_EQ(seq, k);
    }
    // One frame per 8 s: the fifth write finds no room within its 1.5 s deadline.
    ASSERT_EQ(qx5test::RunCommand({"/usr/sbin/tc", "qdisc", "change", "dev", "qx5slow0", "root", "tbf", "rate", "16bit",
                                   "burst", "32", "limit", "64"})
                  .status,
              0);
    R8K2_ERR_t last = 0;
    int accepted = 0;
    for (int k = 0; k < 8 && last == 0; ++k) {
        Frame f;
        f.id = 0x200;
        f.dlc = 1;
        last = station.Write(f);
        if (last == 0) ++accepted;
    }
    EXPECT_EQ(last, -41) << "a frame without room before the deadline is not sent";
    EXPECT_LT(accepted, 8);
    qx5_can_close(peer);
}

}  // namespace
