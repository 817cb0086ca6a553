// The virtual CAN bus of the simulated bench.
//
// Each line (0 and 1) is a SOCK_SEQPACKET socket at <root>/dev/can0 and <root>/dev/can1; a client
// attaches with qx5_can_open() of the platform layer, exactly as the library and the runtime
// open a can4linux device. A record written by one connection reaches every other connection of
// the same line, in order, never its sender.
//
// With a bit rate, frames are serialised on one wire per line (stuff bits counted) and delivered
// when a receiving controller takes them: at the end of their end-of-frame field, four bit times
// before the wire is free for the next frame (the last end-of-frame bit and the intermission). Seeded fault injection loses frames or
// turns them into bus-off status records (id 0xFFFFFFFF, MSG_BUSOFF) for the receivers;
// Inject() hands any record (status records, flagged frames) straight to the clients.
// A receiver that does not read loses frames beyond a bounded queue and sees MSG_OVR on the next.
// A sender has a finite transmit queue: with a bit rate, frames wait for the wire there, and a
// full queue leaves the sender's writes without room until the wire has taken a frame.
#ifndef QX5_CANBUS_HUB_H
#define QX5_CANBUS_HUB_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "qx5_can_device.h"

namespace qx5sim {

constexpr unsigned kCanBusLines = 2;

struct CanBusOptions {
    std::string root;           // terminal root; the sockets go to <root>/dev/can0 and can1
    unsigned bitrate_kbit = 0;  // 0: deliver at once, no wire timing
    unsigned drop_percent = 0;  // share of frames lost on the wire, 0..100
    uint32_t seed = 1;          // seed of the fault decisions
    unsigned busoff_percent = 0;  // share of frames replaced by a bus-off status record, 0..100
    // Frames a connection may have waiting for the wire, like the driver's transmit buffer; while
    // it is full the connection's records stay unread and its writes find no room (0 = default).
    unsigned tx_queue_frames = 0;
    // With a bit rate: the bus's thread wakes this many microseconds before a frame's end on the
    // wire and waits out the rest actively, so that the frame reaches its receivers at its end
    // although a sleeping thread wakes late (tens of microseconds on a virtual machine). For
    // benches that measure the station against the wire; it costs up to that much CPU time per
    // frame while the frame is on the wire. 0: the thread only sleeps.
    unsigned precise_us = 0;
};

// The transmit buffer of the can4linux driver holds this many frames.
constexpr unsigned kDefaultTxQueueFrames = 64;

struct CanLineStats {
    uint64_t frames = 0;     // frames delivered to the line's other connections
    uint64_t bits = 0;       // wire bits of every frame sent, stuff bits and intermission included
    uint64_t busy_ns = 0;    // time the wire was busy (0 without a bit rate)
    uint64_t dropped = 0;    // frames lost by fault injection
    uint64_t busoffs = 0;    // frames that became a bus-off status record for the receivers
    uint64_t malformed = 0;  // packets that were not a valid record and were discarded
    uint64_t overruns = 0;   // records a slow receiver lost
    uint64_t tx_queue_full = 0;  // times a sender's transmit queue became full
    unsigned connections = 0;
    // Idle time of the wire between frames (bit rate only). Each gap belongs to the side that was
    // due to send next, which is the connection whose frame ends it: after a request the device,
    // after an answer the loader. Connections are numbered from 1 in the order they connected.
    // A gap starts when the frame before it has reached its receivers; the time from the end of
    // that frame on the wire until then is the bus's own delivery lag, nobody's idle time. It ends
    // when the next frame was written (the send time the kernel stamps on it): the wire starts
    // sending a frame then, as a controller would, however late the bus's thread read it.
    uint64_t idle_ns = 0;
    std::map<uint64_t, uint64_t> idle_ns_by_connection;
    uint64_t delivery_lag_ns = 0;
};

// Wire bits of one frame: from start of frame to the end of the intermission, stuff bits counted.
unsigned CanFrameBits(const canmsg_t &frame);

// Wire time of one frame in nanoseconds at bitrate_kbit.
uint64_t CanFrameTimeNs(const canmsg_t &frame, unsigned bitrate_kbit);

class CanBusHub {
public:
    CanBusHub();
    ~CanBusHub();  // stops the hub
    CanBusHub(const CanBusHub &) = delete;
    CanBusHub &operator=(const CanBusHub &) = delete;

    // Creates both line sockets and starts serving them on a thread. When it returns true the
    // lines accept connections. On failure returns false with the reason in error.
    bool Start(const CanBusOptions &options, std::string *error = nullptr);
    // Stops serving, disconnects every client and removes the sockets. Harmless when stopped.
    void Stop();
    bool Running() const;

    // The socket path of a line (empty before Start).
    std::string LinePath(unsigned line) const;
    CanLineStats Stats(unsigned line) const;

    // Changes the fault injection of a running bus from the next frame on, the decisions drawn
    // afresh from seed: a job can be set up on a clean bus and then run on a noisy one. False
    // (nothing changed) for a percentage above 100.
    bool SetFaults(unsigned drop_percent, unsigned busoff_percent, uint32_t seed);
    // The n-th frame sent from now (1-based, on either line) becomes a bus-off status record for
    // its receivers, whatever the percentages say: a bus-off at a chosen point of a job. 0 cancels.
    void BusOffAt(uint64_t n);
    // The first frame sent from now (on either line) for which which(line, frame) is true is lost
    // on the wire, whatever the percentages say: one lost frame at a chosen point of a job. which
    // runs on the hub's thread under its lock and must not call the hub. An empty one cancels.
    void LoseFrame(std::function<bool(unsigned line, const canmsg_t &frame)> which);

    // Hands a record unchanged (flags, identifier, length) to every connection of the line,
    // bypassing the wire. False when the hub is not running or the line does not exist.
    bool Inject(unsigned line, const canmsg_t &record);

    // Waits until the line's statistics satisfy condition (checked on every change); false when
    // timeout_ms passed first. A frame is counted once it has been handed to every receiver.
    bool WaitForStats(unsigned line, const std::function<bool(const CanLineStats &)> &condition, int timeout_ms) const;
    // Waits until the line has at least count connections.
    bool WaitForConnections(unsigned line, unsigned count, int timeout_ms) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qx5sim

#endif
