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
