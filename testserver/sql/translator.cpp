#include "sql/translator.h"

#include "sql/exact_arith.h"
#include "sql/functions.h"
#include "sql/type_names.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace tds::sql {

namespace {

/// Words after which a '-' is a sign, not a subtraction.
constexpr std::string_view kBeforeOperand[] = {"SELECT", "VALUES",  "WHERE", "AND",    "OR", "NOT",
                                               "WHEN",   "THEN",    "ELSE",  "RETURN", "ON", "SET",
                                               "HAVING", "BETWEEN", "IN",    "LIKE",   "IS", "TOP"};

/// A numeric literal SQLite would round: a decimal (or a whole number beyond 64 bits) with
/// more than the 15 significant digits a double keeps. It goes to SQLite as text, which
/// decimal and money columns store and compare exactly (kDecimalCollation) and which the
/// result encoder sends as the literal's decimal(p,s).
bool exactLiteral(const std::string &text)
{
    if (text.find_first_of("eExX") != std::string::npos) {
        return false; // a float, or a binary literal
    }
    const bool hasPoint = text.find('.') != std::string::npos;
    const std::size_t first = text.find_first_not_of("0.");
    if (first == std::string::npos) {
        return false;
    }
    std::size_t significant = 0;
    for (std::size_t k = first; k < text.size(); ++k) {
        significant += text[k] >= '0' && text[k] <= '9' ? 1 : 0;
    }
    if (hasPoint) {
        return significant > 15;
    }
    // Whole numbers up to 9223372036854775807 stay SQLite integers.
    return significant > 19 || (significant == 19 && text.substr(first) > "9223372036854775807");
}

struct FunctionName
{
    std::string_view tsql;
    std::string_view sqlite;
};

// Keywords after which an expression starts: a word there is a value, not a type.
bool startsExpression(const Token &t)
{
    for (std::string_view k : {"SELECT", "WHERE", "WHEN", "THEN", "ELSE", "AND", "OR", "NOT",
                               "RETURN", "PRINT", "ON", "HAVING", "BY", "LIKE", "IN", "IS",
                               "VALUES", "SET", "TOP", "DISTINCT", "ALL", "CASE", "BETWEEN",
                               "EXISTS", "ESCAPE"}) {
        if (t.is(k)) {
            return true;
        }
    }
    return false;
}

// T-SQL functions SQLite lacks or names differently; the tds_ ones are registered on
// every connection (functions.cpp).
constexpr FunctionName kFunctions[] = {
    {"ISNULL", "ifnull"},
    {"LEN", "tds_len"},
    {"DATALENGTH", "tds_datalength"},
    {"GETDATE", "tds_getdate"},
    {"GETUTCDATE", "tds_getutcdate"},
    {"SYSDATETIME", "tds_sysdatetime"},
    {"SYSUTCDATETIME", "tds_sysutcdatetime"},
    {"SYSDATETIMEOFFSET", "tds_sysdatetime"},
    {"DB_NAME", "tds_db_name"},
    {"DB_ID", "tds_db_id"},
    {"USER_NAME", "tds_user_name"},
    {"SUSER_NAME", "tds_user_name"},
    {"SUSER_SNAME", "tds_user_name"},
    {"SCHEMA_NAME", "tds_schema_name"},
    {"SCOPE_IDENTITY", "last_insert_rowid"},
    {"NEWID", "tds_newid"},
    {"OBJECT_ID", "tds_object_id"},
    {"LEFT", "tds_left"},
    {"RIGHT", "tds_right"},
    {"CHARINDEX", "tds_charindex"},
    {"CONCAT", "tds_concat"},
    {"COUNT_BIG", "count"},
    {"SUM", "tds_sum"},
    {"AVG", "tds_avg"},
    {"REPLICATE", "tds_replicate"},
    {"SPACE", "tds_space"},
    {"SERVERPROPERTY", "tds_serverproperty"},
    {"CONNECTIONPROPERTY", "tds_connectionproperty"},
    {"CEILING", "ceil"},
    {"LOG", "ln"},
    {"ATN2", "atan2"},
    {"YEAR", "tds_year"},
    {"MONTH", "tds_month"},
    {"DAY", "tds_day"},
    {"DATEPART", "tds_datepart"},
    {"DATENAME", "tds_datename"},
    {"DATEADD", "tds_dateadd"},
    {"DATEDIFF", "tds_datediff"},
    {"DATEDIFF_BIG", "tds_datediff"},
    {"ISDATE", "tds_isdate"},
    {"ISNUMERIC", "tds_isnumeric"},
    {"STR", "tds_str"},
};

// Table hints and query options change locking in SQL Server; SQLite has nothing to
// map them to, so they are dropped.
constexpr std::string_view kTableHints[] = {
    "NOLOCK",
    "READUNCOMMITTED",
    "READCOMMITTED",
    "REPEATABLEREAD",
    "SERIALIZABLE",
    "HOLDLOCK",
    "UPDLOCK",
    "XLOCK",
    "ROWLOCK",
    "PAGLOCK",
    "TABLOCK",
    "TABLOCKX",
    "READPAST",
    "NOWAIT",
    "INDEX",
    "FORCESEEK",
    "FORCESCAN",
    "NOEXPAND",
    "READCOMMITTEDLOCK",
    "SNAPSHOT",
};

constexpr std::string_view kSelectListEnd[] = {"FROM",      "INTO",   "WHERE", "GROUP",
                                               "HAVING",    "ORDER",  "UNION", "EXCEPT",
                                               "INTERSECT", "OPTION", "FOR",   "WINDOW"};

// Words that end an unaliased select item, so "x END" is never read as an alias.
constexpr std::string_view kNotAnAlias[] = {
    "END",  "NULL",    "AND",    "OR",     "NOT",  "IS",   "IN",       "LIKE", "BETWEEN",
    "CASE", "WHEN",    "THEN",   "ELSE",   "ASC",  "DESC", "DISTINCT", "ALL",  "TOP",
    "AS",   "COLLATE", "ESCAPE", "EXISTS", "SOME", "ANY",  "OVER"};

constexpr std::string_view kColumnConstraintWords[] = {
    "NOT",        "NULL",    "PRIMARY",  "UNIQUE",    "CHECK",     "REFERENCES",
    "CONSTRAINT", "COLLATE", "IDENTITY", "FOREIGN",   "CLUSTERED", "NONCLUSTERED",
    "ROWGUIDCOL", "DEFAULT", "SPARSE",   "FILESTREAM"};

constexpr std::string_view kTableConstraintWords[] = {"CONSTRAINT", "PRIMARY", "UNIQUE",
                                                      "FOREIGN",    "CHECK",   "INDEX"};

template <std::size_t N> bool isOneOf(const Token &t, const std::string_view (&words)[N])
{
    if (t.kind != TokenKind::Word) {
        return false;
    }
    for (std::string_view w : words) {
        if (iequals(t.text, w)) {
            return true;
        }
    }
    return false;
}

std::optional<ColumnInfo> globalVariableType(std::string_view name)
{
    const std::string n = toLower(name);
    ColumnInfo c;
    auto nvarchar = [&](int len) {
        c.type = SqlType::NVarChar;
        c.maxLength = len;
        return c;
    };
    if (n == "@@version") {
        return nvarchar(300);
    }
    if (n == "@@servername" || n == "@@servicename" || n == "@@language") {
        return nvarchar(128);
    }
    if (n == "@@spid" || n == "@@langid") {
        c.type = SqlType::SmallInt;
        return c;
    }
    if (n == "@@identity") {
        c.type = SqlType::Decimal;
        c.precision = 38;
        return c;
    }
    if (n == "@@max_precision" || n == "@@datefirst") {
        c.type = SqlType::TinyInt;
        return c;
    }
    c.type = SqlType::Int;
    return c;
}

/// Length of UTF-8 text in UTF-16 code units, as SQL Server counts nvarchar.
int utf16Length(std::string_view s)
{
    int n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) {
            n += c >= 0xF0 ? 2 : 1;
        }
    }
    return n;
}

std::optional<ColumnInfo> literalNumberType(const std::string &text)
{
    ColumnInfo c;
    if (text.find_first_of("eE") != std::string::npos) {
        c.type = SqlType::Float;
        return c;
    }
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) {
        // SQL Server types integer literals beyond int as numeric(p,0).
        if (text.size() <= 10 && std::strtoll(text.c_str(), nullptr, 10) <= 2147483647LL) {
            c.type = SqlType::Int;
        } else if (text.size() <= 18 || (text.size() == 19 && text <= "9223372036854775807")) {
            c.type = SqlType::BigInt;
        } else {
            c.type = SqlType::Decimal;
            c.precision = std::min<int>(38, static_cast<int>(text.size()));
        }
        return c;
    }
    std::string intPart = text.substr(0, dot);
    while (!intPart.empty() && intPart.front() == '0') {
        intPart.erase(intPart.begin());
    }
    const int scale = static_cast<int>(text.size() - dot - 1);
    c.type = SqlType::Decimal;
    c.scale = scale;
    c.precision = std::clamp(static_cast<int>(intPart.size()) + scale, std::max(1, scale), 38);
    return c;
}

// Deeper nesting is refused before the recursion over parentheses could exhaust the stack.
constexpr int kMaxNesting = 200;

class Translator
{
public:
    Translator(const std::vector<Token> &t, const std::vector<std::size_t> &m,
               const VariableTypes &types, const TranslateOptions &options, std::size_t begin)
        : t_(t), m_(m), types_(types), options_(options), begin_(begin)
    {
    }

    Translation statement(std::size_t b, std::size_t e)
    {
        end_ = e;
        decideVerb(b, e);
        for (std::size_t k = b; k < e; ++k) {
            if (t_[k].is("LEFT") || t_[k].is("RIGHT") || t_[k].is("FULL") || t_[k].is("OUTER") ||
                t_[k].is("UNION") || t_[k].is("APPLY") || t_[k].is("EXCEPT")) {
                r_.mayProduceNulls = true;
            }
        }
        const Token &first = t_[b];
        if (first.is("CREATE")) {
            create(b, e);
        } else if (first.is("ALTER")) {
            alter(b, e);
        } else if (first.is("TRUNCATE") && b + 1 < e && t_[b + 1].is("TABLE")) {
            put("DELETE FROM");
            Range rs;
            std::size_t k = b + 2;
            while (k < e) {
                k = one(k, e, rs);
            }
        } else if (first.is("DROP") && b + 1 < e && t_[b + 1].is("INDEX")) {
            dropIndex(b, e);
        } else if (first.is("SELECT") && selectInto(b, e)) {
            // done
        } else {
            range(b, e);
        }
        return std::move(r_);
    }

    Translation expression(std::size_t b, std::size_t e)
    {
        end_ = e;
        range(b, e);
        return std::move(r_);
    }

private:
    struct Range
    {
        std::string limit;
        std::string offset;
    };

    /// Set while tds_num( wraps a call, so the call itself is emitted plainly.
    bool wrappingNumber_ = false;

    void put(std::string_view s)
    {
        if (!r_.sql.empty() && r_.sql.back() != '(' && s != ")" && s != ",") {
            r_.sql.push_back(' ');
        }
        r_.sql.append(s);
        lastWasString_ = false;
    }

    void fail(int number, std::string message, int line)
    {
        if (!r_.error) {
            r_.error = SyntaxError{number, std::move(message), line};
        }
    }

    bool next(std::size_t k, std::string_view symbol) const
    {
        return k + 1 < end_ && t_[k + 1].isSymbol(symbol);
    }

    std::size_t close(std::size_t open) const { return std::min(m_[open], end_); }

    /// Emits [b, e) into a separate string.
    std::string capture(std::size_t b, std::size_t e)
    {
        std::string saved;
        std::swap(saved, r_.sql);
        range(b, e);
        std::swap(saved, r_.sql);
        return saved;
    }

    void decideVerb(std::size_t b, std::size_t e)
    {
        r_.verb = toUpper(t_[b].text);
        if (r_.verb == "WITH") {
            for (std::size_t k = b + 1; k < e; ++k) {
                if (t_[k].isSymbol("(")) {
                    k = close(k);
                    continue;
                }
                if (t_[k].is("SELECT") || t_[k].is("INSERT") || t_[k].is("UPDATE") ||
                    t_[k].is("DELETE")) {
                    r_.verb = toUpper(t_[k].text);
                    break;
                }
            }
        }
        r_.isQuery = r_.verb == "SELECT";
        r_.reportsCount = r_.verb == "INSERT" || r_.verb == "UPDATE" || r_.verb == "DELETE";
    }

    void range(std::size_t b, std::size_t e)
    {
        Range rs;
        std::size_t k = b;
        while (k < e) {
            k = one(k, e, rs);
        }
        if (!rs.limit.empty() || !rs.offset.empty()) {
            put("LIMIT");
            put(rs.limit.empty() ? std::string("-1") : rs.limit);
            if (!rs.offset.empty()) {
                put("OFFSET");
                put(rs.offset);
            }
        }
    }

    std::size_t variable(std::size_t k)
    {
        const std::string name = toLower(t_[k].text);
        auto it = std::find(r_.parameters.begin(), r_.parameters.end(), name);
        std::size_t index = static_cast<std::size_t>(it - r_.parameters.begin());
        if (it == r_.parameters.end()) {
            r_.parameters.push_back(name);
        }
        put("?" + std::to_string(index + 1));
        return k + 1;
    }

    /// A string literal or a character variable: a text with no column's collation.
    bool comparesAsText(std::size_t k) const
    {
        return t_[k].kind == TokenKind::String || isCharVariable(k);
    }

    /// A token after which an operand of a comparison has ended.
    static bool endsOperand(const Token &x)
    {
        return x.isSymbol(")") || x.isSymbol(",") || x.isSymbol(";") || x.is("AND") || x.is("OR") ||
               x.is("THEN") || x.is("ELSE") || x.is("END") || x.is("WHEN") || x.is("ORDER") ||
               x.is("GROUP") || x.is("BEGIN") || x.is("SELECT") || x.is("PRINT") || x.is("SET") ||
               x.is("RETURN");
    }

    bool isCharVariable(std::size_t k) const
    {
        if (k >= end_ || t_[k].kind != TokenKind::Variable || !types_) {
            return false;
        }
        const auto c = types_(toLower(t_[k].text));
        return c && (c->type == SqlType::VarChar || c->type == SqlType::NVarChar ||
                     c->type == SqlType::Char || c->type == SqlType::NChar);
    }

    std::size_t one(std::size_t k, std::size_t e, Range &rs)
    {
        if (options_.concatNullYieldsNull ||
            (t_[k].kind == TokenKind::Symbol && !t_[k].isSymbol("("))) {
            return oneItem(k, e, rs);
        }
        const bool wrap = wrapNextOperand_;
        wrapNextOperand_ = false;
        const std::size_t start = r_.sql.size();
        const std::size_t next = oneItem(k, e, rs);
        if (wrap) {
            r_.sql.insert(start, " ifnull(");
            r_.sql += ", '')";
            lastWasString_ = true;
        }
        operandStart_ = start;
        return next;
    }

    std::size_t oneItem(std::size_t k, std::size_t e, Range &rs)
    {
        const Token &x = t_[k];
        if (depth_ > kMaxNesting) {
            fail(191,
                 "Some part of your SQL statement is nested too deeply. Rewrite the query or "
                 "break it up into smaller queries.",
                 x.line);
            return e;
        }
        switch (x.kind) {
        case TokenKind::String: {
            put(quoteString(x.text));
            lastWasString_ = true;
            return k + 1;
        }
        case TokenKind::Number:
            put(exactLiteral(x.text) ? quoteString(x.text) : x.text);
            return k + 1;
        case TokenKind::Binary:
            put("X'" + std::string(x.text.size() % 2 == 1 ? "0" : "") + x.text + "'");
            return k + 1;
        case TokenKind::Variable: {
            const std::size_t r = variable(k);
            lastWasString_ = isCharVariable(k);
            return r;
        }
        case TokenKind::GlobalVariable:
            globalVariable(x);
            return k + 1;
        case TokenKind::QuotedName:
            return chain(k, e);
        case TokenKind::Word:
            return word(k, e, rs);
        case TokenKind::Symbol:
            break;
        }
        if (x.isSymbol("(")) {
            const std::size_t c = close(k);
            if (c >= e) {
                put("(");
                return k + 1;
            }
            // FROM t (NOLOCK): a table hint without WITH.
            if (c == k + 2 && isOneOf(t_[k + 1], kTableHints) && k > 0 && t_[k - 1].isName()) {
                return c + 1;
            }
            put("(");
            ++depth_;
            range(k + 1, c);
            --depth_;
            // A group that ended in text is text: (N'a' + nchar(0)) + (N'b' + ...) joins.
            const bool text = lastWasString_;
            put(")");
            lastWasString_ = text;
            return c + 1;
        }
        if (x.isSymbol("-") && k + 1 < e && t_[k + 1].kind == TokenKind::Number &&
            exactLiteral(t_[k + 1].text) &&
            (k == 0 || (t_[k - 1].kind == TokenKind::Symbol && !t_[k - 1].isSymbol(")")) ||
             (t_[k - 1].kind == TokenKind::Word && isOneOf(t_[k - 1], kBeforeOperand)))) {
            // A negative literal: SQLite would make a double of -'...'.
            put(quoteString("-" + t_[k + 1].text));
            return k + 2;
        }
        if (x.isSymbol("+")) {
            // T-SQL joins strings with '+'; SQLite only with '||'. Without types the best
            // evidence is a string literal or a character variable next to the operator.
            const bool stringy = lastWasString_ ||
                                 (k + 1 < e && t_[k + 1].kind == TokenKind::String) ||
                                 isCharVariable(k + 1) ||
                                 (k + 2 < e && (t_[k + 1].is("CHAR") || t_[k + 1].is("NCHAR")) &&
                                  t_[k + 2].isSymbol("("));
            if (stringy && !options_.concatNullYieldsNull) {
                // NULL joins as an empty string: both sides of the '||' become ifnull(x, '').
                if (operandStart_ <= r_.sql.size()) {
                    r_.sql.insert(operandStart_, " ifnull(");
                    r_.sql += ", '')";
                }
                wrapNextOperand_ = true;
            }
            put(stringy ? "||" : "+");
            return k + 1;
        }
        if (x.isSymbol("/") || x.isSymbol("%")) {
            // SQLite answers x / 0 with NULL; SQL Server with error 8134 (or NULL when
            // ANSI_WARNINGS is off), which tds_divisor decides.
            put(x.text);
            const std::size_t j = operandEnd(k + 1, e);
            if (j == k + 1 || (k + 1 < e && t_[k + 1].is("CASE"))) {
                return k + 1;
            }
            put("tds_divisor(");
            ++depth_;
            Range inner;
            std::size_t a = k + 1;
            while (a < j) {
                a = one(a, j, inner);
            }
            --depth_;
            put(")");
            return j;
        }
        if (!options_.ansiNulls && (x.isSymbol("=") || x.isSymbol("<>") || x.isSymbol("!=")) &&
            k + 1 < e && (t_[k + 1].is("NULL") || t_[k + 1].kind == TokenKind::Variable) &&
            !isAssignment(t_, m_, begin_, k)) {
            // ANSI_NULLS OFF: NULL equals NULL. SQLite's IS is '=' that holds for NULLs.
            put(x.isSymbol("=") ? "IS" : "IS NOT");
            return k + 1;
        }
        if (x.isSymbol("=") && options_.columnType && isAssignment(t_, m_, begin_, k)) {
            // UPDATE ... SET c = <decimal or money arithmetic>: computed exactly as in a
            // select list, rather than in doubles.
            std::size_t end = k + 1;
            while (end < e && !t_[end].isSymbol(",") && !t_[end].is("WHERE") &&
                   !t_[end].is("FROM") && !t_[end].is("OUTPUT") && !t_[end].is("OPTION")) {
                end = t_[end].isSymbol("(") ? std::min(m_[end], e - 1) + 1 : end + 1;
            }
            if (exactType(k + 1, end)) {
                put(x.text);
                exactExpression(k + 1, end);
                return end;
            }
        }
        if ((x.isSymbol("=") || x.isSymbol("<>") || x.isSymbol("!=") || x.isSymbol("<") ||
             x.isSymbol(">") || x.isSymbol("<=") || x.isSymbol(">=")) &&
            k > 0 && comparesAsText(k - 1) && k + 1 < e && comparesAsText(k + 1) &&
            (k + 2 >= e || endsOperand(t_[k + 2])) && !isAssignment(t_, m_, begin_, k)) {
            // Two texts that are no column ('a' = 'a   ', @s = N'x'): SQLite would compare
            // their bytes; SQL Server pads the shorter and ignores case, as its columns do.
            put(x.text);
            Range inner;
            const std::size_t r = one(k + 1, e, inner);
            put(std::string("COLLATE ") + kTextCollation);
            return r;
        }
        if (x.isSymbol("!<")) {
            put(">=");
            return k + 1;
        }
        if (x.isSymbol("!>")) {
            put("<=");
            return k + 1;
        }
        put(x.text);
        return k + 1;
    }

    void globalVariable(const Token &x)
    {
        const std::string n = toLower(x.text);
        if (n == "@@identity") {
            put("last_insert_rowid()");
            return;
        }
        put("tds_global(" + quoteString(n.substr(2)) + ")");
    }

    /// A name, possibly dotted: [db].[dbo].[t], db..t, dbo.t, t.col, t.*.
    std::size_t chain(std::size_t k, std::size_t e)
    {
        struct Part
        {
            std::string text;
            bool quoted = false;
            bool star = false;
        };
        std::vector<Part> parts;
        parts.push_back({t_[k].text, t_[k].kind == TokenKind::QuotedName, false});
        ++k;
        while (k < e && t_[k].isSymbol(".")) {
            ++k;
            if (k < e && t_[k].isSymbol(".")) {
                parts.push_back({});
                continue;
            }
            if (k < e && t_[k].isName()) {
                parts.push_back({t_[k].text, t_[k].kind == TokenKind::QuotedName, false});
                ++k;
                continue;
            }
            if (k < e && t_[k].isSymbol("*")) {
                parts.push_back({"*", false, true});
                ++k;
            }
            break;
        }
        std::size_t keep = 0;
        bool catalogView = false;
        for (std::size_t p = 0; p + 1 < parts.size(); ++p) {
            const std::string &s = parts[p].text;
            if (s.empty() || iequals(s, "dbo")) {
                keep = p + 1;
                catalogView = false;
            } else if (iequals(s, "sys") || iequals(s, "information_schema")) {
                keep = p;
                catalogView = true;
            }
        }
        std::string original;
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (p > 0) {
                original.push_back('.');
            }
            original += parts[p].text;
        }
        std::string emitted;
        std::string plain;
        // db..t and db.dbo.t in another database than the session's: that database's
        // schema, attached by the executor; the current one's name is dropped as before.
        if (!catalogView && keep >= 2 && !parts[keep - 2].text.empty() &&
            (parts[keep - 1].text.empty() || iequals(parts[keep - 1].text, "dbo")) &&
            !options_.currentDatabase.empty() &&
            !iequals(parts[keep - 2].text, options_.currentDatabase)) {
            const std::string database = toLower(parts[keep - 2].text);
            if (std::find(r_.otherDatabases.begin(), r_.otherDatabases.end(), database) ==
                r_.otherDatabases.end()) {
                r_.otherDatabases.push_back(database);
            }
            emitted = quoteName(database) + ".";
        }
        for (std::size_t p = keep; p < parts.size(); ++p) {
            if (!emitted.empty() && emitted.back() != '.') {
                emitted.push_back('.');
            }
            if (!plain.empty()) {
                plain.push_back('.');
            }
            const Part &part = parts[p];
            if (catalogView && p == keep && p + 1 < parts.size()) {
                // sys.tables and INFORMATION_SCHEMA.COLUMNS are per-connection views
                // named with the dot inside (functions.cpp).
                const std::string name = toLower(part.text) + "." + toLower(parts[p + 1].text);
                emitted += quoteName(name);
                plain += name;
                ++p;
                continue;
            }
            plain += part.text;
            if (part.star) {
                emitted += "*";
            } else if (part.quoted || part.text.front() == '#') {
                emitted += quoteName(part.text);
            } else {
                emitted += part.text;
            }
        }
        r_.spellings.emplace_back(toLower(plain), original);
        put(emitted);
        return k;
    }

    std::size_t word(std::size_t k, std::size_t e, Range &rs)
    {
        const Token &x = t_[k];
        if (x.is("CASE") && options_.columnType && !wrappingNumber_) {
            // A CASE that hands on a decimal or money column's exact text: as a number, so
            // that it compares and sorts with numbers (see ISNULL below).
            const std::size_t end = caseEnd(k, e);
            const auto t = end < e ? caseType(k, end) : std::nullopt;
            if (t) {
                put("tds_num(");
                wrappingNumber_ = true;
                std::size_t j = one(k, end + 1, rs);
                wrappingNumber_ = false;
                while (j < end + 1) {
                    j = one(j, end + 1, rs);
                }
                put(")");
                return end + 1;
            }
        }
        if (next(k, ".") || x.text.front() == '#') {
            return chain(k, e);
        }
        if (x.is("SELECT")) {
            return select(k, e, rs);
        }
        if ((x.is("UPDATE") || x.is("DELETE")) && k + 1 < e && t_[k + 1].is("TOP")) {
            put(toUpper(x.text));
            std::size_t j = top(k + 1, e, rs);
            if (x.is("DELETE") && j < e && !t_[j].is("FROM")) {
                put("FROM");
            }
            return j;
        }
        if (x.is("DELETE") && k + 1 < e && !t_[k + 1].is("FROM") &&
            (k == 0 || !t_[k - 1].is("ON"))) {
            put("DELETE FROM");
            return k + 1;
        }
        if (x.is("INSERT") && k + 1 < e && !t_[k + 1].is("INTO")) {
            put("INSERT INTO");
            return k + 1;
        }
        if (x.is("CURRENT_TIMESTAMP")) {
            put("tds_getdate()");
            return k + 1;
        }
        if (x.is("CURRENT_USER") || x.is("SESSION_USER") || x.is("SYSTEM_USER") || x.is("USER")) {
            put("tds_user_name()");
            return k + 1;
        }
        if (x.is("CLUSTERED") || x.is("NONCLUSTERED")) {
            return k + 1;
        }
        if (x.is("COLLATE")) {
            return std::min(k + 2, e);
        }
        if ((x.is("WITH") || x.is("OPTION") || x.is("INCLUDE")) && next(k, "(")) {
            const std::size_t c = close(k + 1);
            const bool hint = c > k + 2 && (isOneOf(t_[k + 2], kTableHints) ||
                                            (k + 3 < c && t_[k + 3].isSymbol("=")));
            if (!x.is("WITH") || hint) {
                return std::min(c + 1, e);
            }
        }
        if (x.is("ON") && k + 1 < e && t_[k + 1].kind == TokenKind::QuotedName &&
            iequals(t_[k + 1].text, "PRIMARY")) {
            return k + 2; // ON [PRIMARY]: a filegroup
        }
        if (x.is("OFFSET")) {
            return offsetFetch(k, e, rs);
        }
        if (next(k, "(") && !wrappingNumber_ &&
            (x.is("ISNULL") || x.is("COALESCE") || x.is("NULLIF") || x.is("IIF"))) {
            // These hand a decimal or money column's exact text on as it is, which SQLite
            // would then compare with numbers as text; as a number it compares right.
            const std::size_t c = close(k + 1);
            const std::size_t end = std::min(c + 1, e);
            if (x.is("NULLIF") && options_.columnType && c < e) {
                // NULLIF compares its arguments itself: the first as a number too.
                std::size_t comma = k + 2;
                while (comma < c && !t_[comma].isSymbol(",")) {
                    comma = t_[comma].isSymbol("(") ? m_[comma] + 1 : comma + 1;
                }
                const auto first = comma < c ? operandType(k + 2, comma) : std::nullopt;
                if (first && (first->type == SqlType::Decimal || first->type == SqlType::Money)) {
                    put("tds_num(nullif(tds_num(");
                    range(k + 2, comma);
                    put("),");
                    range(comma + 1, c);
                    put("))");
                    return end;
                }
            }
            const auto t = options_.columnType ? hintFor(k, end) : std::nullopt;
            if (t && (t->type == SqlType::Decimal || t->type == SqlType::Money)) {
                put("tds_num(");
                wrappingNumber_ = true;
                std::size_t j = one(k, end, rs);
                wrappingNumber_ = false;
                while (j < end) {
                    j = one(j, end, rs);
                }
                put(")");
                return end;
            }
        }
        if (next(k, "(") && (x.is("SUM") || x.is("AVG")) && options_.columnType) {
            const std::size_t c = close(k + 1);
            std::size_t a = k + 2;
            if (a < c && (t_[a].is("ALL") || t_[a].is("DISTINCT"))) {
                ++a;
            }
            const auto t = a < c ? operandType(a, c) : std::nullopt;
            if (t && t->type == SqlType::Money) {
                return call(k, e, x.is("SUM") ? "tds_sum_money" : "tds_avg_money");
            }
        }
        if (next(k, "(")) {
            if (x.is("CAST") || x.is("TRY_CAST")) {
                return cast(k, e);
            }
            if (x.is("CONVERT") || x.is("TRY_CONVERT")) {
                return convert(k, e);
            }
            // CHAR and NCHAR are type names too (CAST(x AS char(10)), c nchar(5)): a call
            // only where an expression starts, not after a name or AS.
            if ((x.is("CHAR") || x.is("NCHAR")) && k > 0 &&
                (t_[k - 1].kind == TokenKind::Variable || t_[k - 1].kind == TokenKind::QuotedName ||
                 (t_[k - 1].kind == TokenKind::Word && !startsExpression(t_[k - 1])))) {
                put(x.text);
                return k + 1;
            }
            if (x.is("CHAR") || x.is("NCHAR")) {
                return call(k, e, x.is("CHAR") ? "tds_char" : "tds_nchar");
            }
            for (const FunctionName &f : kFunctions) {
                if (iequals(x.text, f.tsql)) {
                    return call(k, e, f.sqlite);
                }
            }
        }
        put(x.text);
        return k + 1;
    }

    std::size_t call(std::size_t k, std::size_t e, std::string_view name)
    {
        const std::size_t c = close(k + 1);
        put(std::string(name) + "(");
        std::size_t a = k + 2;
        // DATEADD(day, ...): the date part is a bare word in T-SQL.
        if (name == "tds_datepart" || name == "tds_datename" || name == "tds_dateadd" ||
            name == "tds_datediff") {
            if (a < c && t_[a].kind == TokenKind::Word) {
                r_.sql += quoteString(toLower(t_[a].text));
                ++a;
            }
        }
        ++depth_;
        Range rs;
        while (a < c) {
            a = one(a, c, rs);
        }
        --depth_;
        put(")");
        // What a function that makes text returns joins with '+' as text.
        lastWasString_ = name == "tds_char" || name == "tds_nchar" || name == "tds_left" ||
                         name == "tds_right" || name == "tds_replicate" || name == "tds_space" ||
                         name == "tds_concat";
        return std::min(c + 1, e);
    }

    std::size_t cast(std::size_t k, std::size_t e)
    {
        const std::size_t c = close(k + 1);
        std::size_t as = c;
        for (std::size_t j = k + 2; j < c; ++j) {
            if (t_[j].isSymbol("(")) {
                j = close(j);
            } else if (t_[j].is("AS")) {
                as = j;
            }
        }
        if (as == c) {
            fail(102, "Incorrect syntax near ')'.", t_[k].line);
            return std::min(c + 1, e);
        }
        const bool tryCast = t_[k].is("TRY_CAST");
        if (const std::optional<ColumnInfo> base = variantBase(k + 2, as, c)) {
            // The value goes with the base type it has here, as a sql_variant keeps it.
            put("tds_variant(");
            ++depth_;
            range(k + 2, as);
            --depth_;
            r_.sql += ", " + quoteString(variantBaseSpec(*base)) + ")";
            lastWasString_ = false;
            return std::min(c + 1, e);
        }
        const std::string suffix = castSuffix(k + 2, as);
        put((tryCast ? "tds_try_cast" : "tds_cast") + suffix);
        ++depth_;
        range(k + 2, as);
        --depth_;
        const std::string typeText = typeTextOf(t_, as + 1, c);
        r_.sql += ", " + quoteString(typeText) + ")";
        lastWasString_ = isCharTypeText(typeText);
        return std::min(c + 1, e);
    }

    std::size_t convert(std::size_t k, std::size_t e)
    {
        const std::size_t c = close(k + 1);
        std::vector<std::size_t> commas;
        for (std::size_t j = k + 2; j < c; ++j) {
            if (t_[j].isSymbol("(")) {
                j = close(j);
            } else if (t_[j].isSymbol(",")) {
                commas.push_back(j);
            }
        }
        if (commas.empty()) {
            fail(102, "Incorrect syntax near ')'.", t_[k].line);
            return std::min(c + 1, e);
        }
        const std::size_t exprEnd = commas.size() > 1 ? commas[1] : c;
        const std::string suffix = castSuffix(commas[0] + 1, exprEnd);
        put((t_[k].is("TRY_CONVERT") ? "tds_try_cast" : "tds_cast") + suffix);
        ++depth_;
        range(commas[0] + 1, exprEnd);
        r_.sql += ", " + quoteString(typeTextOf(t_, k + 2, commas[0]));
        if (commas.size() > 1) {
            r_.sql += ",";
            range(commas[1] + 1, c);
        }
        --depth_;
        put(")");
        lastWasString_ = isCharTypeText(typeTextOf(t_, k + 2, commas[0]));
        return std::min(c + 1, e);
    }

    static bool isCharTypeText(const std::string &typeText)
    {
        const auto c = parseTypeName(typeText);
        return c && (c->type == SqlType::VarChar || c->type == SqlType::NVarChar ||
                     c->type == SqlType::Char || c->type == SqlType::NChar);
    }

    /// The end of the operand that follows a '/' or '%' at a: a sign, then a literal, a
    /// variable, a (qualified) name, a function call or a parenthesized expression. a when
    /// it is something else (CASE ...), which is then left unwrapped.
    std::size_t operandEnd(std::size_t a, std::size_t e) const
    {
        while (a < e && (t_[a].isSymbol("-") || t_[a].isSymbol("+"))) {
            ++a;
        }
        if (a >= e) {
            return a;
        }
        const Token &x = t_[a];
        if (x.isSymbol("(")) {
            return std::min(close(a) + 1, e);
        }
        if (x.kind == TokenKind::Number || x.kind == TokenKind::String ||
            x.kind == TokenKind::Variable || x.kind == TokenKind::GlobalVariable ||
            x.kind == TokenKind::Binary) {
            return a + 1;
        }
        if (!x.isName() || x.is("CASE")) {
            return a;
        }
        std::size_t j = a + 1;
        while (j + 1 < e && t_[j].isSymbol(".") && t_[j + 1].isName()) {
            j += 2;
        }
        if (j < e && t_[j].isSymbol("(")) {
            j = std::min(close(j) + 1, e);
        }
        return j;
    }

    /// TOP n / TOP (expr) at k; records the limit for the enclosing range.
    std::size_t top(std::size_t k, std::size_t e, Range &rs)
    {
        std::size_t j = k + 1;
        if (j < e && t_[j].isSymbol("(")) {
            const std::size_t c = close(j);
            rs.limit = "(" + capture(j + 1, c) + ")";
            j = std::min(c + 1, e);
        } else if (j < e) {
            rs.limit = capture(j, j + 1);
            ++j;
        }
        if (j < e && t_[j].is("PERCENT")) {
            fail(50000, "TOP ... PERCENT is not supported by this test server.", t_[j].line);
            ++j;
        }
        if (j + 1 < e && t_[j].is("WITH") && t_[j + 1].is("TIES")) {
            j += 2;
        }
        return j;
    }

    /// ORDER BY ... OFFSET n ROWS [FETCH NEXT m ROWS ONLY] becomes LIMIT m OFFSET n.
    std::size_t offsetFetch(std::size_t k, std::size_t e, Range &rs)
    {
        std::size_t j = k + 1;
        std::size_t stop = j;
        while (stop < e && !t_[stop].is("ROW") && !t_[stop].is("ROWS")) {
            ++stop;
        }
        rs.offset = capture(j, stop);
        j = std::min(stop + 1, e);
        if (j < e && t_[j].is("FETCH")) {
            j += 2; // FETCH NEXT|FIRST
            stop = j;
            while (stop < e && !t_[stop].is("ROW") && !t_[stop].is("ROWS")) {
                ++stop;
            }
            rs.limit = capture(j, stop);
            j = std::min(stop + 1, e);
            if (j < e && t_[j].is("ONLY")) {
                ++j;
            }
        }
        return j;
    }

    std::size_t select(std::size_t k, std::size_t e, Range &rs)
    {
        put("SELECT");
        std::size_t j = k + 1;
        if (j < e && (t_[j].is("DISTINCT") || t_[j].is("ALL"))) {
            put(toUpper(t_[j].text));
            ++j;
        }
        if (j < e && t_[j].is("TOP")) {
            j = top(j, e, rs);
        }
        const bool record = depth_ == 0 && !listDone_ && r_.isQuery;
        if (record) {
            listDone_ = true;
        }
        return selectList(j, e, record);
    }

    /// Emits a select list, turning T-SQL's "alias = expr" into "expr AS alias". The
    /// statement's own list (record) also describes its result columns.
    std::size_t selectList(std::size_t b, std::size_t e, bool record)
    {
        std::size_t listEnd = b;
        std::vector<std::pair<std::size_t, std::size_t>> items;
        std::size_t itemStart = b;
        for (; listEnd < e; ++listEnd) {
            const Token &x = t_[listEnd];
            if (x.isSymbol("(")) {
                listEnd = close(listEnd);
                if (listEnd >= e) {
                    break;
                }
                continue;
            }
            if (isOneOf(x, kSelectListEnd)) {
                break;
            }
            if (x.isSymbol(",")) {
                items.emplace_back(itemStart, listEnd);
                itemStart = listEnd + 1;
            }
        }
        listEnd = std::min(listEnd, e);
        items.emplace_back(itemStart, listEnd);
        bool itemsKnown = true;
        std::vector<SelectItem> described;
        bool first = true;
        bool anyAssignment = false;
        for (auto [ib, ie] : items) {
            if (!first) {
                put(",");
            }
            first = false;
            SelectItem item;
            std::size_t xb = ib;
            std::size_t xe = ie;
            std::string alias;
            bool hasAlias = false;
            if (record && ie - ib >= 3 && t_[ib].kind == TokenKind::Variable &&
                t_[ib + 1].isSymbol("=")) {
                item.assignTo = toLower(t_[ib].text);
                anyAssignment = true;
                xb = ib + 2;
            } else if (ie - ib >= 3 && t_[ib + 1].isSymbol("=") &&
                       (t_[ib].isName() || t_[ib].kind == TokenKind::String)) {
                alias = t_[ib].text;
                hasAlias = true;
                xb = ib + 2;
            } else if (ie - ib >= 3 && t_[ie - 2].is("AS") &&
                       (t_[ie - 1].isName() || t_[ie - 1].kind == TokenKind::String)) {
                alias = t_[ie - 1].text;
                hasAlias = true;
                xe = ie - 2;
            } else if (ie - ib >= 2 && looksLikeAlias(ie)) {
                alias = t_[ie - 1].text;
                hasAlias = true;
                xe = ie - 1;
            }
            const bool star =
                xe > xb && t_[xe - 1].isSymbol("*") && (xe - xb == 1 || t_[xe - 2].isSymbol("."));
            if (star) {
                itemsKnown = false;
            }
            if (record) {
                item.named = hasAlias || star || isPlainName(xb, xe);
                item.hint = hintFor(xb, xe);
                aggregateOf(xb, xe, item);
            }
            ++depth_; // keeps nested SELECTs in the item from taking over the list
            const std::optional<ColumnInfo> exact =
                record && !star ? exactType(xb, xe) : std::nullopt;
            if (exact) {
                item.hint = exact;
                exactExpression(xb, xe);
            } else {
                Range rs;
                std::size_t j = xb;
                while (j < xe) {
                    j = one(j, xe, rs);
                }
            }
            --depth_;
            if (hasAlias) {
                put("AS");
                put(quoteName(alias));
            }
            described.push_back(std::move(item));
        }
        if (!record) {
            return listEnd;
        }
        r_.itemsKnown = itemsKnown;
        r_.items = std::move(described);
        if (anyAssignment) {
            r_.isAssignment = true;
            r_.isQuery = false;
        }
        return listEnd;
    }

    bool looksLikeAlias(std::size_t ie) const
    {
        const Token &last = t_[ie - 1];
        const Token &prev = t_[ie - 2];
        if (!(last.isName() || last.kind == TokenKind::String)) {
            return false;
        }
        if (last.kind == TokenKind::Word && isOneOf(last, kNotAnAlias)) {
            return false;
        }
        if (prev.isSymbol(".")) {
            return false;
        }
        if (prev.kind == TokenKind::Symbol && !prev.isSymbol(")") && !prev.isSymbol("*")) {
            return false;
        }
        if (prev.isSymbol("*")) {
            return false; // SELECT * name is not valid; leave it to SQLite
        }
        if (prev.kind == TokenKind::Word && isOneOf(prev, kNotAnAlias) && !prev.is("END") &&
            !prev.is("NULL")) {
            return false;
        }
        return true;
    }

    bool isPlainName(std::size_t b, std::size_t e) const
    {
        if (b >= e) {
            return false;
        }
        for (std::size_t k = b; k < e; ++k) {
            const bool namePos = (k - b) % 2 == 0;
            if (namePos ? !t_[k].isName() : !t_[k].isSymbol(".")) {
                return false;
            }
        }
        return (e - b) % 2 == 1 && !(t_[b].kind == TokenKind::Word && isOneOf(t_[b], kNotAnAlias));
    }

    void aggregateOf(std::size_t b, std::size_t e, SelectItem &item) const
    {
        // SUM ( [t .] c )
        if (e - b < 4 || t_[b].kind != TokenKind::Word || !t_[b + 1].isSymbol("(") ||
            m_[b + 1] != e - 1) {
            return;
        }
        if (!(t_[b].is("SUM") || t_[b].is("AVG") || t_[b].is("MIN") || t_[b].is("MAX"))) {
            return;
        }
        std::size_t k = b + 2;
        if (k < e - 1 && t_[k].is("DISTINCT")) {
            ++k;
        }
        std::string column;
        bool expectName = true;
        for (; k < e - 1; ++k) {
            if (expectName && t_[k].isName()) {
                column = t_[k].text;
                expectName = false;
            } else if (!expectName && t_[k].isSymbol(".")) {
                expectName = true;
            } else {
                return;
            }
        }
        if (!column.empty() && !expectName) {
            item.aggregate = toUpper(t_[b].text);
            item.aggregateColumn = column;
        }
    }

    /// The binary + - * / of [b, e) outside parentheses that binds last (the rightmost of
    /// the lowest precedence); nothing when there is none or the range holds more than
    /// plain arithmetic can be sure of.
    std::optional<std::size_t> arithmeticOperator(std::size_t b, std::size_t e) const
    {
        std::optional<std::size_t> additive;
        std::optional<std::size_t> multiplicative;
        for (std::size_t k = b; k < e; ++k) {
            const Token &x = t_[k];
            if (x.isSymbol("(")) {
                k = m_[k] < e ? m_[k] : e;
                continue;
            }
            if (x.kind == TokenKind::Word && isOneOf(x, kNotAnAlias)) {
                return std::nullopt; // CASE, AND, a subquery's words...
            }
            if (x.kind != TokenKind::Symbol || k == b) {
                continue;
            }
            const Token &prev = t_[k - 1];
            const bool afterOperand = prev.isSymbol(")") || prev.kind != TokenKind::Symbol;
            if ((x.isSymbol("+") || x.isSymbol("-")) && afterOperand) {
                additive = k;
            } else if ((x.isSymbol("*") || x.isSymbol("/")) && afterOperand) {
                multiplicative = k;
            } else if (!x.isSymbol(".") && !x.isSymbol("+") && !x.isSymbol("-")) {
                return std::nullopt; // %, comparisons, string operators...
            }
        }
        return additive ? additive : multiplicative;
    }

    /// The type of an operand of exact arithmetic: a column, a literal, a variable, a CAST,
    /// or arithmetic itself.
    std::optional<ColumnInfo> operandType(std::size_t b, std::size_t e) const
    {
        while (e - b >= 2 && t_[b].isSymbol("(") && m_[b] == e - 1) {
            ++b;
            --e;
        }
        if (b >= e) {
            return std::nullopt;
        }
        if (const auto op = arithmeticOperator(b, e)) {
            const auto left = operandType(b, *op);
            const auto right = operandType(*op + 1, e);
            if (!left || !right) {
                return std::nullopt;
            }
            if (auto r = exactResultType(t_[*op].text[0], *left, *right)) {
                return r;
            }
            const auto isInteger = [](const ColumnInfo &c) {
                return c.type == SqlType::TinyInt || c.type == SqlType::SmallInt ||
                       c.type == SqlType::Int || c.type == SqlType::BigInt;
            };
            if (isInteger(*left) && isInteger(*right)) {
                ColumnInfo c;
                c.type = left->type == SqlType::BigInt || right->type == SqlType::BigInt
                             ? SqlType::BigInt
                             : SqlType::Int;
                return c;
            }
            return std::nullopt;
        }
        if (t_[b].isSymbol("-") || t_[b].isSymbol("+")) {
            return operandType(b + 1, e);
        }
        if (e - b >= 4 && t_[b + 1].isSymbol("(") && m_[b + 1] == e - 1 &&
            (t_[b].is("SUM") || t_[b].is("AVG") || t_[b].is("MIN") || t_[b].is("MAX"))) {
            // An aggregate of an exact column, typed as SQL Server types it: sum of
            // decimal(p,s) is decimal(38,s), avg decimal(38,max(s,6)), sum and avg of money
            // money, min and max the column's own type.
            std::size_t a = b + 2;
            if (t_[a].is("ALL") || t_[a].is("DISTINCT")) {
                ++a;
            }
            auto c = a < e - 1 ? operandType(a, e - 1) : std::nullopt;
            if (!c || t_[b].is("MIN") || t_[b].is("MAX")) {
                return c;
            }
            if (c->type == SqlType::Decimal) {
                c->precision = 38;
                c->scale = t_[b].is("AVG") ? std::max(c->scale, 6) : c->scale;
                return c;
            }
            if (c->type == SqlType::Money) {
                c->variant = TypeVariant::None;
                c->precision = 19;
                return c;
            }
            return std::nullopt;
        }
        // A column, bare or qualified (t.c, [t].[c]).
        bool name = (e - b) % 2 == 1;
        for (std::size_t k = b; k < e && name; ++k) {
            name = (k - b) % 2 == 0
                       ? (t_[k].kind == TokenKind::QuotedName ||
                          (t_[k].kind == TokenKind::Word && !isOneOf(t_[k], kNotAnAlias)))
                       : t_[k].isSymbol(".");
        }
        if (name && !t_[b].is("NULL")) {
            if (e - b == 1 && t_[b].kind == TokenKind::Word &&
                (t_[b].is("CURRENT_TIMESTAMP") || t_[b].is("CURRENT_USER"))) {
                return hintFor(b, e);
            }
            return options_.columnType ? options_.columnType(toLower(t_[e - 1].text))
                                       : std::nullopt;
        }
        return hintFor(b, e);
    }

    /// For CAST([b, e) AS sql_variant) closed at c: the base type the value has, when the
    /// statement tells it and a sql_variant can hold it.
    std::optional<ColumnInfo> variantBase(std::size_t b, std::size_t as, std::size_t c) const
    {
        const auto target = parseTypeName(typeTextOf(t_, as + 1, c));
        if (!target || target->variant != TypeVariant::SqlVariant) {
            return std::nullopt;
        }
        auto base = hintFor(b, as);
        if (!base || base->variant == TypeVariant::SqlVariant || base->maxLength < 0 ||
            base->variant == TypeVariant::Text || base->variant == TypeVariant::NText ||
            base->variant == TypeVariant::Image || base->variant == TypeVariant::Xml) {
            return std::nullopt;
        }
        return base;
    }

    /// Which tds_cast reads [b, e): "_number(" for a decimal value kept as exact text (a
    /// column of such a type, or arithmetic on one), which CAST must read as a number;
    /// "_money(" for money, which also has its own text styles; "(" for anything else.
    std::string castSuffix(std::size_t b, std::size_t e) const
    {
        if (b >= e || !options_.columnType) {
            return "(";
        }
        const auto c = operandType(b, e);
        if (c && c->type == SqlType::Money) {
            return "_money(";
        }
        return c && c->type == SqlType::Decimal ? "_number(" : "(";
    }

    /// The END of the CASE at k (nested CASEs skipped), or e when there is none.
    std::size_t caseEnd(std::size_t k, std::size_t e) const
    {
        int level = 0;
        for (std::size_t j = k; j < e; ++j) {
            if (t_[j].isSymbol("(")) {
                j = std::min(m_[j], e - 1);
            } else if (t_[j].is("CASE")) {
                ++level;
            } else if (t_[j].is("END") && --level == 0) {
                return j;
            }
        }
        return e;
    }

    /// The type of CASE at b ... END at end when one of its results is decimal or money and
    /// the others are numbers too: decimal when any is (wide enough for all of them, as
    /// SQL Server combines them), else money.
    std::optional<ColumnInfo> caseType(std::size_t b, std::size_t end) const
    {
        bool anyDecimal = false;
        bool anyMoney = false;
        int scale = 0;
        int integral = 0;
        std::size_t start = end;
        int level = 0;
        auto branch = [&](std::size_t stop) -> bool {
            const std::size_t from = start;
            start = end;
            if (from >= stop || (stop - from == 1 && t_[from].is("NULL"))) {
                return true;
            }
            const auto t = operandType(from, stop);
            if (!t) {
                return false;
            }
            int p = 0;
            int sc = 0;
            switch (t->type) {
            case SqlType::Decimal:
                anyDecimal = true;
                p = t->precision;
                sc = t->scale;
                break;
            case SqlType::Money:
                anyMoney = true;
                p = 19;
                sc = 4;
                break;
            case SqlType::TinyInt:
            case SqlType::SmallInt:
            case SqlType::Int:
                p = 10;
                break;
            case SqlType::BigInt:
                p = 19;
                break;
            default:
                return false;
            }
            scale = std::max(scale, sc);
            integral = std::max(integral, p - sc);
            return true;
        };
        for (std::size_t j = b + 1; j < end; ++j) {
            const Token &x = t_[j];
            if (x.isSymbol("(")) {
                j = std::min(m_[j], end - 1);
            } else if (x.is("CASE")) {
                ++level;
            } else if (x.is("END")) {
                --level;
            } else if (level == 0 && (x.is("WHEN") || x.is("ELSE"))) {
                if (!branch(j)) {
                    return std::nullopt;
                }
                start = x.is("ELSE") ? j + 1 : end;
            } else if (level == 0 && x.is("THEN")) {
                start = j + 1;
            }
        }
        if (!branch(end) || (!anyDecimal && !anyMoney)) {
            return std::nullopt;
        }
        ColumnInfo c;
        if (anyDecimal) {
            c.type = SqlType::Decimal;
            c.scale = scale;
            c.precision = std::min(38, integral + scale);
        } else {
            c.type = SqlType::Money;
            c.precision = 19;
            c.scale = 4;
        }
        return c;
    }

    /// The SQL Server type of [b, e) when it is + - * / computed exactly (decimal or money).
    std::optional<ColumnInfo> exactType(std::size_t b, std::size_t e) const
    {
        if (!options_.columnType && !types_) {
            return std::nullopt;
        }
        const auto op = arithmeticOperator(b, e);
        if (!op) {
            return std::nullopt;
        }
        const auto c = operandType(b, e);
        if (!c || (c->type != SqlType::Decimal && c->type != SqlType::Money)) {
            return std::nullopt;
        }
        return c;
    }

    /// Emits [b, e) with each decimal or money operation as tds_exact(op, a, b, p, s, money).
    void exactExpression(std::size_t b, std::size_t e)
    {
        if (e - b >= 2 && t_[b].isSymbol("(") && m_[b] == e - 1) {
            put("(");
            exactExpression(b + 1, e - 1);
            put(")");
            return;
        }
        if (t_[b].isSymbol("-") && !arithmeticOperator(b, e)) {
            // A sign: 0 - x, exactly, or SQLite would negate a double.
            const auto t = operandType(b + 1, e);
            if (t && (t->type == SqlType::Decimal || t->type == SqlType::Money)) {
                const int money = t->type != SqlType::Money               ? 0
                                  : t->variant == TypeVariant::SmallMoney ? 2
                                                                          : 1;
                put("tds_exact('-', 0,");
                exactExpression(b + 1, e);
                put(", " + std::to_string(t->type == SqlType::Money ? 19 : t->precision) + ", " +
                    std::to_string(t->scale) + ", " + std::to_string(money) + ")");
                return;
            }
        }
        if (const auto op = arithmeticOperator(b, e)) {
            const auto left = operandType(b, *op);
            const auto right = operandType(*op + 1, e);
            const auto r =
                left && right ? exactResultType(t_[*op].text[0], *left, *right) : std::nullopt;
            if (r) {
                const int money = r->type != SqlType::Money               ? 0
                                  : r->variant == TypeVariant::SmallMoney ? 2
                                                                          : 1;
                put("tds_exact('" + t_[*op].text + "',");
                exactExpression(b, *op);
                put(",");
                exactExpression(*op + 1, e);
                put(", " + std::to_string(r->precision) + ", " + std::to_string(r->scale) + ", " +
                    std::to_string(money) + ")");
                return;
            }
        }
        Range rs;
        std::size_t j = b;
        while (j < e) {
            j = one(j, e, rs);
        }
    }

    std::optional<ColumnInfo> hintFor(std::size_t b, std::size_t e) const
    {
        while (e - b >= 2 && t_[b].isSymbol("(") && m_[b] == e - 1) {
            ++b;
            --e;
        }
        if (b >= e) {
            return std::nullopt;
        }
        const Token &x = t_[b];
        if (e - b == 2 && (x.isSymbol("-") || x.isSymbol("+")) &&
            t_[b + 1].kind == TokenKind::Number) {
            return literalNumberType(t_[b + 1].text);
        }
        if (e - b == 1) {
            ColumnInfo c;
            switch (x.kind) {
            case TokenKind::Number:
                return literalNumberType(x.text);
            case TokenKind::String:
                if (x.national) {
                    c.type = SqlType::NVarChar;
                    const int n = utf16Length(x.text);
                    c.maxLength = n > 4000 ? -1 : std::max(1, n);
                } else {
                    c.type = SqlType::VarChar;
                    const int n = static_cast<int>(x.text.size());
                    c.maxLength = n > 8000 ? -1 : std::max(1, n);
                }
                return c;
            case TokenKind::Binary:
                c.type = SqlType::VarBinary;
                c.maxLength = std::max<int>(1, static_cast<int>((x.text.size() + 1) / 2));
                return c;
            case TokenKind::GlobalVariable:
                return globalVariableType(x.text);
            case TokenKind::Variable:
                if (types_) {
                    return types_(toLower(x.text));
                }
                return std::nullopt;
            case TokenKind::Word:
                if (x.is("NULL")) {
                    c.type = SqlType::Int;
                    return c;
                }
                if (options_.columnType && !isOneOf(x, kNotAnAlias)) {
                    if (auto column = options_.columnType(toLower(x.text))) {
                        return column;
                    }
                }
                if (x.is("CURRENT_TIMESTAMP")) {
                    return parseTypeName("datetime");
                }
                if (x.is("CURRENT_USER") || x.is("SYSTEM_USER") || x.is("SESSION_USER")) {
                    c.type = SqlType::NVarChar;
                    c.maxLength = 128;
                    return c;
                }
                return std::nullopt;
            default:
                return std::nullopt;
            }
        }
        if (x.is("CASE") && options_.columnType && caseEnd(b, e) == e - 1) {
            return caseType(b, e - 1);
        }
        if (x.kind != TokenKind::Word || !t_[b + 1].isSymbol("(") || m_[b + 1] != e - 1) {
            return std::nullopt;
        }
        const std::size_t c = e - 1;
        ColumnInfo ci;
        if (x.is("CAST") || x.is("TRY_CAST")) {
            std::size_t as = c;
            for (std::size_t j = b + 2; j < c; ++j) {
                if (t_[j].isSymbol("(")) {
                    j = m_[j];
                } else if (t_[j].is("AS")) {
                    as = j;
                }
            }
            return as < c ? castTypeHint(typeTextOf(t_, as + 1, c)) : std::nullopt;
        }
        if (x.is("CONVERT") || x.is("TRY_CONVERT")) {
            for (std::size_t j = b + 2; j < c; ++j) {
                if (t_[j].isSymbol("(")) {
                    j = m_[j];
                } else if (t_[j].isSymbol(",")) {
                    return castTypeHint(typeTextOf(t_, b + 2, j));
                }
            }
            return std::nullopt;
        }
        if (x.is("GETDATE") || x.is("GETUTCDATE") || x.is("DATEADD")) {
            return parseTypeName("datetime");
        }
        if (x.is("SYSDATETIME") || x.is("SYSUTCDATETIME")) {
            return parseTypeName("datetime2(7)");
        }
        if (x.is("COUNT") || x.is("LEN") || x.is("DATALENGTH") || x.is("CHARINDEX") ||
            x.is("OBJECT_ID") || x.is("DATEDIFF") || x.is("DATEPART") || x.is("YEAR") ||
            x.is("MONTH") || x.is("DAY") || x.is("DB_ID") || x.is("ISDATE") || x.is("ISNUMERIC")) {
            ci.type = SqlType::Int;
            return ci;
        }
        if (x.is("COUNT_BIG") || x.is("DATEDIFF_BIG")) {
            ci.type = SqlType::BigInt;
            return ci;
        }
        if (x.is("DB_NAME") || x.is("USER_NAME") || x.is("SUSER_NAME") || x.is("SUSER_SNAME") ||
            x.is("DATENAME") || x.is("SCHEMA_NAME")) {
            ci.type = SqlType::NVarChar;
            ci.maxLength = 128;
            return ci;
        }
        if (x.is("SERVERPROPERTY")) {
            return castTypeHint("sql_variant");
        }
        if (x.is("CONNECTIONPROPERTY")) {
            ci.type = SqlType::NVarChar;
            ci.maxLength = 128;
            return ci;
        }
        if (x.is("SCOPE_IDENTITY")) {
            ci.type = SqlType::Decimal;
            ci.precision = 38;
            return ci;
        }
        if (x.is("NEWID")) {
            ci.type = SqlType::UniqueIdentifier;
            ci.maxLength = 16;
            return ci;
        }
        if (x.is("NULLIF")) {
            std::size_t j = b + 2;
            while (j < c && !t_[j].isSymbol(",")) {
                j = t_[j].isSymbol("(") ? m_[j] + 1 : j + 1;
            }
            return j < c ? hintFor(b + 2, j) : std::nullopt;
        }
        if (x.is("ISNULL") || x.is("COALESCE")) {
            // The type of the first argument that is not a bare NULL: SQL Server types
            // coalesce(NULL, 'x') as the text, not as NULL's int.
            std::size_t s = b + 2;
            while (s < c) {
                std::size_t j = s;
                for (; j < c; ++j) {
                    if (t_[j].isSymbol("(")) {
                        j = m_[j];
                    } else if (t_[j].isSymbol(",")) {
                        break;
                    }
                }
                if (!(j == s + 1 && t_[s].is("NULL"))) {
                    return hintFor(s, j);
                }
                s = j + 1;
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

    static std::optional<ColumnInfo> castTypeHint(const std::string &typeText)
    {
        auto c = parseTypeName(typeText);
        if (!c) {
            return c;
        }
        // CAST(x AS varchar) means varchar(30).
        if (typeText.find('(') == std::string::npos &&
            (c->type == SqlType::VarChar || c->type == SqlType::NVarChar ||
             c->type == SqlType::VarBinary) &&
            c->maxLength != -1) {
            c->maxLength = 30;
        }
        return c;
    }

    /// SELECT list INTO t FROM ...: SQLite's CREATE TABLE ... AS SELECT.
    bool selectInto(std::size_t b, std::size_t e)
    {
        std::size_t into = e;
        for (std::size_t k = b + 1; k < e; ++k) {
            if (t_[k].isSymbol("(")) {
                k = close(k);
                continue;
            }
            if (t_[k].is("FROM") || t_[k].is("UNION")) {
                break;
            }
            if (t_[k].is("INTO")) {
                into = k;
                break;
            }
        }
        if (into == e || into + 1 >= e || !t_[into + 1].isName()) {
            return false;
        }
        std::size_t nameEnd = into + 2;
        while (nameEnd + 1 < e && t_[nameEnd].isSymbol(".")) {
            nameEnd += t_[nameEnd + 1].isSymbol(".") ? 1 : 2;
        }
        r_.isQuery = false;
        r_.verb = "SELECT INTO";
        put("CREATE");
        std::string lastPart = t_[nameEnd - 1].text;
        if (!lastPart.empty() && lastPart.front() == '#') {
            put("TEMP");
        }
        put("TABLE");
        chain(into + 1, nameEnd);
        r_.createdTable = r_.spellings.back().first;
        put("AS");
        // The statement without "INTO name".
        put("SELECT");
        Range rs;
        std::size_t k = b + 1;
        while (k < e) {
            if (k == into) {
                k = nameEnd;
                continue;
            }
            if (k == b + 1 && t_[k].is("TOP")) {
                k = top(k, e, rs);
                continue;
            }
            k = one(k, e, rs);
        }
        if (!rs.limit.empty()) {
            put("LIMIT");
            put(rs.limit);
        }
        return true;
    }

    void create(std::size_t b, std::size_t e)
    {
        std::size_t k = b + 1;
        if (k < e && t_[k].is("TABLE")) {
            createTable(b, e);
            return;
        }
        if (k < e && (t_[k].is("PROCEDURE") || t_[k].is("PROC") || t_[k].is("FUNCTION") ||
                      t_[k].is("TRIGGER") || t_[k].is("TYPE") || t_[k].is("SCHEMA") ||
                      t_[k].is("SYNONYM") || t_[k].is("SEQUENCE") || t_[k].is("LOGIN") ||
                      t_[k].is("USER") || t_[k].is("ROLE") || t_[k].is("OR"))) {
            fail(50000, "CREATE " + toUpper(t_[k].text) + " is not supported by this test server.",
                 t_[k].line);
            return;
        }
        range(b, e);
    }

    void createTable(std::size_t b, std::size_t e)
    {
        std::size_t k = b + 2;
        if (k >= e || !t_[k].isName()) {
            range(b, e);
            return;
        }
        std::size_t nameEnd = k + 1;
        while (nameEnd + 1 < e && t_[nameEnd].isSymbol(".")) {
            nameEnd += t_[nameEnd + 1].isSymbol(".") ? 1 : 2;
        }
        const std::string &last = t_[nameEnd - 1].text;
        put("CREATE");
        if (!last.empty() && last.front() == '#') {
            put("TEMP");
        }
        put("TABLE");
        chain(k, nameEnd);
        k = nameEnd;
        if (k >= e || !t_[k].isSymbol("(")) {
            Range rs;
            while (k < e) {
                k = one(k, e, rs);
            }
            return;
        }
        const std::size_t c = close(k);
        std::vector<std::pair<std::size_t, std::size_t>> items;
        std::size_t start = k + 1;
        for (std::size_t j = k + 1; j < c; ++j) {
            if (t_[j].isSymbol("(")) {
                j = close(j);
            } else if (t_[j].isSymbol(",")) {
                items.emplace_back(start, j);
                start = j + 1;
            }
        }
        items.emplace_back(start, c);

        // IDENTITY maps onto SQLite's INTEGER PRIMARY KEY AUTOINCREMENT, possible only
        // when that column is (or may become) the table's one-column primary key.
        std::string identity;
        std::string columnKey;
        std::vector<std::string> tableKey;
        std::size_t tableKeyItem = items.size();
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto [ib, ie] = items[i];
            if (ib >= ie) {
                continue;
            }
            if (isOneOf(t_[ib], kTableConstraintWords)) {
                for (std::size_t j = ib; j < ie; ++j) {
                    if (t_[j].is("PRIMARY")) {
                        tableKeyItem = i;
                        for (std::size_t q = j; q < ie; ++q) {
                            if (t_[q].isSymbol("(")) {
                                for (std::size_t z = q + 1; z < close(q); ++z) {
                                    if (t_[z].isName() && !t_[z].is("ASC") && !t_[z].is("DESC")) {
                                        tableKey.push_back(toLower(t_[z].text));
                                    }
                                }
                                break;
                            }
                        }
                        break;
                    }
                }
                continue;
            }
            for (std::size_t j = ib + 1; j < ie; ++j) {
                if (t_[j].isSymbol("(")) {
                    j = close(j);
                } else if (t_[j].is("IDENTITY")) {
                    identity = toLower(t_[ib].text);
                } else if (t_[j].is("PRIMARY")) {
                    columnKey = toLower(t_[ib].text);
                }
            }
        }
        const bool convert =
            !identity.empty() &&
            ((columnKey == identity && tableKey.empty()) ||
             (columnKey.empty() &&
              (tableKey.empty() || (tableKey.size() == 1 && tableKey[0] == identity))));
        put("(");
        bool first = true;
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto [ib, ie] = items[i];
            if (ib >= ie) {
                continue;
            }
            if (convert && i == tableKeyItem) {
                continue;
            }
            if (!first) {
                put(",");
            }
            first = false;
            if (isOneOf(t_[ib], kTableConstraintWords)) {
                Range rs;
                std::size_t j = ib;
                while (j < ie) {
                    j = one(j, ie, rs);
                }
                continue;
            }
            columnDefinition(ib, ie, convert && toLower(t_[ib].text) == identity);
        }
        put(")");
        // Whatever follows the column list names filegroups and storage options.
    }

    void columnDefinition(std::size_t b, std::size_t e, bool asIdentity)
    {
        if (b >= e) {
            fail(102, "Incorrect syntax near 'ADD'.", t_[e - 1].line);
            return;
        }
        put(quoteName(t_[b].text));
        std::size_t k = b + 1;
        if (k < e && t_[k].is("AS")) {
            put("AS");
            Range rs;
            ++k;
            while (k < e && !t_[k].is("PERSISTED")) {
                k = one(k, e, rs);
            }
            return;
        }
        std::string type;
        if (k < e && t_[k].kind != TokenKind::Symbol && !isOneOf(t_[k], kColumnConstraintWords)) {
            std::size_t typeEnd = k + 1;
            if (typeEnd < e && t_[k].is("DOUBLE") && t_[typeEnd].is("PRECISION")) {
                ++typeEnd;
            }
            if (typeEnd < e && t_[typeEnd].isSymbol("(")) {
                typeEnd = close(typeEnd) + 1;
            }
            type = typeTextOf(t_, k, std::min(typeEnd, e));
            k = std::min(typeEnd, e);
        }
        if (asIdentity) {
            put("INTEGER PRIMARY KEY AUTOINCREMENT");
        } else if (!type.empty()) {
            // Quoted, so that SQLite keeps "nvarchar(max)" as the declared type.
            put(storageDeclaration(type));
            const std::string collation = collationFor(type, b, e);
            if (!collation.empty()) {
                put("COLLATE " + collation);
            }
        }
        Range rs;
        while (k < e) {
            const Token &x = t_[k];
            if (x.is("IDENTITY")) {
                k = next(k, "(") ? close(k + 1) + 1 : k + 1;
            } else if (x.is("ROWGUIDCOL") || x.is("SPARSE") || x.is("FILESTREAM") ||
                       x.is("CLUSTERED") || x.is("NONCLUSTERED")) {
                ++k;
            } else if (x.is("NOT") && k + 1 < e && t_[k + 1].is("FOR")) {
                k += 3; // NOT FOR REPLICATION
            } else if (x.is("COLLATE")) {
                k += 2;
            } else if (x.is("DEFAULT")) {
                std::size_t j = k + 2;
                while (j < e && !isOneOf(t_[j], kColumnConstraintWords)) {
                    if (t_[j].isSymbol("(")) {
                        j = close(j);
                    }
                    ++j;
                }
                j = std::min(j, e);
                put("DEFAULT (" + capture(k + 1, j) + ")");
                k = j;
            } else if (asIdentity && x.is("PRIMARY")) {
                k += 2;
                if (k < e && (t_[k].is("ASC") || t_[k].is("DESC"))) {
                    ++k;
                }
            } else if (asIdentity && x.is("CONSTRAINT") && k + 2 < e && t_[k + 2].is("PRIMARY")) {
                k += 2;
            } else {
                k = one(k, e, rs);
            }
        }
    }

    /// The SQLite collation that makes a column compare as SQL Server's default
    /// collation would: without case and trailing blanks for text, by instant for dates and
    /// times, by value for exact numbers.
    std::string collationFor(const std::string &type, std::size_t b, std::size_t e) const
    {
        const auto info = parseTypeName(type);
        if (!info) {
            return {};
        }
        switch (info->type) {
        case SqlType::DateTime:
        case SqlType::DateTime2:
        case SqlType::Date:
        case SqlType::Time:
            return kDateCollation;
        case SqlType::Char:
        case SqlType::VarChar:
        case SqlType::NChar:
        case SqlType::NVarChar:
            for (std::size_t k = b; k + 1 < e; ++k) {
                if (t_[k].is("COLLATE")) {
                    const std::string name = toUpper(t_[k + 1].text);
                    if (name.find("_CS") != std::string::npos ||
                        name.find("_BIN") != std::string::npos) {
                        return "RTRIM"; // with case, still padded
                    }
                }
            }
            return kTextCollation;
        case SqlType::UniqueIdentifier:
            return "NOCASE";
        case SqlType::Decimal:
        case SqlType::Money:
            return kDecimalCollation;
        default:
            return {};
        }
    }

    void alter(std::size_t b, std::size_t e)
    {
        // ALTER TABLE t ADD c type ...: SQLite wants ADD COLUMN.
        std::size_t add = e;
        for (std::size_t k = b; k < e; ++k) {
            if (t_[k].is("ADD")) {
                add = k;
                break;
            }
            if (t_[k].is("ALTER") && k > b) {
                fail(50000, "ALTER TABLE ... ALTER COLUMN is not supported by this test server.",
                     t_[k].line);
                return;
            }
        }
        Range rs;
        std::size_t k = b;
        while (k < add) {
            k = one(k, add, rs);
        }
        if (add == e) {
            return;
        }
        std::size_t c = add + 1;
        if (c < e && t_[c].is("COLUMN")) {
            ++c;
        }
        if (c < e && isOneOf(t_[c], kTableConstraintWords)) {
            fail(50000, "ALTER TABLE ... ADD CONSTRAINT is not supported by this test server.",
                 t_[c].line);
            return;
        }
        put("ADD COLUMN");
        columnDefinition(c, e, false);
    }

    void dropIndex(std::size_t b, std::size_t e)
    {
        // DROP INDEX ix ON t, or DROP INDEX t.ix: SQLite names indexes per database.
        std::size_t k = b + 2;
        bool ifExists = false;
        if (k + 1 < e && t_[k].is("IF") && t_[k + 1].is("EXISTS")) {
            ifExists = true;
            k += 2;
        }
        std::string name;
        for (; k < e && !t_[k].is("ON"); ++k) {
            if (t_[k].isName()) {
                name = t_[k].text;
            }
        }
        put(ifExists ? "DROP INDEX IF EXISTS" : "DROP INDEX");
        put(quoteName(name));
    }

    const std::vector<Token> &t_;
    const std::vector<std::size_t> &m_;
    const VariableTypes &types_;
    Translation r_;
    std::size_t end_ = 0;
    int depth_ = 0;
    bool listDone_ = false;
    bool lastWasString_ = false;
    TranslateOptions options_;
    std::size_t begin_ = 0;
    /// CONCAT_NULL_YIELDS_NULL OFF: where the operand just emitted starts in r_.sql, and
    /// whether the next one is the right side of a string '+'.
    std::size_t operandStart_ = 0;
    bool wrapNextOperand_ = false;
};

} // namespace

std::string typeTextOf(const std::vector<Token> &tokens, std::size_t begin, std::size_t end)
{
    std::string s;
    for (std::size_t k = begin; k < end; ++k) {
        const Token &t = tokens[k];
        if (t.kind == TokenKind::Word && !s.empty() && s.back() != '(' && s.back() != ',') {
            s.push_back(' ');
        }
        s +=
            t.kind == TokenKind::Word || t.kind == TokenKind::QuotedName ? toLower(t.text) : t.text;
    }
    return s;
}

bool isAssignment(const std::vector<Token> &tokens, const std::vector<std::size_t> &match,
                  std::size_t begin, std::size_t k)
{
    if (begin >= tokens.size() || !tokens[begin].is("UPDATE")) {
        return false;
    }
    // Back from the operator to the clause it is in, stepping over parenthesized parts.
    for (std::size_t q = k; q-- > begin;) {
        const Token &x = tokens[q];
        if (x.isSymbol(")")) {
            std::size_t open = q;
            while (open > begin && match[open] != q) {
                --open;
            }
            q = open;
            continue;
        }
        if (x.isSymbol("(")) {
            return false; // inside a sub-expression of a clause
        }
        if (x.is("SET")) {
            return true;
        }
        if (x.is("WHERE") || x.is("ON") || x.is("HAVING") || x.is("WHEN") || x.is("FROM")) {
            return false;
        }
    }
    return false;
}

Translation translateStatement(const std::vector<Token> &tokens,
                               const std::vector<std::size_t> &match, std::size_t begin,
                               std::size_t end, const VariableTypes &types,
                               const TranslateOptions &options)
{
    Translator t(tokens, match, types, options, begin);
    return t.statement(begin, end);
}

Translation translateExpression(const std::vector<Token> &tokens,
                                const std::vector<std::size_t> &match, std::size_t begin,
                                std::size_t end, const VariableTypes &types,
                                const TranslateOptions &options)
{
    Translator t(tokens, match, types, options, begin);
    return t.expression(begin, end);
}

} // namespace tds::sql
