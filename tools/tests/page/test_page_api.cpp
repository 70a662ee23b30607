// The live page's JSON endpoints against a known history file: a table of
// requests, valid and invalid, with their status and reason; the values at
// full precision; a week of 5 s rounds thinned to the limit; energy per hour
// exactly; a history that is missing or not configured.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <json/json.h>

#include "export_test_record.h"
#include "history_reader.h"
#include "history_store.h"
#include "json_text.h"
#include "page_api.h"
#include "page_state.h"
#include "series_thinning.h"
#include "temp_work_dir.h"
#include "week_history.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'800'059'400; // 2027-01-16 00:30:00 UTC

hostlib::WallTime Now()
{
    return {std::chrono::system_clock::time_point(std::chrono::seconds(kNow)), "2027-01-16T00:30:00.000+00:00"};
}

// m1: a week of 5 s rounds; m2: two known records; m3: none.
class PageApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir("page-api");
        const std::string db = *dir_ / "site.db";
        WeekOfM1(db);
        hostlib::HistoryStore store(db);
        auto second = export_test::FixedRecord();
        // 1200.55 kWh forward, 221.3 V: registers 2-3 and 6.
        dds::StoreWord(second.data(), 8, 0x0001);
        dds::StoreWord(second.data(), 10, 0xD4F7);
        dds::StoreWord(second.data(), 16, 2213);
        store.Append(kNow - 100, 12, export_test::FixedRecord().data(), 65);
        store.Append(kNow - 50, 12, second.data(), 65);
        store.Append(kNow - 40, 12, second.data(), 64); // not a record: skipped
    }
    // m1's week into `db`: a copy of the one ctest fills once for all the
    // tests of a run (tools.page.FillWeekHistory), or, where there is none
    // of these parameters (the program run by hand), filled here.
    static void WeekOfM1(const std::string& db)
    {
        constexpr uint32_t kId = 11;
        constexpr int64_t kSpanS = 7 * 86400, kStepS = 5;
        if (const char* shared = std::getenv("DDS_PAGE_WEEK_DIR")) {
            const fs::path week = fs::path(shared) / ("week-" + std::to_string(kId) + "-" + std::to_string(kSpanS) +
                                                      "-" + std::to_string(kStepS) + "-" + std::to_string(kNow) + ".db");
            if (fs::exists(week)) {
                fs::copy_file(week, db);
                return;
            }
        }
        page_test::FillHistory(db, kId, kNow, kSpanS, kStepS);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
    }
    void SetUp() override
    {
        setenv("TZ", "UTC0", 1);
        tzset();
    }

    static std::vector<page::PageMeter> Meters()
    {
        return {{"m1", "line1", 11, 5}, {"m2", "line1", 12, 60}, {"m3", "gw", 13, 60}};
    }
    page::PageApi Api(const std::string& history) const { return page::PageApi(state_, Meters(), history, Now); }
    static std::string Db() { return *dir_ / "site.db"; }

    static Json::Value Parse(const hostlib::HttpAnswer& a)
    {
        Json::Value v;
        std::string error;
        EXPECT_TRUE(hostlib::ParseJsonText(a.body, v, error)) << error << "\n" << a.body.substr(0, 300);
        return v;
    }

    page::PageState state_{true};
    static TempDir* dir_;
};

TempDir* PageApiTest::dir_ = nullptr;

hostlib::HttpQuery Query(std::vector<std::pair<std::string, std::string>> params) { return {std::move(params)}; }

TEST_F(PageApiTest, RequestsValidAndInvalid)
{
    struct Case {
        const char* endpoint;
        std::vector<std::pair<std::string, std::string>> params;
        int status;
        const char* body; // a part of the answer
    };
    const Case cases[] = {
        {"history", {{"meter", "m2"}}, 200, "\"window\":\"hour\",\"from\":1800055800,\"to\":1800059400"},
        {"history", {{"meter", "m2"}, {"window", "day"}, {"limit", "10"}}, 200, "\"bucket_s\":10800"}, // whole hours: from the hour buckets
        {"history", {{"meter", "m2"}, {"window", "600"}, {"limit", "10000"}}, 200, "\"from\":1800058800"},
        {"history", {{"meter", "m3"}, {"window", "week"}}, 200, "\"samples\":0,\"skipped\":0,\"points\":0"},
        {"history", {{"window", "hour"}}, 400, "missing parameter \\\"meter\\\""},
        {"history", {{"meter", "nobody"}}, 404, "no meter named \\\"nobody\\\" on this site"},
        {"history", {{"meter", "m1"}, {"window", "decade"}}, 400,
         "window must be hour, day, week, month, year or seconds from 60 to 31622400, not \\\"decade\\\""},
        {"history", {{"meter", "m1"}, {"window", "59"}}, 400, "window must be"},
        {"history", {{"meter", "m1"}, {"window", "31622401"}}, 400, "window must be"},
        {"history", {{"meter", "m1"}, {"window", "-3600"}}, 400, "window must be"},
        {"history", {{"meter", "m1"}, {"window", ""}}, 400, "window must be"},
        {"history", {{"meter", "m1"}, {"limit", "9"}}, 400,
         "limit must be a whole number from 10 to 10000, not \\\"9\\\""},
        {"history", {{"meter", "m1"}, {"limit", "10001"}}, 400, "limit must be"},
        {"history", {{"meter", "m1"}, {"limit", "1e3"}}, 400, "limit must be"},
        {"history", {{"meter", "m1"}, {"limit", " 100"}}, 400, "limit must be"},
        {"history", {{"meter", "m1"}, {"limit", "99999999999999999999"}}, 400, "not \\\"99999999999999999999\\\""},
        {"history", {{"meter", "m1"}, {"limit", "100"}, {"limit", "200"}}, 400,
         "parameter \\\"limit\\\" given more than once"},
        {"history", {{"meter", "m1"}, {"per", "hour"}}, 400,
         "unknown parameter \\\"per\\\" (known: meter, window, limit)"},
        {"energy", {{"meter", "m2"}}, 200, "\"window\":\"day\""},
        {"energy", {{"meter", "m2"}, {"per", "day"}, {"window", "week"}}, 200, "\"per\":\"day\""},
        {"energy", {{"meter", "m2"}, {"per", "week"}}, 400, "per must be hour, day or month, not \\\"week\\\""},
        {"energy", {{"meter", "m2"}, {"limit", "10"}}, 400, "(known: meter, window, per)"},
        {"state", {}, 200, "\"history\":true"},
        {"state", {{"meter", "m1"}}, 400, "unknown parameter \\\"meter\\\" (this answer takes none)"},
    };
    const page::PageApi api = Api(Db());
    for (const auto& c : cases) {
        const std::string endpoint = c.endpoint;
        const auto q = Query(c.params);
        const hostlib::HttpAnswer a = endpoint == "history" ? api.History(q)
                                      : endpoint == "energy" ? api.Energy(q)
                                                             : api.State(q);
        std::string what = endpoint + "?";
        for (const auto& [k, v] : c.params) {
            what += k + "=" + v + "&";
        }
        EXPECT_EQ(a.status, c.status) << what << "\n" << a.body.substr(0, 300);
        EXPECT_NE(a.body.find(c.body), std::string::npos) << what << "\n" << a.body.substr(0, 300);
        EXPECT_EQ(a.contentType, "application/json; charset=utf-8") << what;
        Parse(a); // every answer is JSON, the errors too
    }
}

TEST_F(PageApiTest, ShortWindowsAreTheRecordsExactly)
{
    const Json::Value h = Parse(Api(Db()).History(Query({{"meter", "m2"}})));
    EXPECT_EQ(h["samples"].asInt(), 2);
    EXPECT_EQ(h["skipped"].asInt(), 1);
    ASSERT_EQ(h["time"].size(), 2u);
    EXPECT_EQ(h["time"][0].asInt64(), kNow - 100);
    EXPECT_EQ(h["time"][1].asInt64(), kNow - 50);
    struct Expected {
        const char* metric;
        const char* unit;
        double first, second;
    };
    const Expected expected[] = {
        {"voltage", "V", 220.7, 221.3}, {"current", "A", 10.504, 10.504},
        {"active_power", "kW", 2.2615, 2.2615}, {"frequency", "Hz", 50.0, 50.0}};
    ASSERT_EQ(h["series"].size(), 4u);
    for (Json::ArrayIndex i = 0; i < 4; ++i) {
        const Json::Value& s = h["series"][i];
        EXPECT_EQ(s["metric"].asString(), expected[i].metric);
        EXPECT_EQ(s["unit"].asString(), expected[i].unit);
        for (const char* part : {"min", "avg", "max"}) {
            EXPECT_EQ(s[part][0].asDouble(), expected[i].first) << expected[i].metric << " " << part;
            EXPECT_EQ(s[part][1].asDouble(), expected[i].second) << expected[i].metric << " " << part;
        }
    }
    // The numbers as written: the meter's decimals, nothing rounded away.
    const std::string body = Api(Db()).History(Query({{"meter", "m2"}})).body;
    EXPECT_NE(body.find("\"min\":[10.504,10.504]"), std::string::npos) << body;
    EXPECT_NE(body.find("\"avg\":[2.2615,2.2615]"), std::string::npos) << body;
}

TEST_F(PageApiTest, AWeekOfFiveSecondRoundsIsThinnedToTheLimit)
{
    const Json::Value h = Parse(Api(Db()).History(Query({{"meter", "m1"}, {"window", "week"}, {"limit", "1000"}})));
    EXPECT_EQ(h["samples"].asInt(), 7 * 86400 / 5 + 1);
    // 605 s rounded up to whole 5 minutes: read from the 5-minute buckets,
    // at the cost of at most a third of the points.
    EXPECT_EQ(h["bucket_s"].asInt(), 900);
    EXPECT_LE(h["points"].asInt(), 1000);
    EXPECT_GE(h["points"].asInt(), 667);
    // The extremes of the week survive the thinning.
    double lo = 1e9, hi = -1e9;
    for (int64_t t = kNow - 7 * 86400; t <= kNow; t += 5) {
        const double v = page_test::RegistersAt(t, 0)[6] / 10.0;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    double seenLo = 1e9, seenHi = -1e9;
    const Json::Value& voltage = h["series"][0];
    for (Json::ArrayIndex i = 0; i < voltage["min"].size(); ++i) {
        ASSERT_FALSE(voltage["min"][i].isNull()) << "no gap in a week without holes";
        seenLo = std::min(seenLo, voltage["min"][i].asDouble());
        seenHi = std::max(seenHi, voltage["max"][i].asDouble());
        EXPECT_LE(voltage["min"][i].asDouble(), voltage["avg"][i].asDouble());
        EXPECT_LE(voltage["avg"][i].asDouble(), voltage["max"][i].asDouble());
    }
    EXPECT_EQ(seenLo, lo);
    EXPECT_EQ(seenHi, hi);
}

// Where the records are still kept, the week thinned from the minute
// buckets is the week thinned from the records.
TEST_F(PageApiTest, ThinningTheBucketsIsThinningTheRecords)
{
    const hostlib::HistoryReader reader(Db());
    const int64_t from = kNow - 7 * 86400;
    const auto thin = [&](int level) {
        page::SeriesThinner thinner(from, kNow, 1000, 15, 60);
        const long visited = reader.Window(11, thinner.From(), kNow, level, page::PlotBucketFields(),
                                           [&](const hostlib::HistoryBucket& b) { thinner.Add(b); });
        return std::make_pair(visited, thinner.Finish());
    };
    const auto [fromBuckets, buckets] = thin(0);
    const auto [fromRecords, records] = thin(-1);
    EXPECT_LT(fromBuckets, 10080 + 720) << "a week is read as its minutes and the records of the hour under way";
    EXPECT_EQ(fromRecords, 7 * 86400 / 5 + 1);
    EXPECT_EQ(buckets.samples, records.samples);
    EXPECT_EQ(buckets.bucketS, records.bucketS);
    ASSERT_EQ(buckets.time.size(), records.time.size());
    for (std::size_t i = 0; i < records.time.size(); ++i) {
        ASSERT_EQ(buckets.time[i], records.time[i]) << i;
        for (std::size_t c = 0; c < page::kPlotCount; ++c) {
            ASSERT_EQ(buckets.columns[c].min[i], records.columns[c].min[i]) << i;
            ASSERT_EQ(buckets.columns[c].max[i], records.columns[c].max[i]) << i;
            // Sums of integers against sums of their quotients: the last bits differ.
            ASSERT_NEAR(buckets.columns[c].avg[i], records.columns[c].avg[i], 1e-9) << i;
        }
    }
}

TEST_F(PageApiTest, EnergyPerHourIsExact)
{
    const std::string body = Api(Db()).Energy(Query({{"meter", "m2"}, {"window", "3600"}})).body;
    // 23:30 to 00:30: two hours; the readings (1200.05, then 1200.55 kWh) both in the second.
    EXPECT_NE(body.find("\"start\":[1800054000,1800057600],\"forward\":[null,0.50],\"reverse\":[null,0.00]"),
              std::string::npos)
        << body;

    // A day of m1: the hours add up to the counter's growth, to the hundredth.
    const Json::Value e = Parse(Api(Db()).Energy(Query({{"meter", "m1"}, {"window", "day"}})));
    ASSERT_EQ(e["start"].size(), 25u);
    int64_t sum = 0;
    for (const auto& v : e["forward"]) {
        ASSERT_TRUE(v.isDouble() || v.isIntegral());
        sum += std::llround(v.asDouble() * 100);
    }
    int64_t first = 0, last = 0;
    double kwh = 1000.0; // FillHistory's start and sum
    for (int64_t t = kNow - 7 * 86400; t <= kNow; t += 5) {
        kwh += page_test::PowerAt(t) * 5 / 3600.0;
        if (t < kNow - 86400 - 1800) { // before 23:00 the day before: the baseline
            first = std::llround(kwh * 100);
        }
        last = std::llround(kwh * 100);
    }
    EXPECT_EQ(sum, last - first);
}

// The page keeps its reader between answers: a file put in the history's
// place is read afresh, and one that is gone is an error, not the old rows.
TEST_F(PageApiTest, AReplacedHistoryFileIsReadAfresh)
{
    const std::string path = *dir_ / "replaced.db";
    fs::copy_file(Db(), path);
    const page::PageApi api = Api(path);
    const auto q = Query({{"meter", "m2"}});
    EXPECT_EQ(Parse(api.History(q))["samples"].asInt(), 2);
    fs::remove(path);
    {
        hostlib::HistoryStore store(path);
        store.Append(kNow - 30, 12, export_test::FixedRecord().data(), 65);
    }
    EXPECT_EQ(Parse(api.History(q))["samples"].asInt(), 1) << "the new file's records";
    fs::remove(path);
    EXPECT_EQ(api.History(q).status, 503);
}

TEST_F(PageApiTest, AHistoryThatIsMissingOrNotConfigured)
{
    const auto none = Api("").History(Query({{"meter", "m1"}}));
    EXPECT_EQ(none.status, 404);
    EXPECT_NE(none.body.find("no history: the configuration names no history file"), std::string::npos);
    EXPECT_EQ(Api("").Energy(Query({{"meter", "m1"}})).status, 404);

    const auto missing = Api(*dir_ / "gone.db").History(Query({{"meter", "m1"}}));
    EXPECT_EQ(missing.status, 503);
    EXPECT_NE(missing.body.find("gone.db"), std::string::npos) << missing.body;
    EXPECT_FALSE(fs::exists(*dir_ / "gone.db")) << "a read creates no file";

    const std::string junk = *dir_ / "junk.db";
    { std::FILE* f = std::fopen(junk.c_str(), "w"); std::fputs("not a database at all, just text......", f); std::fclose(f); }
    const auto damaged = Api(junk).Energy(Query({{"meter", "m1"}}));
    EXPECT_EQ(damaged.status, 503);
    EXPECT_NE(damaged.body.find("junk.db"), std::string::npos) << damaged.body;
}

} // namespace
