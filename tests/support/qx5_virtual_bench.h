// A terminal root with the virtual bus running on a thread and the library's CAN line open on
// line 0: the ground every protocol test stands on.
#ifndef QX5_VIRTUAL_BENCH_H
#define QX5_VIRTUAL_BENCH_H

#include <string>
#include <vector>

#include "qx5_canbus_hub.h"
#include "qx5_test_support.h"

namespace qx5test {

class VirtualBench {
public:
    // bitrate_kbit 0: frames are delivered at once. open_line: open the library's line 0.
    // tx_queue_frames: each connection's transmit queue (0: the driver's default).
    explicit VirtualBench(unsigned bitrate_kbit = 0, bool open_line = true, unsigned tx_queue_frames = 0);
    ~VirtualBench();  // closes the library's line and stops the bus

    const std::string &root() const { return dir_.path(); }
    std::string LinePath(unsigned line = 0) const { return hub_.LinePath(line); }
    qx5sim::CanBusHub &hub() { return hub_; }

    // A raw connection of its own on the line, for tests that play a peer by hand.
    int OpenPeer(unsigned line = 0);
    // Sends one frame from a peer connection, waiting while its transmit queue is full.
    static void PeerSend(int fd, unsigned long id, bool extended, const std::string &bytes);

private:
    TempDir dir_;
    ScopedTerminalRoot root_;
    qx5sim::CanBusHub hub_;
    std::vector<int> peers_;
};

}  // namespace qx5test

#endif
