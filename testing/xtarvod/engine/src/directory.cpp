// The storage side of the simulated server.
#include "xtarvod/directory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "asn1_codec.h"

extern "C" {
#include "ACLEntry.h"
#include "DateRange.h"
#include "DateTimeAccess.h"
#include "DirectoryEntry.h"
#include "FilePart.h"
#include "FileRevision.h"
#include "AuditEntry.h"
#include "FullPathEntry.h"
#include "ChunkInfo.h"
#include "GroupListEntry.h"
#include "RevisionKey.h"
#include "NotificationEntry.h"
#include "NotificationStateEntry.h"
#include "ShortDirEntry.h"
#include "UserListEntryV3.h"
#include "VaultPartLimit.h"
}

namespace xtarvod {

namespace {

using halvane::asn1::setOctets;

// The rights of an AccessList in bit order.
NULL_t *AccessList_t::*const kRights[] = {
    &AccessList_t::readacl,     &AccessList_t::writeacl,  &AccessList_t::readdata,  &AccessList_t::writedata,
    &AccessList_t::readprevrev, &AccessList_t::readaudit, &AccessList_t::readnames, &AccessList_t::writenames,
    &AccessList_t::addentries,  &AccessList_t::delentries,
};

long flagsOf(const AccessList_t &list)
{
    long flags = 0;
    for (size_t bit = 0; bit < sizeof kRights / sizeof kRights[0]; ++bit)
        if (list.*kRights[bit] != nullptr)
            flags |= 1L << bit;
    return flags;
}

void putFlags(AccessList_t &list, long flags)
{
    for (size_t bit = 0; bit < sizeof kRights / sizeof kRights[0]; ++bit)
        if (flags & (1L << bit))
            list.*kRights[bit] = static_cast<NULL_t *>(calloc(1, sizeof(NULL_t)));
}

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
    return in.buf ? Octets(in.buf, in.buf + in.size) : Octets();
}

std::string text(const OCTET_STRING_t &in)
{
    return in.buf ? std::string(reinterpret_cast<const char *>(in.buf), static_cast<size_t>(in.size)) : std::string();
}

std::vector<long> idsOf(const TarvoPath_t &path)
{
    std::vector<long> ids;
    for (int i = 0; i < path.list.count; ++i)
        ids.push_back(*path.list.array[i]);
    return ids;
}

template <class T>
T *make()
{
    return static_cast<T *>(calloc(1, sizeof(T)));
}

bool inRange(const DateRange_t *range, long time)
{
    return range == nullptr || ((range->fromdate == nullptr || time >= *range->fromdate) &&
                                (range->todate == nullptr || time <= *range->todate));
}

// The period of an offer's access, when both its ends are given.
DateTimeAccess_t *accessTimes(const Notification &n)
{
    if (!n.from || !n.to)
        return nullptr;
    auto *times = make<DateTimeAccess_t>();
    times->frm = n.from;
    times->to = n.to;
    return times;
}

void takeAccessTimes(Notification &n, const DateTimeAccess_t *times)
{
    if (times) {
        n.from = times->frm;
        n.to = times->to;
    }
}

bool error(ReplyTarvoV3_t &reply, long code)
{
    reply.present = ReplyTarvoV3_PR_error;
    reply.choice.error.code = code;
    return true;
}

bool ok(ReplyTarvoV3_t &reply)
{
    reply.present = ReplyTarvoV3_PR_ok;
    return true;
}

long now()
{
    return static_cast<long>(std::time(nullptr));
}

void putChain(KeyChain_t &out, const std::vector<Octets> &chain)
{
    for (const Octets &k : chain) {
        auto *element = make<OCTET_STRING_t>();
        put(*element, k);
        ASN_SEQUENCE_ADD(&out.parentkeys.list, element);
    }
}

void putAcl(ACList_t &out, const Node &node)
{
    put(out.ownerpuid, node.owner);
    put(out.ownerkey, node.ownerKey);
    for (const AclEntry &e : node.acl) {
        auto *entry = make<ACLEntry_t>();
        put(entry->puid, e.puid);
        put(entry->key, e.key);
        putFlags(entry->access, e.access);
        ASN_SEQUENCE_ADD(&out.entries.list, entry);
    }
    for (const AclEntry &e : node.groupAcl) {
        auto *entry = make<ACLEntry_t>();
        put(entry->puid, e.puid);
        put(entry->key, e.key);
        putFlags(entry->access, e.access);
        ASN_SEQUENCE_ADD(&out.groups.list, entry);
    }
}

// The chunks written so far, all of them approved.
void putChunks(FilePart_t &part, const std::vector<StoredChunk> &chunks)
{
    if (chunks.empty())
        return;
    part.chunks = make<std::remove_pointer_t<decltype(part.chunks)>>();
    for (const StoredChunk &c : chunks) {
        auto *info = make<ChunkInfo_t>();
        info->size = c.size;
        if (!c.md5.empty()) {
            info->md5 = make<OCTET_STRING_t>();
            put(*info->md5, c.md5);
        }
        ASN_SEQUENCE_ADD(&part.chunks->list, info);
    }
    part.approvedchunk = make<long>();
    *part.approvedchunk = long(chunks.size()) - 1;
}

void putFile(FileInfo_t &out, const Node &node, const Octets &encname)
{
    out.entry.id = node.id;
    put(out.entry.encname, encname);
    out.attributes.created = node.created;
    out.attributes.modified = node.created;
    put(out.codec, Octets());
    for (const Revision &r : node.revisions) {
        auto *rev = make<FileRevision_t>();
        rev->revision = r.number;
        put(rev->key, r.key);
        put(rev->author, r.author);
        put(rev->codec, r.codec.empty() ? Octets{0x01} : r.codec);
        if (r.finished) {
            rev->encsize = make<OCTET_STRING_t>();
            put(*rev->encsize, r.encsize);
        }
        for (size_t p = 0; p < r.parts.size(); ++p) {
            auto *part = make<FilePart_t>();
            put(part->id.storage, r.parts[p].first);
            put(part->id.location, r.parts[p].second);
            put(part->codec, Octets());
            putChunks(*part, p < r.chunks.size() ? r.chunks[p] : std::vector<StoredChunk>());
            ASN_SEQUENCE_ADD(&rev->parts.list, part);
        }
        ASN_SEQUENCE_ADD(&out.revisions.list, rev);
    }
}

void putExtcred(ExtCredential_t &out, const std::string &name)
{
    out.present = ExtCredential_PR_ldap;
    put(out.choice.ldap.user, name);
}

} // namespace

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
        server.setHandler(alternative, [this, handler](const RequestTarvoV3_t &r, ReplyTarvoV3_t &out,
                                                       ConnectionState &c) {
            std::lock_guard<std::mutex> lock(mutex_);
            users_ = login_.users();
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
                          const std::string user = login_.userOfTicket(text(r.choice.renamevault.ticket), c);
                          if (user.empty())
                              return error(out, ErrorCode_badTicket);
                          std::lock_guard<std::mutex> lock(mutex_);
                          users_ = login_.users();
                          return renamevault(r, out, user);
                      });
}

void DirectoryService::route(Server &server, int alternative, Handler handler)
{
    server.setHandler(alternative, [this, handler](const RequestTarvoV3_t &r, ReplyTarvoV3_t &out, ConnectionState &c) {
        std::lock_guard<std::mutex> lock(mutex_);
        users_ = login_.users();
        if (c.user.empty() || users_.count(c.user) == 0)
            return error(out, ErrorCode_unauthorizedCommand);
        return (this->*handler)(r, out, c.user);
    });
}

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

size_t DirectoryService::lastChainLength()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastChain_;
}

User *DirectoryService::userByPuid(const Octets &puid)
{
    for (auto &[key, user] : users_)
        if (user.puid == puid)
            return &user;
    return nullptr;
}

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

Notification *DirectoryService::openOffer(const std::string &ticket, int kind, const Octets &receiver)
{
    for (Notification &n : notifications_)
        if (n.ticket == ticket && n.kind == kind && n.receiver == receiver && n.state == NotificationState_new)
            return &n;
    return nullptr;
}

template <class Pick>
std::vector<const AuditRecord *> DirectoryService::auditLines(const DateRange *range, Pick pick)
{
    std::vector<const AuditRecord *> lines;
    for (const AuditRecord &line : audit_)
        if (pick(line) && inRange(range, line.time))
            lines.push_back(&line);
    return lines;
}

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
        if (link == nullptr || nodes_.count(ids[i]) == 0)
            return {};
        path.push_back(&nodes_[ids[i]]);
        if (names)
            names->push_back(link->encname);
    }
    return path;
}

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
        if (own == nullptr)
            continue;
        chain.push_back(*own);
        if (viaGroup)
            chain.push_back(*viaGroup);
        for (size_t j = i + 1; j < path.size(); ++j)
            chain.push_back(path[j]->parentKey);
        lastChain_ = chain.size();
        return true;
    }
    return false;
}

bool DirectoryService::getdir(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const GetDirCommand_t &command = request.choice.getdir;
    auto path = resolve(user, idsOf(command.path));
    std::vector<Octets> chain;
    if (path.empty() || !path.back()->dir)
        return error(reply, ErrorCode_fileNotFound);
    if (!keyChain(user, path, chain))
        return error(reply, ErrorCode_permissionDenied);
    const Node &node = *path.back();
    if (command.Short) {
        reply.present = ReplyTarvoV3_PR_shortdir;
        DirectoryResult_t &out = reply.choice.shortdir;
        putAcl(out.acl, node);
        putChain(out.keychain, chain);
        out.attributes.created = out.attributes.modified = node.created;
        for (const Link &l : node.children) {
            auto *entry = make<ShortDirEntry_t>();
            const Node &child = nodes_[l.child];
            entry->present = child.dir ? ShortDirEntry_PR_dir : ShortDirEntry_PR_file;
            EntryInfo_t &info = child.dir ? entry->choice.dir : entry->choice.file;
            info.id = child.id;
            put(info.encname, l.encname);
            ASN_SEQUENCE_ADD(&out.entries.list, entry);
        }
        return true;
    }
    reply.present = ReplyTarvoV3_PR_directory;
    FullDirectoryResult_t &out = reply.choice.directory;
    putAcl(out.acl, node);
    putChain(out.keychain, chain);
    out.attributes.created = out.attributes.modified = node.created;
    for (const Link &l : node.children) {
        auto *entry = make<DirectoryEntry_t>();
        const Node &child = nodes_[l.child];
        if (child.dir) {
            entry->present = DirectoryEntry_PR_dir;
            DirInfo_t &info = entry->choice.dir;
            info.entry.id = child.id;
            put(info.entry.encname, l.encname);
            if (child.owner != user.puid)
                info.flags.notowned = make<NULL_t>();
            if (!child.acl.empty())
                info.flags.shared = make<NULL_t>();
            info.attributes.created = info.attributes.modified = child.created;
        } else {
            entry->present = DirectoryEntry_PR_file;
            putFile(entry->choice.file, child, l.encname);
        }
        ASN_SEQUENCE_ADD(&out.entries.list, entry);
    }
    return true;
}

bool DirectoryService::mkdir(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const MakeDirCommand_t &command = request.choice.mkdir;
    auto path = resolve(user, idsOf(command.path));
    if (path.empty() || !path.back()->dir)
        return error(reply, ErrorCode_fileNotFound);
    if (command.newkey.size < 16 || command.parentkey.size < 16 || command.encname.size <= 0)
        return error(reply, ErrorCode_badParameters);
    Node *parent = path.back();
    for (const Link &l : parent->children)
        if (l.encname == octets(command.encname))
            return error(reply, ErrorCode_objectExists);
    Node node;
    node.id = nextId_++;
    node.owner = user.puid;
    node.ownerKey = octets(command.newkey);
    node.parentKey = octets(command.parentkey);
    node.created = now();
    parent->children.push_back({node.id, octets(command.encname)});
    nodes_[node.id] = node;
    record(who, "mkdir", parent->id, octets(command.encname), false);
    reply.present = ReplyTarvoV3_PR_entry;
    reply.choice.entry.id = node.id;
    return true;
}

bool DirectoryService::rename(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const RenameCommand_t &command = request.choice.rename;
    auto ids = idsOf(command.path);
    auto path = resolve(users_[who], ids);
    if (path.size() < 2)
        return error(reply, ErrorCode_fileNotFound);
    for (Link &l : path[path.size() - 2]->children)
        if (l.child == ids.back())
            l.encname = octets(command.newencname);
    record(who, "rename", path[path.size() - 2]->id, octets(command.newencname), !path.back()->dir);
    return ok(reply);
}

bool DirectoryService::renamevault(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const RenameVaultCommand_t &command = request.choice.renamevault;
    auto ids = idsOf(command.path);
    if (ids.size() != 1 || command.newkey.size < 16)
        return error(reply, ErrorCode_badParameters);
    if (!login_.updateVault(who, ids[0], octets(command.newname), octets(command.newkey)))
        return error(reply, ErrorCode_fileNotFound);
    return ok(reply);
}

bool DirectoryService::getvault(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    auto ids = idsOf(request.choice.getvault.path);
    auto path = resolve(user, ids);
    if (ids.size() != 1 || path.empty())
        return error(reply, ErrorCode_fileNotFound);
    reply.present = ReplyTarvoV3_PR_vault;
    VaultDescription_t &out = reply.choice.vault.vault;
    out.id = ids[0];
    put(out.owner, user.puid);
    auto fill = [](VaultLimits_t &limits, const std::vector<PartLimit> &parts) {
        put(limits.defrevcodec, Octets{0x01});
        for (const PartLimit &p : parts) {
            auto *limit = make<VaultPartLimit_t>();
            put(limit->part.storage, p.storage);
            put(limit->part.location, p.location);
            put(limit->defcodec, Octets());
            limit->size = p.size;
            ASN_SEQUENCE_ADD(&limits.parts.list, limit);
        }
    };
    fill(out.value, used_);
    fill(out.type.limits, allowed_);
    if (frozen_)
        out.frozen = make<NULL_t>();
    out.type.id = 1;
    return true;
}

bool DirectoryService::getfile(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    std::vector<Octets> names;
    auto path = resolve(user, idsOf(request.choice.getfile.path), &names);
    if (path.size() < 2 || path.back()->dir)
        return error(reply, ErrorCode_fileNotFound);
    std::vector<Node *> dir(path.begin(), path.end() - 1);
    std::vector<Octets> chain;
    if (!keyChain(user, dir, chain))
        return error(reply, ErrorCode_permissionDenied);
    reply.present = ReplyTarvoV3_PR_fileinfo;
    putFile(reply.choice.fileinfo.file, *path.back(), names.back());
    putChain(reply.choice.fileinfo.keychain, chain);
    return true;
}

bool DirectoryService::create(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const CreateFileCommand_t &command = request.choice.create;
    auto path = resolve(user, idsOf(command.path));
    if (path.empty() || !path.back()->dir)
        return error(reply, ErrorCode_fileNotFound);
    for (const Link &l : path.back()->children)
        if (l.encname == octets(command.encname))
            return error(reply, ErrorCode_objectExists);
    Node node;
    node.id = nextId_++;
    node.dir = false;
    node.owner = user.puid;
    node.created = now();
    path.back()->children.push_back({node.id, octets(command.encname)});
    nodes_[node.id] = node;
    record(who, "create", path.back()->id, octets(command.encname), true);
    reply.present = ReplyTarvoV3_PR_entry;
    reply.choice.entry.id = node.id;
    return true;
}

bool DirectoryService::newrevision(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const NewFileRevisionCommand_t &command = request.choice.newrevision;
    auto path = resolve(user, idsOf(command.path));
    if (path.empty() || path.back()->dir)
        return error(reply, ErrorCode_fileNotFound);
    if (command.key.size < 16)
        return error(reply, ErrorCode_badParameters);
    Node &file = *path.back();
    Revision r;
    r.number = ++file.lastRevision;
    r.key = octets(command.key);
    r.author = user.puid;
    r.parts = revisionParts_;
    r.codec = revisionCodec_;
    file.revisions.push_back(r);
    reply.present = ReplyTarvoV3_PR_revision;
    NewRevisionResult_t &out = reply.choice.revision;
    out.revision = r.number;
    put(out.codec, revisionCodec_);
    for (const auto &[storage, location] : revisionParts_) {
        auto *part = make<FilePart_t>();
        put(part->id.storage, storage);
        put(part->id.location, location);
        put(part->codec, Octets());
        ASN_SEQUENCE_ADD(&out.parts.list, part);
    }
    return true;
}

bool DirectoryService::finish(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const FinishFileCommand_t &command = request.choice.finish;
    auto path = resolve(users_[who], idsOf(command.path));
    if (path.empty() || path.back()->dir)
        return error(reply, ErrorCode_fileNotFound);
    for (Revision &r : path.back()->revisions) {
        if (r.number == command.revision && !r.finished) {
            r.encsize = octets(command.encsize);
            r.finished = true;
            return ok(reply);
        }
    }
    return error(reply, ErrorCode_badParameters);
}

bool DirectoryService::cancel(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const CancelFileCommand_t &command = request.choice.cancel;
    auto path = resolve(users_[who], idsOf(command.path));
    if (path.empty() || path.back()->dir || command.revisions.list.count != 1)
        return error(reply, ErrorCode_badParameters);
    auto &revisions = path.back()->revisions;
    const long number = *command.revisions.list.array[0];
    auto it = std::find_if(revisions.begin(), revisions.end(),
                           [&](const Revision &r) { return r.number == number && !r.finished; });
    if (it == revisions.end())
        return error(reply, ErrorCode_badParameters);
    revisions.erase(it);
    return ok(reply);
}

bool DirectoryService::rmrevision(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const RemoveFileRevisionsCommand_t &command = request.choice.rmrevision;
    auto path = resolve(users_[who], idsOf(command.path));
    if (path.empty() || path.back()->dir)
        return error(reply, ErrorCode_fileNotFound);
    auto &revisions = path.back()->revisions;
    for (int i = 0; i < command.revisions.list.count; ++i) {
        const long number = *command.revisions.list.array[i];
        auto it = std::find_if(revisions.begin(), revisions.end(), [&](const Revision &r) { return r.number == number; });
        if (it == revisions.end())
            return error(reply, ErrorCode_badParameters);
        revisions.erase(it);
    }
    return ok(reply);
}

bool DirectoryService::getuserinfo(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &)
{
    const GetUserInfoCommand_t &command = request.choice.getuserinfo;
    const User *found = nullptr;
    if (command.present == GetUserInfoCommand_PR_puid) {
        found = userByPuid(octets(command.choice.puid));
    } else if (command.present == GetUserInfoCommand_PR_extcred &&
               command.choice.extcred.present == ExtCredential_PR_ldap) {
        const std::string name = text(command.choice.extcred.choice.ldap.user);
        for (const auto &[key, user] : users_)
            if (user.name == name)
                found = &user;
    }
    if (found == nullptr)
        return error(reply, ErrorCode_unknownUser);
    reply.present = ReplyTarvoV3_PR_userinfo;
    UserInfoResultV3_t &out = reply.choice.userinfo;
    put(out.puid, found->puid);
    putExtcred(out.extcred, found->name);
    put(out.fullname, found->fullName);
    put(out.domain, found->domain);
    put(out.publickey, found->publicKey);
    return true;
}

namespace {

void putUsers(UserListResultV3_t &out, const std::map<std::string, User> &users, const User &self, bool ownDomain,
              const std::string &search)
{
    for (const auto &[key, user] : users) {
        if (ownDomain && user.domain != self.domain)
            continue;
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

} // namespace

bool DirectoryService::getuserlist(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    reply.present = ReplyTarvoV3_PR_userlist;
    putUsers(reply.choice.userlist, users_, users_[who], request.choice.getuserlist.mydomain != nullptr, "");
    return true;
}

bool DirectoryService::searchusers(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const SearchUsersCommand_t &command = request.choice.searchusers;
    const std::string search = text(command.searchstr);
    if (search.empty())
        return error(reply, ErrorCode_badParameters);
    reply.present = ReplyTarvoV3_PR_userlist;
    putUsers(reply.choice.userlist, users_, users_[who], command.mydomain != nullptr, search);
    return true;
}

bool DirectoryService::shareuser(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const ShareUserCommand_t &command = request.choice.shareuser;
    Node *dir = ownedDir(user, command.path, reply);
    if (dir == nullptr)
        return true;   // the reply holds the error
    const User *target = userByPuid(octets(command.targetuser));
    if (target == nullptr)
        return error(reply, ErrorCode_unknownUser);
    if (command.enckey.size <= 0 || command.ownerkey.size < 16)
        return error(reply, ErrorCode_badParameters);
    Notification &n = offer(0, "SHT", user.puid, target->puid);
    n.nodeId = dir->id;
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
    reply.present = ReplyTarvoV3_PR_ticket;
    put(reply.choice.ticket.ticket, n.ticket);
    return true;
}

bool DirectoryService::acceptshare(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const AcceptShareCommand_t &command = request.choice.acceptshare;
    const std::string ticket = text(command.shticket);
    Notification *it = openOffer(ticket, 0, user.puid);
    if (it == nullptr)
        return error(reply, ErrorCode_badTarvoTicket);
    auto path = resolve(user, idsOf(command.path));
    if (path.empty() || !path.back()->dir)
        return error(reply, ErrorCode_fileNotFound);
    if (command.key.size < 16 || command.encname.size <= 0)
        return error(reply, ErrorCode_badParameters);
    Node &shared = nodes_[it->nodeId];
    path.back()->children.push_back({shared.id, octets(command.encname)});
    shared.acl.push_back({user.puid, octets(command.key), it->access});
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
    for (Notification &n : offers) {
        if (n.ticket == ticket && n.*party == who && n.state == NotificationState_new) {
            n.state = to;
            return ok(reply);
        }
    }
    return error(reply, ErrorCode_badTarvoTicket);
}

} // namespace

bool DirectoryService::reject(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    return closeOffer(notifications_, request.choice.reject.shticket, &Notification::receiver, users_[who].puid,
                      NotificationState_rejected, reply);
}

bool DirectoryService::cancelticket(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    return closeOffer(notifications_, request.choice.cancelticket.shticket, &Notification::sender, users_[who].puid,
                      NotificationState_cancelled, reply);
}

bool DirectoryService::notify(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const GetNotificationsCommand_t &command = request.choice.notify;
    const User &user = users_[who];
    reply.present = ReplyTarvoV3_PR_notify;
    for (const Notification &n : notifications_) {
        if (n.receiver != user.puid || (command.onlynew && n.state != NotificationState_new))
            continue;
        if (!inRange(command.range, n.time))
            continue;
        auto *entry = make<NotificationEntry_t>();
        put(entry->id, n.id);
        entry->datetime = n.time;
        entry->ttl = n.ttl;
        entry->state = n.state;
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
        return true;   // the reply holds the error
    Node &node = *dir;
    if (command.user == nullptr) {
        node.acl.clear();
        return ok(reply);
    }
    const Octets target = octets(*command.user);
    auto it = std::find_if(node.acl.begin(), node.acl.end(), [&](const AclEntry &e) { return e.puid == target; });
    if (it == node.acl.end())
        return error(reply, ErrorCode_unknownUser);
    if (command.newaccess)
        it->access = flagsOf(*command.newaccess);
    else
        node.acl.erase(it);
    return ok(reply);
}

bool DirectoryService::move(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const MoveCommand_t &command = request.choice.move;
    auto ids = idsOf(command.path);
    auto from = resolve(user, ids);
    auto to = resolve(user, idsOf(command.targetpath));
    if (from.size() < 2 || to.empty() || !to.back()->dir)
        return error(reply, ErrorCode_fileNotFound);
    Node &node = *from.back();
    // A directory cannot go below itself.
    for (Node *n : to)
        if (n == &node)
            return error(reply, ErrorCode_badParameters);
    if (node.dir) {
        if (command.parentkey.size < 16 || command.newrevkeys)
            return error(reply, ErrorCode_badParameters);
        node.parentKey = octets(command.parentkey);
    } else {
        // Every revision's key comes again under the new directory's key.
        const int given = command.newrevkeys ? command.newrevkeys->list.count : 0;
        if (command.parentkey.size != 0 || given != static_cast<int>(node.revisions.size()))
            return error(reply, ErrorCode_badParameters);
        for (int i = 0; i < given; ++i) {
            const RevisionKey_t &k = *command.newrevkeys->list.array[i];
            auto it = std::find_if(node.revisions.begin(), node.revisions.end(),
                                   [&](const Revision &r) { return r.number == k.id; });
            if (it == node.revisions.end())
                return error(reply, ErrorCode_badParameters);
            it->key = octets(k.key);
            if (k.newencsize)
                it->encsize = octets(*k.newencsize);
        }
    }
    auto &old = from[from.size() - 2]->children;
    old.erase(std::remove_if(old.begin(), old.end(), [&](const Link &l) { return l.child == node.id; }), old.end());
    to.back()->children.push_back({node.id, octets(command.newname)});
    reply.present = ReplyTarvoV3_PR_entry;
    reply.choice.entry.id = node.id;
    return true;
}

bool DirectoryService::rm(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const RemoveCommand_t &command = request.choice.rm;
    auto path = resolve(users_[who], idsOf(command.path));
    if (path.size() < 2)
        return error(reply, ErrorCode_fileNotFound);
    Node &node = *path.back();
    if (node.dir && !node.children.empty() && command.recursive == nullptr)
        return error(reply, ErrorCode_cannotRemoveDir);
    auto &links = path[path.size() - 2]->children;
    links.erase(std::remove_if(links.begin(), links.end(), [&](const Link &l) { return l.child == node.id; }),
                links.end());
    return ok(reply);
}

bool DirectoryService::getfullpath(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    std::vector<Octets> names;
    auto path = resolve(user, idsOf(request.choice.getfullpath.path), &names);
    if (path.empty())
        return error(reply, ErrorCode_fileNotFound);
    reply.present = ReplyTarvoV3_PR_fullpath;
    FullPathResult_t &out = reply.choice.fullpath;
    out.root.id = path[0]->id;
    put(out.root.encname, names[0]);
    put(out.root.key, path[0]->ownerKey);
    out.root.created = path[0]->created;
    for (size_t i = 1; i < path.size(); ++i) {
        const Node &node = *path[i];
        auto *entry = make<FullPathEntry_t>();
        if (node.dir) {
            entry->entry.present = DirectoryEntry_PR_dir;
            DirInfo_t &info = entry->entry.choice.dir;
            info.entry.id = node.id;
            put(info.entry.encname, names[i]);
            if (node.owner != user.puid)
                info.flags.notowned = make<NULL_t>();
            if (!node.acl.empty())
                info.flags.shared = make<NULL_t>();
            info.attributes.created = info.attributes.modified = node.created;
            // The user's own wrapped key where there is one, else the key
            // under the directory above.
            const Octets *own = node.owner == user.puid ? &node.ownerKey : nullptr;
            for (const AclEntry &e : node.acl)
                if (own == nullptr && e.puid == user.puid)
                    own = &e.key;
            if (own) {
                entry->key.present = DirectoryKey_PR_aclentry;
                put(entry->key.choice.aclentry, *own);
            } else {
                entry->key.present = DirectoryKey_PR_parent;
                put(entry->key.choice.parent, node.parentKey);
            }
        } else {
            entry->entry.present = DirectoryEntry_PR_file;
            putFile(entry->entry.choice.file, node, names[i]);
            entry->key.present = DirectoryKey_PR_parent;
            put(entry->key.choice.parent, Octets());
        }
        ASN_SEQUENCE_ADD(&out.path.list, entry);
    }
    return true;
}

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
    if (command.name.size <= 0 || command.groupkey.size < 16)
        return error(reply, ErrorCode_badParameters);
    Group g;
    g.gid = {0x47, static_cast<uint8_t>(nextId_ >> 8), static_cast<uint8_t>(nextId_)};
    ++nextId_;
    g.name = text(command.name);
    g.owner = users_[who].puid;
    g.ownerKey = octets(command.groupkey);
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
    const Octets gid = g->gid;
    groups_.erase(std::remove_if(groups_.begin(), groups_.end(), [&](const Group &x) { return x.gid == gid; }),
                  groups_.end());
    return ok(reply);
}

bool DirectoryService::getgrouplist(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const Octets self = users_[who].puid;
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
    Notification &n = offer(3, "GRP", user.puid, target->puid);
    n.group = g->gid;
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
    Notification *it = openOffer(ticket, 3, user.puid);
    if (it == nullptr || command.enckey.size < 16)
        return error(reply, ErrorCode_badTarvoTicket);
    for (Group &g : groups_) {
        if (g.gid != it->group)
            continue;
        g.acl.push_back({user.puid, octets(command.enckey), it->access});
        g.members.push_back(user.puid);
        record(who, "acceptgrp", 0, Octets(g.name.begin(), g.name.end()), false, g.gid);
        it->state = NotificationState_accepted;
        return ok(reply);
    }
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
    for (AclEntry &e : g->acl) {
        if (e.puid == target) {
            e.access = command.newaccess ? flagsOf(*command.newaccess) : 0;
            return ok(reply);
        }
    }
    return error(reply, ErrorCode_unknownUser);
}

namespace {

// Sends the entries in chunks: all but the last early, the last in `out`
// with `final`.
template <class Fill>
bool chunked(ReplyTarvoV3_t &out, ConnectionState &connection, size_t total, size_t chunk, HistoryResult_PR kind,
             Fill fill)
{
    const size_t step = chunk ? chunk : (total ? total : 1);
    size_t at = 0;
    for (;;) {
        const size_t end = std::min(total, at + step);
        const bool last = end >= total;
        ReplyTarvoV3_t early{};
        ReplyTarvoV3_t &reply = last ? out : early;
        reply.present = ReplyTarvoV3_PR_history;
        ContHistoryResult_t &history = reply.choice.history;
        history.history.present = kind;
        for (size_t i = at; i < end; ++i)
            fill(history.history, i);
        if (last) {
            history.final = make<NULL_t>();
            return true;
        }
        const bool sent = connection.sendEarlier && connection.sendEarlier(early);
        ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_ReplyTarvoV3, &early);
        if (!sent)
            return false;
        at = end;
    }
}

AuditEntry_t *auditEntry(const AuditRecord &line, bool withName)
{
    auto *entry = make<AuditEntry_t>();
    entry->time = line.time;
    if (!line.user.empty()) {
        entry->user = make<OCTET_STRING_t>();
        put(*entry->user, line.user);
    }
    put(entry->operation, line.operation);
    put(entry->targetname, withName ? line.encname : Octets());
    put(entry->addinfo, line.info);
    entry->result = line.result;
    if (line.isFile)
        entry->isfile = make<NULL_t>();
    return entry;
}

} // namespace

bool DirectoryService::dirhistory(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &c)
{
    const User &user = users_[c.user];
    const DirHistoryCommand_t &command = request.choice.dirhistory;
    auto path = resolve(user, idsOf(command.path));
    std::vector<Octets> chain;
    if (path.empty() || !path.back()->dir)
        return error(reply, ErrorCode_fileNotFound);
    if (!keyChain(user, path, chain))
        return error(reply, ErrorCode_permissionDenied);
    const long dir = path.back()->id;
    auto lines = auditLines(command.range, [dir](const AuditRecord &line) { return line.dir == dir; });
    return chunked(reply, c, lines.size(), historyChunk_, HistoryResult_PR_dir, [&](HistoryResult_t &h, size_t i) {
        const AuditRecord &line = *lines[i];
        AuditEntry_t *entry = auditEntry(line, true);
        if (line.withKeys) {
            entry->keys = make<KeyChain_t>();
            putChain(*entry->keys, line.keys.empty() ? chain : line.keys);
        }
        ASN_SEQUENCE_ADD(&h.choice.dir.entries.list, entry);
    });
}

bool DirectoryService::grphistory(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &c)
{
    const GroupHistoryCommand_t &command = request.choice.grphistory;
    Group *g = groupOf(command.group);
    if (g == nullptr)
        return error(reply, ErrorCode_fileNotFound);
    if (std::find(g->members.begin(), g->members.end(), users_[c.user].puid) == g->members.end())
        return error(reply, ErrorCode_permissionDenied);
    auto lines = auditLines(command.range, [g](const AuditRecord &line) { return line.group == g->gid; });
    return chunked(reply, c, lines.size(), historyChunk_, HistoryResult_PR_group, [&](HistoryResult_t &h, size_t i) {
        ASN_SEQUENCE_ADD(&h.choice.group.entries.list, auditEntry(*lines[i], true));
    });
}

bool DirectoryService::userhistory(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &c)
{
    const UserHistoryCommand_t &command = request.choice.userhistory;
    const Octets self = users_[c.user].puid;
    auto lines = auditLines(command.range, [&self](const AuditRecord &line) { return line.user == self; });
    return chunked(reply, c, lines.size(), historyChunk_, HistoryResult_PR_user, [&](HistoryResult_t &h, size_t i) {
        ASN_SEQUENCE_ADD(&h.choice.user.entries.list, auditEntry(*lines[i], false));
    });
}

bool DirectoryService::sharegrp(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const ShareGroupCommand_t &command = request.choice.sharegrp;
    Node *dir = ownedDir(user, command.path, reply);
    if (dir == nullptr)
        return true;   // the reply holds the error
    Group *g = groupOf(command.targetgroup);
    if (g == nullptr)
        return error(reply, ErrorCode_fileNotFound);
    if (command.enckey.size < 16 || command.ownerkey.size < 16)
        return error(reply, ErrorCode_badParameters);
    Node &node = *dir;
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
    Notification *it = openOffer(ticket, 4, user.puid);
    if (it == nullptr)
        return error(reply, ErrorCode_badTarvoTicket);
    auto path = resolve(user, idsOf(command.path));
    if (path.empty() || !path.back()->dir || command.encname.size <= 0)
        return error(reply, ErrorCode_fileNotFound);
    path.back()->children.push_back({it->nodeId, octets(command.encname)});
    it->state = NotificationState_accepted;
    reply.present = ReplyTarvoV3_PR_entry;
    reply.choice.entry.id = it->nodeId;
    return true;
}

bool DirectoryService::chown(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    const ChangeOwnershipCommand_t &command = request.choice.chown;
    Node *dir = ownedDir(user, command.path, reply);
    if (dir == nullptr)
        return true;   // the reply holds the error
    const User *target = userByPuid(octets(command.user));
    if (target == nullptr)
        return error(reply, ErrorCode_unknownUser);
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
        node.acl.erase(std::remove_if(node.acl.begin(), node.acl.end(),
                                      [&](const AclEntry &e) { return e.puid == user.puid; }),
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
    switch (request.present) {
    case RequestTarvoV3_PR_notifypath: {
        const auto &command = request.choice.notifypath;
        auto path = resolve(user, idsOf(command.path));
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
        if ((node && n.nodeId != node) || (byGroup && n.group != group))
            continue;
        if (!inRange(range, n.time))
            continue;
        auto *entry = make<NotificationStateEntry_t>();
        put(entry->id, n.id);
        entry->datetime = n.time;
        entry->ttl = n.ttl;
        entry->state = n.state;
        entry->type = n.kind == 2   ? NotificationStateType_chown
                      : n.kind == 3 ? NotificationStateType_groupadd
                      : n.kind == 4 ? NotificationStateType_groupdir
                                    : NotificationStateType_share;
        put(entry->targetpuid, n.receiver);
        put(entry->ticket, n.ticket);
        put(entry->info, n.info);
        if (!n.group.empty()) {
            entry->targetgid = make<OCTET_STRING_t>();
            put(*entry->targetgid, n.group);
        }
        ASN_SEQUENCE_ADD(&reply.choice.notifystate.entries.list, entry);
    }
    return true;
}

} // namespace xtarvod
