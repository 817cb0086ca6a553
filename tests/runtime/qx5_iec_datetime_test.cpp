/*
 * Checks the runtime's date and time functions. Day numbers are checked against a data file. Dates
 * and times of day are built and split, and TIME, TOD, DATE and DT arithmetic is checked together
 * with the error code each case raises. The current date and time is compared with the C library
 * and with a fixed-offset oracle, clock setting goes through a replaceable shell runner, and the
 * millisecond clocks are read. Tests that check errors hold an ErrorRecorder whose Take returns
 * the codes raised since the previous Take, so codes can be checked case by case or all at once.
 */
#include "qx5_iec_datetime.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qx5_iec_test_support.h"
#include "qx5_test_support.h"
#include "qx5_shell.h"
#include "qx5_terminal_clock.h"
#include "R8K2_support_functions.h"
#include "qx5_test_paths.h"

namespace {

using iectest::ErrorRecorder;
using iectest::None;
using iectest::Raised;

// One day in milliseconds, the unit these tests use for TIME and TOD.
const TIME kDay = 86400000;

// Builds a DT from a day number and a time of day in milliseconds, which keeps the cases below
// short.
DT Dt(DATE date, TOD tod)
{
    return CONCAT_DATE_TOD(date, tod);
}

TEST(IecDates, DayNumbersMatchAnIndependentCount)
{
    // Day numbers of Python's datetime (toordinal() - 1), years 1 to 5000.
    std::ifstream in(std::string(QX5_TEST_DATA_DIR) + "/iec_runtime/day_numbers.txt");
    // Stops the test at once when the data file cannot be opened, instead of going on with zero
    // rows.
    ASSERT_TRUE(in.good());
    ErrorRecorder errors;
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with '#' are skipped, so the file may carry comments.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        unsigned y, m, d;
        DATE expected;
        ASSERT_TRUE(fields >> y >> m >> d >> expected) << line;
        // Checks both directions: the day number built from the date, and the year, month and day
        // split back out of the expected number.
        EXPECT_EQ(YMD_TO_DATE((UINT)y, (UINT)m, (UINT)d), expected) << line;
        EXPECT_EQ(DATE_TO_YEAR(expected), y) << line;
        EXPECT_EQ(DATE_TO_MONTH(expected), m) << line;
        EXPECT_EQ(DATE_TO_DAY(expected), d) << line;
        ++rows;
    }
    // Keeps a truncated or mostly commented file from passing with only a few checks.
    EXPECT_GT(rows, 200);
    EXPECT_EQ(errors.Take(), None());
}

TEST(IecDates, YmdRangesAndUncheckedDays)
{
    ErrorRecorder errors;
    // Day 0 is 1 January of year 1, so a return of 0 alone cannot tell a valid date from a
    // rejected one; the recorder tells them apart.
    EXPECT_EQ(YMD_TO_DATE(1, 1, 1), 0u);
    // The day is not checked against the month: 31 February 2023 is 3 March.
    EXPECT_EQ(YMD_TO_DATE(2023, 2, 31), YMD_TO_DATE(2023, 3, 3));
    EXPECT_EQ(errors.Take(), None());
    // Each row breaks one limit: a year outside 1 to 5000, a month outside 1 to 12, a day outside
    // 1 to 31, and finally all three at 65535.
    const UINT bad[][3] = {{0, 1, 1}, {5001, 1, 1}, {2023, 0, 1}, {2023, 13, 1}, {2023, 1, 0}, {2023, 1, 32}, {65535, 65535, 65535}};
    for (const auto &b : bad) {
        EXPECT_EQ(YMD_TO_DATE(b[0], b[1], b[2]), 0u) << b[0] << "-" << b[1] << "-" << b[2];
        // Each rejected date returns 0 and raises -2 once; Take empties the recorder, so the next
        // row starts clean.
        EXPECT_EQ(errors.Take(), Raised(-2)) << b[0] << "-" << b[1] << "-" << b[2];
    }
}

TEST(IecTimesOfDay, BuildAndSplit)
{
    ErrorRecorder errors;
    EXPECT_EQ(HMS_TO_TOD(0, 0, 0, 0), 0u);
    // The last millisecond of the day: 23*3600000 + 59*60000 + 59*1000 + 999 = 86399999.
    EXPECT_EQ(HMS_TO_TOD(23, 59, 59, 999), 86399999u);
    TOD t = HMS_TO_TOD(13, 7, 42, 5);
    // 46800000 + 420000 + 42000 + 5 = 47262005 ms.
    EXPECT_EQ(t, 13u * 3600000 + 7 * 60000 + 42 * 1000 + 5);
    EXPECT_EQ(TOD_TO_HOUR(t), 13);
    EXPECT_EQ(TOD_TO_MINUTE(t), 7);
    EXPECT_EQ(TOD_TO_SECOND(t), 42);
    EXPECT_EQ(TOD_TO_MS(t), 5);
    EXPECT_EQ(errors.Take(), None());
    // Each row puts one field at its first out-of-range value: hour 24, minute 60, second 60,
    // millisecond 1000.
    const UINT bad[][4] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}};
    for (const auto &b : bad) {
        EXPECT_EQ(HMS_TO_TOD(b[0], b[1], b[2], b[3]), 0u) << b[0] << ":" << b[1] << ":" << b[2] << "." << b[3];
        EXPECT_EQ(errors.Take(), Raised(-2));
    }
}

// One checked call. result and expected are int64_t so that signed TIME and unsigned TOD values
// both fit without narrowing; error is the code the call must raise, or 0 for none.
struct TimeCase {
    const char *name;
    int64_t result;
    int64_t expected;
    int error;
};

void CheckCases(const std::vector<TimeCase> &cases, ErrorRecorder &errors)
{
    // The calls ran while the initializer list was being built, before this function starts, so
    // their errors are already recorded in case order.
    for (const TimeCase &c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
    std::vector<int> expected_errors;
    for (const TimeCase &c : cases) {
        if (c.error != 0) expected_errors.push_back(c.error);
    }
    // Comparing the whole vector catches a missing, extra or reordered error, not just a wrong
    // one.
    EXPECT_EQ(errors.Take(), expected_errors);
}

TEST(IecTimes, Arithmetic)
{
    ErrorRecorder errors;
    // ADD and SUB wrap on 32-bit overflow and raise -2, while MULTIME wraps without an error:
    // 0x40000000 * 4 is 2^32, which is 0 in 32 bits. DIVTIME by 0 returns 0 with -4.
    CheckCases({
                   {"ADD", ADD_TIME(1500, -500), 1000, 0},
                   {"ADD overflow", ADD_TIME(INT32_MAX, 1), INT32_MIN, -2},
                   {"SUB", SUB_TIME(-5, 10), -15, 0},
                   {"SUB overflow", SUB_TIME(INT32_MIN, 1), INT32_MAX, -2},
                   {"MULTIME", MULTIME(1000, -3), -3000, 0},
                   {"MULTIME wraps unchecked", MULTIME(0x40000000, 4), 0, 0},
                   {"DIVTIME", DIVTIME(-7000, 2), -3500, 0},
                   {"DIVTIME by zero", DIVTIME(7000, 0), 0, -4},
                   {"DIVTIME most negative", DIVTIME(INT32_MIN, -1), INT32_MIN, -2},
               },
               errors);
}

TEST(IecTimes, TimeOfDayArithmetic)
{
    ErrorRecorder errors;
    // ADD_TOD_TIME raises -2 when the sum leaves the day but returns the sum unwrapped, for
    // example 86399999 + 1 = 86400000. SUB_TOD_TIME wraps into the day instead: 0 - INT32_MIN is
    // 2147483648 ms, and 2147483648 - 24*86400000 = 73883648. SUB_TOD_TOD of 0xFFFFFFFF and 0 does
    // not fit in TIME and comes back as -1.
    CheckCases({
                   {"ADD_TOD_TIME", ADD_TOD_TIME(1000, 500), 1500, 0},
                   {"ADD_TOD_TIME last ms", ADD_TOD_TIME(86399000, 999), 86399999, 0},
                   {"ADD_TOD_TIME past midnight", ADD_TOD_TIME(86399999, 1), 86400000, -2},
                   {"ADD_TOD_TIME before midnight", ADD_TOD_TIME(1000, -2000), (TOD)-1000, -2},
                   {"SUB_TOD_TIME", SUB_TOD_TIME(5000, 2000), 3000, 0},
                   {"SUB_TOD_TIME wraps back", SUB_TOD_TIME(1000, 2000), 86399000, -2},
                   {"SUB_TOD_TIME wraps forward", SUB_TOD_TIME(86399000, -2000), 1000, -2},
                   {"SUB_TOD_TIME most negative", SUB_TOD_TIME(0, INT32_MIN), 2147483648LL % kDay, -2},
                   {"SUB_TOD_TOD", SUB_TOD_TOD(1000, 3000), -2000, 0},
                   {"SUB_TOD_TOD whole day", SUB_TOD_TOD(86399999, 0), 86399999, 0},
                   {"SUB_TOD_TOD beyond TIME", SUB_TOD_TOD(0xFFFFFFFFu, 0), -1, -2},
               },
               errors);
}

TEST(IecTimes, DateDifferences)
{
    ErrorRecorder errors;
    // A TIME holds at most INT32_MAX ms. So 24 days (2073600000) fit, while 25 days (2160000000)
    // come back cut to 32 bits with -2, and so does 24 days plus 80000000 ms (2153600000). A
    // negative DATE difference raises -2, but a negative DT difference within one day does not.
    CheckCases({
                   {"same day", SUB_DATE_DATE(100, 100), 0, 0},
                   {"one day", SUB_DATE_DATE(101, 100), kDay, 0},
                   {"24 days", SUB_DATE_DATE(124, 100), 24LL * kDay, 0},
                   {"25 days", SUB_DATE_DATE(125, 100), (TIME)(uint32_t)(25ULL * kDay), -2},
                   {"negative", SUB_DATE_DATE(99, 100), -kDay, -2},
                   {"DT", SUB_DT_DT(Dt(101, 500), Dt(100, 1000)), kDay - 500, 0},
                   {"DT same day backwards", SUB_DT_DT(Dt(100, 0), Dt(100, 1000)), -1000, 0},
                   {"DT 24 days and more", SUB_DT_DT(Dt(124, 80000000), Dt(100, 0)), (TIME)(uint32_t)(24ULL * kDay + 80000000), -2},
                   {"DT 25 days", SUB_DT_DT(Dt(125, 0), Dt(100, 0)), (TIME)(uint32_t)(25ULL * kDay), -2},
                   {"DT negative days", SUB_DT_DT(Dt(99, 0), Dt(100, 0)), -kDay, -2},
               },
               errors);
}

TEST(IecTimes, DateAndTimeCarry)
{
    ErrorRecorder errors;
    // Carries move whole days between date and tod. INT32_MIN is -2147483648 ms, which is 25 days
    // less 12516352 ms, so day 100 becomes day 75 at 12516352. Subtracting INT32_MIN adds 24 days
    // and 73883648 ms, and raises nothing. Stepping below day 0, or past day 0xFFFFFFFF, wraps the
    // date and raises -2.
    struct Case {
        const char *name;
        DT result;
        DT expected;
        int error;
    } cases[] = {
        {"within the day", ADD_DT_TIME(Dt(10, 1000), 500), Dt(10, 1500), 0},
        {"whole days", ADD_DT_TIME(Dt(10, 1000), 3 * kDay + 5), Dt(13, 1005), 0},
        {"carry forward", ADD_DT_TIME(Dt(10, 86399000), 2000), Dt(11, 1000), 0},
        {"exactly midnight carries", ADD_DT_TIME(Dt(10, 86399000), 1000), Dt(11, 0), 0},
        {"carry backward", ADD_DT_TIME(Dt(10, 1000), -2000), Dt(9, 86399000), 0},
        {"days backward", ADD_DT_TIME(Dt(10, 0), -2 * kDay - 1), Dt(7, 86399999), 0},
        {"most negative", ADD_DT_TIME(Dt(100, 0), INT32_MIN), Dt(100 - 25, (TOD)(25LL * kDay - 2147483648LL)), 0},
        {"SUB", SUB_DT_TIME(Dt(10, 1000), 2000), Dt(9, 86399000), 0},
        {"SUB most negative", SUB_DT_TIME(Dt(10, 0), INT32_MIN), Dt(34, (TOD)(2147483648LL - 24LL * kDay)), 0},
        {"before day 0", SUB_DT_TIME(Dt(0, 0), 1), Dt(0xFFFFFFFFu, 86399999), -2},
        {"after the last day", ADD_DT_TIME(Dt(0xFFFFFFFFu, 86399999), 1), Dt(0, 0), -2},
    };
    // Every case raised its errors while the array was built, in array order, so one Take at the
    // end checks them all.
    std::vector<int> expected_errors;
    for (const Case &c : cases) {
        EXPECT_EQ(c.result.date, c.expected.date) << c.name;
        EXPECT_EQ(c.result.tod, c.expected.tod) << c.name;
        if (c.error != 0) expected_errors.push_back(c.error);
    }
    EXPECT_EQ(errors.Take(), expected_errors);
    // DT_TO_DATE and DT_TO_TOD must give back the two parts that CONCAT_DATE_TOD joined.
    DT dt = CONCAT_DATE_TOD(738000, 4321);
    EXPECT_EQ(DT_TO_DATE(dt), 738000u);
    EXPECT_EQ(DT_TO_TOD(dt), 4321u);
}

// The local date and time of t from the C library, in whole seconds; it serves as the oracle for
// the runtime's clock.
DT LocalDt(time_t t)
{
    struct tm local;
    localtime_r(&t, &local);
    return Dt(YMD_TO_DATE((UINT)(local.tm_year + 1900), (UINT)(local.tm_mon + 1), (UINT)local.tm_mday),
              (TOD)((local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000));
}

TEST(IecSystemClock, CurrentDateAndTimeIsLocalWholeSeconds)
{
    // The second can tick between these calls, so the result must match the local time of one of
    // the two readings around it.
    time_t before = time(nullptr);
    DT now = GET_CURRENT_DATE_AND_TIME();
    time_t after = time(nullptr);
    DT a = LocalDt(before), b = LocalDt(after);
    bool matches = (now.date == a.date && now.tod == a.tod) || (now.date == b.date && now.tod == b.tod);
    EXPECT_TRUE(matches) << now.date << " " << now.tod;
    // The runtime reports whole seconds, so the millisecond part must be zero.
    EXPECT_EQ(now.tod % 1000, 0u);
}

// Away from UTC the date and time are those of the zone: the oracle is UTC shifted by the zone's
// fixed offset, worked out without the C library's time-zone code.
TEST(IecSystemClock, CurrentDateAndTimeFollowsTheTimeZone)
{
    // The zone strings use the POSIX TZ form, where the sign counts west of UTC. So "<+0530>-5:30"
    // is 19800 s east, and "<-0930>9:30" is 34200 s west.
    const struct {
        const char *zone;
        long offset_s;  // east of UTC
    } zones[] = {{"<+0530>-5:30", 19800}, {"<-0930>9:30", -34200}, {"<+14>-14", 50400}};
    for (const auto &z : zones) {
        qx5test::ScopedTimeZone tz(z.zone);
        time_t before = time(nullptr);
        DT now = GET_CURRENT_DATE_AND_TIME();
        time_t after = time(nullptr);
        bool matches = false;
        for (time_t t : {before, after}) {
            const long long local = (long long)t + z.offset_s;
            // Floor division. C division truncates toward zero, so a local time of -1 s would
            // otherwise fall on day 0; with the correction it falls on day -1, and its tod is
            // 86399000.
            const long long days = local / 86400 - (local % 86400 < 0 ? 1 : 0);
            const DATE date = (DATE)(days + 719162);  // 1970-01-01 is day 719162
            // The remainder is 0 to 86399 seconds, scaled to whole milliseconds as the runtime
            // reports them.
            const TOD tod = (TOD)((local - days * 86400) * 1000);
            matches = matches || (now.date == date && now.tod == tod);
        }
        EXPECT_TRUE(matches) << z.zone << ": " << now.date << " " << now.tod;
    }
}

// Records the commands instead of running them: the tests must never set this machine's clock.
struct RecordingShell {
    // Function-local statics let Run, a plain function pointer without captures, reach the state.
    // They outlive each test, so the fixture clears them.
    static std::vector<std::string> &Commands()
    {
        static std::vector<std::string> commands;
        return commands;
    }
    static int &FailAt()  // 1-based index of the command that fails, 0 for none
    {
        static int fail_at = 0;
        return fail_at;
    }
    // Records every command and fails only the one whose 1-based position equals FailAt. With
    // FailAt 0 none fails, because the list holds at least one command after the push.
    static int Run(const char *command)
    {
        Commands().push_back(command);
        return (int)Commands().size() == FailAt() ? 256 : 0;  // exit status 1 as system() gives it
    }
};

// Installs the recorder as the shell runner for each test and puts the previous runner back
// afterwards. Every test starts with an empty record and no failing command.
class IecSetDate : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = qx5_shell_set_runner(RecordingShell::Run);
        RecordingShell::Commands().clear();
        RecordingShell::FailAt() = 0;
    }
    void TearDown() override { qx5_shell_set_runner(previous_); }
    qx5_shell_runner_t previous_ = nullptr;
};

TEST_F(IecSetDate, RunsDateThenHwclock)
{
    ErrorRecorder errors;
    // 2024-03-05 07:08:09.750 becomes the date argument in the order month, day, hour, minute,
    // year, then the seconds after the dot: 03 05 07 08 2024 .09. The 750 ms are dropped.
    DT dt = Dt(YMD_TO_DATE(2024, 3, 5), HMS_TO_TOD(7, 8, 9, 750));
    EXPECT_EQ(SET_CURRENT_DATE_AND_TIME(dt), QX5_IEC_TRUE);
    EXPECT_EQ(RecordingShell::Commands(), (std::vector<std::string>{"date 030507082024.09", "hwclock -w"}));
    EXPECT_EQ(errors.Take(), None());
}

TEST_F(IecSetDate, FailuresOfEitherCommand)
{
    // Year 999 is written with four digits, as 0999.
    DT dt = Dt(YMD_TO_DATE(999, 12, 31), HMS_TO_TOD(23, 59, 58, 0));
    // The first command fails, so SET returns FALSE and hwclock is never run.
    RecordingShell::FailAt() = 1;
    EXPECT_EQ(SET_CURRENT_DATE_AND_TIME(dt), QX5_IEC_FALSE);
    EXPECT_EQ(RecordingShell::Commands(), (std::vector<std::string>{"date 123123590999.58"}));
    RecordingShell::Commands().clear();
    // Only the second command fails: both have run, and the result is still FALSE.
    RecordingShell::FailAt() = 2;
    EXPECT_EQ(SET_CURRENT_DATE_AND_TIME(dt), QX5_IEC_FALSE);
    EXPECT_EQ(RecordingShell::Commands().size(), 2u);
}

// On a development machine (a terminal root set) the clock is set as the debug server sets it:
// the commands are recorded below the root and the runtime's clock moves, the host's never.
TEST_F(IecSetDate, WithATerminalRootTheCommandsAreRecordedAndNothingRuns)
{
    qx5test::TempDir dir;
    qx5test::ScopedTerminalRoot root(dir.path());
    qx5test::MakeDirs(dir.file("tmp"));
    const DT dt = Dt(YMD_TO_DATE(2031, 7, 9), HMS_TO_TOD(13, 14, 15, 0));
    EXPECT_EQ(SET_CURRENT_DATE_AND_TIME(dt), QX5_IEC_TRUE);
    EXPECT_TRUE(RecordingShell::Commands().empty()) << "no shell command ran";
    // The same argument format as without a root, with seconds 15 after the dot and one command
    // per line.
    EXPECT_EQ(qx5test::ReadFile(dir.file(QX5_CLOCK_RECORD_FILE)), "date 070913142031.15\nhwclock -w\n");
    qx5_terminal_time_t now = {};
    qx5_terminal_clock_read(&now);
    EXPECT_EQ(YMD_TO_DATE(now.year, now.month, now.day), dt.date) << "the runtime's clock was set";
    EXPECT_EQ(GET_CURRENT_DATE_AND_TIME().date, dt.date) << "the IEC clock is the runtime's";
    const time_t host = time(nullptr);
    struct tm t;
    localtime_r(&host, &t);
    // Relies on the host's date being different from dt's date.
    EXPECT_NE(YMD_TO_DATE((UINT)(t.tm_year + 1900), (UINT)(t.tm_mon + 1), (UINT)t.tm_mday), dt.date)
        << "the host's clock was not set";
    // Only non-fatal checks come before this line, so it runs even when one of them fails.
    qx5_terminal_clock_reset_offset();  // the runtime's clock runs as the host's again
}

TEST_F(IecSetDate, InvalidDateAndTimeRunsNothing)
{
    ErrorRecorder errors;
    // A tod of 86400000 is one past the last millisecond, and the day after 5000-12-31 is beyond
    // the last valid year. Each call raises -2 and returns FALSE before any command is run.
    EXPECT_EQ(SET_CURRENT_DATE_AND_TIME(Dt(YMD_TO_DATE(2024, 1, 1), 86400000)), QX5_IEC_FALSE);
    EXPECT_EQ(SET_CURRENT_DATE_AND_TIME(Dt(YMD_TO_DATE(5000, 12, 31) + 1, 0)), QX5_IEC_FALSE);
    EXPECT_EQ(errors.Take(), (std::vector<int>{-2, -2}));
    EXPECT_TRUE(RecordingShell::Commands().empty());
}

// Whether r lies between lo and hi on a wrapping 32-bit clock.
bool Between(uint32_t lo, uint32_t r, uint32_t hi)
{
    // Unsigned subtraction measures both distances from lo modulo 2^32. With lo 0xFFFFFFF0, r 0x5
    // and hi 0x10, r - lo is 0x15 and hi - lo is 0x20, so r counts as between.
    return (uint32_t)(r - lo) <= (uint32_t)(hi - lo);
}

uint32_t NowMs(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    // Cut to 32 bits, so the reading wraps the same way as the 32-bit runtime readings it
    // brackets.
    return (uint32_t)R8K2_timespec_to_ms(&ts);
}

TEST(IecClocks, MonotonicAndRealTimeMilliseconds)
{
    // Each runtime reading is bracketed by two readings of the clock it should follow:
    // CLOCK_MONOTONIC for GetTimerMS, and CLOCK_REALTIME for GET_SYSTEM_MILLISECONDS.
    uint32_t lo = NowMs(CLOCK_MONOTONIC);
    uint32_t r = GetTimerMS();
    uint32_t hi = NowMs(CLOCK_MONOTONIC);
    EXPECT_TRUE(Between(lo, r, hi)) << lo << " " << r << " " << hi;
    lo = NowMs(CLOCK_REALTIME);
    r = GET_SYSTEM_MILLISECONDS();
    hi = NowMs(CLOCK_REALTIME);
    EXPECT_TRUE(Between(lo, r, hi)) << lo << " " << r << " " << hi;
}

TEST(IecClocks, TimerClockCanBeReplaced)
{
    // A lambda without captures converts to the function pointer the setter takes; the setter
    // returns the clock it replaced.
    qx5_timer_clock_t previous = qx5_iec_set_timer_clock([]() -> UDINT { return 4242u; });
    EXPECT_EQ(GetTimerMS(), 4242u);
    qx5_iec_set_timer_clock(nullptr);  // back to the monotonic clock
    uint32_t lo = NowMs(CLOCK_MONOTONIC);
    uint32_t r = GetTimerMS();
    EXPECT_TRUE(Between(lo, r, NowMs(CLOCK_MONOTONIC)));
    // Puts back whatever clock was in place before the test.
    qx5_iec_set_timer_clock(previous);
}

}  // namespace
