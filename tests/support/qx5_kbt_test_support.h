// Simulated KBT controllers as the station finds them on the bench: an application that answers
// the login at its node address and a boot loader caught through the debug-protocol reset.
#ifndef QX5_KBT_TEST_SUPPORT_H
#define QX5_KBT_TEST_SUPPORT_H

#include <stdint.h>

#include <memory>
#include <string>

#include "qx5_kbt_controller.h"

namespace qx5test {

// A controller of the device AB-12 (hardware code 18, CPU type 5, from the memory.ini parsed by
// the test) with node byte node and unit number unit, started on line_path. A boot loader that
// erases itself at its first header takes ProgramFlash, which sends no erase commands. Its boot
// loader takes line_write_ms to program each S19 line. A failure to find the device or to start
// fails the test.
std::unique_ptr<qx5sim::KbtControllerSim> StartAB12Controller(const std::string &line_path, uint8_t node,
                                                              uint8_t unit, bool erases_itself,
                                                              unsigned line_write_ms = 0);

}  // namespace qx5test

#endif
