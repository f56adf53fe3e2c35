// Key objects and their wrapped forms against the simulated key (the keysim
// program as a network key, opened through the token library as the
// library's token context), and the client-side forms in software.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/rsa.h>

#include "keys/keys.h"
#include "network_key.h"
#include "protocol/session.h"
#include "vxtoken.h"

extern "C" {
#include "ACList.h"
#include "DirectoryKey.h"
#include "KeyChain.h"
#include "OCTET_STRING.h"
}

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

namespace {

// An OCTET STRING owned by the test.
struct Octets {
    // Same ownership rules as the reader test's Octets, with a constructor from bytes and bytes()
    // to read the value back.
    OCTET_STRING_t value{};
    Octets() = default;
    explicit Octets(const Bytes &bytes) { set(bytes); }
    ~Octets() { std::free(value.buf); }
    Octets(const Octets &) = delete;
    Octets &operator=(const Octets &) = delete;
    void set(const Bytes &bytes)
    {
        std::free(value.buf);
        value.buf = static_cast<uint8_t *>(std::malloc(bytes.size() ? bytes.size() : 1));
        if (!bytes.empty())
            std::memcpy(value.buf, bytes.data(), bytes.size());
        value.size = static_cast<int>(bytes.size());
    }
    Bytes bytes() const { return Bytes(value.buf, value.buf + value.size); }
};

Bytes keyBytes(const SecretKey *key) { return Bytes(key->data(), key->data() + key->size()); }

// Byte i is start + 7·i, kept to eight bits; pattern(3, 1) gives 1, 8, 15.
Bytes pattern(size_t n, unsigned char start)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(start + i * 7);
    return b;
}

// The key simulator as a network key whose context becomes the library's.
class KeyOnNetwork : public ::testing::Test {
protected:
    // Starts the simulated key and lends its context to the library, then resets slot numbers and
    // token key material so each test makes its token keys afresh.
    void SetUp() override
    {
        std::string failure = key.start();
        ASSERT_EQ(failure, "");
        ctx = key.context();
        saved = xtarvo_state().ctx;
        xtarvo_state().ctx = ctx;
        _xtarvo_kn = _xtarvo_kn2 = _xtarvo_pk_kn = 0;
        xtarvo_reset_token_key_material();
    }
    // Drops the private key and key material and restores the library's previous context.
    void TearDown() override
    {
        xtarvo_clear_private_key();
        xtarvo_reset_token_key_material();
        xtarvo_state().ctx = saved;
    }
    std::vector<std::string> keyLog() { return key.log(); }
    // Commands logged since mark, a log size taken before the step under test.
    size_t commandsSince(size_t mark) { return keyLog().size() - mark; }
    size_t count(size_t mark, const std::string &text) { return key.count(mark, text); }
    // Private-key uploads (straight, or through the blob for long keys).
    size_t uploads(size_t mark) { return count(mark, " 00F032") + count(mark, " 00F051"); }
    std::string control(const std::string &line) { return key.control(line); }
    // A fresh key wrapped in the long form.
    void wrappedKey(SecretKey **key, Octets &wrapped)
    {
        ASSERT_EQ(SecretKey::create_key(key), 0);
        ASSERT_EQ((*key)->encrypt_key(wrapped.value), 0);
    }

    SimulatedNetworkKey key;
    VXTokenContext ctx{};
    VXTokenContext saved{};
};

// A 16-byte key wraps to 48 bytes in the long form, starting with the marker, and both this form
// and the short one unwrap to the same key.
TEST_F(KeyOnNetwork, TokenWrapRoundTripsInTheLongFormWithItsMarker)
{
    SecretKey *key = nullptr;
    Octets wrapped;
    wrappedKey(&key, wrapped);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->size(), 16u);
    ASSERT_EQ(wrapped.value.size, 48);
    const std::string &marker = xtarvo_token_key_material(2);
    EXPECT_EQ(std::memcmp(wrapped.value.buf, marker.data(), 24), 0);

    SecretKey *back = nullptr;
    ASSERT_EQ(SecretKey::decrypt_key(wrapped.value, &back, nullptr), 0);
    EXPECT_EQ(keyBytes(back), keyBytes(key));
    back->Release();

    // The short form: 24 bytes under the first token-held key.
    ASSERT_LT(xtarvo_make_token_key(XTARVO_KEY_TOKEN1), 256u);
    ASSERT_EQ(
        vxtoken_cipherSelect(ctx, static_cast<unsigned char>(_xtarvo_kn), VXTOKEN_CIPHER_DES3_CBC_PAD, xtarvo_iv(), 8),
        0u);
    unsigned char shortForm[24];
    unsigned long produced = sizeof shortForm;
    ASSERT_EQ(vxtoken_cipherProcess(ctx, VXTOKEN_JOB_ENCRYPT, key->data(), 16, shortForm, &produced, 1), 0u);
    ASSERT_EQ(produced, 24u);
    Octets shortWrapped(Bytes(shortForm, shortForm + 24));
    ASSERT_EQ(SecretKey::decrypt_key(shortWrapped.value, &back, nullptr), 0);
    EXPECT_EQ(keyBytes(back), keyBytes(key));
    back->Release();
    key->Release();

    // Other material (a setting) does not open keys wrapped under the default.
    Bytes other1 = pattern(16, 1), other2 = pattern(24, 2);
    // Other wrapping material (16 and 24 bytes) is accepted and replaces the default, so the
    // long-form blob from before no longer opens; a 15-byte first key is refused.
    ASSERT_EQ(xtarvo_set_wrapping_keys(other1.data(), 16, other2.data(), 24), 0);
    EXPECT_EQ(SecretKey::decrypt_key(wrapped.value, &back, nullptr), -33);
    EXPECT_EQ(xtarvo_set_wrapping_keys(other1.data(), 15, other2.data(), 24), XTARVO_E_PARAMS);
}

// Blobs that fit neither form fail with -33 before any command, and out keeps its old value.
TEST_F(KeyOnNetwork, BlobsOfNeitherFormAreRefusedWithoutACommand)
{
    SecretKey *key = nullptr;
    Octets wrapped;
    wrappedKey(&key, wrapped);
    key->Release();
    Bytes badMarker = wrapped.bytes();
    badMarker[3] ^= 0x40;
    // A spoilt marker, 32 bytes, 47 bytes and an empty blob: none is the 24-byte short form or a
    // 48-byte blob with the marker.
    const Bytes cases[] = {badMarker, pattern(32, 9), pattern(47, 3), {}};
    for (const Bytes &blob : cases) {
        Octets o(blob);
        size_t mark = keyLog().size();
        // A dummy that must stay untouched when the blob is refused.
        SecretKey *out = reinterpret_cast<SecretKey *>(0x1);
        EXPECT_EQ(SecretKey::decrypt_key(o.value, &out, nullptr), -33) << blob.size();
        EXPECT_EQ(out, reinterpret_cast<SecretKey *>(0x1));
        EXPECT_EQ(commandsSince(mark), 0u) << blob.size();
    }
    // A null output pointer is a parameter error even for a valid blob.
    EXPECT_EQ(SecretKey::decrypt_key(wrapped.value, nullptr, nullptr), XTARVO_E_PARAMS);
}

// A second unwrap of the same blob returns the cached object itself, sends no command, and holds
// references as counted here.
TEST_F(KeyOnNetwork, CacheHitsReturnTheSameKeyAndSendNothing)
{
    SecretKey *key = nullptr;
    Octets wrapped;
    wrappedKey(&key, wrapped);
    {
        KeyCache cache;
        SecretKey *first = nullptr, *second = nullptr;
        ASSERT_EQ(SecretKey::decrypt_key(wrapped.value, &first, &cache), 0);
        EXPECT_EQ(cache.size(), 1u);
        size_t mark = keyLog().size();
        ASSERT_EQ(SecretKey::decrypt_key(wrapped.value, &second, &cache), 0);
        EXPECT_EQ(second, first);
        EXPECT_EQ(commandsSince(mark), 0u);
        EXPECT_EQ(first->refs(), 3);  // two callers and the cache
        // A second key under an id already present leaves the first.
        cache.addKey(std::string(reinterpret_cast<char *>(wrapped.value.buf), 48), key);
        // getKey adds a reference for its caller, which is why third is released.
        SecretKey *third = cache.getKey(std::string(reinterpret_cast<char *>(wrapped.value.buf), 48));
        EXPECT_EQ(third, first);
        third->Release();
        second->Release();
        first->Release();
        EXPECT_EQ(first->refs(), 1);  // the cache's
    }
    EXPECT_EQ(key->refs(), 1);
    key->Release();
}

// When the wrapping key's slot holds some other key, unwrapping makes the wrapping key again in a
// slot the key reports; when the key is full, both wrapping and unwrapping stop.
TEST_F(KeyOnNetwork, DroppedTokenKeyIsMadeAgainInTheSlotTheKeyReports)
{
    SecretKey *key = nullptr;
    Octets wrapped;
    wrappedKey(&key, wrapped);
    // The slot of the wrapping key used by the long form, as the wrap just left it.
    const int before = _xtarvo_kn2;
    // The key drops the wrapping key and another key takes its slot.
    ASSERT_EQ(vxtoken_deleteKey(ctx, static_cast<unsigned char>(before)), 0u);
    // A different 192-bit key now sits in the same slot, so the slot number alone would point at
    // the wrong key.
    ASSERT_EQ(vxtoken_generateKey(ctx, static_cast<unsigned char>(before), VXTOKEN_KEY_TYPE_SECRET_192, 192), 0u);
    SecretKey *back = nullptr;
    ASSERT_EQ(SecretKey::decrypt_key(wrapped.value, &back, nullptr), 0);
    // The library moved to the slot where it made the wrapping key again.
    EXPECT_NE(_xtarvo_kn2, before);
    EXPECT_EQ(keyBytes(back), keyBytes(key));
    back->Release();

    // A full key cannot take the wrapping key back: the operation stops.
    ASSERT_EQ(vxtoken_deleteKey(ctx, static_cast<unsigned char>(_xtarvo_kn2)), 0u);
    // Fills every slot; generateKey returns 256 or more once no slot is left.
    while (vxtoken_generateKey(ctx, VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_TYPE_SECRET_192, 192) < 256) {}
    Octets again;
    // The wrap fails with the key's own error and allocates no buffer.
    EXPECT_EQ(static_cast<uint32_t>(key->encrypt_key(again.value)), VXTOKEN_KM_KEY_FULL);
    EXPECT_EQ(again.value.buf, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(SecretKey::decrypt_key(wrapped.value, &back, nullptr)), VXTOKEN_KM_KEY_FULL);
    key->Release();
}

// Loading the private key again under the same name uploads nothing; a refused slot is emptied,
// and the next decryption uploads the key into a new slot.
TEST_F(KeyOnNetwork, PrivateKeyDecryptsInPiecesAndIsLoadedAgainWhenRefused)
{
    // A pair made on the key, taken off it in the key's wrapped form, as the
    // server hands it over at login.
    unsigned char publicKey[600];
    unsigned short publicLength = sizeof publicKey;
    uint32_t slot =
        vxtoken_generateKeyPair(ctx, VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_PAIR_RSA, 2048, publicKey, &publicLength);
    ASSERT_LT(slot, 256u);
    unsigned char wrappedPrivate[2048];
    unsigned short wrappedLength = sizeof wrappedPrivate;
    ASSERT_EQ(vxtoken_downloadKey(ctx, static_cast<unsigned char>(slot), wrappedPrivate, &wrappedLength), 0u);
    ASSERT_EQ(vxtoken_deleteKey(ctx, static_cast<unsigned char>(slot)), 0u);
    // 04, bits (2), then e and the modulus, each with a 2-byte length.
    ASSERT_GT(publicLength, 5);
    size_t eLength = static_cast<size_t>(publicKey[3] << 8 | publicKey[4]);
    const unsigned char *e = publicKey + 5;
    size_t at = 5 + eLength;
    size_t nLength = static_cast<size_t>(publicKey[at] << 8 | publicKey[at + 1]);
    const unsigned char *n = publicKey + at + 2;
    ASSERT_EQ(at + 2 + nLength, publicLength);
    CryptoPP::RSAFunction rsa;
    rsa.Initialize(CryptoPP::Integer(n, nLength), CryptoPP::Integer(e, eLength));

    const Bytes puid = pattern(12, 0x40);
    int loaded = xtarvo_load_private_key(wrappedPrivate, wrappedLength, puid.data(), puid.size());
    ASSERT_GE(loaded, 0);
    // The slot the library loaded into is handed to it the same way the reader test does.
    ASSERT_LT(loaded, 16);
    _xtarvo_pk_kn = loaded;
    // Loaded again under its name: found, nothing uploaded.
    size_t mark = keyLog().size();
    // The same blob and identifier find the loaded key, so the same slot comes back, and reload
    // also succeeds without an upload.
    EXPECT_EQ(xtarvo_load_private_key(wrappedPrivate, wrappedLength, puid.data(), puid.size()), loaded);
    EXPECT_EQ(xtarvo_reload_private_key(), 0);
    EXPECT_EQ(uploads(mark), 0u);

    SecretKey *key = nullptr;
    ASSERT_EQ(SecretKey::create_key(&key), 0);
    Octets sealed;
    ASSERT_EQ(key->encrypt_key_pk(rsa, sealed.value), 0);
    ASSERT_EQ(sealed.value.size, 256);
    mark = keyLog().size();
    SecretKey *opened = nullptr;
    ASSERT_EQ(SecretKey::decrypt_key_pk(sealed.value, &opened), 0);
    EXPECT_EQ(keyBytes(opened), keyBytes(key));
    opened->Release();
    // One piece of 255 bytes, then the last byte with the final flag.
    EXPECT_EQ(count(mark, " 00F40001 "), 1u);
    EXPECT_EQ(count(mark, " 00F40101 "), 1u);

    // The key refuses the slot (0x9105): it is emptied, and the next
    // decryption loads the private key again into a slot the key picks.
    ASSERT_EQ(control("fault F4 01 9105 1").rfind("ok", 0), 0u);
    EXPECT_EQ(SecretKey::decrypt_key_pk(sealed.value, &opened), 0x9105);
    EXPECT_EQ(_xtarvo_pk_kn, 255);
    KeyInfo info{};
    // The old slot no longer answers, which shows it was emptied.
    EXPECT_NE(vxtoken_getKeyInfo(ctx, static_cast<unsigned char>(loaded), &info), 0u);
    mark = keyLog().size();
    ASSERT_EQ(SecretKey::decrypt_key_pk(sealed.value, &opened), 0);
    EXPECT_EQ(keyBytes(opened), keyBytes(key));
    // Exactly one upload: the private key went back onto the key before the decryption.
    EXPECT_EQ(uploads(mark), 1u);
    EXPECT_NE(_xtarvo_pk_kn, 255);
    opened->Release();
    key->Release();
}

// The first chain element is unwrapped on the key, and each later one in software under the key
// from the element before it.
TEST_F(KeyOnNetwork, KeyChainsStartOnTheKeyAndContinueInSoftware)
{
    SecretKey *outer = nullptr;
    Octets wrapped;
    wrappedKey(&outer, wrapped);
    const Bytes innerValue = pattern(16, 0x61);
    SecretKey inner(innerValue.data(), 16);
    Octets step, shortStep;
    // step wraps a 16-byte key under outer; shortStep holds only 15 bytes, so the chain that ends
    // with it fails with -23.
    ASSERT_EQ(inner.encrypt_key_pc(outer, step.value), 0);
    ASSERT_EQ(outer->encrypt_data_pc(shortStep.value, innerValue.data(), 15), 0);

    struct Case {
        std::vector<OCTET_STRING_t *> elements;
        int rc;
        Bytes key;
    } cases[] = {
        {{&wrapped.value}, 0, keyBytes(outer)},
        {{&wrapped.value, &step.value}, 0, innerValue},
        {{&wrapped.value, &shortStep.value}, -23, {}},
    };
    for (const Case &c : cases) {
        KeyChain_t chain{};
        for (OCTET_STRING_t *e : c.elements)
            ASN_SEQUENCE_ADD(&chain.parentkeys.list, e);
        SecretKey *out = nullptr;
        EXPECT_EQ(SecretKey::resolve_key_chain(chain, &out, nullptr), c.rc) << c.elements.size();
        if (c.rc == 0) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(keyBytes(out), c.key);
            out->Release();
        }
        std::free(chain.parentkeys.list.array);
    }
    outer->Release();
}

TEST_F(KeyOnNetwork, SlotBookAnswersByType)
{
    // Slot numbers set by hand; getKN answers by key type, and 3 is not a type, so the answer is
    // XTARVO_KEY_NONE.
    _xtarvo_kn = 3;
    _xtarvo_kn2 = 4;
    _xtarvo_pk_kn = 5;
    EXPECT_EQ(xtarvo_getKN(XTARVO_KEY_TOKEN1), 3);
    EXPECT_EQ(xtarvo_getKN(XTARVO_KEY_PRIVATE), 5);
    EXPECT_EQ(xtarvo_getKN(XTARVO_KEY_TOKEN2), 4);
    EXPECT_EQ(xtarvo_getKN(3), XTARVO_KEY_NONE);
    EXPECT_EQ(xtarvo_recreate_key(XTARVO_KEY_TOKEN1), XTARVO_E_PARAMS);
}

// ------------------------------------------------------------ client side

Bytes aesDecryptRaw(const Bytes &key, const Bytes &cipher)
{
    // AES-128-CBC with the library's IV and no padding removal, so the test sees the padding bytes
    // the library added.
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption d(key.data(), 16, xtarvo_iv());
    std::string out;
    CryptoPP::StringSource(cipher.data(), cipher.size(), true,
                           new CryptoPP::StreamTransformationFilter(d, new CryptoPP::StringSink(out),
                                                                    CryptoPP::StreamTransformationFilter::NO_PADDING));
    return Bytes(out.begin(), out.end());
}

// Parent-wrapped keys, names and sizes in software: the layout of the blocks, their padding, and
// how each kind of bad input is refused.
TEST(ClientSideKeys, WrapsNamesAndSizesUnderAParentKey)
{
    const Bytes parentValue = pattern(16, 0x11), childValue = pattern(16, 0x90);
    SecretKey parent(parentValue.data(), 16), child(childValue.data(), 16);

    Octets wrapped;
    ASSERT_EQ(child.encrypt_key_pc(&parent, wrapped.value), 0);
    // 16 key bytes plus a whole block of padding give 32, and the padding shows as sixteen 0x10
    // bytes.
    ASSERT_EQ(wrapped.value.size, 32);
    Bytes plain = aesDecryptRaw(parentValue, wrapped.bytes());
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 16), childValue);
    EXPECT_EQ(Bytes(plain.begin() + 16, plain.end()), Bytes(16, 0x10));
    SecretKey *back = nullptr;
    ASSERT_EQ(SecretKey::decrypt_key_pc(wrapped.value, &parent, &back), 0);
    EXPECT_EQ(keyBytes(back), childValue);
    back->Release();
    EXPECT_EQ(child.encrypt_key_pc(nullptr, wrapped.value), XTARVO_E_PARAMS);

    // Not whole blocks, bad padding, or a plaintext of another length.
    Octets ragged(pattern(31, 1));
    Bytes badPad = wrapped.bytes();
    badPad[31] ^= 0x5A;
    Octets badPadding(badPad);
    Octets longer;
    ASSERT_EQ(parent.encrypt_data_pc(longer.value, pattern(17, 3).data(), 17), 0);
    for (Octets *o : {&ragged, &badPadding, &longer})
        EXPECT_EQ(SecretKey::decrypt_key_pc(o->value, &parent, &back), -23);

    struct DataCase {
        size_t in;
        int out;
    } sizes[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {33, 48}};
    for (const DataCase &c : sizes) {
        Octets o;
        Bytes data = pattern(c.in, 5);
        ASSERT_EQ(parent.encrypt_data_pc(o.value, c.in ? data.data() : nullptr, c.in), 0);
        EXPECT_EQ(o.value.size, c.out) << c.in;
        char *name = nullptr;
        ASSERT_EQ(parent.decrypt_name_pc(o.value, &name), 0);
        EXPECT_EQ(std::string(name), std::string(data.begin(), data.end()));
        std::free(name);
    }
    Octets o;
    EXPECT_EQ(parent.encrypt_data_pc(o.value, nullptr, 3), XTARVO_E_PARAMS);
    char *name = reinterpret_cast<char *>(0x1);
    // On failure the name pointer is set to nullptr, not left as it was.
    EXPECT_EQ(parent.decrypt_name_pc(ragged.value, &name), -23);
    EXPECT_EQ(name, nullptr);

    // Sizes: four bytes, least significant first, then 12 bytes of 0x0C.
    const unsigned char thousand[4] = {0xE8, 0x03, 0x00, 0x00};
    Octets size;
    ASSERT_EQ(parent.encrypt_data_pc(size.value, thousand, 4), 0);
    Bytes sizePlain = aesDecryptRaw(parentValue, size.bytes());
    Bytes expected(thousand, thousand + 4);
    expected.insert(expected.end(), 12, 0x0C);
    EXPECT_EQ(sizePlain, expected);
    unsigned long value = 7;
    // 0xE8 + 0x03·256 = 1000.
    EXPECT_EQ(parent.decrypt_size(&size.value, &value), 0);
    EXPECT_EQ(value, 1000u);
    value = 7;
    // No size, a 17-byte plaintext and ragged blocks all return 0 and set the value to 0, not an
    // error.
    EXPECT_EQ(parent.decrypt_size(nullptr, &value), 0);
    EXPECT_EQ(value, 0u);
    value = 7;
    EXPECT_EQ(parent.decrypt_size(&longer.value, &value), 0);  // 17 bytes: not a size
    EXPECT_EQ(value, 0u);
    value = 7;
    EXPECT_EQ(parent.decrypt_size(&ragged.value, &value), 0);
    EXPECT_EQ(value, 0u);
}

TEST(ClientSideKeys, KeyChainsAndAccessListsNeedTheirParts)
{
    KeyChain_t chain{};
    SecretKey *out = nullptr;
    // An empty chain is an error in the reply; a null output pointer is a parameter error.
    EXPECT_EQ(SecretKey::resolve_key_chain(chain, &out, nullptr), XTARVO_E_REPLY);
    EXPECT_EQ(SecretKey::resolve_key_chain(chain, nullptr, nullptr), XTARVO_E_PARAMS);

    ACList_t acl{};
    unsigned char *savedPuid = _xtarvo_puid;
    size_t savedSize = _xtarvo_puid_size;
    _xtarvo_puid = nullptr;
    // Without an identifier of its own the library cannot look itself up in the list.
    EXPECT_EQ(SecretKey::get_key(acl, &out), XTARVO_E_STATE);
    unsigned char me[3] = {1, 2, 3};
    unsigned char owner[3] = {9, 9, 9};
    _xtarvo_puid = me;
    _xtarvo_puid_size = sizeof me;
    acl.ownerpuid.buf = owner;
    acl.ownerpuid.size = 3;
    // An owner that is not the current user, with no entries, gives -10.
    EXPECT_EQ(SecretKey::get_key(acl, &out), -10);
    acl.ownerpuid.buf = me;
    unsigned char shortKey[15] = {};
    acl.ownerkey.buf = shortKey;
    acl.ownerkey.size = 15;
    // The owner matches, but a 15-byte owner key gives -9.
    EXPECT_EQ(SecretKey::get_key(acl, &out), -9);
    _xtarvo_puid = savedPuid;
    _xtarvo_puid_size = savedSize;

    DirectoryKey_t record{};
    // No alternative chosen is a parameter error.
    record.present = DirectoryKey_PR_NOTHING;
    EXPECT_EQ(SecretKey::decrypt_audit_key(record, nullptr, &out), XTARVO_E_PARAMS);
    // The parent alternative is unwrapped in software under the parent key.
    const Bytes parentValue = pattern(16, 0x21), childValue = pattern(16, 0x33);
    SecretKey parent(parentValue.data(), 16), child(childValue.data(), 16);
    record.present = DirectoryKey_PR_parent;
    ASSERT_EQ(child.encrypt_key_pc(&parent, record.choice.parent), 0);
    ASSERT_EQ(SecretKey::decrypt_audit_key(record, &parent, &out), 0);
    EXPECT_EQ(keyBytes(out), childValue);
    out->Release();
    // encrypt_key_pc allocated this buffer inside the record.
    std::free(record.choice.parent.buf);
}

}  // namespace
