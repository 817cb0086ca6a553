// The demo's job on the kernel's CAN bus: the simulators and the station on vcan0/vcan1 instead of
// the virtual bus (scripts/bench.sh --socketcan), ending verified, with candump's capture of line 0
// equal frame for frame to what the station's own can-dump recorded. Runs inside scripts/vm.sh.
#include <gtest/gtest.h>

#include <string>

#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

TEST(SocketCanBench, TheDemosJobEndsVerifiedAndCandumpSeesWhatTheStationRecorded)
{
    std::string err;
    const auto r = qx5test::RunCommand({"/bin/bash", QX5_TEST_DATA_DIR "/../../scripts/bench.sh", "--build",
                                        QX5_TOOLS_DIR "/..", "--socketcan", "--runner", "eol-run"},
                                       "", &err);
    EXPECT_EQ(r.status, 0) << r.output << err;
    for (const char *line : {"flash unit_a.s19: identical to the simulated flash",
                             "flash unit_b_cpu0.s19: identical to the simulated flash",
                             "flash unit_b_cpu1.s19: identical to the simulated flash",
                             "\ncapture: candump -L vcan0 equals the station's can-dump frame for frame (",
                             "\nVERDICT: success, verified\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output << err;
}

}  // namespace
