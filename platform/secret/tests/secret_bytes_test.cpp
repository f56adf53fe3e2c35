#include "platform/secret_bytes.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

// This test program replaces the global allocation functions so it can look
// at a buffer the moment it is given back: the bytes it held then are copied
// aside when the buffer is the one a test watches. Both forms of delete are
// watched: which one the standard allocator calls depends on whether the
// compiler has sized deallocation on (GCC by default, clang 14 not).
namespace {

const void *watched = nullptr;
size_t watchedSize = 0;  // the bytes the watched buffer was allocated with
unsigned char lastFreed[64];
size_t lastFreedSize = 0;

void watch(const void *p, size_t size)
{
    watched = p;
    watchedSize = size;
}

// size is what the caller gave back with the buffer, or 0 from the unsized
// form, which names none: then the buffer's own size is taken.
void noteFree(void *p, size_t size)
{
    if (!p || p != watched)
        return;
    if (size == 0)
        size = watchedSize;
    lastFreedSize = size < sizeof lastFreed ? size : sizeof lastFreed;
    memcpy(lastFreed, p, lastFreedSize);
    watched = nullptr;
}

}  // namespace

void *operator new(size_t size)
{
    if (void *p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept
{
    noteFree(p, 0);
    free(p);
}
void operator delete(void *p, size_t size) noexcept
{
    noteFree(p, size);
    free(p);
}

namespace {

const unsigned char kKey[] = {0x5A, 0xA5, 0x13, 0x37, 0xC0, 0xDE, 0xBE, 0xEF};

bool allZero(const unsigned char *bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

// The probe itself: an ordinary vector gives its bytes back as they were,
// so the checks below can tell a wiped buffer from one that was not.
TEST(SecretBytes, AnOrdinaryVectorLeavesItsBytesBehind)
{
    {
        std::vector<unsigned char> plain(kKey, kKey + sizeof kKey);
        watch(plain.data(), plain.capacity());
    }
    ASSERT_EQ(lastFreedSize, sizeof kKey);
    EXPECT_EQ(memcmp(lastFreed, kKey, sizeof kKey), 0);
}

TEST(SecretBytes, ItsBufferIsWipedWhenItGoes)
{
    lastFreedSize = 0;
    {
        halvane::SecretBytes key(kKey, kKey + sizeof kKey);
        EXPECT_EQ(memcmp(key.data(), kKey, sizeof kKey), 0);
        watch(key.data(), key.capacity());
    }
    ASSERT_EQ(lastFreedSize, sizeof kKey);
    EXPECT_TRUE(allZero(lastFreed, lastFreedSize));
}

TEST(SecretBytes, TheOldBufferIsWipedWhenGrowthMovesTheBytes)
{
    halvane::SecretBytes key(kKey, kKey + sizeof kKey);
    key.shrink_to_fit();
    const unsigned char *before = key.data();
    watch(before, key.capacity());
    lastFreedSize = 0;
    key.insert(key.end(), kKey, kKey + sizeof kKey);
    ASSERT_NE(key.data(), before);
    ASSERT_EQ(lastFreedSize, sizeof kKey);
    EXPECT_TRUE(allZero(lastFreed, lastFreedSize));
    // The bytes moved whole.
    ASSERT_EQ(key.size(), 2 * sizeof kKey);
    EXPECT_EQ(memcmp(key.data() + sizeof kKey, kKey, sizeof kKey), 0);
}

TEST(SecretBytes, AMovedBufferIsWipedOnceByItsNewOwner)
{
    lastFreedSize = 0;
    halvane::SecretBytes from(kKey, kKey + sizeof kKey);
    const unsigned char *buffer = from.data();
    {
        halvane::SecretBytes to(std::move(from));
        EXPECT_EQ(to.data(), buffer);
        watch(buffer, to.capacity());
    }
    ASSERT_EQ(lastFreedSize, sizeof kKey);
    EXPECT_TRUE(allZero(lastFreed, lastFreedSize));
}

TEST(SecretBytes, WipeGivesTheBufferBackAtOnce)
{
    halvane::SecretBytes code(kKey, kKey + sizeof kKey);
    watch(code.data(), code.capacity());
    lastFreedSize = 0;
    halvane::wipe(code);
    EXPECT_TRUE(code.empty());
    ASSERT_EQ(lastFreedSize, sizeof kKey);
    EXPECT_TRUE(allZero(lastFreed, lastFreedSize));
    // Still usable afterwards.
    code.push_back(0x01);
    EXPECT_EQ(code.size(), 1u);
}

}  // namespace
