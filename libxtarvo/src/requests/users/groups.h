// Groups: the commands on a group, inviting a user with the group's key,
// and accepting an invitation.
#pragma once

#include <string>

#include <cryptopp/rsa.h>

#include "keys/login.h"
#include "requests/request_helpers.h"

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
