// The terminal-sim program, and the loader reaching both simulator programs over canbus-sim, each
// a process of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_L4_qx5_debug.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_child_process.h"
#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

const std::string kBin = QX5_SIM_BIN_DIR;

// Logs in, retrying while the bus may not yet have taken the simulator's connection.
int LoginWithin(unsigned node, int tries)
{
    int level = -1;
    for (int i = 0; i < tries && R8K2_L5_Login(node, &level) < 0; ++i) {
    }
    return level;
}

TEST(TerminalSimProgram, HelpAndBadArguments)
{
    std::string err;
    // Help goes to standard output with status 0 and begins with the usage line.
    const auto help = qx5test::RunCommand({kBin + "/terminal-sim", "--help"}, "", &err);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("usage: terminal-sim", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("--big-endian"), std::string::npos);
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--node", "0"}, {"--node", "254"}, {"--line", "2"}, {"--level", "0"}, {"--delay-ms"}, {"--what"}}) {
        std::vector<std::string> argv = {kBin + "/terminal-sim", "--root", "/nonexistent"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = qx5test::RunCommand(argv, "", &err);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(err.find("usage: terminal-sim"), std::string::npos) << args[0];
    }
    // Valid arguments with no device below the root give status 1 and a message naming
    // root/dev/can0, which keeps runtime failures apart from argument errors.
    const auto no_bus = qx5test::RunCommand({kBin + "/terminal-sim", "--root", "/nonexistent"}, "", &err);
    EXPECT_EQ(no_bus.status, 1);
    EXPECT_NE(err.find("cannot open /nonexistent/dev/can0"), std::string::npos) << err;
}

// The loader logs in to terminal-sim, reads and writes its memory, and reads and writes the
// areas of kbt-sim: four processes on one virtual bus.
TEST(SimulatorPrograms, TheLoaderReachesBothOverCanbusSim)
{
    qx5test::TempDir dir;
    qx5test::ScopedTerminalRoot root(dir.path());
    // dev and tmp are created below the root before any process starts.
    qx5test::MakeDirs(dir.file("dev"));
    qx5test::MakeDirs(dir.file("tmp"));
    R8K2_LOG_SetLogFilePath(dir.file("marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);

    qx5test::ChildProcess bus({kBin + "/canbus-sim", "--bitrate", "1000"});
    ASSERT_EQ(bus.ReadLine(), "ready");
    qx5test::ChildProcess terminal({kBin + "/terminal-sim", "--node", "32", "--big-endian", "--level", "4"});
    qx5test::ChildProcess controller({kBin + "/kbt-sim", "--node", "5", "--unit", "2"});
    ASSERT_EQ(terminal.ReadLine(), "ready");
    ASSERT_EQ(controller.ReadLine(), "ready");

    ASSERT_EQ(R8K2_L2_Open("0", 1000), 0);
    // The terminal grants the level given by --level. The login is retried because the terminal
    // may not yet be connected.
    ASSERT_EQ(LoginWithin(32, 3), 4);
    int order = 0;
    ASSERT_EQ(R8K2_L5_GetEndiannessFromQx5Login(32, &order), 0);
    // --big-endian makes the terminal report order 1.
    EXPECT_EQ(order, 1);
    const uint8_t p[4] = {0xDE, 0xAD, 0xBE, 0xEF}, r[2] = {0x12, 0x34};
    uint8_t got[4] = {0};
    ASSERT_EQ(R8K2_L5_WriteArray(32, 2, 0x100, 4, p), 0);
    ASSERT_EQ(R8K2_L5_WriteArray(32, 3, 15998, 2, r), 0);
    ASSERT_EQ(R8K2_L5_ReadArray(32, 2, 0x100, 4, got), 0);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(p, p + 4));
    ASSERT_EQ(R8K2_L5_ReadArray(32, 3, 15998, 2, got), 0);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 2), std::vector<uint8_t>(r, r + 2));

    int kbt_tries = 0;
    R8K2_ERR_t written = -1;
    while (written != 0 && kbt_tries++ < 3) written = R8K2_L5_WriteArray(2, 134, 0x20, 2, r);
    ASSERT_EQ(written, 0);
    // Four bytes at 0xFFFC end at 0xFFFF, the highest address.
    ASSERT_EQ(R8K2_L5_WriteArray(2, 254, 0xFFFC, 4, p), 0);
    ASSERT_EQ(R8K2_L5_ReadArray(2, 134, 0x20, 2, got), 0);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 2), std::vector<uint8_t>(r, r + 2));
    ASSERT_EQ(R8K2_L5_ReadArray(2, 254, 0xFFFC, 4, got), 0);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(p, p + 4));
    ASSERT_EQ(R8K2_L5_Logout(32), 0);
    ASSERT_EQ(R8K2_L2_Close(), 0);

    EXPECT_EQ(terminal.Stop(SIGTERM), 0);
    // The terminal prints this counters line on exit. Two reads and two writes match the four
    // array calls to node 32.
    EXPECT_EQ(terminal.ReadLine(), "logins 2 denied 0 logouts 1 reads 2 writes 2 resets 0 nacks 0");
    EXPECT_EQ(controller.Stop(SIGINT), 0);
    const std::string counts = controller.ReadLine();
    // Only the start of the line is checked, so the write count is left open in case the first
    // write was repeated.
    EXPECT_EQ(counts.rfind("reads 2 writes ", 0), 0u) << counts;
    EXPECT_EQ(bus.Stop(SIGTERM), 0);
}

}  // namespace
