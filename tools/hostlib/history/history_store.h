// The host's history in an SQLite file (layout: history_schema.h): a meter's
// (its data id's) records of each minute in one row for a retention window, and
// buckets of minutes, hours and local days (history_buckets.h) for longer.
// The latest record of a device's data id is what a host hands back to that
// device as its cache at start: the newest raw row, or once the raw rows
// have expired, the last record of the newest bucket.
//
// Writes an SD card can live with: records are queued and written together,
// all meters in one transaction, at most `flushMs` apart (each adding to the
// rows of its minutes, which are written again whole), in WAL mode with a
// sync at every commit. A power cut loses at most the records of the last
// `flushMs` (and the one flush under way); a stopped or killed program never
// leaves a damaged file. Buckets are rolled up in the same transactions, an
// hour at a time once a meter's record of the next hour has come, and
// expired rows deleted then.
//
// Two guards (history_options.h): below a free-space limit records are no
// longer stored one by one while the buckets go on, and a record with an
// implausible time (before the program's build, or well before its meter's
// newest) is not stored. Each is logged when it starts and when it ends.
// A flush that fails is tried again after a back-off, up to a minute, not at
// every flush.
//
// One store may be shared by several threads (the buses of a collector):
// every call takes the store's lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "history_buckets.h"
#include "history_minute_row.h"
#include "history_options.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hostlib {

class HistoryStore {
public:
    // Opens or creates the file and brings it to the current layout. Throws
    // SetupError, also when the file can only be read or is of a newer layout.
    explicit HistoryStore(const std::string& path, HistoryOptions options = {});
    // Writes what is queued.
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Queues one record for the next flush. False (with the reason in `why`,
    // if given) for an empty record, or one the clock guard holds back.
    bool Append(std::time_t time, uint32_t dataId, const unsigned char* data, unsigned int length,
                std::string* why = nullptr);
    // Writes the queue now, in one transaction. False when it could not be
    // written: the records stay queued, and the failure is logged once until
    // a flush succeeds again.
    bool Flush();
    // The record of the latest row of this data id, if any (queued ones too).
    std::optional<std::string> Latest(uint32_t dataId) const;
    // Raw rows stored (after a flush).
    long Count();
    // Records dropped because the queue was full while the file could not be written.
    unsigned long Dropped() const;
    // Flushes that could not write the file (their records stayed queued).
    unsigned long Failures() const { return failures_.load(); }
    const std::string& Path() const { return path_; }

    struct Guards {
        bool rawPaused = false;             // the disk guard holds the records back
        std::optional<uint64_t> freeBytes;  // at the last flush, where known
        unsigned long clockHeld = 0;        // records not stored for the clock
    };
    Guards GuardState() const;

private:
    struct Queued {
        int64_t time;
        uint32_t dataId;
        std::string record;
    };
    // What the store knows of one meter: its newest stored time, and per
    // level the start of the first bucket not rolled up yet (none: from the
    // source's first row).
    struct Meter {
        int64_t newest = INT64_MIN;
        std::array<std::optional<int64_t>, kLevelCount> rolled{};
    };

    void Writer();
    bool WriteLocked(std::vector<Queued>& batch);
    void LoadMeters();
    void RollUp(uint32_t dataId, Meter& m);
    void Expire(uint32_t dataId, const Meter& m);
    void RollLevel(uint32_t dataId, Meter& m, std::size_t level, int64_t until);
    void WriteBucket(const BucketLevel& level, uint32_t dataId, const HistoryBucket& b);
    // A meter's stored minute row (empty if none), and one written back (or deleted when empty).
    MinuteRow ReadMinute(uint32_t dataId, int64_t minute);
    void WriteMinute(const MinuteRow& row);
    // The clock guard: why a record of this time is not stored, "" to store
    // it. Under queueMutex_.
    std::string ClockRefusal(uint32_t dataId, int64_t time);
    // The disk guard, before a flush: pauses or resumes; a resume puts the
    // held records at the front of `batch`.
    void CheckDisk(std::vector<Queued>& batch);

    struct ClockCheck {
        int64_t newest = INT64_MIN;         // the newest time taken
        std::optional<int64_t> behindSince; // the first time held back behind it
    };

    std::string path_;
    HistoryOptions options_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insertBucket_ = nullptr; // prepared once: a roll-up writes many
    mutable std::mutex queueMutex_; // the queue, stop_
    mutable std::mutex dbMutex_;    // the connection, meters_, failing_
    std::condition_variable wake_;
    std::vector<Queued> queue_;
    std::map<uint32_t, Meter> meters_;
    unsigned long dropped_ = 0;
    bool failing_ = false; // the last flush failed (logged once)
    std::atomic<unsigned long> failures_{0};
    // The writer's next try after a failed flush, and its back-off.
    std::chrono::steady_clock::time_point retryAt_{};
    int retryS_ = 0;
    // The disk guard (dbMutex_): the records not stored, per meter, until
    // their hour is rolled up.
    bool rawPaused_ = false;
    std::optional<uint64_t> free_;
    std::map<uint32_t, std::vector<Queued>> held_;
    std::map<uint32_t, int64_t> heldBefore_; // the newest held record done with, for the next gap mark
    // The clock guard (queueMutex_).
    std::map<uint32_t, ClockCheck> clock_;
    std::set<uint32_t> clockHolding_; // meters whose records are held back now
    unsigned long clockHeld_ = 0;
    bool stop_ = false;
    std::thread writer_;
};

} // namespace hostlib
