#include "common/sqlite_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/database_look.h"
#include "platform/files.h"

namespace vyr::common {
namespace {

Error last_error(sqlite3* db, int code) {
    return Error{code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

// With SQLITE_OPEN_URI a name that starts with "file:" is parsed as a URI (percent escapes,
// query parameters such as mode= or vfs=), so a relative home named like that would open
// another file. A leading "./" names the same file and keeps it a plain path.
std::string plain_file_name(const Path& file) {
    std::string name = platform::path_to_utf8(file);
    if (name.starts_with("file:")) name.insert(0, "./");
    return name;
}

constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Switching a new file to write-ahead logging upgrades a read lock to a write lock, and SQLite
// refuses that upgrade at once, without the busy handler, while another connection makes the
// same switch. The loser tries again within the busy time-out; by then the file is usually in
// write-ahead-log mode already and the pragma only confirms it.
std::expected<void, Error> switch_to_wal(const SqliteDb& db) {
    const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
    std::chrono::milliseconds pause{1};
    for (;;) {
        auto switched = execute(db, "PRAGMA journal_mode = WAL");
        if (switched || !is_busy(switched.error())) return switched;
        if (std::chrono::steady_clock::now() + pause >= deadline) return switched;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds{50});
    }
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "integer";
        case SQLITE_FLOAT: return "real";
        case SQLITE_TEXT: return "text";
        case SQLITE_BLOB: return "blob";
        default: return "null";
    }
}

constexpr std::string_view kHasTable = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";

// Only called for a file that exists, and only SELECTs run on it. Read-write when the file allows
// it: a read-only connection to a write-ahead-log database cannot remove the -wal and -shm files it
// had to create and leaves them in the perch, while the last read-write connection removes them
// as it closes. Windows SQLite leaves them behind too unless the open also asks for creation, so
// the flag is set; it can only create a file removed in the instant since the existence check.
std::expected<SqliteDb, Error> open_existing(const Path& file) {
    const std::string name = plain_file_name(file);
    // A log that is already there belongs to the writers, which keep it between their connections:
    // removed by a reader's close, it comes back with a new identity at the next write, and an
    // agent that watches its spool's files takes that for a commit. Only a log this reader had to
    // create goes away with it.
    const bool log_was_there = entry_exists(database_files(file).log);
    int rc = SQLITE_OK;
    sqlite3* raw = nullptr;
    for (const int mode : {SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, SQLITE_OPEN_READONLY}) {
        raw = nullptr;
        rc = sqlite3_open_v2(name.c_str(), &raw, mode | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc == SQLITE_OK) break;
        sqlite3_close_v2(raw);
        raw = nullptr;
    }
    SqliteDb db{std::unique_ptr<sqlite3, SqliteCloser>(raw)};
    if (rc != SQLITE_OK) return std::unexpected(Error{rc, sqlite3_errstr(rc)});
    if (const int set = sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count())); set != SQLITE_OK) {
        return std::unexpected(last_error(raw, set));
    }
    if (log_was_there) {
        int keep_log = 1;
        (void)sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &keep_log);
        // As the writers do: a kept log is cut to zero bytes by the last close (see open_database).
        if (auto set = execute(db, "PRAGMA journal_size_limit = 0"); !set) return std::unexpected(set.error());
    }
    return db;
}

std::expected<bool, Error> has_table(const SqliteDb& db, std::string_view table) {
    auto statement = prepare(db, kHasTable);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind_text(*statement, 1, table); !bound) return std::unexpected(bound.error());
    auto row = step(*statement);
    if (!row) return std::unexpected(row.error());
    return *row && column_int64(*statement, 0).value_or(0) > 0;
}

}  // namespace

// Compiling a statement's text costs more than running most of ours; a kept connection runs the
// same dozen texts again and again. A statement is lent out whole (nested uses of one text get
// statements of their own) and comes back reset, its read of the database ended.
struct StatementShelf {
    std::mutex mutex;
    std::vector<std::pair<std::string, sqlite3_stmt*>> idle;

    sqlite3_stmt* take(std::string_view sql) {
        std::lock_guard lock(mutex);
        const auto kept = std::ranges::find_if(idle, [&](const auto& entry) { return entry.first == sql; });
        if (kept == idle.end()) return nullptr;
        sqlite3_stmt* statement = kept->second;
        idle.erase(kept);
        return statement;
    }

    void put_back(sqlite3_stmt* statement) {
        (void)sqlite3_reset(statement);
        (void)sqlite3_clear_bindings(statement);
        std::lock_guard lock(mutex);
        idle.emplace_back(sqlite3_sql(statement), statement);
    }

    void finalize_all() {
        std::lock_guard lock(mutex);
        for (const auto& entry : idle) sqlite3_finalize(entry.second);
        idle.clear();
    }

    ~StatementShelf() { finalize_all(); }
};

void StatementShelfDeleter::operator()(StatementShelf* shelf) const { delete shelf; }

void SqliteCloser::operator()(sqlite3* db) const {
    if (shelf) shelf->finalize_all();
    sqlite3_close_v2(db);
}

void SqliteFinalizer::operator()(sqlite3_stmt* statement) const {
    if (shelf != nullptr) {
        shelf->put_back(statement);
    } else {
        sqlite3_finalize(statement);
    }
}

void keep_statements(SqliteDb& db) {
    if (!db.handle.get_deleter().shelf) db.handle.get_deleter().shelf.reset(new StatementShelf);
}

std::expected<SqliteDb, Error> open_database(const Path& file) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(plain_file_name(file).c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    SqliteDb db{std::unique_ptr<sqlite3, SqliteCloser>(raw)};
    if (rc != SQLITE_OK) return std::unexpected(last_error(raw, rc));
    // The time-out must be in place before the journal-mode switch: on a new file several
    // openers race for that switch, and without a busy handler the losers fail at once. The call
    // sets what "PRAGMA busy_timeout" sets, without a statement to parse.
    if (const int set = sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count())); set != SQLITE_OK) {
        return std::unexpected(last_error(raw, set));
    }
    // Every operation opens and closes its own connection; without this the last close of each
    // deletes the -wal and -shm files and the next open creates them again. The files stay as
    // SQLite's own format and locking expect them, so other processes see no difference.
    // The limit makes the last close cut the checkpointed log to zero bytes: frames left in a kept
    // log would be copied into the database again by every later connection's closing checkpoint.
    int keep_log = 1;
    (void)sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &keep_log);
    if (auto set = execute(db, "PRAGMA journal_size_limit = 0"); !set) return std::unexpected(set.error());
    if (auto set = switch_to_wal(db); !set) return std::unexpected(set.error());
    return db;
}

bool is_busy(const Error& error) { return (error.code & 0xFF) == SQLITE_BUSY; }

std::expected<std::optional<SqliteDb>, Error> open_existing_database(const Path& file) {
    if (!entry_exists(file)) return std::optional<SqliteDb>{};
    auto db = open_existing(file);
    if (!db) return std::unexpected(db.error());
    return std::optional<SqliteDb>{std::move(*db)};
}

std::expected<std::optional<SqliteDb>, Error> open_existing_table(const Path& file, std::string_view table) {
    auto db = open_existing_database(file);
    if (!db || !*db) return db;
    auto present = has_table(**db, table);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::optional<SqliteDb>{};
    return db;
}


std::expected<void, Error> execute(const SqliteDb& db, const char* sql) {
    // A kept connection runs a single statement (BEGIN, COMMIT, a pragma) as a kept statement.
    if (db.handle.get_deleter().shelf) {
        auto statement = prepare(db, sql);
        if (statement && statement->whole_text) return run_to_end(*statement);
    }
    const int rc = sqlite3_exec(db.handle.get(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(last_error(db.handle.get(), rc));
    return {};
}

std::expected<SqliteStatement, Error> prepare(const SqliteDb& db, std::string_view sql) {
    StatementShelf* shelf = db.handle.get_deleter().shelf.get();
    if (shelf != nullptr) {
        if (sqlite3_stmt* kept = shelf->take(sql)) {
            return SqliteStatement{std::unique_ptr<sqlite3_stmt, SqliteFinalizer>(kept, SqliteFinalizer{shelf}),
                                   db.handle.get()};
        }
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db.handle.get(), sql.data(), static_cast<int>(sql.size()),
                                      shelf != nullptr ? SQLITE_PREPARE_PERSISTENT : 0, &raw, &tail);
    // Text after the first statement (more statements) is not part of it: such a statement is
    // never kept, since the shelf finds statements by their whole text.
    const bool whole_text = tail == nullptr || std::all_of(tail, sql.data() + sql.size(), [](char c) {
                                return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == ';';
                            });
    SqliteStatement statement{
        std::unique_ptr<sqlite3_stmt, SqliteFinalizer>(raw, SqliteFinalizer{whole_text ? shelf : nullptr}),
        db.handle.get(), whole_text};
    if (rc != SQLITE_OK) return std::unexpected(last_error(db.handle.get(), rc));
    return statement;
}

std::expected<void, Error> bind_text(SqliteStatement& statement, int index, std::string_view text) {
    const int rc = sqlite3_bind_text64(statement.handle.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(last_error(statement.db, rc));
    return {};
}

std::expected<void, Error> bind_int64(SqliteStatement& statement, int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(statement.handle.get(), index, value);
    if (rc != SQLITE_OK) return std::unexpected(last_error(statement.db, rc));
    return {};
}

std::expected<bool, Error> step(SqliteStatement& statement) {
    const int rc = sqlite3_step(statement.handle.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(last_error(statement.db, rc));
}

std::expected<void, Error> run_to_end(SqliteStatement& statement) {
    for (;;) {
        auto more = step(statement);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
    }
}

std::optional<std::int64_t> column_int64(const SqliteStatement& statement, int column) {
    if (sqlite3_column_type(statement.handle.get(), column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(statement.handle.get(), column);
}

std::optional<std::string> column_text(const SqliteStatement& statement, int column) {
    sqlite3_stmt* raw = statement.handle.get();
    if (sqlite3_column_type(raw, column) != SQLITE_TEXT) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
    const int size = sqlite3_column_bytes(raw, column);
    if (bytes == nullptr) return std::string();
    return std::string(bytes, static_cast<std::size_t>(size));
}

Error column_type_error(const SqliteStatement& statement, int column, std::string_view wanted) {
    sqlite3_stmt* raw = statement.handle.get();
    const char* name = sqlite3_column_name(raw, column);
    std::string message = "Invalid column type ";
    message += type_name(sqlite3_column_type(raw, column));
    message += " at index: " + std::to_string(column) + ", name: " + (name != nullptr ? name : "?");
    message += ", expected ";
    message += wanted;
    return Error{SQLITE_MISMATCH, message};
}

std::int64_t last_insert_rowid(const SqliteDb& db) { return sqlite3_last_insert_rowid(db.handle.get()); }

}  // namespace vyr::common
