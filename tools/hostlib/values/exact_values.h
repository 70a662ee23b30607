// The meter's values at full precision, decoded from the published 65-byte
// record by the register map: the meter's own integer with its decimal point
// placed (current 10504 -> "10.504" A), not the plug-in's truncated snapshot.
// Shared by every display and export of the host side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "register_map.h"

namespace hostlib {

struct ExactValue {
    const dds::RegisterEntry* entry = nullptr;
    uint16_t word = 0;    // the first register as received
    int64_t raw = 0;      // the meter's integer: signed pair, u16 or s16; clock digits decoded
    int decimals = 0;     // digits after the point (divisor 10^decimals)
    double value = 0.0;   // raw / divisor
    bool valid = true;    // false for a clock word that is not BCD
    std::string text;     // exact decimal text, or the coded register's text
    std::string english;  // a coded register's text in English (coded_texts.h); empty for the others
};

// One value per register-map entry, in map order; empty unless the record
// has the record's size.
std::vector<ExactValue> DecodeExactValues(const unsigned char* record, std::size_t length);

// The meter's integer with its decimal point placed, exactly: (-973, 3) -> "-0.973".
std::string DecimalText(int64_t raw, int decimals);
// Digits after the point of a power-of-ten divisor (1000 -> 3).
int DecimalsOf(int32_t divisor);
// 10^decimals as a double.
double Power10(int decimals);

// The meter's clock as "YYYY-MM-DD HH:MM:SS" (year 20YY when the meter keeps
// two digits); empty when a clock register is not valid BCD.
std::string MeterClockText(const std::vector<ExactValue>& values);

// The values as JSON, in map order, as the exports' state message carries
// them: {"voltage":{"value":220.7,"unit":"V"},...,"baud_parity":{"code":320,
// "text":"9600bps,无校验","text_en":"9600 bps, no parity"}}. Numbers are the exact decimal texts; the clock
// registers are left out (MeterClockText gives them as one text).
std::string ExactValuesJson(const std::vector<ExactValue>& values);

} // namespace hostlib
