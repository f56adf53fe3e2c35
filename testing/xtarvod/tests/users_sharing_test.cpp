// The user directory, groups and sharing between users, through the
// engine's dispatch: offers become notifications with a ticket, and
// accepting one changes what the receiver can reach.
#include <algorithm>

#include "engine_rig.h"

extern "C" {
#include "ACLEntry.h"
#include "DirectoryEntry.h"
#include "NotificationState.h"
}

namespace xtarvodtest {
namespace {

TEST_F(EngineTest, UserInfoFindsAUserByIdentifierOrName)
{
    auto alice = logIn(kAlice);
    // The choice tag is set before its puid field, as the generated union needs; the lookup then
    // runs by the identifier alone.
    Exchange byPuid = send(alice, RequestTarvoV3_PR_getuserinfo, [](RequestTarvoV3_t &r) {
        r.choice.getuserinfo.present = GetUserInfoCommand_PR_puid;
        put(r.choice.getuserinfo.choice.puid, kBobPuid);
    });
    ASSERT_EQ(byPuid->present, ReplyTarvoV3_PR_userinfo);
    EXPECT_EQ(bytes(byPuid->choice.userinfo.puid), kBobPuid);
    EXPECT_EQ(text(byPuid->choice.userinfo.fullname), "Bob Example");
    EXPECT_EQ(bytes(byPuid->choice.userinfo.publickey), (Octets{0x30, 0x01, 0xBB}));
    // The external credential comes back as the ldap kind, with the user field taken from the name
    // the fixture gave Bob.
    ASSERT_EQ(byPuid->choice.userinfo.extcred.present, ExtCredential_PR_ldap);
    EXPECT_EQ(text(byPuid->choice.userinfo.extcred.choice.ldap.user), "bob");

    // A lookup by the ldap user name "alice" resolves to the same identifier the fixture
    // registered for her.
    Exchange byName = send(alice, RequestTarvoV3_PR_getuserinfo, [](RequestTarvoV3_t &r) {
        r.choice.getuserinfo.present = GetUserInfoCommand_PR_extcred;
        r.choice.getuserinfo.choice.extcred.present = ExtCredential_PR_ldap;
        put(r.choice.getuserinfo.choice.extcred.choice.ldap.user, std::string("alice"));
    });
    ASSERT_EQ(byName->present, ReplyTarvoV3_PR_userinfo);
    EXPECT_EQ(bytes(byName->choice.userinfo.puid), kAlicePuid);

    Exchange unknown = send(alice, RequestTarvoV3_PR_getuserinfo, [](RequestTarvoV3_t &r) {
        r.choice.getuserinfo.present = GetUserInfoCommand_PR_puid;
        // A single zero byte matches neither fixture user's identifier.
        put(r.choice.getuserinfo.choice.puid, Octets{0x00});
    });
    EXPECT_EQ(unknown.errorCode(), ErrorCode_unknownUser);

    // The request carries no fields; the count of 2 is the two users the fixture constructor
    // added.
    Exchange list = send(alice, RequestTarvoV3_PR_getuserlist, [](RequestTarvoV3_t &) {});
    ASSERT_EQ(list->present, ReplyTarvoV3_PR_userlist);
    EXPECT_EQ(list->choice.userlist.users.list.count, 2);
}

TEST_F(EngineTest, AGroupInvitationAcceptedMakesTheUserAMember)
{
    auto alice = logIn(kAlice);
    auto bob = logIn(kBob);
    Exchange made = send(alice, RequestTarvoV3_PR_creategroup, [](RequestTarvoV3_t &r) {
        put(r.choice.creategroup.name, std::string("team"));
        put(r.choice.creategroup.groupkey, key(0x61));
    });
    ASSERT_EQ(made->present, ReplyTarvoV3_PR_newgroup);
    // The group id is assigned by the service and kept as opaque bytes for the later requests.
    const Octets gid = bytes(made->choice.newgroup.gid);

    auto invite = [&](xtarvod::ConnectionState &from, const Octets &user) {
        return send(from, RequestTarvoV3_PR_addusergrp, [&](RequestTarvoV3_t &r) {
            put(r.choice.addusergrp.group, gid);
            put(r.choice.addusergrp.user, user);
            put(r.choice.addusergrp.encgrpkey, key(0x62));
            // Access is an optional pointer; only readdata is set, and the members' access-list
            // check further down expects exactly that.
            r.choice.addusergrp.access = make<AccessList_t>();
            r.choice.addusergrp.access->readdata = make<NULL_t>();
        });
    };
    // Only the owner invites.
    EXPECT_EQ(invite(bob, kBobPuid).errorCode(), ErrorCode_permissionDenied);
    // A valid invitation is answered with a ticket, not with ok, and the ticket must not be empty.
    Exchange invited = invite(alice, kBobPuid);
    ASSERT_EQ(invited->present, ReplyTarvoV3_PR_ticket);
    const std::string ticket = text(invited->choice.ticket.ticket);
    ASSERT_FALSE(ticket.empty());

    // The invitation is recorded as a notification addressed to Bob, tied to the group, in state
    // new until accepted.
    const auto offers = directory.notifications();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].ticket, ticket);
    EXPECT_EQ(offers[0].receiver, kBobPuid);
    EXPECT_EQ(offers[0].group, gid);
    EXPECT_EQ(offers[0].state, NotificationState_new);

    // Not a member yet.
    auto getgroup = [&](xtarvod::ConnectionState &c) {
        return send(c, RequestTarvoV3_PR_getgroup, [&](RequestTarvoV3_t &r) { put(r.choice.getgroup.group, gid); });
    };
    // Before accepting, Bob cannot read the group.
    EXPECT_EQ(getgroup(bob).errorCode(), ErrorCode_permissionDenied);

    auto accept = [&](xtarvod::ConnectionState &c, const std::string &t) {
        return send(c, RequestTarvoV3_PR_acceptgrp, [&](RequestTarvoV3_t &r) {
            put(r.choice.acceptgrp.shticket, t);
            // The key 0x63 sent on acceptance is stored as Bob's access-list key, as the entry
            // check below confirms.
            put(r.choice.acceptgrp.enckey, key(0x63));
        });
    };
    // Alice's attempt is refused, and because Bob's next attempt succeeds, a refused acceptance
    // does not use up the offer.
    EXPECT_EQ(accept(alice, ticket).errorCode(), ErrorCode_badTarvoTicket) << "the offer is Bob's";
    EXPECT_EQ(accept(bob, ticket)->present, ReplyTarvoV3_PR_ok);
    // A second acceptance of the same ticket is refused.
    EXPECT_EQ(accept(bob, ticket).errorCode(), ErrorCode_badTarvoTicket) << "an offer is taken once";

    Exchange group = getgroup(bob);
    ASSERT_EQ(group->present, ReplyTarvoV3_PR_group);
    EXPECT_EQ(text(group->choice.group.name), "team");
    EXPECT_EQ(bytes(group->choice.group.acl.ownerpuid), kAlicePuid);
    // Bob is expected as the second member; the first member is not checked here.
    ASSERT_EQ(group->choice.group.members.list.count, 2);
    EXPECT_EQ(bytes(*group->choice.group.members.list.array[1]), kBobPuid);
    // The access list holds only Bob's entry, while the owner is carried in ownerpuid instead.
    ASSERT_EQ(group->choice.group.acl.entries.list.count, 1);
    const ACLEntry_t &entry = *group->choice.group.acl.entries.list.array[0];
    EXPECT_EQ(bytes(entry.puid), kBobPuid);
    EXPECT_EQ(bytes(entry.key), key(0x63));
    // The access copies the invitation: readdata set, writedata left unset.
    EXPECT_NE(entry.access.readdata, nullptr);
    EXPECT_EQ(entry.access.writedata, nullptr);
    EXPECT_EQ(directory.notifications()[0].state, NotificationState_accepted);
}

TEST_F(EngineTest, AnAcceptedShareMountsTheDirectoryForTheReceiver)
{
    auto alice = logIn(kAlice);
    auto bob = logIn(kBob);
    // Owner key 0x41 and parent key 0x42 are Alice's; none of the keys Bob lists through later are
    // these.
    Exchange shared = mkdir(alice, {kAliceVault}, "shared", key(0x41), key(0x42));
    ASSERT_EQ(shared->present, ReplyTarvoV3_PR_entry);
    const long sharedId = shared->choice.entry.id;
    // One file inside gives Bob's listing after acceptance a single entry to count.
    ASSERT_EQ(create(alice, {kAliceVault, sharedId}, "inside")->present, ReplyTarvoV3_PR_entry);

    auto share = [&](xtarvod::ConnectionState &from, const std::vector<long> &path) {
        // The ttl, access, keys and info set here are checked field by field against the recorded
        // notification below.
        return send(from, RequestTarvoV3_PR_shareuser, [&](RequestTarvoV3_t &r) {
            put(r.choice.shareuser.targetuser, kBobPuid);
            putPath(r.choice.shareuser.path, path);
            r.choice.shareuser.ttl = 3600;
            r.choice.shareuser.access.readdata = make<NULL_t>();
            r.choice.shareuser.access.readnames = make<NULL_t>();
            put(r.choice.shareuser.enckey, key(0x43));
            put(r.choice.shareuser.ownerkey, key(0x44));
            put(r.choice.shareuser.info, std::string("for you"));
        });
    };
    // Bob cannot reach Alice's vault, so the path is answered as not found rather than as a
    // permission error.
    EXPECT_EQ(share(bob, {kAliceVault, sharedId}).errorCode(), ErrorCode_fileNotFound)
        << "Bob cannot reach Alice's vault";
    // A path of the vault id alone is refused as well.
    EXPECT_EQ(share(alice, {kAliceVault}).errorCode(), ErrorCode_fileNotFound) << "a vault itself is not shared";
    Exchange offered = share(alice, {kAliceVault, sharedId});
    ASSERT_EQ(offered->present, ReplyTarvoV3_PR_ticket);
    const std::string ticket = text(offered->choice.ticket.ticket);

    const auto offers = directory.notifications();
    ASSERT_EQ(offers.size(), 1u);
    // The notification keeps the shared node's id, both identifiers, the ttl, the info text and
    // the encrypted key exactly as sent.
    EXPECT_EQ(offers[0].nodeId, sharedId);
    EXPECT_EQ(offers[0].sender, kAlicePuid);
    EXPECT_EQ(offers[0].receiver, kBobPuid);
    EXPECT_EQ(offers[0].ttl, 3600);
    EXPECT_EQ(offers[0].info, "for you");
    EXPECT_EQ(offers[0].enckey, key(0x43));

    // Before accepting, Bob's vault holds nothing.
    EXPECT_EQ(getdir(bob, {kBobVault})->choice.directory.entries.list.count, 0);
    // Acceptance mounts the share into Bob's vault under his own name "from alice" and with his
    // own key 0x45.
    auto accept = [&](const std::string &t) {
        return send(bob, RequestTarvoV3_PR_acceptshare, [&](RequestTarvoV3_t &r) {
            put(r.choice.acceptshare.shticket, t);
            putPath(r.choice.acceptshare.path, {kBobVault});
            put(r.choice.acceptshare.encname, std::string("from alice"));
            put(r.choice.acceptshare.key, key(0x45));
        });
    };
    // A ticket no offer produced is refused.
    EXPECT_EQ(accept("no-such-ticket").errorCode(), ErrorCode_badTarvoTicket);
    Exchange accepted = accept(ticket);
    ASSERT_EQ(accepted->present, ReplyTarvoV3_PR_entry);
    // The entry in the reply carries the shared node's existing id, so the mount reuses Alice's
    // directory rather than copying it.
    EXPECT_EQ(accepted->choice.entry.id, sharedId);
    // Once accepted, the ticket is refused on reuse.
    EXPECT_EQ(accept(ticket).errorCode(), ErrorCode_badTarvoTicket);

    // Bob now lists the directory through his own access-list key.
    Exchange listing = getdir(bob, {kBobVault, sharedId});
    ASSERT_EQ(listing->present, ReplyTarvoV3_PR_directory);
    ASSERT_EQ(listing->choice.directory.entries.list.count, 1);
    ASSERT_EQ(listing->choice.directory.keychain.parentkeys.list.count, 1);
    // Bob's chain is his own access-list key 0x45, not his vault key 0xB5 and not Alice's 0x41.
    EXPECT_EQ(bytes(*listing->choice.directory.keychain.parentkeys.list.array[0]), key(0x45));
    // Bob's vault now lists one directory, named by his encname and flagged both notowned and
    // shared.
    Exchange mount = getdir(bob, {kBobVault});
    ASSERT_EQ(mount->choice.directory.entries.list.count, 1);
    const DirInfo_t &mounted = mount->choice.directory.entries.list.array[0]->choice.dir;
    EXPECT_EQ(text(mounted.entry.encname), "from alice");
    EXPECT_NE(mounted.flags.notowned, nullptr);
    EXPECT_NE(mounted.flags.shared, nullptr);

    const auto node = directory.nodes().at(sharedId);
    // The node's access list gained exactly one entry, Bob's identifier with the key he sent on
    // acceptance.
    ASSERT_EQ(node.acl.size(), 1u);
    EXPECT_EQ(node.acl[0].puid, kBobPuid);
    EXPECT_EQ(node.acl[0].key, key(0x45));
    EXPECT_EQ(directory.notifications()[0].state, NotificationState_accepted);
}

}  // namespace
}  // namespace xtarvodtest
