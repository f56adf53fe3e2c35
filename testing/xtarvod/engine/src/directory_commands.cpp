// Directories: listing, making, renaming, moving and removing them, vault details and full paths.
#include "directory_records.h"

namespace xtarvod {

using namespace records;

// Needs a reachable directory and a key chain for the user; a directory with no key is denied
// rather than reported missing. The short form gives each child's id, name and dir/file kind. The
// full form adds ownership and sharing flags for directories and revisions for files. modified is
// always reported equal to created.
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
            // notowned means another puid owns the child. shared is set only by personal ACL
            // entries; group grants do not set it.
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

// The parent must be a directory the caller can resolve. Both keys must be at least 16 bytes and
// the name non-empty. Names must be unique among the parent's links, compared byte for byte. The
// audit line names the parent's id with isFile false.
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
    // The link and the node are added under the same lock, so no other request sees one without
    // the other.
    parent->children.push_back({node.id, octets(command.encname)});
    nodes_[node.id] = node;
    record(who, "mkdir", parent->id, octets(command.encname), false);
    reply.present = ReplyTarvoV3_PR_entry;
    reply.choice.entry.id = node.id;
    return true;
}

// Changes only the encrypted name on the parent's link; the node itself is untouched. A path of at
// least two nodes keeps vault roots out, since those go through renamevault. The audit line
// records the parent's id.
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

// The path must be exactly one vault id, and the new key at least 16 bytes. The login side stores
// the name and key. resolve copies vault keys onto the root node on each call, so the root follows
// what users_ holds on later requests.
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

// Answers only for a bare vault id. The limits are the test settings from setVaultParts rather
// than stored data. defrevcodec is always 0x01, each part's defcodec is empty, and the type id is
// always 1.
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

// A directory move needs a new parentKey of at least 16 bytes and no revision keys. A file move
// needs no parentKey and exactly one new key per revision, matched by revision number. Example: a
// file with revisions 1 and 2 needs two RevisionKey entries with ids 1 and 2; three entries, or an
// id 3, gives badParameters.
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
    // The old link is removed before the new one is added, so a move within the same directory
    // acts as a rename under newname.
    auto &old = from[from.size() - 2]->children;
    old.erase(std::remove_if(old.begin(), old.end(), [&](const Link &l) { return l.child == node.id; }), old.end());
    to.back()->children.push_back({node.id, octets(command.newname)});
    reply.present = ReplyTarvoV3_PR_entry;
    reply.choice.entry.id = node.id;
    return true;
}

// Only unlinks the node from its parent; it stays in nodes_. A directory with children needs the
// recursive flag. A path of at least two nodes keeps vault roots out.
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
    // names gets one encrypted name per level from resolve, so names[i] matches path[i].
    auto path = resolve(user, idsOf(request.choice.getfullpath.path), &names);
    if (path.empty())
        return error(reply, ErrorCode_fileNotFound);
    reply.present = ReplyTarvoV3_PR_fullpath;
    FullPathResult_t &out = reply.choice.fullpath;
    // The root entry carries the vault's encrypted name and its key as stored on the root node.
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
            // Files get an empty parent key in place of a directory key.
            entry->entry.present = DirectoryEntry_PR_file;
            putFile(entry->entry.choice.file, node, names[i]);
            entry->key.present = DirectoryKey_PR_parent;
            put(entry->key.choice.parent, Octets());
        }
        ASN_SEQUENCE_ADD(&out.path.list, entry);
    }
    return true;
}

}  // namespace xtarvod
