// The layer-4 transport: single and multi-frame messages, the loader's address and the parallel
// read, against a peer on the virtual bus that plays the node by hand.
#include "R8K2_L4_qx5_debug.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_L2_can4linux.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_can_test_support.h"
#include "qx5_debug_test_support.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"

namespace {

using qx5test::DebugRecord;
using qx5test::kCanGenerousMs;
using qx5test::kMaster;

constexpr unsigned kNode = 0x20;
constexpr unsigned kPf = 14;  // any request PF

// The values are `i*7+3` truncated to a byte. Since 7 is odd, any 256 consecutive bytes are all
// different, so a misplaced byte shows up.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(i * 7 + 3);
    return v;
}

class L4Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test logs into its own bench root.
        R8K2_LOG_SetLogFilePath((bench.root() + "/marlin.log").c_str());
        R8K2_LOG_SetVerboseLevel(1);
        ASSERT_EQ(R8K2_L4_SetSAMaster(kMaster), 0);
        R8K2_L2_SetFilter(0x1FFFFFFF, 0, 1);
        peer = bench.OpenPeer();
        ASSERT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
    }
    void PeerSends(const std::vector<canmsg_t> &records)
    {
        // `frames_sent` counts the peer's frames so that `DropLeftovers` knows how many the hub
        // must have carried.
        frames_sent += records.size();
        ASSERT_TRUE(qx5test::WriteRecords(peer, records));
    }
    // The records of a multi-frame message sent by the node to the loader.
    static std::vector<canmsg_t> NodeMulti(const std::vector<uint8_t> &data, unsigned pf = kPf + 1)
    {
        // A first frame holds a 4-byte header (index 0, frame count, length low byte, length high
        // byte) and up to 4 data bytes. Each later frame holds an index byte and up to 7 data
        // bytes. So n = (size+9)/7: 0 or 4 bytes give 1 frame, 5 or 11 give 2, and 1789 gives 256,
        // whose count byte wraps to 0.
        const unsigned n = ((unsigned)data.size() + 9) / 7;
        std::vector<canmsg_t> out;
        std::vector<uint8_t> first = {0, (uint8_t)n, (uint8_t)data.size(), (uint8_t)(data.size() >> 8)};
        size_t pos = 0;
        for (; pos < data.size() && pos < 4; ++pos) first.push_back(data[pos]);
        out.push_back(DebugRecord(pf, kMaster, kNode, first));
        for (unsigned k = 1; k < n; ++k) {
            std::vector<uint8_t> f = {(uint8_t)k};
            for (int i = 0; i < 7 && pos < data.size(); ++i) f.push_back(data[pos++]);
            out.push_back(DebugRecord(pf, kMaster, kNode, f));
        }
        return out;
    }
    uint64_t FramesOnBus() { return bench.hub().Stats(0).frames; }
    // Waits until every frame on the bus so far has reached the loader, then drops what it holds.
    void DropLeftovers()
    {
        // Cleaning before every frame has arrived would let a late frame leak into the next case.
        // Waiting for the hub's count first makes `R8K2_L2_Clean` drop all of them.
        const uint64_t sent = frames_sent;
        ASSERT_TRUE(bench.hub().WaitForStats(0, [&](const qx5sim::CanLineStats &s) { return s.frames >= sent; },
                                             kCanGenerousMs));
        R8K2_L2_Clean();
    }
    uint64_t frames_sent = 0;  // by the peer and the loader

    qx5test::VirtualBench bench;
    int peer = -1;
};

TEST_F(L4Test, MultiFrameSizesGiveTheirFrames)
{
    struct Case {
        unsigned length;
        size_t frames;
        uint8_t count_byte;
        unsigned first_dlc, last_dlc;
    } cases[] = {{0, 1, 1, 4, 4}, {4, 1, 1, 8, 8}, {5, 2, 2, 8, 2}, {11, 2, 2, 8, 8}, {1789, 256, 0, 8, 8}};
    for (const auto &c : cases) {
        const std::vector<uint8_t> data = Pattern(c.length);
        ASSERT_EQ(R8K2_L4_SendMsgMulti(kNode, kPf, data.data(), c.length), 0) << c.length;
        const std::vector<canmsg_t> got = qx5test::ReadRecords(peer, c.frames);
        ASSERT_EQ(got.size(), c.frames) << c.length;
        // This 50 ms read proves that the sender adds no frame beyond those computed.
        EXPECT_TRUE(qx5test::ReadRecords(peer, 1, 50).empty()) << c.length << ": no frame more";
        EXPECT_EQ(got[0].data[0], 0) << c.length;
        EXPECT_EQ(got[0].data[1], c.count_byte) << c.length;
        EXPECT_EQ(got[0].data[2] | got[0].data[3] << 8, (int)c.length) << c.length;
        EXPECT_EQ((unsigned)got.front().length, c.first_dlc) << c.length;
        EXPECT_EQ((unsigned)got.back().length, c.last_dlc) << c.length;
        std::vector<uint8_t> payload(got[0].data + 4, got[0].data + got[0].length);
        for (size_t k = 0; k < got.size(); ++k) {
            // The identifier is 0x1B000000 + PF*0x10000 + destination*0x100 + source, and every
            // frame of the message carries the same one.
            EXPECT_EQ(got[k].id, 0x1B000000ul + kPf * 0x10000 + kNode * 0x100 + kMaster) << c.length;
            EXPECT_EQ(got[k].flags & MSG_EXT, MSG_EXT) << c.length;
            if (k == 0) continue;
            EXPECT_EQ(got[k].data[0], (uint8_t)k) << c.length << " frame " << k;
            payload.insert(payload.end(), got[k].data + 1, got[k].data + got[k].length);
        }
        EXPECT_EQ(payload, data) << c.length;
    }
}

TEST_F(L4Test, MultiFrameReceiveTakesWhatTheSenderMakes)
{
    for (unsigned length : {0u, 4u, 5u, 1789u}) {
        const std::vector<uint8_t> data = Pattern(length);
        // The loader's own frames, turned round as the node's answer.
        ASSERT_EQ(R8K2_L4_SendMsgMulti(kNode, kPf, data.data(), length), 0);
        std::vector<canmsg_t> frames = qx5test::ReadRecords(peer, (length + 9) / 7);
        // The loader's frames are re-addressed to the odd answer PF, with the node as source and
        // the loader as destination, so the receive sees them as the node's message.
        for (canmsg_t &f : frames) f.id = 0x1B000000ul + (kPf + 1) * 0x10000 + kMaster * 0x100 + kNode;
        PeerSends(frames);
        // The buffer is filled with 0xEE so that bytes never written stand out.
        std::vector<uint8_t> buffer(R8K2_L4_MULTI_MAX_LENGTH, 0xEE);
        unsigned got = 99;
        ASSERT_EQ(R8K2_L4_RcvMsgMulti(kNode, kPf + 1, buffer.data(), (unsigned)buffer.size(), &got), 0) << length;
        ASSERT_EQ(got, length);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin())) << length;
    }
}

TEST_F(L4Test, MultiFrameReceiveFaults)
{
    const auto from = [](unsigned pf, unsigned src, std::vector<uint8_t> d) { return DebugRecord(pf, kMaster, src, d); };
    struct Case {
        const char *name;
        std::vector<canmsg_t> frames;
        unsigned buflen;
        int result;
        unsigned stored;
    } cases[] = {
        {"frame 2 after frame 0", {from(15, kNode, {0, 3, 12, 0, 1, 2, 3, 4}), from(15, kNode, {2, 5})}, 100, -69, 4},
        {"a first frame that is not 0", {from(15, kNode, {1, 1, 2, 3})}, 100, -69, 0},
        {"frame 1 twice", {from(15, kNode, {0, 3, 12, 0, 1, 2, 3, 4}), from(15, kNode, {1, 5, 6, 7, 8, 9, 10, 11}),
                           from(15, kNode, {1, 5, 6, 7, 8, 9, 10, 11}), from(15, kNode, {2, 12})}, 100, -69, 11},
        {"a first frame without its header", {from(15, kNode, {0, 1})}, 100, -69, 0},
        {"NACK in the middle", {from(15, kNode, {0, 3, 12, 0, 1, 2, 3, 4}), from(0xFF, kNode, {14, 1, 0, 0}),
                                from(15, kNode, {1, 5, 6, 7, 8, 9, 10, 11})}, 100, -66, 4},
        {"more than the buffer", NodeMulti(Pattern(40)), 10, -71, 10},
        {"other nodes, PFs and empty frames are passed over",
         {from(15, kNode + 1, {0, 9}), from(13, kNode, {0, 1, 1, 0, 9}), DebugRecord(15, kMaster + 1, kNode, {0, 1}),
          from(15, kNode, {}), from(15, kNode, {0, 2, 6, 0, 1, 2, 3, 4}), from(15, kNode, {1, 5, 6})}, 100, 0, 6},
        {"count byte 0 waits for 256 frames", {from(15, kNode, {0, 0, 0xFD, 0x06, 1, 2, 3, 4}), from(15, kNode, {1, 5})},
         1789, -1, 5},
    };
    // Expected stored counts follow the layout. A first frame adds 4 bytes and frame 1 adds 7,
    // giving 4 or 11 before the fault. A length of 0x06FD (1789) waits for 256 frames and times
    // out with 5 stored. The 16 guard bytes past `buflen` must stay 0xEE.
    for (const auto &c : cases) {
        PeerSends(c.frames);
        std::vector<uint8_t> buffer(c.buflen + 16, 0xEE);
        unsigned stored = 999;
        EXPECT_EQ(R8K2_L4_RcvMsgMulti(kNode, 15, buffer.data(), c.buflen, &stored), c.result) << c.name;
        EXPECT_EQ(stored, c.stored) << c.name;
        for (size_t i = c.buflen; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << c.name << ": written past the buffer";
        // Each case can leave frames unread after its fault, such as the frame after the NACK, so
        // they are dropped before the next case.
        DropLeftovers();
    }
}

// A node that sends nothing but empty frames must not hold a multi-frame receive: the frame's
// deadline runs on. Were it restarted by every empty frame, this call would never return.
TEST_F(L4Test, EmptyFramesDoNotHoldAMultiFrameReceive)
{
    std::atomic<bool> done{false};
    std::thread babbler([this, &done] {
        while (!done) {
            // An empty frame arrives every 50 ms, far more often than any deadline, so only a
            // deadline that keeps running can end the receive.
            ASSERT_TRUE(qx5test::WriteRecords(peer, {DebugRecord(15, kMaster, kNode, {})}));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    uint8_t buffer[16];
    unsigned stored = 99;
    EXPECT_EQ(R8K2_L4_RcvMsgMulti(kNode, 15, buffer, sizeof buffer, &stored), -1);
    // Empty frames store nothing, so the count stays 0.
    EXPECT_EQ(stored, 0u);
    done = true;
    babbler.join();
}

TEST_F(L4Test, SingleReceiveTakesOnlyItsNode)
{
    // Foreign frames first: another node, another destination, another PF; then the answer.
    PeerSends({DebugRecord(5, kMaster, kNode + 1, {9}), DebugRecord(5, kMaster + 1, kNode, {9}),
               DebugRecord(7, kMaster, kNode, {9}), qx5test::CanRecord(0x705, 0, {9}),
               DebugRecord(5, kMaster, kNode, {1, 2, 3, 4, 5, 6})});
    uint8_t buffer[8] = {0};
    unsigned dlc = 0;
    // `dlc` reports the frame's own length of 6.
    ASSERT_EQ(R8K2_L4_RcvMsgSingle(kNode, 5, buffer, sizeof buffer, &dlc), 0);
    EXPECT_EQ(dlc, 6u);
    EXPECT_EQ(buffer[5], 6);

    // A NACK ends the receive although the wanted frame follows.
    PeerSends({DebugRecord(0xFF, kMaster, kNode, {4, 9, 2, 0}), DebugRecord(5, kMaster, kNode, {1, 2, 3, 4, 5})});
    memset(buffer, 0, sizeof buffer);
    // A NACK (PF 0xFF) from the awaited node ends the receive with -66, and its four bytes and
    // length are still delivered.
    EXPECT_EQ(R8K2_L4_RcvMsgSingle(kNode, 5, buffer, sizeof buffer, &dlc), -66);
    EXPECT_EQ(dlc, 4u);
    EXPECT_EQ(buffer[1], 9) << "the NACK's bytes are delivered";
    DropLeftovers();

    // A buffer smaller than the frame gets only what fits.
    PeerSends({DebugRecord(5, kMaster, kNode, {1, 2, 3, 4, 5, 6, 7, 8})});
    uint8_t small[6];
    memset(small, 0xEE, sizeof small);
    // `dlc` reports the frame's full 8 bytes, but only `buflen`, here 3, are copied.
    EXPECT_EQ(R8K2_L4_RcvMsgSingle(kNode, 5, small, 3, &dlc), 0);
    EXPECT_EQ(dlc, 8u);
    EXPECT_EQ(small[2], 3);
    EXPECT_EQ(small[3], 0xEE) << "written past the buffer";

    // Frames of other nodes do not end the wait: only the deadline does.
    PeerSends({DebugRecord(5, kMaster, kNode + 1, {1}), DebugRecord(0xFF, kMaster, kNode + 1, {4, 6, 0, 0})});
    // Even a NACK from another node does not end the wait.
    EXPECT_EQ(R8K2_L4_RcvMsgSingle(kNode, 5, buffer, sizeof buffer, &dlc), -1);
}

TEST_F(L4Test, SingleSendFrame)
{
    const uint8_t data[3] = {0xA1, 0xB2, 0xC3};
    // With the loader at 0x12, PF 4 to node 0x20 gives 0x1B042012. Node 253 with PF 0xFE and no
    // data is the upper edge that is still accepted.
    ASSERT_EQ(R8K2_L4_SendMsgSingle(kNode, 4, data, 3), 0);
    ASSERT_EQ(R8K2_L4_SendMsgSingle(253, 0xFE, nullptr, 0), 0);
    const std::vector<canmsg_t> got = qx5test::ReadRecords(peer, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 0x1B042012ul);
    EXPECT_EQ(got[0].length, 3);
    EXPECT_EQ(got[0].data[2], 0xC3);
    EXPECT_EQ(got[1].id, 0x1BFEFD12ul);
    EXPECT_EQ(got[1].length, 0);
}

TEST_F(L4Test, ArgumentsAreCheckedBeforeAnythingIsSent)
{
    uint8_t b[8] = {0};
    unsigned n = 0;
    struct Case {
        const char *name;
        R8K2_ERR_t result;
        R8K2_ERR_t expected;
    } cases[] = {
        {"send to node 0", R8K2_L4_SendMsgSingle(0, 4, b, 1), -64},
        {"send to node 254", R8K2_L4_SendMsgSingle(254, 4, b, 1), -64},
        {"send odd PF", R8K2_L4_SendMsgSingle(kNode, 5, b, 1), -65},
        {"send PF 0xFF", R8K2_L4_SendMsgSingle(kNode, 0xFF, b, 1), -65},
        {"send dlc 9", R8K2_L4_SendMsgSingle(kNode, 4, b, 9), -70},
        {"send no data", R8K2_L4_SendMsgSingle(kNode, 4, nullptr, 1), -3},
        {"receive from node 0", R8K2_L4_RcvMsgSingle(0, 5, b, 8, &n), -64},
        {"receive even PF", R8K2_L4_RcvMsgSingle(kNode, 4, b, 8, &n), -65},
        {"receive PF 0x100", R8K2_L4_RcvMsgSingle(kNode, 0x101, b, 8, &n), -65},
        {"receive no buffer", R8K2_L4_RcvMsgSingle(kNode, 5, nullptr, 8, &n), -3},
        {"receive no dlc", R8K2_L4_RcvMsgSingle(kNode, 5, b, 8, nullptr), -3},
        {"multi to node 254", R8K2_L4_SendMsgMulti(254, 4, b, 1), -64},
        {"multi odd PF", R8K2_L4_SendMsgMulti(kNode, 3, b, 1), -65},
        {"multi 1790 bytes", R8K2_L4_SendMsgMulti(kNode, 4, b, 1790), -70},
        {"multi no data", R8K2_L4_SendMsgMulti(kNode, 4, nullptr, 1), -3},
        {"multi receive node 0", R8K2_L4_RcvMsgMulti(0, 5, b, 8, &n), -64},
        {"multi receive even PF", R8K2_L4_RcvMsgMulti(kNode, 6, b, 8, &n), -65},
        {"multi receive buflen 1790", R8K2_L4_RcvMsgMulti(kNode, 5, b, 1790, &n), -70},
        {"multi receive no buffer", R8K2_L4_RcvMsgMulti(kNode, 5, nullptr, 8, &n), -3},
        {"multi receive no length", R8K2_L4_RcvMsgMulti(kNode, 5, b, 8, nullptr), -3},
        {"address 0", R8K2_L4_SetSAMaster(0), -64},
        {"address 254", R8K2_L4_SetSAMaster(254), -64},
    };
    for (const auto &c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
    EXPECT_EQ(FramesOnBus(), 0u);
    // A refused `R8K2_L4_SetSAMaster` leaves the address as it was.
    EXPECT_EQ(R8K2_L4_GetSAMaster(), kMaster);
}

TEST_F(L4Test, TheLoaderAddressLivesInTheConfigurationFile)
{
    const std::string conf = bench.root() + "/usr/apps/etc/can0.conf";
    // Only the `SA` line is rewritten; the rest of the file stays as it was.
    qx5test::WriteFile(conf, "[CAN0]\nbitrate=500\nSA=18\n");
    ASSERT_EQ(R8K2_L4_SetSAMaster(20), 0);
    EXPECT_EQ(qx5test::ReadFile(conf), "[CAN0]\nbitrate=500\nSA=20\n");
    EXPECT_EQ(R8K2_L4_GetSAMaster(), 20u);
    ASSERT_EQ(R8K2_L4_SendMsgSingle(kNode, 4, nullptr, 0), 0);
    const std::vector<canmsg_t> got = qx5test::ReadRecords(peer, 1);
    ASSERT_EQ(got.size(), 1u);
    // The low byte of a sent identifier is the new source address.
    EXPECT_EQ(got[0].id & 0xFF, 20ul);

    // A file that cannot be written leaves the address as it was.
    ::remove(conf.c_str());
    ::rmdir((bench.root() + "/usr/apps/etc").c_str());
    // Replacing the directory with a plain file makes the configuration unwritable.
    qx5test::WriteFile(bench.root() + "/usr/apps/etc", "not a directory");
    EXPECT_EQ(R8K2_L4_SetSAMaster(30), -112);
    EXPECT_EQ(R8K2_L4_GetSAMaster(), 20u);
    ::remove((bench.root() + "/usr/apps/etc").c_str());
    // The directory and `kMaster` are put back so that the fixture's state matches what `SetUp`
    // established.
    qx5test::MakeDirs(bench.root() + "/usr/apps/etc");
    EXPECT_EQ(R8K2_L4_SetSAMaster(kMaster), 0);
}

// The parallel read against nodes 5, 6 and 7 played by a thread: answers in any order, a NACK,
// a repeated answer, a short one, one request left unanswered.
TEST_F(L4Test, ParallelReadSettlesEachItemOnce)
{
    // Items cycle over nodes 5, 6 and 7 with lengths 1 to 4. Each item gets a distinct 24-bit
    // offset, and `value` and `result` are pre-set so that untouched fields stand out.
    std::vector<R8K2_L4_CAN_transaction> t(12);
    for (unsigned i = 0; i < t.size(); ++i) {
        t[i].node = 5 + i % 3;
        t[i].memory_class = 2;
        t[i].offset = 0x010000 * i + 0x20 + i;
        t[i].length = 1 + i % 4;
        memset(t[i].value, 0xEE, 4);
        t[i].result = 42;
    }
    std::vector<canmsg_t> requests;
    std::thread node([&] {
        requests = qx5test::ReadRecords(peer, t.size());
        std::vector<canmsg_t> answers;
        // Answers are built from the last request down, so they arrive in reverse order. Each
        // answer echoes the request's first four bytes (memory class and offset) and then `length`
        // bytes of 0x10*i + k.
        for (size_t i = requests.size(); i-- > 0;) {
            const canmsg_t &r = requests[i];
            const unsigned src = (unsigned)((r.id >> 8) & 0xFF);
            std::vector<uint8_t> a(r.data, r.data + 4);
            for (unsigned k = 0; k < r.data[4]; ++k) a.push_back((uint8_t)(0x10 * i + k));
            if (i == 3) a.pop_back();                                         // too short: ignored
            if (i == 4) answers.push_back(DebugRecord(0xFF, kMaster, src, {4, 6, 0, 0}));  // node 6 refuses
            if (i == 11) continue;                                            // never answered
            if (i != 4) answers.push_back(DebugRecord(5, kMaster, src, a));
            if (i == 0) answers.push_back(DebugRecord(5, kMaster, src, a));  // repeated
        }
        qx5test::WriteRecords(peer, answers);
    });
    ASSERT_EQ(R8K2_L4_SendReceiveParallel((unsigned)t.size(), t.data()), 0);
    node.join();
    ASSERT_EQ(requests.size(), t.size());
    for (unsigned i = 0; i < t.size(); ++i) {
        // A request is PF 4 to its node with 5 bytes: memory class, offset low byte first in three
        // bytes, and length.
        EXPECT_EQ(requests[i].id, 0x1B040012ul + t[i].node * 0x100) << i;
        EXPECT_EQ(requests[i].length, 5) << i;
        EXPECT_EQ(requests[i].data[0], 2) << i;
        EXPECT_EQ(requests[i].data[1] | requests[i].data[2] << 8 | requests[i].data[3] << 16, (int)t[i].offset) << i;
        EXPECT_EQ(requests[i].data[4], t[i].length) << i;
    }
    // Node 6's NACK (sent instead of the answer to item 4) settles its first pending item, 1.
    const int expected[12] = {0, -66, 0, -1, -1, 0, 0, 0, 0, 0, 0, -1};
    for (unsigned i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].result, expected[i]) << i;
        if (expected[i] != 0) continue;
        for (unsigned k = 0; k < 4; ++k)
            EXPECT_EQ(t[i].value[k], k < t[i].length ? (uint8_t)(0x10 * i + k) : 0) << i << " byte " << k;
    }
}

TEST_F(L4Test, ParallelReadRefusesItemsItCannotHold)
{
    // `value` holds 4 bytes, so length 5 gives -70. A bad node gives -64, an offset past 24 bits
    // gives -70, and memory class 256 gives -81. No item is sent when any item is refused.
    R8K2_L4_CAN_transaction t[2] = {{5, 2, 0, 4, {0}, 0}, {5, 2, 0, 5, {0}, 0}};
    EXPECT_EQ(R8K2_L4_SendReceiveParallel(2, t), -70);
    t[1] = {254, 2, 0, 1, {0}, 0};
    EXPECT_EQ(R8K2_L4_SendReceiveParallel(2, t), -64);
    t[1] = {5, 2, 0x1000000, 1, {0}, 0};
    EXPECT_EQ(R8K2_L4_SendReceiveParallel(2, t), -70);
    t[1] = {5, 256, 0, 1, {0}, 0};
    EXPECT_EQ(R8K2_L4_SendReceiveParallel(2, t), -81);
    EXPECT_EQ(R8K2_L4_SendReceiveParallel(1, nullptr), -3);
    EXPECT_EQ(FramesOnBus(), 0u);
    EXPECT_EQ(R8K2_L4_SendReceiveParallel(0, nullptr), 0) << "nothing to read is no error";
}

}  // namespace

namespace {

std::vector<unsigned> pauses;
void count_pause(unsigned ms) { pauses.push_back(ms); }
unsigned bitrate_1000() { return 1000; }

// The parallel read pauses after every complete group of ten requests, 2500 / bit rate ms; the
// requests go out as the record file has them.
TEST(L4ParallelPacing, PausesAfterEveryTenRequests)
{
    qx5test::TempDir dir;
    qx5test::ScopedTerminalRoot root(dir.path());
    R8K2_LOG_SetLogFilePath(dir.file("marlin.log").c_str());
    struct Case {
        unsigned count;
        bool fast_bus;
        std::vector<unsigned> pauses;
    } cases[] = {{9, false, {}}, {10, false, {10}}, {25, false, {10, 10}}, {30, true, {2, 2, 2}}};
    for (const auto &c : cases) {
        std::vector<R8K2_L4_CAN_transaction> t(c.count);
        qx5test::RecordScript script;
        for (unsigned i = 0; i < c.count; ++i) {
            t[i] = {1 + i, 9, i, 1, {0}, 0};
            // The script lists each expected request in order, so a different request or order
            // would make playback stop.
            script.Tx(qx5test::DebugFrame(4, 1 + i, kMaster, {9, (uint8_t)i, 0, 0, 1}));
        }
        // A single recorded time-out ends the wait, so every item is left at -1.
        script.RxTimeout();
        qx5test::PlaybackRun run(dir, script);
        R8K2_L2_Interface_t counted = *R8K2_L2_GetInterface();
        // The replaced `Sleep` records each pause instead of waiting.
        counted.Sleep = count_pause;
        if (c.fast_bus) counted.GetBitRate = bitrate_1000;
        R8K2_L2_SetInterface(&counted);
        pauses.clear();
        EXPECT_EQ(R8K2_L4_SendReceiveParallel(c.count, t.data()), 0) << c.count;
        EXPECT_EQ(pauses, c.pauses) << c.count;
        for (const auto &item : t) EXPECT_EQ(item.result, -1) << c.count << ": unanswered";
        run.Finish();
        EXPECT_EQ(run.Stops(), 0) << c.count << ": requests differ from the script";
    }
}

}  // namespace

namespace {

// A backend that reports more bytes than a frame holds.
R8K2_ERR_t read_oversized(R8K2_L2_CAN_MsgData_t *msg)
{
    *msg = qx5test::DebugFrame(15, kMaster, kNode, {0, 1, 0, 0, 1, 2, 3, 4});
    // The reported DLC of 12 exceeds the 8 data bytes a frame holds.
    msg->DLC = 12;
    return R8K2_SUCCESS;
}

TEST(L4Oversized, AFrameLongerThanEightBytesIsCutToItsEight)
{
    qx5test::TempDir dir;
    qx5test::ScopedTerminalRoot root(dir.path());
    R8K2_LOG_SetLogFilePath(dir.file("marlin.log").c_str());
    R8K2_L2_Interface_t table = production_L2_interface;
    table.Read = read_oversized;
    R8K2_L2_SetInterface(&table);
    uint8_t buffer[16];
    memset(buffer, 0xEE, sizeof buffer);
    unsigned n = 0;
    EXPECT_EQ(R8K2_L4_RcvMsgSingle(kNode, 15, buffer, sizeof buffer, &n), 0);
    // The length reports the backend's 12, but `buffer[8]` staying 0xEE shows that only 8 bytes
    // were copied.
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(buffer[7], 4);
    EXPECT_EQ(buffer[8], 0xEE) << "only the eight bytes that exist";
    memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(R8K2_L4_RcvMsgMulti(kNode, 15, buffer, sizeof buffer, &n), 0);
    // The multi-frame receive stores just 4 bytes, the part of the first eight after its header.
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(buffer[4], 0xEE);
    R8K2_L2_SetInterface(&production_L2_interface);
}

// The address is read from the file once, in a fresh process; one outside 1..253 is reported and
// the default taken. The child's exit status is the address it took, or 0 when the log is wrong.
TEST(L4SourceAddressDeathTest, AConfiguredAddressOutsideTheNodeRangeFallsBackToTheDefault)
{
    // A fresh process is needed because the address is read from the file only once.
    GTEST_FLAG_SET(death_test_style, QX5_FRESH_DEATH_TEST_STYLE);
    const std::string warning = "Error L4: R8K2_L4_GetSAMaster() - source address in the configuration file out of range, "
                                "default 18 used - error -64\n";
    struct Case {
        const char *sa;
        unsigned expected;
        bool reported;
    } cases[] = {
        {"1", 1, false}, {"253", 253, false}, {"20", 20, false}, {"0", 18, true},
        {"254", 18, true}, {"255", 18, true}, {"300", 18, true}, {"274", 18, true},  // 274 & 0xFF = 18
    };
    for (const auto &c : cases) {
        // Exit codes hold only 0..255, which covers 1..253. Since 0 is never an expected address,
        // exit status 0 can only mean the log or the repeated read disagreed.
        EXPECT_EXIT(
            {
                qx5test::TempDir dir;
                qx5test::ScopedTerminalRoot root(dir.path());
                qx5test::MakeDirs(dir.file("usr/apps/etc"));
                qx5test::WriteFile(dir.file("usr/apps/etc/can0.conf"), std::string("[CAN0]\nbitrate=250\nSA=") + c.sa + "\n");
                R8K2_LOG_SetLogFilePath(dir.file("marlin.log").c_str());
                R8K2_LOG_SetVerboseLevel(1);
                const unsigned sa = R8K2_L4_GetSAMaster();
                const unsigned again = R8K2_L4_GetSAMaster();
                const std::string log = qx5test::FileExists(dir.file("marlin.log")) ? qx5test::ReadFile(dir.file("marlin.log")) : "";
                const bool reported = log.find(warning) != std::string::npos;
                _exit(sa == again && reported == c.reported ? (int)sa : 0);
            },
            ::testing::ExitedWithCode((int)c.expected), "")
            << "SA=" << c.sa;
    }
}

// A message longer than the transmit queue on a line slower than the loader: each write waits
// for room within its time-out instead of failing halfway.
TEST(L4TransmitQueue, ALongMessageWaitsForRoomInAShortTransmitQueue)
{
    // These bench settings give a transmit queue that one long message overfills.
    qx5test::VirtualBench bench(125, true, 4);
    R8K2_LOG_SetLogFilePath((bench.root() + "/marlin.log").c_str());
    ASSERT_EQ(R8K2_L4_SetSAMaster(kMaster), 0);
    const int peer = bench.OpenPeer();
    ASSERT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
    const std::vector<uint8_t> data = Pattern(R8K2_L4_MULTI_MAX_LENGTH);
    // A 1789-byte message takes 256 frames.
    EXPECT_EQ(R8K2_L4_SendMsgMulti(kNode, kPf, data.data(), (unsigned)data.size()), R8K2_SUCCESS);
    const std::vector<canmsg_t> got = qx5test::ReadRecords(peer, 256);
    ASSERT_EQ(got.size(), 256u);
    // Each frame's index byte matches its position, so no frame was lost, repeated or reordered
    // while writes waited for room.
    for (unsigned k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].data[0], (uint8_t)k) << "frame " << k;
    // A nonzero `tx_queue_full` proves that the sender waited for a full queue and still
    // succeeded.
    EXPECT_GT(bench.hub().Stats(0).tx_queue_full, 0u) << "the queue was full on the way";
}

}  // namespace
