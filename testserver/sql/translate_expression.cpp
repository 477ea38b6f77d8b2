// Expressions: literals, variables, dotted names, operators and the function calls SQLite
// names differently or lacks, CAST and CONVERT.

#include "sql/exact_arith.h"
#include "sql/functions.h"
#include "sql/translator_internal.h"
#include "sql/type_names.h"

#include <algorithm>
#include <cstdlib>

namespace tds::sql::detail {

/// A string literal or a character variable: a text with no column's collation.
bool Translator::comparesAsText(std::size_t k) const
{
    return t_[k].kind == TokenKind::String || isCharVariable(k);
}

/// A token after which an operand of a comparison has ended.
bool Translator::endsOperand(const Token &x)
{
    return x.isSymbol(")") || x.isSymbol(",") || x.isSymbol(";") || x.is("AND") || x.is("OR") ||
           x.is("THEN") || x.is("ELSE") || x.is("END") || x.is("WHEN") || x.is("ORDER") ||
           x.is("GROUP") || x.is("BEGIN") || x.is("SELECT") || x.is("PRINT") || x.is("SET") ||
           x.is("RETURN");
}

bool Translator::isCharVariable(std::size_t k) const
{
    if (k >= end_ || t_[k].kind != TokenKind::Variable || !types_) {
        return false;
    }
    const auto c = types_(toLower(t_[k].text));
    return c && (c->type == SqlType::VarChar || c->type == SqlType::NVarChar ||
                 c->type == SqlType::Char || c->type == SqlType::NChar);
}

std::size_t Translator::one(std::size_t k, std::size_t e, Range &rs)
{
    if (const std::size_t j = exactOperand(k, e); j != k) {
        return j;
    }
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

std::size_t Translator::oneItem(std::size_t k, std::size_t e, Range &rs)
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
        if (k + 2 < e && t_[k + 1].isSymbol("+") && (k == begin_ || !t_[k - 1].isSymbol("+"))) {
            // 'a' + 1: the number's type outranks the text's, so the text becomes a number
            // (or fails with 245), as SQL Server converts it; '1' + 1 is 2, not '11'.
            if (const auto number = numberBeside(k + 2, operandEnd(k + 2, e))) {
                putTextAsNumber(x, *number);
                return k + 1;
            }
        }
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
    if (x.isSymbol("+") && k > begin_ && !lastWasString_ && k + 1 < e &&
        t_[k + 1].kind == TokenKind::String && (k + 2 >= e || !t_[k + 2].isSymbol("+"))) {
        // 1 + 'a': as above, with the number first.
        if (const auto number = numberBeside(k - 1, k)) {
            put("+");
            putTextAsNumber(t_[k + 1], *number);
            return k + 2;
        }
    }
    if (x.isSymbol("+")) {
        // T-SQL joins strings with '+'; SQLite only with '||'. Without types the best
        // evidence is a string literal or a character variable next to the operator.
        const bool stringy = lastWasString_ || (k + 1 < e && t_[k + 1].kind == TokenKind::String) ||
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
        while (end < e && !t_[end].isSymbol(",") && !t_[end].is("WHERE") && !t_[end].is("FROM") &&
               !t_[end].is("OUTPUT") && !t_[end].is("OPTION")) {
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

void Translator::globalVariable(const Token &x)
{
    const std::string n = toLower(x.text);
    if (n == "@@identity") {
        put("last_insert_rowid()");
        return;
    }
    put("tds_global(" + quoteString(n.substr(2)) + ")");
}

/// A name, possibly dotted: [db].[dbo].[t], db..t, dbo.t, t.col, t.*.
std::size_t Translator::chain(std::size_t k, std::size_t e)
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
    // syslanguages is the server's, the same from every database (master.dbo.syslanguages
    // as clients name it): the connection's own table, whatever the qualifier.
    const bool serverWide = !catalogView && iequals(parts.back().text, "syslanguages");
    // db..t and db.dbo.t in another database than the session's: that database's
    // schema, attached by the executor; the current one's name is dropped as before.
    if (!catalogView && !serverWide && keep >= 2 && !parts[keep - 2].text.empty() &&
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

std::size_t Translator::word(std::size_t k, std::size_t e, Range &rs)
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
    if (x.is("DELETE") && k + 1 < e && !t_[k + 1].is("FROM") && (k == 0 || !t_[k - 1].is("ON"))) {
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

std::size_t Translator::call(std::size_t k, std::size_t e, std::string_view name)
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

std::size_t Translator::cast(std::size_t k, std::size_t e)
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

std::size_t Translator::convert(std::size_t k, std::size_t e)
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

bool Translator::isCharTypeText(const std::string &typeText)
{
    const auto c = parseTypeName(typeText);
    return c && (c->type == SqlType::VarChar || c->type == SqlType::NVarChar ||
                 c->type == SqlType::Char || c->type == SqlType::NChar);
}

/// The end of the operand that follows a '/' or '%' at a: a sign, then a literal, a
/// variable, a (qualified) name, a function call or a parenthesized expression. a when
/// it is something else (CASE ...), which is then left unwrapped.
std::size_t Translator::operandEnd(std::size_t a, std::size_t e) const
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

/// The type of the operand [b, e) beside a '+' whose other side is a text literal, when it
/// is an integer or a float: the text must then be read as that type. Nothing for anything
/// else (the '+' then joins texts as before).
std::optional<ColumnInfo> Translator::numberBeside(std::size_t b, std::size_t e) const
{
    if (b >= e || (e - b == 1 && t_[b].is("NULL"))) {
        return std::nullopt; // 'a' + NULL is NULL, whatever NULL's type
    }
    const auto c = hintFor(b, e);
    if (!c) {
        return std::nullopt;
    }
    switch (c->type) {
    case SqlType::TinyInt:
    case SqlType::SmallInt:
    case SqlType::Int:
    case SqlType::BigInt:
    case SqlType::Real:
    case SqlType::Float:
        return c;
    default:
        return std::nullopt;
    }
}

void Translator::putTextAsNumber(const Token &text, const ColumnInfo &number)
{
    put("tds_cast(" + quoteString(text.text) + ", " + quoteString(typeNameOf(number)) + ")");
}

/// An operand that starts a value (after '(', ',', VALUES, WHERE, a comparison...) and is
/// decimal or money arithmetic: computed exactly, as the select list computes it, instead of
/// in SQLite's doubles; tds_num hands a result a double holds on as a number, so that it
/// compares and converts as before. Returns k when [k, ...) is no such operand.
std::size_t Translator::exactOperand(std::size_t k, std::size_t e)
{
    // DDL keeps SQLite's own arithmetic: a DEFAULT or CHECK lands in the stored schema.
    if (k <= begin_ || k >= e || !options_.columnType || r_.verb == "CREATE" ||
        r_.verb == "ALTER") {
        return k;
    }
    const Token &before = t_[k - 1];
    const bool starts =
        before.isSymbol("(") || before.isSymbol(",") || before.isSymbol("=") ||
        before.isSymbol("<>") || before.isSymbol("!=") || before.isSymbol("<") ||
        before.isSymbol(">") || before.isSymbol("<=") || before.isSymbol(">=") ||
        (before.kind == TokenKind::Word && !before.is("SELECT") && !before.is("TOP") &&
         (isOneOf(before, kBeforeOperand) || before.is("VALUES") || before.is("RETURN")));
    if (!starts) {
        return k;
    }
    // The operand ends at a ',', a comparison or a keyword outside parentheses.
    std::size_t j = k;
    while (j < e) {
        const Token &x = t_[j];
        if (x.isSymbol("(")) {
            j = std::min(close(j), e - 1) + 1;
            continue;
        }
        if (x.isSymbol(",") || x.isSymbol(";") || x.isSymbol(")") || x.isSymbol("=") ||
            x.isSymbol("<>") || x.isSymbol("!=") || x.isSymbol("<") || x.isSymbol(">") ||
            x.isSymbol("<=") || x.isSymbol(">=") ||
            (x.kind == TokenKind::Word &&
             (isOneOf(x, kNotAnAlias) || isOneOf(x, kSelectListEnd) || x.is("SET") ||
              x.is("VALUES") || x.is("SELECT") || x.is("OUTPUT") || x.is("JOIN")))) {
            break;
        }
        ++j;
    }
    if (j == k || !exactType(k, j)) {
        return k;
    }
    put("tds_num(");
    exactExpression(k, j);
    put(")");
    return j;
}
} // namespace tds::sql::detail
