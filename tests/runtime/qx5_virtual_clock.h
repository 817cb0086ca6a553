// A virtual monotonic clock in place of the platform's: time moves only when somebody sleeps
// or a test advances it, so release times and overruns are exact.
#ifndef QX5_VIRTUAL_CLOCK_H
#define QX5_VIRTUAL_CLOCK_H

#include <stdint.h>
#include <time.h>

#include <mutex>
#include <vector>

#include "qx5_clock.h"

namespace qx5test {

class VirtualClock {
public:
    // Installs the clock as the monotonic source for the holder's lifetime.
    explicit VirtualClock(int64_t start_ns = 0)
    {
        instance() = this;
        now_ns_ = start_ns;
        qx5_clock_set_monotonic_source(now_fn, sleep_fn);
    }
    ~VirtualClock()
    {
        qx5_clock_set_monotonic_source(nullptr, nullptr);
        instance() = nullptr;
    }
    VirtualClock(const VirtualClock &) = delete;
    VirtualClock &operator=(const VirtualClock &) = delete;

    int64_t now_ns()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_ns_;
    }
    void advance_ms(int64_t ms)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ns_ += ms * 1000000;
    }
    void set_ns(int64_t ns)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ns_ = ns;
    }
    std::vector<int64_t> sleeps_ns()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleeps_;
    }
    // Called after each sleep (from the sleeping thread), e.g. to stop a loop after n sleeps.
    void (*after_sleep)(size_t sleeps_so_far) = nullptr;

private:
    static VirtualClock *&instance()
    {
        static VirtualClock *current = nullptr;
        return current;
    }
    static void now_fn(struct timespec *now)
    {
        const int64_t ns = instance()->now_ns();
        now->tv_sec = (time_t)(ns / 1000000000);
        now->tv_nsec = (long)(ns % 1000000000);
    }
    static void sleep_fn(const struct timespec *d)
    {
        VirtualClock *c = instance();
        size_t count;
        {
            std::lock_guard<std::mutex> lock(c->mutex_);
            const int64_t ns = (int64_t)d->tv_sec * 1000000000 + d->tv_nsec;
            c->sleeps_.push_back(ns);
            c->now_ns_ += ns;
            count = c->sleeps_.size();
        }
        if (c->after_sleep != nullptr) c->after_sleep(count);
    }

    std::mutex mutex_;
    int64_t now_ns_ = 0;
    std::vector<int64_t> sleeps_;
};

}  // namespace qx5test

#endif
