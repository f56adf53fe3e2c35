// The front-end envelope: DER out, BER in, 64-bit identifiers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "asn1_codec.h"
#include "golden_bytes.h"

extern "C" {
#include "Message.h"
}

namespace halvane::asn1 {
namespace {

using test::Bytes;
using test::concat;
using test::hexBytes;
using test::spacedHex;

// Builds a Message in memory and returns its DER. The checks are EXPECTs, not ASSERTs, so a failed
// step is recorded and the helper still returns. The empty result then makes the caller's
// comparison fail visibly instead of ending the test inside the helper.
Bytes encodeEnvelope(long sessionID, std::optional<long> transparentID, const Bytes &data)
{
    auto m = Value<Message_t>::make(asn_DEF_Message);
    m->sessionID = sessionID;
    // A null transparentID leaves member [1] out of the encoding. The "no transparent id" golden
    // shows this: 81 01 09 is gone, and both lengths drop by three, from 0C to 09 and from 0A to
    // 07.
    if (transparentID) {
        // The optional member is a long reached through a pointer, so it needs its own zeroed heap
        // cell before the value can be stored through it.
        m->transparentID = static_cast<long *>(std::calloc(1, sizeof(long)));
        *m->transparentID = *transparentID;
    }
    EXPECT_TRUE(setOctets(m->messageData, data.data(), data.size()));
    auto der = derEncode(asn_DEF_Message, m.get());
    EXPECT_TRUE(der.has_value());
    return der.value_or(Bytes{});
}

// The whole buffer is offered in one call. The result reports how many octets the decoder took,
// which can be fewer than it was given, as ConsumesOnlyTheFirstEnvelope relies on.
Decoded<Message_t> decodeEnvelope(const Bytes &bytes)
{
    return berDecode<Message_t>(asn_DEF_Message, bytes.data(), bytes.size());
}

// One case serves both directions: the fields are what encoding starts from and what decoding must
// yield, and der is the exact octets for both.
struct Golden {
    const char *name;
    long sessionID;
    std::optional<long> transparentID;
    Bytes data;
    Bytes der;
};

// Fills the buffer with a fixed, non-repeating run: octet i is i*7+1 modulo 256, so i = 0 gives 01
// and i = 1 gives 08. A shifted or dropped octet therefore shows in the comparison.
Bytes payload(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return b;
}

std::vector<Golden> goldens()
{
    // Worked numbers: 128 alone as 80 would read as -128, so DER adds a 00; -129 is FF 7F in two's
    // complement. For 300 data octets, 300 = 0x12C gives 82 82 01 2C, the SEQUENCE holds 3+3+4+300
    // = 310 = 0x136, and the outer [5] holds 4+310 = 314 = 0x13A.
    return {
        {"documented", 7, 9, hexBytes("41 42"), hexBytes("A5 0C 30 0A 80 01 07 81 01 09 82 02 41 42")},
        {"no transparent id", 7, std::nullopt, hexBytes("41 42"), hexBytes("A5 09 30 07 80 01 07 82 02 41 42")},
        {"empty data", 1, 2, {}, hexBytes("A5 0A 30 08 80 01 01 81 01 02 82 00")},
        {"sign octet added", 128, 255, hexBytes("00"), hexBytes("A5 0D 30 0B 80 02 00 80 81 02 00 FF 82 01 00")},
        {"negative ids", -1, -129, hexBytes("49"), hexBytes("A5 0C 30 0A 80 01 FF 81 02 FF 7F 82 01 49")},
        {"64-bit extremes", LONG_MAX, LONG_MIN, hexBytes("4F"),
         hexBytes("A5 19 30 17 80 08 7F FF FF FF FF FF FF FF 81 08 80 00 00 00 00 00 00 00 82 01 4F")},
        // 300 data octets: two-octet long-form lengths at all three levels.
        {"long form lengths", 7, 9, payload(300),
         concat(hexBytes("A5 82 01 3A 30 82 01 36 80 01 07 81 01 09 82 82 01 2C"), payload(300))},
        // 200 data octets: one-octet long form for the data only.
        {"0x81 length", 7, 9, payload(200),
         concat(hexBytes("A5 81 D4 30 81 D1 80 01 07 81 01 09 82 81 C8"), payload(200))},
    };
}

TEST(EnvelopeCodec, EncodesGoldenBytes)
{
    for (const auto &g : goldens()) {
        SCOPED_TRACE(g.name);
        // Comparing spaced hex text makes a mismatch print where the octets part, not just that
        // two vectors differ.
        EXPECT_EQ(spacedHex(encodeEnvelope(g.sessionID, g.transparentID, g.data)), spacedHex(g.der));
    }
}

TEST(EnvelopeCodec, DecodesGoldenBytes)
{
    for (const auto &g : goldens()) {
        SCOPED_TRACE(g.name);
        auto d = decodeEnvelope(g.der);
        ASSERT_TRUE(d.ok());
        // consumed must equal the full length; a smaller count would mean octets of the envelope
        // went unread.
        EXPECT_EQ(d.consumed, g.der.size());
        EXPECT_EQ(d.value->sessionID, g.sessionID);
        if (g.transparentID) {
            ASSERT_NE(d.value->transparentID, nullptr);
            EXPECT_EQ(*d.value->transparentID, *g.transparentID);
        } else {
            EXPECT_EQ(d.value->transparentID, nullptr);
        }
        EXPECT_EQ(octets(d.value->messageData), g.data);
    }
}

TEST(EnvelopeCodec, LargePayloadRoundTrips)
{
    const Bytes data = payload(1 << 20);
    // The transparentID 42 fits in one octet, while the sessionID 123456789 takes four content
    // octets.
    const Bytes der = encodeEnvelope(123456789, 42, data);
    // 1 MiB of data needs a three-octet length.
    EXPECT_EQ(spacedHex(Bytes(der.begin(), der.begin() + 4)), "A5 83 10 00");
    // Worked length: the SEQUENCE content is 6+3+(5+1048576) = 1048590, and the outer content is
    // 1+4+1048590 = 1048595 = 0x100013. This gives 83 10 00 13, whose first two length octets are
    // checked above.
    auto d = decodeEnvelope(der);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value->sessionID, 123456789);
    EXPECT_EQ(octets(d.value->messageData), data);
}

// Valid BER that is not DER must be accepted: the peer is free to send it.
TEST(EnvelopeCodec, AcceptsBerForms)
{
    // Every case is the "documented" golden in a BER-only form. For example, 84 00 00 00 0B spends
    // four length octets on the value 11.
    const struct {
        const char *name;
        Bytes ber;
    } cases[] = {
        {"indefinite lengths", hexBytes("A5 80 30 80 80 01 07 81 01 09 82 02 41 42 00 00 00 00")},
        {"non-minimal long-form lengths", hexBytes("A5 81 11 30 84 00 00 00 0B 80 01 07 81 01 09 82 81 02 41 42")},
        {"redundant leading integer octets", hexBytes("A5 0E 30 0C 80 02 00 07 81 02 00 09 82 02 41 42")},
        {"constructed data, definite", hexBytes("A5 10 30 0E 80 01 07 81 01 09 A2 06 04 01 41 04 01 42")},
        {"constructed data, indefinite", hexBytes("A5 12 30 10 80 01 07 81 01 09 A2 80 04 01 41 04 01 42 00 00")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decodeEnvelope(c.ber);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d.consumed, c.ber.size());
        EXPECT_EQ(d.value->sessionID, 7);
        ASSERT_NE(d.value->transparentID, nullptr);
        EXPECT_EQ(*d.value->transparentID, 9);
        EXPECT_EQ(octets(d.value->messageData), hexBytes("41 42"));
        // Whatever form came in, what goes out is DER.
        EXPECT_EQ(spacedHex(derEncode(asn_DEF_Message, d.value.get()).value_or(Bytes{})),
                  "A5 0C 30 0A 80 01 07 81 01 09 82 02 41 42");
    }
}

TEST(EnvelopeCodec, RejectsMalformedEnvelopes)
{
    // Message holds sessionID as a long, so the nine content octets 01 00 … 00 (2^64) cannot fit.
    // The [3] case shows the SEQUENCE takes no unknown member, and the length case nests 9 octets
    // inside an outer length of 5.
    const struct {
        const char *name;
        Bytes der;
    } cases[] = {
        {"session id wider than 64 bits", hexBytes("A5 0F 30 0D 80 09 01 00 00 00 00 00 00 00 00 82 00")},
        {"no message data", hexBytes("A5 08 30 06 80 01 07 81 01 09")},
        {"no session id", hexBytes("A5 07 30 05 81 01 09 82 00")},
        {"unknown member", hexBytes("A5 0C 30 0A 80 01 07 82 00 83 03 00 00 00")},
        {"members out of order", hexBytes("A5 0A 30 08 81 01 09 80 01 07 82 00")},
        {"wrong outer tag", hexBytes("A6 0A 30 08 80 01 07 81 01 09 82 00")},
        {"implicit instead of explicit outer tag", hexBytes("A5 08 80 01 07 81 01 09 82 00")},
        {"inner length beyond outer", hexBytes("A5 05 30 09 80 01 07 81 01 09 82 00")},
        {"primitive outer tag", hexBytes("85 0A 30 08 80 01 07 81 01 09 82 00")},
        {"garbage", hexBytes("47 45 54 20 2F 20 48 54 54 50")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decodeEnvelope(c.der);
        // These are errors that more input could not mend, so the code is RC_FAIL rather than
        // RC_WMORE.
        EXPECT_EQ(d.code, RC_FAIL);
        EXPECT_FALSE(d.value);
    }
}

// A stream hands the decoder whatever has arrived: a cut envelope asks for
// more, and never yields a value.
TEST(EnvelopeCodec, TruncatedInputAsksForMore)
{
    for (const Bytes &whole :
         {hexBytes("A5 0C 30 0A 80 01 07 81 01 09 82 02 41 42"),
          hexBytes("A5 80 30 80 80 01 07 81 01 09 82 02 41 42 00 00 00 00"),
          concat(hexBytes("A5 82 01 3A 30 82 01 36 80 01 07 81 01 09 82 82 01 2C"), payload(300))}) {
        // n starts at 0, so even an empty buffer must ask for more. n stops one short of the
        // whole, which the golden tests cover.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            SCOPED_TRACE(n);
            Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
            auto d = decodeEnvelope(cut);
            EXPECT_EQ(d.code, RC_WMORE);
            EXPECT_FALSE(d.value);
        }
    }
}

// Two envelopes in one read: the decoder takes exactly the first.
TEST(EnvelopeCodec, ConsumesOnlyTheFirstEnvelope)
{
    const Bytes first = hexBytes("A5 0C 30 0A 80 01 07 81 01 09 82 02 41 42");
    // The second envelope has no transparentID and sessionID 8, so a decode that ran into it would
    // show in the fields.
    const Bytes second = hexBytes("A5 09 30 07 80 01 08 82 02 43 44");
    const Bytes both = concat(first, second);
    auto d = decodeEnvelope(both);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.consumed, first.size());
    EXPECT_EQ(d.value->sessionID, 7);
    // Decoding restarts at the consumed offset, which must land exactly on the second envelope's
    // A5.
    auto rest = berDecode<Message_t>(asn_DEF_Message, both.data() + d.consumed, both.size() - d.consumed);
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(rest.value->sessionID, 8);
}

// The incremental form the stream uses: one structure filled across reads.
TEST(EnvelopeCodec, ContinuesAPartialDecode)
{
    const Bytes whole = hexBytes("A5 0C 30 0A 80 01 07 81 01 09 82 02 41 42");
    Value<Message_t> pending(asn_DEF_Message);
    void *raw = nullptr;
    std::size_t offset = 0;
    // The input arrives in chunks ending at 3, 9 and 14. Each chunk starts at offset, so octets
    // the decoder did not consume are offered again with the next chunk.
    for (std::size_t end : {3u, 9u, 14u}) {
        // raw is passed by address, so the structure begun on one call is continued on the next
        // rather than started again.
        asn_dec_rval_t rv = berDecodeInto(asn_DEF_Message, &raw, whole.data() + offset, end - offset);
        // pending is re-pointed at raw after every call, so a failed ASSERT below still leaves the
        // structure held. It is released first because raw may be the very pointer it already
        // holds.
        pending.release();
        pending.reset(static_cast<Message_t *>(raw));
        offset += rv.consumed;
        if (end < whole.size()) {
            ASSERT_EQ(rv.code, RC_WMORE);
        } else {
            ASSERT_EQ(rv.code, RC_OK);
        }
    }
    // Across the three calls, the consumed counts must add up to every octet of the envelope.
    EXPECT_EQ(offset, whole.size());
    EXPECT_EQ(pending->sessionID, 7);
    EXPECT_EQ(octets(pending->messageData), hexBytes("41 42"));
}

}  // namespace
}  // namespace halvane::asn1
