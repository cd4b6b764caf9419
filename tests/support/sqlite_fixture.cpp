/*
 * Runs SQL on a database file for a test, with a new connection for each call that closes when the
 * call ends. The other helpers go through `sql_rows`, which collects results as text, and failures
 * arrive as exceptions.
 */
#include "support/sqlite_fixture.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include "platform/files.h"

namespace vyr::test {
namespace {

struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

Connection connect(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(platform::path_to_utf8(file).c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Owned before the check, since SQLite usually hands back a handle even when the open fails,
    // and that one must be closed too.
    Connection db(raw);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("cannot open " + platform::path_to_utf8(file) + ": " +
                                 (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    // Waits up to ten seconds for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(raw, 10000);
    return db;
}

// SQLite calls this once for each result row; a return other than 0 would stop the query.
int collect(void* sink, int columns, char** values, char** /*names*/) {
    auto& rows = *static_cast<std::vector<std::vector<std::optional<std::string>>>*>(sink);
    auto& row = rows.emplace_back();
    for (int i = 0; i < columns; ++i) {
        // SQL NULL becomes an empty optional, so it stays distinct from empty text.
        if (values[i] != nullptr) row.emplace_back(values[i]);
        else row.emplace_back(std::nullopt);
    }
    return 0;
}

}  // namespace

std::vector<std::vector<std::optional<std::string>>> sql_rows(const std::filesystem::path& db,
                                                              const std::string& sql) {
    const Connection connection = connect(db);
    std::vector<std::vector<std::optional<std::string>>> rows;
    char* error = nullptr;
    // The text may hold several statements; their rows all land in the same list, in order.
    if (sqlite3_exec(connection.get(), sql.c_str(), collect, &rows, &error) != SQLITE_OK) {
        // Copied before the free below releases SQLite's text.
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("SQL failed: " + sql + ": " + message);
    }
    return rows;
}

void sql_exec(const std::filesystem::path& db, const std::string& sql) { (void)sql_rows(db, sql); }

std::int64_t sql_int(const std::filesystem::path& db, const std::string& sql) {
    const auto rows = sql_rows(db, sql);
    // `SELECT max(x)` over an empty table gives one row holding NULL, so it throws here.
    if (rows.empty() || rows[0].empty() || !rows[0][0]) throw std::runtime_error("no integer from: " + sql);
    return std::stoll(*rows[0][0]);
}

// A table that does not exist gives an empty list, not an error.
std::vector<std::string> sql_columns(const std::filesystem::path& db, const std::string& table) {
    std::vector<std::string> names;
    for (const auto& row : sql_rows(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
        names.push_back(row.at(0).value_or(""));
    }
    return names;
}

}  // namespace vyr::test
