// Key objects, their wrapped forms and the keys kept on the Tessivo key.
#include "keys/keys.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "frame/log.h"
#include "protocol/private_codes.h"

extern "C" {
#include "ACLEntry.h"
#include "ACList.h"
#include "DirectoryKey.h"
#include "KeyChain.h"
#include "OCTET_STRING.h"
}

// Slot of the first token-held key. xtarvo_make_token_key sets it from the slot the token reports.
int _xtarvo_kn = 0;
// Slot of the second token-held key, which wraps keys in the 48-byte long form.
int _xtarvo_kn2 = 0;
// Slot of the private key. xtarvo_reload_private_key records it, and decrypt_key_pk sets it to
// VXTOKEN_KEY_SLOT_ANY after deleting an unusable key.
int _xtarvo_pk_kn = 0;
// The caller's identity bytes that samePuid compares with. While this is null, get_key refuses
// with XTARVO_E_STATE.
unsigned char *_xtarvo_puid = nullptr;
size_t _xtarvo_puid_size = 0;

namespace {

// Codes for the cipher algorithm and key type, passed to the token library through casts to its
// enums.
constexpr int kCipherDes3CbcPad = 3;
constexpr int kCipherRsaPkcs = 10;
constexpr int kKeyTypeSecret192 = 3;
constexpr int kKeyTypeRsaCrt = 6;
constexpr unsigned short kTokenKeyBits = 192;
constexpr size_t kTokenIvSize = 8;
// The short form is a bare 24-byte ciphertext under the first token key. The long form is a
// 24-byte marker followed by 24 bytes of ciphertext under the second key, so 24 + 24 = 48.
constexpr size_t kShortFormSize = 24;
constexpr size_t kLongFormSize = 48;
constexpr size_t kMarkerSize = 24;
// Largest input piece vxtoken_cipherProcess takes in decrypt_key_pk's loop.
constexpr size_t kRsaPiece = 255;
// Cipher statuses that callers receive as XTARVO_E_PARAMS instead of the raw token status.
constexpr uint32_t kMustBeReimported = 0x9101;
constexpr uint32_t kKeyUnusable = 0x9105;
// Results up to 255 from createKey, uploadKey and getHandleByName are slot numbers. Anything above
// is a status.
constexpr uint32_t kLastSlot = 255;
// A handle lookup result above this counts as a failure to reach the token. Other results that are
// not slots lead to a fresh upload.
constexpr uint32_t kLibraryFailure = 0xFFFF;

// Defaults of the token-held keys' material: every installation that opens
// the same stored data must use the same values.
const unsigned char kDefaultMaterial1[16] = {0x5A, 0x31, 0xC7, 0x08, 0x9E, 0x44, 0xB2, 0x6D,
                                             0x13, 0xF0, 0x7B, 0x25, 0xA9, 0x62, 0xDE, 0x0C};
const unsigned char kDefaultMaterial2[24] = {0x84, 0x2F, 0x6A, 0xD1, 0x3B, 0x97, 0x0E, 0xC5, 0x71, 0xB8, 0x26, 0xFD,
                                             0x49, 0x13, 0xA0, 0x5E, 0xE7, 0x3C, 0x92, 0x68, 0x0B, 0xD4, 0x57, 0xAF};
// AES-CBC in aesCbc uses all 16 bytes. The token's cipher is given only the first kTokenIvSize (8)
// bytes.
const unsigned char kIv[16] = {0x3F, 0xA2, 0x19, 0x6C, 0xE0, 0x85, 0x4B, 0xD7,
                               0x72, 0x0E, 0x9B, 0x31, 0xC6, 0x58, 0xF4, 0x2D};

// The first 24 bytes of `second` also serve as the long-form marker. Changing it changes which
// 48-byte blobs decrypt_key_bytes accepts.
struct Material {
    std::mutex lock;
    std::string first{reinterpret_cast<const char *>(kDefaultMaterial1), sizeof kDefaultMaterial1};
    std::string second{reinterpret_cast<const char *>(kDefaultMaterial2), sizeof kDefaultMaterial2};
};

// The function-local static is built on first use, so callers from other static initialisers still
// see the defaults.
Material &material()
{
    static Material m;
    return m;
}

// The private key as the server handed it over, and its name on the key.
struct PrivateKeyBook {
    // The key bytes as handed to xtarvo_load_private_key. `name` is the 20-byte SHA-1 of the
    // identity given there.
    CryptoPP::SecByteBlock buf;
    std::string name;
};

PrivateKeyBook &privateKey()
{
    static PrivateKeyBook book;
    return book;
}

VXTokenContext tokenContext() { return xtarvo_state().ctx; }

// Values 0 to 255 are slots; larger values are statuses.
bool isSlot(uint32_t value) { return value <= kLastSlot; }

// Frees the previous buffer, so out.buf must be null or come from malloc. An empty input still
// gets a one-byte allocation, leaving a non-null buf with size 0.
void setOctets(OCTET_STRING &out, const unsigned char *bytes, size_t length)
{
    std::free(out.buf);
    out.buf = static_cast<uint8_t *>(std::malloc(length ? length : 1));
    if (length)
        std::memcpy(out.buf, bytes, length);
    out.size = static_cast<int>(length);
}

void clearOctets(OCTET_STRING &out)
{
    std::free(out.buf);
    out.buf = nullptr;
    out.size = 0;
}

// The client-side cipher over one whole message; throws the crypto
// library's exceptions.
void aesCbc(bool encrypt, const unsigned char *key, const unsigned char *in, size_t length, CryptoPP::SecByteBlock &out)
{
    std::string result;
    if (encrypt) {
        // StreamTransformationFilter pads with PKCS#7 by default. Encryption therefore rounds up
        // to the next 16-byte block (16 bytes in gives 32 out), and decryption throws on bad
        // padding.
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption e(key, kSecretKeySize, kIv);
        CryptoPP::StringSource(in, length, true,
                               new CryptoPP::StreamTransformationFilter(e, new CryptoPP::StringSink(result)));
    } else {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption d(key, kSecretKeySize, kIv);
        CryptoPP::StringSource(in, length, true,
                               new CryptoPP::StreamTransformationFilter(d, new CryptoPP::StringSink(result)));
    }
    out.Assign(reinterpret_cast<const unsigned char *>(result.data()), result.size());
    // Wipes the temporary copy of the plaintext or ciphertext after it has moved into the secure
    // block.
    CryptoPP::SecureWipeBuffer(reinterpret_cast<unsigned char *>(result.data()), result.size());
}

}  // namespace

// Requires equal length and equal bytes. Returns false when either side has no buffer.
bool samePuid(const OCTET_STRING &puid)
{
    return _xtarvo_puid != nullptr && puid.buf != nullptr && static_cast<size_t>(puid.size) == _xtarvo_puid_size &&
        std::memcmp(puid.buf, _xtarvo_puid, _xtarvo_puid_size) == 0;
}

// ------------------------------------------------------------ settings

const std::string &xtarvo_token_key_material(int which)
{
    Material &m = material();
    // A value of 1 selects the first material; any other value selects the second. The reference
    // is returned without taking the lock.
    return which == 1 ? m.first : m.second;
}

int xtarvo_set_token_key_material(int which, const unsigned char *bytes, size_t length)
{
    Material &m = material();
    std::lock_guard<std::mutex> guard(m.lock);
    // The lengths are fixed: 16 bytes for material 1 and 24 for material 2. Any other `which` is
    // refused.
    if (bytes == nullptr || (which == 1 && length != 16) || (which == 2 && length != 24) || (which != 1 && which != 2))
        return XTARVO_E_PARAMS;
    (which == 1 ? m.first : m.second).assign(reinterpret_cast<const char *>(bytes), length);
    return 0;
}

void xtarvo_reset_token_key_material()
{
    Material &m = material();
    std::lock_guard<std::mutex> guard(m.lock);
    m.first.assign(reinterpret_cast<const char *>(kDefaultMaterial1), sizeof kDefaultMaterial1);
    m.second.assign(reinterpret_cast<const char *>(kDefaultMaterial2), sizeof kDefaultMaterial2);
}

const unsigned char *xtarvo_iv() { return kIv; }

extern "C" XTARVO_EXPORT int xtarvo_set_wrapping_keys(const unsigned char *first, size_t firstLength,
                                                      const unsigned char *second, size_t secondLength)
{
    // The checks repeat those in xtarvo_set_token_key_material, so both calls below succeed once
    // these pass.
    if (first == nullptr || second == nullptr || firstLength != 16 || secondLength != 24)
        return XTARVO_E_PARAMS;
    xtarvo_set_token_key_material(1, first, firstLength);
    xtarvo_set_token_key_material(2, second, secondLength);
    return 0;
}

// ------------------------------------------------------------ fingerprints

void xtarvo_log_key_fp(const char *label, const unsigned char *data, size_t length)
{
    unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
    // Only a SHA-256 digest of the data reaches the log, as upper-case hex. The digest is computed
    // even when the debug level is filtered out.
    CryptoPP::SHA256().CalculateDigest(digest, data, length);
    std::string hex;
    CryptoPP::StringSource(digest, sizeof digest, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true));
    XTLOG(XLOG_DEBUG, "%s: %s", label, hex.c_str());
}

// ------------------------------------------------------------ keys on the Tessivo key

uint32_t xtarvo_make_token_key(int type)
{
    // TOKEN1 uses _xtarvo_kn, and every other type falls to the second key's slot and material.
    int &slot = type == XTARVO_KEY_TOKEN1 ? _xtarvo_kn : _xtarvo_kn2;
    const std::string &value = xtarvo_token_key_material(type == XTARVO_KEY_TOKEN1 ? 1 : 2);
    // The key finds a key it already holds by its material; asking for a
    // given slot could overwrite another key when it had dropped this one.
    uint32_t rc = vxtoken_createKey(tokenContext(), VXTOKEN_KEY_SLOT_ANY, static_cast<KeyType>(kKeyTypeSecret192),
                                    kTokenKeyBits, reinterpret_cast<const unsigned char *>(value.data()),
                                    static_cast<unsigned char>(value.size()));
    // The token's status goes back to the caller unchanged, and the recorded slot keeps its old
    // value.
    if (!isSlot(rc)) {
        XTLOG(XLOG_ERROR, "vxtoken_createKey failed %08x", rc);
        return rc;
    }
    // The key may have put it elsewhere (it had dropped it, or another key
    // took the slot meanwhile): the slot it reports is the one to use.
    slot = static_cast<int>(rc);
    return rc;
}

// The transaction starts even when locking fails; `locked_` only decides the unlock later. For
// TOKEN1 and TOKEN2 the key is made or found before any work. For PRIVATE, reload takes its own
// ScopedVXTokenLock with XTARVO_KEY_NONE inside this one. Other types leave status_ at its initial
// value.
ScopedVXTokenLock::ScopedVXTokenLock(VXTokenContext ctx, int type) : ctx_(ctx), locked_(vxtoken_lockContext(ctx) == 0)
{
    vxtoken_startTransaction(ctx_);
    if (type == XTARVO_KEY_TOKEN1 || type == XTARVO_KEY_TOKEN2) {
        uint32_t rc = xtarvo_make_token_key(type);
        status_ = isSlot(rc) ? 0 : rc;
    } else if (type == XTARVO_KEY_PRIVATE) {
        int rc = xtarvo_reload_private_key();
        if (rc != 0) {
            XTLOG(XLOG_ERROR, "xtarvo_reload_private_key failed %08x", static_cast<unsigned>(rc));
            status_ = static_cast<uint32_t>(rc);
        }
    }
}

ScopedVXTokenLock::~ScopedVXTokenLock()
{
    // The transaction always ends, but only a lock that was taken is released.
    vxtoken_endTransaction(ctx_);
    if (locked_)
        vxtoken_unlockContext(ctx_);
}

namespace {

// Uploads the private key into `slot` (255: the key chooses), names it and
// checks it; the slot or -3.
int uploadPrivateKey(unsigned char slot)
{
    VXTokenContext ctx = tokenContext();
    PrivateKeyBook &book = privateKey();
    // The length fits an unsigned short because xtarvo_load_private_key refuses keys above 0xFFFF
    // bytes.
    uint32_t placed = vxtoken_uploadKey(ctx, slot, book.buf.data(), static_cast<unsigned short>(book.buf.size()));
    if (!isSlot(placed)) {
        XTLOG(XLOG_ERROR, "Error loading private key");
        return XTARVO_E_KEY;
    }
    // The result of naming is not checked. The key-info query below is what confirms the key is in
    // the slot.
    vxtoken_setName(ctx, static_cast<unsigned char>(placed), reinterpret_cast<const unsigned char *>(book.name.data()),
                    static_cast<unsigned char>(book.name.size()));
    KeyInfo info{};
    if (vxtoken_getKeyInfo(ctx, static_cast<unsigned char>(placed), &info) != 0) {
        XTLOG(XLOG_ERROR, "Error getting key info");
        return XTARVO_E_KEY;
    }
    return static_cast<int>(placed);
}

}  // namespace

// Returns a slot without updating _xtarvo_pk_kn. An RSA-CRT key already carrying the identity's
// name is used as it is. Otherwise the key is uploaded to a slot of the token's choosing. The
// stored copy lets later reloads put it back.
int xtarvo_load_private_key(const unsigned char *key, unsigned long keyLength, const unsigned char *puid,
                            unsigned long puidLength)
{
    VXTokenContext ctx = tokenContext();
    ScopedVXTokenLock lock(ctx, XTARVO_KEY_NONE);
    unsigned char name[CryptoPP::SHA1::DIGESTSIZE];
    try {
        CryptoPP::SHA1().CalculateDigest(name, puid, puidLength);
    } catch (const std::exception &) {
        XTLOG(XLOG_ERROR, "Error in SHA1 function");
        return XTARVO_E_INTERNAL;
    }
    // The hash is taken before this check, so a bad key still costs one SHA-1 but changes nothing
    // stored.
    if (key == nullptr || keyLength == 0 || keyLength > 0xFFFF)
        return XTARVO_E_PARAMS;
    PrivateKeyBook &book = privateKey();
    // The book is replaced before any token work, so a later failure still leaves this key for
    // xtarvo_reload_private_key.
    book.buf.Assign(key, keyLength);
    book.name.assign(reinterpret_cast<const char *>(name), sizeof name);

    uint32_t found = vxtoken_getHandleByName(ctx, name, sizeof name);
    if (isSlot(found)) {
        KeyInfo info{};
        if (vxtoken_getKeyInfo(ctx, static_cast<unsigned char>(found), &info) != 0) {
            XTLOG(XLOG_ERROR, "Error getting key info");
            return XTARVO_E_KEY;
        }
        if (info.type == kKeyTypeRsaCrt)
            return static_cast<int>(found);
        // Another kind of key carries the name: it loses it.
        vxtoken_setName(ctx, static_cast<unsigned char>(found), nullptr, 0);
    } else if (found > kLibraryFailure) {
        XTLOG(XLOG_ERROR, "Error communication with token");
        return XTARVO_E_KEY;
    }
    return uploadPrivateKey(VXTOKEN_KEY_SLOT_ANY);
}

// Accepts a named key only in the recorded slot. For example, with _xtarvo_pk_kn 5 and an RSA-CRT
// key named there, it returns 0 at once. A key with that name in another slot is ignored. The
// upload then goes to slot 5.
int xtarvo_reload_private_key()
{
    VXTokenContext ctx = tokenContext();
    ScopedVXTokenLock lock(ctx, XTARVO_KEY_NONE);
    PrivateKeyBook &book = privateKey();
    if (book.buf.empty()) {
        XTLOG(XLOG_ERROR, "Error loading private key");
        return XTARVO_E_KEY;
    }
    uint32_t found = vxtoken_getHandleByName(ctx, reinterpret_cast<const unsigned char *>(book.name.data()),
                                             static_cast<unsigned char>(book.name.size()));
    if (isSlot(found) && static_cast<int>(found) == _xtarvo_pk_kn) {
        KeyInfo info{};
        if (vxtoken_getKeyInfo(ctx, static_cast<unsigned char>(found), &info) != 0) {
            XTLOG(XLOG_ERROR, "Error getting key info");
            return XTARVO_E_KEY;
        }
        if (info.type == kKeyTypeRsaCrt)
            return 0;
        // A key of the wrong type in the recorded slot is deleted before the upload reuses that
        // slot.
        vxtoken_deleteKey(ctx, static_cast<unsigned char>(found));
    } else if (!isSlot(found) && found > kLibraryFailure) {
        XTLOG(XLOG_ERROR, "Error communication with token");
        return XTARVO_E_KEY;
    }
    // A recorded value outside 0 to 255 lets the token choose the slot.
    unsigned char slot = _xtarvo_pk_kn >= 0 && _xtarvo_pk_kn <= static_cast<int>(kLastSlot)
        ? static_cast<unsigned char>(_xtarvo_pk_kn)
        : VXTOKEN_KEY_SLOT_ANY;
    int placed = uploadPrivateKey(slot);
    if (placed < 0)
        return placed;
    // Later cipher selection in decrypt_key_pk reads this slot.
    _xtarvo_pk_kn = placed;
    return 0;
}

int xtarvo_getKN(int type)
{
    switch (type) {
    case XTARVO_KEY_TOKEN1:
        return _xtarvo_kn;
    case XTARVO_KEY_PRIVATE:
        return _xtarvo_pk_kn;
    case XTARVO_KEY_TOKEN2:
        return _xtarvo_kn2;
    default:
        XTLOG(XLOG_ERROR, "Bad key type in xtarvo_getKN: %d", type);
        // An unknown type yields XTARVO_KEY_NONE in place of a slot number.
        return XTARVO_KEY_NONE;
    }
}

// Every operation that needs a key on the Tessivo key puts it back itself
// when it takes the token lock (ScopedVXTokenLock: xtarvo_make_token_key for
// the token-held keys, xtarvo_reload_private_key for the private key), so a
// separate re-creation has nothing left to do. The entry point stays for
// callers that name it and refuses every type, so that none of them takes a
// key for put back on the strength of it.
int xtarvo_recreate_key(int) { return XTARVO_E_PARAMS; }

void xtarvo_clear_private_key()
{
    PrivateKeyBook &book = privateKey();
    // Wipes and empties the buffer. xtarvo_reload_private_key then returns XTARVO_E_KEY until a
    // new load.
    book.buf.CleanNew(0);
    book.name.clear();
}

// ------------------------------------------------------------ SecretKey

SecretKey::SecretKey(const unsigned char *bytes, size_t length) : value_(bytes, length) {}

SecretKey::~SecretKey() = default;  // the secure block wipes itself

// Takes the random bytes from the token under its lock. On failure the token status comes back as
// an int and *out is left as it was. The caller receives the new object and ends it with Release.
int SecretKey::create_key(SecretKey **out)
{
    if (out == nullptr)
        return XTARVO_E_PARAMS;
    CryptoPP::SecByteBlock buffer(kSecretKeySize);
    // Zeroed first, so bytes the token does not write are never left uninitialised.
    std::memset(buffer.data(), 0, buffer.size());
    ScopedVXTokenLock lock(tokenContext(), XTARVO_KEY_TOKEN2);
    uint32_t rc = vxtoken_getRandom(tokenContext(), buffer.data(), static_cast<unsigned>(buffer.size()));
    if (rc != 0) {
        XTLOG(XLOG_ERROR, "vxtoken_getRandom returned %08x", rc);
        return static_cast<int>(rc);
    }
    xtarvo_log_key_fp("create_key", buffer.data(), buffer.size());
    *out = new SecretKey(buffer.data(), buffer.size());
    return 0;
}

int SecretKey::encrypt_key(OCTET_STRING &out) const
{
    VXTokenContext ctx = tokenContext();
    ScopedVXTokenLock lock(ctx, XTARVO_KEY_TOKEN2);
    if (lock.status() != 0)
        return static_cast<int>(lock.status());
    if (value_.size() < kSecretKeySize)
        return XTARVO_E_PARAMS;
    xtarvo_log_key_fp("encrypt_key", value_.data(), kSecretKeySize);
    uint32_t rc = vxtoken_cipherSelect(ctx, static_cast<unsigned char>(_xtarvo_kn2),
                                       static_cast<CipherAlgorithm>(kCipherDes3CbcPad), kIv, kTokenIvSize);
    if (rc != 0) {
        XTLOG(XLOG_ERROR, "vxtoken_cipherSelect returned %08x", rc);
        return static_cast<int>(rc);
    }
    const std::string &marker = xtarvo_token_key_material(2);
    unsigned char buffer[kLongFormSize];
    std::memcpy(buffer, marker.data(), kMarkerSize);
    // An in/out value: the room on entry, the bytes written on return. The blob is marker plus
    // ciphertext, and only exactly 48 bytes is later read back as the long form.
    unsigned long produced = kLongFormSize - kMarkerSize;
    // The final argument 1 marks the last piece, as in decrypt_key_pk, where earlier pieces pass
    // 0.
    rc = vxtoken_cipherProcess(ctx, VXTOKEN_JOB_ENCRYPT, value_.data(), kSecretKeySize, buffer + kMarkerSize, &produced,
                               1);
    if (rc == kMustBeReimported || rc == kKeyUnusable) {
        setOctets(out, buffer, kLongFormSize);
        return XTARVO_E_PARAMS;
    }
    if (rc != 0) {
        clearOctets(out);
        XTLOG(XLOG_ERROR, "vxtoken_cipherProcess returned %08x", rc);
        return static_cast<int>(rc);
    }
    setOctets(out, buffer, kMarkerSize + produced);
    xtarvo_log_key_fp("encrypt_key", out.buf, static_cast<size_t>(out.size));
    return 0;
}

int SecretKey::decrypt_key(const OCTET_STRING &blob, SecretKey **out, KeyCache *cache)
{
    // A null buffer counts as an empty blob.
    return decrypt_key_bytes(blob.buf, blob.buf ? static_cast<size_t>(blob.size) : 0, out, cache);
}

int SecretKey::decrypt_key(const std::basic_string<unsigned char> &blob, SecretKey **out, KeyCache *cache)
{
    return decrypt_key_bytes(blob.data(), blob.size(), out, cache);
}

// The cache is keyed by the whole blob. A hit comes back with a reference already added by getKey.
// Only exactly 24 bytes, or 48 bytes starting with the marker, are token-wrapped. Anything else
// gets XTARVO_E_NOT_TOKEN_WRAPPED before the token is touched.
int SecretKey::decrypt_key_bytes(const unsigned char *blob, size_t length, SecretKey **out, KeyCache *cache)
{
    if (out == nullptr)
        return XTARVO_E_PARAMS;
    const std::string id(reinterpret_cast<const char *>(blob), length);
    if (cache != nullptr) {
        if (SecretKey *hit = cache->getKey(id)) {
            *out = hit;
            return 0;
        }
    }
    int type;
    const unsigned char *ciphertext;
    const std::string &marker = xtarvo_token_key_material(2);
    if (length == kShortFormSize) {
        type = XTARVO_KEY_TOKEN1;
        ciphertext = blob;
    } else if (length == kLongFormSize && std::memcmp(blob, marker.data(), kMarkerSize) == 0) {
        type = XTARVO_KEY_TOKEN2;
        ciphertext = blob + kMarkerSize;
    } else {
        return XTARVO_E_NOT_TOKEN_WRAPPED;
    }
    VXTokenContext ctx = tokenContext();
    ScopedVXTokenLock lock(ctx, type);
    if (lock.status() != 0)
        return static_cast<int>(lock.status());
    xtarvo_log_key_fp("decrypt_key", blob, length);
    // Read after the lock, which has just made the key and recorded its slot.
    const int slot = type == XTARVO_KEY_TOKEN1 ? _xtarvo_kn : _xtarvo_kn2;
    uint32_t rc = vxtoken_cipherSelect(ctx, static_cast<unsigned char>(slot),
                                       static_cast<CipherAlgorithm>(kCipherDes3CbcPad), kIv, kTokenIvSize);
    if (rc != 0) {
        XTLOG(XLOG_ERROR, "vxtoken_cipherSelect returned %08x", rc);
        return static_cast<int>(rc);
    }
    CryptoPP::SecByteBlock plain(kSecretKeySize);
    unsigned long produced = plain.size();
    // Both forms hand the token exactly 24 bytes of ciphertext.
    rc = vxtoken_cipherProcess(ctx, VXTOKEN_JOB_DECRYPT, ciphertext, kShortFormSize, plain.data(), &produced, 1);
    if (rc == kMustBeReimported || rc == kKeyUnusable)
        return XTARVO_E_PARAMS;
    if (rc != 0) {
        XTLOG(XLOG_ERROR, "vxtoken_cipherProcess returned %08x", rc);
        return static_cast<int>(rc);
    }
    // A wrapped value of any other length is broken data.
    if (produced != kSecretKeySize) {
        XTLOG(XLOG_ERROR, "Unwrapped key has %lu bytes, expected %zu", produced, kSecretKeySize);
        return XTARVO_E_BROKEN_DATA;
    }
    xtarvo_log_key_fp("decrypt_key", plain.data(), plain.size());
    auto *key = new SecretKey(plain.data(), plain.size());
    // The cache takes its own reference, so the caller and the cache each release one.
    if (cache != nullptr)
        cache->addKey(id, key);
    *out = key;
    return 0;
}

int SecretKey::encrypt_data_pc(OCTET_STRING &out, const unsigned char *data, unsigned long length) const
{
    if (data == nullptr && length != 0)
        return XTARVO_E_PARAMS;
    if (value_.size() < kSecretKeySize)
        return XTARVO_E_PARAMS;
    try {
        CryptoPP::SecByteBlock cipher;
        static const unsigned char empty = 0;
        // Empty data is given a dummy pointer with length 0. The output is then a single 16-byte
        // padding block.
        aesCbc(true, value_.data(), data ? data : &empty, length, cipher);
        setOctets(out, cipher.data(), cipher.size());
        return 0;
    } catch (const std::exception &) {
        clearOctets(out);
        return XTARVO_E_BROKEN_DATA;
    }
}

int SecretKey::encrypt_key_pc(const SecretKey *parent, OCTET_STRING &out) const
{
    if (parent == nullptr || value_.size() < kSecretKeySize)
        return XTARVO_E_PARAMS;
    // Wraps only the first kSecretKeySize bytes of this key under the parent.
    return parent->encrypt_data_pc(out, value_.data(), kSecretKeySize);
}

int SecretKey::decrypt_key_pc(const OCTET_STRING &blob, const SecretKey *parent, SecretKey **out)
{
    // Padding errors and wrong lengths both end as XTARVO_E_BROKEN_DATA. *out is set only on
    // success.
    if (parent == nullptr || out == nullptr || parent->size() < kSecretKeySize)
        return XTARVO_E_PARAMS;
    const size_t length = blob.buf ? static_cast<size_t>(blob.size) : 0;
    xtarvo_log_key_fp("decrypt_key_pc", blob.buf, length);
    try {
        CryptoPP::SecByteBlock plain;
        aesCbc(false, parent->data(), blob.buf, length, plain);
        if (plain.size() != kSecretKeySize)
            return XTARVO_E_BROKEN_DATA;
        xtarvo_log_key_fp("decrypt_key_pc", plain.data(), plain.size());
        *out = new SecretKey(plain.data(), plain.size());
        return 0;
    } catch (const std::exception &) {
        return XTARVO_E_BROKEN_DATA;
    }
}

// On success *out is a malloc'd string the caller frees with free, and empty plaintext gives "".
// On every failure *out stays null.
int SecretKey::decrypt_name_pc(const OCTET_STRING &blob, char **out) const
{
    if (out == nullptr || value_.size() < kSecretKeySize)
        return XTARVO_E_PARAMS;
    const size_t length = blob.buf ? static_cast<size_t>(blob.size) : 0;
    xtarvo_log_key_fp("decrypt_name_pc", blob.buf, length);
    xtarvo_log_key_fp("decrypt_name_pc", value_.data(), kSecretKeySize);
    *out = nullptr;
    try {
        CryptoPP::SecByteBlock plain;
        aesCbc(false, value_.data(), blob.buf, length, plain);
        // A NUL would silently cut the name short.
        if (!plain.empty() && std::memchr(plain.data(), '\0', plain.size()) != nullptr)
            return XTARVO_E_BROKEN_DATA;
        char *text = static_cast<char *>(std::malloc(plain.size() + 1));
        if (text == nullptr)
            return XTARVO_E_BROKEN_DATA;
        if (!plain.empty())
            std::memcpy(text, plain.data(), plain.size());
        text[plain.size()] = '\0';
        *out = text;
        return 0;
    } catch (const std::exception &) {
        return XTARVO_E_BROKEN_DATA;
    }
}

// Returns 0 in every case except a null `out`. The size is 4 little-endian bytes; for example, 10
// 27 00 00 gives 10000. Any other plaintext length, or a failed decryption, leaves 0.
int SecretKey::decrypt_size(const OCTET_STRING *blob, unsigned long *out) const
{
    if (out == nullptr)
        return XTARVO_E_PARAMS;
    *out = 0;
    if (blob == nullptr || value_.size() < kSecretKeySize)
        return 0;
    try {
        CryptoPP::SecByteBlock plain;
        aesCbc(false, value_.data(), blob->buf, blob->buf ? static_cast<size_t>(blob->size) : 0, plain);
        if (plain.size() == 4)
            *out = static_cast<unsigned long>(plain[0]) | static_cast<unsigned long>(plain[1]) << 8 |
                static_cast<unsigned long>(plain[2]) << 16 | static_cast<unsigned long>(plain[3]) << 24;
    } catch (const std::exception &) {
        *out = 0;
    }
    return 0;
}

int SecretKey::encrypt_key_pk(const CryptoPP::RSAFunction &publicKey, OCTET_STRING &out) const
{
    try {
        // One random pool is shared by every call. The mutex serialises its use during encryption.
        static std::mutex poolLock;
        static CryptoPP::AutoSeededRandomPool pool;
        CryptoPP::RSAES_PKCS1v15_Encryptor encryptor(publicKey);
        std::string cipher;
        std::lock_guard<std::mutex> guard(poolLock);
        // Encrypts the whole stored value with PKCS#1 v1.5. The output has the length of the RSA
        // modulus.
        CryptoPP::StringSource(value_.data(), value_.size(), true,
                               new CryptoPP::PK_EncryptorFilter(pool, encryptor, new CryptoPP::StringSink(cipher)));
        setOctets(out, reinterpret_cast<const unsigned char *>(cipher.data()), cipher.size());
        return 0;
    } catch (const std::exception &e) {
        XTLOG(XLOG_ERROR, "Public key encryption failed: %s", e.what());
        return XTARVO_E_BROKEN_DATA;
    }
}

// Sends the blob to the token in 255-byte pieces, with only the last one marked final. For
// example, 512 bytes go as 255, 255 and a final 2. A blob of exactly 255 bytes goes as one final
// piece, and an empty one as a final piece of 0 bytes.
int SecretKey::decrypt_key_pk(const OCTET_STRING &blob, SecretKey **out)
{
    if (out == nullptr)
        return XTARVO_E_PARAMS;
    VXTokenContext ctx = tokenContext();
    ScopedVXTokenLock lock(ctx, XTARVO_KEY_PRIVATE);
    if (lock.status() != 0)
        return static_cast<int>(lock.status());
    const size_t length = blob.buf ? static_cast<size_t>(blob.size) : 0;
    xtarvo_log_key_fp("decrypt_key_pk", blob.buf, length);
    uint32_t rc = vxtoken_cipherSelect(ctx, static_cast<unsigned char>(_xtarvo_pk_kn),
                                       static_cast<CipherAlgorithm>(kCipherRsaPkcs), nullptr, 0);
    if (rc != 0) {
        XTLOG(XLOG_ERROR, "vxtoken_cipherSelect returned %08x", rc);
        return static_cast<int>(rc);
    }
    CryptoPP::SecByteBlock plain(kSecretKeySize);
    std::memset(plain.data(), 0, plain.size());
    size_t filled = 0;
    size_t offset = 0;
    rc = 0;
    // A command carries at most 255 bytes.
    while (length - offset > kRsaPiece && rc == 0) {
        // The room shrinks as pieces fill the buffer, so the token never writes past
        // kSecretKeySize bytes.
        unsigned long room = kSecretKeySize - filled;
        rc = vxtoken_cipherProcess(ctx, VXTOKEN_JOB_DECRYPT, blob.buf + offset, kRsaPiece, plain.data() + filled, &room,
                                   0);
        if (rc == 0)
            filled += room;
        offset += kRsaPiece;
    }
    if (rc == 0) {
        unsigned long room = kSecretKeySize - filled;
        rc = vxtoken_cipherProcess(ctx, VXTOKEN_JOB_DECRYPT, blob.buf + offset,
                                   static_cast<unsigned char>(length - offset), plain.data() + filled, &room, 1);
        if (rc == 0)
            filled += room;
    }
    if (rc == kKeyUnusable) {
        // The key refuses the slot: it is emptied and loaded again next time.
        vxtoken_deleteKey(ctx, static_cast<unsigned char>(_xtarvo_pk_kn));
        // The name lookup in the next reload then finds nothing, and the stored key is uploaded
        // again.
        _xtarvo_pk_kn = VXTOKEN_KEY_SLOT_ANY;
    }
    if (rc != 0) {
        XTLOG(XLOG_ERROR, "vxtoken_cipherProcess returned %08x", rc);
        return static_cast<int>(rc);
    }
    // A shorter answer would give a key padded with zeros: a wrong key.
    if (filled != kSecretKeySize) {
        XTLOG(XLOG_ERROR, "Private key decryption gave %zu bytes, expected %zu", filled, kSecretKeySize);
        return XTARVO_E_BROKEN_DATA;
    }
    xtarvo_log_key_fp("decrypt_key_pk", plain.data(), plain.size());
    *out = new SecretKey(plain.data(), plain.size());
    return 0;
}

// Element 0 is token-wrapped and may come from the cache. Each later element is AES-CBC under the
// key before it. For a chain of 3: [0] unwraps to K0, K1 is [1] decrypted under K0, and K2 is [2]
// decrypted under K1; K2 is the result.
int SecretKey::resolve_key_chain(const KeyChain &chain, SecretKey **out, KeyCache *cache)
{
    if (out == nullptr)
        return XTARVO_E_PARAMS;
    const auto &list = chain.parentkeys.list;
    if (list.count <= 0) {
        XTLOG(XLOG_ERROR, "Server returned empty key chain.");
        return XTARVO_E_REPLY;
    }
    SecretKey *first = nullptr;
    int rc = decrypt_key(*list.array[0], &first, cache);
    if (rc != 0)
        return rc;
    xtarvo_log_key_fp("resolve_key_chain", first->data(), first->size());
    CryptoPP::SecByteBlock working(first->data(), first->size());
    // Only the copy in `working` is used from here on. When the key came from the cache, the cache
    // still holds its own reference.
    first->Release();
    for (int i = 1; i < list.count; ++i) {
        const OCTET_STRING &element = *list.array[i];
        const size_t length = element.buf ? static_cast<size_t>(element.size) : 0;
        xtarvo_log_key_fp("resolve_key_chain", element.buf, length);
        try {
            CryptoPP::SecByteBlock plain;
            aesCbc(false, working.data(), element.buf, length, plain);
            if (plain.size() != kSecretKeySize) {
                XTLOG(XLOG_ERROR, "Error in returned key chain. Wrong key size.");
                return XTARVO_E_BROKEN_DATA;
            }
            // Each element must decrypt to exactly kSecretKeySize bytes, or the chain stops with
            // XTARVO_E_BROKEN_DATA.
            working = plain;
            xtarvo_log_key_fp("resolve_key_chain", working.data(), working.size());
        } catch (const std::exception &) {
            return XTARVO_E_BROKEN_DATA;
        }
    }
    *out = new SecretKey(working.data(), working.size());
    return 0;
}

int SecretKey::get_key(const ACList &acl, SecretKey **out)
{
    if (_xtarvo_puid == nullptr)
        return XTARVO_E_STATE;
    const OCTET_STRING *key = nullptr;
    // The owner is checked first, then the entries in order, and the first matching entry wins.
    if (samePuid(acl.ownerpuid)) {
        key = &acl.ownerkey;
    } else {
        for (int i = 0; i < acl.entries.list.count; ++i) {
            if (samePuid(acl.entries.list.array[i]->puid)) {
                key = &acl.entries.list.array[i]->key;
                break;
            }
        }
    }
    if (key == nullptr)
        return XTARVO_E_NOT_IN_ACL;
    // A key of sufficient size that is neither 24 nor 48 bytes still fails later, with
    // XTARVO_E_NOT_TOKEN_WRAPPED from decrypt_key.
    if (key->size < static_cast<int>(kSecretKeySize))
        return XTARVO_E_ACL_KEY_SHORT;
    return decrypt_key(*key, out, nullptr);
}

int SecretKey::decrypt_audit_key(const DirectoryKey &record, const SecretKey *parent, SecretKey **out)
{
    switch (record.present) {
    case DirectoryKey_PR_aclentry:
        // Decrypted without the cache, as in get_key.
        return decrypt_key(record.choice.aclentry, out, nullptr);
    case DirectoryKey_PR_parent:
        // A null parent is refused inside decrypt_key_pc with XTARVO_E_PARAMS.
        return decrypt_key_pc(record.choice.parent, parent, out);
    case DirectoryKey_PR_group: {
        SecretKey *groupKey = nullptr;
        int rc = decrypt_key(record.choice.group.groupkey, &groupKey, nullptr);
        if (rc != 0)
            return rc;
        rc = decrypt_key_pc(record.choice.group.filekey, groupKey, out);
        // The group key is released whether or not the file key was unwrapped.
        groupKey->Release();
        return rc;
    }
    default:
        XTLOG(XLOG_ERROR, "Unsupported type of DirectoryKey_t");
        return XTARVO_E_PARAMS;
    }
}

// The caller owns the new cipher object. It is keyed with the whole stored value.
CryptoPP::BlockCipher *SecretKey::getEnc() const { return new CryptoPP::AES::Encryption(value_.data(), value_.size()); }

CryptoPP::BlockCipher *SecretKey::getDec() const { return new CryptoPP::AES::Decryption(value_.data(), value_.size()); }

// ------------------------------------------------------------ KeyCache

KeyCache::~KeyCache()
{
    // The cache releases exactly the one reference addKey took for each entry.
    for (auto &entry : keys_)
        entry.second->Release();
}

void KeyCache::addKey(const std::string &id, SecretKey *key)
{
    // For a duplicate id the first key stays, and the new one gets no reference from the cache.
    if (key == nullptr || keys_.count(id))
        return;
    key->AddRef();
    keys_.emplace(id, key);
}

SecretKey *KeyCache::getKey(const std::string &id)
{
    auto it = keys_.find(id);
    if (it == keys_.end())
        return nullptr;
    // The key is returned with an extra reference, which the caller releases.
    return static_cast<SecretKey *>(it->second->AddRef());
}
