/*
 * Answers questions about a history file through a read-only SQLite connection, choosing the SQL
 * by the layout version that the constructor found. Statements are cached by their text in
 * prepared_ and borrowed through Query, whose failures become a SetupError. Window goes from
 * coarse buckets to finer ones to raw records, moving its start forward after each level. Its
 * buckets arrive through FoldStep, which SQLite calls for each row and which finds the current
 * window in fold_. Rows and buckets are handed to callbacks in buffers that are reused, so a
 * callback must copy what it keeps.
 */
#include "history_reader.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "history_minute_row.h"
#include "history_raw.h"
#include "history_schema.h"
#include "history_statement.h"
#include "setup_error.h"

namespace hostlib {

namespace {

// A directory that getcwd cannot give, such as one too long for the buffer, becomes "?", since the
// text only completes an error message.
std::string WorkingDirectory()
{
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string("?");
}

// The path is captured by value, so the callback stays valid apart from the string it was made
// from. It throws and does not return to the statement that failed.
HistoryStatement::Fail ReadFailure(const std::string& path)
{
    return [path](const std::string& why) { throw SetupError("cannot read history " + path + ": " + why); };
}

// A raw record as a bucket of one.
void RawBucket(int64_t time, const std::vector<unsigned char>& record, HistoryBucket& b)
{
    // The byte buffer is taken out before the bucket is reset and put back after, so that a walk
    // over many records reuses its memory while all other fields return to their defaults.
    std::vector<unsigned char> bytes = std::move(b.record);
    bytes.clear();
    b = HistoryBucket();
    b.record = std::move(bytes);
    b.start = time;
    if (!b.Take(b.start, record.data(), record.size(), -1)) {
        // Not a whole record: a bucket of none, its bytes kept for the caller.
        b.record = record;
    }
}

// The record of a row of the first layouts.
std::vector<unsigned char>& BlobOf(const HistoryStatement& q, int column, std::vector<unsigned char>& out)
{
    // The pointer is fetched before the size, the order SQLite recommends, because asking for the
    // size first could be followed by a conversion that changes it.
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(q.Handle(), column));
    const int size = sqlite3_column_bytes(q.Handle(), column);
    // SQLite gives a null pointer for an empty blob; the length added is then 0, and `out` ends up
    // empty.
    out.assign(blob, blob + (blob != nullptr ? size : 0));
    return out;
}

// The values of a bucket passed to the fold function, in the order of
// AggregateSelectColumns(fields) (its record never: Window reads none).
void ReadBucketArguments(sqlite3_value** v, const BucketFields& fields, HistoryBucket& b)
{
    // The index moves on only for values that the query selected, so `fields` must be the very set
    // that built the argument list. Without the gap, for instance, argument 5 is already the first
    // chosen spread's minimum. Values not selected are set to 0, as the bucket is reused and would
    // otherwise keep old ones.
    int i = 0;
    b.start = sqlite3_value_int64(v[i++]);
    b.count = static_cast<long>(sqlite3_value_int64(v[i++]));
    b.firstTime = sqlite3_value_int64(v[i++]);
    b.lastTime = sqlite3_value_int64(v[i++]);
    b.timeSum = sqlite3_value_int64(v[i++]);
    b.maxGapS = fields.gap ? sqlite3_value_int64(v[i++]) : 0;
    for (std::size_t c = 0; c < kSpreadCount; ++c) {
        const bool read = fields.Spread(c);
        b.min[c] = read ? sqlite3_value_int64(v[i++]) : 0;
        b.sum[c] = read ? sqlite3_value_int64(v[i++]) : 0;
        b.max[c] = read ? sqlite3_value_int64(v[i++]) : 0;
    }
    for (std::size_t c = 0; c < kCounterCount; ++c) {
        const bool read = fields.Counter(c);
        b.first[c] = read ? sqlite3_value_int64(v[i++]) : 0;
        b.last[c] = read ? sqlite3_value_int64(v[i++]) : 0;
    }
    b.record.clear();
}

// The constructor registers the function under this name and Window writes it into its SQL.
constexpr const char* kFoldFunction = "dds_window_fold";

} // namespace

// One level's buckets of a window, handed to the caller from inside SQLite:
// an aggregate function over the query's rows takes each row's values as
// its arguments, which costs less than fetching every column of every
// result row through the API (the page's week is some 2000 buckets of 17
// values). The rows come in the key's order, as the range scan on the key
// reads them; the function checks that and fails the query otherwise.
struct HistoryReader::Fold {
    const BucketFields* fields = nullptr;
    int levelSeconds = 0;
    const std::function<void(const HistoryBucket&)>* visit = nullptr;
    // Reused for every row; until it is overwritten it holds the previous row's start for the
    // order check.
    HistoryBucket bucket;
    // Buckets that `visit` has taken without throwing; Window adds them to its result.
    long n = 0;
    std::exception_ptr error; // thrown by `visit`, thrown again once SQLite is done
};

// Runs once per row inside SQLite's C code, so it reports trouble through the context and lets no
// exception of the visitor out. The reader comes from the user data given at registration, and the
// window being read from that reader's fold_.
void HistoryReader::FoldStep(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    const auto* reader = static_cast<const HistoryReader*>(sqlite3_user_data(ctx));
    Fold* f = reader->fold_;
    if (f == nullptr || f->error) {
        sqlite3_result_error(ctx, "no window is being read", -1);
        return;
    }
    (void)argc; // the query passes what its fields name
    // Kept before the next line overwrites the bucket.
    const int64_t previous = f->bucket.start;
    ReadBucketArguments(argv, *f->fields, f->bucket);
    // The first row has no predecessor to compare with. An equal start fails as well, since each
    // bucket of one level and meter must be handed over once.
    if (f->n > 0 && f->bucket.start <= previous) {
        sqlite3_result_error(ctx, "buckets out of time order", -1);
        return;
    }
    f->bucket.levelSeconds = f->levelSeconds;
    try {
        (*f->visit)(f->bucket);
    } catch (...) {
        // An exception must not unwind through SQLite's frames. It is stored here, the error
        // result ends the query, and Window throws it again.
        f->error = std::current_exception();
        sqlite3_result_error(ctx, "stopped by the reader", -1);
        return;
    }
    ++f->n;
}

// The file is examined with stat first, so that a missing file or a directory gets a plain reason
// instead of SQLite's general one. Opening, the version check, the probe of the tables and the
// registration of the fold function follow in that order.
HistoryReader::HistoryReader(const std::string& path) : path_(path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Saved at once, because building the message calls getcwd, which may set errno itself.
        const int err = errno;
        std::string where;
        if (err == ENOENT && !path.empty() && path[0] != '/') {
            where = " (working directory " + WorkingDirectory() + ")";
        }
        throw SetupError("cannot read history " + path + ": " + std::strerror(err) + where);
    }
    if (!S_ISREG(st.st_mode)) {
        throw SetupError("cannot read history " + path + ": not a regular file");
    }
    // One thread uses a reader: no lock around every call.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed; it is null only when SQLite could not allocate it.
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw SetupError("cannot open history " + path + ": " + why);
    }
    // Waits up to 2000 ms for a lock held by a writer before a call fails as busy.
    sqlite3_busy_timeout(db_, 2000);
    try {
        version_ = HistoryFileVersion(db_, path);
        // During the step from 1 to 2 the records are split between history and raw_minute, so
        // reading either table alone would miss some of them.
        if (version_ == 1 && HistoryTableExists(db_, "raw_minute", path)) {
            throw SetupError("history " + path + " is being brought to layout version " +
                             std::to_string(kHistoryVersion) +
                             " (or was stopped half way): let the collector open it to finish, then read it");
        }
        // Preparing the statement is enough to check that the table and its columns exist; it is
        // never stepped. A version of -1 falls to the last text, but is refused below whatever the
        // probe gives.
        const char* probe = version_ == 0   ? "SELECT id, time, data_id, record FROM history LIMIT 0"
                            : version_ == 1 ? "SELECT time, data_id, record FROM history LIMIT 0"
                                            : "SELECT data_id, minute, records FROM raw_minute LIMIT 0";
        sqlite3_stmt* s = nullptr;
        const int rc = sqlite3_prepare_v2(db_, probe, -1, &s, nullptr);
        sqlite3_finalize(s);
        if (version_ < 0 || rc != SQLITE_OK) {
            throw SetupError("history " + path + " holds no history: " +
                             (version_ < 0 ? std::string("no such table: history") : sqlite3_errmsg(db_)));
        }
        // An aggregate needs a final callback, but by then the buckets have gone to the visitor,
        // so the query's own result is just null.
        const auto none = [](sqlite3_context* ctx) { sqlite3_result_null(ctx); };
        // The -1 accepts any number of arguments, as that depends on the fields asked for.
        // SQLITE_DIRECTONLY keeps views and triggers stored in the file from calling the function.
        // SQLite holds `this` as user data, so the reader must stay at its address, which the
        // deleted copy operations ensure.
        if (sqlite3_create_function_v2(db_, kFoldFunction, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, this, nullptr,
                                       &HistoryReader::FoldStep, none, nullptr) != SQLITE_OK) {
            throw SetupError("cannot read history " + path + ": " + sqlite3_errmsg(db_));
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the connection is
        // closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

HistoryReader::~HistoryReader()
{
    // Statements go first: sqlite3_close refuses to close a connection that still has some.
    for (const auto& [sql, st] : prepared_) {
        sqlite3_finalize(st);
    }
    sqlite3_close(db_);
}

// A query whose failure is a SetupError naming the file, prepared once per
// reader: the page asks the same few questions at every answer.
class HistoryReader::Query : public HistoryStatement {
public:
    Query(const HistoryReader& reader, const std::string& sql)
        : HistoryStatement(reader.db_, sql, reader.Prepared(sql), ReadFailure(reader.path_))
    {
    }
};

// The text is the whole key, so queries that differ only in bound values share a statement, while
// each set of fields in Window's SQL gets its own.
sqlite3_stmt* HistoryReader::Prepared(const std::string& sql) const
{
    if (const auto it = prepared_.find(sql); it != prepared_.end()) {
        // Still stepping (the same question asked from a caller's callback): one of its own.
        return sqlite3_stmt_busy(it->second) != 0 ? nullptr : it->second;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        // The callback throws, so a statement that failed to prepare never enters the map.
        ReadFailure(path_)(sqlite3_errmsg(db_));
    }
    prepared_.emplace(sql, st);
    return st;
}

void HistoryReader::ForEach(std::optional<uint32_t> dataId, std::optional<std::time_t> since,
                            const std::function<void(const HistoryRow&)>& row) const
{
    HistoryRow r;
    const int64_t from = since ? static_cast<int64_t>(*since) : INT64_MIN;
    if (version_ < 2) {
        // Version 0 has only its id to tell the storing order; version 1 numbers the records of
        // one second in n. For a single meter the order is that of the primary key (data_id, time,
        // n).
        const char* order =
            version_ == 0 ? " ORDER BY id" : dataId ? " ORDER BY data_id, time, n" : " ORDER BY time, data_id, n";
        Query q(*this,
                std::string("SELECT time, data_id, record FROM history WHERE (?1 IS NULL OR data_id = ?1) AND"
                            " (?2 IS NULL OR time >= ?2)") +
                    order);
        // An absent value is bound as NULL, which turns its condition in the WHERE clause off.
        q.Bind(1, dataId ? std::optional<int64_t>(*dataId) : std::nullopt);
        q.Bind(2, since ? std::optional<int64_t>(*since) : std::nullopt);
        while (q.Step()) {
            r.time = static_cast<std::time_t>(q.Int(0));
            r.dataId = static_cast<uint32_t>(q.Int(1));
            BlobOf(q, 2, r.record);
            row(r);
        }
        return;
    }
    if (dataId) {
        Query q(*this, kRawRangeSql);
        r.dataId = *dataId;
        EachRawRecord(q, *dataId, from, INT64_MAX, [&](int64_t t, const std::vector<unsigned char>& record) {
            r.time = static_cast<std::time_t>(t);
            r.record = record;
            row(r);
            return true;
        });
        return;
    }
    // Every meter by time: the rows of one minute (by data id), their
    // records in the order of their times.
    Query q(*this, "SELECT data_id, minute, records FROM raw_minute WHERE minute >= ? ORDER BY minute, data_id");
    q.Bind(1, MinuteStart(from));
    std::vector<HistoryRow> minute;
    // Rows of one minute come meter by meter, so their records must be gathered and merged by
    // time: meter 1 with 120 and 150 and meter 2 with 130 give 120, 130, 150. The sort is stable,
    // so records of the same second stay in data id order, and within a meter in storing order.
    const auto flush = [&] {
        std::stable_sort(minute.begin(), minute.end(),
                         [](const HistoryRow& a, const HistoryRow& b) { return a.time < b.time; });
        for (const HistoryRow& one : minute) {
            row(one);
        }
        minute.clear();
    };
    int64_t at = INT64_MIN;
    while (q.Step()) {
        if (q.Int(1) != at) {
            flush();
            at = q.Int(1);
        }
        const auto id = static_cast<uint32_t>(q.Int(0));
        EachRecordOfRow(q, 1, id, from, [&](int64_t t, const std::vector<unsigned char>& record) {
            minute.push_back(HistoryRow{static_cast<std::time_t>(t), id, record});
            return true;
        });
    }
    // The last minute has no following row to set off its flush.
    flush();
}

void HistoryReader::ForEachBucket(const BucketLevel& level, std::optional<uint32_t> dataId,
                                  std::optional<std::time_t> since,
                                  const std::function<void(uint32_t, const HistoryBucket&)>& bucket) const
{
    if (version_ < 1) {
        return; // the first layout kept no buckets
    }
    // The data id is column 0, so the bucket's own columns are read from index 1.
    Query q(*this,
            "SELECT data_id, " + AggregateSelectColumns() +
                " FROM aggregate WHERE level = ?1 AND (?2 IS NULL OR data_id = ?2) AND (?3 IS NULL OR time >= ?3)"
                " ORDER BY data_id, time");
    q.Bind(1, level.seconds);
    q.Bind(2, dataId ? std::optional<int64_t>(*dataId) : std::nullopt);
    q.Bind(3, since ? std::optional<int64_t>(*since) : std::nullopt);
    HistoryBucket b;
    while (q.Step()) {
        ReadBucketColumns(q.Handle(), 1, b);
        // The level is not among the selected columns, so it is filled in here.
        b.levelSeconds = level.seconds;
        bucket(static_cast<uint32_t>(sqlite3_column_int64(q.Handle(), 0)), b);
    }
}

// `start` marks how far the answer has come, and each level reads only from there. If an hourly
// level's last bucket starts at 7200, it covers the time up to 10800; a finer level then adds its
// buckets from 10800 on, and raw records follow from the end of its last one. No stretch is read
// from two levels.
long HistoryReader::Window(uint32_t dataId, int64_t from, int64_t to, int coarsest, const BucketFields& wanted,
                           const std::function<void(const HistoryBucket&)>& visit) const
{
    BucketFields fields = wanted;
    // ReadBucketArguments expects no record, so it is dropped before the argument list is built,
    // whatever the caller asked for.
    fields.record = false;
    long n = 0;
    int64_t start = from;
    if (version_ >= 1) {
        // The chain of levels from the coarsest down through its sources.
        for (int k = coarsest; k >= 0; k = kBucketLevels[static_cast<std::size_t>(k)].source) {
            const BucketLevel& level = kBucketLevels[static_cast<std::size_t>(k)];
            Query last(*this, "SELECT MAX(time) FROM aggregate WHERE level = ? AND data_id = ?");
            last.Bind(1, level.seconds).Bind(2, dataId);
            // MAX over no rows still returns one row, holding NULL, so a level without buckets is
            // known by the column's type.
            if (!last.Step() || sqlite3_column_type(last.Handle(), 0) == SQLITE_NULL) {
                continue;
            }
            const int64_t end = NextBucketStart(level, sqlite3_column_int64(last.Handle(), 0));
            // This level reaches no further than the coarser ones already read.
            if (end <= start) {
                continue;
            }
            // There is no ORDER BY, since one outside the aggregate would not order the rows fed
            // into it; FoldStep checks the order instead.
            Query q(*this, std::string("SELECT ") + kFoldFunction + "(" + AggregateSelectColumns(fields) +
                               ") FROM aggregate WHERE level = ? AND data_id = ? AND time >= ? AND time < ?");
            // `to` is inclusive and the bound exclusive: with to = 7200 and end = 10800 the bound
            // is 7201, so a bucket starting at 7200 is read. One is added only when `to` is below
            // `end`, so INT64_MAX cannot overflow.
            q.Bind(1, level.seconds).Bind(2, dataId).Bind(3, start).Bind(4, to < end ? to + 1 : end);
            Fold fold;
            fold.fields = &fields;
            fold.levelSeconds = level.seconds;
            fold.visit = &visit;
            // Puts this fold into fold_ and restores the former one when the scope ends, also on
            // an exception. A visitor may therefore call Window on the same reader without losing
            // the outer window.
            struct Current {
                Fold*& slot;
                Fold* outer;
                ~Current() { slot = outer; }
            } current{fold_, std::exchange(fold_, &fold)};
            try {
                q.Run();
            } catch (...) {
                // If the visitor threw, the statement's failure is only its consequence and is
                // dropped in favour of the visitor's own exception, rethrown below with its type
                // intact.
                if (!fold.error) {
                    throw;
                }
            }
            if (fold.error) {
                std::rethrow_exception(fold.error);
            }
            n += fold.n;
            // This may lie beyond `to`; the finer levels and the raw query then have an empty
            // range and add nothing.
            start = end;
        }
    }
    HistoryBucket b;
    const auto raw = [&](int64_t t, const std::vector<unsigned char>& record) {
        RawBucket(t, record, b);
        visit(b);
        ++n;
        return true;
    };
    if (version_ >= 2) {
        Query q(*this, kRawRangeSql);
        EachRawRecord(q, dataId, start, to, raw);
        return n;
    }
    Query q(*this,
            std::string("SELECT time, record FROM history WHERE data_id = ? AND time >= ? AND time <= ? ORDER BY ") +
                (version_ == 0 ? "time, id" : "time, n"));
    q.Bind(1, dataId).Bind(2, start).Bind(3, to);
    std::vector<unsigned char> record;
    while (q.Step()) {
        raw(q.Int(0), BlobOf(q, 1, record));
    }
    return n;
}

// Raw records have priority: if one exists before `time` it is returned, even when a bucket ended
// later. The buckets are asked only when there is none.
std::optional<HistoryBucket> HistoryReader::Before(uint32_t dataId, int64_t time) const
{
    HistoryBucket b;
    if (version_ >= 2) {
        Query q(*this, kRawBeforeSql);
        if (const auto last = LastRawRecordBefore(q, dataId, time)) {
            RawBucket(last->time, last->record, b);
            return b;
        }
    } else {
        // Of several records in the same second, the descending id or n picks the one stored last.
        Query q(*this,
                std::string("SELECT time, record FROM history WHERE data_id = ? AND time < ? ORDER BY ") +
                    (version_ == 0 ? "time DESC, id DESC LIMIT 1" : "time DESC, n DESC LIMIT 1"));
        q.Bind(1, dataId).Bind(2, time);
        std::vector<unsigned char> record;
        if (q.Step()) {
            RawBucket(q.Int(0), BlobOf(q, 1, record), b);
            return b;
        }
    }
    if (version_ < 1) {
        return std::nullopt;
    }
    // The bucket that ended last before `time`, the finest on a tie: one
    // seek back from `time` per level by the key (buckets of a level end in
    // the order they start), not a scan of the meter's buckets.
    std::optional<HistoryBucket> best;
    for (const BucketLevel& level : kBucketLevels) {
        // The condition on time bounds the seek, and the one on last_time passes over a bucket
        // that reaches `time` or beyond. For time = 7300, a bucket starting at 7200 whose last
        // record is at 7350 is skipped for the one before it.
        Query q(*this,
                "SELECT " + AggregateSelectColumns() +
                    " FROM aggregate WHERE level = ? AND data_id = ? AND time < ? AND last_time < ?"
                    " ORDER BY time DESC LIMIT 1");
        q.Bind(1, level.seconds).Bind(2, dataId).Bind(3, time).Bind(4, time);
        if (q.Step()) {
            ReadBucketColumns(q.Handle(), 0, b);
            // Only a strictly later end replaces the best so far, so on a tie the level tried
            // first stays.
            if (!best || b.lastTime > best->lastTime) {
                b.levelSeconds = level.seconds;
                best = b;
            }
        }
    }
    return best;
}

} // namespace hostlib
