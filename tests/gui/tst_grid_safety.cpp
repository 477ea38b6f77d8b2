// The grids never lose, misdirect or invent an edit: each case here is a fault a user met,
// checked against what the server holds afterwards.

#include "app/application.h"
#include "db/cell_values.h"
#include "tests/common/checker.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/test_server.h"
#include "ui/sql_cursor.h"

#include <QClipboard>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QSpinBox>
#include <memory>

using namespace probetest;

namespace {

// The "Query" page's editor and buttons.
void runOnQueryPage(Window &w, const QString &sql, const char *button = "btnUpdate")
{
    part<QTabWidget>(w.form, "pgQuery")->setCurrentWidget(part(w.form, "TabSheet2"));
    part<QPlainTextEdit>(w.form, "Memo1")->setPlainText(sql);
    QTest::mouseClick(part(w.form, button), Qt::LeftButton);
}

int columnNamed(const QAbstractItemModel *model, const QString &name)
{
    for (int c = 0; c < model->columnCount(); ++c) {
        if (model->headerData(c, Qt::Horizontal).toString() == name) {
            return c;
        }
    }
    return -1;
}

} // namespace

class TstGridSafety : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void refusedValueLeavesTheGridWorking_data();
    void refusedValueLeavesTheGridWorking();
    void readOnlyRefusalIsInformation();
    void editAfterUseGoesToTheRowsOwnDatabase();
    void writtenRowShowsWhatTheServerStored();
    void keylessRowBesideItsTwin_data();
    void keylessRowBesideItsTwin();
    void userTransactionSurvivesAFailedWriteBack();
    void laterStatementsOfABatchStillRun();
    void lateBatchErrorIsTheRunnersError();
    void unpostedEditIsWrittenBeforeTheResultGoes_data();
    void unpostedEditIsWrittenBeforeTheResultGoes();
    void unpostedEditThatFailsIsKeptOnRequest();
    void eachWayOfLeavingARowPostsAsksOrRefuses_data();
    void eachWayOfLeavingARowPostsAsksOrRefuses();
    void copyTakesFullValues();
    void tooLongTextIsRefusedNotCut();
    void offsetDateShownWithItsOffsetAndFoundAgain();
    void linkLostWhileReadingKeepsTheRows_data();
    void linkLostWhileReadingKeepsTheRows();

private:
    void exec(const QString &sql);
    QVariant scalar(const QString &sql);

    std::unique_ptr<TestServer> server_;
    std::unique_ptr<Checker> checker_;
};

void TstGridSafety::exec(const QString &sql)
{
    checker_->exec(sql);
}

QVariant TstGridSafety::scalar(const QString &sql)
{
    return checker_->scalar(sql);
}

void TstGridSafety::initTestCase()
{
    server_ = std::make_unique<TestServer>();
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    checker_ = std::make_unique<Checker>(*server_);

    exec(QStringLiteral("create table safe_values (id int primary key, n int null, "
                        "amount decimal(10,2) null, name nvarchar(20) null)"));
    for (int id = 1; id <= 8; ++id) {
        exec(QStringLiteral("insert into safe_values (id, n, amount, name) "
                            "values (%1, %1, %1.25, N'row %1')")
                 .arg(id));
    }
    exec(QStringLiteral("create table safe_identity (id int identity(1,1) primary key, "
                        "name nvarchar(20) not null default N'dflt', at datetime null)"));
    exec(QStringLiteral("insert into safe_identity (name) values (N'first')"));
    exec(QStringLiteral("create table safe_keyless (a int null, b nvarchar(20) null "
                        "default N'dflt')"));
    exec(QStringLiteral("insert into safe_keyless (a, b) values (5, NULL)"));
    exec(QStringLiteral("create table safe_keyless_trigger (a int null, b nvarchar(20) null "
                        "default N'dflt')"));
    exec(QStringLiteral("insert into safe_keyless_trigger (a, b) values (5, NULL)"));
    // The server refuses OUTPUT without INTO for a table with a trigger; no T-SQL here
    // makes one, so it goes into the database file itself.
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"),
                 {server_->dataDir() + QStringLiteral("/sample.sqlite"),
                  QStringLiteral("create trigger safe_keyless_trigger_seen after insert on "
                                 "safe_keyless_trigger begin select 1; end;")});
    QVERIFY2(sqlite.waitForFinished(30000) && sqlite.exitCode() == 0,
             sqlite.readAllStandardError().constData());
    exec(QStringLiteral("create table safe_tran (id int primary key, v nvarchar(20) null)"));
    exec(QStringLiteral("insert into safe_tran (id, v) values (1, N'one'), (2, N'two')"));
    exec(QStringLiteral("create table safe_log (step int not null)"));
    exec(QStringLiteral("create table safe_offset (a int null, at datetimeoffset(3) null)"));
    exec(QStringLiteral(
        "insert into safe_offset (a, at) values "
        "(1, '2024-01-31 10:20:30.123 +01:00'), (2, '2024-01-31 23:30:00.000 -05:30')"));
    exec(QStringLiteral("create table safe_pending (id int primary key, v nvarchar(20) null)"));
    for (int id = 1; id <= 8; ++id) {
        exec(QStringLiteral("insert into safe_pending (id, v) values (%1, N'start')").arg(id));
    }
    exec(QStringLiteral("create table safe_leave (id int primary key, v nvarchar(20) null)"));
    exec(QStringLiteral("create table safe_copy (id int primary key, v nvarchar(max) null, "
                        "n int null)"));
    exec(QStringLiteral("insert into safe_copy (id, v, n) values (1, replicate(N'x', 3000), "
                        "NULL), (2, N'tab\there', 7)"));
    // The same table name in a second database, for the USE case.
    exec(QStringLiteral("create database safe_other"));
    exec(QStringLiteral("use safe_other"));
    exec(QStringLiteral("create table safe_values (id int primary key, n int null, "
                        "amount decimal(10,2) null, name nvarchar(20) null)"));
    exec(QStringLiteral("insert into safe_values (id, n, amount, name) "
                        "values (1, 1, 1.25, N'row 1')"));
    exec(QStringLiteral("use sample"));
}

void TstGridSafety::cleanup()
{
    sqlcursor::setDefault();
}

void TstGridSafety::refusedValueLeavesTheGridWorking_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<int>("leave"); // how the user leaves the editor
    QTest::addColumn<int>("row");
    const int down = 0;
    const int enter = 1;
    const int focusOut = 2;
    const int tab = 3;
    QTest::newRow("int, Down") << "n"
                               << "abc" << down << 0;
    QTest::newRow("decimal, Enter") << "amount"
                                    << "1,5" << enter << 1;
    QTest::newRow("int, focus to another control") << "n"
                                                   << "12a" << focusOut << 2;
    QTest::newRow("decimal, Tab") << "amount"
                                  << "x" << tab << 3;
}

void TstGridSafety::refusedValueLeavesTheGridWorking()
{
    QFETCH(QString, column);
    QFETCH(QString, refused);
    QFETCH(int, leave);
    QFETCH(int, row);

    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("safe_values"), 0));
    grid::DbGrid *grid = w.grid1();
    const int c = columnNamed(w.source1(), column);
    const int name = columnNamed(w.source1(), QStringLiteral("name"));
    w.goTo(grid, row, c);
    QPointer<QLineEdit> editor = Window::typeInto(grid, refused);
    QVERIFY(editor != nullptr);
    switch (leave) {
    case 0:
        Window::key(Qt::Key_Down);
        break;
    case 1:
        Window::key(Qt::Key_Return);
        break;
    case 2:
        part(w.form, "SpinEdit1")->setFocus(Qt::MouseFocusReason);
        QApplication::processEvents();
        break;
    default:
        Window::key(Qt::Key_Tab);
        break;
    }
    QTRY_COMPARE(w.boxes.seen().shown, 1);
    QVERIFY2(w.boxes.seen().text.contains(refused), qPrintable(w.boxes.seen().text));
    QCOMPARE(w.boxes.seen().icon, QMessageBox::Critical);
    // What was typed is still there to mend, on the same row.
    QVERIFY(editor != nullptr && editor->isVisible());
    QCOMPARE(editor->text(), refused);
    QCOMPARE(grid->currentIndex().row(), row);

    // Mended, the value goes through; and the grid takes the next edit as well (it used to
    // drop every later edit without a word). The box took the activation with it.
    w.form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w.form));
    QCOMPARE(QApplication::focusWidget(), editor.data());
    editor->selectAll();
    editor->insert(QStringLiteral("42"));
    Window::key(Qt::Key_Return);
    w.goTo(grid, row, name);
    QVERIFY(Window::typeInto(grid, QStringLiteral("second")) != nullptr);
    Window::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(w.source1()->editRow(), -1);
    QCOMPARE(scalar(QStringLiteral("select count(*) from safe_values where id = %1 and %2 = 42 "
                                   "and name = N'second'")
                        .arg(row + 1)
                        .arg(column))
                 .toInt(),
             1);
    QCOMPARE(w.boxes.seen().shown, 1);
    QVERIFY(!sqlcursor::isSqlWait());
}

void TstGridSafety::readOnlyRefusalIsInformation()
{
    Window w(*server_);
    runOnQueryPage(w,
                   QStringLiteral("select a.id, b.name from safe_values a join safe_values b "
                                  "on a.id = b.id"),
                   "btnRun");
    QVERIFY(w.query2()->isOpen());
    w.goTo(w.grid2(), 0, 1);
    QTest::keyClicks(w.grid2(), QStringLiteral("x"));
    QTRY_COMPARE(w.boxes.seen().shown, 1);
    // A refusal that harms nothing: no error box that offers to risk data corruption.
    QCOMPARE(w.boxes.seen().icon, QMessageBox::Information);
    QVERIFY2(w.boxes.seen().text.contains(QStringLiteral("joins tables")),
             qPrintable(w.boxes.seen().text));
    QVERIFY(!w.boxes.seen().text.contains(QStringLiteral("risk data corruption")));
    QVERIFY(!editing(w.grid2()));
}

void TstGridSafety::editAfterUseGoesToTheRowsOwnDatabase()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("safe_values"), 0));
    runOnQueryPage(w, QStringLiteral("use safe_other"));
    QCOMPARE(w.conn()->currentDatabase(), QStringLiteral("safe_other"));

    part<QTabWidget>(w.form, "pgQuery")->setCurrentWidget(part(w.form, "tabTables"));
    const int name = columnNamed(w.source1(), QStringLiteral("name"));
    w.goTo(w.grid1(), 0, name);
    QVERIFY(Window::typeInto(w.grid1(), QStringLiteral("edited in sample")) != nullptr);
    Window::key(Qt::Key_Down);
    QCOMPARE(w.source1()->editRow(), -1);
    QCOMPARE(w.boxes.texts(), QStringList());
    QCOMPARE(scalar(QStringLiteral("select name from safe_values where id = 1")).toString(),
             QStringLiteral("edited in sample"));
    exec(QStringLiteral("use safe_other"));
    const QString other =
        scalar(QStringLiteral("select name from safe_values where id = 1")).toString();
    exec(QStringLiteral("use sample"));
    QCOMPARE(other, QStringLiteral("row 1"));
}

void TstGridSafety::writtenRowShowsWhatTheServerStored()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("safe_identity"), 0));
    grid::DbGrid *grid = w.grid1();
    grid::DataSource *model = w.source1();
    const int at = columnNamed(model, QStringLiteral("at"));
    // A new row with only the date typed: the server makes the id, the name's default,
    // and rounds the datetime to its 1/300 s.
    w.goTo(grid, 0, at);
    Window::key(Qt::Key_Insert);
    QVERIFY(Window::typeInto(grid, QStringLiteral("2024-01-02 03:04:05.001")) != nullptr);
    Window::key(Qt::Key_Down);
    QCOMPARE(model->editRow(), -1);
    QCOMPARE(w.boxes.texts(), QStringList());
    const QString id = scalar(QStringLiteral("select max(id) from safe_identity")).toString();
    QCOMPARE(shown(model, 0, 0), id);
    QCOMPARE(shown(model, 0, 1), QStringLiteral("dflt"));
    QCOMPARE(shown(model, 0, at), QStringLiteral("2024-01-02 03:04:05.000"));

    // The row read back is the row an edit finds again.
    w.goTo(grid, 0, 1);
    QVERIFY(Window::typeInto(grid, QStringLiteral("renamed")) != nullptr);
    Window::key(Qt::Key_Down);
    QCOMPARE(model->editRow(), -1);
    QCOMPARE(w.boxes.texts(), QStringList());
    QCOMPARE(
        scalar(QStringLiteral("select name from safe_identity where id = %1").arg(id)).toString(),
        QStringLiteral("renamed"));
    QCOMPARE(scalar(QStringLiteral("select name from safe_identity where id = 1")).toString(),
             QStringLiteral("first"));
}

void TstGridSafety::keylessRowBesideItsTwin_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<bool>("returnedByTheWrite");
    // The insert's OUTPUT returns the row as stored, default included, whatever rows
    // look like it.
    QTest::newRow("returned by the insert") << "safe_keyless" << true;
    // Where the server refuses OUTPUT the row is read back by the values given; a twin
    // leaves it unplaced, and its later edit is refused rather than sent to the twin.
    QTest::newRow("read back, the table has a trigger") << "safe_keyless_trigger" << false;
}

void TstGridSafety::keylessRowBesideItsTwin()
{
    QFETCH(QString, table);
    QFETCH(bool, returnedByTheWrite);
    Window w(*server_);
    QVERIFY(w.show(table, 0));
    grid::DbGrid *grid = w.grid1();
    grid::DataSource *model = w.source1();

    // Told apart by the value given: shown with the default the server filled in.
    w.goTo(grid, 0, 0);
    Window::key(Qt::Key_Insert);
    QVERIFY(Window::typeInto(grid, QStringLiteral("7")) != nullptr);
    Window::key(Qt::Key_Down);
    QCOMPARE(model->editRow(), -1);
    QCOMPARE(shown(model, 0, 1), QStringLiteral("dflt"));

    // (5, 'dflt') beside the older (5, NULL).
    w.goTo(grid, 0, 0);
    Window::key(Qt::Key_Insert);
    QVERIFY(Window::typeInto(grid, QStringLiteral("5")) != nullptr);
    Window::key(Qt::Key_Down);
    QCOMPARE(model->editRow(), -1);
    QCOMPARE(scalar(QStringLiteral("select count(*) from %1 where a = 5").arg(table)).toInt(), 2);
    w.goTo(grid, 0, 1);
    QTest::keyClicks(grid, QStringLiteral("y"));
    if (returnedByTheWrite) {
        QCOMPARE(shown(model, 0, 1), QStringLiteral("dflt"));
        Window::key(Qt::Key_Return);
        Window::key(Qt::Key_Down);
        QCOMPARE(model->editRow(), -1);
        QCOMPARE(w.boxes.seen().shown, 0);
        QCOMPARE(
            scalar(QStringLiteral("select count(*) from %1 where a = 5 and b = N'y'").arg(table))
                .toInt(),
            1);
    } else {
        QTRY_COMPARE(w.boxes.seen().shown, 1);
        QVERIFY2(
            w.boxes.seen().text.contains(QStringLiteral("cannot be found on the server again")),
            qPrintable(w.boxes.seen().text));
        QCOMPARE(
            scalar(QStringLiteral("select count(*) from %1 where b = N'y'").arg(table)).toInt(), 0);
    }
    // The older twin is untouched either way.
    QCOMPARE(scalar(QStringLiteral("select count(*) from %1 where a = 5 and b is null").arg(table))
                 .toInt(),
             1);
}

void TstGridSafety::userTransactionSurvivesAFailedWriteBack()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("safe_tran"), 0));
    runOnQueryPage(w, QStringLiteral("begin transaction\n"
                                     "update safe_tran set v = N'user' where id = 1"));
    QCOMPARE(part<QLabel>(w.form, "Label8")->text(), QStringLiteral("1"));

    // A grid edit that the server refuses (the key of another row).
    part<QTabWidget>(w.form, "pgQuery")->setCurrentWidget(part(w.form, "tabTables"));
    w.goTo(w.grid1(), 1, 0);
    QVERIFY(Window::typeInto(w.grid1(), QStringLiteral("1")) != nullptr);
    Window::key(Qt::Key_Up);
    QTRY_COMPARE(w.boxes.seen().shown, 1);

    // The user's transaction and its change are as they were.
    runOnQueryPage(w, QStringLiteral("select @@trancount, v from safe_tran where id = 1"),
                   "btnRun");
    QCOMPARE(shown(w.source2(), 0, 0), QStringLiteral("1"));
    QCOMPARE(shown(w.source2(), 0, 1), QStringLiteral("user"));

    // A grid edit that works stays inside the user's transaction too.
    part<QTabWidget>(w.form, "pgQuery")->setCurrentWidget(part(w.form, "tabTables"));
    w.goTo(w.grid1(), 1, 1);
    w.source1()->cancelRow();
    QVERIFY(Window::typeInto(w.grid1(), QStringLiteral("grid")) != nullptr);
    Window::key(Qt::Key_Up);
    QCOMPARE(w.source1()->editRow(), -1);
    runOnQueryPage(w, QStringLiteral("rollback transaction"));
    QCOMPARE(scalar(QStringLiteral("select v from safe_tran where id = 1")).toString(),
             QStringLiteral("one"));
    QCOMPARE(scalar(QStringLiteral("select v from safe_tran where id = 2")).toString(),
             QStringLiteral("two"));
}

void TstGridSafety::laterStatementsOfABatchStillRun()
{
    Window w(*server_);
    // The first result holds more rows than the grid reads at once.
    runOnQueryPage(w,
                   QStringLiteral("select * from big_table\n"
                                  "insert into safe_log (step) values (1)"),
                   "btnRun");
    QVERIFY(w.query2()->canFetchMore());
    // Another statement on the other page needs the connection.
    QVERIFY(w.show(QStringLiteral("safe_values"), 0));
    QCOMPARE(scalar(QStringLiteral("select count(*) from safe_log where step = 1")).toInt(), 1);

    // The next run on the same page replaces the result: the rest of the batch still runs.
    runOnQueryPage(w,
                   QStringLiteral("select * from big_table\n"
                                  "insert into safe_log (step) values (2)"),
                   "btnRun");
    QVERIFY(w.query2()->canFetchMore());
    runOnQueryPage(w, QStringLiteral("select 1"), "btnRun");
    QCOMPARE(scalar(QStringLiteral("select count(*) from safe_log where step = 2")).toInt(), 1);
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstGridSafety::lateBatchErrorIsTheRunnersError()
{
    Window w(*server_);
    runOnQueryPage(w,
                   QStringLiteral("select * from big_table\n"
                                  "raiserror('late failure', 16, 1)"),
                   "btnRun");
    QVERIFY(w.query2()->canFetchMore());
    // Show needs the connection: the late error is the runner's, and Show still works.
    QVERIFY(w.show(QStringLiteral("safe_values"), 0));
    QVERIFY(w.query1()->isOpen());
    QTRY_COMPARE(w.boxes.seen().shown, 1);
    QVERIFY2(w.boxes.seen().text.startsWith(QStringLiteral("SELECT Error: ")) &&
                 w.boxes.seen().text.endsWith(QStringLiteral("late failure")),
             qPrintable(w.boxes.seen().text));
    QCOMPARE(w.boxes.seen().icon, QMessageBox::NoIcon);
}

void TstGridSafety::unpostedEditIsWrittenBeforeTheResultGoes_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("Show") << "show";
    QTest::newRow("Run SELECT") << "run";
    QTest::newRow("page switch") << "page";
    QTest::newRow("login again") << "login";
    QTest::newRow("window closed") << "close";
}

void TstGridSafety::unpostedEditIsWrittenBeforeTheResultGoes()
{
    QFETCH(QString, action);
    static int id = 0;
    ++id;
    const QString value = QStringLiteral("kept %1").arg(id);
    auto w = std::make_unique<Window>(*server_);
    grid::DbGrid *grid = w->grid1();
    if (action == QLatin1String("run")) {
        // The Query page's own result, replaced by the next run.
        runOnQueryPage(*w, QStringLiteral("select * from safe_pending"), "btnRun");
        grid = w->grid2();
    } else {
        QVERIFY(w->show(QStringLiteral("safe_pending"), 0));
    }
    w->goTo(grid, id - 1, 1);
    // Typed, the editor still open, the row not left.
    QVERIFY(Window::typeInto(grid, value) != nullptr);

    if (action == QLatin1String("show")) {
        QVERIFY(w->show(QStringLiteral("safe_values"), 0));
    } else if (action == QLatin1String("run")) {
        runOnQueryPage(*w, QStringLiteral("select 1"), "btnRun");
    } else if (action == QLatin1String("page")) {
        part<QTabWidget>(w->form, "pgConn")->setCurrentWidget(part(w->form, "tabAdo"));
        QVERIFY(!w->conn()->connected());
    } else if (action == QLatin1String("login")) {
        QTest::mouseClick(part(w->form, "btnTdsConn"), Qt::LeftButton);
        QVERIFY(w->conn()->connected());
    } else {
        QVERIFY(w->form.close());
    }
    QCOMPARE(w->boxes.texts(), QStringList());
    QCOMPARE(scalar(QStringLiteral("select v from safe_pending where id = %1").arg(id)).toString(),
             value);
}

void TstGridSafety::unpostedEditThatFailsIsKeptOnRequest()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("safe_tran"), 0));
    w.goTo(w.grid1(), 1, 0);
    // The key of another row: the server refuses it.
    QVERIFY(Window::typeInto(w.grid1(), QStringLiteral("1")) != nullptr);

    // The error, then the question; No keeps the row and the result.
    w.boxes.setAnswer(QMessageBox::No);
    QVERIFY(w.show(QStringLiteral("safe_values"), 0));
    QTRY_COMPARE(w.boxes.texts().size(), 2);
    QVERIFY2(w.boxes.texts().at(1).contains(QStringLiteral("Discard them?")),
             qPrintable(w.boxes.texts().join(QLatin1Char('|'))));
    QCOMPARE(w.query1()->updateTable().last(), QStringLiteral("safe_tran"));
    QCOMPARE(shown(w.source1(), 1, 0), QStringLiteral("1"));

    // Yes drops it and goes on.
    w.boxes.setAnswer(QMessageBox::Yes);
    QVERIFY(w.show(QStringLiteral("safe_values"), 0));
    QTRY_COMPARE(w.boxes.texts().size(), 4);
    QCOMPARE(w.query1()->updateTable().last(), QStringLiteral("safe_values"));
    QCOMPARE(scalar(QStringLiteral("select count(*) from safe_tran")).toInt(), 2);
}

// What becomes of a row typed into and not posted, for every way the user can go from it.
enum class LeftRow {
    Posted,  // written once, no box
    Refused, // the server's error, the grid stays on the row with the changes
    Asked,   // the server's error, then whether to discard them; No keeps them
    Kept,    // the row was not left: the changes stay, unsent, without a box
};
Q_DECLARE_METATYPE(LeftRow)

void TstGridSafety::eachWayOfLeavingARowPostsAsksOrRefuses_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("serverRefuses");
    QTest::addColumn<LeftRow>("outcome");
    const std::pair<const char *, LeftRow> ways[] = {
        {"key", LeftRow::Refused}, {"click", LeftRow::Refused}, {"focus", LeftRow::Kept},
        {"scroll", LeftRow::Kept}, {"page", LeftRow::Asked},    {"show", LeftRow::Asked},
        {"run", LeftRow::Asked},   {"login", LeftRow::Asked},   {"close", LeftRow::Asked},
    };
    for (const auto &[way, whenRefused] : ways) {
        const LeftRow whenTaken = whenRefused == LeftRow::Kept ? LeftRow::Kept : LeftRow::Posted;
        QTest::addRow("%s, taken", way) << QString::fromLatin1(way) << false << whenTaken;
        QTest::addRow("%s, refused by the server", way)
            << QString::fromLatin1(way) << true << whenRefused;
    }
}

void TstGridSafety::eachWayOfLeavingARowPostsAsksOrRefuses()
{
    QFETCH(QString, way);
    QFETCH(bool, serverRefuses);
    QFETCH(LeftRow, outcome);
    // More rows than the first read, so that scrolling reads on. The key is what is
    // changed: a second post of the same change would find no row and say so.
    exec(QStringLiteral("delete from safe_leave"));
    QStringList values;
    for (int id = 1; id <= 400; ++id) {
        values << QStringLiteral("(%1, N'v')").arg(id);
    }
    exec(QStringLiteral("insert into safe_leave (id, v) values ") + values.join(u','));
    const QString typed = serverRefuses ? QStringLiteral("2") : QStringLiteral("1001");

    auto w = std::make_unique<Window>(*server_);
    grid::DbGrid *grid = w->grid1();
    if (way == QLatin1String("run")) {
        runOnQueryPage(*w, QStringLiteral("select * from safe_leave"), "btnRun");
        grid = w->grid2();
    } else {
        QVERIFY(w->show(QStringLiteral("safe_leave"), 0));
    }
    QVERIFY(grid->dataSource()->canFetchMore(QModelIndex()));
    w->goTo(grid, 0, 0);
    const QPointer<QLineEdit> editor = Window::typeInto(grid, typed);
    QVERIFY(editor != nullptr);

    if (way == QLatin1String("key")) {
        Window::key(Qt::Key_Down);
    } else if (way == QLatin1String("click")) {
        const QRect cell = grid->visualRect(grid->model()->index(2, 1));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    } else if (way == QLatin1String("focus")) {
        part(w->form, "SpinEdit1")->setFocus(Qt::MouseFocusReason);
        QApplication::processEvents();
    } else if (way == QLatin1String("scroll")) {
        const int before = grid->model()->rowCount();
        grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum());
        QTRY_VERIFY(grid->model()->rowCount() > before);
    } else if (way == QLatin1String("page")) {
        part<QTabWidget>(w->form, "pgConn")->setCurrentWidget(part(w->form, "tabAdo"));
    } else if (way == QLatin1String("show")) {
        QVERIFY(w->show(QStringLiteral("safe_values"), 0));
    } else if (way == QLatin1String("run")) {
        runOnQueryPage(*w, QStringLiteral("select 1"), "btnRun");
    } else if (way == QLatin1String("login")) {
        QTest::mouseClick(part(w->form, "btnTdsConn"), Qt::LeftButton);
    } else {
        w->form.close();
    }

    const int expectedBoxes = outcome == LeftRow::Refused ? 1 : outcome == LeftRow::Asked ? 2 : 0;
    // The boxes are answered inside the action; what is queued (a second post's complaint
    // among it) shows now.
    QCoreApplication::processEvents();
    QCOMPARE(w->boxes.texts().size(), expectedBoxes);
    if (expectedBoxes > 1) {
        QVERIFY2(w->boxes.texts().at(1).contains(QStringLiteral("Discard them?")),
                 qPrintable(w->boxes.texts().join(u'|')));
    }
    const bool posted = outcome == LeftRow::Posted;
    QCOMPARE(scalar(QStringLiteral("select count(*) from safe_leave where id = 1")).toInt(),
             posted ? 0 : 1);
    QCOMPARE(
        scalar(QStringLiteral("select count(*) from safe_leave where id = %1").arg(typed)).toInt(),
        serverRefuses || posted ? 1 : 0);
    if (!posted) {
        // What was typed is still there to save or drop: in the row, or in the editor that
        // stayed open over it.
        const bool inEditor = editor != nullptr && editor->isVisible() && editor->text() == typed;
        const bool inRow = grid->dataSource()->editRow() == 0 &&
                           grid->dataSource()->isModified(0) && shown(grid->model(), 0, 0) == typed;
        QVERIFY(inEditor || inRow);
        QVERIFY(w->conn()->connected());
    }
    if (outcome == LeftRow::Refused) {
        QCOMPARE(grid->currentIndex().row(), 0);
    }
}

void TstGridSafety::copyTakesFullValues()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("safe_copy"), 0));
    grid::DbGrid *grid = w.grid1();
    w.goTo(grid, 0, 0);
    grid->selectionModel()->select(
        QItemSelection(w.source1()->index(0, 0), w.source1()->index(1, 2)),
        QItemSelectionModel::ClearAndSelect);
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    const QString full = QString(3000, QLatin1Char('x'));
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("1\t%1\t\n2\t\"tab\there\"\t7").arg(full));
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("id\tv\tn\n1\t%1\t\n2\t\"tab\there\"\t7").arg(full));
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstGridSafety::tooLongTextIsRefusedNotCut()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("safe_values"), 0));
    const int name = columnNamed(w.source1(), QStringLiteral("name"));
    // nvarchar(20); a DB-Library session starts with ANSI_WARNINGS off, where the server
    // would cut the value and report one row changed.
    w.goTo(w.grid1(), 5, name);
    QVERIFY(Window::typeInto(w.grid1(), QString(25, QLatin1Char('z'))) != nullptr);
    Window::key(Qt::Key_Down);
    QTRY_COMPARE(w.boxes.seen().shown, 1);
    QVERIFY2(w.boxes.seen().text.contains(QStringLiteral("truncated"), Qt::CaseInsensitive),
             qPrintable(w.boxes.seen().text));
    QCOMPARE(scalar(QStringLiteral("select name from safe_values where id = 6")).toString(),
             QStringLiteral("row 6"));
    // The session's own setting is as it was.
    runOnQueryPage(w, QStringLiteral("select @@options & 8 as w, @@trancount as t"), "btnRun");
    QCOMPARE(shown(w.source2(), 0, 0), QStringLiteral("0"));
    QCOMPARE(shown(w.source2(), 0, 1), QStringLiteral("0"));
}

void TstGridSafety::offsetDateShownWithItsOffsetAndFoundAgain()
{
    Window w(*server_);
    QVERIFY(w.show(QStringLiteral("safe_offset"), 0));
    grid::DataSource *model = w.source1();
    QCOMPARE(shown(model, 0, 1), QStringLiteral("2024-01-31 10:20:30.123 +01:00"));
    QCOMPARE(shown(model, 1, 1), QStringLiteral("2024-01-31 23:30:00.000 -05:30"));
    // Without a key the offset date is part of what finds the row again.
    w.goTo(w.grid1(), 1, 0);
    QVERIFY(Window::typeInto(w.grid1(), QStringLiteral("20")) != nullptr);
    Window::key(Qt::Key_Up);
    QCOMPARE(model->editRow(), -1);
    QCOMPARE(w.boxes.texts(), QStringList());
    QCOMPARE(scalar(QStringLiteral("select count(*) from safe_offset where a = 20")).toInt(), 1);
}

void TstGridSafety::linkLostWhileReadingKeepsTheRows_data()
{
    QTest::addColumn<bool>("toEnd");
    QTest::newRow("the view's own fetch on scroll") << false;
    QTest::newRow("Ctrl+End") << true;
}

void TstGridSafety::linkLostWhileReadingKeepsTheRows()
{
    QFETCH(bool, toEnd);
    TestServer dropping({QStringLiteral("--close-after-rows"), QStringLiteral("600")});
    QVERIFY2(dropping.start(), qPrintable(dropping.errorString()));
    Window w(dropping);
    QVERIFY(w.show(QStringLiteral("big_table"), 0));
    grid::DataSource *model = w.source1();
    grid::DbGrid *grid = w.grid1();
    int before = model->rowCount();
    if (toEnd) {
        w.goTo(grid, 0, 0);
        QTest::keyClick(grid, Qt::Key_End, Qt::ControlModifier);
    } else {
        // Scroll on until the link breaks under the view's own fetch.
        for (int i = 0; i < 20 && w.boxes.seen().shown == 0; ++i) {
            before = model->rowCount();
            grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum());
            QTest::qWait(20);
        }
    }
    QTRY_COMPARE(w.boxes.seen().shown, 1);
    QCOMPARE(w.boxes.seen().icon, QMessageBox::Critical);
    // The rows read before the link broke stay; the window goes on.
    QVERIFY(model->rowCount() >= before);
    QVERIFY(model->rowCount() > 0);
    QVERIFY(!model->canFetchMore(QModelIndex()));
    QVERIFY(!sqlcursor::isSqlWait());
    QCOMPARE(shown(model, 0, 0), QStringLiteral("1"));
    // The grid says it holds part of the result, not the whole table.
    QVERIFY(w.query1()->isPartial());
    QVERIFY(w.query1()->failedPartway());
    bool noted = false;
    for (const QLabel *label : grid->findChildren<QLabel *>()) {
        noted = noted || (label->isVisible() &&
                          label->text().contains(QStringLiteral("reading failed, the rest of "
                                                                "the result was not read")));
    }
    QVERIFY(noted);
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TstGridSafety test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_grid_safety.moc"
