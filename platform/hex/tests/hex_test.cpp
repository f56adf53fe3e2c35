/*
 * Tests the hex helpers. It checks round trips over all 256 byte values, the encoded format, and
 * the errors decodeTo reports into both a byte vector and a std::string. It also checks that
 * decodeTo appends to what is already there but clears it on failure, the exact-size rules of
 * decodeExact, and that exactly 22 characters count as digits.
 */
#include "platform/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hex = halvane::hex;
using Bytes = std::vector<unsigned char>;

namespace {

TEST(Hex, EveryByteValueSurvivesARoundTripInEitherCase)
{
    Bytes all;
    for (int v = 0; v < 256; ++v)
        all.push_back(static_cast<unsigned char>(v));
    for (hex::Case letters : {hex::Case::Lower, hex::Case::Upper}) {
        const std::string text = hex::encode(all.data(), all.size(), letters);
        // Two digits per byte and no separator: 256 × 2 = 512.
        ASSERT_EQ(text.size(), 512u);
        Bytes back;
        ASSERT_EQ(hex::decodeTo(text, back), hex::Error::None);
        EXPECT_EQ(back, all);
        // Sized to 256 so that decodeExact's check text.size() / 2 == size passes for the 512
        // digits.
        Bytes exact(all.size());
        ASSERT_TRUE(hex::decodeExact(text, exact.data(), exact.size()));
        EXPECT_EQ(exact, all);
    }
}

TEST(Hex, EncodesHighNibbleFirstInTheAskedCaseWithAnOptionalSeparator)
{
    const unsigned char bytes[] = {0x0A, 0xFF, 0x10};
    EXPECT_EQ(hex::encode(bytes, 3), "0aff10");
    EXPECT_EQ(hex::encode(bytes, 3, hex::Case::Upper), "0AFF10");
    // The separator follows every byte, the last one too, so 3 bytes give 9 characters.
    EXPECT_EQ(hex::encode(bytes, 3, hex::Case::Lower, ' '), "0a ff 10 ");
    EXPECT_EQ(hex::encode(bytes, 0), "");
    // A null pointer gives empty text even though the size is 3.
    EXPECT_EQ(hex::encode(nullptr, 3), "");
}

TEST(Hex, DecodesEitherCaseOrRefusesWithTheReasonAndNoPartialValue)
{
    // This local Case is the table row and is unrelated to hex::Case.
    struct Case {
        const char *name;
        std::string text;
        hex::Error error;
        Bytes bytes;
    } cases[] = {
        {"empty", "", hex::Error::None, {}},
        {"lower", "0aff", hex::Error::None, {0x0A, 0xFF}},
        {"upper", "0AFF", hex::Error::None, {0x0A, 0xFF}},
        {"mixed", "aBcD", hex::Error::None, {0xAB, 0xCD}},
        {"odd length", "0aF", hex::Error::OddLength, {}},
        {"odd length of non-digits", "xyz", hex::Error::OddLength, {}},
        {"bad second digit", "0g", hex::Error::BadDigit, {}},
        {"bad pair after good ones", "0a0bq1", hex::Error::BadDigit, {}},
        {"prefix", "0x0a", hex::Error::BadDigit, {}},
        {"blank", "0a  ", hex::Error::BadDigit, {}},
        {"sign", "+a", hex::Error::BadDigit, {}},
        {"embedded NUL", std::string("0a\0f", 4), hex::Error::BadDigit, {}},
        {"letter past f", "0G", hex::Error::BadDigit, {}},
        {"non-ASCII", "\xC3\xA4", hex::Error::BadDigit, {}},
    };
    // Each row is decoded into both container types, because decodeTo casts every byte to the
    // container's value_type.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_EQ(hex::decodeTo(c.text, out), c.error);
        EXPECT_EQ(out, c.bytes);
        std::string chars;
        EXPECT_EQ(hex::decodeTo(c.text, chars), c.error);
        EXPECT_EQ(chars, std::string(c.bytes.begin(), c.bytes.end()));
    }
}

TEST(Hex, DecodeAppendsToWhatIsThereButClearsItOnFailure)
{
    Bytes out{0x01};
    ASSERT_EQ(hex::decodeTo("02", out), hex::Error::None);
    EXPECT_EQ(out, (Bytes{0x01, 0x02}));
    // The failure clears the 0x01 and 0x02 that were already there.
    ASSERT_EQ(hex::decodeTo("0z", out), hex::Error::BadDigit);
    EXPECT_TRUE(out.empty());
}

TEST(Hex, ExactDecodeWantsTwoDigitsPerByteAndNothingElse)
{
    unsigned char out[2] = {0xEE, 0xEE};
    EXPECT_TRUE(hex::decodeExact("a0B1", out, 2));
    EXPECT_EQ(out[0], 0xA0);
    EXPECT_EQ(out[1], 0xB1);
    // With "a0b", size 2 fails because 3 / 2 = 1 ≠ 2. Size 1 passes that check but fails on 3 % 2
    // ≠ 0.
    EXPECT_FALSE(hex::decodeExact("a0b", out, 2));
    EXPECT_FALSE(hex::decodeExact("a0b", out, 1));
    EXPECT_FALSE(hex::decodeExact("a0", out, 2));
    EXPECT_FALSE(hex::decodeExact("a0b1c2", out, 2));
    // The '-' fails the second pair, after out[0] may already hold 0xA0.
    EXPECT_FALSE(hex::decodeExact("a0-1", out, 2));
    // Empty text with a size of 0 succeeds without touching out.
    EXPECT_TRUE(hex::decodeExact("", out, 0));
}

TEST(Hex, DigitValuesAreTheAsciiDigitsOnly)
{
    int digits = 0;
    for (int c = 0; c < 256; ++c) {
        const int v = hex::digitValue(static_cast<char>(c));
        if (v < 0)
            continue;
        ++digits;
        EXPECT_EQ(hex::digitChar(static_cast<unsigned>(v), c >= 'A' && c <= 'F' ? hex::Case::Upper : hex::Case::Lower),
                  static_cast<char>(c));
    }
    // 10 decimal digits, 6 lowercase and 6 uppercase letters.
    EXPECT_EQ(digits, 22);
}

}  // namespace
