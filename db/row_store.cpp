#include "db/row_store.h"

#include <algorithm>
#include <cstring>

namespace db {

namespace {

// A chunk is filled to about this size while fetching; a bigger row gets a chunk of its own.
constexpr qsizetype chunkBytes = 64 * 1024;
// Rows are inserted into and removed from the middle of a chunk, so a chunk stays small
// enough for that to be cheap.
constexpr qsizetype chunkRows = 4096;

qsizetype bitmapBytes(qsizetype columns)
{
    return (columns + 7) / 8;
}

template <typename T> T load(const char *data)
{
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

template <typename T> void storeInto(char *out, T value)
{
    std::memcpy(out, &value, sizeof value);
}

// A cell's length is written as 7 bits a byte, low bits first, so that the short texts
// most tables hold cost one byte.
const char *readLength(const char *p, qsizetype &length)
{
    quint64 value = 0;
    int shift = 0;
    for (;;) {
        const auto byte = quint8(*p++);
        value |= quint64(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            break;
        }
        shift += 7;
    }
    length = qsizetype(value);
    return p;
}

} // namespace

int fixedWidth(StoreType type)
{
    switch (type) {
    case StoreType::UInt8:
    case StoreType::Bool:
        return 1;
    case StoreType::Int16:
        return 2;
    case StoreType::Int32:
    case StoreType::Float32:
    case StoreType::Days:
        return 4;
    case StoreType::Int64:
    case StoreType::Float64:
    case StoreType::Ticks:
        return 8;
    case StoreType::Bytes:
        return 0;
    }
    return 0;
}

qint64 CellView::toInt() const
{
    switch (type) {
    case StoreType::UInt8:
    case StoreType::Bool:
        return quint8(data[0]);
    case StoreType::Int16:
        return load<qint16>(data);
    case StoreType::Int32:
    case StoreType::Days:
        return load<qint32>(data);
    case StoreType::Int64:
    case StoreType::Ticks:
        return load<qint64>(data);
    case StoreType::Float32:
        return qint64(load<float>(data));
    case StoreType::Float64:
        return qint64(load<double>(data));
    case StoreType::Bytes:
        break;
    }
    return 0;
}

double CellView::toReal() const
{
    switch (type) {
    case StoreType::Float32:
        return double(load<float>(data));
    case StoreType::Float64:
        return load<double>(data);
    default:
        return double(toInt());
    }
}

void RowBuilder::begin(const std::vector<StoreType> &types)
{
    types_ = &types;
    next_ = 0;
    // Every bit set: a cell is null until it is put.
    row_.fill(char(0xff), bitmapBytes(qsizetype(types.size())));
}

void RowBuilder::markNotNull()
{
    row_.data()[next_ / 8] &= char(~(1u << (next_ % 8)));
}

CellView RowBuilder::firstCell() const
{
    CellView view;
    if (types_ == nullptr || types_->empty() || next_ == 0) {
        return view;
    }
    view.type = types_->front();
    if ((quint8(row_.at(0)) & 1u) != 0) {
        return view;
    }
    view.null = false;
    const char *p = row_.constData() + bitmapBytes(qsizetype(types_->size()));
    const int width = fixedWidth(view.type);
    if (width > 0) {
        view.data = p;
        view.size = width;
    } else {
        view.data = readLength(p, view.size);
    }
    return view;
}

void RowBuilder::putNull()
{
    ++next_;
}

void RowBuilder::putInt(qint64 value)
{
    const StoreType type = (*types_)[size_t(next_)];
    markNotNull();
    char out[8];
    switch (type) {
    case StoreType::UInt8:
    case StoreType::Bool:
        out[0] = char(quint8(value));
        row_.append(out, 1);
        break;
    case StoreType::Int16:
        storeInto(out, qint16(value));
        row_.append(out, 2);
        break;
    case StoreType::Int32:
    case StoreType::Days:
        storeInto(out, qint32(value));
        row_.append(out, 4);
        break;
    case StoreType::Float32:
        storeInto(out, float(value));
        row_.append(out, 4);
        break;
    case StoreType::Float64:
        storeInto(out, double(value));
        row_.append(out, 8);
        break;
    case StoreType::Int64:
    case StoreType::Ticks:
        storeInto(out, value);
        row_.append(out, 8);
        break;
    case StoreType::Bytes: {
        const QByteArray text = QByteArray::number(value);
        putBytes(text.constData(), text.size());
        return;
    }
    }
    ++next_;
}

void RowBuilder::putReal(double value)
{
    const StoreType type = (*types_)[size_t(next_)];
    char out[8];
    if (type == StoreType::Float64) {
        markNotNull();
        storeInto(out, value);
        row_.append(out, 8);
        ++next_;
    } else if (type == StoreType::Float32) {
        markNotNull();
        storeInto(out, float(value));
        row_.append(out, 4);
        ++next_;
    } else if (type == StoreType::Bytes) {
        const QByteArray text = QByteArray::number(value, 'g', 17);
        putBytes(text.constData(), text.size());
    } else {
        putInt(qint64(value));
    }
}

void RowBuilder::putBytes(const char *data, qsizetype size)
{
    markNotNull();
    char length[10];
    int n = 0;
    auto value = quint64(size);
    do {
        auto byte = quint8(value & 0x7f);
        value >>= 7;
        if (value != 0) {
            byte |= 0x80;
        }
        length[n++] = char(byte);
    } while (value != 0);
    row_.append(length, n);
    row_.append(data, size);
    ++next_;
}

struct RowStore::Chunk
{
    std::vector<char> bytes;
    std::vector<quint32> offsets;
};

RowStore::RowStore() = default;
RowStore::~RowStore() = default;

void RowStore::reset(const std::vector<StoreType> &types)
{
    types_ = types;
    chunks_.clear();
    starts_.clear();
    rowCount_ = 0;
}

RowBuilder &RowStore::builder()
{
    builder_.begin(types_);
    return builder_;
}

std::pair<qsizetype, qsizetype> RowStore::locate(qsizetype row) const
{
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), row);
    const qsizetype chunk = qsizetype(it - starts_.begin()) - 1;
    return {chunk, row - starts_[size_t(chunk)]};
}

const char *RowStore::rowData(qsizetype row) const
{
    const auto [chunk, local] = locate(row);
    const Chunk &c = *chunks_[size_t(chunk)];
    return c.bytes.data() + c.offsets[size_t(local)];
}

RowStore::Chunk &RowStore::chunkWithRoom(qsizetype bytes)
{
    if (!chunks_.empty()) {
        Chunk &last = *chunks_.back();
        if (qsizetype(last.bytes.capacity() - last.bytes.size()) >= bytes &&
            qsizetype(last.offsets.size()) < chunkRows) {
            return last;
        }
        last.offsets.shrink_to_fit();
    }
    auto chunk = std::make_unique<Chunk>();
    chunk->bytes.reserve(size_t(std::max(chunkBytes, bytes)));
    chunks_.push_back(std::move(chunk));
    starts_.push_back(rowCount_);
    return *chunks_.back();
}

void RowStore::shiftStarts(qsizetype fromChunk, qsizetype by)
{
    for (size_t k = size_t(fromChunk); k < starts_.size(); ++k) {
        starts_[k] += by;
    }
}

void RowStore::append(const RowBuilder &built)
{
    const QByteArray &row = built.bytes();
    Chunk &chunk = chunkWithRoom(row.size());
    chunk.offsets.push_back(quint32(chunk.bytes.size()));
    chunk.bytes.insert(chunk.bytes.end(), row.constData(), row.constData() + row.size());
    ++rowCount_;
}

void RowStore::insert(qsizetype row, const RowBuilder &built)
{
    if (row >= rowCount_) {
        append(built);
        return;
    }
    const auto [chunk, local] = locate(row);
    Chunk &c = *chunks_[size_t(chunk)];
    const QByteArray &bytes = built.bytes();
    c.offsets.insert(c.offsets.begin() + local, quint32(c.bytes.size()));
    c.bytes.insert(c.bytes.end(), bytes.constData(), bytes.constData() + bytes.size());
    shiftStarts(chunk + 1, 1);
    ++rowCount_;
}

void RowStore::replace(qsizetype row, const RowBuilder &built)
{
    const auto [chunk, local] = locate(row);
    Chunk &c = *chunks_[size_t(chunk)];
    const QByteArray &bytes = built.bytes();
    c.offsets[size_t(local)] = quint32(c.bytes.size());
    c.bytes.insert(c.bytes.end(), bytes.constData(), bytes.constData() + bytes.size());
}

void RowStore::remove(qsizetype row)
{
    const auto [chunk, local] = locate(row);
    Chunk &c = *chunks_[size_t(chunk)];
    c.offsets.erase(c.offsets.begin() + local);
    if (c.offsets.empty()) {
        chunks_.erase(chunks_.begin() + chunk);
        starts_.erase(starts_.begin() + chunk);
        shiftStarts(chunk, -1);
    } else {
        shiftStarts(chunk + 1, -1);
    }
    --rowCount_;
}

CellView RowStore::cell(qsizetype row, int column) const
{
    CellView view;
    if (row < 0 || row >= rowCount_ || column < 0 || column >= columnCount()) {
        return view;
    }
    const char *bitmap = rowData(row);
    const char *p = bitmap + bitmapBytes(columnCount());
    auto isNull = [bitmap](int i) { return (quint8(bitmap[i / 8]) >> (i % 8)) & 1u; };
    for (int i = 0; i < column; ++i) {
        if (isNull(i)) {
            continue;
        }
        const int width = fixedWidth(types_[size_t(i)]);
        if (width > 0) {
            p += width;
        } else {
            qsizetype length = 0;
            p = readLength(p, length);
            p += length;
        }
    }
    view.type = types_[size_t(column)];
    if (isNull(column)) {
        return view;
    }
    view.null = false;
    const int width = fixedWidth(view.type);
    if (width > 0) {
        view.data = p;
        view.size = width;
    } else {
        view.data = readLength(p, view.size);
    }
    return view;
}

qint64 RowStore::bytesUsed() const
{
    qint64 total = qint64(starts_.capacity() * sizeof(qsizetype));
    for (const auto &chunk : chunks_) {
        total += qint64(sizeof(Chunk) + chunk->bytes.capacity() +
                        chunk->offsets.capacity() * sizeof(quint32));
    }
    return total;
}

} // namespace db
