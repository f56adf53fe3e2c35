// The audit trail through the engine's dispatch: what the handlers record
// and how a directory's history is sent, in chunks when asked.
#include "engine_rig.h"

extern "C" {
#include "AuditEntry.h"
#include "DateRange.h"
}

namespace xtarvodtest {
namespace {

// One audit entry reduced to what the tests compare; isFile is true when the entry's isfile field
// is present.
struct Line {
    std::string operation;
    std::string name;
    bool isFile;
};

// Returns an empty list for a reply that is not a directory history, so a wrong reply kind fails
// the size assertions.
std::vector<Line> linesOf(const ReplyTarvoV3_t &reply)
{
    std::vector<Line> lines;
    if (reply.present != ReplyTarvoV3_PR_history || reply.choice.history.history.present != HistoryResult_PR_dir)
        return lines;
    const auto &entries = reply.choice.history.history.choice.dir.entries.list;
    for (int i = 0; i < entries.count; ++i)
        lines.push_back({text(entries.array[i]->operation), text(entries.array[i]->targetname),
                         entries.array[i]->isfile != nullptr});
    return lines;
}

TEST_F(EngineTest, ADirectoryHistoryListsWhatWasDoneInIt)
{
    auto alice = logIn(kAlice);
    ASSERT_EQ(mkdir(alice, {kAliceVault}, "album")->present, ReplyTarvoV3_PR_entry);
    ASSERT_EQ(create(alice, {kAliceVault}, "photo")->present, ReplyTarvoV3_PR_entry);
    // Added straight to the audit trail with time 5. The range check below keeps only this line at
    // todate 10, so the handler-recorded lines carry later times.
    xtarvod::AuditRecord added;
    added.dir = kAliceVault;
    added.operation = "rename";
    added.encname = {'x'};
    added.time = 5;
    directory.addAudit(added);

    auto history = [&](xtarvod::ConnectionState &c, const std::vector<long> &path) {
        return send(c, RequestTarvoV3_PR_dirhistory,
                    [&](RequestTarvoV3_t &r) { putPath(r.choice.dirhistory.path, path); });
    };
    Exchange all = history(alice, {kAliceVault});
    ASSERT_EQ(all->present, ReplyTarvoV3_PR_history);
    // The whole history fits in one reply, so this reply is marked final.
    EXPECT_NE(all->choice.history.final, nullptr);
    const auto lines = linesOf(*all);
    // The two handler lines come first, in the order they were done, then the added rename.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].operation, "mkdir");
    EXPECT_EQ(lines[0].name, "album");
    EXPECT_FALSE(lines[0].isFile);
    EXPECT_EQ(lines[1].operation, "create");
    EXPECT_EQ(lines[1].name, "photo");
    EXPECT_TRUE(lines[1].isFile);
    EXPECT_EQ(lines[2].operation, "rename");
    // Each line carries the reader's key chain to the directory.
    const AuditEntry_t &entry = *all->choice.history.history.choice.dir.entries.list.array[0];
    ASSERT_NE(entry.keys, nullptr);
    ASSERT_EQ(entry.keys->parentkeys.list.count, 1);
    // The reader here is the owner of the vault, so the chain holds a single parent key.
    EXPECT_EQ(bytes(*entry.keys->parentkeys.list.array[0]), key(0xA5));

    // Only lines within the asked time range.
    Exchange ranged = send(alice, RequestTarvoV3_PR_dirhistory, [&](RequestTarvoV3_t &r) {
        putPath(r.choice.dirhistory.path, {kAliceVault});
        r.choice.dirhistory.range = make<DateRange_t>();
        // Only todate is set, so the range is open at its start and covers everything up to time
        // 10.
        r.choice.dirhistory.range->todate = make<long>();
        *r.choice.dirhistory.range->todate = 10;
    });
    const auto early = linesOf(*ranged);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].operation, "rename");

    auto bob = logIn(kBob);
    // A user without access to the vault gets fileNotFound rather than a separate permission
    // error.
    EXPECT_EQ(history(bob, {kAliceVault}).errorCode(), ErrorCode_fileNotFound);
}

TEST_F(EngineTest, AHistoryLongerThanAChunkIsSentInSeveralReplies)
{
    auto alice = logIn(kAlice);
    for (const char *name : {"a", "b", "c", "d", "e"})
        ASSERT_EQ(mkdir(alice, {kAliceVault}, name)->present, ReplyTarvoV3_PR_entry);
    // With a chunk of 2 and five entries, the history goes out as 2 + 2 lines through sendEarlier
    // and 1 line in the returned reply.
    directory.setHistoryChunk(2);
    std::vector<std::vector<Line>> early;
    std::vector<bool> earlyFinal;
    // Records each early reply. Returning true reports it as delivered, so dispatch goes on to the
    // next chunk.
    alice.sendEarlier = [&](const ReplyTarvoV3_t &reply) {
        early.push_back(linesOf(reply));
        earlyFinal.push_back(reply.choice.history.final != nullptr);
        return true;
    };
    Exchange last = send(alice, RequestTarvoV3_PR_dirhistory,
                         [&](RequestTarvoV3_t &r) { putPath(r.choice.dirhistory.path, {kAliceVault}); });
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(early[0].size(), 2u);
    EXPECT_EQ(early[1].size(), 2u);
    EXPECT_EQ(early[0][0].name, "a");
    EXPECT_EQ(early[1][1].name, "d");
    // Only the last reply carries final.
    EXPECT_EQ(earlyFinal, (std::vector<bool>{false, false}));
    const auto tail = linesOf(*last);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].name, "e");
    EXPECT_NE(last->choice.history.final, nullptr);

    // A connection that cannot take an early reply gets no answer at all.
    alice.sendEarlier = [](const ReplyTarvoV3_t &) { return false; };
    Exchange broken;
    broken.request->present = RequestTarvoV3_PR_dirhistory;
    putPath(broken.request->choice.dirhistory.path, {kAliceVault});
    // Calls dispatch directly on a fresh Exchange. A failed early send makes dispatch return
    // false, leaving no reply to send.
    EXPECT_FALSE(server.dispatch(*broken.request, *broken.reply, alice));
}

}  // namespace
}  // namespace xtarvodtest
