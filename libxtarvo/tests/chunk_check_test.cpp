// A fetched chunk is checked against its record: size and MD5 text.
#include "storage/chunk_check.h"
#include "storage/storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

xtarvo_chunk_info_t recordOf(const std::string &bytes, bool withDigest)
{
    xtarvo_chunk_info_t record{};
    record.size = bytes.size();
    if (withDigest) {
        std::string text = xtarvo_chunk_md5_text(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
        EXPECT_EQ(text.size(), sizeof record.md5);
        std::memcpy(record.md5, text.data(), sizeof record.md5);
    }
    return record;
}

}  // namespace

TEST(XtarvoChunkCheck, Md5TextIsBase64OfTheDigest)
{
    // Known MD5 digests ("" and "abc"), in Base64 with the closing '='.
    EXPECT_EQ(xtarvo_chunk_md5_text(nullptr, 0), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(xtarvo_chunk_md5_text(reinterpret_cast<const unsigned char *>("abc"), 3), "kAFQmDzST7DWlj99KOF/cg==");
}

TEST(XtarvoChunkCheck, AlteredOrResizedChunksAreRefused)
{
    std::string stored(4096, '\0');
    for (size_t i = 0; i < stored.size(); ++i)
        stored[i] = char(i * 7 + 3);
    std::string flipped = stored;
    flipped[2000] ^= 1;
    std::string shorter = stored.substr(0, stored.size() - 1);
    std::string longer = stored + 'x';

    struct Case {
        const char *what;
        bool withDigest;
        const std::string &fetched;
        int expected;
    } cases[] = {
        {"as stored", true, stored, 0},
        {"one bit changed", true, flipped, XTARVO_E_STORAGE_DATA},
        {"one byte short", true, shorter, XTARVO_E_STORAGE_DATA},
        {"one byte more", true, longer, XTARVO_E_STORAGE_DATA},
        {"no digest kept, as stored", false, stored, 0},
        {"no digest kept, one byte short", false, shorter, XTARVO_E_STORAGE_DATA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        xtarvo_chunk_info_t record = recordOf(stored, c.withDigest);
        EXPECT_EQ(
            xtarvo_check_chunk(record, reinterpret_cast<const unsigned char *>(c.fetched.data()), c.fetched.size()),
            c.expected);
    }
}

// Digests worked out as the bytes arrive, however they are cut, are those of
// the chunks taken afterwards; a length that does not fit gives nothing.
TEST(XtarvoChunkCheck, DigestsAddedPieceByPieceMatchTheChunksTaken)
{
    std::string stream;
    for (int i = 0; i < 23; ++i)
        stream.push_back(static_cast<char>('a' + i % 26));
    const auto *bytes = reinterpret_cast<const unsigned char *>(stream.data());
    const auto textOf = [&](size_t at, size_t n) { return xtarvo_chunk_md5_text(bytes + at, n); };
    for (size_t piece : {size_t(1), size_t(3), size_t(5), size_t(7), size_t(23)}) {
        SCOPED_TRACE(piece);
        ChunkDigests digests(5);
        for (size_t at = 0; at < stream.size(); at += piece)
            digests.add(bytes + at, std::min(piece, stream.size() - at));
        for (size_t at = 0; at + 5 <= stream.size(); at += 5)
            EXPECT_EQ(digests.take(5), textOf(at, 5));
        EXPECT_EQ(digests.take(4), "");  // three bytes are left, not four
        EXPECT_EQ(digests.take(3), textOf(20, 3));
        EXPECT_EQ(digests.take(0), textOf(0, 0));  // an empty last chunk
    }
    ChunkDigests early(5);
    early.add(bytes, 12);
    EXPECT_EQ(early.take(2), "");  // whole chunks are waiting: only a whole one fits
    EXPECT_EQ(early.take(5), textOf(0, 5));
}
