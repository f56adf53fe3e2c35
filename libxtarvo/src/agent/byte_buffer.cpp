/*
 * Holds bytes in one malloc'd block between start_ and end_. Bytes consumed from the front leave
 * space there, which prepend fills in place and room reclaims by sliding the data down. room
 * exposes free space after end_ and commit advances end_ over it; write does both with a copy.
 * Growth doubles from the current allocation, or from the initial size, and is capped at maximum_.
 */
#include "agent/byte_buffer.h"

#include <cstdlib>
#include <cstring>

ByteBuffer::ByteBuffer(size_t maximum) : maximum_(maximum) {}

ByteBuffer::~ByteBuffer() { std::free(base_); }

unsigned char *ByteBuffer::room(size_t length)
{
    size_t used = size();
    // size never exceeds maximum_, so this cannot wrap. For example, with maximum 100 and 90 used,
    // a request for 11 fails and one for 10 succeeds.
    if (length > maximum_ - used)
        return nullptr;
    size_t front = static_cast<size_t>(start_ - base_);
    if (front + used + length > allocated_) {
        // When the data fits once the consumed front is reclaimed, it slides down instead of a new
        // block being allocated.
        if (used + length <= allocated_ && front > 0) {
            std::memmove(base_, start_, used);
        } else {
            size_t want = allocated_ ? allocated_ : kVexloraInitialBuffer;
            // With 64 KiB allocated, 100 KiB used and 50 KiB asked for, want goes 64, then 128,
            // then 256 KiB.
            while (want < used + length)
                want *= 2;
            // Capping cannot make want too small, because the check above already ensured that
            // used + length ≤ maximum_.
            if (want > maximum_)
                want = maximum_;
            auto *grown = static_cast<unsigned char *>(std::malloc(want));
            if (grown == nullptr)
                return nullptr;
            if (used)
                std::memcpy(grown, start_, used);
            std::free(base_);
            base_ = grown;
            allocated_ = want;
        }
        start_ = base_;
        end_ = base_ + used;
    }
    return end_;
}

void ByteBuffer::commit(size_t n) { end_ += n; }

bool ByteBuffer::write(const void *data, size_t length)
{
    if (length == 0)
        return true;
    unsigned char *at = room(length);
    if (at == nullptr)
        return false;
    std::memcpy(at, data, length);
    end_ += length;
    return true;
}

bool ByteBuffer::prepend(const void *data, size_t length)
{
    if (length == 0)
        return true;
    size_t used = size();
    if (length > maximum_ - used)
        return false;
    // The space freed at the front by processed takes the new bytes, so nothing is moved.
    if (static_cast<size_t>(start_ - base_) >= length) {
        start_ -= length;
        std::memcpy(start_, data, length);
        return true;
    }
    size_t want = allocated_ ? allocated_ : kVexloraInitialBuffer;
    while (want < used + length)
        want *= 2;
    if (want > maximum_)
        want = maximum_;
    auto *grown = static_cast<unsigned char *>(std::malloc(want));
    if (grown == nullptr)
        return false;
    // The new block holds the prepended bytes first, followed by the old contents.
    std::memcpy(grown, data, length);
    if (used)
        std::memcpy(grown + length, start_, used);
    std::free(base_);
    base_ = grown;
    allocated_ = want;
    start_ = base_;
    end_ = base_ + length + used;
    return true;
}

void ByteBuffer::processed(size_t n)
{
    // Resetting to base_ once the buffer is empty makes the whole block usable by room again
    // without a memmove.
    if (n >= size()) {
        start_ = end_ = base_;
        return;
    }
    start_ += n;
}

void ByteBuffer::clear() { start_ = end_ = base_; }
