#include "app/unit1.h"

#include "connection/login.h"
#include "connection/odbc_login.h"
#include "data_pages/statement_runner.h"
#include "data_pages/table_browser.h"
#include "db/connection.h"
#include "db/query.h"
#include "grid/data_source.h"
#include "grid/db_grid.h"
#include "settings/form_settings.h"
#include "ui/error_report.h"
#include "ui/table_list.h"
#include "ui/waiting_window.h"
#include "ui_unit1.h"

#include <QAbstractTextDocumentLayout>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QTextOption>
#include <limits>
#include <optional>

namespace {

// Password fields echo '*' whatever the platform style would draw.
class StarEchoStyle : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter) {
            return u'*';
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

constexpr int pgConnHeight = 261;

// The drivers' blocking calls reach the window through this: db/ shows nothing itself.
class WindowWaitObserver : public db::WaitObserver
{
public:
    void callStarted() override { ui::WaitingWindow::instance().callStarted(); }
    void callEnded() override { ui::WaitingWindow::instance().callEnded(); }
    bool stillWaiting() override { return ui::WaitingWindow::instance().stillWaiting(); }
};

// A status label shows whatever a login reports, however long, as the plain text it is:
// wrapped within the page, never widening or heightening the window, and copyable.
// QLabel wraps at word boundaries only, so a word wider than the label (a connection string
// without blanks, a long path or host name) runs off its edge. Its selectable text lives in
// a document of its own, whose wrap mode the label sets back whenever the text changes:
// just before each paint, once the label has laid the text out, the document may also
// break inside a word.
class BreakLongWords : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            auto *label = static_cast<QLabel *>(watched);
            auto *document = label->findChild<QTextDocument *>();
            const qreal width = label->contentsRect().width() - 2 * label->margin();
            // Only when the label has laid its text out anew (a new text, a new size: it
            // puts its own wrap mode back then): laying it out from every paint asked for
            // the next, and the idle window repainted thousands of times a second.
            if (document != nullptr && (document->defaultTextOption().wrapMode() !=
                                            QTextOption::WrapAtWordBoundaryOrAnywhere ||
                                        document->textWidth() != width)) {
                // The label's own pending layout happens here, not inside the paint after
                // the wrap mode is set.
                label->heightForWidth(label->width());
                QTextOption option = document->defaultTextOption();
                option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
                // Quietly: the paint under way draws the new layout, and a change told
                // would ask the label for a second paint.
                const QSignalBlocker quietDocument(document);
                const QSignalBlocker quietLayout(document->documentLayout());
                document->setDefaultTextOption(option);
                document->setTextWidth(width);
                // Breaking inside words may need more lines: the scroll area that holds the
                // label asks for its height anew.
                label->updateGeometry();
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// The layout, of root or nested in it, that holds widget itself.
QLayout *layoutHolding(QLayout *root, QWidget *widget)
{
    if (root == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < root->count(); ++i) {
        QLayoutItem *item = root->itemAt(i);
        if (item->widget() == widget) {
            return root;
        }
        if (QLayout *found = layoutHolding(item->layout(), widget)) {
            return found;
        }
    }
    return nullptr;
}

void makeStatusLabel(QLabel *label)
{
    label->installEventFilter(new BreakLongWords(label));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // As wide as it is given, never wider; as tall as its text at that width.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    label->setContextMenuPolicy(Qt::DefaultContextMenu);

    // A failure can run to more lines than the login pane shows (an ODBC failure's last
    // line was hidden below its edge): the label scrolls inside the room it has, and all of
    // it can be read without dragging the splitter.
    QLayout *layout = layoutHolding(label->parentWidget()->layout(), label);
    if (layout == nullptr) {
        return;
    }
    auto *area = new QScrollArea(label->parentWidget());
    area->setObjectName(label->objectName() + QStringLiteral("Scroll"));
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    area->setFocusPolicy(Qt::NoFocus);
    delete layout->replaceWidget(label, area);
    area->setWidget(label);
    // The page shows through, as it did behind the bare label.
    label->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
}

// Enter in a login field, or on the focused Connect button, presses that page's Connect.
class EnterConnects : public QObject
{
public:
    EnterConnects(QPushButton *button, QObject *parent) : QObject(parent), button_(button) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
                !key->isAutoRepeat() && button_->isEnabled()) {
                button_->click();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPushButton *button_;
};

} // namespace

TForm1::TForm1(QWidget *parent) : TForm1(settings::defaultSettingsFile(), parent) {}

TForm1::TForm1(const QString &preferredSettingsFile, QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::TForm1>()),
      settingsFile(settings::settingsLocation(preferredSettingsFile))
{
    static WindowWaitObserver waitObserver;
    db::waitObserver() = &waitObserver;
    ui::WaitingWindow::instance();

    ui->setupUi(this);
    // The stored design position; uic applies only the size.
    move(328, 121);

    // The connection's fixed settings, as the form has always stored them; each login sets
    // protocol and port anew.
    conn = new db::Connection(this);
    conn->setObjectName(QStringLiteral("conn"));
    conn->setProtocol(db::Connection::freeTdsProtocol());
    conn->setPort(0);

    // The datasets and their data links live as long as the window; the grids show
    // whatever result set is open.
    query1 = new db::Query(conn, this);
    query1->setObjectName(QStringLiteral("query1"));
    query2 = new db::Query(conn, this);
    query2->setObjectName(QStringLiteral("query2"));
    DataSource1 = new grid::DataSource(this);
    DataSource1->setObjectName(QStringLiteral("DataSource1"));
    DataSource1->setDataSet(query1);
    DataSource2 = new grid::DataSource(this);
    DataSource2->setObjectName(QStringLiteral("DataSource2"));
    DataSource2->setDataSet(query2);
    ui->DBGrid1->setModel(DataSource1);
    ui->DBGrid2->setModel(DataSource2);
    // What a query's batch reports after its open (a later statement's failure, a link
    // lost while its rows are read) reaches the user from the page that ran it.
    datapages::watchTableRows(query1);
    datapages::watchStatementBatch(query2);

#ifdef Q_OS_WIN
    // The form holds the Linux name; this is the name the driver tries for an empty field.
    ui->edTdsLib->setText(QStringLiteral("sybdb.dll"));
#endif

    // A template can be longer than a line edit's default limit of 32,767 characters, which
    // cut it when it was read from the settings file and wrote it back cut at close.
    for (QLineEdit *edit : ui->pgConn->findChildren<QLineEdit *>()) {
        edit->setMaxLength(std::numeric_limits<int>::max());
    }

    auto *echoStyle = new StarEchoStyle(style()->name());
    echoStyle->setParent(this);
    ui->edAdoPwd->setStyle(echoStyle);
    ui->edTdsPwd->setStyle(echoStyle);

    // "Courier" may not exist; the hint makes the fallback a monospaced face. Set here in one
    // step, family and hint together, not the family in the form and the hint after it: each
    // change of the editor's font lays its text out anew and looks up a face for it, and a
    // missing family sends that lookup through fontconfig's whole fallback list.
    QFont memoFont = ui->Memo1->font();
    memoFont.setFamilies({QStringLiteral("Courier")});
    memoFont.setStyleHint(QFont::Monospace);
    ui->Memo1->setFont(memoFont);

    // Dragging the splitter resizes pgConn; a larger window gives its height to pgQuery.
    ui->Splitter1->setStretchFactor(0, 0);
    ui->Splitter1->setStretchFactor(1, 1);
    const int handle = ui->Splitter1->handleWidth();
    ui->Splitter1->setSizes({pgConnHeight, height() - pgConnHeight - handle});

    makeStatusLabel(ui->lbTdsError);
    makeStatusLabel(ui->lbAdoError);
    auto *tdsEnter = new EnterConnects(ui->btnTdsConn, this);
    for (QWidget *w :
         {static_cast<QWidget *>(ui->btnTdsConn), static_cast<QWidget *>(ui->edTdsHost),
          static_cast<QWidget *>(ui->edTdsPort), static_cast<QWidget *>(ui->edTdsDb),
          static_cast<QWidget *>(ui->edTdsUsr), static_cast<QWidget *>(ui->edTdsPwd),
          static_cast<QWidget *>(ui->edTdsLib)}) {
        w->installEventFilter(tdsEnter);
    }
    auto *adoEnter = new EnterConnects(ui->btnAdoConn, this);
    for (QWidget *w :
         {static_cast<QWidget *>(ui->btnAdoConn), static_cast<QWidget *>(ui->edAdoHost),
          static_cast<QWidget *>(ui->edAdoDb), static_cast<QWidget *>(ui->edAdoUsr),
          static_cast<QWidget *>(ui->edAdoPwd), static_cast<QWidget *>(ui->edAdoConn1),
          static_cast<QWidget *>(ui->edAdoConn2), static_cast<QWidget *>(ui->edAdoConn3)}) {
        w->installEventFilter(adoEnter);
    }

    connect(ui->lstTable, &ui::TableList::itemSelectionChanged, this,
            &TForm1::lstTableSelectionChange);
    connect(ui->btnTdsConn, &QPushButton::clicked, this, &TForm1::btnTdsConnClick);
    connect(ui->btnAdoConn, &QPushButton::clicked, this, &TForm1::btnAdoConnClick);
    connect(ui->btnTblShow, &QPushButton::clicked, this, &TForm1::btnTblShowClick);
    connect(ui->btnRun, &QPushButton::clicked, this, &TForm1::btnRunClick);
    connect(ui->btnUpdate, &QPushButton::clicked, this, &TForm1::btnUpdateClick);
    connect(conn, &db::Connection::afterConnect, this, &TForm1::connAfterConnect);
    connect(conn, &db::Connection::afterDisconnect, this, &TForm1::connAfterDisconnect);
    connect(conn, &db::Connection::connectionLost, this, &TForm1::connLost);

    // The keys of other SQL Server tools, anywhere on the Query page: F5 and Ctrl+Enter
    // press "Run SELECT", Ctrl+Shift+Enter "Run UPDATE/INSERT/DELETE" (a disabled button
    // takes no click, so the enable rules hold for the keys too).
    const auto onQueryPage = [this](const QKeySequence &keys, QPushButton *button) {
        auto *shortcut = new QShortcut(keys, ui->TabSheet2);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, button, &QPushButton::click);
    };
    onQueryPage(QKeySequence(Qt::Key_F5), ui->btnRun);
    for (const Qt::Key enter : {Qt::Key_Return, Qt::Key_Enter}) {
        onQueryPage(QKeySequence(Qt::CTRL | enter), ui->btnRun);
        onQueryPage(QKeySequence(Qt::CTRL | Qt::SHIFT | enter), ui->btnUpdate);
    }
    ui->btnRun->setToolTip(QStringLiteral("Runs the text, or its selected part, and shows the "
                                          "rows it returns (F5, Ctrl+Enter). GO lines cut "
                                          "it into batches sent one after another."));
    ui->btnUpdate->setToolTip(QStringLiteral("Runs the text, or its selected part, and shows "
                                             "how many rows it changed (Ctrl+Shift+Enter)."));
    // Enter or a double-click on a table name shows it, as Show does. Queued: Show runs
    // from the event loop, not inside the list's own key or mouse handling, which an
    // exception must never pass through.
    connect(
        ui->lstTable, &QAbstractItemView::activated, this,
        [this] {
            if (conn->connected()) {
                ui->btnTblShow->click();
            }
        },
        Qt::QueuedConnection);

    // What Abort on the error box would throw away, named in its question.
    ui::setUnsavedWork([this] {
        QStringList lost;
        const std::pair<const grid::DbGrid *, const char *> grids[] = {{ui->DBGrid1, "\"Tables\""},
                                                                       {ui->DBGrid2, "\"Query\""}};
        for (const auto &[view, page] : grids) {
            const auto *source = qobject_cast<const grid::DataSource *>(view->model());
            if (view->isEditingCell()) {
                lost << QStringLiteral("the value being typed into a cell of the %1 grid")
                            .arg(QLatin1String(page));
            }
            if (source != nullptr && source->isModified(source->editRow())) {
                lost << QStringLiteral("the changes not saved in row %1 of the %2 grid")
                            .arg(source->editRow() + 1)
                            .arg(QLatin1String(page));
            }
        }
        return lost;
    });

    FormCreate();

    // Connected after FormCreate: choosing the start page is not a user's page change.
    connect(ui->pgConn, &QTabWidget::currentChanged, this, &TForm1::pgConnChange);
}

TForm1::~TForm1()
{
    // The question no longer asks this window what would be lost.
    ui::setUnsavedWork({});
}

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A spontaneous show is the window coming back from being minimised, not a new show.
    if (!event->spontaneous()) {
        FormShow();
    }
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // Rows typed and not posted are written (or the user decides) before anything closes.
    if (!settleEdits(grid::LeaveReason::Close)) {
        event->ignore();
        return;
    }
    // A failed save abandons the close: the window stays, and closing again tries again.
    const std::optional<QString> failure = ui::failureOf([this] { FormClose(); });
    event->setAccepted(!failure);
    // The box runs its own event loop, so it is shown outside the catch.
    if (failure) {
        ui::reportError(*failure);
    }
}

void TForm1::FormCreate()
{
    ui->pgConn->setCurrentWidget(ui->tabAdo);
    ui->pgQuery->setCurrentWidget(ui->tabTables);
    // An unreadable file leaves every field at its default; the window opens all the same.
    if (const auto failure =
            ui::failureOf([this] { settings::loadFields(settingsFile, settingsFields()); })) {
        ui::reportError(*failure);
    }
}

void TForm1::FormShow()
{
    ui->Label8->clear();
    ui->btnAdoConn->setEnabled(!conn->connected());
    ui->pgQuery->setEnabled(conn->connected());
}

void TForm1::FormClose()
{
    settings::saveFields(settingsFile, settingsFields());
}

void TForm1::lstTableSelectionChange()
{
    ui->btnTblShow->setEnabled(ui->lstTable->selectedName().has_value());
}

void TForm1::pgConnChange()
{
    if (conn->connected() && !settleEdits(grid::LeaveReason::PageSwitch)) {
        // The user keeps the unsaved row: back to the page that was active, connected.
        const QSignalBlocker quiet(ui->pgConn);
        ui->pgConn->setCurrentIndex(ui->pgConn->currentIndex() == 0 ? 1 : 0);
        return;
    }
    connection::pageChange(formParts());
}

bool TForm1::settleEdits(grid::LeaveReason why) const
{
    return ui->DBGrid1->leaveRow(why) && ui->DBGrid2->leaveRow(why);
}

void TForm1::btnTdsConnClick()
{
    connection::tdsLogin(formParts(), tdsPage());
}

void TForm1::btnAdoConnClick()
{
    connection::odbcLogin(formParts(), odbcPage());
}

void TForm1::btnTblShowClick()
{
    datapages::showTable({.lstTable = ui->lstTable,
                          .SpinEdit1 = ui->SpinEdit1,
                          .query1 = query1,
                          .DBGrid1 = ui->DBGrid1});
}

void TForm1::btnRunClick()
{
    datapages::runSelect(queryPage());
}

void TForm1::btnUpdateClick()
{
    datapages::runUpdate(queryPage());
}

void TForm1::connAfterConnect()
{
    connection::afterConnect(formParts());
}

void TForm1::connAfterDisconnect()
{
    connection::afterDisconnect(formParts());
}

void TForm1::connLost(const QString &message)
{
    // The page that logged in says the session is gone instead of still reading "IO" or
    // showing its string alone, which is how each page tells of a login that worked.
    if (conn->protocol() == db::Connection::freeTdsProtocol()) {
        ui->lbTdsError->setText(message);
        return;
    }
    // Under the string of that login, as a failed login shows its message.
    const QString used = ui->lbAdoError->text().section(QStringLiteral("\r\n"), 0, 0);
    ui->lbAdoError->setText(used + QStringLiteral("\r\n") + message);
}

QList<QWidget *> TForm1::tabOrder() const
{
    // The window's order first (pgQuery, then pgConn), each page control followed by the
    // controls of its pages. The login pages go in reading order, top to bottom: in the
    // order the form once stored, a user typing down the FreeTDS page put the port into
    // Database and the password into the DLL field (shown in clear and saved at close), and
    // on the "Ado" page typed over the templates.
    return {ui->pgQuery,    ui->DBGrid1,    ui->SpinEdit1,  ui->btnTblShow, ui->lstTable,
            ui->Memo1,      ui->btnRun,     ui->DBGrid2,    ui->btnUpdate,  ui->pgConn,
            ui->edAdoHost,  ui->edAdoDb,    ui->edAdoUsr,   ui->edAdoPwd,   ui->rbAdoConn1,
            ui->edAdoConn1, ui->rbAdoConn2, ui->edAdoConn2, ui->rbAdoConn3, ui->edAdoConn3,
            ui->btnAdoConn, ui->edTdsHost,  ui->edTdsPort,  ui->edTdsDb,    ui->edTdsUsr,
            ui->edTdsPwd,   ui->edTdsLib,   ui->btnTdsConn};
}

// Tab and Shift+Tab follow tabOrder() instead of Qt's focus chain: in Qt 6.4, building the
// form and QWidget::setTabOrder() with page controls (compound widgets) can split the chain
// into separate rings, so Tab would never reach some fields.
bool TForm1::focusNextPrevChild(bool next)
{
    const QList<QWidget *> order = tabOrder();
    const qsizetype n = order.size();
    qsizetype at = -1;
    for (QWidget *w = focusWidget(); w != nullptr && w != this && at < 0; w = w->parentWidget()) {
        at = order.indexOf(w);
    }
    for (qsizetype step = 1; step <= n; ++step) {
        qsizetype i = 0;
        if (at < 0) {
            i = next ? step - 1 : n - step;
        } else {
            i = ((at + (next ? step : -step)) % n + n) % n;
        }
        QWidget *candidate = order[i];
        QWidget *taker = candidate->focusProxy() != nullptr ? candidate->focusProxy() : candidate;
        // Skipped: what is no tab stop (of the template radio buttons only the checked one is,
        // once the group has had the focus; rbAdoConn1 from the start), and what is hidden on
        // a page not shown or disabled with pgQuery.
        if ((taker->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && candidate->isVisible() &&
            candidate->isEnabled()) {
            candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return false;
}

connection::FormParts TForm1::formParts() const
{
    return {.conn = conn,
            .pgQuery = ui->pgQuery,
            .btnTblShow = ui->btnTblShow,
            .lstTable = ui->lstTable,
            .settleEdits = [this] { return settleEdits(grid::LeaveReason::Login); }};
}

connection::TdsPage TForm1::tdsPage() const
{
    return {.edTdsHost = ui->edTdsHost,
            .edTdsPort = ui->edTdsPort,
            .edTdsDb = ui->edTdsDb,
            .edTdsUsr = ui->edTdsUsr,
            .edTdsPwd = ui->edTdsPwd,
            .edTdsLib = ui->edTdsLib,
            .lbTdsError = ui->lbTdsError};
}

settings::FormFields TForm1::settingsFields() const
{
    return {.edAdoHost = ui->edAdoHost,
            .edAdoDb = ui->edAdoDb,
            .edAdoUsr = ui->edAdoUsr,
            .edAdoConn1 = ui->edAdoConn1,
            .edAdoConn2 = ui->edAdoConn2,
            .edAdoConn3 = ui->edAdoConn3,
            .rbAdoConn1 = ui->rbAdoConn1,
            .rbAdoConn2 = ui->rbAdoConn2,
            .rbAdoConn3 = ui->rbAdoConn3,
            .edTdsHost = ui->edTdsHost,
            .edTdsPort = ui->edTdsPort,
            .edTdsDb = ui->edTdsDb,
            .edTdsUsr = ui->edTdsUsr,
            .edTdsLib = ui->edTdsLib};
}

connection::OdbcPage TForm1::odbcPage() const
{
    return {.rbAdoConn1 = ui->rbAdoConn1,
            .rbAdoConn2 = ui->rbAdoConn2,
            .rbAdoConn3 = ui->rbAdoConn3,
            .edAdoConn1 = ui->edAdoConn1,
            .edAdoConn2 = ui->edAdoConn2,
            .edAdoConn3 = ui->edAdoConn3,
            .edAdoHost = ui->edAdoHost,
            .edAdoDb = ui->edAdoDb,
            .edAdoUsr = ui->edAdoUsr,
            .edAdoPwd = ui->edAdoPwd,
            .Label9 = ui->Label9,
            .Label13 = ui->Label13,
            .Label10 = ui->Label10,
            .Label11 = ui->Label11,
            .lbAdoError = ui->lbAdoError};
}

datapages::QueryPage TForm1::queryPage() const
{
    return {.Memo1 = ui->Memo1, .Label8 = ui->Label8, .query2 = query2, .DBGrid2 = ui->DBGrid2};
}
