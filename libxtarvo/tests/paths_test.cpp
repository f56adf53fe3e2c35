// Paths: creation with and without keys, the full path text, parents,
// clones, equality, release and the serialized and wire forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_spec.h"
#include "keys/keys.h"
#include "protocol/paths.h"

extern "C" {
#include "ChunkInfo.h"
#include "FileInfo.h"
#include "FilePart.h"
#include "FileRevision.h"
#include "OCTET_STRING.h"
#include "TarvoPath.h"
}

namespace {

// The OCTET_STRING points into the Name's own copy of the text, so `value` stays readable for as
// long as the Name exists, whatever happens to the caller's string.
struct Name {
    OCTET_STRING_t value{};
    explicit Name(const std::string &text)
    {
        value.buf = reinterpret_cast<uint8_t *>(const_cast<char *>(text.data()));
        value.size = static_cast<int>(text.size());
        keep = text;
        // buf ends up pointing at `keep`'s bytes, not at the constructor argument.
        value.buf = reinterpret_cast<uint8_t *>(keep.data());
    }
    std::string keep;
};

// A path block built under `parent` without keys: the names as given.
xtarvo_path *plainChild(const xtarvo_path *parent, const char *name, uint64_t id, int isDir = 1)
{
    // Creates the block under `parent` with no key. A null name gives an unnamed block, which full
    // paths show as "?". The argument after isDir is 0 for directories and 1 for files. A failed
    // creation is reported through EXPECT, but the block is still returned.
    xtarvo_path *p = xtarvo_path_alloc();
    if (name) {
        Name n(name);
        // n goes away at the end of this branch, while callers keep reading the path's names
        // afterwards.
        EXPECT_EQ(xtarvo_path_create(p, parent, nullptr, &n.value, id, isDir, isDir ? 0 : 1, nullptr), 0);
    } else {
        EXPECT_EQ(xtarvo_path_create(p, parent, nullptr, nullptr, id, isDir, 0, nullptr), 0);
    }
    return p;
}

// Uses the two-call size query: a null buffer first to learn the length, then the real write into
// a buffer of that size.
std::vector<unsigned char> serialize(const xtarvo_path *p, int *rc)
{
    size_t length = 0;
    *rc = xtarvo_path_serialize(p, nullptr, &length);
    // On failure the code is left in *rc and no bytes are returned.
    if (*rc != 0)
        return {};
    std::vector<unsigned char> out(length);
    *rc = xtarvo_path_serialize(p, out.data(), &length);
    return out;
}

}  // namespace

TEST(XtarvoPaths, RootIsStaticAndSerializesAsFourZeroBytes)
{
    // The root is one shared static block: cloning returns the same pointer, and freeing it does
    // nothing.
    xtarvo_path *root = xtarvo_path_root;
    EXPECT_STREQ(xtarvo_path_get_fullpath(root), "/");
    EXPECT_STREQ(xtarvo_path_get_name(root), "/");
    EXPECT_EQ(xtarvo_path_is_root(root), 1);
    EXPECT_EQ(xtarvo_path_is_dir(root), 1);
    // The root's flag word, 0x1400, differs from both the vault's 0x1800 and the plain directory's
    // 0x1000 checked in the next test.
    EXPECT_EQ(xtarvo_path_get_flags(root), 0x1400u);
    EXPECT_EQ(xtarvo_path_get_parent(root), nullptr);
    EXPECT_EQ(xtarvo_path_clone(root), root);
    xtarvo_path_free(root);  // nothing happens
    xtarvo_path_free(nullptr);
    EXPECT_EQ(xtarvo_path_get_parent(nullptr), nullptr);
    // Getters given null return the same -1 that an unset time gives.
    EXPECT_EQ(xtarvo_path_get_ctime(nullptr), -1);
    int rc;
    // The root serializes as a count of zero with no ids following: four bytes, all zero.
    EXPECT_EQ(serialize(root, &rc), std::vector<unsigned char>(4, 0));
    EXPECT_EQ(rc, 0);
}

TEST(XtarvoPaths, ChildrenCarryNamesFlagsAndParents)
{
    xtarvo_path *vault = plainChild(xtarvo_path_root, "Work", 7);
    // The middle directory has no name, so it appears as "?" in every full path below it.
    xtarvo_path *dir = plainChild(vault, nullptr, 200);
    xtarvo_path *file = plainChild(dir, "notes.txt", 5, 0);
    EXPECT_STREQ(xtarvo_path_get_fullpath(vault), "/Work");
    EXPECT_STREQ(xtarvo_path_get_fullpath(file), "/Work/?/notes.txt");
    EXPECT_STREQ(xtarvo_path_get_name(file), "notes.txt");
    // A directory directly under the root gets the vault flags 0x1800; a deeper one gets 0x1000,
    // and a file gets 0x2000.
    EXPECT_EQ(xtarvo_path_get_flags(vault), 0x1800u);
    EXPECT_EQ(xtarvo_path_get_flags(dir), 0x1000u);
    EXPECT_EQ(xtarvo_path_get_flags(file), 0x2000u);
    EXPECT_EQ(xtarvo_path_is_vault(vault), 1);
    EXPECT_EQ(xtarvo_path_is_file(file), 1);
    // No file info has been filled in yet, so the revision and the modification time both read -1.
    EXPECT_EQ(xtarvo_path_get_last_rev(file), -1);
    EXPECT_EQ(xtarvo_path_get_mtime(file), -1);

    EXPECT_EQ(xtarvo_path_get_parent(vault), xtarvo_path_root);
    // Above the vault, get_parent returns a new block that matches `dir` by ids; it is owned by
    // the caller and freed below. For the vault itself it returns the shared root.
    xtarvo_path *up = xtarvo_path_get_parent(file);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(xtarvo_path_equal(up, dir), 1);
    EXPECT_STREQ(xtarvo_path_get_fullpath(up), "/Work/?");
    EXPECT_EQ(xtarvo_path_get_flags(up), 0x1000u);
    // The rebuilt grandparent still carries the vault flags, 0x1800, not the plain directory's.
    xtarvo_path *upup = xtarvo_path_get_parent(up);
    EXPECT_EQ(xtarvo_path_get_flags(upup), 0x1800u);
    xtarvo_path_free(upup);
    xtarvo_path_free(up);

    // Audited vaults pass their bit to everything made below them.
    vault->flags |= XTARVO_PATH_AUDITED;
    xtarvo_path *inside = plainChild(vault, "x", 9);
    EXPECT_EQ(xtarvo_path_get_flags(inside) & XTARVO_PATH_AUDITED, XTARVO_PATH_AUDITED);
    xtarvo_path_free(inside);

    xtarvo_path_free(file);
    xtarvo_path_free(dir);
    xtarvo_path_free(vault);
}

TEST(XtarvoPaths, ClonesAreEqualIndependentAndCompareByIdsOnly)
{
    xtarvo_path *vault = plainChild(xtarvo_path_root, "A", 1);
    xtarvo_path *file = plainChild(vault, "f", 2, 0);
    // Revision records with a codec reference, a part and a chunk.
    const unsigned char codecBytes[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    // The codec list must be set up before CodecSpec::create is called.
    CodecSpec::initList();
    // The creation reference passes to the file's revision. The count goes from 1 to 3 after two
    // clones, then back to 1 once `file` and `a` are freed; freeing `b` drops the last reference.
    CodecSpec *codec = CodecSpec::create(codecBytes, sizeof codecBytes);
    file->file_info.revision_count = 1;
    // From here on these blocks and strings belong to `file`; the test never frees them directly.
    file->file_info.revisions = static_cast<xtarvo_revision_info_t *>(calloc(1, sizeof(xtarvo_revision_info_t)));
    xtarvo_revision_info_t &rev = file->file_info.revisions[0];
    rev.revision = 3;
    rev.size = 123456;
    rev.codec = codec;
    rev.part_count = 1;
    rev.parts = static_cast<xtarvo_part_info_t *>(calloc(1, sizeof(xtarvo_part_info_t)));
    rev.parts[0].storage = strdup("stfe");
    rev.parts[0].location = strdup("loc");
    rev.parts[0].chunk_count = 1;
    rev.parts[0].chunks = static_cast<xtarvo_chunk_info_t *>(calloc(1, sizeof(xtarvo_chunk_info_t)));
    rev.parts[0].chunks[0].size = 99;
    rev.author = static_cast<unsigned char *>(malloc(2));
    rev.author[0] = 0xAB;
    rev.author[1] = 0xCD;
    rev.author_size = 2;
    const unsigned char keyValue[16] = {1};
    file->revision_keys = static_cast<SecretKey **>(calloc(1, sizeof(SecretKey *)));
    file->revision_keys[0] = new SecretKey(keyValue, 16);

    // Clones copy the plain data (the storage string gets a new pointer) but share the codec and
    // revision key by taking references.
    xtarvo_path *a = xtarvo_path_clone(file);
    xtarvo_path *b = xtarvo_path_clone(file);
    EXPECT_EQ(xtarvo_path_equal(a, b), 1);
    EXPECT_EQ(xtarvo_path_equal(a, file), 1);
    EXPECT_STREQ(xtarvo_path_get_fullpath(a), "/A/f");
    EXPECT_EQ(codec->refs(), 3);
    EXPECT_EQ(file->revision_keys[0]->refs(), 3);
    const xtarvo_file_info_t *info = xtarvo_path_get_fileinfo(a);
    ASSERT_EQ(info->revision_count, 1u);
    EXPECT_EQ(info->revisions[0].size, 123456u);
    EXPECT_NE(info->revisions[0].parts[0].storage, rev.parts[0].storage);
    EXPECT_STREQ(info->revisions[0].parts[0].storage, "stfe");
    EXPECT_EQ(info->revisions[0].parts[0].chunks[0].size, 99u);
    EXPECT_EQ(info->revisions[0].author[1], 0xCD);

    // The same ids under other names are the same object.
    xtarvo_path *vault2 = plainChild(xtarvo_path_root, "other", 1);
    xtarvo_path *file2 = plainChild(vault2, "g", 2, 0);
    EXPECT_EQ(xtarvo_path_equal(file2, file), 1);
    xtarvo_path *file3 = plainChild(vault2, "f", 3, 0);
    EXPECT_EQ(xtarvo_path_equal(file3, file), 0);
    EXPECT_EQ(xtarvo_path_equal(vault, file), 0);
    EXPECT_EQ(xtarvo_path_equal(xtarvo_path_root, xtarvo_path_root), 1);

    // The key pointer is saved because `file`, which holds it, is freed next.
    SecretKey *revKey = file->revision_keys[0];
    xtarvo_path_free(file);
    xtarvo_path_free(a);
    EXPECT_EQ(codec->refs(), 1);
    EXPECT_EQ(revKey->refs(), 1);
    xtarvo_path_free(b);
    for (xtarvo_path *p : {file3, file2, vault2, vault})
        xtarvo_path_free(p);
}

TEST(XtarvoPaths, SerializedFormKeepsThirtyTwoBitIdsAndRefusesLonger)
{
    // Each case builds a chain of directories under the root. serialize() rejects any id above 32
    // bits anywhere in the chain, while the wire form keeps every id whole.
    struct Case {
        std::vector<uint64_t> ids;
        int rc;
    } cases[] = {
        {{7}, 0},
        {{1, 2, 0xFFFFFFFFull}, 0},
        {{1, 0x100000000ull}, XTARVO_E_PARAMS},
        {{0x123456789ull, 2, 3}, XTARVO_E_PARAMS},
    };
    for (const Case &c : cases) {
        // Only the blocks built in this case are collected in `made`, so the root is never freed.
        xtarvo_path *p = const_cast<xtarvo_path *>(xtarvo_path_root);
        std::vector<xtarvo_path *> made;
        for (uint64_t id : c.ids) {
            p = plainChild(p, "n", id);
            made.push_back(p);
        }
        int rc;
        // Layout: a 4-byte count, then one 4-byte id per level, in host byte order. For {1, 2,
        // 0xFFFFFFFF} that is 16 bytes with a count of 3.
        std::vector<unsigned char> bytes = serialize(p, &rc);
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 0) {
            ASSERT_EQ(bytes.size(), 4 * (c.ids.size() + 1));
            uint32_t count;
            std::memcpy(&count, bytes.data(), 4);
            EXPECT_EQ(count, c.ids.size());
            for (size_t i = 0; i < c.ids.size(); ++i) {
                uint32_t id;
                std::memcpy(&id, bytes.data() + 4 * (i + 1), 4);
                EXPECT_EQ(id, c.ids[i]);
            }
            // One byte short of room.
            size_t shortLength = bytes.size() - 1;
            // When the buffer is too small the call returns -16 and leaves the length as given; it
            // does not report the size needed.
            EXPECT_EQ(xtarvo_path_serialize(p, bytes.data(), &shortLength), -16);
            EXPECT_EQ(shortLength, bytes.size() - 1);
        }
        // The wire form keeps every id whole.
        TarvoPath_t wire{};
        // The wire form is built for the failing cases too, since it does not cut ids down to 32
        // bits.
        ASSERT_EQ(xtarvo_path_to_asn(&wire, p), 0);
        ASSERT_EQ(static_cast<size_t>(wire.list.count), c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i)
            EXPECT_EQ(static_cast<uint64_t>(*wire.list.array[i]), c.ids[i]);
        xtarvo_path_asn_free(&wire);
        // Blocks are freed deepest first, the reverse of the order they were made.
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            xtarvo_path_free(*it);
    }
    // A null buffer is accepted only together with a length of 0, as in the size query that
    // serialize() makes; with a length of 8 it is refused, and so are a null path and a null
    // length pointer.
    size_t length = 8;
    EXPECT_EQ(xtarvo_path_serialize(nullptr, nullptr, &length), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_path_serialize(xtarvo_path_root, nullptr, nullptr), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_path_serialize(xtarvo_path_root, nullptr, &length), XTARVO_E_PARAMS);
}

TEST(XtarvoPaths, NamesAreDecryptedWithTheParentsKey)
{
    const unsigned char vaultValue[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const unsigned char dirValue[16] = {0x55};
    // vaultKey is on the heap because the test checks its reference count; dirKey is only compared
    // by value.
    SecretKey *vaultKey = new SecretKey(vaultValue, 16);
    SecretKey dirKey(dirValue, 16);
    OCTET_STRING_t encName{}, encDirName{}, wrappedDirKey{};
    ASSERT_EQ(vaultKey->encrypt_data_pc(encName, reinterpret_cast<const unsigned char *>("Vault"), 5), 0);
    ASSERT_EQ(vaultKey->encrypt_data_pc(encDirName, reinterpret_cast<const unsigned char *>("Docs"), 4), 0);
    // The directory's key is wrapped under vaultKey and given as the last argument when the
    // directory is created.
    ASSERT_EQ(dirKey.encrypt_key_pc(vaultKey, wrappedDirKey), 0);

    xtarvo_path *vault = xtarvo_path_alloc();
    // The key passed to create decrypts this block's own name. Both "Vault" and "Docs" were sealed
    // under vaultKey.
    ASSERT_EQ(xtarvo_path_create(vault, xtarvo_path_root, vaultKey, &encName, 1, 1, 0, nullptr), 0);
    EXPECT_STREQ(xtarvo_path_get_fullpath(vault), "/Vault");
    xtarvo_path *dir = xtarvo_path_alloc();
    ASSERT_EQ(xtarvo_path_create(dir, vault, vaultKey, &encDirName, 2, 1, 0, &wrappedDirKey), 0);
    EXPECT_STREQ(xtarvo_path_get_fullpath(dir), "/Vault/Docs");
    // keys[0] is the parent's key object itself, while keys[1] is a separate key unwrapped from
    // wrappedDirKey, checked here by value.
    ASSERT_NE(dir->keys[1], nullptr);
    EXPECT_EQ(std::memcmp(dir->keys[1]->data(), dirValue, 16), 0);
    EXPECT_EQ(dir->keys[0], vaultKey);

    // A name that does not decrypt (not whole blocks) fails the creation,
    // which releases the half-made block itself.
    xtarvo_path *bad = xtarvo_path_alloc();
    // ragged shares encDirName's buffer and changes only its size, so it is never freed
    // separately.
    OCTET_STRING_t ragged = encDirName;
    ragged.size = 15;
    EXPECT_EQ(xtarvo_path_create(bad, vault, vaultKey, &ragged, 3, 1, 0, nullptr), -23);

    xtarvo_path_free(dir);
    xtarvo_path_free(vault);
    // Once `dir` and `vault` are freed, every reference they took on vaultKey has been given back.
    EXPECT_EQ(vaultKey->refs(), 1);
    vaultKey->Release();
    for (OCTET_STRING_t *o : {&encName, &encDirName, &wrappedDirKey})
        free(o->buf);
}

namespace {

void setOctets(OCTET_STRING_t &o, const std::string &bytes)
{
    // The bytes are copied into a buffer owned by `o`, which the ASN.1 free of the enclosing
    // record releases.
    OCTET_STRING_fromBuf(&o, bytes.data(), static_cast<int>(bytes.size()));
}

// The block is zeroed, so optional pointer fields start out null; it comes from calloc so the
// ASN.1 free can release it with the rest of the record.
template <class T> T *fresh() { return static_cast<T *>(calloc(1, sizeof(T))); }

std::string octets(const OCTET_STRING_t &o)
{
    return std::string(reinterpret_cast<const char *>(o.buf), static_cast<size_t>(o.size));
}

// One revision of a file as the server lists it: its key wrapped under
// `wrapping` (none when NULL), its size encrypted under `directory`.
FileRevision_t *revision(long number, const SecretKey *revisionKey, const SecretKey *wrapping,
                         const SecretKey *directory, uint32_t plainSize, bool withCreated)
{
    auto *r = fresh<FileRevision_t>();
    r->revision = number;
    // Without both a revision key and a wrapping key, `key` stays empty, which is how a revision
    // with no key is listed.
    if (revisionKey && wrapping) {
        EXPECT_EQ(revisionKey->encrypt_key_pc(wrapping, r->key), 0);
    }
    setOctets(r->author, "author-" + std::to_string(number));
    // These codec bytes come back in hex through hexCodec() in the file test.
    setOctets(r->codec, std::string("\xAA\x0C\xA1\x0A\x81\x01\x00\x82\x01\x00\x83\x02\x00\x80", 14));
    // The plain size is stored as four little-endian bytes before being encrypted under
    // `directory`. For example, 5000000 (0x004C4B40) becomes 40 4B 4C 00.
    const unsigned char le[4] = {static_cast<unsigned char>(plainSize), static_cast<unsigned char>(plainSize >> 8),
                                 static_cast<unsigned char>(plainSize >> 16),
                                 static_cast<unsigned char>(plainSize >> 24)};
    r->encsize = fresh<OCTET_STRING_t>();
    EXPECT_EQ(directory->encrypt_data_pc(*r->encsize, le, 4), 0);
    if (withCreated) {
        // The creation time is 1700000000 plus the revision number, so revision 3 reads
        // 1700000003.
        r->created = fresh<long>();
        *r->created = 1700000000 + number;
    }
    return r;
}

FilePart_t *part(const std::string &storage, const std::string &location,
                 const std::vector<std::pair<long, std::string>> &chunks, const long *approved)
{
    auto *p = fresh<FilePart_t>();
    setOctets(p->id.storage, storage);
    setOctets(p->id.location, location);
    // An empty chunk list leaves `chunks` null. An empty digest leaves md5 null, and a null
    // `approved` leaves approvedchunk unset.
    if (!chunks.empty()) {
        p->chunks = fresh<FilePart::FilePart__chunks>();
        for (const auto &[size, md5] : chunks) {
            auto *c = fresh<ChunkInfo_t>();
            c->size = size;
            if (!md5.empty()) {
                c->md5 = fresh<OCTET_STRING_t>();
                setOctets(*c->md5, md5);
            }
            ASN_SEQUENCE_ADD(&p->chunks->list, c);
        }
    }
    if (approved) {
        p->approvedchunk = fresh<long>();
        *p->approvedchunk = *approved;
    }
    return p;
}

}  // namespace

TEST(XtarvoPaths, FilePathTakesRevisionsPartsChunksAndTimesFromTheServersFileInfo)
{
    CodecSpec::initList();
    const unsigned char dirBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char revBytes[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                        0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    auto *directory = new SecretKey(dirBytes, 16);
    auto *revisionKey = new SecretKey(revBytes, 16);

    FileInfo_t info{};
    info.entry.id = 77;
    setOctets(info.entry.encname, "name");
    info.attributes.created = 1600000000;
    info.attributes.modified = 1650000000;
    // Revision 3: a key, one part with a full and a short digest, approved
    // chunk 1, a creation time. Revision 5: no key, a bare part, no time.
    FileRevision_t *first = revision(3, revisionKey, directory, directory, 5000000, true);
    const long approved = 1;
    const std::string digest(24, 'Q');
    ASN_SEQUENCE_ADD(&first->parts.list,
                     part("stfe", "store-1:443", {{4194304, digest}, {805696, std::string(23, 'R')}}, &approved));
    ASN_SEQUENCE_ADD(&info.revisions.list, first);
    FileRevision_t *second = revision(5, nullptr, nullptr, directory, 42, false);
    ASN_SEQUENCE_ADD(&second->parts.list, part("azure", "blob", {}, nullptr));
    ASN_SEQUENCE_ADD(&info.revisions.list, second);

    xtarvo_path *vault = plainChild(xtarvo_path_root, "Vault", 1);
    xtarvo_path *file = plainChild(vault, "report.bin", 77, 0);
    // `directory` decrypts each revision's size and unwraps its key. Both revisions' sizes were
    // sealed under it.
    ASSERT_EQ(xtarvo_path_make_file_path(&info, file, directory), 0);

    // The last revision reads 5, the number of the later entry, not the revision count.
    EXPECT_EQ(xtarvo_path_get_last_rev(file), 5);
    EXPECT_EQ(xtarvo_path_get_ctime(file), 1600000000);
    EXPECT_EQ(xtarvo_path_get_mtime(file), 1650000000);
    const xtarvo_file_info_t *fi = xtarvo_path_get_fileinfo(file);
    ASSERT_EQ(fi->revision_count, 2u);
    const xtarvo_revision_info_t &r3 = fi->revisions[0];
    EXPECT_EQ(r3.revision, 3);
    EXPECT_EQ(r3.size, 5000000u);
    EXPECT_EQ(r3.has_created, 1);
    EXPECT_EQ(r3.created, 1700000003);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r3.author), r3.author_size), "author-3");
    ASSERT_NE(r3.codec, nullptr);
    EXPECT_EQ(static_cast<CodecSpec *>(r3.codec)->hexCodec(),
              "AA0CA10A810100820100830200"
              "80");
    ASSERT_EQ(r3.part_count, 1u);
    EXPECT_STREQ(r3.parts[0].storage, "stfe");
    EXPECT_STREQ(r3.parts[0].location, "store-1:443");
    EXPECT_EQ(r3.parts[0].approved_chunk, 1);
    ASSERT_EQ(r3.parts[0].chunk_count, 2u);
    EXPECT_EQ(r3.parts[0].chunks[0].size, 4194304u);
    EXPECT_EQ(std::string(r3.parts[0].chunks[0].md5, 24), digest);
    EXPECT_EQ(r3.parts[0].chunks[1].size, 805696u);
    // A digest must be exactly 24 bytes to be kept; the 23-byte one comes back as 24 zero bytes.
    EXPECT_EQ(std::string(r3.parts[0].chunks[1].md5, 24), std::string(24, '\0'));  // not a whole digest
    const xtarvo_revision_info_t &r5 = fi->revisions[1];
    EXPECT_EQ(r5.revision, 5);
    EXPECT_EQ(r5.size, 42u);
    EXPECT_EQ(r5.has_created, 0);
    EXPECT_EQ(r5.created, 0);
    ASSERT_EQ(r5.part_count, 1u);
    EXPECT_EQ(r5.parts[0].chunk_count, 0u);
    // A part without an approved chunk reads -1, and one without chunks has a count of 0 and no
    // list.
    EXPECT_EQ(r5.parts[0].approved_chunk, -1);
    // The first revision's key, unwrapped under the directory's key; the
    // second had none.
    ASSERT_NE(file->revision_keys, nullptr);
    ASSERT_NE(file->revision_keys[0], nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(file->revision_keys[0]->data()), 16),
              std::string(reinterpret_cast<const char *>(revBytes), 16));
    // revision_keys has one slot per revision, left null where the listing carried no key.
    EXPECT_EQ(file->revision_keys[1], nullptr);

    // A clone keeps every revision's plain size and key.
    xtarvo_path *copy = xtarvo_path_clone(file);
    EXPECT_EQ(xtarvo_path_get_fileinfo(copy)->revisions[0].size, 5000000u);
    EXPECT_EQ(xtarvo_path_get_fileinfo(copy)->revisions[1].size, 42u);
    // The clone shares the same key object rather than holding its own copy.
    EXPECT_EQ(copy->revision_keys[0], file->revision_keys[0]);
    xtarvo_path_free(copy);

    // Filled again from a listing without revisions: none are left.
    FileInfo_t empty{};
    empty.attributes.created = 1;
    empty.attributes.modified = 2;
    // Filling again replaces the earlier result completely, including the revision_keys array,
    // which becomes null again.
    ASSERT_EQ(xtarvo_path_make_file_path(&empty, file, directory), 0);
    EXPECT_EQ(xtarvo_path_get_last_rev(file), -1);
    EXPECT_EQ(xtarvo_path_get_fileinfo(file)->revision_count, 0u);
    EXPECT_EQ(file->revision_keys, nullptr);
    EXPECT_EQ(xtarvo_path_get_mtime(file), 2);

    // A revision key wrapped under another key: -23, no revisions kept.
    const unsigned char otherBytes[16] = {9};
    auto *other = new SecretKey(otherBytes, 16);
    FileInfo_t foreign{};
    FileRevision_t *good = revision(1, revisionKey, directory, directory, 1, false);
    FileRevision_t *bad = revision(2, revisionKey, other, directory, 1, false);
    ASN_SEQUENCE_ADD(&foreign.revisions.list, good);
    ASN_SEQUENCE_ADD(&foreign.revisions.list, bad);
    // One key that cannot be unwrapped fails the whole call, and even the good first revision is
    // not kept.
    EXPECT_EQ(xtarvo_path_make_file_path(&foreign, file, directory), -23);
    EXPECT_EQ(xtarvo_path_get_fileinfo(file)->revision_count, 0u);
    EXPECT_EQ(file->revision_keys, nullptr);
    // Without the directory's key a wrapped revision key cannot be read.
    EXPECT_EQ(xtarvo_path_make_file_path(&foreign, file, nullptr), -23);
    EXPECT_EQ(xtarvo_path_make_file_path(nullptr, file, directory), XTARVO_E_PARAMS);

    // The records are stack objects whose contents the library filled, so only their contents are
    // freed.
    ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_FileInfo, &info);
    ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_FileInfo, &foreign);
    xtarvo_path_free(file);
    xtarvo_path_free(vault);
    other->Release();
    revisionKey->Release();
    directory->Release();
}

// Records from the server too large for the memory left: the file path
// fails with -7 and keeps nothing half-made, where it wrote through the
// null of a refused block before. The test "xtarvo_scarce_memory" runs
// these with the sanitizer's allocator refusing blocks over 1 MiB, as an
// exhausted process would; where such blocks are had they skip.
TEST(XtarvoScarceMemory, RecordsTooLargeForMemoryFailTheFilePathCleanly)
{
    // Under an allocator that refuses blocks over 1 MiB this 2 MiB probe fails; in an ordinary run
    // it succeeds and the test skips.
    void *probe = std::calloc(1, 2u << 20);
    if (probe != nullptr) {
        std::free(probe);
        GTEST_SKIP() << "blocks of 2 MiB are had in this run";
    }
    CodecSpec::initList();
    const unsigned char dirBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto *directory = new SecretKey(dirBytes, 16);
    xtarvo_path *vault = plainChild(xtarvo_path_root, "Vault", 1);
    const struct {
        const char *what;
        int revisions;
        int parts;
        int chunks;
        int expected;
    } cases[] = {
        {"a record that fits", 2, 2, 3, 0},
        {"the chunks of one part", 1, 1, 40000, XTARVO_E_INTERNAL},
        {"the parts of one revision", 1, 40000, 0, XTARVO_E_INTERNAL},
        {"the revisions of a file", 20000, 0, 0, XTARVO_E_INTERNAL},
        {"the chunks of a later part", 2, 3, 40000, XTARVO_E_INTERNAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FileInfo_t info{};
        info.attributes.created = 1600000000;
        for (int r = 1; r <= c.revisions; ++r) {
            // Revisions carry no key and a size of 100, so only the sheer count of records can
            // exhaust memory.
            FileRevision_t *rev = revision(r, nullptr, nullptr, directory, 100, false);
            for (int p = 0; p < c.parts; ++p) {
                FilePart_t *made = part("stfe", "store-1:443", {}, nullptr);
                // Chunk by chunk: no block of the test's own is near the limit.
                if (p == c.parts - 1 && c.chunks > 0) {
                    made->chunks = fresh<FilePart::FilePart__chunks>();
                    for (int k = 0; k < c.chunks; ++k) {
                        auto *chunk = fresh<ChunkInfo_t>();
                        chunk->size = 4194304;
                        ASN_SEQUENCE_ADD(&made->chunks->list, chunk);
                    }
                }
                ASN_SEQUENCE_ADD(&rev->parts.list, made);
            }
            ASN_SEQUENCE_ADD(&info.revisions.list, rev);
        }
        // Each case starts from a fresh file block, so nothing from an earlier case can satisfy
        // the checks.
        xtarvo_path *file = plainChild(vault, "big.bin", 9, 0);
        EXPECT_EQ(xtarvo_path_make_file_path(&info, file, directory), c.expected);
        const xtarvo_file_info_t *fi = xtarvo_path_get_fileinfo(file);
        if (c.expected == 0) {
            EXPECT_EQ(fi->revision_count, static_cast<uint64_t>(c.revisions));
            // Revisions are numbered 1 through c.revisions, so the last one equals the count.
            EXPECT_EQ(xtarvo_path_get_last_rev(file), c.revisions);
            // A copy of what fits fits as well.
            xtarvo_path *copy = xtarvo_path_clone(file);
            ASSERT_NE(copy, nullptr);
            // parts[1] is the last part of the second revision, the one that received the 3
            // chunks.
            EXPECT_EQ(xtarvo_path_get_fileinfo(copy)->revisions[1].parts[1].chunk_count, 3u);
            xtarvo_path_free(copy);
        } else {
            // A refused block leaves the file with no revisions, no revision keys and no last
            // revision, not a partly filled record.
            EXPECT_EQ(fi->revision_count, 0u);
            EXPECT_EQ(fi->revisions, nullptr);
            EXPECT_EQ(file->revision_keys, nullptr);
            EXPECT_EQ(xtarvo_path_get_last_rev(file), -1);
        }
        xtarvo_path_free(file);
        ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_FileInfo, &info);
    }
    xtarvo_path_free(vault);
    directory->Release();
}
