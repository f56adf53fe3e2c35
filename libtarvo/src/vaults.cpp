// The user's vault calls: information, statistics and history over a time
// range, registering a vault with a vendor's ticket, emptying a vault.
#include "request.h"
#include "session.h"

extern "C" {
#include "DateRange.h"
#include "HistoryRecord.h"
}

using namespace tarvo;

namespace {

// The range member: none when from is 0; no end when to is 0.
bool setRange(DateRange_t *&range, long from, long to)
{
    // With from 0 the member is left as it is and to is ignored, so from 0 with to 500 sends no
    // range at all.
    if (from == 0)
        return true;
    range = member<DateRange_t>();
    // A member that could not be made is reported by false, which the callers turn into
    // outOfMemory().
    if (!range)
        return false;
    range->fromdate = from;
    // A to of 0 leaves todate absent: from 100 with to 0 gives a range that starts at 100 and has
    // no end.
    if (to != 0) {
        range->todate = member<long>();
        if (!range->todate)
            return false;
        *range->todate = to;
    }
    return true;
}

}  // namespace

// Checks the connection, asks for the vault by name and requires an evault reply; info may be
// null, and then only the status is returned.
TARVO_EXPORT int tarvo_getevaultinfo(const std::string &evault, tarvo_eVaultInfo *info)
{
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_evault);
    if (!setText(request.value.choice.evault.name, evault))
        return outOfMemory();
    AnswerV1 answer;
    if (int rc = askV1(request, answer, ReplyTarvoV1_PR_evault))
        return rc;
    if (info) {
        const EVaultResult_t &r = answer.value.choice.evault;
        info->vendor = textOf(r.vendor);
        info->id = textOf(r.id);
        info->limitCount = r.limits.count;
        info->limitSize = r.limits.size;
        info->usedCount = r.values.count;
        info->usedSize = r.values.size;
        // frozen is set when the reply carries the member at all, not from the member's value.
        info->frozen = r.frozen != nullptr;
    }
    return TARVO_OK;
}

// A failure to fill either the vault name or the range is reported as out of memory; from and to
// follow setRange.
TARVO_EXPORT int tarvo_getevaultstats(const std::string &evault, tarvo_eVaultStats *stats, long from, long to)
{
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_stat);
    if (!setText(request.value.choice.stat.evault, evault) || !setRange(request.value.choice.stat.range, from, to))
        return outOfMemory();
    AnswerV1 answer;
    if (int rc = askV1(request, answer, ReplyTarvoV1_PR_stat))
        return rc;
    if (stats) {
        const StatisticsResult_t &r = answer.value.choice.stat;
        stats->logins = r.logins;
        stats->readops = r.readops;
        stats->readbytes = r.readbytes;
        stats->writeops = r.writeops;
        stats->writebytes = r.writebytes;
    }
    return TARVO_OK;
}

TARVO_EXPORT int tarvo_getevaulthistory(const std::string &evault, std::vector<tarvo_HistoryRecord> *records, long from,
                                        long to)
{
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_history);
    if (!setText(request.value.choice.history.evault, evault) ||
        !setRange(request.value.choice.history.range, from, to))
        return outOfMemory();
    AnswerV1 answer;
    if (int rc = askV1(request, answer, ReplyTarvoV1_PR_history))
        return rc;
    if (records) {
        const auto &list = answer.value.choice.history.records.list;
        // The vector takes the reply's count, so entries past it are dropped, and a reply with no
        // records empties it.
        records->resize(static_cast<size_t>(list.count));
        for (int i = 0; i < list.count; ++i) {
            const HistoryRecord_t *from = list.array[i];
            tarvo_HistoryRecord &to = (*records)[static_cast<size_t>(i)];
            to.time = from->time;
            // An operation this library does not know keeps the element's own.
            if (from->operation >= TARVO_HISTORY_LOGIN && from->operation <= TARVO_HISTORY_MOVE)
                to.operation = static_cast<int>(from->operation);
            // A record without a path gets an empty string, and one without a size gets 0.
            to.path = from->path ? textOf(*from->path) : std::string();
            to.size = from->size ? *from->size : 0;
        }
    }
    return TARVO_OK;
}

TARVO_EXPORT int tarvo_newevault(const std::string &name, const std::string &ticket, unsigned timeoutMs)
{
    // The ticket authentication runs first, keeping the key of an earlier authentication and with
    // no removal callback; only a negative result stops the call, so a positive one goes on to the
    // request.
    if (int rc = tarvo_vexlor_auth(timeoutMs, nullptr, nullptr, nullptr, nullptr, true); rc < 0)
        return rc;
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_newevault);
    if (!setText(request.value.choice.newevault.name, name) || !setText(request.value.choice.newevault.ticket, ticket))
        return outOfMemory();
    return expectOk(request);
}

TARVO_EXPORT int tarvo_cleanupevault(const std::string &evault, unsigned timeoutMs)
{
    // The same authentication as in tarvo_newevault comes before the cleanup request, and the
    // result of expectOk is returned.
    if (int rc = tarvo_vexlor_auth(timeoutMs, nullptr, nullptr, nullptr, nullptr, true); rc < 0)
        return rc;
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_cleanup);
    if (!setText(request.value.choice.cleanup.evault, evault))
        return outOfMemory();
    return expectOk(request);
}
