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
#include "qx5_debug_codec.h"
#include "qx5_eventlog.h"
#include "qx5_iec_datetime.h"
#include "qx5_persistent.h"
#include "qx5_shell.h"
#include "qx5_terminal_clock.h"

namespace {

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
    if (qx5_send_canmsg_waiting(r.interface, qx5_debug_id(pf, destination, r.own), (int)length, data) == 0) return true;
    qx5_print("debug server: answer PF %u to %u not sent\n", pf, destination);
    return false;
}

void nack(const Request &r, unsigned pf, unsigned reason, unsigned value)
{
    const uint8_t d[4] = {(uint8_t)pf, (uint8_t)reason, (uint8_t)value, 0};
    send(r, QX5_DEBUG_PF_NACK, r.source, d, sizeof d);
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
        send(r, QX5_DEBUG_PF_NACK, destination, d, sizeof d);
        return -64;
    }
    return qx5_debug_send_frames(length, data,
                                 [&](const uint8_t *f, unsigned n) { return send(r, pf, destination, f, n); });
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
    uint8_t *bytes = qx5_raw_address(qx5_le32(d), length);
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
    const int err =
        qx5_eventlog_read(id, seek, qx5_le32(d + 2), count, answer, answer + QX5_EVENTLOG_INFO_SIZE, &returned);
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
        if (qx5_eventlog_format(id, record[12] | record[13] << 8, qx5_le32(record + 16)) != 0)
            return nack(r, pf, QX5_NACK_LOG_FORMAT, 0);
    } else {
        uint32_t position = 0;
        const int err = qx5_eventlog_append(id, record, &position);
        if (err != 0) return nack(r, pf, QX5_NACK_LOG_APPEND, (uint8_t)err);
        qx5_put_le32(answer + 1, position);
    }
    send(r, pf + 1, r.source, answer, sizeof answer);
}

void serve_alarm_status(const Request &r)
{
    const uint8_t *d = r.frame;
    if (r.length < 8) return nack(r, R8K2_L5_PF_READ_ALARM, QX5_NACK_LENGTH, r.length);
    uint32_t found = 0;
    uint8_t status = 0;
    if (qx5_alarm_find(qx5_le32(d), d[4] >> 6, d[4] & 0x0F, d[5], d[6], &found, &status) != 0) found = 0, status = 0;
    uint8_t a[8] = {0, 0, 0, 0, status, 0, 0, d[7]};
    qx5_put_le32(a, found);
    send(r, R8K2_L5_PF_READ_ALARM + 1, r.source, a, sizeof a);
}

void serve_alarm_ack(const Request &r)
{
    const uint8_t pf = R8K2_L5_PF_ACK_ALARM;
    if (r.length < 4) return nack(r, pf, QX5_NACK_LENGTH, r.length);
    const uint32_t aguid = qx5_le32(r.frame);
    uint8_t before = 0, after = 0;
    const int err = qx5_alarm_ack(aguid, &before, &after);
    if (err == -1) return nack(r, pf, QX5_NACK_ALARM_UNKNOWN, 0);
    if (err != 0) return nack(r, pf, QX5_NACK_ALARM_ACK, 0);
    uint8_t a[6] = {0, 0, 0, 0, before, after};
    qx5_put_le32(a, aguid);
    send(r, pf + 1, r.source, a, sizeof a);
}

// The terminal's clock as [IEC DATE, TIME_OF_DAY ms].
void send_clock(const Request &r, uint8_t pf)
{
    qx5_terminal_time_t now;
    qx5_terminal_clock_read(&now);
    uint8_t a[8];
    qx5_put_le32(a, YMD_TO_DATE(now.year, now.month, now.day));
    qx5_put_le32(a + 4, HMS_TO_TOD(now.hour, now.minute, now.second, now.ms));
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
    const uint32_t wanted[2] = {qx5_le32(r.frame), qx5_le32(r.frame + 4)};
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
    qx5_put_le32(a, wanted[0]);
    qx5_put_le32(a + 4, wanted[1]);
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
        return pointer == nullptr ? nullptr : qx5_raw_address(qx5_le32(pointer), length);
    }
    if (memory_class == 254) {
        if (offset > QX5_ADDRESS_TABLE_ENTRIES - 1 || length > 4) return nullptr;
        return const_cast<uint8_t *>(address_table.bytes) + offset * 4;
    }
    for (const Area &a : kAreas)
        if (a.memory_class == memory_class) return offset <= a.size && length <= a.size - offset ? a.bytes + offset : nullptr;
    return nullptr;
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
}

namespace {

Request request(int interface, uint8_t own, uint8_t source, uint8_t pf)
{
    Request r;
    r.generation = generation.load();
    r.interface = interface;
    r.own = own;
    r.pf = pf;
    r.source = source;
    return r;
}

}  // namespace

void qx5_debug_server_post(int interface, uint8_t own, uint8_t source, uint8_t pf, const uint8_t *data,
                           unsigned length)
{
    if (interface < 0 || interface >= QX5_CAN_INTERFACES || (length > 0 && data == nullptr)) return;
    Request r = request(interface, own, source, pf);
    if (pf == R8K2_L5_PF_FORMAT_EVENT_LOG) {
        r.message.assign(data, data + length);
    } else {
        r.length = length < sizeof r.frame ? length : sizeof r.frame;
        if (r.length > 0) memcpy(r.frame, data, r.length);
    }
    worker_of_process().post(std::move(r));
}

void qx5_debug_server_post_nack(int interface, uint8_t own, uint8_t source, uint8_t pf, uint8_t reason,
                                uint8_t value)
{
    if (interface < 0 || interface >= QX5_CAN_INTERFACES) return;
    Request r = request(interface, own, source, pf);
    r.kind = Request::kNack;
    r.reason = reason;
    r.value = value;
    worker_of_process().post(std::move(r));
}

int qx5_debug_send_multi(int interface, unsigned pf, uint8_t destination, const uint8_t *data, unsigned length)
{
    if (interface < 0 || interface >= QX5_CAN_INTERFACES) return QX5_CAN_SEND_REFUSED;
    const Request r = request(interface, qx5_own_address(interface), destination, 0);
    return multi_send(r, pf, destination, data, length);
}
