// The virtual bus: broadcast, order, faults, wire timing and statistics.
#include "qx5_canbus_hub.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "qx5_can_test_support.h"
#include "qx5_test_support.h"

namespace {

using qx5sim::CanBusHub;
using qx5sim::CanBusOptions;
using qx5sim::CanLineStats;

using qx5test::CanRecord;
using qx5test::ReadRecords;
constexpr int kGenerous = qx5test::kCanGenerousMs;

// ASSERT_TRUE inside a void helper only returns from the helper, so a failed write is recorded as
// a fatal failure but the calling test keeps running after it.
void WriteAll(int fd, const std::vector<canmsg_t> &records) { ASSERT_TRUE(qx5test::WriteRecords(fd, records)); }

// True once the hub has handled the given number of frames on the line, within kGenerous. Dropped
// frames count as handled, so the wait also ends on a lossy line where fewer frames are delivered.
bool FramesReach(const CanBusHub &hub, unsigned line, uint64_t frames)
{
    return hub.WaitForStats(line, [frames](const CanLineStats &s) { return s.frames + s.dropped >= frames; }, kGenerous);
}

class HubTest : public ::testing::Test {
protected:
    // Starts the fixture's hub in the temporary directory with the bus options in order root, bit
    // rate, drop percent, seed. A bit rate of 0 means no wire timing. The hub's error text is
    // printed when the start fails.
    void StartHub(unsigned bitrate = 0, unsigned drop = 0, uint32_t seed = 1)
    {
        std::string error;
        ASSERT_TRUE(hub.Start({dir.path(), bitrate, drop, seed}, &error)) << error;
    }
    // Opens a connection to one line of the hub. Every descriptor is kept in fds so that TearDown
    // closes it, and a test that closes one early must pop it first.
    int Attach(unsigned line)
    {
        int fd = qx5_can_open(hub.LinePath(line).c_str());
        EXPECT_GE(fd, 0) << strerror(errno);
        fds.push_back(fd);
        return fd;
    }
    // A loader and then a device on line 0, so that they are connections 1 and 2.
    void AttachLoaderThenDevice(int *loader, int *device)
    {
        *loader = Attach(0);
        // Waiting for each connection before opening the next fixes the order in which the hub
        // counts them. The idle-time tests rely on that order, because they look the two sides up
        // by connection number.
        ASSERT_TRUE(hub.WaitForConnections(0, 1, kGenerous));
        *device = Attach(0);
        ASSERT_TRUE(hub.WaitForConnections(0, 2, kGenerous));
    }
    // Members are destroyed in reverse order of declaration: fds, then hub, then dir. The hub
    // therefore goes before the directory that holds its sockets.
    void TearDown() override
    {
        for (int fd : fds) qx5_can_close(fd);
    }

    qx5test::TempDir dir;
    CanBusHub hub;
    std::vector<int> fds;
};

TEST_F(HubTest, EveryOtherConnectionGetsEveryRecordInOrder)
{
    StartHub();
    int a = Attach(0), b = Attach(0), c = Attach(0), other_line = Attach(1);
    ASSERT_TRUE(hub.WaitForConnections(0, 3, kGenerous));
    ASSERT_TRUE(hub.WaitForConnections(1, 1, kGenerous));
    std::vector<canmsg_t> from_a, from_b;
    // Identifiers run from 0x100 to 0x1C7, which are all valid standard identifiers. The data byte
    // carries the index.
    for (unsigned i = 0; i < 200; ++i) from_a.push_back(CanRecord(0x100 + (i % 0x600), 0, {(unsigned char)i}));
    for (unsigned i = 0; i < 50; ++i) from_b.push_back(CanRecord(0x1B000000u + i, MSG_EXT, {1, 2, 3, (unsigned char)i}));
    WriteAll(a, from_a);
    WriteAll(b, from_b);
    // The hub must have handled all 250 frames before any reads start, so the reads below find
    // everything queued.
    ASSERT_TRUE(FramesReach(hub, 0, 250));

    auto at_c = ReadRecords(c, 250);
    ASSERT_EQ(at_c.size(), 250u);
    std::vector<canmsg_t> c_from_a, c_from_b;
    // Only b sends extended frames, so MSG_EXT tells which sender each record came from.
    for (auto &r : at_c) (r.flags & MSG_EXT ? c_from_b : c_from_a).push_back(r);
    ASSERT_EQ(c_from_a.size(), from_a.size());
    ASSERT_EQ(c_from_b.size(), from_b.size());
    for (size_t i = 0; i < from_a.size(); ++i) {
        EXPECT_EQ(c_from_a[i].id, from_a[i].id) << "record " << i << " from a";
        EXPECT_EQ(c_from_a[i].data[0], from_a[i].data[0]) << "record " << i << " from a";
    }
    for (size_t i = 0; i < from_b.size(); ++i) EXPECT_EQ(c_from_b[i].id, from_b[i].id) << "record " << i << " from b";

    auto at_a = ReadRecords(a, 50);
    ASSERT_EQ(at_a.size(), 50u) << "a gets b's records, never its own";
    for (auto &r : at_a) EXPECT_TRUE(r.flags & MSG_EXT);
    auto at_b = ReadRecords(b, 200);
    ASSERT_EQ(at_b.size(), 200u);
    for (auto &r : at_b) EXPECT_FALSE(r.flags & MSG_EXT);

    canmsg_t spare;
    EXPECT_EQ(qx5_can_read(other_line, &spare, 1), 0) << "lines are separate buses";
    CanLineStats s = hub.Stats(0);
    EXPECT_EQ(s.frames, 250u);
    EXPECT_EQ(s.connections, 3u);
    EXPECT_EQ(hub.Stats(1).frames, 0u);
}

TEST_F(HubTest, DriverFlagsOfTheSenderAreNotForwarded)
{
    StartHub();
    int a = Attach(0), b = Attach(0);
    ASSERT_TRUE(hub.WaitForConnections(0, 2, kGenerous));
    // The sender sets bus-off and overrun next to MSG_EXT. The receiver must see only MSG_EXT,
    // with the other two driver flags cleared.
    WriteAll(a, {CanRecord(0x123, MSG_EXT | MSG_BUSOFF | MSG_OVR, {7})});
    auto got = ReadRecords(b, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, MSG_EXT);
    // A zero tv_sec would mean the hub left the time stamp unset.
    EXPECT_NE(got[0].timestamp.tv_sec, 0) << "the receiver sees a time stamp";
}

// Records injected by the hub have no sender, so both connections receive them. The flags of a
// status record arrive as they were injected.
TEST_F(HubTest, InjectedRecordsReachEveryConnectionUnchanged)
{
    StartHub();
    int a = Attach(1), b = Attach(1);
    ASSERT_TRUE(hub.WaitForConnections(1, 2, kGenerous));
    canmsg_t status = CanRecord(CAN_STATUS_RECORD_ID, MSG_BUSOFF, {});
    ASSERT_TRUE(hub.Inject(1, status));
    for (int fd : {a, b}) {
        auto got = ReadRecords(fd, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].id, CAN_STATUS_RECORD_ID);
        EXPECT_EQ(got[0].flags, MSG_BUSOFF);
    }
    EXPECT_FALSE(hub.Inject(2, status)) << "there is no line 2";
}

TEST_F(HubTest, MalformedPacketsAreDiscardedAndVanishingClientsDoNotHurt)
{
    StartHub();
    int a = Attach(0), b = Attach(0);
    ASSERT_TRUE(hub.WaitForConnections(0, 2, kGenerous));
    // Half a record, and records no controller could send.
    canmsg_t good = CanRecord(0x42, 0, {1});
    // One packet half the size of a record is sent, which the hub must count as malformed. The
    // first record in the next batch is valid and eight bytes long. The others are a standard
    // identifier above 11 bits and an extended identifier above 29 bits. Together with the two bad
    // lengths below, that makes five malformed packets and one frame.
    ASSERT_EQ(send(a, &good, sizeof good / 2, 0), (ssize_t)(sizeof good / 2));
    WriteAll(a, {CanRecord(0x42, 0, {1, 2, 3, 4, 5, 6, 7, 8}), CanRecord(0x800, 0, {}), CanRecord(0x20000000, MSG_EXT, {})});
    canmsg_t bad_length = good;
    bad_length.length = 9;
    canmsg_t negative_length = good;
    negative_length.length = -1;
    WriteAll(a, {bad_length, negative_length});
    // Both counts must match at once. This shows the valid eight-byte record got through between
    // the bad ones.
    ASSERT_TRUE(hub.WaitForStats(0, [](const CanLineStats &s) { return s.malformed == 5 && s.frames == 1; }, kGenerous))
        << "malformed " << hub.Stats(0).malformed;

    // A client that goes away with records still queued for it.
    int c = Attach(0);
    ASSERT_TRUE(hub.WaitForConnections(0, 3, kGenerous));
    // c never reads, so these two records are still queued for it when it closes.
    WriteAll(a, {good, good});
    // Three frames in all: the valid one from before and these two.
    ASSERT_TRUE(FramesReach(hub, 0, 3));
    qx5_can_close(c);
    // c was the last descriptor attached. Popping it keeps TearDown from closing it a second time.
    fds.pop_back();
    // The hub must have noticed the close before the next write, so that the write goes to a line
    // without c.
    ASSERT_TRUE(hub.WaitForStats(0, [](const CanLineStats &s) { return s.connections == 2; }, kGenerous));
    WriteAll(a, {good});
    auto got = ReadRecords(b, 4);
    EXPECT_EQ(got.size(), 4u) << "b keeps receiving after c vanished";
    // b's four records are the valid eight-byte one, the two written while c was attached, and the
    // one written after c left.
    EXPECT_EQ(got[0].length, 8);
}

// The slow connection reads nothing while 8000 frames go by. Its bounded queue must overflow, and
// the hub counts the frames it could not queue as overruns.
TEST_F(HubTest, AReceiverThatDoesNotReadLosesFramesAndSeesOverrun)
{
    StartHub();
    int a = Attach(0), slow = Attach(0);
    ASSERT_TRUE(hub.WaitForConnections(0, 2, kGenerous));
    const size_t sent = 8000;
    std::vector<canmsg_t> frames;
    for (size_t i = 0; i < sent; ++i) frames.push_back(CanRecord(i & 0x7FF, 0, {(unsigned char)i}));
    WriteAll(a, frames);
    ASSERT_TRUE(FramesReach(hub, 0, sent));
    // The overrun count must equal the number of frames slow never gets. The read loop below
    // checks that received plus lost equals sent.
    const uint64_t lost = hub.Stats(0).overruns;
    ASSERT_GT(lost, 0u) << "the receiver's queue is bounded";

    std::vector<canmsg_t> got;
    canmsg_t buf[64];
    int n;
    // qx5_can_wait_readable returns 1 when a record is waiting. The loop ends on a 2 s timeout, on
    // a failed or empty read, or once every frame is accounted for.
    while (qx5_can_wait_readable(slow, 2000) == 1 && (n = qx5_can_read(slow, buf, 64)) > 0) {
        got.insert(got.end(), buf, buf + n);
        // Stopping as soon as all frames are accounted for avoids a final 2 s timeout.
        if (got.size() + lost >= sent) break;
    }
    EXPECT_EQ(got.size() + lost, sent);
    for (auto &r : got) ASSERT_FALSE(r.flags & MSG_OVR) << "records before the gap are clean";

    // The frame after the gap must carry MSG_OVR as its only flag. Its payload must be intact.
    WriteAll(a, {CanRecord(0x7FF, 0, {0xEE})});
    auto after = ReadRecords(slow, 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].flags, MSG_OVR) << "the first record after the gap carries the overrun";
    EXPECT_EQ(after[0].data[0], 0xEE);
}

// A connection that is attached while another sends sees every frame written after its connect
// returned, with and without wire timing: the bus takes in new connections before it hands on a
// frame that may have been written after them.
TEST(CanBusConnect, AConnectionAttachedWhileFramesFlowSeesEveryLaterFrame)
{
    // The same check runs without wire timing and at 1000 kbit/s. Each pass gets a fresh directory
    // and a fresh hub.
    for (unsigned bitrate : {0u, 1000u}) {
        qx5test::TempDir dir;
        CanBusHub hub;
        std::string error;
        ASSERT_TRUE(hub.Start({dir.path(), bitrate, 0, 1}, &error)) << error;
        const int sender = qx5_can_open(hub.LinePath(0).c_str());
        ASSERT_GE(sender, 0) << strerror(errno);
        ASSERT_TRUE(hub.WaitForConnections(0, 1, kGenerous));
        unsigned next = 0;
        auto send_some = [&](unsigned count) {
            // Each frame carries a 16-bit counter in its first two data bytes, high byte first.
            // For example, frame 300 sends {1, 44}.
            for (unsigned i = 0; i < count; ++i, ++next)
                WriteAll(sender, {CanRecord(0x100, 0, {(unsigned char)(next >> 8), (unsigned char)next})});
        };
        struct Late {
            int fd;
            unsigned first;  // the first frame written after its connect returned
        };
        std::vector<Late> late;
        // Forty connections are opened between bursts of one to four frames. Ten cycles of 1+2+3+4
        // make 100 frames, and the final three bring next to 103.
        for (unsigned round = 0; round < 40; ++round) {
            send_some(1 + round % 4);
            const int fd = qx5_can_open(hub.LinePath(0).c_str());
            ASSERT_GE(fd, 0) << strerror(errno);
            // The test deliberately does not wait for the hub to count the connection. The test
            // stands on the hub registering a connection before it forwards any frame written
            // after the connect returned.
            late.push_back({fd, next});
        }
        send_some(3);
        const std::string what = "at " + std::to_string(bitrate) + " kbit/s";
        for (size_t k = 0; k < late.size(); ++k) {
            std::vector<unsigned> seen;
            // The loop reads until the last frame written, next − 1, has arrived. It gives up when
            // a read times out and returns nothing.
            while (seen.empty() || seen.back() + 1 < next) {
                auto got = ReadRecords(late[k].fd, 1);
                if (got.empty()) break;
                for (auto &r : got) seen.push_back((unsigned)r.data[0] << 8 | r.data[1]);
            }
            ASSERT_FALSE(seen.empty()) << what << ", connection " << k;
            // A connection may also get frames written just before its connect. It must not start
            // after the first frame written once its connect returned.
            EXPECT_LE(seen.front(), late[k].first) << what << ", connection " << k << " missed frames";
            EXPECT_EQ(seen.back() + 1, next) << what << ", connection " << k;
            // Consecutive counters prove that no frame in between went missing.
            for (size_t i = 1; i < seen.size(); ++i)
                ASSERT_EQ(seen[i], seen[i - 1] + 1) << what << ", connection " << k << " has a gap";
            qx5_can_close(late[k].fd);
        }
        qx5_can_close(sender);
    }
}

TEST(CanFrameBits, StuffBitsAreCounted)
{
    // Expected values from a separate bit-level model of the frame (CRC-15, stuffing).
    struct Case {
        const char *what;
        canmsg_t frame;
        unsigned bits;
    } cases[] = {
        {"standard 0x000, no data", CanRecord(0x000, 0, {}), 53},
        {"standard 0x705, 01 02", CanRecord(0x705, 0, {1, 2}), 68},
        {"standard 0x7FF, eight FF", CanRecord(0x7FF, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 126},
        {"standard 0x000, eight 00", CanRecord(0x000, 0, {0, 0, 0, 0, 0, 0, 0, 0}), 127},
        {"extended 0x18FF1234, no data", CanRecord(0x18FF1234, MSG_EXT, {}), 70},
        {"extended 0x1FFFFFFF, eight AA",
         CanRecord(0x1FFFFFFF, MSG_EXT, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}), 137},
        {"extended 0x1B041212, eight 00", CanRecord(0x1B041212, MSG_EXT, {0, 0, 0, 0, 0, 0, 0, 0}), 147},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qx5sim::CanFrameBits(c.frame), c.bits) << c.what;
        // At 250 kbit/s a bit lasts 4000 ns and at 1000 kbit/s 1000 ns. For example, the 53-bit
        // frame takes 212000 ns and 53000 ns.
        EXPECT_EQ(qx5sim::CanFrameTimeNs(c.frame, 250), c.bits * 4000ull) << c.what;
        EXPECT_EQ(qx5sim::CanFrameTimeNs(c.frame, 1000), c.bits * 1000ull) << c.what;
    }
}

TEST_F(HubTest, WireTimeIsAccountedFrameByFrame)
{
    StartHub(1000);
    int a = Attach(0), b = Attach(0);
    ASSERT_TRUE(hub.WaitForConnections(0, 2, kGenerous));
    std::vector<canmsg_t> frames;
    uint64_t bits = 0;
    for (unsigned i = 0; i < 40; ++i) {
        frames.push_back(CanRecord(0x1B000000u | i, MSG_EXT, {(unsigned char)i, 0x55, 0xAA}));
        // The expected total is taken from CanFrameBits for each frame. The bus statistics must
        // add up to exactly the same number.
        bits += qx5sim::CanFrameBits(frames.back());
    }
    WriteAll(a, frames);
    auto got = ReadRecords(b, frames.size());
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, frames[i].id) << "record " << i;
    // Statistics can lag behind delivery, so the test waits for them after reading.
    ASSERT_TRUE(FramesReach(hub, 0, frames.size()));
    CanLineStats s = hub.Stats(0);
    EXPECT_EQ(s.bits, bits);
    // For example, 40 frames summing to B bits give B × 1000 ns of busy time.
    EXPECT_EQ(s.busy_ns, bits * 1000u) << "one bit is 1 us at 1000 kbit/s";
    EXPECT_EQ(s.frames, frames.size());
}

// A receiver never has a frame before its controller would: not before the frame's wire time
// less its last end-of-frame bit and the intermission has passed, also when the bus's thread
// waits out the end actively (precise_us); frames written back to back arrive one wire time apart.
TEST_F(HubTest, AFrameArrivesNoEarlierThanItsEndOfFrame)
{
    for (unsigned precise_us : {0u, 200u}) {
        SCOPED_TRACE(precise_us);
        CanBusHub timed;
        CanBusOptions options;
        // Each pass uses its own root below the fixture directory, so the second hub's sockets do
        // not meet the first's.
        options.root = dir.path() + "/p" + std::to_string(precise_us);
        options.bitrate_kbit = 125;  // 8 us a bit
        options.precise_us = precise_us;
        std::string error;
        ASSERT_TRUE(timed.Start(options, &error)) << error;
        const int a = qx5_can_open(timed.LinePath(0).c_str()), b = qx5_can_open(timed.LinePath(0).c_str());
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        ASSERT_TRUE(timed.WaitForConnections(0, 2, kGenerous));
        // Both frames are written back to back. The second can therefore only complete after both
        // wire times.
        const std::vector<canmsg_t> frames = {CanRecord(0x123, 0, {1, 2, 3, 4, 5, 6, 7, 8}),
                                              CanRecord(0x124, 0, {8, 7, 6, 5, 4, 3, 2, 1})};
        const auto written = std::chrono::steady_clock::now();
        WriteAll(a, frames);
        uint64_t bits = 0;
        size_t i = 0;
        while (i < frames.size()) {
            // A late reader (an emulated one) finds both frames waiting: each was there by then.
            const auto got = ReadRecords(b, 1);
            const auto at = std::chrono::steady_clock::now();
            ASSERT_FALSE(got.empty()) << "frame " << i;
            for (const canmsg_t &record : got) {
                ASSERT_LT(i, frames.size());
                bits += qx5sim::CanFrameBits(frames[i]);
                EXPECT_EQ(record.id, frames[i].id);
                // bits accumulates over the frames received so far, so the second frame's bound
                // covers both frames. Four bits are taken off: the last end-of-frame bit and the
                // intermission. For example, 250 cumulative bits give (250 − 4) × 8 = 1968 µs.
                const auto earliest = std::chrono::microseconds((bits - 4) * 8);
                EXPECT_GE(at - written, earliest) << "frame " << i;
                ++i;
            }
        }
        qx5_can_close(a);
        qx5_can_close(b);
    }
}

// With wire timing, the bus charges each idle gap to the connection whose frame ended it. Loader
// is connection 1 and device is connection 2.
TEST_F(HubTest, IdleGapsBelongToTheSideThatWasDueToSend)
{
    StartHub(1000);
    int loader = -1, device = -1;
    ASSERT_NO_FATAL_FAILURE(AttachLoaderThenDevice(&loader, &device));
    const canmsg_t request = CanRecord(0x40, 0, {1, 2, 3, 4}), answer = CanRecord(0x41, 0, {1, 2, 3, 4, 5});
    // Each side waits at least its delay after it received the other's frame, so each gap is at
    // least that long and ends with that side's frame.
    const std::chrono::milliseconds device_delay(30), loader_delay(10);
    // Round 0's request opens the bus and so ends no gap. Then come answer (≥30 ms), request (≥10
    // ms) and answer (≥30 ms). The loader's last sleep is followed by no frame and is charged to
    // no one.
    for (int round = 0; round < 2; ++round) {
        WriteAll(loader, {request});
        ASSERT_EQ(ReadRecords(device, 1).size(), 1u);
        std::this_thread::sleep_for(device_delay);
        WriteAll(device, {answer});
        ASSERT_EQ(ReadRecords(loader, 1).size(), 1u);
        std::this_thread::sleep_for(loader_delay);
    }
    ASSERT_TRUE(FramesReach(hub, 0, 4));
    const CanLineStats s = hub.Stats(0);
    // Exactly two entries, because only these two connections ever ended a gap.
    ASSERT_EQ(s.idle_ns_by_connection.size(), 2u);
    const uint64_t loader_idle = s.idle_ns_by_connection.at(1), device_idle = s.idle_ns_by_connection.at(2);
    EXPECT_GE(device_idle, 2 * 30000000ull) << "two answers, each after 30 ms";
    EXPECT_GE(loader_idle, 10000000ull) << "one request after an answer; the first ended no gap";
    // The line's idle total is the sum of the per-connection shares, with nothing unassigned.
    EXPECT_EQ(s.idle_ns, loader_idle + device_idle);

    // Without a bit rate there is no wire and so no idle time.
    CanBusHub untimed;
    qx5test::TempDir other;
    // A hub without a bit rate keeps no idle time even with a real pause between frames. It leaves
    // the per-connection map empty.
    ASSERT_TRUE(untimed.Start({other.path(), 0, 0, 1}));
    int a = qx5_can_open(untimed.LinePath(0).c_str()), b = qx5_can_open(untimed.LinePath(0).c_str());
    ASSERT_TRUE(untimed.WaitForConnections(0, 2, kGenerous));
    WriteAll(a, {request});
    std::this_thread::sleep_for(loader_delay);
    WriteAll(a, {request});
    EXPECT_TRUE(FramesReach(untimed, 0, 2));
    EXPECT_EQ(untimed.Stats(0).idle_ns, 0u);
    EXPECT_TRUE(untimed.Stats(0).idle_ns_by_connection.empty());
    qx5_can_close(a);
    qx5_can_close(b);
}

// A frame is on the wire from its write, however late the bus's thread reads it: a sender whose
// frame waited to be read is not charged with that wait as idle time.
TEST_F(HubTest, AFrameReadLateStillStartsWhenItWasWritten)
{
    StartHub(1000);
    int loader = -1, device = -1;
    ASSERT_NO_FATAL_FAILURE(AttachLoaderThenDevice(&loader, &device));
    const canmsg_t request = CanRecord(0x40, 0, {1, 2, 3, 4}), stall = CanRecord(0x7EE, 0, {}),
                   answer = CanRecord(0x41, 0, {1, 2, 3, 4, 5});
    WriteAll(loader, {request});
    ASSERT_EQ(ReadRecords(device, 1).size(), 1u);
    // The bus's thread stops for 200 ms when it takes the stall frame; the device's answer, written
    // right after it, is read only then.
    hub.LoseFrame([&](unsigned, const canmsg_t &frame) {
        if (frame.id == stall.id) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
    });
    WriteAll(loader, {stall});
    // The answer is written while the bus's thread is still asleep in the hook for the stall
    // frame.
    WriteAll(device, {answer});
    ASSERT_EQ(ReadRecords(loader, 1).size(), 1u);
    ASSERT_TRUE(FramesReach(hub, 0, 3));
    // Removing the hook before the statistics are read and the test ends keeps it from running on
    // later frames.
    hub.LoseFrame(nullptr);
    const CanLineStats s = hub.Stats(0);
    const auto device_idle = s.idle_ns_by_connection.find(2);
    // The device may have no entry at all, which counts as zero idle time.
    const uint64_t charged = device_idle == s.idle_ns_by_connection.end() ? 0 : device_idle->second;
    // Up to 100 ms of charge is allowed; it must stay well below the 200 ms stall.
    EXPECT_LT(charged, 100000000ull) << "the 200 ms the bus's thread stood still are not the device's";
}

// Which of 200 frames arrive, for a given loss rate and seed.
std::vector<unsigned long> Survivors(unsigned bitrate, unsigned drop, uint32_t seed, CanLineStats *stats)
{
    qx5test::TempDir dir;
    CanBusHub hub;
    std::string error;
    EXPECT_TRUE(hub.Start({dir.path(), bitrate, drop, seed}, &error)) << error;
    int a = qx5_can_open(hub.LinePath(0).c_str()), b = qx5_can_open(hub.LinePath(0).c_str());
    EXPECT_TRUE(hub.WaitForConnections(0, 2, kGenerous));
    std::vector<canmsg_t> frames;
    // Identifiers 0 to 199 are all distinct, so the list of identifiers received shows exactly
    // which frames survived.
    for (unsigned i = 0; i < 200; ++i) frames.push_back(CanRecord(i, 0, {}));
    WriteAll(a, frames);
    EXPECT_TRUE(FramesReach(hub, 0, 200));
    *stats = hub.Stats(0);
    std::vector<unsigned long> ids;
    // It reads only as many records as the hub reports delivered, so the read does not wait out a
    // timeout for dropped frames.
    for (auto &r : ReadRecords(b, stats->frames)) ids.push_back(r.id);
    qx5_can_close(a);
    qx5_can_close(b);
    return ids;
}

TEST(CanBusFaults, LossesFollowTheSeed)
{
    struct Case {
        unsigned bitrate, drop;
    } cases[] = {{0, 0}, {0, 30}, {0, 100}, {1000, 30}};
    for (const auto &c : cases) {
        CanLineStats s1, s2, s3;
        auto first = Survivors(c.bitrate, c.drop, 7, &s1);
        auto again = Survivors(c.bitrate, c.drop, 7, &s2);
        auto other = Survivors(c.bitrate, c.drop, 8, &s3);
        const std::string what = "drop " + std::to_string(c.drop) + "% at " + std::to_string(c.bitrate);
        // Every frame is either delivered or dropped, never both or neither.
        EXPECT_EQ(first.size() + s1.dropped, 200u) << what;
        EXPECT_EQ(first.size(), s1.frames) << what;
        EXPECT_EQ(first, again) << what << ": same seed, same losses";
        if (c.drop == 0) {
            EXPECT_EQ(s1.dropped, 0u) << what;
        }
        if (c.drop == 100) {
            EXPECT_EQ(s1.frames, 0u) << what;
        }
        if (c.drop == 30) {
            // With a 30% drop rate about 60 of 200 frames should be lost. The bounds 20 and 100
            // leave wide room.
            EXPECT_GT(s1.dropped, 20u) << what;
            EXPECT_LT(s1.dropped, 100u) << what;
            // A different seed must give a different set of survivors, not just a different count.
            EXPECT_NE(first, other) << what << ": another seed, other losses";
        }
    }
}

TEST_F(HubTest, BusOffInjectionReplacesFramesWithStatusRecords)
{
    CanBusOptions options;
    options.root = dir.path();
    // Every frame on the bus becomes a bus-off. The options not set here keep their defaults.
    options.busoff_percent = 100;
    std::string error;
    ASSERT_TRUE(hub.Start(options, &error)) << error;
    int a = Attach(1), b = Attach(1);
    ASSERT_TRUE(hub.WaitForConnections(1, 2, kGenerous));
    WriteAll(a, {CanRecord(0x705, 0, {1}), CanRecord(0x706, 0, {2})});
    auto got = ReadRecords(b, 2);
    ASSERT_EQ(got.size(), 2u);
    for (auto &r : got) {
        EXPECT_EQ(r.id, CAN_STATUS_RECORD_ID);
        EXPECT_EQ(r.flags, MSG_BUSOFF);
    }
    // Bus-offs are counted apart from frames: two bus-offs and no frames.
    ASSERT_TRUE(hub.WaitForStats(1, [](const CanLineStats &s) { return s.busoffs == 2; }, kGenerous));
    EXPECT_EQ(hub.Stats(1).frames, 0u);
    canmsg_t spare;
    // The sender gets nothing back, neither its own frames nor the status records.
    EXPECT_EQ(qx5_can_read(a, &spare, 1), 0) << "the sender's own controller is not told";
}

// Faults switched on a running bus act from the next frame, drawn from the new seed exactly as a
// bus started with them; switched off, every frame goes through again. A bus-off can be placed
// on one chosen frame.
TEST_F(HubTest, FaultsChangedWhileRunning)
{
    StartHub();
    int a = Attach(0), b = Attach(0);
    ASSERT_TRUE(hub.WaitForConnections(0, 2, kGenerous));
    WriteAll(a, {CanRecord(0x701, 0, {})});
    ASSERT_EQ(ReadRecords(b, 1).size(), 1u);

    // The arguments are drop percent, bus-off percent and seed. A drop percent of 101 is refused,
    // as it is by Start.
    EXPECT_FALSE(hub.SetFaults(101, 0, 7));
    ASSERT_TRUE(hub.SetFaults(30, 0, 7));
    std::vector<canmsg_t> frames;
    for (unsigned i = 0; i < 200; ++i) frames.push_back(CanRecord(i, 0, {}));
    WriteAll(a, frames);
    // 201 frames: the first 0x701 plus the 200 frames written here.
    ASSERT_TRUE(hub.WaitForStats(0, [](const CanLineStats &s) { return s.frames + s.dropped == 201; }, kGenerous));
    std::vector<unsigned long> ids;
    // One fewer than delivered, because 0x701 was read earlier.
    for (auto &r : ReadRecords(b, hub.Stats(0).frames - 1)) ids.push_back(r.id);
    CanLineStats started_noisy;
    // A fresh hub started with drop 30 and seed 7 must lose exactly the same frames. This shows
    // the draw restarts from the new seed at the first frame after SetFaults.
    EXPECT_EQ(ids, Survivors(0, 30, 7, &started_noisy));

    // With bus-off set to 100% and no drops, the next frame arrives as a bus-off record.
    ASSERT_TRUE(hub.SetFaults(0, 100, 1));
    WriteAll(a, {CanRecord(0x702, 0, {})});
    auto got = ReadRecords(b, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, MSG_BUSOFF);
    ASSERT_TRUE(hub.SetFaults(0, 0, 1));

    // Exactly the chosen frame becomes a bus-off.
    hub.BusOffAt(2);
    WriteAll(a, {CanRecord(0x710, 0, {}), CanRecord(0x711, 0, {}), CanRecord(0x712, 0, {})});
    got = ReadRecords(b, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, 0x710u);
    EXPECT_EQ(got[1].id, CAN_STATUS_RECORD_ID);
    EXPECT_EQ(got[1].flags, MSG_BUSOFF);
    EXPECT_EQ(got[2].id, 0x712u);
    WriteAll(a, {CanRecord(0x703, 0, {})});
    got = ReadRecords(b, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 0x703u);
}

TEST(CanBusStart, RefusesBadSetupsAndCleansUp)
{
    qx5test::TempDir dir;
    std::string error;
    {
        CanBusHub hub;
        // The setup is refused for an empty root, a drop percent over 100, and a root too long for
        // the sockets' paths. The error must name the cause.
        EXPECT_FALSE(hub.Start({"", 0, 0, 1}, &error));
        EXPECT_FALSE(hub.Start({dir.path(), 0, 101, 1}, &error));
        EXPECT_NE(error.find("drop"), std::string::npos) << error;
        EXPECT_FALSE(hub.Start({"/tmp/" + std::string(120, 'x'), 0, 0, 1}, &error));
        EXPECT_NE(error.find("too long"), std::string::npos) << error;
    }
    {
        CanBusHub first, second;
        ASSERT_TRUE(first.Start({dir.path(), 0, 0, 1}, &error)) << error;
        // A running hub refuses a second Start. Another hub on the same root is refused while the
        // first one is alive.
        EXPECT_FALSE(first.Start({dir.path(), 0, 0, 1}, &error));
        EXPECT_FALSE(second.Start({dir.path(), 0, 0, 1}, &error)) << "a live bus keeps its lines";
        EXPECT_NE(error.find("another bus"), std::string::npos) << error;
        // Each line's socket lies at root/dev/can<line>.
        EXPECT_TRUE(qx5test::FileExists(dir.path() + "/dev/can0"));
        first.Stop();
        EXPECT_FALSE(qx5test::FileExists(dir.path() + "/dev/can0")) << "Stop removes the sockets";
        EXPECT_FALSE(first.Running());
    }
    {
        // A socket left behind by a bus that died is taken over.
        int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, (dir.path() + "/dev/can1").c_str());
        ASSERT_EQ(bind(stale, (struct sockaddr *)&addr, sizeof addr), 0);
        close(stale);
        CanBusHub hub;
        EXPECT_TRUE(hub.Start({dir.path(), 0, 0, 1}, &error)) << error;
    }
    {
        // A regular file where a line's socket belongs makes Start fail.
        qx5test::WriteFile(dir.path() + "/dev/can0", "not a socket");
        CanBusHub hub;
        EXPECT_FALSE(hub.Start({dir.path(), 0, 0, 1}, &error));
        EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
        // No line socket may be left behind after a failed start.
        EXPECT_FALSE(qx5test::FileExists(dir.path() + "/dev/can1")) << "nothing is left half started";
    }
}

}  // namespace
