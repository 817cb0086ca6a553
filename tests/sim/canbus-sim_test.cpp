// The canbus-sim program: two processes exchange frames through it with the library's
// production backend.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "R8K2_L2_common.h"
#include "qx5_child_process.h"
#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

// The simulator and the sending tool run as separate processes, started from their build
// directories.
const std::string kSim = std::string(QX5_SIM_BIN_DIR) + "/canbus-sim";
const std::string kSend = std::string(QX5_TOOLS_DIR) + "/can-send";

TEST(CanbusSim, TwoProcessesExchangeFramesThroughIt)
{
    qx5test::TempDir dir;
    qx5test::ScopedTerminalRoot root(dir.path());
    qx5test::MakeDirs(dir.path() + "/tmp");
    // The simulator runs at 1000 kbit/s with a fixed seed. The library opens its side only after
    // the simulator's "ready" line, so the line exists by then.
    qx5test::ChildProcess sim({kSim, "--bitrate", "1000", "--seed", "3"});
    ASSERT_EQ(sim.ReadLine(), "ready");

    ASSERT_EQ(R8K2_L2_Open("250", 250), R8K2_SUCCESS);
    // A 10 s read timeout bounds each read below, so a frame that never arrives fails the test
    // instead of hanging it.
    ASSERT_EQ(R8K2_L2_SetTimeout(10000), R8K2_SUCCESS);
    std::string err;
    auto sent = qx5test::RunCommand({kSend, "0", "705#0102", "18FF1234#"}, "", &err);
    ASSERT_EQ(sent.status, 0) << err;
    R8K2_L2_CAN_MsgData_t m;
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    EXPECT_EQ(m.COB_ID, 0x705u);
    EXPECT_EQ(m.DLC, 2u);
    EXPECT_EQ(m.data[1], 2);
    ASSERT_EQ(R8K2_L2_Read(&m), R8K2_SUCCESS);
    EXPECT_EQ(m.COB_ID, 0x18FF1234u);
    EXPECT_EQ(m.extended, 1u);
    ASSERT_EQ(R8K2_L2_Close(), R8K2_SUCCESS);

    EXPECT_EQ(sim.Stop(SIGTERM), 0);
    const std::string line0 = sim.ReadLine();
    const std::string line1 = sim.ReadLine();
    EXPECT_EQ(line0.rfind("line 0: frames 2 bits ", 0), 0u) << line0;
    EXPECT_NE(line0.find(" dropped 0 busoffs 0 malformed 0 overruns 0"), std::string::npos) << line0;
    EXPECT_EQ(line1, "line 1: frames 0 bits 0 busy_us 0 dropped 0 busoffs 0 malformed 0 overruns 0");
    // Stopping the bus also removes the line's socket below the root's dev directory.
    EXPECT_FALSE(qx5test::FileExists(dir.path() + "/dev/can0")) << "the sockets go with the bus";
}

TEST(CanbusSim, StopsOnInterruptToo)
{
    qx5test::TempDir dir;
    qx5test::ScopedTerminalRoot root(dir.path());
    qx5test::ChildProcess sim({kSim});
    ASSERT_EQ(sim.ReadLine(), "ready");
    EXPECT_EQ(sim.Stop(SIGINT), 0);
    EXPECT_EQ(sim.ReadLine().rfind("line 0: frames 0", 0), 0u);
}

TEST(CanbusSim, RefusesBadArguments)
{
    qx5test::TempDir dir;
    qx5test::ScopedTerminalRoot root(dir.path());
    // Every case must end with status 2 and a usage message on stderr.
    const std::vector<std::vector<std::string>> cases = {
        {"--bitrate"}, {"--bitrate", "x"}, {"--bitrate", "1001"}, {"--drop", "101"}, {"--busoff", "101"}, {"--seed", "-1"}, {"--txqueue", "0"}, {"--txqueue", "x"}, {"--speed", "1"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> argv = {kSim};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string err;
        EXPECT_EQ(qx5test::RunCommand(argv, "", &err).status, 2) << args[0];
        EXPECT_NE(err.find("usage"), std::string::npos) << args[0];
    }
    // Without QX5_ROOT the simulator exits with status 1 and names the missing variable.
    unsetenv("QX5_ROOT");
    std::string err;
    EXPECT_EQ(qx5test::RunCommand({kSim}, "", &err).status, 1);
    EXPECT_NE(err.find("QX5_ROOT"), std::string::npos) << err;
}

}  // namespace
