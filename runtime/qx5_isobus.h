// Hooks of the ISOBUS virtual terminal and task controller. The loader project uses neither;
// what remains is the status bytes the runtime shares with them.
#ifndef QX5_ISOBUS_H
#define QX5_ISOBUS_H

// Status flags, one byte each.
#define QX5_ISOBUS_FLAG_BUZZER 0            // the virtual terminal asks for the buzzer
#define QX5_ISOBUS_FLAG_POWER_FAIL_SEEN 1   // the display cycle has seen the power failing
#define QX5_ISOBUS_FLAG_OWNS_BUZZER 3       // the virtual terminal drives the buzzer itself
#define QX5_ISOBUS_FLAG_POWER_GOOD 5        // written by the CAN task: power-fail input is 0
#define QX5_ISOBUS_STATUS_SIZE 8

extern volatile unsigned char ISOBUSVT_cycle_status[QX5_ISOBUS_STATUS_SIZE];

void ISOBUSVT_initVirtualTerminal(void);
void ISOBUSTC_initTaskController(void);
// One cycle of the virtual terminal, run by every display cycle: keeps flag 1 the inverse of
// flag 5, which is how the CAN task learns that the display has seen a power failure.
void ISOBUSVT_cycle(void);

#endif
