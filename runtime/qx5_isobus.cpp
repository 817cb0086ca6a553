/*
 * Holds the shared ISOBUS status bytes; both init hooks are empty, and each cycle only updates the
 * power-fail flag.
 */
#include "qx5_isobus.h"

volatile unsigned char ISOBUSVT_cycle_status[QX5_ISOBUS_STATUS_SIZE];

void ISOBUSVT_initVirtualTerminal(void)
{
}

void ISOBUSTC_initTaskController(void)
{
}

void ISOBUSVT_cycle(void)
{
    // A power-good byte of 0 gives a power-fail-seen byte of 1, and any nonzero value gives 0.
    ISOBUSVT_cycle_status[QX5_ISOBUS_FLAG_POWER_FAIL_SEEN] = ISOBUSVT_cycle_status[QX5_ISOBUS_FLAG_POWER_GOOD] ? 0 : 1;
}
