// A simulated device's attachment to one line of the virtual bus: one connection, one thread
// that hands every record to the device's handler, and timed actions that run on that thread.
// Running everything on one thread makes a simulated node answer in order, like a real one.
#ifndef QX5_SIM_PORT_H
#define QX5_SIM_PORT_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "qx5_can_device.h"

namespace qx5sim {

class SimPort {
public:
    using Handler = std::function<void(const canmsg_t &)>;

    SimPort();
    ~SimPort();  // stops
    SimPort(const SimPort &) = delete;
    SimPort &operator=(const SimPort &) = delete;

    // Connects to the line socket and starts the thread. False with a reason on failure.
    bool Start(const std::string &line_path, Handler handler, std::string *error = nullptr);
    // Stops the thread (pending actions are dropped) and disconnects. Harmless when stopped.
    void Stop();

    // Sends one frame; a full line is retried briefly, never forever. False when it failed.
    bool Send(uint32_t id, bool extended, const uint8_t *data, unsigned dlc);
    // Runs action on the port's thread once delay_ms have passed.
    void After(unsigned delay_ms, std::function<void()> action);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qx5sim

#endif
