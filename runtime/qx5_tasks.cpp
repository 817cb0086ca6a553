#include "qx5_tasks.h"

#include <sched.h>
#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "R8K2_log_file_lnx.h"
#include "R8K2_support_functions.h"
#include "qx5_clock.h"
#include "qx5_iec_strings.h"
#include "qx5_shutdown.h"

int glb_num_task = 0;
qx5_task_attr_t *glb_task_attr = nullptr;

namespace {

std::unique_ptr<qx5_task_attr_t[]> task_slots;

// Wakes of periodic slots: one lock and one condition for every sleeping slot, a flag per slot.
std::mutex wake_mutex;
std::condition_variable wake_cv;
// Wakes asked for before their slot was defined (a run asked for at start-up, before the tasks
// exist), by slot index, under wake_mutex: the slot takes its wake when it is defined.
std::set<int> early_wakes;

// Sleeps for duration unless the slot is woken or stopped first; true when it was woken. A
// virtual clock sleeps its own way (a wake then counts at the next release).
bool sleep_unless_woken(qx5_task_attr_t &t, const struct timespec &duration)
{
    if (!qx5_clock_sleep_is_real()) {
        qx5_clock_sleep(&duration);
        return t.wake_request.exchange(0) != 0;
    }
    const auto span = std::chrono::seconds(duration.tv_sec) + std::chrono::nanoseconds(duration.tv_nsec);
    std::unique_lock<std::mutex> lock(wake_mutex);
    wake_cv.wait_for(lock, span, [&t] { return t.wake_request.load() != 0 || t.stop.load() != 0; });
    return t.wake_request.exchange(0) != 0;
}

bool valid_index(int index)
{
    return glb_task_attr != nullptr && index >= 0 && index < glb_num_task;
}

void reset_measure(qx5_task_attr_t &t)
{
    t.cycle_count = 0;
    t.latency_max = 0;
    t.latency_sum = 0;
    t.exec_max = 0;
    t.exec_sum = 0;
    t.latency_min = std::numeric_limits<uint32_t>::max();
    t.exec_min = std::numeric_limits<uint32_t>::max();
}

uint32_t saturating_add(uint32_t a, uint32_t b)
{
    return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}

void *task_thread(void *arg)
{
    const int index = (int)(intptr_t)arg;
    qx5_task_attr_t &t = glb_task_attr[index];
    if (t.periodic) {
        qx5_run_periodic_task(index);
        return nullptr;
    }
    return t.thread_function(&t);
}

}  // namespace

void qx5_task_start_failed(const char *format, int rc)
{
    qx5_print(format, rc);
    // Other task threads may already run: the process ends without its static destructors.
    qx5_end_process(-1);
}

int prepare_init_task(int n)
{
    if (n < 0) {
        R8K2_LOG_printf(1, "Error TASK: prepare_init_task() - parameter n out of range - error %d\n", -1);
        return -1;
    }
    std::unique_ptr<qx5_task_attr_t[]> slots(new (std::nothrow) qx5_task_attr_t[(size_t)n]());
    if (!slots && n > 0) {
        R8K2_LOG_printf(1, "Error TASK: prepare_init_task() - out of memory - error %d\n", -1);
        return -1;
    }
    task_slots = std::move(slots);
    glb_task_attr = task_slots.get();
    glb_num_task = n;
    return 0;
}

int init_periodic_task(int index, qx5_periodic_function_t function, int32_t period_ms, int32_t priority,
                       int32_t start_delay_ms, uint8_t catch_up)
{
    if (!valid_index(index) || function == nullptr || period_ms <= 0 || start_delay_ms < 0) {
        R8K2_LOG_printf(1, "Error TASK: init_periodic_task() - parameter isn't valid - error %d\n", -1);
        return -1;
    }
    qx5_task_attr_t &t = glb_task_attr[index];
    t.periodic = true;
    t.periodic_function = function;
    t.thread_function = nullptr;
    t.period = period_ms;
    t.start_delay = start_delay_ms;
    t.priority = priority;
    t.catch_up = catch_up;
    t.stop = 0;
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        t.wake_request = early_wakes.erase(index) > 0 ? 1 : 0;
    }
    reset_measure(t);
    return 0;
}

int init_task(int index, qx5_thread_function_t thread_function, int32_t priority)
{
    if (!valid_index(index) || thread_function == nullptr) {
        R8K2_LOG_printf(1, "Error TASK: init_task() - parameter isn't valid - error %d\n", -1);
        return -1;
    }
    qx5_task_attr_t &t = glb_task_attr[index];
    t.periodic = false;
    t.thread_function = thread_function;
    t.periodic_function = nullptr;
    t.priority = priority;
    t.stop = 0;
    return 0;
}

int start_task(int index)
{
    if (!valid_index(index) || (glb_task_attr[index].periodic_function == nullptr &&
                                glb_task_attr[index].thread_function == nullptr)) {
        qx5_task_start_failed("error: start_task index %d is not a defined task\n", index);
    }
    qx5_task_attr_t &t = glb_task_attr[index];
    // Cleared here rather than in the thread, so a stop requested right after the start is kept.
    t.stop = 0;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    if (rc != 0) qx5_task_start_failed("error: pthread_attr_setschedpolicy returned %d\n", rc);
    // The scheduling is inherited from the creating thread, so the priority is only recorded;
    // it is kept inside the FIFO range because the attribute rejects anything outside it.
    struct sched_param param;
    param.sched_priority = t.priority;
    const int lowest = sched_get_priority_min(SCHED_FIFO);
    const int highest = sched_get_priority_max(SCHED_FIFO);
    if (param.sched_priority < lowest) param.sched_priority = lowest;
    if (param.sched_priority > highest) param.sched_priority = highest;
    rc = pthread_attr_setschedparam(&attr, &param);
    if (rc != 0) qx5_task_start_failed("error: pthread_attr_setschedparam returned %d\n", rc);
    rc = pthread_create(&t.thread, &attr, task_thread, (void *)(intptr_t)index);
    pthread_attr_destroy(&attr);
    if (rc != 0) qx5_task_start_failed("error: pthread_create returned %d\n", rc);
    t.thread_started = true;
    return 0;
}

int qx5_wake_task(int index)
{
    if (index < 0) return -1;
    const bool undefined = glb_task_attr == nullptr ||
                           (index < glb_num_task && glb_task_attr[index].periodic_function == nullptr &&
                            glb_task_attr[index].thread_function == nullptr);
    if (undefined) {
        std::lock_guard<std::mutex> lock(wake_mutex);
        early_wakes.insert(index);
        return 0;
    }
    if (!valid_index(index) || !glb_task_attr[index].periodic) return -1;
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        glb_task_attr[index].wake_request = 1;
    }
    wake_cv.notify_all();
    return 0;
}

int qx5_stop_task(int index)
{
    if (!valid_index(index) || !glb_task_attr[index].thread_started) return -1;
    qx5_task_attr_t &t = glb_task_attr[index];
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        t.stop = 1;
    }
    wake_cv.notify_all();
    pthread_join(t.thread, nullptr);
    t.thread_started = false;
    return 0;
}

void qx5_run_periodic_task(int index)
{
    qx5_task_attr_t &t = glb_task_attr[index];
    const struct timespec period = qx5_timespec_from_ms((uint32_t)t.period);

    // A wake before the start (one the slot took when it was defined among them) ends the start
    // delay; the first cycle serves it.
    if (t.start_delay > 0) sleep_unless_woken(t, qx5_timespec_from_ms((uint32_t)t.start_delay));
    t.wake_request = 0;
    struct timespec release;
    qx5_clock_monotonic(&release);
    t.reset_request = 1;
    uint32_t carried_lateness = 0;

    for (;;) {
        if (t.reset_request) {
            reset_measure(t);
            t.reset_request = 0;
        }

        struct timespec now;
        qx5_clock_monotonic(&now);
        const uint32_t latency = saturating_add(qx5_timespec_diff_us(&now, &release), carried_lateness);
        t.latency_sum += latency;
        // The first cycle's lateness is start-up noise: it never sets the minimum.
        if (t.cycle_count != 0 && latency < t.latency_min) t.latency_min = latency;
        if (latency > t.latency_max) t.latency_max = latency;

        t.periodic_function();
        // The cycle's temporary IEC strings end with it (each thread owns its own list).
        qx5_free_temporary_strings();

        t.cycle_count++;
        struct timespec end;
        qx5_clock_monotonic(&end);
        const uint32_t exec = qx5_timespec_diff_us(&end, &now);
        t.exec_sum += exec;
        if (exec < t.exec_min) t.exec_min = exec;
        if (exec > t.exec_max) t.exec_max = exec;

        release = qx5_timespec_add(&release, &period);
        qx5_clock_monotonic(&now);
        if (timespec_cmp(&release, &now) >= 0) {
            const struct timespec wait = timespec_sub(&release, &now);
            // Woken: this cycle is released now, and the period counts from it.
            if (sleep_unless_woken(t, wait)) qx5_clock_monotonic(&release);
            carried_lateness = 0;
        } else if (t.catch_up == 0) {
            // Lost periods are dropped; the lateness of this release is carried into the
            // next cycle's latency because the re-based release time no longer shows it.
            carried_lateness = qx5_timespec_diff_us(&now, &release);
            release = now;
        } else {
            // The planned release times stay, so the next latency shows the lateness itself.
            carried_lateness = 0;
        }

        if (t.stop) break;
    }
}

int get_periodic_task_statistic(int index, uint32_t *exec_min, uint32_t *exec_max, uint32_t *exec_avg,
                                uint32_t *latency_min, uint32_t *latency_max, uint32_t *latency_avg)
{
    if (!valid_index(index) || !glb_task_attr[index].periodic) return -1;
    const qx5_task_attr_t &t = glb_task_attr[index];
    const uint32_t count = t.cycle_count;
    if (count == 0) return -1;
    if (exec_min != nullptr) *exec_min = t.exec_min;
    if (exec_max != nullptr) *exec_max = t.exec_max;
    if (exec_avg != nullptr) *exec_avg = (uint32_t)(t.exec_sum / count);
    if (latency_min != nullptr) *latency_min = t.latency_min;
    if (latency_max != nullptr) *latency_max = t.latency_max;
    if (latency_avg != nullptr) *latency_avg = (uint32_t)(t.latency_sum / count);
    return 0;
}

int reset_periodic_task_measure(int index)
{
    if (!valid_index(index) || !glb_task_attr[index].periodic) return -1;
    reset_measure(glb_task_attr[index]);
    return 0;
}
