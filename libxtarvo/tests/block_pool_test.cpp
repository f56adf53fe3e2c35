// The pool of large buffers that transfers keep between them: a block given
// back is handed out again for its size only, what held plain data is
// cleared first, the pool keeps no more than its limit, and a pooled ring
// grows and gives back its grown block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/base_codec.h"
#include "codec/block_pool.h"

namespace {

// Tests block_pool's take, give, keptBytes and release, the PooledBlock holder that gives its
// block back when it is reset or destroyed, and RingBuffer in pooled mode. Blocks are matched by
// exact size, and only sizes from kSmallest up are kept, within a total of kKeptBytes. SetUp and
// TearDown release the pool so that every test starts, and leaves, with nothing kept. kBig is 1
// MiB.
constexpr size_t kBig = 0x100000;

class XtarvoBlockPool : public ::testing::Test {
protected:
    void SetUp() override { block_pool::release(); }
    void TearDown() override { block_pool::release(); }
};

TEST_F(XtarvoBlockPool, ABlockGivenBackIsHandedOutAgainForItsSizeOnly)
{
    // The first take of the run allocates fresh; giving the block back makes it the only kept
    // block.
    void *block = block_pool::take(kBig);
    ASSERT_NE(block, nullptr);
    block_pool::give(block, kBig);
    EXPECT_EQ(block_pool::keptBytes(), kBig);

    // A take of twice the size must allocate anew and leave the kept block alone.
    void *other = block_pool::take(kBig * 2);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, block) << "a kept block must not serve another size";
    EXPECT_EQ(block_pool::keptBytes(), kBig);

    void *again = block_pool::take(kBig);
    EXPECT_EQ(again, block);
    EXPECT_EQ(block_pool::keptBytes(), 0u);
    void *fresh = block_pool::take(kBig);
    EXPECT_NE(fresh, block) << "a block is handed out once";

    block_pool::give(again, kBig);
    block_pool::give(fresh, kBig);
    block_pool::give(other, kBig * 2);
    // Giving nullptr adds nothing: the kept total is kBig + kBig + 2·kBig = 4·kBig, from the three
    // real blocks alone.
    block_pool::give(nullptr, kBig);
    EXPECT_EQ(block_pool::keptBytes(), 4 * kBig);
    block_pool::release();
    EXPECT_EQ(block_pool::keptBytes(), 0u);
}

TEST_F(XtarvoBlockPool, SmallBlocksAndBlocksBeyondTheLimitAreFreedNotKept)
{
    struct Case {
        const char *what;
        size_t size;
        size_t count;
        size_t kept;
    };
    // Four blocks of kKeptBytes/3 would go past the limit, so only three are kept; a single block
    // over the limit is never kept.
    const Case cases[] = {
        {"below the smallest kept size", block_pool::kSmallest - 1, 4, 0},
        {"at the smallest kept size", block_pool::kSmallest, 4, 4 * block_pool::kSmallest},
        {"more than the limit holds", block_pool::kKeptBytes / 3, 4, 3 * (block_pool::kKeptBytes / 3)},
        {"one block larger than the limit", block_pool::kKeptBytes + 1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        block_pool::release();
        std::vector<void *> blocks;
        for (size_t i = 0; i < c.count; ++i) {
            blocks.push_back(block_pool::take(c.size));
            ASSERT_NE(blocks.back(), nullptr);
        }
        for (void *b : blocks)
            block_pool::give(b, c.size);
        EXPECT_EQ(block_pool::keptBytes(), c.kept);
        EXPECT_LE(block_pool::keptBytes(), block_pool::kKeptBytes);
    }
}

TEST_F(XtarvoBlockPool, PlainDataIsClearedBeforeTheBlockIsHandedOutAgain)
{
    struct Case {
        const char *what;
        std::vector<size_t> marks;  // clearOnReturn calls, in order
        size_t cleared;             // bytes from the front found zero afterwards
    };
    // The largest mark wins, not the last one (5000 beats a later 300 and 4096), and a mark past
    // the end is clamped to the block size.
    const Case cases[] = {
        {"nothing marked", {}, 0},
        {"one mark", {1000}, 1000},
        {"the largest mark counts", {5000, 300, 4096}, 5000},
        {"a mark beyond the block", {kBig * 4}, kBig},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        block_pool::release();
        unsigned char *data = nullptr;
        {
            PooledBlock block(kBig);
            ASSERT_TRUE(block);
            data = block.get();
            // Fills the whole block with 0xA5 so that cleared bytes stand out from untouched ones.
            std::memset(data, 0xA5, kBig);
            for (size_t m : c.marks)
                block.clearOnReturn(m);
        }
        PooledBlock again(kBig);
        // The block is the only one kept, so the next take of the same size must return it.
        ASSERT_EQ(again.get(), data);
        EXPECT_TRUE(std::all_of(again.get(), again.get() + c.cleared, [](unsigned char b) { return b == 0; }));
        // The byte just past the cleared range must still hold the fill.
        if (c.cleared < kBig) {
            EXPECT_EQ(again.get()[c.cleared], 0xA5) << "only what was marked is cleared";
        }
    }
}

TEST_F(XtarvoBlockPool, AMovedBlockIsGivenBackOnceByItsLastHolder)
{
    PooledBlock first(kBig);
    ASSERT_TRUE(first);
    unsigned char *data = first.get();
    first.clearOnReturn(16);
    // Moving leaves first empty, and the clear mark of 16 travels with the block.
    PooledBlock second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), data);
    EXPECT_EQ(second.size(), kBig);
    PooledBlock third;
    third = std::move(second);
    EXPECT_EQ(block_pool::keptBytes(), 0u);
    // Resetting empty holders gives nothing back; only the last holder, third, returns the block.
    first.reset();
    second.reset();
    EXPECT_EQ(block_pool::keptBytes(), 0u);
    std::memset(data, 0x11, 32);
    third.reset();
    EXPECT_EQ(block_pool::keptBytes(), kBig);
    // A second reset of third finds it empty, so the block is not given twice.
    third.reset();
    EXPECT_EQ(block_pool::keptBytes(), kBig);
    PooledBlock again(kBig);
    ASSERT_EQ(again.get(), data);
    // The first 16 bytes were cleared on return, while byte 16 keeps the 0x11 written before the
    // reset.
    EXPECT_EQ(again.get()[15], 0) << "the mark moved with the block";
    EXPECT_EQ(again.get()[16], 0x11);
}

TEST_F(XtarvoBlockPool, APooledRingKeepsItsBytesInOrderAndGivesBackItsGrownBlock)
{
    const size_t capacity = block_pool::kSmallest;
    std::string expected;
    {
        RingBuffer<unsigned char> ring(capacity, RingBuffer<unsigned char>::kDefaultLimit,
                                       RingBuffer<unsigned char>::Block::Pooled);
        ASSERT_EQ(ring.capacity(), capacity);
        // Wrap the ring, then write more than it holds so that it grows.
        std::string piece(capacity / 2 + 7, '\0');
        std::string out(capacity * 4, '\0');
        for (int round = 0; round < 3; ++round) {
            for (size_t i = 0; i < piece.size(); ++i)
                piece[i] = static_cast<char>('a' + (i + static_cast<size_t>(round)) % 26);
            ASSERT_TRUE(ring.write(reinterpret_cast<const unsigned char *>(piece.data()), piece.size()));
            expected += piece;
            if (round == 0) {
                const size_t n = ring.read(reinterpret_cast<unsigned char *>(out.data()), piece.size() - 3);
                // Drops from expected what the read took, keeping it equal to what is left in the
                // ring.
                expected.erase(0, n);
            }
        }
        EXPECT_GT(ring.capacity(), capacity);
        const size_t n = ring.read(reinterpret_cast<unsigned char *>(out.data()), out.size());
        EXPECT_EQ(out.substr(0, n), expected);
        // The block given up while growing is not in the pool, since nothing is kept while the
        // ring lives.
        EXPECT_EQ(block_pool::keptBytes(), 0u);
    }
    // Once the ring is gone, its grown block is kept, twice the starting capacity.
    EXPECT_EQ(block_pool::keptBytes(), 2 * capacity);
    {
        // A ring that owns its block frees it, and the kept total does not change.
        RingBuffer<unsigned char> own(capacity);
        EXPECT_EQ(own.capacity(), capacity);
    }
    EXPECT_EQ(block_pool::keptBytes(), 2 * capacity) << "a ring of its own frees its block";
}

}  // namespace
