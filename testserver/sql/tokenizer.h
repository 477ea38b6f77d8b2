#pragma once
// T-SQL batch text to tokens. Comments and white space vanish here, so nothing later
// ever mistakes the inside of a string, a bracketed name or a comment for SQL.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tds::sql {

enum class TokenKind {
    Word,           // an unquoted keyword or name, also #temp names
    QuotedName,     // [a]]b] or "a""b": text holds the name itself
    String,         // 'it''s' or N'...': text holds the value itself
    Number,         // 12, 1.5, .5, 1e3
    Binary,         // 0x0A0B: text holds the hex digits only
    Variable,       // @name: text holds '@name'
    GlobalVariable, // @@name: text holds '@@name'
    Symbol,         // operators and punctuation
};

struct Token
{
    TokenKind kind = TokenKind::Word;
    std::string text;
    bool national = false; // N'...'
    int line = 1;
    std::size_t offset = 0; // byte range in the batch text
    std::size_t length = 0;

    /// A Word equal to `keyword` regardless of case.
    bool is(std::string_view keyword) const;
    bool isSymbol(std::string_view s) const { return kind == TokenKind::Symbol && text == s; }
    /// A name: an unquoted word or a quoted name.
    bool isName() const { return kind == TokenKind::Word || kind == TokenKind::QuotedName; }
};

struct SyntaxError
{
    int number = 102;
    std::string message;
    int line = 1;
};

/// Splits a batch into tokens. On malformed text (an unclosed quote or comment) returns
/// the error SQL Server reports for it.
std::optional<SyntaxError> tokenize(std::string_view batch, std::vector<Token> &out);

/// For every '(' token the index of its ')' (or tokens.size() when unclosed); other
/// entries are unused.
std::vector<std::size_t> matchParentheses(const std::vector<Token> &tokens);

bool iequals(std::string_view a, std::string_view b);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

/// "name" with inner quotes doubled, the form SQLite reads as an identifier.
std::string quoteName(std::string_view name);
/// 'text' with inner quotes doubled.
std::string quoteString(std::string_view text);

} // namespace tds::sql
