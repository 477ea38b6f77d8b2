// The "Ado" page's template choice and placeholder replacement, without a window.

#include "connection/odbc_login.h"

#include <QTest>

class TstPlaceholders : public QObject
{
    Q_OBJECT

private slots:
    void chosenTemplate_data();
    void chosenTemplate();
    void replacement_data();
    void replacement();
};

// Each check flag pairs with a template. The result is the template of the last checked flag in
// argument order, or a null QString when none is checked.
void TstPlaceholders::chosenTemplate_data()
{
    QTest::addColumn<bool>("one");
    QTest::addColumn<bool>("two");
    QTest::addColumn<bool>("three");
    QTest::addColumn<QString>("expected");
    QTest::newRow("none checked: empty") << false << false << false << QString();
    QTest::newRow("first") << true << false << false << "T1";
    QTest::newRow("second") << false << true << false << "T2";
    QTest::newRow("third") << false << false << true << "T3";
    // Not possible with exclusive buttons, but the order decides: the last checked wins.
    QTest::newRow("first and second") << true << true << false << "T2";
    QTest::newRow("all three") << true << true << true << "T3";
    QTest::newRow("first and third") << true << false << true << "T3";
}

void TstPlaceholders::chosenTemplate()
{
    QFETCH(bool, one);
    QFETCH(bool, two);
    QFETCH(bool, three);
    QFETCH(QString, expected);
    QCOMPARE(connection::chosenTemplate(one, QStringLiteral("T1"), two, QStringLiteral("T2"), three,
                                        QStringLiteral("T3")),
             expected);
}

// Every non-overlapping occurrence is replaced, matched case-sensitively and left to right. The
// result is not searched again.
void TstPlaceholders::replacement_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("placeholder");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("every occurrence") << "a$SRV$b$SRV$"
                                      << "$SRV$"
                                      << "h"
                                      << "ahbh";
    QTest::newRow("case-sensitive") << "$srv$ $Srv$ $SRV$"
                                    << "$SRV$"
                                    << "h"
                                    << "$srv$ $Srv$ h";
    // The scan finds "$SRV$" starting at the second character, giving "$" + "x" + "SRV$", and the
    // leftover "SRV$" is not matched again.
    QTest::newRow("not overlapping, left to right") << "$$SRV$SRV$"
                                                    << "$SRV$"
                                                    << "x"
                                                    << "$xSRV$";
    // The inserted value holds the placeholder itself but stays as it is, since only the original
    // text is searched.
    QTest::newRow("a value holding the placeholder is not replaced again") << "$SRV$"
                                                                           << "$SRV$"
                                                                           << "a$SRV$b"
                                                                           << "a$SRV$b";
    // The value goes in verbatim, so a caller must escape any characters its target string cannot
    // hold.
    QTest::newRow("no quoting or escaping of the value") << "PWD=$PWD$;"
                                                         << "$PWD$"
                                                         << "a;b}'\"{"
                                                         << "PWD=a;b}'\"{;";
    QTest::newRow("empty value removes it") << "x$DB$y"
                                            << "$DB$"
                                            << ""
                                            << "xy";
    // With an empty placeholder there is nothing to find, and the text comes back unchanged.
    QTest::newRow("empty placeholder replaces nothing") << "abc"
                                                        << ""
                                                        << "X"
                                                        << "abc";
    // The placeholder is any text taken from the form, not only the $NAME$ form.
    QTest::newRow("caption changed in the form") << "[host]:1"
                                                 << "[host]"
                                                 << "h"
                                                 << "h:1";
}

void TstPlaceholders::replacement()
{
    QFETCH(QString, text);
    QFETCH(QString, placeholder);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QCOMPARE(connection::replacePlaceholder(text, placeholder, value), expected);
}

QTEST_GUILESS_MAIN(TstPlaceholders)
#include "tst_placeholders.moc"
