// The live page's state: each meter's state and last good round, its exact
// values, its alarms (standing with the time raised, the last raised and the
// last cleared), any text carried as JSON text, and renders beside rounds
// from several threads.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "export_test_record.h"
#include "utc_zone.h"
#include "json_text.h"
#include "page_state.h"

namespace {

using namespace std::chrono_literals;

// Drives a PageState through the calls that feed it (rounds completed or failed, online changes,
// requests, thresholds) and checks the JSON it renders. Render parses the text again, so every
// test that goes through it also proves the output is valid JSON, and MeterOf then finds one meter
// in the tree by name. Times come from At, whose "t+N" texts show which call a rendered time was
// taken from. Each test has its own PageState, but within a test the calls build on each other, so
// their order matters.
const hostlib::ExportMeter kM1{"m1", "line1", 3, 11};
const hostlib::ExportMeter kM2{"m2", "line1", 4, 12};
// The only meter on a second bus: the first two share line1, which lets the tests see both the
// grouping by bus and the counts summed over a bus.
const hostlib::ExportMeter kM3{"m3", "gw", 1, 13};

// Text and time point carry the same offset: At(10) is "t+10" and epoch 1800000010. The base is
// exactly 500,000 hours after the epoch, so At(0) starts an hour in UTC; the energy test depends
// on that.
hostlib::WallTime At(int seconds)
{
    return {std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 + seconds)),
            "t+" + std::to_string(seconds)};
}

// Builds one event as a round reports it. An inactive event clears the alarm if it is standing and
// changes nothing otherwise.
Json::Value Alarm(const std::string& id, bool active, const std::string& value = "250.5")
{
    Json::Value e;
    e["op"] = "CheckThresholdBool";
    e["level"] = 2;
    e["signalName"] = "电压";
    e["alarmId"] = id;
    e["valueText"] = value;
    e["alarmText"] = active ? "电压高于阈值:250" : "";
    e["active"] = active;
    return e;
}

using export_test::Events;

// The default time of 100 is later than the round times in most checks, so the render's own time
// cannot be mistaken for a round's. A parse error marks the test as failed but does not stop it.
Json::Value Render(const page::PageState& s, int at = 100)
{
    Json::Value v;
    std::string error;
    const std::string text = s.Render(At(at));
    EXPECT_TRUE(hostlib::ParseJsonText(text, v, error)) << error << "\n" << text;
    return v;
}

// The result refers into `state`, so the caller must keep that value alive: bind it to a variable
// first, or use or copy the result within the same expression. For an unknown name the test is
// marked as failed and a static null value is returned, which stays valid after the call and reads
// as null in further lookups.
const Json::Value& MeterOf(const Json::Value& state, const std::string& name)
{
    for (const auto& bus : state["buses"]) {
        for (const auto& m : bus["meters"]) {
            if (m["name"].asString() == name) {
                return m;
            }
        }
    }
    static const Json::Value none;
    ADD_FAILURE() << "no meter " << name;
    return none;
}

TEST(PageState, BusesMetersStatesAndExactValues)
{
    page::PageState s(true);
    s.MeterAdded(kM1);
    s.MeterAdded(kM2);
    s.MeterAdded(kM3);
    s.RoundCompleted(kM1, At(10), export_test::FixedRecord(), Json::Value(), Events({}), {});
    s.RoundFailed(kM2, At(11), hostlib::RoundEnd::Timeout, "read 2 at 0: no reply within 500 ms");
    s.MeterOnline(kM2, At(12), false);
    // Both requests count for the bus, and only the one that did not end in Ok counts as failed: 2
    // and 1 below.
    s.RequestDone("line1", 0.01, hostlib::Outcome::Ok);
    s.RequestDone("line1", 0.5, hostlib::Outcome::Timeout);

    const Json::Value v = Render(s);
    EXPECT_EQ(v["time"].asString(), "t+100");
    EXPECT_TRUE(v["history"].asBool());
    // Buses come in the order their first meter was added, not by name: line1, then gw.
    ASSERT_EQ(v["buses"].size(), 2u);
    EXPECT_EQ(v["buses"][0]["name"].asString(), "line1");
    EXPECT_EQ(v["buses"][0]["meters"].size(), 2u);
    EXPECT_EQ(v["buses"][0]["requests"].asInt(), 2);
    EXPECT_EQ(v["buses"][0]["failed_requests"].asInt(), 1);
    EXPECT_EQ(v["buses"][1]["meters"][0]["name"].asString(), "m3");

    const Json::Value& m1 = MeterOf(v, "m1");
    // Nothing called MeterOnline for m1; the completed round alone makes it online.
    EXPECT_EQ(m1["state"].asString(), "online");
    EXPECT_EQ(m1["slave"].asInt(), 3);
    EXPECT_EQ(m1["data_id"].asInt(), 11);
    EXPECT_EQ(m1["last_good"]["time"].asString(), "t+10");
    EXPECT_EQ(m1["last_good"]["epoch"].asDouble(), 1'800'000'010.0);
    EXPECT_TRUE(m1["last_failure"].isNull());
    EXPECT_EQ(m1["meter_clock"].asString(), "2026-12-18 23:07:59");
    // Maps each metric to its text and its unit; a value without a unit gives its English text
    // instead, and one with neither gives an empty string. So voltage pairs with "V" and
    // baud_parity with "9600 bps, no parity".
    std::map<std::string, std::pair<std::string, std::string>> values;
    for (const auto& x : m1["values"]) {
        values[x["metric"].asString()] = {x["text"].asString(), x.get("unit", x.get("text_en", "")).asString()};
    }
    EXPECT_EQ(values["voltage"], std::make_pair(std::string("220.7"), std::string("V")));
    EXPECT_EQ(values["current"], std::make_pair(std::string("10.504"), std::string("A")));
    // The trailing zeros are part of the expected text; a comparison as numbers would not notice
    // them missing.
    EXPECT_EQ(values["frequency"], std::make_pair(std::string("50.00"), std::string("Hz")));
    EXPECT_EQ(values["power_factor"].first, "-0.973");
    EXPECT_EQ(values["baud_parity"], std::make_pair(std::string("9600bps,无校验"), std::string("9600 bps, no parity")));
    // The parts of the meter's clock are not listed as values, as they are already joined in
    // meter_clock.
    EXPECT_EQ(values.count("clock_second"), 0u);

    const Json::Value& m2 = MeterOf(v, "m2");
    EXPECT_EQ(m2["state"].asString(), "offline");
    // A failed round is not a good one: m2 has never completed a round, so it has neither a last
    // good time nor values, only the failure.
    EXPECT_TRUE(m2["last_good"].isNull());
    EXPECT_EQ(m2["last_failure"]["end"].asString(), "timeout");
    EXPECT_EQ(m2["last_failure"]["reason"].asString(), "read 2 at 0: no reply within 500 ms");
    EXPECT_EQ(m2["values"].size(), 0u);
    EXPECT_EQ(MeterOf(v, "m3")["state"].asString(), "waiting");

    // Being online does not need a completed round: this call alone takes m2 out of offline.
    s.MeterOnline(kM2, At(20), true);
    const Json::Value again = Render(s);
    EXPECT_EQ(MeterOf(again, "m2")["state"].asString(), "online");
}

TEST(PageState, ThresholdsOfTheSettingsAsText)
{
    page::PageState s;
    s.MeterAdded(kM1);
    s.MeterAdded(kM2);
    // Thresholds are set by the meter's name, not by its ExportMeter. The id holds markup to show
    // that it is carried unchanged, and the two limits stay text, so "250.5" is never turned into
    // a number.
    s.SetThresholds("m1", {{"电压", "voltage", "<b>U</b>001", "Up", true, 2, "250.5", "245"}});
    const Json::Value v = Render(s);
    const Json::Value& t = MeterOf(v, "m1")["thresholds"];
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]["metric"].asString(), "voltage");
    EXPECT_EQ(t[0]["signal"].asString(), "电压");
    EXPECT_EQ(t[0]["alarm_id"].asString(), "<b>U</b>001");
    EXPECT_EQ(t[0]["group"].asString(), "Up");
    EXPECT_TRUE(t[0]["upper"].asBool());
    EXPECT_EQ(t[0]["level"].asInt(), 2);
    EXPECT_EQ(t[0]["value"].asString(), "250.5");
    EXPECT_EQ(t[0]["recovery"].asString(), "245");
    EXPECT_EQ(MeterOf(v, "m2")["thresholds"].size(), 0u);
    // A null value also has size 0, so this is the check that a meter without thresholds still
    // gets an empty array.
    EXPECT_TRUE(MeterOf(v, "m2")["thresholds"].isArray());
}

TEST(PageState, AlarmsRaisedStandingAndCleared)
{
    // One round's events and what must be true after it. The standing alarms are listed in the
    // order they were raised, and a nullptr id means that the field is null in the JSON.
    struct Step {
        int at;
        Json::Value events;
        std::vector<std::pair<std::string, int>> standing; // id, time raised
        const char* lastRaised;
        int lastRaisedAt;
        const char* lastCleared;
        int lastClearedAt;
    };
    // Round 1 reports two inactive alarms that never stood, so nothing counts as cleared. In round
    // 3 U001 is still active with a new value and keeps time 2. Round 4 clears it. Round 6 raises
    // it afresh, so it gets time 6 and stands behind L001, while last_cleared still tells of round
    // 4.
    const std::vector<Step> steps = {
        {1, Events({Alarm("U001", false), Alarm("L001", false)}), {}, nullptr, 0, nullptr, 0},
        {2, Events({Alarm("U001", true), Alarm("L001", false)}), {{"U001", 2}}, "U001", 2, nullptr, 0},
        {3, Events({Alarm("U001", true, "251.0"), Alarm("L001", true)}), {{"U001", 2}, {"L001", 3}}, "L001", 3,
         nullptr, 0},
        {4, Events({Alarm("U001", false), Alarm("L001", true)}), {{"L001", 3}}, "L001", 3, "U001", 4},
        {5, Events({}), {{"L001", 3}}, "L001", 3, "U001", 4}, // a round that reports nothing changes nothing
        {6, Events({Alarm("U001", true)}), {{"L001", 3}, {"U001", 6}}, "U001", 6, "U001", 4},
    };
    page::PageState s;
    s.MeterAdded(kM1);
    // All steps go into the same state, so each row holds only after the rows before it.
    for (const auto& step : steps) {
        s.RoundCompleted(kM1, At(step.at), export_test::FixedRecord(), Json::Value(), step.events, {});
        const Json::Value state = Render(s);
        const Json::Value& a = MeterOf(state, "m1")["alarms"];
        ASSERT_EQ(a["standing"].size(), step.standing.size()) << "round " << step.at;
        for (std::size_t i = 0; i < step.standing.size(); ++i) {
            const Json::Value& x = a["standing"][static_cast<Json::ArrayIndex>(i)];
            EXPECT_EQ(x["id"].asString(), step.standing[i].first) << "round " << step.at;
            EXPECT_EQ(x["time"].asString(), "t+" + std::to_string(step.standing[i].second)) << "round " << step.at;
            EXPECT_EQ(x["signal"].asString(), "电压");
        }
        if (step.lastRaised == nullptr) {
            EXPECT_TRUE(a["last_raised"].isNull()) << "round " << step.at;
        } else {
            EXPECT_EQ(a["last_raised"]["id"].asString(), step.lastRaised) << "round " << step.at;
            EXPECT_EQ(a["last_raised"]["time"].asString(), "t+" + std::to_string(step.lastRaisedAt));
        }
        if (step.lastCleared == nullptr) {
            EXPECT_TRUE(a["last_cleared"].isNull()) << "round " << step.at;
        } else {
            EXPECT_EQ(a["last_cleared"]["id"].asString(), step.lastCleared) << "round " << step.at;
            EXPECT_EQ(a["last_cleared"]["time"].asString(), "t+" + std::to_string(step.lastClearedAt));
        }
    }
    // A standing alarm shows its latest value, and keeps the time it was raised.
    // Its value is the record's exact decimals (26.01 V here), not the
    // plug-in's float text.
    s.RoundCompleted(kM1, At(7), export_test::RecordOf({{6, 2601}}), Json::Value(),
                     Events({Alarm("U001", true, "260.100006")}), {});
    const Json::Value state = Render(s);
    const Json::Value& standing = MeterOf(state, "m1")["alarms"]["standing"];
    // U001 is at index 1 because L001 has been standing since round 3. Register 6 counts tenths of
    // a volt, so 2601 is written as 260.1 and not as the event's 260.100006.
    EXPECT_EQ(standing[1]["value"].asString(), "260.1");
    EXPECT_EQ(standing[1]["time"].asString(), "t+6");
}

// Each meter's last closed hour with the energy the meter counted in it and
// its marks: complete when every round came, a gap with the rounds missing.
TEST(PageState, EnergyOfTheLastClosedHourWithItsMarks)
{
    const test_support::UtcZone utc;
    page::PageState s;
    s.MeterAdded(kM1); // a round a minute
    // Kept outside the lambda because the energy is worked out from one round to the next; the
    // page state is only handed the result of each round.
    hostlib::MeterEnergy energy(kM1.interval);
    // The counter depends on the time alone, so it also moves on while rounds are missing. One
    // hour adds 60 steps of 0.01 kWh, the 0.60 expected for both hours.
    const auto round = [&](int at) {
        // The forward counter goes up 0.01 kWh a minute.
        const auto record = export_test::RecordOf({{3, static_cast<uint16_t>(at / 60)}});
        s.RoundCompleted(kM1, At(at), record, Json::Value(), Events({}), energy.Round(At(at), record));
    };
    EXPECT_TRUE(MeterOf(Render(s), "m1")["energy"]["hour"].isNull());
    // The round at 7200 closes the second hour, which runs from 3600 to 7200 with the counter
    // going from 60 to 120.
    for (int t = 0; t <= 7200; t += 60) { // At(0) starts an hour
        round(t);
    }
    Json::Value hour = MeterOf(Render(s), "m1")["energy"]["hour"];
    // Searches the rendered text because parsing would turn 0.60 into 0.6 and lose the second
    // decimal.
    EXPECT_NE(s.Render(At(100)).find("\"forward_active_energy\":{\"value\":0.60,"), std::string::npos) << hour;
    EXPECT_EQ(hour["marks"], Events({"complete"})) << hour;
    EXPECT_EQ(hour["missing_rounds"].asInt(), 0);

    for (int t = 7260; t <= 10800; t += 60) {
        // Leaves out 7800, 7860 and so on up to 8400, both ends included: 600 / 60 + 1 = 11
        // rounds. The rounds at 7200 and 10800 are there, so the hour's energy is still 0.60.
        if (t < 7800 || t > 8400) { // eleven rounds missing
            round(t);
        }
    }
    hour = MeterOf(Render(s), "m1")["energy"]["hour"];
    EXPECT_NE(s.Render(At(100)).find("\"forward_active_energy\":{\"value\":0.60,"), std::string::npos) << hour;
    EXPECT_EQ(hour["marks"], Events({"gap"})) << hour;
    EXPECT_EQ(hour["missing_rounds"].asInt(), 11) << hour;
}

TEST(PageState, AnyTextIsJsonText)
{
    // Markup, quotes, a backslash, a newline and a control character: after parsing, both names
    // must equal the input byte for byte.
    const hostlib::ExportMeter odd{"<script>alert(\"1\")</script>\\", "bus\n\x01", 1, 1};
    page::PageState s;
    s.MeterAdded(odd);
    s.RoundFailed(odd, At(1), hostlib::RoundEnd::Error, "bad \xff byte </script>");
    s.RoundCompleted(odd, At(2), export_test::FixedRecord(), Json::Value(),
                     Events({Alarm("<img src=x onerror=alert(1)>", true)}), {});
    const Json::Value v = Render(s);
    const Json::Value& m = v["buses"][0]["meters"][0];
    EXPECT_EQ(m["name"].asString(), odd.name);
    EXPECT_EQ(v["buses"][0]["name"].asString(), odd.bus);
    // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, whose three bytes are EF BF
    // BD. The failure is also still shown after the good round that followed it.
    EXPECT_EQ(m["last_failure"]["reason"].asString(), "bad \xef\xbf\xbd byte </script>");
    EXPECT_EQ(m["alarms"]["standing"][0]["id"].asString(), "<img src=x onerror=alert(1)>");
}

TEST(PageState, RendersBesideRoundsFromSeveralThreads)
{
    page::PageState s(true);
    const hostlib::ExportMeter meters[] = {kM1, kM2, kM3};
    for (const auto& m : meters) {
        s.MeterAdded(m);
    }
    std::vector<std::thread> buses;
    for (const auto& m : meters) {
        // The meter is copied because the loop variable is gone before the thread ends; the state
        // is shared by reference and outlives the threads, which are joined below.
        buses.emplace_back([&s, m] {
            for (int i = 0; i < 300; ++i) {
                // The alarm flips with every round, so the list of standing alarms grows and
                // shrinks while the main thread renders.
                s.RoundCompleted(m, At(i), export_test::FixedRecord(), Json::Value(),
                                 Events({Alarm("U001", i % 2 == 0)}), {});
                s.RequestDone(m.bus, 0.01, hostlib::Outcome::Ok);
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        Render(s);
    }
    for (auto& t : buses) {
        t.join();
    }
    const Json::Value v = Render(s);
    // Exact only after the joins. Each thread does 300 rounds with one request each, and line1
    // carries both m1 and m2, hence 600 requests.
    EXPECT_EQ(MeterOf(v, "m1")["rounds"]["completed"].asInt(), 300);
    EXPECT_EQ(v["buses"][0]["requests"].asInt(), 600);
}

} // namespace
