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
#include <set>
#include <sstream>

#include <json/json.h>
#include <sqlite3.h>

#include "child_process.h"

#if !defined(PROBE_PATH) || !defined(SIM_PATH) || !defined(PLUGIN_PATH) || !defined(NO_ENTRY_PLUGIN_PATH) || \
    !defined(SOCAT_PATH)
#error "the paths of the built tools are needed"
#endif

namespace {

using namespace std::chrono_literals;
using e2e::Lines;

// A fixed profile and what the plug-in must publish for it.
const std::map<int, int> kProfile = {
    {0, 0x0001},  {1, 0x86A0},  // 100000 -> 1000 (0.01 kWh, integer division)
    {2, 0x0000},  {3, 12345},   // -> 123
    {4, 0xFFFF},  {5, 0xCFC7},  // -12345 -> -123
    {6, 2201},                  // 220.1 V in single precision
    {7, 0},       {8, 5000},    // 5 A
    {9, 0x0001},  {10, 0xE240}, // 123456 -> 12
    {11, 985},                  // 0.985
    {12, 5001},                 // 50.01 Hz
    {13, 0xFFFF}, {14, 0xFF9C}, // -100 -> 0
    {15, 0},      {16, 20000},  // -> 2
    {500, 0x59},  {501, 0x30},  {502, 0x23}, {503, 0x05}, {504, 0x31}, {505, 0x12}, {506, 0x24},
    {507, 1},     {550, 0x0140}, {40960, 0},
};

Json::Value ExpectedValues()
{
    Json::Value v;
    v["当前组合有功总电能"] = 1000;
    v["当前正向有功总电能"] = 123;
    v["当前反向有功总电能"] = -123;
    v["电压"] = static_cast<double>(2201.0f / 10.0f);
    v["电流"] = 5;
    v["有功功率"] = 12;
    v["功率因数"] = static_cast<double>(985.0f / 1000.0f);
    v["频率"] = static_cast<double>(5001.0f / 100.0f);
    v["无功功率"] = 0;
    v["视在功率"] = 2;
    v["秒（BCD解码）"] = 59;
    v["分（BCD解码）"] = 30;
    v["时（BCD解码）"] = 23;
    v["周（BCD解码）"] = 5;
    v["日（BCD解码）"] = 31;
    v["月（BCD解码）"] = 12;
    v["年（BCD解码）"] = 24;
    v["通信地址"] = 1.0;
    v["通信速率及校验位"] = "9600bps,无校验";
    v["写编程允许"] = "禁止";
    return v;
}

// Hex of the record up to the update time: data id, then every register's
// word little-endian, in register order.
std::string ExpectedRecordHead(uint32_t dataId, const std::map<int, int>& registers)
{
    std::string hex;
    char buf[3];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", (dataId >> (8 * i)) & 0xFF);
        hex += buf;
    }
    for (const auto& [address, value] : registers) {
        std::snprintf(buf, sizeof buf, "%02x", value & 0xFF);
        hex += buf;
        std::snprintf(buf, sizeof buf, "%02x", (value >> 8) & 0xFF);
        hex += buf;
    }
    return hex;
}

// The update time in the record's last seven bytes, as the snapshot prints it.
std::string UpdateTimeText(const std::string& recordHex)
{
    auto byte = [&](std::size_t i) { return std::stoi(recordHex.substr(2 * i, 2), nullptr, 16); };
    std::ostringstream s;
    s << (byte(58) | byte(59) << 8) << "-" << byte(60) << "-" << byte(61) << " " << byte(62) << ":" << byte(63)
      << ":" << byte(64);
    return s.str();
}

Json::Value ParseJson(const std::string& text)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string errors;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) {
        ADD_FAILURE() << "not JSON: " << text << ": " << errors;
    }
    return v;
}

// Same JSON type family and value: integers stay integers, reals stay reals.
void ExpectSameValue(const std::string& key, const Json::Value& actual, const Json::Value& expected)
{
    if (expected.isString()) {
        EXPECT_TRUE(actual.isString()) << key;
        EXPECT_EQ(actual.asString(), expected.asString()) << key;
    } else if (expected.isDouble()) {
        EXPECT_TRUE(actual.isDouble()) << key << " is " << actual.toStyledString();
        EXPECT_EQ(actual.asDouble(), expected.asDouble()) << key;
    } else {
        EXPECT_TRUE(actual.isIntegral() && !actual.isDouble()) << key << " is " << actual.toStyledString();
        EXPECT_EQ(actual.asInt64(), expected.asInt64()) << key;
    }
}

void ExpectProfileRound(const Json::Value& round, uint32_t dataId)
{
    const std::string record = round["record"].asString();
    ASSERT_EQ(record.size(), 130u) << record;
    EXPECT_EQ(record.substr(0, 116), ExpectedRecordHead(dataId, kProfile));
    const Json::Value& values = round["values"];
    ASSERT_TRUE(values.isObject());
    const Json::Value expected = ExpectedValues();
    for (const auto& key : expected.getMemberNames()) {
        ExpectSameValue(key, values[key], expected[key]);
    }
    EXPECT_EQ(values["更新时间"].asString(), UpdateTimeText(record));
    EXPECT_EQ(values.size(), expected.size() + 1);
    EXPECT_TRUE(round["events"].isArray());
}

struct Summary {
    unsigned long attempted = 0, completed = 0, timeouts = 0, errors = 0;
};

std::optional<Summary> ProbeSummary(const std::string& err)
{
    const auto at = err.rfind("attempted ");
    Summary s;
    if (at == std::string::npos ||
        std::sscanf(err.c_str() + at, "attempted %lu, completed %lu, timeouts %lu, errors %lu", &s.attempted,
                    &s.completed, &s.timeouts, &s.errors) != 4) {
        return std::nullopt;
    }
    return s;
}

struct SimCounts {
    unsigned long requests = 0, replies = 0, dropped = 0, corrupted = 0;
};

std::optional<SimCounts> SimSummary(const std::string& err)
{
    const auto at = err.rfind("requests ");
    SimCounts c;
    if (at == std::string::npos ||
        std::sscanf(err.c_str() + at, "requests %lu, replies %lu, dropped %lu, corrupted %lu", &c.requests,
                    &c.replies, &c.dropped, &c.corrupted) != 4) {
        return std::nullopt;
    }
    return c;
}

// Where the simulator's start-up line says it serves ("... serving slave 1 on WHERE").
std::optional<std::string> ServingAt(const std::string& err)
{
    const auto at = err.find("serving slave ");
    const auto on = at == std::string::npos ? at : err.find(" on ", at);
    const auto end = on == std::string::npos ? on : err.find('\n', on);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return err.substr(on + 4, end - on - 4);
}

// A row of the probe's table: the value and the unit after the signal name.
std::optional<std::pair<double, std::string>> TableRow(const std::string& out, const std::string& name)
{
    for (const auto& line : Lines(out)) {
        if (line.rfind("  " + name + " ", 0) != 0) {
            continue;
        }
        const char* p = line.c_str() + 2 + name.size();
        char* end = nullptr;
        const double value = std::strtod(p, &end);
        if (end == p) {
            return std::nullopt;
        }
        std::string unit = end;
        unit.erase(0, unit.find_first_not_of(' '));
        return std::make_pair(value, unit);
    }
    return std::nullopt;
}

long HistoryRows(const std::string& path)
{
    sqlite3* db = nullptr;
    long n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM history", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            n = static_cast<long>(sqlite3_column_int64(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

class WorkDir {
public:
    WorkDir()
    {
        char dir[] = "/tmp/dds3366d-e2e.XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = dir;
    }
    ~WorkDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name, const std::string& content) const
    {
        const std::string p = path_ + "/" + name;
        std::ofstream(p) << content;
        return p;
    }

private:
    std::string path_;
};

std::string ProfileJson(const std::map<int, int>& registers)
{
    std::string s = "{";
    for (const auto& [address, value] : registers) {
        s += (s.size() > 1 ? ", \"" : "\"") + std::to_string(address) + "\": " + std::to_string(value);
    }
    return s + "}";
}

enum class Link { Serial, Tcp };

// The simulator on a socat pty pair or on TCP, and the probe's arguments to reach it.
class SimulatedLine {
public:
    SimulatedLine(const WorkDir& dir, Link link, std::vector<std::string> simArgs) : dir_(dir)
    {
        const std::string& d = dir.Path();
        std::vector<std::string> sim = {SIM_PATH};
        if (link == Link::Serial) {
            socat_ = std::make_unique<e2e::Child>(
                std::vector<std::string>{SOCAT_PATH, "pty,raw,echo=0,link=" + d + "/meter",
                                         "pty,raw,echo=0,link=" + d + "/host"},
                d + "/socat.out", d + "/socat.err");
            const bool ready = e2e::WaitFor(
                [&] { return access((d + "/meter").c_str(), F_OK) == 0 && access((d + "/host").c_str(), F_OK) == 0; },
                5000ms);
            if (!ready) {
                throw std::runtime_error("socat made no pty pair: " + e2e::ReadFile(d + "/socat.err"));
            }
            sim.insert(sim.end(), {"--port", d + "/meter"});
            probeArgs_ = {"--port", d + "/host"};
        } else {
            sim.insert(sim.end(), {"--tcp", "127.0.0.1:0"});
        }
        sim.insert(sim.end(), simArgs.begin(), simArgs.end());
        sim_ = std::make_unique<e2e::Child>(sim, d + "/sim.out", d + "/sim.err");
        std::optional<std::string> where;
        std::string err;
        const bool up = e2e::WaitFor(
            [&] {
                err = e2e::ReadFile(d + "/sim.err");
                return (where = ServingAt(err)).has_value();
            },
            5000ms);
        if (!up) {
            throw std::runtime_error("the simulator did not start: " + err);
        }
        if (link == Link::Tcp) {
            probeArgs_ = {"--tcp", *where};
        }
    }

    ~SimulatedLine()
    {
        sim_.reset();
        socat_.reset();
    }

    const std::vector<std::string>& ProbeArgs() const { return probeArgs_; }

    // Stops the simulator and returns what it counted.
    std::optional<SimCounts> StopSimulator()
    {
        sim_->Stop();
        return SimSummary(e2e::ReadFile(dir_.Path() + "/sim.err"));
    }
    e2e::Child& Simulator() { return *sim_; }
    // Ends socat: the simulator's end of the pty pair hangs up.
    void CutSerialLink() { socat_.reset(); }
    std::string SimulatorErrors() const { return e2e::ReadFile(dir_.Path() + "/sim.err"); }

private:
    const WorkDir& dir_;
    std::unique_ptr<e2e::Child> socat_;
    std::unique_ptr<e2e::Child> sim_;
    std::vector<std::string> probeArgs_;
};

e2e::Result Probe(const WorkDir& dir, std::vector<std::string> args, std::chrono::milliseconds limit = 60000ms)
{
    args.insert(args.begin(), PROBE_PATH);
    return e2e::Run(args, dir.Path(), limit, dir.Path());
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string LinkName(const testing::TestParamInfo<Link>& info)
{
    return info.param == Link::Serial ? "SerialPty" : "TcpLoopback";
}

class OverLink : public testing::TestWithParam<Link> {
protected:
    WorkDir dir;
    std::string profile = dir.File("profile.json", ProfileJson(kProfile));
};

TEST_P(OverLink, EveryRoundPublishesWhatTheProfileDecodesTo)
{
    SimulatedLine line(dir, GetParam(), {"--profile", profile});
    const auto r = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "3", "--interval", "0", "--json"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("round " + std::to_string(i + 1));
        const Json::Value round = ParseJson(lines[i]);
        EXPECT_EQ(round["round"].asUInt64(), i + 1);
        ExpectProfileRound(round, 1);
    }
    const auto s = ProbeSummary(r.err);
    ASSERT_TRUE(s) << r.err;
    EXPECT_EQ(s->attempted, 3u);
    EXPECT_EQ(s->completed, 3u);
    // The plug-in's own diagnostic lines went to standard error.
    EXPECT_NE(r.err.find("dds3366d::DeviceIoControl 801"), std::string::npos) << r.err;
}

TEST_P(OverLink, WritesAreAcknowledgedAndChangeTheMeter)
{
    SimulatedLine line(dir, GetParam(), {"--profile", profile});
    const auto w = Probe(dir, Join(line.ProbeArgs(), {"--write", "40960=23205", "--write", "500=0x10,0x20"}));
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_NE(w.out.find("write 40960=23205: acknowledged\n"), std::string::npos) << w.out;
    EXPECT_NE(w.out.find("write 500=0x10,0x20: acknowledged\n"), std::string::npos) << w.out;

    const auto r = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "1", "--json"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    const Json::Value values = ParseJson(lines[0])["values"];
    EXPECT_EQ(values["写编程允许"].asString(), "允许");
    EXPECT_EQ(values["秒（BCD解码）"].asInt(), 10);
    EXPECT_EQ(values["分（BCD解码）"].asInt(), 20);
    EXPECT_EQ(values["时（BCD解码）"].asInt(), 23);

    // A register the meter does not serve: an exception, the meter's refusal.
    const auto bad = Probe(dir, Join(line.ProbeArgs(), {"--write", "17=1"}));
    EXPECT_EQ(bad.status, 3) << bad.err;
    EXPECT_NE(bad.out.find("write 17=1: not acknowledged (exception 2: illegal data address)\n"), std::string::npos)
        << bad.out;
    EXPECT_EQ(bad.err.find("write 17=1: write 17=1"), std::string::npos) << bad.err;
}

TEST_P(OverLink, SimulatorEndsAfterItsRequests)
{
    SimulatedLine line(dir, GetParam(), {"--profile", profile, "--requests", "20"});
    const auto r = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "1", "--json"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto status = line.Simulator().Wait(5000ms);
    ASSERT_TRUE(status) << "the simulator is still running";
    EXPECT_EQ(*status, 0);
    const auto counts = SimSummary(line.SimulatorErrors());
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->requests, 20u);
}

TEST_P(OverLink, FiftyRoundsWithDropsAndCorruptReplies)
{
    const std::string history = dir.Path() + "/history.db";
    SimulatedLine line(dir, GetParam(), {"--profile", profile, "--drop", "0.01", "--corrupt", "0.01", "--seed", "5"});
    const auto r = Probe(dir, Join(line.ProbeArgs(), {"--rounds", "50", "--interval", "0", "--timeout", "100",
                                                      "--guard", "100", "--json", "--history", history}),
                         120000ms);
    ASSERT_NE(r.status, -1) << "the probe hung";
    const auto s = ProbeSummary(r.err);
    ASSERT_TRUE(s) << r.err;
    const auto sim = line.StopSimulator();
    ASSERT_TRUE(sim);

    // Counts add up, and every injected fault abandoned exactly one round.
    EXPECT_EQ(s->attempted, 50u);
    EXPECT_EQ(s->attempted, s->completed + s->timeouts + s->errors);
    EXPECT_EQ(s->timeouts, sim->dropped);
    EXPECT_EQ(s->errors, sim->corrupted);
    EXPECT_GT(s->timeouts + s->errors, 0u) << "no fault was injected";
    EXPECT_EQ(r.status, s->completed == s->attempted ? 0 : 3);

    // Every completed round published once, and only those.
    const auto lines = Lines(r.out);
    EXPECT_EQ(lines.size(), s->completed);
    std::set<unsigned long> completed;
    for (const auto& l : lines) {
        const Json::Value round = ParseJson(l);
        EXPECT_TRUE(completed.insert(round["round"].asUInt64()).second) << "round published twice: " << l;
        ExpectProfileRound(round, 1);
    }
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
    ASSERT_FALSE(completed.empty());
    EXPECT_GT(*completed.rbegin(), 50 - abandoned / 2) << "polling stopped early";
    std::cout << "[ figures  ] " << LinkName({GetParam(), 0}) << ", 50 rounds: completed " << s->completed << ", timeouts " << s->timeouts << ", errors "
              << s->errors << "; simulator: requests " << sim->requests << ", dropped " << sim->dropped
              << ", corrupted " << sim->corrupted << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Links, OverLink, testing::Values(Link::Serial, Link::Tcp), LinkName);

TEST(Faults, ReplyLaterThanTheTimeoutIsATimeout)
{
    WorkDir dir;
    const std::string profile = dir.File("profile.json", ProfileJson(kProfile));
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
    EXPECT_EQ(sim->requests, 2u);
    EXPECT_NE(r.err.find("round 2 abandoned: read 2 at 0: no reply within 100 ms"), std::string::npos) << r.err;
}

TEST(Faults, SimulatorEndsWhenItsPortHangsUp)
{
    WorkDir dir;
    SimulatedLine line(dir, Link::Serial, {});
    line.CutSerialLink();
    const auto status = line.Simulator().Wait(3000ms);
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
    const auto r = Probe(dir, {"--rounds", "2", "--interval", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("round 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("round 2\n"), std::string::npos) << r.out;
    const auto volts = TableRow(r.out, "电压");
    ASSERT_TRUE(volts) << r.out;
    EXPECT_NEAR(volts->first, 220.0, 10.0);
    EXPECT_EQ(volts->second, "V");
    const auto hertz = TableRow(r.out, "频率");
    ASSERT_TRUE(hertz) << r.out;
    EXPECT_NEAR(hertz->first, 50.0, 0.5);
    EXPECT_EQ(hertz->second, "Hz");
    const auto energy = TableRow(r.out, "当前正向有功总电能");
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
    ASSERT_EQ(lines.size(), 2u) << second.out;
    const Json::Value restored = ParseJson(lines[0]);
    EXPECT_EQ(restored["round"].asInt(), 0);
    EXPECT_TRUE(restored["restored"].asBool());
    // Data id 7's record comes back whole; only its update time is stamped anew.
    EXPECT_EQ(restored["record"].asString().substr(0, 8), "07000000");
    EXPECT_EQ(restored["record"].asString().substr(0, 116), last["record"].asString().substr(0, 116));
    Json::Value a = restored["values"];
    Json::Value b = last["values"];
    ASSERT_TRUE(a.isObject());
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

struct Refusal {
    const char* what;
    std::vector<std::string> args;
    std::string reason;
};

TEST(Refusals, ProbeExitsTwoWithOneClearLine)
{
    WorkDir dir;
    const std::string d = dir.Path();
    const std::string text = dir.File("not-a-library.so", "just text\n");
    const std::string badJson = dir.File("bad.json", "{\"appSetting\": ");
    const std::string notAnObject = dir.File("array.json", "[1, 2]");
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = Probe(dir, c.args, 20000ms);
        EXPECT_EQ(r.status, 2) << r.err;
        const auto err = Lines(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_EQ(err[0].rfind("dds3366d-probe: ", 0), 0u) << err[0];
        EXPECT_NE(err[0].find(c.reason), std::string::npos) << err[0];
    }
}

TEST(Refusals, SimulatorExitsTwo)
{
    WorkDir dir;
    const std::string d = dir.Path();
    const std::string badProfile = dir.File("bad.json", "{\"17\": 1}");
    const Refusal cases[] = {
        {"no port", {}, "--port DEVICE or --tcp"},
        {"probability above 1", {"--port", d + "/x", "--drop", "2"}, "--drop"},
        {"bad profile", {"--port", d + "/x", "--profile", badProfile}, "\"17\" is not a register"},
        {"no such port", {"--port", d + "/no-such-tty"}, "cannot open port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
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
    EXPECT_GE(elapsed, 2 * perRound);
}

} // namespace
