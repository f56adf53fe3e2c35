// Files and their revisions: details, creating a file, new revisions, finishing, cancelling and removing them.
#include "directory_records.h"

namespace xtarvod {

using namespace records;

// Resolves the path while collecting the encrypted name of each step, so names.back() is the
// file's own name. A path of fewer than two nodes has no parent directory, and it is refused as
// fileNotFound, the same way as a path that ends in a directory.
bool DirectoryService::getfile(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const User &user = users_[who];
    std::vector<Octets> names;
    auto path = resolve(user, idsOf(request.choice.getfile.path), &names);
    if (path.size() < 2 || path.back()->dir)
        return error(reply, ErrorCode_fileNotFound);
    // The key chain is built over the parent directories only, without the file node. A chain that
    // cannot be built gives permissionDenied instead of fileNotFound.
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
    // Duplicate names are compared byte for byte on the encrypted name, so an existing entry with
    // those exact bytes gives objectExists and nothing is created.
    for (const Link &l : path.back()->children)
        if (l.encname == octets(command.encname))
            return error(reply, ErrorCode_objectExists);
    Node node;
    // File ids come from nextId_, the counter creategroup also advances, so files and groups draw
    // from one sequence.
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
    // The key is checked before anything changes, so lastRevision only moves for an accepted
    // request.
    if (command.key.size < 16)
        return error(reply, ErrorCode_badParameters);
    Node &file = *path.back();
    Revision r;
    // Numbers come from the file's own counter and are not reused: with lastRevision at 4 the new
    // revision is 5, even if revision 4 was cancelled or removed.
    r.number = ++file.lastRevision;
    r.key = octets(command.key);
    r.author = user.puid;
    // The revision keeps a copy of the service-wide parts and codec as they are now.
    r.parts = revisionParts_;
    r.codec = revisionCodec_;
    file.revisions.push_back(r);
    reply.present = ReplyTarvoV3_PR_revision;
    NewRevisionResult_t &out = reply.choice.revision;
    out.revision = r.number;
    put(out.codec, revisionCodec_);
    // One part is returned for each configured storage and location, each with an empty part
    // codec; the revision-wide codec goes in out.codec.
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
    // Only an unfinished revision with that number is finished. Finishing it a second time, or
    // naming an unknown number, falls through to badParameters.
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
    // Exactly one number must be given. Unlike rmrevision, a path that is not a file reports
    // badParameters here.
    if (path.empty() || path.back()->dir || command.revisions.list.count != 1)
        return error(reply, ErrorCode_badParameters);
    auto &revisions = path.back()->revisions;
    const long number = *command.revisions.list.array[0];
    // Only an unfinished revision can be cancelled; a finished one stays and the request gives
    // badParameters.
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
    // Numbers are removed one by one in request order. If a later number is missing, the earlier
    // ones stay removed and the error is still returned. A number listed twice fails on its second
    // occurrence for the same reason.
    for (int i = 0; i < command.revisions.list.count; ++i) {
        const long number = *command.revisions.list.array[i];
        auto it =
            std::find_if(revisions.begin(), revisions.end(), [&](const Revision &r) { return r.number == number; });
        if (it == revisions.end())
            return error(reply, ErrorCode_badParameters);
        revisions.erase(it);
    }
    return ok(reply);
}

}  // namespace xtarvod
