// The connection object and its DB-Library driver, used directly, against the project's
// own test server.

#include "connection/login.h"
#include "db/connection.h"
#include "db/db_error.h"
#include "db/dblib/dblib_driver.h"
#include "tests/common/test_server.h"

#include <QSignalSpy>
#include <QTest>
#include <memory>

namespace {

// Calls nextResult until it returns false. Moving to the next result drops any rows left unread in
// the current one, so afterwards no result is pending. Callers use it before they check the driver
// or run the next statement.
void drain(db::ResultStream &results)
{
    while (results.nextResult()) {
    }
}

} // namespace

// Each slot builds a fresh Connection and points it at the server that initTestCase starts once.
// deadSessionLogsInAgainSilently also starts a second server of its own, with different options.
class TstConnection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void unknownProtocol();
    void connectAndDisconnectFireOnce();
    void propertiesCountFromTheNextConnect();
    void tableNamesInCatalogOrder();
    void sessionFacts();
    void resultsOfABatch();
    void busyWhileRowsPending();
    void failingStatements_data();
    void failingStatements();
    void closeRollsBackAnOpenTransaction();
    void deadSessionLogsInAgainSilently();

private:
    void configure(db::Connection &conn, const TestServer &server);

    // Shared by every slot. It is created only in initTestCase, so the slots rely on that having
    // passed.
    std::unique_ptr<TestServer> server_;
};

void TstConnection::initTestCase()
{
    server_ = std::make_unique<TestServer>();
    // If the server does not start, initTestCase fails and none of the slots run.
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
}

// Sets every login property, so a test can override just one of them. As
// propertiesCountFromTheNextConnect shows, the values are read only by the next connect().
void TstConnection::configure(db::Connection &conn, const TestServer &server)
{
    conn.setProtocol(db::Connection::freeTdsProtocol());
    conn.setHostName(server.host());
    conn.setPort(server.port());
    conn.setDatabase(QStringLiteral("sample"));
    conn.setUser(server.user());
    conn.setPassword(server.password());
    conn.setLibraryLocation(QString());
}

void TstConnection::unknownProtocol()
{
    db::Connection conn;
    configure(conn, *server_);
    // Only the protocol is made invalid here, so the failure can come from nothing else.
    conn.setProtocol(QStringLiteral("no-such-protocol"));
    QSignalSpy connected(&conn, &db::Connection::afterConnect);
    try {
        // connect() must throw a DbError that names the protocol. It must leave no driver behind
        // and must not emit afterConnect.
        conn.connect();
        QFAIL("connected with an unknown protocol");
    } catch (const db::DbError &e) {
        QVERIFY2(e.message().contains(QStringLiteral("no-such-protocol")),
                 qPrintable(e.message()));
    }
    QVERIFY(!conn.connected());
    QCOMPARE(connected.count(), 0);
    QVERIFY(conn.driver() == nullptr);
}

void TstConnection::connectAndDisconnectFireOnce()
{
    db::Connection conn;
    configure(conn, *server_);
    QSignalSpy connected(&conn, &db::Connection::afterConnect);
    QSignalSpy disconnected(&conn, &db::Connection::afterDisconnect);

    // Disconnecting while not connected emits nothing.
    conn.disconnect();
    QCOMPARE(disconnected.count(), 0);

    conn.connect();
    QVERIFY(conn.connected());
    QVERIFY(conn.driver() != nullptr);
    // A second connect() while connected neither emits afterConnect again nor fails, so the count
    // stays at 1.
    conn.connect();
    QCOMPARE(connected.count(), 1);

    conn.disconnect();
    QVERIFY(!conn.connected());
    QVERIFY(conn.driver() == nullptr);
    // A second disconnect() is silent too, so each signal has fired exactly once.
    conn.disconnect();
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(connected.count(), 1);
}

void TstConnection::propertiesCountFromTheNextConnect()
{
    db::Connection conn;
    configure(conn, *server_);
    conn.connect();
    // Setting a property neither closes nor reopens the connection.
    conn.setPassword(QStringLiteral("wrong"));
    // Both values are wrong, yet the open session keeps working. Only the connect() after the
    // disconnect reads them, and it throws.
    conn.setDatabase(QStringLiteral("no_such_db"));
    QVERIFY(conn.connected());
    auto results = conn.execute(QStringLiteral("select 1"));
    drain(*results);
    conn.disconnect();
    QVERIFY_THROWS_EXCEPTION(db::DbError, conn.connect());
    QVERIFY(!conn.connected());
}

void TstConnection::tableNamesInCatalogOrder()
{
    db::Connection conn;
    configure(conn, *server_);
    conn.connect();

    QStringList catalog;
    {
        // sp_tables with four nulls lists every table. Column 2, TABLE_NAME, gives the order that
        // getTableNames must match.
        auto results = conn.execute(QStringLiteral("exec sp_tables null, null, null, null"));
        QVERIFY(results->nextResult());
        QVERIFY(results->columns().size() >= 3);
        QCOMPARE(results->columns().at(2).name, QStringLiteral("TABLE_NAME"));
        while (results->nextRow()) {
            catalog << results->value(2).toString();
        }
        // The stream is drained and destroyed before getTableNames runs. A pending stream would
        // make getTableNames throw, as busyWhileRowsPending shows.
        drain(*results);
    }

    // The list starts with a stale entry, so the comparison proves that getTableNames replaces the
    // list rather than adding to it.
    QStringList names{QStringLiteral("left over from before")};
    conn.getTableNames(QString(), names);
    QCOMPARE(names, catalog);
    QVERIFY(names.contains(QStringLiteral("customers")));
    QVERIFY(names.contains(QStringLiteral("customer_orders")));
    QVERIFY(!conn.driver()->isBusy());
}

void TstConnection::sessionFacts()
{
    db::Connection conn;
    configure(conn, *server_);
    conn.connect();
    const db::catalog::SessionFacts &facts = conn.sessionFacts();
    // Read after the login; a server that cannot tell leaves them empty without failing
    // the login. Shown so that a run tells which the server answered.
    qInfo("collation '%s', date format '%s', version '%s'", qPrintable(facts.collation),
          qPrintable(facts.dateFormat), qPrintable(facts.serverVersion));
    // The settings batch took: quoted identifiers are on.
    auto results = conn.execute(QStringLiteral("select \"id\" from customers where id = 1"));
    QVERIFY(results->nextResult());
    QCOMPARE(results->columns().size(), 1);
    drain(*results);
}

void TstConnection::resultsOfABatch()
{
    db::Connection conn;
    configure(conn, *server_);
    conn.connect();
    // Three statements: a one-row select, an update that matches no row, and a select of ids 1 and
    // 2. Each must come back as a result of its own.
    auto results =
        conn.execute(QStringLiteral("select 7 as n, N'Ж' as t, cast(null as int) as z\n"
                                    "update customers set city = city where id < 0\n"
                                    "select id from customers where id <= 2 order by id"));

    QVERIFY(results->nextResult());
    QCOMPARE(results->columns().size(), 3);
    QCOMPARE(results->columns().at(0).name, QStringLiteral("n"));
    QCOMPARE(results->columns().at(0).kind, db::ValueKind::Integer);
    QCOMPARE(results->columns().at(1).kind, db::ValueKind::Text);
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toLongLong(), 7);
    QCOMPARE(results->value(1).toString(), QStringLiteral("Ж"));
    QVERIFY(results->value(2).isNull());
    QVERIFY(!results->nextRow());
    // Even a select reports rowsAffected, here 1 for its single row.
    QCOMPARE(results->rowsAffected(), 1);

    QVERIFY(results->nextResult());
    // The update has no columns and reports 0, because no id is below 0.
    QVERIFY(results->columns().isEmpty());
    QCOMPARE(results->rowsAffected(), 0);

    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toLongLong(), 1);
    // Only one of the two rows has been read, so the stream is still pending.
    QVERIFY(results->isPending());
    // Unread rows are dropped by the move to the next result.
    QVERIFY(!results->nextResult());
    QVERIFY(!results->isPending());
    QVERIFY(!conn.driver()->isBusy());
}

void TstConnection::busyWhileRowsPending()
{
    db::Connection conn;
    configure(conn, *server_);
    conn.connect();
    auto results = conn.execute(QStringLiteral("select id from big_table order by id"));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QVERIFY(conn.driver()->isBusy());
    // While rows are pending, execute and getTableNames both throw a DbError at once rather than
    // wait.
    QVERIFY_THROWS_EXCEPTION(db::DbError, conn.execute(QStringLiteral("select 1")));
    QStringList names;
    QVERIFY_THROWS_EXCEPTION(db::DbError, conn.getTableNames(QString(), names));

    // cancel() frees the driver, and the cancelled stream then yields no more rows.
    results->cancel();
    QVERIFY(!conn.driver()->isBusy());
    QVERIFY(!results->nextRow());
    auto next = conn.execute(QStringLiteral("select 2"));
    QVERIFY(next->nextResult());
    QVERIFY(next->nextRow());
    QCOMPARE(next->value(0).toLongLong(), 2);
    drain(*next);

    // Destroying a pending stream frees the connection as well.
    {
        // The block ends with rows still unread. Destroying the stream must leave the driver not
        // busy.
        auto abandoned = conn.execute(QStringLiteral("select id from big_table"));
        QVERIFY(abandoned->nextResult());
        QVERIFY(abandoned->nextRow());
    }
    QVERIFY(!conn.driver()->isBusy());
    conn.getTableNames(QString(), names);
    QVERIFY(!names.isEmpty());
    // Closing with rows pending does not hang or fail.
    auto pending = conn.execute(QStringLiteral("select id from big_table"));
    QVERIFY(pending->nextResult());
    QVERIFY(pending->nextRow());
    // A disconnect with rows pending must also end the stream's pending state.
    conn.disconnect();
    QVERIFY(!conn.connected());
    QVERIFY(!pending->isPending());
}

void TstConnection::failingStatements_data()
{
    // sql is a statement that fails. word must appear in the server's part of the message.
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("word");
    QTest::newRow("missing table") << "select * from no_such_table"
                                   << "no_such_table";
    QTest::newRow("missing column") << "select no_such_column from customers"
                                    << "no_such_column";
    // The empty word matches any message, so this row checks only the shape of the message.
    QTest::newRow("syntax") << "selec 1"
                            << "";
}

void TstConnection::failingStatements()
{
    QFETCH(QString, sql);
    QFETCH(QString, word);
    db::Connection conn;
    configure(conn, *server_);
    conn.connect();
    QString text;
    try {
        auto results = conn.execute(sql);
        drain(*results);
        QFAIL("the statement did not fail");
    } catch (const db::DbError &e) {
        text = e.message();
    }
    // The message is lines split by CRLF. The first is the library's line with code 20018, and the
    // last is the server's own text. The message has no trailing newline.
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    QVERIFY2(lines.size() >= 2, qPrintable(text));
    QVERIFY2(lines.first().startsWith(QStringLiteral("DBError : [20018] : ")), qPrintable(text));
    QVERIFY2(!lines.last().startsWith(QStringLiteral("DBError")), qPrintable(text));
    QVERIFY2(lines.last().contains(word), qPrintable(text));
    QVERIFY(!text.endsWith(QLatin1Char('\n')));
    // The connection is usable again at once.
    QVERIFY(!conn.driver()->isBusy());
    auto results = conn.execute(QStringLiteral("select 3"));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toLongLong(), 3);
}

void TstConnection::closeRollsBackAnOpenTransaction()
{
    db::Connection conn;
    configure(conn, *server_);
    conn.connect();
    {
        // The transaction is opened but never committed. After the disconnect and reconnect, the
        // count of 0 shows that closing the connection rolled the transaction back.
        auto results = conn.execute(
            QStringLiteral("begin transaction insert into customers (id, name) values "
                           "(77001, N'never committed')"));
        drain(*results);
    }
    conn.disconnect();
    conn.connect();
    auto results = conn.execute(QStringLiteral("select count(*) from customers where id = 77001"));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toLongLong(), 0);
}

void TstConnection::deadSessionLogsInAgainSilently()
{
    // This server closes the connection after sending 50 rows, so reading big_table to its end
    // must fail partway.
    TestServer closing({QStringLiteral("--close-after-rows"), QStringLiteral("50")});
    QVERIFY2(closing.start(), qPrintable(closing.errorString()));
    db::Connection conn;
    configure(conn, closing);
    conn.connect();
    // The spies are made after the first connect, so they count only what the failure and the
    // reconnect emit.
    QSignalSpy connected(&conn, &db::Connection::afterConnect);
    QSignalSpy disconnected(&conn, &db::Connection::afterDisconnect);

    QString text;
    try {
        auto results = conn.execute(QStringLiteral("select id from big_table order by id"));
        QVERIFY(results->nextResult());
        while (results->nextRow()) {
        }
        QFAIL("the server did not close the connection");
    } catch (const db::DbError &e) {
        text = e.message();
    }
    // Named as a lost connection, followed by the library's own words.
    QVERIFY2(
        text.startsWith(QStringLiteral("The connection to the server was lost.\r\nDBError : [")),
        qPrintable(text));
    // The driver is dead, yet the Connection still counts as connected.
    QVERIFY(!conn.driver()->isAlive());
    QVERIFY(conn.connected());

    // The next execute logs in again by itself. Both signal counts stay at 0, so the new login is
    // invisible to listeners.
    auto results = conn.execute(QStringLiteral("select 4"));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toLongLong(), 4);
    QVERIFY(conn.driver()->isAlive());
    QCOMPARE(connected.count(), 0);
    QCOMPARE(disconnected.count(), 0);
}

QTEST_MAIN(TstConnection)
#include "tst_connection.moc"
