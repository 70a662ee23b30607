/*
 * Runs one prepared SQLite statement: values are bound, Step moves from row to row, and the column
 * readers look at the row Step has just reached. A failing prepare, bind or step goes through
 * Failed and Reject to the caller's handler, which has to throw. A statement lent by its owner is
 * left reset and without bindings.
 */
#include "history_statement.h"

#include <sqlite3.h>

#include <stdexcept>

namespace hostlib {

HistoryStatement::HistoryStatement(sqlite3* db, const std::string& sql, Fail fail) : db_(db), fail_(std::move(fail))
{
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) {
        Failed();
    }
}

HistoryStatement::HistoryStatement(sqlite3* db, const std::string& sql, sqlite3_stmt* kept, Fail fail)
    : db_(db), s_(kept), owned_(kept == nullptr), fail_(std::move(fail))
{
    if (owned_ && sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) {
        Failed();
    }
}

HistoryStatement::~HistoryStatement()
{
    // A reset keeps the bound values, so a kept statement has them cleared as well, or its next
    // user would inherit them.
    if (owned_) {
        sqlite3_finalize(s_);
    } else {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
}

void HistoryStatement::Failed() const { Reject(sqlite3_errmsg(db_)); }

void HistoryStatement::Reject(const std::string& why) const
{
    fail_(why);
    throw std::logic_error("a history statement's failure handler returned"); // never: it throws
}

HistoryStatement& HistoryStatement::Bind(int index, std::optional<int64_t> value)
{
    if ((value ? sqlite3_bind_int64(s_, index, static_cast<sqlite3_int64>(*value)) : sqlite3_bind_null(s_, index)) !=
        SQLITE_OK) {
        Failed();
    }
    return *this;
}

HistoryStatement& HistoryStatement::Bind(int index, const void* blob, std::size_t size)
{
    // SQLITE_TRANSIENT has SQLite copy the bytes, so the caller's buffer may go before the
    // statement steps.
    if (sqlite3_bind_blob(s_, index, blob, static_cast<int>(size), SQLITE_TRANSIENT) != SQLITE_OK) {
        Failed();
    }
    return *this;
}

bool HistoryStatement::Step()
{
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc != SQLITE_DONE) {
        Failed();
    }
    return false;
}

void HistoryStatement::Run()
{
    while (Step()) {
    }
    sqlite3_reset(s_);
}

int64_t HistoryStatement::Int(int column) const { return sqlite3_column_int64(s_, column); }

bool HistoryStatement::IsNull(int column) const { return sqlite3_column_type(s_, column) == SQLITE_NULL; }

std::string HistoryStatement::Blob(int column) const
{
    // SQLite gives a null pointer for NULL and for a blob of no bytes; both become an empty
    // string.
    const auto* b = static_cast<const char*>(sqlite3_column_blob(s_, column));
    return std::string(b ? b : "", b ? static_cast<std::size_t>(sqlite3_column_bytes(s_, column)) : 0);
}

} // namespace hostlib
