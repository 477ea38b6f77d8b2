#pragma once

#include "grid/data_source.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTableView>
#include <memory>

class QHeaderView;
class QTimer;

namespace ui {
class InputHold;
}

namespace grid {

class GridDelegate;
class RowsNote;

/// The data-aware grid (DBGrid1, DBGrid2): shows a DataSource and edits it the way a
/// dataset grid does.
///
/// - Typing into a cell (or F2, or a double click) starts editing it.
/// - Leaving the row posts it: the arrow and page keys, Tab, and a click on another row
///   first write the row's changes to the server. When that fails the error box shows it
///   and the grid stays on the row with the changes kept.
/// - Insert puts a new row before the current one; Down on the last row appends one. A
///   new row left without any value goes away.
/// - Ctrl+Delete asks "Delete record?" and deletes the row on OK.
/// - Escape drops the changes of the row (a new row goes away); Ctrl+0 sets a cell NULL.
/// - Ctrl+End goes to the last row of the result: the rows still pending are read in
///   slices while the window keeps painting and shows the count; Escape stops that with
///   the rows read so far.
/// - When another statement needs the connection and this grid's rows are still pending,
///   they are read first, with the count shown; Escape stops that, the rows read so far
///   kept and the result marked as partial.
/// - Ctrl+C copies the selected cells as tab-separated text of their full values (empty
///   for NULL); Ctrl+Shift+C puts the column names first.
///
/// Rows that cannot be written back make a read-only grid whose tooltip says why; an
/// attempt to change them says so in an information box.
///
/// Qt calls everything here from its event handling, so nothing throws out of it: each
/// failure is shown once through the error boxes of ui/, and an editor whose text the
/// column refused stays open with that text.
class DbGrid : public QTableView
{
    Q_OBJECT

public:
    /// Widest a column gets when it is sized to its contents, in pixels.
    static constexpr int maxColumnWidth = 320;

    explicit DbGrid(QWidget *parent = nullptr);
    ~DbGrid() override;

    void setModel(QAbstractItemModel *model) override;
    DataSource *dataSource() const { return source_; }

    /// Posts the current row's changes (see DataSource::postRow()). Throws.
    void post();

    /// Writes what the user typed and has not posted yet (an open editor's text and the
    /// row being edited) before the result goes away. Returns false, after the user has
    /// seen why, when that failed; the changes are still in the grid then.
    bool postPending();

    /// Before the rows go away (another result, a disconnect, the window closing): posts
    /// what is pending, and when that fails asks whether to drop it. True when the grid
    /// holds nothing unposted any more; false when the user chose to keep the changes.
    bool settlePendingEdit();

    /// The selected cells as tab-separated lines of their full values; NULL is empty. A
    /// value holding a tab, a line break or a double quote is quoted as a spreadsheet
    /// reads it back.
    QString selectionText(bool withHeader) const;

    /// Ctrl+End is reading rows right now.
    bool isReadingToEnd() const { return toEnd_ != nullptr; }
    /// A cell's editor is open, its text not yet given to the row.
    bool isEditingCell() const { return state() == QAbstractItemView::EditingState; }
    /// The note over the grid: the rows read so far, or that the result is partial.
    QString rowsNote() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint) override;
    void commitData(QWidget *editor) override;
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;

private:
    enum class Commit { Nothing, Done, Refused };

    /// The move a key asks for; false for a key that does not move the current cell.
    static bool cursorAction(const QKeyEvent *event, CursorAction &action);
    void onReset();
    void setUpRowHeader(QHeaderView *header);
    void onFetchFailed(const QString &message);
    void startReadingToEnd(int column);
    void readToEndSlice();
    void finishReadingToEnd(bool reset);
    void onReadingRows(qsizetype rows);
    void onReadingFinished();
    void hideNote();
    /// The note that stays with a partial result: how many rows, and why the rest is missing.
    void showPartialNote();
    void handleKey(QKeyEvent *event);
    /// Throws DbError when the grid takes no change; informational: the caller reports it
    /// as a plain refusal.
    void requireEditable() const;
    Commit commitEditor();
    bool finishEditing();
    bool leaveRowFor(QModelIndex target);
    void moveTo(const QModelIndex &target);
    void confirmDelete();
    void copySelection(bool withHeader);
    /// Shows a failure once; the editor that was open keeps its text and the focus.
    void report(const QString &message, bool informational = false);
    /// Runs step; whatever it throws is reported. False when it threw.
    template <typename Step> bool guarded(Step &&step);

    QPointer<DataSource> source_;
    GridDelegate *delegate_ = nullptr;
    /// The editor whose text the column refused: kept open, not closed by Qt's commit.
    QPointer<QWidget> refused_;
    bool reporting_ = false;

    // Ctrl+End: the slices, the count's last update, the column to land on.
    QTimer *toEnd_ = nullptr;
    QElapsedTimer shownAt_;
    int toEndColumn_ = 0;
    std::unique_ptr<ui::InputHold> hold_;
    QPointer<RowsNote> note_;
    // The row header held this many rows or more before a reset: it is replaced.
    static constexpr int bigHeaderRows = 100000;
    bool bigHeader_ = false;
};

} // namespace grid
