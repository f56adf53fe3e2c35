// The history collection: numbering, chains and their operations, the rows
// of the grouped and the plain view, held logins, folder groups, filters
// and counters, and which reads a choice of objects or dates starts.
#include "history_fixture.h"

#include "TarvoNotification.h"
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <map>

using namespace halvane::history;
using namespace halvane::history::test;

namespace {

// The model's record, not the bridge's entry of the same name.
using halvane::history::TarvoHistoryRecord;

TEST(HistoryCollectionInit, DefaultsAndClear)
{
    PendingReads reads;
    const TarvoDate now = kStart;
    HistoryCollection c(reads.reader(), {}, 3, [now] { return now; });
    for (int op = 0; op < kTarvoHistoryOpCount; ++op) {
        EXPECT_EQ(c.getFilters()[static_cast<size_t>(op)], op != kOpEmptyLogin) << op;
        EXPECT_EQ(c.getCounters()[static_cast<size_t>(op)], 0) << op;
    }
    EXPECT_FALSE(c.planeView);
    EXPECT_FALSE(c.showHiddenItems);
    EXPECT_EQ(c.historyCount, 0);
    EXPECT_EQ(c.show_DateTo, now);
    EXPECT_EQ(c.has_DateTo, now);
    EXPECT_EQ(c.show_DateFrom, HistoryCollection::dateMonthAgo(3, now));
    EXPECT_EQ(c.has_DateFrom, c.show_DateFrom);
    EXPECT_FALSE(c.collection);
    EXPECT_FALSE(c.historyVaultName);
    // 2023-11-14 22:13:20 UTC, three calendar months back.
    EXPECT_EQ(TarvoSecondsFromDate(HistoryCollection::dateMonthAgo(3, kStart)), 1700000000 - 92 * 86400);
}

TEST(HistoryCollectionLogins, EmptyLoginsAndHeldLogins)
{
    // Three logins in a row, then an upload: the first two are empty logins,
    // hidden by default; the third is shown before the upload row.
    Loaded l({{0, kOpLogin, std::nullopt},
              {1, kOpLogin, std::nullopt},
              {2, kOpLogin, std::nullopt},
              {3, kOpCreate, "/V/f", 100}});
    EXPECT_EQ(l.collection.historyRecords[0].op, kOpEmptyLogin);
    EXPECT_EQ(l.collection.historyRecords[1].op, kOpEmptyLogin);
    EXPECT_EQ(l.collection.historyRecords[2].op, kOpLogin);
    EXPECT_EQ(l.shape(), (std::vector<std::string>{"2@2", "13[3@3]"}));
    EXPECT_EQ(l.counter(kOpEmptyLogin), 2);
    EXPECT_EQ(l.counter(kOpLogin), 1);
    EXPECT_EQ(l.counter(kOpUpload), 1);

    // With their slot on, empty logins are rows of their own.
    l.collection.getFilters()[kOpEmptyLogin] = true;
    l.collection.initHistoryCollection();
    l.collection.createHistoryCollection();
    EXPECT_EQ(l.shape(), (std::vector<std::string>{"1@0", "1@1", "2@2", "13[3@3]"}));

    // With a name filter, empty logins are not counted.
    l.collection.historyObjectsNames = {"/f"};
    l.collection.initHistoryCollection();
    l.collection.createHistoryCollection();
    EXPECT_EQ(l.counter(kOpEmptyLogin), 0);
    EXPECT_EQ(l.shape(), (std::vector<std::string>{"1@0", "1@1", "2@2", "13[3@3]"}));
}

TEST(HistoryCollectionLogins, OnlyALoginFollowedByARowIsShown)
{
    Loaded l({{0, kOpLogin, std::nullopt},
              {1, kOpMkdir, "/V/d"},
              {2, kOpLogin, std::nullopt},
              {3, kOpMkdir, "/V/e"},
              {4, kOpCreate, "/V/f", 5},
              {5, kOpLogin, std::nullopt}});
    // Both leading logins stand before a row while mkdir is shown.
    EXPECT_EQ(l.shape(), (std::vector<std::string>{"2@0", "4@1", "2@2", "4@3", "13[3@4]"}));
    EXPECT_EQ(l.counter(kOpLogin), 2);
    l.collection.getFilters()[kOpMkdir] = false;
    l.collection.initHistoryCollection();
    l.collection.createHistoryCollection();
    // Of two logins with only filtered-out records between them the later
    // one is shown; the login after the last row is not.
    EXPECT_EQ(l.shape(), (std::vector<std::string>{"2@2", "13[3@4]"}));
    EXPECT_EQ(l.counter(kOpMkdir), 2);  // counted although not shown
    // Both logins still stand before an action: the count does not hang on
    // the boxes.
    EXPECT_EQ(l.counter(kOpLogin), 2);
    // Logins off: none held at all, and still counted.
    l.collection.getFilters()[kOpLogin] = false;
    l.collection.initHistoryCollection();
    l.collection.createHistoryCollection();
    EXPECT_EQ(l.shape(), (std::vector<std::string>{"13[3@4]"}));
    EXPECT_EQ(l.counter(kOpLogin), 2);
}

// The counts beside the boxes say what the loaded range holds: the same
// after every rebuild of the tree (a click on a box rebuilds it without
// numbering the records again), whichever boxes are ticked.
TEST(HistoryCollectionLogins, CountsDoNotHangOnTheBoxesNorAddUpOverRebuilds)
{
    Loaded l({{0, kOpLogin, std::nullopt},
              {1, kOpCreate, "/V/~.<:home:~:@u5>~.f", 8},
              {1, kOpCreate, "/V/f", 9},
              {1, kOpDelete, "/V/~.<:home:~:@u5>~.f"},
              {100, kOpLogin, std::nullopt},
              {101, kOpRead, "/V/f", 9},
              {200, kOpMkdir, "/V/d"},
              {300, kOpMove, "/V/f"},
              {300, kOpMove, "/V/.Trash/~.<:~:+t6>~.f"}});
    const auto counts = l.collection.getCounters();
    EXPECT_EQ(counts[kOpLogin], 2);
    EXPECT_EQ(counts[kOpUpload], 1);
    EXPECT_EQ(counts[kOpDownload], 1);
    EXPECT_EQ(counts[kOpTrash], 1);
    for (int32_t box : {kOpLogin, kOpCreate, kOpUpload, kOpDownload, kOpRead, kOpMkdir, kOpMove, kOpDelete, kOpTrash}) {
        SCOPED_TRACE(box);
        l.collection.getFilters()[static_cast<size_t>(box)] = false;
        l.collection.createHistoryCollection();
        EXPECT_EQ(l.collection.getCounters(), counts);
        l.collection.getFilters()[static_cast<size_t>(box)] = true;
        l.collection.createHistoryCollection();
        EXPECT_EQ(l.collection.getCounters(), counts);
    }
}

TEST(HistoryCollectionChains, ReadThenCreateIsACopyWithinSixtySeconds)
{
    struct Case {
        int64_t gap;
        std::vector<std::string> shape;
        uint64_t firstRowSize;
    };
    // The copy's row tells the size of the file copied, not the bytes read
    // and written together.
    const Case cases[] = {
        {59, {"15[5@0 3@1 6@2]"}, 100},
        {60, {"15[5@0 3@1 6@2]"}, 100},
        {61, {"14[5@0]", "13[3@1 6@2]"}, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gap);
        Loaded l({{0, kOpRead, "/V/A/f", 100}, {c.gap, kOpCreate, "/V/B/f", 0}, {c.gap, kOpWrite, "/V/B/f", 100}});
        EXPECT_EQ(l.shape(), c.shape);
        EXPECT_EQ(l.rowRecord(0).size, c.firstRowSize);
        if (c.gap <= 60) {
            const TarvoHistoryRecord &head = l.collection.historyRecords[0];
            EXPECT_EQ(head.mimicOp, kOpCopy);
            EXPECT_EQ(head.mimicSource, "/A/f");
            EXPECT_EQ(head.mimicTarget, "/B/f");
            EXPECT_EQ(l.counter(kOpCopy), 1);
        } else {
            EXPECT_EQ(l.counter(kOpDownload), 1);
            EXPECT_EQ(l.counter(kOpUpload), 1);
        }
    }
}

TEST(HistoryCollectionChains, RowsOfChainsAndSingleRecords)
{
    struct Case {
        const char *name;
        std::vector<Entry> entries;
        std::vector<std::string> shape;
        int32_t counted;  // the row's code that is counted; 0 none
    };
    const Case cases[] = {
        {"upload of a new file", {{0, kOpCreate, "/V/f", 16}}, {"13[3@0]"}, kOpUpload},
        {"empty create stays a leaf", {{0, kOpCreate, "/V/f", 0}}, {"3@0"}, 0},
        {"single read", {{0, kOpRead, "/V/f", 16}}, {"14[5@0]"}, kOpDownload},
        {"reads of one file", {{0, kOpRead, "/V/f", 16}, {1, kOpRead, "/V/f", 16}}, {"14[5@0 5@1]"}, kOpDownload},
        {"create and writes",
         {{0, kOpCreate, "/V/f", 0}, {1, kOpWrite, "/V/f", 16}, {2, kOpWrite, "/V/f", 16}},
         {"13[3@0 6@1 6@2]"},
         kOpUpload},
        {"trash", {{0, kOpMove, "/V/A/x"}, {1, kOpMove, "/V/.Trash/~.<:A:~:+t7>~.x"}}, {"9[11@0 11@1]"}, kOpTrash},
        {"untrash",
         {{0, kOpMove, "/V/.Trash/~.<:A:~:mv42>~.x"}, {1, kOpMove, "/V/A/x"}},
         {"10[11@0 11@1]"},
         kOpUntrash},
        {"rename", {{0, kOpMove, "/V/A/old"}, {1, kOpMove, "/V/A/~.<old:rn>~.new"}}, {"16[11@0 11@1]"}, 0},
        {"move then no move takes the member's code",
         {{0, kOpMove, "/V/A/x"}, {1, kOpDelete, "/V/~.<:A:~:+c4>~.x"}},
         {"17[11@0 8@1]"},
         0},
        {"move then no move without a code", {{0, kOpMove, "/V/A/x"}, {1, kOpDelete, "/V/A/x"}}, {"0[11@0 8@1]"}, 0},
        {"folder made and moved into place",
         {{0, kOpMkdir, "/V/tmp"}, {1, kOpMove, "/V/tmp"}, {2, kOpMove, "/V/B/~.<:~:mv5>~.tmp"}},
         {"12[4@0 11@1 11@2]"},
         kOpMkdirMoved},
        {"mkdir then something else is cut", {{0, kOpMkdir, "/V/d"}, {1, kOpDelete, "/V/d"}}, {"4@0", "8@1"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l(c.entries);
        EXPECT_EQ(l.shape(), c.shape);
        for (int32_t op : {kOpTrash, kOpUntrash, kOpMkdirMoved, kOpUpload, kOpDownload, kOpCopy})
            EXPECT_EQ(l.counter(op), op == c.counted ? 1 : 0) << op;
    }
}

// A transfer's row tells the size of the file it moved, as the storage
// lists the file: the placeholder that announces the transfer is no part of
// it, nor is the other direction of a copy, which may even make a row of
// its own beside the copy's.
TEST(HistoryCollectionChains, TransferRowsTellTheSizeOfTheFileMoved)
{
    struct Case {
        const char *name;
        std::vector<Entry> entries;
        std::vector<std::string> shape;
        std::vector<uint64_t> sizes;  // of the first row, then of its children rows
    };
    const Case cases[] = {
        {"upload in blocks",
         {{0, kOpCreate, "/V/~.<:home:~:@u5>~.f", 8},
          {0, kOpCreate, "/V/f", 0},
          {0, kOpWrite, "/V/f", 100},
          {0, kOpWrite, "/V/f", 50},
          {0, kOpDelete, "/V/~.<:home:~:@u5>~.f"}},
         {"13[3@0 3@1 6@2 6@3 8@4]"},
         {150}},
        {"upload in one call",
         {{0, kOpCreate, "/V/~.<:home:~:@u5>~.f", 8},
          {0, kOpCreate, "/V/f", 9},
          {0, kOpDelete, "/V/~.<:home:~:@u5>~.f"}},
         {"13[3@0 3@1 8@2]"},
         {9}},
        {"download",
         {{0, kOpCreate, "/V/~.<:home:~:@d5>~.f", 8},
          {0, kOpRead, "/V/f", 0},
          {0, kOpRead, "/V/f", 100},
          {0, kOpRead, "/V/f", 50},
          {0, kOpDelete, "/V/~.<:home:~:@d5>~.f"}},
         {"14[3@0 5@1 5@2 5@3 8@4]"},
         {150}},
        {"copy in one call",
         {{0, kOpCreate, "/V/B/~.<:~:@c5>~.f", 8},
          {0, kOpRead, "/V/f", 9},
          {0, kOpCreate, "/V/B/f", 9},
          {0, kOpDelete, "/V/B/~.<:~:@c5>~.f"}},
         {"15[3@0 5@1 3@2 8@3]"},
         {9}},
        {"copy in blocks: the reads make a row of their own",
         {{0, kOpCreate, "/V/B/~.<:~:@c5>~.f", 8},
          {0, kOpCreate, "/V/B/f", 0},
          {0, kOpRead, "/V/f", 0},
          {0, kOpRead, "/V/f", 100},
          {0, kOpWrite, "/V/B/f", 100},
          {0, kOpRead, "/V/f", 30},
          {0, kOpWrite, "/V/B/f", 30},
          {0, kOpDelete, "/V/B/~.<:~:@c5>~.f"}},
         {"15[15[3@0 3@1 6@4 6@6 8@7] 14[5@2 5@3 5@5 6@6 8@7]]"},
         {130, 130, 130}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l(c.entries);
        EXPECT_EQ(l.shape(), c.shape);
        ASSERT_FALSE(l.rows().empty());
        std::vector<uint64_t> sizes = {l.rowRecord(0).size};
        const TarvoHistoryRowContext context = l.collection.rowContext();
        for (const TarvoHistoryNodePtr &child : l.rows().front()->childNodes())
            if (!child->recordIndex())
                sizes.push_back(child->historyRecord(context)->size);
        EXPECT_EQ(sizes, c.sizes);
    }
}

TEST(HistoryCollectionChains, TrashAndUntrashRowsTellWhereTheObjectWent)
{
    Loaded trash({{0, kOpMove, "/V/A/x"}, {1, kOpMove, "/V/.Trash/~.<:A:~:+t7>~.x"}});
    const TarvoHistoryRowContext tc = trash.collection.rowContext();
    EXPECT_EQ(trash.rows()[0]->historySourcePath(tc), "/V/A/x");
    EXPECT_EQ(trash.rows()[0]->historyDestinationPath(tc), "/V/.Trash/x");
    EXPECT_EQ(trash.rowRecord(0).mimicID, "7");

    Loaded untrash({{0, kOpMove, "/V/.Trash/~.<:A:~:mv42>~.x"}, {1, kOpMove, "/V/A/x"}});
    const TarvoHistoryRecord &g = untrash.rowRecord(0);
    EXPECT_EQ(g.mimicSource, "/.Trash/x");
    EXPECT_EQ(g.mimicTarget, "/A/x");
    EXPECT_FALSE(g.hidden);
    EXPECT_EQ(g.level, 1);
}

TEST(HistoryCollectionChains, AGroupRowNamesTheFoldersItsObjectsLeftAndReached)
{
    // Two objects trashed together share a row that tells the folders: for
    // objects of the root that folder is the root, "/".
    for (const auto &[from, encoded, folder] : {std::tuple{"/V/", "", "/"}, std::tuple{"/V/A/", ":A", "/A"}}) {
        SCOPED_TRACE(from);
        const std::string trashed = std::string("/V/.Trash/~.<") + encoded + ":~:+t7>~.";
        Loaded l({{0, kOpMove, std::string(from) + "x"},
                  {1, kOpMove, trashed + "x"},
                  {2, kOpMove, std::string(from) + "y"},
                  {3, kOpMove, trashed + "y"}});
        ASSERT_EQ(l.rows().size(), 1u);
        const TarvoHistoryRecord &g = l.rowRecord(0);
        EXPECT_EQ(g.level, 2);
        EXPECT_EQ(g.mimicSource, folder);
        EXPECT_EQ(g.mimicTarget, "/.Trash");
    }
}

TEST(HistoryCollectionChains, LinkingShapes)
{
    PendingReads reads;
    HistoryCollection c(reads.reader(), {}, 12);
    c.historyRecords.resize(4);
    for (int i = 0; i < 4; ++i)
        c.historyRecords[static_cast<size_t>(i)].index = i;
    auto &r = c.historyRecords;
    auto links = [&r] {
        std::string s;
        for (const TarvoHistoryRecord &x : r)
            s += std::to_string(x.chainPrev) + "/" + std::to_string(x.chainNext) + " ";
        return s;
    };
    c.connectChainPrev(r[0], r[3]);
    EXPECT_EQ(links(), "0/3 0/0 0/0 -3/0 ");
    // b already has a previous record after a: a, p, b.
    c.historyRecords.assign(4, {});
    for (int i = 0; i < 4; ++i)
        r[static_cast<size_t>(i)].index = i;
    c.connectChainPrev(r[2], r[3]);
    c.connectChainPrev(r[0], r[3]);
    EXPECT_EQ(links(), "0/2 0/0 -2/1 -1/0 ");
    EXPECT_EQ(c.next(r[0]), &r[2]);
    EXPECT_EQ(c.prev(r[3]), &r[2]);
    // b's previous record lies before a: p, a, b.
    c.historyRecords.assign(4, {});
    for (int i = 0; i < 4; ++i)
        r[static_cast<size_t>(i)].index = i;
    c.connectChainPrev(r[0], r[3]);
    c.connectChainPrev(r[2], r[3]);
    EXPECT_EQ(links(), "0/2 0/0 -2/1 -1/0 ");
    EXPECT_EQ(c.prev(r[0]), nullptr);
    EXPECT_EQ(c.next(r[3]), nullptr);
}

TEST(HistoryCollectionChains, InitTwiceOnlyZeroesTheCounters)
{
    Loaded l({{0, kOpMove, "/V/A/x"}, {1, kOpMove, "/V/.Trash/~.<:A:~:+t7>~.x"}, {5, kOpRead, "/V/f", 3}});
    const std::vector<TarvoHistoryRecord> before = l.collection.historyRecords;
    EXPECT_GT(l.counter(kOpTrash), 0);
    l.collection.initHistoryCollection();
    for (int op = 0; op < kTarvoHistoryOpCount; ++op)
        EXPECT_EQ(l.counter(op), 0) << op;
    ASSERT_EQ(l.collection.historyRecords.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        const TarvoHistoryRecord &a = before[i], &b = l.collection.historyRecords[i];
        EXPECT_EQ(std::tie(a.index, a.op, a.chainPrev, a.chainNext, a.chainOp, a.mimicOp),
                  std::tie(b.index, b.op, b.chainPrev, b.chainNext, b.chainOp, b.mimicOp))
            << i;
    }
    EXPECT_EQ(l.collection.historyCount, 3);
}

// Records in time order are linked through indexes of paths and names; a
// history whose times go back somewhere is searched record by record. Both
// must link alike: the same random histories, once in order and once with
// one entry without a path and an earlier time appended (it ends every
// search as the end of the records does), give the same chains.
TEST(HistoryCollectionChains, IndexedSearchLinksAsTheRecordByRecordSearch)
{
    const char *const paths[] = {"/V/a",
                                 "/V/b",
                                 "/V/d/a",
                                 "/V/.~7d/a",
                                 "/V/.~7d",
                                 "/V/d/~.<:x:~:@u1>~.a",
                                 "/V/~.<a:rn>~.b",
                                 "/V/.Trash/~.<::~:+t2>~.a",
                                 "/V/e/~.<:d:~:@c3>~.a",
                                 "/V/~.<:dl>~.b"};
    const int32_t ops[] = {kOpCreate, kOpMkdir, kOpRead, kOpWrite, kOpDelete, kOpMove, kOpLogin};
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<Entry> entries;
        int64_t second = 0;
        const size_t count = 5 + next(60);
        for (size_t i = 0; i < count; ++i) {
            second += next(4) == 0 ? 40 : next(8);
            const int32_t op = ops[next(sizeof ops / sizeof ops[0])];
            entries.push_back({second, op, op == kOpLogin ? std::nullopt : std::optional<std::string>(paths[next(10)]),
                               next(3) * 16});
        }
        Loaded indexed(entries);
        entries.push_back({0, kOpCreate, std::nullopt, 0});
        Loaded walked(entries);
        for (size_t i = 0; i < count; ++i) {
            const TarvoHistoryRecord &x = indexed.collection.historyRecords[i];
            const TarvoHistoryRecord &y = walked.collection.historyRecords[i];
            EXPECT_EQ(std::tie(x.chainPrev, x.chainNext, x.chainOp, x.mimicOp, x.mimicSource, x.mimicTarget),
                      std::tie(y.chainPrev, y.chainNext, y.chainOp, y.mimicOp, y.mimicSource, y.mimicTarget))
                << "record " << i;
        }
    }
}

TEST(HistoryCollectionRows, PlainViewAndFilters)
{
    const std::vector<Entry> entries = {{0, kOpLogin, std::nullopt}, {1, kOpCreate, "/V/f", 0},
                                        {2, kOpWrite, "/V/f", 16},   {3, kOpRead, "/V/.hidden", 16},
                                        {4, kOpMove, "/V/A/x"},      {5, kOpMove, "/V/.Trash/~.<:A:~:+t7>~.x"}};
    Loaded plane(entries, true);
    EXPECT_EQ(plane.shape(), (std::vector<std::string>{"2@0", "3@1", "6@2", "11@4", "11@5"}));
    EXPECT_EQ(plane.counter(kOpMove), 2);
    EXPECT_EQ(plane.counter(kOpUpload), 0);  // rows are made only in the grouped view

    plane.collection.showHiddenItems = true;
    plane.collection.getFilters()[kOpWrite] = false;
    plane.collection.initHistoryCollection();
    plane.collection.createHistoryCollection();
    EXPECT_EQ(plane.shape(), (std::vector<std::string>{"2@0", "3@1", "5@3", "11@4", "11@5"}));
    EXPECT_EQ(plane.counter(kOpWrite), 1);

    // In the grouped view a chain member whose slot is off is left out of
    // its row; a row whose own code is off is left out whole, and counted.
    Loaded grouped(entries);
    grouped.collection.getFilters()[kOpWrite] = false;
    grouped.collection.getFilters()[kOpTrash] = false;
    grouped.collection.initHistoryCollection();
    grouped.collection.createHistoryCollection();
    EXPECT_EQ(grouped.shape(), (std::vector<std::string>{"2@0", "13[3@1]"}));
    EXPECT_EQ(grouped.counter(kOpTrash), 1);
}

TEST(HistoryCollectionRows, ActionsOfOneFolderUploadShareAFolderRow)
{
    Loaded l({{0, kOpMkdir, "/V/.~9Photos"},
              {1, kOpCreate, "/V/.~9Photos/a.jpg", 0},
              {2, kOpWrite, "/V/.~9Photos/a.jpg", 100},
              {3, kOpCreate, "/V/.~9Photos/b.jpg", 0},
              {4, kOpWrite, "/V/.~9Photos/b.jpg", 5000000000ULL},
              {5, kOpMove, "/V/.~9Photos"},
              {6, kOpMkdir, "/V/other"}});
    EXPECT_EQ(l.shape(), (std::vector<std::string>{"13[4@0 13[3@1 6@2] 13[3@3 6@4] 11@5]", "4@6"}));
    const TarvoHistoryRecord &folder = l.rowRecord(0);
    EXPECT_EQ(folder.level, 2);
    EXPECT_FALSE(folder.path);
    EXPECT_EQ(folder.mimicOp, 0);
    EXPECT_EQ(folder.size, 5000000100ULL);  // past 4 GiB, summed whole
    EXPECT_EQ(l.counter(kOpUpload), 2);
    EXPECT_EQ(l.counter(kOpWrite), 2);
    EXPECT_EQ(l.counter(kOpCreate), 2);

    // Another id ends the folder; a lone prefixed row stays on its own.
    Loaded two({{0, kOpMkdir, "/V/.~1a"}, {1, kOpMkdir, "/V/.~2b"}, {2, kOpMkdir, "/V/.~2b/c"}});
    EXPECT_EQ(two.shape(), (std::vector<std::string>{"4@0", "4[4@1 4@2]"}));
}

// The window's model keeps the rows it shows until its next reset, which
// can come after the collection has built new rows or has gone: held rows,
// their children and their records stay whole; the rows not held go.
TEST(HistoryCollectionRows, HeldRowsOutliveARebuildAndTheCollection)
{
    const std::vector<Entry> entries = {{0, kOpMkdir, "/V/.~9Photos"},
                                        {1, kOpCreate, "/V/.~9Photos/a.jpg", 0},
                                        {2, kOpWrite, "/V/.~9Photos/a.jpg", 100},
                                        {3, kOpRead, "/V/b", 7}};
    std::vector<TarvoHistoryNodePtr> held;
    std::weak_ptr<TarvoHistoryNode> dropped;
    {
        Loaded l(entries);
        ASSERT_EQ(l.shape(), (std::vector<std::string>{"13[4@0 13[3@1 6@2]]", "14[5@3]"}));
        held.push_back(l.rows()[0]);                   // the folder row
        held.push_back(l.rows()[0]->childNodes()[1]);  // a group row inside it
        dropped = l.rows()[1];
        l.collection.createHistoryCollection();  // a rebuild: the old rows are no longer the collection's
        EXPECT_NE(l.rows()[0], held[0]);
    }
    EXPECT_TRUE(dropped.expired());
    const TarvoHistoryRowContext none;
    const TarvoHistoryNode &folder = *held[0];
    ASSERT_EQ(folder.childNodes().size(), 2u);
    EXPECT_EQ(folder.childNodes()[1], held[1]);
    EXPECT_EQ(held[1]->parentNode(), held[0]);
    ASSERT_TRUE(folder.ownRecord());
    EXPECT_EQ(folder.ownRecord()->level, 2);
    EXPECT_EQ(folder.ownRecord()->op, kOpUpload);
    EXPECT_EQ(folder.ownRecord()->size, 100u);
    EXPECT_EQ(folder.childNodes()[0]->recordIndex()->integerValue(), 0);
    EXPECT_EQ(held[1]->historyOperationStr(none), "upload");
    EXPECT_EQ(held[1]->historySizeStr(none), held[1]->ownRecord()->historySizeStr());

    // A row held alone after its parent went keeps its own record; its
    // parent is gone.
    const TarvoHistoryNodePtr inner = held[1];
    held.clear();
    EXPECT_FALSE(inner->parentNode());
    ASSERT_TRUE(inner->ownRecord());
    EXPECT_EQ(inner->ownRecord()->path, "/.~9Photos/a.jpg");
    EXPECT_EQ(inner->childNodes().size(), 2u);
}

// The objects the user can choose, by key.
std::optional<TarvoHistoryObjectInfo> objectOf(TarvoObjectKey key)
{
    static const std::map<TarvoObjectKey, TarvoHistoryObjectInfo> objects = {
        {1, {TarvoObjectType::Root, "/", ""}},
        {2, {TarvoObjectType::Vault, "/A", "A"}},
        {3, {TarvoObjectType::Vault, "/B", "B"}},
        {4, {TarvoObjectType::File, "/A/docs/x.txt", "x.txt"}},
        {5, {TarvoObjectType::Folder, "/A/docs", "docs"}},
        {6, {TarvoObjectType::File, "/B/y", "y"}},
        {7, {TarvoObjectType::File, "", "lost"}},
    };
    const auto it = objects.find(key);
    return it == objects.end() ? std::nullopt : std::optional<TarvoHistoryObjectInfo>(it->second);
}

struct Reading : ::testing::Test {
    PendingReads reads;
    TarvoDate now = kStart + std::chrono::hours(1);
    HistoryCollection c{reads.reader(), objectOf, 12, [this] { return now; }};
    ReloadCounter reloads{&c};

    void answer(size_t read, const std::vector<Entry> &entries)
    {
        ASSERT_LT(read, reads.reads.size());
        reads.reads[read].done(recordsOf(entries));
    }
};

TEST_F(Reading, ChoosingObjectsPicksTheVaultAndTheNames)
{
    c.readHistoryForKeys({});
    EXPECT_TRUE(reads.reads.empty());
    EXPECT_EQ(reloads.posts, 0);

    c.readHistoryForKeys({4, 6, 5, 4, 99});
    ASSERT_EQ(reads.reads.size(), 1u);
    EXPECT_EQ(reads.reads[0].vault, "A");
    EXPECT_EQ(reads.reads[0].from, c.show_DateFrom);
    EXPECT_EQ(reads.reads[0].to, c.show_DateTo);
    EXPECT_EQ(c.historyObjectsNames, (std::vector<std::string>{"/x.txt", "/docs/"}));
    EXPECT_EQ(reloads.posts, 0);
    answer(0, {{0, kOpLogin, std::nullopt}, {1, kOpMkdir, "/A/docs"}});
    EXPECT_EQ(c.historyRecords.size(), 2u);
    EXPECT_EQ(reloads.posts, 1);

    // The same vault again: only the names change.
    c.readHistoryForKeys({2, 5});
    EXPECT_EQ(reads.reads.size(), 1u);
    EXPECT_EQ(c.historyObjectsNames, (std::vector<std::string>{"/docs/"}));
    EXPECT_EQ(reloads.posts, 2);
    // The root alone clears the names.
    c.readHistoryForKeys({1});
    EXPECT_TRUE(c.historyObjectsNames.empty());
    EXPECT_EQ(reads.reads.size(), 1u);
    EXPECT_EQ(reloads.posts, 3);
    // Another vault: its records replace the loaded ones.
    c.readHistoryForKeys({3});
    ASSERT_EQ(reads.reads.size(), 2u);
    EXPECT_EQ(reads.reads[1].vault, "B");
    EXPECT_TRUE(c.historyRecords.empty());
    EXPECT_EQ(c.historyVaultName, "B");
}

// An object whose path names no vault neither picks one nor adds its name.
TEST_F(Reading, AnObjectWhosePathNamesNoVaultIsLeftOut)
{
    c.readHistoryForKeys({7, 6});
    ASSERT_EQ(reads.reads.size(), 1u);
    EXPECT_EQ(reads.reads[0].vault, "B");
    EXPECT_EQ(c.historyObjectsNames, (std::vector<std::string>{"/y"}));
}

TEST_F(Reading, WithoutAVaultTheReadGoesOutWithoutOne)
{
    c.readHistoryForKeys({1});
    ASSERT_EQ(reads.reads.size(), 1u);
    EXPECT_FALSE(reads.reads[0].vault);
    EXPECT_EQ(reloads.posts, 0);
}

TEST_F(Reading, ANewVaultIsNumberedAfreshWithTheSameRecordCount)
{
    c.readHistoryForKeys({2});
    answer(0, {{0, kOpMkdir, "/A/a"}, {100, kOpMkdir, "/A/b"}});
    c.initHistoryCollection();
    c.createHistoryCollection();
    EXPECT_EQ(c.historyCount, 2);
    c.readHistoryForKeys({3});
    answer(1, {{0, kOpMove, "/B/x"}, {1, kOpMove, "/B/~.<x:rn>~.y"}});
    c.initHistoryCollection();
    c.createHistoryCollection();
    ASSERT_TRUE(c.collection);
    ASSERT_EQ(c.collection->size(), 1u);
    EXPECT_EQ(c.historyRecords[0].chainNext, 1);
    EXPECT_EQ((*c.collection)[0]->historyRecord(c.rowContext())->op, kOpRename);
}

TEST_F(Reading, AReadOvertakenByAnotherVaultIsDropped)
{
    c.readHistoryForKeys({2});
    c.readHistoryForKeys({3});
    ASSERT_EQ(reads.reads.size(), 2u);
    answer(0, {{0, kOpMkdir, "/A/a"}});
    EXPECT_TRUE(c.historyRecords.empty());
    EXPECT_EQ(reloads.posts, 0);
    answer(1, {{0, kOpMkdir, "/B/b"}});
    ASSERT_EQ(c.historyRecords.size(), 1u);
    EXPECT_EQ(c.historyRecords[0].path, "/b");
}

TEST_F(Reading, NewDateRanges)
{
    c.readHistoryForKeys({2});
    answer(0, {{0, kOpMkdir, "/A/a"}, {10, kOpRead, "/A/a/f", 16}});
    const TarvoDate loadedFrom = c.has_DateFrom;
    const TarvoDate loadedTo = c.has_DateTo;
    ASSERT_EQ(reloads.posts, 1);

    // Inside the loaded range: only the shown range changes.
    c.readHistoryByDateFrom_andDateTo_force(loadedFrom + std::chrono::hours(1), loadedTo - std::chrono::minutes(1),
                                            false);
    EXPECT_EQ(reads.reads.size(), 1u);
    EXPECT_EQ(c.show_DateFrom, loadedFrom + std::chrono::hours(1));
    EXPECT_EQ(reloads.posts, 2);
    EXPECT_EQ(c.historyRecords.size(), 2u);

    // A later end: only the tail is read, and what it brings again of the
    // loaded records (the boundary second, an open end) is not added twice.
    now += std::chrono::hours(2);
    const TarvoDate to = now;
    c.readHistoryByDateFrom_andDateTo_force(loadedFrom, to, false);
    ASSERT_EQ(reads.reads.size(), 2u);
    EXPECT_EQ(reads.reads[1].from, loadedTo);
    EXPECT_EQ(reads.reads[1].to, to);
    const int64_t boundary = TarvoSecondsFromDate(loadedTo) - TarvoSecondsFromDate(kStart);
    c.historyRecords.push_back(
        TarvoHistoryRecord::record(2, "/A/b", kOpMkdir, kStart + std::chrono::seconds(boundary), 0));
    std::vector<std::string> footer;
    const auto footerId = halvane::notify::Center::defaultCenter().addObserver(
        this, TarvohistoryStatusMessage, nullptr, [&](const halvane::notify::Notification &n) {
            if (n.object)
                footer.push_back(static_cast<const TarvoColorString *>(n.object)->string);
        });
    answer(1, {{boundary, kOpMkdir, "/A/b"}, {boundary, kOpMkdir, "/A/b"}, {boundary + 5, kOpWrite, "/A/c", 32}});
    halvane::dispatch::runMainQueuePending();
    halvane::notify::Center::defaultCenter().removeObserver(footerId);
    // The footer tells the records the window now holds, not only the few
    // the read of the tail brought.
    EXPECT_EQ(footer, std::vector<std::string>{"Read 5 records from history of Vault: /A"});
    ASSERT_EQ(c.historyRecords.size(), 5u);
    EXPECT_EQ(c.historyRecords[3].path, "/b");  // the second, distinct in the same second, is kept
    EXPECT_EQ(c.historyRecords[4].path, "/c");
    EXPECT_EQ(c.has_DateTo, to);
    EXPECT_EQ(c.has_DateFrom, loadedFrom);
    EXPECT_EQ(reloads.posts, 3);

    // An earlier start reloads everything; so does force.
    c.readHistoryByDateFrom_andDateTo_force(loadedFrom - std::chrono::hours(1), to, false);
    ASSERT_EQ(reads.reads.size(), 3u);
    EXPECT_TRUE(c.historyRecords.empty());
    EXPECT_EQ(c.historyCount, 0);
    answer(2, {{0, kOpMkdir, "/A/a"}});
    EXPECT_EQ(c.has_DateFrom, loadedFrom - std::chrono::hours(1));
    EXPECT_EQ(c.historyRecords.size(), 1u);
    c.readHistoryByDateFrom_andDateTo_force(loadedFrom, to, true);
    EXPECT_EQ(reads.reads.size(), 4u);

    // Missing dates: up to now, from ten years back.
    c.readHistoryByDateFrom_andDateTo_force(std::nullopt, std::nullopt, true);
    ASSERT_EQ(reads.reads.size(), 5u);
    EXPECT_EQ(reads.reads[4].to, now);
    EXPECT_EQ(reads.reads[4].from, HistoryCollection::dateMonthAgo(120, now));
    // A failed read (never answered) changes no range.
    EXPECT_EQ(c.has_DateFrom, loadedFrom - std::chrono::hours(1));
}

}  // namespace
