/*
 * Reads, writes and forces memory on other CAN nodes through debug-protocol requests on interface
 * 0. A key packs the node into its top byte, the memory class into the next byte and a 16-bit
 * offset below them; 0x05040102 is node 5, class 4, offset 0x0102. REMOTE_READ returns the value
 * cached in the key's slot and sends a fresh request, and qx5_remote_read_answer stores the reply.
 * qx5_remote_decrement_timers marks slots timed out or stale as their counters run out. One mutex
 * guards the slot table shared by these paths.
 */
#include "qx5_remote_access.h"

#include <string.h>

#include <mutex>

#include "R8K2_L5_qx5_debug.h"
#include "qx5_can_interface.h"
#include "qx5_can_nodes.h"
#include "qx5_debug_codec.h"

namespace {

constexpr unsigned kForceFlags = 7, kForceValues = 8;

// One tracked key. value holds the last answer's bytes, lowest first. timeout counts down while a
// request is pending, and age counts down while an answer is fresh.
struct Slot {
    bool used = false;
    UDINT key = 0;
    unsigned age = 0, timeout = 0;
    bool pending = false;
    int status = QX5_REMOTE_NEVER;
    uint8_t value[4] = {0, 0, 0, 0};
};

std::mutex mutex;  // guards slots
Slot slots[QX5_REMOTE_SLOTS];

unsigned node_of(UDINT key) { return key >> 24; }
unsigned class_of(UDINT key) { return (key >> 16) & 0xFF; }
unsigned offset_of(UDINT key) { return key & 0xFFFF; }

// Requests go out on interface 0 only, to a node with an established login and route there.
bool reachable(unsigned node)
{
    return qx5_can_node_line(node) == 0;
}

bool send_request(unsigned pf, unsigned node, unsigned memory_class, unsigned offset, const uint8_t *bytes,
                  unsigned size, bool read)
{
    if (!reachable(node)) return false;
    // Frame: class, offset low byte, offset high byte, a zero, then the size for a read. A write
    // puts the data from byte 4 on, over the size. Example: writing 2 bytes to class 4, offset
    // 0x0102 sends 4, 0x02, 0x01, 0, b0, b1 with length 6.
    uint8_t r[8] = {(uint8_t)memory_class, (uint8_t)(offset & 0xFF), (uint8_t)(offset >> 8), 0, (uint8_t)size};
    if (!read) memcpy(r + 4, bytes, size);
    return qx5_send_canmsg(0, qx5_debug_id(pf, node, QX5_DEBUG_CLIENT_SA), read ? 5 : (int)(4 + size), r) == 0;
}

bool write_value(unsigned node, unsigned memory_class, unsigned offset, uint32_t value, unsigned size)
{
    uint8_t b[4];
    // Bytes go lowest first, and only the first size of them are sent.
    for (int i = 0; i < 4; ++i) b[i] = (uint8_t)(value >> (8 * i));
    return send_request(R8K2_L5_PF_WRITE_ARRAY, node, memory_class, offset, b, size, false);
}

// The slot of key, taking a free, stale or unanswered one for a new key; null when none is left.
Slot *slot_for(UDINT key)
{
    // A key already tracked keeps its slot.
    for (Slot &s : slots)
        if (s.used && s.key == key) return &s;
    Slot *pick = nullptr;
    for (Slot &s : slots)
        if (!s.used) {
            pick = &s;
            break;
        }
    // Pass 0 takes a stale slot. Pass 1 takes one never answered or timed out, even if its request
    // is still pending. A slot with a fresh answer is never taken.
    for (int pass = 0; pick == nullptr && pass < 2; ++pass)
        for (Slot &s : slots)
            if (s.status == (pass == 0 ? QX5_REMOTE_STALE : QX5_REMOTE_NEVER) ||
                (pass == 1 && s.status == QX5_REMOTE_TIMEOUT)) {
                pick = &s;
                break;
            }
    if (pick == nullptr) return nullptr;
    *pick = Slot();
    pick->used = true;
    pick->key = key;
    return pick;
}

template <typename T>
uint32_t raw_of(T value)
{
    uint32_t raw = 0;
    // The value's bytes go to the start of the word, in the order memory holds them.
    memcpy(&raw, &value, sizeof value);
    return raw;
}

// Runs a write or force of the typed variants when the node can be reached at all.
BOOL if_reachable(UDINT key, uint32_t raw, unsigned size, void (*operation)(UDINT, uint32_t, unsigned))
{
    if (!reachable(node_of(key))) return 0;
    // 1 says only that the node was reachable; the operation's own outcome is not returned.
    operation(key, raw, size);
    return 1;
}

uint32_t cut(uint32_t value, unsigned size)
{
    // Size 1 keeps 0xFF and size 2 keeps 0xFFFF. Size 4 is passed whole, since shifting by 32 bits
    // is undefined.
    return size >= 4 ? value : value & ((1u << (8 * size)) - 1);
}

}  // namespace

uint32_t REMOTE_READ(UDINT key, unsigned size)
{
    // Other sizes return 0 without taking a slot or sending.
    if (size != 1 && size != 2 && size != 4) return 0;
    uint32_t value = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Slot *s = slot_for(key);
        if (s == nullptr) return 0;
        s->timeout = QX5_REMOTE_REQUEST_TICKS;
        s->pending = true;
        s->age = 0;
        // This is the answer to an earlier request. A first read of a key returns 0, and this
        // call's reply shows up only on a later read.
        value = s->value[0] | (uint32_t)s->value[1] << 8 | (uint32_t)s->value[2] << 16 | (uint32_t)s->value[3] << 24;
    }
    // Sent without the slots' lock: the CAN task stores answers under it.
    send_request(R8K2_L5_PF_READ_ARRAY, node_of(key), class_of(key), offset_of(key), nullptr, size, true);
    return cut(value, size);
}

void REMOTE_WRITE(UDINT key, uint32_t value, unsigned size)
{
    if (size == 1 || size == 2 || size == 4) write_value(node_of(key), class_of(key), offset_of(key), value, size);
}

void REMOTE_FORCE(UDINT key, uint32_t value, unsigned size)
{
    const unsigned node = node_of(key), c = class_of(key), offset = offset_of(key);
    if (c == 4) {
        // Class 4 sets the force flag for offset / 4 in class 7, then writes the value itself.
        // Class 5 sets the flag for offset / 2 and writes 2 bytes to class 8; for example, offset
        // 6 uses flag 3. Other classes send nothing.
        write_value(node, kForceFlags, offset / 4, 1, 1);
        write_value(node, c, offset, value, size);
    } else if (c == 5) {
        write_value(node, kForceFlags, offset / 2, 1, 1);
        write_value(node, kForceValues, offset, value, 2);
    }
}

void REMOTE_RELEASE_FORCE(UDINT key)
{
    const unsigned c = class_of(key), offset = offset_of(key);
    // Clears the same flag index that the force set.
    if (c == 4 || c == 5) write_value(node_of(key), kForceFlags, c == 4 ? offset / 4 : offset / 2, 0, 1);
}

INT REMOTE_STATUS(UDINT key)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Looks the key up without creating a slot, so an unknown key reports never answered.
    for (const Slot &s : slots)
        if (s.used && s.key == key) return (INT)s.status;
    return QX5_REMOTE_NEVER;
}

BOOL REMOTE_DEVICE_STATUS(USINT node)
{
    return qx5_is_node_alive(node) ? 1 : 0;
}

// The read keeps the low byte, the low two bytes or the whole word, by the type's size, and copies
// them into the type. The write goes through if_reachable.
#define QX5_REMOTE_TYPED_BODY(T)                                                         \
    T REMOTE_READ_##T(UDINT key)                                                         \
    {                                                                                    \
        const uint32_t raw = REMOTE_READ(key, sizeof(T));                                \
        T value;                                                                         \
        if (sizeof(T) == 1) {                                                            \
            const uint8_t b = (uint8_t)raw;                                              \
            memcpy(&value, &b, 1);                                                       \
        } else if (sizeof(T) == 2) {                                                     \
            const uint16_t w = (uint16_t)raw;                                            \
            memcpy(&value, &w, 2);                                                       \
        } else {                                                                         \
            memcpy(&value, &raw, sizeof value);                                          \
        }                                                                                \
        return value;                                                                    \
    }                                                                                    \
    BOOL REMOTE_WRITE_##T(UDINT key, T value)                                            \
    {                                                                                    \
        return if_reachable(key, raw_of(value), sizeof(T), REMOTE_WRITE);                \
    }
// Defines a read and a write for each type the list macro names.
QX5_REMOTE_TYPES(QX5_REMOTE_TYPED_BODY)
#undef QX5_REMOTE_TYPED_BODY

#define QX5_REMOTE_FORCE_BODY(T)                                                         \
    BOOL REMOTE_FORCE_##T(UDINT key, T value)                                            \
    {                                                                                    \
        return if_reachable(key, raw_of(value), sizeof(T), REMOTE_FORCE);                \
    }
QX5_REMOTE_FORCE_TYPES(QX5_REMOTE_FORCE_BODY)
#undef QX5_REMOTE_FORCE_BODY

void qx5_remote_read_answer(unsigned node, const uint8_t *data, unsigned length)
{
    if (length < 5) return;
    // The reply repeats class and offset in bytes 0 to 2, so the key can be rebuilt; byte 3 is not
    // used.
    const unsigned offset = data[1] | data[2] << 8;
    const UDINT key = (UDINT)node << 24 | (UDINT)data[0] << 16 | offset;
    std::lock_guard<std::mutex> lock(mutex);
    for (Slot &s : slots) {
        if (!s.used || s.key != key) continue;
        memset(s.value, 0, sizeof s.value);
        // Copies up to 4 data bytes from byte 4 and leaves the rest zero, so a 6-byte reply fills
        // two. A reply with no matching slot is dropped.
        memcpy(s.value, data + 4, length - 4 < 4 ? length - 4 : 4);
        s.age = QX5_REMOTE_FRESH_AGE;
        s.pending = false;
        s.status = QX5_REMOTE_ANSWERED;
        return;
    }
}

void qx5_remote_decrement_timers(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (Slot &s : slots) {
        if (!s.used) continue;
        if (s.pending) {
            // A request times out on the call after its timeout reached 0, that is, after
            // QX5_REMOTE_REQUEST_TICKS + 1 calls without an answer.
            if (s.timeout == 0) {
                s.status = QX5_REMOTE_TIMEOUT;
                s.pending = false;
            } else {
                s.timeout--;
            }
        } else if (s.status == QX5_REMOTE_ANSWERED) {
            // Likewise, an answer turns stale QX5_REMOTE_FRESH_AGE + 1 calls after it arrived. A
            // slot with a new read pending does not age.
            if (s.age == 0)
                s.status = QX5_REMOTE_STALE;
            else
                s.age--;
        }
    }
}

void qx5_remote_reset(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (Slot &s : slots) s = Slot();
}
