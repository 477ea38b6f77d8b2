// The parameter-marker scan on its own: what text reaches the server for a given
// statement text, and which texts are refused before anything is sent. Also the NUL
// spelling that a client library taking C strings needs, on the same lexer.

#include "db/db_error.h"
#include "db/sql_params.h"
#include "db/sql_text.h"

#include <QTest>

// Qt data-driven tests of db::prepareStatementText and db::tsql::withoutNul. Each *_data slot
// fills a table of rows, and QtTest runs the matching slot once per row, fetching the columns by
// name. sentText checks the exact text that comes out, with each parameter marker replaced by
// NULL. refused checks that the scan throws db::DbError with one fixed message. withoutNul checks
// the NUL-free spelling, or, where the expected column is empty, that no spelling is given.
class TstSqlParams : public QObject
{
    Q_OBJECT

private slots:
    void sentText_data();
    void sentText();
    void refused_data();
    void refused();
    void withoutNul_data();
    void withoutNul();
};

// A marker is a colon followed by a name, a number or a double-quoted name. The whole marker
// becomes NULL, and a blank is put between NULL and a neighbouring word so they never merge. For
// example, "select a:b" gives "select a NULL", and ":1st" gives "NULL st". A period after a name
// stays glued, so ":t.c" gives "NULL.c".
void TstSqlParams::sentText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sent");

    // Markers become NULL.
    QTest::newRow("no marker") << "select getdate()"
                               << "select getdate()";
    QTest::newRow("name") << "select * from t where a = :a"
                          << "select * from t where a = NULL";
    QTest::newRow("name with digits and underscores") << "where a = :_p1_x"
                                                      << "where a = NULL";
    QTest::newRow("name in Cyrillic") << "where a = :имя"
                                      << "where a = NULL";
    // In a QString these characters are surrogate pairs. The expected NULL shows that every UTF-16
    // unit of the name is taken into the marker.
    QTest::newRow("name beyond the BMP") << "where a = :𠀀𠀁"
                                         << "where a = NULL";
    QTest::newRow("number") << "where id = :1"
                            << "where id = NULL";
    QTest::newRow("long number") << "where id = :123)"
                                 << "where id = NULL)";
    QTest::newRow("quoted name") << "where a = :\"my param\""
                                 << "where a = NULL";
    // The doubled quote stays inside the quoted name, so the marker ends at the lone quote after
    // b. The text that follows is kept unchanged.
    QTest::newRow("quoted name with a doubled quote") << "where a = :\"a\"\"b\" or 1 = 1"
                                                      << "where a = NULL or 1 = 1";
    QTest::newRow("several") << "values (:a, :b,:1)"
                             << "values (NULL, NULL,NULL)";
    QTest::newRow("line break after a marker") << "where a = :a\r\nand b = 1"
                                               << "where a = NULL\r\nand b = 1";
    QTest::newRow("after a semicolon") << "select 1; select :a"
                                       << "select 1; select NULL";
    QTest::newRow("glued to a word before") << "select a:b"
                                            << "select a NULL";
    QTest::newRow("number ends at its digits") << "select :1st"
                                               << "select NULL st";
    QTest::newRow("quoted name glued to a word after") << "select :\"x\"y"
                                                       << "select NULL y";
    QTest::newRow("name with a period after") << "select :t.c"
                                              << "select NULL.c";

    // A colon that ends the text is dropped; two in a row are sent as they stand.
    QTest::newRow("colon at the end") << "select 1:"
                                      << "select 1";
    QTest::newRow("colon at the end after a blank") << "select 1 :"
                                                    << "select 1 ";
    QTest::newRow("only a colon after a statement") << "select 1\n:"
                                                    << "select 1\n";
    QTest::newRow("two colons, schema") << "grant select on schema::dbo to u"
                                        << "grant select on schema::dbo to u";
    QTest::newRow("two colons, type method") << "select geometry::Point(1, 2, 0)"
                                             << "select geometry::Point(1, 2, 0)";
    // The first two of three colons stay as the :: operator, and the third starts the marker :a.
    QTest::newRow("two colons then a marker") << "select :::a"
                                              << "select ::NULL";

    // Colons that stay where the server sees text, not a marker.
    QTest::newRow("time literal") << "select '10:30'"
                                  << "select '10:30'";
    QTest::newRow("unicode literal") << "select N'10:30:00', :a"
                                     << "select N'10:30:00', NULL";
    QTest::newRow("literal with a doubled quote") << "select 'it''s :x', :y"
                                                  << "select 'it''s :x', NULL";
    QTest::newRow("bracketed name") << "select [brack:eted] from t"
                                    << "select [brack:eted] from t";
    QTest::newRow("bracketed name with a doubled bracket") << "select [a]]:b], :c from t"
                                                           << "select [a]]:b], NULL from t";
    QTest::newRow("double-quoted identifier") << "select \"quoted:ids\" from t"
                                              << "select \"quoted:ids\" from t";
    QTest::newRow("double-quoted with a doubled quote") << "select \"a\"\":b\", :c"
                                                        << "select \"a\"\":b\", NULL";
    QTest::newRow("line comment") << "select 1 -- at 10:30\n, :a"
                                  << "select 1 -- at 10:30\n, NULL";
    QTest::newRow("line comment at the end") << "select 1 -- ends:"
                                             << "select 1 -- ends:";
    QTest::newRow("block comment") << "select /* 10:30 */ :a"
                                   << "select /* 10:30 */ NULL";
    QTest::newRow("nested block comment") << "select /* a /* b */ : */ 1"
                                          << "select /* a /* b */ : */ 1";
    QTest::newRow("quote inside a comment") << "select 1 /* it's */, :a -- it's\n"
                                            << "select 1 /* it's */, NULL -- it's\n";
    QTest::newRow("dashes inside a literal") << "select '--', :a"
                                             << "select '--', NULL";
    // An unclosed literal or comment runs to the end of the text. Its colons are never markers,
    // and the text is sent unchanged without a throw.
    QTest::newRow("unterminated literal") << "select '10:30"
                                          << "select '10:30";
    QTest::newRow("unterminated comment") << "select 1 /* : "
                                          << "select 1 /* : ";

    // Blank text is left for the dataset to refuse.
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blanks and line breaks") << "  \r\n\t "
                                            << "  \r\n\t ";
}

// The whole prepared text is compared, so a blank added or lost anywhere fails the row.
void TstSqlParams::sentText()
{
    QFETCH(QString, text);
    QFETCH(QString, sent);
    QCOMPARE(db::prepareStatementText(text), sent);
}

// Each row holds a colon that is not followed by a marker, is not at the very end and is not
// doubled. A label such as "again:" before a line break is refused the same way. The last row
// shows that the scan keeps checking after a good marker.
void TstSqlParams::refused_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("blank after the colon") << "select : a";
    QTest::newRow("symbol after the colon") << "select :+1";
    QTest::newRow("line break after the colon") << "select 1:\n";
    QTest::newRow("CR LF after the colon") << "select 1:\r\n";
    QTest::newRow("bracket after the colon") << "select :[a]";
    QTest::newRow("literal after the colon") << "select :'a'";
    QTest::newRow("at sign after the colon") << "select :@x";
    QTest::newRow("unterminated quoted name") << "select :\"abc";
    QTest::newRow("empty quoted name") << "select :\"\"";
    QTest::newRow("statement label") << "again:\nselect 1";
    QTest::newRow("bad colon after a good marker") << "select :a, : b";
}

// If prepareStatementText returns instead of throwing, the row fails and shows the text it would
// have sent. Every refusal carries the same message, so the exact wording is checked.
void TstSqlParams::refused()
{
    QFETCH(QString, text);
    try {
        const QString sent = db::prepareStatementText(text);
        QFAIL(qPrintable(QStringLiteral("accepted, would send: ") + sent));
    } catch (const db::DbError &e) {
        QCOMPARE(e.message(), QStringLiteral("Incorrect token followed by \":\""));
    }
}

void TstSqlParams::withoutNul_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sent"); // empty: refused
    // A one-character QString holding U+0000. It is built from a QChar because a NUL inside a char
    // literal would end the C string.
    const QString nul(QChar(u'\0'));

    QTest::newRow("none") << "select 1"
                          << "select 1";
    // A literal holding NULs is split at each NUL into N'..' pieces joined by + with nchar(0) in
    // place of each NUL, all in parentheses. The N prefix is repeated on each piece, and empty
    // pieces are left out, so a literal of only a NUL gives (nchar(0)).
    QTest::newRow("unicode literal") << "select N'a" + nul + "b' as v"
                                     << "select (N'a' + nchar(0) + N'b') as v";
    QTest::newRow("lower-case n, quotes inside") << "select n'it''s" + nul + "' as v"
                                                 << "select (N'it''s' + nchar(0)) as v";
    // A literal without N gets char(0) and plain '..' pieces, so it stays non-Unicode.
    QTest::newRow("plain literal keeps its type") << "select '" + nul + nul + "x'"
                                                  << "select (char(0) + char(0) + 'x')";
    // N counts as a prefix only when it does not end a word. colN is a name, so the literal after
    // it is plain and becomes (char(0)).
    QTest::newRow("N ending a name is not a prefix") << "select colN'" + nul + "'"
                                                     << "select colN(char(0))";
    QTest::newRow("literal of NULs only") << "select N'" + nul + "'"
                                          << "select (nchar(0))";
    // Inside comments each NUL just becomes a blank, because comment text is not read as code.
    QTest::newRow("comments turn it into a blank")
        << "select 1 -- a" + nul + "b\n/* c" + nul + " */"
        << "select 1 -- a b\n/* c  */";
    // A NUL between words, in a bracketed name or in an unclosed literal has no spelling here, so
    // withoutNul gives no result.
    QTest::newRow("between words") << "select" + nul + "1" << QString();
    QTest::newRow("in a bracketed name") << "select [a" + nul + "b]" << QString();
    QTest::newRow("in an unclosed literal") << "select N'a" + nul << QString();
}

// std::optional with no value is the refusal, and the empty expected text marks rows that expect
// it.
void TstSqlParams::withoutNul()
{
    QFETCH(QString, text);
    QFETCH(QString, sent);
    const std::optional<QString> result = db::tsql::withoutNul(text);
    if (sent.isEmpty()) {
        QVERIFY(!result.has_value());
    } else {
        QVERIFY(result.has_value());
        QCOMPARE(*result, sent);
    }
}

// QTEST_APPLESS_MAIN runs the slots without creating a QApplication, so no test here can rely on
// an event loop or widgets.
QTEST_APPLESS_MAIN(TstSqlParams)
#include "tst_sql_params.moc"
