// End to end: the built collector with the built plug-in against the
// simulator serving buses of meters: a socat pty line of four meters (one
// dead, one with faults, one with block reads) beside a Modbus TCP gateway of
// two; a meter moved to another address by a second TCP client, offline and
// back online; RTU over TCP with faults, late replies and a dropped
// connection; a clean stop by SIGTERM with the history restored per meter at
// the next start; and a bad configuration.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <json/json.h>

#include "bus_profile.h"
#include "child_process.h"
#include "history_reader.h"
#include "temp_work_dir.h"

#if !defined(COLLECT_PATH) || !defined(SIM_PATH) || !defined(PROBE_PATH) || !defined(PLUGIN_PATH) || \
    !defined(SOCAT_PATH) || !defined(PYMODBUS_BUS) || !defined(RAW_BUS_PATH) || !defined(SHIPPED_CONFIG)
#error "the paths of the built tools are needed"
#endif

namespace {

using namespace std::chrono_literals;

std::map<int, int> Profile(int n) { return e2e::BusProfile(n); }

// Hex of the record up to its update time: the data id, then every
// register's word little-endian, in address order.
std::string RecordHead(uint32_t dataId, const std::map<int, int>& registers)
{
    std::string hex;
    char buf[5];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", (dataId >> (8 * i)) & 0xFF);
        hex += buf;
    }
    for (const auto& [address, value] : registers) {
        std::snprintf(buf, sizeof buf, "%02x%02x", value & 0xFF, (value >> 8) & 0xFF);
        hex += buf;
    }
    return hex;
}

class WorkDir : public TempDir {
public:
    WorkDir() : TempDir("collect-e2e") {}
    std::string File(const std::string& name, const std::string& content) const { return Write(name, content); }
    // A profile file for meter `n`.
    std::string ProfileFile(int n) const
    {
        std::string s = "{";
        for (const auto& [address, value] : Profile(n)) {
            s += (s.size() > 1 ? ", \"" : "\"") + std::to_string(address) + "\": " + std::to_string(value);
        }
        return File("profile" + std::to_string(n) + ".json", s + "}");
    }
};

// A socat pty pair: the simulator's end and the collector's.
class PtyPair {
public:
    explicit PtyPair(const WorkDir& dir) : meter_(dir.Path() + "/meter"), host_(dir.Path() + "/host")
    {
        socat_ = std::make_unique<e2e::Child>(
            std::vector<std::string>{SOCAT_PATH, "pty,raw,echo=0,link=" + meter_, "pty,raw,echo=0,link=" + host_},
            dir.Path() + "/socat.out", dir.Path() + "/socat.err");
        if (!e2e::WaitFor([&] { return access(meter_.c_str(), F_OK) == 0 && access(host_.c_str(), F_OK) == 0; },
                          e2e::kPatience)) {
            throw std::runtime_error("socat made no pty pair");
        }
    }
    const std::string& Meter() const { return meter_; }
    const std::string& Host() const { return host_; }

private:
    std::string meter_, host_;
    std::unique_ptr<e2e::Child> socat_;
};

// The simulator serving a bus: `how` is --port, --tcp or --rtu-tcp.
class Simulator {
public:
    Simulator(const WorkDir& dir, const std::string& name, const std::string& how, const std::string& where,
              const std::vector<std::string>& args)
        : Simulator(dir, name, [&] {
              std::vector<std::string> argv = {SIM_PATH, how, where};
              argv.insert(argv.end(), args.begin(), args.end());
              return argv;
          }())
    {
    }
    // Any server that says where it serves the same way ("... on WHERE").
    Simulator(const WorkDir& dir, const std::string& name, const std::vector<std::string>& argv)
        : err_(dir.Path() + "/" + name + ".err")
    {
        child_ = std::make_unique<e2e::Child>(argv, dir.Path() + "/" + name + ".out", err_);
        std::string err;
        if (!e2e::WaitFor(
                [&] {
                    err = e2e::ReadFile(err_);
                    return err.find('\n') != std::string::npos;
                },
                e2e::kPatience) ||
            err.find(" on ") == std::string::npos) {
            throw std::runtime_error("the simulator did not start: " + err);
        }
        const auto on = err.find(" on ");
        where_ = err.substr(on + 4, err.find('\n', on) - on - 4);
    }
    // Where it serves ("127.0.0.1:40123").
    const std::string& Where() const { return where_; }
    void Stop() { child_->Stop(); }
    std::string Errors() const { return e2e::ReadFile(err_); }

private:
    std::string err_;
    std::string where_;
    std::unique_ptr<e2e::Child> child_;
};

// The whole lines of the file (one that is being written may end in part of one).
std::vector<Json::Value> JsonLines(const std::string& path)
{
    std::vector<Json::Value> lines;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string text = e2e::ReadFile(path);
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    for (const auto& line : e2e::Lines(text)) {
        Json::Value v;
        std::string errors;
        EXPECT_TRUE(r->parse(line.data(), line.data() + line.size(), &v, &errors)) << line;
        lines.push_back(v);
    }
    return lines;
}

// The lines of one meter, by type.
std::vector<Json::Value> Of(const std::vector<Json::Value>& lines, const std::string& meter,
                            const std::string& type = "")
{
    std::vector<Json::Value> out;
    for (const auto& l : lines) {
        if (l["meter"].asString() == meter && (type.empty() || l["type"].asString() == type)) {
            out.push_back(l);
        }
    }
    return out;
}

// Every completed round of the meter carries its own registers.
void ExpectProfileRounds(const std::vector<Json::Value>& rounds, uint32_t dataId, int profile)
{
    const std::string head = RecordHead(dataId, Profile(profile));
    for (const auto& r : rounds) {
        const std::string record = r["record"].asString();
        ASSERT_EQ(record.size(), 130u);
        EXPECT_EQ(record.substr(0, head.size()), head) << "data id " << dataId;
        EXPECT_EQ(r["values"]["电压"].asDouble(), static_cast<double>(static_cast<float>(2200 + profile) / 10.0f));
        EXPECT_EQ(r["values"]["当前组合有功总电能"].asInt(), (0x10000 + 0x86A0 + profile) / 100);
        EXPECT_TRUE(r["events"].isArray());
    }
}

struct MeterSummary {
    unsigned long attempted = 0, completed = 0, timeouts = 0, errors = 0, retries = 0, recovered = 0, offline = 0;
    std::string rest;
};

std::optional<MeterSummary> SummaryOf(const std::string& err, const std::string& meter)
{
    const auto at = err.rfind("dds3366d-collect: meter " + meter + " (");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto colon = err.find("): attempted ", at);
    MeterSummary s;
    int used = 0;
    if (colon == std::string::npos ||
        std::sscanf(err.c_str() + colon, "): attempted %lu, completed %lu, timeouts %lu, errors %lu, retries %lu "
                                         "(recovered %lu), offline %lu times%n",
                    &s.attempted, &s.completed, &s.timeouts, &s.errors, &s.retries, &s.recovered, &s.offline,
                    &used) != 7) {
        return std::nullopt;
    }
    s.rest = err.substr(colon + used, err.find('\n', colon) - colon - used);
    return s;
}

long HistoryRows(const std::string& path, uint32_t dataId)
{
    try {
        long n = 0;
        hostlib::HistoryReader(path).ForEach(dataId, std::nullopt, [&](const hostlib::HistoryRow&) { ++n; });
        return n;
    } catch (const std::exception&) {
        return -1;
    }
}

std::string Meter(const std::string& name, int slave, int dataId, const std::string& extra = "")
{
    return "  [[bus.meter]]\n  name = \"" + name + "\"\n  slave = " + std::to_string(slave) +
           "\n  data_id = " + std::to_string(dataId) + "\n" + extra;
}

e2e::Result Collect(const WorkDir& dir, const std::string& config, const std::vector<std::string>& extra,
                    std::chrono::milliseconds limit = 30000ms)
{
    std::vector<std::string> argv = {COLLECT_PATH, "--config", config};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return e2e::Run(argv, dir.Path(), limit, dir.Path());
}

// Runs the collector until `done` holds (e2e::kPatience at most), then stops
// it by SIGTERM: the run lasts as long as the machine needs for what the
// test counts, not a fixed time.
e2e::Result CollectUntil(const WorkDir& dir, const std::string& config, const std::function<bool()>& done,
                         const std::vector<std::string>& extra = {})
{
    static int serial = 0;
    const std::string stem = dir.Path() + "/collect" + std::to_string(++serial);
    std::vector<std::string> argv = {COLLECT_PATH, "--config", config};
    argv.insert(argv.end(), extra.begin(), extra.end());
    e2e::Result r;
    {
        e2e::Child collector(argv, stem + ".out", stem + ".err", dir.Path());
        EXPECT_TRUE(e2e::WaitFor([&] { return !collector.Running() || done(); }, e2e::kPatience))
            << "the collector did not get there in time";
        EXPECT_TRUE(collector.Running()) << "the collector ended by itself";
        r.status = collector.Stop();
    }
    r.out = e2e::ReadFile(stem + ".out");
    r.err = e2e::ReadFile(stem + ".err");
    return r;
}

// Four meters on a pty line (slave 3 drops and spoils replies, slave 4 is
// not there, slave 2 is read in blocks; no quarantine) and two behind a Modbus TCP gateway;
// then a second start, stopped by SIGTERM, restores each meter's record.
TEST(CollectorEndToEnd, PtyLineOfFourAndTcpGatewayOfTwo)
{
    WorkDir dir;
    PtyPair pty(dir);
    Simulator line(dir, "line", "--port", pty.Meter(),
                   {"--baud", "115200", "--meter", "1:profile=" + dir.ProfileFile(1), "--meter", "2:profile=" + dir.ProfileFile(2),
                    "--meter", "3:profile=" + dir.ProfileFile(3) + ",drop=0.02,corrupt=0.02,seed=3"});
    Simulator gateway(dir, "gateway", "--tcp", "127.0.0.1:0",
                      {"--meter", "1:profile=" + dir.ProfileFile(11), "--meter", "2:profile=" + dir.ProfileFile(12)});
    const std::string config = dir.File(
        "site.toml", "json = \"lines.jsonl\"\nhistory = \"history.db\"\n"
                     "[[bus]]\nname = \"line1\"\nkind = \"rtu\"\nport = \"" + pty.Host() +
                         "\"\nbaud = 115200\ninterval_s = 0\ntimeout_ms = 100\nguard_ms = 20\nblock_reads = false\n"
                         // Retries and the order of the bus are the point here,
                         // not the late replies (LineGuard below): a lost reply
                         // is not awaited past its timeout.
                         "quarantine_s = 0\n" +
                         Meter("pty1", 1, 101) + Meter("pty2", 2, 102, "  block_reads = true\n") +
                         Meter("pty3", 3, 103) + Meter("pty4", 4, 104) +
                         "[[bus]]\nname = \"gw\"\nkind = \"tcp\"\nblock_reads = false\naddress = \"" + gateway.Where() +
                         "\"\ninterval_s = 0\ntimeout_ms = 200\n" + Meter("tcp1", 1, 201) +
                         Meter("tcp2", 2, 202, "  block_reads = true\n"));
    const std::map<std::string, std::pair<uint32_t, int>> live = {
        {"pty1", {101, 1}}, {"pty2", {102, 2}}, {"pty3", {103, 3}}, {"tcp1", {201, 11}}, {"tcp2", {202, 12}}};
    // Until every live meter has completed five rounds and the dead one is offline.
    const auto run = CollectUntil(dir, config, [&] {
        const auto l = JsonLines(dir.Path() + "/lines.jsonl");
        for (const auto& [meter, id] : live) {
            if (Of(l, meter, "round").size() < 5) {
                return false;
            }
        }
        return !Of(l, "pty4", "offline").empty();
    });
    ASSERT_EQ(run.status, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
    const auto lines = JsonLines(dir.Path() + "/lines.jsonl");
    std::map<std::string, MeterSummary> s;
    for (const char* m : {"pty1", "pty2", "pty3", "pty4", "tcp1", "tcp2"}) {
        const auto sum = SummaryOf(run.err, m);
        ASSERT_TRUE(sum) << m << "\n" << run.err;
        s[m] = *sum;
    }
    for (const auto& [meter, id] : live) {
        const auto rounds = Of(lines, meter, "round");
        ExpectProfileRounds(rounds, id.first, id.second);
        EXPECT_EQ(rounds.size(), s[meter].completed) << meter;
        EXPECT_GE(rounds.size(), 5u) << meter;
        EXPECT_EQ(HistoryRows(dir.Path() + "/history.db", id.first), static_cast<long>(rounds.size())) << meter;
        EXPECT_TRUE(Of(lines, meter, "offline").empty()) << meter;
        EXPECT_EQ(s[meter].rest.find(", online"), 0u) << meter << s[meter].rest;
    }
    // Round by round in turn on the line: the three live meters were tried
    // equally often, the dead one only until its back-off.
    EXPECT_LE(std::max({s["pty1"].attempted, s["pty2"].attempted, s["pty3"].attempted}) -
                  std::min({s["pty1"].attempted, s["pty2"].attempted, s["pty3"].attempted}),
              2u);
    EXPECT_EQ(s["pty1"].completed, s["pty1"].attempted);
    // A round of slave 2 is held until slave 3's round has read the line
    // through the window past it: a reply of slave 3 that came spoiled in it
    // may have collided with a second device's, and costs that round too.
    const auto held = Of(lines, "pty2", "abandoned");
    EXPECT_EQ(held.size(), s["pty2"].attempted - s["pty2"].completed);
    for (const auto& a : held) {
        EXPECT_EQ(a["reason"].asString().rfind("not published: a second device may have answered: a reply of slave 3 ", 0),
                  0u)
            << a;
    }
    // The faulty meter: lost replies were mostly recovered by a retry.
    EXPECT_GT(s["pty3"].recovered, 0u);
    EXPECT_GE(s["pty3"].completed * 10, s["pty3"].attempted * 8);
    EXPECT_EQ(Of(lines, "pty3", "abandoned").size(), s["pty3"].attempted - s["pty3"].completed);
    // The dead meter: no round, offline after three, then polled rarely:
    // tried again 2 s after, then 4 s after that, and so on (one more try
    // may be under way at the stop).
    EXPECT_TRUE(Of(lines, "pty4", "round").empty());
    ASSERT_EQ(Of(lines, "pty4", "offline").size(), 1u);
    EXPECT_EQ(Of(lines, "pty4", "offline")[0]["failures"].asInt(), 3);
    const double offlineFor = lines.back()["epoch"].asDouble() - Of(lines, "pty4", "offline")[0]["epoch"].asDouble();
    EXPECT_LE(s["pty4"].attempted, 4u + static_cast<unsigned long>(std::log2(std::max(0.0, offlineFor) / 2 + 1)))
        << "offline for " << offlineFor << " s";
    EXPECT_EQ(s["pty4"].rest, ", offline");
    // Block reads were taken: no fall-back.
    EXPECT_EQ(s["pty2"].rest, ", online, block reads");
    EXPECT_EQ(s["tcp2"].rest, ", online, block reads");
    EXPECT_TRUE(Of(lines, "pty2", "block-reads-off").empty());
    // Both buses ran at once: the gateway's meters, with no line timing,
    // completed more rounds than the line's.
    EXPECT_GT(s["tcp1"].completed, s["pty1"].completed);

    // Second start, stopped by SIGTERM: each meter first gets its own last
    // record back from the shared history.
    std::map<std::string, std::string> last;
    for (const auto& [meter, id] : live) {
        last[meter] = Of(lines, meter, "round").back()["record"].asString();
    }
    const std::string lines2 = dir.Path() + "/lines2.jsonl";
    e2e::Child again({COLLECT_PATH, "--config", config, "--json", lines2}, dir.Path() + "/again.out",
                     dir.Path() + "/again.err");
    ASSERT_TRUE(e2e::WaitFor([&] { return JsonLines(lines2).size() >= 20; }, e2e::kPatience));
    EXPECT_EQ(again.Stop(), 0);
    const std::string err2 = e2e::ReadFile(dir.Path() + "/again.err");
    const std::string text2 = e2e::ReadFile(lines2);
    ASSERT_FALSE(text2.empty());
    EXPECT_EQ(text2.back(), '\n'); // nothing half-written
    const auto l2 = JsonLines(lines2);
    for (const auto& [meter, record] : last) {
        const auto restored = Of(l2, meter, "restored");
        ASSERT_EQ(restored.size(), 1u) << meter;
        // The plug-in stamps a restored record anew: all but its update time.
        EXPECT_EQ(restored[0]["record"].asString().substr(0, 116), record.substr(0, 116)) << meter;
        EXPECT_TRUE(SummaryOf(err2, meter)) << meter;
    }
    EXPECT_TRUE(Of(l2, "pty4", "restored").empty());
    EXPECT_TRUE(SummaryOf(err2, "pty4"));
}

// A second TCP client moves meter 2 to address 9 (a write of register 507):
// the collector finds it gone and marks it offline while meter 1 goes on;
// moved back to 2, it is online at its next poll.
TEST(CollectorEndToEnd, MeterMovedAwayGoesOfflineAndComesBackOnline)
{
    WorkDir dir;
    Simulator gateway(dir, "gateway", "--tcp", "127.0.0.1:0",
                      {"--meter", "1:profile=" + dir.ProfileFile(1), "--meter", "2:profile=" + dir.ProfileFile(2)});
    const std::string config = dir.File(
        "site.toml", "json = \"lines.jsonl\"\n[[bus]]\nname = \"gw\"\nkind = \"tcp\"\naddress = \"" +
                         gateway.Where() + "\"\ninterval_s = 0.05\ntimeout_ms = 100\noffline_after = 2\n" +
                         Meter("one", 1, 1) + Meter("two", 2, 2));
    e2e::Child collector({COLLECT_PATH, "--config", config}, dir.Path() + "/c.out", dir.Path() + "/c.err");
    const std::string path = dir.Path() + "/lines.jsonl";
    ASSERT_TRUE(e2e::WaitFor([&] { return Of(JsonLines(path), "two", "round").size() >= 3; }, e2e::kPatience));
    auto write = [&](int slave, int to) {
        const auto r = e2e::Run({PROBE_PATH, "--plugin", PLUGIN_PATH, "--tcp", gateway.Where(), "--slave",
                                 std::to_string(slave), "--write", "507=" + std::to_string(to)},
                                dir.Path(), e2e::kPatience);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("acknowledged"), std::string::npos) << r.out;
    };
    const double movedAt = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    write(2, 9);
    ASSERT_TRUE(e2e::WaitFor([&] { return !Of(JsonLines(path), "two", "offline").empty(); }, e2e::kPatience));
    write(9, 2);
    // Online again, and a round after that.
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            const auto two = Of(JsonLines(path), "two");
            for (std::size_t i = 0; i + 1 < two.size(); ++i) {
                if (two[i]["type"].asString() == "online" && two.back()["type"].asString() == "round") {
                    return true;
                }
            }
            return false;
        },
        e2e::kPatience));
    EXPECT_EQ(collector.Stop(), 0);

    const auto lines = JsonLines(path);
    std::vector<std::string> kinds;
    for (const auto& l : Of(lines, "two")) {
        if (kinds.empty() || kinds.back() != l["type"].asString()) {
            kinds.push_back(l["type"].asString());
        }
    }
    ASSERT_GE(kinds.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3),
              (std::vector<std::string>{"round", "abandoned", "offline"}));
    EXPECT_EQ(kinds[kinds.size() - 2], "online");
    EXPECT_EQ(kinds.back(), "round");
    const double offlineAt = Of(lines, "two", "offline")[0]["epoch"].asDouble();
    const double onlineAt = Of(lines, "two", "online")[0]["epoch"].asDouble();
    // Meter one went on meanwhile, at its interval, or (on a machine too
    // slow for that) at least at its pace before the move.
    const auto one = Of(lines, "one", "round");
    int during = 0, before = 0;
    for (const auto& l : one) {
        const double t = l["epoch"].asDouble();
        during += (t > offlineAt && t < onlineAt) ? 1 : 0;
        before += t < movedAt ? 1 : 0;
    }
    ASSERT_GE(before, 2);
    const double pace = std::min(1 / 0.05, (before - 1) / (movedAt - one[0]["epoch"].asDouble()));
    EXPECT_GE(during, static_cast<int>((onlineAt - offlineAt) * pace * 0.5)) << "rounds a second before: " << pace;
    EXPECT_TRUE(Of(lines, "one", "abandoned").empty());
    // Every record of meter two holds its registers, its address 2 again.
    ExpectProfileRounds(Of(lines, "two", "round"), 2, 2);
    ExpectProfileRounds(Of(lines, "one", "round"), 1, 1);
}

// RTU frames over TCP through a "serial server": drops, bad CRCs and replies
// that come after the timeout, then the server goes away and comes back on
// the same port. No round takes a late reply for another request's answer
// (the guard alone, no quarantine), and both meters are polled again after
// the reconnect.
TEST(CollectorEndToEnd, RtuOverTcpWithFaultsAndADroppedConnection)
{
    WorkDir dir;
    const std::vector<std::string> meters = {
        "--meter", "1:profile=" + dir.ProfileFile(1) + ",drop=0.02,corrupt=0.02,late=0.02,late-by=150,seed=5",
        "--meter", "2:profile=" + dir.ProfileFile(2)};
    auto server = std::make_unique<Simulator>(dir, "server", "--rtu-tcp", "127.0.0.1:0", meters);
    const std::string where = server->Where();
    const std::string config =
        dir.File("site.toml", "json = \"lines.jsonl\"\n[[bus]]\nname = \"barn\"\nkind = \"rtu-tcp\"\nblock_reads = false\naddress = \"" +
                                  where + "\"\ninterval_s = 0\ntimeout_ms = 100\nguard_ms = 100\n" +
                                  // The guard keeps these late replies out; a
                                  // lost one is not awaited past its timeout.
                                  "quarantine_s = 0\n" + Meter("b1", 1, 1) + Meter("b2", 2, 2, "  block_reads = true\n"));
    e2e::Child collector({COLLECT_PATH, "--config", config}, dir.Path() + "/c.out", dir.Path() + "/c.err");
    const std::string path = dir.Path() + "/lines.jsonl";
    ASSERT_TRUE(e2e::WaitFor([&] { return Of(JsonLines(path), "b1", "round").size() >= 10; }, e2e::kPatience));
    server->Stop(); // the connection drops
    const std::string firstErrors = server->Errors();
    ASSERT_TRUE(e2e::WaitFor([&] { return Of(JsonLines(path), "b2", "abandoned").size() >= 1; }, e2e::kPatience));
    std::this_thread::sleep_for(300ms);
    server = std::make_unique<Simulator>(dir, "server2", "--rtu-tcp", where, meters);
    const auto back = std::chrono::system_clock::now();
    const double backAt = std::chrono::duration<double>(back.time_since_epoch()).count();
    auto after = [&](const std::string& meter) {
        int n = 0;
        for (const auto& l : Of(JsonLines(path), meter, "round")) {
            n += l["epoch"].asDouble() > backAt ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(e2e::WaitFor([&] { return after("b1") >= 5 && after("b2") >= 5; }, e2e::kPatience))
        << e2e::ReadFile(dir.Path() + "/c.err");
    EXPECT_EQ(collector.Stop(), 0);

    const auto lines = JsonLines(path);
    ExpectProfileRounds(Of(lines, "b1", "round"), 1, 1);
    ExpectProfileRounds(Of(lines, "b2", "round"), 2, 2);
    // The faults happened, and the retries recovered some of them.
    EXPECT_NE(firstErrors.find("slave 1: requests"), std::string::npos) << firstErrors;
    const auto sum = SummaryOf(e2e::ReadFile(dir.Path() + "/c.err"), "b1");
    ASSERT_TRUE(sum);
    EXPECT_GT(sum->recovered, 0u);
    for (const auto& l : Of(lines, "b2", "abandoned")) {
        EXPECT_FALSE(l["reason"].asString().empty());
    }
}

// pymodbus (a peer written by others) serves two slaves as raw RTU frames
// over TCP and two unit ids as Modbus TCP: every meter reads its own
// registers, in single requests and in blocks.
TEST(CollectorEndToEnd, PymodbusServesTheBuses)
{
    if (access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    WorkDir dir;
    auto registers = [](int n) {
        std::string s = std::to_string(n) + ":";
        for (const auto& [address, value] : Profile(n)) {
            s += (s.back() == ':' ? "" : ",") + std::to_string(address) + "=" + std::to_string(value);
        }
        return s;
    };
    std::vector<std::unique_ptr<e2e::Child>> peers;
    std::vector<std::string> where;
    for (const auto& [how, a, b] : {std::tuple<std::string, int, int>{"--rtu-tcp", 1, 2}, {"--tcp", 3, 7}}) {
        const std::string err = dir.Path() + "/peer" + std::to_string(peers.size()) + ".err";
        peers.push_back(std::make_unique<e2e::Child>(
            std::vector<std::string>{"/usr/bin/python3", PYMODBUS_BUS, how, "--slave", registers(a), "--slave",
                                     registers(b)},
            dir.Path() + "/peer.out", err));
        std::string text;
        e2e::WaitFor(
            [&] {
                text = e2e::ReadFile(err);
                return text.find("serving on ") != std::string::npos || !peers.back()->Running();
            },
            e2e::kPatience);
        if (peers.back()->Wait(0ms) == 3) {
            GTEST_SKIP() << "this pymodbus cannot serve so: " << text;
        }
        const auto at = text.find("serving on ");
        ASSERT_NE(at, std::string::npos) << text;
        where.push_back(text.substr(at + 11, text.find('\n', at) - at - 11));
    }
    const std::string config = dir.File(
        "site.toml", "json = \"lines.jsonl\"\n[[bus]]\nname = \"serial-server\"\nkind = \"rtu-tcp\"\nblock_reads = false\naddress = \"" +
                         where[0] + "\"\ninterval_s = 0.05\ntimeout_ms = 300\nguard_ms = 100\n" + Meter("r1", 1, 1) +
                         Meter("r2", 2, 2, "  block_reads = true\n") +
                         "[[bus]]\nname = \"gateway\"\nkind = \"tcp\"\nblock_reads = false\naddress = \"" + where[1] +
                         "\"\ninterval_s = 0.05\ntimeout_ms = 300\n" + Meter("t3", 3, 3, "  block_reads = true\n") +
                         Meter("t7", 7, 7));
    const std::map<std::string, int> meters = {{"r1", 1}, {"r2", 2}, {"t3", 3}, {"t7", 7}};
    const auto run = CollectUntil(dir, config, [&] {
        const auto l = JsonLines(dir.Path() + "/lines.jsonl");
        for (const auto& [meter, n] : meters) {
            if (Of(l, meter, "round").size() < 3) {
                return false;
            }
        }
        return true;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = JsonLines(dir.Path() + "/lines.jsonl");
    for (const auto& [meter, n] : meters) {
        const auto rounds = Of(lines, meter, "round");
        EXPECT_GE(rounds.size(), 3u) << meter << "\n" << run.err;
        ExpectProfileRounds(rounds, static_cast<uint32_t>(n), n);
        EXPECT_TRUE(Of(lines, meter, "abandoned").empty()) << meter;
        EXPECT_TRUE(Of(lines, meter, "block-reads-off").empty()) << meter;
    }
}

TEST(CollectorEndToEnd, BadConfigurationGetsOneLineAndStatusTwo)
{
    WorkDir dir;
    const std::string config = dir.File(
        "bad.toml", "[[bus]]\nname = \"line1\"\nkind = \"rtu\"\nport = \"/dev/null\"\nbaudrate = 9600\n" +
                        Meter("m", 1, 1));
    const auto r = Collect(dir, config, {});
    EXPECT_EQ(r.status, 2);
    const auto lines = e2e::Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("dds3366d-collect: " + config + ":5: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\"baudrate\""), std::string::npos) << lines[0];
    const auto missing = Collect(dir, dir.Path() + "/none.toml", {});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(e2e::Lines(missing.err).size(), 1u) << missing.err;
}

// Settings the device would misread: a warning naming the meter, and with
// strict_settings the collector does not start (status 2).
TEST(CollectorEndToEnd, StrictSettingsRefuseTheStart)
{
    WorkDir dir;
    dir.File("typo.json", R"({"appSetting":{"b_mode":5},"thresholdSetting":{"v":{"SignalName":"电压","ID":"U",)"
                          R"("UpVlaue":"250","UpReconverValue":"245","UpAlarmLevel":"2"}}})");
    const std::string config = dir.File(
        "strict.toml", "strict_settings = true\n[[bus]]\nname = \"gw\"\nkind = \"tcp\"\naddress = \"127.0.0.1:1\"\n" +
                           Meter("m", 1, 1, "  settings = \"typo.json\"\n"));
    const auto r = Collect(dir, config, {"--duration", "1"});
    EXPECT_EQ(r.status, 2) << r.err;
    const auto lines = e2e::Lines(r.err);
    ASSERT_EQ(lines.size(), 4u) << r.err;
    const std::string warning = "dds3366d-collect: warning: meter m: settings " + dir.Path() + "/typo.json: ";
    EXPECT_EQ(lines[0], warning + "\"thresholdSetting\" \"v\": unknown key \"UpVlaue\" (did you mean \"UpValue\"?): not read");
    EXPECT_EQ(lines[1], warning + "\"thresholdSetting\" \"v\": group Up is incomplete (no \"UpValue\"): the group is ignored");
    EXPECT_EQ(lines[2], warning + "no complete threshold group: nothing is checked");
    EXPECT_EQ(lines[3], "dds3366d-collect: 3 problems in the meters' settings (see the warnings), and "
                        "strict_settings is on: not started");
}

// The configuration the package installs in /etc, on a pty line with its one
// meter: nothing on standard output, and on standard error only the summary
// at the stop; with -v also the plug-in's own lines, stamped.
TEST(CollectorEndToEnd, ShippedConfigurationKeepsTheJournalQuiet)
{
    WorkDir dir;
    PtyPair pty(dir);
    Simulator line(dir, "line", "--port", pty.Meter(), {"--baud", "9600", "--meter", "1"});
    std::string shipped = e2e::ReadFile(SHIPPED_CONFIG);
    const auto put = [&shipped](const std::string& from, const std::string& to) {
        const auto at = shipped.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        shipped.replace(at, from.size(), to);
    };
    put("\"/dev/ttyUSB0\"", "\"" + pty.Host() + "\"");
    put("\"/var/lib/dds3366d/history.db\"", "\"history.db\"");
    put("interval_s = 60", "interval_s = 0.2");
    const std::string config = dir.File("site.toml", "plugin = \"" + std::string(PLUGIN_PATH) + "\"\n" + shipped);
    for (const bool verbose : {false, true}) {
        std::vector<std::string> extra;
        if (verbose) {
            extra.push_back("-v");
        }
        // Until two more rounds are in the history (it has no other output).
        const long stored = std::max(0L, HistoryRows(dir.Path() + "/history.db", 1));
        const auto r = CollectUntil(
            dir, config, [&] { return HistoryRows(dir.Path() + "/history.db", 1) >= stored + 2; }, extra);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        const auto s = SummaryOf(r.err, "meter1");
        ASSERT_TRUE(s) << r.err;
        EXPECT_GE(s->completed, 2u) << r.err;
        EXPECT_EQ(s->rest, ", online, block reads");
        std::size_t pluginLines = 0;
        for (const auto& l : e2e::Lines(r.err)) {
            // "dds3366d-collect: 20:52:00.123 plug-in: rvSize is 0"
            if (l.size() > 44 && l.compare(30, 10, " plug-in: ") == 0 && l[20] == ':' && l[26] == '.') {
                ++pluginLines;
                continue;
            }
            EXPECT_TRUE(l.rfind("dds3366d-collect: meter meter1 (", 0) == 0 ||
                        (verbose && l.rfind("dds3366d-collect: plug-in /", 0) == 0))
                << l;
        }
        if (verbose) {
            EXPECT_GE(pluginLines, 2 * s->completed) << r.err; // "rvSize is", "DeviceIoControl 801" a round
        } else {
            EXPECT_EQ(pluginLines, 0u) << r.err;
        }
    }
}

// The raw-byte bus (raw_bus.cpp): four slaves with registers of their own on a
// pty or on RTU over TCP, slave 2 read in blocks, slave 4 polled every second
// with no retries. The faults: slave 3 answers every 23rd request 2.5 to 25 s
// past the 200 ms timeout; a second device at slave 2 gives every reply again
// 12 ms later, or only the reply to a round's last request (read 1 at 40960)
// 5 ms later, while the line has gone on to slave 3; slave 4 answers every
// 7th request with slave 1's reply. In
// every run each stored, printed and published record is its slave's, and
// completed = published = stored.
TEST(LineGuard, NoRecordHoldsAnotherRequestsReply)
{
    struct Case {
        std::string name;
        bool tcp;
        std::vector<std::string> faults;
        double seconds;
    };
    const std::vector<Case> cases = {
        {"late 2.5 s", false, {"--late", "3:2700:23"}, 10},
        {"late 4 s", false, {"--late", "3:4200:23"}, 12},
        {"late 10 s", false, {"--late", "3:10200:23"}, 18},
        {"late 25 s", false, {"--late", "3:25200:23"}, 33},
        {"late 4 s, RTU over TCP", true, {"--late", "3:4200:23"}, 12},
        {"two devices at slave 2", false, {"--twin", "2:12"}, 8},
        {"two devices at slave 2, the last request only", false, {"--twin", "2:5:40960"}, 8},
        {"slave 1's reply from slave 4", false, {"--foreign", "4:7"}, 8},
    };
    struct Run {
        std::unique_ptr<WorkDir> dir;
        std::unique_ptr<Simulator> bus;
        std::unique_ptr<e2e::Child> collector;
        std::chrono::steady_clock::time_point started;
    };
    std::vector<Run> runs;
    for (const auto& c : cases) {
        Run r;
        r.dir = std::make_unique<WorkDir>();
        std::vector<std::string> argv = {RAW_BUS_PATH};
        if (c.tcp) {
            argv.insert(argv.end(), {"--rtu-tcp", "127.0.0.1:0"});
        } else {
            argv.push_back("--pty");
        }
        argv.insert(argv.end(), {"--slaves", "1,2,3,4"});
        argv.insert(argv.end(), c.faults.begin(), c.faults.end());
        r.bus = std::make_unique<Simulator>(*r.dir, "bus", argv);
        const std::string line = c.tcp ? "kind = \"rtu-tcp\"\naddress = \"" + r.bus->Where() + "\"\n"
                                       : "kind = \"rtu\"\nport = \"" + r.bus->Where() + "\"\n";
        const std::string config = r.dir->File(
            "site.toml", "json = \"lines.jsonl\"\nhistory = \"history.db\"\n[[bus]]\nname = \"line1\"\n" + line +
                             "baud = 115200\ninterval_s = 0\ntimeout_ms = 200\nblock_reads = false\n" + Meter("m1", 1, 1) +
                             Meter("m2", 2, 2, "  block_reads = true\n") + Meter("m3", 3, 3) +
                             Meter("m4", 4, 4, "  retries = 0\n  interval_s = 1\n"));
        r.collector = std::make_unique<e2e::Child>(std::vector<std::string>{COLLECT_PATH, "--config", config},
                                                   r.dir->Path() + "/collect.out", r.dir->Path() + "/collect.err",
                                                   r.dir->Path());
        r.started = std::chrono::steady_clock::now();
        runs.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Run& r = runs[i];
        SCOPED_TRACE(c.name);
        // The meters without faults keep polling (beside a second device,
        // whose every round meets a fault and the guard, less often); the
        // faulty one of a late reply completes rounds too.
        const std::string faulty = c.faults[0] == "--twin" ? "m2" : c.faults[0] == "--foreign" ? "m4" : "m3";
        const std::size_t least = c.faults[0] == "--twin" ? 1u : 3u;
        const auto polled = [&] {
            const auto lines = JsonLines(r.dir->Path() + "/lines.jsonl");
            for (const char* m : {"m1", "m2", "m3", "m4"}) {
                if (m != faulty && Of(lines, m, "round").size() < least) {
                    return false;
                }
            }
            return c.faults[0] != "--late" || !Of(lines, "m3", "round").empty();
        };
        // The case's time (its faults' replies come within it), and then
        // until those rounds are in.
        std::this_thread::sleep_until(r.started + std::chrono::milliseconds(static_cast<long>(c.seconds * 1000)));
        EXPECT_TRUE(e2e::WaitFor([&] { return !r.collector->Running() || polled(); }, e2e::kPatience));
        EXPECT_EQ(r.collector->Stop(), 0);
        r.bus->Stop();
        const std::string err = e2e::ReadFile(r.dir->Path() + "/collect.err");
        const std::string busErr = r.bus->Errors();
        const auto lines = JsonLines(r.dir->Path() + "/lines.jsonl");
        std::string figures;
        for (int n = 1; n <= 4; ++n) {
            const std::string m = "m" + std::to_string(n);
            const auto rounds = Of(lines, m, "round");
            ExpectProfileRounds(rounds, static_cast<uint32_t>(n), n);
            const auto sum = SummaryOf(err, m);
            ASSERT_TRUE(sum) << m << "\n" << err;
            EXPECT_EQ(rounds.size(), sum->completed) << m;
            EXPECT_EQ(HistoryRows(r.dir->Path() + "/history.db", static_cast<uint32_t>(n)),
                      static_cast<long>(rounds.size()))
                << m;
            EXPECT_EQ(Of(lines, m, "abandoned").size(), sum->attempted - sum->completed) << m;
            figures += " " + m + " " + std::to_string(sum->completed) + "/" + std::to_string(sum->attempted);
        }
        std::cout << "[ figures  ] " << c.name << ": completed/attempted" << figures << "; "
                  << busErr.substr(busErr.rfind("requests ")) << std::flush;
        EXPECT_EQ(busErr.find("late 0, twins 0, foreign 0"), std::string::npos) << "no fault was made: " << busErr;
        const auto reasons = [&](const std::string& m) {
            std::string all;
            for (const auto& a : Of(lines, m, "abandoned")) {
                all += a["reason"].asString() + "\n";
            }
            return all;
        };
        for (const char* m : {"m1", "m2", "m3", "m4"}) {
            if (m != faulty) {
                EXPECT_GE(Of(lines, m, "round").size(), least) << m << "\n" << reasons(m);
            }
        }
        if (c.faults[0] == "--late") {
            EXPECT_GE(Of(lines, "m3", "round").size(), 1u) << reasons("m3");
        } else if (c.faults[0] == "--twin") {
            EXPECT_TRUE(Of(lines, "m2", "round").empty());
            EXPECT_NE(reasons("m2").find("not published: slave 2: two devices answer (a second reply "),
                      std::string::npos)
                << reasons("m2");
            // Named once for the whole burst.
            const std::string named = "bus line1: slave 2: two devices answer (a second reply ";
            const auto first = err.find(named);
            EXPECT_NE(first, std::string::npos) << err;
            EXPECT_EQ(err.find(named, first + 1), std::string::npos) << err;
            const auto twins = Of(lines, "m2", "two-devices");
            ASSERT_EQ(twins.size(), 1u);
            EXPECT_EQ(twins[0]["reason"].asString().rfind("slave 2: two devices answer (a second reply ", 0), 0u)
                << twins[0];
        } else {
            EXPECT_NE(reasons("m4").find("(a reply from slave 1 came meanwhile)"), std::string::npos) << reasons("m4");
        }
    }
}

// A serial adapter lost and back: the pty pair killed and made again at the
// same path (a symlink, as /dev/serial/by-id/ names are), and the peer
// started again on it. The probe (--rounds 0) and the collector open the
// port again, tell the loss and the return once each, and complete a round
// soon after the path's return (its time is printed); once with the simulator, once with
// pymodbus serving the line.
TEST(SerialLoss, LostPortIsOpenedAgainAtTheSamePath)
{
    for (const bool pymodbus : {false, true}) {
        for (const bool collector : {false, true}) {
            const std::string name =
                std::string(collector ? "collector" : "probe") + (pymodbus ? " with pymodbus" : " with the simulator");
            SCOPED_TRACE(name);
            WorkDir dir;
            auto pty = std::make_unique<PtyPair>(dir);
            int starts = 0;
            const auto peer = [&]() {
                const std::string id = "peer" + std::to_string(++starts);
                if (!pymodbus) {
                    return std::make_unique<Simulator>(
                        dir, id, "--port", pty->Meter(), std::vector<std::string>{"--meter", "1:profile=" + dir.ProfileFile(1)});
                }
                std::string registers;
                for (const auto& [a, v] : Profile(1)) {
                    registers += (registers.empty() ? "" : ",") + std::to_string(a) + "=" + std::to_string(v);
                }
                return std::make_unique<Simulator>(
                    dir, id,
                    std::vector<std::string>{"/usr/bin/python3", PYMODBUS_BUS, "--serial", pty->Meter(), "--slave",
                                             "1:" + registers});
            };
            auto server = peer();
            std::unique_ptr<e2e::Child> host;
            std::function<std::size_t()> rounds;
            // The port's loss and return are the point here, not a peer's
            // late reply: one that a loaded machine makes late (pymodbus
            // most of all) is not held against the next rounds (no
            // quarantine), and the timeout allows for it.
            if (collector) {
                const std::string config = dir.File(
                    "site.toml", "json = \"lines.jsonl\"\n[[bus]]\nname = \"line1\"\nkind = \"rtu\"\nport = \"" +
                                     pty->Host() + "\"\ninterval_s = 0.2\ntimeout_ms = 1000\nquarantine_s = 0\n" +
                                     Meter("m1", 1, 1));
                host = std::make_unique<e2e::Child>(std::vector<std::string>{COLLECT_PATH, "--config", config},
                                                    dir.Path() + "/host.out", dir.Path() + "/host.err", dir.Path());
                rounds = [&] { return Of(JsonLines(dir.Path() + "/lines.jsonl"), "m1", "round").size(); };
            } else {
                host = std::make_unique<e2e::Child>(
                    std::vector<std::string>{PROBE_PATH, "--port", pty->Host(), "--rounds", "0", "--interval", "0.2",
                                             "--timeout", "1000", "--quarantine", "0", "--json", "-q"},
                    dir.Path() + "/host.out", dir.Path() + "/host.err", dir.Path());
                rounds = [&] { return e2e::Lines(e2e::ReadFile(dir.Path() + "/host.out")).size(); };
            }
            ASSERT_TRUE(e2e::WaitFor([&] { return rounds() >= 2; }, e2e::kPatience))
                << e2e::ReadFile(dir.Path() + "/host.err");
            // The adapter goes: its device and its path vanish, for 2.5 s and
            // until the host has told the loss.
            const std::string port = pty->Host();
            pty.reset();
            server->Stop();
            std::this_thread::sleep_for(2500ms);
            ASSERT_TRUE(e2e::WaitFor(
                [&] {
                    return e2e::ReadFile(dir.Path() + "/host.err").find("port " + port + " lost (") != std::string::npos;
                },
                e2e::kPatience))
                << e2e::ReadFile(dir.Path() + "/host.err");
            const std::size_t before = rounds();
            pty = std::make_unique<PtyPair>(dir);
            const auto back = std::chrono::steady_clock::now();
            server = peer();
            // The goal is 5 s (the figure printed, about 2 s here). The wait is
            // longer: on a loaded machine pymodbus alone takes seconds to start.
            EXPECT_TRUE(e2e::WaitFor([&] { return rounds() > before; }, e2e::kPatience))
                << e2e::ReadFile(dir.Path() + "/host.err");
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
            std::cout << "[ figures  ] " << name << ": first round " << took << " s after the path was back"
                      << std::endl;
            host->Stop();
            server->Stop();
            const std::string err = e2e::ReadFile(dir.Path() + "/host.err");
            const std::string lost = "port " + pty->Host() + " lost (";
            const std::string returned = "port " + pty->Host() + " is back";
            for (const auto& text : {lost, returned}) {
                const auto at = err.find(text);
                EXPECT_NE(at, std::string::npos) << text << "\n" << err;
                EXPECT_EQ(err.find(text, at + 1), std::string::npos) << "told more than once: " << text << "\n" << err;
            }
        }
    }
}

} // namespace
