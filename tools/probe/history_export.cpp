/*
 * Turns the rows or buckets a history reader hands over into CSV text, and parses the command line
 * that selects them. ParseHistoryOptions fills the options, with ParseTimeText for the start time;
 * WriteHistoryCsv then writes one header and gives the reader a callback that formats and writes a
 * line for each item. The header and line builders walk the columns separately, so a change to the
 * columns or their order has to be made in both. Times go out as local time with an offset, a form
 * ParseTimeText also reads.
 */
#include "history_export.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "closest_name.h"
#include "command_line.h"
#include "exact_values.h"
#include "export_units.h"
#include "register_map.h"
#include "round_output.h"

namespace probe {

namespace {

// The register-map values the CSV carries: all but the clock registers,
// which make up the meter_clock column.
bool InCsv(const dds::RegisterEntry& e)
{
    // A metric without an export unit is kept; only a unit of kind Clock takes it out. CsvHeader
    // and CsvLine both ask here, which keeps names and values in step.
    const hostlib::ExportUnit* unit = hostlib::FindExportUnit(e.metric);
    return unit == nullptr || unit->kind != hostlib::ExportKind::Clock;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: 5" goes out as "5""".
std::string CsvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    for (char c : text) {
        out += c == '"' ? "\"\"" : std::string(1, c);
    }
    return out + "\"";
}

// False when the span runs past the end, so callers may ask before they know the text's length.
// Signs and spaces fail too, which atoi in Number would let through.
bool Digits(const std::string& t, std::size_t at, std::size_t n)
{
    if (at + n > t.size()) {
        return false;
    }
    for (std::size_t i = at; i < at + n; ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return false;
        }
    }
    return true;
}

// Needs a span already checked with Digits: substr throws when at lies past the end, and atoi
// gives 0 for text that is no number.
int Number(const std::string& t, std::size_t at, std::size_t n) { return std::atoi(t.substr(at, n).c_str()); }

} // namespace

// Tries plain seconds first, then a date with an optional time and zone. The index at moves past
// each part read, so what is left in the end must be nothing or exactly a zone.
std::optional<std::time_t> ParseTimeText(const std::string& text)
{
    // Up to 12 digits and nothing else are epoch seconds, so 20261218 is a number of seconds here,
    // not a date. The limit also keeps strtoll from overflowing.
    if (!text.empty() && text.size() <= 12 && Digits(text, 0, text.size())) {
        return static_cast<std::time_t>(std::strtoll(text.c_str(), nullptr, 10));
    }
    // YYYY-MM-DD
    if (!Digits(text, 0, 4) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2) || text[7] != '-' ||
        !Digits(text, 8, 2)) {
        return std::nullopt;
    }
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11.
    tm.tm_year = Number(text, 0, 4) - 1900;
    tm.tm_mon = Number(text, 5, 2) - 1;
    tm.tm_mday = Number(text, 8, 2);
    std::size_t at = 10;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        // HH:MM[:SS]
        if (!Digits(text, at + 1, 2) || text.size() < at + 6 || text[at + 3] != ':' || !Digits(text, at + 4, 2)) {
            return std::nullopt;
        }
        tm.tm_hour = Number(text, at + 1, 2);
        tm.tm_min = Number(text, at + 4, 2);
        // From 10, the T or space, HH:MM takes the index to 16; a colon there means seconds
        // follow, and they take it to 19.
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!Digits(text, at + 1, 2)) {
                return std::nullopt;
            }
            tm.tm_sec = Number(text, at + 1, 2);
            at += 3;
        }
    }
    // mktime and timegm carry a field that is too large over into the next unit instead of
    // failing, so a month 13 has to be refused here. Second 60 passes, as in a leap second.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60) {
        return std::nullopt;
    }
    if (at == text.size()) {
        // No zone means local time; -1 leaves it to mktime to find out whether daylight saving
        // applies on that date.
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        return t == static_cast<std::time_t>(-1) ? std::nullopt : std::optional<std::time_t>(t);
    }
    long offset = 0;
    if (text[at] == 'Z' && at + 1 == text.size()) {
        offset = 0;
    } else if ((text[at] == '+' || text[at] == '-') && text.size() == at + 6 && Digits(text, at + 1, 2) &&
               text[at + 3] == ':' && Digits(text, at + 4, 2)) {
        // The offset says how far the written time is ahead of UTC, so it is subtracted below:
        // 20:52 with +01:00 gives 3600 and ends as 19:52 UTC.
        offset = (text[at] == '-' ? -1 : 1) * (Number(text, at + 1, 2) * 3600L + Number(text, at + 4, 2) * 60L);
    } else {
        return std::nullopt;
    }
    // timegm reads the fields as UTC, so the host's own zone plays no part once the text names an
    // offset.
    return static_cast<std::time_t>(timegm(&tm) - offset);
}

std::string LocalTimeText(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    // The sign is printed apart from the digits, as dividing a negative offset would put a minus
    // in both parts or lose it from a zero hour: -12600 gives 12600, then 3 and 30, printed as
    // -03:30.
    const long magnitude = offset < 0 ? -offset : offset;
    char zone[40];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    return std::string(text) + zone;
}

std::string CsvHeader()
{
    std::string line = "time,data_id,meter_clock";
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        if (InCsv(dds::kRegisterMap[i])) {
            line += std::string(",") + dds::kRegisterMap[i].metric;
        }
    }
    return line + "\n";
}

std::string CsvLine(const hostlib::HistoryRow& row)
{
    const std::vector<hostlib::ExactValue> values = hostlib::DecodeExactValues(row.record.data(), row.record.size());
    // The empty line makes WriteHistoryCsv count the row as skipped instead of writing it.
    if (values.empty()) {
        return {};
    }
    std::string line = LocalTimeText(row.time) + "," + std::to_string(row.dataId) + "," +
                       CsvField(hostlib::MeterClockText(values));
    // The values carry no names in the line, so they must arrive in the order CsvHeader lists
    // them, that of the register map.
    for (const auto& v : values) {
        if (InCsv(*v.entry)) {
            line += "," + CsvField(v.text);
        }
    }
    return line + "\n";
}

std::string BucketCsvHeader()
{
    std::string line = "start,data_id,level,count,first_time,last_time,max_gap_s";
    for (std::size_t i = 0; i < hostlib::kSpreadCount + hostlib::kCounterCount; ++i) {
        const hostlib::BucketColumn& c = hostlib::kBucketColumns[i];
        const std::string m = c.metric;
        // A spread takes three columns and a counter two; BucketCsvLine has to write as many
        // values for the same entry.
        line += c.kind == hostlib::BucketKind::Spread ? "," + m + "_min," + m + "_mean," + m + "_max"
                                                      : "," + m + "_first," + m + "_last";
    }
    return line + "\n";
}

std::string BucketCsvLine(uint32_t dataId, const hostlib::HistoryBucket& b, const hostlib::BucketLevel& level)
{
    std::string line = LocalTimeText(static_cast<std::time_t>(b.start)) + "," + std::to_string(dataId) + "," +
                       level.name + "," + std::to_string(b.count) + "," +
                       LocalTimeText(static_cast<std::time_t>(b.firstTime)) + "," +
                       LocalTimeText(static_cast<std::time_t>(b.lastTime)) + "," + std::to_string(b.maxGapS);
    for (std::size_t i = 0; i < hostlib::kSpreadCount + hostlib::kCounterCount; ++i) {
        int decimals = 0;
        hostlib::NumericEntry(hostlib::kBucketColumns[i].metric, &decimals);
        // Here the kind is told by position, in the header by the column's kind, so kBucketColumns
        // must list the spreads first and the counters after them.
        if (i < hostlib::kSpreadCount) {
            // The mean with two digits more than the meter's, rounded half away from zero.
            const double scale = hostlib::Power10(2);
            // The sum is in units of the meter's last digit. With one decimal, a sum of 7 over 3
            // records gives 700 / 3 = 233.3, rounded to 233 and written with three decimals. The
            // count must not be 0.
            const auto mean = static_cast<int64_t>(
                std::llround(static_cast<double>(b.sum[i]) * scale / static_cast<double>(b.count)));
            line += "," + hostlib::DecimalText(b.min[i], decimals) + "," + hostlib::DecimalText(mean, decimals + 2) +
                    "," + hostlib::DecimalText(b.max[i], decimals);
        } else {
            // first and last hold counters only, so their index starts again at 0 after the
            // spreads.
            const std::size_t k = i - hostlib::kSpreadCount;
            line += "," + hostlib::DecimalText(b.first[k], decimals) + "," + hostlib::DecimalText(b.last[k], decimals);
        }
    }
    return line + "\n";
}

ExportCounts WriteHistoryCsv(const hostlib::HistoryReader& reader, const HistoryExportOptions& options,
                             std::ostream& out)
{
    ExportCounts counts;
    const auto write = [&out](const std::string& text) {
        // Cleared so that the message can't name an error left over from an earlier call.
        errno = 0;
        out << text;
        if (!out) {
            throw hostlib::OutputError(std::string("standard output: ") +
                                       (errno != 0 ? std::strerror(errno) : "write failed"));
        }
    };
    if (options.level != nullptr) {
        // Written before the reader is asked, so a selection without buckets still gives the
        // column names.
        write(BucketCsvHeader());
        reader.ForEachBucket(*options.level, options.dataId, options.since,
                             [&](uint32_t dataId, const hostlib::HistoryBucket& b) {
                                 write(BucketCsvLine(dataId, b, *options.level));
                                 ++counts.rows;
                             });
        out.flush();
        if (!out) {
            throw hostlib::OutputError("standard output: write failed");
        }
        return counts;
    }
    write(CsvHeader());
    reader.ForEach(options.dataId, options.since, [&](const hostlib::HistoryRow& row) {
        const std::string line = CsvLine(row);
        if (line.empty()) {
            ++counts.skipped;
            return;
        }
        write(line);
        ++counts.rows;
    });
    // The stream may hold text back, and a full disk or closed pipe can then show only at this
    // flush; without the second test the counts would be returned as if all was written.
    out.flush();
    if (!out) {
        throw hostlib::OutputError("standard output: write failed");
    }
    return counts;
}

bool ParseHistoryOptions(int argc, char** argv, HistoryExportOptions& o)
{
    CLI::App app{"dds3366d-probe history: the records of a history file", "dds3366d-probe history"};
    app.require_subcommand(1);
    CLI::App* exp = app.add_subcommand(
        "export", "CSV of the stored records: time, data id, meter clock and the exact values by English name");
    exp->add_option("--history", o.history, "SQLite history file written by the probe or the collector")->required();
    unsigned long dataId = 0;
    auto* id = exp->add_option("--data-id", dataId, "only this data id (default: all)")
                   ->check(tools::WholeNumberFrom(0, 4294967295ULL));
    std::string since;
    exp->add_option("--since", since,
                    "only records stored at or after this time: 2026-12-18, \"2026-12-18 20:52\", "
                    "2026-12-18T20:52:00+01:00, or seconds since the epoch");
    // The choices: raw, then the stored levels by name.
    std::vector<std::string> resolutions = {"raw"};
    std::string levels;
    for (std::size_t k = 0; k < hostlib::kLevelCount; ++k) {
        resolutions.emplace_back(hostlib::kBucketLevels[k].name);
        // Joins the names for the help text with commas and an "or" before the last.
        levels += std::string(k == 0 ? "" : k + 1 < hostlib::kLevelCount ? ", " : " or ") + hostlib::kBucketLevels[k].name;
    }
    std::string resolution = "raw";
    exp->add_option("--resolution", resolution,
                    "raw: every record kept (the last 31 days by default); " + levels +
                        ": the stored buckets (min, mean and max of each value, first and last energy reading)")
        ->check(CLI::IsMember(resolutions));
    if (argc < 2) {
        throw tools::UsageError("history needs a command: history export --history FILE");
    }
    const std::string command = argv[1];
    // Checked ahead of the parser to suggest a close name. A word that starts with a dash goes
    // through, so that --help still reaches the parser.
    if (command != "export" && command.rfind('-', 0) != 0) {
        const std::string closest = tools::ClosestName(command, {"export"});
        throw tools::UsageError("unknown history command \"" + command + "\"" +
                                (closest.empty() ? " (the command is export)" : " (did you mean " + closest + "?)"));
    }
    if (!tools::ParseCommandLine(app, argc, argv)) {
        return false;
    }
    // 0 is itself an accepted data id, so only the option's count tells whether one was given. The
    // range check above makes the cast lossless.
    if (id->count() > 0) {
        o.dataId = static_cast<uint32_t>(dataId);
    }
    // IsMember has already limited the name to raw or a stored level; null stands for raw in
    // WriteHistoryCsv.
    o.level = resolution == "raw" ? nullptr : hostlib::FindLevel(resolution.c_str());
    if (!since.empty()) {
        o.since = ParseTimeText(since);
        if (!o.since) {
            throw tools::UsageError("--since \"" + since +
                                    "\" is no time (2026-12-18, \"2026-12-18 20:52\", 2026-12-18T20:52:00+01:00, or "
                                    "seconds since the epoch)");
        }
    }
    return true;
}

} // namespace probe
