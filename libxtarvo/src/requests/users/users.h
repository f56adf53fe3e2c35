// The key's owner as a user of the service (registering, deleting) and the
// look-ups of users and their public keys.
#pragma once

#include <string>

#include "keys/login.h"
#include "requests/request_helpers.h"

// SHA-256 of a DER public key in upper-case hex, with its terminating zero.
inline constexpr size_t kKeyFingerprintSize = XTARVO_KEY_FINGERPRINT_SIZE;

// Registers the key's owner: the key makes the user's key pair; the public
// half goes to the service as a DER SubjectPublicKeyInfo, the private half
// in the key's own export form. The reply is a login.
class Xtarvo_CreateUser : public Xtarvo_Auth {
public:
    Xtarvo_CreateUser(xtarvo_session **s, void *userData) : Xtarvo_Auth(s, userData, nullptr, false) {}
    ~Xtarvo_CreateUser() override;
    void onAuth(const char *ticket) override;
    void onChildFinished(XtarvoBasicSession *child, int code, void *result, unsigned long size) override;

    char *credential = nullptr;
    char *password = nullptr;
    unsigned char user_created = 0;
};

class Xtarvo_Destroy : public Xtarvo_Auth {
public:
    Xtarvo_Destroy(xtarvo_session **s, void *userData) : Xtarvo_Auth(s, userData, nullptr, false) {}
    void onAuth(const char *ticket) override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
};

// The key's public key blob (4, bits, L1, exponent, L2, modulus; lengths
// most significant byte first) as a DER SubjectPublicKeyInfo. 0, -3 for a
// blob of another form, or -7 when the encoding fails (`why` says why).
int xtarvo_public_key_der(const unsigned char *blob, size_t length, std::string &der, std::string &why);

class Xtarvo_UserLookup : public XtarvoBasicSession {
public:
    Xtarvo_UserLookup(xtarvo_session **s, void *userData, int code)
        : XtarvoBasicSession(s, userData, nullptr), code_(code)
    {}
    long onReply(long sid, ReplyTarvoV3_t *reply) override;

private:
    int code_;
};

// The SHA-256 of the bytes in upper-case hex.
void xtarvo_fingerprint(const unsigned char *data, size_t length, char out[kKeyFingerprintSize]);
