// What failed, as code sees it: the kind of each error and the server's message details
// kept beside its text, over both drivers (DB-Library and the ODBC driver) through
// db::Connection against the project's own test server.

#include "db/connection.h"
#include "db/db_error.h"
#include "db/driver.h"
#include "db/odbc/connection_string.h"
#include "tests/common/odbc_config.h"
#include "tests/common/test_server.h"

#include <QTest>
#include <memory>
#include <optional>

Q_DECLARE_METATYPE(db::ErrorKind)

namespace {

enum class Fault {
    /// The statement fails on the server.
    Statement,
    /// The user cancels the statement while the server works on it.
    Cancel,
    /// The server goes away between two statements.
    ServerKilled,
    /// The login is refused.
    WrongPassword,
};

/// Asks to cancel at the first look of a call that waits, as Esc would.
class CancelAtOnce : public db::WaitObserver
{
public:
    CancelAtOnce() : inner_(db::waitObserver()) { db::waitObserver() = this; }
    ~CancelAtOnce() override { db::waitObserver() = inner_; }
    CancelAtOnce(const CancelAtOnce &) = delete;
    CancelAtOnce &operator=(const CancelAtOnce &) = delete;

    void callStarted() override {}
    void callEnded() override {}
    bool stillWaiting() override { return !std::exchange(asked_, true); }

private:
    db::WaitObserver *inner_;
    bool asked_ = false;
};

void runToEnd(db::Connection &conn, const QString &sql)
{
    std::unique_ptr<db::ResultStream> results = conn.execute(sql);
    while (results->nextResult()) {
        while (results->nextRow()) {
        }
    }
}

template <typename Step> std::optional<db::DbError> failureOf(Step &&step)
{
    try {
        step();
    } catch (const db::DbError &e) {
        return e;
    }
    return std::nullopt;
}

QString kindName(db::ErrorKind kind)
{
    switch (kind) {
    case db::ErrorKind::LostConnection:
        return QStringLiteral("LostConnection");
    case db::ErrorKind::Cancelled:
        return QStringLiteral("Cancelled");
    case db::ErrorKind::Server:
        return QStringLiteral("Server");
    case db::ErrorKind::Library:
        return QStringLiteral("Library");
    case db::ErrorKind::Tool:
        return QStringLiteral("Tool");
    case db::ErrorKind::File:
        return QStringLiteral("File");
    }
    return QString::number(int(kind));
}

} // namespace

class TstErrorKinds : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void kindAndDetails_data();
    void kindAndDetails();

private:
    void configure(db::Connection &conn, const QString &driver, const TestServer &server) const;

    std::unique_ptr<TestServer> server_;
    OdbcTestConfig config_;
};

void TstErrorKinds::initTestCase()
{
    server_ = std::make_unique<TestServer>();
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    QVERIFY2(config_.install(*server_, db::odbc::freeTdsDriver(), {}),
             qPrintable(config_.errorString()));
}

void TstErrorKinds::configure(db::Connection &conn, const QString &driver,
                              const TestServer &server) const
{
    if (driver == QLatin1String("freetds")) {
        conn.setProtocol(db::Connection::freeTdsProtocol());
        conn.setHostName(server.host());
        conn.setPort(server.port());
        conn.setDatabase(QStringLiteral("sample"));
        conn.setLibraryLocation(QString());
    } else {
        conn.setProtocol(db::protocols::odbc());
        conn.setDatabase(QStringLiteral("Driver=%1;Server=%2;Port=%3;Database=sample")
                             .arg(db::odbc::freeTdsDriver(), server.host())
                             .arg(server.port()));
    }
    conn.setUser(server.user());
    conn.setPassword(server.password());
}

void TstErrorKinds::kindAndDetails_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<db::ErrorKind>("kind");
    // The first message of this number is checked; 0: the error has no server message.
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("severity");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("procedure");

    for (const char *driver : {"freetds", "odbc"}) {
        const bool dblib = QByteArray(driver) == "freetds";
        // DB-Library's message handler is given the state, the procedure and the server;
        // FreeTDS's ODBC driver tells none of them.
        const auto state = [dblib](int n) { return dblib ? n : 0; };
        const QString procedure = dblib ? QStringLiteral("tds_raise_errors") : QString();
        QTest::addRow("%s: raiserror on line 2", driver)
            << QString::fromLatin1(driver) << Fault::Statement
            << QStringLiteral("declare @n int\nraiserror('Made to fail', 16, 3)")
            << db::ErrorKind::Server << 50000 << 16 << state(3) << 2 << QString();
        QTest::addRow("%s: unknown table on line 3", driver)
            << QString::fromLatin1(driver) << Fault::Statement
            << QStringLiteral("declare @n int\nset @n = 1\nselect * from no_such_table")
            << db::ErrorKind::Server << 208 << 16 << state(1) << 3 << QString();
        QTest::addRow("%s: raised inside a procedure", driver)
            << QString::fromLatin1(driver) << Fault::Statement
            << QStringLiteral("exec tds_raise_errors 1") << db::ErrorKind::Server << 50000 << 16
            << state(1) << 1 << procedure;
        // The records of a login that failed tell no more than the standard fields: the
        // severity and line of the server's message do not reach them.
        QTest::addRow("%s: login refused", driver)
            << QString::fromLatin1(driver) << Fault::WrongPassword << QString()
            << db::ErrorKind::Server << 18456 << (dblib ? 14 : 0) << state(1) << (dblib ? 1 : 0)
            << QString();
        QTest::addRow("%s: statement cancelled", driver)
            << QString::fromLatin1(driver) << Fault::Cancel
            << QStringLiteral("waitfor delay '00:00:05'\nselect 1 as one")
            << db::ErrorKind::Cancelled << 0 << 0 << 0 << 0 << QString();
        QTest::addRow("%s: server killed", driver)
            << QString::fromLatin1(driver) << Fault::ServerKilled
            << QStringLiteral("select 1 as one") << db::ErrorKind::LostConnection << 0 << 0 << 0
            << 0 << QString();
        QTest::addRow("%s: NUL outside a literal", driver)
            << QString::fromLatin1(driver) << Fault::Statement
            << QStringLiteral("select 1") + QChar(u'\0') << db::ErrorKind::Tool << 0 << 0 << 0 << 0
            << QString();
    }
}

void TstErrorKinds::kindAndDetails()
{
    QFETCH(QString, driver);
    QFETCH(Fault, fault);
    QFETCH(QString, sql);
    QFETCH(db::ErrorKind, kind);
    QFETCH(int, number);
    QFETCH(int, severity);
    QFETCH(int, state);
    QFETCH(int, line);
    QFETCH(QString, procedure);

    // A server of its own for the fault that ends it.
    std::unique_ptr<TestServer> own;
    if (fault == Fault::ServerKilled) {
        own = std::make_unique<TestServer>();
        QVERIFY2(own->start(), qPrintable(own->errorString()));
    }
    TestServer &server = own != nullptr ? *own : *server_;

    db::Connection conn;
    configure(conn, driver, server);
    std::optional<db::DbError> failure;
    if (fault == Fault::WrongPassword) {
        conn.setPassword(QStringLiteral("not the password"));
        failure = failureOf([&conn] { conn.connect(); });
    } else {
        conn.connect();
        QVERIFY(conn.connected());
        if (fault == Fault::ServerKilled) {
            runToEnd(conn, QStringLiteral("select 1 as one"));
            server.kill();
        }
        if (fault == Fault::Cancel) {
            const CancelAtOnce cancel;
            failure = failureOf([&conn, &sql] { runToEnd(conn, sql); });
        } else {
            failure = failureOf([&conn, &sql] { runToEnd(conn, sql); });
        }
    }
    QVERIFY2(failure.has_value(), "nothing failed");
    QVERIFY2(failure->kind() == kind,
             qPrintable(kindName(failure->kind()) + QStringLiteral(": ") + failure->message()));

    const QList<db::ServerMessage> &messages = failure->serverMessages();
    if (number == 0) {
        if (kind != db::ErrorKind::LostConnection) {
            QVERIFY2(messages.isEmpty(), qPrintable(failure->message()));
        }
        return;
    }
    const auto found =
        std::find_if(messages.cbegin(), messages.cend(),
                     [number](const db::ServerMessage &m) { return m.number == number; });
    QVERIFY2(found != messages.cend(), qPrintable(failure->message()));
    const db::ServerMessage &m = *found;
    QCOMPARE(m.severity, severity);
    QCOMPARE(m.state, state);
    QCOMPARE(m.line, line);
    QCOMPARE(m.procedure, procedure);
    // The details stand beside the words, which stay the ones the user reads.
    QVERIFY(!m.text.isEmpty());
    QVERIFY2(failure->message().contains(m.text), qPrintable(failure->message()));
    if (driver == QLatin1String("odbc")) {
        QCOMPARE(m.nativeCode, number);
        QCOMPARE(m.sqlState.size(), 5);
    }
}

QTEST_GUILESS_MAIN(TstErrorKinds)
#include "tst_error_kinds.moc"
