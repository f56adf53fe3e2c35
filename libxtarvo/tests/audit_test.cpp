// The audit trail against the simulated server: histories that come in
// several replies reach the callback chunk by chunk, and the directory
// reader decrypts the names of the objects with the key chain each entry
// carries.
#include "storage_user_rig.h"

#include <ctime>

using namespace rig;

namespace {

// Exercises the directory, group and user audit reads against the simulated server through the
// rig's run helper, which starts a call and gathers every completion the library reports. dirAudit
// turns each completion of a directory read into a Chunk, so the tests can count replies and check
// entries after run returns. The first test adds two hand-made records to the server, sets the
// history chunk size and checks that entries arrive in order over several completions, with only
// the last one finished. It also checks that names are decrypted or reported as "(none)", and that
// bad arguments fail at once with XTARVO_E_PARAMS. The second test reads a group's trail, the
// user's own trail in chunks of one, and an empty directory history.
struct Chunk {
    int code = 0;
    bool finished = false;
    std::vector<std::string> operations;
    std::vector<std::string> names;  // "(none)" for a NULL name
    std::vector<int> results;
    std::vector<int> files;
};

class XtarvoAudit : public AliceRig {
protected:
    // Passes from and to through unchanged; the default 0, 0 returns the whole history, so a to of
    // 0 leaves the upper end open.
    std::vector<Chunk> dirAudit(xtarvo_path *dir, long from = 0, long to = 0)
    {
        std::vector<Chunk> chunks;
        auto all = run([&](xtarvo_session **s) { return xtarvo_get_dir_audit(s, nullptr, dir, from, to); },
                       [&](xtarvo_session *s) {
                           // Fields are copied into the Chunk inside the callback so that every
                           // check can run after run has returned.
                           auto *r = static_cast<xtarvo_dir_audit_result_t *>(s->result);
                           Chunk c;
                           c.code = s->code;
                           c.finished = s->finished != 0;
                           for (size_t i = 0; i < r->count; ++i) {
                               c.operations.push_back(r->entries[i].operation);
                               // A NULL target name cannot go into a std::string, so it is
                               // recorded as "(none)" for the comparisons below.
                               c.names.push_back(r->entries[i].target_name ? r->entries[i].target_name : "(none)");
                               c.results.push_back(r->entries[i].result);
                               c.files.push_back(r->entries[i].is_file);
                           }
                           chunks.push_back(c);
                       });
        // Each completion that run reports must have reached this callback, one Chunk per reply.
        EXPECT_EQ(all.size(), chunks.size());
        return chunks;
    }
};

}  // namespace

TEST_F(XtarvoAudit, DirectoryHistoryInChunksWithNamesDecrypted)
{
    xtarvo_path *docs = mkdir(vaults[0], "Docs");
    ASSERT_NE(docs, nullptr);
    xtarvo_path *a = mkdir(docs, "A");
    xtarvo_path *file = nullptr;
    Call c = once([&](xtarvo_session **s) { return xtarvo_create_file(s, nullptr, docs, "b.txt"); }, takePath(file));
    ASSERT_EQ(c.code, XTARVO_OK_CREATE_FILE) << c.text;
    xtarvo_path *renamed = nullptr;
    c = once([&](xtarvo_session **s) { return xtarvo_rename(s, nullptr, a, "C"); }, takePath(renamed));
    ASSERT_EQ(c.code, XTARVO_OK_RENAME) << c.text;

    // Lines the server may hold too: one without keys, one whose chain does
    // not resolve, and results outside the three known ones.
    const long docsId = static_cast<long>(docs->ids[1]);
    // Time 1 puts both records inside the early range 0 to 5, while the records made above carry
    // the current time.
    xtarvod::AuditRecord noKeys;
    noKeys.time = 1;
    noKeys.operation = "share";
    noKeys.dir = docsId;
    noKeys.withKeys = false;
    noKeys.result = 3;  // internalerror
    directory->addAudit(noKeys);
    // Copies noKeys so that it shares its time and directory, then gives it a key chain that
    // cannot be resolved, so its name cannot be decrypted.
    xtarvod::AuditRecord brokenChain = noKeys;
    brokenChain.operation = "odd";
    brokenChain.withKeys = true;
    brokenChain.keys = {xtarvod::Octets(48, 0x5A)};
    brokenChain.encname = xtarvod::Octets(16, 0x11);
    // A result outside the known ones, which the reader reports as 3.
    brokenChain.result = 9;
    directory->addAudit(brokenChain);

    // Five entries in chunks of two arrive as 2, 2 and 1, hence three completions with only the
    // third one finished.
    directory->setHistoryChunk(2);
    auto chunks = dirAudit(docs);
    ASSERT_EQ(chunks.size(), 3u);
    std::vector<std::string> operations, names;
    std::vector<int> results, files;
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].code, XTARVO_OK_DIR_AUDIT);
        EXPECT_EQ(chunks[i].finished, i == 2) << i;
        operations.insert(operations.end(), chunks[i].operations.begin(), chunks[i].operations.end());
        names.insert(names.end(), chunks[i].names.begin(), chunks[i].names.end());
        results.insert(results.end(), chunks[i].results.begin(), chunks[i].results.end());
        files.insert(files.end(), chunks[i].files.begin(), chunks[i].files.end());
    }
    // The records made through the library come first, then the two added ones in the order they
    // were added.
    EXPECT_EQ(operations, (std::vector<std::string>{"mkdir", "create", "rename", "share", "odd"}));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b.txt", "C", "(none)", "(none)"}));
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 3, 3}));
    // Only b.txt is a file; the mkdir and rename entries and the two added records all report 0.
    EXPECT_EQ(files, (std::vector<int>{0, 1, 0, 0, 0}));

    // A vault is a directory too; the range goes to the server (nothing
    // from after now).
    directory->setHistoryChunk(0);
    auto vaultChunks = dirAudit(vaults[0]);
    ASSERT_EQ(vaultChunks.size(), 1u);
    // The vault's history holds only the creation of Docs; what happened inside Docs belongs to
    // Docs's own trail.
    EXPECT_EQ(vaultChunks[0].names, (std::vector<std::string>{"Docs"}));
    // A range starting an hour ahead matches nothing, yet it still yields one finished completion
    // with no entries.
    auto later = dirAudit(docs, static_cast<long>(std::time(nullptr)) + 3600, 0);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_TRUE(later[0].finished);
    EXPECT_TRUE(later[0].operations.empty());
    auto early = dirAudit(docs, 0, 5);  // only the two added lines
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].operations, (std::vector<std::string>{"share", "odd"}));

    // Starts s as non-null so that the check after the first call shows a rejected call clears it.
    xtarvo_session *s = reinterpret_cast<xtarvo_session *>(0x1);
    // The root path, a file, a null path and an empty group id are all refused before anything is
    // sent.
    EXPECT_EQ(xtarvo_get_dir_audit(&s, nullptr, xtarvo_path_root, 0, 0), XTARVO_E_PARAMS);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(xtarvo_get_dir_audit(&s, nullptr, file, 0, 0), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_get_dir_audit(&s, nullptr, nullptr, 0, 0), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_get_group_audit(&s, nullptr, xtarvo_puid_t{nullptr, 0}, 0, 0), XTARVO_E_PARAMS);

    for (xtarvo_path *p : {docs, a, file, renamed})
        xtarvo_path_free(p);
}

TEST_F(XtarvoAudit, GroupAndUserHistories)
{
    xtarvod::Octets gid = createGroup("Team");
    ASSERT_FALSE(gid.empty());
    xtarvo_path *docs = mkdir(vaults[0], "Docs");
    xtarvo_path *inner = mkdir(docs, "Inner");

    // The group reader hands the target name over as the server has it.
    std::vector<std::string> targets, users;
    // The group reader gives the target name with an explicit size and the user as raw bytes, so
    // both are copied by length.
    auto groupCalls = run(
        [&](xtarvo_session **s) {
            return xtarvo_get_group_audit(s, nullptr, xtarvo_puid_t{gid.data(), gid.size()}, 0, 0);
        },
        [&](xtarvo_session *s) {
            auto *r = static_cast<xtarvo_group_audit_result_t *>(s->result);
            for (size_t i = 0; i < r->count; ++i) {
                targets.emplace_back(static_cast<const char *>(r->entries[i].target_name),
                                     r->entries[i].target_name_size);
                users.emplace_back(reinterpret_cast<const char *>(r->entries[i].user.data), r->entries[i].user.size);
            }
        });
    ASSERT_EQ(groupCalls.size(), 1u);
    EXPECT_EQ(groupCalls[0].code, XTARVO_OK_GROUP_AUDIT);
    EXPECT_EQ(targets, (std::vector<std::string>{"Team"}));
    EXPECT_EQ(users, (std::vector<std::string>{std::string(kAlicePuid.begin(), kAlicePuid.end())}));

    // The user's own trail in chunks of one: three lines, three calls.
    directory->setHistoryChunk(1);
    std::vector<std::string> operations;
    auto userCalls = run([](xtarvo_session **s) { return xtarvo_get_user_audit(s, nullptr, 0, 0); },
                         [&](xtarvo_session *s) {
                             auto *r = static_cast<xtarvo_user_audit_result_t *>(s->result);
                             for (size_t i = 0; i < r->count; ++i)
                                 operations.push_back(r->entries[i].operation);
                         });
    ASSERT_EQ(userCalls.size(), 3u);
    for (size_t i = 0; i < userCalls.size(); ++i) {
        EXPECT_EQ(userCalls[i].code, XTARVO_OK_USER_AUDIT);
        EXPECT_EQ(userCalls[i].finished, i == 2);
    }
    EXPECT_EQ(operations, (std::vector<std::string>{"creategroup", "mkdir", "mkdir"}));

    // An empty history is one completion with no entries.
    size_t count = 99;
    auto empty = run([&](xtarvo_session **s) { return xtarvo_get_dir_audit(s, nullptr, inner, 0, 0); },
                     [&](xtarvo_session *s) { count = static_cast<xtarvo_dir_audit_result_t *>(s->result)->count; });
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].code, XTARVO_OK_DIR_AUDIT);
    EXPECT_EQ(count, 0u);
    xtarvo_path_free(inner);
    xtarvo_path_free(docs);
}
