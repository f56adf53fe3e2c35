// The readers of the audit trail: a directory's, a group's and the user's.
#include <cstdlib>
#include <cstring>

#include "sharing.h"

extern "C" {
#include "AuditEntry.h"
#include "DirHistoryCommand.h"
#include "GroupHistoryCommand.h"
#include "UserHistoryCommand.h"
}

using namespace xtarvo_ops;

namespace {

// The codes that each reader's partial reports and completion carry.
constexpr int kDirAuditDone = 36;
constexpr int kGroupAuditDone = 37;
constexpr int kUserAuditDone = 38;

// Results 0 to 2 are passed through, and every other value becomes 3: for example -1 gives 3 and 5
// gives 3.
int resultOf(long value)
{
    return value >= 0 && value <= 2 ? static_cast<int>(value) : 3;
}

// The returned bytes point into the entry and are not copied, so they are valid only while the
// chunk is being delivered.
xtarvo_puid_t userOf(const AuditEntry_t &entry)
{
    if (entry.user == nullptr)
        return {nullptr, 0};
    return {entry.user->buf, static_cast<size_t>(entry.user->size)};
}

// Delivers one chunk: an intermediate report without `final`, else the
// completion. True when the exchange goes on.
template <class Session, class Result>
bool deliver(Session *self, int code, Result &result, bool final)
{
    // The final chunk goes out as the completion and ends the exchange. Every other chunk is an
    // intermediate report of the result's size.
    if (final) {
        self->report_success(code, &result);
        return false;
    }
    self->report_partial(code, &result, sizeof result);
    return true;
}

} // namespace

// ------------------------------------------------------------ directory

Xtarvo_GetDirAudit::~Xtarvo_GetDirAudit()
{
    if (path)
        xtarvo_path_free(path);
}

// The command is reset whether or not the send worked, because xtarvo_path_to_asn and makeRange
// filled it.
int Xtarvo_GetDirAudit::makeRequest()
{
    DirHistoryCommand_t command{};
    xtarvo_path_to_asn(&command.path, path);
    command.range = makeRange(from, to);
    int rc = send_request(RequestTarvoV3_PR_dirhistory, &command, sizeof command, ReplyTarvoV3_PR_history,
                          &history_sid);
    resetCommand(asn_DEF_DirHistoryCommand, &command);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Error sending request");
    return rc;
}

// Both the reply alternative and the history alternative must be the directory ones. Either
// mismatch reports an error and ends the session.
long Xtarvo_GetDirAudit::onFinalReply(long, ReplyTarvoV3_t *reply)
{
    if (reply->present != ReplyTarvoV3_PR_history) {
        report_error(XTARVO_E_REPLY, "Unexpected server reply");
        return 1;
    }
    const ContHistoryResult_t &chunk = reply->choice.history;
    if (chunk.history.present != HistoryResult_PR_dir) {
        report_error(XTARVO_E_REPLY, "Unexpected server reply");
        return 1;
    }
    const auto &list = chunk.history.choice.dir.entries.list;
    xtarvo_dir_audit_result_t result{};
    result.count = static_cast<size_t>(list.count);
    // At least one element is allocated, so a chunk with no entries still has an entries pointer.
    // calloc leaves every target_name null until a name is decrypted.
    result.entries = static_cast<xtarvo_dir_audit_entry_t *>(
        std::calloc(result.count ? result.count : 1, sizeof(xtarvo_dir_audit_entry_t)));
    KeyCache cache;   // one chunk's entries often share their chain
    for (size_t i = 0; i < result.count; ++i) {
        const AuditEntry_t &entry = *list.array[i];
        xtarvo_dir_audit_entry_t &out = result.entries[i];
        out.time = entry.time;
        out.operation = xtarvo_str_new_from_asn(&entry.operation);
        out.info = xtarvo_str_new_from_asn(&entry.addinfo);
        out.user = userOf(entry);
        out.is_file = entry.isfile != nullptr;
        out.result = resultOf(entry.result);
        // The target name is kept only when the key chain resolves, the name decrypts and
        // xtarvo_plain_name accepts it. Otherwise the decrypted text is freed and target_name
        // stays null.
        if (entry.keys) {
            SecretKey *key = nullptr;
            if (SecretKey::resolve_key_chain(*entry.keys, &key, &cache) == 0) {
                char *name = nullptr;
                if (key->decrypt_name_pc(entry.targetname, &name) == 0 && xtarvo_plain_name(name))
                    out.target_name = name;
                else
                    std::free(name);
                key->Release();
            }
        }
    }
    // Every string made for the chunk is freed after delivery, so the receiver must copy whatever
    // it keeps. Returning 0 keeps the session open for the next chunk, and 1 ends it.
    const bool more = deliver(this, kDirAuditDone, result, chunk.final != nullptr);
    for (size_t i = 0; i < result.count; ++i) {
        std::free(result.entries[i].operation);
        std::free(result.entries[i].info);
        std::free(result.entries[i].target_name);
    }
    std::free(result.entries);
    return more ? 0 : 1;
}

extern "C" XTARVO_EXPORT int xtarvo_get_dir_audit(xtarvo_session **s, void *userData, xtarvo_path *dir, long from,
                                                  long to)
{
    // The checks run in order: a null path, the root path (depth 0), a file path, then library
    // state. Each is refused with the matching code.
    if (dir == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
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
    // The path is cloned because the destructor frees it. The result of assure_dir_key is what
    // start receives from the setup lambda.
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
    if (chunk.history.present != HistoryResult_PR_group) {
        report_error(XTARVO_E_REPLY, "Unexpected server reply");
        return 1;
    }
    const auto &list = chunk.history.choice.group.entries.list;
    xtarvo_group_audit_result_t result{};
    result.count = static_cast<size_t>(list.count);
    result.entries = static_cast<xtarvo_group_audit_entry_t *>(
        std::calloc(result.count ? result.count : 1, sizeof(xtarvo_group_audit_entry_t)));
    for (size_t i = 0; i < result.count; ++i) {
        const AuditEntry_t &entry = *list.array[i];
        xtarvo_group_audit_entry_t &out = result.entries[i];
        out.time = entry.time;
        out.operation = xtarvo_str_new_from_asn(&entry.operation);
        out.info = xtarvo_str_new_from_asn(&entry.addinfo);
        out.user = userOf(entry);
        // The target name points into the reply's buffer and is not copied, so only operation and
        // info are freed after delivery.
        const bool empty = entry.targetname.buf == nullptr || entry.targetname.size <= 0;
        out.target_name = empty ? nullptr : entry.targetname.buf;
        out.target_name_size = empty ? 0 : static_cast<size_t>(entry.targetname.size);
        out.result = resultOf(entry.result);
    }
    const bool more = deliver(this, kGroupAuditDone, result, chunk.final != nullptr);
    for (size_t i = 0; i < result.count; ++i) {
        std::free(result.entries[i].operation);
        std::free(result.entries[i].info);
    }
    std::free(result.entries);
    return more ? 0 : 1;
}

long Xtarvo_GetUserAudit::onReply(long, ReplyTarvoV3_t *reply)
{
    const ContHistoryResult_t &chunk = reply->choice.history;
    if (chunk.history.present != HistoryResult_PR_user) {
        report_error(XTARVO_E_REPLY, "Unexpected server reply");
        return 1;
    }
    const auto &list = chunk.history.choice.user.entries.list;
    xtarvo_user_audit_result_t result{};
    result.count = static_cast<size_t>(list.count);
    result.entries = static_cast<xtarvo_user_audit_entry_t *>(
        std::calloc(result.count ? result.count : 1, sizeof(xtarvo_user_audit_entry_t)));
    for (size_t i = 0; i < result.count; ++i) {
        const AuditEntry_t &entry = *list.array[i];
        // The fields are filled in declaration order: time, operation, info, result.
        result.entries[i] = {entry.time, xtarvo_str_new_from_asn(&entry.operation),
                             xtarvo_str_new_from_asn(&entry.addinfo), resultOf(entry.result)};
    }
    const bool more = deliver(this, kUserAuditDone, result, chunk.final != nullptr);
    for (size_t i = 0; i < result.count; ++i) {
        std::free(result.entries[i].operation);
        std::free(result.entries[i].info);
    }
    std::free(result.entries);
    return more ? 0 : 1;
}

extern "C" XTARVO_EXPORT int xtarvo_get_group_audit(xtarvo_session **s, void *userData, xtarvo_puid_t group,
                                                    long from, long to)
{
    // An empty or dataless group id is refused before any state check.
    if (group.data == nullptr || group.size == 0)
        return refuse(s, XTARVO_E_PARAMS);
    if (!xtarvo_state().initialized)
        return refuse(s, XTARVO_E_STATE);
    return start(s, new Xtarvo_GetGroupAudit(s, userData), [&](Xtarvo_GetGroupAudit *o) {
        GroupHistoryCommand_t command{};
        putBytes(command.group, group.data, group.size);
        command.range = makeRange(from, to);
        int rc = o->send_request(RequestTarvoV3_PR_grphistory, &command, sizeof command, ReplyTarvoV3_PR_history,
                                 nullptr);
        resetCommand(asn_DEF_GroupHistoryCommand, &command);
        if (rc != 0)
            XTLOG(XLOG_ERROR, "Error sending request");
        return rc;
    });
}

extern "C" XTARVO_EXPORT int xtarvo_get_user_audit(xtarvo_session **s, void *userData, long from, long to)
{
    if (!xtarvo_state().initialized)
        return refuse(s, XTARVO_E_STATE);
    // The user reader needs only a range. The reply arrives through onReply and is checked for the
    // user history alternative.
    return start(s, new Xtarvo_GetUserAudit(s, userData), [&](Xtarvo_GetUserAudit *o) {
        UserHistoryCommand_t command{};
        command.range = makeRange(from, to);
        int rc = o->send_request(RequestTarvoV3_PR_userhistory, &command, sizeof command, ReplyTarvoV3_PR_history,
                                 nullptr);
        resetCommand(asn_DEF_UserHistoryCommand, &command);
        if (rc != 0)
            XTLOG(XLOG_ERROR, "Error sending request");
        return rc;
    });
}
