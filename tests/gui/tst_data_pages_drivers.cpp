// The data pages' main cases, run over each login path: the same table of cases with a
// driver column, through the real window, against the project's own test server.

#include "app/unit1.h"
#include "db/cell_values.h"
#include "db/connection.h"
#include "db/odbc/connection_string.h"
#include "db/query.h"
#include "db/sql_text.h"
#include "grid/data_source.h"
#include "grid/db_grid.h"
#include "tests/common/checker.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/odbc_config.h"
#include "tests/common/test_server.h"
#include "ui/sql_cursor.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <memory>

using probetest::part;
using probetest::shown;

namespace {

// These two names are the driver column of the data table and also pick the login page that Window
// fills.
const QString dbLibrary = QStringLiteral("DB-Library");
const QString odbc = QStringLiteral("ODBC");

// The window, logged in through the page of the driver.
class Window : public probetest::Window
{
public:
    // Starts the window logged out, fills the driver's login tab and clicks that tab's connect
    // button. For ODBC the third connection-string option is used: its template has the FreeTDS
    // driver and the port written in and keeps the $…$ marks, while host, database, user and
    // password go in their own fields.
    Window(const TestServer &server, const QString &driver)
        : probetest::Window(probetest::Window::NotLoggedIn{})
    {
        if (driver == dbLibrary) {
            part<QTabWidget>(form, "pgConn")->setCurrentWidget(part(form, "tabTds"));
            part<QLineEdit>(form, "edTdsHost")->setText(server.host());
            part<QLineEdit>(form, "edTdsPort")->setText(QString::number(server.port()));
            part<QLineEdit>(form, "edTdsDb")->setText(QStringLiteral("sample"));
            part<QLineEdit>(form, "edTdsUsr")->setText(server.user());
            part<QLineEdit>(form, "edTdsPwd")->setText(server.password());
            QTest::mouseClick(part(form, "btnTdsConn"), Qt::LeftButton);
        } else {
            part<QTabWidget>(form, "pgConn")->setCurrentWidget(part(form, "tabAdo"));
            part<QRadioButton>(form, "rbAdoConn3")->setChecked(true);
            part<QLineEdit>(form, "edAdoConn3")
                ->setText(QStringLiteral("Driver=%1;Server=$SRV$;Port=%2;Database=$DB$;"
                                         "UID=$USR$;PWD=$PWD$;")
                              .arg(db::odbc::freeTdsDriver())
                              .arg(server.port()));
            part<QLineEdit>(form, "edAdoHost")->setText(server.host());
            part<QLineEdit>(form, "edAdoDb")->setText(QStringLiteral("sample"));
            part<QLineEdit>(form, "edAdoUsr")->setText(server.user());
            part<QLineEdit>(form, "edAdoPwd")->setText(server.password());
            QTest::mouseClick(part(form, "btnAdoConn"), Qt::LeftButton);
        }
    }

    // Reads the login state from the form's child object named "conn", whichever driver was used.
    bool connected() const { return form.findChild<db::Connection *>("conn")->connected(); }
    QAbstractItemModel *rows1() const { return grid1()->model(); }
    QAbstractItemModel *rows2() const { return grid2()->model(); }

    // Switches to the query tab, replaces Memo1's text and clicks the given button. The tests pass
    // either btnRun or btnUpdate.
    void run(const QString &sql, const char *button)
    {
        part<QTabWidget>(form, "pgQuery")->setCurrentWidget(part(form, "TabSheet2"));
        part<QPlainTextEdit>(form, "Memo1")->setPlainText(sql);
        QTest::mouseClick(part(form, button), Qt::LeftButton);
    }

    // The tests expect the affected-row count here after btnUpdate, and an empty label after a
    // select or a failure.
    QString label8() const { return part<QLabel>(form, "Label8")->text(); }
};

// Scans column 0's shown text, since the grid's row order is not assumed. It returns -1 when no
// row matches, and every caller checks for that.
int rowOf(const QAbstractItemModel *model, const QString &id)
{
    for (int row = 0; row < model->rowCount(); ++row) {
        if (shown(model, row, 0) == id) {
            return row;
        }
    }
    return -1;
}

} // namespace

// The cases run once per driver. Each case builds a new Window against the one server, and the
// checker verifies the results over DB-Library.
class TstDataPagesDrivers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cases_data();
    void cases();

private:
    void showTable(Window &w, const QString &suffix);
    void editCell(Window &w, const QString &suffix);
    void editKeylessRowOfEveryType(Window &w, const QString &suffix);
    void insertRow(Window &w, const QString &suffix);
    void deleteRow(Window &w, const QString &suffix);
    void runSelect(Window &w, const QString &suffix);
    void runUpdateCount(Window &w, const QString &suffix);
    void failingStatements(Window &w, const QString &suffix);
    void nulInStatementText(Window &w, const QString &suffix);
    void laterStatementFailsAfterTheRows(Window &w, const QString &suffix);
    void laterStatementFailsAmidItsRows(Window &w, const QString &suffix);

    void exec(const QString &sql);
    QList<QVariantList> rows(const QString &sql, QList<db::Column> *columns = nullptr);
    QVariant scalar(const QString &sql);

    std::unique_ptr<TestServer> server_;
    OdbcTestConfig config_;
    std::unique_ptr<probetest::Checker> checker_;
};

void TstDataPagesDrivers::exec(const QString &sql)
{
    checker_->exec(sql);
}

QList<QVariantList> TstDataPagesDrivers::rows(const QString &sql, QList<db::Column> *columns)
{
    return checker_->rows(sql, columns);
}

QVariant TstDataPagesDrivers::scalar(const QString &sql)
{
    return checker_->scalar(sql);
}

void TstDataPagesDrivers::initTestCase()
{
    server_ = std::make_unique<TestServer>();
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    // Registers the FreeTDS ODBC driver against the test server. The ODBC logins in every case
    // depend on this.
    QVERIFY2(config_.install(*server_, db::odbc::freeTdsDriver(), {}),
             qPrintable(config_.errorString()));
    // The checker reads and writes behind the window's back, over DB-Library.
    checker_ = std::make_unique<probetest::Checker>(*server_);

    // Each driver writes to tables of its own, made before any window lists the tables.
    for (const QString &suffix : {QStringLiteral("dblib"), QStringLiteral("odbc")}) {
        exec(QStringLiteral("create table edits_%1 (id int primary key, name nvarchar(50) null, "
                            "amount decimal(10,2) null)")
                 .arg(suffix));
        exec(QStringLiteral("create table rows_%1 (id int primary key, v nvarchar(20) null)")
                 .arg(suffix));
        // This table has no primary key, and it has one column for each type that
        // editKeylessRowOfEveryType must find again.
        exec(QStringLiteral("create table typed_%1 (c_int int null, c_tinyint tinyint null, "
                            "c_bigint bigint null, c_bit bit null, c_decimal decimal(18,4) null, "
                            "c_money money null, c_float float null, c_real real null, "
                            "c_datetime datetime null, c_smalldatetime smalldatetime null, "
                            "c_datetime2 datetime2(7) null, c_date date null, c_time time(7) null, "
                            "c_nvarchar nvarchar(50) null, "
                            "c_varbinary varbinary(10) null, c_guid uniqueidentifier null)")
                 .arg(suffix));
        // Ids 1 to 5, with names "name 1" to "name 5" and amounts 1.25 to 5.25.
        for (int id = 1; id <= 5; ++id) {
            exec(QStringLiteral("insert into edits_%1 (id, name, amount) values (%2, N'name %2', "
                                "%2.25)")
                     .arg(suffix)
                     .arg(id));
            exec(QStringLiteral("insert into rows_%1 (id, v) values (%2, N'row %2')")
                     .arg(suffix)
                     .arg(id));
        }
        // The c_int 42 row fills every column. The c_int -1 row below sets only c_nvarchar and
        // leaves the rest NULL.
        exec(QStringLiteral("insert into typed_%1 values (42, 200, 9000000000, 1, "
                            "12345.6789, 1234.5678, 2.718281828459045, 3.5, "
                            "'2024-01-31T10:20:30.123', '2024-01-31T10:20:00', "
                            "'2024-01-31T10:20:30.1234567', '2024-01-31', '10:20:30.1234567', "
                            "N'Привет 漢字 😀', 0xDEADBEEF, "
                            "'6F9619FF-8B86-D011-B42D-00C04FC964FF')")
                 .arg(suffix));
        exec(QStringLiteral("insert into typed_%1 (c_int, c_nvarchar) values (-1, N'second')")
                 .arg(suffix));
    }
}

void TstDataPagesDrivers::cleanup()
{
    // Resets the wait cursor after every case, so a failing case cannot leave it set for the next
    // one.
    sqlcursor::setDefault();
}

void TstDataPagesDrivers::cases_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("kase");
    // Two drivers times eleven cases give 22 rows, each named "driver: case".
    for (const QString &driver : {dbLibrary, odbc}) {
        for (const char *kase :
             {"show a table", "edit a cell and leave the row", "edit a keyless row of every type",
              "insert a row", "delete a row", "Run SELECT", "Run UPDATE count",
              "a failing statement's message", "a NUL in the statement text",
              "a later statement fails after the rows",
              "a later statement fails amid its own rows"}) {
            QTest::newRow(qPrintable(driver + QStringLiteral(": ") + QLatin1String(kase)))
                << driver << QString::fromLatin1(kase);
        }
    }
}

// Dispatches on the case name. A name with no branch fails, naming itself.
void TstDataPagesDrivers::cases()
{
    QFETCH(QString, driver);
    QFETCH(QString, kase);
    Window w(*server_, driver);
    QVERIFY2(w.connected(), "the login failed");
    const QString suffix = driver == dbLibrary ? QStringLiteral("dblib") : QStringLiteral("odbc");
    if (kase == QLatin1String("show a table")) {
        showTable(w, suffix);
    } else if (kase == QLatin1String("edit a cell and leave the row")) {
        editCell(w, suffix);
    } else if (kase == QLatin1String("edit a keyless row of every type")) {
        editKeylessRowOfEveryType(w, suffix);
    } else if (kase == QLatin1String("insert a row")) {
        insertRow(w, suffix);
    } else if (kase == QLatin1String("delete a row")) {
        deleteRow(w, suffix);
    } else if (kase == QLatin1String("Run SELECT")) {
        runSelect(w, suffix);
    } else if (kase == QLatin1String("Run UPDATE count")) {
        runUpdateCount(w, suffix);
    } else if (kase == QLatin1String("a failing statement's message")) {
        failingStatements(w, suffix);
    } else if (kase == QLatin1String("a NUL in the statement text")) {
        nulInStatementText(w, suffix);
    } else if (kase == QLatin1String("a later statement fails after the rows")) {
        laterStatementFailsAfterTheRows(w, suffix);
    } else if (kase == QLatin1String("a later statement fails amid its own rows")) {
        laterStatementFailsAmidItsRows(w, suffix);
    } else {
        QFAIL(qPrintable(kase));
    }
    // After a failure the wait-cursor check is skipped, so the first failure is the one reported.
    if (QTest::currentTestFailed()) {
        return;
    }
    // Every case that passes must end with the SQL wait cursor off.
    QVERIFY(!sqlcursor::isSqlWait());
}

void TstDataPagesDrivers::showTable(Window &w, const QString &)
{
    // Every value of every type shows as DB-Library's values show.
    QList<db::Column> columns;
    // The reference rows and columns come from the checker. Each model cell's edit text must equal
    // editText of the checker's value for that column.
    const QList<QVariantList> expected =
        rows(QStringLiteral("select * from all_types order by id"), &columns);
    // A limit of 0 shows every row, as the row-count check below requires.
    QVERIFY(w.show(QStringLiteral("all_types"), 0));
    QAbstractItemModel *model = w.rows1();
    QCOMPARE(model->rowCount(), expected.size());
    QCOMPARE(model->columnCount(), columns.size());
    for (int c = 0; c < columns.size(); ++c) {
        QCOMPARE(model->headerData(c, Qt::Horizontal).toString(), columns[c].name);
    }
    for (int r = 0; r < expected.size(); ++r) {
        for (int c = 0; c < columns.size(); ++c) {
            const QModelIndex index = model->index(r, c);
            const QVariant value = expected[r][c];
            const QString got = model->data(index, Qt::EditRole).toString();
            const QString text = db::editText(columns[c], value);
            // A valid foreground role is taken as the grid's NULL marking. It must agree with
            // whether the checker read NULL.
            const bool gotNull = model->data(index, Qt::ForegroundRole).isValid();
            QVERIFY2(got == text && gotNull == value.isNull(),
                     qPrintable(QStringLiteral("row %1 column %2: \"%3\"%4 instead of \"%5\"%6")
                                    .arg(r)
                                    .arg(columns[c].name, got,
                                         gotNull ? QStringLiteral(" (NULL)") : QString(), text,
                                         value.isNull() ? QStringLiteral(" (NULL)") : QString())));
        }
    }
    // The limit.
    QVERIFY(w.show(QStringLiteral("customers"), 2));
    QCOMPARE(w.rows1()->rowCount(), 2);
}

void TstDataPagesDrivers::editCell(Window &w, const QString &suffix)
{
    const QString table = QStringLiteral("edits_") + suffix;
    QVERIFY(w.show(table, 0));
    const int row = rowOf(w.rows1(), QStringLiteral("2"));
    QVERIFY(row >= 0);
    w.goTo(w.grid1(), row, 1);
    QVERIFY(nullptr != Window::typeInto(w.grid1(), QStringLiteral("edited über ✓")));
    w.goTo(w.grid1(), row, 2);
    QVERIFY(nullptr != Window::typeInto(w.grid1(), QStringLiteral("7.5")));
    // The edits are not yet written while the cursor stays on the row.
    QCOMPARE(scalar(QStringLiteral("select name from %1 where id = 2").arg(table)).toString(),
             QStringLiteral("name 2"));
    // Moving to a neighbouring row posts the edit: down from row 0, up from any other row. No
    // message box may appear.
    Window::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(w.boxes.texts(), QStringList());
    QCOMPARE(scalar(QStringLiteral("select name from %1 where id = 2").arg(table)).toString(),
             QStringLiteral("edited über ✓"));
    // amount is decimal(10,2), so the typed 7.5 reads back as 7.50.
    QCOMPARE(scalar(QStringLiteral("select amount from %1 where id = 2").arg(table)).toString(),
             QStringLiteral("7.50"));
    // Row 3 still holds its own name, so the update reached only row 2.
    QCOMPARE(
        scalar(QStringLiteral("select count(*) from %1 where name = N'name 3'").arg(table)).toInt(),
        1);
}

void TstDataPagesDrivers::editKeylessRowOfEveryType(Window &w, const QString &suffix)
{
    // Without a key the row is found by every comparable column: each value read through
    // the driver must make a literal that finds it again.
    const QString table = QStringLiteral("typed_") + suffix;
    QVERIFY(w.show(table, 0));
    QAbstractItemModel *model = w.rows1();
    // c_int is the first column, so rowOf finds the full row by its 42.
    const int row = rowOf(model, QStringLiteral("42"));
    QVERIFY(row >= 0);
    int nvarchar = -1;
    // Looks up the column by its header name rather than by position.
    for (int c = 0; c < model->columnCount(); ++c) {
        if (model->headerData(c, Qt::Horizontal).toString() == QLatin1String("c_nvarchar")) {
            nvarchar = c;
        }
    }
    QVERIFY(nvarchar >= 0);
    w.goTo(w.grid1(), row, nvarchar);
    QVERIFY(nullptr != Window::typeInto(w.grid1(), QStringLiteral("found again")));
    // Posting builds a WHERE from the row's comparable columns. Only the 42 row may change, and
    // the -1 row must keep "second".
    Window::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(w.boxes.texts(), QStringList());
    QCOMPARE(
        scalar(QStringLiteral("select c_nvarchar from %1 where c_int = 42").arg(table)).toString(),
        QStringLiteral("found again"));
    QCOMPARE(
        scalar(QStringLiteral("select c_nvarchar from %1 where c_int = -1").arg(table)).toString(),
        QStringLiteral("second"));
}

void TstDataPagesDrivers::insertRow(Window &w, const QString &suffix)
{
    const QString table = QStringLiteral("rows_") + suffix;
    QVERIFY(w.show(table, 0));
    const int before = w.rows1()->rowCount();
    // Insert on the top row adds one row. The id and v are typed into it, and moving down posts
    // it.
    w.goTo(w.grid1(), 0, 0);
    Window::key(Qt::Key_Insert);
    QCOMPARE(w.rows1()->rowCount(), before + 1);
    QVERIFY(nullptr != Window::typeInto(w.grid1(), QStringLiteral("100")));
    Window::key(Qt::Key_Tab);
    QVERIFY(nullptr != Window::typeInto(w.grid1(), QStringLiteral("inserted")));
    Window::key(Qt::Key_Down);
    QCOMPARE(w.boxes.texts(), QStringList());
    QCOMPARE(scalar(QStringLiteral("select v from %1 where id = 100").arg(table)).toString(),
             QStringLiteral("inserted"));
}

void TstDataPagesDrivers::deleteRow(Window &w, const QString &suffix)
{
    const QString table = QStringLiteral("rows_") + suffix;
    QVERIFY(w.show(table, 0));
    const int row = rowOf(w.rows1(), QStringLiteral("4"));
    QVERIFY(row >= 0);
    const int before = w.rows1()->rowCount();
    w.goTo(w.grid1(), row, 1);
    // The answer is set before Ctrl+Delete, which asks exactly "Delete record?". The row then
    // leaves both the grid and the table.
    w.boxes.setAnswer(QMessageBox::Ok);
    Window::key(Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(w.boxes.texts(), QStringList{QStringLiteral("Delete record?")});
    QCOMPARE(w.rows1()->rowCount(), before - 1);
    QCOMPARE(scalar(QStringLiteral("select count(*) from %1 where id = 4").arg(table)).toInt(), 0);
}

void TstDataPagesDrivers::runSelect(Window &w, const QString &suffix)
{
    // btnRun fills the second grid. The label stays empty after a select.
    w.run(QStringLiteral("select id, v from rows_%1 where id in (1, 2) order by id").arg(suffix),
          "btnRun");
    QCOMPARE(w.boxes.texts(), QStringList());
    QAbstractItemModel *model = w.rows2();
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(model->columnCount(), 2);
    QCOMPARE(shown(model, 0, 0), QStringLiteral("1"));
    QCOMPARE(shown(model, 1, 1), QStringLiteral("row 2"));
    QCOMPARE(w.label8(), QString());
}

void TstDataPagesDrivers::runUpdateCount(Window &w, const QString &suffix)
{
    // amount = amount still counts rows 1 to 3, so the label shows 3. The delete that matches
    // nothing shows 0.
    w.run(QStringLiteral("update edits_%1 set amount = amount where id <= 3").arg(suffix),
          "btnUpdate");
    QCOMPARE(w.boxes.texts(), QStringList());
    QCOMPARE(w.label8(), QStringLiteral("3"));
    w.run(QStringLiteral("delete from edits_%1 where id = 999").arg(suffix), "btnUpdate");
    QCOMPARE(w.label8(), QStringLiteral("0"));
}

void TstDataPagesDrivers::nulInStatementText(Window &w, const QString &suffix)
{
    // Pasted text can hold U+0000. Inside a literal it reaches the server as typed, on the
    // library that takes the statement as a C string too.
    const QString nul(QChar(u'\0'));
    exec(QStringLiteral("create table nul_%1 (id int primary key, v nvarchar(20) null)")
             .arg(suffix));
    // The doubled quote is an escaped quote, so this literal is never closed. One box appears and
    // nothing is sent.
    w.run(QStringLiteral("insert into nul_%1 values (1, N'a").arg(suffix) + nul +
              QStringLiteral("b''c"),
          "btnUpdate");
    QCOMPARE(w.boxes.texts().size(), 1); // the unclosed literal: nothing sent
    // Now the literal is closed. No further box may appear, one row is inserted, and the value
    // reads back with its NUL and a single quote.
    w.run(QStringLiteral("insert into nul_%1 values (1, N'a").arg(suffix) + nul +
              QStringLiteral("b''c')"),
          "btnUpdate");
    QVERIFY2(w.boxes.texts().size() == 1, qPrintable(w.boxes.texts().join(QLatin1Char('|'))));
    QCOMPARE(w.label8(), QStringLiteral("1"));
    QCOMPARE(scalar(QStringLiteral("select v from nul_%1 where id = 1").arg(suffix)).toString(),
             QStringLiteral("a") + nul + QStringLiteral("b'c"));
    // The same literal with its NUL finds the inserted row through the select, without a new box.
    w.run(QStringLiteral("select id from nul_%1 where v = N'a").arg(suffix) + nul +
              QStringLiteral("b''c'"),
          "btnRun");
    QCOMPARE(w.boxes.texts().size(), 1);
    QCOMPARE(w.rows2()->rowCount(), 1);

    // Anywhere else no spelling means the same statement: one clear box, and the session
    // goes on.
    w.run(QStringLiteral("select 1") + nul + QStringLiteral(" as one"), "btnRun");
    QCOMPARE(w.boxes.texts().size(), 2);
    QVERIFY2(w.boxes.texts()[1].startsWith(QStringLiteral("SELECT Error: ")),
             qPrintable(w.boxes.texts()[1]));
    w.run(QStringLiteral("select 1 as one"), "btnRun");
    QCOMPARE(w.boxes.texts().size(), 2);
    QCOMPARE(w.rows2()->rowCount(), 1);
}

void TstDataPagesDrivers::failingStatements(Window &w, const QString &)
{
    // The box texts accumulate across the case. Each button gives its own prefix, and each text
    // must name the missing table.
    w.run(QStringLiteral("select * from no_such_table_here"), "btnRun");
    QCOMPARE(w.boxes.texts().size(), 1);
    QVERIFY2(w.boxes.texts()[0].startsWith(QStringLiteral("SELECT Error: ")),
             qPrintable(w.boxes.texts()[0]));
    QVERIFY2(w.boxes.texts()[0].contains(QStringLiteral("no_such_table_here")),
             qPrintable(w.boxes.texts()[0]));
    w.run(QStringLiteral("update no_such_table_here set x = 1"), "btnUpdate");
    QCOMPARE(w.boxes.texts().size(), 2);
    QVERIFY2(w.boxes.texts()[1].startsWith(QStringLiteral("UPDATE/INSERT/DELETE Error: ")),
             qPrintable(w.boxes.texts()[1]));
    QVERIFY2(w.boxes.texts()[1].contains(QStringLiteral("no_such_table_here")),
             qPrintable(w.boxes.texts()[1]));
    QCOMPARE(w.label8(), QString());
    // The server's line of the error reaches the editor through either driver.
    w.run(QStringLiteral("-- the statement is on line 2\nselect * from no_such_table_here"),
          "btnRun");
    QCOMPARE(w.boxes.texts().size(), 3);
    const QList<QTextEdit::ExtraSelection> marks =
        part<QPlainTextEdit>(w.form, "Memo1")->extraSelections();
    QCOMPARE(marks.size(), 1);
    QCOMPARE(marks.first().cursor.blockNumber(), 1);
    // The connection is still good for the next statement.
    w.run(QStringLiteral("select 1 as one"), "btnRun");
    QCOMPARE(w.boxes.texts().size(), 3);
    QCOMPARE(shown(w.rows2(), 0, 0), QStringLiteral("1"));
}

void TstDataPagesDrivers::laterStatementFailsAfterTheRows(Window &w, const QString &suffix)
{
    // More rows than the first read brings: the failure comes while the grid reads on,
    // once every row of the result is in.
    const QString batch = QStringLiteral("select id from big_table where id <= 300 order by id\n"
                                         "select * from no_such_table_here");
    db::Query *query2 = w.query2();
    // The failure is reached in two ways. In one, Ctrl+End reads grid2 to its end. In the other,
    // showing a table first forces the pending rows to be read.
    for (const bool anotherStatement : {false, true}) {
        const qsizetype boxes = w.boxes.texts().size();
        w.run(batch, "btnRun");
        // Right after the run there is no box yet and more rows can still be fetched, because the
        // error lies beyond the rows.
        QCOMPARE(w.boxes.texts().size(), boxes);
        QVERIFY(query2->canFetchMore());
        if (anotherStatement) {
            // The rows still pending are read before the table page's statement runs.
            QVERIFY(w.show(QStringLiteral("rows_") + suffix, 0));
            QCOMPARE(w.rows1()->rowCount(), 5);
        } else {
            w.goTo(w.grid2(), 0, 0);
            QTest::keyClick(w.grid2(), Qt::Key_End, Qt::ControlModifier);
        }
        // The box appears while the reading goes on, so the check waits for it.
        QTRY_COMPARE(w.boxes.texts().size(), boxes + 1);
        QVERIFY2(w.boxes.texts().last().contains(QStringLiteral("no_such_table_here")),
                 qPrintable(w.boxes.texts().last()));
        // All 300 rows arrived. The query is neither partial nor marked as failed partway, and the
        // grid shows no note about its rows.
        QCOMPARE(query2->rowCount(), 300);
        QCOMPARE(shown(w.rows2(), 299, 0), QStringLiteral("300"));
        QVERIFY(!query2->canFetchMore());
        // Every row of the result came: the grid does not say that reading it failed.
        QVERIFY(!query2->isPartial());
        QVERIFY(!query2->failedPartway());
        QCOMPARE(w.grid2()->rowsNote(), QString());
    }
}

void TstDataPagesDrivers::laterStatementFailsAmidItsRows(Window &w, const QString &suffix)
{
    // SQL Server's error in the middle of a result that nobody shows: its rows are read
    // and dropped, and the statement failed all the same.
    const QString failing =
        QStringLiteral("select id, 10 / (3 - id) as x from rows_%1 order by id").arg(suffix);
    // Only the first select is shown. The failing select's rows are read and dropped, yet its
    // error must still produce a SELECT Error box.
    w.run(QStringLiteral("set arithabort on\nselect id from rows_%1 order by id\n").arg(suffix) +
              failing,
          "btnRun");
    QTRY_COMPARE(w.boxes.texts().size(), 1);
    QVERIFY2(w.boxes.texts()[0].startsWith(QStringLiteral("SELECT Error: ")),
             qPrintable(w.boxes.texts()[0]));
    QVERIFY2(w.boxes.texts()[0].contains(QStringLiteral("Divide by zero error encountered.")),
             qPrintable(w.boxes.texts()[0]));

    // The same failing select after an update must give the UPDATE/INSERT/DELETE error, and the
    // label must stay empty.
    w.run(QStringLiteral("set arithabort on\nupdate rows_%1 set v = v where id = 1\n").arg(suffix) +
              failing,
          "btnUpdate");
    QTRY_COMPARE(w.boxes.texts().size(), 2);
    QVERIFY2(w.boxes.texts()[1].startsWith(QStringLiteral("UPDATE/INSERT/DELETE Error: ")),
             qPrintable(w.boxes.texts()[1]));
    QVERIFY2(w.boxes.texts()[1].contains(QStringLiteral("Divide by zero error encountered.")),
             qPrintable(w.boxes.texts()[1]));
    QCOMPARE(w.label8(), QString());

    // The session goes on.
    w.run(QStringLiteral("select count(*) from rows_%1").arg(suffix), "btnRun");
    // All five rows_ rows are still there, and no new box appeared, so the session went on.
    QCOMPARE(shown(w.rows2(), 0, 0), QStringLiteral("5"));
    QCOMPARE(w.boxes.texts().size(), 2);
}

QTEST_MAIN(TstDataPagesDrivers)
#include "tst_data_pages_drivers.moc"
