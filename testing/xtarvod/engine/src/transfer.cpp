// The data path of the simulated server: `write` records each chunk's size
// and MD5 text for its part and answers with the storage request for it;
// `read` answers with the request that fetches a recorded chunk. The server
// never sees the data itself, as the real one.
#include "xtarvod/directory.h"

#include <cstdlib>

#include "asn1_codec.h"

extern "C" {
#include "FileChunk.h"
#include "FileResult.h"
#include "ReadFileCommand.h"
#include "WriteFileCommand.h"
}

namespace xtarvod {

namespace {

std::string textOf(const OCTET_STRING_t &in)
{
    // A null buffer reads as an empty string, so an absent octet string never dereferences null.
    return in.buf ? std::string(reinterpret_cast<const char *>(in.buf), static_cast<size_t>(in.size)) : std::string();
}

void putText(OCTET_STRING_t &out, const std::string &text) { halvane::asn1::setOctets(out, text.data(), text.size()); }

bool refuse(ReplyTarvoV3_t &reply, long code)
{
    // The return value is true even here: the failure travels to the client as an error reply.
    reply.present = ReplyTarvoV3_PR_error;
    reply.choice.error.code = code;
    return true;
}

// The reply `file`: the chunk as asked for and the storage request.
bool answer(ReplyTarvoV3_t &reply, const FileChunk_t &asked, const std::string &request)
{
    reply.present = ReplyTarvoV3_PR_file;
    FileResult_t &out = reply.choice.file;
    putText(out.chunk.partid.storage, textOf(asked.partid.storage));
    putText(out.chunk.partid.location, textOf(asked.partid.location));
    out.chunk.chunkid = asked.chunkid;
    // size and md5 are optional in the chunk. Each is copied into a fresh calloc block only when
    // the request had one, so the reply never points into the request.
    if (asked.size) {
        out.chunk.size = static_cast<long *>(calloc(1, sizeof(long)));
        *out.chunk.size = *asked.size;
    }
    if (asked.md5) {
        out.chunk.md5 = static_cast<OCTET_STRING_t *>(calloc(1, sizeof(OCTET_STRING_t)));
        putText(*out.chunk.md5, textOf(*asked.md5));
    }
    // result carries the storage request text made by the configured maker.
    putText(out.result, request);
    return true;
}

}  // namespace

std::string plainStorageRequest(const ChunkTarget &t)
{
    // Example: reading file 7, revision 2, part 0, chunk 3 yields "GET /xtarvo/7/2/0/3 HTTP/1.1"
    // followed by an empty header block.
    std::string path = "/xtarvo/" + std::to_string(t.file) + "/" + std::to_string(t.revision) + "/" +
        std::to_string(t.part) + "/" + std::to_string(t.chunk);
    if (!t.write)
        return "GET " + path + " HTTP/1.1\r\n\r\n";
    // The back end sets the length of a body it sends; an empty chunk has
    // none, and a front end may insist on being told.
    return "PUT " + path + " HTTP/1.1\r\n" + (t.size == 0 ? "content-length: 0\r\n" : "") + "\r\n";
}

void DirectoryService::enableTransfers(Server &server, StorageRequestMaker maker)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A null maker falls back to plainStorageRequest. The assignment is made under the mutex.
        storageRequest_ = maker ? std::move(maker) : StorageRequestMaker(plainStorageRequest);
    }
    // The routes are registered after the maker is set, so requests routed here find one in place.
    route(server, RequestTarvoV3_PR_write, &DirectoryService::writeChunk);
    route(server, RequestTarvoV3_PR_read, &DirectoryService::readChunk);
}

size_t DirectoryService::chunkCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // This counts every recorded chunk across all parts of all revisions of all nodes.
    for (const auto &[id, node] : nodes_)
        for (const Revision &r : node.revisions)
            for (const auto &part : r.chunks)
                n += part.size();
    return n;
}

long DirectoryService::chunkPart(const std::string &who, const TarvoPath_t &path, long revision,
                                 const FileChunk_t &chunk, Node **file, Revision **found, size_t *part)
{
    std::vector<long> ids;
    for (int i = 0; i < path.list.count; ++i)
        ids.push_back(*path.list.array[i]);
    auto nodes = resolve(users_[who], ids);
    // The path must end at a file: a directory or an unresolved path gives fileNotFound.
    if (nodes.empty() || nodes.back()->dir)
        return ErrorCode_fileNotFound;
    *file = nodes.back();
    // The first revision with the asked number is used. An unknown revision gives fileNotFound; a
    // known revision without the storage and location pair gives badParameters.
    for (Revision &r : nodes.back()->revisions) {
        if (r.number != revision)
            continue;
        const std::string storage = textOf(chunk.partid.storage), location = textOf(chunk.partid.location);
        for (size_t p = 0; p < r.parts.size(); ++p) {
            if (r.parts[p].first == storage && r.parts[p].second == location) {
                *found = &r;
                *part = p;
                // chunks is grown to one list per part so that chunks[part] is valid even for
                // parts that were never written.
                if (r.chunks.size() < r.parts.size())
                    r.chunks.resize(r.parts.size());
                // 0 means success, with found and part set. *file is assigned before the revision
                // search, so it is also set on the later failures.
                return 0;
            }
        }
        return ErrorCode_badParameters;
    }
    return ErrorCode_fileNotFound;
}

bool DirectoryService::writeChunk(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const WriteFileCommand_t &command = request.choice.write;
    // Each request must carry exactly one chunk; none or several are refused alike.
    if (command.chunks.list.count != 1)
        return refuse(reply, ErrorCode_badParameters);
    const FileChunk_t &chunk = *command.chunks.list.array[0];
    Node *file = nullptr;
    Revision *revision = nullptr;
    size_t part = 0;
    if (long code = chunkPart(who, command.path, command.revision, chunk, &file, &revision, &part))
        return refuse(reply, code);
    // A finished revision is not written to; chunks follow one another.
    auto &chunks = revision->chunks[part];
    // The chunk needs a size of zero or more, an md5 text of exactly 24 bytes, and an id no higher
    // than the number already stored, so ids fill in order without gaps.
    if (revision->finished || chunk.size == nullptr || *chunk.size < 0 || chunk.md5 == nullptr ||
        chunk.md5->size != 24 || chunk.chunkid < 0 || size_t(chunk.chunkid) > chunks.size())
        return refuse(reply, ErrorCode_badParameters);
    StoredChunk stored{*chunk.size, textOf(*chunk.md5)};
    // Example: with ids 0 to 2 stored, id 3 is appended, id 1 overwrites, and id 4 was already
    // refused above.
    if (size_t(chunk.chunkid) == chunks.size())
        chunks.push_back(stored);
    else
        chunks[size_t(chunk.chunkid)] = stored;
    // The target is built from the stored record, so the storage request carries the size and md5
    // just recorded.
    ChunkTarget target{true,
                       revision->parts[part].first,
                       revision->parts[part].second,
                       file->id,
                       revision->number,
                       long(part),
                       chunk.chunkid,
                       stored.size,
                       stored.md5};
    return answer(reply, chunk, storageRequest_(target));
}

bool DirectoryService::readChunk(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, const std::string &who)
{
    const ReadFileCommand_t &command = request.choice.read;
    if (command.chunks.list.count != 1)
        return refuse(reply, ErrorCode_badParameters);
    const FileChunk_t &chunk = *command.chunks.list.array[0];
    Node *file = nullptr;
    Revision *revision = nullptr;
    size_t part = 0;
    if (long code = chunkPart(who, command.path, command.revision, chunk, &file, &revision, &part))
        return refuse(reply, code);
    const auto &chunks = revision->chunks[part];
    // Reads skip the finished check. An id past the stored chunks gives fileNotFound rather than
    // badParameters.
    if (chunk.chunkid < 0 || size_t(chunk.chunkid) >= chunks.size())
        return refuse(reply, ErrorCode_fileNotFound);
    const StoredChunk &stored = chunks[size_t(chunk.chunkid)];
    ChunkTarget target{false,
                       revision->parts[part].first,
                       revision->parts[part].second,
                       file->id,
                       revision->number,
                       long(part),
                       chunk.chunkid,
                       stored.size,
                       stored.md5};
    return answer(reply, chunk, storageRequest_(target));
}

}  // namespace xtarvod
