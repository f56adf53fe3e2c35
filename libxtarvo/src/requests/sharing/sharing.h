// Users of the service, sharing directories with them, the access lists of
// shared directories, and the notifications that carry the offers.
#pragma once

#include <cryptopp/rsa.h>

#include "requests/directories/dir_command.h"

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

// The frame of the offers of a directory to a user or a group (a share, a
// change of owner): the offer is sent once both the directory's key and
// the receiver's key (a user's public key, a group's key) are here.
class Xtarvo_DirOffer : public Xtarvo_DirCommand {
public:
    using Xtarvo_DirCommand::Xtarvo_DirCommand;
    ~Xtarvo_DirOffer() override;
    // Takes the offer's data and asks for the directory's key; the caller
    // then asks for the receiver's.
    int begin(const xtarvo_path *dir, xtarvo_puid_t receiver, unsigned long ttl, const char *info);

    xtarvo_path *path = nullptr;
    std::basic_string<unsigned char> target;
    unsigned long ttl = 0;
    char *info = nullptr;
    long access = 0;  // the rights a share grants, and for how long
    long from = 0;
    long to = 0;
};

// An offer to a user: the receiver's public key comes from the service.
class Xtarvo_UserOffer : public Xtarvo_DirOffer {
public:
    using Xtarvo_DirOffer::Xtarvo_DirOffer;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;
    // Sends the lookup of the receiver's public key.
    int askReceiverKey();

    CryptoPP::RSAFunction public_key;
    long info_sid = 0;
    bool have_public_key = false;
    xtarvo_share_result_t result{};

protected:
    // The end of an offer the service answered with its ticket.
    virtual void onOffered() = 0;
};

class Xtarvo_ShareDirU : public Xtarvo_UserOffer {
public:
    using Xtarvo_UserOffer::Xtarvo_UserOffer;
    int makeRequest() override;

protected:
    void onOffered() override;
};

class Xtarvo_AcceptShareU : public Xtarvo_NewEntry {
public:
    using Xtarvo_NewEntry::Xtarvo_NewEntry;
    ~Xtarvo_AcceptShareU() override;
    void deferredInit() override;
    int makeRequest() override;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;

    char *ticket = nullptr;
    SecretKey *shared_key = nullptr;
    std::basic_string<unsigned char> wrapped_key;
};

class Xtarvo_ShareDirG : public Xtarvo_DirOffer {
public:
    using Xtarvo_DirOffer::Xtarvo_DirOffer;
    ~Xtarvo_ShareDirG() override;
    int makeRequest() override;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;

    SecretKey *group_key = nullptr;
    long group_sid = 0;
    bool have_group_key = false;
};

class Xtarvo_ChangeOwnership : public Xtarvo_UserOffer {
public:
    using Xtarvo_UserOffer::Xtarvo_UserOffer;
    int makeRequest() override;

protected:
    void onOffered() override;
};

class Xtarvo_AcceptShareG : public Xtarvo_NewEntry {
public:
    using Xtarvo_NewEntry::Xtarvo_NewEntry;
    ~Xtarvo_AcceptShareG() override;
    int makeRequest() override;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;

    char *ticket = nullptr;
};

class Xtarvo_AcceptChangeOwnership : public XtarvoBasicSession {
public:
    Xtarvo_AcceptChangeOwnership(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    ~Xtarvo_AcceptChangeOwnership() override;
    void deferredInit() override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;

    std::basic_string<unsigned char> wrapped_key;
    char *ticket = nullptr;
};

class Xtarvo_NotificationsState : public XtarvoBasicSession {
public:
    Xtarvo_NotificationsState(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    int init(long from, long to, const xtarvo_path *path, xtarvo_puid_t group, int onlyNew);
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
};

class Xtarvo_Notifications : public XtarvoBasicSession {
public:
    Xtarvo_Notifications(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
};

// Group commands answered with one reply: create, list, delete, read,
// remove a member, change or clear access.
class Xtarvo_GroupCommand : public XtarvoBasicSession {
public:
    Xtarvo_GroupCommand(xtarvo_session **s, void *userData, int code)
        : XtarvoBasicSession(s, userData, nullptr), code(code)
    {}
    ~Xtarvo_GroupCommand() override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
    void deferredInit() override;  // the creation: makes the group key

    int code;
    char *name = nullptr;
};

class Xtarvo_InviteUserToGroup : public XtarvoBasicSession {
public:
    Xtarvo_InviteUserToGroup(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    ~Xtarvo_InviteUserToGroup() override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;

    std::basic_string<unsigned char> group;
    std::basic_string<unsigned char> user;
    long user_sid = 0;
    long group_sid = 0;
    SecretKey *group_key = nullptr;
    CryptoPP::RSAFunction user_public_key;
    bool have_public_key = false;
    bool have_group_key = false;
    long access = 0;
    unsigned long ttl = 0;
    long access_from = 0;
    long access_to = 0;
    char *info = nullptr;
    xtarvo_share_result_t result{};

private:
    int invite();
};

class Xtarvo_AcceptGroupInvite : public XtarvoBasicSession {
public:
    Xtarvo_AcceptGroupInvite(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    ~Xtarvo_AcceptGroupInvite() override;
    void deferredInit() override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;

    std::basic_string<unsigned char> key;
    char *ticket = nullptr;
};

// The three readers of the audit trail; `kind` is the history alternative
// each accepts. The directory reader first makes sure of the directory's
// key.
class Xtarvo_GetDirAudit : public Xtarvo_DirCommand {
public:
    using Xtarvo_DirCommand::Xtarvo_DirCommand;
    ~Xtarvo_GetDirAudit() override;
    int makeRequest() override;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;

    xtarvo_path *path = nullptr;
    long from = 0;
    long to = 0;
    long history_sid = 0;
};

class Xtarvo_GetGroupAudit : public XtarvoBasicSession {
public:
    Xtarvo_GetGroupAudit(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
};

class Xtarvo_GetUserAudit : public XtarvoBasicSession {
public:
    Xtarvo_GetUserAudit(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
};

// The SHA-256 of the bytes in upper-case hex.
void xtarvo_fingerprint(const unsigned char *data, size_t length, char out[kKeyFingerprintSize]);
