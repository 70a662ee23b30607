/*
 * Runs the built tools as child processes and turns what they print and store into values a test
 * can compare. A test starts a simulated line or a scripted slave in its scratch directory and
 * hands the arguments that object built to the probe. The constructors find out that a child is up
 * by polling its error log until a whole serving line is there, and for TCP they take the address
 * from it. The rest holds a fixed register map with the record bytes and values expected for it. A
 * simulated line keeps a reference to the directory, which must outlive it.
 */
#include "probe_e2e.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "history_reader.h"
#include "json_text.h"

#if !defined(PROBE_PATH) || !defined(SIM_PATH) || !defined(SCRIPTED_SLAVE_PATH) || !defined(SOCAT_PATH)
#error "the paths of the built tools are needed"
#endif

namespace e2e {

using namespace std::chrono_literals;

// There are 27 registers; in the 32-bit pairs the high word comes first, so 0x0001 and 0x86A0 make
// 100000. The map's address order is the order of the words in the record, so adding a register
// lengthens the record by two bytes and moves the fixed offsets 58, 116 and 130 used below.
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
    // The division is done in float and widened afterwards because the comparison is exact:
    // 2201.0f / 10.0f as a double differs from the double 220.1.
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

// Writes each byte as two digits, low byte first: data id 7 gives 07000000 and register value
// 0x86A0 gives a086. With the profile that makes 4 + 27 * 2 = 58 bytes, or 116 digits.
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

// Reads bytes 58 to 64, so it needs a record of 130 digits; on one that ends before them substr or
// stoi throws. The year is two bytes, low byte first: e8 07 is 0x07e8, 2024. No field is padded,
// so minute 4 prints as 4, not 04.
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

// The length is checked first because UpdateTimeText relies on it: 130 digits are 58 bytes of head
// and 7 of update time. A failed ASSERT returns from this function only, and the calling test goes
// on.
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
    // The update time is the one member beyond the 20 expected ones, so a value published in
    // excess fails here.
    EXPECT_EQ(values.size(), expected.size() + 1);
    EXPECT_TRUE(round["events"].isArray());
}

std::optional<Summary> ProbeSummary(const std::string& err)
{
    const auto at = err.rfind("attempted ");
    Summary s;
    if (at == std::string::npos ||
        std::sscanf(err.c_str() + at, "attempted %lu, completed %lu, timeouts %lu, errors %lu", &s.attempted,
                    &s.completed, &s.timeouts, &s.errors) != 4) {
        return std::nullopt;
    }
    // The optional count is searched for within this line only, not in text printed after it. If
    // the newline is missing, the length becomes huge and substr stops at the end of the text.
    const auto line = err.substr(at, err.find('\n', at) - at);
    const auto notStored = line.find(", not stored ");
    if (notStored != std::string::npos) {
        s.notStored = std::stoul(line.substr(notStored + 13));
    }
    return s;
}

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

std::optional<std::string> ServingAt(const std::string& err, const std::string& lead)
{
    const auto at = err.find(lead);
    const auto on = at == std::string::npos ? at : err.find(" on ", at);
    const auto end = on == std::string::npos ? on : err.find('\n', on);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return err.substr(on + 4, end - on - 4);
}

// Returns -1 when reading throws, which tells an unreadable history from one with 0 rows.
long HistoryRows(const std::string& path)
{
    try {
        long n = 0;
        hostlib::HistoryReader(path).ForEach(std::nullopt, std::nullopt, [&](const hostlib::HistoryRow&) { ++n; });
        return n;
    } catch (const std::exception&) {
        return -1;
    }
}

std::vector<std::string> HistoryRecords(const std::string& path)
{
    std::vector<std::string> records;
    try {
        hostlib::HistoryReader(path).ForEach(std::nullopt, std::nullopt,
                                             [&](const hostlib::HistoryRow& r) { records.push_back(hostlib::Hex(r.record)); });
    } catch (const std::exception&) {
    }
    return records;
}

std::string RegisterList(const std::map<int, int>& registers)
{
    std::string s;
    for (const auto& [address, value] : registers) {
        s += (s.empty() ? "" : ",") + std::to_string(address) + "=" + std::to_string(value);
    }
    return s;
}

std::string ProfileJson(const std::map<int, int>& registers)
{
    std::string s = "{";
    for (const auto& [address, value] : registers) {
        s += (s.size() > 1 ? ", \"" : "\"") + std::to_string(address) + "\": " + std::to_string(value);
    }
    return s + "}";
}


// Brings the parts up in the order they depend on each other: the pty pair, the simulator on one
// end of it, then the probe's arguments. If a part is not up within kPatience it throws, and the
// members made so far are destroyed, the simulator before socat.
SimulatedLine::SimulatedLine(const WorkDir& dir, Link link, std::vector<std::string> simArgs) : dir_(dir)
{
    const std::string& d = dir.Path();
    std::vector<std::string> sim = {SIM_PATH};
    if (link == Link::Serial) {
        socat_ = std::make_unique<e2e::Child>(
            std::vector<std::string>{SOCAT_PATH, "pty,raw,echo=0,link=" + d + "/meter",
                                     "pty,raw,echo=0,link=" + d + "/host"},
            d + "/socat.out", d + "/socat.err");
        // The links appear some time after socat has started, and the simulator's port does not
        // exist until then.
        const bool ready = e2e::WaitFor(
            [&] { return access((d + "/meter").c_str(), F_OK) == 0 && access((d + "/host").c_str(), F_OK) == 0; },
            e2e::kPatience);
        if (!ready) {
            throw std::runtime_error("socat made no pty pair: " + e2e::ReadFile(d + "/socat.err"));
        }
        sim.insert(sim.end(), {"--port", d + "/meter"});
        probeArgs_ = {"--port", d + "/host"};
    } else if (link == Link::Pty) {
        sim.insert(sim.end(), {"--pty", d + "/host"});
        probeArgs_ = {"--port", d + "/host"};
    } else {
        // Port 0 makes the system pick a free port, so parallel tests do not collide; the number
        // is known only from the start-up line read below.
        sim.insert(sim.end(), {link == Link::Tcp ? "--tcp" : "--rtu-tcp", "127.0.0.1:0"});
    }
    sim.insert(sim.end(), simArgs.begin(), simArgs.end());
    sim_ = std::make_unique<e2e::Child>(sim, d + "/sim.out", d + "/sim.err");
    std::optional<std::string> where;
    std::string err;
    const bool up = e2e::WaitFor(
        [&] {
            err = e2e::ReadFile(d + "/sim.err");
            return (where = ServingAt(err, "serving slave")).has_value();
        },
        e2e::kPatience);
    if (!up) {
        throw std::runtime_error("the simulator did not start: " + err);
    }
    if (link == Link::Tcp || link == Link::RtuTcp) {
        probeArgs_ = {link == Link::Tcp ? "--tcp" : "--rtu-tcp", *where};
    }
}

// The simulator goes first, because ending socat first would hang up the port it is still serving.
SimulatedLine::~SimulatedLine()
{
    sim_.reset();
    socat_.reset();
}

std::optional<SimCounts> SimulatedLine::StopSimulator()
{
    sim_->Stop();
    return SimSummary(SimulatorErrors());
}

std::string SimulatedLine::SimulatorErrors() const { return ReadFile(dir_.Path() + "/sim.err"); }

// The name becomes part of the log file names, so two slaves in one directory need different
// names. An empty fault leaves out the every and first options as well.
ScriptedSlave::ScriptedSlave(const WorkDir& dir, On on, const std::string& fault, long every, long first,
                             const std::string& name, const std::string& listenAt)
    : err_(dir.Path() + "/" + name + ".err")
{
    std::vector<std::string> args = {SCRIPTED_SLAVE_PATH, "--registers", RegisterList()};
    if (on == On::Pty) {
        args.push_back("--pty");
    } else {
        args.insert(args.end(), {on == On::Mbap ? "--mbap" : "--rtu-tcp", listenAt});
    }
    if (!fault.empty()) {
        args.insert(args.end(), {"--fault", fault, "--every", std::to_string(every), "--first", std::to_string(first)});
    }
    child_ = std::make_unique<Child>(args, dir.Path() + "/" + name + ".out", err_);
    std::optional<std::string> where;
    std::string err;
    const bool up = WaitFor(
        [&] {
            err = ReadFile(err_);
            return (where = ServingAt(err, "serving on")).has_value();
        },
        kPatience);
    if (!up) {
        throw std::runtime_error("the scripted slave did not start: " + err);
    }
    const char* option = on == On::Pty ? "--port" : on == On::Mbap ? "--tcp" : "--rtu-tcp";
    probeArgs_ = {option, *where};
}

ScriptedSlave::~ScriptedSlave() { child_.reset(); }

// Both counts stay 0 when the log has no summary line, so 0 requests can also mean that none was
// found.
std::pair<unsigned long, unsigned long> ScriptedSlave::Stop()
{
    child_->Stop();
    const std::string err = ReadFile(err_);
    unsigned long requests = 0, faults = 0;
    const auto at = err.rfind("requests ");
    if (at != std::string::npos) {
        std::sscanf(err.c_str() + at, "requests %lu, faults %lu", &requests, &faults);
    }
    return {requests, faults};
}

Result Probe(const WorkDir& dir, std::vector<std::string> args, std::chrono::milliseconds limit)
{
    args.insert(args.begin(), PROBE_PATH);
    return Run(args, dir.Path(), limit, dir.Path());
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace e2e
