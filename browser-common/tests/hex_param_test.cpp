// The hex parameter text: bytes for well-formed text in either letter case,
// and the two failure texts.
#include <gtest/gtest.h>

#include "vxsignin/hex_param.h"

namespace {

using vxsignin::decodeHexParam;
using Bytes = std::vector<unsigned char>;

// One decoding case: the input text, the bytes expected, and the expected failure text. The
// failure text is null when decoding should succeed; every failing case expects empty bytes.
struct HexCase {
    const char *name;
    std::string text;
    Bytes bytes;
    const char *error;
};

void PrintTo(const HexCase &c, std::ostream *os) { *os << c.name; }

class HexParamDecoding : public ::testing::TestWithParam<HexCase> {};

// Compares the failure text by content with STREQ, not by pointer. The bytes are checked in every
// case, so a failing decode must also leave no partly decoded bytes behind.
TEST_P(HexParamDecoding, GivesTheBytesOrTheFailureText)
{
    const HexCase &c = GetParam();
    vxsignin::HexParam result = decodeHexParam(c.text);
    if (c.error) {
        ASSERT_NE(result.error, nullptr);
        EXPECT_STREQ(result.error, c.error);
        EXPECT_FALSE(result.ok());
    } else {
        // The streamed result.error is only printed when this check fails, and then it is
        // non-null.
        EXPECT_EQ(result.error, nullptr) << result.error;
        EXPECT_TRUE(result.ok());
    }
    EXPECT_EQ(result.bytes, c.bytes);
}

using namespace std::string_literals;

// "0aFF" pairs as 0a and FF, giving 0x0A then 0xFF. "Blank" has five characters, so the odd length
// is reported first. "BlankPair" has four characters, so it fails on the two spaces as digits.
INSTANTIATE_TEST_SUITE_P(Texts, HexParamDecoding,
                         ::testing::Values(HexCase{"MixedCase", "0aFF", {0x0A, 0xFF}, nullptr},
                                           HexCase{"Empty", "", {}, nullptr},
                                           HexCase{"EveryDigit",
                                                   "0123456789abcdefABCDEF",
                                                   {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF},
                                                   nullptr},
                                           HexCase{"HighNibbleFirst", "f0", {0xF0}, nullptr},
                                           HexCase{"ThreeDigits", "0aF", {}, vxsignin::kHexLengthError},
                                           // The length is checked before the digits.
                                           HexCase{"OddAndNotHex", "xyz", {}, vxsignin::kHexLengthError},
                                           HexCase{"TwoNonHexLetters", "zz", {}, vxsignin::kHexFormatError},
                                           HexCase{"BadSecondDigit", "0g", {}, vxsignin::kHexFormatError},
                                           HexCase{"BadPairAfterGoodOnes", "0a0bq1", {}, vxsignin::kHexFormatError},
                                           HexCase{"Prefix", "0x0a", {}, vxsignin::kHexFormatError},
                                           HexCase{"Blank", "0a ff", {}, vxsignin::kHexLengthError},
                                           HexCase{"BlankPair", "0a  ", {}, vxsignin::kHexFormatError},
                                           HexCase{"Sign", "+a", {}, vxsignin::kHexFormatError},
                                           HexCase{"EmbeddedNul", "0a\0f"s, {}, vxsignin::kHexFormatError},
                                           HexCase{"NonAscii", "\xC3\xA4", {}, vxsignin::kHexFormatError}),
                         [](const auto &info) { return std::string(info.param.name); });

// Pins the exact texts, since the task hands them to the requester after kBadParamPrefix.
TEST(HexParamDecoding, FailureTextsAreTheRequestersOwn)
{
    EXPECT_STREQ(vxsignin::kHexLengthError, "Invalid length of hex string");
    EXPECT_STREQ(vxsignin::kHexFormatError, "Invalid format of hex string");
}

TEST(HexParamDecoding, LongTextDecodesEveryByteValue)
{
    std::string text;
    Bytes expected;
    static const char digits[] = "0123456789abcdef";
    // Builds all 256 byte values in order, high nibble first: b = 0xA7 gives 'a' then '7', 512
    // characters in all.
    for (int b = 0; b < 256; ++b) {
        text += digits[b >> 4];
        text += digits[b & 15];
        expected.push_back(static_cast<unsigned char>(b));
    }
    EXPECT_EQ(decodeHexParam(text).bytes, expected);
}

}  // namespace
