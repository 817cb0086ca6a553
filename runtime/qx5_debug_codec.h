// The debug protocol's frames, one codec for the server, the node table, the dispatcher and
// remote access: the extended identifier (top byte 0x1B, then PF, destination, source), the
// little-endian words of the payloads, the NACK reasons, and multi-frame messages
// ([0, frame count, length low, length high, up to 4 data bytes], then [sequence, up to 7 data
// bytes]). Requests have an even PF, answers an odd one (the NACK's 0xFF too).
#ifndef QX5_DEBUG_CODEC_H
#define QX5_DEBUG_CODEC_H

#include <stdint.h>

#include <functional>

#include "qx5_can_device.h"

#define QX5_DEBUG_ID_BASE 0x1B000000u
// PF of a NACK [request PF, reason, value, 0].
#define QX5_DEBUG_PF_NACK 0xFFu
// Source address of the runtime's own requests as a client, whatever its own address.
#define QX5_DEBUG_CLIENT_SA 18u
// Longest multi-frame message, and the reassembly slot that takes one.
#define QX5_DEBUG_MULTI_MAX 1789u
#define QX5_DEBUG_MULTI_SLOT 1792u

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

uint32_t qx5_debug_id(unsigned pf, unsigned destination, unsigned source);
uint32_t qx5_le32(const uint8_t *p);
void qx5_put_le32(uint8_t *p, uint32_t v);

// A multi-frame message being reassembled: one slot per sender path (the server's requests, the
// client's answers), each of one interface.
typedef struct qx5_debug_multi_slot {
    bool active;
    uint8_t pf, source;
    unsigned frames, next, total, received;
    uint8_t data[QX5_DEBUG_MULTI_SLOT];
} qx5_debug_multi_slot_t;

typedef enum qx5_debug_taken {
    QX5_DEBUG_DUE,             // more frames to come
    QX5_DEBUG_COMPLETE,        // data[0..received) is the message
    QX5_DEBUG_SEQUENCE_ERROR,  // out of sequence: the slot is free again
    QX5_DEBUG_TOO_LONG         // beyond the slot: the slot is free again
} qx5_debug_taken_t;

// Takes one frame of PF pf from source into slot.
qx5_debug_taken_t qx5_debug_multi_take(qx5_debug_multi_slot_t *slot, const canmsg_t *frame, uint8_t pf,
                                       uint8_t source);

// Cuts a message into its frames and hands each to send_frame (true when it went out). Stops at
// the first frame refused (the rest would reach the receiver only as a broken sequence): 0, or
// QX5_CAN_SEND_REFUSED.
typedef std::function<bool(const uint8_t *frame, unsigned length)> qx5_debug_frame_sender_t;
int qx5_debug_send_frames(unsigned length, const uint8_t *data, const qx5_debug_frame_sender_t &send_frame);

#endif
