// Groups: making, listing, reading and deleting them, their members' access,
// and inviting users into them.
#include "requests/users/groups.h"

#include "requests/sharing/sharing_support.h"

extern "C" {
#include "AcceptGroupCommand.h"
#include "AddUserGroupCommand.h"
#include "CreateGroupCommand.h"
#include "DelUserGroupCommand.h"
#include "DeleteGroupCommand.h"
#include "GetGroupCommand.h"
#include "GetGroupListCommand.h"
#include "GroupListEntry.h"
#include "GetUserInfoCommand.h"
#include "ModifyGroupAccessCommand.h"
}

using namespace sharing_support;

// ------------------------------------------------------------ groups

namespace {

// An id is usable only when it has both bytes and a nonzero size; the exported calls below refuse
// anything else before a command is built.
bool validPuid(const xtarvo_puid_t &p) { return p.data != nullptr && p.size != 0; }

}  // namespace

// The name is the strdup copy made in xtarvo_create_group; freeing a null pointer does nothing, so
// a session that never got its name is also fine.
Xtarvo_CreateGroup::~Xtarvo_CreateGroup() { std::free(name); }

// Runs on the agent thread after scheduleDeferredInit. It makes a fresh group key, wraps it into
// the command with encrypt_key, and sends only the wrapped form. Each failure is reported through
// report_error, and nothing is sent after one.
void Xtarvo_CreateGroup::deferredInit()
{
    SecretKey *key = nullptr;
    if (SecretKey::create_key(&key) != 0) {
        report_error(XTARVO_E_KEY, "Key creation failed");
        return;
    }
    CreateGroupCommand_t command{};
    const int wrapped = key->encrypt_key(command.groupkey);
    // The plain key is released whether or not wrapping worked; from here on only the wrapped copy
    // in the command exists.
    key->Release();
    if (wrapped != 0) {
        // Frees whatever encrypt_key may already have put into the command, since it is never
        // sent.
        resetCommand(asn_DEF_CreateGroupCommand, &command);
        report_error(XTARVO_E_KEY, "Key encryption failed");
        return;
    }
    putText(command.name, name);
    int rc = sendAndReset(this, RequestTarvoV3_PR_creategroup, asn_DEF_CreateGroupCommand, command,
                          ReplyTarvoV3_PR_newgroup);
    if (rc != 0)
        report_error(rc, "Error sending request");
}

// copyPuid always allocates at least one byte, so even an empty gid gives the receiver a non-null
// pointer with size 0. The copy is not freed here: like the ids of the list results, it goes to
// the receiver.
long Xtarvo_CreateGroup::onReply(long, ReplyTarvoV3_t *reply)
{
    xtarvo_puid_t gid = copyPuid(reply->choice.newgroup.gid);
    report_success(XTARVO_OK_CREATE_GROUP, &gid);
    return 1;
}

// With details false, full_names and domains stay null and freeGroupsList skips them. A count
// below 1 gives an empty list with null arrays, and the loop reports it as-is. freeGroupsList then
// frees the names and arrays, but not the id copies, which belong to the receiver.
void xtarvo_replies::groups(XtarvoBasicSession *self, int code, const ReplyTarvoV3_t &reply)
{
    const auto &list = reply.choice.grouplist.groups.list;
    xtarvo_groups_list_t result = newGroupsList(list.count, false);
    for (size_t i = 0; i < result.count; ++i) {
        result.ids[i] = copyPuid(list.array[i]->gid);
        result.names[i] = xtarvo_str_new_from_asn(&list.array[i]->name);
    }
    self->report_success(code, &result);
    freeGroupsList(result);
}

// The access entries and the owner point into the reply (pointInto), so they are valid only during
// report_success. The member ids are copies that outlive it. Both arrays get at least one slot, so
// zero entries still gives non-null arrays with a count of 0.
void xtarvo_replies::groupInfo(XtarvoBasicSession *self, int code, const ReplyTarvoV3_t &reply)
{
    const GroupResult_t &group = reply.choice.group;
    xtarvo_group_info_t result{};
    const auto &entries = group.acl.entries.list;
    result.acl_count = static_cast<size_t>(entries.count);
    result.acl = static_cast<xtarvo_acl_entry_t *>(
        std::calloc(result.acl_count ? result.acl_count : 1, sizeof(xtarvo_acl_entry_t)));
    for (size_t i = 0; i < result.acl_count; ++i)
        result.acl[i] = {pointInto(entries.array[i]->puid), xtarvo_ac2flags(&entries.array[i]->access)};
    result.owner = pointInto(group.acl.ownerpuid);
    const auto &members = group.members.list;
    result.member_count = static_cast<size_t>(members.count);
    result.members =
        static_cast<xtarvo_puid_t *>(std::calloc(result.member_count ? result.member_count : 1, sizeof(xtarvo_puid_t)));
    for (size_t i = 0; i < result.member_count; ++i)
        result.members[i] = copyPuid(*members.array[i]);
    result.name = xtarvo_str_new_from_asn(&group.name);
    // Only the arrays and the name are freed after the report; the member id copies made by
    // copyPuid are left to the receiver.
    self->report_success(code, &result);
    std::free(result.acl);
    std::free(result.members);
    std::free(result.name);
}

extern "C" XTARVO_EXPORT int xtarvo_create_group(xtarvo_session **s, void *userData, const char *name)
{
    // The login check comes first, so a missing name is refused only for a logged-in user.
    if (int rc = needLogin(s))
        return rc;
    if (name == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_CreateGroup(s, userData), [&](Xtarvo_CreateGroup *o) {
        // The caller's string is copied because the deferred step reads it later, after this call
        // has returned.
        o->name = strdup(name);
        // The key is made on the agent thread, which owns the Tessivo key.
        o->scheduleDeferredInit();
        return 0;
    });
}

extern "C" XTARVO_EXPORT int xtarvo_list_groups(xtarvo_session **s, void *userData, int ownOnly)
{
    GetGroupListCommand_t command{};
    // myonly is a presence flag: it is allocated only when ownOnly is set. requestWhenLoggedIn
    // frees it with the rest of the command on both the sent and the refused path.
    if (ownOnly)
        command.myonly = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
    return requestWhenLoggedIn(
        s, [&] { return new Xtarvo_ListGroups(s, userData); }, RequestTarvoV3_PR_getgrouplist,
        asn_DEF_GetGroupListCommand, &command, sizeof command, ReplyTarvoV3_PR_grouplist);
}

extern "C" XTARVO_EXPORT int xtarvo_delete_group(xtarvo_session **s, void *userData, xtarvo_puid_t group)
{
    // Ids are checked before login here, unlike in create, so a bad id is refused even without a
    // logged-in user.
    if (!validPuid(group))
        return refuse(s, XTARVO_E_PARAMS);
    DeleteGroupCommand_t command{};
    putBytes(command.group, group.data, group.size);
    // requestWhenLoggedIn checks the login only now, after the command holds a copy of the id, and
    // frees that copy if it refuses.
    return requestWhenLoggedIn(
        s, [&] { return new Xtarvo_DeleteGroup(s, userData, XTARVO_OK_DELETE_GROUP); }, RequestTarvoV3_PR_deletegroup,
        asn_DEF_DeleteGroupCommand, &command, sizeof command, ReplyTarvoV3_PR_ok);
}

extern "C" XTARVO_EXPORT int xtarvo_get_group_info(xtarvo_session **s, void *userData, xtarvo_puid_t group)
{
    if (!validPuid(group))
        return refuse(s, XTARVO_E_PARAMS);
    GetGroupCommand_t command{};
    putBytes(command.group, group.data, group.size);
    return requestWhenLoggedIn(
        s, [&] { return new Xtarvo_GetGroupInfo(s, userData); }, RequestTarvoV3_PR_getgroup, asn_DEF_GetGroupCommand,
        &command, sizeof command, ReplyTarvoV3_PR_group);
}

extern "C" XTARVO_EXPORT int xtarvo_remove_user_from_group(xtarvo_session **s, void *userData, xtarvo_puid_t group,
                                                           xtarvo_puid_t user)
{
    // Both ids must be usable; the service gets them as the group and the user to drop.
    if (!validPuid(group) || !validPuid(user))
        return refuse(s, XTARVO_E_PARAMS);
    DelUserGroupCommand_t command{};
    putBytes(command.group, group.data, group.size);
    putBytes(command.user, user.data, user.size);
    return requestWhenLoggedIn(
        s, [&] { return new Xtarvo_RemoveUserFromGroup(s, userData, XTARVO_OK_REMOVE_FROM_GROUP); },
        RequestTarvoV3_PR_delusergrp, asn_DEF_DelUserGroupCommand, &command, sizeof command, ReplyTarvoV3_PR_ok);
}

extern "C" XTARVO_EXPORT int xtarvo_modify_group_access(xtarvo_session **s, void *userData, xtarvo_puid_t group,
                                                        xtarvo_puid_t user, long access)
{
    // Tested before anything is made: the handle stays untouched.
    if (user.size == 0)
        return XTARVO_E_PARAMS;
    if (!validPuid(group) || user.data == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    ModifyGroupAccessCommand_t command{};
    putBytes(command.group, group.data, group.size);
    // The user and the new rights are optional members of the command; both are filled here, and
    // that is what sets a modify apart from the clear below.
    command.user = static_cast<OCTET_STRING_t *>(std::calloc(1, sizeof(OCTET_STRING_t)));
    putBytes(*command.user, user.data, user.size);
    command.newaccess = static_cast<AccessList_t *>(std::calloc(1, sizeof(AccessList_t)));
    // ownedAccess gives each granted right its own value, so freeing the command's contents frees
    // each one exactly once.
    ownedAccess(*command.newaccess, access);
    return requestWhenLoggedIn(
        s, [&] { return new Xtarvo_ModifyGroupAccess(s, userData, XTARVO_OK_MODIFY_GROUP_ACCESS); },
        RequestTarvoV3_PR_modifygrpaccess, asn_DEF_ModifyGroupAccessCommand, &command, sizeof command,
        ReplyTarvoV3_PR_ok);
}

extern "C" XTARVO_EXPORT int xtarvo_clear_group_access(xtarvo_session **s, void *userData, xtarvo_puid_t group)
{
    if (!validPuid(group))
        return refuse(s, XTARVO_E_PARAMS);
    // The same command with no user and no rights; only the success code reported tells the two
    // operations apart.
    ModifyGroupAccessCommand_t command{};
    putBytes(command.group, group.data, group.size);
    return requestWhenLoggedIn(
        s, [&] { return new Xtarvo_ModifyGroupAccess(s, userData, XTARVO_OK_CLEAR_GROUP_ACCESS); },
        RequestTarvoV3_PR_modifygrpaccess, asn_DEF_ModifyGroupAccessCommand, &command, sizeof command,
        ReplyTarvoV3_PR_ok);
}

// ------------------------------------------------------------ invitations

Xtarvo_InviteUserToGroup::~Xtarvo_InviteUserToGroup()
{
    std::free(info);
    if (group_key)
        group_key->Release();
}

// Called once both the group key and the user's public key are held. The group key is wrapped for
// that public key, so only the invited user can open it.
int Xtarvo_InviteUserToGroup::invite()
{
    AddUserGroupCommand_t command{};
    if (group_key->encrypt_key_pk(user_public_key, command.encgrpkey) != 0) {
        XTLOG(XLOG_ERROR, "Sharing ticket encryption failed");
        // The log line and the reset are all that happen here; onReply reports the returned code
        // to the caller.
        resetCommand(asn_DEF_AddUserGroupCommand, &command);
        return XTARVO_E_BROKEN_DATA;
    }
    putBytes(command.group, group.data(), group.size());
    putBytes(command.user, user.data(), user.size());
    command.ttl = static_cast<long>(ttl);
    command.access = static_cast<AccessList_t *>(std::calloc(1, sizeof(AccessList_t)));
    ownedAccess(*command.access, access);
    // A period is sent only when both ends are nonzero: from 0 and to 100 sends no period at all.
    command.datetime = accessTimes(access_from, access_to);
    putText(command.info, info);
    return sendAndReset(this, RequestTarvoV3_PR_addusergrp, asn_DEF_AddUserGroupCommand, command,
                        ReplyTarvoV3_PR_ticket);
}

// The group and user lookups may answer in either order. Each is matched by the sid stored at send
// time and accepted once. A repeated answer, or a ticket before both keys are held, falls to the
// unexpected-reply error.
long Xtarvo_InviteUserToGroup::onReply(long sid, ReplyTarvoV3_t *reply)
{
    if (sid == group_sid && reply->present == ReplyTarvoV3_PR_group && !have_group_key) {
        if (decryptGroupKey(this, reply->choice.group.acl, &group_key) != 0)
            return 1;
        have_group_key = true;
    } else if (sid == user_sid && reply->present == ReplyTarvoV3_PR_userinfo && !have_public_key) {
        auto fail = [this](int code, const char *format, const char *what) { report_error(code, format, what); };
        // The SHA-256 fingerprint of the accepted public key goes into the result, so the caller
        // learns which key the group key was wrapped for.
        if (decodePublicKey(reply->choice.userinfo.publickey, user_public_key, result.public_key_sha256, fail) != 0)
            return 1;
        have_public_key = true;
    } else if (reply->present == ReplyTarvoV3_PR_ticket && have_group_key && have_public_key) {
        // The ticket is a bearer token: it stays out of the log.
        XTLOG(XLOG_INFO, "Invited a user to a group");
        report_success(XTARVO_OK_INVITE_TO_GROUP, &result);
        return 1;
    } else {
        report_error(XTARVO_E_REPLY, "Server sent unexpected reply");
        return 1;
    }
    // The first of the two key replies stops here and waits for the other. The second one reaches
    // invite, which sends the command exactly once.
    if (!have_group_key || !have_public_key)
        return 1;
    int rc = invite();
    if (rc != 0)
        report_error(rc, "Error sending request");
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_invite_user_to_group(xtarvo_session **s, void *userData, xtarvo_puid_t group,
                                                         xtarvo_puid_t user, long access, unsigned long ttl,
                                                         long accessFrom, long accessTo, const char *info)
{
    if (int rc = needLogin(s))
        return rc;
    if (!validPuid(group) || !validPuid(user))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_InviteUserToGroup(s, userData), [&](Xtarvo_InviteUserToGroup *o) {
        o->group.assign(group.data, group.size);
        o->user.assign(user.data, user.size);
        o->access = access;
        o->ttl = ttl;
        o->access_from = accessFrom;
        o->access_to = accessTo;
        // A null info becomes an empty text, so invite can always hand a string to putText.
        o->info = strdup(info ? info : "");
        GetGroupCommand_t groupCommand{};
        putBytes(groupCommand.group, group.data, group.size);
        // Both lookups expect NOTHING so their replies reach onReply without a kind check. The
        // sids saved here are what onReply matches on.
        int rc = sendAndReset(o, RequestTarvoV3_PR_getgroup, asn_DEF_GetGroupCommand, groupCommand,
                              ReplyTarvoV3_PR_NOTHING, &o->group_sid);
        // The user lookup is sent only if the group lookup went out; a failure of either is
        // returned to start.
        if (rc == 0) {
            GetUserInfoCommand_t userCommand{};
            userCommand.present = GetUserInfoCommand_PR_puid;
            putBytes(userCommand.choice.puid, user.data, user.size);
            rc = sendAndReset(o, RequestTarvoV3_PR_getuserinfo, asn_DEF_GetUserInfoCommand, userCommand,
                              ReplyTarvoV3_PR_NOTHING, &o->user_sid);
        }
        if (rc != 0)
            XTLOG(XLOG_ERROR, "Sending request failed");
        return rc;
    });
}

Xtarvo_AcceptGroupInvite::~Xtarvo_AcceptGroupInvite() { std::free(ticket); }

// On the agent thread, rewrapOffered opens the key offered for the user's public key and wraps it
// again for the service's store. It has already reported any failure, so only the command is reset
// here.
void Xtarvo_AcceptGroupInvite::deferredInit()
{
    AcceptGroupCommand_t command{};
    if (rewrapOffered(this, key, command.enckey, "group") != 0) {
        resetCommand(asn_DEF_AcceptGroupCommand, &command);
        return;
    }
    putText(command.shticket, ticket);
    int rc = sendAndReset(this, RequestTarvoV3_PR_acceptgrp, asn_DEF_AcceptGroupCommand, command, ReplyTarvoV3_PR_ok);
    if (rc != 0)
        report_error(rc, "Error sending request");
}

// Reached only for the ok reply given at send; the invite is then done with nothing to report but
// the code.
long Xtarvo_AcceptGroupInvite::onReply(long, ReplyTarvoV3_t *)
{
    report_done(XTARVO_OK_ACCEPT_GROUP_INVITE);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_accept_group_invite(xtarvo_session **s, void *userData, const char *ticket,
                                                        const void *key, size_t length)
{
    if (int rc = needLogin(s))
        return rc;
    if (ticket == nullptr || key == nullptr || length == 0)
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_AcceptGroupInvite(s, userData), [&](Xtarvo_AcceptGroupInvite *o) {
        // The key bytes and the ticket are copied because they are used in deferredInit, after
        // this call returns. Opening the key needs the private key on the Tessivo key, which is
        // why that step is deferred.
        o->key.assign(static_cast<const unsigned char *>(key), length);
        o->ticket = strdup(ticket);
        o->scheduleDeferredInit();
        return 0;
    });
}
