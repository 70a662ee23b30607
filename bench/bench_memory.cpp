// The heap one device holds: created by the provider as the host creates
// it, configured, and after two completed rounds (snapshot built, AO report
// records copied). Counts what is still allocated then, the object itself
// included; what InitSetting and the rounds allocate and free again is not
// held and not counted.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_device.h"
#include "bench_inputs.h"
#include "dds3366d_provider.h"
#include "heap_counter.h"

namespace {

using bench::CountingSink;

enum class Config { New, Mode1Full, Mode5Full };

void Configure(SMDVDevice& dev, Config config)
{
    dev.SetDataId(1001);
    switch (config) {
    case Config::New:
        return;
    case Config::Mode1Full:
        dev.InitSetting(bench::Mode1Setting());
        bench::AddAoSettings(dev);
        break;
    case Config::Mode5Full:
        dev.InitSetting(bench::Mode5Setting(bench::Alarms::Quiet));
        break;
    }
    auto& modbus = dynamic_cast<SPModbus&>(dev);
    bench::FeedRound(modbus, 1);
    bench::FeedRound(modbus, 2);
}

void BM_DeviceHeap(benchmark::State& state, Config config)
{
    const dds3366dProvider provider;
    CountingSink sink;
    {
        // One device first, so that what the libraries allocate once per
        // process (locale, stream buffers) is not charged to the device.
        std::unique_ptr<SMDVDevice> warm(provider.create());
        warm->SetHostSink(&sink);
        Configure(*warm, config);
    }
    int64_t bytes = 0;
    int64_t blocks = 0;
    for (auto _ : state) {
        const bench::HeapCounts before = bench::Heap();
        std::unique_ptr<SMDVDevice> dev(provider.create());
        dev->SetHostSink(&sink);
        Configure(*dev, config);
        const bench::HeapCounts after = bench::Heap();
        bytes = after.liveBytes - before.liveBytes;
        blocks = after.liveBlocks - before.liveBlocks;
    }
    state.counters["heap_bytes"] = static_cast<double>(bytes);
    state.counters["heap_blocks"] = static_cast<double>(blocks);
    state.counters["heap_total"] = static_cast<double>(bytes + blocks * bench::kBlockHeader);
    state.counters["object_bytes"] = static_cast<double>(sizeof(dds3366d));
}

BENCHMARK_CAPTURE(BM_DeviceHeap, new, Config::New)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DeviceHeap, mode1_full, Config::Mode1Full)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DeviceHeap, mode5_full, Config::Mode5Full)->Unit(benchmark::kMicrosecond);

} // namespace
