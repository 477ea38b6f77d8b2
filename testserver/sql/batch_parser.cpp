#include "sql/batch_parser.h"

#include "sql/errors.h"

namespace tds::sql {

namespace {

constexpr std::string_view kStatementWords[] = {
    "SELECT",  "INSERT", "UPDATE",   "DELETE",    "CREATE", "DROP",       "ALTER",   "TRUNCATE",
    "BEGIN",   "COMMIT", "ROLLBACK", "USE",       "SET",    "EXEC",       "EXECUTE", "IF",
    "DECLARE", "PRINT",  "RETURN",   "RAISERROR", "THROW",  "WAITFOR",    "SAVE",    "WHILE",
    "MERGE",   "GRANT",  "REVOKE",   "DENY",      "DBCC",   "CHECKPOINT",
};

/// What the current statement has seen so far, to tell a keyword that continues it from
/// one that starts the next.
struct Progress
{
    std::string first; // upper case first word
    bool sawSet = false;
    bool sawValues = false;
    bool sawSelect = false;
    bool sawMain = false; // WITH: the statement after the common table expressions
};

/// A line that holds only GO (and maybe a count): the client tools' batch separator, which
/// SQL Server itself does not know. To the server it is an ordinary name.
bool isGoLine(const std::vector<Token> &t, std::size_t k)
{
    if (!t[k].is("GO")) {
        return false;
    }
    const bool alonePrev = k == 0 || t[k - 1].line < t[k].line;
    const bool aloneNext =
        k + 1 >= t.size() || t[k + 1].line > t[k].line ||
        (t[k + 1].kind == TokenKind::Number && (k + 2 >= t.size() || t[k + 2].line > t[k].line));
    return alonePrev && aloneNext;
}

/// Whether a token ends an expression or a table name, so that a name after it can be
/// that item's alias.
bool endsItem(const Token &x)
{
    switch (x.kind) {
    case TokenKind::Word:
        return x.is("NULL") || !isReservedWord(x.text);
    case TokenKind::QuotedName:
    case TokenKind::String:
    case TokenKind::Number:
    case TokenKind::Binary:
    case TokenKind::Variable:
    case TokenKind::GlobalVariable:
        return true;
    case TokenKind::Symbol:
        return x.isSymbol(")");
    }
    return false;
}

/// Whether the name at k can be an alias of the item before it, as SQL Server parses a
/// name there: an item of a select list or a table of a FROM clause that has none yet.
bool aliasPlace(const std::vector<Token> &t, std::size_t k)
{
    if (k == 0 || !endsItem(t[k - 1])) {
        return false;
    }
    if (k >= 2 && (t[k - 2].is("AS") ||
                   (t[k - 1].isName() && endsItem(t[k - 2]) && !t[k - 2].isSymbol(")")))) {
        return false; // the item has its alias already
    }
    // The clause the item belongs to: the nearest clause word before it at depth 0.
    int depth = 0;
    for (std::size_t j = k; j-- > 0;) {
        const Token &x = t[j];
        if (x.isSymbol(")")) {
            ++depth;
        } else if (x.isSymbol("(")) {
            if (depth == 0) {
                return false;
            }
            --depth;
        } else if (depth == 0 && x.kind == TokenKind::Word) {
            if (x.is("SELECT") || x.is("JOIN") || x.is("APPLY")) {
                return true;
            }
            if (x.is("FROM")) {
                return j == 0 || !t[j - 1].is("DELETE");
            }
            if (isReservedWord(x.text) && !x.is("DISTINCT") && !x.is("TOP") && !x.is("AS") &&
                !x.is("CASE") && !x.is("WHEN") && !x.is("THEN") && !x.is("ELSE") && !x.is("END") &&
                !x.is("AND") && !x.is("OR") && !x.is("NOT") && !x.is("NULL") && !x.is("IS") &&
                !x.is("IN") && !x.is("LIKE") && !x.is("BETWEEN")) {
                return false; // WHERE, ON, GROUP, ORDER, SET, VALUES, a statement's verb, ...
            }
        } else if (depth == 0 && x.isSymbol(";")) {
            return false;
        }
    }
    return false;
}

/// A batch that still holds a GO line fails as on SQL Server: a GO that begins the batch
/// is a procedure call (the session answers 2812), one where a name may stand is a name
/// (an alias), and one anywhere else is a syntax error, which stops the whole batch.
std::optional<SyntaxError> checkGoLines(const std::vector<Token> &t)
{
    for (std::size_t k = 1; k < t.size(); ++k) {
        if (!isGoLine(t, k)) {
            continue;
        }
        if (!aliasPlace(t, k)) {
            return SyntaxError{102, "Incorrect syntax near '" + t[k].text + "'.", t[k].line};
        }
        if (k + 1 < t.size() && t[k + 1].kind == TokenKind::Number && t[k + 1].line == t[k].line) {
            return SyntaxError{102, "Incorrect syntax near '" + t[k + 1].text + "'.",
                               t[k + 1].line};
        }
    }
    return std::nullopt;
}

bool continuesStatement(const Token &kw, const Token *prev, const Progress &p)
{
    if (prev != nullptr && prev->is("ON") && (kw.is("DELETE") || kw.is("UPDATE")) &&
        (p.first == "CREATE" || p.first == "ALTER")) {
        return true; // ON DELETE / ON UPDATE of a foreign key; "SET NOCOUNT ON UPDATE" is two
    }
    if (kw.is("SELECT")) {
        if (prev != nullptr && (prev->is("UNION") || prev->is("ALL") || prev->is("EXCEPT") ||
                                prev->is("INTERSECT") || prev->is("AS"))) {
            return true;
        }
        if (p.first == "INSERT" && !p.sawValues && !p.sawSelect) {
            return true;
        }
        if (p.first == "WITH" && !p.sawMain) {
            return true;
        }
        return false;
    }
    if (kw.is("INSERT") || kw.is("UPDATE") || kw.is("DELETE") || kw.is("MERGE")) {
        return p.first == "WITH" && !p.sawMain;
    }
    if (kw.is("SET")) {
        if (prev != nullptr && (prev->is("DELETE") || prev->is("UPDATE"))) {
            return true; // ON DELETE SET NULL
        }
        return (p.first == "UPDATE" || (p.first == "WITH" && p.sawMain)) && !p.sawSet;
    }
    if (kw.is("DROP")) {
        return p.first == "ALTER";
    }
    if (kw.is("IF")) {
        // DROP TABLE IF EXISTS
        return prev != nullptr &&
               (prev->is("TABLE") || prev->is("VIEW") || prev->is("INDEX") ||
                prev->is("PROCEDURE") || prev->is("PROC") || prev->is("FUNCTION") ||
                prev->is("TRIGGER") || prev->is("DATABASE") || prev->is("SCHEMA"));
    }
    if (kw.is("EXEC") || kw.is("EXECUTE")) {
        return p.first == "INSERT" && !p.sawValues && !p.sawSelect;
    }
    return false;
}

void note(const Token &kw, Progress &p)
{
    if (kw.is("SET")) {
        p.sawSet = true;
    } else if (kw.is("VALUES")) {
        p.sawValues = true;
    } else if (kw.is("SELECT")) {
        p.sawSelect = true;
    }
    if (p.first == "WITH" &&
        (kw.is("SELECT") || kw.is("INSERT") || kw.is("UPDATE") || kw.is("DELETE"))) {
        p.sawMain = true;
    }
}

class Parser
{
public:
    explicit Parser(const std::vector<Token> &t) : t_(t) {}

    std::optional<SyntaxError> list(bool inBlock, std::vector<Statement> &out)
    {
        while (pos_ < t_.size()) {
            if (t_[pos_].isSymbol(";")) {
                ++pos_;
                continue;
            }
            if (inBlock && t_[pos_].is("END")) {
                return std::nullopt;
            }
            Statement s;
            if (auto e = one(s)) {
                return e;
            }
            out.push_back(std::move(s));
        }
        if (inBlock) {
            return SyntaxError{102, "Incorrect syntax near 'END'.", lastLine()};
        }
        return std::nullopt;
    }

private:
    int lastLine() const { return t_.empty() ? 1 : t_.back().line; }

    SyntaxError keywordError(const Token &k) const
    {
        return SyntaxError{156, "Incorrect syntax near the keyword '" + k.text + "'.", k.line};
    }

    std::optional<SyntaxError> one(Statement &s)
    {
        const Token &k = t_[pos_];
        if (k.is("IF")) {
            return ifStatement(s);
        }
        if (k.is("BEGIN")) {
            const bool transaction = pos_ + 1 < t_.size() &&
                                     (t_[pos_ + 1].is("TRAN") || t_[pos_ + 1].is("TRANSACTION") ||
                                      t_[pos_ + 1].is("DISTRIBUTED"));
            if (!transaction) {
                if (pos_ + 1 < t_.size() && (t_[pos_ + 1].is("TRY") || t_[pos_ + 1].is("CATCH"))) {
                    return SyntaxError{
                        50000, "BEGIN TRY/CATCH is not supported by this test server.", k.line};
                }
                s.kind = Statement::Kind::Block;
                s.begin = pos_;
                ++pos_;
                if (auto e = list(true, s.body)) {
                    return e;
                }
                ++pos_; // END
                s.end = pos_;
                return std::nullopt;
            }
        }
        if (k.is("ELSE") || k.is("END")) {
            return keywordError(k);
        }
        plain(s);
        return std::nullopt;
    }

    std::optional<SyntaxError> ifStatement(Statement &s)
    {
        s.kind = Statement::Kind::If;
        s.begin = pos_;
        ++pos_;
        int depth = 0;
        while (pos_ < t_.size()) {
            const Token &x = t_[pos_];
            if (x.isSymbol("(")) {
                ++depth;
            } else if (x.isSymbol(")")) {
                --depth;
            } else if (depth == 0 && isStatementKeyword(x)) {
                break;
            }
            ++pos_;
        }
        s.condEnd = pos_;
        if (pos_ >= t_.size() || s.condEnd == s.begin + 1) {
            const Token &last = pos_ > 0 ? t_[pos_ - 1] : t_[s.begin];
            return SyntaxError{102, "Incorrect syntax near '" + last.text + "'.", last.line};
        }
        Statement then;
        if (auto e = one(then)) {
            return e;
        }
        s.body.push_back(std::move(then));
        std::size_t look = pos_;
        while (look < t_.size() && t_[look].isSymbol(";")) {
            ++look;
        }
        if (look < t_.size() && t_[look].is("ELSE")) {
            pos_ = look + 1;
            if (pos_ >= t_.size()) {
                return keywordError(t_[look]);
            }
            Statement otherwise;
            if (auto e = one(otherwise)) {
                return e;
            }
            s.body.push_back(std::move(otherwise));
            s.hasElse = true;
        }
        s.end = pos_;
        return std::nullopt;
    }

    void plain(Statement &s)
    {
        s.kind = Statement::Kind::Plain;
        s.begin = pos_;
        Progress p;
        p.first = toUpper(t_[pos_].text);
        note(t_[pos_], p);
        const Token *prev = &t_[pos_];
        ++pos_;
        int depth = 0;
        int caseDepth = 0;
        while (pos_ < t_.size()) {
            const Token &x = t_[pos_];
            if (x.isSymbol("(")) {
                ++depth;
            } else if (x.isSymbol(")")) {
                if (depth > 0) {
                    --depth;
                }
            } else if (depth == 0) {
                if (x.isSymbol(";")) {
                    break;
                }
                if (x.kind == TokenKind::Word) {
                    if (x.is("CASE")) {
                        ++caseDepth;
                    } else if (x.is("END")) {
                        if (caseDepth == 0) {
                            break;
                        }
                        --caseDepth;
                    } else if (caseDepth == 0) {
                        if (x.is("ELSE")) {
                            break;
                        }
                        if (isStatementKeyword(x) && !continuesStatement(x, prev, p)) {
                            break;
                        }
                    }
                    note(x, p);
                }
            }
            prev = &x;
            ++pos_;
        }
        s.end = pos_;
    }

    const std::vector<Token> &t_;
    std::size_t pos_ = 0;
};

} // namespace

bool isStatementKeyword(const Token &t)
{
    if (t.kind != TokenKind::Word) {
        return false;
    }
    for (std::string_view w : kStatementWords) {
        if (iequals(t.text, w)) {
            return true;
        }
    }
    return false;
}

std::optional<SyntaxError> parseBatch(const std::vector<Token> &tokens, std::vector<Statement> &out)
{
    out.clear();
    if (auto e = checkGoLines(tokens)) {
        return e;
    }
    Parser p(tokens);
    return p.list(false, out);
}

} // namespace tds::sql
