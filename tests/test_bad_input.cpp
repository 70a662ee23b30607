// Bad input at every entry point of a device that already holds data: each
// gets its clear result (a refusal or the documented exception) and leaves
// what the device had stored (record, snapshot, tables, mode, data state)
// as it was.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <json/json.h>

#include "support/capture_stdout.h"
#include "support/round_driver.h"
#include "support/temp_work_dir.h"
#include "support/test_device.h"

namespace {

const char* const kGoodIni =
    "[AI]\n电压=0110020010,电压\n[ALARM]\n电压=0110020011\n";

Json::Value Settings(const std::string& text)
{
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

// Call it with stdout captured, since the command prints a log line. The marker text keeps a
// refusal apart from an empty snapshot.
std::string Snapshot(TestDevice& d)
{
    char buf[4096];
    int len = 0;
    if (d.DeviceIoControl(801, nullptr, 0, buf, sizeof buf, len) != 0) {
        return "<801 refused>";
    }
    // Cut at len, because the buffer starts out unset and holds nothing meaningful beyond it.
    return std::string(buf, static_cast<std::size_t>(len));
}

// Everything a bad input must leave alone.
std::string Fingerprint(TestDevice& d)
{
    std::ostringstream s;
    for (int i = 0; i < 65; ++i) {
        // Cast to int so that a byte prints as a number; as a raw character it could pass for a
        // separator.
        s << static_cast<int>(d.RecordBytes()[i]) << ',';
    }
    s << '|' << Snapshot(d) << '|' << d.b_mode_ << '|' << d.dataReady_ << '|'
      << d.updateTime_.time_of_day().total_seconds() << '|';
    for (const auto& e : d.aiSignalMap_) {
        s << e.first << '=' << e.second.first << ',' << e.second.second << ';';
    }
    for (const auto& e : d.alarmSignalIdMap_) {
        s << e.first << '=' << e.second << ';';
    }
    for (const auto* m : {&d.upThresholdMap_, &d.up2ThresholdMap_, &d.lowThresholdMap_,
                          &d.low2ThresholdMap_}) {
        s << m->size() << ';';
    }
    s << d.nmAlarmIdMap_.size() << ';' << d.signalNameMap_.size();
    return s.str();
}

// The outcome of one call as text: "rc N", "throws <kind>" or "returns".
std::string Outcome(const std::function<int()>& call)
{
    // The kinds caught are not derived from each other, so the order of the handlers does not
    // matter. Any other exception passes through and fails the case instead of being taken for a
    // known outcome.
    try {
        return "rc " + std::to_string(call());
    } catch (const boost::property_tree::ini_parser_error&) {
        return "throws ini_parser_error";
    } catch (const boost::property_tree::ptree_bad_path&) {
        return "throws ptree_bad_path";
    } catch (const Json::Exception&) {
        return "throws Json::Exception";
    } catch (const std::out_of_range& e) {
        return std::string("throws out_of_range ") + e.what();
    }
}

struct BadInput {
    // Doubles as the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* iniText; // settings file written before the call (null: keep)
    // Gives the call's return code. Calls that return bool are turned into 1 or 0, so a refused
    // cache image reads "rc 0" while a refused command reads "rc -1".
    std::function<int(TestDevice&)> call;
    const char* outcome;
};

// GoogleTest finds this by argument lookup and uses it in messages; without it a parameter would
// print as raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class BadInputKeepsWhatWasStored : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputKeepsWhatWasStored, ClearResultNoLoss)
{
    const BadInput& c = GetParam();
    // Declared before the device, so that ./ini/ already leads here when the settings are loaded
    // and the directory outlives the device.
    TempWorkDir dir;
    dir.Write("ini/dds3366d.ini", kGoodIni);
    TestDevice d;
    d.SetDataId(42);
    std::string before;
    std::string result;
    CaptureStdout([&] {
        d.InitSetting(Settings(R"({"appSetting":{"b_mode":"1"}})"));
        RoundReply reply;
        reply.voltageRaw = 2301;
        // A failed ASSERT leaves only this lambda; result then stays empty, so the comparison
        // after it fails as well. The round puts 230.1 V (raw 2301) into the record, which gives
        // the device something to lose.
        ASSERT_EQ(CompleteRound(d, reply), 0);
        before = Fingerprint(d);
        if (c.iniText != nullptr) {
            // Swapped only after the good file was loaded and the fingerprint taken, so the bad
            // text is first read by the reload inside the call.
            dir.Write("ini/dds3366d.ini", c.iniText);
        }
        d.sink.Clear();
        result = Outcome([&] { return c.call(d); });
    });
    EXPECT_EQ(result, c.outcome);
    std::string after;
    CaptureStdout([&] { after = Fingerprint(d); });
    EXPECT_EQ(after, before);
    // Nothing of a refused input reaches the host.
    for (const std::string& op : d.sink.Ops()) {
        // OpenPort is the one host call let through; a send, a store or a check would mean that
        // refused data went on to the host.
        EXPECT_TRUE(op == "OpenPort") << c.name << " called the host: " << op;
    }
}

int Io(TestDevice& d, int code, const void* in, int inLen, void* out, int outLen)
{
    int outLenRet = 0;
    return d.DeviceIoControl(code, in, inLen, out, outLen, outLenRet);
}

// Four bytes in all. 206 is given lengths 2 and -4 and 210 gets 3 and INT_MIN, so the pointer is
// valid and only the length is wrong.
const uint16_t kWrite[2] = {507, 2};
// At namespace scope, so that lambdas without a capture can reach it. Eight bytes are too few for
// the snapshot text, and one 803 case offers only three of them, less than a pointer needs.
char outBuf[8];

// How a refusal looks depends on the entry point: commands return -1, bad settings throw, cache
// images and bad frames give 0, and a reply at a wrong step gives 1. The rows with settings text
// reload in mode 1, which reads the file.
const BadInput kBadInputs[] = {
    // Control commands.
    {"write_null_input", nullptr, [](TestDevice& d) { return Io(d, 206, nullptr, 4, nullptr, 0); }, "rc -1"},
    {"write_short_input", nullptr, [](TestDevice& d) { return Io(d, 206, kWrite, 2, nullptr, 0); }, "rc -1"},
    {"write_negative_length", nullptr, [](TestDevice& d) { return Io(d, 206, kWrite, -4, nullptr, 0); }, "rc -1"},
    {"writes_null_input", nullptr, [](TestDevice& d) { return Io(d, 210, nullptr, 6, nullptr, 0); }, "rc -1"},
    {"writes_short_input", nullptr, [](TestDevice& d) { return Io(d, 210, kWrite, 3, nullptr, 0); }, "rc -1"},
    {"writes_min_length", nullptr, [](TestDevice& d) { return Io(d, 210, kWrite, INT_MIN, nullptr, 0); }, "rc -1"},
    {"json_command_not_json", nullptr, [](TestDevice& d) { return Io(d, 310, "{\"a\":", 5, nullptr, 0); }, "rc -1"},
    {"json_command_negative_length", nullptr, [](TestDevice& d) { return Io(d, 310, "{}", -1, nullptr, 0); }, "rc -1"},
    {"json_command_null_input", nullptr, [](TestDevice& d) { return Io(d, 310, nullptr, 2, nullptr, 0); }, "rc -1"},
    {"signal_command_negative_length", nullptr, [](TestDevice& d) { return Io(d, 320, "{}", -2, nullptr, 0); }, "rc -1"},
    {"snapshot_null_output", nullptr, [](TestDevice& d) { return Io(d, 801, nullptr, 0, nullptr, 4096); }, "rc -1"},
    {"snapshot_negative_room", nullptr, [](TestDevice& d) { return Io(d, 801, nullptr, 0, outBuf, -1); }, "rc -1"},
    {"snapshot_too_small", nullptr, [](TestDevice& d) { return Io(d, 801, nullptr, 0, outBuf, sizeof outBuf); }, "rc -1"},
    {"address_null_output", nullptr, [](TestDevice& d) { return Io(d, 803, nullptr, 0, nullptr, 8); }, "rc -1"},
    {"address_min_room", nullptr, [](TestDevice& d) { return Io(d, 803, nullptr, 0, outBuf, INT_MIN); }, "rc -1"},
    {"address_three_bytes", nullptr, [](TestDevice& d) { return Io(d, 803, nullptr, 0, outBuf, 3); }, "rc -1"},
    // Settings.
    {"ini_unclosed_section", "[AI\n电压=1\n", [](TestDevice& d) { return d.InitSetting(Settings(R"({"appSetting":{"b_mode":"1"}})")); }, "throws ini_parser_error"},
    {"ini_line_without_equals", "[AI]\n电压\n[ALARM]\nx=1\n", [](TestDevice& d) { return d.InitSetting(Settings(R"({"appSetting":{"b_mode":"1"}})")); }, "throws ini_parser_error"},
    {"ini_duplicate_key", "[AI]\n电流=1,a\n电流=2,b\n[ALARM]\nx=1\n", [](TestDevice& d) { return d.InitSetting(Settings(R"({"appSetting":{"b_mode":"1"}})")); }, "throws ini_parser_error"},
    {"ini_without_ai", "[ALARM]\nx=1\n", [](TestDevice& d) { return d.InitSetting(Settings(R"({"appSetting":{"b_mode":"1"}})")); }, "throws ptree_bad_path"},
    {"ini_binary_bytes", "\x01\xff\xfe[\0\n", [](TestDevice& d) { return d.InitSetting(Settings(R"({"appSetting":{"b_mode":"1"}})")); }, "throws ini_parser_error"},
    {"b_mode_object", nullptr, [](TestDevice& d) { return d.InitSetting(Settings(R"({"appSetting":{"b_mode":{"x":1}}})")); }, "throws Json::Exception"},
    {"settings_not_an_object", nullptr, [](TestDevice& d) { return d.InitSetting(Settings("[1,2]")); }, "throws Json::Exception"},
    {"b_mode_array", nullptr, [](TestDevice& d) { return d.InitSetting(Settings(R"({"appSetting":{"b_mode":[5]}})")); }, "throws Json::Exception"},
    // Cache images.
    {"cache_64_bytes", nullptr, [](TestDevice& d) { return d.LoadFromCache(std::string(64, '\x55')) ? 1 : 0; }, "rc 0"},
    {"cache_66_bytes", nullptr, [](TestDevice& d) { return d.LoadFromCache(std::string(66, '\x55')) ? 1 : 0; }, "rc 0"},
    {"cache_empty", nullptr, [](TestDevice& d) { return d.LoadFromCache(std::string()) ? 1 : 0; }, "rc 0"},
    {"cache_negative_length", nullptr, [](TestDevice& d) {
         // A full 65 bytes with only the sign of the length wrong, so a check that dropped the
         // sign would let it in.
         const unsigned char bytes[65] = {};
         return d.LoadFromCache(bytes, -65) ? 1 : 0;
     }, "rc 0"},
    // Replies to a step the device is not waiting on.
    {"reply_at_command_step", nullptr, [](TestDevice& d) {
         // 310 is a command number, not a poll step. The register is set to 0xFFFF so that a reply
         // stored by mistake would change the record; the result 1 tells that no round was
         // completed.
         d.tab_ = 310;
         d.rxRegisters_[0] = 0xFFFF;
         return d.process_payload(d.tab_, 1);
     }, "rc 1"},
    {"reply_at_negative_step", nullptr, [](TestDevice& d) {
         // Used as an index, -7 would reach before the register table; 125 registers is the most a
         // Modbus read reply can hold.
         d.tab_ = -7;
         return d.process_payload(d.tab_, 125);
     }, "rc 1"},
    {"frame_too_short", nullptr, [](TestDevice& d) {
         unsigned char frame[2] = {1, 3};
         return d.process(frame, sizeof frame);
     }, "rc 0"},
    {"frame_byte_count_beyond_frame", nullptr, [](TestDevice& d) {
         // Claims 250 data bytes where two follow, so copying by the count would read past the
         // array.
         unsigned char frame[5] = {1, 3, 250, 0, 1};
         return d.process(frame, sizeof frame);
     }, "rc 0"},
    {"frame_exception_reply", nullptr, [](TestDevice& d) {
         // 0x83 is function 3 with the high bit set, the Modbus form of an error reply; the 2
         // after it is an error code, not a byte count.
         unsigned char frame[3] = {1, 0x83, 2};
         return d.process(frame, sizeof frame);
     }, "rc 0"},
};

INSTANTIATE_TEST_SUITE_P(Record, BadInputKeepsWhatWasStored, testing::ValuesIn(kBadInputs),
                         [](const testing::TestParamInfo<BadInput>& i) {
                             return std::string(i.param.name);
                         });

} // namespace
