/*
 * Holds the table definitions and column lists of a history file and brings a file to the current
 * layout. The select lists and ReadBucketColumns go through the same BucketFields in the same
 * order, which is what ties a column to its field. PrepareHistorySchema takes the write lock,
 * reads the version, and then accepts the file, creates its tables or migrates it. The migration
 * to minute rows runs in many short transactions, and after each commit the file is in a state
 * from which a later run can go on.
 */
#include "history_schema.h"

#include <sqlite3.h>

#include <map>
#include <stdexcept>
#include <vector>

#include "history_buckets.h"
#include "history_minute_row.h"
#include "history_statement.h"
#include "setup_error.h"

namespace hostlib {

namespace {

// The value columns of `fields`, each followed by `suffix`, ", " between them.
std::string Columns(const BucketFields& fields, const char* suffix)
{
    // The index runs over kBucketColumns, where the spreads must come before the counters, as a
    // counter's own index is i - kSpreadCount. A spread metric x gives "x_min, x_sum, x_max"; with
    // the suffix " INTEGER NOT NULL" the same walk gives the column definitions of the table.
    std::string out;
    for (std::size_t i = 0; i < kSpreadCount + kCounterCount; ++i) {
        const BucketColumn& c = kBucketColumns[i];
        const char* const spread[] = {"_min", "_sum", "_max"};
        const char* const counter[] = {"_first", "_last"};
        const bool isSpread = c.kind == BucketKind::Spread;
        if (isSpread ? !fields.Spread(i) : !fields.Counter(i - kSpreadCount)) {
            continue;
        }
        for (std::size_t k = 0; k < (isSpread ? 3u : 2u); ++k) {
            out += (out.empty() ? "" : ", ") + std::string(c.metric) + (isSpread ? spread[k] : counter[k]) + suffix;
        }
    }
    return out;
}

std::string Columns(const char* suffix) { return Columns(BucketFields{}, suffix); }

// Version 1's raw table: one row per record.
constexpr const char* kHistoryTableV1 = "CREATE TABLE history ("
                                        " data_id INTEGER NOT NULL,"
                                        " time INTEGER NOT NULL,"
                                        " n INTEGER NOT NULL,"
                                        " record BLOB NOT NULL,"
                                        " PRIMARY KEY (data_id, time, n)) WITHOUT ROWID;";

// The raw table: one row per meter and minute (history_minute_row.h).
constexpr const char* kRawMinuteTable = "CREATE TABLE raw_minute ("
                                        " data_id INTEGER NOT NULL,"
                                        " minute INTEGER NOT NULL," // the minute's start, seconds since the epoch
                                        " records BLOB NOT NULL,"
                                        " PRIMARY KEY (data_id, minute)) WITHOUT ROWID;";

// Without a rowid the table is stored in the order of its primary key, so the buckets of one level
// and meter lie together by time. The window scan in the reader depends on getting them in that
// order.
std::string AggregateTable()
{
    return "CREATE TABLE aggregate ("
           " level INTEGER NOT NULL," // the bucket's nominal seconds
           " data_id INTEGER NOT NULL,"
           " time INTEGER NOT NULL," // the bucket's start
           " count INTEGER NOT NULL, first_time INTEGER NOT NULL, last_time INTEGER NOT NULL,"
           " time_sum INTEGER NOT NULL, max_gap_s INTEGER NOT NULL, " +
           Columns(" INTEGER NOT NULL") +
           ", record BLOB NOT NULL,"
           " PRIMARY KEY (level, data_id, time)) WITHOUT ROWID;";
}

// Reads the connection's latest error, so it must be called before another call on `db` replaces
// it.
[[noreturn]] void Fail(sqlite3* db, const std::string& path, const std::string& what)
{
    throw SetupError("cannot " + what + " history " + path + ": " + sqlite3_errmsg(db));
}

void Exec(sqlite3* db, const std::string& sql, const std::string& path, const char* what)
{
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The message is copied before the ROLLBACK, which would overwrite it. Outside a
        // transaction the ROLLBACK itself fails, and that result is ignored.
        const std::string why = sqlite3_errmsg(db);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw SetupError("cannot " + std::string(what) + " history " + path + ": " + why);
    }
}

// A single integer answer.
long long Scalar(sqlite3* db, const char* sql, const std::string& path)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        Fail(db, path, "read");
    }
    const int rc = sqlite3_step(st);
    // A query without a row counts as 0. The error check comes after the finalize, so the
    // statement is released on failure too.
    const long long v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        Fail(db, path, "read");
    }
    return v;
}

} // namespace

const std::string& AggregateValueColumns()
{
    static const std::string columns = Columns("");
    return columns;
}

// This order is a contract with ReadBucketColumns and with the reader's ReadBucketArguments: a
// column added, moved or made optional here must change in both. An empty value list adds no
// comma, which would break the SQL.
std::string AggregateSelectColumns(const BucketFields& fields)
{
    const std::string values = Columns(fields, "");
    return std::string("time, count, first_time, last_time, time_sum") + (fields.gap ? ", max_gap_s" : "") +
           (values.empty() ? "" : ", " + values) + (fields.record ? ", record" : "");
}

const std::string& AggregateSelectColumns()
{
    static const std::string columns = AggregateSelectColumns(BucketFields{});
    return columns;
}

void ReadBucketColumns(sqlite3_stmt* st, int first, const BucketFields& fields, HistoryBucket& b)
{
    // The index advances only for selected columns, so `fields` must equal the set given to
    // AggregateSelectColumns. The others become 0, and an unselected record is emptied, so nothing
    // of a former row stays in a reused bucket.
    int i = first;
    b.start = sqlite3_column_int64(st, i++);
    b.count = static_cast<long>(sqlite3_column_int64(st, i++));
    b.firstTime = sqlite3_column_int64(st, i++);
    b.lastTime = sqlite3_column_int64(st, i++);
    b.timeSum = sqlite3_column_int64(st, i++);
    b.maxGapS = fields.gap ? sqlite3_column_int64(st, i++) : 0;
    for (std::size_t c = 0; c < kSpreadCount; ++c) {
        const bool read = fields.Spread(c);
        b.min[c] = read ? sqlite3_column_int64(st, i++) : 0;
        b.sum[c] = read ? sqlite3_column_int64(st, i++) : 0;
        b.max[c] = read ? sqlite3_column_int64(st, i++) : 0;
    }
    for (std::size_t c = 0; c < kCounterCount; ++c) {
        const bool read = fields.Counter(c);
        b.first[c] = read ? sqlite3_column_int64(st, i++) : 0;
        b.last[c] = read ? sqlite3_column_int64(st, i++) : 0;
    }
    if (fields.record) {
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
        b.record.assign(blob, blob + (blob != nullptr ? sqlite3_column_bytes(st, i) : 0));
    } else {
        b.record.clear();
    }
}

void ReadBucketColumns(sqlite3_stmt* st, int first, HistoryBucket& b) { ReadBucketColumns(st, first, BucketFields{}, b); }

// SQLite reports a user_version of 0 for a file that never set one, which fits both the first
// layout and an empty file. The history table tells them apart: 0 if it is there, -1 if not. A
// version above kHistoryVersion is refused before anything else is read.
int HistoryFileVersion(sqlite3* db, const std::string& path)
{
    const long long version = Scalar(db, "PRAGMA user_version", path);
    if (version > kHistoryVersion) {
        throw SetupError("history " + path + " has layout version " + std::to_string(version) +
                         ", newer than this program's " + std::to_string(kHistoryVersion) +
                         ": open it with the newer program, or name another file");
    }
    if (version > 0) {
        return static_cast<int>(version);
    }
    const bool any = Scalar(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'history'",
                            path) > 0;
    return any ? 0 : -1;
}

bool HistoryTableExists(sqlite3* db, const char* name, const std::string& path)
{
    const std::string sql = std::string("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = '") + name + "'";
    return Scalar(db, sql.c_str(), path) > 0;
}

void PrepareHistorySchema(sqlite3* db, const std::string& path)
{
    // Taken before the version is read: two programs opening one new file
    // must not both create it.
    Exec(db, "BEGIN IMMEDIATE", path, "lock");
    int version = 0;
    try {
        version = HistoryFileVersion(db, path);
    } catch (...) {
        // HistoryFileVersion throws without ending the transaction, so the lock is given up here.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    if (version == kHistoryVersion) {
        // Nothing was written; the commit only releases the lock.
        Exec(db, "COMMIT", path, "use");
        return;
    }
    if (version < 0) {
        // The version is set in the same transaction as the tables, so no other program sees the
        // tables without their version.
        Exec(db, std::string(kRawMinuteTable) + AggregateTable() + "PRAGMA user_version = 2; COMMIT", path, "create");
        return;
    }
    // A file of version 0 gets version 1's tables and the empty raw_minute in one commit, and then
    // goes through the same move as a version 1 file. The text stays empty when a begun move is
    // taken up again. row_number() starts at 1, hence the - 1: three records of one second get n =
    // 0, 1 and 2.
    std::string step;
    if (version == 0) {
        // Version 0 to 1: the rows of one meter in one second numbered in
        // storing order, in one transaction.
        step = "ALTER TABLE history RENAME TO history_v0;" + std::string(kHistoryTableV1) + AggregateTable() +
               "INSERT INTO history (data_id, time, n, record)"
               " SELECT data_id, time, row_number() OVER (PARTITION BY data_id, time ORDER BY id) - 1, record"
               " FROM history_v0;"
               "DROP TABLE history_v0;"
               "PRAGMA user_version = 1;";
    }
    // Version 1 to 2 in steps (MigrateToMinuteRows); begun, or taken up again.
    if (!HistoryTableExists(db, "raw_minute", path)) {
        step += kRawMinuteTable;
    }
    // From this commit until the move is complete the file has version 1 and a raw_minute table,
    // the mark by which HistoryReader refuses it.
    Exec(db, step + "COMMIT", path, "migrate");
    MigrateToMinuteRows(db, path, kMigrationStepRecords);
}

// Each pass packs some minutes, inserts them into raw_minute and deletes their records from
// history in one transaction, so after a commit a record is in just one of the tables. A run that
// was stopped goes on with what history still holds. `stepRecords` must be at least 1, because a
// pass that gathers nothing is taken for the end.
void MigrateToMinuteRows(sqlite3* db, const std::string& path, std::size_t stepRecords)
{
    // Also the failure callback of the statements below, so an error in any of them undoes the
    // whole pass.
    const auto fail = [&](const std::string& why) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw SetupError("cannot migrate history " + path + ": " + why);
    };
    for (;;) {
        Exec(db, "BEGIN IMMEDIATE", path, "migrate");
        // The first rows in key order, whole minutes of each meter: a step
        // ends at the first new minute after `stepRecords`.
        std::vector<MinuteRow> rows;
        std::map<uint32_t, int64_t> movedBefore; // per data id: every row before this time
        try {
            // The statement lives only inside this block: SQLite would refuse to drop history
            // while a query on it is still open.
            HistoryStatement first(db, "SELECT data_id, time, record FROM history ORDER BY data_id, time, n", fail);
            std::size_t n = 0;
            uint32_t id = 0;
            int64_t minute = 0;
            while (first.Step()) {
                const auto rowId = static_cast<uint32_t>(first.Int(0));
                const int64_t time = first.Int(1);
                const int64_t rowMinute = MinuteStart(time);
                if (rows.empty() || rowId != id || rowMinute != minute) {
                    // Checked only when a new minute begins, so a minute is never split: with a
                    // step of 1000, a minute that takes the count from 990 to 1050 is moved whole.
                    // A split one would come up again in the next pass, and its INSERT would break
                    // the primary key of raw_minute.
                    if (n >= stepRecords) {
                        break;
                    }
                    id = rowId;
                    minute = rowMinute;
                    rows.emplace_back(id, minute);
                    // Later minutes of the same meter overwrite the value, and as rows come in key
                    // order the last one covers all before it. After minutes 120 and 180 the bound
                    // is 240, and the DELETE takes every record below it.
                    movedBefore[id] = minute + kMinuteS;
                }
                const std::string record = first.Blob(2);
                rows.back().Insert(time, reinterpret_cast<const unsigned char*>(record.data()), record.size());
                ++n;
            }
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
        if (rows.empty()) {
            // An empty history ends the move. The drop and the new version are committed together,
            // so no version 1 file is left without its history table.
            Exec(db, "DROP TABLE history; PRAGMA user_version = 2; COMMIT", path, "migrate");
            return;
        }
        HistoryStatement insert(db, "INSERT INTO raw_minute (data_id, minute, records) VALUES (?, ?, ?)", fail);
        for (const MinuteRow& row : rows) {
            const std::string packed = row.Pack();
            insert.Bind(1, row.DataId()).Bind(2, row.Minute()).Bind(3, packed.data(), packed.size());
            insert.Run();
        }
        HistoryStatement del(db, "DELETE FROM history WHERE data_id = ? AND time < ?", fail);
        for (const auto& [id, before] : movedBefore) {
            del.Bind(1, id).Bind(2, before);
            del.Run();
        }
        Exec(db, "COMMIT", path, "migrate");
    }
}

} // namespace hostlib
