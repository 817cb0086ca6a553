// The runtime's view of the network, and its one owner: the routes (the interfaces each node was
// heard on), the node-alive broadcasts, the logins towards other nodes, their alarm status, the
// answers to the runtime's own requests as a client, and those requests themselves.
//
// A node's route has bit 0 for interface 0 and bit 1 for interface 1: the lines its node-alive
// broadcasts came from in the current and the previous alive period (a node silent for both
// keeps its route). A frame is forwarded only to a destination heard on exactly one interface,
// and never back to the interface it came from: one heard on both lines gets each frame once, on
// the line it was sent on. Frames to the own address are never forwarded.
//
// The tables are written by the dispatcher (the CAN task) and read by the threads that send
// client requests or ask for states; they are locked only while read or changed, never across a
// send. The login exchange of requesters with this terminal belongs to the terminal's CAN service
// (qx5_is_login_granted); the logins here are the runtime's own towards announcing nodes.
#ifndef QX5_CAN_NODES_H
#define QX5_CAN_NODES_H

#include <stdint.h>

#include "qx5_can_device.h"

// Calls of qx5_check_alive_nodes per node-alive period; CAN-task ticks of a login's life.
#define QX5_ALIVE_PERIOD_CALLS 301u
#define QX5_LOGIN_CYCLE_TICKS 3000u

// Login states towards other nodes.
#define QX5_LOGIN_NONE 0
#define QX5_LOGIN_UNDER_WAY 1
#define QX5_LOGIN_ESTABLISHED 2

// A node's route (0 for a node never heard).
uint8_t qx5_can_node_route(unsigned node);
// The interface that reaches a node with an established login: 0 when its route has bit 0, else
// 1 when it has bit 1; -1 for a node without login or route (or above 253).
int qx5_can_node_line(unsigned node);
// The interface a frame for destination that came in on interface from is forwarded to, or -1.
int qx5_can_nodes_forward_line(int from, uint8_t destination);

// A node-alive broadcast of the frame's source on interface, own being this terminal's address
// there: the node's alive flag, route and alarm status; a login is started with it (Login/1 sent
// from QX5_DEBUG_CLIENT_SA) unless this is the loader application.
void qx5_can_nodes_take_alive(int interface, const canmsg_t *frame, uint8_t own);
// Answers to the client from source: a login answer (PF 25; Login/2 follows a challenge), a NACK
// (a "not logged in" one ends the login), and a complete answer of kind pf (17, 19 or 21), kept
// only from a node with an established login.
void qx5_can_nodes_take_login_answer(int interface, uint8_t source, const uint8_t *data, unsigned length);
void qx5_can_nodes_take_nack(uint8_t source, const uint8_t *data, unsigned length);
void qx5_can_nodes_store_answer(unsigned pf, uint8_t source, const uint8_t *data, unsigned length);

// Node-alive bookkeeping: a node is alive for the period after one in which it was heard, while
// it is logged in one way or the other.
int qx5_is_node_alive(unsigned node);
void qx5_set_node_alive_flag(unsigned node);
void qx5_check_alive_nodes(void);

int qx5_login_state(unsigned node);
// The alarm status last broadcast by node (bytes 0..3 of its node-alive frame).
uint32_t qx5_node_alarm_status(unsigned node);
// Once per CAN-task cycle: a login not renewed by a broadcast within its cycle ends.
void qx5_can_nodes_decrement_logins(void);
// The loader application never logs in to announcing nodes (the default); other projects do.
void qx5_can_nodes_set_loader_application(int is_loader);
// Forgets every route, login, alive flag, alarm status and client answer.
void qx5_can_nodes_reset(void);

// Requests the runtime sends as a client (source QX5_DEBUG_CLIENT_SA, whatever the own address)
// to a node with an established login, on the line qx5_can_node_line gives; sent on the caller's
// thread, waiting for room in the transmit queue as qx5_send_canmsg_waiting does. -1 when the
// node has no login or route, else what qx5_send_canmsg_waiting gives (for the multi-frame write:
// 255 from the first frame that found no room, the rest not sent).
int qx5_debug_request_alarm_status(unsigned node, uint32_t aguid, unsigned direction, unsigned status_filter,
                                   unsigned priority, unsigned group, unsigned request_id);
int qx5_debug_request_alarm_ack(unsigned node, uint32_t aguid);
int qx5_debug_request_event_log(unsigned node, unsigned id, unsigned seek_mode, uint32_t position, unsigned count);
int qx5_debug_request_event_write(unsigned node, unsigned id, const uint8_t record[32]);
// The last answer of kind pf (17, 19 or 21) received as a client from a node with an
// established login: its length (0 when none) and bytes (at most size).
unsigned qx5_debug_client_answer(unsigned pf, unsigned *source, uint8_t *data, unsigned size);

#endif
