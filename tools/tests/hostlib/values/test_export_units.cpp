// The exports' table of names and units, and exact scaling of decimal texts
// to base units.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "export_units.h"
#include "register_map.h"

namespace {

TEST(ExportUnits, OneRowForEveryRegisterMapMetric)
{
    std::set<std::string> metrics;
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        metrics.insert(dds::kRegisterMap[i].metric);
        EXPECT_NE(hostlib::FindExportUnit(dds::kRegisterMap[i].metric), nullptr) << dds::kRegisterMap[i].metric;
    }
    EXPECT_EQ(hostlib::kExportUnitCount, metrics.size());
    for (std::size_t i = 0; i < hostlib::kExportUnitCount; ++i) {
        const auto& u = hostlib::kExportUnits[i];
        EXPECT_TRUE(metrics.count(u.metric)) << u.metric;
        // Prometheus: counters end in _total, nothing else does.
        const std::string suffix = u.promSuffix;
        const bool total = suffix.size() >= 6 && suffix.compare(suffix.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(total, u.kind == hostlib::ExportKind::Counter) << u.metric;
    }
    EXPECT_EQ(hostlib::FindExportUnit("no_such_metric"), nullptr);
}

TEST(ExportUnits, ScalesDecimalTextsExactly)
{
    struct Case {
        const char* text;
        int64_t factor;
        int shift;
        const char* out;
    };
    const Case cases[] = {
        {"10.504", 1, 0, "10.504"},         // kept as the meter gave it
        {"50.00", 1, 0, "50.00"},           // trailing zeros stay
        {"2.2615", 1, 3, "2261.5"},         // kW -> W
        {"-0.0002", 1, 3, "-0.2"},
        {"0.0007", 1, 3, "0.7"},
        {"1234.57", 36, 5, "4444452000"},   // kWh -> J
        {"-0.01", 36, 5, "-36000"},
        {"21474836.47", 36, 5, "77309411292000"}, // the largest pair
        {"-21474836.48", 36, 5, "-77309411328000"},
        {"0.00", 36, 5, "0"},
        {"-0.000", 1, 0, "0.000"},         // no negative zero
        {"7", 1, 3, "7000"},
        {"3", 1, -2, "0.03"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostlib::ScaleDecimalText(c.text, c.factor, c.shift), c.out) << c.text;
    }
    for (const char* bad : {"", "-", "1.", ".5", "1e3", "abc", "1.2.3", "--1", "+1", " 1"}) {
        EXPECT_EQ(hostlib::ScaleDecimalText(bad, 1, 0), "") << bad;
    }
    EXPECT_EQ(hostlib::ScaleDecimalText("1", 0, 0), "");
}

} // namespace
