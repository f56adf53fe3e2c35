// The login side of the simulated server.
#include "xtarvod/login.h"

#include <cstdlib>
#include <cstring>

#include "asn1_codec.h"

extern "C" {
#include "AdminRoles.h"
#include "Option.h"
#include "RootVaultEntryV3.h"
}

namespace xtarvod {

namespace {

using halvane::asn1::setOctets;

void put(OCTET_STRING_t &out, const Octets &bytes)
{
    setOctets(out, bytes.data(), bytes.size());
}

void put(OCTET_STRING_t &out, const std::string &text)
{
    setOctets(out, text.data(), text.size());
}

Octets octets(const OCTET_STRING_t &in)
{
    return Octets(in.buf, in.buf + in.size);
}

void addOptions(OptionsResult_t &out, const std::vector<std::pair<std::string, std::string>> &options)
{
    for (const auto &[name, value] : options) {
        auto *option = static_cast<Option_t *>(calloc(1, sizeof(Option_t)));
        put(option->name, name);
        put(option->value, value);
        ASN_SEQUENCE_ADD(&out.opts.list, option);
    }
}

void addVaults(RootDirResultV3_t &out, const std::vector<Vault> &vaults)
{
    for (const Vault &v : vaults) {
        auto *entry = static_cast<RootVaultEntryV3_t *>(calloc(1, sizeof(RootVaultEntryV3_t)));
        entry->id = v.id;
        put(entry->encname, v.encname);
        put(entry->key, v.key);
        entry->created = v.created;
        ASN_SEQUENCE_ADD(&out.vaults.list, entry);
    }
}

void error(ReplyTarvoV3_t &reply, long code)
{
    reply.present = ReplyTarvoV3_PR_error;
    reply.choice.error.code = code;
}

} // namespace

LoginService::LoginService(Server &server)
{
    server.setHandler(RequestTarvoV3_PR_auth, [this](const RequestTarvoV3_t &r, ReplyTarvoV3_t &out,
                                                     ConnectionState &c) { return auth(r, out, c); });
    server.setHandler(RequestTarvoV3_PR_getrootdir,
                      [this](const RequestTarvoV3_t &, ReplyTarvoV3_t &out, ConnectionState &c) {
                          return rootdir(out, c);
                      });
    server.setHandler(RequestTarvoV3_PR_cleanup, [this](const RequestTarvoV3_t &r, ReplyTarvoV3_t &out,
                                                        ConnectionState &c) { return cleanup(r, out, c); });
}

void LoginService::addUser(const std::string &ticket, User user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    users_[ticket] = std::move(user);
}

void LoginService::setServerOptions(std::vector<std::pair<std::string, std::string>> options)
{
    std::lock_guard<std::mutex> lock(mutex_);
    serverOptions_ = std::move(options);
}

void LoginService::setTicketCheck(std::function<std::string(const std::string &ticket)> check)
{
    std::lock_guard<std::mutex> lock(mutex_);
    check_ = std::move(check);
}

std::vector<Vault> LoginService::vaults(const std::string &ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = users_.find(ticket);
    return it == users_.end() ? std::vector<Vault>{} : it->second.vaults;
}

std::vector<std::string> LoginService::tickets()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tickets_;
}

bool LoginService::auth(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string ticket(reinterpret_cast<const char *>(request.choice.auth.ticket.buf),
                       static_cast<size_t>(request.choice.auth.ticket.size));
    tickets_.push_back(ticket);
    // An empty ticket stands for the one last accepted on this connection.
    const std::string key = ticket.empty() ? connection.user : check_ ? check_(ticket) : ticket;
    auto it = users_.find(key);
    if (key.empty() || it == users_.end()) {
        error(reply, ErrorCode_unknownUser);
        return true;
    }
    const User &user = it->second;
    connection.user = key;
    connection.authorized = true;
    reply.present = ReplyTarvoV3_PR_auth;
    AuthResultV3_t &out = reply.choice.auth;
    put(out.selfuid, user.puid);
    out.extcred.present = ExtCredential_PR_ldap;
    put(out.extcred.choice.ldap.user, user.name);
    put(out.domain, user.domain);
    put(out.publickey, user.publicKey);
    put(out.privatekey, user.privateKey);
    addVaults(out.root, user.vaults);
    addOptions(out.serveroptions, serverOptions_);
    addOptions(out.useroptions, user.userOptions);
    for (long role : user.roles) {
        auto *value = static_cast<AdminRoles_t *>(calloc(1, sizeof(AdminRoles_t)));
        *value = role;
        ASN_SEQUENCE_ADD(&out.adminroles.list, value);
    }
    return true;
}

bool LoginService::rootdir(ReplyTarvoV3_t &reply, ConnectionState &connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = users_.find(connection.user);
    if (it == users_.end()) {
        error(reply, ErrorCode_unauthorizedCommand);
        return true;
    }
    reply.present = ReplyTarvoV3_PR_rootdir;
    addVaults(reply.choice.rootdir, it->second.vaults);
    return true;
}

bool LoginService::cleanup(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const CleanupCommand_t &command = request.choice.cleanup;
    std::string ticket(reinterpret_cast<const char *>(command.ticket.buf), static_cast<size_t>(command.ticket.size));
    tickets_.push_back(ticket);
    auto it = users_.find(ticket.empty() ? connection.user : check_ ? check_(ticket) : ticket);
    if (it == users_.end()) {
        error(reply, ErrorCode_badTicket);
        return true;
    }
    if (command.path.list.count != 1 || command.newkey.size < 16) {
        error(reply, ErrorCode_badParameters);
        return true;
    }
    for (Vault &v : it->second.vaults) {
        if (v.id == *command.path.list.array[0]) {
            v.key = octets(command.newkey);
            v.encname = octets(command.newname);
            reply.present = ReplyTarvoV3_PR_ok;
            return true;
        }
    }
    error(reply, ErrorCode_badParameters);
    return true;
}

std::map<std::string, User> LoginService::users()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return users_;
}

std::string LoginService::userOfTicket(const std::string &ticket, const ConnectionState &connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tickets_.push_back(ticket);
    const std::string key = ticket.empty() ? connection.user : check_ ? check_(ticket) : ticket;
    return users_.count(key) ? key : std::string();
}

bool LoginService::updateVault(const std::string &user, long id, const Octets &encname, const Octets &key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = users_.find(user);
    if (it == users_.end())
        return false;
    for (Vault &v : it->second.vaults) {
        if (v.id == id) {
            v.encname = encname;
            v.key = key;
            return true;
        }
    }
    return false;
}

} // namespace xtarvod
