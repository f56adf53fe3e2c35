// Users, sharing directories with them, access lists and notifications.
#include "requests/sharing/sharing.h"

#include <cstdlib>
#include <cstring>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

extern "C" {
#include "ACLEntry.h"
#include "AcceptGroupCommand.h"
#include "AcceptChangeOwnershipCommand.h"
#include "AcceptShareCommand.h"
#include "AcceptSharedGroupDirCommand.h"
#include "ChangeOwnershipCommand.h"
#include "ShareGroupCommand.h"
#include "AddUserGroupCommand.h"
#include "CreateGroupCommand.h"
#include "DelUserGroupCommand.h"
#include "DeleteGroupCommand.h"
#include "GetGroupCommand.h"
#include "GetGroupListCommand.h"
#include "GroupListEntry.h"
#include "ModifyGroupAccessCommand.h"
#include "CancelTicketCommand.h"
#include "DateTimeAccess.h"
#include "GetGroupNotificationsStateCommand.h"
#include "GetNotificationsCommand.h"
#include "GetNotificationsStateCommand.h"
#include "GetPathNotificationsStateCommand.h"
#include "NotificationStateEntry.h"
#include "GetUserInfoCommand.h"
#include "GetUserListCommandV3.h"
#include "ModifyAccessCommand.h"
#include "NotificationEntry.h"
#include "RejectCommand.h"
#include "SearchUsersCommand.h"
#include "ShareUserCommand.h"
#include "UserListEntryV3.h"
}

using namespace xtarvo_ops;

namespace {

constexpr int kShareDone = 8;
constexpr int kAcceptShareDone = 9;
constexpr int kCleanAclDone = 16;
constexpr int kModifyAclDone = 17;
constexpr int kFindUserDone = 20;
constexpr int kUserListDone = 30;
constexpr int kUserInfoDone = 32;
constexpr int kRejectDone = 33;
constexpr int kRemoveFromAclDone = 44;
constexpr int kSearchDone = 47;
constexpr int kCancelTicketDone = 48;
constexpr int kNotificationsDone = 255;
constexpr uint64_t kSharedNotOwned = XTARVO_PATH_SHARED | XTARVO_PATH_NOT_OWNED;

// The user name of a credential record, or "Unknown" for other forms.
char *credentialName(const ExtCredential_t &credential)
{
    switch (credential.present) {
    case ExtCredential_PR_openid:
        return xtarvo_str_new_from_asn(&credential.choice.openid.openid);
    case ExtCredential_PR_ldap:
        return xtarvo_str_new_from_asn(&credential.choice.ldap.user);
    case ExtCredential_PR_saml:
        return xtarvo_str_new_from_asn(&credential.choice.saml.fedid);
    default:
        return strdup("Unknown");
    }
}

xtarvo_puid_t pointInto(const OCTET_STRING_t &o)
{
    return {o.buf, o.buf ? static_cast<size_t>(o.size) : 0};
}

xtarvo_puid_t copyPuid(const OCTET_STRING_t &o)
{
    const size_t n = o.buf ? static_cast<size_t>(o.size) : 0;
    auto *data = static_cast<unsigned char *>(std::malloc(n ? n : 1));
    if (n)
        std::memcpy(data, o.buf, n);
    return {data, n};
}

// The rights of the flag word, each a value of the list's own (the
// conversion points them at one shared value, which a reset would free).
void ownedAccess(AccessList_t &list, long flags)
{
    xtarvo_flags2ac(&list, flags);
    NULL_t *AccessList_t::*const rights[] = {
        &AccessList_t::readacl,   &AccessList_t::writeacl,    &AccessList_t::readdata,  &AccessList_t::writedata,
        &AccessList_t::readprevrev, &AccessList_t::addrevisions, &AccessList_t::readaudit, &AccessList_t::readnames,
        &AccessList_t::writenames, &AccessList_t::addentries, &AccessList_t::delentries,
    };
    for (auto member : rights)
        if (list.*member)
            list.*member = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
}

// The key a group's access list holds for the logged-in user: the user's
// own entry, else the owner's key when the user owns the group.
const OCTET_STRING_t *groupKeyFor(const ACList_t &acl)
{
    for (int i = 0; i < acl.entries.list.count; ++i)
        if (samePuid(acl.entries.list.array[i]->puid))
            return &acl.entries.list.array[i]->key;
    return samePuid(acl.ownerpuid) ? &acl.ownerkey : nullptr;
}

// The group's key from its access list; 0, or the code with the error
// reported.
int decryptGroupKey(XtarvoBasicSession *self, const ACList_t &acl, SecretKey **key)
{
    const OCTET_STRING_t *wrapped = groupKeyFor(acl);
    if (wrapped == nullptr) {
        self->report_error(-11, "Cannot get group key from the group ACL");
        return -11;
    }
    if (SecretKey::decrypt_key(*wrapped, key, nullptr) != 0) {
        self->report_error(-3, "Cannot decrypt group key from the group ACL");
        return -3;
    }
    return 0;
}

// A key wrapped for the logged-in user's public key (an offer's), opened
// with the private key on the Tessivo key.
int decryptOffered(const std::basic_string<unsigned char> &wrapped, SecretKey **key)
{
    OCTET_STRING_t blob{};
    blob.buf = const_cast<uint8_t *>(wrapped.data());
    blob.size = static_cast<int>(wrapped.size());
    return SecretKey::decrypt_key_pk(blob, key);
}

// An offered key wrapped again for the service's store of the user's keys;
// 0, or -3 with the error reported (`what` names the key).
int rewrapOffered(XtarvoBasicSession *self, const std::basic_string<unsigned char> &wrapped, OCTET_STRING_t &out,
                  const char *what)
{
    SecretKey *key = nullptr;
    if (decryptOffered(wrapped, &key) != 0) {
        self->report_error(-3, "Error decrypting %s key", what);
        return -3;
    }
    const int rc = key->encrypt_key(out);
    key->Release();
    if (rc != 0) {
        self->report_error(-3, "Error encrypting %s key", what);
        return -3;
    }
    return 0;
}

// Reports `count` records, one a callback: each but the last as a partial
// result, the last as the completion (no records: the completion alone).
// `fill` makes record i, `release` frees what it copied; it stops early
// when the caller aborts.
template <class Record, class Fill, class Release>
void reportRecords(XtarvoBasicSession *self, int code, int count, Fill fill, Release release)
{
    if (count <= 0) {
        self->report_done(code);
        return;
    }
    for (int i = 0; i < count; ++i) {
        Record record{};
        fill(i, record);
        if (i + 1 < count)
            self->report_partial(code, &record, sizeof record);
        else
            self->report_success(code, &record);
        release(record);
        if (self->aborted() || self->finished())
            break;
    }
}

// The period of an access, when both its ends are given.
DateTimeAccess_t *accessTimes(long from, long to)
{
    if (from == 0 || to == 0)
        return nullptr;
    auto *times = static_cast<DateTimeAccess_t *>(std::calloc(1, sizeof(DateTimeAccess_t)));
    times->frm = from;
    times->to = to;
    return times;
}

// Starts an operation whose one request the caller built: it goes at once,
// and what the command holds is freed after.
template <class T>
int sendOnce(xtarvo_session **s, T *object, RequestTarvoV3_PR kind, asn_TYPE_descriptor_t &type, void *command,
             size_t size, ReplyTarvoV3_PR expected)
{
    return start(s, object, [&](T *o) {
        int rc = o->send_request(kind, command, size, expected, nullptr);
        ASN_STRUCT_FREE_CONTENTS_ONLY(type, command);
        return rc;
    });
}

// The same for a logged-in user only; without one the command is freed
// and nothing is made.
template <class Make>
int requestWhenLoggedIn(xtarvo_session **s, Make make, RequestTarvoV3_PR kind, asn_TYPE_descriptor_t &type,
                        void *command, size_t size, ReplyTarvoV3_PR expected)
{
    if (int rc = needLogin(s)) {
        ASN_STRUCT_FREE_CONTENTS_ONLY(type, command);
        return rc;
    }
    return sendOnce(s, make(), kind, type, command, size, expected);
}

// Completes an accepted share with its new directory, which is marked as
// shared and owned by someone else; nothing when no path was made.
void reportSharedEntry(XtarvoBasicSession *self, xtarvo_path *p, int code)
{
    if (p == nullptr)
        return;
    p->flags |= kSharedNotOwned;
    if (p->component_flags)
        p->component_flags[p->depth - 1] = p->flags;
    xtarvo_mkdir_result_t result{p};
    self->report_success(code, &result);
}

// Decodes a user's public key from the service; 0 or a code with the
// session's text set by `fail`.
template <class Fail>
int decodePublicKey(const OCTET_STRING_t &der, CryptoPP::RSAFunction &key, char fingerprint[kKeyFingerprintSize],
                    Fail fail)
{
    XTLOG(XLOG_DEBUG, "Got public key: %ld bytes", static_cast<long>(der.size));
    // Without a verified server the key could be anyone's.
    if (!xtarvo_state().verifyPeer) {
        fail(-23, "Refusing a user's public key from an unverified server", "");
        return -23;
    }
    try {
        CryptoPP::ArraySource source(der.buf, der.buf ? static_cast<size_t>(der.size) : 0, true);
        key.BERDecode(source);
    } catch (const std::exception &e) {
        fail(-23, "Error decoding user's public key: %s ", e.what());
        return -23;
    }
    xtarvo_fingerprint(der.buf, static_cast<size_t>(der.size), fingerprint);
    return 0;
}

} // namespace

void xtarvo_fingerprint(const unsigned char *data, size_t length, char out[kKeyFingerprintSize])
{
    std::string hex;
    CryptoPP::SHA256 hash;
    CryptoPP::StringSource(data, length, true,
                           new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex))));
    std::memset(out, 0, kKeyFingerprintSize);
    std::memcpy(out, hex.data(), std::min(hex.size(), kKeyFingerprintSize - 1));
}

// ------------------------------------------------------------ users

extern "C" XTARVO_EXPORT int xtarvo_puid_free(xtarvo_puid_t puid)
{
    std::free(puid.data);
    return 0;
}

long Xtarvo_UserLookup::onReply(long, ReplyTarvoV3_t *reply)
{
    if (reply->present == ReplyTarvoV3_PR_userinfo && code_ == kFindUserDone) {
        xtarvo_puid_t puid = copyPuid(reply->choice.userinfo.puid);
        report_success(code_, &puid);
        return 1;
    }
    if (reply->present == ReplyTarvoV3_PR_userinfo) {
        const UserInfoResultV3_t &info = reply->choice.userinfo;
        xtarvo_user_info_t result{};
        result.name = credentialName(info.extcred);
        result.full_name = xtarvo_str_new_from_asn(&info.fullname);
        result.domain = xtarvo_str_new_from_asn(&info.domain);
        xtarvo_fingerprint(info.publickey.buf, info.publickey.buf ? static_cast<size_t>(info.publickey.size) : 0,
                           result.public_key_sha256);
        report_success(code_, &result);
        std::free(result.name);
        std::free(result.full_name);
        std::free(result.domain);
        return 1;
    }
    if (reply->present != ReplyTarvoV3_PR_userlist) {
        report_error(XTARVO_E_REPLY, "Unexpected server reply");
        return 1;
    }
    const auto &users = reply->choice.userlist.users.list;
    xtarvo_groups_list_t result{};
    result.count = users.count > 0 ? static_cast<size_t>(users.count) : 0;
    if (result.count) {
        result.ids = static_cast<xtarvo_puid_t *>(std::calloc(result.count, sizeof(xtarvo_puid_t)));
        result.names = static_cast<char **>(std::calloc(result.count, sizeof(char *)));
        result.full_names = static_cast<char **>(std::calloc(result.count, sizeof(char *)));
        result.domains = static_cast<char **>(std::calloc(result.count, sizeof(char *)));
        for (size_t i = 0; i < result.count; ++i) {
            const UserListEntryV3_t &entry = *users.array[i];
            result.ids[i] = copyPuid(entry.puid);
            result.names[i] = credentialName(entry.extcred);
            result.full_names[i] = xtarvo_str_new_from_asn(&entry.fullname);
            result.domains[i] = xtarvo_str_new_from_asn(&entry.domain);
        }
    }
    report_success(code_, &result);
    for (size_t i = 0; i < result.count; ++i) {
        std::free(result.names[i]);
        std::free(result.full_names[i]);
        std::free(result.domains[i]);
    }
    // The identifier copies are the caller's.
    std::free(result.ids);
    std::free(result.names);
    std::free(result.full_names);
    std::free(result.domains);
    return 1;
}

namespace {

int lookup(xtarvo_session **s, void *userData, int code, RequestTarvoV3_PR kind, void *command, size_t size,
           asn_TYPE_descriptor_t &type, ReplyTarvoV3_PR expected)
{
    return requestWhenLoggedIn(
        s, [&] { return new Xtarvo_UserLookup(s, userData, code); }, kind, type, command, size, expected);
}

} // namespace

extern "C" XTARVO_EXPORT int xtarvo_find_user(xtarvo_session **s, void *userData, const char *name)
{
    if (name == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    GetUserInfoCommand_t command{};
    command.present = GetUserInfoCommand_PR_extcred;
    command.choice.extcred.present = ExtCredential_PR_ldap;
    putText(command.choice.extcred.choice.ldap.user, name);
    return lookup(s, userData, kFindUserDone, RequestTarvoV3_PR_getuserinfo, &command, sizeof command,
                  asn_DEF_GetUserInfoCommand, ReplyTarvoV3_PR_userinfo);
}

extern "C" XTARVO_EXPORT int xtarvo_get_user_info(xtarvo_session **s, void *userData, xtarvo_puid_t puid)
{
    if (puid.data == nullptr || puid.size == 0)
        return refuse(s, XTARVO_E_PARAMS);
    GetUserInfoCommand_t command{};
    command.present = GetUserInfoCommand_PR_puid;
    putBytes(command.choice.puid, puid.data, puid.size);
    return lookup(s, userData, kUserInfoDone, RequestTarvoV3_PR_getuserinfo, &command, sizeof command,
                  asn_DEF_GetUserInfoCommand, ReplyTarvoV3_PR_userinfo);
}

extern "C" XTARVO_EXPORT int xtarvo_list_users(xtarvo_session **s, void *userData, int ownDomainOnly)
{
    GetUserListCommandV3_t command{};
    if (ownDomainOnly)
        command.mydomain = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
    return lookup(s, userData, kUserListDone, RequestTarvoV3_PR_getuserlist, &command, sizeof command,
                  asn_DEF_GetUserListCommandV3, ReplyTarvoV3_PR_userlist);
}

extern "C" XTARVO_EXPORT int xtarvo_search_users(xtarvo_session **s, void *userData, const char *text,
                                                 int ownDomainOnly)
{
    if (text == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    SearchUsersCommand_t command{};
    putText(command.searchstr, text);
    if (ownDomainOnly)
        command.mydomain = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
    return lookup(s, userData, kSearchDone, RequestTarvoV3_PR_searchusers, &command, sizeof command,
                  asn_DEF_SearchUsersCommand, ReplyTarvoV3_PR_userlist);
}

// ------------------------------------------------------------ sharing with a user

Xtarvo_DirOffer::~Xtarvo_DirOffer()
{
    if (path)
        xtarvo_path_free(path);
    std::free(info);
}

int Xtarvo_DirOffer::begin(const xtarvo_path *dir, xtarvo_puid_t receiver, unsigned long time, const char *text)
{
    path = xtarvo_path_clone(dir);
    target.assign(receiver.data, receiver.size);
    ttl = time;
    info = strdup(text ? text : "");
    return assure_dir_key(path);
}

int Xtarvo_UserOffer::askReceiverKey()
{
    GetUserInfoCommand_t command{};
    command.present = GetUserInfoCommand_PR_puid;
    putBytes(command.choice.puid, target.data(), target.size());
    int rc = sendAndReset(this, RequestTarvoV3_PR_getuserinfo, asn_DEF_GetUserInfoCommand, command,
                          ReplyTarvoV3_PR_NOTHING, &info_sid);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Sending request failed");
    return rc;
}

long Xtarvo_UserOffer::onFinalReply(long sid, ReplyTarvoV3_t *reply)
{
    if (sid == info_sid && reply->present == ReplyTarvoV3_PR_userinfo && !have_public_key) {
        auto fail = [this](int code, const char *format, const char *what) { report_error(code, format, what); };
        if (decodePublicKey(reply->choice.userinfo.publickey, public_key, result.public_key_sha256, fail) != 0)
            return 1;
        XTLOG(XLOG_INFO, "Receiver's public key SHA-256: %s", result.public_key_sha256);
        have_public_key = true;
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
    if (dir_key->encrypt_key(command.ownerkey) != 0) {
        XTLOG(XLOG_ERROR, "Directory key encryption failed");
        resetCommand(asn_DEF_ShareUserCommand, &command);
        return -3;
    }
    int rc = dir_key->encrypt_key_pk(public_key, command.enckey);
    if (rc != 0) {
        resetCommand(asn_DEF_ShareUserCommand, &command);
        return rc;
    }
    putBytes(command.targetuser, target.data(), target.size());
    xtarvo_path_to_asn(&command.path, path);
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
    report_success(kShareDone, &result);
}

extern "C" XTARVO_EXPORT int xtarvo_share_diru(xtarvo_session **s, void *userData, xtarvo_path *dir,
                                               unsigned long ttl, xtarvo_puid_t user, unsigned long access,
                                               long from, long to, const char *info)
{
    if (int rc = needLogin(s))
        return rc;
    if (dir == nullptr || user.data == nullptr || user.size == 0 || dir->depth < 2 || !xtarvo_path_is_dir(dir))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_ShareDirU(s, userData), [&](Xtarvo_ShareDirU *o) {
        o->access = static_cast<long>(access);
        o->from = from;
        o->to = to;
        XTLOG(XLOG_DEBUG, "Sharing dir: %s", xtarvo_log_text(xtarvo_path_get_fullpath(dir)).c_str());
        int rc = o->begin(dir, user, ttl, info);
        return rc != 0 ? rc : o->askReceiverKey();
    });
}

// ------------------------------------------------------------ accepting a share

Xtarvo_AcceptShareU::~Xtarvo_AcceptShareU()
{
    std::free(ticket);
    if (shared_key)
        shared_key->Release();
}

void Xtarvo_AcceptShareU::deferredInit()
{
    int rc = decryptOffered(wrapped_key, &shared_key);
    wrapped_key.clear();
    if (rc != 0) {
        report_error(-3, "Error decrypting shared directory key");
        return;
    }
    rc = assure_dir_key(parent_path);
    if (rc != 0)
        report_error(rc, "Error requesting directory key");
}

int Xtarvo_AcceptShareU::makeRequest()
{
    AcceptShareCommand_t command{};
    int rc = encryptName(command.encname);
    if (rc == 0)
        rc = shared_key->encrypt_key(command.key);
    if (rc != 0) {
        resetCommand(asn_DEF_AcceptShareCommand, &command);
        return rc;
    }
    putText(command.shticket, ticket);
    xtarvo_path_to_asn(&command.path, parent_path);
    rc = sendAndReset(this, RequestTarvoV3_PR_acceptshare, asn_DEF_AcceptShareCommand, command,
                      ReplyTarvoV3_PR_entry);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Sending request failed");
    return rc;
}

long Xtarvo_AcceptShareU::onFinalReply(long, ReplyTarvoV3_t *reply)
{
    reportSharedEntry(this, madeEntry(reply, shared_key), kAcceptShareDone);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_accept_shareu(xtarvo_session **s, void *userData, xtarvo_path *dir,
                                                  const char *ticket, const void *key, size_t length,
                                                  const char *name)
{
    if (int rc = needLogin(s))
        return rc;
    if (dir == nullptr || name == nullptr || dir->depth == 0 || ticket == nullptr || key == nullptr ||
        length == 0 || !xtarvo_plain_name(name))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_AcceptShareU(s, userData), [&](Xtarvo_AcceptShareU *o) {
        o->parent_path = xtarvo_path_clone(dir);
        o->name = strdup(name);
        o->ticket = strdup(ticket);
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
    if (user && (user->data == nullptr || user->size == 0))
        return refuse(s, XTARVO_E_PARAMS);
    XTLOG(XLOG_DEBUG, code == kCleanAclDone ? "ACL cleanup on: %s" : code == kModifyAclDone ? "Modify ACL on: %s"
                                                                                             : "Remove from ACL on: %s",
          xtarvo_log_text(xtarvo_path_get_fullpath(dir)).c_str());
    ModifyAccessCommand_t command{};
    xtarvo_path_to_asn(&command.path, dir);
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

} // namespace

extern "C" XTARVO_EXPORT int xtarvo_reject_share(xtarvo_session **s, void *userData, const char *ticket)
{
    if (int rc = needLogin(s))
        return rc;
    if (ticket == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    XTLOG(XLOG_DEBUG, "Rejecting a share ticket");
    RejectCommand_t command{};
    putText(command.shticket, ticket);
    return okCommand(s, userData, kRejectDone, RequestTarvoV3_PR_reject, asn_DEF_RejectCommand, &command,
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
    return okCommand(s, userData, kCancelTicketDone, RequestTarvoV3_PR_cancelticket, asn_DEF_CancelTicketCommand,
                     &command, sizeof command);
}

extern "C" XTARVO_EXPORT int xtarvo_clean_acl(xtarvo_session **s, void *userData, xtarvo_path *dir)
{
    return editAcl(s, userData, dir, nullptr, false, 0, kCleanAclDone);
}

extern "C" XTARVO_EXPORT int xtarvo_modify_acl(xtarvo_session **s, void *userData, xtarvo_path *dir,
                                               xtarvo_puid_t user, unsigned long access)
{
    return editAcl(s, userData, dir, &user, true, access, kModifyAclDone);
}

extern "C" XTARVO_EXPORT int xtarvo_remove_from_acl(xtarvo_session **s, void *userData, xtarvo_path *dir,
                                                    xtarvo_puid_t user)
{
    return editAcl(s, userData, dir, &user, false, 0, kRemoveFromAclDone);
}

// ------------------------------------------------------------ notifications

namespace {

void fillAccessTimes(const DateTimeAccess_t *times, long &to, long &from)
{
    to = times ? times->to : 0;
    from = times ? times->frm : 0;
}

// Builds one record; `info` receives the copied text to free afterwards.
void fillNotification(const NotificationEntry_t &entry, xtarvo_notification_t &n, char *&info)
{
    std::memset(&n, 0, sizeof n);
    info = nullptr;
    n.id = entry.id.buf;
    n.id_size = static_cast<size_t>(entry.id.size);
    n.datetime = entry.datetime;
    n.ttl = xtarvo_asn_long(entry.ttl);
    n.state = entry.state >= 0 && entry.state <= 4 ? static_cast<int>(entry.state) : 255;
    const NotificationType_t &type = entry.type;
    auto ticket = [&n](const OCTET_STRING_t &t) {
        n.ticket = t.buf;
        n.ticket_size = static_cast<size_t>(t.size);
    };
    switch (type.present) {
    case NotificationType_PR_share: {
        const ShareNotification_t &v = type.choice.share;
        n.type = 0;
        ticket(v.ticket);
        n.u.share = {v.enckey.buf, static_cast<size_t>(v.enckey.size), pointInto(v.sourcepuid),
                     xtarvo_ac2flags(&v.access), 0, 0, nullptr};
        fillAccessTimes(v.datetime, n.u.share.access_to, n.u.share.access_from);
        n.u.share.info = info = xtarvo_str_new_from_asn(&v.info);
        break;
    }
    case NotificationType_PR_sharegroup:
    case NotificationType_PR_groupadd: {
        const GroupShareNotification_t &v = type.choice.sharegroup;
        const GroupAddNotification_t &a = type.choice.groupadd;
        const bool add = type.present == NotificationType_PR_groupadd;
        n.type = add ? 3 : 1;
        ticket(add ? a.ticket : v.ticket);
        const OCTET_STRING_t &key = add ? a.encgrpkey : v.encgrpkey;
        n.u.group = {key.buf, static_cast<size_t>(key.size), pointInto(add ? a.sourcepuid : v.sourcepuid),
                     pointInto(add ? a.targetgroup : v.targetgroup), xtarvo_ac2flags(add ? &a.access : &v.access),
                     0, 0, nullptr};
        fillAccessTimes(add ? a.datetime : v.datetime, n.u.group.access_to, n.u.group.access_from);
        n.u.group.info = info = xtarvo_str_new_from_asn(add ? &a.info : &v.info);
        break;
    }
    case NotificationType_PR_chown: {
        const ChangeOwnershipNotification_t &v = type.choice.chown;
        n.type = 2;
        ticket(v.ticket);
        n.u.chown = {v.enckey.buf, static_cast<size_t>(v.enckey.size), pointInto(v.sourcepuid), nullptr};
        n.u.chown.info = info = xtarvo_str_new_from_asn(&v.info);
        break;
    }
    case NotificationType_PR_groupdir: {
        const GroupShareDirNotification_t &v = type.choice.groupdir;
        n.type = 4;
        ticket(v.ticket);
        n.u.groupdir.group = pointInto(v.targetgroup);
        n.u.groupdir.info = info = xtarvo_str_new_from_asn(&v.info);
        break;
    }
    case NotificationType_PR_newuser:
        n.type = 5;
        ticket(type.choice.newuser.ticket);
        n.u.newuser.source = pointInto(type.choice.newuser.sourcepuid);
        break;
    case NotificationType_PR_useraccepted: {
        const UserAcceptedNotification_t &v = type.choice.useraccepted;
        n.type = 6;
        ticket(v.ticket);
        n.u.useraccepted = {v.encgrpkey.buf, static_cast<size_t>(v.encgrpkey.size), pointInto(v.sourcepuid)};
        break;
    }
    default:
        n.type = 255;
        break;
    }
}

} // namespace

long Xtarvo_Notifications::onReply(long, ReplyTarvoV3_t *reply)
{
    const auto &entries = reply->choice.notify.entries.list;
    char *info = nullptr;
    reportRecords<xtarvo_notification_t>(
        this, kNotificationsDone, entries.count,
        [&](int i, xtarvo_notification_t &record) { fillNotification(*entries.array[i], record, info); },
        [&](xtarvo_notification_t &) {
            std::free(info);
            info = nullptr;
        });
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_get_notifications(xtarvo_session **s, void *userData, int onlyNew, long from,
                                                      long to)
{
    if (int rc = needLogin(s))
        return rc;
    return start(s, new Xtarvo_Notifications(s, userData), [&](Xtarvo_Notifications *o) {
        XTLOG(XLOG_DEBUG, "Getting notifications");
        GetNotificationsCommand_t command{};
        if (onlyNew)
            command.onlynew = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
        command.range = makeRange(from, to);
        return sendAndReset(o, RequestTarvoV3_PR_notify, asn_DEF_GetNotificationsCommand, command,
                            ReplyTarvoV3_PR_notify);
    });
}

// ------------------------------------------------------------ groups

namespace {

constexpr int kCreateGroupDone = 21;
constexpr int kListGroupsDone = 22;
constexpr int kDeleteGroupDone = 23;
constexpr int kGroupInfoDone = 24;
constexpr int kInviteDone = 25;
constexpr int kAcceptInviteDone = 26;
constexpr int kRemoveMemberDone = 27;
constexpr int kModifyMemberDone = 28;
constexpr int kClearAccessDone = 29;

bool validPuid(const xtarvo_puid_t &p)
{
    return p.data != nullptr && p.size != 0;
}

int groupCommand(xtarvo_session **s, void *userData, int code, RequestTarvoV3_PR kind, asn_TYPE_descriptor_t &type,
                 void *command, size_t size, ReplyTarvoV3_PR expected)
{
    return requestWhenLoggedIn(
        s, [&] { return new Xtarvo_GroupCommand(s, userData, code); }, kind, type, command, size, expected);
}

} // namespace

Xtarvo_GroupCommand::~Xtarvo_GroupCommand()
{
    std::free(name);
}

void Xtarvo_GroupCommand::deferredInit()
{
    SecretKey *key = nullptr;
    if (SecretKey::create_key(&key) != 0) {
        report_error(-3, "Key creation failed");
        return;
    }
    CreateGroupCommand_t command{};
    const int wrapped = key->encrypt_key(command.groupkey);
    key->Release();
    if (wrapped != 0) {
        resetCommand(asn_DEF_CreateGroupCommand, &command);
        report_error(-3, "Key encryption failed");
        return;
    }
    putText(command.name, name);
    int rc = sendAndReset(this, RequestTarvoV3_PR_creategroup, asn_DEF_CreateGroupCommand, command,
                          ReplyTarvoV3_PR_newgroup);
    if (rc != 0)
        report_error(rc, "Error sending request");
}

long Xtarvo_GroupCommand::onReply(long, ReplyTarvoV3_t *reply)
{
    if (reply->present == ReplyTarvoV3_PR_newgroup) {
        xtarvo_puid_t gid = copyPuid(reply->choice.newgroup.gid);
        report_success(code, &gid);
    } else if (reply->present == ReplyTarvoV3_PR_grouplist) {
        const auto &groups = reply->choice.grouplist.groups.list;
        xtarvo_groups_list_t result{};
        result.count = groups.count > 0 ? static_cast<size_t>(groups.count) : 0;
        if (result.count) {
            result.ids = static_cast<xtarvo_puid_t *>(std::calloc(result.count, sizeof(xtarvo_puid_t)));
            result.names = static_cast<char **>(std::calloc(result.count, sizeof(char *)));
            for (size_t i = 0; i < result.count; ++i) {
                result.ids[i] = copyPuid(groups.array[i]->gid);
                result.names[i] = xtarvo_str_new_from_asn(&groups.array[i]->name);
            }
        }
        report_success(code, &result);
        for (size_t i = 0; i < result.count; ++i)
            std::free(result.names[i]);
        std::free(result.ids);
        std::free(result.names);
    } else if (reply->present == ReplyTarvoV3_PR_group) {
        const GroupResult_t &group = reply->choice.group;
        xtarvo_group_info_t result{};
        const auto &entries = group.acl.entries.list;
        result.acl_count = static_cast<size_t>(entries.count);
        result.acl = static_cast<xtarvo_acl_entry_t *>(std::calloc(result.acl_count ? result.acl_count : 1,
                                                                   sizeof(xtarvo_acl_entry_t)));
        for (size_t i = 0; i < result.acl_count; ++i)
            result.acl[i] = {pointInto(entries.array[i]->puid), xtarvo_ac2flags(&entries.array[i]->access)};
        result.owner = pointInto(group.acl.ownerpuid);
        const auto &members = group.members.list;
        result.member_count = static_cast<size_t>(members.count);
        result.members = static_cast<xtarvo_puid_t *>(std::calloc(result.member_count ? result.member_count : 1,
                                                                  sizeof(xtarvo_puid_t)));
        for (size_t i = 0; i < result.member_count; ++i)
            result.members[i] = copyPuid(*members.array[i]);
        result.name = xtarvo_str_new_from_asn(&group.name);
        report_success(code, &result);
        std::free(result.acl);
        std::free(result.members);
        std::free(result.name);
    } else {
        report_done(code);
    }
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_create_group(xtarvo_session **s, void *userData, const char *name)
{
    if (int rc = needLogin(s))
        return rc;
    if (name == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_GroupCommand(s, userData, kCreateGroupDone), [&](Xtarvo_GroupCommand *o) {
        o->name = strdup(name);
        // The key is made on the agent thread, which owns the Tessivo key.
        o->scheduleDeferredInit();
        return 0;
    });
}

extern "C" XTARVO_EXPORT int xtarvo_list_groups(xtarvo_session **s, void *userData, int ownOnly)
{
    GetGroupListCommand_t command{};
    if (ownOnly)
        command.myonly = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
    return groupCommand(s, userData, kListGroupsDone, RequestTarvoV3_PR_getgrouplist, asn_DEF_GetGroupListCommand,
                        &command, sizeof command, ReplyTarvoV3_PR_grouplist);
}

extern "C" XTARVO_EXPORT int xtarvo_delete_group(xtarvo_session **s, void *userData, xtarvo_puid_t group)
{
    if (!validPuid(group))
        return refuse(s, XTARVO_E_PARAMS);
    DeleteGroupCommand_t command{};
    putBytes(command.group, group.data, group.size);
    return groupCommand(s, userData, kDeleteGroupDone, RequestTarvoV3_PR_deletegroup, asn_DEF_DeleteGroupCommand,
                        &command, sizeof command, ReplyTarvoV3_PR_ok);
}

extern "C" XTARVO_EXPORT int xtarvo_get_group_info(xtarvo_session **s, void *userData, xtarvo_puid_t group)
{
    if (!validPuid(group))
        return refuse(s, XTARVO_E_PARAMS);
    GetGroupCommand_t command{};
    putBytes(command.group, group.data, group.size);
    return groupCommand(s, userData, kGroupInfoDone, RequestTarvoV3_PR_getgroup, asn_DEF_GetGroupCommand, &command,
                        sizeof command, ReplyTarvoV3_PR_group);
}

extern "C" XTARVO_EXPORT int xtarvo_remove_user_from_group(xtarvo_session **s, void *userData, xtarvo_puid_t group,
                                                           xtarvo_puid_t user)
{
    if (!validPuid(group) || !validPuid(user))
        return refuse(s, XTARVO_E_PARAMS);
    DelUserGroupCommand_t command{};
    putBytes(command.group, group.data, group.size);
    putBytes(command.user, user.data, user.size);
    return groupCommand(s, userData, kRemoveMemberDone, RequestTarvoV3_PR_delusergrp, asn_DEF_DelUserGroupCommand,
                        &command, sizeof command, ReplyTarvoV3_PR_ok);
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
    command.user = static_cast<OCTET_STRING_t *>(std::calloc(1, sizeof(OCTET_STRING_t)));
    putBytes(*command.user, user.data, user.size);
    command.newaccess = static_cast<AccessList_t *>(std::calloc(1, sizeof(AccessList_t)));
    ownedAccess(*command.newaccess, access);
    return groupCommand(s, userData, kModifyMemberDone, RequestTarvoV3_PR_modifygrpaccess,
                        asn_DEF_ModifyGroupAccessCommand, &command, sizeof command, ReplyTarvoV3_PR_ok);
}

extern "C" XTARVO_EXPORT int xtarvo_clear_group_access(xtarvo_session **s, void *userData, xtarvo_puid_t group)
{
    if (!validPuid(group))
        return refuse(s, XTARVO_E_PARAMS);
    ModifyGroupAccessCommand_t command{};
    putBytes(command.group, group.data, group.size);
    return groupCommand(s, userData, kClearAccessDone, RequestTarvoV3_PR_modifygrpaccess,
                        asn_DEF_ModifyGroupAccessCommand, &command, sizeof command, ReplyTarvoV3_PR_ok);
}

// ------------------------------------------------------------ invitations

Xtarvo_InviteUserToGroup::~Xtarvo_InviteUserToGroup()
{
    std::free(info);
    if (group_key)
        group_key->Release();
}

int Xtarvo_InviteUserToGroup::invite()
{
    AddUserGroupCommand_t command{};
    if (group_key->encrypt_key_pk(user_public_key, command.encgrpkey) != 0) {
        XTLOG(XLOG_ERROR, "Sharing ticket encryption failed");
        resetCommand(asn_DEF_AddUserGroupCommand, &command);
        return -23;
    }
    putBytes(command.group, group.data(), group.size());
    putBytes(command.user, user.data(), user.size());
    command.ttl = static_cast<long>(ttl);
    command.access = static_cast<AccessList_t *>(std::calloc(1, sizeof(AccessList_t)));
    ownedAccess(*command.access, access);
    command.datetime = accessTimes(access_from, access_to);
    putText(command.info, info);
    return sendAndReset(this, RequestTarvoV3_PR_addusergrp, asn_DEF_AddUserGroupCommand, command,
                        ReplyTarvoV3_PR_ticket);
}

long Xtarvo_InviteUserToGroup::onReply(long sid, ReplyTarvoV3_t *reply)
{
    if (sid == group_sid && reply->present == ReplyTarvoV3_PR_group && !have_group_key) {
        if (decryptGroupKey(this, reply->choice.group.acl, &group_key) != 0)
            return 1;
        have_group_key = true;
    } else if (sid == user_sid && reply->present == ReplyTarvoV3_PR_userinfo && !have_public_key) {
        auto fail = [this](int code, const char *format, const char *what) { report_error(code, format, what); };
        if (decodePublicKey(reply->choice.userinfo.publickey, user_public_key, result.public_key_sha256, fail) != 0)
            return 1;
        have_public_key = true;
    } else if (reply->present == ReplyTarvoV3_PR_ticket && have_group_key && have_public_key) {
        // The ticket is a bearer token: it stays out of the log.
        XTLOG(XLOG_INFO, "Invited a user to a group");
        report_success(kInviteDone, &result);
        return 1;
    } else {
        report_error(XTARVO_E_REPLY, "Server sent unexpected reply");
        return 1;
    }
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
        o->info = strdup(info ? info : "");
        GetGroupCommand_t groupCommand{};
        putBytes(groupCommand.group, group.data, group.size);
        int rc = sendAndReset(o, RequestTarvoV3_PR_getgroup, asn_DEF_GetGroupCommand, groupCommand,
                              ReplyTarvoV3_PR_NOTHING, &o->group_sid);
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

Xtarvo_AcceptGroupInvite::~Xtarvo_AcceptGroupInvite()
{
    std::free(ticket);
}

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

long Xtarvo_AcceptGroupInvite::onReply(long, ReplyTarvoV3_t *)
{
    report_done(kAcceptInviteDone);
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
        o->key.assign(static_cast<const unsigned char *>(key), length);
        o->ticket = strdup(ticket);
        o->scheduleDeferredInit();
        return 0;
    });
}

// ------------------------------------------------------------ sharing with a group

namespace {

constexpr int kAcceptGroupShareDone = 31;
constexpr int kChownDone = 39;
constexpr int kAcceptChownDone = 40;

} // namespace

Xtarvo_ShareDirG::~Xtarvo_ShareDirG()
{
    if (group_key)
        group_key->Release();
}

int Xtarvo_ShareDirG::makeRequest()
{
    if (!have_group_key || !have_key)
        return 0;
    ShareGroupCommand_t command{};
    if (dir_key->encrypt_key(command.ownerkey) != 0) {
        XTLOG(XLOG_ERROR, "Directory key encryption failed");
        resetCommand(asn_DEF_ShareGroupCommand, &command);
        return -3;
    }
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
    if (sid == group_sid && reply->present == ReplyTarvoV3_PR_group && !have_group_key) {
        if (decryptGroupKey(this, reply->choice.group.acl, &group_key) != 0)
            return 1;
        have_group_key = true;
        int rc = makeRequest();
        if (rc != 0)
            report_error(rc, "Error sending request");
        return 1;
    }
    if (reply->present != ReplyTarvoV3_PR_ok) {
        report_error(XTARVO_E_REPLY, "Server sent unexpected reply");
        return 1;
    }
    XTLOG(XLOG_INFO, "Shared dir %s", xtarvo_log_text(xtarvo_path_get_fullpath(path)).c_str());
    report_done(kShareDone);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_share_dirg(xtarvo_session **s, void *userData, xtarvo_path *dir,
                                               unsigned long ttl, xtarvo_puid_t group, unsigned long access,
                                               long from, long to, const char *info)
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
        GetGroupCommand_t command{};
        putBytes(command.group, group.data, group.size);
        rc = sendAndReset(o, RequestTarvoV3_PR_getgroup, asn_DEF_GetGroupCommand, command, ReplyTarvoV3_PR_NOTHING,
                          &o->group_sid);
        if (rc != 0)
            XTLOG(XLOG_ERROR, "Sending request failed");
        return rc;
    });
}

Xtarvo_AcceptShareG::~Xtarvo_AcceptShareG()
{
    std::free(ticket);
}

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
    reportSharedEntry(this, madeEntry(reply, none), kAcceptGroupShareDone);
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
        return o->assure_dir_key(o->parent_path);
    });
}

// ------------------------------------------------------------ ownership

int Xtarvo_ChangeOwnership::makeRequest()
{
    if (!have_public_key || !have_key)
        return 0;
    ChangeOwnershipCommand_t command{};
    if (dir_key->encrypt_key_pk(public_key, command.enckey) != 0) {
        XTLOG(XLOG_ERROR, "Chown ticket encryption failed");
        resetCommand(asn_DEF_ChangeOwnershipCommand, &command);
        return -23;
    }
    xtarvo_path_to_asn(&command.path, path);
    command.ttl = static_cast<long>(ttl);
    putBytes(command.user, target.data(), target.size());
    putText(command.info, info);
    int rc = sendAndReset(this, RequestTarvoV3_PR_chown, asn_DEF_ChangeOwnershipCommand, command,
                          ReplyTarvoV3_PR_NOTHING);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Sending request failed");
    return rc;
}

void Xtarvo_ChangeOwnership::onOffered()
{
    XTLOG(XLOG_INFO, "Changed ownership on dir %s", xtarvo_log_text(xtarvo_path_get_fullpath(path)).c_str());
    report_success(kChownDone, &result);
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

Xtarvo_AcceptChangeOwnership::~Xtarvo_AcceptChangeOwnership()
{
    std::free(ticket);
}

void Xtarvo_AcceptChangeOwnership::deferredInit()
{
    AcceptChangeOwnershipCommand_t command{};
    if (!wrapped_key.empty()) {
        if (rewrapOffered(this, wrapped_key, command.key, "directory") != 0) {
            resetCommand(asn_DEF_AcceptChangeOwnershipCommand, &command);
            return;
        }
    } else {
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
    report_done(kAcceptChownDone);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_accept_change_ownership(xtarvo_session **s, void *userData, const char *ticket,
                                                            const void *key, size_t length)
{
    if (int rc = needLogin(s))
        return rc;
    if (ticket == nullptr || (key == nullptr && length != 0))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_AcceptChangeOwnership(s, userData), [&](Xtarvo_AcceptChangeOwnership *o) {
        if (key && length)
            o->wrapped_key.assign(static_cast<const unsigned char *>(key), length);
        o->ticket = strdup(ticket);
        o->scheduleDeferredInit();
        return 0;
    });
}

// ------------------------------------------------------------ sharing status

namespace {

constexpr int kSharingStatusDone = 254;

int sharingStatus(xtarvo_session **s, void *userData, long from, long to, const xtarvo_path *path,
                  xtarvo_puid_t group, int onlyNew)
{
    if (int rc = needLogin(s))
        return rc;
    if ((path && (group.data || group.size)) || (path && !xtarvo_path_is_dir(path)))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_NotificationsState(s, userData),
                 [&](Xtarvo_NotificationsState *o) { return o->init(from, to, path, group, onlyNew); });
}

} // namespace

int Xtarvo_NotificationsState::init(long from, long to, const xtarvo_path *path, xtarvo_puid_t group, int onlyNew)
{
    XTLOG(XLOG_DEBUG, "Getting notifications");
    auto flag = [onlyNew] { return onlyNew ? static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t))) : nullptr; };
    if (path) {
        GetPathNotificationsStateCommand_t command{};
        xtarvo_path_to_asn(&command.path, path);
        command.onlynew = flag();
        command.range = makeRange(from, to);
        return sendAndReset(this, RequestTarvoV3_PR_notifypath, asn_DEF_GetPathNotificationsStateCommand, command,
                            ReplyTarvoV3_PR_notifystate);
    }
    if (group.data && group.size) {
        GetGroupNotificationsStateCommand_t command{};
        putBytes(command.gid, group.data, group.size);
        command.onlynew = flag();
        command.range = makeRange(from, to);
        return sendAndReset(this, RequestTarvoV3_PR_notifygroup, asn_DEF_GetGroupNotificationsStateCommand, command,
                            ReplyTarvoV3_PR_notifystate);
    }
    GetNotificationsStateCommand_t command{};
    command.onlynew = flag();
    command.range = makeRange(from, to);
    return sendAndReset(this, RequestTarvoV3_PR_notifystate, asn_DEF_GetNotificationsStateCommand, command,
                        ReplyTarvoV3_PR_notifystate);
}

long Xtarvo_NotificationsState::onReply(long, ReplyTarvoV3_t *reply)
{
    const auto &entries = reply->choice.notifystate.entries.list;
    auto fill = [&entries](int i, xtarvo_share_state_t &record) {
        const NotificationStateEntry_t &entry = *entries.array[i];
        record.id = entry.id.buf;
        record.id_size = static_cast<size_t>(entry.id.size);
        record.datetime = entry.datetime;
        record.ttl = xtarvo_asn_long(entry.ttl);
        record.state = entry.state >= 0 && entry.state <= 4 ? static_cast<int>(entry.state) : 255;
        record.type = entry.type >= 0 && entry.type <= 5 ? static_cast<int>(entry.type) : 255;
        record.target = pointInto(entry.targetpuid);
        record.target_group = entry.targetgid ? pointInto(*entry.targetgid) : xtarvo_puid_t{nullptr, 0};
        record.ticket = xtarvo_str_new_from_asn(&entry.ticket);
        record.info = xtarvo_str_new_from_asn(&entry.info);
    };
    auto release = [](xtarvo_share_state_t &record) {
        std::free(record.ticket);
        std::free(record.info);
    };
    reportRecords<xtarvo_share_state_t>(this, kSharingStatusDone, entries.count, fill, release);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_get_sharing_status(xtarvo_session **s, void *userData, long from, long to,
                                                       int onlyNew)
{
    return sharingStatus(s, userData, from, to, nullptr, {nullptr, 0}, onlyNew);
}

extern "C" XTARVO_EXPORT int xtarvo_get_path_sharing_status(xtarvo_session **s, void *userData, long from, long to,
                                                            xtarvo_path *dir, int onlyNew)
{
    if (dir == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    return sharingStatus(s, userData, from, to, dir, {nullptr, 0}, onlyNew);
}

extern "C" XTARVO_EXPORT int xtarvo_get_group_sharing_status(xtarvo_session **s, void *userData, long from, long to,
                                                             xtarvo_puid_t group, int onlyNew)
{
    return sharingStatus(s, userData, from, to, nullptr, group, onlyNew);
}
