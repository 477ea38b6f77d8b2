// What a login makes of the fields before anything is sent, and the default error box's
// text: pure functions, no server and no window.

#include "connection/login.h"
#include "db/dblib/dblib_driver.h"
#include "ui/error_report.h"

#include <QTest>

// Each slot feeds a table of text through one free function and compares the returned string.
class TstLoginText : public QObject
{
    Q_OBJECT

private slots:
    void serverAddress_data();
    void serverAddress();
    void portFromText_data();
    void portFromText();
    void errorBoxText_data();
    void errorBoxText();
};

// A port is appended with ':' only when it is nonzero and the host names no backslash instance. An
// empty host is not treated specially.
void TstLoginText::serverAddress_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("address");
    QTest::newRow("no port") << "db.example" << 0 << "db.example";
    QTest::newRow("port appended") << "db.example" << 1433 << "db.example:1433";
    QTest::newRow("other port") << "10.0.0.7" << 50000 << "10.0.0.7:50000";
    // An instance name wins: the port is dropped, not appended.
    QTest::newRow("instance keeps no port")
        << "db.example\\SQLEXPRESS" << 1433 << "db.example\\SQLEXPRESS";
    QTest::newRow("instance, no port") << "db.example\\SQLEXPRESS" << 0 << "db.example\\SQLEXPRESS";
    QTest::newRow("empty host with port") << "" << 1433 << ":1433";
}

void TstLoginText::serverAddress()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, address);
    QCOMPARE(db::DbLibDriver::serverAddress(host, port), address);
}

// The whole text must be a decimal int. Anything else, including overflow and partial digits,
// gives 0, the value serverAddress treats as no port.
void TstLoginText::portFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("letters") << "abc" << 0;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("default") << "1433" << 1433;
    QTest::newRow("digits then letters") << "1433a" << 0;
    QTest::newRow("decimal point") << "14.33" << 0;
    QTest::newRow("too large for an int") << "99999999999" << 0;
}

void TstLoginText::portFromText()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    QCOMPARE(connection::portFromText(text), port);
}

// A full stop is added unless the message already ends in '.', then the fixed two-line tail
// follows, joined with CR LF.
void TstLoginText::errorBoxText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");

    const QString tail = QStringLiteral("\r\n\r\nPress OK to ignore and risk data corruption."
                                        "\r\nPress Abort to kill the program.");
    QTest::newRow("no full stop") << "Login failed for user 'sa'"
                                  << "Login failed for user 'sa'." + tail;
    QTest::newRow("full stop") << "Login failed for user 'sa'."
                               << "Login failed for user 'sa'." + tail;
    // Trailing blanks are not trimmed first, so the stop lands after the space.
    QTest::newRow("ends in a space") << "no proper handle was returned. "
                                     << "no proper handle was returned. ." + tail;
    // It ends in '.', so nothing is added.
    QTest::newRow("ends in an ellipsis") << "Wait..."
                                         << "Wait..." + tail;
    QTest::newRow("other punctuation") << "Really?"
                                       << "Really?." + tail;
    QTest::newRow("several lines")
        << "DBError : [20009] : Unable to connect\r\nServer gone"
        << "DBError : [20009] : Unable to connect\r\nServer gone." + tail;
    // The text is taken literally: %1 and %2 are not filled in.
    QTest::newRow("placeholders stay") << "column %1 of %2"
                                       << "column %1 of %2." + tail;
    QTest::newRow("empty") << ""
                           << "." + tail;
}

void TstLoginText::errorBoxText()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(ui::errorBoxText(message), text);
}

QTEST_APPLESS_MAIN(TstLoginText)
#include "tst_login_text.moc"
