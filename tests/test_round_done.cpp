// Round completion: the order of the host calls per mode, the time stamp of
// the published and stored record, the mode 1 AI-table check and the mode 5
// threshold tables, the batch check, and the device lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/json.h>

#include "recording_sink.h"
#include "support/capture_stdout.h"
#include "support/test_device.h"
#include "ttime.h"

namespace {

using Ops = std::vector<std::string>;
using Entry = TestDevice::ThresholdEntry;

constexpr std::size_t kVoltageOffset = 16; // unsigned 16-bit, tenths of a volt

// Whether another thread could take the mutex right now. (Trying it on the
// thread that may own it would be undefined.)
bool FreeElsewhere(std::mutex& m)
{
    // The helper thread writes this flag and the caller reads it after join(), which orders the
    // two accesses, so a plain bool is enough.
    bool free = false;
    std::thread t([&] {
        free = m.try_lock();
        // The mutex must be released by the thread that took it, so the unlock happens here and
        // not after the join.
        if (free) {
            m.unlock();
        }
    });
    t.join();
    return free;
}

// The device with its two round hooks noted among the host calls, so that
// the order of everything shows in one list.
class HookedDevice : public TestDevice {
public:
    // Notes the flag and the completion count on entry, before the base class runs the checks, to
    // show that the round has already cleared the one and set the other.
    void RunCheckThreshold() override
    {
        flagAtChecks = thresholdFlag_;
        completedAtChecks = roundCompleted_;
        sink.calls.push_back(HostCall{"RunCheckThreshold", Json::Value()});
        TestDevice::RunCheckThreshold();
    }
    void GenJsonData() override
    {
        // The lock is probed before the base method runs, so the result shows whether the caller
        // entered with it held.
        lockFreeInGenJsonData = FreeElsewhere(jsonMutex_);
        sink.calls.push_back(HostCall{"GenJsonData", Json::Value()});
        TestDevice::GenJsonData();
    }

    // The defaults are the opposite of what the test expects, so a hook that is not called fails
    // the test instead of passing unnoticed.
    bool flagAtChecks = true;
    uint16_t completedAtChecks = 0;
    bool lockFreeInGenJsonData = false;
};

void SetVoltage(TestDevice& d, uint16_t raw)
{
    // Copies the two bytes in the machine's own order, which is the record's low byte first on a
    // little-endian host. 2201 stands for 220.1 V.
    std::memcpy(d.RecordBytes() + kVoltageOffset, &raw, sizeof raw);
}

std::string Round(TestDevice& d)
{
    return CaptureStdout([&] { d.RoundDone(); });
}

// Runs the same fully loaded device in five modes. The send, the reset, the batch check and the
// history write frame the round in each of them; modes 1 and 5 add the snapshot and their own
// checks in between.
TEST(RoundDone, HostCallOrderPerMode)
{
    struct Case {
        int mode;
        Ops ops;
    };
    const Case cases[] = {
        {1,
         {"SendSP", "Reset", "RunCheckThreshold", "GenJsonData", "CheckThreshold", "CheckAOReport",
          "DoBatchCheckThreshold", "SaveDeviceHistory"}},
        {5,
         {"SendSP", "Reset", "RunCheckThreshold", "GenJsonData", "CheckThresholdBool",
          "CheckThresholdBool", "CheckThresholdBool", "CheckThresholdBool",
          "DoBatchCheckThreshold", "SaveDeviceHistory"}},
        {3, {"SendSP", "Reset", "RunCheckThreshold", "DoBatchCheckThreshold", "SaveDeviceHistory"}},
        {0, {"SendSP", "Reset", "RunCheckThreshold", "DoBatchCheckThreshold", "SaveDeviceHistory"}},
        {-1, {"SendSP", "Reset", "RunCheckThreshold", "DoBatchCheckThreshold", "SaveDeviceHistory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        HookedDevice d;
        d.b_mode_ = c.mode;
        SetVoltage(d, 2201);
        // Tables of every mode are filled; only the current mode's are used.
        d.aiSignalMap_["电压"] = {"0110010001", "电压值"};
        // The setting is stored under the rewritten id, 0116010011, although the signal table
        // holds 0110010001; the report is looked up by the former.
        d.aoSettingMap_["0116010011"].periodEnable = true; // due at once
        // An entry holds the alarm id, the limit, the recovery value, the active flag and the
        // level. At 220.1 none of these four limits is crossed, yet each entry still costs one
        // host call in mode 5.
        d.upThresholdMap_["电压"] = Entry{"1001", 230, 225, false, 1};
        d.up2ThresholdMap_["电压"] = Entry{"1002", 240, 235, false, 2};
        d.lowThresholdMap_["电压"] = Entry{"1003", 200, 205, false, 3};
        d.low2ThresholdMap_["电压"] = Entry{"1004", 190, 195, false, 4};
        const std::string out = Round(d);
        EXPECT_EQ(d.sink.Ops(), c.ops);
        EXPECT_EQ(out, "rvSize is 0\n");
        EXPECT_FALSE(d.flagAtChecks);
        EXPECT_EQ(d.completedAtChecks, 1);
        if (c.mode == 1 || c.mode == 5) {
            EXPECT_TRUE(d.lockFreeInGenJsonData);
        } else {
            // Without GenJsonData the snapshot is never built.
            EXPECT_TRUE(d.jsonData_.isNull());
        }
    }
}

TEST(RoundDone, StampsPublishesAndStoresTheSameRecord)
{
    using boost::posix_time::second_clock;
    TestDevice d;
    // Mode 0 builds no snapshot and runs no table checks, which leaves just the stamping, sending
    // and storing.
    d.b_mode_ = 0;
    for (int i = 0; i < 65; ++i) {
        // The 65 bytes run from 0xA0 to 0xE0 without a repeat, so a shifted or overwritten byte
        // shows.
        d.RecordBytes()[i] = static_cast<unsigned char>(0xA0 + i);
    }
    // The clock counts whole seconds, so the round may fall in the same second as either reading;
    // hence the comparisons below allow equality.
    const boost::posix_time::ptime before = second_clock::local_time();
    Round(d);
    const boost::posix_time::ptime after = second_clock::local_time();

    EXPECT_TRUE(d.dataReady_);
    EXPECT_EQ(d.roundCompleted_, 1);
    ASSERT_FALSE(d.updateTime_.is_special());
    EXPECT_LE(before, d.updateTime_);
    EXPECT_LE(d.updateTime_, after);
    EXPECT_EQ(d.updateTime_.time_of_day().fractional_seconds(), 0);

    // The seven stamp bytes fill the record from 58 to 64, and the loop after this shows that
    // bytes 0 to 57 are untouched.
    const ttime_t stamp = get_ttime(d.updateTime_);
    EXPECT_EQ(std::memcmp(d.RecordBytes() + 58, &stamp, 7), 0);
    for (int i = 0; i < 58; ++i) {
        EXPECT_EQ(d.RecordBytes()[i], 0xA0 + i) << i;
    }

    // The hex is taken after the round, with the stamp in it. Both host calls must match it, so
    // the record has to be stamped before it is sent.
    const std::string record = ToHex(d.RecordBytes(), 65);
    const auto sent = d.sink.Of("SendSP");
    const auto stored = d.sink.Of("SaveDeviceHistory");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(stored.size(), 1u);
    // The send goes out as 5156 here although the test sets no data id on the device.
    EXPECT_EQ(sent[0].args["dataId"].asInt(), 5156);
    EXPECT_EQ(sent[0].args["length"].asUInt(), 65u);
    EXPECT_FALSE(sent[0].args["flag"].asBool());
    EXPECT_EQ(sent[0].args["data"].asString(), record);
    EXPECT_EQ(stored[0].args["length"].asUInt(), 65u);
    EXPECT_EQ(stored[0].args["data"].asString(), record);
}

TEST(RoundDone, RuleValuesAndTheBatchResult)
{
    struct Case {
        std::size_t ruleValues;
        bool batchResult;
        bool flagBefore;
        bool hostSetsFlagInCheck; // a mode 1 host check raises the flag itself
        bool flagAfter;
    };
    // The flag afterwards is the batch result or whatever a host check raised during the round. A
    // flag left from before does not survive: the row with 3 rule values, no batch hit and the
    // flag set beforehand ends with it false.
    const Case cases[] = {
        {0, false, false, false, false}, {0, true, false, false, true},
        {3, false, true, false, false},  {3, true, true, false, true},
        {2, false, false, true, true},   {1, true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ruleValues << c.batchResult << c.flagBefore
                                        << c.hostSetsFlagInCheck);
        TestDevice d;
        d.b_mode_ = 1;
        d.sink.batchResult = c.batchResult;
        d.thresholdFlag_ = c.flagBefore;
        d.ruleValues_.resize(c.ruleValues);
        if (c.hostSetsFlagInCheck) {
            // The table entry is there to make the round call CheckThreshold, which gives the
            // callback its moment to raise the flag.
            d.aiSignalMap_["电压"] = {"0110010001", "电压值"};
            d.sink.onCall = [&d](const HostCall& call) {
                if (call.op == "CheckThreshold") {
                    d.thresholdFlag_ = true;
                }
            };
        }
        const std::string out = Round(d);
        EXPECT_EQ(out, "rvSize is " + std::to_string(c.ruleValues) + "\n");
        const auto batch = d.sink.Of("DoBatchCheckThreshold");
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_EQ(batch[0].args["count"].asUInt64(), c.ruleValues);
        EXPECT_EQ(d.thresholdFlag_, c.flagAfter);
        // The rule values are used up by the round: their count is printed and passed to the batch
        // check, and the list is empty afterwards.
        EXPECT_TRUE(d.ruleValues_.empty());
    }
}

class ModeOneRound : public testing::Test {
protected:
    // GoogleTest builds a new fixture per test, so each one starts with its own device in mode 1
    // at 220.1 V.
    ModeOneRound()
    {
        dev.b_mode_ = 1;
        SetVoltage(dev, 2201);
    }

    std::vector<HostCall> Checks() const { return dev.sink.Of("CheckThreshold"); }

    TestDevice dev;
};

TEST_F(ModeOneRound, ChecksTheSnapshotValueUnderTheRewrittenId)
{
    dev.aiSignalMap_["电压"] = {"0110010001", "电压值"};
    dev.aoSettingMap_["0116010011"].periodEnable = true;
    Round(dev);
    const auto checks = Checks();
    ASSERT_EQ(checks.size(), 1u);
    // The rewrite sets the character at index 3 to '6' and the one at index 8 to '1', which turns
    // 0110010001 into 0116010011.
    EXPECT_EQ(checks[0].args["signalId"].asString(), "0116010011");
    EXPECT_EQ(checks[0].args["name"].asString(), "电压值");
    // Exact equality holds because widening a float to the JSON double and narrowing it again
    // loses nothing.
    EXPECT_EQ(checks[0].args["value"].asFloat(), 220.1f);
    EXPECT_EQ(checks[0].args["flag"].asInt(), 1);
    // The AO report goes under the unchanged id, with a record of its own.
    const auto reports = dev.sink.Of("CheckAOReport");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].args["signalId"].asString(), "0110010001");
    EXPECT_EQ(reports[0].args["value"].asFloat(), 220.1f);
    EXPECT_EQ(dev.aoSettingMap_.count("0110010001"), 1u);
    // The two ids split the work: the period setting is read under the rewritten id, while the
    // last reported value is kept under the unchanged one, which the round adds to the map.
    EXPECT_EQ(dev.aoSettingMap_["0110010001"].lastReportValue, 220.1f);
    EXPECT_EQ(dev.aoSettingMap_["0116010011"].lastReportValue, 0.0f);
    // The table keeps the id as loaded.
    EXPECT_EQ(dev.aiSignalMap_["电压"].first, "0110010001");
}

TEST_F(ModeOneRound, SignalIdsOfAnyLength)
{
    struct Case {
        const char* id;
        const char* rewritten;
    };
    // The lengths sit around the two rewritten positions. Nine characters still have an index 8
    // and eight do not; four still have an index 3 and three do not. Shorter ids lose just the
    // replacement that does not fit, and a longer tail is kept.
    const Case cases[] = {
        {"ABCDEFGHIJ", "ABC6EFGH1J"}, {"ABCDEFGHI", "ABC6EFGH1"}, {"ABCDEFGH", "ABC6EFGH"},
        {"ABCD", "ABC6"},             {"ABC", "ABC"},             {"", ""},
        {"0110010001xyz", "0116010011xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        TestDevice d;
        d.b_mode_ = 1;
        d.aiSignalMap_["电压"] = {c.id, "n"};
        d.aoSettingMap_[c.rewritten].periodEnable = true;
        Round(d);
        const auto checks = d.sink.Of("CheckThreshold");
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].args["signalId"].asString(), c.rewritten);
        const auto reports = d.sink.Of("CheckAOReport");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].args["signalId"].asString(), c.id);
        // Ending with the history write shows that an odd id does not cut the round short.
        EXPECT_EQ(d.sink.Ops().back(), "SaveDeviceHistory");
    }
}

TEST_F(ModeOneRound, MembersWithoutANumberAreSkipped)
{
    Json::Value object(Json::objectValue);
    object["x"] = 1;
    // Members that GenJsonData does not own keep what they hold.
    dev.jsonData_["对象"] = object;
    dev.jsonData_["数组"] = Json::Value(Json::arrayValue);
    dev.jsonData_["开关"] = true;
    // Zero is a real reading and has to be checked; it must not be confused with a member that is
    // missing.
    dev.jsonData_["零"] = 0;
    dev.aiSignalMap_["更新时间"] = {"0110090001", "time"};        // text
    dev.aiSignalMap_["通信速率及校验位"] = {"0110080001", "baud"}; // text
    dev.aiSignalMap_["对象"] = {"0110070001", "object"};
    dev.aiSignalMap_["数组"] = {"0110060001", "array"};
    dev.aiSignalMap_["开关"] = {"0110050001", "bool"};
    dev.aiSignalMap_["零"] = {"0110040001", "zero"};
    dev.aiSignalMap_["电压"] = {"0110010001", "volt"};
    dev.aiSignalMap_["没有"] = {"0110030001", "absent"};
    Round(dev);

    std::vector<std::string> checked;
    for (const auto& c : Checks()) {
        checked.push_back(c.args["name"].asString() + "=" + c.args["value"].asString());
    }
    // Sorting frees the comparison from the order in which the table is walked.
    std::sort(checked.begin(), checked.end());
    // True is checked as 1.0. 220.10000610351562 is the float nearest to 220.1, printed as a
    // double.
    EXPECT_EQ(checked, (std::vector<std::string>{"bool=1.0", "volt=220.10000610351562",
                                                 "zero=0.0"}));
    // The rest of the round still runs.
    EXPECT_EQ(dev.sink.Of("SaveDeviceHistory").size(), 1u);
    // A key the snapshot lacked is a null member from now on.
    EXPECT_TRUE(dev.jsonData_.isMember("没有"));
    // The isMember test has to come first: this non-const operator[] would itself add a missing
    // key and make that test pass.
    EXPECT_TRUE(dev.jsonData_["没有"].isNull());
}

// Rounds and restores completed within one second share the update time;
// each is checked, and reported by 801, with its own values all the same.
struct SameSecondStep {
    bool restore; // a cache restore instead of a polled round
    uint16_t voltage;
};

struct SameSecondCase {
    const char* name;
    int mode;
    std::vector<SameSecondStep> steps;
};

// The voltage that the step's check was handed, the one its 801 text
// carries, and the one of the record it published.
struct StepValues {
    // The readings come from an unsigned register, so -1 cannot be one. It stays in place when the
    // expected host call is absent or repeated, or the snapshot does not parse.
    float checked = -1;
    float reported = -1;
    float published = -1;
};

StepValues RunStep(TestDevice& d, const SameSecondStep& step)
{
    // Dropping the earlier calls lets the counts below refer to this step alone.
    d.sink.Clear();
    CaptureStdout([&] {
        if (step.restore) {
            // The restore works on a copy with the new voltage patched in, so the device can learn
            // that value through LoadFromCache and no other way.
            std::vector<unsigned char> bytes(d.RecordBytes(), d.RecordBytes() + 65);
            std::memcpy(bytes.data() + kVoltageOffset, &step.voltage, sizeof step.voltage);
            EXPECT_TRUE(d.LoadFromCache(bytes.data(), 65));
        } else {
            SetVoltage(d, step.voltage);
            d.RoundDone();
        }
    });
    StepValues v;
    const auto sent = d.sink.Of("SendSP");
    if (sent.size() == 1) {
        // Hex of the record; the voltage is the little-endian word at 16.
        const std::string hex = sent[0].args["data"].asString().substr(2 * kVoltageOffset, 4);
        const unsigned long bytes = std::stoul(hex, nullptr, 16);
        // For 2201, or 0x0899, the hex reads 9908; swapping the two bytes gives 0x0899 again, and
        // dividing by ten gives 220.1.
        v.published = static_cast<float>(((bytes & 0xFF) << 8) | (bytes >> 8)) / 10.0f;
    }
    // Mode 1 makes the first kind of call and mode 5 the second, so whichever was made once
    // supplies the checked value.
    const auto threshold = d.sink.Of("CheckThreshold");
    const auto thresholdBool = d.sink.Of("CheckThresholdBool");
    if (threshold.size() == 1) {
        v.checked = threshold[0].args["value"].asFloat();
    } else if (thresholdBool.size() == 1) {
        v.checked = std::stof(thresholdBool[0].args["valueText"].asString());
    }
    std::vector<char> buf(4096);
    int len = 0;
    CaptureStdout([&] {
        EXPECT_EQ(d.DeviceIoControl(801, nullptr, 0, buf.data(), static_cast<int>(buf.size()), len),
                  0);
    });
    Json::Value snapshot;
    // The text is cut to the length that the command returned and does not rely on a terminating
    // zero.
    if (Json::Reader().parse(std::string(buf.data(), static_cast<std::size_t>(len)), snapshot)) {
        v.reported = snapshot["电压"].asFloat();
    }
    return v;
}

// A snapshot kept because its time stamp matched would show here: the second round would still
// check and report 220.1 instead of 230.
TEST(SameSecondRounds, EachRoundChecksAndReportsItsOwnValues)
{
    const SameSecondCase cases[] = {
        {"two rounds, mode 1", 1, {{false, 2201}, {false, 2300}}},
        {"two rounds, mode 5", 5, {{false, 2201}, {false, 2300}}},
        {"restore then round, mode 1", 1, {{true, 2350}, {false, 2300}}},
        {"round, restore, round, mode 5", 5, {{false, 2201}, {true, 2350}, {false, 2300}}},
    };
    for (const SameSecondCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool sameSecond = false;
        std::vector<float> checked;
        std::vector<float> reported;
        std::vector<float> published;
        // A step may cross into the next second, and the run then misses the case under test. Up
        // to five attempts, each with a new device, are made until the steps share one second.
        for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
            TestDevice d;
            d.b_mode_ = c.mode;
            d.aiSignalMap_["电压"] = {"0110010001", "volt"};
            d.upThresholdMap_["电压"] = Entry{"0101001", 240, 235, false, 1};
            // These vectors outlive the attempt, so values from one that missed have to go before
            // the next.
            checked.clear();
            reported.clear();
            published.clear();
            std::vector<boost::posix_time::ptime> times;
            for (const SameSecondStep& step : c.steps) {
                const StepValues v = RunStep(d, step);
                checked.push_back(v.checked);
                reported.push_back(v.reported);
                published.push_back(v.published);
                times.push_back(d.updateTime_);
            }
            sameSecond = std::all_of(times.begin(), times.end(),
                                     [&](const boost::posix_time::ptime& t) { return t == times[0]; });
        }
        // Without this the test could pass on runs whose steps had different times and prove
        // nothing.
        ASSERT_TRUE(sameSecond) << "the steps never fell within one second in five attempts";
        std::vector<float> expected;
        for (const SameSecondStep& step : c.steps) {
            // The same float division as in the published value makes exact comparison possible.
            expected.push_back(static_cast<float>(step.voltage) / 10.0f);
        }
        EXPECT_EQ(checked, expected);
        EXPECT_EQ(reported, expected);
        EXPECT_EQ(published, expected);
    }
}

TEST_F(ModeOneRound, EmptyTableChecksNothing)
{
    const std::string out = Round(dev);
    // CheckThreshold and CheckAOReport are absent, while the batch check and the history write do
    // not depend on the table.
    EXPECT_EQ(dev.sink.Ops(), (Ops{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
    EXPECT_EQ(out, "rvSize is 0\n");
    EXPECT_TRUE(dev.jsonData_.isObject()); // built all the same
}

TEST(ModeFiveRound, ChecksTheFourTablesInOrder)
{
    TestDevice d;
    d.b_mode_ = 5;
    SetVoltage(d, 2201);
    // 220.1 is above this limit of 220 but below the 230 of the second table and above the 200 of
    // the third, so of the voltage entries just this one is active.
    d.upThresholdMap_["电压"] = Entry{"0101001", 220, 215, false, 1};
    d.up2ThresholdMap_["电压"] = Entry{"0101002", 230, 225, false, 2};
    d.lowThresholdMap_["电压"] = Entry{"0101003", 200, 205, false, 3};
    d.low2ThresholdMap_["更新时间"] = Entry{"0109004", 0, 0, false, 4}; // text: skipped
    d.low2ThresholdMap_["频率"] = Entry{"0102004", 45, 46, false, 4};
    Round(d);
    const auto calls = d.sink.Of("CheckThresholdBool");
    // Five entries give four calls: the text member has no number to compare and is passed over.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].args["alarmId"].asString(), "0101001");
    EXPECT_TRUE(calls[0].args["active"].asBool());
    // Six decimals expose the float behind 220.1. Whole numbers appear without decimals, as the
    // limit 220 and the value 0 in the alarm texts.
    EXPECT_EQ(calls[0].args["valueText"].asString(), "220.100006");
    EXPECT_EQ(calls[0].args["alarmText"].asString(), "当前值220.100006高于阈值:220");
    EXPECT_EQ(calls[1].args["alarmId"].asString(), "0101002");
    EXPECT_FALSE(calls[1].args["active"].asBool());
    EXPECT_EQ(calls[2].args["alarmId"].asString(), "0101003");
    EXPECT_FALSE(calls[2].args["active"].asBool());
    // The frequency register holds 0: 0 Hz is below 45.
    EXPECT_EQ(calls[3].args["alarmId"].asString(), "0102004");
    EXPECT_EQ(calls[3].args["alarmText"].asString(), "当前值0低于阈值:45");
    // The round stores the alarm state in the entry itself, so the table is written to during the
    // checks and not just read.
    EXPECT_TRUE(std::get<3>(d.upThresholdMap_["电压"]));
    EXPECT_FALSE(std::get<3>(d.low2ThresholdMap_["更新时间"]));
}

TEST(ModeFiveRound, EmptyTablesCheckNothing)
{
    TestDevice d;
    d.b_mode_ = 5;
    // Two rule values with no tables show that the batch check gets its count independently of the
    // mode 5 tables.
    d.ruleValues_.resize(2);
    const std::string out = Round(d);
    EXPECT_EQ(d.sink.Ops(), (Ops{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
    EXPECT_EQ(out, "rvSize is 2\n");
}

// The device lock -----------------------------------------------------------

TEST(RoundLock, HeldForTheChecksOnly)
{
    for (int mode : {1, 5}) {
        SCOPED_TRACE(mode);
        TestDevice d;
        d.b_mode_ = mode;
        d.aiSignalMap_["电压"] = {"0110010001", "volt"};
        d.aoSettingMap_["0116010011"].periodEnable = true;
        d.upThresholdMap_["电压"] = Entry{"1", 0, 0, false, 1};
        // The callback sorts the host calls by whether the lock could be taken during them, which
        // gives one list for inside the lock and one for outside.
        std::vector<std::string> held;
        std::vector<std::string> free;
        // The callback runs on the thread that completes the round, so the probe has to go through
        // a second thread.
        d.sink.onCall = [&](const HostCall& call) {
            (FreeElsewhere(d.jsonMutex_) ? free : held).push_back(call.op);
        };
        Round(d);
        if (mode == 1) {
            EXPECT_EQ(held, (Ops{"CheckThreshold", "CheckAOReport"}));
        } else {
            EXPECT_EQ(held, Ops{"CheckThresholdBool"});
        }
        EXPECT_EQ(free, (Ops{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
    }
}

TEST(RoundLock, HostErrorInACheckReleasesTheLockAndSkipsTheRest)
{
    for (int mode : {1, 5}) {
        SCOPED_TRACE(mode);
        TestDevice d;
        d.b_mode_ = mode;
        d.ruleValues_.resize(1);
        d.aiSignalMap_["电压"] = {"0110010001", "volt"};
        d.upThresholdMap_["电压"] = Entry{"1", 0, 0, false, 1};
        d.sink.onCall = [](const HostCall& call) {
            if (call.op == "CheckThreshold" || call.op == "CheckThresholdBool") {
                // The exception starts inside the host call, with the device lock held by the
                // round.
                throw std::runtime_error("host failure");
            }
        };
        testing::internal::CaptureStdout();
        EXPECT_THROW(d.RoundDone(), std::runtime_error);
        // No "rvSize" line appears because the exception leaves the round before the batch check.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(FreeElsewhere(d.jsonMutex_));
        // The record went out before the checks began, so a failing check cannot hold back the
        // publication; the history write comes after them and is lost.
        EXPECT_EQ(d.sink.Of("SendSP").size(), 1u);
        EXPECT_TRUE(d.sink.Of("SaveDeviceHistory").empty());
        // The rule values are still there because the round did not reach the step that clears
        // them.
        EXPECT_EQ(d.ruleValues_.size(), 1u);
    }
}

TEST(RoundLock, SettingsReloadWaitsForTheRoundsChecks)
{
    // While a round's mode 5 check is inside the host, a reload from another
    // thread must not touch the tables; it completes once the round lets go.
    // (The data id stays 0, as the record holds it: a reload that keeps the
    // data id leaves the record alone.)
    // The reload's host step is not recorded: only the round's thread
    // records calls.
    struct ReloadSink : RecordingSink {
        std::atomic<bool> hostStepRan{false};
        int InitSetting(SPModbus&, const Json::Value&) override
        {
            // The flag is set on the reloading thread and read on the test's thread, hence the
            // atomic.
            hostStepRan = true;
            return 0;
        }
    } sink;
    TestDevice d;
    // The sink is declared before the device and so is destroyed after it, which keeps the pointer
    // valid for the device's whole life.
    d.SetHostSink(&sink);
    d.b_mode_ = 5;
    d.upThresholdMap_["电压"] = Entry{"old", 0, 0, false, 1};
    Json::Value setting;
    setting["appSetting"]["b_mode"] = 5;
    // The reload names another signal, so the old and the new table can be told apart by key.
    setting["thresholdSetting"]["m"]["SignalName"] = "频率";
    setting["thresholdSetting"]["m"]["ID"] = "new";
    setting["thresholdSetting"]["m"]["UpValue"] = "1";
    setting["thresholdSetting"]["m"]["UpReconverValue"] = "1";
    setting["thresholdSetting"]["m"]["UpAlarmLevel"] = "1";

    std::atomic<bool> reloaded{false};
    std::thread reloader;
    // Both results start at the failing value, so a callback that did not run cannot look like
    // success.
    bool finishedDuringCheck = true;
    bool tableKeptDuringCheck = false;
    sink.onCall = [&](const HostCall& call) {
        // A joinable thread means the reload has already been started, so a later check does not
        // start a second one.
        if (call.op != "CheckThresholdBool" || reloader.joinable()) {
            return;
        }
        // The join cannot happen in here: the round holds the lock until this callback returns,
        // and the reload waits for that lock, so both would wait forever.
        reloader = std::thread([&] {
            d.InitSetting(setting);
            reloaded = true;
        });
        // Give the reload time to run if nothing held it back.
        for (int i = 0; i < 20 && !reloaded; ++i) {
            // 20 waits of 5 ms give the reload up to 100 ms, and the loop ends early if it gets
            // through.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        finishedDuringCheck = reloaded;
        // Reading the map here is in order because the round holds the lock on this very thread.
        tableKeptDuringCheck = d.upThresholdMap_.count("电压") == 1;
    };
    testing::internal::CaptureStdout();
    d.RoundDone();
    // After the join the reload is complete, so the tables can be read below without the lock.
    reloader.join();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(finishedDuringCheck);
    EXPECT_TRUE(tableKeptDuringCheck);
    EXPECT_TRUE(reloaded);
    EXPECT_TRUE(sink.hostStepRan);
    EXPECT_EQ(d.upThresholdMap_.count("频率"), 1u);
    // The reload replaces the table instead of merging into it: the old signal is gone.
    EXPECT_EQ(d.upThresholdMap_.count("电压"), 0u);
}

TEST(RoundLock, NotHeldForTheHostSettingStep)
{
    TestDevice d;
    // Starts false, so the test also fails if the host's setting step is not reached.
    bool free = false;
    d.sink.onCall = [&](const HostCall& call) {
        if (call.op == "InitSetting") {
            // If the device kept its lock here, a host that waited on another thread needing that
            // lock would hang.
            free = FreeElsewhere(d.jsonMutex_);
        }
    };
    Json::Value setting;
    setting["appSetting"]["b_mode"] = 5;
    testing::internal::CaptureStdout();
    d.InitSetting(setting);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(free);
}

} // namespace
