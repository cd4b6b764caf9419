#pragma once
// Another writer of a database: plain SQLite calls that tests use to plant rows and tables and
// to read back exactly what a store left behind.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vyr::test {

/// Runs the statements on a connection of its own; throws std::runtime_error on failure.
void sql_exec(const std::filesystem::path& db, const std::string& sql);

/// Every row of the query, each column as text; a NULL column is none.
std::vector<std::vector<std::optional<std::string>>> sql_rows(const std::filesystem::path& db,
                                                              const std::string& sql);

/// The first column of the first row as an integer; throws when there is none.
std::int64_t sql_int(const std::filesystem::path& db, const std::string& sql);

/// The column names of a table, in order.
std::vector<std::string> sql_columns(const std::filesystem::path& db, const std::string& table);

}  // namespace vyr::test
