// Reading a history file (history_store.h) without changing it: the rows in
// the order they were stored, of one data id or all, from a time on. The
// file is opened read-only, so a reader beside a running host is safe and a
// missing file is an error instead of an empty new one.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace hostlib {

struct HistoryRow {
    int64_t id = 0;
    std::time_t time = 0; // seconds since the epoch, as the host stored it
    uint32_t dataId = 0;
    std::vector<unsigned char> record;
};

class HistoryReader {
public:
    // Throws SetupError naming the file (and the working directory when the
    // path is relative and the file is missing), or when it holds no history.
    explicit HistoryReader(const std::string& path);
    ~HistoryReader();
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    // Each row in storing order, of `dataId` if given, with time >= `since`
    // if given. Throws SetupError when the file cannot be read to its end.
    void ForEach(std::optional<uint32_t> dataId, std::optional<std::time_t> since,
                 const std::function<void(const HistoryRow&)>& row) const;

private:
    std::string path_;
    sqlite3* db_ = nullptr;
};

} // namespace hostlib
