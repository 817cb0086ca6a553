// The demo's job on the kernel's CAN bus: the simulators and the station on vcan0/vcan1 instead of
// the virtual bus (scripts/bench.sh --socketcan), ending verified, with candump's capture of line 0
// equal frame for frame to what the station's own can-dump recorded. Runs inside scripts/vm.sh.
#include <gtest/gtest.h>

#include "qx5_socketcan_test_support.h"

namespace {

TEST(SocketCanBench, TheDemosJobEndsVerifiedAndCandumpSeesWhatTheStationRecorded)
{
    qx5sockettest::ExpectSocketCanBench({"flash unit_a.s19: identical to the simulated flash",
                                         "flash unit_b_cpu0.s19: identical to the simulated flash",
                                         "flash unit_b_cpu1.s19: identical to the simulated flash",
                                         "\ncapture: candump -L vcan0 equals the station's can-dump frame for frame (",
                                         "\nVERDICT: success, verified\n"});
}

}  // namespace
