// Arbitrary values through every builder that makes a value part of a statement (quoted
// identifiers, Unicode literals, the literals of cell values), under the address and
// undefined-behaviour sanitizers. Each literal, read back by the project's own lexer, is
// exactly one name or one expression that ends where the literal ends (it never closes
// early, so no part of a value is ever read as SQL) and holds the value exactly; put into a
// statement it leaves the marker scan, the table finder and the batch guess as they would be
// for any value.
//
// Built with -DPROBE_LIBFUZZER=ON under clang this is a libFuzzer target. Otherwise main()
// runs the fixed cases and a bounded loop of generated inputs: fuzz_sql_literals
// [iterations] [seed].

#include "db/cell_values.h"
#include "db/db_error.h"
#include "db/select_source.h"
#include "db/sql_params.h"
#include "db/sql_text.h"
#include "sql_fuzz_text.h"

#include <QRegularExpression>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace {

using namespace fuzz;
namespace tsql = db::tsql;
using db::Column;
using db::ValueKind;

std::string shown(const QString &literal, const QString &value)
{
    return "literal \"" + utf8(literal) + "\" for \"" + utf8(value) + "\"";
}

// The value of a N'..' literal that starts at i, and where it ends; nothing when no such
// literal starts there.
std::optional<QString> readUnicodeString(const QString &text, qsizetype &i)
{
    if (i >= text.size() || text[i] != u'N') {
        return std::nullopt;
    }
    const tsql::Piece n = tsql::pieceAt(text, i);
    if (n.kind != tsql::PieceKind::Other || n.end >= text.size()) {
        return std::nullopt;
    }
    const tsql::Piece string = tsql::pieceAt(text, n.end);
    if (string.kind != tsql::PieceKind::String || !string.closed) {
        return std::nullopt;
    }
    i = string.end;
    return tsql::unquoted(text, string);
}

// Reads what unicodeLiteral() writes: N'..', or for a text with NULs
// (N'..' + nchar(0) + ...), each part as the lexer sees it. Nothing when the text is no
// such expression or has anything after it.
std::optional<QString> readUnicodeLiteral(const QString &text)
{
    qsizetype i = 0;
    if (text.startsWith(u'N')) {
        std::optional<QString> value = readUnicodeString(text, i);
        if (!value || i != text.size()) {
            return std::nullopt;
        }
        return value;
    }
    if (!text.startsWith(u'(') || !text.endsWith(u')')) {
        return std::nullopt;
    }
    QString value;
    i = 1;
    const QString nul = QStringLiteral("nchar(0)");
    const QString plus = QStringLiteral(" + ");
    for (;;) {
        if (QStringView(text).sliced(i).startsWith(nul)) {
            value += QChar(u'\0');
            i += nul.size();
        } else {
            std::optional<QString> part = readUnicodeString(text, i);
            if (!part) {
                return std::nullopt;
            }
            value += *part;
        }
        if (QStringView(text).sliced(i).startsWith(plus)) {
            i += plus.size();
            continue;
        }
        break;
    }
    if (i != text.size() - 1) {
        return std::nullopt;
    }
    return value;
}

// A literal inside a statement, in each place the program puts one: the marker scan sends
// it unchanged, the table finder still finds the table, and a single statement stays one.
void checkInStatements(const QString &literal, const std::string &what)
{
    const QString select = QStringLiteral("select * from [t] where [c] = ") + literal;
    try {
        if (db::prepareStatementText(select) != select) {
            finding("the marker scan changed a statement with a literal", what);
        }
    } catch (const db::DbError &) {
        finding("the marker scan refused a statement with a literal", what);
    }
    const db::SelectSource source = db::singleTableOf(select);
    if (source.table != QStringList{QStringLiteral("t")}) {
        finding("a literal changed the table found", what + ": " + utf8(source.reason));
    }
    if (db::mayHoldSeveralStatements(select) ||
        db::mayHoldSeveralStatements(QStringLiteral("update [t] set [c] = ") + literal +
                                     QStringLiteral(" where [k] = 1"))) {
        finding("a literal made a statement look like several", what);
    }
}

void checkIdentifier(const QString &name)
{
    const QString quoted = db::quoteIdentifier(name);
    const std::string what = shown(quoted, name);
    const tsql::Piece piece = tsql::pieceAt(quoted, 0);
    if (piece.kind != tsql::PieceKind::BracketName || !piece.closed || piece.end != quoted.size()) {
        finding("a quoted identifier is not one closed name", what);
    }
    if (tsql::unquoted(quoted, piece) != name) {
        finding("a quoted identifier does not read back", what);
    }
    if (name.isEmpty()) {
        return;
    }
    // As a table name, alone and after a schema.
    const QStringList alone = db::singleTableOf(QStringLiteral("select * from ") + quoted).table;
    const QStringList inSchema = db::singleTableOf(QStringLiteral("select [a], [b] from [dbo].") +
                                                   quoted + QStringLiteral(" where 1 = 0"))
                                     .table;
    if (alone != QStringList{name} || inSchema != QStringList{QStringLiteral("dbo"), name}) {
        finding("a quoted table name is not found as written", what);
    }
    const QString update = QStringLiteral("update ") + quoted + QStringLiteral(" set ") + quoted +
                           QStringLiteral(" = NULL where ") + quoted + QStringLiteral(" = 1");
    try {
        if (db::prepareStatementText(update) != update) {
            finding("the marker scan changed a statement with a quoted name", what);
        }
    } catch (const db::DbError &) {
        finding("the marker scan refused a statement with a quoted name", what);
    }
    if (db::mayHoldSeveralStatements(update)) {
        finding("a quoted name made a statement look like several", what);
    }
}

void checkUnicodeLiteral(const QString &literal, const QString &value)
{
    const std::string what = shown(literal, value);
    if (literal.contains(QChar(u'\0'))) {
        // The client libraries take a statement as a C string.
        finding("a literal holds a NUL", what);
    }
    if (readUnicodeLiteral(literal) != value) {
        finding("a Unicode literal does not read back as its value", what);
    }
    checkInStatements(literal, what);
}

// A literal made of one run of code: a number or 0x...
void checkBareLiteral(const QString &literal, const std::string &what)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(-?[0-9]+(\\.[0-9]*)?(e[+-]?[0-9]+)?|0x[0-9a-f]*)$"));
    if (!pattern.match(literal).hasMatch()) {
        finding("a number or binary literal has other characters", what);
    }
    checkInStatements(literal, what);
}

// cast('..' as type): the string holds only what a date or time is written with, and the
// type is the column's.
QString castedText(const QString &literal, const QString &type, const std::string &what)
{
    static const QRegularExpression pattern(
        QStringLiteral("^cast\\('([-0-9:. T]*)' as ([a-z0-9()]+)\\)$"));
    const QRegularExpressionMatch m = pattern.match(literal);
    if (!m.hasMatch() || m.captured(2) != type) {
        finding("a date or time literal is not a cast of a plain string", what);
    }
    checkInStatements(literal, what);
    return m.captured(1);
}

qint64 int64Of(const std::uint8_t *data, std::size_t size)
{
    std::uint64_t bits = 0;
    if (size > 0) {
        std::memcpy(&bits, data, qMin<std::size_t>(size, sizeof bits));
    }
    return qint64(bits);
}

Column columnOf(ValueKind kind, int scale, const char *sqlType, qint64 maxLength = 8)
{
    Column column;
    column.kind = kind;
    column.scale = scale;
    column.maxLength = maxLength;
    column.sqlType = QString::fromLatin1(sqlType);
    return column;
}

void checkCellLiterals(const QString &text, const std::uint8_t *data, std::size_t size)
{
    const qint64 n = int64Of(data, size);

    if (db::sqlLiteral(columnOf(ValueKind::Text, 0, ""), QVariant()) != QLatin1String("NULL")) {
        finding("a NULL is not written as NULL");
    }
    const Column textColumn = columnOf(ValueKind::Text, 0, "nvarchar");
    checkUnicodeLiteral(db::sqlLiteral(textColumn, text), text);
    checkUnicodeLiteral(db::sqlLiteral(columnOf(ValueKind::Other, 0, ""), text), text);

    // A decimal goes as a number when it is one, as a string otherwise.
    const QString decimal = db::sqlLiteral(columnOf(ValueKind::Decimal, 2, ""), text);
    if (decimal.startsWith(u'N') || decimal.startsWith(u'(')) {
        checkUnicodeLiteral(decimal, text);
    } else {
        static const QRegularExpression number(
            QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)$"));
        if (decimal != text || !number.match(decimal).hasMatch()) {
            finding("a decimal literal is not its value", shown(decimal, text));
        }
        checkInStatements(decimal, shown(decimal, text));
    }

    const QString integer = db::sqlLiteral(columnOf(ValueKind::Integer, 0, "bigint"), n);
    checkBareLiteral(integer, shown(integer, QString::number(n)));
    if (integer.toLongLong() != n || integer != QString::number(n)) {
        finding("an integer literal does not read back", utf8(integer));
    }

    double d = 0;
    std::memcpy(&d, &n, sizeof d);
    if (std::isfinite(d)) {
        const QString real = db::sqlLiteral(columnOf(ValueKind::Real, 0, "float"), d);
        checkBareLiteral(real, utf8(real));
        bool ok = false;
        const double back = real.toDouble(&ok);
        if (!ok || std::memcmp(&back, &d, sizeof d) != 0 || !real.contains(u'e')) {
            finding("a float literal does not read back as the same float", utf8(real));
        }
    }

    const QString boolean = db::sqlLiteral(columnOf(ValueKind::Boolean, 0, "bit"), n != 0);
    if (boolean != (n != 0 ? QLatin1String("1") : QLatin1String("0"))) {
        finding("a bit literal is not 0 or 1", utf8(boolean));
    }

    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString binary = db::sqlLiteral(columnOf(ValueKind::Binary, 0, "varbinary"), bytes);
    checkBareLiteral(binary, utf8(binary));
    if (QByteArray::fromHex(binary.mid(2).toLatin1()) != bytes) {
        finding("a binary literal does not read back", utf8(binary));
    }

    // Dates and times: any count the store might hold is written safely; one in the
    // server's range reads back as the same value through the editor's parser.
    const qint64 lastDay = db::daysOf(9999, 12, 31);
    struct Dated
    {
        ValueKind kind;
        const char *type;
        qint64 value;
        qint64 limit; // values in [0, limit) are the type's
    };
    // Counts near the ends of the type too, where arithmetic on them overflows first.
    const qint64 extreme = (n < 0 ? std::numeric_limits<qint64>::min() + (n & 0xFFFFFF)
                                  : std::numeric_limits<qint64>::max() - (n & 0xFFFFFF));
    const Dated dated[] = {
        {ValueKind::DateTime, "datetime2(7)", n, (lastDay + 1) * db::ticksPerDay},
        {ValueKind::DateTime, "datetime2(7)", extreme, (lastDay + 1) * db::ticksPerDay},
        {ValueKind::Date, "date", extreme, lastDay + 1},
        {ValueKind::Time, "time(7)", extreme, db::ticksPerDay},
        {ValueKind::DateTime, "datetime2(7)", n % ((lastDay + 1) * db::ticksPerDay), 0},
        {ValueKind::Date, "date", n, lastDay + 1},
        {ValueKind::Date, "date", n % (lastDay + 1), 0},
        {ValueKind::Time, "time(7)", n, db::ticksPerDay},
        {ValueKind::Time, "time(7)", n % db::ticksPerDay, 0},
    };
    for (const Dated &c : dated) {
        const Column column = columnOf(c.kind, 7, c.type);
        const QString literal = db::sqlLiteral(column, c.value);
        const QString inner = castedText(literal, column.sqlType, utf8(literal));
        const bool inRange = c.value >= 0 && (c.limit == 0 || c.value < c.limit);
        if (!inRange) {
            continue;
        }
        QVariant back;
        try {
            back = db::parseEditText(column, inner);
        } catch (const db::DbError &e) {
            finding("a date or time literal is not a valid value", utf8(literal));
        }
        if (back.toLongLong() != c.value) {
            finding("a date or time literal does not hold its value",
                    utf8(literal) + " for " + std::to_string(c.value));
        }
    }
}

void exercise(const std::uint8_t *data, std::size_t size)
{
    const QString text = textOf(data, size);
    checkIdentifier(text);
    checkUnicodeLiteral(db::unicodeLiteral(text), text);
    checkCellLiterals(text, size > 1 ? data + 1 : data, size > 1 ? size - 1 : 0);
}

#ifndef PROBE_LIBFUZZER

const QStringList &pieces()
{
    static const QStringList all = [] {
        QStringList l = {"a",  "]",  "]]",     "[",  "'",  "''", "N'", "\"",      "--",
                         "/*", "*/", ":",      ":a", "::", ";",  " ",  "\n",      "\r",
                         "é",  "𠀀", "0",      "12", ".",  "-",  "+",  "e5",      "x",
                         ")",  "(",  "select", "go", ",",  "\\", "%1", "nchar(0)"};
        l << QString(QChar(u'\0')) << QString(QChar(char16_t(0xD800)))
          << QString(QChar(char16_t(0xDFFF)));
        return l;
    }();
    return all;
}

#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const Running running(data, size);
    exercise(data, size);
    return 0;
}

#ifndef PROBE_LIBFUZZER
int main(int argc, char *argv[])
{
    // Inputs that once found a fault, in hex (see the finding's output).
    const std::vector<const char *> fixedCases = {
        // The largest day count overflowed on its way to a Julian day (date literal).
        "00",
    };
    return runLoop(
        argc, argv, fixedCases,
        [](std::mt19937 &random) {
            // Texts made of pieces that matter to quoting; now and then raw bytes, whose
            // first eight make the numbers, dates and times.
            if (random() % 4 == 0) {
                Bytes raw(random() % 24);
                for (std::uint8_t &b : raw) {
                    b = std::uint8_t(random());
                }
                return raw;
            }
            return bytesOf(generateText(random, pieces(), 16));
        },
        20000);
}
#endif
