/*
 * Takes meter records into a queue in memory and writes them to an SQLite file in batches, packed
 * by minute, with summary buckets computed from them. Append only checks and queues; Flush, run by
 * the writer thread among others, takes the whole queue and writes it in one transaction, which
 * also rolls up finished buckets and deletes expired rows. dbMutex_ guards the database, the
 * meters' progress and the records held in memory while the disk is short; queueMutex_ guards the
 * queue and the clock checks. Where both are held, dbMutex_ is taken first.
 */
#include "history_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "history_minute_row.h"
#include "history_raw.h"
#include "history_schema.h"
#include "history_statement.h"
#include "program_name.h"
#include "setup_error.h"

namespace hostlib {

namespace {

constexpr int64_t kDay = 86400;
// Buckets are written once a meter's records reach the next whole hour: a
// few pages an hour instead of a few a minute. Readers take the hour under
// way from the raw rows.
constexpr int64_t kRollUpS = 3600;

// An SQLite failure inside a flush: the transaction is rolled back.
struct WriteFailed {
    // SQLite's message, or the reason a stored minute could not be unpacked.
    std::string why;
};

// A statement whose failure rolls the flush back.
class Statement : public HistoryStatement {
public:
    Statement(sqlite3* db, const std::string& sql)
        : HistoryStatement(db, sql, [](const std::string& why) { throw WriteFailed{why}; })
    {
    }
};

void Exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw WriteFailed{sqlite3_errmsg(db)};
    }
}

// The column order here is the order WriteBucket binds in; a change to one needs the same change
// to the other. OR REPLACE lets a bucket that is rolled up again overwrite its earlier row, as
// both have the same level, data_id and time.
std::string InsertBucketSql()
{
    std::string marks;
    const std::string& columns = AggregateValueColumns();
    // One mark per column, counted by the commas: "a, b, c" has two, so n is 3 and marks becomes
    // ", ?, ?, ?".
    const auto n = static_cast<std::size_t>(std::count(columns.begin(), columns.end(), ',')) + 1;
    for (std::size_t i = 0; i < n; ++i) {
        marks += ", ?";
    }
    return "INSERT OR REPLACE INTO aggregate (level, data_id, time, count, first_time, last_time, time_sum,"
           " max_gap_s, " +
           columns + ", record) VALUES (?, ?, ?, ?, ?, ?, ?, ?" + marks + ", ?)";
}

std::string UtcText(int64_t t)
{
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // The "?" stays when gmtime_r cannot express the time, such as one whose year does not fit.
    char text[32] = "?";
    if (gmtime_r(&tt, &tm) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    }
    return text;
}

// Adds half a mebibyte before the shift, so it rounds to the nearest: 1572864 bytes (1.5 MiB) give
// "2 MB".
std::string MegabytesText(uint64_t bytes) { return std::to_string((bytes + (1u << 19)) >> 20) + " MB"; }

std::optional<uint64_t> StatvfsFree(const std::string& path)
{
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // f_bavail is what an unprivileged process may still use, counted in blocks of f_frsize bytes.
    // Both are widened before the product, which could overflow a narrower type.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

} // namespace

// Opens or creates the file, brings its schema up to date, loads each meter's progress and only
// then starts the writer thread, so none of this needs a lock. The destructor does not run when a
// constructor throws, so every failure after the open closes the database here.
HistoryStore::HistoryStore(const std::string& path, HistoryOptions options) : path_(path), options_(options)
{
    // A device or a FIFO is no history: SQLite would write its journal
    // beside it (/dev/null-journal), or block on the FIFO.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw SetupError("cannot open history " + path + ": " +
                         (S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file"));
    }
    // A new history is readable by the service's group only (the records
    // name the site's meters and their values); SQLite gives its journal
    // the database's mode.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    // O_EXCL succeeds only for a file that did not exist, so an existing history keeps the mode it
    // has.
    if (fd >= 0) {
        fchmod(fd, 0640); // whatever the umask
        close(fd);
    } else if (errno != EEXIST) { // SQLite would only say "unable to open database file"
        throw SetupError("cannot open history " + path + ": " + std::strerror(errno));
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // A failed open usually still leaves a handle that holds the message and has to be closed;
        // the message is copied before the close frees it.
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw SetupError("cannot open history " + path + ": " + why);
    }
    // SQLite opens a file it may not write read-only, without an error.
    if (sqlite3_db_readonly(db_, "main") == 1) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw SetupError("cannot write history " + path + ": the file is read-only");
    }
    // Another connection's lock is waited for up to two seconds before a statement fails as busy.
    sqlite3_busy_timeout(db_, 2000);
    try {
        PrepareHistorySchema(db_, path);
        // WAL: a commit appends to the log instead of rewriting pages, and
        // readers (the page, an export) do not stop the writer. FULL syncs
        // the log at every commit: the loss window is one flush.
        Exec(db_, options_.wal ? "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL" : "PRAGMA synchronous = FULL");
        LoadMeters();
        // A file that was migrated, or stopped before its buckets were
        // written, gets them now.
        Exec(db_, "BEGIN IMMEDIATE");
        for (auto& [id, m] : meters_) {
            RollUp(id, m);
        }
        Exec(db_, "COMMIT");
        // The clock check starts from the newest stored record, so a clock that is wrong right
        // after a restart is noticed too.
        for (const auto& [id, m] : meters_) {
            clock_[id].newest = m.newest;
        }
    } catch (const WriteFailed& e) {
        // The statement goes first, as sqlite3_close refuses a connection that still has one.
        // Closing also rolls back a transaction left open. A null statement is fine here.
        sqlite3_finalize(insertBucket_);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SetupError("cannot use history " + path + ": " + e.why);
    } catch (...) {
        sqlite3_finalize(insertBucket_);
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
    std::vector<Queued> none;
    CheckDisk(none); // the guard's state known from the start
    // With flushMs at 0 there is no thread, and records stay queued until Flush is called, be it
    // by Count or the destructor.
    if (options_.flushMs > 0) {
        writer_ = std::thread([this] { Writer(); });
    }
}

// Stops and joins the writer before the last flush, which then takes what is left in the queue
// without waiting for a back-off.
HistoryStore::~HistoryStore()
{
    {
        // Set under the mutex so that the writer cannot miss it between testing stop_ and going to
        // sleep.
        std::lock_guard<std::mutex> lock(queueMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
    Flush();
    sqlite3_finalize(insertBucket_);
    sqlite3_close(db_);
}

// Flushes every flushMs until told to stop. The back-off applies to this loop alone: Count and the
// destructor call Flush at once.
void HistoryStore::Writer()
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::milliseconds(options_.flushMs), [this] { return stop_; });
        if (stop_) {
            break;
        }
        // Flush takes dbMutex_ and then queueMutex_, so the queue's lock has to be released here,
        // or the thread would block on itself.
        lock.unlock();
        // After a failed flush, the next try waits its back-off.
        bool due = true;
        {
            // This lock ends with its block because Flush takes the same mutex, which is not
            // recursive.
            std::lock_guard<std::mutex> db(dbMutex_);
            due = !failing_ || std::chrono::steady_clock::now() >= retryAt_;
        }
        if (due) {
            Flush();
        }
        lock.lock();
    }
}

// Queues a copy of the record and does no disk work, so the caller does not wait for SQLite. False
// means refused, with the reason in `why` if given; true means queued, not yet stored.
bool HistoryStore::Append(std::time_t time, uint32_t dataId, const unsigned char* data, unsigned int length,
                          std::string* why)
{
    if (data == nullptr || length == 0 || length > kMaxVerbatimBytes) {
        if (why != nullptr) {
            *why = length == 0 || data == nullptr ? "an empty record"
                                                  : "a record of " + std::to_string(length) + " bytes, more than " +
                                                        std::to_string(kMaxVerbatimBytes) + " the history takes";
        }
        return false;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    const std::string refused = ClockRefusal(dataId, static_cast<int64_t>(time));
    if (!refused.empty()) {
        if (why != nullptr) {
            *why = refused;
        }
        return false;
    }
    // A full queue gives up its oldest record for the new one. The call still returns true, and
    // the loss shows in dropped_.
    if (queue_.size() >= options_.maxQueued) {
        queue_.erase(queue_.begin());
        ++dropped_;
    }
    queue_.push_back({static_cast<int64_t>(time), dataId, std::string(reinterpret_cast<const char*>(data), length)});
    return true;
}

// Gives the reason to refuse a record for its time, or an empty string to accept it, and updates
// the meter's clock state either way. The caller holds queueMutex_.
std::string HistoryStore::ClockRefusal(uint32_t dataId, int64_t time)
{
    ClockCheck& c = clock_[dataId];
    std::string why;
    if (options_.notBefore > 0 && time < options_.notBefore) {
        why = "the clock reads " + UtcText(time) + ", before this program was built (" +
              UtcText(options_.notBefore) + ")";
    } else if (c.newest != INT64_MIN && time < c.newest - options_.clockBackS) {
        // The wait is measured in the records' own times, from the earliest one seen behind. With
        // newest at 100000, clockTrustS at 3600 and a first late record at 50000, records are
        // refused until one reads 53600; a still earlier time starts the wait again.
        if (!c.behindSince || time < *c.behindSince) {
            c.behindSince = time;
        }
        if (time - *c.behindSince < options_.clockTrustS) {
            why = "the clock reads " + UtcText(time) + ", " + std::to_string(c.newest - time) +
                  " s behind the newest record of data id " + std::to_string(dataId) + " (" + UtcText(c.newest) + ")";
        } else {
            tools::Diagnostic("history " + path_ + ": the clock has stayed behind the newest record of data id " +
                              std::to_string(dataId) + " for " + std::to_string(options_.clockTrustS) +
                              " s: taking it as right");
            // The older time becomes the newest, so the records that follow are compared with the
            // clock now trusted.
            c.newest = time;
        }
    }
    if (!why.empty()) {
        ++clockHeld_;
        // The set holds the meters being refused, so a message appears when the first one enters
        // and when the last one leaves, not for each record.
        if (clockHolding_.empty()) {
            tools::Diagnostic("history " + path_ + ": " + why + ": records are not stored until the clock is right");
        }
        clockHolding_.insert(dataId);
        return why;
    }
    // One accepted record ends the wait, so a clock that is behind only now and then does not add
    // up to a trusted one.
    c.behindSince.reset();
    c.newest = std::max(c.newest, time);
    if (clockHolding_.erase(dataId) > 0 && clockHolding_.empty()) {
        tools::Diagnostic("history " + path_ + ": the clock reads " + UtcText(time) + ": storing records again");
    }
    return why;
}

// Measures the free space and switches between storing every record and holding them in memory.
// After the constructor the caller holds dbMutex_. A minFreeBytes of 0 turns the guard off.
void HistoryStore::CheckDisk(std::vector<Queued>& batch)
{
    if (options_.minFreeBytes == 0) {
        return;
    }
    free_ = options_.freeBytes ? options_.freeBytes(path_) : StatvfsFree(path_);
    // When the space cannot be measured, the state stays as it was.
    if (!free_) {
        return;
    }
    // Pausing and resuming have separate limits, so that space hovering around one value does not
    // switch back and forth: with a minimum of 1000 bytes, 999 pauses and only 1100 resumes.
    if (!rawPaused_ && *free_ < options_.minFreeBytes) {
        rawPaused_ = true;
        tools::Diagnostic("history " + path_ + ": " + MegabytesText(*free_) + " free, below " +
                          MegabytesText(options_.minFreeBytes) +
                          ": records are no longer stored one by one; the minute, hour and day buckets go on");
    } else if (rawPaused_ && *free_ >= options_.minFreeBytes + options_.minFreeBytes / 10) {
        rawPaused_ = false;
        tools::Diagnostic("history " + path_ + ": " + MegabytesText(*free_) + " free again: storing every record");
        // The held records go ahead of the batch, as they came earlier, and are now written as raw
        // rows with it. Each meter's own order is kept.
        std::vector<Queued> front;
        for (auto& [id, rows] : held_) {
            front.insert(front.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
        }
        held_.clear();
        batch.insert(batch.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
    }
}

// The two locks are taken one after the other, so the disk and clock values may come from slightly
// different moments.
HistoryStore::Guards HistoryStore::GuardState() const
{
    Guards g;
    {
        std::lock_guard<std::mutex> lock(dbMutex_);
        g.rawPaused = rawPaused_;
        g.freeBytes = free_;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    g.clockHeld = clockHeld_;
    return g;
}

// Writes all that is queued in one transaction. False means the write failed and the records are
// back in the queue; an empty batch counts as success.
bool HistoryStore::Flush()
{
    std::lock_guard<std::mutex> db(dbMutex_);
    std::vector<Queued> batch;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // The swap keeps the queue's lock short, so Append can go on during the write.
        batch.swap(queue_);
    }
    // Comes before the test for an empty batch, because it refreshes the guard's state and can
    // fill the batch with held records.
    CheckDisk(batch);
    if (batch.empty()) {
        return true;
    }
    if (WriteLocked(batch)) {
        return true;
    }
    // Back to the front of the queue, the oldest beyond the bound dropped.
    std::lock_guard<std::mutex> lock(queueMutex_);
    // The failed batch is older than what was queued meanwhile, so it goes in front. With
    // maxQueued at 1000, a batch of 800 and 300 new records leave 100 too many, and the batch's
    // first 100 are dropped.
    batch.insert(batch.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    if (batch.size() > options_.maxQueued) {
        const std::size_t over = batch.size() - options_.maxQueued;
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(over));
        dropped_ += over;
    }
    queue_.swap(batch);
    return false;
}

// Stores the batch, rolls up and expires in one transaction, so the file shows all of it or none.
// The caller holds dbMutex_. On failure the state in memory is put back as well and `batch` is
// left whole for the caller to queue again.
bool HistoryStore::WriteLocked(std::vector<Queued>& batch)
{
    // The loop and RollUp change the meters before the commit is known to succeed, so a copy is
    // kept to go back to.
    const std::map<uint32_t, Meter> before = meters_;
    std::map<uint32_t, std::size_t> heldNow; // records of this batch held back by the disk guard
    try {
        Exec(db_, "BEGIN IMMEDIATE");
        std::set<uint32_t> touched;
        {
            // Each minute the batch adds to, read once and written back once.
            std::map<std::pair<uint32_t, int64_t>, MinuteRow> minutes;
            for (const Queued& q : batch) {
                if (rawPaused_) {
                    held_[q.dataId].push_back(q);
                    ++heldNow[q.dataId];
                } else {
                    const int64_t minute = MinuteStart(q.time);
                    auto at = minutes.find({q.dataId, minute});
                    if (at == minutes.end()) {
                        // The stored minute is read before adding to it, because WriteMinute
                        // replaces the whole packed row and would lose the earlier records
                        // otherwise.
                        at = minutes.emplace(std::make_pair(q.dataId, minute), ReadMinute(q.dataId, minute)).first;
                    }
                    at->second.Insert(q.time, reinterpret_cast<const unsigned char*>(q.record.data()), q.record.size());
                }
                Meter& m = meters_[q.dataId];
                // A record into a bucket already rolled up (the clock went
                // back a little) has it rolled up again, while its source
                // rows are still kept.
                const int keep = options_.keepDays[0] > 0 ? std::min(options_.rawKeepDays, options_.keepDays[0])
                                                          : options_.rawKeepDays;
                // The horizon only once the meter has a newest record: INT64_MIN less a span overflows.
                if (m.newest != INT64_MIN && q.time < m.newest && q.time >= m.newest - kDay * keep) {
                    // Each level goes back to the start of its bucket holding the record: a minute
                    // level rolled to 7200 returns to 7140 for a record at 7150. RollUp, further
                    // down, then writes from there again.
                    for (std::size_t k = 0; k < kLevelCount; ++k) {
                        const int64_t start = BucketStart(kBucketLevels[k], q.time);
                        if (m.rolled[k] && *m.rolled[k] > start) {
                            m.rolled[k] = start;
                        }
                    }
                }
                m.newest = std::max(m.newest, q.time);
                touched.insert(q.dataId);
            }
            for (const auto& [key, row] : minutes) {
                WriteMinute(row);
            }
        }
        // Rolling up comes after the minutes are written, since it reads them back from the table.
        for (uint32_t id : touched) {
            RollUp(id, meters_[id]);
        }
        Exec(db_, "COMMIT");
    } catch (const WriteFailed& e) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        meters_ = before;
        // This batch's held copies are the last n of each list. They are cut off because the batch
        // returns to the queue, and they would otherwise be held twice after the next try.
        for (const auto& [id, n] : heldNow) {
            auto& rows = held_[id];
            rows.resize(rows.size() - n);
        }
        // The wait doubles from one second up to a minute: 1, 2, 4, 8, 16, 32, 60, 60.
        retryS_ = std::min(retryS_ > 0 ? retryS_ * 2 : 1, 60);
        retryAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(retryS_);
        if (!failing_) {
            tools::Diagnostic("history " + path_ + ": cannot write " + std::to_string(batch.size()) +
                              (batch.size() == 1 ? " record: " : " records: ") + e.why +
                              "; keeping them queued and trying again, at most a minute apart");
        }
        failing_ = true;
        ++failures_;
        return false;
    }
    retryS_ = 0;
    if (failing_) {
        tools::Diagnostic("history " + path_ + ": writing again");
        failing_ = false;
    }
    // Held records whose minutes are rolled up are done with.
    for (auto it = held_.begin(); it != held_.end();) {
        // Only after the commit: until then a rollback could still need these records for their
        // buckets.
        const auto& rolled = meters_[it->first].rolled[0];
        auto& rows = it->second;
        if (rolled) {
            for (const Queued& q : rows) {
                if (q.time < *rolled) {
                    // Keeps the latest time dropped per meter, as no raw row exists for it and the
                    // next roll-up needs it to measure the gap to its first record. emplace leaves
                    // an existing entry alone, hence the max.
                    auto [at, fresh] = heldBefore_.emplace(it->first, q.time);
                    at->second = std::max(at->second, q.time);
                }
            }
            rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Queued& q) { return q.time < *rolled; }),
                       rows.end());
        }
        it = rows.empty() ? held_.erase(it) : std::next(it);
    }
    return true;
}

// Rebuilds from the file what the meters' state was: the newest record time and, per level, the
// time up to which buckets are written.
void HistoryStore::LoadMeters()
{
    // Each data id by a seek, not a scan of every row, and its newest time.
    const auto distinct = [this](const char* next, const std::function<std::optional<int64_t>(uint32_t)>& newest) {
        // Starting at -1 lets data id 0 be found too; each turn asks for the next id above the
        // last one.
        for (int64_t after = -1;;) {
            Statement one(db_, next);
            one.Bind(1, after);
            if (!one.Step()) {
                break;
            }
            const auto id = static_cast<uint32_t>(one.Int(0));
            if (const auto t = newest(id)) {
                Meter& m = meters_[id];
                m.newest = std::max(m.newest, *t);
            }
            after = id;
        }
    };
    distinct("SELECT data_id FROM raw_minute WHERE data_id > ? ORDER BY data_id LIMIT 1",
             [this](uint32_t id) -> std::optional<int64_t> {
                 Statement before(db_, kRawBeforeSql);
                 const auto last = LastRawRecordBefore(before, id, INT64_MAX);
                 return last ? std::optional<int64_t>(last->time) : std::nullopt;
             });
    // The buckets are asked as well, because records held in memory during a disk shortage reach
    // only them, and raw rows may have expired.
    distinct("SELECT data_id FROM aggregate WHERE level = 60 AND data_id > ? ORDER BY data_id LIMIT 1",
             [this](uint32_t id) -> std::optional<int64_t> {
                 Statement latest(db_, "SELECT MAX(last_time) FROM aggregate WHERE level = 60 AND data_id = ?");
                 latest.Bind(1, id);
                 return latest.Step() && !latest.IsNull(0) ? std::optional<int64_t>(latest.Int(0)) : std::nullopt;
             });
    for (auto& [id, m] : meters_) {
        for (std::size_t k = 0; k < kLevelCount; ++k) {
            Statement last(db_, "SELECT MAX(time) FROM aggregate WHERE level = ? AND data_id = ?");
            last.Bind(1, kBucketLevels[k].seconds).Bind(2, id);
            if (last.Step() && !last.IsNull(0)) {
                // rolled is an exclusive end: the start of the bucket after the last one written.
                // A stretch without records after it is simply gone over again.
                m.rolled[k] = NextBucketStart(kBucketLevels[k], last.Int(0));
            }
        }
    }
}

// Brings each level up to date in table order, so a level whose source stands before it sees the
// source's progress from this same pass. The caller has a transaction open.
void HistoryStore::RollUp(uint32_t dataId, Meter& m)
{
    if (m.newest == INT64_MIN) {
        return;
    }
    const std::optional<int64_t> minuteBefore = m.rolled[0];
    for (std::size_t k = 0; k < kLevelCount; ++k) {
        const int source = kBucketLevels[k].source;
        if (source < 0) {
            // Rounds down to the whole hour, for negative times too: 7265 gives 7200, and -10
            // gives -3600, where a plain remainder would give 0.
            const int64_t hour = m.newest - ((m.newest % kRollUpS) + kRollUpS) % kRollUpS;
            RollLevel(dataId, m, k, BucketStart(kBucketLevels[k], hour));
        } else if (m.rolled[static_cast<std::size_t>(source)]) {
            // A level goes no further than its source: rounding the source's end down to this
            // level's bucket start leaves out the bucket whose source rows are still to come.
            RollLevel(dataId, m, k, BucketStart(kBucketLevels[k], *m.rolled[static_cast<std::size_t>(source)]));
        }
    }
    // Expiry runs only when the minute level has moved, so most flushes delete nothing.
    if (m.rolled[0] != minuteBefore) {
        Expire(dataId, m);
    }
}

// Writes level k's buckets from where it stopped up to `until`, which is exclusive. `until` has to
// be a bucket start of this level: if it fell inside a bucket, the next call would replace that
// bucket with one made from its later part alone.
void HistoryStore::RollLevel(uint32_t dataId, Meter& m, std::size_t k, int64_t until)
{
    const BucketLevel& level = kBucketLevels[k];
    const bool fromRaw = level.source < 0;
    const int sourceSeconds = fromRaw ? 0 : kBucketLevels[static_cast<std::size_t>(level.source)].seconds;
    int64_t from = 0;
    if (m.rolled[k]) {
        from = *m.rolled[k];
    } else {
        Statement first(db_, fromRaw ? "SELECT MIN(minute) FROM raw_minute WHERE data_id = ?"
                                     : "SELECT MIN(time) FROM aggregate WHERE level = ? AND data_id = ?");
        if (fromRaw) {
            first.Bind(1, dataId);
        } else {
            first.Bind(1, sourceSeconds).Bind(2, dataId);
        }
        std::optional<int64_t> earliest;
        if (first.Step() && !first.IsNull(0)) {
            earliest = first.Int(0);
        }
        // Held records have no raw row, so the table alone could give too late a start, or none
        // for a meter first seen while the disk is short.
        if (const auto it = held_.find(dataId); fromRaw && it != held_.end()) {
            for (const Queued& q : it->second) {
                earliest = std::min(earliest.value_or(q.time), q.time);
            }
        }
        // Without any source rolled stays unset, and the next call looks for a start again.
        if (!earliest) {
            return;
        }
        from = BucketStart(level, *earliest);
    }
    if (from >= until) {
        return;
    }
    HistoryBucket open;
    // A start that no record's bucket has, so the first call of enter opens a bucket.
    open.start = INT64_MIN;
    const auto close = [&] {
        if (!open.Empty()) {
            WriteBucket(level, dataId, open);
        }
    };
    // Moves to the bucket that holds `time`, writing the one before it. This relies on times
    // coming in ascending order; a return to an earlier bucket would replace its row with a
    // partial one.
    const auto enter = [&](int64_t time) {
        const int64_t start = BucketStart(level, time);
        if (start != open.start) {
            close();
            open = HistoryBucket();
            open.start = start;
            open.levelSeconds = level.seconds;
        }
    };
    if (fromRaw) {
        // The time of the last record before the range, so that the first record's gap counts
        // across the boundary. It stays -1 if there is none.
        int64_t previous = -1;
        {
            Statement before(db_, kRawBeforeSql);
            if (const auto last = LastRawRecordBefore(before, dataId, from)) {
                previous = last->time;
            }
        }
        if (const auto it = heldBefore_.find(dataId); it != heldBefore_.end() && it->second < from) {
            previous = std::max(previous, it->second);
        }
        const auto take = [&](int64_t t, const unsigned char* r, std::size_t size) {
            enter(t);
            // A record that Take turns down does not become the one the next gap is measured from.
            if (open.Take(t, r, size, previous)) {
                previous = t;
            }
        };
        const auto takeHeld = [&](const Queued& q) {
            take(q.time, reinterpret_cast<const unsigned char*>(q.record.data()), q.record.size());
        };
        // The records the disk guard holds in memory, merged in by time.
        std::vector<const Queued*> held;
        if (const auto it = held_.find(dataId); it != held_.end()) {
            for (const Queued& q : it->second) {
                if (q.time >= from && q.time < until) {
                    held.push_back(&q);
                }
            }
            // The held list is in order of arrival, which a clock set back a little can make
            // differ from time order. The stable sort keeps records of the same second as they
            // came.
            std::stable_sort(held.begin(), held.end(), [](const Queued* a, const Queued* b) { return a->time < b->time; });
        }
        std::size_t h = 0;
        Statement rows(db_, kRawRangeSql);
        EachRawRecord(rows, dataId, from, until - 1, [&](int64_t t, const std::vector<unsigned char>& r) {
            // Held records strictly earlier than the raw one go first, so at equal times the raw
            // record comes before the held one.
            for (; h < held.size() && held[h]->time < t; ++h) {
                takeHeld(*held[h]);
            }
            take(t, r.data(), r.size());
            return true;
        });
        // Held records later than the last raw one, or all of them if the range has no raw rows.
        for (; h < held.size(); ++h) {
            takeHeld(*held[h]);
        }
    } else {
        Statement rows(db_, "SELECT " + AggregateSelectColumns() +
                                " FROM aggregate WHERE level = ? AND data_id = ? AND time >= ? AND time < ? ORDER BY time");
        rows.Bind(1, sourceSeconds).Bind(2, dataId).Bind(3, from).Bind(4, until);
        while (rows.Step()) {
            HistoryBucket child;
            ReadBucketColumns(rows.Handle(), 0, child);
            // The source's level is not among the columns read, so it is set here before the fold.
            child.levelSeconds = sourceSeconds;
            enter(child.start);
            open.Fold(child);
        }
    }
    // The last bucket has no successor to close it.
    close();
    // Moves on even if the range held nothing, so that empty stretches are not read again.
    m.rolled[k] = until;
}

// Writes one bucket with a statement prepared at first use and kept for the store's life, as
// roll-ups write many rows. The constructor's failure paths and the destructor finalise it.
void HistoryStore::WriteBucket(const BucketLevel& level, uint32_t dataId, const HistoryBucket& b)
{
    if (insertBucket_ == nullptr &&
        sqlite3_prepare_v3(db_, InsertBucketSql().c_str(), -1, SQLITE_PREPARE_PERSISTENT, &insertBucket_, nullptr) !=
            SQLITE_OK) {
        throw WriteFailed{sqlite3_errmsg(db_)};
    }
    sqlite3_reset(insertBucket_);
    // Eight fixed values, then three per spread value and two per counter, in the order of
    // InsertBucketSql.
    std::vector<int64_t> values = {level.seconds, dataId,    b.start,     b.count,
                                   b.firstTime,   b.lastTime, b.timeSum,  b.maxGapS};
    for (std::size_t c = 0; c < kSpreadCount; ++c) {
        values.insert(values.end(), {b.min[c], b.sum[c], b.max[c]});
    }
    for (std::size_t c = 0; c < kCounterCount; ++c) {
        values.insert(values.end(), {b.first[c], b.last[c]});
    }
    // SQLite numbers parameters from 1. After the loop i stands at the record's, the last one. The
    // first failing bind stops the later ones, so rc keeps its code.
    int i = 1;
    int rc = SQLITE_OK;
    for (int64_t v : values) {
        rc = rc == SQLITE_OK ? sqlite3_bind_int64(insertBucket_, i++, static_cast<sqlite3_int64>(v)) : rc;
    }
    rc = rc == SQLITE_OK ? sqlite3_bind_blob(insertBucket_, i, b.record.data(), static_cast<int>(b.record.size()),
                                             SQLITE_TRANSIENT)
                         : rc;
    if (rc != SQLITE_OK || sqlite3_step(insertBucket_) != SQLITE_DONE) {
        // The message is copied before the reset, a further call on the connection that could
        // change it.
        const std::string why = sqlite3_errmsg(db_);
        sqlite3_reset(insertBucket_);
        throw WriteFailed{why};
    }
    sqlite3_reset(insertBucket_);
}

// Gives the stored minute unpacked, or an empty one if there is no row. A row that cannot be
// unpacked fails like an SQLite error, so the transaction is rolled back and the row is not
// overwritten.
MinuteRow HistoryStore::ReadMinute(uint32_t dataId, int64_t minute)
{
    Statement get(db_, "SELECT records FROM raw_minute WHERE data_id = ? AND minute = ?");
    get.Bind(1, dataId).Bind(2, minute);
    if (!get.Step()) {
        return MinuteRow(dataId, minute);
    }
    const std::string blob = get.Blob(0);
    try {
        return MinuteRow::Unpack(dataId, minute, reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
    } catch (const MinuteRowError& e) {
        throw WriteFailed{e.what()};
    }
}

void HistoryStore::WriteMinute(const MinuteRow& row)
{
    // A minute without records has no row, so one emptied by Expire is deleted instead of stored
    // empty.
    if (row.Empty()) {
        Statement del(db_, "DELETE FROM raw_minute WHERE data_id = ? AND minute = ?");
        del.Bind(1, row.DataId()).Bind(2, row.Minute());
        del.Run();
        return;
    }
    const std::string packed = row.Pack();
    // An update where the row is there: a replace would delete it first,
    // and the delete rebalances a page left underfull with its neighbours,
    // writing them too.
    Statement update(db_, "UPDATE raw_minute SET records = ?3 WHERE data_id = ?1 AND minute = ?2");
    update.Bind(1, row.DataId()).Bind(2, row.Minute()).Bind(3, packed.data(), packed.size());
    update.Run();
    // An update counts each row it matches, even one whose value stays the same, so 0 means that
    // the minute has no row yet.
    if (sqlite3_changes(db_) == 0) {
        Statement insert(db_, "INSERT INTO raw_minute (data_id, minute, records) VALUES (?1, ?2, ?3)");
        insert.Bind(1, row.DataId()).Bind(2, row.Minute()).Bind(3, packed.data(), packed.size());
        insert.Run();
    }
}

// Deletes a meter's rows older than their keeping time, counted back from its newest record and
// not from the clock, so a meter that has gone silent keeps its last days.
void HistoryStore::Expire(uint32_t dataId, const Meter& m)
{
    // Never a row that a level above has not been rolled up from.
    const auto cutoff = [&](int keepDays, int sourceOf) {
        // With newest at 1000000 and three days to keep, c is 740800; if a level fed from these
        // rows is rolled only to 691200, c drops to that. INT64_MIN, for no limit or a level not
        // yet rolled, means nothing is deleted.
        int64_t c = keepDays > 0 ? m.newest - kDay * keepDays : INT64_MIN;
        for (std::size_t j = 0; j < kLevelCount; ++j) {
            if (kBucketLevels[j].source == sourceOf) {
                c = std::min(c, m.rolled[j] ? *m.rolled[j] : INT64_MIN);
            }
        }
        return c;
    };
    const int64_t raw = cutoff(options_.rawKeepDays, -1);
    if (raw != INT64_MIN) {
        // The whole minutes before the cutoff, then the records before it
        // in the minute that holds it.
        const int64_t boundary = MinuteStart(raw);
        Statement del(db_, "DELETE FROM raw_minute WHERE data_id = ? AND minute < ?");
        del.Bind(1, dataId).Bind(2, boundary);
        del.Run();
        // A cutoff of 740800 lies in the minute from 740760: the rows before that minute are gone
        // already, and this takes out its records before 740800.
        if (boundary < raw) {
            MinuteRow row = ReadMinute(dataId, boundary);
            if (!row.Empty()) {
                row.DropBefore(raw);
                WriteMinute(row);
            }
        }
    }
    for (std::size_t k = 0; k < kLevelCount; ++k) {
        const int64_t c = cutoff(options_.keepDays[k], static_cast<int>(k));
        if (c != INT64_MIN) {
            Statement del(db_, "DELETE FROM aggregate WHERE level = ? AND data_id = ? AND time < ?");
            del.Bind(1, kBucketLevels[k].seconds).Bind(2, dataId).Bind(3, c);
            del.Run();
        }
    }
}

// Looks from the newest place to the oldest: the queue, the held records, the raw rows, then the
// buckets' own records. The queue's lock is released before dbMutex_ is taken, since the opposite
// order to Flush could deadlock. A failed read is reported and gives no record.
std::optional<std::string> HistoryStore::Latest(uint32_t dataId) const
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
            if (it->dataId == dataId) {
                return it->record;
            }
        }
    }
    std::lock_guard<std::mutex> lock(dbMutex_);
    if (const auto it = held_.find(dataId); it != held_.end() && !it->second.empty()) {
        return it->second.back().record;
    }
    try {
        Statement raw(db_, kRawBeforeSql);
        if (const auto last = LastRawRecordBefore(raw, dataId, INT64_MAX)) {
            return std::string(last->record.begin(), last->record.end());
        }
        // Reached when the meter has no raw rows left, for instance after they expired.
        Statement bucket(db_, "SELECT record FROM aggregate WHERE data_id = ? ORDER BY last_time DESC LIMIT 1");
        bucket.Bind(1, dataId);
        if (bucket.Step()) {
            return bucket.Blob(0);
        }
    } catch (const WriteFailed& e) {
        tools::Diagnostic("history " + path_ + ": " + e.why);
    }
    return std::nullopt;
}

// Flushes, then unpacks every minute row to count its records, so the cost grows with the file.
// Records held in memory, or queued again after a failed flush, are not counted; -1 means the read
// failed.
long HistoryStore::Count()
{
    Flush();
    std::lock_guard<std::mutex> lock(dbMutex_);
    try {
        Statement rows(db_, "SELECT data_id, minute, records FROM raw_minute");
        long n = 0;
        while (rows.Step()) {
            EachRecordOfRow(rows, 1, static_cast<uint32_t>(rows.Int(0)), INT64_MIN,
                            [&](int64_t, const std::vector<unsigned char>&) { return ++n > 0; });
        }
        return n;
    } catch (const WriteFailed&) {
        return -1;
    }
}

// Counts records pushed out of a full queue, by Append or after a failed flush; those refused for
// their time are in clockHeld_ instead.
unsigned long HistoryStore::Dropped() const
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    return dropped_;
}

} // namespace hostlib
