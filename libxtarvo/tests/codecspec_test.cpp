// The interning of codec descriptions.
#include <gtest/gtest.h>

#include <vector>

#include "codec/codec_spec.h"

TEST(XtarvoCodecSpec, EqualDescriptionsShareOneEntry)
{
    CodecSpec::initList();
    // Records the live count first, so the checks below count only what this test adds, whatever
    // entries other tests left behind.
    const unsigned char aes[] = {0xAA, 0x0C, 0xA1, 0x0A, 0x81, 0x01, 0x00, 0x82, 0x01, 0x00, 0x83, 0x02, 0x00, 0x80};
    const unsigned char other[] = {0x0A, 0xFF};
    size_t before = CodecSpec::liveCount();
    CodecSpec *a = CodecSpec::create(aes, sizeof aes);
    CodecSpec *b = CodecSpec::create(aes, sizeof aes);
    CodecSpec *c = CodecSpec::create(other, sizeof other);
    ASSERT_NE(a, nullptr);
    // Equal bytes give back the same object: the second create returns the first entry and raises
    // its count instead of adding a new one.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a->refs(), 2);
    // Three creates but only two distinct descriptions, so the list grows by exactly two.
    EXPECT_EQ(CodecSpec::liveCount(), before + 2);
    // The hex form spells each byte as two uppercase digits in order: 0x0A, 0xFF gives "0AFF".
    EXPECT_EQ(c->hexCodec(), "0AFF");
    a->Release();
    b->Release();  // the last reference: the entry leaves the list
    EXPECT_EQ(CodecSpec::liveCount(), before + 1);
    // c still holds a reference, so its entry is still listed and this create finds it rather than
    // making a new one.
    CodecSpec *again = CodecSpec::create(other, sizeof other);
    EXPECT_EQ(again, c);
    again->Release();
    c->Release();
    // Both holders of the other entry released it, so the list is back to its starting size.
    EXPECT_EQ(CodecSpec::liveCount(), before);
}

TEST(XtarvoCodecSpec, ListGrowsAndKeepsEveryEntry)
{
    CodecSpec::initList();
    std::vector<CodecSpec *> specs;
    for (unsigned i = 0; i < 200; ++i) {
        // High and low byte of i, so all 200 descriptions differ: i = 5 gives {0x00, 0x05}, i =
        // 199 gives {0x00, 0xC7}.
        unsigned char bytes[2] = {static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
        specs.push_back(CodecSpec::create(bytes, sizeof bytes));
        ASSERT_NE(specs.back(), nullptr);
    }
    // The list has room for at least 201 entries once 200 distinct ones are live.
    EXPECT_GE(CodecSpec::codecs_allocated, 201u);
    for (unsigned i = 0; i < 200; ++i) {
        unsigned char bytes[2] = {static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
        // Creating each description again must find the entry made in the first loop; the extra
        // reference is released at once.
        CodecSpec *same = CodecSpec::create(bytes, sizeof bytes);
        EXPECT_EQ(same, specs[i]);
        same->Release();
    }
    for (CodecSpec *s : specs)
        s->Release();
}
