// How each register-map value appears in the exports: its kind, its
// Prometheus name suffix in base units and the exact factor from the meter's
// unit to that base unit, and its Home Assistant device and state classes.
// One row per register-map metric, looked up by the metric name.
#pragma once

#include <cstdint>
#include <string>

namespace hostlib {

enum class ExportKind : uint8_t {
    Gauge,   // a measurement that goes up and down
    Counter, // a meter reading that only grows (energy imported or exported)
    Clock,   // one of the meter's clock registers: exported together as the meter's clock
    Code,    // a coded register: exported as its code and its text
    Plain,   // a number without a unit (the communication address)
};

struct ExportUnit {
    const char* metric;   // the register map's metric name
    ExportKind kind;
    // Prometheus: name = prefix + "_" + metric + suffix, in base units; the
    // base value is the exact value times factor times 10^shift.
    const char* promSuffix;
    int64_t baseFactor;
    int baseShift;
    const char* help;     // one sentence, for the exposition's HELP line
    // Home Assistant discovery: "" where a sensor has none.
    const char* haDeviceClass;
    const char* haStateClass;
    // The sensor's value is the exact value times 10^haShift (rounded to the
    // register's decimals less haShift) in haUnit; "": the meter's unit as it is.
    const char* haUnit;
    int haShift;
};

extern const ExportUnit kExportUnits[];
extern const std::size_t kExportUnitCount;

// The row of a register-map metric; null for a metric without one.
const ExportUnit* FindExportUnit(const std::string& metric);

// The exact decimal text `text` (as in ExactValue::text: optional '-',
// digits, optional '.' and digits) times factor times 10^shift, exactly:
// ("1234.57", 36, 5) -> "4444452000"; ("2.2615", 1, 3) -> "2261.5".
// Empty when the text is no such decimal or the result would not fit.
std::string ScaleDecimalText(const std::string& text, int64_t factor, int shift);

} // namespace hostlib
