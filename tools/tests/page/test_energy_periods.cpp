// Energy per local hour, day and month from the counter's readings, exactly, with
// the baseline before the first period, periods without readings, a counter
// that went back, and local time: a day of 23 hours, an offset of 5:30.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "energy_periods.h"

namespace {

using page::EnergyPeriods;
using page::Period;

// Sets TZ for one test and puts the old one back.
class LocalZone {
public:
    // The zone is process-wide state, so an instance must outlive every local-time call that
    // depends on it.
    explicit LocalZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        if (old != nullptr) {
            // Copied, because the setenv below may invalidate the pointer getenv returned.
            old_ = old;
        }
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ; a changed variable alone need not reach every
        // local-time call.
        tzset();
    }
    ~LocalZone()
    {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            // An unset TZ means the system's own zone, while an empty one would mean UTC, so the
            // two are restored differently.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set at all.
    std::optional<std::string> old_;
};

constexpr int64_t kMidnightUtc = 1'800'057'600; // 2027-01-16 00:00:00 UTC

struct Reading {
    int64_t at; // seconds after kMidnightUtc
    int64_t forward;
};

// No value means the period has no energy to show, which differs from a measured 0.
struct Expected {
    int64_t start; // seconds after kMidnightUtc
    std::optional<int64_t> forward;
};

TEST(EnergyPeriods, HoursFromTheReadings)
{
    const LocalZone utc("UTC0");
    struct Case {
        const char* what;
        std::optional<int64_t> baseline;
        std::vector<Reading> readings;
        std::vector<Expected> expected; // window: 00:30 to 03:10
    };
    // In the first case the reading at 3599 closes hour 0 with 100025 - 100000 = 25, and the one
    // at 3600 already counts for hour 1. In the fourth, the fall from 5100 to 20 voids hour 1, but
    // its last reading, 30, is the base for hour 2: 45 - 30 = 15. In the last, the reading exactly
    // at the window's end, 11400, still counts.
    const Case cases[] = {
        {"each hour its last reading less the one before",
         100000,
         {{1800, 100010}, {3599, 100025}, {3600, 100030}, {7000, 100100}, {7300, 100101}, {10000, 100150}},
         {{0, 25}, {3600, 75}, {7200, 50}, {10800, std::nullopt}}},
        {"no reading before: from the first one",
         std::nullopt,
         {{1900, 500}, {3000, 520}, {4000, 530}},
         {{0, 20}, {3600, 10}, {7200, std::nullopt}, {10800, std::nullopt}}},
        {"an hour without readings: the next one has its energy",
         1000,
         {{1800, 1010}, {9000, 1090}},
         {{0, 10}, {3600, std::nullopt}, {7200, 80}, {10800, std::nullopt}}},
        {"a counter that went back gives that hour none and starts again",
         5000,
         {{1800, 5040}, {4000, 5100}, {5000, 20}, {6000, 30}, {8000, 45}},
         {{0, 40}, {3600, std::nullopt}, {7200, 15}, {10800, std::nullopt}}},
        {"readings after the window's end are left out",
         0,
         {{1800, 10}, {11400, 20}, {14400, 99}},
         {{0, 10}, {3600, std::nullopt}, {7200, std::nullopt}, {10800, 10}}},
    };
    for (const auto& c : cases) {
        // The window opens at 00:30, but the first period starts at the full hour before it.
        EnergyPeriods periods(Period::Hour, kMidnightUtc + 1800, kMidnightUtc + 11400);
        EXPECT_EQ(periods.FirstStart(), kMidnightUtc) << c.what;
        // Given before any reading; without it the first reading becomes the base.
        if (c.baseline) {
            periods.Baseline(*c.baseline, 0);
        }
        for (const auto& r : c.readings) {
            periods.Add(kMidnightUtc + r.at, r.forward, 7);
        }
        const auto out = periods.Finish();
        ASSERT_EQ(out.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].start, kMidnightUtc + c.expected[i].start) << c.what << ", period " << i;
            EXPECT_EQ(out[i].forward, c.expected[i].forward) << c.what << ", period " << i;
        }
    }
}

// Each block has its own LocalZone, so one zone is put back before the next is set.
TEST(EnergyPeriods, LocalDaysHoursAndMonths)
{
    {
        // Central Europe: 2027-03-28 has 23 hours (02:00 -> 03:00).
        const LocalZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
        const int64_t march27 = 1'806'102'000; // 2027-03-27 00:00 CET = 23:00 UTC the day before
        EXPECT_EQ(page::PeriodStart(Period::Day, march27 + 12 * 3600), march27);
        const int64_t march28 = march27 + 86400;
        EXPECT_EQ(page::NextPeriodStart(Period::Day, march27), march28);
        // Adding a fixed 86400 seconds would land on 01:00 of March 29, not on midnight.
        EXPECT_EQ(page::NextPeriodStart(Period::Day, march28), march28 + 23 * 3600);
        EnergyPeriods days(Period::Day, march27 + 3600, march28 + 23 * 3600 + 60);
        days.Add(march27 + 3600, 100, 0);
        days.Add(march28 + 22 * 3600, 150, 0); // 23:00 local on the short day
        days.Add(march28 + 23 * 3600 + 30, 160, 0);
        const auto out = days.Finish();
        ASSERT_EQ(out.size(), 3u);
        // The day's only reading is also its base, so the result is 0 rather than no value.
        EXPECT_EQ(out[0].forward, 0);
        EXPECT_EQ(out[1].start, march28);
        EXPECT_EQ(out[1].forward, 50);
        EXPECT_EQ(out[2].start, march28 + 23 * 3600);
        EXPECT_EQ(out[2].forward, 10);
    }
    {
        // Months start on their first local midnight: February of 28 days,
        // March of 31 days less the hour of the change.
        const LocalZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
        const int64_t feb1 = 1'801'436'400, mar1 = 1'803'855'600, apr1 = 1'806'530'400;
        EXPECT_EQ(page::PeriodStart(Period::Month, mar1 + 20 * 86400), mar1);
        EXPECT_EQ(page::PeriodStart(Period::Month, mar1), mar1);
        EXPECT_EQ(page::PeriodStart(Period::Month, mar1 - 1), feb1);
        EXPECT_EQ(page::NextPeriodStart(Period::Month, feb1), mar1);
        EXPECT_EQ(page::NextPeriodStart(Period::Month, mar1), apr1);
        // March takes its base from February's last reading: 2000 - 1400 = 600, with the reading
        // one second before April still in March.
        EnergyPeriods months(Period::Month, feb1 + 3600, apr1 + 60);
        months.Add(feb1 + 3600, 1000, 0);
        months.Add(mar1 - 60, 1400, 0);
        months.Add(mar1 + 86400, 1450, 0);
        months.Add(apr1 - 1, 2000, 0);
        months.Add(apr1 + 30, 2001, 0);
        const auto out = months.Finish();
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0].forward, 400);
        EXPECT_EQ(out[1].start, mar1);
        EXPECT_EQ(out[1].forward, 600);
        EXPECT_EQ(out[2].forward, 1);
    }
    {
        // India: hours start at half past in UTC.
        const LocalZone ist("IST-5:30");
        // 00:10 UTC is 05:40 local; that hour began at 05:00, which is 23:30 UTC, 1800 seconds
        // before midnight.
        EXPECT_EQ(page::PeriodStart(Period::Hour, kMidnightUtc + 600), kMidnightUtc - 1800);
        EXPECT_EQ(page::PeriodStart(Period::Hour, kMidnightUtc + 2400), kMidnightUtc + 1800);
        EXPECT_EQ(page::PeriodStart(Period::Day, kMidnightUtc), kMidnightUtc - 5 * 3600 - 1800);
    }
}

} // namespace
