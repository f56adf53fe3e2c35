// Access lists from the Xtarvo server: one reply (DER of `ReplyTarvoV3`)
// handed to the request objects that read access lists, as the agent's
// reply path hands it: the group's information, a directory listing, and
// an invitation that opens the group's key from the list. The user's key
// is then looked up in every access list of the reply, and each entry's
// rights go through the flag word and back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/paths.h"
#include "requests/directories/dir_command.h"
#include "requests/users/groups.h"
#include "protocol/private_codes.h"
#include "xtarvo_fuzz_rig.h"

extern "C" {
#include "ACLEntry.h"
#include "ACList.h"
#include "AccessList.h"
#include "ReplyTarvoV3.h"
}

using namespace xtarvo_fuzz;

namespace {

constexpr long kRightsMask = (1L << 10) - 1;

void walk(int code, void *result, size_t size)
{
    if (code != XTARVO_OK_GROUP_INFO || result == nullptr)
        return;
    check(size == sizeof(xtarvo_group_info_t), "a group's information of another size");
    const auto *info = static_cast<const xtarvo_group_info_t *>(result);
    for (size_t i = 0; i < info->acl_count; ++i) {
        touch(info->acl[i].puid.data, info->acl[i].puid.size);
        check((info->acl[i].access & ~kRightsMask) == 0, "rights outside the flag word");
    }
    touch(info->owner.data, info->owner.size);
    for (size_t i = 0; i < info->member_count; ++i) {
        touch(info->members[i].data, info->members[i].size);
        xtarvo_puid_free(info->members[i]);  // the caller's
    }
    touchText(info->name);
}

// The rights of one list through the flag word and back.
void rightsRoundTrip(const AccessList_t &list)
{
    const long flags = xtarvo_ac2flags(&list);
    check((flags & ~kRightsMask) == 0, "rights outside the flag word");
    AccessList_t again{};
    xtarvo_flags2ac(&again, flags);
    check(xtarvo_ac2flags(&again) == flags, "rights changed on their way through the flag word");
}

bool isUser(const OCTET_STRING_t &puid)
{
    return puid.buf && static_cast<size_t>(puid.size) == _xtarvo_puid_size &&
        std::memcmp(puid.buf, _xtarvo_puid, _xtarvo_puid_size) == 0;
}

// The user's key from a list: the owner's or the user's entry; without a
// Tessivo key a found key fails on the key, and nothing is handed out.
void userKey(const ACList_t &acl)
{
    auto rights = [](const auto &entries) {
        for (int i = 0; i < entries.list.count; ++i) {
            rightsRoundTrip(entries.list.array[i]->access);
            if (entries.list.array[i]->writeaclmask)
                rightsRoundTrip(*entries.list.array[i]->writeaclmask);
        }
    };
    rights(acl.entries);
    rights(acl.groups);
    const OCTET_STRING_t *expected = nullptr;
    if (isUser(acl.ownerpuid)) {
        expected = &acl.ownerkey;
    } else {
        for (int i = 0; i < acl.entries.list.count && expected == nullptr; ++i)
            if (isUser(acl.entries.list.array[i]->puid))
                expected = &acl.entries.list.array[i]->key;
    }
    SecretKey *key = nullptr;
    const int rc = SecretKey::get_key(acl, &key);
    check(key == nullptr, "a user's key opened without a Tessivo key");
    if (expected == nullptr)
        check(rc == XTARVO_E_NOT_IN_ACL, "a user outside the list was not refused as such");
    else if (expected->size < static_cast<int>(kSecretKeySize))
        check(rc == XTARVO_E_ACL_KEY_SHORT, "a short key was not refused as such");
    else
        check(rc != 0, "a user's key opened without a Tessivo key");
}

const ACList_t *aclOf(const ReplyTarvoV3_t &reply)
{
    switch (reply.present) {
    case ReplyTarvoV3_PR_group:
        return &reply.choice.group.acl;
    case ReplyTarvoV3_PR_directory:
        return &reply.choice.directory.acl;
    case ReplyTarvoV3_PR_shortdir:
        return &reply.choice.shortdir.acl;
    default:
        return nullptr;
    }
}

int fuzzOne(ReplyTarvoV3_t *reply)
{
    ReplyRig &rig = ReplyRig::instance();

    // The group's information.
    rig.reset(walk);
    xtarvo_session *s = nullptr;
    auto *info = ReplyRig::started(new Xtarvo_GetGroupInfo(&s, nullptr));
    rig.deliver(info, *reply, ReplyTarvoV3_PR_group);
    rig.expectOneCompletion();
    ReplyRig::finish(s);

    // A directory listing of "/Projects/Reports".
    rig.reset(nullptr);
    auto *listing = ReplyRig::started(new Xtarvo_GetDir(&s, nullptr));
    {
        const char vault[] = "Projects";
        OCTET_STRING_t name = view(reinterpret_cast<const unsigned char *>(vault), sizeof vault - 1);
        listing->path = xtarvo_path_alloc();
        check(xtarvo_path_create(listing->path, xtarvo_path_root, nullptr, &name, 21, 1, 0, nullptr) == 0,
              "no vault path");
    }
    rig.deliver(listing, *reply, ReplyTarvoV3_PR_directory);
    rig.expectOneCompletion();
    ReplyRig::finish(s);

    // An invitation that waits for the group's key.
    rig.reset(nullptr);
    auto *invite = ReplyRig::started(new Xtarvo_InviteUserToGroup(&s, nullptr));
    invite->group_sid = 1;
    invite->user_sid = 2;
    rig.deliver(invite, *reply, ReplyTarvoV3_PR_NOTHING, 1);
    rig.expectOneCompletion();
    ReplyRig::finish(s);

    if (const ACList_t *acl = aclOf(*reply))
        userKey(*acl);
    return 0;
}

}  // namespace

XTARVO_FUZZ_TARGET(ReplyTarvoV3_t, asn_DEF_ReplyTarvoV3, prepareLibrary(ReplyRig::onComplete), fuzzOne)
