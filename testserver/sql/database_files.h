#pragma once
// One SQLite file per database in the data directory: finding, opening, creating and
// removing them.

#include <optional>
#include <string>

struct sqlite3;

namespace tds::sql {

/// Names that can be a file name in the data directory: no path separators, no leading
/// dot, not empty, not too long.
bool isValidDatabaseName(const std::string &name);

std::string databasePath(const std::string &dataDir, const std::string &name);

/// The database's name as its file spells it, matched without regard to case as SQL
/// Server matches database names.
std::optional<std::string> findDatabase(const std::string &dataDir, const std::string &name);

/// Opens an existing file for a session: WAL journal, a busy timeout so that several
/// connections can share the file, foreign keys enforced. nullptr on failure.
sqlite3 *openDatabaseFile(const std::string &path, int busyTimeoutMs);

/// Creates an empty database file in WAL mode. False when it exists or cannot be made.
bool createDatabaseFile(const std::string &dataDir, const std::string &name);

void removeDatabaseFiles(const std::string &dataDir, const std::string &name);

} // namespace tds::sql
