// The history file's layout and its versions (PRAGMA user_version).
//
// Version 1:
//   history   (data_id, time, n, record)         PRIMARY KEY (data_id, time, n) WITHOUT ROWID
//             one row per stored record; n numbers a meter's records of one
//             second (0 for the first: no byte in the row).
//   aggregate (level, data_id, time, count, first_time, last_time, time_sum,
//              max_gap_s, <value>_min/_sum/_max per electrical value,
//              <register>_first/_last per energy register, record)
//             PRIMARY KEY (level, data_id, time) WITHOUT ROWID
//             one row per meter and bucket (history_buckets.h); level is the
//             bucket's nominal seconds (60, 3600, 86400).
// Version 0 (files written before versions were kept): history (id INTEGER
// PRIMARY KEY AUTOINCREMENT, time, data_id, record) with two indexes. It is
// migrated in place, in one transaction: a stop at any moment leaves the old
// file or the new one.
#pragma once

#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace hostlib {

constexpr int kHistoryVersion = 1;

// The aggregate table's value columns, in kBucketColumns order: "voltage_min,
// voltage_sum, voltage_max, ..., forward_active_energy_first, ..._last".
const std::string& AggregateValueColumns();

struct HistoryBucket;
struct BucketFields;

// The columns of an aggregate row as ReadBucketColumns takes them: "time,
// count, first_time, last_time, time_sum", then those that `fields` names:
// "max_gap_s", the values' and "record".
std::string AggregateSelectColumns(const BucketFields& fields);
// Every column, the record included.
const std::string& AggregateSelectColumns();
// Reads the columns of `fields` from index `first` on into `b` (its start
// included), the values it does not name zero.
void ReadBucketColumns(sqlite3_stmt* st, int first, const BucketFields& fields, HistoryBucket& b);
void ReadBucketColumns(sqlite3_stmt* st, int first, HistoryBucket& b);

// Brings an open, writable file to kHistoryVersion (creating the tables of a
// new file). Throws SetupError naming `path`, for a file of a newer version
// too.
void PrepareHistorySchema(sqlite3* db, const std::string& path);

// The version of an open file: 0 for a file of the first layout, -1 for a
// file without a history table. Throws SetupError naming `path` for a newer
// version than this program's or a file it cannot read.
int HistoryFileVersion(sqlite3* db, const std::string& path);

} // namespace hostlib
