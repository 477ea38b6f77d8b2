#include "sql/database_files.h"

#include "sql/catalog.h"
#include "sql/functions.h"
#include "sql/tokenizer.h"

#include <cstdio>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tds::sql {

bool isValidDatabaseName(const std::string &name)
{
    if (name.empty() || name.size() > 128 || name.front() == '.') {
        return false;
    }
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0' || c == ':') {
            return false;
        }
    }
    return true;
}

std::string databasePath(const std::string &dataDir, const std::string &name)
{
    return dataDir + "/" + name + ".sqlite";
}

std::optional<std::string> findDatabase(const std::string &dataDir, const std::string &name)
{
    if (!isValidDatabaseName(name)) {
        return std::nullopt;
    }
    struct stat st
    {
    };
    if (::stat(databasePath(dataDir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return name;
    }
    for (const std::string &n : listDatabases(dataDir)) {
        if (iequals(n, name)) {
            return n;
        }
    }
    return std::nullopt;
}

sqlite3 *openDatabaseFile(const std::string &path, int busyTimeoutMs)
{
    sqlite3 *db = nullptr;
    // One thread uses a session at a time, so SQLite's own mutexes are not needed.
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busyTimeoutMs);
    registerCollations(db);
    // T-SQL reads "x" as a name; SQLite would otherwise fall back to a string literal for
    // a column that does not exist, hiding error 207.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;",
                 nullptr, nullptr, nullptr);
    return db;
}

bool createDatabaseFile(const std::string &dataDir, const std::string &name)
{
    if (!isValidDatabaseName(name)) {
        return false;
    }
    const std::string path = databasePath(dataDir, name);
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) == 0) {
        return false;
    }
    sqlite3 *db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    bool ok = rc == SQLITE_OK;
    if (ok) {
        // An empty file is a valid database; WAL is recorded in its header once written.
        ok = sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close_v2(db);
    return ok;
}

void removeDatabaseFiles(const std::string &dataDir, const std::string &name)
{
    const std::string path = databasePath(dataDir, name);
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        ::unlink((path + suffix).c_str());
    }
}

} // namespace tds::sql
