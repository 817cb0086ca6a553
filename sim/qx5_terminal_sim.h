// The CAN service of a simulated display terminal, the loader's counterpart in the debug
// protocol: the two-step login with a challenge and the CRC of the shared key, a user level and
// the terminal's byte-order flag, logout, answers to login probes, reset, and memory arrays kept
// in the terminal's own byte order. Whatever it refuses it answers with a NACK
// [request PF, reason, value, 0] on PF 0xFF, as a terminal does; it never answers a frame that is
// not a debug-protocol request to its own address.
//
// Requests are dispatched by PF through one table. With a root directory of its own the terminal
// also serves file transfer and shell commands (qx5_terminal_files.h).
#ifndef QX5_TERMINAL_SIM_H
#define QX5_TERMINAL_SIM_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qx5_terminal_files.h"

namespace qx5sim {

class SimPort;

// Reasons carried in byte 1 of a NACK.
enum TerminalNackReason : uint8_t {
    kNackSequence = 1,      // multi-frame message out of sequence
    kNackNotLoggedIn = 6,   // the requester has no login
    kNackLength = 8,        // wrong request or data length
    kNackArea = 9,          // memory class or range not available
    kNackUnknownPf = 21,    // request not served
    kNackFile = 10,         // transfer file missing, unreadable or not writable
    kNackArrayCommand = 255,
};

// Faults a terminal can be given in the middle of a job (FaultAtFrame).
enum class TerminalFault {
    kReset,   // resets as on a reset request: logins gone, volatile arrays cleared
    kSilent,  // takes requests and answers nothing from then on
    kLate,    // answers every request from then on after a delay
};

struct TerminalSimOptions {
    uint8_t node = 32;                // the terminal's own address
    unsigned customer_ID = 51027;     // the customer whose logins are granted
    uint8_t user_level = 3;           // level granted at login
    bool big_endian = false;          // the byte-order flag reported at login
    uint32_t seed = 1;                // seed of the login challenges
    unsigned answer_delay_ms = 0;     // latency of every answer
    unsigned reset_ms = 0;            // silence after a reset
    // Memory arrays by class and their sizes in bytes.
    std::map<unsigned, size_t> areas = {{1, 4096}, {2, 65000}, {3, 16000}, {4, 256}, {5, 256},
                                        {6, 256},  {9, 4096},  {10, 4096}, {11, 4096}, {12, 4096}};
    // The terminal's own root directory for file transfer and shell commands (see
    // qx5_terminal_files.h); empty: those requests are not served.
    std::string files_root;
    uint64_t disk_bytes = 0;  // flash size df reports for /usr/apps; 0: the host's figures
};

struct TerminalSimCounters {
    unsigned challenges = 0;      // first login steps answered
    unsigned logins_granted = 0;
    unsigned logins_denied = 0;
    unsigned logouts = 0;
    unsigned resets = 0;
    unsigned reads = 0;           // memory array reads answered
    unsigned writes = 0;          // memory array writes answered
    unsigned array_commands = 0;  // initialise and save commands answered
    unsigned nacks = 0;
    unsigned ignored = 0;         // frames on the line that were not requests to this node
};

class TerminalSim {
public:
    explicit TerminalSim(const TerminalSimOptions &options);
    ~TerminalSim();  // stops
    TerminalSim(const TerminalSim &) = delete;
    TerminalSim &operator=(const TerminalSim &) = delete;

    // Connects to the line socket and starts serving. False with a reason on failure.
    bool Start(const std::string &line_path, std::string *error = nullptr);
    // Serves on the connection and thread of a started port (a part of a larger device); only for
    // a terminal without files.
    void StartOn(SimPort &line);
    void Stop();

    // The user level of a client's login, 0 when it has none.
    unsigned LoginLevel(uint8_t client) const;
    // While silent the terminal takes requests and answers nothing (a node that hangs).
    void SetSilent(bool silent);
    // Fault injection at a point of a job: when the n-th request frame (1-based, counted from
    // this call) addressed to the terminal arrives, the fault strikes before that frame is served.
    // delay_ms is the latency of kLate.
    void FaultAtFrame(unsigned n, TerminalFault fault, unsigned delay_ms = 0);
    // A node that repeats a frame (as after an acknowledgement it missed): from now on frame n
    // (1-based) of each multi-frame answer goes out twice in a row; 0: none.
    void RepeatAnswerFrame(unsigned n);

    // Bytes of a memory array; false when the range lies outside it.
    bool Read(unsigned memory_class, uint32_t offset, uint8_t *data, size_t length) const;
    bool Write(unsigned memory_class, uint32_t offset, const uint8_t *data, size_t length);
    // A number of size bytes (1, 2 or 4) stored in the terminal's own byte order.
    bool ReadValue(unsigned memory_class, uint32_t offset, unsigned size, uint32_t *value) const;
    bool WriteValue(unsigned memory_class, uint32_t offset, unsigned size, uint32_t value);
    // The same for 1, 2, 4 or 8 bytes (LINT, LREAL, DATE_AND_TIME halves read as one number).
    bool ReadValue64(unsigned memory_class, uint32_t offset, unsigned size, uint64_t *value) const;
    bool WriteValue64(unsigned memory_class, uint32_t offset, unsigned size, uint64_t value);
    // A STRING of the project (maximum and current length in the terminal's byte order, the
    // characters, a terminating zero) of capacity maximum at offset; false when it does not fit.
    bool WriteString(unsigned memory_class, uint32_t offset, uint16_t maximum, const std::string &text);
    bool ReadString(unsigned memory_class, uint32_t offset, std::string *text) const;

    TerminalSimCounters Counters() const;
    // The initialise (0) and save (1) commands taken, in order, as command x 256 + array code.
    std::vector<unsigned> ArrayCommands() const;

    // File transfer and shell commands: counters, and the command lines taken, in order.
    TerminalFilesCounters FileCounters() const;
    std::vector<std::string> ShellCommands() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qx5sim

#endif
