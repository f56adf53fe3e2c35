// Directories, names, files and revisions against the simulated server and
// key: every name travels encrypted, every key wrapped, and what a listing
// or a refreshed file shows comes back decrypted.
#include "storage_user_rig.h"

#include <algorithm>
#include <string_view>

using namespace rig;

namespace {

// Copies each entry's name into its own string in listing order; the entries are not freed here,
// which the caller does afterwards.
std::vector<std::string> namesOf(xtarvo_dir_result_t *r)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < r->entry_count; ++i)
        names.push_back(xtarvo_path_get_name(r->entries[i]));
    return names;
}

// Lists a directory: the entries' names and the listed directory's flags.
struct Listing {
    std::vector<std::string> names;
    // One value per listed entry, in the same order as names.
    std::vector<uint64_t> flags;
    uint64_t dirFlags = 0;
    // The listing call's result code, kept whether or not it succeeded.
    int code = 0;
};

class XtarvoDirectories : public AliceRig {
protected:
    // Takes the first vault only when the base setup had no fatal failure, since otherwise the
    // vault list may be empty.
    void SetUp() override
    {
        AliceRig::SetUp();
        if (!HasFatalFailure())
            vault = vaults[0];
    }

    // Runs one listdir; the second callback reads the finished session's result, copies names and
    // flags, and frees every entry and the listed directory's path.
    Listing list(xtarvo_path *dir)
    {
        Listing out;
        Call c = once([dir](xtarvo_session **s) { return xtarvo_listdir(s, nullptr, dir); },
                      [&](xtarvo_session *s) {
                          auto *r = static_cast<xtarvo_dir_result_t *>(s->result);
                          out.names = namesOf(r);
                          for (size_t i = 0; i < r->entry_count; ++i) {
                              out.flags.push_back(xtarvo_path_get_flags(r->entries[i]));
                              // Freed only after namesOf has copied the name into a std::string,
                              // so nothing below still points into the entry.
                              xtarvo_path_free(r->entries[i]);
                          }
                          out.dirFlags = xtarvo_path_get_flags(r->dir);
                          xtarvo_path_free(r->dir);
                      });
        out.code = c.code;
        EXPECT_EQ(c.code, XTARVO_OK_LISTDIR) << c.text;
        return out;
    }

    // Borrowed from the rig's vault list; the tests never free it.
    xtarvo_path *vault = nullptr;
};

}  // namespace

TEST_F(XtarvoDirectories, MakeListAndRenameDirectoriesWithTheirNamesEncrypted)
{
    // Only the requests made after this point are compared below.
    const size_t before = requestKinds().size();
    xtarvo_path *docs = mkdir(vault, "Docs");
    ASSERT_NE(docs, nullptr);
    EXPECT_STREQ(xtarvo_path_get_fullpath(docs), "/Projects/Docs");
    // The vault's path holds no key: it is fetched first, then the mkdir.
    auto kinds = requestKinds();
    EXPECT_EQ(std::vector<int>(kinds.begin() + static_cast<long>(before), kinds.end()),
              (std::vector<int>{RequestTarvoV3_PR_getdir, RequestTarvoV3_PR_mkdir}));
    // The server keeps the name encrypted.
    auto nodes = directory->nodes();
    // Node 11 is the vault, the id getvault reports in a later test; Docs is its only child on the
    // server.
    ASSERT_EQ(nodes[11].children.size(), 1u);
    const auto &stored = nodes[11].children[0].encname;
    const std::string_view docsName = "Docs";
    // std::search returns the end iterator when the plain bytes "Docs" occur nowhere inside the
    // stored name.
    EXPECT_EQ(std::search(stored.begin(), stored.end(), docsName.begin(), docsName.end()), stored.end());

    // A directory made below carries its key: no key request this time.
    const size_t mid = requestKinds().size();
    xtarvo_path *sub = mkdir(docs, "Sub");
    ASSERT_NE(sub, nullptr);
    kinds = requestKinds();
    EXPECT_EQ(std::vector<int>(kinds.begin() + static_cast<long>(mid), kinds.end()),
              (std::vector<int>{RequestTarvoV3_PR_mkdir}));

    Listing top = list(vault);
    EXPECT_EQ(top.names, (std::vector<std::string>{"Docs"}));
    // Owned, not shared.
    EXPECT_EQ(top.dirFlags & (XTARVO_PATH_SHARED | XTARVO_PATH_NOT_OWNED), 0u);

    xtarvo_path *renamed = nullptr;
    // takePath stores the path the finished rename returns in renamed.
    Call c = once([&](xtarvo_session **s) { return xtarvo_rename(s, nullptr, sub, "Archive"); }, takePath(renamed));
    ASSERT_EQ(c.code, XTARVO_OK_RENAME) << c.text;
    EXPECT_STREQ(xtarvo_path_get_fullpath(renamed), "/Projects/Docs/Archive");
    EXPECT_EQ(list(docs).names, (std::vector<std::string>{"Archive"}));

    // A name that would split or climb a path never goes out.
    const char *badNames[] = {"a/b", "..", "."};
    for (const char *bad : badNames) {
        // A non-null placeholder: a refused call must reset the session pointer to null, which
        // shows no session was started.
        xtarvo_session *s = reinterpret_cast<xtarvo_session *>(0x1);
        EXPECT_EQ(xtarvo_mkdir(&s, nullptr, docs, bad), XTARVO_E_PARAMS) << bad;
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(xtarvo_rename(&s, nullptr, renamed, bad), XTARVO_E_PARAMS) << bad;
    }
    xtarvo_session *s = nullptr;
    // The root takes neither a mkdir nor a rename, and listdir refuses a null path, all before any
    // request.
    EXPECT_EQ(xtarvo_mkdir(&s, nullptr, xtarvo_path_root, "Top"), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_rename(&s, nullptr, xtarvo_path_root, "Top"), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_listdir(&s, nullptr, nullptr), XTARVO_E_PARAMS);

    xtarvo_path_free(renamed);
    xtarvo_path_free(sub);
    xtarvo_path_free(docs);
}

TEST_F(XtarvoDirectories, RenamesAVaultThroughATicketWithANewVaultKey)
{
    // The vault's key before the rename, kept to show the rename gives it a new one.
    const auto oldKey = login->vaults(kAlice)[0].key;
    xtarvo_path *renamed = nullptr;
    Call c = once([&](xtarvo_session **s) { return xtarvo_rename(s, nullptr, vault, "Clients"); }, takePath(renamed));
    ASSERT_EQ(c.code, XTARVO_OK_RENAME) << c.text;
    EXPECT_STREQ(xtarvo_path_get_name(renamed), "Clients");
    xtarvo_path_free(renamed);
    auto kinds = requestKinds();
    // A vault's rename goes out as its own request kind, not as a plain rename.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), RequestTarvoV3_PR_renamevault), kinds.end());
    // The vault got a key of its own again, and its name under that key:
    // the root listing decrypts it.
    EXPECT_NE(login->vaults(kAlice)[0].key, oldKey);
    // The root listing decrypts the vault name under the new key, so the rename and the key change
    // arrived together.
    Listing root = list(xtarvo_path_root);
    EXPECT_EQ(root.names, (std::vector<std::string>{"Clients"}));
}

TEST_F(XtarvoDirectories, FilesGetRevisionsThatAreFinishedCancelledAndRemoved)
{
    xtarvo_path *docs = mkdir(vault, "Docs");
    ASSERT_NE(docs, nullptr);
    xtarvo_path *file = nullptr;
    Call c =
        once([&](xtarvo_session **s) { return xtarvo_create_file(s, nullptr, docs, "notes.txt"); }, takePath(file));
    ASSERT_EQ(c.code, XTARVO_OK_CREATE_FILE) << c.text;
    EXPECT_TRUE(xtarvo_path_is_file(file));
    EXPECT_STREQ(xtarvo_path_get_fullpath(file), "/Projects/Docs/notes.txt");

    // Returns the path that carries the new revision, or null when the call failed; EXPECT does
    // not stop the test.
    auto newRevision = [&](xtarvo_path *f) {
        xtarvo_path *withRevision = nullptr;
        Call r = once([f](xtarvo_session **s) { return xtarvo_new_revision(s, nullptr, f); }, takePath(withRevision));
        EXPECT_EQ(r.code, XTARVO_OK_NEW_REVISION) << r.text;
        return withRevision;
    };
    // The simulated server hands the next revision these two storage and location parts and these
    // codec bytes.
    directory->setRevisionParts({{"stfe", "loc-1"}, {"azure", "container-2"}}, {0x30, 0x03, 0x80, 0x01, 0x00});
    xtarvo_path *first = newRevision(file);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(xtarvo_path_get_last_rev(first), 1);
    const xtarvo_file_info_t *info = xtarvo_path_get_fileinfo(first);
    ASSERT_EQ(info->revision_count, 1u);
    ASSERT_EQ(info->revisions[0].part_count, 2u);
    EXPECT_STREQ(info->revisions[0].parts[1].storage, "azure");
    EXPECT_STREQ(info->revisions[0].parts[1].location, "container-2");
    EXPECT_NE(info->revisions[0].codec, nullptr);
    EXPECT_EQ(info->revisions[0].author_size, 2u);

    // Finishes revision 1 with a size of 123456, which the server keeps encrypted until a refresh
    // decrypts it.
    c = once([&](xtarvo_session **s) { return xtarvo_finish_revision(s, nullptr, first, 1, 123456); });
    EXPECT_EQ(c.code, XTARVO_OK_FINISH_REVISION) << c.text;

    // A refreshed file shows the revision with its size decrypted.
    xtarvo_path *fresh = nullptr;
    c = once([&](xtarvo_session **s) { return xtarvo_getfile(s, nullptr, first); }, takePath(fresh));
    ASSERT_EQ(c.code, XTARVO_OK_GETFILE) << c.text;
    EXPECT_STREQ(xtarvo_path_get_name(fresh), "notes.txt");
    info = xtarvo_path_get_fileinfo(fresh);
    ASSERT_EQ(info->revision_count, 1u);
    EXPECT_EQ(info->revisions[0].size, 123456u);

    // A second revision is cancelled, a third finished; then the first and
    // third are removed.
    xtarvo_path *second = newRevision(fresh);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(xtarvo_path_get_last_rev(second), 2);
    c = once([&](xtarvo_session **s) { return xtarvo_cancel_revision(s, nullptr, second, 2); });
    EXPECT_EQ(c.code, XTARVO_OK_CANCEL_REVISION) << c.text;
    // Numbering goes on after the cancelled revision 2, so this one is 3.
    xtarvo_path *third = newRevision(fresh);
    EXPECT_EQ(xtarvo_path_get_last_rev(third), 3);
    c = once([&](xtarvo_session **s) { return xtarvo_finish_revision(s, nullptr, third, 3, 7); });
    EXPECT_EQ(c.code, XTARVO_OK_FINISH_REVISION) << c.text;
    // Gathers the revision numbers held by every file node on the server, skipping directories.
    auto revisionsStored = [&] {
        std::vector<long> numbers;
        for (const auto &[id, node] : directory->nodes())
            if (!node.dir)
                for (const auto &r : node.revisions)
                    numbers.push_back(r.number);
        return numbers;
    };
    // The cancelled revision 2 is gone from the server; 1 and 3 remain.
    EXPECT_EQ(revisionsStored(), (std::vector<long>{1, 3}));
    // An empty list removes nothing and still succeeds.
    c = once([&](xtarvo_session **s) { return xtarvo_remove_revisions(s, nullptr, third, 0, nullptr); });
    EXPECT_EQ(c.code, XTARVO_OK_REMOVE_REVISIONS) << c.text;
    const int both[] = {1, 3};
    // Removes both remaining revisions by number in one call.
    c = once([&](xtarvo_session **s) { return xtarvo_remove_revisions(s, nullptr, third, 2, both); });
    EXPECT_EQ(c.code, XTARVO_OK_REMOVE_REVISIONS) << c.text;
    EXPECT_TRUE(revisionsStored().empty());

    // A revision the server does not know is its error, not a success.
    c = once([&](xtarvo_session **s) { return xtarvo_cancel_revision(s, nullptr, third, 9); });
    // Any negative code is accepted here; the test does not pin which error.
    EXPECT_LT(c.code, 0);

    // The listing shows the file under its name.
    EXPECT_EQ(list(docs).names, (std::vector<std::string>{"notes.txt"}));

    for (xtarvo_path *p : {first, fresh, second, third})
        xtarvo_path_free(p);
    xtarvo_path_free(file);
    xtarvo_path_free(docs);
}

TEST_F(XtarvoDirectories, RefusesBadArgumentsAtOnceWithoutAnyRequest)
{
    xtarvo_path *docs = mkdir(vault, "Docs");
    ASSERT_NE(docs, nullptr);
    xtarvo_path *file = nullptr;
    Call c = once([&](xtarvo_session **s) { return xtarvo_create_file(s, nullptr, docs, "big.bin"); }, takePath(file));
    ASSERT_EQ(c.code, XTARVO_OK_CREATE_FILE) << c.text;
    // Counted before the refused cases, so the final check shows they sent nothing.
    const size_t before = server->requests().size();

    struct Case {
        const char *what;
        std::function<int(xtarvo_session **)> start;
    };
    const int one[] = {1};
    const std::vector<Case> cases = {
        // The stored size has 32 bits: 4 GiB and more cannot be recorded.
        {"finish 4 GiB", [&](xtarvo_session **s) { return xtarvo_finish_revision(s, nullptr, file, 1, 1ul << 32); }},
        {"finish 5 GiB", [&](xtarvo_session **s) { return xtarvo_finish_revision(s, nullptr, file, 1, 5ul << 30); }},
        {"file at root", [&](xtarvo_session **s) { return xtarvo_create_file(s, nullptr, xtarvo_path_root, "x"); }},
        {"file named ..", [&](xtarvo_session **s) { return xtarvo_create_file(s, nullptr, docs, ".."); }},
        {"revision of a directory", [&](xtarvo_session **s) { return xtarvo_new_revision(s, nullptr, docs); }},
        {"finish on a directory", [&](xtarvo_session **s) { return xtarvo_finish_revision(s, nullptr, docs, 1, 1); }},
        {"cancel on a directory", [&](xtarvo_session **s) { return xtarvo_cancel_revision(s, nullptr, docs, 1); }},
        {"remove on a directory",
         [&](xtarvo_session **s) { return xtarvo_remove_revisions(s, nullptr, docs, 1, one); }},
        {"getfile of a directory", [&](xtarvo_session **s) { return xtarvo_getfile(s, nullptr, docs); }},
        {"getvault of a directory", [&](xtarvo_session **s) { return xtarvo_getvault(s, nullptr, docs); }},
        {"getvault of the root", [&](xtarvo_session **s) { return xtarvo_getvault(s, nullptr, xtarvo_path_root); }},
    };
    // Each case must return XTARVO_E_PARAMS and leave the session pointer null.
    for (const Case &k : cases) {
        xtarvo_session *s = reinterpret_cast<xtarvo_session *>(0x1);
        EXPECT_EQ(k.start(&s), XTARVO_E_PARAMS) << k.what;
        EXPECT_EQ(s, nullptr) << k.what;
    }
    // Just under 4 GiB is still carried.
    xtarvo_path *revised = nullptr;
    c = once([&](xtarvo_session **s) { return xtarvo_new_revision(s, nullptr, file); }, takePath(revised));
    ASSERT_EQ(c.code, XTARVO_OK_NEW_REVISION) << c.text;
    // 0xFFFFFFFF is 4294967295, the largest size that fits in 32 bits, so it is accepted and comes
    // back unchanged.
    c = once([&](xtarvo_session **s) { return xtarvo_finish_revision(s, nullptr, revised, 1, 0xFFFFFFFFul); });
    EXPECT_EQ(c.code, XTARVO_OK_FINISH_REVISION) << c.text;
    xtarvo_path *fresh = nullptr;
    c = once([&](xtarvo_session **s) { return xtarvo_getfile(s, nullptr, revised); }, takePath(fresh));
    ASSERT_EQ(c.code, XTARVO_OK_GETFILE) << c.text;
    EXPECT_EQ(xtarvo_path_get_fileinfo(fresh)->revisions[0].size, 0xFFFFFFFFu);
    // Three requests: the new revision, the finish and the getfile; none of the refused cases
    // reached the server.
    EXPECT_EQ(server->requests().size(), before + 3);

    // Logged out, every operation is refused with -1.
    xtarvo_path_free(fresh);
    xtarvo_path_free(revised);
    logOut();
    xtarvo_session *s = nullptr;
    // After logOut the calls fail on state before looking at their arguments.
    EXPECT_EQ(xtarvo_listdir(&s, nullptr, docs), XTARVO_E_STATE);
    EXPECT_EQ(xtarvo_mkdir(&s, nullptr, docs, "x"), XTARVO_E_STATE);
    EXPECT_EQ(xtarvo_create_file(&s, nullptr, docs, "x"), XTARVO_E_STATE);
    EXPECT_EQ(xtarvo_getfile(&s, nullptr, file), XTARVO_E_STATE);
    // Paths made before the logout can still be freed after it.
    xtarvo_path_free(file);
    xtarvo_path_free(docs);
}

TEST_F(XtarvoDirectories, VaultInformationMarksPartsNotInUse)
{
    // Frozen, and the values name only the second allowed part (and one
    // the type does not allow, which is not reported).
    directory->setVaultParts({{"stfe", "loc-1", 1000}, {"azure", "box", 2000}},
                             {{"azure", "box", 300}, {"azure", "elsewhere", 5}}, true);
    uint64_t used[2] = {0, 0}, limits[2] = {0, 0}, flags = 0;
    std::vector<std::string> storages;
    long id = 0;
    Call c = once([&](xtarvo_session **s) { return xtarvo_getvault(s, nullptr, vault); },
                  [&](xtarvo_session *s) {
                      auto *r = static_cast<xtarvo_vault_result_t *>(s->result);
                      ASSERT_EQ(r->part_count, 2u);
                      for (size_t i = 0; i < 2; ++i) {
                          used[i] = r->used[i];
                          limits[i] = r->limits[i];
                          storages.push_back(r->storages[i]);
                      }
                      id = r->id;
                      flags = r->flags;
                  });
    ASSERT_EQ(c.code, XTARVO_OK_GETVAULT) << c.text;
    EXPECT_EQ(id, 11);
    EXPECT_EQ(storages, (std::vector<std::string>{"stfe", "azure"}));
    EXPECT_EQ(limits[0], 1000u);
    EXPECT_EQ(limits[1], 2000u);
    // No used value names the first part, so it is reported as all ones, ~0ull, marking it not in
    // use.
    EXPECT_EQ(used[0], ~0ull);
    EXPECT_EQ(used[1], 300u);
    // A frozen vault reports exactly this flag value.
    EXPECT_EQ(flags, 0x40000u);
    // Not frozen: no flag.
    directory->setVaultParts({{"stfe", "loc-1", 1000}}, {{"stfe", "loc-1", 1000}});
    c = once([&](xtarvo_session **s) { return xtarvo_getvault(s, nullptr, vault); },
             [&](xtarvo_session *s) {
                 auto *r = static_cast<xtarvo_vault_result_t *>(s->result);
                 flags = r->flags;
                 used[0] = r->used[0];
             });
    ASSERT_EQ(c.code, XTARVO_OK_GETVAULT) << c.text;
    EXPECT_EQ(flags, 0u);
    // With a used value given for its one part, the part reports that value instead of all ones.
    EXPECT_EQ(used[0], 1000u);
}

TEST_F(XtarvoDirectories, MovesRemovesAndRestoresPaths)
{
    xtarvo_path *docs = mkdir(vault, "Docs");
    xtarvo_path *archive = mkdir(vault, "Archive");
    ASSERT_NE(docs, nullptr);
    ASSERT_NE(archive, nullptr);
    xtarvo_path *file = nullptr;
    Call c = once([&](xtarvo_session **s) { return xtarvo_create_file(s, nullptr, docs, "a.txt"); }, takePath(file));
    ASSERT_EQ(c.code, XTARVO_OK_CREATE_FILE) << c.text;
    xtarvo_path *revised = nullptr;
    c = once([&](xtarvo_session **s) { return xtarvo_new_revision(s, nullptr, file); }, takePath(revised));
    ASSERT_EQ(c.code, XTARVO_OK_NEW_REVISION) << c.text;
    c = once([&](xtarvo_session **s) { return xtarvo_finish_revision(s, nullptr, revised, 1, 99); });
    ASSERT_EQ(c.code, XTARVO_OK_FINISH_REVISION) << c.text;
    // ids[2] is the file's node on the server; its first revision's stored key is kept to compare
    // after the move.
    const auto keyBefore = directory->nodes()[static_cast<long>(revised->ids[2])].revisions[0].key;
    xtarvo_path *listed = nullptr;
    c = once([&](xtarvo_session **s) { return xtarvo_getfile(s, nullptr, revised); }, takePath(listed));
    ASSERT_EQ(c.code, XTARVO_OK_GETFILE) << c.text;

    // A file moves with its revision keys and sizes wrapped again under
    // the target.
    xtarvo_path *movedFile = nullptr;
    c = once([&](xtarvo_session **s) { return xtarvo_move(s, nullptr, listed, archive); }, takePath(movedFile));
    ASSERT_EQ(c.code, XTARVO_OK_MOVE) << c.text;
    EXPECT_STREQ(xtarvo_path_get_fullpath(movedFile), "/Projects/Archive/a.txt");
    // The move keeps the path's flags unchanged.
    EXPECT_EQ(xtarvo_path_get_flags(movedFile), xtarvo_path_get_flags(listed));
    EXPECT_EQ(xtarvo_path_get_fileinfo(movedFile)->revision_count, 1u);
    // The stored revision key changed, since the move wrapped it again under the target directory.
    EXPECT_NE(directory->nodes()[static_cast<long>(revised->ids[2])].revisions[0].key, keyBefore);
    // The server's copy opens with the target's key: the revision key and
    // the name decrypt there.
    xtarvo_path *fresh = nullptr;
    c = once([&](xtarvo_session **s) { return xtarvo_getfile(s, nullptr, movedFile); }, takePath(fresh));
    ASSERT_EQ(c.code, XTARVO_OK_GETFILE) << c.text;
    EXPECT_STREQ(xtarvo_path_get_name(fresh), "a.txt");
    // The size 99 still decrypts after the move, so it was wrapped again too.
    EXPECT_EQ(xtarvo_path_get_fileinfo(fresh)->revisions[0].size, 99u);

    // A directory moves with its own key wrapped under the target's.
    xtarvo_path *movedDir = nullptr;
    c = once([&](xtarvo_session **s) { return xtarvo_move(s, nullptr, docs, archive); }, takePath(movedDir));
    ASSERT_EQ(c.code, XTARVO_OK_MOVE) << c.text;
    EXPECT_STREQ(xtarvo_path_get_fullpath(movedDir), "/Projects/Archive/Docs");
    // Archive now holds the moved file and the moved directory; the vault holds only Archive.
    EXPECT_EQ(list(archive).names, (std::vector<std::string>{"a.txt", "Docs"}));
    EXPECT_TRUE(list(vault).names == std::vector<std::string>{"Archive"});

    // Serialized paths come back whole: names, keys, revisions and times.
    auto restore = [&](xtarvo_path *p, xtarvo_path *&out) {
        size_t length = 0;
        EXPECT_EQ(xtarvo_path_serialize(p, nullptr, &length), 0);
        std::vector<unsigned char> bytes(length);
        EXPECT_EQ(xtarvo_path_serialize(p, bytes.data(), &length), 0);
        return once([&](xtarvo_session **s) { return xtarvo_path_deserialize(s, nullptr, bytes.data(), length); },
                    takePath(out));
    };
    xtarvo_path *restoredFile = nullptr;
    c = restore(fresh, restoredFile);
    ASSERT_EQ(c.code, XTARVO_OK_DESERIALIZE) << c.text;
    EXPECT_STREQ(xtarvo_path_get_fullpath(restoredFile), "/Projects/Archive/a.txt");
    EXPECT_EQ(xtarvo_path_is_dir(restoredFile), 0);
    EXPECT_EQ(xtarvo_path_get_last_rev(restoredFile), 1);
    ASSERT_EQ(xtarvo_path_get_fileinfo(restoredFile)->revision_count, 1u);
    EXPECT_EQ(xtarvo_path_get_fileinfo(restoredFile)->revisions[0].size, 99u);
    // The restored file's first part reports approved_chunk as -1.
    EXPECT_EQ(xtarvo_path_get_fileinfo(restoredFile)->revisions[0].parts[0].approved_chunk, -1);
    xtarvo_path *restoredDir = nullptr;
    c = restore(movedDir, restoredDir);
    ASSERT_EQ(c.code, XTARVO_OK_DESERIALIZE) << c.text;
    EXPECT_STREQ(xtarvo_path_get_fullpath(restoredDir), "/Projects/Archive/Docs");
    // is_dir returns the flag bit itself, 0x1000, not 1, so the test compares the exact value.
    EXPECT_EQ(xtarvo_path_is_dir(restoredDir), 0x1000);
    // The restored directory carries its key: a directory made in it needs
    // no key request.
    const size_t before = requestKinds().size();
    // Only a mkdir follows, so the restored directory kept its key and none had to be fetched.
    xtarvo_path *inside = mkdir(restoredDir, "Inner");
    auto kinds = requestKinds();
    EXPECT_EQ(std::vector<int>(kinds.begin() + static_cast<long>(before), kinds.end()),
              (std::vector<int>{RequestTarvoV3_PR_mkdir}));
    // Non-null placeholder, so the check shows the deserialize wrote a new path into it.
    xtarvo_path *root = reinterpret_cast<xtarvo_path *>(0x1);
    const uint32_t zero = 0;
    // A buffer of 4 bytes holding only a zero count deserializes to the root path.
    c = once([&](xtarvo_session **s) { return xtarvo_path_deserialize(s, nullptr, &zero, 4); }, takePath(root));
    EXPECT_EQ(c.code, XTARVO_OK_DESERIALIZE);
    EXPECT_TRUE(xtarvo_path_is_root(root));

    // Removal: a directory with entries only recursively.
    c = once([&](xtarvo_session **s) { return xtarvo_remove(s, nullptr, movedDir, 0); });
    EXPECT_LT(c.code, 0);
    c = once([&](xtarvo_session **s) { return xtarvo_remove(s, nullptr, movedDir, 1); });
    EXPECT_EQ(c.code, XTARVO_OK_REMOVE) << c.text;
    c = once([&](xtarvo_session **s) { return xtarvo_remove(s, nullptr, movedFile, 0); });
    EXPECT_EQ(c.code, XTARVO_OK_REMOVE) << c.text;
    EXPECT_TRUE(list(archive).names.empty());

    // Refused at once.
    const uint32_t badCount[2] = {2, 7};
    struct Case {
        const char *what;
        std::function<int(xtarvo_session **)> start;
    };
    // Vaults and the root can be neither moved nor removed, and the root is no move target.
    const std::vector<Case> cases = {
        {"move a vault", [&](xtarvo_session **s) { return xtarvo_move(s, nullptr, vault, archive); }},
        {"move to the root", [&](xtarvo_session **s) { return xtarvo_move(s, nullptr, archive, xtarvo_path_root); }},
        {"remove a vault", [&](xtarvo_session **s) { return xtarvo_remove(s, nullptr, vault, 1); }},
        {"remove the root", [&](xtarvo_session **s) { return xtarvo_remove(s, nullptr, xtarvo_path_root, 1); }},
        {"7 bytes", [&](xtarvo_session **s) { return xtarvo_path_deserialize(s, nullptr, badCount, 7); }},
        {"count 2 in 8 bytes", [&](xtarvo_session **s) { return xtarvo_path_deserialize(s, nullptr, badCount, 8); }},
        {"no buffer", [&](xtarvo_session **s) { return xtarvo_path_deserialize(s, nullptr, nullptr, 4); }},
    };
    for (const Case &k : cases) {
        xtarvo_session *s = reinterpret_cast<xtarvo_session *>(0x1);
        EXPECT_EQ(k.start(&s), XTARVO_E_PARAMS) << k.what;
        EXPECT_EQ(s, nullptr) << k.what;
    }

    for (xtarvo_path *p :
         {listed, docs, archive, file, revised, movedFile, fresh, movedDir, restoredFile, restoredDir, inside})
        xtarvo_path_free(p);
}

TEST_F(XtarvoDirectories, RootListingCleansUpAVaultWithoutKeyAndNamesABrokenOne)
{
    // Since the login the vault lost its key, and a second one came whose
    // key was wrapped under other material.
    const std::string plain = "Old";
    // Vault 11 now holds its name in plain bytes and a 15-byte key in place of a wrapped one.
    ASSERT_TRUE(login->updateVault(kAlice, 11, xtarvod::Octets(plain.begin(), plain.end()), xtarvod::Octets(15, 0)));
    // rig::asked is read under askedLock; its size is kept to show the listing opens no second
    // dialog.
    const size_t asked = [] {
        std::lock_guard<std::mutex> guard(askedLock);
        return rig::asked.size();
    }();
    Listing root = list(xtarvo_path_root);
    EXPECT_EQ(root.names, (std::vector<std::string>{"Old"}));
    ASSERT_EQ(root.flags.size(), 1u);
    // After the clean-up the vault is listed as available.
    EXPECT_EQ(root.flags[0] & XTARVO_PATH_NOT_AVAILABLE, 0u);
    // The clean-up gave it a wrapped key and its name under that key, with
    // the ticket still valid (no second dialog).
    auto stored = login->vaults(kAlice);
    ASSERT_EQ(stored.size(), 1u);
    // The clean-up stored a 48-byte wrapped key and a name that no longer matches the plain bytes.
    EXPECT_EQ(stored[0].key.size(), 48u);
    EXPECT_NE(stored[0].encname, xtarvod::Octets(plain.begin(), plain.end()));
    {
        std::lock_guard<std::mutex> guard(askedLock);
        EXPECT_EQ(rig::asked.size(), asked);
    }

    const unsigned char other1[16] = {1}, other2[24] = {2};
    SecretKey *foreignKey = nullptr;
    // A fresh key is wrapped under other material, set just before and reset right after, so later
    // calls use the usual material again.
    ASSERT_EQ(SecretKey::create_key(&foreignKey), 0);
    ASSERT_EQ(xtarvo_set_wrapping_keys(other1, 16, other2, 24), 0);
    OCTET_STRING_t foreign{};
    EXPECT_EQ(foreignKey->encrypt_key(foreign), 0);
    xtarvo_reset_token_key_material();
    foreignKey->Release();
    // The vault now holds a key that the usual material cannot unwrap, with a 16-byte name.
    ASSERT_TRUE(login->updateVault(kAlice, 11, xtarvod::Octets(16, 0x33), bytesOf(foreign)));
    // The test frees the buffer encrypt_key filled once its bytes are handed to updateVault.
    free(foreign.buf);
    root = list(xtarvo_path_root);
    // A vault whose key cannot be unwrapped is listed under this fixed name instead of its own.
    EXPECT_EQ(root.names, (std::vector<std::string>{"Broken Cabinet"}));
    ASSERT_EQ(root.flags.size(), 1u);
    // All three flag bits of 0x11800 must be set on the broken vault's entry.
    EXPECT_EQ(root.flags[0] & 0x11800u, 0x11800u);
}
