// InitSetting with every signal: mode 1 reads the INI file of the scratch
// directory (search, read, AI dump), mode 5 loads every signal into all four
// threshold groups.
#include <benchmark/benchmark.h>

#include "bench_device.h"
#include "bench_inputs.h"
#include "heap_meter.h"

namespace {

using bench::BenchDevice;
using bench::CountingSink;

void RunInitSetting(benchmark::State& state, const Json::Value& setting, std::size_t entries)
{
    CountingSink sink;
    BenchDevice dev;
    dev.SetHostSink(&sink);
    dev.SetDataId(1001);
    dev.InitSetting(setting);
    if (dev.CheckedEntries() != entries) {
        state.SkipWithError("the settings did not fill the tables");
        return;
    }
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(dev.InitSetting(setting));
    }
    heap.Report();
    state.counters["entries"] = static_cast<double>(dev.CheckedEntries());
}

void BM_InitSetting(benchmark::State& state, int mode)
{
    if (mode == 1) {
        RunInitSetting(state, bench::Mode1Setting(), bench::kNumericSignalCount);
    } else {
        RunInitSetting(state, bench::Mode5Setting(bench::Alarms::Quiet), 4 * bench::kNumericSignalCount);
    }
}
BENCHMARK_CAPTURE(BM_InitSetting, mode1_ini, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_InitSetting, mode5_json, 5)->Unit(benchmark::kMicrosecond);

} // namespace
