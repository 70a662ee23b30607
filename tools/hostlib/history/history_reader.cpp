#include "history_reader.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "setup_error.h"

namespace hostlib {

namespace {

struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};

std::string WorkingDirectory()
{
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string("?");
}

} // namespace

HistoryReader::HistoryReader(const std::string& path) : path_(path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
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
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw SetupError("cannot open history " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, 2000);
    Statement probe;
    if (sqlite3_prepare_v2(db_, "SELECT id, time, data_id, record FROM history LIMIT 0", -1, &probe.s, nullptr) !=
        SQLITE_OK) {
        const std::string why = sqlite3_errmsg(db_);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SetupError("history " + path + " holds no history: " + why);
    }
}

HistoryReader::~HistoryReader() { sqlite3_close(db_); }

void HistoryReader::ForEach(std::optional<uint32_t> dataId, std::optional<std::time_t> since,
                            const std::function<void(const HistoryRow&)>& row) const
{
    Statement st;
    const char* sql = "SELECT id, time, data_id, record FROM history"
                      " WHERE (?1 IS NULL OR data_id = ?1) AND (?2 IS NULL OR time >= ?2) ORDER BY id";
    if (sqlite3_prepare_v2(db_, sql, -1, &st.s, nullptr) != SQLITE_OK ||
        (dataId ? sqlite3_bind_int64(st.s, 1, *dataId) : sqlite3_bind_null(st.s, 1)) != SQLITE_OK ||
        (since ? sqlite3_bind_int64(st.s, 2, static_cast<sqlite3_int64>(*since)) : sqlite3_bind_null(st.s, 2)) !=
            SQLITE_OK) {
        throw SetupError("cannot read history " + path_ + ": " + sqlite3_errmsg(db_));
    }
    HistoryRow r;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        r.id = sqlite3_column_int64(st.s, 0);
        r.time = static_cast<std::time_t>(sqlite3_column_int64(st.s, 1));
        r.dataId = static_cast<uint32_t>(sqlite3_column_int64(st.s, 2));
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st.s, 3));
        const int size = sqlite3_column_bytes(st.s, 3);
        r.record.assign(blob, blob + (blob != nullptr ? size : 0));
        row(r);
    }
    if (rc != SQLITE_DONE) {
        throw SetupError("cannot read history " + path_ + ": " + sqlite3_errmsg(db_));
    }
}

} // namespace hostlib
