// Files and their revisions: reading a file's record, making a file, opening,
// finishing, cancelling and removing revisions.
#include "requests/files/file_commands.h"

#include <cstdlib>
#include <cstring>

#include "codec/codec_spec.h"
#include "requests/request_helpers.h"

extern "C" {
#include "CancelFileCommand.h"
#include "CreateFileCommand.h"
#include "FilePart.h"
#include "FinishFileCommand.h"
#include "GetFileCommand.h"
#include "NewFileRevisionCommand.h"
}

using namespace xtarvo_ops;

// ------------------------------------------------------------ Xtarvo_GetFile

Xtarvo_GetFile::~Xtarvo_GetFile()
{
    if (path)
        xtarvo_path_free(path);
}

// Handles the fileinfo reply. It resolves the key chain sent with it, decrypts the entry name,
// stores the name and the entry id in the last slot of the cloned path, rebuilds the full path,
// decodes the file attributes into the path and hands the path to the caller. Every branch returns
// 1, error or not.
long Xtarvo_GetFile::onReply(long, ReplyTarvoV3_t *reply)
{
    const FileInfoResult_t &info = reply->choice.fileinfo;
    SecretKey *key = nullptr;
    int rc = SecretKey::resolve_key_chain(info.keychain, &key, nullptr);
    if (rc != 0) {
        report_error(rc, "Error resolving keychain");
        return 1;
    }
    char *name = nullptr;
    rc = key->decrypt_name_pc(info.file.entry.encname, &name);
    if (rc == 0 && !xtarvo_plain_name(name)) {
        // The name would climb or split the client's paths.
        std::free(name);
        name = nullptr;
        rc = XTARVO_E_REPLY;
    }
    if (rc != 0) {
        // The key resolved above must be released on this early exit, as it is at the end of the
        // normal path.
        key->Release();
        report_error(rc, "Error decrypting file name");
        return 1;
    }
    // depth - 1 is the file's own slot, and its id is taken from the reply rather than from the
    // caller's path.
    path->ids[path->depth - 1] = static_cast<uint64_t>(info.file.entry.id);
    // When the path keeps no names, the decrypted name has nowhere to go and is freed instead.
    if (path->names) {
        std::free(path->names[path->depth - 1]);
        path->names[path->depth - 1] = name;
    } else {
        std::free(name);
    }
    // The full path is rebuilt only after the last name is in place, so it carries the decrypted
    // name.
    xtarvo_make_fullpath(path);
    rc = xtarvo_path_make_file_path(&info.file, path, key);
    key->Release();
    if (rc != 0) {
        report_error(rc, "Error decoding file attributes");
        return 1;
    }
    xtarvo_getfile_result_t result{path};
    // Ownership of the path moves to the result, and clearing the member keeps the destructor from
    // freeing it.
    path = nullptr;
    report_success(XTARVO_OK_GETFILE, &result);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_getfile(xtarvo_session **s, void *userData, xtarvo_path *file)
{
    if (int rc = needLogin(s))
        return rc;
    if (file == nullptr || !xtarvo_path_is_file(file))
        return refuse(s, XTARVO_E_PARAMS);
    // The session keeps its own clone of the path, while the request is built from the caller's
    // path, which stays the caller's.
    return start(s, new Xtarvo_GetFile(s, userData), [file](Xtarvo_GetFile *o) {
        o->path = xtarvo_path_clone(file);
        GetFileCommand_t command{};
        xtarvo_path_to_asn(&command.path, file);
        int rc =
            o->send_request(RequestTarvoV3_PR_getfile, &command, sizeof command, ReplyTarvoV3_PR_fileinfo, nullptr);
        // The command is reset after the send whether or not the send succeeded.
        resetCommand(asn_DEF_GetFileCommand, &command);
        if (rc != 0)
            XTLOG(XLOG_ERROR, "Sending request failed");
        return rc;
    });
}

// ------------------------------------------------------------ files

Xtarvo_CreateFile::~Xtarvo_CreateFile()
{
    if (dir)
        xtarvo_path_free(dir);
    std::free(name);
}

// Builds the create command. The name is encrypted with dir_key, which xtarvo_create_file asks
// assure_dir_key to provide for the cloned directory. The directory path, a revisions marker and
// an empty codec are then added.
int Xtarvo_CreateFile::makeRequest()
{
    CreateFileCommand_t command{};
    int rc =
        dir_key->encrypt_data_pc(command.encname, reinterpret_cast<const unsigned char *>(name), std::strlen(name));
    if (rc != 0) {
        XTLOG(XLOG_ERROR, "Error encrypting pathname");
        resetCommand(asn_DEF_CreateFileCommand, &command);
        return rc;
    }
    xtarvo_path_to_asn(&command.path, dir);
    // revisions is an optional NULL member, so allocating it marks the property as present and its
    // content carries nothing.
    command.properties.revisions = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
    // The new file is sent with an empty codec description.
    putBytes(command.codec, "", 0);
    rc = send_request(RequestTarvoV3_PR_create, &command, sizeof command, ReplyTarvoV3_PR_entry, nullptr);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Sending request failed");
    resetCommand(asn_DEF_CreateFileCommand, &command);
    return rc;
}

// The reply must be an entry. Its id, together with the plain name and the cloned directory, makes
// the new file's path.
long Xtarvo_CreateFile::onFinalReply(long, ReplyTarvoV3_t *reply)
{
    if (reply->present != ReplyTarvoV3_PR_entry) {
        report_error(XTARVO_E_REPLY, "Unexpected server reply");
        return 1;
    }
    xtarvo_path *p = xtarvo_path_alloc();
    OCTET_STRING_t plain = plainOctets(name);
    if (xtarvo_path_create(p, dir, nullptr, &plain, static_cast<unsigned long>(reply->choice.entry.id), 0, 1,
                           nullptr) != 0) {
        report_error(XTARVO_E_INTERNAL, "Path object creation failed");
        return 1;
    }
    // p is one level deeper than dir, so depth - 2 is the directory's slot, and the directory key
    // is recorded there.
    setKey(p, p->depth - 2, dir_key);
    xtarvo_create_file_result_t result{p};
    report_success(XTARVO_OK_CREATE_FILE, &result);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_create_file(xtarvo_session **s, void *userData, xtarvo_path *dir, const char *name)
{
    if (int rc = needLogin(s))
        return rc;
    // Files cannot be made at the root, and that case is logged before the common refusal.
    const bool root = dir && xtarvo_path_is_root(dir);
    if (root)
        XTLOG(XLOG_ERROR, "Attempt to create file at root.");
    // The name must pass xtarvo_plain_name, the same check that onReply applies to decrypted
    // names.
    if (dir == nullptr || name == nullptr || root || !xtarvo_plain_name(name))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_CreateFile(s, userData), [dir, name](Xtarvo_CreateFile *o) {
        o->dir = xtarvo_path_clone(dir);
        o->name = strdup(name);
        // The clone and the copied name live in the session and are freed by its destructor. The
        // lambda returns the result of assure_dir_key on the clone.
        return o->assure_dir_key(o->dir);
    });
}

Xtarvo_NewRevision::~Xtarvo_NewRevision()
{
    if (parent_path)
        xtarvo_path_free(parent_path);
    if (file)
        xtarvo_path_free(file);
}

// Opens a new revision. A fresh revision key is made and sent encrypted under dir_key, and the
// cloned file's record gains one more revision slot holding that key before the request leaves.
int Xtarvo_NewRevision::makeRequest()
{
    SecretKey *revisionKey = nullptr;
    int rc = SecretKey::create_key(&revisionKey);
    if (rc != 0)
        return rc;
    NewFileRevisionCommand_t command{};
    // The fresh key is released here because it has not yet been stored in the file.
    rc = revisionKey->encrypt_key_pc(dir_key, command.key);
    if (rc != 0) {
        revisionKey->Release();
        resetCommand(asn_DEF_NewFileRevisionCommand, &command);
        return rc;
    }
    // The clone gets the new revision's record and key; its number comes
    // with the reply.
    xtarvo_file_info_t &info = file->file_info;
    const uint64_t n = info.revision_count;
    // Example: with two revisions, n is 2, both arrays grow to three entries, and index 2 becomes
    // the new revision, zeroed except for its author and key.
    info.revisions =
        static_cast<xtarvo_revision_info_t *>(std::realloc(info.revisions, (n + 1) * sizeof(xtarvo_revision_info_t)));
    std::memset(&info.revisions[n], 0, sizeof(xtarvo_revision_info_t));
    // The key array is rebuilt rather than grown: the old pointers are copied, the old array is
    // freed and the new key is placed last, so the clone now holds the new key.
    auto **keys = static_cast<SecretKey **>(std::calloc(n + 1, sizeof(SecretKey *)));
    if (file->revision_keys && n)
        std::memcpy(keys, file->revision_keys, n * sizeof(SecretKey *));
    std::free(file->revision_keys);
    file->revision_keys = keys;
    file->revision_keys[n] = revisionKey;
    // The author is filled in only when a user id is set and non-empty; otherwise the zeroed
    // record has no author.
    if (_xtarvo_puid && _xtarvo_puid_size) {
        info.revisions[n].author = static_cast<unsigned char *>(std::malloc(_xtarvo_puid_size));
        std::memcpy(info.revisions[n].author, _xtarvo_puid, _xtarvo_puid_size);
        info.revisions[n].author_size = _xtarvo_puid_size;
    }
    // The count rises only after both arrays hold index n.
    info.revision_count = n + 1;

    xtarvo_path_to_asn(&command.path, file);
    XTLOG(XLOG_DEBUG, "New revision for: %s", xtarvo_log_text(xtarvo_path_get_fullpath(file)).c_str());
    rc = send_request(RequestTarvoV3_PR_newrevision, &command, sizeof command, ReplyTarvoV3_PR_revision, nullptr);
    resetCommand(asn_DEF_NewFileRevisionCommand, &command);
    return rc;
}

// Fills the slot that makeRequest added, which is the last one, with the revision number, parts,
// codec and creation time from the reply, then passes the clone to the caller.
long Xtarvo_NewRevision::onFinalReply(long, ReplyTarvoV3_t *reply)
{
    if (reply->present != ReplyTarvoV3_PR_revision) {
        report_error(XTARVO_E_REPLY, "Unexpected server reply");
        return 1;
    }
    const NewRevisionResult_t &r = reply->choice.revision;
    xtarvo_revision_info_t &rev = file->file_info.revisions[file->file_info.revision_count - 1];
    rev.revision = r.revision;
    file->last_revision = r.revision;
    const auto &parts = r.parts.list;
    // A negative part count from the reply is taken as zero, and zero parts give a null array.
    rev.part_count = parts.count > 0 ? static_cast<uint64_t>(parts.count) : 0;
    rev.parts = rev.part_count
        ? static_cast<xtarvo_part_info_t *>(std::calloc(rev.part_count, sizeof(xtarvo_part_info_t)))
        : nullptr;
    for (uint64_t i = 0; i < rev.part_count; ++i) {
        rev.parts[i].storage = copyOctets(parts.array[i]->id.storage);
        rev.parts[i].location = copyOctets(parts.array[i]->id.location);
        // Each part starts with no approved chunk.
        rev.parts[i].approved_chunk = 0;
    }
    // A negative codec size is likewise passed as zero.
    rev.codec = CodecSpec::create(r.codec.buf, r.codec.size > 0 ? static_cast<size_t>(r.codec.size) : 0);
    rev.created = now();
    rev.has_created = 0;
    xtarvo_new_revision_result_t result{file};
    // The result takes the clone, and the member is cleared so the destructor does not free it.
    file = nullptr;
    report_success(XTARVO_OK_NEW_REVISION, &result);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_new_revision(xtarvo_session **s, void *userData, xtarvo_path *file)
{
    if (int rc = needLogin(s))
        return rc;
    if (file == nullptr || !xtarvo_path_is_file(file)) {
        if (file)
            XTLOG(XLOG_ERROR, "Cannot add revision to non-file entry.");
        return refuse(s, XTARVO_E_PARAMS);
    }
    return start(s, new Xtarvo_NewRevision(s, userData), [file](Xtarvo_NewRevision *o) {
        // parent_path stays in the session and is freed by its destructor, while assure_dir_key is
        // asked for the key of the file's directory.
        o->parent_path = xtarvo_path_get_parent(file);
        o->file = xtarvo_path_clone(file);
        return o->assure_dir_key(o->parent_path);
    });
}

Xtarvo_FinishRevision::~Xtarvo_FinishRevision()
{
    if (file)
        xtarvo_path_free(file);
}

// Finishes a revision by sending its size, encrypted under dir_key, together with the path, the
// revision number and an empty hash.
int Xtarvo_FinishRevision::makeRequest()
{
    // The size is laid out low byte first: 0x01020304 becomes the bytes 04 03 02 01.
    const unsigned char bytes[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                    static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    FinishFileCommand_t command{};
    int rc = dir_key->encrypt_data_pc(command.encsize, bytes, sizeof bytes);
    if (rc != 0) {
        XTLOG(XLOG_ERROR, "Error in encrypting file size");
        resetCommand(asn_DEF_FinishFileCommand, &command);
        return rc;
    }
    xtarvo_path_to_asn(&command.path, file);
    command.revision = revision;
    putBytes(command.enchash, "", 0);
    XTLOG(XLOG_DEBUG, "Finishing revision: %s", xtarvo_log_text(xtarvo_path_get_fullpath(file)).c_str());
    rc = send_request(RequestTarvoV3_PR_finish, &command, sizeof command, ReplyTarvoV3_PR_ok, nullptr);
    resetCommand(asn_DEF_FinishFileCommand, &command);
    return rc;
}

// The reply's contents are not read; only completion is reported.
long Xtarvo_FinishRevision::onFinalReply(long, ReplyTarvoV3_t *)
{
    report_done(XTARVO_OK_FINISH_REVISION);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_finish_revision(xtarvo_session **s, void *userData, xtarvo_path *file, int revision,
                                                    unsigned long size)
{
    if (int rc = needLogin(s))
        return rc;
    const bool notFile = file && !xtarvo_path_is_file(file);
    if (notFile)
        XTLOG(XLOG_ERROR, "Cannot finish revision on non-file entry.");
    // The stored size has 32 bits: a larger one would be recorded wrong.
    const bool tooLarge = size > 0xFFFFFFFFul;
    // Example: 4294967295 passes and 4294967296 is refused.
    if (tooLarge)
        XTLOG(XLOG_ERROR, "Revision size %lu does not fit the stored size", size);
    if (file == nullptr || notFile || tooLarge)
        return refuse(s, XTARVO_E_PARAMS);
    XTLOG(XLOG_DEBUG, "Finishing revision of: %s", xtarvo_log_text(xtarvo_path_get_fullpath(file)).c_str());
    return start(s, new Xtarvo_FinishRevision(s, userData), [=](Xtarvo_FinishRevision *o) {
        o->file = xtarvo_path_clone(file);
        o->revision = revision;
        // The cast loses nothing, because sizes above 32 bits were refused before the session
        // started.
        o->size = static_cast<uint32_t>(size);
        // Unlike in a new revision, the parent is needed only for the key lookup and is freed at
        // once.
        xtarvo_path *parent = xtarvo_path_get_parent(file);
        int rc = o->assure_dir_key(parent);
        xtarvo_path_free(parent);
        return rc;
    });
}

namespace {

// Shared by cancel and remove: both make the same checks and use the same command layout, and code
// selects which request is sent.
int sendRevisions(xtarvo_session **s, void *userData, xtarvo_path *file, int code, unsigned long count,
                  const int *revisions)
{
    if (int rc = needLogin(s))
        return rc;
    const bool cancel = code == XTARVO_OK_CANCEL_REVISION;
    const bool notFile = file && !xtarvo_path_is_file(file);
    if (notFile)
        XTLOG(XLOG_ERROR,
              cancel ? "Cannot cancel revision on non-file entry." : "Cannot remove revision on non-file entry.");
    // A null list is accepted only with count 0, which sends an empty list.
    if (file == nullptr || notFile || (count > 0 && revisions == nullptr))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_OkCommand(s, userData, code), [&](Xtarvo_OkCommand *o) {
        // Both commands have the same members: a path and a list of numbers.
        CancelFileCommand_t command{};
        xtarvo_path_to_asn(&command.path, file);
        for (unsigned long i = 0; i < count; ++i) {
            // Each number gets its own heap cell, since the ASN list holds pointers to long.
            auto *value = static_cast<long *>(std::malloc(sizeof(long)));
            *value = revisions[i];
            ASN_SEQUENCE_ADD(&command.revisions.list, value);
        }
        XTLOG(XLOG_DEBUG, cancel ? "Canceling revision: %s" : "Removing revisions: %s",
              xtarvo_log_text(xtarvo_path_get_fullpath(file)).c_str());
        // Both request kinds expect an ok reply.
        int rc = cancel
            ? o->send_request(RequestTarvoV3_PR_cancel, &command, sizeof command, ReplyTarvoV3_PR_ok, nullptr)
            : o->send_request(RequestTarvoV3_PR_rmrevision, &command, sizeof command, ReplyTarvoV3_PR_ok, nullptr);
        resetCommand(asn_DEF_CancelFileCommand, &command);
        return rc;
    });
}

}  // namespace

extern "C" XTARVO_EXPORT int xtarvo_cancel_revision(xtarvo_session **s, void *userData, xtarvo_path *file, int revision)
{
    // A single revision: the address of the parameter serves as a one-element list.
    return sendRevisions(s, userData, file, XTARVO_OK_CANCEL_REVISION, 1, &revision);
}

extern "C" XTARVO_EXPORT int xtarvo_remove_revisions(xtarvo_session **s, void *userData, xtarvo_path *file,
                                                     unsigned long count, const int *revisions)
{
    return sendRevisions(s, userData, file, XTARVO_OK_REMOVE_REVISIONS, count, revisions);
}
