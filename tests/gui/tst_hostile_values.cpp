// Values and names made to break statements, written through the real window's grid over
// both drivers and read back exactly: in the grid after the table is shown again, and over a
// connection of the test's own. What cannot be written is refused with a clear message.

#include "app/application.h"
#include "app/unit1.h"
#include "db/connection.h"
#include "db/odbc/connection_string.h"
#include "grid/data_source.h"
#include "grid/db_grid.h"
#include "tests/common/checker.h"
#include "tests/common/driver_window.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/odbc_config.h"
#include "tests/common/test_server.h"
#include "ui/sql_cursor.h"

#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <memory>

using probetest::DriverWindow;
using probetest::part;
using probetest::shown;

namespace {

// Brackets of the test's own making, so that a fault in the tool's quoting cannot hide in
// the checker's.
QString bracketed(const QString &name)
{
    QString quoted = name;
    quoted.replace(QStringLiteral("]"), QStringLiteral("]]"));
    return QStringLiteral("[") + quoted + QStringLiteral("]");
}

// A string literal of the test's own: quotes doubled, each NUL joined in as nchar(0).
QString literal(const QString &text)
{
    QStringList parts;
    const QStringList pieces = text.split(QChar(u'\0'));
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            parts << QStringLiteral("nchar(0)");
        }
        QString quoted = pieces[i];
        quoted.replace(QStringLiteral("'"), QStringLiteral("''"));
        parts << QStringLiteral("N'") + quoted + QStringLiteral("'");
    }
    return QStringLiteral("(") + parts.join(QStringLiteral(" + ")) + QStringLiteral(")");
}

QString nul()
{
    return QString(QChar(u'\0'));
}

// Each hostile piece, and all of them at once.
QString quotes()
{
    return QStringLiteral("it's \"quoted\" ''twice'' N'");
}
QString brackets()
{
    return QStringLiteral("[a]] b] [[c] ]");
}
QString dashes()
{
    return QStringLiteral("x -- not a comment /* nor this */ y");
}
QString semicolons()
{
    return QStringLiteral("a'; drop table t; select '1");
}
QString nuls()
{
    return QStringLiteral("a") + nul() + QStringLiteral("b") + nul();
}
QString astral()
{
    return QStringLiteral("😀 𝄞 𠜎");
}
QString everything()
{
    return quotes() + brackets() + dashes() + semicolons() + nuls() + astral();
}
QString everythingButNul()
{
    return quotes() + brackets() + dashes() + semicolons() + astral();
}

// 1 MiB of characters made of unit over and over, so that nothing in the value's middle is
// lost either.
QString megabyte(const QString &unit)
{
    QString text;
    text.reserve(1 << 20);
    while (text.size() < (1 << 20)) {
        text += unit;
    }
    text.truncate(1 << 20);
    return text;
}

// A name of every hostile piece a name can hold.
QString hostileName(const QString &kind)
{
    return kind + QStringLiteral(" ") + quotes() + brackets() + QStringLiteral(" --;") + astral();
}

} // namespace

class TstHostileValues : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void values_data();
    void values();
    void sqlVariantShowsItsBaseValue_data();
    void sqlVariantShowsItsBaseValue();
    void sqlVariantOnDbLibrarySaysWhy();

private:
    // Types the value into row id 1 and into a new row id 3, and reads both back.
    void writeThroughGrid(DriverWindow &w, const QString &table, const QString &column,
                          const QString &value);
    // Types the value into a row of a table without a key, then changes that row again.
    void writeKeyless(DriverWindow &w, const QString &table, const QString &column,
                      const QString &value);
    // A value longer than its column is refused in the server's words and stays typed.
    void refusedAsTooLong(const QString &driver, const QString &table, const QString &column,
                          int width, const QString &value);
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<probetest::Checker> checker_;
    OdbcTestConfig config_;
};

void TstHostileValues::initTestCase()
{
    server_ = std::make_unique<TestServer>();
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    QVERIFY2(config_.install(*server_, db::odbc::freeTdsDriver(), {}),
             qPrintable(config_.errorString()));
    checker_ = std::make_unique<probetest::Checker>(*server_);
}

void TstHostileValues::cleanup()
{
    sqlcursor::setDefault();
}

void TstHostileValues::sqlVariantShowsItsBaseValue_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("shown");
    // FreeTDS's ODBC driver answers every SQLGetData of a sql_variant that is not a string
    // with "truncated" and the same text again: the window once read on and on, froze and
    // took gigabytes. Each base type shows as the driver's text of its value.
    const struct
    {
        const char *name;
        const char *expression;
        const char *shown;
    } cases[] = {
        {"int", "42", "42"},
        {"tinyint", "cast(7 as tinyint)", "7"},
        {"smallint", "cast(-7 as smallint)", "-7"},
        {"bigint", "cast(9000000000 as bigint)", "9000000000"},
        {"bit", "cast(1 as bit)", "1"},
        {"decimal", "cast(12.345 as decimal(10,3))", "12.345"},
        {"numeric", "cast(-0.5 as numeric(5,2))", "-0.50"},
        {"money", "cast(12.34 as money)", "12.3400"},
        {"smallmoney", "cast(12.34 as smallmoney)", "12.3400"},
        {"float", "cast(1.5 as float)", "1.5"},
        {"real", "cast(1.5 as real)", "1.5"},
        {"date", "cast('2024-01-31' as date)", "2024-01-31"},
        {"time", "cast('10:20:30.1234567' as time)", "10:20:30.1234567"},
        {"datetime", "cast('2024-01-31 10:20:30.123' as datetime)", "2024-01-31 10:20:30.123"},
        {"smalldatetime", "cast('2024-01-31 10:20:00' as smalldatetime)", "2024-01-31 10:20:00"},
        {"datetime2", "cast('2024-01-31 10:20:30.1234567' as datetime2)",
         "2024-01-31 10:20:30.1234567"},
        {"uniqueidentifier", "cast('6F9619FF-8B86-D011-B42D-00C04FC964FF' as uniqueidentifier)",
         "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {"varchar", "'abc'", "abc"},
        {"nvarchar", "N'Жук €'", "Жук €"},
        {"char", "cast('ab' as char(4))", "ab  "},
        {"nchar", "cast(N'ab' as nchar(4))", "ab  "},
        {"varbinary", "0x0102ff", "0102ff"},
        {"binary", "cast(0x0102 as binary(4))", "01020000"},
        {"serverproperty", "serverproperty('EngineEdition')", "3"},
    };
    for (const auto &c : cases) {
        QTest::addRow("%s", c.name)
            << QString::fromUtf8(c.expression) << QString::fromUtf8(c.shown);
    }
}

// A sql_variant on the "Ado" page: the cell shows the base value, and the window is free at
// once for the next statement.
void TstHostileValues::sqlVariantShowsItsBaseValue()
{
    QFETCH(QString, expression);
    QFETCH(QString, shown);
    DriverWindow w(*server_, probetest::odbcDriver());
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    w.run(QStringLiteral("select cast(%1 as sql_variant) as v, 1 as after_it").arg(expression),
          "btnRun");
    QCOMPARE(w.boxes.texts(), QStringList{});
    QAbstractItemModel *model = w.grid2()->model();
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(probetest::shown(model, 0, 0), shown);
    QCOMPARE(probetest::shown(model, 0, 1), QStringLiteral("1"));
    w.run(QStringLiteral("select 2 as next_one"), "btnRun");
    QCOMPARE(probetest::shown(w.grid2()->model(), 0, 0), QStringLiteral("2"));
}

void TstHostileValues::sqlVariantOnDbLibrarySaysWhy()
{
    // DB-Library hands over a variant's value bytes without its base type, so the cell
    // cannot show the value; it says why and what to do instead of naming a type number.
    DriverWindow w(*server_, probetest::dbLibraryDriver());
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    w.run(QStringLiteral("select cast(42 as sql_variant) as v, 1 as after_it"), "btnRun");
    QCOMPARE(w.boxes.texts(), QStringList{});
    QAbstractItemModel *model = w.grid2()->model();
    QCOMPARE(model->rowCount(), 1);
    QVERIFY2(probetest::shown(model, 0, 0).startsWith(QStringLiteral("(a sql_variant")),
             qPrintable(probetest::shown(model, 0, 0)));
    QVERIFY(probetest::shown(model, 0, 0).contains(QStringLiteral("CAST")));
    QCOMPARE(probetest::shown(model, 0, 1), QStringLiteral("1"));
}

void TstHostileValues::values_data()
{
    QTest::addColumn<QString>("driver");
    // What the cell gets; the table's and the column's names.
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("column");
    // The column's nvarchar length; 0 for nvarchar(max).
    QTest::addColumn<int>("width");
    struct Case
    {
        const char *name;
        QString value;
        bool hostileNames;
        int width = 0;
    };
    const QList<Case> cases{
        {"quotes", quotes(), false},
        {"brackets", brackets(), false},
        {"comment dashes", dashes(), false},
        {"semicolons", semicolons(), false},
        {"NUL", nuls(), false},
        {"beyond the BMP", astral(), false},
        {"everything at once", everything(), false},
        {"1 MiB of text", megabyte(everythingButNul() + QStringLiteral("|")), false},
        {"1 MiB of text with a NUL in every 40 characters",
         megabyte(everything() + QStringLiteral("|")), false},
        {"names of everything", everythingButNul(), true},
        {"1,000 columns", QString(), false},
        {"everything, longer than its column", everythingButNul(), false, 20},
    };
    int n = 0;
    for (const QString &driver : {probetest::dbLibraryDriver(), probetest::odbcDriver()}) {
        for (const Case &c : cases) {
            const QString suffix = QStringLiteral(" %1").arg(++n);
            QString table = QStringLiteral("hostile") + suffix;
            QString column = QStringLiteral("v");
            if (c.hostileNames) {
                table = hostileName(QStringLiteral("table")) + suffix;
                column = hostileName(QStringLiteral("column"));
            }
            if (QLatin1String(c.name) == QLatin1String("1,000 columns")) {
                table = QStringLiteral("wide") + suffix;
                column.clear();
            }
            QTest::newRow(qPrintable(driver + QStringLiteral(": ") + QLatin1String(c.name)))
                << driver << c.value << table << column << c.width;
        }
    }
}

void TstHostileValues::values()
{
    QFETCH(QString, driver);
    QFETCH(QString, value);
    QFETCH(QString, table);
    QFETCH(QString, column);
    QFETCH(int, width);

    if (width > 0) {
        refusedAsTooLong(driver, table, column, width, value);
        return;
    }
    if (column.isEmpty()) {
        // 1,000 columns: id and c1 ... c999.
        QStringList columns{QStringLiteral("id int primary key")};
        for (int i = 1; i < 1000; ++i) {
            columns << QStringLiteral("c%1 nvarchar(20) null").arg(i);
        }
        checker_->exec(QStringLiteral("create table %1 (%2)")
                           .arg(bracketed(table), columns.join(QStringLiteral(", "))));
        checker_->exec(QStringLiteral("insert into %1 (id, c1, c999) values (1, N'first', "
                                      "N'last'), (2, N'second', N'end')")
                           .arg(bracketed(table)));
    } else {
        checker_->exec(QStringLiteral("create table %1 (id int primary key, %2 nvarchar(max) null)")
                           .arg(bracketed(table), bracketed(column)));
        checker_->exec(QStringLiteral("insert into %1 (id, %2) values (1, N'one'), (2, N'two')")
                           .arg(bracketed(table), bracketed(column)));
        const QString keyless = bracketed(table + QStringLiteral(" keyless"));
        checker_->exec(QStringLiteral("create table %1 (n int null, %2 nvarchar(400) null)")
                           .arg(keyless, bracketed(column)));
        checker_->exec(QStringLiteral("insert into %1 (n, %2) values (1, N'one'), (2, N'two')")
                           .arg(keyless, bracketed(column)));
    }

    DriverWindow w(*server_, driver);
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const bool wide = column.isEmpty();
    if (wide) {
        column = QStringLiteral("c999");
        value = QStringLiteral("changed far right");
    }
    writeThroughGrid(w, table, column, value);
    if (QTest::currentTestFailed()) {
        return;
    }
    if (!wide && value.size() <= 400) {
        writeKeyless(w, table + QStringLiteral(" keyless"), column, value);
        if (QTest::currentTestFailed()) {
            return;
        }
    }
    QVERIFY(!sqlcursor::isSqlWait());
}

void TstHostileValues::writeThroughGrid(DriverWindow &w, const QString &table,
                                        const QString &column, const QString &value)
{
    QVERIFY2(w.show(table, 0), qPrintable(QStringLiteral("%1 is not listed").arg(table)));
    QVERIFY2(w.boxes.texts().isEmpty(),
             qPrintable(w.boxes.texts().join(QLatin1Char('|')).left(600)));
    QAbstractItemModel *model = w.grid1()->model();
    QCOMPARE(model->rowCount(), 2);
    int at = -1;
    for (int c = 0; c < model->columnCount(); ++c) {
        if (model->headerData(c, Qt::Horizontal).toString() == column) {
            at = c;
        }
    }
    QVERIFY2(at >= 0, qPrintable(QStringLiteral("no column %1").arg(column)));
    const int row = shown(model, 0, 0) == QLatin1String("1") ? 0 : 1;

    // Typed (pasted) into the cell of row id 1, then a new row with id 3 and the same value.
    w.goTo(w.grid1(), row, at);
    QLineEdit *editor = DriverWindow::typeInto(w.grid1(), value);
    QVERIFY(editor != nullptr);
    QCOMPARE(editor->text().size(), value.size());
    DriverWindow::key(Qt::Key_Return);
    QTRY_VERIFY(!probetest::editing(w.grid1()));
    DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    QVERIFY2(w.boxes.texts().isEmpty(),
             qPrintable(w.boxes.texts().join(QLatin1Char('|')).left(600)));
    QCOMPARE(w.grid1()->dataSource()->editRow(), -1);

    w.goTo(w.grid1(), 1, 0);
    DriverWindow::key(Qt::Key_Down);
    const int added = w.grid1()->dataSource()->editRow();
    QCOMPARE(added, 2);
    QVERIFY(DriverWindow::typeInto(w.grid1(), QStringLiteral("3")) != nullptr);
    DriverWindow::key(Qt::Key_Return);
    QTRY_VERIFY(!probetest::editing(w.grid1()));
    w.goTo(w.grid1(), added, at);
    QVERIFY(DriverWindow::typeInto(w.grid1(), value) != nullptr);
    DriverWindow::key(Qt::Key_Return);
    QTRY_VERIFY(!probetest::editing(w.grid1()));
    DriverWindow::key(Qt::Key_Up);
    QVERIFY2(w.boxes.texts().isEmpty(),
             qPrintable(w.boxes.texts().join(QLatin1Char('|')).left(600)));
    QCOMPARE(w.grid1()->dataSource()->editRow(), -1);

    // The server holds exactly what was typed...
    const QString select =
        QStringLiteral("select %1 from %2 where id = %3").arg(bracketed(column), bracketed(table));
    for (int id : {1, 3}) {
        const QString stored = checker_->scalar(select.arg(id)).toString();
        QVERIFY2(stored == value, qPrintable(QStringLiteral("id %1: %2 characters stored, %3 typed")
                                                 .arg(id)
                                                 .arg(stored.size())
                                                 .arg(value.size())));
    }
    QCOMPARE(
        checker_->scalar(QStringLiteral("select count(*) from %1").arg(bracketed(table))).toInt(),
        3);
    // ...and the grid shows it again when the table is read anew.
    QVERIFY(w.show(table, 0));
    model = w.grid1()->model();
    QCOMPARE(model->rowCount(), 3);
    for (int r = 0; r < 3; ++r) {
        const QString id = shown(model, r, 0);
        const QString cell = model->data(model->index(r, at), Qt::EditRole).toString();
        if (id == QLatin1String("1") || id == QLatin1String("3")) {
            QVERIFY2(
                cell == value,
                qPrintable(
                    QStringLiteral("id %1 reads back %2 characters").arg(id).arg(cell.size())));
        }
    }
    // The editor opens on the whole value: one key typed into a cut copy would write the
    // cut text back.
    w.goTo(w.grid1(), row, at);
    DriverWindow::key(Qt::Key_F2);
    auto *reopened = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    QVERIFY(reopened != nullptr);
    QCOMPARE(reopened->text().size(), value.size());
    QVERIFY(reopened->text() == value);
    DriverWindow::key(Qt::Key_Escape);
    QTRY_VERIFY(!probetest::editing(w.grid1()));
    QVERIFY2(w.boxes.texts().isEmpty(),
             qPrintable(w.boxes.texts().join(QLatin1Char('|')).left(600)));
}

void TstHostileValues::writeKeyless(DriverWindow &w, const QString &table, const QString &column,
                                    const QString &value)
{
    // Without a key the row is found by every column: the value goes into the WHERE clause
    // of the next change as a literal, and must find its row and no other.
    QVERIFY2(w.show(table, 0), qPrintable(QStringLiteral("%1 is not listed").arg(table)));
    QAbstractItemModel *model = w.grid1()->model();
    QCOMPARE(model->rowCount(), 2);
    const int row = shown(model, 0, 0) == QLatin1String("1") ? 0 : 1;
    w.goTo(w.grid1(), row, 1);
    QVERIFY(DriverWindow::typeInto(w.grid1(), value) != nullptr);
    DriverWindow::key(Qt::Key_Return);
    QTRY_VERIFY(!probetest::editing(w.grid1()));
    DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    QVERIFY2(w.boxes.texts().isEmpty(),
             qPrintable(w.boxes.texts().join(QLatin1Char('|')).left(600)));
    w.goTo(w.grid1(), row, 0);
    QVERIFY(DriverWindow::typeInto(w.grid1(), QStringLiteral("10")) != nullptr);
    DriverWindow::key(Qt::Key_Return);
    QTRY_VERIFY(!probetest::editing(w.grid1()));
    DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    QVERIFY2(w.boxes.texts().isEmpty(),
             qPrintable(w.boxes.texts().join(QLatin1Char('|')).left(600)));

    const QList<QVariantList> rows = checker_->rows(
        QStringLiteral("select n, %1 from %2 order by n").arg(bracketed(column), bracketed(table)));
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].value(0).toInt(), 2);
    QCOMPARE(rows[0].value(1).toString(), QStringLiteral("two"));
    QCOMPARE(rows[1].value(0).toInt(), 10);
    QVERIFY(rows[1].value(1).toString() == value);
    QCOMPARE(checker_
                 ->scalar(QStringLiteral("select count(*) from %1 where %2 = %3")
                              .arg(bracketed(table), bracketed(column), literal(value)))
                 .toInt(),
             1);
}

void TstHostileValues::refusedAsTooLong(const QString &driver, const QString &table,
                                        const QString &column, int width, const QString &value)
{
    QVERIFY(value.size() > width);
    checker_->exec(QStringLiteral("create table %1 (id int primary key, %2 nvarchar(%3) null)")
                       .arg(bracketed(table), bracketed(column))
                       .arg(width));
    checker_->exec(QStringLiteral("insert into %1 (id, %2) values (1, N'one'), (2, N'two')")
                       .arg(bracketed(table), bracketed(column)));
    DriverWindow w(*server_, driver);
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    QVERIFY(w.show(table, 0));
    QAbstractItemModel *model = w.grid1()->model();
    const int row = shown(model, 0, 0) == QLatin1String("1") ? 0 : 1;
    w.goTo(w.grid1(), row, 1);
    QVERIFY(DriverWindow::typeInto(w.grid1(), value) != nullptr);
    DriverWindow::key(Qt::Key_Return);
    QTRY_VERIFY(!probetest::editing(w.grid1()));
    DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    // Refused in the server's words, once; the row stays as typed, not saved.
    QCOMPARE(w.boxes.texts().size(), 1);
    QVERIFY2(w.boxes.texts().first().contains(QStringLiteral("truncated")),
             qPrintable(w.boxes.texts().first()));
    QCOMPARE(w.grid1()->dataSource()->editRow(), row);
    QCOMPARE(model->data(model->index(row, 1), Qt::EditRole).toString(), value);
    QVERIFY(
        model->headerData(row, Qt::Vertical).toString().endsWith(grid::DataSource::unsavedMark()));
    // Esc drops it; the server never had it.
    w.goTo(w.grid1(), row, 1);
    DriverWindow::key(Qt::Key_Escape);
    QCOMPARE(w.grid1()->dataSource()->editRow(), -1);
    QCOMPARE(shown(model, row, 1), QStringLiteral("one"));
    QCOMPARE(checker_
                 ->scalar(QStringLiteral("select %1 from %2 where id = 1")
                              .arg(bracketed(column), bracketed(table)))
                 .toString(),
             QStringLiteral("one"));
    QCOMPARE(w.boxes.texts().size(), 1);
}

int main(int argc, char *argv[])
{
    // The real application object: exceptions that leave a handler go through its notify()
    // to the error box, as in the program.
    Application app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TstHostileValues test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hostile_values.moc"
