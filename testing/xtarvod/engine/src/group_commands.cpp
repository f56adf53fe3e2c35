// Groups: making and deleting them, members and their invitations, group access and directories shared with a group.
#include "directory_records.h"

namespace xtarvod {

using namespace records;

// Linear search comparing raw gid bytes; the result points into groups_, and nullptr means no
// group matches.
Group *DirectoryService::groupOf(const OCTET_STRING_t &gid)
{
    const Octets wanted = octets(gid);
    for (Group &g : groups_)
        if (g.gid == wanted)
            return &g;
    return nullptr;
}

bool DirectoryService::creategroup(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const CreateGroupCommand_t &command = request.choice.creategroup;
    // The name must be non-empty and the owner's group key at least 16 bytes.
    if (command.name.size <= 0 || command.groupkey.size < 16)
        return error(reply, ErrorCode_badParameters);
    Group g;
    // The gid is a fixed first byte followed by the low two bytes of nextId_, high byte first:
    // with nextId_ at 0x0102 it becomes {0x47, 0x01, 0x02}.
    g.gid = {0x47, static_cast<uint8_t>(nextId_ >> 8), static_cast<uint8_t>(nextId_)};
    ++nextId_;
    g.name = text(command.name);
    g.owner = users_[who].puid;
    g.ownerKey = octets(command.groupkey);
    // The owner is the first member, so the member checks in getgroup and getgrouplist include it.
    // No ACL entry is made for the owner, whose key is kept in ownerKey.
    g.members.push_back(g.owner);
    groups_.push_back(g);
    record(who, "creategroup", 0, octets(command.name), false, g.gid);
    reply.present = ReplyTarvoV3_PR_newgroup;
    put(reply.choice.newgroup.gid, g.gid);
    return true;
}

bool DirectoryService::deletegroup(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    Group *g = groupOf(request.choice.deletegroup.group);
    if (g == nullptr)
        return error(reply, ErrorCode_fileNotFound);
    if (g->owner != users_[who].puid)
        return error(reply, ErrorCode_permissionDenied);
    // The gid is copied first because g points into groups_, and the erase moves or destroys that
    // element.
    const Octets gid = g->gid;
    groups_.erase(std::remove_if(groups_.begin(), groups_.end(), [&](const Group &x) { return x.gid == gid; }),
                  groups_.end());
    return ok(reply);
}

bool DirectoryService::getgrouplist(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const Octets self = users_[who].puid;
    // Whether myonly is present, not its value, picks the filter. With it, only groups the caller
    // owns are listed; without it, groups the caller is a member of.
    const bool ownOnly = request.choice.getgrouplist.myonly != nullptr;
    reply.present = ReplyTarvoV3_PR_grouplist;
    for (const Group &g : groups_) {
        const bool member = std::find(g.members.begin(), g.members.end(), self) != g.members.end();
        if (ownOnly ? g.owner != self : !member)
            continue;
        auto *entry = make<GroupListEntry_t>();
        put(entry->gid, g.gid);
        put(entry->name, g.name);
        ASN_SEQUENCE_ADD(&reply.choice.grouplist.groups.list, entry);
    }
    return true;
}

bool DirectoryService::getgroup(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    Group *g = groupOf(request.choice.getgroup.group);
    if (g == nullptr)
        return error(reply, ErrorCode_fileNotFound);
    const Octets self = users_[who].puid;
    // Any member, not only the owner, may read the full ACL and member list.
    if (std::find(g->members.begin(), g->members.end(), self) == g->members.end())
        return error(reply, ErrorCode_permissionDenied);
    reply.present = ReplyTarvoV3_PR_group;
    GroupResult_t &out = reply.choice.group;
    put(out.gid, g->gid);
    put(out.name, g->name);
    put(out.acl.ownerpuid, g->owner);
    put(out.acl.ownerkey, g->ownerKey);
    for (const AclEntry &e : g->acl) {
        auto *entry = make<ACLEntry_t>();
        put(entry->puid, e.puid);
        put(entry->key, e.key);
        putFlags(entry->access, e.access);
        ASN_SEQUENCE_ADD(&out.acl.entries.list, entry);
    }
    for (const Octets &m : g->members) {
        auto *member = make<OCTET_STRING_t>();
        put(*member, m);
        ASN_SEQUENCE_ADD(&out.members.list, member);
    }
    return true;
}

bool DirectoryService::addusergrp(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const AddUserGroupCommand_t &command = request.choice.addusergrp;
    Group *g = groupOf(command.group);
    if (g == nullptr)
        return error(reply, ErrorCode_fileNotFound);
    const User &user = users_[who];
    if (g->owner != user.puid)
        return error(reply, ErrorCode_permissionDenied);
    const User *target = userByPuid(octets(command.user));
    if (target == nullptr)
        return error(reply, ErrorCode_unknownUser);
    if (command.encgrpkey.size <= 0)
        return error(reply, ErrorCode_badParameters);
    // Adding a user does not touch the group. It issues an invitation of kind 3 to the target, and
    // only acceptgrp, given the returned ticket, adds the member and its ACL entry.
    Notification &n = offer(3, "GRP", user.puid, target->puid);
    n.group = g->gid;
    // Without an access field the invitation grants no rights (0).
    n.access = command.access ? flagsOf(*command.access) : 0;
    n.ttl = command.ttl;
    takeAccessTimes(n, command.datetime);
    n.enckey = octets(command.encgrpkey);
    n.info = text(command.info);
    reply.present = ReplyTarvoV3_PR_ticket;
    put(reply.choice.ticket.ticket, n.ticket);
    return true;
}

bool DirectoryService::acceptgrp(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const AcceptGroupCommand_t &command = request.choice.acceptgrp;
    const std::string ticket = text(command.shticket);
    const User &user = users_[who];
    // openOffer matches the ticket, kind 3 and the caller as recipient. A missing offer and an
    // encrypted key under 16 bytes both give badTarvoTicket.
    Notification *it = openOffer(ticket, 3, user.puid);
    if (it == nullptr || command.enckey.size < 16)
        return error(reply, ErrorCode_badTarvoTicket);
    for (Group &g : groups_) {
        if (g.gid != it->group)
            continue;
        // The ACL entry takes the access stored in the invitation, not a value from this request.
        g.acl.push_back({user.puid, octets(command.enckey), it->access});
        g.members.push_back(user.puid);
        record(who, "acceptgrp", 0, Octets(g.name.begin(), g.name.end()), false, g.gid);
        it->state = NotificationState_accepted;
        return ok(reply);
    }
    // If the group was deleted after the invitation was issued, the ticket stays open and
    // fileNotFound is returned.
    return error(reply, ErrorCode_fileNotFound);
}

bool DirectoryService::delusergrp(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const DelUserGroupCommand_t &command = request.choice.delusergrp;
    Group *g = groupOf(command.group);
    if (g == nullptr)
        return error(reply, ErrorCode_fileNotFound);
    if (g->owner != users_[who].puid)
        return error(reply, ErrorCode_permissionDenied);
    const Octets target = octets(command.user);
    auto before = g->members.size();
    // Every occurrence of the user is removed from both members and the ACL. Success is judged by
    // members alone: if the user was not a member, unknownUser is returned.
    g->members.erase(std::remove(g->members.begin(), g->members.end(), target), g->members.end());
    g->acl.erase(std::remove_if(g->acl.begin(), g->acl.end(), [&](const AclEntry &e) { return e.puid == target; }),
                 g->acl.end());
    return before == g->members.size() ? error(reply, ErrorCode_unknownUser) : ok(reply);
}

bool DirectoryService::modifygrpaccess(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const ModifyGroupAccessCommand_t &command = request.choice.modifygrpaccess;
    Group *g = groupOf(command.group);
    if (g == nullptr)
        return error(reply, ErrorCode_fileNotFound);
    if (g->owner != users_[who].puid)
        return error(reply, ErrorCode_permissionDenied);
    if (command.user == nullptr) {
        // Clearing: every member keeps the key but loses its rights.
        if (command.newaccess)
            return error(reply, ErrorCode_badParameters);
        for (AclEntry &e : g->acl)
            e.access = 0;
        return ok(reply);
    }
    const Octets target = octets(*command.user);
    // Only the first ACL entry for the user is changed. A member listed only in members, such as
    // the owner from creategroup, gives unknownUser.
    for (AclEntry &e : g->acl) {
        if (e.puid == target) {
            e.access = command.newaccess ? flagsOf(*command.newaccess) : 0;
            return ok(reply);
        }
    }
    return error(reply, ErrorCode_unknownUser);
}

bool DirectoryService::sharegrp(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const ShareGroupCommand_t &command = request.choice.sharegrp;
    // ownedDir writes its own error into the reply on failure, so returning true sends that error.
    Node *dir = ownedDir(user, command.path, reply);
    if (dir == nullptr)
        return true;  // the reply holds the error
    Group *g = groupOf(command.targetgroup);
    if (g == nullptr)
        return error(reply, ErrorCode_fileNotFound);
    if (command.enckey.size < 16 || command.ownerkey.size < 16)
        return error(reply, ErrorCode_badParameters);
    Node &node = *dir;
    // The group entry on the directory is stored before any tickets are issued, so the share holds
    // even when the sender is the group's only member and no ticket goes out.
    node.groupAcl.push_back({g->gid, octets(command.enckey), flagsOf(command.access)});
    // Every member but the sender learns of the directory with a ticket.
    for (const Octets &member : g->members) {
        if (member == user.puid)
            continue;
        Notification &n = offer(4, "GSH", user.puid, member);
        n.group = g->gid;
        n.nodeId = node.id;
        n.access = flagsOf(command.access);
        n.ttl = command.ttl;
        n.info = text(command.info);
    }
    return ok(reply);
}

bool DirectoryService::acceptgrpdir(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const AcceptSharedGroupDirCommand_t &command = request.choice.acceptgrpdir;
    const std::string ticket = text(command.shticket);
    // The ticket is checked before the path, so a bad ticket is reported ahead of a bad path.
    Notification *it = openOffer(ticket, 4, user.puid);
    if (it == nullptr)
        return error(reply, ErrorCode_badTarvoTicket);
    auto path = resolve(user, idsOf(command.path));
    if (path.empty() || !path.back()->dir || command.encname.size <= 0)
        return error(reply, ErrorCode_fileNotFound);
    // The shared node is linked by id into the caller's chosen directory, so the same node appears
    // under both the owner's tree and the caller's.
    path.back()->children.push_back({it->nodeId, octets(command.encname)});
    it->state = NotificationState_accepted;
    reply.present = ReplyTarvoV3_PR_entry;
    reply.choice.entry.id = it->nodeId;
    return true;
}

}  // namespace xtarvod
