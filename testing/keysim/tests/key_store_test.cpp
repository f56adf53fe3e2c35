// The key store: placing, naming, finding, deleting, exporting keys, random
// bytes and the blob.
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "keysim/rsa_key.h"
#include "keysim/wrap.h"
#include "support.h"

namespace keysim::test {
namespace {

// Fixture for the key-store commands (class 00, INS F0, with P1 picking the operation), with the
// application selected for each test.
class KeysimKeyStore : public KeyTest {
protected:
    void SetUp() override { selectApp(); }
    // The list reply is 4 bytes: a big-endian count, which must be 16 (the number of slots), then
    // a 2-byte occupancy map.
    Bytes listMap()
    {
        Response r = send("00F03000");
        EXPECT_EQ(r.sw, 0x9000);
        EXPECT_EQ(r.data.size(), 4u);
        EXPECT_EQ(be16(r.data.data()), 16) << "the count is the number of slots";
        return Bytes(r.data.begin() + 2, r.data.end());
    }
    // Slot info uses P1 0x35 with P2 the slot. A good reply is the type, the 16-bit size in bits
    // and a 20-byte name.
    Response info(int slot)
    {
        Bytes apdu = hx("00F03500");
        apdu[3] = static_cast<std::uint8_t>(slot);
        return send(apdu);
    }
    // Builds the header, then an Lc byte with the body size, then the body. Bodies over 255 bytes
    // would get a wrong Lc, since the size is cut to 8 bits.
    Bytes apdu(const std::string &header, const Bytes &body)
    {
        Bytes a = hx(header);
        a.push_back(static_cast<std::uint8_t>(body.size()));
        append(a, body);
        return a;
    }
};

TEST_F(KeysimKeyStore, ListIsAnOccupancyMapOfTheSixteenSlots)
{
    EXPECT_EQ(listMap(), hx("0000"));
    // Generate uses P1 0x31 with P2 the slot; the data is the type followed by a 16-bit size in
    // bits, here 0x0080 = 128.
    EXPECT_EQ(send("00F0310003010080").sw, 0x9000);  // slot 0
    EXPECT_EQ(send("00F0310903030080").sw, 0x9000);  // slot 9, type 3
    EXPECT_EQ(send("00F0310F03010080").sw, 0x9000);  // slot 15
    // The first map byte covers slots 0–7 and the second covers slots 8–15, with the lowest slot
    // in the lowest bit. Slot 0 gives 0x01, and slots 9 and 15 give 0x02 | 0x80 = 0x82.
    EXPECT_EQ(listMap(), hx("0182"));
}

TEST_F(KeysimKeyStore, SlotAnyTakesTheFirstFreeSlotUntilTheKeyIsFull)
{
    EXPECT_EQ(send("00F0310003010080").sw, 0x9000);
    for (int expected = 1; expected < 16; ++expected) {
        // P2 0xFF asks for any slot, and the reply is the slot chosen. Slots are handed out
        // counting up from 1 because slot 0 is taken.
        Response r = send("00F031FF03010080");
        ASSERT_EQ(r.sw, 0x9000);
        ASSERT_EQ(r.data, Bytes{static_cast<std::uint8_t>(expected)});
    }
    EXPECT_EQ(listMap(), hx("FFFF"));
    // With all 16 slots used, both generate and import (P1 0x36) answer 0x6A84.
    EXPECT_EQ(send("00F031FF03010080").sw, 0x6A84);
    EXPECT_EQ(send(apdu("00F036FF", hx("0100800102030405060708090A0B0C0D0E0F10"))).sw, 0x6A84);
    // A key placed in a named slot replaces what was there.
    EXPECT_EQ(send("00F0310503030080").sw, 0x9000);
    // The first byte of the info reply is the type, now 3.
    EXPECT_EQ(info(5).data[0], 3);
}

TEST_F(KeysimKeyStore, GeneratedKeyHasTypeSizeAndBlankName)
{
    ASSERT_EQ(send("00F03104040300C000").sw, 0x6700) << "generate carries exactly 3 bytes";
    // 0x00C0 = 192 bits, stored as a 24-byte value. The name starts as 20 zero bytes.
    ASSERT_EQ(send("00F03104030300C0").sw, 0x9000);
    Response r = info(4);
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data,
              hx("0300C0"
                 "0000000000000000000000000000000000000000"));
    EXPECT_EQ(engine_.card().slots[4].value.size(), 24u);
}

TEST_F(KeysimKeyStore, RefusedPlacements)
{
    EXPECT_EQ(send("00F0311003010080").sw, 0x6A86);  // slot 16
    EXPECT_EQ(send("00F0310003060080").sw, 0x6A80);  // RSA through generate
    EXPECT_EQ(send("00F0310003010081").sw, 0x6A80);  // not whole bytes
    EXPECT_EQ(send("00F0350A").sw, 0x6A82);          // empty slot
    // Info on slot 16 is out of range (0x6A86), which is not the same as an empty slot.
    EXPECT_EQ(send("00F03510").sw, 0x6A86);
    // Delete (0x34) and download (0x33) on an empty slot both answer 0x6A82.
    EXPECT_EQ(send("00F0340A").sw, 0x6A82);
    EXPECT_EQ(send("00F0330A").sw, 0x6A82);
    EXPECT_EQ(send(apdu("00F036FF", hx("060800AABB"))).sw, 0x6A80);  // not an RSA value
}

TEST_F(KeysimKeyStore, ImportNameFindAndDelete)
{
    Bytes value = hx("00112233445566778899AABBCCDDEEFF");
    // On a fresh key the import lands in slot 0.
    int slot = importKey(1, 128, value);
    ASSERT_EQ(slot, 0);
    Bytes name(20, 0x5A);
    // Naming uses P1 0x37 with P2 the slot and the name as data. Find uses P1 0x3A with the name
    // and answers with the slot number.
    EXPECT_EQ(send(apdu("00F03700", name)).sw, 0x9000);
    Response found = send(apdu("00F03A00", name));
    EXPECT_EQ(found.sw, 0x9000);
    EXPECT_EQ(found.data, Bytes{0});
    EXPECT_EQ(info(0).data, [&] {
        Bytes b = hx("010080");
        append(b, name);
        return b;
    }());

    // Names are matched exactly, only on slots that hold a key.
    EXPECT_EQ(send(apdu("00F03A00", Bytes(19, 0x5A))).sw, 0x6A82);
    EXPECT_EQ(send(apdu("00F03703", name)).sw, 0x9000);  // empty slot 3 gets the name too
    EXPECT_EQ(send(apdu("00F03A00", name)).data, Bytes{0});

    // An empty name is allowed and blanks nothing else.
    EXPECT_EQ(send("00F0370000").sw, 0x9000);
    EXPECT_EQ(info(0).data, hx("010080"));

    EXPECT_EQ(send("00F03400").sw, 0x9000);
    EXPECT_EQ(info(0).sw, 0x6A82);
    EXPECT_EQ(listMap(), hx("0000"));
    // Names are length-checked: 252 bytes answer 0x6700.
    EXPECT_EQ(send(apdu("00F03700", Bytes(252, 1))).sw, 0x6700);
}

TEST_F(KeysimKeyStore, FindByNameUsesFirstSlotAndAnswersNotFound)
{
    int a = importKey(1, 128, Bytes(16, 1));
    int b = importKey(1, 128, Bytes(16, 2));
    Bytes digest(20, 7);
    Bytes setA = apdu("00F03700", digest), setB = apdu("00F03700", digest);
    setA[3] = static_cast<std::uint8_t>(a);
    setB[3] = static_cast<std::uint8_t>(b);
    // b is named first and a second, so the answer reflects slot order and not naming order.
    send(setB);
    send(setA);
    EXPECT_EQ(send(apdu("00F03A00", digest)).data, Bytes{static_cast<std::uint8_t>(std::min(a, b))});
    EXPECT_EQ(send(apdu("00F03A00", Bytes(20, 8))).sw, 0x6A82);
    // Find takes only P2 00.
    EXPECT_EQ(send(apdu("00F03A01", digest)).sw, 0x6A86);
}

class KeysimRandomLengths : public KeysimKeyStore, public ::testing::WithParamInterface<int> {};

TEST_P(KeysimRandomLengths, ReturnsExactlyTheLengthAsked)
{
    // P1 0x40, with P2 the number of bytes asked for, from 0 to 255.
    Bytes a = hx("00F0400000");
    a[3] = static_cast<std::uint8_t>(GetParam());
    Response r1 = send(a), r2 = send(a);
    EXPECT_EQ(r1.sw, 0x9000);
    EXPECT_EQ(r1.data.size(), static_cast<std::size_t>(GetParam()));
    // Below 8 bytes two draws can match by chance, so only longer replies are compared.
    if (GetParam() >= 8) {
        EXPECT_NE(r1.data, r2.data);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, KeysimRandomLengths, ::testing::Values(0, 1, 15, 16, 92, 254, 255));

TEST_F(KeysimKeyStore, DownloadGivesAWrappedFormThatUploadTakesBack)
{
    Bytes value = hx("0123456789ABCDEFFEDCBA98765432100011223344556677");
    int slot = importKey(3, 192, value);
    Bytes dl = hx("00F03300");
    dl[3] = static_cast<std::uint8_t>(slot);
    Response wrapped = send(dl);
    ASSERT_EQ(wrapped.sw, 0x9000);
    // The 24-byte value comes back wrapped as 56 bytes.
    EXPECT_EQ(wrapped.data.size(), 56u);
    EXPECT_EQ(std::search(wrapped.data.begin(), wrapped.data.end(), value.begin(), value.end()), wrapped.data.end())
        << "the key value must not appear in the clear";

    // Upload (P1 0x32) into any slot restores the type, size and value exactly.
    Response up = send(apdu("00F032FF", wrapped.data));
    ASSERT_EQ(up.sw, 0x9000);
    ASSERT_EQ(up.data.size(), 1u);
    const CardState card = engine_.card();
    const KeySlot &k = card.slots[up.data[0]];
    EXPECT_EQ(k.type, 3);
    EXPECT_EQ(k.bits, 192);
    EXPECT_EQ(Bytes(k.value.begin(), k.value.end()), value);
}

TEST_F(KeysimKeyStore, UploadRefusesTamperedOrForeignWrappedKeys)
{
    int slot = importKey(1, 128, Bytes(16, 0x42));
    Bytes dl = hx("00F03300");
    dl[3] = static_cast<std::uint8_t>(slot);
    Bytes wrapped = send(dl).data;
    // A byte near the start, byte 10, a middle byte and the last byte are each flipped once, and
    // every change must be refused.
    for (std::size_t i : {std::size_t{3}, std::size_t{10}, wrapped.size() / 2, wrapped.size() - 1}) {
        Bytes bad = wrapped;
        bad[i] ^= 0x01;
        EXPECT_EQ(send(apdu("00F032FF", bad)).sw, 0x6A80) << "flipped byte " << i;
    }
    CardState other = newCard({});
    // A key wrapped for another card, with the same type, size and value, is refused too.
    Bytes foreign = wrapKey(other, 1, 128, Bytes(16, 0x42));
    EXPECT_EQ(send(apdu("00F032FF", foreign)).sw, 0x6A80);
    // A 20-byte cut of a good wrapped key is also refused.
    EXPECT_EQ(send(apdu("00F032FF", Bytes(wrapped.begin(), wrapped.begin() + 20))).sw, 0x6A80);
}

TEST_F(KeysimKeyStore, BlobIsCreatedWrittenAndReadInPieces)
{
    EXPECT_EQ(send("00B00000").sw, 0x6A82);
    // Create uses INS D0 with the size in P1P2: 0x0258 = 600.
    EXPECT_EQ(send("00D00258").sw, 0x9000);  // 600 bytes
    EXPECT_EQ(send("00D00258").sw, 0x9302) << "a second create needs an erase first";
    Bytes content(600);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t off = 0; off < 600; off += 250) {
        std::size_t n = std::min<std::size_t>(250, 600 - off);
        // Write uses INS D6 with the offset in P1P2 and up to 250 data bytes.
        Bytes w{0x00, 0xD6, static_cast<std::uint8_t>(off >> 8), static_cast<std::uint8_t>(off),
                static_cast<std::uint8_t>(n)};
        w.insert(w.end(), content.begin() + static_cast<std::ptrdiff_t>(off),
                 content.begin() + static_cast<std::ptrdiff_t>(off + n));
        ASSERT_EQ(send(w).sw, 0x9000);
    }
    Bytes read;
    std::vector<std::size_t> pieces;
    for (std::size_t off = 0;; off += 256) {
        // Read uses INS B0 with the offset in P1P2, and each reply gives at most 256 bytes. A
        // shorter piece marks the end; a read exactly at the end gives 0 bytes, which also ends
        // the loop.
        Response r = send(Bytes{0x00, 0xB0, static_cast<std::uint8_t>(off >> 8), static_cast<std::uint8_t>(off)});
        ASSERT_EQ(r.sw, 0x9000);
        pieces.push_back(r.data.size());
        append(read, r.data);
        if (r.data.size() != 256)
            break;
    }
    // 600 = 256 + 256 + 88.
    EXPECT_EQ(pieces, (std::vector<std::size_t>{256, 256, 88}));
    EXPECT_EQ(read, content);

    // A write at offset 600 and a read at 601 both lie past the end (0x6B00).
    EXPECT_EQ(send("00D6025801AA").sw, 0x6B00);  // past the end
    EXPECT_EQ(send("00B00259").sw, 0x6B00);
    EXPECT_EQ(send("00B00258").data.size(), 0u);  // at the end: nothing
    // Creating 0x2001 bytes is refused with 0x9302 while the blob still exists. After the erase
    // below, the same size is refused as too large.
    EXPECT_EQ(send("00D02001").sw, 0x9302);
    // INS 00 is unknown, so only INS 0E erases.
    EXPECT_EQ(send("00000E0000").sw, 0x6D00);
    EXPECT_EQ(send("000E0000").sw, 0x9000);
    EXPECT_EQ(send("000E0000").sw, 0x9000) << "erasing nothing is fine";
    EXPECT_EQ(send("00D02001").sw, 0x6A84) << "larger than the key holds";
}

TEST_F(KeysimKeyStore, LargeKeysTravelThroughTheBlob)
{
    // An RSA pair generated on the key: the public key lands in the blob.
    Response gen = send("00F050FF03020400");  // 1024 bits
    ASSERT_EQ(gen.sw, 0x9000);
    ASSERT_EQ(gen.data.size(), 1u);
    int slot = gen.data[0];
    Bytes slotInfo = info(slot).data;
    ASSERT_GE(slotInfo.size(), 3u);
    // The slot holds type 06 and 0x0400 = 1024 bits.
    EXPECT_EQ(Bytes(slotInfo.begin(), slotInfo.begin() + 3), hx("060400"));
    ASSERT_TRUE(engine_.card().blob.has_value());
    std::uint16_t bits = 0;
    ASSERT_TRUE(parsePublicKeyBlob(*engine_.card().blob, &bits));
    EXPECT_EQ(bits, 1024);

    // Copying the key out refuses while the blob is in use, then works.
    Bytes copy = hx("00F05200");
    copy[3] = static_cast<std::uint8_t>(slot);
    EXPECT_EQ(send(copy).sw, 0x9302);
    ASSERT_EQ(send("000E0000").sw, 0x9000);
    ASSERT_EQ(send(copy).sw, 0x9000);
    SecureBytes wrapped = *engine_.card().blob;

    // Deleting the key and loading the blob puts the same key back.
    Bytes del = hx("00F03400");
    del[3] = static_cast<std::uint8_t>(slot);
    ASSERT_EQ(send(del).sw, 0x9000);
    // Load (P1 0x51) takes the wrapped key from the blob into any free slot.
    Response load = send("00F051FF");
    ASSERT_EQ(load.sw, 0x9000);
    const CardState card = engine_.card();
    const KeySlot &k = card.slots[load.data[0]];
    EXPECT_EQ(k.type, 6);
    EXPECT_EQ(k.bits, 1024);
    // Unwrapping the saved blob on its own gives the same value the loaded slot holds.
    auto back = unwrapKey(engine_.card(), wrapped);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, k.value);
}

TEST_F(KeysimKeyStore, RsaPairParametersAreChecked)
{
    EXPECT_EQ(send("00F050FF03010400").sw, 0x6A80);  // not key-pair type 2
    EXPECT_EQ(send("00F050FF030201F8").sw, 0x6A80);  // 504 bits
    EXPECT_EQ(send("00F050FF03021000").sw, 0x6A80);  // 4096 bits
    // With no data at all, generate is a length error.
    EXPECT_EQ(send("00F05011").sw, 0x6700);
}

TEST_F(KeysimKeyStore, CrtBlobLoadsTheKeyItDescribes)
{
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction key;
    key.Initialize(rng, 1024, CryptoPP::Integer(65537));
    Bytes blob = makeCrtBlob(6, 1024, key);
    // At 333 bytes the blob is more than one Lc byte can carry, so it is created with its full
    // size and then written in pieces of 250 and 83.
    ASSERT_EQ(blob.size(), 5 * 64 + 13u);
    ASSERT_EQ(
        send(Bytes{0x00, 0xD0, static_cast<std::uint8_t>(blob.size() >> 8), static_cast<std::uint8_t>(blob.size())}).sw,
        0x9000);
    for (std::size_t off = 0; off < blob.size(); off += 250) {
        std::size_t n = std::min<std::size_t>(250, blob.size() - off);
        Bytes w{0x00, 0xD6, static_cast<std::uint8_t>(off >> 8), static_cast<std::uint8_t>(off),
                static_cast<std::uint8_t>(n)};
        w.insert(w.end(), blob.begin() + static_cast<std::ptrdiff_t>(off),
                 blob.begin() + static_cast<std::ptrdiff_t>(off + n));
        ASSERT_EQ(send(w).sw, 0x9000);
    }
    // P1 0x53 loads the key described by the blob into slot 7.
    Response r = send("00F05307");
    ASSERT_EQ(r.sw, 0x9000);
    auto stored = decodeRsaValue(engine_.card().slots[7].value);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->GetModulus(), key.GetModulus());
    EXPECT_EQ(stored->GetPublicExponent(), CryptoPP::Integer(65537)) << "e is recovered from dP and dQ";
    // Only d modulo p−1 is compared. A private exponent rebuilt from the blob need not equal
    // Crypto++'s d, but it must agree with dP.
    EXPECT_EQ(stored->GetPrivateExponent() % (key.GetPrime1() - 1), key.GetModPrime1PrivateExponent());
}

TEST_F(KeysimKeyStore, CrtBlobWithWrongSizeOrBrokenComponentsIsRefused)
{
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction key;
    key.Initialize(rng, 512, CryptoPP::Integer(65537));
    // Each load starts from an erased blob, writes the whole blob in one piece and answers with
    // the status of a load into any slot.
    auto load = [&](const Bytes &blob) {
        send("000E0000");
        send(Bytes{0x00, 0xD0, static_cast<std::uint8_t>(blob.size() >> 8), static_cast<std::uint8_t>(blob.size())});
        Bytes w{0x00, 0xD6, 0x00, 0x00, static_cast<std::uint8_t>(blob.size())};
        append(w, blob);
        EXPECT_EQ(send(w).sw, 0x9000);
        return send("00F053FF").sw;
    };
    EXPECT_EQ(load(makeCrtBlob(6, 512, key)), 0x9000);
    EXPECT_EQ(load(makeCrtBlob(6, 1024, key)), 0x6A80) << "bits must match the modulus";
    EXPECT_EQ(load(makeCrtBlob(1, 512, key)), 0x6A80) << "type must be the RSA CRT type";
    Bytes broken = makeCrtBlob(6, 512, key);
    broken[10] ^= 0x40;  // inside p
    EXPECT_EQ(load(broken), 0x6A80);
    Bytes cut = makeCrtBlob(6, 512, key);
    cut.resize(cut.size() - 5);
    EXPECT_EQ(load(cut), 0x6A80);
    // After the final erase, the load finds no blob.
    send("000E0000");
    EXPECT_EQ(send("00F053FF").sw, 0x6A82) << "no blob";
}

}  // namespace
}  // namespace keysim::test
