#include "db/row_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#ifdef Q_OS_UNIX
#include <sys/mman.h>
#endif

namespace db {

namespace {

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

RowBuilder::RowBuilder() = default;
RowBuilder::~RowBuilder() = default;

void RowBuilder::start(const std::vector<StoreType> &types, char *at, qsizetype room)
{
    types_ = &types;
    base_ = at;
    cap_ = room;
    used_ = 0;
    next_ = 0;
    const qsizetype bitmap = bitmapBytes(qsizetype(types.size()));
    // Every bit set: a cell is null until it is put. The bitmap of up to 64 columns is
    // written as one word (the bytes past it are the cells' room), not with a call.
    char *bits = this->room(std::max<qsizetype>(bitmap, 8));
    if (bitmap <= 8) {
        const quint64 ones = ~quint64(0);
        std::memcpy(bits, &ones, sizeof ones);
    } else {
        std::memset(bits, 0xff, size_t(bitmap));
    }
    used_ = bitmap;
}

void RowBuilder::begin(const std::vector<StoreType> &types)
{
    store_ = nullptr;
    if (own_.size() < 64) {
        own_.resize(64);
    }
    start(types, own_.data(), qsizetype(own_.size()));
}

void RowBuilder::grow(qsizetype n)
{
    if (store_ != nullptr) {
        store_->growRow(*this, n);
        return;
    }
    own_.resize(size_t(std::max(2 * cap_, used_ + n + 64)));
    base_ = own_.data();
    cap_ = qsizetype(own_.size());
}

CellView RowBuilder::firstCell() const
{
    CellView view;
    if (types_ == nullptr || types_->empty() || next_ == 0) {
        return view;
    }
    view.type = types_->front();
    if ((quint8(base_[0]) & 1u) != 0) {
        return view;
    }
    view.null = false;
    const char *p = base_ + bitmapBytes(qsizetype(types_->size()));
    const int width = fixedWidth(view.type);
    if (width > 0) {
        view.data = p;
        view.size = width;
    } else {
        view.data = readLength(p, view.size);
    }
    return view;
}

void RowBuilder::putInt(qint64 value)
{
    switch ((*types_)[size_t(next_)]) {
    case StoreType::UInt8:
    case StoreType::Bool:
        putExact(quint8(value));
        return;
    case StoreType::Int16:
        putExact(qint16(value));
        return;
    case StoreType::Int32:
    case StoreType::Days:
        putExact(qint32(value));
        return;
    case StoreType::Float32:
        putExact(float(value));
        return;
    case StoreType::Float64:
        putExact(double(value));
        return;
    case StoreType::Int64:
    case StoreType::Ticks:
        putExact(value);
        return;
    case StoreType::Bytes: {
        const QByteArray text = QByteArray::number(value);
        putBytes(text.constData(), text.size());
        return;
    }
    }
}

void RowBuilder::putReal(double value)
{
    const StoreType type = (*types_)[size_t(next_)];
    if (type == StoreType::Float64) {
        putExact(value);
    } else if (type == StoreType::Float32) {
        putExact(float(value));
    } else if (type == StoreType::Bytes) {
        const QByteArray text = QByteArray::number(value, 'g', 17);
        putBytes(text.constData(), text.size());
    } else {
        putInt(qint64(value));
    }
}

void RowBuilder::putLongBytes(const char *data, qsizetype size)
{
    markNotNull();
    char *out = room(size + 10);
    auto value = quint64(size);
    do {
        auto byte = quint8(value & 0x7f);
        value >>= 7;
        if (value != 0) {
            byte |= 0x80;
        }
        *out++ = char(byte);
    } while (value != 0);
    std::memcpy(out, data, size_t(size));
    used_ = (out - base_) + size;
    ++next_;
}

namespace {

constexpr qsizetype hugePageBytes = 2 * 1024 * 1024;

// Whether the system backs a region with huge pages when asked (madvise). A fresh page
// costs the fetch a fault and the kernel's clearing of it; on some virtual machines the
// fault is most of that, a few microseconds for every 4 KiB, and a huge page takes 512 of
// them in one.
bool hugePagesOnRequest()
{
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
    static const bool usable = [] {
        char mode[128] = {};
        FILE *file = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
        if (file == nullptr) {
            return false;
        }
        const size_t n = std::fread(mode, 1, sizeof mode - 1, file);
        std::fclose(file);
        mode[n] = 0;
        return std::strstr(mode, "[always]") != nullptr ||
               std::strstr(mode, "[madvise]") != nullptr;
    }();
    return usable;
#else
    return false;
#endif
}

// Chunks come straight from the system, so that a closed result's memory goes back to it
// whole; the heap would keep freed chunks for the process. A chunk of whole huge pages
// is placed on a huge page's boundary and left unpopulated: its pages come 2 MiB at a
// time as the rows reach them, so the room not used yet takes no memory. Any other chunk
// is populated at once: the rows fill it from its start anyway, and one call that maps
// all its pages costs less than a fault for each.
char *mapBytes(qsizetype size)
{
#ifdef Q_OS_UNIX
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
    if (size % hugePageBytes == 0 && hugePagesOnRequest()) {
        const size_t span = size_t(size + hugePageBytes);
        void *at = mmap(nullptr, span, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (at == MAP_FAILED) {
            throw std::bad_alloc();
        }
        char *base = static_cast<char *>(at);
        const auto misalignment = qsizetype(reinterpret_cast<quintptr>(base) % hugePageBytes);
        char *aligned = base + (misalignment == 0 ? 0 : hugePageBytes - misalignment);
        if (aligned > base) {
            munmap(base, size_t(aligned - base));
        }
        char *end = aligned + size;
        if (base + span > end) {
            munmap(end, size_t(base + span - end));
        }
        if (madvise(aligned, size_t(size), MADV_HUGEPAGE) != 0) {
            // Refused after all: populated like any other chunk.
#ifdef MADV_POPULATE_WRITE
            madvise(aligned, size_t(size), MADV_POPULATE_WRITE);
#endif
        }
        return aligned;
    }
#endif
#ifdef MAP_POPULATE
    void *at = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, flags | MAP_POPULATE, -1, 0);
#else
    void *at = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, flags, -1, 0);
#endif
    if (at == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return static_cast<char *>(at);
#else
    char *at = static_cast<char *>(std::malloc(size_t(size)));
    if (at == nullptr) {
        throw std::bad_alloc();
    }
    return at;
#endif
}

void unmapBytes(char *at, qsizetype size)
{
#ifdef Q_OS_UNIX
    munmap(at, size_t(size));
#else
    Q_UNUSED(size);
    std::free(at);
#endif
}

qsizetype pageRound(qsizetype bytes)
{
    constexpr qsizetype page = 64 * 1024;
    return (bytes + page - 1) / page * page;
}

// The size of the chunk a fetch goes on with once its first chunk is full: a big one of
// huge pages where the system gives them (its unused room takes no memory), otherwise
// another of chunkBytes. Big enough for `need` bytes either way.
qsizetype nextChunkBytes(qsizetype need)
{
    if (hugePagesOnRequest()) {
        const qsizetype bytes = std::max(RowStore::bigChunkBytes, need);
        return (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
    }
    return std::max(RowStore::chunkBytes, pageRound(need));
}

} // namespace

// A chunk's rows fill it from the front; their offsets fill it from the back, the first
// row's offset last, so that one mapping holds everything of a chunk.
struct RowStore::Chunk
{
    explicit Chunk(qsizetype capacity) : mem(mapBytes(capacity)), cap(capacity) {}
    ~Chunk() { unmapBytes(mem, cap); }
    Chunk(const Chunk &) = delete;
    Chunk &operator=(const Chunk &) = delete;

    quint32 *slot(qsizetype local) { return reinterpret_cast<quint32 *>(mem + cap) - 1 - local; }
    quint32 offset(qsizetype local) const
    {
        quint32 value;
        std::memcpy(&value, mem + cap - 4 * (local + 1), 4);
        return value;
    }
    /// Bytes free between the rows and the offsets.
    qsizetype room() const { return cap - used - 4 * rows; }

    char *mem;
    qsizetype cap;
    qsizetype used = 0;
    qsizetype rows = 0;
};

RowStore::RowStore() = default;

RowStore::~RowStore()
{
    // The builder may point into a chunk; it must not outlive it in use.
    builder_.store_ = nullptr;
}

void RowStore::reset(const std::vector<StoreType> &types)
{
    types_ = types;
    chunks_.clear();
    chunks_.shrink_to_fit();
    starts_.clear();
    starts_.shrink_to_fit();
    rowCount_ = 0;
    builder_.store_ = nullptr;
    builder_.base_ = nullptr;
    builder_.cap_ = 0;
    builder_.used_ = 0;
}

RowBuilder &RowStore::builder()
{
    builder_.store_ = this;
    if (chunks_.empty()) {
        builder_.start(types_, nullptr, 0);
        return builder_;
    }
    Chunk &tail = *chunks_.back();
    // One offset's room kept for the row being built.
    builder_.start(types_, tail.mem + tail.used, std::max<qsizetype>(0, tail.room() - 4));
    return builder_;
}

void RowStore::growRow(RowBuilder &built, qsizetype more)
{
    const qsizetype need = built.used_ + more + 4;
    // The first chunk is small, for the many results of a few rows; a fetch that fills it
    // goes on in big ones.
    auto chunk = std::make_unique<Chunk>(chunks_.empty() ? std::max(chunkBytes, pageRound(2 * need))
                                                         : nextChunkBytes(2 * need));
    if (built.used_ > 0) {
        std::memcpy(chunk->mem, built.base_, size_t(built.used_));
    }
    built.base_ = chunk->mem;
    built.cap_ = chunk->cap - 4;
    if (!chunks_.empty() && chunks_.back()->rows == 0) {
        // A tail that holds no row yet is replaced, not kept empty.
        chunks_.back() = std::move(chunk);
    } else {
        chunks_.push_back(std::move(chunk));
        starts_.push_back(rowCount_);
    }
}

qsizetype RowStore::rowLength(const char *row) const
{
    const char *bitmap = row;
    const char *p = row + bitmapBytes(columnCount());
    for (int i = 0; i < columnCount(); ++i) {
        if ((quint8(bitmap[i / 8]) >> (i % 8)) & 1u) {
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
    return p - row;
}

quint32 RowStore::place(qsizetype k, const RowBuilder &built)
{
    const qsizetype size = built.used_;
    Chunk *chunk = chunks_[size_t(k)].get();
    const bool inPlace = &built == &builder_ && built.base_ == chunk->mem + chunk->used;
    if (!inPlace && chunk->room() < size + 4) {
        // Full: the chunk is copied into a bigger one without the bytes of replaced rows.
        qsizetype live = 0;
        for (qsizetype i = 0; i < chunk->rows; ++i) {
            live += rowLength(chunk->mem + chunk->offset(i));
        }
        auto fresh = std::make_unique<Chunk>(
            std::max(chunkBytes, pageRound(live + live / 2 + size + 4 * (chunk->rows + 1) + 4096)));
        for (qsizetype i = 0; i < chunk->rows; ++i) {
            const char *from = chunk->mem + chunk->offset(i);
            const qsizetype length = rowLength(from);
            std::memcpy(fresh->mem + fresh->used, from, size_t(length));
            *fresh->slot(i) = quint32(fresh->used);
            fresh->used += length;
        }
        fresh->rows = chunk->rows;
        const bool tail = k == qsizetype(chunks_.size()) - 1;
        chunks_[size_t(k)] = std::move(fresh);
        chunk = chunks_[size_t(k)].get();
        if (tail && builder_.store_ == this && &built != &builder_) {
            builder_.base_ = nullptr;
            builder_.cap_ = 0;
            builder_.used_ = 0;
        }
    }
    const auto offset = quint32(chunk->used);
    if (!inPlace && size > 0) {
        std::memmove(chunk->mem + chunk->used, built.base_, size_t(size));
    }
    chunk->used += size;
    return offset;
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
    return c.mem + c.offset(local);
}

void RowStore::shiftStarts(qsizetype fromChunk, qsizetype by)
{
    for (size_t k = size_t(fromChunk); k < starts_.size(); ++k) {
        starts_[k] += by;
    }
}

void RowStore::append(const RowBuilder &built)
{
    // A fetch's row, built where it stays: the offset is all there is to write.
    if (&built == &builder_ && !chunks_.empty()) {
        Chunk &tail = *chunks_.back();
        if (built.base_ == tail.mem + tail.used) {
            *tail.slot(tail.rows) = quint32(tail.used);
            tail.used += built.used_;
            ++tail.rows;
            ++rowCount_;
            return;
        }
    }
    if (chunks_.empty()) {
        chunks_.push_back(
            std::make_unique<Chunk>(std::max(chunkBytes, pageRound(2 * (built.used_ + 4)))));
        starts_.push_back(0);
    }
    const qsizetype k = qsizetype(chunks_.size()) - 1;
    const quint32 offset = place(k, built);
    Chunk &chunk = *chunks_[size_t(k)];
    *chunk.slot(chunk.rows) = offset;
    ++chunk.rows;
    ++rowCount_;
}

void RowStore::insert(qsizetype row, const RowBuilder &built)
{
    if (row >= rowCount_) {
        append(built);
        return;
    }
    const auto [k, local] = locate(row);
    const quint32 offset = place(k, built);
    Chunk &chunk = *chunks_[size_t(k)];
    // The offsets after `local` move one place towards the rows.
    quint32 *last = chunk.slot(chunk.rows - 1);
    std::memmove(last - 1, last, size_t(chunk.rows - local) * 4);
    *chunk.slot(local) = offset;
    ++chunk.rows;
    shiftStarts(k + 1, 1);
    ++rowCount_;
}

void RowStore::replace(qsizetype row, const RowBuilder &built)
{
    const auto [k, local] = locate(row);
    const quint32 offset = place(k, built);
    *chunks_[size_t(k)]->slot(local) = offset;
}

void RowStore::remove(qsizetype row)
{
    const auto [k, local] = locate(row);
    Chunk &chunk = *chunks_[size_t(k)];
    quint32 *last = chunk.slot(chunk.rows - 1);
    std::memmove(last + 1, last, size_t(chunk.rows - 1 - local) * 4);
    --chunk.rows;
    if (chunk.rows == 0) {
        chunks_.erase(chunks_.begin() + k);
        starts_.erase(starts_.begin() + k);
        shiftStarts(k, -1);
        builder_.base_ = nullptr;
        builder_.cap_ = 0;
        builder_.used_ = 0;
    } else {
        shiftStarts(k + 1, -1);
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
    qint64 total =
        qint64(starts_.capacity() * sizeof(qsizetype) + chunks_.capacity() * sizeof(void *));
    for (const auto &chunk : chunks_) {
        total += qint64(sizeof(Chunk) + chunk->cap);
    }
    return total;
}

} // namespace db
