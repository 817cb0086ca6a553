#include "qx5_terminal_clock.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "R8K2_log_file_lnx.h"
#include "R8K2_support_functions.h"
#include "qx5_clock.h"
#include "qx5_shell.h"

namespace {

bool development_machine()
{
    const char *root = getenv("QX5_ROOT");
    return root != nullptr && root[0] != '\0';
}

// A local date and time as milliseconds on one linear scale (the calendar's days as they are,
// read as if UTC): two of them differ by the time between them.
int64_t linear_ms(const qx5_terminal_time_t &t)
{
    struct tm fields = {};
    fields.tm_year = (int)t.year - 1900;
    fields.tm_mon = (int)t.month - 1;
    fields.tm_mday = (int)t.day;
    fields.tm_hour = (int)t.hour;
    fields.tm_min = (int)t.minute;
    fields.tm_sec = (int)t.second;
    return (int64_t)timegm(&fields) * 1000 + t.ms;
}

bool valid(const qx5_terminal_time_t &t)
{
    return t.year >= 1 && t.year <= 5000 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
           t.hour < 24 && t.minute < 60 && t.second < 60 && t.ms < 1000;
}

int run_clock_command(const char *command)
{
    if (!development_machine()) return qx5_shell_command(command);
    const std::string path = R8K2_TerminalPath(QX5_CLOCK_RECORD_FILE);
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr) {
        qx5_print("clock: cannot record in %s\n", path.c_str());
        return -1;
    }
    fprintf(f, "%s\n", command);
    return fclose(f) == 0 ? 0 : -1;
}

}  // namespace

void qx5_terminal_clock_read(qx5_terminal_time_t *now)
{
    const int64_t ms = qx5_clock_now_ms();
    const time_t seconds = (time_t)(ms / 1000);
    struct tm t;
    localtime_r(&seconds, &t);
    now->year = (uint32_t)(t.tm_year + 1900);
    now->month = (uint32_t)(t.tm_mon + 1);
    now->day = (uint32_t)t.tm_mday;
    now->hour = (uint32_t)t.tm_hour;
    now->minute = (uint32_t)t.tm_min;
    now->second = (uint32_t)t.tm_sec;
    now->ms = (uint32_t)(ms % 1000);
}

int qx5_terminal_clock_write(const qx5_terminal_time_t *wanted)
{
    if (!valid(*wanted)) return -3;
    // The year always gets four digits: "date" would misread a shorter one (years before 1000).
    char command[64];
    snprintf(command, sizeof command, "date %02u%02u%02u%02u%04u.%02u", wanted->month, wanted->day, wanted->hour,
             wanted->minute, wanted->year, wanted->second);
    int result = run_clock_command(command);
    if (result == 0) result = run_clock_command("hwclock -w");
    // On a development machine the terminal's clock (qx5_clock) moves instead of the host's.
    if (result == 0 && development_machine()) {
        qx5_terminal_time_t now;
        qx5_terminal_clock_read(&now);
        qx5_clock_set_offset_ms(qx5_clock_offset_ms() + linear_ms(*wanted) - linear_ms(now));
    }
    return result;
}

void qx5_terminal_clock_reset_offset(void)
{
    qx5_clock_set_offset_ms(0);
}
