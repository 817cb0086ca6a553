#include "qx5_shutdown.h"

#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <QDateTime>
#include <atomic>

#include "R8K2_log_file_lnx.h"
#include "qx5_eventlog.h"
#include "qx5_outputs.h"
#include "qx5_shell.h"
#include "qx5_tasks.h"

volatile unsigned char qx5_app_up_and_running = 0;

namespace {

std::atomic<bool> signal_seen{false};
std::atomic<qx5_display_shutdown_hook_t> display_shutdown_hook{nullptr};
std::atomic<qx5_backlight_level_hook_t> backlight_level_hook{nullptr};

const int handled_signals[] = {SIGTERM, SIGILL, SIGINT, SIGFPE, SIGSEGV};

void write_stderr(const char *text)
{
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

}  // namespace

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

void exit_from_app(void)
{
    exit(0);
}

void qx5_signal_handler(int sig)
{
    char line[64];
    snprintf(line, sizeof line, "Error: signal %d:\n", sig);
    write_stderr(line);
    void *frames[10];
    int depth = backtrace(frames, 10);
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);

    if (!signal_seen.exchange(true)) {
        qx5_app_up_and_running = 0;
        qx5_print("signal received: %d\n", sig);
        qx5_silence_buzzer();
        qx5_print("save memory\n");
        qx5_eventlog_shutdown();
        qx5_print("stop application\n");
        const QByteArray now = QDateTime::currentDateTime().toString(Qt::TextDate).toLocal8Bit();
        qx5_print("qx5 application ending: %s\n\n", now.constData());
        qx5_display_shutdown_hook_t display = display_shutdown_hook.load();
        if (display != nullptr) display();
        qx5_close_gpio();
        qx5_backlight_level_hook_t backlight = backlight_level_hook.load();
        if (backlight != nullptr) backlight(255);
    }
    fflush(stdout);
    // Static destructors must not run: the signal may have come from a broken state.
    _exit(0);
}

void qx5_install_signal_handlers(void)
{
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
