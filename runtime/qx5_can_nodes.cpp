#include "qx5_can_nodes.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "R8K2_L5_qx5_debug.h"
#include "qx5_can_interface.h"
#include "qx5_debug_codec.h"

namespace {

constexpr unsigned kCustomer = R8K2_L5_DEFAULT_CUSTOMER_ID;

// The lock of the tables below; never held across a send.
std::mutex tables;

uint8_t routing_table[256];
// Interfaces (bits) each node's node-alive broadcasts came from in the current alive period and
// in the one before it.
uint8_t heard_now[256], heard_before[256];

struct Login {
    int state = QX5_LOGIN_NONE;
    unsigned ticks = 0;
    int interface = 0;
};
Login logins[256];
uint32_t alarm_status_of[256];
uint16_t alarm_words_of[256][2];

struct ClientAnswer {
    unsigned length = 0, source = 0;
    uint8_t data[QX5_DEBUG_MULTI_SLOT];
};
ClientAnswer client_answers[3];  // PF 17, 19, 21

std::atomic<uint8_t> alive_now[32], alive_last[32];
unsigned alive_calls = 0;  // CAN task only
std::atomic<bool> loader_application{true};

int answer_index(unsigned pf) { return pf == 17 ? 0 : pf == 19 ? 1 : pf == 21 ? 2 : -1; }

// The line of a route: bit 0 first.
int line_of(uint8_t route) { return (route & 1) ? 0 : (route & 2) ? 1 : -1; }

// Login/1, or Login/2 with the response to challenge; sent as the client, without waiting.
void send_login(int interface, uint8_t node, const uint8_t *challenge)
{
    uint8_t r[7] = {0, 0, (uint8_t)(kCustomer & 0xFF), (uint8_t)(kCustomer >> 8), 0xFF, 0x00, 0xFF};
    if (challenge != nullptr) {
        const uint16_t crc = R8K2_L5_LoginResponse(challenge, 0, kCustomer);
        r[4] = (uint8_t)(crc & 0xFF);
        r[5] = (uint8_t)(crc >> 8);
    }
    qx5_send_canmsg(interface, qx5_debug_id(R8K2_L5_PF_LOGIN, node, QX5_DEBUG_CLIENT_SA), sizeof r, r);
}

// Sends a request of the runtime as a client, from QX5_DEBUG_CLIENT_SA whatever the terminal's own
// address; -1 without login or route.
int client_send(unsigned node, unsigned pf, const uint8_t *data, unsigned length, bool multi)
{
    const int interface = qx5_can_node_line(node);
    if (interface < 0) return -1;
    // On the caller's thread, never the CAN task's: a full transmit queue is waited for.
    const uint32_t id = qx5_debug_id(pf, node, QX5_DEBUG_CLIENT_SA);
    if (!multi) return qx5_send_canmsg_waiting(interface, id, (int)length, data);
    return qx5_debug_send_frames(length, data, [&](const uint8_t *f, unsigned n) {
        return qx5_send_canmsg_waiting(interface, id, (int)n, f) == 0;
    });
}

}  // namespace

// ---- routes ---------------------------------------------------------------------------------------

uint8_t qx5_can_node_route(unsigned node)
{
    if (node > 255) return 0;
    std::lock_guard<std::mutex> lock(tables);
    return routing_table[node];
}

int qx5_can_node_line(unsigned node)
{
    if (node > 253) return -1;
    std::lock_guard<std::mutex> lock(tables);
    if (logins[node].state != QX5_LOGIN_ESTABLISHED) return -1;
    return line_of(routing_table[node]);
}

// Only a destination heard on exactly one other interface, and never on the one the frame came
// from, is forwarded: a node heard on both lines (or two nodes sharing an address, one on each)
// gets each frame once, on its own line.
int qx5_can_nodes_forward_line(int from, uint8_t destination)
{
    std::lock_guard<std::mutex> lock(tables);
    const uint8_t heard = routing_table[destination];
    if (heard & (1u << from)) return -1;
    for (int other = 0; other < QX5_CAN_INTERFACES; ++other)
        if (other != from && heard == (1u << other)) return other;
    return -1;
}

// ---- node alive and logins ------------------------------------------------------------------------

void qx5_can_nodes_take_alive(int interface, const canmsg_t *frame, uint8_t own)
{
    const uint8_t source = (uint8_t)frame->id;
    qx5_set_node_alive_flag(source);
    // A node claiming this terminal's own or client address is neither routed to nor logged in to.
    if (source == own || source == QX5_DEBUG_CLIENT_SA) return;
    bool login = false;
    {
        std::lock_guard<std::mutex> lock(tables);
        heard_now[source] |= (uint8_t)(1u << interface);
        routing_table[source] = heard_now[source] | heard_before[source];
        if (frame->length >= 8) {
            alarm_status_of[source] = qx5_le32(frame->data);
            alarm_words_of[source][0] = (uint16_t)(frame->data[4] | frame->data[5] << 8);
            alarm_words_of[source][1] = (uint16_t)(frame->data[6] | frame->data[7] << 8);
        }
        Login &l = logins[source];
        if (l.state == QX5_LOGIN_NONE && !loader_application) {
            l.state = QX5_LOGIN_UNDER_WAY;
            l.ticks = QX5_LOGIN_CYCLE_TICKS;
            l.interface = interface;
            login = true;
        } else if (l.state == QX5_LOGIN_ESTABLISHED) {
            l.ticks = QX5_LOGIN_CYCLE_TICKS;
        }
    }
    if (login) send_login(interface, source, nullptr);
}

void qx5_can_nodes_take_login_answer(int interface, uint8_t source, const uint8_t *data, unsigned length)
{
    {
        std::lock_guard<std::mutex> lock(tables);
        Login &l = logins[source];
        if (l.state != QX5_LOGIN_UNDER_WAY || length < 4) return;
        if (data[0] != 0) {
            l.state = QX5_LOGIN_ESTABLISHED;
            l.ticks = QX5_LOGIN_CYCLE_TICKS;
            return;
        }
    }
    send_login(interface, source, data + 2);
}

void qx5_can_nodes_take_nack(uint8_t source, const uint8_t *data, unsigned length)
{
    if (length < 2 || data[1] != QX5_NACK_NOT_LOGGED_IN) return;
    std::lock_guard<std::mutex> lock(tables);
    logins[source] = Login();
}

void qx5_can_nodes_store_answer(unsigned pf, uint8_t source, const uint8_t *data, unsigned length)
{
    const int index = answer_index(pf);
    if (index < 0 || length > QX5_DEBUG_MULTI_SLOT) return;
    std::lock_guard<std::mutex> lock(tables);
    // Only a node this runtime is logged in to answers its requests.
    if (logins[source].state != QX5_LOGIN_ESTABLISHED) return;
    ClientAnswer &a = client_answers[index];
    memcpy(a.data, data, length);
    a.length = length;
    a.source = source;
}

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
        if (heard_before[node] != 0) routing_table[node] = heard_before[node];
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

void qx5_can_nodes_decrement_logins(void)
{
    std::lock_guard<std::mutex> lock(tables);
    for (Login &l : logins)
        if (l.state != QX5_LOGIN_NONE && (l.ticks == 0 || --l.ticks == 0)) l = Login();
}

void qx5_can_nodes_set_loader_application(int is_loader)
{
    loader_application = is_loader != 0;
}

void qx5_can_nodes_reset(void)
{
    std::lock_guard<std::mutex> lock(tables);
    for (Login &l : logins) l = Login();
    for (ClientAnswer &a : client_answers) a.length = 0;
    for (int i = 0; i < 32; ++i) alive_now[i] = 0, alive_last[i] = 0;
    alive_calls = 0;
    memset(routing_table, 0, sizeof routing_table);
    memset(heard_now, 0, sizeof heard_now);
    memset(heard_before, 0, sizeof heard_before);
    memset(alarm_status_of, 0, sizeof alarm_status_of);
}

// ---- requests as a client -------------------------------------------------------------------------

int qx5_debug_request_alarm_status(unsigned node, uint32_t aguid, unsigned direction, unsigned status_filter,
                                   unsigned priority, unsigned group, unsigned request_id)
{
    uint8_t r[8] = {0, 0, 0, 0, (uint8_t)((direction & 3) * 64 + (status_filter & 0x0F)), (uint8_t)priority,
                    (uint8_t)group, (uint8_t)request_id};
    qx5_put_le32(r, aguid);
    return client_send(node, R8K2_L5_PF_READ_ALARM, r, sizeof r, false);
}

int qx5_debug_request_alarm_ack(unsigned node, uint32_t aguid)
{
    uint8_t r[4];
    qx5_put_le32(r, aguid);
    return client_send(node, R8K2_L5_PF_ACK_ALARM, r, sizeof r, false);
}

int qx5_debug_request_event_log(unsigned node, unsigned id, unsigned seek_mode, uint32_t position, unsigned count)
{
    uint8_t r[7] = {(uint8_t)id, (uint8_t)seek_mode, 0, 0, 0, 0, (uint8_t)count};
    qx5_put_le32(r + 2, position);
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
    const int index = answer_index(pf);
    if (index < 0) return 0;
    std::lock_guard<std::mutex> lock(tables);
    const ClientAnswer &a = client_answers[index];
    if (source != nullptr) *source = a.source;
    if (data != nullptr) memcpy(data, a.data, a.length < size ? a.length : size);
    return a.length;
}
