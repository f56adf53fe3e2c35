/*
 * Pins down the hex helpers. hexBytes reads golden text into bytes, skipping blanks anywhere and
 * taking either case, and throws invalid_argument on any other character or on an odd digit count.
 * spacedHex writes bytes back in upper case by default, one blank between pairs; hexOf writes bare
 * digits in lower case by default.
 */
#include <halvane/hex_text.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using halvane::test::hexBytes;
using halvane::test::hexOf;
using halvane::test::spacedHex;
using Bytes = std::vector<uint8_t>;

namespace {

TEST(HexText, GoldenTextSkipsBlanksAnywhereAndTakesEitherCase)
{
    const struct {
        const char *text;
        Bytes bytes;
    } cases[] = {
        {"A5 0C 30", {0xA5, 0x0C, 0x30}},
        {"a50c30", {0xA5, 0x0C, 0x30}},
        {" a 5\t0c\n3 0 ", {0xA5, 0x0C, 0x30}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hexBytes(c.text), c.bytes) << c.text;
}

TEST(HexText, GoldenTextWithAStrayCharacterOrHalfAByteIsRefused)
{
    // Each text fails its own way: an odd digit count, a letter past F, a 0x prefix whose x is no
    // digit, a comma and a dash between pairs.
    for (const char *text : {"A5 0", "A5 0G", "0x10", "A5,0C", "A5-0C"})
        EXPECT_THROW(hexBytes(text), std::invalid_argument) << text;
}

TEST(HexText, SpacedTextHasOneBlankBetweenPairsAndNoneAtTheEnds)
{
    EXPECT_EQ(spacedHex(Bytes{0xA5, 0x0C, 0x30}), "A5 0C 30");
    EXPECT_EQ(spacedHex(Bytes{0xA5, 0x0C}, halvane::hex::Case::Lower), "a5 0c");
    EXPECT_EQ(spacedHex(Bytes{0x01}), "01");
    EXPECT_EQ(spacedHex(Bytes{}), "");
    // What spacedHex writes, hexBytes reads back, the lowest and highest byte included.
    EXPECT_EQ(hexBytes(spacedHex(Bytes{0x00, 0xFF, 0x7E})), (Bytes{0x00, 0xFF, 0x7E}));
}

TEST(HexText, DigitsOfTextAndOfBytesAreTheSame)
{
    // The char 0xFF counts as byte ff, the same as in a byte vector.
    EXPECT_EQ(hexOf(std::string("TK\xff", 3)), "544bff");
    EXPECT_EQ(hexOf(Bytes{'T', 'K', 0xFF}), "544bff");
    EXPECT_EQ(hexOf(Bytes{0xAB}, halvane::hex::Case::Upper), "AB");
    EXPECT_EQ(hexOf("TK"), "544b");  // a literal's closing NUL is no byte
    // A string of given length keeps its NUL bytes: they give 00 and 01.
    EXPECT_EQ(hexOf(std::string("\0\1", 2)), "0001");
}

}  // namespace
