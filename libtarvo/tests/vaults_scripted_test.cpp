// The vault calls against a server played by the test: the time range sent,
// how information, statistics and history are read, and the failures.
#include "dirs_scripted_server.h"

extern "C" {
#include "DateRange.h"
#include "HistoryRecord.h"
}

using namespace tarvotest;

namespace {

// One history entry as the scripted server sends it; an empty path or size leaves that member out
// of the encoded record.
struct Record {
    long time;
    long operation;
    std::optional<std::string> path;
    std::optional<long> size;
};

// Encodes a v1 history reply with the records in the given order, e.g. {{100, 1, "/box/a", 32}}
// gives one record with all four members set.
Bytes historyOf(const std::vector<Record> &records)
{
    auto r = replyV1(ReplyTarvoV1_PR_history);
    for (const Record &src : records) {
        auto *h = make<HistoryRecord_t>();
        h->time = src.time;
        h->operation = src.operation;
        if (src.path) {
            h->path = make<OCTET_STRING_t>();
            set(*h->path, *src.path);
        }
        if (src.size) {
            h->size = make<long>();
            *h->size = *src.size;
        }
        ASN_SET_ADD(&r->choice.tarvov1.choice.history.records.list, h);
    }
    return der(r);
}

// Encodes a v1 statistics reply; the five arguments fill logins, read operations, read bytes,
// write operations and write bytes in that order, as InformationAndStatistics checks with 1 to 5.
Bytes statisticsOf(long a, long b, long c, long d, long e)
{
    auto r = replyV1(ReplyTarvoV1_PR_stat);
    StatisticsResult_t &s = r->choice.tarvov1.choice.stat;
    s.logins = a;
    s.readops = b;
    s.readbytes = c;
    s.writeops = d;
    s.writebytes = e;
    return der(r);
}

// A range goes into a history or statistics request only when the start is nonzero, and its end
// only when the end is nonzero too; each case runs both calls against one server.
TEST(TarvoVaultsScripted, TimeRangeIsSentOnlyFromAStart)
{
    // range says whether the request should carry a range; todate is the end it should carry, if
    // any.
    struct Case {
        long from, to;
        bool range;
        std::optional<long> todate;
    };
    const Case cases[] = {
        {0, 0, false, std::nullopt},
        {0, 500, false, std::nullopt},  // no start: no range at all, whatever the end
        {100, 0, true, std::nullopt},
        {100, 500, true, 500},
    };
    Scripted s;
    for (const Case &c : cases) {
        // An empty history reply is enough here, because only the request that the call sends is
        // checked.
        ASSERT_EQ(s.exchange(historyOf({}), [&] { return tarvo_getevaulthistory("box", nullptr, c.from, c.to); }), 0);
        ASSERT_EQ(s.v1().present, RequestTarvoV1_PR_history);
        const HistoryCommand_t &h = s.v1().choice.history;
        EXPECT_EQ(str(h.evault), "box");
        // The streamed values name the failing case, since one loop covers all four.
        ASSERT_EQ(h.range != nullptr, c.range) << c.from << " " << c.to;
        if (c.range) {
            EXPECT_EQ(h.range->fromdate, c.from);
            // Compared as optionals, so a request with no end matches nullopt; e.g. case {100, 0}
            // expects fromdate 100 and no todate.
            EXPECT_EQ(h.range->todate ? std::optional<long>(*h.range->todate) : std::nullopt, c.todate);
        }
        // The statistics call gets a reply of all zeros; again only its request matters.
        ASSERT_EQ(
            s.exchange(statisticsOf(0, 0, 0, 0, 0), [&] { return tarvo_getevaultstats("box", nullptr, c.from, c.to); }),
            0);
        ASSERT_EQ(s.v1().present, RequestTarvoV1_PR_stat);
        EXPECT_EQ(str(s.v1().choice.stat.evault), "box");
        ASSERT_EQ(s.v1().choice.stat.range != nullptr, c.range);
        if (c.range) {
            EXPECT_EQ(s.v1().choice.stat.range->todate != nullptr, c.todate.has_value());
        }
    }
}

// The request bytes: [20] { [0] { [13] SEQUENCE { [0] "v", [1] SEQUENCE { [0] 1 } } } }, and
// a recursive removal with its NULL flag.
TEST(TarvoVaultsScripted, HistoryRequestBytes)
{
    Scripted s;
    ASSERT_EQ(s.exchange(historyOf({}), [] { return tarvo_getevaulthistory("v", nullptr, 1, 0); }), 0);
    // Start 1 and end 0, so the range carries a start and no end, like the {100, 0} case above.
    EXPECT_EQ(spacedHex(s.lastBytes()), spacedHex(hexBytes("B4 10 A0 0E AD 0C 30 0A 80 01 76 A1 05 30 03 80 01 01")));
    // A plain OK reply answers the removal; only the bytes of its request are compared.
    ASSERT_EQ(s.exchange(okReplyBytes(), [] { return tarvo_rm("/v", true); }), 0);
    EXPECT_EQ(spacedHex(s.lastBytes()), spacedHex(hexBytes("B4 0C A0 0A AA 08 30 06 80 02 2F 76 81 00")));
}

TEST(TarvoVaultsScripted, HistoryGivesOneElementPerRecord)
{
    // Records at times 100, 200 and 300: a known operation with a path and a size, a known one
    // with neither, and operation 42, which the library does not map.
    const Bytes three = historyOf({{100, 1, std::string("/box/a"), 32},
                                   {200, 6, std::nullopt, std::nullopt},
                                   {300, 42, std::string("/box/b"), 7}});
    Scripted s;
    // Into a longer vector: exactly three elements remain.
    std::vector<tarvo_HistoryRecord> records(5);
    // Every element starts as APPEND, which shows whether the unknown operation overwrote the
    // element's own or kept it.
    for (auto &r : records)
        r.operation = TARVO_HISTORY_APPEND;
    // A vector of five checks that the extra elements are removed, not left behind.
    ASSERT_EQ(s.exchange(three, [&] { return tarvo_getevaulthistory("box", &records, 0, 0); }), 0);
    ASSERT_EQ(records.size(), 3u);
    // Elements are found by time, not by position, so the test does not depend on the order in
    // which the library fills them; operations 1 and 6 are expected as CREATE and RM.
    const auto &created = lookUp(records, &tarvo_HistoryRecord::time, int64_t{100});
    EXPECT_EQ(created.operation, TARVO_HISTORY_CREATE);
    EXPECT_EQ(created.path, "/box/a");
    EXPECT_EQ(created.size, 32);
    // A record without path and size.
    const auto &removed = lookUp(records, &tarvo_HistoryRecord::time, int64_t{200});
    EXPECT_EQ(removed.operation, TARVO_HISTORY_RM);
    // The missing members come back as an empty path and a size of 0.
    EXPECT_EQ(removed.path, "");
    EXPECT_EQ(removed.size, 0);
    // An operation the library does not know leaves the element's own.
    EXPECT_EQ(lookUp(records, &tarvo_HistoryRecord::time, int64_t{300}).operation, TARVO_HISTORY_APPEND);
    // Into an empty vector: three new elements, the unknown operation 0.
    std::vector<tarvo_HistoryRecord> fresh;
    ASSERT_EQ(s.exchange(three, [&] { return tarvo_getevaulthistory("box", &fresh, 0, 0); }), 0);
    ASSERT_EQ(fresh.size(), 3u);
    // A new element keeps operation 0 when the reply's operation is unknown.
    EXPECT_EQ(lookUp(fresh, &tarvo_HistoryRecord::time, int64_t{300}).operation, 0);
    // An empty history empties the vector; a refusal leaves it.
    ASSERT_EQ(s.exchange(historyOf({}), [&] { return tarvo_getevaulthistory("box", &fresh, 0, 0); }), 0);
    EXPECT_TRUE(fresh.empty());
    // Error 9 is expected as TARVO_ENOTFOUND, with the server's text as the last error, while
    // records still holds the three elements from the first call.
    EXPECT_EQ(s.exchange(errorReply(9, "No such vault"), [&] { return tarvo_getevaulthistory("x", &records, 0, 0); }),
              TARVO_ENOTFOUND);
    EXPECT_EQ(lastError(), "No such vault");
    EXPECT_EQ(records.size(), 3u);
}

TEST(TarvoVaultsScripted, InformationAndStatistics)
{
    auto r = replyV1(ReplyTarvoV1_PR_evault);
    EVaultResult_t &v = r->choice.tarvov1.choice.evault;
    set(v.vendor, "Acme");
    set(v.id, "ev-7");
    v.limits.count = 10;
    v.limits.size = 4096;
    v.values.count = 3;
    v.values.size = 96;
    Scripted s;
    tarvo_eVaultInfo info;
    // Set beforehand, so that a reply with no frozen member has to clear it rather than leave it.
    info.frozen = true;
    ASSERT_EQ(s.exchange(der(r), [&] { return tarvo_getevaultinfo("box", &info); }), 0);
    EXPECT_EQ(str(s.v1().choice.evault.name), "box");
    EXPECT_EQ(info.vendor, "Acme");
    EXPECT_EQ(info.id, "ev-7");
    EXPECT_EQ(info.limitCount, 10);
    EXPECT_EQ(info.limitSize, 4096);
    EXPECT_EQ(info.usedCount, 3);
    EXPECT_EQ(info.usedSize, 96);
    EXPECT_FALSE(info.frozen);  // no frozen member: not frozen
    // The NULL member is the flag; the same reply, encoded again, now reads as frozen.
    v.frozen = make<NULL_t>();
    ASSERT_EQ(s.exchange(der(r), [&] { return tarvo_getevaultinfo("box", &info); }), 0);
    EXPECT_TRUE(info.frozen);
    // A null output pointer is accepted, and the call still returns 0.
    EXPECT_EQ(s.exchange(der(r), [] { return tarvo_getevaultinfo("box", nullptr); }), 0);

    tarvo_eVaultStats stats;
    ASSERT_EQ(s.exchange(statisticsOf(1, 2, 3, 4, 5), [&] { return tarvo_getevaultstats("box", &stats, 0, 0); }), 0);
    EXPECT_EQ(stats.logins, 1);
    EXPECT_EQ(stats.readops, 2);
    EXPECT_EQ(stats.readbytes, 3);
    EXPECT_EQ(stats.writeops, 4);
    EXPECT_EQ(stats.writebytes, 5);
}

TEST(TarvoVaultsScripted, WrongAnswersAndRefusals)
{
    struct Case {
        Bytes reply;
        int result;
        std::string text;
    };
    // An OK reply or a history reply to an information or statistics call is a protocol error; a
    // refusal with no text takes the error's name as its message, e.g. 19 gives
    // "permissionDenied".
    const Case cases[] = {
        {okReplyBytes(), TARVO_EPROTOCOL, "Invalid TARVO reply."},
        {historyOf({}), TARVO_EPROTOCOL, "Invalid TARVO reply."},
        {errorReply(17, "The vault is frozen"), TARVO_EFROZEN, "The vault is frozen"},
        {errorReply(19, nullptr), TARVO_EPERMISSION, "permissionDenied"},
        {errorReply(4, nullptr), TARVO_EUNAUTHORIZED, "unauthorizedCommand"},
    };
    Scripted s;
    for (const Case &c : cases) {
        tarvo_eVaultInfo info;
        info.vendor = "kept";
        // Each reply is used twice, for information and then for statistics, and both calls expect
        // the same result.
        EXPECT_EQ(s.exchange(c.reply, [&] { return tarvo_getevaultinfo("box", &info); }), c.result);
        EXPECT_EQ(lastError(), c.text);
        // "kept" and logins 9 are markers: a failed call must write nothing into the outputs.
        EXPECT_EQ(info.vendor, "kept");
        tarvo_eVaultStats stats;
        stats.logins = 9;
        EXPECT_EQ(s.exchange(c.reply, [&] { return tarvo_getevaultstats("box", &stats, 1, 2); }), c.result);
        EXPECT_EQ(stats.logins, 9);
    }
}

// Calls that confirm with the key first: without a key nothing is sent.
TEST(TarvoVaultsScripted, ConfirmingCallsNeedAKey)
{
    // The PC/SC client socket is pointed at a path that does not exist, so no key can be reached
    // and the session holds no token handle.
    inChild([] {
        ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/pcscd.comm", 1);
        Scripted s;
        ASSERT_EQ(tarvo::session().hToken, nullptr);
        EXPECT_EQ(tarvo_cleanupevault("box", 200), TARVO_ENOTOKEN);
        EXPECT_EQ(lastError(), "No VEXLOR token found");
        EXPECT_EQ(tarvo_newevault("box", "EVAULT:1", 200), TARVO_ENOTOKEN);
        // Both calls fail before any request reaches the server.
        EXPECT_EQ(s.requestCount(), 0u);
    });
}

// Marking the session initialised with no connection makes each vault call fail with ENOTCONN and
// its message.
TEST(TarvoVaultsScripted, NotConnected)
{
    tarvo::session().Initialized = true;
    const std::function<int()> calls[] = {
        [] { return tarvo_getevaultinfo("box", nullptr); },
        [] { return tarvo_getevaultstats("box", nullptr, 0, 0); },
        [] { return tarvo_getevaulthistory("box", nullptr, 0, 0); },
        [] { return tarvo_newevault("box", "t", 100); },
        [] { return tarvo_cleanupevault("box", 100); },
    };
    for (const auto &call : calls) {
        // EXPECT rather than ASSERT, so a failure does not stop the test before the reset below.
        EXPECT_EQ(call(), TARVO_ENOTCONN);
        EXPECT_EQ(lastError(), "Not connected");
    }
    // Reset, so that the flag does not carry over into later tests in the same process.
    tarvo::session().Initialized = false;
}

}  // namespace
