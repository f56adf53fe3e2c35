// Moving, removing and restoring whole paths.
#include <cstdlib>
#include <cstring>

#include "codec/codec_spec.h"
#include "requests/directories/dir_command.h"

extern "C" {
#include "ChunkInfo.h"
#include "DirectoryEntry.h"
#include "FilePart.h"
#include "FileRevision.h"
#include "FullPathEntry.h"
#include "FullPathResult.h"
#include "GetFullPathCommand.h"
#include "MoveCommand.h"
#include "RemoveCommand.h"
#include "RevisionKey.h"
}

using namespace xtarvo_ops;

namespace {

int sendShortGetDir(XtarvoBasicSession *object, const xtarvo_path *path)
{
    GetDirCommand_t command{};
    xtarvo_path_to_asn(&command.path, path);
    // A non-null `Short` asks for the short form of the listing; when it arrives as a `shortdir`
    // reply, the move's onFinalReply reads only its key chain to get the directory's own key.
    command.Short = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
    int rc = object->send_request(RequestTarvoV3_PR_getdir, &command, sizeof command, ReplyTarvoV3_PR_NOTHING, nullptr);
    resetCommand(asn_DEF_GetDirCommand, &command);
    return rc;
}

}  // namespace

// ------------------------------------------------------------ move

Xtarvo_Move::~Xtarvo_Move()
{
    if (source)
        xtarvo_path_free(source);
    if (target)
        xtarvo_path_free(target);
    if (source_key)
        source_key->Release();
}

int Xtarvo_Move::makeRequest()
{
    // Both keys must be in hand before the request can be built: the target directory's key from
    // the frame and the source's own key. Whichever arrives last calls this again and sends, so
    // returning 0 here is the normal "still waiting" outcome, not a failure.
    if (!have_key || !have_source_key)
        return 0;
    MoveCommand_t command{};
    // The entry keeps its plain name; it is re-encrypted under the target directory's key because
    // every name on the server is stored encrypted with the key of the directory that holds it.
    const char *name = xtarvo_path_get_name(source);
    int rc =
        dir_key->encrypt_data_pc(command.newname, reinterpret_cast<const unsigned char *>(name), std::strlen(name));
    if (rc != 0) {
        XTLOG(XLOG_ERROR, "Pathname encryption failed");
        resetCommand(asn_DEF_MoveCommand, &command);
        return rc;
    }
    // A directory's own key is re-wrapped under the target's key, while a file has no key of its
    // own, so it sends an empty parent key and re-wraps each revision key instead.
    if (source->is_dir) {
        rc = source_key->encrypt_key_pc(dir_key, command.parentkey);
    } else {
        putBytes(command.parentkey, "", 0);
        command.newrevkeys = static_cast<decltype(command.newrevkeys)>(std::calloc(1, sizeof *command.newrevkeys));
        const xtarvo_file_info_t &info = source->file_info;
        for (uint64_t i = 0; rc == 0 && i < info.revision_count; ++i) {
            // Revisions without a key are skipped, so `newrevkeys` can hold fewer entries than
            // `revision_count`.
            SecretKey *key = source->revision_keys ? source->revision_keys[i] : nullptr;
            if (key == nullptr)
                continue;
            auto *entry = static_cast<RevisionKey_t *>(std::calloc(1, sizeof(RevisionKey_t)));
            entry->id = info.revisions[i].revision;
            rc = key->encrypt_key_pc(dir_key, entry->key);
            // The stored size is encrypted under the directory's key too:
            // without a new copy the moved revision's size would be lost.
            const uint64_t size = info.revisions[i].size;
            if (rc == 0 && size != 0) {
                // The size goes out as four bytes, low byte first, keeping only the low 32 bits.
                // For example, 0x01020304 becomes {0x04, 0x03, 0x02, 0x01}.
                const unsigned char bytes[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                                static_cast<unsigned char>(size >> 16),
                                                static_cast<unsigned char>(size >> 24)};
                entry->newencsize = static_cast<OCTET_STRING_t *>(std::calloc(1, sizeof(OCTET_STRING_t)));
                rc = dir_key->encrypt_data_pc(*entry->newencsize, bytes, sizeof bytes);
            }
            // The entry is added even when encryption failed, so the `resetCommand` in the error
            // branch below frees it along with the rest of the command.
            ASN_SEQUENCE_ADD(&command.newrevkeys->list, entry);
        }
    }
    if (rc != 0) {
        XTLOG(XLOG_ERROR, "Key encryption failed");
        resetCommand(asn_DEF_MoveCommand, &command);
        return rc;
    }
    // The paths are converted only after all encryption has succeeded, so the error branches above
    // have less to release.
    xtarvo_path_to_asn(&command.path, source);
    xtarvo_path_to_asn(&command.targetpath, target);
    rc = send_request(RequestTarvoV3_PR_move, &command, sizeof command, ReplyTarvoV3_PR_entry, nullptr);
    resetCommand(asn_DEF_MoveCommand, &command);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Sending request failed");
    return rc;
}

long Xtarvo_Move::onFinalReply(long, ReplyTarvoV3_t *reply)
{
    // Until the source key is known, the only reply handled here is the `shortdir` answer to the
    // short listing. Any other reply is dropped without an error report.
    if (!have_source_key) {
        if (reply->present != ReplyTarvoV3_PR_shortdir)
            return 1;
        // With the source key resolved, makeRequest sends the move if the target's key is already
        // present; otherwise the frame's key reply triggers it later.
        int rc = SecretKey::resolve_key_chain(reply->choice.shortdir.keychain, &source_key, nullptr);
        if (rc != 0) {
            report_error(rc, "Cannot resolve keychain");
            return 1;
        }
        have_source_key = true;
        rc = makeRequest();
        if (rc != 0)
            report_error(rc, "Cannot create a Move request");
        return 1;
    }
    if (reply->present != ReplyTarvoV3_PR_entry) {
        report_error(XTARVO_E_REPLY, "Unexpected server reply");
        return 1;
    }
    const char *name = xtarvo_path_get_name(source);
    OCTET_STRING_t plain{};
    plain.buf = reinterpret_cast<uint8_t *>(const_cast<char *>(name));
    plain.size = static_cast<int>(std::strlen(name));
    xtarvo_path *moved = xtarvo_path_alloc();
    const bool dir = source->is_dir != 0;
    // The moved path is built under `target` with the same plain name and the id from the `entry`
    // reply. Only a file carries its size hint over.
    if (xtarvo_path_create(moved, target, nullptr, &plain, static_cast<unsigned long>(reply->choice.entry.id),
                           dir ? 1 : 0, dir ? 0 : static_cast<unsigned long>(source->size_hint), nullptr) != 0) {
        report_error(XTARVO_E_INTERNAL, "Path object creation failed");
        return 1;
    }
    if (dir) {
        // The directory's own key goes into the last slot. `source_key` is preferred, and the
        // source path's last key is used when it is null.
        setKey(moved, moved->depth - 1, source_key ? source_key : lastKey(source));
    } else {
        if (xtarvo_path_copy_filenifo(&moved->file_info, &source->file_info) != 0) {
            xtarvo_path_free(moved);
            report_error(XTARVO_E_INTERNAL, "Path object creation failed");
            return 1;
        }
        // Ownership of the revision key array moves to the new path. Clearing the source's pointer
        // leaves only one path referring to it.
        moved->revision_keys = source->revision_keys;  // taken over
        source->revision_keys = nullptr;
        moved->last_revision = source->last_revision;
    }
    // The slot before the last holds the parent's key, which is the target directory key fetched
    // by the frame; a path of depth 1 has no such slot.
    if (moved->depth >= 2)
        setKey(moved, moved->depth - 2, dir_key);
    moved->flags = source->flags;
    // The last component's flags mirror the path's own flags, just as restore sets `flags` from
    // the last `component_flags` entry.
    if (moved->component_flags)
        moved->component_flags[moved->depth - 1] = moved->flags;
    xtarvo_mkdir_result_t result{moved};
    report_success(XTARVO_OK_MOVE, &result);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_move(xtarvo_session **s, void *userData, xtarvo_path *source, xtarvo_path *target)
{
    if (int rc = needLogin(s))
        return rc;
    if (source == nullptr || target == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    // Depth 0 is the root and depth 1 a vault, so only entries inside a vault can be moved.
    if (source->depth < 2) {
        XTLOG(XLOG_ERROR, "Cannot move root path of vOrare");
        return refuse(s, XTARVO_E_PARAMS);
    }
    if (target->depth == 0) {
        XTLOG(XLOG_ERROR, "Cannot move to root");
        return refuse(s, XTARVO_E_PARAMS);
    }
    const bool dir = source->is_dir != 0;
    // makeRequest re-wraps each revision key of a file, so a file with revisions must carry them.
    // A directory needs its key array for the same reason.
    if (!dir && source->file_info.revision_count > 0 && source->revision_keys == nullptr) {
        XTLOG(XLOG_ERROR, "No rev keys in path object");
        return refuse(s, XTARVO_E_PARAMS);
    }
    if (dir && source->keys == nullptr) {
        XTLOG(XLOG_ERROR, "No dir key in path object");
        return refuse(s, XTARVO_E_PARAMS);
    }
    // For a file the source key is never needed. For a directory, the key the path already holds
    // is used, with a reference added that the destructor releases; failing that, a short listing
    // of the source fetches it.
    return start(s, new Xtarvo_Move(s, userData), [&](Xtarvo_Move *o) {
        o->source = xtarvo_path_clone(source);
        o->target = xtarvo_path_clone(target);
        if (!dir) {
            o->have_source_key = true;
        } else if (SecretKey *own = lastKey(source)) {
            own->AddRef();
            o->source_key = own;
            o->have_source_key = true;
        } else if (int rc = sendShortGetDir(o, source)) {
            return rc;
        }
        XTLOG(XLOG_DEBUG, "Move: %s to %s", xtarvo_log_text(xtarvo_path_get_fullpath(source)).c_str(),
              xtarvo_log_text(xtarvo_path_get_fullpath(target)).c_str());
        // The frame fetches the target directory's key if the path lacks it and then runs
        // makeRequest. This can happen immediately, when both keys are already known.
        int rc = o->assure_dir_key(o->target);
        if (rc != 0)
            XTLOG(XLOG_ERROR, "Cannot send directory request.");
        return rc;
    });
}

// ------------------------------------------------------------ remove

extern "C" XTARVO_EXPORT int xtarvo_remove(xtarvo_session **s, void *userData, xtarvo_path *path, int recursive)
{
    if (int rc = needLogin(s))
        return rc;
    if (path == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    // As with move, depth 0 is the root and depth 1 a vault, and neither can be removed here.
    if (path->depth < 2) {
        XTLOG(XLOG_ERROR, path->depth == 1 ? "Cannot remove vault" : "Cannot remove root path");
        return refuse(s, XTARVO_E_PARAMS);
    }
    return start(s, new Xtarvo_Remove(s, userData, XTARVO_OK_REMOVE), [&](Xtarvo_Remove *o) {
        XTLOG(XLOG_DEBUG, "Remove of: %s", xtarvo_log_text(xtarvo_path_get_fullpath(path)).c_str());
        RemoveCommand_t command{};
        xtarvo_path_to_asn(&command.path, path);
        // Recursion is signalled only by the presence of the NULL element.
        if (recursive)
            command.recursive = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
        int rc = o->send_request(RequestTarvoV3_PR_rm, &command, sizeof command, ReplyTarvoV3_PR_ok, nullptr);
        resetCommand(asn_DEF_RemoveCommand, &command);
        return rc;
    });
}

// ------------------------------------------------------------ restore

Xtarvo_Deserialize::~Xtarvo_Deserialize()
{
    if (path)
        xtarvo_path_free(path);
}

int Xtarvo_Deserialize::restore(const FullPathResult &result, xtarvo_path *out, const char *&why)
{
    const auto &entries = result.path.list;
    // Index 0 holds the root vault, which the reply keeps apart from `path`. For example, two
    // entries give depth 3: vault, directory, last entry.
    const uint64_t depth = static_cast<uint64_t>(entries.count) + 1;
    out->depth = depth;
    out->names = static_cast<char **>(std::calloc(depth, sizeof(char *)));
    out->keys = static_cast<SecretKey **>(std::calloc(depth, sizeof(SecretKey *)));
    out->component_flags = static_cast<uint64_t *>(std::calloc(depth, sizeof(uint64_t)));
    out->ids = static_cast<uint64_t *>(std::calloc(depth, sizeof(uint64_t)));
    // -1 marks that there is no revision, creation time or modification time; these stay as they
    // are when the last entry is a directory and the loop leaves them unset.
    out->last_revision = -1;
    out->ctime = out->mtime = -1;

    const RootVaultEntry_t &root = result.root;
    out->ids[0] = static_cast<uint64_t>(root.id);
    SecretKey *key = nullptr;
    // The vault's key is wrapped for the user rather than under a parent key. Every later name and
    // key depends on it.
    if (SecretKey::decrypt_key(root.key, &key, nullptr) != 0) {
        why = "Cannot decrypt path key";
        return XTARVO_E_KEY;
    }
    out->keys[0] = key;
    // The decrypted name must also pass `xtarvo_plain_name`, and the same rule applies to each
    // component below.
    if (key->decrypt_name_pc(root.encname, &out->names[0]) != 0 || !xtarvo_plain_name(out->names[0])) {
        why = "Cannot decrypt path name";
        return XTARVO_E_KEY;
    }
    // The vault's global audit bit is copied into the flags of every component.
    const uint64_t audited = root.globalaudit ? XTARVO_PATH_AUDITED : 0;
    out->component_flags[0] = XTARVO_PATH_VAULT | XTARVO_PATH_DIR | audited;

    for (int i = 0; i < entries.count; ++i) {
        const FullPathEntry_t &entry = *entries.array[i];
        // A file can only be the last component; a file any earlier makes the whole reply fail.
        const bool last = i + 1 == entries.count;
        const uint64_t at = static_cast<uint64_t>(i) + 1;
        const EntryInfo_t *info = nullptr;
        if (entry.entry.present == DirectoryEntry_PR_file) {
            if (!last) {
                why = "Server returned inconsistent path";
                return XTARVO_E_REPLY;
            }
            info = &entry.entry.choice.file.entry;
        } else if (entry.entry.present == DirectoryEntry_PR_dir) {
            info = &entry.entry.choice.dir.entry;
        } else {
            why = "Server returned inconsistent path";
            return XTARVO_E_KEY;
        }
        out->ids[at] = static_cast<uint64_t>(info->id);
        // A name is encrypted under the key of the directory that holds it;
        // a directory's own key comes wrapped for the user or under that
        // same key. A file has no key of its own.
        SecretKey *parentKey = out->keys[at - 1];
        if (entry.entry.present == DirectoryEntry_PR_dir) {
            SecretKey *own = nullptr;
            // The new key is stored before the name is decrypted, so each component's key is in
            // place when the next entry looks it up as its parent.
            if (SecretKey::decrypt_audit_key(entry.key, parentKey, &own) != 0) {
                why = "Cannot decrypt path key";
                return XTARVO_E_KEY;
            }
            out->keys[at] = own;
        }
        if (parentKey->decrypt_name_pc(info->encname, &out->names[at]) != 0 || !xtarvo_plain_name(out->names[at])) {
            why = "Cannot decrypt path name";
            return XTARVO_E_KEY;
        }
        if (entry.entry.present == DirectoryEntry_PR_dir) {
            const DirInfo_t &dir = entry.entry.choice.dir;
            uint64_t f = XTARVO_PATH_DIR | audited;
            if (dir.flags.shared)
                f |= XTARVO_PATH_SHARED;
            if (dir.flags.notavail)
                f |= XTARVO_PATH_NOT_AVAILABLE;
            if (dir.flags.notowned)
                f |= XTARVO_PATH_NOT_OWNED;
            out->component_flags[at] = f;
            if (last) {
                out->ctime = dir.attributes.created;
                out->mtime = dir.attributes.modified;
            }
            continue;
        }
        // The file: its revisions with their keys under its directory's key.
        out->component_flags[at] = XTARVO_PATH_FILE | audited;
        const FileInfo_t &file = entry.entry.choice.file;
        const auto &revisions = file.revisions.list;
        // A negative list count is clamped to 0. The arrays below are allocated with at least one
        // element, so they are never NULL even for a file without revisions.
        const uint64_t count = revisions.count > 0 ? static_cast<uint64_t>(revisions.count) : 0;
        xtarvo_file_info_t &fi = out->file_info;
        fi.revisions = static_cast<xtarvo_revision_info_t *>(std::calloc(count ? count : 1, sizeof *fi.revisions));
        out->revision_keys = static_cast<SecretKey **>(std::calloc(count ? count : 1, sizeof(SecretKey *)));
        fi.revision_count = count;
        for (uint64_t r = 0; r < count; ++r) {
            const FileRevision_t &from = *revisions.array[r];
            xtarvo_revision_info_t &rev = fi.revisions[r];
            rev.author_size = static_cast<uint64_t>(from.author.size);
            if (rev.author_size) {
                rev.author = static_cast<unsigned char *>(std::malloc(rev.author_size));
                std::memcpy(rev.author, from.author.buf, rev.author_size);
            }
            rev.codec = CodecSpec::create(from.codec.buf, static_cast<size_t>(from.codec.size));
            rev.has_created = from.created != nullptr;
            rev.created = from.created ? *from.created : 0;
            rev.revision = from.revision;
            unsigned long size = 0;
            parentKey->decrypt_size(from.encsize, &size);
            rev.size = size;
            // An empty key leaves that revision's key NULL, which the move request later skips.
            if (from.key.size > 0 && SecretKey::decrypt_key_pc(from.key, parentKey, &out->revision_keys[r]) != 0) {
                why = "Cannot decode revision size";
                return XTARVO_E_KEY;
            }
            const auto &parts = from.parts.list;
            rev.part_count = parts.count > 0 ? static_cast<uint64_t>(parts.count) : 0;
            rev.parts = static_cast<xtarvo_part_info_t *>(
                std::calloc(rev.part_count ? rev.part_count : 1, sizeof(xtarvo_part_info_t)));
            for (uint64_t p = 0; p < rev.part_count; ++p) {
                const FilePart_t &part = *parts.array[p];
                xtarvo_part_info_t &to = rev.parts[p];
                to.storage = xtarvo_str_new_from_asn(&part.id.storage);
                to.location = xtarvo_str_new_from_asn(&part.id.location);
                // -1 stands for no approved chunk.
                to.approved_chunk = part.approvedchunk ? *part.approvedchunk : -1;
                if (part.chunks) {
                    const auto &chunks = part.chunks->list;
                    to.chunk_count = chunks.count > 0 ? static_cast<uint64_t>(chunks.count) : 0;
                    to.chunks = static_cast<xtarvo_chunk_info_t *>(
                        std::calloc(to.chunk_count ? to.chunk_count : 1, sizeof(xtarvo_chunk_info_t)));
                    for (uint64_t c = 0; c < to.chunk_count; ++c) {
                        to.chunks[c].size = static_cast<uint64_t>(chunks.array[c]->size);
                        // Only an md5 field of exactly 24 bytes is copied; in any other case the
                        // chunk keeps the zeroed bytes from calloc.
                        if (chunks.array[c]->md5 && chunks.array[c]->md5->size == 24)
                            std::memcpy(to.chunks[c].md5, chunks.array[c]->md5->buf, 24);
                    }
                }
            }
            // The last revision in the list sets the path's size hint and `last_revision`.
            if (r + 1 == count) {
                out->size_hint = static_cast<int64_t>(rev.size);
                out->last_revision = rev.revision;
            }
        }
        out->ctime = file.attributes.created;
        out->mtime = file.attributes.modified;
    }
    // The path takes the flags of its last component. `is_dir` is the masked DIR bit, so it is
    // nonzero for a directory but not necessarily 1.
    out->flags = out->component_flags[depth - 1];
    out->is_dir = static_cast<int>(out->flags & XTARVO_PATH_DIR);
    xtarvo_make_fullpath(out);
    return 0;
}

long Xtarvo_Deserialize::onReply(long, ReplyTarvoV3_t *reply)
{
    xtarvo_path *restored = xtarvo_path_alloc();
    // This default text is used unless restore sets a more specific one.
    const char *why = "Cannot restore path";
    int rc = restore(reply->choice.fullpath, restored, why);
    if (rc != 0) {
        xtarvo_path_free(restored);
        report_error(rc, "%s", why);
        return 1;
    }
    xtarvo_deserialize_result_t result{restored};
    report_success(XTARVO_OK_DESERIALIZE, &result);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_path_deserialize(xtarvo_session **s, void *userData, const void *buffer,
                                                     size_t length)
{
    // The buffer is a 32-bit count followed by that many 32-bit ids, all in host byte order. For a
    // count of 2 the length must be 4 * 3 = 12.
    if (buffer == nullptr || length < 4)
        return refuse(s, XTARVO_E_PARAMS);
    uint32_t count = 0;
    std::memcpy(&count, buffer, 4);
    if (length != 4 * (static_cast<size_t>(count) + 1))
        return refuse(s, XTARVO_E_PARAMS);
    if (int rc = needLogin(s))
        return rc;
    return start(s, new Xtarvo_Deserialize(s, userData), [&](Xtarvo_Deserialize *o) {
        if (count == 0) {
            // The root needs no answer from the server.
            xtarvo_deserialize_result_t result{xtarvo_path_root};
            o->report_success(XTARVO_OK_DESERIALIZE, &result);
            return 0;
        }
        GetFullPathCommand_t command{};
        const auto *bytes = static_cast<const unsigned char *>(buffer);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t id = 0;
            // Id i is read from offset 4 * (i + 1). For example, a buffer of {2, 7, 9} asks for
            // the full path of the ids 7 and 9.
            std::memcpy(&id, bytes + 4 * (i + 1), 4);
            auto *value = static_cast<long *>(std::malloc(sizeof(long)));
            *value = static_cast<long>(id);
            ASN_SEQUENCE_ADD(&command.path.list, value);
        }
        int rc =
            o->send_request(RequestTarvoV3_PR_getfullpath, &command, sizeof command, ReplyTarvoV3_PR_fullpath, nullptr);
        resetCommand(asn_DEF_GetFullPathCommand, &command);
        if (rc != 0)
            XTLOG(XLOG_ERROR, "Sending request failed");
        return rc;
    });
}
