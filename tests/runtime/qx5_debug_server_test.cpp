// The runtime's debug-protocol server and CAN interface against the loader's own client over the
// virtual bus: the runtime reads its frames through the shared block of the simulated local CAN
// service, which serves the logins; its CAN task runs on a thread as on the terminal.
#include "qx5_debug_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_L4_qx5_debug.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_alarms.h"
#include "qx5_can_dispatch.h"
#include "qx5_can_interface.h"
#include "qx5_can_nodes.h"
#include "qx5_can_shm.h"
#include "qx5_can_test_support.h"
#include "qx5_clock.h"
#include "qx5_child_process.h"
#include "qx5_debug_test_support.h"
#include "qx5_eventlog.h"
#include "qx5_iec_datetime.h"
#include "qx5_loader_tasks.h"
#include "qx5_local_can_service.h"
#include "qx5_persistent.h"
#include "qx5_remote_access.h"
#include "qx5_terminal_clock.h"
#include "qx5_terminal_sim.h"
#include "qx5_virtual_bench.h"
#include "qx5_watchdog.h"
#include "qx5_test_paths.h"

namespace {

using qx5test::CanRecord;
using qx5test::DebugRecord;
using qx5test::kCanGenerousMs;
using qx5test::kMaster;
using Bytes = std::vector<uint8_t>;

// The runtime's own address on the bench, published by the local CAN service.
constexpr unsigned kTerminal = 40;
// A peer that plays a client by hand.
constexpr unsigned kPeer = 50;

std::string Hex(const Bytes &b)
{
    std::string s;
    char t[4];
    for (uint8_t x : b) snprintf(t, sizeof t, "%02X ", x), s += t;
    return s;
}

// A terminal root with the bus, the local CAN service and the runtime's interfaces open. The CAN
// task runs on its own thread every 10 ms, as on the terminal.
class RuntimeBench {
public:
    explicit RuntimeBench(qx5sim::LocalCanServiceOptions options = Options(), bool run_task = true)
        : service(options)
    {
        qx5test::MakeDirs(bench.root() + "/etc");
        R8K2_LOG_SetLogFilePath((bench.root() + "/marlin.log").c_str());
        R8K2_LOG_SetVerboseLevel(1);
        EXPECT_EQ(R8K2_L4_SetSAMaster(kMaster), 0);
        std::string error;
        EXPECT_TRUE(service.Start(bench.LinePath(0), &error)) << error;
        qx5_eventlog_init();
        qx5_alarm_clear_table();
        qx5_can_nodes_set_loader_application(1);
        EXPECT_EQ(qx5_open_interface(0, nullptr, 0), 0);
        EXPECT_EQ(qx5_open_interface(1, nullptr, 0), 0);
        EXPECT_TRUE(bench.hub().WaitForConnections(0, 3, kCanGenerousMs));
        if (run_task) task = std::thread([this] {
            while (!stop) {
                qx5_can_task();
                qx5_sleep_ms(10);
            }
        });
    }
    ~RuntimeBench()
    {
        stop = true;
        if (task.joinable()) task.join();
        qx5_close_interfaces();
        qx5_can_dispatch_reset();
        service.Stop();
    }
    // This process's runtime on a bench of the caller's: both interfaces opened, the event logs
    // and alarms fresh, the loader application's behaviour.
    static void StartInProcessRuntime()
    {
        qx5_eventlog_init();
        qx5_alarm_clear_table();
        qx5_can_nodes_set_loader_application(1);
        EXPECT_EQ(qx5_open_interface(0, nullptr, 0), 0);
        EXPECT_EQ(qx5_open_interface(1, nullptr, 0), 0);
    }
    static qx5sim::LocalCanServiceOptions Options()
    {
        qx5sim::LocalCanServiceOptions o;
        o.node = kTerminal;
        return o;
    }

    // A peer connection on line 0 that sends as kPeer and reads what comes back to it.
    int Peer()
    {
        if (peer < 0) peer = bench.OpenPeer(0);
        return peer;
    }
    void PeerSend(unsigned pf, Bytes data, unsigned source = kPeer, unsigned destination = kTerminal)
    {
        ASSERT_TRUE(qx5test::WriteRecords(Peer(), {DebugRecord(pf, destination, source, std::move(data))}));
    }
    // The next frame addressed to the peer (or to another node the peer speaks as): "PF: bytes".
    std::string PeerAnswer(unsigned to = kPeer)
    {
        for (;;) {
            const std::vector<canmsg_t> got = qx5test::ReadRecords(Peer(), 1);
            if (got.empty()) return "nothing";
            const uint32_t id = (uint32_t)got[0].id;
            if (((id >> 8) & 0xFF) != to) continue;
            std::ostringstream s;
            s << ((id >> 16) & 0xFF) << ": " << Hex(Bytes(got[0].data, got[0].data + got[0].length));
            return s.str();
        }
    }

    qx5test::VirtualBench bench;
    qx5sim::LocalCanService service;
    std::atomic<bool> stop{false};
    std::thread task;
    int peer = -1;
};

class DebugServer : public ::testing::Test {
protected:
    RuntimeBench rt;
    void Login()
    {
        int level = 0;
        ASSERT_GT(R8K2_L5_Login(kTerminal, &level), 0);
        ASSERT_TRUE(rt.service.LoginBit(kMaster));
    }
};

// The frames of a multi-frame message: [0, count, length low, length high, 4 bytes], then
// [sequence, 7 bytes].
std::vector<canmsg_t> MultiFrame(unsigned pf, unsigned destination, unsigned source, const Bytes &m)
{
    const unsigned frames = ((unsigned)m.size() + 9) / 7;
    Bytes first = {0, (uint8_t)frames, (uint8_t)m.size(), (uint8_t)(m.size() >> 8)};
    size_t done = std::min<size_t>(4, m.size());
    first.insert(first.end(), m.begin(), m.begin() + done);
    std::vector<canmsg_t> out = {DebugRecord(pf, destination, source, first)};
    for (unsigned k = 1; k < frames; ++k) {
        const size_t n = std::min<size_t>(7, m.size() - done);
        Bytes f = {(uint8_t)k};
        f.insert(f.end(), m.begin() + done, m.begin() + done + n);
        out.push_back(DebugRecord(pf, destination, source, f));
        done += n;
    }
    return out;
}

// ---- memory classes, raw addresses and the refusals, frame by frame ------------------------------

TEST_F(DebugServer, RequestsAndTheirNacks)
{
    rt.service.SetLogin(kPeer, true);
    for (unsigned i = 0; i < QX5_BYTER_SIZE; ++i) BYTER[i] = (uint8_t)(i * 7);
    const uint32_t r_base = QX5_AREA_BASE + 3 * QX5_AREA_STRIDE;
    // Class 32 follows the address kept at BYTER[0..3] to BYTER[10].
    const uint32_t pointer = r_base + 10;
    memcpy(BYTER, &pointer, 4);
    struct Case {
        const char *name;
        unsigned pf;
        Bytes request;
        std::string answer;
    } cases[] = {
        {"class 3 at its last byte", 4, {3, 0x7F, 0x3E, 0, 1}, "5: 03 7F 3E 00 " + Hex({(uint8_t)(15999 * 7)})},
        {"class 3 one byte beyond", 4, {3, 0x7F, 0x3E, 0, 2}, "255: 04 09 03 00 "},
        {"length 0", 4, {3, 0, 0, 0, 0}, "255: 04 08 00 00 "},
        {"length 5", 4, {3, 0, 0, 0, 5}, "255: 04 08 05 00 "},
        {"force flags", 4, {7, 0, 0, 0, 1}, "255: 04 09 07 00 "},
        {"class 1 beyond its byte", 4, {1, 1, 0, 0, 1}, "255: 04 09 01 00 "},
        {"class 12 not served", 4, {12, 0, 0, 0, 1}, "255: 04 09 0C 00 "},
        {"class 0 below the areas", 4, {0, 0xFF, 0xFF, 0x0F, 1}, "255: 04 09 00 00 "},
        {"class 32 at an address holding no area's address", 4, {32, 0, 0, 0x10, 1}, "255: 04 09 20 00 "},
        {"write class 3 beyond", 6, {3, 0x80, 0x3E, 0, 1}, "255: 06 09 03 00 "},
        {"write class 254", 6, {254, 0, 0, 0, 1}, "255: 06 09 FE 00 "},
        {"write no data", 6, {3, 0, 0, 0}, "255: 06 08 00 00 "},
        {"raw read outside every area", 0, {0, 0x10, 0, 0, 1}, "255: 00 09 00 00 "},
        {"raw read length 5", 0, {0, 0, 0x30, 0x40, 5}, "255: 00 08 05 00 "},
        {"raw write outside", 2, {0xFF, 0xFF, 0xFF, 0xFF, 1}, "255: 02 09 00 00 "},
        {"event log 8", 16, {8, 0, 0, 0, 0, 0, 1}, "255: 10 0B 08 00 "},
        {"seek mode 6", 16, {0, 6, 0, 0, 0, 0, 1}, "255: 10 0C 06 00 "},
        {"16 records", 16, {0, 0, 0, 0, 0, 0, 16}, "255: 10 0D 10 00 "},
        {"unformatted log", 16, {5, 0, 0, 0, 0, 0, 1}, "255: 10 0E FD 00 "},
        {"clock read with data", 26, {1}, "255: 1A 1A 00 00 "},
        {"clock write of 7 bytes", 28, {1, 2, 3, 4, 5, 6, 7}, "255: 1C 1A 00 00 "},
        {"array command 2", 30, {2, 2, 0, 0, 0, 0, 0, 0}, "255: 1E FF 00 00 "},
        {"array command of class 4", 30, {1, 4, 0, 0, 0, 0, 0, 0}, "255: 1E FF 00 00 "},
        {"flags are not persistent", 30, {1, 9, 0, 0, 0, 0, 0, 0}, "255: 1E FF 00 00 "},
        {"unknown alarm acknowledged", 34, {9, 9, 9, 9}, "255: 22 0F 00 00 "},
        {"watch list", 8, {0}, "255: 08 15 00 00 "},
        {"watch list set", 10, {0, 1, 6, 0, 0}, "255: 0A 15 00 00 "},
        {"unknown request", 40, {}, "255: 28 15 00 00 "},
        {"reset is the service's", 32, {}, "255: 20 15 00 00 "},
        {"write log out of sequence", 18, {1, 1, 2, 3}, "255: 12 01 00 00 "},
    };
    for (const Case &c : cases) {
        rt.PeerSend(c.pf, c.request);
        EXPECT_EQ(rt.PeerAnswer(), c.answer) << c.name;
    }
    // The pointer at BYTER[0..3] leads to BYTER[10].
    const Bytes via = {32, (uint8_t)r_base, (uint8_t)(r_base >> 8), (uint8_t)(r_base >> 16), 1};
    rt.PeerSend(4, via);
    EXPECT_EQ(rt.PeerAnswer(), "5: " + Hex({via[0], via[1], via[2], via[3], (uint8_t)(10 * 7)}));
    const Bytes direct = {0, (uint8_t)(r_base + 5), (uint8_t)((r_base + 5) >> 8), (uint8_t)((r_base + 5) >> 16), 1};
    rt.PeerSend(4, direct);
    EXPECT_EQ(rt.PeerAnswer(), "5: " + Hex({direct[0], direct[1], direct[2], direct[3], (uint8_t)(5 * 7)}));
    uint32_t address = 0;
    rt.PeerSend(0, {(uint8_t)(r_base + 20), (uint8_t)((r_base + 20) >> 8), (uint8_t)((r_base + 20) >> 16),
                    (uint8_t)((r_base + 20) >> 24), 2});
    EXPECT_EQ(rt.PeerAnswer(), "1: " + Hex({(uint8_t)(r_base + 20), (uint8_t)((r_base + 20) >> 8),
                                            (uint8_t)((r_base + 20) >> 16), (uint8_t)((r_base + 20) >> 24),
                                            (uint8_t)(20 * 7), (uint8_t)(21 * 7)}));
    rt.PeerSend(2, {(uint8_t)(r_base + 30), (uint8_t)((r_base + 30) >> 8), (uint8_t)((r_base + 30) >> 16),
                    (uint8_t)((r_base + 30) >> 24), 0xAB});
    EXPECT_EQ(rt.PeerAnswer().substr(0, 3), "3: ");
    EXPECT_EQ(BYTER[30], 0xAB);
    // A continuation from another sender never completes the peer's message: it is refused, and
    // the peer's message ends with it.
    constexpr unsigned kOther = kPeer + 1;
    rt.service.SetLogin(kOther, true);
    const Bytes message = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // two frames
    const std::vector<canmsg_t> mine = MultiFrame(18, kTerminal, kPeer, message);
    const std::vector<canmsg_t> theirs = MultiFrame(18, kTerminal, kOther, message);
    ASSERT_TRUE(qx5test::WriteRecords(rt.Peer(), {mine[0], theirs[1]}));
    EXPECT_EQ(rt.PeerAnswer(kOther), "255: 12 01 00 00 ");
    ASSERT_TRUE(qx5test::WriteRecords(rt.Peer(), {mine[1]}));
    EXPECT_EQ(rt.PeerAnswer(), "255: 12 01 00 00 ");
    rt.service.SetLogin(kOther, false);
    // The address table (class 254) is served to anybody and names the areas.
    rt.service.SetLogin(kPeer, false);
    rt.PeerSend(4, {254, 3, 0, 0, 4});
    memcpy(&address, &r_base, 4);
    EXPECT_EQ(rt.PeerAnswer(), "5: FE 03 00 00 " + Hex({(uint8_t)address, (uint8_t)(address >> 8),
                                                       (uint8_t)(address >> 16), (uint8_t)(address >> 24)}));
    rt.PeerSend(4, {254, 65, 0, 0, 4});
    EXPECT_EQ(rt.PeerAnswer(), "255: 04 09 FE 00 ") << "the table has 65 entries";
    // Without a login everything else is refused, whatever it asks.
    for (unsigned pf : {0u, 4u, 6u, 16u, 26u, 30u, 40u}) {
        rt.PeerSend(pf, {3, 0, 0, 0, 1});
        char expected[32];
        snprintf(expected, sizeof expected, "255: %02X 06 00 00 ", pf);
        EXPECT_EQ(rt.PeerAnswer(), expected) << "PF " << pf;
    }
    // Only the address table is public: every other class read, the ones next to 254 too.
    for (unsigned memory_class : {1u, 12u, 32u, 253u, 255u}) {
        rt.PeerSend(4, {(uint8_t)memory_class, 0, 0, 0, 1});
        EXPECT_EQ(rt.PeerAnswer(), "255: 04 06 00 00 ") << "class " << memory_class;
    }
    // A requester claiming the terminal's own address.
    rt.PeerSend(4, {3, 0, 0, 0, 1}, kTerminal);
    const std::vector<canmsg_t> own = qx5test::ReadRecords(rt.Peer(), 1);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].id, DebugRecord(0xFF, kTerminal, kTerminal, {}).id);
    EXPECT_EQ(Hex(Bytes(own[0].data, own[0].data + own[0].length)), "00 00 00 00 ");
}

TEST_F(DebugServer, TheLoadersClientReadsAndWritesTheClassesAtTheirBounds)
{
    uint8_t b[4] = {0};
    EXPECT_EQ(R8K2_L5_ReadArray(kTerminal, 3, 0, 1, b), -66) << "a requester without login";
    Login();
    BYTER[15999] = 0x5A;
    ASSERT_EQ(R8K2_L5_ReadArray(kTerminal, 3, 15999, 1, b), 0);
    EXPECT_EQ(b[0], 0x5A);
    EXPECT_EQ(R8K2_L5_ReadArray(kTerminal, 3, 15999, 2, b), -66);
    const uint8_t w[4] = {1, 2, 3, 4};
    ASSERT_EQ(R8K2_L5_WriteArray(kTerminal, 2, 64996, 4, w), 0);
    EXPECT_EQ(memcmp(BYTEP + 64996, w, 4), 0);
    EXPECT_EQ(R8K2_L5_WriteArray(kTerminal, 2, 64997, 4, w), -66);
    ASSERT_EQ(R8K2_L5_WriteArray(kTerminal, 9, 0, 1, w), 0);
    EXPECT_EQ(BYTEF[0], 1);
    EXPECT_EQ(R8K2_L5_WriteArray(kTerminal, 9, 0, 2, w), -66) << "the flag area holds one byte";
    ASSERT_EQ(R8K2_L5_MemArrayCmd(kTerminal, 3, R8K2_L5_MEM_ARRAY_INITIALISE, 0, nullptr), 0);
    EXPECT_EQ(BYTER[15999], 0) << "initialised";
    EXPECT_EQ(R8K2_L5_MemArrayCmd(kTerminal, 9, R8K2_L5_MEM_ARRAY_SAVE, 0, nullptr), -66) << "F has no saved form";
    ASSERT_EQ(R8K2_L5_Logout(kTerminal), 0);
    EXPECT_FALSE(rt.service.LoginBit(kMaster));
    EXPECT_EQ(R8K2_L5_ReadArray(kTerminal, 3, 0, 1, b), -66) << "logged out";
}

TEST_F(DebugServer, SavingAnArrayOverTheBusWritesBothBlocks)
{
    Login();
    // "../qx5_data", seen from the application's directory below the terminal root.
    const std::string data = rt.bench.root() + "/usr/apps/qx5_data";
    qx5test::MakeDirs(data);
    BYTEP[100] = 0x77;
    ASSERT_EQ(R8K2_L5_MemArrayCmd(kTerminal, 2, R8K2_L5_MEM_ARRAY_SAVE, 0, nullptr), 0);
    EXPECT_EQ(qx5test::FileSize(data + "/BYTEP_0"), (long)QX5_BLOCK_P_SIZE);
    EXPECT_EQ(qx5test::FileSize(data + "/BYTEP_1"), (long)QX5_BLOCK_P_SIZE);
    ASSERT_EQ(R8K2_L5_MemArrayCmd(kTerminal, 2, R8K2_L5_MEM_ARRAY_INITIALISE, 0, nullptr), 0);
    EXPECT_EQ(BYTEP[100], 0);
    load_bytearray_P();
    EXPECT_EQ(BYTEP[100], 0x77) << "the saved contents come back";
    EXPECT_EQ(qx5_bytearray_P_warning, 0);
    initialize_bytearray_P();
}

// ---- event logs -----------------------------------------------------------------------------------

Bytes Record(uint32_t n)
{
    Bytes r(32, 0);
    r[0] = 0x21, r[1] = 0x2A;  // 2021-01-01
    r[4] = (uint8_t)n, r[5] = (uint8_t)(n >> 8), r[6] = 0x11, r[7] = 0x22;
    r[8] = 0x06, r[9] = 0x33;
    r[10] = (uint8_t)(n * 3);
    qx5_eventlog_seal(r.data());
    return r;
}

std::string DumpLine(uint32_t number, const Bytes &r)
{
    std::string s = "\n" + std::to_string(number) + " ";
    char t[3];
    for (uint8_t x : r) snprintf(t, sizeof t, "%02X", x), s += t;
    return s;
}

TEST_F(DebugServer, FormatAppendAndDumpALog)
{
    Login();
    ASSERT_EQ(R8K2_L5_FormatEventLog(kTerminal, 2, 0xCAFE, 100), 0);
    EXPECT_EQ(qx5_eventlog_size(2), 100u);
    // Events of the terminal itself, and one appended over the bus.
    for (uint32_t n = 0; n < 29; ++n) ASSERT_EQ(qx5_eventlog_append(2, Record(n).data(), nullptr), 0);
    Bytes message = {2};
    const Bytes last = Record(29);
    message.insert(message.end(), last.begin(), last.end());
    ASSERT_EQ(R8K2_L2_SetFilter(0x00FF0000, R8K2_L4_MakeCOBID(0, kMaster, kTerminal), 1), 0);
    ASSERT_EQ(R8K2_L4_SendMsgMulti(kTerminal, 18, message.data(), (unsigned)message.size()), 0);
    uint8_t answer[8];
    unsigned dlc = 0;
    ASSERT_EQ(R8K2_L4_RcvMsgSingle(kTerminal, 19, answer, sizeof answer, &dlc), 0);
    EXPECT_EQ(Hex(Bytes(answer, answer + dlc)), "02 1D 00 00 00 ") << "appended as event 29";
    Bytes bad = message;
    bad[5] ^= 1;  // the CRC no longer fits
    ASSERT_EQ(R8K2_L4_SendMsgMulti(kTerminal, 18, bad.data(), (unsigned)bad.size()), 0);
    ASSERT_EQ(R8K2_L4_RcvMsgSingle(kTerminal, 19, answer, sizeof answer, &dlc), -66);
    EXPECT_EQ(Hex(Bytes(answer, answer + dlc)), "12 17 8E 00 ");

    struct Case {
        uint32_t appended_before;
        uint32_t first, count;
    } cases[] = {{0, 0, 30}, {220, 151, 99}};
    for (const Case &c : cases) {
        for (uint32_t n = 0; n < c.appended_before; ++n)
            ASSERT_EQ(qx5_eventlog_append(2, Record(30 + n).data(), nullptr), 0);
        const std::string path = rt.bench.root() + "/dump.txt";
        ASSERT_EQ(R8K2_L5_DumpEventLogToBinaryFile(kTerminal, 2, path.c_str()), 0) << c.first;
        std::string expected = "# event log size:  100\n# absolute count:  " + std::to_string(c.first + c.count);
        for (uint32_t n = c.first; n < c.first + c.count; ++n) expected += DumpLine(n, Record(n));
        EXPECT_EQ(qx5test::ReadFile(path), expected) << "records from " << c.first;
    }
    std::vector<uint8_t> header(24);
    ASSERT_EQ(R8K2_L5_ReadEventLog(kTerminal, 2, QX5_EVENTLOG_SEEK_NEWEST, 0, 0, header.data()), 0);
    uint32_t last_index = 0, count = 0;
    ASSERT_EQ(R8K2_L5_GetSizeAndCountFromEventLogInfo(header.data(), &last_index, &count), 0);
    EXPECT_EQ(last_index, 99u);
    EXPECT_EQ(count, 250u);
    EXPECT_EQ(header[8], 0xFE) << "the format argument";
    // The newest record first, and a read that runs past the oldest returns what exists.
    std::vector<uint8_t> two(24 + 2 * 32);
    ASSERT_EQ(R8K2_L5_ReadEventLog(kTerminal, 2, QX5_EVENTLOG_SEEK_NEWEST, 97, 2, two.data()), 0);
    EXPECT_EQ(Bytes(two.begin() + 24, two.begin() + 56), Record(152));
    EXPECT_EQ(Bytes(two.begin() + 56, two.end()), Record(151));
    ASSERT_EQ(R8K2_L5_ReadEventLog(kTerminal, 2, QX5_EVENTLOG_SEEK_NEWEST, 98, 2, two.data()), 0);
    EXPECT_EQ(two[20], 1) << "one record left";
    std::vector<uint8_t> too_many(24 + 16 * 32);
    EXPECT_EQ(R8K2_L5_ReadEventLog(kTerminal, 2, 0, 0, 16, too_many.data()), -66);
    // The log survives a restart of the runtime: it is written through to its file.
    qx5_eventlog_init();
    EXPECT_EQ(qx5_eventlog_count(2), 250u);
    uint8_t info[24], record[32];
    unsigned returned = 0;
    ASSERT_EQ(qx5_eventlog_read(2, QX5_EVENTLOG_SEEK_EVENT, 249, 1, info, record, &returned), 0);
    ASSERT_EQ(returned, 1u);
    EXPECT_EQ(Bytes(record, record + 32), Record(249));
}

std::atomic<unsigned> syncs{0};
int CountingSync(int fd)
{
    ++syncs;
    return fdatasync(fd);
}

// The answer PF 19 acknowledges a record that is on the disk: the event log has synced the record
// and the count that names it before the answer goes out.
TEST_F(DebugServer, AnAppendIsAnsweredOnlyOnceTheRecordIsOnTheDisk)
{
    Login();
    ASSERT_EQ(qx5_eventlog_format(2, 10, 0), 0);
    const qx5_eventlog_syncer_t previous = qx5_eventlog_set_syncer(CountingSync);
    syncs = 0;
    Bytes message = {2};
    const Bytes record = Record(5);
    message.insert(message.end(), record.begin(), record.end());
    ASSERT_EQ(R8K2_L2_SetFilter(0x00FF0000, R8K2_L4_MakeCOBID(0, kMaster, kTerminal), 1), 0);
    ASSERT_EQ(R8K2_L4_SendMsgMulti(kTerminal, 18, message.data(), (unsigned)message.size()), 0);
    uint8_t answer[8];
    unsigned dlc = 0;
    ASSERT_EQ(R8K2_L4_RcvMsgSingle(kTerminal, 19, answer, sizeof answer, &dlc), 0);
    EXPECT_GE(syncs.load(), 2u) << "answered before the record and its count were synced";
    qx5_eventlog_set_syncer(previous);
    EXPECT_EQ(Hex(Bytes(answer, answer + dlc)), "02 00 00 00 00 ");
}

// ---- alarms and clock -------------------------------------------------------------------------------

TEST_F(DebugServer, AlarmsAreReadAndAcknowledged)
{
    Login();
    ASSERT_EQ(qx5_alarm_define(0x101, 1, 7), 0);
    ASSERT_EQ(qx5_alarm_define(0x202, 2, 7), 0);
    ASSERT_EQ(qx5_alarm_define(0x303, 1, 8), 0);
    ASSERT_EQ(qx5_alarm_set_active(0x202, true), 0);
    uint8_t s = 0xEE;
    struct Case {
        const char *name;
        uint32_t aguid;
        unsigned direction, status, priority, group;
        R8K2_ERR_t result;
        uint8_t status_out;
    } cases[] = {
        {"exact, inactive", 0x101, 0, 0, 0, 0, 0, QX5_ALARM_INACTIVE},
        {"exact, active", 0x202, 0, 0, 0, 0, 0, QX5_ALARM_ACTIVE_UNACKED},
        {"unknown", 0x999, 0, 0, 0, 0, -86, 0xEE},
        {"next active after 0", 0, 1, 1 << QX5_ALARM_ACTIVE_UNACKED, 0, 0, 0, QX5_ALARM_ACTIVE_UNACKED},
        {"next in group 8", 0x101, 1, 0, 0, 8, 0, QX5_ALARM_INACTIVE},
        {"previous of priority 1", 0x303, 2, 0, 1, 0, 0, QX5_ALARM_INACTIVE},
        {"none after the last", 0x303, 1, 0, 0, 0, -86, 0xEE},
        {"exact but filtered", 0x101, 0, 1 << QX5_ALARM_ACTIVE_UNACKED, 0, 0, -86, 0xEE},
    };
    for (const Case &c : cases) {
        s = 0xEE;
        EXPECT_EQ(R8K2_L5_ReadAlarmStatus(kTerminal, c.aguid, c.direction, c.status, c.priority, c.group, 77, &s),
                  c.result)
            << c.name;
        EXPECT_EQ(s, c.status_out) << c.name;
    }
    uint8_t before = 0, after = 0;
    ASSERT_EQ(R8K2_L5_AlarmAck(kTerminal, 0x202, &before, &after), 0);
    EXPECT_EQ(before, QX5_ALARM_ACTIVE_UNACKED);
    EXPECT_EQ(after, QX5_ALARM_ACTIVE_ACKED);
    EXPECT_EQ(R8K2_L5_AlarmAck(kTerminal, 0x202, &before, &after), -66) << "nothing left to acknowledge";
    EXPECT_EQ(R8K2_L5_AlarmAck(kTerminal, 0x999, &before, &after), -66) << "unknown";
    ASSERT_EQ(qx5_alarm_set_active(0x202, false), 0);
    EXPECT_EQ(qx5_alarm_status(0x202), (int)QX5_ALARM_INACTIVE);
}

TEST_F(DebugServer, AlarmTransitionsAreLogged)
{
    ASSERT_EQ(qx5_eventlog_format(0, 10, 0), 0);
    ASSERT_EQ(qx5_alarm_define(0x42, 1, 1), 0);
    ASSERT_EQ(qx5_alarm_set_active(0x42, true), 0);
    ASSERT_EQ(qx5_alarm_set_active(0x42, false), 0);
    uint8_t info[24], records[64];
    unsigned returned = 0;
    ASSERT_EQ(qx5_eventlog_read(0, QX5_EVENTLOG_SEEK_OLDEST, 0, 2, info, records, &returned), 0);
    ASSERT_EQ(returned, 2u);
    EXPECT_EQ(records[8], QX5_ALARM_INACTIVE << 2 | QX5_ALARM_ACTIVE_UNACKED);
    EXPECT_EQ(records[32 + 8], QX5_ALARM_ACTIVE_UNACKED << 2 | QX5_ALARM_GONE_UNACKED);
    EXPECT_EQ(records[4], 0x42);
    uint16_t crc = 0;
    EXPECT_EQ(R8K2_L5_GetEventLogCRC16(records + 32, &crc), 0);
}

// The clock set past January 2038 (a leap day of 2040): the terminal's time is 64-bit on every
// processor, and the log's stamps, the event log's records and the IEC clock all follow the
// terminal's clock, while the host's clock is never touched.
TEST_F(DebugServer, TheClockIsReadAndSetWithoutTouchingTheHost)
{
    Login();
    uint32_t now[2] = {0, 0};
    const time_t host = time(nullptr);
    const DT today = GET_CURRENT_DATE_AND_TIME();
    ASSERT_EQ(R8K2_L5_ReadDateTime(kTerminal, now), 0);
    EXPECT_LE(now[0] - today.date, 1u) << "today (or tomorrow at midnight)";
    const uint32_t wanted[2] = {YMD_TO_DATE(2040, 2, 29), HMS_TO_TOD(13, 14, 15, 0)};
    ASSERT_EQ(R8K2_L5_WriteDateTime(kTerminal, wanted), 0);
    EXPECT_EQ(qx5test::ReadFile(rt.bench.root() + QX5_CLOCK_RECORD_FILE), "date 022913142040.15\nhwclock -w\n");
    ASSERT_EQ(R8K2_L5_ReadDateTime(kTerminal, now), 0);
    EXPECT_EQ(now[0], wanted[0]);
    EXPECT_GE(now[1], wanted[1]);
    EXPECT_LT(now[1], wanted[1] + 600000u) << "the terminal's clock runs on from the time set";

    const DT iec = GET_CURRENT_DATE_AND_TIME();
    EXPECT_EQ(iec.date, wanted[0]) << "the IEC clock is the terminal's";
    ASSERT_EQ(qx5_eventlog_format(0, 10, 0), 0);
    const uint16_t words[10] = {0};
    ASSERT_EQ(qx5_eventlog_add_event(0, 0x42, 1, 0, words), 0);
    uint8_t info[24], record[32];
    unsigned returned = 0;
    ASSERT_EQ(qx5_eventlog_read(0, QX5_EVENTLOG_SEEK_OLDEST, 0, 1, info, record, &returned), 0);
    ASSERT_EQ(returned, 1u);
    const unsigned date = record[0] | record[1] << 8;
    EXPECT_EQ(date & 0x1F, 29u);
    EXPECT_EQ(date >> 5 & 0x0F, 2u);
    EXPECT_EQ(date >> 9, 40u) << "years since 2000";
    const std::string log = rt.bench.root() + "/clock.log";
    R8K2_LOG_SetLogFilePath(log.c_str());
    R8K2_LOG_printf(1, "the clock was set\n");
    EXPECT_NE(qx5test::ReadFile(log).find("2040: the clock was set"), std::string::npos) << qx5test::ReadFile(log);

    EXPECT_LT(llabs((long long)(time(nullptr) - host)), 600LL) << "the host's clock was left alone";
    const uint32_t bad[2] = {wanted[0], 86400000u};
    EXPECT_EQ(R8K2_L5_WriteDateTime(kTerminal, bad), -66);
}

TEST_F(DebugServer, FramesAreForwardedToTheInterfaceWhereTheirDestinationWasHeard)
{
    const int line1 = rt.bench.OpenPeer(1);
    ASSERT_TRUE(rt.bench.hub().WaitForConnections(1, 2, kCanGenerousMs));
    ASSERT_TRUE(qx5test::WriteRecords(line1, {DebugRecord(0x24, 0xFF, 70, {0, 0, 0, 0, 0, 0, 0, 0})}));
    ASSERT_TRUE(qx5test::WaitUntil([] { return qx5_can_node_route(70) == 2; }));
    const canmsg_t request = DebugRecord(4, 70, kPeer, {3, 0, 0, 0, 1});
    ASSERT_TRUE(qx5test::WriteRecords(rt.Peer(), {request}));
    const std::vector<canmsg_t> got = qx5test::ReadRecords(line1, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, request.id);
    EXPECT_EQ(got[0].flags & MSG_EXT, MSG_EXT);
    EXPECT_EQ(Hex(Bytes(got[0].data, got[0].data + got[0].length)), "03 00 00 00 01 ");
}


// A line of the test's own at a device path, in place of the virtual bus: it takes the runtime's
// connection, hands it frames, and reads what the runtime sends only when asked, so that until
// then the runtime's transmit queue fills and stays full: a bus that takes nothing.
class StuckLine {
public:
    explicit StuckLine(const std::string &path)
    {
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(listener_, (const struct sockaddr *)&addr, sizeof addr), 0) << path;
        EXPECT_EQ(listen(listener_, 1), 0);
    }
    ~StuckLine()
    {
        if (connection_ >= 0) close(connection_);
        if (listener_ >= 0) close(listener_);
    }
    bool Accept()
    {
        connection_ = accept(listener_, nullptr, nullptr);
        return connection_ >= 0;
    }
    bool Send(const canmsg_t &record) { return write(connection_, &record, sizeof record) == (ssize_t)sizeof record; }

private:
    int listener_ = -1, connection_ = -1;
};

// Everything that reaches fd until a frame with identifier last: the frames before it and it.
std::vector<canmsg_t> ReadThrough(int fd, uint32_t last)
{
    std::vector<canmsg_t> got;
    for (;;) {
        const std::vector<canmsg_t> one = qx5test::ReadRecords(fd, 1);
        if (one.empty()) return got;
        got.push_back(one[0]);
        if ((uint32_t)one[0].id == last) return got;
    }
}

// A node heard on both lines (or two nodes sharing an address, one on each line) gets each frame
// once, on the line it was sent on: forwarding it to the other line as well would write memory
// twice, append a file block twice or run a shell command twice.
TEST_F(DebugServer, ANodeHeardOnBothLinesGetsEachFrameOnceOnItsOwnLine)
{
    const int line0 = rt.Peer();
    const int line1 = rt.bench.OpenPeer(1);
    ASSERT_TRUE(rt.bench.hub().WaitForConnections(1, 2, kCanGenerousMs));
    const Bytes alive = {0, 0, 0, 0, 0, 0, 0, 0};
    // Node 70 on both lines; node 71 only on line 1 and node 72 only on line 0 mark the end.
    ASSERT_TRUE(qx5test::WriteRecords(line0, {DebugRecord(0x24, 0xFF, 70, alive), DebugRecord(0x24, 0xFF, 72, alive)}));
    ASSERT_TRUE(qx5test::WriteRecords(line1, {DebugRecord(0x24, 0xFF, 70, alive), DebugRecord(0x24, 0xFF, 71, alive)}));
    ASSERT_TRUE(qx5test::WaitUntil(
        [] { return qx5_can_node_route(70) == 3 && qx5_can_node_route(71) == 2 && qx5_can_node_route(72) == 1; }));
    const canmsg_t write0 = DebugRecord(6, 70, kPeer, {3, 0, 0, 0, 0xAA});
    const canmsg_t write1 = DebugRecord(6, 70, 51, {3, 0, 0, 0, 0xBB});
    const canmsg_t marker0 = DebugRecord(4, 71, kPeer, {3, 0, 0, 0, 1});
    const canmsg_t marker1 = DebugRecord(4, 72, 51, {3, 0, 0, 0, 1});
    ASSERT_TRUE(qx5test::WriteRecords(line0, {write0, marker0}));
    ASSERT_TRUE(qx5test::WriteRecords(line1, {write1, marker1}));
    // Each line gets the other line's marker, forwarded after the write to node 70 was taken: the
    // write is not there before it.
    const std::vector<canmsg_t> on1 = ReadThrough(line1, (uint32_t)marker0.id);
    ASSERT_FALSE(on1.empty());
    EXPECT_EQ((uint32_t)on1.back().id, (uint32_t)marker0.id);
    for (const canmsg_t &f : on1)
        EXPECT_NE((uint32_t)f.id, (uint32_t)write0.id) << "the write of line 0 reached line 1";
    const std::vector<canmsg_t> on0 = ReadThrough(line0, (uint32_t)marker1.id);
    ASSERT_FALSE(on0.empty());
    EXPECT_EQ((uint32_t)on0.back().id, (uint32_t)marker1.id);
    for (const canmsg_t &f : on0)
        EXPECT_NE((uint32_t)f.id, (uint32_t)write1.id) << "the write of line 1 reached line 0";
    // A destination heard on line 1 alone is still reached from line 0, and never sent back.
    ASSERT_TRUE(qx5test::WriteRecords(line1, {DebugRecord(6, 71, 51, {3, 0, 0, 0, 0xCC}), marker1}));
    const std::vector<canmsg_t> back = ReadThrough(line0, (uint32_t)marker1.id);
    ASSERT_EQ(back.size(), 1u) << "only the marker: a frame for node 71 stays on line 1";
}

// The CAN task keeps its period while the server formats a 2 MB log and while the bus takes
// nothing: the worker serves and answers, the task only reads and hands on. The bound is a
// generous one that only a stall breaks (the old server waited up to 200 ms for room for each
// frame of an answer, 73 frames for one event-log read).
TEST(CanTask, KeepsItsPeriodWhileTheServerWorksAndTheBusIsStuck)
{
    qx5test::TempDir dir;
    qx5test::ScopedTerminalRoot root(dir.path());
    qx5test::MakeDirs(dir.file("dev"));
    qx5test::MakeDirs(dir.file("tmp"));
    R8K2_LOG_SetLogFilePath(dir.file("marlin.log").c_str());
    qx5sim::LocalCanService service(RuntimeBench::Options());
    ASSERT_TRUE(service.Start(""));
    service.SetLogin(kPeer, true);
    qx5_eventlog_init();
    // Log 2 holds 20 records: a read of 15 is an answer of 73 frames.
    ASSERT_EQ(qx5_eventlog_format(2, 30, 0), 0);
    for (uint32_t n = 0; n < 20; ++n) {
        uint8_t r[32] = {0x21, 0x2A, 0, 0, (uint8_t)n};
        qx5_eventlog_seal(r);
        ASSERT_EQ(qx5_eventlog_append(2, r, nullptr), 0);
    }
    StuckLine line0(dir.file("dev/can0")), line1(dir.file("dev/can1"));
    ASSERT_EQ(qx5_open_interface(0, nullptr, 0), 0);
    ASSERT_TRUE(line0.Accept());
    ASSERT_EQ(qx5_open_interface(1, nullptr, 0), 0);
    ASSERT_TRUE(line1.Accept());

    std::atomic<bool> stop{false};
    std::atomic<int64_t> longest_gap_ms{0};
    std::atomic<unsigned> cycles{0};
    // The gap between the ends of two cycles: a cycle that stalls is measured when it ends.
    std::thread task([&] {
        auto last = std::chrono::steady_clock::now();
        while (!stop) {
            qx5_can_task();
            const auto end = std::chrono::steady_clock::now();
            const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(end - last).count();
            if (gap > longest_gap_ms) longest_gap_ms = gap;
            last = end;
            ++cycles;
            qx5_sleep_ms(10);
        }
    });
    // The bus takes nothing from the runtime (line 0 is never read) while it asks: a format of
    // log 3 to 0xFFFE slots (2 MB), a read of 15 records, clock reads.
    uint8_t format[33] = {3};
    uint8_t *record = format + 1;
    record[8] = 0xFF, record[9] = 0xFF, record[10] = 0xFF, record[11] = 0xFF;
    record[12] = 0xFE, record[13] = 0xFF;
    memcpy(record + 20, R8K2_L5_EVENT_FORMAT_TEXT, 10);
    qx5_eventlog_seal(record);
    std::vector<canmsg_t> requests = MultiFrame(18, kTerminal, kPeer, Bytes(format, format + sizeof format));
    requests.push_back(DebugRecord(16, kTerminal, kPeer, {2, 0, 0, 0, 0, 0, 15}));
    for (int i = 0; i < 5; ++i) requests.push_back(DebugRecord(26, kTerminal, kPeer, {}));
    for (const canmsg_t &r : requests) ASSERT_TRUE(line0.Send(r));
    // The format is done by the worker meanwhile, whatever happens to its answer.
    EXPECT_TRUE(qx5test::WaitUntil([] { return qx5_eventlog_size(3) == 0xFFFEu; }, 60000));
    qx5_sleep_ms(3000);
    stop = true;
    task.join();
    EXPECT_LT(longest_gap_ms.load(), 2000) << "the CAN task stalled (" << cycles.load() << " cycles)";
    EXPECT_TRUE(qx5_debug_server_wait_idle(20000));
    qx5_close_interfaces();
    service.Stop();
}

// ---- the runtime as a client of another terminal ------------------------------------------------

TEST_F(DebugServer, OutsideTheLoaderItLogsInToAnnouncingNodesAndReadsTheirVariables)
{
    constexpr unsigned kOther = 60;
    qx5sim::TerminalSimOptions options;
    options.node = kOther;
    qx5sim::TerminalSim other(options);
    std::string error;
    ASSERT_TRUE(other.Start(rt.bench.LinePath(0), &error)) << error;
    ASSERT_TRUE(other.WriteValue(2, 10, 2, 0xFFFE));

    const UDINT key = (UDINT)kOther << 24 | 2u << 16 | 10u;
    EXPECT_EQ(REMOTE_READ_INT(key), 0) << "no login, nothing sent";
    rt.PeerSend(0x24, {0, 0, 0, 0, 0, 0, 0, 0}, kOther, 0xFF);
    ASSERT_TRUE(qx5test::WaitUntil([&] { return qx5_can_node_route(kOther) == 1; }));
    EXPECT_EQ(qx5_login_state(kOther), QX5_LOGIN_NONE) << "the loader application never logs in";

    qx5_can_nodes_set_loader_application(0);
    rt.PeerSend(0x24, {1, 0, 0, 0, 0, 0, 0, 0}, kOther, 0xFF);
    ASSERT_TRUE(qx5test::WaitUntil([&] { return qx5_login_state(kOther) == QX5_LOGIN_ESTABLISHED; }));
    EXPECT_EQ(other.LoginLevel(QX5_DEBUG_CLIENT_SA), 3u);
    EXPECT_EQ(qx5_node_alarm_status(kOther), 1u);

    EXPECT_EQ(REMOTE_STATUS(key), QX5_REMOTE_NEVER);
    ASSERT_TRUE(qx5test::WaitUntil([&] {
        REMOTE_READ_INT(key);
        return REMOTE_STATUS(key) == QX5_REMOTE_ANSWERED;
    }));
    EXPECT_EQ(REMOTE_READ_INT(key), -2) << "sign-extended";
    EXPECT_EQ(REMOTE_READ_UINT(key | 0), 0xFFFEu);
    EXPECT_TRUE(REMOTE_WRITE_WORD(key, 0x1234));
    uint32_t value = 0;
    ASSERT_TRUE(qx5test::WaitUntil([&] { return other.ReadValue(2, 10, 2, &value) && value == 0x1234; }));
    // A NACK "not logged in" from the node ends the login.
    ASSERT_TRUE(qx5test::WriteRecords(rt.Peer(), {DebugRecord(0xFF, QX5_DEBUG_CLIENT_SA, kOther, {4, 6, 0, 0})}));
    ASSERT_TRUE(qx5test::WaitUntil([&] { return qx5_login_state(kOther) == QX5_LOGIN_NONE; }));
    EXPECT_FALSE(REMOTE_WRITE_WORD(key, 1));
}

// ---- timers and J1939, driven tick by tick --------------------------------------------------------

class RuntimeTicks : public ::testing::Test {
protected:
    void SetUp() override
    {
        objects[0].id = 0xFEF1u << 8 | 0x21;  // PGN 0xFEF1 from node 0x21
        objects[1].id = 0xFEF2u << 8 | 0xFF;  // PGN 0xFEF2 from any node
        objects[0].j1939 = 1;
        objects[1].j1939 = 1;
        objects[0].callback = [](int, const uint8_t *, unsigned length) { last_callback_length = (int)length; };
        qx5_close_interfaces();
        ASSERT_EQ(qx5_open_interface(0, objects, 2), 0);
    }
    void TearDown() override
    {
        qx5_close_interfaces();
        qx5_can_dispatch_reset();
    }
    static void Bam(unsigned source, unsigned size, uint32_t pgn)
    {
        const canmsg_t m = CanRecord(0x18ECFF00u | source, MSG_EXT,
                                     {32, (uint8_t)size, (uint8_t)(size >> 8), (uint8_t)((size + 6) / 7), 0xFF,
                                      (uint8_t)pgn, (uint8_t)(pgn >> 8), (uint8_t)(pgn >> 16)});
        qx5_canlib_process_L2_incoming_message(0, &m);
    }
    static void Packet(unsigned source, unsigned sequence)
    {
        std::vector<unsigned char> d = {(uint8_t)sequence};
        for (int i = 0; i < 7; ++i) d.push_back((uint8_t)(sequence * 10 + i));
        const canmsg_t m = CanRecord(0x18EBFF00u | source, MSG_EXT, d);
        qx5_canlib_process_L2_incoming_message(0, &m);
    }
    static void Ticks(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) qx5_J1939_decrement_timers();
    }
    const qx5_can_rx_object_t &Object(int i)
    {
        int count = 0;
        return qx5_rx_objects(0, &count)[i];
    }

    RuntimeBench rt{RuntimeBench::Options(), false};
    qx5_can_rx_object_t objects[2] = {};
    static int last_callback_length;
};
int RuntimeTicks::last_callback_length = -1;

TEST_F(RuntimeTicks, J1939BroadcastTransfers)
{
    struct Step {
        char kind;  // B announce, P packet, T ticks
        unsigned source, value;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        uint32_t delivered;  // deliveries to object 0
    } cases[] = {
        {"in order", {{'B', 0x21, 20}, {'P', 0x21, 1}, {'P', 0x21, 2}, {'P', 0x21, 3}}, 1},
        {"a lost packet", {{'B', 0x21, 20}, {'P', 0x21, 1}, {'P', 0x21, 3}, {'P', 0x21, 2}}, 0},
        {"just inside the time-out", {{'B', 0x21, 20}, {'P', 0x21, 1}, {'T', 0, 74}, {'P', 0x21, 2}, {'T', 0, 74}, {'P', 0x21, 3}}, 1},
        {"time-out", {{'B', 0x21, 20}, {'P', 0x21, 1}, {'T', 0, 75}, {'P', 0x21, 2}, {'P', 0x21, 3}}, 0},
        {"too large", {{'B', 0x21, 1786}, {'P', 0x21, 1}}, 0},
        {"empty, at once", {{'B', 0x21, 0}}, 1},
        {"another source", {{'B', 0x22, 7}, {'P', 0x22, 1}}, 0},
    };
    for (const Case &c : cases) {
        qx5_can_dispatch_reset();
        const uint32_t before = Object(0).counter;
        for (const Step &s : c.steps) {
            if (s.kind == 'B') Bam(s.source, s.value, 0xFEF1);
            if (s.kind == 'P') Packet(s.source, s.value);
            if (s.kind == 'T') Ticks(s.value);
        }
        EXPECT_EQ(Object(0).counter - before, c.delivered) << c.name;
    }
    // The last complete transfer in order: 20 bytes of three packets, the last one cut.
    Bam(0x21, 20, 0xFEF1);
    for (unsigned k = 1; k <= 3; ++k) Packet(0x21, k);
    EXPECT_EQ(Object(0).length, 20);
    EXPECT_EQ(Object(0).data[0], 10);
    EXPECT_EQ(Object(0).data[19], 35);
    EXPECT_EQ(last_callback_length, 20);
    // A busy slot ignores a second announcement; an object for any source takes every node's.
    Bam(0x30, 8, 0xFEF2);
    Bam(0x30, 100, 0xFEF2);
    Packet(0x30, 1);
    Packet(0x30, 2);
    EXPECT_EQ(Object(1).counter, 1u);
    EXPECT_EQ(Object(1).length, 8);
    EXPECT_EQ(Object(1).last_source, 0x30);
}

TEST_F(RuntimeTicks, SingleFramesReachTheReceiveObjects)
{
    // A J1939 single-frame message of the wildcard object's PGN, any priority, from node 0x44.
    const canmsg_t j1939 = CanRecord(0x0CFEF244u, MSG_EXT, {1, 2, 3});
    qx5_canlib_process_L2_incoming_message(0, &j1939);
    EXPECT_EQ(Object(1).counter, 1u);
    EXPECT_EQ(Object(1).length, 3);
    EXPECT_EQ(Object(1).last_source, 0x44);
    // Object 0 wants its exact source.
    const canmsg_t other = CanRecord(0x18FEF122u, MSG_EXT, {9});
    qx5_canlib_process_L2_incoming_message(0, &other);
    EXPECT_EQ(Object(0).counter, 0u);
    const canmsg_t own = CanRecord(0x18FEF121u, MSG_EXT, {9});
    qx5_canlib_process_L2_incoming_message(0, &own);
    EXPECT_EQ(Object(0).counter, 1u);
    EXPECT_EQ(last_callback_length, 1);
    // A plain object compares the whole identifier.
    qx5_close_interfaces();
    qx5_can_rx_object_t plain = {};
    plain.id = 0x123;
    ASSERT_EQ(qx5_open_interface(1, &plain, 1), 0);
    const canmsg_t standard = CanRecord(0x123, 0, {5, 6});
    const canmsg_t extended = CanRecord(0x4000123, MSG_EXT, {5});
    qx5_canlib_process_L2_incoming_message(1, &extended);
    qx5_canlib_process_L2_incoming_message(1, &standard);
    int count = 0;
    const qx5_can_rx_object_t *o = qx5_rx_objects(1, &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(o->counter, 1u);
    EXPECT_EQ(o->length, 2);
}

TEST_F(RuntimeTicks, ANodeIsAliveForTheNextPeriodOnlyWhenLoggedIn)
{
    for (unsigned node : {5u, 6u}) {
        const canmsg_t m = DebugRecord(0x24, 0xFF, node, {0, 0, 0, 0, 0, 0, 0, 0});
        qx5_canlib_process_L2_incoming_message(0, &m);
    }
    rt.service.SetLogin(5, true);
    EXPECT_FALSE(qx5_is_node_alive(5)) << "not before the period ends";
    for (unsigned i = 0; i < QX5_ALIVE_PERIOD_CALLS - 1; ++i) qx5_check_alive_nodes();
    EXPECT_FALSE(qx5_is_node_alive(5));
    qx5_check_alive_nodes();
    EXPECT_TRUE(qx5_is_node_alive(5));
    EXPECT_TRUE(REMOTE_DEVICE_STATUS(5));
    EXPECT_FALSE(qx5_is_node_alive(6)) << "heard but not logged in";
    for (unsigned i = 0; i < QX5_ALIVE_PERIOD_CALLS; ++i) qx5_check_alive_nodes();
    EXPECT_FALSE(qx5_is_node_alive(5)) << "silent for a whole period";
}

TEST_F(RuntimeTicks, RequestsAsAClientGoOnlyToNodesLoggedIn)
{
    constexpr unsigned kNode = 60;
    const int peer = rt.Peer();
    ASSERT_TRUE(rt.bench.hub().WaitForConnections(0, 4, kCanGenerousMs));
    uint8_t record[32] = {0};
    EXPECT_EQ(qx5_debug_request_alarm_ack(kNode, 5), -1) << "no login";
    qx5_can_nodes_set_loader_application(0);
    const canmsg_t alive = DebugRecord(0x24, 0xFF, kNode, {0, 0, 0, 0, 0, 0, 0, 0});
    qx5_canlib_process_L2_incoming_message(0, &alive);
    std::vector<canmsg_t> got = qx5test::ReadRecords(peer, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, DebugRecord(24, kNode, QX5_DEBUG_CLIENT_SA, {}).id);
    EXPECT_EQ(Hex(Bytes(got[0].data, got[0].data + got[0].length)), "00 00 53 C7 FF 00 FF ");
    const canmsg_t challenge = DebugRecord(25, QX5_DEBUG_CLIENT_SA, kNode, {0, 0, 0x34, 0x12});
    qx5_canlib_process_L2_incoming_message(0, &challenge);
    got = qx5test::ReadRecords(peer, 1);
    ASSERT_EQ(got.size(), 1u);
    const uint8_t c[2] = {0x34, 0x12};
    const uint16_t crc = R8K2_L5_LoginResponse(c, 0, 51027);
    EXPECT_EQ(Hex(Bytes(got[0].data, got[0].data + got[0].length)),
              Hex({0, 0, 0x53, 0xC7, (uint8_t)crc, (uint8_t)(crc >> 8), 0xFF}));
    const canmsg_t granted = DebugRecord(25, QX5_DEBUG_CLIENT_SA, kNode, {3, 0, 0, 0});
    qx5_canlib_process_L2_incoming_message(0, &granted);
    ASSERT_EQ(qx5_login_state(kNode), QX5_LOGIN_ESTABLISHED);

    ASSERT_EQ(qx5_debug_request_alarm_status(kNode, 0x01020304, 1, 2, 3, 4, 5), 0);
    ASSERT_EQ(qx5_debug_request_alarm_ack(kNode, 0x0A0B0C0D), 0);
    ASSERT_EQ(qx5_debug_request_event_log(kNode, 2, 1, 0x100, 7), 0);
    ASSERT_EQ(qx5_debug_request_event_write(kNode, 3, record), 0);
    got = qx5test::ReadRecords(peer, 3 + 6);
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(Hex(Bytes(got[0].data, got[0].data + 8)), "04 03 02 01 42 03 04 05 ");
    EXPECT_EQ(Hex(Bytes(got[1].data, got[1].data + got[1].length)), "0D 0C 0B 0A ");
    EXPECT_EQ(Hex(Bytes(got[2].data, got[2].data + got[2].length)), "02 01 00 01 00 00 07 ");
    EXPECT_EQ(Hex(Bytes(got[3].data, got[3].data + got[3].length)), "00 06 21 00 03 00 00 00 ") << "33 bytes in six frames";
    // Answers to the client address are kept for the caller.
    const canmsg_t status = DebugRecord(21, QX5_DEBUG_CLIENT_SA, kNode, {4, 3, 2, 1, 1, 0, 0, 5});
    qx5_canlib_process_L2_incoming_message(0, &status);
    uint8_t answer[8] = {0};
    unsigned source = 0;
    EXPECT_EQ(qx5_debug_client_answer(21, &source, answer, sizeof answer), 8u);
    EXPECT_EQ(source, kNode);
    EXPECT_EQ(answer[7], 5);
    // The login ends when its cycle runs out without another broadcast.
    for (unsigned i = 0; i < QX5_LOGIN_CYCLE_TICKS - 1; ++i) qx5_decrement_can_timers();
    EXPECT_EQ(qx5_login_state(kNode), QX5_LOGIN_ESTABLISHED);
    qx5_canlib_process_L2_incoming_message(0, &alive);  // restarts the cycle
    for (unsigned i = 0; i < QX5_LOGIN_CYCLE_TICKS - 1; ++i) qx5_decrement_can_timers();
    EXPECT_EQ(qx5_login_state(kNode), QX5_LOGIN_ESTABLISHED);
    qx5_decrement_can_timers();
    EXPECT_EQ(qx5_login_state(kNode), QX5_LOGIN_NONE);
    EXPECT_EQ(qx5_debug_request_event_log(kNode, 2, 1, 0, 1), -1);
}

// A route follows the lines a node was heard on in the current and the previous alive period;
// heard on both, it is forwarded nowhere; silent, it keeps its last route.
TEST_F(RuntimeTicks, ARouteFollowsTheLinesANodeWasLastHeardOn)
{
    auto alive = [](int line, unsigned node) {
        const canmsg_t m = DebugRecord(0x24, 0xFF, node, {0, 0, 0, 0, 0, 0, 0, 0});
        qx5_canlib_process_L2_incoming_message(line, &m);
    };
    auto period = [] {
        for (unsigned i = 0; i < QX5_ALIVE_PERIOD_CALLS; ++i) qx5_check_alive_nodes();
    };
    alive(0, 80);
    EXPECT_EQ(qx5_can_node_route(80), 1);
    alive(1, 80);
    EXPECT_EQ(qx5_can_node_route(80), 3) << "heard on both lines";
    period();
    alive(1, 80);
    EXPECT_EQ(qx5_can_node_route(80), 3) << "line 0 still belongs to the period before";
    period();
    EXPECT_EQ(qx5_can_node_route(80), 2) << "heard only on line 1 in the last period";
    period();
    period();
    EXPECT_EQ(qx5_can_node_route(80), 2) << "silent: the last route stays";
    alive(0, kTerminal);
    alive(0, QX5_DEBUG_CLIENT_SA);
    EXPECT_EQ(qx5_can_node_route(kTerminal), 0) << "a node claiming the own address is not routed to";
    EXPECT_EQ(qx5_can_node_route(QX5_DEBUG_CLIENT_SA), 0) << "nor one claiming the client address";
}

// The runtime's requests as a client come from the client address 18 whatever the terminal's
// own address: a node that granted the login to 18 would refuse them ([PF, 6, 0]) and that NACK
// would end the login. The server answers from the own address; answers to 18 reach the client.
TEST(ClientAddress, RequestsAsAClientComeFromAddress18WhateverTheOwnAddress)
{
    constexpr unsigned kOwn = 24, kNode = 60;
    qx5sim::LocalCanServiceOptions options;
    options.node = kOwn;
    RuntimeBench rt(options);
    const int peer = rt.Peer();
    ASSERT_TRUE(rt.bench.hub().WaitForConnections(0, 4, kCanGenerousMs));
    ASSERT_EQ(qx5_own_address(0), kOwn);
    qx5_can_nodes_set_loader_application(0);
    const canmsg_t alive = DebugRecord(0x24, 0xFF, kNode, {0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(qx5test::WriteRecords(peer, {alive}));
    std::vector<canmsg_t> got = qx5test::ReadRecords(peer, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, DebugRecord(24, kNode, QX5_DEBUG_CLIENT_SA, {}).id) << "Login/1";
    ASSERT_TRUE(qx5test::WriteRecords(peer, {DebugRecord(25, QX5_DEBUG_CLIENT_SA, kNode, {3, 0, 0, 0})}));
    ASSERT_TRUE(qx5test::WaitUntil([] { return qx5_login_state(kNode) == QX5_LOGIN_ESTABLISHED; }));

    uint8_t record[32] = {0};
    ASSERT_EQ(qx5_debug_request_event_write(kNode, 3, record), 0);
    ASSERT_EQ(qx5_debug_request_alarm_status(kNode, 1, 0, 0, 0, 0, 9), 0);
    got = qx5test::ReadRecords(peer, 7);
    ASSERT_EQ(got.size(), 7u);
    for (const canmsg_t &f : got) EXPECT_EQ((uint32_t)f.id & 0xFF, QX5_DEBUG_CLIENT_SA) << std::hex << f.id;
    EXPECT_EQ(got[0].id, DebugRecord(18, kNode, QX5_DEBUG_CLIENT_SA, {}).id);
    EXPECT_EQ(got[6].id, DebugRecord(20, kNode, QX5_DEBUG_CLIENT_SA, {}).id);
    // The node's answer to the client address is taken although the terminal is 24.
    ASSERT_TRUE(qx5test::WriteRecords(peer, {DebugRecord(21, QX5_DEBUG_CLIENT_SA, kNode, {1, 0, 0, 0, 2, 0, 0, 9})}));
    ASSERT_TRUE(qx5test::WaitUntil([] { return qx5_debug_client_answer(21, nullptr, nullptr, 0) == 8; }));
    // A request to 18 is not this terminal's; one to 24 is answered from 24.
    rt.service.SetLogin(kPeer, true);
    rt.PeerSend(26, {}, kPeer, QX5_DEBUG_CLIENT_SA);
    rt.PeerSend(26, {}, kPeer, kOwn);
    for (;;) {
        got = qx5test::ReadRecords(peer, 1);
        ASSERT_EQ(got.size(), 1u);
        if ((((uint32_t)got[0].id >> 8) & 0xFF) == kPeer) break;
    }
    EXPECT_EQ(got[0].id, DebugRecord(27, kPeer, kOwn, {}).id) << "the clock of 24, and nothing from 18 before it";
    EXPECT_EQ(qx5_login_state(kNode), QX5_LOGIN_ESTABLISHED);
}

// A runtime of the bench in a process of its own: the second terminal on the bus, with the same
// address (the block of the same local CAN service). It reads and dispatches until killed.
// The process is this test program started again with kSecondRuntime set in its environment, not
// a forked copy, since its server starts a thread (qx5test::ThisProgram).
const char kSecondRuntime[] = "QX5_TEST_SECOND_RUNTIME";

class SecondRuntime : public ::testing::Environment {
  public:
    void SetUp() override
    {
        if (getenv(kSecondRuntime) == nullptr) return;
        if (qx5_open_interface(0, nullptr, 0) != 0 || qx5_open_interface(1, nullptr, 0) != 0) _exit(3);
        printf("ready\n");
        fflush(stdout);
        for (;;) {
            qx5_can_task();
            qx5_sleep_ms(10);
        }
    }
};
::testing::Environment *const second_runtime = ::testing::AddGlobalTestEnvironment(new SecondRuntime);

// Every runtime has address 18: two of them on one bus. A NACK from 18 to 18 (and a request from
// 18 to 18, whose NACK [0, 0, 0] is such a frame) must not start an exchange of NACKs between
// them that never ends: a NACK is never answered, so at most one frame follows from each.
TEST(TwoTerminals, ANackBetweenTwoRuntimesOfOneAddressIsNeverAnswered)
{
    qx5test::VirtualBench bench(0, false);
    R8K2_LOG_SetLogFilePath((bench.root() + "/marlin.log").c_str());
    qx5sim::LocalCanServiceOptions options;
    options.node = 18;
    qx5sim::LocalCanService service(options);
    ASSERT_TRUE(service.Start(bench.LinePath(0)));
    setenv(kSecondRuntime, "1", 1);
    qx5test::ChildProcess other({qx5test::ThisProgram(), "--gtest_filter=TwoTerminals.*"});
    unsetenv(kSecondRuntime);
    std::string line;
    while (!(line = other.ReadLine()).empty() && line != "ready") continue;  // its console lines
    ASSERT_EQ(line, "ready");
    RuntimeBench::StartInProcessRuntime();
    std::atomic<bool> stop{false};
    std::thread task([&] {
        while (!stop) {
            qx5_can_task();
            qx5_sleep_ms(10);
        }
    });
    const int peer = bench.OpenPeer(0);
    // The service, both runtimes and the peer.
    ASSERT_TRUE(bench.hub().WaitForConnections(0, 4, kCanGenerousMs));
    struct Case {
        const char *name;
        canmsg_t frame;
        unsigned at_most;
    } cases[] = {
        {"a NACK", DebugRecord(0xFF, 18, 18, {4, 6, 0, 0}), 0},
        {"an answer", DebugRecord(5, 18, 18, {3, 0, 0, 0, 1}), 0},
        {"a request from the own address: one NACK from each runtime", DebugRecord(26, 18, 18, {}), 2},
    };
    for (const Case &c : cases) {
        const uint64_t before = bench.hub().Stats(0).frames;
        ASSERT_TRUE(qx5test::WriteRecords(peer, {c.frame}));
        qx5_sleep_ms(1500);
        // Frames the runtimes sent in reply: everything after the frame of the case.
        const uint64_t after = bench.hub().Stats(0).frames - before - 1;
        EXPECT_LE(after, c.at_most) << c.name;
        const std::vector<canmsg_t> seen = qx5test::ReadRecords(peer, 100, 100);
        EXPECT_LE(seen.size(), c.at_most) << c.name;
        for (const canmsg_t &f : seen) EXPECT_EQ(Hex(Bytes(f.data, f.data + f.length)), "00 00 00 00 ") << c.name;
    }
    stop = true;
    task.join();
    EXPECT_EQ(other.Stop(SIGKILL), -1);
    qx5_close_interfaces();
    service.Stop();
}

TEST_F(RuntimeTicks, RemoteReadSlotsAgeAndTimeOut)
{
    const UDINT key = 70u << 24 | 3u << 16 | 4u;
    REMOTE_READ_DINT(key);
    EXPECT_EQ(REMOTE_STATUS(key), QX5_REMOTE_NEVER);
    for (unsigned i = 0; i < QX5_REMOTE_REQUEST_TICKS; ++i) qx5_decrement_can_timers();
    EXPECT_EQ(REMOTE_STATUS(key), QX5_REMOTE_NEVER) << "just inside the request time-out";
    qx5_decrement_can_timers();
    EXPECT_EQ(REMOTE_STATUS(key), QX5_REMOTE_TIMEOUT);
    const uint8_t answer[8] = {3, 4, 0, 0, 0x78, 0x56, 0x34, 0x12};
    qx5_remote_read_answer(70, answer, 8);
    EXPECT_EQ(REMOTE_STATUS(key), QX5_REMOTE_ANSWERED);
    EXPECT_EQ(REMOTE_READ_DINT(key), 0x12345678);
    qx5_remote_read_answer(70, answer, 8);  // the read above asked again
    for (unsigned i = 0; i < QX5_REMOTE_FRESH_AGE; ++i) qx5_decrement_can_timers();
    EXPECT_EQ(REMOTE_STATUS(key), QX5_REMOTE_ANSWERED);
    qx5_decrement_can_timers();
    EXPECT_EQ(REMOTE_STATUS(key), QX5_REMOTE_STALE);
    EXPECT_EQ(REMOTE_STATUS(key + 1), QX5_REMOTE_NEVER) << "a key without a slot";
}

// ---- the CAN interface: shared block, bus-off, sending -------------------------------------------

TEST(CanInterface, TheSharedBlockInItsThreeLayouts)
{
    // The older sizes are tried smallest first, so a 268-byte block is taken by its first 68 bytes:
    // neither old layout has a version word or a command byte.
    struct Case {
        qx5sim::ShmLayout layout;
        size_t size;
        int command_byte_after;  // what the bench reads at the command byte's offset
    } cases[] = {{qx5sim::ShmLayout::kCurrent, qx5_can_shm_page_size(), 0},
                 {qx5sim::ShmLayout::kOld68, QX5_CAN_SHM_OLD_SIZE, 0 /* beyond the block */},
                 {qx5sim::ShmLayout::kOld268, QX5_CAN_SHM_OLD_SIZE, 7}};
    for (const Case &c : cases) {
        qx5sim::LocalCanServiceOptions options = RuntimeBench::Options();
        options.layout = c.layout;
        options.node = 18;
        qx5test::TempDir dir;
        qx5test::ScopedTerminalRoot root(dir.path());
        qx5sim::LocalCanService service(options);
        std::string error;
        ASSERT_TRUE(service.Start("", &error)) << error;
        for (size_t i = QX5_CAN_SHM_COUNTERS; i < QX5_CAN_SHM_LAYOUT_VERSION; ++i) service.SetByte(i, 0xA5);
        service.SetByte(QX5_CAN_SHM_UPDATE_CMD, 7);
        qx5_common_init_interface();
        EXPECT_EQ(qx5_shm_can_size, c.size);
        for (size_t i = QX5_CAN_SHM_COUNTERS; i < QX5_CAN_SHM_LAYOUT_VERSION; ++i)
            EXPECT_EQ(service.Byte(i), 0) << "counters and flags cleared, byte " << i;
        EXPECT_EQ(service.Byte(QX5_CAN_SHM_UPDATE_CMD), c.command_byte_after)
            << "only the current layout has the command byte";
        EXPECT_FALSE(qx5test::FileExists(dir.file("usr/apps/etc/can0.conf"))) << "addresses as expected";
        qx5_gui_watchdog = 1;
        qx5_CanWatchdog();
        EXPECT_EQ(service.AliveCounter(), 1u);
        qx5_CanWatchdog();
        EXPECT_EQ(service.AliveCounter(), 1u) << "the display cycle has not run since";
        qx5_close_interfaces();
    }
}

TEST(CanInterface, AnUnexpectedAddressRewritesThatInterfacesConfiguration)
{
    qx5test::TempDir dir;
    qx5test::ScopedTerminalRoot root(dir.path());
    qx5test::MakeDirs(dir.file("usr/apps/etc"));
    qx5test::MakeDirs(dir.file("etc"));
    qx5sim::LocalCanServiceOptions options;
    options.node = 18;
    qx5sim::LocalCanService service(options);
    ASSERT_TRUE(service.Start(""));
    service.SetOwnAddress(0, 17);
    qx5_common_init_interface();
    EXPECT_EQ(qx5test::ReadFile(dir.file("usr/apps/etc/can0.conf")), "[CAN0]\nbitrate=250\nSA=18\n");
    EXPECT_EQ(qx5test::ReadFile(dir.file("etc/can0.conf")), "[CAN0]\nbitrate=250\nSA=18\n");
    EXPECT_FALSE(qx5test::FileExists(dir.file("usr/apps/etc/can1.conf")));
    qx5_close_interfaces();
    EXPECT_EQ(qx5_set_can_param(1, 250, 18), 0);
    qx5test::WriteFile(dir.file("etc/can1.conf"), "");
    ASSERT_EQ(chmod(dir.file("etc").c_str(), 0500), 0);
    EXPECT_EQ(qx5_set_can_param(1, 500, 20), getuid() == 0 ? 0 : QX5_CAN_PARAM_FILE_ERROR);
    chmod(dir.file("etc").c_str(), 0700);
}

TEST(CanInterface, BusOffFollowsTheLastRecordOfARead)
{
    RuntimeBench rt(RuntimeBench::Options(), false);
    const canmsg_t status = CanRecord(CAN_STATUS_RECORD_ID, MSG_BUSOFF, {});
    struct Case {
        const char *name;
        bool status_last;
        int busoff;
    } cases[] = {{"status record last", true, 1}, {"frames after the status record", false, 0}};
    unsigned first = 5;
    for (const Case &c : cases) {
        std::vector<canmsg_t> records;
        for (unsigned n = first; n < first + 3; ++n) records.push_back(DebugRecord(0x24, 0xFF, n, {0, 0, 0, 0, 0, 0, 0, 0}));
        records.insert(c.status_last ? records.end() : records.begin(), status);
        for (const canmsg_t &r : records) ASSERT_TRUE(rt.bench.hub().Inject(0, r));
        // Read until the last record has had its effect (a fault would let this run out and fail).
        const bool last_seen = qx5test::WaitUntil([&] {
            qx5_CanRxAllRead();
            return c.status_last ? qx5_can_check_busoff(0) == 1 && qx5_can_node_route(first + 2) != 0
                                 : qx5_can_node_route(first + 2) != 0;
        });
        EXPECT_TRUE(last_seen) << c.name;
        for (unsigned n = first; n < first + 3; ++n) EXPECT_EQ(qx5_can_node_route(n), 1) << c.name << " node " << n;
        EXPECT_EQ(qx5_can_check_busoff(0), c.busoff) << c.name;
        first += 3;
    }
}

TEST(CanInterface, SendingChoosesTheFrameFormatFromTheIdentifier)
{
    RuntimeBench rt(RuntimeBench::Options(), false);
    const int peer = rt.Peer();
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(qx5_send_canmsg(0, 0x7FF, 2, data), 0);
    EXPECT_EQ(qx5_send_canmsg(0, 0x800, 8, data), 0);
    EXPECT_EQ(qx5_send_canmsg(0, 0xFFFFFFFF, 1, data), 0);
    EXPECT_EQ(qx5_send_canmsg(0, 0x100, 9, data), QX5_CAN_SEND_REFUSED);
    EXPECT_EQ(qx5_send_canmsg(2, 0x100, 1, data), QX5_CAN_SEND_REFUSED);
    const std::vector<canmsg_t> got = qx5test::ReadRecords(peer, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].flags & MSG_EXT, 0);
    EXPECT_EQ(got[0].id, 0x7FFu);
    EXPECT_EQ(got[0].length, 2);
    EXPECT_EQ(got[1].flags & MSG_EXT, MSG_EXT);
    EXPECT_EQ(got[1].id, 0x800u);
    EXPECT_EQ(got[2].id, 0x1FFFFFFFu) << "the three highest bits cleared";
}

// can-service-sim, a process of its own, and the runtime in this one: they meet through the key
// file below the terminal root, and the runtime's frames pass the login the service granted.
TEST(CanServiceProgram, TheRuntimeAttachesTheBlockOfTheServiceProgram)
{
    const std::string bin = QX5_SIM_BIN_DIR;
    std::string err;
    const auto help = qx5test::RunCommand({bin + "/can-service-sim", "--help"}, "", &err);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("usage: can-service-sim", 0), 0u) << help.output;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--layout", "100"}, {"--node", "0"}, {"--line", "2"}, {"--bitrate"}, {"--what"}}) {
        std::vector<std::string> argv = {bin + "/can-service-sim", "--root", "/nonexistent"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(qx5test::RunCommand(argv, "", &err).status, 1) << args[0];
    }

    qx5test::VirtualBench bench(0, false);
    R8K2_LOG_SetLogFilePath((bench.root() + "/marlin.log").c_str());
    qx5test::ChildProcess service({bin + "/can-service-sim", "--root", bench.root(), "--node", "18", "--layout", "268"});
    ASSERT_EQ(service.ReadLine(), "ready");
    ASSERT_TRUE(qx5test::FileExists(bench.root() + QX5_CAN_SHM_KEY_FILE));
    ASSERT_EQ(qx5_open_interface(0, nullptr, 0), 0);
    EXPECT_EQ(qx5_shm_can_size, QX5_CAN_SHM_OLD_SIZE);
    EXPECT_EQ(qx5_own_address(0), 18);
    // A client logs in with the service, and the runtime then serves it.
    const int client = bench.OpenPeer(0);
    ASSERT_TRUE(bench.hub().WaitForConnections(0, 3, kCanGenerousMs));
    ASSERT_TRUE(qx5test::WriteRecords(client, {DebugRecord(24, 18, kPeer, {1, 0, 0x53, 0xC7, 0, 0, 0})}));
    std::vector<canmsg_t> got = qx5test::ReadRecords(client, 1);
    ASSERT_EQ(got.size(), 1u);
    const uint8_t challenge[2] = {got[0].data[2], got[0].data[3]};
    const uint16_t crc = R8K2_L5_LoginResponse(challenge, 1, 51027);
    ASSERT_TRUE(qx5test::WriteRecords(
        client, {DebugRecord(24, 18, kPeer, {1, 0, 0x53, 0xC7, (uint8_t)crc, (uint8_t)(crc >> 8), 0xFF})}));
    got = qx5test::ReadRecords(client, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].data[0], 0) << "granted";
    ASSERT_TRUE(qx5test::WaitUntil([] { return qx5_is_login_granted(kPeer) == 1; }));
    ASSERT_TRUE(qx5test::WriteRecords(client, {DebugRecord(26, 18, kPeer, {})}));
    ASSERT_TRUE(qx5test::WaitUntil([&] {
        qx5_CanRxAllRead();
        return qx5test::ReadRecords(client, 1, 10).size() == 1;
    }));
    qx5_gui_watchdog = 1;
    qx5_CanWatchdog();
    EXPECT_EQ(service.Stop(SIGTERM), 0);
    EXPECT_EQ(service.ReadLine(), "alive 1");
    qx5_close_interfaces();
    qx5_can_dispatch_reset();
    EXPECT_FALSE(qx5test::FileExists(bench.root() + QX5_CAN_SHM_KEY_FILE)) << "removed with its block";
}

}  // namespace

namespace {

// Only the read of class 254 (the address table) is open to a node that has not logged in: every
// other request whose first data byte is 254 gets the not-logged-in NACK, whatever it asks.
TEST_F(DebugServer, WithoutALoginAFirstByte254OpensOnlyTheAddressTableRead)
{
    rt.service.SetLogin(kPeer, false);
    const uint32_t r_base = QX5_AREA_BASE + 3 * QX5_AREA_STRIDE;
    struct Case {
        const char *name;
        unsigned pf;
        Bytes request;
    } cases[] = {
        {"raw read", 0, {254, 0, 0, 0, 1}},
        {"raw write", 2, {254, 0, 0, 0, 0xAB}},
        {"write of class 254", 6, {254, 0, 0, 0, 1}},
        {"write of class 254 with four bytes", 6, {254, 3, 0, 0, 1, 2, 3, 4}},
        {"watch list read", 8, {254}},
        {"watch list set", 10, {254, 1, 6, 0, 0}},
        {"event log read", 16, {254, 0, 0, 0, 0, 0, 1}},
        {"event log format", 18, {254, 2, 33, 0, 1, 2, 3, 4}},
        {"alarm read", 20, {254, 0, 0, 0, 0, 0, 0, 0}},
        {"clock read", 26, {254}},
        {"clock write", 28, {254, 1, 2, 3, 4, 5, 6, 7}},
        {"array command", 30, {254, 3, 0, 0, 0, 0, 0, 0}},
        {"reset", 32, {254}},
        {"alarm acknowledgement", 34, {254, 9, 9, 9}},
        {"unknown request", 40, {254}},
    };
    for (const Case &c : cases) {
        rt.PeerSend(c.pf, c.request);
        char expected[32];
        snprintf(expected, sizeof expected, "255: %02X 06 00 00 ", c.pf);
        EXPECT_EQ(rt.PeerAnswer(), expected) << c.name;
    }
    // The one request open to it: the address table.
    rt.PeerSend(4, {254, 3, 0, 0, 4});
    EXPECT_EQ(rt.PeerAnswer(), "5: FE 03 00 00 " + Hex({(uint8_t)r_base, (uint8_t)(r_base >> 8), (uint8_t)(r_base >> 16),
                                                       (uint8_t)(r_base >> 24)}));
}

}  // namespace
