// Cost of one driver call through the adapter against the simulated card:
// the software's share of an exchange that takes ~1 ms on a 100 kHz bus.
// Run: build/bench/driver/bench_driver
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "korvan.h"
#include "tavlo.h"

namespace {

bool OpenSim() {
    setenv("KORVAN_PORT", "sim", 1);
    unsetenv("KORVAN_TRACE");
    return KORVAN_Open() == 0;
}

void BM_SetpointSet(benchmark::State &state) {
    if (!OpenSim()) return state.SkipWithError(KORVAN_ErrorMessage());
    double volts = 0;
    for (auto _ : state) {
        volts = volts > 9 ? 0 : volts + 0.01;
        if (TAVLO_SetAnalogVolt(3, volts) != 0) return state.SkipWithError(KORVAN_ErrorMessage());
    }
}
BENCHMARK(BM_SetpointSet);

void BM_SetpointGet(benchmark::State &state) {
    if (!OpenSim()) return state.SkipWithError(KORVAN_ErrorMessage());
    double volts = 0;
    for (auto _ : state) {
        if (TAVLO_GetPowerVolt(2, &volts) != 0) return state.SkipWithError(KORVAN_ErrorMessage());
        benchmark::DoNotOptimize(volts);
    }
}
BENCHMARK(BM_SetpointGet);

void BM_Uptime(benchmark::State &state) {
    if (!OpenSim()) return state.SkipWithError(KORVAN_ErrorMessage());
    double seconds = 0;
    for (auto _ : state) {
        if (TAVLO_GetUptime(&seconds) != 0) return state.SkipWithError(KORVAN_ErrorMessage());
        benchmark::DoNotOptimize(seconds);
    }
}
BENCHMARK(BM_Uptime);

}  // namespace

BENCHMARK_MAIN();
