// The C++ helpers over the generated codecs.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "asn1_codec.h"
#include "golden_bytes.h"

extern "C" {
#include "SRPMessage.h"
#include "SessionKeyMessage.h"
#include "SessionMessage.h"
}

namespace halvane::asn1 {
namespace {

using test::Bytes;
using test::hexBytes;
using test::spacedHex;

// Copies the raw content octets of an INTEGER, without tag or length, so they can be compared as
// hex.
Bytes contents(const INTEGER_t &v) { return Bytes(v.buf, v.buf + v.size); }

// Values are stored as minimal two's complement. 127 fits in 7F. 128 would read as negative in one
// octet, so it becomes 00 80. -129 needs FF 7F, because 7F alone would be positive. The int64
// limits fill all eight octets.
TEST(AsnIntegerHelpers, Int64ToTwosComplementAndBack)
{
    const struct {
        std::int64_t value;
        const char *octets;
    } cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "00 80"},
        {255, "00 FF"},
        {256, "01 00"},
        {-1, "FF"},
        {-128, "80"},
        {-129, "FF 7F"},
        {LLONG_MAX, "7F FF FF FF FF FF FF FF"},
        {LLONG_MIN, "80 00 00 00 00 00 00 00"},
    };
    // Each value must encode to exactly the expected octets and read back unchanged.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.octets);
        INTEGER_t v{};
        ASSERT_TRUE(setInt64(v, c.value));
        EXPECT_EQ(spacedHex(contents(v)), c.octets);
        std::int64_t back = 0;
        ASSERT_TRUE(toInt64(v, back));
        EXPECT_EQ(back, c.value);
        // Releases the buffer setInt64 filled, so the leak check stays quiet.
        freeContents(asn_DEF_INTEGER, &v);
    }
}

// The nine octets 01 followed by eight zeros are 2 to the 64th power, which no int64 can hold, so
// toInt64 must report failure.
TEST(AsnIntegerHelpers, ValuesBeyond64BitsDoNotConvert)
{
    INTEGER_t v{};
    const Bytes wide = hexBytes("01 00 00 00 00 00 00 00 00");
    ASSERT_TRUE(setUnsigned(v, wide.data(), wide.size()));
    std::int64_t n = 42;
    EXPECT_FALSE(toInt64(v, n));
    freeContents(asn_DEF_INTEGER, &v);
}

// A magnitude is unsigned. Leading zero octets are dropped ("00 00 7F" gives 7F). A 00 octet is
// added when the top bit is set ("80" gives 00 80). Zero or an empty magnitude is stored as a
// single 00. Reading back strips the sign octet, and zero comes back empty.
TEST(AsnIntegerHelpers, UnsignedMagnitudes)
{
    const struct {
        const char *magnitude;
        const char *octets;
        const char *back;
    } cases[] = {
        {"", "00", ""},           {"00 00", "00", ""},   {"05", "05", "05"},
        {"00 00 7F", "7F", "7F"}, {"80", "00 80", "80"}, {"00 FF FF", "00 FF FF", "FF FF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.magnitude);
        const Bytes m = hexBytes(c.magnitude);
        INTEGER_t v{};
        ASSERT_TRUE(setUnsigned(v, m.data(), m.size()));
        EXPECT_EQ(spacedHex(contents(v)), c.octets);
        auto back = toUnsigned(v);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(spacedHex(*back), c.back);
        freeContents(asn_DEF_INTEGER, &v);
    }
}

// A negative value has no unsigned magnitude. Neither does an INTEGER with no contents at all,
// unlike a stored zero, which reads back as an empty magnitude.
TEST(AsnIntegerHelpers, NegativeIsNotAMagnitude)
{
    INTEGER_t v{};
    ASSERT_TRUE(setInt64(v, -5));
    EXPECT_FALSE(toUnsigned(v).has_value());
    freeContents(asn_DEF_INTEGER, &v);
    INTEGER_t empty{};
    EXPECT_FALSE(toUnsigned(empty).has_value());
}

// A freshly made choice has no alternative chosen, so encoding fails. The output vector is filled
// in advance to show that a failed encode leaves it empty rather than keeping stale bytes.
TEST(AsnEncodeHelpers, ChoiceWithNothingChosenDoesNotEncode)
{
    auto m = Value<SessionKeyMessage_t>::make(asn_DEF_SessionKeyMessage);
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_FALSE(derEncode(asn_DEF_SessionKeyMessage, m.get(), out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(derEncode(asn_DEF_SessionKeyMessage, m.get()).has_value());
}

// setOctets with a null pointer and length 0 must still leave a non-null buffer. Otherwise the
// empty member could be treated as absent instead of encoded with length 0.
TEST(AsnEncodeHelpers, EmptyOctetStringStaysPresent)
{
    auto m = Value<SRPMessage_t>::make(asn_DEF_SRPMessage);
    m->present = SRPMessage_PR_newVerifierRequest;
    ASSERT_TRUE(setOctets(m->choice.newVerifierRequest, nullptr, 0));
    ASSERT_NE(m->choice.newVerifierRequest.buf, nullptr);
    EXPECT_EQ(spacedHex(derEncode(asn_DEF_SRPMessage, m.get()).value_or(Bytes{})), "86 00");
}

// berDecode reports RC_FAIL and hands back no value when decoding breaks part-way.
TEST(AsnDecodeHelpers, FailureLeavesNothingBehind)
{
    // A value that fails after its first member was allocated: the partial
    // structure is released (LeakSanitizer checks), and none is returned.
    const Bytes bad = hexBytes("A2 0B 80 02 01 02 81 02 00 80 82 01 00");
    auto d = berDecode<SRPMessage_t>(asn_DEF_SRPMessage, bad.data(), bad.size());
    EXPECT_EQ(d.code, RC_FAIL);
    EXPECT_FALSE(d.value);
}

// The fourth argument is the stack room for the runtime. With the default, the unknown alternative
// is skipped and nothing is chosen. With 64 the decode fails.
TEST(AsnDecodeHelpers, StackLimitIsPassedToTheRuntime)
{
    // An unknown alternative nested a few levels: skipped with the default
    // room, refused with almost none.
    const Bytes nested = hexBytes("BF 32 80 A2 80 A0 80 A0 80 00 00 00 00 00 00 00 00");
    auto roomy = berDecode<SessionMessage_t>(asn_DEF_SessionMessage, nested.data(), nested.size());
    ASSERT_TRUE(roomy.ok());
    EXPECT_EQ(roomy.value->present, SessionMessage_PR_NOTHING);
    auto tight = berDecode<SessionMessage_t>(asn_DEF_SessionMessage, nested.data(), nested.size(), 64);
    EXPECT_EQ(tight.code, RC_FAIL);
    EXPECT_FALSE(tight.value);
}

// berShape looks only at the first element. It answers Incomplete when more bytes could still
// complete it, and Malformed when no further bytes could. For example, "30 05 04 01" declares five
// content octets but has two, so it is Incomplete. In "30 03 04 05 ...", a child claims five
// octets inside a three-octet parent, so it is Malformed although more bytes follow.
TEST(BerShapeScreen, JudgesTheFirstElement)
{
    const struct {
        const char *wire;
        BerShape shape;
    } cases[] = {
        {"04 02 41 42", BerShape::Sound},
        {"04 02 41 42 FF FF", BerShape::Sound},  // what follows is not looked at
        {"30 80 04 01 41 00 00", BerShape::Sound},
        {"30 80 24 80 04 01 41 00 00 00 00", BerShape::Sound},
        {"BF 32 03 82 01 FF", BerShape::Sound},
        {"83 80", BerShape::Sound},  // primitive 0x80: length 0, as the runtime reads it
        {"30 81 03 04 01 41", BerShape::Sound},
        {"30 84 00 00 00 03 04 01 41", BerShape::Sound},
        {"", BerShape::Incomplete},
        {"30", BerShape::Incomplete},
        {"BF", BerShape::Incomplete},
        {"30 82 01", BerShape::Incomplete},
        {"30 05 04 01", BerShape::Incomplete},
        {"30 80 04 01 41", BerShape::Incomplete},
        {"30 80 04 01 41 00", BerShape::Incomplete},
        {"00 00", BerShape::Malformed},  // end-of-contents outside an indefinite length
        {"30 80 04 01 41 00 05", BerShape::Malformed},
        {"30 04 00 00 00 00", BerShape::Malformed},
        {"30 03 04 05 41 42 43 44 45", BerShape::Malformed},  // child runs past its parent
        {"30 FF", BerShape::Malformed},
        {"30 89 01 00 00 00 00 00 00 00 00", BerShape::Malformed},
        {"BF 80 80 80 80 80 80 80 80 01 00", BerShape::Malformed},  // absurd tag number
        // Inside a complete definite length, running out is a fault, not
        // a wait for more: the runtime may skip such a member whole and go
        // on reading behind it.
        {"30 80 A0 03 04 A0 01 00 05", BerShape::Malformed},
        {"30 80 A0 02 04 84 00 00", BerShape::Malformed},
        {"30 80 A0 02 30 80 00 00", BerShape::Malformed},
        {"30 06 30 80 04 01 41 00 00", BerShape::Malformed},
    };
    // Each wire string is judged on its own. An empty string gives zero bytes, which counts as
    // Incomplete.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        const Bytes b = hexBytes(c.wire);
        EXPECT_EQ(berShape(b.data(), b.size()), c.shape);
    }
}

// 200000 nested indefinite-length sequences, each closed by its own 00 00 pair, must be judged
// without recursion on the call stack.
TEST(BerShapeScreen, DeepNestingCostsNoStack)
{
    Bytes b;
    const std::size_t depth = 200000;
    for (std::size_t i = 0; i < depth; ++i) {
        b.insert(b.end(), {0x30, 0x80});
    }
    for (std::size_t i = 0; i < depth; ++i) {
        b.insert(b.end(), {0x00, 0x00});
    }
    EXPECT_EQ(berShape(b.data(), b.size()), BerShape::Sound);
    // Changing the last end-of-contents octet to 01 breaks the outermost close, and a non-zero
    // byte there is a fault rather than a wait for more.
    b.back() = 0x01;
    EXPECT_EQ(berShape(b.data(), b.size()), BerShape::Malformed);
}

}  // namespace
}  // namespace halvane::asn1
