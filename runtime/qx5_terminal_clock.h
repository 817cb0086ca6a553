// Setting the terminal's clock: "date MMDDhhmmYYYY.ss" (the year always with four digits) and
// then "hwclock -w" through the runtime's shell runner. With a terminal root set (a development
// machine) both commands are only appended to QX5_CLOCK_RECORD_FILE below that root, and the
// terminal's clock (qx5_clock) moves by an offset instead, so the host's clock is never set.
// The IEC library's SET_CURRENT_DATE_AND_TIME and the debug server's clock request both set the
// clock here.
#ifndef QX5_TERMINAL_CLOCK_H
#define QX5_TERMINAL_CLOCK_H

#include <stdint.h>

#define QX5_CLOCK_RECORD_FILE "/tmp/qx5_clock_commands"

// A local date and time of the terminal (month and day from 1).
typedef struct qx5_terminal_time {
    uint32_t year, month, day;
    uint32_t hour, minute, second, ms;
} qx5_terminal_time_t;

// The terminal's local date and time now, to the millisecond.
void qx5_terminal_clock_read(qx5_terminal_time_t *now);
// Sets the terminal's clock. 0; -3 (and nothing run) for a year outside 1..5000 or a field out
// of range; else the failing command's result ("hwclock -w" is not run after a failed "date").
int qx5_terminal_clock_write(const qx5_terminal_time_t *wanted);
// A development machine's terminal clock runs as the host's again.
void qx5_terminal_clock_reset_offset(void);

#endif
