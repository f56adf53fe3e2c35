#include "codec/block_pool.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace block_pool {

namespace {

struct Kept {
    void *block;
    size_t size;
};

// Blocks are taken and given on the agent thread mostly, but a transfer's
// last holder can end on the caller's thread.
struct Pool {
    std::mutex lock;
    std::vector<Kept> blocks;
    size_t bytes = 0;
};

Pool &pool()
{
    // Never destroyed: a holder ending during the process's exit can still give back.
    static Pool *p = new Pool;
    return *p;
}

}  // namespace

void *take(size_t size)
{
    if (size >= kSmallest) {
        Pool &p = pool();
        std::lock_guard<std::mutex> guard(p.lock);
        // The last block given back first: its pages are the likeliest to be in the cache.
        for (size_t i = p.blocks.size(); i-- > 0;) {
            if (p.blocks[i].size != size)
                continue;
            void *block = p.blocks[i].block;
            p.bytes -= size;
            p.blocks.erase(p.blocks.begin() + static_cast<long>(i));
            return block;
        }
    }
    return std::malloc(size > 0 ? size : 1);
}

void give(void *block, size_t size)
{
    if (block == nullptr)
        return;
    if (size >= kSmallest) {
        Pool &p = pool();
        std::lock_guard<std::mutex> guard(p.lock);
        if (size <= kKeptBytes - p.bytes) {
            try {
                p.blocks.push_back({block, size});
                p.bytes += size;
                return;
            } catch (const std::bad_alloc &) {}
        }
    }
    std::free(block);
}

void release()
{
    std::vector<Kept> blocks;
    {
        Pool &p = pool();
        std::lock_guard<std::mutex> guard(p.lock);
        blocks.swap(p.blocks);
        p.bytes = 0;
    }
    for (const Kept &k : blocks)
        std::free(k.block);
}

size_t keptBytes()
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.bytes;
}

}  // namespace block_pool

PooledBlock::PooledBlock(size_t size) : data_(static_cast<unsigned char *>(block_pool::take(size)))
{
    if (data_ != nullptr)
        size_ = size;
}

PooledBlock::PooledBlock(PooledBlock &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      clear_(std::exchange(other.clear_, 0))
{}

PooledBlock &PooledBlock::operator=(PooledBlock &&other) noexcept
{
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        clear_ = std::exchange(other.clear_, 0);
    }
    return *this;
}

void PooledBlock::clearOnReturn(size_t bytes)
{
    if (bytes > clear_)
        clear_ = bytes < size_ ? bytes : size_;
}

void PooledBlock::reset()
{
    if (data_ == nullptr)
        return;
    if (clear_ > 0)
        explicit_bzero(data_, clear_);
    block_pool::give(data_, size_);
    data_ = nullptr;
    size_ = 0;
    clear_ = 0;
}
