#include "sql/session_impl.h"

namespace tds::sql {

Value valueOfColumn(sqlite3_stmt *st, int k)
{
    Value v;
    switch (sqlite3_column_type(st, k)) {
    case SQLITE_INTEGER:
        v.kind = Value::Integer;
        v.i = sqlite3_column_int64(st, k);
        break;
    case SQLITE_FLOAT:
        v.kind = Value::Real;
        v.d = sqlite3_column_double(st, k);
        break;
    case SQLITE_TEXT:
        v.kind = Value::Text;
        v.s.assign(reinterpret_cast<const char *>(sqlite3_column_text(st, k)),
                   static_cast<std::size_t>(sqlite3_column_bytes(st, k)));
        break;
    case SQLITE_BLOB:
        v.kind = Value::Blob;
        v.s.assign(static_cast<const char *>(sqlite3_column_blob(st, k)),
                   static_cast<std::size_t>(sqlite3_column_bytes(st, k)));
        break;
    default:
        break;
    }
    return v;
}

Value valueOfParam(const RpcParam &p)
{
    Value v;
    if (p.isNull) {
        return v;
    }
    if (p.isBinary) {
        v.kind = Value::Blob;
        v.s = p.value;
    } else if (p.isInteger) {
        v.kind = Value::Integer;
        v.i = p.i;
    } else if (p.isReal) {
        v.kind = Value::Real;
        v.d = p.d;
    } else {
        v.kind = Value::Text;
        v.s = p.value;
    }
    return v;
}

void bindValue(sqlite3_stmt *st, int index, const Value &v)
{
    switch (v.kind) {
    case Value::Null:
        sqlite3_bind_null(st, index);
        break;
    case Value::Integer:
        sqlite3_bind_int64(st, index, v.i);
        break;
    case Value::Real:
        sqlite3_bind_double(st, index, v.d);
        break;
    case Value::Text:
        sqlite3_bind_text(st, index, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
        break;
    case Value::Blob:
        sqlite3_bind_blob(st, index, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
        break;
    }
}

std::string displayValue(const Value &v)
{
    switch (v.kind) {
    case Value::Null:
        return "";
    case Value::Integer:
        return std::to_string(v.i);
    case Value::Real: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.15g", v.d);
        return buf;
    }
    default:
        return v.s;
    }
}

std::vector<Declaration> parseDeclarations(const std::string &text)
{
    std::vector<Declaration> out;
    std::vector<Token> t;
    if (tokenize(text, t)) {
        return out;
    }
    std::size_t k = 0;
    while (k < t.size()) {
        if (t[k].kind != TokenKind::Variable) {
            ++k;
            continue;
        }
        Declaration d;
        d.name = toLower(t[k].text);
        std::size_t e = k + 1;
        int depth = 0;
        while (e < t.size() && !(depth == 0 && t[e].isSymbol(","))) {
            if (t[e].isSymbol("(")) {
                ++depth;
            } else if (t[e].isSymbol(")")) {
                --depth;
            }
            ++e;
        }
        std::size_t typeEnd = e;
        while (typeEnd > k + 1 && (t[typeEnd - 1].is("OUTPUT") || t[typeEnd - 1].is("OUT") ||
                                   t[typeEnd - 1].is("READONLY"))) {
            d.output = d.output || !t[typeEnd - 1].is("READONLY");
            --typeEnd;
        }
        // "= default" parts are dropped: the caller supplies every value.
        for (std::size_t q = k + 1; q < typeEnd; ++q) {
            if (t[q].isSymbol("=")) {
                typeEnd = q;
                break;
            }
        }
        d.typeText = typeTextOf(t, k + 1, typeEnd);
        out.push_back(std::move(d));
        k = e + 1;
    }
    return out;
}

/// "[sample]..sp_columns" -> {"sample", "", "sp_columns"}
std::vector<std::string> nameParts(const std::string &text)
{
    std::vector<std::string> parts;
    std::vector<Token> t;
    if (tokenize(text, t) || t.empty()) {
        return {text};
    }
    parts.emplace_back();
    for (const Token &x : t) {
        if (x.isSymbol(".")) {
            parts.emplace_back();
        } else {
            parts.back() += x.text;
        }
    }
    return parts;
}

} // namespace tds::sql
