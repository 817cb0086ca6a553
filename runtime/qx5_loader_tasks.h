// The loader application's tasks: the CAN task with its watchdog service and power-fail watch,
// the input/output task, the CPU statistics task, the project's own tasks, and the idle thread.
#ifndef QX5_LOADER_TASKS_H
#define QX5_LOADER_TASKS_H

#include <stdint.h>

#include "qx5_tasks.h"

// Fixed slots; the project's task table follows from slot 3 on.
#define QX5_SLOT_CAN_TASK 0
#define QX5_SLOT_IO_TASK 1
#define QX5_SLOT_CPU_TASK 2
#define QX5_SLOT_FIRST_PROJECT_TASK 3

// Consecutive failing cycles (10 ms each) before the system shutdown.
#define QX5_POWER_FAIL_SHUTDOWN_CYCLES 1000u

extern volatile uint32_t qx5_task_run_time_CAN_bus_task;  // ms

// The CAN task (every 10 ms), the input/output task (every 100 ms; nothing to do here).
void qx5_can_task(void);
void qx5_io_task(void);
// Reads the power-fail input (pin 19) and counts the cycles it stays failing; runs the system
// shutdown when the count reaches 1000 while the shutdown is enabled and the display has seen it.
void qx5_power_fail_watch(void);
uint32_t qx5_power_fail_cycles(void);
void qx5_power_fail_reset(void);

// The runtime CAN library's per-cycle service (timers, receiving, alarms, bus-off and alive-node
// checks), installed by the runtime CAN interface; the CAN task calls it after the watchdog.
typedef void (*qx5_can_service_t)(void);
void qx5_set_can_library_service(qx5_can_service_t service);

// Allocates the slots (table entries + 4) and defines the tasks; -1 on failure.
int qx5_define_loader_tasks(const qx5_task_table_entry_t *table);
// Starts every defined slot's thread in slot order (a failure ends the process).
void qx5_start_loader_tasks(void);
// Stops and waits for every started slot (the terminal never does; tests and the demo do).
void qx5_stop_loader_tasks(void);

// The idle thread: calls idle_function (may be null) and sleeps 1 ms while the application is up
// and running. A failure to create it ends the process with status -1.
void qx5_start_idle_thread(void (*idle_function)(void));
void qx5_join_idle_thread(void);

#endif
