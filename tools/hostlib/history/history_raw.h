// The raw records of a version-2 history file (history_schema.h), read from
// its minute rows (history_minute_row.h) for the store and the reader alike:
// each asks its question through a statement of its own, prepared from the
// text here, and these walk the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "history_statement.h"

namespace hostlib {

// One data id's rows from the minute of ?2 to ?3 (times), in time order.
extern const char* const kRawRangeSql;
// One data id's last two rows before ?2, newest first.
extern const char* const kRawBeforeSql;

// A raw record: false from the visitor stops the walk.
using RawVisit = std::function<bool(int64_t time, const std::vector<unsigned char>& record)>;

// Each record of `dataId` with from <= time <= to, in time order (those of
// one second in storing order), through `range` (prepared from
// kRawRangeSql). A damaged row goes to the statement's failure.
void EachRawRecord(HistoryStatement& range, uint32_t dataId, int64_t from, int64_t to, const RawVisit& visit);

// The time and bytes of `dataId`'s last record before `time`, through
// `before` (prepared from kRawBeforeSql).
struct RawRecord {
    int64_t time = 0;
    std::vector<unsigned char> record;
};
std::optional<RawRecord> LastRawRecordBefore(HistoryStatement& before, uint32_t dataId, int64_t time);

// Each record of one stored row (columns `minuteColumn` and the next: its
// minute and its blob) with time >= `since`.
bool EachRecordOfRow(const HistoryStatement& rows, int minuteColumn, uint32_t dataId, int64_t since,
                     const RawVisit& visit);

} // namespace hostlib
