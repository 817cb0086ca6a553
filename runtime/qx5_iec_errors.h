// Run-time errors of the IEC function library: codes, counters and the installable handler.
#ifndef QX5_IEC_ERRORS_H
#define QX5_IEC_ERRORS_H

#include <stdint.h>

// Codes and the counter each one increments: qx5_on_error_counter_<name>.
#define QX5_IEC_ERROR_TABLE(X)                  \
    X(-1, conversion_out_of_range)              \
    X(-2, number_overflow)                      \
    X(-3, operation_out_of_range)               \
    X(-4, zero_division)                        \
    X(-5, string_corrupt)                       \
    X(-6, string_overflow)                      \
    X(-7, out_of_memory)                        \
    X(-8, string_size)                          \
    X(-10, parameter)                           \
    X(-11, array_overflow)                      \
    X(-12, subrange)

enum {
    QX5_IEC_ERR_CONVERSION_OUT_OF_RANGE = -1,
    QX5_IEC_ERR_NUMBER_OVERFLOW = -2,
    QX5_IEC_ERR_OPERATION_OUT_OF_RANGE = -3,
    QX5_IEC_ERR_ZERO_DIVISION = -4,
    QX5_IEC_ERR_STRING_CORRUPT = -5,
    QX5_IEC_ERR_STRING_OVERFLOW = -6,
    QX5_IEC_ERR_OUT_OF_MEMORY = -7,
    QX5_IEC_ERR_STRING_SIZE = -8,
    QX5_IEC_ERR_PARAMETER = -10,
    QX5_IEC_ERR_ARRAY_OVERFLOW = -11,
    QX5_IEC_ERR_SUBRANGE = -12,
};

// Counters are written under one mutex; read them with qx5_iec_error_count for a consistent value.
#define QX5_IEC_DECLARE_COUNTER(code, name) extern uint32_t qx5_on_error_counter_##name;
QX5_IEC_ERROR_TABLE(QX5_IEC_DECLARE_COUNTER)
#undef QX5_IEC_DECLARE_COUNTER

typedef int16_t (*qx5_error_handler_t)(int16_t code);

// Nothing when condition is false; else counts a known code and calls the handler with it.
void runtime_error(int condition, int16_t code);
// Installs handler (null restores the default) and returns the one it replaces.
qx5_error_handler_t on_error(qx5_error_handler_t handler);
// The initial handler: does nothing.
int16_t default_error_handler(int16_t code);
// Test builds: keeps the code in last_error_code.
int16_t regression_error_handler(int16_t code);
extern int16_t last_error_code;

// The counter of code read under the counters' mutex; 0 for a code without a counter.
uint32_t qx5_iec_error_count(int16_t code);

#endif
