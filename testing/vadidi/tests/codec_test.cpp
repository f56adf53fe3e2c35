// The front end's building blocks: wire forms, ticket reading, sealed
// verifiers, script settings.
#include <gtest/gtest.h>

#include "SRPGroup.h"
#include "SRPUser.h"
#include "support.h"
#include "vadidi/codes.h"
#include "vadidi/knobs.h"
#include "vadidi/messages.h"
#include "vadidi/ticket_registry.h"

namespace vadidi::test {
namespace {

TEST(FrontEndWire, EnvelopeBytesAndIncrementalDecoding)
{
    const Bytes golden = hexBytes("A5 0C 30 0A 80 01 07 81 01 09 82 02 41 42");
    EXPECT_EQ(encodeEnvelope(Envelope{7, 9, Bytes{'A', 'B'}}), golden);

    Envelope e;
    std::size_t consumed = 0;
    // Every proper prefix, from zero bytes up to one short of the whole, must report More and
    // never Bad, so a caller can keep the bytes and retry once more arrive.
    for (std::size_t cut = 0; cut < golden.size(); ++cut) {
        EXPECT_EQ(decodeEnvelope(ByteView(golden.data(), cut), e, consumed), DecodeResult::More) << cut;
    }
    // Two copies back to back: decoding stops after the first, and consumed equals exactly its
    // length, which lets the caller drop those bytes and decode the second from the rest.
    Bytes two = golden;
    two.insert(two.end(), golden.begin(), golden.end());
    ASSERT_EQ(decodeEnvelope(two, e, consumed), DecodeResult::Ok);
    EXPECT_EQ(consumed, golden.size());
    EXPECT_EQ(e.sessionId, 7);
    EXPECT_EQ(e.transparentId, 9);
    EXPECT_EQ(e.data, (Bytes{'A', 'B'}));

    // Input that does not start like the envelope form is Bad at once, not More, so a reader does
    // not wait on bytes that can never complete it.
    EXPECT_EQ(decodeEnvelope(hexBytes("30 03 02 01 00"), e, consumed), DecodeResult::Bad);
    // An outer length claiming more than the front end accepts.
    EXPECT_EQ(decodeEnvelope(hexBytes("A5 84 7F FF FF FF 30"), e, consumed), DecodeResult::Bad);
}

TEST(FrontEndWire, SessionMessagesOfTheProtocol)
{
    SrpMessage init;
    init.kind = SrpMessage::Kind::Init;
    // The exact bytes of an Init SRP message wrapped for session 5 under the access-code handler;
    // the conversation tests look for this same sequence among the raw messages of a code proof.
    EXPECT_EQ(spacedHex(encodeSession(Session{5, handler::kAccessCode, encodeSrp(init), {}, {}, {}})),
              "BF 32 0C A0 0A 80 01 05 81 01 0A 82 02 80 00");
    SrpMessage ok;
    ok.kind = SrpMessage::Kind::Ok;
    // Each Ok kind encodes to two bytes, and the three message families differ only in the first
    // byte.
    EXPECT_EQ(spacedHex(encodeSrp(ok)), "85 00");
    SessionKeyMessage kok;
    kok.kind = SessionKeyMessage::Kind::Ok;
    EXPECT_EQ(spacedHex(encodeSessionKey(kok)), "81 00");
    CardMessage cok;
    cok.kind = CardMessage::Kind::Ok;
    EXPECT_EQ(spacedHex(encodeCard(cok)), "89 00");

    CardMessage rec;
    rec.kind = CardMessage::Kind::GetRecoveryKey;
    // Fields are positional: data, key length 32, a 16-byte salt of sevens and 100000 iterations,
    // the last two of which the round trip below reads back.
    rec.recovery = RecoveryRequestV1{hexBytes("80D8110120"), 32, Bytes(16, 7), 100000};
    Bytes r = encodeCard(rec);
    // Only the bytes at offsets 0, 2 and 4 are pinned; everything else is checked by parsing the
    // encoding back.
    ASSERT_GE(r.size(), 6u);
    EXPECT_EQ(r[0], 0xAA);
    EXPECT_EQ(r[2], 0xA0);
    EXPECT_EQ(r[4], 0x80);
    // parseCard yields an empty optional when it cannot read the bytes, so the round trip must
    // succeed before any field is read.
    auto back = parseCard(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->recovery.numIterations, 100000);
    EXPECT_EQ(back->recovery.keyLength, 32);

    // Version 2 and an unlisted alternative are told apart from version 1.
    EXPECT_EQ(parseSession(encodeSessionV2(Session{0, 1, {}, {}, {}, {}})).kind, SessionKind::V2);
    EXPECT_EQ(parseSession(hexBytes("BF 32 05 A2 03 80 01 00")).kind, SessionKind::NoAlternative);
    // Bytes that cannot be read as a session at all give Undecodable, a kind kept apart from
    // NoAlternative.
    EXPECT_EQ(parseSession(hexBytes("BF 32 05 A0")).kind, SessionKind::Undecodable);
}

TEST(FrontEndTickets, ReadAsTheLibraryReadsThem)
{
    struct Case {
        const char *text;
        const char *name;
        bool code;
        std::optional<std::uint32_t> tid;
        bool ccw;
    };
    // Worked readings: "%20" decodes to a space and ":p" or ":P" asks for the code; the id is hex,
    // so "2a" is 42 and only the first eight of nine digits count (0x12345678); an incomplete
    // escape "%2" becomes byte 2, an invalid "%zz" ends the name at "bad" while "ff" is still
    // read; an '@' sets ccw; an empty id after ":p:" gives no id.
    const Case cases[] = {
        {"My%20Shop:p:2a", "My Shop", true, 42, false},        {"shop", "shop", false, std::nullopt, false},
        {"a%2:P:123456789", "a\x02", true, 0x12345678, false}, {"bad%zzname:ff", "bad", false, 0xff, false},
        {"pay@bank:1f", "pay@bank", false, 0x1f, true},        {"x:p:", "x", true, std::nullopt, false},
    };
    for (const Case &c : cases) {
        ParsedTicket t = parseTicket(c.text);
        EXPECT_EQ(t.name, c.name) << c.text;
        EXPECT_EQ(t.requiresCode, c.code) << c.text;
        EXPECT_EQ(t.transparentId, c.tid) << c.text;
        EXPECT_EQ(t.ccw, c.ccw) << c.text;
    }
}

TEST(FrontEndCodes, Crc32IsTheZlibOne)
{
    // 0xCBF43926 is the standard check value of CRC-32 for "123456789", and empty input gives 0.
    EXPECT_EQ(crc32(view("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
}

TEST(FrontEndCodes, VerifierMatchesTheClientsAndOpensOnlyUnderItsKey)
{
    const Bytes salt = hexBytes("00112233445566778899AABBCCDDEEFF");
    vxtoken::SRPUser user(vxtoken::defaultModulus(), CryptoPP::Integer(2L), vxtoken::defExponentBits);
    // makeVerifier must give, byte for byte, what the client library's own verifier creation gives
    // for the same code and salt.
    auto expected = user.createVerifier(view("2468"), salt);
    const Bytes v = makeVerifier("2468", salt);
    EXPECT_EQ(v, Bytes(expected.begin(), expected.end()));

    const Bytes key(32, 0x5A);
    Bytes sealed = sealNewVerifier(v, key);
    // The sealed form is always a whole number of 16-byte blocks here.
    EXPECT_EQ(sealed.size() % 16, 0u);
    auto opened = openNewVerifier(sealed, key);
    ASSERT_TRUE(opened.verifier) << opened.why;
    EXPECT_EQ(*opened.verifier, v);

    // Opening fails, rather than returning altered data, under a key differing in every byte, a
    // box one byte short, a 16-byte key, or one bit flipped at offset 20.
    EXPECT_FALSE(openNewVerifier(sealed, Bytes(32, 0x5B)).verifier);
    EXPECT_FALSE(openNewVerifier(Bytes(sealed.begin(), sealed.end() - 1), key).verifier);
    EXPECT_FALSE(openNewVerifier(sealed, Bytes(16, 0x5A)).verifier);
    Bytes flipped = sealed;
    flipped[20] ^= 0x40;
    EXPECT_FALSE(openNewVerifier(flipped, key).verifier);
}

TEST(FrontEndCodes, VerifiersOutsideTheGroupAreRefused)
{
    const Bytes key(32, 1);
    // The modulus as bytes, to seal N itself as a verifier.
    auto N = vxtoken::positiveTwosComplement(vxtoken::defaultModulus());
    // Zero, one and the modulus itself are refused, and so is the single byte 0x80, while the
    // value 2 opens; so openNewVerifier checks the value's range as well as the seal.
    for (const Bytes &v : {Bytes{0x00}, Bytes{0x01}, Bytes(N.begin(), N.end()), Bytes{0x80}}) {
        EXPECT_FALSE(openNewVerifier(sealNewVerifier(v, key), key).verifier) << spacedHex(v);
    }
    EXPECT_TRUE(openNewVerifier(sealNewVerifier(Bytes{0x02}, key), key).verifier);
}

TEST(FrontEndCodes, RecoveryKeyIsPbkdf2OverSha512)
{
    // RFC 6070-style vector for PBKDF2-HMAC-SHA512 ("password", "salt", 1).
    Bytes k = deriveRecoveryKey("password", view("salt"), 1, 16);
    EXPECT_EQ(spacedHex(k), "86 7F 70 CF 1A DE 02 CF F3 75 25 99 A3 A5 3D C4");
    EXPECT_EQ(deriveRecoveryKey("password", view("salt"), 0, 16), k);  // 0 counts as 1
}

TEST(FrontEndKnobs, SettingsAreCheckedAndScopedByOperation)
{
    Knobs k;
    std::string why;
    // Spaces around '=' are accepted. An unscoped setting applies to every operation and an
    // operation-scoped one overrides it for that operation only: auth reads 201, deletecode falls
    // back to 503, and an unset name returns the caller's default 5.
    EXPECT_TRUE(k.set("status=503", &why)) << why;
    EXPECT_TRUE(k.set("auth.status = 201", &why)) << why;
    EXPECT_TRUE(k.set("changepassword.steps=key-auth,code,new-code", &why)) << why;
    EXPECT_EQ(k.number("auth", "status", 0), 201);
    EXPECT_EQ(k.number("deletecode", "status", 0), 503);
    EXPECT_EQ(k.number("", "max-failures", 5), 5);

    // Rejected: an unknown name, status 99, a non-number, an unknown scope, an unknown fault, an
    // unknown step, ping 0, a non-boolean switch, and a line without '='.
    for (const char *bad : {"nosuch=1", "status=99", "status=abc", "shop.status=200", "fault=meltdown",
                            "steps=key-auth,fly", "ping=0", "http-continue=maybe", "text"}) {
        // A fresh Knobs for each input, so one rejection cannot carry state into the next check.
        EXPECT_FALSE(Knobs().set(bad, &why)) << bad;
    }

    Knobs script;
    // Comment lines and blank lines are skipped by load.
    EXPECT_TRUE(script.load("# comment\n\nstatus=500\nfault=drop\n", &why)) << why;
    // The script's unscoped 500 wins over k's unscoped 503, yet k's auth-scoped 201 still beats it
    // for auth: scope ranks above layer.
    Knobs merged = script.over(k);
    EXPECT_EQ(merged.number("deletecode", "status", 0), 500);
    EXPECT_EQ(merged.number("auth", "status", 0), 201);
    EXPECT_EQ(merged.text("", "fault", "none"), "drop");
    EXPECT_FALSE(Knobs().load("status=200\nbogus\n", &why));
    EXPECT_NE(why.find("line 2"), std::string::npos);
}

}  // namespace
}  // namespace vadidi::test
