// VadiDI messages: the bytes on the wire, extension handling, BER input.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "asn1_codec.h"
#include "golden_bytes.h"

extern "C" {
#include "JavaCardMessage.h"
#include "RecoveryData.h"
#include "RecoveryRequest.h"
#include "SRPMessage.h"
#include "SessionKeyMessage.h"
#include "SessionMessage.h"
#include "SessionMessageVersion1.h"
#include "TransportMessage.h"
#include "VersionCheckMessage.h"
}

namespace halvane::asn1 {
namespace {

using test::Bytes;
using test::concat;
using test::hexBytes;
using test::spacedHex;

// Shorthand for Value<T>::make: a zeroed T bound to its type descriptor.
template <class T> Value<T> make(asn_TYPE_descriptor_t &type) { return Value<T>::make(type); }

// DER-encodes any type. A failure is recorded with the type's name and yields empty bytes, so the
// caller's hex comparison then fails as well.
Bytes der(asn_TYPE_descriptor_t &type, const void *value)
{
    auto out = derEncode(type, value);
    EXPECT_TRUE(out.has_value()) << type.name;
    return out.value_or(Bytes{});
}

// Generic over T. Callers use decode<void> where only the code, the consumed count and whether a
// value exists matter.
template <class T> Decoded<T> decode(asn_TYPE_descriptor_t &type, const Bytes &bytes)
{
    return berDecode<T>(type, bytes.data(), bytes.size());
}

// Reads an INTEGER_t as int64. When the value does not fit, the EXPECT records it and 0 is
// returned.
std::int64_t num(const INTEGER_t &v)
{
    std::int64_t n = 0;
    EXPECT_TRUE(toInt64(v, n));
    return n;
}

// Zeroed allocation, so a new INTEGER_t or OCTET_STRING_t starts with no buffer before a setter
// fills it.
template <class T> T *alloc() { return static_cast<T *>(std::calloc(1, sizeof(T))); }

// Heap-allocated so it can be hung on an optional pointer member such as payload.
OCTET_STRING_t *newOctets(const Bytes &b)
{
    auto *s = alloc<OCTET_STRING_t>();
    EXPECT_TRUE(setOctets(*s, b.data(), b.size()));
    return s;
}

// Heap-allocated for optional INTEGER members such as status, which are pointers.
INTEGER_t *newInteger(std::int64_t v)
{
    auto *i = alloc<INTEGER_t>();
    EXPECT_TRUE(setInt64(*i, v));
    return i;
}

// --- Encoding from values built in memory ----------------------------------

TEST(VadiDICodec, SessionMessageCarryingSrpInit)
{
    auto srp = make<SRPMessage_t>(asn_DEF_SRPMessage);
    // init carries no content, so it encodes as its tag 80 and a zero length.
    srp->present = SRPMessage_PR_init;
    const Bytes payload = der(asn_DEF_SRPMessage, srp.get());
    EXPECT_EQ(spacedHex(payload), "80 00");

    auto m = make<SessionMessage_t>(asn_DEF_SessionMessage);
    m->present = SessionMessage_PR_v1;
    auto &v1 = m->choice.v1;
    ASSERT_TRUE(setInt64(v1.ssid, 5));
    ASSERT_TRUE(setInt64(v1.handlerType, HandlerType_srp));
    v1.payload = newOctets(payload);
    // Worked wire: BF 32 is a constructed context tag in high-tag form, number 0x32 = 50. A0
    // selects alternative v1, whose members take 3+3+4 = 10 octets. With A0 0A in front, the outer
    // length is 12 = 0x0C.
    const Bytes wire = der(asn_DEF_SessionMessage, m.get());
    EXPECT_EQ(spacedHex(wire), "BF 32 0C A0 0A 80 01 05 81 01 0A 82 02 80 00");

    // The payload comes back as opaque octets and is decoded a second time as SRPMessage, the same
    // two steps a receiver takes.
    auto back = decode<SessionMessage_t>(asn_DEF_SessionMessage, wire);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back.value->present, SessionMessage_PR_v1);
    EXPECT_EQ(num(back.value->choice.v1.ssid), 5);
    EXPECT_EQ(num(back.value->choice.v1.handlerType), HandlerType_srp);
    ASSERT_NE(back.value->choice.v1.payload, nullptr);
    auto inner = decode<SRPMessage_t>(asn_DEF_SRPMessage, octets(*back.value->choice.v1.payload));
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(inner.value->present, SRPMessage_PR_init);
}

TEST(VadiDICodec, ClosingReportWithEveryMember)
{
    auto m = make<SessionMessage_t>(asn_DEF_SessionMessage);
    m->present = SessionMessage_PR_v1;
    auto &v1 = m->choice.v1;
    ASSERT_TRUE(setInt64(v1.ssid, 5));
    ASSERT_TRUE(setInt64(v1.handlerType, HandlerType_sessionKey));
    // The payload is two octets, like 80 00 above, so only the three new members change the
    // lengths.
    v1.payload = newOctets(Bytes{'O', 'K'});
    v1.status = newInteger(Status_ok);
    v1.statusCode = newInteger(0);
    v1.errorNumber = newInteger(0);
    // The optional members [3] to [5] follow the payload in tag order, each a one-octet INTEGER 0.
    // The inner length grows from 10 by 3×3 to 19 = 0x13, and the outer length to 21 = 0x15.
    EXPECT_EQ(spacedHex(der(asn_DEF_SessionMessage, m.get())),
              "BF 32 15 A0 13 80 01 05 81 01 14 82 02 4F 4B 83 01 00 84 01 00 85 01 00");
}

TEST(VadiDICodec, AcknowledgementsAreTwoOctets)
{
    // Each acknowledgement is an empty alternative under its implicit tag: the tag octet and a
    // zero length.
    auto srp = make<SRPMessage_t>(asn_DEF_SRPMessage);
    srp->present = SRPMessage_PR_ok;
    EXPECT_EQ(spacedHex(der(asn_DEF_SRPMessage, srp.get())), "85 00");

    auto key = make<SessionKeyMessage_t>(asn_DEF_SessionKeyMessage);
    key->present = SessionKeyMessage_PR_ok;
    EXPECT_EQ(spacedHex(der(asn_DEF_SessionKeyMessage, key.get())), "81 00");

    auto card = make<JavaCardMessage_t>(asn_DEF_JavaCardMessage);
    card->present = JavaCardMessage_PR_ok;
    EXPECT_EQ(spacedHex(der(asn_DEF_JavaCardMessage, card.get())), "89 00");
}

// The [40] of RecoveryData is replaced by the member tag [10]: one layer,
// not two.
TEST(VadiDICodec, RecoveryKeyRequestCarriesMemberTagOnly)
{
    auto card = make<JavaCardMessage_t>(asn_DEF_JavaCardMessage);
    card->present = JavaCardMessage_PR_getRecoveryKey;
    card->choice.getRecoveryKey.present = RecoveryData_PR_v1;
    auto &v1 = card->choice.getRecoveryKey.choice.v1;
    ASSERT_TRUE(setOctets(v1.data, "\x01\x02", 2));
    ASSERT_TRUE(setInt64(v1.keyLength, 16));
    ASSERT_TRUE(setOctets(v1.salt, "s", 1));
    ASSERT_TRUE(setInt64(v1.numIterations, 1000));
    // AA is [10] constructed, and A0 selects RecoveryData's v1. keyLength 16 is 10 and
    // numIterations 1000 is 03 E8. No BF 28 appears, unlike the standalone RecoveryData below.
    const Bytes wire = der(asn_DEF_JavaCardMessage, card.get());
    EXPECT_EQ(spacedHex(wire), "AA 10 A0 0E 80 02 01 02 81 01 10 82 01 73 83 02 03 E8");

    auto back = decode<JavaCardMessage_t>(asn_DEF_JavaCardMessage, wire);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back.value->present, JavaCardMessage_PR_getRecoveryKey);
    ASSERT_EQ(back.value->choice.getRecoveryKey.present, RecoveryData_PR_v1);
    const auto &r = back.value->choice.getRecoveryKey.choice.v1;
    EXPECT_EQ(octets(r.data), hexBytes("01 02"));
    EXPECT_EQ(num(r.keyLength), 16);
    EXPECT_EQ(octets(r.salt), hexBytes("73"));
    EXPECT_EQ(num(r.numIterations), 1000);
}

// Own tags appear when a tagged type is encoded on its own.
TEST(VadiDICodec, StandaloneTypesCarryTheirOwnTags)
{
    auto rd = make<RecoveryData_t>(asn_DEF_RecoveryData);
    rd->present = RecoveryData_PR_v1;
    ASSERT_TRUE(setOctets(rd->choice.v1.data, "", 0));
    ASSERT_TRUE(setInt64(rd->choice.v1.keyLength, 1));
    ASSERT_TRUE(setOctets(rd->choice.v1.salt, "", 0));
    ASSERT_TRUE(setInt64(rd->choice.v1.numIterations, 1));
    // [40] explicit around the alternative, [0] in place of [41].
    EXPECT_EQ(spacedHex(der(asn_DEF_RecoveryData, rd.get())), "BF 28 0C A0 0A 80 00 81 01 01 82 00 83 01 01");

    // Encoded alone, this type shows its own tag BF 33 (51). Inside SessionMessage, the same
    // members sit under A0 instead.
    auto v1 = make<SessionMessageVersion1_t>(asn_DEF_SessionMessageVersion1);
    ASSERT_TRUE(setInt64(v1->ssid, 1));
    ASSERT_TRUE(setInt64(v1->handlerType, HandlerType_user));
    // [51] implicit: replaces the universal SEQUENCE tag.
    EXPECT_EQ(spacedHex(der(asn_DEF_SessionMessageVersion1, v1.get())), "BF 33 06 80 01 01 81 01 0C");

    // BF 3C is tag 60, and A1 selects alternative v2. Each one-octet member adds 3 octets, giving
    // 12 inside A1 and 14 inside BF 3C.
    auto rr = make<RecoveryRequest_t>(asn_DEF_RecoveryRequest);
    rr->present = RecoveryRequest_PR_v2;
    auto &r2 = rr->choice.v2;
    ASSERT_TRUE(setOctets(r2.nonce, "n", 1));
    ASSERT_TRUE(setOctets(r2.time, "t", 1));
    ASSERT_TRUE(setOctets(r2.cipherText, "c", 1));
    ASSERT_TRUE(setOctets(r2.mac, "m", 1));
    EXPECT_EQ(spacedHex(der(asn_DEF_RecoveryRequest, rr.get())), "BF 3C 0E A1 0C 80 01 6E 81 01 74 82 01 63 83 01 6D");

    // TransportMessage has the envelope's bytes.
    auto tm = make<TransportMessage_t>(asn_DEF_TransportMessage);
    // Here sessionID is an INTEGER_t set through setInt64, not the envelope's plain long, yet the
    // octets match the envelope's golden.
    ASSERT_TRUE(setInt64(tm->sessionID, 7));
    tm->transparentID = newInteger(9);
    ASSERT_TRUE(setOctets(tm->messageData, "AB", 2));
    EXPECT_EQ(spacedHex(der(asn_DEF_TransportMessage, tm.get())), "A5 0C 30 0A 80 01 07 81 01 09 82 02 41 42");

    // VersionCheckMessage has no tag of its own, so it starts with the universal SEQUENCE tag 30.
    auto vc = make<VersionCheckMessage_t>(asn_DEF_VersionCheckMessage);
    vc->version = newOctets(Bytes{'1', '.', '0'});
    vc->status = newInteger(VersionStatus_new);
    EXPECT_EQ(spacedHex(der(asn_DEF_VersionCheckMessage, vc.get())), "30 08 80 03 31 2E 30 81 01 02");
}

// A 4096-bit public value with its top bit set needs a sign octet: 513
// content octets.
TEST(VadiDICodec, WideIntegerGetsSignOctet)
{
    // magnitude[0] is FF, so the top bit is set and a 00 sign octet must precede it. 512+1 = 513 =
    // 0x201 gives the length 82 02 01 after the tag 81 of clientChallenge.
    Bytes magnitude(512);
    for (std::size_t i = 0; i < magnitude.size(); ++i) {
        magnitude[i] = static_cast<std::uint8_t>(0xFF - i);
    }
    auto srp = make<SRPMessage_t>(asn_DEF_SRPMessage);
    srp->present = SRPMessage_PR_clientChallenge;
    // The value is supplied as an unsigned magnitude; the wire check below fixes where the sign
    // octet ends up.
    ASSERT_TRUE(setUnsigned(srp->choice.clientChallenge, magnitude.data(), magnitude.size()));
    const Bytes wire = der(asn_DEF_SRPMessage, srp.get());
    EXPECT_EQ(spacedHex(wire), spacedHex(concat(hexBytes("81 82 02 01 00"), magnitude)));

    auto back = decode<SRPMessage_t>(asn_DEF_SRPMessage, wire);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back.value->present, SRPMessage_PR_clientChallenge);
    // size counts the sign octet, giving 513, while toUnsigned hands back the 512-octet magnitude.
    EXPECT_EQ(back.value->choice.clientChallenge.size, 513);
    EXPECT_EQ(toUnsigned(back.value->choice.clientChallenge), magnitude);
}

// DER drops redundant leading 00 and FF octets from what it is given.
TEST(VadiDICodec, IntegersAreMinimalOnTheWire)
{
    const struct {
        Bytes held;
        const char *wire;
    } cases[] = {
        {hexBytes("00 00 05"), "81 01 05"},
        {hexBytes("00 00 80"), "81 02 00 80"},
        {hexBytes("FF FF 80"), "81 01 80"},
        {hexBytes("FF 7F"), "81 02 FF 7F"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        auto srp = make<SRPMessage_t>(asn_DEF_SRPMessage);
        srp->present = SRPMessage_PR_clientChallenge;
        // Content octets exactly as held, redundant ones included.
        INTEGER_t &held = srp->choice.clientChallenge;
        // Writing buf and size directly bypasses the setters, so the redundant octets reach the
        // encoder as they are.
        held.buf = static_cast<std::uint8_t *>(std::malloc(c.held.size()));
        ASSERT_NE(held.buf, nullptr);
        std::memcpy(held.buf, c.held.data(), c.held.size());
        held.size = static_cast<int>(c.held.size());
        EXPECT_EQ(spacedHex(der(asn_DEF_SRPMessage, srp.get())), c.wire);
    }
}

// --- Every message type: decode the DER, re-encode it unchanged ----------

struct WireCase {
    const char *name;
    asn_TYPE_descriptor_t *type;
    const char *der;
};

// Every string is already DER, so decode and re-encode must return the same text. The table covers
// every alternative of JavaCardMessage and SRPMessage.
const WireCase kWireCases[] = {
    // SessionMessage
    {"v1 srp init", &asn_DEF_SessionMessage, "BF 32 0C A0 0A 80 01 05 81 01 0A 82 02 80 00"},
    {"v1 no payload no status", &asn_DEF_SessionMessage, "BF 32 08 A0 06 80 01 05 81 01 0A"},
    {"v1 closing report", &asn_DEF_SessionMessage,
     "BF 32 15 A0 13 80 01 05 81 01 14 82 02 4F 4B 83 01 00 84 01 00 85 01 00"},
    {"v1 failure with text", &asn_DEF_SessionMessage, "BF 32 12 A0 10 80 01 05 81 01 01 82 01 78 83 01 01 84 02 01 F9"},
    {"v2 full", &asn_DEF_SessionMessage, "BF 32 16 A1 14 80 01 05 81 03 61 62 63 82 00 83 01 00 84 01 00 85 02 FF 7F"},
    {"v2 without handler", &asn_DEF_SessionMessage, "BF 32 05 A1 03 80 01 05"},
    // JavaCardMessage, every alternative
    {"init", &asn_DEF_JavaCardMessage, "A0 07 80 01 00 81 02 3B 00"},
    {"init with data and param", &asn_DEF_JavaCardMessage, "A0 0F 80 01 00 81 02 3B 00 82 02 90 00 83 02 01 02"},
    {"init nokia", &asn_DEF_JavaCardMessage, "A0 05 80 01 01 81 00"},
    {"messageToCard", &asn_DEF_JavaCardMessage, "81 05 00 A4 04 00 00"},
    {"messageFromCard", &asn_DEF_JavaCardMessage, "82 02 90 00"},
    {"saveCardReply", &asn_DEF_JavaCardMessage, "83 04 80 CA 00 00"},
    {"sendSavedData", &asn_DEF_JavaCardMessage, "84 04 80 DA 00 00"},
    {"replaceToken", &asn_DEF_JavaCardMessage, "85 00"},
    {"getUserData", &asn_DEF_JavaCardMessage, "86 04 6E 61 6D 65"},
    {"userData", &asn_DEF_JavaCardMessage, "87 03 01 02 03"},
    {"setUserData", &asn_DEF_JavaCardMessage, "A8 06 80 01 6B 81 01 01"},
    {"ok", &asn_DEF_JavaCardMessage, "89 00"},
    {"getRecoveryKey", &asn_DEF_JavaCardMessage, "AA 10 A0 0E 80 02 01 02 81 01 10 82 01 73 83 02 03 E8"},
    // SRPMessage, every alternative
    {"srp init", &asn_DEF_SRPMessage, "80 00"},
    {"clientChallenge", &asn_DEF_SRPMessage, "81 02 00 80"},
    {"hostChallenge", &asn_DEF_SRPMessage, "A2 08 80 02 01 02 81 02 00 80"},
    {"clientCryptogram", &asn_DEF_SRPMessage, "83 02 AA BB"},
    {"hostCryptogram", &asn_DEF_SRPMessage, "84 02 CC DD"},
    {"srp ok", &asn_DEF_SRPMessage, "85 00"},
    {"newVerifierRequest empty", &asn_DEF_SRPMessage, "86 00"},
    {"newVerifierRequest with salt", &asn_DEF_SRPMessage, "86 02 01 02"},
    {"newVerifier", &asn_DEF_SRPMessage, "87 03 01 02 03"},
    // SessionKeyMessage
    {"sessionKey", &asn_DEF_SessionKeyMessage, "80 04 DE AD BE EF"},
    {"session key ok", &asn_DEF_SessionKeyMessage, "81 00"},
    // The types the library never sends or reads
    {"transport", &asn_DEF_TransportMessage, "A5 0C 30 0A 80 01 07 81 01 09 82 02 41 42"},
    {"transport wide ids", &asn_DEF_TransportMessage,
     "A5 14 30 12 80 09 01 00 00 00 00 00 00 00 00 81 01 09 82 02 41 42"},
    {"recovery request v1", &asn_DEF_RecoveryRequest, "BF 3C 0E A0 0C 80 01 6E 81 01 74 82 01 63 83 01 6D"},
    {"recovery request v2", &asn_DEF_RecoveryRequest, "BF 3C 0E A1 0C 80 01 6E 81 01 74 82 01 63 83 01 6D"},
    {"version check", &asn_DEF_VersionCheckMessage, "30 08 80 03 31 2E 30 81 01 02"},
    {"version check empty", &asn_DEF_VersionCheckMessage, "30 00"},
    {"recovery data", &asn_DEF_RecoveryData, "BF 28 0C A0 0A 80 00 81 01 01 82 00 83 01 01"},
};

TEST(VadiDICodec, EveryMessageRoundTrips)
{
    for (const auto &c : kWireCases) {
        SCOPED_TRACE(c.name);
        const Bytes wire = hexBytes(c.der);
        // decode<void> lets one loop handle cases whose types differ.
        auto d = decode<void>(*c.type, wire);
        ASSERT_TRUE(d.ok());
        // A consumed count below the size would mean part of a message went unread while still
        // reporting success.
        EXPECT_EQ(d.consumed, wire.size());
        EXPECT_EQ(spacedHex(der(*c.type, d.value.get())), c.der);
    }
}

TEST(VadiDICodec, DecodedFieldsMatchTheWire)
{
    // In v2, handlerType is an OCTET STRING, here three octets, where v1 holds an INTEGER.
    // errorNumber FF 7F reads as -129.
    auto v2 = decode<SessionMessage_t>(
        asn_DEF_SessionMessage, hexBytes("BF 32 16 A1 14 80 01 05 81 03 61 62 63 82 00 83 01 00 84 01 00 85 02 FF 7F"));
    ASSERT_TRUE(v2.ok());
    ASSERT_EQ(v2.value->present, SessionMessage_PR_v2);
    const auto &m2 = v2.value->choice.v2;
    ASSERT_NE(m2.handlerType, nullptr);
    EXPECT_EQ(octets(*m2.handlerType), (Bytes{'a', 'b', 'c'}));
    ASSERT_NE(m2.errorNumber, nullptr);
    EXPECT_EQ(num(*m2.errorNumber), -129);

    // Absent optional members decode as null pointers, not as empty values.
    auto bare = decode<SessionMessage_t>(asn_DEF_SessionMessage, hexBytes("BF 32 08 A0 06 80 01 05 81 01 0A"));
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare.value->choice.v1.payload, nullptr);
    EXPECT_EQ(bare.value->choice.v1.status, nullptr);
    EXPECT_EQ(bare.value->choice.v1.statusCode, nullptr);

    auto init = decode<JavaCardMessage_t>(asn_DEF_JavaCardMessage,
                                          hexBytes("A0 0F 80 01 00 81 02 3B 00 82 02 90 00 83 02 01 02"));
    ASSERT_TRUE(init.ok());
    ASSERT_EQ(init.value->present, JavaCardMessage_PR_init);
    const auto &im = init.value->choice.init;
    EXPECT_EQ(num(im.type), JavaCardType_default);
    EXPECT_EQ(octets(im.atr), hexBytes("3B 00"));
    ASSERT_NE(im.data, nullptr);
    EXPECT_EQ(octets(*im.data), hexBytes("90 00"));
    ASSERT_NE(im.param, nullptr);
    EXPECT_EQ(octets(*im.param), hexBytes("01 02"));

    // The challenge arrives as 00 80, and toUnsigned drops the sign octet, leaving 80.
    auto host = decode<SRPMessage_t>(asn_DEF_SRPMessage, hexBytes("A2 08 80 02 01 02 81 02 00 80"));
    ASSERT_TRUE(host.ok());
    ASSERT_EQ(host.value->present, SRPMessage_PR_hostChallenge);
    EXPECT_EQ(octets(host.value->choice.hostChallenge.salt), hexBytes("01 02"));
    EXPECT_EQ(toUnsigned(host.value->choice.hostChallenge.challenge), hexBytes("80"));
}

// --- Extensibility ---------------------------------------------------------

TEST(VadiDICodec, UnknownAlternativesOfExtensibleChoicesDecodeAsNothing)
{
    // SessionMessage [2]: definite and indefinite, primitive and constructed.
    for (const char *wire :
         {"BF 32 04 A2 02 80 00", "BF 32 03 82 01 FF", "BF 32 80 A2 80 80 00 00 00 00 00", "BF 32 05 BF 1F 02 05 00"}) {
        SCOPED_TRACE(wire);
        // The unknown alternative is skipped whatever its form, including high-tag BF 1F (31), and
        // decoding succeeds with no alternative chosen.
        auto d = decode<SessionMessage_t>(asn_DEF_SessionMessage, hexBytes(wire));
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d.value->present, SessionMessage_PR_NOTHING);
        // Nothing chosen: such a value cannot be sent back.
        EXPECT_FALSE(derEncode(asn_DEF_SessionMessage, d.value.get()).has_value());
    }
    // 8B is [11], one past getRecoveryKey [10], and is skipped the same way.
    auto card = decode<JavaCardMessage_t>(asn_DEF_JavaCardMessage, hexBytes("8B 01 00"));
    ASSERT_TRUE(card.ok());
    EXPECT_EQ(card.value->present, JavaCardMessage_PR_NOTHING);

    // getRecoveryKey whose RecoveryData holds an unknown version [1].
    auto recovery = decode<JavaCardMessage_t>(asn_DEF_JavaCardMessage, hexBytes("AA 04 A1 02 80 00"));
    ASSERT_TRUE(recovery.ok());
    ASSERT_EQ(recovery.value->present, JavaCardMessage_PR_getRecoveryKey);
    EXPECT_EQ(recovery.value->choice.getRecoveryKey.present, RecoveryData_PR_NOTHING);

    // RecoveryRequest knows [0] and [1], so the empty [2] is skipped.
    auto request = decode<RecoveryRequest_t>(asn_DEF_RecoveryRequest, hexBytes("BF 3C 02 82 00"));
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request.value->present, RecoveryRequest_PR_NOTHING);
}

TEST(VadiDICodec, ClosedChoicesRefuseUnknownAlternatives)
{
    // These choices take no unknown alternative: [8] primitive and constructed, [9] and [31] for
    // SRPMessage, and [2] and a universal OCTET STRING 04 for SessionKeyMessage.
    const struct {
        asn_TYPE_descriptor_t *type;
        const char *wire;
    } cases[] = {
        {&asn_DEF_SRPMessage, "88 00"}, {&asn_DEF_SRPMessage, "89 01 00"},     {&asn_DEF_SRPMessage, "BF 1F 00"},
        {&asn_DEF_SRPMessage, "A8 00"}, {&asn_DEF_SessionKeyMessage, "82 00"}, {&asn_DEF_SessionKeyMessage, "04 01 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        auto d = decode<void>(*c.type, hexBytes(c.wire));
        EXPECT_EQ(d.code, RC_FAIL);
    }
}

TEST(VadiDICodec, TrailingMembersOnlyWhereExtensible)
{
    // RecoveryDataVersion1 skips members after numIterations.
    auto open = decode<JavaCardMessage_t>(
        asn_DEF_JavaCardMessage,
        hexBytes("AA 17 A0 15 80 02 01 02 81 01 10 82 01 73 83 02 03 E8 84 01 07 A5 02 80 00"));
    // The trailing [4] and constructed [5] after numIterations are skipped without failing the
    // decode.
    ASSERT_TRUE(open.ok());
    ASSERT_EQ(open.value->present, JavaCardMessage_PR_getRecoveryKey);
    EXPECT_EQ(num(open.value->choice.getRecoveryKey.choice.v1.numIterations), 1000);
    // ...and sends only what it knows.
    EXPECT_EQ(spacedHex(der(asn_DEF_JavaCardMessage, open.value.get())),
              "AA 10 A0 0E 80 02 01 02 81 01 10 82 01 73 83 02 03 E8");

    // Each wire adds one unknown member to a SEQUENCE with no room for extensions, and that single
    // member fails the whole decode.
    const struct {
        asn_TYPE_descriptor_t *type;
        const char *name;
        const char *wire;
    } closed[] = {
        {&asn_DEF_JavaCardMessage, "KeyData", "A8 09 80 01 6B 81 01 01 82 01 00"},
        {&asn_DEF_JavaCardMessage, "JavaCardInitMessage", "A0 0A 80 01 00 81 02 3B 00 84 01 00"},
        {&asn_DEF_SRPMessage, "SRPHostChallenge", "A2 0B 80 02 01 02 81 02 00 80 82 01 00"},
        {&asn_DEF_SessionMessage, "SessionMessageVersion1", "BF 32 0B A0 09 80 01 05 81 01 0A 86 01 00"},
        {&asn_DEF_SessionMessage, "SessionMessageVersion2", "BF 32 08 A1 06 80 01 05 86 01 00"},
        {&asn_DEF_TransportMessage, "TransportMessage", "A5 0C 30 0A 80 01 07 82 00 83 03 00 00 00"},
    };
    for (const auto &c : closed) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode<void>(*c.type, hexBytes(c.wire)).code, RC_FAIL);
    }
}

TEST(VadiDICodec, HandlerTypesBeyondTheListDecode)
{
    for (const auto &[wire, value] :
         {std::pair{"BF 32 08 A0 06 80 01 05 81 01 19", 25}, std::pair{"BF 32 09 A0 07 80 01 05 81 02 03 E8", 1000}}) {
        SCOPED_TRACE(wire);
        auto d = decode<SessionMessage_t>(asn_DEF_SessionMessage, hexBytes(wire));
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(num(d.value->choice.v1.handlerType), value);
    }
}

TEST(VadiDICodec, RequiredMembersMustBePresent)
{
    for (const char *wire : {"BF 32 05 A0 03 81 01 0A",                       // v1 without ssid
                             "BF 32 05 A0 03 80 01 05",                       // v1 without handlerType
                             "A0 03 80 01 00",                                // init without atr
                             "A8 03 80 01 6B",                                // KeyData without data
                             "AA 0C A0 0A 80 02 01 02 81 01 10 82 01 73"}) {  // no numIterations
        SCOPED_TRACE(wire);
        const Bytes bytes = hexBytes(wire);
        // Only the SessionMessage cases begin with BF, its high-tag form. The rest start with a
        // JavaCardMessage alternative: A0, A8 or AA.
        asn_TYPE_descriptor_t *type = bytes[0] == 0xBF ? &asn_DEF_SessionMessage : &asn_DEF_JavaCardMessage;
        EXPECT_EQ(decode<void>(*type, bytes).code, RC_FAIL);
    }
}

// --- BER input ---------------------------------------------------------------

TEST(VadiDICodec, AcceptsBerForms)
{
    const char *expected = "BF 32 0C A0 0A 80 01 05 81 01 0A 82 02 80 00";
    for (const char *wire : {
             // indefinite lengths at both levels
             "BF 32 80 A0 80 80 01 05 81 01 0A 82 02 80 00 00 00 00 00",
             // long-form lengths, some not minimal
             "BF 32 81 0F A0 82 00 0B 80 01 05 81 01 0A 82 81 02 80 00",
             // payload as a constructed OCTET STRING in two segments
             "BF 32 10 A0 0E 80 01 05 81 01 0A A2 06 04 01 80 04 01 00",
             // ...with nested constructed segments and indefinite lengths
             "BF 32 80 A0 80 80 01 05 81 01 0A A2 80 24 80 04 01 80 00 00 04 01 00 00 00 00 00 00 00",
             // redundant leading octets in the integers
             "BF 32 0E A0 0C 80 02 00 05 81 02 00 0A 82 02 80 00",
         }) {
        SCOPED_TRACE(wire);
        const Bytes bytes = hexBytes(wire);
        auto d = decode<SessionMessage_t>(asn_DEF_SessionMessage, bytes);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d.consumed, bytes.size());
        EXPECT_EQ(spacedHex(der(asn_DEF_SessionMessage, d.value.get())), expected);
    }
}

// --- Hostile input -----------------------------------------------------------

TEST(VadiDICodec, TruncatedInputNeverYieldsAValue)
{
    for (const auto &c : kWireCases) {
        const Bytes whole = hexBytes(c.der);
        // Every proper prefix of every message, the empty one included, must not give RC_OK or a
        // value. Here RC_FAIL is allowed as well as RC_WMORE.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(n));
            const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
            auto d = decode<void>(*c.type, cut);
            EXPECT_NE(d.code, RC_OK);
            EXPECT_FALSE(d.value);
        }
    }
}

TEST(VadiDICodec, LengthsBeyondTheInputAreRefused)
{
    // The claimed lengths are 2^31-1 octets, 2^64-1 octets, a payload of 0x7FFFFFFF octets, and a
    // nine-octet length that no 64-bit count holds.
    for (const char *wire :
         {"BF 32 84 7F FF FF FF A0 80", "BF 32 88 FF FF FF FF FF FF FF FF A0 00",
          "BF 32 0C A0 0A 80 01 05 81 01 0A 82 84 7F FF FF FF 80 00", "BF 32 89 01 00 00 00 00 00 00 00 00 A0 00"}) {
        SCOPED_TRACE(wire);
        auto d = decode<SessionMessage_t>(asn_DEF_SessionMessage, hexBytes(wire));
        // Asking for more or failing are both accepted; what must not happen is a value built from
        // octets that never arrived.
        EXPECT_NE(d.code, RC_OK);
        EXPECT_FALSE(d.value);
    }
}

// An unknown alternative is skipped, however it is built; nesting it deeply
// must end in a refusal, not in a stack overflow.
Bytes nestedUnknownAlternative(std::size_t depth)
{
    // Opens SessionMessage and an unknown [2] alternative with indefinite lengths, then nests
    // depth × A0 80. It closes with depth+2 end-of-contents pairs, one per nested level plus A2
    // and BF 32. For depth 10 that is 5+20+24 = 49 octets.
    Bytes b = hexBytes("BF 32 80 A2 80");
    for (std::size_t i = 0; i < depth; ++i) {
        b.push_back(0xA0);
        b.push_back(0x80);
    }
    for (std::size_t i = 0; i < depth + 2; ++i) {
        b.push_back(0x00);
        b.push_back(0x00);
    }
    return b;
}

TEST(VadiDICodec, DeepNestingIsRefusedWithinTheStackLimit)
{
    // Ten levels are skipped like any unknown alternative and accepted.
    auto shallow = decode<SessionMessage_t>(asn_DEF_SessionMessage, nestedUnknownAlternative(10));
    ASSERT_TRUE(shallow.ok());
    EXPECT_EQ(shallow.value->present, SessionMessage_PR_NOTHING);

    // Far deeper than any stack could hold frame by frame.
    auto deep = decode<SessionMessage_t>(asn_DEF_SessionMessage, nestedUnknownAlternative(1000000));
    // A million levels must fail with RC_FAIL, which shows that the skipping code refuses past
    // some depth rather than recursing until the stack runs out.
    EXPECT_EQ(deep.code, RC_FAIL);
    EXPECT_FALSE(deep.value);
}

// Decodes in a child process that is killed after a few seconds; the
// child's exit status is 0 when the decode was refused.
bool refusedPromptly(asn_TYPE_descriptor_t &type, const Bytes &wire)
{
    // The decode runs in a child process so that one which never returns can be ended without
    // hanging the test run.
    const pid_t pid = fork();
    if (pid == 0) {
        // SIGALRM's default action ends the child. WIFEXITED is then false, so a hang counts as
        // not refused.
        alarm(5);
        auto d = decode<void>(type, wire);
        // _exit ends the child at once, without running the parent's atexit handlers or flushing
        // stdio buffers copied into it.
        _exit(d.code == RC_FAIL && !d.value ? 0 : 1);
    }
    int status = 0;
    // A failed fork or wait counts as not refused, so such a failure cannot pass the test.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A tagged CHOICE with an indefinite length must end with 00 00; 00 and a
// non-zero octet in that place once made the decoder spin for ever.
TEST(VadiDICodec, BadEndOfContentsIsRefusedPromptly)
{
    const struct {
        asn_TYPE_descriptor_t *type;
        const char *wire;
    } cases[] = {
        {&asn_DEF_SessionMessage, "BF 32 80 A0 06 80 01 05 81 01 0A 00 05"},
        {&asn_DEF_SessionMessage,
         "BF 32 80 A0 80 80 01 05 81 01 0A A2 80 24 80 00 00 00 00 00 00 00 BF 32 15 FF 04 01"},
        {&asn_DEF_JavaCardMessage, "AA 80 A0 80 80 02 01 02 81 01 10 82 01 73 83 80 04 00 00 00 00 80 04 0E"},
        {&asn_DEF_JavaCardMessage, "AA 80 A0 0A 80 00 81 01 01 82 00 83 01 01 00 01"},
        {&asn_DEF_RecoveryRequest, "BF 3C 80 A0 0C 80 01 6E 81 01 74 82 01 63 83 01 6D 00 FF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_TRUE(refusedPromptly(*c.type, hexBytes(c.wire)));
    }
}

TEST(VadiDICodec, DeeplyNestedConstructedStringIsHandled)
{
    // A payload built of constructed segments nested 100000 deep.
    const std::size_t depth = 100000;
    // Each 24 80 is a constructed OCTET STRING segment with indefinite length. After depth of them
    // comes one primitive segment 04 01 41, then depth+3 end-of-contents pairs: one per segment
    // plus A2, A0 and BF 32.
    Bytes b = hexBytes("BF 32 80 A0 80 80 01 05 81 01 0A A2 80");
    for (std::size_t i = 0; i < depth; ++i) {
        b.push_back(0x24);
        b.push_back(0x80);
    }
    b.insert(b.end(), {0x04, 0x01, 0x41});
    for (std::size_t i = 0; i < depth + 3; ++i) {
        b.push_back(0x00);
        b.push_back(0x00);
    }
    // The string decoder keeps its own heap stack of segments, so this is
    // valid BER that decodes, without recursion.
    auto d = decode<SessionMessage_t>(asn_DEF_SessionMessage, b);
    // Unlike the million-deep unknown alternative, this nesting is valid and accepted, and the
    // segments join into the single octet 41.
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.consumed, b.size());
    ASSERT_NE(d.value->choice.v1.payload, nullptr);
    EXPECT_EQ(octets(*d.value->choice.v1.payload), hexBytes("41"));
}

}  // namespace
}  // namespace halvane::asn1
