// Reading a big result to its end on the real window: Ctrl+End goes to the true last row
// with every row there and in order, the busy cursor and the row count showing while it
// reads; Escape stops it with the rows read so far. Rows still pending when the other
// page runs a statement are read first with the count showing; Escape stops that too, the
// rows kept and the result marked as partial; no timer's work runs in the middle of that.

#include "app/unit1.h"
#include "db/connection.h"
#include "db/query.h"
#include "grid/data_source.h"
#include "grid/db_grid.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/inside_wait.h"
#include "tests/common/test_server.h"
#include "ui/sql_cursor.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <memory>

using namespace probetest;

namespace {

constexpr int bigRows = 100000;

// What was seen while a read ran, sampled from a timer.
struct Seen
{
    bool reading = false;
    bool busyCursor = false;
    QString note;
};

void openOn(Window &w, const QString &page)
{
    if (page == QLatin1String("tables")) {
        QVERIFY(w.show(QStringLiteral("big_table"), 0));
        return;
    }
    part<QTabWidget>(w.form, "pgQuery")->setCurrentWidget(part(w.form, "TabSheet2"));
    part<QPlainTextEdit>(w.form, "Memo1")
        ->setPlainText(QStringLiteral("select id, name from big_table order by id desc"));
    QTest::mouseClick(part(w.form, "btnRun"), Qt::LeftButton);
}

// Every row the model holds is the one the statement returns there, none twice.
bool inOrder(const QAbstractItemModel *model, bool descending)
{
    for (int r = 0; r < model->rowCount(); ++r) {
        const qint64 want = descending ? bigRows - r : r + 1;
        if (model->data(model->index(r, 0), Qt::EditRole).toLongLong() != want) {
            qWarning("row %d holds %s, not %lld", r,
                     qPrintable(model->data(model->index(r, 0), Qt::EditRole).toString()),
                     static_cast<long long>(want));
            return false;
        }
    }
    return true;
}

} // namespace

class TstFetchToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void ctrlEndReadsEveryRowInOrder_data();
    void ctrlEndReadsEveryRowInOrder();
    void escapeStopsCtrlEndKeepingTheRows_data();
    void escapeStopsCtrlEndKeepingTheRows();
    void ctrlEndPaintsOnlyWhenItTellsOfRows();
    void pendingRowsBeforeAnotherStatement_data();
    void pendingRowsBeforeAnotherStatement();
    void timedWorkWaitsForThePendingRows_data();
    void timedWorkWaitsForThePendingRows();

private:
    // The plain server, and one that waits before every packet so that a read lasts long
    // enough to be watched and stopped.
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<TestServer> slow_;
};

void TstFetchToEnd::initTestCase()
{
    server_ = std::make_unique<TestServer>();
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    slow_ = std::make_unique<TestServer>(
        QStringList{QStringLiteral("--delay-ms"), QStringLiteral("1")});
    QVERIFY2(slow_->start(), qPrintable(slow_->errorString()));
}

void TstFetchToEnd::ctrlEndReadsEveryRowInOrder_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("descending");
    QTest::addColumn<bool>("slow");
    QTest::newRow("table browser") << "tables" << false << false;
    QTest::newRow("statement runner, descending") << "query" << true << false;
    QTest::newRow("table browser, slow link") << "tables" << false << true;
    QTest::newRow("statement runner, slow link") << "query" << true << true;
}

void TstFetchToEnd::ctrlEndReadsEveryRowInOrder()
{
    QFETCH(QString, page);
    QFETCH(bool, descending);
    QFETCH(bool, slow);
    Window w(slow ? *slow_ : *server_);
    openOn(w, page);
    grid::DbGrid *grid = page == QLatin1String("tables") ? w.grid1() : w.grid2();
    grid::DataSource *model = grid->dataSource();
    QVERIFY(model->canFetchMore(QModelIndex()));
    QVERIFY(model->rowCount() < bigRows);
    w.goTo(grid, 0, 1);

    Seen seen;
    QTimer sampler;
    sampler.setInterval(5);
    QSignalSpy closed(grid->dataSource()->dataSet(), &db::Query::closed);
    bool poked = false;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (grid->isReadingToEnd() && !poked) {
            // What the user types or clicks meanwhile is held: no edit starts, no other
            // statement runs.
            poked = true;
            QTest::keyClick(grid, Qt::Key_X);
            QTest::mouseClick(part(w.form, "btnTblShow"), Qt::LeftButton);
            QTest::mouseClick(part(w.form, "btnRun"), Qt::LeftButton);
        }
        if (grid->isReadingToEnd()) {
            seen.reading = true;
            seen.busyCursor = seen.busyCursor || sqlcursor::isSqlWait();
            if (seen.note.isEmpty()) {
                seen.note = grid->rowsNote();
            }
        }
    });
    sampler.start();
    Window::key(Qt::Key_End, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!grid->isReadingToEnd(), 120000);
    sampler.stop();

    QCOMPARE(model->rowCount(), bigRows);
    QVERIFY(!model->canFetchMore(QModelIndex()));
    QVERIFY(inOrder(model, descending));
    QCOMPARE(grid->currentIndex().row(), bigRows - 1);
    QCOMPARE(grid->currentIndex().column(), 1);
    QVERIFY(!sqlcursor::isSqlWait());
    QCOMPARE(grid->rowsNote(), QString());
    QCOMPARE(closed.count(), 0);
    QVERIFY(!editing(grid));
    QCOMPARE(model->editRow(), -1);
    if (slow) {
        QVERIFY(poked);
        // Long enough to be seen: the busy cursor and the count while it read.
        QVERIFY(seen.reading);
        QVERIFY(seen.busyCursor);
        QVERIFY2(seen.note.startsWith(QStringLiteral("Reading rows: ")), qPrintable(seen.note));
    }
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstFetchToEnd::escapeStopsCtrlEndKeepingTheRows_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("descending");
    QTest::newRow("table browser") << "tables" << false;
    QTest::newRow("statement runner, descending") << "query" << true;
}

void TstFetchToEnd::escapeStopsCtrlEndKeepingTheRows()
{
    QFETCH(QString, page);
    QFETCH(bool, descending);
    Window w(*slow_);
    openOn(w, page);
    grid::DbGrid *grid = page == QLatin1String("tables") ? w.grid1() : w.grid2();
    grid::DataSource *model = grid->dataSource();
    const int first = model->rowCount();
    w.goTo(grid, 0, 0);

    Window::key(Qt::Key_End, Qt::ControlModifier);
    QVERIFY(grid->isReadingToEnd());
    // Some rows further on, Escape.
    QTRY_VERIFY_WITH_TIMEOUT(grid->dataSource()->dataSet()->rowCount() > first + 2000, 30000);
    QTest::keyClick(grid, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!grid->isReadingToEnd(), 10000);

    const int kept = model->rowCount();
    QVERIFY(kept > first);
    QVERIFY2(kept < bigRows, "Escape did not stop the read");
    QVERIFY(inOrder(model, descending));
    QVERIFY(!sqlcursor::isSqlWait());
    QCOMPARE(grid->rowsNote(), QString());
    // Stopping Ctrl+End gives nothing up: the result is whole, the rest still comes.
    QVERIFY(!grid->dataSource()->dataSet()->isPartial());
    QVERIFY(model->canFetchMore(QModelIndex()));
    // On the last row read when Escape was heard; the view then asks for one slice more.
    QVERIFY(grid->currentIndex().row() > first);
    QVERIFY(grid->currentIndex().row() < kept);

    Window::key(Qt::Key_End, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!grid->isReadingToEnd(), 120000);
    QCOMPARE(model->rowCount(), bigRows);
    QVERIFY(inOrder(model, descending));
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstFetchToEnd::ctrlEndPaintsOnlyWhenItTellsOfRows()
{
    // A read of many slices tells the view of its rows seldom: each time it hears, its row
    // header takes a section for every new row and goes over all it holds, so the view
    // hears once the rows read are as many again as those it knows of (or half a million,
    // more than this table holds). Its cells are
    // painted only then; the count, a few times a second, paints the note alone.
    Window w(*slow_);
    openOn(w, QStringLiteral("tables"));
    grid::DbGrid *grid = w.grid1();
    grid::DataSource *model = grid->dataSource();
    w.goTo(grid, 0, 0);
    QCoreApplication::processEvents();

    struct PaintCount : QObject
    {
        grid::DbGrid *grid = nullptr;
        int cells = 0;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::Paint && watched == grid->viewport() &&
                grid->isReadingToEnd()) {
                ++cells;
            }
            return false;
        }
    } paints;
    paints.grid = grid;
    qApp->installEventFilter(&paints);
    QSignalSpy told(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy slices(model->dataSet(), &db::Query::rowsFetched);
    Window::key(Qt::Key_End, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!grid->isReadingToEnd(), 120000);
    qApp->removeEventFilter(&paints);

    QCOMPARE(model->rowCount(), bigRows);
    QVERIFY(!told.isEmpty());
    QVERIFY2(
        told.count() < slices.count(),
        qPrintable(
            QStringLiteral("told %1 times in %2 slices").arg(told.count()).arg(slices.count())));
    // Each time but the last (the rest, when the read ends) at least doubles what it knows.
    for (qsizetype i = 0; i + 1 < told.count(); ++i) {
        const int known = told[i][1].toInt();
        const int added = told[i][2].toInt() - known + 1;
        QVERIFY2(added >= known,
                 qPrintable(QStringLiteral("told of %1 rows after %2").arg(added).arg(known)));
    }
    QVERIFY2(paints.cells <= told.count(),
             qPrintable(QStringLiteral("cells painted %1 times, told %2 times")
                            .arg(paints.cells)
                            .arg(told.count())));
}

void TstFetchToEnd::pendingRowsBeforeAnotherStatement_data()
{
    // Where the Escape goes: the app-wide hold hears it wherever the focus is; none means
    // nobody stops the read.
    QTest::addColumn<QString>("escapeTo");
    QTest::newRow("nobody presses Escape") << "";
    QTest::newRow("Escape in the statement box") << "Memo1";
    QTest::newRow("Escape to the hidden grid") << "DBGrid1";
    // Heard while a call of the read is inside the client library (the driver's turn for
    // the window between the calls of a fetch), not between the read's slices: the read
    // must stop when the call is back, not from inside it.
    QTest::newRow("Escape inside a call of the read") << "inside a call";
}

void TstFetchToEnd::pendingRowsBeforeAnotherStatement()
{
    QFETCH(QString, escapeTo);
    Window w(*slow_);
    QVERIFY(w.show(QStringLiteral("big_table"), 0));
    db::Query *query1 = w.query1();
    QVERIFY(query1->canFetchMore());
    const int first = w.source1()->rowCount();

    part<QTabWidget>(w.form, "pgQuery")->setCurrentWidget(part(w.form, "TabSheet2"));
    auto *memo = part<QPlainTextEdit>(w.form, "Memo1");
    memo->setPlainText(QStringLiteral("select count(*) from customers"));
    memo->setFocus(Qt::OtherFocusReason);

    // While the statement waits for query1's rows: the count shows, and maybe Escape. Seen
    // from the read's own news, as no timer runs while it waits.
    QString note;
    bool escaped = false;
    std::unique_ptr<probetest::InsideWait> inside;
    QObject watcher;
    QObject::connect(w.source1(), &grid::DataSource::readingRows, &watcher, [&] {
        const QString now = w.grid1()->rowsNote();
        if (note.isEmpty() && now.startsWith(QStringLiteral("Reading the rows"))) {
            note = now;
        }
        if (!note.isEmpty() && !escaped && !escapeTo.isEmpty() && query1->rowCount() > 5000) {
            escaped = true;
            if (escapeTo == QLatin1String("inside a call")) {
                inside = std::make_unique<probetest::InsideWait>(
                    [memo] { probetest::postEscape(memo); });
            } else {
                QTest::keyClick(part(w.form, qPrintable(escapeTo)), Qt::Key_Escape);
            }
        }
    });
    QTest::mouseClick(part(w.form, "btnRun"), Qt::LeftButton);

    QVERIFY2(note.contains(QStringLiteral("Esc stops")), qPrintable(note));
    QVERIFY(inside == nullptr || inside->done());
    inside.reset();
    // The statement ran either way.
    QVERIFY(w.query2()->isOpen());
    QCOMPARE(w.source2()->rowCount(), 1);
    QVERIFY(!query1->canFetchMore());
    QVERIFY(inOrder(w.source1(), false));
    QVERIFY(!sqlcursor::isSqlWait());
    if (escapeTo.isEmpty()) {
        QCOMPARE(w.source1()->rowCount(), bigRows);
        QVERIFY(!query1->isPartial());
        QCOMPARE(w.grid1()->rowsNote(), QString());
    } else {
        QVERIFY(escaped);
        QVERIFY(w.source1()->rowCount() > first);
        QVERIFY2(w.source1()->rowCount() < bigRows, "Escape did not stop the read");
        QVERIFY(query1->isPartial());
        QVERIFY2(w.grid1()->rowsNote().contains(QStringLiteral("stopped")),
                 qPrintable(w.grid1()->rowsNote()));
        // The note is the grid's: it does not cover the page the user is on.
        auto *label = w.grid1()->findChild<QLabel *>();
        QVERIFY(label != nullptr && !label->isHidden() && label->parentWidget() == w.grid1());
        // Nothing was typed into the statement box by the Escape.
        QCOMPARE(memo->toPlainText(), QStringLiteral("select count(*) from customers"));
    }
    // The connection is whole: the next Show works and the note goes with the old result.
    QVERIFY(w.show(QStringLiteral("customers"), 10));
    QVERIFY(w.query1()->isOpen());
    QVERIFY(!w.query1()->isPartial());
    QCOMPARE(w.grid1()->rowsNote(), QString());
    QCOMPARE(w.boxes.texts(), QStringList());
}

void TstFetchToEnd::timedWorkWaitsForThePendingRows_data()
{
    // Work the program queued on a timer before the statement began: it runs once the
    // statement is done, never from the middle of the read that frees the connection for it.
    QTest::addColumn<QString>("work");
    QTest::newRow("the reading grid asks for more rows") << "fetch";
    QTest::newRow("Show on the table page") << "show";
    QTest::newRow("Run on the statement page") << "run";
}

void TstFetchToEnd::timedWorkWaitsForThePendingRows()
{
    QFETCH(QString, work);
    Window w(*slow_);
    QVERIFY(w.show(QStringLiteral("big_table"), 0));
    db::Query *query1 = w.query1();
    QVERIFY(query1->canFetchMore());

    part<QTabWidget>(w.form, "pgQuery")->setCurrentWidget(part(w.form, "TabSheet2"));
    part<QPlainTextEdit>(w.form, "Memo1")
        ->setPlainText(QStringLiteral("select count(*) from customers"));

    bool running = false;
    bool ran = false;
    bool ranInside = false;
    QString failure;
    QTimer later;
    later.setSingleShot(true);
    later.setInterval(1);
    QObject::connect(&later, &QTimer::timeout, [&] {
        ran = true;
        ranInside = running;
        try {
            if (work == QLatin1String("fetch")) {
                w.source1()->fetchMore(QModelIndex());
            } else if (work == QLatin1String("show")) {
                part<QAbstractButton>(w.form, "btnTblShow")->click();
            } else {
                part<QAbstractButton>(w.form, "btnRun")->click();
            }
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
    });
    later.start();
    running = true;
    QTest::mouseClick(part(w.form, "btnRun"), Qt::LeftButton);
    running = false;
    QTRY_VERIFY(ran);

    QVERIFY2(!ranInside, "the timer ran in the middle of the statement's read of the pending rows");
    QCOMPARE(failure, QString());
    QCOMPARE(w.boxes.texts(), QStringList());
    QVERIFY(w.query2()->isOpen());
    QCOMPARE(w.source2()->rowCount(), 1);
    QVERIFY(!sqlcursor::isSqlWait());
    if (work == QLatin1String("show")) {
        // The Show came after the statement: its table is the one shown, its first rows.
        QVERIFY(w.query1()->isOpen());
        QVERIFY(w.query1()->canFetchMore());
        QVERIFY(w.source1()->rowCount() < bigRows);
    } else {
        QCOMPARE(w.source1()->rowCount(), bigRows);
        QVERIFY(inOrder(w.source1(), false));
        QVERIFY(!query1->isPartial());
    }
    // The connection is whole.
    QVERIFY(w.show(QStringLiteral("customers"), 10));
    QVERIFY(w.query1()->isOpen());
    QCOMPARE(w.boxes.texts(), QStringList());
}

QTEST_MAIN(TstFetchToEnd)
#include "tst_fetch_to_end.moc"
