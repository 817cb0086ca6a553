/*
 * Checks the runtime error path. runtime_error with a true condition passes the code to the
 * installed handler, and for codes in QX5_IEC_ERROR_TABLE it also adds one to that code's counter.
 * on_error swaps handlers, and the counters must stay exact when several threads raise errors at
 * the same time.
 */
#include "qx5_iec_errors.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qx5_iec_test_support.h"

namespace {

struct CounterCase {
    int16_t code;
    uint32_t *counter;
    const char *name;
};

std::vector<CounterCase> CounterCases()
{
    std::vector<CounterCase> cases;
// The X-macro expands once per table row, into a case holding the code, the address of its counter
// variable and its name.
#define QX5_IEC_TEST_CASE(code, name) cases.push_back({code, &qx5_on_error_counter_##name, #name});
    QX5_IEC_ERROR_TABLE(QX5_IEC_TEST_CASE)
#undef QX5_IEC_TEST_CASE
    return cases;
}

TEST(IecErrors, EveryCodeCountsItsOwnCounterAndReachesTheHandler)
{
    std::vector<CounterCase> cases = CounterCases();
    // If the table changes length, this count must change with it.
    ASSERT_EQ(cases.size(), 11u);
    for (const CounterCase &c : cases) {
        iectest::ErrorRecorder recorder;
        std::vector<uint32_t> before;
        // Snapshots every counter, so the checks below prove that only the raised code's counter
        // moved, by exactly one. The counters are read both through qx5_iec_error_count and
        // through the variables themselves.
        for (const CounterCase &other : cases) before.push_back(qx5_iec_error_count(other.code));
        runtime_error(1, c.code);
        EXPECT_EQ(recorder.Take(), iectest::Raised(c.code)) << c.name;
        for (size_t i = 0; i < cases.size(); ++i) {
            uint32_t expected = before[i] + (cases[i].code == c.code ? 1u : 0u);
            EXPECT_EQ(qx5_iec_error_count(cases[i].code), expected) << c.name << " -> " << cases[i].name;
            EXPECT_EQ(*cases[i].counter, expected) << c.name << " -> " << cases[i].name;
        }
    }
}

TEST(IecErrors, FalseConditionDoesNothing)
{
    iectest::ErrorRecorder recorder;
    uint32_t before = qx5_iec_error_count(-4);
    runtime_error(0, -4);
    EXPECT_EQ(recorder.Take(), iectest::None());
    EXPECT_EQ(qx5_iec_error_count(-4), before);
}

TEST(IecErrors, CodeWithoutCounterStillReachesTheHandler)
{
    iectest::ErrorRecorder recorder;
    runtime_error(1, -9);
    runtime_error(1, -77);
    EXPECT_EQ(recorder.Take(), (std::vector<int>{-9, -77}));
    // A code outside the table reads as a count of 0.
    EXPECT_EQ(qx5_iec_error_count(-9), 0u);
}

TEST(IecErrors, OnErrorReturnsThePreviousHandler)
{
    qx5_error_handler_t original = on_error(regression_error_handler);
    EXPECT_EQ(original, &default_error_handler);
    last_error_code = 0;
    runtime_error(1, -6);
    EXPECT_EQ(last_error_code, -6);
    EXPECT_EQ(on_error(nullptr), &regression_error_handler);  // null restores the default
    runtime_error(1, -3);
    EXPECT_EQ(last_error_code, -6);  // the default handler does nothing
    EXPECT_EQ(on_error(original), &default_error_handler);
}

TEST(IecErrors, CountersStayExactUnderConcurrentErrors)
{
    const int kThreads = 4, kEach = 5000;
    uint32_t before = qx5_iec_error_count(-12);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) runtime_error(1, -12);
        });
    }
    for (std::thread &t : threads) t.join();
    // 4 threads times 5000 errors must add exactly 20000; lost updates would show up as a smaller
    // count.
    EXPECT_EQ(qx5_iec_error_count(-12), before + (uint32_t)(kThreads * kEach));
}

}  // namespace
