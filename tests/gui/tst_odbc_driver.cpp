// The connection over the ODBC driver: results, rows in blocks and in pieces, column
// descriptions, errors in the driver's words, and a dead session, through db::Connection
// with the "ado" protocol against the project's own test server.

#include "db/connection.h"
#include "db/db_error.h"
#include "db/odbc/connection_string.h"
#include "tests/common/odbc_config.h"
#include "tests/common/test_server.h"

#include <QSignalSpy>
#include <QTest>
#include <memory>

Q_DECLARE_METATYPE(db::ValueKind)

namespace {

// Reads every remaining row of every remaining result so the stream ends and the driver is free
// again. While rows are pending, execute throws instead (busyWhileRowsPending), so cases call this
// before they run the next statement.
void drain(db::ResultStream &results)
{
    while (results.nextResult()) {
        // The rows are only skipped; the empty body discards them.
        while (results.nextRow()) {
        }
    }
}

} // namespace

// Each case builds its own db::Connection, calls configure and then connect, against the single
// server_ that initTestCase starts and config_ points the FreeTDS ODBC driver at.
class TstOdbcDriver : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void resultsOfABatch();
    void rowsAcrossManyBlocks();
    void busyWhileRowsPending();
    void columnsDescribed_data();
    void columnsDescribed();
    void longValuesInPieces_data();
    void longValuesInPieces();
    void failingStatements_data();
    void failingStatements();
    void laterStatementOfABatchFails();
    void deadSessionLogsInAgainSilently();

private:
    void configure(db::Connection &conn, const TestServer &server) const;

    std::unique_ptr<TestServer> server_;
    OdbcTestConfig config_;
};

// A failed QVERIFY2 here makes QTest skip every case, so no case runs without a server or a driver
// configuration.
void TstOdbcDriver::initTestCase()
{
    server_ = std::make_unique<TestServer>();
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    QVERIFY2(config_.install(*server_, db::odbc::freeTdsDriver(), {}),
             qPrintable(config_.errorString()));
}

void TstOdbcDriver::configure(db::Connection &conn, const TestServer &server) const
{
    conn.setProtocol(db::protocols::odbc());
    conn.setDatabase(QStringLiteral("Driver=%1;Server=%2;Port=%3;Database=sample")
                         .arg(db::odbc::freeTdsDriver(), server.host())
                         .arg(server.port()));
    conn.setUser(server.user());
    conn.setPassword(server.password());
}

void TstOdbcDriver::resultsOfABatch()
{
    db::Connection conn;
    configure(conn, *server_);
    conn.connect();
    // Three statements give three results: a one-row select, an update's count and a two-row
    // select. N'Ж' checks that a non-ASCII national string comes back unchanged.
    auto results =
        conn.execute(QStringLiteral("select 7 as n, N'Ж' as t, cast(null as int) as z\n"
                                    "update customers set city = city where id <= 3\n"
                                    "select id from customers where id <= 2 order by id"));
    QVERIFY(results->nextResult());
    QCOMPARE(results->columns().size(), 3);
    QCOMPARE(results->columns().at(0).name, QStringLiteral("n"));
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toLongLong(), 7);
    QCOMPARE(results->value(1).toString(), QStringLiteral("Ж"));
    // cast(null as int) must arrive as a null value, not as 0.
    QVERIFY(results->value(2).isNull());
    QVERIFY(!results->nextRow());

    // FreeTDS 1.3's driver drops the count of a data change that follows a result read with
    // a row array (with one row a fetch it reports it): a count it reports is passed on,
    // and the rows that follow arrive either way.
    QVERIFY(results->nextResult());
    // Runs zero or more times. Each result without columns met before the last select must be the
    // update's count of 3, so a dropped count passes and a wrong count fails.
    while (results->columns().isEmpty()) {
        QCOMPARE(results->rowsAffected(), 3);
        QVERIFY(results->nextResult());
    }
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toLongLong(), 1);
    // Only id 1 of the two rows has been read, so the result is still pending. nextResult then
    // skips id 2, ends the stream and leaves the driver idle.
    QVERIFY(results->isPending());
    QVERIFY(!results->nextResult());
    QVERIFY(!results->isPending());
    QVERIFY(!conn.driver()->isBusy());
}

void TstOdbcDriver::rowsAcrossManyBlocks()
{
    // More rows than a block holds, several times over: every row once, in order.
    db::Connection conn;
    configure(conn, *server_);
    conn.connect();
    auto results = conn.execute(QStringLiteral("select id, name from big_table order by id"));
    QVERIFY(results->nextResult());
    qint64 count = 0;
    qint64 previous = -1;
    // Ids must rise strictly, so a block that is read twice or out of order fails on the first
    // repeated id.
    while (results->nextRow()) {
        const qint64 id = results->value(0).toLongLong();
        QVERIFY2(id > previous, qPrintable(QString::number(id)));
        previous = id;
        ++count;
    }
    // The stream must be finished before the count(*) statement, or execute would throw because
    // the driver is busy.
    QVERIFY(!results->nextResult());
    auto total = conn.execute(QStringLiteral("select count(*) from big_table"));
    QVERIFY(total->nextResult());
    QVERIFY(total->nextRow());
    QCOMPARE(count, total->value(0).toLongLong());
    QVERIFY(count > 5000);
}

// Rows left pending keep the driver busy. Three ways release it: cancel, destroying the stream
// (end of the block at 544) and disconnect.
void TstOdbcDriver::busyWhileRowsPending()
{
    db::Connection conn;
    configure(conn, *server_);
    conn.connect();
    auto results = conn.execute(QStringLiteral("select id from big_table order by id"));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QVERIFY(conn.driver()->isBusy());
    // A second statement while rows are pending is refused with DbError rather than queued.
    QVERIFY_THROWS_EXCEPTION(db::DbError, conn.execute(QStringLiteral("select 1")));

    // cancel frees the driver at once, and the cancelled stream yields no further rows.
    results->cancel();
    QVERIFY(!conn.driver()->isBusy());
    QVERIFY(!results->nextRow());
    auto next = conn.execute(QStringLiteral("select 2"));
    QVERIFY(next->nextResult());
    QVERIFY(next->nextRow());
    QCOMPARE(next->value(0).toLongLong(), 2);
    drain(*next);

    {
        auto abandoned = conn.execute(QStringLiteral("select id from big_table"));
        QVERIFY(abandoned->nextResult());
        QVERIFY(abandoned->nextRow());
    }
    QVERIFY(!conn.driver()->isBusy());
    QStringList names;
    conn.getTableNames(QString(), names);
    QVERIFY(names.contains(QStringLiteral("customers")));

    auto pending = conn.execute(QStringLiteral("select id from big_table"));
    QVERIFY(pending->nextResult());
    QVERIFY(pending->nextRow());
    // Disconnecting with rows pending must also end the stream's pending state.
    conn.disconnect();
    QVERIFY(!conn.connected());
    QVERIFY(!pending->isPending());
}

void TstOdbcDriver::columnsDescribed_data()
{
    // What the write-back's literals and the store's layout are made from.
    QTest::addColumn<QString>("column");
    QTest::addColumn<db::ValueKind>("kind");
    QTest::addColumn<QString>("sqlType");
    QTest::addColumn<int>("scale");
    QTest::addColumn<qint64>("maxLength");
    QTest::addColumn<bool>("comparable");
    using K = db::ValueKind;
    QTest::newRow("int") << "c_int" << K::Integer << "" << 0 << qint64(4) << true;
    QTest::newRow("smallint") << "c_smallint" << K::Integer << "" << 0 << qint64(2) << true;
    QTest::newRow("tinyint") << "c_tinyint" << K::Integer << "" << 0 << qint64(1) << true;
    QTest::newRow("bigint") << "c_bigint" << K::Integer << "" << 0 << qint64(8) << true;
    QTest::newRow("bit") << "c_bit" << K::Boolean << "" << 0 << qint64(1) << true;
    QTest::newRow("real") << "c_real" << K::Real << "" << 0 << qint64(4) << true;
    QTest::newRow("float") << "c_float" << K::Real << "" << 0 << qint64(8) << true;
    QTest::newRow("money") << "c_money" << K::Decimal << "money" << 4 << qint64(-1) << true;
    QTest::newRow("datetime") << "c_datetime" << K::DateTime << "datetime" << 3 << qint64(8)
                              << true;
    QTest::newRow("datetime2") << "c_datetime2" << K::DateTime << "datetime2(7)" << 7 << qint64(8)
                               << true;
    QTest::newRow("date") << "c_date" << K::Date << "date" << 0 << qint64(4) << true;
    QTest::newRow("time") << "c_time" << K::Time << "time(7)" << 7 << qint64(8) << true;
    QTest::newRow("nvarchar") << "c_nvarchar" << K::Text << "" << 0 << qint64(-1) << true;
    QTest::newRow("nvarchar(max)") << "c_nvarcharmax" << K::Text << "" << 0 << qint64(-1) << true;
    QTest::newRow("varbinary(max)")
        << "c_varbinarymax" << K::Binary << "" << 0 << qint64(-1) << true;
    QTest::newRow("uniqueidentifier")
        << "c_guid" << K::Other << "uniqueidentifier" << 0 << qint64(-1) << true;
}

void TstOdbcDriver::columnsDescribed()
{
    QFETCH(QString, column);
    QFETCH(db::ValueKind, kind);
    QFETCH(QString, sqlType);
    QFETCH(int, scale);
    QFETCH(qint64, maxLength);
    QFETCH(bool, comparable);
    db::Connection conn;
    configure(conn, *server_);
    conn.connect();
    // Only the first column of the named all_types column is described and checked.
    auto results = conn.execute(QStringLiteral("select %1 from all_types").arg(column));
    QVERIFY(results->nextResult());
    const db::Column &c = results->columns().first();
    QCOMPARE(c.name, column);
    QCOMPARE(c.kind, kind);
    QCOMPARE(c.sqlType, sqlType);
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

void TstOdbcDriver::longValuesInPieces_data()
{
    // Lengths count UTF-16 code units, including 0 and a length equal to one piece.
    QTest::addColumn<int>("length");
    QTest::newRow("empty") << 0;
    QTest::newRow("one piece") << 1000;
    QTest::newRow("exactly a piece of UTF-16") << 32768;
    QTest::newRow("several pieces") << 200000;
}

void TstOdbcDriver::longValuesInPieces()
{
    QFETCH(int, length);
    db::Connection conn;
    configure(conn, *server_);
    conn.connect();
    // Gives each length its own id. For example, 1000 gives 1000 % 997 = 3 and so "91003", 0 gives
    // "91000", and 200000 gives 600 and so "91600".
    const QString id = QString::number(91000 + length % 997);
    {
        // A table per length, so the data rows of this case never meet each other's rows.
        auto r = conn.execute(QStringLiteral("create table long_%1 (id int, t nvarchar(max), "
                                             "b varbinary(max))")
                                  .arg(length));
        drain(*r);
    }
    // Characters beyond the BMP, so a piece boundary may fall inside a pair.
    QString text;
    while (text.size() < length) {
        text += QStringLiteral("ab😀ж");
    }
    text.truncate(length);
    if (!text.isEmpty() && text.back().isHighSurrogate()) {
        text.back() = QLatin1Char('x');
    }
    QByteArray bytes(length, '\0');
    for (int i = 0; i < length; ++i) {
        // Because 7 and 256 share no factor, i * 7 wrapped to a byte passes through all 256 byte
        // values, zero included, in every 256 bytes.
        bytes[i] = char(i * 7);
    }
    {
        // The pattern contains no quote, so the text goes into the N'' literal as it is, and the
        // bytes go in as a hex literal.
        auto r = conn.execute(QStringLiteral("insert into long_%1 values (%2, N'%3', 0x%4)")
                                  .arg(length)
                                  .arg(id, text, QString::fromLatin1(bytes.toHex())));
        drain(*r);
    }
    auto results = conn.execute(QStringLiteral("select id, t, b from long_%1").arg(length));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toString(), id);
    // Comparing sizes first reports a lost or doubled piece as two numbers, before the full
    // strings are compared.
    QCOMPARE(results->value(1).toString().size(), text.size());
    QCOMPARE(results->value(1).toString(), text);
    QCOMPARE(results->value(2).toByteArray(), bytes);
    QVERIFY(!results->nextRow());
    drain(*results);
}

void TstOdbcDriver::failingStatements_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("word");
    QTest::newRow("missing table") << "select * from no_such_table"
                                   << "no_such_table";
    QTest::newRow("missing column") << "select no_such_column from customers"
                                    << "no_such_column";
    // An empty word always passes contains, so for this row only the driver prefix of each line is
    // checked.
    QTest::newRow("syntax") << "selec 1"
                            << "";
}

void TstOdbcDriver::failingStatements()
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
    // Every diagnostic record, word for word, one a line.
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    for (const QString &line : lines) {
        QVERIFY2(line.startsWith(QStringLiteral("[FreeTDS][SQL Server]")), qPrintable(text));
    }
    QVERIFY2(text.contains(word), qPrintable(text));
    // After the failure the driver is idle and the same connection still runs a statement.
    QVERIFY(!conn.driver()->isBusy());
    auto results = conn.execute(QStringLiteral("select 3"));
    QVERIFY(results->nextResult());
    QVERIFY(results->nextRow());
    QCOMPARE(results->value(0).toLongLong(), 3);
}

void TstOdbcDriver::laterStatementOfABatchFails()
{
    db::Connection conn;
    configure(conn, *server_);
    conn.connect();
    // The first statement succeeds. The second one's error comes only when drain reaches it, and
    // it must still leave the stream ended and the driver idle.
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

void TstOdbcDriver::deadSessionLogsInAgainSilently()
{
    // This server closes the session after 50 rows. big_table holds more than 5000 rows
    // (rowsAcrossManyBlocks), so reading it all must hit the close.
    TestServer closing({QStringLiteral("--close-after-rows"), QStringLiteral("50")});
    QVERIFY2(closing.start(), qPrintable(closing.errorString()));
    db::Connection conn;
    configure(conn, closing);
    conn.connect();
    // The spies are made after connect, so only a signal from the later silent login would be
    // counted.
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
    QVERIFY2(!text.isEmpty(), "no message");
    // The driver knows the session is dead, yet the connection still reports itself connected,
    // with no afterDisconnect.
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

QTEST_GUILESS_MAIN(TstOdbcDriver)
#include "tst_odbc_driver.moc"
