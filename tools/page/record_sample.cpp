/*
 * Turns a stored record into the numbers behind the plots and the energy sums. The register
 * entries are looked up by metric name on first use and kept in one shared constant table, so
 * decoding a record takes only a few reads and divisions. The bucket field sets pick the same
 * metrics by the history's own indexes.
 */
#include "record_sample.h"

#include "dds3366d_data.h"
#include "exact_values.h"

namespace page {

const PlotMetric kPlotMetrics[kPlotCount] = {
    {"voltage", "Voltage"},
    {"current", "Current"},
    {"active_power", "Active power"},
    {"frequency", "Frequency"},
};

namespace {

// The entries and scales, looked up once.
struct Columns {
    const dds::RegisterEntry* plot[kPlotCount] = {};
    int decimals[kPlotCount] = {};
    double scale[kPlotCount] = {};
    const dds::RegisterEntry* forward = nullptr;
    const dds::RegisterEntry* reverse = nullptr;
    int energyDecimals = 0;

    Columns()
    {
        for (std::size_t i = 0; i < kPlotCount; ++i) {
            plot[i] = NumericEntry(kPlotMetrics[i].metric, &decimals[i]);
            scale[i] = hostlib::Power10(decimals[i]);
        }
        forward = NumericEntry("forward_active_energy", &energyDecimals);
        reverse = NumericEntry("reverse_active_energy");
    }
};

const Columns& TheColumns()
{
    // Built at the first call, which the language makes thread-safe; after that it is only read.
    static const Columns columns;
    return columns;
}

} // namespace

int EnergyDecimals() { return TheColumns().energyDecimals; }

int PlotDecimals(std::size_t column) { return column < kPlotCount ? TheColumns().decimals[column] : 0; }

hostlib::BucketFields PlotBucketFields()
{
    hostlib::BucketFields f;
    f.spread = 0;
    f.counter = 0;
    f.gap = false;
    f.record = false;
    for (const PlotMetric& m : kPlotMetrics) {
        // One bit per spread: index 2 adds 4.
        f.spread |= 1u << hostlib::SpreadIndex(m.metric);
    }
    return f;
}

hostlib::BucketFields EnergyBucketFields()
{
    hostlib::BucketFields f;
    f.spread = 0;
    f.counter = (1u << hostlib::CounterIndex("forward_active_energy")) | (1u << hostlib::CounterIndex("reverse_active_energy"));
    f.gap = false;
    f.record = false;
    return f;
}

bool DecodeSample(const unsigned char* record, std::size_t length, int64_t time, Sample& out)
{
    // RawValue is given no length, so this check is what keeps its reads inside the record. On
    // false `out` is left untouched.
    if (record == nullptr || length != sizeof(dds3366d_Data_t)) {
        return false;
    }
    const Columns& c = TheColumns();
    out.time = time;
    for (std::size_t i = 0; i < kPlotCount; ++i) {
        // With one decimal the scale is 10, and a raw 2298 becomes 229.8.
        out.values[i] = static_cast<double>(RawValue(*c.plot[i], record)) / c.scale[i];
    }
    out.forward = RawValue(*c.forward, record);
    out.reverse = RawValue(*c.reverse, record);
    return true;
}

} // namespace page
