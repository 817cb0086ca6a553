// The simulated terminal's CAN service, driven frame by frame by a peer on the virtual bus: the
// login with its challenge, the NACK for every malformed or refused request, frames it must pass
// over, reset, and values in the terminal's byte order.
#include "qx5_terminal_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qx5_can_test_support.h"
#include "qx5_debug_test_support.h"
#include "qx5_virtual_bench.h"

namespace {

using qx5test::DebugRecord;
using qx5test::kCanGenerousMs;

// The terminal's own address: every request below is sent to it.
constexpr unsigned kNode = 0x30;
// The default client address: requests carry it as their source, and answers are addressed back to
// it.
constexpr unsigned kClient = 0x41;

class TerminalSimTest : public ::testing::Test {
protected:
    void SetUp() override { peer = bench.OpenPeer(); }
    void StartTerminal()
    {
        ASSERT_TRUE(terminal.Start(bench.LinePath()));
        ASSERT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
    }
    // Sends a request from client and returns the next frame the terminal sends.
    canmsg_t Ask(unsigned pf, std::vector<uint8_t> data, unsigned client = kClient)
    {
        // Sends one frame and expects one back. A missing answer fails the test and yields a
        // zeroed frame.
        EXPECT_TRUE(qx5test::WriteRecords(peer, {DebugRecord(pf, kNode, client, data)}));
        std::vector<canmsg_t> got = qx5test::ReadRecords(peer, 1);
        EXPECT_EQ(got.size(), 1u) << "no answer to PF " << pf;
        return got.empty() ? canmsg_t{} : got[0];
    }
    static std::vector<uint8_t> Bytes(const canmsg_t &m) { return std::vector<uint8_t>(m.data, m.data + m.length); }
    // The full login of client: both steps with the response the protocol defines.
    canmsg_t LogIn(unsigned client = kClient, unsigned customer = 51027)
    {
        // 51027 is 0xC753, so the customer goes out as 0x53, 0xC7, the same pair that the raw
        // requests in these tests use.
        const uint8_t lo = (uint8_t)customer, hi = (uint8_t)(customer >> 8);
        // The first step carries zero response bytes and gets the challenge back. Bytes 2 and 3 of
        // that challenge feed the reference response.
        const canmsg_t challenge = Ask(24, {1, 0, lo, hi, 0, 0, 0}, client);
        const uint16_t crc = qx5test::ReferenceLoginResponse(challenge.data[2], challenge.data[3], 1, customer);
        return Ask(24, {1, 0, lo, hi, (uint8_t)crc, (uint8_t)(crc >> 8), 0xFF}, client);
    }
    static qx5sim::TerminalSimOptions Options()
    {
        qx5sim::TerminalSimOptions o;
        o.node = kNode;
        // After a reset the terminal stays silent for 60 s, longer than any wait in these tests,
        // so frames sent after a reset go unanswered.
        o.reset_ms = 60000;
        return o;
    }

    qx5test::VirtualBench bench{0, false};
    int peer = -1;
    qx5sim::TerminalSim terminal{Options()};
};

TEST_F(TerminalSimTest, LoginStepsAndTheirAnswers)
{
    StartTerminal();
    const canmsg_t challenge = Ask(24, {1, 0, 0x53, 0xC7, 0, 0, 0});
    // The answer to PF 24 comes on PF 25. For client 0x41 and node 0x30 the id is 0x1B190000 +
    // 0x4100 + 0x30 = 0x1B194130.
    EXPECT_EQ(challenge.id, 0x1B190000ul + kClient * 0x100 + kNode);
    EXPECT_EQ(challenge.flags & MSG_EXT, MSG_EXT);
    ASSERT_EQ(challenge.length, 4);
    EXPECT_EQ(challenge.data[0], 0);

    // A wrong response is refused with level 0, and the challenge is used up.
    const uint16_t crc = qx5test::ReferenceLoginResponse(challenge.data[2], challenge.data[3], 1, 51027);
    // crc + 1 changes the low byte, so the response cannot match. The denial uses up the
    // challenge, and LogIn below has to ask for a new one.
    EXPECT_EQ(Bytes(Ask(24, {1, 0, 0x53, 0xC7, (uint8_t)(crc + 1), (uint8_t)(crc >> 8), 0xFF})),
              (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(terminal.LoginLevel(kClient), 0u);

    // A granted login answers with the level in its first byte, here 3.
    EXPECT_EQ(Bytes(LogIn()), (std::vector<uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(terminal.LoginLevel(kClient), 3u);
    EXPECT_EQ(terminal.LoginLevel(kClient + 1), 0u) << "a login belongs to its client";
    // Customer 4711 from a second client is denied. Together with the wrong response above, that
    // makes two denials.
    EXPECT_EQ(Bytes(LogIn(kClient + 1, 4711)), (std::vector<uint8_t>{0, 0, 0, 0})) << "another customer";

    // An empty PF 24 request is a logout, answered by an empty frame on the same answer id.
    const canmsg_t logout = Ask(24, {});
    EXPECT_EQ(logout.id, 0x1B190000ul + kClient * 0x100 + kNode);
    EXPECT_EQ(logout.length, 0);
    EXPECT_EQ(terminal.LoginLevel(kClient), 0u);
    const qx5sim::TerminalSimCounters c = terminal.Counters();
    EXPECT_EQ(c.logins_granted, 1u);
    EXPECT_EQ(c.logins_denied, 2u);
    EXPECT_EQ(c.logouts, 1u);
}

TEST_F(TerminalSimTest, RefusalsAreNacks)
{
    StartTerminal();
    // Without a login, a read is refused with a NACK whose first byte names the refused PF.
    EXPECT_EQ(Bytes(Ask(4, {2, 0, 0, 0, 1})), (std::vector<uint8_t>{4, 6, 0, 0})) << "no login";
    // A login request of six bytes is refused even before any login, with the frame length in the
    // third byte.
    EXPECT_EQ(Bytes(Ask(24, {1, 0, 0x53, 0xC7, 0, 0})), (std::vector<uint8_t>{24, 8, 6, 0})) << "login of 6 bytes";
    LogIn();
    struct Case {
        const char *name;
        unsigned pf;
        // In the read and write cases, the third NACK byte follows the request: a short frame
        // gives its own length, a bad length gives the requested length, and a missing or exceeded
        // area gives the class.
        std::vector<uint8_t> request, nack;
    } cases[] = {
        {"read of 4 bytes", 4, {2, 0, 0, 0}, {4, 8, 4, 0}},
        {"read length 0", 4, {2, 0, 0, 0, 0}, {4, 8, 0, 0}},
        {"read length 5", 4, {2, 0, 0, 0, 5}, {4, 8, 5, 0}},
        {"read of a missing class", 4, {7, 0, 0, 0, 1}, {4, 9, 7, 0}},
        {"read of raw memory", 4, {0, 0, 0, 0, 4}, {4, 9, 0, 0}},
        {"read past the area", 4, {3, 0x7F, 0x3E, 0, 2}, {4, 9, 3, 0}},
        {"read far past the area", 4, {2, 0xFF, 0xFF, 0xFF, 1}, {4, 9, 2, 0}},
        {"write without data", 6, {2, 0, 0, 0}, {6, 8, 4, 0}},
        {"write of a missing class", 6, {99, 0, 0, 0, 1}, {6, 9, 99, 0}},
        {"unknown request", 40, {}, {40, 21, 0, 0}},
        {"array command of 7 bytes", 30, {1, 2, 0, 0, 0, 0, 0}, {30, 255, 0, 0}},
        {"array command 2", 30, {2, 2, 0, 0, 0, 0, 0, 0}, {30, 255, 0, 0}},
        {"array command on class 4", 30, {1, 4, 0, 0, 0, 0, 0, 0}, {30, 255, 0, 0}},
    };
    for (const auto &c : cases) {
        const canmsg_t a = Ask(c.pf, c.request);
        // Every refusal comes on 0x1BFF0000 plus the client and node, whatever PF was asked.
        EXPECT_EQ(a.id, 0x1BFF0000ul + kClient * 0x100 + kNode) << c.name;
        EXPECT_EQ(Bytes(a), c.nack) << c.name;
    }
    // The boundary itself is served.
    EXPECT_EQ(Bytes(Ask(4, {3, 0x7F, 0x3E, 0, 1})), (std::vector<uint8_t>{3, 0x7F, 0x3E, 0, 0}));
}

TEST_F(TerminalSimTest, FramesThatAreNoRequestsToItAreLeftAlone)
{
    StartTerminal();
    // None of these frames is a request to the terminal: another node, an answer PF, source 0xFF,
    // a source equal to the terminal's own address, and a standard frame.
    ASSERT_TRUE(qx5test::WriteRecords(peer, {
                                                DebugRecord(24, kNode + 1, kClient, {}),       // another node
                                                DebugRecord(25, kNode, kClient, {}),           // an answer
                                                DebugRecord(24, kNode, 0xFF, {}),              // no source
                                                DebugRecord(24, kNode, kNode, {}),             // its own address
                                                qx5test::CanRecord(0x40, 0, {1, 2, 3, 4}),
                                            }));
    const canmsg_t a = Ask(24, {});  // a logout, answered
    // Had any of the five frames been answered, that frame would have arrived before the logout's
    // answer.
    EXPECT_EQ(a.id, 0x1B190000ul + kClient * 0x100 + kNode) << "the first answer is the logout's";
    // Each of the five is counted as ignored, the standard frame included.
    EXPECT_EQ(terminal.Counters().ignored, 5u);
}

TEST_F(TerminalSimTest, ResetSilencesItAndClearsVolatileMemory)
{
    StartTerminal();
    const uint8_t one = 1;
    // Class 1 is volatile memory and class 2 persistent, as the checks at the end show.
    ASSERT_TRUE(terminal.Write(1, 0, &one, 1));
    ASSERT_TRUE(terminal.Write(2, 0, &one, 1));
    LogIn();
    // PF 32 resets the terminal. With reset_ms at 60000 it is still silent when the logout
    // arrives, so the logout is only counted.
    ASSERT_TRUE(qx5test::WriteRecords(peer, {DebugRecord(32, kNode, kClient, {}), DebugRecord(24, kNode, kClient, {})}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCanGenerousMs);
    // Nothing answers, so the test polls the ignored counter.
    while (terminal.Counters().ignored < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(terminal.Counters().ignored, 1u) << "the logout after the reset went unheard";
    EXPECT_EQ(terminal.Counters().resets, 1u);
    EXPECT_EQ(terminal.LoginLevel(kClient), 0u);
    uint8_t m = 9, p = 9;
    ASSERT_TRUE(terminal.Read(1, 0, &m, 1));
    ASSERT_TRUE(terminal.Read(2, 0, &p, 1));
    EXPECT_EQ(m, 0) << "volatile memory is gone";
    EXPECT_EQ(p, 1) << "persistent memory stays";
}

// A fault placed at the third request frame from now: the two before it are served as ever, the
// third meets a terminal that has reset (its login gone), fallen silent or become slow.
TEST_F(TerminalSimTest, AFaultStrikesAtItsFrame)
{
    // Reads one byte of class 1 at address 0.
    const std::vector<uint8_t> read = {1, 0, 0, 0, 1};
    const int answer_pf = 5, nack_pf = 0xFF;
    const struct {
        qx5sim::TerminalFault fault;
        int third_pf;  // -1: no answer
        unsigned min_ms;
    } cases[] = {
        {qx5sim::TerminalFault::kReset, nack_pf, 0},
        {qx5sim::TerminalFault::kLate, answer_pf, 400},
        {qx5sim::TerminalFault::kSilent, -1, 0},
    };
    for (const auto &c : cases) {
        // The fault's number labels each failure message.
        const int which = (int)c.fault;
        qx5sim::TerminalSimOptions o = Options();
        // With no reset delay, a terminal reset by the fault answers at once, but logged out, so
        // the third request gets a NACK.
        o.reset_ms = 0;
        qx5sim::TerminalSim t(o);
        // Each case starts its own terminal on the same bench and waits again for both
        // connections.
        ASSERT_TRUE(t.Start(bench.LinePath()));
        ASSERT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
        LogIn();
        // The 400 is the delay that kLate adds, and it matches that case's min_ms.
        t.FaultAtFrame(3, c.fault, 400);
        EXPECT_EQ((int)(Ask(4, read).id >> 16) & 0xFF, answer_pf) << which;
        EXPECT_EQ((int)(Ask(4, read).id >> 16) & 0xFF, answer_pf) << which;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(qx5test::WriteRecords(peer, {DebugRecord(4, kNode, kClient, read)}));
        // A silent terminal is given only 1000 ms, because no frame is expected from it.
        const std::vector<canmsg_t> third = qx5test::ReadRecords(peer, 1, c.third_pf < 0 ? 1000 : kCanGenerousMs);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (c.third_pf < 0) {
            EXPECT_TRUE(third.empty()) << which;
        } else if (third.size() == 1) {
            EXPECT_EQ((int)(third[0].id >> 16) & 0xFF, c.third_pf) << which;
            EXPECT_GE(ms.count(), (long)c.min_ms) << which;
        } else {
            ADD_FAILURE() << which << ": no answer to the third request";
        }
        // Only the reset drops the login. A late or silent terminal keeps level 3.
        EXPECT_EQ(t.LoginLevel(kClient), c.fault == qx5sim::TerminalFault::kReset ? 0u : 3u) << which;
        t.Stop();
        // Waits until only the peer's connection is left, so the next case's wait for two
        // connections counts its own terminal and not this one.
        ASSERT_TRUE(bench.hub().WaitForStats(0, [](const qx5sim::CanLineStats &s) { return s.connections == 1; },
                                             kCanGenerousMs));
    }
}

TEST(TerminalSimValues, StoredInTheTerminalsByteOrder)
{
    // The terminal is never started. WriteValue stores a number in the chosen byte order, and
    // ReadValue turns it back into the same number.
    for (bool big : {false, true}) {
        qx5sim::TerminalSimOptions o;
        o.big_endian = big;
        qx5sim::TerminalSim t(o);
        ASSERT_TRUE(t.WriteValue(2, 10, 4, 0x11223344)) << big;
        ASSERT_TRUE(t.WriteValue(2, 20, 2, 0xA1B2)) << big;
        uint8_t b[4];
        ASSERT_TRUE(t.Read(2, 10, b, 4));
        // Big-endian puts the most significant byte, 0x11, first; little-endian puts 0x44 first.
        EXPECT_EQ(b[0], big ? 0x11 : 0x44) << big;
        ASSERT_TRUE(t.Read(2, 20, b, 2));
        EXPECT_EQ(b[0], big ? 0xA1 : 0xB2) << big;
        uint32_t v = 0;
        ASSERT_TRUE(t.ReadValue(2, 10, 4, &v));
        EXPECT_EQ(v, 0x11223344u) << big;
        // Three-byte numbers are refused, 64998 plus 4 bytes runs past class 2, and there is no
        // class 8.
        EXPECT_FALSE(t.WriteValue(2, 10, 3, 1)) << "no 3-byte numbers";
        EXPECT_FALSE(t.WriteValue(2, 64998, 4, 1)) << "past the area";
        EXPECT_FALSE(t.ReadValue(8, 0, 1, &v)) << "no class 8";
    }
}

}  // namespace
