// Users and their public keys from the Xtarvo server: one reply (DER of
// `ReplyTarvoV3`) handed to the user look-ups and to an invitation to a
// group that waits for the invitee's public key, as the agent's reply path
// hands it. A key the library accepts must be one a key can be wrapped
// with, as the invitation then does.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <cryptopp/rsa.h>

#include "requests/sharing/sharing_support.h"
#include "requests/users/groups.h"
#include "requests/users/users.h"
#include "xtarvo_fuzz_rig.h"

extern "C" {
#include "ReplyTarvoV3.h"
#include "UserInfoResultV3.h"
}

using namespace xtarvo_fuzz;

namespace {

void checkFingerprint(const char *fingerprint)
{
    for (size_t i = 0; i < kKeyFingerprintSize - 1; ++i) {
        const char c = fingerprint[i];
        check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'), "a fingerprint of other than hex digits");
    }
    check(fingerprint[kKeyFingerprintSize - 1] == '\0', "a fingerprint without its end");
}

void walk(int code, void *result, size_t size)
{
    if (code == XTARVO_OK_USER_INFO) {
        check(size == sizeof(xtarvo_user_info_t), "user information of another size");
        const auto *info = static_cast<const xtarvo_user_info_t *>(result);
        touchText(info->name);
        touchText(info->full_name);
        touchText(info->domain);
        checkFingerprint(info->public_key_sha256);
    } else if (code == XTARVO_OK_FIND_USER) {
        check(size == sizeof(xtarvo_puid_t), "a user id of another size");
        auto *puid = static_cast<xtarvo_puid_t *>(result);
        touch(puid->data, puid->size);
        xtarvo_puid_free(*puid);  // the caller's
    } else if (code == XTARVO_OK_LIST_USERS || code == XTARVO_OK_SEARCH_USERS) {
        check(size == sizeof(xtarvo_groups_list_t), "a user list of another size");
        auto *list = static_cast<xtarvo_groups_list_t *>(result);
        for (size_t i = 0; i < list->count; ++i) {
            touch(list->ids[i].data, list->ids[i].size);
            xtarvo_puid_free(list->ids[i]);  // the caller's
            touchText(list->names[i]);
            touchText(list->full_names[i]);
            touchText(list->domains[i]);
        }
    } else {
        check(false, "a look-up reported with another code");
    }
}

// The key as the library reads it; a key it accepts must wrap a key.
void publicKey(const OCTET_STRING_t &der)
{
    CryptoPP::RSAFunction key;
    char fingerprint[kKeyFingerprintSize];
    int failures = 0;
    auto fail = [&](int, const char *, const char *) { ++failures; };
    const int rc = sharing_support::decodePublicKey(der, key, fingerprint, fail);
    check((rc == 0) == (failures == 0), "a refused key without its report, or the other way round");
    if (rc != 0)
        return;
    checkFingerprint(fingerprint);
    SecretKey groupKey(kDirectoryKey, kSecretKeySize);
    Filled wrapped;
    if (groupKey.encrypt_key_pk(key, wrapped.value) == 0)
        check(static_cast<size_t>(wrapped.value.size) == key.GetModulus().ByteCount(),
              "a wrapped key not as long as the modulus");
}

int fuzzOne(ReplyTarvoV3_t *reply)
{
    ReplyRig &rig = ReplyRig::instance();
    xtarvo_session *s = nullptr;

    auto lookup = [&](XtarvoBasicSession *object, ReplyTarvoV3_PR expected) {
        rig.reset(walk);
        rig.deliver(ReplyRig::started(object), *reply, expected);
        rig.expectOneCompletion();
        ReplyRig::finish(s);
    };
    lookup(new Xtarvo_GetUserInfo(&s, nullptr), ReplyTarvoV3_PR_userinfo);
    lookup(new Xtarvo_FindUser(&s, nullptr), ReplyTarvoV3_PR_userinfo);
    lookup(new Xtarvo_ListUsers(&s, nullptr), ReplyTarvoV3_PR_userlist);
    lookup(new Xtarvo_SearchUsers(&s, nullptr), ReplyTarvoV3_PR_userlist);

    // An invitation that holds the group's key and waits for the
    // invitee's: with it, the group's key is wrapped for the invitee and
    // the invitation sent (which fails here: there is no connection).
    rig.reset(nullptr);
    auto *invite = ReplyRig::started(new Xtarvo_InviteUserToGroup(&s, nullptr));
    invite->group_key = new SecretKey(kDirectoryKey, kSecretKeySize);
    invite->have_group_key = true;
    invite->group_sid = 2;
    invite->user_sid = 1;
    invite->info = strdup("");
    rig.deliver(invite, *reply, ReplyTarvoV3_PR_NOTHING, 1);
    rig.expectOneCompletion();
    ReplyRig::finish(s);

    if (reply->present == ReplyTarvoV3_PR_userinfo)
        publicKey(reply->choice.userinfo.publickey);
    return 0;
}

}  // namespace

XTARVO_FUZZ_TARGET(ReplyTarvoV3_t, asn_DEF_ReplyTarvoV3, prepareLibrary(ReplyRig::onComplete), fuzzOne)
