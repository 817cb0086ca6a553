#include "qx5_can_dispatch.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "R8K2_L5_qx5_debug.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_can_nodes.h"
#include "qx5_debug_codec.h"
#include "qx5_debug_server.h"
#include "qx5_loader_tasks.h"
#include "qx5_remote_access.h"
#include "qx5_shutdown.h"
#include "qx5_terminal_clock.h"

namespace {

constexpr uint8_t kPfAlive = 0x24;
constexpr uint8_t kPfJ1939Connection = 0xEC;
constexpr uint8_t kPfJ1939Data = 0xEB;
constexpr uint8_t kJ1939Bam = 32;

std::atomic<bool> wired{false};

// ---- reassembly ---------------------------------------------------------------------------------
//
// The dispatcher's own state (the CAN task, or whoever calls it): one multi-frame slot per
// interface for requests to the server, one for answers to the client, and the J1939 slots.

std::mutex reassembly;

qx5_debug_multi_slot_t server_rx[QX5_CAN_INTERFACES];
qx5_debug_multi_slot_t client_rx[QX5_CAN_INTERFACES];

struct J1939Slot {
    bool open = false;
    unsigned size = 0, next = 0, counter = 0;
    uint32_t pgn = 0;
    std::vector<uint8_t> data;
};
J1939Slot j1939_slots[QX5_CAN_INTERFACES][254];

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

// An answer addressed to the client. Nothing here is ever answered: a broken multi-frame answer
// is dropped without a NACK.
void take_client_answer(int interface, const canmsg_t *f, uint8_t pf, uint8_t source)
{
    const unsigned dlc = (unsigned)f->length;
    if (pf == R8K2_L5_PF_READ_ARRAY + 1) return qx5_remote_read_answer(source, f->data, dlc);
    if (pf == R8K2_L5_PF_LOGIN + 1) return qx5_can_nodes_take_login_answer(interface, source, f->data, dlc);
    if (pf == QX5_DEBUG_PF_NACK) return qx5_can_nodes_take_nack(source, f->data, dlc);
    if (pf == R8K2_L5_PF_READ_EVENT_LOG + 1) {
        uint8_t message[QX5_DEBUG_MULTI_SLOT];
        unsigned length = 0;
        {
            std::lock_guard<std::mutex> lock(reassembly);
            qx5_debug_multi_slot_t &s = client_rx[interface];
            if (qx5_debug_multi_take(&s, f, pf, source) != QX5_DEBUG_COMPLETE) return;
            length = s.received;
            memcpy(message, s.data, length);
        }
        return qx5_can_nodes_store_answer(pf, source, message, length);
    }
    if (pf == R8K2_L5_PF_FORMAT_EVENT_LOG + 1 || pf == R8K2_L5_PF_READ_ALARM + 1)
        qx5_can_nodes_store_answer(pf, source, f->data, dlc);
}

// A request to this terminal's own address: checked, reassembled when it has many frames, and
// posted to the server's worker, or refused with a NACK the worker sends in order.
void take_request(int interface, const canmsg_t *frame, uint8_t pf, uint8_t source, uint8_t own)
{
    // A request from the own address: one NACK [0, 0, 0], which is itself never answered.
    if (source == own) return qx5_debug_server_post_nack(interface, own, source, 0, 0, 0);
    // The terminal's CAN service answers logins, files and shell commands.
    if (pf == R8K2_L5_PF_LOGIN || pf == R8K2_L5_PF_READ_FILE || pf == R8K2_L5_PF_WRITE_FILE || pf == R8K2_L5_PF_SHELL)
        return;
    const bool public_read = pf == R8K2_L5_PF_READ_ARRAY && frame->length >= 1 && frame->data[0] == 254;
    if (!public_read && !qx5_is_login_granted(source))
        return qx5_debug_server_post_nack(interface, own, source, pf, QX5_NACK_NOT_LOGGED_IN, 0);
    if (pf != R8K2_L5_PF_FORMAT_EVENT_LOG)
        return qx5_debug_server_post(interface, own, source, pf, frame->data, (unsigned)frame->length);
    qx5_debug_taken_t taken;
    std::vector<uint8_t> message;
    {
        std::lock_guard<std::mutex> lock(reassembly);
        qx5_debug_multi_slot_t &s = server_rx[interface];
        taken = qx5_debug_multi_take(&s, frame, pf, source);
        if (taken == QX5_DEBUG_COMPLETE) message.assign(s.data, s.data + s.received);
    }
    if (taken == QX5_DEBUG_SEQUENCE_ERROR) qx5_debug_server_post_nack(interface, own, source, pf, QX5_NACK_SEQUENCE, 0);
    if (taken == QX5_DEBUG_TOO_LONG) qx5_debug_server_post_nack(interface, own, source, pf, QX5_NACK_TOO_LONG, 0);
    if (taken == QX5_DEBUG_COMPLETE)
        qx5_debug_server_post(interface, own, source, pf, message.data(), (unsigned)message.size());
}

}  // namespace

// ---- the wiring ------------------------------------------------------------------------------------

void qx5_common_init_interface(void)
{
    if (wired) return;
    if (qx5_can_attach_block() != 0) return;
    qx5_can_dispatch_reset();
    qx5_can_set_receiver(qx5_canlib_process_L2_incoming_message);
    qx5_set_can_library_service(qx5_can_library_cycle);
    wired = true;
}

int qx5_open_interface(int interface, const qx5_can_rx_object_t *objects, int count)
{
    if (interface < 0 || interface >= QX5_CAN_INTERFACES) return -1;
    qx5_common_init_interface();
    return qx5_can_open_line(interface, objects, count);
}

void qx5_init_interface(int interface, int bitrate, const qx5_can_rx_object_t *objects, int count)
{
    (void)bitrate;
    if (qx5_open_interface(interface, objects, count) != 0) qx5_end_process(1);
}

void qx5_init_loader_can_interfaces(void)
{
    for (int i = 0; i < QX5_CAN_INTERFACES; ++i) qx5_init_interface(i, QX5_CAN_EXPECTED_BITRATE, nullptr, 0);
}

void qx5_close_interfaces(void)
{
    qx5_set_can_library_service(nullptr);
    qx5_can_set_receiver(nullptr);
    // No answer of the server's worker may be under way on a descriptor that is closed below.
    qx5_can_dispatch_reset();
    qx5_can_close_lines();
    wired = false;
}

void qx5_can_dispatch_reset(void)
{
    // Nothing taken before the reset is answered after it.
    qx5_debug_server_reset();
    qx5_remote_reset();
    {
        std::lock_guard<std::mutex> lock(reassembly);
        for (qx5_debug_multi_slot_t &s : server_rx) s.active = false;
        for (qx5_debug_multi_slot_t &s : client_rx) s.active = false;
        for (auto &line : j1939_slots)
            for (J1939Slot &s : line) s = J1939Slot();
    }
    qx5_can_nodes_reset();
    qx5_terminal_clock_reset_offset();
}

// ---- the receiver ------------------------------------------------------------------------------------

void qx5_canlib_process_L2_incoming_message(int interface, const canmsg_t *frame)
{
    if (frame == nullptr || interface < 0 || interface >= QX5_CAN_INTERFACES) return;
    if (frame->flags & MSG_EXT) qx5_canlib_process_debugger_message(interface, frame);
    // No CANopen objects in this project; the application's receive objects see every frame.
    if (frame->length >= 0 && frame->length <= CAN_MSG_LENGTH)
        qx5_can_deliver(interface, (uint32_t)frame->id, 0, frame->data, (unsigned)frame->length);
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

// Routing, node-alive broadcasts and the client's answers are short work on the node table;
// requests to this terminal go to the server's worker. Answers and NACKs are never answered:
// requests have an even PF, answers an odd one (the NACK's 0xFF too).
int qx5_canlib_process_debugger_message_DEBUG(const canmsg_t *frame, int interface, uint8_t pf, uint8_t destination,
                                              uint8_t source)
{
    if (((uint32_t)frame->id & QX5_DEBUG_ID_BASE) != QX5_DEBUG_ID_BASE) return 0;
    if (interface < 0 || interface >= QX5_CAN_INTERFACES || frame->length < 0 || frame->length > 8) return 0;
    if (source == 0xFF) {
        qx5_print("discarded because of SA=FF\n");
        return 1;
    }
    const uint8_t own = qx5_own_address(interface);
    // What is addressed to this terminal is taken here, not passed on.
    const int forward = destination != own ? qx5_can_nodes_forward_line(interface, destination) : -1;
    if (forward >= 0) qx5_send_canmsg(forward, (uint32_t)frame->id & 0x1FFFFFFF, frame->length, frame->data);
    if (pf == kPfAlive && destination == 0xFF) {
        qx5_can_nodes_take_alive(interface, frame, own);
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
    if (destination == own) take_request(interface, frame, pf, source, own);
    return 1;
}

int qx5_canlib_process_debugger_message_J1939(const canmsg_t *frame, int interface)
{
    const uint32_t id = (uint32_t)frame->id;
    const uint8_t pf = (uint8_t)(id >> 16), source = (uint8_t)id;
    if (source > 253 || interface < 0 || interface >= QX5_CAN_INTERFACES) return 0;
    // A finished message is delivered after the lock is released: the receive objects' callbacks
    // may use remote variables themselves.
    bool complete = false;
    uint32_t pgn = 0;
    std::vector<uint8_t> message;
    {
        std::lock_guard<std::mutex> lock(reassembly);
        complete = j1939_take(interface, frame, pf, source, &pgn, &message);
    }
    if (complete) qx5_can_deliver(interface, pgn << 8 | source, 1, message.data(), (unsigned)message.size());
    return 1;
}

// ---- the library's cycle ------------------------------------------------------------------------------

void qx5_can_library_cycle(void)
{
    qx5_decrement_can_timers();
    qx5_J1939_decrement_timers();
    qx5_CanRxAllRead();
    // The loader project raises no CAN alarms; its bus-off alarm variables read qx5_can_check_busoff.
    qx5_check_alive_nodes();
}

void qx5_decrement_can_timers(void)
{
    qx5_remote_decrement_timers();
    qx5_can_nodes_decrement_logins();
}

void qx5_J1939_decrement_timers(void)
{
    std::lock_guard<std::mutex> lock(reassembly);
    for (auto &line : j1939_slots)
        for (J1939Slot &s : line)
            if (s.open && (s.counter == 0 || --s.counter == 0)) s = J1939Slot();
}
