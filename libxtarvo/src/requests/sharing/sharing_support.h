// What the request objects of the users, groups, sharing and notification
// families share: their completion codes, the conversions of user ids and
// access lists, the opening and re-wrapping of offered keys, and the ways
// they start and report.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <cryptopp/filters.h>

#include "requests/request_helpers.h"
#include "requests/sharing/sharing.h"
#include "requests/users/groups.h"
#include "requests/users/users.h"

extern "C" {
#include "ACLEntry.h"
#include "DateTimeAccess.h"
}

namespace sharing_support {

using namespace xtarvo_ops;
inline constexpr uint64_t kSharedNotOwned = XTARVO_PATH_SHARED | XTARVO_PATH_NOT_OWNED;

// The user name of a credential record, or "Unknown" for other forms.
inline char *credentialName(const ExtCredential_t &credential)
{
    switch (credential.present) {
    case ExtCredential_PR_openid:
        return xtarvo_str_new_from_asn(&credential.choice.openid.openid);
    case ExtCredential_PR_ldap:
        return xtarvo_str_new_from_asn(&credential.choice.ldap.user);
    case ExtCredential_PR_saml:
        return xtarvo_str_new_from_asn(&credential.choice.saml.fedid);
    default:
        return strdup("Unknown");
    }
}

inline xtarvo_puid_t pointInto(const OCTET_STRING_t &o) { return {o.buf, o.buf ? static_cast<size_t>(o.size) : 0}; }

inline xtarvo_puid_t copyPuid(const OCTET_STRING_t &o)
{
    const size_t n = o.buf ? static_cast<size_t>(o.size) : 0;
    auto *data = static_cast<unsigned char *>(std::malloc(n ? n : 1));
    if (n)
        std::memcpy(data, o.buf, n);
    return {data, n};
}

// A list of `count` users or groups (none for a count below 1): the arrays
// of ids and names, and with `details` those of full names and domains.
inline xtarvo_groups_list_t newGroupsList(int count, bool details)
{
    xtarvo_groups_list_t list{};
    list.count = count > 0 ? static_cast<size_t>(count) : 0;
    if (list.count == 0)
        return list;
    list.ids = static_cast<xtarvo_puid_t *>(std::calloc(list.count, sizeof(xtarvo_puid_t)));
    list.names = static_cast<char **>(std::calloc(list.count, sizeof(char *)));
    if (details) {
        list.full_names = static_cast<char **>(std::calloc(list.count, sizeof(char *)));
        list.domains = static_cast<char **>(std::calloc(list.count, sizeof(char *)));
    }
    return list;
}

// Frees a list's texts and arrays; the id copies are the caller's.
inline void freeGroupsList(xtarvo_groups_list_t &list)
{
    for (size_t i = 0; i < list.count; ++i) {
        std::free(list.names[i]);
        if (list.full_names)
            std::free(list.full_names[i]);
        if (list.domains)
            std::free(list.domains[i]);
    }
    std::free(list.ids);
    std::free(list.names);
    std::free(list.full_names);
    std::free(list.domains);
    list = {};
}

// The rights of the flag word, each a value of the list's own (the
// conversion points them at one shared value, which a reset would free).
inline void ownedAccess(AccessList_t &list, long flags)
{
    xtarvo_flags2ac(&list, flags);
    NULL_t *AccessList_t::*const rights[] = {
        &AccessList_t::readacl,     &AccessList_t::writeacl,     &AccessList_t::readdata,   &AccessList_t::writedata,
        &AccessList_t::readprevrev, &AccessList_t::addrevisions, &AccessList_t::readaudit,  &AccessList_t::readnames,
        &AccessList_t::writenames,  &AccessList_t::addentries,   &AccessList_t::delentries,
    };
    for (auto member : rights)
        if (list.*member)
            list.*member = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
}

// The key a group's access list holds for the logged-in user: the user's
// own entry, else the owner's key when the user owns the group.
inline const OCTET_STRING_t *groupKeyFor(const ACList_t &acl)
{
    for (int i = 0; i < acl.entries.list.count; ++i)
        if (samePuid(acl.entries.list.array[i]->puid))
            return &acl.entries.list.array[i]->key;
    return samePuid(acl.ownerpuid) ? &acl.ownerkey : nullptr;
}

// The group's key from its access list; 0, or the code with the error
// reported.
inline int decryptGroupKey(XtarvoBasicSession *self, const ACList_t &acl, SecretKey **key)
{
    const OCTET_STRING_t *wrapped = groupKeyFor(acl);
    if (wrapped == nullptr) {
        self->report_error(XTARVO_E_PERMISSION, "Cannot get group key from the group ACL");
        return XTARVO_E_PERMISSION;
    }
    if (SecretKey::decrypt_key(*wrapped, key, nullptr) != 0) {
        self->report_error(XTARVO_E_KEY, "Cannot decrypt group key from the group ACL");
        return XTARVO_E_KEY;
    }
    return 0;
}

// A key wrapped for the logged-in user's public key (an offer's), opened
// with the private key on the Tessivo key.
inline int decryptOffered(const std::basic_string<unsigned char> &wrapped, SecretKey **key)
{
    OCTET_STRING_t blob{};
    blob.buf = const_cast<uint8_t *>(wrapped.data());
    blob.size = static_cast<int>(wrapped.size());
    return SecretKey::decrypt_key_pk(blob, key);
}

// An offered key wrapped again for the service's store of the user's keys;
// 0, or -3 with the error reported (`what` names the key).
inline int rewrapOffered(XtarvoBasicSession *self, const std::basic_string<unsigned char> &wrapped, OCTET_STRING_t &out,
                         const char *what)
{
    SecretKey *key = nullptr;
    if (decryptOffered(wrapped, &key) != 0) {
        self->report_error(XTARVO_E_KEY, "Error decrypting %s key", what);
        return XTARVO_E_KEY;
    }
    const int rc = key->encrypt_key(out);
    key->Release();
    if (rc != 0) {
        self->report_error(XTARVO_E_KEY, "Error encrypting %s key", what);
        return XTARVO_E_KEY;
    }
    return 0;
}

// Reports `count` records, one a callback: each but the last as a partial
// result, the last as the completion (no records: the completion alone).
// `fill` makes record i, `release` frees what it copied; it stops early
// when the caller aborts.
template <class Record, class Fill, class Release>
void reportRecords(XtarvoBasicSession *self, int code, int count, Fill fill, Release release)
{
    if (count <= 0) {
        self->report_done(code);
        return;
    }
    for (int i = 0; i < count; ++i) {
        Record record{};
        fill(i, record);
        if (i + 1 < count)
            self->report_partial(code, &record, sizeof record);
        else
            self->report_success(code, &record);
        release(record);
        if (self->aborted() || self->finished())
            break;
    }
}

// The period of an access, when both its ends are given.
inline DateTimeAccess_t *accessTimes(long from, long to)
{
    if (from == 0 || to == 0)
        return nullptr;
    auto *times = static_cast<DateTimeAccess_t *>(std::calloc(1, sizeof(DateTimeAccess_t)));
    times->frm = from;
    times->to = to;
    return times;
}

// Starts an operation whose one request the caller built: it goes at once,
// and what the command holds is freed after.
template <class T>
int sendOnce(xtarvo_session **s, T *object, RequestTarvoV3_PR kind, asn_TYPE_descriptor_t &type, void *command,
             size_t size, ReplyTarvoV3_PR expected)
{
    return start(s, object, [&](T *o) {
        int rc = o->send_request(kind, command, size, expected, nullptr);
        ASN_STRUCT_FREE_CONTENTS_ONLY(type, command);
        return rc;
    });
}

// The same for a logged-in user only; without one the command is freed
// and nothing is made.
template <class Make>
int requestWhenLoggedIn(xtarvo_session **s, Make make, RequestTarvoV3_PR kind, asn_TYPE_descriptor_t &type,
                        void *command, size_t size, ReplyTarvoV3_PR expected)
{
    if (int rc = needLogin(s)) {
        ASN_STRUCT_FREE_CONTENTS_ONLY(type, command);
        return rc;
    }
    return sendOnce(s, make(), kind, type, command, size, expected);
}

// Completes an accepted share with its new directory, which is marked as
// shared and owned by someone else; nothing when no path was made.
inline void reportSharedEntry(XtarvoBasicSession *self, xtarvo_path *p, int code)
{
    if (p == nullptr)
        return;
    p->flags |= kSharedNotOwned;
    if (p->component_flags)
        p->component_flags[p->depth - 1] = p->flags;
    xtarvo_mkdir_result_t result{p};
    self->report_success(code, &result);
}

// The longest RSA public key taken from the service: the modulus of the
// largest keys in use, and an exponent of a machine word (keys use 65537).
inline constexpr unsigned kMaxPublicModulusBits = 16384;
inline constexpr unsigned kMaxPublicExponentBits = 64;

// Decodes a user's public key from the service; 0 or a code with the
// session's text set by `fail`.
template <class Fail>
int decodePublicKey(const OCTET_STRING_t &der, CryptoPP::RSAFunction &key, char fingerprint[kKeyFingerprintSize],
                    Fail fail)
{
    XTLOG(XLOG_DEBUG, "Got public key: %ld bytes", static_cast<long>(der.size));
    // Without a verified server the key could be anyone's.
    if (!xtarvo_state().verifyPeer) {
        fail(XTARVO_E_BROKEN_DATA, "Refusing a user's public key from an unverified server", "");
        return XTARVO_E_BROKEN_DATA;
    }
    try {
        CryptoPP::ArraySource source(der.buf, der.buf ? static_cast<size_t>(der.size) : 0, true);
        key.BERDecode(source);
    } catch (const std::exception &e) {
        fail(XTARVO_E_BROKEN_DATA, "Error decoding user's public key: %s ", e.what());
        return XTARVO_E_BROKEN_DATA;
    }
    // Wrapping a key costs a power of the exponent modulo the modulus, on
    // the agent thread: a key far beyond any in use (a public exponent of
    // thousands of bits) would hold every session of the library for
    // seconds to hours.
    if (key.GetModulus().BitCount() > kMaxPublicModulusBits ||
        key.GetPublicExponent().BitCount() > kMaxPublicExponentBits) {
        fail(XTARVO_E_BROKEN_DATA, "Refusing a user's public key: %s",
             "its modulus or its public exponent is too long");
        return XTARVO_E_BROKEN_DATA;
    }
    xtarvo_fingerprint(der.buf, static_cast<size_t>(der.size), fingerprint);
    return 0;
}

}  // namespace sharing_support
