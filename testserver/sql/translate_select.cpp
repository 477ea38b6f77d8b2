// SELECT: TOP and OFFSET/FETCH as LIMIT, the select list with its aliases and what it tells
// about the result columns, SELECT ... INTO.

#include "sql/exact_arith.h"
#include "sql/functions.h"
#include "sql/translator_internal.h"
#include "sql/type_names.h"

#include <algorithm>
#include <cstdlib>

namespace tds::sql::detail {

/// TOP n / TOP (expr) at k; records the limit for the enclosing range.
std::size_t Translator::top(std::size_t k, std::size_t e, Range &rs)
{
    // The token after TOP is either a parenthesized expression, emitted with its parentheses kept
    // (TOP (@n) gives "(?1)"), or exactly one token (TOP 5 gives "5"). The limit only lands in rs
    // here; range() appends it as LIMIT after the rest of the statement.
    std::size_t j = k + 1;
    if (j < e && t_[j].isSymbol("(")) {
        const std::size_t c = close(j);
        rs.limit = "(" + capture(j + 1, c) + ")";
        // close() may stop at end_, so the min keeps j from passing e when the parenthesis is
        // unbalanced.
        j = std::min(c + 1, e);
    } else if (j < e) {
        rs.limit = capture(j, j + 1);
        ++j;
    }
    // fail() only records an error, and only the first one, so the word is still consumed and
    // translation goes on.
    if (j < e && t_[j].is("PERCENT")) {
        fail(50000, "TOP ... PERCENT is not supported by this test server.", t_[j].line);
        ++j;
    }
    // WITH TIES is consumed and changes nothing in the emitted SQL.
    if (j + 1 < e && t_[j].is("WITH") && t_[j + 1].is("TIES")) {
        j += 2;
    }
    return j;
}

/// ORDER BY ... OFFSET n ROWS [FETCH NEXT m ROWS ONLY] becomes LIMIT m OFFSET n.
std::size_t Translator::offsetFetch(std::size_t k, std::size_t e, Range &rs)
{
    // k is at OFFSET. Every token up to ROW or ROWS becomes the offset, so OFFSET 10 ROWS FETCH
    // NEXT 5 ROWS ONLY gives offset "10" and limit "5". range() later emits these as LIMIT 5
    // OFFSET 10.
    std::size_t j = k + 1;
    std::size_t stop = j;
    while (stop < e && !t_[stop].is("ROW") && !t_[stop].is("ROWS")) {
        ++stop;
    }
    rs.offset = capture(j, stop);
    // Steps past ROW/ROWS. When neither word was found, stop is e and the min keeps j at e.
    j = std::min(stop + 1, e);
    if (j < e && t_[j].is("FETCH")) {
        j += 2; // FETCH NEXT|FIRST
        stop = j;
        while (stop < e && !t_[stop].is("ROW") && !t_[stop].is("ROWS")) {
            ++stop;
        }
        // Replaces any limit that a TOP already stored in the same Range.
        rs.limit = capture(j, stop);
        j = std::min(stop + 1, e);
        if (j < e && t_[j].is("ONLY")) {
            ++j;
        }
    }
    return j;
}

// Only the outermost SELECT of a query statement describes the result columns, and only the first
// one reached (listDone_). The second branch of a UNION, or a subquery, is emitted without being
// recorded.
std::size_t Translator::select(std::size_t k, std::size_t e, Range &rs)
{
    put("SELECT");
    std::size_t j = k + 1;
    if (j < e && (t_[j].is("DISTINCT") || t_[j].is("ALL"))) {
        put(toUpper(t_[j].text));
        ++j;
    }
    if (j < e && t_[j].is("TOP")) {
        // TOP is taken out of the select list here and put back as a trailing LIMIT by the
        // caller's range().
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
std::size_t Translator::selectList(std::size_t b, std::size_t e, bool record)
{
    // The first pass cuts the list into [start, end) items at top-level commas. It jumps over
    // parenthesized groups with close(), so "f(a, b), c" has two items. It stops at a word from
    // kSelectListEnd or at e.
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
    // The last item is always added, so an empty list still gives one item with ib == ie.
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
        // "@v = expr" is read as an assignment only in the recorded list. Every form below needs
        // at least three tokens, except the bare "expr alias" form.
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
        // A star is "*" alone or ends in ".*" (t.*). One such item expands to an unknown number of
        // columns, so items[] can no longer match the columns one to one.
        const bool star =
            xe > xb && t_[xe - 1].isSymbol("*") && (xe - xb == 1 || t_[xe - 2].isSymbol("."));
        if (star) {
            itemsKnown = false;
        }
        if (record) {
            // An item is unnamed only when it has no alias, is not a star and is more than a
            // dotted column reference, as in "a + 1".
            item.named = hasAlias || star || isPlainName(xb, xe);
            item.hint = hintFor(xb, xe);
            aggregateOf(xb, xe, item);
        }
        ++depth_; // keeps nested SELECTs in the item from taking over the list
        // When exactType knows the expression's type, the item is emitted through exactExpression
        // and that type becomes the hint. Stars and unrecorded lists always take the ordinary
        // token walk.
        const std::optional<ColumnInfo> exact = record && !star ? exactType(xb, xe) : std::nullopt;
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
        // The alias follows the expression, and T-SQL's "alias = expr" therefore comes out as
        // "expr AS alias".
        if (hasAlias) {
            put("AS");
            put(quoteName(alias));
        }
        described.push_back(std::move(item));
    }
    // Unrecorded lists leave the statement's description untouched.
    if (!record) {
        return listEnd;
    }
    r_.itemsKnown = itemsKnown;
    r_.items = std::move(described);
    // A single "@v = ..." item makes the whole statement an assignment that yields no result set.
    if (anyAssignment) {
        r_.isAssignment = true;
        r_.isQuery = false;
    }
    return listEnd;
}

// The caller ensures that ie - 2 is still inside the item. A quoted or string last token always
// qualifies, because isOneOf only matches Word tokens.
bool Translator::looksLikeAlias(std::size_t ie) const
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
    // A symbol before the name means an operator ("a + b" is not aliased). ')' is allowed so that
    // "COUNT(*) n" is aliased, and '*' is left to the next test.
    if (prev.kind == TokenKind::Symbol && !prev.isSymbol(")") && !prev.isSymbol("*")) {
        return false;
    }
    if (prev.isSymbol("*")) {
        return false; // SELECT * name is not valid; leave it to SQLite
    }
    // END and NULL are exempt so that "CASE ... END total" and "NULL x" get aliases.
    if (prev.kind == TokenKind::Word && isOneOf(prev, kNotAnAlias) && !prev.is("END") &&
        !prev.is("NULL")) {
        return false;
    }
    return true;
}

// Accepts name, '.', name, ... with an odd token count: "dbo.t.c" (5 tokens) passes and "t." (2
// tokens) fails. A leading keyword such as NULL is not a name.
bool Translator::isPlainName(std::size_t b, std::size_t e) const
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

// Matches FUNC ( [DISTINCT] [q.]c ) only when the '(' at b + 1 is closed exactly by the item's
// last token, so "SUM(a) + 1" and "SUM(a + b)" set nothing.
void Translator::aggregateOf(std::size_t b, std::size_t e, SelectItem &item) const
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
    // The loop alternates name and '.', and it keeps the last name, so SUM(t.price) records
    // "price".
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
    // expectName still true here means the list was empty or ended on '.', and then nothing is
    // recorded.
    if (!column.empty() && !expectName) {
        item.aggregate = toUpper(t_[b].text);
        item.aggregateColumn = column;
    }
}

/// SELECT list INTO t FROM ...: SQLite's CREATE TABLE ... AS SELECT.
bool Translator::selectInto(std::size_t b, std::size_t e)
{
    // Looks for a top-level INTO before FROM or UNION. INTO inside a subquery is skipped with
    // close().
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
    // Extends the name over its dotted parts. ".." steps one token to cover the empty schema:
    // "db..t" ends just past t.
    std::size_t nameEnd = into + 2;
    while (nameEnd + 1 < e && t_[nameEnd].isSymbol(".")) {
        nameEnd += t_[nameEnd + 1].isSymbol(".") ? 1 : 2;
    }
    r_.isQuery = false;
    r_.verb = "SELECT INTO";
    put("CREATE");
    std::string lastPart = t_[nameEnd - 1].text;
    // A '#' name is a local temporary table and becomes a SQLite TEMP table.
    if (!lastPart.empty() && lastPart.front() == '#') {
        put("TEMP");
    }
    put("TABLE");
    chain(into + 1, nameEnd);
    // createdTable takes the last entry of spellings, which chain() is expected to have just
    // recorded for this name.
    r_.createdTable = r_.spellings.back().first;
    put("AS");
    // The statement without "INTO name".
    put("SELECT");
    Range rs;
    // Emits the statement again without "INTO name". TOP is honoured only right after SELECT, and
    // its limit is appended after the rest as LIMIT.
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
} // namespace tds::sql::detail
