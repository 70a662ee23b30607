// What the specified mechanisms cost on their own, with nothing of the
// plug-in around them: they set the floor under the figures of the round,
// the snapshot and the commands.
#include <benchmark/benchmark.h>

#include <charconv>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <json/json.h>

#include "bench_inputs.h"
#include "heap_meter.h"

namespace {

// One diagnostic line, written and flushed (to /dev/null while measuring).
void BM_Floor_LogLine(benchmark::State& state)
{
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        std::cout << "rvSize is " << 0 << std::endl;
    }
    heap.Report();
}
BENCHMARK(BM_Floor_LogLine);

// The text form of a float that alarm texts and CheckThresholdBool use.
void BM_Floor_FloatText(benchmark::State& state)
{
    float v = 245.3f;
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(boost::lexical_cast<std::string>(v));
        v += 0.25f;
    }
    heap.Report();
}
BENCHMARK(BM_Floor_FloatText);

// The same text ("%.9g") by std::to_chars with precision 9, for comparison.
void BM_Floor_FloatTextToChars(benchmark::State& state)
{
    float v = 245.3f;
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 9);
        benchmark::DoNotOptimize(std::string(text, end.ptr));
        v += 0.25f;
    }
    heap.Report();
}
BENCHMARK(BM_Floor_FloatTextToChars);

// A short text composed in a fresh string stream, as a line or a date text
// is when it is built that way.
void BM_Floor_StringStream(benchmark::State& state)
{
    unsigned n = 0;
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        std::ostringstream text;
        text << "rvSize is " << n++;
        benchmark::DoNotOptimize(text.str());
    }
    heap.Report();
}
BENCHMARK(BM_Floor_StringStream);

// The local time read that stamps every round.
void BM_Floor_LocalTime(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(boost::posix_time::second_clock::local_time());
    }
}
BENCHMARK(BM_Floor_LocalTime);

Json::Value Snapshot()
{
    Json::Value v;
    for (int i = 0; i < bench::kNumericSignalCount; ++i) {
        v[bench::kNumericSignals[i]] = 1000 + i;
    }
    v["通信速率及校验位"] = "9600bps,无校验";
    v["写编程允许"] = "禁止";
    v["更新时间"] = "2026-12-18 15:30:0";
    return v;
}

// Finding one member of the 21-member snapshot and reading it as a float.
void BM_Floor_JsonMemberRead(benchmark::State& state)
{
    const Json::Value v = Snapshot();
    int i = 0;
    for (auto _ : state) {
        const Json::Value* m = v.find(bench::kNumericSignals[i], bench::kNumericSignals[i] +
                                                                      std::char_traits<char>::length(
                                                                          bench::kNumericSignals[i]));
        benchmark::DoNotOptimize(m->asFloat());
        i = (i + 1) % bench::kNumericSignalCount;
    }
}
BENCHMARK(BM_Floor_JsonMemberRead);

// Replacing the 21 members of a built snapshot by key: the least a rebuild
// does with jsoncpp (the three texts are copied into new blocks).
void BM_Floor_JsonRebuild(benchmark::State& state)
{
    Json::Value v = Snapshot();
    int n = 0;
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        for (int i = 0; i < bench::kNumericSignalCount; ++i) {
            v[bench::kNumericSignals[i]] = n + i;
        }
        v["通信速率及校验位"] = "9600bps,无校验";
        v["写编程允许"] = "禁止";
        v["更新时间"] = "2026-12-18 15:30:0";
        ++n;
    }
    heap.Report();
}
BENCHMARK(BM_Floor_JsonRebuild);

// Json::FastWriter on the snapshot.
void BM_Floor_FastWriter(benchmark::State& state)
{
    const Json::Value v = Snapshot();
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        Json::FastWriter writer;
        benchmark::DoNotOptimize(writer.write(v));
    }
    heap.Report();
}
BENCHMARK(BM_Floor_FastWriter);

// Throwing and catching std::out_of_range with a message, as every value
// query does.
void BM_Floor_ThrowOutOfRange(benchmark::State& state)
{
    bench::HeapMeter heap(state);
    for (auto _ : state) {
        try {
            throw std::out_of_range("不支持变量");
        } catch (const std::out_of_range& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
    heap.Report();
}
BENCHMARK(BM_Floor_ThrowOutOfRange);

// An uncontended lock and unlock of a mutex.
void BM_Floor_MutexLock(benchmark::State& state)
{
    std::mutex m;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(m);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Floor_MutexLock);

} // namespace
