// The demo's job on emulated SJA1000 boards (scripts/vm.sh --controllers 2: can0 and can1 on line
// 0's bus, can2 and can3 on line 1's): the station on can0 and can2 setting 250 kbit/s itself, the
// simulators on can1 and can3, every board paced to the line's rate by scripts/bench.sh
// --socketcan. The job ends verified, no board lost a frame, and candump's capture of line 0
// equals frame for frame what the station's own can-dump recorded.
#include <gtest/gtest.h>

#include "qx5_socketcan_test_support.h"

namespace {

TEST(SocketCanBoardsBench, TheDemosJobEndsVerifiedWithoutALostFrame)
{
    qx5sockettest::ExpectSocketCanBench({"bench: unit_a on can1,can3\n",
                                         "flash unit_a.s19: identical to the simulated flash",
                                         "flash unit_b_cpu0.s19: identical to the simulated flash",
                                         "flash unit_b_cpu1.s19: identical to the simulated flash",
                                         "\ncapture: candump -L can1 equals the station's can-dump frame for frame (",
                                         "\nbit rate: bitrate 250000 on can0 (set by the station)\n",
                                         "\nboards: no receive overrun on can0..can3 (each paced by tbf at 250 kbit/s)\n",
                                         "\nVERDICT: success, verified\n"});
}

}  // namespace
