// Paths: creation, copies, the accessors, release, the serialized form and
// the wire form.
#include "protocol/paths.h"

#include <cstdlib>
#include <cstring>

#include "codec/codec_spec.h"
#include "keys/keys.h"
#include "frame/log.h"

extern "C" {
#include "ChunkInfo.h"
#include "FileInfo.h"
#include "FilePart.h"
#include "FileRevision.h"
#include "OCTET_STRING.h"
#include "TarvoPath.h"
}

namespace {

// The shared root is both the root and a directory.
constexpr uint64_t kRootFlags = XTARVO_PATH_ROOT | XTARVO_PATH_DIR;
// 2^32: the serialized form keeps each id in 32 bits, so any id at or above this is refused there.
constexpr uint64_t kSerializedIdLimit = 1ull << 32;

// The one root path, held statically: depth 0, full path "/", no names, ids or keys, last revision
// 0 and times -1. Clone hands out this object itself and free ignores it, so it is shared and
// never released.
xtarvo_path rootPath = {
    nullptr, nullptr, nullptr, const_cast<char *>("/"), {nullptr, 0}, 0, 1, 0, 0, kRootFlags, -1, -1, nullptr, nullptr,
};

// A count of zero still asks for one element, so a null result means only that memory ran out,
// even for an empty array; every element starts zeroed.
template <class T> T *allocArray(size_t count) { return static_cast<T *>(std::calloc(count ? count : 1, sizeof(T))); }

// A null text stays null; a null result for a non-null text means strdup ran out of memory, which
// callers detect by comparing with the source.
char *copyText(const char *text) { return text ? strdup(text) : nullptr; }

// Null-tolerant reference taking, so empty key slots can be passed through unchecked.
void retain(SecretKey *key)
{
    if (key)
        key->AddRef();
}

// Null-tolerant counterpart of retain; empty key slots are skipped.
void release(SecretKey *key)
{
    if (key)
        key->Release();
}

// Names and keys are walked as a pair: a path without both arrays is treated as having neither.
bool hasNamesAndKeys(const xtarvo_path *p) { return p->names != nullptr && p->keys != nullptr; }

// Copies the first n names and key references of `source`.
void copyNamesAndKeys(xtarvo_path *out, const xtarvo_path *source, uint64_t n)
{
    // Each name becomes the copy's own heap string and each key gains a reference, so both paths
    // can later release their entries independently.
    for (uint64_t i = 0; i < n; ++i) {
        out->names[i] = copyText(source->names[i]);
        out->keys[i] = source->keys[i];
        retain(out->keys[i]);
    }
}

}  // namespace

// Exported pointer to the shared static root.
extern "C" XTARVO_EXPORT xtarvo_path *const xtarvo_path_root = &rootPath;

// Zeroed so every pointer starts null, which lets xtarvo_path_free release a path that was only
// partly filled.
xtarvo_path *xtarvo_path_alloc() { return static_cast<xtarvo_path *>(std::calloc(1, sizeof(xtarvo_path))); }

// Sizes the text before writing it: one byte for the terminator, then for each component one '/'
// plus the name's length, with a missing name counted as the single character "?". For names "a"
// and "bc" the size is 1 + 2 + 3 = 6 and the text is "/a/bc"; a depth of 0 gives an empty text.
void xtarvo_make_fullpath(xtarvo_path *p)
{
    size_t size = 1;
    for (uint64_t i = 0; i < p->depth; ++i)
        size += 1 + (p->names && p->names[i] ? std::strlen(p->names[i]) : 1);
    char *text = static_cast<char *>(std::malloc(size));
    char *at = text;
    for (uint64_t i = 0; i < p->depth; ++i) {
        *at++ = '/';
        const char *name = p->names && p->names[i] ? p->names[i] : "?";
        size_t n = std::strlen(name);
        std::memcpy(at, name, n);
        at += n;
    }
    *at = '\0';
    // The root's "/" is a string literal and must not be freed.
    if (p != &rootPath)
        std::free(p->full_path);
    p->full_path = text;
}

// Releases each revision's parts (chunks, storage, location), its codec reference and its author,
// then the array. It works on partly filled copies because counts cover only slots that were
// allocated and unfilled slots are zero. The info is left empty, so a second call does nothing.
void xtarvo_path_free_filenifo(xtarvo_file_info_t *info)
{
    for (uint64_t r = 0; r < info->revision_count; ++r) {
        xtarvo_revision_info_t &rev = info->revisions[r];
        for (uint64_t i = 0; i < rev.part_count; ++i) {
            std::free(rev.parts[i].chunks);
            std::free(rev.parts[i].storage);
            std::free(rev.parts[i].location);
        }
        std::free(rev.parts);
        if (rev.codec)
            static_cast<CodecSpec *>(rev.codec)->Release();
        std::free(rev.author);
    }
    std::free(info->revisions);
    info->revisions = nullptr;
    info->revision_count = 0;
}

int xtarvo_path_copy_filenifo(xtarvo_file_info_t *out, const xtarvo_file_info_t *source)
{
    // A null or empty source leaves `out` untouched and counts as success.
    if (source == nullptr || source->revision_count == 0)
        return 0;
    // Filled as far as each block was had, so a failure can free the copy
    // with the ordinary release.
    out->revisions = allocArray<xtarvo_revision_info_t>(source->revision_count);
    if (out->revisions == nullptr)
        return XTARVO_E_INTERNAL;
    // The count is set before any revision is filled, so the release on failure walks every slot;
    // unfilled slots are still zero from calloc.
    out->revision_count = source->revision_count;
    // A break in the inner part loop only leaves that loop; the `&& whole` in the outer condition
    // then stops the outer loop as well.
    bool whole = true;
    for (uint64_t r = 0; r < source->revision_count && whole; ++r) {
        const xtarvo_revision_info_t &from = source->revisions[r];
        xtarvo_revision_info_t &to = out->revisions[r];
        to.revision = from.revision;
        to.created = from.created;
        to.has_created = from.has_created;
        to.size = from.size;
        // The codec object is shared between source and copy, so the copy takes its own reference.
        to.codec = from.codec;
        if (to.codec)
            static_cast<CodecSpec *>(to.codec)->AddRef();
        // The author is copied only when both the pointer and the size are non-zero; otherwise it
        // stays null with size 0.
        if (from.author && from.author_size) {
            to.author = static_cast<unsigned char *>(std::malloc(from.author_size));
            if (to.author == nullptr) {
                whole = false;
                break;
            }
            std::memcpy(to.author, from.author, from.author_size);
            to.author_size = from.author_size;
        }
        if (from.part_count == 0)
            continue;
        to.parts = allocArray<xtarvo_part_info_t>(from.part_count);
        if (to.parts == nullptr) {
            whole = false;
            break;
        }
        // The part count is set before the parts are filled, for the same reason as the revision
        // count.
        to.part_count = from.part_count;
        for (uint64_t i = 0; i < from.part_count; ++i) {
            const xtarvo_part_info_t &pf = from.parts[i];
            xtarvo_part_info_t &pt = to.parts[i];
            pt.approved_chunk = pf.approved_chunk;
            pt.storage = copyText(pf.storage);
            pt.location = copyText(pf.location);
            // A copy that is null while its source is not means strdup ran out of memory.
            if ((pf.storage && pt.storage == nullptr) || (pf.location && pt.location == nullptr)) {
                whole = false;
                break;
            }
            if (pf.chunk_count == 0)
                continue;
            pt.chunks = allocArray<xtarvo_chunk_info_t>(pf.chunk_count);
            if (pt.chunks == nullptr) {
                whole = false;
                break;
            }
            // Chunk records hold only plain values, so a block copy is enough.
            std::memcpy(pt.chunks, pf.chunks, pf.chunk_count * sizeof(xtarvo_chunk_info_t));
            pt.chunk_count = pf.chunk_count;
        }
    }
    if (whole)
        return 0;
    xtarvo_path_free_filenifo(out);
    return XTARVO_E_INTERNAL;
}

// Refuses null, any '/', "." and ".."; an empty name still passes.
bool xtarvo_plain_name(const char *name)
{
    return name != nullptr && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
        std::strcmp(name, "..") != 0;
}

int xtarvo_path_create(xtarvo_path *out, const xtarvo_path *parent, SecretKey *key, const OCTET_STRING *name,
                       unsigned long id, int is_dir, unsigned long size_hint, const OCTET_STRING *ownKey)
{
    // Zeroed first so that xtarvo_path_free can release the path at any failure below.
    std::memset(out, 0, sizeof *out);
    const uint64_t depth = parent->depth + 1;
    out->depth = depth;
    out->names = allocArray<char *>(depth);
    out->keys = allocArray<SecretKey *>(depth);
    out->ids = allocArray<uint64_t>(depth);
    // The child's ids are the parent's followed by its own: parent ids [5, 9] with id 12 give [5,
    // 9, 12] at depth 3.
    for (uint64_t i = 0; i + 1 < depth; ++i)
        out->ids[i] = parent->ids[i];
    out->ids[depth - 1] = id;
    // Without parent names and keys, the child's name and key slots above its own stay null.
    if (hasNamesAndKeys(parent))
        copyNamesAndKeys(out, parent, parent->depth);

    if (key != nullptr) {
        char *plain = nullptr;
        // A key with no name to decrypt fails with XTARVO_E_PARAMS.
        int rc = name ? key->decrypt_name_pc(*name, &plain) : XTARVO_E_PARAMS;
        if (rc != 0) {
            XTLOG(XLOG_ERROR, "Pathname decryption failed: %x", static_cast<unsigned>(rc));
            xtarvo_path_free(out);
            return rc;
        }
        out->names[depth - 1] = plain;
        // The object's own key is unwrapped under the key that decrypted its name and stored in
        // the child's own slot.
        if (ownKey != nullptr) {
            SecretKey *own = nullptr;
            rc = SecretKey::decrypt_key_pc(*ownKey, key, &own);
            if (rc != 0) {
                XTLOG(XLOG_ERROR, "Parent key decryption failed: %x", static_cast<unsigned>(rc));
                xtarvo_path_free(out);
                return rc;
            }
            out->keys[depth - 1] = own;
        }
        // The parent's slot now holds the key used here: the old reference is dropped first, then
        // the new key is stored and retained.
        if (depth > 1) {
            release(out->keys[depth - 2]);
            out->keys[depth - 2] = key;
            retain(key);
        }
    } else if (name != nullptr && name->buf != nullptr) {
        // Without a key the bytes are taken as they are and given a terminator.
        char *plain = static_cast<char *>(std::malloc(static_cast<size_t>(name->size) + 1));
        std::memcpy(plain, name->buf, static_cast<size_t>(name->size));
        plain[name->size] = '\0';
        out->names[depth - 1] = plain;
        // The name itself stays out of the log: it may be a user's file name.
        XTLOG(XLOG_DEBUG, "Unencrypted pathname of %d bytes", name->size);
    }

    // Clients join names into paths and may map them onto a disk: a name
    // from the server that could climb or split a path is refused.
    if (const char *given = out->names[depth - 1]) {
        // A length is compared only for an unencrypted name. Bytes holding a NUL make the copy
        // shorter: 5 bytes "ab\0cd" give strlen 2, not 5, and are refused.
        const size_t stated = key == nullptr && name && name->buf ? static_cast<size_t>(name->size) : 0;
        if (!xtarvo_plain_name(given) || (stated != 0 && std::strlen(given) != stated)) {
            XTLOG(XLOG_ERROR, "Refused a name from the server that is not a plain name");
            xtarvo_path_free(out);
            return XTARVO_E_REPLY;
        }
    }

    // A directory or file flag, the vault flag at depth 1, and the audited flag inherited from the
    // parent.
    out->is_dir = is_dir;
    out->size_hint = static_cast<int64_t>(size_hint);
    out->last_revision = -1;
    out->flags = (is_dir ? XTARVO_PATH_DIR : XTARVO_PATH_FILE) | (depth == 1 ? XTARVO_PATH_VAULT : 0) |
        (parent->flags & XTARVO_PATH_AUDITED);
    // Per-component flags are kept when the parent has them or the parent is the root; for a root
    // parent the copy loop runs zero times, leaving only the child's own entry.
    if (parent->component_flags != nullptr || parent->depth == 0) {
        out->component_flags = allocArray<uint64_t>(depth);
        for (uint64_t i = 0; i + 1 < depth; ++i)
            out->component_flags[i] = parent->component_flags[i];
        out->component_flags[depth - 1] = out->flags;
    }
    // -1 marks times that are not yet known.
    out->ctime = -1;
    out->mtime = -1;
    xtarvo_make_fullpath(out);
    return 0;
}

// Deep copy: ids, component flags, names and keys (with new references), scalar fields, the file
// info, and one new reference per revision key.
int xtarvo_path_copy(xtarvo_path *out, const xtarvo_path *source)
{
    std::memset(out, 0, sizeof *out);
    const uint64_t depth = source->depth;
    out->depth = depth;
    out->ids = allocArray<uint64_t>(depth);
    // A depth-0 source has nothing to copy, but the ids block still exists.
    if (depth)
        std::memcpy(out->ids, source->ids, depth * sizeof(uint64_t));
    if (source->component_flags) {
        out->component_flags = allocArray<uint64_t>(depth);
        if (depth)
            std::memcpy(out->component_flags, source->component_flags, depth * sizeof(uint64_t));
    }
    if (hasNamesAndKeys(source)) {
        out->names = allocArray<char *>(depth);
        out->keys = allocArray<SecretKey *>(depth);
        copyNamesAndKeys(out, source, depth);
    }
    out->is_dir = source->is_dir;
    out->size_hint = source->size_hint;
    out->last_revision = source->last_revision;
    out->flags = source->flags;
    out->ctime = source->ctime;
    out->mtime = source->mtime;
    int rc = xtarvo_path_copy_filenifo(&out->file_info, &source->file_info);
    // Revision keys are taken only when the source has them and the copy got revisions. If their
    // block cannot be had, the copied revisions are dropped, so a failed copy holds none.
    if (rc == 0 && source->revision_keys && out->file_info.revision_count) {
        out->revision_keys = allocArray<SecretKey *>(out->file_info.revision_count);
        if (out->revision_keys == nullptr) {
            xtarvo_path_free_filenifo(&out->file_info);
            rc = XTARVO_E_INTERNAL;
        } else {
            for (uint64_t i = 0; i < out->file_info.revision_count; ++i) {
                out->revision_keys[i] = source->revision_keys[i];
                retain(out->revision_keys[i]);
            }
        }
    }
    // Without names the copy's full path stays null.
    if (hasNamesAndKeys(out))
        xtarvo_make_fullpath(out);
    return rc;
}

// Null gives null and the root gives itself; a copy that fails or cannot be allocated yields null,
// with any half-made copy released.
extern "C" XTARVO_EXPORT xtarvo_path *xtarvo_path_clone(const xtarvo_path *path)
{
    if (path == nullptr)
        return nullptr;
    if (path == &rootPath)
        return &rootPath;
    xtarvo_path *copy = xtarvo_path_alloc();
    if (copy && xtarvo_path_copy(copy, path) != 0) {
        xtarvo_path_free(copy);
        return nullptr;
    }
    return copy;
}

// Null is only logged and the root is ignored, so callers may free any path they got back,
// including the root from get_parent or clone.
extern "C" XTARVO_EXPORT void xtarvo_path_free(xtarvo_path *p)
{
    if (p == nullptr) {
        XTLOG(XLOG_WARNING, "Using NULL as path in %s", "xtarvo_path_free");
        return;
    }
    if (p == &rootPath)
        return;
    std::free(p->ids);
    if (hasNamesAndKeys(p)) {
        for (uint64_t i = 0; i < p->depth; ++i) {
            std::free(p->names[i]);
            release(p->keys[i]);
        }
    }
    std::free(p->full_path);
    std::free(p->names);
    std::free(p->keys);
    // The revision keys are walked by the file info's revision count, so they must be released
    // before xtarvo_path_free_filenifo zeroes that count.
    if (p->revision_keys) {
        for (uint64_t i = 0; i < p->file_info.revision_count; ++i)
            release(p->revision_keys[i]);
        std::free(p->revision_keys);
    }
    std::free(p->component_flags);
    xtarvo_path_free_filenifo(&p->file_info);
    std::free(p);
}

// The root has no parent and a vault's parent is the shared root. Otherwise a new heap path is
// built from the first depth-1 ids, names, keys and component flags, always as a directory with no
// revisions and unknown times.
extern "C" XTARVO_EXPORT xtarvo_path *xtarvo_path_get_parent(const xtarvo_path *p)
{
    if (p == nullptr) {
        XTLOG(XLOG_WARNING, "Using NULL as path in %s", "xtarvo_path_get_parent");
        return nullptr;
    }
    if (p->depth == 0)
        return nullptr;
    if (p->depth == 1)
        return &rootPath;
    const uint64_t depth = p->depth - 1;
    xtarvo_path *out = xtarvo_path_alloc();
    out->depth = depth;
    out->ids = allocArray<uint64_t>(depth);
    std::memcpy(out->ids, p->ids, depth * sizeof(uint64_t));
    out->is_dir = 1;
    out->size_hint = 0;
    out->flags = depth == 1 ? XTARVO_PATH_DIR | XTARVO_PATH_VAULT : XTARVO_PATH_DIR;
    if (hasNamesAndKeys(p)) {
        out->names = allocArray<char *>(depth);
        out->keys = allocArray<SecretKey *>(depth);
        copyNamesAndKeys(out, p, depth);
        xtarvo_make_fullpath(out);
    }
    if (p->component_flags) {
        out->component_flags = allocArray<uint64_t>(depth);
        std::memcpy(out->component_flags, p->component_flags, depth * sizeof(uint64_t));
        // The stored flags for that component replace the computed ones.
        out->flags = out->component_flags[depth - 1];
    }
    out->last_revision = -1;
    out->ctime = -1;
    out->mtime = -1;
    return out;
}

// The text belongs to the path and is null for a non-root path built without names.
extern "C" XTARVO_EXPORT const char *xtarvo_path_get_fullpath(const xtarvo_path *p) { return p->full_path; }

// The root answers with its full path; other paths give their last name, or null when they have no
// names.
extern "C" XTARVO_EXPORT const char *xtarvo_path_get_name(const xtarvo_path *p)
{
    if (p->depth == 0)
        return p->full_path;
    return p->names ? p->names[p->depth - 1] : nullptr;
}

extern "C" XTARVO_EXPORT int xtarvo_path_is_dir(const xtarvo_path *p) { return p->is_dir; }

extern "C" XTARVO_EXPORT int xtarvo_path_is_file(const xtarvo_path *p) { return p->is_dir == 0 ? 1 : 0; }

// A vault is any path at depth 1.
extern "C" XTARVO_EXPORT int xtarvo_path_is_vault(const xtarvo_path *p) { return p->depth == 1 ? 1 : 0; }

extern "C" XTARVO_EXPORT int xtarvo_path_is_root(const xtarvo_path *p) { return p->depth == 0 ? 1 : 0; }

// Narrowed to int.
extern "C" XTARVO_EXPORT int xtarvo_path_get_last_rev(const xtarvo_path *p)
{
    return static_cast<int>(p->last_revision);
}

extern "C" XTARVO_EXPORT const xtarvo_file_info_t *xtarvo_path_get_fileinfo(const xtarvo_path *p)
{
    return &p->file_info;
}

extern "C" XTARVO_EXPORT uint64_t xtarvo_path_get_flags(const xtarvo_path *p) { return p->flags; }

// Unlike most accessors here, a null path is tolerated and gives -1.
extern "C" XTARVO_EXPORT long xtarvo_path_get_ctime(const xtarvo_path *p) { return p ? p->ctime : -1; }

extern "C" XTARVO_EXPORT long xtarvo_path_get_mtime(const xtarvo_path *p) { return p ? p->mtime : -1; }

// Compares only ids, not names or flags; two depth-0 paths are equal, and null is never equal to
// anything.
extern "C" XTARVO_EXPORT int xtarvo_path_equal(const xtarvo_path *a, const xtarvo_path *b)
{
    if (a == nullptr || b == nullptr || a->depth != b->depth)
        return 0;
    if (a->depth == 0)
        return 1;
    return std::memcmp(a->ids, b->ids, a->depth * sizeof(uint64_t)) == 0 ? 1 : 0;
}

// The form is a 32-bit count, then each id as 32 bits, all in host byte order; depth 2 needs 4 * 3
// = 12 bytes. A *length of 0 asks only for the size and gets it back; after a write *length is
// left as given.
extern "C" XTARVO_EXPORT int xtarvo_path_serialize(const xtarvo_path *path, void *buffer, size_t *length)
{
    if (length == nullptr || path == nullptr)
        return XTARVO_E_PARAMS;
    const size_t needed = 4 * (path->depth + 1);
    if (*length == 0) {
        *length = needed;
        return 0;
    }
    if (buffer == nullptr)
        return XTARVO_E_PARAMS;
    if (*length < needed)
        return XTARVO_E_BUFFER;
    // The form keeps 32 bits per id: a longer id would name another object
    // when read back.
    for (uint64_t i = 0; i < path->depth; ++i) {
        if (path->ids[i] >= kSerializedIdLimit) {
            XTLOG(XLOG_ERROR, "Cannot serialize a path id of 32 bits or more");
            return XTARVO_E_PARAMS;
        }
    }
    auto *out = static_cast<unsigned char *>(buffer);
    uint32_t count = static_cast<uint32_t>(path->depth);
    std::memcpy(out, &count, 4);
    for (uint64_t i = 0; i < path->depth; ++i) {
        uint32_t id = static_cast<uint32_t>(path->ids[i]);
        std::memcpy(out + 4 * (i + 1), &id, 4);
    }
    return 0;
}

int xtarvo_path_to_asn(TarvoPath *out, const xtarvo_path *path)
{
    if (out == nullptr || path == nullptr)
        return XTARVO_E_PARAMS;
    // On each failure the list built so far is released with xtarvo_path_asn_free.
    std::memset(out, 0, sizeof *out);
    for (uint64_t i = 0; i < path->depth; ++i) {
        // Each id goes into its own heap long, which the list then holds.
        auto *id = static_cast<long *>(std::malloc(sizeof(long)));
        *id = static_cast<long>(path->ids[i]);
        if (ASN_SEQUENCE_ADD(&out->list, id) != 0) {
            std::free(id);
            xtarvo_path_asn_free(out);
            return XTARVO_E_PARAMS;
        }
    }
    return 0;
}

// Frees each element and the array, then zeroes the list, so a second call does nothing.
void xtarvo_path_asn_free(TarvoPath *out)
{
    if (out == nullptr)
        return;
    for (int i = 0; i < out->list.count; ++i)
        std::free(out->list.array[i]);
    std::free(out->list.array);
    std::memset(out, 0, sizeof *out);
}

namespace {

// Walks the keys by the file info's revision count, so it must run before that info is released.
void releaseRevisionKeys(xtarvo_path *path)
{
    if (path->revision_keys == nullptr)
        return;
    for (uint64_t i = 0; i < path->file_info.revision_count; ++i)
        release(path->revision_keys[i]);
    std::free(path->revision_keys);
    path->revision_keys = nullptr;
}

// One part of a revision; false when memory ran out (what was had stays
// in `part`, for the ordinary release).
bool fillPart(xtarvo_part_info_t &part, const FilePart_t &from)
{
    // What was converted stays in `part` even on failure, for the ordinary release.
    part.storage = xtarvo_str_new_from_asn(&from.id.storage);
    part.location = xtarvo_str_new_from_asn(&from.id.location);
    // A missing approved chunk is recorded as -1.
    part.approved_chunk = from.approvedchunk ? *from.approvedchunk : -1;
    part.chunk_count = 0;
    part.chunks = nullptr;
    if (part.storage == nullptr || part.location == nullptr)
        return false;
    // A part with no chunks is complete with none.
    if (from.chunks == nullptr || from.chunks->list.count <= 0)
        return true;
    const auto &chunks = from.chunks->list;
    part.chunks = allocArray<xtarvo_chunk_info_t>(static_cast<size_t>(chunks.count));
    if (part.chunks == nullptr)
        return false;
    // The chunk count is set only once the block exists, so the release never walks a null array.
    part.chunk_count = static_cast<uint64_t>(chunks.count);
    for (int c = 0; c < chunks.count; ++c) {
        const ChunkInfo_t &chunk = *chunks.array[c];
        part.chunks[c].size = static_cast<uint64_t>(chunk.size);
        // Only a complete digest text is kept; anything else stays zero.
        if (chunk.md5 && chunk.md5->size == static_cast<int>(sizeof part.chunks[c].md5))
            std::memcpy(part.chunks[c].md5, chunk.md5->buf, sizeof part.chunks[c].md5);
    }
    return true;
}

}  // namespace

// The key given is the one that unwraps each revision's key and decrypts its size; without it,
// sizes stay 0 and a revision carrying key bytes cannot be decrypted.
int xtarvo_path_make_file_path(const FileInfo_t *file, xtarvo_path *path, const SecretKey *key)
{
    if (file == nullptr || path == nullptr)
        return XTARVO_E_PARAMS;
    // What the path knew of the file's revisions before is replaced.
    releaseRevisionKeys(path);
    // The keys go first because their release walks the old revision count.
    xtarvo_path_free_filenifo(&path->file_info);
    const auto &revisions = file->revisions.list;
    // A negative list count is treated as zero.
    const size_t count = revisions.count > 0 ? static_cast<size_t>(revisions.count) : 0;
    xtarvo_file_info_t &info = path->file_info;
    // Nothing half-filled stays behind.
    auto fail = [&](int code, const char *why) {
        // Keys go first for the same reason: their walk uses the revision count that the info
        // release clears.
        releaseRevisionKeys(path);
        xtarvo_path_free_filenifo(&info);
        path->last_revision = -1;
        XTLOG(XLOG_ERROR, "%s", why);
        return code;
    };
    if (count == 0) {
        path->last_revision = -1;
    } else {
        // The last record's number becomes the last revision: records 1, 2 and 5 give 5.
        path->last_revision = xtarvo_asn_long(revisions.array[count - 1]->revision);
        info.revisions = allocArray<xtarvo_revision_info_t>(count);
        path->revision_keys = allocArray<SecretKey *>(count);
        // Counted only once both blocks are had: the release walks them.
        if (info.revisions == nullptr || path->revision_keys == nullptr) {
            std::free(info.revisions);
            info.revisions = nullptr;
            std::free(path->revision_keys);
            path->revision_keys = nullptr;
            return fail(XTARVO_E_INTERNAL, "No memory for the revisions of a file.");
        }
        // Counted only after both blocks exist, so fail's release walks valid arrays.
        info.revision_count = count;
        for (size_t r = 0; r < count; ++r) {
            const FileRevision_t &from = *revisions.array[r];
            xtarvo_revision_info_t &rev = info.revisions[r];
            // A revision without key bytes leaves its key slot null.
            if (from.key.size > 0) {
                SecretKey *revisionKey = nullptr;
                if (SecretKey::decrypt_key_pc(from.key, key, &revisionKey) != 0)
                    return fail(XTARVO_E_BROKEN_DATA, "Revision key decryption failed.");
                path->revision_keys[r] = revisionKey;
            }
            // The size stays 0 when there is no key or no encrypted size.
            unsigned long size = 0;
            if (key != nullptr && from.encsize != nullptr)
                key->decrypt_size(from.encsize, &size);
            rev.size = size;
            rev.revision = xtarvo_asn_long(from.revision);
            rev.author = nullptr;
            if (from.author.size > 0) {
                rev.author = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(from.author.size)));
                if (rev.author == nullptr)
                    return fail(XTARVO_E_INTERNAL, "No memory for the author of a revision.");
                std::memcpy(rev.author, from.author.buf, static_cast<size_t>(from.author.size));
                rev.author_size = static_cast<uint64_t>(from.author.size);
            }
            // A non-positive codec length is passed as 0.
            rev.codec =
                CodecSpec::create(from.codec.buf, from.codec.size > 0 ? static_cast<size_t>(from.codec.size) : 0);
            // The creation time is optional; has_created tells a real 0 from a missing one.
            rev.has_created = from.created != nullptr;
            rev.created = from.created ? *from.created : 0;
            const auto &parts = from.parts.list;
            const uint64_t partCount = parts.count > 0 ? static_cast<uint64_t>(parts.count) : 0;
            if (partCount == 0)
                continue;
            rev.parts = allocArray<xtarvo_part_info_t>(partCount);
            if (rev.parts == nullptr)
                return fail(XTARVO_E_INTERNAL, "No memory for the parts of a revision.");
            // The part count is set before the parts are filled, so fail's release covers those
            // already done.
            rev.part_count = partCount;
            for (uint64_t i = 0; i < partCount; ++i) {
                if (!fillPart(rev.parts[i], *parts.array[i]))
                    return fail(XTARVO_E_INTERNAL, "No memory for a part of a revision.");
            }
        }
    }
    // The times are set only when every revision was filled.
    path->ctime = file->attributes.created;
    path->mtime = file->attributes.modified;
    return 0;
}
