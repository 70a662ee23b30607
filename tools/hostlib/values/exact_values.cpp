/*
 * Turns a raw meter record into exact values and lays them out as a clock text and as JSON.
 * DecodeExactValues walks the register map and fills one ExactValue per entry; MeterClockText and
 * ExactValuesJson work from that list alone, so decoding comes first. The integer and its count of
 * decimals stay apart until DecimalText places the point by string work, so no floating-point
 * rounding reaches the texts.
 */
#include "exact_values.h"

#include <cstdio>

#include "coded_texts.h"
#include "dds3366d_data.h"
#include "export_units.h"
#include "json_text.h"
#include "register_codec.h"
#include "register_decode.h"

namespace hostlib {

namespace {

// Four BCD digits of a word; -1 when a nibble is not a digit.
int64_t BcdDigits(uint16_t word)
{
    int64_t v = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const int nibble = (word >> shift) & 0x0F;
        if (nibble > 9) {
            return -1;
        }
        // The highest nibble comes first: 0x2459 gives 2, 24, 245 and then 2459.
        v = v * 10 + nibble;
    }
    return v;
}

} // namespace

int DecimalsOf(int32_t divisor)
{
    int d = 0;
    // The test v >= 10 ends the loop at 1 and also keeps a divisor of 0 from dividing by ten
    // forever.
    for (int32_t v = divisor; v >= 10 && v % 10 == 0; v /= 10) {
        ++d;
    }
    return d;
}

std::string DecimalText(int64_t raw, int decimals)
{
    const bool negative = raw < 0;
    // Negating INT64_MIN directly would overflow. Adding 1 first keeps the negation in range, and
    // the 1 is given back as unsigned: -973 becomes 972 + 1.
    const uint64_t magnitude = negative ? static_cast<uint64_t>(-(raw + 1)) + 1 : static_cast<uint64_t>(raw);
    std::string digits = std::to_string(magnitude);
    if (decimals > 0) {
        // A digit must stand before the point. For 5 with 3 decimals three zeros go in front,
        // giving 0005 and then 0.005.
        if (digits.size() <= static_cast<std::size_t>(decimals)) {
            digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
        }
        digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
    }
    return negative ? "-" + digits : digits;
}

double Power10(int decimals)
{
    double p = 1.0;
    for (int i = 0; i < decimals; ++i) {
        p *= 10.0;
    }
    return p;
}

std::vector<ExactValue> DecodeExactValues(const unsigned char* record, std::size_t length)
{
    std::vector<ExactValue> out;
    // The offsets in the map are used below without a bounds check here, so a record of another
    // size is turned away first.
    if (record == nullptr || length != sizeof(dds3366d_Data_t)) {
        return out;
    }
    out.reserve(dds::kRegisterCount);
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const dds::RegisterEntry& e = dds::kRegisterMap[i];
        ExactValue v;
        v.entry = &e;
        v.word = dds::LoadWord(record, e.offset);
        const dds::DecodeKind& kind = dds::KindOf(e.decode);
        if (kind.bcd) {
            v.raw = BcdDigits(v.word);
            // After a bad digit raw is -1 and value is computed from it, so valid has to be tested
            // before either is used.
            v.valid = v.raw >= 0;
        } else {
            v.raw = dds::RawNumber(e, record);
        }
        if (kind.scaled) {
            v.decimals = DecimalsOf(e.divisor);
        }
        v.value = static_cast<double>(v.raw) / Power10(v.decimals);
        // A coded text takes precedence over the number, and without an English version the
        // original text fills both fields. A value that is neither coded nor valid keeps an empty
        // text.
        if (const char* text = dds::CodedText(e, record)) {
            v.text = text;
            const char* english = EnglishCodedText(e.metric, v.text);
            v.english = english != nullptr ? english : text;
        } else if (v.valid) {
            v.text = DecimalText(v.raw, v.decimals);
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::string MeterClockText(const std::vector<ExactValue>& values)
{
    // second, minute, hour, weekday, day, month, year, by metric name.
    int64_t part[7] = {};
    static const char* const names[7] = {"clock_second", "clock_minute", "clock_hour", "clock_weekday",
                                         "clock_day",    "clock_month",  "clock_year"};
    int found = 0;
    for (const auto& v : values) {
        for (int k = 0; k < 7; ++k) {
            if (std::string(v.entry->metric) == names[k]) {
                if (!v.valid) {
                    return {};
                }
                part[k] = v.raw;
                ++found;
            }
        }
    }
    // All seven registers must have been found, the weekday too, although it is not printed. A
    // list without them would otherwise give a date made of zeros.
    if (found != 7) {
        return {};
    }
    const int64_t year = part[6] < 100 ? 2000 + part[6] : part[6];
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(year),
                  static_cast<long long>(part[5]), static_cast<long long>(part[4]), static_cast<long long>(part[2]),
                  static_cast<long long>(part[1]), static_cast<long long>(part[0]));
    return text;
}

std::string ExactValuesJson(const std::vector<ExactValue>& values)
{
    std::string out = "{";
    for (const auto& v : values) {
        const ExportUnit* unit = FindExportUnit(v.entry->metric);
        if (unit == nullptr || unit->kind == ExportKind::Clock) {
            continue;
        }
        // Anything longer than the opening brace means a member is already written, so skipped
        // entries leave no stray comma.
        if (out.size() > 1) {
            out += ',';
        }
        out += JsonString(v.entry->metric) + ":{";
        if (unit->kind == ExportKind::Code) {
            out += "\"code\":" + std::to_string(v.word) + ",\"text\":" + JsonString(v.text) +
                   ",\"text_en\":" + JsonString(v.english);
        } else {
            // DecimalText's form, with a digit on each side of the point, is a valid JSON number
            // and goes in unquoted. An invalid value has no number to show and becomes null.
            out += "\"value\":" + (v.valid ? v.text : std::string("null"));
            if (v.entry->unit[0] != '\0') {
                out += ",\"unit\":" + JsonString(v.entry->unit);
            }
        }
        out += '}';
    }
    return out + "}";
}

} // namespace hostlib
