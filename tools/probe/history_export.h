// dds3366d-probe history export: the records of a history file as CSV, one
// line per stored record: the time it was stored, its data id, the meter's
// clock and the exact values by English name (10.504, not the plug-in's
// truncated 10), in register-map order. With --resolution and a level
// (minute, 5-minute, hour, 4-hour, day): one line per stored bucket instead.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include "history_reader.h"

namespace probe {

struct HistoryExportOptions {
    std::string history;
    std::optional<uint32_t> dataId;  // all data ids when not given
    std::optional<std::time_t> since; // rows stored at or after this time
    // Null: every record; else the buckets of this level (hostlib::kBucketLevels).
    const hostlib::BucketLevel* level = nullptr;
};

// The arguments after "history" ("export --history FILE ..."). False when
// --help was printed. Throws UsageError.
bool ParseHistoryOptions(int argc, char** argv, HistoryExportOptions& options);

// "1797625932" (seconds since the epoch), "2026-12-18" (local midnight),
// "2026-12-18 20:52", "2026-12-18T20:52:00" (local), with "Z" or "+01:00" at
// the end: that offset. Nothing for any other text.
std::optional<std::time_t> ParseTimeText(const std::string& text);

// "2026-12-18T20:52:00+01:00": local time with its offset.
std::string LocalTimeText(std::time_t t);

std::string CsvHeader();
// The header and one line of a bucket: its start, data id, level, count,
// first and last record time, gap mark, min/mean/max of each electrical
// value and first/last of each energy register, as exact decimals.
std::string BucketCsvHeader();
std::string BucketCsvLine(uint32_t dataId, const hostlib::HistoryBucket& b, const hostlib::BucketLevel& level);
// One CSV line (with its newline); empty for a record that is not a whole record.
std::string CsvLine(const hostlib::HistoryRow& row);

struct ExportCounts {
    unsigned long rows = 0;
    unsigned long skipped = 0; // rows whose record is not a whole record
};

// The header, then one line per row. A failed write throws hostlib::OutputError.
ExportCounts WriteHistoryCsv(const hostlib::HistoryReader& reader, const HistoryExportOptions& options,
                             std::ostream& out);

} // namespace probe
