// The demo's job on the kernel's CAN bus: the simulators and the station on vcan0/vcan1 instead of
// the virtual bus (scripts/bench.sh --socketcan), ending verified, with candump's capture of line 0
// equal frame for frame to what the station's own can-dump recorded. Runs inside scripts/vm.sh.
#include <gtest/gtest.h>

#include <string>

#include "qx5_child_process.h"

namespace {

// The bench with the sample archive's making takes a minute in the x86-64 machine and three to five
// in the ARM one (every program an ARM one under software emulation): a bound of its own, under
// the ARM machine's bound of a test program (scripts/arm-vm-suite.sh).
constexpr int kBenchBoundMs = 840000;

TEST(SocketCanBench, TheDemosJobEndsVerifiedAndCandumpSeesWhatTheStationRecorded)
{
    qx5test::ChildProcess bench({"/bin/bash", QX5_TEST_DATA_DIR "/../../scripts/bench.sh", "--build",
                                 QX5_TOOLS_DIR "/..", "--socketcan", "--runner", "eol-run"});
    ASSERT_TRUE(bench.Started());
    std::string output;
    EXPECT_EQ(bench.WaitFor(kBenchBoundMs, &output), 0) << output;
    for (const char *line : {"flash unit_a.s19: identical to the simulated flash",
                             "flash unit_b_cpu0.s19: identical to the simulated flash",
                             "flash unit_b_cpu1.s19: identical to the simulated flash",
                             "\ncapture: candump -L vcan0 equals the station's can-dump frame for frame (",
                             "\nVERDICT: success, verified\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
}

}  // namespace
