#pragma once
// What SQL Server refuses on a write: a value its column's declared type cannot hold. SQLite
// stores whatever it is given, so each session keeps TEMP triggers on every table that run
// the value past the declared type before a row is stored, with SQL Server's error numbers
// and words, and round smalldatetime values to the minute once stored.

#include "engine.h"
#include "sql/tokenizer.h"
#include "sql/translator.h"

#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tds::sql {

/// Per connection: the schema versions the triggers were last made for.
struct ColumnCheckState
{
    long long mainVersion = -1;
    long long tempVersion = -1;
    int ansiWarnings = -1;
};

/// The functions the triggers call; once per connection.
void registerColumnCheckFunctions(sqlite3 *db);

/// Makes the triggers match the tables when the schema changed since the last call; cheap
/// otherwise (two PRAGMA reads). database names the tables in error texts ('sample.dbo.t').
/// ansiWarnings off: too long a text is cut to the column as SQL Server then does, silently.
void refreshColumnChecks(sqlite3 *db, const std::string &database, bool ansiWarnings,
                         ColumnCheckState &state);

/// SQL Server refuses to compare a text, ntext or image column with =, <>, < or > (error
/// 402) or to sort or group by one (306), found while compiling. tokens [b, e) hold one
/// statement; nothing when it is fine.
std::optional<Message> legacyComparison(sqlite3 *db, const std::vector<Token> &tokens,
                                        const std::vector<std::size_t> &match, std::size_t b,
                                        std::size_t e, const VariableTypes &types);

} // namespace tds::sql
