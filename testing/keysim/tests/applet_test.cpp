// The key's side of the front-end conversation: identity, mutual
// authentication, the authenticated ticket, identity transfer and recovery.
#include <cryptopp/sha.h>

#include "keysim/applet.h"
#include "support.h"

namespace keysim::test {
namespace {

using namespace keysim::applet;

// Every test begins with the application selected; tests that build a second Engine select it on
// that engine themselves.
class KeysimApplet : public KeyTest {
protected:
    void SetUp() override { selectApp(); }

    // Runs INTERNAL then EXTERNAL AUTHENTICATE as the front end would, with
    // the key's auth key derived from the issuer secret and its serial.
    std::uint16_t authenticate(Engine &engine, bool correct = true)
    {
        // The host challenge is fixed and only the key's challenge varies, so the expected key
        // cryptogram is computed from the reply rather than written out.
        Challenge hc{1, 2, 3, 4, 5, 6, 7, 8};
        // P1 02 is INTERNAL AUTHENTICATE, and Lc 08 matches the eight challenge bytes appended
        // next.
        Bytes apdu = hx("80D8020008");
        apdu.insert(apdu.end(), hc.begin(), hc.end());
        Response r = engine.transmit(apdu);
        EXPECT_EQ(r.sw, 0x9000);
        // A good reply is 28 bytes: the key's 8-byte challenge followed by its 20-byte cryptogram.
        // Returning early on any other size keeps the copies below from reading past a short
        // reply.
        EXPECT_EQ(r.data.size(), 28u);
        if (r.data.size() != 28)
            return r.sw;
        Challenge kc{};
        std::copy(r.data.begin(), r.data.begin() + 8, kc.begin());
        CardState card = engine.card();
        SecureBytes authKey = deriveAuthKey(card.issuerSecret, card.serial);
        // The key's stored ticket goes into its cryptogram, so the expectation reads the ticket
        // back from the card state. A missing ticket counts as an empty one.
        Cryptogram expect = keyCryptogram(authKey, hc, kc, card.serial, card.ticket.value_or(""));
        EXPECT_EQ(Bytes(r.data.begin() + 8, r.data.end()), Bytes(expect.begin(), expect.end()))
            << "the key proves itself with the auth key the front end derives";
        Cryptogram host = hostCryptogram(authKey, kc, hc);
        // Flipping one bit keeps the length right, so a refusal comes from the value check and not
        // from a format check.
        if (!correct)
            host[0] ^= 1;
        // P1 03 is EXTERNAL AUTHENTICATE, and Lc 0x14 is the 20 bytes of the host cryptogram.
        Bytes ext = hx("80D8030014");
        ext.insert(ext.end(), host.begin(), host.end());
        return engine.transmit(ext).sw;
    }
    // Runs the same exchange against the fixture's own engine.
    std::uint16_t authenticate(bool correct = true) { return authenticate(engine_, correct); }
};

TEST_F(KeysimApplet, IdentityNamesSerialVersionAndState)
{
    Response r = send("80D80100");
    ASSERT_EQ(r.sw, 0x9000);
    Bytes expected = engine_.card().serial;
    // The identity reply is the serial followed by three bytes. The last of them becomes 1 once a
    // recovery key is set, as RecoveryKeyIsSetAndVerified checks.
    append(expected, hx("010100"));
    EXPECT_EQ(r.data, expected);
}

TEST_F(KeysimApplet, MutualAuthenticationOpensTheSession)
{
    // 80D83000 with no data serves as the probe for a privileged command throughout these tests.
    EXPECT_EQ(send("80D83000").sw, 0x6982) << "privileged before authentication";
    EXPECT_EQ(authenticate(), 0x9000);
    EXPECT_EQ(send("80D83000").sw, 0x9000);
}

TEST_F(KeysimApplet, WrongHostCryptogramIsRefusedAndTheChallengeIsSpent)
{
    EXPECT_EQ(authenticate(false), 0x6982);
    EXPECT_EQ(send("80D83000").sw, 0x6982);
    Bytes ext = hx("80D8030014");
    ext.resize(ext.size() + 20, 0);
    EXPECT_EQ(send(ext).sw, 0x6985) << "no challenge left to answer";
    // An INTERNAL AUTHENTICATE that carries 4 challenge bytes instead of 8 is a wrong length.
    EXPECT_EQ(send("80D8020004AABBCCDD").sw, 0x6700);
}

TEST_F(KeysimApplet, SessionEndsWithSelectOrReset)
{
    ASSERT_EQ(authenticate(), 0x9000);
    // A new SELECT ends the session. A reset ends it too, and after a reset the application must
    // be selected again.
    selectApp();
    EXPECT_EQ(send("80D83000").sw, 0x6982);
    ASSERT_EQ(authenticate(), 0x9000);
    engine_.reset();
    selectApp();
    EXPECT_EQ(send("80D83000").sw, 0x6982);
}

TEST_F(KeysimApplet, KeyCryptogramBindsTheTicketTheKeyHolds)
{
    // The class 00 ticket write needs no session. The authentication below passes only because the
    // helper folds this stored ticket into the expected key cryptogram.
    ASSERT_EQ(send("00DA010106736572766963").sw, 0x9000);  // "servic"
    EXPECT_EQ(authenticate(), 0x9000);                     // checks the binding with the stored ticket
}

TEST_F(KeysimApplet, FrontEndWritesTheAuthenticatedTicket)
{
    std::string fresh = "shop:1234:authenticated";
    // This is the class 80 ticket write, refused with 0x6982 until mutual authentication opens a
    // session.
    Bytes write = hx("80DA0101");
    write.push_back(static_cast<std::uint8_t>(fresh.size()));
    append(write, view(fresh));
    EXPECT_EQ(send(write).sw, 0x6982);
    ASSERT_EQ(authenticate(), 0x9000);
    EXPECT_EQ(send(write).sw, 0x9000);
    Response got = send("00DC0000");
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), fresh);
    Bytes viaP2 = write;
    // Byte 2 is P1. With 02 instead of 01 the class 80 write answers 0x6A86, although the class 00
    // write with P1 02 is accepted in key_application_test.
    viaP2[2] = 0x02;
    EXPECT_EQ(send(viaP2).sw, 0x6A86);
}

TEST_F(KeysimApplet, PersonaliseAndBlank)
{
    ASSERT_EQ(authenticate(), 0x9000);
    // 80D83100 blanks the key; on a blank key the plain ticket write answers 0x9F05.
    ASSERT_EQ(send("80D83100").sw, 0x9000);
    CardState c = engine_.card();
    EXPECT_FALSE(c.personalised);
    EXPECT_EQ(send("00DA010103414243").sw, 0x9F05);
    // The privileged probe with one data byte personalises the key and stores that byte, 7, as the
    // keyset version.
    EXPECT_EQ(send("80D830000107").sw, 0x9000);
    EXPECT_TRUE(engine_.card().personalised);
    EXPECT_EQ(engine_.card().keysetVersion, 7);
    EXPECT_EQ(send("00DA010103414243").sw, 0x9000);
}

TEST_F(KeysimApplet, BlankErasesTicketKeysAndBlob)
{
    // Fills each thing blanking must erase: a key (slot 0 on a fresh key), a 16-byte blob (P1P2
    // 0x0010) and a ticket.
    importKey(1, 128, Bytes(16, 1));
    ASSERT_EQ(send("00D00010").sw, 0x9000);
    ASSERT_EQ(send("00DA010103414243").sw, 0x9000);
    ASSERT_EQ(authenticate(), 0x9000);
    ASSERT_EQ(send("80D83100").sw, 0x9000);
    CardState c = engine_.card();
    EXPECT_FALSE(c.ticket.has_value());
    EXPECT_FALSE(c.blob.has_value());
    EXPECT_FALSE(c.slots[0].used);
}

TEST_F(KeysimApplet, IdentityMovesToAReplacementKey)
{
    // Old key: export (kept by the host as a saved card reply).
    ASSERT_EQ(authenticate(), 0x9000);
    // 80D82100 is the plain export, and its reply has the fixed transfer length.
    Response exported = send("80D82100");
    ASSERT_EQ(exported.sw, 0x9000);
    ASSERT_EQ(exported.data.size(), kTransferBlobLength);
    const Bytes oldSerial = engine_.card().serial;

    // New key of the same issuer: the front end's APDU, then the saved length
    // byte and the saved reply.
    Engine fresh(EngineConfig{}, newCard({}));
    // A new Engine starts unselected, so it gets the SELECT explicitly. Its serial differs, so the
    // import visibly changes it.
    ASSERT_EQ(fresh.transmit(hx("00A404000AA0000004910000000101")).sw, 0x9000);
    ASSERT_NE(fresh.card().serial, oldSerial);
    ASSERT_EQ(authenticate(fresh), 0x9000);
    // Lc 0x33 is 51: one length byte (0x32, which is 50) plus the 50-byte blob.
    Bytes import = hx("80D8220033");
    import.push_back(static_cast<std::uint8_t>(exported.data.size()));
    append(import, exported.data);
    ASSERT_EQ(fresh.transmit(import).sw, 0x9000);
    EXPECT_EQ(fresh.card().serial, oldSerial);
    EXPECT_EQ(fresh.transmit(hx("80D83000")).sw, 0x6982) << "the session ends with the identity change";
    EXPECT_EQ(authenticate(fresh), 0x9000) << "the new key now answers as the old one";
    EXPECT_TRUE(engine_.card().personalised) << "plain export leaves the old key as it was";
}

TEST_F(KeysimApplet, ExportAndBlankLeavesTheOldKeyBlank)
{
    ASSERT_EQ(authenticate(), 0x9000);
    // 80D82400 exports and blanks in one step; the blanked key then refuses another plain export
    // with 0x6982.
    Response exported = send("80D82400");
    ASSERT_EQ(exported.sw, 0x9000);
    EXPECT_FALSE(engine_.card().personalised);
    EXPECT_EQ(send("80D82100").sw, 0x6982);
}

TEST_F(KeysimApplet, ImportRefusesForgedBlobsWrongLengthsAndRefusal)
{
    ASSERT_EQ(authenticate(), 0x9000);
    Bytes blob = send("80D82100").data;
    Bytes serial = engine_.card().serial;
    Engine other(EngineConfig{}, newCard({}));
    other.transmit(hx("00A404000AA0000004910000000101"));
    ASSERT_EQ(authenticate(other), 0x9000);
    // Builds an import whose Lc always equals the blob size plus the length byte. When lengthByte
    // is given, the declared blob length disagrees with what follows.
    auto import = [&](const Bytes &b, std::uint8_t p1 = 0x22, int lengthByte = -1) {
        Bytes a{0x80,
                0xD8,
                p1,
                0x00,
                static_cast<std::uint8_t>(b.size() + 1),
                static_cast<std::uint8_t>(lengthByte < 0 ? b.size() : lengthByte)};
        append(a, b);
        return other.transmit(a).sw;
    };
    Bytes forged = blob;
    // One flipped bit inside the blob is caught as bad data, 0x6A80.
    forged[20] ^= 1;
    EXPECT_EQ(import(forged), 0x6A80);
    // A declared length of 49 with 50 bytes following is a length error, 0x6700.
    EXPECT_EQ(import(blob, 0x22, 49), 0x6700);
    // A 49-byte blob with a matching length byte is well formed but is not a valid transfer blob,
    // so it answers 0x6A80.
    EXPECT_EQ(import(Bytes(blob.begin(), blob.end() - 1)), 0x6A80);
    ASSERT_EQ(other.control("set confirm-refuse on"), "ok");
    // P1 0x25 is the import that asks for confirmation. A refusal answers 0x91FF and leaves the
    // serial as it was.
    EXPECT_EQ(import(blob, 0x25), 0x91FF);
    EXPECT_NE(other.card().serial, serial);
    ASSERT_EQ(other.control("set confirm-refuse off"), "ok");
    ASSERT_EQ(other.control("set confirm-delay 30"), "ok");
    // With refusal off the confirmed import goes through, and the 30 ms confirmation delay comes
    // back in the reply's delay field.
    Bytes a{0x80, 0xD8, 0x25, 0x00, 0x33, 0x32};
    append(a, blob);
    Response r = other.transmit(a);
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.delay.count(), 30);
    EXPECT_EQ(other.card().serial, serial);

    // A key of another issuer cannot read the blob.
    NewCardOptions foreignIssuer;
    // A different issuer secret gives a key that rejects the same untouched blob with 0x6A80, the
    // same answer as for a forged one.
    foreignIssuer.issuerSecret = secure(hx("0102030405"));
    Engine foreign(EngineConfig{}, newCard(foreignIssuer));
    foreign.transmit(hx("00A404000AA0000004910000000101"));
    ASSERT_EQ(authenticate(foreign), 0x9000);
    Bytes f{0x80, 0xD8, 0x22, 0x00, 0x33, 0x32};
    append(f, blob);
    EXPECT_EQ(foreign.transmit(f).sw, 0x6A80);
}

TEST_F(KeysimApplet, RecoveryKeyIsSetAndVerified)
{
    Bytes key(64, 0x3C);
    // The set command uses P2 01 and Lc 0x40 for the 64 key bytes; verify is the same APDU with P2
    // 02.
    Bytes set = hx("80D8110140");
    append(set, key);
    Bytes verify = set;
    verify[3] = 0x02;
    EXPECT_EQ(send(set).sw, 0x6982);
    ASSERT_EQ(authenticate(), 0x9000);
    EXPECT_EQ(send(verify).sw, 0x6985) << "nothing set yet";
    EXPECT_EQ(send(set).sw, 0x9000);
    EXPECT_EQ(send("80D80100").data.back(), 1);
    EXPECT_EQ(send(verify).sw, 0x9000);
    // One wrong byte makes verification fail with 0x6982.
    verify.back() ^= 0xFF;
    EXPECT_EQ(send(verify).sw, 0x6982);
    // P2 03 with no data fails the length check (0x6700). With one data byte, P2 03 itself is
    // refused (0x6A86).
    EXPECT_EQ(send("80D8110300").sw, 0x6700);
    EXPECT_EQ(send("80D811030101").sw, 0x6A86);
}

}  // namespace
}  // namespace keysim::test
