// The boot loader of a simulated KBT controller, as the bench's flash-programming counterpart.
//
// Attached to one line of the virtual bus, it announces itself on 0x41 until the loader answers,
// then takes S19 lines cut into frames on 0x40, judges each line's S-record checksum and
// acknowledges it (NACK for a bad line), erases blocks, restarts the application (with the boot
// message on 0x700 + node) and loads the FPGA. A controller with two CPUs is two boot loaders, the
// second with bit 7 of its node byte set, each knowing the other as its partner: the boot answer
// to CPU 0 holds CPU 1 in its boot loader too, and a restart of either restarts both (see
// qx5_kbt_controller.h for the whole model).
//
// Its flash behaves like flash, so that a loader that gets the order wrong is caught: the content
// is unknown (left over from an earlier program) until the block that holds it is erased; an erase
// makes every byte of the block 0xFF and writable once. A write into a byte that was not erased
// since it was last written ANDs into it, as real flash does, and is counted as a write fault; the
// line is still acknowledged, as a real boot loader cannot tell. S19 lines are taken only inside a
// session: the header frame ('b') opens one, a termination record (S7, S8, S9) closes it, and a
// line outside a session is refused with a NACK.
//
// Its work takes time (KbtTiming): an erase, the programming of a line's bytes, the answer
// itself. The boot loader is busy meanwhile, as a real one whose flash cannot be read while it is
// erased or programmed: the answer comes after the work, and frames on the request identifier that
// arrive meanwhile wait in the CAN controller's receive FIFO, whose size is finite; those that find
// it full are lost (counted). The protocol gives a loader no reason to send while it waits for an
// answer, so a loader that keeps to it never meets the FIFO; one that does not is caught.
#ifndef QX5_KBT_BOOTLOADER_H
#define QX5_KBT_BOOTLOADER_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "R8K2_PMEMINI.h"

namespace qx5sim {

class SimPort;

// How long a controller's work takes. All zero (the default) is an instant device, for fast
// tests; KbtDatasheetTiming() is a production controller's (kbt-sim's default).
struct KbtTiming {
    uint32_t block_erase_us = 0;       // one block of four pages erased
    uint32_t program_ns_per_byte = 0;  // one data byte of a line programmed
    uint32_t answer_us = 0;            // from a complete command to its answer, besides the work
    unsigned receive_queue = 5;        // frames the receive FIFO keeps while the boot loader is busy
};

// The figures of the MC9S12DP256 (a 16-bit automotive controller with 4 flash blocks of 64 KiB,
// each 4 pages of 16 KiB as here), from its data sheet's NVM timing: a block's mass erase 100 ms
// (20000 cycles of the 200 kHz flash clock; a boot loader that erases itself mass-erases each
// flash array in that time), a 16-bit word programmed in 46 us (23 us a byte);
// its MSCAN's receive FIFO holds 5 frames. The answer latency (0.2 ms: the receive interrupt,
// the command's decoding and the transmit request) is the boot loader's software, not the chip's.
KbtTiming KbtDatasheetTiming();
// The profile of a name: "datasheet" or "zero"; false for any other name.
bool KbtTimingNamed(const char *name, KbtTiming *timing);
// The environment variable that names the profile of a simulator program without --timing.
constexpr const char kKbtTimingVariable[] = "QX5_SIM_TIMING";

struct KbtBootLoaderOptions {
    uint8_t node_byte = 1;                // bits 0..6 node, bit 7 CPU number
    uint8_t unit = 1;                     // unit number given in the boot message
    uint8_t blv = 2;                      // boot-loader version (high nibble of announcement byte 0)
    uint8_t hwver[4] = {1, 0, 0, 0};
    uint8_t cputype = 5;
    uint8_t hwcode = 18;
    R8K2_PMEMINI_DeviceRecord_t device{};  // flash ranges (pages) of the controller
    unsigned announce_period_ms = 20;     // repeat of the announcement until it is answered
    bool start_in_boot_loader = true;     // false: application runs until EnterBootLoader()
    KbtTiming timing;                     // erase, programming and answer times
    unsigned line_write_ms = 0;           // time to program one S19 line, besides timing's
    unsigned erase_ms = 0;                // time to erase one block, besides timing's
    unsigned fpga_ms = 0;                 // time to load the FPGA before the ACK
    // The debug-protocol reset (PF 32) to node_byte's address resets the application into the
    // boot loader, as for a controller with a debug-protocol front.
    bool debug_reset = false;
    // A boot loader that needs no erase commands: the first header after entering the boot
    // loader erases all of its flash.
    bool erases_itself = false;
    // Called when the application is restarted; without it the boot loader sends the boot
    // message itself at once.
    std::function<void()> on_restart;
    // Identifier of the boot message this boot loader sends itself (0: 0x700 + the node address),
    // and the time from the restart to it.
    uint32_t boot_message_id = 0;
    unsigned boot_message_ms = 0;
    // The node byte of the other CPU of the same controller, -1 for a single-CPU controller.
    // This boot loader then also reads the frames to its partner: a restart of the partner
    // restarts this CPU too, and when this is CPU 1, the partner's boot answer holds it in its
    // boot loader as if it had been answered itself.
    int partner_node_byte = -1;
};

// How the boot loader answers a command (fault injection).
enum class KbtAnswer { kAck, kNack, kSilent };

struct KbtBootLoaderCounters {
    unsigned announcements = 0;
    unsigned boot_answers = 0;
    unsigned headers = 0;        // S19 header frames ('b')
    unsigned lines_acked = 0;
    unsigned lines_nacked = 0;
    unsigned lines_outside_session = 0;  // refused: no header since the last termination
    unsigned erases = 0;
    unsigned erases_refused = 0;         // a block the device does not have
    unsigned write_faults = 0;           // bytes written that were not erased since their last write
    unsigned restarts = 0;
    unsigned partner_restarts = 0;  // restarts of the controller through the other CPU
    unsigned held_by_partner = 0;   // boot answers to the other CPU that held this one
    unsigned resets_in_line = 0;       // resets injected in the middle of a line
    unsigned fpga_loads = 0;
    unsigned frames_received = 0;  // frames addressed to this boot loader
    unsigned frames_queued = 0;    // frames that waited in the receive FIFO while it was busy
    unsigned frames_lost = 0;      // frames that found the receive FIFO full
    uint64_t busy_us = 0;          // time spent on work (erasing, programming, FPGA, answers)
};

class KbtBootLoaderSim {
public:
    explicit KbtBootLoaderSim(const KbtBootLoaderOptions &options);
    ~KbtBootLoaderSim();  // stops
    KbtBootLoaderSim(const KbtBootLoaderSim &) = delete;
    KbtBootLoaderSim &operator=(const KbtBootLoaderSim &) = delete;

    // Connects to the line socket and starts serving on a thread. False with a reason on failure.
    bool Start(const std::string &line_path, std::string *error = nullptr);
    // Serves on the connection and thread of a started port (a part of a larger device).
    void StartOn(SimPort &line);
    void Stop();

    // Resets the controller into its boot loader: it announces itself again until answered.
    void EnterBootLoader();
    bool InBootLoader() const;

    // Fault injection: NACK the n-th S19 line (1-based, counted over the boot loader's life),
    // or stay silent on it (a lost acknowledgement), or stop answering altogether from that
    // line on (a controller that resets in the middle). 0 disables.
    void NackLine(unsigned n);
    void SilentOnLine(unsigned n);
    void DieAtLine(unsigned n);
    // Resets into the boot loader (as EnterBootLoader) when the first frame of the n-th S19 line
    // arrives: the rest of that line finds a boot loader that waits for its boot answer.
    void ResetInLine(unsigned n);
    // Answers the n-th (1-based) command of a kind as told: 'g' any erase, 'e' restart, 'l' FPGA load.
    void AnswerCommand(char command, unsigned n, KbtAnswer answer);

    // Bytes written since their block was erased, by full address (S1: page 0x3F << 16 | offset;
    // S2: page << 16 | offset; S3: 32-bit address). Erased bytes (0xFF) that were not written and
    // bytes never erased are not listed; a byte written without an erase holds what the AND left
    // of the unknown content (taken as 0x00).
    std::map<uint32_t, uint8_t> Flash() const;
    // Pages erased at least once: their bytes that Flash() does not list are 0xFF.
    std::set<uint32_t> ErasedPages() const;
    // The erase commands taken so far, in order: 'g' (internal) or 'i' (external) and the block code.
    std::string ErasedBlocks() const;
    // Every complete S19 line received, in order, whatever the verdict on it.
    std::vector<std::string> Lines() const;
    KbtBootLoaderCounters Counters() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qx5sim

#endif
