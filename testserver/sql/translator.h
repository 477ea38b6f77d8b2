#pragma once
// One T-SQL statement (a token range) to the SQL SQLite runs, plus what the executor needs
// to present its result the way SQL Server would: the select-list items' names and types,
// the variables to bind, and the object names as the user wrote them for error messages.

#include "engine.h"
#include "sql/tokenizer.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tds::sql {

struct SelectItem
{
    bool named = true;              // false: an expression without alias (empty column name)
    std::optional<ColumnInfo> hint; // the type to announce when SQLite knows no declared type
    std::string assignTo;           // SELECT @v = expr: the variable, lower case with '@'
    /// SUM(c), AVG(c), MIN(c), MAX(c) of a bare column: the function (upper case) and the
    /// column's name, whose declared type decides the result's type as in SQL Server.
    std::string aggregate;
    std::string aggregateColumn;
};

/// One item of an OUTPUT clause: inserted.c, deleted.c, inserted.* or deleted.*.
struct OutputItem
{
    bool inserted = true;
    std::string column; // as written; empty: every column of the table
    std::string alias;  // empty: the column's own name
};

/// INSERT/UPDATE/DELETE ... OUTPUT (without INTO): the clause, left out of the emitted SQL
/// for the executor to answer.
struct OutputClause
{
    std::vector<OutputItem> items;
    std::string table;   // the target as emitted
    std::string plain;   // the target's own name, unquoted
    std::string spelled; // the target as the batch wrote it, for messages
    // Filled by the executor: the SELECT list of the clause's columns, and whether the
    // rows are read back by rowid after the statement (its triggers' work included).
    std::string selectList;
    bool byRowid = false;
};

struct Translation
{
    std::string sql;
    /// Variables in bind order: parameters[k] is bound to ?k+1. Lower case, with '@'.
    std::vector<std::string> parameters;
    std::string verb;          // upper-case main verb: SELECT, INSERT, UPDATE, DELETE, CREATE...
    bool isQuery = false;      // the statement yields a result set
    bool isAssignment = false; // SELECT @v = ...: assigns variables, yields nothing
    bool reportsCount = false; // INSERT/UPDATE/DELETE: a row count applies
    bool itemsKnown = false;   // items[] corresponds one to one to the result columns
    std::vector<SelectItem> items;
    /// An outer join or a set operation: a NOT NULL declared on a base column proves nothing.
    bool mayProduceNulls = false;
    /// SELECT ... INTO: the table created, as emitted.
    std::string createdTable;
    /// Databases other than the current one that the statement names (lower case): the
    /// executor attaches them under these names before it prepares the statement.
    std::vector<std::string> otherDatabases;
    /// Emitted object names (lower case, unquoted) and how the batch spelled them.
    std::vector<std::pair<std::string, std::string>> spellings;
    std::optional<OutputClause> output;
    std::optional<SyntaxError> error;
};

using VariableTypes = std::function<std::optional<ColumnInfo>(const std::string &lowerName)>;

/// The session's SET options that change what an expression means.
struct TranslateOptions
{
    /// SET ANSI_NULLS OFF: "= NULL" and "<> NULL" (or a variable holding NULL) match NULLs.
    bool ansiNulls = true;
    /// SET CONCAT_NULL_YIELDS_NULL OFF: 'a' + NULL is 'a'.
    bool concatNullYieldsNull = true;
    /// The session's database. A name qualified with another database (other..t,
    /// other.dbo.t) is emitted in that database's schema; empty: qualifiers are dropped.
    std::string currentDatabase;
    /// The declared type of a column the statement reads, by its (lower-case) name; empty
    /// or nothing when not known. Lets + - * / of decimal and money columns in the select
    /// list be computed exactly and typed as SQL Server types them.
    std::function<std::optional<ColumnInfo>(const std::string &lowerName)> columnType;
};

/// Translates tokens [begin, end) holding one statement.
Translation translateStatement(const std::vector<Token> &tokens,
                               const std::vector<std::size_t> &match, std::size_t begin,
                               std::size_t end, const VariableTypes &types,
                               const TranslateOptions &options = {});

/// Translates tokens [begin, end) holding an expression (IF conditions, SET values).
Translation translateExpression(const std::vector<Token> &tokens,
                                const std::vector<std::size_t> &match, std::size_t begin,
                                std::size_t end, const VariableTypes &types,
                                const TranslateOptions &options = {});

/// True when the comparison operator at k assigns instead (UPDATE ... SET c = x).
bool isAssignment(const std::vector<Token> &tokens, const std::vector<std::size_t> &match,
                  std::size_t begin, std::size_t k);

/// The type text of tokens [begin, end), e.g. "nvarchar(50)", for DECLARE and CAST.
std::string typeTextOf(const std::vector<Token> &tokens, std::size_t begin, std::size_t end);

} // namespace tds::sql
