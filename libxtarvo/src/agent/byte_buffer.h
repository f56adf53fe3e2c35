// Channel buffers start at 64 KiB and grow up to 128 MiB.
#pragma once

#include <cstddef>

inline constexpr size_t kVexloraInitialBuffer = 0x10000;
inline constexpr size_t kVexloraMaxBuffer = 0x8000000;

// The byte buffer of a channel: grows by doubling up to its maximum and
// takes a write whole or not at all.
class ByteBuffer {
public:
    explicit ByteBuffer(size_t maximum = kVexloraMaxBuffer);
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    // Appends all of data, or nothing (false) when it cannot be held.
    bool write(const void *data, size_t length);
    // Room for `length` more bytes after the buffered ones, for a reader to
    // fill in place; nullptr when they cannot be held. commit(n) then adds
    // the first n of them (n no more than `length`); nothing is added until
    // it is called.
    unsigned char *room(size_t length);
    void commit(size_t n);
    // Puts all of data before the buffered bytes, or nothing (false).
    bool prepend(const void *data, size_t length);
    // The buffered bytes.
    const unsigned char *data() const { return start_; }
    size_t size() const { return end_ - start_; }
    // Removes n bytes from the front.
    void processed(size_t n);
    // Bytes that may still be added before the maximum.
    size_t capacity() const { return maximum_ - size(); }
    size_t allocated() const { return allocated_; }
    void clear();

private:
    unsigned char *base_ = nullptr;
    unsigned char *start_ = nullptr;
    unsigned char *end_ = nullptr;
    size_t allocated_ = 0;
    size_t maximum_;
};
