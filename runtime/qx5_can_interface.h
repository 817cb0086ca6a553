// The runtime's own CAN interface: its two can4linux devices (through the platform layer, so a
// line of the virtual bus serves as well), the shared block of the terminal's CAN service, the
// reading of everything received in the CAN task, bus-off detection and the sending of frames.
// Received frames go to the debug-protocol server (qx5_debug_server.h).
//
// Entry point for the terminal application (`main` of qx5_app), at its start-up step 11:
//   qx5_init_loader_can_interfaces();   // interfaces 0 and 1, 250 kbit/s, no receive objects
// then, later, qx5_define_loader_tasks(...) and qx5_start_loader_tasks(): the CAN task services
// the interfaces every 10 ms (timers, qx5_CanRxAllRead, alive checks). qx5_init_interface attaches
// the shared block itself (waiting for the CAN service to create it), points the alive watchdog at
// its counter and installs the per-cycle service into the CAN task. On the bench, start
// can-service-sim (sim/) below the same terminal root first.
#ifndef QX5_CAN_INTERFACE_H
#define QX5_CAN_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#include "qx5_can_device.h"

#define QX5_CAN_INTERFACES 2
#define QX5_CAN_DEVICE "/dev/can%d"
#define QX5_CAN_CONF_FILE "/usr/apps/etc/can%d.conf"
#define QX5_CAN_ETC_CONF_FILE "/etc/can%d.conf"
// What the runtime expects of the CAN service's block.
#define QX5_CAN_EXPECTED_SA 18u
#define QX5_CAN_EXPECTED_BITRATE 250u
// qx5_send_canmsg: refused by the driver. qx5_set_can_param: a file not writable.
#define QX5_CAN_SEND_REFUSED 255
#define QX5_CAN_PARAM_FILE_ERROR 230

// An application receive object: frames whose identifier (26 bits, without priority) equals id
// are counted and their data kept; a J1939 object whose source byte is 0xFF takes any source.
typedef struct qx5_can_rx_object {
    uint32_t id;
    uint8_t j1939;
    uint32_t counter;
    uint16_t length;
    uint8_t data[1785];
    uint8_t last_source;
    void (*callback)(int interface, const uint8_t *data, unsigned length);
} qx5_can_rx_object_t;

// The attached block (null until attached) and its size (68, 268 or one page).
extern volatile uint8_t *pQx5_shm_can;
extern size_t qx5_shm_can_size;
extern int Start_Can_Interface;  // 1 once the block is attached

// Attaches the shared block (waiting while it does not exist), checks the addresses and bit rates
// it publishes, clears its counters and flags, and resets the CAN bookkeeping. Later calls do
// nothing.
void qx5_common_init_interface(void);
// Opens interface's device (the bit rate is the CAN service's business and not used here) and
// takes count receive objects. A device that cannot be opened or a failed allocation ends the
// process with status 1 ("Open error can port qx5 ...", "Error! Out of memory! ") through
// qx5_end_process.
void qx5_init_interface(int interface, int bitrate, const qx5_can_rx_object_t *objects, int count);
// The same without ending the process: 0, or -1 after the message.
int qx5_open_interface(int interface, const qx5_can_rx_object_t *objects, int count);

// The loader project's CAN set-up: interfaces 0 and 1 at 250 kbit/s without receive objects.
void qx5_init_loader_can_interfaces(void);

// Reads and dispatches everything received on interfaces 0 and 1 (CAN task, every 10 ms).
void qx5_CanRxAllRead(void);
// Sends one frame: extended from identifier 0x800 on. 0, or 255 when the write is refused (also for
// a length above 8, which no driver takes).
int qx5_send_canmsg(int interface, uint32_t id, int length, const uint8_t *data);
// The same, waiting up to 200 ms for room in a full transmit queue (answers sent back to back).
int qx5_send_canmsg_waiting(int interface, uint32_t id, int length, const uint8_t *data);
// 1 while the interface's bus-off flag is set.
int qx5_can_check_busoff(int interface);
// Writes "/usr/apps/etc/can%d.conf", runs "sync", writes "/etc/can%d.conf". 0 or 230.
int qx5_set_can_param(int interface, int bitrate, int source_address);

// What the block publishes: the login bit of node, the own address on interface (18 until a
// block is attached).
int qx5_is_login_granted(unsigned node);
uint8_t qx5_own_address(int interface);
// The application receive objects of interface.
qx5_can_rx_object_t *qx5_rx_objects(int interface, int *count);

// The CAN library's per-cycle service of the CAN task: timers, reading, bus-off and alive checks.
void qx5_can_library_cycle(void);

// Closes the devices, detaches the block and forgets everything, so a test can start again.
void qx5_close_interfaces(void);

#endif
