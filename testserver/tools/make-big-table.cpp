// make-big-table --data DIR --db NAME --table NAME --rows N
// Creates or replaces a benchmark table of N rows in DIR/NAME.sqlite, creating the
// database file when it does not exist yet.

#include "sql/big_table.h"
#include "sql/database_files.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sqlite3.h>
#include <string>

namespace {

void usage()
{
    std::fprintf(stderr, "usage: make-big-table --data DIR --db NAME --table NAME --rows N\n");
}

bool exec(sqlite3 *db, const char *sql)
{
    char *msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::fprintf(stderr, "make-big-table: %s\n", msg != nullptr ? msg : "error");
        sqlite3_free(msg);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dataDir;
    std::string dbName;
    std::string table;
    long long rows = -1;
    for (int k = 1; k + 1 < argc; k += 2) {
        const char *opt = argv[k];
        const char *val = argv[k + 1];
        if (std::strcmp(opt, "--data") == 0) {
            dataDir = val;
        } else if (std::strcmp(opt, "--db") == 0) {
            dbName = val;
        } else if (std::strcmp(opt, "--table") == 0) {
            table = val;
        } else if (std::strcmp(opt, "--rows") == 0) {
            char *end = nullptr;
            rows = std::strtoll(val, &end, 10);
            if (end == val || *end != '\0') {
                rows = -1;
            }
        } else {
            usage();
            return 2;
        }
    }
    if (argc % 2 == 0 || dataDir.empty() || dbName.empty() || table.empty() || rows < 0 ||
        !tds::sql::isValidDatabaseName(dbName)) {
        usage();
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string path = tds::sql::databasePath(dataDir, dbName);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        std::fprintf(stderr, "make-big-table: cannot open %s: %s\n", path.c_str(),
                     sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        return 1;
    }
    sqlite3_busy_timeout(db, 10000);
    // No journal and no syncing while building: a failed build is simply rebuilt. A file
    // another process holds open stays in WAL mode, which is slower but still correct.
    sqlite3_exec(db, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA cache_size=-65536", nullptr, nullptr, nullptr);
    std::string error;
    bool ok = exec(db, "BEGIN");
    if (ok && !tds::sql::fillBigTable(db, table, rows, error)) {
        std::fprintf(stderr, "make-big-table: %s\n", error.c_str());
        ok = false;
    }
    ok = ok && exec(db, "COMMIT");
    if (!ok) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    if (!ok) {
        return 1;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s.%s: %lld rows in %.1f s\n", dbName.c_str(), table.c_str(), rows, secs);
    return 0;
}
