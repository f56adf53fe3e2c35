// The audit trail: histories of a directory, a group and a user, sent in chunks.
#include "directory_records.h"

namespace xtarvod {

using namespace records;

// Keeps the lines in the trail's stored order. The pointers point into `audit_`, so the trail must
// not grow while they are in use.
template <class Pick> std::vector<const AuditRecord *> DirectoryService::auditLines(const DateRange *range, Pick pick)
{
    std::vector<const AuditRecord *> lines;
    for (const AuditRecord &line : audit_)
        if (pick(line) && inRange(range, line.time))
            lines.push_back(&line);
    return lines;
}

namespace {

// Sends the entries in chunks: all but the last early, the last in `out`
// with `final`.
template <class Fill>
bool chunked(ReplyTarvoV3_t &out, ConnectionState &connection, size_t total, size_t chunk, HistoryResult_PR kind,
             Fill fill)
{
    // A chunk of 0 means everything goes in one reply. With no entries at all, the step of 1 still
    // runs the loop once, giving one empty final reply. Example: total 5 and chunk 2 send [0,2)
    // and [2,4) early, then [4,5) in `out`.
    const size_t step = chunk ? chunk : (total ? total : 1);
    size_t at = 0;
    for (;;) {
        const size_t end = std::min(total, at + step);
        const bool last = end >= total;
        ReplyTarvoV3_t early{};
        // Early replies are built locally and freed here. Only the last one is built into `out`,
        // which the server sends with `final` set.
        ReplyTarvoV3_t &reply = last ? out : early;
        reply.present = ReplyTarvoV3_PR_history;
        ContHistoryResult_t &history = reply.choice.history;
        history.history.present = kind;
        for (size_t i = at; i < end; ++i)
            fill(history.history, i);
        if (last) {
            history.final = make<NULL_t>();
            return true;
        }
        // A missing or failing `sendEarlier` stops the history. Returning false tells the server
        // to send nothing for this request.
        const bool sent = connection.sendEarlier && connection.sendEarlier(early);
        // Freed whether or not it was sent, since `sendEarlier` only reads the reply.
        ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_ReplyTarvoV3, &early);
        if (!sent)
            return false;
        at = end;
    }
}

// `user` is set only for a non-empty user, and `isfile` only for files. With `withName` false, the
// target name goes out empty.
AuditEntry_t *auditEntry(const AuditRecord &line, bool withName)
{
    auto *entry = make<AuditEntry_t>();
    entry->time = line.time;
    if (!line.user.empty()) {
        entry->user = make<OCTET_STRING_t>();
        put(*entry->user, line.user);
    }
    put(entry->operation, line.operation);
    put(entry->targetname, withName ? line.encname : Octets());
    put(entry->addinfo, line.info);
    entry->result = line.result;
    if (line.isFile)
        entry->isfile = make<NULL_t>();
    return entry;
}

}  // namespace

bool DirectoryService::dirhistory(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &c)
{
    // The path must resolve, for this user, to a directory (else fileNotFound), and the user must
    // have a key chain to it (else permissionDenied).
    const User &user = users_[c.user];
    const DirHistoryCommand_t &command = request.choice.dirhistory;
    auto path = resolve(user, idsOf(command.path));
    std::vector<Octets> chain;
    if (path.empty() || !path.back()->dir)
        return error(reply, ErrorCode_fileNotFound);
    if (!keyChain(user, path, chain))
        return error(reply, ErrorCode_permissionDenied);
    const long dir = path.back()->id;
    auto lines = auditLines(command.range, [dir](const AuditRecord &line) { return line.dir == dir; });
    return chunked(reply, c, lines.size(), historyChunk_, HistoryResult_PR_dir, [&](HistoryResult_t &h, size_t i) {
        const AuditRecord &line = *lines[i];
        AuditEntry_t *entry = auditEntry(line, true);
        // Lines marked `withKeys` false carry no chain. Otherwise a line's own `keys` replace the
        // reader's chain.
        if (line.withKeys) {
            entry->keys = make<KeyChain_t>();
            putChain(*entry->keys, line.keys.empty() ? chain : line.keys);
        }
        ASN_SEQUENCE_ADD(&h.choice.dir.entries.list, entry);
    });
}

bool DirectoryService::grphistory(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &c)
{
    const GroupHistoryCommand_t &command = request.choice.grphistory;
    Group *g = groupOf(command.group);
    if (g == nullptr)
        return error(reply, ErrorCode_fileNotFound);
    // Only members may read a group's history. Membership is matched on the reader's puid.
    if (std::find(g->members.begin(), g->members.end(), users_[c.user].puid) == g->members.end())
        return error(reply, ErrorCode_permissionDenied);
    auto lines = auditLines(command.range, [g](const AuditRecord &line) { return line.group == g->gid; });
    return chunked(reply, c, lines.size(), historyChunk_, HistoryResult_PR_group, [&](HistoryResult_t &h, size_t i) {
        ASN_SEQUENCE_ADD(&h.choice.group.entries.list, auditEntry(*lines[i], true));
    });
}

bool DirectoryService::userhistory(const RequestTarvoV3_t &request, ReplyTarvoV3_t &reply, ConnectionState &c)
{
    const UserHistoryCommand_t &command = request.choice.userhistory;
    // Picks the lines whose `user` equals the reader's puid. Their names are left out, since there
    // is no directory key to go with them.
    const Octets self = users_[c.user].puid;
    auto lines = auditLines(command.range, [&self](const AuditRecord &line) { return line.user == self; });
    return chunked(reply, c, lines.size(), historyChunk_, HistoryResult_PR_user, [&](HistoryResult_t &h, size_t i) {
        ASN_SEQUENCE_ADD(&h.choice.user.entries.list, auditEntry(*lines[i], false));
    });
}

}  // namespace xtarvod
