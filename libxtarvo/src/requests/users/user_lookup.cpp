// Looking users up: by name, by id, the lists of the domain and a search;
// and the fingerprint of a user's public key.
#include "requests/users/users.h"

#include "requests/sharing/sharing_support.h"

#include <algorithm>

#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

extern "C" {
#include "GetUserInfoCommand.h"
#include "GetUserListCommandV3.h"
#include "SearchUsersCommand.h"
#include "UserListEntryV3.h"
}

using namespace sharing_support;

// Hashes the bytes with SHA-256 and hex-encodes the digest into a string, then copies that into
// out. The buffer is zeroed first and at most kKeyFingerprintSize - 1 characters are copied, so
// out always ends in a zero even if the hex were longer.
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
    // Frees only the bytes and always returns 0. The puid is taken by value, so the caller's copy
    // still holds the freed pointer.
    std::free(puid.data);
    return 0;
}

void xtarvo_replies::foundUser(XtarvoBasicSession *self, int code, const ReplyTarvoV3_t &reply)
{
    // The copy goes to the callback and is not freed here; releasing it with xtarvo_puid_free is
    // left to whoever receives it.
    xtarvo_puid_t puid = copyPuid(reply.choice.userinfo.puid);
    self->report_success(code, &puid);
}

void xtarvo_replies::userInfo(XtarvoBasicSession *self, int code, const ReplyTarvoV3_t &reply)
{
    const UserInfoResultV3_t &info = reply.choice.userinfo;
    xtarvo_user_info_t result{};
    result.name = credentialName(info.extcred);
    result.full_name = xtarvo_str_new_from_asn(&info.fullname);
    result.domain = xtarvo_str_new_from_asn(&info.domain);
    // A reply without a key buffer is hashed as zero bytes instead of using a size that has no
    // data behind it.
    xtarvo_fingerprint(info.publickey.buf, info.publickey.buf ? static_cast<size_t>(info.publickey.size) : 0,
                       result.public_key_sha256);
    // The three strings live only for the callback: they are freed as soon as it returns, so a
    // receiver that keeps them must copy them.
    self->report_success(code, &result);
    std::free(result.name);
    std::free(result.full_name);
    std::free(result.domain);
}

void xtarvo_replies::users(XtarvoBasicSession *self, int code, const ReplyTarvoV3_t &reply)
{
    const auto &list = reply.choice.userlist.users.list;
    // One slot per reply entry, filled in the reply's order; freeGroupsList releases the list once
    // the callback has seen it.
    xtarvo_groups_list_t result = newGroupsList(list.count, true);
    for (size_t i = 0; i < result.count; ++i) {
        const UserListEntryV3_t &entry = *list.array[i];
        result.ids[i] = copyPuid(entry.puid);
        result.names[i] = credentialName(entry.extcred);
        result.full_names[i] = xtarvo_str_new_from_asn(&entry.fullname);
        result.domains[i] = xtarvo_str_new_from_asn(&entry.domain);
    }
    self->report_success(code, &result);
    freeGroupsList(result);
}

extern "C" XTARVO_EXPORT int xtarvo_find_user(xtarvo_session **s, void *userData, const char *name)
{
    if (name == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    // The user is looked up by an LDAP credential carrying the given name; a null name is refused
    // before any request is built.
    GetUserInfoCommand_t command{};
    command.present = GetUserInfoCommand_PR_extcred;
    command.choice.extcred.present = ExtCredential_PR_ldap;
    putText(command.choice.extcred.choice.ldap.user, name);
    // Xtarvo_FindUser waits for a userinfo reply and turns it into the user's id through
    // foundUser.
    return requestWhenLoggedIn(
        s, [&] { return new Xtarvo_FindUser(s, userData); }, RequestTarvoV3_PR_getuserinfo, asn_DEF_GetUserInfoCommand,
        &command, sizeof command, ReplyTarvoV3_PR_userinfo);
}

extern "C" XTARVO_EXPORT int xtarvo_get_user_info(xtarvo_session **s, void *userData, xtarvo_puid_t puid)
{
    // A puid with no bytes is refused the same way as a null one.
    if (puid.data == nullptr || puid.size == 0)
        return refuse(s, XTARVO_E_PARAMS);
    GetUserInfoCommand_t command{};
    command.present = GetUserInfoCommand_PR_puid;
    putBytes(command.choice.puid, puid.data, puid.size);
    return requestWhenLoggedIn(
        s, [&] { return new Xtarvo_GetUserInfo(s, userData); }, RequestTarvoV3_PR_getuserinfo,
        asn_DEF_GetUserInfoCommand, &command, sizeof command, ReplyTarvoV3_PR_userinfo);
}

extern "C" XTARVO_EXPORT int xtarvo_list_users(xtarvo_session **s, void *userData, int ownDomainOnly)
{
    GetUserListCommandV3_t command{};
    // The restriction is present only when mydomain points at an allocated NULL_t; left null, the
    // listing is not limited to the caller's domain.
    if (ownDomainOnly)
        command.mydomain = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
    return requestWhenLoggedIn(
        s, [&] { return new Xtarvo_ListUsers(s, userData); }, RequestTarvoV3_PR_getuserlist,
        asn_DEF_GetUserListCommandV3, &command, sizeof command, ReplyTarvoV3_PR_userlist);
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
    // Search results come back as a user list, so the search shares the users reply handler with
    // the plain listing.
    return requestWhenLoggedIn(
        s, [&] { return new Xtarvo_SearchUsers(s, userData); }, RequestTarvoV3_PR_searchusers,
        asn_DEF_SearchUsersCommand, &command, sizeof command, ReplyTarvoV3_PR_userlist);
}
