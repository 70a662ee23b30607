// The host's history in an SQLite file: one row per stored record (time,
// data id, the record's bytes as a blob). The latest row of a device's data
// id is what a host hands back to that device as its cache at start.
//
// One store may be shared by several threads (the buses of a collector):
// every call takes the store's lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace hostlib {

class HistoryStore {
public:
    // Opens or creates the file and its table. Throws SetupError, also when
    // the file can only be read.
    explicit HistoryStore(const std::string& path);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // False when the row could not be written, with SQLite's reason in
    // `why` (if given) and on standard error.
    bool Append(std::time_t time, uint32_t dataId, const unsigned char* data, unsigned int length,
                std::string* why = nullptr);
    // The record of the latest row of this data id, if any.
    std::optional<std::string> Latest(uint32_t dataId) const;
    long Count() const;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    sqlite3* db_ = nullptr;
    mutable std::mutex mutex_;
};

} // namespace hostlib
