// The node scan: finds the controller to program by a known node address, then by every node
// that answers a debug-protocol login, then by KBT unit number, and at last by asking the
// operator to reset the device by hand; catches its boot loader on the way.
#ifndef R8K2_L5_SCAN_H
#define R8K2_L5_SCAN_H

#include "R8K2_WINLOADER.h"
#include "R8K2_support_functions.h"

typedef R8K2_StatusCallback_t R8K2_L5_Scan_StatusCallback_t;  // (progress, code, text)

// node and kbtunit are in/out: node -1 when not known, a unit outside 1..14 not named. A script
// that names a node or a unit gets only a controller that is that node or that unit: any other
// it catches is restarted into its application, and the final report says what was asked and
// what answered. On success record holds the caught boot loader. 0; -80 login or queue failure;
// -144 stopped by the status callback; -160 no boot loader in time; -162 wrong CPU number; -163
// wrong device name; -176 nothing found, or nothing that is the node or unit named.
R8K2_ERR_t R8K2_L5_Scan(int *node, int *kbtunit, unsigned cpunum, const char *hwtype,
                        R8K2_WINLOADER_DEV_PARAMS_t *record);
// The warning of the last scan that succeeded with a controller that is the named node with
// another unit, or the named unit at another node ("named node 15 / unit 2: unit 2 answered at
// node 5; taken as the named unit"); empty otherwise. Valid until the next scan.
const char *R8K2_L5_Scan_Warning(void);
// Null restores the default, which logs at level 3.
void R8K2_L5_Scan_SetStatusCallback(R8K2_L5_Scan_StatusCallback_t callback);

// Told when the scan begins to wait for the operator to reset the device by hand (true, after its
// "*** PLEASE RESET DEVICE NOW ***" report) and when that wait ends (false), whatever reports come
// between; the screens keep the prompt up meanwhile. Null: nobody is told.
typedef void (*R8K2_L5_Scan_ManualResetCallback_t)(bool waiting);
void R8K2_L5_Scan_SetManualResetCallback(R8K2_L5_Scan_ManualResetCallback_t callback);

#endif
