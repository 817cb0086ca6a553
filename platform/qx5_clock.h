// The terminal's two clocks, below everything that reads the time.
//
// The wall clock, in 64-bit time on every processor (dates after January 2038 hold on the 32-bit
// terminal as well).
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

// The monotonic clock: the one place the scheduler, the sleeps and the tick counters take their
// time from, with a relative sleep on it (resumed when interrupted). Tests install a virtual
// monotonic clock; null restores the real one.
typedef void (*qx5_clock_monotonic_t)(struct timespec *now);
typedef void (*qx5_clock_sleep_t)(const struct timespec *duration);
void qx5_clock_set_monotonic_source(qx5_clock_monotonic_t now, qx5_clock_sleep_t sleep);
void qx5_clock_monotonic(struct timespec *now);
void qx5_clock_sleep(const struct timespec *duration);
// Whether the sleep is the real clock's (no test's virtual clock installed): a sleeper that can be
// woken waits on the real clock only.
bool qx5_clock_sleep_is_real(void);
void qx5_sleep_ms(uint32_t ms);

// Milliseconds of the monotonic clock, and the same minus base (wraps like the counter).
uint32_t qx5_get_system_ticks(void);
uint32_t qx5_get_ms_since_start(uint32_t base);

// Time helpers of the monotonic clock's timespecs.
struct timespec qx5_timespec_add(const struct timespec *a, const struct timespec *b);
struct timespec qx5_timespec_from_ms(uint32_t ms);
void qx5_timespec_zero(struct timespec *t);
int qx5_timespec_is_zero(const struct timespec *t);
// a - b in microseconds, 0 when b is after a, saturated at the largest 32-bit value.
uint32_t qx5_timespec_diff_us(const struct timespec *a, const struct timespec *b);

#endif
