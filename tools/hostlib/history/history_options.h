// How long the history keeps what, and how often it writes: the store's
// settings (history_store.h), set from the collector's configuration.
#pragma once

#include <array>
#include <cstddef>

namespace hostlib {

// The bucket levels: minute, hour, day (history_buckets.h).
constexpr std::size_t kLevelCount = 3;

struct HistoryOptions {
    // Every record, a month: the page's windows up to 31 days and an export
    // of any day of the last month, record by record.
    int rawKeepDays = 31;
    // Per level, finest first; 0: for ever. Minutes serve the page's plots of
    // days to weeks (a week at 1000 points is 605 s per point) and are kept a
    // quarter; hours serve a year's plot and energy per hour for ten years;
    // local days keep energy per day and month for ever at 365 rows a year.
    std::array<int, kLevelCount> keepDays{92, 3660, 0};
    int flushMs = 1000; // 0: no writer thread, only Flush() writes (fills, tests)
    // WAL: a commit appends to the log, readers do not stop the writer. Off
    // (a rollback journal), the file needs no -shm beside it: a probe's short
    // run that writes every record at once.
    bool wal = true;
    // Records waiting while the file cannot be written; the oldest go beyond it.
    std::size_t maxQueued = 100000;
};

} // namespace hostlib
