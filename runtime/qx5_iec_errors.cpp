/*
 * Counts and dispatches the library's run-time errors. Each known code has a global counter that
 * is incremented under one mutex. runtime_error then passes the code to the handler held in an
 * atomic pointer, which on_error swaps.
 */
#include "qx5_iec_errors.h"

#include <atomic>
#include <mutex>

#define QX5_IEC_DEFINE_COUNTER(code, name) uint32_t qx5_on_error_counter_##name = 0;
QX5_IEC_ERROR_TABLE(QX5_IEC_DEFINE_COUNTER)
#undef QX5_IEC_DEFINE_COUNTER

int16_t last_error_code = 0;

namespace {

std::mutex g_counter_mutex;
std::atomic<qx5_error_handler_t> g_handler{default_error_handler};

uint32_t *CounterOf(int16_t code)
{
    // Expanded from the error table, so every listed code maps to its counter; codes outside the
    // table, such as -9, give null and are not counted.
    switch (code) {
#define QX5_IEC_COUNTER_CASE(c, name) \
    case c: return &qx5_on_error_counter_##name;
        QX5_IEC_ERROR_TABLE(QX5_IEC_COUNTER_CASE)
#undef QX5_IEC_COUNTER_CASE
    default: return nullptr;
    }
}

}  // namespace

void runtime_error(int condition, int16_t code)
{
    if (!condition) return;
    uint32_t *counter = CounterOf(code);
    if (counter != nullptr) {
        std::lock_guard<std::mutex> lock(g_counter_mutex);
        *counter = *counter + 1u;
    }
    // The handler runs after the lock is released, and its return value is ignored.
    g_handler.load()(code);
}

qx5_error_handler_t on_error(qx5_error_handler_t handler)
{
    return g_handler.exchange(handler != nullptr ? handler : default_error_handler);
}

int16_t default_error_handler(int16_t code)
{
    return code;
}

int16_t regression_error_handler(int16_t code)
{
    last_error_code = code;
    return code;
}

uint32_t qx5_iec_error_count(int16_t code)
{
    uint32_t *counter = CounterOf(code);
    if (counter == nullptr) return 0;
    std::lock_guard<std::mutex> lock(g_counter_mutex);
    return *counter;
}
