/*
 * Raw records are packed by minute into blobs. A query yields the rows, EachRecordOfRow unpacks
 * the blob of the current row through a MinuteRowCursor, and the two lookups bind the query and
 * filter by time. In EachRawRecord a visitor's false ends the row's walk and then the outer loop
 * too.
 */
#include "history_raw.h"

#include <sqlite3.h>

#include "history_minute_row.h"

namespace hostlib {

const char* const kRawRangeSql =
    "SELECT minute, records FROM raw_minute WHERE data_id = ?1 AND minute >= ?2 AND minute <= ?3 ORDER BY minute";
const char* const kRawBeforeSql =
    "SELECT minute, records FROM raw_minute WHERE data_id = ?1 AND minute < ?2 ORDER BY minute DESC LIMIT 2";

bool EachRecordOfRow(const HistoryStatement& rows, int minuteColumn, uint32_t dataId, int64_t since,
                     const RawVisit& visit)
{
    sqlite3_stmt* st = rows.Handle();
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st, minuteColumn + 1));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, minuteColumn + 1));
    MinuteRowCursor cursor(dataId, sqlite3_column_int64(st, minuteColumn), blob, size);
    int64_t time = 0;
    std::vector<unsigned char> record;
    try {
        while (cursor.Next(time, record)) {
            if (time >= since && !visit(time, record)) {
                return false;
            }
        }
    } catch (const MinuteRowError& e) {
        rows.Reject(e.what());
    }
    return true;
}

void EachRawRecord(HistoryStatement& range, uint32_t dataId, int64_t from, int64_t to, const RawVisit& visit)
{
    // The lower bound is rounded down to its minute because a row is keyed by its minute's start:
    // from = 125 must still find the row of minute 120, whose records before 125 the `since` test
    // in EachRecordOfRow then skips.
    range.Bind(1, dataId).Bind(2, MinuteStart(from)).Bind(3, to);
    bool more = true;
    while (more && range.Step()) {
        more = EachRecordOfRow(range, 0, dataId, from, [&](int64_t t, const std::vector<unsigned char>& r) {
            // Records come in time order, so the first one after `to` ends the whole walk.
            return t <= to && visit(t, r);
        });
    }
}

std::optional<RawRecord> LastRawRecordBefore(HistoryStatement& before, uint32_t dataId, int64_t time)
{
    before.Bind(1, dataId).Bind(2, time);
    // The newest row may begin before `time` and hold only later records;
    // the one before it then holds the answer.
    while (before.Step()) {
        std::optional<RawRecord> last;
        EachRecordOfRow(before, 0, dataId, INT64_MIN, [&](int64_t t, const std::vector<unsigned char>& r) {
            if (t >= time) {
                return false;
            }
            last = RawRecord{t, r};
            return true;
        });
        if (last) {
            return last;
        }
    }
    return std::nullopt;
}

} // namespace hostlib
