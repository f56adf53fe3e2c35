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

// The look-ups of a logged-in user, one request and one reply each, and
// what each makes of its reply.
namespace xtarvo_replies {
// The user's id, a copy that is the caller's.
void foundUser(XtarvoBasicSession *self, int code, const ReplyTarvoV3_t &reply);
// The user's name, full name, domain and the fingerprint of the public key.
void userInfo(XtarvoBasicSession *self, int code, const ReplyTarvoV3_t &reply);
// The users of the directory in the reply's order; the id copies are the
// caller's.
void users(XtarvoBasicSession *self, int code, const ReplyTarvoV3_t &reply);
}  // namespace xtarvo_replies

using Xtarvo_FindUser = Xtarvo_OneReply<XTARVO_OK_FIND_USER, xtarvo_replies::foundUser>;
using Xtarvo_GetUserInfo = Xtarvo_OneReply<XTARVO_OK_USER_INFO, xtarvo_replies::userInfo>;
using Xtarvo_ListUsers = Xtarvo_OneReply<XTARVO_OK_LIST_USERS, xtarvo_replies::users>;
using Xtarvo_SearchUsers = Xtarvo_OneReply<XTARVO_OK_SEARCH_USERS, xtarvo_replies::users>;

// The SHA-256 of the bytes in upper-case hex.
void xtarvo_fingerprint(const unsigned char *data, size_t length, char out[kKeyFingerprintSize]);
