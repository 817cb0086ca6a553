#include "qx5_debug_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_L5_qx5_debug.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_alarms.h"
#include "qx5_can_interface.h"
#include "qx5_eventlog.h"
#include "qx5_iec_datetime.h"
#include "qx5_persistent.h"
#include "qx5_remote_access.h"
#include "qx5_shell.h"
#include "qx5_terminal_clock.h"

uint8_t qx5_routing_table[256];

namespace {

constexpr uint32_t kDebugIdBase = 0x1B000000u;
constexpr uint8_t kPfNack = 0xFF;
constexpr uint8_t kPfAlive = 0x24;
constexpr uint8_t kPfJ1939Connection = 0xEC;
constexpr uint8_t kPfJ1939Data = 0xEB;
constexpr uint8_t kJ1939Bam = 32;
constexpr unsigned kCustomer = R8K2_L5_DEFAULT_CUSTOMER_ID;
constexpr uint8_t kPfOwnAddressNack = 161;
// Requests waiting for the server's worker; more are dropped (a flood, or a bus that takes
// nothing while answers wait for room).
constexpr size_t kMaxWaitingRequests = 64;

// The one-byte areas of the classes the loader project declares no variables in.
uint8_t area_M[1], area_I[1], area_Q[1], area_S[1], area_E[1], area_K[1];

struct Area {
    unsigned memory_class;
    uint8_t *bytes;
    size_t size;
};

const Area kAreas[] = {
    {1, area_M, sizeof area_M}, {2, BYTEP, QX5_BYTEP_SIZE}, {3, BYTER, QX5_BYTER_SIZE}, {4, area_I, sizeof area_I},
    {5, area_Q, sizeof area_Q}, {6, area_S, sizeof area_S}, {9, BYTEF, QX5_BYTEF_SIZE}, {10, area_E, sizeof area_E},
    {11, area_K, sizeof area_K},
};

uint32_t area_base(unsigned memory_class) { return QX5_AREA_BASE + memory_class * QX5_AREA_STRIDE; }

// Class 254: the base addresses by class, 32-bit little-endian.
struct AddressTable {
    uint8_t bytes[QX5_ADDRESS_TABLE_ENTRIES * 4];
    AddressTable()
    {
        memset(bytes, 0, sizeof bytes);
        for (const Area &a : kAreas)
            for (int i = 0; i < 4; ++i) bytes[a.memory_class * 4 + i] = (uint8_t)(area_base(a.memory_class) >> (8 * i));
    }
};
const AddressTable address_table;

uint32_t le32(const uint8_t *p) { return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t debug_id(unsigned pf, unsigned destination, unsigned source)
{
    return kDebugIdBase | (pf & 0xFF) << 16 | (destination & 0xFF) << 8 | (source & 0xFF);
}

// ---- the shared tables ----------------------------------------------------------------------------
//
// The routing table, the interfaces each node was heard on, the logins, the alarm states and the
// client answers. Read and written by the CAN task and by the threads that send client requests
// or ask for states; the lock is held only while they are read or changed, never across a send,
// a file or a shell command.

std::mutex tables;

struct Login {
    int state = QX5_LOGIN_NONE;
    unsigned ticks = 0;
    int interface = 0;
};
Login logins[256];
uint32_t alarm_status_of[256];
uint16_t alarm_words_of[256][2];
// Interfaces (bits) each node's node-alive broadcasts came from in the current alive period and
// in the one before it.
uint8_t heard_now[256], heard_before[256];

struct ClientAnswer {
    unsigned length = 0, source = 0;
    uint8_t data[QX5_DEBUG_MULTI_SLOT];
};
ClientAnswer client_answers[3];  // PF 17, 19, 21

std::atomic<uint8_t> alive_now[32], alive_last[32];
unsigned alive_calls = 0;  // CAN task only
std::atomic<bool> loader_application{true};


// ---- reassembly -------------------------------------------------------------------------------------
//
// The dispatcher's own state (the CAN task, or whoever calls it): one multi-frame slot per
// interface for requests to the server, one for answers to the client, and the J1939 slots.

std::mutex reassembly;

struct MultiSlot {
    bool active = false;
    uint8_t pf = 0, source = 0;
    unsigned frames = 0, next = 0, total = 0, received = 0;
    uint8_t data[QX5_DEBUG_MULTI_SLOT];
};
MultiSlot server_rx[QX5_CAN_INTERFACES];
MultiSlot client_rx[QX5_CAN_INTERFACES];

struct J1939Slot {
    bool open = false;
    unsigned size = 0, next = 0, counter = 0;
    uint32_t pgn = 0;
    std::vector<uint8_t> data;
};
J1939Slot j1939_slots[QX5_CAN_INTERFACES][254];

enum class Taken { kDue, kComplete, kSequenceError, kTooLong };

// Takes one frame of a multi-frame message into slot s.
Taken multi_take(MultiSlot &s, const canmsg_t *frame, uint8_t pf, uint8_t source)
{
    const unsigned dlc = (unsigned)frame->length;
    if (dlc == 0) return Taken::kDue;
    const uint8_t *d = frame->data;
    if (d[0] == 0 && dlc >= 4) {
        s.active = true;
        s.pf = pf;
        s.source = source;
        s.frames = d[1] == 0 ? 256 : d[1];
        s.total = d[2] | d[3] << 8;
        s.next = 1;
        s.received = dlc - 4;
        memcpy(s.data, d + 4, dlc - 4);
    } else if (!s.active || s.pf != pf || s.source != source || d[0] != s.next || d[0] == 0) {
        s.active = false;
        return Taken::kSequenceError;
    } else {
        const unsigned n = dlc - 1;
        if (s.received + n > sizeof s.data) {
            s.active = false;
            return Taken::kTooLong;
        }
        memcpy(s.data + s.received, d + 1, n);
        s.received += n;
        s.next++;
    }
    if (s.next < s.frames) return Taken::kDue;
    s.active = false;
    if (s.received > s.total) s.received = s.total;
    return Taken::kComplete;
}

// ---- sending ------------------------------------------------------------------------------------------

// Raised by qx5_debug_server_reset: requests taken before it are not answered any more, and an
// answer being sent stops at its next frame.
std::atomic<uint64_t> generation{0};

// A request for the server's worker: a single frame, a reassembled message (PF 18), or a NACK
// the dispatcher decided on ([pf, reason, value] to the source).
struct Request {
    enum Kind { kServe, kNack } kind = kServe;
    uint64_t generation = 0;
    int interface = 0;
    uint8_t own = 0;  // the runtime's address on the interface when the request came
    uint8_t pf = 0, source = 0;
    uint8_t reason = 0, value = 0;  // kNack
    uint8_t frame[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    unsigned length = 0;            // of the frame
    std::vector<uint8_t> message;  // PF 18
    bool current() const { return generation == ::generation.load(); }
};

// Sends one answer frame as own, waiting for room in the transmit queue (on the worker only).
bool send(const Request &r, unsigned pf, uint8_t destination, const uint8_t *data, unsigned length)
{
    if (!r.current()) return false;
    if (qx5_send_canmsg_waiting(r.interface, debug_id(pf, destination, r.own), (int)length, data) == 0) return true;
    qx5_print("debug server: answer PF %u to %u not sent\n", pf, destination);
    return false;
}

void nack(const Request &r, unsigned pf, unsigned reason, unsigned value)
{
    const uint8_t d[4] = {(uint8_t)pf, (uint8_t)reason, (uint8_t)value, 0};
    send(r, kPfNack, r.source, d, sizeof d);
}

// The frames of a multi-frame message: [0, frame count, length low, length high, up to 4 data
// bytes], then [sequence, up to 7 data bytes]. Stops at the first frame the interface refuses
// (the rest would only reach the receiver as a broken sequence): 0, or QX5_CAN_SEND_REFUSED.
template <typename SendFrame>
int send_frames(unsigned length, const uint8_t *data, SendFrame send_frame)
{
    const unsigned frames = (length + 9) / 7;
    uint8_t f[8] = {0, (uint8_t)(frames & 0xFF), (uint8_t)(length & 0xFF), (uint8_t)(length >> 8)};
    unsigned n = length < 4 ? length : 4;
    memcpy(f + 4, data, n);
    if (!send_frame(f, 4 + n)) return QX5_CAN_SEND_REFUSED;
    unsigned done = n;
    for (unsigned k = 1; k < frames; ++k) {
        n = length - done < 7 ? length - done : 7;
        f[0] = (uint8_t)k;
        memcpy(f + 1, data + done, n);
        if (!send_frame(f, 1 + n)) return QX5_CAN_SEND_REFUSED;
        done += n;
    }
    return 0;
}

// An answer of the server as a multi-frame message. 0; -70 after the NACK [pf, 10, 0] that
// replaces a message of 1790 bytes or more; -64 after the NACK [161, 0, 0] that replaces one to
// the own address; QX5_CAN_SEND_REFUSED when a frame found no room.
int multi_send(const Request &r, unsigned pf, uint8_t destination, const uint8_t *data, unsigned length)
{
    if (length > QX5_DEBUG_MULTI_MAX) {
        nack(r, pf, QX5_NACK_TOO_LONG, 0);
        return -70;
    }
    if (destination == r.own) {
        const uint8_t d[4] = {kPfOwnAddressNack, 0, 0, 0};
        send(r, kPfNack, destination, d, sizeof d);
        return -64;
    }
    return send_frames(length, data, [&](const uint8_t *f, unsigned n) { return send(r, pf, destination, f, n); });
}

// ---- the server's worker ----------------------------------------------------------------------------
//
// Serving a request may take long: a file written and synced (event logs, persistent arrays), a
// shell command (the clock), an answer of many frames on a busy bus. None of it runs on the CAN
// task: the dispatcher hands every request to this thread, which serves them in order and sends
// their answers, holding no lock of the dispatcher's. It starts with the first request and lives
// as long as the process (its state is never destroyed, so the process may end at any time).

void serve(const Request &r);

struct Worker {
    std::mutex m;
    std::condition_variable wake, idle;
    std::deque<Request> waiting;
    bool busy = false, started = false;
    unsigned dropped = 0;

    void post(Request r)
    {
        std::unique_lock<std::mutex> lock(m);
        if (waiting.size() >= kMaxWaitingRequests) {
            if (dropped++ == 0)
                qx5_print("debug server: %zu requests waiting, PF %u from %u dropped\n", waiting.size(), r.pf,
                          r.source);
            return;
        }
        dropped = 0;
        waiting.push_back(std::move(r));
        if (!started) {
            started = true;
            std::thread(&Worker::run, this).detach();
        }
        wake.notify_one();
    }
    void run()
    {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            wake.wait(lock, [this] { return !waiting.empty(); });
            Request r = std::move(waiting.front());
            waiting.pop_front();
            busy = true;
            lock.unlock();
            if (r.current()) serve(r);
            lock.lock();
            busy = false;
            if (waiting.empty()) idle.notify_all();
        }
    }
    bool wait_idle(unsigned timeout_ms)
    {
        std::unique_lock<std::mutex> lock(m);
        return idle.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return waiting.empty() && !busy; });
    }
    void discard()
    {
        std::lock_guard<std::mutex> lock(m);
        waiting.clear();
    }
};
// Never destroyed: the detached thread may still wait on it while the process ends. A child of
// fork() has no worker thread and gets a worker of its own (the parent's state, its lock and its
// condition variables included, means nothing there).
std::atomic<Worker *> the_worker{new Worker};
const int fork_handler = pthread_atfork(nullptr, nullptr, [] { the_worker = new Worker; });

Worker &worker_of_process() { return *the_worker.load(); }

// ---- requests (the worker) ------------------------------------------------------------------------

void serve_raw(const Request &r)
{
    const uint8_t pf = r.pf;
    const bool write = pf == 2;
    const unsigned dlc = r.length;
    const uint8_t *d = r.frame;
    const unsigned length = write ? (dlc >= 4 ? dlc - 4 : 0) : (dlc >= 5 ? d[4] : 0);
    if (length < 1 || length > 4) return nack(r, pf, QX5_NACK_LENGTH, length);
    uint8_t *bytes = qx5_raw_address(le32(d), length);
    if (bytes == nullptr) return nack(r, pf, QX5_NACK_AREA, 0);
    if (write) memcpy(bytes, d + 4, length);
    uint8_t a[8];
    memcpy(a, d, 4);
    memcpy(a + 4, bytes, length);
    send(r, pf + 1, r.source, a, 4 + length);
}

void serve_array(const Request &r)
{
    const uint8_t pf = r.pf;
    const bool write = pf == R8K2_L5_PF_WRITE_ARRAY;
    const unsigned dlc = r.length;
    const uint8_t *d = r.frame;
    const unsigned length = write ? (dlc >= 4 ? dlc - 4 : 0) : (dlc >= 5 ? d[4] : 0);
    if (length < 1 || length > 4) return nack(r, pf, QX5_NACK_LENGTH, length);
    const unsigned memory_class = d[0];
    const uint32_t offset = d[1] | (uint32_t)d[2] << 8 | (uint32_t)d[3] << 16;
    // The address table is the runtime's own, never the requester's to change.
    uint8_t *bytes = write && memory_class == 254 ? nullptr : pMemoryArray(memory_class, length, offset);
    if (bytes == nullptr) return nack(r, pf, QX5_NACK_AREA, memory_class);
    if (write) memcpy(bytes, d + 4, length);
    uint8_t a[8];
    memcpy(a, d, 4);
    memcpy(a + 4, bytes, length);
    send(r, pf + 1, r.source, a, 4 + length);
}

void serve_log_read(const Request &r)
{
    const uint8_t pf = R8K2_L5_PF_READ_EVENT_LOG;
    const uint8_t *d = r.frame;
    if (r.length < 7) return nack(r, pf, QX5_NACK_LENGTH, r.length);
    const unsigned id = d[0], seek = d[1], count = d[6];
    if (id > 7) return nack(r, pf, QX5_NACK_LOG_ID, id);
    if (seek > 5) return nack(r, pf, QX5_NACK_SEEK, seek);
    if (count > QX5_DEBUG_LOG_READ_MAX) return nack(r, pf, QX5_NACK_COUNT, count);
    uint8_t answer[QX5_EVENTLOG_INFO_SIZE + QX5_DEBUG_LOG_READ_MAX * QX5_EVENTLOG_RECORD_SIZE];
    unsigned returned = 0;
    const int err = qx5_eventlog_read(id, seek, le32(d + 2), count, answer, answer + QX5_EVENTLOG_INFO_SIZE, &returned);
    if (err != 0) return nack(r, pf, QX5_NACK_LOG_READ, (uint8_t)err);
    multi_send(r, pf + 1, r.source, answer, QX5_EVENTLOG_INFO_SIZE + returned * QX5_EVENTLOG_RECORD_SIZE);
}

bool is_format_record(const uint8_t *record)
{
    for (int i = 0; i < 8; ++i)
        if (record[i] != 0) return false;
    return record[8] == 0xFF && memcmp(record + 20, R8K2_L5_EVENT_FORMAT_TEXT, 10) == 0;
}

// The answer goes out only once the record (or the formatted log) is on the disk: the event
// log syncs before it returns.
void serve_log_write(const Request &r)
{
    const uint8_t pf = R8K2_L5_PF_FORMAT_EVENT_LOG;
    const std::vector<uint8_t> &m = r.message;
    if (m.size() != 1 + QX5_EVENTLOG_RECORD_SIZE) return nack(r, pf, QX5_NACK_LOG_LENGTH, 0);
    const unsigned id = m[0];
    if (id > 7) return nack(r, pf, QX5_NACK_LOG_WRITE_ID, 0);
    const uint8_t *record = m.data() + 1;
    uint8_t answer[5] = {(uint8_t)id, 0xFF, 0xFF, 0xFF, 0xFF};
    if (is_format_record(record)) {
        if (!qx5_eventlog_crc_ok(record)) return nack(r, pf, QX5_NACK_LOG_CRC, 0);
        if (qx5_eventlog_format(id, record[12] | record[13] << 8, le32(record + 16)) != 0)
            return nack(r, pf, QX5_NACK_LOG_FORMAT, 0);
    } else {
        uint32_t position = 0;
        const int err = qx5_eventlog_append(id, record, &position);
        if (err != 0) return nack(r, pf, QX5_NACK_LOG_APPEND, (uint8_t)err);
        put_le32(answer + 1, position);
    }
    send(r, pf + 1, r.source, answer, sizeof answer);
}

void serve_alarm_status(const Request &r)
{
    const uint8_t *d = r.frame;
    if (r.length < 8) return nack(r, R8K2_L5_PF_READ_ALARM, QX5_NACK_LENGTH, r.length);
    uint32_t found = 0;
    uint8_t status = 0;
    if (qx5_alarm_find(le32(d), d[4] >> 6, d[4] & 0x0F, d[5], d[6], &found, &status) != 0) found = 0, status = 0;
    uint8_t a[8] = {0, 0, 0, 0, status, 0, 0, d[7]};
    put_le32(a, found);
    send(r, R8K2_L5_PF_READ_ALARM + 1, r.source, a, sizeof a);
}

void serve_alarm_ack(const Request &r)
{
    const uint8_t pf = R8K2_L5_PF_ACK_ALARM;
    if (r.length < 4) return nack(r, pf, QX5_NACK_LENGTH, r.length);
    const uint32_t aguid = le32(r.frame);
    uint8_t before = 0, after = 0;
    const int err = qx5_alarm_ack(aguid, &before, &after);
    if (err == -1) return nack(r, pf, QX5_NACK_ALARM_UNKNOWN, 0);
    if (err != 0) return nack(r, pf, QX5_NACK_ALARM_ACK, 0);
    uint8_t a[6] = {0, 0, 0, 0, before, after};
    put_le32(a, aguid);
    send(r, pf + 1, r.source, a, sizeof a);
}

// The terminal's clock as [IEC DATE, TIME_OF_DAY ms].
void send_clock(const Request &r, uint8_t pf)
{
    qx5_terminal_time_t now;
    qx5_terminal_clock_read(&now);
    uint8_t a[8];
    put_le32(a, YMD_TO_DATE(now.year, now.month, now.day));
    put_le32(a + 4, HMS_TO_TOD(now.hour, now.minute, now.second, now.ms));
    send(r, pf, r.source, a, sizeof a);
}

void serve_clock(const Request &r)
{
    const uint8_t pf = r.pf;
    if (pf == R8K2_L5_PF_READ_CLOCK) {
        if (r.length != 0) return nack(r, pf, QX5_NACK_CLOCK_LENGTH, 0);
        return send_clock(r, pf + 1);
    }
    if (r.length != 8) return nack(r, pf, QX5_NACK_CLOCK_LENGTH, 0);
    const uint32_t wanted[2] = {le32(r.frame), le32(r.frame + 4)};
    const qx5_terminal_time_t set = {DATE_TO_YEAR(wanted[0]),   DATE_TO_MONTH(wanted[0]),  DATE_TO_DAY(wanted[0]),
                                     TOD_TO_HOUR(wanted[1]),    TOD_TO_MINUTE(wanted[1]), TOD_TO_SECOND(wanted[1]),
                                     TOD_TO_MS(wanted[1])};
    const int result = qx5_terminal_clock_write(&set);
    if (result != 0) {
        qx5_print("error in setting system time\n");
        return nack(r, pf, QX5_NACK_CLOCK_SET, (uint8_t)result);
    }
    // The answer is the date and time the clock was set to. Read back, the clock has already run
    // on by the time "hwclock -w" has written it (up to a second on a terminal), and a client
    // accepts only the words it wrote: every clock setting would be reported as failed.
    uint8_t a[8];
    put_le32(a, wanted[0]);
    put_le32(a + 4, wanted[1]);
    send(r, pf + 1, r.source, a, sizeof a);
}

void serve_array_command(const Request &r)
{
    const uint8_t pf = R8K2_L5_PF_MEM_ARRAY_CMD;
    const uint8_t *d = r.frame;
    if (r.length != 8 || d[0] > 1) {
        qx5_print("Wrong message length for memory array command message\n");
        return nack(r, pf, QX5_NACK_ARRAY_COMMAND, 0);
    }
    const uint8_t command = d[0], array = d[1];
    struct PersistentArray {
        uint8_t code;
        int (*save)(void);
        void (*initialise)(void);
    };
    static const PersistentArray kArrays[] = {
        {2, save_bytearray_P, initialize_bytearray_P},
        {3, save_bytearray_R, initialize_bytearray_R},
        {9, save_bytearray_F, initialize_bytearray_F},
    };
    bool done = false;
    for (const PersistentArray &a : kArrays) {
        if (a.code != array) continue;
        done = true;
        if (command == 1)
            done = a.save() == 1;
        else
            a.initialise();
    }
    if (!done) return nack(r, pf, QX5_NACK_ARRAY_COMMAND, 0);
    const uint8_t a[8] = {command, array, 0, 0, 0, 0, 0, 0};
    send(r, pf + 1, r.source, a, sizeof a);
}

void serve(const Request &r)
{
    if (r.kind == Request::kNack) return nack(r, r.pf, r.reason, r.value);
    switch (r.pf) {
    case 0:
    case 2: serve_raw(r); break;
    case R8K2_L5_PF_READ_ARRAY:
    case R8K2_L5_PF_WRITE_ARRAY: serve_array(r); break;
    case R8K2_L5_PF_READ_EVENT_LOG: serve_log_read(r); break;
    case R8K2_L5_PF_FORMAT_EVENT_LOG: serve_log_write(r); break;
    case R8K2_L5_PF_READ_ALARM: serve_alarm_status(r); break;
    case R8K2_L5_PF_READ_CLOCK:
    case R8K2_L5_PF_WRITE_CLOCK: serve_clock(r); break;
    case R8K2_L5_PF_MEM_ARRAY_CMD: serve_array_command(r); break;
    case R8K2_L5_PF_ACK_ALARM: serve_alarm_ack(r); break;
    default: nack(r, r.pf, QX5_NACK_UNKNOWN_PF, 0); break;
    }
}

// ---- routing and the runtime as a client (the dispatcher) ---------------------------------------

// The interface a frame for destination that came in on from is forwarded to, or -1 (tables
// held). Only a destination heard on exactly one other interface, and never on the one the frame
// came from, is forwarded: a node heard on both lines (or two nodes sharing an address, one on
// each) gets each frame once, on its own line.
int forward_to(int from, uint8_t destination)
{
    const uint8_t heard = qx5_routing_table[destination];
    if (heard & (1u << from)) return -1;
    for (int other = 0; other < QX5_CAN_INTERFACES; ++other)
        if (other != from && heard == (1u << other)) return other;
    return -1;
}

// Login/1, or Login/2 with the response to challenge; sent as the client, without waiting.
void send_login(int interface, uint8_t node, const uint8_t *challenge)
{
    uint8_t r[7] = {0, 0, (uint8_t)(kCustomer & 0xFF), (uint8_t)(kCustomer >> 8), 0xFF, 0x00, 0xFF};
    if (challenge != nullptr) {
        const uint16_t crc = R8K2_L5_LoginResponse(challenge, 0, kCustomer);
        r[4] = (uint8_t)(crc & 0xFF);
        r[5] = (uint8_t)(crc >> 8);
    }
    qx5_send_canmsg(interface, debug_id(R8K2_L5_PF_LOGIN, node, QX5_DEBUG_CLIENT_SA), sizeof r, r);
}

// A node-alive broadcast (tables held): true when a login is to be started with the node.
bool take_alive(int interface, const canmsg_t *f, uint8_t source, uint8_t own)
{
    qx5_set_node_alive_flag(source);
    // A node claiming this terminal's own or client address is neither routed to nor logged in to.
    if (source == own || source == QX5_DEBUG_CLIENT_SA) return false;
    heard_now[source] |= (uint8_t)(1u << interface);
    qx5_routing_table[source] = heard_now[source] | heard_before[source];
    if (f->length >= 8) {
        alarm_status_of[source] = le32(f->data);
        alarm_words_of[source][0] = (uint16_t)(f->data[4] | f->data[5] << 8);
        alarm_words_of[source][1] = (uint16_t)(f->data[6] | f->data[7] << 8);
    }
    Login &l = logins[source];
    if (l.state == QX5_LOGIN_NONE && !loader_application) {
        l.state = QX5_LOGIN_UNDER_WAY;
        l.ticks = QX5_LOGIN_CYCLE_TICKS;
        l.interface = interface;
        return true;
    }
    if (l.state == QX5_LOGIN_ESTABLISHED) l.ticks = QX5_LOGIN_CYCLE_TICKS;
    return false;
}

void store_client_answer(unsigned index, uint8_t source, const uint8_t *data, unsigned length)
{
    std::lock_guard<std::mutex> lock(tables);
    // Only a node this runtime is logged in to answers its requests.
    if (logins[source].state != QX5_LOGIN_ESTABLISHED) return;
    ClientAnswer &a = client_answers[index];
    memcpy(a.data, data, length);
    a.length = length;
    a.source = source;
}

// An answer addressed to the client. Nothing here is ever answered: a broken multi-frame answer
// is dropped without a NACK.
void take_client_answer(int interface, const canmsg_t *f, uint8_t pf, uint8_t source)
{
    const unsigned dlc = (unsigned)f->length;
    if (pf == R8K2_L5_PF_READ_ARRAY + 1) return qx5_remote_read_answer(source, f->data, dlc);
    if (pf == R8K2_L5_PF_LOGIN + 1) {
        bool second_step = false;
        {
            std::lock_guard<std::mutex> lock(tables);
            Login &l = logins[source];
            if (l.state != QX5_LOGIN_UNDER_WAY || dlc < 4) return;
            if (f->data[0] != 0) {
                l.state = QX5_LOGIN_ESTABLISHED;
                l.ticks = QX5_LOGIN_CYCLE_TICKS;
            } else {
                second_step = true;
            }
        }
        if (second_step) send_login(interface, source, f->data + 2);
        return;
    }
    if (pf == kPfNack) {
        if (dlc >= 2 && f->data[1] == QX5_NACK_NOT_LOGGED_IN) {
            std::lock_guard<std::mutex> lock(tables);
            logins[source] = Login();
        }
        return;
    }
    if (pf == R8K2_L5_PF_READ_EVENT_LOG + 1) {
        uint8_t message[QX5_DEBUG_MULTI_SLOT];
        unsigned length = 0;
        {
            std::lock_guard<std::mutex> lock(reassembly);
            MultiSlot &s = client_rx[interface];
            if (multi_take(s, f, pf, source) != Taken::kComplete) return;
            length = s.received;
            memcpy(message, s.data, length);
        }
        return store_client_answer(0, source, message, length);
    }
    if (pf == R8K2_L5_PF_FORMAT_EVENT_LOG + 1 || pf == R8K2_L5_PF_READ_ALARM + 1)
        store_client_answer(pf == R8K2_L5_PF_READ_ALARM + 1 ? 2 : 1, source, f->data, dlc);
}

// Sends a request of the runtime as a client, from QX5_DEBUG_CLIENT_SA whatever the terminal's own
// address; -1 without login or route.
int client_send(unsigned node, unsigned pf, const uint8_t *data, unsigned length, bool multi)
{
    int interface = -1;
    {
        std::lock_guard<std::mutex> lock(tables);
        if (node > 253 || logins[node].state != QX5_LOGIN_ESTABLISHED) return -1;
        const uint8_t route = qx5_routing_table[node];
        interface = (route & 1) ? 0 : (route & 2) ? 1 : -1;
    }
    if (interface < 0) return -1;
    // On the caller's thread, never the CAN task's: a full transmit queue is waited for.
    const uint32_t id = debug_id(pf, node, QX5_DEBUG_CLIENT_SA);
    if (!multi) return qx5_send_canmsg_waiting(interface, id, (int)length, data);
    return send_frames(length, data, [&](const uint8_t *f, unsigned n) {
        return qx5_send_canmsg_waiting(interface, id, (int)n, f) == 0;
    });
}

// ---- J1939 broadcast transfers -------------------------------------------------------------------

// Hands a message to the first receive object of interface that takes identifier id: a J1939
// object compares 26 bits (no priority), its source byte 0xFF taking any source; any other object
// the whole identifier, or 26 bits for a message of the J1939 transport.
void deliver(int interface, uint32_t id, bool transport, const uint8_t *data, unsigned length)
{
    int count = 0;
    qx5_can_rx_object_t *objects = qx5_rx_objects(interface, &count);
    const uint32_t id26 = id & 0x03FFFFFF;
    for (int i = 0; i < count; ++i) {
        qx5_can_rx_object_t &o = objects[i];
        const uint32_t want = o.id & 0x03FFFFFF;
        const bool takes = o.j1939 ? want == id26 || ((want & 0xFF) == 0xFF && (want >> 8) == (id26 >> 8))
                                   : transport ? want == id26 : (o.id & 0x1FFFFFFF) == (id & 0x1FFFFFFF);
        if (!takes) continue;
        o.counter++;
        o.length = (uint16_t)length;
        if (length > 0) memcpy(o.data, data, length);
        o.last_source = (uint8_t)id;
        if (o.callback != nullptr) o.callback(interface, data, length);
        return;
    }
}

// Takes one frame of a BAM transfer (reassembly held): true with the PGN and the message when one is
// complete.
bool j1939_take(int interface, const canmsg_t *frame, uint8_t pf, uint8_t source, uint32_t *pgn,
                std::vector<uint8_t> *message)
{
    J1939Slot &s = j1939_slots[interface][source];
    const uint8_t *d = frame->data;
    const unsigned dlc = (unsigned)frame->length;
    if (pf == kPfJ1939Connection) {
        if (dlc < 8 || d[0] != kJ1939Bam) return false;  // connection-mode transfers are not taken
        const unsigned size = d[1] | d[2] << 8;
        *pgn = d[5] | (uint32_t)d[6] << 8 | (uint32_t)d[7] << 16;
        if (size == 0) return true;
        if (size <= QX5_J1939_MAX_SIZE && !s.open) {
            s.open = true;
            s.size = size;
            s.pgn = *pgn;
            s.next = 1;
            s.counter = QX5_J1939_TIMEOUT_TICKS;
            s.data.assign(size, 0xFF);
        }
        return false;
    }
    if (!s.open || s.counter == 0 || dlc < 1) return false;
    s.counter = QX5_J1939_TIMEOUT_TICKS;
    if (d[0] != s.next) {
        s = J1939Slot();
        return false;
    }
    const unsigned offset = (s.next - 1) * 7;
    unsigned n = dlc - 1;
    if (n > s.size - offset) n = s.size - offset;
    memcpy(s.data.data() + offset, d + 1, n);
    s.next++;
    if (offset + n < s.size) return false;
    *pgn = s.pgn;
    message->swap(s.data);
    s = J1939Slot();
    return true;
}

}  // namespace

// ---- memory -------------------------------------------------------------------------------------

uint8_t *qx5_raw_address(uint32_t address, unsigned length)
{
    for (const Area &a : kAreas) {
        const uint32_t base = area_base(a.memory_class);
        if (address >= base && address - base <= a.size && length <= a.size - (address - base))
            return a.bytes + (address - base);
    }
    return nullptr;
}

uint8_t *pMemoryArray(unsigned memory_class, unsigned length, uint32_t offset)
{
    if (memory_class == 0) return qx5_raw_address(offset, length);
    if (memory_class == 32) {
        const uint8_t *pointer = qx5_raw_address(offset, 4);
        return pointer == nullptr ? nullptr : qx5_raw_address(le32(pointer), length);
    }
    if (memory_class == 254) {
        if (offset > QX5_ADDRESS_TABLE_ENTRIES - 1 || length > 4) return nullptr;
        return const_cast<uint8_t *>(address_table.bytes) + offset * 4;
    }
    for (const Area &a : kAreas)
        if (a.memory_class == memory_class) return offset <= a.size && length <= a.size - offset ? a.bytes + offset : nullptr;
    return nullptr;
}

// ---- dispatch -------------------------------------------------------------------------------------

void qx5_canlib_process_L2_incoming_message(int interface, const canmsg_t *frame)
{
    if (frame == nullptr || interface < 0 || interface >= QX5_CAN_INTERFACES) return;
    if (frame->flags & MSG_EXT) qx5_canlib_process_debugger_message(interface, frame);
    // No CANopen objects in this project; the application's receive objects see every frame.
    if (frame->length >= 0 && frame->length <= CAN_MSG_LENGTH)
        deliver(interface, (uint32_t)frame->id, false, frame->data, (unsigned)frame->length);
}

int qx5_canlib_process_debugger_message(int interface, const canmsg_t *frame)
{
    const uint32_t id = (uint32_t)frame->id;
    const uint8_t pf = (uint8_t)(id >> 16), destination = (uint8_t)(id >> 8), source = (uint8_t)id;
    if (frame->length < 0 || frame->length > 8) return 0;
    if ((pf == kPfJ1939Connection || pf == kPfJ1939Data) && (id & 0x03000000) == 0)
        return qx5_canlib_process_debugger_message_J1939(frame, interface);
    return qx5_canlib_process_debugger_message_DEBUG(frame, interface, pf, destination, source);
}

// The dispatcher: routing, node-alive broadcasts and the client's answers are handled here (short
// work on the shared tables); requests to this terminal go to the server's worker. Answers and
// NACKs are never answered: requests have an even PF, answers an odd one (the NACK's 0xFF too).
int qx5_canlib_process_debugger_message_DEBUG(const canmsg_t *frame, int interface, uint8_t pf, uint8_t destination,
                                              uint8_t source)
{
    if (((uint32_t)frame->id & kDebugIdBase) != kDebugIdBase) return 0;
    if (interface < 0 || interface >= QX5_CAN_INTERFACES || frame->length < 0 || frame->length > 8) return 0;
    if (source == 0xFF) {
        qx5_print("discarded because of SA=FF\n");
        return 1;
    }
    const uint8_t own = qx5_own_address(interface);
    const bool alive = pf == kPfAlive && destination == 0xFF;
    int forward = -1;
    bool login = false;
    {
        std::lock_guard<std::mutex> lock(tables);
        // What is addressed to this terminal is taken here, not passed on.
        if (destination != own) forward = forward_to(interface, destination);
        if (alive) login = take_alive(interface, frame, source, own);
    }
    if (forward >= 0) qx5_send_canmsg(forward, (uint32_t)frame->id & 0x1FFFFFFF, frame->length, frame->data);
    if (alive) {
        if (login) send_login(interface, source, nullptr);
        return 1;
    }
    if ((pf & 1) != 0) {
        // Answers to the runtime's own requests come to the client address. One that claims to
        // come from this terminal (another one with the same address, or its own frame coming
        // back) is nobody's answer.
        if (destination == QX5_DEBUG_CLIENT_SA && source != own && source != QX5_DEBUG_CLIENT_SA)
            take_client_answer(interface, frame, pf, source);
        return 1;
    }
    if (destination != own) return 1;
    Request r;
    r.generation = generation.load();
    r.interface = interface;
    r.own = own;
    r.pf = pf;
    r.source = source;
    r.length = (unsigned)frame->length;
    memcpy(r.frame, frame->data, r.length);
    auto refuse = [&](uint8_t nack_pf, uint8_t reason, uint8_t value) {
        r.kind = Request::kNack;
        r.pf = nack_pf;
        r.reason = reason;
        r.value = value;
        worker_of_process().post(std::move(r));
    };
    // A request from the own address: one NACK [0, 0, 0], which is itself never answered.
    if (source == own) {
        refuse(0, 0, 0);
        return 1;
    }
    // The terminal's CAN service answers logins, files and shell commands.
    if (pf == R8K2_L5_PF_LOGIN || pf == R8K2_L5_PF_READ_FILE || pf == R8K2_L5_PF_WRITE_FILE || pf == R8K2_L5_PF_SHELL)
        return 1;
    const bool public_read = pf == R8K2_L5_PF_READ_ARRAY && frame->length >= 1 && frame->data[0] == 254;
    if (!public_read && !qx5_is_login_granted(source)) {
        refuse(pf, QX5_NACK_NOT_LOGGED_IN, 0);
        return 1;
    }
    if (pf == R8K2_L5_PF_FORMAT_EVENT_LOG) {
        Taken taken;
        {
            std::lock_guard<std::mutex> lock(reassembly);
            MultiSlot &s = server_rx[interface];
            taken = multi_take(s, frame, pf, source);
            if (taken == Taken::kComplete) r.message.assign(s.data, s.data + s.received);
        }
        if (taken == Taken::kSequenceError) refuse(pf, QX5_NACK_SEQUENCE, 0);
        if (taken == Taken::kTooLong) refuse(pf, QX5_NACK_TOO_LONG, 0);
        if (taken != Taken::kComplete) return 1;
    }
    worker_of_process().post(std::move(r));
    return 1;
}

int qx5_canlib_process_debugger_message_J1939(const canmsg_t *frame, int interface)
{
    const uint32_t id = (uint32_t)frame->id;
    const uint8_t pf = (uint8_t)(id >> 16), source = (uint8_t)id;
    if (source > 253 || interface < 0 || interface >= QX5_CAN_INTERFACES) return 0;
    // A finished message is delivered after the lock is released: the receive objects' callbacks
    // may use the server (remote variables) themselves.
    bool complete = false;
    uint32_t pgn = 0;
    std::vector<uint8_t> message;
    {
        std::lock_guard<std::mutex> lock(reassembly);
        complete = j1939_take(interface, frame, pf, source, &pgn, &message);
    }
    if (complete) deliver(interface, pgn << 8 | source, true, message.data(), (unsigned)message.size());
    return 1;
}

void qx5_J1939_decrement_timers(void)
{
    std::lock_guard<std::mutex> lock(reassembly);
    for (auto &line : j1939_slots)
        for (J1939Slot &s : line)
            if (s.open && (s.counter == 0 || --s.counter == 0)) s = J1939Slot();
}

// ---- node alive and logins ------------------------------------------------------------------------

void qx5_set_node_alive_flag(unsigned node)
{
    if (node < 256) alive_now[node / 8] |= (uint8_t)(1u << (node % 8));
}

void qx5_check_alive_nodes(void)
{
    if (++alive_calls < QX5_ALIVE_PERIOD_CALLS) return;
    alive_calls = 0;
    for (int i = 0; i < 32; ++i) alive_last[i] = alive_now[i].exchange(0);
    // A route follows the interfaces a node was heard on in the period that ended and the one now
    // beginning; a node silent for both keeps the route it had.
    std::lock_guard<std::mutex> lock(tables);
    for (unsigned node = 0; node < 256; ++node) {
        heard_before[node] = heard_now[node];
        heard_now[node] = 0;
        if (heard_before[node] != 0) qx5_routing_table[node] = heard_before[node];
    }
}

int qx5_is_node_alive(unsigned node)
{
    if (node > 255 || !((alive_last[node / 8] >> (node % 8)) & 1)) return 0;
    return qx5_is_login_granted(node) || qx5_login_state(node) == QX5_LOGIN_ESTABLISHED ? 1 : 0;
}

int qx5_login_state(unsigned node)
{
    if (node > 255) return QX5_LOGIN_NONE;
    std::lock_guard<std::mutex> lock(tables);
    return logins[node].state;
}

uint32_t qx5_node_alarm_status(unsigned node)
{
    std::lock_guard<std::mutex> lock(tables);
    return node < 256 ? alarm_status_of[node] : 0;
}

void qx5_decrement_can_timers(void)
{
    qx5_remote_decrement_timers();
    std::lock_guard<std::mutex> lock(tables);
    for (Login &l : logins)
        if (l.state != QX5_LOGIN_NONE && (l.ticks == 0 || --l.ticks == 0)) l = Login();
}

void qx5_debug_server_set_loader_application(int is_loader)
{
    loader_application = is_loader != 0;
}

int qx5_debug_server_wait_idle(unsigned timeout_ms)
{
    return worker_of_process().wait_idle(timeout_ms) ? 1 : 0;
}

void qx5_debug_server_reset(void)
{
    // Nothing taken before the reset is answered after it.
    ++generation;
    worker_of_process().discard();
    worker_of_process().wait_idle(5000);
    qx5_remote_reset();
    {
        std::lock_guard<std::mutex> lock(reassembly);
        for (MultiSlot &s : server_rx) s.active = false;
        for (MultiSlot &s : client_rx) s.active = false;
        for (auto &line : j1939_slots)
            for (J1939Slot &s : line) s = J1939Slot();
    }
    std::lock_guard<std::mutex> lock(tables);
    for (Login &l : logins) l = Login();
    for (ClientAnswer &a : client_answers) a.length = 0;
    for (int i = 0; i < 32; ++i) alive_now[i] = 0, alive_last[i] = 0;
    alive_calls = 0;
    memset(qx5_routing_table, 0, sizeof qx5_routing_table);
    memset(heard_now, 0, sizeof heard_now);
    memset(heard_before, 0, sizeof heard_before);
    memset(alarm_status_of, 0, sizeof alarm_status_of);
    qx5_terminal_clock_reset_offset();
}

// ---- requests as a client -------------------------------------------------------------------------

int qx5_debug_request_alarm_status(unsigned node, uint32_t aguid, unsigned direction, unsigned status_filter,
                                   unsigned priority, unsigned group, unsigned request_id)
{
    uint8_t r[8] = {0, 0, 0, 0, (uint8_t)((direction & 3) * 64 + (status_filter & 0x0F)), (uint8_t)priority,
                    (uint8_t)group, (uint8_t)request_id};
    put_le32(r, aguid);
    return client_send(node, R8K2_L5_PF_READ_ALARM, r, sizeof r, false);
}

int qx5_debug_request_alarm_ack(unsigned node, uint32_t aguid)
{
    uint8_t r[4];
    put_le32(r, aguid);
    return client_send(node, R8K2_L5_PF_ACK_ALARM, r, sizeof r, false);
}

int qx5_debug_request_event_log(unsigned node, unsigned id, unsigned seek_mode, uint32_t position, unsigned count)
{
    uint8_t r[7] = {(uint8_t)id, (uint8_t)seek_mode, 0, 0, 0, 0, (uint8_t)count};
    put_le32(r + 2, position);
    return client_send(node, R8K2_L5_PF_READ_EVENT_LOG, r, sizeof r, false);
}

int qx5_debug_request_event_write(unsigned node, unsigned id, const uint8_t record[32])
{
    uint8_t r[33];
    r[0] = (uint8_t)id;
    memcpy(r + 1, record, 32);
    return client_send(node, R8K2_L5_PF_FORMAT_EVENT_LOG, r, sizeof r, true);
}

unsigned qx5_debug_client_answer(unsigned pf, unsigned *source, uint8_t *data, unsigned size)
{
    const int index = pf == 17 ? 0 : pf == 19 ? 1 : pf == 21 ? 2 : -1;
    if (index < 0) return 0;
    std::lock_guard<std::mutex> lock(tables);
    const ClientAnswer &a = client_answers[index];
    if (source != nullptr) *source = a.source;
    if (data != nullptr) memcpy(data, a.data, a.length < size ? a.length : size);
    return a.length;
}

int qx5_debug_send_multi(int interface, unsigned pf, uint8_t destination, const uint8_t *data, unsigned length)
{
    if (interface < 0 || interface >= QX5_CAN_INTERFACES) return QX5_CAN_SEND_REFUSED;
    Request r;
    r.generation = generation.load();
    r.interface = interface;
    r.own = qx5_own_address(interface);
    r.source = destination;
    return multi_send(r, pf, destination, data, length);
}
