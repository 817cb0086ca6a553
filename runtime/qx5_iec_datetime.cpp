/*
 * Implements the IEC date and time functions on millisecond TIME values, TIME_OF_DAY as
 * milliseconds since midnight, DATE as a day count from 1 January of year 1, and DT as a date
 * paired with a time of day. Calendar fields go through DaysFromCivil and CivilFromDays, which
 * count from 1970 and are shifted by kUnixEpochDay, and DT arithmetic goes through
 * AddMilliseconds. Range failures raise through RaiseOverflow, and most functions still return the
 * cut value. The timer clock is an atomic function pointer that qx5_iec_set_timer_clock can swap
 * while GetTimerMS reads it.
 */
#include "qx5_iec_datetime.h"

#include <stdio.h>
#include <time.h>

#include <atomic>
#include <limits>

#include "R8K2_support_functions.h"
#include "qx5_clock.h"
#include "qx5_iec_errors.h"
#include "qx5_iec_math.h"
#include "qx5_terminal_clock.h"

namespace {

// kMaxDayDifference below follows from this: 24 days are 2073600000 ms, below the 32-bit maximum
// of 2147483647, while 25 days (2160000000) are above it.
const int64_t kMsPerDay = QX5_IEC_MS_PER_DAY;
// Day number of 1 January 1970 counted from 1 January of year 1.
const int64_t kUnixEpochDay = 719162;
// The largest whole-day difference that fits 32-bit milliseconds.
const uint32_t kMaxDayDifference = 24;

void RaiseOverflow(bool condition)
{
    runtime_error(condition, QX5_IEC_ERR_NUMBER_OVERFLOW);
}

// A 64-bit result as TIME: -2 when it does not fit, the two's-complement cut returned.
TIME ToTime(int64_t v)
{
    // Example: ADD_TIME(2147483647, 1) gives v = 2147483648, which raises -2 and is cut to
    // -2147483648.
    RaiseOverflow(v < std::numeric_limits<TIME>::min() || v > std::numeric_limits<TIME>::max());
    return (TIME)(uint32_t)(uint64_t)v;
}

// Days since 1 January 1970 of a proleptic Gregorian date (months of 31 days allowed to spill).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the previous year and a leap
    // day falls at the end of the year. Example 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Floor division for negative years; each era is 400 years of 146097 days.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    // d is added linearly, so a day past the month's end lands in the next month: 31 April gives 1
    // May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

Civil CivilFromDays(int64_t z)
{
    // Inverse of DaysFromCivil. Example z = 0: z becomes 719468, era 4, doe 135080, yoe 369, doy
    // 306, mp 10, giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    c.year = (int64_t)yoe + era * 400 + (c.month <= 2);
    return c;
}

Civil CivilOf(DATE date)
{
    return CivilFromDays((int64_t)date - kUnixEpochDay);
}

// dt plus a signed number of milliseconds, carried into the date.
DT AddMilliseconds(DT dt, int64_t t)
{
    // Division and remainder truncate toward zero, so a negative t leaves a negative remainder and
    // the loops below borrow from the date. Example: tod 1000 with t = -2000 gives tod -1000, then
    // one day back and tod 86399000.
    int64_t date = (int64_t)dt.date + t / kMsPerDay;
    int64_t tod = (int64_t)dt.tod + t % kMsPerDay;
    // A time of day of exactly one day is carried too: it is not a valid TIME_OF_DAY.
    while (tod >= kMsPerDay) {
        ++date;
        tod -= kMsPerDay;
    }
    while (tod < 0) {
        --date;
        tod += kMsPerDay;
    }
    // A date before day 0 or beyond the DATE range raises -2 and is cut.
    RaiseOverflow(date < 0 || date > (int64_t)std::numeric_limits<DATE>::max());
    DT r;
    r.date = (DATE)(uint64_t)date;
    r.tod = (TOD)tod;
    return r;
}

// A clock in milliseconds, cut to 32 bits: the callers expect it to wrap.
UDINT ClockMs(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    // 2^32 ms is about 49.7 days, after which the reading wraps to 0; the timer code subtracts
    // readings in 32-bit unsigned arithmetic, so a difference across the wrap stays correct.
    return (UDINT)R8K2_timespec_to_ms(&ts);
}

UDINT MonotonicMs(void)
{
    return ClockMs(CLOCK_MONOTONIC);
}

// Atomic so that qx5_iec_set_timer_clock may swap the source while other threads read it through
// GetTimerMS.
std::atomic<qx5_timer_clock_t> g_timer_clock{MonotonicMs};

}  // namespace

TIME ADD_TIME(TIME a, TIME b)
{
    return ToTime((int64_t)a + b);
}

TIME SUB_TIME(TIME a, TIME b)
{
    return ToTime((int64_t)a - b);
}

TIME MULTIME(TIME a, DINT b)
{
    // The product is formed in unsigned 64-bit arithmetic, so no signed overflow occurs; only the
    // low 32 bits are kept and no error is raised. Example: 2147483647 * 2 gives -2.
    return (TIME)(uint32_t)((uint64_t)(int64_t)a * (uint64_t)(int64_t)b);
}

TIME DIVTIME(TIME a, DINT b)
{
    // A zero b raises -4 and gives 0; the most negative TIME divided by -1 raises -2.
    return DIV_DINT(a, b);
}

TOD ADD_TOD_TIME(TOD tod, TIME t)
{
    int64_t sum = (int64_t)tod + t;
    // Example: tod 86399000 plus 2000 is 86401000, which is a whole day or more, so -2 is raised
    // and the sum is returned without wrapping.
    RaiseOverflow(sum < 0 || sum >= kMsPerDay);
    return (TOD)(uint64_t)sum;
}

TOD SUB_TOD_TIME(TOD tod, TIME t)
{
    int64_t r = (int64_t)tod - t;
    // Floor modulo into 0..86399999. Example: tod 1000 minus 2000 is -1000, which wraps to
    // 86399000 and, because it differs from r, raises -2.
    int64_t wrapped = ((r % kMsPerDay) + kMsPerDay) % kMsPerDay;
    RaiseOverflow(wrapped != r);
    return (TOD)wrapped;
}

TIME SUB_TOD_TOD(TOD a, TOD b)
{
    return ToTime((int64_t)a - (int64_t)b);
}

TIME SUB_DATE_DATE(DATE a, DATE b)
{
    // Example a = 10, b = 11: days is 4294967295, above 24, so -2 is raised.
    uint32_t days = a - b;  // unsigned: a negative difference is huge
    RaiseOverflow(days > kMaxDayDifference);
    return (TIME)(uint32_t)((uint64_t)days * (uint64_t)kMsPerDay);
}

TIME SUB_DT_DT(DT a, DT b)
{
    uint32_t days = a.date - b.date;
    // The day count is read back as signed, so a difference of one day back gives -86400000 rather
    // than a huge positive value. The check below still raises whenever the day count alone lies
    // outside 0..24, even when the time-of-day difference would bring the total into range.
    int64_t total = (int64_t)(int32_t)days * kMsPerDay + ((int64_t)a.tod - (int64_t)b.tod);
    bool fits = total >= std::numeric_limits<TIME>::min() && total <= std::numeric_limits<TIME>::max();
    RaiseOverflow(days > kMaxDayDifference || !fits);
    return (TIME)(uint32_t)(uint64_t)total;
}

DT ADD_DT_TIME(DT dt, TIME t)
{
    return AddMilliseconds(dt, t);
}

DT SUB_DT_TIME(DT dt, TIME t)
{
    return AddMilliseconds(dt, -(int64_t)t);  // 64-bit: the most negative TIME negates safely
}

DT CONCAT_DATE_TOD(DATE date, TOD tod)
{
    DT dt;
    dt.date = date;
    dt.tod = tod;
    return dt;
}

DATE DT_TO_DATE(DT dt)
{
    return dt.date;
}

TOD DT_TO_TOD(DT dt)
{
    return dt.tod;
}

DATE YMD_TO_DATE(UINT year, UINT month, UINT day)
{
    // Both checks run before the calendar math, so an accepted date lies between day 0 and the end
    // of year 5000. Day 0 is 1 January of year 1, because DaysFromCivil(1, 1, 1) is -719162.
    if (year < 1 || year > 5000 || month < 1 || month > 12 || day < 1 || day > 31) {
        RaiseOverflow(true);
        return 0;
    }
    return (DATE)(DaysFromCivil(year, month, day) + kUnixEpochDay);
}

UINT DATE_TO_YEAR(DATE date)
{
    return (UINT)CivilOf(date).year;
}

UINT DATE_TO_MONTH(DATE date)
{
    return (UINT)CivilOf(date).month;
}

UINT DATE_TO_DAY(DATE date)
{
    return (UINT)CivilOf(date).day;
}

TOD HMS_TO_TOD(UINT h, UINT m, UINT s, UINT ms)
{
    if (h > 23 || m > 59 || s > 59 || ms > 999) {
        RaiseOverflow(true);
        return 0;
    }
    // Example: 1:02:03.004 gives 3600000 + 120000 + 3000 + 4 = 3723004.
    return (TOD)h * 3600000u + (TOD)m * 60000u + (TOD)s * 1000u + ms;
}

UINT TOD_TO_HOUR(TOD tod)
{
    // Assumes a valid time of day; a value of a whole day or more gives an hour above 23.
    return (UINT)(tod / 3600000u);
}

UINT TOD_TO_MINUTE(TOD tod)
{
    return (UINT)(tod / 60000u % 60u);
}

UINT TOD_TO_SECOND(TOD tod)
{
    return (UINT)(tod / 1000u % 60u);
}

UINT TOD_TO_MS(TOD tod)
{
    return (UINT)(tod % 1000u);
}

DT GET_CURRENT_DATE_AND_TIME(void)
{
    const time_t now = qx5_clock_now();
    struct tm local;
    // tm_year counts from 1900 and tm_mon from 0; the milliseconds are always 0.
    localtime_r(&now, &local);
    return CONCAT_DATE_TOD(YMD_TO_DATE((UINT)(local.tm_year + 1900), (UINT)(local.tm_mon + 1), (UINT)local.tm_mday),
                           HMS_TO_TOD((UINT)local.tm_hour, (UINT)local.tm_min, (UINT)local.tm_sec, 0));
}

BOOL SET_CURRENT_DATE_AND_TIME(DT dt)
{
    Civil c = CivilOf(dt.date);
    // Rejects a time of day of a whole day or more, and years outside the 1..5000 that YMD_TO_DATE
    // accepts; nothing is written then.
    if (dt.tod >= (TOD)kMsPerDay || c.year < 1 || c.year > 5000) {
        RaiseOverflow(true);
        return QX5_IEC_FALSE;
    }
    // The terminal's clock path, the debug server's too (qx5_terminal_clock). system() gives 0
    // only for a command that ran and exited with status 0.
    const qx5_terminal_time_t wanted = {(uint32_t)c.year,     c.month,           c.day,          TOD_TO_HOUR(dt.tod),
                                        TOD_TO_MINUTE(dt.tod), TOD_TO_SECOND(dt.tod), TOD_TO_MS(dt.tod)};
    // TRUE only when the terminal clock write returns 0.
    return qx5_terminal_clock_write(&wanted) == 0 ? QX5_IEC_TRUE : QX5_IEC_FALSE;
}

UDINT GetTimerMS(void)
{
    // Loads the current source and calls it; no lock is held during the call.
    return g_timer_clock.load()();
}

UDINT GET_SYSTEM_MILLISECONDS(void)
{
    return ClockMs(CLOCK_REALTIME);
}

qx5_timer_clock_t qx5_iec_set_timer_clock(qx5_timer_clock_t clock)
{
    // Null is replaced by the monotonic source, so GetTimerMS always has a function to call.
    return g_timer_clock.exchange(clock != nullptr ? clock : MonotonicMs);
}
