// The KBT controller protocol against a peer on the virtual bus that plays the controller.
#include "R8K2_L4_KBT.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_L2_common.h"
#include "qx5_virtual_bench.h"

namespace {

using qx5test::VirtualBench;

// Returns exactly `length` bytes of the frame's payload, so comparisons keep any zero bytes.
std::string Bytes(const canmsg_t &m)
{
    return std::string((const char *)m.data, (size_t)m.length);
}

// Answers each request it sees on its connection through the handler, on a thread.
class Controller {
public:
    // The thread starts in the initializer list. Members are built in declaration order, so
    // `mutex_`, `requests_`, `fd_` and `stop_` already exist when `thread_`, declared last, begins
    // to run.
    Controller(int fd, std::function<void(int fd, const canmsg_t &)> handler)
        : fd_(fd), thread_([this, handler] {
              while (!stop_) {
                  // The 20 ms wait bounds how long the loop goes without seeing `stop_`, so the
                  // destructor's join returns soon after it is set.
                  if (qx5_can_wait_readable(fd_, 20) <= 0) continue;
                  canmsg_t m;
                  if (qx5_can_read(fd_, &m, 1) != 1) continue;
                  {
                      std::lock_guard<std::mutex> lock(mutex_);
                      requests_.push_back(m);
                  }
                  // The handler runs outside the lock, so `Requests()` can be called while the
                  // handler is sending answers.
                  handler(fd_, m);
              }
          })
    {
    }
    ~Controller()
    {
        // Setting `stop_` before `join` is required; otherwise the loop never ends and the join
        // blocks forever.
        stop_ = true;
        thread_.join();
    }
    // The requests seen so far; filled on the controller's thread.
    std::vector<canmsg_t> Requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<canmsg_t> requests_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The request goes out on 0x40 as a standard frame and the answers come on 0x41. The foreign
// answer differs in its first byte and the short one carries a single byte. Only the third
// answer's two bytes reach `rx`, and `rx[2]` staying 0 shows that no more than `length` bytes are
// written.
TEST(KbtProtocol, ReadSendsTheRequestBytesAndTakesTheEchoedAnswer)
{
    VirtualBench bench;
    uint8_t rx[4] = {0};
    {
        Controller c(bench.OpenPeer(), [](int fd, const canmsg_t &m) {
            // A foreign answer and a short one come first; both are skipped.
            VirtualBench::PeerSend(fd, 0x41, false, std::string("\x2F\x22\x34\x12\x01\x02", 6));
            VirtualBench::PeerSend(fd, 0x41, false, Bytes(m) + "\x77");
            VirtualBench::PeerSend(fd, 0x41, false, Bytes(m) + "\xAA\xBB");
        });
        ASSERT_EQ(R8K2_L4_KBT_SendReceive(3, 0, 130, 0x1234, 2, nullptr, rx), R8K2_SUCCESS);
        const std::vector<canmsg_t> requests = c.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].id, 0x40ul);
        EXPECT_EQ(requests[0].flags & MSG_EXT, 0);
        EXPECT_EQ(Bytes(requests[0]), std::string("\x3F\x22\x34\x12", 4));
    }
    EXPECT_EQ(rx[0], 0xAA);
    EXPECT_EQ(rx[1], 0xBB);
    EXPECT_EQ(rx[2], 0x00);
}

TEST(KbtProtocol, WriteIsConfirmedByTheEcho)
{
    VirtualBench bench;
    Controller c(bench.OpenPeer(), [](int fd, const canmsg_t &m) {
        std::string echo = Bytes(m);
        // Byte 4 carries the written value, so the echo must match the request in every byte.
        echo[4] = 0x55;  // a different data byte is no confirmation
        VirtualBench::PeerSend(fd, 0x41, false, echo);
        VirtualBench::PeerSend(fd, 0x41, false, Bytes(m));
    });
    const uint8_t tx[1] = {0xAA};
    ASSERT_EQ(R8K2_L4_KBT_SendReceive(0, 1, 129, 0, 1, tx, nullptr), R8K2_SUCCESS);
    const std::vector<canmsg_t> requests = c.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Bytes(requests[0]), std::string("\x0F\x91\x00\x00\xAA\x00\x00\x00", 8));
}

TEST(KbtProtocol, ShortAnswerIsIgnoredUntilTheDeadline)
{
    VirtualBench bench;
    Controller c(bench.OpenPeer(), [](int fd, const canmsg_t &m) {
        VirtualBench::PeerSend(fd, 0x41, false, Bytes(m) + "\x01");  // 5 bytes, 6 needed
    });
    uint8_t rx[2];
    // An answer that is one byte short is never accepted, so the call returns -1 only when its
    // deadline passes.
    EXPECT_EQ(R8K2_L4_KBT_SendReceive(3, 0, 130, 0x1234, 2, nullptr, rx), -1);
}

TEST(KbtProtocol, ArgumentChecksInOrder)
{
    VirtualBench bench;
    uint8_t data[4] = {0};
    struct {
        unsigned unit, dir, offset, length;
        bool tx, rx;
        R8K2_ERR_t result;
    } cases[] = {
        {16, 0, 0x10000, 0, false, false, -64}, {15, 0, 0x10000, 1, true, true, -70},
        {15, 0, 0xFFFF, 0, true, true, -70},    {15, 0, 0xFFFF, 5, true, true, -70},
        {15, 2, 0xFFFF, 4, true, true, -70},    {15, 1, 0, 4, false, true, -3},
        {15, 0, 0, 4, true, false, -3},
    };
    // The first case fails on the unit even though its offset is also bad, so the unit is checked
    // first. With a write (dir 1), a missing `tx` gives -3; with a read, a missing `rx` does.
    for (const auto &c : cases)
        EXPECT_EQ(R8K2_L4_KBT_SendReceive(c.unit, c.dir, 130, c.offset, c.length, c.tx ? data : nullptr,
                                          c.rx ? data : nullptr),
                  c.result)
            << c.unit << "/" << c.dir << "/" << c.offset << "/" << c.length;
}

TEST(KbtProtocol, BootMessage)
{
    VirtualBench bench;
    int peer = bench.OpenPeer();
    int unit = 99;
    std::atomic<bool> received{false};
    // The receiver discards what came before it started, so the sequence repeats until it is taken.
    std::thread sender([peer, &received] {
        while (!received) {
            // A receive that starts late would miss a single burst, so the thread keeps resending
            // until `received` is set.
            VirtualBench::PeerSend(peer, 0x705, false, std::string("\0\0\0\0\x10\0\0\x01", 8));  // unit 16: not one
            VirtualBench::PeerSend(peer, 0x705, false, std::string("\0\0\0\0\x05\0\0", 7));      // 7 bytes
            VirtualBench::PeerSend(peer, 0x706, false, std::string("\0\0\0\0\x03\0\0\x01", 8));  // other node
            VirtualBench::PeerSend(peer, 0x705, false, std::string("\0\0\0\0\x05\0\0\x01", 8));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(R8K2_L4_KBT_ReceiveBootMessage(5, 3000, &unit), R8K2_SUCCESS);
    received = true;
    sender.join();
    EXPECT_EQ(unit, 5);
    // On a time-out, `unit` is set to -1; a null `unit` is refused with -3.
    EXPECT_EQ(R8K2_L4_KBT_ReceiveBootMessage(5, 100, &unit), -160);
    EXPECT_EQ(unit, -1);
    EXPECT_EQ(R8K2_L4_KBT_ReceiveBootMessage(5, 100, nullptr), -3);
    // These are the 0x40/0x41 identifiers the protocol tests above send and answer on.
    EXPECT_EQ(R8K2_L4_KBT_GetCOBID_TX(), 64u);
    EXPECT_EQ(R8K2_L4_KBT_GetCOBID_RX(), 65u);
}

}  // namespace
