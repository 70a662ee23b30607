// The live page's history answers over a week of 5 s rounds (about 120,000
// records per meter): /api/history for an hour, a day and a week, with one
// meter in the file and with four (the (data_id, time) key keeps the others
// out of the read); /api/energy per hour over a week; the thinning alone in
// memory; /api/state of a site of 16 meters. BM_Year*: a year of 5 s rounds
// of four meters at the default retention (the file takes minutes to fill:
// scripts/test-page.sh leaves them out), the week and the year answers.
// DDS3366D_BENCH_YEAR_FILE names a file to keep that year in: filled there
// when missing, reused by the next runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "export_test_record.h"
#include "page_api.h"
#include "page_state.h"
#include "series_thinning.h"
#include "week_history.h"

namespace {

constexpr int64_t kNow = 1'800'059'400;
constexpr int64_t kWeek = 7 * 86400;

hostlib::WallTime Now()
{
    return {std::chrono::system_clock::time_point(std::chrono::seconds(kNow)), "2027-01-16T00:30:00.000+00:00"};
}

// History files made once per run: one meter's week, and four meters' weeks.
class Files {
public:
    static Files& Get()
    {
        static Files files;
        return files;
    }
    std::string one, four;
    // Four meters' year, made when first asked for.
    const std::string& Year()
    {
        if (year_.empty()) {
            const char* kept = std::getenv("DDS3366D_BENCH_YEAR_FILE");
            year_ = kept != nullptr && *kept != '\0' ? kept : dir_ + "/year.db";
            if (std::filesystem::exists(year_)) {
                return year_;
            }
            // Filled under another name: a run stopped half way leaves no
            // half year to be taken for a whole one.
            const std::string part = year_ + ".part";
            std::filesystem::remove(part);
            for (uint32_t id = 11; id <= 14; ++id) {
                page_test::FillHistory(part, id, kNow, 365 * 86400, 5);
            }
            std::filesystem::rename(part, year_);
        }
        return year_;
    }

private:
    Files()
    {
        char tmpl[] = "/tmp/dds3366d-page-bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::abort();
        }
        dir_ = tmpl;
        one = dir_ + "/one.db";
        four = dir_ + "/four.db";
        page_test::FillHistory(one, 11, kNow, kWeek, 5);
        for (uint32_t id = 11; id <= 14; ++id) {
            page_test::FillHistory(four, id, kNow, kWeek, 5);
        }
    }
    ~Files()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
    std::string year_;
};

std::vector<page::PageMeter> Meters()
{
    return {{"m1", "line1", 11, 5}, {"m2", "line1", 12, 5}, {"m3", "line1", 13, 5}, {"m4", "line1", 14, 5}};
}

void History(benchmark::State& state, const std::string& file, const char* window)
{
    setenv("TZ", "UTC0", 1);
    page::PageState site(true);
    const page::PageApi api(site, Meters(), file, Now);
    const hostlib::HttpQuery q{{{"meter", "m1"}, {"window", window}, {"limit", "1000"}}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        const hostlib::HttpAnswer a = api.History(q);
        if (a.status != 200) {
            state.SkipWithError(a.body.c_str());
            return;
        }
        bytes = a.body.size();
        benchmark::DoNotOptimize(a.body.data());
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_HistoryWeek(benchmark::State& s) { History(s, Files::Get().one, "week"); }
void BM_HistoryWeekFourMetersInFile(benchmark::State& s) { History(s, Files::Get().four, "week"); }
void BM_HistoryDay(benchmark::State& s) { History(s, Files::Get().one, "day"); }
void BM_HistoryHour(benchmark::State& s) { History(s, Files::Get().one, "hour"); }
void BM_YearFileHistoryWeek(benchmark::State& s) { History(s, Files::Get().Year(), "week"); }
void BM_YearFileHistoryYear(benchmark::State& s) { History(s, Files::Get().Year(), "year"); }

void BM_EnergyWeekPerHour(benchmark::State& state)
{
    setenv("TZ", "UTC0", 1);
    page::PageState site(true);
    const page::PageApi api(site, Meters(), Files::Get().one, Now);
    const hostlib::HttpQuery q{{{"meter", "m1"}, {"window", "week"}, {"per", "hour"}}};
    for (auto _ : state) {
        const hostlib::HttpAnswer a = api.Energy(q);
        benchmark::DoNotOptimize(a.body.data());
    }
}

// The thinning alone: a week of samples in memory into 1000 points.
void BM_ThinningWeek(benchmark::State& state)
{
    std::vector<page::Sample> samples;
    for (int64_t t = kNow - kWeek; t <= kNow; t += 5) {
        page::Sample s;
        s.time = t;
        s.values = {230.0 + static_cast<double>(t % 40) / 10, 10.0, 2.3, 50.0};
        samples.push_back(s);
    }
    for (auto _ : state) {
        page::SeriesThinner thinner(kNow - kWeek, kNow, 1000, 15);
        for (const auto& s : samples) {
            thinner.Add(s);
        }
        benchmark::DoNotOptimize(thinner.Finish());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples.size()));
}

void BM_StateSixteenMeters(benchmark::State& state)
{
    page::PageState site(true);
    Json::Value events(Json::arrayValue);
    for (int i = 0; i < 16; ++i) {
        const hostlib::ExportMeter m{"meter-" + std::to_string(i), "line" + std::to_string(i / 4), i % 4 + 1,
                                     static_cast<unsigned>(100 + i)};
        site.MeterAdded(m);
        site.RoundCompleted(m, Now(), export_test::FixedRecord(), Json::Value(), events, {});
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(site.Render(Now()));
    }
}

} // namespace

BENCHMARK(BM_HistoryWeek)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryWeekFourMetersInFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryDay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryHour)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YearFileHistoryWeek)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YearFileHistoryYear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnergyWeekPerHour)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThinningWeek)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateSixteenMeters)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
