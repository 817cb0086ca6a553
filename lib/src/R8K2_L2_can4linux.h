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

// Remote frames, for the tools that show and drive a line as it is (the loader's Read passes them
// over, a request carries no answer). Both work on this backend's line whatever table is active,
// and their frames are not counted in the traffic.
// ReadWithRemote is Read that also returns remote frames: *remote tells which (DLC as sent, data
// zero). -3 for a null remote.
R8K2_ERR_t R8K2_L2_ReadWithRemote(R8K2_L2_CAN_MsgData_t *msg, bool *remote);
// Sends a remote frame of msg's identifier and DLC; checks and results as Write.
R8K2_ERR_t R8K2_L2_WriteRemote(const R8K2_L2_CAN_MsgData_t *msg);

#endif
