// The vault commands of a storage user: a vault's information,
// statistics and history, its clean-up and its registration.
#include "connection.h"

#include <algorithm>

extern "C" {
#include "HistoryRecord.h"
#include "asn_SET_OF.h"
}

#include "reply_encoding.h"
#include "request_decoding.h"

namespace tarvod::engine {

// A null range gives a default Range; a present one copies fromdate and the optional todate.
Range Connection::rangeOf(const DateRange_t *r)
{
    Range range;
    if (r) {
        range.from = r->fromdate;
        range.to = opt(r->todate);
    }
    return range;
}

// Limits and current usage come from the vault book, the usage walked from disk on this call.
bool Connection::vaultInfo(long sid, std::optional<long> tid, const std::string &name)
{
    VaultInfo info;
    if (auto failure = vaults().info(user_, name, info))
        return reply(sid, tid, errorReply(*failure), true);
    ReplyBuilder b;
    EVaultResult_t &r = b.v1(ReplyTarvoV1_PR_evault).choice.evault;
    // The vendor name stays empty for a vault no vendor made.
    setOctets(r.vendor, info.vendor);
    r.limits.count = info.limits.count;
    r.limits.size = info.limits.size;
    r.values.count = info.used.count;
    r.values.size = info.used.size;
    // Frozen is sent as the presence of an empty NULL element and left out otherwise.
    if (info.frozen)
        r.frozen = alloc<NULL_t>();
    setOctets(r.id, info.id);
    return reply(sid, tid, b.encode(), true);
}

bool Connection::vaultStatistics(long sid, std::optional<long> tid, const std::string &name, const DateRange_t *range)
{
    Statistics s;
    if (auto failure = vaults().statistics(user_, name, rangeOf(range), s))
        return reply(sid, tid, errorReply(*failure), true);
    ReplyBuilder b;
    StatisticsResult_t &r = b.v1(ReplyTarvoV1_PR_stat).choice.stat;
    r.logins = s.logins;
    r.readops = s.readops;
    r.readbytes = s.readbytes;
    r.writeops = s.writeops;
    r.writebytes = s.writebytes;
    return reply(sid, tid, b.encode(), true);
}

bool Connection::vaultHistory(long sid, std::optional<long> tid, const std::string &name, const DateRange_t *range)
{
    std::vector<HistoryEntry> records;
    if (auto failure = vaults().history(user_, name, rangeOf(range), records))
        return reply(sid, tid, errorReply(*failure), true);
    // Oldest first; records of one second keep the order they were made in.
    std::stable_sort(records.begin(), records.end(),
                     [](const HistoryEntry &a, const HistoryEntry &b) { return a.time < b.time; });
    return reply(sid, tid, historyReply(records), true);
}

std::optional<Failure> Connection::cleanupVault(const std::string &name)
{
    // confirmUser spends the issued ticket even when the clean-up then fails, so each clean-up
    // needs a fresh ticket.
    if (auto failure = confirmUser())
        return failure;
    return vaults().cleanup(user_, name, now());
}

std::optional<Failure> Connection::registerVault(const std::string &name, const std::string &ticket)
{
    if (auto failure = confirmUser())
        return failure;
    if (auto failure = vaults().registerVault(user_, name, ticket, now()))
        return failure;
    // The new vault's first history entry is a mkdir of its folder, recorded only after
    // registration succeeds.
    vaults().record(user_, "/" + name, Op::mkdir, std::nullopt, now());
    return std::nullopt;
}

}  // namespace tarvod::engine
