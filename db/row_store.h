#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <cstring>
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

class RowStore;

/// Builds one row, cell after cell in column order. Whoever reads rows from a result puts
/// each cell with the call that fits its column's StoreType. A builder handed out by
/// RowStore::builder() writes each cell once, straight into the store's last chunk, so a
/// fetched row is never copied; one made on its own (begin()) keeps its row in a buffer of
/// its own, for reading a single value back (firstCell()).
class RowBuilder
{
public:
    RowBuilder();
    ~RowBuilder();
    RowBuilder(const RowBuilder &) = delete;
    RowBuilder &operator=(const RowBuilder &) = delete;

    /// Starts a row in a buffer of the builder's own.
    void begin(const std::vector<StoreType> &types);

    void putNull() { ++next_; }
    /// For the integer types, Bool, Ticks and Days: written at the column's width.
    void putInt(qint64 value);
    void putReal(double value);
    void putBytes(const char *data, qsizetype size)
    {
        // Most cells of a fetch are short texts: their length is one byte.
        if (size < 0x80) {
            markNotNull();
            char *out = room(size + 1);
            *out = char(size);
            copyShort(out + 1, data, size_t(size));
            used_ += size + 1;
            ++next_;
            return;
        }
        putLongBytes(data, size);
    }
    /// The value's bytes as they are, for a column whose StoreType is T's own (UInt8 and
    /// Bool quint8, Int16 qint16, Int32 and Days qint32, Int64 and Ticks qint64, Float32
    /// float, Float64 double): the caller knows, nothing here looks at the type. For the
    /// loops that copy a fetched row straight from the client library's buffers.
    template <typename T> void putExact(T value)
    {
        markNotNull();
        std::memcpy(room(sizeof value), &value, sizeof value);
        used_ += qsizetype(sizeof value);
        ++next_;
    }

    /// The row built so far, as the store keeps it.
    const char *rowData() const { return base_; }
    QByteArray bytes() const { return QByteArray(base_, used_); }
    qsizetype rowSize() const { return used_; }
    /// The first cell of the row built so far, read back; for a row of one column.
    CellView firstCell() const;
    int cellsPut() const { return next_; }

private:
    friend class RowStore;

    void start(const std::vector<StoreType> &types, char *at, qsizetype room);
    void markNotNull() { base_[next_ / 8] &= char(~(1u << (next_ % 8))); }
    /// Room for n more bytes of the row; moves the row when it must.
    char *room(qsizetype n)
    {
        if (cap_ - used_ < n) {
            grow(n);
        }
        return base_ + used_;
    }
    void grow(qsizetype n);
    void putLongBytes(const char *data, qsizetype size);
    /// Copies fewer than 128 bytes in 16-byte moves, the last one overlapping, never
    /// reading past the source. The compiler's own inline copy of a short run of unknown
    /// length is a string instruction that takes longer to start than the copy takes.
    static void copyShort(char *to, const char *from, size_t n)
    {
        if (n >= 16) {
            for (size_t i = 0; i + 16 < n; i += 16) {
                std::memcpy(to + i, from + i, 16);
            }
            std::memcpy(to + n - 16, from + n - 16, 16);
        } else if (n >= 8) {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else if (n > 0) {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
    }

    const std::vector<StoreType> *types_ = nullptr;
    char *base_ = nullptr; // the row's first byte: the null bitmap
    qsizetype used_ = 0;
    qsizetype cap_ = 0;
    int next_ = 0;
    RowStore *store_ = nullptr; // the store whose last chunk holds the row, if any
    std::vector<char> own_;
};

/// The rows of a result, kept compactly: rows are byte strings (a null bitmap, then the
/// cells that are not null, fixed-width cells at their width and the rest as a length and
/// the bytes) packed into chunks with one offset per row. The chunks are mapped from the
/// system one by one (the first of chunkBytes, the next ones of bigChunkBytes in huge pages
/// where the system has them, a bigger row gets a bigger one), so that clearing the store
/// hands its memory straight back instead of leaving it to the heap. Rows can
/// be appended while fetching, and inserted, replaced or removed while editing; a
/// replaced row's old bytes stay in their chunk until the chunk runs out of room.
class RowStore
{
public:
    /// The size of a chunk: big enough for the allocator to map it on its own and for a
    /// fetch to seldom start a new one.
    static constexpr qsizetype chunkBytes = 1024 * 1024;
    /// The size of the chunks after the first where the system backs memory with huge
    /// pages on request: a fetch of millions of rows takes few faults and few mappings,
    /// while the room not reached yet takes no memory.
    static constexpr qsizetype bigChunkBytes = 32 * 1024 * 1024;

    RowStore();
    ~RowStore();
    RowStore(const RowStore &) = delete;
    RowStore &operator=(const RowStore &) = delete;

    /// Empties the store, giving its memory back, and sets the layout of the rows to come.
    void reset(const std::vector<StoreType> &types);
    void clear() { reset({}); }

    const std::vector<StoreType> &types() const { return types_; }
    int columnCount() const { return int(types_.size()); }
    qsizetype rowCount() const { return rowCount_; }

    /// A builder set up for this store's layout, writing its row into the store. The row
    /// counts once it is appended, inserted or put in place of another; until then the
    /// next builder() drops it.
    RowBuilder &builder();

    /// Takes the builder's row as the last row, as the one before `row`, or in place of
    /// `row`. The builder is this store's own, or one made on its own.
    void append(const RowBuilder &built);
    void insert(qsizetype row, const RowBuilder &built);
    void replace(qsizetype row, const RowBuilder &built);
    void remove(qsizetype row);

    CellView cell(qsizetype row, int column) const;

    /// Bytes the store has mapped for its rows, offsets and unused room of its chunks
    /// included (a big chunk's room takes memory only once a row reaches it).
    qint64 bytesUsed() const;

private:
    friend class RowBuilder;
    struct Chunk;

    std::pair<qsizetype, qsizetype> locate(qsizetype row) const;
    const char *rowData(qsizetype row) const;
    /// Moves the builder's unfinished row to a chunk with room for `more` bytes after it.
    void growRow(RowBuilder &built, qsizetype more);
    /// Copies a row built elsewhere into chunk k, making room there; returns its offset.
    quint32 place(qsizetype k, const RowBuilder &built);
    /// The bytes of a stored row.
    qsizetype rowLength(const char *row) const;
    void shiftStarts(qsizetype fromChunk, qsizetype by);

    std::vector<StoreType> types_;
    std::vector<std::unique_ptr<Chunk>> chunks_;
    std::vector<qsizetype> starts_; // the first row of each chunk
    qsizetype rowCount_ = 0;
    RowBuilder builder_;
};

} // namespace db
