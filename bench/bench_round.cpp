// A full poll round: RefreshStatus, the 20 replies, and the RoundDone that
// the last one ends in, with new register values every round so that the
// snapshot is rebuilt. Once per table configuration, and per device when one
// process holds many devices.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_device.h"
#include "bench_inputs.h"
#include "heap_counter.h"
#include "heap_meter.h"

namespace {

using bench::Alarms;
using bench::BenchDevice;
using bench::CountingSink;

enum class Setup { Mode1Empty, Mode1Full, Mode5Empty, Mode5Quiet, Mode5Standing };

constexpr unsigned int kDataId = 1001;

void Configure(BenchDevice& dev, Setup setup)
{
    dev.SetDataId(kDataId);
    switch (setup) {
    case Setup::Mode1Empty:
        break;  // a new device is in mode 1 with an empty AI table
    case Setup::Mode1Full:
        dev.InitSetting(bench::Mode1Setting());
        bench::AddAoSettings(dev);
        break;
    case Setup::Mode5Empty:
        dev.InitSetting(bench::NoCheckSetting(5));
        break;
    case Setup::Mode5Quiet:
        dev.InitSetting(bench::Mode5Setting(Alarms::Quiet));
        break;
    case Setup::Mode5Standing:
        dev.InitSetting(bench::Mode5Setting(Alarms::Standing));
        break;
    }
}

std::size_t ExpectedEntries(Setup setup)
{
    switch (setup) {
    case Setup::Mode1Full:
        return bench::kNumericSignalCount;
    case Setup::Mode5Quiet:
    case Setup::Mode5Standing:
        return 4 * bench::kNumericSignalCount;
    default:
        return 0;
    }
}

// Checks that the device was configured and completes rounds; reports why not.
bool Ready(benchmark::State& state, BenchDevice& dev, CountingSink& sink, Setup setup)
{
    if (dev.CheckedEntries() != ExpectedEntries(setup)) {
        state.SkipWithError(("the settings loaded " + std::to_string(dev.CheckedEntries()) +
                             " table entries, not " + std::to_string(ExpectedEntries(setup)))
                                .c_str());
        return false;
    }
    const std::string fault = bench::CheckRound(dev, sink);
    if (!fault.empty()) {
        state.SkipWithError(fault.c_str());
        return false;
    }
    // Settle: AO entries copied, the snapshot built, alarm states reached.
    for (uint32_t r = 0; r < 4; ++r) {
        dev.ForgetSnapshot();
        bench::FeedRound(dev, r);
    }
    return true;
}

void BM_Round(benchmark::State& state, Setup setup)
{
    CountingSink sink;
    BenchDevice dev;
    dev.SetHostSink(&sink);
    Configure(dev, setup);
    if (!Ready(state, dev, sink, setup)) {
        return;
    }
    uint32_t round = 100;
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        dev.ForgetSnapshot();
        bench::FeedRound(dev, ++round);
    }
    heap.Report();
    state.counters["entries"] = static_cast<double>(dev.CheckedEntries());
}

BENCHMARK_CAPTURE(BM_Round, mode1_empty, Setup::Mode1Empty)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Round, mode1_ai18_ao, Setup::Mode1Full)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Round, mode5_empty, Setup::Mode5Empty)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Round, mode5_quiet72, Setup::Mode5Quiet)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Round, mode5_standing72, Setup::Mode5Standing)->Unit(benchmark::kMicrosecond);

// Many devices in one process, each fully configured; every iteration is the
// round of the next device in turn, so with many devices each round finds
// its device cold in the caches, as on a unit that polls a long bus.
struct Pool {
    int mode = 0;
    int count = 0;
    CountingSink sink;
    std::vector<std::unique_ptr<BenchDevice>> devices;
    double heapPerDevice = 0;
    std::string fault;
};

Pool& PoolFor(int mode, int count)
{
    static std::unique_ptr<Pool> pool;
    if (pool && pool->mode == mode && pool->count == count) {
        return *pool;
    }
    pool.reset();
    pool = std::make_unique<Pool>();
    pool->mode = mode;
    pool->count = count;
    const Setup setup = mode == 1 ? Setup::Mode1Full : Setup::Mode5Quiet;
    const bench::HeapCounts before = bench::Heap();
    pool->devices.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto dev = std::make_unique<BenchDevice>();
        dev->SetHostSink(&pool->sink);
        Configure(*dev, setup);
        if (dev->CheckedEntries() != ExpectedEntries(setup)) {
            pool->fault = "the settings loaded no table";
        }
        dev->ForgetSnapshot();
        bench::FeedRound(*dev, 1);
        pool->devices.push_back(std::move(dev));
    }
    const bench::HeapCounts after = bench::Heap();
    const double bytes = static_cast<double>(after.liveBytes - before.liveBytes) +
                         static_cast<double>(after.liveBlocks - before.liveBlocks) * bench::kBlockHeader;
    pool->heapPerDevice = bytes / count;
    if (pool->fault.empty()) {
        pool->fault = bench::CheckRound(*pool->devices.front(), pool->sink);
    }
    return *pool;
}

void BM_RoundPerDevice(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    Pool& pool = PoolFor(mode, count);
    if (!pool.fault.empty()) {
        state.SkipWithError(pool.fault.c_str());
        return;
    }
    std::size_t next = 0;
    uint32_t round = 100;
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        BenchDevice& dev = *pool.devices[next];
        if (++next == pool.devices.size()) {
            next = 0;
            ++round;
        }
        dev.ForgetSnapshot();
        bench::FeedRound(dev, round);
    }
    heap.Report();
    state.counters["heap_per_device"] = pool.heapPerDevice;
}

BENCHMARK(BM_RoundPerDevice)
    ->ArgNames({"mode", "devices"})
    ->ArgsProduct({{1, 5}, {1, 100, 1000, 10000}})
    ->Unit(benchmark::kMicrosecond);

} // namespace
