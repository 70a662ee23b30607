// Calls the host makes from inside its own check callbacks (CheckThreshold,
// CheckAOReport, CheckThresholdBool), while round completion holds the
// device lock on that thread: each gets its answer and none hangs; those
// that would wait on the lock or change what the checks walk are refused and
// change nothing. The same calls from another thread still wait for the
// lock. Every round runs under a time limit, so a hang fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "recording_sink.h"
#include "support/capture_stdout.h"
#include "support/mode_settings.h"
#include "support/run_within.h"
#include "support/temp_work_dir.h"
#include "support/test_device.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(20);
constexpr std::size_t kVoltageOffset = 16;
constexpr int kHostResult = 7;

const char* const kIni =
    "[AI]\n"
    "电压=0110020010,电压\n"
    "[ALARM]\n"
    "电压=0110020011,过压\n";

// The reload's host step is counted, not recorded: calls from another
// thread must not touch the recorded list beside the round's thread.
class Sink : public RecordingSink {
public:
    std::atomic<int> hostSettingSteps{0};
    int InitSetting(SPModbus&, const Json::Value&) override
    {
        ++hostSettingSteps;
        return 0;
    }
};

// A device in the given mode with a table for it (mode 1 from ./ini/,
// mode 5 thresholds on voltage and frequency), voltage 220.1 V in the
// record, and an AO setting that makes mode 1 report.
struct ModeDevice {
    explicit ModeDevice(int mode, unsigned int laterDataId)
    {
        dir.Write("ini/dds3366d.ini", kIni);
        d.SetHostSink(&sink);
        d.SetDataId(42);
        CaptureStdout([&] { d.InitSetting(SettingsOfMode(mode)); });
        // A reload that got through would write this id into the record.
        d.SetDataId(laterDataId);
        d.aoSettingMap_["0116020010"].periodEnable = true;
        const uint16_t voltage = 2201;
        std::memcpy(d.RecordBytes() + kVoltageOffset, &voltage, sizeof voltage);
        sink.ioControlResult = kHostResult;
        sink.Clear();
        sink.hostSettingSteps = 0;
    }

    TempWorkDir dir;
    Sink sink;
    TestDevice d;
};

// What a refused call must leave alone: mode, record, stamp, snapshot and
// every table.
std::string State(TestDevice& d)
{
    std::ostringstream s;
    int64_t ticks = 0;
    std::memcpy(&ticks, &d.updateTime_, sizeof ticks);
    s << d.b_mode_ << '|' << ToHex(d.RecordBytes(), 65) << '|' << d.dataReady_ << '|' << ticks
      << '|' << Json::FastWriter().write(d.jsonData_);
    for (const auto& e : d.aiSignalMap_) {
        s << e.first << '=' << e.second.first << ',' << e.second.second << ';';
    }
    for (const auto& e : d.alarmSignalIdMap_) {
        s << e.first << '=' << e.second << ';';
    }
    for (const auto* table : {&d.upThresholdMap_, &d.up2ThresholdMap_, &d.lowThresholdMap_,
                              &d.low2ThresholdMap_}) {
        s << '|';
        for (const auto& e : *table) {
            s << e.first << '=' << std::get<0>(e.second) << ',' << std::get<3>(e.second) << ';';
        }
    }
    s << '|' << d.nmAlarmIdMap_.size() << ',' << d.signalNameMap_.size();
    return s.str();
}

std::string Rc(int rc) { return "rc " + std::to_string(rc); }

std::vector<unsigned char> RecordWithVoltage(TestDevice& d, uint16_t voltage)
{
    std::vector<unsigned char> bytes(d.RecordBytes(), d.RecordBytes() + 65);
    std::memcpy(bytes.data() + kVoltageOffset, &voltage, sizeof voltage);
    return bytes;
}

struct NestedCall {
    const char* name;
    std::function<std::string(TestDevice&)> run;
    std::string result; // what the callback gets back
    std::string log;    // what the call prints
};

const std::string kSignalCommand = R"({"signal_id":"0110020010"})";

std::vector<NestedCall> NestedCalls()
{
    const std::string refused = " 43 refused inside the round's checks\n";
    return {
        {"signal command 320",
         [](TestDevice& d) {
             int len = 0;
             return Rc(d.DeviceIoControl(320, kSignalCommand.data(),
                                         static_cast<int>(kSignalCommand.size()), nullptr, 0, len));
         },
         Rc(kHostResult), "dds3366d::DeviceIoControl 320\n"},
        {"reload in the same mode",
         [](TestDevice& d) { return Rc(d.InitSetting(SettingsOfMode(d.b_mode_))); }, Rc(-1),
         "InitSetting" + refused},
        {"reload in the other mode",
         [](TestDevice& d) { return Rc(d.InitSetting(SettingsOfMode(d.b_mode_ == 1 ? 5 : 1))); },
         Rc(-1), "InitSetting" + refused},
        {"reload in mode 3", [](TestDevice& d) { return Rc(d.InitSetting(SettingsOfMode(3))); },
         Rc(-1), "InitSetting" + refused},
        {"snapshot text 801",
         [](TestDevice& d) {
             std::vector<char> buf(4096);
             int len = 0;
             const int rc =
                 d.DeviceIoControl(801, nullptr, 0, buf.data(), static_cast<int>(buf.size()), len);
             Json::Value v;
             if (rc != 0 ||
                 !Json::Reader().parse(std::string(buf.data(), static_cast<std::size_t>(len)), v)) {
                 return Rc(rc) + " no snapshot";
             }
             return Rc(rc) + " voltage " + std::to_string(v["电压"].asFloat());
         },
         "rc 0 voltage 220.100006", "dds3366d::DeviceIoControl 801\n"},
        {"snapshot address 803",
         [](TestDevice& d) {
             const Json::Value* p = nullptr;
             int len = 0;
             const int rc = d.DeviceIoControl(803, nullptr, 0, &p, sizeof p, len);
             if (rc != 0 || p != &d.jsonData_) {
                 return Rc(rc) + " not the snapshot";
             }
             const Json::Value& v = *p;
             return Rc(rc) + " voltage " + std::to_string(v["电压"].asFloat());
         },
         "rc 0 voltage 220.100006", "dds3366d::DeviceIoControl 803\n"},
        {"value query",
         [](TestDevice& d) {
             try {
                 d.Get_Value(0, "电压");
                 return std::string("a value");
             } catch (const std::out_of_range& e) {
                 return std::string("throws ") + e.what();
             }
         },
         "throws 不支持变量", ""},
        {"other code",
         [](TestDevice& d) {
             int32_t outcome = 0;
             int len = 0;
             const int rc = d.DeviceIoControl(100, nullptr, 0, &outcome, sizeof outcome, len);
             return Rc(rc) + " outcome " + std::to_string(outcome);
         },
         "rc 7 outcome -1", "dds3366d::DeviceIoControl 100\n"},
        {"JSON command 310",
         [](TestDevice& d) {
             int len = 0;
             return Rc(d.DeviceIoControl(310, kSignalCommand.data(),
                                         static_cast<int>(kSignalCommand.size()), nullptr, 0, len));
         },
         Rc(kHostResult), "dds3366d::DeviceIoControl 310\n"},
        {"register write 206",
         [](TestDevice& d) {
             const uint16_t words[2] = {507, 2};
             int len = 0;
             return Rc(d.DeviceIoControl(206, words, sizeof words, nullptr, 0, len));
         },
         Rc(0), "dds3366d::DeviceIoControl 206\n"},
        {"restore",
         [](TestDevice& d) {
             const std::vector<unsigned char> bytes = RecordWithVoltage(d, 2300);
             return std::string(d.LoadFromCache(bytes.data(), 65) ? "true" : "false");
         },
         "false", "LoadFromCache" + refused},
        {"round completion",
         [](TestDevice& d) {
             d.RoundDone();
             return std::string("returned");
         },
         "returned", "RoundDone" + refused},
        {"snapshot rebuild",
         [](TestDevice& d) {
             d.GenJsonData();
             return std::string("returned");
         },
         "returned", ""},
    };
}

struct Callback {
    int mode;
    const char* op;
    std::size_t checks; // host check calls of the round
};

const Callback kCallbacks[] = {
    {1, "CheckThreshold", 2},     // and the AO report
    {1, "CheckAOReport", 2},
    {5, "CheckThresholdBool", 3}, // voltage up and low, frequency second up
};

std::size_t CheckCalls(const RecordingSink& sink)
{
    return sink.Of("CheckThreshold").size() + sink.Of("CheckAOReport").size() +
           sink.Of("CheckThresholdBool").size();
}

TEST(CheckCallbacks, CallsOnTheRoundsThreadGetAnAnswerAndChangeNothing)
{
    for (const Callback& cb : kCallbacks) {
        for (const NestedCall& call : NestedCalls()) {
            const std::string name =
                std::string(call.name) + " in " + cb.op + ", mode " + std::to_string(cb.mode);
            SCOPED_TRACE(name);
            ModeDevice s(cb.mode, 43);
            TestDevice& d = s.d;
            bool called = false;
            std::string result;
            std::string before;
            std::string after;
            s.sink.onCall = [&](const HostCall& c) {
                if (called || c.op != cb.op) {
                    return;
                }
                called = true;
                before = State(d);
                result = call.run(d);
                after = State(d);
            };
            std::string out;
            RunWithin(name, kLimit, [&] { out = CaptureStdout([&] { d.RoundDone(); }); });

            ASSERT_TRUE(called);
            EXPECT_EQ(result, call.result);
            EXPECT_EQ(out, call.log + "rvSize is 0\n");
            EXPECT_EQ(after, before);
            // The round went on to its end, as one round.
            EXPECT_EQ(CheckCalls(s.sink), cb.checks);
            EXPECT_EQ(s.sink.Of("SendSP").size(), 1u);
            EXPECT_EQ(s.sink.Of("SaveDeviceHistory").size(), 1u);
            EXPECT_EQ(s.sink.hostSettingSteps.load(), 0);
            EXPECT_EQ(d.SharedMode(), cb.mode);
            EXPECT_TRUE(d.jsonMutex_.try_lock());
            d.jsonMutex_.unlock();
        }
    }
}

struct OtherThreadCall {
    const char* name;
    std::function<void(TestDevice&)> run;
    bool waits; // for the round's checks to let go of the lock
};

std::vector<OtherThreadCall> OtherThreadCalls()
{
    auto io = [](int code) {
        return [code](TestDevice& d) {
            std::vector<char> buf(4096);
            int len = 0;
            const char* in = code == 320 ? kSignalCommand.data() : nullptr;
            const int inLen = code == 320 ? static_cast<int>(kSignalCommand.size()) : 0;
            d.DeviceIoControl(code, in, inLen, buf.data(), static_cast<int>(buf.size()), len);
        };
    };
    return {
        {"snapshot text 801", io(801), true},
        {"snapshot address 803", io(803), true},
        {"snapshot rebuild", [](TestDevice& d) { d.GenJsonData(); }, true},
        {"reload in the same mode", [](TestDevice& d) { d.InitSetting(SettingsOfMode(d.SharedMode())); }, true},
        {"reload in the other mode",
         [](TestDevice& d) { d.InitSetting(SettingsOfMode(d.SharedMode() == 1 ? 5 : 1)); },
         true},
        {"signal command 320", io(320), false},
        {"other code", io(100), false},
        {"value query",
         [](TestDevice& d) {
             try {
                 d.Get_Value(0, "电压");
             } catch (const std::out_of_range&) {
             }
         },
         false},
    };
}

TEST(CheckCallbacks, CallsFromAnotherThreadWaitForTheLock)
{
    for (const Callback& cb : {kCallbacks[0], kCallbacks[2]}) {
        for (const OtherThreadCall& call : OtherThreadCalls()) {
            const std::string name =
                std::string(call.name) + " during " + cb.op + ", mode " + std::to_string(cb.mode);
            SCOPED_TRACE(name);
            // The data id stays as the record holds it: a reload then leaves
            // the record alone while the round still publishes it.
            ModeDevice s(cb.mode, 42);
            TestDevice& d = s.d;
            std::atomic<bool> finished{false};
            bool started = false;
            bool finishedDuringChecks = false;
            std::thread other;
            s.sink.onCall = [&](const HostCall& c) {
                // Calls recorded on the other thread come here too; it starts
                // after started is set.
                if (started || c.op != cb.op) {
                    return;
                }
                started = true;
                other = std::thread([&] {
                    call.run(d);
                    finished = true;
                });
                // A call that waits is given a while to show that it does; one
                // that does not must get through while the checks hold the lock.
                const auto until = std::chrono::steady_clock::now() +
                                   (call.waits ? std::chrono::milliseconds(100) : kLimit);
                while (!finished && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                finishedDuringChecks = finished;
            };
            CaptureStdout([&] {
                RunWithin(name, kLimit, [&] { d.RoundDone(); });
                RunWithin(name + " (the other thread)", kLimit, [&] {
                    while (!finished) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                });
            });
            ASSERT_TRUE(other.joinable());
            other.join();
            EXPECT_EQ(finishedDuringChecks, !call.waits);
            EXPECT_EQ(s.sink.Of("SaveDeviceHistory").size(), 1u);
        }
    }
}

} // namespace
