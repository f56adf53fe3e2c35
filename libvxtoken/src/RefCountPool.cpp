#include "RefCountPool.h"

#include <atomic>
#include <mutex>
#include <new>

namespace vxtoken {

namespace {

// Counters come in chunks that are never freed: 4 bytes per context made in
// the life of the process.
struct Chunk {
    static const size_t cells = 1024;
    uint32_t cell[cells];
    Chunk *next;
};

struct Pool {
    std::mutex lock;
    Chunk *chunks = nullptr;  // most recent first; reachable for ever
    size_t usedInFirst = Chunk::cells;
};

Pool &pool()
{
    // Never destroyed: contexts may be released during process exit.
    static Pool *instance = new Pool;
    return *instance;
}

}  // namespace

uint32_t deadContextCounter = 0;

uint32_t *allocateRefCountCell()
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.usedInFirst == Chunk::cells) {
        Chunk *chunk = new (std::nothrow) Chunk();
        if (!chunk)
            return nullptr;
        chunk->next = p.chunks;
        p.chunks = chunk;
        p.usedInFirst = 0;
    }
    uint32_t *cell = &p.chunks->cell[p.usedInFirst++];
    std::atomic_ref<uint32_t>(*cell).store(1);
    return cell;
}

}  // namespace vxtoken
