// How long the history keeps what, and how often it writes: the store's
// settings (history_store.h), set from the collector's configuration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace hostlib {

// The bucket levels: minute, 5-minute, hour, 4-hour, day (history_buckets.h).
constexpr std::size_t kLevelCount = 5;
constexpr std::size_t kHourLevel = 2;

struct HistoryOptions {
    // Every record, a month: the page's windows up to 31 days and an export
    // of any day of the last month, record by record.
    int rawKeepDays = 31;
    // Per level, finest first; 0: for ever. Minutes are kept a quarter, for
    // exports and energy per minute; 5-minute buckets serve the page's plots
    // of a week and a month (a week at 1000 points is 605 s a point: 2016
    // buckets to read instead of 10080 minutes) and are kept 35 days; hours
    // serve energy per hour for ten years, and 4-hour buckets a year's plot
    // (2190 buckets instead of 8760 hours) as long; local days keep energy
    // per day and month for ever at 365 rows a year.
    std::array<int, kLevelCount> keepDays{92, 35, 3660, 3660, 0};
    int flushMs = 1000; // 0: no writer thread, only Flush() writes (fills, tests)
    // WAL: a commit appends to the log, readers do not stop the writer. Off
    // (a rollback journal), the file needs no -shm beside it: a probe's short
    // run that writes every record at once.
    bool wal = true;
    // Records waiting while the file cannot be written; the oldest go beyond it.
    std::size_t maxQueued = 100000;

    // The disk guard: below this many bytes free on the history's file
    // system, records are no longer stored one by one while the buckets go
    // on (from the records of the hour under way, held in memory); they are
    // stored again once a tenth more is free. 0: no guard.
    uint64_t minFreeBytes = 0;
    // Free bytes on the file system of a path; none when it cannot be told.
    // Empty: statvfs. A seam for the tests.
    std::function<std::optional<uint64_t>(const std::string&)> freeBytes;

    // The clock guard. No record is stored with a time before `notBefore`
    // (the program's build: a unit without a real-time clock starts at 1970
    // until NTP has set it; 0: no bound), nor more than `clockBackS` before
    // its meter's newest (a clock set back). A clock that has stayed behind
    // for `clockTrustS` of its own time is taken as right: the newest record
    // came from a clock that ran ahead.
    int64_t notBefore = 0;
    int clockBackS = 300;
    int clockTrustS = 3600;
};

} // namespace hostlib
