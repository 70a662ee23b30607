// The collector's engine on fake buses in one process: every meter its own
// device polling its own slave, buses in parallel with one request at a time
// on each, offline and online transitions, the JSON lines, the history
// restore per data id, and a prompt stop.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <fstream>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "collector.h"
#include "collector_config_file.h"
#include "collector_exports.h"
#include "fake_bus.h"
#include "setup_error.h"
#include "support/temp_work_dir.h"

namespace {

using collect_test::FakeBus;
using namespace std::chrono_literals;

// Drives the collector's engine through fake buses and judges it by the JSON lines, summary and
// errors it gives. A test fills config_, then RunFor or the test itself builds a Collector whose
// factory makes a FakeBus per bus, keeps it in buses_ and hands the collector a Forward around it.
// Forward passes requests on and counts round checks in the shared RoundsSeen, which the predicate
// from Seen polls to end a run. The counter has to be in place before the collector is built, and
// the output file is read back only after collector and writer are gone and the file is closed.
collect::MeterConfig Meter(const std::string& name, int slave, unsigned int dataId, bool blockReads = false)
{
    collect::MeterConfig m;
    m.name = name;
    m.slave = slave;
    m.dataId = dataId;
    m.interval = 0.02;
    m.blockReads = blockReads;
    m.retries = 1;
    return m;
}

// No address is set: the factory of the fixture reads just the bus name and its meters when it
// makes the fake.
collect::BusConfig Bus(const std::string& name, std::vector<collect::MeterConfig> meters)
{
    collect::BusConfig b;
    b.name = name;
    b.kind = collect::BusKind::Tcp;
    b.meters = std::move(meters);
    return b;
}

// Every line is parsed by itself, so a torn or merged line fails here. A bad line is a non-fatal
// failure and still adds an element, which keeps the size equal to the number of lines. A file
// that cannot be opened gives an empty list.
std::vector<Json::Value> ParseLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<Json::Value> lines;
    std::string line;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    while (std::getline(in, line)) {
        Json::Value v;
        std::string errors;
        EXPECT_TRUE(r->parse(line.data(), line.data() + line.size(), &v, &errors)) << line;
        lines.push_back(v);
    }
    return lines;
}

// Reads a 16-bit word, low byte first, from a record written as hex. The offset counts bytes, two
// digits each: offset 16 starts at digit 32, and "9808" there gives 0x98 | 0x08 << 8 = 0x0898 =
// 2200. Past the end of a short record it throws instead of returning a value.
unsigned Word(const std::string& hex, std::size_t offset)
{
    return static_cast<unsigned>(std::stoul(hex.substr(2 * offset, 2), nullptr, 16) |
                                 std::stoul(hex.substr(2 * offset + 2, 2), nullptr, 16) << 8);
}

// Joins two words, the low one first: bytes 65 00 00 00 give 0x65 = 101.
unsigned long DataIdOf(const std::string& hex) { return Word(hex, 0) | static_cast<unsigned long>(Word(hex, 2)) << 16; }

// Rounds that reached their check, per bus and slave: tests wait on these
// instead of on a fixed time, so a slow machine only makes them slower.
class RoundsSeen {
public:
    // Called from inside the collector's rounds while a test thread polls Of, hence the lock in
    // both.
    void Count(const std::string& bus, int slave)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++seen_[{bus, slave}];
    }
    int Of(const std::string& bus, int slave) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = seen_.find({bus, slave});
        // A pair that was never counted reads as 0 and is not inserted, so a test may wait on a
        // slave before its first round.
        return it == seen_.end() ? 0 : it->second;
    }

private:
    // Mutable so that the const Of can take it.
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, int> seen_;
};

// The collector's transport for a fake bus the test keeps.
class Forward : public hostlib::Transport {
public:
    // `faults`: that many rounds end in an unexpected exception (injected
    // where a round's replies are checked).
    Forward(std::shared_ptr<FakeBus> bus, std::string name, std::shared_ptr<RoundsSeen> seen,
            std::shared_ptr<std::atomic<int>> faults)
        : bus_(std::move(bus)), name_(std::move(name)), seen_(std::move(seen)), faults_(std::move(faults))
    {
    }
    hostlib::Reply Execute(const hostlib::Request& request) override { return bus_->Execute(request); }
    std::string RoundDoubt(int slave) override
    {
        // Counted before the injected throw, so a round that is made to fail counts too; the
        // restart test adds its two faults to the number it waits for.
        seen_->Count(name_, slave);
        // fetch_sub returns the value before the subtraction: starting from 2, the calls see 2, 1,
        // 0, so exactly two of them throw and later ones pass with the counter below zero. A null
        // pointer means no faults and skips the subtraction.
        if (faults_ && faults_->fetch_sub(1) > 0) {
            throw std::runtime_error("injected fault");
        }
        return {};
    }

private:
    std::shared_ptr<FakeBus> bus_;
    std::string name_;
    std::shared_ptr<RoundsSeen> seen_;
    // Shared by all transports of one factory, so the countdown goes on, and does not start over,
    // if a bus gets a new transport.
    std::shared_ptr<std::atomic<int>> faults_;
};

class CollectorEngine : public testing::Test {
protected:
    // A test that replaces config_ as a whole loses this and has to name the plug-in again.
    CollectorEngine() { config_.plugin = PLUGIN_PATH; }

    // The returned function holds this and reads refusing_ and seen_ when it is called, not when
    // it is made: set both before building the collector, and let the fixture outlive it.
    collect::TransportFactory Factory(std::shared_ptr<std::atomic<int>> faults = {})
    {
        // The fake buses stay with the test, which looks at them after the
        // collector (and the transports it owns) is gone.
        return [this, faults](const collect::BusConfig& bus, const std::atomic<bool>&, hostlib::LineEventNote) {
            auto fake = std::make_shared<FakeBus>();
            for (const auto& m : bus.meters) {
                // The tests expect the slave number back in the data, as 2200 + slave in the
                // voltage word and as the address word, so a reply from the wrong slave shows up.
                fake->Add(m.slave, m.slave);
            }
            if (refusing_ > 0) {
                fake->SetRefusesBlocks(refusing_);
            }
            // A later run with the same bus name replaces the entry, so after two runs only the
            // fakes of the second are left.
            buses_[bus.name] = fake;
            return std::unique_ptr<hostlib::Transport>(std::make_unique<Forward>(fake, bus.name, seen_, faults));
        };
    }

    // Runs the collector, its lines into a file, for `seconds`, or until
    // `until` holds (checked every few milliseconds) with `seconds` as the
    // cap; `during` runs beside it.
    std::vector<Json::Value> RunFor(double seconds, std::function<void(collect::Collector&)> during = {},
                                    std::vector<std::string>* summary = nullptr, std::function<bool()> until = {})
    {
        const std::string path = dir_ + "/lines.jsonl";
        std::remove(path.c_str());
        std::FILE* out = std::fopen(path.c_str(), "w");
        EXPECT_NE(out, nullptr);
        // Done before the collector exists, because the factory copies this pointer into each
        // Forward. A predicate made by Seen before the call still works: it looks seen_ up through
        // the fixture each time.
        seen_ = std::make_shared<RoundsSeen>(); // this run's rounds only
        {
            // This scope makes the collector go first and the writer next, both while the file is
            // still open.
            collect::LineWriter lines(out);
            collect::Collector c(config_, &lines, Factory());
            std::atomic<bool> stop{false};
            // Two flags for two directions: stop asks the collector to end, ended tells the
            // watcher that Run has returned. Without ended, a run that hit its time cap with a
            // condition that never holds would leave the watcher looping and the join below
            // waiting for good.
            std::atomic<bool> ended{false};
            std::thread side;
            std::thread watch;
            if (during) {
                side = std::thread([&] { during(c); });
            }
            if (until) {
                // The condition runs on this thread, beside the bus threads, so whatever it reads
                // must be safe to read concurrently.
                watch = std::thread([&] {
                    while (!ended.load() && !until()) {
                        std::this_thread::sleep_for(5ms);
                    }
                    stop.store(true);
                });
            }
            c.Run(stop, seconds);
            ended.store(true);
            // Both threads use locals of this scope by reference, and destroying a joinable
            // std::thread terminates the process, so they are joined before the scope ends.
            if (watch.joinable()) {
                watch.join();
            }
            // The end of the run does not interrupt this callback: one that takes longer than the
            // run delays the return.
            if (side.joinable()) {
                side.join();
            }
            // Taken after Run has returned and the helper threads are joined, but before the
            // collector is destroyed.
            if (summary != nullptr) {
                *summary = c.Summary();
            }
        }
        // Closing flushes what stdio still buffers; reading the file earlier could miss the last
        // lines.
        std::fclose(out);
        return ParseLines(path);
    }

    // Until every listed (bus, slave) has reached `rounds` checks: one more
    // than the rounds a test counts, since the run may stop with the last
    // one unfinished.
    std::function<bool()> Seen(std::vector<std::pair<std::string, int>> slaves, int rounds) const
    {
        // The list and the count are captured by value, as the predicate outlives this call; seen_
        // is reached through this, so it follows the counter of the current run.
        return [this, slaves, rounds] {
            for (const auto& [bus, slave] : slaves) {
                if (seen_->Of(bus, slave) < rounds) {
                    return false;
                }
            }
            return true;
        };
    }

    // Has to stay above dir_: members are initialized in declaration order, and dir_ takes its
    // path from this one.
    TempDir temp_{"collect-engine"};
    const std::string dir_ = temp_.Path();
    collect::CollectorConfig config_;
    std::map<std::string, std::shared_ptr<FakeBus>> buses_;
    int refusing_ = 0; // a slave of every bus that refuses block reads
    std::shared_ptr<RoundsSeen> seen_ = std::make_shared<RoundsSeen>();
};

TEST_F(CollectorEngine, EveryMeterPollsItsOwnSlaveAndBusesRunInParallel)
{
    // Slave 1 is on both buses with different data ids, so mixing up the buses would show in the
    // lines. One meter on each bus reads in blocks, which puts both ways of reading side by side
    // on the same bus.
    config_.buses = {Bus("a", {Meter("a1", 1, 101), Meter("a2", 2, 102, true), Meter("a3", 3, 103)}),
                     Bus("b", {Meter("b1", 1, 201), Meter("b5", 5, 205, true)})};
    std::vector<std::string> summary;
    const auto lines = RunFor(60, {}, &summary, Seen({{"a", 1}, {"a", 2}, {"a", 3}, {"b", 1}, {"b", 5}}, 6));

    std::map<std::string, int> rounds;
    const std::map<std::string, std::pair<std::string, int>> where = {
        {"a1", {"a", 1}}, {"a2", {"a", 2}}, {"a3", {"a", 3}}, {"b1", {"b", 1}}, {"b5", {"b", 5}}};
    const std::map<std::string, unsigned> ids = {{"a1", 101}, {"a2", 102}, {"a3", 103}, {"b1", 201}, {"b5", 205}};
    for (const auto& l : lines) {
        const std::string name = l["meter"].asString();
        ASSERT_EQ(where.count(name), 1u) << name;
        EXPECT_EQ(l["bus"].asString(), where.at(name).first);
        EXPECT_EQ(l["slave"].asInt(), where.at(name).second);
        EXPECT_EQ(l["data_id"].asUInt(), ids.at(name));
        // Anything but a finished round, such as an abandoned one, fails the test: the fakes
        // answer throughout.
        ASSERT_EQ(l["type"].asString(), "round") << l.toStyledString();
        // The counter is stepped per meter as its lines appear, so the numbers must start at 1 and
        // rise without a gap or a repeat.
        EXPECT_EQ(l["round"].asInt(), ++rounds[name]);
        const std::string record = l["record"].asString();
        // 130 hex digits are 65 bytes. Asserted first, since the word reads below go up to byte
        // 53.
        ASSERT_EQ(record.size(), 130u);
        EXPECT_EQ(DataIdOf(record), ids.at(name));
        const int slave = where.at(name).second;
        EXPECT_EQ(Word(record, 16), 2200u + slave); // its own meter's voltage
        EXPECT_EQ(Word(record, 52), static_cast<unsigned>(slave)); // and address
        EXPECT_TRUE(l["values"].isObject());
        EXPECT_TRUE(l["events"].isArray());
        // Unix time passes this bound; seconds counted from the start of the machine would be far
        // below it.
        EXPECT_GT(l["epoch"].asDouble(), 1.6e9);
        EXPECT_EQ(l["time"].asString().size(), 29u) << l["time"].asString();
    }
    for (const auto& [name, w] : where) {
        EXPECT_GE(rounds[name], 5) << name;
    }
    for (const auto& [name, bus] : buses_) {
        EXPECT_EQ(bus->Overlaps(), 0u) << name;
        EXPECT_EQ(bus->Threads(), 1u) << name;
    }
    ASSERT_EQ(summary.size(), 5u);
    // rfind with position 0 can match at the very start only, so this is a "starts with" test. The
    // second entry belongs to the second meter in configuration order.
    EXPECT_EQ(summary[1].rfind("meter a2 (bus a, slave 2, data id 102): attempted ", 0), 0u) << summary[1];
    EXPECT_NE(summary[1].find(", block reads"), std::string::npos) << summary[1];
}

// Meters that set nothing read in blocks; one that refuses them gets the
// plug-in's own requests from its first round on, logged once, and loses no
// round.
TEST_F(CollectorEngine, BlockReadsAreTheDefaultAndARefusingMeterFallsBack)
{
    // Goes through the parser because Meter() sets blockReads itself and would hide the default
    // being tested.
    config_ = collect::ParseCollectorConfig(std::string("plugin = \"") + PLUGIN_PATH +
                                                "\"\n[[bus]]\nname = \"a\"\nkind = \"tcp\"\n"
                                                "address = \"gw:502\"\ninterval_s = 0.02\n"
                                                "  [[bus.meter]]\n  name = \"blocks\"\n  slave = 1\n  data_id = 1\n"
                                                "  [[bus.meter]]\n  name = \"refuses\"\n  slave = 2\n  data_id = 2\n",
                                            dir_ + "/site.toml");
    ASSERT_TRUE(config_.buses[0].meters[0].blockReads);
    ASSERT_TRUE(config_.buses[0].meters[1].blockReads);
    // Set before RunFor, as the factory applies it while making the fake.
    refusing_ = 2;
    std::vector<std::string> summary;
    const auto lines = RunFor(60, {}, &summary, Seen({{"a", 1}, {"a", 2}}, 4));
    std::map<std::string, int> rounds;
    int off = 0;
    for (const auto& l : lines) {
        const std::string type = l["type"].asString();
        if (type == "block-reads-off") {
            ++off;
            EXPECT_EQ(l["meter"].asString(), "refuses");
            EXPECT_NE(l["reason"].asString().find("exception 2"), std::string::npos) << l["reason"].asString();
            // This line carries no record, so it has to skip the checks below.
            continue;
        }
        ASSERT_EQ(type, "round") << l.toStyledString();
        const int slave = l["slave"].asInt();
        // Holds for the refusing meter as well: after the fallback its voltage must still be 2200
        // + 2 = 2202.
        EXPECT_EQ(Word(l["record"].asString(), 16), 2200u + slave);
        ++rounds[l["meter"].asString()];
    }
    // Exactly one line over all rounds: the refusal is remembered and not tried and logged again
    // in each round.
    EXPECT_EQ(off, 1);
    EXPECT_GE(rounds["blocks"], 3);
    EXPECT_GE(rounds["refuses"], 3);
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_NE(summary[0].find(", block reads"), std::string::npos) << summary[0];
    EXPECT_NE(summary[1].find(", block reads refused"), std::string::npos) << summary[1];
}

TEST_F(CollectorEngine, ASilentMeterGoesOfflineAndComesBackOnlineWhileTheOthersGoOn)
{
    config_.buses = {Bus("a", {Meter("up", 1, 1), Meter("down", 2, 2)})};
    config_.buses[0].offlineAfter = 2;
    // Stays at -1 until the silence is over, which keeps the end condition false up to then.
    std::atomic<int> answeringFrom{-1}; // the silent meter's checks when it answered again
    auto lines = RunFor(
        60,
        [this, &answeringFrom](collect::Collector&) {
            // at() throws if the bus has not been made yet, and an exception leaving this thread
            // would end the process: the fake must exist by the time the callback runs.
            buses_.at("a")->SetSilent(2, true);
            std::this_thread::sleep_for(500ms);
            buses_.at("a")->SetSilent(2, false);
            // Read after the silence is lifted, so the three further checks waited for below come
            // on top of what was counted by then.
            answeringFrom.store(seen_->Of("a", 2));
        },
        nullptr,
        [this, &answeringFrom] {
            const int from = answeringFrom.load();
            // The last part serves the count at the end of the test: more than 50 rounds means 51
            // lines, plus one check whose line may be missing when the run stops.
            return from >= 0 && seen_->Of("a", 2) >= from + 3 && seen_->Of("a", 1) >= 52;
        });
    // Silenced at once (or after a first round): offline after two failures,
    // then the probe 2 s later finds it answering again.
    std::vector<std::string> downKinds;
    int upRounds = 0;
    double offlineAt = 0, onlineAt = 0;
    for (const auto& l : lines) {
        if (l["meter"].asString() == "up") {
            EXPECT_EQ(l["type"].asString(), "round");
            ++upRounds;
            continue;
        }
        const std::string type = l["type"].asString();
        // Repeats are folded into one entry, since their number depends on timing: abandoned,
        // abandoned, offline becomes abandoned, offline. The number of failures is checked on the
        // offline line instead.
        if (downKinds.empty() || downKinds.back() != type) {
            downKinds.push_back(type);
        }
        if (type == "offline") {
            offlineAt = l["epoch"].asDouble();
            EXPECT_EQ(l["failures"].asInt(), 2);
        }
        if (type == "online") {
            onlineAt = l["epoch"].asDouble();
        }
    }
    // A round may finish before the silence takes hold; it is dropped so that both starts compare
    // equal.
    if (!downKinds.empty() && downKinds.front() == "round") {
        downKinds.erase(downKinds.begin());
    }
    // The order is part of the check: the round that succeeds again is written before the online
    // line, and further rounds follow it.
    EXPECT_EQ(downKinds, (std::vector<std::string>{"abandoned", "offline", "round", "online", "round"}));
    EXPECT_GT(onlineAt, offlineAt);
    EXPECT_GT(upRounds, 50);
}

TEST_F(CollectorEngine, EachMeterRestoresItsOwnLatestRecord)
{
    // Both runs below use this configuration and so the same history file: the first run fills it,
    // and a new collector restores from it.
    config_.history = dir_ + "/history.db";
    config_.buses = {Bus("a", {Meter("m1", 1, 11), Meter("m2", 2, 12)}), Bus("b", {Meter("m3", 3, 13)})};
    // The plug-in stamps a restored record anew: all but the update time
    // (the last seven bytes) is compared.
    auto head = [](const Json::Value& l) { return l["record"].asString().substr(0, 116); };
    std::map<std::string, std::string> last;
    const std::vector<std::pair<std::string, int>> slaves = {{"a", 1}, {"a", 2}, {"b", 3}};
    for (const auto& l : RunFor(30, {}, nullptr, Seen(slaves, 2))) {
        // Each line overwrites the one before, which leaves the last record of every meter. The
        // head kept is 116 of 130 digits, as seven bytes take 14.
        last[l["meter"].asString()] = head(l);
    }
    ASSERT_EQ(last.size(), 3u);

    // One check per meter will do: only the restored lines of this run are compared.
    const auto again = RunFor(30, {}, nullptr, Seen(slaves, 1));
    std::map<std::string, std::string> restored;
    for (const auto& l : again) {
        if (l["type"].asString() == "restored") {
            EXPECT_EQ(l["round"].asInt(), 0);
            restored[l["meter"].asString()] = head(l);
        }
    }
    // Comparing whole maps also catches a meter that restored nothing. The slaves differ, and with
    // them voltage and address, so a record given to the wrong meter would not match.
    EXPECT_EQ(restored, last);
}

TEST_F(CollectorEngine, StopsPromptlyWithEveryLineWhole)
{
    config_.buses = {Bus("a", {Meter("m1", 1, 1), Meter("m2", 2, 2), Meter("gone", 9, 9)}),
                     Bus("b", {Meter("m3", 3, 3)})};
    config_.buses[0].meters[2].interval = 0;
    const std::string path = dir_ + "/lines.jsonl";
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::chrono::steady_clock::duration took{};
    {
        collect::LineWriter lines(out);
        collect::Collector c(config_, &lines, Factory());
        std::atomic<bool> stop{false};
        // A plain variable is enough: it is read only after the stopper is joined, and the join
        // orders the write before the read.
        std::chrono::steady_clock::time_point stoppedAt{};
        // Slave 9 is not waited for, so the stop does not depend on how far that meter got.
        const auto polled = Seen({{"a", 1}, {"a", 2}, {"b", 3}}, 2);
        std::thread stopper([&] {
            // The 30 s cap lets the stopper end even if the polls never come, and lies below the
            // 60 s given to Run, so it is the stop that ends the run.
            for (const auto cap = std::chrono::steady_clock::now() + 30s;
                 !polled() && std::chrono::steady_clock::now() < cap;) {
                std::this_thread::sleep_for(5ms);
            }
            stoppedAt = std::chrono::steady_clock::now();
            stop.store(true);
        });
        c.Run(stop, 60);
        // Taken before the join, so the time measured is that of Run alone.
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        took = ended - stoppedAt;
    }
    std::fclose(out);
    EXPECT_LT(took, 2s);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_FALSE(text.str().empty());
    // A final newline shows that the last line was not cut off by the stop; ParseLines below
    // checks that each line is valid JSON.
    EXPECT_EQ(text.str().back(), '\n');
    EXPECT_GT(ParseLines(path).size(), 3u);
}

// A bus thread that fails (an exception out of a round) is started again
// with back-off and polls on; one that keeps failing ends the run with
// false, at once, and the other buses with it.
TEST_F(CollectorEngine, FailedBusIsStartedAgainElseTheRunFails)
{
    // Waits of 20 and 80 ms keep the restarts far inside the 2 s allowed to the failing case.
    const collect::BusRestart restart{3, std::chrono::milliseconds(20), std::chrono::milliseconds(80)};
    // Two faults run out and let the bus recover; a million outlast any run here. The recovering
    // case comes first because it alone reads seen_, which this test does not reset between
    // passes.
    for (const int faults : {2, 1000000}) {
        SCOPED_TRACE(faults);
        config_.buses = {Bus("a", {Meter("a1", 1, 101)})};
        const std::string path = dir_ + "/lines.jsonl";
        std::FILE* out = std::fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        bool ran = false;
        const auto start = std::chrono::steady_clock::now();
        {
            collect::LineWriter lines(out);
            collect::Collector c(config_, &lines, Factory(std::make_shared<std::atomic<int>>(faults)), restart);
            std::atomic<bool> stop{false};
            std::atomic<bool> ended{false};
            // Polling on after the two faults: until seven rounds more.
            std::thread watch([&] {
                // The two faulty rounds are counted too, so 2 + 7 = 9 checks mean seven good ones,
                // enough for the more than five lines expected.
                while (faults == 2 && !ended.load() && seen_->Of("a", 1) < 2 + 7) {
                    std::this_thread::sleep_for(5ms);
                }
                // With endless faults the loop is skipped and stop stays false, so the early end
                // has to come from the collector itself.
                stop.store(faults == 2);
            });
            // The cap of 3 s is longer than the 2 s limit checked below, so a run that merely
            // reached its cap fails that check.
            ran = c.Run(stop, faults == 2 ? 60.0 : 3.0);
            ended.store(true);
            watch.join();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        std::fclose(out);
        const auto lines = ParseLines(path);
        if (faults == 2) {
            EXPECT_TRUE(ran);
            EXPECT_GT(lines.size(), 5u) << "it did not poll on after the restarts";
        } else {
            EXPECT_FALSE(ran);
            EXPECT_LT(took, std::chrono::seconds(2)) << "the run went on with a dead bus";
        }
    }
}

// Home Assistant's link to the live page: only where others can reach it.
TEST(CollectorExports, ThePageLinkIsGivenOnlyWhereOthersReachIt)
{
    // Zero-filled and passed one byte short, so the name is terminated even where gethostname cuts
    // a long one without a terminator.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const auto settings = [](const char* address, bool page) {
        hostlib::MetricsSettings m;
        m.host = address;
        m.port = 9366;
        m.page = page;
        return std::optional<hostlib::MetricsSettings>(m);
    };
    EXPECT_EQ(collect::PageUrlForOthers(std::nullopt), "");
    EXPECT_EQ(collect::PageUrlForOthers(settings("127.0.0.1", true)), "");
    EXPECT_EQ(collect::PageUrlForOthers(settings("::1", true)), "");
    EXPECT_EQ(collect::PageUrlForOthers(settings("192.168.1.5", false)), "");
    EXPECT_EQ(collect::PageUrlForOthers(settings("192.168.1.5", true)), "http://192.168.1.5:9366/");
    // An IPv6 address needs brackets in a URL, or its colons would run into the port.
    EXPECT_EQ(collect::PageUrlForOthers(settings("fe80::1", true)), "http://[fe80::1]:9366/");
    EXPECT_EQ(collect::PageUrlForOthers(settings("0.0.0.0", true)), std::string("http://") + host + ":9366/");
}

} // namespace

// At start every meter's settings go through the settings check: each
// problem is a warning naming its meter, and with strict_settings the
// collector does not start.
TEST_F(CollectorEngine, SettingsProblemsAreWarningsOrStopTheStart)
{
    const std::string settings = dir_ + "/typo.json";
    // The misspelled keys are the point of the test. The stream is a temporary, closed at the end
    // of this statement, so the whole file is on disk before the collector reads it.
    std::ofstream(settings) << R"({"appSetting":{"b_mode":5},"thresholdSetting":{"v":{"SignalName":"电压","ID":"U",)"
                               R"("UpVlaue":"250","UpReconverValue":"245","UpAlarmLevel":"2"}}})";
    collect::MeterConfig typo = Meter("typo", 2, 102);
    typo.settings = settings;
    config_.buses = {Bus("a", {Meter("clean", 1, 101), typo})};

    testing::internal::CaptureStderr();
    {
        // Run is never called: the check belongs to construction, which is also why no line writer
        // is needed.
        collect::Collector c(config_, nullptr, Factory());
    }
    const std::string warned = testing::internal::GetCapturedStderr();
    const std::string prefix = "warning: meter typo: settings " + settings + ": ";
    // The second problem follows from the first: the only group lacks its upper value because of
    // the typo, so no complete group is left.
    for (const char* problem : {"\"thresholdSetting\" \"v\": unknown key \"UpVlaue\" (did you mean \"UpValue\"?)",
                                "no complete threshold group: nothing is checked"}) {
        EXPECT_NE(warned.find(prefix + problem), std::string::npos) << warned;
    }
    EXPECT_EQ(warned.find("meter clean"), std::string::npos) << warned;

    // Nothing else changes, so the refusal below comes from this flag alone.
    config_.strictSettings = true;
    testing::internal::CaptureStderr();
    try {
        collect::Collector c(config_, nullptr, Factory());
        ADD_FAILURE() << "started with strict_settings";
    } catch (const hostlib::SetupError& e) {
        EXPECT_NE(std::string(e.what()).find("problems in the meters' settings"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("strict_settings"), std::string::npos) << e.what();
    }
    // The warnings are still printed before the refusal, so the user sees what to correct. This
    // call also ends the second capture.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(prefix), std::string::npos);
}

// A file the configuration names that cannot be used: the message names the
// line and the key that gave it.
TEST_F(CollectorEngine, SetupFailuresNameTheKeyOfTheFile)
{
    // Builds a new collector from the current config_ at each call. A start that succeeds returns
    // "started", which matches none of the expected prefixes.
    const auto failure = [&] {
        try {
            collect::Collector c(config_, nullptr, Factory());
        } catch (const hostlib::SetupError& e) {
            return std::string(e.what());
        }
        return std::string("started");
    };
    collect::MeterConfig m = Meter("m", 1, 101);
    m.settings = dir_ + "/missing.json";
    m.settingsWhere = "site.toml:9: bus \"a\" meter 1: key \"settings\"";
    config_.buses = {Bus("a", {m})};
    // Only the start is compared, as the reason after it may differ from system to system.
    EXPECT_EQ(failure().rfind("site.toml:9: bus \"a\" meter 1: key \"settings\": meter m: cannot read settings " +
                                  m.settings + ": ",
                              0),
              0u)
        << failure();

    // The missing settings file stays in config_, so this also fixes the order of the checks: the
    // history is reported before the settings.
    config_.history = dir_ + "/no-such-folder/site.db";
    config_.where["history"] = "site.toml:3: key \"history\"";
    EXPECT_EQ(failure().rfind("site.toml:3: key \"history\": cannot open history " + config_.history, 0), 0u)
        << failure();

    // Now all three are unusable and the plug-in comes first.
    config_.plugin = dir_ + "/none.so";
    config_.where["plugin"] = "site.toml:1: key \"plugin\"";
    EXPECT_EQ(failure().rfind("site.toml:1: key \"plugin\": cannot load plug-in " + config_.plugin, 0), 0u)
        << failure();
}
