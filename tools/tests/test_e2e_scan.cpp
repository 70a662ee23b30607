// End to end: commissioning a line. `scan` over the simulator's own pty with
// meters at three line settings, through a Modbus TCP gateway (its --toml
// loaded by the collector, which polls every meter found) and against
// pymodbus; `set-address` and `set-line` read back and kept across a
// simulator restart; the garbled-reply hint and the register 550 report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "bus_profile.h"
#include "probe_e2e.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The table's row of one address: "  9        9600 8E1  9 ..." (empty if none).
std::string Row(const std::string& table, int address)
{
    for (const auto& line : Lines(table)) {
        // The number is matched from column 0 with the space behind it, so address 1 looks for "
        // 1 " and does not take the row of 12. The first match wins: of a meter listed at two
        // settings one row is seen.
        if (line.rfind("  " + std::to_string(address) + " ", 0) == 0) {
            return line;
        }
    }
    return {};
}

TEST(Scan, FindsMetersAtTheirOwnLineSettingsOnAPty)
{
    WorkDir dir;
    SimulatedLine line(dir, Link::Pty, {"--meter", "1", "--meter", "2:parity=odd", "--meter", "9:parity=even"});
    // The settings are named because 9600,even is not among the defaults that the second scan
    // relies on; without it meter 9 would be missed.
    const auto scan = Probe(dir, Join({"scan"}, Join(line.ProbeArgs(), {"--to", "9", "--timeout", "100", "--line",
                                                                        "9600,none", "--line", "9600,odd", "--line",
                                                                        "9600,even"})));
    ASSERT_EQ(scan.status, 0) << scan.out << scan.err;
    // The newline right after the path rules out the "(scan interrupted)" that a stopped scan
    // adds, and the count of 3 rules out a meter listed twice.
    EXPECT_TRUE(Has(scan.out, "3 meters on " + dir.Path() + "/host\n")) << scan.out;
    EXPECT_TRUE(Has(Row(scan.out, 1), "9600 8N1  1    0x0140 9600 8N1   1234.5")) << scan.out;
    EXPECT_TRUE(Has(Row(scan.out, 2), "9600 8O1  2    0x0240 9600 8O1")) << scan.out;
    // No code for 8E1: the meter's own register says so.
    EXPECT_TRUE(Has(Row(scan.out, 9), "9600 8E1  9    0x0000")) << scan.out;
    EXPECT_TRUE(Has(Row(scan.out, 9), "register 550 holds 0x0000, a code for no line setting known")) << scan.out;
    EXPECT_TRUE(Has(Row(scan.out, 1), "1234.5")) << "the energy reading: " << scan.out;
    EXPECT_TRUE(scan.err.empty()) << "no progress when standard error is no terminal: " << scan.err;

    // By default the settings the meter's register 550 has codes for: 8N1, then 8O1.
    const auto byDefault = Probe(dir, Join({"scan"}, Join(line.ProbeArgs(), {"--to", "2", "--timeout", "100"})));
    ASSERT_EQ(byDefault.status, 0) << byDefault.err;
    EXPECT_TRUE(Has(Row(byDefault.out, 1), "9600 8N1")) << byDefault.out;
    EXPECT_TRUE(Has(Row(byDefault.out, 2), "9600 8O1")) << byDefault.out;
}

TEST(Scan, AStopEndsItAtOnceWithWhatWasFound)
{
    WorkDir dir;
    SimulatedLine line(dir, Link::Pty, {"--meter", "1"});
    // Address 1 is the first asked; the 246 silent ones after it take about 30 s.
    Child scan(Join({PROBE_PATH, "scan"}, Join(line.ProbeArgs(), {"--line", "9600,none"})), dir.Path() + "/scan.out",
               dir.Path() + "/scan.err");
    // Long enough for address 1 to answer, short against the whole scan: a stop before the answer
    // would list no meter, one after the end would test nothing.
    std::this_thread::sleep_for(2s);
    const auto stopped = std::chrono::steady_clock::now();
    // A stopped scan still ends with status 0. The 10 s is the limit of the wait; the check below
    // is the stricter one.
    EXPECT_EQ(scan.Stop(10000ms), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s) << "the scan went on after SIGTERM";
    const std::string out = ReadFile(dir.Path() + "/scan.out");
    EXPECT_TRUE(Has(out, "1 meter on " + dir.Path() + "/host (scan interrupted)\n")) << out;
    EXPECT_TRUE(Has(Row(out, 1), "9600 8N1  1")) << out;
    EXPECT_TRUE(Has(ReadFile(dir.Path() + "/scan.err"), "scan interrupted: the meters found so far are listed"));
}

// The standard output of the scan goes into the collector's settings as it is, so with --toml it
// must hold nothing that is not TOML.
TEST(Scan, GatewayTomlIsPolledByTheCollector)
{
#if defined(COLLECT_PATH)
    WorkDir dir;
    SimulatedLine line(dir, Link::Tcp, {"--meter", "3", "--meter", "5", "--meter", "7"});
    const auto scan = Probe(dir, Join({"scan"}, Join(line.ProbeArgs(), {"--to", "8", "--timeout", "100", "--toml",
                                                                        "--bus-name", "gw"})));
    ASSERT_EQ(scan.status, 0) << scan.out << scan.err;
    EXPECT_TRUE(Has(scan.out, "kind = \"tcp\"\n")) << scan.out;
    // In TOML a key after a table header belongs to that table, so the top-level json key goes in
    // front of the scan's text. Its relative path is read back from the work directory below.
    const std::string config = dir.File("site.toml", "json = \"lines.jsonl\"\n" + scan.out);
    // Polled until each meter has had a round, then stopped.
    const auto polled = [&](int n, const std::string& lines) {
        // The meter's name is made of the bus name and its address: 3 gives "gw-3", with the
        // closing quote to keep out gw-30. The same line must be a round and carry data_id 103.
        const std::string meter = "\"meter\":\"gw-" + std::to_string(n) + "\"";
        for (const auto& l : Lines(lines)) {
            if (Has(l, meter) && Has(l, "\"type\":\"round\"") && Has(l, "\"data_id\":" + std::to_string(100 + n))) {
                return true;
            }
        }
        return false;
    };
    Child collector({COLLECT_PATH, "--config", config}, dir.Path() + "/collect.out", dir.Path() + "/collect.err",
                    dir.Path());
    // A collector that exits ends the wait early, and the status check below reports it with its
    // error output. The result of the wait is not looked at: if time runs out, the last loop names
    // the meter without a round.
    WaitFor(
        [&] {
            const std::string lines = ReadFile(dir.Path() + "/lines.jsonl");
            return !collector.Running() || (polled(3, lines) && polled(5, lines) && polled(7, lines));
        },
        kPatience);
    ASSERT_EQ(collector.Stop(), 0) << ReadFile(dir.Path() + "/collect.err") << "\n" << scan.out;
    const std::string lines = ReadFile(dir.Path() + "/lines.jsonl");
    for (const int n : {3, 5, 7}) {
        EXPECT_TRUE(polled(n, lines)) << n << "\n" << lines.substr(0, 2000);
    }
#else
    GTEST_SKIP() << "the collector is not built";
#endif
}

TEST(Scan, FindsThePymodbusBus)
{
    if (access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    WorkDir dir;
    // Builds the text of one --slave argument: slave 2 with registers a and b gives "2:a=x,b=y". A
    // colon at the end of the text marks the first register, which takes no comma, since a written
    // value ends in a digit.
    auto registers = [](int n) {
        std::string s = std::to_string(n) + ":";
        for (const auto& [address, value] : BusProfile(n)) {
            s += (s.back() == ':' ? "" : ",") + std::to_string(address) + "=" + std::to_string(value);
        }
        return s;
    };
    const std::string err = dir.Path() + "/peer.err";
    Child peer({"/usr/bin/python3", PYMODBUS_BUS, "--rtu-tcp", "--slave", registers(2), "--slave", registers(4)},
               dir.Path() + "/peer.out", err);
    std::string text;
    WaitFor(
        [&] {
            text = ReadFile(err);
            return Has(text, "serving on ") || !peer.Running();
        },
        kPatience);
    // Wait(0ms) looks without waiting. Status 3 is how the peer says that this pymodbus cannot
    // serve, so the test is skipped; another exit before it serves fails at the assertion below,
    // with the peer's error text.
    if (peer.Wait(0ms) == 3) {
        GTEST_SKIP() << "this pymodbus cannot serve so: " << text;
    }
    const auto at = text.find("serving on ");
    ASSERT_NE(at, std::string::npos) << text;
    // 11 is the length of "serving on ". With "serving on host:5020" at 0 the newline is at 20,
    // and 20 - 0 - 11 = 9 characters give "host:5020".
    const std::string where = text.substr(at + 11, text.find('\n', at) - at - 11);
    const auto scan = Probe(dir, {"scan", "--rtu-tcp", where, "--to", "5", "--timeout", "200"});
    ASSERT_EQ(scan.status, 0) << scan.out << scan.err;
    EXPECT_TRUE(Has(scan.out, "2 meters on " + where)) << scan.out;
    // The decimals carry the slave's address, .02 here and .04 for slave 4, so a reading taken
    // from the wrong slave would show.
    EXPECT_TRUE(Has(Row(scan.out, 2), "9600 8N1  2    0x0140 9600 8N1   1000.02 kWh")) << scan.out;
    EXPECT_TRUE(Has(Row(scan.out, 4), "9600 8N1  4    0x0140 9600 8N1   1000.04 kWh")) << scan.out;
}

TEST(Commissioning, SetAddressAndSetLineReadBackAndSurviveARestart)
{
    WorkDir dir;
    const std::string state = dir.Path() + "/state.json";
    {
        // The inner block ends the first simulator and its pty before the second starts; the state
        // file, in the outer directory, is what carries over.
        SimulatedLine line(dir, Link::Pty, {"--meter", "1", "--meter", "2", "--state", state});
        const auto taken = Probe(dir, Join({"set-address"}, Join(line.ProbeArgs(), {"--slave", "1", "--to", "2"})));
        // A refusal is status 2 and moves nothing: the next command still finds this meter at 1.
        EXPECT_EQ(taken.status, 2) << taken.out << taken.err;
        EXPECT_TRUE(Has(taken.err, "address 2 already answers on the line")) << taken.err;

        const auto moved = Probe(dir, Join({"set-address"}, Join(line.ProbeArgs(), {"--slave", "1", "--to", "7"})));
        ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
        EXPECT_TRUE(Has(moved.out, "read back at 7: register 507 = 7\n")) << moved.out;
        EXPECT_TRUE(Has(moved.out, "the meter now answers at address 7: use --slave 7\n")) << moved.out;

        const auto even = Probe(dir, Join({"set-line"}, Join(line.ProbeArgs(), {"--slave", "7", "--to", "9600,even"})));
        EXPECT_EQ(even.status, 2) << even.out << even.err;
        EXPECT_TRUE(Has(even.err, "no code for 9600 8E1; it knows 9600 8N1 (0x0140), 9600 8O1 (0x0240)")) << even.err;

        const auto odd = Probe(dir, Join({"set-line"}, Join(line.ProbeArgs(), {"--slave", "7", "--to", "9600,odd"})));
        ASSERT_EQ(odd.status, 0) << odd.out << odd.err;
        EXPECT_TRUE(Has(odd.out, "read back at 9600 8O1: register 550 = 0x0240\n")) << odd.out;
        EXPECT_TRUE(Has(odd.out, "the meter now answers at 9600 8O1: use --parity odd\n")) << odd.out;
        // Asserted, since the second simulator starts from the state file that this one leaves.
        ASSERT_TRUE(line.StopSimulator());
    }
    // A fresh directory for the new line, while `state` still points into the first one. The
    // meters are given with their first addresses 1 and 2 again, so the answer at 7 has to come
    // from the state file.
    WorkDir again;
    SimulatedLine line(again, Link::Pty, {"--meter", "1", "--meter", "2", "--state", state});
    const auto at7 = Probe(dir, Join(line.ProbeArgs(), {"--slave", "7", "--parity", "odd", "--rounds", "1", "--json"}));
    ASSERT_EQ(at7.status, 0) << at7.err;
    const Json::Value exact = ParseJson(Lines(at7.out).at(0))["exact"];
    EXPECT_EQ(exact["comm_address"]["value"].asInt(), 7);
    EXPECT_EQ(exact["baud_parity"]["code"].asInt(), 0x0240);
    EXPECT_TRUE(at7.err.find("register 550") == std::string::npos) << "no mismatch at 8O1: " << at7.err;
    // The other meter stayed at 8N1 and 2.
    const auto other = Probe(dir, Join(line.ProbeArgs(), {"--slave", "2", "--rounds", "1", "-q"}));
    EXPECT_EQ(other.status, 0) << other.err;
}

TEST(LineDiagnosis, GarbledRepliesGetTheHintAndRegister550IsComparedWithTheLine)
{
    WorkDir dir;
    std::map<int, int> odd = BusProfile(3);
    // The register says 8O1 while meter 3 is served without a parity option, so register and line
    // disagree.
    odd[550] = 0x0240;
    const std::string profile = dir.File("odd.json", ProfileJson(odd));
    SimulatedLine line(dir, Link::Pty, {"--meter", "1:parity=odd", "--meter", "3:profile=" + profile});
    // The meter at 8O1 hears a master at 8E1 (it does not check parity), and
    // its replies reach the master garbled.
    const auto garbled = Probe(dir, Join(line.ProbeArgs(), {"--parity", "even", "--rounds", "2", "--interval", "0",
                                                            "--guard", "50", "-q"}));
    EXPECT_EQ(garbled.status, 3) << garbled.err;
    const std::string hint = "every reply fails its CRC: likely a baud-rate or parity mismatch, or A/B swapped; try "
                             "`scan` (slave 1 on " + dir.Path() + "/host at 9600 baud, parity even, 1 stop bit (8E1))\n";
    EXPECT_TRUE(Has(garbled.err, hint)) << garbled.err;
    // First and last position are equal when the text occurs once. They are equal too when it is
    // missing (both npos), so the check above is needed.
    EXPECT_EQ(garbled.err.find(hint), garbled.err.rfind(hint)) << "once per run";
    EXPECT_FALSE(Has(garbled.err, "no reply at all")) << garbled.err;

    // Meter 3 answers at 8N1 but its register 550 says 8O1: each round checks it, the change is told once.
    const auto mismatch = Probe(dir, Join(line.ProbeArgs(), {"--slave", "3", "--rounds", "2", "--interval", "0",
                                                             "-q"}));
    // A mismatch is told and no more: the rounds are still read and the run ends with 0.
    EXPECT_EQ(mismatch.status, 0) << mismatch.err;
    const std::string said = "slave 3: register 550 says 9600 8O1 (0x0240) but the line is at 9600 8N1\n";
    EXPECT_TRUE(Has(mismatch.err, said)) << mismatch.err;
    EXPECT_EQ(mismatch.err.find(said), mismatch.err.rfind(said)) << mismatch.err;
}

} // namespace
