// The history file's layout and its versions (PRAGMA user_version).
//
// Version 2:
//   raw_minute (data_id, minute, records)      PRIMARY KEY (data_id, minute) WITHOUT ROWID
//             one row per meter and minute that has records: the minute's
//             start and its records packed (history_minute_row.h), about
//             62 B a record instead of a cell of 79 B a record.
//   aggregate (level, data_id, time, count, first_time, last_time, time_sum,
//              max_gap_s, <value>_min/_sum/_max per electrical value,
//              <register>_first/_last per energy register, record)
//             PRIMARY KEY (level, data_id, time) WITHOUT ROWID
//             one row per meter and bucket (history_buckets.h); level is the
//             bucket's nominal seconds (60, 300, 3600, 14400, 86400).
// Version 1: history (data_id, time, n, record) PRIMARY KEY (data_id, time,
// n) WITHOUT ROWID instead of raw_minute, one row per record, n numbering a
// meter's records of one second (0 for the first). It is migrated in place
// in steps, each in its own transaction: the first rows in key order, whole
// minutes of a meter, moved into raw_minute and deleted from history, until
// none is left; then history is dropped and the version set. A stop at any
// moment leaves every record in one of the two tables, and the next start
// goes on from there; a file in between is version 1 with both tables.
// Version 0 (files written before versions were kept): history (id INTEGER
// PRIMARY KEY AUTOINCREMENT, time, data_id, record) with two indexes. It is
// brought to version 1 in one transaction, then on to 2.
#pragma once

#include <cstddef>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace hostlib {

constexpr int kHistoryVersion = 2;
// The records a migration step to version 2 moves, about (whole minutes).
constexpr std::size_t kMigrationStepRecords = 5000;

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

// The version-1 rows left in `history` moved into minute rows, in steps of
// about `stepRecords` each in its own transaction, then the file set to
// version 2. Throws SetupError naming `path`.
void MigrateToMinuteRows(sqlite3* db, const std::string& path, std::size_t stepRecords);

// Whether the file has a table of that name.
bool HistoryTableExists(sqlite3* db, const char* name, const std::string& path);

// The version of an open file: 0 for a file of the first layout, -1 for a
// file without a history table. Throws SetupError naming `path` for a newer
// version than this program's or a file it cannot read.
int HistoryFileVersion(sqlite3* db, const std::string& path);

} // namespace hostlib
