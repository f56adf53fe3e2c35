// Large buffers of the data path, kept between transfers.
//
// A transfer's buffers (the caller's read buffer, a part's ring and chunk,
// the cipher stage's output) are megabytes each. Fresh from the allocator,
// every 4 KiB page of them costs a page fault the first time it is written,
// and the allocator hands them back to the system when they are freed: a
// small transfer spent more on those faults than on its data. Blocks given
// back are kept here (up to kKeptBytes in all) and handed out again for the
// same size, so the next transfer writes into pages that are already there.
#pragma once

#include <cstddef>

namespace block_pool {

// Smaller blocks are left to the allocator, which keeps them anyway.
inline constexpr size_t kSmallest = 0x10000;
// What the pool keeps at most: the buffers of a few transfers at a time.
inline constexpr size_t kKeptBytes = 0x2000000;

// A block of `size` bytes (a kept one of that size when there is one), to be
// handed back with give(); its content is whatever the last user left.
// nullptr when no memory can be had. Blocks come from malloc, so a holder
// may realloc one and give back the result with its new size.
void *take(size_t size);
// Keeps the block for the next take() of its size, or frees it when it is
// small or the pool is full. nullptr is ignored.
void give(void *block, size_t size);
// Frees every kept block.
void release();
// Bytes of the blocks kept now.
size_t keptBytes();

}  // namespace block_pool

// One block of the pool, handed back when the holder ends.
class PooledBlock {
public:
    PooledBlock() = default;
    explicit PooledBlock(size_t size);
    ~PooledBlock() { reset(); }
    PooledBlock(PooledBlock &&other) noexcept;
    PooledBlock &operator=(PooledBlock &&other) noexcept;
    PooledBlock(const PooledBlock &) = delete;
    PooledBlock &operator=(const PooledBlock &) = delete;

    unsigned char *get() const { return data_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }
    // The first `bytes` bytes held the caller's plain data: they are cleared
    // before the block goes back, so no later transfer finds them.
    void clearOnReturn(size_t bytes);
    // Clears what clearOnReturn asked for and hands the block back.
    void reset();

private:
    unsigned char *data_ = nullptr;
    size_t size_ = 0;
    size_t clear_ = 0;
};
