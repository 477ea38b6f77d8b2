#include "grid/db_grid.h"

#include "ui/error_report.h"
#include "ui/sql_cursor.h"
#include "grid/data_source.h"
#include "db/db_error.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStyledItemDelegate>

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
            if (line->isModified()) {
                model->setData(index, line->text(), Qt::EditRole);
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

} // namespace

bool DbGrid::cursorAction(const QKeyEvent *event, CursorAction &action)
{
    switch (event->key()) {
    case Qt::Key_Up:
        action = QAbstractItemView::MoveUp;
        return true;
    case Qt::Key_Down:
        action = QAbstractItemView::MoveDown;
        return true;
    case Qt::Key_PageUp:
        action = QAbstractItemView::MovePageUp;
        return true;
    case Qt::Key_PageDown:
        action = QAbstractItemView::MovePageDown;
        return true;
    // Home and End stay on the row unless Ctrl is down; moveCursor knows.
    case Qt::Key_Home:
        action = QAbstractItemView::MoveHome;
        return true;
    case Qt::Key_End:
        action = QAbstractItemView::MoveEnd;
        return true;
    case Qt::Key_Tab:
        action = QAbstractItemView::MoveNext;
        return true;
    case Qt::Key_Backtab:
        action = QAbstractItemView::MovePrevious;
        return true;
    default:
        return false;
    }
}

DbGrid::DbGrid(QWidget *parent) : QTableView(parent)
{
    setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::DoubleClicked |
                    QAbstractItemView::EditKeyPressed);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    delegate_ = new GridDelegate(this);
    setItemDelegate(delegate_);
    // Sizing a column to its contents looks at the first rows only: a table of millions
    // of rows opens as fast as one of ten.
    horizontalHeader()->setResizeContentsPrecision(200);
    // Rows as high as a line of text needs: a grid shows as many rows as it can.
    verticalHeader()->setMinimumSectionSize(0);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
}

DbGrid::~DbGrid() = default;

void DbGrid::setModel(QAbstractItemModel *model)
{
    if (source_ != nullptr) {
        disconnect(source_, nullptr, this, nullptr);
    }
    QTableView::setModel(model);
    source_ = qobject_cast<DataSource *>(model);
    if (source_ != nullptr) {
        connect(source_, &QAbstractItemModel::modelReset, this, &DbGrid::onReset);
    }
    onReset();
}

void DbGrid::onReset()
{
    const QString reason = source_ != nullptr ? source_->readOnlyReason() : QString();
    setToolTip(reason);
    setStatusTip(reason);
    if (model() == nullptr || model()->columnCount() == 0) {
        return;
    }
    resizeColumnsToContents();
    QHeaderView *header = horizontalHeader();
    for (int i = 0; i < header->count(); ++i) {
        if (header->sectionSize(i) > maxColumnWidth) {
            header->resizeSection(i, maxColumnWidth);
        }
    }
}

void DbGrid::requireEditable() const
{
    if (source_ == nullptr || source_->isEditable()) {
        return;
    }
    const QString reason = source_->readOnlyReason();
    throw DbError(reason.isEmpty() ? QStringLiteral("There are no rows to change.") : reason);
}

void DbGrid::post()
{
    if (source_ == nullptr) {
        return;
    }
    finishEditing();
    const SqlWait wait;
    source_->postRow();
}

bool DbGrid::finishEditing()
{
    QWidget *editor = delegate_->editor();
    if (editor == nullptr || state() != QAbstractItemView::EditingState) {
        return false;
    }
    // An input the column's type rejects throws here and leaves the editor open.
    commitData(editor);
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

bool DbGrid::leaveRowFor(QModelIndex target)
{
    const QModelIndex current = currentIndex();
    if (source_ == nullptr || !target.isValid() || !current.isValid() ||
        target.row() == current.row()) {
        return false;
    }
    // What the open editor holds belongs to the row being left.
    finishEditing();
    if (source_->editRow() != current.row()) {
        return false;
    }
    int row = target.row();
    bool dropped = false;
    {
        // Throws when the server refuses the row; the grid then stays where it is.
        const SqlWait wait;
        dropped = source_->postRow();
    }
    if (dropped && row > current.row()) {
        --row;
    }
    moveTo(source_->index(row, target.column()));
    return true;
}

void DbGrid::keyPressEvent(QKeyEvent *event)
{
    const QModelIndex current = currentIndex();
    const Qt::KeyboardModifiers mods =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    const bool open = source_ != nullptr && source_->columnCount() > 0;

    if (open && event->key() == Qt::Key_Insert && mods == Qt::NoModifier) {
        requireEditable();
        finishEditing();
        {
            const SqlWait wait;
            source_->insertRowAt(current.isValid() ? current.row() : 0);
        }
        moveTo(source_->index(source_->editRow(), qMax(0, current.column())));
        event->accept();
        return;
    }
    if (open && event->key() == Qt::Key_Delete && mods == Qt::ControlModifier) {
        event->accept();
        confirmDelete();
        return;
    }
    if (open && event->key() == Qt::Key_Escape && state() != QAbstractItemView::EditingState &&
        source_->editRow() >= 0) {
        event->accept();
        source_->cancelRow();
        return;
    }
    if (open && event->key() == Qt::Key_0 && mods == Qt::ControlModifier && current.isValid()) {
        event->accept();
        requireEditable();
        finishEditing();
        const SqlWait wait;
        source_->setData(current, QVariant(), Qt::EditRole);
        return;
    }

    QAbstractItemView::CursorAction action{};
    if (open && current.isValid() && cursorAction(event, action)) {
        // Down from the last row, when no more rows are coming, starts a new row, unless
        // the last row is already a new one nobody has typed into.
        if (event->key() == Qt::Key_Down && mods == Qt::NoModifier &&
            current.row() == source_->rowCount() - 1 && !source_->canFetchMore(QModelIndex()) &&
            source_->isEditable() &&
            !(source_->isNewRow(current.row()) && !source_->isModified(current.row()))) {
            finishEditing();
            {
                const SqlWait wait;
                source_->insertRowAt(source_->rowCount());
            }
            moveTo(source_->index(source_->editRow(), current.column()));
            event->accept();
            return;
        }
        if (leaveRowFor(moveCursor(action, event->modifiers()))) {
            event->accept();
            return;
        }
    }
    QTableView::keyPressEvent(event);
}

void DbGrid::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && leaveRowFor(indexAt(event->position().toPoint()))) {
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
}

void DbGrid::closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint)
{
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
            leaveRowFor(target);
            return;
        }
    }
    QTableView::closeEditor(editor, hint);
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
    try {
        const SqlWait wait;
        source_->postRow();
    } catch (...) {
        selectionModel()->setCurrentIndex(source_->index(from, previous.column()),
                                          QItemSelectionModel::ClearAndSelect);
        throw;
    }
}

bool DbGrid::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event)
{
    if (source_ != nullptr && index.isValid() && !source_->isEditable() &&
        source_->columnCount() > 0) {
        bool attempt = trigger == QAbstractItemView::EditKeyPressed ||
                       trigger == QAbstractItemView::DoubleClicked;
        if (trigger == QAbstractItemView::AnyKeyPressed && event != nullptr &&
            event->type() == QEvent::KeyPress) {
            const QString text = static_cast<QKeyEvent *>(event)->text();
            attempt = !text.isEmpty() && text.at(0).isPrint();
        }
        if (attempt) {
            requireEditable();
        }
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
    const SqlWait wait;
    source_->deleteRowAt(current.row());
}

} // namespace grid
