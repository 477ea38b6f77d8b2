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
#include <QInputDevice>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using probetest::part;

// The pieces of a password between the characters a connection string reads, two letters
// or longer: none may be shown.
QStringList piecesOf(const QString &password)
{
    // Splits on any of ; = { } " ' or whitespace and drops empty pieces, so "ab;c=de f" gives
    // "ab", "c", "de" and "f", of which only "ab" and "de" are kept.
    QStringList pieces;
    for (const QString &piece :
         password.split(QRegularExpression(QStringLiteral("[;={}\"'\\s]")), Qt::SkipEmptyParts)) {
        // One-character pieces are left out because a single letter will almost surely turn up in
        // the label's text anyway, password or not.
        if (piece.size() >= 2) {
            pieces.append(piece);
        }
    }
    // An empty password, or one made only of those characters, gives an empty list, and the
    // caller's loop then checks nothing.
    return pieces;
}

// What a string asks of encryption, for the outcome against each of the server's modes.
enum class Asks { Nothing, Request, Require, Refuse, RefusedByTheTool };

// Esc on the window after a while: a login that never ends fails the case instead of
// hanging the suite.
constexpr int escapeAfterMs = 90000;

// A listener on loopback that never reads: the system completes each connection into its
// queue, and nothing ever answers it.
class SilentListener
{
public:
    // Binds to port 0 on loopback, so the system picks a free port, and getsockname then reads
    // back which one it chose.
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        // Zero-initialised, so sin_port is 0 and the port is left for the system to choose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // size is passed in to bind and written back by getsockname, so it must start as the full
        // size of the address.
        socklen_t size = sizeof address;
        // The checks run left to right and stop at the first failure, so nothing is called on a
        // descriptor that socket() did not give. On any failure port_ stays 0.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            return;
        }
        // The port comes back in network byte order; ntohs turns it into the number a connection
        // string needs.
        port_ = ntohs(address.sin_port);
    }
    // Closes only a descriptor that socket() really returned, so a failed listener is destroyed
    // without a stray close.
    ~SilentListener()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Copying is deleted so that exactly one object owns the descriptor and closes it once.
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    /// 0 when it could not listen.
    int port() const { return port_; }

private:
    // Negative when socket() failed; port_ then stays 0.
    int fd_;
    int port_ = 0;
};

} // namespace

// Every case gets a new window from init() and loses it in cleanup(), while the test server and
// the ODBC configuration are made once in initTestCase() and shared by all cases.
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
    void encryptionAskedForIsHonoured_data();
    void encryptionAskedForIsHonoured();
    void loginGivesUpAfterItsTimeout_data();
    void loginGivesUpAfterItsTimeout();
    void connectTimeoutLeavesStatementsAlone();

private:
    // Replaces the angle-bracket placeholders with the shared server's values and the driver name,
    // and leaves the $...$ placeholders for the form to fill.
    QString expand(QString text) const;
    /// Logs in through the third template with the page's user and password fields.
    void loginWith(const QString &templ, const QString &user, const QString &password);
    // The click returns only after the login has ended, so checks can follow it directly.
    void clickConnect();
    // The names the form lists as tables, read through the shared helpers.
    QStringList items() const;

    // Started once and kept for the whole run; cases needing another behaviour start a TestServer
    // of their own.
    std::unique_ptr<TestServer> server_;
    OdbcTestConfig config_;
    // Destroyed in cleanup(), which also destroys the connection and widgets the raw pointers
    // below refer to, so those pointers are only valid between init() and cleanup().
    std::unique_ptr<TForm1> form_;
    // Found by object name in init(); it belongs to the window, not to the test.
    db::Connection *conn_ = nullptr;
    QLabel *lbAdoError_ = nullptr;
    QWidget *pgQuery_ = nullptr;
};

void TstOdbcLogin::initTestCase()
{
    // The server must accept every odd password before it starts, because oddPasswords() logs in
    // with each one.
    server_ = std::make_unique<TestServer>();
    server_->acceptPasswords(TestServer::oddPasswords());
    // On failure the server's own error text is shown, and every later case is skipped.
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    // "kirpo" is the form's second default template; probe_sample a source of the test's.
    QVERIFY2(config_.install(*server_, db::odbc::freeTdsDriver(),
                             {QStringLiteral("kirpo"), QStringLiteral("probe_sample")}),
             qPrintable(config_.errorString()));
}

// A new window per case means no connection, selection or field text carries over from the case
// before.
void TstOdbcLogin::init()
{
    form_ = std::make_unique<TForm1>();
    form_->show();
    // Waits until the window is really shown, so the clicks that follow reach a visible widget.
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    conn_ = form_->findChild<db::Connection *>(QStringLiteral("conn"));
    QVERIFY(conn_ != nullptr);
    lbAdoError_ = part<QLabel>(*form_, "lbAdoError");
    pgQuery_ = part(*form_, "pgQuery");
    // Brings the Ado tab forward, so its fields and button are the ones that take part in the
    // login.
    part<QTabWidget>(*form_, "pgConn")->setCurrentWidget(part(*form_, "tabAdo"));
}

void TstOdbcLogin::cleanup()
{
    // Destroying the window also ends any open connection, since the connection belongs to it.
    form_.reset();
    // Puts the cursor back to its default, so a wait cursor left by one case cannot mislead the
    // next case's isSqlWait() checks.
    sqlcursor::setDefault();
}

// The matching is case-sensitive and each placeholder is replaced everywhere it occurs. For
// example, "<HOST>,<PORT>" becomes the server's host, a comma and its port.
QString TstOdbcLogin::expand(QString text) const
{
    text.replace(QStringLiteral("<HOST>"), server_->host());
    text.replace(QStringLiteral("<PORT>"), QString::number(server_->port()));
    text.replace(QStringLiteral("<USER>"), server_->user());
    text.replace(QStringLiteral("<PASS>"), server_->password());
    // The real password with an "x" added, which is always different from the real one.
    text.replace(QStringLiteral("<WRONG>"), server_->password() + QStringLiteral("x"));
    text.replace(QStringLiteral("<DRV>"), db::odbc::freeTdsDriver());
    return text;
}

// The radio button and the template are set together, so the third template is the one the login
// reads.
void TstOdbcLogin::loginWith(const QString &templ, const QString &user, const QString &password)
{
    part<QRadioButton>(*form_, "rbAdoConn3")->setChecked(true);
    part<QLineEdit>(*form_, "edAdoConn3")->setText(templ);
    part<QLineEdit>(*form_, "edAdoUsr")->setText(user);
    part<QLineEdit>(*form_, "edAdoPwd")->setText(password);
    // A login that never ends is stopped as the user would stop it. No timer runs inside
    // the wait, so the keys come from a thread of their own.
    std::mutex mutex;
    // The flag and the condition variable are shared with the thread below and read or written
    // only under the mutex.
    std::condition_variable ended;
    bool done = false;
    // The target and the keyboard are taken on this thread before the thread starts, so the thread
    // never touches form_ itself.
    std::thread escape([&, target = form_.get(), keyboard = QInputDevice::primaryKeyboard()] {
        std::unique_lock lock(mutex);
        // The predicate makes the wait end at once if done is already true, and it guards against
        // spurious wakeups. If the flag is set in time, no key is sent.
        if (ended.wait_for(lock, std::chrono::milliseconds(escapeAfterMs), [&] { return done; })) {
            return;
        }
        // A press followed by a release, as a real key gives. postEvent may be called from any
        // thread, and the event loop deletes each event once delivered.
        for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QCoreApplication::postEvent(target,
                                        new QKeyEvent(type, Qt::Key_Escape, Qt::NoModifier, 0, 0, 0,
                                                      QString(), false, 1, keyboard));
        }
    });
    // Blocks until the login has ended; a login that hangs is ended only by the Esc above.
    clickConnect();
    {
        // The flag is set under the lock, so the waiting thread cannot miss it between testing the
        // predicate and going to sleep.
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_one();
    // The thread must be joined before it returns, since it refers to mutex, ended and done, which
    // live on this function's stack.
    escape.join();
}

void TstOdbcLogin::clickConnect()
{
    // The login runs inside this synchronous click, so the label and the connection hold their
    // final state when it returns.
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
    // Each row sets the fields and the template, then states the label's first line and, for a
    // failing row, text its message must contain.
    QTest::addColumn<QString>("templ");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("shown");   // the label's first line
    QTest::addColumn<QString>("failure"); // empty: the login works; else in the message

    // The $SRV$, $DB$, $USR$ and $PWD$ placeholders are filled by the form from its host,
    // database, user and password fields.
    const QString odbcForm =
        QStringLiteral("Driver=<DRV>;Server=$SRV$;Database=$DB$;UID=$USR$;PWD=$PWD$;");
    // The label keeps $PWD$ in place of the password, so the password itself is never shown.
    const QString shownOdbc = QStringLiteral(
        "Driver=<DRV>;Server=<HOST>;Port=<PORT>;Database=sample;UID=<USER>;PWD=$PWD$;");

    // Checking the first button keeps the form's own provider template, whose keywords the login
    // maps onto the driver's; host and port go in the host field as "host,port".
    QTest::newRow("first default template, through the keyword mapping")
        << 1 << QString() << "<HOST>,<PORT>"
        << "sample"
        << "<USER>"
        << "<PASS>"
        << "Provider=MSOLEDBSQL.1;Data Source=<HOST>,<PORT>;Initial Catalog=sample;"
           "User ID=<USER>;PWD=$PWD$;"
        << QString();
    // Everything else comes from the DSN that initTestCase() installs, so the host field may hold
    // any text and the database may be empty.
    QTest::newRow("second default template: a DSN, user and password as arguments")
        << 2 << QString() << "host field unused"
        << ""
        << "<USER>"
        << "<PASS>"
        << "Dsn=kirpo" << QString();
    // Here the port is part of the template, and the host field holds the host alone.
    QTest::newRow("ODBC form with every keyword")
        << 3 << "Driver=<DRV>;Server=$SRV$;Port=<PORT>;Database=$DB$;UID=$USR$;PWD=$PWD$;"
        << "<HOST>"
        << "sample"
        << "<USER>"
        << "<PASS>" << shownOdbc << QString();
    // The driver is named by its entry in odbcinst.ini, written in braces, instead of by its
    // library.
    QTest::newRow("ODBC form naming the driver registered in odbcinst.ini")
        << 3 << "Driver={FreeTDS probe test};Server=$SRV$;Port=<PORT>;Database=$DB$"
        << "<HOST>"
        << "sample"
        << "<USER>"
        << "<PASS>"
        << "Driver={FreeTDS probe test};Server=<HOST>;Port=<PORT>;Database=sample" << QString();
    // The DSN supplies the server, and the string adds only the database.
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
    // With no button checked the string is empty, and the message is expected to contain the
    // driver manager's "Data source name not found".
    QTest::newRow("no radio button checked: an empty string") << 0 << QString() << "<HOST>"
                                                              << "sample"
                                                              << "<USER>"
                                                              << "<PASS>"
                                                              << ""
                                                              << "Data source name not found";
    // The label's first line is the same as in the first row; only the server's refusal follows
    // it.
    QTest::newRow("wrong password: the driver's words")
        << 1 << QString() << "<HOST>,<PORT>"
        << "sample"
        << "<USER>"
        << "<WRONG>"
        << "Provider=MSOLEDBSQL.1;Data Source=<HOST>,<PORT>;Initial Catalog=sample;"
           "User ID=<USER>;PWD=$PWD$;"
        << "Login failed for user '<USER>'.";
    // The host field itself holds "$USR$", which still gets filled, so $USR$ must be filled after
    // $SRV$.
    QTest::newRow("a value holding a later placeholder has it replaced")
        << 3 << odbcForm << "<HOST>;Port=<PORT>;APP=$USR$"
        << "sample"
        << "<USER>"
        << "<PASS>"
        << "Driver=<DRV>;Server=<HOST>;Port=<PORT>;APP=<USER>;Database=sample;UID=<USER>;"
           "PWD=$PWD$;"
        << QString();
    // The database field holds "$SRV$", which stays in the result, so $SRV$ must be filled before
    // $DB$.
    QTest::newRow("a value holding an earlier placeholder keeps it")
        << 3 << odbcForm << "<HOST>;Port=<PORT>"
        << "sample;APP=$SRV$"
        << "<USER>"
        << "<PASS>"
        << "Driver=<DRV>;Server=<HOST>;Port=<PORT>;Database=sample;APP=$SRV$;UID=<USER>;"
           "PWD=$PWD$;"
        << QString();
    // Only upper-case placeholders are filled: $srv$, $Db$ and $usr$ stay as typed.
    QTest::newRow("a placeholder in other case is left alone")
        << 3 << "Driver=<DRV>;Server=$SRV$;Port=<PORT>;APP=$srv$ $Db$ $usr$;Database=$DB$"
        << "<HOST>"
        << "sample"
        << "<USER>"
        << "<PASS>"
        << "Driver=<DRV>;Server=<HOST>;Port=<PORT>;APP=$srv$ $Db$ $usr$;Database=sample"
        << QString();
    // The refusal must quote the keyword and its value, as in "Integrated Security=SSPI".
    QTest::newRow("unsupported keyword: refused before anything is sent")
        << 3 << "Provider=MSOLEDBSQL;Data Source=$SRV$;Integrated Security=SSPI;"
        << "<HOST>,<PORT>"
        << "sample"
        << "<USER>"
        << "<PASS>"
        << "Provider=MSOLEDBSQL;Data Source=<HOST>,<PORT>;Integrated Security=SSPI;"
        << "\"Integrated Security=SSPI\"";
    // The message must quote the provider's name.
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
    // Each field is expanded separately, so the expected values are compared with the very text
    // put into the fields.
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
    // With auto-exclusive on, the checked button cannot be unchecked, so it is turned off first to
    // allow the "none checked" row.
    for (QRadioButton *button : buttons) {
        // What a settings file with another selection leaves: possibly none checked.
        button->setAutoExclusive(false);
        button->setChecked(false);
    }
    if (radio > 0) {
        // Rows number the buttons 1 to 3, while the arrays start at 0.
        buttons[radio - 1]->setChecked(true);
        // A null templ keeps the form's default, whereas an empty one would clear the template.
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
    // Counts how many times afterConnect fires; a failing login must not fire it at all.
    QSignalSpy connected(conn_, &db::Connection::afterConnect);
    // Records the label and the wait cursor at the moment the connection is made, which shows that
    // the string is already in the label and the wait cursor is on while the login goes on.
    connect(conn_, &db::Connection::afterConnect, this, [&] {
        labelDuringConnect = lbAdoError_->text();
        waitCursorDuringConnect = sqlcursor::isSqlWait();
    });

    clickConnect();

    const QString text = lbAdoError_->text();
    // The label puts the string on its first line and any message on the lines after it, separated
    // by CRLF.
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    QCOMPARE(lines.first(), shown);
    QCOMPARE(conn_->protocol(), QStringLiteral("ado"));
    QCOMPARE(conn_->hostName(), host);
    QCOMPARE(conn_->user(), user);
    // database() holds the full string with the real password in place of $PWD$. For example,
    // "...PWD=$PWD$;" becomes "...PWD=" followed by the password and ";". For the DSN row it stays
    // "Dsn=kirpo".
    QCOMPARE(conn_->database(), QString(shown).replace(QStringLiteral("$PWD$"), password));
    QCOMPARE(conn_->port(), 4321);
    QCOMPARE(conn_->libraryLocation(), QStringLiteral("kept"));
    // The wait cursor must be off again whether the login worked or failed.
    QVERIFY(!sqlcursor::isSqlWait());
    if (failure.isEmpty()) {
        // On success the label is the string alone, with no second line.
        QCOMPARE(text, shown);
        QCOMPARE(connected.count(), 1);
        QCOMPARE(labelDuringConnect, shown);
        QVERIFY(waitCursorDuringConnect);
        QVERIFY(conn_->connected());
        QVERIFY(pgQuery_->isEnabled());
        QVERIFY2(items().contains(QStringLiteral("customers")), qPrintable(items().join(',')));
        QVERIFY(items().contains(QStringLiteral("all_types")));
    } else {
        // A failure must add at least one line, every added line must hold some text, and together
        // they must contain the expected words.
        QVERIFY2(lines.size() >= 2, qPrintable(text));
        QVERIFY2(lines.mid(1).join(QLatin1Char('\n')).contains(failure), qPrintable(text));
        for (const QString &line : lines.mid(1)) {
            QVERIFY2(!line.trimmed().isEmpty(), qPrintable(text));
        }
        QCOMPARE(connected.count(), 0);
        QVERIFY(!conn_->connected());
        QVERIFY(!pgQuery_->isEnabled());
    }
    // Skipped for an empty password, because every text contains the empty string.
    if (!password.isEmpty()) {
        QVERIFY(!text.contains(password));
    }
}

// No radio button is touched, so the form's checked default template is used with these fields,
// and the same login is then made twice.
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
    // Connected after the first login, so it counts only the disconnect caused by the second click
    // and records whether the query page was already off by then.
    connect(conn_, &db::Connection::afterDisconnect, this, [&] {
        ++disconnects;
        pagesOff = !pgQuery_->isEnabled();
    });

    clickConnect();

    QCOMPARE(disconnects, 1);
    QVERIFY(pagesOff);
    QVERIFY(conn_->connected());
    QVERIFY(pgQuery_->isEnabled());
    // The second login succeeds, so no message follows the string.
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

    // The first login's list is read before this point, so the comparison below shows the failing
    // login left it untouched.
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
    // A name put in the list beforehand, so it can be seen that the failed catalog empties the
    // list instead of keeping the old one.
    probetest::setTableNames(*form_, {QStringLiteral("from before")});
    part<QRadioButton>(*form_, "rbAdoConn3")->setChecked(true);
    // The first arg() fills %1 and %2 with the two strings; the second fills %3 with the port.
    part<QLineEdit>(*form_, "edAdoConn3")
        ->setText(QStringLiteral("Driver=%1;Server=%2;Port=%3;Database=sample")
                      .arg(db::odbc::freeTdsDriver(), dropping.host())
                      .arg(dropping.port()));
    part<QLineEdit>(*form_, "edAdoUsr")->setText(dropping.user());
    part<QLineEdit>(*form_, "edAdoPwd")->setText(dropping.password());

    clickConnect();

    // No error line follows, although the catalog failed part way through its rows.
    QVERIFY2(!lbAdoError_->text().contains(QStringLiteral("\r\n")),
             qPrintable(lbAdoError_->text()));
    // Empty, so "from before" has been removed.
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

    // Cyrillic, CJK, a character outside the Basic Multilingual Plane and Latin letters with
    // accents, all in one value.
    const QString mixed = QStringLiteral("Привет 漢字 😀 Ünïcödé");
    {
        // The N'' literal makes the server treat the text as Unicode, and the table and column
        // names are Cyrillic as well.
        auto results = conn_->execute(
            QStringLiteral("insert into Таблица (id, текст) values (90002, N'%1')").arg(mixed));
        // Reads every result of the insert, so it has fully run before the select below is sent.
        while (results->nextResult()) {
        }
    }
    auto results = conn_->execute(QStringLiteral("select текст from Таблица where id = 90002"));
    QVERIFY(results->nextResult());
    // The column's Cyrillic name must come back as well as the value.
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
    // Only the password in the string is stale; the user in the string and in the field is the
    // same.
    QTest::newRow("ODBC string with a stale PWD") << odbc + "UID=<USER>;PWD=stale"
                                                  << "<USER>"
                                                  << "<PASS>" << true;
    // All three spellings of the password and a user in lower case must give way to the fields;
    // {stale;er} also holds a semicolon inside its braces.
    QTest::newRow("ODBC string with a stale user and every password spelling")
        << odbc + "uid=nobody;Password=stale;pwd={stale;er};"
        << "<USER>"
        << "<PASS>" << true;
    QTest::newRow("provider string with a stale User ID and Password")
        << "Provider=SQLOLEDB;Data Source=<HOST>,<PORT>;Initial Catalog=sample;User ID=nobody;"
           "Password=stale"
        << "<USER>"
        << "<PASS>" << true;
    // With both fields empty, nothing overrides the string, so its own user and password are used.
    QTest::newRow("empty fields: the string's own user and password")
        << odbc + "UID=<USER>;PWD=<PASS>"
        << ""
        << "" << true;
    // The right password in the string loses to the wrong one typed, so the login fails.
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

    // The label must show no message on success, and the server's refusal for the user on failure.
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
    // Two rows per password: one in the first default template and one in an ODBC string.
    for (const QString &password : TestServer::oddPasswords()) {
        QString refusal;
        // For these passwords the expected refusal names the characters that no string can carry.
        if (password.contains(QStringLiteral("};"))) {
            refusal = QStringLiteral("\"}\" followed by \";\"");
        } else if (password.contains(QStringLiteral("DRIVER="))) {
            refusal = QStringLiteral("driver manager");
        }
        for (int radio : {1, 3}) {
            // The password is part of the row name, so a failing row shows which one it was.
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
    // Created before the click, so its count of shown boxes can be checked at the end: neither
    // outcome may pop up a box.
    probetest::BoxAnswerer boxes;
    if (radio == 3) {
        part<QRadioButton>(*form_, "rbAdoConn3")->setChecked(true);
        part<QLineEdit>(*form_, "edAdoConn3")
            ->setText(expand(QStringLiteral(
                "Driver=<DRV>;Server=$SRV$;Port=<PORT>;Database=$DB$;UID=$USR$;PWD=$PWD$;")));
        // The ODBC string carries its own Port, so the host field holds only the host; the
        // provider template wants "host,port" instead.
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
        // Everything after the first CRLF is the message, which must contain the expected refusal.
        QVERIFY2(text.section(QStringLiteral("\r\n"), 1).contains(refusal), qPrintable(text));
        // The refusal must come from the string's own checks, not from the server's login failure.
        QVERIFY2(!text.contains(QStringLiteral("Login failed")), qPrintable(text));
    }
    QCOMPARE(boxes.seen().shown, 0);
    // The whole password, then its pieces of two characters or more, must all be missing from the
    // label.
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
    // Seeded so that an emptied list can be told apart from one that was never filled.
    probetest::setTableNames(*form_, {QStringLiteral("from before")});
    part<QRadioButton>(*form_, "rbAdoConn3")->setChecked(true);
    const QString string = QStringLiteral("Driver=%1;Server=%2;Port=%3;Database=sample")
                               .arg(db::odbc::freeTdsDriver(), slow.host())
                               .arg(slow.port());
    part<QLineEdit>(*form_, "edAdoConn3")->setText(string);
    part<QLineEdit>(*form_, "edAdoUsr")->setText(slow.user());
    part<QLineEdit>(*form_, "edAdoPwd")->setText(slow.password());
    probetest::BoxAnswerer boxes;
    // Posted when the connection is made, so the Esc waits in the queue until the table list's
    // wait reads it.
    connect(conn_, &db::Connection::afterConnect, this, [this] {
        // Nothing reads the queue between here and the table list's wait.
        for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QCoreApplication::postEvent(form_.get(),
                                        new QKeyEvent(type, Qt::Key_Escape, Qt::NoModifier));
        }
    });

    clickConnect();

    // The exact text: the string on the first line and the cancellation notice on the second.
    QCOMPARE(lbAdoError_->text(),
             string + QStringLiteral("\r\nTable list cancelled: the list is empty."));
    QCOMPARE(items(), QStringList());
    // The cancelled list does not undo the login: it stays connected and the query page stays on.
    QVERIFY(conn_->connected());
    QVERIFY(pgQuery_->isEnabled());
    QVERIFY(!sqlcursor::isSqlWait());
    QCOMPARE(boxes.seen().shown, 0);
}

void TstOdbcLogin::encryptionAskedForIsHonoured_data()
{
    // Each string against each of the server's modes: what the user sees, and whether the
    // session is encrypted after its login (the server's encrypt_option).
    QTest::addColumn<QString>("templ");     // <HOST>, <PORT>: the row's server
    QTest::addColumn<QString>("mode");      // the server's --encryption
    QTest::addColumn<QString>("encrypted"); // TRUE or FALSE; empty: the login fails
    QTest::addColumn<QStringList>("words"); // in the failure's text

    const QString odbc = QStringLiteral(
        "Driver=<DRV>;Server=<HOST>;Port=<PORT>;Database=sample;UID=$USR$;PWD=$PWD$;");
    const QString provider =
        QStringLiteral("Provider=MSOLEDBSQL;Data Source=<HOST>,<PORT>;Initial Catalog=sample;"
                       "User ID=$USR$;Password=$PWD$;");
    const QString provider19 =
        QStringLiteral("Provider=MSOLEDBSQL19;Data Source=<HOST>,<PORT>;Initial Catalog=sample;"
                       "User ID=$USR$;Password=$PWD$;");
    const QString trusted = QStringLiteral("TrustServerCertificate=yes;");
    // refusal holds the words expected when the string itself is refused; source names what asked,
    // as the messages quote it.
    struct Case
    {
        const char *name;
        QString templ;
        Asks asks;
        QString source; // what asks, as the messages name it
        QStringList refusal = {};
    };
    // Sixteen cases, each run against three server modes, giving 48 rows.
    const QList<Case> cases{
        {"no word of it", odbc, Asks::Nothing, {}},
        {"Encrypt=yes", odbc + "Encrypt=yes;" + trusted, Asks::Require, "Encrypt=yes"},
        {"Encrypt=Mandatory", odbc + "Encrypt=Mandatory;" + trusted, Asks::Require,
         "Encrypt=Mandatory"},
        {"Encrypt=true", odbc + "Encrypt=true;" + trusted, Asks::Require, "Encrypt=true"},
        {"Encrypt=no", odbc + "Encrypt=no;", Asks::Request, "Encrypt=no"},
        {"Encrypt=optional", odbc + "Encrypt=optional;", Asks::Request, "Encrypt=optional"},
        {"the driver's Encryption=require", odbc + "Encryption=require;", Asks::Require,
         "Encryption=require"},
        {"the driver's Encryption=request", odbc + "Encryption=request;", Asks::Request,
         "Encryption=request"},
        {"the driver's Encryption=off", odbc + "Encryption=off;", Asks::Refuse, "Encryption=off"},
        {"Encrypt=strict",
         odbc + "Encrypt=strict;" + trusted,
         Asks::RefusedByTheTool,
         {},
         {"\"Encrypt=strict\"", "TDS 8"}},
        {"Encrypt=yes with the certificate to be checked",
         odbc + "Encrypt=yes;",
         Asks::RefusedByTheTool,
         {},
         {"(Encrypt=yes without TrustServerCertificate=yes)"}},
        {"provider, Encrypt=yes", provider + "Encrypt=yes;" + trusted, Asks::Require,
         "Encrypt=yes"},
        {"provider, Encrypt=no", provider + "Encrypt=no;", Asks::Request, "Encrypt=no"},
        {"provider 19 by default", provider19 + trusted, Asks::Require,
         "MSOLEDBSQL19's default, mandatory encryption"},
        {"provider 19 with the certificate to be checked",
         provider19,
         Asks::RefusedByTheTool,
         {},
         {"(MSOLEDBSQL19's default, mandatory encryption without TrustServerCertificate=yes)"}},
        {"provider, Encrypt=strict",
         provider + "Encrypt=strict;" + trusted,
         Asks::RefusedByTheTool,
         {},
         {"\"Encrypt=strict\"", "TDS 8"}},
    };
    // The driver's failure text expected when the server will not go along with what the string
    // asks.
    const QString notAnswered = QStringLiteral("Adaptive Server connection failed");
    for (const Case &c : cases) {
        // The three modes of the test server's --encryption option.
        for (const char *mode : {"off", "required", "not-supported"}) {
            const QString m = QString::fromLatin1(mode);
            QString encrypted;
            QStringList words = c.refusal;
            // Expected outcomes by what the string asks: Require fails only against not-supported,
            // otherwise giving TRUE; Refuse fails only against required, otherwise giving FALSE;
            // Nothing and Request give TRUE only against required and FALSE otherwise; a refused
            // string fails whatever the mode, with its own words. For example, Encryption=off
            // against required expects the two words and no encrypted value.
            switch (c.asks) {
            // encrypted stays empty, so the row expects a failure with the case's refusal words.
            case Asks::RefusedByTheTool:
                break;
            case Asks::Require:
                if (m == QLatin1String("not-supported")) {
                    words = {notAnswered,
                             QStringLiteral("This login requires encryption (%1)").arg(c.source)};
                } else {
                    encrypted = QStringLiteral("TRUE");
                }
                break;
            case Asks::Refuse:
                if (m == QLatin1String("required")) {
                    words = {notAnswered,
                             QStringLiteral("This login refuses encryption (%1)").arg(c.source)};
                } else {
                    encrypted = QStringLiteral("FALSE");
                }
                break;
            case Asks::Nothing:
            case Asks::Request:
                encrypted = m == QLatin1String("required") ? QStringLiteral("TRUE")
                                                           : QStringLiteral("FALSE");
                break;
            }
            // The row's name combines the case and the mode, so each of the 48 rows has its own
            // name.
            QTest::addRow("%s, server %s", c.name, mode) << c.templ << m << encrypted << words;
        }
    }
}

void TstOdbcLogin::encryptionAskedForIsHonoured()
{
    QFETCH(QString, templ);
    QFETCH(QString, mode);
    QFETCH(QString, encrypted);
    QFETCH(QStringList, words);

    // A server for this row alone, started in the row's encryption mode.
    TestServer server({QStringLiteral("--encryption"), mode});
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    // Filled with this row's server before expand(), which would otherwise put the shared server's
    // host and port in their place.
    templ.replace(QStringLiteral("<HOST>"), server.host());
    templ.replace(QStringLiteral("<PORT>"), QString::number(server.port()));
    templ = expand(templ);
    // loginWith() puts the string in the third template and types the user and password into the
    // fields.
    loginWith(templ, server.user(), server.password());

    const QString text = lbAdoError_->text();
    // The password must be missing from the label whether the login worked or failed.
    QVERIFY2(!text.contains(server.password()), qPrintable(text));
    QVERIFY(!sqlcursor::isSqlWait());
    if (encrypted.isEmpty()) {
        QVERIFY2(!conn_->connected(), qPrintable(text));
        QVERIFY(!pgQuery_->isEnabled());
        // Everything after the first CRLF is the message, and every expected word must be in it.
        const QString message = text.section(QStringLiteral("\r\n"), 1);
        for (const QString &word : words) {
            QVERIFY2(message.contains(word), qPrintable(text));
        }
        return;
    }
    QVERIFY2(conn_->connected(), qPrintable(text));
    // The server reports whether this session is encrypted, as TRUE or FALSE.
    auto results = conn_->execute(QStringLiteral("select connectionproperty('encrypt_option')"));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toString(), encrypted);
}

void TstOdbcLogin::loginGivesUpAfterItsTimeout_data()
{
    // A server that takes the connection and never answers, in two ways: nothing at all
    // (a listener that never reads), and no answer to the login itself (the test server's
    // --stall-login, after its PRELOGIN reply). The window is back with a message, and the
    // next login works.
    QTest::addColumn<bool>("silent");   // else the stalled login
    // The listener's host and port are put in its place before the login.
    QTest::addColumn<QString>("templ"); // <HOST>, <PORT>: the row's listener
    QTest::addColumn<QString>("words");

    const QString odbc = QStringLiteral("Driver=<DRV>;Server=<HOST>;Port=<PORT>;Database=sample;");
    const QString provider = QStringLiteral("Provider=SQLOLEDB;Data Source=<HOST>,<PORT>;");
    // The driver's own words where it ends the login itself.
    const QString expired = QStringLiteral("Timeout expired");
    QTest::newRow("stalled login, the provider string's Connect Timeout")
        << false << provider + "Connect Timeout=2" << expired;
    QTest::newRow("stalled login, the ODBC string's LoginTimeout")
        << false << odbc + "LoginTimeout=2" << expired;
    QTest::newRow("stalled login, the FreeTDS driver's own Timeout")
        << false << odbc + "Timeout=2" << expired;
    // The string gives no timeout, so the driver's or the login's default applies.
    QTest::newRow("stalled login, ADO's default") << false << odbc << expired;
    // FreeTDS 1.3 does not end this one itself (its second try, at TDS 5.0, ends in a
    // logout that waits again and again): the window gives it up.
    QTest::newRow("silent listener, the string's Connect Timeout")
        << true << odbc + "Connect Timeout=2"
        << "The server did not answer the login within 2 seconds";
    // Without a Connect Timeout the window waits 15 seconds, as its message states.
    QTest::newRow("silent listener, ADO's default")
        << true << provider << "The server did not answer the login within 15 seconds";
}

void TstOdbcLogin::loginGivesUpAfterItsTimeout()
{
    QFETCH(bool, silent);
    QFETCH(QString, templ);
    QFETCH(QString, words);

    // Constructed for every row but started only for the stalled rows; silent rows use the
    // listener instead.
    TestServer stalling({QStringLiteral("--stall-login")});
    std::unique_ptr<SilentListener> listener;
    int port = 0;
    if (silent) {
        listener = std::make_unique<SilentListener>();
        port = listener->port();
        // A port of 0 means the listener could not listen, and the row fails here.
        QVERIFY(port != 0);
    } else {
        QVERIFY2(stalling.start(), qPrintable(stalling.errorString()));
        port = stalling.port();
    }
    // Both kinds of listener are reached at the shared server's host, with this row's port.
    templ.replace(QStringLiteral("<HOST>"), server_->host());
    templ.replace(QStringLiteral("<PORT>"), QString::number(port));
    // expand() fills <DRV> and any placeholders still left.
    loginWith(expand(templ), server_->user(), server_->password());

    const QString text = lbAdoError_->text();
    QVERIFY2(text.section(QStringLiteral("\r\n"), 1).contains(words), qPrintable(text));
    QVERIFY(!conn_->connected());
    QVERIFY(!pgQuery_->isEnabled());
    QVERIFY(!sqlcursor::isSqlWait());

    // The window works after it: a login to a server that answers.
    loginWith(expand(QStringLiteral("Driver=<DRV>;Server=<HOST>;Port=<PORT>;Database=sample")),
              server_->user(), server_->password());
    QVERIFY2(conn_->connected(), qPrintable(lbAdoError_->text()));
    QVERIFY(pgQuery_->isEnabled());
    QVERIFY(items().contains(QStringLiteral("customers")));
}

void TstOdbcLogin::connectTimeoutLeavesStatementsAlone()
{
    // ADO's Connect Timeout is the login's wait only: a statement that runs longer than it
    // still ends with its rows.
    loginWith(expand(QStringLiteral("Provider=SQLOLEDB;Data Source=<HOST>,<PORT>;"
                                    "Initial Catalog=sample;Connect Timeout=1")),
              server_->user(), server_->password());
    QVERIFY2(conn_->connected(), qPrintable(lbAdoError_->text()));
    try {
        // The statement waits 3 seconds, longer than the Connect Timeout of 1, before it returns a
        // row.
        auto results = conn_->execute(QStringLiteral("waitfor delay '00:00:03'; select 1 as one"));
        // Results without columns, such as the wait's, are skipped until the select's result set
        // comes.
        while (results->columns().isEmpty()) {
            QVERIFY(results->nextResult());
        }
        QVERIFY(results->nextRow());
        QCOMPARE(results->value(0).toInt(), 1);
    } catch (const db::DbError &e) {
        QFAIL(qPrintable(e.message()));
    }
}

QTEST_MAIN(TstOdbcLogin)
#include "tst_odbc_login.moc"
