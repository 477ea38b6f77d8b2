#pragma once
// A growable byte buffer for building TDS token streams. Unlike std::vector it never
// zero-fills on growth, and it hands out raw write pointers so that encoders can write a
// value in place and fill its length prefix afterwards.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace tds {

class ByteBuffer
{
public:
    ByteBuffer() = default;
    ~ByteBuffer() { std::free(data_); }
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    std::uint8_t *data() { return data_; }
    const std::uint8_t *data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }

    /// Drops everything after the first n bytes (n <= size()).
    void truncate(std::size_t n) { size_ = n < size_ ? n : size_; }

    /// Removes the first n bytes, keeping the rest.
    void consumeFront(std::size_t n)
    {
        if (n >= size_) {
            size_ = 0;
            return;
        }
        std::memmove(data_, data_ + n, size_ - n);
        size_ -= n;
    }

    /// Makes room for n more bytes and returns where they go; size() is unchanged.
    std::uint8_t *reserveTail(std::size_t n)
    {
        if (capacity_ - size_ < n) {
            grow(n);
        }
        return data_ + size_;
    }
    /// Commits n bytes written through reserveTail().
    void commit(std::size_t n) { size_ += n; }

    /// Appends n bytes of uninitialised space and returns a pointer to it.
    std::uint8_t *append(std::size_t n)
    {
        std::uint8_t *p = reserveTail(n);
        size_ += n;
        return p;
    }

    void put8(std::uint8_t v) { *append(1) = v; }
    void put16(std::uint16_t v)
    {
        std::uint8_t *p = append(2);
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
    }
    void put32(std::uint32_t v)
    {
        std::uint8_t *p = append(4);
        for (int k = 0; k < 4; ++k) {
            p[k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
    void put64(std::uint64_t v)
    {
        std::uint8_t *p = append(8);
        for (int k = 0; k < 8; ++k) {
            p[k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
    void putBytes(const void *src, std::size_t n)
    {
        if (n != 0) {
            std::memcpy(append(n), src, n);
        }
    }
    void putBytes(std::string_view s) { putBytes(s.data(), s.size()); }

    /// Overwrites a little-endian u16 at an earlier offset.
    void patch16(std::size_t at, std::uint16_t v)
    {
        data_[at] = static_cast<std::uint8_t>(v);
        data_[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void patch32(std::size_t at, std::uint32_t v)
    {
        for (int k = 0; k < 4; ++k) {
            data_[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
    void patch64(std::size_t at, std::uint64_t v)
    {
        for (int k = 0; k < 8; ++k) {
            data_[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }

private:
    void grow(std::size_t n)
    {
        std::size_t want = capacity_ < 8192 ? 8192 : capacity_ * 2;
        while (want - size_ < n) {
            want *= 2;
        }
        auto *p = static_cast<std::uint8_t *>(std::realloc(data_, want));
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        data_ = p;
        capacity_ = want;
    }

    std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace tds
