#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "export_test_record.h"
#include "history_minute_row.h"
#include "history_reader.h"
#include "history_store.h"
#include "setup_error.h"
#include "temp_work_dir.h"

namespace {

namespace fs = std::filesystem;

class HistoryFile : public testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_ + "/history.db";
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    // One SQL answer of the file, as text. Opened for writing: after a kill
    // the first connection recovers the write-ahead log.
    std::string Sql(const std::string& sql) const
    {
        sqlite3* db = nullptr;
        std::string out;
        if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
                sqlite3_column_text(st, 0) != nullptr) {
                out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return out;
    }
    // The raw records' times from `from` to before `to`, through the reader.
    std::vector<int64_t> RawTimes(int64_t from = INT64_MIN, int64_t to = INT64_MAX) const
    {
        std::vector<int64_t> times;
        Sql("PRAGMA integrity_check"); // a connection that may write recovers the log of a killed writer
        hostlib::HistoryReader(path_).ForEach(std::nullopt, std::nullopt, [&](const hostlib::HistoryRow& r) {
            if (r.time >= from && r.time < to) {
                times.push_back(r.time);
            }
        });
        return times;
    }
    long RawCount(int64_t from = INT64_MIN, int64_t to = INT64_MAX) const
    {
        return static_cast<long>(RawTimes(from, to).size());
    }
    void Exec(const std::string& sql) const
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    TempDir temp_{"history"};
    const std::string dir_ = temp_.Path();
    std::string path_;
};

hostlib::HistoryOptions NoWriter()
{
    hostlib::HistoryOptions o;
    o.flushMs = 0;
    return o;
}

// A record whose forward (and combined) energy register holds `centiKwh`
// and whose voltage is `decivolts`.
std::vector<unsigned char> Record(uint32_t dataId, int64_t centiKwh, uint16_t decivolts = 2300)
{
    const auto hi = static_cast<uint16_t>(static_cast<uint32_t>(centiKwh) >> 16);
    const auto lo = static_cast<uint16_t>(centiKwh & 0xFFFF);
    auto r = export_test::RecordOf({{0, hi}, {1, lo}, {2, hi}, {3, lo}, {6, decivolts}, {12, 5000}});
    for (int i = 0; i < 4; ++i) {
        r[static_cast<std::size_t>(i)] = static_cast<unsigned char>(dataId >> (8 * i));
    }
    return r;
}

// Every bucket of a file, one line each.
std::string Buckets(const std::string& path)
{
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT * FROM aggregate ORDER BY level, data_id, time", -1, &st, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int c = 0; c < sqlite3_column_count(st); ++c) {
                    const auto* text = sqlite3_column_text(st, c);
                    out += std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "-") + " ";
                }
                out += "\n";
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Every record's (data id, time) in a file of any layout, one whose
// migration stopped half way too: the rows of `history` and the records of
// `raw_minute`.
std::vector<std::pair<uint32_t, int64_t>> AnyLayoutRecords(const std::string& path)
{
    std::vector<std::pair<uint32_t, int64_t>> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT data_id, time FROM history", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            out.emplace_back(static_cast<uint32_t>(sqlite3_column_int64(st, 0)), sqlite3_column_int64(st, 1));
        }
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT data_id, minute, records FROM raw_minute", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto id = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
            hostlib::MinuteRowCursor c(id, sqlite3_column_int64(st, 1),
                                       static_cast<const unsigned char*>(sqlite3_column_blob(st, 2)),
                                       static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
            int64_t t = 0;
            std::vector<unsigned char> record;
            while (c.Next(t, record)) {
                out.emplace_back(id, t);
            }
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::sort(out.begin(), out.end());
    return out;
}

// Every raw record of a file through the reader, per data id in time order.
using RecordRows = std::vector<std::tuple<uint32_t, int64_t, std::vector<unsigned char>>>;
RecordRows ReadRecords(const std::string& path)
{
    RecordRows rows;
    hostlib::HistoryReader(path).ForEach(std::nullopt, std::nullopt, [&](const hostlib::HistoryRow& r) {
        rows.emplace_back(r.dataId, r.time, r.record);
    });
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    return rows;
}

TEST_F(HistoryFile, LatestRecordSurvivesReopening)
{
    const unsigned char a[65] = {1, 2, 3};
    unsigned char b[65] = {};
    b[0] = 9;
    b[64] = 0x3B;
    {
        hostlib::HistoryStore store(path_);
        EXPECT_FALSE(store.Latest(1));
        EXPECT_EQ(store.Count(), 0);
        EXPECT_TRUE(store.Append(1700000000, 1, a, sizeof a));
        EXPECT_TRUE(store.Append(1700000001, 9, b, sizeof b));
        EXPECT_TRUE(store.Latest(9)) << "a queued record is the latest already";
    }
    hostlib::HistoryStore again(path_);
    EXPECT_EQ(again.Count(), 2);
    const auto latest = again.Latest(9);
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, std::string(reinterpret_cast<const char*>(b), sizeof b));
    EXPECT_EQ(Sql("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(Sql("PRAGMA user_version"), "2");
}

TEST_F(HistoryFile, RecordsOfOneSecondAreAllKeptInOrder)
{
    hostlib::HistoryStore store(path_, NoWriter());
    const unsigned char one[] = {1}, two[] = {2}, three[] = {3};
    ASSERT_TRUE(store.Append(5, 1, one, sizeof one));
    ASSERT_TRUE(store.Flush());
    ASSERT_TRUE(store.Append(5, 1, two, sizeof two));
    ASSERT_TRUE(store.Append(5, 1, three, sizeof three));
    ASSERT_TRUE(store.Flush());
    EXPECT_EQ(store.Latest(1), std::string("\x03"));
    std::string order;
    hostlib::HistoryReader(path_).ForEach(1u, std::nullopt, [&](const hostlib::HistoryRow& r) {
        order += static_cast<char>('0' + r.record[0]);
    });
    EXPECT_EQ(order, "123");
}

TEST_F(HistoryFile, LatestIsPerDataId)
{
    hostlib::HistoryStore store(path_, NoWriter());
    const unsigned char one[] = {1}, two[] = {2}, three[] = {3};
    ASSERT_TRUE(store.Append(1, 1, one, sizeof one));
    ASSERT_TRUE(store.Append(2, 2, two, sizeof two));
    ASSERT_TRUE(store.Append(3, 1, three, sizeof three));
    ASSERT_TRUE(store.Flush());
    EXPECT_EQ(store.Latest(1), std::string("\x03"));
    EXPECT_EQ(store.Latest(2), std::string("\x02"));
    EXPECT_FALSE(store.Latest(3));
}

TEST_F(HistoryFile, SharedByThreads)
{
    hostlib::HistoryOptions o;
    o.flushMs = 5;
    hostlib::HistoryStore store(path_, o);
    std::vector<std::thread> threads;
    for (uint32_t id = 1; id <= 4; ++id) {
        threads.emplace_back([&store, id] {
            const unsigned char record[65] = {static_cast<unsigned char>(id)};
            for (int i = 0; i < 50; ++i) {
                EXPECT_TRUE(store.Append(i, id, record, sizeof record));
                EXPECT_TRUE(store.Latest(id));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(store.Count(), 200);
}

TEST_F(HistoryFile, ReadOnlyFileIsASetupError)
{
    {
        hostlib::HistoryStore create(path_);
    }
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    if (access(path_.c_str(), W_OK) == 0) {
        GTEST_SKIP() << "running as root: a read-only file stays writable";
    }
    try {
        hostlib::HistoryStore store(path_);
        ADD_FAILURE() << "a read-only history was opened";
    } catch (const hostlib::SetupError& e) {
        EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos) << e.what();
    }
}

TEST_F(HistoryFile, UnusablePathIsASetupErrorThatSaysWhy)
{
    try {
        hostlib::HistoryStore store(dir_ + "/missing/dir/history.db");
        ADD_FAILURE() << "opened a history in a missing folder";
    } catch (const hostlib::SetupError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open history " + dir_ + "/missing/dir/history.db: No such file or directory");
    }
}

// A new history is for the service's group only, whatever the umask; its
// journal takes the same mode.
TEST_F(HistoryFile, ANewFileIsReadableByItsGroupOnly)
{
    const mode_t before = umask(0022);
    {
        hostlib::HistoryStore store(path_);
        const unsigned char record[3] = {1, 2, 3};
        ASSERT_TRUE(store.Append(1700000000, 7, record, sizeof record, nullptr));
    }
    umask(before);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Devices and FIFOs are refused before SQLite writes a journal beside them.
TEST_F(HistoryFile, ADeviceOrAFifoIsRefusedAndNothingIsWrittenBesideIt)
{
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/null")}) {
        try {
            hostlib::HistoryStore store(path);
            ADD_FAILURE() << "opened " << path;
        } catch (const hostlib::SetupError& e) {
            EXPECT_EQ(std::string(e.what()), "cannot open history " + path + ": it is not a regular file");
        }
        EXPECT_NE(access((path + "-journal").c_str(), F_OK), 0) << path;
    }
    unlink(fifo.c_str());
}

// history/history-v0.db was written by the store before layouts had
// versions: meters 7 and 12 every 10 s for 20 minutes from 1797000000,
// forward energy 100000 + 3 i + id, voltage 2200 + i % 17; two rows of
// meter 7 at 1797001300 (voltage 2300, then 2310); a 3-byte record of 99.
// Every row is kept, in its order.
TEST_F(HistoryFile, AFileOfTheFirstLayoutIsMigratedInPlace)
{
    fs::copy_file(std::string(DDS_HISTORY_FIXTURES) + "/history-v0.db", path_);
    // What every row means, read from the old layout, per meter in storing order.
    using Rows = std::vector<std::tuple<uint32_t, int64_t, std::vector<unsigned char>>>;
    const auto rowsOf = [this] {
        Rows rows;
        const hostlib::HistoryReader reader(path_);
        for (uint32_t id : {7u, 12u, 99u}) {
            reader.ForEach(id, std::nullopt,
                           [&](const hostlib::HistoryRow& r) { rows.emplace_back(r.dataId, r.time, r.record); });
        }
        return rows;
    };
    const Rows before = rowsOf();
    ASSERT_EQ(before.size(), 243u);
    { hostlib::HistoryStore store(path_, NoWriter()); }
    EXPECT_EQ(Sql("PRAGMA user_version"), "2");
    EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'history'"), "0");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'history%' AND type = 'index'"), "0");
    EXPECT_EQ(rowsOf(), before);
    {
        std::vector<std::vector<unsigned char>> second;
        hostlib::HistoryReader(path_).ForEach(7u, 1797001300, [&](const hostlib::HistoryRow& r) {
            if (r.time == 1797001300) {
                second.push_back(r.record);
            }
        });
        ASSERT_EQ(second.size(), 2u);
        EXPECT_EQ(second[1][16] * 256 + second[1][17], 0x0609) << "of two rows in one second, the later one second (2310 V/10)";
    }
    const hostlib::HistoryReader reader(path_);
    // Once a record of the next hour has come, the migrated rows are rolled
    // up: meter 12's minutes.
    {
        hostlib::HistoryStore store(path_, NoWriter());
        const auto r = Record(12, 200000);
        store.Append(1797001200, 12, r.data(), 65);
        ASSERT_TRUE(store.Flush());
    }
    std::vector<hostlib::HistoryBucket> minutes;
    reader.ForEachBucket(*hostlib::FindLevel("minute"), 12u, std::nullopt,
                         [&](uint32_t, const hostlib::HistoryBucket& b) { minutes.push_back(b); });
    ASSERT_EQ(minutes.size(), 20u); // 1797000000 .. 1797001140
    EXPECT_EQ(minutes[0].start, 1797000000);
    EXPECT_EQ(minutes[0].count, 6);
    const int fwd = hostlib::CounterIndex("forward_active_energy");
    EXPECT_EQ(minutes[1].first[fwd], 100000 + 3 * 6 + 12);
    EXPECT_EQ(minutes[1].last[fwd], 100000 + 3 * 11 + 12);
    EXPECT_EQ(minutes[1].maxGapS, 10);
    EXPECT_EQ(RawCount(), 244);
}

// history/history-v1.db was written by the store of layout version 1 from
// history-v0.db, with three records of meter 7 in the second 1797001400, a
// record of 12 whose data id reads 13 at 1797001410, a 5-byte record of 99
// at 1797001420 and one of 7 at 1797004805 (its first hour rolled up).
// Every record reads as before, and the buckets are those of before.
TEST_F(HistoryFile, AFileOfTheSecondLayoutIsMigratedToMinuteRows)
{
    fs::copy_file(std::string(DDS_HISTORY_FIXTURES) + "/history-v1.db", path_);
    const RecordRows before = ReadRecords(path_);
    ASSERT_EQ(before.size(), 249u);
    const std::string buckets = Buckets(path_);
    std::optional<std::string> latest7;
    {
        hostlib::HistoryStore store(path_, NoWriter());
        latest7 = store.Latest(7);
        EXPECT_EQ(store.Count(), 249);
    }
    EXPECT_EQ(Sql("PRAGMA user_version"), "2");
    EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'history'"), "0");
    EXPECT_EQ(ReadRecords(path_), before);
    EXPECT_EQ(Buckets(path_), buckets);
    ASSERT_TRUE(latest7);
    EXPECT_EQ(static_cast<unsigned char>((*latest7)[20]), 4) << "the record of 1797004805";
    std::string marks;
    hostlib::HistoryReader(path_).ForEach(7u, 1797001400, [&](const hostlib::HistoryRow& r) {
        if (r.time == 1797001400) {
            marks += std::to_string(r.record[20]);
        }
    });
    EXPECT_EQ(marks, "123") << "the records of one second in the order they were stored";
}

// The reader's every question answered from a copy of history-v1.db as it
// is and from the same file migrated: the same records, buckets and times,
// for each second of stretches of the records' span and windows that start
// and end inside minutes.
TEST_F(HistoryFile, AMigratedFileAnswersTheReaderAsBefore)
{
    const std::string old = dir_ + "/v1.db";
    fs::copy_file(std::string(DDS_HISTORY_FIXTURES) + "/history-v1.db", old);
    fs::copy_file(old, path_);
    { hostlib::HistoryStore migrate(path_, NoWriter()); }
    const hostlib::HistoryReader before(old), after(path_);
    const auto text = [](const hostlib::HistoryBucket& b) {
        std::string t = std::to_string(b.start) + " " + std::to_string(b.levelSeconds) + " " +
                        std::to_string(b.count) + " " + std::to_string(b.lastTime) + " " + std::to_string(b.maxGapS);
        for (std::size_t i = 0; i < b.min.size(); ++i) {
            t += " " + std::to_string(b.min[i]) + "/" + std::to_string(b.sum[i]) + "/" + std::to_string(b.max[i]);
        }
        for (unsigned char c : b.record) {
            t += std::to_string(c) + ",";
        }
        return t + "\n";
    };
    const auto window = [&](const hostlib::HistoryReader& r, uint32_t id, int64_t from, int64_t to, int coarsest) {
        std::string out;
        r.Window(id, from, to, coarsest, {}, [&](const hostlib::HistoryBucket& b) { out += text(b); });
        return out;
    };
    const auto all = [](const hostlib::HistoryReader& r, std::optional<std::time_t> since) {
        std::vector<std::tuple<int64_t, uint32_t, std::vector<unsigned char>>> rows;
        r.ForEach(std::nullopt, since, [&](const hostlib::HistoryRow& row) {
            rows.emplace_back(row.time, row.dataId, row.record);
        });
        return rows;
    };
    const int64_t t0 = 1797000000, t1 = 1797004806;
    for (int64_t since : {t0 - 1, t0 + 7, t0 + 605, int64_t{1797001400}, int64_t{1797001401}}) {
        EXPECT_EQ(all(after, since), all(before, since)) << since;
    }
    int answers = 0;
    for (uint32_t id : {7u, 12u, 13u, 99u}) {
        // The start, minutes' edges, the second of three records, the end.
        for (int64_t t = t0 - 2; t <= t1 + 1; t = t == t0 + 200 ? t0 + 1380 : t == t0 + 1430 ? t1 - 1 : t + 1) {
            const auto b = before.Before(id, t), a = after.Before(id, t);
            ASSERT_EQ(a.has_value(), b.has_value()) << id << " " << t;
            if (a) {
                ASSERT_EQ(text(*a), text(*b)) << id << " " << t;
                ++answers;
            }
        }
        for (int coarsest = -1; coarsest < static_cast<int>(hostlib::kLevelCount); ++coarsest) {
            for (int64_t from : {t0 - 60, t0, t0 + 7, t0 + 1390}) {
                for (int64_t to : {t0 + 9, t0 + 1400, t0 + 1403, t1, t1 + 3600}) {
                    EXPECT_EQ(window(after, id, from, to, coarsest), window(before, id, from, to, coarsest))
                        << id << " " << coarsest << " " << from << " " << to;
                }
            }
        }
    }
    EXPECT_GT(answers, 500);
}

// Raw records expire as before: those before the cutoff (the meter's newest
// when its hour came, less the raw days) go, also within the minute that
// holds the cutoff, and every later one stays.
TEST_F(HistoryFile, ExpiryKeepsEveryRecordFromTheCutoffOn)
{
    hostlib::HistoryOptions o = NoWriter();
    o.rawKeepDays = 1;
    const int64_t t0 = 1797033600 + 11;
    std::vector<int64_t> times;
    int64_t lastHourFirst = 0;
    {
        hostlib::HistoryStore store(path_, o);
        for (int64_t t = t0; t < t0 + 36 * 3600; t += 7) {
            const bool newHour = !times.empty() && t / 3600 != times.back() / 3600;
            if (newHour) {
                ASSERT_TRUE(store.Flush());
                lastHourFirst = t;
            }
            const auto r = Record(6, t - t0);
            store.Append(static_cast<std::time_t>(t), 6, r.data(), 65);
            times.push_back(t);
            if (newHour) {
                ASSERT_TRUE(store.Flush()); // this record the newest at the roll-up and expiry
            }
        }
        ASSERT_TRUE(store.Flush());
    }
    const int64_t cutoff = lastHourFirst - 86400;
    ASSERT_NE(cutoff % 60, 0) << "the cutoff falls inside a minute";
    std::vector<int64_t> kept;
    std::copy_if(times.begin(), times.end(), std::back_inserter(kept), [&](int64_t t) { return t >= cutoff; });
    EXPECT_EQ(RawTimes(), kept);
}

// A migration stopped half way (both tables) is not read as it stands: the
// reader says so, and the store finishes it.
TEST_F(HistoryFile, AFileHalfWayToMinuteRowsIsNotReadUntilFinished)
{
    fs::copy_file(std::string(DDS_HISTORY_FIXTURES) + "/history-v1.db", path_);
    const RecordRows before = ReadRecords(path_);
    Exec("CREATE TABLE raw_minute (data_id INTEGER NOT NULL, minute INTEGER NOT NULL, records BLOB NOT NULL,"
         " PRIMARY KEY (data_id, minute)) WITHOUT ROWID");
    try {
        hostlib::HistoryReader reader(path_);
        ADD_FAILURE() << "a file half way to version 2 was read";
    } catch (const hostlib::SetupError& e) {
        EXPECT_NE(std::string(e.what()).find("is being brought to layout version 2"), std::string::npos) << e.what();
    }
    { hostlib::HistoryStore finish(path_, NoWriter()); }
    EXPECT_EQ(ReadRecords(path_), before);
}

TEST_F(HistoryFile, AFileOfANewerLayoutIsRefused)
{
    { hostlib::HistoryStore create(path_); }
    Exec("PRAGMA user_version = 3");
    for (int reader = 0; reader < 2; ++reader) {
        try {
            if (reader == 0) {
                hostlib::HistoryStore store(path_);
            } else {
                hostlib::HistoryReader r(path_);
            }
            ADD_FAILURE() << "a file of layout 3 was opened";
        } catch (const hostlib::SetupError& e) {
            EXPECT_NE(std::string(e.what()).find("has layout version 3, newer than this program's 2"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(Sql("PRAGMA user_version"), "3") << "the file is left as it was";
}

// Kills a child at `delayUs` into `work` (which ends the child); false if it ended first.
bool KillDuring(int delayUs, const std::function<void()>& work)
{
    const pid_t pid = fork();
    if (pid == 0) {
        work();
        _exit(0);
    }
    usleep(static_cast<useconds_t>(delayUs));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status);
}

// Migrations of copies of `pristine` stopped by kill -9 after each delay:
// each leaves every record in the file, whole, and the next open finishes
// it with every record read as before. Returns the kills that came first.
int KillMigrations(const std::string& pristine, const std::string& path, std::initializer_list<int> delaysMs)
{
    const auto records = AnyLayoutRecords(pristine);
    const RecordRows rows = ReadRecords(pristine);
    int killed = 0;
    for (int delayMs : delaysMs) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            fs::remove(path + suffix);
        }
        fs::copy_file(pristine, path);
        killed += KillDuring(delayMs * 1000, [&] { hostlib::HistoryStore store(path, NoWriter()); }) ? 1 : 0;
        EXPECT_EQ(AnyLayoutRecords(path), records) << "killed at " << delayMs << " ms";
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok") << delayMs;
        sqlite3_finalize(st);
        sqlite3_close(db);
        { hostlib::HistoryStore finish(path, NoWriter()); }
        EXPECT_EQ(ReadRecords(path), rows) << "killed at " << delayMs << " ms";
    }
    return killed;
}

// A migration stopped by kill -9 at any moment loses no row: from the first
// layout (one transaction to version 1, then the steps to 2).
TEST_F(HistoryFile, AMigrationKilledLosesNothing)
{
    const std::string pristine = dir_ + "/v0.db";
    fs::copy_file(std::string(DDS_HISTORY_FIXTURES) + "/history-v0.db", pristine);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(pristine.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < 99999)"
                               " INSERT INTO history (time, data_id, record)"
                               " SELECT 1797100000 + (n / 4) * 5, 20 + n % 4, zeroblob(65) FROM i",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_EQ(AnyLayoutRecords(pristine).size(), 100243u);
    EXPECT_GT(KillMigrations(pristine, path_, {2, 20, 80, 200, 400}), 0)
        << "no kill came before the migration ended: the file is too small";
}

// From version 1 to 2, in steps of kMigrationStepRecords: the file of
// history-v1.db's test with 20,000 more records of four meters, five steps.
TEST_F(HistoryFile, AMigrationToMinuteRowsKilledLosesNothing)
{
    const std::string pristine = dir_ + "/v1.db";
    fs::copy_file(std::string(DDS_HISTORY_FIXTURES) + "/history-v1.db", pristine);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(pristine.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO history (data_id, time, n, record) VALUES (?, ?, 0, ?)", -1,
                                     &st, nullptr),
                  SQLITE_OK);
        for (int i = 0; i < 20000; ++i) {
            const auto id = static_cast<uint32_t>(20 + i % 4);
            const auto r = Record(id, 100000 + i);
            sqlite3_bind_int64(st, 1, id);
            sqlite3_bind_int64(st, 2, 1797100000 + (i / 4) * 5);
            sqlite3_bind_blob(st, 3, r.data(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_EQ(AnyLayoutRecords(pristine).size(), 20249u);
    EXPECT_GT(KillMigrations(pristine, path_, {5, 40, 120}), 0)
        << "no kill came before the migration ended: the file is too small";
}

// Flushes stopped by kill -9: every flush that returned is in the file, and
// the file is whole.
TEST_F(HistoryFile, FlushesKilledLoseNothingFlushed)
{
    { hostlib::HistoryStore create(path_); }
    long flushed = 0;
    for (int delayMs : {30, 70, 120, 200}) {
        int pipeFd[2];
        ASSERT_EQ(pipe(pipeFd), 0);
        const long start = flushed;
        KillDuring(delayMs * 1000, [&] {
            close(pipeFd[0]);
            hostlib::HistoryStore store(path_, NoWriter());
            for (long i = start;; ++i) {
                const auto r = Record(5, i);
                store.Append(static_cast<std::time_t>(1797000000 + i * 5), 5, r.data(), 65);
                if (i % 20 == 19 && store.Flush()) {
                    const long done = i + 1;
                    if (write(pipeFd[1], &done, sizeof done) != sizeof done) {
                        _exit(1);
                    }
                }
            }
        });
        close(pipeFd[1]);
        long done = 0;
        while (read(pipeFd[0], &done, sizeof done) == sizeof done) {
            flushed = done;
        }
        close(pipeFd[0]);
        EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
        const long stored = RawCount();
        EXPECT_GE(stored, flushed) << "killed at " << delayMs << " ms";
        EXPECT_LE(stored, flushed + 20) << "at most the flush under way beyond it";
        flushed = stored;
    }
    EXPECT_GT(flushed, 100);
}

// Ten days of a meter every minute with a 30-minute hole, kept 1 day raw,
// 2 days in minutes, 4 in hours and for ever in days: energy per hour and
// per day from the buckets is the meter's own, to the hundredth, on both
// sides of the expiry; the hole is marked.
TEST_F(HistoryFile, RetentionKeepsEnergyExactAndMarksGaps)
{
    hostlib::HistoryOptions o = NoWriter();
    o.rawKeepDays = 1;
    o.keepDays = {2, 2, 4, 4, 0};
    const int64_t t0 = 1797033600; // 2026-12-11 00:00 UTC
    const int64_t hole = t0 + 8 * 86400 + 5 * 3600;
    std::map<int64_t, int64_t> reading; // time -> centi-kWh
    {
        hostlib::HistoryStore store(path_, o);
        int64_t energy = 500000;
        for (int64_t t = t0; t < t0 + 10 * 86400; t += 60) {
            energy += 1 + (t / 60) % 7; // 0.01 to 0.07 kWh a minute
            if (t >= hole && t < hole + 1800) {
                continue;
            }
            reading[t] = energy;
            const auto r = Record(3, energy, static_cast<uint16_t>(2200 + (t / 60) % 100));
            store.Append(static_cast<std::time_t>(t), 3, r.data(), 65);
            if (t % 3600 == 0) {
                ASSERT_TRUE(store.Flush());
            }
        }
        ASSERT_TRUE(store.Flush());
    }
    const int64_t newest = reading.rbegin()->first;
    // Rows expire an hour at a time.
    EXPECT_GE(RawTimes().front(), newest - 86400 - 3600);
    EXPECT_GE(std::stoll(Sql("SELECT MIN(time) FROM aggregate WHERE level = 60")), newest - 2 * 86400 - 3600);
    EXPECT_GE(std::stoll(Sql("SELECT MIN(time) FROM aggregate WHERE level = 3600")), newest - 4 * 86400 - 3600);
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM aggregate WHERE level = 86400"), "9") << "every whole day, for ever";

    // The last reading at or before t, as the meter counted it.
    const auto at = [&](int64_t t) { return std::prev(reading.upper_bound(t))->second; };
    const hostlib::HistoryReader reader(path_);
    const int fwd = hostlib::CounterIndex("forward_active_energy");
    for (const char* name : {"day", "hour"}) {
        const hostlib::BucketLevel& level = *hostlib::FindLevel(name);
        std::optional<int64_t> previousLast;
        int checked = 0;
        reader.ForEachBucket(level, 3u, std::nullopt, [&](uint32_t, const hostlib::HistoryBucket& b) {
            const int64_t end = hostlib::NextBucketStart(level, b.start);
            EXPECT_EQ(b.last[fwd], at(end - 1)) << name << " " << b.start;
            if (previousLast) {
                EXPECT_EQ(b.last[fwd] - *previousLast, at(end - 1) - at(b.start - 1)) << name << " " << b.start;
            }
            previousLast = b.last[fwd];
            ++checked;
        });
        EXPECT_GT(checked, 8) << name;
    }
    // Energy per day over all ten days through the reader's window: the old
    // days from day buckets, the last from minutes and records.
    int64_t sum = 0;
    std::optional<int64_t> first, last;
    reader.Window(3, t0, newest, static_cast<int>(hostlib::FindLevel("day") - hostlib::kBucketLevels), {},
                  [&](const hostlib::HistoryBucket& b) {
                      if (!first) {
                          first = b.first[fwd];
                      } else {
                          sum += b.first[fwd] - *last;
                      }
                      sum += b.last[fwd] - b.first[fwd];
                      last = b.last[fwd];
                  });
    EXPECT_EQ(sum, reading.rbegin()->second - reading.begin()->second);

    // The hole: the minute after it has the gap mark, the others none.
    std::map<int64_t, int64_t> gaps;
    reader.ForEachBucket(*hostlib::FindLevel("hour"), 3u, std::nullopt,
                         [&](uint32_t, const hostlib::HistoryBucket& b) { gaps[b.start] = b.maxGapS; });
    EXPECT_EQ(gaps.at(hole), 1860);
    EXPECT_EQ(gaps.at(hole + 3600), 60);
}

TEST_F(HistoryFile, TheLatestRecordComesFromABucketOnceTheRecordsAreGone)
{
    const auto a = Record(4, 100), b = Record(4, 200);
    {
        hostlib::HistoryStore store(path_, NoWriter());
        store.Append(1797000000, 4, a.data(), 65);
        store.Append(1797000070, 4, b.data(), 65);
        store.Append(1797001300, 4, b.data(), 65); // the next hour: the first one is rolled up
        ASSERT_TRUE(store.Flush());
    }
    Exec("DELETE FROM raw_minute");
    hostlib::HistoryStore store(path_, NoWriter());
    const auto latest = store.Latest(4);
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, std::string(b.begin(), b.end())) << "the last record of the hour 1796997600";
}

TEST_F(HistoryFile, TheDiskGuardStopsStoringRecordsWhileTheBucketsGoOn)
{
    // A limit above any free space: the file system's own statvfs.
    hostlib::HistoryOptions o = NoWriter();
    o.minFreeBytes = uint64_t{1} << 62;
    const int64_t t0 = 1797033600;
    testing::internal::CaptureStderr();
    {
        hostlib::HistoryStore store(path_, o);
        for (int64_t t = t0; t < t0 + 3 * 3600; t += 60) {
            const auto r = Record(5, 1000 + (t - t0) / 60);
            ASSERT_TRUE(store.Append(static_cast<std::time_t>(t), 5, r.data(), 65));
            ASSERT_TRUE(store.Flush());
        }
        EXPECT_TRUE(store.GuardState().rawPaused);
        EXPECT_EQ(*store.Latest(5), [&] { const auto r = Record(5, 1000 + 179); return std::string(r.begin(), r.end()); }());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(RawCount(), 0);
    EXPECT_EQ(Sql("SELECT COUNT(*) || ' ' || SUM(count) FROM aggregate WHERE level = 60"), "120 120");
    EXPECT_EQ(Sql("SELECT forward_active_energy_first || ' ' || forward_active_energy_last FROM aggregate"
                  " WHERE level = 3600 AND time = " + std::to_string(t0 + 3600)),
              "1060 1119");
    const std::string note = ": records are no longer stored one by one; the minute, hour and day buckets go on";
    EXPECT_NE(err.find(note), std::string::npos) << err;
    EXPECT_EQ(err.find(note), err.rfind(note)) << "logged once: " << err;
}

TEST_F(HistoryFile, ThePausedHoursBucketsEqualThoseOfAFileThatStoredEveryRecord)
{
    uint64_t free = 10;
    hostlib::HistoryOptions o = NoWriter();
    o.minFreeBytes = 100;
    o.freeBytes = [&free](const std::string&) { return std::optional<uint64_t>(free); };
    const std::string full = dir_ + "/full.db";
    const int64_t t0 = 1797033600;
    testing::internal::CaptureStderr();
    {
        hostlib::HistoryStore guarded(path_, o);
        hostlib::HistoryStore plain(full, NoWriter());
        free = 1000; // storing at first
        for (int64_t t = t0; t < t0 + 5 * 3600; t += 30) {
            if (t == t0 + 1800) {
                free = 10; // paused in the first hour's middle ...
            }
            if (t == t0 + 3 * 3600 + 1200) {
                free = 109; // ... not yet: a tenth more is needed
            }
            if (t == t0 + 3 * 3600 + 2400) {
                free = 110; // ... resumed in the fourth hour
            }
            const auto r = Record(6, 5000 + (t - t0) / 30 * 3, static_cast<uint16_t>(2200 + (t / 30) % 50));
            ASSERT_TRUE(guarded.Append(static_cast<std::time_t>(t), 6, r.data(), 65));
            ASSERT_TRUE(plain.Append(static_cast<std::time_t>(t), 6, r.data(), 65));
            ASSERT_TRUE(guarded.Flush());
            ASSERT_TRUE(plain.Flush());
        }
        EXPECT_FALSE(guarded.GuardState().rawPaused);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string buckets = Buckets(path_);
    EXPECT_TRUE(buckets == Buckets(full)) << "the first bucket that differs: "
                                          << buckets.substr(std::mismatch(buckets.begin(), buckets.end(),
                                                                          Buckets(full).begin(), Buckets(full).end())
                                                                .first - buckets.begin(), 200);
    EXPECT_NE(buckets.find("\n3600 6 " + std::to_string(t0 + 3600) + " 120 "), std::string::npos)
        << "the second hour, rolled up from records held in memory";
    // Stored: the first half hour, and from the start of the hour under way at the resume.
    EXPECT_EQ(RawCount(INT64_MIN, t0 + 1800), 60);
    EXPECT_EQ(RawCount(t0 + 1800, t0 + 3 * 3600), 0);
    EXPECT_EQ(RawCount(t0 + 3 * 3600), 240);
    EXPECT_NE(err.find("history " + path_ + ": 0 MB free again: storing every record"), std::string::npos) << err;
}

TEST_F(HistoryFile, TheClockGuardStoresNothingBeforeTheBuildOrWellBeforeTheNewest)
{
    hostlib::HistoryOptions o = NoWriter();
    const int64_t build = 1797033600; // 2026-12-12
    o.notBefore = build;
    o.clockBackS = 300;
    o.clockTrustS = 3600;
    const auto r = Record(8, 1);
    struct Step {
        int64_t time;
        bool stored;
        const char* why; // part of the refusal
    };
    const int64_t t = build + 86400;
    const std::vector<Step> steps = {
        {5, false, "the clock reads 1970-01-01T00:00:05Z, before this program was built (2026-12-12T00:00:00Z)"},
        {build - 1, false, "before this program was built"},
        {t, true, ""},                  // NTP has set it
        {t + 60, true, ""},
        {t - 240, true, ""},            // back by 5 minutes: within the tolerance
        {t - 3600, false, "3660 s behind the newest record of data id 8 (2026-12-13T00:01:00Z)"},
        {t - 1800, false, "s behind"},
        {t - 60, true, ""},             // caught up to within the tolerance
        {t + 7200, true, ""},           // a clock that ran ahead ...
        {t + 120, false, "s behind"},   // ... set right: behind for a while ...
        {t + 3000, false, "s behind"},
        {t + 120 + 3600, true, ""},     // ... an hour of its own time, then taken as right
        {t + 120 + 3605, true, ""},
    };
    testing::internal::CaptureStderr();
    {
        hostlib::HistoryStore store(path_, o);
        for (const auto& s : steps) {
            std::string why;
            EXPECT_EQ(store.Append(static_cast<std::time_t>(s.time), 8, r.data(), 65, &why), s.stored) << s.time;
            EXPECT_NE(why.find(s.why), std::string::npos) << s.time << ": " << why;
        }
        ASSERT_TRUE(store.Flush());
        EXPECT_EQ(store.GuardState().clockHeld, 6u);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(RawCount(), 7);
    EXPECT_EQ(RawTimes().front(), t - 240);
    const std::string held = ": records are not stored until the clock is right";
    std::size_t heldLines = 0;
    for (auto at = err.find(held); at != std::string::npos; at = err.find(held, at + 1)) {
        ++heldLines;
    }
    EXPECT_EQ(heldLines, 3u) << "once at each episode: " << err;
    EXPECT_NE(err.find("history " + path_ + ": the clock reads 1970-01-01T00:00:05Z, before this program was built"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("for 3600 s: taking it as right"), std::string::npos) << err;
    // A reopened store knows the newest record: a clock back by a day is held.
    hostlib::HistoryStore again(path_, o);
    EXPECT_FALSE(again.Append(static_cast<std::time_t>(t - 86400 + 60), 8, r.data(), 65));
}

TEST_F(HistoryFile, TheBucketBeforeATimeIsTheOneThatEndedLastFinestFirst)
{
    const int64_t t0 = 1797033600;
    {
        hostlib::HistoryStore store(path_, NoWriter());
        for (int64_t t = t0; t <= t0 + 26 * 3600; t += 60) {
            if (t >= t0 + 5 * 3600 && t < t0 + 7 * 3600) {
                continue; // a hole of two hours
            }
            const auto r = Record(9, t / 60);
            store.Append(static_cast<std::time_t>(t), 9, r.data(), 65);
        }
        ASSERT_TRUE(store.Flush());
    }
    Exec("DELETE FROM raw_minute");
    const hostlib::HistoryReader reader(path_);
    for (const int64_t t : {t0 - 1, t0, t0 + 1, t0 + 61, t0 + 3600, t0 + 3601, t0 + 5 * 3600 + 10, t0 + 6 * 3600,
                            t0 + 7 * 3600 + 59, t0 + 86400, t0 + 86400 + 1, t0 + 30 * 3600}) {
        // The buckets' own answer, by a scan of all of them.
        const std::string want = Sql("SELECT level || ' ' || time || ' ' || last_time FROM aggregate WHERE data_id = 9"
                                     " AND last_time < " + std::to_string(t) + " ORDER BY last_time DESC, level LIMIT 1");
        const auto b = reader.Before(9, t);
        EXPECT_EQ(b ? std::to_string(b->levelSeconds) + " " + std::to_string(b->start) + " " +
                          std::to_string(b->lastTime)
                    : std::string(),
                  want)
            << t - t0;
    }
}

TEST_F(HistoryFile, AWindowsBucketsComeInTimeOrderAndAVisitorsErrorComesOutAsItself)
{
    const int64_t t0 = 1797033600;
    {
        hostlib::HistoryStore store(path_, NoWriter());
        for (int64_t t = t0; t <= t0 + 3 * 3600 + 1800; t += 60) {
            const auto r = Record(5, t / 60);
            store.Append(static_cast<std::time_t>(t), 5, r.data(), 65);
        }
        ASSERT_TRUE(store.Flush());
    }
    const hostlib::HistoryReader reader(path_);
    const int hour = static_cast<int>(hostlib::FindLevel("hour") - hostlib::kBucketLevels);
    const auto window = [&](const std::function<void(const hostlib::HistoryBucket&)>& visit) {
        return reader.Window(5, t0, t0 + 4 * 3600, hour, {}, visit);
    };
    // Three whole hours, then the half hour's records; a window read from
    // inside another's visit gets the same buckets.
    std::vector<std::pair<int, int64_t>> seen;
    long inner = 0;
    const long n = window([&](const hostlib::HistoryBucket& b) {
        if (seen.empty()) {
            inner = window([](const hostlib::HistoryBucket&) {});
        }
        seen.emplace_back(b.levelSeconds, b.start);
    });
    ASSERT_EQ(n, 3 + 31);
    EXPECT_EQ(inner, n);
    EXPECT_EQ(seen[0], std::make_pair(3600, t0));
    EXPECT_EQ(seen[2], std::make_pair(3600, t0 + 2 * 3600));
    EXPECT_EQ(seen[3], std::make_pair(0, t0 + 3 * 3600));
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LT(seen[i - 1].second, seen[i].second) << i;
    }
    // The visitor's own exception, from a bucket and from a record; the
    // reader answers as before afterwards.
    for (const int64_t stopAt : {t0 + 3600, t0 + 3 * 3600 + 60}) {
        long visited = 0;
        try {
            window([&](const hostlib::HistoryBucket& b) {
                if (b.start == stopAt) {
                    throw std::out_of_range("stop");
                }
                ++visited;
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stop");
        }
        EXPECT_EQ(visited, stopAt == t0 + 3600 ? 1 : 4);
        EXPECT_EQ(window([](const hostlib::HistoryBucket&) {}), n);
    }
}

} // namespace
