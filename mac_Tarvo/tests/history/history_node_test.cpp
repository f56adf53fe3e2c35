// The rows of the history tree: the record a row stands for, and the
// source, destination, printed and location paths and the "Copy as Text"
// line the window shows for it.
#include "TarvoHistoryNode.h"

#include <gtest/gtest.h>

using namespace halvane::history;

namespace {

// The model's record, not the bridge's entry of the same name.
using halvane::history::TarvoHistoryRecord;

// Every record built in this file shares this one instant, so the date column is identical in
// every expected "Copy as Text" line below.
const TarvoDate kDate = TarvoDateFromSeconds(1700000000);

std::string text(const std::optional<std::string> &s) { return s ? *s : "<none>"; }

// Builds a record as the storage logs it: index 0, the path prefixed with the vault folder "/V",
// the shared date, and size zero unless given.
TarvoHistoryRecord stored(const std::string &path, int32_t op, uint64_t size = 0)
{
    return TarvoHistoryRecord::record(0, "/V" + path, op, kDate, size);
}

// A group row's record: level 1 (2 for folder rows), its op, and the
// decoded fields of a pending name.
TarvoHistoryRecord row(int32_t op, int64_t level, int32_t mimicOp, std::optional<std::string> source,
                       std::optional<std::string> target, std::optional<std::string> path = "/p")
{
    // Built field by field rather than through record(), so every field not set here keeps the
    // record's default.
    TarvoHistoryRecord r;
    r.op = op;
    r.level = level;
    r.mimicOp = mimicOp;
    r.mimicSource = std::move(source);
    r.mimicTarget = std::move(target);
    r.path = std::move(path);
    r.date = kDate;
    return r;
}

TEST(HistoryNode, PathsOfRows)
{
    // The expected value for every column that must be absent.
    const std::optional<std::string> none;
    struct Case {
        const char *name;
        TarvoHistoryRecord record;
        std::optional<std::string> source, destination, print, location;
    };
    // Columns: case name, record, then the expected source, destination, printed and location
    // paths.
    const Case cases[] = {
        {"plain record", stored("/Docs/a.txt", kOpRead), "/V/Docs/a.txt", none, "/V/Docs/a.txt", "/V/Docs/a.txt"},
        {"write into a prefixed folder", stored("/.~5Docs/a.txt", kOpWrite), none, "/V/5Docs/a.txt", "/V/.~5Docs/a.txt",
         "/V/.~5Docs/a.txt"},
        {"mkdir of a prefixed folder", stored("/.~5Docs", kOpMkdir), "/V/5Docs", none, "/V/.~5Docs", "/V/.~5Docs"},
        {"pending record", stored("/B/~.<:A:~:mv3>~.x", kOpMove), "/V/B/~.<:A:~:mv3>~.x", none, "/V/B/~.<:A:~:mv3>~.x",
         "/V/B/x"},
        {"upload row from a placeholder", row(kOpUpload, 1, kOpAtUpload, "/home/me/f", "/f"), "file:///home/me/f",
         "/V/f", "/V/home/me/f ==> /V/f", "/V/f"},
        {"download row from a placeholder", row(kOpDownload, 1, kOpAtDownload, "/f", "/home/me/f"), "/V/f",
         "file:///home/me/f", "/V/f ==> /V/home/me/f", "/V/home/me/f"},
        {"move row", row(kOpMove, 1, kOpMove, "/A/x", "/B/x"), "/V/A/x", "/V/B/x", "/V/A/x ==> /V/B/x", "/V/B/x"},
        {"trash row", row(kOpTrash, 1, kOpTrash, "/A/x", "/.Trash/x"), "/V/A/x", "/V/.Trash/x", "/V/A/x",
         "/V/.Trash/x"},
        {"folder made and moved", row(kOpMkdirMoved, 1, kOpMove, "/tmp", "/B/tmp"), "/V/B/tmp", none, "/V/B/tmp",
         "/V/B/tmp"},
        {"delete row", row(kOpDelete, 1, kOpDelete, "/box", "/box"), "/V/box", none, "/V/box ==> /V/box", "/V/box"},
        {"folder row of downloads", row(kOpDownload, 2, 0, "/A", "/home/me", none), "/V/A", "file:///home/me", none,
         none},
        {"folder row of uploads", row(kOpUpload, 2, 0, "/home/me", "/A", none), "file:///home/me", "/V/A", none, none},
        {"folder row of copies", row(kOpCopy, 2, 0, "/A", "/B", none), "/V/A", "/V/B", none, none},
        {"upload row without a pending name", row(kOpUpload, 1, 0, none, none, "/f"), none, "/V/f", "/V/f", "/V/f"},
        {"download row without a pending name", row(kOpDownload, 1, 0, none, none, "/f"), "/V/f", none, "/V/f", "/V/f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TarvoHistoryRecord> records;
        // The records vector stays empty: a group node answers from its own record, so it never
        // indexes into the context.
        const TarvoHistoryRowContext context{"V", &records};
        const TarvoHistoryNodePtr node = TarvoHistoryNode::group(c.record);
        EXPECT_TRUE(node->isTarvoHistoryRecord());
        EXPECT_EQ(text(node->historySourcePath(context)), text(c.source));
        EXPECT_EQ(text(node->historyDestinationPath(context)), text(c.destination));
        EXPECT_EQ(text(node->historyPrintPath(context)), text(c.print));
        EXPECT_EQ(text(node->historyLocationPath(context)), text(c.location));
        // Without a loaded vault there are no paths.
        const TarvoHistoryRowContext noVault{std::nullopt, &records};
        EXPECT_FALSE(node->historySourcePath(noVault));
        EXPECT_FALSE(node->historyDestinationPath(noVault));
        EXPECT_FALSE(node->historyPrintPath(noVault));
        EXPECT_FALSE(node->historyLocationPath(noVault));
    }
}

// A leaf holds only an index into the context's records; historyRecord returns a pointer to that
// element, as the address comparison below requires, not a copy.
TEST(HistoryNode, LeavesReadTheStoredRecords)
{
    // The leading dot in "/.b" is what makes the second record hidden.
    std::vector<TarvoHistoryRecord> records = {stored("/a", kOpRead, 16), stored("/.b", kOpWrite, 32)};
    const TarvoHistoryRowContext context{"V", &records};
    const TarvoHistoryNodePtr first = TarvoHistoryNode::leaf(0);
    const TarvoHistoryNodePtr hidden = TarvoHistoryNode::leaf(1);
    // Index 2 is one past the end, -1 is negative and empty() has no index; all three must resolve
    // to no record.
    const TarvoHistoryNodePtr beyond = TarvoHistoryNode::leaf(2);
    const TarvoHistoryNodePtr negative = TarvoHistoryNode::leaf(-1);
    const TarvoHistoryNodePtr nothing = TarvoHistoryNode::empty();
    EXPECT_EQ(first->historyRecord(context), &records[0]);
    EXPECT_EQ(first->recordIndex()->integerValue(), 0);
    EXPECT_EQ(text(first->historyOperationStr(context)), "read");
    EXPECT_EQ(text(first->historySizeStr(context)), "16 bytes");
    EXPECT_EQ(text(first->historyDateStr(context)), "11/14/2023 10:13:20 PM");
    EXPECT_FALSE(first->isHiddenHistoryRecord(context));
    EXPECT_TRUE(hidden->isHiddenHistoryRecord(context));
    // A node without a record gives nothing from every accessor, counts as hidden, and produces an
    // empty text line.
    for (const TarvoHistoryNodePtr &n : {beyond, negative, nothing}) {
        EXPECT_FALSE(n->historyRecord(context));
        EXPECT_TRUE(n->isHiddenHistoryRecord(context));
        EXPECT_FALSE(n->historyDateStr(context));
        EXPECT_FALSE(n->historyOperationStr(context));
        EXPECT_FALSE(n->historySizeStr(context));
        EXPECT_FALSE(n->historySourcePath(context));
        EXPECT_FALSE(n->historyDestinationPath(context));
        EXPECT_FALSE(n->historyPrintPath(context));
        EXPECT_FALSE(n->historyLocationPath(context));
        EXPECT_EQ(TarvoHistoryTextForNode(*n, false, false, context), "");
    }
    EXPECT_FALSE(nothing->isTarvoHistoryRecord());
    // Without records a leaf has none.
    EXPECT_FALSE(first->historyRecord(TarvoHistoryRowContext{"V", nullptr}));
}

// A line is built in fixed columns: marker and date padded to 28 characters, operation to 38, size
// to 66, then the path and a newline.
TEST(HistoryNode, CopyAsTextLines)
{
    std::vector<TarvoHistoryRecord> records = {stored("/f", kOpCreate), stored("/f", kOpWrite, 1512)};
    // stored() always gives index 0, so the second record's index is set by hand; chainNext links
    // record 0 to record 1.
    records[1].index = 1;
    records[0].chainNext = 1;
    const TarvoHistoryRowContext context{"V", &records};
    // The group copies record 0 but shows as an upload of 1512 bytes, the total a collection would
    // give it.
    TarvoHistoryRecord g = records[0].copy();
    g.op = kOpUpload;
    g.size = 1512;
    const TarvoHistoryNodePtr group = TarvoHistoryNode::group(g);
    group->addChild(TarvoHistoryNode::leaf(0));
    group->addChild(TarvoHistoryNode::leaf(1));
    const TarvoHistoryNodePtr alone = TarvoHistoryNode::leaf(1);

    const std::string date = "11/14/2023 10:13:20 PM";
    // resize pads with spaces, and would also cut a longer string down to n.
    auto pad = [](std::string s, size_t n) {
        s.resize(n, ' ');
        return s;
    };
    // Second argument false gives the "-" marker; 1512 bytes shows as "1.5 KB" since 1512 / 1024 ≈
    // 1.48 rounds to 1.5.
    EXPECT_EQ(TarvoHistoryTextForNode(*group, false, false, context),
              pad(pad(pad("-" + date, 28) + "upload", 38) + "  1.5 KB  (1512 bytes)", 66) + "/V/f\n");
    EXPECT_EQ(TarvoHistoryTextForNode(*group, true, false, context).substr(0, 1), "+");
    // A group's child starts with three spaces in place of the marker; its size is zero, so its
    // size column stays blank.
    EXPECT_EQ(TarvoHistoryTextForNode(*group->childNodes()[0], false, false, context),
              pad(pad(pad("   " + date, 28) + "create", 38), 66) + "/V/f\n");
    // With the third argument true the line starts with the record's index and chainNext ("1" and
    // "0" here), and the path loses the vault folder: "/f", not "/V/f".
    EXPECT_EQ(TarvoHistoryTextForNode(*alone, false, true, context),
              "      1:    0:  " + pad(pad(pad(" " + date, 28) + "write", 38) + "  1.5 KB  (1512 bytes)", 66) + "/f\n");
    // Record 0's prefix shows its index 0 and the chainNext of 1 set above.
    EXPECT_EQ(TarvoHistoryTextForNode(*group->childNodes()[0], false, true, context).substr(0, 16), "      0:    1:  ");

    // A folder row has no path: its line ends after the size column.
    TarvoHistoryRecord folder = g.copy();
    // No path and level 2 make this a folder row.
    folder.path.reset();
    folder.level = 2;
    const TarvoHistoryNodePtr folderRow = TarvoHistoryNode::group(folder);
    folderRow->addChild(group);
    EXPECT_EQ(TarvoHistoryTextForNode(*folderRow, true, false, context),
              pad(pad(pad("+" + date, 28) + "upload", 38) + "  1.5 KB  (1512 bytes)", 66) + "\n");
    // The index prefix also leads a folder row's line.
    EXPECT_EQ(TarvoHistoryTextForNode(*folderRow, true, true, context),
              "      0:    0:  " + pad(pad(pad("+" + date, 28) + "upload", 38) + "  1.5 KB  (1512 bytes)", 66) + "\n");
}

}  // namespace
