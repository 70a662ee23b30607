/*
 * Formats each round for the user, either as one JSON line or as a table followed by event lines,
 * and writes it out at once. Round is the entry for a completed round: it lets the hook print
 * first, then takes the JSON path or the table path, and a failed write ends in OutputError. The
 * row and line builders return strings and leave the writing to their callers. The one state
 * carried between rounds is the last known activity of each alarm, so on the table path rounds
 * must arrive in order and pass through EventLines once each.
 */
#include "round_output.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "dds3366d_data.h"
#include "display_width.h"
#include "exact_values.h"
#include "json_text.h"
#include "program_name.h"
#include "register_codec.h"
#include "register_map.h"
#include "utf8_text.h"

namespace hostlib {

namespace {

std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

// The order of the tests matters. JsonCpp also counts integers as doubles, so the integral test
// comes first; otherwise 12345678 would be cut to seven digits and print as 1.234568e+07. A real
// without a fraction counts as integral too, so 230.0 prints as 230.
std::string ValueText(const Json::Value& v)
{
    if (v.isNull()) {
        return "-";
    }
    if (v.isString()) {
        return v.asString();
    }
    if (v.isBool()) {
        return v.asBool() ? "true" : "false";
    }
    if (v.isIntegral()) {
        return v.isUInt64() ? std::to_string(v.asUInt64()) : std::to_string(v.asInt64());
    }
    if (v.isDouble()) {
        // The plug-in's reals are single-precision quotients: seven digits.
        std::ostringstream out;
        out << std::setprecision(7) << v.asDouble();
        return out.str();
    }
    return Compact(v);
}

// Expects an object. The operation name leads and the other members follow in JsonCpp's sorted
// name order: {"op":"X","b":2,"a":1} becomes "X a=1 b=2".
std::string EventText(const Json::Value& e)
{
    std::string line = e.get("op", "event").asString();
    for (const auto& name : e.getMemberNames()) {
        if (name != "op") {
            line += " " + name + "=" + ValueText(e[name]);
        }
    }
    return line;
}

// Table columns: English name, exact value, unit, [register words],
// published value, published name (last, so that wide characters do not
// shift a column).
constexpr std::size_t kSignalColumn = 24;
constexpr std::size_t kExactColumn = 20;
constexpr std::size_t kUnitColumn = 6;
constexpr std::size_t kRegistersColumn = 15;
constexpr std::size_t kPublishedColumn = 20;
constexpr const char* kUpdateTimeMetric = "update_time";

// A null words pointer leaves the register column out altogether, so the heading and all rows of
// one table must agree on it. With an empty name the published value is not padded, which avoids
// trailing blanks.
std::string Row(const std::string& metric, const std::string& exact, const std::string& unit, const std::string* words,
                const std::string& published, const std::string& name)
{
    std::string line = "  " + tools::PadToWidth(metric, kSignalColumn) + tools::PadToWidth(exact, kExactColumn) + tools::PadToWidth(unit, kUnitColumn);
    if (words != nullptr) {
        line += tools::PadToWidth(*words, kRegistersColumn);
    }
    line += name.empty() ? published : tools::PadToWidth(published, kPublishedColumn) + name;
    return line + "\n";
}

// Does no bounds check: the caller must know that the record holds 2 * words bytes from offset on.
// Two words at offset 4 are read at 4 and 6 and give text like "0x0001 0x86A0".
std::string WordsText(const unsigned char* record, std::size_t offset, unsigned words)
{
    std::string out;
    char text[8];
    for (unsigned w = 0; w < words; ++w) {
        std::snprintf(text, sizeof text, "0x%04X", dds::LoadWord(record, offset + 2u * w));
        out += (w > 0 ? " " : "") + std::string(text);
    }
    return out;
}

// The record's own update time (the round's completion), "YYYY-MM-DD HH:MM:SS".
std::string RecordTimeText(const std::vector<unsigned char>& record)
{
    // The fields below are read at fixed offsets, so a record of any other size gets a dash
    // instead of being read past its end.
    if (record.size() != sizeof(dds3366d_Data_t)) {
        return "-";
    }
    // The year takes two bytes, low byte first: 0xE9 0x07 gives 0x07E9, which is 2025. The five
    // bytes after it are read as month, day, hour, minute and second, so those members must stay
    // directly behind update_year in the structure.
    const unsigned char* r = record.data() + offsetof(dds3366d_Data_t, update_year);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(r[0] | r[1] << 8),
                  r[2], r[3], r[4], r[5], r[6]);
    return text;
}

// The English name of a published signal name, or the name itself.
std::string MetricOf(const std::string& signal)
{
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        if (signal == dds::kRegisterMap[i].signal) {
            return dds::kRegisterMap[i].metric;
        }
    }
    // Returning an unknown signal unchanged lets EventLines see that there is no separate English
    // name and leave out the brackets.
    return signal == dds::kUpdateTimeSignal ? kUpdateTimeMetric : signal;
}

// Callers set errno to 0 before they write, so a nonzero err belongs to that write. Streams need
// not set errno, hence the general text for 0.
[[noreturn]] void OutputFailed(const char* what, int err)
{
    throw OutputError(std::string(what) + ": " + (err != 0 ? std::strerror(err) : "write failed"));
}

} // namespace

// Rebuilds arrays and objects recursively, repairing member names as well as values. Numbers,
// booleans, null and texts that are already valid come back unchanged.
Json::Value WithValidUtf8(const Json::Value& v)
{
    if (v.isString()) {
        const std::string s = v.asString();
        return tools::IsValidUtf8(s) ? v : Json::Value(tools::ValidUtf8(s));
    }
    if (v.isArray()) {
        Json::Value out(Json::arrayValue);
        for (const auto& item : v) {
            out.append(WithValidUtf8(item));
        }
        return out;
    }
    if (v.isObject()) {
        Json::Value out(Json::objectValue);
        for (const auto& name : v.getMemberNames()) {
            out[tools::ValidUtf8(name)] = WithValidUtf8(v[name]);
        }
        return out;
    }
    return v;
}

// Keeps a reference to the stream and the bare FILE pointer without closing either, so both must
// outlive this object.
RoundOutput::RoundOutput(std::ostream& table, std::FILE* json, RoundOutputOptions options)
    : table_(table), json_(json), options_(std::move(options))
{
}

// Takes the values and events unrepaired and makes them valid UTF-8 itself. The record goes in
// without escaping because hex digits need none.
std::string RoundOutput::JsonLine(unsigned long number, const std::vector<unsigned char>& record,
                                  const Json::Value& values, const Json::Value& events, bool restored)
{
    // Written by hand to keep the members in this order.
    std::string line = "{\"round\":" + std::to_string(number);
    if (restored) {
        line += ",\"restored\":true";
    }
    line += ",\"record\":\"" + Hex(record) + "\",\"values\":" + Compact(WithValidUtf8(values));
    const std::vector<ExactValue> exact = DecodeExactValues(record.data(), record.size());
    if (!exact.empty()) {
        // An empty clock text means there is no meter time to show; it is written as null so that
        // the member is still present beside "exact".
        const std::string clock = MeterClockText(exact);
        line += ",\"exact\":" + ExactValuesJson(exact) +
                ",\"meter_clock\":" + (clock.empty() ? std::string("null") : JsonString(clock));
    }
    return line + ",\"events\":" + Compact(WithValidUtf8(events)) + "}";
}

// The record and the values may each be unusable on their own. If only one is usable, the table is
// still built with dashes for the other; if neither is, the record's bytes are shown in hex.
std::string RoundOutput::TableRows(const std::vector<unsigned char>& record, const Json::Value& values, bool raw)
{
    const std::vector<ExactValue> exact = DecodeExactValues(record.data(), record.size());
    if (exact.empty() && !values.isObject()) {
        return "  record " + Hex(record) + "\n";
    }
    const bool published = values.isObject();
    auto publishedText = [&](const char* signal) {
        return published && values.isMember(signal) ? ValueText(values[signal]) : std::string("-");
    };
    const std::string wordsHead = "registers";
    const std::string noWords = "-";
    std::string out = Row("signal", "exact", "unit", raw ? &wordsHead : nullptr, "published (801)", "published name");
    // Collects the names that already have a row, so that the last loop adds only members outside
    // the register map.
    std::set<std::string> shown;
    // The same index is used for the register map and the decoded values, so DecodeExactValues
    // must return one entry per map entry, in map order, whenever it returns any.
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const dds::RegisterEntry& e = dds::kRegisterMap[i];
        shown.insert(e.signal);
        // A coded register shows its English here, the meter's own text as published beside it.
        const std::string text = exact.empty()                ? "-"
                                 : !exact[i].valid           ? "not BCD"
                                 : !exact[i].english.empty() ? exact[i].english
                                                             : exact[i].text;
        // A record that could not be decoded may be too short for the offsets, so its words are
        // not read.
        const std::string words = exact.empty() ? noWords : WordsText(record.data(), e.offset, e.words);
        out += Row(e.metric, text, e.unit, raw ? &words : nullptr, publishedText(e.signal), e.signal);
    }
    shown.insert(dds::kUpdateTimeSignal);
    out += Row(kUpdateTimeMetric, RecordTimeText(record), "", raw ? &noWords : nullptr,
               publishedText(dds::kUpdateTimeSignal), dds::kUpdateTimeSignal);
    if (published) {
        // Members the plug-in added beside its signals (an AI key it looked up).
        for (const auto& name : values.getMemberNames()) {
            if (shown.count(name) == 0) {
                out += Row("-", "-", "", raw ? &noWords : nullptr, ValueText(values[name]), name);
            }
        }
    }
    return out;
}

std::string RoundOutput::EventLines(const Json::Value& events)
{
    const bool verbose = options_.level == RoundOutputOptions::Level::Verbose;
    std::string out;
    for (const auto& e : events) {
        if (!e.isObject()) {
            continue;
        }
        const std::string op = e.get("op", "").asString();
        if (verbose) {
            out += "  " + EventText(e) + "\n";
        }
        if (op == "CheckThresholdBool") {
            const std::string signal = e.get("signalName", "").asString();
            const std::string id = e.get("alarmId", "").asString();
            const bool active = e.get("active", false).asBool();
            // An alarm seen for the first time starts as inactive, so a first inactive check
            // prints nothing. The checks false, true, true, false print nothing, raised, nothing,
            // cleared. The zero byte between signal and id keeps pairs such as "ab" + "c" and "a"
            // + "bc" apart.
            bool& before = alarms_[signal + '\0' + id];
            if (active != before) {
                const std::string metric = MetricOf(signal);
                const std::string who = id + " " + signal + (metric != signal ? " (" + metric + ")" : "");
                out += active ? "  alarm raised: " + who + ", level " + ValueText(e["level"]) + ": " +
                                    e.get("alarmText", "").asString() + "\n"
                              : "  alarm cleared: " + who + ", value " + e.get("valueText", "").asString() + "\n";
            }
            // With verbose output the full event line above already shows the report, so the short
            // form is left out.
            before = active;
        } else if (op == "CheckAOReport" && !verbose) {
            out += "  AO report: " + e.get("signalId", "").asString() + " = " + ValueText(e["value"]) + "\n";
        }
    }
    return out;
}

void RoundOutput::Round(unsigned long number, const std::vector<unsigned char>& record, const Json::Value& rawValues,
                        const Json::Value& rawEvents, bool restored)
{
    // Runs before either kind of output, and also in quiet mode, so that lines pending elsewhere
    // appear ahead of this round.
    if (options_.beforeOutput) {
        options_.beforeOutput();
    }
    // JSON output ignores the level, so quiet does not suppress it, and it returns before
    // EventLines, so alarms_ is not updated here.
    if (json_ != nullptr) {
        const std::string line = JsonLine(number, record, rawValues, rawEvents, restored) + "\n";
        errno = 0;
        // Flushing each line hands the round to a reader at once and brings up a write error now,
        // where buffering could hide it until a later round.
        if (std::fwrite(line.data(), 1, line.size(), json_) != line.size() || std::fflush(json_) != 0) {
            OutputFailed("standard output", errno);
        }
        return;
    }
    // Comes before the quiet check, so alarm states are followed even when nothing is printed.
    // Restored rounds pass through here as well, so an alarm active in the history is not
    // announced again by the next round that still has it active.
    const std::string events = EventLines(WithValidUtf8(rawEvents));
    if (options_.level == RoundOutputOptions::Level::Quiet) {
        return;
    }
    errno = 0;
    table_ << (restored ? std::string("restored from history") : "round " + std::to_string(number)) << "\n"
           << TableRows(record, WithValidUtf8(rawValues), options_.raw) << events;
    // The stream may buffer, so its state is tested only after the flush.
    table_.flush();
    if (!table_) {
        OutputFailed("standard output", errno);
    }
}

// Reported at every level, quiet included. The kind of ending is not used; the text relies on the
// reason alone.
void RoundOutput::Abandoned(unsigned long number, RoundEnd, const std::string& reason)
{
    if (options_.beforeOutput) {
        options_.beforeOutput();
    }
    tools::Diagnostic("round " + std::to_string(number) + " abandoned: " + reason);
}

void RoundOutput::WriteOutcome(const std::string& command, const std::string& outcome)
{
    if (options_.beforeOutput) {
        options_.beforeOutput();
    }
    // The comparison is with this exact word, so any other outcome text counts as a failure and is
    // shown in quiet mode.
    const bool acknowledged = outcome == "acknowledged";
    if (options_.level == RoundOutputOptions::Level::Quiet) {
        if (!acknowledged) {
            tools::Diagnostic(command + ": " + outcome);
        }
        return;
    }
    // With JSON on, the line goes to standard error so that the JSON stream carries nothing but
    // round objects.
    std::ostream& out = json_ != nullptr ? std::cerr : table_;
    errno = 0;
    out << command << ": " << outcome << std::endl;
    // Only a failure of the table stream stops the probe; a failed write to standard error beside
    // JSON is let pass.
    if (!out && &out == &table_) {
        OutputFailed("standard output", errno);
    }
}

} // namespace hostlib
