// The probe's commissioning output: the table of exact values beside the
// published ones, alarm lines only when an alarm changes, the exact values
// in the JSON lines, the example settings through the real plug-in, the
// plug-in's lines off standard output, the no-reply message and the
// closest option for a typo.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "device_sink.h"
#include "export_test_record.h"
#include "meter_model.h"
#include "no_reply_hint.h"
#include "plugin_lines.h"
#include "plugin_loader.h"
#include "probe_options.h"
#include "round_driver.h"
#include "round_output.h"
#include "settings_check.h"
#include "json_settings_file.h"
#include "simulated_transport.h"
#include "sp_modbus.h"
#include "support/temp_work_dir.h"

#if !defined(DDS_PLUGIN_PATH) || !defined(DDS_EXAMPLES_DIR)
#error "the plug-in's and the examples' paths are needed"
#endif

namespace {

namespace fs = std::filesystem;
using Level = hostlib::RoundOutputOptions::Level;

// The 801 snapshot the plug-in gives for export_test::FixedRecord(): the
// integer members truncated.
Json::Value PublishedOfFixedRecord()
{
    // Names left out here, such as the frequency, show as a dash in the table's published column.
    Json::Value v;
    v["当前组合有功总电能"] = 1234;
    v["电流"] = 10;
    v["有功功率"] = 2;
    v["功率因数"] = -0.973;
    v["通信速率及校验位"] = "9600bps,无校验";
    return v;
}

// Gives the first line of text that begins with start, or an empty string if none does, which
// tests use to show that a line is absent. The blank at the end of the starts passed in keeps a
// name from matching a longer one.
std::string LineOf(const std::string& text, const std::string& start)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(start, 0) == 0) {
            return line;
        }
    }
    return {};
}

TEST(ProbeTable, ExactValueUnitAndPublishedValueSideBySide)
{
    const std::string rows = hostlib::RoundOutput::TableRows(export_test::FixedRecord(), PublishedOfFixedRecord(), false);
    EXPECT_EQ(LineOf(rows, "  signal "),
              "  signal                  exact               unit  published (801)     published name");
    EXPECT_EQ(LineOf(rows, "  current "),
              "  current                 10.504              A     10                  电流");
    EXPECT_EQ(LineOf(rows, "  active_power "),
              "  active_power            2.2615              kW    2                   有功功率");
    EXPECT_EQ(LineOf(rows, "  combined_active_energy "),
              "  combined_active_energy  1234.57             kWh   1234                当前组合有功总电能");
    EXPECT_EQ(LineOf(rows, "  power_factor "),
              "  power_factor            -0.973                    -0.973              功率因数");
    // Not in the snapshot: a dash.
    EXPECT_EQ(LineOf(rows, "  frequency "),
              "  frequency               50.00               Hz    -                   频率");
    // The published column is padded by display width, with a Chinese character as two columns:
    // the text takes 8 + 3 x 2 = 14 and six blanks fill it up to 20.
    EXPECT_EQ(LineOf(rows, "  baud_parity "),
              "  baud_parity             9600 bps, no parity       9600bps,无校验      通信速率及校验位");
    EXPECT_EQ(LineOf(rows, "  clock_hour ").substr(0, 29), "  clock_hour              23 ");
    EXPECT_NE(LineOf(rows, "  update_time "), "");
}

TEST(ProbeTable, RawAddsTheRegisterWords)
{
    const std::string rows = hostlib::RoundOutput::TableRows(export_test::FixedRecord(), PublishedOfFixedRecord(), true);
    EXPECT_EQ(LineOf(rows, "  signal "),
              "  signal                  exact               unit  registers      published (801)     published name");
    // Two registers make one value, high word first: 0x00002908 is 10504, in thousandths of an
    // ampere.
    EXPECT_EQ(LineOf(rows, "  current "),
              "  current                 10.504              A     0x0000 0x2908  10                  电流");
    // The pair is signed: 0xFFFFFFFE is -2, in units of 0.0001 kvar.
    EXPECT_EQ(LineOf(rows, "  reactive_power "),
              "  reactive_power          -0.0002             kvar  0xFFFF 0xFFFE  -                   无功功率");
    EXPECT_EQ(LineOf(rows, "  program_enable "),
              "  program_enable          enabled                   0x5AA5         -                   写编程允许");
}

// Builds one check event in the form RoundOutput::Round takes. The alarm text is filled in only
// while the alarm is active, so the line for a cleared alarm has to be made from the value.
Json::Value Alarm(bool active, const char* value)
{
    Json::Value e;
    e["op"] = "CheckThresholdBool";
    e["level"] = 2;
    e["signalName"] = "电压";
    e["alarmId"] = "V01001";
    e["valueText"] = value;
    e["alarmText"] = active ? std::string("当前值") + value + "高于阈值:253" : "";
    e["active"] = active;
    e["flag"] = 1;
    return e;
}

TEST(ProbeTable, AlarmLineOnlyWhenRaisedOrCleared)
{
    const struct {
        Level level;
        std::vector<std::string> lines; // the alarm lines of rounds 1 to 4
    } cases[] = {
        {Level::Normal,
         {"", "  alarm raised: V01001 电压 (voltage), level 2: 当前值254高于阈值:253", "",
          "  alarm cleared: V01001 电压 (voltage), value 249"}},
        {Level::Quiet, {"", "", "", ""}},
    };
    // Round 1 has nothing to clear, round 2 raises the alarm, round 3 changes the value but not
    // the state and stays silent, round 4 clears it.
    const std::pair<bool, const char*> rounds[] = {{false, "240"}, {true, "254"}, {true, "255"}, {false, "249"}};
    for (const auto& c : cases) {
        std::ostringstream table;
        hostlib::RoundOutputOptions options;
        options.level = c.level;
        // One output serves the four rounds of a case, because it has to know the alarm's state
        // from the round before to see a change.
        hostlib::RoundOutput output(table, nullptr, options);
        for (std::size_t i = 0; i < 4; ++i) {
            // Emptied so that the line found is from this round and not an earlier one.
            table.str("");
            Json::Value events(Json::arrayValue);
            events.append(Alarm(rounds[i].first, rounds[i].second));
            output.Round(i + 1, export_test::FixedRecord(), PublishedOfFixedRecord(), events);
            EXPECT_EQ(LineOf(table.str(), "  alarm "), c.lines[i]) << "round " << i + 1 << "\n" << table.str();
            if (c.level == Level::Quiet) {
                EXPECT_EQ(table.str(), "");
            }
        }
    }
}

TEST(ProbeTable, VerboseShowsEveryCheckEvent)
{
    std::ostringstream table;
    hostlib::RoundOutputOptions options;
    options.level = Level::Verbose;
    hostlib::RoundOutput output(table, nullptr, options);
    // The same inactive event comes twice: the second round shows that it is printed without a
    // change of state.
    for (unsigned long n = 1; n <= 2; ++n) {
        table.str("");
        Json::Value events(Json::arrayValue);
        events.append(Alarm(false, "240"));
        output.Round(n, export_test::FixedRecord(), PublishedOfFixedRecord(), events);
        EXPECT_NE(table.str().find("  CheckThresholdBool active=false alarmId=V01001"), std::string::npos)
            << table.str();
    }
}

TEST(ProbeJson, ExactValuesWithUnitsBesideThePublishedValues)
{
    const std::string line = hostlib::RoundOutput::JsonLine(1, export_test::FixedRecord(), PublishedOfFixedRecord(),
                                                            Json::Value(Json::arrayValue), false);
    // The order of the members is checked in the text, because a parsed Json::Value keeps them
    // sorted by name. The pattern for exact also fixes the energy as its first member.
    const auto values = line.find(",\"values\":{");
    const auto exact = line.find(",\"exact\":{\"combined_active_energy\":{\"value\":1234.57,\"unit\":\"kWh\"},");
    const auto events = line.find(",\"events\":[]}");
    ASSERT_NE(values, std::string::npos) << line;
    ASSERT_NE(exact, std::string::npos) << line;
    EXPECT_LT(values, exact);
    EXPECT_LT(exact, events);
    // Compared as text, since parsing would lose the trailing zeros of 50.00. The power factor has
    // no unit and so no unit member, and code 320 is 0x0140.
    for (const char* member : {"\"current\":{\"value\":10.504,\"unit\":\"A\"}",
                               "\"active_power\":{\"value\":2.2615,\"unit\":\"kW\"}",
                               "\"power_factor\":{\"value\":-0.973}", "\"frequency\":{\"value\":50.00,\"unit\":\"Hz\"}",
                               "\"baud_parity\":{\"code\":320,\"text\":\"9600bps,无校验\",\"text_en\":\"9600 bps, no parity\"}",
                               "\"meter_clock\":\"2026-12-18 23:07:59\""}) {
        EXPECT_NE(line.find(member), std::string::npos) << member << "\n" << line;
    }
    // The line is one JSON value.
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(r->parse(line.data(), line.data() + line.size(), &v, &errors)) << errors;
    EXPECT_EQ(v["exact"]["current"]["value"].asDouble(), 10.504);
}

// A device from the real plug-in, set up with a settings file in `dir`.
struct PluginDevice {
    // Members are destroyed in reverse order, so the device goes first, while the sink it was
    // given and the plug-in holding its code are still there. Moving device above either would
    // break that.
    hostlib::Plugin plugin{DDS_PLUGIN_PATH};
    hostlib::DeviceSink sink;
    std::unique_ptr<SMDVDevice> device = plugin.CreateDevice();
    PluginDevice(const std::string& settingsFile)
    {
        device->SetHostSink(&sink);
        device->SetDataId(1);
        EXPECT_EQ(device->InitSetting(hostlib::LoadSettingsFile(settingsFile)), 0);
    }
};

class ExampleSettings : public testing::Test {
protected:
    ExampleSettings()
    {
        // The mode1 settings name their INI as ./ini/dds3366d.ini, relative to the working
        // directory, which dir_ has already moved to a temporary one. So the ini directory is
        // copied there, and the compiled-in paths must be absolute to be found.
        fs::copy(fs::path(DDS_EXAMPLES_DIR) / "ini", fs::path(dir_.Path()) / "ini", fs::copy_options::recursive);
    }
    static std::string Example(const char* name) { return std::string(DDS_EXAMPLES_DIR) + "/" + name; }

    TempWorkDir dir_{"examples"};
};

TEST_F(ExampleSettings, EveryExamplePassesTheCheckAndLoads)
{
    for (const char* name : {"mode1.json", "mode3.json", "mode5.json"}) {
        SCOPED_TRACE(name);
        const Json::Value settings = hostlib::LoadSettingsFile(Example(name));
        const hostlib::SettingsCheck check = hostlib::CheckSettings(settings, 1);
        EXPECT_TRUE(check.problems.empty()) << hostlib::CheckReport(check);
        std::vector<std::string> lines;
        {
            // Set up before the device and destroyed after it, so lines printed on creation,
            // set-up and destruction are captured. Once the block ends the list is complete.
            hostlib::PluginLines capture([&lines](const std::string& l) { lines.push_back(l); });
            PluginDevice d(Example(name));
        }
        if (std::string(name) == "mode1.json") {
            // The plug-in read the example INI: its AI dump names the entries.
            EXPECT_EQ(check.iniFile, "./ini/dds3366d.ini");
            bool voltage = false;
            for (const auto& l : lines) {
                voltage = voltage || l == "first:电压 second:010100100 name:Voltage";
            }
            EXPECT_TRUE(voltage);
        }
    }
}

TEST_F(ExampleSettings, Mode5ExampleRaisesTheVoltageAlarmThroughThePlugIn)
{
    std::ostringstream table;
    std::vector<std::string> lines;
    hostlib::PluginLines capture([&lines](const std::string& l) { lines.push_back(l); });
    PluginDevice d(Example("mode5.json"));
    // 260.0 V, above the example's 253 V.
    hostlib::SimulatedTransport meter(sim::MeterModel::Fixed({{6, 2600}, {12, 5000}, {8, 5000}}));
    hostlib::RoundOutput output(table);
    std::atomic<bool> stop{false};
    hostlib::RoundDriver driver(*dynamic_cast<SPModbus*>(d.device.get()), d.sink, meter, output, stop);
    ASSERT_EQ(driver.RunRound(1), hostlib::RoundEnd::Completed);
    EXPECT_EQ(LineOf(table.str(), "  alarm "), "  alarm raised: V01001 电压 (voltage), level 2: 当前值260高于阈值:253")
        << table.str();
    table.str("");
    // The register still reads 2600, so the alarm stands. Driver and output are the same objects
    // as in round 1, which is what lets the output know that the alarm was already reported.
    ASSERT_EQ(driver.RunRound(2), hostlib::RoundEnd::Completed);
    EXPECT_EQ(LineOf(table.str(), "  alarm "), "") << "the standing alarm is not repeated\n" << table.str();
}

TEST(PluginLines, TakesStandardOutputLinesInOrderAndTheLastWithoutNewline)
{
    // The handler runs on the reading thread too: the lines are shared under a lock.
    std::mutex mutex;
    std::vector<std::string> lines;
    const auto seen = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    };
    {
        hostlib::PluginLines capture([&](const std::string& l) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(l);
        });
        // One line goes through the C++ stream and one through stdio: both end up in the capture,
        // in the order written.
        std::cout << "rvSize is 0" << std::endl;
        std::printf("dds3366d::DeviceIoControl 801\n");
        // Returns when what was printed before has been handed to the handler, so the list can be
        // compared at once.
        capture.Drain();
        EXPECT_EQ(seen(), (std::vector<std::string>{"rvSize is 0", "dds3366d::DeviceIoControl 801"}));
        // More than a pipe holds, while nobody drains: the thread keeps reading.
        const std::string big(100000, 'x');
        // A Linux pipe holds 64 KiB by default; with nobody reading, this write of 100000 bytes
        // would block for good and Drain() would not be reached.
        std::cout << big << "\n" << "SPModbus get error" << std::flush;
        capture.Drain();
        const auto now = seen();
        // Three and not four: the text without a newline is held back, as more of its line may
        // follow. The check also guards now[2].
        ASSERT_EQ(now.size(), 3u);
        EXPECT_EQ(now[2], big);
    }
    // The end of the capture hands over the unfinished line. The list is read without the lock now
    // that the capture is gone.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "SPModbus get error");
}

TEST(NoReply, TheMessageNamesWhatWasTriedAndTheLikelyCauses)
{
    probe::ProbeOptions serial;
    serial.port = "/dev/ttyUSB0";
    // Even parity with the default 8 data bits and 1 stop bit makes the 8E1 looked for below.
    serial.line.parity = tools::Parity::Even;
    serial.slave = 3;
    const std::string s = probe::NoReplyHint(serial);
    for (const char* part : {"slave 3", "/dev/ttyUSB0", "9600 baud", "parity even", "1 stop bit", "(8E1)",
                             "wrong slave address", "--baud", "A and B swapped", "--rs485"}) {
        EXPECT_NE(s.find(part), std::string::npos) << part << "\n" << s;
    }
    probe::ProbeOptions server;
    // An RTU server has a serial line behind it, so the line settings belong in the message; --tcp
    // is named as the other way to reach a server.
    server.rtuTcp = tools::HostPort{"10.0.0.5", "4001"};
    server.line.baud = 4800;
    const std::string r = probe::NoReplyHint(server);
    for (const char* part : {"slave 1", "10.0.0.5:4001", "4800 baud", "parity none", "A and B swapped", "--tcp"}) {
        EXPECT_NE(r.find(part), std::string::npos) << part << "\n" << r;
    }
    probe::ProbeOptions gateway;
    // An IPv6 host is put in brackets, so that its colons stay apart from the one before the port.
    // The hint says unit in place of slave and names --rtu-tcp, the reverse of the case above.
    gateway.tcp = tools::HostPort{"::1", "502"};
    const std::string g = probe::NoReplyHint(gateway);
    for (const char* part : {"unit 1", "[::1]:502", "wrong unit id", "--rtu-tcp"}) {
        EXPECT_NE(g.find(part), std::string::npos) << part << "\n" << g;
    }
    // With no port or server given the meter is simulated, and the hint is empty.
    EXPECT_EQ(probe::NoReplyHint(probe::ProbeOptions{}), "");
}

TEST(ProbeOptions, ATypoGetsTheClosestOption)
{
    // A shortened name is refused as well, although getopt_long by itself accepts unique prefixes
    // such as --slav. For --bauds=9600 the message leaves out the value, and a name close to no
    // option points to --help.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--slav", "3"}, "unknown option --slav (did you mean --slave?)"},
        {{"--check-setings", "a.json"}, "unknown option --check-setings (did you mean --check-settings?)"},
        {{"--bauds=9600"}, "unknown option --bauds (did you mean --baud?)"},
        {{"--rounds", "1", "--jsno"}, "unknown option --jsno (did you mean --json?)"},
        {{"--frobnicate"}, "unknown option --frobnicate (--help lists the options)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "dds3366d-probe");
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        probe::ProbeOptions o;
        try {
            probe::ParseProbeOptions(static_cast<int>(argv.size()), argv.data(), o);
            ADD_FAILURE() << c.args[0] << " was taken";
        } catch (const tools::UsageError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

} // namespace
