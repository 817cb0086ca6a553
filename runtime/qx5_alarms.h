// The terminal's alarm table, addressed by 32-bit alarm identifiers (AGUID, never 0). An alarm's
// status is one of the four below; raising and clearing it moves it through them, and the
// operator's (or a remote) acknowledgement ends the unacknowledged states. Every change of status
// is recorded in event log 0 when that log is formatted (transition byte: old << 2 | new).
#ifndef QX5_ALARMS_H
#define QX5_ALARMS_H

#include <stdint.h>

#define QX5_ALARM_INACTIVE 0u
#define QX5_ALARM_ACTIVE_UNACKED 1u
#define QX5_ALARM_ACTIVE_ACKED 2u
#define QX5_ALARM_GONE_UNACKED 3u

// Directions of a search: the alarm named, the first one after it, the last one before it
// (in the order of identifiers; from 0 "after" starts at the first, "before" at the last).
#define QX5_ALARM_FIND_EXACT 0u
#define QX5_ALARM_FIND_NEXT 1u
#define QX5_ALARM_FIND_PREVIOUS 2u

// Adds an alarm (inactive) or changes its priority and group. -3 for AGUID 0.
int qx5_alarm_define(uint32_t aguid, uint8_t priority, uint8_t group);
// Removes every alarm.
void qx5_alarm_clear_table(void);
// Raises (active) or clears the alarm. -1 unknown alarm.
int qx5_alarm_set_active(uint32_t aguid, bool active);
// Finds an alarm in direction whose status passes status_filter (bit s accepts status s; 0 accepts
// all) and whose priority and group equal the filters (0 accepts all). 0 with *found and *status,
// -1 when none matches.
int qx5_alarm_find(uint32_t aguid, unsigned direction, unsigned status_filter, uint8_t priority, uint8_t group,
                   uint32_t *found, uint8_t *status);
// Acknowledges the alarm: -1 unknown, -2 nothing to acknowledge; else 0 with both statuses.
int qx5_alarm_ack(uint32_t aguid, uint8_t *before, uint8_t *after);
// -1 unknown alarm, else its status.
int qx5_alarm_status(uint32_t aguid);

#endif
