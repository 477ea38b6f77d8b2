#pragma once
// SQLite's error texts turned into the numbers and words SQL Server uses, so that clients
// and tests see 208, 102, 2627, 515 and the rest as they would from a real server.

#include "engine.h"

#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace tds::sql {

struct ErrorContext
{
    std::string verb;     // INSERT, UPDATE, DELETE, DROP, ...
    std::string database; // for 515's 'db.dbo.t'
    const std::vector<std::pair<std::string, std::string>> *spellings = nullptr;
    std::string lastToken;    // for "incomplete input"
    std::string duplicateKey; // "(v)" text for 2627 when known
    int spid = 0;
    int line = 1;
    sqlite3 *db = nullptr;
};

Message mapSqliteError(int rc, const std::string &sqliteText, const ErrorContext &ctx);

/// True for SQLite texts that mean the statement could not be parsed.
bool isSyntaxError(const std::string &sqliteText);

/// What an error ends besides its statement, as SQL Server decides by the error: a
/// constraint or truncation error only the statement, a name resolved at run time (208)
/// the current scope, a conversion error the batch and its transaction.
enum class ErrorAction { Statement, Scope, Batch };
ErrorAction actionOf(int number);

/// True for SQLite texts that SQL Server reports while compiling the batch, before any of
/// it runs: bad syntax, an unknown column of a known table, an unknown function.
bool isCompileError(const std::string &sqliteText);

/// A Message with SQL Server's usual state 1.
Message makeError(int number, int severity, std::string text, int line = 1, int state = 1);

/// Words that SQL Server reports with "near the keyword".
bool isReservedWord(const std::string &word);

} // namespace tds::sql
