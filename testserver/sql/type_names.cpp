#include "sql/type_names.h"

#include "sql/tokenizer.h"

#include <charconv>
#include <vector>

namespace tds::sql {

namespace {

struct Parsed
{
    std::string base;              // lower case, inner blanks collapsed
    std::vector<std::string> args; // lower case, trimmed
};

std::optional<Parsed> split(std::string_view text)
{
    text = withoutStorageWord(text);
    Parsed p;
    std::string cleaned;
    for (char c : text) {
        if (c == '[' || c == ']' || c == '"') {
            continue;
        }
        cleaned.push_back(c);
    }
    cleaned = toLower(cleaned);
    const std::size_t open = cleaned.find('(');
    std::string base = cleaned.substr(0, open);
    // Collapse runs of blanks so "double  precision" and "double precision" agree.
    for (char c : base) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!p.base.empty() && p.base.back() != ' ') {
                p.base.push_back(' ');
            }
        } else {
            p.base.push_back(c);
        }
    }
    while (!p.base.empty() && p.base.back() == ' ') {
        p.base.pop_back();
    }
    if (open != std::string::npos) {
        const std::size_t close = cleaned.find(')', open);
        if (close == std::string::npos) {
            return std::nullopt;
        }
        std::string inner = cleaned.substr(open + 1, close - open - 1);
        std::string cur;
        for (char c : inner + ",") {
            if (c == ',') {
                p.args.push_back(cur);
                cur.clear();
            } else if (c != ' ' && c != '\t') {
                cur.push_back(c);
            }
        }
    }
    return p;
}

/// A length argument: a number, or -1 for "max".
std::optional<int> lengthArg(const Parsed &p, std::size_t k)
{
    if (k >= p.args.size()) {
        return std::nullopt;
    }
    if (p.args[k] == "max" || p.args[k] == "-1") {
        return -1;
    }
    int v = 0;
    const std::string &a = p.args[k];
    auto r = std::from_chars(a.data(), a.data() + a.size(), v);
    if (r.ec != std::errc() || r.ptr != a.data() + a.size() || v < 0) {
        return std::nullopt;
    }
    return v;
}

ColumnInfo make(SqlType t, int maxLength = 0, int precision = 0, int scale = 0)
{
    ColumnInfo c;
    c.type = t;
    c.maxLength = maxLength;
    c.precision = precision;
    c.scale = scale;
    return c;
}

ColumnInfo variant(ColumnInfo c, TypeVariant v)
{
    c.variant = v;
    return c;
}

int clampScale(int s)
{
    return s < 0 ? 0 : (s > 7 ? 7 : s);
}

} // namespace

std::string_view withoutStorageWord(std::string_view declared)
{
    std::string_view s = declared;
    while (!s.empty() && (s.back() == ' ' || s.back() == '"' || s.back() == ']')) {
        s.remove_suffix(1);
    }
    if (s.size() <= kExactStorageWord.size()) {
        return declared;
    }
    std::string tail(s.substr(s.size() - kExactStorageWord.size()));
    for (char &c : tail) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    const char before = s[s.size() - kExactStorageWord.size() - 1];
    if (tail != kExactStorageWord || (before != ' ' && before != '"' && before != ']')) {
        return declared;
    }
    s.remove_suffix(kExactStorageWord.size());
    while (!s.empty() && s.back() == ' ') {
        s.remove_suffix(1);
    }
    return s;
}

std::string storageDeclaration(std::string_view typeText)
{
    std::string text(withoutStorageWord(typeText));
    const auto info = parseTypeName(text);
    if (info && (info->type == SqlType::Decimal || info->type == SqlType::Money)) {
        text += " ";
        text += kExactStorageWord;
    }
    return quoteName(text);
}

std::optional<ColumnInfo> parseTypeName(std::string_view text)
{
    const auto parsed = split(text);
    if (!parsed) {
        return std::nullopt;
    }
    const Parsed &p = *parsed;
    const std::string &b = p.base;
    auto len = [&](int whenMissing, int maxOrdinary) -> int {
        const auto v = lengthArg(p, 0);
        if (!v) {
            return whenMissing;
        }
        if (*v == -1 || *v > maxOrdinary) {
            return -1;
        }
        return *v == 0 ? 1 : *v;
    };
    if (b == "tinyint") {
        return make(SqlType::TinyInt);
    }
    if (b == "smallint") {
        return make(SqlType::SmallInt);
    }
    if (b == "int" || b == "integer") {
        return make(SqlType::Int);
    }
    if (b == "bigint") {
        return make(SqlType::BigInt);
    }
    if (b == "bit" || b == "bool" || b == "boolean") {
        return make(SqlType::Bit);
    }
    if (b == "real") {
        return make(SqlType::Real);
    }
    if (b == "float") {
        const auto v = lengthArg(p, 0);
        return make(v && *v > 0 && *v <= 24 ? SqlType::Real : SqlType::Float);
    }
    if (b == "double" || b == "double precision") {
        return make(SqlType::Float);
    }
    if (b == "decimal" || b == "numeric" || b == "dec") {
        const TypeVariant twin = b == "numeric" ? TypeVariant::Numeric : TypeVariant::None;
        int precision = lengthArg(p, 0).value_or(18);
        int scale = lengthArg(p, 1).value_or(0);
        if (precision < 1 || precision > 38) {
            precision = 38;
        }
        if (scale < 0 || scale > precision) {
            scale = 0;
        }
        return variant(make(SqlType::Decimal, 0, precision, scale), twin);
    }
    if (b == "money") {
        return make(SqlType::Money, 0, 19, 4);
    }
    if (b == "smallmoney") {
        return variant(make(SqlType::Money, 0, 10, 4), TypeVariant::SmallMoney);
    }
    if (b == "datetime") {
        return make(SqlType::DateTime, 0, 23, 3);
    }
    if (b == "smalldatetime") {
        return variant(make(SqlType::DateTime, 0, 16, 0), TypeVariant::SmallDateTime);
    }
    if (b == "datetimeoffset") {
        return variant(make(SqlType::DateTime2, 0, 0, clampScale(lengthArg(p, 0).value_or(7))),
                       TypeVariant::DateTimeOffset);
    }
    if (b == "datetime2") {
        return make(SqlType::DateTime2, 0, 0, clampScale(lengthArg(p, 0).value_or(7)));
    }
    if (b == "date") {
        return make(SqlType::Date);
    }
    if (b == "time") {
        return make(SqlType::Time, 0, 0, clampScale(lengthArg(p, 0).value_or(7)));
    }
    if (b == "char" || b == "character") {
        const int n = len(1, 8000);
        return make(n == -1 ? SqlType::VarChar : SqlType::Char, n);
    }
    if (b == "varchar" || b == "character varying" || b == "char varying") {
        // A bare varchar is varchar(1) in SQL Server DDL; SQLite keeps whatever was
        // stored, so announce room enough for it.
        return make(SqlType::VarChar, len(8000, 8000));
    }
    if (b == "nchar" || b == "national char" || b == "national character") {
        const int n = len(1, 4000);
        return make(n == -1 ? SqlType::NVarChar : SqlType::NChar, n);
    }
    if (b == "nvarchar" || b == "national char varying" || b == "national character varying") {
        return make(SqlType::NVarChar, len(4000, 4000));
    }
    if (b == "sysname") {
        return make(SqlType::NVarChar, 128);
    }
    if (b == "text") {
        return variant(make(SqlType::VarChar, -1), TypeVariant::Text);
    }
    if (b == "clob") {
        return make(SqlType::VarChar, -1);
    }
    if (b == "ntext") {
        return variant(make(SqlType::NVarChar, -1), TypeVariant::NText);
    }
    if (b == "sql_variant") {
        return variant(make(SqlType::NVarChar, -1), TypeVariant::SqlVariant);
    }
    if (b == "xml") {
        return variant(make(SqlType::NVarChar, -1), TypeVariant::Xml);
    }
    if (b == "binary") {
        const int n = len(1, 8000);
        return make(n == -1 ? SqlType::VarBinary : SqlType::Binary, n);
    }
    if (b == "varbinary" || b == "binary varying") {
        return make(SqlType::VarBinary, len(8000, 8000));
    }
    if (b == "image") {
        return variant(make(SqlType::VarBinary, -1), TypeVariant::Image);
    }
    if (b == "blob") {
        return make(SqlType::VarBinary, -1);
    }
    if (b == "timestamp" || b == "rowversion") {
        return make(SqlType::Binary, 8);
    }
    if (b == "uniqueidentifier") {
        return make(SqlType::UniqueIdentifier, 16);
    }
    return std::nullopt;
}

ColumnInfo columnInfoForDeclaredType(std::string_view declared)
{
    if (auto c = parseTypeName(declared)) {
        return *c;
    }
    return make(SqlType::NVarChar, -1);
}

const char *baseTypeName(SqlType t)
{
    switch (t) {
    case SqlType::TinyInt:
        return "tinyint";
    case SqlType::SmallInt:
        return "smallint";
    case SqlType::Int:
        return "int";
    case SqlType::BigInt:
        return "bigint";
    case SqlType::Bit:
        return "bit";
    case SqlType::Real:
        return "real";
    case SqlType::Float:
        return "float";
    case SqlType::Decimal:
        return "decimal";
    case SqlType::Money:
        return "money";
    case SqlType::DateTime:
        return "datetime";
    case SqlType::DateTime2:
        return "datetime2";
    case SqlType::Date:
        return "date";
    case SqlType::Time:
        return "time";
    case SqlType::Char:
        return "char";
    case SqlType::VarChar:
        return "varchar";
    case SqlType::NChar:
        return "nchar";
    case SqlType::NVarChar:
        return "nvarchar";
    case SqlType::VarBinary:
        return "varbinary";
    case SqlType::Binary:
        return "binary";
    case SqlType::UniqueIdentifier:
        return "uniqueidentifier";
    }
    return "?";
}

std::string typeNameOf(const ColumnInfo &c)
{
    if (c.variant == TypeVariant::DateTimeOffset) {
        return "datetimeoffset(" + std::to_string(c.scale) + ")";
    }
    if (c.variant == TypeVariant::Numeric) {
        return "numeric(" + std::to_string(c.precision) + "," + std::to_string(c.scale) + ")";
    }
    if (c.variant != TypeVariant::None) {
        return typeName(c.type, c.variant);
    }
    switch (c.type) {
    case SqlType::Decimal:
        return "decimal(" + std::to_string(c.precision) + "," + std::to_string(c.scale) + ")";
    case SqlType::DateTime2:
    case SqlType::Time:
        return std::string(baseTypeName(c.type)) + "(" + std::to_string(c.scale) + ")";
    case SqlType::Char:
    case SqlType::VarChar:
    case SqlType::NChar:
    case SqlType::NVarChar:
    case SqlType::VarBinary:
    case SqlType::Binary:
        return std::string(baseTypeName(c.type)) + "(" +
               (c.maxLength < 0 ? std::string("max") : std::to_string(c.maxLength)) + ")";
    case SqlType::TinyInt:
    case SqlType::SmallInt:
    case SqlType::Int:
    case SqlType::BigInt:
    case SqlType::Bit:
    case SqlType::Real:
    case SqlType::Float:
    case SqlType::Money:
    case SqlType::DateTime:
    case SqlType::Date:
    case SqlType::UniqueIdentifier:
        return baseTypeName(c.type);
    }
    return "nvarchar(max)";
}

} // namespace tds::sql

namespace tds {

const char *typeName(SqlType type, TypeVariant variant)
{
    switch (variant) {
    case TypeVariant::Numeric:
        return "numeric";
    case TypeVariant::SmallMoney:
        return "smallmoney";
    case TypeVariant::SmallDateTime:
        return "smalldatetime";
    case TypeVariant::Text:
        return "text";
    case TypeVariant::NText:
        return "ntext";
    case TypeVariant::Xml:
        return "xml";
    case TypeVariant::Image:
        return "image";
    case TypeVariant::DateTimeOffset:
        return "datetimeoffset";
    case TypeVariant::SqlVariant:
        return "sql_variant";
    case TypeVariant::None:
        break;
    }
    return sql::baseTypeName(type);
}

} // namespace tds
