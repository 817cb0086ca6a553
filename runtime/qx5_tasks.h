// The runtime's task scheduler: one thread per task slot, periodic tasks released at a fixed
// period on the platform's monotonic clock (qx5_clock_monotonic), with latency and execution
// statistics per task.
#ifndef QX5_TASKS_H
#define QX5_TASKS_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

typedef void *(*qx5_thread_function_t)(void *);
typedef void (*qx5_periodic_function_t)(void);

// One task slot. Statistics are written by the slot's own thread and read without a lock,
// hence the atomics (relaxed: each value stands alone).
typedef struct qx5_task_attr_t {
    int32_t priority;
    pthread_t thread;
    bool thread_started;
    qx5_thread_function_t thread_function;
    qx5_periodic_function_t periodic_function;
    int32_t period;       // ms
    int32_t start_delay;  // ms
    uint8_t catch_up;     // 0: re-base after an overrun; 1: keep the planned release times
    std::atomic<int32_t> stop;
    std::atomic<uint32_t> cycle_count;
    std::atomic<uint32_t> latency_min, latency_max;  // us
    std::atomic<uint64_t> latency_sum;
    std::atomic<uint32_t> exec_min, exec_max;  // us
    std::atomic<uint64_t> exec_sum;
    std::atomic<uint8_t> reset_request;
    std::atomic<uint8_t> wake_request;  // qx5_wake_task: release the next cycle now
    bool periodic;
} qx5_task_attr_t;

// An entry of the project's task table; the table ends with an entry without a function.
typedef struct qx5_task_table_entry_t {
    int32_t priority;
    int32_t period_ms;
    int32_t start_delay_ms;
    qx5_periodic_function_t function;
} qx5_task_table_entry_t;

extern int glb_num_task;
extern qx5_task_attr_t *glb_task_attr;

// Scheduler: 0 success, -1 failure. Not to be called again while task threads still run.
int prepare_init_task(int n);
int init_periodic_task(int index, qx5_periodic_function_t function, int32_t period_ms, int32_t priority,
                       int32_t start_delay_ms, uint8_t catch_up);
int init_task(int index, qx5_thread_function_t thread_function, int32_t priority);
// Creates the slot's thread; any failure (or a bad index) ends the process with status -1.
int start_task(int index);
// Prints the failure (format with the one number rc) and ends the process with status -1
// without running static destructors, since other task threads may already run.
[[noreturn]] void qx5_task_start_failed(const char *format, int rc);
int get_periodic_task_statistic(int index, uint32_t *exec_min, uint32_t *exec_max, uint32_t *exec_avg,
                                uint32_t *latency_min, uint32_t *latency_max, uint32_t *latency_avg);
int reset_periodic_task_measure(int index);

// The body of a periodic slot's thread: releases the periodic function until the stop flag is set.
void qx5_run_periodic_task(int index);
// Releases a periodic slot's next cycle now instead of at its next period (its period then counts
// from this cycle): for a task that is asked for work it would otherwise only see up to a period
// later. A wake during a cycle releases the next one as soon as it ends. Under a virtual clock
// (qx5_clock_set_monotonic_source) the wake takes effect at the next release. A wake of a slot
// not defined yet (before prepare_init_task, or before its init_periodic_task) is remembered: the
// slot takes it when it is defined as a periodic task, and its first cycle, released without its
// start delay, serves it. -1 for a negative index, an index beyond the prepared slots, or a slot
// defined as a thread.
int qx5_wake_task(int index);
// Sets a slot's stop flag (its loop ends after the current cycle, a sleeping one is woken) and
// waits for its thread.
// -1 for an index out of range or a slot without a started thread.
int qx5_stop_task(int index);

// The scheduler takes its time from the platform's monotonic clock (qx5_clock.h).

#endif
