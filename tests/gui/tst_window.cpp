// The main window on the real TForm1: start state, defaults, layout, tab order, enable
// rules, the default error box and the SQL-wait cursor.

#include "app/application.h"
#include "app/unit1.h"
#include "db/connection.h"
#include "db/db_error.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/test_server.h"
#include "ui/error_report.h"
#include "ui/sql_cursor.h"

#include <QAbstractButton>
#include <QCursor>
#include <QFile>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QSplitterHandle>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QTimer>
#include <functional>
#include <stdexcept>
#include <utility>

namespace {

// The test binary runs itself as a child for what must happen in a process of its own:
// the error box's Abort, and the cursor at other device pixel ratios.
const char *const childModeVar = "PROBE_TST_WINDOW_CHILD";
// Names the environment variable that carries the path of a marker file to the child process. The
// child writes "closed" to that file when its window receives a close event. The parent only
// checks whether the file exists, so an Abort that ends the process before any close event leaves
// no file behind.
const char *const markerVar = "PROBE_TST_WINDOW_MARKER";

// The text edAdoConn1 must show at start. Its $SRV$, $DB$, $USR$ and $PWD$ placeholders are the
// same strings that Label9, Label13, Label10 and Label11 show beside the login fields in
// defaults_data.
const QString adoTemplate1 = QStringLiteral(
    "Provider=MSOLEDBSQL.1;Data Source=$SRV$;Initial Catalog=$DB$;User ID=$USR$;PWD=$PWD$;");

using probetest::currentTableRow;
using probetest::part;
using probetest::selectedTables;
using probetest::selectTableRow;
using probetest::setTableNames;
using probetest::tableList;
using probetest::tableNames;
using probetest::tableRowRect;

// Reads what a widget shows, for the defaults rows. A plain-text edit keeps its contents in its
// document, so it is read with toPlainText. Labels, line edits and buttons are read through their
// "text" property. A widget without that property yields an invalid QVariant, whose toString is an
// empty QString.
QString shownText(const QWidget *w)
{
    if (const auto *memo = qobject_cast<const QPlainTextEdit *>(w)) {
        return memo->toPlainText();
    }
    return w->property("text").toString();
}

// Receives the events the error box tests post or send and runs what the row asks for.
class Handler : public QObject
{
public:
    // Runs once for each QEvent::User that reaches this object, and must be set before such an
    // event arrives. Anything it throws leaves event() and travels up through the event delivery,
    // which is the path the error box tests exercise.
    std::function<void()> action;

protected:
    // Only QEvent::User runs the action. It returns true only if the action returns normally. When
    // the action throws, the exception escapes here. errorBox then expects sendEvent to come back
    // false, after the application's notify has shown and answered the box.
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User) {
            action();
            return true;
        }
        // Every other event type, such as timers or deferred deletes, gets QObject's default
        // handling.
        return QObject::event(e);
    }
};

// What an error box showed, read while it was open.
struct BoxSeen
{
    // Becomes true only when a BoxAnswerer has found a visible box and copied its state. Tests
    // check it before trusting the other fields.
    bool shown = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The set of standard buttons the box had. errorBox expects exactly Ok and Abort.
    QMessageBox::StandardButtons buttons;
    // Compares button pointers, so it is true only when the default button is the very Ok button
    // of the box.
    bool okIsDefault = false;
    bool okIsEscape = false;
    Qt::TextFormat format = Qt::AutoText;
    // The box's detailed text. It stays empty for short messages; long ones move the full list
    // here, up to ui::boxDetailsChars.
    QString details;
    // The box size at the moment it was read. longMessagesKeepTheBoxOnScreen compares its height
    // with the screen's available height.
    QSize size;
};

// Returns the first visible QMessageBox among the top-level widgets, or nullptr when none is open.
// Hidden boxes are skipped, so a box that has just been answered and closed is no longer found.
// BoxAnswerer and the tests use this both to find a box and to confirm it has gone.
QMessageBox *visibleBox()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w); box != nullptr && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

// Waits for the next error box, records it and answers it. Runs from a timer, so it works
// inside the box's own event loop.
class BoxAnswerer : public QObject
{
public:
    // Starts polling at once, every 10 ms. The timer fires only while an event loop runs, for
    // example the modal loop a box opens for itself, so the answer comes from inside that loop.
    // The answerer holds a reference to seen, so seen must outlive it.
    BoxAnswerer(BoxSeen &seen, std::function<void(QMessageBox *)> answer)
        : seen_(seen), answer_(std::move(answer))
    {
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }

private:
    // Does nothing until a box is visible. It then stops the timer first, so each answerer records
    // and answers exactly one box. A test that expects a second box creates a second answerer.
    // Every field is copied before answer_ runs, because answering closes the box.
    void poll()
    {
        QMessageBox *box = visibleBox();
        if (box == nullptr) {
            return;
        }
        // Without this stop, the next tick could find the same box again, or a follow-up question,
        // and answer it a second time.
        timer_.stop();
        seen_.shown = true;
        seen_.title = box->windowTitle();
        seen_.text = box->text();
        seen_.icon = box->icon();
        seen_.buttons = box->standardButtons();
        seen_.okIsDefault = box->defaultButton() == box->button(QMessageBox::Ok);
        seen_.okIsEscape = box->escapeButton() == box->button(QMessageBox::Ok);
        seen_.format = box->textFormat();
        seen_.details = box->detailedText();
        seen_.size = box->size();
        // The answer may click a button, send a key or close the box. Each of these ends the box's
        // modal loop, and control returns to whoever raised the box.
        answer_(box);
    }

    BoxSeen &seen_;
    std::function<void(QMessageBox *)> answer_;
    QTimer timer_;
};

// Clicks the box's Ok button. button() returns nullptr for a box that has no Ok button, so this is
// only handed to boxes expected to offer Ok.
void clickOk(QMessageBox *box)
{
    box->button(QMessageBox::Ok)->click();
}

// Walks up from the focus widget to the nearest named part the row talks about; a page
// control's tab bar counts as the page control.
QString focusName(const QStringList &names)
{
    // Climbs from the focus widget through its parents and returns the first object name found in
    // names. A tab widget's tab bar is its child, so focus on the tab bar reports the tab widget's
    // name. Focus inside a spin box's line edit reports the spin box.
    for (QWidget *w = QApplication::focusWidget(); w != nullptr; w = w->parentWidget()) {
        if (names.contains(w->objectName())) {
            return w->objectName();
        }
    }
    const QWidget *w = QApplication::focusWidget();
    return w == nullptr ? QStringLiteral("<none>")
                        : QStringLiteral("<%1 %2>").arg(
                              QString::fromLatin1(w->metaObject()->className()), w->objectName());
}

// --- child process modes -------------------------------------------------------------

// A form whose handler lets an exception through; the box is answered with the button the
// parent asked for. The marker file is written when the window's close event arrives.
int runErrorBoxChild(const QString &answer)
{
    // Runs in a child process started by abortEndsProcess. answer is "abort", "abort-no" or "ok",
    // taken from the mode after its "box-" prefix.
    TForm1 form;
    const QString marker = qEnvironmentVariable(markerVar);
    // Event filter on the form that writes the marker file on QEvent::Close. It returns false, so
    // the close still reaches the form and goes ahead.
    struct CloseSpy : QObject
    {
        QString marker;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Close) {
                QFile f(marker);
                if (f.open(QIODevice::WriteOnly)) {
                    f.write("closed");
                }
            }
            return false;
        }
    } spy;
    spy.marker = marker;
    form.installEventFilter(&spy);
    form.show();

    Handler handler;
    // This throw reaches the application's notify, which shows the error box that the answerer
    // below then handles.
    handler.action = [] { throw std::runtime_error("child handler failed"); };
    BoxSeen seen;
    BoxAnswerer answerer(seen, [&](QMessageBox *box) {
        // Both "abort" and "abort-no" start with "abort"; only the exact string "abort" confirms
        // the question.
        if (answer.startsWith(QLatin1String("abort"))) {
            // Abort asks once more before it ends the program: Yes confirms, No goes back.
            const bool confirm = answer == QLatin1String("abort");
            // The question appears only after Abort is clicked, inside a new modal loop. It is
            // answered by this second poller, which is owned by the form and started before the
            // click.
            auto *again = new QTimer(&form);
            QObject::connect(again, &QTimer::timeout, &form, [again, confirm, &form] {
                QMessageBox *question = visibleBox();
                // While the error box is still the visible one, it has no Yes button. The poller
                // keeps waiting until the Yes/No question is up.
                if (question == nullptr || question->button(QMessageBox::Yes) == nullptr) {
                    return;
                }
                again->stop();
                // Yes is expected to end the program with EXIT_FAILURE and no close event. No goes
                // back to the window.
                question->button(confirm ? QMessageBox::Yes : QMessageBox::No)->click();
                if (!confirm) {
                    // After No, the window is closed 50 ms later. That close event writes the
                    // marker and ends exec with exit code 0.
                    QTimer::singleShot(50, &form, &QWidget::close);
                }
            });
            // Must start before the click below. The click opens the question's modal loop, and no
            // code after the click runs until that loop ends.
            again->start(10);
            box->button(QMessageBox::Abort)->click();
        } else {
            clickOk(box);
            // The OK path also closes the window shortly after the box has gone. The process then
            // exits 0 with the marker written.
            QTimer::singleShot(50, &form, &QWidget::close);
        }
    });
    // Posted rather than sent, so the throw happens inside exec and through the real event
    // delivery.
    QCoreApplication::postEvent(&handler, new QEvent(QEvent::User));
    // The value exec returns becomes the child's exit code, which abortEndsProcess compares with
    // its data row.
    return QApplication::exec();
}

// Runs in a child process under the QT_SCALE_FACTOR the parent chose. It sets the SQL-wait cursor
// and prints one line describing the cursor's image, for cursorImagePerPixelRatio to parse.
int runCursorChild()
{
    sqlcursor::setSqlWait();
    const QCursor *cursor = QGuiApplication::overrideCursor();
    // Without an override cursor the child exits with code 2, which fails the parent's exit code
    // check.
    if (cursor == nullptr) {
        return 2;
    }
    const QPixmap pixmap = cursor->pixmap();
    // Conversion to ARGB32 makes pixelColor report each pixel's real alpha, whatever format the
    // pixmap came in.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    int opaqueBlack = 0;
    int opaqueWhite = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Only fully opaque pixels count. Lightness runs from 0 to 255; below 40 counts as
            // black and above 215 as white. Semi-transparent pixels and mid greys, such as
            // anti-aliased edges, fall in neither count.
            if (c.alpha() == 255 && c.lightness() < 40) {
                ++opaqueBlack;
            } else if (c.alpha() == 255 && c.lightness() > 215) {
                ++opaqueWhite;
            }
        }
    }
    // The output alternates a label word and a value. The parent reads it with >> in exactly this
    // order, so adding or moving a field means changing both sides.
    QTextStream(stdout) << "screen " << QGuiApplication::primaryScreen()->devicePixelRatio()
                        << " pixmap " << pixmap.width() << 'x' << pixmap.height() << " ratio "
                        << pixmap.devicePixelRatio() << " hotspot " << cursor->hotSpot().x() << ','
                        << cursor->hotSpot().y() << " black " << opaqueBlack << " white "
                        << opaqueWhite << " sqlwait " << (sqlcursor::isSqlWait() ? 1 : 0) << '\n';
    return 0;
}

// The defaults, -1 and CrashExit, remain when the child timed out. A killed child therefore fails
// both the status and the exit code checks.
struct ChildResult
{
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString out;
};

// Starts this same test binary with no arguments. main sees the mode in childModeVar and runs the
// matching child function instead of the tests.
ChildResult runChild(const QString &mode, const QProcessEnvironment &extra = {})
{
    QProcess child;
    // The child inherits this process's environment and always runs on the offscreen platform. The
    // extra entries are inserted last, so they override anything with the same key.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(childModeVar), mode);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const QString &key : extra.keys()) {
        env.insert(key, extra.value(key));
    }
    child.setProcessEnvironment(env);
    // The child's stderr goes straight to ours, so its warnings show in the test log; only stdout
    // is captured into out.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {});
    ChildResult result;
    // Waits up to 30 seconds. A child that hangs, for example on a box nobody answers, is killed
    // and reported through the default result.
    if (!child.waitForFinished(30000)) {
        child.kill();
        child.waitForFinished();
        return result;
    }
    result.exitCode = child.exitCode();
    result.status = child.exitStatus();
    // stdout is read only after the child has finished, so out holds the whole line the cursor
    // child printed.
    result.out = QString::fromUtf8(child.readAllStandardOutput());
    return result;
}

} // namespace

// QTest runs these private slots in the order they are declared. cleanup runs after each test
// function, and after each data row of a data-driven test.
class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void startState();
    void designCaptionBeforeShow();
    void defaults_data();
    void defaults();
    void pages();
    void controlKinds();
    void fixedSizes_data();
    void fixedSizes();
    void placesOnThePages_data();
    void placesOnThePages();
    void tablesTopRowIsLevel();
    void fieldsStretchWithWindow();
    void splitter();
    void passwordEcho();
    void fonts();
    void radioGroupIsExclusive();
    void tabOrder_data();
    void tabOrder();
    void tabFromRadioButtons();
    void focusLeavesDisabledShow();

    void selectingTableEnablesShow();
    void tableListKeys_data();
    void tableListKeys();
    void tableListNeverEdits();
    void tableListOfManyNames();
    void connectionEventsSwitchPages();
    void showWhileDisconnected();
    void pageChangeResetsCursor();
    void adoConnectWithEmptyFieldsFailsInTheLabel();
    void loginThroughTheWindow();

    void errorBox_data();
    void errorBox();
    void errorBoxAnswers_data();
    void errorBoxAnswers();
    void longMessagesKeepTheBoxOnScreen_data();
    void longMessagesKeepTheBoxOnScreen();
    void longLoginFailureCanBeReadWhole_data();
    void longLoginFailureCanBeReadWhole();
    void exceptionFromButtonClick();
    void uncaughtExceptionKeepsCursor_data();
    void uncaughtExceptionKeepsCursor();
    void abortEndsProcess_data();
    void abortEndsProcess();

    void cursorIsNeverStacked();
    void cursorDefaultPopsEverything();
    void cursorReplacesForeignOverride();
    void cursorImagePerPixelRatio_data();
    void cursorImagePerPixelRatio();
};

// A failing check ends a test function early, perhaps with the SQL-wait or a foreign override
// cursor still set. Resetting it here keeps that cursor from leaking into the next test.
void TestWindow::cleanup()
{
    sqlcursor::setDefault();
}

// Checks the window as it first appears: caption, geometry, the first pages selected, the query
// side disabled, both connect buttons on, and no connection or wait cursor.
void TestWindow::startState()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    QCOMPARE(form.windowTitle(), QStringLiteral("Test mit MsSQL"));
    QCOMPARE(form.size(), QSize(1016, 582));
    QCOMPARE(form.pos(), QPoint(328, 121));

    QCOMPARE(part<QTabWidget>(form, "pgConn")->currentWidget(), part(form, "tabAdo"));
    QCOMPARE(part<QTabWidget>(form, "pgQuery")->currentWidget(), part(form, "tabTables"));
    QVERIFY(!part(form, "pgQuery")->isEnabled());
    QVERIFY(!part(form, "DBGrid1")->isEnabled());
    QVERIFY(!part(form, "Memo1")->isEnabled());
    QVERIFY(part(form, "pgConn")->isEnabled());
    QVERIFY(part(form, "btnAdoConn")->isEnabled());
    QVERIFY(part(form, "btnTdsConn")->isEnabled());
    QVERIFY(!part(form, "btnTblShow")->isEnabled());
    QCOMPARE(part<QLabel>(form, "Label8")->text(), QString());
    QCOMPARE(tableNames(form), QStringList());
    // The connection is found by its object name "conn" among the form's children; it must report
    // not connected before any login.
    QVERIFY(!form.findChild<db::Connection *>(QStringLiteral("conn"))->connected());
    QVERIFY(!sqlcursor::isSqlWait());
}

void TestWindow::designCaptionBeforeShow()
{
    // The caption is the form's; only showing the window empties it.
    TForm1 form;
    // Before the first show, the label still carries its design text "Label8".
    QCOMPARE(part<QLabel>(form, "Label8")->text(), QStringLiteral("Label8"));
    form.show();
    QCOMPARE(part<QLabel>(form, "Label8")->text(), QString());
    // Text set while shown is cleared again by the next show. So every show empties the caption,
    // not only the first.
    part<QLabel>(form, "Label8")->setText(QStringLiteral("3 rows"));
    form.hide();
    form.show();
    QCOMPARE(part<QLabel>(form, "Label8")->text(), QString());
}

// One row per widget, keyed by object name: the text that widget must show right after the form is
// shown. The row name doubles as the data tag.
void TestWindow::defaults_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");

    const QList<std::pair<const char *, QString>> rows = {
        {"Label1", QStringLiteral("Host")},
        {"edAdoHost", QString()},
        {"Label9", QStringLiteral("$SRV$")},
        {"Label2", QStringLiteral("Database")},
        {"edAdoDb", QString()},
        {"Label13", QStringLiteral("$DB$")},
        {"Label3", QStringLiteral("Username")},
        {"edAdoUsr", QString()},
        {"Label10", QStringLiteral("$USR$")},
        {"Label4", QStringLiteral("Password")},
        {"edAdoPwd", QString()},
        {"Label11", QStringLiteral("$PWD$")},
        {"Label12", QStringLiteral("Verbindung")},
        {"rbAdoConn1", QString()},
        {"edAdoConn1", adoTemplate1},
        {"edAdoConn2", QStringLiteral("Dsn=kirpo")},
        {"edAdoConn3", QString()},
        {"btnAdoConn", QStringLiteral("Connect")},
        {"lbAdoError", QStringLiteral("....")},
        {"Label14", QStringLiteral("Host")},
        {"edTdsHost", QString()},
        {"Label15", QStringLiteral("Port")},
        {"edTdsPort", QStringLiteral("1433")},
        {"Label16", QStringLiteral("Database")},
        {"edTdsDb", QString()},
        {"Label18", QStringLiteral("Username")},
        {"edTdsUsr", QString()},
        {"Label20", QStringLiteral("Password")},
        {"edTdsPwd", QString()},
        {"Label22", QStringLiteral("DLL")},
        {"edTdsLib", QStringLiteral("libsybdb.so.5")},
        {"btnTdsConn", QStringLiteral("Connect")},
        {"lbTdsError", QStringLiteral("....")},
        {"Label5", QStringLiteral("Select table:")},
        {"Label6", QStringLiteral("Limit")},
        {"Label7", QStringLiteral("0 - no limit")},
        {"btnTblShow", QStringLiteral("Show")},
        {"Memo1", QStringLiteral("select getdate()")},
        {"btnRun", QStringLiteral("Run SELECT")},
        {"btnUpdate", QStringLiteral("Run UPDATE/INSERT/DELETE")},
        {"Label8", QString()},
    };
    // The tag is the const char* name itself; the name column holds the same string as a QString,
    // for findChild.
    for (const auto &[name, text] : rows) {
        QTest::newRow(name) << QString::fromLatin1(name) << text;
    }
}

// The form is shown first, because showing changes some texts; Label8, for one, is only emptied on
// show. findChild searches recursively, so widgets nested in pages and scroll areas are found.
void TestWindow::defaults()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    TForm1 form;
    form.show();
    const auto *w = form.findChild<QWidget *>(name);
    QVERIFY(w != nullptr);
    QCOMPARE(shownText(w), text);
}

// Checks the order, object names and captions of both tab widgets' pages; index 0 of each is the
// page that startState expects to be current.
void TestWindow::pages()
{
    TForm1 form;
    const auto *pgConn = part<QTabWidget>(form, "pgConn");
    const auto *pgQuery = part<QTabWidget>(form, "pgQuery");
    QCOMPARE(pgConn->count(), 2);
    QCOMPARE(pgConn->widget(0)->objectName(), QStringLiteral("tabAdo"));
    QCOMPARE(pgConn->tabText(0), QStringLiteral("Ado"));
    QCOMPARE(pgConn->widget(1)->objectName(), QStringLiteral("tabTds"));
    QCOMPARE(pgConn->tabText(1), QStringLiteral("FreeTDS"));
    QCOMPARE(pgQuery->count(), 2);
    QCOMPARE(pgQuery->widget(0)->objectName(), QStringLiteral("tabTables"));
    QCOMPARE(pgQuery->tabText(0), QStringLiteral("Tables"));
    QCOMPARE(pgQuery->widget(1)->objectName(), QStringLiteral("TabSheet2"));
    QCOMPARE(pgQuery->tabText(1), QStringLiteral("Query"));
}

void TestWindow::controlKinds()
{
    TForm1 form;
    const auto *spin = part<QSpinBox>(form, "SpinEdit1");
    QCOMPARE(spin->minimum(), 0);
    QCOMPARE(spin->maximum(), 999999);
    QCOMPARE(spin->value(), 10);

    for (const char *grid : {"DBGrid1", "DBGrid2"}) {
        const auto *view = part<QTableView>(form, grid);
        // isVisibleTo(view) checks whether the header would be visible when the view is, so the
        // check works on a form that is never shown.
        QVERIFY2(!view->verticalHeader()->isVisibleTo(view), grid);
        QVERIFY2(view->horizontalHeader()->isVisibleTo(view), grid);
    }

    const auto *memo = part<QPlainTextEdit>(form, "Memo1");
    QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(memo->blockCount(), 1);
    QVERIFY(memo->tabChangesFocus());

    // A list box: one name picked at a time, and a name is never edited in place.
    const QListView *list = tableList(form);
    QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(list->viewMode(), QListView::ListMode);
    // The connection is a child of the form, so it is destroyed together with the form.
    QCOMPARE(form.findChild<db::Connection *>(QStringLiteral("conn"))->parent(), &form);
}

// Expected sizes of fixed-size widgets after layout; -1 in a column means that dimension is not
// checked, because it stretches.
void TestWindow::fixedSizes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");

    QTest::newRow("btnAdoConn") << "btnAdoConn" << 73 << 25;
    QTest::newRow("btnTdsConn") << "btnTdsConn" << 73 << 25;
    QTest::newRow("btnTblShow") << "btnTblShow" << 75 << 25;
    QTest::newRow("btnRun") << "btnRun" << 112 << 25;
    QTest::newRow("btnUpdate") << "btnUpdate" << 184 << 25;
    QTest::newRow("SpinEdit1") << "SpinEdit1" << 82 << -1;
    QTest::newRow("lstTable") << "lstTable" << 130 << -1;
    QTest::newRow("Memo1") << "Memo1" << -1 << 115;
    QTest::newRow("pgConn") << "pgConn" << 1016 << 261;
}

void TestWindow::fixedSizes()
{
    QFETCH(QString, name);
    QFETCH(int, width);
    QFETCH(int, height);
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The pages lay out when first shown.
    part<QTabWidget>(form, "pgQuery")->setCurrentIndex(1);
    // Showing the FreeTDS page once and going back lays out btnTdsConn while leaving pgConn on its
    // first page. pgQuery stays on Query, so Memo1 and the run buttons are laid out too.
    part<QTabWidget>(form, "pgConn")->setCurrentIndex(1);
    part<QTabWidget>(form, "pgConn")->setCurrentIndex(0);
    const QWidget *w = form.findChild<QWidget *>(name);
    QVERIFY(w != nullptr);
    // The negative sentinels from the data rows skip a dimension; a width or height of 0 would
    // still be compared.
    if (width >= 0) {
        QCOMPARE(w->width(), width);
    }
    if (height >= 0) {
        QCOMPARE(w->height(), height);
    }
}

void TestWindow::placesOnThePages_data()
{
    // name, the widget it is placed against ("" for its page), the expected x, and how its
    // top relates to the other widget: below (with a gap), level (same top), or -1 to skip.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("x");
    QTest::addColumn<QString>("above");
    QTest::addColumn<int>("gap");

    // An empty "above" means the gap is the y coordinate inside the page itself: edAdoHost sits at
    // y 10.
    QTest::newRow("edAdoHost") << "edAdoHost" << 80 << "" << 10;
    QTest::newRow("edAdoDb") << "edAdoDb" << 80 << "edAdoHost" << 3;
    QTest::newRow("edAdoUsr") << "edAdoUsr" << 80 << "edAdoDb" << 3;
    QTest::newRow("edAdoPwd") << "edAdoPwd" << 80 << "edAdoUsr" << 3;
    QTest::newRow("edAdoConn1") << "edAdoConn1" << 107 << "edAdoPwd" << 3;
    QTest::newRow("edAdoConn2") << "edAdoConn2" << 107 << "edAdoConn1" << 3;
    QTest::newRow("edAdoConn3") << "edAdoConn3" << 107 << "edAdoConn2" << 3;
    QTest::newRow("rbAdoConn1") << "rbAdoConn1" << 80 << "" << -1;
    QTest::newRow("rbAdoConn3") << "rbAdoConn3" << 80 << "" << -1;
    QTest::newRow("btnAdoConn") << "btnAdoConn" << 80 << "edAdoConn3" << 3;
    QTest::newRow("edTdsHost") << "edTdsHost" << 80 << "" << 10;
    QTest::newRow("edTdsPort") << "edTdsPort" << 80 << "edTdsHost" << 3;
    // edTdsDb is measured against edTdsHost rather than the port field, 30 pixels below the host
    // field's bottom.
    QTest::newRow("edTdsDb") << "edTdsDb" << 80 << "edTdsHost" << 30;
    QTest::newRow("edTdsUsr") << "edTdsUsr" << 80 << "edTdsDb" << 3;
    QTest::newRow("edTdsPwd") << "edTdsPwd" << 80 << "edTdsUsr" << 3;
    QTest::newRow("edTdsLib") << "edTdsLib" << 80 << "edTdsPwd" << 3;
    QTest::newRow("btnTdsConn") << "btnTdsConn" << 80 << "edTdsLib" << 3;
    // A gap of -1 checks only x, for the row of controls that tablesTopRowIsLevel aligns by their
    // centres instead.
    QTest::newRow("Label5") << "Label5" << 8 << "" << -1;
    QTest::newRow("Label6") << "Label6" << 108 << "" << -1;
    QTest::newRow("SpinEdit1") << "SpinEdit1" << 140 << "" << -1;
    QTest::newRow("Label7") << "Label7" << 228 << "" << -1;
    QTest::newRow("btnTblShow") << "btnTblShow" << 324 << "" << -1;
    // 8 below Label5, which the form puts at y 12, 15 high.
    QTest::newRow("lstTable") << "lstTable" << 4 << "" << 35;
    // DBGrid1 shares lstTable's top at y 35, to the right of the 130-pixel list.
    QTest::newRow("DBGrid1") << "DBGrid1" << 138 << "" << 35;
    QTest::newRow("Memo1") << "Memo1" << 0 << "" << 0;
    // Placed 8 below Memo1, which is 115 high at y 0, so btnRun's y is 0 + 115 + 8 = 123.
    QTest::newRow("btnRun") << "btnRun" << 8 << "Memo1" << 8;
    QTest::newRow("btnUpdate") << "btnUpdate" << 136 << "Memo1" << 8;
    QTest::newRow("Label8") << "Label8" << 352 << "Memo1" << 8;
    QTest::newRow("DBGrid2") << "DBGrid2" << 4 << "btnRun" << 8;
}

// Checks each widget's x, and its y either inside its page or below another widget. The y
// coordinates are those within the parent, so both widgets of a row must share a parent.
void TestWindow::placesOnThePages()
{
    QFETCH(QString, name);
    QFETCH(int, x);
    QFETCH(QString, above);
    QFETCH(int, gap);
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    for (auto *tabs : form.findChildren<QTabWidget *>()) {
        // Each tab widget shows every page once, from the last page back to index 0. Every page is
        // then laid out, and each tab widget ends on its first page.
        for (int i = tabs->count() - 1; i >= 0; --i) {
            tabs->setCurrentIndex(i);
        }
    }
    const QWidget *w = form.findChild<QWidget *>(name);
    QVERIFY(w != nullptr);
    QCOMPARE(w->x(), x);
    if (gap < 0) {
        return;
    }
    if (above.isEmpty()) {
        QCOMPARE(w->y(), gap);
    } else {
        const QWidget *a = form.findChild<QWidget *>(above);
        // The top is the other widget's bottom edge plus the gap. For example edAdoDb's y equals
        // edAdoHost's y plus its height plus 3.
        QCOMPARE(w->y(), a->y() + a->height() + gap);
    }
}

// The controls in the Tables page's top row must have their vertical centres within 1 pixel of the
// Show button's centre. Label5 must end more than 4 pixels above the list.
void TestWindow::tablesTopRowIsLevel()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const int middle = part(form, "btnTblShow")->geometry().center().y();
    for (const char *name : {"Label5", "Label6", "SpinEdit1", "Label7"}) {
        QVERIFY2(qAbs(part(form, name)->geometry().center().y() - middle) <= 1, name);
    }
    QVERIFY(part(form, "Label5")->geometry().bottom() < part(form, "lstTable")->y() - 4);
}

void TestWindow::fieldsStretchWithWindow()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *pgConn = part<QTabWidget>(form, "pgConn");
    auto *pgQuery = part<QTabWidget>(form, "pgQuery");

    // The design size, one larger size and one smaller size. Each must give the same margins, so
    // the layout stretches rather than keeping fixed coordinates.
    for (const QSize size : {QSize(1016, 582), QSize(1300, 760), QSize(900, 520)}) {
        form.resize(size);
        // Flipping each tab widget to its other page and back makes the hidden pages lay out at
        // the new size.
        pgConn->setCurrentIndex(1);
        pgConn->setCurrentIndex(0);
        pgQuery->setCurrentIndex(1);
        pgQuery->setCurrentIndex(0);
        // A zero wait still processes pending events, so the layout requests posted by the resize
        // and the page switches are applied before the geometry is read.
        QTest::qWait(0);
        const QString at = QStringLiteral("at %1x%2").arg(size.width()).arg(size.height());

        // The splitter keeps pgConn's height; pgQuery takes what the window grows by.
        QCOMPARE(pgConn->height(), 261);
        QCOMPARE(pgQuery->geometry().bottom(), form.height() - 1);

        const QWidget *tabTds = part(form, "tabTds");
        for (const char *name : {"edTdsHost", "edTdsPort", "edTdsDb", "edTdsLib"}) {
            const QWidget *ed = part(form, name);
            // geometry().right() is width minus 1, so a right edge at page width minus 17 leaves a
            // 16-pixel margin to the page's border.
            QVERIFY2(ed->geometry().right() == tabTds->width() - 17, qPrintable(at + name));
        }

        const QWidget *tabAdo = part(form, "tabAdo");
        const QWidget *host = part(form, "edAdoHost");
        const QWidget *srv = part(form, "Label9");
        // right() + 1 is the first pixel past the host field, so Label9 starts exactly 16 pixels
        // to its right.
        QCOMPARE(srv->x(), host->geometry().right() + 1 + 16);
        QVERIFY2(tabAdo->width() - 1 - srv->geometry().right() >= 16, qPrintable(at));
        for (const char *name :
             {"edAdoDb", "edAdoUsr", "edAdoPwd", "edAdoConn1", "edAdoConn2", "edAdoConn3"}) {
            QCOMPARE(part(form, name)->geometry().right(), host->geometry().right());
        }
        for (const char *name : {"Label13", "Label10", "Label11"}) {
            QCOMPARE(part(form, name)->x(), srv->x());
        }
        const QWidget *btnAdo = part(form, "btnAdoConn");
        const QWidget *lbAdo = part(form, "lbAdoError");
        // The labels sit in scroll areas of their own: placed in their page's coordinates.
        const auto onPage = [](const QWidget *w, const QWidget *sibling) {
            return w->mapTo(w->window(), QPoint(0, 0)) -
                   sibling->parentWidget()->mapTo(sibling->window(), QPoint(0, 0));
        };
        // The error label starts 8 pixels right of the connect button. It is mapped through the
        // window so that both positions are in the button's page coordinates.
        QCOMPARE(onPage(lbAdo, btnAdo).x(), btnAdo->geometry().right() + 1 + 8);
        QCOMPARE(onPage(lbAdo, btnAdo).y(), btnAdo->y());
        const QWidget *btnTds = part(form, "btnTdsConn");
        const QWidget *lbTds = part(form, "lbTdsError");
        QCOMPARE(onPage(lbTds, btnTds).x(), btnTds->geometry().right() + 1 + 8);
        // On the FreeTDS page the error label sits 3 pixels lower than the button's top; on the
        // Ado page it is level with the button.
        QCOMPARE(onPage(lbTds, btnTds).y(), btnTds->y() + 3);

        // The grids and the list reach their pages' borders, 4 pixels in.
        const QWidget *tables = part(form, "tabTables");
        const QWidget *list = part(form, "lstTable");
        const QWidget *grid1 = part(form, "DBGrid1");
        // The bottom edge is 4 pixels inside the page: bottom() = height - 1 - 4.
        QCOMPARE(list->geometry().bottom(), tables->height() - 1 - 4);
        QCOMPARE(grid1->geometry().bottom(), tables->height() - 1 - 4);
        QCOMPARE(grid1->geometry().right(), tables->width() - 1 - 4);
        const QWidget *query = part(form, "TabSheet2");
        const QWidget *grid2 = part(form, "DBGrid2");
        QCOMPARE(grid2->geometry().bottom(), query->height() - 1 - 4);
        QCOMPARE(grid2->geometry().right(), query->width() - 1 - 4);
        // Memo1 spans the full width of the Query page, with no margin.
        QCOMPARE(part(form, "Memo1")->width(), query->width());
    }
}

void TestWindow::splitter()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *splitter = part<QSplitter>(form, "Splitter1");
    QCOMPARE(splitter->orientation(), Qt::Vertical);
    // The handle is 5 pixels thick. It sits right under pgConn, so its y equals pgConn's height of
    // 261.
    QCOMPARE(splitter->handleWidth(), 5);
    QCOMPARE(splitter->count(), 2);
    QCOMPARE(splitter->widget(0), part(form, "pgConn"));
    QCOMPARE(splitter->widget(1), part(form, "pgQuery"));
    QCOMPARE(splitter->handle(1)->cursor().shape(), Qt::SplitVCursor);
    QCOMPARE(splitter->handle(1)->height(), 5);
    QCOMPARE(splitter->handle(1)->y(), 261);

    // Dragging the handle resizes pgConn; pgQuery keeps the rest.
    splitter->setSizes({300, splitter->height() - 300 - 5});
    // pgConn gets 300, and pgQuery starts after the 5-pixel handle, at 300 + 5 = 305.
    QCOMPARE(part(form, "pgConn")->height(), 300);
    QCOMPARE(part(form, "pgQuery")->y(), 305);
}

void TestWindow::passwordEcho()
{
    TForm1 form;
    form.show();
    for (const char *name : {"edAdoPwd", "edTdsPwd"}) {
        auto *ed = part<QLineEdit>(form, name);
        QCOMPARE(ed->echoMode(), QLineEdit::Password);
        ed->setText(QStringLiteral("s3cret"));
        // The display masks every character while text() still returns the real password. Six
        // characters give six asterisks.
        QCOMPARE(ed->displayText(), QStringLiteral("******"));
        QCOMPARE(ed->text(), QStringLiteral("s3cret"));
    }
    for (const char *name : {"edAdoHost", "edAdoUsr", "edTdsUsr", "edTdsLib", "edAdoConn1"}) {
        // Only the two password fields mask their input; the other line edits echo normally.
        QCOMPARE(part<QLineEdit>(form, name)->echoMode(), QLineEdit::Normal);
    }
}

void TestWindow::fonts()
{
    TForm1 form;
    const QFont memoFont = part(form, "Memo1")->font();
    QCOMPARE(memoFont.family(), QStringLiteral("Courier"));
    QCOMPARE(memoFont.styleHint(), QFont::Monospace);
    // QFontInfo reports the font actually matched on this system. So this checks that a
    // fixed-pitch font was found, not only that one was asked for.
    QVERIFY(QFontInfo(memoFont).fixedPitch());

    const auto *label7 = part<QLabel>(form, "Label7");
    QVERIFY(label7->font().italic());
    // The Active colour group's window text of Label7 must be the grey RGB 128,128,128.
    QCOMPARE(label7->palette().color(QPalette::Active, QPalette::WindowText),
             QColor(128, 128, 128));
    // The grey is Label7's own, not the page's.
    QVERIFY(!part(form, "Label6")->font().italic());
    QVERIFY(part(form, "Label6")->palette().color(QPalette::Active, QPalette::WindowText) !=
            QColor(128, 128, 128));
}

void TestWindow::radioGroupIsExclusive()
{
    TForm1 form;
    form.show();
    auto *rb1 = part<QRadioButton>(form, "rbAdoConn1");
    auto *rb2 = part<QRadioButton>(form, "rbAdoConn2");
    auto *rb3 = part<QRadioButton>(form, "rbAdoConn3");
    // rbAdoConn1 is checked at start, so the first connection-string template is the one chosen.
    QVERIFY(rb1->isChecked());
    QVERIFY(!rb2->isChecked());
    QVERIFY(!rb3->isChecked());

    QTest::mouseClick(rb2, Qt::LeftButton);
    QVERIFY(!rb1->isChecked() && rb2->isChecked() && !rb3->isChecked());
    QTest::mouseClick(rb3, Qt::LeftButton);
    QVERIFY(!rb1->isChecked() && !rb2->isChecked() && rb3->isChecked());
    // Clicking the checked one keeps it: one template is always chosen.
    QTest::mouseClick(rb3, Qt::LeftButton);
    QVERIFY(!rb1->isChecked() && !rb2->isChecked() && rb3->isChecked());
    QTest::mouseClick(rb1, Qt::LeftButton);
    QVERIFY(rb1->isChecked() && !rb2->isChecked() && !rb3->isChecked());
}

void TestWindow::tabOrder_data()
{
    // keys: where repeated Tab presses go, starting with the focus on the first entry;
    // Shift+Tab goes the same way back.
    QTest::addColumn<int>("connPage");
    // connPage and queryPage are the indexes each tab widget is switched to before the focus walk
    // starts.
    QTest::addColumn<int>("queryPage");
    QTest::addColumn<QStringList>("keys");

    // The window: pgQuery before pgConn, so Tab leaves the last control of pgQuery's page for
    // pgConn, and the last control of pgConn's page for pgQuery.
    QTest::newRow("window, Query to Ado")
        << 0 << 1 << QStringList{"btnUpdate", "pgConn", "edAdoHost"};
    // From the FreeTDS page, Tab leaves btnTdsConn for pgQuery's tab bar, and then reaches
    // DBGrid1, the first stop on the Tables page.
    QTest::newRow("window, FreeTDS to Tables")
        << 1 << 0 << QStringList{"edTdsLib", "btnTdsConn", "pgQuery", "DBGrid1"};
    // The login pages in reading order, top to bottom (regression: in the order the form
    // stored, the port went into Database and the password into the DLL field). Of the radio
    // buttons only rbAdoConn1 is a tab stop.
    QTest::newRow("Ado page") << 0 << 0 << QStringList{"edAdoHost",  "edAdoDb",    "edAdoUsr",
                                                       "edAdoPwd",   "rbAdoConn1", "edAdoConn1",
                                                       "edAdoConn2", "edAdoConn3", "btnAdoConn"};
    QTest::newRow("FreeTDS page") << 1 << 0
                                  << QStringList{"edTdsHost", "edTdsPort", "edTdsDb",   "edTdsUsr",
                                                 "edTdsPwd",  "edTdsLib",  "btnTdsConn"};
    QTest::newRow("Tables page") << 0 << 0
                                 << QStringList{"DBGrid1", "SpinEdit1", "btnTblShow", "lstTable"};
    // Memo1 has tabChangesFocus set, which controlKinds checks, so Tab leaves the memo instead of
    // inserting a tab character.
    const QStringList queryPage{"Memo1", "btnRun", "DBGrid2", "btnUpdate"};
    QTest::newRow("Query page") << 0 << 1 << queryPage;
}

void TestWindow::tabOrder()
{
    QFETCH(int, connPage);
    QFETCH(int, queryPage);
    QFETCH(QStringList, keys);

    TForm1 form;
    form.show();
    // Keyboard focus and Tab handling need the window to be active, not just exposed.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // Everything the keys visit must be able to take focus.
    part(form, "pgQuery")->setEnabled(true);
    part(form, "btnTblShow")->setEnabled(true);
    part<QTabWidget>(form, "pgConn")->setCurrentIndex(connPage);
    part<QTabWidget>(form, "pgQuery")->setCurrentIndex(queryPage);

    // The walk starts with the focus on the first name in the row; focusName reports where it
    // actually landed.
    part(form, qPrintable(keys.first()))->setFocus(Qt::OtherFocusReason);
    QStringList forward{focusName(keys)};
    for (qsizetype i = 1; i < keys.size(); ++i) {
        // Each key goes to whatever widget holds the focus at that moment, as a real key press
        // would.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        forward << focusName(keys);
    }
    QCOMPARE(forward, keys);

    // Shift+Tab walks back from the last widget reached. Each step is prepended, so the list
    // rebuilds in forward order. For keys a, b, c the list grows from [c] to [b, c] to [a, b, c],
    // and must then equal keys.
    QStringList back{focusName(keys)};
    for (qsizetype i = 1; i < keys.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        back.prepend(focusName(keys));
    }
    QCOMPARE(back, keys);
}

void TestWindow::tabFromRadioButtons()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // Lists which of the three radio buttons currently accept focus by Tab, as shown by the
    // TabFocus bit of their focus policy.
    const auto tabStops = [&form] {
        QStringList stops;
        for (const char *name : {"rbAdoConn1", "rbAdoConn2", "rbAdoConn3"}) {
            if (part(form, name)->focusPolicy() & Qt::TabFocus) {
                stops << QString::fromLatin1(name);
            }
        }
        return stops;
    };
    QCOMPARE(tabStops(), QStringList{"rbAdoConn1"});

    // As on the platform, the checked button of the group is its tab stop.
    QTest::mouseClick(part(form, "rbAdoConn3"), Qt::LeftButton);
    QCOMPARE(tabStops(), QStringList{"rbAdoConn3"});
    part(form, "edAdoConn2")->setFocus();
    // From edAdoConn2, Tab reaches the checked rbAdoConn3, the group's only tab stop, and then
    // edAdoConn3.
    const QStringList keys{"edAdoConn2", "rbAdoConn3", "edAdoConn3"};
    QStringList visited{focusName(keys)};
    for (int i = 1; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << focusName(keys);
    }
    QCOMPARE(visited, keys);

    // A click gives a radio button the focus; Tab goes on from its place in the order, to
    // the template beside it.
    QTest::mouseClick(part(form, "rbAdoConn2"), Qt::LeftButton);
    // A mouse click focuses a radio button even when it was not the group's tab stop.
    QCOMPARE(QApplication::focusWidget(), part(form, "rbAdoConn2"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Tab continues from rbAdoConn2's own place in the order, which is next to its template field
    // edAdoConn2.
    QCOMPARE(QApplication::focusWidget(), part(form, "edAdoConn2"));
}

void TestWindow::focusLeavesDisabledShow()
{
    // Disconnecting while "Show" has the focus must not leave the focus on a dead control.
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    auto *conn = form.findChild<db::Connection *>(QStringLiteral("conn"));
    // Emitting the connection's signal directly enables the query side without a server.
    emit conn->afterConnect();
    setTableNames(form, {QStringLiteral("Customers")});
    selectTableRow(form, 0);
    part(form, "btnTblShow")->setFocus();
    QCOMPARE(QApplication::focusWidget(), part(form, "btnTblShow"));
    emit conn->afterDisconnect();
    // Either nothing holds the focus, or the focus moved to a widget that is still enabled.
    QVERIFY(QApplication::focusWidget() == nullptr || QApplication::focusWidget()->isEnabled());
}

void TestWindow::selectingTableEnablesShow()
{
    TForm1 form;
    form.show();
    auto *conn = form.findChild<db::Connection *>(QStringLiteral("conn"));
    emit conn->afterConnect();
    QListView *list = tableList(form);
    auto *show = part(form, "btnTblShow");
    setTableNames(form, {QStringLiteral("Customers"), QStringLiteral("orders")});
    // Filling the list selects nothing, so Show stays off until a name is picked.
    QVERIFY(!show->isEnabled());

    selectTableRow(form, 1);
    QVERIFY(show->isEnabled());
    list->clearSelection();
    QVERIFY(!show->isEnabled());
    // The click goes to the list's viewport, at the centre of row 0 in viewport coordinates.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, tableRowRect(form, 0).center());
    QVERIFY(show->isEnabled());
    QCOMPARE(selectedTables(form), QStringList{QStringLiteral("Customers")});
    // Refilling the list leaves nothing selected.
    setTableNames(form, {QStringLiteral("Customers"), QStringLiteral("orders")});
    QVERIFY(!show->isEnabled());
    QCOMPARE(selectedTables(form), QStringList());
    QCOMPARE(currentTableRow(form), -1);
}

void TestWindow::tableListKeys_data()
{
    // From the row current at the start (-1: none), the text typed and then the key
    // pressed (0: none) pick the name selected at the end.
    QTest::addColumn<int>("startRow");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("selected");

    // The names are Customers, Order_Lines, orders and zeta, at rows 0 to 3. Typing is matched
    // without regard to case, so "ORDERS" selects "orders"; "ORDER_" would fail at the underscore
    // for Order_Lines.
    QTest::newRow("typed name in another case") << -1 << "ORDERS" << 0 << "orders";
    QTest::newRow("typed first letter") << -1 << "z" << 0 << "zeta";
    QTest::newRow("typing wraps round to the top") << 3 << "c" << 0 << "Customers";
    // No name starts with "q", so the selection stays on Order_Lines, the row that was current.
    QTest::newRow("typed text no name starts with") << 1 << "q" << 0 << "Order_Lines";
    QTest::newRow("Down") << 0 << "" << int(Qt::Key_Down) << "Order_Lines";
    QTest::newRow("Up") << 2 << "" << int(Qt::Key_Up) << "Order_Lines";
    QTest::newRow("End") << 0 << "" << int(Qt::Key_End) << "zeta";
    QTest::newRow("Home") << 3 << "" << int(Qt::Key_Home) << "Customers";
    // "o" finds Order_Lines, at row 1, and Down moves to orders, at row 2.
    QTest::newRow("typed, then Down") << -1 << "o" << int(Qt::Key_Down) << "orders";
}

void TestWindow::tableListKeys()
{
    QFETCH(int, startRow);
    QFETCH(QString, typed);
    QFETCH(int, key);
    QFETCH(QString, selected);

    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    emit form.findChild<db::Connection *>(QStringLiteral("conn"))->afterConnect();
    setTableNames(form, {QStringLiteral("Customers"), QStringLiteral("Order_Lines"),
                         QStringLiteral("orders"), QStringLiteral("zeta")});
    QListView *list = tableList(form);
    list->setFocus();
    // A start row of -1 leaves no row current, as the data comment describes.
    selectTableRow(form, startRow);

    if (!typed.isEmpty()) {
        QTest::keyClicks(list, typed);
    }
    if (key != 0) {
        QTest::keyClick(list, Qt::Key(key));
    }
    QCOMPARE(selectedTables(form), QStringList{selected});
    // The current row and the selection agree: the selected name is the one at the current row.
    QCOMPARE(tableNames(form).at(currentTableRow(form)), selected);
    QVERIFY(part(form, "btnTblShow")->isEnabled());
}

void TestWindow::tableListNeverEdits()
{
    // A name is the table's: double-click, F2 and typing pick names and change none.
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    emit form.findChild<db::Connection *>(QStringLiteral("conn"))->afterConnect();
    const QStringList names{QStringLiteral("Customers"), QStringLiteral("orders")};
    setTableNames(form, names);
    QListView *list = tableList(form);
    list->setFocus();

    // A double-click on row 1 selects "orders" without opening an editor. F2 and "x" then search
    // and change no name.
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, tableRowRect(form, 1).center());
    QTest::keyClick(list, Qt::Key_F2);
    QTest::keyClicks(list, QStringLiteral("x"));
    // Enter shows the table, as Show does, when a session is open: this window has none.
    QTest::keyClick(list, Qt::Key_Return);
    // Runs any events queued by the keys, such as a deferred editor, before checking that none
    // appeared.
    QApplication::processEvents();

    // No line edit took the focus and none exists inside the list, so no name was opened for
    // editing.
    QCOMPARE(qobject_cast<QLineEdit *>(QApplication::focusWidget()), nullptr);
    QCOMPARE(list->findChildren<QLineEdit *>(), QList<QLineEdit *>());
    QCOMPARE(tableNames(form), names);
    QCOMPARE(selectedTables(form), QStringList{QStringLiteral("orders")});
}

void TestWindow::tableListOfManyNames()
{
    // A database of a hundred thousand tables: every name is in the list and reachable
    // by the keys at once, the last one drawn where the user sees it.
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    emit form.findChild<db::Connection *>(QStringLiteral("conn"))->afterConnect();
    QStringList names;
    for (int i = 0; i < 100000; ++i) {
        // Names t00000 to t99999, zero-padded to five digits, so their order as text matches their
        // numbers.
        names << QStringLiteral("t%1").arg(i, 5, 10, QLatin1Char('0'));
    }
    setTableNames(form, names);
    QListView *list = tableList(form);
    list->setFocus();

    QTest::keyClick(list, Qt::Key_End);
    QCOMPARE(currentTableRow(form), 99999);
    QCOMPARE(selectedTables(form), QStringList{QStringLiteral("t99999")});
    // Checked twice: once right after the key, and again after pending events. That proves a later
    // layout pass does not scroll row 99999 out of view.
    QVERIFY(list->viewport()->rect().contains(tableRowRect(form, 99999)));
    QApplication::processEvents();
    QVERIFY(list->viewport()->rect().contains(tableRowRect(form, 99999)));

    // Typing "t5" selects the first name that begins with it, t50000, and scrolls that row into
    // view.
    QTest::keyClicks(list, QStringLiteral("t5"));
    QCOMPARE(selectedTables(form), QStringList{QStringLiteral("t50000")});
    QVERIFY(list->viewport()->rect().contains(tableRowRect(form, 50000)));
    // Searching changed no names: the list still holds all 100,000 names in their order.
    QCOMPARE(tableNames(form), names);
}

void TestWindow::connectionEventsSwitchPages()
{
    TForm1 form;
    form.show();
    auto *conn = form.findChild<db::Connection *>(QStringLiteral("conn"));
    auto *pgQuery = part(form, "pgQuery");
    auto *show = part(form, "btnTblShow");

    emit conn->afterConnect();
    QVERIFY(pgQuery->isEnabled());
    // A connect enables the query side, including the Query page's grid.
    QVERIFY(part(form, "DBGrid2")->isEnabled());
    setTableNames(form, {QStringLiteral("Customers")});
    selectTableRow(form, 0);
    QVERIFY(show->isEnabled());

    // A disconnect disables Show even though the name stays selected.
    emit conn->afterDisconnect();
    QVERIFY(!pgQuery->isEnabled());
    QVERIFY(!show->isEnabled());
    QCOMPARE(selectedTables(form), QStringList{QStringLiteral("Customers")});

    emit conn->afterConnect();
    QVERIFY(pgQuery->isEnabled());
    // After a reconnect the names are still listed, yet Show stays off until a name is picked
    // again.
    QVERIFY(!show->isEnabled());
    QCOMPARE(tableNames(form), QStringList{QStringLiteral("Customers")});
}

void TestWindow::showWhileDisconnected()
{
    TForm1 form;
    form.show();
    auto *conn = form.findChild<db::Connection *>(QStringLiteral("conn"));
    // Whatever the pages say, showing the window sets them from the connection.
    emit conn->afterConnect();
    // The pages are set out of step with the connection on purpose, so the show must correct both.
    part(form, "btnAdoConn")->setEnabled(false);
    form.hide();
    form.show();
    QVERIFY(!part(form, "pgQuery")->isEnabled());
    QVERIFY(part(form, "btnAdoConn")->isEnabled());
}

void TestWindow::pageChangeResetsCursor()
{
    TForm1 form;
    form.show();
    auto *pgConn = part<QTabWidget>(form, "pgConn");
    // Switches to the FreeTDS page and then back to Ado. Each switch must clear the SQL-wait
    // cursor and leave no override cursor at all.
    for (int page : {1, 0}) {
        sqlcursor::setSqlWait();
        pgConn->setCurrentIndex(page);
        QVERIFY(!sqlcursor::isSqlWait());
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
        // A page change while disconnected leaves the query side disabled.
        QVERIFY(!part(form, "pgQuery")->isEnabled());
    }
}

void TestWindow::adoConnectWithEmptyFieldsFailsInTheLabel()
{
    // The slot hands the "Ado" page to the connection-string login: with the fields empty
    // the first template names no server, and the failure goes to the label, not a box.
    TForm1 form;
    form.show();
    auto *button = part<QPushButton>(form, "btnAdoConn");
    QVERIFY(button->isEnabled());
    // The click runs synchronously. The label can be read right after it, and no box should be
    // open.
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(visibleBox() == nullptr);
    QCOMPARE(part<QLabel>(form, "Label8")->text(), QString());
    const QString text = part<QLabel>(form, "lbAdoError")->text();
    // The label text has CRLF-separated lines. The first line is the template with the empty
    // fields filled in, and the second line carries the failure text.
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    QCOMPARE(lines.first(), QStringLiteral("Provider=MSOLEDBSQL.1;Data Source=;Initial Catalog=;"
                                           "User ID=;PWD=$PWD$;"));
    QVERIFY(lines.size() >= 2 && !lines[1].isEmpty());
    QVERIFY(!sqlcursor::isSqlWait());
}

void TestWindow::loginThroughTheWindow()
{
    // The slots hand the real widgets to the connection steps: one login against the test
    // server, then the page switch that closes it.
    TestServer server;
    // On failure, the test server's own error text is printed.
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *pgConn = part<QTabWidget>(form, "pgConn");
    auto *conn = form.findChild<db::Connection *>(QStringLiteral("conn"));
    pgConn->setCurrentWidget(part(form, "tabTds"));
    part<QLineEdit>(form, "edTdsHost")->setText(server.host());
    part<QLineEdit>(form, "edTdsPort")->setText(QString::number(server.port()));
    part<QLineEdit>(form, "edTdsDb")->setText(QStringLiteral("sample"));
    part<QLineEdit>(form, "edTdsUsr")->setText(server.user());
    part<QLineEdit>(form, "edTdsPwd")->setText(server.password());

    QTest::mouseClick(part(form, "btnTdsConn"), Qt::LeftButton);
    // On success the FreeTDS label reads "IO". When it reads anything else, the server's log is
    // added to the failure message.
    QVERIFY2(part<QLabel>(form, "lbTdsError")->text() == QLatin1String("IO"),
             qPrintable(part<QLabel>(form, "lbTdsError")->text() + '\n' + server.serverLog()));
    QVERIFY(conn->connected());
    QVERIFY(part(form, "pgQuery")->isEnabled());
    QVERIFY(!tableNames(form).isEmpty());
    // Filling the list after login selects no name, so Show stays disabled.
    QCOMPARE(selectedTables(form), QStringList());
    QVERIFY(!part(form, "btnTblShow")->isEnabled());
    QVERIFY(!sqlcursor::isSqlWait());

    selectTableRow(form, 0);
    QVERIFY(part(form, "btnTblShow")->isEnabled());

    // Shown again while connected: the Ado login's button stays off, the pages on.
    form.hide();
    form.show();
    // While connected, a new show keeps the Ado connect button disabled and the query side
    // enabled.
    QVERIFY(!part(form, "btnAdoConn")->isEnabled());
    QVERIFY(part(form, "pgQuery")->isEnabled());

    const QStringList names = tableNames(form);
    // The cursor is set first, so the check after the switch proves the page change cleared it.
    sqlcursor::setSqlWait();
    pgConn->setCurrentWidget(part(form, "tabAdo"));
    QVERIFY(!conn->connected());
    QVERIFY(!part(form, "pgQuery")->isEnabled());
    QVERIFY(!part(form, "btnTblShow")->isEnabled());
    QVERIFY(!sqlcursor::isSqlWait());
    // Disconnecting by the page switch leaves the table names in the list.
    QCOMPARE(tableNames(form), names);
}

void TestWindow::errorBox_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");

    // Kind codes: 0 throws a std::runtime_error, 1 throws a db::DbError and 2 throws an int.
    // errorBox's switch uses the same numbers.
    enum { StdException, DatabaseError, NotAnException };
    // shown is the message with a closing period added only when it lacks one. "Division by zero"
    // becomes "Division by zero.", while "Invalid object name 'x'." stays as it is.
    QTest::newRow("std::runtime_error") << int(StdException) << "Division by zero"
                                        << "Division by zero.";
    QTest::newRow("DbError") << int(DatabaseError) << "Invalid object name 'x'."
                             << "Invalid object name 'x'.";
    QTest::newRow("DbError outside Latin-1")
        << int(DatabaseError) << QStringLiteral("Таблица «Заказы» 表 🙂")
        << QStringLiteral("Таблица «Заказы» 表 🙂.");
    // The box uses plain text, so markup appears literally, with the period after it.
    QTest::newRow("markup stays text") << int(DatabaseError) << "<b>bold</b>"
                                       << "<b>bold</b>.";
    // A thrown non-exception type has no message; the box shows the fixed text "Unknown
    // exception.".
    QTest::newRow("not a std::exception") << int(NotAnException) << ""
                                          << "Unknown exception.";
}

void TestWindow::errorBox()
{
    QFETCH(int, kind);
    QFETCH(QString, message);
    QFETCH(QString, shown);

    TForm1 form;
    form.show();
    Handler handler;
    handler.action = [&] {
        switch (kind) {
        case 0:
            throw std::runtime_error(message.toStdString());
        case 1:
            throw db::DbError(db::ErrorKind::Server, message);
        default:
            // An int is not derived from std::exception, so this row takes the unknown exception
            // path.
            throw 42;
        }
    };
    BoxSeen seen;
    BoxAnswerer answerer(seen, clickOk);
    QEvent event(QEvent::User);
    // sendEvent delivers synchronously. The box is shown and answered inside this call, before it
    // returns false.
    QVERIFY(!QCoreApplication::sendEvent(&handler, &event));

    QVERIFY(seen.shown);
    // chopped(1) drops the period from shown. errorBoxText must add it back and produce the same
    // text the box showed. For example, "Division by zero" must turn into a text beginning
    // "Division by zero.".
    QCOMPARE(seen.text, ui::errorBoxText(shown.chopped(1)));
    QVERIFY(seen.text.startsWith(shown + QStringLiteral("\r\n\r\n")));
    // The box title is the test binary's name, the same value ui::applicationTitle returns.
    QCOMPARE(seen.title, QStringLiteral("tst_window"));
    QCOMPARE(seen.title, ui::applicationTitle());
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.buttons, QMessageBox::Ok | QMessageBox::Abort);
    QVERIFY(seen.okIsDefault);
    QVERIFY(seen.okIsEscape);
    QCOMPARE(seen.format, Qt::PlainText);
    // Once OK is clicked, no box remains visible and the form is still shown.
    QVERIFY(visibleBox() == nullptr);
    QVERIFY(form.isVisible());
}

void TestWindow::longMessagesKeepTheBoxOnScreen_data()
{
    // A reply of ten thousand errors made a box 32,767 pixels tall, its buttons off the
    // screen; a hundred thousand froze the window while the box laid them out.
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("lineLength");
    QTest::addColumn<bool>("statementBox");
    // Rows give the number of error lines and each line's length. statementBox routes the text
    // through ui::showMessage with a "SELECT Error: " prefix instead of the error box.
    QTest::newRow("1,000 errors, error box") << 1000 << 60 << false;
    QTest::newRow("10,000 errors, error box") << 10000 << 60 << false;
    QTest::newRow("100,000 errors, error box") << 100000 << 60 << false;
    QTest::newRow("10,000 errors, statement box") << 10000 << 60 << true;
    QTest::newRow("one line of 200,000 characters") << 1 << 200000 << false;
    QTest::newRow("a few lines stay whole") << 5 << 60 << false;
}

void TestWindow::longMessagesKeepTheBoxOnScreen()
{
    QFETCH(int, lines);
    QFETCH(int, lineLength);
    QFETCH(bool, statementBox);

    QStringList list;
    for (int i = 1; i <= lines; ++i) {
        // Each line is its head padded with 'x' to lineLength. For i = 1 the head "Msg 50000,
        // error 1: " is 20 characters, followed by 40 x's. A head longer than lineLength gets no
        // padding, because of the max with 0.
        const QString head = QStringLiteral("Msg 50000, error %1: ").arg(i);
        list << head + QString(std::max<qsizetype>(0, lineLength - head.size()), u'x');
    }
    const QString message = list.join(QStringLiteral("\r\n"));

    TForm1 form;
    form.show();
    BoxSeen seen;
    // Answers with OK, as clickOk does.
    BoxAnswerer answerer(seen, [](QMessageBox *box) { box->button(QMessageBox::Ok)->click(); });
    if (statementBox) {
        ui::showMessage(QStringLiteral("SELECT Error: ") + message);
    } else {
        ui::showErrorBox(message);
    }
    QVERIFY(seen.shown);
    const QRect screen = form.screen()->availableGeometry();
    // The box must fit the screen's available height; on failure its actual height is printed.
    QVERIFY2(seen.size.height() <= screen.height(),
             qPrintable(QString::number(seen.size.height())));
    QVERIFY(seen.text.startsWith(statementBox ? QStringLiteral("SELECT Error: Msg 50000, error 1: ")
                                              : QStringLiteral("Msg 50000, error 1: ")));
    // Only the error box ends with the Abort hint; the statement box has no such line.
    if (!statementBox) {
        QVERIFY(seen.text.endsWith(QStringLiteral("Press Abort to kill the program.")));
    }
    // Five short lines are shown whole in the text, with nothing in the details.
    if (lines <= 5 && lineLength < 1000) {
        QVERIFY(seen.details.isEmpty());
        QVERIFY(seen.text.contains(list.last()));
        return;
    }
    // The first lines, how many more, and the whole list (up to its bound) in the details.
    QVERIFY2(seen.text.contains(QStringLiteral("more line(s)")), qPrintable(seen.text.left(3000)));
    // The text stays under 4000 characters, however many lines the message had.
    QVERIFY(seen.text.size() < 4000);
    QVERIFY(seen.details.startsWith(statementBox
                                        ? QStringLiteral("SELECT Error: Msg 50000, error 1: ")
                                        : QStringLiteral("Msg 50000, error 1: ")));
    QVERIFY(seen.details.size() <= ui::boxDetailsChars + 200);
    if (lines > 1) {
        // Twenty lines are shown in the text. For 10,000 lines the text must therefore say "and
        // 9980 more line(s)".
        QVERIFY(seen.text.contains(QStringLiteral("and %1 more line(s)").arg(lines - 20)));
    }
    // A message shorter than the bound appears whole in the details. A longer one is cut: a line
    // about halfway through the bound must still be there, and the details must end with the count
    // of characters not shown.
    if (message.size() < ui::boxDetailsChars) {
        QVERIFY(seen.details.contains(list.last()));
    } else {
        QVERIFY(seen.details.contains(list.at(ui::boxDetailsChars / lineLength / 2)));
        QVERIFY(seen.details.endsWith(QStringLiteral("more characters, not shown.")));
    }
}

void TestWindow::longLoginFailureCanBeReadWhole_data()
{
    QTest::addColumn<QString>("label");
    QTest::newRow("FreeTDS page") << "lbTdsError";
    QTest::newRow("Ado page") << "lbAdoError";
}

void TestWindow::longLoginFailureCanBeReadWhole()
{
    // A failure of more lines than the login pane shows had its last lines cut off at the
    // pane's edge, and only dragging the splitter showed them: the label scrolls.
    QFETCH(QString, label);
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The FreeTDS label lives on page 1 of pgConn and the Ado label on page 0; the label's page is
    // made current so it is laid out.
    part<QTabWidget>(form, "pgConn")->setCurrentIndex(label == QLatin1String("lbTdsError") ? 1 : 0);
    auto *status = part<QLabel>(form, qPrintable(label));
    QStringList lines;
    // Twelve lines, which is more than the login pane shows at once.
    for (int i = 1; i <= 12; ++i) {
        lines << QStringLiteral("[FreeTDS][SQL Server]line %1 of a long failure").arg(i);
    }
    status->setText(lines.join(QStringLiteral("\r\n")));
    QApplication::processEvents();
    // A short wait lets the scroll area resize the label to its new text.
    QTest::qWait(50);

    // A scroll area's widget sits inside its viewport, so the area is the label's grandparent.
    auto *area = qobject_cast<QScrollArea *>(status->parentWidget()->parentWidget());
    QVERIFY2(area != nullptr, "the status label is in no scroll area");
    QCOMPARE(area->widget(), status);
    // The whole text is laid out, and what the pane cannot show can be scrolled to.
    QTRY_VERIFY(status->height() >= status->heightForWidth(status->width()));
    QVERIFY(area->verticalScrollBar()->maximum() > 0);
    QVERIFY(area->viewport()->height() < status->height());
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    // Scrolled to the end, the label's bottom edge maps exactly onto the viewport's bottom edge,
    // so the last line is fully visible.
    const QPoint bottom = status->mapTo(area->viewport(), QPoint(0, status->height()));
    QCOMPARE(bottom.y(), area->viewport()->height());
    // Still as wide as the pane, never wider.
    QVERIFY(status->width() <= area->viewport()->width());
}

void TestWindow::errorBoxAnswers_data()
{
    // 0 clicks OK, 1 presses Enter, 2 presses Escape and 3 closes the box. errorBox checks that OK
    // is both the default and the escape button, so each of these ends the box the same way.
    QTest::addColumn<int>("how");
    QTest::newRow("OK button") << 0;
    QTest::newRow("Enter") << 1;
    QTest::newRow("Escape") << 2;
    QTest::newRow("closing the box") << 3;
}

void TestWindow::errorBoxAnswers()
{
    QFETCH(int, how);
    TForm1 form;
    form.show();
    Handler handler;
    handler.action = [] { throw std::runtime_error("posted handler failed"); };
    BoxSeen seen;
    BoxAnswerer answerer(seen, [how](QMessageBox *box) {
        switch (how) {
        case 0:
            clickOk(box);
            break;
        case 1:
            QTest::keyClick(box, Qt::Key_Return);
            break;
        case 2:
            QTest::keyClick(box, Qt::Key_Escape);
            break;
        default:
            box->close();
        }
    });
    // Posted, as a real event from the loop would be.
    QCoreApplication::postEvent(&handler, new QEvent(QEvent::User));
    // The posted event is delivered only once QTRY_VERIFY spins the event loop. The box is raised
    // and answered within that loop.
    QTRY_VERIFY(seen.shown);
    QTRY_VERIFY(visibleBox() == nullptr);
    // Every answer but Abort goes back to the window: this process is still here.
    QVERIFY(form.isVisible());
}

void TestWindow::exceptionFromButtonClick()
{
    // The usual road: a slot behind a button throws while the click is delivered.
    TForm1 form;
    form.show();
    // This button is a window of its own, apart from the form. Only the application's notify
    // stands between its clicked slot and the user.
    QPushButton button(QStringLiteral("fail"));
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    int clicks = 0;
    // The lambda counts each click and then throws from inside the clicked signal.
    QObject::connect(&button, &QPushButton::clicked, &button, [&clicks] {
        ++clicks;
        throw db::DbError(db::ErrorKind::Server, QStringLiteral("Incorrect syntax near 'FROM'"));
    });
    BoxSeen seen;
    BoxAnswerer answerer(seen, clickOk);
    QTest::mouseClick(&button, Qt::LeftButton);
    QVERIFY(seen.shown);
    QVERIFY(seen.text.startsWith(QStringLiteral("Incorrect syntax near 'FROM'.\r\n")));
    QCOMPARE(clicks, 1);
    // The button is not left in its pressed state after the throw interrupted the click.
    QVERIFY(!button.isDown());

    // The button still works afterwards.
    BoxSeen again;
    BoxAnswerer answerAgain(again, clickOk);
    QTest::mouseClick(&button, Qt::LeftButton);
    QVERIFY(again.shown);
    QCOMPARE(clicks, 2);
}

void TestWindow::uncaughtExceptionKeepsCursor_data()
{
    QTest::addColumn<bool>("waitBeforeThrow");
    QTest::newRow("thrown while the SQL-wait cursor is set") << true;
    QTest::newRow("thrown with the default cursor") << false;
}

void TestWindow::uncaughtExceptionKeepsCursor()
{
    QFETCH(bool, waitBeforeThrow);
    TForm1 form;
    form.show();
    Handler handler;
    handler.action = [waitBeforeThrow] {
        if (waitBeforeThrow) {
            sqlcursor::setSqlWait();
        }
        throw db::DbError(db::ErrorKind::Server,
                          QStringLiteral("Invalid object name 'sysobjectz'."));
    };
    BoxSeen seen;
    bool waitWhileShown = false;
    // Records whether the SQL-wait cursor was still set while the box was open.
    BoxAnswerer answerer(seen, [&waitWhileShown](QMessageBox *box) {
        waitWhileShown = sqlcursor::isSqlWait();
        clickOk(box);
    });
    QEvent event(QEvent::User);
    QCoreApplication::sendEvent(&handler, &event);
    QVERIFY(seen.shown);
    // The box does not touch the cursor: the next action that sets it puts it right.
    QCOMPARE(waitWhileShown, waitBeforeThrow);
    QCOMPARE(sqlcursor::isSqlWait(), waitBeforeThrow);
    // setDefault clears the cursor state the throw left behind, so the stack ends empty.
    sqlcursor::setDefault();
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void TestWindow::abortEndsProcess_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("closeHandlerRan");
    // A confirmed Abort ends the child with EXIT_FAILURE, before any close event, so no marker
    // appears. The other two answers close the window normally, with exit code 0.
    QTest::newRow("Abort, confirmed") << "abort" << EXIT_FAILURE << false;
    QTest::newRow("Abort, then No, then the window is closed") << "abort-no" << 0 << true;
    QTest::newRow("OK, then the window is closed") << "ok" << 0 << true;
}

void TestWindow::abortEndsProcess()
{
    QFETCH(QString, answer);
    QFETCH(int, exitCode);
    QFETCH(bool, closeHandlerRan);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The marker lives in a temporary directory that is removed when the test function returns, so
    // each row starts with no file.
    const QString marker = dir.filePath(QStringLiteral("closed"));
    QProcessEnvironment env;
    env.insert(QString::fromLatin1(markerVar), marker);
    // The mode becomes "box-abort", "box-abort-no" or "box-ok"; main strips the "box-" prefix
    // before calling runErrorBoxChild.
    const ChildResult child = runChild(QStringLiteral("box-") + answer, env);
    QCOMPARE(child.status, QProcess::NormalExit);
    QCOMPARE(child.exitCode, exitCode);
    QCOMPARE(QFile::exists(marker), closeHandlerRan);
}

void TestWindow::cursorIsNeverStacked()
{
    QVERIFY(!sqlcursor::isSqlWait());
    sqlcursor::setSqlWait();
    QVERIFY(sqlcursor::isSqlWait());
    sqlcursor::setSqlWait();
    QVERIFY(sqlcursor::isSqlWait());
    // One restore empties the stack: the second set did not push.
    QGuiApplication::restoreOverrideCursor();
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    QVERIFY(!sqlcursor::isSqlWait());

    sqlcursor::setSqlWait();
    sqlcursor::setSqlWait();
    sqlcursor::setDefault();
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    QVERIFY(!sqlcursor::isSqlWait());
    // Default when already default is harmless.
    sqlcursor::setDefault();
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void TestWindow::cursorDefaultPopsEverything()
{
    // Two foreign override cursors are pushed before the SQL-wait one; setDefault must pop all
    // three.
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    sqlcursor::setSqlWait();
    QVERIFY(sqlcursor::isSqlWait());
    sqlcursor::setDefault();
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void TestWindow::cursorReplacesForeignOverride()
{
    // A foreign wait cursor does not count as SQL-wait. setSqlWait replaces it with the bitmap
    // cursor instead of pushing on top: a single restore then empties the stack.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    QVERIFY(!sqlcursor::isSqlWait());
    sqlcursor::setSqlWait();
    QVERIFY(sqlcursor::isSqlWait());
    QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BitmapCursor);
    QGuiApplication::restoreOverrideCursor();
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void TestWindow::cursorImagePerPixelRatio_data()
{
    QTest::addColumn<QString>("scale");
    QTest::addColumn<int>("pixels");
    // The device-pixel size of the cursor image is 32 times the scale factor: 1.5 gives 48.
    QTest::newRow("1.0") << "1" << 32;
    QTest::newRow("1.5") << "1.5" << 48;
    QTest::newRow("2.0") << "2" << 64;
}

void TestWindow::cursorImagePerPixelRatio()
{
    QFETCH(QString, scale);
    QFETCH(int, pixels);
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    const ChildResult child = runChild(QStringLiteral("cursor"), env);
    QCOMPARE(child.status, QProcess::NormalExit);
    QCOMPARE(child.exitCode, 0);
    // Reads the child's line in the order runCursorChild printed it, throwing away each label word
    // into word.
    QTextStream in(child.out.toUtf8());
    QString word;
    QString screenRatio;
    QString size;
    QString ratio;
    QString hotspot;
    int black = 0;
    int white = 0;
    int sqlWait = 0;
    in >> word >> screenRatio >> word >> size >> word >> ratio >> word >> hotspot >> word >>
        black >> word >> white >> word >> sqlWait;
    // The screen ratio equals the requested scale. With the PassThrough rounding policy set in
    // main, 1.5 stays 1.5 and is not rounded to 2.
    QCOMPARE(screenRatio.toDouble(), scale.toDouble());
    QCOMPARE(size, QStringLiteral("%1x%1").arg(pixels));
    // Always 32 logical pixels, so the cursor has the same size on every screen.
    QCOMPARE(ratio.toDouble(), pixels / 32.0);
    // The hotspot is given in logical pixels and is the same at every scale.
    QCOMPARE(hotspot, QStringLiteral("16,10"));
    // Black drawing on a white halo, the rest transparent.
    QVERIFY2(black > pixels * pixels / 16, qPrintable(child.out));
    QVERIFY2(white > pixels * pixels / 16, qPrintable(child.out));
    QVERIFY2(black + white < pixels * pixels * 3 / 4, qPrintable(child.out));
    QCOMPARE(sqlWait, 1);
}

int main(int argc, char *argv[])
{
    // The rounding policy must be set before the application object is constructed; here it also
    // applies to the child processes.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    // The real application object, so the error box tests go through its notify().
    Application app(argc, argv);
    // A child process returns from one of the child functions here, before any test is set up.
    const QString child = qEnvironmentVariable(childModeVar);
    if (child.startsWith(QLatin1String("box-"))) {
        return runErrorBoxChild(child.mid(4));
    }
    if (child == QLatin1String("cursor")) {
        return runCursorChild();
    }
    // AA_Use96Dpi is set only on the test run, after the child modes have been dispatched, so the
    // cursor child measures at the scale it was given.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // QTest::qExec runs every private slot of TestWindow, with argc and argv choosing the
    // functions and output options.
    TestWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window.moc"
