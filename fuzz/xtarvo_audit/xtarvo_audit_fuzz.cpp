// Audit trails from the Xtarvo server: one reply (DER of `ReplyTarvoV3`)
// handed to the three readers of a trail (a directory's, whose key is
// known, a group's and the user's) as the agent's reply path hands it.
// Each chunk they report must hold the entries the reply had, with texts
// and identifiers the client may read while its callback runs.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/paths.h"
#include "requests/audit/audit.h"
#include "xtarvo_fuzz_rig.h"

extern "C" {
#include "AuditEntry.h"
#include "ContHistoryResult.h"
#include "ReplyTarvoV3.h"
}

using namespace xtarvo_fuzz;

namespace {

const ReplyTarvoV3_t *current = nullptr;

// The entries of the reply's trail, when it is one of that kind.
struct Trail {
    AuditEntry_t *const *array = nullptr;
    int count = -1;  // not a trail of that kind
};

Trail trail(HistoryResult_PR kind)
{
    if (current == nullptr || current->present != ReplyTarvoV3_PR_history)
        return {};
    const HistoryResult_t &h = current->choice.history.history;
    if (h.present != kind)
        return {};
    switch (kind) {
    case HistoryResult_PR_dir:
        return {h.choice.dir.entries.list.array, h.choice.dir.entries.list.count};
    case HistoryResult_PR_group:
        return {h.choice.group.entries.list.array, h.choice.group.entries.list.count};
    default:
        return {h.choice.user.entries.list.array, h.choice.user.entries.list.count};
    }
}

std::string textOf(const OCTET_STRING_t &o)
{
    return o.buf && o.size > 0 ? std::string(reinterpret_cast<const char *>(o.buf), static_cast<size_t>(o.size))
                               : std::string();
}

// What every kind of entry shares.
template <class Entry> void checkCommon(const Entry &out, const AuditEntry_t &in)
{
    check(out.time == in.time, "an entry's time changed");
    check(out.operation != nullptr && out.info != nullptr, "an entry without its texts");
    touchText(out.operation);
    touchText(out.info);
    // A text with a NUL reads as the part before it.
    check(textOf(in.operation).compare(0, std::strlen(out.operation), out.operation) == 0, "an operation text changed");
    check(out.result >= 0 && out.result <= 3, "a result outside the known ones");
}

template <class Result> const Result *resultOf(void *result, size_t size)
{
    check(result != nullptr && size == sizeof(Result), "a trail chunk of another size");
    return static_cast<const Result *>(result);
}

void walk(int code, void *result, size_t size)
{
    if (code == XTARVO_OK_DIR_AUDIT) {
        const auto *r = resultOf<xtarvo_dir_audit_result_t>(result, size);
        const Trail list = trail(HistoryResult_PR_dir);
        check(list.count >= 0 && r->count == static_cast<size_t>(list.count), "entries lost or made up");
        for (size_t i = 0; i < r->count; ++i) {
            checkCommon(r->entries[i], *list.array[i]);
            touch(r->entries[i].user.data, r->entries[i].user.size);
            // No Tessivo key: no chain opens, so no name is known.
            check(r->entries[i].target_name == nullptr, "a name decrypted without a Tessivo key");
        }
    } else if (code == XTARVO_OK_GROUP_AUDIT) {
        const auto *r = resultOf<xtarvo_group_audit_result_t>(result, size);
        const Trail list = trail(HistoryResult_PR_group);
        check(list.count >= 0 && r->count == static_cast<size_t>(list.count), "entries lost or made up");
        for (size_t i = 0; i < r->count; ++i) {
            checkCommon(r->entries[i], *list.array[i]);
            touch(r->entries[i].user.data, r->entries[i].user.size);
            touch(r->entries[i].target_name, r->entries[i].target_name_size);
        }
    } else if (code == XTARVO_OK_USER_AUDIT) {
        const auto *r = resultOf<xtarvo_user_audit_result_t>(result, size);
        const Trail list = trail(HistoryResult_PR_user);
        check(list.count >= 0 && r->count == static_cast<size_t>(list.count), "entries lost or made up");
        for (size_t i = 0; i < r->count; ++i)
            checkCommon(r->entries[i], *list.array[i]);
    } else {
        check(false, "a trail reported with another code");
    }
}

// A chunk without `final` leaves the reader open for the next; anything
// else ends it, once.
void checkReports(const ReplyRig &rig)
{
    const bool more = current->present == ReplyTarvoV3_PR_history && current->choice.history.final == nullptr;
    size_t finished = 0;
    for (const Report &r : rig.reports)
        finished += r.finished ? 1 : 0;
    check(finished <= 1, "a reader completed more than once");
    if (finished == 0)
        check(rig.reports.size() <= 1 && (rig.reports.empty() || more), "a reader left open after a last chunk");
}

int fuzzOne(ReplyTarvoV3_t *reply)
{
    current = reply;
    ReplyRig &rig = ReplyRig::instance();
    xtarvo_session *s = nullptr;

    // The trail of "/Projects", whose key the reader holds already.
    rig.reset(walk);
    auto *dir = ReplyRig::started(new Xtarvo_GetDirAudit(&s, nullptr));
    {
        const char vault[] = "Projects";
        OCTET_STRING_t name = view(reinterpret_cast<const unsigned char *>(vault), sizeof vault - 1);
        dir->path = xtarvo_path_alloc();
        check(xtarvo_path_create(dir->path, xtarvo_path_root, nullptr, &name, 21, 1, 0, nullptr) == 0, "no vault path");
        dir->dir_key = new SecretKey(kDirectoryKey, kSecretKeySize);
        dir->have_key = true;
        dir->history_sid = 1;
    }
    rig.deliver(dir, *reply, ReplyTarvoV3_PR_history);
    checkReports(rig);
    ReplyRig::finish(s);

    rig.reset(walk);
    auto *group = ReplyRig::started(new Xtarvo_GetGroupAudit(&s, nullptr));
    rig.deliver(group, *reply, ReplyTarvoV3_PR_history);
    checkReports(rig);
    ReplyRig::finish(s);

    rig.reset(walk);
    auto *user = ReplyRig::started(new Xtarvo_GetUserAudit(&s, nullptr));
    rig.deliver(user, *reply, ReplyTarvoV3_PR_history);
    checkReports(rig);
    ReplyRig::finish(s);
    current = nullptr;
    return 0;
}

}  // namespace

XTARVO_FUZZ_TARGET(ReplyTarvoV3_t, asn_DEF_ReplyTarvoV3, prepareLibrary(ReplyRig::onComplete), fuzzOne)
