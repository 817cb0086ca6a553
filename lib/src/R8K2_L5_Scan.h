// The node scan: finds the controller to program by a known node address, then by every node
// that answers a debug-protocol login, then by KBT unit number, and at last by asking the
// operator to reset the device by hand; catches its boot loader on the way.
#ifndef R8K2_L5_SCAN_H
#define R8K2_L5_SCAN_H

#include "R8K2_WINLOADER.h"
#include "R8K2_support_functions.h"

typedef R8K2_StatusCallback_t R8K2_L5_Scan_StatusCallback_t;  // (progress, code, text)

// node and kbtunit are in/out: node -1 when not known. On success record holds the caught boot
// loader. 0; -80 login or queue failure; -144 stopped by the status callback; -160 no boot
// loader in time; -162 wrong CPU number; -163 wrong device name; -176 nothing found.
R8K2_ERR_t R8K2_L5_Scan(int *node, int *kbtunit, unsigned cpunum, const char *hwtype,
                        R8K2_WINLOADER_DEV_PARAMS_t *record);
// Null restores the default, which logs at level 3.
void R8K2_L5_Scan_SetStatusCallback(R8K2_L5_Scan_StatusCallback_t callback);

// Told when the scan begins to wait for the operator to reset the device by hand (true, after its
// "*** PLEASE RESET DEVICE NOW ***" report) and when that wait ends (false), whatever reports come
// between; the screens keep the prompt up meanwhile. Null: nobody is told.
typedef void (*R8K2_L5_Scan_ManualResetCallback_t)(bool waiting);
void R8K2_L5_Scan_SetManualResetCallback(R8K2_L5_Scan_ManualResetCallback_t callback);

#endif
