// A prepared statement on a history file (history_store.h,
// history_reader.h), finalised on every way out. Every failure hands
// SQLite's reason to `fail`, which throws the caller's own error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace hostlib {

class HistoryStatement {
public:
    using Fail = std::function<void(const std::string& why)>; // throws

    HistoryStatement(sqlite3* db, const std::string& sql, Fail fail);
    // `kept`, prepared before from `sql` and kept by its owner: reset and its
    // bindings cleared at the end instead of finalised. Null: as above.
    HistoryStatement(sqlite3* db, const std::string& sql, sqlite3_stmt* kept, Fail fail);
    ~HistoryStatement();
    HistoryStatement(const HistoryStatement&) = delete;
    HistoryStatement& operator=(const HistoryStatement&) = delete;

    // An integer, or NULL for none.
    HistoryStatement& Bind(int index, std::optional<int64_t> value);
    HistoryStatement& Bind(int index, const void* blob, std::size_t size);
    // True while there is a row.
    bool Step();
    // Steps to its end and makes it ready to run again.
    void Run();

    sqlite3_stmt* Handle() const { return s_; }
    int64_t Int(int column) const;
    bool IsNull(int column) const;
    std::string Blob(int column) const;
    // Hands a failure of the caller's own (a damaged row) to `fail`.
    [[noreturn]] void Reject(const std::string& why) const;

private:
    [[noreturn]] void Failed() const;

    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
    bool owned_ = true;
    Fail fail_;
};

} // namespace hostlib
