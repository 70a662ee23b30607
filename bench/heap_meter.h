// Reports the heap traffic of a benchmark loop as counters per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include "heap_counter.h"

namespace bench {

class HeapMeter {
public:
    // Call right before the measured loop.
    explicit HeapMeter(benchmark::State& state) : state_(state), start_(Heap()) {}

    // Call right after it: allocations (every malloc-level block, C++ or C)
    // and usable bytes per iteration.
    void Report()
    {
        const HeapCounts end = Heap();
        const auto avg = benchmark::Counter::kAvgIterations;
        state_.counters["allocs"] = benchmark::Counter(static_cast<double>(end.allocs - start_.allocs), avg);
        state_.counters["news"] = benchmark::Counter(static_cast<double>(end.news - start_.news), avg);
        state_.counters["alloc_bytes"] =
            benchmark::Counter(static_cast<double>(end.bytes - start_.bytes), avg);
    }

private:
    benchmark::State& state_;
    HeapCounts start_;
};

} // namespace bench
