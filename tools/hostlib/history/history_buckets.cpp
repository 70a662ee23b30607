/*
 * Rolls a meter's records up into buckets of time. Take turns a record into a bucket of one and
 * hands it to Fold, the same step that merges a finer bucket into a coarser one, so both paths add
 * up alike. BucketStart and NextBucketStart give the bounds. The bucket's start must be set before
 * anything is added, because timeSum is measured from it, and additions must come in time order,
 * because Fold takes first and last readings by arrival.
 */
#include "history_buckets.h"

#include <algorithm>
#include <cstring>

#include "dds3366d_data.h"
#include "exact_values.h"
#include "register_decode.h"

namespace hostlib {

const BucketColumn kBucketColumns[kSpreadCount + kCounterCount] = {
    {"voltage", BucketKind::Spread},
    {"current", BucketKind::Spread},
    {"active_power", BucketKind::Spread},
    {"power_factor", BucketKind::Spread},
    {"frequency", BucketKind::Spread},
    {"reactive_power", BucketKind::Spread},
    {"apparent_power", BucketKind::Spread},
    {"combined_active_energy", BucketKind::Counter},
    {"forward_active_energy", BucketKind::Counter},
    {"reverse_active_energy", BucketKind::Counter},
};

// Days come from minutes, which nest in local days in every time zone
// (hours do not where the offset has half hours). Their retention:
// history_options.h.
const BucketLevel kBucketLevels[kLevelCount] = {
    {"minute", 60, BucketAlign::Epoch, -1},
    {"5-minute", 300, BucketAlign::Epoch, 0},
    {"hour", 3600, BucketAlign::Epoch, 0},
    {"4-hour", 14400, BucketAlign::Epoch, 2},
    {"day", 86400, BucketAlign::LocalDay, 0},
};

namespace {

// The register-map entries by bucket column, looked up once. Take dereferences each of them, so
// every metric in kBucketColumns needs a numeric entry in the map.
struct Entries {
    const dds::RegisterEntry* entry[kSpreadCount + kCounterCount] = {};
    Entries()
    {
        for (std::size_t i = 0; i < kSpreadCount + kCounterCount; ++i) {
            entry[i] = NumericEntry(kBucketColumns[i].metric);
        }
    }
};

const Entries& TheEntries()
{
    static const Entries entries;
    return entries;
}

int64_t LocalMidnight(int64_t time)
{
    const auto t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // -1 makes mktime work out whether summer time holds at midnight itself; the flag from
    // localtime_r belongs to `time`, and on the day of a clock change the two can differ.
    local.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&local));
}

// Division truncates towards zero, so a negative time needs one step down: -1 with step 60 gives q
// = 0, and as 0 > -1 the result is -60, not 0.
int64_t FloorTo(int64_t time, int64_t step)
{
    const int64_t q = time / step;
    return (q * step > time ? q - 1 : q) * step;
}

} // namespace

const dds::RegisterEntry* NumericEntry(const char* metric, int* decimals)
{
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const dds::RegisterEntry& e = dds::kRegisterMap[i];
        if (dds::KindOf(e.decode).scaled && std::strcmp(e.metric, metric) == 0) {
            if (decimals != nullptr) {
                *decimals = DecimalsOf(e.divisor);
            }
            return &e;
        }
    }
    return nullptr;
}

int64_t RawValue(const dds::RegisterEntry& e, const unsigned char* record) { return dds::RawNumber(e, record); }

int SpreadIndex(const char* metric)
{
    for (std::size_t i = 0; i < kSpreadCount; ++i) {
        if (std::strcmp(kBucketColumns[i].metric, metric) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int CounterIndex(const char* metric)
{
    for (std::size_t i = 0; i < kCounterCount; ++i) {
        if (std::strcmp(kBucketColumns[kSpreadCount + i].metric, metric) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int64_t BucketStart(const BucketLevel& level, int64_t time)
{
    return level.align == BucketAlign::LocalDay ? LocalMidnight(time) : FloorTo(time, level.seconds);
}

// For local days, 26 hours from a midnight outlasts a 25-hour day, yet after a 23-hour one it is
// only three hours into the next, so no day is skipped.
int64_t NextBucketStart(const BucketLevel& level, int64_t start)
{
    if (level.align == BucketAlign::Epoch) {
        return start + level.seconds;
    }
    // Past the next midnight whatever the day's length, then back to it.
    return LocalMidnight(start + 26 * 3600);
}

const BucketLevel* FindLevel(const char* name)
{
    for (const auto& level : kBucketLevels) {
        if (std::strcmp(level.name, name) == 0) {
            return &level;
        }
    }
    return nullptr;
}

bool HistoryBucket::Take(int64_t time, const unsigned char* data, std::size_t length, int64_t previous)
{
    if (data == nullptr || length != sizeof(dds3366d_Data_t)) {
        return false;
    }
    HistoryBucket one;
    one.start = time;
    one.count = 1;
    one.firstTime = one.lastTime = time;
    one.maxGapS = previous < 0 ? 0 : time - previous;
    const Entries& e = TheEntries();
    for (std::size_t i = 0; i < kSpreadCount; ++i) {
        one.min[i] = one.sum[i] = one.max[i] = RawValue(*e.entry[i], data);
    }
    for (std::size_t i = 0; i < kCounterCount; ++i) {
        one.first[i] = one.last[i] = RawValue(*e.entry[kSpreadCount + i], data);
    }
    // `one` carries no record bytes, so Fold leaves `record` empty and the bytes are filled in
    // afterwards.
    Fold(one);
    record.assign(data, data + length); // into the capacity it has: a reader reuses its bucket
    return true;
}

void HistoryBucket::Fold(const HistoryBucket& child)
{
    if (child.count == 0) {
        return;
    }
    if (count == 0) {
        // The first child supplies everything but the identity of this bucket, its start and
        // level.
        const int64_t keepStart = start;
        const int keepLevel = levelSeconds;
        *this = child;
        start = keepStart;
        levelSeconds = keepLevel;
        // Moves the child's offsets to this bucket's start. Records at 3670 and 3700 in the minute
        // from 3660 have timeSum 10 + 40 = 50; in the hour from 3600 that becomes 50 + 2 * 60 =
        // 170, which is 70 + 100.
        timeSum = child.timeSum + child.count * (child.start - start);
        return;
    }
    timeSum += child.timeSum + child.count * (child.start - start);
    count += child.count;
    lastTime = child.lastTime;
    maxGapS = std::max(maxGapS, child.maxGapS);
    for (std::size_t i = 0; i < kSpreadCount; ++i) {
        min[i] = std::min(min[i], child.min[i]);
        sum[i] += child.sum[i];
        max[i] = std::max(max[i], child.max[i]);
    }
    last = child.last;
    record = child.record;
}

} // namespace hostlib
