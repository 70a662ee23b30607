// Reading a history file (history_store.h) without changing it: the raw
// rows of one data id or all, from a time on; the buckets of one level; and
// a meter's window read from the coarsest buckets that are complete and the
// raw rows after them. The file is opened read-only, so a reader beside a
// running host is safe and a missing file is an error instead of an empty
// new one. Files of layouts 0 and 1 (history_schema.h) are read as they
// are; one half way from 1 to 2 is refused until the store has finished it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "history_buckets.h"

struct sqlite3;
struct sqlite3_context;
struct sqlite3_stmt;
struct sqlite3_value;

namespace hostlib {

struct HistoryRow {
    std::time_t time = 0; // seconds since the epoch, as the host stored it
    uint32_t dataId = 0;
    std::vector<unsigned char> record;
};

class HistoryReader {
public:
    // Throws SetupError naming the file (and the working directory when the
    // path is relative and the file is missing), when it holds no history,
    // or when its layout is newer than this program's.
    explicit HistoryReader(const std::string& path);
    ~HistoryReader();
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    // Each raw row by time (of one data id, or all in storing order), of
    // `dataId` if given, with time >= `since` if given. Throws SetupError
    // when the file cannot be read to its end.
    void ForEach(std::optional<uint32_t> dataId, std::optional<std::time_t> since,
                 const std::function<void(const HistoryRow&)>& row) const;

    // Each bucket of `level` (data id, then start), of `dataId` if given,
    // starting at or after `since` if given.
    void ForEachBucket(const BucketLevel& level, std::optional<uint32_t> dataId, std::optional<std::time_t> since,
                       const std::function<void(uint32_t dataId, const HistoryBucket&)>& bucket) const;

    // One meter's records from `from` to `to` in time order, as buckets:
    // those of `coarsest` (an index into kBucketLevels; -1: raw rows only)
    // that are complete, then finer ones down to its source levels, then the
    // raw rows after the last complete bucket. `from` should be a start of
    // `coarsest`'s buckets. The buckets hold the values of `fields` (a raw
    // row: all of them), their records are left empty (a raw row's is
    // there). Returns the number of buckets visited.
    long Window(uint32_t dataId, int64_t from, int64_t to, int coarsest, const BucketFields& fields,
                const std::function<void(const HistoryBucket&)>& visit) const;
    // The meter's last raw record before `time`, or else the last bucket
    // that ended before it.
    std::optional<HistoryBucket> Before(uint32_t dataId, int64_t time) const;

    const std::string& Path() const { return path_; }

private:
    class Query;
    struct Fold;
    // The aggregate function that hands a query's buckets to fold_ (history_reader.cpp).
    static void FoldStep(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    // The reader's statement of `sql`; null while that one is stepping.
    sqlite3_stmt* Prepared(const std::string& sql) const;

    std::string path_;
    sqlite3* db_ = nullptr;
    int version_ = 0;
    mutable std::map<std::string, sqlite3_stmt*> prepared_; // by their text
    mutable Fold* fold_ = nullptr; // the level being read by Window
};

} // namespace hostlib
