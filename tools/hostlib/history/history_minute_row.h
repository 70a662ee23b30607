// One meter's raw records of one minute, as one row of the history's
// raw_minute table (history_schema.h). The row's key holds the data id and
// the minute's start; its blob holds the records in time order (those of one
// second in the order they were stored), each as
//   one byte: the second in the minute (0 to 59), 0x80 added for a verbatim
//             record (0x40 is never set);
//   compact:  the 61 bytes of a whole record after its data id, which is the
//             key's (little-endian in the record's first four bytes);
//   verbatim: the record's length (LEB128, at most kMaxVerbatimBytes), then
//             the record as it was given: one of another size, or whose data
//             id is not the key's.
// A row that does not parse is a MinuteRowError naming the row and what is
// wrong, never a read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace hostlib {

constexpr int64_t kMinuteS = 60;
constexpr std::size_t kWholeRecordBytes = 65;
constexpr std::size_t kCompactRecordBytes = kWholeRecordBytes - 4;
constexpr std::size_t kMaxVerbatimBytes = 1u << 20;

// The start of the minute that holds `time` (negative times too).
int64_t MinuteStart(int64_t time);

class MinuteRowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Walks a stored row record by record, without copying it.
class MinuteRowCursor {
public:
    MinuteRowCursor(uint32_t dataId, int64_t minute, const unsigned char* data, std::size_t size);
    // The next record (its time and bytes); false after the last. Throws
    // MinuteRowError for a row that does not parse, an empty one too.
    bool Next(int64_t& time, std::vector<unsigned char>& record);

private:
    [[noreturn]] void Bad(const std::string& what) const;

    uint32_t dataId_;
    int64_t minute_;
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    int lastSecond_ = 0;
    std::size_t index_ = 0;
};

struct MinuteRecord {
    int64_t time;
    std::vector<unsigned char> record;
};

// A row's records in memory, to add to and store again.
class MinuteRow {
public:
    MinuteRow(uint32_t dataId, int64_t minute) : dataId_(dataId), minute_(minute) {}
    // Throws MinuteRowError (MinuteRowCursor).
    static MinuteRow Unpack(uint32_t dataId, int64_t minute, const unsigned char* data, std::size_t size);

    // Adds a record of this minute after those of its second and before
    // later ones. Throws std::invalid_argument for a time outside the minute
    // or a record over kMaxVerbatimBytes.
    void Insert(int64_t time, const unsigned char* data, std::size_t size);
    // Keeps the records at or after `time`.
    void DropBefore(int64_t time);

    std::string Pack() const;
    const std::vector<MinuteRecord>& Records() const { return records_; }
    bool Empty() const { return records_.empty(); }
    uint32_t DataId() const { return dataId_; }
    int64_t Minute() const { return minute_; }

private:
    uint32_t dataId_;
    int64_t minute_;
    std::vector<MinuteRecord> records_;
};

} // namespace hostlib
