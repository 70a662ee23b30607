// Thinning for the plots: few samples come back as they are, a week of 5 s
// samples becomes at most `limit` points that keep every minimum, maximum
// and mean, and a hole in the samples becomes a break in the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "series_thinning.h"

namespace {

using page::Sample;
using page::SeriesThinner;

// Feeds a SeriesThinner samples in time order and compares the points from Finish with figures
// worked out from the input itself. The constructor takes the window, the largest number of points
// and the shortest gap that may break the line; from these follow the bucket width and the real
// gap. At sets the columns of a sample 1000 apart, so a value that lands in the wrong column shows
// up. The tests go from one sample per bucket, through many per bucket, to holes and the edges of
// the window.
Sample At(int64_t t, double v)
{
    Sample s;
    s.time = t;
    for (std::size_t i = 0; i < page::kPlotCount; ++i) {
        s.values[i] = v + static_cast<double>(i) * 1000.0; // each column its own values
    }
    return s;
}

// A slow sine between 225 and 235 with 3.0 added when t divides by 7. At steps of 5 s that is
// every seventh sample, so single high samples sit among lower ones and a thinning that skipped
// samples would lose maxima.
double Wave(int64_t t) { return 230.0 + 5.0 * std::sin(static_cast<double>(t) / 5000.0) + (t % 7 == 0 ? 3.0 : 0.0); }

TEST(SeriesThinning, FewerSamplesThanBucketsComeBackExactly)
{
    const int64_t from = 1'800'000'000;
    SeriesThinner thinner(from, from + 3600, 1000, 15);
    std::vector<Sample> in;
    for (int64_t t = from; t <= from + 3600; t += 5) {
        in.push_back(At(t, 229.8 + static_cast<double>(t % 3) / 10.0));
        thinner.Add(in.back());
    }
    const auto out = thinner.Finish();
    EXPECT_EQ(out.bucketS, 4); // 3601 s in at most 1000 buckets
    // Samples 5 s apart never share a 4 s bucket, so each of them is a point of its own.
    ASSERT_EQ(out.time.size(), in.size());
    EXPECT_EQ(out.samples, static_cast<long>(in.size()));
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out.time[i], static_cast<double>(in[i].time));
        for (std::size_t c = 0; c < page::kPlotCount; ++c) {
            EXPECT_EQ(out.columns[c].min[i], in[i].values[c]);
            EXPECT_EQ(out.columns[c].avg[i], in[i].values[c]); // not divided: exactly the sample
            EXPECT_EQ(out.columns[c].max[i], in[i].values[c]);
        }
    }
}

TEST(SeriesThinning, AWeekOfFiveSecondRoundsKeepsMinimaMaximaAndMeans)
{
    const int64_t from = 1'800'000'000;
    const int64_t to = from + 7 * 86400;
    const int limit = 1000;
    SeriesThinner thinner(from, to, limit, 15);
    std::vector<Sample> in;
    for (int64_t t = from; t <= to; t += 5) {
        in.push_back(At(t, Wave(t)));
        thinner.Add(in.back());
    }
    const auto out = thinner.Finish();
    ASSERT_EQ(in.size(), 120961u);
    EXPECT_EQ(out.samples, static_cast<long>(in.size()));
    // Both ends belong to the window, so it spans 604801 s; over 1000 buckets that is 604.8,
    // rounded up to 605. Each full bucket holds 121 samples.
    EXPECT_EQ(out.bucketS, 605);
    EXPECT_LE(out.time.size(), static_cast<std::size_t>(limit));
    EXPECT_GE(out.time.size(), static_cast<std::size_t>(limit) - 1);

    // Every point is the min, mean and max of the samples in its bucket.
    std::size_t next = 0;
    // Goes through the input once: the first sample not yet used fixes the bucket, and the inner
    // loop takes all samples that fall in it. This works only because the samples are in time
    // order.
    for (std::size_t p = 0; p < out.time.size(); ++p) {
        const int64_t bucket = (in[next].time - from) / out.bucketS;
        double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0, tsum = 0;
        std::size_t n = 0;
        for (; next < in.size() && (in[next].time - from) / out.bucketS == bucket; ++next, ++n) {
            lo = std::min(lo, in[next].values[0]);
            hi = std::max(hi, in[next].values[0]);
            sum += in[next].values[0];
            tsum += static_cast<double>(in[next].time);
        }
        ASSERT_GT(n, 0u);
        EXPECT_EQ(out.columns[0].min[p], lo) << "point " << p;
        EXPECT_EQ(out.columns[0].max[p], hi) << "point " << p;
        // The means are compared with a tolerance because summing in another way may round
        // differently; minimum and maximum are copies of samples and must match exactly.
        EXPECT_NEAR(out.columns[0].avg[p], sum / static_cast<double>(n), 1e-9) << "point " << p;
        EXPECT_NEAR(out.time[p], tsum / static_cast<double>(n), 1e-6) << "point " << p;
        EXPECT_EQ(out.columns[3].max[p], hi + 3000.0); // the columns stay apart
    }
    // No sample is left over, so the points together cover the whole input.
    EXPECT_EQ(next, in.size());
}

TEST(SeriesThinning, AHoleLongerThanTheGapBreaksTheLine)
{
    struct Case {
        const char* what;
        int64_t hole;      // seconds without samples
        double minGapS;
        bool broken;
    };
    // The 60 s hole is longer than the one of 16 s, yet does not break the line, because the gap
    // given for that meter is 180 s.
    const Case cases[] = {
        {"offline for an hour", 3600, 15, true},
        {"one round missed", 10, 15, false},
        {"just over the gap", 16, 15, true},
        {"a slow meter's interval", 60, 180, false},
    };
    for (const auto& c : cases) {
        const int64_t from = 1'800'000'000;
        SeriesThinner thinner(from, from + 10000, 5000, c.minGapS); // 3 s buckets: the gap is max(minGapS, 9 s)
        thinner.Add(At(from + 100, 1));
        thinner.Add(At(from + 105, 2));
        thinner.Add(At(from + 105 + c.hole, 3));
        thinner.Add(At(from + 110 + c.hole, 4));
        const auto out = thinner.Finish();
        // A break adds one point of its own between the four samples.
        ASSERT_EQ(out.time.size(), c.broken ? 5u : 4u) << c.what;
        if (c.broken) {
            EXPECT_TRUE(std::isnan(out.columns[0].avg[2])) << c.what;
            EXPECT_TRUE(std::isnan(out.columns[2].min[2])) << c.what;
            // The break lies midway between the samples around the hole: for 3600 s that is 1800 s
            // after the second sample.
            EXPECT_EQ(out.time[2], static_cast<double>(from + 105) + static_cast<double>(c.hole) / 2) << c.what;
            EXPECT_EQ(out.columns[0].avg[3], 3.0) << c.what;
        }
    }
}

// Both ends of the window are included: 1000 and 2000 stay, 999 and 2001 go. The window is 1001 s
// long, so 10 buckets are 101 s wide and the two samples left fall in the first and the last.
TEST(SeriesThinning, SamplesOutsideTheWindowAreLeftOut)
{
    SeriesThinner thinner(1000, 2000, 10, 5000); // no gap between the two
    thinner.Add(At(999, 1));
    thinner.Add(At(1000, 2));
    thinner.Add(At(2000, 3));
    thinner.Add(At(2001, 4));
    const auto out = thinner.Finish();
    EXPECT_EQ(out.samples, 2);
    ASSERT_EQ(out.time.size(), 2u);
    EXPECT_EQ(out.columns[0].min[0], 2.0);
    EXPECT_EQ(out.columns[0].max[1], 3.0);
}

} // namespace
