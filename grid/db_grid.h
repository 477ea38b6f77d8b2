#pragma once

#include "grid/data_source.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSet>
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

    /// The one way out of a row holding changes, whichever way the user goes: the open
    /// editor's text goes to its row, then the row is posted. When that fails the user has
    /// seen why and, for a way that takes the rows away, is asked whether to discard the
    /// changes. True when the user may go on: nothing is left unposted (it was posted,
    /// there was nothing to post, or the user discarded it); false when the grid keeps the
    /// row and its changes. `row`, when given, keeps numbering the same row when the post
    /// drops an empty new row before it.
    bool leaveRow(LeaveReason why, int *row = nullptr);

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
    /// A key the grid handles itself, as handleKey() finds it.
    struct KeyPress
    {
        const QKeyEvent *event;
        QModelIndex current;
        Qt::KeyboardModifiers modifiers; // Shift, Ctrl and Alt only
        CursorAction move;               // for a key that moves the current cell
    };
    struct KeyBinding;
    static const KeyBinding keyBindings[];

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
    // The grid's own keys (keyBindings): each returns false to hand the key on to the view.
    bool copyKey(const KeyPress &key);
    bool insertKey(const KeyPress &key);
    bool deleteKey(const KeyPress &key);
    bool escapeKey(const KeyPress &key);
    bool nullKey(const KeyPress &key);
    bool readToEndKey(const KeyPress &key);
    bool appendKey(const KeyPress &key);
    bool moveKey(const KeyPress &key);
    /// Throws a refusal, told as information, when the cells of `row` (-1: the result as
    /// a whole) take no change.
    void requireEditable(int row = -1) const;
    /// Gives the open editor's text to its row; false when the column refused it (the
    /// user has seen why, and the editor stays open with the text).
    bool finishEditing();
    /// Leaves the current row for `target` on another row (leaveRow()) and goes there.
    /// False when the grid did nothing and the view may move on its own.
    bool leaveRowFor(QModelIndex target, LeaveReason why);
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
    /// Esc came during the read of the rows still pending; the read stops at its next
    /// report, outside the client library's call that may have been running.
    bool stopAsked_ = false;
    QPointer<RowsNote> note_;
    // The row header held this many rows or more before a reset: it is replaced.
    static constexpr int bigHeaderRows = 100000;
    bool bigHeader_ = false;
    // Columns sized by the grid grow to the widest value on screen as rows arrive or the
    // user scrolls, up to maxColumnWidth; a column the user sized keeps its width until
    // the next result.
    void scheduleFitColumns();
    void fitColumns();
    QSet<int> userSized_;
    bool sizingColumns_ = false;
    QTimer *fitTimer_ = nullptr;
};

} // namespace grid
