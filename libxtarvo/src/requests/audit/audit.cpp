// The readers of the audit trail: a directory's, a group's and the user's.
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "requests/audit/audit.h"
#include "requests/request_helpers.h"

extern "C" {
#include "AuditEntry.h"
#include "DirHistoryCommand.h"
#include "GroupHistoryCommand.h"
#include "UserHistoryCommand.h"
}

using namespace xtarvo_ops;

namespace {

// Server results 0, 1 and 2 pass through unchanged. Any other value, such as -1 or 7, becomes 3.
int resultOf(long value) { return value >= 0 && value <= 2 ? static_cast<int>(value) : 3; }

// The returned identifier points into the reply's buffer and is not copied, so it is valid only
// while the report runs. An entry without a user gives {nullptr, 0}.
xtarvo_puid_t userOf(const AuditEntry_t &entry)
{
    if (entry.user == nullptr)
        return {nullptr, 0};
    return {entry.user->buf, static_cast<size_t>(entry.user->size)};
}

// The entries of one chunk of a trail of the expected kind, or NULL with
// the error reported.
template <class List>
const List *entriesOf(XtarvoBasicSession *self, const ContHistoryResult_t &chunk, HistoryResult_PR kind,
                      const List &list)
{
    // On a kind mismatch the session is completed with XTARVO_E_REPLY, and each caller then
    // returns 1 without delivering anything.
    if (chunk.history.present != kind) {
        self->report_error(XTARVO_E_REPLY, "Unexpected server reply");
        return nullptr;
    }
    return &list;
}

// Delivers one chunk: an intermediate report without `final`, else the
// completion. `fill` makes each entry from its record; the texts it copied
// are freed after the report. 0 while the exchange goes on, else 1.
template <class Result, class List, class Fill>
long deliverChunk(XtarvoBasicSession *self, int code, const List &list, bool final, Fill fill)
{
    using Entry = std::remove_pointer_t<decltype(Result::entries)>;
    Result result{};
    result.count = static_cast<size_t>(list.count);
    // At least one slot is allocated, so a chunk with zero entries still hands over a non-null
    // array with count 0.
    result.entries = static_cast<Entry *>(std::calloc(result.count ? result.count : 1, sizeof(Entry)));
    for (size_t i = 0; i < result.count; ++i) {
        const AuditEntry_t &entry = *list.array[i];
        Entry &out = result.entries[i];
        out.time = entry.time;
        // operation and info are fresh copies; a missing string becomes an allocated empty one.
        // Both are freed after the report.
        out.operation = xtarvo_str_new_from_asn(&entry.operation);
        out.info = xtarvo_str_new_from_asn(&entry.addinfo);
        out.result = resultOf(entry.result);
        fill(entry, out);
    }
    // A chunk counts as last when its final member is present. Earlier chunks go out through
    // report_partial with the size of the result record.
    if (final)
        self->report_success(code, &result);
    else
        self->report_partial(code, &result, sizeof result);
    // Everything copied is freed right after the report, so a receiver must copy what it keeps.
    // Only directory entries get a target_name freed, because only the directory fill allocates
    // one. Group entries point into the reply instead.
    for (size_t i = 0; i < result.count; ++i) {
        std::free(result.entries[i].operation);
        std::free(result.entries[i].info);
        if constexpr (std::is_same_v<Entry, xtarvo_dir_audit_entry_t>)
            std::free(result.entries[i].target_name);
    }
    std::free(result.entries);
    return final ? 1 : 0;
}

// Sends the request of a trail.
template <class T>
int sendHistory(XtarvoBasicSession *self, RequestTarvoV3_PR kind, asn_TYPE_descriptor_t &type, T &command,
                long *sid = nullptr)
{
    // sid is optional; only the directory reader records it, in history_sid.
    int rc = sendAndReset(self, kind, type, command, ReplyTarvoV3_PR_history, sid);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Error sending request");
    return rc;
}

}  // namespace

// ------------------------------------------------------------ directory

Xtarvo_GetDirAudit::~Xtarvo_GetDirAudit()
{
    if (path)
        xtarvo_path_free(path);
}

int Xtarvo_GetDirAudit::makeRequest()
{
    DirHistoryCommand_t command{};
    // makeRequest runs only once the directory's key is known; the range comes from from and to
    // through makeRange.
    xtarvo_path_to_asn(&command.path, path);
    command.range = makeRange(from, to);
    return sendHistory(this, RequestTarvoV3_PR_dirhistory, asn_DEF_DirHistoryCommand, command, &history_sid);
}

long Xtarvo_GetDirAudit::onFinalReply(long, ReplyTarvoV3_t *reply)
{
    // Checked before reading choice.history, so a reply of another type ends the exchange with
    // XTARVO_E_REPLY.
    if (reply->present != ReplyTarvoV3_PR_history) {
        report_error(XTARVO_E_REPLY, "Unexpected server reply");
        return 1;
    }
    const ContHistoryResult_t &chunk = reply->choice.history;
    const auto *list = entriesOf(this, chunk, HistoryResult_PR_dir, chunk.history.choice.dir.entries);
    if (list == nullptr)
        return 1;
    KeyCache cache;  // one chunk's entries often share their chain
    return deliverChunk<xtarvo_dir_audit_result_t>(this, XTARVO_OK_DIR_AUDIT, list->list, chunk.final != nullptr,
                                                   [&cache](const AuditEntry_t &entry, xtarvo_dir_audit_entry_t &out) {
                                                       // An entry without keys gets only user and is_file.
                                                       // A decrypted name is kept only when decryption
                                                       // succeeds and xtarvo_plain_name accepts it.
                                                       // Otherwise it is freed and target_name stays null.
                                                       // The key reference from resolve_key_chain is
                                                       // released in both cases.
                                                       out.user = userOf(entry);
                                                       out.is_file = entry.isfile != nullptr;
                                                       if (entry.keys == nullptr)
                                                           return;
                                                       SecretKey *key = nullptr;
                                                       if (SecretKey::resolve_key_chain(*entry.keys, &key, &cache) != 0)
                                                           return;
                                                       char *name = nullptr;
                                                       if (key->decrypt_name_pc(entry.targetname, &name) == 0 &&
                                                           xtarvo_plain_name(name))
                                                           out.target_name = name;
                                                       else
                                                           std::free(name);
                                                       key->Release();
                                                   });
}

extern "C" XTARVO_EXPORT int xtarvo_get_dir_audit(xtarvo_session **s, void *userData, xtarvo_path *dir, long from,
                                                  long to)
{
    if (dir == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    // Checks run in this order: a null path, the root (depth 0), a file path, then whether the
    // library is initialised. Each failure is refused with its code.
    if (dir->depth == 0) {
        XTLOG(XLOG_ERROR, "Cannot get audit for root path");
        return refuse(s, XTARVO_E_PARAMS);
    }
    if (!xtarvo_path_is_dir(dir)) {
        XTLOG(XLOG_ERROR, "Cannot get audit for file");
        return refuse(s, XTARVO_E_PARAMS);
    }
    if (!xtarvo_state().initialized)
        return refuse(s, XTARVO_E_STATE);
    // The setup gives the reader its own copy of the path, which the destructor frees.
    // assure_dir_key then either sends the key request or schedules makeRequest.
    return start(s, new Xtarvo_GetDirAudit(s, userData), [&](Xtarvo_GetDirAudit *o) {
        o->from = from;
        o->to = to;
        o->path = xtarvo_path_clone(dir);
        return o->assure_dir_key(o->path);
    });
}

// ------------------------------------------------------------ group and user

long Xtarvo_GetGroupAudit::onReply(long, ReplyTarvoV3_t *reply)
{
    const ContHistoryResult_t &chunk = reply->choice.history;
    const auto *list = entriesOf(this, chunk, HistoryResult_PR_group, chunk.history.choice.group.entries);
    if (list == nullptr)
        return 1;
    return deliverChunk<xtarvo_group_audit_result_t>(
        this, XTARVO_OK_GROUP_AUDIT, list->list, chunk.final != nullptr,
        [](const AuditEntry_t &entry, xtarvo_group_audit_entry_t &out) {
            out.user = userOf(entry);
            // Not copied: target_name points into the reply's buffer. A null buffer or a size of 0
            // or less leaves it empty.
            const bool empty = entry.targetname.buf == nullptr || entry.targetname.size <= 0;
            out.target_name = empty ? nullptr : entry.targetname.buf;
            out.target_name_size = empty ? 0 : static_cast<size_t>(entry.targetname.size);
        });
}

long Xtarvo_GetUserAudit::onReply(long, ReplyTarvoV3_t *reply)
{
    const ContHistoryResult_t &chunk = reply->choice.history;
    const auto *list = entriesOf(this, chunk, HistoryResult_PR_user, chunk.history.choice.user.entries);
    if (list == nullptr)
        return 1;
    // User entries carry only the fields that deliverChunk itself fills.
    return deliverChunk<xtarvo_user_audit_result_t>(this, XTARVO_OK_USER_AUDIT, list->list, chunk.final != nullptr,
                                                    [](const AuditEntry_t &, xtarvo_user_audit_entry_t &) {});
}

extern "C" XTARVO_EXPORT int xtarvo_get_group_audit(xtarvo_session **s, void *userData, xtarvo_puid_t group, long from,
                                                    long to)
{
    // A group identifier with no data or zero size is refused before the state check.
    if (group.data == nullptr || group.size == 0)
        return refuse(s, XTARVO_E_PARAMS);
    if (!xtarvo_state().initialized)
        return refuse(s, XTARVO_E_STATE);
    return start(s, new Xtarvo_GetGroupAudit(s, userData), [&](Xtarvo_GetGroupAudit *o) {
        GroupHistoryCommand_t command{};
        // The group identifier is placed in the command with putBytes; the range follows from from
        // and to.
        putBytes(command.group, group.data, group.size);
        command.range = makeRange(from, to);
        return sendHistory(o, RequestTarvoV3_PR_grphistory, asn_DEF_GroupHistoryCommand, command);
    });
}

extern "C" XTARVO_EXPORT int xtarvo_get_user_audit(xtarvo_session **s, void *userData, long from, long to)
{
    if (!xtarvo_state().initialized)
        return refuse(s, XTARVO_E_STATE);
    return start(s, new Xtarvo_GetUserAudit(s, userData), [&](Xtarvo_GetUserAudit *o) {
        UserHistoryCommand_t command{};
        command.range = makeRange(from, to);
        return sendHistory(o, RequestTarvoV3_PR_userhistory, asn_DEF_UserHistoryCommand, command);
    });
}
