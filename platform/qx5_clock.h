// The terminal's wall clock, in 64-bit time on every processor (dates after January 2038 hold on
// the 32-bit terminal as well).
// On the terminal it is the system clock. On a development machine the terminal's clock commands
// must never set the host's clock: they set an offset here instead, and every reader of the
// terminal's time (log stamps, event-log records, the IEC clock, the debug server's clock) sees
// the host's clock plus that offset, as it would see the clock the commands had set.
#ifndef QX5_CLOCK_H
#define QX5_CLOCK_H

#include <stdint.h>
#include <time.h>

// Milliseconds since 1 January 1970 UTC.
int64_t qx5_clock_now_ms(void);
// Seconds since 1 January 1970 UTC (as time(), with the offset).
time_t qx5_clock_now(void);
// The offset added to the system clock, in milliseconds; 0 until set. Only a development
// machine's clock commands set it.
void qx5_clock_set_offset_ms(int64_t offset_ms);
int64_t qx5_clock_offset_ms(void);

#endif
