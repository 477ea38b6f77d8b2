/*
 * Decides from a statement's text whether its rows come from one table under their own column
 * names, and whether a text may hold more than one statement. Both public functions first split
 * the text into tokens, with the shared T-SQL lexer marking where strings, quoted names and
 * comments begin and end. singleTableOf then walks forward through a Reader over SELECT, its list,
 * FROM, the table and the rest, refusing with a reason at the first thing it cannot allow.
 * mayHoldSeveralStatements makes one pass, tracking parentheses and the statement's first word.
 */
#include "db/select_source.h"

#include "db/sql_text.h"

#include <QList>

namespace db {

namespace {

// Word is an unquoted identifier or keyword, Quoted a bracketed or quoted name, Number a numeric
// literal, String a string literal's contents, Symbol any other single character.
enum class Kind { Word, Quoted, Number, String, Symbol };

struct Token
{
    Kind kind;
    QString text; // a quoted identifier's name without its quotes

    bool is(const char *word) const
    {
        // Keywords match case-insensitively and only as Word tokens, so a quoted name such as
        // [FROM] never counts as a keyword.
        return kind == Kind::Word && text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    }
    bool isSymbol(char c) const { return kind == Kind::Symbol && text == QLatin1Char(c); }
    bool isName() const { return kind == Kind::Word || kind == Kind::Quoted; }
};

bool isWordStart(QChar c)
{
    // Letting @ and # start a word keeps variables and temporary table names as one token.
    return c.isLetter() || c == u'_' || c == u'@' || c == u'#';
}

bool isWordPart(QChar c)
{
    // $ may continue a word but not begin one.
    return c.isLetterOrNumber() || c == u'_' || c == u'@' || c == u'#' || c == u'$';
}

// Just enough of T-SQL's lexical rules to find the words that matter outside literals,
// quoted names and comments; where those begin and end is the shared lexer's business.
QList<Token> tokenize(const QString &sql)
{
    QList<Token> tokens;
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        // The lexer says what begins at i and where it ends; only Other pieces are split further
        // below.
        const tsql::Piece piece = tsql::pieceAt(sql, i);
        switch (piece.kind) {
        case tsql::PieceKind::Space:
        case tsql::PieceKind::LineComment:
        case tsql::PieceKind::BlockComment:
            i = piece.end;
            continue;
        case tsql::PieceKind::String:
            // N'..' is one string: the N before it was taken as a word, drop it.
            if (!tokens.isEmpty() && tokens.last().kind == Kind::Word && i > 0 &&
                (sql[i - 1] == u'N' || sql[i - 1] == u'n') &&
                tokens.last().text.compare(QLatin1String("N"), Qt::CaseInsensitive) == 0) {
                // Both checks are needed: the character just before the quote is N and the last
                // word is exactly N, so in "x N 'a'" the N is kept, while N'abc' becomes the
                // single String abc.
                tokens.removeLast();
            }
            tokens.append({Kind::String, tsql::unquoted(sql, piece)});
            i = piece.end;
            continue;
        case tsql::PieceKind::BracketName:
        case tsql::PieceKind::QuotedName:
            tokens.append({Kind::Quoted, tsql::unquoted(sql, piece)});
            i = piece.end;
            continue;
        case tsql::PieceKind::Other:
            break;
        }
        const QChar c = sql[i];
        if (isWordStart(c)) {
            const qsizetype start = i;
            while (i < n && isWordPart(sql[i])) {
                ++i;
            }
            tokens.append({Kind::Word, sql.mid(start, i - start)});
        } else if (c.isDigit() || (c == u'.' && i + 1 < n && sql[i + 1].isDigit())) {
            // A number runs over letters, digits and dots, so 3.14, .5, 1e5 and 0x1F each stay one
            // token, while 1e+5 splits into 1e, + and 5.
            const qsizetype start = i;
            while (i < n && (sql[i].isLetterOrNumber() || sql[i] == u'.')) {
                ++i;
            }
            tokens.append({Kind::Number, sql.mid(start, i - start)});
        } else {
            // Every other character is its own Symbol, so a two-character operator gives two
            // tokens.
            tokens.append({Kind::Symbol, QString(c)});
            ++i;
        }
    }
    // Dropping trailing semicolons lets "SELECT * FROM t;" count as one statement in both callers.
    while (!tokens.isEmpty() && tokens.last().isSymbol(';')) {
        tokens.removeLast();
    }
    return tokens;
}

// Words that end a table name or its alias and start the next clause.
bool isClauseWord(const Token &t)
{
    // Used only after the table name: an unquoted word from this list is the next clause, not an
    // alias.
    static const char *const words[] = {
        "WHERE",   "ORDER",  "OPTION",    "WITH",   "JOIN",   "INNER",       "LEFT",
        "RIGHT",   "FULL",   "CROSS",     "OUTER",  "APPLY",  "GROUP",       "HAVING",
        "UNION",   "EXCEPT", "INTERSECT", "FOR",    "INTO",   "TABLESAMPLE", "PIVOT",
        "UNPIVOT", "SELECT", "INSERT",    "UPDATE", "DELETE", "EXEC",        "EXECUTE",
        "COMPUTE", "AS",     "ON",        "OFFSET", "FETCH",
    };
    for (const char *word : words) {
        if (t.is(word)) {
            return true;
        }
    }
    return false;
}

// Words that start another statement of the same text.
bool startsStatement(const Token &t)
{
    static const char *const words[] = {
        "SELECT", "INSERT",   "UPDATE", "DELETE", "EXEC",   "EXECUTE",   "CREATE",   "DROP",
        "ALTER",  "DECLARE",  "SET",    "IF",     "BEGIN",  "COMMIT",    "ROLLBACK", "USE",
        "PRINT",  "TRUNCATE", "MERGE",  "WHILE",  "RETURN", "RAISERROR", "THROW",    "WAITFOR",
    };
    for (const char *word : words) {
        if (t.is(word)) {
            return true;
        }
    }
    return false;
}

SelectSource refused(const char *why)
{
    // A refusal carries no table parts, only the reason.
    return {{},
            QStringLiteral("The rows of this result cannot be changed: the statement %1.")
                .arg(QLatin1String(why))};
}

class Reader
{
public:
    explicit Reader(const QList<Token> &tokens) : t_(tokens) {}

    bool atEnd() const { return pos_ >= t_.size(); }
    const Token &peek(qsizetype ahead = 0) const
    {
        // Past the end, peek returns a Symbol with empty text, which matches no keyword, name or
        // symbol, so callers may look ahead without bounds checks.
        static const Token none{Kind::Symbol, QString()};
        return pos_ + ahead < t_.size() ? t_[pos_ + ahead] : none;
    }
    void skip(qsizetype count = 1) { pos_ += count; }

    // Skips a parenthesised group whose "(" is the current token.
    void skipGroup()
    {
        // Leaves the reader just past the ")" matching the first "("; an unclosed group runs to
        // the end of the tokens.
        int depth = 0;
        while (!atEnd()) {
            const Token &t = peek();
            skip();
            if (t.isSymbol('(')) {
                ++depth;
            } else if (t.isSymbol(')') && --depth == 0) {
                return;
            }
        }
    }

    // name(.name)*, where a part may be empty as in db..table. Returns the parts; empty
    // when the current token is no name.
    QStringList dottedName()
    {
        QStringList parts;
        if (!peek().isName() && !peek().isSymbol('.')) {
            return parts;
        }
        for (;;) {
            if (peek().isName()) {
                parts << peek().text;
                skip();
            } else {
                // A leading dot or two dots in a row add an empty part: "db..t" gives db, empty, t
                // and ".t" gives empty, t.
                parts << QString();
            }
            if (!peek().isSymbol('.')) {
                break;
            }
            skip();
        }
        return parts;
    }

    // One item of a select list that stands for columns of the table under their own
    // names: *, name, prefix.name or prefix.*.
    bool selectItem()
    {
        // "a AS x" returns true after a; the caller then finds AS where FROM should be and refuses
        // it as renamed.
        if (peek().isSymbol('*')) {
            skip();
            return true;
        }
        for (;;) {
            if (!peek().isName()) {
                return false;
            }
            skip();
            if (!peek().isSymbol('.')) {
                return true;
            }
            skip();
            if (peek().isSymbol('*')) {
                skip();
                return true;
            }
        }
    }

private:
    const QList<Token> &t_;
    qsizetype pos_ = 0;
};

} // namespace

SelectSource singleTableOf(const QString &sql)
{
    const QList<Token> tokens = tokenize(sql);
    Reader r(tokens);
    // A statement opening with WITH is refused here as well.
    if (!r.peek().is("SELECT")) {
        return refused("is not a SELECT");
    }
    r.skip();
    if (r.peek().is("ALL")) {
        r.skip();
    }
    if (r.peek().is("DISTINCT")) {
        return refused("selects distinct rows");
    }
    // TOP takes a parenthesised expression or one token such as 10, then optional PERCENT and WITH
    // TIES.
    if (r.peek().is("TOP")) {
        r.skip();
        if (r.peek().isSymbol('(')) {
            r.skipGroup();
        } else {
            r.skip();
        }
        if (r.peek().is("PERCENT")) {
            r.skip();
        }
        if (r.peek().is("WITH") && r.peek(1).is("TIES")) {
            r.skip(2);
        }
    }

    // The select list: stars and plain column names only, so that every result column is
    // a column of the table under its own name.
    for (;;) {
        if (!r.selectItem()) {
            return refused("selects expressions rather than columns of a table");
        }
        if (r.peek().isSymbol(',')) {
            r.skip();
            continue;
        }
        break;
    }
    if (r.peek().is("INTO")) {
        return refused("creates a table");
    }
    if (!r.peek().is("FROM")) {
        if (r.atEnd()) {
            return refused("reads no table");
        }
        return refused("selects expressions or renamed columns rather than columns of a table");
    }
    r.skip();
    if (r.peek().isSymbol('(')) {
        return refused("reads from a derived table");
    }
    const QStringList table = r.dottedName();
    // At most four parts, and the last must not be empty: "FROM db..t" passes, but "FROM t." gives
    // t, empty and is refused.
    if (table.isEmpty() || table.last().isEmpty() || table.size() > 4) {
        return refused("does not name a single table");
    }
    if (r.peek().isSymbol('(')) {
        return refused("reads from a function");
    }
    if (r.peek().is("AS")) {
        r.skip();
    }
    // A quoted name is always taken as the alias, so [where] is an alias while WHERE starts the
    // next clause.
    if (r.peek().isName() && !(r.peek().kind == Kind::Word && isClauseWord(r.peek()))) {
        r.skip(); // the alias
    }
    // WITH not followed by "(" is left to the loop below.
    if (r.peek().is("WITH") && r.peek(1).isSymbol('(')) {
        r.skip();
        r.skipGroup(); // table hints
    }

    // The rest may filter and order the rows, nothing else.
    int depth = 0;
    // Only tokens outside parentheses are judged, so a subquery in WHERE may join or group freely,
    // while a top-level SELECT counts as a second statement.
    while (!r.atEnd()) {
        const Token &t = r.peek();
        if (t.isSymbol('(')) {
            ++depth;
        } else if (t.isSymbol(')')) {
            --depth;
        } else if (depth == 0) {
            if (t.isSymbol(',') || t.is("CROSS") || t.is("APPLY")) {
                return refused("reads from more than one table");
            }
            if (t.is("JOIN") || t.is("INNER") || t.is("LEFT") || t.is("RIGHT") || t.is("FULL") ||
                t.is("OUTER") || t.is("PIVOT") || t.is("UNPIVOT")) {
                return refused("joins tables");
            }
            if (t.is("GROUP") || t.is("HAVING") || t.is("COMPUTE")) {
                return refused("groups rows");
            }
            if (t.is("UNION") || t.is("EXCEPT") || t.is("INTERSECT")) {
                return refused("combines several queries");
            }
            if (t.is("INTO")) {
                return refused("creates a table");
            }
            if (t.is("FOR")) {
                return refused("returns its rows as a document");
            }
            if (t.isSymbol(';') || startsStatement(t)) {
                return refused("holds more than one statement");
            }
        }
        r.skip();
    }
    // The table's parts with quotes removed; any alias is dropped.
    return {table, QString()};
}

bool mayHoldSeveralStatements(const QString &sql)
{
    const QList<Token> tokens = tokenize(sql);
    QString first; // the first word of the statement being read
    // Whether the statement's own SELECT has been seen, so only its first body SELECT is let
    // through.
    bool selected = false;
    int depth = 0;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const Token &t = tokens[i];
        // The first token sets the statement's kind and never counts as a second statement.
        if (i == 0) {
            first = t.kind == Kind::Word ? t.text.toUpper() : QString();
            selected = t.is("SELECT");
            continue;
        }
        if (t.isSymbol('(')) {
            ++depth;
            continue;
        }
        if (t.isSymbol(')')) {
            --depth;
            continue;
        }
        // Words inside parentheses belong to subqueries or argument lists.
        if (depth != 0) {
            continue;
        }
        if (t.isSymbol(';')) {
            // Trailing semicolons are gone: something follows this one.
            return true;
        }
        if (!startsStatement(t)) {
            continue;
        }
        // i is at least 1 here, so the token before exists.
        const Token &before = tokens[i - 1];
        if (t.is("SELECT")) {
            // "INSERT INTO t SELECT 1" and a WITH's main SELECT stay one statement; in "SELECT 1
            // SELECT 2" the second SELECT follows a Number and reaches the return below.
            const bool combined = before.is("UNION") || before.is("ALL") || before.is("EXCEPT") ||
                                  before.is("INTERSECT");
            const bool body =
                (first == QLatin1String("WITH") || first == QLatin1String("INSERT")) && !selected;
            if (combined || body) {
                selected = true;
                continue;
            }
        }
        // SET belongs to UPDATE ... SET, or to a MERGE's WHEN MATCHED THEN UPDATE SET.
        if (t.is("SET") && (first == QLatin1String("UPDATE") || first == QLatin1String("MERGE"))) {
            continue;
        }
        // The actions of a MERGE follow THEN and belong to it.
        if ((t.is("UPDATE") || t.is("DELETE") || t.is("INSERT")) &&
            (before.is("THEN") || first == QLatin1String("MERGE"))) {
            continue;
        }
        // Any other statement word outside parentheses, such as a SET after a SELECT, is read as a
        // second statement.
        return true;
    }
    return false;
}

} // namespace db
