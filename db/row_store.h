#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <memory>
#include <vector>

namespace db {

/// How one column's cells are laid out in a RowStore.
enum class StoreType : quint8 {
    UInt8,   // tinyint
    Int16,   // smallint
    Int32,   // int
    Int64,   // bigint, and integers of unknown width
    Float32, // real
    Float64, // float
    Bool,    // bit
    Ticks,   // date and time, or time of day: 100 ns units (qint64)
    Days,    // date only: days since 0001-01-01 (qint32)
    Bytes,   // text (UTF-8), binary, decimals as the server wrote them, anything else
};

/// The fixed width of a cell of this type; 0 for Bytes, whose length comes first.
int fixedWidth(StoreType type);

/// One cell as it lies in the store: no copy, valid until the store changes.
struct CellView
{
    StoreType type = StoreType::Bytes;
    bool null = true;
    const char *data = nullptr;
    qsizetype size = 0;

    qint64 toInt() const;
    double toReal() const;
    bool toBool() const { return data[0] != 0; }
    QByteArray toBytes() const { return QByteArray(data, size); }
};

/// Builds one row, cell after cell in column order, for RowStore to take. Whoever reads
/// rows from a result puts each cell with the call that fits its column's StoreType.
class RowBuilder
{
public:
    void begin(const std::vector<StoreType> &types);

    void putNull();
    /// For the integer types, Bool, Ticks and Days: written at the column's width.
    void putInt(qint64 value);
    void putReal(double value);
    void putBytes(const char *data, qsizetype size);

    const QByteArray &bytes() const { return row_; }
    /// The first cell of the row built so far, read back; for a row of one column.
    CellView firstCell() const;
    int cellsPut() const { return next_; }

private:
    void markNotNull();

    const std::vector<StoreType> *types_ = nullptr;
    QByteArray row_;
    int next_ = 0;
};

/// The rows of a result, kept compactly: rows are byte strings (a null bitmap, then the
/// cells that are not null, fixed-width cells at their width and the rest as a length and
/// the bytes) packed into chunks of about 64 KiB with one offset per row. Rows can be
/// appended while fetching, and inserted, replaced or removed while editing; a replaced
/// row's old bytes stay in their chunk until the store is cleared.
class RowStore
{
public:
    RowStore();
    ~RowStore();
    RowStore(const RowStore &) = delete;
    RowStore &operator=(const RowStore &) = delete;

    /// Empties the store and sets the layout of the rows to come.
    void reset(const std::vector<StoreType> &types);
    void clear() { reset({}); }

    const std::vector<StoreType> &types() const { return types_; }
    int columnCount() const { return int(types_.size()); }
    qsizetype rowCount() const { return rowCount_; }

    /// A builder set up for this store's layout.
    RowBuilder &builder();

    /// Takes the builder's row as the last row, as the one before `row`, or in place of
    /// `row`.
    void append(const RowBuilder &built);
    void insert(qsizetype row, const RowBuilder &built);
    void replace(qsizetype row, const RowBuilder &built);
    void remove(qsizetype row);

    CellView cell(qsizetype row, int column) const;

    /// Bytes the store holds for its rows, offsets included.
    qint64 bytesUsed() const;

private:
    struct Chunk;

    std::pair<qsizetype, qsizetype> locate(qsizetype row) const;
    const char *rowData(qsizetype row) const;
    Chunk &chunkWithRoom(qsizetype bytes);
    void shiftStarts(qsizetype fromChunk, qsizetype by);

    std::vector<StoreType> types_;
    std::vector<std::unique_ptr<Chunk>> chunks_;
    std::vector<qsizetype> starts_; // the first row of each chunk
    qsizetype rowCount_ = 0;
    RowBuilder builder_;
};

} // namespace db
