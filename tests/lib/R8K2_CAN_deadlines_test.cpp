// Every receive deadline of the CAN stack from both sides, on the virtual bus with the simulated
// devices' answer delays: an answer well inside the deadline is taken, one well outside ends the
// wait with -1. The margins are wide so a loaded machine cannot fail a case; the elapsed-time
// bounds still tell a deadline from one ten times as long or short.
#include <ctype.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_L2_can4linux.h"
#include "R8K2_L2_common.h"
#include "R8K2_L4_KBT.h"
#include "R8K2_L4_qx5_debug.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_can_test_support.h"
#include "qx5_kbt_memory.h"
#include "qx5_sim_port.h"
#include "qx5_terminal_sim.h"
#include "qx5_virtual_bench.h"

namespace {

using qx5test::kCanGenerousMs;
using qx5test::VirtualBench;

constexpr unsigned kMaster = 18;
constexpr unsigned kTerminalNode = 32;
constexpr unsigned kKbtUnit = 1;
constexpr unsigned kL2TimeoutMs = 1000;

uint64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// One deadline: what starts the wait and how the simulated device answers after delay_ms.
struct Deadline {
    const char *name;
    unsigned deadline_ms;
    R8K2_ERR_t answered;  // the result when the answer is in time
    std::function<R8K2_ERR_t(VirtualBench &bench, unsigned delay_ms)> run;
};

qx5sim::KbtMemoryOptions KbtWithDelay(unsigned delay_ms)
{
    qx5sim::KbtMemoryOptions o;
    o.unit = kKbtUnit;
    o.answer_delay_ms = delay_ms;
    return o;
}

// A KBT controller answers a read request written straight through layer 2.
R8K2_ERR_t Layer2Read(VirtualBench &bench, unsigned delay_ms)
{
    qx5sim::KbtMemorySim kbt(KbtWithDelay(delay_ms));
    EXPECT_TRUE(kbt.Start(bench.LinePath()));
    EXPECT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
    EXPECT_EQ(R8K2_L2_SetFilter(0, R8K2_L4_KBT_GetCOBID_RX(), 0), R8K2_SUCCESS);
    const R8K2_L2_CAN_MsgData_t request = qx5test::CanFrame(0, R8K2_L4_KBT_GetCOBID_TX(), {kKbtUnit * 16 + 15, 0x10, 0, 0});
    EXPECT_EQ(R8K2_L2_Write(&request), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L2_SetTimeout(kL2TimeoutMs), R8K2_SUCCESS);
    R8K2_L2_CAN_MsgData_t answer;
    const R8K2_ERR_t r = R8K2_L2_Read(&answer);
    R8K2_L2_SetTimeout(1500);
    return r;
}

R8K2_ERR_t KbtRead(VirtualBench &bench, unsigned delay_ms)
{
    qx5sim::KbtMemorySim kbt(KbtWithDelay(delay_ms));
    EXPECT_TRUE(kbt.Start(bench.LinePath()));
    EXPECT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
    uint8_t rx[1];
    return R8K2_L4_KBT_SendReceive(kKbtUnit, 0, 128, 0, 1, nullptr, rx);
}

// The terminal answers a logout (an empty login request) with an empty answer.
R8K2_ERR_t TransportSingle(VirtualBench &bench, unsigned delay_ms)
{
    qx5sim::TerminalSimOptions o;
    o.node = kTerminalNode;
    o.answer_delay_ms = delay_ms;
    qx5sim::TerminalSim terminal(o);
    EXPECT_TRUE(terminal.Start(bench.LinePath()));
    EXPECT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
    EXPECT_EQ(R8K2_L4_SendMsgSingle(kTerminalNode, R8K2_L5_PF_LOGIN, nullptr, 0), R8K2_SUCCESS);
    uint8_t buffer[8];
    unsigned dlc = 0;
    return R8K2_L4_RcvMsgSingle(kTerminalNode, R8K2_L5_PF_LOGIN + 1, buffer, sizeof buffer, &dlc);
}

// A node sends the first frame of a two-frame message at once and the second after delay_ms:
// each frame has its own deadline.
R8K2_ERR_t TransportMultiFrameGap(VirtualBench &bench, unsigned delay_ms)
{
    qx5sim::SimPort node;
    EXPECT_TRUE(node.Start(bench.LinePath(), [](const canmsg_t &) {}));
    EXPECT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
    const uint32_t id = R8K2_L4_MakeCOBID(R8K2_L5_PF_READ_FILE + 1, kMaster, kTerminalNode);
    const uint8_t first[8] = {0, 2, 9, 0, 1, 2, 3, 4}, second[6] = {1, 5, 6, 7, 8, 9};
    node.After(0, [&node, id, first] { node.Send(id, true, first, sizeof first); });
    node.After(delay_ms, [&node, id, second] { node.Send(id, true, second, sizeof second); });
    uint8_t buffer[16];
    unsigned length = 0;
    const R8K2_ERR_t r =
        R8K2_L4_RcvMsgMulti(kTerminalNode, R8K2_L5_PF_READ_FILE + 1, buffer, sizeof buffer, &length);
    if (r == R8K2_SUCCESS) {
        EXPECT_EQ(length, 9u);
    }
    return r;
}

const Deadline kDeadlines[] = {
    {"layer-2 receive time-out", kL2TimeoutMs, R8K2_SUCCESS, Layer2Read},
    {"KBT answer", 1500, R8K2_SUCCESS, KbtRead},
    {"transport single frame", R8K2_L4_RECEIVE_TIMEOUT_MS, R8K2_SUCCESS, TransportSingle},
    {"transport multi-frame, per frame", R8K2_L4_RECEIVE_TIMEOUT_MS, R8K2_SUCCESS, TransportMultiFrameGap},
};

class CanDeadlines : public ::testing::TestWithParam<Deadline> {
protected:
    void SetUp() override
    {
        R8K2_LOG_SetLogFilePath((bench.root() + "/marlin.log").c_str());
        ASSERT_EQ(R8K2_L4_SetSAMaster(kMaster), R8K2_SUCCESS);
        R8K2_L2_SetFilter(0x1FFFFFFF, 0, 1);
    }
    VirtualBench bench;
};

TEST_P(CanDeadlines, AnAnswerWellInsideIsTaken)
{
    const Deadline &d = GetParam();
    const unsigned delay = d.deadline_ms / 2;
    const uint64_t start = monotonic_ms();
    EXPECT_EQ(d.run(bench, delay), d.answered) << d.name;
    const uint64_t elapsed = monotonic_ms() - start;
    EXPECT_GE(elapsed, delay) << d.name << ": the answer waited for its delay";
}

TEST_P(CanDeadlines, AnAnswerWellOutsideEndsTheWait)
{
    const Deadline &d = GetParam();
    const uint64_t start = monotonic_ms();
    EXPECT_EQ(d.run(bench, d.deadline_ms * 3 / 2), -1) << d.name;
    const uint64_t elapsed = monotonic_ms() - start;
    EXPECT_GE(elapsed, d.deadline_ms) << d.name << ": not before the deadline";
    EXPECT_LT(elapsed, 2 * d.deadline_ms + 2000) << d.name << ": not far beyond it";
}

INSTANTIATE_TEST_SUITE_P(EveryReceive, CanDeadlines, ::testing::ValuesIn(kDeadlines),
                         [](const ::testing::TestParamInfo<Deadline> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p)
                                 if (isalnum((unsigned char)*p)) name += *p;
                             return name;
                         });

// A line nobody takes frames from: a stand-in for the device whose transmit queue never drains.
// A reader may start taking them after a delay.
class StalledLine {
public:
    explicit StalledLine(const std::string &path) : path_(path)
    {
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        EXPECT_EQ(bind(listen_fd_, (const struct sockaddr *)&addr, sizeof addr), 0);
        EXPECT_EQ(listen(listen_fd_, 1), 0);
    }
    ~StalledLine()
    {
        if (reader_.joinable()) reader_.join();
        if (conn_fd_ >= 0) close(conn_fd_);
        close(listen_fd_);
        unlink(path_.c_str());
    }
    // After delay_ms accepts the connection and reads what it sent.
    void DrainAfter(unsigned delay_ms)
    {
        reader_ = std::thread([this, delay_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            conn_fd_ = accept(listen_fd_, nullptr, nullptr);
            canmsg_t m;
            while (conn_fd_ >= 0 && recv(conn_fd_, &m, sizeof m, 0) > 0) {
            }
        });
    }

private:
    std::string path_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    std::thread reader_;
};

// Writes frames until one is not sent; returns its result and how long that write took.
R8K2_ERR_t WriteUntilRefused(uint64_t *last_write_ms, unsigned *sent)
{
    const R8K2_L2_CAN_MsgData_t f = qx5test::CanFrame(1, 0x1B180120, {1, 2, 3, 4, 5, 6, 7, 8});
    for (*sent = 0; *sent < 1000; ++*sent) {
        const uint64_t start = monotonic_ms();
        const R8K2_ERR_t r = R8K2_L2_Write(&f);
        *last_write_ms = monotonic_ms() - start;
        if (r != R8K2_SUCCESS) return r;
    }
    return R8K2_SUCCESS;
}

TEST(CanWriteDeadline, AFullTransmitQueueIsWaitedForWithinTheWriteTimeOut)
{
    struct Case {
        const char *what;
        int drain_after_ms;  // -1: never
        R8K2_ERR_t result;
    } cases[] = {
        {"room comes well inside", (int)R8K2_L2_WRITE_TIMEOUT_MS / 2, R8K2_SUCCESS},
        {"room never comes", -1, -41},
    };
    for (const auto &c : cases) {
        qx5test::TempDir dir;
        qx5test::ScopedTerminalRoot root(dir.path());
        qx5test::MakeDirs(dir.file("dev"));
        R8K2_LOG_SetLogFilePath(dir.file("marlin.log").c_str());
        StalledLine line(dir.file("dev/can0"));
        ASSERT_EQ(R8K2_L2_Open("0", 250), R8K2_SUCCESS) << c.what;
        if (c.drain_after_ms >= 0) line.DrainAfter((unsigned)c.drain_after_ms);
        uint64_t last_ms = 0;
        unsigned sent = 0;
        const uint64_t start = monotonic_ms();
        EXPECT_EQ(WriteUntilRefused(&last_ms, &sent), c.result) << c.what;
        if (c.result == R8K2_SUCCESS) {
            EXPECT_GE(monotonic_ms() - start, (uint64_t)c.drain_after_ms) << c.what << ": writes waited for room";
        } else {
            EXPECT_GT(sent, 0u) << c.what << ": the queue took frames before it was full";
            EXPECT_GE(last_ms, R8K2_L2_WRITE_TIMEOUT_MS) << c.what << ": not before the time-out";
            EXPECT_LT(last_ms, 2 * R8K2_L2_WRITE_TIMEOUT_MS + 2000) << c.what << ": not far beyond it";
        }
        R8K2_L2_Close();
    }
}

}  // namespace
