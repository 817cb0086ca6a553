// How the runtime process ends: the power-fail system shutdown, the project's exit request and
// the signal handler.
#ifndef QX5_SHUTDOWN_H
#define QX5_SHUTDOWN_H

// 0 until start-up is complete, then 1; cleared by the signal handler (the idle thread ends).
extern volatile unsigned char qx5_app_up_and_running;

// Flush the event log, "sync", open the power relay (pin 18 := 0) for 2 s, then close it again:
// the terminal goes off unless the supply has come back.
void system_shutdown(void);
// The system shutdown, only while power is failing.
void ShutDown(void);
// Ends the process with status 0.
[[noreturn]] void exit_from_app(void);

// SIGTERM, SIGILL, SIGINT, SIGFPE, SIGSEGV: the first signal runs the shutdown steps and ends
// the process with status 0; a signal arriving meanwhile ends it at once with status 0.
void qx5_signal_handler(int sig);
// Installs the handler for the five signals and an exit handler that silences the buzzer.
void qx5_install_signal_handlers(void);

// Steps the display runtime adds to the signal handler: shutting the display down, and setting
// the display backlight level after the GPIO device is closed.
typedef void (*qx5_display_shutdown_hook_t)(void);
typedef void (*qx5_backlight_level_hook_t)(int level);
void qx5_set_display_shutdown_hook(qx5_display_shutdown_hook_t hook);
void qx5_set_backlight_level_hook(qx5_backlight_level_hook_t hook);

#endif
