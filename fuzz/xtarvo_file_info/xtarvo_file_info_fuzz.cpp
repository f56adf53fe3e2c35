// One entry of a directory listing from the Xtarvo server (DER of a
// `DirectoryEntry`) made into a path as the listing does: the name
// decrypted with the directory's key, and for a file its revisions with
// their keys and sizes, parts and chunks. The path must hold what the
// record said, copy into an equal path, take the same record again in
// place of what it held, and free cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/paths.h"
#include "xtarvo_fuzz_rig.h"

extern "C" {
#include "ChunkInfo.h"
#include "DirectoryEntry.h"
#include "FileInfo.h"
#include "FilePart.h"
#include "FileRevision.h"
}

using namespace xtarvo_fuzz;

namespace {

// "/Projects/Reports", both keys known, as a listing's own path holds it.
xtarvo_path *parentPath(SecretKey *vaultKey, SecretKey *dirKey)
{
    // Both names are given by length rather than by a terminator, so sizeof minus one leaves the
    // trailing NUL out of each name view.
    const char vault[] = "Projects", dir[] = "Reports";
    OCTET_STRING_t vaultName = view(reinterpret_cast<const unsigned char *>(vault), sizeof vault - 1);
    OCTET_STRING_t dirName = view(reinterpret_cast<const unsigned char *>(dir), sizeof dir - 1);
    xtarvo_path *v = xtarvo_path_alloc();
    // The vault path is built under the root with a null key, and the directory path is built
    // under it the same way; the sixth argument is 1 here, as in fuzzOne's directory branch.
    check(xtarvo_path_create(v, xtarvo_path_root, nullptr, &vaultName, 21, 1, 0, nullptr) == 0, "no vault path");
    xtarvo_path *d = xtarvo_path_alloc();
    check(xtarvo_path_create(d, v, nullptr, &dirName, 22, 1, 0, nullptr) == 0, "no directory path");
    // Only the directory path is returned, so the vault path is freed as soon as the directory
    // path has been built from it.
    xtarvo_path_free(v);
    // Each key gains a reference before the path stores it, because fuzzOne still drops its own
    // references with Release after freeing this path.
    vaultKey->AddRef();
    dirKey->AddRef();
    // Slots follow depth: slot 0 holds the vault level's key and slot 1 the directory's, the same
    // indexing checkSame uses for names[i] and keys[i].
    d->keys[0] = vaultKey;
    d->keys[1] = dirKey;
    return d;
}

// Two null texts match, and two non-null texts match when they are equal up to their NULs; a null
// and a non-null text never match, so sameText(nullptr, "") is false.
bool sameText(const char *a, const char *b) { return (a == nullptr) == (b == nullptr) && (!a || !std::strcmp(a, b)); }

// The record's text as a C text reads it: up to a NUL.
std::string textOf(const OCTET_STRING_t &o)
{
    // A null buffer, or a size of zero or less, gives an empty string without reading the buffer.
    if (o.buf == nullptr || o.size <= 0)
        return std::string();
    const auto *text = reinterpret_cast<const char *>(o.buf);
    // strnlen stops at the first NUL or at size, whichever comes first, so a 5-byte "ab\0cd" gives
    // "ab" and a buffer with no NUL is not read past its end.
    return std::string(text, strnlen(text, static_cast<size_t>(o.size)));
}

// The path's revisions as the record gave them.
void checkRevisions(const xtarvo_path *p, const FileInfo_t &file, const SecretKey &key)
{
    // Path entry r is compared with record element r, so the path must keep the record's order.
    const auto &revisions = file.revisions.list;
    const xtarvo_file_info_t &info = p->file_info;
    check(info.revision_count == static_cast<uint64_t>(revisions.count), "revisions lost or made up");
    // The expected value is the number of the record's final element, not the largest number, and
    // -1 when the list is empty.
    check(p->last_revision == (revisions.count ? revisions.array[revisions.count - 1]->revision : -1),
          "the last revision is not the record's");
    for (int r = 0; r < revisions.count; ++r) {
        const FileRevision_t &from = *revisions.array[r];
        const xtarvo_revision_info_t &rev = info.revisions[r];
        check(rev.revision == from.revision, "a revision number changed");
        // A key slot must be filled exactly when the record carried key bytes; a key of size zero
        // counts as none.
        check((p->revision_keys[r] != nullptr) == (from.key.size > 0), "a revision key made up or lost");
        if (p->revision_keys[r])
            check(p->revision_keys[r]->size() == kSecretKeySize, "a revision key of another size");
        // The expected size stays 0 when the record has no encrypted size; otherwise it is
        // whatever decrypt_size under the directory key writes.
        unsigned long size = 0;
        if (from.encsize)
            key.decrypt_size(from.encsize, &size);
        check(rev.size == size, "a revision's size is not the decrypted one");
        // An absent or empty author must give author_size 0, and the bytes are compared only when
        // the size is non-zero.
        check(rev.author_size == (from.author.size > 0 ? static_cast<uint64_t>(from.author.size) : 0) &&
                  (rev.author_size == 0 || std::memcmp(rev.author, from.author.buf, rev.author_size) == 0),
              "the author changed");
        // has_created must mirror whether the optional created field exists, and the time itself
        // is compared only when it does.
        check(rev.has_created == (from.created != nullptr) && (!from.created || rev.created == *from.created),
              "the creation time changed");
        check(rev.part_count == static_cast<uint64_t>(from.parts.list.count), "parts lost or made up");
        for (uint64_t i = 0; i < rev.part_count; ++i) {
            const FilePart_t &part = *from.parts.list.array[i];
            const xtarvo_part_info_t &pi = rev.parts[i];
            // Storage and location are compared as C texts, so any record bytes after an embedded
            // NUL do not count.
            check(textOf(part.id.storage) == pi.storage && textOf(part.id.location) == pi.location,
                  "a part's storage changed");
            touchText(pi.storage);
            touchText(pi.location);
            // A missing approvedchunk is expected as -1.
            check(pi.approved_chunk == (part.approvedchunk ? *part.approvedchunk : -1), "the approved chunk changed");
            // A part without a chunks list counts as zero chunks.
            const int chunks = part.chunks ? part.chunks->list.count : 0;
            check(pi.chunk_count == static_cast<uint64_t>(chunks), "chunks lost or made up");
            for (int c = 0; c < chunks; ++c) {
                const ChunkInfo_t &chunk = *part.chunks->list.array[c];
                check(pi.chunks[c].size == static_cast<uint64_t>(chunk.size), "a chunk's size changed");
                // The record's digest counts only when its length equals the md5 field's size; a
                // digest one byte short, or no digest at all, must leave the field all zero.
                const bool whole = chunk.md5 && chunk.md5->size == static_cast<int>(sizeof pi.chunks[c].md5);
                // zero has the field's own size, so the memcmp below covers the whole field in
                // both cases.
                static const char zero[sizeof pi.chunks[c].md5] = {};
                check(std::memcmp(pi.chunks[c].md5, whole ? reinterpret_cast<const char *>(chunk.md5->buf) : zero,
                                  sizeof zero) == 0,
                      "a chunk's digest text is not the record's");
            }
        }
    }
}

// Two paths hold the same things in blocks of their own.
void checkSame(const xtarvo_path *a, const xtarvo_path *b)
{
    // a != b demands a distinct path object, and every scalar field must match exactly.
    check(a != b && a->depth == b->depth && a->is_dir == b->is_dir && a->flags == b->flags &&
              a->last_revision == b->last_revision && a->ctime == b->ctime && a->mtime == b->mtime,
          "a copy differs");
    // Only the first depth ids are compared.
    check(std::memcmp(a->ids, b->ids, a->depth * sizeof *a->ids) == 0, "a copy's ids differ");
    // The full paths must be equal in content but live in separate buffers; the revision array and
    // the authors are checked the same way below, so freeing one path cannot free the other's
    // blocks.
    check(sameText(a->full_path, b->full_path) && a->full_path != b->full_path, "a copy's full path differs");
    for (uint64_t i = 0; i < a->depth; ++i)
        check(sameText(a->names[i], b->names[i]) && a->keys[i] == b->keys[i], "a copy's names or keys differ");
    const xtarvo_file_info_t &x = a->file_info, &y = b->file_info;
    // With no revisions the arrays are not compared, since both may be null.
    check(x.revision_count == y.revision_count && (x.revision_count == 0 || x.revisions != y.revisions),
          "a copy shares its revisions");
    for (uint64_t r = 0; r < x.revision_count; ++r) {
        const xtarvo_revision_info_t &p = x.revisions[r], &q = y.revisions[r];
        check(p.revision == q.revision && p.size == q.size && p.part_count == q.part_count &&
                  p.author_size == q.author_size && p.codec == q.codec && a->revision_keys[r] == b->revision_keys[r],
              "a copy's revision differs");
        check(p.author_size == 0 || (p.author != q.author && !std::memcmp(p.author, q.author, p.author_size)),
              "a copy's author differs");
        for (uint64_t i = 0; i < p.part_count; ++i) {
            const xtarvo_part_info_t &s = p.parts[i], &t = q.parts[i];
            check(sameText(s.storage, t.storage) && sameText(s.location, t.location) &&
                      s.chunk_count == t.chunk_count && s.approved_chunk == t.approved_chunk,
                  "a copy's part differs");
            // Chunks are compared as raw bytes of the whole array, md5 fields included.
            check(s.chunk_count == 0 || !std::memcmp(s.chunks, t.chunks, s.chunk_count * sizeof *s.chunks),
                  "a copy's chunks differ");
        }
    }
}

// The full path must be exactly the parent's full path, a slash and the name: for a parent at
// /Projects/Reports and the name a.txt, it must be /Projects/Reports/a.txt.
void checkName(const xtarvo_path *p, const xtarvo_path *parent)
{
    const char *name = xtarvo_path_get_name(p);
    check(name != nullptr && xtarvo_plain_name(name), "a name that is not a plain name");
    check(std::string(p->full_path) == std::string(parent->full_path) + "/" + name, "the full path is not joined");
}

int fuzzOne(DirectoryEntry_t *entry)
{
    // Both keys are reference-counted heap objects; the two Release calls at the end drop the
    // references taken here.
    auto *vaultKey = new SecretKey(kOtherKey, kSecretKeySize);
    auto *key = new SecretKey(kDirectoryKey, kSecretKeySize);
    // The entry's name is decrypted under key, the same object the parent holds in slot 1.
    xtarvo_path *parent = parentPath(vaultKey, key);

    xtarvo_path *p = xtarvo_path_alloc();
    int rc;
    // Only the file and dir choices build a path; any other choice gives up the allocation and
    // sets rc to -1, so neither branch below runs.
    if (entry->present == DirectoryEntry_PR_file) {
        const FileInfo_t &file = entry->choice.file;
        // A file passes 0 then 1 where a directory passes 1 then 0.
        rc = xtarvo_path_create(p, parent, key, &file.entry.encname, static_cast<unsigned long>(file.entry.id), 0, 1,
                                nullptr);
        if (rc == 0) {
            checkName(p, parent);
            // Revisions are filled from the record only after the name has been accepted.
            rc = xtarvo_path_make_file_path(&file, p, key);
            if (rc != 0) {
                // A refused record must give one of these two codes and leave no revisions or key
                // table behind; p is then set to null, so the final block skips it.
                check(rc == XTARVO_E_BROKEN_DATA || rc == XTARVO_E_INTERNAL, "a record refused with another code");
                check(p->file_info.revision_count == 0 && p->file_info.revisions == nullptr &&
                          p->revision_keys == nullptr,
                      "a refused record left revisions behind");
                xtarvo_path_free(p);
                p = nullptr;
            } else {
                checkRevisions(p, file, *key);
                check(p->ctime == file.attributes.created && p->mtime == file.attributes.modified, "times changed");
                xtarvo_path *copy = xtarvo_path_clone(p);
                checkSame(p, copy);
                // The same record again replaces what the copy held.
                check(xtarvo_path_make_file_path(&file, copy, key) == 0, "the record was refused the second time");
                checkRevisions(copy, file, *key);
                xtarvo_path_free(copy);
            }
        }
    } else if (entry->present == DirectoryEntry_PR_dir) {
        const DirInfo_t &dir = entry->choice.dir;
        rc = xtarvo_path_create(p, parent, key, &dir.entry.encname, static_cast<unsigned long>(dir.entry.id), 1, 0,
                                nullptr);
        if (rc == 0)
            checkName(p, parent);
    } else {
        std::free(p);
        p = nullptr;
        rc = -1;
    }
    if (p != nullptr && rc == 0) {
        // get_parent gives a new path that must be freed here; it must match the parent in depth,
        // in xtarvo_path_equal and in full path.
        xtarvo_path *up = xtarvo_path_get_parent(p);
        check(up != nullptr && up->depth == parent->depth && xtarvo_path_equal(up, parent) &&
                  sameText(up->full_path, parent->full_path),
              "the parent of an entry is not its directory");
        xtarvo_path_free(up);
        size_t length = 0;
        // With a null buffer, only the length is asked for, and it must be four bytes per level
        // plus four: depth 3 gives 16.
        check(xtarvo_path_serialize(p, nullptr, &length) == 0 && length == 4 * (p->depth + 1), "serialized size");
        xtarvo_path_free(p);
    } else if (p != nullptr) {
        // path_create releases the half-built path itself on failure.
        check(rc == XTARVO_E_BROKEN_DATA || rc == XTARVO_E_REPLY, "a name refused with another code");
    }
    // The parent is freed before the keys lose the references that new gave them.
    xtarvo_path_free(parent);
    vaultKey->Release();
    key->Release();
    return 0;
}

}  // namespace

// fuzzOne runs on each input that decodes as asn_DEF_DirectoryEntry, with prepareLibrary(nullptr)
// as the setup.
XTARVO_FUZZ_TARGET(DirectoryEntry_t, asn_DEF_DirectoryEntry, prepareLibrary(nullptr), fuzzOne)
