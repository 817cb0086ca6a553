// The can4linux operations of qx5_can_device.h over a Linux SocketCAN interface (AF_CAN,
// CAN_RAW), for a PC with any SocketCAN adapter and for the kernel's own virtual bus (vcan).
//
// Which lines use it: a line maps to an interface when the environment variable QX5_SOCKETCAN
// names one ("can0,can1": line 0 on can0, line 1 on can1; one name: line 0 alone; an empty name
// leaves that line on its device). Without the variable, the key "socketcan" of the line's CAN
// configuration file below the terminal root ("/usr/apps/etc/can%u.conf", section [CAN%u],
// e.g. "socketcan=can0") may name it. Neither: the line stays on its device.
//
// What an open line does, driver behaviour mapped as closely as the kernel allows:
// - the bit rate of the line's configuration file ("bitrate=" in kbit/s, 250 without the file)
//   is set through netlink (libsocketcan) when the interface runs at another one; an interface
//   without bit timing (vcan) keeps its own and the station says so once;
// - the interface is started when it is down;
// - bus-off, error-passive, warning and overrun arrive as error frames (CAN_RAW_ERR_FILTER) and
//   are read as the driver's status records (identifier 0xFFFFFFFF, MSG_BUSOFF, MSG_PASSIVE, ...);
// - receive times come from the kernel (SO_TIMESTAMPNS);
// - frames of other sockets on the same host are received (the kernel's loopback), the line's
//   own are not;
// - a full transmit queue (ENOBUFS) reads as "nothing accepted", as on the driver; waiting for
//   room is the caller's (qx5_can_wait_writable retries in short steps);
// - the receive filter is the kernel's (qx5_can_set_filter);
// - an interface taken down or removed makes reads and writes fail (ENETDOWN, ENODEV), and the
//   line says so through the notice handler (qx5_can_device.h).
#ifndef QX5_CAN_SOCKETCAN_H
#define QX5_CAN_SOCKETCAN_H

#include <linux/can.h>
#include <stdint.h>
#include <time.h>

#include <string>

#include "qx5_can_device.h"

// The lines the station knows (0 and 1).
#define QX5_SOCKETCAN_LINES 2u
// The environment variable that maps lines to interfaces.
#define QX5_SOCKETCAN_ENV "QX5_SOCKETCAN"
// The line's CAN configuration file below the terminal root, and its keys read here.
#define QX5_SOCKETCAN_CONF_FILE "/usr/apps/etc/can%u.conf"
#define QX5_SOCKETCAN_CONF_KEY "socketcan"
#define QX5_SOCKETCAN_DEFAULT_KBIT 250u
// The error classes the line listens to.
#define QX5_SOCKETCAN_ERR_MASK (CAN_ERR_BUSOFF | CAN_ERR_CRTL | CAN_ERR_RESTARTED)

// The line number of a device path ending in "dev/can<N>", or -1 for any other path.
int qx5_can_line_of_path(const char *path);

// The interface named for line in a QX5_SOCKETCAN value ("can0,can1" or "can0"); empty when the
// value names none for that line.
std::string qx5_socketcan_from_list(const char *value, unsigned line);

// The value of key in a CAN configuration file (key=value lines, spaces around either ignored);
// empty when the file or the key is missing.
std::string qx5_socketcan_conf_value(const char *path, const char *key);

// The interface line maps to (the variable, else the configuration file below QX5_ROOT); empty:
// the line stays on its device.
std::string qx5_socketcan_interface(unsigned line);

// The line's bit rate in kbit/s from its configuration file, 250 without one.
unsigned qx5_socketcan_bitrate_kbit(unsigned line);

// A kernel frame (data, remote or error frame) as the driver's record. Error frames become status
// records (identifier 0xFFFFFFFF); false for an error frame that reports nothing the driver's
// flags can say (it is then passed over). time may be null (then the record's time stays zero).
bool qx5_socketcan_to_record(const struct can_frame &frame, const struct timespec *time, canmsg_t *record);

// A driver record as a kernel frame; false (nothing to send) for a status record, a length above
// 8 or an identifier too long for its format.
bool qx5_socketcan_from_record(const canmsg_t &record, struct can_frame *frame);

// The kernel filter equal to the acceptance test "(id | mask) == (mask | value)" on 29 bits: bits
// set in mask are ignored, the frame format is not looked at.
struct can_filter qx5_socketcan_filter(uint32_t mask, uint32_t value);

// Opens interface for line: bit rate, start, socket options, bind. Returns the non-blocking
// descriptor or -1 with errno set (the reason also goes to the notice handler).
int qx5_socketcan_open(const char *interface, unsigned bitrate_kbit);

// The device operations on a descriptor from qx5_socketcan_open, same conventions as
// qx5_can_device.h. Close forgets the descriptor.
int qx5_socketcan_close(int fd);
int qx5_socketcan_read(int fd, canmsg_t *records, int count);
int qx5_socketcan_write(int fd, const canmsg_t *records, int count);
int qx5_socketcan_command(int fd, int command);
int qx5_socketcan_wait_writable(int fd, int timeout_ms);
int qx5_socketcan_set_filter(int fd, uint32_t mask, uint32_t value);

// How often a write met a full transmit queue (ENOBUFS) in this process, for the statistics.
uint64_t qx5_socketcan_queue_full_count(void);

#endif
