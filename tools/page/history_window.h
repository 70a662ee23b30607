// The live page's window on one meter's rows in the collector's SQLite history
// (hostlib/history/history_store.h: time, data_id, record) for the page. Each
// call opens the file read-only for itself, so the HTTP threads never share
// a connection with the polling threads, and waits up to a moment when a
// round is being stored. Rows come by time through the (data_id, time)
// index that the store creates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace page {

// The history could not be read (missing file, locked too long, damaged):
// SQLite's reason in one line.
struct HistoryWindowError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One stored row: its time and the record's bytes (valid during the call).
using RowVisitor = std::function<void(int64_t time, const unsigned char* record, std::size_t length)>;

class HistoryWindow {
public:
    explicit HistoryWindow(std::string path) : path_(std::move(path)) {}

    // Every row of `dataId` with from <= time <= to, by time (rows of one
    // second in the order stored). Returns the number of rows.
    long Rows(uint32_t dataId, int64_t from, int64_t to, const RowVisitor& visit) const;
    // The last row of `dataId` before `time`, if any; false when none.
    bool Before(uint32_t dataId, int64_t time, const RowVisitor& visit) const;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

} // namespace page
