#include "export_units.h"

#include <cstring>

namespace hostlib {

// The host's second table, joined to the register map by metric name: how
// the exports name, scale and class each value. It stays apart from the map
// because the map is built into the plug-in, which carries none of the
// exports' names (Prometheus suffixes, Home Assistant classes).
//
// Energy: kWh -> J is x 3.6e6 = 36 x 10^5; power: k(W|var|VA) -> x 10^3.
// Forward and reverse energy only grow; the combined energy depends on the
// meter's combination setting and may fall, so it is a gauge.
const ExportUnit kExportUnits[] = {
    {"combined_active_energy", ExportKind::Gauge, "_joules", 36, 5,
     "Combined active energy (the meter's combination of forward and reverse)", "energy", "total", "", 0},
    {"forward_active_energy", ExportKind::Counter, "_joules_total", 36, 5, "Forward (imported) active energy",
     "energy", "total_increasing", "", 0},
    {"reverse_active_energy", ExportKind::Counter, "_joules_total", 36, 5, "Reverse (exported) active energy",
     "energy", "total_increasing", "", 0},
    {"voltage", ExportKind::Gauge, "_volts", 1, 0, "Voltage", "voltage", "measurement", "", 0},
    {"current", ExportKind::Gauge, "_amperes", 1, 0, "Current", "current", "measurement", "", 0},
    {"active_power", ExportKind::Gauge, "_watts", 1, 3, "Active power", "power", "measurement", "", 0},
    {"power_factor", ExportKind::Gauge, "", 1, 0, "Power factor", "power_factor", "measurement", "", 0},
    {"frequency", ExportKind::Gauge, "_hertz", 1, 0, "Mains frequency", "frequency", "measurement", "", 0},
    // Home Assistant's apparent power class takes mVA and VA (kVA only in
    // its newest releases), its reactive power class var and kvar: both
    // sensors show var and VA, which every release with the classes takes.
    {"reactive_power", ExportKind::Gauge, "_volt_amperes_reactive", 1, 3, "Reactive power", "reactive_power",
     "measurement", "var", 3},
    {"apparent_power", ExportKind::Gauge, "_volt_amperes", 1, 3, "Apparent power", "apparent_power", "measurement",
     "VA", 3},
    {"clock_second", ExportKind::Clock, "", 1, 0, "", "", "", "", 0},
    {"clock_minute", ExportKind::Clock, "", 1, 0, "", "", "", "", 0},
    {"clock_hour", ExportKind::Clock, "", 1, 0, "", "", "", "", 0},
    {"clock_weekday", ExportKind::Clock, "", 1, 0, "", "", "", "", 0},
    {"clock_day", ExportKind::Clock, "", 1, 0, "", "", "", "", 0},
    {"clock_month", ExportKind::Clock, "", 1, 0, "", "", "", "", 0},
    {"clock_year", ExportKind::Clock, "", 1, 0, "", "", "", "", 0},
    {"comm_address", ExportKind::Plain, "", 1, 0, "The meter's communication (slave) address register", "", "", "", 0},
    {"baud_parity", ExportKind::Code, "_info", 1, 0, "The meter's line settings register: its code and text", "",
     "", "", 0},
    {"program_enable", ExportKind::Code, "_info", 1, 0, "The meter's programming-enable register: its code and text",
     "", "", "", 0},
};

const std::size_t kExportUnitCount = sizeof kExportUnits / sizeof kExportUnits[0];

const ExportUnit* FindExportUnit(const std::string& metric)
{
    for (std::size_t i = 0; i < kExportUnitCount; ++i) {
        if (metric == kExportUnits[i].metric) {
            return &kExportUnits[i];
        }
    }
    return nullptr;
}

std::string ScaleDecimalText(const std::string& text, int64_t factor, int shift)
{
    if (factor <= 0 || factor > 1000000000 || shift < -18 || shift > 18) {
        return {};
    }
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        ++i;
    }
    std::string digits;
    int decimals = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !point && !digits.empty()) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digits.push_back(c);
            decimals += point ? 1 : 0;
        } else {
            return {};
        }
    }
    if (digits.empty() || (point && decimals == 0) || digits.size() > 40) {
        return {};
    }
    // digits x factor, from the last digit up.
    std::string product;
    uint64_t carry = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        const uint64_t v = static_cast<uint64_t>(*it - '0') * static_cast<uint64_t>(factor) + carry;
        product.insert(product.begin(), static_cast<char>('0' + v % 10));
        carry = v / 10;
    }
    for (; carry > 0; carry /= 10) {
        product.insert(product.begin(), static_cast<char>('0' + carry % 10));
    }
    decimals -= shift;
    if (decimals < 0) {
        product.append(static_cast<std::size_t>(-decimals), '0');
        decimals = 0;
    }
    if (product.size() <= static_cast<std::size_t>(decimals)) {
        product.insert(0, static_cast<std::size_t>(decimals) + 1 - product.size(), '0');
    }
    // Leading zeros of the integer part go; the fraction keeps its digits.
    const std::size_t integerDigits = product.size() - static_cast<std::size_t>(decimals);
    std::size_t lead = 0;
    while (lead + 1 < integerDigits && product[lead] == '0') {
        ++lead;
    }
    product.erase(0, lead);
    if (decimals > 0) {
        product.insert(product.size() - static_cast<std::size_t>(decimals), 1, '.');
    }
    const bool zero = product.find_first_not_of("0.") == std::string::npos;
    return negative && !zero ? "-" + product : product;
}

} // namespace hostlib
