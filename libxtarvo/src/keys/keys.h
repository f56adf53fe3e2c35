// Keys: the SecretKey object that holds one key value, its three wrapped
// forms (on the Tessivo key with a token-held key, in software under a
// parent key, with another user's RSA public key), the encryption of names
// and sizes under a key, key chains and access lists, a per-reply cache of
// unwrapped keys, and the book of the keys the library keeps on the Tessivo
// key (two token-held wrapping keys and the user's private key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <cryptopp/secblock.h>

#include "protocol/session.h"
#include "vxtoken.h"

struct OCTET_STRING;
struct KeyChain;
struct ACList;
struct DirectoryKey;

namespace CryptoPP {
class BlockCipher;
class RSAFunction;
}  // namespace CryptoPP

class KeyCache;

// Every key this module makes holds exactly this many bytes.
inline constexpr size_t kSecretKeySize = 16;

class SecretKey : public RefCounted {
public:
    SecretKey() = default;
    SecretKey(const unsigned char *bytes, size_t length);
    ~SecretKey() override;

    // Results: 0, a negative library code, or a code of the token library.
    // Keys come back through out-pointers holding a new reference.
    static int create_key(SecretKey **out);
    int encrypt_key(OCTET_STRING &out) const;
    static int decrypt_key(const OCTET_STRING &blob, SecretKey **out, KeyCache *cache);
    static int decrypt_key(const std::basic_string<unsigned char> &blob, SecretKey **out, KeyCache *cache);
    int encrypt_key_pc(const SecretKey *parent, OCTET_STRING &out) const;
    static int decrypt_key_pc(const OCTET_STRING &blob, const SecretKey *parent, SecretKey **out);
    int encrypt_data_pc(OCTET_STRING &out, const unsigned char *data, unsigned long length) const;
    int decrypt_name_pc(const OCTET_STRING &blob, char **out) const;
    int decrypt_size(const OCTET_STRING *blob, unsigned long *out) const;
    int encrypt_key_pk(const CryptoPP::RSAFunction &publicKey, OCTET_STRING &out) const;
    static int decrypt_key_pk(const OCTET_STRING &blob, SecretKey **out);
    static int resolve_key_chain(const KeyChain &chain, SecretKey **out, KeyCache *cache);
    static int get_key(const ACList &acl, SecretKey **out);
    static int decrypt_audit_key(const DirectoryKey &record, const SecretKey *parent, SecretKey **out);
    // AES objects keyed with the whole value; the caller deletes them.
    CryptoPP::BlockCipher *getEnc() const;
    CryptoPP::BlockCipher *getDec() const;

    const unsigned char *data() const { return value_.data(); }
    size_t size() const { return value_.size(); }

private:
    static int decrypt_key_bytes(const unsigned char *blob, size_t length, SecretKey **out, KeyCache *cache);
    CryptoPP::SecByteBlock value_;  // wiped when freed
};

// Keys unwrapped on the Tessivo key during one reply, by their wrapped bytes.
class KeyCache {
public:
    KeyCache() = default;
    KeyCache(const KeyCache &) = delete;
    KeyCache &operator=(const KeyCache &) = delete;
    virtual ~KeyCache();
    void addKey(const std::string &id, SecretKey *key);
    // A new reference, or nullptr.
    SecretKey *getKey(const std::string &id);
    size_t size() const { return keys_.size(); }

private:
    std::map<std::string, SecretKey *> keys_;
};

// Which of the three keys on the Tessivo key (none: a token lock that puts
// no key back).
enum _xtarvo_key_type_t {
    XTARVO_KEY_NONE = -1,
    XTARVO_KEY_TOKEN1 = 0,
    XTARVO_KEY_PRIVATE = 1,
    XTARVO_KEY_TOKEN2 = 2,
};

// The book of the keys on the Tessivo key (process-wide).
extern int _xtarvo_kn;
extern int _xtarvo_kn2;
extern int _xtarvo_pk_kn;

// Key material of the two token-held keys. They are settings of the library
// (their defaults are what every installation that shares stored data
// uses); the second also marks the long form of a token-wrapped key.
const std::string &xtarvo_token_key_material(int which);  // 1 or 2
// 16 bytes for the first, 24 for the second; -4 for other lengths.
int xtarvo_set_token_key_material(int which, const unsigned char *bytes, size_t length);
void xtarvo_reset_token_key_material();
// The library's fixed initialisation vector (16 bytes).
const unsigned char *xtarvo_iv();

// Takes the token lock on the context (lock, transaction) and makes sure
// the key of that type is on the Tessivo key; ends both when it goes out of
// scope. status() is 0, or the failure of putting the key back: the
// operation must then stop rather than run on whatever holds the slot now.
class ScopedVXTokenLock {
public:
    ScopedVXTokenLock(VXTokenContext ctx, int type);
    ~ScopedVXTokenLock();
    ScopedVXTokenLock(const ScopedVXTokenLock &) = delete;
    ScopedVXTokenLock &operator=(const ScopedVXTokenLock &) = delete;
    uint32_t status() const { return status_; }

private:
    VXTokenContext ctx_;
    bool locked_;
    uint32_t status_ = 0;
};

// Creates (or finds again) a token-held key in its slot; the slot the key
// reports is stored. The slot (0..255), or the token library's code.
uint32_t xtarvo_make_token_key(int type);
int xtarvo_load_private_key(const unsigned char *key, unsigned long keyLength, const unsigned char *puid,
                            unsigned long puidLength);
int xtarvo_reload_private_key();
// The slot of that type's key; XTARVO_KEY_NONE for any other type.
int xtarvo_getKN(int type);
// Re-creates nothing: XTARVO_E_PARAMS for every type (see the definition).
int xtarvo_recreate_key(int type);
// Forgets the private key bytes and its name (library unload, tests).
void xtarvo_clear_private_key();

void xtarvo_log_key_fp(const char *label, const unsigned char *data, size_t length);

// The logged-in user's identifier as the server sent it; NULL before the
// first login.
extern unsigned char *_xtarvo_puid;
extern size_t _xtarvo_puid_size;
// Whether the identifier is the logged-in user's (false before the first
// login).
bool samePuid(const OCTET_STRING &puid);
