/*
 * Implements the applet commands: identity readout, a challenge–response login, personalisation,
 * blanking, identity export and import, and a recovery-secret check. Engine::applet dispatches on
 * P1 and shares the Session with the rest of the engine. Internal authenticate stores both
 * challenges, and external authenticate consumes them and sets the authenticated flag that the
 * protected commands and writeTicket test. Cryptograms are truncated HMAC-SHA1 values. Transfer
 * blobs are triple-DES CBC plus a truncated HMAC-SHA1, under keys derived from the issuer secret.
 */
#include "keysim/applet.h"

#include <cryptopp/des.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include "engine_session.h"

namespace keysim {

namespace applet {

namespace {
template <typename Hash> SecureBytes hmac(ByteView key, std::initializer_list<ByteView> parts)
{
    CryptoPP::HMAC<Hash> mac(key.data(), key.size());
    for (ByteView p : parts)
        mac.Update(p.data(), p.size());
    SecureBytes out(mac.DigestSize());
    mac.Final(out.data());
    return out;
}

// Keeps the leading kCryptogramLength bytes, so the digest must be at least that long.
Cryptogram toCryptogram(const SecureBytes &digest)
{
    Cryptogram out{};
    std::copy(digest.begin(), digest.begin() + kCryptogramLength, out.begin());
    return out;
}
}  // namespace

Cryptogram keyCryptogram(ByteView authKey, const Challenge &hostChallenge, const Challenge &keyChallenge,
                         ByteView serial, std::string_view ticket)
{
    // The ticket enters the MAC only as its SHA-1 digest. A card with no ticket is passed an empty
    // string, so it yields the same cryptogram as one with an empty ticket.
    std::uint8_t ticketDigest[CryptoPP::SHA1::DIGESTSIZE];
    CryptoPP::SHA1().CalculateDigest(ticketDigest, reinterpret_cast<const CryptoPP::byte *>(ticket.data()),
                                     ticket.size());
    return toCryptogram(hmac<CryptoPP::SHA1>(
        authKey, {view("key"), hostChallenge, keyChallenge, serial, ByteView(ticketDigest, sizeof ticketDigest)}));
}

Cryptogram hostCryptogram(ByteView authKey, const Challenge &keyChallenge, const Challenge &hostChallenge)
{
    return toCryptogram(hmac<CryptoPP::SHA1>(authKey, {view("host"), keyChallenge, hostChallenge}));
}

TransferKeys transferKeys(ByteView issuerSecret)
{
    TransferKeys keys;
    // Both transfer keys are HMAC-SHA256 of the issuer secret over fixed labels. The 32-byte
    // output is cut to 24 bytes for three-key triple DES, while the MAC key keeps all 32. Cards
    // with the same issuer secret therefore share transfer keys, so one can import another's
    // export.
    keys.encryption = hmac<CryptoPP::SHA256>(issuerSecret, {view("Vexlor-transfer-enc")});
    keys.encryption.resize(24);
    keys.mac = hmac<CryptoPP::SHA256>(issuerSecret, {view("Vexlor-transfer-mac")});
    return keys;
}

}  // namespace applet

namespace {

constexpr std::size_t kTransferPlain = kSerialLength + 20 + 1 + 1;  // 30, padded to 32
constexpr std::size_t kTransferMac = 10;

// Builds the blob as an 8-byte random IV, then the 32-byte CBC ciphertext of serial, auth key,
// keyset version and personalised flag, then the first 10 bytes of HMAC-SHA1 over IV and
// ciphertext. That makes 50 bytes in all.
Bytes exportIdentity(const CardState &card, CryptoPP::RandomNumberGenerator &rng)
{
    applet::TransferKeys keys = applet::transferKeys(card.issuerSecret);
    SecureBytes plain;
    append(plain, card.serial);
    append(plain, card.authKey);
    plain.push_back(card.keysetVersion);
    plain.push_back(card.personalised ? 1 : 0);
    // The plaintext is 30 bytes, so PKCS #7 adds two bytes of value 2; importIdentity checks
    // exactly these two bytes.
    plain.insert(plain.end(), 2, 2);  // PKCS #7 padding to 32 bytes
    Bytes out(8);
    rng.GenerateBlock(out.data(), 8);
    CryptoPP::CBC_Mode<CryptoPP::DES_EDE3>::Encryption enc(keys.encryption.data(), keys.encryption.size(), out.data());
    out.resize(8 + plain.size());
    enc.ProcessData(out.data() + 8, plain.data(), plain.size());
    CryptoPP::HMAC<CryptoPP::SHA1> mac(keys.mac.data(), keys.mac.size());
    mac.Update(out.data(), out.size());
    std::uint8_t tag[CryptoPP::SHA1::DIGESTSIZE];
    mac.Final(tag);
    out.insert(out.end(), tag, tag + kTransferMac);
    return out;
}

// Takes over the identity in an exported blob; false when it is not one.
bool importIdentity(CardState &card, ByteView blob)
{
    if (blob.size() != applet::kTransferBlobLength)
        return false;
    applet::TransferKeys keys = applet::transferKeys(card.issuerSecret);
    CryptoPP::HMAC<CryptoPP::SHA1> mac(keys.mac.data(), keys.mac.size());
    // The tag covers everything but the trailing 10 bytes and is checked before anything is
    // decrypted; a blob from a different issuer secret fails here.
    mac.Update(blob.data(), blob.size() - kTransferMac);
    std::uint8_t tag[CryptoPP::SHA1::DIGESTSIZE];
    mac.Final(tag);
    if (!CryptoPP::VerifyBufsEqual(tag, blob.data() + blob.size() - kTransferMac, kTransferMac))
        return false;
    SecureBytes plain(32);
    // The blob's first 8 bytes serve as the CBC IV.
    CryptoPP::CBC_Mode<CryptoPP::DES_EDE3>::Decryption dec(keys.encryption.data(), keys.encryption.size(), blob.data());
    dec.ProcessData(plain.data(), blob.data() + 8, plain.size());
    if (plain[30] != 2 || plain[31] != 2)
        return false;
    card.serial.assign(plain.begin(), plain.begin() + kSerialLength);
    card.authKey.assign(plain.begin() + kSerialLength, plain.begin() + kSerialLength + 20);
    card.keysetVersion = plain[kSerialLength + 20];
    card.personalised = plain[kSerialLength + 21] != 0;
    static_assert(kTransferPlain + 2 == 32);
    return true;
}

}  // namespace

Response Engine::applet(const Command &c)
{
    Session &s = *session_;
    using namespace applet;
    auto needAuth = [&] { return !s.authenticated; };
    switch (c.p1) {
    case kGetIdentity: {
        Response r;
        // The reply is the serial, then the keyset version, then 1/0 flags for personalised and
        // for a stored recovery digest.
        r.data = card_.serial;
        r.data.push_back(card_.keysetVersion);
        r.data.push_back(card_.personalised ? 1 : 0);
        r.data.push_back(card_.recoveryDigest.empty() ? 0 : 1);
        return r;
    }

    case kInternalAuthenticate: {
        if (c.data.size() != kChallengeLength)
            return Response::status(sw::kWrongLength);
        Challenge hc{}, kc{};
        std::copy(c.data.begin(), c.data.end(), hc.begin());
        // Each internal authenticate draws a fresh key challenge and drops any earlier login. The
        // reply is the key challenge followed by the key cryptogram.
        rng_.GenerateBlock(kc.data(), kc.size());
        s.hostChallenge = hc;
        s.keyChallenge = kc;
        s.authenticated = false;
        Cryptogram m = keyCryptogram(card_.authKey, hc, kc, card_.serial, card_.ticket.value_or(""));
        Response r;
        r.data.assign(kc.begin(), kc.end());
        r.data.insert(r.data.end(), m.begin(), m.end());
        return r;
    }

    case kExternalAuthenticate: {
        if (c.data.size() != kCryptogramLength)
            return Response::status(sw::kWrongLength);
        // External authenticate is only accepted after an internal authenticate whose challenges
        // are still stored.
        if (!s.keyChallenge || !s.hostChallenge)
            return Response::status(sw::kConditionsNotSatisfied);
        Cryptogram expected = hostCryptogram(card_.authKey, *s.keyChallenge, *s.hostChallenge);
        // Both challenges are cleared before the comparison, so the host gets one attempt per
        // internal authenticate whether or not it matches.
        s.keyChallenge.reset();
        s.hostChallenge.reset();
        if (!CryptoPP::VerifyBufsEqual(expected.data(), c.data.data(), expected.size()))
            return Response::status(sw::kSecurityNotSatisfied);
        s.authenticated = true;
        return {};
    }

    case kConfirmOperation:
    case kConfirmChange:
        return confirmation();

    case kConfirmPersonalisation:
        if (c.p2 != 0)
            return Response::status(sw::kWrongP1P2);
        return confirmation();

    case kPersonalise: {
        if (needAuth())
            return Response::status(sw::kSecurityNotSatisfied);
        // The data is either empty, keeping the current keyset version, or one byte giving the new
        // version.
        if (c.data.size() > 1)
            return Response::status(sw::kWrongLength);
        card_.personalised = true;
        if (c.data.size() == 1)
            card_.keysetVersion = c.data[0];
        changed();
        return {};
    }

    case kBlank:
        if (needAuth())
            return Response::status(sw::kSecurityNotSatisfied);
        blankCard();
        return {};

    case kExportIdentity:
    case kExportIdentityAndBlank: {
        if (needAuth())
            return Response::status(sw::kSecurityNotSatisfied);
        Response r;
        r.data = exportIdentity(card_, rng_);
        // The blob is built before blanking, so it carries the identity the card had, and the
        // login is then dropped.
        if (c.p1 == kExportIdentityAndBlank) {
            blankCard();
            s.authenticated = false;
        }
        return r;
    }

    case kImportIdentity:
    case kImportIdentityConfirmed: {
        if (needAuth())
            return Response::status(sw::kSecurityNotSatisfied);
        // The first data byte must equal the length of the blob after it; for example, a 50-byte
        // blob is sent as 51 bytes starting with 0x32.
        if (c.data.empty() || c.data[0] != c.data.size() - 1)
            return Response::status(sw::kWrongLength);
        Response r;
        // The confirmed variant first waits for confirmation and returns its response unless it is
        // OK. On success that response becomes the reply.
        if (c.p1 == kImportIdentityConfirmed) {
            r = confirmation();
            if (r.sw != sw::kOk)
                return r;
        }
        // The import works on a copy, so a rejected blob leaves the card untouched. The login is
        // dropped because the auth key may have changed.
        CardState updated = card_;
        if (!importIdentity(updated, ByteView(c.data).subspan(1)))
            return Response::status(sw::kWrongData);
        card_ = std::move(updated);
        s.authenticated = false;
        changed();
        return r;
    }

    case kRecovery: {
        if (needAuth())
            return Response::status(sw::kSecurityNotSatisfied);
        if (c.data.empty())
            return Response::status(sw::kWrongLength);
        // Only the SHA-1 digest of the data is kept or compared. Set replaces any earlier digest,
        // and verify answers conditions-not-satisfied when none is stored.
        std::uint8_t digest[CryptoPP::SHA1::DIGESTSIZE];
        CryptoPP::SHA1().CalculateDigest(digest, c.data.data(), c.data.size());
        if (c.p2 == kRecoverySet) {
            card_.recoveryDigest.assign(digest, digest + sizeof digest);
            changed();
            return {};
        }
        if (c.p2 == kRecoveryVerify) {
            if (card_.recoveryDigest.size() != sizeof digest)
                return Response::status(sw::kConditionsNotSatisfied);
            bool same = CryptoPP::VerifyBufsEqual(digest, card_.recoveryDigest.data(), sizeof digest);
            return Response::status(same ? sw::kOk : sw::kSecurityNotSatisfied);
        }
        return Response::status(sw::kWrongP1P2);
    }

    default:
        return Response::status(sw::kWrongP1P2);
    }
}

Response Engine::writeTicket(const Command &c)
{
    // Only the plain ticket form is taken, and only after login. The raw data bytes become the
    // ticket and ticketCcw is cleared. Empty data stores an empty ticket, which the state file
    // writes as "." rather than "-".
    if (c.p1 != halvane::wire::key::ticket::kPlain)
        return Response::status(sw::kWrongP1P2);
    if (!session_->authenticated)
        return Response::status(sw::kSecurityNotSatisfied);
    card_.ticket = std::string(c.data.begin(), c.data.end());
    card_.ticketCcw = false;
    changed();
    return {};
}

}  // namespace keysim
