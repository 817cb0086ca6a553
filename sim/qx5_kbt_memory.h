// The application side of a simulated KBT controller: its memory areas answer the controller
// memory protocol on 0x40 (requests) and 0x41 (answers) by unit number, and after a reset it
// sends its boot message [0, 0, 0, 0, unit, 0, 0, 1] on 0x700 + node.
//
// Request byte 0 carries unit x 16 + the requester's address, byte 1 the direction (bit 7), the
// length 1..4 (bits 6..4) and the low four bits of the memory class (128..136 -> 0..8, 139 -> 11,
// 254 -> 14, 143 -> 15), bytes 2..3 the offset. The protocol has no refusal: a controller stays
// silent on a request it cannot serve, and so does this one. The frame [unit x 16 + x, 0x89, 'L',
// 'B'] asks the controller to reset into its boot loader.
//
// A controller runs either this application or its boot loader (qx5_kbt_bootloader.h); a
// composition tells it which through the hooks of its options.
#ifndef QX5_KBT_MEMORY_H
#define QX5_KBT_MEMORY_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace qx5sim {

class SimPort;

struct KbtMemoryOptions {
    uint8_t unit = 1;                 // 0..15
    uint8_t node = 1;                 // boot message on 0x700 + node
    size_t area_size = 0x10000;       // bytes of each area (offsets are 16 bits)
    // Sizes of single areas that differ from area_size, by memory class (see below).
    std::map<unsigned, size_t> area_sizes;
    unsigned answer_delay_ms = 0;     // latency of every answer
    unsigned reset_ms = 0;            // from a reset to the boot message
    bool boot_message_at_start = false;
    // True while the application runs (default: always). A controller in its boot loader leaves
    // the memory protocol unanswered.
    std::function<bool()> application_running;
    // Called for the request to reset into the boot loader (default: a plain reset with the boot
    // message).
    std::function<void()> enter_boot_loader;
};

// Sizes of a production controller's parameter area (1024 parameters of 16 bits) and
// calibration area, for tests that want requests beyond them to go unanswered as on a device.
constexpr size_t kKbtWordpBytes = 2 * 1024;
constexpr size_t kKbtCalibrationBytes = 16 * 1024;

struct KbtMemoryCounters {
    unsigned reads = 0;
    unsigned writes = 0;
    unsigned ignored = 0;         // requests on 0x40 not served: another unit, malformed, no area, boot loader running,
                                  // or dropped on purpose
    unsigned boot_messages = 0;
    unsigned boot_requests = 0;   // requests to reset into the boot loader
};

class KbtMemorySim {
public:
    explicit KbtMemorySim(const KbtMemoryOptions &options);
    ~KbtMemorySim();  // stops
    KbtMemorySim(const KbtMemorySim &) = delete;
    KbtMemorySim &operator=(const KbtMemorySim &) = delete;

    // Connects to the line socket and starts serving. False with a reason on failure.
    bool Start(const std::string &line_path, std::string *error = nullptr);
    // Serves on the connection and thread of a started port (a part of a larger device).
    void StartOn(SimPort &line);
    void Stop();

    // Restarts the application: the boot message follows after reset_ms.
    void Reset();

    // The area of a memory class (128..136, 139, 143, 254); false for other classes or ranges.
    bool Read(unsigned memory_class, uint32_t offset, uint8_t *data, size_t length) const;
    bool Write(unsigned memory_class, uint32_t offset, const uint8_t *data, size_t length);

    // The next count requests to this unit go unanswered, like requests lost on a noisy line.
    void DropNextRequests(unsigned count);

    KbtMemoryCounters Counters() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qx5sim

#endif
