// The AO report check: bands around the last reported value, the report
// period, and the per-signal report record copied from the setting.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "support/test_device.h"

namespace {

using AO = SMDVDevice::BAOSetting;

// Turns on the absolute test alone; the other switches keep AO's defaults, which the "all tests
// off" cases show to be off. With band 5 and last 100 the quiet range is 95 to 105, both edges
// included.
AO Abs(float band, float last)
{
    AO s;
    s.absEnable = true;
    s.absValue = band;
    s.lastReportValue = last;
    return s;
}

// The band is a share of the last value: 10 % of 200 is 20, so 180 to 220 is quiet. Of 0 it is 0,
// so any change from a last value of 0 reports.
AO Percent(float percent, float last)
{
    AO s;
    s.percentEnable = true;
    s.percentValue = percent;
    s.lastReportValue = last;
    return s;
}

// Periodic only; the last report ageSeconds ago.
AO Period(float minutes, long ageSeconds)
{
    AO s;
    s.periodEnable = true;
    s.periodMinutes = minutes;
    // Time runs on between building a case and checking it, so the ages that must not report stay
    // two seconds short of the period: 58 s for 1 minute, 28 s for half a minute.
    s.lastReportTime = static_cast<uint32_t>(std::time(nullptr) - ageSeconds);
    s.lastReportValue = 5;
    return s;
}

TEST(AoReportCheck, Cases)
{
    struct Case {
        const char* label;
        std::map<std::string, AO> settings;
        // Values just past an edge must still differ from it as floats. Near 105 neighbouring
        // floats are about 0.0000076 apart, so 105.00001f rounds to the first float above 105 and
        // has to report.
        float value;
        bool reported;
    };
    // Checked as (settingId "S", signalId "X", value).
    const Case cases[] = {
        {"absolute inside", {{"X", Abs(5, 100)}}, 104, false},
        {"absolute upper edge", {{"X", Abs(5, 100)}}, 105, false},
        {"absolute lower edge", {{"X", Abs(5, 100)}}, 95, false},
        {"absolute above", {{"X", Abs(5, 100)}}, 105.00001f, true},
        {"absolute below", {{"X", Abs(5, 100)}}, 94.99999f, true},
        {"absolute band 0, same value", {{"X", Abs(0, 7)}}, 7, false},
        {"absolute band 0, any change", {{"X", Abs(0, 7)}}, 7.000001f, true},
        {"percent upper edge", {{"X", Percent(10, 200)}}, 220, false},
        {"percent lower edge", {{"X", Percent(10, 200)}}, 180, false},
        {"percent above", {{"X", Percent(10, 200)}}, 220.0001f, true},
        {"percent below", {{"X", Percent(10, 200)}}, 179.9999f, true},
        {"percent, last 0, value 0", {{"X", Percent(10, 0)}}, 0, false},
        {"percent, last 0, small positive", {{"X", Percent(10, 0)}}, 0.001f, true},
        {"percent, last 0, small negative", {{"X", Percent(10, 0)}}, -0.001f, true},
        // A negative last value swaps the bounds: everything passes.
        {"percent, negative last, same value", {{"X", Percent(10, -50)}}, -50, true},
        {"percent, negative last, far below", {{"X", Percent(10, -50)}}, -1000, true},
        {"percent, negative last, far above", {{"X", Percent(10, -50)}}, 1000, true},
        // With 0 % both bounds are the last value itself.
        {"percent 0, negative last, same value", {{"X", Percent(0, -50)}}, -50, false},
        {"percent 0, negative last, other value", {{"X", Percent(0, -50)}}, -49, true},
        {"period due", {{"X", Period(1, 61)}}, 5, true},
        {"period not due", {{"X", Period(1, 58)}}, 5, false},
        {"half-minute period due", {{"X", Period(0.5f, 31)}}, 5, true},
        {"half-minute period not due", {{"X", Period(0.5f, 28)}}, 5, false},
        {"all tests off", {{"X", AO{}}}, 1e9f, false},
        {"all tests off, still copied", {{"S", AO{}}}, 1e9f, false},
        {"copied from the setting id", {{"S", Abs(1, 10)}}, 12, true},
        {"copied, inside the band", {{"S", Abs(1, 10)}}, 10.5f, false},
        {"own entry wins over the setting", {{"S", Abs(1, 10)}, {"X", Abs(100, 10)}}, 12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new device for each case, because a report rewrites the record and would shift the
        // band of the next case.
        TestDevice d;
        d.aoSettingMap_ = c.settings;
        // What the signal's record holds before: its own, or the copied one.
        const AO before = c.settings.count("X") ? c.settings.at("X") : c.settings.at("S");
        // The two clock readings enclose the call, so the new report time can be bounded without
        // knowing the exact second.
        const std::time_t t0 = std::time(nullptr);
        EXPECT_EQ(d.CheckAOReport("S", "X", c.value), c.reported);
        const std::time_t t1 = std::time(nullptr);
        // Counted before the operator[] below, which would itself insert a missing entry and hide
        // that no copy was made.
        ASSERT_EQ(d.aoSettingMap_.count("X"), 1u);
        const AO& after = d.aoSettingMap_["X"];
        if (c.reported) {
            ASSERT_EQ(d.sink.Ops(), std::vector<std::string>{"CheckAOReport"});
            EXPECT_EQ(d.sink.calls[0].args["signalId"].asString(), "X");
            EXPECT_EQ(d.sink.calls[0].args["value"].asFloat(), c.value);
            EXPECT_EQ(after.lastReportValue, c.value);
            EXPECT_GE(after.lastReportTime, static_cast<uint32_t>(t0));
            EXPECT_LE(after.lastReportTime, static_cast<uint32_t>(t1));
        } else {
            // A quiet check must leave the time alone too; moving it would put off a periodic
            // report with each value checked.
            EXPECT_TRUE(d.sink.calls.empty());
            EXPECT_EQ(after.lastReportValue, before.lastReportValue);
            EXPECT_EQ(after.lastReportTime, before.lastReportTime);
        }
        // The source setting never changes.
        if (c.settings.count("S")) {
            EXPECT_EQ(d.aoSettingMap_["S"].lastReportValue, c.settings.at("S").lastReportValue);
        }
    }
}

TEST(AoReportCheck, NothingToCheckAddsNothing)
{
    TestDevice d;
    EXPECT_FALSE(d.CheckAOReport("S", "X", 1e9f));
    EXPECT_TRUE(d.aoSettingMap_.empty());

    // A band of 0 around 0 would report 1e9 at once, so silence shows that another signal's entry
    // is not used.
    d.aoSettingMap_["other"] = Abs(0, 0);
    EXPECT_FALSE(d.CheckAOReport("S", "X", 1e9f));
    EXPECT_EQ(d.aoSettingMap_.size(), 1u);
    EXPECT_TRUE(d.sink.calls.empty());
}

TEST(AoReportCheck, ReportResetsThePeriod)
{
    TestDevice d;
    AO s = Period(1, 55); // not yet due
    // Period leaves the last value at 5, so with a band of 1 the value 10 reports although only 55
    // of the 60 seconds have passed.
    s.absEnable = true;
    s.absValue = 1;
    d.aoSettingMap_["X"] = s;
    // The absolute test reports; the period now runs from this report.
    EXPECT_TRUE(d.CheckAOReport("S", "X", 10));
    EXPECT_FALSE(d.CheckAOReport("S", "X", 10));
    // Ten seconds later than the old due time the period is still running.
    d.aoSettingMap_["X"].lastReportTime -= 15;
    EXPECT_FALSE(d.CheckAOReport("S", "X", 10));
    // Brings the age to about 65 seconds, past the 60 of the period, while the value still equals
    // the last report.
    d.aoSettingMap_["X"].lastReportTime -= 50;
    EXPECT_TRUE(d.CheckAOReport("S", "X", 10));
    EXPECT_EQ(d.sink.calls.size(), 2u);
}

TEST(AoReportCheck, BandsFollowTheLastReportNotThePreviousValue)
{
    TestDevice d;
    d.aoSettingMap_["X"] = Abs(1, 0);
    const float drift[] = {0.4f, 0.8f, 1.2f, 1.6f, 2.0f, 2.4f};
    std::vector<bool> reported;
    for (float v : drift) {
        reported.push_back(d.CheckAOReport("S", "X", v));
    }
    // From 0 the band is -1 to 1, so 1.2 reports and moves it to 0.2 to 2.2; the next value to
    // leave it is 2.4. Measured from the previous value, steps of 0.4 would stay inside and
    // nothing would report.
    EXPECT_EQ(reported, (std::vector<bool>{false, false, true, false, false, true}));
}

TEST(AoReportCheck, SignalsSharingASettingKeepTheirOwnRecords)
{
    TestDevice d;
    d.aoSettingMap_["S"] = Abs(1, 10);
    EXPECT_TRUE(d.CheckAOReport("S", "X", 20));
    EXPECT_TRUE(d.CheckAOReport("S", "Y", 30));
    // Later host changes to the setting no longer reach the copies.
    d.aoSettingMap_["S"].absValue = 1000;
    // X still has band 1 around 20, so 22 reports; with the setting's new 1000 it would be quiet.
    // Y at 30.5 stays within 29 to 31 and keeps 30 as its last report.
    EXPECT_TRUE(d.CheckAOReport("S", "X", 22));
    EXPECT_FALSE(d.CheckAOReport("S", "Y", 30.5f));
    EXPECT_EQ(d.aoSettingMap_["X"].lastReportValue, 22);
    EXPECT_EQ(d.aoSettingMap_["Y"].lastReportValue, 30);
    EXPECT_EQ(d.aoSettingMap_["S"].lastReportValue, 10);
}

} // namespace
