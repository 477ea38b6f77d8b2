// The "Ado" page's connection-string login, driven through the real window over unixODBC
// and FreeTDS's ODBC driver against the project's own test server.

#include "app/unit1.h"
#include "connection/login.h"
#include "connection/odbc_login.h"
#include "db/connection.h"
#include "db/db_error.h"
#include "db/odbc/connection_string.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/odbc_config.h"
#include "tests/common/test_server.h"
#include "ui/sql_cursor.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <memory>

namespace {

using probetest::part;

// The pieces of a password between the characters a connection string reads, two letters
// or longer: none may be shown.
QStringList piecesOf(const QString &password)
{
    QStringList pieces;
    for (const QString &piece :
         password.split(QRegularExpression(QStringLiteral("[;={}\"'\\s]")), Qt::SkipEmptyParts)) {
        if (piece.size() >= 2) {
            pieces.append(piece);
        }
    }
    return pieces;
}

} // namespace

class TstOdbcLogin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void login_data();
    void login();
    void secondLoginClosesTheFirst();
    void failedLoginKeepsTheOldList();
    void catalogFailureGivesAnEmptyList();
    void unicodeBothWays();
    void fieldsWinOverTheString_data();
    void fieldsWinOverTheString();
    void oddPasswords_data();
    void oddPasswords();
    void escapeDuringTheTableListSaysSo();

private:
    QString expand(QString text) const;
    void clickConnect();
    QStringList items() const;

    std::unique_ptr<TestServer> server_;
    OdbcTestConfig config_;
    std::unique_ptr<TForm1> form_;
    db::Connection *conn_ = nullptr;
    QLabel *lbAdoError_ = nullptr;
    QWidget *pgQuery_ = nullptr;
};

void TstOdbcLogin::initTestCase()
{
    server_ = std::make_unique<TestServer>();
    server_->acceptPasswords(TestServer::oddPasswords());
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    // "kirpo" is the form's second default template; probe_sample a source of the test's.
    QVERIFY2(config_.install(*server_, db::odbc::freeTdsDriver(),
                             {QStringLiteral("kirpo"), QStringLiteral("probe_sample")}),
             qPrintable(config_.errorString()));
}

void TstOdbcLogin::init()
{
    form_ = std::make_unique<TForm1>();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    conn_ = form_->findChild<db::Connection *>(QStringLiteral("conn"));
    QVERIFY(conn_ != nullptr);
    lbAdoError_ = part<QLabel>(*form_, "lbAdoError");
    pgQuery_ = part(*form_, "pgQuery");
    part<QTabWidget>(*form_, "pgConn")->setCurrentWidget(part(*form_, "tabAdo"));
}

void TstOdbcLogin::cleanup()
{
    form_.reset();
    sqlcursor::setDefault();
}

QString TstOdbcLogin::expand(QString text) const
{
    text.replace(QStringLiteral("<HOST>"), server_->host());
    text.replace(QStringLiteral("<PORT>"), QString::number(server_->port()));
    text.replace(QStringLiteral("<USER>"), server_->user());
    text.replace(QStringLiteral("<PASS>"), server_->password());
    text.replace(QStringLiteral("<WRONG>"), server_->password() + QStringLiteral("x"));
    text.replace(QStringLiteral("<DRV>"), db::odbc::freeTdsDriver());
    return text;
}

void TstOdbcLogin::clickConnect()
{
    QTest::mouseClick(part(*form_, "btnAdoConn"), Qt::LeftButton);
}

QStringList TstOdbcLogin::items() const
{
    return probetest::tableNames(*form_);
}

void TstOdbcLogin::login_data()
{
    // radio: the button checked (0: none); templ: the template of that button, a null
    // string keeping the form's default. <HOST>, <PORT>, <USER>, <PASS>, <WRONG> and <DRV>
    // stand for the test server, its login and FreeTDS's ODBC driver.
    QTest::addColumn<int>("radio");
    QTest::addColumn<QString>("templ");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("shown");   // the label's first line
    QTest::addColumn<QString>("failure"); // empty: the login works; else in the message

    const QString odbcForm =
        QStringLiteral("Driver=<DRV>;Server=$SRV$;Database=$DB$;UID=$USR$;PWD=$PWD$;");
    const QString shownOdbc = QStringLiteral(
        "Driver=<DRV>;Server=<HOST>;Port=<PORT>;Database=sample;UID=<USER>;PWD=$PWD$;");

    QTest::newRow("first default template, through the keyword mapping")
        << 1 << QString() << "<HOST>,<PORT>"
        << "sample"
        << "<USER>"
        << "<PASS>"
        << "Provider=MSOLEDBSQL.1;Data Source=<HOST>,<PORT>;Initial Catalog=sample;"
           "User ID=<USER>;PWD=$PWD$;"
        << QString();
    QTest::newRow("second default template: a DSN, user and password as arguments")
        << 2 << QString() << "host field unused"
        << ""
        << "<USER>"
        << "<PASS>"
        << "Dsn=kirpo" << QString();
    QTest::newRow("ODBC form with every keyword")
        << 3 << "Driver=<DRV>;Server=$SRV$;Port=<PORT>;Database=$DB$;UID=$USR$;PWD=$PWD$;"
        << "<HOST>"
        << "sample"
        << "<USER>"
        << "<PASS>" << shownOdbc << QString();
    QTest::newRow("ODBC form naming the driver registered in odbcinst.ini")
        << 3 << "Driver={FreeTDS probe test};Server=$SRV$;Port=<PORT>;Database=$DB$"
        << "<HOST>"
        << "sample"
        << "<USER>"
        << "<PASS>"
        << "Driver={FreeTDS probe test};Server=<HOST>;Port=<PORT>;Database=sample" << QString();
    QTest::newRow("DSN of the test's odbc.ini with a database of the string")
        << 3 << "DSN=probe_sample;Database=$DB$"
        << ""
        << "sample"
        << "<USER>"
        << "<PASS>"
        << "DSN=probe_sample;Database=sample" << QString();
    QTest::newRow("provider string with the provider's other keywords")
        << 3
        << "Provider=SQLOLEDB.1;Persist Security Info=False;Data Source=$SRV$;"
           "Initial Catalog=$DB$;User ID=$USR$;Password=$PWD$;Application Name=probe test;"
           "Connect Timeout=20;Encrypt=no"
        << "<HOST>,<PORT>"
        << "sample"
        << "<USER>"
        << "<PASS>"
        << "Provider=SQLOLEDB.1;Persist Security Info=False;Data Source=<HOST>,<PORT>;"
           "Initial Catalog=sample;User ID=<USER>;Password=$PWD$;Application Name=probe test;"
           "Connect Timeout=20;Encrypt=no"
        << QString();
    QTest::newRow("no radio button checked: an empty string") << 0 << QString() << "<HOST>"
                                                              << "sample"
                                                              << "<USER>"
                                                              << "<PASS>"
                                                              << ""
                                                              << "Data source name not found";
    QTest::newRow("wrong password: the driver's words")
        << 1 << QString() << "<HOST>,<PORT>"
        << "sample"
        << "<USER>"
        << "<WRONG>"
        << "Provider=MSOLEDBSQL.1;Data Source=<HOST>,<PORT>;Initial Catalog=sample;"
           "User ID=<USER>;PWD=$PWD$;"
        << "Login failed for user '<USER>'.";
    QTest::newRow("a value holding a later placeholder has it replaced")
        << 3 << odbcForm << "<HOST>;Port=<PORT>;APP=$USR$"
        << "sample"
        << "<USER>"
        << "<PASS>"
        << "Driver=<DRV>;Server=<HOST>;Port=<PORT>;APP=<USER>;Database=sample;UID=<USER>;"
           "PWD=$PWD$;"
        << QString();
    QTest::newRow("a value holding an earlier placeholder keeps it")
        << 3 << odbcForm << "<HOST>;Port=<PORT>"
        << "sample;APP=$SRV$"
        << "<USER>"
        << "<PASS>"
        << "Driver=<DRV>;Server=<HOST>;Port=<PORT>;Database=sample;APP=$SRV$;UID=<USER>;"
           "PWD=$PWD$;"
        << QString();
    QTest::newRow("a placeholder in other case is left alone")
        << 3 << "Driver=<DRV>;Server=$SRV$;Port=<PORT>;APP=$srv$ $Db$ $usr$;Database=$DB$"
        << "<HOST>"
        << "sample"
        << "<USER>"
        << "<PASS>"
        << "Driver=<DRV>;Server=<HOST>;Port=<PORT>;APP=$srv$ $Db$ $usr$;Database=sample"
        << QString();
    QTest::newRow("unsupported keyword: refused before anything is sent")
        << 3 << "Provider=MSOLEDBSQL;Data Source=$SRV$;Integrated Security=SSPI;"
        << "<HOST>,<PORT>"
        << "sample"
        << "<USER>"
        << "<PASS>"
        << "Provider=MSOLEDBSQL;Data Source=<HOST>,<PORT>;Integrated Security=SSPI;"
        << "\"Integrated Security=SSPI\"";
    QTest::newRow("unknown provider: refused by name")
        << 3 << "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=$SRV$;"
        << "<HOST>"
        << ""
        << "<USER>"
        << "<PASS>"
        << "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=<HOST>;"
        << "\"Microsoft.ACE.OLEDB.12.0\"";
}

void TstOdbcLogin::login()
{
    QFETCH(int, radio);
    QFETCH(QString, templ);
    QFETCH(QString, host);
    QFETCH(QString, database);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, shown);
    QFETCH(QString, failure);
    host = expand(host);
    database = expand(database);
    user = expand(user);
    password = expand(password);
    shown = expand(shown);
    failure = expand(failure);

    QRadioButton *buttons[] = {part<QRadioButton>(*form_, "rbAdoConn1"),
                               part<QRadioButton>(*form_, "rbAdoConn2"),
                               part<QRadioButton>(*form_, "rbAdoConn3")};
    QLineEdit *templates[] = {part<QLineEdit>(*form_, "edAdoConn1"),
                              part<QLineEdit>(*form_, "edAdoConn2"),
                              part<QLineEdit>(*form_, "edAdoConn3")};
    for (QRadioButton *button : buttons) {
        // What a settings file with another selection leaves: possibly none checked.
        button->setAutoExclusive(false);
        button->setChecked(false);
    }
    if (radio > 0) {
        buttons[radio - 1]->setChecked(true);
        if (!templ.isNull()) {
            templates[radio - 1]->setText(expand(templ));
        }
    }
    part<QLineEdit>(*form_, "edAdoHost")->setText(host);
    part<QLineEdit>(*form_, "edAdoDb")->setText(database);
    part<QLineEdit>(*form_, "edAdoUsr")->setText(user);
    part<QLineEdit>(*form_, "edAdoPwd")->setText(password);
    // The connection-string login leaves these as they are.
    conn_->setPort(4321);
    conn_->setLibraryLocation(QStringLiteral("kept"));

    QString labelDuringConnect;
    bool waitCursorDuringConnect = false;
    QSignalSpy connected(conn_, &db::Connection::afterConnect);
    connect(conn_, &db::Connection::afterConnect, this, [&] {
        labelDuringConnect = lbAdoError_->text();
        waitCursorDuringConnect = sqlcursor::isSqlWait();
    });

    clickConnect();

    const QString text = lbAdoError_->text();
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    QCOMPARE(lines.first(), shown);
    QCOMPARE(conn_->protocol(), QStringLiteral("ado"));
    QCOMPARE(conn_->hostName(), host);
    QCOMPARE(conn_->user(), user);
    QCOMPARE(conn_->database(), QString(shown).replace(QStringLiteral("$PWD$"), password));
    QCOMPARE(conn_->port(), 4321);
    QCOMPARE(conn_->libraryLocation(), QStringLiteral("kept"));
    QVERIFY(!sqlcursor::isSqlWait());
    if (failure.isEmpty()) {
        QCOMPARE(text, shown);
        QCOMPARE(connected.count(), 1);
        QCOMPARE(labelDuringConnect, shown);
        QVERIFY(waitCursorDuringConnect);
        QVERIFY(conn_->connected());
        QVERIFY(pgQuery_->isEnabled());
        QVERIFY2(items().contains(QStringLiteral("customers")), qPrintable(items().join(',')));
        QVERIFY(items().contains(QStringLiteral("all_types")));
    } else {
        QVERIFY2(lines.size() >= 2, qPrintable(text));
        QVERIFY2(lines.mid(1).join(QLatin1Char('\n')).contains(failure), qPrintable(text));
        for (const QString &line : lines.mid(1)) {
            QVERIFY2(!line.trimmed().isEmpty(), qPrintable(text));
        }
        QCOMPARE(connected.count(), 0);
        QVERIFY(!conn_->connected());
        QVERIFY(!pgQuery_->isEnabled());
    }
    if (!password.isEmpty()) {
        QVERIFY(!text.contains(password));
    }
}

void TstOdbcLogin::secondLoginClosesTheFirst()
{
    part<QLineEdit>(*form_, "edAdoHost")->setText(expand(QStringLiteral("<HOST>,<PORT>")));
    part<QLineEdit>(*form_, "edAdoDb")->setText(QStringLiteral("sample"));
    part<QLineEdit>(*form_, "edAdoUsr")->setText(server_->user());
    part<QLineEdit>(*form_, "edAdoPwd")->setText(server_->password());
    clickConnect();
    QVERIFY(conn_->connected());
    int disconnects = 0;
    bool pagesOff = false;
    connect(conn_, &db::Connection::afterDisconnect, this, [&] {
        ++disconnects;
        pagesOff = !pgQuery_->isEnabled();
    });

    clickConnect();

    QCOMPARE(disconnects, 1);
    QVERIFY(pagesOff);
    QVERIFY(conn_->connected());
    QVERIFY(pgQuery_->isEnabled());
    QVERIFY(!lbAdoError_->text().contains(QStringLiteral("\r\n")));
}

void TstOdbcLogin::failedLoginKeepsTheOldList()
{
    part<QLineEdit>(*form_, "edAdoHost")->setText(expand(QStringLiteral("<HOST>,<PORT>")));
    part<QLineEdit>(*form_, "edAdoDb")->setText(QStringLiteral("sample"));
    part<QLineEdit>(*form_, "edAdoUsr")->setText(server_->user());
    part<QLineEdit>(*form_, "edAdoPwd")->setText(server_->password());
    clickConnect();
    QVERIFY(conn_->connected());
    const QStringList names = items();
    QVERIFY(!names.isEmpty());

    part<QLineEdit>(*form_, "edAdoPwd")->setText(QStringLiteral("not the password"));
    clickConnect();

    QVERIFY(lbAdoError_->text().contains(QStringLiteral("Login failed")));
    QCOMPARE(items(), names);
    QVERIFY(!pgQuery_->isEnabled());
    QVERIFY(!conn_->connected());
}

void TstOdbcLogin::catalogFailureGivesAnEmptyList()
{
    // The server drops the link in the middle of the catalog's rows: on this path the
    // list is empty and the login still counts as made.
    TestServer dropping({QStringLiteral("--close-after-rows"), QStringLiteral("2")});
    QVERIFY2(dropping.start(), qPrintable(dropping.errorString()));
    probetest::setTableNames(*form_, {QStringLiteral("from before")});
    part<QRadioButton>(*form_, "rbAdoConn3")->setChecked(true);
    part<QLineEdit>(*form_, "edAdoConn3")
        ->setText(QStringLiteral("Driver=%1;Server=%2;Port=%3;Database=sample")
                      .arg(db::odbc::freeTdsDriver(), dropping.host())
                      .arg(dropping.port()));
    part<QLineEdit>(*form_, "edAdoUsr")->setText(dropping.user());
    part<QLineEdit>(*form_, "edAdoPwd")->setText(dropping.password());

    clickConnect();

    QVERIFY2(!lbAdoError_->text().contains(QStringLiteral("\r\n")),
             qPrintable(lbAdoError_->text()));
    QCOMPARE(items(), QStringList());
    QVERIFY(pgQuery_->isEnabled());
    QVERIFY(!sqlcursor::isSqlWait());
}

void TstOdbcLogin::unicodeBothWays()
{
    part<QLineEdit>(*form_, "edAdoHost")->setText(expand(QStringLiteral("<HOST>,<PORT>")));
    part<QLineEdit>(*form_, "edAdoDb")->setText(QStringLiteral("sample"));
    part<QLineEdit>(*form_, "edAdoUsr")->setText(server_->user());
    part<QLineEdit>(*form_, "edAdoPwd")->setText(server_->password());
    clickConnect();
    QVERIFY(conn_->connected());
    QVERIFY(items().contains(QStringLiteral("Таблица")));

    const QString mixed = QStringLiteral("Привет 漢字 😀 Ünïcödé");
    {
        auto results = conn_->execute(
            QStringLiteral("insert into Таблица (id, текст) values (90002, N'%1')").arg(mixed));
        while (results->nextResult()) {
        }
    }
    auto results = conn_->execute(QStringLiteral("select текст from Таблица where id = 90002"));
    QVERIFY(results->nextResult());
    QCOMPARE(results->columns().first().name, QStringLiteral("текст"));
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toString(), mixed);
}

void TstOdbcLogin::fieldsWinOverTheString_data()
{
    // As ADO's open call lets its user and password arguments win over the string's:
    // a template with a stale password must not beat the one typed.
    QTest::addColumn<QString>("templ");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("works");
    const QString odbc = QStringLiteral("Driver=<DRV>;Server=<HOST>;Port=<PORT>;Database=sample;");
    QTest::newRow("ODBC string with a stale PWD") << odbc + "UID=<USER>;PWD=stale"
                                                  << "<USER>"
                                                  << "<PASS>" << true;
    QTest::newRow("ODBC string with a stale user and every password spelling")
        << odbc + "uid=nobody;Password=stale;pwd={stale;er};"
        << "<USER>"
        << "<PASS>" << true;
    QTest::newRow("provider string with a stale User ID and Password")
        << "Provider=SQLOLEDB;Data Source=<HOST>,<PORT>;Initial Catalog=sample;User ID=nobody;"
           "Password=stale"
        << "<USER>"
        << "<PASS>" << true;
    QTest::newRow("empty fields: the string's own user and password")
        << odbc + "UID=<USER>;PWD=<PASS>"
        << ""
        << "" << true;
    QTest::newRow("a wrong password typed beats the right one in the string")
        << odbc + "UID=<USER>;PWD=<PASS>"
        << "<USER>"
        << "wrong" << false;
}

void TstOdbcLogin::fieldsWinOverTheString()
{
    QFETCH(QString, templ);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, works);
    part<QRadioButton>(*form_, "rbAdoConn3")->setChecked(true);
    part<QLineEdit>(*form_, "edAdoConn3")->setText(expand(templ));
    part<QLineEdit>(*form_, "edAdoUsr")->setText(expand(user));
    part<QLineEdit>(*form_, "edAdoPwd")->setText(expand(password));

    clickConnect();

    QCOMPARE(conn_->connected(), works);
    if (works) {
        QVERIFY2(!lbAdoError_->text().contains(QStringLiteral("\r\n")),
                 qPrintable(lbAdoError_->text()));
    } else {
        QVERIFY2(
            lbAdoError_->text().contains(expand(QStringLiteral("Login failed for user '<USER>'."))),
            qPrintable(lbAdoError_->text()));
    }
}

void TstOdbcLogin::oddPasswords_data()
{
    // Every password the test server accepts, in the first default template and in an ODBC
    // string: it logs in, or, where no connection string can carry it, is refused before
    // anything is sent with a message naming the character.
    QTest::addColumn<int>("radio");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("refusal"); // empty: the login works
    for (const QString &password : TestServer::oddPasswords()) {
        QString refusal;
        if (password.contains(QStringLiteral("};"))) {
            refusal = QStringLiteral("\"}\" followed by \";\"");
        } else if (password.contains(QStringLiteral("DRIVER="))) {
            refusal = QStringLiteral("driver manager");
        }
        for (int radio : {1, 3}) {
            QTest::addRow("%s in %s", qPrintable(password),
                          radio == 1 ? "the provider template" : "an ODBC string")
                << radio << password << refusal;
        }
    }
}

void TstOdbcLogin::oddPasswords()
{
    QFETCH(int, radio);
    QFETCH(QString, password);
    QFETCH(QString, refusal);
    probetest::BoxAnswerer boxes;
    if (radio == 3) {
        part<QRadioButton>(*form_, "rbAdoConn3")->setChecked(true);
        part<QLineEdit>(*form_, "edAdoConn3")
            ->setText(expand(QStringLiteral(
                "Driver=<DRV>;Server=$SRV$;Port=<PORT>;Database=$DB$;UID=$USR$;PWD=$PWD$;")));
        part<QLineEdit>(*form_, "edAdoHost")->setText(server_->host());
    } else {
        part<QRadioButton>(*form_, "rbAdoConn1")->setChecked(true);
        part<QLineEdit>(*form_, "edAdoHost")->setText(expand(QStringLiteral("<HOST>,<PORT>")));
    }
    part<QLineEdit>(*form_, "edAdoDb")->setText(QStringLiteral("sample"));
    part<QLineEdit>(*form_, "edAdoUsr")->setText(server_->user());
    part<QLineEdit>(*form_, "edAdoPwd")->setText(password);
    // A refused string fails before anything is sent: no login reaches the server.
    QSignalSpy connected(conn_, &db::Connection::afterConnect);

    clickConnect();

    const QString text = lbAdoError_->text();
    if (refusal.isEmpty()) {
        QVERIFY2(conn_->connected(), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("\r\n")), qPrintable(text));
        QVERIFY(items().contains(QStringLiteral("customers")));
    } else {
        QVERIFY(!conn_->connected());
        QCOMPARE(connected.count(), 0);
        QVERIFY2(text.section(QStringLiteral("\r\n"), 1).contains(refusal), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("Login failed")), qPrintable(text));
    }
    QCOMPARE(boxes.seen().shown, 0);
    if (password.size() >= 2) {
        QVERIFY(!text.contains(password));
    }
    for (const QString &piece : piecesOf(password)) {
        QVERIFY2(!text.contains(piece), qPrintable(piece + QStringLiteral(" in ") + text));
    }
}

void TstOdbcLogin::escapeDuringTheTableListSaysSo()
{
    // Every packet of this server comes late, so the table list is still waiting for its
    // rows when the window reads the Esc queued at the end of the login.
    TestServer slow({QStringLiteral("--delay-ms"), QStringLiteral("300")});
    QVERIFY2(slow.start(), qPrintable(slow.errorString()));
    probetest::setTableNames(*form_, {QStringLiteral("from before")});
    part<QRadioButton>(*form_, "rbAdoConn3")->setChecked(true);
    const QString string = QStringLiteral("Driver=%1;Server=%2;Port=%3;Database=sample")
                               .arg(db::odbc::freeTdsDriver(), slow.host())
                               .arg(slow.port());
    part<QLineEdit>(*form_, "edAdoConn3")->setText(string);
    part<QLineEdit>(*form_, "edAdoUsr")->setText(slow.user());
    part<QLineEdit>(*form_, "edAdoPwd")->setText(slow.password());
    probetest::BoxAnswerer boxes;
    connect(conn_, &db::Connection::afterConnect, this, [this] {
        // Nothing reads the queue between here and the table list's wait.
        for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QCoreApplication::postEvent(form_.get(),
                                        new QKeyEvent(type, Qt::Key_Escape, Qt::NoModifier));
        }
    });

    clickConnect();

    QCOMPARE(lbAdoError_->text(),
             string + QStringLiteral("\r\nTable list cancelled: the list is empty."));
    QCOMPARE(items(), QStringList());
    QVERIFY(conn_->connected());
    QVERIFY(pgQuery_->isEnabled());
    QVERIFY(!sqlcursor::isSqlWait());
    QCOMPARE(boxes.seen().shown, 0);
}

QTEST_MAIN(TstOdbcLogin)
#include "tst_odbc_login.moc"
