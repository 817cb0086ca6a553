#include "qx5_shutdown.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "R8K2_log_file_lnx.h"
#include "R8K2_support_functions.h"
#include "qx5_clock.h"
#include "qx5_eventlog.h"
#include "qx5_outputs.h"
#include "qx5_shell.h"

volatile unsigned char qx5_app_up_and_running = 0;

namespace {

std::atomic<bool> signal_seen{false};
std::atomic<qx5_display_shutdown_hook_t> display_shutdown_hook{nullptr};
std::atomic<qx5_backlight_level_hook_t> backlight_level_hook{nullptr};

const int handled_signals[] = {SIGTERM, SIGILL, SIGINT, SIGFPE, SIGSEGV};

// Prepared when the handler is installed: the handler itself may not allocate, lock or look up
// the time zone, since the signal can arrive while another thread holds the heap or the console.
char console_log_path[PATH_MAX];
volatile long local_time_offset_s = 0;

// A line built in a fixed buffer (cut at its end), without the heap or stdio.
class SignalText {
public:
    SignalText &text(const char *s)
    {
        while (*s != '\0' && length_ < sizeof buffer_ - 1) buffer_[length_++] = *s++;
        buffer_[length_] = '\0';
        return *this;
    }
    SignalText &number(long long n, unsigned width = 1)
    {
        char digits[24];
        unsigned count = 0;
        unsigned long long magnitude = n < 0 ? 0ull - (unsigned long long)n : (unsigned long long)n;
        do {
            digits[count++] = (char)('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0 && count < sizeof digits);
        while (count < width && count < sizeof digits) digits[count++] = '0';
        if (n < 0) text("-");
        char one[2] = {0, 0};
        while (count > 0) {
            one[0] = digits[--count];
            text(one);
        }
        return *this;
    }
    const char *c_str() const { return buffer_; }
    size_t length() const { return length_; }

private:
    char buffer_[128] = {0};
    size_t length_ = 0;
};

void write_all(int fd, const SignalText &line)
{
    const char *p = line.c_str();
    size_t left = line.length();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= (size_t)n;
    }
}

// The console log's two places, as qx5_print writes them. The file is opened without blocking:
// a log that cannot be opened at once loses the line rather than hold the process.
void console_line(const SignalText &line)
{
    write_all(STDOUT_FILENO, line);
    if (console_log_path[0] == '\0') return;
    const int fd = open(console_log_path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, line);
    close(fd);
}

void remember_local_time_offset()
{
    const time_t now = qx5_clock_now();
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) local_time_offset_s = local.tm_gmtoff;
}

}  // namespace

void qx5_format_text_date(long long local_seconds, char *text, size_t size)
{
    if (text == nullptr || size == 0) return;
    static const char *const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long long days = local_seconds / 86400;
    long long seconds = local_seconds % 86400;
    if (seconds < 0) {
        seconds += 86400;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian, eras of 400 years).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const long long weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday

    // Qt's default text form: "ddd MMM d HH:mm:ss yyyy".
    SignalText line;
    line.text(weekdays[weekday]).text(" ").text(months[month - 1]).text(" ").number(day).text(" ");
    line.number(seconds / 3600, 2).text(":").number(seconds / 60 % 60, 2).text(":").number(seconds % 60, 2);
    line.text(" ").number(year);
    R8K2_CopyText(text, size, line.c_str());
}

void system_shutdown(void)
{
    qx5_eventlog_flush();
    qx5_shell_command("sync");
    qx5_print("Open relay\n");
    qx5_sleep_ms(50);
    set_gpio(QX5_PIN_POWER_RELAY, 0);
    qx5_print("Switched-off VELA (before sleep)\n");
    fflush(stdout);
    qx5_sleep_ms(2000);
    qx5_print("Switched-off VELA (after sleep)\n");
    fflush(stdout);
    // Still running: the supply came back before the terminal went off.
    set_gpio(QX5_PIN_POWER_RELAY, 1);
}

void ShutDown(void)
{
    if (power_fail) system_shutdown();
}

void qx5_end_process(int status)
{
    // Task threads may still run and use the process's static objects, so their destructors
    // (and the exit handlers) must not run: do the exit handler's work here and leave at once.
    qx5_silence_buzzer();
    fflush(nullptr);
    _exit(status);
}

void exit_from_app(void)
{
    qx5_end_process(0);
}

void qx5_signal_handler(int sig)
{
    SignalText error;
    error.text("Error: signal ").number(sig).text(":\n");
    write_all(STDERR_FILENO, error);
    void *frames[10];
    int depth = backtrace(frames, 10);
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);

    if (!signal_seen.exchange(true)) {
        qx5_app_up_and_running = 0;
        SignalText received;
        console_line(received.text("signal received: ").number(sig).text("\n"));
        qx5_silence_buzzer_in_signal();
        SignalText save;
        console_line(save.text("save memory\n"));
        qx5_eventlog_shutdown();
        SignalText stop;
        console_line(stop.text("stop application\n"));
        // The terminal's clock is a system call and an atomic load: safe in a signal handler.
        char date[40];
        qx5_format_text_date((long long)(qx5_clock_now_ms() / 1000) + local_time_offset_s, date, sizeof date);
        SignalText ending;
        console_line(ending.text("qx5 application ending: ").text(date).text("\n\n"));
        qx5_display_shutdown_hook_t display = display_shutdown_hook.load();
        if (display != nullptr) display();
        qx5_close_gpio();
        qx5_backlight_level_hook_t backlight = backlight_level_hook.load();
        if (backlight != nullptr) backlight(255);
    }
    // Static destructors must not run: the signal may have come from a broken state.
    _exit(0);
}

void qx5_install_signal_handlers(void)
{
    const std::string console_log = R8K2_TerminalPath("/tmp/qx5.log");
    R8K2_CopyText(console_log_path, sizeof console_log_path, console_log.c_str());
    remember_local_time_offset();
    // The first back-trace loads the unwinder, which allocates: do it now, not in the handler.
    void *frames[1];
    backtrace(frames, 1);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = qx5_signal_handler;
    sigemptyset(&action.sa_mask);
    // A repeated signal must reach the handler while the first one is still being handled.
    action.sa_flags = SA_NODEFER;
    for (int sig : handled_signals) sigaction(sig, &action, nullptr);
    static std::atomic<bool> exit_handler_registered{false};
    if (!exit_handler_registered.exchange(true)) atexit(qx5_silence_buzzer);
}

void qx5_set_display_shutdown_hook(qx5_display_shutdown_hook_t hook)
{
    display_shutdown_hook = hook;
}

void qx5_set_backlight_level_hook(qx5_backlight_level_hook_t hook)
{
    backlight_level_hook = hook;
}
