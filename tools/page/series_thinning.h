// Thinning a meter's samples for a plot: the window is cut into at most
// `limit` buckets of whole seconds, and each bucket that holds samples
// becomes one point with the mean time and, per plotted value, the minimum,
// the mean and the maximum. A bucket of one sample is that sample, exactly,
// so a window with fewer samples than buckets comes back unthinned.
//
// Where two samples in a row lie further apart than the gap (a meter that
// was offline, a collector that was stopped), a point with no values goes
// between them, so the plot breaks its line there instead of bridging it.
// The gap is the larger of `minGapS` and three buckets.
//
// Memory does not grow with the samples: one bucket is open at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "record_sample.h"

namespace page {

struct ThinnedColumn {
    std::vector<double> min, avg, max; // NaN at a gap point
};

struct ThinnedSeries {
    int64_t from = 0, to = 0;
    int64_t bucketS = 1;
    double gapS = 0;
    long samples = 0;         // samples taken
    std::vector<double> time; // per point: the mean time of its samples (seconds since the epoch)
    std::vector<ThinnedColumn> columns; // kPlotCount, in kPlotMetrics order
};

class SeriesThinner {
public:
    // from <= to, limit >= 1, minGapS >= 0 (the caller checks them).
    SeriesThinner(int64_t from, int64_t to, int limit, double minGapS);

    // Samples in time order; those outside the window are left out.
    void Add(const Sample& s);
    ThinnedSeries Finish();

    int64_t BucketS() const { return out_.bucketS; }

private:
    void Close();
    void Gap(double at);

    ThinnedSeries out_;
    int64_t bucket_ = -1; // index of the open bucket; -1: none
    long count_ = 0;
    double timeSum_ = 0; // seconds after the window's start
    double sum_[kPlotCount] = {};
    double min_[kPlotCount] = {};
    double max_[kPlotCount] = {};
    bool any_ = false; // a sample has been taken
    int64_t last_ = 0; // the time of the last sample
};

} // namespace page
