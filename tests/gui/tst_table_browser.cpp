// The "Tables" page on the real window: "Show" with its row limit, rows fetched as the grid
// needs them, and the grids' editing with the write-back, against the project's own test
// server through the real DB-Library. Every value a test writes is read back on a second
// connection of its own.

#include "app/application.h"
#include "app/unit1.h"
#include "data_pages/table_browser.h"
#include "db/cell_values.h"
#include "db/connection.h"
#include "db/db_error.h"
#include "db/query.h"
#include "db/row_store.h"
#include "db/select_source.h"
#include "db/write_back.h"
#include "grid/data_source.h"
#include "grid/db_grid.h"
#include "tests/common/checker.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/test_server.h"
#include "ui/error_report.h"
#include "ui/sql_cursor.h"

#include <QAbstractButton>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

using namespace probetest;

// Qt Test runs each private slot of this class as a test, in declaration order; a slot named with
// _data fills the table of rows that the slot of the same name without it runs once per row.
// initTestCase runs once before all of them and cleanup after each one. Tests share server_ and
// checker_ and the tables made in initTestCase, so a test that writes uses its own table or its
// own row ids.
class TstTableBrowser : public QObject
{
    Q_OBJECT

private slots:
    // Starts the server and builds the write targets. If it fails, Qt Test runs none of the tests.
    void initTestCase();
    // Runs after each test, so a test that stops part-way does not leave the cursor state to the
    // next.
    void cleanup();

    // Reading a result: the statement, the row limit, fetching on demand, column widths, names and
    // the display of values.
    void showWithLimit_data();
    void showWithLimit();
    void bigTableFetchesAsTheGridScrolls();
    void columnsGrowToTheValuesOnScreen();
    void oddNames_data();
    void oddNames();
    void showReplacesThePreviousResult();
    void showWithoutSelectionDoesNothing();
    void enterOrDoubleClickOnANameShowsIt_data();
    void enterOrDoubleClickOnANameShowsIt();
    void unresolvableNameGoesToTheErrorBox();
    void valuesShownAsAUserExpects_data();
    void valuesShownAsAUserExpects();

    // Statement order on the window's one session while a result still has rows waiting.
    void pendingRowsAreReadBeforeAnotherStatement();
    void closingCancelsPendingRows();

    // Editing in the grid and the statements the write-back builds, checked on the server through
    // checker_.
    void typingStartsEditing();
    void cellEditReachesServerWhenRowIsLeft_data();
    void cellEditReachesServerWhenRowIsLeft();
    void typedValuesReachServer_data();
    void typedValuesReachServer();
    void hostileValuesReachServerExactly_data();
    void hostileValuesReachServerExactly();
    void insertedRowReachesServer();
    void newRowLeftUnchangedIsDropped();
    void deleteAsksFirst_data();
    void deleteAsksFirst();
    void writeBackStatements();
    void rowFoundByKeyOrByAllColumns_data();
    void rowFoundByKeyOrByAllColumns();
    void keylessRowIsEdited();
    void duplicateRowsAreRolledBack();
    void failedPostKeepsTheRow();
    void invalidInputGoesToTheErrorBox();
    void resultOfSeveralTablesIsReadOnly();
    void editsOfANameWithBracketsAndQuotes();

private:
    // Runs a statement on the checker's own connection, not the window's session.
    void exec(const QString &sql);
    // All rows of a statement read on the checker's connection, to compare with what the grid
    // shows.
    QList<QVariantList> rows(const QString &sql);
    // The first value of the first row, for counts and single reads.
    QVariant scalar(const QString &sql);

    // Declared before checker_, so it is destroyed after it: the checker is built from *server_
    // and must not outlive it.
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<Checker> checker_;
};

void TstTableBrowser::exec(const QString &sql)
{
    checker_->exec(sql);
}

QList<QVariantList> TstTableBrowser::rows(const QString &sql)
{
    return checker_->rows(sql);
}

QVariant TstTableBrowser::scalar(const QString &sql)
{
    return checker_->scalar(sql);
}

void TstTableBrowser::initTestCase()
{
    server_ = std::make_unique<TestServer>();
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    // Built only after start() succeeded, because it needs a running server to connect to.
    checker_ = std::make_unique<Checker>(*server_);

    // Tables of the tests' own, made before any window logs in so the table list holds
    // them. Each test that writes has its own table.
    for (const char *name : {"it's a table", "Счёт 表 名前", "tab\ttab"}) {
        // Quoting makes a name with a quote, a tab or non-Latin letters a legal identifier;
        // oddNames reads these tables back with the same helper.
        const QString table = db::quoteIdentifier(QString::fromUtf8(name));
        // Same shape in each: id 1 holds 'first' and id 2 holds NULL, so the first shown cell is
        // "1" and the second row shows (NULL).
        exec(
            QStringLiteral("create table %1 (id int primary key, v nvarchar(50) null)").arg(table));
        exec(QStringLiteral("insert into %1 (id, v) values (1, N'first')").arg(table));
        exec(QStringLiteral("insert into %1 (id, v) values (2, NULL)").arg(table));
    }
    // Column indexes in the grid follow this order: 0 id, 1 name, 2 amount, 3 at, 4 at2, 5 day, 6
    // ratio, 7 flag, 8 blob. Tests address cells by these numbers and use blob as the last column.
    exec(QStringLiteral("create table edit_target (id int primary key, name nvarchar(50) null, "
                        "amount decimal(10,2) null, at datetime null, at2 datetime2(7) null, "
                        "day date null, ratio float null, flag bit null, "
                        "blob varbinary(20) null)"));
    // Ids 1 to 8 sit at grid rows 0 to 7; for example id 3 gets 'name 3' and 3.50. Only name and
    // amount are set, so at and the other columns start NULL, which typingStartsEditing relies on
    // for id 7.
    for (int id = 1; id <= 8; ++id) {
        exec(QStringLiteral("insert into edit_target (id, name, amount) values (%1, N'name %1', "
                            "%1.50)")
                 .arg(id));
    }
    // Twelve rows of 'start'. Each row of hostileValuesReachServerExactly writes only the id that
    // matches it, and the count checks there depend on there being exactly 12.
    exec(QStringLiteral("create table hostile (id int primary key, v nvarchar(max) null)"));
    for (int id = 1; id <= 12; ++id) {
        exec(QStringLiteral("insert into hostile (id, v) values (%1, N'start')").arg(id));
    }
    // No primary key, and the third row has a NULL in a, so it can only be found with IS NULL.
    exec(QStringLiteral("create table keyless (a int null, b nvarchar(20) null)"));
    exec(QStringLiteral("insert into keyless (a, b) values (1, N'one')"));
    exec(QStringLiteral("insert into keyless (a, b) values (2, N'two')"));
    exec(QStringLiteral("insert into keyless (a, b) values (NULL, N'three')"));
    // The key lists b before a, the reverse of the column order; rowFoundByKeyOrByAllColumns
    // expects the finders in key order, b then a.
    exec(QStringLiteral("create table two_keys (a int not null, b int not null, v nvarchar(10), "
                        "primary key (b, a))"));
    exec(QStringLiteral("insert into two_keys (a, b, v) values (1, 1, N'x')"));
    // Ids 1 and 2 exist. failedPostKeepsTheRow types 1 to clash with them, and the insert tests
    // use the free ids 10, 11 and 20.
    exec(QStringLiteral("create table inserts (id int primary key, v nvarchar(20) null)"));
    exec(QStringLiteral("insert into inserts (id, v) values (1, N'one')"));
    exec(QStringLiteral("insert into inserts (id, v) values (2, N'two')"));
    // Four rows: deleteAsksFirst deletes id 2 in one data row and keeps id 3 in the other.
    exec(QStringLiteral("create table deletes (id int primary key, v nvarchar(20) null)"));
    for (int id = 1; id <= 4; ++id) {
        exec(QStringLiteral("insert into deletes (id, v) values (%1, N'row %1')").arg(id));
    }
    // Inside brackets ]] stands for one ], so the table is named odd ] "quote' name and the column
    // a ] col, the same strings the tests pass unquoted.
    exec(QStringLiteral("create table [odd ]] \"quote' name] (id int primary key, "
                        "[a ]] col] nvarchar(20) null)"));
    exec(QStringLiteral("insert into [odd ]] \"quote' name] (id, [a ]] col]) values (1, N'a')"));
    exec(QStringLiteral("insert into [odd ]] \"quote' name] (id, [a ]] col]) values (2, N'b')"));
}

// Puts the cursor back to its default, so the isSqlWait checks of the next test do not depend on
// how this one ended.
void TstTableBrowser::cleanup()
{
    sqlcursor::setDefault();
}

// A limit of 0 shows every row; the test checks the row count against the limit only when the
// limit is above 0.
void TstTableBrowser::showWithLimit_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("limit");
    QTest::newRow("customers, limit 0") << "customers" << 0;
    QTest::newRow("customers, limit 1") << "customers" << 1;
    QTest::newRow("customers, limit 10") << "customers" << 10;
    QTest::newRow("orders, limit 10") << "orders" << 10;
    QTest::newRow("all_types, limit 1") << "all_types" << 1;
    QTest::newRow("event_log, limit 0") << "event_log" << 0;
    QTest::newRow("view, limit 0") << "customer_orders" << 0;
}

void TstTableBrowser::showWithLimit()
{
    QFETCH(QString, table);
    QFETCH(int, limit);
    // The same statement text the page builds is run on the checker's connection, so the grid is
    // compared with what the server returns for exactly that SQL.
    const QString statement = datapages::tableStatement(table, limit);
    const QList<QVariantList> expected = rows(statement);
    // An empty result would make the cell loop check nothing and leave expected.first() with no
    // row to read.
    QVERIFY(!expected.isEmpty());

    Window w(*server_);
    QCOMPARE(w.loginText, QStringLiteral("IO"));
    QVERIFY(w.show(table, limit));
    QVERIFY(w.query1()->isOpen());
    QCOMPARE(w.query1()->sql(), statement);
    // The wait state has to be over once show() returns.
    QVERIFY(!sqlcursor::isSqlWait());

    grid::DataSource *model = w.source1();
    // The model fetches in batches, so it is read to the end before its counts are compared.
    while (model->canFetchMore(QModelIndex())) {
        model->fetchMore(QModelIndex());
    }
    QCOMPARE(model->rowCount(), int(expected.size()));
    if (limit > 0) {
        QVERIFY(model->rowCount() <= limit);
    }
    QCOMPARE(model->columnCount(), int(expected.first().size()));
    QCOMPARE(w.grid1()->model(), model);
    for (int r = 0; r < expected.size(); ++r) {
        for (int c = 0; c < expected[r].size(); ++c) {
            const QVariant want = expected[r][c];
            const QModelIndex at = model->index(r, c);
            // A NULL is checked by its displayed text and any other value by its edit value; only
            // string values are compared cell by cell, other types only through the row and column
            // counts.
            const QString got =
                want.isNull() ? shown(model, r, c) : model->data(at, Qt::EditRole).toString();
            if (want.isNull()) {
                QCOMPARE(got, QStringLiteral("(NULL)"));
            } else if (want.typeId() == QMetaType::QString) {
                QCOMPARE(got, want.toString());
            }
        }
    }
    // No error box was shown during the test.
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::bigTableFetchesAsTheGridScrolls()
{
    const qint64 total = scalar(QStringLiteral("select count(*) from big_table")).toLongLong();
    // A table this large cannot be read in a single batch, which the rest of the test depends on.
    QVERIFY(total > 10000);

    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("big_table"), 0));
    grid::DataSource *model = w.source1();
    grid::DbGrid *grid = w.grid1();
    // The first rows are there at once; the rest wait on the wire.
    QVERIFY(model->rowCount() > 0);
    // Only the first batch is in the model; the rest is still pending on the connection, which is
    // why the driver reports itself busy.
    QVERIFY(model->rowCount() < total);
    QVERIFY(model->canFetchMore(QModelIndex()));
    QCOMPARE(shown(model, 0, 0), QStringLiteral("1"));
    QVERIFY(w.conn()->driver()->isBusy());

    // Scrolling to the bottom asks for more, and only new rows are announced.
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    // Lets the grid settle first; the spy is cleared after this, so rows fetched while it settles
    // are not counted.
    QApplication::processEvents();
    const int before = model->rowCount();
    inserted.clear();
    QScrollBar *bar = grid->verticalScrollBar();
    // A view's vertical scroll bar at its maximum makes the view call fetchMore on its model.
    bar->setValue(bar->maximum());
    QVERIFY(model->rowCount() > before);
    // One batch gives a single rowsInserted with first = the old count and last = new count - 1;
    // for example 100 rows before and 300 after gives first 100, last 299.
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(inserted.first().at(1).toInt(), before);
    QCOMPARE(inserted.first().at(2).toInt(), model->rowCount() - 1);

    inserted.clear();
    // Each later batch must start right after the one before it, so the ranges join up with no gap
    // or overlap and the last one ends at total - 1.
    int expectedFirst = model->rowCount();
    while (model->canFetchMore(QModelIndex())) {
        model->fetchMore(QModelIndex());
    }
    QCOMPARE(model->rowCount(), int(total));
    for (const QList<QVariant> &signal : std::as_const(inserted)) {
        QCOMPARE(signal.at(1).toInt(), expectedFirst);
        expectedFirst = signal.at(2).toInt() + 1;
    }
    QCOMPARE(expectedFirst, int(total));
    // The last row's first column shows the count, just as row 0 showed 1.
    QCOMPARE(shown(model, int(total) - 1, 0), QString::number(total));
    // Once every row is read, the session is free again.
    QVERIFY(!w.conn()->driver()->isBusy());
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::columnsGrowToTheValuesOnScreen()
{
    // Short labels in the first rows read, long ones further down.
    exec(QStringLiteral("create table widening (id int primary key, label nvarchar(200) null)"));
    // Ids up to 300 get 'a'; ids 301 to 600 get 'wide ' twelve times, 60 characters.
    exec(QStringLiteral("insert into widening (id, label) select id, case when id > 300 then "
                        "replicate(N'wide ', 12) else N'a' end from big_table where id <= 600"));
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("widening"), 0));
    grid::DbGrid *grid = w.grid1();
    QHeaderView *header = grid->horizontalHeader();
    // The first batch stops before id 300, so the first width comes from the narrow labels alone.
    QVERIFY(w.source1()->rowCount() < 300);
    // Column 1 is label; its width is measured from the narrow values.
    const int first = header->sectionSize(1);

    // The rows at the bottom are read and shown: the column takes their width.
    QScrollBar *bar = grid->verticalScrollBar();
    // Each move to the bottom fetches another batch, until nothing is left to read.
    while (w.source1()->canFetchMore(QModelIndex())) {
        bar->setValue(bar->maximum());
        QApplication::processEvents();
    }
    bar->setValue(bar->maximum());
    // The resize may come from the event loop, so the check polls until the width grows.
    QTRY_VERIFY(header->sectionSize(1) > first);
    // The width is the column's size hint, capped at maxColumnWidth.
    QCOMPARE(header->sectionSize(1),
             std::min(static_cast<QAbstractItemView *>(grid)->sizeHintForColumn(1),
                      int(grid::DbGrid::maxColumnWidth)));

    // A width the user gave stays as the rows move.
    header->resizeSection(1, 40);
    bar->setValue(0);
    QTest::qWait(300);
    bar->setValue(bar->maximum());
    QTest::qWait(300);
    QCOMPARE(header->sectionSize(1), 40);

    // The next result sizes its columns afresh.
    QVERIFY(w.show(QStringLiteral("widening"), 0));
    QVERIFY(header->sectionSize(1) != 40);
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::oddNames_data()
{
    // Names that need bracket quoting: spaces, ], quotes, a tab and non-Latin letters.
    QTest::addColumn<QString>("table");
    QTest::newRow("space and ]") << "odd ] name";
    QTest::newRow("quote") << "it's a table";
    QTest::newRow("Cyrillic and CJK") << QString::fromUtf8("Счёт 表 名前");
    QTest::newRow("Cyrillic only") << QString::fromUtf8("Таблица");
    QTest::newRow("tab") << "tab\ttab";
    QTest::newRow("] \" and '") << "odd ] \"quote' name";
}

void TstTableBrowser::oddNames()
{
    QFETCH(QString, table);
    // The expected rows are read with the name quoted by the same helper the page is checked
    // against.
    const QList<QVariantList> expected =
        rows(QStringLiteral("select * from %1").arg(db::quoteIdentifier(table)));
    QVERIFY(!expected.isEmpty());

    Window w(*server_);
    QVERIFY2(w.show(table, 0), qPrintable(table));
    QVERIFY(w.query1()->isOpen());
    QCOMPARE(w.source1()->rowCount(), int(expected.size()));
    QCOMPARE(shown(w.source1(), 0, 0), expected[0][0].toString());
    // Qualified with the database the rows were read in.
    QCOMPARE(w.query1()->updateTable(), (QStringList{"sample", "", table}));
    QVERIFY(w.source1()->isEditable());
    // An empty tool tip means no read-only note, unlike the joined result in
    // resultOfSeveralTablesIsReadOnly.
    QCOMPARE(w.grid1()->toolTip(), QString());
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::showReplacesThePreviousResult()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("big_table"), 0));
    // big_table leaves rows pending, so the second Show has an unfinished result to replace.
    QVERIFY(w.query1()->canFetchMore());
    QSignalSpy closed(w.query1(), &db::Query::closed);
    QVERIFY(w.show(QStringLiteral("customers"), 1));
    // The old result is closed exactly once before the new one opens.
    QCOMPARE(closed.count(), 1);
    QCOMPARE(w.source1()->rowCount(), 1);
    // Column 1 is named name: the model now holds the new result's columns, and limit 1 leaves
    // nothing to fetch.
    QCOMPARE(w.source1()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("name"));
    QVERIFY(!w.query1()->canFetchMore());
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::showWithoutSelectionDoesNothing()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("customers"), 10));
    const int count = w.source1()->rowCount();
    // With no table selected, the handler is called by name through the meta-object, since the
    // disabled button cannot be clicked.
    clearTableSelection(w.form);
    QSignalSpy closed(w.query1(), &db::Query::closed);
    // The button is off without a selection; the handler must stand on its own too.
    QMetaObject::invokeMethod(&w.form, "btnTblShowClick");
    // Nothing was closed and the previous result is still shown.
    QCOMPARE(closed.count(), 0);
    QVERIFY(w.query1()->isOpen());
    QCOMPARE(w.source1()->rowCount(), count);
}

void TstTableBrowser::enterOrDoubleClickOnANameShowsIt_data()
{
    // How the name in the list is picked: Enter when false, double-click when true.
    QTest::addColumn<bool>("doubleClick");
    QTest::newRow("Enter") << false;
    QTest::newRow("double-click") << true;
}

void TstTableBrowser::enterOrDoubleClickOnANameShowsIt()
{
    QFETCH(bool, doubleClick);
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("big_table"), 0));
    // The spin box is set to 2, the row limit behind the check for two rows below.
    part<QSpinBox>(w.form, "SpinEdit1")->setValue(2);
    QListView *list = tableList(w.form);
    // The name's position in the list, found by text so the test does not depend on the list's
    // order.
    const int row = int(tableNames(w.form).indexOf(QStringLiteral("customers")));
    QVERIFY(row >= 0);
    const QModelIndex index = list->model()->index(row, 0);
    list->scrollTo(index);
    if (doubleClick) {
        const QPoint at = list->visualRect(index).center();
        // A single click first makes the name current, then the double-click lands on the same
        // point.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    } else {
        list->setFocus();
        list->setCurrentIndex(index);
        QTest::keyClick(list, Qt::Key_Return);
    }
    // Polls, because the Show may happen from the event loop after the key or click.
    QTRY_COMPARE(w.source1()->rowCount(), 2);
    QCOMPARE(w.source1()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("name"));
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::unresolvableNameGoesToTheErrorBox()
{
    // The test server has no permissions to refuse a read with, so a name the server
    // cannot resolve stands in for a table the login may not read.
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("customers"), 10));
    // Adds a name the server has no object for, so that Show can select it.
    setTableNames(w.form, tableNames(w.form) << QStringLiteral("no_such_table"));
    QVERIFY(w.show(QStringLiteral("no_such_table"), 10));
    // Exactly one box, holding the server's message and the choice to go on.
    QCOMPARE(w.boxes.seen().shown, 1);
    QVERIFY2(w.boxes.seen().text.contains(QStringLiteral("Invalid object name 'no_such_table'")),
             qPrintable(w.boxes.seen().text));
    QVERIFY(w.boxes.seen().text.contains(QStringLiteral("Press OK to ignore")));
    // After the failure no result is open and the grid is empty: 0 rows and 0 columns.
    QVERIFY(!w.query1()->isOpen());
    QCOMPARE(w.source1()->rowCount(), 0);
    QCOMPARE(w.source1()->columnCount(), 0);
    // The wait state ends on failure too.
    QVERIFY(!sqlcursor::isSqlWait());
    // The connection is ready for the next table.
    QVERIFY(w.show(QStringLiteral("customers"), 1));
    QCOMPARE(w.source1()->rowCount(), 1);
}

void TstTableBrowser::valuesShownAsAUserExpects_data()
{
    // Each row names a column of all_types, the grid row to read, the text expected on screen,
    // whether it is right-aligned and whether it has the NULL style.
    QTest::addColumn<QString>("column");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("rightAligned");
    QTest::addColumn<bool>("nullStyle");
    // Alignment follows the column's type rather than the value: the NULL int is right-aligned,
    // the NULL nvarchar is not.
    QTest::newRow("NULL") << "c_nvarchar" << 1 << "(NULL)" << false << true;
    QTest::newRow("empty text") << "c_varchar" << 2 << "" << false << false;
    QTest::newRow("text") << "c_nvarchar" << 0 << QString::fromUtf8("Привет, мир") << false
                          << false;
    QTest::newRow("int") << "c_int" << 0 << "42" << true << false;
    QTest::newRow("NULL int") << "c_int" << 1 << "(NULL)" << true << true;
    QTest::newRow("bigint") << "c_bigint" << 2 << "9223372036854775807" << true << false;
    QTest::newRow("tinyint") << "c_tinyint" << 2 << "255" << true << false;
    QTest::newRow("float") << "c_float" << 0 << "2.718281828459045" << true << false;
    QTest::newRow("decimal") << "c_decimal" << 2 << "-12345678901.2345" << true << false;
    QTest::newRow("money") << "c_money" << 0 << "1234.5678" << true << false;
    QTest::newRow("datetime") << "c_datetime" << 0 << "2024-01-31 10:20:30.123" << false << false;
    QTest::newRow("datetime2(7)") << "c_datetime2" << 2 << "9999-12-31 23:59:59.9999999" << false
                                  << false;
    QTest::newRow("date") << "c_date" << 2 << "0001-01-01" << false << false;
    QTest::newRow("time(7)") << "c_time" << 0 << "10:20:30.1234567" << false << false;
    // An empty binary value is shown as 0x, so it stays apart from NULL.
    QTest::newRow("binary") << "c_varbinary" << 0 << "0xDEADBEEF" << false << false;
    QTest::newRow("empty binary") << "c_varbinary" << 2 << "0x" << false << false;
    QTest::newRow("guid") << "c_guid" << 0 << "6F9619FF-8B86-D011-B42D-00C04FC964FF" << false
                          << false;
    QTest::newRow("bit") << "c_bit" << 0 << "1" << true << false;
}

void TstTableBrowser::valuesShownAsAUserExpects()
{
    QFETCH(QString, column);
    QFETCH(int, row);
    QFETCH(QString, text);
    QFETCH(bool, rightAligned);
    QFETCH(bool, nullStyle);

    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("all_types"), 0));
    grid::DataSource *model = w.source1();
    int c = 0;
    // The column is found by its header text, so the test does not depend on the column order of
    // all_types.
    while (c < model->columnCount() && model->headerData(c, Qt::Horizontal).toString() != column) {
        ++c;
    }
    QVERIFY(c < model->columnCount());
    const QModelIndex at = model->index(row, c);
    QCOMPARE(model->data(at, Qt::DisplayRole).toString(), text);
    const auto align = model->data(at, Qt::TextAlignmentRole).value<Qt::Alignment>();
    QCOMPARE(bool(align & Qt::AlignRight), rightAligned);
    QCOMPARE(model->data(at, Qt::FontRole).value<QFont>().italic(), nullStyle);
    // Italic font and a foreground color are set for NULL cells only.
    QCOMPARE(model->data(at, Qt::ForegroundRole).isValid(), nullStyle);
    // A NULL cell's editor starts empty, an empty text's too, and the two stay apart.
    if (nullStyle) {
        // The NULL's editor text is empty, though the cell shows (NULL).
        QCOMPARE(model->data(at, Qt::EditRole).toString(), QString());
    }
}

void TstTableBrowser::pendingRowsAreReadBeforeAnotherStatement()
{
    const qint64 total = scalar(QStringLiteral("select count(*) from big_table")).toLongLong();
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("big_table"), 0));
    // big_table leaves rows pending on the session the other page also uses.
    QVERIFY(w.query1()->canFetchMore());

    // The other page's statement: query1's rows are read to the end first, none lost.
    w.query2()->setSql(QStringLiteral("select count(*) from customers"));
    w.query2()->open();
    QVERIFY(w.query2()->isOpen());
    QVERIFY(!w.query1()->canFetchMore());
    // Every row of the table reached the model, the last one with the count in its first column.
    QCOMPARE(w.source1()->rowCount(), int(total));
    QCOMPARE(shown(w.source1(), int(total) - 1, 0), QString::number(total));

    // The table list, too.
    w.query2()->close();
    // A fresh Show leaves rows pending again, this time before the table list is read.
    QVERIFY(w.show(QStringLiteral("big_table"), 0));
    QVERIFY(w.query1()->canFetchMore());
    QStringList names;
    // Reading the table list also reads the pending rows into the model first, as the row count
    // after it shows.
    w.conn()->getTableNames(QString(), names);
    QVERIFY(names.contains(QStringLiteral("big_table")));
    QCOMPARE(w.source1()->rowCount(), int(total));
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::closingCancelsPendingRows()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("big_table"), 0));
    // The first batch only; the rest are pending, so the driver is busy.
    const int first = w.source1()->rowCount();
    QVERIFY(w.conn()->driver()->isBusy());
    QSignalSpy inserted(w.source1(), &QAbstractItemModel::rowsInserted);
    w.query1()->close();
    // Closing frees the session and empties the model without a rowsInserted, so the pending rows
    // were thrown away, not read.
    QVERIFY(!w.conn()->driver()->isBusy());
    QCOMPARE(w.source1()->rowCount(), 0);
    QCOMPARE(inserted.count(), 0);
    QVERIFY(first < 100000);
    // The session is free at once, and the rows were dropped rather than read.
    QCOMPARE(scalar(QStringLiteral("select 1")).toInt(), 1);
    w.query2()->setSql(QStringLiteral("select 7"));
    w.query2()->open();
    QCOMPARE(shown(w.source2(), 0, 0), QStringLiteral("7"));
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::typingStartsEditing()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("edit_target"), 0));
    grid::DbGrid *grid = w.grid1();
    // Row 6 is id 7; column 1 is name.
    w.goTo(grid, 6, 1);
    // The first key opens the editor on the cell and replaces what it held.
    QTest::keyClick(grid, Qt::Key_T);
    QVERIFY(editing(grid));
    // The rest of the word goes to the editor, which now has focus.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("yped"));
    QCOMPARE(qobject_cast<QLineEdit *>(QApplication::focusWidget())->text(),
             QStringLiteral("typed"));
    // Leaving the row writes the typed value to the server.
    Window::key(Qt::Key_Down);
    QCOMPARE(scalar(QStringLiteral("select name from edit_target where id = 7")).toString(),
             QStringLiteral("typed"));
    // F2 and leaving without a keystroke change nothing, NULL cells included.
    w.goTo(grid, 6, 3);
    QCOMPARE(shown(w.source1(), 6, 3), QStringLiteral("(NULL)"));
    QTest::keyClick(grid, Qt::Key_F2);
    QVERIFY(editing(grid));
    Window::key(Qt::Key_Up);
    // editRow -1 means no row is left in editing, and at stays NULL on the server: an editor
    // opened and left unchanged writes nothing.
    QCOMPARE(w.source1()->editRow(), -1);
    QCOMPARE(scalar(QStringLiteral("select count(*) from edit_target where id = 7 and at is null"))
                 .toInt(),
             1);
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::cellEditReachesServerWhenRowIsLeft_data()
{
    // Each way of leaving the row edits its own id, 2 to 6, so the data rows do not touch each
    // other's values.
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("how");
    QTest::newRow("Down key") << 2 << "down";
    QTest::newRow("Up key") << 3 << "up";
    QTest::newRow("click on another row") << 4 << "click";
    QTest::newRow("Tab out of the last column") << 5 << "tab";
    QTest::newRow("Page Down") << 6 << "pagedown";
}

void TstTableBrowser::cellEditReachesServerWhenRowIsLeft()
{
    QFETCH(int, id);
    QFETCH(QString, how);
    const QString value = QStringLiteral("edited by %1").arg(how);
    const QString read = QStringLiteral("select name from edit_target where id = %1").arg(id);

    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("edit_target"), 0));
    grid::DbGrid *grid = w.grid1();
    grid::DataSource *model = w.source1();
    const int row = id - 1;
    // For Tab the edit goes in the last column, blob at index 8, so Tab leaves the row; every
    // other way edits name.
    const int nameColumn = how == QLatin1String("tab") ? model->columnCount() - 1 : 1;
    if (how == QLatin1String("tab")) {
        // The last column is blob: give it a value that is still a legal one.
        w.goTo(grid, row, nameColumn);
        // 0x0102 is two bytes, 1 and 2, which the blob check below reads back.
        QVERIFY(Window::typeInto(grid, QStringLiteral("0x0102")) != nullptr);
    } else {
        w.goTo(grid, row, nameColumn);
        QVERIFY(Window::typeInto(grid, value) != nullptr);
    }
    // Typed but not posted: the server does not know yet.
    QVERIFY(model->isModified(row) || editing(grid));
    // The server still has the name initTestCase gave the row.
    QCOMPARE(scalar(read).toString(), QStringLiteral("name %1").arg(id));

    if (how == QLatin1String("down")) {
        Window::key(Qt::Key_Down);
    } else if (how == QLatin1String("up")) {
        Window::key(Qt::Key_Up);
    } else if (how == QLatin1String("pagedown")) {
        Window::key(Qt::Key_PageDown);
    } else if (how == QLatin1String("tab")) {
        Window::key(Qt::Key_Tab);
    } else {
        // Row 0 is id 1, which none of ids 2 to 6 is, so the click lands on another row.
        const QRect other = grid->visualRect(model->index(0, 0));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, other.center());
    }
    // The current row changed, nothing is left in editing and the wait state is over.
    QVERIFY(grid->currentIndex().row() != row);
    QCOMPARE(model->editRow(), -1);
    QVERIFY(!sqlcursor::isSqlWait());
    if (how == QLatin1String("tab")) {
        QCOMPARE(scalar(QStringLiteral("select blob from edit_target where id = %1").arg(id))
                     .toByteArray(),
                 QByteArray("\x01\x02", 2));
    } else {
        // The server and the grid both hold the typed text.
        QCOMPARE(scalar(read).toString(), value);
        QCOMPARE(shown(model, row, nameColumn), value);
    }
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::typedValuesReachServer_data()
{
    // What reaches the server is checked with a condition that holds for exactly the
    // value meant, written independently of the grid.
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("holds");
    QTest::addColumn<QString>("shownAfter");
    // Worked examples of what the server keeps: decimal(10,2) rounds 12.345 up to 12.35, -.5 is
    // kept as -0.50, and a datetime typed with a T is shown with .000.
    QTest::newRow("decimal") << "amount"
                             << "12345678.91"
                             << "amount = 12345678.91"
                             << "12345678.91";
    QTest::newRow("negative decimal, written short") << "amount"
                                                     << "-.5"
                                                     << "amount = -0.50"
                                                     << "-0.50";
    QTest::newRow("decimal, rounded as the server does") << "amount"
                                                         << "+0012.345"
                                                         << "amount = 12.35"
                                                         << "12.35";
    QTest::newRow("datetime") << "at"
                              << "2024-02-29 23:59:58.997"
                              << "at = cast('2024-02-29T23:59:58.997' as datetime)"
                              << "2024-02-29 23:59:58.997";
    QTest::newRow("datetime, ISO T") << "at"
                                     << "2023-12-31T01:02:03"
                                     << "at = cast('2023-12-31T01:02:03' as datetime)"
                                     << "2023-12-31 01:02:03.000";
    QTest::newRow("datetime2(7), last digit")
        << "at2"
        << "1900-01-01 00:00:00.0000001"
        << "at2 = cast('1900-01-01T00:00:00.0000001' as datetime2(7)) and "
           "at2 <> cast('1900-01-01T00:00:00' as datetime2(7))"
        << "1900-01-01 00:00:00.0000001";
    QTest::newRow("date, first day") << "day"
                                     << "0001-01-01"
                                     << "day = cast('0001-01-01' as date)"
                                     << "0001-01-01";
    QTest::newRow("float") << "ratio"
                           << "0.1"
                           << "ratio = 0.1e0"
                           << "0.1";
    // The float shows with an exponent sign, -1.5e+300, though typed as -1.5e300.
    QTest::newRow("float, large") << "ratio"
                                  << "-1.5e300"
                                  << "ratio = -1.5e300"
                                  << "-1.5e+300";
    QTest::newRow("bit") << "flag"
                         << "1"
                         << "flag = 1"
                         << "1";
    QTest::newRow("binary") << "blob"
                            << "0x00ff10"
                            << "blob = 0x00FF10"
                            << "0x00FF10";
    // An emptied cell in a decimal column is stored as NULL, not as an empty string or 0.
    QTest::newRow("emptied decimal is NULL") << "amount"
                                             << ""
                                             << "amount is null"
                                             << "(NULL)";
}

void TstTableBrowser::typedValuesReachServer()
{
    QFETCH(QString, column);
    QFETCH(QString, typed);
    QFETCH(QString, holds);
    QFETCH(QString, shownAfter);

    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("edit_target"), 0));
    grid::DataSource *model = w.source1();
    int c = 0;
    // The column is found by its header text.
    while (c < model->columnCount() && model->headerData(c, Qt::Horizontal).toString() != column) {
        ++c;
    }
    QVERIFY(c < model->columnCount());
    // Row 7 is id 8. Every data row writes one column of that row and checks only the column just
    // written, so the rows can share it in any order.
    w.goTo(w.grid1(), 7, c);
    QVERIFY(Window::typeInto(w.grid1(), typed) != nullptr);
    // Up leaves the row, and leaving it posts the change.
    Window::key(Qt::Key_Up);
    QCOMPARE(model->editRow(), -1);
    QCOMPARE(shown(model, 7, c), shownAfter);
    // The count is 1 only if the row holds exactly the value the condition describes.
    QCOMPARE(
        scalar(QStringLiteral("select count(*) from edit_target where id = 8 and %1").arg(holds))
            .toInt(),
        1);
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::hostileValuesReachServerExactly_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("null");
    // Each row writes its own id, 1 to 12, of hostile.
    QTest::newRow("quote") << 1 << "it's o'clock ''" << false;
    QTest::newRow("comment") << 2 << "a -- b /* c */" << false;
    QTest::newRow("semicolon and statement") << 3 << "x'; drop table hostile; --" << false;
    QTest::newRow("brackets") << 4 << "[a]] ]b[" << false;
    QTest::newRow("beyond the BMP") << 5 << QString::fromUtf8("😀 𝄞 漢字") << false;
    QTest::newRow("empty text") << 6 << "" << false;
    // A NULL set from the keyboard, to be told apart from the empty text of id 6 and the text NULL
    // of id 8.
    QTest::newRow("NULL") << 7 << "" << true;
    QTest::newRow("text NULL") << 8 << "NULL" << false;
    QTest::newRow("percent and arg markers") << 9 << "%1 %2 :name ?" << false;
    QTest::newRow("backslash and N prefix") << 10 << "N'\\' \\n" << false;
    QTest::newRow("spaces kept") << 11 << "  two  " << false;
    QTest::newRow("line break") << 12 << "one\ntwo" << false;
}

void TstTableBrowser::hostileValuesReachServerExactly()
{
    QFETCH(int, id);
    QFETCH(QString, value);
    QFETCH(bool, null);

    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("hostile"), 0));
    grid::DbGrid *grid = w.grid1();
    const int row = id - 1;
    w.goTo(grid, row, 1);
    if (null) {
        // Ctrl+0 sets the cell to NULL; the row check below expects the value to be NULL.
        Window::key(Qt::Key_0, Qt::ControlModifier);
    } else if (value.contains(QLatin1Char('\n'))) {
        // A line edit takes no line break from the keyboard; the value goes in as a
        // program would set it.
        w.source1()->setData(w.source1()->index(row, 1), value, Qt::EditRole);
    } else {
        QVERIFY(Window::typeInto(grid, value) != nullptr);
    }
    // Row 0 has no row above it, so it is left with Down; every other row with Up.
    Window::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(w.source1()->editRow(), -1);

    // The second value is 1 only for a NULL, so an empty string cannot pass for one.
    const QList<QVariantList> back = rows(
        QStringLiteral("select v, case when v is null then 1 else 0 end from hostile where id = %1")
            .arg(id));
    QCOMPARE(back.size(), 1);
    QCOMPARE(back[0][1].toInt(), null ? 1 : 0);
    if (!null) {
        QCOMPARE(back[0][0].toString(), value);
    }
    // Still 12 rows, so no value ran as part of the statement.
    QCOMPARE(scalar(QStringLiteral("select count(*) from hostile")).toInt(), 12);
    // Rows still holding 'start' are 12 minus the rows this and earlier data rows changed; the
    // empty text of id 6 counts as changed, since '' <> N'start'.
    QCOMPARE(scalar(QStringLiteral("select count(*) from hostile where v = N'start'")).toInt(),
             12 -
                 int(rows(QStringLiteral("select id from hostile where v is null or v <> N'start'"))
                         .size()));
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::insertedRowReachesServer()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("inserts"), 0));
    grid::DbGrid *grid = w.grid1();
    grid::DataSource *model = w.source1();
    QCOMPARE(model->rowCount(), 2);
    // Row 1 is id 2, the last row of inserts.
    w.goTo(grid, 1, 0);
    // Insert puts the new row at the current position, row 1, and pushes id 2 down to row 2.
    Window::key(Qt::Key_Insert);
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(grid->currentIndex().row(), 1);
    QVERIFY(model->isNewRow(1));
    // The new row's cells are empty, not (NULL).
    QCOMPARE(shown(model, 1, 0), QString());

    // The id goes in column 0, then Tab moves to column 1 for v.
    QVERIFY(Window::typeInto(grid, QStringLiteral("10")) != nullptr);
    Window::key(Qt::Key_Tab);
    QCOMPARE(grid->currentIndex().column(), 1);
    QVERIFY(Window::typeInto(grid, QStringLiteral("ten")) != nullptr);
    // Nothing reaches the server while the row is being typed.
    QCOMPARE(scalar(QStringLiteral("select count(*) from inserts")).toInt(), 2);
    // Up leaves the new row, which posts it as an insert.
    Window::key(Qt::Key_Up);

    QCOMPARE(model->editRow(), -1);
    QCOMPARE(model->rowCount(), 3);
    // The new row stays where it was put: row 1 shows 10 and row 2 still shows two.
    QCOMPARE(shown(model, 1, 0), QStringLiteral("10"));
    QCOMPARE(shown(model, 2, 1), QStringLiteral("two"));
    QCOMPARE(scalar(QStringLiteral("select v from inserts where id = 10")).toString(),
             QStringLiteral("ten"));

    // Down from the last row appends a row, which takes a value like any other.
    w.goTo(grid, 2, 0);
    Window::key(Qt::Key_Down);
    QCOMPARE(model->rowCount(), 4);
    QVERIFY(model->isNewRow(3));
    QVERIFY(Window::typeInto(grid, QStringLiteral("11")) != nullptr);
    Window::key(Qt::Key_Up);
    // Only the id was typed, so v is stored as NULL.
    QCOMPARE(
        scalar(QStringLiteral("select count(*) from inserts where id = 11 and v is null")).toInt(),
        1);
    QCOMPARE(model->rowCount(), 4);
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::newRowLeftUnchangedIsDropped()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("customers"), 0));
    const qint64 count = scalar(QStringLiteral("select count(*) from customers")).toLongLong();
    grid::DbGrid *grid = w.grid1();
    grid::DataSource *model = w.source1();
    const int rows = model->rowCount();
    // Row 2 is a row of customers; column 1 is name.
    w.goTo(grid, 2, 1);
    Window::key(Qt::Key_Insert);
    QCOMPARE(model->rowCount(), rows + 1);
    QCOMPARE(grid->currentIndex().row(), 2);
    Window::key(Qt::Key_Down);
    QCOMPARE(model->rowCount(), rows);
    // The row below the dropped one is current: the one that was at 2 before Insert.
    QCOMPARE(grid->currentIndex().row(), 2);
    // The server's row count is unchanged.
    QCOMPARE(scalar(QStringLiteral("select count(*) from customers")).toLongLong(), count);

    // Escape drops a new row too, typed into or not.
    Window::key(Qt::Key_Insert);
    QVERIFY(Window::typeInto(grid, QStringLiteral("someone")) != nullptr);
    // Return commits the editor from the event loop.
    Window::key(Qt::Key_Return);
    // Polls until the commit has reached the model and marked row 2 modified.
    QTRY_VERIFY(model->isModified(2));
    Window::key(Qt::Key_Escape);
    // Escape removed the row even though it held a typed value, and nothing reached the server.
    QCOMPARE(model->rowCount(), rows);
    QCOMPARE(scalar(QStringLiteral("select count(*) from customers")).toLongLong(), count);
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::deleteAsksFirst_data()
{
    // The answer the message box will give, the id to delete and whether that id should be gone
    // afterwards.
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("gone");
    QTest::newRow("OK deletes") << int(QMessageBox::Ok) << 2 << true;
    QTest::newRow("Cancel keeps") << int(QMessageBox::Cancel) << 3 << false;
}

void TstTableBrowser::deleteAsksFirst()
{
    QFETCH(int, answer);
    QFETCH(int, id);
    QFETCH(bool, gone);

    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("deletes"), 0));
    grid::DataSource *model = w.source1();
    const int rows = model->rowCount();
    int row = 0;
    // The row is found by the id it shows, since an earlier data row may have removed a row and
    // shifted the others.
    while (row < rows && shown(model, row, 0) != QString::number(id)) {
        ++row;
    }
    QVERIFY(row < rows);
    w.goTo(w.grid1(), row, 1);
    // The prepared answer is given when the confirmation box appears, so no user is needed.
    w.boxes.setAnswer(QMessageBox::StandardButton(answer));
    // Ctrl+Delete deletes the current row, after the question is answered.
    Window::key(Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(w.boxes.seen().shown, 1);
    QCOMPARE(w.boxes.seen().text, QStringLiteral("Delete record?"));
    QCOMPARE(w.boxes.seen().buttons, QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(model->rowCount(), gone ? rows - 1 : rows);
    QCOMPARE(scalar(QStringLiteral("select count(*) from deletes where id = %1").arg(id)).toInt(),
             gone ? 0 : 1);
    // The id has to appear in the grid as many times as on the server: 0 times after OK, once
    // after Cancel.
    int left = 0;
    for (int r = 0; r < model->rowCount(); ++r) {
        left += shown(model, r, 0) == QString::number(id) ? 1 : 0;
    }
    QCOMPARE(left, gone ? 0 : 1);
}

void TstTableBrowser::writeBackStatements()
{
    // A query on the checker's connection with no window, to build statements without running
    // them.
    db::Query query(checker_->connection());
    query.setSql(QStringLiteral("select * from customers where id = 1"));
    query.open();
    QCOMPARE(query.updateTable(), (QStringList{"sample", "", "customers"}));
    // The row as read; values is then changed in column 1 alone, which is the only column marked
    // changed.
    const QVariantList originals = query.rowValues(0);
    QVariantList values = originals;
    values[1] = QStringLiteral("O'Neil");
    QList<bool> changed(originals.size(), false);
    changed[1] = true;
    db::WriteBack &writeBack = query.writeBack();
    // The key alone finds the row; only the changed column is set.
    QCOMPARE(writeBack.updateStatement(originals, values, changed),
             QStringLiteral("update [sample]..[customers] set [name] = N'O''Neil' where [id] = 1"));
    QCOMPARE(writeBack.deleteStatement(originals),
             QStringLiteral("delete from [sample]..[customers] where [id] = 1"));
    // For an insert only the columns marked given are listed; 99 is a qint64 and goes in without
    // quotes.
    QList<bool> given(originals.size(), false);
    given[0] = given[1] = true;
    values[0] = qint64(99);
    QCOMPARE(
        writeBack.insertStatement(values, given),
        QStringLiteral("insert into [sample]..[customers] ([id], [name]) values (99, N'O''Neil')"));

    // The key is learnt with the target: building a statement afterwards asks the server
    // nothing, so it works on a connection closed since.
    Checker own(*server_);
    db::WriteBack offline(own.connection());
    offline.setTarget(query.updateTable(), query.columns());
    own.connection()->disconnect();
    QCOMPARE(offline.updateStatement(originals, values, changed),
             QStringLiteral("update [sample]..[customers] set [name] = N'O''Neil' where [id] = 1"));
    QCOMPARE(offline.deleteStatement(originals),
             QStringLiteral("delete from [sample]..[customers] where [id] = 1"));
    query.close();

    // Without a key every column finds the row, IS NULL for a null one; a column the
    // server cannot compare (text, ntext, image, xml) is left out.
    query.setSql(QStringLiteral("select * from event_log where message is null"));
    query.open();
    QVERIFY(query.rowCount() > 0);
    const QVariantList row = query.rowValues(0);
    QCOMPARE(query.writeBack().deleteStatement(row),
             QStringLiteral("delete from [sample]..[event_log] where [logged_at] IS NULL and "
                            "[level] = N'%1' and [message] IS NULL")
                 .arg(row[1].toString()));
    // Column 2, message, marked as one the server cannot compare, so it is dropped from the WHERE.
    QList<db::Column> columns = query.columns();
    columns[2].comparable = false;
    db::WriteBack withoutLob(checker_->connection());
    // A two-part target is written [dbo].[event_log], while the three-part one with an empty
    // schema gives [sample]..[customers].
    withoutLob.setTarget({QStringLiteral("dbo"), QStringLiteral("event_log")}, columns);
    QCOMPARE(withoutLob.deleteStatement(row),
             QStringLiteral("delete from [dbo].[event_log] where [logged_at] IS NULL and "
                            "[level] = N'%1'")
                 .arg(row[1].toString()));
    // With no comparable column left there is nothing to find the row by, so building the delete
    // throws DbError.
    columns[0].comparable = columns[1].comparable = false;
    withoutLob.setTarget({QStringLiteral("event_log")}, columns);
    QVERIFY_THROWS_EXCEPTION(db::DbError, withoutLob.deleteStatement(row));
}

void TstTableBrowser::rowFoundByKeyOrByAllColumns_data()
{
    // The table, and the columns expected to find a row, in the order expected.
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("finders");
    QTest::newRow("primary key") << "customers" << QStringList{"id"};
    QTest::newRow("two-column key, in key order") << "two_keys" << QStringList{"b", "a"};
    // Tables and views with no key fall back to every column, in column order.
    QTest::newRow("no key: every column")
        << "event_log" << QStringList{"logged_at", "level", "message"};
    QTest::newRow("view: every column")
        << "customer_orders" << QStringList{"name", "amount", "ordered_at"};
}

void TstTableBrowser::rowFoundByKeyOrByAllColumns()
{
    QFETCH(QString, table);
    QFETCH(QStringList, finders);
    Window w(*server_);
    QVERIFY(w.show(table, 1));
    QStringList names;
    // rowFinders gives column indexes; they are turned into names so the data rows can list names.
    for (int i : w.query1()->writeBack().rowFinders()) {
        names << w.query1()->columns().at(i).name;
    }
    QCOMPARE(names, finders);
}

void TstTableBrowser::keylessRowIsEdited()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("keyless"), 0));
    grid::DataSource *model = w.source1();
    QCOMPARE(model->rowCount(), 3);
    // The third row has a NULL, which only IS NULL finds.
    w.goTo(w.grid1(), 2, 1);
    QVERIFY(Window::typeInto(w.grid1(), QStringLiteral("drei")) != nullptr);
    Window::key(Qt::Key_Up);
    QCOMPARE(model->editRow(), -1);
    // The third row kept a = NULL and got the new b, and no row was added or removed.
    QCOMPARE(scalar(QStringLiteral("select count(*) from keyless where a is null and b = N'drei'"))
                 .toInt(),
             1);
    QCOMPARE(scalar(QStringLiteral("select count(*) from keyless")).toInt(), 3);
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstTableBrowser::duplicateRowsAreRolledBack()
{
    // The table as it was, to prove afterwards that the failed update left the server unchanged.
    const QList<QVariantList> before = rows(QStringLiteral("select * from event_log"));
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("event_log"), 0));
    grid::DataSource *model = w.source1();
    grid::DbGrid *grid = w.grid1();
    int row = -1;
    // Looks for two neighbouring rows that show the same text in every column, so an update by all
    // columns matches both.
    for (int r = 0; r + 1 < model->rowCount(); ++r) {
        bool same = true;
        for (int c = 0; c < model->columnCount(); ++c) {
            same = same && shown(model, r, c) == shown(model, r + 1, c);
        }
        if (same) {
            row = r;
            break;
        }
    }
    // The test depends on such a pair existing in event_log.
    QVERIFY2(row >= 0, "event_log holds no two identical rows");
    // Column 1 of the first row of the pair.
    w.goTo(grid, row, 1);
    QVERIFY(Window::typeInto(grid, QStringLiteral("CHANGED")) != nullptr);

    // Leaving the row posts the update, which changes 2 rows and is reported.
    Window::key(Qt::Key_Up);
    QCOMPARE(w.boxes.seen().shown, 1);
    QVERIFY2(w.boxes.seen().text.startsWith(
                 QStringLiteral("2 record(s) updated. Only one record should have been updated.")),
             qPrintable(w.boxes.seen().text));
    // The server kept its rows; the grid kept the row and what was typed into it.
    QCOMPARE(rows(QStringLiteral("select * from event_log")), before);
    // No transaction left open on the checker's connection.
    QCOMPARE(scalar(QStringLiteral("select @@trancount")).toInt(), 0);
    // The current row, its modified mark and the typed text all stayed.
    QCOMPARE(grid->currentIndex().row(), row);
    QVERIFY(model->isModified(row));
    QCOMPARE(shown(model, row, 1), QStringLiteral("CHANGED"));
    QVERIFY(!sqlcursor::isSqlWait());

    // The window's own session has no transaction left open either.
    w.query2()->setSql(QStringLiteral("select @@trancount"));
    w.query2()->open();
    QCOMPARE(shown(w.source2(), 0, 0), QStringLiteral("0"));

    // Escape gives the row back as the server has it.
    w.goTo(grid, row, 1);
    Window::key(Qt::Key_Escape);
    QCOMPARE(model->editRow(), -1);
    // Escape gives back the value read at the start for the same row index, so the grid's row
    // order has to match the order the snapshot was read in.
    QCOMPARE(shown(model, row, 1), before[row][1].toString());
}

void TstTableBrowser::failedPostKeepsTheRow()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("inserts"), 0));
    grid::DbGrid *grid = w.grid1();
    grid::DataSource *model = w.source1();
    const int rows = model->rowCount();
    w.goTo(grid, 0, 0);
    // The new row is at row 0; its id goes in column 0 and v in column 1.
    Window::key(Qt::Key_Insert);
    // A key the table already holds.
    QVERIFY(Window::typeInto(grid, QStringLiteral("1")) != nullptr);
    Window::key(Qt::Key_Tab);
    QVERIFY(Window::typeInto(grid, QStringLiteral("clash")) != nullptr);

    // Down tries to post the new row; the duplicate key makes the insert fail.
    Window::key(Qt::Key_Down);
    QCOMPARE(w.boxes.seen().shown, 1);
    // Any of the server's usual words for a duplicate key is accepted.
    QVERIFY2(w.boxes.seen().text.contains(QStringLiteral("PRIMARY KEY"), Qt::CaseInsensitive) ||
                 w.boxes.seen().text.contains(QStringLiteral("duplicate"), Qt::CaseInsensitive) ||
                 w.boxes.seen().text.contains(QStringLiteral("UNIQUE"), Qt::CaseInsensitive),
             qPrintable(w.boxes.seen().text));
    // The failed row stays current, still new and still holding what was typed, and the grid has
    // one row more than before.
    QCOMPARE(grid->currentIndex().row(), 0);
    QVERIFY(model->isNewRow(0));
    QCOMPARE(model->rowCount(), rows + 1);
    QCOMPARE(shown(model, 0, 0), QStringLiteral("1"));
    QCOMPARE(shown(model, 0, 1), QStringLiteral("clash"));
    // Nothing was written and no transaction was left open.
    QCOMPARE(scalar(QStringLiteral("select count(*) from inserts where v = N'clash'")).toInt(), 0);
    QCOMPARE(scalar(QStringLiteral("select @@trancount")).toInt(), 0);
    QVERIFY(!sqlcursor::isSqlWait());

    // Mended, the same row goes through.
    w.goTo(grid, 0, 0);
    QVERIFY(Window::typeInto(grid, QStringLiteral("20")) != nullptr);
    Window::key(Qt::Key_Down);
    QCOMPARE(model->editRow(), -1);
    QCOMPARE(scalar(QStringLiteral("select v from inserts where id = 20")).toString(),
             QStringLiteral("clash"));
}

void TstTableBrowser::invalidInputGoesToTheErrorBox()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("edit_target"), 0));
    grid::DbGrid *grid = w.grid1();
    // Row 0 is id 1; column 2 is amount, which holds 1.50.
    w.goTo(grid, 0, 2);
    // A QPointer becomes null if the editor is deleted, so the checks below cannot read a
    // destroyed widget.
    const QPointer<QLineEdit> editor = Window::typeInto(grid, QStringLiteral("12,5x"));
    QVERIFY(editor != nullptr);
    // Down tries to leave the row, which needs the text turned into a decimal first.
    Window::key(Qt::Key_Down);
    QCOMPARE(w.boxes.seen().shown, 1);
    QVERIFY2(
        w.boxes.seen().text.startsWith(QStringLiteral("'12,5x' is not a valid decimal value.")),
        qPrintable(w.boxes.seen().text));
    // Nothing typed is lost: the editor still holds it, the row has not moved.
    QCOMPARE(grid->currentIndex().row(), 0);
    // The editor is still open and still holds the text it was given.
    QVERIFY(editor != nullptr && editor->isVisible());
    QCOMPARE(editor->text(), QStringLiteral("12,5x"));
    // The server still holds the row's first amount.
    QCOMPARE(scalar(QStringLiteral("select count(*) from edit_target where id = 1 and "
                                   "amount = 1.50"))
                 .toInt(),
             1);
}

void TstTableBrowser::resultOfSeveralTablesIsReadOnly()
{
    Window w(*server_);
    // A join of two tables on the Query page.
    w.query2()->setSql(QStringLiteral("select c.name, o.amount from customers c "
                                      "join orders o on o.customer_id = c.id"));
    w.query2()->open();
    grid::DbGrid *grid = w.grid2();
    // The result is marked not editable three ways: the source, the tool tip and the cell flags.
    QVERIFY(!w.source2()->isEditable());
    QVERIFY(grid->toolTip().contains(QStringLiteral("joins tables")));
    QVERIFY(!(w.source2()->flags(w.source2()->index(0, 0)) & Qt::ItemIsEditable));
    // The page holding grid2 is made current, so the grid is shown and takes the keys.
    part<QTabWidget>(w.form, "pgQuery")->setCurrentWidget(part(w.form, "TabSheet2"));
    w.goTo(grid, 0, 0);
    // A key on a read-only result shows a box and opens no editor.
    QTest::keyClick(grid, Qt::Key_X);
    QCOMPARE(w.boxes.seen().shown, 1);
    QVERIFY2(w.boxes.seen().text.contains(QStringLiteral("cannot be changed")),
             qPrintable(w.boxes.seen().text));
    QVERIFY(!editing(grid));
    // Insert shows a second box and adds no row: the grid still has as many rows as the join
    // returns.
    QTest::keyClick(grid, Qt::Key_Insert);
    QCOMPARE(w.boxes.seen().shown, 2);
    QCOMPARE(w.source2()->rowCount(), int(rows(w.query2()->sql()).size()));

    // A plain SELECT of one table on the Query page is written back like the browser's.
    w.query2()->setSql(QStringLiteral("select id, name from customers where id > 0 order by id"));
    w.query2()->open();
    QVERIFY(w.source2()->isEditable());
    QCOMPARE(w.query2()->updateTable(), (QStringList{"sample", "", "customers"}));
    QCOMPARE(grid->toolTip(), QString());
}

void TstTableBrowser::editsOfANameWithBracketsAndQuotes()
{
    const QString table = QStringLiteral("odd ] \"quote' name");
    Window w(*server_);
    QVERIFY(w.show(table, 0));
    w.goTo(w.grid1(), 0, 1);
    // Column 1 is the column named a ] col; Down posts the change.
    QVERIFY(Window::typeInto(w.grid1(), QStringLiteral("changed")) != nullptr);
    Window::key(Qt::Key_Down);
    QCOMPARE(w.source1()->editRow(), -1);
    // The change is read back by the bracket-quoted names, with ]] standing for each ].
    QCOMPARE(scalar(QStringLiteral("select [a ]] col] from [odd ]] \"quote' name] where id = 1"))
                 .toString(),
             QStringLiteral("changed"));
    QCOMPARE(w.boxes.texts(), QStringList());
}

int main(int argc, char *argv[])
{
    // The real application object: exceptions that leave a handler go through its notify()
    // to the error box, as in the program.
    Application app(argc, argv);
    // A fixed 96 DPI keeps font sizes, and with them size hints and column widths, the same on any
    // screen.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TstTableBrowser test;
    // Records the source path, which QFINDTESTDATA uses to find files beside this test.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_table_browser.moc"
