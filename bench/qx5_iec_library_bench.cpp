// The IEC function library on the paths a display cycle takes: numbers printed into temporary
// strings, texts joined and compared, numbers read back, and the cycle's strings freed.
#include <benchmark/benchmark.h>

#include "qx5_iec_compare.h"
#include "qx5_iec_convert.h"
#include "qx5_iec_strings.h"

namespace {

// Each timed cycle joins per_cycle texts of the form label, number, " %" and then frees the
// cycle's temporary strings in one call, so the free's cost is spread over the texts made before
// it. The label is moved into its own 32-character storage and the temporaries are freed before
// timing starts.
static void BM_PrintJoinAndFree(benchmark::State &state)
{
    STRING1_STORAGE<32> label = {};
    label.s.maximum_length = 32;
    MOVE_STRING(&label.s, qx5_iec_new_string("Progress: ", 10));
    qx5_free_temporary_strings();
    const int per_cycle = (int)state.range(0);
    DINT value = 0;
    for (auto _ : state) {
        for (int i = 0; i < per_cycle; ++i) {
            // DINT_TO_STRING and qx5_iec_new_string make new temporaries on every pass, and none
            // of them are freed until the call after the inner loop; with Arg 64, one free handles
            // 64 joins.
            STRING1 *text = CONCAT_STRING(3, &label.s, DINT_TO_STRING(value++), qx5_iec_new_string(" %", 2));
            benchmark::DoNotOptimize(text);
        }
        qx5_free_temporary_strings();
    }
    // Items are joined texts rather than cycles, so the per-text cost of Arg 1 and Arg 64 can be
    // compared directly.
    state.SetItemsProcessed(state.iterations() * per_cycle);
}
BENCHMARK(BM_PrintJoinAndFree)->Arg(1)->Arg(64);

static void BM_ReadNumbers(benchmark::State &state)
{
    // The texts are made once, outside the loop, so only the reading is timed; the second one has
    // leading blanks before the most negative DINT.
    STRING1 *texts[] = {qx5_iec_new_string("12345", 5), qx5_iec_new_string("  -2147483648", 13),
                        qx5_iec_new_string("2.5e3", 5)};
    for (auto _ : state) {
        benchmark::DoNotOptimize(STRING_TO_DINT(texts[0]));
        benchmark::DoNotOptimize(STRING_TO_DINT(texts[1]));
        benchmark::DoNotOptimize(STRING_TO_LREAL(texts[2]));
    }
    qx5_free_temporary_strings();
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_ReadNumbers);

static void BM_CompareTexts(benchmark::State &state)
{
    STRING1 *a = qx5_iec_new_string("marlin_vela_script_a.3lf", 24);
    STRING1 *b = qx5_iec_new_string("marlin_vela_script_b.3lf", 24);
    for (auto _ : state) {
        // The names differ in only one character, near the end, so both comparisons walk almost
        // the whole text.
        benchmark::DoNotOptimize(LT_STRING_2(a, b));
        benchmark::DoNotOptimize(EQ_STRING_N(2, a, b));
    }
    qx5_free_temporary_strings();
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_CompareTexts);

}  // namespace
