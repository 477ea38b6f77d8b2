// The statement dispatch and the emitting primitives; each statement family is translated
// in its own translate_*.cpp.

#include "sql/exact_arith.h"
#include "sql/functions.h"
#include "sql/translator_internal.h"
#include "sql/type_names.h"

#include <algorithm>

namespace tds::sql {

namespace detail {

Translation Translator::statement(std::size_t b, std::size_t e)
{
    // end_ bounds every close() and next() to this statement.
    end_ = e;
    decideVerb(b, e);
    // Any of these words anywhere in the statement, nested parts included, marks the columns as
    // possibly NULL whatever their declared NOT NULL says.
    for (std::size_t k = b; k < e; ++k) {
        if (t_[k].is("LEFT") || t_[k].is("RIGHT") || t_[k].is("FULL") || t_[k].is("OUTER") ||
            t_[k].is("UNION") || t_[k].is("APPLY") || t_[k].is("EXCEPT")) {
            r_.mayProduceNulls = true;
        }
    }
    const Token &first = t_[b];
    // The special forms are tried in order. selectInto and outputClause return false when their
    // clause is absent, and the statement then falls through to the plain token walk in range().
    if (first.is("CREATE")) {
        create(b, e);
    } else if (first.is("ALTER")) {
        alter(b, e);
    } else if (first.is("TRUNCATE") && b + 1 < e && t_[b + 1].is("TABLE")) {
        // TRUNCATE TABLE t becomes DELETE FROM t, and the tokens after TABLE are emitted as they
        // are.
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
    } else if (r_.reportsCount && outputClause(b, e)) {
        // done
    } else {
        range(b, e);
    }
    // r_ is moved out, so each Translator serves one statement() or expression() call.
    return std::move(r_);
}

Translation Translator::expression(std::size_t b, std::size_t e)
{
    end_ = e;
    range(b, e);
    return std::move(r_);
}

/// INSERT [INTO] t [(cols)] OUTPUT ... VALUES|SELECT|DEFAULT VALUES, UPDATE t SET ...
/// OUTPUT ... [FROM] [WHERE], DELETE [FROM] t OUTPUT ... [WHERE]: the statement is emitted
/// without the clause, which the executor answers after it (translation.output).
/// https://learn.microsoft.com/en-us/sql/t-sql/queries/output-clause-transact-sql
bool Translator::outputClause(std::size_t b, std::size_t e)
{
    // OUTPUT is searched for at top level only, skipping parenthesized groups such as a column
    // list.
    if (!t_[b].is("INSERT") && !t_[b].is("UPDATE") && !t_[b].is("DELETE")) {
        return false;
    }
    std::size_t o = e;
    for (std::size_t k = b + 1; k < e; ++k) {
        if (t_[k].isSymbol("(")) {
            k = close(k);
        } else if (t_[k].is("OUTPUT")) {
            o = k;
            break;
        }
    }
    if (o == e) {
        return false;
    }
    // The clause runs up to the word that starts the rest of the statement. Parenthesized groups
    // are jumped whole, so a word inside them does not end it.
    std::size_t oe = o + 1;
    while (oe < e && !t_[oe].is("VALUES") && !t_[oe].is("SELECT") && !t_[oe].is("DEFAULT") &&
           !t_[oe].is("EXEC") && !t_[oe].is("EXECUTE") && !t_[oe].is("FROM") &&
           !t_[oe].is("WHERE") && !t_[oe].is("OPTION") && !t_[oe].is("INTO")) {
        oe = t_[oe].isSymbol("(") ? close(oe) + 1 : oe + 1;
    }
    if (oe < e && t_[oe].is("INTO")) {
        fail(50000, "OUTPUT ... INTO is not supported by this test server.", t_[oe].line);
        // Returning true after an error keeps the statement from being emitted by range().
        return true;
    }
    OutputClause clause;
    const bool inserting = t_[b].is("INSERT");
    const bool deleting = t_[b].is("DELETE");
    std::size_t k = o + 1;
    while (k < oe) {
        // Each item must be inserted|deleted "." column or "*", so at least three tokens must
        // remain before oe.
        if (k + 2 >= oe || !(t_[k].is("INSERTED") || t_[k].is("DELETED")) ||
            !t_[k + 1].isSymbol(".") || !(t_[k + 2].isName() || t_[k + 2].isSymbol("*"))) {
            fail(50000,
                 "An OUTPUT item other than inserted.column or deleted.column is not "
                 "supported by this test server.",
                 t_[k < oe ? k : o].line);
            return true;
        }
        OutputItem item;
        item.inserted = t_[k].is("INSERTED");
        // INSERT has only inserted rows and DELETE only deleted rows; UPDATE accepts both. The
        // message and number follow SQL Server's binding error.
        if ((item.inserted && deleting) || (!item.inserted && inserting)) {
            fail(4104,
                 "The multi-part identifier \"" + t_[k].text + "." + t_[k + 2].text +
                     "\" could not be bound.",
                 t_[k].line);
            return true;
        }
        if (!t_[k + 2].isSymbol("*")) {
            item.column = t_[k + 2].text;
        }
        k += 3;
        if (k < oe && t_[k].is("AS")) {
            ++k;
        }
        // An alias is taken only for a named column, never after inserted.* or deleted.*.
        if (k < oe && t_[k].isName() && !item.column.empty()) {
            item.alias = t_[k].text;
            ++k;
        }
        clause.items.push_back(std::move(item));
        // Items must be separated by commas. Any other token ends the clause with error 102.
        if (k < oe && t_[k].isSymbol(",")) {
            ++k;
        } else if (k < oe) {
            fail(102, "Incorrect syntax near '" + t_[k].text + "'.", t_[k].line);
            return true;
        }
    }
    // The target: the name after INSERT [INTO], UPDATE or DELETE [FROM].
    std::size_t n = b + 1;
    if (n < o && (t_[n].is("INTO") || t_[n].is("FROM"))) {
        ++n;
    }
    // The target's dotted name is measured the same way as in selectInto: "db..t" steps one token
    // over the empty schema.
    std::size_t ne = n;
    if (ne < o && t_[ne].isName()) {
        ++ne;
        while (ne + 1 < o && t_[ne].isSymbol(".")) {
            ne += t_[ne + 1].isSymbol(".") ? 1 : 2;
        }
    }
    if (ne == n) {
        fail(50000, "OUTPUT on this form of statement is not supported by this test server.",
             t_[o].line);
        return true;
    }
    // plain is the last part (Orders in dbo.Orders), and spelled joins the raw token texts
    // ("dbo.Orders"). table is the emitted form with any leading spaces trimmed.
    clause.plain = t_[ne - 1].text;
    for (std::size_t q = n; q < ne; ++q) {
        clause.spelled += t_[q].text;
    }
    clause.table = capture(n, ne);
    while (!clause.table.empty() && clause.table.front() == ' ') {
        clause.table.erase(0, 1);
    }
    // The statement is emitted in two pieces around the clause. Each range() call has its own
    // Range, so LIMIT handling is per piece.
    range(b, o);
    range(oe, e);
    r_.output = std::move(clause);
    return true;
}

void Translator::put(std::string_view s)
{
    // A space separates pieces, except at the start, after '(' and before ')' or ','. put("f"),
    // put("("), put("x"), put(")") gives "f(x)", while put(","), put("y") gives ", y".
    if (!r_.sql.empty() && r_.sql.back() != '(' && s != ")" && s != ",") {
        r_.sql.push_back(' ');
    }
    r_.sql.append(s);
    lastWasString_ = false;
}

void Translator::fail(int number, std::string message, int line)
{
    // Only the first error is kept, so later failures in the same statement do not hide the
    // original one.
    if (!r_.error) {
        r_.error = SyntaxError{number, std::move(message), line};
    }
}

/// Emits [b, e) into a separate string.
std::string Translator::capture(std::size_t b, std::size_t e)
{
    std::string saved;
    // Swaps in an empty buffer so that range() writes into it, then swaps the statement text back.
    // Parameters and spellings that range() adds still go to r_.
    std::swap(saved, r_.sql);
    range(b, e);
    std::swap(saved, r_.sql);
    return saved;
}

void Translator::decideVerb(std::size_t b, std::size_t e)
{
    r_.verb = toUpper(t_[b].text);
    // For a CTE the verb is that of the first top-level SELECT, INSERT, UPDATE or DELETE after the
    // CTE bodies: "WITH c AS (SELECT ...) DELETE FROM c" gives DELETE.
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

void Translator::range(std::size_t b, std::size_t e)
{
    // Each call gathers its own TOP and OFFSET/FETCH values and appends them once the whole range
    // is emitted.
    Range rs;
    std::size_t k = b;
    while (k < e) {
        k = one(k, e, rs);
    }
    if (!rs.limit.empty() || !rs.offset.empty()) {
        put("LIMIT");
        // SQLite only accepts OFFSET after a LIMIT, and a negative LIMIT means none, so an offset
        // alone becomes LIMIT -1 OFFSET n.
        put(rs.limit.empty() ? std::string("-1") : rs.limit);
        if (!rs.offset.empty()) {
            put("OFFSET");
            put(rs.offset);
        }
    }
}

std::size_t Translator::variable(std::size_t k)
{
    const std::string name = toLower(t_[k].text);
    auto it = std::find(r_.parameters.begin(), r_.parameters.end(), name);
    // The index is taken before any push_back, so a new name gets the old size, which is its new
    // position. For @A, @b, @a the output is ?1, ?2, ?1.
    std::size_t index = static_cast<std::size_t>(it - r_.parameters.begin());
    if (it == r_.parameters.end()) {
        r_.parameters.push_back(name);
    }
    put("?" + std::to_string(index + 1));
    return k + 1;
}
} // namespace detail

std::string typeTextOf(const std::vector<Token> &tokens, std::size_t begin, std::size_t end)
{
    std::string s;
    for (std::size_t k = begin; k < end; ++k) {
        const Token &t = tokens[k];
        // Words and quoted names are lowercased, and a space goes before a word unless it follows
        // '(' or ','. The tokens NVARCHAR ( 50 ) give "nvarchar(50)" and DECIMAL(10, 2) gives
        // "decimal(10,2)".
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
    // Only UPDATE statements assign with '='. Everywhere else the operator compares.
    if (begin >= tokens.size() || !tokens[begin].is("UPDATE")) {
        return false;
    }
    // Back from the operator to the clause it is in, stepping over parenthesized parts.
    for (std::size_t q = k; q-- > begin;) {
        const Token &x = tokens[q];
        if (x.isSymbol(")")) {
            std::size_t open = q;
            // Finds the '(' whose match entry points back at this ')', then jumps over the whole
            // group.
            while (open > begin && match[open] != q) {
                --open;
            }
            q = open;
            continue;
        }
        if (x.isSymbol("(")) {
            // An unmatched '(' on the way back means k sits inside parentheses, such as a subquery
            // or call, and is not a SET target.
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
    // A new Translator per call keeps r_, depth_ and listDone_ from leaking between statements.
    detail::Translator t(tokens, match, types, options, begin);
    return t.statement(begin, end);
}

Translation translateExpression(const std::vector<Token> &tokens,
                                const std::vector<std::size_t> &match, std::size_t begin,
                                std::size_t end, const VariableTypes &types,
                                const TranslateOptions &options)
{
    detail::Translator t(tokens, match, types, options, begin);
    return t.expression(begin, end);
}

} // namespace tds::sql
