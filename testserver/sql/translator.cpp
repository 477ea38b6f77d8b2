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

Translation Translator::expression(std::size_t b, std::size_t e)
{
    end_ = e;
    range(b, e);
    return std::move(r_);
}

void Translator::put(std::string_view s)
{
    if (!r_.sql.empty() && r_.sql.back() != '(' && s != ")" && s != ",") {
        r_.sql.push_back(' ');
    }
    r_.sql.append(s);
    lastWasString_ = false;
}

void Translator::fail(int number, std::string message, int line)
{
    if (!r_.error) {
        r_.error = SyntaxError{number, std::move(message), line};
    }
}

/// Emits [b, e) into a separate string.
std::string Translator::capture(std::size_t b, std::size_t e)
{
    std::string saved;
    std::swap(saved, r_.sql);
    range(b, e);
    std::swap(saved, r_.sql);
    return saved;
}

void Translator::decideVerb(std::size_t b, std::size_t e)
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

void Translator::range(std::size_t b, std::size_t e)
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

std::size_t Translator::variable(std::size_t k)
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
} // namespace detail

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
