// Groups against the simulated server and key: the group key is made on
// the agent thread and wrapped for its owner, an invitation wraps it with
// the invited user's public key, and accepting wraps it again for the
// receiver after the private key on the Tessivo key unwrapped it.
#include "storage_user_rig.h"

#include "asn1_codec.h"

extern "C" {
#include "ACLEntry.h"
}

using namespace rig;

namespace {

// Fixture on top of TwoUserRig whose two helpers each run one library call through once() and copy
// what they need out of the session's result inside the callback, while that result is still held
// by the session.
class XtarvoGroups : public TwoUserRig {
protected:
    // A plain copy of a group-info reply; code keeps the call's result code so a test can check it
    // before comparing the other fields.
    struct Info {
        std::string name;
        xtarvod::Octets owner;
        std::vector<xtarvod::Octets> members;
        // One pair per access-list entry, in the reply's order: the entry's user identifier and
        // its access bits (0x5 after the invitation below, then 0x1, then 0).
        std::vector<std::pair<xtarvod::Octets, long>> acl;
        int code = 0;
    };
    // Fetches group gid as the current user: idOf turns the test's bytes into the library's
    // identifier, and the callback copies name, owner, members and access list into out.
    Info info(const xtarvod::Octets &gid)
    {
        Info out;
        Call c = once([&](xtarvo_session **s) { return xtarvo_get_group_info(s, nullptr, idOf(gid)); },
                      [&](xtarvo_session *s) {
                          auto *r = static_cast<xtarvo_group_info_t *>(s->result);
                          out.name = r->name;
                          out.owner.assign(r->owner.data, r->owner.data + r->owner.size);
                          // Each member identifier is copied into out before xtarvo_puid_free
                          // releases it, so the copy has to come first inside the loop.
                          for (size_t i = 0; i < r->member_count; ++i) {
                              out.members.emplace_back(r->members[i].data, r->members[i].data + r->members[i].size);
                              xtarvo_puid_free(r->members[i]);
                          }
                          for (size_t i = 0; i < r->acl_count; ++i)
                              out.acl.push_back(
                                  {xtarvod::Octets(r->acl[i].puid.data, r->acl[i].puid.data + r->acl[i].puid.size),
                                   r->acl[i].access});
                      });
        out.code = c.code;
        return out;
    }
    // Names of the current user's groups; with ownOnly 1 the test expects only groups the user
    // owns (Bob, a plain member, gets an empty list), with 0 also groups the user belongs to.
    std::vector<std::string> groupNames(int ownOnly)
    {
        std::vector<std::string> names;
        Call c = once([&](xtarvo_session **s) { return xtarvo_list_groups(s, nullptr, ownOnly); },
                      [&](xtarvo_session *s) {
                          auto *r = static_cast<xtarvo_groups_list_t *>(s->result);
                          for (size_t i = 0; i < r->count; ++i) {
                              names.push_back(r->names[i]);
                              // Only the names are kept, so each identifier is released as soon as
                              // its name has been copied.
                              xtarvo_puid_free(r->ids[i]);
                          }
                      });
        // EXPECT rather than ASSERT, so a failed listing still returns, and the caller's own
        // comparison of the names fails as well.
        EXPECT_EQ(c.code, XTARVO_OK_LIST_GROUPS) << c.text;
        return names;
    }
};

}  // namespace

// One group through its whole life: Alice creates it and invites Bob, Bob accepts from his
// notification, then Alice changes, clears and removes his access and deletes the group.
TEST_F(XtarvoGroups, CreateInviteAcceptModifyClearRemoveAndDelete)
{
    LogCopy log;
    ASSERT_NO_FATAL_FAILURE(become(kAlice));
    const xtarvod::Octets gid = createGroup("Team");
    ASSERT_FALSE(gid.empty());
    EXPECT_EQ(groupNames(1), (std::vector<std::string>{"Team"}));
    Info fresh = info(gid);
    ASSERT_EQ(fresh.code, XTARVO_OK_GROUP_INFO);
    EXPECT_EQ(fresh.name, "Team");
    EXPECT_EQ(fresh.owner, kAlicePuid);
    EXPECT_TRUE(fresh.acl.empty());
    // The server holds the group key only wrapped.
    ASSERT_EQ(directory->groups().size(), 1u);
    EXPECT_EQ(directory->groups()[0].ownerKey.size(), 48u);

    // Alice owns the group without an entry of her own: her owner key is
    // the one unwrapped. A start time without an end carries no period.
    std::string fingerprint;
    Call c = once(
        [&](xtarvo_session **s) {
            return xtarvo_invite_user_to_group(s, nullptr, idOf(gid), idOf(kBobPuid), 0x5, 600, 100, 0, "join us");
        },
        [&](xtarvo_session *s) { fingerprint = static_cast<xtarvo_share_result_t *>(s->result)->public_key_sha256; });
    ASSERT_EQ(c.code, XTARVO_OK_INVITE_TO_GROUP) << c.text;
    // The reported fingerprint is the SHA-256 of Bob's public key, which shows the group key was
    // wrapped for Bob and not for someone else.
    EXPECT_EQ(fingerprint, sha256Hex(bob.publicKey));
    auto sent = directory->notifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].from, 0);
    EXPECT_EQ(sent[0].to, 0);
    EXPECT_EQ(sent[0].access, 0x5);
    EXPECT_EQ(log.text().find(sent[0].ticket), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(become(kBob));
    std::string ticket;
    std::vector<unsigned char> key, group;
    int type = -1;
    // run collects every callback the call produces; exactly one notification is expected, and its
    // ticket, wrapped key and group are copied out for the accept call.
    auto calls = run([](xtarvo_session **s) { return xtarvo_get_notifications(s, nullptr, 1, 0, 0); },
                     [&](xtarvo_session *s) {
                         auto *n = static_cast<xtarvo_notification_t *>(s->result);
                         type = n->type;
                         ticket.assign(static_cast<const char *>(n->ticket), n->ticket_size);
                         auto *k = static_cast<const unsigned char *>(n->u.group.key);
                         key.assign(k, k + n->u.group.key_size);
                         group.assign(n->u.group.group.data, n->u.group.group.data + n->u.group.group.size);
                     });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(group, gid);
    // The ticket and the wrapped key go back unchanged; the accept call unwraps the key and stores
    // it wrapped again for Bob.
    c = once([&](xtarvo_session **s) {
        return xtarvo_accept_group_invite(s, nullptr, ticket.c_str(), key.data(), key.size());
    });
    ASSERT_EQ(c.code, XTARVO_OK_ACCEPT_GROUP_INVITE) << c.text;
    Info joined = info(gid);
    ASSERT_EQ(joined.code, XTARVO_OK_GROUP_INFO);
    // Owner first, then the member who joined.
    EXPECT_EQ(joined.members, (std::vector<xtarvod::Octets>{kAlicePuid, kBobPuid}));
    ASSERT_EQ(joined.acl.size(), 1u);
    EXPECT_EQ(joined.acl[0], (std::pair<xtarvod::Octets, long>{kBobPuid, 0x5}));
    EXPECT_EQ(groupNames(0), (std::vector<std::string>{"Team"}));
    EXPECT_TRUE(groupNames(1).empty());
    // Bob's entry holds the group key wrapped for him, not the RSA block.
    EXPECT_EQ(directory->groups()[0].acl[0].key.size(), 48u);

    ASSERT_NO_FATAL_FAILURE(become(kAlice));
    // Back as the owner, since only Alice's changes are expected to succeed on the group's access
    // list.
    c = once(
        [&](xtarvo_session **s) { return xtarvo_modify_group_access(s, nullptr, idOf(gid), idOf(kBobPuid), 0x1); });
    EXPECT_EQ(c.code, XTARVO_OK_MODIFY_GROUP_ACCESS) << c.text;
    EXPECT_EQ(directory->groups()[0].acl[0].access, 0x1);
    c = once([&](xtarvo_session **s) { return xtarvo_clear_group_access(s, nullptr, idOf(gid)); });
    EXPECT_EQ(c.code, XTARVO_OK_CLEAR_GROUP_ACCESS) << c.text;
    EXPECT_EQ(directory->groups()[0].acl[0].access, 0);
    c = once([&](xtarvo_session **s) { return xtarvo_remove_user_from_group(s, nullptr, idOf(gid), idOf(kBobPuid)); });
    EXPECT_EQ(c.code, XTARVO_OK_REMOVE_FROM_GROUP) << c.text;
    EXPECT_EQ(info(gid).members, (std::vector<xtarvod::Octets>{kAlicePuid}));
    // After the delete, not even the list that includes groups owned by others shows the group.
    c = once([&](xtarvo_session **s) { return xtarvo_delete_group(s, nullptr, idOf(gid)); });
    EXPECT_EQ(c.code, XTARVO_OK_DELETE_GROUP) << c.text;
    EXPECT_TRUE(groupNames(0).empty());

    // A user identifier of size 0 is refused before anything is made.
    xtarvo_session *s = reinterpret_cast<xtarvo_session *>(0x1);
    // The empty user identifier is refused before a session is made, so s keeps its dummy value.
    EXPECT_EQ(xtarvo_modify_group_access(&s, nullptr, idOf(gid), xtarvo_puid_t{nullptr, 0}, 1), XTARVO_E_PARAMS);
    EXPECT_EQ(s, reinterpret_cast<xtarvo_session *>(0x1));
    // The same refusal from get_group_info, which by this test's expectation sets *s to nullptr
    // instead of leaving it alone.
    EXPECT_EQ(xtarvo_get_group_info(&s, nullptr, xtarvo_puid_t{nullptr, 0}), XTARVO_E_PARAMS);
    EXPECT_EQ(s, nullptr);
}

namespace {

// The two lookups' answers as the server gives them, for an invitation
// driven reply by reply.
struct Answers {
    ReplyTarvoV3_t group{};
    ReplyTarvoV3_t user{};
    // The group answer carries the stored gid and wrapped owner key, but the owner passed in
    // (which need not be the real owner); the user answer carries the invited user's identifier
    // and public key.
    Answers(const xtarvod::Group &g, const xtarvod::Octets &owner, const xtarvod::User &invited)
    {
        using halvane::asn1::setOctets;
        group.present = ReplyTarvoV3_PR_group;
        setOctets(group.choice.group.gid, g.gid.data(), g.gid.size());
        setOctets(group.choice.group.acl.ownerpuid, owner.data(), owner.size());
        setOctets(group.choice.group.acl.ownerkey, g.ownerKey.data(), g.ownerKey.size());
        user.present = ReplyTarvoV3_PR_userinfo;
        setOctets(user.choice.userinfo.puid, invited.puid.data(), invited.puid.size());
        setOctets(user.choice.userinfo.publickey, invited.publicKey.data(), invited.publicKey.size());
    }
    // Only the contents are freed: both replies are members of this object, and setOctets
    // allocated their buffers.
    ~Answers()
    {
        ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_ReplyTarvoV3, &group);
        ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_ReplyTarvoV3, &user);
    }
};

}  // namespace

// Drives the invitation by hand with the two lookup replies in both orders; the notification goes
// out only after both replies have arrived.
TEST_F(XtarvoGroups, InvitationWaitsForBothLookupsInEitherOrder)
{
    ASSERT_NO_FATAL_FAILURE(become(kAlice));
    const xtarvod::Octets gid = createGroup("Team");
    ASSERT_EQ(directory->groups().size(), 1u);
    // A copy, so the case loop works from the group as it was right after creation.
    const xtarvod::Group stored = directory->groups()[0];

    struct Case {
        const char *what;
        bool userFirst;
        xtarvod::Octets owner;  // the access list's owner in the group answer
        int code;
        size_t offers;  // invitations the server has afterwards
    };
    // offers counts up across cases because the directory keeps earlier notifications: one after
    // the first case, two after the second, and still two after the third case, which fails.
    const std::vector<Case> cases = {
        {"group answer first", false, kAlicePuid, 25, 1},
        {"user answer first", true, kAlicePuid, 25, 2},
        {"neither member nor owner", false, kBobPuid, -11, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Answers answers(stored, k.owner, bob);
        xtarvo_session *s = nullptr;
        auto *invite = new Xtarvo_InviteUserToGroup(&s, nullptr);
        invite->add_ref();  // the completion's
        invite->group.assign(gid.data(), gid.size());
        invite->user.assign(kBobPuid.data(), kBobPuid.size());
        invite->info = strdup("");
        // These ids must match the first argument of onReply, which tells the invitation which
        // lookup a reply answers.
        invite->group_sid = 7001;
        invite->user_sid = 7002;
        size_t before;
        {
            // calls is also filled in by the completion, so its size is read under the rig's lock.
            std::lock_guard<std::mutex> guard(lock);
            before = calls.size();
        }
        if (k.userFirst) {
            invite->onReply(7002, &answers.user);
            // One reply alone has sent nothing: the count is still the one from earlier cases.
            EXPECT_EQ(directory->notifications().size(), k.offers - 1);  // nothing sent yet
            invite->onReply(7001, &answers.group);
        } else {
            invite->onReply(7001, &answers.group);
            invite->onReply(7002, &answers.user);
        }
        // Waits until the completion has recorded exactly one call more than before.
        ASSERT_TRUE(waitCalls(before + 1));
        EXPECT_EQ(calls.back().code, k.code) << calls.back().text;
        EXPECT_EQ(directory->notifications().size(), k.offers);
        // Frees the session the invitation stored into s.
        xtarvo_free(s);
    }
}
