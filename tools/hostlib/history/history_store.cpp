#include "history_store.h"

#include <sqlite3.h>

#include "program_name.h"
#include "setup_error.h"

namespace hostlib {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time INTEGER NOT NULL,"      // seconds since the epoch
    " data_id INTEGER NOT NULL,"
    " record BLOB NOT NULL);"
    // The restore at start looks up the latest row of one data id.
    "CREATE INDEX IF NOT EXISTS history_by_data_id ON history (data_id, id);"
    // The live page reads one data id's rows within a time window; a file
    // from before gets the index at its next open.
    "CREATE INDEX IF NOT EXISTS history_by_data_id_time ON history (data_id, time)";

// Finalises a prepared statement on every way out.
struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};

} // namespace

HistoryStore::HistoryStore(const std::string& path) : path_(path)
{
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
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
    sqlite3_busy_timeout(db_, 2000);
    char* err = nullptr;
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string why = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SetupError("cannot use history " + path + ": " + why);
    }
}

HistoryStore::~HistoryStore() { sqlite3_close(db_); }

bool HistoryStore::Append(std::time_t time, uint32_t dataId, const unsigned char* data, unsigned int length,
                          std::string* why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Statement st;
    if (sqlite3_prepare_v2(db_, "INSERT INTO history (time, data_id, record) VALUES (?, ?, ?)", -1, &st.s,
                           nullptr) != SQLITE_OK ||
        sqlite3_bind_int64(st.s, 1, static_cast<sqlite3_int64>(time)) != SQLITE_OK ||
        sqlite3_bind_int64(st.s, 2, dataId) != SQLITE_OK ||
        sqlite3_bind_blob(st.s, 3, data, static_cast<int>(length), SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_step(st.s) != SQLITE_DONE) {
        const std::string reason = sqlite3_errmsg(db_);
        tools::Diagnostic("history " + path_ + ": " + reason);
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    }
    return true;
}

std::optional<std::string> HistoryStore::Latest(uint32_t dataId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Statement st;
    if (sqlite3_prepare_v2(db_, "SELECT record FROM history WHERE data_id = ? ORDER BY id DESC LIMIT 1", -1, &st.s,
                           nullptr) != SQLITE_OK ||
        sqlite3_bind_int64(st.s, 1, dataId) != SQLITE_OK || sqlite3_step(st.s) != SQLITE_ROW) {
        return std::nullopt;
    }
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(st.s, 0));
    const int size = sqlite3_column_bytes(st.s, 0);
    return std::string(blob ? blob : "", blob ? static_cast<std::size_t>(size) : 0);
}

long HistoryStore::Count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Statement st;
    if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM history", -1, &st.s, nullptr) != SQLITE_OK ||
        sqlite3_step(st.s) != SQLITE_ROW) {
        return -1;
    }
    return static_cast<long>(sqlite3_column_int64(st.s, 0));
}

} // namespace hostlib
