#pragma once

#include <QPointer>
#include <QTableView>

namespace grid {

class DataSource;
class GridDelegate;

/// The data-aware grid (DBGrid1, DBGrid2): shows a DataSource and edits it the way a
/// dataset grid does.
///
/// - Typing into a cell (or F2, or a double click) starts editing it.
/// - Leaving the row posts it: the arrow and page keys, Tab, and a click on another row
///   first write the row's changes to the server. When that fails the exception goes on
///   to the application's error box and the grid stays on the row with the changes kept.
/// - Insert puts a new row before the current one; Down on the last row appends one. A
///   new row left without any value goes away.
/// - Ctrl+Delete asks "Delete record?" and deletes the row on OK.
/// - Escape drops the changes of the row (a new row goes away); Ctrl+0 sets a cell NULL.
///
/// Rows that cannot be written back make a read-only grid whose tooltip says why; an
/// attempt to change them raises that reason.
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

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint) override;
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;

private:
    /// The move a key asks for; false for a key that does not move the current cell.
    static bool cursorAction(const QKeyEvent *event, CursorAction &action);
    void onReset();
    void requireEditable() const;
    bool finishEditing();
    bool leaveRowFor(QModelIndex target);
    void moveTo(const QModelIndex &target);
    void confirmDelete();

    QPointer<DataSource> source_;
    GridDelegate *delegate_ = nullptr;
    bool moving_ = false;
};

} // namespace grid
