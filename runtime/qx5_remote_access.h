// Remote variables of other nodes for the project's IEC functions. A remote variable is named by
// a 32-bit key: bits 24..31 the node, 16..23 the memory class, 0..15 the offset. Reads are
// asynchronous: each call sends a read request (PF 4) and returns the value of earlier answers,
// kept in one of 100 slots with its status. Writes (PF 6) await no answer.
#ifndef QX5_REMOTE_ACCESS_H
#define QX5_REMOTE_ACCESS_H

#include <stdint.h>

#include "qx5_iec_types.h"

#define QX5_REMOTE_SLOTS 100u
#define QX5_REMOTE_REQUEST_TICKS 8u
#define QX5_REMOTE_FRESH_AGE 100u

// Slot status: answered, never answered, no answer in time, stale.
#define QX5_REMOTE_ANSWERED 0
#define QX5_REMOTE_NEVER 1
#define QX5_REMOTE_TIMEOUT 2
#define QX5_REMOTE_STALE 3

// The generic forms; size 1, 2 or 4. The value is the low size bytes, little-endian.
uint32_t REMOTE_READ(UDINT key, unsigned size);
void REMOTE_WRITE(UDINT key, uint32_t value, unsigned size);
void REMOTE_FORCE(UDINT key, uint32_t value, unsigned size);
void REMOTE_RELEASE_FORCE(UDINT key);
// The slot's status, 1 when the key has none.
INT REMOTE_STATUS(UDINT key);
// qx5_is_node_alive(node).
BOOL REMOTE_DEVICE_STATUS(USINT node);

// The typed variants: the integer and bit-string types can also be forced.
#define QX5_REMOTE_FORCE_TYPES(X) X(BYTE) X(SINT) X(USINT) X(INT) X(UINT) X(WORD) X(DINT) X(UDINT) X(DWORD)
#define QX5_REMOTE_TYPES(X) X(BOOL) QX5_REMOTE_FORCE_TYPES(X) X(REAL) X(TIME) X(DATE) X(TOD)

// REMOTE_READ_<type> cuts the value to the type's size (SINT and INT sign-extended); the write and
// force variants are TRUE when the request went out.
#define QX5_REMOTE_TYPED(T) T REMOTE_READ_##T(UDINT key); BOOL REMOTE_WRITE_##T(UDINT key, T value);
QX5_REMOTE_TYPES(QX5_REMOTE_TYPED)
#undef QX5_REMOTE_TYPED
#define QX5_REMOTE_FORCE_TYPED(T) BOOL REMOTE_FORCE_##T(UDINT key, T value);
QX5_REMOTE_FORCE_TYPES(QX5_REMOTE_FORCE_TYPED)
#undef QX5_REMOTE_FORCE_TYPED

// From the dispatcher: a read answer (PF 5) of node; every CAN-task tick; at attach and close.
void qx5_remote_read_answer(unsigned node, const uint8_t *data, unsigned length);
void qx5_remote_decrement_timers(void);
void qx5_remote_reset(void);

#endif
