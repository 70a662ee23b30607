// What the collector writes about a meter: the time texts and the JSON line
// of each kind, whole and parseable, with names that need escaping.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>

#include <json/json.h>

#include "meter_report.h"
#include "support/utc_zone.h"
#include "wall_time.h"

namespace {

using test_support::ZoneGuard;

// Two groups of checks share these tests. The table turns fixed instants into an RFC 3339 text and
// an epoch text under a given zone. The others drive a MeterReport that writes through a
// LineWriter into a temporary file, then read the file back and parse each line as JSON. Reading
// comes after the last report call, since it moves the stream to its start.
struct TimeCase {
    const char* zone;
    long long millis;
    const char* rfc3339;
    const char* epoch;
};

class TimeTexts : public testing::TestWithParam<TimeCase> {};

TEST_P(TimeTexts, LocalTimeWithItsOffsetAndEpochSeconds)
{
    const TimeCase& c = GetParam();
    // Rfc3339 is given only the instant, so the zone has to be in force before the texts are made.
    ZoneGuard zone(c.zone);
    const std::chrono::system_clock::time_point t{std::chrono::milliseconds(c.millis)};
    EXPECT_EQ(hostlib::Rfc3339(t), c.rfc3339);
    EXPECT_EQ(hostlib::EpochText(t), c.epoch);
}

// POSIX zone strings count hours west of UTC, so "-5:30" means east: 20:42:47 plus 5:30 is
// 02:12:47 on the next day. The last case is 1 ms before the epoch: the date text must step down
// to 23:59:59 and show .999, while the epoch text stays a plain negative fraction.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeTexts,
    testing::Values(TimeCase{"UTC0", 1797626567123, "2026-12-18T20:42:47.123+00:00", "1797626567.123"},
                    TimeCase{"<+0530>-5:30", 1797626567005, "2026-12-19T02:12:47.005+05:30", "1797626567.005"},
                    TimeCase{"<-03>3", 0, "1969-12-31T21:00:00.000-03:00", "0.000"},
                    TimeCase{"UTC0", -1, "1969-12-31T23:59:59.999+00:00", "-0.001"}));

// Reads a tmpfile's lines back.
std::vector<Json::Value> Lines(std::FILE* f)
{
    // C requires a flush or a reposition between writing and reading on one stream.
    std::fflush(f);
    std::rewind(f);
    std::vector<Json::Value> out;
    char buffer[8192];
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
        std::string line(buffer);
        // fgets stops after 8191 characters, so a missing newline means either an unfinished line
        // or one longer than the buffer.
        EXPECT_EQ(line.back(), '\n');
        Json::Value v;
        std::string errors;
        EXPECT_TRUE(r->parse(line.data(), line.data() + line.size(), &v, &errors)) << line << errors;
        // A line that fails to parse is still added, so the number of lines and their indexes stay
        // right for the caller.
        out.push_back(v);
    }
    return out;
}

TEST(MeterReport, EveryKindOfLineCarriesTheMeterAndTheTime)
{
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    collect::LineWriter writer(f);
    // The quote and the backslash need JSON escapes, and 4000000000 is above 2147483647, so a
    // signed 32-bit data_id would not come back intact.
    collect::MeterReport report({"hall \"A\"", "line\\1", 7, 4000000000u}, &writer);
    Json::Value values;
    values["电压"] = 220.1;
    Json::Value events(Json::arrayValue);
    events.append(Json::Value("e"));
    report.Round(3, {0x01, 0xab}, values, events);
    // The final true is what turns the expected type from "round" into "restored"; an empty event
    // array goes with it.
    report.Round(0, {0xff}, values, Json::Value(Json::arrayValue), true);
    report.Abandoned(4, hostlib::RoundEnd::Timeout, "read 2 at 0: no reply within 500 ms");
    report.Abandoned(5, hostlib::RoundEnd::Error, "read 1 at 6: exception 2: illegal data address");
    report.Offline(3, 2.0);
    report.Online();
    report.BlockReadsOff("block read 17 at 0 refused");

    const auto lines = Lines(f);
    std::fclose(f);
    // Stops here on a wrong count, because the loop indexes types by line and the checks after it
    // reach up to lines[6].
    ASSERT_EQ(lines.size(), 7u);
    const char* types[] = {"round", "restored", "abandoned", "abandoned", "offline", "online", "block-reads-off"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Json::Value& l = lines[i];
        EXPECT_EQ(l["meter"].asString(), "hall \"A\"");
        EXPECT_EQ(l["bus"].asString(), "line\\1");
        EXPECT_EQ(l["slave"].asInt(), 7);
        EXPECT_EQ(l["data_id"].asUInt(), 4000000000u);
        EXPECT_EQ(l["type"].asString(), types[i]);
        EXPECT_TRUE(l["time"].isString());
        EXPECT_TRUE(l["epoch"].isDouble());
    }
    EXPECT_EQ(lines[0]["round"].asInt(), 3);
    EXPECT_EQ(lines[0]["record"].asString(), "01ab");
    // Exact comparison: the number must be written with enough digits to read back as the same
    // double.
    EXPECT_EQ(lines[0]["values"]["电压"].asDouble(), 220.1);
    EXPECT_EQ(lines[0]["events"].size(), 1u);
    EXPECT_EQ(lines[1]["round"].asInt(), 0);
    EXPECT_EQ(lines[1]["record"].asString(), "ff");
    EXPECT_EQ(lines[2]["end"].asString(), "timeout");
    EXPECT_EQ(lines[2]["reason"].asString(), "read 2 at 0: no reply within 500 ms");
    EXPECT_EQ(lines[3]["end"].asString(), "error");
    EXPECT_EQ(lines[4]["failures"].asInt(), 3);
    EXPECT_EQ(lines[4]["next_poll_s"].asDouble(), 2.0);
    // isMember is needed here, since asInt on an absent member would give 0, which is also a valid
    // round number.
    EXPECT_FALSE(lines[4].isMember("round"));
    EXPECT_EQ(lines[6]["reason"].asString(), "block read 17 at 0 refused");
}

TEST(MeterReport, TheLineStartsWithTheMeterInAFixedOrder)
{
    // No writer is needed, as the test only asks Head for its text and writes no line.
    collect::MeterReport report({"m1", "b", 2, 12}, nullptr);
    const std::string head = report.Head("round", 9, std::chrono::system_clock::now());
    // Parsing would lose the member order, so the raw text is compared. rfind with position 0
    // matches only at the start, and the expected part ends at the opening quote of the time,
    // which differs from run to run.
    EXPECT_EQ(head.rfind("{\"meter\":\"m1\",\"bus\":\"b\",\"slave\":2,\"data_id\":12,\"type\":\"round\",\"round\":9,"
                         "\"time\":\"",
                         0),
              0u)
        << head;
}

// A second device and implausible records get a line of their own once per
// burst; each round of the burst is an abandoned line as well.
TEST(MeterReport, DoubtfulRecordsAreNamedOncePerBurst)
{
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    collect::LineWriter writer(f);
    collect::MeterReport report({"m3", "line1", 3, 13}, &writer);
    const std::string implausible =
        std::string(hostlib::kNotPublished) + hostlib::kImplausible + "voltage 500.1 V is above 460.0 V";
    report.TwoDevices("slave 3: two devices answer (a second reply 12 ms after the first)");
    report.Abandoned(1, hostlib::RoundEnd::Error, implausible);
    report.Abandoned(2, hostlib::RoundEnd::Timeout, "read 1 at 6: no reply within 500 ms");
    report.Abandoned(3, hostlib::RoundEnd::Error, implausible);
    report.Round(4, {0x01}, Json::Value(), Json::Value(Json::arrayValue));
    report.Abandoned(5, hostlib::RoundEnd::Error, implausible);

    const auto lines = Lines(f);
    std::fclose(f);
    std::vector<std::string> types;
    for (const auto& l : lines) {
        types.push_back(l["type"].asString() + (l.isMember("round") ? " " + l["round"].asString() : ""));
    }
    // Round 1 opens a burst, so its own line comes before its abandoned line. The timeout of round
    // 2 does not end the burst, and round 3 adds only an abandoned line. The published round 4
    // ends it, so round 5 is named again.
    EXPECT_EQ(types, (std::vector<std::string>{"two-devices", "implausible-record 1", "abandoned 1", "abandoned 2",
                                               "abandoned 3", "round 4", "implausible-record 5", "abandoned 5"}));
    EXPECT_EQ(lines[0]["reason"].asString(), "slave 3: two devices answer (a second reply 12 ms after the first)");
    // The burst's line drops the kNotPublished prefix, while the abandoned line below keeps the
    // whole reason.
    EXPECT_EQ(lines[1]["reason"].asString(), "implausible record: voltage 500.1 V is above 460.0 V");
    EXPECT_EQ(lines[2]["reason"].asString(), implausible);
}

} // namespace
