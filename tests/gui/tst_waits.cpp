// The window while a database call blocks it, and what a new user meets first: input that
// arrives during the wait is dropped, Esc cancels a login, a statement or a fetch (also
// against a server that no longer answers), a lost connection says so, the status labels
// keep the window's size, Enter connects, and the cursor's hot spot sits on its image.

#include "app/application.h"
#include "app/unit1.h"
#include "db/connection.h"
#include "db/driver.h"
#include "db/odbc/connection_string.h"
#include "db/query.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/test_server.h"
#include "ui/sql_cursor.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextStream>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#ifdef PROBE_HAVE_XFIXES
// tst_waits_x11.cpp: kept apart, since Xlib's macros clash with Qt's event names.
int runX11CursorChild();
#endif

using probetest::BoxAnswerer;
using probetest::component;
using probetest::part;

namespace {

using Clock = std::chrono::steady_clock;

// Posts input to the window from another thread while the GUI thread sits in a blocking
// call: the way clicks and keys queue up while the window waits.
class InputWhileBlocked
{
public:
    ~InputWhileBlocked() { join(); }

    /// A left click on the centre of w (or on point of it), after ms milliseconds.
    void click(int ms, QWidget *w, QPoint point = {})
    {
        const QPointF at = point.isNull() ? QPointF(w->rect().center()) : QPointF(point);
        const QPointF global = w->mapToGlobal(at);
        // Looked up here: the device is a QObject of the GUI thread.
        const QPointingDevice *mouse = QPointingDevice::primaryPointingDevice();
        later(ms, [w, at, global, mouse] {
            QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonPress, at, global,
                                                           Qt::LeftButton, Qt::LeftButton,
                                                           Qt::NoModifier, mouse));
            QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                           Qt::LeftButton, Qt::NoButton,
                                                           Qt::NoModifier, mouse));
        });
    }

    /// Esc on w after ms milliseconds; escAt() tells when it went.
    void escape(int ms, QWidget *w)
    {
        const QInputDevice *keyboard = QInputDevice::primaryKeyboard();
        later(ms, [this, w, keyboard] {
            escAt_ = Clock::now();
            for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
                QCoreApplication::postEvent(w,
                                            new QKeyEvent(type, Qt::Key_Escape, Qt::NoModifier, 0,
                                                          0, 0, QString(), false, 1, keyboard));
            }
        });
    }

    void join()
    {
        for (std::thread &t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
        threads_.clear();
    }

    Clock::time_point escAt() const { return escAt_; }

    /// Runs post on another thread after ms milliseconds; it may only post events.
    void later(int ms, std::function<void()> post)
    {
        threads_.emplace_back([ms, post = std::move(post)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            post();
        });
    }

private:
    std::vector<std::thread> threads_;
    Clock::time_point escAt_;
};

void fillTdsPage(const TForm1 &form, const TestServer &server, const QString &database)
{
    part<QTabWidget>(form, "pgConn")->setCurrentWidget(part(form, "tabTds"));
    part<QLineEdit>(form, "edTdsHost")->setText(server.host());
    part<QLineEdit>(form, "edTdsPort")->setText(QString::number(server.port()));
    part<QLineEdit>(form, "edTdsDb")->setText(database);
    part<QLineEdit>(form, "edTdsUsr")->setText(server.user());
    part<QLineEdit>(form, "edTdsPwd")->setText(server.password());
}

QString status(const TForm1 &form)
{
    return part<QLabel>(form, "lbTdsError")->text();
}

// The connection-string page with an ODBC string of the FreeTDS driver, to the server.
void fillAdoPage(const TForm1 &form, const TestServer &server, const QString &database)
{
    part<QTabWidget>(form, "pgConn")->setCurrentWidget(part(form, "tabAdo"));
    part<QRadioButton>(form, "rbAdoConn3")->setChecked(true);
    part<QLineEdit>(form, "edAdoConn3")
        ->setText(QStringLiteral("Driver=%1;Server=$SRV$;Port=%2;Database=$DB$;UID=$USR$;"
                                 "PWD=$PWD$;")
                      .arg(db::odbc::freeTdsDriver())
                      .arg(server.port()));
    part<QLineEdit>(form, "edAdoHost")->setText(server.host());
    part<QLineEdit>(form, "edAdoDb")->setText(database);
    part<QLineEdit>(form, "edAdoUsr")->setText(server.user());
    part<QLineEdit>(form, "edAdoPwd")->setText(server.password());
}

// Each login page by its driver: "tds" or "ado".
struct LoginPage
{
    QString driver;

    void fill(const TForm1 &form, const TestServer &server) const
    {
        if (driver == QLatin1String("ado")) {
            fillAdoPage(form, server, QStringLiteral("sample"));
        } else {
            fillTdsPage(form, server, QStringLiteral("sample"));
        }
    }
    QWidget *connectButton(const TForm1 &form) const
    {
        return part(form, driver == QLatin1String("ado") ? "btnAdoConn" : "btnTdsConn");
    }
    QString status(const TForm1 &form) const
    {
        return part<QLabel>(form, driver == QLatin1String("ado") ? "lbAdoError" : "lbTdsError")
            ->text();
    }
    /// The message of the last login: the connection-string page shows it under the
    /// string it used.
    QString message(const TForm1 &form) const
    {
        const QString text = status(form);
        if (driver != QLatin1String("ado")) {
            return text;
        }
        const qsizetype at = text.indexOf(QStringLiteral("\r\n"));
        return at < 0 ? QString() : text.mid(at + 2);
    }
    /// The status says the last login worked: "IO", or the string alone.
    bool loggedIn(const TForm1 &form) const
    {
        return component<db::Connection>(form, "conn")->connected() &&
               (driver == QLatin1String("ado") ? message(form).isEmpty()
                                               : status(form) == QLatin1String("IO"));
    }
};

void runSelect(const TForm1 &form, const QString &sql)
{
    part<QTabWidget>(form, "pgQuery")->setCurrentWidget(part(form, "TabSheet2"));
    part<QPlainTextEdit>(form, "Memo1")->setPlainText(sql);
    QTest::mouseClick(part(form, "btnRun"), Qt::LeftButton);
}

// Presses Esc from inside the window's wait: it stands between the driver and the window's
// own observer, and at the given turn of the wait posts Esc to the window, which the
// window's observer then reads as the user's key. The key lands while the call runs, never
// before it began nor after it ended.
class EscapeInsideWait : public db::WaitObserver
{
public:
    EscapeInsideWait(QWidget *window, int atTurn)
        : window_(window), inner_(db::waitObserver()), atTurn_(atTurn)
    {
        db::waitObserver() = this;
    }
    ~EscapeInsideWait() override { db::waitObserver() = inner_; }
    EscapeInsideWait(const EscapeInsideWait &) = delete;
    EscapeInsideWait &operator=(const EscapeInsideWait &) = delete;

    void callStarted() override { inner_->callStarted(); }
    void callEnded() override { inner_->callEnded(); }
    bool stillWaiting() override
    {
        if (++turns_ == atTurn_) {
            pressed_ = true;
            for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
                QCoreApplication::postEvent(window_,
                                            new QKeyEvent(type, Qt::Key_Escape, Qt::NoModifier));
            }
        }
        return inner_->stillWaiting();
    }

    bool pressed() const { return pressed_; }

private:
    QWidget *window_;
    db::WaitObserver *inner_;
    int atTurn_;
    int turns_ = 0;
    bool pressed_ = false;
};

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

class TstWaits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void queuedClicksDoNotActAgain();
    void queuedClicksDuringAnOdbcStatementDoNotActAgain();
    void paintsWhileItWaits();
    void escapeGivesControlBack_data();
    void escapeGivesControlBack();
    void escapeWhileManyMessagesArrive_data();
    void escapeWhileManyMessagesArrive();
    void lostConnectionIsNamed_data();
    void lostConnectionIsNamed();
    void longStatusKeepsTheWindow();
    void enterConnects_data();
    void enterConnects();
    void adoEnterPressesConnect_data();
    void adoEnterPressesConnect();
    void hotSpotOnTheImage_data();
    void hotSpotOnTheImage();
    void hotSpotOnX11_data();
    void hotSpotOnX11();
};

void TstWaits::initTestCase()
{
    if (TestServer::program().isEmpty()) {
        QSKIP("TDS_TEST_SERVER does not name the test server");
    }
}

void TstWaits::queuedClicksDoNotActAgain()
{
    TestServer server({QStringLiteral("--stall-login")});
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    fillTdsPage(form, server, QStringLiteral("sample"));
    auto *connectButton = part<QPushButton>(form, "btnTdsConn");
    auto *pages = part<QTabWidget>(form, "pgConn");
    QSignalSpy clicks(connectButton, &QPushButton::clicked);

    // Two impatient clicks on Connect and one on the "Ado" tab, then Esc.
    InputWhileBlocked input;
    input.click(300, connectButton);
    input.click(600, connectButton);
    input.click(900, pages->tabBar(), pages->tabBar()->tabRect(0).center());
    input.escape(1300, &form);
    QTest::mouseClick(connectButton, Qt::LeftButton);
    input.join();

    QCOMPARE(status(form), db::cancelTexts::login());
    // Whatever was queued had its turn by now; nothing of it may start another login.
    QElapsedTimer quiet;
    quiet.start();
    QTest::qWait(400);
    QVERIFY2(quiet.elapsed() < 1500, "a queued click started another login");
    QCOMPARE(clicks.count(), 1);
    QCOMPARE(pages->currentWidget(), part(form, "tabTds"));
    QCOMPARE(status(form), db::cancelTexts::login());
    QVERIFY(!sqlcursor::isSqlWait());
}

void TstWaits::queuedClicksDuringAnOdbcStatementDoNotActAgain()
{
    TestServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    fillAdoPage(form, server, QStringLiteral("sample"));
    QTest::mouseClick(part(form, "btnAdoConn"), Qt::LeftButton);
    auto *conn = component<db::Connection>(form, "conn");
    QVERIFY(conn->connected());

    part<QTabWidget>(form, "pgQuery")->setCurrentWidget(part(form, "TabSheet2"));
    part<QPlainTextEdit>(form, "Memo1")
        ->setPlainText(QStringLiteral("waitfor delay '00:00:02'\nselect 1 as one"));
    auto *run = part<QPushButton>(form, "btnRun");
    QSignalSpy clicks(run, &QPushButton::clicked);
    // The clicks that come while the ODBC call waits on its thread are dropped, not run
    // as the statement again once it returns.
    InputWhileBlocked input;
    input.click(500, run);
    input.click(900, run);
    QTest::mouseClick(run, Qt::LeftButton);
    input.join();
    QTest::qWait(300);
    QCOMPARE(clicks.count(), 1);
    QVERIFY(component<db::Query>(form, "query2")->isOpen());
    QVERIFY(!sqlcursor::isSqlWait());
}

namespace {

// Notes each paint of a widget: when, counted from start(), and the label's text then.
class PaintLog : public QObject
{
public:
    explicit PaintLog(QLabel *label) : label_(label)
    {
        label->installEventFilter(this);
        clock_.start();
    }
    struct Paint
    {
        qint64 atMs;
        QString text;
    };
    QList<Paint> paints;

    /// Forgets the paints so far and counts from now.
    void restart()
    {
        paints.clear();
        clock_.restart();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == label_ && event->type() == QEvent::Paint) {
            paints.append({clock_.elapsed(), label_->text()});
        }
        return false;
    }

private:
    QLabel *label_;
    QElapsedTimer clock_;
};

} // namespace

void TstWaits::paintsWhileItWaits()
{
    TestServer server({QStringLiteral("--stall-login")});
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    fillTdsPage(form, server, QStringLiteral("sample"));
    auto *label = part<QLabel>(form, "lbTdsError");
    PaintLog log(label);
    label->setText(QStringLiteral("an error from before"));
    // On screen before the click, however busy the machine (the window's own first paint
    // may come late): a paint of it still pending would otherwise be the first logged.
    QTRY_VERIFY(std::any_of(log.paints.cbegin(), log.paints.cend(), [](const PaintLog::Paint &p) {
        return p.text == QLatin1String("an error from before");
    }));
    QTest::qWait(50);
    log.restart();

    InputWhileBlocked input;
    // Halfway through the wait the label needs painting again (as after a change of the
    // style or a part of the window uncovered).
    input.later(600, [label] { QMetaObject::invokeMethod(label, "update", Qt::QueuedConnection); });
    input.escape(1200, &form);
    QTest::mouseClick(part(form, "btnTdsConn"), Qt::LeftButton);
    input.join();

    // The emptied label is on screen before the login blocks, not the old error...
    QVERIFY(!log.paints.isEmpty());
    QCOMPARE(log.paints.first().text, QString());
    QVERIFY2(log.paints.first().atMs < 300, qPrintable(QString::number(log.paints.first().atMs)));
    // ...and the window paints again when asked while the login still waits (after it
    // the label holds the cancel's text).
    bool paintedDuringWait = false;
    for (const PaintLog::Paint &paint : log.paints) {
        paintedDuringWait = paintedDuringWait || (paint.atMs >= 600 && paint.text.isEmpty());
    }
    QVERIFY(paintedDuringWait);
    QCOMPARE(label->text(), db::cancelTexts::login());
}

void TstWaits::escapeGivesControlBack_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QStringList>("serverArguments");
    QTest::addColumn<QString>("message");

    for (const char *driver : {"tds", "ado"}) {
        const QString name = QString::fromLatin1(driver);
        // The login is never answered: the login ends, the next one (to a server that
        // answers) works.
        QTest::addRow("%s stalled login", driver)
            << name << "login" << QStringList{QStringLiteral("--stall-login")}
            << db::cancelTexts::login();
        // A statement that runs long: its own box says it was cancelled.
        QTest::addRow("%s waitfor delay", driver)
            << name << "waitfor" << QStringList{}
            << QStringLiteral("SELECT Error: ") + db::cancelTexts::statement();
        // Rows that come slowly: the fetch stops, the default box says why.
        QTest::addRow("%s long fetch", driver)
            << name << "fetch" << QStringList{QStringLiteral("--delay-ms"), QStringLiteral("400")}
            << db::cancelTexts::statement();
        // A server that answers nothing, not even the cancel: the session is given up.
        QTest::addRow("%s stopped server", driver)
            << name << "stopped" << QStringList{}
            << QStringLiteral("SELECT Error: ") + db::cancelTexts::unanswered();
    }
}

void TstWaits::escapeGivesControlBack()
{
    QFETCH(QString, driver);
    QFETCH(QString, situation);
    QFETCH(QStringList, serverArguments);
    QFETCH(QString, message);

    TestServer server(serverArguments);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    const LoginPage page{driver};
    page.fill(form, server);
    BoxAnswerer boxes;
    InputWhileBlocked input;

    if (situation == QLatin1String("login")) {
        input.escape(700, &form);
        QTest::mouseClick(page.connectButton(form), Qt::LeftButton);
        const Clock::time_point returned = Clock::now();
        input.join();
        const double took = secondsBetween(input.escAt(), returned);
        qInfo("control back %.2f s after Esc", took);
        QVERIFY2(took > 0 && took < 3.0, qPrintable(QString::number(took)));
        QCOMPARE(page.message(form), message);
        QVERIFY(!part(form, "pgQuery")->isEnabled());
        QCOMPARE(boxes.seen().shown, 0);

        TestServer answering;
        QVERIFY2(answering.start(), qPrintable(answering.errorString()));
        page.fill(form, answering);
        QTest::mouseClick(page.connectButton(form), Qt::LeftButton);
        QVERIFY2(page.loggedIn(form), qPrintable(page.status(form)));
        QVERIFY(part(form, "pgQuery")->isEnabled());
        return;
    }

    QTest::mouseClick(page.connectButton(form), Qt::LeftButton);
    QVERIFY2(page.loggedIn(form), qPrintable(page.status(form)));

    Clock::time_point returned;
    if (situation == QLatin1String("waitfor")) {
        input.escape(700, &form);
        runSelect(form, QStringLiteral("waitfor delay '00:00:10'"));
        returned = Clock::now();
    } else if (situation == QLatin1String("fetch")) {
        part<QTabWidget>(form, "pgQuery")->setCurrentWidget(part(form, "tabTables"));
        QVERIFY(probetest::selectTable(form, QStringLiteral("big_table")));
        part<QSpinBox>(form, "SpinEdit1")->setValue(0);
        input.escape(600, &form);
        QTest::mouseClick(part(form, "btnTblShow"), Qt::LeftButton);
        returned = Clock::now();
    } else {
        QVERIFY(server.suspend());
        input.escape(700, &form);
        runSelect(form, QStringLiteral("select 1 as x"));
        returned = Clock::now();
        QVERIFY(server.resume());
    }
    input.join();
    // Esc came while the call blocked, and the window was back soon after.
    const double took = secondsBetween(input.escAt(), returned);
    qInfo("control back %.2f s after Esc", took);
    QVERIFY2(took > 0 && took < 3.0, qPrintable(QString::number(took)));
    QTRY_COMPARE(boxes.seen().shown, 1);
    QVERIFY2(boxes.seen().text.startsWith(message), qPrintable(boxes.seen().text));
    QVERIFY(!sqlcursor::isSqlWait());

    // The next action works: on the same session when the server acknowledged the cancel,
    // on a new one logged in silently when it did not.
    runSelect(form, QStringLiteral("select 1 as x"));
    QCOMPARE(boxes.seen().shown, 1);
    QCOMPARE(component<db::Query>(form, "query2")->isOpen(), true);
    QCOMPARE(part<QTableView>(form, "DBGrid2")->model()->rowCount(), 1);
    QVERIFY2(page.loggedIn(form), qPrintable(page.status(form)));
}

void TstWaits::escapeWhileManyMessagesArrive_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QStringList>("serverArguments");
    QTest::addColumn<int>("escAtTurn");
    QTest::addColumn<int>("errors");
    // DB-Library reads the messages as they come, slowly here so that the wait has turns;
    // the ODBC call thread is watched every 50 ms, and a second into the wait the driver
    // manager copies the driver's records. That copying is quadratic in the records and,
    // through the sanitizers' allocator, took longer than a test function may: there a
    // tenth of them still puts Esc in the middle of it. The crash itself showed in the
    // plain build, with ten thousand.
#ifdef __SANITIZE_ADDRESS__
    const int odbcErrors = 1000;
#else
    const int odbcErrors = 10000;
#endif
    QTest::newRow("tds") << QStringLiteral("tds")
                         << QStringList{QStringLiteral("--delay-ms"), QStringLiteral("1500")} << 1
                         << 10000;
    QTest::newRow("ado") << QStringLiteral("ado") << QStringList{} << 20 << odbcErrors;
}

// A reply that carries 10,000 errors keeps the client reading and copying messages for a
// while, and Esc comes in the middle of it: on the "Ado" page FreeTDS's driver once freed
// the records the driver manager was copying on the call thread, and the process died. The
// program lives, the box says the statement was cancelled in a bounded text, and the
// session runs the next statement.
void TstWaits::escapeWhileManyMessagesArrive()
{
    QFETCH(QString, driver);
    QFETCH(QStringList, serverArguments);
    QFETCH(int, escAtTurn);
    QFETCH(int, errors);
    TestServer server(serverArguments);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    const LoginPage page{driver};
    page.fill(form, server);
    QTest::mouseClick(page.connectButton(form), Qt::LeftButton);
    QVERIFY2(page.loggedIn(form), qPrintable(page.status(form)));
    BoxAnswerer boxes;
    {
        const EscapeInsideWait escape(&form, escAtTurn);
        runSelect(form, QStringLiteral("exec tds_raise_errors %1").arg(errors));
        QVERIFY(escape.pressed());
    }
    QTRY_COMPARE(boxes.seen().shown, 1);
    const QString text = boxes.seen().text;
    QVERIFY2(text.startsWith(QStringLiteral("SELECT Error: ")), qPrintable(text.left(300)));
    // Whatever the box says, it does not list ten thousand lines.
    QVERIFY2(text.count(QStringLiteral("\n")) <= 200, qPrintable(text.left(300)));
    QVERIFY(!sqlcursor::isSqlWait());

    runSelect(form, QStringLiteral("select 1 as x"));
    QCOMPARE(boxes.seen().shown, 1);
    QCOMPARE(component<db::Query>(form, "query2")->isOpen(), true);
    QCOMPARE(part<QTableView>(form, "DBGrid2")->model()->rowCount(), 1);
    QVERIFY2(page.loggedIn(form), qPrintable(page.status(form)));
}

void TstWaits::lostConnectionIsNamed_data()
{
    QTest::addColumn<QString>("driver");
    QTest::newRow("tds") << QStringLiteral("tds");
    QTest::newRow("ado") << QStringLiteral("ado");
}

void TstWaits::lostConnectionIsNamed()
{
    QFETCH(QString, driver);
    TestServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    const LoginPage page{driver};
    page.fill(form, server);
    QTest::mouseClick(page.connectButton(form), Qt::LeftButton);
    QVERIFY2(page.loggedIn(form), qPrintable(page.status(form)));
    BoxAnswerer boxes;
    server.stop();

    const QString lost = QStringLiteral("SELECT Error: ") + db::cancelTexts::lost();
    // However far the dead link had got when the statement went out, the user reads that
    // the connection is gone, and once it cannot be logged in again the window agrees.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        runSelect(form, QStringLiteral("select 1 as x"));
        QTRY_COMPARE(boxes.seen().shown, attempt);
        QVERIFY2(boxes.seen().text.startsWith(lost), qPrintable(boxes.seen().text));
        if (!part(form, "pgQuery")->isEnabled()) {
            break;
        }
    }
    QVERIFY(!part(form, "pgQuery")->isEnabled());
    QVERIFY2(page.message(form).startsWith(db::cancelTexts::lost()), qPrintable(page.status(form)));
    QVERIFY(!component<db::Connection>(form, "conn")->connected());
}

void TstWaits::longStatusKeepsTheWindow()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    part<QTabWidget>(form, "pgConn")->setCurrentWidget(part(form, "tabTds"));
    auto *label = part<QLabel>(form, "lbTdsError");
    auto *button = part<QPushButton>(form, "btnTdsConn");
    QTest::qWait(50);
    const QSize windowSize = form.size();
    // The label scrolls in a pane of its own, which keeps its place and size; the label
    // gives way to the pane's scroll bar when its text is taller than the pane.
    QWidget *pane = label->parentWidget()->parentWidget();
    const QRect paneAt(pane->mapTo(&form, QPoint(0, 0)), pane->size());
    const int labelWidth = label->width();
    const QPoint buttonAt = button->mapTo(&form, QPoint(0, 0));

    // A real failure 300 characters long and then some: a library name that is not there,
    // with markup and line breaks that must stay text.
    const QString name = QStringLiteral("<b>x</b>") + QString(292, u'y');
    part<QLineEdit>(form, "edTdsLib")->setText(name);
    part<QLineEdit>(form, "edTdsHost")->setText(QStringLiteral("127.0.0.1"));
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(label->text().contains(name));
    QVERIFY(label->text().size() > 300);
    QTest::qWait(50);

    QCOMPARE(form.size(), windowSize);
    QCOMPARE(QRect(pane->mapTo(&form, QPoint(0, 0)), pane->size()), paneAt);
    QVERIFY(label->width() <= labelWidth);
    QCOMPARE(button->mapTo(&form, QPoint(0, 0)), buttonAt);
    QVERIFY(label->geometry().right() <= label->parentWidget()->width());
    for (const char *labelName : {"lbTdsError", "lbAdoError"}) {
        auto *status = part<QLabel>(form, labelName);
        QCOMPARE(status->textFormat(), Qt::PlainText);
        QVERIFY(status->wordWrap());
        QVERIFY(status->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    }
    // Nothing runs off the edge, the long word included: no line is drawn into the
    // label's last column of pixels.
    QTest::qWait(50);
    const QImage image = label->grab().toImage();
    const int lastColumn = label->contentsRect().right();
    for (int y = 0; y < image.height(); ++y) {
        QVERIFY2(qGray(image.pixel(lastColumn, y)) >= 128,
                 qPrintable(QStringLiteral("ink at the right edge, line at y %1").arg(y)));
    }

    // And the window rests: laying the long text out once does not ask for the next paint
    // (it did from every paint, some twelve thousand a second, a processor kept busy).
    struct PaintCounter : QObject
    {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            paints += event->type() == QEvent::Paint ? 1 : 0;
            return false;
        }
    } counter;
    QTest::qWait(50);
    qApp->installEventFilter(&counter);
    QTest::qWait(300);
    qApp->removeEventFilter(&counter);
    QVERIFY2(counter.paints <= 2, qPrintable(QStringLiteral("%1 paints").arg(counter.paints)));

    // Selectable means copyable: the whole text can be selected as it stands.
    label->setSelection(0, int(label->text().size()));
    QVERIFY(label->selectedText().contains(name));
    QVERIFY(label->selectedText().startsWith(QStringLiteral("None of the dynamic libraries")));
}

void TstWaits::enterConnects_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<int>("key");
    for (const char *name :
         {"edTdsHost", "edTdsPort", "edTdsDb", "edTdsUsr", "edTdsPwd", "edTdsLib", "btnTdsConn"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1 Return").arg(QLatin1String(name))))
            << QString::fromLatin1(name) << int(Qt::Key_Return);
    }
    QTest::newRow("edTdsPwd keypad Enter") << "edTdsPwd" << int(Qt::Key_Enter);
    QTest::newRow("btnTdsConn keypad Enter") << "btnTdsConn" << int(Qt::Key_Enter);
}

void TstWaits::enterConnects()
{
    QFETCH(QString, widget);
    QFETCH(int, key);
    static TestServer server;
    if (server.port() == 0) {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
    }
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    fillTdsPage(form, server, QStringLiteral("sample"));
    QWidget *target = part(form, qPrintable(widget));
    target->setFocus(Qt::TabFocusReason);
    QVERIFY(target->hasFocus());
    const Qt::KeyboardModifiers modifiers =
        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(target, Qt::Key(key), modifiers);
    QCOMPARE(status(form), QStringLiteral("IO"));
    QVERIFY(component<db::Connection>(form, "conn")->connected());
}

void TstWaits::adoEnterPressesConnect_data()
{
    QTest::addColumn<QString>("widget");
    for (const char *name : {"edAdoHost", "edAdoDb", "edAdoUsr", "edAdoPwd", "edAdoConn1",
                             "edAdoConn2", "edAdoConn3", "btnAdoConn"}) {
        QTest::newRow(name) << QString::fromLatin1(name);
    }
}

void TstWaits::adoEnterPressesConnect()
{
    QFETCH(QString, widget);
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    auto *button = part<QPushButton>(form, "btnAdoConn");
    QSignalSpy clicks(button, &QPushButton::clicked);
    QWidget *target = part(form, qPrintable(widget));
    target->setFocus(Qt::TabFocusReason);
    QTest::keyClick(target, Qt::Key_Return);
    QCOMPARE(clicks.count(), 1);
    // Other keys still type.
    QTest::keyClick(target, Qt::Key_A);
    QCOMPARE(clicks.count(), 1);
}

void TstWaits::hotSpotOnTheImage_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<qreal>("ratio");
    for (const char *platform : {"xcb", "offscreen", "windows", "wayland"}) {
        for (qreal ratio : {1.0, 1.5, 2.0}) {
            QTest::newRow(
                qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(platform)).arg(ratio)))
                << QString::fromLatin1(platform) << ratio;
        }
    }
}

void TstWaits::hotSpotOnTheImage()
{
    QFETCH(QString, platform);
    QFETCH(qreal, ratio);
    const QImage image = sqlcursor::imageFor(ratio);
    QCOMPARE(image.width(), qRound(32 * ratio));
    const QPoint given = sqlcursor::hotSpotFor(platform, ratio);
    // Where the platform puts the hot spot in the image: X11 takes the point as image
    // pixels, the others scale it with the image.
    const QPoint inImage = platform == QLatin1String("xcb")
                               ? given
                               : QPoint(qRound(given.x() * ratio), qRound(given.y() * ratio));
    // The neck of the hourglass, at (16, 10) of the 32-pixel design, whatever the scale.
    QCOMPARE(inImage, QPoint(qRound(16 * ratio), qRound(10 * ratio)));
    QVERIFY(image.rect().contains(inImage));
    QVERIFY2(image.pixelColor(inImage).alpha() > 0, "the hot spot is off the drawing");
}

void TstWaits::hotSpotOnX11_data()
{
    QTest::addColumn<QString>("scale");
    QTest::newRow("1") << "1";
    QTest::newRow("1.5") << "1.5";
    QTest::newRow("2") << "2";
}

// The cursor as the X server holds it, read back in a child on a virtual X screen at
// each scale: the image's pixel under the hot spot is the neck of the hourglass.
void TstWaits::hotSpotOnX11()
{
#ifndef PROBE_HAVE_XFIXES
    QSKIP("built without XFixes");
#else
    QFETCH(QString, scale);
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfb.isEmpty()) {
        QSKIP("no xvfb-run");
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PROBE_TST_WAITS_CHILD"), QStringLiteral("x11-cursor"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(xvfb, {QStringLiteral("-a"), QStringLiteral("-s"),
                       QStringLiteral("-screen 0 1280x1024x24"),
                       QCoreApplication::applicationFilePath()});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
    QTextStream in(child.readAllStandardOutput());
    int width = 0;
    int xhot = 0;
    int yhot = 0;
    int alpha = 0;
    in >> width >> xhot >> yhot >> alpha;
    const qreal ratio = scale.toDouble();
    QCOMPARE(width, qRound(32 * ratio));
    QCOMPARE(QPoint(xhot, yhot), QPoint(qRound(16 * ratio), qRound(10 * ratio)));
    QVERIFY(alpha > 0);
#endif
}

int main(int argc, char *argv[])
{
    // The real application object: what Show lets through reaches its default error box.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    Application app(argc, argv);
#ifdef PROBE_HAVE_XFIXES
    if (qEnvironmentVariable("PROBE_TST_WAITS_CHILD") == QLatin1String("x11-cursor")) {
        return runX11CursorChild();
    }
#endif
    TstWaits test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_waits.moc"
