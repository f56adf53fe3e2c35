// Paths: creation with and without keys, the full path text, parents,
// clones, equality, release and the serialized and wire forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CodecSpec.h"
#include "keys.h"
#include "paths.h"

extern "C" {
#include "OCTET_STRING.h"
#include "TarvoPath.h"
}

namespace {

struct Name {
    OCTET_STRING_t value{};
    explicit Name(const std::string &text)
    {
        value.buf = reinterpret_cast<uint8_t *>(const_cast<char *>(text.data()));
        value.size = static_cast<int>(text.size());
        keep = text;
        value.buf = reinterpret_cast<uint8_t *>(keep.data());
    }
    std::string keep;
};

// A path block built under `parent` without keys: the names as given.
xtarvo_path *plainChild(const xtarvo_path *parent, const char *name, uint64_t id, int isDir = 1)
{
    xtarvo_path *p = xtarvo_path_alloc();
    if (name) {
        Name n(name);
        EXPECT_EQ(xtarvo_path_create(p, parent, nullptr, &n.value, id, isDir, isDir ? 0 : 1, nullptr), 0);
    } else {
        EXPECT_EQ(xtarvo_path_create(p, parent, nullptr, nullptr, id, isDir, 0, nullptr), 0);
    }
    return p;
}

std::vector<unsigned char> serialize(const xtarvo_path *p, int *rc)
{
    size_t length = 0;
    *rc = xtarvo_path_serialize(p, nullptr, &length);
    if (*rc != 0)
        return {};
    std::vector<unsigned char> out(length);
    *rc = xtarvo_path_serialize(p, out.data(), &length);
    return out;
}

} // namespace

TEST(XtarvoPaths, RootIsStaticAndSerializesAsFourZeroBytes)
{
    xtarvo_path *root = xtarvo_path_root;
    EXPECT_STREQ(xtarvo_path_get_fullpath(root), "/");
    EXPECT_STREQ(xtarvo_path_get_name(root), "/");
    EXPECT_EQ(xtarvo_path_is_root(root), 1);
    EXPECT_EQ(xtarvo_path_is_dir(root), 1);
    EXPECT_EQ(xtarvo_path_get_flags(root), 0x1400u);
    EXPECT_EQ(xtarvo_path_get_parent(root), nullptr);
    EXPECT_EQ(xtarvo_path_clone(root), root);
    xtarvo_path_free(root);   // nothing happens
    xtarvo_path_free(nullptr);
    EXPECT_EQ(xtarvo_path_get_parent(nullptr), nullptr);
    EXPECT_EQ(xtarvo_path_get_ctime(nullptr), -1);
    int rc;
    EXPECT_EQ(serialize(root, &rc), std::vector<unsigned char>(4, 0));
    EXPECT_EQ(rc, 0);
}

TEST(XtarvoPaths, ChildrenCarryNamesFlagsAndParents)
{
    xtarvo_path *vault = plainChild(xtarvo_path_root, "Work", 7);
    xtarvo_path *dir = plainChild(vault, nullptr, 200);
    xtarvo_path *file = plainChild(dir, "notes.txt", 5, 0);
    EXPECT_STREQ(xtarvo_path_get_fullpath(vault), "/Work");
    EXPECT_STREQ(xtarvo_path_get_fullpath(file), "/Work/?/notes.txt");
    EXPECT_STREQ(xtarvo_path_get_name(file), "notes.txt");
    EXPECT_EQ(xtarvo_path_get_flags(vault), 0x1800u);
    EXPECT_EQ(xtarvo_path_get_flags(dir), 0x1000u);
    EXPECT_EQ(xtarvo_path_get_flags(file), 0x2000u);
    EXPECT_EQ(xtarvo_path_is_vault(vault), 1);
    EXPECT_EQ(xtarvo_path_is_file(file), 1);
    EXPECT_EQ(xtarvo_path_get_last_rev(file), -1);
    EXPECT_EQ(xtarvo_path_get_mtime(file), -1);

    EXPECT_EQ(xtarvo_path_get_parent(vault), xtarvo_path_root);
    xtarvo_path *up = xtarvo_path_get_parent(file);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(xtarvo_path_equal(up, dir), 1);
    EXPECT_STREQ(xtarvo_path_get_fullpath(up), "/Work/?");
    EXPECT_EQ(xtarvo_path_get_flags(up), 0x1000u);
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
    CodecSpec::initList();
    CodecSpec *codec = CodecSpec::create(codecBytes, sizeof codecBytes);
    file->file_info.revision_count = 1;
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
        xtarvo_path *p = const_cast<xtarvo_path *>(xtarvo_path_root);
        std::vector<xtarvo_path *> made;
        for (uint64_t id : c.ids) {
            p = plainChild(p, "n", id);
            made.push_back(p);
        }
        int rc;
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
            EXPECT_EQ(xtarvo_path_serialize(p, bytes.data(), &shortLength), -16);
            EXPECT_EQ(shortLength, bytes.size() - 1);
        }
        // The wire form keeps every id whole.
        TarvoPath_t wire{};
        ASSERT_EQ(xtarvo_path_to_asn(&wire, p), 0);
        ASSERT_EQ(static_cast<size_t>(wire.list.count), c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i)
            EXPECT_EQ(static_cast<uint64_t>(*wire.list.array[i]), c.ids[i]);
        xtarvo_path_asn_free(&wire);
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            xtarvo_path_free(*it);
    }
    size_t length = 8;
    EXPECT_EQ(xtarvo_path_serialize(nullptr, nullptr, &length), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_path_serialize(xtarvo_path_root, nullptr, nullptr), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_path_serialize(xtarvo_path_root, nullptr, &length), XTARVO_E_PARAMS);
}

TEST(XtarvoPaths, NamesAreDecryptedWithTheParentsKey)
{
    const unsigned char vaultValue[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const unsigned char dirValue[16] = {0x55};
    SecretKey *vaultKey = new SecretKey(vaultValue, 16);
    SecretKey dirKey(dirValue, 16);
    OCTET_STRING_t encName{}, encDirName{}, wrappedDirKey{};
    ASSERT_EQ(vaultKey->encrypt_data_pc(encName, reinterpret_cast<const unsigned char *>("Vault"), 5), 0);
    ASSERT_EQ(vaultKey->encrypt_data_pc(encDirName, reinterpret_cast<const unsigned char *>("Docs"), 4), 0);
    ASSERT_EQ(dirKey.encrypt_key_pc(vaultKey, wrappedDirKey), 0);

    xtarvo_path *vault = xtarvo_path_alloc();
    ASSERT_EQ(xtarvo_path_create(vault, xtarvo_path_root, vaultKey, &encName, 1, 1, 0, nullptr), 0);
    EXPECT_STREQ(xtarvo_path_get_fullpath(vault), "/Vault");
    xtarvo_path *dir = xtarvo_path_alloc();
    ASSERT_EQ(xtarvo_path_create(dir, vault, vaultKey, &encDirName, 2, 1, 0, &wrappedDirKey), 0);
    EXPECT_STREQ(xtarvo_path_get_fullpath(dir), "/Vault/Docs");
    ASSERT_NE(dir->keys[1], nullptr);
    EXPECT_EQ(std::memcmp(dir->keys[1]->data(), dirValue, 16), 0);
    EXPECT_EQ(dir->keys[0], vaultKey);

    // A name that does not decrypt (not whole blocks) fails the creation,
    // which releases the half-made block itself.
    xtarvo_path *bad = xtarvo_path_alloc();
    OCTET_STRING_t ragged = encDirName;
    ragged.size = 15;
    EXPECT_EQ(xtarvo_path_create(bad, vault, vaultKey, &ragged, 3, 1, 0, nullptr), -23);

    xtarvo_path_free(dir);
    xtarvo_path_free(vault);
    EXPECT_EQ(vaultKey->refs(), 1);
    vaultKey->Release();
    for (OCTET_STRING_t *o : {&encName, &encDirName, &wrappedDirKey})
        free(o->buf);
}
