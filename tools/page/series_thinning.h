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
// The samples may come summed up in the history's buckets (a minute, an
// hour): with `alignS` their length, the window's start is put back to a
// bucket start and the thinning buckets are made whole multiples of it, so
// that each stored bucket falls into one thinning bucket and the result is
// the thinning of the records themselves.
//
// Memory does not grow with the samples: one bucket is open at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "history_buckets.h"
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
    // from <= to, limit >= 1, minGapS >= 0, alignS >= 1 (the caller checks them).
    SeriesThinner(int64_t from, int64_t to, int limit, double minGapS, int64_t alignS = 1);

    // Samples in time order; those outside the window are left out.
    void Add(const Sample& s);
    // A stored bucket or record (history_reader.h), in time order with the samples.
    void Add(const hostlib::HistoryBucket& b);
    ThinnedSeries Finish();

    int64_t BucketS() const { return out_.bucketS; }
    int64_t From() const { return out_.from; }

private:
    void Close();
    void Gap(double at);
    // Opens the bucket of a sample at `time`, after a gap point if it is far from the last.
    void Enter(int64_t firstTime, int64_t bucketTime);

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
