// Sharing directories with a user or a group, accepting shares, tickets and
// access lists, and handing a directory's ownership on.
#include "requests/sharing/sharing_support.h"

extern "C" {
#include "AcceptChangeOwnershipCommand.h"
#include "AcceptShareCommand.h"
#include "AcceptSharedGroupDirCommand.h"
#include "CancelTicketCommand.h"
#include "ChangeOwnershipCommand.h"
#include "GetGroupCommand.h"
#include "GetUserInfoCommand.h"
#include "ModifyAccessCommand.h"
#include "RejectCommand.h"
#include "ShareGroupCommand.h"
#include "ShareUserCommand.h"
}

using namespace sharing_support;

// ------------------------------------------------------------ sharing with a user

Xtarvo_DirOffer::~Xtarvo_DirOffer()
{
    // The path stays null if begin never ran, so it is freed only when it was set.
    if (path)
        xtarvo_path_free(path);
    std::free(info);
}

int Xtarvo_DirOffer::begin(const xtarvo_path *dir, xtarvo_puid_t receiver, unsigned long time, const char *text)
{
    // The directory is cloned and the receiver's bytes and the text are copied, so nothing here
    // depends on the caller's buffers after the call returns.
    path = xtarvo_path_clone(dir);
    target.assign(receiver.data, receiver.size);
    ttl = time;
    info = strdup(text ? text : "");
    // The result is that of requesting the directory's key; a failure here stops the operation
    // before any request goes out.
    return assure_dir_key(path);
}

int Xtarvo_UserOffer::askReceiverKey()
{
    GetUserInfoCommand_t command{};
    command.present = GetUserInfoCommand_PR_puid;
    putBytes(command.choice.puid, target.data(), target.size());
    // The session id is kept in info_sid so that onFinalReply can tell the user-info reply apart
    // from the reply to the offer.
    int rc = sendAndReset(this, RequestTarvoV3_PR_getuserinfo, asn_DEF_GetUserInfoCommand, command,
                          ReplyTarvoV3_PR_NOTHING, &info_sid);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Sending request failed");
    return rc;
}

long Xtarvo_UserOffer::onFinalReply(long sid, ReplyTarvoV3_t *reply)
{
    // The user-info reply is handled only once, matched by session id and reply kind, and only
    // while no public key is held; any later reply goes on to the ticket check.
    if (sid == info_sid && reply->present == ReplyTarvoV3_PR_userinfo && !have_public_key) {
        auto fail = [this](int code, const char *format, const char *what) { report_error(code, format, what); };
        // If decoding fails, the error has already been reported through the fail callback, so the
        // reply is simply consumed.
        if (decodePublicKey(reply->choice.userinfo.publickey, public_key, result.public_key_sha256, fail) != 0)
            return 1;
        XTLOG(XLOG_INFO, "Receiver's public key SHA-256: %s", result.public_key_sha256);
        have_public_key = true;
        // makeRequest sends only when the directory key is also present; otherwise it returns 0
        // and the arrival of that key sends the offer.
        int rc = makeRequest();
        if (rc != 0)
            report_error(rc, "Error sending request");
        return 1;
    }
    if (reply->present != ReplyTarvoV3_PR_ticket) {
        report_error(XTARVO_E_REPLY, "Server sent unexpected reply");
        return 1;
    }
    // The ticket is a bearer token: it stays out of the log.
    onOffered();
    return 1;
}

int Xtarvo_ShareDirU::makeRequest()
{
    // Both the directory key and the receiver's public key are needed;
    // whichever arrives second sends the offer.
    if (!have_public_key || !have_key)
        return 0;
    ShareUserCommand_t command{};
    // The owner's copy of the directory key is encrypted first, then the receiver's copy under the
    // public key. On either failure the partly filled command is reset before returning.
    if (dir_key->encrypt_key(command.ownerkey) != 0) {
        XTLOG(XLOG_ERROR, "Directory key encryption failed");
        resetCommand(asn_DEF_ShareUserCommand, &command);
        return XTARVO_E_KEY;
    }
    int rc = dir_key->encrypt_key_pk(public_key, command.enckey);
    if (rc != 0) {
        resetCommand(asn_DEF_ShareUserCommand, &command);
        return rc;
    }
    putBytes(command.targetuser, target.data(), target.size());
    xtarvo_path_to_asn(&command.path, path);
    // ttl arrives as unsigned long and is narrowed to long for the command.
    command.ttl = static_cast<long>(ttl);
    ownedAccess(command.access, access);
    command.datetime = accessTimes(from, to);
    putText(command.info, info);
    rc = sendAndReset(this, RequestTarvoV3_PR_shareuser, asn_DEF_ShareUserCommand, command, ReplyTarvoV3_PR_NOTHING);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Sending request failed");
    return rc;
}

void Xtarvo_ShareDirU::onOffered()
{
    XTLOG(XLOG_INFO, "Shared dir %s", xtarvo_log_text(xtarvo_path_get_fullpath(path)).c_str());
    report_success(XTARVO_OK_SHARE, &result);
}

extern "C" XTARVO_EXPORT int xtarvo_share_diru(xtarvo_session **s, void *userData, xtarvo_path *dir, unsigned long ttl,
                                               xtarvo_puid_t user, unsigned long access, long from, long to,
                                               const char *info)
{
    if (int rc = needLogin(s))
        return rc;
    // A directory at depth below 2, a non-directory, or an empty receiver is refused before any
    // object is created.
    if (dir == nullptr || user.data == nullptr || user.size == 0 || dir->depth < 2 || !xtarvo_path_is_dir(dir))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_ShareDirU(s, userData), [&](Xtarvo_ShareDirU *o) {
        // Access and times are set before begin, so they are in place before any request can be
        // made.
        o->access = static_cast<long>(access);
        o->from = from;
        o->to = to;
        XTLOG(XLOG_DEBUG, "Sharing dir: %s", xtarvo_log_text(xtarvo_path_get_fullpath(dir)).c_str());
        int rc = o->begin(dir, user, ttl, info);
        // The receiver's key is requested only after begin has succeeded.
        return rc != 0 ? rc : o->askReceiverKey();
    });
}

// ------------------------------------------------------------ accepting a share

Xtarvo_AcceptShareU::~Xtarvo_AcceptShareU()
{
    std::free(ticket);
    // The shared key is released only if deferredInit managed to obtain it.
    if (shared_key)
        shared_key->Release();
}

void Xtarvo_AcceptShareU::deferredInit()
{
    int rc = decryptOffered(wrapped_key, &shared_key);
    // The wrapped bytes are dropped whether or not decryption worked.
    wrapped_key.clear();
    if (rc != 0) {
        report_error(XTARVO_E_KEY, "Error decrypting shared directory key");
        return;
    }
    // The parent directory's key is requested only after the shared key has been decrypted.
    rc = assure_dir_key(parent_path);
    if (rc != 0)
        report_error(rc, "Error requesting directory key");
}

int Xtarvo_AcceptShareU::makeRequest()
{
    AcceptShareCommand_t command{};
    int rc = encryptName(command.encname);
    // The shared key is encrypted only when the name was encrypted first; either failure resets
    // the command.
    if (rc == 0)
        rc = shared_key->encrypt_key(command.key);
    if (rc != 0) {
        resetCommand(asn_DEF_AcceptShareCommand, &command);
        return rc;
    }
    putText(command.shticket, ticket);
    xtarvo_path_to_asn(&command.path, parent_path);
    rc = sendAndReset(this, RequestTarvoV3_PR_acceptshare, asn_DEF_AcceptShareCommand, command, ReplyTarvoV3_PR_entry);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Sending request failed");
    return rc;
}

long Xtarvo_AcceptShareU::onFinalReply(long, ReplyTarvoV3_t *reply)
{
    reportSharedEntry(this, madeEntry(reply, shared_key), XTARVO_OK_ACCEPT_SHAREU);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_accept_shareu(xtarvo_session **s, void *userData, xtarvo_path *dir,
                                                  const char *ticket, const void *key, size_t length, const char *name)
{
    if (int rc = needLogin(s))
        return rc;
    // The parent must not be at depth 0, the key must be non-empty, and the name must pass
    // xtarvo_plain_name.
    if (dir == nullptr || name == nullptr || dir->depth == 0 || ticket == nullptr || key == nullptr || length == 0 ||
        !xtarvo_plain_name(name))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_AcceptShareU(s, userData), [&](Xtarvo_AcceptShareU *o) {
        o->parent_path = xtarvo_path_clone(dir);
        o->name = strdup(name);
        o->ticket = strdup(ticket);
        // The key bytes are copied here; decrypting them is left to deferredInit.
        o->wrapped_key.assign(static_cast<const unsigned char *>(key), length);
        // The private key on the Tessivo key is used on the agent thread.
        o->scheduleDeferredInit();
        return 0;
    });
}

// ------------------------------------------------------------ tickets and access lists

namespace {

int okCommand(xtarvo_session **s, void *userData, int code, RequestTarvoV3_PR kind, asn_TYPE_descriptor_t &type,
              void *command, size_t size)
{
    // The command object completes with `code` when the ok reply arrives.
    return sendOnce(s, new Xtarvo_OkCommand(s, userData, code), kind, type, command, size, ReplyTarvoV3_PR_ok);
}

int editAcl(xtarvo_session **s, void *userData, xtarvo_path *dir, const xtarvo_puid_t *user, bool withAccess,
            unsigned long access, int code)
{
    if (int rc = needLogin(s))
        return rc;
    if (dir == nullptr || dir->depth < 2 || !xtarvo_path_is_dir(dir)) {
        XTLOG(XLOG_ERROR, "Cannot clean acl on root,vault of file");
        return refuse(s, XTARVO_E_PARAMS);
    }
    // A user that is given but empty is refused; a null user means the command names no user.
    if (user && (user->data == nullptr || user->size == 0))
        return refuse(s, XTARVO_E_PARAMS);
    XTLOG(XLOG_DEBUG,
          code == XTARVO_OK_CLEAN_ACL        ? "ACL cleanup on: %s"
              : code == XTARVO_OK_MODIFY_ACL ? "Modify ACL on: %s"
                                             : "Remove from ACL on: %s",
          xtarvo_log_text(xtarvo_path_get_fullpath(dir)).c_str());
    ModifyAccessCommand_t command{};
    xtarvo_path_to_asn(&command.path, dir);
    // The three public calls differ only in these two fields: clean sends neither, modify sends
    // user and access, and remove sends only the user.
    if (user) {
        command.user = static_cast<OCTET_STRING_t *>(std::calloc(1, sizeof(OCTET_STRING_t)));
        putBytes(*command.user, user->data, user->size);
    }
    if (withAccess) {
        command.newaccess = static_cast<AccessList_t *>(std::calloc(1, sizeof(AccessList_t)));
        ownedAccess(*command.newaccess, static_cast<long>(access));
    }
    return okCommand(s, userData, code, RequestTarvoV3_PR_modifyaccess, asn_DEF_ModifyAccessCommand, &command,
                     sizeof command);
}

}  // namespace

extern "C" XTARVO_EXPORT int xtarvo_reject_share(xtarvo_session **s, void *userData, const char *ticket)
{
    if (int rc = needLogin(s))
        return rc;
    if (ticket == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    XTLOG(XLOG_DEBUG, "Rejecting a share ticket");
    RejectCommand_t command{};
    putText(command.shticket, ticket);
    return okCommand(s, userData, XTARVO_OK_REJECT_SHARE, RequestTarvoV3_PR_reject, asn_DEF_RejectCommand, &command,
                     sizeof command);
}

extern "C" XTARVO_EXPORT int xtarvo_cancel_ticket(xtarvo_session **s, void *userData, const char *ticket)
{
    if (int rc = needLogin(s))
        return rc;
    if (ticket == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    CancelTicketCommand_t command{};
    putText(command.shticket, ticket);
    return okCommand(s, userData, XTARVO_OK_CANCEL_TICKET, RequestTarvoV3_PR_cancelticket, asn_DEF_CancelTicketCommand,
                     &command, sizeof command);
}

extern "C" XTARVO_EXPORT int xtarvo_clean_acl(xtarvo_session **s, void *userData, xtarvo_path *dir)
{
    return editAcl(s, userData, dir, nullptr, false, 0, XTARVO_OK_CLEAN_ACL);
}

extern "C" XTARVO_EXPORT int xtarvo_modify_acl(xtarvo_session **s, void *userData, xtarvo_path *dir, xtarvo_puid_t user,
                                               unsigned long access)
{
    return editAcl(s, userData, dir, &user, true, access, XTARVO_OK_MODIFY_ACL);
}

extern "C" XTARVO_EXPORT int xtarvo_remove_from_acl(xtarvo_session **s, void *userData, xtarvo_path *dir,
                                                    xtarvo_puid_t user)
{
    return editAcl(s, userData, dir, &user, false, 0, XTARVO_OK_REMOVE_FROM_ACL);
}

// ------------------------------------------------------------ sharing with a group

Xtarvo_ShareDirG::~Xtarvo_ShareDirG()
{
    // The group key is released only if the group reply supplied one.
    if (group_key)
        group_key->Release();
}

int Xtarvo_ShareDirG::makeRequest()
{
    // Like the user share, the offer waits for two keys, here the directory key and the group key;
    // whichever arrives second sends it.
    if (!have_group_key || !have_key)
        return 0;
    ShareGroupCommand_t command{};
    if (dir_key->encrypt_key(command.ownerkey) != 0) {
        XTLOG(XLOG_ERROR, "Directory key encryption failed");
        resetCommand(asn_DEF_ShareGroupCommand, &command);
        return XTARVO_E_KEY;
    }
    // The receiver's copy is wrapped with the group key instead of a user's public key.
    int rc = dir_key->encrypt_key_pc(group_key, command.enckey);
    if (rc != 0) {
        resetCommand(asn_DEF_ShareGroupCommand, &command);
        return rc;
    }
    putBytes(command.targetgroup, target.data(), target.size());
    xtarvo_path_to_asn(&command.path, path);
    command.ttl = static_cast<long>(ttl);
    ownedAccess(command.access, access);
    command.datetime = accessTimes(from, to);
    putText(command.info, info);
    rc = sendAndReset(this, RequestTarvoV3_PR_sharegrp, asn_DEF_ShareGroupCommand, command, ReplyTarvoV3_PR_NOTHING);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Sending request failed");
    return rc;
}

long Xtarvo_ShareDirG::onFinalReply(long sid, ReplyTarvoV3_t *reply)
{
    // The group reply is matched by group_sid and handled only while no group key is held; if
    // decrypting fails, the reply is consumed and no share is sent.
    if (sid == group_sid && reply->present == ReplyTarvoV3_PR_group && !have_group_key) {
        if (decryptGroupKey(this, reply->choice.group.acl, &group_key) != 0)
            return 1;
        have_group_key = true;
        int rc = makeRequest();
        if (rc != 0)
            report_error(rc, "Error sending request");
        return 1;
    }
    // A group share ends with an ok reply rather than a ticket and completes without a result.
    if (reply->present != ReplyTarvoV3_PR_ok) {
        report_error(XTARVO_E_REPLY, "Server sent unexpected reply");
        return 1;
    }
    XTLOG(XLOG_INFO, "Shared dir %s", xtarvo_log_text(xtarvo_path_get_fullpath(path)).c_str());
    report_done(XTARVO_OK_SHARE);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_share_dirg(xtarvo_session **s, void *userData, xtarvo_path *dir, unsigned long ttl,
                                               xtarvo_puid_t group, unsigned long access, long from, long to,
                                               const char *info)
{
    if (int rc = needLogin(s))
        return rc;
    if (dir == nullptr || group.data == nullptr || group.size == 0 || dir->depth < 2 || !xtarvo_path_is_dir(dir))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_ShareDirG(s, userData), [&](Xtarvo_ShareDirG *o) {
        o->access = static_cast<long>(access);
        o->from = from;
        o->to = to;
        XTLOG(XLOG_DEBUG, "Sharing dir: %s", xtarvo_log_text(xtarvo_path_get_fullpath(dir)).c_str());
        int rc = o->begin(dir, group, ttl, info);
        if (rc != 0)
            return rc;
        // The group's record is fetched so that its key can be decrypted from the access list in
        // the reply.
        GetGroupCommand_t command{};
        putBytes(command.group, group.data, group.size);
        rc = sendAndReset(o, RequestTarvoV3_PR_getgroup, asn_DEF_GetGroupCommand, command, ReplyTarvoV3_PR_NOTHING,
                          &o->group_sid);
        if (rc != 0)
            XTLOG(XLOG_ERROR, "Sending request failed");
        return rc;
    });
}

Xtarvo_AcceptShareG::~Xtarvo_AcceptShareG() { std::free(ticket); }

int Xtarvo_AcceptShareG::makeRequest()
{
    AcceptSharedGroupDirCommand_t command{};
    int rc = encryptName(command.encname);
    if (rc != 0) {
        resetCommand(asn_DEF_AcceptSharedGroupDirCommand, &command);
        return rc;
    }
    putText(command.shticket, ticket);
    xtarvo_path_to_asn(&command.path, parent_path);
    rc = sendAndReset(this, RequestTarvoV3_PR_acceptgrpdir, asn_DEF_AcceptSharedGroupDirCommand, command,
                      ReplyTarvoV3_PR_entry);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Sending request failed");
    return rc;
}

long Xtarvo_AcceptShareG::onFinalReply(long, ReplyTarvoV3_t *reply)
{
    // Its key comes through the group when the directory is listed.
    SecretKey *none = nullptr;
    // No key is passed to madeEntry for a group share.
    reportSharedEntry(this, madeEntry(reply, none), XTARVO_OK_ACCEPT_SHAREG);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_accept_shareg(xtarvo_session **s, void *userData, xtarvo_path *dir,
                                                  const char *ticket, const char *name)
{
    if (int rc = needLogin(s))
        return rc;
    if (dir == nullptr || name == nullptr || ticket == nullptr || dir->depth == 0 || !xtarvo_plain_name(name))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_AcceptShareG(s, userData), [&](Xtarvo_AcceptShareG *o) {
        o->parent_path = xtarvo_path_clone(dir);
        o->name = strdup(name);
        o->ticket = strdup(ticket);
        // The operation starts by asking for the parent directory's key.
        return o->assure_dir_key(o->parent_path);
    });
}

// ------------------------------------------------------------ ownership

int Xtarvo_ChangeOwnership::makeRequest()
{
    // Same two-key wait as the user share: the receiver's public key and the directory key.
    if (!have_public_key || !have_key)
        return 0;
    ChangeOwnershipCommand_t command{};
    // Only the receiver's copy is made, with no owner copy; a failure here ends with
    // XTARVO_E_BROKEN_DATA.
    if (dir_key->encrypt_key_pk(public_key, command.enckey) != 0) {
        XTLOG(XLOG_ERROR, "Chown ticket encryption failed");
        resetCommand(asn_DEF_ChangeOwnershipCommand, &command);
        return XTARVO_E_BROKEN_DATA;
    }
    xtarvo_path_to_asn(&command.path, path);
    command.ttl = static_cast<long>(ttl);
    putBytes(command.user, target.data(), target.size());
    putText(command.info, info);
    int rc =
        sendAndReset(this, RequestTarvoV3_PR_chown, asn_DEF_ChangeOwnershipCommand, command, ReplyTarvoV3_PR_NOTHING);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Sending request failed");
    return rc;
}

void Xtarvo_ChangeOwnership::onOffered()
{
    XTLOG(XLOG_INFO, "Changed ownership on dir %s", xtarvo_log_text(xtarvo_path_get_fullpath(path)).c_str());
    report_success(XTARVO_OK_CHANGE_OWNERSHIP, &result);
}

extern "C" XTARVO_EXPORT int xtarvo_change_ownership(xtarvo_session **s, void *userData, xtarvo_path *dir,
                                                     unsigned long ttl, xtarvo_puid_t user, const char *info)
{
    if (int rc = needLogin(s))
        return rc;
    if (dir == nullptr || user.data == nullptr || user.size == 0 || dir->depth < 2 || !xtarvo_path_is_dir(dir))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_ChangeOwnership(s, userData), [&](Xtarvo_ChangeOwnership *o) {
        XTLOG(XLOG_DEBUG, "Changing ownership on dir: %s", xtarvo_log_text(xtarvo_path_get_fullpath(dir)).c_str());
        int rc = o->begin(dir, user, ttl, info);
        return rc != 0 ? rc : o->askReceiverKey();
    });
}

Xtarvo_AcceptChangeOwnership::~Xtarvo_AcceptChangeOwnership() { std::free(ticket); }

void Xtarvo_AcceptChangeOwnership::deferredInit()
{
    AcceptChangeOwnershipCommand_t command{};
    if (!wrapped_key.empty()) {
        // A given key is rewrapped before sending; if that fails, nothing is sent.
        if (rewrapOffered(this, wrapped_key, command.key, "directory") != 0) {
            resetCommand(asn_DEF_AcceptChangeOwnershipCommand, &command);
            return;
        }
    } else {
        // Without a key, the key field is still present but holds zero bytes.
        putBytes(command.key, "", 0);
    }
    putText(command.shticket, ticket);
    int rc = sendAndReset(this, RequestTarvoV3_PR_acceptchown, asn_DEF_AcceptChangeOwnershipCommand, command,
                          ReplyTarvoV3_PR_ok);
    if (rc != 0)
        report_error(rc, "Sending request failed");
}

long Xtarvo_AcceptChangeOwnership::onReply(long, ReplyTarvoV3_t *)
{
    // Any reply completes the acceptance; the reply kind asked for when sending was ok.
    report_done(XTARVO_OK_ACCEPT_OWNERSHIP);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_accept_change_ownership(xtarvo_session **s, void *userData, const char *ticket,
                                                            const void *key, size_t length)
{
    if (int rc = needLogin(s))
        return rc;
    // A null key with a non-zero length is refused, while a key with length 0 is taken as no key
    // at all.
    if (ticket == nullptr || (key == nullptr && length != 0))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_AcceptChangeOwnership(s, userData), [&](Xtarvo_AcceptChangeOwnership *o) {
        if (key && length)
            o->wrapped_key.assign(static_cast<const unsigned char *>(key), length);
        o->ticket = strdup(ticket);
        // The command is built and sent from deferredInit; returning 0 here only means the
        // operation has started.
        o->scheduleDeferredInit();
        return 0;
    });
}
