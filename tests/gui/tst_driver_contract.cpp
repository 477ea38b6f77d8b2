// The contract every driver keeps with db::Connection, checked once over both: FreeTDS's
// DB-Library and unixODBC with FreeTDS's ODBC driver, used directly against the project's
// own test server. What only one protocol does (the words of its error texts) has a case
// of its own.

#include "db/connection.h"
#include "db/db_error.h"
#include "db/driver_factory.h"
#include "db/odbc/connection_string.h"
#include "tests/common/drivers.h"
#include "tests/common/inside_wait.h"
#include "tests/common/odbc_config.h"
#include "tests/common/test_server.h"

#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>

// Runs one QTest class against a single test server started in initTestCase, where the ODBC driver
// setup is also installed for the whole run. Most _data slots build their rows through
// crossWithDrivers, so each case runs once over DB-Library and once over ODBC, with the driver
// name as the first column. Each test builds its own db::Connection from that column through
// configure or connectOver, so no session state passes between tests. A few tests start a server
// of their own with extra options to slow it down or make it drop the session. The metatype
// declaration lets db::ValueKind serve as a QTest column in columnsDescribed_data.
Q_DECLARE_METATYPE(db::ValueKind)

using probetest::dbLibraryDriver;
using probetest::odbcDriver;

namespace {

// Reads every result and every row to the end, so the stream has nothing pending and the
// connection can take its next statement; an error the server raises part way through comes out of
// this loop as a DbError.
void drain(db::ResultStream &results)
{
    while (results.nextResult()) {
        while (results.nextRow()) {
        }
    }
}

// A table's rows crossed with both drivers: rows adds one driver's rows, each with the
// "driver" column first.
void crossWithDrivers(const std::function<void(const QString &driver)> &rows)
{
    // DB-Library rows always come before ODBC rows, so the test output groups by driver.
    for (const QString &driver : {dbLibraryDriver(), odbcDriver()}) {
        rows(driver);
    }
}

// Row names take the form "<driver>: <name>", which keeps each row tag unique across the two
// drivers.
QString rowName(const QString &driver, const char *name)
{
    return driver + QStringLiteral(": ") + QLatin1String(name);
}

// Statements the server refuses, and a word of the statement its message names.
void failingStatementRows(const QString &driver)
{
    // All three statements fail when the server reads them, so failureOf gets its message at once
    // and not part way through a stream.
    QTest::newRow(qPrintable(rowName(driver, "missing table")))
        << driver << "select * from no_such_table"
        << "no_such_table";
    QTest::newRow(qPrintable(rowName(driver, "missing column")))
        << driver << "select no_such_column from customers"
        << "no_such_column";
    QTest::newRow(qPrintable(rowName(driver, "syntax"))) << driver << "selec 1"
                                                         << "";
}

// Runs sql to its end and gives the text of the error it raised.
QString failureOf(db::Connection &conn, const QString &sql)
{
    // The error may surface from execute or only while the results are read, so both happen inside
    // the try. An empty return means nothing failed. Exceptions other than DbError are not caught
    // here.
    try {
        auto results = conn.execute(sql);
        drain(*results);
    } catch (const db::DbError &e) {
        return e.message();
    }
    return QString();
}

} // namespace

// Each X_data slot fills the table for X. The ones that only call drivers() give X a single driver
// column, with one row per driver.
class TstDriverContract : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void unknownProtocol();
    void connectAndDisconnectFireOnce_data() { drivers(); }
    void connectAndDisconnectFireOnce();
    void propertiesCountFromTheNextConnect_data() { drivers(); }
    void propertiesCountFromTheNextConnect();
    void tableNamesInCatalogOrder_data() { drivers(); }
    void tableNamesInCatalogOrder();
    void sessionFacts_data();
    void sessionFacts();
    void resultsOfABatch_data() { drivers(); }
    void resultsOfABatch();
    void rowsAcrossManyBlocks_data() { drivers(); }
    void rowsAcrossManyBlocks();
    void busyWhileRowsPending_data() { drivers(); }
    void readFromInsideItsOwnWaitIsRefused_data() { drivers(); }
    void readFromInsideItsOwnWaitIsRefused();
    void busyWhileRowsPending();
    void columnsDescribed_data();
    void columnsDescribed();
    void longValuesInPieces_data();
    void longValuesInPieces();
    void failingStatements_data();
    void failingStatements();
    void dbLibraryErrorText_data();
    void dbLibraryErrorText();
    void odbcErrorText_data();
    void odbcErrorText();
    void laterStatementOfABatchFails_data() { drivers(); }
    void laterStatementOfABatchFails();
    void closeRollsBackAnOpenTransaction_data() { drivers(); }
    void closeRollsBackAnOpenTransaction();
    void deadSessionLogsInAgainSilently_data() { drivers(); }
    void deadSessionLogsInAgainSilently();

private:
    // Adds the "driver" column and one row per driver, named by the driver alone; it is shared by
    // every test that needs no other column.
    static void drivers();
    /// The connection's properties for the server over the driver, into the database.
    static void configure(db::Connection &conn, const TestServer &server, const QString &driver,
                          const QString &database = QStringLiteral("sample"));
    /// A connection of its own, logged in over the driver named by the current row.
    void connectOver(db::Connection &conn);

    // Started once for the run and used by connectOver; tests that need odd server behaviour start
    // a TestServer of their own instead.
    std::unique_ptr<TestServer> server_;
    // Lives for the whole run so the installed ODBC setup stays in place while the tests run.
    OdbcTestConfig config_;
};

// The server must be running before the ODBC setup is installed, since install is given the
// server. A failed QVERIFY2 here aborts every test.
void TstDriverContract::initTestCase()
{
    server_ = std::make_unique<TestServer>();
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    QVERIFY2(config_.install(*server_, db::odbc::freeTdsDriver(), {}),
             qPrintable(config_.errorString()));
}

void TstDriverContract::drivers()
{
    QTest::addColumn<QString>("driver");
    crossWithDrivers([](const QString &driver) { QTest::newRow(qPrintable(driver)) << driver; });
}

// DB-Library takes host, port and database as separate properties and is given an empty library
// location. ODBC gets them folded into one connection string in the database property. For
// example, host h, port 1433 and the default database give
// "Driver=<driver>;Server=h;Port=1433;Database=sample". The first two-argument arg fills %1 and
// %2, and the later calls fill %3 and %4.
void TstDriverContract::configure(db::Connection &conn, const TestServer &server,
                                  const QString &driver, const QString &database)
{
    if (driver == dbLibraryDriver()) {
        conn.setProtocol(db::protocols::freeTds());
        conn.setHostName(server.host());
        conn.setPort(server.port());
        conn.setDatabase(database);
        conn.setLibraryLocation(QString());
    } else {
        // The "ado" protocol takes its connection string in the database property.
        conn.setProtocol(db::protocols::odbc());
        conn.setDatabase(QStringLiteral("Driver=%1;Server=%2;Port=%3;Database=%4")
                             .arg(db::odbc::freeTdsDriver(), server.host())
                             .arg(server.port())
                             .arg(database));
    }
    // User and password are set the same way for both drivers.
    conn.setUser(server.user());
    conn.setPassword(server.password());
}

// Needs a "driver" column in the current row. It always uses server_ and the "sample" database,
// and a failed login throws out of the test.
void TstDriverContract::connectOver(db::Connection &conn)
{
    QFETCH(QString, driver);
    configure(conn, *server_, driver);
    conn.connect();
}

// DB-Library settings are used first so that the protocol is the only thing wrong. The error must
// name the bad protocol, no afterConnect may fire, and no driver object may be left behind.
void TstDriverContract::unknownProtocol()
{
    db::Connection conn;
    configure(conn, *server_, dbLibraryDriver());
    conn.setProtocol(QStringLiteral("no-such-protocol"));
    // The spy exists before connect, so a signal emitted during the failed attempt would be
    // counted.
    QSignalSpy connected(&conn, &db::Connection::afterConnect);
    try {
        conn.connect();
        QFAIL("connected with an unknown protocol");
    } catch (const db::DbError &e) {
        QVERIFY2(e.message().contains(QStringLiteral("no-such-protocol")), qPrintable(e.message()));
    }
    QVERIFY(!conn.connected());
    QCOMPARE(connected.count(), 0);
    QVERIFY(conn.driver() == nullptr);
}

// Both calls must be idempotent. A disconnect on a connection that never connected emits nothing,
// a second connect while connected emits no second afterConnect, and a second disconnect emits no
// second afterDisconnect.
void TstDriverContract::connectAndDisconnectFireOnce()
{
    QFETCH(QString, driver);
    db::Connection conn;
    configure(conn, *server_, driver);
    QSignalSpy connected(&conn, &db::Connection::afterConnect);
    QSignalSpy disconnected(&conn, &db::Connection::afterDisconnect);

    conn.disconnect();
    QCOMPARE(disconnected.count(), 0);

    conn.connect();
    QVERIFY(conn.connected());
    QVERIFY(conn.driver() != nullptr);
    conn.connect();
    QCOMPARE(connected.count(), 1);

    conn.disconnect();
    QVERIFY(!conn.connected());
    QVERIFY(conn.driver() == nullptr);
    conn.disconnect();
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(connected.count(), 1);
}

// The bad database and password are set while the session is open. The session must keep working,
// and only the next connect, which must throw and leave the connection closed, uses them.
void TstDriverContract::propertiesCountFromTheNextConnect()
{
    QFETCH(QString, driver);
    db::Connection conn;
    configure(conn, *server_, driver);
    conn.connect();
    // Setting a property neither closes nor reopens the connection.
    configure(conn, *server_, driver, QStringLiteral("no_such_db"));
    conn.setPassword(QStringLiteral("wrong"));
    QVERIFY(conn.connected());
    auto results = conn.execute(QStringLiteral("select 1"));
    drain(*results);
    conn.disconnect();
    QVERIFY_THROWS_EXCEPTION(db::DbError, conn.connect());
    QVERIFY(!conn.connected());
}

// The list fetched right after login must match sp_tables' TABLE_NAME column (index 2) name for
// name and in the same order. A second call with a non-empty list must replace its contents, not
// append to them.
void TstDriverContract::tableNamesInCatalogOrder()
{
    db::Connection conn;
    connectOver(conn);
    // The list the login read with its session facts, where it reads them.
    QStringList atLogin;
    conn.getTableNames(QString(), atLogin);

    QStringList catalog;
    {
        auto results = conn.execute(QStringLiteral("exec sp_tables null, null, null, null"));
        QVERIFY(results->nextResult());
        QVERIFY(results->columns().size() >= 3);
        QCOMPARE(results->columns().at(2).name, QStringLiteral("TABLE_NAME"));
        while (results->nextRow()) {
            catalog << results->value(2).toString();
        }
        // Consumes anything after the catalog rows before the stream is destroyed at the end of
        // the block.
        drain(*results);
    }

    QCOMPARE(atLogin, catalog);
    QStringList names{QStringLiteral("left over from before")};
    conn.getTableNames(QString(), names);
    QCOMPARE(names, catalog);
    QVERIFY(names.contains(QStringLiteral("customers")));
    QVERIFY(names.contains(QStringLiteral("customer_orders")));
    QVERIFY(!conn.driver()->isBusy());
}

void TstDriverContract::sessionFacts_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("collation");
    QTest::addColumn<QString>("dateFormat");
    QTest::addColumn<QString>("serverVersion");
    // What the test server answers, as SQL Server does for a database created without a
    // collation of its own and a login in us_english.
    QTest::newRow("DB-Library") << dbLibraryDriver() << "SQL_Latin1_General_CP1_CI_AS"
                                << "mdy"
                                << "16.0.1000.0";
    // The ODBC login reads none of them.
    QTest::newRow("ODBC") << odbcDriver() << ""
                          << ""
                          << "";
}

// The expected values come from sessionFacts_data, which has its own columns instead of the shared
// drivers() table. The driver column is fetched inside connectOver.
void TstDriverContract::sessionFacts()
{
    QFETCH(QString, collation);
    QFETCH(QString, dateFormat);
    QFETCH(QString, serverVersion);
    db::Connection conn;
    connectOver(conn);
    const db::catalog::SessionFacts &facts = conn.sessionFacts();
    QCOMPARE(facts.collation, collation);
    QCOMPARE(facts.dateFormat, dateFormat);
    QCOMPARE(facts.serverVersion, serverVersion);
    // The settings batch took: quoted identifiers are on.
    auto results = conn.execute(QStringLiteral("select \"id\" from customers where id = 1"));
    QVERIFY(results->nextResult());
    QCOMPARE(results->columns().size(), 1);
    drain(*results);
}

// A batch of four statements: a one-row select covering an integer, a Unicode literal and a null,
// then two updates, then a select of two ids. The results must come back in that order.
void TstDriverContract::resultsOfABatch()
{
    QFETCH(QString, driver);
    db::Connection conn;
    connectOver(conn);
    auto results =
        conn.execute(QStringLiteral("select 7 as n, N'Ж' as t, cast(null as int) as z\n"
                                    "update customers set city = city where id <= 3\n"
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
    // A select also reports its row count, here its single row.
    QCOMPARE(results->rowsAffected(), 1);

    // The two updates' counts, the second touching no row.
    const QList<qint64> counts{3, 0};
    QVERIFY(results->nextResult());
    // Every count result that does show up must be one of {3, 0}, found at or after the previous
    // match, so order is kept. For example, 3 then 0 passes, and 0 alone passes (indexOf finds it
    // at 1, so next becomes 2). A second 3 fails because the search starts after the first match.
    // The loop stops at the first result with columns, which is the final select.
    if (driver == odbcDriver()) {
        // FreeTDS 1.3's ODBC driver drops the count of a data change that follows a result
        // read with a row array (with one row a fetch it reports it): a count it reports is
        // passed on, in order, and the rows that follow arrive either way.
        qsizetype next = 0;
        while (results->columns().isEmpty()) {
            const qsizetype at = counts.indexOf(results->rowsAffected(), next);
            QVERIFY2(at >= 0, qPrintable(QString::number(results->rowsAffected())));
            next = at + 1;
            QVERIFY(results->nextResult());
        }
    } else {
        // DB-Library must report exactly two count results, 3 and then 0, before the final select.
        for (qint64 count : counts) {
            QVERIFY(results->columns().isEmpty());
            QCOMPARE(results->rowsAffected(), count);
            QVERIFY(results->nextResult());
        }
    }

    // Only id 1 is read; the row for id 2 is left unread so the stream is still pending.
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toLongLong(), 1);
    QVERIFY(results->isPending());
    // Unread rows are dropped by the move to the next result.
    QVERIFY(!results->nextResult());
    QVERIFY(!results->isPending());
    QVERIFY(!conn.driver()->isBusy());
}

void TstDriverContract::rowsAcrossManyBlocks()
{
    // More rows than a block holds, several times over: every row once, in order.
    db::Connection conn;
    connectOver(conn);
    auto results = conn.execute(QStringLiteral("select id, name from big_table order by id"));
    QVERIFY(results->nextResult());
    qint64 count = 0;
    qint64 previous = -1;
    while (results->nextRow()) {
        const qint64 id = results->value(0).toLongLong();
        QVERIFY2(id > previous, qPrintable(QString::number(id)));
        previous = id;
        ++count;
    }
    // After the last row there is no further result.
    QVERIFY(!results->nextResult());
    auto total = conn.execute(QStringLiteral("select count(*) from big_table"));
    QVERIFY(total->nextResult());
    QVERIFY(total->nextRow());
    QCOMPARE(count, total->value(0).toLongLong());
    // Guards the premise of the test: with too few rows the blocks would never be crossed.
    QVERIFY(count > 5000);
}

// What runs inside a wait (a queued call, a repaint) may ask the very result that waits
// for more: it is refused as busy, and the read that waits goes on unharmed.
void TstDriverContract::readFromInsideItsOwnWaitIsRefused()
{
    QFETCH(QString, driver);
    // A server that waits before each packet: the read of many rows gives the window its
    // turns.
    TestServer slow(QStringList{QStringLiteral("--delay-ms"), QStringLiteral("1")});
    QVERIFY2(slow.start(), qPrintable(slow.errorString()));
    db::Connection conn;
    configure(conn, slow, driver);
    conn.connect();
    QVERIFY(conn.connected());
    auto results = conn.execute(QStringLiteral("select id, name from big_table order by id"));
    QVERIFY(results->nextResult());

    // refused keeps the error the nested read threw. nestedRow records whether that read wrongly
    // returned a row, which picks the failure text below.
    std::optional<db::DbError> refused;
    bool nestedRow = false;
    qint64 expected = 1;
    bool inOrder = true;
    {
        // The callback tries a read on the same stream the outer loop is reading; done() after the
        // loop confirms it got its turn.
        probetest::InsideWait inside([&] {
            try {
                nestedRow = results->nextRow();
            } catch (const db::DbError &e) {
                refused = e;
            }
        });
        while (results->nextRow()) {
            // inOrder stays true only while ids run 1, 2, 3 … with no gap, so a row taken by the
            // nested read would show here.
            inOrder = inOrder && results->value(0).toLongLong() == expected;
            ++expected;
        }
        QVERIFY(inside.done());
    }
    QVERIFY2(refused.has_value(),
             nestedRow ? "a row came from inside the wait" : "nothing refused");
    // The refusal must be a Tool error with this exact text, not one that comes from the server.
    QVERIFY(refused->kind() == db::ErrorKind::Tool);
    QCOMPARE(refused->message(),
             QStringLiteral("The connection is busy with the results of another statement."));
    // The read that waited is whole.
    QVERIFY(inOrder);
    // expected starts at 1 and ends one past the last id, so after N rows it is N + 1; the outer
    // loop must have read all 100000 rows.
    QCOMPARE(expected - 1, qint64(100000));
    QVERIFY(!results->nextResult());
}

// After one row of a large select the stream is pending and the driver is busy, so a second
// execute must throw. Pending rows are then cleared in three ways: cancel, destroying the stream,
// and disconnect.
void TstDriverContract::busyWhileRowsPending()
{
    QFETCH(QString, driver);
    db::Connection conn;
    connectOver(conn);
    auto results = conn.execute(QStringLiteral("select id from big_table order by id"));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QVERIFY(conn.driver()->isBusy());
    QVERIFY_THROWS_EXCEPTION(db::DbError, conn.execute(QStringLiteral("select 1")));
    QStringList names{QStringLiteral("left over from before")};
    // The two drivers differ while busy. DB-Library throws, while ODBC's catalog call fails
    // quietly and leaves the list empty, replacing the old contents.
    if (driver == dbLibraryDriver()) {
        QVERIFY_THROWS_EXCEPTION(db::DbError, conn.getTableNames(QString(), names));
    } else {
        // The ODBC driver's own catalog call: a failure there lists nothing.
        conn.getTableNames(QString(), names);
        QCOMPARE(names, QStringList());
    }

    results->cancel();
    QVERIFY(!conn.driver()->isBusy());
    // After cancel the stream yields no more rows.
    QVERIFY(!results->nextRow());
    auto next = conn.execute(QStringLiteral("select 2"));
    QVERIFY(next->nextResult());
    QVERIFY(next->nextRow());
    QCOMPARE(next->value(0).toLongLong(), 2);
    drain(*next);

    // Destroying a pending stream frees the connection as well.
    {
        auto abandoned = conn.execute(QStringLiteral("select id from big_table"));
        QVERIFY(abandoned->nextResult());
        QVERIFY(abandoned->nextRow());
    }
    QVERIFY(!conn.driver()->isBusy());
    conn.getTableNames(QString(), names);
    QVERIFY(names.contains(QStringLiteral("customers")));
    // Closing with rows pending does not hang or fail.
    auto pending = conn.execute(QStringLiteral("select id from big_table"));
    QVERIFY(pending->nextResult());
    QVERIFY(pending->nextRow());
    conn.disconnect();
    QVERIFY(!conn.connected());
    QVERIFY(!pending->isPending());
}

// One row per column of all_types, expecting its kind, SQL type text, scale and maximum length in
// bytes.
void TstDriverContract::columnsDescribed_data()
{
    // What the write-back's literals and the store's layout are made from.
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("column");
    QTest::addColumn<db::ValueKind>("kind");
    QTest::addColumn<QString>("sqlType");
    QTest::addColumn<int>("scale");
    QTest::addColumn<qint64>("maxLength");
    QTest::addColumn<bool>("comparable");
    using K = db::ValueKind;
    const struct
    {
        const char *name;
        const char *column;
        K kind;
        const char *sqlType;
        int scale;
        // maxLength -1 skips the length check; for example, money and the text and binary columns
        // are not checked.
        qint64 maxLength; // -1: not checked
        // DB-Library binds the date and time types as a DBDATETIMEALL of 16 bytes.
        qint64 dbLibraryMaxLength = 0; // 0: as maxLength
    } cases[] = {
        {"int", "c_int", K::Integer, "", 0, 4},
        {"smallint", "c_smallint", K::Integer, "", 0, 2},
        {"tinyint", "c_tinyint", K::Integer, "", 0, 1},
        {"bigint", "c_bigint", K::Integer, "", 0, 8},
        {"bit", "c_bit", K::Boolean, "", 0, 1},
        {"real", "c_real", K::Real, "", 0, 4},
        {"float", "c_float", K::Real, "", 0, 8},
        {"money", "c_money", K::Decimal, "money", 4, -1},
        {"datetime", "c_datetime", K::DateTime, "datetime", 3, 8},
        {"datetime2", "c_datetime2", K::DateTime, "datetime2(7)", 7, 8, 16},
        {"date", "c_date", K::Date, "date", 0, 4, 16},
        {"time", "c_time", K::Time, "time(7)", 7, 8, 16},
        {"nvarchar", "c_nvarchar", K::Text, "", 0, -1},
        {"nvarchar(max)", "c_nvarcharmax", K::Text, "", 0, -1},
        {"varbinary(max)", "c_varbinarymax", K::Binary, "", 0, -1},
        {"uniqueidentifier", "c_guid", K::Other, "uniqueidentifier", 0, -1},
    };
    // The DB-Library override replaces maxLength only where it is non-zero. For example, the
    // datetime2 row expects 16 under DB-Library and 8 under ODBC, while int expects 4 under both.
    // comparable is true in every row.
    crossWithDrivers([&](const QString &driver) {
        for (const auto &c : cases) {
            QTest::newRow(qPrintable(rowName(driver, c.name)))
                << driver << QString::fromLatin1(c.column) << c.kind
                << QString::fromLatin1(c.sqlType) << c.scale
                << (driver == dbLibraryDriver() && c.dbLibraryMaxLength != 0 ? c.dbLibraryMaxLength
                                                                             : c.maxLength)
                << true;
        }
    });
}

void TstDriverContract::columnsDescribed()
{
    QFETCH(QString, column);
    QFETCH(db::ValueKind, kind);
    QFETCH(QString, sqlType);
    QFETCH(int, scale);
    QFETCH(qint64, maxLength);
    QFETCH(bool, comparable);
    db::Connection conn;
    connectOver(conn);
    auto results = conn.execute(QStringLiteral("select %1 from all_types").arg(column));
    QVERIFY(results->nextResult());
    const db::Column &c = results->columns().first();
    QCOMPARE(c.name, column);
    QCOMPARE(c.kind, kind);
    QCOMPARE(c.sqlType, sqlType);
    // Scale is compared only for date-time, time and decimal kinds. The datetime row checks 3,
    // while the date row's 0 is never checked.
    if (kind == db::ValueKind::DateTime || kind == db::ValueKind::Time ||
        kind == db::ValueKind::Decimal) {
        QCOMPARE(c.scale, scale);
    }
    if (maxLength >= 0) {
        QCOMPARE(c.maxLength, maxLength);
    }
    QCOMPARE(c.comparable, comparable);
    drain(*results);
}

void TstDriverContract::longValuesInPieces_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<int>("length");
    crossWithDrivers([](const QString &driver) {
        QTest::newRow(qPrintable(rowName(driver, "empty"))) << driver << 0;
        QTest::newRow(qPrintable(rowName(driver, "one piece"))) << driver << 1000;
        QTest::newRow(qPrintable(rowName(driver, "exactly a piece of UTF-16"))) << driver << 32768;
        QTest::newRow(qPrintable(rowName(driver, "several pieces"))) << driver << 200000;
    });
}

// Each driver and length gets its own table, for example long_dblib_1000, so rows never share one.
// The id comes from the length, for example 1000 % 997 = 3 gives 91003, and 0 gives 91000.
void TstDriverContract::longValuesInPieces()
{
    QFETCH(QString, driver);
    QFETCH(int, length);
    db::Connection conn;
    connectOver(conn);
    const QString table =
        QStringLiteral("long_%1_%2")
            .arg(driver == dbLibraryDriver() ? QStringLiteral("dblib") : QStringLiteral("odbc"))
            .arg(length);
    const QString id = QString::number(91000 + length % 997);
    {
        auto r = conn.execute(
            QStringLiteral("create table %1 (id int, t nvarchar(max), b varbinary(max))")
                .arg(table));
        drain(*r);
    }
    // Characters beyond the BMP, so a piece boundary may fall inside a pair.
    QString text;
    // The pattern is five UTF-16 units, since the emoji is a surrogate pair. Length 1000 is 200
    // whole copies and ends on "ж". Length 32768 leaves 3 units, "ab" plus a high surrogate, which
    // is replaced by 'x' so the text stays valid.
    while (text.size() < length) {
        text += QStringLiteral("ab😀ж");
    }
    text.truncate(length);
    if (!text.isEmpty() && text.back().isHighSurrogate()) {
        text.back() = QLatin1Char('x');
    }
    // Each byte is i * 7 truncated to a char, so the values wrap modulo 256 and cover many byte
    // values, not only zeros.
    QByteArray bytes(length, '\0');
    for (int i = 0; i < length; ++i) {
        bytes[i] = char(i * 7);
    }
    {
        auto r = conn.execute(QStringLiteral("insert into %1 values (%2, N'%3', 0x%4)")
                                  .arg(table, id, text, QString::fromLatin1(bytes.toHex())));
        drain(*r);
    }
    auto results = conn.execute(QStringLiteral("select id, t, b from %1").arg(table));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toString(), id);
    // Comparing sizes first gives a short failure message when a piece is lost, before the full
    // string comparison.
    QCOMPARE(results->value(1).toString().size(), text.size());
    QCOMPARE(results->value(1).toString(), text);
    QCOMPARE(results->value(2).toByteArray(), bytes);
    QVERIFY(!results->nextRow());
    drain(*results);
}

void TstDriverContract::failingStatements_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("word");
    crossWithDrivers(failingStatementRows);
}

// Besides naming the word, the message may not end in a newline, and the same connection must run
// the next statement at once.
void TstDriverContract::failingStatements()
{
    QFETCH(QString, sql);
    QFETCH(QString, word);
    db::Connection conn;
    connectOver(conn);
    const QString text = failureOf(conn, sql);
    QVERIFY2(!text.isEmpty(), "the statement did not fail");
    QVERIFY2(text.contains(word), qPrintable(text));
    QVERIFY(!text.endsWith(QLatin1Char('\n')));
    // The connection is usable again at once.
    QVERIFY(!conn.driver()->isBusy());
    auto results = conn.execute(QStringLiteral("select 3"));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toLongLong(), 3);
}

void TstDriverContract::dbLibraryErrorText_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("word");
    failingStatementRows(dbLibraryDriver());
}

// The library's own line first, then the server's message, which names the word.
void TstDriverContract::dbLibraryErrorText()
{
    QFETCH(QString, sql);
    QFETCH(QString, word);
    db::Connection conn;
    connectOver(conn);
    const QString text = failureOf(conn, sql);
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    QVERIFY2(lines.size() >= 2, qPrintable(text));
    QVERIFY2(lines.first().startsWith(QStringLiteral("DBError : [20018] : ")), qPrintable(text));
    QVERIFY2(!lines.last().startsWith(QStringLiteral("DBError")), qPrintable(text));
    QVERIFY2(lines.last().contains(word), qPrintable(text));
}

void TstDriverContract::odbcErrorText_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("word");
    failingStatementRows(odbcDriver());
}

// Every diagnostic record, word for word, one a line.
void TstDriverContract::odbcErrorText()
{
    QFETCH(QString, sql);
    QFETCH(QString, word);
    db::Connection conn;
    connectOver(conn);
    const QString text = failureOf(conn, sql);
    QVERIFY2(!text.isEmpty(), "the statement did not fail");
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    for (const QString &line : lines) {
        QVERIFY2(line.startsWith(QStringLiteral("[FreeTDS][SQL Server]")), qPrintable(text));
    }
    QVERIFY2(text.contains(word), qPrintable(text));
}

// The first statement's row is read. The second statement's error then surfaces while the rest is
// drained, and afterwards the stream and the driver must both be idle.
void TstDriverContract::laterStatementOfABatchFails()
{
    db::Connection conn;
    connectOver(conn);
    auto results = conn.execute(QStringLiteral("select 1 as one\nselect * from no_such_table"));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QString text;
    try {
        drain(*results);
        QFAIL("the second statement did not fail");
    } catch (const db::DbError &e) {
        text = e.message();
    }
    QVERIFY2(text.contains(QStringLiteral("no_such_table")), qPrintable(text));
    QVERIFY(!results->isPending());
    QVERIFY(!conn.driver()->isBusy());
}

// The transaction is left open on purpose: the drain leaves no rows pending, and no commit is
// sent. After a reconnect the row must be absent, showing that disconnect rolled it back.
void TstDriverContract::closeRollsBackAnOpenTransaction()
{
    db::Connection conn;
    connectOver(conn);
    {
        auto results =
            conn.execute(QStringLiteral("begin transaction insert into customers (id, name) values "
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

// The server drops the session after 50 rows. The connection must still count as connected, with a
// dead driver, and the next execute must log in again without emitting afterConnect or
// afterDisconnect.
void TstDriverContract::deadSessionLogsInAgainSilently()
{
    QFETCH(QString, driver);
    TestServer closing({QStringLiteral("--close-after-rows"), QStringLiteral("50")});
    QVERIFY2(closing.start(), qPrintable(closing.errorString()));
    db::Connection conn;
    configure(conn, closing, driver);
    conn.connect();
    // The spies are made after the first login, so only a reconnect would be counted.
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
    // Named as a lost connection, followed by the library's or the driver's own words.
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    QCOMPARE(lines.first(), QStringLiteral("The connection to the server was lost."));
    QVERIFY2(lines.size() >= 2, qPrintable(text));
    QVERIFY2(lines.at(1).startsWith(driver == dbLibraryDriver() ? QStringLiteral("DBError : [")
                                                                : QStringLiteral("[FreeTDS]")),
             qPrintable(text));
    QVERIFY(!conn.driver()->isAlive());
    QVERIFY(conn.connected());

    auto results = conn.execute(QStringLiteral("select 4"));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toLongLong(), 4);
    QVERIFY(conn.driver()->isAlive());
    QCOMPARE(connected.count(), 0);
    QCOMPARE(disconnected.count(), 0);
}

// The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TstDriverContract)
#include "tst_driver_contract.moc"
