// The server and the link failing under the real window, one table of faults over both
// drivers. After each fault the window has answered within the time it names, its enable
// states and status texts agree with the connection, and the server (read again over a
// restarted server on the same data folder) holds exactly what the user saved.

#include "app/application.h"
#include "app/unit1.h"
#include "db/cell_values.h"
#include "db/connection.h"
#include "db/dblib/dblib_driver.h"
#include "db/driver.h"
#include "db/odbc/connection_string.h"
#include "grid/data_source.h"
#include "grid/db_grid.h"
#include "tests/common/checker.h"
#include "tests/common/driver_window.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/inside_wait.h"
#include "tests/common/odbc_config.h"
#include "tests/common/test_server.h"
#include "ui/sql_cursor.h"

#include <QElapsedTimer>
#include <QInputDevice>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMap>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

using probetest::DriverWindow;
using probetest::part;
using probetest::shown;

namespace {

// Rows of the table every case works on: id -> v.
using Rows = QMap<int, QString>;

Rows seededRows(int count)
{
    Rows rows;
    for (int id = 1; id <= count; ++id) {
        rows.insert(id, QStringLiteral("value %1").arg(id));
    }
    return rows;
}

QString lost()
{
    return db::cancelTexts::lost();
}

// Longest a login may take before the window gives up on it: the DB-Library login time-out
// and some slack for a loaded machine.
constexpr qint64 loginBoundMs = qint64(db::DbLibDriver::loginTimeoutSeconds) * 1000 + 5000;
// Longest any other faulting action may keep the window: the server's answer to a cancel
// is waited for this long before the session is given up, and a failed link shows at once.
constexpr qint64 actionBoundMs = db::cancelAnswerMs + 5000;

// Esc on a widget after a while unless the guarded action ended first: a wait that never
// ends becomes a failure with a reason instead of a suite that hangs.
class EscAfter
{
public:
    EscAfter(QWidget *target, int ms)
        : keyboard_(QInputDevice::primaryKeyboard()), thread_([this, target, ms] {
              std::unique_lock lock(mutex_);
              if (done_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended_; })) {
                  return;
              }
              fired_ = true;
              for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
                  QCoreApplication::postEvent(target,
                                              new QKeyEvent(type, Qt::Key_Escape, Qt::NoModifier, 0,
                                                            0, 0, QString(), false, 1, keyboard_));
              }
          })
    {
    }
    ~EscAfter()
    {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        done_.notify_one();
        thread_.join();
    }
    EscAfter(const EscAfter &) = delete;
    EscAfter &operator=(const EscAfter &) = delete;

    bool fired() const { return fired_; }

private:
    const QInputDevice *keyboard_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool ended_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// How long an action kept the window, and the longest stretch in it during which the
// window's thread delivered no event: a thread posts one every 20 ms. While a call waits the
// window runs no timers and takes no input, but posted events and paints go through, so a
// stretch without them is a window that does not answer.
class Pulse : public QObject
{
public:
    template <typename Action> void measure(Action &&action)
    {
        clock_.start();
        last_ = 0;
        longestGap_ = 0;
        running_ = true;
        std::thread beat([this] {
            while (running_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                QCoreApplication::postEvent(this, new QEvent(QEvent::User));
            }
        });
        action();
        running_ = false;
        beat.join();
        beat_();
        took_ = clock_.elapsed();
        // The beats still queued go nowhere once this object is gone.
        QCoreApplication::removePostedEvents(this, QEvent::User);
    }

    qint64 took() const { return took_; }
    qint64 longestGap() const { return longestGap_; }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User) {
            beat_();
            return true;
        }
        return QObject::event(e);
    }

private:
    void beat_()
    {
        if (!clock_.isValid()) {
            return;
        }
        const qint64 now = clock_.elapsed();
        longestGap_ = qMax(longestGap_, now - last_);
        last_ = now;
    }

    QElapsedTimer clock_;
    std::atomic<bool> running_{false};
    qint64 last_ = 0;
    qint64 longestGap_ = 0;
    qint64 took_ = 0;
};

// What is wrong with the window's enable states and status texts for its connection's
// state; empty when they agree.
QString untruths(const DriverWindow &w)
{
    QStringList wrong;
    const bool connected = w.connected();
    if (part(w.form, "pgQuery")->isEnabled() != connected) {
        wrong << QStringLiteral("the query pages are %1 while the connection is %2")
                     .arg(part(w.form, "pgQuery")->isEnabled() ? QStringLiteral("enabled")
                                                               : QStringLiteral("disabled"),
                          connected ? QStringLiteral("open") : QStringLiteral("closed"));
    }
    if (!connected && part(w.form, "btnTblShow")->isEnabled()) {
        wrong << QStringLiteral("Show is enabled without a connection");
    }
    const QString status = w.status()->text();
    if (connected) {
        // The login's own words: "IO", or the ODBC page's connection string alone.
        const bool loginText = w.isDbLibrary()
                                   ? status == QLatin1String("IO")
                                   : !status.contains(QLatin1Char('\n')) && !status.isEmpty();
        if (!loginText) {
            wrong << QStringLiteral("the status reads \"%1\" while connected").arg(status);
        }
    } else if (status.isEmpty() || status == QLatin1String("IO")) {
        wrong << QStringLiteral("the status reads \"%1\" while not connected").arg(status);
    }
    if (sqlcursor::isSqlWait()) {
        wrong << QStringLiteral("the SQL-wait cursor stayed");
    }
    return wrong.join(QStringLiteral("; "));
}

int rowOf(const QAbstractItemModel *model, int id)
{
    for (int row = 0; row < model->rowCount(); ++row) {
        if (shown(model, row, 0) == QString::number(id)) {
            return row;
        }
    }
    return -1;
}

QString rowHeader(const QAbstractItemModel *model, int row)
{
    return model->headerData(row, Qt::Vertical).toString();
}

// Marked in the row header and, since both grids hide that header, in the look of the
// row's cells and what they say under the mouse.
bool markedUnsaved(const QAbstractItemModel *model, int row)
{
    const QModelIndex cell = model->index(row, model->columnCount() - 1);
    const bool seen =
        cell.data(Qt::BackgroundRole).value<QBrush>() == grid::DataSource::unsavedBrush() &&
        cell.data(Qt::ToolTipRole).toString() == grid::DataSource::unsavedNote();
    const bool marked = rowHeader(model, row).endsWith(grid::DataSource::unsavedMark());
    // A disagreement fails the test whichever way the caller asks.
    QTest::qVerify(seen == marked, "seen == marked", "the row's look disagrees with its mark",
                   __FILE__, __LINE__);
    return marked;
}

} // namespace

class TstFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void faults_data();
    void faults();

private:
    // One fault: what the server runs with, and the steps that meet it.
    struct Fault
    {
        const char *name;
        QStringList switches;
        void (TstFaults::*steps)(DriverWindow &, TestServer &, Rows &);
        bool odbc = true;
        // Rows of table t.
        int rows = 5;
        bool dbLibrary = true;
    };
    static const QList<Fault> &table();

    void killedBeforeLogin(DriverWindow &w, TestServer &server, Rows &rows);
    void killedDuringLogin(DriverWindow &w, TestServer &server, Rows &rows);
    void killedBetweenActions(DriverWindow &w, TestServer &server, Rows &rows);
    void cutDuringFetch(DriverWindow &w, TestServer &server, Rows &rows);
    void killedDuringWriteBack(DriverWindow &w, TestServer &server, Rows &rows);
    void killedDuringRun(DriverWindow &w, TestServer &server, Rows &rows);
    void killedAndRestarted(DriverWindow &w, TestServer &server, Rows &rows);
    void slowServer(DriverWindow &w, TestServer &server, Rows &rows);
    void stoppedServer(DriverWindow &w, TestServer &server, Rows &rows);
    void editKeptWhileServerIsDown(DriverWindow &w, TestServer &server, Rows &rows);
    void editDroppedWithEsc(DriverWindow &w, TestServer &server, Rows &rows);
    void newRowKeptWhileServerIsDown(DriverWindow &w, TestServer &server, Rows &rows);
    void editKeptWithRowsPending(DriverWindow &w, TestServer &server, Rows &rows);
    void closeWithEditKept(DriverWindow &w, TestServer &server, Rows &rows);
    void editKeptThenLoginElsewhere(DriverWindow &w, TestServer &server, Rows &rows);
    void errorFlaggedAfterRows(DriverWindow &w, TestServer &server, Rows &rows);
    void errorAfterSomeRows(DriverWindow &w, TestServer &server, Rows &rows);
    void datesOutOfRange(DriverWindow &w, TestServer &server, Rows &rows);

    // Logs in, shows table t and types text into its row id, leaving the editor closed
    // but the row not posted.
    void editRow(DriverWindow &w, int id, const QString &text);
    // The text names the lost connection.
    static void namesLoss(const QString &text);
    // The box of a post that met a gone session: the loss, and that the row was not saved.
    static void saysNotSaved(const QString &text);

    OdbcTestConfig config_;
};

const QList<TstFaults::Fault> &TstFaults::table()
{
    static const QList<Fault> faults{
        {"killed before login", {}, &TstFaults::killedBeforeLogin},
        {"killed during login", {QStringLiteral("--stall-login")}, &TstFaults::killedDuringLogin},
        {"killed between actions", {}, &TstFaults::killedBetweenActions},
        {"link cut during a fetch",
         {QStringLiteral("--close-after-rows"), QStringLiteral("3000")},
         &TstFaults::cutDuringFetch},
        {"killed during a write-back",
         {QStringLiteral("--delay-ms"), QStringLiteral("400")},
         &TstFaults::killedDuringWriteBack},
        {"killed during Run",
         {QStringLiteral("--delay-ms"), QStringLiteral("400")},
         &TstFaults::killedDuringRun},
        {"killed and restarted on the same port", {}, &TstFaults::killedAndRestarted},
        {"slow server",
         {QStringLiteral("--delay-ms"), QStringLiteral("30")},
         &TstFaults::slowServer},
        {"stopped server", {}, &TstFaults::stoppedServer},
        {"edit kept while the server is down", {}, &TstFaults::editKeptWhileServerIsDown},
        {"edit kept while the server is down, dropped with Esc",
         {},
         &TstFaults::editDroppedWithEsc},
        {"new row kept while the server is down", {}, &TstFaults::newRowKeptWhileServerIsDown},
        {"window closed with an edit kept while the server is down",
         {},
         &TstFaults::closeWithEditKept},
        {"edit kept while the server is down, then a login elsewhere",
         {},
         &TstFaults::editKeptThenLoginElsewhere},
        // Each packet held back, so that most of the rows are still at the server when it
        // goes, however large the socket buffers are.
        {"edit kept while the server is down, rows still pending",
         {QStringLiteral("--delay-ms"), QStringLiteral("20")},
         &TstFaults::editKeptWithRowsPending,
         true,
         50000},
        // DB-Library tells nothing of a statement end flagged as failed after rows: it has no
        // call that would.
        {"error flagged after the rows, without a message",
         {QStringLiteral("--done-error-after-rows")},
         &TstFaults::errorFlaggedAfterRows,
         true,
         5,
         false},
        {"error after some rows", {}, &TstFaults::errorAfterSomeRows},
        {"dates out of range",
         {QStringLiteral("--dates-out-of-range")},
         &TstFaults::datesOutOfRange},
    };
    return faults;
}

void TstFaults::initTestCase()
{
    // A driver entry only: the ODBC page names the driver's library itself.
    const TestServer unused;
    QVERIFY2(config_.install(unused, db::odbc::freeTdsDriver(), {}),
             qPrintable(config_.errorString()));
}

void TstFaults::cleanup()
{
    sqlcursor::setDefault();
}

void TstFaults::faults_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<int>("fault");
    for (const QString &driver : {probetest::dbLibraryDriver(), probetest::odbcDriver()}) {
        for (int i = 0; i < table().size(); ++i) {
            if ((driver == probetest::odbcDriver() && !table()[i].odbc) ||
                (driver == probetest::dbLibraryDriver() && !table()[i].dbLibrary)) {
                continue;
            }
            QTest::newRow(
                qPrintable(driver + QStringLiteral(": ") + QLatin1String(table()[i].name)))
                << driver << i;
        }
    }
}

void TstFaults::faults()
{
    QFETCH(QString, driver);
    QFETCH(int, fault);
    const Fault &f = table()[fault];

    // The table is made on a well server; the fault's switches count from the restart.
    TestServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    {
        probetest::Checker checker(server);
        checker.exec(QStringLiteral("create table t (id int primary key, v nvarchar(100) null)"));
        // As many rows as the case needs, from the sample's numbered rows.
        checker.exec(QStringLiteral("insert into t (id, v) select id, N'value ' + "
                                    "cast(id as nvarchar(10)) from big_table where id <= %1")
                         .arg(f.rows));
        QCOMPARE(checker.scalar(QStringLiteral("select count(*) from t")).toInt(), f.rows);
    }
    if (!f.switches.isEmpty()) {
        QVERIFY2(server.restart(f.switches), qPrintable(server.errorString()));
    }

    Rows rows = seededRows(f.rows);
    {
        DriverWindow w(server, driver, false);
        (this->*f.steps)(w, server, rows);
        if (QTest::currentTestFailed()) {
            return;
        }
        const QString wrong = untruths(w);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    // What the server holds, read over a restart on the same data folder: whatever it had
    // acknowledged is on disk, and nothing more.
    QVERIFY2(server.restart(), qPrintable(server.errorString()));
    probetest::Checker checker(server);
    Rows stored;
    for (const QVariantList &row :
         checker.rows(QStringLiteral("select id, v from t order by id"))) {
        stored.insert(row.value(0).toInt(), row.value(1).toString());
    }
    QCOMPARE(stored, rows);
}

void TstFaults::editRow(DriverWindow &w, int id, const QString &text)
{
    QVERIFY(w.show(QStringLiteral("t"), 0));
    const int row = rowOf(w.grid1()->model(), id);
    QVERIFY(row >= 0);
    w.goTo(w.grid1(), row, 1);
    QVERIFY(DriverWindow::typeInto(w.grid1(), text) != nullptr);
    // Enter takes the text into the row; the row is posted when the user leaves it.
    DriverWindow::key(Qt::Key_Return);
    // The editor closes from the event loop.
    QTRY_VERIFY(!probetest::editing(w.grid1()));
    QCOMPARE(shown(w.grid1()->model(), row, 1), text);
    QVERIFY(markedUnsaved(w.grid1()->model(), row));
}

void TstFaults::namesLoss(const QString &text)
{
    const bool named = text.contains(lost()) || text.contains(db::cancelTexts::unanswered()) ||
                       text.contains(QStringLiteral("The connection is not open."));
    QVERIFY2(named, qPrintable(QStringLiteral("does not name the lost connection: ") + text));
}

void TstFaults::saysNotSaved(const QString &text)
{
    namesLoss(text);
    QVERIFY2(text.contains(QStringLiteral("not saved")),
             qPrintable(QStringLiteral("does not say the change was not saved: ") + text));
}

void TstFaults::killedBeforeLogin(DriverWindow &w, TestServer &server, Rows &)
{
    server.kill();
    Pulse pulse;
    pulse.measure([&] { w.login(); });
    qInfo("login to a dead server: back after %lld ms", pulse.took());
    QVERIFY2(pulse.took() < loginBoundMs, qPrintable(QString::number(pulse.took())));
    QVERIFY(!w.connected());
    QCOMPARE(w.boxes.texts(), QStringList());
    QString wrong = untruths(w);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

    // Back on the same port: the same fields log in.
    QVERIFY2(server.restart(), qPrintable(server.errorString()));
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    QVERIFY(w.show(QStringLiteral("t"), 0));
    QCOMPARE(w.grid1()->model()->rowCount(), 5);
}

void TstFaults::killedDuringLogin(DriverWindow &w, TestServer &server, Rows &)
{
    Pulse pulse;
    {
        // The server never answers the login: killed once the window waits for it.
        const probetest::InsideWait killer(
            [pid = server.processId()] { ::kill(pid_t(pid), SIGKILL); });
        pulse.measure([&] { w.login(); });
        QVERIFY2(killer.done(), "the login never waited");
    }
    server.kill();
    qInfo("login killed half-way: back after %lld ms, longest without events %lld ms", pulse.took(),
          pulse.longestGap());
    QVERIFY2(pulse.took() < loginBoundMs, qPrintable(QString::number(pulse.took())));
    // Both logins wait on a thread of their own while the window keeps its turn.
    QVERIFY2(pulse.longestGap() < 500, qPrintable(QString::number(pulse.longestGap())));
    QVERIFY(!w.connected());
    QCOMPARE(w.boxes.texts(), QStringList());
    QString wrong = untruths(w);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

    QVERIFY2(server.restart(), qPrintable(server.errorString()));
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    wrong = untruths(w);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void TstFaults::killedBetweenActions(DriverWindow &w, TestServer &server, Rows &)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    QVERIFY(w.show(QStringLiteral("t"), 0));
    server.kill();
    // The first statement may find the link dead only as it goes out; the one after it
    // cannot log in again, and from then on the window says the connection is gone.
    for (int attempt = 1; attempt <= 2 && w.connected(); ++attempt) {
        Pulse pulse;
        pulse.measure([&] { QTest::mouseClick(part(w.form, "btnTblShow"), Qt::LeftButton); });
        QVERIFY2(pulse.took() < actionBoundMs, qPrintable(QString::number(pulse.took())));
        QCOMPARE(w.boxes.texts().size(), attempt);
        namesLoss(w.boxes.texts().last());
        const QString wrong = untruths(w);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }
    QVERIFY(!w.connected());
    QVERIFY2(w.statusMessage().startsWith(lost()), qPrintable(w.status()->text()));
    QCOMPARE(w.grid1()->model()->rowCount(), 0);

    QVERIFY2(server.restart(), qPrintable(server.errorString()));
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    QVERIFY(w.show(QStringLiteral("t"), 0));
    QCOMPARE(w.grid1()->model()->rowCount(), 5);
}

void TstFaults::cutDuringFetch(DriverWindow &w, TestServer &, Rows &)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    QVERIFY(w.show(QStringLiteral("big_table"), 0));
    w.goTo(w.grid1(), 0, 0);
    // Ctrl+End reads in slices from the event loop: the window is back at once, and the
    // read ends when the link does.
    QElapsedTimer clock;
    clock.start();
    DriverWindow::key(Qt::Key_End, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!w.grid1()->isReadingToEnd(), int(actionBoundMs));
    qInfo("Ctrl+End over a link cut after 3000 rows: over after %lld ms", clock.elapsed());
    // One box, naming the cut; the grid keeps the rows that came and says the rest failed.
    QTRY_COMPARE(w.boxes.texts().size(), 1);
    namesLoss(w.boxes.texts().first());
    // Every row that came before the cut, those of the ODBC block it fell in too.
    QCOMPARE(w.grid1()->model()->rowCount(), 3000);
    QVERIFY2(w.grid1()->rowsNote().contains(QStringLiteral("reading failed")),
             qPrintable(w.grid1()->rowsNote()));
    QVERIFY(w.query1()->isPartial());

    // The server is still there: the next action logs in again without a word.
    QVERIFY(w.show(QStringLiteral("t"), 0));
    QCOMPARE(w.boxes.texts().size(), 1);
    QCOMPARE(w.grid1()->model()->rowCount(), 5);
    QVERIFY(w.grid1()->rowsNote().isEmpty());
}

// The rows came, then the statement's end said it failed, with no message: the rows stay,
// and the user reads that the server reported an error.
void TstFaults::errorFlaggedAfterRows(DriverWindow &w, TestServer &, Rows &)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    QVERIFY(w.show(QStringLiteral("t"), 0));
    QCOMPARE(w.grid1()->model()->rowCount(), 5);
    QTRY_COMPARE(w.boxes.texts().size(), 1);
    QVERIFY2(w.boxes.texts().last().contains(db::resultTexts::failedAfterRows()),
             qPrintable(w.boxes.texts().last()));

    w.run(QStringLiteral("select id, v from t"), "btnRun");
    QCOMPARE(w.grid2()->model()->rowCount(), 5);
    QTRY_COMPARE(w.boxes.texts().size(), 2);
    QVERIFY2(w.boxes.texts().last().contains(db::resultTexts::failedAfterRows()),
             qPrintable(w.boxes.texts().last()));
    QVERIFY(w.connected());
}

// SQL Server's error in the middle of a result: the rows before it stay, and the user reads
// the server's words.
void TstFaults::errorAfterSomeRows(DriverWindow &w, TestServer &, Rows &)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    w.run(QStringLiteral("set arithabort on\nselect id, 10 / (3 - id) as x from t order by id"),
          "btnRun");
    QCOMPARE(w.grid2()->model()->rowCount(), 2);
    QTRY_COMPARE(w.boxes.texts().size(), 1);
    QVERIFY2(w.boxes.texts().last().contains(QStringLiteral("Divide by zero error encountered.")),
             qPrintable(w.boxes.texts().last()));
    QVERIFY(w.connected());
    w.run(QStringLiteral("select count(*) from t"), "btnRun");
    QCOMPARE(probetest::shown(w.grid2()->model(), 0, 0), QStringLiteral("5"));
    QCOMPARE(w.boxes.texts().size(), 1);
}

// Each date type with a day count no server sends (10000-01-01): the cell says so instead
// of showing a date that is not there.
void TstFaults::datesOutOfRange(DriverWindow &w, TestServer &, Rows &)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    w.run(QStringLiteral("select cast('2024-01-31' as date) as d, "
                         "cast('2024-01-31 10:20:30' as datetime) as dt, "
                         "cast('2024-01-31 10:20:30.1234567' as datetime2) as dt2, "
                         "cast('2024-01-31 10:20:30 +02:00' as datetimeoffset) as dto, "
                         "cast('10:20:30' as time) as t"),
          "btnRun");
    QCOMPARE(w.boxes.texts(), QStringList{});
    const QAbstractItemModel *model = w.grid2()->model();
    QCOMPARE(model->rowCount(), 1);
    for (int column = 0; column < 4; ++column) {
        QCOMPARE(shown(model, 0, column), db::dateOutOfRangeText());
    }
    // A time has no day: it shows as it came.
    QVERIFY2(shown(model, 0, 4).startsWith(QStringLiteral("10:20:30")),
             qPrintable(shown(model, 0, 4)));
}

void TstFaults::killedDuringWriteBack(DriverWindow &w, TestServer &server, Rows &rows)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const QString typed = QStringLiteral("typed as the server died");
    editRow(w, 2, typed);
    if (QTest::currentTestFailed()) {
        return;
    }
    const int row = rowOf(w.grid1()->model(), 2);
    // The server gets the statement, and dies while it holds back the answer: frozen
    // before the row is left, killed once the window waits for it.
    Pulse pulse;
    QVERIFY(server.suspend());
    {
        const probetest::InsideWait killer(
            [pid = server.processId()] { ::kill(pid_t(pid), SIGKILL); });
        pulse.measure([&] { DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up); });
        QVERIFY2(killer.done(), "the write-back never waited");
    }
    server.kill();
    qInfo("write-back killed half-way: back after %lld ms", pulse.took());
    QVERIFY2(pulse.took() < actionBoundMs, qPrintable(QString::number(pulse.took())));
    QCOMPARE(w.boxes.texts().size(), 1);
    saysNotSaved(w.boxes.texts().first());
    QCOMPARE(shown(w.grid1()->model(), row, 1), typed);
    QVERIFY(markedUnsaved(w.grid1()->model(), row));

    // The server is back: leaving the row again saves it, on a session logged in anew.
    QVERIFY2(server.restart(), qPrintable(server.errorString()));
    w.goTo(w.grid1(), row, 1);
    DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(w.boxes.texts().size(), 1);
    QVERIFY(!markedUnsaved(w.grid1()->model(), row));
    rows[2] = typed;
}

void TstFaults::killedDuringRun(DriverWindow &w, TestServer &server, Rows &)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    // Frozen before Run, killed once the window waits for the answer.
    Pulse pulse;
    QVERIFY(server.suspend());
    {
        const probetest::InsideWait killer(
            [pid = server.processId()] { ::kill(pid_t(pid), SIGKILL); });
        pulse.measure([&] { w.run(QStringLiteral("select id, v from t order by id"), "btnRun"); });
        QVERIFY2(killer.done(), "Run never waited");
    }
    server.kill();
    QVERIFY2(pulse.took() < actionBoundMs, qPrintable(QString::number(pulse.took())));
    QCOMPARE(w.boxes.texts().size(), 1);
    QVERIFY2(w.boxes.texts().first().startsWith(QStringLiteral("SELECT Error: ")),
             qPrintable(w.boxes.texts().first()));
    namesLoss(w.boxes.texts().first());
    QVERIFY(!w.query2()->isOpen());
    QCOMPARE(w.grid2()->model()->rowCount(), 0);
    QCOMPARE(w.label8(), QString());
}

void TstFaults::killedAndRestarted(DriverWindow &w, TestServer &server, Rows &rows)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const QString typed = QStringLiteral("saved after the restart");
    editRow(w, 3, typed);
    if (QTest::currentTestFailed()) {
        return;
    }
    const int row = rowOf(w.grid1()->model(), 3);
    server.kill();
    QVERIFY2(server.restart(), qPrintable(server.errorString()));

    // The old link is dead however soon the server came back: the first try may learn
    // that as it goes out, and says so; the row stays, and the next try saves it.
    for (int attempt = 1; attempt <= 2 && w.grid1()->dataSource()->editRow() >= 0; ++attempt) {
        w.goTo(w.grid1(), row, 1);
        DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    }
    QVERIFY2(w.boxes.texts().size() <= 1, qPrintable(w.boxes.texts().join(QLatin1Char('|'))));
    if (!w.boxes.texts().isEmpty()) {
        saysNotSaved(w.boxes.texts().first());
    }
    QCOMPARE(w.grid1()->dataSource()->editRow(), -1);
    QCOMPARE(shown(w.grid1()->model(), row, 1), typed);
    rows[3] = typed;

    // And the window goes on as before.
    QVERIFY(w.show(QStringLiteral("t"), 0));
    QCOMPARE(w.grid1()->model()->rowCount(), 5);
    QVERIFY(w.connected());
}

void TstFaults::slowServer(DriverWindow &w, TestServer &, Rows &rows)
{
    Pulse pulse;
    pulse.measure([&] { w.login(); });
    qInfo("login, every packet held back: %lld ms", pulse.took());
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const QString typed = QStringLiteral("saved slowly");
    editRow(w, 4, typed);
    if (QTest::currentTestFailed()) {
        return;
    }
    const int row = rowOf(w.grid1()->model(), 4);
    DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(w.boxes.texts(), QStringList());
    QVERIFY(!markedUnsaved(w.grid1()->model(), row));
    rows[4] = typed;
    w.run(QStringLiteral("select v from t where id = 4"), "btnRun");
    QCOMPARE(w.boxes.texts(), QStringList());
    QCOMPARE(shown(w.grid2()->model(), 0, 0), typed);
}

void TstFaults::stoppedServer(DriverWindow &w, TestServer &server, Rows &rows)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const QString typed = QStringLiteral("typed while the server stood still");
    editRow(w, 5, typed);
    if (QTest::currentTestFailed()) {
        return;
    }
    const int row = rowOf(w.grid1()->model(), 5);
    QVERIFY(server.suspend());
    // Esc once the post waits: the server answers no cancel, so the session is given up.
    Pulse pulse;
    {
        const probetest::InsideWait esc([grid = w.grid1()] { probetest::postEscape(grid); });
        pulse.measure([&] { DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up); });
        QVERIFY2(esc.done(), "the post never waited");
    }
    qInfo("post to a stopped server, Esc once it waited: back after %lld ms, longest without "
          "events %lld ms",
          pulse.took(), pulse.longestGap());
    QVERIFY2(pulse.took() < actionBoundMs, qPrintable(QString::number(pulse.took())));
    // DB-Library hands the window its turn each time its wait for the server times out,
    // once a second; the ODBC call waits on a thread of its own, the window every 50 ms.
    QVERIFY2(pulse.longestGap() < 2000, qPrintable(QString::number(pulse.longestGap())));
    QCOMPARE(w.boxes.texts().size(), 1);
    saysNotSaved(w.boxes.texts().first());
    QCOMPARE(shown(w.grid1()->model(), row, 1), typed);
    QVERIFY(markedUnsaved(w.grid1()->model(), row));

    QVERIFY(server.resume());
    w.goTo(w.grid1(), row, 1);
    {
        // The save logs in again first. Once, under load, DB-Library's login stayed in the
        // library for minutes past its time-out; Esc ends such a wait as a user would,
        // and the case fails saying so instead of hanging the suite.
        const EscAfter guard(w.grid1(), 30000);
        DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
        QVERIFY2(!guard.fired(), "the login after the stopped server came back did not end "
                                 "within 30 s; Esc ended it");
    }
    QCOMPARE(w.boxes.texts().size(), 1);
    QVERIFY(!markedUnsaved(w.grid1()->model(), row));
    rows[5] = typed;
}

void TstFaults::editKeptWhileServerIsDown(DriverWindow &w, TestServer &server, Rows &rows)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const QString typed = QStringLiteral("kept while the server was down");
    editRow(w, 2, typed);
    if (QTest::currentTestFailed()) {
        return;
    }
    const int row = rowOf(w.grid1()->model(), 2);
    const Qt::Key leave = row == 0 ? Qt::Key_Down : Qt::Key_Up;
    server.kill();

    // Each try tells the user, once, and keeps the row as typed; the second one finds the
    // server still gone and ends the session.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        w.goTo(w.grid1(), row, 1);
        DriverWindow::key(leave);
        QCOMPARE(w.boxes.texts().size(), attempt);
        saysNotSaved(w.boxes.texts().last());
        QCOMPARE(shown(w.grid1()->model(), row, 1), typed);
        QVERIFY(markedUnsaved(w.grid1()->model(), row));
    }
    QVERIFY(!w.connected());
    QVERIFY2(w.statusMessage().startsWith(lost()), qPrintable(w.status()->text()));
    QVERIFY2(w.boxes.texts().last().contains(QStringLiteral("Log in again")),
             qPrintable(w.boxes.texts().last()));
    const QString wrong = untruths(w);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

    // Logged in again on the server that came back: the row is still as typed, and
    // leaving it saves it.
    QVERIFY2(server.restart(), qPrintable(server.errorString()));
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    QCOMPARE(shown(w.grid1()->model(), row, 1), typed);
    QVERIFY(markedUnsaved(w.grid1()->model(), row));
    w.goTo(w.grid1(), row, 1);
    DriverWindow::key(leave);
    QCOMPARE(w.boxes.texts().size(), 2);
    QVERIFY(!markedUnsaved(w.grid1()->model(), row));
    QCOMPARE(shown(w.grid1()->model(), row, 1), typed);
    rows[2] = typed;
}

void TstFaults::editDroppedWithEsc(DriverWindow &w, TestServer &server, Rows &)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const QString typed = QStringLiteral("dropped after all");
    editRow(w, 4, typed);
    if (QTest::currentTestFailed()) {
        return;
    }
    const int row = rowOf(w.grid1()->model(), 4);
    const Qt::Key leave = row == 0 ? Qt::Key_Down : Qt::Key_Up;
    server.kill();
    for (int attempt = 1; attempt <= 2 && w.connected(); ++attempt) {
        w.goTo(w.grid1(), row, 1);
        DriverWindow::key(leave);
    }
    QVERIFY(!w.connected());
    QCOMPARE(shown(w.grid1()->model(), row, 1), typed);

    QVERIFY2(server.restart(), qPrintable(server.errorString()));
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const qsizetype boxes = w.boxes.texts().size();
    w.goTo(w.grid1(), row, 1);
    DriverWindow::key(Qt::Key_Escape);
    QCOMPARE(w.boxes.texts().size(), boxes);
    QCOMPARE(shown(w.grid1()->model(), row, 1), QStringLiteral("value 4"));
    QVERIFY(!markedUnsaved(w.grid1()->model(), row));
    QCOMPARE(w.grid1()->dataSource()->editRow(), -1);
}

void TstFaults::newRowKeptWhileServerIsDown(DriverWindow &w, TestServer &server, Rows &rows)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    QVERIFY(w.show(QStringLiteral("t"), 0));
    w.goTo(w.grid1(), 0, 0);
    DriverWindow::key(Qt::Key_Insert);
    QVERIFY(DriverWindow::typeInto(w.grid1(), QStringLiteral("60")) != nullptr);
    DriverWindow::key(Qt::Key_Tab);
    const QString typed = QStringLiteral("a new row while the server was down");
    QVERIFY(DriverWindow::typeInto(w.grid1(), typed) != nullptr);
    DriverWindow::key(Qt::Key_Return);
    QTRY_VERIFY(!probetest::editing(w.grid1()));
    QVERIFY(markedUnsaved(w.grid1()->model(), 0));
    server.kill();
    for (int attempt = 1; attempt <= 2 && w.connected(); ++attempt) {
        w.goTo(w.grid1(), 0, 1);
        DriverWindow::key(Qt::Key_Down);
        saysNotSaved(w.boxes.texts().value(attempt - 1));
    }
    QVERIFY(!w.connected());
    QCOMPARE(shown(w.grid1()->model(), 0, 0), QStringLiteral("60"));
    QCOMPARE(shown(w.grid1()->model(), 0, 1), typed);

    QVERIFY2(server.restart(), qPrintable(server.errorString()));
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const qsizetype boxes = w.boxes.texts().size();
    w.goTo(w.grid1(), 0, 1);
    DriverWindow::key(Qt::Key_Down);
    QCOMPARE(w.boxes.texts().size(), boxes);
    QVERIFY(!markedUnsaved(w.grid1()->model(), 0));
    QCOMPARE(w.grid1()->model()->rowCount(), 6);
    rows[60] = typed;
}

void TstFaults::editKeptWithRowsPending(DriverWindow &w, TestServer &server, Rows &rows)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const QString typed = QStringLiteral("kept with rows pending");
    editRow(w, 2, typed);
    if (QTest::currentTestFailed()) {
        return;
    }
    QVERIFY(w.query1()->canFetchMore());
    const int row = rowOf(w.grid1()->model(), 2);
    server.kill();
    // The rows still pending are read before the row is saved, and that fails first: the
    // grid says so, and the one box of each try is the row's.
    int attempts = 0;
    while (attempts < 2 && w.connected()) {
        ++attempts;
        w.goTo(w.grid1(), row, 1);
        DriverWindow::key(Qt::Key_Down);
        // A box queued for later would show now.
        QTest::qWait(100);
        QCOMPARE(w.boxes.texts().size(), attempts);
        saysNotSaved(w.boxes.texts().last());
    }
    QVERIFY(!w.connected());
    QCOMPARE(shown(w.grid1()->model(), row, 1), typed);
    QVERIFY(markedUnsaved(w.grid1()->model(), row));
    QVERIFY(w.query1()->isPartial());
    QVERIFY2(w.grid1()->rowsNote().contains(QStringLiteral("reading failed")),
             qPrintable(w.grid1()->rowsNote()));

    QVERIFY2(server.restart(), qPrintable(server.errorString()));
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const qsizetype boxes = w.boxes.texts().size();
    w.goTo(w.grid1(), row, 1);
    DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(w.boxes.texts().size(), boxes);
    QVERIFY(!markedUnsaved(w.grid1()->model(), row));
    rows[2] = typed;
}

void TstFaults::closeWithEditKept(DriverWindow &w, TestServer &server, Rows &rows)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const QString typed = QStringLiteral("kept through a close");
    editRow(w, 3, typed);
    if (QTest::currentTestFailed()) {
        return;
    }
    const int row = rowOf(w.grid1()->model(), 3);
    server.kill();
    for (int attempt = 1; attempt <= 2 && w.connected(); ++attempt) {
        w.goTo(w.grid1(), row, 1);
        DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    }
    QVERIFY(!w.connected());
    qsizetype boxes = w.boxes.texts().size();

    // Closing asks before the row goes: kept, the window stays.
    w.boxes.setAnswer(QMessageBox::No);
    QVERIFY(!w.form.close());
    QVERIFY(w.form.isVisible());
    QCOMPARE(w.boxes.texts().size(), boxes + 2);
    saysNotSaved(w.boxes.texts().at(boxes));
    QVERIFY2(w.boxes.texts().at(boxes + 1).contains(QStringLiteral("Discard")),
             qPrintable(w.boxes.texts().at(boxes + 1)));
    QCOMPARE(shown(w.grid1()->model(), row, 1), typed);
    QVERIFY(markedUnsaved(w.grid1()->model(), row));

    // Saved once the server is back.
    w.boxes.setAnswer(QMessageBox::Ok);
    QVERIFY2(server.restart(), qPrintable(server.errorString()));
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    boxes = w.boxes.texts().size();
    w.goTo(w.grid1(), row, 1);
    DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(w.boxes.texts().size(), boxes);
    QVERIFY(!markedUnsaved(w.grid1()->model(), row));
    rows[3] = typed;
}

void TstFaults::editKeptThenLoginElsewhere(DriverWindow &w, TestServer &server, Rows &)
{
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const QString typed = QStringLiteral("meant for the first server");
    editRow(w, 4, typed);
    if (QTest::currentTestFailed()) {
        return;
    }
    const int row = rowOf(w.grid1()->model(), 4);
    server.kill();
    for (int attempt = 1; attempt <= 2 && w.connected(); ++attempt) {
        w.goTo(w.grid1(), row, 1);
        DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    }
    QVERIFY(!w.connected());

    // Another server with a table of the same name and rows.
    TestServer other;
    QVERIFY2(other.start(), qPrintable(other.errorString()));
    probetest::Checker checker(other);
    checker.exec(QStringLiteral("create table t (id int primary key, v nvarchar(100) null)"));
    checker.exec(QStringLiteral("insert into t (id, v) values (4, N'value 4')"));
    w.fill(other);
    w.login();
    QVERIFY2(w.connected(), qPrintable(w.status()->text()));
    const qsizetype boxes = w.boxes.texts().size();
    w.goTo(w.grid1(), row, 1);
    DriverWindow::key(row == 0 ? Qt::Key_Down : Qt::Key_Up);
    // Refused, the row kept; the other server's table untouched.
    QCOMPARE(w.boxes.texts().size(), boxes + 1);
    QVERIFY2(w.boxes.texts().last().contains(QStringLiteral("another server")),
             qPrintable(w.boxes.texts().last()));
    QCOMPARE(shown(w.grid1()->model(), row, 1), typed);
    QVERIFY(markedUnsaved(w.grid1()->model(), row));
    QCOMPARE(checker.scalar(QStringLiteral("select v from t where id = 4")).toString(),
             QStringLiteral("value 4"));

    w.goTo(w.grid1(), row, 1);
    DriverWindow::key(Qt::Key_Escape);
    QCOMPARE(w.grid1()->dataSource()->editRow(), -1);
    QCOMPARE(w.boxes.texts().size(), boxes + 1);
}

int main(int argc, char *argv[])
{
    // The real application object: exceptions that leave a handler go through its notify()
    // to the error box, as in the program.
    Application app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TstFaults test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_faults.moc"
