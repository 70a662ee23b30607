// The host's history in an SQLite file: one row per stored record (time,
// data id, the record's bytes as a blob). The latest row is what a host
// hands back to the device as its cache at start.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

struct sqlite3;

namespace hostlib {

class HistoryStore {
public:
    // Opens or creates the file and its table. Throws SetupError.
    explicit HistoryStore(const std::string& path);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // False (with the reason on standard error) when the row could not be written.
    bool Append(std::time_t time, uint32_t dataId, const unsigned char* data, unsigned int length);
    // The record of the latest row, if any.
    std::optional<std::string> Latest() const;
    long Count() const;

private:
    std::string path_;
    sqlite3* db_ = nullptr;
};

} // namespace hostlib
