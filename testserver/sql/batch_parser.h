#pragma once
// Splits a tokenized batch into statements the way SQL Server does without semicolons:
// a statement keyword at nesting depth 0 starts the next statement unless it belongs to
// the current one (the SELECT of INSERT ... SELECT, the SET of UPDATE, ...).

#include "sql/tokenizer.h"

#include <optional>
#include <vector>

namespace tds::sql {

struct Statement
{
    enum class Kind {
        Plain, // a statement for SQLite, or one the executor recognises by its first word
        If,    // IF <tokens [begin+1, condEnd)> body[0] [ELSE body[1]]
        Block, // BEGIN body... END
    };
    Kind kind = Kind::Plain;
    std::size_t begin = 0; // token range
    std::size_t end = 0;
    std::size_t condEnd = 0;
    std::vector<Statement> body;
    bool hasElse = false;
};

/// Parses the whole batch. On a structural error (a stray ELSE or END, BEGIN without END)
/// returns the error SQL Server would report.
std::optional<SyntaxError> parseBatch(const std::vector<Token> &tokens,
                                      std::vector<Statement> &out);

/// The words that may begin a statement.
bool isStatementKeyword(const Token &t);

} // namespace tds::sql
