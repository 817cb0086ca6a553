#include "qx5_kbt_controller.h"

namespace qx5sim {

KbtControllerSim::KbtControllerSim(const KbtControllerOptions &options)
{
    KbtBootLoaderOptions boot = options.boot;
    boot.debug_reset = options.debug_front;
    const uint8_t node = boot.node_byte & 0x7F;
    if (options.dual_cpu) {
        // CPU 1: the same controller behind node byte N | 0x80, with a boot message of its own.
        boot.node_byte = node;
        KbtBootLoaderOptions second = boot;
        second.node_byte = (uint8_t)(node | 0x80);
        second.device = options.second_device;
        second.partner_node_byte = node;
        second.boot_message_id = 0x700u + second.node_byte;
        second.boot_message_ms = options.reset_ms;
        boot.partner_node_byte = second.node_byte;
        second_.reset(new KbtBootLoaderSim(second));
    }
    KbtMemoryOptions memory;
    memory.unit = boot.unit;
    memory.node = node;
    memory.reset_ms = options.reset_ms;
    // The boot loader's restart starts the application, which announces itself with its boot message.
    boot.on_restart = [this] { memory_->Reset(); };
    boot_.reset(new KbtBootLoaderSim(boot));
    memory.application_running = [this] { return !boot_->InBootLoader(); };
    // The unit frame resets the controller: every CPU enters its boot loader.
    memory.enter_boot_loader = [this] {
        boot_->EnterBootLoader();
        if (second_) second_->EnterBootLoader();
    };
    memory_.reset(new KbtMemorySim(memory));
    if (options.debug_front) {
        TerminalSimOptions front;
        front.node = node;
        front.areas.clear();
        front_.reset(new TerminalSim(front));
    }
}

KbtControllerSim::~KbtControllerSim()
{
    Stop();
}

// One connection for the whole controller, as a real one has one CAN controller: every frame is
// read once and handed to its parts in order (boot loaders, application, debug front) on one
// thread, and the bus hands each frame to one connection of this device instead of four.
bool KbtControllerSim::Start(const std::string &line_path, std::string *error)
{
    if (line_) return true;
    std::unique_ptr<SimPort> line(new SimPort);
    if (!line->Start(line_path, nullptr, error)) return false;
    line_ = std::move(line);
    boot_->StartOn(*line_);
    if (second_) second_->StartOn(*line_);
    memory_->StartOn(*line_);
    if (front_) front_->StartOn(*line_);
    return true;
}

void KbtControllerSim::Stop()
{
    // The shared thread first: it calls every part until it has stopped.
    if (line_) line_->Stop();
    if (front_) front_->Stop();
    boot_->Stop();
    if (second_) second_->Stop();
    memory_->Stop();
    line_.reset();
}

}  // namespace qx5sim
