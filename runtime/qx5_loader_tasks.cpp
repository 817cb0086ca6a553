/*
 * Defines and starts the terminal's periodic task slots and a low-priority idle thread, and runs
 * the CAN task's per-cycle work. qx5_define_loader_tasks fills slots 0 to 2 with the CAN,
 * input/output and CPU statistics tasks and puts the project table after them.
 * qx5_start_loader_tasks then starts each filled slot. Each CAN cycle feeds the watchdog, runs the
 * installed library service, the event log and the power-fail watch, and records its own run time.
 */
#include "qx5_loader_tasks.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>

#include "R8K2_log_file_lnx.h"
#include "qx5_clock.h"
#include "qx5_cpu_load.h"
#include "qx5_eventlog.h"
#include "qx5_isobus.h"
#include "qx5_outputs.h"
#include "qx5_shutdown.h"
#include "qx5_watchdog.h"

volatile uint32_t qx5_task_run_time_CAN_bus_task = 0;

namespace {

std::atomic<qx5_can_service_t> can_library_service{nullptr};
std::atomic<uint32_t> power_fail_cycles{0};  // written by the CAN task only

pthread_t idle_thread;
bool idle_thread_started = false;
void (*idle_function_of_project)(void) = nullptr;

// Runs until qx5_app_up_and_running leaves 1. It calls the project's idle function when one is set
// and sleeps 1 ms so the loop yields.
void *idle_loop(void *)
{
    while (qx5_app_up_and_running == 1) {
        if (idle_function_of_project != nullptr) idle_function_of_project();
        qx5_sleep_ms(1);
    }
    return nullptr;
}

}  // namespace

void qx5_power_fail_watch(void)
{
    uint32_t value = 0;
    // An unreadable input counts as power present: a read error must never switch the terminal off.
    if (get_gpio(QX5_PIN_POWER_FAIL, &value) != R8K2_SUCCESS) value = 0;
    power_fail = value != 0 ? 1 : 0;
    ISOBUSVT_cycle_status[QX5_ISOBUS_FLAG_POWER_GOOD] = value == 0 ? 1 : 0;

    // Counting needs the shutdown enabled, the input failing and the display having flagged the
    // failure; a cycle missing any of them restarts the count at 0. At 10 ms per CAN cycle, 1000
    // cycles are about 10 s, and the shutdown runs on the cycle the count equals the limit.
    if (power_fail_enable && power_fail && ISOBUSVT_cycle_status[QX5_ISOBUS_FLAG_POWER_FAIL_SEEN]) {
        if (++power_fail_cycles == QX5_POWER_FAIL_SHUTDOWN_CYCLES) system_shutdown();
    } else {
        power_fail_cycles = 0;
    }
}

uint32_t qx5_power_fail_cycles(void)
{
    return power_fail_cycles;
}

void qx5_power_fail_reset(void)
{
    power_fail_cycles = 0;
}

void qx5_set_can_library_service(qx5_can_service_t service)
{
    can_library_service = service;
}

void qx5_can_task(void)
{
    const uint32_t start = qx5_get_system_ticks();
    qx5_CanWatchdog();
    // Loaded once per cycle, so a service installed meanwhile from another thread is used from the
    // next cycle on.
    qx5_can_service_t service = can_library_service.load();
    if (service != nullptr) service();
    qx5_eventlog_task();
    qx5_power_fail_watch();
    qx5_task_run_time_CAN_bus_task = qx5_get_ms_since_start(start);
}

void qx5_io_task(void)
{
}

int qx5_define_loader_tasks(const qx5_task_table_entry_t *table)
{
    int entries = 0;
    while (table != nullptr && table[entries].function != nullptr) ++entries;
    // Example: two project entries ask for 6 slots and land in slots 3 and 4.
    if (prepare_init_task(entries + 4) != 0) return -1;
    // The results are OR'd, so every task is still defined after a failure, and any nonzero result
    // makes the whole call return -1.
    int rc = init_periodic_task(QX5_SLOT_CAN_TASK, qx5_can_task, 10, 80, 5, 1);
    rc |= init_periodic_task(QX5_SLOT_IO_TASK, qx5_io_task, 100, 100, 0, 0);
    rc |= init_periodic_task(QX5_SLOT_CPU_TASK, qx5_cpu_statistics_task, 1000, 1, 5, 0);
    for (int i = 0; i < entries; ++i)
        rc |= init_periodic_task(QX5_SLOT_FIRST_PROJECT_TASK + i, table[i].function, table[i].period_ms,
                                 table[i].priority, table[i].start_delay_ms, 0);
    return rc == 0 ? 0 : -1;
}

void qx5_start_loader_tasks(void)
{
    for (int i = 0; i < glb_num_task; ++i)
        if (glb_task_attr[i].periodic_function != nullptr || glb_task_attr[i].thread_function != nullptr)
            start_task(i);
}

void qx5_stop_loader_tasks(void)
{
    for (int i = 0; i < glb_num_task; ++i) qx5_stop_task(i);
}

void qx5_start_idle_thread(void (*idle_function)(void))
{
    idle_function_of_project = idle_function;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    if (rc != 0) qx5_task_start_failed("error: pthread_attr_setschedpolicy returned %d\n", rc);
    struct sched_param param;
    param.sched_priority = sched_get_priority_min(SCHED_OTHER);
    pthread_attr_setschedparam(&attr, &param);
    qx5_print("sched priority = %d\n", param.sched_priority);
    rc = pthread_create(&idle_thread, &attr, idle_loop, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) qx5_task_start_failed("error: pthread_create returned %d\n", rc);
    // qx5_task_start_failed ends the process on failure, so this flag is set only for a created
    // thread.
    idle_thread_started = true;
}

void qx5_join_idle_thread(void)
{
    // Clearing the flag after the join keeps a second call from joining again.
    if (!idle_thread_started) return;
    pthread_join(idle_thread, nullptr);
    idle_thread_started = false;
}
