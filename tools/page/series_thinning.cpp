#include "series_thinning.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace page {

SeriesThinner::SeriesThinner(int64_t from, int64_t to, int limit, double minGapS)
{
    out_.from = from;
    out_.to = to;
    const int64_t span = to - from + 1; // whole seconds, both ends included
    const int64_t buckets = limit < 1 ? 1 : limit;
    out_.bucketS = std::max<int64_t>(1, (span + buckets - 1) / buckets);
    out_.gapS = std::max(minGapS, 3.0 * static_cast<double>(out_.bucketS));
    out_.columns.resize(kPlotCount);
}

void SeriesThinner::Gap(double at)
{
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
    count_ = 0;
    timeSum_ = 0;
}

void SeriesThinner::Add(const Sample& s)
{
    if (s.time < out_.from || s.time > out_.to) {
        return;
    }
    if (any_ && static_cast<double>(s.time - last_) > out_.gapS) {
        Close();
        Gap((static_cast<double>(last_) + static_cast<double>(s.time)) / 2.0);
        bucket_ = -1;
    }
    const int64_t bucket = (s.time - out_.from) / out_.bucketS;
    if (bucket != bucket_) {
        Close();
        bucket_ = bucket;
    }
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
    return std::move(out_);
}

} // namespace page
