#pragma once
// The catalog procedures ODBC and DB-Library clients call (sp_tables, sp_columns, sp_pkeys,
// ...), answered from SQLite's schema with the result columns SQL Server documents.

#include "engine.h"

#include <string>
#include <vector>

struct sqlite3;

namespace tds::sql {

struct CatalogContext
{
    sqlite3 *db = nullptr;
    std::string database; // the current database, TABLE_QUALIFIER
    std::string dataDir;  // for listing databases
};

/// Runs catalog procedure `name` (lower case, without qualifier). Returns false when no
/// such catalog procedure exists.
bool runCatalogProcedure(const std::string &name, const CatalogContext &ctx,
                         const std::vector<RpcParam> &params, ResultSink &sink);

/// T-SQL LIKE matching with %, _ and [...] classes, ignoring ASCII case.
bool likeMatch(const std::string &pattern, const std::string &text);

/// Database names present in the data directory (file names without ".sqlite").
std::vector<std::string> listDatabases(const std::string &dataDir);

} // namespace tds::sql
