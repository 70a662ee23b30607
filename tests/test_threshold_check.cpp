// The mode 5 threshold map check: hysteresis per entry, the alarm text, and
// what the host is told each round.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <json/json.h>

#include "float_text.h"
#include "support/test_device.h"

namespace {

using Entry = TestDevice::ThresholdEntry;

// Runs single checks against a table that the test owns. The alarm state lives in the table's
// entries, not in the device, so a test can preset the flag and read it back afterwards.
class ThresholdMapCheck : public testing::Test {
protected:
    // One entry "电压" with the given limits; runs one check with value v.
    void Check(TestDevice::ThresholdMap& table, bool upper, const Json::Value& v)
    {
        // Assigning by name turns a snapshot that is still null into an object.
        dev.jsonData_["电压"] = v;
        dev.CheckSignalThresholdMap(table, upper);
    }

    TestDevice dev;
};

// One round of a sequence: the value fed in, then the alarm state and text expected after it. The
// text is empty whenever the alarm is not active.
struct Step {
    float value;
    bool active;
    const char* text;
};

// Feeds the values one after another through the same table. The flag left by one step decides how
// the next is judged, so the order of the steps is part of the test. It starts with no alarm
// standing.
void RunSteps(TestDevice& dev, bool upper, float threshold, float recovery,
              const std::vector<Step>& steps)
{
    TestDevice::ThresholdMap table{{"电压", Entry{"0101001", threshold, recovery, false, 2}}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.value);
        dev.sink.Clear();
        dev.jsonData_["电压"] = s.value;
        dev.CheckSignalThresholdMap(table, upper);
        // The host is called once in each round, also when nothing changed. The ASSERT guards the
        // access to calls[0] below.
        ASSERT_EQ(dev.sink.Ops(), std::vector<std::string>{"CheckThresholdBool"});
        const Json::Value& a = dev.sink.calls[0].args;
        EXPECT_EQ(a["level"].asInt(), 2);
        EXPECT_EQ(a["signalName"].asString(), "电压");
        EXPECT_EQ(a["alarmId"].asString(), "0101001");
        EXPECT_EQ(a["valueText"].asString(), unidata::FloatText(s.value));
        EXPECT_EQ(a["alarmText"].asString(), s.text);
        EXPECT_EQ(a["active"].asBool(), s.active);
        EXPECT_EQ(a["flag"].asInt(), 1);
        // The state reported to the host is also written back to the entry, where the next round
        // starts from it.
        EXPECT_EQ(std::get<3>(table["电压"]), s.active);
    }
}

TEST_F(ThresholdMapCheck, UpperTableWorkedExample)
{
    // 239 does not reach 240, and 240 itself raises the alarm. 237 lies between the limits and
    // keeps it; 235 equals the recovery threshold and clears it. After 241 raises it again, 235.5
    // is still above 235 and holds it.
    RunSteps(dev, true, 240, 235,
             {
                 {239, false, ""},
                 {240, true, "当前值240高于阈值:240"},
                 {237, true, "当前值237高于阈值:240"},
                 {235, false, ""},
                 {241, true, "当前值241高于阈值:240"},
                 {235.5f, true, "当前值235.5高于阈值:240"},
                 {-1, false, ""},
             });
}

TEST_F(ThresholdMapCheck, LowerTableMirror)
{
    // The comparisons are reversed: at or below 200 raises, at or above 205 clears. 201 raises
    // nothing at the start, while 204 stays active because 200 came before it.
    RunSteps(dev, false, 200, 205,
             {
                 {201, false, ""},
                 {200, true, "当前值200低于阈值:200"},
                 {204, true, "当前值204低于阈值:200"},
                 {205, false, ""},
                 {199.5f, true, "当前值199.5低于阈值:200"},
                 {1000, false, ""},
             });
}

TEST_F(ThresholdMapCheck, RecoveryOnTheWrongSideIsUsedAsGiven)
{
    // Upper table, recovery above the threshold: a standing alarm clears as
    // soon as the value is at or below the recovery threshold.
    RunSteps(dev, true, 240, 250,
             {
                 {245, true, "当前值245高于阈值:240"},
                 {250, false, ""},
                 {239, false, ""},
             });
}

// Every ordered comparison with NaN is false, so neither raising nor clearing applies and the flag
// stays as it was. The host is still called with that state, and the alarm text is present exactly
// when the flag is set.
TEST_F(ThresholdMapCheck, NanLeavesTheFlag)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (bool upper : {true, false}) {
        for (bool before : {false, true}) {
            SCOPED_TRACE(std::to_string(upper) + std::to_string(before));
            TestDevice::ThresholdMap table{{"电压", Entry{"1", 240, 235, before, 1}}};
            dev.sink.Clear();
            Check(table, upper, nan);
            EXPECT_EQ(std::get<3>(table["电压"]), before);
            ASSERT_EQ(dev.sink.calls.size(), 1u);
            EXPECT_EQ(dev.sink.calls[0].args["active"].asBool(), before);
            EXPECT_EQ(dev.sink.calls[0].args["alarmText"].asString().empty(), !before);
        }
    }
}

// A member that is absent or not a number is passed over without a host call and without touching
// the flag. The text "245" is not converted, though as a number it would raise the alarm.
TEST_F(ThresholdMapCheck, OnlyNumericMembersAreChecked)
{
    struct Case {
        const char* label;
        Json::Value member; // null here: the member is absent
        bool checked;
    };
    Json::Value object(Json::objectValue);
    object["x"] = 1;
    const Case cases[] = {
        {"absent", Json::Value(), false},
        {"text", Json::Value("245"), false},
        {"object", object, false},
        {"array", Json::Value(Json::arrayValue), false},
        {"bool", Json::Value(true), false},
        {"int", Json::Value(245), true},
        {"uint", Json::Value(245u), true},
        {"real", Json::Value(245.0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestDevice d;
        d.jsonData_ = Json::Value(Json::objectValue);
        if (!c.member.isNull()) {
            d.jsonData_["电压"] = c.member;
        }
        TestDevice::ThresholdMap table{{"电压", Entry{"1", 240, 235, false, 1}}};
        d.CheckSignalThresholdMap(table, true);
        EXPECT_EQ(d.sink.calls.size(), c.checked ? 1u : 0u);
        // 245 is above 240, so a check that ran must have raised the flag; a skipped one leaves it
        // false.
        EXPECT_EQ(std::get<3>(table["电压"]), c.checked);
        // The check never adds members.
        EXPECT_EQ(d.jsonData_.isMember("电压"), !c.member.isNull());
    }
}

TEST_F(ThresholdMapCheck, NullSnapshotAndEmptyTable)
{
    TestDevice::ThresholdMap table{{"电压", Entry{"1", 240, 235, false, 1}}};
    // Has to come before the assignment below, which makes the snapshot an object.
    dev.CheckSignalThresholdMap(table, true); // jsonData_ still null
    TestDevice::ThresholdMap empty;
    // High enough to raise an alarm if any table entry were looked at; the empty table has none.
    dev.jsonData_["电压"] = 300;
    dev.CheckSignalThresholdMap(empty, true);
    EXPECT_TRUE(dev.sink.calls.empty());
    EXPECT_FALSE(std::get<3>(table["电压"]));
}

// The host is called in the order of the table's keys: a, ab, b. Neither the order in which the
// snapshot was filled nor that of the initializer matters.
TEST_F(ThresholdMapCheck, EntriesInKeyOrder)
{
    dev.jsonData_["b"] = 1;
    dev.jsonData_["a"] = 1;
    dev.jsonData_["ab"] = 1;
    TestDevice::ThresholdMap table{{"b", Entry{"B", 0, 0, false, 1}},
                                   {"ab", Entry{"AB", 0, 0, false, 1}},
                                   {"a", Entry{"A", 0, 0, false, 1}}};
    dev.CheckSignalThresholdMap(table, true);
    ASSERT_EQ(dev.sink.calls.size(), 3u);
    EXPECT_EQ(dev.sink.calls[0].args["alarmId"].asString(), "A");
    EXPECT_EQ(dev.sink.calls[1].args["alarmId"].asString(), "AB");
    EXPECT_EQ(dev.sink.calls[2].args["alarmId"].asString(), "B");
}

// Nine significant digits are enough to tell any two floats apart, so the text shows the stored
// value and not the decimal typed: 245.3f prints as 245.300003. Trailing zeros are dropped, large
// and small values switch to an exponent, and the sign of a NaN is kept.
TEST(FloatText, NineSignificantDigits)
{
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {240.0f, "240"},
        {245.3f, "245.300003"},
        {0.1f, "0.100000001"},
        {0.0f, "0"},
        {-1.5f, "-1.5"},
        {220.1f, "220.100006"},
        {1e10f, "1e+10"},
        {1.5e-7f, "1.50000005e-07"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
        {-std::numeric_limits<float>::quiet_NaN(), "-nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unidata::FloatText(c.value), c.text);
    }
}

} // namespace
