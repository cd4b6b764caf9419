#pragma once
// A thin owner of SQLite connections and statements shared by the spool and the registry.
// Errors carry SQLite's result code and its message text, unchanged.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "common/kivery.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vyr::common {

// The prepared statements a kept connection holds for their next use (see keep_statements).
struct StatementShelf;
struct StatementShelfDeleter {
    void operator()(StatementShelf* shelf) const;
};

struct SqliteCloser {
    // Finalized before the connection closes: a statement left open would keep it from closing.
    std::unique_ptr<StatementShelf, StatementShelfDeleter> shelf;
    void operator()(sqlite3* db) const;
};
struct SqliteFinalizer {
    StatementShelf* shelf = nullptr;  // where the statement goes back to; none: finalized
    void operator()(sqlite3_stmt* statement) const;
};

/// One open connection; closed when the value goes away.
struct SqliteDb {
    std::unique_ptr<sqlite3, SqliteCloser> handle;
};

/// One prepared statement of a connection; must not outlive it.
struct SqliteStatement {
    std::unique_ptr<sqlite3_stmt, SqliteFinalizer> handle;
    sqlite3* db = nullptr;
    bool whole_text = true;  // false: the text held more statements after this one
};

/// The row id of the connection's last successful INSERT.
std::int64_t last_insert_rowid(const SqliteDb& db);

/// Opens (creating when missing) the database file read-write, sets the 5000 ms busy time-out
/// and then write-ahead-log mode.
std::expected<SqliteDb, Error> open_database(const Path& file);

/// True when the error is SQLite's "database is locked": other connections held the file past the
/// busy time-out, and the same step may succeed when tried again.
bool is_busy(const Error& error);

/// Runs the operation again while it fails with "database is locked", for up to `patience` in all.
/// SQLite's busy waits are not first come, first served: among many processes writing at once one
/// of them can lose every round of a busy time-out.
template <class Operation>
auto patiently(std::chrono::seconds patience, Operation&& operation) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto result = operation();
        if (result || !is_busy(result.error()) || std::chrono::steady_clock::now() >= until) return result;
    }
}

/// For readers that must create nothing: the database when the file exists, opened without switching
/// its mode or touching its schema, for SELECTs only; none when the file is missing.
std::expected<std::optional<SqliteDb>, Error> open_existing_database(const Path& file);

/// For readers that must create nothing: the database when the file exists and holds the table,
/// opened without switching its mode or touching its schema, for SELECTs only; none when either
/// is missing.
std::expected<std::optional<SqliteDb>, Error> open_existing_table(const Path& file, std::string_view table);

/// For a connection kept open to run the same few statements many times (a bridge, a sender of
/// many messages): from now on a statement it prepares goes back to it when done with, reset, and
/// the next prepare of the same text takes it instead of compiling the text again.
void keep_statements(SqliteDb& db);

/// Runs one or more statements, discarding any rows.
std::expected<void, Error> execute(const SqliteDb& db, const char* sql);

std::expected<SqliteStatement, Error> prepare(const SqliteDb& db, std::string_view sql);

/// Numbered parameters start at 1.
std::expected<void, Error> bind_text(SqliteStatement& statement, int index, std::string_view text);
std::expected<void, Error> bind_int64(SqliteStatement& statement, int index, std::int64_t value);

/// Advances the statement: true with a row ready to read, false when it is done.
std::expected<bool, Error> step(SqliteStatement& statement);

/// Steps a statement that returns no rows to its end.
std::expected<void, Error> run_to_end(SqliteStatement& statement);

/// A column of the current row; none when it holds another type (NULL included).
std::optional<std::int64_t> column_int64(const SqliteStatement& statement, int column);
std::optional<std::string> column_text(const SqliteStatement& statement, int column);

/// The error for a column that is NULL or of the wrong type.
Error column_type_error(const SqliteStatement& statement, int column, std::string_view wanted);

}  // namespace vyr::common
