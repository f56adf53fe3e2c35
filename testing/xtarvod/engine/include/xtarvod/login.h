// The login side of the simulated server: users with their stored keys
// (the private key in the key's wrapped form, the public key) and vaults,
// the authentication by ticket (an empty ticket reuses the connection's
// last one), the vault list and the vault clean-up. The server never
// decrypts: it keeps wrapped keys and encrypted names as the client sent
// them.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "xtarvod/server.h"

namespace xtarvod {

using Octets = std::vector<uint8_t>;

struct Vault {
    long id = 0;
    Octets encname;
    Octets key;  // shorter than 16 bytes: a vault the client must re-key
    long created = 0;
};

struct User {
    Octets puid;
    std::string name;  // the LDAP user name
    std::string domain;
    std::string fullName;
    Octets publicKey;   // DER SubjectPublicKeyInfo, as other users read it
    Octets privateKey;  // as the key exported it
    std::vector<long> roles;
    std::vector<Vault> vaults;
    std::vector<std::pair<std::string, std::string>> userOptions;
};

class LoginService {
public:
    // Installs the auth, getrootdir and cleanup handlers on the server.
    explicit LoginService(Server &server);
    // A ticket the front end would have authenticated for this user.
    void addUser(const std::string &ticket, User user);
    void setServerOptions(std::vector<std::pair<std::string, std::string>> options);
    // How a presented ticket names its user, as the front end would tell
    // the server: the ticket the user was added under, or "" for none.
    // Without a check a ticket must equal the one a user was added under.
    void setTicketCheck(std::function<std::string(const std::string &ticket)> check);
    // The user's vaults as stored now.
    std::vector<Vault> vaults(const std::string &ticket);
    // Tickets presented to auth, in order ("" for a reused one).
    std::vector<std::string> tickets();
    // Every user by the ticket it was added under.
    std::map<std::string, User> users();
    // The user a presented ticket names ("" reuses the connection's; "" back
    // when none).
    std::string userOfTicket(const std::string &ticket, const ConnectionState &connection);
    // Registrations seen, as "ldap:NAME" or "ticket:CREDENTIAL".
    std::vector<std::string> registrations();
    // Replaces a vault's encrypted name and key; false when there is none.
    bool updateVault(const std::string &user, long id, const Octets &encname, const Octets &key);

private:
    bool auth(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &connection);
    bool rootdir(ReplyTarvoV3_t &reply, ConnectionState &connection);
    bool cleanup(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &connection);
    bool createuser(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &connection);
    bool deleteuser(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &connection);
    void fillAuth(ReplyTarvoV3_t &reply, const User &user);

    std::mutex mutex_;
    std::map<std::string, User> users_;
    std::vector<std::pair<std::string, std::string>> serverOptions_;
    std::vector<std::string> tickets_;
    std::vector<std::string> registrations_;
    int nextUser_ = 1;
    std::function<std::string(const std::string &)> check_;
};

}  // namespace xtarvod
