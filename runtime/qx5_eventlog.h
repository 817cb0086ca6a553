// The terminal's own event log. The loader project defines no event-log slots and no alarms,
// so nothing is ever stored; the runtime still calls these at their places in its life cycle.
#ifndef QX5_EVENTLOG_H
#define QX5_EVENTLOG_H

void qx5_eventlog_init(void);      // start-up
void qx5_eventlog_task(void);      // every CAN-task cycle
void qx5_eventlog_flush(void);     // system shutdown
void qx5_eventlog_shutdown(void);  // signal handler: saves its data (async-signal-safe)

#endif
