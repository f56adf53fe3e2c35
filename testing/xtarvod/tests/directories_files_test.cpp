// Directories and files with their revisions, through the engine's
// dispatch: what the handlers answer and what they keep.
#include "engine_rig.h"

extern "C" {
#include "DirectoryEntry.h"
#include "FilePart.h"
#include "FileRevision.h"
#include "ShortDirEntry.h"
}

namespace xtarvodtest {
namespace {

// A bare ConnectionState with only its user set, never passed through logIn, and a user text the
// fixture never registered with the login service; both directory requests are expected to be
// refused as unauthorized.
TEST_F(EngineTest, RequestsOfAnUnknownUserAreRefused)
{
    xtarvod::ConnectionState stranger;
    stranger.user = "TICKET-NOBODY";
    EXPECT_EQ(getdir(stranger, {kAliceVault}).errorCode(), ErrorCode_unauthorizedCommand);
    EXPECT_EQ(mkdir(stranger, {kAliceVault}, "d").errorCode(), ErrorCode_unauthorizedCommand);
    // The nodes() map has no entry for kAliceVault afterwards, so the refusals came before the
    // directory service recorded any node for the vault.
    EXPECT_EQ(directory.nodes().count(kAliceVault), 0u) << "nothing was looked up for them";
}

TEST_F(EngineTest, ListingShowsTheDirectoriesAndFilesMadeInAVault)
{
    auto alice = logIn(kAlice);
    // The new key 0x21 becomes the directory's owner key, which the checks at the end of this test
    // read back; the parent key 0x22 appears in none of the replies checked here.
    Exchange docs = mkdir(alice, {kAliceVault}, "docs", key(0x21), key(0x22));
    ASSERT_EQ(docs->present, ReplyTarvoV3_PR_entry);
    Exchange file = create(alice, {kAliceVault}, "note");
    ASSERT_EQ(file->present, ReplyTarvoV3_PR_entry);
    // The ids are assigned by the service, so only their difference is checked and never their
    // values.
    const long docsId = docs->choice.entry.id, fileId = file->choice.entry.id;
    EXPECT_NE(docsId, fileId);

    Exchange full = getdir(alice, {kAliceVault});
    ASSERT_EQ(full->present, ReplyTarvoV3_PR_directory);
    const FullDirectoryResult_t &dir = full->choice.directory;
    // The directory made first is expected at index 0 and the file made second at index 1.
    ASSERT_EQ(dir.entries.list.count, 2);
    const DirectoryEntry_t &first = *dir.entries.list.array[0];
    ASSERT_EQ(first.present, DirectoryEntry_PR_dir);
    EXPECT_EQ(first.choice.dir.entry.id, docsId);
    EXPECT_EQ(text(first.choice.dir.entry.encname), "docs");
    const DirectoryEntry_t &second = *dir.entries.list.array[1];
    ASSERT_EQ(second.present, DirectoryEntry_PR_file);
    EXPECT_EQ(second.choice.file.entry.id, fileId);
    EXPECT_EQ(text(second.choice.file.entry.encname), "note");
    // The vault's own key starts the chain; the owner is the user.
    ASSERT_EQ(dir.keychain.parentkeys.list.count, 1);
    // key(0xA5) is the key the fixture gave Alice's vault, so listing the vault itself yields a
    // chain of that one key.
    EXPECT_EQ(bytes(*dir.keychain.parentkeys.list.array[0]), key(0xA5));
    EXPECT_EQ(bytes(dir.acl.ownerpuid), kAlicePuid);

    // Passing true sets the optional Short field to an allocated NULL_t, and that alone switches
    // the reply from the full directory form to shortdir.
    Exchange brief = getdir(alice, {kAliceVault}, true);
    ASSERT_EQ(brief->present, ReplyTarvoV3_PR_shortdir);
    ASSERT_EQ(brief->choice.shortdir.entries.list.count, 2);
    EXPECT_EQ(brief->choice.shortdir.entries.list.array[0]->present, ShortDirEntry_PR_dir);
    EXPECT_EQ(brief->choice.shortdir.entries.list.array[1]->present, ShortDirEntry_PR_file);

    // The chain starts at the nearest directory with the user's own key:
    // in her own directory, that directory's owner key alone.
    Exchange inner = getdir(alice, {kAliceVault, docsId});
    ASSERT_EQ(inner->present, ReplyTarvoV3_PR_directory);
    EXPECT_EQ(inner->choice.directory.entries.list.count, 0);
    ASSERT_EQ(inner->choice.directory.keychain.parentkeys.list.count, 1);
    // Inside docs the chain holds docs' own new key 0x21, not the vault key 0xA5 and not the
    // parent key 0x22 sent with mkdir.
    EXPECT_EQ(bytes(*inner->choice.directory.keychain.parentkeys.list.array[0]), key(0x21));

    const auto nodes = directory.nodes();
    ASSERT_EQ(nodes.count(docsId), 1u);
    // The dir flag tells directory nodes from file nodes; ownerKey holds the new key sent with
    // mkdir.
    EXPECT_TRUE(nodes.at(docsId).dir);
    EXPECT_EQ(nodes.at(docsId).ownerKey, key(0x21));
    EXPECT_FALSE(nodes.at(fileId).dir);
}

TEST_F(EngineTest, MakingADirectoryIsRefusedWithTheRightError)
{
    auto alice = logIn(kAlice);
    // Making "taken" first gives the name-in-use case an existing entry to collide with.
    ASSERT_EQ(mkdir(alice, {kAliceVault}, "taken")->present, ReplyTarvoV3_PR_entry);
    struct Case {
        const char *what;
        std::vector<long> path;
        std::string name;
        Octets newKey;
        long code;
    } cases[] = {
        {"name in use", {kAliceVault}, "taken", key(1), ErrorCode_objectExists},
        {"short key", {kAliceVault}, "other", Octets(15, 1), ErrorCode_badParameters},
        {"empty name", {kAliceVault}, "", key(1), ErrorCode_badParameters},
        {"another user's vault", {kBobVault}, "x", key(1), ErrorCode_fileNotFound},
        {"no such directory", {kAliceVault, 999999}, "x", key(1), ErrorCode_fileNotFound},
    };
    // Each case is one field away from a valid request: Octets(15, 1) is one byte short of the
    // 16-byte keys key() builds, Bob's vault is not Alice's to reach, and 999999 names no node.
    for (const Case &c : cases)
        EXPECT_EQ(mkdir(alice, c.path, c.name, c.newKey).errorCode(), c.code) << c.what;
    // Only "taken" is listed afterwards, so none of the five refused requests left an entry
    // behind.
    EXPECT_EQ(getdir(alice, {kAliceVault})->choice.directory.entries.list.count, 1);
}

TEST_F(EngineTest, RevisionsAreNumberedFinishedAndListed)
{
    // The parts (storage and location pairs) and codec bytes configured here are what new
    // revisions report back.
    directory.setRevisionParts({{"stfe", "loc-a"}, {"azure", "loc-b"}}, {0x02, 0x03});
    auto alice = logIn(kAlice);
    Exchange file = create(alice, {kAliceVault}, "report");
    ASSERT_EQ(file->present, ReplyTarvoV3_PR_entry);
    const std::vector<long> path{kAliceVault, file->choice.entry.id};
    auto newRevision = [&](uint8_t fill) {
        return send(alice, RequestTarvoV3_PR_newrevision, [&](RequestTarvoV3_t &r) {
            putPath(r.choice.newrevision.path, path);
            put(r.choice.newrevision.key, key(fill));
        });
    };
    auto finish = [&](long revision, const std::string &size) {
        return send(alice, RequestTarvoV3_PR_finish, [&](RequestTarvoV3_t &r) {
            putPath(r.choice.finish.path, path);
            r.choice.finish.revision = revision;
            put(r.choice.finish.encsize, size);
        });
    };

    // Revisions of a file are numbered from 1 and go up by one per newrevision: here 1, then 2.
    Exchange first = newRevision(0x31);
    ASSERT_EQ(first->present, ReplyTarvoV3_PR_revision);
    EXPECT_EQ(first->choice.revision.revision, 1);
    EXPECT_EQ(bytes(first->choice.revision.codec), (Octets{0x02, 0x03}));
    ASSERT_EQ(first->choice.revision.parts.list.count, 2);
    // Index 1 holds azure/loc-b, the second pair given to setRevisionParts, so parts are expected
    // in the order configured.
    EXPECT_EQ(text(first->choice.revision.parts.list.array[1]->id.storage), "azure");
    EXPECT_EQ(text(first->choice.revision.parts.list.array[1]->id.location), "loc-b");
    Exchange second = newRevision(0x32);
    ASSERT_EQ(second->present, ReplyTarvoV3_PR_revision);
    EXPECT_EQ(second->choice.revision.revision, 2);

    // A revision is finished once; finishing it again, or finishing revision 7 that was never
    // made, is answered with badParameters.
    EXPECT_EQ(finish(1, "ENC-SIZE")->present, ReplyTarvoV3_PR_ok);
    EXPECT_EQ(finish(1, "again").errorCode(), ErrorCode_badParameters);
    EXPECT_EQ(finish(7, "none").errorCode(), ErrorCode_badParameters);

    Exchange info =
        send(alice, RequestTarvoV3_PR_getfile, [&](RequestTarvoV3_t &r) { putPath(r.choice.getfile.path, path); });
    ASSERT_EQ(info->present, ReplyTarvoV3_PR_fileinfo);
    const FileInfo_t &f = info->choice.fileinfo.file;
    EXPECT_EQ(text(f.entry.encname), "report");
    ASSERT_EQ(f.revisions.list.count, 2);
    const FileRevision_t &r1 = *f.revisions.list.array[0];
    const FileRevision_t &r2 = *f.revisions.list.array[1];
    EXPECT_EQ(r1.revision, 1);
    EXPECT_EQ(bytes(r1.key), key(0x31));
    EXPECT_EQ(bytes(r1.author), kAlicePuid);
    // encsize is an optional pointer that is set only after a finish stored a size for that
    // revision.
    ASSERT_NE(r1.encsize, nullptr);
    EXPECT_EQ(text(*r1.encsize), "ENC-SIZE");
    EXPECT_EQ(r2.revision, 2);
    EXPECT_EQ(r2.encsize, nullptr) << "an unfinished revision has no size";
    EXPECT_EQ(info->choice.fileinfo.keychain.parentkeys.list.count, 1);

    // A short revision key, and a revision of a directory.
    Exchange weak = send(alice, RequestTarvoV3_PR_newrevision, [&](RequestTarvoV3_t &r) {
        putPath(r.choice.newrevision.path, path);
        // An 8-byte key, half the 16 bytes of key(), is refused as a bad parameter.
        put(r.choice.newrevision.key, Octets(8, 1));
    });
    EXPECT_EQ(weak.errorCode(), ErrorCode_badParameters);
    Exchange ofDir = send(alice, RequestTarvoV3_PR_newrevision, [&](RequestTarvoV3_t &r) {
        // The path names only the vault, a directory, so no file is found to add a revision to.
        putPath(r.choice.newrevision.path, {kAliceVault});
        put(r.choice.newrevision.key, key(1));
    });
    EXPECT_EQ(ofDir.errorCode(), ErrorCode_fileNotFound);
    // The two refused requests added no revision to the file node.
    EXPECT_EQ(directory.nodes().at(path[1]).revisions.size(), 2u);
}

}  // namespace
}  // namespace xtarvodtest
