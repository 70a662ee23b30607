// The history's size and writes (tools/hostlib/history/history_store.h), with the
// default retention:
//
//   BM_FillYears/N   one meter every 5 s for N simulated years (10: the
//                    whole figure; 0.1 in the tests), written through the
//                    store an hour at a time: bytes on disk per meter, and
//                    bytes per raw record with its key.
//   BM_Writes/M      M meters every 5 s, flushed once a simulated second as
//                    the collector does (each flush synced): bytes written
//                    to the disk per meter-round (write_bytes of
//                    /proc/self/io, WAL and checkpoints) against the bytes
//                    the file grows by.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history_reader.h"
#include "history_store.h"
#include "register_codec.h"
#include "week_history.h"

namespace {

constexpr int64_t kStart = 1'767'225'600; // 2026-01-01 00:00 UTC
constexpr int64_t kStepS = 5;

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/dds3366d-history-bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::abort();
        }
        path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

int64_t FileBytes(const std::string& path)
{
    int64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        struct stat st {};
        if (stat((path + suffix).c_str(), &st) == 0) {
            total += st.st_size;
        }
    }
    return total;
}

// Folds the WAL into the file, so that its size is what is kept.
void Checkpoint(const std::string& path)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

double Query(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    double v = 0;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        v = sqlite3_column_double(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

int64_t WriteBytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") {
            return value;
        }
    }
    return -1;
}

void BM_FillYears(benchmark::State& state)
{
    setenv("TZ", "UTC0", 1);
    const double years = static_cast<double>(state.range(0)) / 10.0;
    const auto rounds = static_cast<int64_t>(years * 365 * 86400 / kStepS);
    for (auto _ : state) {
        TempDir dir;
        const std::string file = dir.path + "/history.db";
        hostlib::HistoryOptions o;
        o.flushMs = 0;
        // A day of records made once, each day's energy counted on from the last.
        constexpr int64_t kPerDay = 86400 / kStepS;
        std::vector<std::vector<unsigned char>> day;
        std::vector<double> dayKwh;
        double kwh = 0;
        for (int64_t i = 0; i < kPerDay; ++i) {
            const int64_t t = kStart + i * kStepS;
            kwh += page_test::PowerAt(t) * kStepS / 3600.0;
            day.push_back(page_test::RecordAt(t, 1, 0));
            dayKwh.push_back(kwh);
        }
        const auto energyAt = [&](int64_t i) {
            return 100000 + std::llround((static_cast<double>(i / kPerDay) * kwh + dayKwh[i % kPerDay]) * 100);
        };
        const int64_t forward = 8; // the register pairs of the combined and forward energy
        {
            hostlib::HistoryStore store(file, o);
            for (int64_t i = 0; i < rounds; ++i) {
                const int64_t t = kStart + i * kStepS;
                std::vector<unsigned char>& r = day[static_cast<std::size_t>(i % kPerDay)];
                const auto e = static_cast<uint32_t>(energyAt(i));
                for (int64_t at : {forward - 4, forward}) {
                    dds::StoreWord(r.data(), static_cast<std::size_t>(at), static_cast<uint16_t>(e >> 16));
                    dds::StoreWord(r.data(), static_cast<std::size_t>(at + 2), static_cast<uint16_t>(e & 0xFFFF));
                }
                store.Append(static_cast<std::time_t>(t), 1, r.data(), static_cast<unsigned>(r.size()));
                if (i % 720 == 719 && !store.Flush()) {
                    state.SkipWithError("a flush failed");
                    return;
                }
            }
            store.Flush();
        }
        Checkpoint(file);
        const double bytes = static_cast<double>(FileBytes(file));
        double raw = 0;
        hostlib::HistoryReader(file).ForEach(1u, std::nullopt, [&](const hostlib::HistoryRow&) { ++raw; });
        state.counters["years"] = years;
        state.counters["MB_per_meter"] = bytes / 1e6;
        state.counters["raw_records"] = raw;
        state.counters["raw_minute_rows"] = Query(file, "SELECT COUNT(*) FROM raw_minute");
        state.counters["minute_rows"] = Query(file, "SELECT COUNT(*) FROM aggregate WHERE level = 60");
        state.counters["hour_rows"] = Query(file, "SELECT COUNT(*) FROM aggregate WHERE level = 3600");
        state.counters["day_rows"] = Query(file, "SELECT COUNT(*) FROM aggregate WHERE level = 86400");
        // The raw table's pages (its keys included) per record; dbstat where SQLite has it.
        const double rawBytes = Query(file, "SELECT SUM(pgsize) FROM dbstat WHERE name = 'raw_minute'");
        if (rawBytes > 0 && raw > 0) {
            state.counters["B_per_raw_record"] = rawBytes / raw;
        }
        const double aggBytes = Query(file, "SELECT SUM(pgsize) FROM dbstat WHERE name = 'aggregate'");
        const double aggRows = Query(file, "SELECT COUNT(*) FROM aggregate");
        if (aggBytes > 0 && aggRows > 0) {
            state.counters["B_per_bucket"] = aggBytes / aggRows;
        }
    }
}

void BM_Writes(benchmark::State& state)
{
    setenv("TZ", "UTC0", 1);
    const auto meters = static_cast<uint32_t>(state.range(0));
    constexpr int64_t kSeconds = 4 * 3600; // simulated
    for (auto _ : state) {
        TempDir dir;
        const std::string file = dir.path + "/history.db";
        hostlib::HistoryOptions o;
        o.flushMs = 0;
        // A day of history first, so that the file is past its first pages.
        for (uint32_t m = 1; m <= meters; ++m) {
            page_test::FillHistory(file, m, kStart - kStepS, 86400, kStepS);
        }
        Checkpoint(file);
        const int64_t sizeBefore = FileBytes(file);
        const int64_t writtenBefore = WriteBytes();
        int64_t rounds = 0;
        {
            hostlib::HistoryStore store(file, o);
            for (int64_t s = 0; s < kSeconds; ++s) {
                const int64_t t = kStart + s;
                for (uint32_t m = 1; m <= meters; ++m) {
                    // Meters spread over the 5 s of a round.
                    if ((t + m) % kStepS == 0) {
                        const auto r = page_test::RecordAt(t, m, 100000 + s);
                        store.Append(static_cast<std::time_t>(t), m, r.data(), static_cast<unsigned>(r.size()));
                        ++rounds;
                    }
                }
                store.Flush();
            }
        }
        Checkpoint(file);
        const int64_t written = WriteBytes() - writtenBefore;
        const int64_t grown = FileBytes(file) - sizeBefore;
        state.counters["meter_rounds"] = static_cast<double>(rounds);
        state.counters["written_B_per_round"] = static_cast<double>(written) / static_cast<double>(rounds);
        state.counters["stored_B_per_round"] = static_cast<double>(grown) / static_cast<double>(rounds);
        state.counters["amplification"] = grown > 0 ? static_cast<double>(written) / static_cast<double>(grown) : 0;
    }
}

} // namespace

BENCHMARK(BM_FillYears)->Arg(1)->Arg(100)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Writes)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
