#include "qx5_kbt_controller.h"

namespace qx5sim {

KbtControllerSim::KbtControllerSim(const KbtControllerOptions &options)
{
    KbtBootLoaderOptions boot = options.boot;
    boot.debug_reset = options.debug_front;
    KbtMemoryOptions memory;
    memory.unit = boot.unit;
    memory.node = boot.node_byte & 0x7F;
    memory.reset_ms = options.reset_ms;
    // The boot loader's restart starts the application, which announces itself with its boot message.
    boot.on_restart = [this] { memory_->Reset(); };
    boot_.reset(new KbtBootLoaderSim(boot));
    memory.application_running = [this] { return !boot_->InBootLoader(); };
    memory.enter_boot_loader = [this] { boot_->EnterBootLoader(); };
    memory_.reset(new KbtMemorySim(memory));
    if (options.debug_front) {
        TerminalSimOptions front;
        front.node = boot.node_byte & 0x7F;
        front.areas.clear();
        front_.reset(new TerminalSim(front));
    }
}

KbtControllerSim::~KbtControllerSim()
{
    Stop();
}

bool KbtControllerSim::Start(const std::string &line_path, std::string *error)
{
    return boot_->Start(line_path, error) && memory_->Start(line_path, error) &&
           (!front_ || front_->Start(line_path, error));
}

void KbtControllerSim::Stop()
{
    // The boot loader's thread calls into the application, so it stops first.
    if (front_) front_->Stop();
    boot_->Stop();
    memory_->Stop();
}

}  // namespace qx5sim
