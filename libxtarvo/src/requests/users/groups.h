// Groups: the commands on a group, inviting a user with the group's key,
// and accepting an invitation.
#pragma once

#include <string>

#include <cryptopp/rsa.h>

#include "keys/login.h"
#include "requests/request_helpers.h"

// Making a group: the group's key is made and wrapped for the user on the
// agent thread, which owns the Tessivo key.
class Xtarvo_CreateGroup : public XtarvoBasicSession {
public:
    Xtarvo_CreateGroup(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    ~Xtarvo_CreateGroup() override;
    void deferredInit() override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;

    char *name = nullptr;
};

// The other group commands send one request and end with its reply; what
// the list and the reading of a group make of theirs:
namespace xtarvo_replies {
// The groups' ids (copies that are the caller's) and names.
void groups(XtarvoBasicSession *self, int code, const ReplyTarvoV3_t &reply);
// The group's access list, owner, members (copies that are the caller's)
// and name.
void groupInfo(XtarvoBasicSession *self, int code, const ReplyTarvoV3_t &reply);
}  // namespace xtarvo_replies

using Xtarvo_ListGroups = Xtarvo_OneReply<XTARVO_OK_LIST_GROUPS, xtarvo_replies::groups>;
using Xtarvo_GetGroupInfo = Xtarvo_OneReply<XTARVO_OK_GROUP_INFO, xtarvo_replies::groupInfo>;
// The commands answered with `ok` alone, each made with its completion
// code; changing one member's access and clearing the group's access list
// are the same command and differ only in that code.
using Xtarvo_DeleteGroup = Xtarvo_OkCommand;
using Xtarvo_RemoveUserFromGroup = Xtarvo_OkCommand;
using Xtarvo_ModifyGroupAccess = Xtarvo_OkCommand;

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
