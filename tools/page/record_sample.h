// The values of one stored record that the page plots (voltage, current,
// active power, frequency) and sums (energy), decoded through the register
// map at full precision: the meter's integer with its decimal point placed,
// not the plug-in's truncated snapshot. Lean on purpose: the history
// endpoint decodes every record of a week (about 120,000 per meter).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "history_buckets.h"
#include "register_map.h"

namespace page {

// One plotted value: the register map's metric and the page's label of it.
struct PlotMetric {
    const char* metric; // the register map's metric name
    const char* label;  // for the page
};

// What the plots show, in this order: the columns of a Sample.
constexpr std::size_t kPlotCount = 4;
extern const PlotMetric kPlotMetrics[kPlotCount];

struct Sample {
    int64_t time = 0; // seconds since the epoch, as stored
    std::array<double, kPlotCount> values{};
    // Forward and reverse active energy: the meter's integers (hundredths of
    // a kWh), summed exactly.
    int64_t forward = 0;
    int64_t reverse = 0;
};

using hostlib::NumericEntry;
using hostlib::RawValue;
// The digits after the point of the energy integers.
int EnergyDecimals();
// Digits after the point of each plotted column.
int PlotDecimals(std::size_t column);

// The values of the history's buckets that the plots read (their spreads),
// and those that energy is summed from (the two energy counters).
hostlib::BucketFields PlotBucketFields();
hostlib::BucketFields EnergyBucketFields();

// False when `length` is not the record's size.
bool DecodeSample(const unsigned char* record, std::size_t length, int64_t time, Sample& out);

} // namespace page
