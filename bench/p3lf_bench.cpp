// Translated 3LF lines per second over a realistic mix of script lines.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "R8K2_P3LF.h"

namespace {

// Roughly the make-up of a production script: configuration, messages, commands, Lua lines.
const std::vector<std::string> kMix = {
    "[INFO CONFIG]\r\n",
    "HwType=3\r\n",
    "NetName=125\r\n",
    "; flash the main controller\r\n",
    "[COMMAND]\r\n",
    "Msg=Programming unit \"A\"\r\n",
    "BootLoader 1 2 0 AB-12\r\n",
    "ProgramFlash \\unit_a.s19\r\n",
    "UpdateFlash \\cpu0.s19 \\cpu1.s19\r\n",
    "LoadParameters PA UNIT02 \\unit_a.u01\r\n",
    "SaveParameters PA 1 10 UNIT2 \\check.u01\r\n",
    "SetVariable PAR(12) UNIT2 500\r\n",
    "CalibrationDownload 3 2 0 1 16 8 \\unit_a.cal\r\n",
    "local tries = 0\r\n",
    "-- a Lua comment\r\n",
    "\r\n",
    "RestartApplication CPU0\r\n",
    "Sleep 500\r\n",
    "End_Unit\r\n",
    "End\r\n",
};

// One context serves every line, so each translation sees the state earlier lines left, as a
// script read in order; line i % 20 of the mix is used.
void BM_TranslateMix(benchmark::State &state)
{
    R8K2_P3LF_ConvertToLuaContextStruct_t *ctx = R8K2_P3LF_CreateContext();
    // 1024-byte output per line, overwritten each call; only the result goes to DoNotOptimize.
    char dst[1024];
    size_t i = 0;
    for (auto _ : state) {
        const std::string &line = kMix[i++ % kMix.size()];
        benchmark::DoNotOptimize(R8K2_P3LF_ConvertToLua(ctx, line.c_str(), dst, sizeof dst));
    }
    // One item per line, so items per second is translated lines per second.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("lines");
    // Freed only after the loop, because every iteration shares ctx.
    R8K2_P3LF_FreeContext(ctx);
}
BENCHMARK(BM_TranslateMix);

}  // namespace
