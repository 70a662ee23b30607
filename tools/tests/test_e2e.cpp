// End to end: the built probe with the built dds3366d.so against the
// simulator over a socat pty pair and over TCP on loopback, the in-process
// simulated meter, fault injection, the history, and the probe's refusals.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include <json/json.h>
#include <sqlite3.h>

#include "child_process.h"
#include "probe_e2e.h"

#if !defined(PROBE_PATH) || !defined(SIM_PATH) || !defined(PLUGIN_PATH) || !defined(NO_ENTRY_PLUGIN_PATH) || \
    !defined(SOCAT_PATH)
#error "the paths of the built tools are needed"
#endif

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// A row of the probe's table: the exact value and the unit after the
// signal's English name (the published value and name follow them).
std::optional<std::pair<double, std::string>> TableRow(const std::string& out, const std::string& name)
{
    for (const auto& line : Lines(out)) {
        // The indent before and the space after the name anchor the match, so a signal whose name
        // merely contains this one is passed over. The first match wins, which in a run of several
        // rounds is the row of the earliest.
        if (line.rfind("  " + name + " ", 0) != 0) {
            continue;
        }
        std::istringstream row(line.substr(2 + name.size()));
        double value = 0;
        std::string unit;
        if (!(row >> value >> unit)) {
            return std::nullopt;
        }
        return std::make_pair(value, unit);
    }
    return std::nullopt;
}

// The result becomes part of the test's name, where gtest accepts letters, digits and underscores
// only.
std::string LinkName(const testing::TestParamInfo<Link>& info)
{
    return info.param == Link::Serial ? "SerialPty" : info.param == Link::Tcp ? "TcpLoopback" : "RtuOverTcp";
}

// Each test gets its own directory and profile file. The directory is declared first because the
// profile's initializer writes into it.
class OverLink : public testing::TestWithParam<Link> {
protected:
    WorkDir dir;
    std::string profile = dir.File("profile.json", ProfileJson(kProfile));
};

TEST_P(OverLink, EveryRoundPublishesWhatTheProfileDecodesTo)
{
    SimulatedLine line(dir, GetParam(), {"--profile", profile});
    // The diagnostics of -v go to standard error, so standard output still holds exactly one JSON
    // line for each round.
    const auto r = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "3", "--interval", "0", "--json", "-v"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("round " + std::to_string(i + 1));
        const Json::Value round = ParseJson(lines[i]);
        EXPECT_EQ(round["round"].asUInt64(), i + 1);
        // No --data-id is passed here, so the record is expected to begin with data id 1.
        ExpectProfileRound(round, 1);
    }
    const auto s = ProbeSummary(r.err);
    ASSERT_TRUE(s) << r.err;
    EXPECT_EQ(s->attempted, 3u);
    EXPECT_EQ(s->completed, 3u);
    // With -v the plug-in's own diagnostic lines went to standard error, stamped.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("dds3366d-probe: [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} plug-in: "
                                                    "dds3366d::DeviceIoControl 801\n")))
        << r.err;
}

TEST_P(OverLink, WritesAreAcknowledgedAndChangeTheMeter)
{
    SimulatedLine line(dir, GetParam(), {"--profile", profile});
    // The second write gives two values for consecutive registers: 0x10 goes to 500 and 0x20 to
    // 501. The first changes register 40960 from the profile's 0.
    const auto w = Probe(dir, Join(line.ProbeArgs(), {"--write", "40960=23205", "--write", "500=0x10,0x20"}));
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_NE(w.out.find("write 40960=23205: acknowledged\n"), std::string::npos) << w.out;
    EXPECT_NE(w.out.find("write 500=0x10,0x20: acknowledged\n"), std::string::npos) << w.out;

    // A second probe run against the same simulator reads the values back, so what it sees is the
    // meter's state and not something the writing process remembered.
    const auto r = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "1", "--json"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    const Json::Value values = ParseJson(lines[0])["values"];
    EXPECT_EQ(values["写编程允许"].asString(), "允许");
    EXPECT_EQ(values["秒（BCD解码）"].asInt(), 10);
    EXPECT_EQ(values["分（BCD解码）"].asInt(), 20);
    // Register 502 was not written and must keep the profile's 23, which shows that the two-value
    // write stopped where it should.
    EXPECT_EQ(values["时（BCD解码）"].asInt(), 23);

    // A register the meter does not serve: an exception, the meter's refusal.
    const auto bad = Probe(dir, Join(line.ProbeArgs(), {"--write", "17=1"}));
    // Status 3 means that the probe ran but the meter did not do what was asked, unlike the 2 of a
    // refused command line. The refusal itself is printed on standard output with the other write
    // results.
    EXPECT_EQ(bad.status, 3) << bad.err;
    EXPECT_NE(bad.out.find("write 17=1: not acknowledged (exception 2: illegal data address)\n"), std::string::npos)
        << bad.out;
    // Guards against the request's text being put in front of a message that already begins with
    // it.
    EXPECT_EQ(bad.err.find("write 17=1: write 17=1"), std::string::npos) << bad.err;
}

TEST_P(OverLink, SimulatorEndsAfterItsRequests)
{
    // One round over this profile takes 20 requests, so the limit is used up exactly when the
    // round is complete and the probe still exits with 0.
    SimulatedLine line(dir, GetParam(), {"--profile", profile, "--requests", "20"});
    const auto r = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "1", "--json"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto status = line.Simulator().Wait(kPatience);
    ASSERT_TRUE(status) << "the simulator is still running";
    EXPECT_EQ(*status, 0);
    const auto counts = SimSummary(line.SimulatorErrors());
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->requests, 20u);
}

TEST_P(OverLink, FiftyRoundsWithDropsAndCorruptReplies)
{
    const std::string history = dir.Path() + "/history.db";
    // The fixed seed makes the simulator's choice of faults repeatable. At 20 requests a round, 50
    // rounds come to at most 1000 requests, so with 1 percent each for drops and corruption some
    // faults are to be expected.
    SimulatedLine line(dir, GetParam(), {"--profile", profile, "--drop", "0.01", "--corrupt", "0.01", "--seed", "5"});
    // One fault, one round: a lost reply is not awaited past its timeout here
    // (the quarantine would hold back the rounds after it).
    const auto r = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "50", "--interval", "0", "--timeout", "100",
                                                      "--guard", "100", "--quarantine", "0", "--json", "--history",
                                                      history}),
                         120000ms);
    ASSERT_NE(r.status, -1) << "the probe hung";
    const auto s = ProbeSummary(r.err);
    ASSERT_TRUE(s) << r.err;
    // The simulator is stopped before its counts are compared, so that they are final.
    const auto sim = line.StopSimulator();
    ASSERT_TRUE(sim);

    // Counts add up, and every injected fault abandoned exactly one round.
    EXPECT_EQ(s->attempted, 50u);
    EXPECT_EQ(s->attempted, s->completed + s->timeouts + s->errors);
    // A dropped reply can only show as a timeout and a corrupted one as an error. Comparing the
    // two kinds separately catches a fault that is counted under the wrong heading, which the sum
    // would hide.
    EXPECT_EQ(s->timeouts, sim->dropped);
    EXPECT_EQ(s->errors, sim->corrupted);
    EXPECT_GT(s->timeouts + s->errors, 0u) << "no fault was injected";
    // A single abandoned round is enough to turn the exit status from 0 to 3.
    EXPECT_EQ(r.status, s->completed == s->attempted ? 0 : 3);

    // Every completed round published once, and only those.
    const auto lines = Lines(r.out);
    EXPECT_EQ(lines.size(), s->completed);
    // The set serves twice: a failed insert reveals a round published twice, and the gaps in it
    // are the abandoned rounds looked up in the log below.
    std::set<unsigned long> completed;
    for (const auto& l : lines) {
        const Json::Value round = ParseJson(l);
        EXPECT_TRUE(completed.insert(round["round"].asUInt64()).second) << "round published twice: " << l;
        ExpectProfileRound(round, 1);
    }
    // The history must hold one row for each completed round, so an abandoned round leaves no
    // partial record behind.
    EXPECT_EQ(HistoryRows(history), static_cast<long>(s->completed));

    // Polling resumed after every fault: each abandoned round but the last
    // is followed by a completed one, and the abandoned ones are reported.
    unsigned long abandoned = 0;
    for (unsigned long n = 1; n <= 50; ++n) {
        if (completed.count(n) == 0) {
            ++abandoned;
            EXPECT_NE(r.err.find("round " + std::to_string(n) + " abandoned"), std::string::npos) << n;
        }
    }
    EXPECT_EQ(abandoned, s->timeouts + s->errors);
    // The next line dereferences rbegin, which needs at least one element.
    ASSERT_FALSE(completed.empty());
    // With 16 abandoned rounds the last completed one must come after round 42, so a probe that
    // gave up half way would fail here even if its counts added up.
    EXPECT_GT(*completed.rbegin(), 50 - abandoned / 2) << "polling stopped early";
    std::cout << "[ figures  ] " << LinkName({GetParam(), 0}) << ", 50 rounds: completed " << s->completed << ", timeouts " << s->timeouts << ", errors "
              << s->errors << "; simulator: requests " << sim->requests << ", dropped " << sim->dropped
              << ", corrupted " << sim->corrupted << std::endl;
}

// Link::Pty is not among the values, so the tests above run three times each, once for every link
// that LinkName tells apart.
INSTANTIATE_TEST_SUITE_P(Links, OverLink, testing::Values(Link::Serial, Link::Tcp, Link::RtuTcp), LinkName);

TEST(Faults, ReplyLaterThanTheTimeoutIsATimeout)
{
    WorkDir dir;
    const std::string profile = dir.File("profile.json", ProfileJson(kProfile));
    // Each reply comes 150 ms after its request, 50 ms past the probe's timeout. The half second
    // between rounds lets the late reply of round 1 arrive before round 2 asks, where it could be
    // mistaken for the new answer.
    SimulatedLine line(dir, Link::Serial, {"--profile", profile, "--delay", "150"});
    const auto r = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "2", "--interval", "0.5", "--timeout", "100",
                                                      "--json"}));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    const auto s = ProbeSummary(r.err);
    ASSERT_TRUE(s) << r.err;
    EXPECT_EQ(s->attempted, 2u);
    EXPECT_EQ(s->timeouts, 2u);
    // Each round stopped at its first request; the late reply was not taken
    // for an answer to anything.
    const auto sim = line.StopSimulator();
    ASSERT_TRUE(sim);
    // A round that went on after its timeout would have sent more than one request, so 2 in total
    // shows that both stopped at once.
    EXPECT_EQ(sim->requests, 2u);
    EXPECT_NE(r.err.find("round 2 abandoned: read 2 at 0: no reply within 100 ms"), std::string::npos) << r.err;
}

TEST(Faults, SimulatorEndsWhenItsPortHangsUp)
{
    WorkDir dir;
    SimulatedLine line(dir, Link::Serial, {});
    // Ending socat closes both ends of the pair, and the simulator must notice this by itself:
    // nothing here tells it to stop.
    line.CutSerialLink();
    const auto status = line.Simulator().Wait(kPatience);
    ASSERT_TRUE(status) << "the simulator keeps running on a dead port";
    EXPECT_EQ(*status, 1);
    // A hang-up shows as a closed port or as a failed read, depending on
    // which the simulator sees first.
    const std::string errors = line.SimulatorErrors();
    EXPECT_TRUE(errors.find("was closed") != std::string::npos || errors.find("failed") != std::string::npos)
        << errors;
}

TEST(SimulatedMeter, TableShowsValuesWithUnits)
{
    WorkDir dir;
    // No port or address is given, so the probe reads its in-process simulated meter. Its readings
    // are not those of the profile, hence the tolerances around 220 V and 50 Hz below.
    const auto r = Probe(dir, {"--rounds", "2", "--interval", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("round 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("round 2\n"), std::string::npos) << r.out;
    const auto volts = TableRow(r.out, "voltage");
    ASSERT_TRUE(volts) << r.out;
    EXPECT_NEAR(volts->first, 220.0, 10.0);
    EXPECT_EQ(volts->second, "V");
    const auto hertz = TableRow(r.out, "frequency");
    ASSERT_TRUE(hertz) << r.out;
    EXPECT_NEAR(hertz->first, 50.0, 0.5);
    EXPECT_EQ(hertz->second, "Hz");
    const auto energy = TableRow(r.out, "forward_active_energy");
    ASSERT_TRUE(energy) << r.out;
    EXPECT_EQ(energy->second, "kWh");
    EXPECT_NE(r.out.find("9600bps,无校验"), std::string::npos) << r.out;
    const auto s = ProbeSummary(r.err);
    ASSERT_TRUE(s) << r.err;
    EXPECT_EQ(s->completed, 2u);
}

TEST(SimulatedMeter, DefaultsToThreeRounds)
{
    WorkDir dir;
    const auto r = Probe(dir, {"--interval", "0", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 3u) << r.out;
}

// Runs the probe four times on one history file: data id 7, then 9, then 7 again, then 8. The run
// of 9 in between is what makes the test meaningful, because restoring simply the latest row would
// bring back the wrong device.
TEST(History, NextRunRestoresTheLatestRecordOfItsOwnDataId)
{
    WorkDir dir;
    const std::string history = dir.Path() + "/history.db";
    // One round: two rounds within one second would share their update time,
    // and the plug-in then keeps the first round's snapshot for the second.
    const auto first = Probe(dir, {"--data-id", "7", "--rounds", "1", "--json", "--history", history});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto firstLines = Lines(first.out);
    ASSERT_EQ(firstLines.size(), 1u);
    const Json::Value last = ParseJson(firstLines[0]);
    // Another device's record is now the latest row of the file.
    const auto other = Probe(dir, {"--data-id", "9", "--rounds", "1", "--json", "--history", history});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(HistoryRows(history), 2);

    const auto second = Probe(dir, {"--data-id", "7", "--rounds", "1", "--json", "--history", history});
    ASSERT_EQ(second.status, 0) << second.err;
    const auto lines = Lines(second.out);
    // The restored record is printed first, as round 0, followed by the one round that was asked
    // for.
    ASSERT_EQ(lines.size(), 2u) << second.out;
    const Json::Value restored = ParseJson(lines[0]);
    EXPECT_EQ(restored["round"].asInt(), 0);
    EXPECT_TRUE(restored["restored"].asBool());
    // Data id 7's record comes back whole; only its update time is stamped anew.
    EXPECT_EQ(restored["record"].asString().substr(0, 8), "07000000");
    // The first 116 digits are the 58 bytes before the update time: the data id and all register
    // words.
    EXPECT_EQ(restored["record"].asString().substr(0, 116), last["record"].asString().substr(0, 116));
    Json::Value a = restored["values"];
    Json::Value b = last["values"];
    ASSERT_TRUE(a.isObject());
    // The stamp is removed from the copies on both sides, so that the comparison covers every
    // other value.
    a.removeMember("更新时间");
    b.removeMember("更新时间");
    EXPECT_EQ(a, b);
    EXPECT_EQ(ParseJson(lines[1])["round"].asInt(), 1);
    // The restore completed a round, which the host stores, then the new round.
    EXPECT_EQ(HistoryRows(history), 4);

    // A data id without rows restores nothing.
    const auto fresh = Probe(dir, {"--data-id", "8", "--rounds", "1", "--json", "--history", history});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    const auto freshLines = Lines(fresh.out);
    ASSERT_EQ(freshLines.size(), 1u) << fresh.out;
    EXPECT_FALSE(ParseJson(freshLines[0]).isMember("restored"));
}

// One refused command line: what names the case in the failure trace, and reason is a piece of
// text the message must contain.
struct Refusal {
    const char* what;
    std::vector<std::string> args;
    std::string reason;
};

TEST(Refusals, ProbeExitsTwoWithOneClearLine)
{
    WorkDir dir;
    const std::string d = dir.Path();
    // Each file is broken in one way, so each case reaches a different check. The array is valid
    // JSON and gets past the parser to the plug-in; the text after the settings is a fault only
    // once a complete object has been read.
    const std::string text = dir.File("not-a-library.so", "just text\n");
    const std::string badJson = dir.File("bad.json", "{\"appSetting\": ");
    const std::string notAnObject = dir.File("array.json", "[1, 2]");
    const std::string missingComma = dir.File("comma.json", "{\"a\": 1\n\"b\": 2}");
    const std::string trailing = dir.File("trailing.json", "{\"appSetting\": {}} {}");
    const std::string fifo = d + "/settings.fifo";
    // Nothing ever writes to the FIFO, so a probe that opened it for plain reading would block.
    // The 20 s limit on each run turns such a hang into a failure.
    mkfifo(fifo.c_str(), 0600);
    const std::string big = dir.File("big.json", "{}");
    // Sets the size to 16777217 bytes, one more than 16 MiB, without writing the data.
    ASSERT_EQ(truncate(big.c_str(), (16 << 20) + 1), 0);
    const Refusal cases[] = {
        {"bad number", {"--rounds", "x"}, "--rounds"},
        {"unknown option", {"--bogus"}, "bogus"},
        {"bad parity", {"--parity", "mark"}, "--parity"},
        {"port and TCP", {"--port", d + "/a", "--tcp", "127.0.0.1:1502"}, "excludes"},
        {"bad write", {"--write", "507"}, "--write 507"},
        {"missing plug-in", {"--plugin", d + "/missing.so"}, "cannot load plug-in " + d + "/missing.so"},
        {"not a library", {"--plugin", text}, "cannot load plug-in"},
        {"no get_providers", {"--plugin", NO_ENTRY_PLUGIN_PATH}, "has no get_providers"},
        {"no such port", {"--port", d + "/no-such-tty"}, "cannot open port " + d + "/no-such-tty"},
        {"nothing listening", {"--tcp", "127.0.0.1:1"}, "cannot connect to 127.0.0.1:1"},
        {"missing settings", {"--settings", d + "/none.json"}, "cannot read settings"},
        {"settings not JSON", {"--settings", badJson}, "not valid JSON"},
        {"settings the plug-in rejects", {"--settings", notAnObject}, "settings rejected by the plug-in"},
        {"history in a missing directory", {"--history", d + "/none/h.db"}, "cannot open history"},
        {"JSON error keeps its reason", {"--settings", missingComma}, "Line 2, Column 1: Missing ',' or '}'"},
        {"text after the settings", {"--settings", trailing}, "Extra non-whitespace after JSON value"},
        {"settings a directory", {"--settings", d}, "cannot read settings " + d + ": it is a directory"},
        {"settings a FIFO", {"--settings", fifo}, "not a regular file"},
        {"settings a device", {"--settings", "/dev/zero"}, "cannot read settings /dev/zero: not a regular file"},
        {"settings beyond 16 MiB", {"--settings", big}, "larger than 16 MiB"},
        {"TCP name that does not resolve", {"--tcp", "no-such-host.invalid:502"},
         "cannot resolve no-such-host.invalid"},
        {"RTU over TCP name that does not resolve", {"--rtu-tcp", "no-such-host.invalid:4001"},
         "cannot resolve no-such-host.invalid"},
        {"RTU over TCP, nothing listening", {"--rtu-tcp", "127.0.0.1:1"}, "cannot connect to 127.0.0.1:1"},
        {"RTU over TCP and a port", {"--rtu-tcp", "127.0.0.1:1", "--port", d + "/a"}, "excludes"},
        {"interval nan", {"--interval", "nan"}, "\"nan\" is not a number from 0 to 86400"},
        {"interval inf", {"--interval", "inf"}, "\"inf\" is not a number from 0 to 86400"},
        {"rounds beyond their range", {"--rounds", "99999999999"},
         "\"99999999999\" is not a whole number from 0 to 4294967295"},
        {"negative data id", {"--data-id", "-1"}, "is not a whole number from 0 to 4294967295"},
        {"guard beyond its range", {"--guard", "600001"}, "is not a whole number from 0 to 600000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = Probe(dir, c.args, 20000ms);
        EXPECT_EQ(r.status, 2) << r.err;
        const auto err = Lines(r.err);
        // Exactly one line is allowed, so a cause reported again by an outer layer fails the case
        // even if the reason is right.
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_EQ(err[0].rfind("dds3366d-probe: ", 0), 0u) << err[0];
        EXPECT_NE(err[0].find(c.reason), std::string::npos) << err[0];
    }
}

TEST(Refusals, SimulatorExitsTwo)
{
    WorkDir dir;
    const std::string d = dir.Path();
    // The profile's first block ends at register 16, so 17 is the nearest address that the
    // simulator must turn down.
    const std::string badProfile = dir.File("bad.json", "{\"17\": 1}");
    const Refusal cases[] = {
        {"no port", {}, "--port DEVICE, --pty PATH or --tcp"},
        {"probability above 1", {"--port", d + "/x", "--drop", "2"}, "--drop"},
        {"bad profile", {"--port", d + "/x", "--profile", badProfile}, "\"17\" is not a register"},
        {"no such port", {"--port", d + "/no-such-tty"}, "cannot open port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        // The table holds only the options; the program's path has to come first in the list that
        // is run.
        args.insert(args.begin(), SIM_PATH);
        const auto r = e2e::Run(args, d, 10000ms);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST(WireTime, RepliesTakeTheirTimeOnTheLine)
{
    WorkDir dir;
    const std::string profile = dir.File("profile.json", ProfileJson(kProfile));
    SimulatedLine line(dir, Link::Serial, {"--profile", profile, "--wire-time"});
    const auto start = std::chrono::steady_clock::now();
    const auto r = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "2", "--interval", "0", "--json"}));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    // Per round at 9600 8N1: 7 replies of 9 bytes and 13 of 7 bytes, each
    // after 3.5 characters of silence: at least 233 ms.
    const auto perRound = std::chrono::microseconds((7 * 9 + 13 * 7) * 10 * 1000000LL / 9600 + 20 * 3646);
    // Only a lower bound is checked, about 467 ms for both rounds, because starting the probe and
    // sending the requests add time that varies from machine to machine.
    EXPECT_GE(elapsed, 2 * perRound);
}

} // namespace
