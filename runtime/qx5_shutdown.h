// How the runtime process ends: the power-fail system shutdown, the project's exit request and
// the signal handler.
#ifndef QX5_SHUTDOWN_H
#define QX5_SHUTDOWN_H

#include <stddef.h>

// 0 until start-up is complete, then 1; cleared by the signal handler (the idle thread ends).
extern volatile unsigned char qx5_app_up_and_running;

// Flush the event log, "sync", open the power relay (pin 18 := 0) for 2 s, then close it again:
// the terminal goes off unless the supply has come back.
void system_shutdown(void);
// The system shutdown, only while power is failing.
void ShutDown(void);
// Ends the process with status 0.
[[noreturn]] void exit_from_app(void);
// Ends the process while task threads may still run: silences the buzzer (the exit handler's
// work), flushes the standard streams and leaves without running static destructors.
[[noreturn]] void qx5_end_process(int status);

// SIGTERM, SIGILL, SIGINT, SIGFPE, SIGSEGV: the first signal runs the shutdown steps and ends
// the process with status 0; a signal arriving meanwhile ends it at once with status 0.
// Async-signal-safe: its console lines are written straight to standard output and the console
// log file (without the console lock), and its date comes from the clock without the time-zone
// library.
void qx5_signal_handler(int sig);
// Installs the handler for the five signals and an exit handler that silences the buzzer, and
// prepares what the handler needs (console log path, local time offset, unwinder).
void qx5_install_signal_handlers(void);

// A local time in seconds since 1970 in Qt's default text form ("Sat Dec 12 19:28:57 2026"),
// cut to size - 1 characters; async-signal-safe.
void qx5_format_text_date(long long local_seconds, char *text, size_t size);

// Steps the display runtime adds to the signal handler: shutting the display down, and setting
// the display backlight level after the GPIO device is closed. Both run inside the signal
// handler and must be async-signal-safe (system calls, no heap, no locks, no Qt).
typedef void (*qx5_display_shutdown_hook_t)(void);
typedef void (*qx5_backlight_level_hook_t)(int level);
void qx5_set_display_shutdown_hook(qx5_display_shutdown_hook_t hook);
void qx5_set_backlight_level_hook(qx5_backlight_level_hook_t hook);

#endif
