// Folder listings, file attributes, folders, removal, renaming and the
// server's options.
#include <stdlib.h>

#include "asn1_codec.h"
#include "request.h"
#include "session.h"
#include "state.h"

extern "C" {
#include "DirectoryEntry.h"
#include "DirectoryEntryV2.h"
#include "FileKind.h"
#include "Option.h"
}

using namespace tarvo;

namespace {

// One trailing "/" of a path of two or more bytes is dropped; "/" stays.
std::string listingPath(const std::string &path)
{
    // Examples: "docs/" becomes "docs", "a//" becomes "a/", and "/" and the empty string are
    // returned unchanged.
    if (path.size() >= 2 && path.back() == '/')
        return path.substr(0, path.size() - 1);
    return path;
}

// A version-1 refusal inside a reply of either version.
const Error_t *refusalOf(const Reply_t &reply)
{
    // Only a version-1 error is recognised. A version-2 reply of any other kind yields null and is
    // then judged by the caller's own reply check.
    if (reply.present == Reply_PR_tarvov1 && reply.choice.tarvov1.present == ReplyTarvoV1_PR_error)
        return &reply.choice.tarvov1.choice.error;
    return nullptr;
}

}  // namespace

// Lists a folder with the version-1 request, giving names, folder flag and size only, with no
// times. The entries are built in a local vector and swapped in, so *entries is replaced, not
// appended to, and only on success; with entries null the request is still made.
TARVO_EXPORT int tarvo_getdir_quick(const std::string &path, std::vector<tarvo_DirInfo> *entries)
{
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_getdir);
    if (!setText(request.value.choice.getdir.path, listingPath(path)))
        return outOfMemory();
    AnswerV1 answer;
    if (int rc = askV1(request, answer, ReplyTarvoV1_PR_directory))
        return rc;
    if (entries) {
        std::vector<tarvo_DirInfo> listing;
        const auto &list = answer.value.choice.directory.entries.list;
        listing.reserve(static_cast<size_t>(list.count));
        for (int i = 0; i < list.count; ++i) {
            const DirectoryEntry_t *entry = list.array[i];
            tarvo_DirInfo info;
            // Any kind other than a folder is reported as type 0.
            info.type = entry->kind == FileKind_dir ? 1 : 0;
            info.name = textOf(entry->filename);
            // A missing size member is reported as 0.
            info.size = entry->size ? static_cast<uint64_t>(*entry->size) : 0;
            listing.push_back(std::move(info));
        }
        entries->swap(listing);
    }
    return TARVO_OK;
}

// Lists a folder with the version-2 request, whose reply may still be a version-1 refusal;
// anything other than a version-2 directory is an invalid reply. Each entry also carries its
// creation and modification times.
TARVO_EXPORT int tarvo_getdir(const std::string &path, std::vector<tarvo_DirInfo> *entries)
{
    if (int rc = requireConnection())
        return rc;
    RequestV2 request(RequestTarvoV2_PR_getdir);
    if (!setText(request.value.choice.getdir.path, listingPath(path)))
        return outOfMemory();
    Answer answer;
    if (int rc = exchangeV2(request, answer))
        return rc;
    if (const Error_t *refusal = refusalOf(answer.value))
        return serverRefusal(*refusal);
    if (answer.value.present != Reply_PR_tarvov2 || answer.value.choice.tarvov2.present != ReplyTarvoV2_PR_directory)
        return invalidReply();
    if (entries) {
        std::vector<tarvo_DirInfo> listing;
        const auto &list = answer.value.choice.tarvov2.choice.directory.entries.list;
        listing.reserve(static_cast<size_t>(list.count));
        for (int i = 0; i < list.count; ++i) {
            const DirectoryEntryV2_t *entry = list.array[i];
            const FileAttributesV2_t &a = entry->attrib;
            tarvo_DirInfo info;
            info.type = entry->kind == FileKind_dir ? 1 : 0;
            info.name = textOf(entry->filename);
            // realsize, when present, is preferred over size. A file made by tarvo_createfile from
            // 10 bytes sends realsize 10 with 16 bytes of data, so it lists as 10 when the server
            // returns that realsize.
            info.size = static_cast<uint64_t>(a.realsize ? *a.realsize : a.size);
            info.created = a.created;
            info.modified = a.modified;
            // reserved repeats the size chosen above.
            info.reserved = static_cast<int64_t>(info.size);
            listing.push_back(std::move(info));
        }
        entries->swap(listing);
    }
    return TARVO_OK;
}

// Uses ogetattr with the open file's session ID when the path is open, and getattr with session ID
// 0 otherwise. A refusal drops the open entry when it was opened with forgetOnError. info may be
// null, and then only the result code is returned.
TARVO_EXPORT int tarvo_getfileinfo(const std::string &path, tarvo_FileInfo *info)
{
    if (int rc = requireConnection())
        return rc;
    auto &files = session().OpenedFiles;
    auto open = files.find(path);
    RequestV2 request(open != files.end() ? RequestTarvoV2_PR_ogetattr : RequestTarvoV2_PR_getattr);
    GetAttributesCommand_t &command =
        open != files.end() ? request.value.choice.ogetattr : request.value.choice.getattr;
    if (!setText(command.path, path))
        return outOfMemory();
    Answer answer;
    if (int rc = exchangeV2(request, answer, open != files.end() ? static_cast<long>(open->second.sid) : 0))
        return rc;
    if (const Error_t *refusal = refusalOf(answer.value)) {
        // The entry is looked up again: nothing above may keep the iterator.
        auto again = files.find(path);
        if (again != files.end() && again->second.forgetOnError)
            files.erase(again);
        return serverRefusal(*refusal);
    }
    if (answer.value.present != Reply_PR_tarvov2 || answer.value.choice.tarvov2.present != ReplyTarvoV2_PR_attr)
        return invalidReply();
    if (info) {
        const FileAttributesV2_t &a = answer.value.choice.tarvov2.choice.attr.attributes;
        info->created = a.created;
        info->modified = a.modified;
        info->size = static_cast<uint64_t>(a.realsize ? *a.realsize : a.size);
    }
    return TARVO_OK;
}

TARVO_EXPORT int tarvo_mkdir(const std::string &path)
{
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_mkdir);
    if (!setText(request.value.choice.mkdir.path, path))
        return outOfMemory();
    return expectOk(request);
}

// recursive is signalled by the presence of a NULL member, allocated here. Its allocation failure
// counts as out of memory, like a failed path copy.
TARVO_EXPORT int tarvo_rm(const std::string &path, bool recursive)
{
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_rm);
    if (!setText(request.value.choice.rm.path, path))
        return outOfMemory();
    if (recursive) {
        request.value.choice.rm.recursive = member<NULL_t>();
        if (!request.value.choice.rm.recursive)
            return outOfMemory();
    }
    return expectOk(request);
}

TARVO_EXPORT int tarvo_rename(const std::string &oldPath, const std::string &newPath)
{
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_rename);
    // A failure to copy either path reports out of memory, and nothing is sent.
    if (!setText(request.value.choice.rename.oldpath, oldPath) ||
        !setText(request.value.choice.rename.newpath, newPath))
        return outOfMemory();
    return expectOk(request);
}

// Reads the server's options into a name-to-value map. A name listed twice keeps its last value,
// and *options is replaced only on success.
TARVO_EXPORT int tarvo_getoptions(std::map<std::string, std::string> *options)
{
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_options);
    AnswerV1 answer;
    if (int rc = askV1(request, answer, ReplyTarvoV1_PR_options))
        return rc;
    if (options) {
        std::map<std::string, std::string> found;
        const auto &list = answer.value.choice.options.options.list;
        for (int i = 0; i < list.count; ++i)
            found[textOf(list.array[i]->name)] = textOf(list.array[i]->value);
        options->swap(found);
    }
    return TARVO_OK;
}
