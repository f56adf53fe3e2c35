// The login side of the simulated server.
#include "xtarvod/login.h"

#include <cstdlib>
#include <cstring>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include "asn1_codec.h"

extern "C" {
#include "AdminRoles.h"
#include "Option.h"
#include "RootVaultEntryV3.h"
}

namespace xtarvod {

namespace {

using halvane::asn1::setOctets;

void put(OCTET_STRING_t &out, const Octets &bytes) { setOctets(out, bytes.data(), bytes.size()); }

void put(OCTET_STRING_t &out, const std::string &text) { setOctets(out, text.data(), text.size()); }

Octets octets(const OCTET_STRING_t &in) { return Octets(in.buf, in.buf + in.size); }

// Each option is a calloc'ed Option_t appended to the ASN.1 list, which owns it from then on.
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

// This returns nothing; callers that return bool write `error(...), true` so that the error is
// still sent as a reply.
void error(ReplyTarvoV3_t &reply, long code)
{
    reply.present = ReplyTarvoV3_PR_error;
    reply.choice.error.code = code;
}

}  // namespace

// Registers handlers for five V3 request kinds on the server. The lambdas capture this, so the
// service must outlive the server's use of them.
LoginService::LoginService(Server &server)
{
    server.setHandler(
        RequestTarvoV3_PR_auth,
        [this](const RequestTarvoV3_t &r, ReplyTarvoV3_t &out, ConnectionState &c) { return auth(r, out, c); });
    server.setHandler(
        RequestTarvoV3_PR_getrootdir,
        [this](const RequestTarvoV3_t &, ReplyTarvoV3_t &out, ConnectionState &c) { return rootdir(out, c); });
    server.setHandler(
        RequestTarvoV3_PR_cleanup,
        [this](const RequestTarvoV3_t &r, ReplyTarvoV3_t &out, ConnectionState &c) { return cleanup(r, out, c); });
    server.setHandler(
        RequestTarvoV3_PR_createuser,
        [this](const RequestTarvoV3_t &r, ReplyTarvoV3_t &out, ConnectionState &c) { return createuser(r, out, c); });
    server.setHandler(
        RequestTarvoV3_PR_deleteuser,
        [this](const RequestTarvoV3_t &r, ReplyTarvoV3_t &out, ConnectionState &c) { return deleteuser(r, out, c); });
}

// users_ is keyed by the key a ticket maps to, which is the ticket itself when no check is set. A
// second call with the same key replaces the user.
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

// check_ maps a presented ticket to a user key; an empty result means the ticket is refused.
void LoginService::setTicketCheck(std::function<std::string(const std::string &ticket)> check)
{
    std::lock_guard<std::mutex> lock(mutex_);
    check_ = std::move(check);
}

std::vector<Vault> LoginService::vaults(const std::string &ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = users_.find(ticket);
    // Returns a copy, which is empty for an unknown key.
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
    // Every presented ticket, empty ones included, is logged before it is checked, so tests also
    // see failed attempts.
    tickets_.push_back(ticket);
    // An empty ticket stands for the one last accepted on this connection.
    const std::string key = ticket.empty() ? connection.user : check_ ? check_(ticket) : ticket;
    auto it = users_.find(key);
    // When the ticket is not empty, check_ translates it if set, or else the ticket is the key. An
    // empty or unknown key gives unknownUser, but true is still returned so that the error is
    // sent.
    if (key.empty() || it == users_.end()) {
        error(reply, ErrorCode_unknownUser);
        return true;
    }
    // Success binds the connection to this user. Server reads authorized to gate other commands
    // when login is required.
    connection.user = key;
    connection.authorized = true;
    fillAuth(reply, it->second);
    return true;
}

// The caller must hold mutex_, since serverOptions_ is read here.
void LoginService::fillAuth(ReplyTarvoV3_t &reply, const User &user)
{
    reply.present = ReplyTarvoV3_PR_auth;
    AuthResultV3_t &out = reply.choice.auth;
    put(out.selfuid, user.puid);
    out.extcred.present = ExtCredential_PR_ldap;
    put(out.extcred.choice.ldap.user, user.name);
    put(out.domain, user.domain);
    put(out.publickey, user.publicKey);
    put(out.privatekey, user.privateKey);
    addVaults(out.root, user.vaults);
    // Server options come from this service's list, set by setServerOptions, not from Server's own
    // list.
    addOptions(out.serveroptions, serverOptions_);
    addOptions(out.useroptions, user.userOptions);
    for (long role : user.roles) {
        auto *value = static_cast<AdminRoles_t *>(calloc(1, sizeof(AdminRoles_t)));
        *value = role;
        ASN_SEQUENCE_ADD(&out.adminroles.list, value);
    }
}

namespace {

// A DER SubjectPublicKeyInfo of a 2048-bit RSA key, as registrations must
// carry.
bool isRsa2048(const OCTET_STRING_t &der)
{
    // Any failure returns false: an init or import error, a non-RSA key, or a size other than
    // exactly 2048 bits. Once init succeeds, the key handle is released on every path.
    gnutls_pubkey_t key;
    if (gnutls_pubkey_init(&key) != 0)
        return false;
    gnutls_datum_t datum{der.buf, static_cast<unsigned>(der.size)};
    unsigned bits = 0;
    const bool ok = gnutls_pubkey_import(key, &datum, GNUTLS_X509_FMT_DER) == 0 &&
        gnutls_pubkey_get_pk_algorithm(key, &bits) == GNUTLS_PK_RSA && bits == 2048;
    gnutls_pubkey_deinit(key);
    return ok;
}

}  // namespace

bool LoginService::createuser(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const CreateUserCommandV3_t &command = request.choice.createuser;
    std::string ticket(reinterpret_cast<const char *>(command.ticket.buf), static_cast<size_t>(command.ticket.size));
    tickets_.push_back(ticket);
    // Unlike auth, an empty ticket is not replaced by the connection's user; it goes through
    // check_ or is used as is.
    const std::string key = check_ ? check_(ticket) : ticket;
    if (key.empty())
        return error(reply, ErrorCode_badTicket), true;
    // An existing key gives objectExists before the keys are examined.
    if (users_.count(key))
        return error(reply, ErrorCode_objectExists), true;
    if (!isRsa2048(command.publickey) || command.privatekey.size <= 0)
        return error(reply, ErrorCode_inconsistPublicUserData), true;
    User user;
    // Only an ldap external credential or a user ticket is accepted. The name is logged in
    // registrations_ with a prefix telling the two apart: an ldap user u1 becomes "ldap:u1".
    if (command.usercred.present == UserCredentials_PR_extcred &&
        command.usercred.choice.extcred.present == ExtCredential_PR_ldap) {
        const LDAP_t &ldap = command.usercred.choice.extcred.choice.ldap;
        // An ldap registration needs a non-empty password, which is then not stored.
        if (ldap.password == nullptr || ldap.password->size <= 0)
            return error(reply, ErrorCode_ldapError), true;
        user.name = std::string(reinterpret_cast<const char *>(ldap.user.buf), static_cast<size_t>(ldap.user.size));
        registrations_.push_back("ldap:" + user.name);
    } else if (command.usercred.present == UserCredentials_PR_userticket) {
        const OCTET_STRING_t &t = command.usercred.choice.userticket;
        user.name = std::string(reinterpret_cast<const char *>(t.buf), static_cast<size_t>(t.size));
        registrations_.push_back("ticket:" + user.name);
    } else {
        return error(reply, ErrorCode_badParameters), true;
    }
    // The puid is two bytes: a fixed first byte and the low byte of nextUser_, which rises with
    // each registration.
    user.puid = {0x55, static_cast<uint8_t>(nextUser_++)};
    user.domain = "example.org";
    user.publicKey = octets(command.publickey);
    user.privateKey = octets(command.privatekey);
    // Registering also logs the connection in, just as a successful auth does.
    users_[key] = user;
    connection.user = key;
    connection.authorized = true;
    fillAuth(reply, user);
    return true;
}

bool LoginService::deleteuser(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const DeleteUserCommand_t &command = request.choice.deleteuser;
    std::string ticket(reinterpret_cast<const char *>(command.ticket.buf), static_cast<size_t>(command.ticket.size));
    tickets_.push_back(ticket);
    // Same key rule as auth: an empty ticket means the connection's current user.
    const std::string key = ticket.empty() ? connection.user : check_ ? check_(ticket) : ticket;
    // erase returns 0 when the key is absent, which gives unknownUser.
    if (key.empty() || users_.erase(key) == 0)
        return error(reply, ErrorCode_unknownUser), true;
    // The connection is logged out, so later commands need a new auth when login is required.
    connection.authorized = false;
    connection.user.clear();
    reply.present = ReplyTarvoV3_PR_ok;
    return true;
}

std::vector<std::string> LoginService::registrations()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
}

bool LoginService::rootdir(ReplyTarvoV3_t &reply, ConnectionState &connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only connection.user is used. Until auth or createuser has set it, or after deleteuser has
    // cleared it, the result is unauthorizedCommand.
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
    // Same key rule as auth, but an unknown user is reported as badTicket.
    auto it = users_.find(ticket.empty() ? connection.user : check_ ? check_(ticket) : ticket);
    if (it == users_.end()) {
        error(reply, ErrorCode_badTicket);
        return true;
    }
    // Exactly one vault id and a new key of at least 16 bytes are required. The vault is matched
    // by id among that user's vaults only.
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

// Maps a ticket to a user key with the same rule as auth, also logging the ticket. It returns an
// empty string when the user is unknown.
std::string LoginService::userOfTicket(const std::string &ticket, const ConnectionState &connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tickets_.push_back(ticket);
    const std::string key = ticket.empty() ? connection.user : check_ ? check_(ticket) : ticket;
    return users_.count(key) ? key : std::string();
}

// Returns false for an unknown user or vault id, leaving everything unchanged.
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

}  // namespace xtarvod
