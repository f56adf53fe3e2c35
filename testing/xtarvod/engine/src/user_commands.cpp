// The user directory: one user by identifier or LDAP name, the user list and the user search.
#include "directory_records.h"

namespace xtarvod {

using namespace records;

// Finds one user either by puid or by LDAP user name; any other kind of credential leaves found
// null and ends in unknownUser. The caller's identity is not used here.
bool DirectoryService::getuserinfo(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &)
{
    const GetUserInfoCommand_t &command = request.choice.getuserinfo;
    const User *found = nullptr;
    if (command.present == GetUserInfoCommand_PR_puid) {
        found = userByPuid(octets(command.choice.puid));
    } else if (command.present == GetUserInfoCommand_PR_extcred &&
               command.choice.extcred.present == ExtCredential_PR_ldap) {
        const std::string name = text(command.choice.extcred.choice.ldap.user);
        // A linear scan over all users with no early exit, so if two users share a name the last
        // one in the map's key order is returned.
        for (const auto &[key, user] : users_)
            if (user.name == name)
                found = &user;
    }
    // Covers both an unmatched lookup and a request of an unsupported kind.
    if (found == nullptr)
        return error(reply, ErrorCode_unknownUser);
    reply.present = ReplyTarvoV3_PR_userinfo;
    UserInfoResultV3_t &out = reply.choice.userinfo;
    put(out.puid, found->puid);
    putExtcred(out.extcred, found->name);
    put(out.fullname, found->fullName);
    put(out.domain, found->domain);
    // The single-user reply carries the public key; list entries built by putUsers do not.
    put(out.publickey, found->publicKey);
    return true;
}

namespace {

// Appends one entry per matching user in the map's key order. With ownDomain, only users whose
// domain equals the caller's are kept. A nonempty search keeps a user whose name or full name
// contains it as a case-sensitive substring, e.g. "li" matches the name "alice".
void putUsers(UserListResultV3_t &out, const std::map<std::string, User> &users, const User &self, bool ownDomain,
              const std::string &search)
{
    for (const auto &[key, user] : users) {
        if (ownDomain && user.domain != self.domain)
            continue;
        // An empty search filters nothing, which is how getuserlist gets every user by passing "".
        if (!search.empty() && user.name.find(search) == std::string::npos &&
            user.fullName.find(search) == std::string::npos)
            continue;
        auto *entry = make<UserListEntryV3_t>();
        putExtcred(entry->extcred, user.name);
        put(entry->puid, user.puid);
        put(entry->fullname, user.fullName);
        put(entry->domain, user.domain);
        ASN_SEQUENCE_ADD(&out.users.list, entry);
    }
}

}  // namespace

bool DirectoryService::getuserlist(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    reply.present = ReplyTarvoV3_PR_userlist;
    // Only the presence of mydomain turns the domain filter on; its value is not read. The
    // caller's record is used only for its domain.
    putUsers(reply.choice.userlist, users_, users_[who], request.choice.getuserlist.mydomain != nullptr, "");
    return true;
}

bool DirectoryService::searchusers(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const SearchUsersCommand_t &command = request.choice.searchusers;
    const std::string search = text(command.searchstr);
    // An empty search is rejected rather than listing everyone; getuserlist is the way to list all
    // users.
    if (search.empty())
        return error(reply, ErrorCode_badParameters);
    reply.present = ReplyTarvoV3_PR_userlist;
    putUsers(reply.choice.userlist, users_, users_[who], command.mydomain != nullptr, search);
    return true;
}

}  // namespace xtarvod
