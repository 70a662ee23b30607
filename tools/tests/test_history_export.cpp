// history export: a known history file (rows of two meters, one record that
// is not a whole record) as CSV, whole and filtered; the time texts --since
// takes; a file that is missing or holds no history.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "export_test_record.h"
#include "history_export.h"
#include "history_store.h"
#include "setup_error.h"
#include "support/temp_work_dir.h"
#include "support/utc_zone.h"
#include "usage_error.h"

namespace {

namespace fs = std::filesystem;

using test_support::UtcZone;

// Twelve seconds past a full minute, so that a bucket's start (20:32:00) and its first record
// (20:32:12) read differently in the expected output.
constexpr std::time_t kT0 = 1797625932; // 2026-12-18T20:32:12Z

// Meter 101: the fixed record, then the same with 10.505 A and 1234.58 kWh.
// Meter 102: a record of another meter (odd parity, programming barred).
std::vector<unsigned char> Later()
{
    // Registers 0 and 1 hold one 32-bit count, high word first: 0x0001E242 is 123458, printed as
    // 1234.58. Registers not listed come out as zero, as kRow4 shows.
    auto r = export_test::RecordOf({{0, 0x0001}, {1, 0xE242}, {7, 0}, {8, 10505}, {550, 0x0140}});
    return r;
}

// Each test gets a fresh database of four appended records in a directory of its own. The store
// that writes them is local to the constructor, so it is closed before a test opens the file with
// a reader or a second store.
class KnownHistory : public testing::Test {
protected:
    KnownHistory()
    {
        path_ = dir_ / "known.db";
        hostlib::HistoryStore store(path_);
        const auto fixed = export_test::FixedRecord();
        const auto other = export_test::RecordOf({{6, 2301}, {11, 1000}, {12, 4998}, {550, 0x0240}, {507, 2}});
        const auto later = Later();
        // Three bytes are not a whole record, yet Append takes them. It is the reading side that
        // leaves them out and counts them.
        const unsigned char shortRecord[3] = {1, 2, 3};
        EXPECT_TRUE(store.Append(kT0, 101, fixed.data(), static_cast<unsigned>(fixed.size())));
        EXPECT_TRUE(store.Append(kT0 + 30, 102, other.data(), static_cast<unsigned>(other.size())));
        EXPECT_TRUE(store.Append(kT0 + 45, 101, shortRecord, sizeof shortRecord));
        EXPECT_TRUE(store.Append(kT0 + 60, 101, later.data(), static_cast<unsigned>(later.size())));
    }

    // Opens a new reader on o.history for each call, writes the CSV to memory and returns the
    // text. The counts are handed over on request, since a test may need the text alone.
    std::string Export(const probe::HistoryExportOptions& o, probe::ExportCounts* counts = nullptr)
    {
        hostlib::HistoryReader reader(o.history);
        std::ostringstream out;
        const auto c = probe::WriteHistoryCsv(reader, o, out);
        if (counts != nullptr) {
            *counts = c;
        }
        return out.str();
    }

    // The expected texts end in +00:00, so local time must be UTC. As the first member it is set
    // up before the database is written and is destroyed last.
    UtcZone utc_;
    TempDir dir_{"history"};
    std::string path_;
};

const char* const kHeader =
    "time,data_id,meter_clock,combined_active_energy,forward_active_energy,reverse_active_energy,voltage,current,"
    "active_power,power_factor,frequency,reactive_power,apparent_power,comm_address,baud_parity,program_enable\n";
const char* const kRow1 = "2026-12-18T20:32:12+00:00,101,2026-12-18 23:07:59,1234.57,1200.05,34.52,220.7,10.504,"
                          "2.2615,-0.973,50.00,-0.0002,0.0007,3,\"9600bps,无校验\",允许\n";
const char* const kRow2 = "2026-12-18T20:32:42+00:00,102,2000-00-00 00:00:00,0.00,0.00,0.00,230.1,0.000,0.0000,"
                          "1.000,49.98,0.0000,0.0000,2,\"9600bps,奇校验\",禁止\n";
// Numbered by its place in the store: the third record is the short one and gives no row. Its
// meter clock registers are zero, which prints as 2000-00-00 00:00:00.
const char* const kRow4 = "2026-12-18T20:33:12+00:00,101,2000-00-00 00:00:00,1234.58,0.00,0.00,0.0,10.505,0.0000,"
                          "0.000,0.00,0.0000,0.0000,0,\"9600bps,无校验\",禁止\n";

TEST_F(KnownHistory, EveryRecordAsCsvWithTheExactValues)
{
    probe::HistoryExportOptions o;
    o.history = path_;
    probe::ExportCounts counts;
    EXPECT_EQ(Export(o, &counts), std::string(kHeader) + kRow1 + kRow2 + kRow4);
    EXPECT_EQ(counts.rows, 3u);
    EXPECT_EQ(counts.skipped, 1u);
}

TEST_F(KnownHistory, OneDataIdFromATimeOn)
{
    // The time limit takes in its own second: kT0 + 30 keeps the row stamped exactly then, while
    // kT0 + 1 drops the row at kT0. With no match, as for meter 7 or one second after the last
    // row, the header is still written.
    const struct {
        std::optional<uint32_t> dataId;
        std::optional<std::time_t> since;
        std::string csv;
    } cases[] = {
        {101, std::nullopt, std::string(kHeader) + kRow1 + kRow4},
        {102, std::nullopt, std::string(kHeader) + kRow2},
        {std::nullopt, kT0 + 30, std::string(kHeader) + kRow2 + kRow4},
        {101, kT0 + 1, std::string(kHeader) + kRow4},
        {7, std::nullopt, kHeader},
        {std::nullopt, kT0 + 61, kHeader},
    };
    for (const auto& c : cases) {
        probe::HistoryExportOptions o;
        o.history = path_;
        o.dataId = c.dataId;
        o.since = c.since;
        EXPECT_EQ(Export(o), c.csv) << (c.dataId ? *c.dataId : 0) << " " << (c.since ? *c.since : 0);
    }
}

// Buckets are written once a record of the next hour has come.
TEST_F(KnownHistory, BucketsAtTheChosenResolution)
{
    {
        hostlib::HistoryStore store(path_);
        const auto fixed = export_test::FixedRecord();
        // 21:32:12 falls in the next hour, which completes the buckets of the hour before. This
        // record's own minute is not in the output below, as nothing later has come to complete
        // it.
        EXPECT_TRUE(store.Append(kT0 + 3600, 101, fixed.data(), static_cast<unsigned>(fixed.size())));
    }
    probe::HistoryExportOptions o;
    o.history = path_;
    o.dataId = 101;
    o.level = hostlib::FindLevel("minute");
    // Each minute has one record of meter 101, so minimum, mean and maximum are equal; the mean is
    // printed with two more decimals, 220.700 beside 220.7. Energies give the first and last value
    // instead. With the short record at 20:32:57 left out, the gap runs from 20:32:12 to 20:33:12.
    const std::string csv = Export(o);
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "start,data_id,level,count,first_time,last_time,max_gap_s,voltage_min,voltage_mean,voltage_max,"
              "current_min,current_mean,current_max,active_power_min,active_power_mean,active_power_max,"
              "power_factor_min,power_factor_mean,power_factor_max,frequency_min,frequency_mean,frequency_max,"
              "reactive_power_min,reactive_power_mean,reactive_power_max,apparent_power_min,apparent_power_mean,"
              "apparent_power_max,combined_active_energy_first,combined_active_energy_last,"
              "forward_active_energy_first,forward_active_energy_last,reverse_active_energy_first,"
              "reverse_active_energy_last");
    // The short record between them is no record: the second minute's gap is 60 s.
    EXPECT_EQ(csv.substr(csv.find('\n') + 1),
              "2026-12-18T20:32:00+00:00,101,minute,1,2026-12-18T20:32:12+00:00,2026-12-18T20:32:12+00:00,0,"
              "220.7,220.700,220.7,10.504,10.50400,10.504,2.2615,2.261500,2.2615,-0.973,-0.97300,-0.973,"
              "50.00,50.0000,50.00,-0.0002,-0.000200,-0.0002,0.0007,0.000700,0.0007,1234.57,1234.57,"
              "1200.05,1200.05,34.52,34.52\n"
              "2026-12-18T20:33:00+00:00,101,minute,1,2026-12-18T20:33:12+00:00,2026-12-18T20:33:12+00:00,60,"
              "0.0,0.000,0.0,10.505,10.50500,10.505,0.0000,0.000000,0.0000,0.000,0.00000,0.000,"
              "0.00,0.0000,0.00,0.0000,0.000000,0.0000,0.0000,0.000000,0.0000,1234.58,1234.58,"
              "0.00,0.00,0.00,0.00\n");
    o.level = hostlib::FindLevel("day");
    EXPECT_EQ(Export(o), probe::BucketCsvHeader()) << "no whole day yet";
}

TEST_F(KnownHistory, ReadingLeavesTheFileAsItWas)
{
    const auto size = fs::file_size(path_);
    probe::HistoryExportOptions o;
    o.history = path_;
    Export(o);
    EXPECT_EQ(fs::file_size(path_), size);
    hostlib::HistoryStore store(path_);
    // The four appended records are still there, the short one included, so reading did not clear
    // it out.
    EXPECT_EQ(store.Count(), 4);
}

TEST(HistoryExport, MissingFileOrNoHistoryIsAClearError)
{
    const TempWorkDir work("history");
    const std::string& dir = work.Path();
    try {
        hostlib::HistoryReader reader("missing.db");
        ADD_FAILURE() << "a missing file was opened";
    } catch (const hostlib::SetupError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot read history missing.db: No such file or directory (working directory " + dir + ")");
    }
    // sqlite3_open creates a file that is not there, so a reader opening with it could leave a new
    // file behind.
    EXPECT_FALSE(fs::exists(fs::path(dir) / "missing.db")) << "the reader made the file";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("other.db", &db), SQLITE_OK);
    // A valid SQLite file with a table of its own, so the refusal below is about what the database
    // holds and not about a broken file.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE readings (x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    try {
        hostlib::HistoryReader reader("other.db");
        ADD_FAILURE() << "a file without history was taken";
    } catch (const hostlib::SetupError& e) {
        EXPECT_NE(std::string(e.what()).find("history other.db holds no history"), std::string::npos) << e.what();
    }

}

// Every stored level is a resolution, by its name; anything else is refused.
TEST(HistoryExport, ResolutionsAreRawAndEveryLevel)
{
    const auto parse = [](const char* resolution) {
        std::vector<std::string> args = {"history", "export", "--history", "h.db", "--resolution", resolution};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        probe::HistoryExportOptions o;
        probe::ParseHistoryOptions(static_cast<int>(argv.size()), argv.data(), o);
        return o.level;
    };
    EXPECT_EQ(parse("raw"), nullptr);
    for (const hostlib::BucketLevel& level : hostlib::kBucketLevels) {
        // Addresses are compared: the option must point at the entry of kBucketLevels itself, not
        // at a copy. Raw has no entry there and leaves the pointer null.
        EXPECT_EQ(parse(level.name), &level) << level.name;
    }
    EXPECT_THROW(parse("week"), tools::UsageError);
}

TEST(HistoryExport, TimeTextsOfSince)
{
    // Texts without an offset are taken as local time, so the zone must be fixed for the results
    // to hold.
    UtcZone utc;
    // A date alone means midnight, 73932 s before kT0, and missing seconds count as 0. An offset
    // is taken off: 21:32:12+01:00 and 19:02:12-01:30 are both 20:32:12 UTC. Month 13, hour 25 and
    // an offset without its colon give no time instead of being rolled over or guessed.
    const struct {
        const char* text;
        std::optional<std::time_t> t;
    } cases[] = {
        {"1797625932", kT0},
        {"2026-12-18", kT0 - (20 * 3600 + 32 * 60 + 12)},
        {"2026-12-18 20:32", kT0 - 12},
        {"2026-12-18T20:32:12", kT0},
        {"2026-12-18T20:32:12Z", kT0},
        {"2026-12-18T21:32:12+01:00", kT0},
        {"2026-12-18T19:02:12-01:30", kT0},
        {"2026-13-01", std::nullopt},
        {"2026-12-18T25:00", std::nullopt},
        {"2026-12-18T20:32:12+0100", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe::ParseTimeText(c.text), c.t) << c.text;
    }
    EXPECT_EQ(probe::LocalTimeText(kT0), "2026-12-18T20:32:12+00:00");
}

} // namespace
