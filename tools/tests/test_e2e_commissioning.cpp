// End to end, as an integrator at the meter uses the built probe: exact
// values against the simulator's profile (10504 mA as 10.504 A), the
// plug-in's own lines hidden unless -v, -q, a round with no reply at all
// naming the line and the slave, a typo in an option or a settings file,
// a missing settings file, the history as CSV, and the simulator's state
// file keeping a written address, line code and energy across a restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include <json/json.h>

#include "child_process.h"
#include "probe_e2e.h"

#ifndef EXAMPLES_DIR
#error "the examples' directory is needed"
#endif

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// 1234.57 / 1200.05 / 34.52 kWh, 220.7 V, 10.504 A, 2.2615 kW, -0.973,
// 50.00 Hz, -0.0002 kvar, 0.0007 kVA, clock 2026-12-18 23:07:59, slave 1.
const std::map<int, int> kExact = {
    {0, 0x0001}, {1, 0xE241}, {2, 0x0001}, {3, 0xD4C5}, {4, 0},      {5, 3452},   {6, 2207},
    {7, 0},      {8, 10504},  {9, 0},      {10, 22615}, {11, 0xFC33}, {12, 5000}, {13, 0xFFFF},
    {14, 0xFFFE}, {15, 0},    {16, 7},     {500, 0x59}, {501, 0x07},  {502, 0x23}, {503, 0x05},
    {504, 0x18}, {505, 0x12}, {506, 0x26}, {507, 1},    {550, 0x0140}, {40960, 0x5AA5},
};

// Gives the first line of the text that begins with the given start, or an empty string when no
// line does, so a missing row shows up as a failed comparison and not as an exception. With
// position 0, rfind tests the beginning of the line and does not search further into it.
std::string LineStarting(const std::string& text, const std::string& start)
{
    for (const auto& l : Lines(text)) {
        if (l.rfind(start, 0) == 0) {
            return l;
        }
    }
    return {};
}

// Counts the places where the part occurs. The search resumes one character after the last hit, so
// overlapping hits count too: "aa" occurs twice in "aaa". The tests use it where a message must
// appear exactly once.
std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Two probe runs against one simulator that serves kExact: the first checks the JSON output, the
// second the table with its raw words. Both decode the same registers, so a value that differs
// between them points at the formatting and not at the reading.
TEST(Commissioning, ExactValuesOfTheSimulatorsProfile)
{
    WorkDir dir;
    SimulatedLine line(dir, Link::RtuTcp, {"--profile", dir.File("exact.json", ProfileJson(kExact))});

    const auto json = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "1", "--json", "--guard", "100"}));
    ASSERT_EQ(json.status, 0) << json.err;
    // The JSON is compared as text because a parsed number would lose the written decimals: 50.00
    // would become 50. Registers 13 and 14 hold 0xFFFF and 0xFFFE, together -2 as a signed 32-bit
    // number, which with four decimals is -0.0002; 22615 gives 2.2615 in the same way.
    for (const char* exact : {"\"combined_active_energy\":{\"value\":1234.57,\"unit\":\"kWh\"}",
                              "\"current\":{\"value\":10.504,\"unit\":\"A\"}",
                              "\"active_power\":{\"value\":2.2615,\"unit\":\"kW\"}",
                              "\"frequency\":{\"value\":50.00,\"unit\":\"Hz\"}",
                              "\"reactive_power\":{\"value\":-0.0002,\"unit\":\"kvar\"}",
                              "\"meter_clock\":\"2026-12-18 23:07:59\""}) {
        EXPECT_NE(json.out.find(exact), std::string::npos) << exact << "\n" << json.out;
    }
    const Json::Value round = ParseJson(Lines(json.out).at(0));
    // The round carries both readings of the current: the plug-in's whole number under "values"
    // and the full one under "exact". 10504 mA is 10 in the first and 10.504 in the second.
    EXPECT_EQ(round["values"]["电流"].asInt(), 10) << "the plug-in's own value truncates";
    // Comparing doubles without a tolerance works here, since the text 10.504 and the literal in
    // the source are converted to the same nearest double.
    EXPECT_EQ(round["exact"]["current"]["value"].asDouble(), 10.504);

    const auto table = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "1", "--raw", "--guard", "100"}));
    ASSERT_EQ(table.status, 0) << table.err;
    // The blank after the name in the search text keeps a longer name with the same beginning from
    // matching. The raw words 0x0000 0x2908 are 10504, shown as 10.504, while the column after
    // them has the plug-in's truncated 10.
    EXPECT_EQ(LineStarting(table.out, "  current "),
              "  current                 10.504              A     0x0000 0x2908  10                  电流")
        << table.out;
    // 0x0001 0xE241 is 65536 + 57921 = 123457, hence 1234.57 kWh with two decimals and 1234 as the
    // plug-in's own value.
    EXPECT_EQ(LineStarting(table.out, "  combined_active_energy "),
              "  combined_active_energy  1234.57             kWh   0x0001 0xE241  1234                当前组合有功总电能")
        << table.out;
}

TEST(Commissioning, PluginLinesOnlyWithVerboseAndStamped)
{
    WorkDir dir;
    const auto normal = Probe(dir, {"--rounds", "1"});
    ASSERT_EQ(normal.status, 0) << normal.err;
    // Both streams are searched, so that a line of the plug-in moved from one to the other would
    // still be noticed.
    for (const char* pluginLine : {"rvSize is", "DeviceIoControl 801", "parse ini/yaml filename:"}) {
        EXPECT_EQ(normal.out.find(pluginLine), std::string::npos) << normal.out;
        EXPECT_EQ(normal.err.find(pluginLine), std::string::npos) << normal.err;
    }
    EXPECT_NE(normal.out.find("round 1\n"), std::string::npos);

    // With -v the plug-in's lines appear on standard error with a time stamp, while standard
    // output stays free of them, so that whoever reads the results from there gets the same kind
    // of text as without the option.
    const auto verbose = Probe(dir, {"--rounds", "1", "-v"});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out.find("rvSize is"), std::string::npos) << verbose.out;
    EXPECT_TRUE(std::regex_search(
        verbose.err, std::regex("dds3366d-probe: [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} plug-in: rvSize is 0\n")))
        << verbose.err;

    // Under -q both streams are compared whole: nothing on standard output, and on standard error
    // the closing summary alone. An additional line of any kind fails the test.
    const auto quiet = Probe(dir, {"--rounds", "2", "--interval", "0", "-q"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "dds3366d-probe: attempted 2, completed 2, timeouts 0, errors 0\n");
}

// Runs the same wrong-slave case over a serial line and over RTU through a TCP server, because the
// message describes the place differently for the two. Exit status 3 stands for rounds without a
// reply; the tests of bad arguments expect 2.
TEST(Commissioning, NoReplyAtAllNamesTheLineTheSlaveAndTheLikelyCauses)
{
    for (const Link link : {Link::Serial, Link::RtuTcp}) {
        SCOPED_TRACE(link == Link::Serial ? "serial" : "RTU over TCP");
        WorkDir dir;
        // The meter answers to 5; the probe asks 1.
        SimulatedLine line(dir, link, {"--slave", "5"});
        const auto r = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "2", "--interval", "0", "--timeout", "100",
                                                          "--guard", "0", "--parity", "even"}));
        EXPECT_EQ(r.status, 3) << r.err;
        // The end of the expected message depends on the link: the device path in the work
        // directory for serial, or the address for the serial server. The latter is taken as the
        // second of the line's probe arguments, so it depends on the order in which ProbeArgs
        // gives them.
        const std::string where = link == Link::Serial ? " on " + dir.Path() + "/host at "
                                                       : " through the serial server " + line.ProbeArgs()[1];
        // Two rounds fail, yet the message must come once: it sums up the run and is not repeated
        // for each round.
        EXPECT_EQ(Count(r.err, "no reply at all from slave 1" + where), 1u) << r.err;
        for (const char* part : {"9600 baud, parity even, 1 stop bit (8E1)", "a wrong slave address",
                                 "A and B swapped"}) {
            EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
        }
        // The right slave: no such message.
        const auto ok = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "1", "--slave", "5", "-q", "--guard", "100"}));
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(ok.err.find("no reply at all"), std::string::npos) << ok.err;
    }
}

TEST(Commissioning, MessagesForATypoAndAMissingFile)
{
    WorkDir dir;
    // The unknown option is refused with status 2 and the closest known one is suggested. The
    // comparison takes in the whole of standard error, so usage text added there would break it.
    const auto typo = Probe(dir, {"--slav", "3"});
    EXPECT_EQ(typo.status, 2);
    EXPECT_EQ(typo.err, "dds3366d-probe: unknown option --slav (did you mean --slave?)\n");

    const auto missing = Probe(dir, {"--settings", "meter.json"});
    EXPECT_EQ(missing.status, 2);
    // The settings path is relative, which is why the message also names the working directory it
    // was looked up in.
    EXPECT_EQ(missing.err, "dds3366d-probe: cannot read settings meter.json: No such file or directory (working "
                           "directory " + dir.Path() + ")\n");
}

TEST(Commissioning, CheckSettingsFlagsATypoAndPassesTheExamples)
{
    WorkDir dir;
    const std::string file = dir.File("typo.json", R"({"appSetting":{"b_mode":5},"thresholdSetting":{
        "voltage":{"SignalName":"电压","ID":"V01","UpVlaue":"253","UpReconverValue":"250","UpAlarmLevel":"2",
                   "LowValue":"207","LowReconverValue":"210","LowAlarmLevel":"2"}}})");
    // The misspelt UpVlaue leads to two findings: the key itself is unknown, and the Up group then
    // lacks its UpValue. The Low group is complete and must still be reported as a working
    // threshold. Findings give status 1, unlike the 2 of a bad command line.
    const auto typo = Probe(dir, {"--check-settings", file});
    EXPECT_EQ(typo.status, 1) << typo.out << typo.err;
    EXPECT_NE(typo.out.find("unknown key \"UpVlaue\" (did you mean \"UpValue\"?): not read"), std::string::npos)
        << typo.out;
    EXPECT_NE(typo.out.find("group Up is incomplete (no \"UpValue\"): the group is ignored"), std::string::npos);
    EXPECT_NE(typo.out.find("threshold 电压 (voltage, V), Low: alarm id \"V01003\", level 2, raised at <= 207, "
                            "cleared at >= 210"),
              std::string::npos)
        << typo.out;
    EXPECT_NE(typo.out.find("2 problems: the plug-in would ignore or misread"), std::string::npos) << typo.out;

    // The examples' ini folder is put into the probe's working directory before the checks, since
    // the loop below also runs rounds with the example settings there.
    std::filesystem::copy(std::string(EXAMPLES_DIR) + "/ini", dir.Path() + "/ini",
                          std::filesystem::copy_options::recursive);
    for (const char* example : {"mode1.json", "mode3.json", "mode5.json"}) {
        const auto r = Probe(dir, {"--check-settings", std::string(EXAMPLES_DIR) + "/" + example});
        EXPECT_EQ(r.status, 0) << example << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("no problems found"), std::string::npos) << r.out;
        // And the probe runs rounds with it.
        const auto run = Probe(dir, {"--settings", std::string(EXAMPLES_DIR) + "/" + example, "--rounds", "1", "-q"});
        EXPECT_EQ(run.status, 0) << example << "\n" << run.err;
    }
}

TEST(Commissioning, HistoryOfARunAsCsv)
{
    WorkDir dir;
    SimulatedLine line(dir, Link::Tcp, {"--profile", dir.File("exact.json", ProfileJson(kExact))});
    const std::string history = dir.Path() + "/h.db";
    const auto r = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "3", "--interval", "0", "--history", history,
                                                      "--data-id", "101", "-q"}));
    // Three rounds are stored before the export opens the same history file, so the export must
    // give four lines: the header and three records.
    ASSERT_EQ(r.status, 0) << r.err;
    const auto csv = Probe(dir, {"history", "export", "--history", history});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto lines = Lines(csv.out);
    ASSERT_EQ(lines.size(), 4u) << csv.out;
    EXPECT_EQ(lines[0].rfind("time,data_id,meter_clock,combined_active_energy,", 0), 0u) << lines[0];
    // Starts at 1 to pass over the header. The line code's text is in quotes in the expected row
    // because it contains a comma itself; without them it would split into two columns.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex("[0-9-]{10}T[0-9:]{8}[+-][0-9]{2}:[0-9]{2},101,"
                                                          "2026-12-18 23:07:59,1234.57,1200.05,34.52,220.7,10.504,"
                                                          "2.2615,-0.973,50.00,-0.0002,0.0007,1,\"9600bps,无校验\",允许")))
            << lines[i];
    }
    EXPECT_EQ(csv.err, "dds3366d-probe: exported 3 records\n");
    // No record was stored under data id 7, so the export consists of the header line alone and
    // does not fail.
    const auto none = Probe(dir, {"history", "export", "--history", history, "--data-id", "7"});
    EXPECT_EQ(Lines(none.out).size(), 1u) << none.out;
}

// Reads the forward energy in kWh from the first JSON line. If the probe printed no line, at(0)
// throws and googletest reports the test as failed.
double ForwardEnergy(const std::string& jsonLines)
{
    return ParseJson(Lines(jsonLines).at(0))["exact"]["forward_active_energy"]["value"].asDouble();
}

TEST(SimulatorState, WrittenAddressLineCodeAndEnergySurviveARestart)
{
    WorkDir dir;
    const std::string state = dir.Path() + "/sim-state.json";
    // Declared outside the inner block, because the reading taken in the first run is compared
    // with the saved state after that run's line is gone.
    double energy = 0;
    {
        SimulatedLine line(dir, Link::Tcp, {"--state", state});
        EXPECT_NE(line.SimulatorErrors().find("state file " + state + " not found: starting afresh"),
                  std::string::npos);
        const auto before = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "1", "--json"}));
        ASSERT_EQ(before.status, 0) << before.err;
        energy = ForwardEnergy(before.out);
        // The address first: once it has the new line code, the meter answers at 9600 8O1 only.
        const auto w = Probe(dir, Join(line.ProbeArgs(), {"--write", "507=7"}));
        ASSERT_EQ(w.status, 0) << w.out << w.err;
        // The probe must now ask slave 7, since the write to register 507 before it has already
        // moved the meter there.
        const auto code = Probe(dir, Join(line.ProbeArgs(), {"--slave", "7", "--write", "550=0x0240"}));
        ASSERT_EQ(code.status, 0) << code.out << code.err;
        // The simulator is stopped before its messages are read, as the line about the saved state
        // is among those expected.
        ASSERT_TRUE(line.StopSimulator());
        const std::string err = line.SimulatorErrors();
        EXPECT_NE(err.find("dds3366d-sim: slave 7: line code (register 550) set to 0x0240\n"), std::string::npos)
            << err;
        EXPECT_NE(err.find("dds3366d-sim: slave 1 moved to 7\n"), std::string::npos) << err;
        EXPECT_NE(err.find("dds3366d-sim: state saved to " + state + "\n"), std::string::npos) << err;
    }
    // What the file keeps; its energy then set as if the meter had counted
    // for months, to see the count taken over.
    Json::Value saved = ParseJson(ReadFile(state));
    ASSERT_EQ(saved["meters"].size(), 1u) << ReadFile(state);
    Json::Value& meter = saved["meters"][0];
    // The entry keeps the start-up slave 1 next to the present address 7. The second run starts
    // from slave 1 again and finds its entry, and thereby the new address, through this number.
    EXPECT_EQ(meter["slave"].asInt(), 1);
    EXPECT_EQ(meter["address"].asInt(), 7);
    EXPECT_EQ(meter["written"]["550"].asInt(), 0x0240);
    EXPECT_EQ(meter["written"]["507"].asInt(), 7);
    // At least, not equal: the meter goes on counting between the probe's reading and the moment
    // the state is saved.
    EXPECT_GE(meter["forward_kwh"].asDouble(), energy);
    meter["forward_kwh"] = 5000.5;
    // The temporary stream is closed at the end of this statement, so the changed file is complete
    // on disk before the second simulator reads it.
    std::ofstream(state) << saved.toStyledString();

    WorkDir restart; // the simulator's files of its second run
    // The meter took the written code's settings, 9600 8O1: so must the gateway's line.
    SimulatedLine line(restart, Link::Tcp, {"--state", state, "--parity", "odd"});
    EXPECT_NE(line.SimulatorErrors().find("slave 1 is at 7 (state file)"), std::string::npos)
        << line.SimulatorErrors();
    const auto after = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "1", "--json", "--slave", "7"}));
    ASSERT_EQ(after.status, 0) << after.err;
    const Json::Value exact = ParseJson(Lines(after.out).at(0))["exact"];
    EXPECT_EQ(exact["comm_address"]["value"].asInt(), 7);
    EXPECT_EQ(exact["baud_parity"]["code"].asInt(), 0x0240);
    EXPECT_EQ(exact["baud_parity"]["text"].asString(), "9600bps,奇校验");
    const double later = exact["forward_active_energy"]["value"].asDouble();
    // The two bounds together show that counting resumed from 5000.5: a fresh start would lie
    // below, and the few moments of the second run cannot add 0.1 kWh.
    EXPECT_GE(later, 5000.5) << "the energy did not go on from the saved count";
    EXPECT_LT(later, 5000.6);
    // No slave is given, so the probe asks for its default, 1, which the meter left in the first
    // run. Status 3 shows that the old address is silent.
    const auto old = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "1", "--timeout", "100"}));
    EXPECT_EQ(old.status, 3) << "the start-up address still answers";
    EXPECT_NE(old.err.find("no reply at all from unit 1 at the gateway"), std::string::npos) << old.err;
}

} // namespace
