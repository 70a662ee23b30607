// End to end: what the probe does with input and output that go wrong. Names
// and ids that are not UTF-8 still give valid UTF-8 JSON lines; a closed
// standard output ends the run at once with its own status; a history that
// cannot store a record stops the run with its own status and says so.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "probe_e2e.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// True when Python's strict UTF-8 decoder and JSON parser take every line.
bool StrictJsonLines(const WorkDir& dir, const std::string& text)
{
    const std::string path = dir.File("lines.jsonl", text);
    const auto r = e2e::Run({"/usr/bin/python3", "-c",
                        "import json, sys\n"
                        "for line in open(sys.argv[1], 'rb'):\n"
                        "    json.loads(line.decode('utf-8', 'strict'))\n",
                        path},
                       dir.Path(), 20000ms);
    EXPECT_EQ(r.err, "");
    return r.status == 0;
}

bool HasPython(const WorkDir& dir) { return Run({"/usr/bin/python3", "-c", "pass"}, dir.Path(), 10000ms).status == 0; }

// A mode-1 settings file whose signal id and name, and a mode-5 alarm id,
// are not UTF-8: the events carry them, with U+FFFD for the bad bytes.
TEST(ProbeOutput, JsonLinesAreValidUtf8WhateverTheSettingsHold)
{
    WorkDir dir;
    if (!HasPython(dir)) {
        GTEST_SKIP() << "/usr/bin/python3 is needed to check the lines independently";
    }
    mkdir((dir.Path() + "/ini").c_str(), 0755);
    // The device rewrites characters 3 and 8 of a signal id: the bad byte is at 1.
    dir.File("ini/dds3366d.ini", "[AI]\n电压=s\xffg0000000,name\xfe\xc0\n[ALARM]\n电压=a1\n");
    const auto mode1 = Probe(dir, {"--rounds", "1", "--json"});
    ASSERT_EQ(mode1.status, 0) << mode1.err;
    EXPECT_TRUE(StrictJsonLines(dir, mode1.out)) << mode1.out;
    const Json::Value events = ParseJson(Lines(mode1.out).at(0))["events"];
    ASSERT_TRUE(events.isArray() && !events.empty()) << mode1.out;
    bool seen = false;
    for (const auto& e : events) {
        if (e["op"].asString() == "CheckThreshold") {
            EXPECT_EQ(e["signalId"].asString(), "s\xef\xbf\xbd" "g6000010");
            EXPECT_EQ(e["name"].asString(), "name\xef\xbf\xbd\xef\xbf\xbd");
            seen = true;
        }
    }
    EXPECT_TRUE(seen) << mode1.out;

    const std::string settings = dir.File(
        "mode5.json", "{\"appSetting\": {\"b_mode\": 5}, \"thresholdSetting\": {\"v\": {\"SignalName\": \"电压\", "
                      "\"ID\": \"id\xff\", \"UpValue\": \"100\", \"UpReconverValue\": \"90\", \"UpAlarmLevel\": "
                      "\"1\"}}}");
    const auto mode5 = Probe(dir, {"--rounds", "1", "--json", "--settings", settings});
    ASSERT_EQ(mode5.status, 0) << mode5.err;
    EXPECT_TRUE(StrictJsonLines(dir, mode5.out)) << mode5.out;
    const Json::Value alarms = ParseJson(Lines(mode5.out).at(0))["events"];
    ASSERT_EQ(alarms.size(), 1u) << mode5.out;
    EXPECT_EQ(alarms[0]["alarmId"].asString(), "id\xef\xbf\xbd" "001");
}

// `dds3366d-probe ... | head -1`: once head has gone, the next write fails
// and the probe ends at once with status 5, in table and in JSON form.
TEST(ProbeOutput, ClosedStandardOutputEndsTheRun)
{
    WorkDir dir;
    for (const char* form : {"--json", "--interval"}) {
        SCOPED_TRACE(form);
        const std::string extra = std::string(form) == "--json" ? " --json" : "";
        const auto r = e2e::Run({"/bin/bash", "-c",
                            "\"$0\" --rounds 0 --interval 0" + extra + " | head -1 >/dev/null; exit ${PIPESTATUS[0]}",
                            PROBE_PATH},
                           dir.Path(), 20000ms, dir.Path());
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_NE(r.err.find("dds3366d-probe: standard output: Broken pipe; stopping"), std::string::npos) << r.err;
    }
}

// A history file that cannot grow (a file size limit, as a full disk): the
// round whose record is not stored is reported, the run stops there with
// status 4, and every record before it is in the file.
TEST(ProbeHistory, StoreThatFailsStopsTheRunWithItsOwnStatus)
{
    WorkDir dir;
    const std::string history = dir.Path() + "/history.db";
    const auto r = e2e::Run({"/bin/bash", "-c",
                        "( ulimit -f 24; trap '' XFSZ; exec \"$0\" --rounds 5000 --interval 0 --json --history \"$1\" ) "
                        "| cat >\"$2\"",
                        PROBE_PATH, history, dir.Path() + "/rounds.jsonl"},
                       dir.Path(), 120000ms, dir.Path());
    const auto s = ProbeSummary(r.err);
    ASSERT_TRUE(s) << r.err;
    EXPECT_EQ(s->notStored, 1u) << r.err;
    EXPECT_LT(s->attempted, 5000u) << "the run went on";
    EXPECT_EQ(s->attempted, s->completed);
    EXPECT_EQ(HistoryRows(history), static_cast<long>(s->completed) - 1);
    EXPECT_EQ(Lines(ReadFile(dir.Path() + "/rounds.jsonl")).size(), s->completed);
    // SQLite's reason for the refused write follows the file's name.
    EXPECT_NE(r.err.find("dds3366d-probe: history " + history + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("round " + std::to_string(s->completed) +
                         ": the record was published but NOT STORED in the history"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("not stored 1"), std::string::npos) << r.err;
    // The status of the pipeline is cat's; the probe's own is in its summary.
    const auto again = e2e::Run({"/bin/bash", "-c",
                            "ulimit -f 24; trap '' XFSZ; exec \"$0\" --rounds 5 --interval 0 --json --history \"$1\" "
                            ">/dev/null",
                            PROBE_PATH, history},
                           dir.Path(), 60000ms, dir.Path());
    EXPECT_EQ(again.status, 4) << again.err;
}

} // namespace
