/*
 * Reads one meter's stored rows through a connection that lives for a single call. Rows and Before
 * each open the file, prepare one statement, bind its values and step through it, handing each row
 * to the visitor. SQLite errors come out as HistoryWindowError, and the connection's destructor
 * cleans up on that path as well.
 */
#include "history_window.h"

#include <sqlite3.h>

namespace page {

namespace {

constexpr int kBusyMs = 2000; // a round being stored holds the file only briefly

class ReadConnection {
public:
    explicit ReadConnection(const std::string& path)
    {
        // No SQLITE_OPEN_CREATE: a missing file is an error, not a new empty file.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            // The text is copied before the close, since SQLite owns it. The close is needed here
            // because a failed open can still leave a handle, and the destructor does not run when
            // a constructor throws.
            const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw HistoryWindowError("history " + path + ": " + why);
        }
        sqlite3_busy_timeout(db_, kBusyMs);
        path_ = path;
    }
    ~ReadConnection()
    {
        // The statement goes first: sqlite3_close refuses a connection that still has one.
        sqlite3_finalize(st_);
        sqlite3_close(db_);
    }
    ReadConnection(const ReadConnection&) = delete;
    ReadConnection& operator=(const ReadConnection&) = delete;

    void Prepare(const char* sql)
    {
        if (sqlite3_prepare_v2(db_, sql, -1, &st_, nullptr) != SQLITE_OK) {
            Fail();
        }
    }
    void Bind(int index, int64_t value)
    {
        if (sqlite3_bind_int64(st_, index, static_cast<sqlite3_int64>(value)) != SQLITE_OK) {
            Fail();
        }
    }
    // Steps through the rows (time, record), calling `visit` for each.
    long Each(const RowVisitor& visit)
    {
        long n = 0;
        for (;;) {
            const int rc = sqlite3_step(st_);
            if (rc == SQLITE_DONE) {
                return n;
            }
            if (rc != SQLITE_ROW) {
                Fail();
            }
            const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st_, 1));
            const int size = sqlite3_column_bytes(st_, 1);
            // SQLite owns the blob and reuses it at the next step, so a visitor must copy what it
            // keeps. A NULL or empty record arrives as a null pointer with length 0.
            visit(static_cast<int64_t>(sqlite3_column_int64(st_, 0)), blob,
                  blob != nullptr ? static_cast<std::size_t>(size) : 0);
            ++n;
        }
    }

private:
    [[noreturn]] void Fail() { throw HistoryWindowError("history " + path_ + ": " + sqlite3_errmsg(db_)); }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
    std::string path_;
};

} // namespace

long HistoryWindow::Rows(uint32_t dataId, int64_t from, int64_t to, const RowVisitor& visit) const
{
    ReadConnection c(path_);
    c.Prepare("SELECT time, record FROM history WHERE data_id = ?1 AND time BETWEEN ?2 AND ?3 ORDER BY time, id");
    c.Bind(1, dataId);
    c.Bind(2, from);
    c.Bind(3, to);
    return c.Each(visit);
}

bool HistoryWindow::Before(uint32_t dataId, int64_t time, const RowVisitor& visit) const
{
    ReadConnection c(path_);
    // Among rows of the same second the highest id wins, the last one in the order of Rows.
    c.Prepare("SELECT time, record FROM history WHERE data_id = ?1 AND time < ?2 ORDER BY time DESC, id DESC LIMIT 1");
    c.Bind(1, dataId);
    c.Bind(2, time);
    return c.Each(visit) > 0;
}

} // namespace page
