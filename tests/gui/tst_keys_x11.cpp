// Keys as a user presses them on a real X server: the focus moves between the controls and
// the buttons of a box as on a desktop, which Qt's offscreen platform does not show. Each
// case is a trap a user fell into with ordinary keys: Enter, Down, Enter on an error box
// ended the program with every unsaved edit; Tab down the login pages put the port into
// Database and the password into the DLL field.
//
// CTest runs this suite on its own virtual X server (xvfb-run); without $DISPLAY it skips.

#include "app/application.h"
#include "app/unit1.h"
#include "grid/data_source.h"
#include "grid/db_grid.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/test_server.h"
#include "ui/error_report.h"
#include "x_keys.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

using probetest::part;

namespace {

enum class BoxKind { None, Error, Confirm };

BoxKind kindOf(const QMessageBox *box)
{
    if (box == nullptr) {
        return BoxKind::None;
    }
    if (box->button(QMessageBox::Abort) != nullptr) {
        return BoxKind::Error;
    }
    return box->button(QMessageBox::Yes) != nullptr ? BoxKind::Confirm : BoxKind::None;
}

// The box that has the keyboard: shown, modal, active on the X server, a button focused.
QMessageBox *activeBox()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible() || !box->isActiveWindow() ||
        qobject_cast<QAbstractButton *>(QApplication::focusWidget()) == nullptr) {
        return nullptr;
    }
    return box;
}

xkeys::Key keyNamed(const QString &name)
{
    static const QHash<QString, xkeys::Key> keys{{QStringLiteral("Tab"), xkeys::Key::Tab},
                                                 {QStringLiteral("Up"), xkeys::Key::Up},
                                                 {QStringLiteral("Down"), xkeys::Key::Down},
                                                 {QStringLiteral("Left"), xkeys::Key::Left},
                                                 {QStringLiteral("Right"), xkeys::Key::Right},
                                                 {QStringLiteral("Enter"), xkeys::Key::Return},
                                                 {QStringLiteral("Esc"), xkeys::Key::Escape},
                                                 {QStringLiteral("BackTab"), xkeys::Key::BackTab}};
    return keys.value(name, xkeys::Key::Escape);
}

// Presses keys on the program's message boxes from a timer, as the boxes run event loops of
// their own. A key goes only to a box that has the keyboard, and "|" waits for the Abort
// confirmation to have it: keys pressed while no window has the focus would be lost. The
// keys that follow a box in order reach it in order, so no key waits for the one before.
class BoxKeys : public QObject
{
public:
    explicit BoxKeys(QStringList keys) : keys_(std::move(keys))
    {
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start(10);
    }

    /// Every key pressed and no box open any more.
    bool done() const
    {
        return next_ == keys_.size() && QApplication::activeModalWidget() == nullptr;
    }

    bool confirmationSeen = false;
    bool confirmationDefaultIsNo = false;
    bool confirmationFocusOnNo = false;
    QString confirmationText;
    // A box still open when every key was pressed: what the keys did not do.
    QString leftOpen;

private:
    void tick()
    {
        QMessageBox *box = activeBox();
        if (kindOf(box) == BoxKind::Confirm && !confirmationSeen) {
            confirmationSeen = true;
            confirmationText = box->text();
            confirmationDefaultIsNo = box->defaultButton() == box->button(QMessageBox::No);
            confirmationFocusOnNo = QApplication::focusWidget() == box->button(QMessageBox::No);
        }
        if (next_ < keys_.size() && keys_.at(next_) == QLatin1String("|")) {
            afterBar_ = true;
            ++next_;
            return;
        }
        if (next_ < keys_.size()) {
            const BoxKind gate = afterBar_ ? BoxKind::Confirm : BoxKind::Error;
            if (kindOf(box) != gate) {
                // A box that never gets the keyboard fails the case instead of hanging it.
                if (++waitTicks_ > 1000) {
                    auto *modal = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                    leftOpen =
                        QStringLiteral("no box took the keyboard for key %1; open: %2, "
                                       "active: %3, focus: %4")
                            .arg(next_)
                            .arg(modal != nullptr ? modal->text() : QStringLiteral("none"))
                            .arg(modal != nullptr && modal->isActiveWindow())
                            .arg(QApplication::focusWidget() != nullptr
                                     ? QString::fromLatin1(
                                           QApplication::focusWidget()->metaObject()->className())
                                     : QStringLiteral("none"));
                    next_ = keys_.size();
                    if (modal != nullptr) {
                        modal->reject();
                    }
                }
                return;
            }
            waitTicks_ = 0;
            xkeys::press(keyNamed(keys_.at(next_++)));
            return;
        }
        if (box == nullptr) {
            idleTicks_ = 0;
            return;
        }
        // Every key is pressed and a box still has the keyboard after a few seconds.
        if (++idleTicks_ > 300) {
            leftOpen = box->text();
            box->reject();
        }
    }

    QStringList keys_;
    qsizetype next_ = 0;
    bool afterBar_ = false;
    int idleTicks_ = 0;
    int waitTicks_ = 0;
    QTimer timer_;
};

} // namespace

class TstKeysX11 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void arrowsAndEnterOnTheErrorBox_data();
    void arrowsAndEnterOnTheErrorBox();
    void refusedCellThenDownEnterKeepsTheProgram();
    void tabGoesDownTheLoginPages_data();
    void tabGoesDownTheLoginPages();

private:
    std::unique_ptr<TForm1> newForm();

    QTemporaryDir dir_;
    std::unique_ptr<TestServer> server_;
};

void TstKeysX11::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !xkeys::open()) {
        QSKIP("needs a real X server with the XTEST extension (CTest runs this under xvfb-run)");
    }
    QVERIFY(dir_.isValid());
}

void TstKeysX11::cleanupTestCase()
{
    xkeys::close();
}

std::unique_ptr<TForm1> TstKeysX11::newForm()
{
    auto form = std::make_unique<TForm1>(dir_.filePath(QStringLiteral("keys.ini")));
    form->show();
    // No window manager runs on the virtual server to give a new window the focus.
    form->activateWindow();
    if (!QTest::qWaitForWindowActive(form.get())) {
        qWarning("the window did not become active");
    }
    return form;
}

void TstKeysX11::arrowsAndEnterOnTheErrorBox_data()
{
    // keys: pressed on the error box; after "|", on the confirmation that Abort asks.
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<bool>("ends");
    QTest::addColumn<bool>("asked");

    // The trap: Down moved the focus from OK to Abort, and Enter ended the program.
    QTest::newRow("Down, Enter") << QStringList{"Down", "Enter"} << false << false;
    QTest::newRow("Right, Enter") << QStringList{"Right", "Enter"} << false << false;
    QTest::newRow("Up, Left, Down, Enter")
        << QStringList{"Up", "Left", "Down", "Enter"} << false << false;
    // Abort is still there, and asks first: No, the default, goes back.
    QTest::newRow("Tab to Abort, Enter, Enter")
        << QStringList{"Tab", "Enter", "|", "Enter"} << false << true;
    QTest::newRow("Tab to Abort, Enter, Down, Right, Enter")
        << QStringList{"Tab", "Enter", "|", "Down", "Right", "Enter"} << false << true;
    QTest::newRow("Tab to Abort, Enter, Esc")
        << QStringList{"Tab", "Enter", "|", "Esc"} << false << true;
    QTest::newRow("Tab to Abort, Enter, Tab to Yes, Enter")
        << QStringList{"Tab", "Enter", "|", "Tab", "Enter"} << true << true;
}

void TstKeysX11::arrowsAndEnterOnTheErrorBox()
{
    QFETCH(QStringList, keys);
    QFETCH(bool, ends);
    QFETCH(bool, asked);

    const std::unique_ptr<TForm1> form = newForm();
    BoxKeys driver(keys);
    const bool aborted = ui::showErrorBox(QStringLiteral("Conversion failed."));
    QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);

    QVERIFY2(driver.leftOpen.isEmpty(), qPrintable(driver.leftOpen));
    QCOMPARE(aborted, ends);
    QCOMPARE(driver.confirmationSeen, asked);
    if (asked) {
        QVERIFY(driver.confirmationDefaultIsNo);
        QVERIFY(driver.confirmationFocusOnNo);
        QCOMPARE(driver.confirmationText, ui::abortQuestion());
        QVERIFY(driver.confirmationText.contains(QStringLiteral("not written to the settings")));
    }
}

void TstKeysX11::refusedCellThenDownEnterKeepsTheProgram()
{
    // The whole road of the report: a value the column refuses, typed into a cell and
    // entered, opens the error box; Down and Enter, pressed without looking up, must not end
    // the program with the edit in it.
    server_ = std::make_unique<TestServer>();
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    const std::unique_ptr<TForm1> form = newForm();
    part<QTabWidget>(*form, "pgConn")->setCurrentWidget(part(*form, "tabTds"));
    part<QLineEdit>(*form, "edTdsHost")->setText(server_->host());
    part<QLineEdit>(*form, "edTdsPort")->setText(QString::number(server_->port()));
    part<QLineEdit>(*form, "edTdsDb")->setText(QStringLiteral("sample"));
    part<QLineEdit>(*form, "edTdsUsr")->setText(server_->user());
    part<QLineEdit>(*form, "edTdsPwd")->setText(server_->password());
    part<QPushButton>(*form, "btnTdsConn")->click();
    QCOMPARE(part<QLabel>(*form, "lbTdsError")->text(), QStringLiteral("IO"));

    part<QTabWidget>(*form, "pgQuery")->setCurrentWidget(part(*form, "TabSheet2"));
    part<QPlainTextEdit>(*form, "Memo1")
        ->setPlainText(QStringLiteral("create table keys_values (id int primary key, n int null) "
                                      "insert into keys_values (id, n) values (1, 1), (2, 2)"));
    part<QPushButton>(*form, "btnUpdate")->click();
    part<QPlainTextEdit>(*form, "Memo1")->setPlainText(QStringLiteral("select * from keys_values"));
    part<QPushButton>(*form, "btnRun")->click();
    auto *grid = part<grid::DbGrid>(*form, "DBGrid2");
    QCOMPARE(grid->model()->rowCount(), 2);

    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    grid->setFocus(Qt::OtherFocusReason);
    grid->setCurrentIndex(grid->model()->index(0, 1));
    QTRY_VERIFY(grid->hasFocus());
    xkeys::type(QStringLiteral("abc"));
    QTRY_COMPARE(qobject_cast<QLineEdit *>(QApplication::focusWidget()) != nullptr, true);
    QPointer<QLineEdit> editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    QTRY_COMPARE(editor->text(), QStringLiteral("abc"));

    // Enter opens the error box; its keys come from the driver while the box runs.
    BoxKeys driver({"Down", "Enter"});
    xkeys::press(xkeys::Key::Return);
    QTRY_VERIFY_WITH_TIMEOUT(driver.done(), 10000);
    QVERIFY2(driver.leftOpen.isEmpty(), qPrintable(driver.leftOpen));
    QVERIFY(!driver.confirmationSeen);
    // Abort's question would name what is at stake.
    QVERIFY2(ui::abortQuestion().contains(
                 QStringLiteral("the value being typed into a cell of the \"Query\" grid")),
             qPrintable(ui::abortQuestion()));
    // Still here, the refused value still in its editor to mend.
    QVERIFY(form->isVisible());
    QVERIFY(editor != nullptr);
    QCOMPARE(editor->text(), QStringLiteral("abc"));
    server_.reset();
}

void TstKeysX11::tabGoesDownTheLoginPages_data()
{
    // typed: what the user types into the page's first field and, after each Tab, the next
    // one; fields: where each must land; focus: where the focus is at the end.
    QTest::addColumn<QString>("page");
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QString>("focus");

    QTest::newRow("FreeTDS page") << "tabTds" << QStringList{"dbhost", "1444",   "sales",
                                                             "sa",     "secret", "libsybdb.so.5"}
                                  << QStringList{"edTdsHost", "edTdsPort", "edTdsDb",
                                                 "edTdsUsr",  "edTdsPwd",  "edTdsLib"}
                                  << "btnTdsConn";
    // On the "Ado" page the templates and their radio buttons follow the four fields and
    // keep their text.
    QTest::newRow("Ado page") << "tabAdo" << QStringList{"dbhost", "sales", "sa", "secret"}
                              << QStringList{"edAdoHost", "edAdoDb", "edAdoUsr", "edAdoPwd"}
                              << "rbAdoConn1";
}

void TstKeysX11::tabGoesDownTheLoginPages()
{
    QFETCH(QString, page);
    QFETCH(QStringList, typed);
    QFETCH(QStringList, fields);
    QFETCH(QString, focus);

    const std::unique_ptr<TForm1> form = newForm();
    part<QTabWidget>(*form, "pgConn")->setCurrentWidget(part(*form, qPrintable(page)));
    const QStringList templates{part<QLineEdit>(*form, "edAdoConn1")->text(),
                                part<QLineEdit>(*form, "edAdoConn2")->text(),
                                part<QLineEdit>(*form, "edAdoConn3")->text()};
    auto *first = part<QLineEdit>(*form, qPrintable(fields.first()));
    first->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY2(first->hasFocus(),
                 qPrintable(QStringLiteral("active %1, focus %2")
                                .arg(form->isActiveWindow())
                                .arg(QApplication::focusWidget() != nullptr
                                         ? QApplication::focusWidget()->objectName()
                                         : QStringLiteral("none"))));
    first->selectAll();

    for (qsizetype i = 0; i < typed.size(); ++i) {
        xkeys::type(typed.at(i));
        xkeys::press(xkeys::Key::Tab);
    }
    QTRY_COMPARE(QApplication::focusWidget()->objectName(), focus);
    for (qsizetype i = 0; i < typed.size(); ++i) {
        QCOMPARE(part<QLineEdit>(*form, qPrintable(fields.at(i)))->text(), typed.at(i));
    }
    // The password went nowhere but its own field.
    for (QLineEdit *edit : form->findChildren<QLineEdit *>()) {
        if (edit->echoMode() != QLineEdit::Password) {
            QVERIFY2(!edit->text().contains(QStringLiteral("secret")),
                     qPrintable(edit->objectName()));
        }
    }
    if (page == QLatin1String("tabAdo")) {
        // On through the templates to Connect, typing nothing over them.
        for (const char *next : {"edAdoConn1", "edAdoConn2", "edAdoConn3", "btnAdoConn"}) {
            xkeys::press(xkeys::Key::Tab);
            QTRY_COMPARE(QApplication::focusWidget()->objectName(), QString::fromLatin1(next));
        }
        QCOMPARE((QStringList{part<QLineEdit>(*form, "edAdoConn1")->text(),
                              part<QLineEdit>(*form, "edAdoConn2")->text(),
                              part<QLineEdit>(*form, "edAdoConn3")->text()}),
                 templates);
    }
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TstKeysX11 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_keys_x11.moc"
