// The host's history in an SQLite file (layout: history_schema.h): one row
// per stored record of a meter (its data id) for a retention window, and
// buckets of minutes, hours and local days (history_buckets.h) for longer.
// The latest record of a device's data id is what a host hands back to that
// device as its cache at start: the newest raw row, or once the raw rows
// have expired, the last record of the newest bucket.
//
// Writes an SD card can live with: records are queued and written together,
// all meters in one transaction, at most `flushMs` apart, in WAL mode with a
// sync at every commit. A power cut loses at most the records of the last
// `flushMs` (and the one flush under way); a stopped or killed program never
// leaves a damaged file. Buckets are rolled up in the same transactions, an
// hour at a time once a meter's record of the next hour has come, and
// expired rows deleted then.
//
// One store may be shared by several threads (the buses of a collector):
// every call takes the store's lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history_buckets.h"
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
    // if given) only for an empty record.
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
    bool stop_ = false;
    std::thread writer_;
};

} // namespace hostlib
