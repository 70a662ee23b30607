// Energy per closed hour and day with its marks: a complete hour, a gap with
// its missing rounds (also one across the hour's end), a counter that went
// back, a meter clock that jumped; the day closing with its last hour.
#include <gtest/gtest.h>

#include <functional>

#include "energy_marks.h"
#include "utc_zone.h"

namespace {

constexpr int64_t kMidnight = 1797552000; // 2026-12-18 00:00 UTC

struct Round {
    int64_t time;
    int64_t forward, reverse;
    std::optional<int64_t> drift;
};

// Rounds every minute at :30 from 00:00:30 to 02:00:30, forward +2 and
// reverse +1 per round, drift 5 s; `change` edits or drops (false) a round.
std::vector<Round> Rounds(const std::function<bool(Round&)>& change)
{
    std::vector<Round> out;
    for (int i = 0; i <= 120; ++i) {
        Round r{kMidnight + 30 + 60 * i, 1000 + 2 * i, 50 + i, 5};
        if (change(r)) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<hostlib::EnergyTotal> Closed(const std::vector<Round>& rounds)
{
    hostlib::EnergyMarks marks(60);
    std::vector<hostlib::EnergyTotal> closed;
    for (const auto& r : rounds) {
        for (auto& t : marks.Round(r.time, r.forward, r.reverse, r.drift)) {
            closed.push_back(t);
        }
    }
    return closed;
}

class EnergyMarksTest : public ::testing::Test {
protected:
    test_support::UtcZone utc_;
};

TEST_F(EnergyMarksTest, EachHourWithItsMarks)
{
    struct Case {
        const char* what;
        std::function<bool(Round&)> change;
        // the first closed hour (00:00-01:00), then the second
        int64_t forward0;
        long missing0;
        std::vector<std::string> marks0;
        int64_t forward1;
        long missing1;
        std::vector<std::string> marks1;
    };
    const Case cases[] = {
        // 00:00:30 .. 00:59:30: 60 rounds, the first one the baseline.
        {"complete", [](Round&) { return true; }, 118, 0, {"complete"}, 120, 0, {"complete"}},
        {"ten rounds missing (00:20:30 to 00:29:30)",
         [](Round& r) { return r.time < kMidnight + 1230 || r.time > kMidnight + 1770; }, 118, 10, {"gap"}, 120, 0,
         {"complete"}},
        // Missing from 00:50:30 to 01:09:30: ten due before 01:00, ten after; the gap's energy goes to the hour
        // whose round ended it.
        {"a gap across the hour's end",
         [](Round& r) { return r.time < kMidnight + 3030 || r.time > kMidnight + 4170; }, 98, 10, {"gap"}, 140, 10,
         {"gap"}},
        {"the counter went back at 00:30:30",
         [](Round& r) {
             if (r.time >= kMidnight + 1830) {
                 r.forward -= 500;
             }
             return true;
         },
         116, 0, {"reset"}, 120, 0, {"complete"}},
        {"the meter's clock set an hour back at 00:40:30",
         [](Round& r) {
             if (r.time >= kMidnight + 2430) {
                 r.drift = 5 - 3600;
             }
             return true;
         },
         118, 0, {"clock"}, 120, 0, {"complete"}},
        {"a drift that creeps is no jump",
         [](Round& r) {
             r.drift = (r.time - kMidnight) / 120; // half a second a minute
             return true;
         },
         118, 0, {"complete"}, 120, 0, {"complete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto closed = Closed(Rounds(c.change));
        // 01:00:30 closes hour 0; 02:00:30 hour 1; no day has closed.
        ASSERT_EQ(closed.size(), 2u);
        EXPECT_EQ(closed[0].period, hostlib::Period::Hour);
        EXPECT_EQ(closed[0].start, kMidnight);
        EXPECT_EQ(closed[0].end, kMidnight + 3600);
        EXPECT_EQ(closed[0].forward, c.forward0);
        EXPECT_EQ(closed[0].missingRounds, c.missing0);
        EXPECT_EQ(closed[0].Marks(), c.marks0);
        EXPECT_EQ(closed[1].start, kMidnight + 3600);
        EXPECT_EQ(closed[1].forward, c.forward1); // its last reading less the last before it
        EXPECT_EQ(closed[1].missingRounds, c.missing1);
        EXPECT_EQ(closed[1].Marks(), c.marks1);
    }
}

TEST_F(EnergyMarksTest, TheFirstHourLacksTheRoundsBeforeTheStartAndTheDayClosesWithItsLastHour)
{
    hostlib::EnergyMarks marks(60);
    EXPECT_TRUE(marks.Round(kMidnight + 23 * 3600 + 1830, 100, 0, 0).empty()); // 23:30:30: 30 rounds before it
    std::vector<hostlib::EnergyTotal> closed;
    for (int i = 1; i <= 30; ++i) {
        closed = marks.Round(kMidnight + 23 * 3600 + 1830 + 60 * i, 100 + i, 0, 0);
    }
    // 00:00:30 of the next day closes the hour and the day.
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].period, hostlib::Period::Hour);
    EXPECT_EQ(closed[0].missingRounds, 30);
    EXPECT_EQ(closed[0].forward, 29);
    EXPECT_EQ(closed[0].Marks(), std::vector<std::string>{"gap"});
    EXPECT_EQ(closed[1].period, hostlib::Period::Day);
    EXPECT_EQ(closed[1].start, kMidnight);
    EXPECT_EQ(closed[1].end, kMidnight + 86400);
    EXPECT_EQ(closed[1].missingRounds, 23 * 60 + 30);
    ASSERT_TRUE(marks.LastDay());
    EXPECT_EQ(marks.LastDay()->forward, 29);
    EXPECT_EQ(marks.LastHour()->end, kMidnight + 86400);
}

} // namespace
