// The simulated controller's memory protocol, driven frame by frame by a peer on the virtual bus.
#include "qx5_kbt_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "qx5_can_test_support.h"
#include "qx5_virtual_bench.h"

namespace {

using qx5test::CanRecord;
using qx5test::kCanGenerousMs;

class KbtMemoryTest : public ::testing::Test {
protected:
    // The peer is opened before the simulator starts, so it is one of the two connections that
    // Start waits for.
    void SetUp() override { peer = bench.OpenPeer(); }
    void Start(qx5sim::KbtMemorySim &sim)
    {
        ASSERT_TRUE(sim.Start(bench.LinePath()));
        // Waits until the hub reports two connections, the peer's and the simulator's. Frames sent
        // before the simulator is attached could otherwise go unseen.
        ASSERT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
    }
    void Send(std::vector<canmsg_t> records) { ASSERT_TRUE(qx5test::WriteRecords(peer, records)); }
    // Reads one frame. If none arrives, the test fails here and a zeroed frame is returned, so the
    // caller's checks also fail instead of reading an empty vector.
    canmsg_t Next()
    {
        std::vector<canmsg_t> got = qx5test::ReadRecords(peer, 1);
        EXPECT_EQ(got.size(), 1u) << "nothing came";
        return got.empty() ? canmsg_t{} : got[0];
    }
    static std::vector<uint8_t> Bytes(const canmsg_t &m) { return std::vector<uint8_t>(m.data, m.data + m.length); }
    // The requests below begin with 0x3F. The one that begins with 0x4F, marked unit 4, goes
    // unanswered, so that byte has to match this unit.
    static qx5sim::KbtMemoryOptions Unit3()
    {
        qx5sim::KbtMemoryOptions o;
        o.unit = 3;
        o.node = 9;
        return o;
    }

    qx5test::VirtualBench bench{0, false};
    int peer = -1;
};

TEST_F(KbtMemoryTest, ReadsAndWritesAnswerOn0x41)
{
    qx5sim::KbtMemorySim sim(Unit3());
    Start(sim);
    const uint8_t bytes[2] = {0xAB, 0xCD};
    // The area is filled directly, not over the bus, so the bus read has known bytes. The answer
    // echoes the four request bytes, with address 0x1234 sent low byte first as 0x34, 0x12, and
    // then appends 0xAB, 0xCD.
    ASSERT_TRUE(sim.Write(130, 0x1234, bytes, 2));
    Send({CanRecord(0x40, 0, {0x3F, 0x22, 0x34, 0x12})});
    const canmsg_t read = Next();
    EXPECT_EQ(read.id, 0x41ul);
    EXPECT_EQ(read.flags & MSG_EXT, 0);
    EXPECT_EQ(Bytes(read), (std::vector<uint8_t>{0x3F, 0x22, 0x34, 0x12, 0xAB, 0xCD}));

    // A write is answered by echoing its own request, data included. The Read below confirms that
    // the bytes were stored.
    Send({CanRecord(0x40, 0, {0x3F, 0xCF, 0xFC, 0xFF, 1, 2, 3, 4})});  // class 143, 4 bytes at 0xFFFC
    EXPECT_EQ(Bytes(Next()), (std::vector<uint8_t>{0x3F, 0xCF, 0xFC, 0xFF, 1, 2, 3, 4}));
    uint8_t stored[4] = {0};
    ASSERT_TRUE(sim.Read(143, 0xFFFC, stored, 4));
    EXPECT_EQ(stored[3], 4);
    // Only bus requests are counted: the direct Write and Read calls would otherwise make each
    // count 2.
    EXPECT_EQ(sim.Counters().reads, 1u);
    EXPECT_EQ(sim.Counters().writes, 1u);
}

TEST_F(KbtMemoryTest, RequestsItCannotServeGoUnanswered)
{
    qx5sim::KbtMemorySim sim(Unit3());
    Start(sim);
    Send({
        CanRecord(0x40, 0, {0x4F, 0x12, 0, 0}),                    // unit 4
        CanRecord(0x40, 0, {0x3F, 0x19, 0, 0}),                    // class code 9: no area
        CanRecord(0x40, 0, {0x3F, 0x02, 0, 0}),                    // length 0
        CanRecord(0x40, 0, {0x3F, 0x52, 0, 0}),                    // length 5
        CanRecord(0x40, 0, {0x3F, 0xA2, 0, 0, 1}),                 // a write of 2 with 1 byte
        CanRecord(0x40, 0, {0x3F, 0x22, 0xFF, 0xFF}),              // 2 bytes at 0xFFFF
        CanRecord(0x40, 0, {0x3F, 0x12, 0}),                       // 3 bytes
        CanRecord(0x40, MSG_EXT, {0x3F, 0x12, 0, 0}),              // extended
        CanRecord(0x41, 0, {0x3F, 0x12, 0, 0}),                    // an answer
        CanRecord(0x40, 0, {0x3F, 0x1E, 7, 0}),                    // then a read of class 254
    });
    // None of the nine earlier frames is answered, so the first frame to arrive belongs to the
    // class-254 read. Its one appended byte is 0 because nothing was written there.
    EXPECT_EQ(Bytes(Next()), (std::vector<uint8_t>{0x3F, 0x1E, 7, 0, 0})) << "the first answer is the last request's";
    EXPECT_EQ(sim.Counters().reads, 1u);
    // Seven frames on 0x40 are unusable and are counted as ignored. The extended frame and the one
    // on 0x41 are not requests at all and leave the count unchanged.
    EXPECT_EQ(sim.Counters().ignored, 7u) << "all but the extended frame and the answer";
}

TEST_F(KbtMemoryTest, BootMessageAfterAReset)
{
    qx5sim::KbtMemorySim sim(Unit3());
    Start(sim);
    // Reset makes the simulator send the boot frame. With no enter_boot_loader hook set, the boot
    // request below produces the same frame.
    sim.Reset();
    const canmsg_t boot = Next();
    EXPECT_EQ(boot.id, 0x709ul);
    EXPECT_EQ(Bytes(boot), (std::vector<uint8_t>{0, 0, 0, 0, 3, 0, 0, 1}));
    Send({CanRecord(0x40, 0, {0x3F, 0x89, 'L', 'B'})});  // reset into the boot loader, none here
    EXPECT_EQ(Bytes(Next()), (std::vector<uint8_t>{0, 0, 0, 0, 3, 0, 0, 1}));
    // One boot frame comes from Reset and one from the request.
    EXPECT_EQ(sim.Counters().boot_messages, 2u);
    EXPECT_EQ(sim.Counters().boot_requests, 1u);
}

TEST_F(KbtMemoryTest, AControllerInItsBootLoaderLeavesTheProtocolAlone)
{
    std::atomic<bool> in_boot{false};
    std::atomic<int> entered{0};
    qx5sim::KbtMemoryOptions o = Unit3();
    // With these hooks the boot request goes to the test. enter_boot_loader sets in_boot,
    // application_running then reports false, so no boot frame is sent and requests are not
    // served.
    o.application_running = [&] { return !in_boot.load(); };
    o.enter_boot_loader = [&] {
        entered++;
        in_boot = true;
    };
    qx5sim::KbtMemorySim sim(o);
    Start(sim);
    Send({CanRecord(0x40, 0, {0x3F, 0x89, 'L', 'B'}), CanRecord(0x40, 0, {0x3F, 0x12, 0, 0})});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCanGenerousMs);
    // The unserved read produces no frame, so the test polls the counter until it rises or the
    // timeout passes.
    while (sim.Counters().ignored < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(sim.Counters().ignored, 1u) << "the read waited for the application";
    EXPECT_EQ(entered.load(), 1);
    EXPECT_EQ(sim.Counters().boot_messages, 0u);
    in_boot = false;  // the boot loader restarted the application
    Send({CanRecord(0x40, 0, {0x3F, 0x12, 0, 0})});
    // Once the application runs again the read is served. Its single byte is 0 because nothing was
    // written there.
    EXPECT_EQ(Bytes(Next()), (std::vector<uint8_t>{0x3F, 0x12, 0, 0, 0}));
}

TEST(KbtMemoryAreas, OnlyTheControllerClasses)
{
    // The simulator is never started: Write and Read work on its areas without a bus.
    qx5sim::KbtMemorySim sim(qx5sim::KbtMemoryOptions{});
    uint8_t b = 1;
    // Each listed class accepts one byte at 0xFFFF, the highest 16-bit address.
    for (unsigned c : {128u, 129u, 130u, 131u, 132u, 133u, 134u, 135u, 136u, 139u, 143u, 254u})
        EXPECT_TRUE(sim.Write(c, 0xFFFF, &b, 1)) << c;
    // 256 + 130 is refused, so a class number is not cut down to its low byte.
    for (unsigned c : {2u, 127u, 137u, 138u, 140u, 142u, 255u, 256u + 130u}) EXPECT_FALSE(sim.Write(c, 0, &b, 1)) << c;
    // Address 0x10000 lies past the area of class 130.
    EXPECT_FALSE(sim.Read(130, 0x10000, &b, 1));
}

}  // namespace
