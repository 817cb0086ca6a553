// IEC date and time functions, the clocks and the system date.
#ifndef QX5_IEC_DATETIME_H
#define QX5_IEC_DATETIME_H

#include "qx5_iec_types.h"

// TIME arithmetic: ADD and SUB raise -2 on 32-bit overflow (the wrapped value is returned);
// MULTIME wraps without a check; DIVTIME is DIV_DINT.
TIME ADD_TIME(TIME a, TIME b);
TIME SUB_TIME(TIME a, TIME b);
TIME MULTIME(TIME a, DINT b);
TIME DIVTIME(TIME a, DINT b);

// ADD_TOD_TIME raises -2 when the sum leaves the day and returns it as is; SUB_TOD_TIME wraps
// around midnight, raising -2 when it wraps; SUB_TOD_TOD raises -2 when the difference does not
// fit a TIME.
TOD ADD_TOD_TIME(TOD tod, TIME t);
TOD SUB_TOD_TIME(TOD tod, TIME t);
TIME SUB_TOD_TOD(TOD a, TOD b);

// Day differences as TIME; -2 unless a - b lies between 0 and 24 days (the largest that fits).
TIME SUB_DATE_DATE(DATE a, DATE b);
TIME SUB_DT_DT(DT a, DT b);
// Adds the whole days of t to the date and the rest to the time of day, then carries so that the
// time of day stays within 0..86399999; a date leaving the DATE range raises -2.
DT ADD_DT_TIME(DT dt, TIME t);
DT SUB_DT_TIME(DT dt, TIME t);

DT CONCAT_DATE_TOD(DATE date, TOD tod);
DATE DT_TO_DATE(DT dt);
TOD DT_TO_TOD(DT dt);

// Gregorian day numbers (day 0 is 1 January of year 1). YMD_TO_DATE raises -2 and gives 0 for a
// year outside 1..5000, a month outside 1..12 or a day outside 1..31; the day is not checked
// against the month.
DATE YMD_TO_DATE(UINT year, UINT month, UINT day);
UINT DATE_TO_YEAR(DATE date);
UINT DATE_TO_MONTH(DATE date);
UINT DATE_TO_DAY(DATE date);
// HMS_TO_TOD raises -2 and gives 0 for h above 23, m or s above 59, ms above 999.
TOD HMS_TO_TOD(UINT h, UINT m, UINT s, UINT ms);
UINT TOD_TO_HOUR(TOD tod);
UINT TOD_TO_MINUTE(TOD tod);
UINT TOD_TO_SECOND(TOD tod);
UINT TOD_TO_MS(TOD tod);

// The system's local time in whole seconds.
DT GET_CURRENT_DATE_AND_TIME(void);
// Sets the system clock with "date MMDDhhmmYYYY.ss" and then the hardware clock with
// "hwclock -w", both through the runtime's shell runner (qx5_shell_command); TRUE when both
// succeed. An invalid date and time raises -2 and runs nothing; the hardware clock is left alone
// when the first command fails. This is the debug server's clock path (qx5_terminal_clock): with a
// terminal root set (a development machine) both commands are only appended to the record file
// below it and the runtime's clock moves by an offset, so no test changes the host's clock.
BOOL SET_CURRENT_DATE_AND_TIME(DT dt);

// Monotonic clock in milliseconds, 32-bit and wrapping; the timers read it.
UDINT GetTimerMS(void);
// Real-time clock in milliseconds, 32-bit and wrapping.
UDINT GET_SYSTEM_MILLISECONDS(void);
// Replaces the source of GetTimerMS (null restores the monotonic clock); returns the previous.
typedef UDINT (*qx5_timer_clock_t)(void);
qx5_timer_clock_t qx5_iec_set_timer_clock(qx5_timer_clock_t clock);

#endif
