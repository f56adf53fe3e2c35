// Sharing between users: offers, notifications and their states, accepting, rejecting and cancelling, access lists and changes of owner.
#include "directory_records.h"

namespace xtarvod {

using namespace records;

bool DirectoryService::shareuser(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const ShareUserCommand_t &command = request.choice.shareuser;
    Node *dir = ownedDir(user, command.path, reply);
    if (dir == nullptr)
        return true;  // the reply holds the error
    const User *target = userByPuid(octets(command.targetuser));
    if (target == nullptr)
        return error(reply, ErrorCode_unknownUser);
    // An empty encrypted key or an owner key shorter than 16 bytes is refused before offer is
    // called, so a bad request leaves no notification behind.
    if (command.enckey.size <= 0 || command.ownerkey.size < 16)
        return error(reply, ErrorCode_badParameters);
    // Kind 0 marks a user share: acceptshare asks openOffer for kind 0, and notify and notifystate
    // report every kind other than 2, 3 and 4 as a share.
    Notification &n = offer(0, "SHT", user.puid, target->puid);
    n.nodeId = dir->id;
    // The access flags wait on the offer until acceptshare copies them into the directory's access
    // list.
    n.access = flagsOf(command.access);
    n.ttl = command.ttl;
    takeAccessTimes(n, command.datetime);
    n.enckey = octets(command.enckey);
    n.info = text(command.info);
    // The shared directory's own line: no object name, no keys.
    AuditRecord line;
    line.time = now();
    line.user = user.puid;
    line.operation = "share";
    line.dir = dir->id;
    line.withKeys = false;
    audit_.push_back(line);
    // The ticket goes back to the sender, who can pass it to cancelticket; the receiver uses the
    // same ticket with acceptshare or reject.
    reply.present = ReplyTarvoV3_PR_ticket;
    put(reply.choice.ticket.ticket, n.ticket);
    return true;
}

bool DirectoryService::acceptshare(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const AcceptShareCommand_t &command = request.choice.acceptshare;
    const std::string ticket = text(command.shticket);
    // openOffer is asked for a kind 0 offer addressed to this user; a null result is answered as a
    // bad ticket.
    Notification *it = openOffer(ticket, 0, user.puid);
    if (it == nullptr)
        return error(reply, ErrorCode_badTarvoTicket);
    auto path = resolve(user, idsOf(command.path));
    // The share is linked under one of the receiver's directories, so a path ending at a file is
    // refused just like a path that does not resolve.
    if (path.empty() || !path.back()->dir)
        return error(reply, ErrorCode_fileNotFound);
    // The receiver's key has the same 16-byte floor that shareuser sets for the owner key.
    if (command.key.size < 16 || command.encname.size <= 0)
        return error(reply, ErrorCode_badParameters);
    Node &shared = nodes_[it->nodeId];
    // The shared node's own id is linked under the receiver's encrypted name, so both users reach
    // one node and not a copy.
    path.back()->children.push_back({shared.id, octets(command.encname)});
    // The receiver's access entry pairs its key with the flags stored on the offer.
    shared.acl.push_back({user.puid, octets(command.key), it->access});
    // Once accepted the offer is no longer new, so closeOffer can no longer reject or cancel it.
    it->state = NotificationState_accepted;
    reply.present = ReplyTarvoV3_PR_entry;
    reply.choice.entry.id = shared.id;
    return true;
}

namespace {

// Ends the open offer of the ticket in which `party` of `who` (receiver or
// sender) takes part, with the state `to`.
bool closeOffer(std::vector<Notification> &offers, const OCTET_STRING_t &ticketText, Octets Notification::*party,
                const Octets &who, long to, ReplyTarvoV3_t &reply)
{
    const std::string ticket = text(ticketText);
    // Only the first matching offer is closed. An offer that is already accepted, rejected or
    // cancelled does not match and gives badTarvoTicket, so no ticket can be closed twice.
    for (Notification &n : offers) {
        // party is a pointer to member, so one loop compares the receiver for reject and the
        // sender for cancelticket.
        if (n.ticket == ticket && n.*party == who && n.state == NotificationState_new) {
            n.state = to;
            return ok(reply);
        }
    }
    return error(reply, ErrorCode_badTarvoTicket);
}

}  // namespace

bool DirectoryService::reject(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    // Only the receiver named in the offer can reject it.
    return closeOffer(notifications_, request.choice.reject.shticket, &Notification::receiver, users_[who].puid,
                      NotificationState_rejected, reply);
}

bool DirectoryService::cancelticket(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    // Only the sender who made the offer can cancel it.
    return closeOffer(notifications_, request.choice.cancelticket.shticket, &Notification::sender, users_[who].puid,
                      NotificationState_cancelled, reply);
}

bool DirectoryService::notify(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const GetNotificationsCommand_t &command = request.choice.notify;
    const User &user = users_[who];
    reply.present = ReplyTarvoV3_PR_notify;
    for (const Notification &n : notifications_) {
        // onlynew is optional: a non-null pointer limits the list to notifications still in the
        // new state.
        if (n.receiver != user.puid || (command.onlynew && n.state != NotificationState_new))
            continue;
        if (!inRange(command.range, n.time))
            continue;
        auto *entry = make<NotificationEntry_t>();
        put(entry->id, n.id);
        entry->datetime = n.time;
        entry->ttl = n.ttl;
        entry->state = n.state;
        // Kind 2 is an ownership offer, 3 a group addition and 4 a group directory share. Every
        // other kind, including 0 from shareuser, falls to the share case.
        switch (n.kind) {
        case 2: {
            entry->type.present = NotificationType_PR_chown;
            ChangeOwnershipNotification_t &chown = entry->type.choice.chown;
            put(chown.ticket, n.ticket);
            put(chown.sourcepuid, n.sender);
            put(chown.info, n.info);
            put(chown.enckey, n.enckey);
            break;
        }
        case 4: {
            entry->type.present = NotificationType_PR_groupdir;
            GroupShareDirNotification_t &dir = entry->type.choice.groupdir;
            put(dir.ticket, n.ticket);
            put(dir.targetgroup, n.group);
            put(dir.info, n.info);
            break;
        }
        case 3: {
            entry->type.present = NotificationType_PR_groupadd;
            GroupAddNotification_t &add = entry->type.choice.groupadd;
            put(add.ticket, n.ticket);
            put(add.targetgroup, n.group);
            put(add.sourcepuid, n.sender);
            putFlags(add.access, n.access);
            add.datetime = accessTimes(n);
            put(add.encgrpkey, n.enckey);
            put(add.info, n.info);
            break;
        }
        default: {
            entry->type.present = NotificationType_PR_share;
            ShareNotification_t &share = entry->type.choice.share;
            put(share.ticket, n.ticket);
            put(share.sourcepuid, n.sender);
            putFlags(share.access, n.access);
            share.datetime = accessTimes(n);
            put(share.enckey, n.enckey);
            put(share.info, n.info);
            break;
        }
        }
        // An entry is added only for an offer that passes every filter, so a user with no matching
        // offers gets an empty list and not an error.
        ASN_SEQUENCE_ADD(&reply.choice.notify.entries.list, entry);
    }
    return true;
}

bool DirectoryService::modifyaccess(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const ModifyAccessCommand_t &command = request.choice.modifyaccess;
    Node *dir = ownedDir(user, command.path, reply);
    if (dir == nullptr)
        return true;  // the reply holds the error
    Node &node = *dir;
    // An absent user field clears the directory's whole access list at once.
    if (command.user == nullptr) {
        node.acl.clear();
        return ok(reply);
    }
    const Octets target = octets(*command.user);
    // Only the first entry with that puid is changed or removed; a puid missing from the list
    // gives unknownUser.
    auto it = std::find_if(node.acl.begin(), node.acl.end(), [&](const AclEntry &e) { return e.puid == target; });
    if (it == node.acl.end())
        return error(reply, ErrorCode_unknownUser);
    // A new access value replaces that entry's flags; without one the entry is dropped.
    if (command.newaccess)
        it->access = flagsOf(*command.newaccess);
    else
        node.acl.erase(it);
    return ok(reply);
}

bool DirectoryService::chown(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const ChangeOwnershipCommand_t &command = request.choice.chown;
    Node *dir = ownedDir(user, command.path, reply);
    if (dir == nullptr)
        return true;  // the reply holds the error
    const User *target = userByPuid(octets(command.user));
    if (target == nullptr)
        return error(reply, ErrorCode_unknownUser);
    // Kind 2 offers carry no access flags or time window, unlike shares, and acceptchown asks
    // openOffer for kind 2.
    Notification &n = offer(2, "OWN", user.puid, target->puid);
    n.nodeId = dir->id;
    n.ttl = command.ttl;
    n.enckey = octets(command.enckey);
    n.info = text(command.info);
    reply.present = ReplyTarvoV3_PR_ticket;
    put(reply.choice.ticket.ticket, n.ticket);
    return true;
}

bool DirectoryService::acceptchown(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const AcceptChangeOwnershipCommand_t &command = request.choice.acceptchown;
    const std::string ticket = text(command.shticket);
    Notification *it = openOffer(ticket, 2, user.puid);
    if (it == nullptr)
        return error(reply, ErrorCode_badTarvoTicket);
    Node &node = nodes_[it->nodeId];
    // The former owner keeps full access through an entry of its own.
    node.acl.push_back({node.owner, node.ownerKey, 0x3ff});
    node.owner = user.puid;
    node.ownerKey = octets(command.key);
    // With a key of its own the new owner needs no entry any more.
    if (!node.ownerKey.empty())
        node.acl.erase(
            std::remove_if(node.acl.begin(), node.acl.end(), [&](const AclEntry &e) { return e.puid == user.puid; }),
            node.acl.end());
    it->state = NotificationState_accepted;
    return ok(reply);
}

bool DirectoryService::notifystate(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    // The offers this user made, all of them or those of one directory or
    // one group.
    const NULL_t *onlyNew = nullptr;
    const DateRange_t *range = nullptr;
    long node = 0;
    Octets group;
    bool byGroup = false;
    // The request variant chooses the filter. notifypath limits the list to one node and
    // notifygroup to one group; the plain notifystate leaves node at 0 and byGroup false, so only
    // sender, state and range apply.
    switch (request.present) {
    case RequestTarvoV3_PR_notifypath: {
        const auto &command = request.choice.notifypath;
        auto path = resolve(user, idsOf(command.path));
        // Here the path may end at a file or a directory, unlike in acceptshare.
        if (path.empty())
            return error(reply, ErrorCode_fileNotFound);
        node = path.back()->id;
        onlyNew = command.onlynew;
        range = command.range;
        break;
    }
    case RequestTarvoV3_PR_notifygroup:
        group = octets(request.choice.notifygroup.gid);
        byGroup = true;
        onlyNew = request.choice.notifygroup.onlynew;
        range = request.choice.notifygroup.range;
        break;
    default:
        onlyNew = request.choice.notifystate.onlynew;
        range = request.choice.notifystate.range;
        break;
    }
    reply.present = ReplyTarvoV3_PR_notifystate;
    for (const Notification &n : notifications_) {
        if (n.sender != user.puid || (onlyNew && n.state != NotificationState_new))
            continue;
        // A node value of 0 turns the node filter off.
        if ((node && n.nodeId != node) || (byGroup && n.group != group))
            continue;
        if (!inRange(range, n.time))
            continue;
        auto *entry = make<NotificationStateEntry_t>();
        put(entry->id, n.id);
        entry->datetime = n.time;
        entry->ttl = n.ttl;
        entry->state = n.state;
        // The kinds map to types the same way as in notify, with share as the fallback.
        entry->type = n.kind == 2 ? NotificationStateType_chown
            : n.kind == 3         ? NotificationStateType_groupadd
            : n.kind == 4         ? NotificationStateType_groupdir
                                  : NotificationStateType_share;
        put(entry->targetpuid, n.receiver);
        put(entry->ticket, n.ticket);
        put(entry->info, n.info);
        // targetgid is optional and is set only for offers that carry a group.
        if (!n.group.empty()) {
            entry->targetgid = make<OCTET_STRING_t>();
            put(*entry->targetgid, n.group);
        }
        ASN_SEQUENCE_ADD(&reply.choice.notifystate.entries.list, entry);
    }
    return true;
}

}  // namespace xtarvod
