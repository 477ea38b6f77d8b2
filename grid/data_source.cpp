#include "grid/data_source.h"

#include "db/cell_values.h"
#include "db/connection.h"
#include "db/db_error.h"
#include "db/query.h"
#include "ui/error_report.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <limits>
#include <utility>

namespace grid {

using db::Column;
using db::DbError;
using db::Query;
using db::ValueKind;

namespace {

bool isNumeric(ValueKind kind)
{
    return kind == ValueKind::Integer || kind == ValueKind::Real || kind == ValueKind::Decimal ||
           kind == ValueKind::Boolean;
}

QString nullText()
{
    return QStringLiteral("(NULL)");
}

// Counts a structural change for as long as it runs.
class Changing
{
public:
    explicit Changing(int &counter) : counter_(counter) { ++counter_; }
    ~Changing() { --counter_; }
    Changing(const Changing &) = delete;
    Changing &operator=(const Changing &) = delete;

private:
    int &counter_;
};

} // namespace

DataSource::DataSource(QObject *parent) : QAbstractTableModel(parent) {}

DataSource::~DataSource() = default;

void DataSource::setDataSet(Query *query)
{
    beginResetModel();
    if (query_ != nullptr) {
        disconnect(query_, nullptr, this, nullptr);
    }
    query_ = query;
    clearEdit();
    columns_ = 0;
    shown_ = 0;
    if (query_ != nullptr) {
        connect(query_, &Query::opened, this, &DataSource::onOpened);
        connect(query_, &Query::aboutToClose, this, &DataSource::onAboutToClose);
        connect(query_, &Query::closed, this, &DataSource::onClosed);
        connect(query_, &Query::rowsFetched, this, &DataSource::onRowsFetched);
        connect(query_, &Query::readingRows, this, &DataSource::readingRows);
        connect(query_, &Query::readingFinished, this, &DataSource::readingFinished);
        if (query_->isOpen()) {
            columns_ = int(query_->columns().size());
            shown_ = query_->rowCount();
        }
    }
    endResetModel();
}

void DataSource::onOpened()
{
    beginResetModel();
    clearEdit();
    columns_ = int(query_->columns().size());
    shown_ = query_->rowCount();
    endResetModel();
}

void DataSource::onAboutToClose()
{
    beginResetModel();
}

void DataSource::onClosed()
{
    clearEdit();
    columns_ = 0;
    shown_ = 0;
    endResetModel();
}

void DataSource::onRowsFetched(qsizetype count)
{
    if (columns_ == 0 || count <= 0 || quiet_) {
        return;
    }
    announceRows();
}

qsizetype DataSource::unannouncedRows() const
{
    if (query_ == nullptr || columns_ == 0) {
        return 0;
    }
    // Rows the store holds beyond those the view knows of; a new row being typed is no
    // store row yet.
    return query_->rowCount() - shown_;
}

void DataSource::announceRows()
{
    const qsizetype count = unannouncedRows();
    if (count <= 0) {
        return;
    }
    const Changing changing(changingRows_);
    // Appended after everything, a new row being typed included: the store's new rows
    // come after all rows it held.
    const int first = rowCount();
    const qsizetype room = std::numeric_limits<int>::max() - qsizetype(first);
    const int added = int(qMin(count, room));
    if (added <= 0) {
        return;
    }
    beginInsertRows(QModelIndex(), first, first + added - 1);
    shown_ += added;
    endInsertRows();
}

qsizetype DataSource::fetchQuietly(int ms)
{
    if (query_ == nullptr || columns_ == 0 || !query_->canFetchMore()) {
        return 0;
    }
    quiet_ = true;
    struct Loud
    {
        bool &quiet;
        ~Loud() { quiet = false; }
    } loud{quiet_};
    return query_->fetchMore(std::numeric_limits<qsizetype>::max(), ms);
}

int DataSource::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid()) {
        return 0;
    }
    const qsizetype rows = shown_ + (edit_.isNew ? 1 : 0);
    return int(qMin<qsizetype>(rows, std::numeric_limits<int>::max()));
}

int DataSource::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : columns_;
}

qsizetype DataSource::storeRow(int row) const
{
    if (edit_.isNew) {
        if (row == edit_.row) {
            return -1;
        }
        if (row > edit_.row) {
            return row - 1;
        }
    }
    return row;
}

QVariant DataSource::cellValue(int row, int column) const
{
    if (row == edit_.row && edit_.changed.value(column)) {
        return edit_.values.value(column);
    }
    const qsizetype at = storeRow(row);
    return at < 0 ? QVariant() : query_->value(at, column);
}

QVariant DataSource::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || query_ == nullptr || index.column() >= columns_ ||
        index.row() >= rowCount()) {
        return {};
    }
    const Column &column = query_->columns().at(index.column());
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(Qt::AlignVCenter |
                                   (isNumeric(column.kind) ? Qt::AlignRight : Qt::AlignLeft));
    }
    // The row holding changes not saved yet looks apart, and says so under the mouse: the
    // row header that carries its mark is hidden in both grids.
    if (role == Qt::BackgroundRole) {
        return isModified(index.row()) ? QVariant(unsavedBrush()) : QVariant();
    }
    if (role == Qt::ToolTipRole && isModified(index.row())) {
        return unsavedNote();
    }
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ForegroundRole &&
        role != Qt::FontRole && role != Qt::ToolTipRole) {
        return {};
    }
    const QVariant value = cellValue(index.row(), index.column());
    // A new row's cells that were not given a value are left to the server's defaults;
    // they show nothing rather than a NULL that may never be.
    const bool unset = isNewRow(index.row()) && !edit_.changed.value(index.column());
    const bool null = value.isNull() && !unset;
    switch (role) {
    case Qt::DisplayRole:
        if (unset) {
            return QString();
        }
        return null ? nullText() : db::displayText(column, value, shownChars);
    case Qt::EditRole:
        return db::editText(column, value);
    case Qt::ForegroundRole:
        return null ? QVariant(QBrush(QColor(Qt::gray))) : QVariant();
    case Qt::FontRole:
        if (null) {
            QFont font;
            font.setItalic(true);
            return font;
        }
        return {};
    case Qt::ToolTipRole: {
        if (null || unset) {
            return {};
        }
        const QString shown = db::displayText(column, value, shownChars);
        return shown.size() > 200 ? shown.left(200) + QChar(0x2026) : QVariant();
    }
    default:
        return {};
    }
}

QVariant DataSource::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (query_ == nullptr) {
        return {};
    }
    if (orientation == Qt::Horizontal) {
        if (role != Qt::DisplayRole) {
            return {};
        }
        return section < columns_ ? query_->columns().at(section).name : QVariant();
    }
    // The row holding changes not saved yet is marked, so that values that stay in the
    // grid after a failed save never pass for the server's.
    const bool unsaved = isModified(section);
    if (role == Qt::DisplayRole) {
        return unsaved ? QStringLiteral("%1 %2").arg(section + 1).arg(unsavedMark())
                       : QVariant(section + 1);
    }
    if (role == Qt::ToolTipRole && unsaved) {
        return unsavedNote();
    }
    return {};
}

QString DataSource::readOnlyReason() const
{
    if (query_ == nullptr || !query_->isOpen()) {
        return {};
    }
    return query_->readOnlyReason();
}

std::optional<QString> DataSource::editRefusal(int row) const
{
    if (query_ == nullptr || !query_->isOpen()) {
        return QStringLiteral("The query is not open.");
    }
    if (QString reason = query_->readOnlyReason(); !reason.isEmpty()) {
        return reason;
    }
    if (row < 0 || row >= rowCount()) {
        return std::nullopt;
    }
    const qsizetype at = storeRow(row);
    if (at >= 0 && query_->isUnplaced(at)) {
        return QStringLiteral("This row cannot be found on the server again: its table has no "
                              "primary key and the server could not tell it from other rows. "
                              "Show the table again to change it.");
    }
    return std::nullopt;
}

Qt::ItemFlags DataSource::flags(const QModelIndex &index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.isValid()) {
        flags |= Qt::ItemNeverHasChildren;
        // For the result as a whole: a row of it that takes no edit is refused when the grid
        // opens an editor on it, with the reason; a missing flag would refuse without a word.
        if (isEditable()) {
            flags |= Qt::ItemIsEditable;
        }
    }
    return flags;
}

bool DataSource::isModified(int row) const
{
    return row >= 0 && row == edit_.row && edit_.changed.contains(true);
}

void DataSource::beginEdit(int row, bool isNew)
{
    edit_.row = row;
    edit_.isNew = isNew;
    edit_.values = QVariantList(columns_);
    edit_.changed = QList<bool>(columns_, false);
    tellHeldChanges();
}

void DataSource::clearEdit()
{
    edit_ = Edit();
    tellHeldChanges();
}

void DataSource::tellHeldChanges()
{
    if (query_ != nullptr) {
        query_->setHoldsChanges(edit_.row >= 0 && edit_.changed.contains(true));
    }
}

void DataSource::rowMarkChanged(int row)
{
    if (row >= 0 && row < rowCount()) {
        emit headerDataChanged(Qt::Vertical, row, row);
        if (columns_ > 0) {
            emit dataChanged(index(row, 0), index(row, columns_ - 1),
                             {Qt::BackgroundRole, Qt::ToolTipRole});
        }
    }
}

std::optional<DataSource::Rejection> DataSource::takeRejection()
{
    return std::exchange(rejection_, std::nullopt);
}

bool DataSource::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::EditRole || !index.isValid() || query_ == nullptr ||
        index.column() >= columns_ || index.row() >= rowCount()) {
        return false;
    }
    rejection_.reset();
    if (const std::optional<QString> why = editRefusal()) {
        rejection_ = Rejection{*why, true};
        return false;
    }
    try {
        setCell(index, value);
    } catch (...) {
        rejection_ = Rejection{ui::currentExceptionMessage(), false};
        return false;
    }
    return true;
}

void DataSource::setCell(const QModelIndex &index, const QVariant &value)
{
    if (!index.isValid() || query_ == nullptr || index.column() >= columns_ ||
        index.row() >= rowCount()) {
        return;
    }
    if (const std::optional<QString> why = editRefusal(index.row())) {
        throw DbError(db::ErrorKind::Tool, *why);
    }
    const int column = index.column();
    const Column &field = query_->columns().at(column);
    const QVariant typed =
        value.typeId() == QMetaType::QString ? db::parseEditText(field, value.toString()) : value;

    int row = index.row();
    if (edit_.row != row) {
        if (db::sameValue(typed, cellValue(row, column))) {
            return;
        }
        leaveEditedRow(row);
        beginEdit(row, false);
    }
    if (!edit_.isNew) {
        const QVariant original = query_->value(storeRow(row), column);
        if (db::sameValue(typed, original)) {
            // Typed back to what the server holds: no longer a change.
            edit_.values[column] = QVariant();
            edit_.changed[column] = false;
            tellHeldChanges();
            const QModelIndex at = this->index(row, column);
            emit dataChanged(at, at);
            rowMarkChanged(row);
            return;
        }
    }
    edit_.values[column] = typed;
    edit_.changed[column] = true;
    tellHeldChanges();
    const QModelIndex at = this->index(row, column);
    emit dataChanged(at, at);
    rowMarkChanged(row);
}

void DataSource::leaveEditedRow(int &row)
{
    if (edit_.row < 0) {
        return;
    }
    const int posted = edit_.row;
    if (postRow() && posted < row) {
        --row;
    }
}

void DataSource::insertRowAt(int row)
{
    if (const std::optional<QString> why = editRefusal()) {
        throw DbError(db::ErrorKind::Tool, *why);
    }
    // The row being edited is left, even when the new row goes before it.
    leaveEditedRow(row);
    row = qBound(0, row, rowCount());
    const Changing changing(changingRows_);
    beginInsertRows(QModelIndex(), row, row);
    beginEdit(row, true);
    endInsertRows();
}

bool DataSource::postRow()
{
    if (edit_.row < 0) {
        return false;
    }
    const int row = edit_.row;
    if (!edit_.changed.contains(true)) {
        if (edit_.isNew) {
            const Changing changing(changingRows_);
            beginRemoveRows(QModelIndex(), row, row);
            clearEdit();
            endRemoveRows();
            return true;
        }
        clearEdit();
        return false;
    }
    try {
        if (edit_.isNew) {
            // Rows before a new row are the store's rows one for one, so its place in the
            // store is its row number.
            query_->insertRow(row, edit_.values, edit_.changed);
        } else {
            query_->updateRow(storeRow(row), edit_.values, edit_.changed);
        }
    } catch (const DbError &e) {
        throw DbError(e.kind(), e.message() + notSavedNote(row), e.serverMessages());
    }
    if (edit_.isNew) {
        ++shown_;
    }
    clearEdit();
    emit dataChanged(index(row, 0), index(row, columns_ - 1));
    rowMarkChanged(row);
    return false;
}

QString DataSource::notSavedNote(int row) const
{
    // The server's own refusals (a key taken, a value too long) are told in its words and
    // the user mends the row. A session that is gone is another matter: the user must
    // learn that the row is not known to be saved, and that the typed values are still here.
    db::Connection *conn = query_ != nullptr ? query_->connection() : nullptr;
    const bool connected = conn != nullptr && conn->connected();
    if (connected && conn->driver() != nullptr && conn->driver()->isAlive()) {
        return {};
    }
    // Not "was not saved": the link may have broken after the server saved the row and
    // before its answer came; the grid only knows that it has no confirmation.
    const QString what =
        edit_.isNew ? QStringLiteral("The server did not confirm the new row %1, so it is kept "
                                     "in the grid as not saved (its number is marked %2). ")
                    : QStringLiteral("The server did not confirm the changes of row %1, so they "
                                     "are kept in the grid as not saved (its number is marked "
                                     "%2). ");
    const QString how = connected ? QStringLiteral("Leave the row again once the server answers "
                                                   "to save it, or press Esc to drop it.")
                                  : QStringLiteral("Log in again, then leave the row to save it, "
                                                   "or press Esc to drop it.");
    return QStringLiteral("\r\n\r\n") + what.arg(row + 1).arg(unsavedMark()) + how;
}

void DataSource::cancelRow()
{
    if (edit_.row < 0) {
        return;
    }
    const int row = edit_.row;
    if (edit_.isNew) {
        const Changing changing(changingRows_);
        beginRemoveRows(QModelIndex(), row, row);
        clearEdit();
        endRemoveRows();
        return;
    }
    clearEdit();
    emit dataChanged(index(row, 0), index(row, columns_ - 1));
    rowMarkChanged(row);
}

void DataSource::deleteRowAt(int row)
{
    if (row < 0 || row >= rowCount()) {
        return;
    }
    if (isNewRow(row)) {
        cancelRow();
        return;
    }
    if (const std::optional<QString> why = editRefusal()) {
        throw DbError(db::ErrorKind::Tool, *why);
    }
    // The changes of the row deleted go with it; another row being edited is left.
    if (edit_.row != row) {
        leaveEditedRow(row);
    }
    const qsizetype at = storeRow(row);
    query_->deleteRow(at);
    // Deleting a row throws away what was typed into it.
    if (edit_.row == row) {
        clearEdit();
    }
    const Changing changing(changingRows_);
    beginRemoveRows(QModelIndex(), row, row);
    query_->dropRow(at);
    --shown_;
    endRemoveRows();
}

bool DataSource::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && query_ != nullptr && columns_ > 0 && query_->canFetchMore();
}

void DataSource::fetchMore(const QModelIndex &parent)
{
    if (!canFetchMore(parent)) {
        return;
    }
    QString failure;
    try {
        query_->fetchMore(std::numeric_limits<qsizetype>::max(), fetchSliceMs);
        return;
    } catch (...) {
        failure = ui::currentExceptionMessage();
    }
    // The view asked from its layout or scroll code: the grid reports it when that is over.
    emit fetchFailed(failure);
}

} // namespace grid
