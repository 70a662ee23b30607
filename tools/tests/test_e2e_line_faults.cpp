// End to end: the built probe against the scripted raw-byte slave and its
// fault table, on a pty (RTU), on RTU over TCP and on Modbus TCP. Late
// replies are never taken for the next request's answer at the default
// settings; each fault abandons its round with a reason that names it; the
// timeout bounds the whole reply; a stop ends the probe in the middle of a
// reply; published = stored = completed, and every record is the slave's.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "probe_e2e.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using On = ScriptedSlave::On;

// One probe run against one scripted slave, started beside others.
struct Job {
    std::string name;
    std::unique_ptr<WorkDir> dir;
    std::unique_ptr<ScriptedSlave> slave;
    std::unique_ptr<Child> probe;
    std::string history;
};

Job StartJob(const std::string& name, On on, const std::string& fault, long every, long first,
             const std::vector<std::string>& probeArgs)
{
    Job j;
    j.name = name;
    j.dir = std::make_unique<WorkDir>();
    j.slave = std::make_unique<ScriptedSlave>(*j.dir, on, fault, every, first);
    j.history = j.dir->Path() + "/history.db";
    std::vector<std::string> args = {PROBE_PATH};
    args.insert(args.end(), j.slave->ProbeArgs().begin(), j.slave->ProbeArgs().end());
    args.insert(args.end(), probeArgs.begin(), probeArgs.end());
    args.insert(args.end(), {"--json", "--history", j.history});
    j.probe = std::make_unique<Child>(args, j.dir->Path() + "/probe.out", j.dir->Path() + "/probe.err",
                                      j.dir->Path());
    return j;
}

struct Outcome {
    int status = -1;
    Summary summary;
    unsigned long published = 0, stored = 0, wrong = 0, faults = 0;
    std::set<unsigned long> completedRounds;
    std::string err;
};

// Waits for the probe, stops the slave and checks what every run must hold:
// all rounds attempted, published = stored = completed, each published
// record the slave's registers and stored as published.
Outcome Finish(Job& j, unsigned long rounds, std::chrono::milliseconds limit)
{
    SCOPED_TRACE(j.name);
    Outcome o;
    const auto status = j.probe->Wait(limit);
    o.status = status ? *status : (j.probe->Stop(), -1);
    EXPECT_NE(o.status, -1) << "the probe did not end in time";
    o.faults = j.slave->Stop().second;
    o.err = ReadFile(j.dir->Path() + "/probe.err");
    const auto s = ProbeSummary(o.err);
    EXPECT_TRUE(s) << o.err;
    if (s) {
        o.summary = *s;
    }
    EXPECT_EQ(o.summary.attempted, rounds);
    EXPECT_EQ(o.summary.attempted, o.summary.completed + o.summary.timeouts + o.summary.errors);
    const auto lines = Lines(ReadFile(j.dir->Path() + "/probe.out"));
    const auto stored = HistoryRecords(j.history);
    o.published = lines.size();
    o.stored = stored.size();
    EXPECT_EQ(o.published, o.summary.completed);
    EXPECT_EQ(o.stored, o.summary.completed);
    const std::string head = ExpectedRecordHead(1);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Json::Value round = ParseJson(lines[i]);
        const std::string record = round["record"].asString();
        o.completedRounds.insert(round["round"].asUInt64());
        if (record.substr(0, head.size()) != head) {
            ++o.wrong;
        }
        if (i < stored.size()) {
            EXPECT_EQ(stored[i], record) << "stored record " << i << " is not the published one";
        }
    }
    EXPECT_EQ(o.status, o.summary.completed == o.summary.attempted ? 0 : 3) << o.err;
    return o;
}

// A late reply: the slave answers every 199th request (the first one the
// third request, a read of two registers like each round's first) after
// timeout + X. At the defaults (timeout 500 ms, guard 2000 ms) no late reply
// is ever taken for another request's answer: each abandons its own round as
// a timeout and nothing else goes wrong. With the guard off the same slave
// makes the probe store wrong records, which shows that the runs can tell.
TEST(LateReplies, NeverTakenForTheNextRequestAtTheDefaults)
{
    struct Case {
        int lateByMs; // X: after the 500 ms timeout
        double interval;
        const char* guard; // nullptr: the default
        long every;
    };
    const Case cases[] = {
        {10, 0, nullptr, 199},   {100, 0, nullptr, 199}, {600, 0, nullptr, 199}, {1500, 0, nullptr, 199},
        {10, 1, nullptr, 199},   {100, 1, nullptr, 199}, {600, 1, nullptr, 199}, {1500, 1, nullptr, 199},
        {100, 0, "0", 37},
    };
    constexpr unsigned long kRounds = 100;
    std::vector<Job> jobs;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--rounds", std::to_string(kRounds), "--interval", c.interval == 0 ? "0" : "1"};
        if (c.guard != nullptr) {
            args.insert(args.end(), {"--guard", c.guard});
        }
        const std::string name = "late by timeout + " + std::to_string(c.lateByMs) + " ms, interval " +
                                 (c.interval == 0 ? "0" : "1 s") + (c.guard ? ", guard 0" : "");
        jobs.push_back(StartJob(name, On::Pty, "late:" + std::to_string(500 + c.lateByMs), c.every, 3, args));
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Case& c = cases[i];
        const Outcome o = Finish(jobs[i], kRounds, 400s);
        std::cout << "[ figures  ] " << jobs[i].name << ": rounds " << o.summary.attempted << ", completed "
                  << o.summary.completed << ", published " << o.published << ", stored " << o.stored << ", wrong "
                  << o.wrong << ", late replies " << o.faults << ", timeouts " << o.summary.timeouts << ", errors "
                  << o.summary.errors << std::endl;
        SCOPED_TRACE(jobs[i].name);
        EXPECT_GT(o.faults, 0u) << "no late reply was sent";
        if (c.guard == nullptr) {
            EXPECT_EQ(o.wrong, 0u);
            // Each late reply costs its own round and no other. One late by
            // only 10 ms may still be taken in time when the probe itself
            // wakes late on a loaded machine; it answers its own request.
            EXPECT_LE(o.summary.timeouts, o.faults) << o.err;
            EXPECT_GT(o.summary.timeouts, 0u) << o.err;
            EXPECT_EQ(o.summary.errors, 0u) << o.err;
            EXPECT_GT(o.summary.completed, kRounds / 2);
        } else {
            EXPECT_GT(o.wrong + o.summary.errors, 0u) << "without a guard the late replies did no harm";
        }
    }
}

// The fault table of the scripted slave: every 23rd request (from the 3rd)
// spoiled one way, so that every other round meets a fault. Each spoiled
// reply abandons its round with a reason that names the fault; the rounds
// after it complete with the slave's registers.
TEST(LineFaults, EachAbandonsItsRoundWithItsReason)
{
    struct Case {
        const char* fault;
        On on;
        const char* reason;
        bool timeout;   // counted as a timeout, not an error
        bool oneForOne; // every spoiled reply abandons one round
    };
    const Case cases[] = {
        {"silent", On::Pty, "no reply within 200 ms", true, true},
        {"drip:60", On::Pty, "reply incomplete after 200 ms", true, true},
        {"bad-crc", On::Pty, "bad CRC", false, true},
        {"other-slave", On::Pty, "no reply within 200 ms (a reply from slave 2 came meanwhile)", true, true},
        {"exception:2", On::Pty, ": exception 2: illegal data address", false, true},
        {"exception:112", On::Pty, ": exception 112: not a standard exception code", false, true},
        {"short", On::Pty, "registers to a read of", false, true},
        {"noise", On::Pty, "unreadable reply (address 255, function 0x00)", false, true},
        {"trailing", On::Pty, "bytes after a reply of", false, false},
        {"late:250", On::Pty, "no reply within 200 ms", true, true},
        {"silent", On::RtuTcp, "no reply within 200 ms", true, true},
        {"drip:60", On::RtuTcp, "reply incomplete after 200 ms", true, true},
        {"bad-crc", On::RtuTcp, "bad CRC", false, true},
        {"other-slave", On::RtuTcp, "no reply within 200 ms (a reply from slave 2 came meanwhile)", true, true},
        {"late:250", On::RtuTcp, "no reply within 200 ms", true, true},
        {"hangup", On::RtuTcp, "closed by the other end", false, true},
        {"silent", On::Mbap, "no reply within 200 ms", true, true},
        {"drip:60", On::Mbap, "reply incomplete after 200 ms", true, true},
        {"other-transaction", On::Mbap, "reply to another transaction", false, true},
        {"exception:2", On::Mbap, ": exception 2: illegal data address", false, true},
        {"hangup", On::Mbap, "closed by the other end", false, true},
    };
    constexpr unsigned long kRounds = 10;
    std::vector<Job> jobs;
    for (const auto& c : cases) {
        const char* link = c.on == On::Pty ? "RTU" : c.on == On::RtuTcp ? "RTU over TCP" : "Modbus TCP";
        // Each fault's own round is the point here: a lost reply is not
        // awaited past its timeout (LateReplies and the collector's
        // LineGuard test the quarantine).
        jobs.push_back(StartJob(std::string(c.fault) + " on " + link, c.on, c.fault, 23, 3,
                                {"--rounds", std::to_string(kRounds), "--interval", "0", "--timeout", "200",
                                 "--guard", "100", "--quarantine", "0"}));
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Case& c = cases[i];
        const Outcome o = Finish(jobs[i], kRounds, 120s);
        std::cout << "[ figures  ] " << jobs[i].name << ": spoiled " << o.faults << ", completed "
                  << o.summary.completed << ", published " << o.published << ", stored " << o.stored
                  << ", timeouts " << o.summary.timeouts << ", errors " << o.summary.errors << ", wrong " << o.wrong
                  << std::endl;
        SCOPED_TRACE(jobs[i].name);
        EXPECT_EQ(o.wrong, 0u);
        ASSERT_GT(o.faults, 0u);
        const unsigned long abandoned = o.summary.timeouts + o.summary.errors;
        EXPECT_EQ(c.timeout ? o.summary.timeouts : o.summary.errors, abandoned) << o.err;
        if (c.oneForOne) {
            EXPECT_EQ(abandoned, o.faults) << o.err;
        } else {
            EXPECT_LE(abandoned, o.faults) << o.err;
        }
        EXPECT_GT(abandoned, 0u) << o.err;
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
        // Polling went on after every fault: rounds 2, 4, ... complete.
        EXPECT_GE(o.summary.completed, kRounds / 2 - 1);
        EXPECT_TRUE(o.completedRounds.count(kRounds)) << "the last round did not complete";
    }
}

// A slave that sends a valid header and then one byte every 450 ms: with
// --timeout 500 the round ends after about half a second.
TEST(LineFaults, TimeoutBoundsTheWholeReply)
{
    for (On on : {On::Pty, On::RtuTcp, On::Mbap}) {
        WorkDir dir;
        ScriptedSlave slave(dir, on, "drip:450");
        const auto start = std::chrono::steady_clock::now();
        const auto r = Probe(dir, Join(slave.ProbeArgs(), {"--rounds", "1", "--timeout", "500", "--guard", "0"}), 20s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("round 1 abandoned: read 2 at 0: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("reply incomplete after 500 ms"), std::string::npos) << r.err;
        EXPECT_LT(took, 3s) << "the whole reply took " << std::chrono::duration<double>(took).count() << " s";
    }
}

// SIGTERM in the middle of a reply that would take minutes ends the probe
// within about a second, with its summary.
TEST(LineFaults, StopSignalEndsTheProbeMidReply)
{
    for (On on : {On::Pty, On::RtuTcp}) {
        WorkDir dir;
        ScriptedSlave slave(dir, on, "drip:450");
        Child probe(Join({PROBE_PATH}, Join(slave.ProbeArgs(), {"--rounds", "0", "--timeout", "60000", "--guard", "0"})),
                    dir.Path() + "/probe.out", dir.Path() + "/probe.err", dir.Path());
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(probe.Running());
        const auto start = std::chrono::steady_clock::now();
        const int status = probe.Stop(5000ms);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, 1500ms);
        EXPECT_EQ(status, 0);
        const std::string err = ReadFile(dir.Path() + "/probe.err");
        EXPECT_NE(err.find("(interrupted)"), std::string::npos) << err;
    }
}

// The gateway (Modbus TCP) or the serial server (RTU over TCP) gone and back
// at its address: the probe polling without end (--rounds 0) fails its
// rounds meanwhile, connects again with back-off and completes rounds again.
TEST(LineFaults, ProbeConnectsAgainWhenTheGatewayIsBack)
{
    for (On on : {On::Mbap, On::RtuTcp}) {
        SCOPED_TRACE(on == On::Mbap ? "Modbus TCP" : "RTU over TCP");
        WorkDir dir;
        auto slave = std::make_unique<ScriptedSlave>(dir, on);
        const std::vector<std::string> line = slave->ProbeArgs();
        const std::string out = dir.Path() + "/probe.out", err = dir.Path() + "/probe.err";
        Child probe(Join({PROBE_PATH}, Join(line, {"--rounds", "0", "--interval", "0.2", "--timeout", "300",
                                                   "--guard", "0", "--json", "-q"})),
                    out, err, dir.Path());
        const auto rounds = [&] { return Lines(ReadFile(out)).size(); };
        ASSERT_TRUE(WaitFor([&] { return rounds() >= 2; }, kPatience)) << ReadFile(err);
        slave->Stop();
        slave.reset();
        ASSERT_TRUE(WaitFor([&] { return ReadFile(err).find("Connection refused") != std::string::npos; }, kPatience))
            << ReadFile(err);
        const std::size_t before = rounds();
        const auto back = std::chrono::steady_clock::now();
        slave = std::make_unique<ScriptedSlave>(dir, on, "", 1, 0, "slave-again", line[1]);
        EXPECT_TRUE(WaitFor([&] { return rounds() > before; }, kPatience)) << ReadFile(err);
        std::cout << "[ figures  ] " << (on == On::Mbap ? "Modbus TCP" : "RTU over TCP") << ": first round "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count()
                  << " s after the gateway was back" << std::endl;
        probe.Stop(5000ms);
        const auto summary = ProbeSummary(ReadFile(err));
        ASSERT_TRUE(summary) << ReadFile(err);
        EXPECT_GT(summary->timeouts + summary->errors, 0u);
        EXPECT_EQ(summary->completed, rounds());
    }
}

} // namespace
