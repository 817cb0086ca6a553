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
    // Shares the connection and the thread of a started port (the parts of one simulated device,
    // which one controller serves in order): handler gets every record after the line port's own
    // handler and those attached before, and Send and After go through the line port. The line
    // port must be stopped before the ports attached to it are destroyed (its thread may call
    // them until then); their Stop detaches them.
    void StartOn(SimPort &line, Handler handler);
    // Stops the thread (pending actions are dropped) and disconnects. Harmless when stopped.
    void Stop();

    // Sends one frame; a full line is retried briefly, never forever. False when it failed.
    bool Send(uint32_t id, bool extended, const uint8_t *data, unsigned dlc);
    // Runs action on the port's thread once delay_ms have passed.
    void After(unsigned delay_ms, std::function<void()> action);
    // The same to the microsecond (a device's work of a fraction of a millisecond).
    void AfterUs(uint64_t delay_us, std::function<void()> action);

private:
    struct Impl;
    static bool SendOn(Impl *port, uint32_t id, bool extended, const uint8_t *data, unsigned dlc);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qx5sim

#endif
