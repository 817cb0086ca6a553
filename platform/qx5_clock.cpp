/*
 * Wall-clock reads add an atomic millisecond offset to CLOCK_REALTIME. Monotonic reads and sleeps
 * go through two atomic function pointers that default to CLOCK_MONOTONIC and clock_nanosleep, and
 * qx5_clock_set_monotonic_source can swap them. The 32-bit millisecond tick counters and every
 * qx5_sleep_ms call reach the installed pair, so a swapped source moves the scheduler's view of
 * time as a whole.
 */
#include "qx5_clock.h"

#include <errno.h>

#include <atomic>
#include <limits>

// Fails the build where time_t is 32 bits.
static_assert(sizeof(time_t) == 8, "the terminal's time is 64-bit: build with -D_TIME_BITS=64 on 32-bit processors");

namespace {

std::atomic<int64_t> offset{0};

void monotonic_now(struct timespec *now)
{
    clock_gettime(CLOCK_MONOTONIC, now);
}

void monotonic_sleep(const struct timespec *duration)
{
    struct timespec remaining = *duration;
    // clock_nanosleep returns the error number itself rather than setting errno. On an
    // interruption it writes what is left into remaining, which is also the request, so the loop
    // resumes for only the rest.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    }
}

std::atomic<qx5_clock_monotonic_t> monotonic_fn{monotonic_now};
std::atomic<qx5_clock_sleep_t> sleep_fn{monotonic_sleep};

}  // namespace

int64_t qx5_clock_now_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t added = offset;
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000 + added;
}

time_t qx5_clock_now(void)
{
    // ms -1500 gives -2 s, -1000 gives -1 s, 1999 gives 1 s.
    const int64_t ms = qx5_clock_now_ms();
    // Whole seconds, rounded down also before 1970.
    return (time_t)(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
}

void qx5_clock_set_offset_ms(int64_t offset_ms)
{
    offset = offset_ms;
}

int64_t qx5_clock_offset_ms(void)
{
    const int64_t added = offset;
    return added;
}

void qx5_clock_set_monotonic_source(qx5_clock_monotonic_t now, qx5_clock_sleep_t sleep)
{
    // A null for either function puts back that one's real default.
    monotonic_fn = now != nullptr ? now : monotonic_now;
    sleep_fn = sleep != nullptr ? sleep : monotonic_sleep;
}

bool qx5_clock_sleep_is_real(void)
{
    // The sleep counts as real only while the default function is installed.
    const qx5_clock_sleep_t pause_for = sleep_fn;
    return pause_for == monotonic_sleep;
}

void qx5_clock_monotonic(struct timespec *now)
{
    // The pointer is loaded once, so a concurrent swap cannot mix two sources within one call.
    const qx5_clock_monotonic_t source = monotonic_fn;
    source(now);
}

void qx5_clock_sleep(const struct timespec *duration)
{
    const qx5_clock_sleep_t pause_for = sleep_fn;
    pause_for(duration);
}

void qx5_sleep_ms(uint32_t ms)
{
    const struct timespec d = qx5_timespec_from_ms(ms);
    qx5_clock_sleep(&d);
}

uint32_t qx5_get_system_ticks(void)
{
    struct timespec now;
    qx5_clock_monotonic(&now);
    // Truncated to 32 bits, the count wraps about every 49.7 days.
    return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}

uint32_t qx5_get_ms_since_start(uint32_t base)
{
    // Unsigned subtraction survives a wrap: base 0xFFFFFF00 and ticks 0x100 give 0x200, which is
    // 512 ms.
    return qx5_get_system_ticks() - base;
}

struct timespec qx5_timespec_add(const struct timespec *a, const struct timespec *b)
{
    struct timespec sum;
    sum.tv_sec = a->tv_sec + b->tv_sec;
    sum.tv_nsec = a->tv_nsec + b->tv_nsec;
    // Inputs are expected to be normalised; each pass carries one second.
    while (sum.tv_nsec > 999999999L) {
        sum.tv_nsec -= 1000000000L;
        sum.tv_sec += 1;
    }
    return sum;
}

struct timespec qx5_timespec_from_ms(uint32_t ms)
{
    struct timespec t;
    t.tv_sec = (time_t)(ms / 1000u);
    t.tv_nsec = (long)(ms % 1000u) * 1000000L;
    return t;
}

void qx5_timespec_zero(struct timespec *t)
{
    t->tv_sec = 0;
    t->tv_nsec = 0;
}

int qx5_timespec_is_zero(const struct timespec *t)
{
    return t->tv_sec == 0 && t->tv_nsec == 0;
}

uint32_t qx5_timespec_diff_us(const struct timespec *a, const struct timespec *b)
{
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    const int64_t seconds = (int64_t)a->tv_sec - (int64_t)b->tv_sec;
    // Beyond 4295 s the difference no longer fits in 32 bits of microseconds anyway.
    if (seconds > 4295) return kMax;
    // At exactly -1 s the nanoseconds still decide. a = 5.9 s and b = 6.1 s give -1e9 + 0.8e9,
    // which is negative, so 0.
    if (seconds < -1) return 0;
    const int64_t ns = seconds * 1000000000 + ((int64_t)a->tv_nsec - (int64_t)b->tv_nsec);
    if (ns <= 0) return 0;
    const int64_t us = ns / 1000;
    // Near 4295 s the microseconds can pass 2^32 - 1, so they are clamped.
    return us > (int64_t)kMax ? kMax : (uint32_t)us;
}
