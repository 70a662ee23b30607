/*
 * Reduces a time-ordered stream of samples or stored buckets to plot points in one pass. The
 * constructor fixes the window's start, the bucket length and the gap. Both forms of Add go
 * through Enter, which closes the open bucket when the new input belongs to another one, and then
 * add to the running sums, minima and maxima. Close turns these into a point, and Finish closes
 * the last bucket and hands the series over.
 */
#include "series_thinning.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "exact_values.h"

namespace page {

namespace {

int64_t FloorTo(int64_t v, int64_t step)
{
    // Division truncates toward zero, so a negative time needs one step more: -5 with step 4 gives
    // q = -1, and as -4 is above -5 the result is -8.
    const int64_t q = v / step;
    return (q * step > v ? q - 1 : q) * step;
}

// The plotted columns among the buckets' electrical values, and their scales.
struct BucketColumns {
    int index[kPlotCount] = {};
    double scale[kPlotCount] = {};
    BucketColumns()
    {
        for (std::size_t i = 0; i < kPlotCount; ++i) {
            index[i] = hostlib::SpreadIndex(kPlotMetrics[i].metric);
            scale[i] = hostlib::Power10(PlotDecimals(i));
        }
    }
};

const BucketColumns& TheBucketColumns()
{
    static const BucketColumns columns;
    return columns;
}

} // namespace

SeriesThinner::SeriesThinner(int64_t from, int64_t to, int limit, double minGapS, int64_t alignS)
{
    alignS = std::max<int64_t>(1, alignS);
    out_.from = FloorTo(from, alignS);
    out_.to = to;
    const int64_t span = to - out_.from + 1; // whole seconds, both ends included
    const int64_t buckets = limit < 1 ? 1 : limit;
    // Rounded up, so that `limit` buckets cover the window: 100 seconds at limit 30 give 129 / 30
    // = 4 seconds. The next line rounds up again to whole alignments, so with alignS 60 the 4
    // becomes 60.
    out_.bucketS = std::max<int64_t>(1, (span + buckets - 1) / buckets);
    out_.bucketS = (out_.bucketS + alignS - 1) / alignS * alignS;
    out_.gapS = std::max(minGapS, 3.0 * static_cast<double>(out_.bucketS));
    out_.columns.resize(kPlotCount);
}

void SeriesThinner::Gap(double at)
{
    // Each column gets an entry here too, which keeps its vectors as long as `time`.
    const double none = std::numeric_limits<double>::quiet_NaN();
    out_.time.push_back(at);
    for (auto& c : out_.columns) {
        c.min.push_back(none);
        c.avg.push_back(none);
        c.max.push_back(none);
    }
}

void SeriesThinner::Close()
{
    // Enter may close twice in a row around a gap; the second call finds nothing and adds no
    // point.
    if (count_ == 0) {
        return;
    }
    const double n = static_cast<double>(count_);
    out_.time.push_back(static_cast<double>(out_.from) + timeSum_ / n);
    for (std::size_t i = 0; i < kPlotCount; ++i) {
        auto& c = out_.columns[i];
        c.min.push_back(min_[i]);
        // One sample keeps its exact value (no division, no rounding).
        c.avg.push_back(count_ == 1 ? sum_[i] : sum_[i] / n);
        c.max.push_back(max_[i]);
    }
    // The sums and extremes stay stale here; a count of 0 tells Add to start them afresh.
    count_ = 0;
    timeSum_ = 0;
}

void SeriesThinner::Enter(int64_t firstTime, int64_t bucketTime)
{
    if (!any_) {
        // A point per thinning bucket, now and then a gap point: room for
        // them at the first sample, up to a bound where samples may be few.
        const int64_t buckets = (out_.to - out_.from) / out_.bucketS + 1;
        const auto points = static_cast<std::size_t>(std::min<int64_t>(buckets, 2048));
        out_.time.reserve(points);
        for (auto& c : out_.columns) {
            c.min.reserve(points);
            c.avg.reserve(points);
            c.max.reserve(points);
        }
    }
    // The distance runs from the last sample taken to the first one of the new input, not between
    // bucket starts, so a partly filled stored bucket does not hide a gap.
    if (any_ && static_cast<double>(firstTime - last_) > out_.gapS) {
        Close();
        Gap((static_cast<double>(last_) + static_cast<double>(firstTime)) / 2.0);
        bucket_ = -1;
    }
    const int64_t bucket = (bucketTime - out_.from) / out_.bucketS;
    if (bucket != bucket_) {
        Close();
        bucket_ = bucket;
    }
}

void SeriesThinner::Add(const hostlib::HistoryBucket& b)
{
    if (b.count == 0 || b.start < out_.from || b.start > out_.to) {
        return;
    }
    Enter(b.firstTime, b.start);
    const BucketColumns& c = TheBucketColumns();
    for (std::size_t i = 0; i < kPlotCount; ++i) {
        const auto k = static_cast<std::size_t>(c.index[i]);
        const double lo = static_cast<double>(b.min[k]) / c.scale[i];
        const double hi = static_cast<double>(b.max[k]) / c.scale[i];
        if (count_ == 0) {
            sum_[i] = 0;
            min_[i] = lo;
            max_[i] = hi;
        }
        sum_[i] += static_cast<double>(b.sum[k]) / c.scale[i];
        min_[i] = std::min(min_[i], lo);
        max_[i] = std::max(max_[i], hi);
    }
    // b.timeSum counts from the bucket's own start, so each of its samples is moved by the
    // distance to the window's start. Samples 0, 20 and 40 seconds into a bucket that starts at
    // 120 give 60 + 3 * 120 = 420, a mean of 140.
    timeSum_ += static_cast<double>(b.timeSum) + static_cast<double>(b.count) * static_cast<double>(b.start - out_.from);
    count_ += b.count;
    out_.samples += b.count;
    any_ = true;
    last_ = b.lastTime;
}

void SeriesThinner::Add(const Sample& s)
{
    if (s.time < out_.from || s.time > out_.to) {
        return;
    }
    Enter(s.time, s.time);
    if (count_ == 0) {
        for (std::size_t i = 0; i < kPlotCount; ++i) {
            sum_[i] = 0;
            min_[i] = s.values[i];
            max_[i] = s.values[i];
        }
    }
    for (std::size_t i = 0; i < kPlotCount; ++i) {
        sum_[i] += s.values[i];
        min_[i] = std::min(min_[i], s.values[i]);
        max_[i] = std::max(max_[i], s.values[i]);
    }
    timeSum_ += static_cast<double>(s.time - out_.from);
    ++count_;
    ++out_.samples;
    any_ = true;
    last_ = s.time;
}

ThinnedSeries SeriesThinner::Finish()
{
    Close();
    bucket_ = -1;
    // The vectors are moved out and the running state is not reset for another series, so this is
    // the last call on a thinner.
    return std::move(out_);
}

} // namespace page
