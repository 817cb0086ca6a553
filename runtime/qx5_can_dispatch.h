// What each frame received on the runtime's CAN interfaces is for, and the wiring of the CAN core.
//
// The interface (qx5_can_interface) only reads and sends; the CAN task's read hands every frame
// to the receiver installed here, qx5_canlib_process_L2_incoming_message, which sends it on:
//   - an extended frame of the J1939 transport (PF 0xEC/0xEB, data page 0): reassembled here,
//     a complete broadcast (BAM) message goes to the interface's receive objects;
//   - a frame of the debug protocol (identifier top byte 0x1B): forwarded to the other line when
//     the node table routes its destination there; a node-alive broadcast goes to the node table;
//     an answer addressed to the client address (18) goes to remote access (PF 5), to the node
//     table's logins (PF 25 and NACKs) or, reassembled when it has many frames, to the node
//     table's client answers; a request addressed to the own address is checked (the requester's
//     login in the CAN service's block, the multi-frame reassembly of PF 18) and posted to the
//     server's worker, or refused with a NACK the worker sends;
//   - and then every frame to the application's receive objects.
// Nothing here waits for a file, a shell command or room on the bus.
//
// The wiring, in one place: qx5_common_init_interface attaches the CAN service's shared block,
// forgets what the core knew, and installs the receiver and the library's per-cycle service (the
// CAN task's timers, reading and alive checks); qx5_close_interfaces takes them out and stops
// the server's answers before the lines close, so no answer is under way on a closing descriptor.
#ifndef QX5_CAN_DISPATCH_H
#define QX5_CAN_DISPATCH_H

#include "qx5_can_device.h"
#include "qx5_can_interface.h"

// J1939: longest BAM message, and the ticks a transfer may rest between packets.
#define QX5_J1939_MAX_SIZE 1785u
#define QX5_J1939_TIMEOUT_TICKS 75u

// Attaches the shared block (waiting while it does not exist; see qx5_can_attach_block), forgets
// every route, login, transfer, remote-read slot and reassembly, and installs the receiver and
// the library's cycle. Later calls do nothing until qx5_close_interfaces.
void qx5_common_init_interface(void);
// Wires the core as above and opens interface's line with count receive objects: 0, or -1
// after the message.
int qx5_open_interface(int interface, const qx5_can_rx_object_t *objects, int count);
// The same for the terminal application's start-up (the bit rate is the CAN service's business
// and not used here): a failure ends the process with status 1 through qx5_end_process, so that
// the threads still running (the watchdog kick) and the static objects are left alone.
void qx5_init_interface(int interface, int bitrate, const qx5_can_rx_object_t *objects, int count);
// The loader project's CAN set-up: interfaces 0 and 1 at 250 kbit/s without receive objects.
void qx5_init_loader_can_interfaces(void);
// Takes the receiver and the library's cycle out, forgets everything (the server answers
// nothing more), then closes the lines and detaches the block, so a test can start again.
void qx5_close_interfaces(void);
// Forgets every route, login, transfer, remote-read slot and reassembly and the requests not yet
// served (an answer being sent stops at its next frame); returns once the server's worker is
// idle. A development machine's terminal clock runs as the host's again.
void qx5_can_dispatch_reset(void);

// The receiver: entry of the CAN task for every received frame.
void qx5_canlib_process_L2_incoming_message(int interface, const canmsg_t *frame);
// 1 when the frame was taken by the J1939 transport or the debug protocol.
int qx5_canlib_process_debugger_message(int interface, const canmsg_t *frame);
int qx5_canlib_process_debugger_message_DEBUG(const canmsg_t *frame, int interface, uint8_t pf, uint8_t destination,
                                              uint8_t source);
int qx5_canlib_process_debugger_message_J1939(const canmsg_t *frame, int interface);

// The CAN library's per-cycle service of the CAN task: timers, reading, alive checks.
void qx5_can_library_cycle(void);
// Timers, once per CAN-task cycle: remote reads and logins; J1939 transfers.
void qx5_decrement_can_timers(void);
void qx5_J1939_decrement_timers(void);

#endif
