// A history record made from a storage entry: the vault left out of the
// path, pending-operation names and id prefixes decoded, hidden objects,
// the texts the window shows, the chain cuts and the filter test.
#include "TarvoHistoryRecord.h"

#include <gtest/gtest.h>

using namespace halvane::history;

namespace {

// The model's record, not the bridge's entry of the same name.
using halvane::history::TarvoHistoryRecord;

const TarvoDate kDate = TarvoDateFromSeconds(1700000000);

// Renders an optional as its text in quotes or as the word none, so a failed comparison shows
// whether a value was absent or merely empty; an empty string prints as a pair of quotes and never
// matches none.
std::string text(const std::optional<std::string> &s) { return s ? "\"" + *s + "\"" : "none"; }

// One row of the decoding table: a raw storage path and every field that record() must derive from
// it, where an absent optional means that field must stay unset.
struct Decoding {
    const char *name;
    std::optional<std::string> entry;
    std::optional<std::string> path;
    bool hidden;
    // Zero means no pending name was recognised; otherwise it is the operation decoded from the
    // pending code, kept apart from the record's own op.
    int32_t mimicOp;
    std::optional<std::string> mimicSource;
    std::optional<std::string> mimicTarget;
    // Holds either the digits after a pending code (e.g. 42 from mv42) or a whole dotted-tilde
    // path component (e.g. .~123Photos); finalPath is set only in the second case.
    std::optional<std::string> mimicID;
    std::optional<std::string> finalPath;
};

TEST(HistoryRecord, DecodesTheEntrysPath)
{
    const std::optional<std::string> none;
    // The vault is the first path component with or without a leading slash, and it is cut from
    // the path; the vault alone leaves an empty path, while a bare slash or a path with no slash
    // leaves none. As the rows show, colon-separated folders in a pending name become the source
    // folder, an upload and a download placeholder give mirrored source and target, and a name
    // with no leading colon stays in the entry's own folder.
    const Decoding cases[] = {
        {"no path", none, none, false, 0, none, none, none, none},
        {"root", "/", none, false, 0, none, none, none, none},
        {"one character", "x", none, false, 0, none, none, none, none},
        {"no slash", "Private", none, false, 0, none, none, none, none},
        {"the vault itself", "/Private", "", false, 0, none, none, none, none},
        {"plain file", "/Private/Documents/a.txt", "/Documents/a.txt", false, 0, none, none, none, none},
        {"the vault without the root", "Private/Documents/a.txt", "/Documents/a.txt", false, 0, none, none, none, none},
        {"hidden folder", "/Private/.hidden/a.txt", "/.hidden/a.txt", true, 0, none, none, none, none},
        {"bare .~ is hidden", "/Private/.~/a.txt", "/.~/a.txt", true, 0, none, none, none, none},
        {"id prefix", "/Private/.~123Photos/a.jpg", "/.~123Photos/a.jpg", false, 0, none, none, ".~123Photos",
         "/123Photos/a.jpg"},
        {"long id prefix", "/Private/~.~77Music", "/~.~77Music", false, 0, none, none, ".~77Music", "/77Music"},
        {"later id wins", "/Private/.~1a/.~2b/c", "/.~1a/.~2b/c", false, 0, none, none, ".~2b", "/1a/2b/c"},
        {"too short for ~.~", "/Private/~.~", "/~.~", false, 0, none, none, none, none},
        {"rename", "/Private/Docs/~.<old.txt:rn>~.new.txt", "/Docs/~.<old.txt:rn>~.new.txt", false, kOpRename,
         "/Docs/old.txt", "/Docs/new.txt", none, none},
        {"move with id", "/Private/B/~.<:A:~:mv42>~.x.txt", "/B/~.<:A:~:mv42>~.x.txt", false, kOpMove, "/A/x.txt",
         "/B/x.txt", "42", none},
        {"trash", "/Private/.Trash/~.<:A:~:+t7>~.x", "/.Trash/~.<:A:~:+t7>~.x", false, kOpTrash, "/A/x", "/.Trash/x",
         "7", none},
        {"upload placeholder", "/Private/~.<:home:me:~:@u5>~.f", "/~.<:home:me:~:@u5>~.f", false, kOpAtUpload,
         "/home/me/f", "/f", "5", none},
        {"download placeholder swaps", "/Private/~.<:home:me:~:@d9>~.f", "/~.<:home:me:~:@d9>~.f", false, kOpAtDownload,
         "/f", "/home/me/f", "9", none},
        {"unknown code is a copy", "/Private/~.<:a:zz>~.f", "/~.<:a:zz>~.f", false, kOpCopy, "/a/zz", "/f", none, none},
        // A pending name is judged by its own name only, not by the folders above.
        {"hidden pending", "/Private/.cfg/~.<a:rn>~.b", "/.cfg/~.<a:rn>~.b", false, kOpRename, "/.cfg/a", "/.cfg/b",
         none, none},
        {"delete", "/Private/~.<:dl>~.box", "/~.<:dl>~.box", false, kOpDelete, "/box", "/box", none, none},
    };
    // Every case is built with op kOpMove, so the checks on r.op below prove that a decoded
    // pending code lands only in mimicOp and never replaces the op that was passed in.
    for (const Decoding &c : cases) {
        SCOPED_TRACE(c.name);
        const TarvoHistoryRecord r = TarvoHistoryRecord::record(4, c.entry, kOpMove, kDate, 10);
        EXPECT_EQ(r.index, 4);
        EXPECT_EQ(r.op, kOpMove);
        EXPECT_EQ(r.level, 0);
        EXPECT_EQ(text(r.path), text(c.path));
        EXPECT_EQ(r.hidden, c.hidden);
        EXPECT_EQ(r.mimicOp, c.mimicOp);
        EXPECT_EQ(text(r.mimicSource), text(c.mimicSource));
        EXPECT_EQ(text(r.mimicTarget), text(c.mimicTarget));
        EXPECT_EQ(text(r.mimicID), text(c.mimicID));
        EXPECT_EQ(text(r.finalPath), text(c.finalPath));
        // A freshly decoded record carries no chain links and no chain operation; only the
        // collection sets these later.
        EXPECT_EQ(r.chainPrev, 0);
        EXPECT_EQ(r.chainNext, 0);
        EXPECT_EQ(r.chainOp, 0);
    }
}

// Only the first two characters choose the code, so rnx still maps to rename. A code shorter than
// two characters, or one not listed, gives zero. The record decoder then treats a zero code as a
// copy, as the zz row above shows.
TEST(HistoryRecord, PendingCodesByTheirFirstTwoCharacters)
{
    const std::pair<const char *, int32_t> codes[] = {
        {"rn", 16}, {"mv", 11}, {"cp", 15}, {"+m", 18}, {"+c", 17},  {"@c", 19}, {"up", 13}, {"@u", 20},
        {"+u", 21}, {"@d", 22}, {"dl", 8},  {"+t", 9},  {"rnx", 16}, {"xx", 0},  {"r", 0},   {"", 0}};
    for (const auto &[code, op] : codes)
        EXPECT_EQ(TarvoHistoryOpForPendingCode(code), op) << code;
}

TEST(HistoryRecord, OperationAndSizeTexts)
{
    // Indexed by op. Ops 1 and 2 share the text login, and ops 4 and 12 share mkdir, so a text
    // does not identify its op on its own.
    const char *const names[] = {"??",     "login", "login",   "create", "mkdir",   "read",   "write",    "append",
                                 "delete", "trash", "untrash", "move",   "mkdir",   "upload", "download", "copy",
                                 "rename", "+copy", "+move",   "@copy",  "@upload", "+upload"};
    TarvoHistoryRecord r;
    for (int32_t op = 0; op <= 21; ++op) {
        r.op = op;
        EXPECT_EQ(text(r.historyOperationStr()), text(names[op])) << op;
    }
    // Ops past 21 and negative ops have no operation text at all, rather than an empty one.
    for (int32_t op : {22, 23, -1}) {
        r.op = op;
        EXPECT_FALSE(r.historyOperationStr()) << op;
    }

    struct Size {
        int32_t op;
        uint64_t size;
        const char *text;
    };
    // Sizes up to 1511 are printed as a plain byte count, and from 1512 on as a scaled value with
    // one decimal place followed by the exact count. The scaled value is right-aligned, so 1.5 is
    // padded while 1024.0 fills the field. 1048575 still reads 1024.0 KB, and only 1048576 moves
    // up to MB. Create shows a size only when it is nonzero, and mkdir, delete and move never show
    // one.
    const Size sizes[] = {
        {kOpRead, 0, "0 bytes"},
        {kOpWrite, 1511, "1511 bytes"},
        {kOpUpload, 1512, "  1.5 KB  (1512 bytes)"},
        {kOpDownload, 1048575, "1024.0 KB  (1048575 bytes)"},
        {kOpCopy, 1048576, "  1.0 MB  (1048576 bytes)"},
        {kOpRead, 1073741824, "  1.0 GB  (1073741824 bytes)"},
        // Past 4 GiB the whole size counts.
        {kOpWrite, 5368709120ULL, "  5.0 GB  (5368709120 bytes)"},
        {kOpCreate, 0, ""},
        {kOpCreate, 16, "16 bytes"},
        {kOpMkdir, 16, ""},
        {kOpDelete, 100, ""},
        {kOpMove, 100, ""},
    };
    for (const Size &s : sizes) {
        r.op = s.op;
        r.size = s.size;
        EXPECT_EQ(r.historySizeStr(), s.text) << s.op << " " << s.size;
    }
}

TEST(HistoryRecord, DateTextInLocalTime)
{
    // The test runs with TZ=UTC.
    TarvoHistoryRecord r;
    r.date = TarvoDateFromSeconds(1700000000);  // 2023-11-14 22:13:20 UTC
    // The date is shown as month/day/year with a 12-hour clock and AM/PM.
    EXPECT_EQ(r.historyDateStr(), "11/14/2023 10:13:20 PM");
    r.date = TarvoDateFromSeconds(1699920000);  // 2023-11-14 00:00:00 UTC
    // Midnight prints as hour 12 AM, not as hour 00.
    EXPECT_EQ(r.historyDateStr(), "11/14/2023 12:00:00 AM");
}

TEST(HistoryRecord, CopyIsOneLevelDeeperWithoutLinks)
{
    // The path holds both a dotted-tilde prefix and a pending name, so every decoded text field is
    // set and its carrying over by copy() can be checked.
    TarvoHistoryRecord r = TarvoHistoryRecord::record(3, "/V/.~9box/~.<:A:~:mv1>~.f", kOpCreate, kDate, 7);
    r.chainPrev = -1;
    r.chainNext = 2;
    r.chainOp = kOpCopy;
    r.level = 1;
    // copy() keeps every decoded and stored field, moves one level deeper (1 becomes 2) and clears
    // all three chain fields, so a copy starts unlinked.
    const TarvoHistoryRecord c = r.copy();
    EXPECT_EQ(c.level, 2);
    EXPECT_EQ(c.index, 3);
    EXPECT_EQ(c.op, kOpCreate);
    EXPECT_EQ(c.size, 7u);
    EXPECT_EQ(c.hidden, r.hidden);
    EXPECT_EQ(c.mimicOp, r.mimicOp);
    EXPECT_EQ(c.path, r.path);
    EXPECT_EQ(c.mimicSource, r.mimicSource);
    EXPECT_EQ(c.mimicTarget, r.mimicTarget);
    EXPECT_EQ(c.mimicID, r.mimicID);
    EXPECT_EQ(c.date, r.date);
    EXPECT_EQ(c.chainPrev, 0);
    EXPECT_EQ(c.chainNext, 0);
    EXPECT_EQ(c.chainOp, 0);
}

// A copy's decoded texts are its own: a group row edits the texts of the
// copy it holds, never the stored record's.
TEST(HistoryRecord, ACopysTextsAreItsOwn)
{
    const TarvoHistoryRecord r = TarvoHistoryRecord::record(3, "/V/.~9box/~.<:A:~:mv1>~.f", kOpCreate, kDate, 7);
    // Stops here, before the dereference of mimicSource below, if decoding did not fill all three
    // texts.
    ASSERT_TRUE(r.mimicSource && r.mimicTarget && r.mimicID);
    const std::optional<std::string> source = r.mimicSource, target = r.mimicTarget, id = r.mimicID;
    TarvoHistoryRecord c = r.copy();
    *c.mimicSource += "/more";
    c.mimicTarget = "/elsewhere";
    c.mimicID.reset();
    EXPECT_EQ(text(r.mimicSource), text(source));
    EXPECT_EQ(text(r.mimicTarget), text(target));
    EXPECT_EQ(text(r.mimicID), text(id));
    EXPECT_EQ(c.mimicSource, *source + "/more");
    EXPECT_EQ(c.mimicTarget, "/elsewhere");
    EXPECT_FALSE(c.mimicID);
}

// The record's rarely set texts read, compare and convert as optional
// strings do; copies hold their own text.
TEST(HistoryRecord, RarelySetTextsBehaveAsOptionalStrings)
{
    const std::optional<std::string> none;
    const struct {
        std::optional<std::string> a, b;
    } cases[] = {
        {none, none}, {none, ""}, {"", ""}, {"", "x"}, {"x", "x"}, {"/a/b", "/a/c"}, {"/a/b", none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(text(c.a) + " and " + text(c.b));
        const TarvoOptionalText a = c.a;
        const TarvoOptionalText b = c.b;
        EXPECT_EQ(a.has_value(), c.a.has_value());
        EXPECT_EQ(static_cast<bool>(a), c.a.has_value());
        EXPECT_EQ(text(a), text(c.a));
        EXPECT_EQ(a.value_or("-"), c.a.value_or("-"));
        EXPECT_EQ(a == b, c.a == c.b);
        EXPECT_EQ(a == c.b, c.a == c.b);
        EXPECT_EQ(a == std::nullopt, !c.a);
        if (c.b) {
            EXPECT_EQ(a == *c.b, c.a == c.b);
        }
        // A copy must hold its own buffer: appending an exclamation mark changes the copy only,
        // and the original still prints as before.
        TarvoOptionalText copied = a;
        EXPECT_TRUE(copied == a);
        if (copied) {
            *copied += "!";
            EXPECT_FALSE(copied == a);
            EXPECT_EQ(text(a), text(c.a));
        }
        // Assigning from b and then assigning nullopt must empty the target without touching b.
        TarvoOptionalText assigned;
        assigned = b;
        EXPECT_TRUE(assigned == b);
        assigned = std::nullopt;
        EXPECT_FALSE(assigned);
        EXPECT_EQ(text(b), text(c.b));
    }
}

TEST(HistoryRecord, BreakingAChainUnlinksBothEnds)
{
    // Links are relative offsets and zero means none. Record 0 points forward by +2 to record 2,
    // record 2 points back by -2 to 0 and forward by +1 to 3, and record 3 points back by -1 to 2.
    std::vector<TarvoHistoryRecord> records(4);
    for (size_t i = 0; i < records.size(); ++i)
        records[i].index = static_cast<int64_t>(i);
    records[0].chainNext = 2;
    records[2].chainPrev = -2;
    records[2].chainNext = 1;
    records[3].chainPrev = -1;

    // Breaking from the previous record clears this record's chainPrev and the linked record's
    // chainNext, but leaves the forward link 2 to 3 in place.
    records[2].breakChainFromPrev(records);
    EXPECT_EQ(records[0].chainNext, 0);
    EXPECT_EQ(records[2].chainPrev, 0);
    EXPECT_EQ(records[2].chainNext, 1);
    // With chainPrev already zero, a second call finds no link, so record 3's back link must
    // survive.
    records[2].breakChainFromPrev(records);  // no link: nothing changes
    EXPECT_EQ(records[3].chainPrev, -1);

    records[2].breakChainFromNext(records);
    EXPECT_EQ(records[2].chainNext, 0);
    EXPECT_EQ(records[3].chainPrev, 0);

    // A link that points outside the array is dropped without a fault.
    records[1].chainNext = 40;
    // The offset of 40 reaches past the four records, so only this record's own link is cleared.
    records[1].breakChainFromNext(records);
    EXPECT_EQ(records[1].chainNext, 0);
}

TEST(HistoryRecord, FilterTest)
{
    // The range spans one hour on each side of kDate, so only the date-bound cases move a bound
    // onto the record's date or one second past it.
    const TarvoDate from = kDate - std::chrono::hours(1);
    const TarvoDate to = kDate + std::chrono::hours(1);
    const TarvoHistoryRecord plain = TarvoHistoryRecord::record(0, "/V/Docs/report.pdf", kOpRead, kDate, 1);
    const TarvoHistoryRecord login = TarvoHistoryRecord::record(0, std::nullopt, kOpLogin, kDate, 0);
    const TarvoHistoryRecord hidden = TarvoHistoryRecord::record(0, "/V/.cfg", kOpWrite, kDate, 1);
    const TarvoHistoryRecord prefixed = TarvoHistoryRecord::record(0, "/V/.~5Docs/x", kOpWrite, kDate, 1);
    const TarvoHistoryRecord pending = TarvoHistoryRecord::record(0, "/V/Docs/~.<:Old:~:mv3>~.y", kOpMove, kDate, 1);
    using Names = std::vector<std::string>;
    struct Case {
        const char *name;
        const TarvoHistoryRecord *record;
        std::optional<Names> names;
        TarvoDate from, to;
        bool showHidden;
        bool passes;
    };
    // Names are case-sensitive substrings of the searched path, and any one of them is enough. A
    // null or empty list lets every path pass. A login, which has no path, passes any names but is
    // still held to the date range. The /y/ row matching the target /Docs/y shows that a last
    // component also matches when it is written with a trailing slash.
    const Case cases[] = {
        {"no names", &plain, std::nullopt, from, to, false, true},
        {"empty names", &plain, Names{}, from, to, false, true},
        {"file name", &plain, Names{"/report.pdf"}, from, to, false, true},
        {"folder name matches below it", &plain, Names{"/Docs/"}, from, to, false, true},
        {"other name", &plain, Names{"/summary"}, from, to, false, false},
        {"a part of a name matches too", &plain, Names{"/rep"}, from, to, false, true},
        {"case matters", &plain, Names{"/docs/"}, from, to, false, false},
        {"any of several", &plain, Names{"/x", "/Docs/"}, from, to, false, true},
        {"from bound inclusive", &plain, std::nullopt, kDate, to, false, true},
        {"to bound inclusive", &plain, std::nullopt, from, kDate, false, true},
        {"before the range", &plain, std::nullopt, kDate + std::chrono::seconds(1), to, false, false},
        {"after the range", &plain, std::nullopt, from, kDate - std::chrono::seconds(1), false, false},
        {"login passes names", &login, Names{"/nothing"}, from, to, false, true},
        {"login outside the range", &login, std::nullopt, kDate + std::chrono::seconds(1), to, false, false},
        {"hidden not shown", &hidden, std::nullopt, from, to, false, false},
        {"hidden shown", &hidden, std::nullopt, from, to, true, true},
        {"final path searched", &prefixed, Names{"/5Docs/"}, from, to, false, true},
        {"prefix not searched", &prefixed, Names{"/.~5Docs/"}, from, to, false, false},
        {"pending source", &pending, Names{"/Old/"}, from, to, true, true},
        {"pending target", &pending, Names{"/y/"}, from, to, true, true},
        {"pending name not searched", &pending, Names{"mv3"}, from, to, true, false},
    };
    for (const Case &c : cases) {
        // A missing name list is passed as a null pointer, which the filter reads as no name
        // condition.
        EXPECT_EQ(c.record->checkWithNames(c.names ? &*c.names : nullptr, c.from, c.to, c.showHidden), c.passes)
            << c.name;
    }
}

TEST(HistoryRecord, MadeFromTheBridgesEntry)
{
    ::TarvoHistoryEntry entry;
    entry.record = 12;
    entry.path = "/Private/big.iso";
    entry.operation = kOpWrite;
    entry.date = kDate;
    entry.size = 6000000000ULL;
    // This overload takes the index from the entry's record field and cuts the vault out of its
    // path. The whole 64-bit size is kept, including values past 4 GiB.
    const TarvoHistoryRecord r = TarvoHistoryRecord::record(entry);
    EXPECT_EQ(r.index, 12);
    EXPECT_EQ(r.path, "/big.iso");
    EXPECT_EQ(r.size, 6000000000ULL);
    entry.path.clear();
    // An empty entry path gives no path at all, unlike the vault-only path, which gives an empty
    // one.
    EXPECT_FALSE(TarvoHistoryRecord::record(entry).path);
}

// The window's read hands each entry over: the path moves into the record
// and the vault is cut out of it in place, with the same result as a copy.
TEST(HistoryRecord, AnEntryHandedOverMakesTheSameRecordAsACopiedOne)
{
    // The set includes a name long enough to need heap storage, so the moved string really hands
    // over its buffer, and a path with the vault text in its middle rather than at its start.
    const char *const paths[] = {
        "",
        "no slash",
        "/Private",
        "/Private/",
        "/Private/a",
        "/Private/Documents/a-name-well-past-any-inline-string.txt",
        "/Private/.hidden/a.txt",
        "/Private/.~123Photos/a.jpg",
        "/Private/Docs/~.<old.txt:rn>~.new.txt",
        "/Private/B/~.<:A:~:mv42>~.x.txt",
        "before/Private/after",
    };
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        ::TarvoHistoryEntry entry;
        entry.record = 3;
        entry.path = path;
        entry.operation = kOpWrite;
        entry.date = kDate;
        entry.size = 9;
        // The first call copies the entry and leaves it intact, so the second call can still move
        // from the same entry; every derived field must then match.
        const TarvoHistoryRecord copied = TarvoHistoryRecord::record(entry);
        const TarvoHistoryRecord handedOver = TarvoHistoryRecord::record(std::move(entry));
        EXPECT_EQ(handedOver.index, copied.index);
        EXPECT_EQ(handedOver.op, copied.op);
        EXPECT_EQ(handedOver.size, copied.size);
        EXPECT_EQ(handedOver.hidden, copied.hidden);
        EXPECT_EQ(text(handedOver.path), text(copied.path));
        EXPECT_EQ(handedOver.mimicOp, copied.mimicOp);
        EXPECT_EQ(text(handedOver.mimicSource), text(copied.mimicSource));
        EXPECT_EQ(text(handedOver.mimicTarget), text(copied.mimicTarget));
        EXPECT_EQ(text(handedOver.mimicID), text(copied.mimicID));
        EXPECT_EQ(text(handedOver.finalPath), text(copied.finalPath));
    }
}

}  // namespace
