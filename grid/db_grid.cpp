#include "grid/db_grid.h"

#include "db/db_error.h"
#include "grid/data_source.h"
#include "grid/reading_rows.h"
#include "ui/error_report.h"
#include "ui/sql_cursor.h"
#include "ui/wait_policy.h"
#include "ui/waiting_window.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace grid {

using db::DbError;

/// Creates the cell editors and hands back what was typed. An editor the user opened and
/// left without typing changes nothing: otherwise a NULL cell opened by mistake would turn
/// into an empty text.
class GridDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget *editor() const { return editor_; }

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override
    {
        QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (auto *line = qobject_cast<QLineEdit *>(editor)) {
            // A line edit holds 32767 characters unless told otherwise: a longer value
            // would open cut, and one key typed into it would write the cut text back.
            line->setMaxLength(std::numeric_limits<int>::max());
        }
        editor_ = editor;
        return editor;
    }

    void destroyEditor(QWidget *editor, const QModelIndex &index) const override
    {
        if (editor == editor_) {
            editor_ = nullptr;
        }
        QStyledItemDelegate::destroyEditor(editor, index);
    }

    void setModelData(QWidget *editor, QAbstractItemModel *model,
                      const QModelIndex &index) const override
    {
        if (auto *line = qobject_cast<QLineEdit *>(editor)) {
            // A refused text stays "modified", so that the next commit tries it again.
            if (line->isModified() && model->setData(index, line->text(), Qt::EditRole)) {
                line->setModified(false);
            }
            return;
        }
        QStyledItemDelegate::setModelData(editor, model, index);
    }

private:
    mutable QPointer<QWidget> editor_;
};

namespace {

using sqlcursor::SqlWait;

// A change the grid refuses without harm done: the rows cannot be written back. It is
// told as information, not as an error that risks anything.
class Refusal : public DbError
{
public:
    explicit Refusal(const QString &message) : DbError(db::ErrorKind::Tool, message) {}
};

// A failure the user has been shown already (an editor's refused text).
struct AlreadyReported
{
};

QString tabularField(const QString &value)
{
    if (!value.contains(QLatin1Char('\t')) && !value.contains(QLatin1Char('\n')) &&
        !value.contains(QLatin1Char('\r')) && !value.contains(QLatin1Char('"'))) {
        return value;
    }
    QString quoted = value;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

DbGrid::DbGrid(QWidget *parent) : QTableView(parent)
{
    setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::DoubleClicked |
                    QAbstractItemView::EditKeyPressed);
    // A rectangle of cells can be selected and copied.
    setSelectionMode(QAbstractItemView::ContiguousSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    delegate_ = new GridDelegate(this);
    setItemDelegate(delegate_);
    // Sizing a column to its contents looks at the first rows only: a table of millions
    // of rows opens as fast as one of ten.
    horizontalHeader()->setResizeContentsPrecision(200);
    setUpRowHeader(verticalHeader());
    fitTimer_ = new QTimer(this);
    fitTimer_->setSingleShot(true);
    fitTimer_->setInterval(150);
    connect(fitTimer_, &QTimer::timeout, this, &DbGrid::fitColumns);
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column) {
        if (!sizingColumns_) {
            userSized_.insert(column);
        }
    });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &DbGrid::scheduleFitColumns);
}

void DbGrid::scheduleFitColumns()
{
    if (!fitTimer_->isActive()) {
        fitTimer_->start();
    }
}

void DbGrid::fitColumns()
{
    if (model() == nullptr) {
        return;
    }
    QHeaderView *header = horizontalHeader();
    const QScopedValueRollback sizing(sizingColumns_, true);
    for (int i = 0; i < header->count(); ++i) {
        if (userSized_.contains(i) || header->isSectionHidden(i)) {
            continue;
        }
        // Only ever wider: a column that narrowed as the user scrolled would move the
        // others under the pointer.
        const int wanted =
            std::min(std::max(header->sectionSizeHint(i), sizeHintForColumn(i)), maxColumnWidth);
        if (wanted > header->sectionSize(i)) {
            header->resizeSection(i, wanted);
        }
    }
}

DbGrid::~DbGrid()
{
    hold_.reset();
    if (toEnd_ != nullptr) {
        sqlcursor::setDefault();
    }
    // The note may sit on the window while this grid's page is hidden.
    delete note_.data();
}

void DbGrid::setModel(QAbstractItemModel *model)
{
    if (source_ != nullptr) {
        disconnect(source_, nullptr, this, nullptr);
    }
    QTableView::setModel(model);
    source_ = qobject_cast<DataSource *>(model);
    if (source_ != nullptr) {
        connect(source_, &QAbstractItemModel::modelReset, this, &DbGrid::onReset);
        // Queued: the view asked for rows from inside its own layout or scroll code.
        connect(source_, &DataSource::fetchFailed, this, &DbGrid::onFetchFailed,
                Qt::QueuedConnection);
        connect(source_, &DataSource::readingRows, this, &DbGrid::onReadingRows);
        connect(source_, &DataSource::readingFinished, this, &DbGrid::onReadingFinished);
        connect(source_, &QAbstractItemModel::rowsInserted, this, &DbGrid::scheduleFitColumns);
        // A result that goes ends a Ctrl+End read of it.
        connect(source_, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
            if (toEnd_ != nullptr) {
                finishReadingToEnd(true);
            }
            hideNote();
            bigHeader_ = verticalHeader()->count() > bigHeaderRows;
        });
    }
    onReset();
}

QString DbGrid::rowsNote() const
{
    return note_ != nullptr && !note_->isHidden() ? note_->text() : QString();
}

void DbGrid::hideNote()
{
    if (note_ != nullptr) {
        note_->hide();
    }
}

void DbGrid::startReadingToEnd(int column)
{
    toEndColumn_ = column;
    toEnd_ = new QTimer(this);
    toEnd_->setInterval(0);
    connect(toEnd_, &QTimer::timeout, this, &DbGrid::readToEndSlice);
    // Between slices the event loop runs as ever: the window may also be closed.
    hold_ = std::make_unique<ui::InputHold>(
        [this] {
            // Ends at the next slice, outside whatever event the key came with.
            if (toEnd_ != nullptr) {
                toEnd_->setProperty("stop", true);
            }
        },
        ui::InputHold::Close::Passes);
    sqlcursor::setSqlWait();
    shownAt_.start();
    if (note_ == nullptr) {
        note_ = new RowsNote(this);
    }
    note_->showText(
        QStringLiteral("Reading rows: %1  (Esc stops)").arg(rowCountText(source_->rowCount())));
    toEnd_->start();
}

void DbGrid::readToEndSlice()
{
    // A slice short enough for the window to answer at once; the count is painted a few
    // times a second. The view hears of the new rows only once they are as many as those
    // it knows of: each time it hears, its row header takes a section for every new row
    // and goes over all of them at the next paint, so a view told at a steady pace would
    // go over millions of sections dozens of times. It hears at the latest once half a
    // million rows wait: the header's new sections are fresh memory, and taking a million
    // at once held the window up for some 40 ms.
    constexpr int sliceMs = 20;
    constexpr int announceMs = 300;
    constexpr qsizetype mostToldAtOnce = 500000;
    if (toEnd_ == nullptr) {
        return;
    }
    const bool stop = toEnd_->property("stop").toBool();
    QString failure;
    if (!stop && source_ != nullptr) {
        try {
            source_->fetchQuietly(sliceMs);
        } catch (...) {
            failure = ui::currentExceptionMessage();
        }
    }
    const bool done =
        stop || !failure.isEmpty() || source_ == nullptr || !source_->canFetchMore(QModelIndex());
    if (!done && source_->unannouncedRows() >= mostToldAtOnce) {
        source_->announceRows();
    }
    if (!done && shownAt_.elapsed() < announceMs) {
        return;
    }
    if (!done) {
        shownAt_.restart();
        if (source_->unannouncedRows() >= source_->rowCount()) {
            source_->announceRows();
        }
        if (note_ != nullptr) {
            // Painted in one go with the rows told of, if any: a paint of its own would
            // paint the window under it a second time.
            note_->showText(
                QStringLiteral("Reading rows: %1  (Esc stops)")
                    .arg(rowCountText(source_->rowCount() + source_->unannouncedRows())),
                true, RowsNote::Paint::WithWindow);
        }
        return;
    }
    if (source_ != nullptr) {
        source_->announceRows();
    }
    finishReadingToEnd(false);
    if (!failure.isEmpty()) {
        report(failure);
    }
}

void DbGrid::finishReadingToEnd(bool reset)
{
    delete toEnd_;
    toEnd_ = nullptr;
    hold_.reset();
    sqlcursor::setDefault();
    hideNote();
    if (reset || source_ == nullptr || source_->rowCount() == 0) {
        return;
    }
    // A read that failed part-way leaves the grid saying so, after the count is gone.
    showPartialNote();
    source_->announceRows();
    moveTo(source_->index(source_->rowCount() - 1, toEndColumn_));
}

void DbGrid::onReadingRows(qsizetype rows)
{
    // Called from inside the statement that needs the connection, between the slices of
    // the read that frees it: the window waits as it does inside a call. It paints and
    // Escape is heard; no timer, user input or close of the window runs here, whose
    // handlers could ask this very query for rows or start a statement of their own, and
    // a box asked for meanwhile waits for the end. (A queued call still runs: Qt has no
    // public way to hold one back.)
    if (!hold_) {
        // The key may come while a call of the read is inside the client library (the
        // driver's turn for the window between the calls of a fetch): stopping the read
        // there would end the result under that call. It is noted, and acted on here,
        // where no call runs.
        stopAsked_ = false;
        hold_ = std::make_unique<ui::InputHold>([this] { stopAsked_ = true; });
    }
    const auto stopIfAsked = [this] {
        if (std::exchange(stopAsked_, false) && source_ != nullptr &&
            source_->dataSet() != nullptr) {
            source_->dataSet()->stopReading();
            return true;
        }
        return false;
    };
    if (stopIfAsked()) {
        return;
    }
    if (note_ == nullptr) {
        note_ = new RowsNote(this);
    }
    note_->showText(QStringLiteral("Reading the rows still pending before the next "
                                   "statement: %1  (Esc stops, keeping them)")
                        .arg(rowCountText(rows)));
    ui::WaitingWindow::instance().turnBetweenSlices();
    stopIfAsked();
}

void DbGrid::onReadingFinished()
{
    if (toEnd_ == nullptr) {
        hold_.reset();
    }
    hideNote();
    showPartialNote();
}

void DbGrid::showPartialNote()
{
    if (source_ != nullptr && source_->dataSet() != nullptr && source_->dataSet()->isPartial()) {
        if (note_ == nullptr) {
            note_ = new RowsNote(this);
        }
        // It stays with the grid: it tells about these rows wherever the user looks.
        const QString why = source_->dataSet()->failedPartway()
                                ? QStringLiteral("reading failed")
                                : QStringLiteral("reading was stopped");
        note_->showText(QStringLiteral("%1 rows: %2, the rest of the result was not read")
                            .arg(rowCountText(source_->rowCount()), why),
                        false);
    }
}

void DbGrid::setUpRowHeader(QHeaderView *header)
{
    // Rows as high as a line of text needs: a grid shows as many rows as it can. All of
    // one height and never sized one by one, so that a million rows cost the header no
    // work per row.
    header->setMinimumSectionSize(0);
    header->setDefaultSectionSize(fontMetrics().height() + 6);
    header->setSectionResizeMode(QHeaderView::Fixed);
}

void DbGrid::onReset()
{
    if (bigHeader_) {
        // The row header keeps a few bytes for every row it had, and a reset empties it
        // without giving them back: after millions of rows, a new header lets them go.
        bigHeader_ = false;
        auto *fresh = new QHeaderView(Qt::Vertical, this);
        fresh->setHighlightSections(verticalHeader()->highlightSections());
        fresh->setSectionsClickable(verticalHeader()->sectionsClickable());
        fresh->setVisible(verticalHeader()->isVisibleTo(this));
        setUpRowHeader(fresh);
        setVerticalHeader(fresh);
#ifdef __GLIBC__
        // The heap's free top, where the header's array and the client library's
        // buffers were, goes back to the system too.
        malloc_trim(0);
#endif
    }
    const QString reason = source_ != nullptr ? source_->readOnlyReason() : QString();
    setToolTip(reason);
    setStatusTip(reason);
    userSized_.clear();
    if (model() == nullptr || model()->columnCount() == 0) {
        return;
    }
    const QScopedValueRollback sizing(sizingColumns_, true);
    resizeColumnsToContents();
    QHeaderView *header = horizontalHeader();
    for (int i = 0; i < header->count(); ++i) {
        if (header->sectionSize(i) > maxColumnWidth) {
            header->resizeSection(i, maxColumnWidth);
        }
    }
}

void DbGrid::onFetchFailed(const QString &message)
{
    report(message);
}

void DbGrid::report(const QString &message, bool informational)
{
    QPointer<QWidget> editor =
        state() == QAbstractItemView::EditingState ? delegate_->editor() : nullptr;
    // The box takes the focus: the editor's focus-out must neither commit nor close it.
    reporting_ = true;
    if (informational) {
        ui::showInformation(message);
    } else {
        ui::reportError(message);
    }
    reporting_ = false;
    if (editor != nullptr) {
        editor->setFocus(Qt::OtherFocusReason);
    }
}

template <typename Step> bool DbGrid::guarded(Step &&step)
{
    QString failure;
    bool informational = false;
    try {
        step();
        return true;
    } catch (const AlreadyReported &) {
        return false;
    } catch (const Refusal &e) {
        failure = e.message();
        informational = true;
    } catch (...) {
        failure = ui::currentExceptionMessage();
    }
    // Outside the catch block: the box runs an event loop of its own.
    report(failure, informational);
    return false;
}

void DbGrid::requireEditable(int row) const
{
    if (source_ == nullptr) {
        return;
    }
    if (const std::optional<QString> why = source_->editRefusal(row)) {
        throw Refusal(*why);
    }
}

void DbGrid::commitData(QWidget *editor)
{
    if (reporting_) {
        return;
    }
    QTableView::commitData(editor);
    if (source_ == nullptr) {
        return;
    }
    if (const std::optional<DataSource::Rejection> refused = source_->takeRejection()) {
        // Kept open with what was typed; Qt's close that follows this commit is skipped.
        refused_ = editor;
        report(refused->message, refused->informational);
    }
}

namespace {

struct LeavePolicy
{
    bool commitsEditor; // false: the view has committed or kept its editor itself
    bool asksOnFailure; // false: a failed post keeps the user on the row
};

LeavePolicy policyOf(LeaveReason why)
{
    switch (why) {
    case LeaveReason::Key:
    case LeaveReason::Click:
        return {true, false};
    case LeaveReason::Moved:
        return {false, false};
    case LeaveReason::PageSwitch:
    case LeaveReason::Show:
    case LeaveReason::Run:
    case LeaveReason::Login:
    case LeaveReason::Close:
        break;
    }
    return {true, true};
}

} // namespace

bool DbGrid::leaveRow(LeaveReason why, int *row)
{
    if (source_ == nullptr) {
        return true;
    }
    const LeavePolicy policy = policyOf(why);
    const bool typing = policy.commitsEditor && isEditingCell() && delegate_->editor() != nullptr;
    if (!typing && source_->editRow() < 0) {
        return true;
    }
    const bool posted = guarded([&] {
        // What the open editor holds belongs to the row being left.
        if (policy.commitsEditor && !finishEditing()) {
            throw AlreadyReported();
        }
        const int edited = source_->editRow();
        if (edited < 0) {
            return;
        }
        bool dropped = false;
        {
            const SqlWait wait;
            dropped = source_->postRow();
        }
        if (!dropped) {
            update(source_->index(edited, 0));
        } else if (row != nullptr && *row > edited) {
            --*row;
        }
    });
    if (posted || !policy.asksOnFailure) {
        return posted;
    }
    // The rows are about to go: the user decides whether the changes go with them.
    QMessageBox box(QMessageBox::Question, ui::applicationTitle(),
                    QStringLiteral("The changes of the row being edited could not be saved.\r\n"
                                   "Discard them?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) {
        return false;
    }
    if (QWidget *editor = delegate_->editor(); editor != nullptr) {
        refused_ = nullptr;
        QTableView::closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
    }
    source_->cancelRow();
    return true;
}

bool DbGrid::finishEditing()
{
    QWidget *editor = delegate_->editor();
    if (editor == nullptr || state() != QAbstractItemView::EditingState) {
        return true;
    }
    commitData(editor);
    if (refused_ == editor) {
        // A text the column's type refuses has been reported and stays in its editor.
        refused_ = nullptr;
        return false;
    }
    QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);
    return true;
}

void DbGrid::moveTo(const QModelIndex &target)
{
    if (!target.isValid()) {
        return;
    }
    setCurrentIndex(target);
    scrollTo(target);
}

bool DbGrid::leaveRowFor(QModelIndex target, LeaveReason why)
{
    const QModelIndex current = currentIndex();
    if (source_ == nullptr || !target.isValid() || !current.isValid() ||
        target.row() == current.row()) {
        return false;
    }
    // The editor's text may start the row's changes: only then is the row known.
    if (!finishEditing()) {
        return true;
    }
    if (source_->editRow() != current.row()) {
        return false;
    }
    int row = target.row();
    if (leaveRow(why, &row)) {
        moveTo(source_->index(row, target.column()));
    }
    return true;
}

// The keys the grid answers itself, looked up in this order; a key whose action returns
// false looks on, and a key nothing takes goes to the view.
struct DbGrid::KeyBinding
{
    Qt::Key key;
    std::optional<Qt::KeyboardModifiers> modifiers; // exactly these; none given: any
    bool (DbGrid::*action)(const KeyPress &);
    CursorAction move;
};

const DbGrid::KeyBinding DbGrid::keyBindings[] = {
    {Qt::Key_C, Qt::ControlModifier, &DbGrid::copyKey, {}},
    {Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, &DbGrid::copyKey, {}},
    {Qt::Key_Insert, Qt::NoModifier, &DbGrid::insertKey, {}},
    {Qt::Key_Delete, Qt::ControlModifier, &DbGrid::deleteKey, {}},
    {Qt::Key_Escape, std::nullopt, &DbGrid::escapeKey, {}},
    {Qt::Key_0, Qt::ControlModifier, &DbGrid::nullKey, {}},
    {Qt::Key_End, Qt::ControlModifier, &DbGrid::readToEndKey, {}},
    {Qt::Key_Down, Qt::NoModifier, &DbGrid::appendKey, {}},
    {Qt::Key_Up, std::nullopt, &DbGrid::moveKey, QAbstractItemView::MoveUp},
    {Qt::Key_Down, std::nullopt, &DbGrid::moveKey, QAbstractItemView::MoveDown},
    {Qt::Key_PageUp, std::nullopt, &DbGrid::moveKey, QAbstractItemView::MovePageUp},
    {Qt::Key_PageDown, std::nullopt, &DbGrid::moveKey, QAbstractItemView::MovePageDown},
    // Home and End stay on the row unless Ctrl is down; moveCursor knows.
    {Qt::Key_Home, std::nullopt, &DbGrid::moveKey, QAbstractItemView::MoveHome},
    {Qt::Key_End, std::nullopt, &DbGrid::moveKey, QAbstractItemView::MoveEnd},
    {Qt::Key_Tab, std::nullopt, &DbGrid::moveKey, QAbstractItemView::MoveNext},
    {Qt::Key_Backtab, std::nullopt, &DbGrid::moveKey, QAbstractItemView::MovePrevious},
};

void DbGrid::keyPressEvent(QKeyEvent *event)
{
    guarded([this, event] { handleKey(event); });
}

void DbGrid::handleKey(QKeyEvent *event)
{
    // Without a result the view has the keys to itself.
    if (source_ != nullptr && source_->columnCount() > 0) {
        const Qt::KeyboardModifiers modifiers =
            event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
        for (const KeyBinding &binding : keyBindings) {
            if (binding.key != event->key() ||
                (binding.modifiers && *binding.modifiers != modifiers)) {
                continue;
            }
            if ((this->*binding.action)({event, currentIndex(), modifiers, binding.move})) {
                event->accept();
                return;
            }
        }
    }
    QTableView::keyPressEvent(event);
}

bool DbGrid::copyKey(const KeyPress &key)
{
    copySelection(key.modifiers.testFlag(Qt::ShiftModifier));
    return true;
}

bool DbGrid::insertKey(const KeyPress &key)
{
    // A new row before the current one.
    requireEditable();
    int row = key.current.isValid() ? key.current.row() : 0;
    if (!leaveRow(LeaveReason::Key, &row)) {
        return true;
    }
    {
        const SqlWait wait;
        source_->insertRowAt(row);
    }
    moveTo(source_->index(source_->editRow(), qMax(0, key.current.column())));
    return true;
}

bool DbGrid::deleteKey(const KeyPress &)
{
    confirmDelete();
    return true;
}

bool DbGrid::escapeKey(const KeyPress &)
{
    // An open editor's Escape drops what it holds; without one, Escape drops the row's.
    if (isEditingCell() || source_->editRow() < 0) {
        return false;
    }
    source_->cancelRow();
    return true;
}

bool DbGrid::nullKey(const KeyPress &key)
{
    if (!key.current.isValid()) {
        return false;
    }
    requireEditable();
    if (!finishEditing()) {
        return true;
    }
    const SqlWait wait;
    source_->setCell(key.current, QVariant());
    return true;
}

bool DbGrid::readToEndKey(const KeyPress &key)
{
    // The true last row: the rows still pending are read first. Without rows pending End
    // goes to the last row as a move.
    if (!source_->canFetchMore(QModelIndex()) || toEnd_ != nullptr) {
        return false;
    }
    if (leaveRow(LeaveReason::Key)) {
        startReadingToEnd(qMax(0, key.current.column()));
    }
    return true;
}

bool DbGrid::appendKey(const KeyPress &key)
{
    // Down from the last row, when no more rows are coming, starts a new row, unless the
    // last row is already a new one nobody has typed into.
    const QModelIndex current = key.current;
    if (!current.isValid() || current.row() != source_->rowCount() - 1 ||
        source_->canFetchMore(QModelIndex()) || !source_->isEditable() ||
        (source_->isNewRow(current.row()) && !source_->isModified(current.row()))) {
        return false;
    }
    if (!leaveRow(LeaveReason::Key)) {
        return true;
    }
    {
        const SqlWait wait;
        source_->insertRowAt(source_->rowCount());
    }
    moveTo(source_->index(source_->editRow(), current.column()));
    return true;
}

bool DbGrid::moveKey(const KeyPress &key)
{
    const QModelIndex current = key.current;
    if (!current.isValid()) {
        return false;
    }
    const QModelIndex target = moveCursor(key.move, key.event->modifiers());
    if (key.modifiers.testFlag(Qt::ShiftModifier) && key.event->key() != Qt::Key_Backtab &&
        target.isValid() && target.row() != current.row()) {
        // Shift extends the selection: the row is posted first, then the view moves,
        // unless the post took an empty new row away from under the selection.
        if (!finishEditing()) {
            return true;
        }
        if (source_->editRow() != current.row()) {
            return false;
        }
        const int rows = source_->rowCount();
        return !leaveRow(LeaveReason::Key) || source_->rowCount() != rows;
    }
    return leaveRowFor(target, LeaveReason::Key);
}

void DbGrid::mousePressEvent(QMouseEvent *event)
{
    bool handled = false;
    const bool ok = guarded([&] {
        if (event->button() != Qt::LeftButton || event->modifiers().testFlag(Qt::ShiftModifier)) {
            return;
        }
        handled = leaveRowFor(indexAt(event->position().toPoint()), LeaveReason::Click);
    });
    if (!ok || handled) {
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
}

void DbGrid::closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint)
{
    if (reporting_) {
        return;
    }
    if (editor == refused_) {
        // The close that follows a refused commit: the text stays for the user to mend.
        // Escape still closes it and drops the text.
        refused_ = nullptr;
        if (hint != QAbstractItemDelegate::RevertModelCache) {
            return;
        }
    }
    guarded([&] {
        // Tab out of an editor moves on to the next cell, which may be on the next row.
        if (source_ != nullptr && (hint == QAbstractItemDelegate::EditNextItem ||
                                   hint == QAbstractItemDelegate::EditPreviousItem)) {
            const QModelIndex current = currentIndex();
            const QModelIndex target = moveCursor(hint == QAbstractItemDelegate::EditNextItem
                                                      ? QAbstractItemView::MoveNext
                                                      : QAbstractItemView::MovePrevious,
                                                  Qt::NoModifier);
            if (current.isValid() && target.isValid() && target.row() != current.row() &&
                source_->editRow() == current.row()) {
                QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);
                leaveRowFor(target, LeaveReason::Key);
                return;
            }
        }
        QTableView::closeEditor(editor, hint);
    });
}

void DbGrid::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    QTableView::currentChanged(current, previous);
    if (source_ == nullptr || source_->isChangingRows() || !previous.isValid() ||
        source_->editRow() != previous.row() ||
        (current.isValid() && current.row() == previous.row())) {
        return;
    }
    // The row was left without the keys and clicks above, by a program or by a view's own
    // move: post it now, and when that fails go back to it with its changes.
    const int from = previous.row();
    if (!leaveRow(LeaveReason::Moved) && source_ != nullptr && source_->editRow() == from) {
        selectionModel()->setCurrentIndex(source_->index(from, previous.column()),
                                          QItemSelectionModel::ClearAndSelect);
    }
}

bool DbGrid::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event)
{
    bool refused = false;
    guarded([&] {
        if (source_ == nullptr || !index.isValid() || source_->columnCount() == 0) {
            return;
        }
        bool attempt = trigger == QAbstractItemView::EditKeyPressed ||
                       trigger == QAbstractItemView::DoubleClicked;
        if (trigger == QAbstractItemView::AnyKeyPressed && event != nullptr &&
            event->type() == QEvent::KeyPress) {
            const QString text = static_cast<QKeyEvent *>(event)->text();
            attempt = !text.isEmpty() && text.at(0).isPrint();
        }
        if (!attempt) {
            return;
        }
        refused = true;
        requireEditable(index.row());
        refused = false;
    });
    if (refused) {
        return false;
    }
    return QTableView::edit(index, trigger, event);
}

void DbGrid::confirmDelete()
{
    const QModelIndex current = currentIndex();
    if (source_ == nullptr || !current.isValid()) {
        return;
    }
    if (!source_->isNewRow(current.row())) {
        requireEditable();
    }
    QMessageBox box(QMessageBox::Question, ui::applicationTitle(), QStringLiteral("Delete record?"),
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
    if (box.exec() != QMessageBox::Ok) {
        return;
    }
    if (QWidget *editor = delegate_->editor(); editor != nullptr) {
        QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
    // Another row holding changes is left for the one deleted; the changes of the row
    // deleted go with it.
    int row = current.row();
    if (source_->editRow() != row && !leaveRow(LeaveReason::Key, &row)) {
        return;
    }
    const SqlWait wait;
    source_->deleteRowAt(row);
}

QString DbGrid::selectionText(bool withHeader) const
{
    if (model() == nullptr) {
        return {};
    }
    QModelIndexList cells =
        selectionModel() != nullptr ? selectionModel()->selectedIndexes() : QModelIndexList();
    if (cells.isEmpty() && currentIndex().isValid()) {
        cells << currentIndex();
    }
    if (cells.isEmpty()) {
        return {};
    }
    int top = cells.first().row();
    int bottom = top;
    int left = cells.first().column();
    int right = left;
    for (const QModelIndex &cell : std::as_const(cells)) {
        top = qMin(top, cell.row());
        bottom = qMax(bottom, cell.row());
        left = qMin(left, cell.column());
        right = qMax(right, cell.column());
    }
    QStringList lines;
    if (withHeader) {
        QStringList names;
        for (int c = left; c <= right; ++c) {
            names << tabularField(model()->headerData(c, Qt::Horizontal).toString());
        }
        lines << names.join(QLatin1Char('\t'));
    }
    for (int r = top; r <= bottom; ++r) {
        QStringList fields;
        for (int c = left; c <= right; ++c) {
            // The editor's text is the whole value, uncut, and empty for NULL.
            fields << tabularField(model()->data(model()->index(r, c), Qt::EditRole).toString());
        }
        lines << fields.join(QLatin1Char('\t'));
    }
    return lines.join(QLatin1Char('\n'));
}

void DbGrid::copySelection(bool withHeader)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(selectionText(withHeader));
    }
}

} // namespace grid
