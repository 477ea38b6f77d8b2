// The "Query" page: the user's own text run with "Run SELECT" and "Run UPDATE/INSERT/DELETE"
// through the real window, the real DB-Library and the project's own test server.

#include "app/unit1.h"
#include "data_pages/statement_runner.h"
#include "db/connection.h"
#include "db/db_error.h"
#include "db/query.h"
#include "grid/data_source.h"
#include "grid/db_grid.h"
#include "tests/common/test_server.h"
#include "ui/error_report.h"
#include "ui/sql_cursor.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <functional>
#include <memory>

namespace {

// Every box the window shows for a failed run starts with one of these two prefixes: the first for
// Run SELECT, the second for Run UPDATE/INSERT/DELETE.
const QString selectPrefix = QStringLiteral("SELECT Error: ");
const QString updatePrefix = QStringLiteral("UPDATE/INSERT/DELETE Error: ");
// The window's own text when a colon is followed by something that cannot be read as a marker
// name, as in ": 1"; the tests compare the whole box text against a prefix plus this.
const QString badColon = QStringLiteral("Incorrect token followed by \":\"");

// The rows every test starts from; the sum of qty is 100.
const QString resetItems = QStringLiteral(
    "delete from runner_items\n"
    "insert into runner_items (id, name, qty) values (1, N'one', 10), (2, N'two', 20), "
    "(3, N'three', 30), (4, N'four', 40)\n"
    "delete from runner_counter");

// Which of the two buttons a click goes to: Run is btnRun_, Update is btnUpdate_.
enum class Button { Run, Update };

/// What the message box of a click showed, read while it was up.
struct SeenBox
{
    // Raised on each timer tick that finds a visible message box; the tick also closes that box,
    // so one box normally counts as one.
    int count = 0;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Counts only the buttons that answer the box; ActionRole buttons, such as the one that opens
    // the detail area, are left out.
    QList<QAbstractButton *>::size_type buttons = 0;
    bool okButton = false;
    Qt::TextFormat format = Qt::AutoText;
    bool modal = false;
    // True when an application override cursor was set at the moment the box was read.
    bool overrideCursor = false;
    // Label8's text while the box was up, or an empty string when Label8_ is not yet found.
    QString label8;
    // The box's detail area text; it stays empty when the box has no detail area.
    QString details;
};

} // namespace

// Registers Button so that QTest::addColumn<Button> and QFETCH can carry it through data tables.
Q_DECLARE_METATYPE(Button)

class TstStatementRunner : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before all tests: it starts the server and creates the two tables every test uses.
    void initTestCase();
    // Runs before each data row: it resets the table rows and opens a fresh window connected to
    // the server.
    void init();
    // Runs after each data row: it destroys the window and checks that no override cursor was left
    // behind.
    void cleanup();

    void initialTextShowsServerTime();
    void updateButtonCounts_data();
    void updateButtonCounts();
    void selectButtonShowsRows_data();
    void selectButtonShowsRows();
    void failuresAreReported_data();
    void failuresAreReported();
    void blankTextRunsNothingAgain_data();
    void blankTextRunsNothingAgain();
    void orderOfTheSteps_data();
    void orderOfTheSteps();
    void editThroughDBGrid2();
    void lineBreaks_data();
    void lineBreaks();
    void messageBoxLooks();
    void whatRunsAndHow_data();
    void whatRunsAndHow();
    void whereTheErrorIs_data();
    void whereTheErrorIs();

private:
    // Clicks one of the two buttons and returns what any message box it raised showed.
    SeenBox click(Button button);
    // Runs the action while a timer reads and closes each modal message box that comes up during
    // it.
    SeenBox watchBoxes(const std::function<void()> &action);
    // Puts the text into the editor, replacing what was there, then clicks the button.
    SeenBox runText(Button button, const QString &text);
    // Runs SQL on the admin session and returns the first column of the first row of the first
    // result set that has columns, as text.
    QString scalar(const QString &sql);
    // The grid's model, which is read in place of the database to see what the window shows.
    QAbstractItemModel *grid() const { return DBGrid2_->model(); }

    // Lives for the whole test case; the window's connections and the admin session both log in to
    // it.
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<db::Connection> admin_;
    // Recreated in each init and destroyed in each cleanup; the raw widget pointers below point
    // into it and are only good between the two.
    std::unique_ptr<TForm1> form_;
    QPlainTextEdit *Memo1_ = nullptr;
    QLabel *Label8_ = nullptr;
    QPushButton *btnRun_ = nullptr;
    QPushButton *btnUpdate_ = nullptr;
    grid::DbGrid *DBGrid2_ = nullptr;
    // The dataset behind DBGrid2; the tests watch its open state and its opened and closed
    // signals.
    db::Query *query2_ = nullptr;
};

void TstStatementRunner::initTestCase()
{
    server_ = std::make_unique<TestServer>();
    // If the server does not start, initTestCase fails, and then no test function runs.
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));

    // A session of its own to set the stage and to look at what the window's statements
    // did, beside the window's connection.
    admin_ = std::make_unique<db::Connection>();
    admin_->setHostName(server_->host());
    admin_->setPort(server_->port());
    admin_->setDatabase(QStringLiteral("sample"));
    admin_->setUser(server_->user());
    admin_->setPassword(server_->password());
    admin_->connect();
    // The tables are created once per test case; init empties and refills them before every data
    // row.
    for (const char *sql : {"create table runner_items (id int primary key, "
                            "name nvarchar(50) null, qty int null)",
                            "create table runner_counter (n int null)"}) {
        auto results = admin_->execute(QString::fromLatin1(sql));
        // Steps through every result the batch returns; only the statement's effect matters, so
        // the loop body is empty.
        while (results->nextResult()) {
        }
    }
}

void TstStatementRunner::init()
{
    {
        // The inner block ends the results object's life before the window is created.
        auto results = admin_->execute(resetItems);
        while (results->nextResult()) {
        }
    }

    // A new window per row, so no text, selection, label or open dataset carries over from the row
    // before.
    form_ = std::make_unique<TForm1>();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    auto *pgConn = form_->findChild<QTabWidget *>(QStringLiteral("pgConn"));
    auto *pgQuery = form_->findChild<QTabWidget *>(QStringLiteral("pgQuery"));
    auto *tabTds = form_->findChild<QWidget *>(QStringLiteral("tabTds"));
    auto *tabQuery = form_->findChild<QWidget *>(QStringLiteral("TabSheet2"));
    QVERIFY(pgConn && pgQuery && tabTds && tabQuery);
    // Selects the DB-Library connection tab before its fields are filled.
    pgConn->setCurrentWidget(tabTds);
    const auto field = [this](const char *name) {
        return form_->findChild<QLineEdit *>(QString::fromLatin1(name));
    };
    field("edTdsHost")->setText(server_->host());
    field("edTdsPort")->setText(QString::number(server_->port()));
    field("edTdsDb")->setText(QStringLiteral("sample"));
    field("edTdsUsr")->setText(server_->user());
    field("edTdsPwd")->setText(server_->password());
    // The library path is left empty.
    field("edTdsLib")->setText(QString());
    QTest::mouseClick(form_->findChild<QPushButton *>(QStringLiteral("btnTdsConn")),
                      Qt::LeftButton);
    // init stops here unless the error label reads exactly "IO" after the connect click.
    QCOMPARE(form_->findChild<QLabel *>(QStringLiteral("lbTdsError"))->text(),
             QStringLiteral("IO"));
    // Switches to the Query tab, so the editor and buttons are on show and clicks reach them.
    pgQuery->setCurrentWidget(tabQuery);

    Memo1_ = form_->findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
    Label8_ = form_->findChild<QLabel *>(QStringLiteral("Label8"));
    btnRun_ = form_->findChild<QPushButton *>(QStringLiteral("btnRun"));
    btnUpdate_ = form_->findChild<QPushButton *>(QStringLiteral("btnUpdate"));
    DBGrid2_ = form_->findChild<grid::DbGrid *>(QStringLiteral("DBGrid2"));
    query2_ = form_->findChild<db::Query *>(QStringLiteral("query2"));
    // findChild returns null for any name it does not find, so every widget is checked before use.
    QVERIFY(Memo1_ && Label8_ && btnRun_ && btnUpdate_ && DBGrid2_ && query2_);
    // A hidden or disabled button would swallow the mouse clicks the tests send.
    QVERIFY(btnRun_->isVisible() && btnRun_->isEnabled());
}

void TstStatementRunner::cleanup()
{
    // Destroying the window also ends its connection and the query2 dataset with it.
    form_.reset();
    // Every run must restore the cursor; a cursor left set would still be there with the window
    // gone.
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
}

SeenBox TstStatementRunner::click(Button button)
{
    return watchBoxes([this, button] {
        QTest::mouseClick(button == Button::Run ? btnRun_ : btnUpdate_, Qt::LeftButton);
    });
}

SeenBox TstStatementRunner::watchBoxes(const std::function<void()> &action)
{
    // A box runs its own event loop; the timer reads it from there and closes it.
    SeenBox seen;
    // A message box runs its own event loop inside the click, so this timer fires from that nested
    // loop while the click has not yet returned.
    QTimer watch;
    watch.setInterval(10);
    // The lambda holds seen by reference; this is sound because the timer is stopped and destroyed
    // before watchBoxes returns.
    connect(&watch, &QTimer::timeout, this, [&seen, this] {
        // activeModalWidget is null when no modal widget is up, and the cast gives null for any
        // modal widget that is not a QMessageBox.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // Ticks before the box is shown, or after it is hidden, are ignored.
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        ++seen.count;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        // The answers the box offers; "Show Details..." opens its detail area, it answers
        // nothing.
        seen.buttons = 0;
        for (QAbstractButton *b : box->buttons()) {
            seen.buttons += box->buttonRole(b) != QMessageBox::ActionRole ? 1 : 0;
        }
        seen.okButton = box->button(QMessageBox::Ok) != nullptr;
        seen.format = box->textFormat();
        seen.modal = box->isModal();
        // Read while the box is up, to show whether the window restored its cursor before showing
        // the box.
        seen.overrideCursor = QGuiApplication::overrideCursor() != nullptr;
        seen.label8 = Label8_ != nullptr ? Label8_->text() : QString();
        seen.details = box->detailedText();
        // OK is clicked when the box has it, so the box ends as the user's click would end it;
        // otherwise done(0) ends its loop.
        if (seen.okButton) {
            box->button(QMessageBox::Ok)->click();
        } else {
            box->done(0);
        }
    });
    watch.start();
    // Blocks until every box raised by the action has been closed; when no box comes up, it
    // returns at once.
    action();
    watch.stop();
    return seen;
}

SeenBox TstStatementRunner::runText(Button button, const QString &text)
{
    Memo1_->setPlainText(text);
    return click(button);
}

QString TstStatementRunner::scalar(const QString &sql)
{
    QString value;
    auto results = admin_->execute(sql);
    while (results->nextResult()) {
        // The value.isNull() check keeps the first value found, while the loop still reads the
        // later results. For "update ...; select 7", the update has no columns and 7 is returned.
        if (!results->columns().isEmpty() && value.isNull() && results->nextRow()) {
            const QVariant v = results->value(0);
            // A SQL NULL becomes the text "NULL", so checks can compare it with a plain string.
            value = v.isNull() ? QStringLiteral("NULL") : v.toString();
        }
    }
    return value;
}

void TstStatementRunner::initialTextShowsServerTime()
{
    // The editor starts with this text before the test types anything.
    QCOMPARE(Memo1_->toPlainText(), QStringLiteral("select getdate()"));
    // Taken before the click, as the point the server's time is compared with.
    const QDateTime before = QDateTime::currentDateTime();
    const SeenBox box = click(Button::Run);
    QCOMPARE(box.count, 0);
    QVERIFY(query2_->isOpen());
    QCOMPARE(grid()->rowCount(), 1);
    QCOMPARE(grid()->columnCount(), 1);
    // The value must come back typed as a date and time, not as text.
    QCOMPARE(query2_->columns().first().kind, db::ValueKind::DateTime);
    // The grid shows the value as yyyy-MM-dd hh:mm:ss and the fraction the type has.
    const QString text = grid()->data(grid()->index(0, 0)).toString();
    // Only the first 19 characters are parsed; the fraction the type carries follows them.
    const QDateTime shown =
        QDateTime::fromString(text.left(19), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    QVERIFY2(shown.isValid(), qPrintable(text));
    // The server's clock and this process's clock may differ by up to five minutes and still pass.
    QVERIFY2(qAbs(before.secsTo(shown)) < 300, qPrintable(text));
    // Run SELECT leaves the row-count label empty.
    QCOMPARE(Label8_->text(), QString());
}

void TstStatementRunner::updateButtonCounts_data()
{
    QTest::addColumn<QString>("sql");
    // The text Label8 must show afterwards: the count the run reports.
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("check"); // run afterwards on a session of its own
    QTest::addColumn<QString>("checked");

    // After the reset in init, the sum of qty is 100 and there are 4 rows.
    const QString sum = QStringLiteral("select sum(qty) from runner_items");
    const QString rows = QStringLiteral("select count(*) from runner_items");

    QTest::newRow("update of one row") << "update runner_items set qty = 11 where id = 1"
                                       << "1"
                                       << "select qty from runner_items where id = 1"
                                       << "11";
    // Rows 1 to 3 each gain 1, so 100 + 3 = 103.
    QTest::newRow("update of several rows") << "update runner_items set qty = qty + 1 where id < 4"
                                            << "3" << sum << "103";
    QTest::newRow("update of no row") << "update runner_items set qty = 0 where id = 99"
                                      << "0" << sum << "100";
    QTest::newRow("insert") << "insert into runner_items (id, name, qty) values (5, N'five', 50)"
                            << "1" << rows << "5";
    QTest::newRow("delete") << "delete from runner_items where id >= 3"
                            << "2" << rows << "2";
    QTest::newRow("delete of no row") << "delete from runner_items where id > 100"
                                      << "0" << rows << "4";
    // Run UPDATE on a plain select shows -1 and leaves the grid without rows.
    QTest::newRow("select, rows dropped") << "select * from runner_items"
                                          << "-1" << sum << "100";
    QTest::newRow("select without rows") << "select * from runner_items where id = 0"
                                         << "-1" << sum << "100";
    // The count comes from the update that follows the result set; rows 1 and 2 lose 10 + 20, so
    // the sum is 70.
    QTest::newRow("count after a result set")
        << "select * from runner_items\nupdate runner_items set qty = 0 where id <= 2"
        << "2" << sum << "70";
    // A semicolon does not split the text: the second statement runs in the same batch,
    // and the count is the first one the server reports.
    QTest::newRow("first count of a batch")
        << "update runner_items set qty = 0 where id = 99; update runner_items set qty = 0 "
           "where id <= 3"
        << "0" << sum << "40";
    // declare and set report no count, so the label shows the update's 1; row 3 gets qty 3.
    QTest::newRow("statements without a count first")
        << "declare @n int\nset @n = 3\nupdate runner_items set qty = @n where id = @n"
        << "1"
        << "select qty from runner_items where id = 3"
        << "3";
    // The :newName marker is sent as NULL, so the name of row 2 becomes null.
    QTest::newRow("name marker sent as NULL")
        << "update runner_items set name = :newName where id = 2"
        << "1"
        << "select count(*) from runner_items where id = 2 and name is null"
        << "1";
    // Both :1 and :"new qty" are markers, so both columns of row 4 become null.
    QTest::newRow("number and quoted markers sent as NULL")
        << "update runner_items set name = :1, qty = :\"new qty\" where id = 4"
        << "1"
        << "select count(*) from runner_items where id = 4 and name is null and qty is null"
        << "1";
    // Every row has a name, so comparing with the NULL sent for :n matches none and nothing
    // changes.
    QTest::newRow("marker in a condition") << "update runner_items set qty = 0 where name = :n"
                                           << "0" << sum << "100";
    // A colon inside a string literal is text, not a marker.
    QTest::newRow("colon in a literal") << "update runner_items set name = '10:30' where id = 1"
                                        << "1"
                                        << "select name from runner_items where id = 1"
                                        << "10:30";
    // Colons inside block and line comments are not read as markers either.
    QTest::newRow("colon in a comment")
        << "update runner_items set qty = 5 /* at 10:30 */ where id = 1 -- :x y"
        << "1"
        << "select qty from runner_items where id = 1"
        << "5";
    // A colon with nothing after it at the end of the text is not refused; the statement runs as
    // if it were absent.
    QTest::newRow("colon at the end") << "update runner_items set qty = 7 where id = 1:"
                                      << "1"
                                      << "select qty from runner_items where id = 1"
                                      << "7";
}

void TstStatementRunner::updateButtonCounts()
{
    QFETCH(QString, sql);
    QFETCH(QString, count);
    QFETCH(QString, check);
    QFETCH(QString, checked);

    const SeenBox box = runText(Button::Update, sql);
    QCOMPARE(box.count, 0);
    QCOMPARE(Label8_->text(), count);
    // Run UPDATE closes query2 and shows no rows, even when the text selects rows.
    QVERIFY(!query2_->isOpen());
    QCOMPARE(grid()->rowCount(), 0);
    // The check runs on the admin session, so it sees what reached the database and not what the
    // window shows.
    QCOMPARE(scalar(check), checked);
}

void TstStatementRunner::selectButtonShowsRows_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("rows");

    QTest::newRow("plain select") << "select id from runner_items order by id"
                                  << "id"
                                  << "1" << 4;
    // No row comes back, so the value column is never read for this row.
    QTest::newRow("empty result") << "select id from runner_items where id = 0"
                                  << "id"
                                  << "" << 0;
    // A marker is sent as NULL. A DB-Library login starts with ANSI_NULLS off, as SQL Server
    // gives it, so "= NULL" and "<> NULL" compare with NULL as a value: every row matches
    // one of them.
    QTest::newRow("name marker compared")
        << "select count(*) as n from runner_items where name = :n or name <> :n"
        << "n"
        << "4" << 1;
    // A marker compared in an expression also arrives as NULL.
    QTest::newRow("name marker tested")
        << "select case when :p is null then 'null' else 'value' end as v"
        << "v"
        << "null" << 1;
    QTest::newRow("number marker")
        << "select case when :1 is null then 'null' else 'value' end as v"
        << "v"
        << "null" << 1;
    QTest::newRow("quoted marker")
        << "select case when :\"a name\" is null then 'null' else 'value' end as v"
        << "v"
        << "null" << 1;
    // The no-break space passes through to the server and comes back unchanged.
    QTest::newRow("no-break space in a literal") << "select N'a\u00a0b' as v"
                                                 << "v"
                                                 << "a\u00a0b" << 1;
    QTest::newRow("time literal") << "select '10:30' as t"
                                  << "t"
                                  << "10:30" << 1;
    // A colon inside a bracketed name stays part of the name and shows in the header as a:b.
    QTest::newRow("bracketed name") << "select qty as [a:b] from runner_items where id = 1"
                                    << "a:b"
                                    << "10" << 1;
    QTest::newRow("double-quoted name") << "select qty as \"q:ty\" from runner_items where id = 2"
                                        << "q:ty"
                                        << "20" << 1;
    QTest::newRow("colons in comments") << "select 1 as v -- it is 10:30\n/* :x */"
                                        << "v"
                                        << "1" << 1;
    // As with Run UPDATE, a trailing colon is ignored and the select runs.
    QTest::newRow("colon at the end") << "select 42 as v:"
                                      << "v"
                                      << "42" << 1;
    // The semicolon keeps both selects in one batch; only the first result set is shown.
    QTest::newRow("first result set of a batch") << "select 5 as v; select 6 as w"
                                                 << "v"
                                                 << "5" << 1;
    // The update comes before the select in the batch, so the select sees the new qty of 1.
    QTest::newRow("result set after a change")
        << "update runner_items set qty = 1 where id = 1\nselect qty as q from runner_items "
           "where id = 1"
        << "q"
        << "1" << 1;
}

void TstStatementRunner::selectButtonShowsRows()
{
    QFETCH(QString, sql);
    QFETCH(QString, header);
    QFETCH(QString, value);
    QFETCH(int, rows);

    const SeenBox box = runText(Button::Run, sql);
    // On failure, the box's text is printed to show why the run failed.
    QVERIFY2(box.count == 0, qPrintable(box.text));
    QVERIFY(query2_->isOpen());
    QCOMPARE(grid()->columnCount(), 1);
    QCOMPARE(grid()->headerData(0, Qt::Horizontal).toString(), header);
    QCOMPARE(grid()->rowCount(), rows);
    // query2 is read directly here, not through the grid.
    if (rows > 0) {
        QCOMPARE(query2_->value(0, 0).toString(), value);
    }
    // Run SELECT leaves the label empty, even when the batch held a change.
    QCOMPARE(Label8_->text(), QString());
}

void TstStatementRunner::failuresAreReported_data()
{
    QTest::addColumn<Button>("button");
    QTest::addColumn<QString>("sql");
    // When whole is true, message is the box's entire text; when false, only the prefix plus the
    // last CR LF separated line is compared.
    QTest::addColumn<QString>("message"); // the whole text, or its last line for the server's
    QTest::addColumn<bool>("whole");
    QTest::addColumn<QString>("check");
    QTest::addColumn<QString>("checked");

    const QString sum = QStringLiteral("select sum(qty) from runner_items");
    // The server's own wording for a missing table; it becomes the last line of the box text.
    const QString missing = QStringLiteral("Invalid object name 'nosuch'.");
    const QString nosuch = QStringLiteral("select * from nosuch");

    // Every row carries a check on the admin session, to show that the failed run changed nothing,
    // or exactly what it did change.
    QTest::newRow("select, missing table")
        << Button::Run << nosuch << selectPrefix + missing << false << sum << "100";
    QTest::newRow("update, missing table") << Button::Update << "delete from nosuch"
                                           << updatePrefix + missing << false << sum << "100";
    // The change is made before the dataset finds that no rows came back.
    QTest::newRow("select, data change")
        << Button::Run << "update runner_items set qty = 99 where id = 2"
        << selectPrefix + "Can not open a Resultset" << true
        << "select qty from runner_items where id = 2"
        << "99";
    // The colon is followed by a space, so the text is refused with badColon and never sent.
    QTest::newRow("select, bad colon")
        << Button::Run << "select qty from runner_items where id = : 1" << selectPrefix + badColon
        << true << sum << "100";
    // Refused before anything is sent: the first statement does not run either.
    QTest::newRow("update, bad colon")
        << Button::Update << "update runner_items set qty = 0 where id = 1\nlbl:\nselect 1"
        << updatePrefix + badColon << true << sum << "100";
    // Empty text is refused with its own message before anything is sent.
    QTest::newRow("select, empty")
        << Button::Run << "" << selectPrefix + "SQL Query is empty" << true << sum << "100";
    // Text made only of spaces, tabs and line breaks counts as empty.
    QTest::newRow("update, blank") << Button::Update << "  \n\t "
                                   << updatePrefix + "SQL Query is empty" << true << sum << "100";
    // The first statement touches no row, so the sum stays 100 while the second statement's error
    // fills the box.
    QTest::newRow("update, failing second statement")
        << Button::Update << "update runner_items set qty = 0 where id = 99\nselect * from nosuch"
        << updatePrefix + missing << false << sum << "100";
}

void TstStatementRunner::failuresAreReported()
{
    QFETCH(Button, button);
    QFETCH(QString, sql);
    QFETCH(QString, message);
    QFETCH(bool, whole);
    QFETCH(QString, check);
    QFETCH(QString, checked);

    // Rows on show first, so that the failure has something to empty.
    QCOMPARE(runText(Button::Run, QStringLiteral("select * from runner_items")).count, 0);
    QCOMPARE(grid()->rowCount(), 4);

    const SeenBox box = runText(button, sql);
    // Exactly one box: the failure is reported once.
    QCOMPARE(box.count, 1);
    if (whole) {
        QCOMPARE(box.text, message);
    } else {
        // The server's message comes after the client library's own line, CR LF between.
        const QString prefix = button == Button::Run ? selectPrefix : updatePrefix;
        // The box text must begin with the prefix and this exact client library line before the
        // server's message.
        QVERIFY2(box.text.startsWith(prefix + QStringLiteral("DBError : [20018] : ")),
                 qPrintable(box.text));
        // Splitting on CR LF and keeping the last piece yields the server's message line.
        const QString last = box.text.split(QStringLiteral("\r\n")).last();
        QCOMPARE(prefix + last, message);
    }
    QCOMPARE(box.title, QCoreApplication::applicationName());
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    // OK is the only button that answers the box.
    QCOMPARE(box.buttons, 1);
    QVERIFY(box.okButton);
    QCOMPARE(box.format, Qt::PlainText);
    QVERIFY(box.modal);
    // The cursor is restored before the box shows, so the user does not see a wait cursor over the
    // box.
    QVERIFY2(!box.overrideCursor, "the default cursor comes back before the box shows");
    // Label8 was already empty while the box was up, not cleared after it closed.
    QCOMPARE(box.label8, QString());

    // A failure closes query2 and leaves the grid with no rows and no columns.
    QVERIFY(!query2_->isOpen());
    QCOMPARE(grid()->rowCount(), 0);
    QCOMPARE(grid()->columnCount(), 0);
    QCOMPARE(Label8_->text(), QString());
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
    QCOMPARE(scalar(check), checked);

    // The window goes on working.
    const QString touchAll = QStringLiteral("update runner_items set qty = qty");
    // Touches every row, so Label8 must equal the row count the admin session reads, which is 4
    // after a failed run.
    QCOMPARE(runText(Button::Update, touchAll).count, 0);
    QCOMPARE(Label8_->text(), scalar(QStringLiteral("select count(*) from runner_items")));
}

void TstStatementRunner::blankTextRunsNothingAgain_data()
{
    QTest::addColumn<Button>("first");
    QTest::addColumn<Button>("second");
    QTest::addColumn<QString>("blank");

    QTest::newRow("update, then update") << Button::Update << Button::Update << "";
    QTest::newRow("update, then select") << Button::Update << Button::Run << "   ";
    QTest::newRow("select, then select") << Button::Run << Button::Run << "\n\n";
    QTest::newRow("select, then update") << Button::Run << Button::Update << " \r\n\t";
}

void TstStatementRunner::blankTextRunsNothingAgain()
{
    QFETCH(Button, first);
    QFETCH(Button, second);
    QFETCH(QString, blank);

    const QString counted = QStringLiteral("select count(*) from runner_counter");
    // When the first run is Run SELECT, a select is added after the insert, because a batch with
    // no result set makes Run SELECT fail with "Can not open a Resultset", which would show a box.
    const QString insert = first == Button::Update
                               ? QStringLiteral("insert into runner_counter (n) values (1)")
                               : QStringLiteral("insert into runner_counter (n) values (1)\n"
                                                "select count(*) as n from runner_counter");
    QCOMPARE(runText(first, insert).count, 0);
    // The first run inserted exactly one row.
    QCOMPARE(scalar(counted), QStringLiteral("1"));

    // Blank text must be refused, not answered by running the previous text again; the counter
    // staying at 1 shows that.
    const SeenBox box = runText(second, blank);
    QCOMPARE(box.count, 1);
    QCOMPARE(box.text, (second == Button::Run ? selectPrefix : updatePrefix) +
                           QStringLiteral("SQL Query is empty"));
    QCOMPARE(scalar(counted), QStringLiteral("1"));
    QVERIFY(!query2_->isOpen());
    QCOMPARE(Label8_->text(), QString());
}

void TstStatementRunner::orderOfTheSteps_data()
{
    QTest::addColumn<Button>("button");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("fails");

    QTest::newRow("select") << Button::Run << "select id from runner_items"
                            << "" << false;
    QTest::newRow("update") << Button::Update << "update runner_items set qty = 1 where id = 1"
                            << "1" << false;
    QTest::newRow("select fails") << Button::Run << "select * from nosuch"
                                  << "" << true;
    QTest::newRow("update fails") << Button::Update << "delete from nosuch"
                                  << "" << true;
    QTest::newRow("marker fails") << Button::Update << "select : 1"
                                  << "" << true;
}

void TstStatementRunner::orderOfTheSteps()
{
    QFETCH(Button, button);
    QFETCH(QString, sql);
    QFETCH(QString, label);
    QFETCH(bool, fails);

    // A successful select leaves query2 open, so the next click has something to close.
    QCOMPARE(runText(Button::Run, QStringLiteral("select * from runner_items")).count, 0);
    QVERIFY(query2_->isOpen());
    // A stale label shows whether the window clears Label8 before it closes query2.
    Label8_->setText(QStringLiteral("stale"));

    // What the window looked like when query2 was closed and when it was opened again.
    int closedCount = 0;
    // These starting values fail the checks below if the closed signal never fires.
    QString labelAtClose = QStringLiteral("not closed");
    bool waitAtClose = true;
    bool waitAtOpen = false;
    // Only the first closed signal is recorded; the count lets the test require exactly one.
    const auto closedLink = connect(query2_, &db::Query::closed, this, [&] {
        if (++closedCount == 1) {
            labelAtClose = Label8_->text();
            waitAtClose = sqlcursor::isSqlWait();
        }
    });
    // Records whether the SQL wait cursor was on when query2 finished opening.
    const auto openedLink =
        connect(query2_, &db::Query::opened, this, [&] { waitAtOpen = sqlcursor::isSqlWait(); });

    Memo1_->setPlainText(sql);
    const SeenBox box = click(button);
    // Both lambdas hold locals by reference, so they are disconnected before this function's
    // locals go out of scope.
    disconnect(closedLink);
    disconnect(openedLink);

    QCOMPARE(closedCount, 1);
    // The label was already empty when query2 closed, so clearing the label comes before closing.
    QCOMPARE(labelAtClose, QString());
    // query2 is closed before the wait cursor is switched on.
    QVERIFY2(!waitAtClose, "query2 is closed before the cursor changes");
    QCOMPARE(box.count, fails ? 1 : 0);
    if (fails) {
        // On failure, the box shows with the normal cursor and an empty label.
        QVERIFY(!box.overrideCursor);
        QCOMPARE(box.label8, QString());
    }
    // Only a successful Run opens query2, so this is the only case in which the wait cursor is
    // checked during the open.
    if (button == Button::Run && !fails) {
        QVERIFY2(waitAtOpen, "the SQL-wait cursor shows while the query opens");
    }
    // The final label: the count for a successful update, empty in every other case.
    QCOMPARE(Label8_->text(), label);
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
}

void TstStatementRunner::editThroughDBGrid2()
{
    QCOMPARE(runText(Button::Run, QStringLiteral("select id, name, qty from runner_items "
                                                 "order by id"))
                 .count,
             0);
    QCOMPARE(grid()->rowCount(), 4);
    // The grid's data source must accept edits, or typing into a cell would change nothing.
    QVERIFY(DBGrid2_->dataSource() != nullptr && DBGrid2_->dataSource()->isEditable());

    // As a user does it: type into the name of the second row, confirm, leave the row.
    DBGrid2_->setFocus();
    // Row 1, column 1 is the name of id 2, since the rows are ordered by id.
    DBGrid2_->setCurrentIndex(grid()->index(1, 1));
    // Typing a letter opens the cell editor and puts that letter into it; the unshifted key gives
    // "z".
    QTest::keyClick(DBGrid2_, Qt::Key_Z);
    QWidget *editor = QApplication::focusWidget();
    // The focus has moved into a separate editor widget, which receives the rest of the keys.
    QVERIFY(editor != nullptr && editor != DBGrid2_);
    QTest::keyClicks(editor, QStringLiteral("wei"));
    // Return puts the editor's text back into the cell.
    QTest::keyClick(editor, Qt::Key_Return);
    // Leaving the row is what writes the change to the database.
    QTest::keyClick(DBGrid2_, Qt::Key_Down);

    QCOMPARE(DBGrid2_->currentIndex().row(), 2);
    // The admin session sees the new name, so the change reached the server and not just the grid.
    QCOMPARE(scalar(QStringLiteral("select name from runner_items where id = 2")),
             QStringLiteral("zwei"));
    // No row is still named "two": the edit replaced the value, it did not add a row.
    QCOMPARE(scalar(QStringLiteral("select count(*) from runner_items where name = N'two'")),
             QStringLiteral("0"));
    QCOMPARE(grid()->data(grid()->index(1, 1)).toString(), QStringLiteral("zwei"));
}

void TstStatementRunner::lineBreaks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    // ui::withCrLf turns each LF, CR, CR LF and LF CR into one CR LF and changes nothing else.
    QTest::newRow("none") << "one line"
                          << "one line";
    QTest::newRow("LF") << "a\nb"
                        << "a\r\nb";
    QTest::newRow("CR LF") << "a\r\nb"
                           << "a\r\nb";
    QTest::newRow("CR") << "a\rb"
                        << "a\r\nb";
    // LF followed by CR is read as a single break, so "a !\n\rUse" gives one CR LF, not two.
    QTest::newRow("LF CR") << "a !\n\rUse"
                           << "a !\r\nUse";
    // Two breaks in a row stay two, so an empty line survives as CR LF CR LF.
    QTest::newRow("empty line, LF") << "a\n\nb"
                                    << "a\r\n\r\nb";
    QTest::newRow("empty line, CR LF") << "a\r\n\r\nb"
                                       << "a\r\n\r\nb";
    QTest::newRow("mixed") << "a\nb\r\nc\rd"
                           << "a\r\nb\r\nc\r\nd";
    // A break at the end of the text is kept as CR LF.
    QTest::newRow("at the end") << "a\n"
                                << "a\r\n";
}

void TstStatementRunner::lineBreaks()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    // Pure text work: no window or server is involved.
    QCOMPARE(ui::withCrLf(text), shown);
}

void TstStatementRunner::messageBoxLooks()
{
    // Calls the message routine directly, without the window, to check how a box looks.
    const SeenBox seen =
        watchBoxes([] { ui::showMessage(QStringLiteral("first <b>line</b>\nsecond")); });
    QCOMPARE(seen.count, 1);
    QCOMPARE(seen.title, QStringLiteral("tst_statement_runner"));
    // The LF becomes CR LF, and the tags stay in the text as written.
    QCOMPARE(seen.text, QStringLiteral("first <b>line</b>\r\nsecond"));
    QCOMPARE(seen.icon, QMessageBox::NoIcon);
    QCOMPARE(seen.buttons, 1);
    QVERIFY(seen.okButton);
    // Plain text format shows <b> as characters, not as bold type.
    QCOMPARE(seen.format, Qt::PlainText);
    QVERIFY(seen.modal);
}

namespace {

/// How a run is started: a button, or a key pressed in the editor.
enum class Start { RunButton, UpdateButton, F5, CtrlEnter, CtrlKeypadEnter, CtrlShiftEnter };

} // namespace

// Registers Start so the data table can carry it through QFETCH.
Q_DECLARE_METATYPE(Start)

void TstStatementRunner::whatRunsAndHow_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("selected"); // the part of the text selected; empty: none
    QTest::addColumn<Start>("start");
    // Rows are read only when query2 is open; otherwise this is empty.
    QTest::addColumn<QString>("shown"); // the first column of the grid's rows, joined by ','
    QTest::addColumn<QString>("label8");
    QTest::addColumn<int>("boxes");
    QTest::addColumn<QString>("counter"); // rows of runner_counter afterwards

    const QString two = QStringLiteral("select id from runner_items where id <= 2 order by id");
    // F5 in the editor runs the text as Run SELECT does.
    QTest::newRow("F5") << two << "" << Start::F5 << "1,2"
                        << "" << 0 << "0";
    QTest::newRow("Ctrl+Enter") << two << "" << Start::CtrlEnter << "1,2"
                                << "" << 0 << "0";
    QTest::newRow("Ctrl+Enter of the keypad") << two << "" << Start::CtrlKeypadEnter << "1,2"
                                              << "" << 0 << "0";
    // Ctrl+Shift+Enter runs the text as Run UPDATE does, so the label shows 3 and no rows are
    // shown.
    QTest::newRow("Ctrl+Shift+Enter") << "update runner_items set qty = 0 where id <= 3"
                                      << "" << Start::CtrlShiftEnter << ""
                                      << "3" << 0 << "0";
    // Only the selection runs, so "select 1 as n" does not run and the grid shows id 4.
    QTest::newRow("the selection alone, Run SELECT")
        << "select 1 as n\nselect id from runner_items where id = 4"
        << "select id from runner_items where id = 4" << Start::RunButton << "4"
        << "" << 0 << "0";
    // The unselected insert never runs, so the counter stays 0.
    QTest::newRow("the selection alone, by key")
        << "insert into runner_counter values (1)\nselect id from runner_items where id = 3"
        << "select id from runner_items where id = 3" << Start::F5 << "3"
        << "" << 0 << "0";
    // Only the selected update runs and reports 1; the unselected update of every row does not
    // run.
    QTest::newRow("the selection alone, Run UPDATE")
        << "update runner_items set qty = 0 where id = 1\nupdate runner_items set qty = 0"
        << "update runner_items set qty = 0 where id = 1" << Start::UpdateButton << ""
        << "1" << 0 << "0";
    // "go" on its own line ends a batch; the insert batch runs first, so the select that follows
    // counts 1.
    QTest::newRow("GO: batches in order, the last one shown")
        << "insert into runner_counter values (1)\ngo\nselect count(*) from runner_counter"
        << "" << Start::RunButton << "1"
        << "" << 0 << "1";
    // "GO 3" runs the batch before it three times, so the select counts 3.
    QTest::newRow("GO with a count")
        << "insert into runner_counter values (1)\nGO 3\nselect count(*) from runner_counter"
        << "" << Start::F5 << "3"
        << "" << 0 << "3";
    // The label shows the last batch's count: 2 rows, not the first batch's 1.
    QTest::newRow("GO: the last batch's count")
        << "update runner_items set qty = 1 where id = 1\ngo\n"
           "update runner_items set qty = 2 where id <= 2"
        << "" << Start::UpdateButton << ""
        << "2" << 0 << "0";
    // The first batch runs and the second fails with one box; the third batch never runs, so the
    // counter is 1.
    QTest::newRow("GO: a failing batch ends the run")
        << "insert into runner_counter values (1)\ngo\nselect * from no_such_table\ngo\n"
           "insert into runner_counter values (1)"
        << "" << Start::UpdateButton << ""
        << "" << 1 << "1";
    // A "go" line inside a string literal is part of the literal, so the select returns the three
    // lines as one value.
    QTest::newRow("GO in a literal is text") << "select 'a\ngo\nb' as t"
                                             << "" << Start::RunButton << "a\ngo\nb"
                                             << "" << 0 << "0";
}

void TstStatementRunner::whatRunsAndHow()
{
    QFETCH(QString, text);
    QFETCH(QString, selected);
    QFETCH(Start, start);
    QFETCH(QString, shown);
    QFETCH(QString, label8);
    QFETCH(int, boxes);
    QFETCH(QString, counter);

    // The window is made active and the editor focused before keys are sent, as a user's key press
    // would find it.
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    Memo1_->setPlainText(text);
    Memo1_->setFocus();
    if (!selected.isEmpty()) {
        // The first place the selected text occurs in the editor marks where the selection starts.
        const qsizetype at = text.indexOf(selected);
        QVERIFY(at >= 0);
        QTextCursor cursor = Memo1_->textCursor();
        cursor.setPosition(int(at));
        // Moving with KeepAnchor from the start to the end selects exactly the given text.
        cursor.setPosition(int(at + selected.size()), QTextCursor::KeepAnchor);
        Memo1_->setTextCursor(cursor);
    }
    const SeenBox box = watchBoxes([&] {
        switch (start) {
        case Start::RunButton:
            QTest::mouseClick(btnRun_, Qt::LeftButton);
            break;
        case Start::UpdateButton:
            QTest::mouseClick(btnUpdate_, Qt::LeftButton);
            break;
        case Start::F5:
            QTest::keyClick(Memo1_, Qt::Key_F5);
            break;
        case Start::CtrlEnter:
            QTest::keyClick(Memo1_, Qt::Key_Return, Qt::ControlModifier);
            break;
        case Start::CtrlKeypadEnter:
            QTest::keyClick(Memo1_, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
            break;
        case Start::CtrlShiftEnter:
            QTest::keyClick(Memo1_, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
            break;
        }
    });
    QCOMPARE(box.count, boxes);
    // The key ran the text; it typed nothing into it.
    QCOMPARE(Memo1_->toPlainText(), text);
    QStringList rows;
    if (query2_->isOpen()) {
        // Fetches any rows not yet loaded, so the model's row count covers the whole result.
        query2_->fetchPending();
        for (int r = 0; r < grid()->rowCount(); ++r) {
            rows << grid()->data(grid()->index(r, 0)).toString();
        }
    }
    QCOMPARE(rows.join(QLatin1Char(',')), shown);
    QCOMPARE(Label8_->text(), label8);
    // Shows which inserts actually ran.
    QCOMPARE(scalar(QStringLiteral("select count(*) from runner_counter")), counter);
}

void TstStatementRunner::whereTheErrorIs_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<Button>("button");
    QTest::addColumn<QString>("details"); // the start of the box's detail area
    // Counted from 1, while QTextCursor::blockNumber counts from 0.
    QTest::addColumn<int>("marked");      // the editor's line marked, from 1

    QTest::newRow("the second line of the text")
        << "select 1 as n\nselect * from no_such_table"
        << "" << Button::Run
        << "Msg 208, Level 16, State 1, Line 2\nInvalid object name 'no_such_table'." << 2;
    QTest::newRow("a later batch: its line in the batch, the editor's line marked")
        << "select 1\ngo\nselect 2\nupdate no_such_table set a = 1"
        << "" << Button::Update
        << "Msg 208, Level 16, State 1, Line 2\nInvalid object name 'no_such_table'." << 4;
    QTest::newRow("a selection: lines counted from its start")
        << "select 1\nselect 2\nselect 3\nselect * from no_such_table"
        << "select 3\nselect * from no_such_table" << Button::Run
        << "Msg 208, Level 16, State 1, Line 2\nInvalid object name 'no_such_table'." << 4;
    QTest::newRow("a raised error")
        << "\n\nraiserror('custom failure', 16, 7)"
        << "" << Button::Update << "Msg 50000, Level 16, State 7, Line 3\ncustom failure" << 3;
}

void TstStatementRunner::whereTheErrorIs()
{
    QFETCH(QString, text);
    QFETCH(QString, selected);
    QFETCH(Button, button);
    QFETCH(QString, details);
    QFETCH(int, marked);

    Memo1_->setPlainText(text);
    if (!selected.isEmpty()) {
        const qsizetype at = text.indexOf(selected);
        QTextCursor cursor = Memo1_->textCursor();
        cursor.setPosition(int(at));
        cursor.setPosition(int(at + selected.size()), QTextCursor::KeepAnchor);
        Memo1_->setTextCursor(cursor);
    }
    const SeenBox box = click(button);
    QCOMPARE(box.count, 1);
    // The box's own text stays the runner's prefix and the server's words.
    QVERIFY2(box.text.startsWith(button == Button::Run ? selectPrefix : updatePrefix),
             qPrintable(box.text));
    QString shownDetails = box.details;
    // CR LF becomes LF, so the expected text can be written with plain line breaks.
    shownDetails.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QVERIFY2(shownDetails.startsWith(details), qPrintable(shownDetails));
    // The failing line is marked with exactly one extra selection.
    const QList<QTextEdit::ExtraSelection> marks = Memo1_->extraSelections();
    QCOMPARE(marks.size(), 1);
    QCOMPARE(marks.first().cursor.blockNumber() + 1, marked);
    // Typing takes the mark away.
    QTest::keyClick(Memo1_, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(Memo1_, QStringLiteral(" "));
    QCOMPARE(Memo1_->extraSelections().size(), 0);
}

// Creates the QApplication and runs every private slot, with the init and cleanup slots around
// each data row.
QTEST_MAIN(TstStatementRunner)
#include "tst_statement_runner.moc"
