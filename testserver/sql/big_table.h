#pragma once
// The benchmark table: id int PRIMARY KEY, name nvarchar(50), amount float, created
// datetime2(3), flag bit. Shared by the sample database and the make-big-table tool so
// both hold the same rows.

#include <cstdint>
#include <string>

struct sqlite3;

namespace tds::sql {

/// Drops and recreates `table` in the open database and fills it with `rows` rows. The
/// caller owns the transaction. Returns false with `error` set on failure.
bool fillBigTable(sqlite3 *db, const std::string &table, std::int64_t rows, std::string &error);

} // namespace tds::sql
