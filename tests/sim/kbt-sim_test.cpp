// The kbt-sim program: a controller that runs its application (the memory protocol) or its boot
// loader, and passes from one to the other as a real one does.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_L4_KBT.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_can_test_support.h"
#include "qx5_child_process.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_test_paths.h"

namespace {

const std::string kKbtSim = std::string(QX5_SIM_BIN_DIR) + "/kbt-sim";

TEST(KbtSimProgram, HelpAndBadArguments)
{
    std::string err;
    const auto help = qx5test::RunCommand({kKbtSim, "--help"}, "", &err);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("usage: kbt-sim", 0), 0u) << help.output;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--unit", "16"}, {"--node", "0"}, {"--node", "128"}, {"--line", "x"}, {"--reset-ms"}, {"--delay-ms", "1"}, {"--what"},
             {"--timing", "fast"}}) {
        std::vector<std::string> argv = {kKbtSim, "--root", "/nonexistent"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(qx5test::RunCommand(argv, "", &err).status, 2) << args[0];
        EXPECT_NE(err.find("usage: kbt-sim"), std::string::npos) << args[0];
    }
    const auto bad_ini = qx5test::RunCommand({kKbtSim, "--root", "/nonexistent", "--memory-ini", "/nonexistent/memory.ini"}, "", &err);
    EXPECT_EQ(bad_ini.status, 1);
    EXPECT_NE(err.find("no device description"), std::string::npos) << err;
}

// The waits of this test end on frames; only the reads that must go unanswered take their
// 1500 ms.
TEST(KbtSimProgram, FromTheApplicationToTheBootLoaderAndBack)
{
    qx5test::VirtualBench bench;
    R8K2_LOG_SetLogFilePath((bench.root() + "/marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);
    // A restarted application takes its time before the boot message, as a real one does: the
    // listener below prepares its line after sending the restart.
    qx5test::ChildProcess sim({kKbtSim, "--node", "6", "--unit", "4", "--boot-message", "--reset-ms", "300"});
    ASSERT_EQ(sim.ReadLine(), "ready");
    ASSERT_TRUE(bench.hub().WaitForConnections(0, 2, qx5test::kCanGenerousMs));

    const uint8_t w[2] = {0x5A, 0xA5};
    uint8_t r[2] = {0};
    ASSERT_EQ(R8K2_L5_WriteArray(4, 131, 7, 2, w), 0);
    ASSERT_EQ(R8K2_L5_ReadArray(4, 131, 7, 2, r), 0);
    EXPECT_EQ(r[1], 0xA5);

    // Reset into the boot loader: it announces itself and the memory protocol falls silent.
    ASSERT_EQ(R8K2_L2_SetFilter(0, 0x41, 0), 0);
    R8K2_L2_CAN_MsgData_t f = qx5test::CanFrame(0, 0x40, {0x4F, 0x89, 'L', 'B'});
    ASSERT_EQ(R8K2_L2_Write(&f), 0);
    ASSERT_EQ(R8K2_L2_SetTimeout(10000), 0);
    do {
        ASSERT_EQ(R8K2_L2_Read(&f), 0) << "no announcement";
    } while (f.DLC != 8 || f.data[1] != 6);
    EXPECT_EQ(R8K2_L5_ReadArray(4, 131, 7, 2, r), -1);

    // Take the boot loader and restart the application: the boot message, then memory again.
    R8K2_L2_CAN_MsgData_t take = qx5test::CanFrame(0, 0x40, {0xFF, 6, 'L', 'O', 'A', 'D', 'E', 'R'});
    R8K2_L2_CAN_MsgData_t restart = qx5test::CanFrame(0, 0x40, {0xFF, 6, 'e'});
    ASSERT_EQ(R8K2_L2_Write(&take), 0);
    ASSERT_EQ(R8K2_L2_Write(&restart), 0);
    int unit = -1;
    ASSERT_EQ(R8K2_L4_KBT_ReceiveBootMessage(6, 10000, &unit), 0);
    EXPECT_EQ(unit, 4);
    ASSERT_EQ(R8K2_L5_ReadArray(4, 131, 7, 2, r), 0);
    EXPECT_EQ(r[0], 0x5A) << "the application's memory survived the boot loader";

    EXPECT_EQ(sim.Stop(SIGTERM), 0);
    EXPECT_EQ(sim.ReadLine(), "reads 2 writes 1 boot requests 1 boot messages 2") << "at start and on the restart";
}

// The debug front: log in to the controller, reset it, and its boot loader announces itself.
TEST(KbtSimProgram, TheDebugFrontsResetEntersTheBootLoader)
{
    qx5test::VirtualBench bench;
    R8K2_LOG_SetLogFilePath((bench.root() + "/marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);
    qx5test::ChildProcess sim({kKbtSim, "--node", "40", "--unit", "1", "--debug-front"});
    ASSERT_EQ(sim.ReadLine(), "ready");
    ASSERT_TRUE(bench.hub().WaitForConnections(0, 2, qx5test::kCanGenerousMs));

    int level = -1;
    ASSERT_EQ(R8K2_L5_Login(40, &level), 3);
    uint8_t b[1];
    EXPECT_EQ(R8K2_L5_ReadArray(40, 2, 0, 1, b), -66) << "the front has no memory arrays";
    ASSERT_EQ(R8K2_L2_SetFilter(0, 0x41, 0), 0);
    ASSERT_EQ(R8K2_L2_Clean(), 0);
    ASSERT_EQ(R8K2_L5_ResetDevice(40), 0);
    ASSERT_EQ(R8K2_L2_SetTimeout(10000), 0);
    R8K2_L2_CAN_MsgData_t f;
    do {
        ASSERT_EQ(R8K2_L2_Read(&f), 0) << "no announcement";
    } while (f.DLC != 8 || f.data[1] != 40);
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

// How long the boot loader's work takes: the datasheet's figures unless --timing or the
// environment variable says otherwise (--timing wins). A restart's answer shows it: 0.2 ms of
// answer latency with the datasheet's figures, nothing for an instant device.
TEST(KbtSimProgram, TheTimingProfileIsTheDatasheetsUnlessToldOtherwise)
{
    const struct {
        const char *variable;
        std::vector<std::string> options;
        const char *busy;
    } cases[] = {
        {"", {}, "boot loader busy_us 200 frames lost 0"},
        {"", {"--timing", "zero"}, "boot loader busy_us 0 frames lost 0"},
        {"zero", {}, "boot loader busy_us 0 frames lost 0"},
        {"zero", {"--timing", "datasheet"}, "boot loader busy_us 200 frames lost 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("QX5_SIM_TIMING=") + c.variable + (c.options.empty() ? "" : " " + c.options[1]));
        qx5test::VirtualBench bench;
        qx5test::ScopedEnvironmentVariable variable("QX5_SIM_TIMING", c.variable);
        std::vector<std::string> argv = {kKbtSim, "--node", "6", "--boot"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        qx5test::ChildProcess sim(argv);
        ASSERT_EQ(sim.ReadLine(), "ready");
        ASSERT_TRUE(bench.hub().WaitForConnections(0, 2, qx5test::kCanGenerousMs));
        ASSERT_EQ(R8K2_L2_SetFilter(0, 0x41, 0), 0);
        R8K2_L2_CAN_MsgData_t take = qx5test::CanFrame(0, 0x40, {0xFF, 6, 'L', 'O', 'A', 'D', 'E', 'R'});
        R8K2_L2_CAN_MsgData_t restart = qx5test::CanFrame(0, 0x40, {0xFF, 6, 'e'});
        ASSERT_EQ(R8K2_L2_Write(&take), 0);
        ASSERT_EQ(R8K2_L2_Write(&restart), 0);
        ASSERT_EQ(R8K2_L2_SetTimeout(10000), 0);
        R8K2_L2_CAN_MsgData_t f;
        do {
            ASSERT_EQ(R8K2_L2_Read(&f), 0) << "no answer to the restart";
        } while (f.DLC != 3 || f.data[1] != 6);
        EXPECT_EQ(f.data[2], 0x00);
        EXPECT_EQ(sim.Stop(SIGTERM), 0);
        sim.ReadLine();  // the application's counters
        EXPECT_EQ(sim.ReadLine(), c.busy);
    }
}

}  // namespace
