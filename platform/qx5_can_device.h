// The can4linux CAN device operations used by the loader library and the runtime.
// On the terminal a line is the character device "/dev/can%u" and every call is the real
// system call. A line mapped to a SocketCAN interface (QX5_SOCKETCAN, qx5_can_socketcan.h) is
// that interface's CAN_RAW socket instead, whatever the path's root. On a development machine the same path may be a Unix-domain SOCK_SEQPACKET
// socket served by the virtual bus (sim/); one canmsg_t then travels as one packet and the
// command request acts on the connection. Callers resolve the path through the terminal root.
//
// The calls follow the system-call convention on purpose (count or -1 with errno), because
// both callers interpret the driver's answers themselves.
#ifndef QX5_CAN_DEVICE_H
#define QX5_CAN_DEVICE_H

#include <stdint.h>
#include <sys/time.h>

// Payload bytes of one record.
#define CAN_MSG_LENGTH 8

// The message record as the can4linux driver publishes it.
typedef struct {
    int flags;               // MSG_* bits below
    int cob;                 // CANopen object number, 0 for plain frames
    unsigned long id;        // identifier; 0xFFFFFFFF marks a status record, not a frame
    struct timeval timestamp;
    short int length;        // data bytes, 0..8
    unsigned char data[CAN_MSG_LENGTH];
} canmsg_t;

// Flag bits of canmsg_t.flags.
#define MSG_RTR     0x01
#define MSG_OVR     0x02  // receive buffer overrun before this record
#define MSG_EXT     0x04  // 29-bit identifier
#define MSG_PASSIVE 0x10
#define MSG_BUSOFF  0x20
#define MSG_WARNING 0x40
#define MSG_BOVR    0x80
// The bits that report a controller or driver error.
#define MSG_ERR_MASK 0xF2

// Identifier of a driver status record.
#define CAN_STATUS_RECORD_ID 0xFFFFFFFFul

// The command request: ioctl number and command block (the command is the first word).
#define CAN_IOCTL_COMMAND 0
#define CMD_START       1
#define CMD_STOP        2
#define CMD_RESET       3
#define CMD_CLEARBUFFERS 4

typedef struct {
    int cmd;
    int target;
    unsigned long val1;
    unsigned long val2;
    int error;
    unsigned long retval;
} Command_par_t;

// Opens the line at path for reading and writing without blocking: a path ending in
// "dev/can<N>" of a line mapped to a SocketCAN interface opens that interface, else a character
// device is opened, a socket is connected. Anything else fails with ENODEV. Returns the descriptor or
// -1 with errno set.
int qx5_can_open(const char *path);

// Closes a descriptor from qx5_can_open. Returns 0 or -1 with errno set.
int qx5_can_close(int fd);

// Reads up to count records without blocking. Returns the number read, 0 when none is waiting,
// -1 with errno set on failure (a virtual line whose bus has gone reports ECONNRESET).
int qx5_can_read(int fd, canmsg_t *records, int count);

// Writes up to count records without blocking. Returns the number accepted (0 when the
// transmit queue is full: wait with qx5_can_wait_writable), -1 with errno set on failure.
int qx5_can_write(int fd, const canmsg_t *records, int count);

// The driver's command request (CMD_RESET, CMD_CLEARBUFFERS, CMD_START, CMD_STOP).
// On a virtual line reset and clear-buffers discard what is waiting to be read.
// Returns 0 or -1 with errno set.
int qx5_can_command(int fd, int command);

// Waits until a record can be read or timeout_ms has passed.
// Returns 1 when readable (or the line reports a hang-up or error), 0 on time-out,
// -1 with errno set on failure.
int qx5_can_wait_readable(int fd, int timeout_ms);

// Waits until a record can be written (the transmit queue has room) or timeout_ms has passed.
// Returns 1 when writable (or the line reports a hang-up or error), 0 on time-out,
// -1 with errno set on failure.
int qx5_can_wait_writable(int fd, int timeout_ms);

// Where a line's own messages go (a SocketCAN interface keeping its bit rate, or gone): the
// default writes them to standard error; nullptr restores it. The text ends without a newline.
typedef void (*qx5_can_notice_t)(const char *text);
void qx5_can_set_notice_handler(qx5_can_notice_t handler);
void qx5_can_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The receive filter, as the acceptance test "(id | mask) == (mask | value)" (bits set in mask are
// ignored, the frame format is not looked at): a SocketCAN line gives it to the kernel, so frames
// it rejects never reach the reader; on other lines it does nothing and the caller's own test
// stands. Returns 0 or -1 with errno set.
int qx5_can_set_filter(int fd, uint32_t mask, uint32_t value);

#endif
