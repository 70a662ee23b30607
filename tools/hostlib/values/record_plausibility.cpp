#include "record_plausibility.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dds3366d_data.h"
#include "register_map.h"

namespace hostlib {

namespace {

// The raw range of each checked register: bounds far outside what a
// single-phase meter on a 230 V line sees, so that only values of another
// register fail. The single-word values are the ones a reply of the wrong
// request fills; 0 stands for a quantity the meter cannot measure now.
struct PlausibleRange {
    uint16_t address;
    long min, max;  // raw
    bool zeroToo;   // 0 passes as well
};

const PlausibleRange kPlausibleRanges[] = {
    {6, 0, 4600, false},     // voltage: up to 460.0 V (twice the rated)
    {11, -1000, 1000, false}, // power factor: -1.000 to 1.000
    {12, 4000, 7000, true},   // frequency: 40.00 to 70.00 Hz, or none
};

const dds::RegisterEntry* EntryAt(uint16_t address)
{
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        if (dds::kRegisterMap[i].address == address) {
            return &dds::kRegisterMap[i];
        }
    }
    return nullptr;
}

std::string Scaled(long raw, int32_t divisor)
{
    int decimals = 0;
    for (int32_t d = divisor; d > 1; d /= 10) {
        ++decimals;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(raw) / divisor);
    return text;
}

} // namespace

std::string ImplausibleValue(const std::vector<unsigned char>& record)
{
    if (record.size() != sizeof(dds3366d_Data_t)) {
        return {};
    }
    for (const auto& range : kPlausibleRanges) {
        const dds::RegisterEntry* entry = EntryAt(range.address);
        if (entry == nullptr || entry->words != 1) {
            continue;
        }
        uint16_t word = 0;
        std::memcpy(&word, record.data() + entry->offset, sizeof word);
        const long raw = entry->decode == dds::Decode::S16FloatDiv ? static_cast<int16_t>(word) : word;
        if ((range.zeroToo && raw == 0) || (raw >= range.min && raw <= range.max)) {
            continue;
        }
        const std::string unit = *entry->unit != '\0' ? std::string(" ") + entry->unit : std::string();
        const std::string bound = raw < range.min ? Scaled(range.min, entry->divisor) : Scaled(range.max, entry->divisor);
        return std::string(entry->metric) + " " + Scaled(raw, entry->divisor) + unit + " is " +
               (raw < range.min ? "below " : "above ") + bound + unit;
    }
    return {};
}

} // namespace hostlib
