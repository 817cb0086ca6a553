// A whole simulated KBT controller: its application (the memory protocol, qx5_kbt_memory.h), its
// boot loader (qx5_kbt_bootloader.h) and, for controllers reached by node address, a
// debug-protocol front that takes the login and whose reset (PF 32) enters the boot loader.
#ifndef QX5_KBT_CONTROLLER_H
#define QX5_KBT_CONTROLLER_H

#include <memory>
#include <string>

#include "qx5_kbt_bootloader.h"
#include "qx5_kbt_memory.h"
#include "qx5_terminal_sim.h"

namespace qx5sim {

struct KbtControllerOptions {
    KbtBootLoaderOptions boot;  // node byte, unit, announcement, flash description
    unsigned reset_ms = 20;     // from a restart to the boot message
    bool debug_front = false;   // answers logins at its node address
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
    KbtMemorySim &application() { return *memory_; }

private:
    std::unique_ptr<KbtBootLoaderSim> boot_;
    std::unique_ptr<KbtMemorySim> memory_;
    std::unique_ptr<TerminalSim> front_;
};

}  // namespace qx5sim

#endif
