#include "qx5_debug_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "R8K2_L5_qx5_debug.h"
#include "R8K2_log_file_lnx.h"
#include "R8K2_support_functions.h"
#include "qx5_alarms.h"
#include "qx5_can_interface.h"
#include "qx5_eventlog.h"
#include "qx5_iec_datetime.h"
#include "qx5_persistent.h"
#include "qx5_remote_access.h"
#include "qx5_shell.h"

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

// Everything the CAN task keeps between frames; the client-side senders of other threads take the
// mutex too.
std::mutex mutex;

struct MultiSlot {
    bool active = false;
    uint8_t pf = 0, source = 0;
    unsigned frames = 0, next = 0, total = 0, received = 0;
    uint8_t data[QX5_DEBUG_MULTI_SLOT];
};
MultiSlot multi_rx[QX5_CAN_INTERFACES];

struct J1939Slot {
    bool open = false;
    unsigned size = 0, next = 0, counter = 0;
    uint32_t pgn = 0;
    std::vector<uint8_t> data;
};
J1939Slot j1939_slots[QX5_CAN_INTERFACES][254];

struct Login {
    int state = QX5_LOGIN_NONE;
    unsigned ticks = 0;
    int interface = 0;
};
Login logins[256];
uint32_t alarm_status_of[256];
uint16_t alarm_words_of[256][2];

std::atomic<uint8_t> alive_now[32], alive_last[32];
unsigned alive_calls = 0;
std::atomic<bool> loader_application{true};

struct ClientAnswer {
    unsigned length = 0, source = 0;
    uint8_t data[QX5_DEBUG_MULTI_SLOT];
};
ClientAnswer client_answers[3];  // PF 17, 19, 21

std::atomic<int64_t> clock_offset_ms{0};

uint32_t debug_id(unsigned pf, unsigned destination, unsigned source)
{
    return kDebugIdBase | (pf & 0xFF) << 16 | (destination & 0xFF) << 8 | (source & 0xFF);
}

void send(int interface, unsigned pf, uint8_t destination, const uint8_t *data, unsigned length)
{
    if (qx5_send_canmsg_waiting(interface, debug_id(pf, destination, qx5_own_address(interface)), (int)length, data) != 0)
        qx5_print("debug server: answer PF %u to %u not sent\n", pf, destination);
}

void nack(int interface, uint8_t destination, unsigned pf, unsigned reason, unsigned value)
{
    const uint8_t d[4] = {(uint8_t)pf, (uint8_t)reason, (uint8_t)value, 0};
    send(interface, kPfNack, destination, d, sizeof d);
}

// ---- multi-frame messages ------------------------------------------------------------------------

int multi_send(int interface, unsigned pf, uint8_t destination, const uint8_t *data, unsigned length)
{
    if (length > QX5_DEBUG_MULTI_MAX) {
        nack(interface, destination, pf, QX5_NACK_TOO_LONG, 0);
        return -70;
    }
    if (destination == qx5_own_address(interface)) {
        nack(interface, destination, kPfOwnAddressNack, 0, 0);
        return -64;
    }
    const unsigned frames = (length + 9) / 7;
    uint8_t f[8] = {0, (uint8_t)(frames & 0xFF), (uint8_t)(length & 0xFF), (uint8_t)(length >> 8)};
    unsigned n = length < 4 ? length : 4;
    memcpy(f + 4, data, n);
    send(interface, pf, destination, f, 4 + n);
    unsigned done = n;
    for (unsigned k = 1; k < frames; ++k) {
        n = length - done < 7 ? length - done : 7;
        f[0] = (uint8_t)k;
        memcpy(f + 1, data + done, n);
        send(interface, pf, destination, f, 1 + n);
        done += n;
    }
    return 0;
}

// Takes one frame of a multi-frame message: 1 when the message is complete in the slot, 0 while
// frames are due, -1 after a NACK (the slot is reset).
int multi_receive(int interface, const canmsg_t *frame, uint8_t pf, uint8_t source)
{
    MultiSlot &s = multi_rx[interface];
    const unsigned dlc = (unsigned)frame->length;
    if (dlc == 0) return 0;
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
        nack(interface, source, pf, QX5_NACK_SEQUENCE, 0);
        return -1;
    } else {
        const unsigned n = dlc - 1;
        if (s.received + n > sizeof s.data) {
            s.active = false;
            nack(interface, source, pf, QX5_NACK_TOO_LONG, 0);
            return -1;
        }
        memcpy(s.data + s.received, d + 1, n);
        s.received += n;
        s.next++;
    }
    if (s.next < s.frames) return 0;
    s.active = false;
    if (s.received > s.total) s.received = s.total;
    return 1;
}

// ---- requests ---------------------------------------------------------------------------------

void serve_raw(int interface, const canmsg_t *f, uint8_t pf, uint8_t source)
{
    const bool write = pf == 2;
    const unsigned dlc = (unsigned)f->length;
    const unsigned length = write ? (dlc >= 4 ? dlc - 4 : 0) : (dlc >= 5 ? f->data[4] : 0);
    if (length < 1 || length > 4) return nack(interface, source, pf, QX5_NACK_LENGTH, length);
    uint8_t *bytes = qx5_raw_address(le32(f->data), length);
    if (bytes == nullptr) return nack(interface, source, pf, QX5_NACK_AREA, 0);
    if (write) memcpy(bytes, f->data + 4, length);
    uint8_t a[8];
    memcpy(a, f->data, 4);
    memcpy(a + 4, bytes, length);
    send(interface, pf + 1, source, a, 4 + length);
}

void serve_array(int interface, const canmsg_t *f, uint8_t pf, uint8_t source)
{
    const bool write = pf == R8K2_L5_PF_WRITE_ARRAY;
    const unsigned dlc = (unsigned)f->length;
    const unsigned length = write ? (dlc >= 4 ? dlc - 4 : 0) : (dlc >= 5 ? f->data[4] : 0);
    if (length < 1 || length > 4) return nack(interface, source, pf, QX5_NACK_LENGTH, length);
    const unsigned memory_class = f->data[0];
    const uint32_t offset = f->data[1] | (uint32_t)f->data[2] << 8 | (uint32_t)f->data[3] << 16;
    // The address table is the runtime's own, never the requester's to change.
    uint8_t *bytes = write && memory_class == 254 ? nullptr : pMemoryArray(memory_class, length, offset);
    if (bytes == nullptr) return nack(interface, source, pf, QX5_NACK_AREA, memory_class);
    if (write) memcpy(bytes, f->data + 4, length);
    uint8_t a[8];
    memcpy(a, f->data, 4);
    memcpy(a + 4, bytes, length);
    send(interface, pf + 1, source, a, 4 + length);
}

void serve_log_read(int interface, const canmsg_t *f, uint8_t source)
{
    const uint8_t pf = R8K2_L5_PF_READ_EVENT_LOG;
    if (f->length < 7) return nack(interface, source, pf, QX5_NACK_LENGTH, (unsigned)f->length);
    const unsigned id = f->data[0], seek = f->data[1], count = f->data[6];
    if (id > 7) return nack(interface, source, pf, QX5_NACK_LOG_ID, id);
    if (seek > 5) return nack(interface, source, pf, QX5_NACK_SEEK, seek);
    if (count > QX5_DEBUG_LOG_READ_MAX) return nack(interface, source, pf, QX5_NACK_COUNT, count);
    uint8_t answer[QX5_EVENTLOG_INFO_SIZE + QX5_DEBUG_LOG_READ_MAX * QX5_EVENTLOG_RECORD_SIZE];
    unsigned returned = 0;
    const int err = qx5_eventlog_read(id, seek, le32(f->data + 2), count, answer, answer + QX5_EVENTLOG_INFO_SIZE,
                                      &returned);
    if (err != 0) return nack(interface, source, pf, QX5_NACK_LOG_READ, (uint8_t)err);
    multi_send(interface, pf + 1, source, answer, QX5_EVENTLOG_INFO_SIZE + returned * QX5_EVENTLOG_RECORD_SIZE);
}

bool is_format_record(const uint8_t *r)
{
    for (int i = 0; i < 8; ++i)
        if (r[i] != 0) return false;
    return r[8] == 0xFF && memcmp(r + 20, R8K2_L5_EVENT_FORMAT_TEXT, 10) == 0;
}

void serve_log_write(int interface, const uint8_t *m, unsigned length, uint8_t source)
{
    const uint8_t pf = R8K2_L5_PF_FORMAT_EVENT_LOG;
    if (length != 1 + QX5_EVENTLOG_RECORD_SIZE) return nack(interface, source, pf, QX5_NACK_LOG_LENGTH, 0);
    const unsigned id = m[0];
    if (id > 7) return nack(interface, source, pf, QX5_NACK_LOG_WRITE_ID, 0);
    const uint8_t *record = m + 1;
    uint8_t answer[5] = {(uint8_t)id, 0xFF, 0xFF, 0xFF, 0xFF};
    if (is_format_record(record)) {
        if (!qx5_eventlog_crc_ok(record)) return nack(interface, source, pf, QX5_NACK_LOG_CRC, 0);
        if (qx5_eventlog_format(id, record[12] | record[13] << 8, le32(record + 16)) != 0)
            return nack(interface, source, pf, QX5_NACK_LOG_FORMAT, 0);
    } else {
        uint32_t position = 0;
        const int err = qx5_eventlog_append(id, record, &position);
        if (err != 0) return nack(interface, source, pf, QX5_NACK_LOG_APPEND, (uint8_t)err);
        put_le32(answer + 1, position);
    }
    send(interface, pf + 1, source, answer, sizeof answer);
}

void serve_alarm_status(int interface, const canmsg_t *f, uint8_t source)
{
    if (f->length < 8) return nack(interface, source, R8K2_L5_PF_READ_ALARM, QX5_NACK_LENGTH, (unsigned)f->length);
    uint32_t found = 0;
    uint8_t status = 0;
    if (qx5_alarm_find(le32(f->data), f->data[4] >> 6, f->data[4] & 0x0F, f->data[5], f->data[6], &found, &status) != 0)
        found = 0, status = 0;
    uint8_t a[8] = {0, 0, 0, 0, status, 0, 0, f->data[7]};
    put_le32(a, found);
    send(interface, R8K2_L5_PF_READ_ALARM + 1, source, a, sizeof a);
}

void serve_alarm_ack(int interface, const canmsg_t *f, uint8_t source)
{
    const uint8_t pf = R8K2_L5_PF_ACK_ALARM;
    if (f->length < 4) return nack(interface, source, pf, QX5_NACK_LENGTH, (unsigned)f->length);
    const uint32_t aguid = le32(f->data);
    uint8_t before = 0, after = 0;
    const int err = qx5_alarm_ack(aguid, &before, &after);
    if (err == -1) return nack(interface, source, pf, QX5_NACK_ALARM_UNKNOWN, 0);
    if (err != 0) return nack(interface, source, pf, QX5_NACK_ALARM_ACK, 0);
    uint8_t a[6] = {0, 0, 0, 0, before, after};
    put_le32(a, aguid);
    send(interface, pf + 1, source, a, sizeof a);
}

void send_clock(int interface, uint8_t pf, uint8_t source)
{
    uint32_t now[2];
    qx5_clock_read(now);
    uint8_t a[8];
    put_le32(a, now[0]);
    put_le32(a + 4, now[1]);
    send(interface, pf, source, a, sizeof a);
}

void serve_clock(int interface, const canmsg_t *f, uint8_t pf, uint8_t source)
{
    if (pf == R8K2_L5_PF_READ_CLOCK) {
        if (f->length != 0) return nack(interface, source, pf, QX5_NACK_CLOCK_LENGTH, 0);
        return send_clock(interface, pf + 1, source);
    }
    if (f->length != 8) return nack(interface, source, pf, QX5_NACK_CLOCK_LENGTH, 0);
    const uint32_t wanted[2] = {le32(f->data), le32(f->data + 4)};
    const int result = qx5_clock_write(wanted);
    if (result != 0) {
        qx5_print("error in setting system time\n");
        return nack(interface, source, pf, QX5_NACK_CLOCK_SET, (uint8_t)result);
    }
    send_clock(interface, pf + 1, source);
}

void serve_array_command(int interface, const canmsg_t *f, uint8_t source)
{
    const uint8_t pf = R8K2_L5_PF_MEM_ARRAY_CMD;
    if (f->length != 8 || f->data[0] > 1) {
        qx5_print("Wrong message length for memory array command message\n");
        return nack(interface, source, pf, QX5_NACK_ARRAY_COMMAND, 0);
    }
    const uint8_t command = f->data[0], array = f->data[1];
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
    if (!done) return nack(interface, source, pf, QX5_NACK_ARRAY_COMMAND, 0);
    const uint8_t a[8] = {command, array, 0, 0, 0, 0, 0, 0};
    send(interface, pf + 1, source, a, sizeof a);
}

// ---- the runtime as a client --------------------------------------------------------------------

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

void take_alive(int interface, const canmsg_t *f, uint8_t source)
{
    qx5_set_node_alive_flag(source);
    qx5_routing_table[source] |= (uint8_t)(1u << interface);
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
        send_login(interface, source, nullptr);
    } else if (l.state == QX5_LOGIN_ESTABLISHED) {
        l.ticks = QX5_LOGIN_CYCLE_TICKS;
    }
}

void take_answer(int interface, const canmsg_t *f, uint8_t pf, uint8_t source)
{
    const unsigned dlc = (unsigned)f->length;
    if (pf == R8K2_L5_PF_READ_ARRAY + 1) return qx5_remote_read_answer(source, f->data, dlc);
    if (pf == R8K2_L5_PF_LOGIN + 1) {
        Login &l = logins[source];
        if (l.state != QX5_LOGIN_UNDER_WAY || dlc < 4) return;
        if (f->data[0] != 0) {
            l.state = QX5_LOGIN_ESTABLISHED;
            l.ticks = QX5_LOGIN_CYCLE_TICKS;
        } else {
            send_login(interface, source, f->data + 2);
        }
        return;
    }
    if (pf == kPfNack) {
        if (dlc >= 2 && f->data[1] == QX5_NACK_NOT_LOGGED_IN) logins[source] = Login();
        return;
    }
    ClientAnswer *answer = nullptr;
    if (pf == R8K2_L5_PF_READ_EVENT_LOG + 1) {
        if (multi_receive(interface, f, pf, source) != 1) return;
        answer = &client_answers[0];
        memcpy(answer->data, multi_rx[interface].data, multi_rx[interface].received);
        answer->length = multi_rx[interface].received;
    } else if (pf == R8K2_L5_PF_FORMAT_EVENT_LOG + 1 || pf == R8K2_L5_PF_READ_ALARM + 1) {
        answer = &client_answers[pf == R8K2_L5_PF_READ_ALARM + 1 ? 2 : 1];
        memcpy(answer->data, f->data, dlc);
        answer->length = dlc;
    }
    if (answer != nullptr) answer->source = source;
}

// Sends a request of the runtime as a client; -1 without login or route.
int client_send(unsigned node, unsigned pf, const uint8_t *data, unsigned length, bool multi)
{
    if (node > 253 || logins[node].state != QX5_LOGIN_ESTABLISHED) return -1;
    const uint8_t route = qx5_routing_table[node];
    const int interface = (route & 1) ? 0 : (route & 2) ? 1 : -1;
    if (interface < 0) return -1;
    if (!multi) return qx5_send_canmsg(interface, debug_id(pf, node, QX5_DEBUG_CLIENT_SA), (int)length, data);
    return multi_send(interface, pf, (uint8_t)node, data, length);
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

// Takes one frame of a BAM transfer (mutex held): true with the PGN and the message when one is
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

// ---- clock ------------------------------------------------------------------------------------

bool development_machine()
{
    const char *root = getenv("QX5_ROOT");
    return root != nullptr && root[0] != '\0';
}

// Local time in milliseconds since 1 January of year 1.
int64_t local_now_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    const time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &t);
    const DATE date = YMD_TO_DATE((UINT)(t.tm_year + 1900), (UINT)(t.tm_mon + 1), (UINT)t.tm_mday);
    const TOD tod = HMS_TO_TOD((UINT)t.tm_hour, (UINT)t.tm_min, (UINT)t.tm_sec, (UINT)(tv.tv_usec / 1000));
    return (int64_t)date * 86400000 + tod;
}

int run_clock_command(const char *command)
{
    if (!development_machine()) return qx5_shell_command(command);
    const std::string path = R8K2_TerminalPath(QX5_CLOCK_RECORD_FILE);
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr) {
        qx5_print("clock: cannot record in %s\n", path.c_str());
        return -1;
    }
    fprintf(f, "%s\n", command);
    return fclose(f) == 0 ? 0 : -1;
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

// ---- clock --------------------------------------------------------------------------------------

void qx5_clock_read(uint32_t date_time[2])
{
    const int64_t ms = local_now_ms() + (development_machine() ? clock_offset_ms.load() : 0);
    date_time[0] = (uint32_t)(ms / 86400000);
    date_time[1] = (uint32_t)(ms % 86400000);
}

int qx5_clock_write(const uint32_t date_time[2])
{
    if (date_time[1] >= 86400000u) return -3;
    const UINT year = DATE_TO_YEAR(date_time[0]);
    if (year < 1 || year > 5000) return -3;
    char command[64];
    snprintf(command, sizeof command, "date %02u%02u%02u%02u%02u.%02u", DATE_TO_MONTH(date_time[0]),
             DATE_TO_DAY(date_time[0]), TOD_TO_HOUR(date_time[1]), TOD_TO_MINUTE(date_time[1]), year,
             TOD_TO_SECOND(date_time[1]));
    int result = run_clock_command(command);
    if (result == 0) result = run_clock_command("hwclock -w");
    if (result == 0 && development_machine())
        clock_offset_ms = (int64_t)date_time[0] * 86400000 + date_time[1] - local_now_ms();
    return result;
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

int qx5_canlib_process_debugger_message_DEBUG(const canmsg_t *frame, int interface, uint8_t pf, uint8_t destination,
                                              uint8_t source)
{
    if (((uint32_t)frame->id & kDebugIdBase) != kDebugIdBase) return 0;
    if (source == 0xFF) {
        qx5_print("discarded because of SA=FF\n");
        return 1;
    }
    std::lock_guard<std::mutex> lock(mutex);
    const uint8_t route = qx5_routing_table[destination];
    for (int other = 0; other < QX5_CAN_INTERFACES; ++other)
        if (other != interface && (route >> other) & 1)
            qx5_send_canmsg(other, (uint32_t)frame->id & 0x1FFFFFFF, frame->length, frame->data);
    if (pf == kPfAlive && destination == 0xFF) {
        take_alive(interface, frame, source);
        return 1;
    }
    const uint8_t own = qx5_own_address(interface);
    const bool answer = (pf & 1) != 0;
    // Answers to the runtime's own requests come to the client address.
    if (destination != own && !(answer && destination == QX5_DEBUG_CLIENT_SA)) return 1;
    if (source == own) {
        nack(interface, source, 0, 0, 0);
        return 1;
    }
    if (answer) {
        take_answer(interface, frame, pf, source);
        return 1;
    }
    // The terminal's CAN service answers logins, files and shell commands.
    if (pf == R8K2_L5_PF_LOGIN || pf == R8K2_L5_PF_READ_FILE || pf == R8K2_L5_PF_WRITE_FILE || pf == R8K2_L5_PF_SHELL)
        return 1;
    const bool public_read = pf == R8K2_L5_PF_READ_ARRAY && frame->length >= 1 && frame->data[0] == 254;
    if (!public_read && !qx5_is_login_granted(source)) {
        nack(interface, source, pf, QX5_NACK_NOT_LOGGED_IN, 0);
        return 1;
    }
    switch (pf) {
    case 0:
    case 2: serve_raw(interface, frame, pf, source); break;
    case R8K2_L5_PF_READ_ARRAY:
    case R8K2_L5_PF_WRITE_ARRAY: serve_array(interface, frame, pf, source); break;
    case R8K2_L5_PF_READ_EVENT_LOG: serve_log_read(interface, frame, source); break;
    case R8K2_L5_PF_FORMAT_EVENT_LOG:
        if (multi_receive(interface, frame, pf, source) == 1)
            serve_log_write(interface, multi_rx[interface].data, multi_rx[interface].received, source);
        break;
    case R8K2_L5_PF_READ_ALARM: serve_alarm_status(interface, frame, source); break;
    case R8K2_L5_PF_READ_CLOCK:
    case R8K2_L5_PF_WRITE_CLOCK: serve_clock(interface, frame, pf, source); break;
    case R8K2_L5_PF_MEM_ARRAY_CMD: serve_array_command(interface, frame, source); break;
    case R8K2_L5_PF_ACK_ALARM: serve_alarm_ack(interface, frame, source); break;
    default: nack(interface, source, pf, QX5_NACK_UNKNOWN_PF, 0); break;
    }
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
        std::lock_guard<std::mutex> lock(mutex);
        complete = j1939_take(interface, frame, pf, source, &pgn, &message);
    }
    if (complete) deliver(interface, pgn << 8 | source, true, message.data(), (unsigned)message.size());
    return 1;
}

void qx5_J1939_decrement_timers(void)
{
    std::lock_guard<std::mutex> lock(mutex);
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
}

int qx5_is_node_alive(unsigned node)
{
    if (node > 255 || !((alive_last[node / 8] >> (node % 8)) & 1)) return 0;
    return qx5_is_login_granted(node) || qx5_login_state(node) == QX5_LOGIN_ESTABLISHED ? 1 : 0;
}

int qx5_login_state(unsigned node)
{
    if (node > 255) return QX5_LOGIN_NONE;
    std::lock_guard<std::mutex> lock(mutex);
    return logins[node].state;
}

uint32_t qx5_node_alarm_status(unsigned node)
{
    std::lock_guard<std::mutex> lock(mutex);
    return node < 256 ? alarm_status_of[node] : 0;
}

void qx5_decrement_can_timers(void)
{
    qx5_remote_decrement_timers();
    std::lock_guard<std::mutex> lock(mutex);
    for (Login &l : logins)
        if (l.state != QX5_LOGIN_NONE && (l.ticks == 0 || --l.ticks == 0)) l = Login();
}

void qx5_debug_server_set_loader_application(int is_loader)
{
    loader_application = is_loader != 0;
}

void qx5_debug_server_reset(void)
{
    qx5_remote_reset();
    std::lock_guard<std::mutex> lock(mutex);
    for (MultiSlot &s : multi_rx) s.active = false;
    for (auto &line : j1939_slots)
        for (J1939Slot &s : line) s = J1939Slot();
    for (Login &l : logins) l = Login();
    for (ClientAnswer &a : client_answers) a.length = 0;
    for (int i = 0; i < 32; ++i) alive_now[i] = 0, alive_last[i] = 0;
    alive_calls = 0;
    memset(qx5_routing_table, 0, sizeof qx5_routing_table);
    memset(alarm_status_of, 0, sizeof alarm_status_of);
    clock_offset_ms = 0;
}

// ---- requests as a client -------------------------------------------------------------------------

int qx5_debug_request_alarm_status(unsigned node, uint32_t aguid, unsigned direction, unsigned status_filter,
                                   unsigned priority, unsigned group, unsigned request_id)
{
    uint8_t r[8] = {0, 0, 0, 0, (uint8_t)((direction & 3) * 64 + (status_filter & 0x0F)), (uint8_t)priority,
                    (uint8_t)group, (uint8_t)request_id};
    put_le32(r, aguid);
    std::lock_guard<std::mutex> lock(mutex);
    return client_send(node, R8K2_L5_PF_READ_ALARM, r, sizeof r, false);
}

int qx5_debug_request_alarm_ack(unsigned node, uint32_t aguid)
{
    uint8_t r[4];
    put_le32(r, aguid);
    std::lock_guard<std::mutex> lock(mutex);
    return client_send(node, R8K2_L5_PF_ACK_ALARM, r, sizeof r, false);
}

int qx5_debug_request_event_log(unsigned node, unsigned id, unsigned seek_mode, uint32_t position, unsigned count)
{
    uint8_t r[7] = {(uint8_t)id, (uint8_t)seek_mode, 0, 0, 0, 0, (uint8_t)count};
    put_le32(r + 2, position);
    std::lock_guard<std::mutex> lock(mutex);
    return client_send(node, R8K2_L5_PF_READ_EVENT_LOG, r, sizeof r, false);
}

int qx5_debug_request_event_write(unsigned node, unsigned id, const uint8_t record[32])
{
    uint8_t r[33];
    r[0] = (uint8_t)id;
    memcpy(r + 1, record, 32);
    std::lock_guard<std::mutex> lock(mutex);
    return client_send(node, R8K2_L5_PF_FORMAT_EVENT_LOG, r, sizeof r, true);
}

unsigned qx5_debug_client_answer(unsigned pf, unsigned *source, uint8_t *data, unsigned size)
{
    const int index = pf == 17 ? 0 : pf == 19 ? 1 : pf == 21 ? 2 : -1;
    if (index < 0) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    const ClientAnswer &a = client_answers[index];
    if (source != nullptr) *source = a.source;
    if (data != nullptr) memcpy(data, a.data, a.length < size ? a.length : size);
    return a.length;
}

int qx5_debug_send_multi(int interface, unsigned pf, uint8_t destination, const uint8_t *data, unsigned length)
{
    std::lock_guard<std::mutex> lock(mutex);
    return multi_send(interface, pf, destination, data, length);
}
