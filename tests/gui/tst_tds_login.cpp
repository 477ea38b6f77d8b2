// The "FreeTDS" page's login, driven through the real window over the real DB-Library
// against the project's own test server.

#include "app/unit1.h"
#include "connection/login.h"
#include "db/connection.h"
#include "db/db_error.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/test_server.h"
#include "ui/sql_cursor.h"
#include "ui/table_list.h"

#include <QCollator>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// A login that never returns would hang the whole run; this ends the process instead,
// long after any login time-out could have fired.
class HangGuard
{
public:
    // Starts the watcher thread at once. It waits on done_ for up to `seconds`, and the over_
    // predicate covers both spurious wakeups and a notify that arrives before the wait begins. If
    // the time runs out with over_ still false, it prints `what` and aborts the whole process,
    // because a test slot blocked inside a call cannot be stopped from another thread. The thread
    // reads `what` later, so the caller's text must outlive the guard; string literals do.
    explicit HangGuard(int seconds, const char *what)
        : thread_([this, seconds, what] {
              std::unique_lock lock(mutex_);
              // wait_for with a predicate returns false only when the time ran out and over_ was
              // still false, so a guard ended in time never aborts.
              if (!done_.wait_for(lock, std::chrono::seconds(seconds), [this] { return over_; })) {
                  std::fprintf(stderr, "%s did not return within %d s\n", what, seconds);
                  std::abort();
              }
          })
    {
    }
    // Setting over_ under the lock makes the watcher see it whether it is already waiting or has
    // not yet locked. Joining here means the watch ends exactly when the guarded scope closes, for
    // example when clickConnect returns.
    ~HangGuard()
    {
        {
            std::lock_guard lock(mutex_);
            over_ = true;
        }
        // Notified after the lock is released, so the woken watcher can take the mutex at once.
        done_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool over_ = false;
    // Declared last so that mutex_, done_ and over_ are built before the constructor starts the
    // thread, and are destroyed only after the destructor has joined it.
    std::thread thread_;
};

// Builds the exact label text expected when the library text names nothing that can be found.
// libraryTextsThatFail compares the label to this whole string, so its wording must match the
// program's message character for character, including the "\n\r" pair.
QString noLibraryText(const QString &text)
{
    return QStringLiteral("None of the dynamic libraries can be found or is not loadable: ") +
           text +
           QStringLiteral(" !\n\rUse TZConnection.LibraryLocation if the location is invalid.");
}

// Builds the exact label text expected when the named file exists but does not load as a library,
// such as the text files created in initTestCase.
QString unloadableText(const QString &text)
{
    return QStringLiteral("Client-Library ") + text +
           QStringLiteral(" found but could not be loaded. Check compile-target and library "
                          "compatibility!");
}

// Reads this process's own memory map and reports whether any mapped path contains "libsybdb". If
// the map cannot be opened it answers false.
bool sybdbMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libsybdb");
}

QString systemSybdb()
{
    // Checks these folders in this order and returns the first libsybdb.so.5 that exists, or an
    // empty string. Callers drop the rows and the link that need a real path when it is empty.
    for (const char *dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64",
                            "/usr/lib", "/usr/local/lib"}) {
        const QString path = QString::fromLatin1(dir) + QStringLiteral("/libsybdb.so.5");
        if (QFile::exists(path)) {
            return path;
        }
    }
    return {};
}

} // namespace

// Test slots share one TestServer and one temporary folder for the whole run. init and cleanup
// build and destroy a fresh main window around each slot, so no window or connection state passes
// from one slot to the next.
class TstTdsLogin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void programStartsWithoutTheLibrary();
    void loginWorks();
    void oddPasswordsLogIn_data();
    void oddPasswordsLogIn();
    void tableListSortsCaseInsensitively();
    void wrongPassword();
    void unknownDatabase();
    void libraryTextsThatLoad_data();
    void libraryTextsThatLoad();
    void libraryTextsThatFail_data();
    void libraryTextsThatFail();
    void libraryWithoutDbLibFunctions();
    void portAndInstanceRules_data();
    void portAndInstanceRules();
    void secondLoginClosesTheFirst();
    void pageSwitchDisconnects();
    void failedLoginKeepsTheOldList();
    void stalledLoginEndsWithAnError();
    void tableListFailureReachesTheCaller();
    void unicodeNamesAndData();

private:
    // Fills the five login fields from the given server; the database defaults to "sample", and
    // the library field is left as the new form set it.
    void fill(const TestServer &server, const QString &database = QStringLiteral("sample"));
    void clickConnect();
    QStringList items() const;
    bool isSortedForUser(const QStringList &names) const;

    // Started once in initTestCase with the odd passwords accepted, and shared by every slot that
    // does not start its own server.
    std::unique_ptr<TestServer> server_;
    // Holds notalib.so, sub/notalib.so and, when a system library exists, the link
    // lib/libsybdb.so.5; the library-text slots make it the current folder.
    QTemporaryDir files_;
    QString startFolder_;
    // Starts true, so programStartsWithoutTheLibrary passes only if initTestCase really measured a
    // process without the library.
    bool mappedAtStart_ = true;
    std::unique_ptr<TForm1> form_;
    // The pointers below point at children of form_. init fetches them again each time, and they
    // are stale once cleanup resets form_.
    db::Connection *conn_ = nullptr;
    QTabWidget *pgConn_ = nullptr;
    QWidget *tabTds_ = nullptr;
    QWidget *tabAdo_ = nullptr;
    QWidget *pgQuery_ = nullptr;
    ui::TableList *lstTable_ = nullptr;
    QPushButton *btnTblShow_ = nullptr;
    QPushButton *btnTdsConn_ = nullptr;
    QLabel *lbTdsError_ = nullptr;
    QLineEdit *edTdsHost_ = nullptr;
    QLineEdit *edTdsPort_ = nullptr;
    QLineEdit *edTdsDb_ = nullptr;
    QLineEdit *edTdsUsr_ = nullptr;
    QLineEdit *edTdsPwd_ = nullptr;
    QLineEdit *edTdsLib_ = nullptr;
};

void TstTdsLogin::initTestCase()
{
    // Before anything in this process has logged in.
    mappedAtStart_ = sybdbMapped();
    // Recorded so that cleanup can undo the QDir::setCurrent calls made by the library-text slots.
    startFolder_ = QDir::currentPath();

    server_ = std::make_unique<TestServer>();
    // Must come before start so that the server already accepts every odd password when
    // oddPasswordsLogIn runs.
    server_->acceptPasswords(TestServer::oddPasswords());
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));

    QVERIFY(files_.isValid());
    QDir(files_.path()).mkpath(QStringLiteral("sub"));
    QDir(files_.path()).mkpath(QStringLiteral("lib"));
    // Plain text files give the "file exists but is no shared object" cases, both in the folder
    // itself and in sub/.
    for (const QString &name : {QStringLiteral("notalib.so"), QStringLiteral("sub/notalib.so")}) {
        QFile file(files_.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("this is text, not a shared object\n");
    }
    const QString real = systemSybdb();
    if (!real.isEmpty()) {
        // The link lets the relative text "lib/libsybdb.so.5" resolve once the current folder is
        // files_. Without a system library there is no link, and the matching data row is never
        // added.
        QVERIFY(QFile::link(real, files_.filePath(QStringLiteral("lib/libsybdb.so.5"))));
    }
}

void TstTdsLogin::init()
{
    // The window must be exposed before the slots click it. Every widget is then found by object
    // name, and the single QVERIFY makes a renamed widget fail here rather than crash later on a
    // null pointer.
    form_ = std::make_unique<TForm1>();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    conn_ = form_->findChild<db::Connection *>(QStringLiteral("conn"));
    pgConn_ = form_->findChild<QTabWidget *>(QStringLiteral("pgConn"));
    tabTds_ = form_->findChild<QWidget *>(QStringLiteral("tabTds"));
    tabAdo_ = form_->findChild<QWidget *>(QStringLiteral("tabAdo"));
    pgQuery_ = form_->findChild<QWidget *>(QStringLiteral("pgQuery"));
    lstTable_ = form_->findChild<ui::TableList *>(QStringLiteral("lstTable"));
    btnTblShow_ = form_->findChild<QPushButton *>(QStringLiteral("btnTblShow"));
    btnTdsConn_ = form_->findChild<QPushButton *>(QStringLiteral("btnTdsConn"));
    lbTdsError_ = form_->findChild<QLabel *>(QStringLiteral("lbTdsError"));
    edTdsHost_ = form_->findChild<QLineEdit *>(QStringLiteral("edTdsHost"));
    edTdsPort_ = form_->findChild<QLineEdit *>(QStringLiteral("edTdsPort"));
    edTdsDb_ = form_->findChild<QLineEdit *>(QStringLiteral("edTdsDb"));
    edTdsUsr_ = form_->findChild<QLineEdit *>(QStringLiteral("edTdsUsr"));
    edTdsPwd_ = form_->findChild<QLineEdit *>(QStringLiteral("edTdsPwd"));
    edTdsLib_ = form_->findChild<QLineEdit *>(QStringLiteral("edTdsLib"));
    QVERIFY(conn_ && pgConn_ && tabTds_ && tabAdo_ && pgQuery_ && lstTable_ && btnTblShow_ &&
            btnTdsConn_ && lbTdsError_ && edTdsHost_ && edTdsPort_ && edTdsDb_ && edTdsUsr_ &&
            edTdsPwd_ && edTdsLib_);
    // Each slot starts on the FreeTDS tab; pageSwitchDisconnects relies on this, so that moving to
    // tabAdo_ is a real change of page.
    pgConn_->setCurrentWidget(tabTds_);
}

void TstTdsLogin::cleanup()
{
    // The form goes first. The cursor reset follows because some slots,
    // tableListFailureReachesTheCaller among them, end with the SQL wait cursor still on.
    form_.reset();
    sqlcursor::setDefault();
    QDir::setCurrent(startFolder_);
}

void TstTdsLogin::fill(const TestServer &server, const QString &database)
{
    edTdsHost_->setText(server.host());
    edTdsPort_->setText(QString::number(server.port()));
    edTdsDb_->setText(database);
    edTdsUsr_->setText(server.user());
    edTdsPwd_->setText(server.password());
}

void TstTdsLogin::clickConnect()
{
    // click() delivers the press synchronously, so the whole login runs inside this call and the
    // 120-second guard covers exactly that span.
    HangGuard guard(120, "a FreeTDS login");
    btnTdsConn_->click();
}

QStringList TstTdsLogin::items() const
{
    return probetest::tableNames(*form_);
}

// Compares each adjacent pair with a case-insensitive collator for the current locale, logs the
// first pair out of order and stops. For example, "mixed_a, Mixed_b, MIXED_c" passes, while the
// byte order "MIXED_c, Mixed_b, mixed_a" fails at its first pair. Empty and single-name lists
// pass.
bool TstTdsLogin::isSortedForUser(const QStringList &names) const
{
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    for (qsizetype i = 1; i < names.size(); ++i) {
        if (collator.compare(names[i - 1], names[i]) > 0) {
            qWarning("out of order: %s before %s", qPrintable(names[i - 1]), qPrintable(names[i]));
            return false;
        }
    }
    return true;
}

void TstTdsLogin::programStartsWithoutTheLibrary()
{
    // Relies on the map read at the start of initTestCase, before any slot could trigger a login.
    QVERIFY2(!mappedAtStart_, "libsybdb was loaded before any login");
}

void TstTdsLogin::oddPasswordsLogIn_data()
{
    // DB-Library takes the password as it stands: what a connection string cannot carry
    // logs in here.
    QTest::addColumn<QString>("password");
    for (const QString &password : TestServer::oddPasswords()) {
        // Each row is named after the password itself, so a failure names the exact text that did
        // not log in.
        QTest::newRow(qPrintable(password)) << password;
    }
}

void TstTdsLogin::oddPasswordsLogIn()
{
    QFETCH(QString, password);
    fill(*server_);
    // Overrides only the password; host, port, database and user still come from the shared
    // server.
    edTdsPwd_->setText(password);

    clickConnect();

    // "IO" is the text the label shows after each successful login in this file.
    QCOMPARE(lbTdsError_->text(), QStringLiteral("IO"));
    QVERIFY(conn_->connected());
    QVERIFY(items().contains(QStringLiteral("customers")));
}

void TstTdsLogin::loginWorks()
{
    fill(*server_);
    QString labelDuringConnect = QStringLiteral("untouched");
    bool waitCursorDuringConnect = false;
    QSignalSpy connected(conn_, &db::Connection::afterConnect);
    // Records the label and the cursor at the moment afterConnect fires. This shows that the label
    // was already cleared and the wait cursor was still on while the signal ran, and the wait
    // cursor is checked off again after the click at 296.
    connect(conn_, &db::Connection::afterConnect, this, [&] {
        labelDuringConnect = lbTdsError_->text();
        waitCursorDuringConnect = sqlcursor::isSqlWait();
    });

    clickConnect();

    QCOMPARE(lbTdsError_->text(), QStringLiteral("IO"));
    QCOMPARE(connected.count(), 1);
    QCOMPARE(labelDuringConnect, QString());
    QVERIFY(waitCursorDuringConnect);
    QVERIFY(conn_->connected());
    QVERIFY(pgQuery_->isEnabled());
    QVERIFY(!sqlcursor::isSqlWait());
    QVERIFY(!btnTblShow_->isEnabled());
    // A freshly loaded list has no selection and no current row, which is why the show button is
    // checked off just above.
    QCOMPARE(probetest::selectedTables(*form_), QStringList());
    QCOMPARE(probetest::currentTableRow(*form_), -1);

    const QStringList names = items();
    // Includes a name with a space and a closing bracket, so the list must carry names that need
    // quoting as they are.
    for (const char *table : {"customers", "orders", "all_types", "event_log", "odd ] name",
                              "big_table", "customer_orders"}) {
        QVERIFY2(names.contains(QString::fromUtf8(table)), table);
    }
    QVERIFY(isSortedForUser(names));

    // The list is the whole catalog, views and system tables included, and nothing else.
    QStringList catalog;
    QSet<QString> kinds;
    // All four filters are null, so every catalog entry comes back. Column 2 holds the name and
    // column 3 the kind, and both loops drain every result set and row.
    auto results = conn_->execute(QStringLiteral("exec sp_tables null, null, null, null"));
    while (results->nextResult()) {
        while (results->nextRow()) {
            catalog << results->value(2).toString();
            kinds.insert(results->value(3).toString());
        }
    }
    // These kind checks make sure the catalog really holds views and system tables, so the equal
    // comparison below proves the list shows them too.
    QVERIFY2(kinds.contains(QStringLiteral("VIEW")), qPrintable(kinds.values().join(',')));
    QVERIFY2(kinds.contains(QStringLiteral("SYSTEM TABLE")), qPrintable(kinds.values().join(',')));
    // Both copies get the same plain sort only so that they compare as collections regardless of
    // the order the window uses.
    QStringList sortedNames = names;
    QStringList sortedCatalog = catalog;
    sortedNames.sort();
    sortedCatalog.sort();
    QCOMPARE(sortedNames, sortedCatalog);
}

void TstTdsLogin::tableListSortsCaseInsensitively()
{
    // A separate server keeps the three new tables out of the shared server's catalog, which other
    // slots compare against.
    TestServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    fill(server);
    clickConnect();
    QCOMPARE(lbTdsError_->text(), QStringLiteral("IO"));
    // Created in the order c, a, b, so the expected order cannot come from creation order.
    for (const char *sql : {"create table MIXED_c (id int)", "create table mixed_a (id int)",
                            "create table Mixed_b (id int)"}) {
        auto results = conn_->execute(QString::fromLatin1(sql));
        // Drains every result so that each statement has finished before the next one runs or the
        // login repeats.
        while (results->nextResult()) {
        }
    }
    // Logging in again reloads the list, which now includes the three new tables.
    clickConnect();
    QCOMPARE(lbTdsError_->text(), QStringLiteral("IO"));

    const QStringList names = items();
    const qsizetype a = names.indexOf(QStringLiteral("mixed_a"));
    const qsizetype b = names.indexOf(QStringLiteral("Mixed_b"));
    const qsizetype c = names.indexOf(QStringLiteral("MIXED_c"));
    QVERIFY(a >= 0 && b >= 0 && c >= 0);
    // A byte-wise order would put MIXED_c first and mixed_a last.
    QCOMPARE(b, a + 1);
    QCOMPARE(c, b + 1);
    QVERIFY(isSortedForUser(names));
}

void TstTdsLogin::wrongPassword()
{
    fill(*server_);
    const QString wrong = server_->password() + QStringLiteral("x");
    edTdsPwd_->setText(wrong);

    clickConnect();

    const QString text = lbTdsError_->text();
    // The label joins its messages with CRLF. Every line but the last must look like a library
    // message with a number of at least four digits, and the last line is the server's own text
    // naming the user.
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    QCOMPARE(lines.last(), QStringLiteral("Login failed for user '%1'.").arg(server_->user()));
    QVERIFY2(lines.size() >= 2, qPrintable(text));
    static const QRegularExpression libraryLine(
        QStringLiteral("^(DB|OS)Error : \\[\\d{4,}\\] : \\S.*$"));
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        QVERIFY2(libraryLine.match(lines[i]).hasMatch(), qPrintable(lines[i]));
    }
    // Checks that the first library line carries this exact message number.
    QVERIFY(lines.first().startsWith(QStringLiteral("DBError : [20018] : ")));
    QVERIFY(!text.endsWith(QLatin1Char('\n')));
    // Neither the wrong password nor the real one may appear anywhere in the shown error.
    QVERIFY(!text.contains(wrong));
    QVERIFY(!text.contains(server_->password()));
    QVERIFY(!sqlcursor::isSqlWait());
    QVERIFY(!conn_->connected());
    QVERIFY(!pgQuery_->isEnabled());
}

void TstTdsLogin::unknownDatabase()
{
    // The login reaches the server but names a database it lacks. The last line mentions that name
    // and is not a "DBError" line, and afterConnect never fires.
    fill(*server_, QStringLiteral("no_such_db"));
    QSignalSpy connected(conn_, &db::Connection::afterConnect);

    clickConnect();

    const QString text = lbTdsError_->text();
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    QVERIFY2(lines.size() >= 2, qPrintable(text));
    QVERIFY2(lines.last().contains(QStringLiteral("no_such_db")), qPrintable(text));
    QVERIFY(!lines.last().startsWith(QStringLiteral("DBError")));
    QVERIFY(!conn_->connected());
    QCOMPARE(connected.count(), 0);
    QVERIFY(!pgQuery_->isEnabled());
    QVERIFY(!sqlcursor::isSqlWait());
}

void TstTdsLogin::libraryTextsThatLoad_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("inFilesFolder");
    // An empty text leaves the choice of file name to the program. The last two rows exist only
    // when systemSybdb found a real file, and the relative row also needs the lib/ link.
    QTest::newRow("empty means the platform's name") << QString() << false;
    QTest::newRow("bare name through the library search")
        << QStringLiteral("libsybdb.so.5") << false;
    const QString real = systemSybdb();
    if (!real.isEmpty()) {
        QTest::newRow("absolute path") << real << false;
        QTest::newRow("relative path made absolute") << QStringLiteral("lib/libsybdb.so.5") << true;
    }
}

void TstTdsLogin::libraryTextsThatLoad()
{
    QFETCH(QString, text);
    QFETCH(bool, inFilesFolder);
    if (inFilesFolder) {
        // Makes "lib/libsybdb.so.5" resolve through files_; cleanup restores the starting folder.
        QVERIFY(QDir::setCurrent(files_.path()));
    }
    fill(*server_);
    edTdsLib_->setText(text);
    clickConnect();
    QCOMPARE(lbTdsError_->text(), QStringLiteral("IO"));
    QVERIFY(conn_->connected());
}

void TstTdsLogin::libraryTextsThatFail_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fileExists");
    QTest::newRow("bare name nowhere") << QStringLiteral("libsybdb_absent.so.5") << false;
    QTest::newRow("absolute path to nothing")
        << QStringLiteral("/nonexistent/folder/libsybdb.so.5") << false;
    QTest::newRow("relative path to nothing") << QStringLiteral("absent/libsybdb.so.5") << false;
    QTest::newRow("windows name") << QStringLiteral("sybdb.dll") << false;
    QTest::newRow("bare name of a text file in the current folder")
        << QStringLiteral("notalib.so") << true;
    QTest::newRow("relative path to a text file") << QStringLiteral("sub/notalib.so") << true;
    // "ABS" is replaced by the temporary folder's path before use, giving an absolute path to a
    // file that exists.
    QTest::newRow("absolute path to a text file") << QStringLiteral("ABS/notalib.so") << true;
}

void TstTdsLogin::libraryTextsThatFail()
{
    QFETCH(QString, text);
    QFETCH(bool, fileExists);
    text.replace(QStringLiteral("ABS"), files_.path());
    // The bare and relative text-file rows are found only from files_, so every row runs from
    // there.
    QVERIFY(QDir::setCurrent(files_.path()));
    fill(*server_);
    edTdsLib_->setText(text);
    QSignalSpy connected(conn_, &db::Connection::afterConnect);

    clickConnect();

    // fileExists decides which of the two expected messages applies. Both embed the text as typed,
    // after the ABS replacement, and not a resolved path.
    QCOMPARE(lbTdsError_->text(), fileExists ? unloadableText(text) : noLibraryText(text));
    QVERIFY(!conn_->connected());
    QCOMPARE(connected.count(), 0);
    QVERIFY(!sqlcursor::isSqlWait());
    // The connection keeps the library text it was given even though nothing loaded.
    QCOMPARE(conn_->libraryLocation(), text);
}

void TstTdsLogin::libraryWithoutDbLibFunctions()
{
    // A real shared object that loads but is no DB-Library.
    fill(*server_);
    // The name is handed to the library search as it stands; the error must name both the file and
    // the dbinit function it did not provide.
    edTdsLib_->setText(QStringLiteral("libz.so.1"));
    clickConnect();
    const QString text = lbTdsError_->text();
    QVERIFY2(text.contains(QStringLiteral("libz.so.1")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("dbinit")), qPrintable(text));
    QVERIFY(!conn_->connected());
    QVERIFY(!sqlcursor::isSqlWait());
}

void TstTdsLogin::portAndInstanceRules_data()
{
    // FreeTDS takes the port after the last colon of the address and treats a backslash
    // as an instance name only when no colon follows. A host text that carries the
    // server's port itself therefore logs in only when nothing is appended to it.
    QTest::addColumn<QString>("host");
    // port is what conn_->port() must report after parsing, and works says whether the login must
    // succeed. "SRV" is replaced by the server's port at run time, and port with it, so the
    // host/port pair is ordinary.
    QTest::addColumn<QString>("portText");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("works");
    const QString withPort = QStringLiteral("127.0.0.1:%1");
    const QString withInstance = QStringLiteral("127.0.0.1:%1\\SQLEXPRESS");
    QTest::newRow("empty port: host alone") << withPort << QString() << 0 << true;
    QTest::newRow("text port: host alone") << withPort << QStringLiteral("abc") << 0 << true;
    // "14x" is expected to parse as 0, so a number followed by text counts as no port at all.
    QTest::newRow("number then text: host alone") << withPort << QStringLiteral("14x") << 0 << true;
    QTest::newRow("port 0: host alone") << withPort << QStringLiteral("0") << 0 << true;
    QTest::newRow("a port is appended") << withPort << QStringLiteral("1") << 1 << false;
    QTest::newRow("instance: port ignored") << withInstance << QStringLiteral("1") << 1 << true;
    QTest::newRow("plain host and port")
        << QStringLiteral("127.0.0.1") << QStringLiteral("SRV") << -1 << true;
}

void TstTdsLogin::portAndInstanceRules()
{
    QFETCH(QString, host);
    QFETCH(QString, portText);
    QFETCH(int, port);
    QFETCH(bool, works);
    if (host.contains(QStringLiteral("%1"))) {
        // Puts the server's real port into the host text, so the host alone can reach the server.
        host = host.arg(server_->port());
    }
    if (portText == QStringLiteral("SRV")) {
        portText = QString::number(server_->port());
        port = server_->port();
    }
    fill(*server_);
    edTdsHost_->setText(host);
    edTdsPort_->setText(portText);

    clickConnect();

    // The host text must reach the connection unchanged, while the port field is reduced to the
    // parsed number.
    QCOMPARE(conn_->port(), port);
    QCOMPARE(conn_->hostName(), host);
    if (works) {
        QCOMPARE(lbTdsError_->text(), QStringLiteral("IO"));
    } else {
        QVERIFY(!lbTdsError_->text().isEmpty());
        QVERIFY(lbTdsError_->text() != QStringLiteral("IO"));
    }
    QCOMPARE(conn_->connected(), works);
}

void TstTdsLogin::secondLoginClosesTheFirst()
{
    fill(*server_);
    clickConnect();
    QCOMPARE(lbTdsError_->text(), QStringLiteral("IO"));
    // The millisecond suffix keeps the name new on every run, so its absence from the first list
    // is meaningful.
    const QString table =
        QStringLiteral("second_login_%1").arg(QDateTime::currentMSecsSinceEpoch());
    {
        auto results = conn_->execute(QStringLiteral("create table %1 (id int)").arg(table));
        while (results->nextResult()) {
        }
    }
    // Created after the first list was filled, so only a second login can show it.
    QVERIFY(!items().contains(table));
    // Selecting a row turns the show button on, so the checks after the second login show that it
    // was turned off again.
    probetest::selectTableRow(*form_, 0);
    QVERIFY(btnTblShow_->isEnabled());

    int disconnects = 0;
    bool pagesOffAtDisconnect = false;
    bool showOffAtDisconnect = false;
    // Captures the page and button states at the moment of disconnect. The second click must close
    // the first connection exactly once, and do so after those controls are already off, before
    // logging in again.
    connect(conn_, &db::Connection::afterDisconnect, this, [&] {
        ++disconnects;
        pagesOffAtDisconnect = !pgQuery_->isEnabled();
        showOffAtDisconnect = !btnTblShow_->isEnabled();
    });
    QSignalSpy connected(conn_, &db::Connection::afterConnect);

    clickConnect();

    QCOMPARE(disconnects, 1);
    QVERIFY(pagesOffAtDisconnect);
    QVERIFY(showOffAtDisconnect);
    QCOMPARE(connected.count(), 1);
    QCOMPARE(lbTdsError_->text(), QStringLiteral("IO"));
    QVERIFY(pgQuery_->isEnabled());
    // The new table shows up, which proves the second login rebuilt the list.
    QVERIFY(items().contains(table));
    QCOMPARE(probetest::selectedTables(*form_), QStringList());
    QVERIFY(!btnTblShow_->isEnabled());
}

void TstTdsLogin::pageSwitchDisconnects()
{
    fill(*server_);
    clickConnect();
    QCOMPARE(lbTdsError_->text(), QStringLiteral("IO"));
    probetest::selectTableRow(*form_, 0);
    const QStringList names = items();
    QSignalSpy disconnected(conn_, &db::Connection::afterDisconnect);

    // The wait cursor is set by hand so that the switch's cursor reset can be seen.
    sqlcursor::setSqlWait();
    pgConn_->setCurrentWidget(tabAdo_);

    QCOMPARE(disconnected.count(), 1);
    QVERIFY(!conn_->connected());
    QVERIFY(!pgQuery_->isEnabled());
    QVERIFY(!btnTblShow_->isEnabled());
    QVERIFY(!sqlcursor::isSqlWait());

    // Not connected now: a switch changes nothing but the cursor.
    sqlcursor::setSqlWait();
    // Going back to the FreeTDS tab while disconnected fires no second afterDisconnect and leaves
    // the list and the label as they were.
    pgConn_->setCurrentWidget(tabTds_);

    QCOMPARE(disconnected.count(), 1);
    QVERIFY(!sqlcursor::isSqlWait());
    QVERIFY(!pgQuery_->isEnabled());
    QCOMPARE(items(), names);
    QCOMPARE(lbTdsError_->text(), QStringLiteral("IO"));
}

void TstTdsLogin::failedLoginKeepsTheOldList()
{
    fill(*server_);
    clickConnect();
    QCOMPARE(lbTdsError_->text(), QStringLiteral("IO"));
    const QStringList names = items();
    QVERIFY(!names.isEmpty());

    // The second login fails, yet the list from the first login stays as it was while the query
    // page goes off.
    edTdsPwd_->setText(QStringLiteral("not the password"));
    clickConnect();

    QVERIFY(lbTdsError_->text().contains(QStringLiteral("Login failed")));
    QCOMPARE(items(), names);
    QVERIFY(!pgQuery_->isEnabled());
    QVERIFY(!conn_->connected());
    QVERIFY(!sqlcursor::isSqlWait());
}

void TstTdsLogin::stalledLoginEndsWithAnError()
{
    // This server stalls the login, so only the library's own time-out can end it; the 120-second
    // guard in clickConnect is the backstop.
    TestServer stalling({QStringLiteral("--stall-login")});
    QVERIFY2(stalling.start(), qPrintable(stalling.errorString()));
    fill(stalling);
    QElapsedTimer clock;
    clock.start();

    clickConnect();

    // The elapsed time is only logged; no bound is asserted on it.
    qInfo("the stalled login gave up after %lld ms", clock.elapsed());
    const QString text = lbTdsError_->text();
    QVERIFY(!text.isEmpty());
    QVERIFY(text != QStringLiteral("IO"));
    QVERIFY2(text.startsWith(QStringLiteral("DBError : [")), qPrintable(text));
    QVERIFY(!conn_->connected());
    QVERIFY(!pgQuery_->isEnabled());
    QVERIFY(!sqlcursor::isSqlWait());
}

void TstTdsLogin::tableListFailureReachesTheCaller()
{
    // The server drops the link in the middle of the catalog: the login itself worked,
    // so the label says so, and the list's error is nobody's to catch but the caller's.
    TestServer dropping({QStringLiteral("--close-after-rows"), QStringLiteral("2")});
    QVERIFY2(dropping.start(), qPrintable(dropping.errorString()));
    fill(dropping);
    // Seeds the list so the last check can show that the failed listing left it untouched.
    probetest::setTableNames(*form_, {QStringLiteral("from before")});
    // Calls the login function directly with the same widgets the window uses, so the DbError
    // escapes to this test instead of being handled by the click path. The last FormParts member
    // is left default-built.
    const connection::FormParts parts{conn_, pgQuery_, btnTblShow_, lstTable_, {}};
    const connection::TdsPage page{edTdsHost_, edTdsPort_, edTdsDb_,   edTdsUsr_,
                                   edTdsPwd_,  edTdsLib_,  lbTdsError_};
    QString text;
    try {
        // Inside the try block, so the guard is destroyed, and its watcher joined, while the
        // exception leaves the block.
        HangGuard guard(120, "a FreeTDS login");
        connection::tdsLogin(parts, page);
        // Reached only if tdsLogin returns normally, which means the dropped link went unreported.
        QFAIL("the table list did not fail");
    } catch (const db::DbError &e) {
        text = e.message();
    }
    // The link went, so the error says so before the library's words.
    QVERIFY2(
        text.startsWith(QStringLiteral("The connection to the server was lost.\r\nDBError : [")),
        qPrintable(text));
    QCOMPARE(lbTdsError_->text(), QStringLiteral("IO"));
    QVERIFY(pgQuery_->isEnabled());
    // The wait cursor is still on after the throw; cleanup's setDefault is what turns it off.
    QVERIFY(sqlcursor::isSqlWait());
    QCOMPARE(items(), QStringList{QStringLiteral("from before")});
}

void TstTdsLogin::unicodeNamesAndData()
{
    fill(*server_);
    clickConnect();
    QCOMPARE(lbTdsError_->text(), QStringLiteral("IO"));
    // Both the table and its column have non-Latin names; the list and the column metadata must
    // carry them intact.
    QVERIFY(items().contains(QStringLiteral("Таблица")));

    QStringList texts;
    {
        auto results = conn_->execute(QStringLiteral("select текст from Таблица order by id"));
        QVERIFY(results->nextResult());
        QCOMPARE(results->columns().size(), 1);
        QCOMPARE(results->columns().first().name, QStringLiteral("текст"));
        while (results->nextRow()) {
            texts << results->value(0).toString();
        }
        // Drains any further results so the next execute starts on a finished batch.
        while (results->nextResult()) {
        }
    }
    const QString all = texts.join(QLatin1Char('|'));
    QVERIFY2(all.contains(QStringLiteral("漢字")), qPrintable(all));
    QVERIFY2(all.contains(QStringLiteral("😀")), qPrintable(all));
    // The check rejects any '?' in the returned text, so no character may have been replaced on
    // the way.
    QVERIFY2(!all.contains(QLatin1Char('?')), qPrintable(all));

    // Both ways: what goes out in UTF-8 comes back the same, beyond the BMP included.
    const QString mixed = QStringLiteral("Привет 漢字 😀 Ünïcödé");
    {
        // The N prefix makes the literal a national character string, so the mixed text is stored
        // as Unicode. The row id is far above those in the sample data, and the row is read back
        // by that id.
        auto results = conn_->execute(
            QStringLiteral("insert into Таблица (id, текст) values (90001, N'%1')").arg(mixed));
        while (results->nextResult()) {
        }
    }
    auto results = conn_->execute(QStringLiteral("select текст from Таблица where id = 90001"));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toString(), mixed);
}

QTEST_MAIN(TstTdsLogin)
#include "tst_tds_login.moc"
