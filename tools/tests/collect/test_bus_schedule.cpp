// The bus schedule: which meter is polled next, when, and how a meter that
// keeps failing is polled less often and marked offline and online.
#include <gtest/gtest.h>

#include <vector>

#include "bus_schedule.h"

namespace {

using collect::BusSchedule;
using collect::PollPolicy;
using collect::SteadyClock;
using collect::Transition;

const SteadyClock::time_point t0{};

SteadyClock::time_point At(double s)
{
    return t0 + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
}

double Seconds(SteadyClock::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

TEST(BusSchedule, MeetersDueTogetherGoInListedOrderAndThenInTurn)
{
    BusSchedule s({{0, 300, 3}, {0, 300, 3}, {0, 300, 3}}, t0);
    std::vector<std::size_t> order;
    double now = 0;
    for (int i = 0; i < 7; ++i) {
        const std::size_t m = s.Next();
        order.push_back(m);
        now += 0.5;
        s.Completed(m, At(now));
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0}));
}

TEST(BusSchedule, RoundsStartAnIntervalApartAndTheEarliestDueGoesFirst)
{
    BusSchedule s({{10, 300, 3}, {4, 300, 3}}, t0);
    ASSERT_EQ(s.Next(), 0u);
    s.Completed(0, At(0.5));
    ASSERT_EQ(s.Next(), 1u);
    s.Completed(1, At(1.0)); // meter 1 started late; its grid stays at 0, 4, 8
    EXPECT_DOUBLE_EQ(Seconds(s.Due(0)), 10.0);
    EXPECT_DOUBLE_EQ(Seconds(s.Due(1)), 4.0);
    EXPECT_EQ(s.Next(), 1u);
    s.Completed(1, At(4.5));
    EXPECT_DOUBLE_EQ(Seconds(s.Due(1)), 8.0);
}

TEST(BusSchedule, ALateMeterIsDueWhenItsRoundEndsWithoutCatchingUp)
{
    BusSchedule s({{1, 300, 3}}, t0);
    s.Completed(0, At(3.7)); // the round overran three intervals
    EXPECT_DOUBLE_EQ(Seconds(s.Due(0)), 3.7);
    s.Completed(0, At(4.0));
    EXPECT_DOUBLE_EQ(Seconds(s.Due(0)), 4.7);
}

// The period after each failure in a row, and the transition it reports.
struct BackoffCase {
    const char* name;
    PollPolicy policy;
    std::vector<double> periods;      // after failures 1, 2, ...
    std::vector<Transition> transitions;
};

class BackoffTable : public testing::TestWithParam<BackoffCase> {};

TEST_P(BackoffTable, PeriodGrowsFromTheOfflineThresholdUpToTheCap)
{
    const BackoffCase& c = GetParam();
    BusSchedule s({c.policy}, t0);
    double now = 0;
    for (std::size_t i = 0; i < c.periods.size(); ++i) {
        now = Seconds(s.Due(0)) + 0.25;
        const Transition t = s.Failed(0, At(now));
        EXPECT_EQ(t, c.transitions[i]) << "failure " << i + 1;
        EXPECT_DOUBLE_EQ(s.Period(0), c.periods[i]) << "failure " << i + 1;
        EXPECT_EQ(s.Online(0), i + 1 < static_cast<std::size_t>(c.policy.offlineAfter)) << "failure " << i + 1;
    }
    // One good round: online at once, back at its own interval.
    now = Seconds(s.Due(0)) + 0.25;
    EXPECT_EQ(s.Completed(0, At(now)), Transition::Online);
    EXPECT_TRUE(s.Online(0));
    EXPECT_EQ(s.FailuresInARow(0), 0);
    EXPECT_DOUBLE_EQ(s.Period(0), c.policy.interval);
    EXPECT_EQ(s.Completed(0, At(now + 100)), Transition::None);
}

constexpr Transition N = Transition::None;
constexpr Transition Off = Transition::Offline;

INSTANTIATE_TEST_SUITE_P(
    Cases, BackoffTable,
    testing::Values(BackoffCase{"BackToBack", {0, 10, 3}, {0, 0, 2, 4, 8, 10, 10}, {N, N, Off, N, N, N, N}},
                    BackoffCase{"Minute", {60, 300, 3}, {60, 60, 120, 240, 300, 300}, {N, N, Off, N, N, N}},
                    BackoffCase{"OfflineAtOnce", {5, 300, 1}, {10, 20, 40}, {Off, N, N}},
                    BackoffCase{"CapBelowInterval", {600, 300, 2}, {600, 600, 600}, {N, Off, N}}),
    [](const testing::TestParamInfo<BackoffCase>& info) { return std::string(info.param.name); });

TEST(BusSchedule, ABackedOffMeterWaitsItsPeriodFromItsDueTime)
{
    BusSchedule s({{0, 300, 2}}, t0);
    s.Failed(0, At(1.0));
    s.Failed(0, At(2.0)); // offline: period 2 s from its due time (1.0), not before the round ended
    EXPECT_DOUBLE_EQ(Seconds(s.Due(0)), 3.0);
    s.Failed(0, At(3.5));
    EXPECT_DOUBLE_EQ(Seconds(s.Due(0)), 7.0);
}

// A bus in simulated time: three meters whose rounds take 0.47 s and one
// dead meter whose failed rounds take 1.0 s (0.5 s once offline, when it gets
// no retries). Over ten minutes the dead meter takes a small share of the
// line, and the others share the rest evenly.
TEST(BusSchedule, ADeadMeterTakesLittleOfTheLine)
{
    BusSchedule s({{0, 300, 3}, {0, 300, 3}, {0, 300, 3}, {0, 300, 3}}, t0);
    const std::size_t dead = 1;
    std::vector<int> rounds(4, 0);
    double now = 0;
    double deadTime = 0;
    while (now < 600) {
        const std::size_t m = s.Next();
        now = std::max(now, Seconds(s.Due(m)));
        ++rounds[m];
        if (m == dead) {
            const double d = s.Online(m) ? 1.0 : 0.5;
            now += d;
            deadTime += d;
            s.Failed(m, At(now));
        } else {
            now += 0.47;
            s.Completed(m, At(now));
        }
    }
    EXPECT_LT(deadTime / now, 0.02);
    EXPECT_FALSE(s.Online(dead));
    for (std::size_t m : {0u, 2u, 3u}) {
        EXPECT_NEAR(rounds[m], now / 0.47 / 3, 20) << "meter " << m;
    }
}

} // namespace
