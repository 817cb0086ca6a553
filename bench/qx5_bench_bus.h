// The time a job spent on a timed line of the virtual bus, split four ways: the wire busy, idle
// gaps the loader was due to end (its own turnaround after an answer), idle gaps the devices
// were due to end (their answer latency), and the bus's own delivery lag. Only the loader's share
// is this project's to reduce.
#ifndef QX5_BENCH_BUS_H
#define QX5_BENCH_BUS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "qx5_bench_root.h"
#include "qx5_canbus_hub.h"

// Starts the bus under root, timed at kbit; a bench without its bus ends there.
// How long before a frame's end the benches' bus wakes (above this machine's timer lateness);
// QX5_BENCH_PRECISE_US chooses another (0: the bus's thread only sleeps).
inline unsigned BenchPreciseUs()
{
    const char *text = getenv("QX5_BENCH_PRECISE_US");
    return text != nullptr && text[0] != '\0' ? (unsigned)strtoul(text, nullptr, 10) : 60u;
}

inline void StartTimedBus(qx5sim::CanBusHub &hub, const std::string &root, unsigned kbit)
{
    qx5sim::CanBusOptions options;
    options.root = root;
    options.bitrate_kbit = kbit;
    // Deliveries at the frames' ends: the bus's own lag is not to be measured as the station's.
    options.precise_us = BenchPreciseUs();
    std::string error;
    if (!hub.Start(options, &error)) {
        fprintf(stderr, "bus: %s\n", error.c_str());
        exit(1);
    }
}

struct BusShares {
    double busy_s = 0, loader_idle_s = 0, device_idle_s = 0, lag_s = 0;
};

// Opened just before a job and read just after it. The hub numbers connections from 1 in the
// order they connected, so a loader that opens its line after the devices have attached (and
// none has left) is the connection after them.
class BusWindow {
public:
    BusWindow(const qx5sim::CanBusHub &hub, uint64_t loader_connection, unsigned line = 0)
        : hub_(hub), loader_(loader_connection), line_(line), start_(hub.Stats(line))
    {
    }
    BusShares Shares() const
    {
        const qx5sim::CanLineStats now = hub_.Stats(line_);
        BusShares s;
        s.busy_s = (double)(now.busy_ns - start_.busy_ns) / 1e9;
        const double idle = (double)(now.idle_ns - start_.idle_ns) / 1e9;
        s.loader_idle_s = (double)(IdleOf(now) - IdleOf(start_)) / 1e9;
        s.device_idle_s = idle - s.loader_idle_s;
        s.lag_s = (double)(now.delivery_lag_ns - start_.delivery_lag_ns) / 1e9;
        return s;
    }

private:
    uint64_t IdleOf(const qx5sim::CanLineStats &s) const
    {
        auto it = s.idle_ns_by_connection.find(loader_);
        return it == s.idle_ns_by_connection.end() ? 0 : it->second;
    }
    const qx5sim::CanBusHub &hub_;
    uint64_t loader_;
    unsigned line_;
    qx5sim::CanLineStats start_;
};

#endif
