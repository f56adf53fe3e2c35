// The storage side of the simulated server: the handlers' routing, the
// settings tests make, and the state every family of requests shares (the
// paths a user can reach, key chains, offers, the audit trail). The
// handlers themselves live with their family: directory_commands.cpp,
// file_commands.cpp, user_commands.cpp, sharing_commands.cpp,
// group_commands.cpp and audit_commands.cpp.
#include "directory_records.h"

namespace xtarvod {

using namespace records;

// Registers one server handler per request alternative. login_ is held by reference, so each
// request can re-read the user table from the login side rather than from a copy taken here.
DirectoryService::DirectoryService(Server &server, LoginService &login) : login_(login)
{
    route(server, RequestTarvoV3_PR_getdir, &DirectoryService::getdir);
    route(server, RequestTarvoV3_PR_mkdir, &DirectoryService::mkdir);
    route(server, RequestTarvoV3_PR_rename, &DirectoryService::rename);
    route(server, RequestTarvoV3_PR_getvault, &DirectoryService::getvault);
    route(server, RequestTarvoV3_PR_getfile, &DirectoryService::getfile);
    route(server, RequestTarvoV3_PR_create, &DirectoryService::create);
    route(server, RequestTarvoV3_PR_newrevision, &DirectoryService::newrevision);
    route(server, RequestTarvoV3_PR_finish, &DirectoryService::finish);
    route(server, RequestTarvoV3_PR_cancel, &DirectoryService::cancel);
    route(server, RequestTarvoV3_PR_rmrevision, &DirectoryService::rmrevision);
    route(server, RequestTarvoV3_PR_getuserinfo, &DirectoryService::getuserinfo);
    route(server, RequestTarvoV3_PR_getuserlist, &DirectoryService::getuserlist);
    route(server, RequestTarvoV3_PR_searchusers, &DirectoryService::searchusers);
    route(server, RequestTarvoV3_PR_shareuser, &DirectoryService::shareuser);
    route(server, RequestTarvoV3_PR_acceptshare, &DirectoryService::acceptshare);
    route(server, RequestTarvoV3_PR_reject, &DirectoryService::reject);
    route(server, RequestTarvoV3_PR_cancelticket, &DirectoryService::cancelticket);
    route(server, RequestTarvoV3_PR_notify, &DirectoryService::notify);
    route(server, RequestTarvoV3_PR_notifystate, &DirectoryService::notifystate);
    // notifypath and notifygroup go to notifystate as well, so three alternatives share one
    // handler.
    route(server, RequestTarvoV3_PR_notifypath, &DirectoryService::notifystate);
    route(server, RequestTarvoV3_PR_notifygroup, &DirectoryService::notifystate);
    route(server, RequestTarvoV3_PR_modifyaccess, &DirectoryService::modifyaccess);
    route(server, RequestTarvoV3_PR_move, &DirectoryService::move);
    route(server, RequestTarvoV3_PR_creategroup, &DirectoryService::creategroup);
    route(server, RequestTarvoV3_PR_sharegrp, &DirectoryService::sharegrp);
    route(server, RequestTarvoV3_PR_acceptgrpdir, &DirectoryService::acceptgrpdir);
    route(server, RequestTarvoV3_PR_chown, &DirectoryService::chown);
    route(server, RequestTarvoV3_PR_acceptchown, &DirectoryService::acceptchown);
    route(server, RequestTarvoV3_PR_deletegroup, &DirectoryService::deletegroup);
    route(server, RequestTarvoV3_PR_getgrouplist, &DirectoryService::getgrouplist);
    route(server, RequestTarvoV3_PR_getgroup, &DirectoryService::getgroup);
    route(server, RequestTarvoV3_PR_addusergrp, &DirectoryService::addusergrp);
    route(server, RequestTarvoV3_PR_acceptgrp, &DirectoryService::acceptgrp);
    route(server, RequestTarvoV3_PR_delusergrp, &DirectoryService::delusergrp);
    route(server, RequestTarvoV3_PR_modifygrpaccess, &DirectoryService::modifygrpaccess);
    route(server, RequestTarvoV3_PR_rm, &DirectoryService::rm);
    route(server, RequestTarvoV3_PR_getfullpath, &DirectoryService::getfullpath);
    // Histories may take several replies on one session.
    auto history = [this, &server](int alternative,
                                   bool (DirectoryService::*handler)(const RequestTarvoV3_t &, ReplyTarvoV3_t &,
                                                                     ConnectionState &)) {
        // Takes the same lock, users_ refresh and login check as route. The handler gets the
        // ConnectionState itself instead of just the user name.
        server.setHandler(alternative,
                          [this, handler](const RequestTarvoV3_t &r, ReplyTarvoV3_t &out, ConnectionState &c) {
                              std::lock_guard<std::mutex> lock(mutex_);
                              // users_ is replaced with the login side's table on every request.
                              // Users added or changed since the last call are seen, and any edit
                              // a handler makes to users_ is overwritten by the next request.
                              users_ = login_.users();
                              // Rejects sessions that never logged in, and users that the login
                              // side no longer knows even though the session still names them.
                              if (c.user.empty() || users_.count(c.user) == 0)
                                  return error(out, ErrorCode_unauthorizedCommand);
                              return (this->*handler)(r, out, c);
                          });
    };
    history(RequestTarvoV3_PR_dirhistory, &DirectoryService::dirhistory);
    history(RequestTarvoV3_PR_grphistory, &DirectoryService::grphistory);
    history(RequestTarvoV3_PR_userhistory, &DirectoryService::userhistory);
    // Renaming a vault carries a ticket of its own, like the clean-up.
    server.setHandler(RequestTarvoV3_PR_renamevault,
                      [this](const RequestTarvoV3_t &r, ReplyTarvoV3_t &out, ConnectionState &c) {
                          // The user is taken from the request's ticket, not from c.user, so this
                          // alternative needs no logged-in session. The ticket is checked before
                          // mutex_ is taken.
                          const std::string user = login_.userOfTicket(text(r.choice.renamevault.ticket), c);
                          if (user.empty())
                              return error(out, ErrorCode_badTicket);
                          std::lock_guard<std::mutex> lock(mutex_);
                          users_ = login_.users();
                          // Passes the user found through the ticket, which may differ from the
                          // session's user.
                          return renamevault(r, out, user);
                      });
}

void DirectoryService::route(Server &server, int alternative, Handler handler)
{
    // Every routed handler runs inside this wrapper. Handlers are serialized by mutex_ and see a
    // fresh users_. A handler only runs for a user that exists in users_, so its users_[who]
    // lookups never insert an entry.
    server.setHandler(alternative, [this, handler](const RequestTarvoV3_t &r, ReplyTarvoV3_t &out, ConnectionState &c) {
        std::lock_guard<std::mutex> lock(mutex_);
        users_ = login_.users();
        if (c.user.empty() || users_.count(c.user) == 0)
            return error(out, ErrorCode_unauthorizedCommand);
        // The handler's bool is the wrapper's result. error and ok both return true, so a refused
        // request still gets its reply.
        return (this->*handler)(r, out, c.user);
    });
}

// Test setting read by getvault. allowed becomes the vault type's limits, used becomes the vault's
// current value, and frozen sets the frozen flag. The same lists are reported for every vault.
void DirectoryService::setVaultParts(std::vector<PartLimit> allowed, std::vector<PartLimit> used, bool frozen)
{
    std::lock_guard<std::mutex> lock(mutex_);
    allowed_ = std::move(allowed);
    used_ = std::move(used);
    frozen_ = frozen;
}

void DirectoryService::setRevisionParts(std::vector<std::pair<std::string, std::string>> parts, Octets codec)
{
    std::lock_guard<std::mutex> lock(mutex_);
    revisionParts_ = std::move(parts);
    revisionCodec_ = std::move(codec);
}

// Returns a copy taken under the lock, so tests can inspect the tree without holding mutex_.
std::map<long, Node> DirectoryService::nodes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nodes_;
}

std::vector<Notification> DirectoryService::notifications()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_;
}

// Appends a ready-made line under the lock. record builds its own line and expects the lock to be
// held already.
void DirectoryService::addAudit(AuditRecord line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    audit_.push_back(std::move(line));
}

void DirectoryService::setHistoryChunk(size_t entries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    historyChunk_ = entries;
}

// Takes no lock: it is called from handlers that already run under mutex_ taken by route. The user
// is stored as the puid, not the login name. The time is seconds from now().
void DirectoryService::record(const std::string &who, const std::string &operation, long dir, const Octets &encname,
                              bool isFile, const Octets &group)
{
    AuditRecord line;
    line.time = now();
    line.user = users_[who].puid;
    line.operation = operation;
    line.dir = dir;
    line.encname = encname;
    line.isFile = isFile;
    line.group = group;
    audit_.push_back(std::move(line));
}

std::vector<Group> DirectoryService::groups()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return groups_;
}

// The size of the chain from the most recent successful keyChain call, whoever made it.
size_t DirectoryService::lastChainLength()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastChain_;
}

// Linear scan that returns the first match. The pointer points into users_, which is replaced on
// the next request, so it must not outlive the current handler call.
User *DirectoryService::userByPuid(const Octets &puid)
{
    for (auto &[key, user] : users_)
        if (user.puid == puid)
            return &user;
    return nullptr;
}

// Needs at least two nodes, so the vault root itself is never returned. The last node must be a
// directory owned by the caller. On failure the reply already holds the error, and the caller only
// has to return true.
Node *DirectoryService::ownedDir(const User &user, const TarvoPath_t &ids, ReplyTarvoV3_t &reply)
{
    auto path = resolve(user, idsOf(ids));
    if (path.size() < 2 || !path.back()->dir) {
        error(reply, ErrorCode_fileNotFound);
        return nullptr;
    }
    if (path.back()->owner != user.puid) {
        error(reply, ErrorCode_permissionDenied);
        return nullptr;
    }
    return path.back();
}

// Builds and appends an offer in state new. id is the counter's low 16 bits, big-endian:
// nextTicket_ 300 (0x12C) gives {0x01, 0x2C} and ticket "prefix-300-<random>". The reference
// points into notifications_ and is invalidated by the next push_back, so fill it in before making
// another offer.
Notification &DirectoryService::offer(int kind, const char *prefix, const Octets &sender, const Octets &receiver)
{
    Notification n;
    n.kind = kind;
    n.id = {static_cast<uint8_t>(nextTicket_ >> 8), static_cast<uint8_t>(nextTicket_)};
    n.receiver = receiver;
    n.sender = sender;
    n.ticket = std::string(prefix) + "-" + std::to_string(nextTicket_++) + "-" + std::to_string(std::rand());
    n.time = now();
    notifications_.push_back(n);
    return notifications_.back();
}

// Finds only offers still in state new that match ticket, kind and receiver together, and returns
// the first. An offer already answered is never found again.
Notification *DirectoryService::openOffer(const std::string &ticket, int kind, const Octets &receiver)
{
    for (Notification &n : notifications_)
        if (n.ticket == ticket && n.kind == kind && n.receiver == receiver && n.state == NotificationState_new)
            return &n;
    return nullptr;
}

// ids[0] must be one of the user's vault ids, and every later id must be a linked child of the
// node before it. Any miss gives an empty result. names gets one encrypted name per level,
// starting with the vault's, and may be left partly filled when the result is empty.
std::vector<Node *> DirectoryService::resolve(const User &user, const std::vector<long> &ids,
                                              std::vector<Octets> *names)
{
    std::vector<Node *> path;
    if (ids.empty())
        return path;
    const Vault *vault = nullptr;
    for (const Vault &v : user.vaults)
        if (v.id == ids[0])
            vault = &v;
    if (vault == nullptr)
        return path;
    // The vault's node follows what the login side stores for it.
    Node &root = nodes_[vault->id];
    root.id = vault->id;
    root.dir = true;
    root.owner = user.puid;
    root.ownerKey = vault->key;
    if (root.created == 0)
        root.created = vault->created;
    path.push_back(&root);
    if (names)
        names->push_back(vault->encname);
    for (size_t i = 1; i < ids.size(); ++i) {
        const Link *link = nullptr;
        for (const Link &l : path.back()->children)
            if (l.child == ids[i])
                link = &l;
        // A link whose target id is absent from nodes_ ends resolution just like a missing link.
        // The Node pointers collected stay valid across later inserts, since nodes_ is a std::map.
        if (link == nullptr || nodes_.count(ids[i]) == 0)
            return {};
        path.push_back(&nodes_[ids[i]]);
        if (names)
            names->push_back(link->encname);
    }
    return path;
}

// Walks from the target up towards the vault and stops at the deepest node where the user holds a
// key. That key is the owner key, then a personal ACL key, then one reached through a group. The
// chain is that key, the group-wrapped directory key if any, then each lower node's parentKey.
// Example: for vault, A, B with the user only in A's ACL, the chain is [A's ACL key, B.parentKey].
bool DirectoryService::keyChain(const User &user, const std::vector<Node *> &path, std::vector<Octets> &chain)
{
    chain.clear();
    for (size_t i = path.size(); i-- > 0;) {
        const Node &node = *path[i];
        const Octets *own = nullptr;
        if (node.owner == user.puid && !node.ownerKey.empty())
            own = &node.ownerKey;
        for (const AclEntry &e : node.acl)
            if (own == nullptr && e.puid == user.puid && !e.key.empty())
                own = &e.key;
        // Through a group: the user's copy of the group key, then the
        // directory key under the group key.
        const Octets *viaGroup = nullptr;
        // Group grants are only tried when no direct key was found. For each grant the group
        // owner's key comes before the group's own ACL. The first grant that yields a key ends the
        // search.
        for (const AclEntry &grant : node.groupAcl) {
            if (own != nullptr || viaGroup != nullptr)
                break;
            for (const Group &g : groups_) {
                if (g.gid != grant.puid)
                    continue;
                if (g.owner == user.puid)
                    own = &g.ownerKey;
                for (const AclEntry &e : g.acl)
                    if (own == nullptr && e.puid == user.puid)
                        own = &e.key;
                if (own)
                    viaGroup = &grant.key;
            }
        }
        // No key at this level: move one node up. resolve makes the user the owner of the vault
        // root, so the root yields its key whenever the vault key is non-empty.
        if (own == nullptr)
            continue;
        chain.push_back(*own);
        if (viaGroup)
            chain.push_back(*viaGroup);
        // Keys for the nodes below the keyed one, in order down to the target.
        for (size_t j = i + 1; j < path.size(); ++j)
            chain.push_back(path[j]->parentKey);
        lastChain_ = chain.size();
        return true;
    }
    return false;
}

}  // namespace xtarvod
