// The runtime's side of the debug protocol. Every extended frame received on one of the
// runtime's CAN interfaces is offered here: frames of the debug protocol (identifier top byte
// 0x1B) are routed between the interfaces, node-alive broadcasts are recorded (and, outside the
// loader application, answered with a login towards the announcing node), and the requests
// addressed to this terminal are served: memory arrays and raw addresses inside the runtime's own
// variable areas, event logs, alarms, the clock and the persistent-array commands. Whatever is
// refused gets a NACK [request PF, reason, value, 0] on PF 0xFF. J1939 broadcast (BAM) transfers
// are reassembled for the application receive objects.
//
// Two paths. The server: requests (even PF) addressed to the terminal's own address on the
// interface; they are reassembled in the server's slot of the interface and handed, in order, to
// the server's worker thread, which serves them and sends the answers with the own address as
// source. The client: answers (odd PF, the NACK's 0xFF too) addressed to QX5_DEBUG_CLIENT_SA, the
// address of every request the runtime sends as a client whatever its own address; multi-frame
// answers have a slot of their own per interface. Answers and NACKs are never answered.
//
// The CAN task (the dispatcher) only routes, records node-alive broadcasts and client answers and
// reassembles: nothing on it waits for a file, a shell command or room on the bus, and the shared
// tables (routes, logins, alarm states, client answers) are locked only while they are read or
// changed, never across a send.
//
// The login exchange itself belongs to the terminal's CAN service; a requester counts as logged
// in when its bit is set in the service's shared block (qx5_is_login_granted).
//
// Raw addresses (requests 0 and 2, classes 0 and 32) are addresses of a 32-bit map of the
// runtime's variable areas (QX5_AREA_BASE + class x QX5_AREA_STRIDE); class 254 is the table of
// those base addresses. Nothing outside an area is ever read or written.
//
// Watch lists (requests 8 and 10) are not served: they get the unknown-request NACK.
#ifndef QX5_DEBUG_SERVER_H
#define QX5_DEBUG_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include "qx5_can_device.h"

// NACK reasons (byte 1).
#define QX5_NACK_SEQUENCE 1u
#define QX5_NACK_NOT_LOGGED_IN 6u
#define QX5_NACK_LENGTH 8u
#define QX5_NACK_AREA 9u
#define QX5_NACK_TOO_LONG 10u
#define QX5_NACK_LOG_ID 11u
#define QX5_NACK_SEEK 12u
#define QX5_NACK_COUNT 13u
#define QX5_NACK_LOG_READ 14u
#define QX5_NACK_ALARM_UNKNOWN 15u
#define QX5_NACK_ALARM_ACK 16u
#define QX5_NACK_LOG_LENGTH 17u
#define QX5_NACK_LOG_WRITE_ID 18u
#define QX5_NACK_LOG_CRC 19u
#define QX5_NACK_LOG_FORMAT 20u
#define QX5_NACK_UNKNOWN_PF 21u
#define QX5_NACK_LOG_APPEND 23u
#define QX5_NACK_CLOCK_LENGTH 26u
#define QX5_NACK_CLOCK_SET 27u
#define QX5_NACK_ARRAY_COMMAND 255u

// Most records one event-log read returns.
#define QX5_DEBUG_LOG_READ_MAX 15u
// Longest multi-frame message, and the reassembly slot of one interface.
#define QX5_DEBUG_MULTI_MAX 1789u
#define QX5_DEBUG_MULTI_SLOT 1792u
// Source address of the runtime's own requests as a client.
#define QX5_DEBUG_CLIENT_SA 18u
// Calls of qx5_check_alive_nodes per node-alive period; CAN-task ticks of a login's life.
#define QX5_ALIVE_PERIOD_CALLS 301u
#define QX5_LOGIN_CYCLE_TICKS 3000u
// J1939: longest BAM message, and the ticks a transfer may rest between packets.
#define QX5_J1939_MAX_SIZE 1785u
#define QX5_J1939_TIMEOUT_TICKS 75u

// The runtime's variable areas as raw addresses.
// Within the 24 bits of a memory-class offset, so classes 0 and 32 reach them too; each area fits
// its stride.
#define QX5_AREA_BASE 0x00100000u
#define QX5_AREA_STRIDE 0x00010000u
#define QX5_ADDRESS_TABLE_ENTRIES 65u

// The interfaces each node was heard on: bit 0 = interface 0, bit 1 = interface 1; the bits of
// the node-alive broadcasts of the current and the previous alive period (a node silent for both
// keeps its entry). A frame is forwarded only to a destination heard on exactly one interface,
// and never back to the interface it came from: one heard on both lines gets each frame once, on
// the line it was sent on. Frames to the own address are never forwarded. Written by the
// dispatcher; other threads read single bytes.
extern uint8_t qx5_routing_table[256];

// Entry of the CAN task for every received frame (extended frames to the debug server first).
void qx5_canlib_process_L2_incoming_message(int interface, const canmsg_t *frame);
// 1 when the frame was taken by the J1939 transport or the debug dispatcher.
int qx5_canlib_process_debugger_message(int interface, const canmsg_t *frame);
int qx5_canlib_process_debugger_message_DEBUG(const canmsg_t *frame, int interface, uint8_t pf, uint8_t destination,
                                              uint8_t source);
int qx5_canlib_process_debugger_message_J1939(const canmsg_t *frame, int interface);

// Node-alive bookkeeping.
int qx5_is_node_alive(unsigned node);
void qx5_set_node_alive_flag(unsigned node);
void qx5_check_alive_nodes(void);

// Timers, once per CAN-task cycle: remote reads and logins; J1939 transfers.
void qx5_decrement_can_timers(void);
void qx5_J1939_decrement_timers(void);

// Forgets every login, route, transfer, remote-read slot and reassembly (at attach, at close, and
// for tests); requests not yet served are dropped, an answer being sent stops at its next frame,
// and the call returns once the worker is idle.
void qx5_debug_server_reset(void);
// Waits until every request handed to the server's worker has been served: 1, or 0 after
// timeout_ms.
int qx5_debug_server_wait_idle(unsigned timeout_ms);
// The loader application never logs in to announcing nodes (the default); other projects do.
void qx5_debug_server_set_loader_application(int is_loader);

// Login states towards other nodes.
#define QX5_LOGIN_NONE 0
#define QX5_LOGIN_UNDER_WAY 1
#define QX5_LOGIN_ESTABLISHED 2
int qx5_login_state(unsigned node);
// The alarm status last broadcast by node (bytes 0..3 of its node-alive frame).
uint32_t qx5_node_alarm_status(unsigned node);

// The bytes of memory class at offset, or null when [offset, offset + length) is not available.
uint8_t *pMemoryArray(unsigned memory_class, unsigned length, uint32_t offset);
// The bytes at a raw address, or null outside the variable areas.
uint8_t *qx5_raw_address(uint32_t address, unsigned length);

// Requests the runtime sends as a client (source QX5_DEBUG_CLIENT_SA, whatever the own address)
// to a node with an established login, on interface 0 when its routing bit 0 is set, else on
// interface 1 when bit 1 is set; sent on the caller's thread, waiting for room in the transmit
// queue as qx5_send_canmsg_waiting does. -1 when the node has no login or route, else what
// qx5_send_canmsg_waiting gives (for the multi-frame write: 255 from the first frame that found
// no room, the rest not sent).
int qx5_debug_request_alarm_status(unsigned node, uint32_t aguid, unsigned direction, unsigned status_filter,
                                   unsigned priority, unsigned group, unsigned request_id);
int qx5_debug_request_alarm_ack(unsigned node, uint32_t aguid);
int qx5_debug_request_event_log(unsigned node, unsigned id, unsigned seek_mode, uint32_t position, unsigned count);
int qx5_debug_request_event_write(unsigned node, unsigned id, const uint8_t record[32]);
// The last answer of kind pf (17, 19 or 21) received as a client from a node with an
// established login: its length (0 when none) and bytes (at most size).
unsigned qx5_debug_client_answer(unsigned pf, unsigned *source, uint8_t *data, unsigned size);

// Sends a multi-frame message as this terminal, on the caller's thread. 0; -70 after the NACK
// [pf, 10, 0] that replaces a message of 1790 bytes or more; -64 after the NACK [161, 0, 0] that
// replaces one to the own address; 255 when a frame found no room (the rest is not sent).
int qx5_debug_send_multi(int interface, unsigned pf, uint8_t destination, const uint8_t *data, unsigned length);

#endif
