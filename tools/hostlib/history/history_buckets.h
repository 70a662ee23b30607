// The history's aggregate levels and what one bucket of a meter holds.
//
// A bucket sums up a meter's records of one span of time: the number of
// records, the minimum, sum (for the mean) and maximum of each electrical
// value, the first and last reading of each energy register (so energy per
// hour, day or month stays exact to the meter's integer once the records are
// gone), the longest time between two records that ends in it (its gap mark)
// and its last record (what a device is given back at start once the raw
// records have expired). A raw record is a bucket of one record.
//
// Buckets nest: a minute from records, an hour from minutes, a day from
// hours, and the fold of a bucket's children is exactly the bucket of their
// records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "history_options.h"
#include "register_map.h"

namespace hostlib {

// ---- the values a bucket keeps ------------------------------------------------

enum class BucketKind {
    Spread,  // an electrical value: min, mean (sum) and max
    Counter, // an energy register: first and last reading
};

struct BucketColumn {
    const char* metric; // the register map's metric name
    BucketKind kind;
};

constexpr std::size_t kSpreadCount = 7;
constexpr std::size_t kCounterCount = 3;
// Spread columns first, in this order, then the counters.
extern const BucketColumn kBucketColumns[kSpreadCount + kCounterCount];

// The register-map entry of a numeric metric, and its decimals; null when the
// map has no numeric entry of that name.
const dds::RegisterEntry* NumericEntry(const char* metric, int* decimals = nullptr);
// The meter's integer of a numeric entry, from a whole record.
int64_t RawValue(const dds::RegisterEntry& entry, const unsigned char* record);
// The index of a metric among the spread columns or among the counters; -1 if none.
int SpreadIndex(const char* metric);
int CounterIndex(const char* metric);

// Which values of a stored bucket a read fills (history_reader.h); the others
// stay zero. Its start, count and times are always read. A reader that asks
// for fewer columns steps through fewer: the page's plot needs 12 of the 27
// value columns, its energy 4.
struct BucketFields {
    uint32_t spread = ~0u;  // bit i: kBucketColumns[i]'s min, sum and max
    uint32_t counter = ~0u; // bit i: the i-th counter's first and last
    bool gap = true;        // the gap mark (max_gap_s)
    bool record = true;     // the bucket's last record

    bool Spread(std::size_t i) const { return ((spread >> i) & 1u) != 0; }
    bool Counter(std::size_t i) const { return ((counter >> i) & 1u) != 0; }
};

// ---- the levels ---------------------------------------------------------------

enum class BucketAlign {
    Epoch,    // whole multiples of its seconds since the epoch
    LocalDay, // local midnight to local midnight (23 or 25 hours at a clock change)
};

struct BucketLevel {
    const char* name; // "minute", "5-minute", "hour", "4-hour", "day": in the export and the settings keys
    int seconds;      // nominal length; the key of its rows
    BucketAlign align;
    int source;       // the level it is rolled up from; -1: the raw records
};

// Finest first: each level is rolled up from a finer one (the first from the
// raw records); each nests in its source (days in minutes: local days start
// on a whole minute in every time zone).
extern const BucketLevel kBucketLevels[kLevelCount];

// The start of the bucket of `level` that holds `time`, and of the one after.
int64_t BucketStart(const BucketLevel& level, int64_t time);
int64_t NextBucketStart(const BucketLevel& level, int64_t start);
// The level of that name, or null.
const BucketLevel* FindLevel(const char* name);

// ---- one bucket -----------------------------------------------------------------

struct HistoryBucket {
    int64_t start = 0;   // the bucket's start (a raw record: its time)
    int levelSeconds = 0; // 0: a raw record
    long count = 0;
    int64_t firstTime = 0, lastTime = 0;
    int64_t timeSum = 0;  // sum of (record time - start), for the mean time
    int64_t maxGapS = 0;  // longest time between two records ending in the bucket; 0 for the first record ever
    std::array<int64_t, kSpreadCount> min{}, sum{}, max{};
    std::array<int64_t, kCounterCount> first{}, last{};
    std::vector<unsigned char> record; // the bucket's last record

    // Adds one whole record (time order); `previous` is the time of the
    // record before it, or a negative number for none. False (and nothing
    // added) when `length` is not the record's size.
    bool Take(int64_t time, const unsigned char* data, std::size_t length, int64_t previous);
    // Adds a whole child bucket (time order).
    void Fold(const HistoryBucket& child);
    bool Empty() const { return count == 0; }
};

} // namespace hostlib
