/*
 * Shows completed rounds either as a table for people or as JSON lines for programs, chosen by
 * whether a JSON stream was given. Round is the entry point: it writes one line from JsonLine, or
 * passes repaired values to Table, and then checks the stream. Texts go through WithValidUtf8 on
 * both paths before they are printed. Each round is flushed as it is written, so a failed write
 * surfaces as OutputError in the round it hits.
 */
#include "round_output.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "program_name.h"
#include "register_map.h"
#include "utf8_text.h"

namespace hostlib {

namespace {

// Units of the published values, by the register they come from.
struct Unit {
    uint16_t address;
    const char* unit;
};
constexpr Unit kUnits[] = {
    {0, "kWh"}, {2, "kWh"}, {4, "kWh"}, {6, "V"}, {7, "A"}, {9, "kW"}, {12, "Hz"}, {13, "kvar"}, {15, "kVA"},
};

// An address without a unit gives an empty text, not null; the row printer tests its first
// character.
const char* UnitOf(uint16_t address)
{
    for (const auto& u : kUnits) {
        if (u.address == address) {
            return u.unit;
        }
    }
    return "";
}

std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

// Columns a text takes on a terminal: East Asian wide characters take two.
std::size_t DisplayWidth(const std::string& s)
{
    std::size_t width = 0;
    for (std::size_t i = 0; i < s.size();) {
        // The lead byte tells the length and gives the top bits, and each following byte adds six.
        // E7 94 B5 gives 7, then 0x1D4, then 0x7535, which lies in 2E80 to A4CF and so takes two
        // columns. The bound on i + k keeps a sequence cut off at the end from reading past the
        // text.
        const auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        std::size_t n = 1;
        if (c >= 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            n = 2;
        }
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k) {
            cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        width += (cp >= 0x1100 && (cp <= 0x115F || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
                                   (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
                                   (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6)))
                     ? 2
                     : 1;
        i += n;
    }
    return width;
}

std::string Padded(const std::string& s, std::size_t width)
{
    // Counted in columns, not bytes, so that names with wide characters line up. A text that is
    // already too wide is returned whole, never cut.
    const std::size_t w = DisplayWidth(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}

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
    // jsoncpp also calls a real without a fraction integral, so 220.0 prints as "220" and 220.5
    // goes on to the real branch. Negative numbers are not UInt64 and take the signed conversion.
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

std::string EventText(const Json::Value& e)
{
    // The operation leads and the other members follow as name=value in jsoncpp's sorted order: op
    // "alarm" with id "a" and value 3 gives "alarm id=a value=3".
    std::string line = e.get("op", "event").asString();
    for (const auto& name : e.getMemberNames()) {
        if (name != "op") {
            line += " " + name + "=" + ValueText(e[name]);
        }
    }
    return line;
}

constexpr std::size_t kNameColumn = 22;

[[noreturn]] void OutputFailed(const char* what, int err)
{
    // An err of 0 means no system reason is known, and strerror would then report success.
    throw OutputError(std::string(what) + ": " + (err != 0 ? std::strerror(err) : "write failed"));
}

} // namespace

Json::Value WithValidUtf8(const Json::Value& v)
{
    if (v.isString()) {
        const std::string s = v.asString();
        return tools::IsValidUtf8(s) ? v : Json::Value(tools::ValidUtf8(s));
    }
    if (v.isArray()) {
        // Starting from a typed value keeps an empty array an array; a default Json::Value would
        // turn it into null. The object branch does the same.
        Json::Value out(Json::arrayValue);
        for (const auto& item : v) {
            out.append(WithValidUtf8(item));
        }
        return out;
    }
    if (v.isObject()) {
        Json::Value out(Json::objectValue);
        // Names are repaired too. If two become equal, the later one replaces the earlier.
        for (const auto& name : v.getMemberNames()) {
            out[tools::ValidUtf8(name)] = WithValidUtf8(v[name]);
        }
        return out;
    }
    return v;
}

std::string Hex(const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char b : bytes) {
        // High half first, always two digits: 0x0A gives "0a".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

RoundOutput::RoundOutput(std::ostream& table, std::FILE* json) : table_(table), json_(json) {}

std::string RoundOutput::JsonLine(unsigned long number, const std::vector<unsigned char>& record,
                                  const Json::Value& values, const Json::Value& events, bool restored)
{
    // Written by hand to keep the members in this order.
    std::string line = "{\"round\":" + std::to_string(number);
    if (restored) {
        line += ",\"restored\":true";
    }
    // Hex digits need no escaping, so the record goes in directly; values and events are
    // serialized by Compact.
    line += ",\"record\":\"" + Hex(record) + "\",\"values\":" + Compact(WithValidUtf8(values)) +
            ",\"events\":" + Compact(WithValidUtf8(events)) +
            "}";
    return line;
}

void RoundOutput::Round(unsigned long number, const std::vector<unsigned char>& record, const Json::Value& rawValues,
                        const Json::Value& rawEvents, bool restored)
{
    if (json_ != nullptr) {
        const std::string line = JsonLine(number, record, rawValues, rawEvents, restored) + "\n";
        // Cleared so that OutputFailed does not report an error left by an earlier call. The flush
        // belongs to the test, because a full disk or closed pipe may show only when the buffer is
        // written out.
        errno = 0;
        if (std::fwrite(line.data(), 1, line.size(), json_) != line.size() || std::fflush(json_) != 0) {
            OutputFailed("standard output", errno);
        }
        return;
    }
    Table(number, record, WithValidUtf8(rawValues), WithValidUtf8(rawEvents), restored);
    if (!table_) {
        OutputFailed("standard output", errno);
    }
}

void RoundOutput::Table(unsigned long number, const std::vector<unsigned char>& record, const Json::Value& values,
                        const Json::Value& events, bool restored)
{
    if (restored) {
        table_ << "restored from history\n";
    } else {
        table_ << "round " << number << "\n";
    }
    if (values.isObject()) {
        // Rows come in register-map order, then the update time, then whatever else the values
        // hold. shown remembers the printed names so that the last pass does not repeat them.
        std::set<std::string> shown;
        auto row = [&](const std::string& name, const char* unit) {
            shown.insert(name);
            table_ << "  " << Padded(name, kNameColumn) << " " << ValueText(values[name]);
            if (*unit != '\0') {
                table_ << " " << unit;
            }
            table_ << "\n";
        };
        for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
            if (values.isMember(dds::kRegisterMap[i].signal)) {
                row(dds::kRegisterMap[i].signal, UnitOf(dds::kRegisterMap[i].address));
            }
        }
        if (values.isMember(dds::kUpdateTimeSignal)) {
            row(dds::kUpdateTimeSignal, "");
        }
        for (const auto& name : values.getMemberNames()) {
            if (shown.count(name) == 0) {
                row(name, "");
            }
        }
    } else {
        // Without decoded values the raw record is shown, so the round still leaves its data.
        table_ << "  record " << Hex(record) << "\n";
    }
    for (const auto& e : events) {
        table_ << "  " << EventText(e) << "\n";
    }
    table_.flush();
}

void RoundOutput::Abandoned(unsigned long number, RoundEnd, const std::string& reason)
{
    tools::Diagnostic("round " + std::to_string(number) + " abandoned: " + reason);
}

void RoundOutput::WriteOutcome(const std::string& command, const std::string& outcome)
{
    // With JSON on, the outcome goes to standard error to keep the JSON stream free of other
    // lines. Only a failure of the table stream throws.
    std::ostream& out = json_ != nullptr ? std::cerr : table_;
    out << command << ": " << outcome << std::endl;
    if (!out && &out == &table_) {
        OutputFailed("standard output", errno);
    }
}

} // namespace hostlib
