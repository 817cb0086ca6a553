// The runtime's server of the debug protocol: it only serves. The dispatcher (qx5_can_dispatch)
// decides what each received frame is for and posts the requests addressed to this terminal's
// own address here, checked and reassembled; the server's worker thread serves them in order and
// sends the answers with the own address as source: memory arrays and raw addresses inside the
// runtime's own variable areas, event logs, alarms, the clock and the persistent-array commands.
// Whatever is refused gets a NACK [request PF, reason, value, 0] on PF 0xFF (qx5_debug_codec.h),
// the NACKs the dispatcher decided on included, in order with the answers. Answers and NACKs are
// never answered. The server knows no routes, logins or J1939.
//
// Serving may take long (a file written and synced, a shell command, an answer of many frames on
// a busy bus): none of it runs on the CAN task, and the worker holds no lock of the dispatcher's.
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

#include "qx5_debug_codec.h"

// Most records one event-log read returns.
#define QX5_DEBUG_LOG_READ_MAX 15u

// The runtime's variable areas as raw addresses.
// Within the 24 bits of a memory-class offset, so classes 0 and 32 reach them too; each area fits
// its stride.
#define QX5_AREA_BASE 0x00100000u
#define QX5_AREA_STRIDE 0x00010000u
#define QX5_ADDRESS_TABLE_ENTRIES 65u

// A request of pf to this terminal from source on interface, own being the terminal's address
// there when it came: the frame's bytes, or the reassembled message of a multi-frame request
// (PF 18). Served in order on the worker; more than 64 waiting are dropped with a message.
void qx5_debug_server_post(int interface, uint8_t own, uint8_t source, uint8_t pf, const uint8_t *data,
                           unsigned length);
// A NACK [pf, reason, value] to source, sent by the worker in order with the answers.
void qx5_debug_server_post_nack(int interface, uint8_t own, uint8_t source, uint8_t pf, uint8_t reason,
                                uint8_t value);

// Drops the requests not yet served (nothing taken before is answered after it; an answer being
// sent stops at its next frame) and returns once the worker is idle.
void qx5_debug_server_reset(void);
// Waits until every request handed to the server's worker has been served: 1, or 0 after
// timeout_ms.
int qx5_debug_server_wait_idle(unsigned timeout_ms);

// The bytes of memory class at offset, or null when [offset, offset + length) is not available.
uint8_t *pMemoryArray(unsigned memory_class, unsigned length, uint32_t offset);
// The bytes at a raw address, or null outside the variable areas.
uint8_t *qx5_raw_address(uint32_t address, unsigned length);

// Sends a multi-frame message as this terminal, on the caller's thread. 0; -70 after the NACK
// [pf, 10, 0] that replaces a message of 1790 bytes or more; -64 after the NACK [161, 0, 0] that
// replaces one to the own address; 255 when a frame found no room (the rest is not sent).
int qx5_debug_send_multi(int interface, unsigned pf, uint8_t destination, const uint8_t *data, unsigned length);

#endif
