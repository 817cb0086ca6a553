#include "qx5_clock.h"

#include <atomic>

static_assert(sizeof(time_t) == 8, "the terminal's time is 64-bit: build with -D_TIME_BITS=64 on 32-bit processors");

namespace {
std::atomic<int64_t> offset{0};
}  // namespace

int64_t qx5_clock_now_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000 + offset.load();
}

time_t qx5_clock_now(void)
{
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
    return offset.load();
}
