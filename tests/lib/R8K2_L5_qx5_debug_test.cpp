// The debug-protocol client: login, logout, probes, reset and memory arrays, against the
// simulated terminal and controller on the virtual bus, and frame by frame through record files.
#include "R8K2_L5_qx5_debug.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_L3_api.h"
#include "R8K2_L4_qx5_debug.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_can_test_support.h"
#include "qx5_debug_test_support.h"
#include "qx5_kbt_memory.h"
#include "qx5_terminal_sim.h"
#include "qx5_virtual_bench.h"

namespace {

using qx5test::DebugFrame;
using qx5test::kCanGenerousMs;
using qx5test::kMaster;
using qx5test::RecordScript;

// Exercises the level-5 debug calls two ways: L5Playback replays scripted frames through record
// files so each request frame and each answer case is checked byte by byte, while L5Bench runs the
// same calls against simulated terminals, a simulated controller and a scripted node on a virtual
// bus. A playback test builds a RecordScript of expected transmits and canned receives, makes the
// calls under a PlaybackRun, then calls Finish and expects zero Stops, which the tests read as
// every sent frame matching the script. Both fixtures set the login parameters in SetUp and again
// in TearDown, because several tests change them and the setting outlives a test. Argument tests
// use an empty script, so any frame sent would register as a stop.
constexpr unsigned kNode = 0x20;
// The library and the reference calculation must use this same pair, or the second login frame
// built by Login2 will not match what the library sends.
constexpr unsigned kLicense = 1, kCustomer = 51027;

// The first login frame, from kMaster to kNode at PF 24, with the response bytes left zero; the
// library is expected to send exactly these bytes.
const R8K2_L2_CAN_MsgData_t kLogin1 = DebugFrame(24, kNode, kMaster, {0x01, 0x00, 0x53, 0xC7, 0, 0, 0});

// Builds the second login frame for the challenge c0, c1 taken from the node's first answer: the
// reference response goes low byte first into bytes 4 and 5, followed by 0xFF.
R8K2_L2_CAN_MsgData_t Login2(uint8_t c0, uint8_t c1)
{
    const uint16_t crc = qx5test::ReferenceLoginResponse(c0, c1, kLicense, kCustomer);
    return DebugFrame(24, kNode, kMaster, {0x01, 0x00, 0x53, 0xC7, (uint8_t)crc, (uint8_t)(crc >> 8), 0xFF});
}

// An answer as the node sends it: source and destination are swapped relative to the request
// frames, so kMaster is the destination here.
R8K2_L2_CAN_MsgData_t FromNode(unsigned pf, std::vector<uint8_t> data) { return DebugFrame(pf, kMaster, kNode, data); }

// Points the library log at a file in the test's own directory and sets verbose level 1.
void QuietLog(const std::string &root)
{
    R8K2_LOG_SetLogFilePath((root + "/marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);
}

// Checks the table-driven CRC against a fixed value for "abc", against an empty input, and against
// the bitwise reference for random inputs.
TEST(L5Crc, TableAgreesWithTheBitwiseDefinition)
{
    const uint8_t abc[3] = {'a', 'b', 'c'};
    EXPECT_EQ(R8K2_L5_CRC16(R8K2_L5_CRC16_INIT, abc, 3), 0xFECF);
    // With a length of zero the start value must come back unchanged, whatever it is.
    EXPECT_EQ(R8K2_L5_CRC16(0x1234, abc, 0), 0x1234) << "no bytes, no change";
    // A fixed seed makes each run use the same inputs, so a failing round can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        // Lengths run from 0 to 39, so empty inputs are covered among the random ones too.
        std::vector<uint8_t> bytes(random() % 40);
        for (auto &b : bytes) b = (uint8_t)random();
        EXPECT_EQ(R8K2_L5_CRC16(R8K2_L5_CRC16_INIT, bytes.data(), bytes.size()), qx5test::ReferenceCrc16(bytes))
            << "round " << round;
    }
    const uint8_t challenge[2] = {0x9A, 0x3C};
    // The login response is checked with a license and customer other than the fixtures' pair, so
    // the two parameters are really used.
    EXPECT_EQ(R8K2_L5_LoginResponse(challenge, 7, 0xBEEF), qx5test::ReferenceLoginResponse(0x9A, 0x3C, 7, 0xBEEF));
}

// ---- frame by frame, through record files -----------------------------------------------------

class L5Playback : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The terminal root below must exist before the library looks for its etc directory.
        QuietLog(dir.path());
        qx5test::MakeDirs(dir.file("usr/apps/etc"));
        R8K2_L5_SetLoginParameters(kLicense, kCustomer);
    }
    // Restores the parameters some tests change, since the library keeps them across tests.
    void TearDown() override { R8K2_L5_SetLoginParameters(kLicense, kCustomer); }

    qx5test::TempDir dir;
    // Declared after dir, so dir is built first and its path exists when the root is set;
    // destruction runs in reverse.
    qx5test::ScopedTerminalRoot root{dir.path()};
};

// Each case runs twice on the same script, once through R8K2_L5_Login and once through the
// exchange call, each under its own PlaybackRun.
TEST_F(L5Playback, LoginAnswersOfEveryKind)
{
    struct Case {
        const char *name;
        RecordScript script;
        R8K2_ERR_t login;     // R8K2_L5_Login
        R8K2_ERR_t exchange;  // R8K2_L5_GetEndiannessAndUserLevelFromQx5Login
        // On success Login returns the granted level itself (5, 2 or 4 here); on every failure
        // both calls leave level at -1 and byte_order at 1, and a denial differs only in the
        // exchange's code, -123 against Login's -80.
        int level, byte_order;
    } cases[] = {
        {"granted, little-endian",
         RecordScript().Tx(kLogin1).Rx(FromNode(25, {0, 0, 0x9A, 0x3C})).Tx(Login2(0x9A, 0x3C)).Rx(FromNode(25, {5, 0, 0, 0})),
         5, 0, 5, 0},
        {"granted, big-endian",
         RecordScript().Tx(kLogin1).Rx(FromNode(25, {0, 0, 1, 2})).Tx(Login2(1, 2)).Rx(FromNode(25, {2, 0xFF, 0, 0})), 2, 0,
         2, 1},
        {"denied", RecordScript().Tx(kLogin1).Rx(FromNode(25, {0, 0, 1, 2})).Tx(Login2(1, 2)).Rx(FromNode(25, {0, 0, 0, 0})),
         -80, -123, -1, 1},
        {"Login/1 answer of 3 bytes", RecordScript().Tx(kLogin1).Rx(FromNode(25, {0, 0, 1})), -80, -80, -1, 1},
        {"Login/1 answer of 5 bytes", RecordScript().Tx(kLogin1).Rx(FromNode(25, {0, 0, 1, 2, 3})), -80, -80, -1, 1},
        {"Login/1 refused", RecordScript().Tx(kLogin1).Rx(FromNode(0xFF, {24, 8, 0, 0})), -80, -80, -1, 1},
        {"Login/1 unanswered", RecordScript().Tx(kLogin1).RxTimeout(), -80, -80, -1, 1},
        {"Login/2 answer of 5 bytes",
         RecordScript().Tx(kLogin1).Rx(FromNode(25, {0, 0, 1, 2})).Tx(Login2(1, 2)).Rx(FromNode(25, {3, 0, 0, 0, 0})), -80,
         -80, -1, 1},
        {"Login/2 unanswered", RecordScript().Tx(kLogin1).Rx(FromNode(25, {0, 0, 1, 2})).Tx(Login2(1, 2)).RxTimeout(), -80,
         -80, -1, 1},
        {"foreign frames pass by",
         RecordScript()
             .Tx(kLogin1)
             .Rx(DebugFrame(25, kMaster, kNode + 1, {9, 9, 9, 9}))
             .Rx(DebugFrame(25, kMaster + 1, kNode, {9, 9, 9, 9}))
             .Rx(FromNode(25, {0, 0, 1, 2}))
             .Tx(Login2(1, 2))
             .Rx(FromNode(25, {4, 0, 0, 0})),
         4, 0, 4, 0},
    };
    // Cases cover wrong answer lengths (3 and 5 bytes instead of 4), a refusal frame at PF 0xFF,
    // timeouts, and frames from another node or to another master, which must be skipped rather
    // than taken as the answer.
    for (auto &c : cases) {
        {
            // The inner block ends this run before the second one opens on the same directory.
            qx5test::PlaybackRun run(dir, c.script);
            // Starting at 99 shows that the call writes the level even when it fails, since the
            // failing cases expect -1.
            int level = 99;
            EXPECT_EQ(R8K2_L5_Login(kNode, &level), c.login) << c.name;
            EXPECT_EQ(level, c.level) << c.name;
            run.Finish();
            EXPECT_EQ(run.Stops(), 0) << c.name << ": frames differ from the script";
        }
        qx5test::PlaybackRun run(dir, c.script);
        // byte_order is only checked here; a second answer whose second byte is 0xFF yields 1, as
        // the big-endian case shows.
        int level = 99, byte_order = 99;
        EXPECT_EQ(R8K2_L5_GetEndiannessAndUserLevelFromQx5Login(kNode, &byte_order, &level), c.exchange) << c.name;
        EXPECT_EQ(level, c.level) << c.name;
        EXPECT_EQ(byte_order, c.byte_order) << c.name;
        run.Finish();
        EXPECT_EQ(run.Stops(), 0) << c.name << ": frames differ from the script";
    }
}

// Parameter and argument errors must be caught before any frame goes out, so the script is empty.
TEST_F(L5Playback, LoginParametersAreCheckedAtLogin)
{
    qx5test::PlaybackRun run(dir, RecordScript());
    int level = 0, order = 0;
    // The setter takes out-of-range values without complaint; a license or customer of 0x10000 is
    // only rejected with -70 when a login is attempted.
    R8K2_L5_SetLoginParameters(0x10000, kCustomer);
    EXPECT_EQ(R8K2_L5_GetEndiannessAndUserLevelFromQx5Login(kNode, &order, &level), -70);
    R8K2_L5_SetLoginParameters(kLicense, 0x10000);
    EXPECT_EQ(R8K2_L5_GetEndiannessAndUserLevelFromQx5Login(kNode, &order, &level), -70);
    // The customer is still 0x10000 here, and the endianness-only call reports the failed login as
    // -80.
    EXPECT_EQ(R8K2_L5_GetEndiannessFromQx5Login(kNode, &order), -80);
    EXPECT_EQ(R8K2_L5_Login(0, &level), -80);
    // Node 254 is out of range for the exchange and gives -64 before any parameter check matters.
    EXPECT_EQ(R8K2_L5_GetEndiannessAndUserLevelFromQx5Login(254, &order, &level), -64);
    // A null level pointer gives -3.
    EXPECT_EQ(R8K2_L5_Login(kNode, nullptr), -3);
    run.Finish();
    EXPECT_EQ(run.Stops(), 0) << "nothing was sent";
}

// Request frames carry the class, then the offset in three bytes low first, then the data (write,
// PF 6) or the length (read, PF 4); answers at PF 7 and 5 echo class and offset. For example
// offset 0x123456 becomes 0x56, 0x34, 0x12.
TEST_F(L5Playback, MemoryArrayFrames)
{
    struct Case {
        const char *name;
        RecordScript script;
        bool write;
        unsigned memory_class, offset;
        std::vector<uint8_t> data;  // written, or expected read
        // Writes fail with -82 unless the echo matches class, offset and data exactly, and with
        // -66 on a refusal at PF 0xFF; reads fail with -70 on too few data bytes and -1 when no
        // matching answer arrives.
        R8K2_ERR_t result;
    } cases[] = {
        {"write echoed", RecordScript().Tx(DebugFrame(6, kNode, kMaster, {2, 0, 1, 0, 0x11, 0x22})).Rx(FromNode(7, {2, 0, 1, 0, 0x11, 0x22})),
         true, 2, 0x100, {0x11, 0x22}, 0},
        {"write echo differs", RecordScript().Tx(DebugFrame(6, kNode, kMaster, {2, 0, 1, 0, 0x11, 0x22})).Rx(FromNode(7, {2, 0, 1, 0, 0x11, 0x23})),
         true, 2, 0x100, {0x11, 0x22}, -82},
        {"write echo of another offset", RecordScript().Tx(DebugFrame(6, kNode, kMaster, {3, 4, 5, 6, 9})).Rx(FromNode(7, {3, 4, 5, 7, 9})),
         true, 3, 0x060504, {9}, -82},
        {"write echo too short", RecordScript().Tx(DebugFrame(6, kNode, kMaster, {2, 0, 0, 0, 1, 2})).Rx(FromNode(7, {2, 0, 0, 0, 1})),
         true, 2, 0, {1, 2}, -82},
        {"write refused", RecordScript().Tx(DebugFrame(6, kNode, kMaster, {2, 0, 0, 0, 1})).Rx(FromNode(0xFF, {6, 9, 2, 0})),
         true, 2, 0, {1}, -66},
        {"read", RecordScript().Tx(DebugFrame(4, kNode, kMaster, {12, 0x56, 0x34, 0x12, 4})).Rx(FromNode(5, {12, 0x56, 0x34, 0x12, 1, 2, 3, 4})),
         false, 12, 0x123456, {1, 2, 3, 4}, 0},
        {"read answer too short", RecordScript().Tx(DebugFrame(4, kNode, kMaster, {2, 0, 0, 0, 4})).Rx(FromNode(5, {2, 0, 0, 0, 1, 2, 3})),
         false, 2, 0, {0xEE, 0xEE, 0xEE, 0xEE}, -70},
        {"read answer without its echo", RecordScript().Tx(DebugFrame(4, kNode, kMaster, {2, 0, 0, 0, 1})).Rx(FromNode(5, {2})).RxTimeout(),
         false, 2, 0, {0xEE}, -1},
        // Late answers to earlier requests name another offset or class: they are not this answer.
        {"read after a late answer", RecordScript().Tx(DebugFrame(4, kNode, kMaster, {2, 0x10, 0, 0, 2})).Rx(FromNode(5, {2, 0x0C, 0, 0, 9, 9})).Rx(FromNode(5, {2, 0x10, 0, 0, 5, 6})),
         false, 2, 0x10, {5, 6}, 0},
        {"read with only a late answer", RecordScript().Tx(DebugFrame(4, kNode, kMaster, {2, 0, 0, 0, 1})).Rx(FromNode(5, {3, 0, 0, 0, 7})).RxTimeout(),
         false, 2, 0, {0xEE}, -1},
        {"read answer longer than asked", RecordScript().Tx(DebugFrame(4, kNode, kMaster, {32, 0, 0, 0, 2})).Rx(FromNode(5, {32, 0, 0, 0, 7, 8, 9, 10})),
         false, 32, 0, {7, 8}, 0},
        {"read unanswered", RecordScript().Tx(DebugFrame(4, kNode, kMaster, {1, 0, 0, 0, 1})).RxTimeout(), false, 1, 0, {0xEE}, -1},
    };
    // In the "read after a late answer" case the first answer names offset 0x0C instead of 0x10
    // and is skipped; only the second is copied.
    for (auto &c : cases) {
        qx5test::PlaybackRun run(dir, c.script);
        if (c.write) {
            EXPECT_EQ(R8K2_L5_WriteArray(kNode, c.memory_class, c.offset, (unsigned)c.data.size(), c.data.data()), c.result)
                << c.name;
        } else {
            // Four spare bytes filled with 0xEE show any write past the asked length, and on
            // failure the expected data is 0xEE too, so a failed read must leave the buffer
            // untouched.
            std::vector<uint8_t> buffer(c.data.size() + 4, 0xEE);
            EXPECT_EQ(R8K2_L5_ReadArray(kNode, c.memory_class, c.offset, (unsigned)c.data.size(), buffer.data()), c.result)
                << c.name;
            // An answer longer than asked, as in class 32, still copies only the asked length.
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.data.size()), c.data) << c.name;
            for (size_t i = c.data.size(); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << c.name << ": past the length";
        }
        run.Finish();
        EXPECT_EQ(run.Stops(), 0) << c.name << ": frames differ from the script";
    }
}

// Classes 129 and 130 bypass the debug frames and go out as controller frames on IDs 0x40 and
// 0x41, with the node argument used as the controller unit.
TEST_F(L5Playback, ControllerClassesGoToTheControllerProtocol)
{
    // Builds a plain frame with the given identifier, as the controller protocol uses.
    const auto kbt = [](unsigned id, std::vector<uint8_t> d) { return qx5test::CanFrame(0, id, d); };
    RecordScript script;
    // The offset 0x1234 travels low byte first as 0x34, 0x12; the read answer repeats the four
    // request bytes and appends the two data bytes, while the one-byte write is padded to eight
    // bytes and echoed whole.
    script.Tx(kbt(0x40, {0x3F, 0x22, 0x34, 0x12}))
        .Rx(kbt(0x41, {0x3F, 0x22, 0x34, 0x12, 0xAB, 0xCD}))
        .Tx(kbt(0x40, {0x0F, 0x91, 0x00, 0x00, 0xAA, 0, 0, 0}))
        .Rx(kbt(0x41, {0x0F, 0x91, 0x00, 0x00, 0xAA, 0, 0, 0}));
    qx5test::PlaybackRun run(dir, script);
    uint8_t buffer[2] = {0, 0};
    EXPECT_EQ(R8K2_L5_ReadArray(3, 130, 0x1234, 2, buffer), 0);
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(buffer[1], 0xCD);
    const uint8_t aa = 0xAA;
    EXPECT_EQ(R8K2_L5_WriteArray(0, 129, 0, 1, &aa), 0);
    run.Finish();
    EXPECT_EQ(run.Stops(), 0) << "frames differ from the script";
}

// Every case is evaluated while the array is built, so all calls run before Finish and with no
// frame expected.
TEST_F(L5Playback, ArgumentsAreCheckedBeforeAnythingIsSent)
{
    qx5test::PlaybackRun run(dir, RecordScript());
    uint8_t b[8] = {0};
    uint32_t out = 0;
    struct Case {
        const char *name;
        // Lengths 0 and 5 are rejected while other tests use 1 to 4; offsets must fit in 24 bits
        // for debug classes and below 0x10000 for controller classes, nodes 0 and 254 and
        // controller unit 16 are refused, and the array command accepts neither class 4 nor
        // command 2.
        R8K2_ERR_t result, expected;
    } cases[] = {
        {"read length 0", R8K2_L5_ReadArray(kNode, 2, 0, 0, b), -70},
        {"read length 5", R8K2_L5_ReadArray(kNode, 2, 0, 5, b), -70},
        {"read class 13", R8K2_L5_ReadArray(kNode, 13, 0, 1, b), -81},
        {"read class 255", R8K2_L5_ReadArray(kNode, 255, 0, 1, b), -81},
        {"read node 0", R8K2_L5_ReadArray(0, 2, 0, 1, b), -64},
        {"read node 254", R8K2_L5_ReadArray(254, 2, 0, 1, b), -64},
        {"read offset 2^24", R8K2_L5_ReadArray(kNode, 2, 0x1000000, 1, b), -70},
        {"read no buffer", R8K2_L5_ReadArray(kNode, 2, 0, 1, nullptr), -3},
        {"write class 300", R8K2_L5_WriteArray(kNode, 300, 0, 1, b), -81},
        {"write length 5", R8K2_L5_WriteArray(kNode, 2, 0, 5, b), -70},
        {"write offset 2^24", R8K2_L5_WriteArray(kNode, 2, 0x1000000, 1, b), -70},
        {"write no data", R8K2_L5_WriteArray(kNode, 2, 0, 1, nullptr), -3},
        {"controller unit 16", R8K2_L5_ReadArray(16, 130, 0, 1, b), -64},
        {"controller offset 0x10000", R8K2_L5_WriteArray(1, 130, 0x10000, 1, b), -70},
        {"controller no buffer", R8K2_L5_ReadArray(1, 254, 0, 1, nullptr), -3},
        {"logout node 0", R8K2_L5_Logout(0), -64},
        {"reset node 254", R8K2_L5_ResetDevice(254), -64},
        {"array command class 4", R8K2_L5_MemArrayCmd(kNode, 4, 1, 0, &out), -81},
        {"array command 2", R8K2_L5_MemArrayCmd(kNode, 2, 2, 0, &out), -70},
        {"array command node 0", R8K2_L5_MemArrayCmd(0, 2, 1, 0, &out), -64},
        {"probe without result", R8K2_L5_LoginParallelProbe(nullptr), -3},
    };
    for (const auto &c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
    run.Finish();
    EXPECT_EQ(run.Stops(), 0) << "nothing was sent";
}

// ---- event-log records, and the checks of the event-log, alarm and clock calls ----------------

TEST(L5EventRecord, FieldsDecode)
{
    // Bytes 0 to 3 hold the time, 4 to 7 the AGUID, 8 the transition, 9 the SA and 10 to 29 ten
    // words, leaving 30 and 31 for the CRC.
    uint8_t r[32] = {0x21, 0x2A, 0x00, 0x60, 0x44, 0x33, 0x22, 0x11, 0x0B, 0x27};
    // Each word is stored low byte first, so word i reads as 0xA000 plus i + 1; word 0 is 0xA001
    // and word 9 is 0xA00A.
    for (int i = 0; i < 10; ++i) r[10 + 2 * i] = (uint8_t)(i + 1), r[11 + 2 * i] = 0xA0;
    // The CRC is written after each change to the record, here and after r[2] below, so every
    // later getter sees a record whose CRC matches.
    ASSERT_EQ(R8K2_L5_SetEventLogCRC16(r), 0);
    struct tm t;
    ASSERT_EQ(R8K2_L5_GetEventLogTimeStruct(r, &t), 0);
    EXPECT_EQ(t.tm_year + 1900, 2021);
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 1);
    EXPECT_EQ(t.tm_hour, 12);
    EXPECT_EQ(t.tm_min, 0);
    EXPECT_EQ(t.tm_sec, 0);
    r[2] = 0x7F;  // seconds field 31, minutes 3
    ASSERT_EQ(R8K2_L5_SetEventLogCRC16(r), 0);
    ASSERT_EQ(R8K2_L5_GetEventLogTimeStruct(r, &t), 0);
    // Field 31 gives 62 seconds, so the seconds field counts two-second steps, and a value past 59
    // is passed through rather than rejected.
    EXPECT_EQ(t.tm_sec, 62);
    EXPECT_EQ(t.tm_min, 3);
    uint8_t high = 0, low = 0, sa = 0, aguid[4] = {0};
    ASSERT_EQ(R8K2_L5_GetEventLogTransition(r, &high, &low), 0);
    EXPECT_EQ(high, 2);
    EXPECT_EQ(low, 3);
    ASSERT_EQ(R8K2_L5_GetEventLogSa(r, &sa), 0);
    EXPECT_EQ(sa, 0x27);
    ASSERT_EQ(R8K2_L5_GetEventLogAGUID(r, aguid), 0);
    // The AGUID comes back in stored byte order, not reversed.
    EXPECT_EQ(std::vector<uint8_t>(aguid, aguid + 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    uint16_t words[10] = {0};
    // The words buffer length must be exactly 20 bytes; 18 and 22 both give -115.
    EXPECT_EQ(R8K2_L5_GetEventLogWords(r, words, 18), -115);
    EXPECT_EQ(R8K2_L5_GetEventLogWords(r, words, 22), -115);
    ASSERT_EQ(R8K2_L5_GetEventLogWords(r, words, 20), 0);
    EXPECT_EQ(words[0], 0xA001);
    EXPECT_EQ(words[9], 0xA00A);

    uint16_t crc = 0;
    ASSERT_EQ(R8K2_L5_GetEventLogCRC16(r, &crc), 0);
    std::vector<uint8_t> covered(r, r + 30);
    // The CRC covers bytes 0 to 29, so flipping any one bit of them must make the check fail with
    // -114.
    EXPECT_EQ(crc, qx5test::ReferenceCrc16(covered));
    for (int i = 0; i < 30; ++i) {
        uint8_t changed[32];
        memcpy(changed, r, 32);
        changed[i] ^= 0x10;
        EXPECT_EQ(R8K2_L5_GetEventLogCRC16(changed, &crc), -114) << "byte " << i;
    }

    // The header starts with two little-endian words, size and count; the last index reported is
    // size minus one, so 100 gives 99.
    uint8_t header[24] = {100, 0, 0, 0, 250, 0, 0, 0};
    uint32_t last = 0, count = 0;
    ASSERT_EQ(R8K2_L5_GetSizeAndCountFromEventLogInfo(header, &last, &count), 0);
    EXPECT_EQ(last, 99u);
    EXPECT_EQ(count, 250u);
    // A size of zero yields a last index of 0 rather than wrapping below zero.
    header[0] = 0;
    ASSERT_EQ(R8K2_L5_GetSizeAndCountFromEventLogInfo(header, &last, &count), 0);
    EXPECT_EQ(last, 0u) << "an empty log has nothing to dump";

    struct Case {
        const char *name;
        R8K2_ERR_t result;
    } nulls[] = {
        {"info", R8K2_L5_GetSizeAndCountFromEventLogInfo(nullptr, &last, &count)},
        {"size", R8K2_L5_GetSizeAndCountFromEventLogInfo(header, nullptr, &count)},
        {"crc record", R8K2_L5_GetEventLogCRC16(nullptr, &crc)},
        {"crc out", R8K2_L5_GetEventLogCRC16(r, nullptr)},
        {"time", R8K2_L5_GetEventLogTimeStruct(r, nullptr)},
        {"transition", R8K2_L5_GetEventLogTransition(r, &high, nullptr)},
        {"sa", R8K2_L5_GetEventLogSa(nullptr, &sa)},
        {"words", R8K2_L5_GetEventLogWords(r, nullptr, 20)},
        {"aguid", R8K2_L5_GetEventLogAGUID(r, nullptr)},
    };
    // Each getter rejects a null record or output pointer with -3.
    for (const auto &c : nulls) EXPECT_EQ(c.result, -3) << c.name;
}

TEST_F(L5Playback, EventLogAlarmAndClockArgumentsAreCheckedBeforeAnythingIsSent)
{
    qx5test::PlaybackRun run(dir, RecordScript());
    // The buffer holds a header and 56 records, so the 56-record read is rejected by the count
    // limit, not by the buffer size.
    std::vector<uint8_t> b(24 + 56 * 32);
    uint8_t s = 0, before = 0, after = 0;
    uint32_t clock[2] = {0, 0};
    struct Case {
        const char *name;
        R8K2_ERR_t result, expected;
    } cases[] = {
        {"read node 0", R8K2_L5_ReadEventLog(0, 0, 0, 0, 1, b.data()), -64},
        {"read log 8", R8K2_L5_ReadEventLog(kNode, 8, 0, 0, 1, b.data()), -83},
        {"read seek 6", R8K2_L5_ReadEventLog(kNode, 0, 6, 0, 1, b.data()), -70},
        {"read 56 records", R8K2_L5_ReadEventLog(kNode, 0, 0, 0, 56, b.data()), -70},
        {"read no buffer", R8K2_L5_ReadEventLog(kNode, 0, 0, 0, 1, nullptr), -3},
        {"format log 8", R8K2_L5_FormatEventLog(kNode, 8, 0, 100), -83},
        {"format size 0xFFFF", R8K2_L5_FormatEventLog(kNode, 0, 0, 0xFFFF), -84},
        {"format node 254", R8K2_L5_FormatEventLog(254, 0, 0, 100), -64},
        {"dump node 0", R8K2_L5_DumpEventLogToBinaryFile(0, 0, "x"), -64},
        {"alarm direction 3", R8K2_L5_ReadAlarmStatus(kNode, 1, 3, 0, 0, 0, 0, &s), -70},
        {"alarm status 16", R8K2_L5_ReadAlarmStatus(kNode, 1, 0, 16, 0, 0, 0, &s), -70},
        {"alarm priority 256", R8K2_L5_ReadAlarmStatus(kNode, 1, 0, 0, 256, 0, 0, &s), -70},
        {"alarm group 256", R8K2_L5_ReadAlarmStatus(kNode, 1, 0, 0, 0, 256, 0, &s), -70},
        {"alarm request 256", R8K2_L5_ReadAlarmStatus(kNode, 1, 0, 0, 0, 0, 256, &s), -70},
        {"alarm no out", R8K2_L5_ReadAlarmStatus(kNode, 1, 0, 0, 0, 0, 0, nullptr), -3},
        {"ack no before", R8K2_L5_AlarmAck(kNode, 1, nullptr, &after), -3},
        {"ack no after", R8K2_L5_AlarmAck(kNode, 1, &before, nullptr), -3},
        {"ack node 254", R8K2_L5_AlarmAck(254, 1, &before, &after), -64},
        {"clock no out", R8K2_L5_ReadDateTime(kNode, nullptr), -3},
        {"clock write node 0", R8K2_L5_WriteDateTime(0, clock), -64},
        {"clock write no words", R8K2_L5_WriteDateTime(kNode, nullptr), -3},
    };
    // Log numbers stop below 8 (-83), seek value 6 and 56 records are rejected, a format size of
    // 0xFFFF gives -84, and alarm fields are limited to direction below 3, status below 16 and
    // priority, group and request below 256.
    for (const auto &c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
    run.Finish();
    EXPECT_EQ(run.Stops(), 0) << "nothing was sent";
}

// Logout sends an empty PF 24 frame and expects an empty PF 25 answer, reset sends PF 32 and waits
// for nothing, and the array command sends PF 30 with command, class and a four-byte value low
// first.
TEST_F(L5Playback, LogoutResetAndArrayCommandFrames)
{
    RecordScript script;
    script.Tx(DebugFrame(24, kNode, kMaster, {}))
        .Rx(FromNode(25, {}))
        .Tx(DebugFrame(32, kNode, kMaster, {}))
        .Tx(DebugFrame(30, kNode, kMaster, {1, 3, 0x78, 0x56, 0x34, 0x12, 0, 0}))
        .Rx(FromNode(31, {1, 3, 0xEF, 0xBE, 0xAD, 0xDE, 0, 0}))
        .Tx(DebugFrame(30, kNode, kMaster, {0, 9, 0, 0, 0, 0, 0, 0}))
        .Rx(FromNode(31, {0, 2, 0, 0, 0, 0, 0, 0}))
        .Tx(DebugFrame(30, kNode, kMaster, {0, 9, 0, 0, 0, 0, 0, 0}))
        .Rx(FromNode(0xFF, {30, 255, 0, 0}));
    qx5test::PlaybackRun run(dir, script);
    EXPECT_EQ(R8K2_L5_Logout(kNode), 0);
    EXPECT_EQ(R8K2_L5_ResetDevice(kNode), 0);
    uint32_t out = 0;
    // The value comes back from bytes 2 to 5 of the PF 31 answer, low byte first, giving
    // 0xDEADBEEF.
    EXPECT_EQ(R8K2_L5_MemArrayCmd(kNode, 3, 1, 0x12345678, &out), 0);
    EXPECT_EQ(out, 0xDEADBEEFu);
    // A null output is accepted when no value is wanted; the answer names class 2 instead of 9, so
    // the echo check fails.
    EXPECT_EQ(R8K2_L5_MemArrayCmd(kNode, 9, 0, 0, nullptr), -82) << "echo of another array";
    // A refusal at PF 0xFF gives -66.
    EXPECT_EQ(R8K2_L5_MemArrayCmd(kNode, 9, 0, 0, nullptr), -66);
    run.Finish();
    EXPECT_EQ(run.Stops(), 0) << "frames differ from the script";
}

// A short answer never passes for a whole one: the zeros of the receive buffer are no value.
TEST_F(L5Playback, ShortAnswersFail)
{
    // The command answers are 2 and 7 bytes of the 8 the command needs.
    RecordScript script;
    script.Tx(DebugFrame(30, kNode, kMaster, {1, 3, 0, 0, 0, 0, 0, 0}))
        .Rx(FromNode(31, {1, 3}))
        .Tx(DebugFrame(30, kNode, kMaster, {1, 3, 0, 0, 0, 0, 0, 0}))
        .Rx(FromNode(31, {1, 3, 0xEF, 0xBE, 0xAD, 0xDE, 0}))
        .Tx(DebugFrame(16, kNode, kMaster, {2, 0, 0, 0, 0, 0, 1}))
        // A header and 20 bytes of a record: 44 bytes in 7 frames.
        .Rx(FromNode(17, {0, 7, 44, 0, 10, 0, 0, 0}));
    // An event-log answer spans frames: frame 0 holds its index, the frame count, the byte total
    // low first and four data bytes, and each later frame its index and seven bytes, so 44 bytes
    // need 4 + 6 * 7 and seven frames.
    for (unsigned k = 1; k < 7; ++k) script.Rx(FromNode(17, {(uint8_t)k, 1, 2, 3, 4, 5, 6, 7}));
    qx5test::PlaybackRun run(dir, script);
    uint32_t out = 0x55555555;
    EXPECT_EQ(R8K2_L5_MemArrayCmd(kNode, 3, 1, 0, &out), -70) << "two bytes of eight";
    EXPECT_EQ(R8K2_L5_MemArrayCmd(kNode, 3, 1, 0, &out), -70) << "seven bytes of eight";
    // Neither short answer may touch out; 0x55555555 would be overwritten by any made-up value.
    EXPECT_EQ(out, 0x55555555u) << "no value made up";
    std::vector<uint8_t> buffer(24 + 32);
    // One record needs 24 + 32 = 56 bytes, so 44 arrived bytes are a record cut short and give
    // -70.
    EXPECT_EQ(R8K2_L5_ReadEventLog(kNode, 2, 0, 0, 1, buffer.data()), -70) << "a record cut short";
    run.Finish();
    EXPECT_EQ(run.Stops(), 0) << "frames differ from the script";
}

// A node that sends a frame of a multi-frame answer twice (as after an acknowledgement it missed)
// fails the read: the repeated bytes would otherwise be taken into the answer twice.
TEST_F(L5Playback, ARepeatedFrameOfAMultiFrameAnswerFailsTheRead)
{
    RecordScript script;
    script.Tx(DebugFrame(16, kNode, kMaster, {2, 0, 0, 0, 0, 0, 1}))
        // A header and one record: 56 bytes in 9 frames; frame 3 comes twice.
        .Rx(FromNode(17, {0, 9, 56, 0, 10, 0, 0, 0}));
    // Nine frames are announced, but after frames 1, 2 and 3 the script sends 3 again and then
    // nothing more.
    for (unsigned k : {1u, 2u, 3u, 3u}) script.Rx(FromNode(17, {(uint8_t)k, 1, 2, 3, 4, 5, 6, 7}));
    qx5test::PlaybackRun run(dir, script);
    std::vector<uint8_t> buffer(24 + 32);
    // The read stops at the repeated frame with -69 instead of waiting for the frames that were
    // announced.
    EXPECT_EQ(R8K2_L5_ReadEventLog(kNode, 2, 0, 0, 1, buffer.data()), -69);
    run.Finish();
    EXPECT_EQ(run.Stops(), 0) << "nothing read after the repeated frame";
}

// ---- against the simulated terminal and controller on the virtual bus -------------------------

class L5Bench : public ::testing::Test {
protected:
    void SetUp() override
    {
        QuietLog(bench.root());
        // The library sends as kMaster, the address the terminals see in their login tables.
        ASSERT_EQ(R8K2_L4_SetSAMaster(kMaster), 0);
        R8K2_L5_SetLoginParameters(kLicense, kCustomer);
    }
    void TearDown() override { R8K2_L5_SetLoginParameters(kLicense, kCustomer); }
    // Options for a terminal at the given node, the rest at their defaults.
    static qx5sim::TerminalSimOptions At(unsigned node)
    {
        qx5sim::TerminalSimOptions options;
        options.node = (uint8_t)node;
        return options;
    }
    // A terminal, attached before the test talks to it.
    qx5sim::TerminalSim &Terminal(qx5sim::TerminalSimOptions options)
    {
        // unique_ptr keeps each terminal at a fixed address, so the returned reference stays valid
        // when the vector grows.
        terminals.emplace_back(new qx5sim::TerminalSim(options));
        std::string error;
        EXPECT_TRUE(terminals.back()->Start(bench.LinePath(), &error)) << error;
        // One connection is the library's own, plus one for each terminal attached so far.
        EXPECT_TRUE(bench.hub().WaitForConnections(0, 1 + (unsigned)terminals.size(), kCanGenerousMs));
        return *terminals.back();
    }

    qx5test::VirtualBench bench;
    std::vector<std::unique_ptr<qx5sim::TerminalSim>> terminals;
};

TEST_F(L5Bench, LoginReadWriteLogout)
{
    qx5sim::TerminalSimOptions options = At(kNode);
    options.big_endian = true;
    options.user_level = 7;
    qx5sim::TerminalSim &terminal = Terminal(options);
    uint8_t b[4] = {0};
    // Without a login the terminal refuses memory access with -66.
    EXPECT_EQ(R8K2_L5_ReadArray(kNode, 2, 0, 1, b), -66) << "no login yet";

    int level = 0, order = 0;
    // Login returns the granted level, here the terminal's configured 7, and also writes it into
    // level.
    ASSERT_EQ(R8K2_L5_Login(kNode, &level), 7);
    EXPECT_EQ(level, 7);
    EXPECT_EQ(terminal.LoginLevel(kMaster), 7u);
    ASSERT_EQ(R8K2_L5_GetEndiannessFromQx5Login(kNode, &order), 0);
    EXPECT_EQ(order, 1);

    ASSERT_TRUE(terminal.WriteValue(2, 64000, 4, 0x11223344));
    ASSERT_EQ(R8K2_L5_ReadArray(kNode, 2, 64000, 4, b), 0);
    // The terminal stores the value big-endian, and ReadArray hands back its bytes as stored,
    // without reordering.
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44})) << "the terminal's byte order";
    const uint8_t w[3] = {0xA0, 0xB1, 0xC2};
    // 15997 + 3 ends exactly at 16000, while 15998 + 3 would pass it, so the next write is refused
    // with -66.
    ASSERT_EQ(R8K2_L5_WriteArray(kNode, 3, 15997, 3, w), 0);
    uint8_t stored[3] = {0};
    ASSERT_TRUE(terminal.Read(3, 15997, stored, 3));
    EXPECT_EQ(memcmp(stored, w, 3), 0);
    EXPECT_EQ(R8K2_L5_WriteArray(kNode, 3, 15998, 3, w), -66) << "beyond the area";
    EXPECT_EQ(R8K2_L5_ReadArray(kNode, 7, 0, 1, b), -66) << "a class the terminal has not";

    ASSERT_EQ(R8K2_L5_MemArrayCmd(kNode, 2, R8K2_L5_MEM_ARRAY_SAVE, 0, nullptr), 0);
    // The save command is recorded by the terminal as one entry.
    EXPECT_EQ(terminal.ArrayCommands(), std::vector<unsigned>{0x102});

    ASSERT_EQ(R8K2_L5_Logout(kNode), 0);
    EXPECT_EQ(terminal.LoginLevel(kMaster), 0u);
    // After logout, access is refused again.
    EXPECT_EQ(R8K2_L5_WriteArray(kNode, 3, 0, 1, w), -66) << "logged out";
}

// A session recorded against the terminal has the protocol's frames, and replays without it.
TEST_F(L5Bench, ARecordedSessionReplaysWithoutTheTerminal)
{
    Terminal(At(kNode));
    const std::string rec = bench.root() + "/session.rec";
    // The session runs twice, live and then replayed, so its expectations must hold both times; a
    // default terminal grants level 3.
    const auto session = [] {
        int level = 0;
        uint8_t b[4] = {0};
        const uint8_t w[4] = {4, 3, 2, 1};
        EXPECT_EQ(R8K2_L5_Login(kNode, &level), 3);
        EXPECT_EQ(R8K2_L5_WriteArray(kNode, 2, 0x000100, 4, w), 0);
        EXPECT_EQ(R8K2_L5_ReadArray(kNode, 2, 0x000100, 4, b), 0);
        EXPECT_EQ(b[0], 4);
        EXPECT_EQ(R8K2_L5_Logout(kNode), 0);
    };
    // The bus is closed and reopened with recording started so the whole session lands in the
    // record file.
    ASSERT_EQ(R8K2_L2_Close(), 0);
    ASSERT_EQ(R8K2_L3_StartRecord(rec.c_str()), 0);
    ASSERT_EQ(R8K2_L2_Open("0", 250), 0);
    ASSERT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
    session();
    ASSERT_EQ(R8K2_L2_Close(), 0);
    R8K2_L3_StopRecordAndPlayback();

    std::vector<std::string> lines;
    std::string text = qx5test::ReadFile(rec);
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
        lines.push_back(text.substr(pos, end - pos));
    // Ten lines: two login exchanges, a write with its echo, a read with its answer, and the
    // logout pair.
    ASSERT_EQ(lines.size(), 10u) << text;
    EXPECT_EQ(lines[0], "TX       : 1 : 1B182012 : 7 : 01 00 53 C7 00 00 00");
    ASSERT_EQ(lines[1].rfind("RX       : 1 : 1B191220 : 4 : 00 00 ", 0), 0u) << lines[1];
    // The challenge is the terminal's choice, so it is read back from the recording at the columns
    // after "00 00 " and the expected second login frame is rebuilt from it.
    const uint8_t c0 = (uint8_t)std::stoul(lines[1].substr(36, 2), nullptr, 16);
    const uint8_t c1 = (uint8_t)std::stoul(lines[1].substr(39, 2), nullptr, 16);
    const uint16_t crc = qx5test::ReferenceLoginResponse(c0, c1, kLicense, kCustomer);
    char login2[80];
    snprintf(login2, sizeof login2, "TX       : 1 : 1B182012 : 7 : 01 00 53 C7 %02X %02X FF", crc & 0xFF, crc >> 8);
    EXPECT_EQ(lines[2], login2);
    EXPECT_EQ(lines[3], "RX       : 1 : 1B191220 : 4 : 03 00 00 00");
    EXPECT_EQ(lines[4], "TX       : 1 : 1B062012 : 8 : 02 00 01 00 04 03 02 01");
    EXPECT_EQ(lines[5], "RX       : 1 : 1B071220 : 8 : 02 00 01 00 04 03 02 01");
    EXPECT_EQ(lines[6], "TX       : 1 : 1B042012 : 5 : 02 00 01 00 04");
    EXPECT_EQ(lines[7], "RX       : 1 : 1B051220 : 8 : 02 00 01 00 04 03 02 01");
    EXPECT_EQ(lines[8], "TX       : 1 : 1B182012 : 0 :");
    EXPECT_EQ(lines[9], "RX       : 1 : 1B191220 : 0 :");

    // The replay runs from the file after the bus was closed, and must send the same frames in the
    // same order.
    qx5test::PlaybackRun run(rec);
    session();
    run.Finish();
    EXPECT_EQ(run.Stops(), 0) << "the replay differs from the recording";
}

TEST_F(L5Bench, ALoginWithTheWrongCustomerIsDenied)
{
    qx5sim::TerminalSim &terminal = Terminal(At(kNode));
    // The terminal keeps its default customer, so the response computed with 1234 does not match.
    R8K2_L5_SetLoginParameters(kLicense, 1234);
    int level = 0, order = 0;
    EXPECT_EQ(R8K2_L5_Login(kNode, &level), -80);
    EXPECT_EQ(level, -1);
    EXPECT_EQ(R8K2_L5_GetEndiannessAndUserLevelFromQx5Login(kNode, &order, &level), -123);
    // Both calls made one login attempt each, so the terminal counts two denials.
    EXPECT_EQ(terminal.Counters().logins_denied, 2u);
    EXPECT_EQ(terminal.LoginLevel(kMaster), 0u);
}

TEST_F(L5Bench, ASilentNodeEndsEveryExchangeAtItsDeadline)
{
    qx5sim::TerminalSim &terminal = Terminal(At(kNode));
    int level = 0;
    ASSERT_EQ(R8K2_L5_Login(kNode, &level), 3);
    // With the terminal silent each call must give up at its own deadline rather than block.
    terminal.SetSilent(true);
    uint8_t b[4] = {0};
    EXPECT_EQ(R8K2_L5_ReadArray(kNode, 2, 0, 4, b), -1);
    EXPECT_EQ(R8K2_L5_WriteArray(kNode, 2, 0, 4, b), -1);
    // A login that gets no answer gives -80, as in the playback cases.
    EXPECT_EQ(R8K2_L5_Login(kNode, &level), -80);
}

TEST_F(L5Bench, ResetEndsTheLogin)
{
    qx5sim::TerminalSim &terminal = Terminal(At(kNode));
    int level = 0;
    ASSERT_EQ(R8K2_L5_Login(kNode, &level), 3);
    ASSERT_EQ(R8K2_L5_ResetDevice(kNode), 0);
    // The terminal takes the loader's frames in order: the reset comes before the read.
    uint8_t b[1];
    // The read after the reset is refused because the reset dropped the login.
    EXPECT_EQ(R8K2_L5_ReadArray(kNode, 2, 0, 1, b), -66);
    EXPECT_EQ(terminal.Counters().resets, 1u);
}

TEST_F(L5Bench, TheProbeMarksExactlyTheNodesThatAnswer)
{
    for (unsigned node : {5u, 200u, 253u}) {
        qx5sim::TerminalSimOptions options = At(node);
        // The wrong customer makes node 200 deny a login, yet it still answers the probe and must
        // be marked.
        options.customer_ID = node == 200 ? 1234 : kCustomer;  // answers, though it would not grant
        Terminal(options);
    }
    // The controller does not speak the debug protocol, so it must not appear among the answering
    // nodes.
    qx5sim::KbtMemoryOptions controller;  // speaks only the controller protocol
    qx5sim::KbtMemorySim kbt(controller);
    ASSERT_TRUE(kbt.Start(bench.LinePath()));
    // The library, three terminals and the controller make five connections.
    ASSERT_TRUE(bench.hub().WaitForConnections(0, 5, kCanGenerousMs));
    R8K2_L5_LoginParallelProbeResult_t result;
    // Filling with 0xEE forces the probe to write every one of the 256 entries.
    memset(&result, 0xEE, sizeof result);
    ASSERT_EQ(R8K2_L5_LoginParallelProbe(&result), 0);
    for (unsigned n = 0; n < 256; ++n)
        EXPECT_EQ(result.answered[n], (n == 5 || n == 200 || n == 253) ? 1 : 0) << "node " << n;
    R8K2_L5_SetLoginParameters(0x10000, kCustomer);
    // The probe checks the login parameters just as a login does, rejecting a license of 0x10000
    // with -70.
    EXPECT_EQ(R8K2_L5_LoginParallelProbeWithLoginParams(&result), -70);
}

// A node of the test's own on the virtual bus: it answers each event-log read of the loader
// (PF 16) with the multi-frame message that answer gives for the request's record count, and
// falls silent after 50 answers (a dump that goes on asking ends then).
class ScriptedLogNode {
public:
    // Opens its own peer line and answers from a thread until destroyed; after 50 answers it stays
    // silent, so a dump that keeps asking ends at a timeout.
    ScriptedLogNode(qx5test::VirtualBench &bench, std::function<std::vector<uint8_t>(unsigned nrec)> answer)
        : fd_(bench.OpenPeer(0)), answer_(std::move(answer))
    {
        // The library and this peer make two connections.
        EXPECT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
        thread_ = std::thread([this] {
            // stop_ is checked after each read, so the destructor's join returns only once
            // ReadRecords comes back.
            while (!stop_) {
                const std::vector<canmsg_t> got = qx5test::ReadRecords(fd_, 1, 50);
                if (got.empty()) continue;
                const canmsg_t &r = got[0];
                // Only a PF 16 request to kNode from kMaster with seven data bytes is answered;
                // byte 6 is the record count passed to answer.
                if ((uint32_t)r.id != qx5test::DebugRecord(16, kNode, kMaster, {}).id || r.length != 7) continue;
                // answered_ is only touched on this thread, so it needs no atomic.
                if (++answered_ <= 50) Send(answer_(r.data[6]));
            }
        });
    }
    // Stops the thread before the members it uses go away.
    ~ScriptedLogNode()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void Send(const std::vector<uint8_t> &m)
    {
        // The first frame carries 4 data bytes and each later one 7, so (size + 9) / 7 frames
        // suffice: 56 bytes give 9 frames, 4 + 8 * 7 = 60; an empty message still gets one frame.
        const unsigned frames = ((unsigned)m.size() + 9) / 7;
        std::vector<uint8_t> f = {0, (uint8_t)frames, (uint8_t)m.size(), (uint8_t)(m.size() >> 8)};
        // Messages shorter than four bytes fit entirely in the first frame.
        size_t done = std::min<size_t>(4, m.size());
        f.insert(f.end(), m.begin(), m.begin() + done);
        std::vector<canmsg_t> out = {qx5test::DebugRecord(17, kMaster, kNode, f)};
        for (unsigned k = 1; k < frames; ++k) {
            // The last frame carries only what is left, never padding.
            const size_t n = std::min<size_t>(7, m.size() - done);
            f = {(uint8_t)k};
            f.insert(f.end(), m.begin() + done, m.begin() + done + n);
            out.push_back(qx5test::DebugRecord(17, kMaster, kNode, f));
            done += n;
        }
        // All frames go out in one call, in index order.
        EXPECT_TRUE(qx5test::WriteRecords(fd_, out));
    }

    int fd_;
    std::function<std::vector<uint8_t>(unsigned)> answer_;
    std::atomic<bool> stop_{false};
    unsigned answered_ = 0;
    std::thread thread_;
};

// The information header of an event-log read: size, count, argument, next slot, kept, returned.
std::vector<uint8_t> LogHeader(uint32_t size, uint32_t count, uint32_t returned)
{
    std::vector<uint8_t> h(24, 0);
    // Words are written low byte first in the order size, count, argument, next slot, kept,
    // returned; with size 10 and count 3 the next slot is 3.
    const uint32_t words[6] = {size, count, 0, count % size, count, returned};
    for (int w = 0; w < 6; ++w)
        for (int i = 0; i < 4; ++i) h[4 * w + i] = (uint8_t)(words[w] >> (8 * i));
    return h;
}

// A dump counts the records that arrived, not the ones the answer's header claims: a batch whose
// header names its three records but that carries one fails the dump, and no line of zeros
// stands in for the missing records.
TEST_F(L5Bench, ADumpAnswerShorterThanItsHeaderClaimsFailsTheDump)
{
    // Each case answers with a header claiming three records but carries only min(nrec,
    // records_sent) of them, each record filled with 0xA0 plus its index.
    struct Case {
        const char *name;
        unsigned records_sent;  // of the three the header claims
        R8K2_ERR_t result;
        size_t lines;
    } cases[] = {{"whole", 3, 0, 3}, {"one record of three", 1, -70, 0}, {"no record", 0, -70, 0}};
    for (const Case &c : cases) {
        // The lambda holds c by reference; the node is destroyed at the end of each pass, before c
        // changes.
        ScriptedLogNode node(bench, [&c](unsigned nrec) {
            std::vector<uint8_t> m = LogHeader(10, 3, nrec);
            for (unsigned r = 0; r < std::min(nrec, c.records_sent); ++r)
                for (unsigned i = 0; i < 32; ++i) m.push_back((uint8_t)(0xA0 + r));
            return m;
        });
        const std::string path = bench.root() + "/dump.txt";
        EXPECT_EQ(R8K2_L5_DumpEventLogToBinaryFile(kNode, 2, path.c_str()), c.result) << c.name;
        const std::string text = qx5test::ReadFile(path);
        // A zero-filled record in the file would mean missing records were made up.
        EXPECT_EQ(text.find("0000000000000000"), std::string::npos) << c.name << ": a made-up record\n" << text;
        size_t lines = 0;
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ++lines;
        // The file holds one line beside the records, so a full dump has four lines and a failed
        // one only one.
        EXPECT_EQ(lines, c.lines + 1) << c.name << ":\n" << text;
    }
    // A header naming a log larger than any format makes starts no endless series of reads.
    ScriptedLogNode huge(bench, [](unsigned nrec) { return LogHeader(0xFFFFFFFFu, 0xFFFFFFF0u, nrec); });
    // The header claims far more records than any format can hold, and the dump must give up with
    // -70 instead of reading on.
    EXPECT_EQ(R8K2_L5_DumpEventLogToBinaryFile(kNode, 2, (bench.root() + "/huge.txt").c_str()), -70);
}

TEST_F(L5Bench, ControllerAreasThroughTheArrayCalls)
{
    qx5sim::KbtMemoryOptions options;
    options.unit = 3;
    // The controller sits at unit 3, which the array calls take in the node argument.
    qx5sim::KbtMemorySim kbt(options);
    ASSERT_TRUE(kbt.Start(bench.LinePath()));
    ASSERT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
    const uint8_t w[4] = {1, 2, 3, 4};
    for (unsigned memory_class : {128u, 136u, 139u, 143u, 254u}) {
        // 0xFFFC with four bytes ends exactly at the 0x10000 limit for controller offsets.
        ASSERT_EQ(R8K2_L5_WriteArray(3, memory_class, 0xFFFC, 4, w), 0) << memory_class;
        uint8_t stored[4] = {0}, read[4] = {0};
        // The bytes are checked in the controller's own memory, not only through the library.
        ASSERT_TRUE(kbt.Read(memory_class, 0xFFFC, stored, 4)) << memory_class;
        EXPECT_EQ(memcmp(stored, w, 4), 0) << memory_class;
        ASSERT_EQ(R8K2_L5_ReadArray(3, memory_class, 0xFFFC, 4, read), 0) << memory_class;
        EXPECT_EQ(memcmp(read, w, 4), 0) << memory_class;
    }
    uint8_t b[1];
    // No unit 4 is on the bus, so the read runs to its deadline and gives -1.
    EXPECT_EQ(R8K2_L5_ReadArray(4, 130, 0, 1, b), -1) << "no unit 4";
}

}  // namespace
