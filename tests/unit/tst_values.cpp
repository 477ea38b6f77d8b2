// Cell values, literals and the statements the program builds: text typed into a cell,
// the literal a value becomes, the table a SELECT reads and the browser's statement.

#include "data_pages/table_browser.h"
#include "db/cell_values.h"
#include "db/db_error.h"
#include "db/select_source.h"
#include "db/sql_params.h"
#include "db/sql_text.h"

#include <QTest>

// Data-driven QtTest cases for the database layer. They cover the statement the table browser runs
// for a table, finding the single table a SELECT reads, parsing cell edit text per column kind,
// turning values into SQL literals, and telling whether text may hold several statements. Each
// *_data slot fills rows that QtTest feeds to its test slot by column name, and most tests build a
// db::Column with columnOf. One test reads a long NUL-bearing literal back by hand to bound how
// deeply its additions nest. Another checks that the marker scan and the table finder agree on
// where comments, literals and quoted names end.
class TstValues : public QObject
{
    Q_OBJECT

private slots:
    void tableStatement_data();
    void tableStatement();
    void singleTableOf_data();
    void singleTableOf();
    void parseEditText_data();
    void parseEditText();
    void sqlLiterals_data();
    void sqlLiterals();
    void textWithThousandsOfNulsNestsShallowly();
    void bothScansAgreeOnLexicalPieces_data();
    void bothScansAgreeOnLexicalPieces();
    void severalStatements_data();
    void severalStatements();
};

namespace {

// Builds a column named c with only the fields these tests vary. Tests that ignore length, scale
// or SQL type get 0, 0 and an empty string.
db::Column columnOf(db::ValueKind kind, qint64 maxLength = 0, int scale = 0,
                    const QString &sqlType = QString())
{
    db::Column column;
    column.name = QStringLiteral("c");
    column.kind = kind;
    column.maxLength = maxLength;
    column.scale = scale;
    column.sqlType = sqlType;
    return column;
}

} // namespace

// A limit of 0 means no TOP clause. The table name is always bracketed, with each ] doubled so the
// name cannot close the bracket early: "[x]" gives [[x]]], while the leading [ is kept as it
// stands. Quotes, -- and ; stay inside the brackets as plain characters.
void TstValues::tableStatement_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("statement");
    QTest::newRow("no limit") << "customers" << 0 << "select * from [customers]";
    QTest::newRow("limit 1") << "customers" << 1 << "select top 1 * from [customers]";
    QTest::newRow("limit 10, ] doubled")
        << "odd ] name" << 10 << "select top 10 * from [odd ]] name]";
    QTest::newRow("largest limit") << "t" << 999999 << "select top 999999 * from [t]";
    QTest::newRow("brackets both ways") << "[x]" << 0 << "select * from [[x]]]";
    QTest::newRow("quote and comment") << "a'b--c;" << 2 << "select top 2 * from [a'b--c;]";
}

void TstValues::tableStatement()
{
    QFETCH(QString, table);
    QFETCH(int, limit);
    QFETCH(QString, statement);
    QCOMPARE(datapages::tableStatement(table, limit), statement);
}

// table is the name split into its parts as the finder returns them. For example,
// "sample..customers" gives three parts with an empty middle part for the skipped schema.
void TstValues::singleTableOf_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QStringList>("table");
    QTest::addColumn<QString>("why"); // part of the reason; empty when the rows are editable
    const QStringList none;
    QTest::newRow("star") << "select * from customers" << QStringList{"customers"} << "";
    QTest::newRow("top and bracketed name")
        << "SELECT TOP 10 * FROM [odd ]] name]" << QStringList{"odd ] name"} << "";
    QTest::newRow("top in parentheses, percent")
        << "select top (5) percent id, name from t" << QStringList{"t"} << "";
    // An alias, WHERE, ORDER BY and a trailing semicolon still leave the rows editable. The schema
    // comes back as its own part.
    QTest::newRow("schema and alias, filter, order")
        << "select c.id, c.[name] from dbo.customers as c where c.id > 2 order by c.name;"
        << QStringList{"dbo", "customers"} << "";
    QTest::newRow("database..table")
        << "select * from sample..customers" << QStringList{"sample", "", "customers"} << "";
    QTest::newRow("alias.*") << "select c.* from customers c" << QStringList{"customers"} << "";
    QTest::newRow("table hints") << "select * from t with (nolock) where id = 1" << QStringList{"t"}
                                 << "";
    // Tables inside a subquery of the filter are not counted, only the outer FROM.
    QTest::newRow("subquery in the filter")
        << "select * from t where id in (select id from u, v)" << QStringList{"t"} << "";
    QTest::newRow("words inside literals and comments")
        << "select * from t -- join u\nwhere a = 'x join y, z' /* group by */" << QStringList{"t"}
        << "";
    QTest::newRow("quoted identifier")
        << "select * from \"my \"\"t\"" << QStringList{"my \"t"} << "";
    // From here on, every row returns no table, and why names a word its reason must contain.
    QTest::newRow("join") << "select * from a join b on a.id = b.id" << none << "joins tables";
    QTest::newRow("left outer join")
        << "select a.* from a left outer join b on a.id = b.id" << none << "joins tables";
    QTest::newRow("two tables") << "select * from a, b" << none << "more than one table";
    QTest::newRow("expression") << "select id + 1 from t" << none << "expressions";
    QTest::newRow("renamed column") << "select id as key from t" << none << "renamed";
    QTest::newRow("function") << "select count(*) from t" << none << "expressions";
    QTest::newRow("distinct") << "select distinct name from t" << none << "distinct";
    QTest::newRow("group by") << "select name from t group by name" << none << "groups";
    QTest::newRow("union") << "select id from a union select id from b" << none << "combines";
    QTest::newRow("derived table") << "select * from (select * from t) x" << none << "derived";
    QTest::newRow("no table") << "select getdate()" << none << "expressions";
    QTest::newRow("not a select") << "exec sp_who" << none << "is not a SELECT";
    // A WITH before the SELECT makes the text count as not a SELECT.
    QTest::newRow("common table expression")
        << "with x as (select 1 as a) select * from x" << none << "is not a SELECT";
    QTest::newRow("second statement")
        << "select * from t; delete from t" << none << "more than one statement";
    // Two SELECTs count as two statements even without a semicolon between them.
    QTest::newRow("second statement, no semicolon")
        << "select * from t select * from u" << none << "more than one statement";
    QTest::newRow("into") << "select * into copy from t" << none << "creates a table";
}

// When the rows are editable, the reason must be empty, not merely free of a word. Otherwise
// contains() checks only a part of the message, and a failure prints the full reason.
void TstValues::singleTableOf()
{
    QFETCH(QString, sql);
    QFETCH(QStringList, table);
    QFETCH(QString, why);
    const db::SelectSource source = db::singleTableOf(sql);
    QCOMPARE(source.table, table);
    if (why.isEmpty()) {
        QCOMPARE(source.reason, QString());
    } else {
        QVERIFY2(source.reason.contains(why), qPrintable(source.reason));
    }
}

// length is the column's maxLength, which sets the integer range: 4 bytes stops at 2147483647, and
// 1 byte refuses -1.
void TstValues::parseEditText_data()
{
    using db::ValueKind;
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("maxLength");
    QTest::addColumn<int>("scale");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown"); // "error" when the text is refused, "(NULL)" for NULL
    // Converts the kind to int and the UTF-8 C strings to QString, because the columns are
    // declared with those types.
    auto row = [](const char *name, ValueKind kind, qint64 length, int scale, const char *typed,
                  const char *shown) {
        QTest::newRow(name) << int(kind) << length << scale << QString::fromUtf8(typed)
                            << QString::fromUtf8(shown);
    };
    row("int", ValueKind::Integer, 4, 0, " -42 ", "-42");
    row("int too large", ValueKind::Integer, 4, 0, "2147483648", "error");
    row("tinyint negative", ValueKind::Integer, 1, 0, "-1", "error");
    row("bigint max", ValueKind::Integer, 8, 0, "9223372036854775807", "9223372036854775807");
    row("int letters", ValueKind::Integer, 4, 0, "12a", "error");
    // An emptied integer or binary cell becomes NULL, while emptied text stays an empty string.
    row("int emptied is NULL", ValueKind::Integer, 4, 0, "", "(NULL)");
    row("text keeps spaces", ValueKind::Text, 100, 0, "  a  ", "  a  ");
    row("text empty stays empty", ValueKind::Text, 100, 0, "", "");
    row("float", ValueKind::Real, 8, 0, "1e-3", "0.001");
    row("float comma", ValueKind::Real, 8, 0, "1,5", "error");
    // A 4-byte real shows 0.1, not the longer decimal expansion of the float nearest to it.
    row("real shown as its shortest text", ValueKind::Real, 4, 0, "0.1", "0.1");
    row("real too large", ValueKind::Real, 4, 0, "1e39", "error");
    row("bit true", ValueKind::Boolean, 1, 0, "True", "1");
    row("bit two", ValueKind::Boolean, 1, 0, "2", "error");
    // Decimals are padded or rounded to the column's scale, half away from zero. At scale 2, 9.995
    // gives 10.00; at scale 1, -0.05 gives -0.1. A result of zero drops its minus sign, so -0.001
    // gives 0.00.
    row("decimal padded", ValueKind::Decimal, 9, 4, "3.1", "3.1000");
    row("decimal rounded up", ValueKind::Decimal, 9, 2, "9.995", "10.00");
    row("decimal rounded, negative", ValueKind::Decimal, 9, 1, "-0.05", "-0.1");
    row("decimal zero has no sign", ValueKind::Decimal, 9, 2, "-0.001", "0.00");
    row("decimal scale 0", ValueKind::Decimal, 9, 0, "007.5", "8");
    row("decimal junk", ValueKind::Decimal, 9, 2, "1.2.3", "error");
    // Datetime fractions are shown with as many digits as the scale: 3 gives .000, and 0 gives
    // none. The date itself is checked, so 2023-02-29 is refused while 2024-02-29 is accepted.
    row("datetime", ValueKind::DateTime, 8, 3, "2024-1-2 3:04", "2024-01-02 03:04:00.000");
    row("datetime T", ValueKind::DateTime, 8, 7, "2024-01-02T03:04:05.1234567",
        "2024-01-02 03:04:05.1234567");
    row("datetime date only", ValueKind::DateTime, 8, 0, "2024-02-29", "2024-02-29 00:00:00");
    row("datetime no such day", ValueKind::DateTime, 8, 3, "2023-02-29", "error");
    row("date", ValueKind::Date, 3, 0, "9999-12-31", "9999-12-31");
    row("time", ValueKind::Time, 5, 7, "23:59:59.9999999", "23:59:59.9999999");
    row("time hour 24", ValueKind::Time, 5, 7, "24:00", "error");
    // Hex is accepted with or without 0x and in any case, and is shown upper-case after 0x. An odd
    // number of digits is refused, and 0x alone is an empty value rather than NULL.
    row("binary", ValueKind::Binary, 10, 0, "0xAbCd", "0xABCD");
    row("binary without prefix", ValueKind::Binary, 10, 0, "0102", "0x0102");
    row("binary odd digits", ValueKind::Binary, 10, 0, "0x123", "error");
    row("binary emptied is NULL", ValueKind::Binary, 10, 0, "", "(NULL)");
    row("binary empty", ValueKind::Binary, 10, 0, "0x", "0x");
}

void TstValues::parseEditText()
{
    QFETCH(int, kind);
    QFETCH(qint64, maxLength);
    QFETCH(int, scale);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    const db::Column column = columnOf(db::ValueKind(kind), maxLength, scale);
    // The row fails unless parseEditText throws a db::DbError, and refused rows end here.
    if (shown == QLatin1String("error")) {
        QVERIFY_THROWS_EXCEPTION(db::DbError, db::parseEditText(column, typed));
        return;
    }
    const QVariant value = db::parseEditText(column, typed);
    // A null value is compared as (NULL) without calling displayText.
    QCOMPARE(value.isNull() ? QStringLiteral("(NULL)") : db::displayText(column, value), shown);
    // What the editor starts with reads back to the same value.
    if (!value.isNull()) {
        QVERIFY(db::sameValue(db::parseEditText(column, db::editText(column, value)), value));
    }
}

// Each row gives the exact SQL that a column of that kind writes for the value. Text becomes N'..'
// with every quote doubled, so it's ''x'' gives N'it''s ''''x'''''.
void TstValues::sqlLiterals_data()
{
    using db::ValueKind;
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("scale");
    QTest::addColumn<QString>("sqlType");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("literal");
    QTest::newRow("NULL") << int(ValueKind::Text) << 0 << "" << QVariant() << "NULL";
    QTest::newRow("text quotes doubled")
        << int(ValueKind::Text) << 0 << "" << QVariant(QStringLiteral("it's ''x''"))
        << "N'it''s ''''x'''''";
    QTest::newRow("text beyond the BMP")
        << int(ValueKind::Text) << 0 << "" << QVariant(QString::fromUtf8("😀"))
        << QString::fromUtf8("N'😀'");
    // Text with a NUL is split into N'..' pieces joined by + nchar(0) in parentheses. The quote in
    // the last piece is still doubled.
    QTest::newRow("text with NUL")
        << int(ValueKind::Text) << 0 << "" << QVariant(QString::fromUtf16(u"a\0b'", 4))
        << "(N'a' + nchar(0) + N'b''')";
    QTest::newRow("text that is a NUL")
        << int(ValueKind::Text) << 0 << "" << QVariant(QString(QChar(u'\0'))) << "(nchar(0))";
    QTest::newRow("integer") << int(ValueKind::Integer) << 0 << "" << QVariant(qint64(-7)) << "-7";
    // The double is written with 17 significant digits and an e0 exponent, which keeps every bit
    // of 0.1.
    QTest::newRow("float keeps every bit")
        << int(ValueKind::Real) << 0 << "" << QVariant(0.1) << "0.10000000000000001e0";
    QTest::newRow("decimal as written")
        << int(ValueKind::Decimal) << 4 << "" << QVariant(QStringLiteral("-12.3400")) << "-12.3400";
    // A decimal value that is not a plain number is quoted as N'..' text instead of being written
    // bare.
    QTest::newRow("decimal that is not one is quoted")
        << int(ValueKind::Decimal) << 0 << "" << QVariant(QStringLiteral("1;drop")) << "N'1;drop'";
    QTest::newRow("binary") << int(ValueKind::Binary) << 0 << ""
                            << QVariant(QByteArray("\x00\xff", 2)) << "0x00ff";
    QTest::newRow("bit") << int(ValueKind::Boolean) << 0 << "" << QVariant(true) << "1";
    // Dates and times are given as counts from db::ticksOf and db::daysOf. The literal casts an
    // ISO text to the column's sqlType, with as many fraction digits as the scale: 1230000 ticks
    // at scale 3 give .123, and 1 tick at scale 7 gives .0000001.
    QTest::newRow("datetime") << int(ValueKind::DateTime) << 3 << "datetime"
                              << QVariant(db::ticksOf(2024, 1, 31, 10, 20, 30, 1230000))
                              << "cast('2024-01-31T10:20:30.123' as datetime)";
    QTest::newRow("datetime2(7)") << int(ValueKind::DateTime) << 7 << "datetime2(7)"
                                  << QVariant(db::ticksOf(1, 1, 1, 0, 0, 0, 1))
                                  << "cast('0001-01-01T00:00:00.0000001' as "
                                     "datetime2(7))";
    QTest::newRow("date") << int(ValueKind::Date) << 0 << "date"
                          << QVariant(db::daysOf(2000, 2, 29)) << "cast('2000-02-29' as date)";
}

void TstValues::sqlLiterals()
{
    QFETCH(int, kind);
    QFETCH(int, scale);
    QFETCH(QString, sqlType);
    QFETCH(QVariant, value);
    QFETCH(QString, literal);
    // maxLength is fixed at 8, and only kind, scale and sqlType vary between rows.
    QCOMPARE(db::sqlLiteral(columnOf(db::ValueKind(kind), 8, scale, sqlType), value), literal);
}

void TstValues::textWithThousandsOfNulsNestsShallowly()
{
    // A NUL every few characters of a long text: a flat chain of additions as long as the
    // text would be nested too deeply for the server's parser.
    QString text;
    // 5000 pieces of ab'c plus a NUL give 10000 terms: an N'ab''c' piece and an nchar(0) for each.
    for (int i = 0; i < 5000; ++i) {
        text += QStringLiteral("ab'c") + QChar(u'\0');
    }
    const QString literal = db::sqlLiteral(columnOf(db::ValueKind::Text, 8, 0, QString()), text);

    // Read back: N'..' pieces and nchar(0), joined by + inside parentheses.
    QString read;
    // depth counts open parentheses. termsAtDepth holds, for each open level, the number of + seen
    // there; a level is pushed on ( and popped on ).
    int depth = 0;
    int deepest = 0;
    QList<int> termsAtDepth{0};
    for (qsizetype i = 0; i < literal.size();) {
        if (literal.at(i) == u'(') {
            ++depth;
            deepest = qMax(deepest, depth);
            termsAtDepth.append(0);
            ++i;
        } else if (literal.at(i) == u')') {
            QVERIFY(depth > 0);
            // Fewer than 32 + signs at one level means at most 32 terms are added before the
            // literal opens a new group.
            QVERIFY2(termsAtDepth.takeLast() < 32, "more than 32 terms added in a row");
            --depth;
            ++i;
        } else if (literal.mid(i, 3) == QLatin1String(" + ")) {
            ++termsAtDepth.last();
            i += 3;
        } else if (literal.mid(i, 8) == QLatin1String("nchar(0)")) {
            read += QChar(u'\0');
            i += 8;
        } else if (literal.mid(i, 2) == QLatin1String("N'")) {
            for (i += 2; i < literal.size(); ++i) {
                if (literal.at(i) == u'\'') {
                    if (literal.mid(i, 2) != QLatin1String("''")) {
                        break;
                    }
                    ++i;
                }
                read += literal.at(i);
            }
            ++i;
        } else {
            QFAIL(
                qPrintable(QStringLiteral("unexpected at %1: %2").arg(i).arg(literal.mid(i, 20))));
        }
    }
    QCOMPARE(depth, 0);
    // With 32 terms a level, one, two and three levels hold 32, 1024 and 32768 terms. So 10000
    // terms need only a few levels, and at most four are allowed.
    QVERIFY2(deepest <= 4, qPrintable(QString::number(deepest)));
    // QVERIFY reports just the failed check, not the two texts of 25000 characters.
    QVERIFY(read == text);
}

void TstValues::bothScansAgreeOnLexicalPieces_data()
{
    // Each text hides "join u" and ":marker" inside a piece the server does not read as code,
    // or shows them outside it. The marker scan and the table finder share one lexer, so
    // both must agree on where the piece ends.
    QTest::addColumn<QString>("tail"); // follows "select * from t "
    QTest::addColumn<bool>("hidden");  // the join and the marker are inside the piece
    QTest::newRow("line comment, LF") << "-- join u :m\nwhere 1 = 1" << true;
    QTest::newRow("line comment, CR LF") << "-- join u :m\r\nwhere 1 = 1" << true;
    // A lone CR ends a line comment, so the join and the marker after it are code.
    QTest::newRow("line comment ended by CR") << "-- x\rjoin u on :m = 1" << false;
    QTest::newRow("block comment") << "/* join u :m */ where 1 = 1" << true;
    QTest::newRow("nested block comment") << "/* a /* b */ join u :m */ where 1 = 1" << true;
    QTest::newRow("nested comment closed once") << "/* a /* b */ */ join u on :m = 1" << false;
    QTest::newRow("string") << "where a = 'join u :m'" << true;
    QTest::newRow("string, doubled quote") << "where a = 'it''s join u :m'" << true;
    QTest::newRow("N string") << "where a = N'join u :m'" << true;
    QTest::newRow("bracketed name") << "where [join u :m] = 1" << true;
    QTest::newRow("bracketed name, doubled ]") << "where [a]] join u :m] = 1" << true;
    QTest::newRow("quoted name") << "where \"join u :m\" = 1" << true;
    QTest::newRow("plain code") << "join u on :m = 1" << false;
}

// A hidden piece leaves one table and keeps :m unchanged. An exposed join gives no table and turns
// :m into NULL. No tail has NULL of its own, so a NULL in the sent text can come only from :m.
void TstValues::bothScansAgreeOnLexicalPieces()
{
    QFETCH(QString, tail);
    QFETCH(bool, hidden);
    const QString sql = QStringLiteral("select * from t ") + tail;
    const db::SelectSource source = db::singleTableOf(sql);
    QCOMPARE(source.table.isEmpty(), !hidden);
    const QString sent = db::prepareStatementText(sql);
    QCOMPARE(sent.contains(QStringLiteral(":m")), hidden);
    QCOMPARE(sent.contains(QStringLiteral("NULL")), !hidden);
}

// several is true when a second statement follows, either after a semicolon or by starting a new
// statement even on a new line. A subquery, UNION, WITH, INSERT ... SELECT and a lone trailing
// semicolon stay one statement, and words inside a comment do not count.
void TstValues::severalStatements_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("several");
    QTest::newRow("one select") << "select * from t where a in (select b from u)" << false;
    QTest::newRow("union") << "select a from t union all select b from u" << false;
    QTest::newRow("common table expression")
        << "with x as (select 1 as a) select * from x" << false;
    QTest::newRow("insert select") << "insert into t (a) select b from u" << false;
    QTest::newRow("update set") << "update t set a = 1" << false;
    QTest::newRow("trailing semicolon") << "select 1;" << false;
    QTest::newRow("words in a comment") << "select 1 -- ; update t set a = 1" << false;
    QTest::newRow("semicolon") << "select 1; select 2" << true;
    QTest::newRow("no semicolon") << "select * from t update t set a = 1" << true;
    // raiserror after a SELECT starts a second statement without any separator.
    QTest::newRow("select then raiserror") << "select 1 raiserror('x', 16, 1)" << true;
    QTest::newRow("line break") << "select 1\nselect 2" << true;
}

void TstValues::severalStatements()
{
    QFETCH(QString, sql);
    QFETCH(bool, several);
    // mayHoldSeveralStatements is compared for both answers, so a text wrongly seen as several
    // fails as well as one that is missed.
    QCOMPARE(db::mayHoldSeveralStatements(sql), several);
}

QTEST_APPLESS_MAIN(TstValues)
#include "tst_values.moc"
