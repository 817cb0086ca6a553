// The production backend of layer 2: a CAN line through the can4linux character device
// "/dev/can%u" (lines 0 and 1), reached through the platform layer.
#ifndef R8K2_L2_CAN4LINUX_H
#define R8K2_L2_CAN4LINUX_H

#include "R8K2_L2_common.h"

// The backend's operation table; the layer's initial table.
extern const R8K2_L2_Interface_t production_L2_interface;

// Read's wait for a frame and Write's wait for room look at the stop request
// (R8K2_StopRequested) at least every R8K2_STOP_SLICE_MS and end with -144 when it is set.

// Longest wait of Write for room in a full transmit queue before it gives up with -41.
#define R8K2_L2_WRITE_TIMEOUT_MS 1500u

// How Read waits while the driver has nothing: on the descriptor for the time left (the
// default), or by polling with 1 ms sleeps. Time-outs, filtering and results are the same.
typedef enum {
    R8K2_L2_READ_WAIT_DESCRIPTOR = 0,
    R8K2_L2_READ_POLL_1MS = 1,
} R8K2_L2_ReadWait_t;
void R8K2_L2_SetReadWait(R8K2_L2_ReadWait_t mode);

#endif
