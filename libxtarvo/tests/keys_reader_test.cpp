// The key operations through the reader service: the simulated key as the
// card of a private pcscd (in namespaces of the test's own), opened through
// the token library by its reader name and lent to the library's context.
#include <gtest/gtest.h>

#include <halvane/reader_rig.h>

#include <cstring>
#include <string>
#include <vector>

#include <cryptopp/integer.h>
#include <cryptopp/rsa.h>

#include "keys/keys.h"
#include "protocol/session.h"
#include "vxtoken.h"

extern "C" {
#include "OCTET_STRING.h"
}

namespace {

using Bytes = std::vector<unsigned char>;

// Owns the buffer of an OCTET STRING and frees it on destruction; copying is deleted so that no
// two objects free the same buffer.
struct Octets {
    OCTET_STRING_t value{};
    Octets() = default;
    ~Octets() { std::free(value.buf); }
    Octets(const Octets &) = delete;
    Octets &operator=(const Octets &) = delete;
    void set(const Bytes &bytes)
    {
        std::free(value.buf);
        // At least one byte is allocated, so an empty input still leaves a non-null buffer, with
        // size 0.
        value.buf = static_cast<uint8_t *>(std::malloc(bytes.size() ? bytes.size() : 1));
        if (!bytes.empty())
            std::memcpy(value.buf, bytes.data(), bytes.size());
        value.size = static_cast<int>(bytes.size());
    }
};

// Copies a key's bytes so two keys can be compared by value.
Bytes keyBytes(const SecretKey *key) { return Bytes(key->data(), key->data() + key->size()); }

// The key in the reader, lent to a context that the library uses.
class ReaderKey {
public:
    // Opens the token by its "PCSC:" reader name and attaches the handle to a new context. If
    // either step fails the pointer stays null and open() reports it. The library's context is
    // then swapped for this one, and its slot numbers and token key material are reset so nothing
    // from an earlier test is reused.
    explicit ReaderKey(pcsctest::ReaderRig &rig) : rig_(rig)
    {
        TokenInfo *info = vxtoken_tokenInfoFromString((std::string("PCSC:") + pcsctest::kReader).c_str());
        if (info != nullptr) {
            handle_ = vxtoken_openToken(info);
            vxtoken_freeTokenInfo(info);
        }
        if (handle_ != nullptr) {
            ctx_ = vxtoken_getContext();
            if (ctx_.data != nullptr)
                vxtoken_setParam(ctx_, VXTOKEN_PARAM_TOKEN_HANDLE, handle_);
        }
        saved_ = xtarvo_state().ctx;
        xtarvo_state().ctx = ctx_;
        _xtarvo_kn = _xtarvo_kn2 = _xtarvo_pk_kn = 0;
        xtarvo_reset_token_key_material();
    }
    // Undoes the constructor in reverse order: the library's private key and key material are
    // dropped, its old context is restored, the handle is detached before the context is released,
    // and the token is closed last.
    ~ReaderKey()
    {
        xtarvo_clear_private_key();
        xtarvo_reset_token_key_material();
        xtarvo_state().ctx = saved_;
        if (ctx_.data) {
            vxtoken_setParam(ctx_, VXTOKEN_PARAM_TOKEN_HANDLE, nullptr);
            vxtoken_releaseContext(ctx_);
        }
        if (handle_)
            vxtoken_closeToken(handle_);
    }
    bool open() const { return handle_ != nullptr && ctx_.data != nullptr; }
    VXTokenContext context() const { return ctx_; }
    // Lines of the card's log so far: one per command it answered.
    size_t commands() const { return pcsctest::countOf(rig_.keyLog(), "\n"); }
    // Number of times text occurs in the card's log so far; a test reads it before and after a
    // call to count the commands of one kind.
    size_t lines(const std::string &text) const { return pcsctest::countOf(rig_.keyLog(), text); }

private:
    pcsctest::ReaderRig &rig_;
    _TokenHandle *handle_ = nullptr;
    VXTokenContext ctx_{};
    VXTokenContext saved_{};
};

// Each body gets its own isolated reader rig. An ASSERT failure returns from the inner lambda, so
// body never runs without a ready reader and an open key.
void inReader(const std::function<void(pcsctest::ReaderRig &, ReaderKey &)> &body)
{
    pcsctest::runIsolated([&] {
        pcsctest::ReaderRig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        ReaderKey key(rig);
        ASSERT_TRUE(key.open()) << rig.logs();
        body(rig, key);
    });
}

}  // namespace

// Wraps a fresh key on the card, unwraps it again, and checks that refused blobs and cache hits
// send no command to the card.
TEST(KeyInReader, WrapsRoundTripAndRefusedBlobsSendNothingAndCacheHitsNeither)
{
    inReader([](pcsctest::ReaderRig &rig, ReaderKey &key) {
        SecretKey *made = nullptr;
        ASSERT_EQ(SecretKey::create_key(&made), 0) << rig.logs();
        Octets wrapped;
        ASSERT_EQ(made->encrypt_key(wrapped.value), 0) << rig.logs();
        ASSERT_EQ(wrapped.value.size, 48);
        // The first 24 bytes of the long form are the marker from key material 2.
        EXPECT_EQ(std::memcmp(wrapped.value.buf, xtarvo_token_key_material(2).data(), 24), 0);

        KeyCache cache;
        SecretKey *back = nullptr;
        ASSERT_EQ(SecretKey::decrypt_key(wrapped.value, &back, &cache), 0) << rig.logs();
        EXPECT_EQ(keyBytes(back), keyBytes(made));
        back->Release();

        // Neither form (a spoilt marker, a 32-byte blob): -33 before any command.
        Bytes spoilt(wrapped.value.buf, wrapped.value.buf + 48);
        // Byte 5 lies inside the 24-byte marker, so one flipped bit makes the blob fit neither
        // form.
        spoilt[5] ^= 0x01;
        for (const Bytes &blob : {spoilt, Bytes(32, 0x5A)}) {
            Octets o;
            o.set(blob);
            // Log lines counted before the call; an unchanged count proves the refusal happened
            // without a command to the card.
            const size_t before = key.commands();
            EXPECT_EQ(SecretKey::decrypt_key(o.value, &back, nullptr), -33) << blob.size();
            EXPECT_EQ(key.commands(), before) << blob.size();
        }
        // The cache answers the same blob without the key.
        const size_t before = key.commands();
        ASSERT_EQ(SecretKey::decrypt_key(wrapped.value, &back, &cache), 0);
        EXPECT_EQ(key.commands(), before);
        EXPECT_EQ(keyBytes(back), keyBytes(made));
        back->Release();
        made->Release();
    });
}

TEST(KeyInReader, PrivateKeyDecryptsInTwoPiecesAndIsLoadedAgainAfterTheSlotIsRefused)
{
    inReader([](pcsctest::ReaderRig &rig, ReaderKey &key) {
        VXTokenContext ctx = key.context();
        unsigned char publicKey[600];
        unsigned short publicLength = sizeof publicKey;
        // The pair is made on the card, its private half is taken off in wrapped form and its slot
        // deleted, so the library has to load it itself.
        uint32_t slot =
            vxtoken_generateKeyPair(ctx, VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_PAIR_RSA, 2048, publicKey, &publicLength);
        ASSERT_LT(slot, 256u) << rig.logs();
        unsigned char wrappedPrivate[2048];
        unsigned short wrappedLength = sizeof wrappedPrivate;
        ASSERT_EQ(vxtoken_downloadKey(ctx, static_cast<unsigned char>(slot), wrappedPrivate, &wrappedLength), 0u);
        ASSERT_EQ(vxtoken_deleteKey(ctx, static_cast<unsigned char>(slot)), 0u);
        // 04, bits (2), then e and the modulus, each with a 2-byte length.
        const size_t eLength = static_cast<size_t>(publicKey[3] << 8 | publicKey[4]);
        const size_t at = 5 + eLength;
        const size_t nLength = static_cast<size_t>(publicKey[at] << 8 | publicKey[at + 1]);
        ASSERT_EQ(at + 2 + nLength, publicLength);
        CryptoPP::RSAFunction rsa;
        rsa.Initialize(CryptoPP::Integer(publicKey + at + 2, nLength), CryptoPP::Integer(publicKey + 5, eLength));

        const Bytes puid{0x10, 0x20, 0x30, 0x40};
        // Returns the slot the private key went into; the test hands it to the library through
        // _xtarvo_pk_kn.
        const int loaded = xtarvo_load_private_key(wrappedPrivate, wrappedLength, puid.data(), puid.size());
        ASSERT_GE(loaded, 0) << rig.logs();
        ASSERT_LT(loaded, 256);
        _xtarvo_pk_kn = loaded;

        SecretKey *made = nullptr;
        ASSERT_EQ(SecretKey::create_key(&made), 0);
        Octets sealed;
        ASSERT_EQ(made->encrypt_key_pk(rsa, sealed.value), 0);
        // 256 bytes is the size of the 2048-bit modulus made above.
        ASSERT_EQ(sealed.value.size, 256);
        const size_t first = key.lines(" 00F40001 "), last = key.lines(" 00F40101 ");
        SecretKey *opened = nullptr;
        ASSERT_EQ(SecretKey::decrypt_key_pk(sealed.value, &opened), 0) << rig.logs();
        EXPECT_EQ(keyBytes(opened), keyBytes(made));
        opened->Release();
        // 255 bytes, then the last one with the final flag.
        EXPECT_EQ(key.lines(" 00F40001 "), first + 1);
        EXPECT_EQ(key.lines(" 00F40101 "), last + 1);

        // The card refuses the slot once (0x9105): the slot is emptied, and
        // the next decryption loads the private key again first.
        ASSERT_EQ(rig.control("fault F4 01 9105 1").rfind("ok", 0), 0u);
        EXPECT_EQ(SecretKey::decrypt_key_pk(sealed.value, &opened), 0x9105);
        // 255 is the value the library leaves in _xtarvo_pk_kn for the emptied slot.
        EXPECT_EQ(_xtarvo_pk_kn, 255);
        // Loads the private key again before decrypting, so the slot number is no longer 255.
        ASSERT_EQ(SecretKey::decrypt_key_pk(sealed.value, &opened), 0) << rig.logs();
        EXPECT_EQ(keyBytes(opened), keyBytes(made));
        EXPECT_NE(_xtarvo_pk_kn, 255);
        opened->Release();
        made->Release();
    });
}
