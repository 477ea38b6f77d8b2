#pragma once

#include "db/query.h"

#include <QAbstractTableModel>
#include <QBrush>
#include <QColor>
#include <QList>
#include <QPointer>
#include <QVariant>
#include <optional>

namespace grid {

/// The ways the row holding changes is left (DbGrid::leaveRow()). Those that stay in the
/// grid keep the user on the row when its post fails; those that take the rows away
/// (another result, a closed connection, a closed window) ask then whether to discard the
/// changes.
enum class LeaveReason {
    Key,        // a key that goes to another row, adds a row, deletes another one, or
                // reads to the last row
    Click,      // a click on another row
    Moved,      // the current cell went to another row some other way: a program, or
                // the view itself, which has dealt with its editor by then
    PageSwitch, // the login pages switched, which closes the connection
    Show,       // "Show" replaces the table's rows
    Run,        // "Run SELECT" or "Run UPDATE/INSERT/DELETE" replaces the query's rows
    Login,      // a login closes the connection first
    Close,      // the window closes
};

/// The data link between a query and a grid (DataSource1, DataSource2): a table model
/// with one column per field of the open result and one row per row read so far. More
/// rows are read as the view asks for them (canFetchMore/fetchMore).
///
/// Editing follows the rules of a dataset: the row being edited keeps its changed values
/// here until it is posted (postRow(), which DbGrid::leaveRow() calls whichever way the
/// user leaves the row) or cancelled. One row at a time is edited; a new row exists only
/// here until its post inserts it on the server. A post that fails throws and keeps the
/// row's changes.
///
/// What Qt calls (setData, fetchMore) never throws: a refused value is kept as the
/// rejection for the grid to report (takeRejection()), and a fetch that fails is announced
/// through fetchFailed() with the rows read so far kept.
class DataSource : public QAbstractTableModel
{
    Q_OBJECT

public:
    /// fetchMore() reads the rows that come in this many milliseconds (256 at least): a
    /// row costs the same however many come at once, while each fetchMore() costs the
    /// view a layout and a repaint.
    static constexpr int fetchSliceMs = 25;
    /// Characters of a long text or binary value the grid shows; the editor gets them all.
    static constexpr qsizetype shownChars = 2000;
    /// Follows the number of a row holding changes not saved yet in the row header.
    static QString unsavedMark() { return QStringLiteral("*"); }
    /// What the row holding unsaved changes says under the mouse, and how its cells look.
    static QString unsavedNote()
    {
        return QStringLiteral("Changed, not saved yet: leaving the row saves it, Esc drops "
                              "the changes.");
    }
    static QBrush unsavedBrush() { return QBrush(QColor(255, 236, 179)); }

    explicit DataSource(QObject *parent = nullptr);
    ~DataSource() override;

    void setDataSet(db::Query *query);
    db::Query *dataSet() const { return query_; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    /// Takes text typed into a cell (Qt::EditRole), or a typed value or a null QVariant
    /// (NULL) for programmatic use. Returns false, keeping the reason as the rejection,
    /// for text that is no value of the column's type and when the row cannot be edited.
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    /// The same, throwing DbError instead of keeping a rejection.
    void setCell(const QModelIndex &index, const QVariant &value);

    /// Why the last setData() refused its value; informational for a refusal that harms
    /// nothing (rows that cannot be edited). Taking it clears it.
    struct Rejection
    {
        QString message;
        bool informational = false;
    };
    std::optional<Rejection> takeRejection();

    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

    /// Reads rows for about `ms` milliseconds without telling the view: a long read tells
    /// it a few times a second (announceRows()) rather than once a slice. Throws DbError,
    /// the rows read so far kept.
    qsizetype fetchQuietly(int ms);
    /// Tells the view of every row read and not announced yet, at once.
    void announceRows();
    /// Rows read that the view does not know of yet.
    qsizetype unannouncedRows() const;

    /// Why rows cannot be changed; empty when they can (or nothing is open).
    QString readOnlyReason() const;
    /// Why the cells of `row` take no change; nullopt when they do. -1 asks about the
    /// result as a whole (new rows, deletes). The one place that decides it: flags(),
    /// setData(), the edits below and the grid's keys and editors all ask here.
    std::optional<QString> editRefusal(int row = -1) const;
    bool isEditable() const { return !editRefusal(); }

    /// The row being edited or inserted; -1 when none.
    int editRow() const { return edit_.row; }
    bool isNewRow(int row) const { return edit_.row == row && edit_.isNew; }
    /// The row has changes not yet posted (a new row counts once a value was given).
    bool isModified(int row) const;

    /// Puts a new, empty row before `row` (at the end for rowCount()) and starts editing
    /// it. Posts the row being edited first.
    void insertRowAt(int row);
    /// Writes the edited row to the server: an INSERT for a new row, an UPDATE of the
    /// changed columns. A new row without any value is dropped instead. Returns true when
    /// the row was dropped, so the rows after it moved up. Throws, keeping the changes;
    /// when the session is gone the message says that they were not saved and how to save
    /// or drop them.
    bool postRow();
    /// Forgets the changes of the edited row; a new row goes away.
    void cancelRow();
    /// Deletes the row on the server and then here; a new row just goes away.
    void deleteRowAt(int row);

    /// Rows are being inserted or removed right now. A view moves its current cell off a
    /// row that goes away; that move is no user leaving the row.
    bool isChangingRows() const { return changingRows_ > 0; }

signals:
    /// Reading more rows failed; the rows read so far stay.
    void fetchFailed(const QString &message);
    /// Another statement needs the connection and the rows still pending are being read
    /// first (db::Query::readingRows()): rows read so far. The view shows it and may stop
    /// it (db::Query::stopReading()).
    void readingRows(qsizetype rows);
    /// That reading is over; the result may be partial now.
    void readingFinished();

private:
    struct Edit
    {
        int row = -1;
        bool isNew = false;
        QVariantList values;
        QList<bool> changed;
    };

    void onOpened();
    void onAboutToClose();
    void onClosed();
    void onRowsFetched(qsizetype count);
    qsizetype storeRow(int row) const;
    QVariant cellValue(int row, int column) const;
    /// Posts the row being edited when an edit elsewhere leaves it. The grid has left it
    /// by then (DbGrid::leaveRow(), which reports and asks); this is for code that calls
    /// these edits directly. Keeps `row` numbering the same row when the post drops a new
    /// row before it. Throws, as postRow().
    void leaveEditedRow(int &row);
    void beginEdit(int row, bool isNew);
    void clearEdit();
    /// Tells the query whether a row of it holds unsaved changes (db::Query::holdsChanges).
    void tellHeldChanges();
    /// The row header shows whether the row holds unsaved changes.
    void rowMarkChanged(int row);
    /// What a failed post adds to its error: nothing while the session lives; otherwise
    /// that the row was not saved and how to save or drop it.
    QString notSavedNote(int row) const;

    QPointer<db::Query> query_;
    int columns_ = 0;
    qsizetype shown_ = 0; // rows of the store that the view knows of
    Edit edit_;
    int changingRows_ = 0;
    bool quiet_ = false; // rows fetched now are announced later
    std::optional<Rejection> rejection_;
};

} // namespace grid
