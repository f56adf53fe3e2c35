// Wrapped keys, names and sizes from the Xtarvo server through the shared
// storage library's key module. In a shared folder they come from other
// users, so nothing in them is trusted.
//
// The first byte picks what the rest is:
//   0 a key chain (DER), resolved with a cache that already holds two
//     token-wrapped keys (one of each form), as an audit reply's cache
//     does: the client-side steps after the first run in software;
//   1 an encrypted name, 2 a key wrapped under a parent key, 3 an
//     encrypted size, each under a fixed key;
//   4 a token-wrapped key (the cache's two, or anything else, which must
//     fail cleanly without a Tessivo key);
//   5 a directory-key record (DER) under a fixed parent key.
// The client-side cipher is deterministic, so whatever decrypts must
// encrypt back to the very bytes that came in.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/private_codes.h"
#include "xtarvo_fuzz_rig.h"

extern "C" {
#include "DirectoryKey.h"
#include "KeyChain.h"
}

using namespace xtarvo_fuzz;

namespace {

// The two token-wrapped keys the cache holds: a short form, and a long
// form behind the marker of the second token-held key.
const unsigned char kShortForm[24] = {0x24, 0x5B, 0x0E, 0x93, 0xC1, 0x7A, 0x66, 0x02, 0xD8, 0x3F, 0x11, 0xE4,
                                      0x87, 0x2C, 0xB5, 0x4A, 0x70, 0x19, 0x9D, 0x06, 0xFB, 0x38, 0x61, 0xAE};

Bytes longForm()
{
    const std::string &marker = xtarvo_token_key_material(2);
    Bytes blob(reinterpret_cast<const unsigned char *>(marker.data()), marker.size());
    for (unsigned char i = 0; i < 24; ++i)
        blob.push_back(static_cast<unsigned char>(0xA0 ^ (i * 11)));
    return blob;
}

std::string idOf(const Bytes &b) { return std::string(reinterpret_cast<const char *>(b.data()), b.size()); }

// A cache as a reply handler holds it, with the two keys unwrapped
// already: the short form opens to kOtherKey, the long to kDirectoryKey.
struct SeededCache {
    KeyCache cache;
    SecretKey *shortKey = new SecretKey(kOtherKey, kSecretKeySize);
    SecretKey *longKey = new SecretKey(kDirectoryKey, kSecretKeySize);
    SeededCache()
    {
        cache.addKey(idOf(Bytes(kShortForm, sizeof kShortForm)), shortKey);
        cache.addKey(idOf(longForm()), longKey);
    }
    ~SeededCache()
    {
        shortKey->Release();
        longKey->Release();
    }
    const SecretKey *holds(const Bytes &blob) const
    {
        if (blob == Bytes(kShortForm, sizeof kShortForm))
            return shortKey;
        if (blob == longForm())
            return longKey;
        return nullptr;
    }
};

Bytes valueOf(const SecretKey *key) { return Bytes(key->data(), key->size()); }

Bytes encryptUnder(const SecretKey &key, const Bytes &plain)
{
    Filled out;
    check(key.encrypt_data_pc(out.value, plain.data(), plain.size()) == 0, "encryption failed");
    return out.bytes();
}

// A token unwrap without a Tessivo key: a blob of neither form is refused
// as such, one of a form fails on the key; the out-pointer stays.
void expectTokenFailure(int rc, const Bytes &blob, const SecretKey *out)
{
    check(rc != 0, "a token-wrapped key opened without a Tessivo key");
    check(out == nullptr, "a failed unwrap handed out a key");
    const std::string &marker = xtarvo_token_key_material(2);
    const bool form =
        blob.size() == 24 || (blob.size() == 48 && std::memcmp(blob.data(), marker.data(), marker.size()) == 0);
    check(form || rc == XTARVO_E_NOT_TOKEN_WRAPPED, "a blob of neither form was not refused as such");
}

void keyChain(const uint8_t *data, size_t size)
{
    Decoded<KeyChain_t> decoded(asn_DEF_KeyChain, data, size);
    KeyChain_t *chain = decoded.get();
    if (chain == nullptr)
        return;
    SeededCache seeded;
    SecretKey *key = nullptr;
    const int rc = SecretKey::resolve_key_chain(*chain, &key, &seeded.cache);
    auto &list = chain->parentkeys.list;
    if (rc != 0) {
        check(key == nullptr, "a failed chain handed out a key");
        if (list.count == 0)
            check(rc == XTARVO_E_REPLY, "an empty chain was not refused as such");
        else if (seeded.holds(bytesOf(*list.array[0])) == nullptr)
            expectTokenFailure(rc, bytesOf(*list.array[0]), nullptr);
        else
            check(rc == XTARVO_E_BROKEN_DATA, "a client-side step failed with another code");
        return;
    }
    check(key != nullptr && key->size() == kSecretKeySize, "a chain gave no 16-byte key");
    const SecretKey *first = seeded.holds(bytesOf(*list.array[0]));
    check(first != nullptr, "a chain opened without the Tessivo key");
    if (list.count == 1) {
        check(valueOf(key) == valueOf(first), "a one-element chain gave another key");
    } else {
        // The last element is the key wrapped under the key before it.
        const int count = list.count;
        list.count = count - 1;
        SecretKey *before = nullptr;
        const int again = SecretKey::resolve_key_chain(*chain, &before, &seeded.cache);
        list.count = count;
        check(again == 0 && before != nullptr, "the chain's prefix did not resolve");
        Filled wrapped;
        check(key->encrypt_key_pc(before, wrapped.value) == 0, "re-wrapping failed");
        check(wrapped.bytes() == bytesOf(*list.array[count - 1]), "the last element does not wrap the key");
        before->Release();
    }
    key->Release();
}

void encryptedName(const SecretKey &key, const Bytes &blob)
{
    OCTET_STRING_t o = view(blob.data(), blob.size());
    char *name = reinterpret_cast<char *>(1);
    const int rc = key.decrypt_name_pc(o, &name);
    if (rc != 0) {
        check(rc == XTARVO_E_BROKEN_DATA && name == nullptr, "a failed name is not -23 with no text");
        return;
    }
    check(name != nullptr, "a name without text");
    const size_t length = std::strlen(name);
    check(encryptUnder(key, Bytes(reinterpret_cast<unsigned char *>(name), length)) == blob,
          "the name does not encrypt back to what came in (cut short?)");
    std::free(name);
}

void parentWrapped(const SecretKey &parent, const Bytes &blob)
{
    OCTET_STRING_t o = view(blob.data(), blob.size());
    SecretKey *key = nullptr;
    const int rc = SecretKey::decrypt_key_pc(o, &parent, &key);
    if (rc != 0) {
        check(rc == XTARVO_E_BROKEN_DATA && key == nullptr, "a failed unwrap is not -23 with no key");
        return;
    }
    check(key != nullptr && key->size() == kSecretKeySize, "an unwrapped key of another size");
    Filled wrapped;
    check(key->encrypt_key_pc(&parent, wrapped.value) == 0, "re-wrapping failed");
    check(wrapped.bytes() == blob, "the key does not wrap back to what came in");
    key->Release();
}

void encryptedSize(const SecretKey &key, const Bytes &blob)
{
    OCTET_STRING_t o = view(blob.data(), blob.size());
    unsigned long value = 12345;
    check(key.decrypt_size(&o, &value) == 0, "a size read failed");
    check(value <= 0xFFFFFFFFul, "a size wider than its four bytes");
    if (value != 0) {
        const unsigned char le[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                     static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
        check(encryptUnder(key, Bytes(le, 4)) == blob, "the size does not encrypt back to what came in");
    }
}

void tokenWrapped(const Bytes &blob)
{
    SeededCache seeded;
    SecretKey *key = nullptr;
    const int rc = SecretKey::decrypt_key(view(blob.data(), blob.size()), &key, &seeded.cache);
    if (const SecretKey *cached = seeded.holds(blob)) {
        check(rc == 0 && key == cached, "a cached key was not handed out");
        key->Release();
        return;
    }
    expectTokenFailure(rc, blob, key);
}

void directoryKey(const SecretKey &parent, const uint8_t *data, size_t size)
{
    Decoded<DirectoryKey_t> decoded(asn_DEF_DirectoryKey, data, size);
    DirectoryKey_t *record = decoded.get();
    if (record == nullptr)
        return;
    SecretKey *key = nullptr;
    const int rc = SecretKey::decrypt_audit_key(*record, &parent, &key);
    switch (record->present) {
    case DirectoryKey_PR_parent:
        if (rc == 0) {
            Filled wrapped;
            check(key->encrypt_key_pc(&parent, wrapped.value) == 0, "re-wrapping failed");
            check(wrapped.bytes() == bytesOf(record->choice.parent), "the key does not wrap back");
            key->Release();
        } else {
            check(rc == XTARVO_E_BROKEN_DATA && key == nullptr, "a failed parent unwrap is not -23");
        }
        break;
    case DirectoryKey_PR_aclentry:
        expectTokenFailure(rc, bytesOf(record->choice.aclentry), key);
        break;
    case DirectoryKey_PR_group:
        expectTokenFailure(rc, bytesOf(record->choice.group.groupkey), key);
        break;
    default:
        check(rc == XTARVO_E_PARAMS && key == nullptr, "an unknown record was not refused");
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    prepareLibrary(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int what = data[0] % 6;
    ++data;
    --size;
    const Bytes blob(data, size);
    SecretKey directory(kDirectoryKey, kSecretKeySize);
    switch (what) {
    case 0:
        keyChain(data, size);
        break;
    case 1:
        encryptedName(directory, blob);
        break;
    case 2:
        parentWrapped(directory, blob);
        break;
    case 3:
        encryptedSize(directory, blob);
        break;
    case 4:
        tokenWrapped(blob);
        break;
    default:
        directoryKey(directory, data, size);
        break;
    }
    return 0;
}
