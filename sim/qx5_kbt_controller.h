// A whole simulated KBT controller: its application (the memory protocol, qx5_kbt_memory.h), its
// boot loader (qx5_kbt_bootloader.h) and, for controllers reached by node address, a
// debug-protocol front that takes the login and whose reset (PF 32) enters the boot loader.
//
// A dual-CPU controller is one device with one reset. CPU 0 has node byte N, CPU 1 node byte
// N | 0x80. CPU 0's side answers everything that is addressed to the controller as a whole: the
// debug-protocol login at N, the controller memory protocol at its unit, and it sends its boot
// message on 0x700 + N. CPU 1 answers only the boot-loader frames to its own node byte and sends
// its boot message on 0x700 + (N | 0x80). Whatever resets the controller resets both CPUs:
// - the debug-protocol reset at N and the unit frame [unit x 16 + x, 0x89, 'L', 'B'] put both
//   CPUs into their boot loaders; each announces itself (0x41, its node byte) every 20 ms and
//   waits there until it is answered;
// - the boot answer to CPU 0 holds the whole controller for programming: CPU 1 stops announcing
//   and takes its own commands as if it had been answered itself; the boot answer to CPU 1 holds
//   only CPU 1;
// - a restart (the 'e' command to either CPU) restarts the controller: both applications start
//   and each sends its boot message (only the CPU addressed acknowledges the command);
// - power-on (the start of the simulator) runs both applications, or, with start_in_boot_loader,
//   both boot loaders.
#ifndef QX5_KBT_CONTROLLER_H
#define QX5_KBT_CONTROLLER_H

#include <memory>
#include <string>

#include "qx5_kbt_bootloader.h"
#include "qx5_kbt_memory.h"
#include "qx5_sim_port.h"
#include "qx5_terminal_sim.h"

namespace qx5sim {

struct KbtControllerOptions {
    KbtBootLoaderOptions boot;  // node byte, unit, announcement, flash description (of CPU 0)
    unsigned reset_ms = 20;     // from a restart to the boot message
    bool debug_front = false;   // answers logins at its node address
    bool dual_cpu = false;      // a second CPU with node byte N | 0x80
    R8K2_PMEMINI_DeviceRecord_t second_device{};  // flash description of the second CPU
};

class KbtControllerSim {
public:
    explicit KbtControllerSim(const KbtControllerOptions &options);
    ~KbtControllerSim();
    KbtControllerSim(const KbtControllerSim &) = delete;
    KbtControllerSim &operator=(const KbtControllerSim &) = delete;

    bool Start(const std::string &line_path, std::string *error = nullptr);
    void Stop();

    KbtBootLoaderSim &boot_loader() { return *boot_; }
    // The second CPU's boot loader; only for a dual-CPU controller.
    KbtBootLoaderSim &second_boot_loader() { return *second_; }
    bool dual_cpu() const { return second_ != nullptr; }
    KbtMemorySim &application() { return *memory_; }

private:
    // The controller's one connection, which its parts share (declared first: destroyed last).
    std::unique_ptr<SimPort> line_;
    std::unique_ptr<KbtBootLoaderSim> boot_;
    std::unique_ptr<KbtBootLoaderSim> second_;
    std::unique_ptr<KbtMemorySim> memory_;
    std::unique_ptr<TerminalSim> front_;
};

}  // namespace qx5sim

#endif
