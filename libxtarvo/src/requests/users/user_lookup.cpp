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
    if (reply->present == ReplyTarvoV3_PR_userinfo && code_ == XTARVO_OK_FIND_USER) {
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

}  // namespace

extern "C" XTARVO_EXPORT int xtarvo_find_user(xtarvo_session **s, void *userData, const char *name)
{
    if (name == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    GetUserInfoCommand_t command{};
    command.present = GetUserInfoCommand_PR_extcred;
    command.choice.extcred.present = ExtCredential_PR_ldap;
    putText(command.choice.extcred.choice.ldap.user, name);
    return lookup(s, userData, XTARVO_OK_FIND_USER, RequestTarvoV3_PR_getuserinfo, &command, sizeof command,
                  asn_DEF_GetUserInfoCommand, ReplyTarvoV3_PR_userinfo);
}

extern "C" XTARVO_EXPORT int xtarvo_get_user_info(xtarvo_session **s, void *userData, xtarvo_puid_t puid)
{
    if (puid.data == nullptr || puid.size == 0)
        return refuse(s, XTARVO_E_PARAMS);
    GetUserInfoCommand_t command{};
    command.present = GetUserInfoCommand_PR_puid;
    putBytes(command.choice.puid, puid.data, puid.size);
    return lookup(s, userData, XTARVO_OK_USER_INFO, RequestTarvoV3_PR_getuserinfo, &command, sizeof command,
                  asn_DEF_GetUserInfoCommand, ReplyTarvoV3_PR_userinfo);
}

extern "C" XTARVO_EXPORT int xtarvo_list_users(xtarvo_session **s, void *userData, int ownDomainOnly)
{
    GetUserListCommandV3_t command{};
    if (ownDomainOnly)
        command.mydomain = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
    return lookup(s, userData, XTARVO_OK_LIST_USERS, RequestTarvoV3_PR_getuserlist, &command, sizeof command,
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
    return lookup(s, userData, XTARVO_OK_SEARCH_USERS, RequestTarvoV3_PR_searchusers, &command, sizeof command,
                  asn_DEF_SearchUsersCommand, ReplyTarvoV3_PR_userlist);
}
