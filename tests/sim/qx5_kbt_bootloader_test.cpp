// The simulated boot loader's flash, driven frame by frame by a peer on the virtual bus: what a
// loader that gets the order wrong must run into.
#include "qx5_kbt_bootloader.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "R8K2_PMEMINI.h"
#include "qx5_can_test_support.h"
#include "qx5_virtual_bench.h"

namespace {

using qx5sim::KbtBootLoaderOptions;
using qx5sim::KbtBootLoaderSim;
using qx5test::CanRecord;
using qx5test::kCanGenerousMs;

constexpr uint8_t kAck = 0x00, kNack = 0xFF;

class KbtBootLoaderTest : public ::testing::Test {
protected:
    void SetUp() override { peer = bench.OpenPeer(); }

    static KbtBootLoaderOptions Options(bool erases_itself = false, qx5sim::KbtTiming timing = {})
    {
        KbtBootLoaderOptions o;
        o.timing = timing;
        o.node_byte = 1;
        // Internal flash pages 0xE0..0xFF, no external flash: block '0' is 0xFC..0xFF (and the
        // S1 window, page 0x3F).
        o.device.internalFlashStart = 0xE0;
        o.device.internalFlashEnd = 0xFF;
        o.erases_itself = erases_itself;
        return o;
    }
    void Start(KbtBootLoaderSim &sim)
    {
        ASSERT_TRUE(sim.Start(bench.LinePath()));
        ASSERT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
        Send({0xFF, 1, 'L', 'O', 'A', 'D', 'E', 'R'});
    }
    void Send(std::vector<unsigned char> bytes) { ASSERT_TRUE(qx5test::WriteRecords(peer, {CanRecord(0x40, 0, bytes)})); }
    // The verdict byte of the next acknowledgement (announcements skipped); -1 when none came.
    // One read can bring several records (an announcement and the acknowledgement together):
    // what is not consumed waits for the next call.
    int Verdict()
    {
        for (;;) {
            if (pending.empty()) {
                const std::vector<canmsg_t> got = qx5test::ReadRecords(peer, 1);
                if (got.empty()) return -1;
                pending.insert(pending.end(), got.begin(), got.end());
            }
            const canmsg_t m = pending.front();
            pending.pop_front();
            if (m.id == 0x41 && m.length == 3) return m.data[2];
        }
    }
    // An S19 line in pieces of six characters; the verdict on it.
    int Line(const std::string &text)
    {
        SendPieces(text);
        return Verdict();
    }
    void SendPieces(const std::string &text)
    {
        for (size_t pos = 0; pos < text.size(); pos += 6) {
            std::vector<unsigned char> frame = {0xFF, 1};
            frame.insert(frame.end(), text.begin() + pos, text.begin() + std::min(text.size(), pos + 6));
            Send(frame);
        }
    }
    // An S2 line at address with the given data bytes.
    static std::string S2(uint32_t address, std::vector<uint8_t> data)
    {
        std::vector<uint8_t> bytes = {(uint8_t)(data.size() + 4), (uint8_t)(address >> 16), (uint8_t)(address >> 8),
                                      (uint8_t)address};
        bytes.insert(bytes.end(), data.begin(), data.end());
        unsigned sum = 0;
        for (uint8_t b : bytes) sum += b;
        bytes.push_back((uint8_t)~sum);
        std::string line = "S2";
        char hex[3];
        for (uint8_t b : bytes) {
            snprintf(hex, sizeof hex, "%02X", b);
            line += hex;
        }
        return line + "\r\n";
    }

    qx5test::VirtualBench bench{0, false};
    int peer = -1;
    std::deque<canmsg_t> pending;
};

TEST_F(KbtBootLoaderTest, FlashIsWritableOnlyOnceAfterItsErase)
{
    KbtBootLoaderSim sim(Options());
    Start(sim);
    const std::string line = S2(0xFF0000, {0x0F, 0xF0});
    EXPECT_EQ(Line(line), kNack) << "no header yet";
    EXPECT_EQ(sim.Counters().lines_outside_session, 1u);

    Send({0xFF, 1, 'b'});
    EXPECT_EQ(Line(line), kAck) << "a boot loader cannot tell unerased flash";
    EXPECT_EQ(sim.Counters().write_faults, 2u);
    EXPECT_EQ(sim.Flash(), (std::map<uint32_t, uint8_t>{{0xFF0000, 0x00}, {0xFF0001, 0x00}}));

    Send({0xFF, 1, 'g', '0'});
    EXPECT_EQ(Verdict(), kAck);
    EXPECT_TRUE(sim.Flash().empty());
    for (uint32_t page : {0x3Fu, 0xFCu, 0xFFu}) EXPECT_EQ(sim.ErasedPages().count(page), 1u) << page;
    EXPECT_EQ(sim.ErasedPages().count(0xFBu), 0u);
    Send({0xFF, 1, 'g', '9'});  // pages 0xC9..0xCC lie below the flash
    EXPECT_EQ(Verdict(), kNack);
    Send({0xFF, 1, 'i', '0'});  // no external flash
    EXPECT_EQ(Verdict(), kNack);
    EXPECT_EQ(sim.Counters().erases_refused, 2u);
    EXPECT_EQ(sim.ErasedBlocks(), "g0");

    EXPECT_EQ(Line(line), kAck);
    EXPECT_EQ(sim.Counters().write_faults, 2u);
    EXPECT_EQ(sim.Flash(), (std::map<uint32_t, uint8_t>{{0xFF0000, 0x0F}, {0xFF0001, 0xF0}}));
    // Written again without an erase: the bits AND into what is there.
    EXPECT_EQ(Line(S2(0xFF0000, {0xF3, 0x3F})), kAck);
    EXPECT_EQ(sim.Counters().write_faults, 4u);
    EXPECT_EQ(sim.Flash(), (std::map<uint32_t, uint8_t>{{0xFF0000, 0x03}, {0xFF0001, 0x30}}));

    // The termination closes the session.
    EXPECT_EQ(Line("S9030000FC\r\n"), kAck);
    EXPECT_EQ(Line(S2(0xFE0000, {0x11})), kNack);
    EXPECT_EQ(sim.Counters().lines_outside_session, 2u);
    EXPECT_EQ(Line("S9030000FD\r\n"), kNack) << "bad checksum";
}

TEST_F(KbtBootLoaderTest, ABootLoaderThatErasesItselfDoesSoAtItsFirstHeader)
{
    KbtBootLoaderSim sim(Options(true));
    Start(sim);
    Send({0xFF, 1, 'b'});
    EXPECT_EQ(Line(S2(0xE00000, {0x12})), kAck);
    EXPECT_EQ(Line("S9030000FC\r\n"), kAck);
    Send({0xFF, 1, 'b'});  // a second session: nothing is erased again
    EXPECT_EQ(Line(S2(0xE00000, {0x34})), kAck);
    EXPECT_EQ(sim.Counters().erases, 8u) << sim.ErasedBlocks();  // internal blocks '0' to '7'
    EXPECT_EQ(sim.Counters().write_faults, 1u);
    EXPECT_EQ(sim.Flash(), (std::map<uint32_t, uint8_t>{{0xE00000, 0x10}}));
}

// The boot loader judges each line by itself: a line that a loader's own check let through
// wrongly is refused here and writes nothing.
TEST_F(KbtBootLoaderTest, OnlyWholeRecordsAreWritten)
{
    KbtBootLoaderSim sim(Options());
    Start(sim);
    Send({0xFF, 1, 'b'});
    Send({0xFF, 1, 'g', '0'});
    ASSERT_EQ(Verdict(), kAck);
    const struct {
        const char *text;
        int verdict;
    } cases[] = {
        {"S108FF80010203046E\r\n", kNack},  // the count claims a byte more; checksum right for what is there
        {"S106FF800102030470\r\n", kNack},  // the count claims a byte fewer
        {"S107FF800102030470\r\n", kNack},  // checksum
        {"S107FF80010203G46F\r\n", kNack},  // not a hex digit
        {"S107FF80010203046\r\n", kNack},   // odd number of digits
        {"S\r\n", kNack},
        {"S107FF80010203046F\r\n", kAck},
    };
    for (const auto &c : cases) EXPECT_EQ(Line(c.text), c.verdict) << c.text;
    EXPECT_EQ(sim.Counters().lines_nacked, 6u);
    EXPECT_EQ(sim.Flash(),
              (std::map<uint32_t, uint8_t>{{0x3FFF80, 0x01}, {0x3FFF81, 0x02}, {0x3FFF82, 0x03}, {0x3FFF83, 0x04}}));
    EXPECT_EQ(sim.Counters().write_faults, 0u);
}

// A reset under the second line: the line's remaining pieces find a boot loader that announces
// itself again and answers nothing until it is caught anew; then a session must start over.
TEST_F(KbtBootLoaderTest, AResetInTheMiddleOfALineForgetsTheSession)
{
    KbtBootLoaderSim sim(Options(true));
    sim.ResetInLine(2);
    Start(sim);
    Send({0xFF, 1, 'b'});
    EXPECT_EQ(Line(S2(0xE00000, {0x12})), kAck);
    SendPieces(S2(0xE00001, {0x34}));
    Send({0xFF, 1, 'L', 'O', 'A', 'D', 'E', 'R'});
    // The first verdict after the cut line is the next line's: the cut one had none.
    EXPECT_EQ(Line(S2(0xE00002, {0x56})), kNack) << "the session died with the reset";
    EXPECT_EQ(sim.Counters().resets_in_line, 1u);
    EXPECT_EQ(sim.Lines().size(), 2u) << "the cut line never completed";
    Send({0xFF, 1, 'b'});  // erases itself again, as after any entry into the boot loader
    EXPECT_EQ(Line(S2(0xE00002, {0x56})), kAck);
    EXPECT_EQ(sim.Flash(), (std::map<uint32_t, uint8_t>{{0xE00002, 0x56}}));
    EXPECT_EQ(sim.Counters().boot_answers, 2u);
}

// The device's work takes its time, and its answer comes after it: a block's erase, the bytes of a
// line, and the self-erase of a header (which has no answer of its own) in the next line's answer.
TEST_F(KbtBootLoaderTest, TheAnswerComesAfterTheWork)
{
    qx5sim::KbtTiming timing;
    timing.block_erase_us = 150000;
    timing.program_ns_per_byte = 1000000;
    timing.answer_us = 2000;
    using Clock = std::chrono::steady_clock;
    const struct {
        const char *name;
        bool erases_itself;
        std::vector<std::vector<unsigned char>> frames;  // before the line
        uint64_t line_work_us;                           // the line's answer: what it waited for
    } cases[] = {
        {"erase command", false, {{0xFF, 1, 'b'}, {0xFF, 1, 'g', '0'}}, 3 * 1000 + 2000},
        // Internal blocks '0' to '7' at the header, in one mass erase of the internal flash.
        {"self-erase", true, {{0xFF, 1, 'b'}}, 150000 + 3 * 1000 + 2000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KbtBootLoaderSim sim(Options(c.erases_itself, timing));
        Start(sim);
        uint64_t expected_us = 0;
        for (const auto &frame : c.frames) {
            const auto sent = Clock::now();
            Send(frame);
            if (frame[2] != 'g') continue;
            EXPECT_EQ(Verdict(), kAck);
            EXPECT_GE(Clock::now() - sent, std::chrono::microseconds(152000)) << "answered before the erase was done";
            expected_us += 152000;
        }
        const auto sent = Clock::now();
        EXPECT_EQ(Line(S2(0xFF0000, {0x01, 0x02, 0x03})), kAck);
        EXPECT_GE(Clock::now() - sent, std::chrono::microseconds(c.line_work_us)) << "answered before the work was done";
        expected_us += c.line_work_us;
        EXPECT_EQ(sim.Counters().busy_us, expected_us);
        EXPECT_EQ(sim.Counters().write_faults, 0u);
        EXPECT_EQ(sim.Flash(), (std::map<uint32_t, uint8_t>{{0xFF0000, 0x01}, {0xFF0001, 0x02}, {0xFF0002, 0x03}}));
    }
}

// A loader that does not wait for the answer: what it sends meanwhile waits in the receive FIFO
// (five frames) and is taken, in order, after the answer; the rest is lost, and the line it
// belonged to reaches the boot loader cut, so the next line comes out garbled and is refused.
TEST_F(KbtBootLoaderTest, FramesDuringTheWorkWaitInAFiniteFifo)
{
    qx5sim::KbtTiming timing;
    timing.block_erase_us = 3000000;  // far longer than sending seven frames can take
    KbtBootLoaderSim sim(Options(false, timing));
    Start(sim);
    Send({0xFF, 1, 'g', '0'});
    Send({0xFF, 1, 'b'});
    const std::string first = S2(0xFF0000, {0x11});  // three frames
    const std::string second = S2(0xFF0001, {0x22});
    ASSERT_EQ(first.size(), 16u);
    SendPieces(first);
    SendPieces(second);  // its first piece still fits, the other two are lost
    EXPECT_EQ(Verdict(), kAck) << "the erase";
    EXPECT_EQ(Verdict(), kAck) << "the line that waited whole";
    EXPECT_EQ(sim.Counters().frames_queued, 5u);
    EXPECT_EQ(sim.Counters().frames_lost, 2u);
    EXPECT_EQ(Line(second), kNack) << "the cut line's first piece spoils the next";
    EXPECT_EQ(Line(second), kAck);
    EXPECT_EQ(sim.Flash(), (std::map<uint32_t, uint8_t>{{0xFF0000, 0x11}, {0xFF0001, 0x22}}));
}

// An instant device (the tests' default) is never busy: frames sent without waiting for an
// answer are taken at once, nothing waits and nothing is lost.
TEST_F(KbtBootLoaderTest, AnInstantDeviceTakesEveryFrameAtOnce)
{
    KbtBootLoaderSim sim(Options());
    Start(sim);
    Send({0xFF, 1, 'b'});
    Send({0xFF, 1, 'g', '0'});
    for (uint32_t i = 0; i < 4; ++i) SendPieces(S2(0xFF0000 + i, {(uint8_t)i}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Verdict(), kAck) << i;
    EXPECT_EQ(sim.Counters().frames_queued, 0u);
    EXPECT_EQ(sim.Counters().frames_lost, 0u);
    EXPECT_EQ(sim.Counters().busy_us, 0u);
    EXPECT_EQ(sim.Flash().size(), 4u);
}

}  // namespace
