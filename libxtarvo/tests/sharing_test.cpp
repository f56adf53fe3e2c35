// Two users of the simulated server share a directory end to end: the
// owner looks the receiver up, wraps the directory key with the receiver's
// public key and sends the offer; the receiver reads the offer among its
// notifications, unwraps the key with its private key on the Tessivo key,
// mounts the directory and reads the owner's file through it. Also the user
// directory, access-list edits, rejected and cancelled offers, and what
// never reaches the log.
#include "storage_user_rig.h"

#include <algorithm>

using namespace rig;

namespace {

// One notification record copied out of the completion callback. Only records of type 0 fill the
// share fields (key, source, access, info); other types leave the defaults. finished is the
// session's finished flag at the moment that record was delivered.
struct Offer {
    int type = -1;
    int state = -1;
    std::string ticket;
    std::vector<unsigned char> key;
    std::vector<unsigned char> source;
    long access = 0;
    std::string info;
    bool finished = false;
};

// The two-user rig plus a third user, carol, who is logged in by her ticket. Carol is added only
// when the base SetUp has not already failed fatally, since adding users needs the running server.
class XtarvoSharing : public TwoUserRig {
protected:
    void SetUp() override
    {
        TwoUserRig::SetUp();
        if (!HasFatalFailure())
            addUser("TICKET-CAROL", "carol", {0xC0, 0x03}, 31, "Misc");
    }

    // Shares with bob; the fingerprint the completion named.
    std::string share(xtarvo_path *dir, unsigned long access, const char *info, int expected = 8)
    {
        // Offers dir to bob through xtarvo_share_diru and returns the fingerprint reported by the
        // completion. expected is the completion code the call must end with; the default 8 is
        // compared as a raw code.
        std::string fingerprint;
        xtarvo_puid_t user{const_cast<unsigned char *>(kBobPuid.data()), kBobPuid.size()};
        Call c =
            once([&](xtarvo_session **s) { return xtarvo_share_diru(s, nullptr, dir, 3600, user, access, 0, 0, info); },
                 [&](xtarvo_session *s) {
                     // The result points into the session, so the fingerprint is copied to a
                     // std::string before the session goes away.
                     fingerprint = static_cast<xtarvo_share_result_t *>(s->result)->public_key_sha256;
                 });
        EXPECT_EQ(c.code, expected) << c.text;
        return fingerprint;
    }

    // Collects one Offer for each callback that carries a record. A completion with a null result
    // has no record. The checks below require that an empty mailbox gives exactly one call, and
    // that a non-empty one gives one call per record.
    std::vector<Offer> offers(int onlyNew)
    {
        std::vector<Offer> out;
        auto calls =
            run([&](xtarvo_session **s) { return xtarvo_get_notifications(s, nullptr, onlyNew, 0, 0); },
                [&](xtarvo_session *s) {
                    if (s->result == nullptr)
                        return;
                    auto *n = static_cast<xtarvo_notification_t *>(s->result);
                    Offer o;
                    o.type = n->type;
                    o.state = n->state;
                    // The ticket is not NUL-terminated in the result; ticket_size gives its
                    // length.
                    o.ticket.assign(static_cast<const char *>(n->ticket), n->ticket_size);
                    o.finished = s->finished != 0;
                    if (n->type == 0) {
                        auto *k = static_cast<const unsigned char *>(n->u.share.key);
                        o.key.assign(k, k + n->u.share.key_size);
                        o.source.assign(n->u.share.source.data, n->u.share.source.data + n->u.share.source.size);
                        o.access = n->u.share.access;
                        o.info = n->u.share.info;
                    }
                    out.push_back(o);
                });
        for (const Call &c : calls)
            EXPECT_EQ(c.code, XTARVO_OK_NOTIFICATIONS) << c.text;
        if (out.empty())
            EXPECT_EQ(calls.size(), 1u);
        else
            EXPECT_EQ(calls.size(), out.size());
        return out;
    }

    // The outcome of one listdir. Entry paths are kept for later calls, so the caller must release
    // them with freeAll. users holds each access-list entry as a puid and its access bits.
    struct Listing {
        std::vector<std::string> names;
        std::vector<xtarvo_path *> entries;  // the test frees them
        uint64_t dirFlags = 0;
        std::vector<std::pair<std::vector<unsigned char>, long>> users;
    };
    Listing list(xtarvo_path *dir)
    {
        Listing out;
        Call c =
            once([dir](xtarvo_session **s) { return xtarvo_listdir(s, nullptr, dir); },
                 [&](xtarvo_session *s) {
                     auto *r = static_cast<xtarvo_dir_result_t *>(s->result);
                     for (size_t i = 0; i < r->entry_count; ++i) {
                         out.names.push_back(xtarvo_path_get_name(r->entries[i]));
                         out.entries.push_back(r->entries[i]);
                     }
                     for (size_t i = 0; i < r->user_count; ++i)
                         out.users.push_back({std::vector<unsigned char>(r->users[i].puid.data,
                                                                         r->users[i].puid.data + r->users[i].puid.size),
                                              r->users[i].access});
                     // The directory's own path is only needed for its flags, so it is freed
                     // inside the callback.
                     out.dirFlags = xtarvo_path_get_flags(r->dir);
                     xtarvo_path_free(r->dir);
                 });
        EXPECT_EQ(c.code, XTARVO_OK_LISTDIR) << c.text;
        return out;
    }
    // Clearing after freeing means a second freeAll on the same Listing frees nothing twice.
    static void freeAll(Listing &l)
    {
        for (xtarvo_path *p : l.entries)
            xtarvo_path_free(p);
        l.entries.clear();
    }
};

}  // namespace

// Alice creates Shared/plan.txt with one finished revision of size 4242 and offers Shared to bob.
// Bob accepts the offer into his vault and reads that size through the mounted directory. Alice
// then narrows, removes and clears bob's access. The ticket must never appear in the log.
TEST_F(XtarvoSharing, TwoUsersShareADirectoryEndToEnd)
{
    LogCopy log;
    ASSERT_NO_FATAL_FAILURE(become(kAlice));
    xtarvo_path *shared = mkdir(vaults[0], "Shared");
    ASSERT_NE(shared, nullptr);
    xtarvo_path *file = nullptr;
    Call c =
        once([&](xtarvo_session **s) { return xtarvo_create_file(s, nullptr, shared, "plan.txt"); }, takePath(file));
    ASSERT_EQ(c.code, XTARVO_OK_CREATE_FILE) << c.text;
    xtarvo_path *revised = nullptr;
    // A new revision must be finished before it counts. The size 4242 given here is what bob later
    // reads back through his own key.
    c = once([&](xtarvo_session **s) { return xtarvo_new_revision(s, nullptr, file); }, takePath(revised));
    ASSERT_EQ(c.code, XTARVO_OK_NEW_REVISION) << c.text;
    c = once([&](xtarvo_session **s) { return xtarvo_finish_revision(s, nullptr, revised, 1, 4242); });
    ASSERT_EQ(c.code, XTARVO_OK_FINISH_REVISION) << c.text;

    // Alice looks bob up by name and sees his key's fingerprint.
    std::vector<unsigned char> found;
    c = once([](xtarvo_session **s) { return xtarvo_find_user(s, nullptr, "bob"); },
             [&](xtarvo_session *s) {
                 auto *p = static_cast<xtarvo_puid_t *>(s->result);
                 found.assign(p->data, p->data + p->size);
                 // The puid is copied into found before it is freed here, because the result's
                 // storage is released with it.
                 xtarvo_puid_free(*p);
             });
    ASSERT_EQ(c.code, XTARVO_OK_FIND_USER) << c.text;
    EXPECT_EQ(found, kBobPuid);
    std::string infoFingerprint, infoName;
    xtarvo_puid_t bobId{found.data(), found.size()};
    c = once([&](xtarvo_session **s) { return xtarvo_get_user_info(s, nullptr, bobId); },
             [&](xtarvo_session *s) {
                 auto *info = static_cast<xtarvo_user_info_t *>(s->result);
                 infoName = info->name;
                 infoFingerprint = info->public_key_sha256;
             });
    ASSERT_EQ(c.code, XTARVO_OK_USER_INFO) << c.text;
    EXPECT_EQ(infoName, "bob");
    // The user info reports the SHA-256 of bob's public key as a hex string, the same value
    // sha256Hex gives for the rig's copy of that key.
    EXPECT_EQ(infoFingerprint, sha256Hex(bob.publicKey));

    // The offer: the completion names the key the directory key went to.
    EXPECT_EQ(share(shared, 0x7, "for bob"), sha256Hex(bob.publicKey));
    auto stored = directory->notifications();
    // The check reads the simulator's store directly: one offer is stored, and its ticket is kept
    // to search the log for later.
    ASSERT_EQ(stored.size(), 1u);
    const std::string ticket = stored[0].ticket;
    // The receiver's wrapped key is an RSA block, not the directory key.
    EXPECT_EQ(stored[0].enckey.size(), 128u);

    ASSERT_NO_FATAL_FAILURE(become(kBob));
    // Only new offers are requested. The single record arrives in the last callback, so finished
    // is true on it.
    auto mine = offers(1);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].type, 0);
    EXPECT_EQ(mine[0].state, 0);
    EXPECT_EQ(mine[0].ticket, ticket);
    EXPECT_EQ(mine[0].source, kAlicePuid);
    EXPECT_EQ(mine[0].access, 0x7);
    EXPECT_EQ(mine[0].info, "for bob");
    EXPECT_TRUE(mine[0].finished);

    xtarvo_path *mounted = nullptr;
    c = once(
        [&](xtarvo_session **s) {
            return xtarvo_accept_shareu(s, nullptr, vaults[0], mine[0].ticket.c_str(), mine[0].key.data(),
                                        mine[0].key.size(), "From Alice");
        },
        takePath(mounted));
    ASSERT_EQ(c.code, XTARVO_OK_ACCEPT_SHAREU) << c.text;
    // The mount name becomes the last path component under the vault, which appears as /Home.
    EXPECT_STREQ(xtarvo_path_get_fullpath(mounted), "/Home/From Alice");
    EXPECT_EQ(xtarvo_path_get_flags(mounted) & 0xC000u, 0xC000u);
    // After acceptance the offer no longer counts as new, so a request for new offers returns no
    // record.
    EXPECT_TRUE(offers(1).empty());

    // Bob's vault lists the mounted directory under his name for it; the
    // directory lists alice's file, and the file's size decrypts with the
    // key that reached bob through his own access-list entry.
    Listing home = list(vaults[0]);
    EXPECT_EQ(home.names, (std::vector<std::string>{"From Alice"}));
    freeAll(home);
    Listing inside = list(mounted);
    EXPECT_EQ(inside.names, (std::vector<std::string>{"plan.txt"}));
    // Both bits of 0xC000 are set for a directory that is shared but not owned. At the owner's end
    // (below) the mask equals XTARVO_PATH_SHARED alone.
    EXPECT_EQ(inside.dirFlags & 0xC000u, 0xC000u);  // shared, not owned
    ASSERT_EQ(inside.entries.size(), 1u);
    xtarvo_path *fresh = nullptr;
    c = once([&](xtarvo_session **s) { return xtarvo_getfile(s, nullptr, inside.entries[0]); }, takePath(fresh));
    ASSERT_EQ(c.code, XTARVO_OK_GETFILE) << c.text;
    ASSERT_EQ(xtarvo_path_get_fileinfo(fresh)->revision_count, 1u);
    EXPECT_EQ(xtarvo_path_get_fileinfo(fresh)->revisions[0].size, 4242u);
    freeAll(inside);
    // Only the owner edits the access list.
    xtarvo_puid_t bobOwn{const_cast<unsigned char *>(kBobPuid.data()), kBobPuid.size()};
    c = once([&](xtarvo_session **s) { return xtarvo_modify_acl(s, nullptr, mounted, bobOwn, 0x3ff); });
    // Bob is not the owner, so the request must end with a negative code.
    EXPECT_LT(c.code, 0);

    // Back as alice: the directory is shared and bob has his entry, which
    // she narrows, removes, and finally the list is cleared.
    ASSERT_NO_FATAL_FAILURE(become(kAlice));
    Listing top = list(vaults[0]);
    ASSERT_EQ(top.entries.size(), 1u);
    EXPECT_EQ(xtarvo_path_get_flags(top.entries[0]) & XTARVO_PATH_SHARED, XTARVO_PATH_SHARED);
    freeAll(top);
    Listing own = list(shared);
    ASSERT_EQ(own.users.size(), 1u);
    EXPECT_EQ(own.users[0].first, kBobPuid);
    EXPECT_EQ(own.users[0].second, 0x7);
    EXPECT_EQ(own.dirFlags & 0xC000u, XTARVO_PATH_SHARED);  // shared, owned
    freeAll(own);
    // aclOf reads the simulator's stored node, so the edits are checked at the server and not in
    // the client's view. The last element of ids is the directory's own node id.
    auto aclOf = [&](long id) { return directory->nodes()[id].acl; };
    const long sharedId = static_cast<long>(shared->ids[shared->depth - 1]);
    // Narrows bob from 0x7 to 0x5, then removes his entry, then clears the list, which is already
    // empty at that point.
    c = once([&](xtarvo_session **s) { return xtarvo_modify_acl(s, nullptr, shared, bobOwn, 0x5); });
    ASSERT_EQ(c.code, XTARVO_OK_MODIFY_ACL) << c.text;
    ASSERT_EQ(aclOf(sharedId).size(), 1u);
    EXPECT_EQ(aclOf(sharedId)[0].access, 0x5);
    c = once([&](xtarvo_session **s) { return xtarvo_remove_from_acl(s, nullptr, shared, bobOwn); });
    ASSERT_EQ(c.code, XTARVO_OK_REMOVE_FROM_ACL) << c.text;
    EXPECT_TRUE(aclOf(sharedId).empty());
    c = once([&](xtarvo_session **s) { return xtarvo_clean_acl(s, nullptr, shared); });
    EXPECT_EQ(c.code, XTARVO_OK_CLEAN_ACL) << c.text;

    // Sharing tickets are bearer tokens: none reached the log.
    EXPECT_EQ(log.text().find(ticket), std::string::npos);
    EXPECT_NE(log.text().find("Shared dir"), std::string::npos);

    for (xtarvo_path *p : {shared, file, revised, mounted, fresh})
        xtarvo_path_free(p);
}

// Alice makes three offers to bob and cancels the third. Bob reads all three, one record per
// callback, then rejects the first. Neither the rejected nor the cancelled offer can be accepted
// after that. Carol, who has no offers, gets one completion with no record.
TEST_F(XtarvoSharing, OffersArriveOneRecordPerCallbackAndCanBeRejectedOrCancelled)
{
    LogCopy log;
    ASSERT_NO_FATAL_FAILURE(become(kAlice));
    std::vector<xtarvo_path *> dirs;
    for (const char *name : {"One", "Two", "Three"}) {
        dirs.push_back(mkdir(vaults[0], name));
        ASSERT_NE(dirs.back(), nullptr);
        share(dirs.back(), 0x4, name);
    }
    const auto stored = directory->notifications();
    ASSERT_EQ(stored.size(), 3u);
    // The sender withdraws the third offer.
    {
        // The sender withdraws the offer by its ticket, taken from the simulator's store.
        Call c = once([&](xtarvo_session **s) { return xtarvo_cancel_ticket(s, nullptr, stored[2].ticket.c_str()); });
        EXPECT_EQ(c.code, XTARVO_OK_CANCEL_TICKET) << c.text;
    }

    ASSERT_NO_FATAL_FAILURE(become(kBob));
    auto all = offers(0);
    ASSERT_EQ(all.size(), 3u);
    // Only the callback carrying the last record is marked finished.
    EXPECT_FALSE(all[0].finished);
    EXPECT_FALSE(all[1].finished);
    EXPECT_TRUE(all[2].finished);
    EXPECT_EQ(all[0].info, "One");
    EXPECT_EQ(all[2].state, 4);  // cancelled
    // Only the new ones when asked so.
    EXPECT_EQ(offers(1).size(), 2u);

    Call c = once([&](xtarvo_session **s) { return xtarvo_reject_share(s, nullptr, all[0].ticket.c_str()); });
    EXPECT_EQ(c.code, XTARVO_OK_REJECT_SHARE) << c.text;
    // The state 3 stored for the rejected offer is read back directly from the simulator.
    EXPECT_EQ(directory->notifications()[0].state, 3);  // rejected
    // A rejected or cancelled offer cannot be accepted any more.
    for (size_t i : {0u, 2u}) {
        c = once([&](xtarvo_session **s) {
            return xtarvo_accept_shareu(s, nullptr, vaults[0], all[i].ticket.c_str(), all[i].key.data(),
                                        all[i].key.size(), "Late");
        });
        EXPECT_LT(c.code, 0) << i;
    }
    // Rejecting One leaves Two as the only new offer.
    EXPECT_EQ(offers(1).size(), 1u);
    for (const Offer &o : all)
        EXPECT_EQ(log.text().find(o.ticket), std::string::npos);

    // Nothing for carol: one completion without a record.
    ASSERT_NO_FATAL_FAILURE(become("TICKET-CAROL"));
    // The count is taken under the rig's lock but never used.
    size_t before;
    {
        std::lock_guard<std::mutex> guard(lock);
        before = calls.size();
    }
    // sawResult starts true, so the check below passes only if the callback ran and saw neither a
    // result pointer nor a result size.
    bool sawResult = true;
    auto none = run([](xtarvo_session **s) { return xtarvo_get_notifications(s, nullptr, 0, 0, 0); },
                    [&](xtarvo_session *s) { sawResult = s->result != nullptr || s->result_size != 0; });
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].code, XTARVO_OK_NOTIFICATIONS);
    EXPECT_TRUE(none[0].finished);
    EXPECT_FALSE(sawResult);
    (void)before;

    for (xtarvo_path *p : dirs)
        xtarvo_path_free(p);
}

TEST_F(XtarvoSharing, TheUserDirectoryListsAndSearches)
{
    ASSERT_NO_FATAL_FAILURE(become(kAlice));
    // Formats each user as name|full name|domain and frees each id the result hands over. The list
    // is sorted so the checks do not depend on the server's order. The code argument is the raw
    // completion code the call must end with.
    auto names = [&](const std::function<int(xtarvo_session **)> &startIt, int code) {
        std::vector<std::string> out;
        Call c = once(startIt, [&](xtarvo_session *s) {
            auto *list = static_cast<xtarvo_groups_list_t *>(s->result);
            for (size_t i = 0; i < list->count; ++i) {
                out.push_back(std::string(list->names[i]) + "|" + list->full_names[i] + "|" + list->domains[i]);
                xtarvo_puid_free(list->ids[i]);
            }
        });
        EXPECT_EQ(c.code, code) << c.text;
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names([](xtarvo_session **s) { return xtarvo_list_users(s, nullptr, 0); }, 30),
              (std::vector<std::string>{"alice|alice Example|example.org", "bob|bob Example|example.org",
                                        "carol|carol Example|example.org"}));
    // A search for "bo" matches only bob.
    EXPECT_EQ(names([](xtarvo_session **s) { return xtarvo_search_users(s, nullptr, "bo", 1); }, 47),
              (std::vector<std::string>{"bob|bob Example|example.org"}));
    EXPECT_TRUE(names([](xtarvo_session **s) { return xtarvo_search_users(s, nullptr, "nobody", 0); }, 47).empty());

    // An unknown user is the server's error; bad arguments never leave.
    Call c = once([](xtarvo_session **s) { return xtarvo_find_user(s, nullptr, "mallory"); });
    EXPECT_EQ(c.code, XTARVO_E_UNKNOWN_USER) << c.text;
    // s starts as a non-null dummy, so the check can see that an argument error sets it to nullptr
    // without starting a session.
    xtarvo_session *s = reinterpret_cast<xtarvo_session *>(0x1);
    EXPECT_EQ(xtarvo_find_user(&s, nullptr, nullptr), XTARVO_E_PARAMS);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(xtarvo_get_user_info(&s, nullptr, xtarvo_puid_t{nullptr, 0}), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_search_users(&s, nullptr, nullptr, 0), XTARVO_E_PARAMS);
    logOut();
    // After logOut the call is refused with XTARVO_E_STATE before any session exists.
    EXPECT_EQ(xtarvo_list_users(&s, nullptr, 0), XTARVO_E_STATE);
    EXPECT_EQ(s, nullptr);
}

// Covers argument errors, which are refused before anything is sent, and two server errors. With
// peer verification off, the receiver's key is not used and no offer is stored. A wrapped key with
// one byte flipped fails to unwrap and ends with XTARVO_E_KEY.
TEST_F(XtarvoSharing, RefusesSharesThatCannotBeMade)
{
    ASSERT_NO_FATAL_FAILURE(become(kAlice));
    xtarvo_path *dir = mkdir(vaults[0], "Dir");
    ASSERT_NE(dir, nullptr);
    xtarvo_puid_t bobId{const_cast<unsigned char *>(kBobPuid.data()), kBobPuid.size()};
    xtarvo_session *s = reinterpret_cast<xtarvo_session *>(0x1);
    // Vaults and the root are never shared; a user is needed.
    EXPECT_EQ(xtarvo_share_diru(&s, nullptr, vaults[0], 60, bobId, 1, 0, 0, ""), XTARVO_E_PARAMS);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(xtarvo_share_diru(&s, nullptr, xtarvo_path_root, 60, bobId, 1, 0, 0, ""), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_share_diru(&s, nullptr, dir, 60, xtarvo_puid_t{nullptr, 0}, 1, 0, 0, ""), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_clean_acl(&s, nullptr, vaults[0]), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_accept_shareu(&s, nullptr, xtarvo_path_root, "t", "k", 1, "x"), XTARVO_E_PARAMS);
    // A mount name containing a parent-directory step is refused.
    EXPECT_EQ(xtarvo_accept_shareu(&s, nullptr, dir, "t", "k", 1, "../x"), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_accept_shareu(&s, nullptr, dir, "t", nullptr, 0, "x"), XTARVO_E_PARAMS);

    // A user the server does not know: its error, and no offer.
    const unsigned char nobody[] = {0xEE};
    Call c = once([&](xtarvo_session **h) {
        return xtarvo_share_diru(h, nullptr, dir, 60, xtarvo_puid_t{const_cast<unsigned char *>(nobody), 1}, 1, 0, 0,
                                 "");
    });
    EXPECT_EQ(c.code, XTARVO_E_UNKNOWN_USER) << c.text;
    // Without a verified server, a public key from it is not used.
    xtarvo_state().verifyPeer = false;
    c = once([&](xtarvo_session **h) { return xtarvo_share_diru(h, nullptr, dir, 60, bobId, 1, 0, 0, ""); });
    // The flag is restored at once, before any check can end the test early, so later calls verify
    // the server again.
    xtarvo_state().verifyPeer = true;
    EXPECT_EQ(c.code, XTARVO_E_BROKEN_DATA) << c.text;
    EXPECT_TRUE(directory->notifications().empty());

    // A key that is not the receiver's does not unwrap on the key.
    share(dir, 1, "x");
    ASSERT_NO_FATAL_FAILURE(become(kBob));
    auto mine = offers(1);
    ASSERT_EQ(mine.size(), 1u);
    std::vector<unsigned char> broken = mine[0].key;
    // Changing one byte of the RSA block is enough for the unwrap to fail.
    broken[10] ^= 0xFF;
    c = once([&](xtarvo_session **h) {
        return xtarvo_accept_shareu(h, nullptr, vaults[0], mine[0].ticket.c_str(), broken.data(), broken.size(), "x");
    });
    EXPECT_EQ(c.code, XTARVO_E_KEY) << c.text;
    xtarvo_path_free(dir);
}

// Bob joins a group, then accepts a group share, which reaches him through the group key. Alice
// then hands over two directories. Bob accepts the first with his wrapped key and the second with
// an empty key; the simulator then records him as the owner of both.
TEST_F(XtarvoSharing, GroupSharesAndOwnershipChanges)
{
    ASSERT_NO_FATAL_FAILURE(become(kAlice));
    xtarvod::Octets gid = createGroup("Team");
    ASSERT_FALSE(gid.empty());
    Call c;
    const xtarvo_puid_t group{gid.data(), gid.size()};
    const xtarvo_puid_t bobId{const_cast<unsigned char *>(kBobPuid.data()), kBobPuid.size()};
    c = once(
        [&](xtarvo_session **s) { return xtarvo_invite_user_to_group(s, nullptr, group, bobId, 0x4, 60, 0, 0, ""); });
    ASSERT_EQ(c.code, XTARVO_OK_INVITE_TO_GROUP) << c.text;
    xtarvo_path *common = mkdir(vaults[0], "Common");
    xtarvo_path *other = mkdir(vaults[0], "Other");
    ASSERT_NE(common, nullptr);
    xtarvo_path *file = nullptr;
    c = once([&](xtarvo_session **s) { return xtarvo_create_file(s, nullptr, common, "x.txt"); }, takePath(file));
    ASSERT_EQ(c.code, XTARVO_OK_CREATE_FILE) << c.text;

    // Bob joins the group first; a directory shared with the group then
    // reaches him through the group key.
    ASSERT_NO_FATAL_FAILURE(become(kBob));
    std::string ticket;
    std::vector<unsigned char> key;
    // Bob's only new notification here is the invitation; its key is in the group member of the
    // union.
    run([](xtarvo_session **s) { return xtarvo_get_notifications(s, nullptr, 1, 0, 0); },
        [&](xtarvo_session *s) {
            auto *n = static_cast<xtarvo_notification_t *>(s->result);
            ticket.assign(static_cast<const char *>(n->ticket), n->ticket_size);
            key.assign(static_cast<const unsigned char *>(n->u.group.key),
                       static_cast<const unsigned char *>(n->u.group.key) + n->u.group.key_size);
        });
    c = once([&](xtarvo_session **s) {
        return xtarvo_accept_group_invite(s, nullptr, ticket.c_str(), key.data(), key.size());
    });
    ASSERT_EQ(c.code, XTARVO_OK_ACCEPT_GROUP_INVITE) << c.text;

    ASSERT_NO_FATAL_FAILURE(become(kAlice));
    c = once([&](xtarvo_session **s) { return xtarvo_share_dirg(s, nullptr, common, 60, group, 0x4, 0, 0, "team"); });
    // A group share completes with XTARVO_OK_SHARE, a different code from a share to a user.
    ASSERT_EQ(c.code, XTARVO_OK_SHARE) << c.text;
    Listing mine = list(vaults[0]);
    EXPECT_EQ(mine.dirFlags & XTARVO_PATH_NOT_OWNED, 0u);
    freeAll(mine);

    ASSERT_NO_FATAL_FAILURE(become(kBob));
    int type = -1;
    std::vector<unsigned char> target;
    run([](xtarvo_session **s) { return xtarvo_get_notifications(s, nullptr, 1, 0, 0); },
        [&](xtarvo_session *s) {
            auto *n = static_cast<xtarvo_notification_t *>(s->result);
            type = n->type;
            ticket.assign(static_cast<const char *>(n->ticket), n->ticket_size);
            target.assign(n->u.groupdir.group.data, n->u.groupdir.group.data + n->u.groupdir.group.size);
        });
    // The group directory offer has type 4 and names the group it went to.
    EXPECT_EQ(type, 4);
    EXPECT_EQ(target, gid);
    xtarvo_path *mounted = nullptr;
    c = once(
        [&](xtarvo_session **s) { return xtarvo_accept_shareg(s, nullptr, vaults[0], ticket.c_str(), "Team files"); },
        takePath(mounted));
    ASSERT_EQ(c.code, XTARVO_OK_ACCEPT_SHAREG) << c.text;
    EXPECT_EQ(xtarvo_path_get_flags(mounted) & 0xC000u, 0xC000u);
    Listing viaGroup = list(mounted);
    EXPECT_EQ(viaGroup.names, (std::vector<std::string>{"x.txt"}));
    EXPECT_EQ(viaGroup.dirFlags & 0xC000u, 0xC000u);
    freeAll(viaGroup);

    // Alice hands the directory over; bob's acceptance wraps its key for
    // himself, and the directory is his from then on.
    ASSERT_NO_FATAL_FAILURE(become(kAlice));
    std::string fingerprint;
    c = once(
        [&](xtarvo_session **s) { return xtarvo_change_ownership(s, nullptr, common, 60, bobId, "yours"); },
        [&](xtarvo_session *s) { fingerprint = static_cast<xtarvo_share_result_t *>(s->result)->public_key_sha256; });
    ASSERT_EQ(c.code, XTARVO_OK_CHANGE_OWNERSHIP) << c.text;
    EXPECT_EQ(fingerprint, sha256Hex(bob.publicKey));
    c = once([&](xtarvo_session **s) { return xtarvo_change_ownership(s, nullptr, other, 60, bobId, "this too"); });
    ASSERT_EQ(c.code, XTARVO_OK_CHANGE_OWNERSHIP) << c.text;

    ASSERT_NO_FATAL_FAILURE(become(kBob));
    std::vector<std::pair<std::string, std::vector<unsigned char>>> handovers;
    run([](xtarvo_session **s) { return xtarvo_get_notifications(s, nullptr, 1, 0, 0); },
        [&](xtarvo_session *s) {
            auto *n = static_cast<xtarvo_notification_t *>(s->result);
            // Both handovers are type 2 records, one for each directory.
            EXPECT_EQ(n->type, 2);
            auto *k = static_cast<const unsigned char *>(n->u.chown.key);
            handovers.push_back({std::string(static_cast<const char *>(n->ticket), n->ticket_size),
                                 std::vector<unsigned char>(k, k + n->u.chown.key_size)});
        });
    ASSERT_EQ(handovers.size(), 2u);
    c = once([&](xtarvo_session **s) {
        return xtarvo_accept_change_ownership(s, nullptr, handovers[0].first.c_str(), handovers[0].second.data(),
                                              handovers[0].second.size());
    });
    ASSERT_EQ(c.code, XTARVO_OK_ACCEPT_OWNERSHIP) << c.text;
    // Accepting without a key sends an empty one.
    c = once([&](xtarvo_session **s) {
        return xtarvo_accept_change_ownership(s, nullptr, handovers[1].first.c_str(), nullptr, 0);
    });
    ASSERT_EQ(c.code, XTARVO_OK_ACCEPT_OWNERSHIP) << c.text;
    auto nodes = directory->nodes();
    const long commonId = static_cast<long>(common->ids[1]);
    const long otherId = static_cast<long>(other->ids[1]);
    EXPECT_EQ(nodes[commonId].owner, kBobPuid);
    // The directory accepted with a key stores a 48-byte owner key; the one accepted without a key
    // stores an empty one.
    EXPECT_EQ(nodes[commonId].ownerKey.size(), 48u);
    EXPECT_EQ(nodes[otherId].owner, kBobPuid);
    EXPECT_TRUE(nodes[otherId].ownerKey.empty());
    // Bob now owns what he mounted, and reads it with his own key.
    Listing owned = list(mounted);
    EXPECT_EQ(owned.names, (std::vector<std::string>{"x.txt"}));
    // The same mounted path now lists as owned, so the NOT_OWNED bit is clear.
    EXPECT_EQ(owned.dirFlags & XTARVO_PATH_NOT_OWNED, 0u);
    freeAll(owned);

    for (xtarvo_path *p : {common, other, file, mounted})
        xtarvo_path_free(p);
}

// Alice makes two directory offers and one group invitation, then reads their states as a whole,
// by path and by group. Bob has made no offers and gets an empty answer.
TEST_F(XtarvoSharing, TheSenderReadsTheStateOfItsOffers)
{
    ASSERT_NO_FATAL_FAILURE(become(kAlice));
    xtarvo_path *one = mkdir(vaults[0], "One");
    xtarvo_path *two = mkdir(vaults[0], "Two");
    share(one, 1, "first");
    share(two, 1, "second");
    xtarvod::Octets gid = createGroup("Team");
    ASSERT_FALSE(gid.empty());
    Call c;
    const xtarvo_puid_t bobId{const_cast<unsigned char *>(kBobPuid.data()), kBobPuid.size()};
    c = once([&](xtarvo_session **s) {
        return xtarvo_invite_user_to_group(s, nullptr, xtarvo_puid_t{gid.data(), gid.size()}, bobId, 1, 60, 0, 0,
                                           "join");
    });
    ASSERT_EQ(c.code, XTARVO_OK_INVITE_TO_GROUP) << c.text;

    struct State {
        int type;
        std::string info;
        std::vector<unsigned char> target;
        bool finished;
    };
    // As with offers, a completion with a null result adds nothing; every call must end with
    // XTARVO_OK_SHARING_STATUS.
    auto states = [&](const std::function<int(xtarvo_session **)> &startIt) {
        std::vector<State> out;
        auto calls = run(startIt, [&](xtarvo_session *s) {
            if (s->result == nullptr)
                return;
            auto *r = static_cast<xtarvo_share_state_t *>(s->result);
            out.push_back({r->type, r->info,
                           std::vector<unsigned char>(r->target.data, r->target.data + r->target.size),
                           s->finished != 0});
        });
        for (const Call &k : calls)
            EXPECT_EQ(k.code, XTARVO_OK_SHARING_STATUS) << k.text;
        return out;
    };
    auto all = states([](xtarvo_session **s) { return xtarvo_get_sharing_status(s, nullptr, 0, 0, 0); });
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].type, 0);
    EXPECT_EQ(all[1].info, "second");
    // The records come in the order the offers were made; only the last one is finished.
    EXPECT_EQ(all[2].type, 2);  // the group invitation
    EXPECT_EQ(all[0].target, kBobPuid);
    EXPECT_FALSE(all[1].finished);
    EXPECT_TRUE(all[2].finished);
    auto ofOne = states([&](xtarvo_session **s) { return xtarvo_get_path_sharing_status(s, nullptr, 0, 0, one, 0); });
    ASSERT_EQ(ofOne.size(), 1u);
    EXPECT_EQ(ofOne[0].info, "first");
    auto ofGroup = states([&](xtarvo_session **s) {
        return xtarvo_get_group_sharing_status(s, nullptr, 0, 0, xtarvo_puid_t{gid.data(), gid.size()}, 0);
    });
    ASSERT_EQ(ofGroup.size(), 1u);
    EXPECT_EQ(ofGroup[0].info, "join");
    // A group without bytes falls back to all offers.
    EXPECT_EQ(states([&](xtarvo_session **s) {
                  return xtarvo_get_group_sharing_status(s, nullptr, 0, 0, xtarvo_puid_t{nullptr, 0}, 0);
              }).size(),
              3u);

    xtarvo_path *file = nullptr;
    c = once([&](xtarvo_session **s) { return xtarvo_create_file(s, nullptr, one, "f"); }, takePath(file));
    ASSERT_EQ(c.code, XTARVO_OK_CREATE_FILE) << c.text;
    xtarvo_session *s = reinterpret_cast<xtarvo_session *>(0x1);
    // A file is refused as a path for this call before any session starts, and s is reset to
    // nullptr.
    EXPECT_EQ(xtarvo_get_path_sharing_status(&s, nullptr, 0, 0, file, 0), XTARVO_E_PARAMS);
    EXPECT_EQ(s, nullptr);

    // Bob made no offers: one completion without a record.
    ASSERT_NO_FATAL_FAILURE(become(kBob));
    EXPECT_TRUE(states([](xtarvo_session **h) { return xtarvo_get_sharing_status(h, nullptr, 0, 0, 1); }).empty());
    for (xtarvo_path *p : {one, two, file})
        xtarvo_path_free(p);
}
