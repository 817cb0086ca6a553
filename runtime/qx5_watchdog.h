// The alive watchdog: the display cycle counts itself in qx5_gui_watchdog; the CAN task's
// watchdog service turns a non-zero count into one step of the heartbeat that the terminal's
// CAN service watches, so the heartbeat advances only while both the GUI and the CAN task run.
#ifndef QX5_WATCHDOG_H
#define QX5_WATCHDOG_H

#include <stdint.h>

#include <atomic>

extern std::atomic<uint32_t> qx5_gui_watchdog;

// Advances the heartbeat and clears the GUI counter when the GUI has run since the last call.
void qx5_CanWatchdog(void);
// The heartbeat counter lives in the CAN service's shared block once the runtime CAN interface
// has attached it; until then (and after null) a counter of this module stands in.
void qx5_watchdog_set_heartbeat(volatile uint32_t *counter);
uint32_t qx5_watchdog_heartbeat(void);

// The watchdog-kick thread of start-up: keeps the heartbeat going about every 2.6 s while the
// GUI cannot run yet. Start clears its stop flag; stop asks it to end and waits for it.
void qx5_start_watchdog_kick(void);
void qx5_request_stop_watchdog_kick(void);
void qx5_stop_watchdog_kick(void);

#endif
