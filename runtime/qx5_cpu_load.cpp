/*
 * Turns the kernel's cumulative tick counters into load percentages. The statistics task reads
 * both files and passes their texts to the sample function. That function parses them, stores each
 * counter's growth since the previous reading in a five-slot ring under one mutex, and publishes
 * the averaged busy and process ticks as percentages of the averaged total. Reset clears rings,
 * readings and published values under the same mutex.
 */
#include "qx5_cpu_load.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

volatile unsigned char qx5_CPU_load = 0;
volatile unsigned char qx5_app_CPU_load = 0;

namespace {

// previous is the last cumulative reading; ring holds the growth over the last five samples.
struct Counter {
    uint64_t previous = 0;
    uint64_t ring[QX5_CPU_LOAD_SAMPLES] = {};
    uint64_t sum() const
    {
        uint64_t s = 0;
        for (uint64_t d : ring) s += d;
        return s;
    }
};

std::mutex load_mutex;
Counter busy_ticks, total_ticks, app_ticks;
// One slot index serves all three rings, so each slot holds the same sample of every counter.
int ring_slot = 0;

// A counter that went backwards (or could not be read) gives no valid difference.
void store_difference(Counter &c, bool readable, uint64_t reading)
{
    if (!readable) {
        c.ring[ring_slot] = 0;
        return;
    }
    // The first sample after start or reset compares against zero, so its differences are the
    // whole counts since boot.
    c.ring[ring_slot] = reading >= c.previous ? reading - c.previous : 0;
    c.previous = reading;
}

unsigned char percentage(uint64_t value)
{
    return value >= 100 ? 100 : (unsigned char)value;
}

// Reads at most size - 1 bytes of a kernel file into buffer; false when it cannot be read.
bool read_kernel_file(const char *path, char *buffer, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // size - 1 leaves room for the terminator; a single read takes only the start of a longer
    // file.
    ssize_t n = read(fd, buffer, size - 1);
    close(fd);
    if (n <= 0) return false;
    buffer[n] = '\0';
    return true;
}

}  // namespace

int qx5_parse_proc_stat(const char *text, uint64_t *busy, uint64_t *total)
{
    // The trailing space selects the aggregate line, not a per-CPU "cpu0" line.
    if (text == nullptr || busy == nullptr || total == nullptr || strncmp(text, "cpu ", 4) != 0) return -1;
    const char *p = text + 4;
    uint64_t counters[9] = {};
    int found = 0;
    while (found < 9) {
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') break;
        char *end = nullptr;
        counters[found++] = strtoull(p, &end, 10);
        p = end;
    }
    // Kernels before 2.6.24 list fewer counters; user, nice, system and idle are always there.
    if (found < 4) return -1;
    *busy = counters[0] + counters[2];
    *total = 0;
    // Total includes idle and every other listed counter, so busy / total is the busy share; nice
    // counts in total but not in busy.
    for (int i = 0; i < found; ++i) *total += counters[i];
    return 0;
}

int qx5_parse_proc_pid_stat(const char *text, uint64_t *application)
{
    if (text == nullptr || application == nullptr) return -1;
    // The command name (field 2) may hold spaces and parentheses: count from its last ')'.
    const char *p = strrchr(text, ')');
    if (p == nullptr) return -1;
    ++p;
    uint64_t utime = 0, stime = 0;
    // Field 3 starts right after the ')'; only fields 14 and 15 are kept.
    for (int field = 3; field <= 15; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0' || *p == '\n') return -1;
        const char *start = p;
        while (*p != ' ' && *p != '\0' && *p != '\n') ++p;
        if (field == 14) utime = strtoull(start, nullptr, 10);
        if (field == 15) stime = strtoull(start, nullptr, 10);
    }
    *application = utime + stime;
    return 0;
}

void qx5_cpu_load_sample(const char *proc_stat_text, const char *pid_stat_text)
{
    uint64_t busy = 0, total = 0, app = 0;
    const bool stat_ok = qx5_parse_proc_stat(proc_stat_text, &busy, &total) == 0;
    const bool app_ok = qx5_parse_proc_pid_stat(pid_stat_text, &app) == 0;

    std::lock_guard<std::mutex> lock(load_mutex);
    store_difference(busy_ticks, stat_ok, busy);
    store_difference(total_ticks, stat_ok, total);
    store_difference(app_ticks, app_ok, app);
    // Advanced once per sample, after all three rings took their slot.
    ring_slot = (ring_slot + 1) % QX5_CPU_LOAD_SAMPLES;

    uint64_t divisor = total_ticks.sum() / QX5_CPU_LOAD_SAMPLES;
    if (divisor == 0) divisor = 1;
    // Example: total differences summing 500 give divisor 100; process differences summing 50 give
    // 50 / 5 * 100 / 100 = 10 percent.
    qx5_app_CPU_load = percentage(app_ticks.sum() / QX5_CPU_LOAD_SAMPLES * 100 / divisor);
    qx5_CPU_load = percentage(busy_ticks.sum() / QX5_CPU_LOAD_SAMPLES * 100 / divisor);
}

void qx5_cpu_statistics_task(void)
{
    char stat_text[1024 + 1];
    char pid_text[512 + 1];
    char pid_path[32];
    snprintf(pid_path, sizeof pid_path, "/proc/%d/stat", (int)getpid());
    const bool stat_ok = read_kernel_file("/proc/stat", stat_text, sizeof stat_text);
    const bool pid_ok = read_kernel_file(pid_path, pid_text, sizeof pid_text);
    qx5_cpu_load_sample(stat_ok ? stat_text : nullptr, pid_ok ? pid_text : nullptr);
}

void qx5_cpu_load_reset(void)
{
    std::lock_guard<std::mutex> lock(load_mutex);
    busy_ticks = Counter();
    total_ticks = Counter();
    app_ticks = Counter();
    ring_slot = 0;
    qx5_CPU_load = 0;
    qx5_app_CPU_load = 0;
}
