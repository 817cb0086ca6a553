/*
 * Fills the options for a simulated AB-12 controller and takes its device properties for hardware
 * code 18 and CPU type 5 from the parsed memory description. It then starts the controller on the
 * given line, in its application rather than the boot loader and with the debug front enabled.
 * Failures are EXPECTs, so the controller is still returned.
 */
#include "qx5_kbt_test_support.h"

#include <gtest/gtest.h>

#include "R8K2_PMEMINI.h"

namespace qx5test {

std::unique_ptr<qx5sim::KbtControllerSim> StartAB12Controller(const std::string &line_path, uint8_t node,
                                                              uint8_t unit, bool erases_itself,
                                                              unsigned line_write_ms)
{
    qx5sim::KbtControllerOptions o;
    o.boot.node_byte = node;
    o.boot.unit = unit;
    o.boot.hwcode = 18;
    o.boot.cputype = 5;
    EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&o.boot.device, 18, 5, 0), R8K2_SUCCESS);
    o.boot.start_in_boot_loader = false;
    o.boot.erases_itself = erases_itself;
    o.boot.line_write_ms = line_write_ms;
    o.debug_front = true;
    auto controller = std::make_unique<qx5sim::KbtControllerSim>(o);
    EXPECT_TRUE(controller->Start(line_path));
    return controller;
}

}  // namespace qx5test
