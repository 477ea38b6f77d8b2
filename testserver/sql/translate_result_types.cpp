// The types SQL Server gives a select item (arithmetic, CASE, CAST, ISNULL...) where SQLite
// knows none, and decimal and money arithmetic computed exactly.

#include "sql/exact_arith.h"
#include "sql/functions.h"
#include "sql/translator_internal.h"
#include "sql/type_names.h"

#include <algorithm>
#include <cstdlib>

namespace tds::sql::detail {

/// The binary + - * / of [b, e) outside parentheses that binds last (the rightmost of
/// the lowest precedence); nothing when there is none or the range holds more than
/// plain arithmetic can be sure of.
std::optional<std::size_t> Translator::arithmeticOperator(std::size_t b, std::size_t e) const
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
std::optional<ColumnInfo> Translator::operandType(std::size_t b, std::size_t e) const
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
        name = (k - b) % 2 == 0 ? (t_[k].kind == TokenKind::QuotedName ||
                                   (t_[k].kind == TokenKind::Word && !isOneOf(t_[k], kNotAnAlias)))
                                : t_[k].isSymbol(".");
    }
    if (name && !t_[b].is("NULL")) {
        if (e - b == 1 && t_[b].kind == TokenKind::Word &&
            (t_[b].is("CURRENT_TIMESTAMP") || t_[b].is("CURRENT_USER"))) {
            return hintFor(b, e);
        }
        return options_.columnType ? options_.columnType(toLower(t_[e - 1].text)) : std::nullopt;
    }
    return hintFor(b, e);
}

/// For CAST([b, e) AS sql_variant) closed at c: the base type the value has, when the
/// statement tells it and a sql_variant can hold it.
std::optional<ColumnInfo> Translator::variantBase(std::size_t b, std::size_t as,
                                                  std::size_t c) const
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
std::string Translator::castSuffix(std::size_t b, std::size_t e) const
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
std::size_t Translator::caseEnd(std::size_t k, std::size_t e) const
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
std::optional<ColumnInfo> Translator::caseType(std::size_t b, std::size_t end) const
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
std::optional<ColumnInfo> Translator::exactType(std::size_t b, std::size_t e) const
{
    if (!options_.columnType && !types_) {
        return std::nullopt;
    }
    // A sign before a longer operand counts too: SQLite would negate a double.
    if (!arithmeticOperator(b, e) && !(e - b > 2 && t_[b].isSymbol("-"))) {
        return std::nullopt;
    }
    const auto c = operandType(b, e);
    if (!c || (c->type != SqlType::Decimal && c->type != SqlType::Money)) {
        return std::nullopt;
    }
    return c;
}

/// Emits [b, e) with each decimal or money operation as tds_exact(op, a, b, p, s, money).
void Translator::exactExpression(std::size_t b, std::size_t e)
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

std::optional<ColumnInfo> Translator::hintFor(std::size_t b, std::size_t e) const
{
    while (e - b >= 2 && t_[b].isSymbol("(") && m_[b] == e - 1) {
        ++b;
        --e;
    }
    if (b >= e) {
        return std::nullopt;
    }
    const Token &x = t_[b];
    if (e - b == 2 && (x.isSymbol("-") || x.isSymbol("+")) && t_[b + 1].kind == TokenKind::Number) {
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
    if (x.is("SERVERPROPERTY") || x.is("DATABASEPROPERTYEX")) {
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

std::optional<ColumnInfo> Translator::castTypeHint(const std::string &typeText)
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
} // namespace tds::sql::detail
