// The KBT controller protocol: memory reads and writes of up to four bytes by unit number on the
// fixed identifiers 0x40 (requests) and 0x41 (answers), and the boot message on 0x700 + node.
#ifndef R8K2_L4_KBT_H
#define R8K2_L4_KBT_H

#include <stdint.h>

#include "R8K2_support_functions.h"

unsigned R8K2_L4_KBT_GetCOBID_TX(void);  // 0x40
unsigned R8K2_L4_KBT_GetCOBID_RX(void);  // 0x41

// Reads (write1read0 0) or writes (1) length bytes (1..4) at offset (0..0xFFFF) of a memory class
// of unit kbtunit (0..15). 0; -1 no answer within 1500 ms; -3 missing data pointer; -64 unit;
// -70 offset, length or direction out of range; layer-2 errors as they come.
R8K2_ERR_t R8K2_L4_KBT_SendReceive(unsigned kbtunit, unsigned write1read0, unsigned memclass, unsigned offset,
                                   unsigned length, const uint8_t *txdata, uint8_t *rxdata);

// Waits up to timeout_ms for the boot message [0,0,0,0,unit,0,0,1] on 0x700 + node and stores
// the unit (-1 until one came). 0, -3 for a null unit, -160 when none came in time, or the
// layer-2 error that ended the wait.
R8K2_ERR_t R8K2_L4_KBT_ReceiveBootMessage(unsigned node, unsigned timeout_ms, int *kbtunit);

#endif
