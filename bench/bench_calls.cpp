// The operations a host calls between rounds: the snapshot rebuild on its
// own, command 801 (the snapshot as text) and a value query.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "bench_device.h"
#include "bench_inputs.h"
#include "heap_meter.h"

namespace {

using bench::BenchDevice;
using bench::CountingSink;

// A mode-1 device with no tables that has completed a round.
struct PolledDevice {
    CountingSink sink;
    BenchDevice dev;
    PolledDevice()
    {
        dev.SetHostSink(&sink);
        dev.SetDataId(1001);
        dev.ForgetSnapshot();
        bench::FeedRound(dev, 1);
    }
};

void BM_GenJsonData(benchmark::State& state)
{
    PolledDevice p;
    p.dev.GenJsonData();
    if (p.dev.jsonData_.size() != 21) {
        state.SkipWithError("the snapshot does not hold 21 members");
        return;
    }
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        p.dev.ForgetSnapshot();
        p.dev.GenJsonData();
    }
    heap.Report();
}
BENCHMARK(BM_GenJsonData);

// The call when the snapshot is already that of the last round.
void BM_GenJsonDataUnchanged(benchmark::State& state)
{
    PolledDevice p;
    p.dev.GenJsonData();
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        p.dev.GenJsonData();
    }
    heap.Report();
}
BENCHMARK(BM_GenJsonDataUnchanged);

void BM_Command801(benchmark::State& state)
{
    PolledDevice p;
    char out[4096];
    int outLen = 0;
    if (p.dev.DeviceIoControl(801, nullptr, 0, out, sizeof out, outLen) != 0 || outLen <= 2) {
        state.SkipWithError("command 801 handed out no snapshot");
        return;
    }
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        p.dev.DeviceIoControl(801, nullptr, 0, out, sizeof out, outLen);
        benchmark::DoNotOptimize(out);
    }
    heap.Report();
    state.counters["text_bytes"] = outLen;
}
BENCHMARK(BM_Command801);

// Get_Value answers every query with std::out_of_range; here with fresh
// data, so the message is "不支持变量".
void BM_GetValue(benchmark::State& state)
{
    PolledDevice p;
    const std::string name = "电压";
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(p.dev.Get_Value(0, name));
        } catch (const std::out_of_range& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
    heap.Report();
}
BENCHMARK(BM_GetValue);

} // namespace
