// The runtime's own CAN interface, the line and nothing above it: its two can4linux devices
// (through the platform layer, so a line of the virtual bus serves as well), the shared block of
// the terminal's CAN service, the reading of everything received in the CAN task, bus-off
// detection, the sending of frames and the application's receive objects. It never knows who
// listens: every frame read is handed to the receiver it was given (qx5_can_set_receiver), and
// only qx5_can_deliver writes the receive objects.
//
// Entry point for the terminal application (`main` of qx5_app), at its start-up step 11:
//   qx5_init_loader_can_interfaces();   // qx5_can_dispatch.h: interfaces 0 and 1, 250 kbit/s
// then, later, qx5_define_loader_tasks(...) and qx5_start_loader_tasks(): the CAN task services
// the interfaces every 10 ms (timers, qx5_CanRxAllRead, alive checks). The dispatcher wires the
// core (qx5_common_init_interface): it attaches the shared block here (waiting for the CAN
// service to create it), installs its receiver here and the per-cycle service into the CAN task.
// On the bench, start can-service-sim (sim/) below the same terminal root first.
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
// it publishes, clears its counters and flags and points the alive watchdog at its counter. 0, or
// -1 after "Error! shmat init."; 0 at once while attached.
int qx5_can_attach_block(void);
// Opens interface's device and takes count receive objects: 0, or -1 after the message ("Open
// error can port qx5 ...", "Error! Out of memory! ").
int qx5_can_open_line(int interface, const qx5_can_rx_object_t *objects, int count);
// Closes the devices, forgets the receive objects and detaches the block.
void qx5_can_close_lines(void);

// Who every frame read goes to (null: nobody; the frame is still read).
typedef void (*qx5_can_receiver_t)(int interface, const canmsg_t *frame);
void qx5_can_set_receiver(qx5_can_receiver_t receiver);

// Reads everything received on interfaces 0 and 1 and hands it to the receiver (CAN task, every
// 10 ms).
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
// Hands a message to the first receive object of interface that takes identifier id: a J1939
// object compares 26 bits (no priority), its source byte 0xFF taking any source; any other object
// the whole identifier, or 26 bits for a message of the J1939 transport (transport 1). The object
// counts it, keeps its data and source, and its callback gets it.
void qx5_can_deliver(int interface, uint32_t id, int transport, const uint8_t *data, unsigned length);
// The application receive objects of interface, to be read.
const qx5_can_rx_object_t *qx5_rx_objects(int interface, int *count);

#endif
