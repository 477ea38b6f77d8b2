#pragma once
// The T-SQL built-ins SQLite lacks, registered on each connection as tds_* functions, and
// the per-connection catalog views (sysobjects, sys.tables, INFORMATION_SCHEMA.COLUMNS...).

#include "engine.h"

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_value;

namespace tds::sql {

/// What @@-variables and DB_NAME() report; owned by the session.
struct SessionState
{
    std::string dataDir;
    std::string database;
    int spid = 0;
    int trancount = 0;
    std::int64_t rowcount = 0;
    int lastError = 0;
    /// SET ANSI_WARNINGS: off (with ARITHABORT off), a division by zero yields NULL
    /// instead of error 8134.
    bool ansiWarnings = true;
    bool arithAbort = false;
    /// SET CONCAT_NULL_YIELDS_NULL: off, 'a' + NULL is 'a'.
    bool concatNullYieldsNull = true;
    /// SET ANSI_NULLS: off, NULL = NULL holds.
    bool ansiNulls = true;
    bool nocount = false;
    bool xactAbort = false;
    /// SET TEXTSIZE: the most bytes of a (max) or legacy large value a SELECT returns.
    int textSize = 2147483647;
    /// Everything after the login goes in TLS (not only the login packet).
    bool encrypted = false;
};

/// "Microsoft SQL Server compatible ..." with the SQLite version: honest about what runs.
std::string serverVersionText();

/// The collation of date and time columns: texts that read as dates or times compare by
/// the instant they name, so '2024-01-02 10:00:00.000' equals '2024-01-02 10:00:00.0000000'.
constexpr const char *kDateCollation = "TDSDATE";

/// The collation of decimal, numeric, money and smallmoney columns. SQLite would turn their
/// values into doubles (15 digits), so these columns keep exact decimal text instead, and
/// this collation compares such texts by the number they spell: '12.5' equals '12.50', '9'
/// sorts before '10', and 38-digit values that differ only in their last digit stay apart.
constexpr const char *kDecimalCollation = "TDSNUM";

/// The collation of char, varchar, nchar and nvarchar columns under SQL Server's default
/// (case-insensitive) collation: ASCII letters without case, as SQLite's NOCASE, and
/// trailing blanks ignored, as SQL Server pads the shorter text for '=', '<' and '>'
/// ('a' = 'a   '). LIKE does not use collations, so it stays unpadded as in SQL Server.
/// https://learn.microsoft.com/en-us/sql/t-sql/language-elements/string-comparison-assignment
/// Columns with a case-sensitive or binary collation get SQLite's RTRIM instead.
constexpr const char *kTextCollation = "TDSTEXT";

/// The collations every connection to a database file needs, sessions or not.
void registerCollations(sqlite3 *db);

void registerFunctions(sqlite3 *db, SessionState *state);
void createCatalogViews(sqlite3 *db);
/// Refills the temp table behind sys.databases from the data directory.
void refreshDatabaseList(sqlite3 *db, const std::string &dataDir);

/// The prefix of error texts raised by the functions: "tds:<number>:<text>".
constexpr const char *kErrorPrefix = "tds:";

/// Converts a value to a SQL Server type as CAST does; shared with DECLARE and SET.
/// Returns false with number/text set when the conversion fails.
struct CastResult
{
    enum Kind { Null, Integer, Real, Text, Blob } kind = Null;
    std::int64_t i = 0;
    double d = 0;
    std::string s;
    int errorNumber = 0;
    int errorState = 1; // SQL Server's state for the error
    std::string errorText;
};
/// numberSource: the value comes from a decimal or money column, whose exact text is a
/// number, not a varchar (CAST(12.50 AS int) is 12, not error 245).
/// moneySource: a money or smallmoney value, which CAST and CONVERT to text write with two
/// decimals (style 0), with thousands separators too (style 1), or with four (2 and 126).
CastResult castValue(sqlite3_value *v, const ColumnInfo &target, bool typeGiven, int style,
                     bool numberSource = false, bool moneySource = false);

} // namespace tds::sql
