#include "HistoryCollection.h"
#include "TarvoMainThread.h"

#include "TarvoLog.h"
#include "TarvoStoragePath.h"
#include "TarvoNotification.h"
#include "platform/notify.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <string_view>
#include <tuple>

namespace halvane::history {

namespace {

constexpr auto kChainWindow = std::chrono::seconds(60);

const std::string *textOf(const std::optional<std::string> &t) { return t ? &*t : nullptr; }
const std::string *textOf(const TarvoOptionalText &t) { return t ? &*t : nullptr; }

// Both texts set and equal; neither is copied.
template <typename A, typename B> bool same(const A &a, const B &b)
{
    const std::string *x = textOf(a);
    const std::string *y = textOf(b);
    return x && y && *x == *y;
}

bool isIdPrefix(const TarvoOptionalText &id) { return id && id->size() >= 2 && id->rfind(".~", 0) == 0; }

// The record of a placeholder file, which stands in the storage for a new
// file while its data travels.
bool isPlaceholder(const TarvoHistoryRecord &r)
{
    const TarvoPendingOp *pending = TarvoPendingOpForHistoryOp(r.mimicOp);
    return pending && pending->placeholderFile;
}

std::string dateText(TarvoDate date)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc));
}

}  // namespace

HistoryCollection::HistoryCollection(Reader reader, ObjectLookup lookup, int32_t historyDepthMonths, Clock clock)
    : reader_(std::move(reader)), lookup_(std::move(lookup)), clock_(std::move(clock))
{
    filters_.fill(true);
    filters_[kOpEmptyLogin] = false;
    counters_.fill(0);
    show_DateTo = has_DateTo = now();
    show_DateFrom = has_DateFrom = dateMonthAgo(historyDepthMonths, show_DateTo);
    clear();
}

TarvoDate HistoryCollection::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

TarvoDate HistoryCollection::dateMonthAgo(int32_t months, TarvoDate when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_mon -= months;
    local.tm_isdst = -1;
    const std::time_t back = std::mktime(&local);
    return std::chrono::system_clock::from_time_t(back) + (when - std::chrono::system_clock::from_time_t(t));
}

void HistoryCollection::clear()
{
    TARVO_ASSERT_MAIN_THREAD();
    collection.reset();
    historyVaultName.reset();
    historyObjectsNames.clear();
    historyRecords.clear();
    generation_ = std::make_shared<int>(0);
}

void HistoryCollection::removeAllRecords()
{
    TARVO_ASSERT_MAIN_THREAD();
    collection.reset();
    historyCount = 0;
    historyRecords.clear();
    generation_ = std::make_shared<int>(0);
}

void HistoryCollection::count(int32_t op)
{
    if (op >= 0 && op < kTarvoHistoryOpCount)
        ++counters_[static_cast<size_t>(op)];
}

TarvoHistoryRecord *HistoryCollection::at(int64_t index)
{
    if (index < 0 || index >= static_cast<int64_t>(historyRecords.size()))
        return nullptr;
    return &historyRecords[static_cast<size_t>(index)];
}

TarvoHistoryRecord *HistoryCollection::next(const TarvoHistoryRecord &r)
{
    return r.chainNext > 0 ? at(r.index + r.chainNext) : nullptr;
}

TarvoHistoryRecord *HistoryCollection::prev(const TarvoHistoryRecord &r)
{
    return r.chainPrev < 0 ? at(r.index + r.chainPrev) : nullptr;
}

void HistoryCollection::connectChainPrev(TarvoHistoryRecord &a, TarvoHistoryRecord &b)
{
    TarvoHistoryRecord *p = prev(b);
    if (p && p->index >= a.index) {
        a.chainNext = p->index - a.index;
        p->chainPrev = a.index - p->index;
        p->chainNext = b.index - p->index;
        b.chainPrev = p->index - b.index;
    } else if (p) {
        p->chainNext = a.index - p->index;
        a.chainPrev = p->index - a.index;
        a.chainNext = b.index - a.index;
        b.chainPrev = a.index - b.index;
    } else {
        a.chainNext = b.index - a.index;
        b.chainPrev = a.index - b.index;
    }
}

void HistoryCollection::initHistoryCollection()
{
    TARVO_ASSERT_MAIN_THREAD();
    counters_.fill(0);
    const size_t n = historyRecords.size();
    if (n == 0) {
        historyCount = 0;
        return;
    }
    if (static_cast<int64_t>(n) == historyCount)
        return;
    historyCount = static_cast<int64_t>(n);
    for (size_t i = 0; i < n; ++i) {
        TarvoHistoryRecord &r = historyRecords[i];
        r.index = static_cast<int64_t>(i);
        r.chainPrev = r.chainNext = 0;
        r.chainOp = 0;
        if (i > 0 && r.op == kOpLogin && historyRecords[i - 1].op == kOpLogin)
            historyRecords[i - 1].op = kOpEmptyLogin;
    }
    linkRecords(n);
    typeChains(n);
}

namespace {

enum class Step { Link, Stop, Next };

// Record positions by text (a path or a file name inside the records), in
// one open-addressed table: a history of many records costs one allocation
// here, not one per distinct text. A slot keeps only the position and a
// part of the text's hash; the text itself is read from the record at the
// position (textAt), so a slot is eight bytes.
template <typename TextAt> class PositionsByText {
public:
    static constexpr uint32_t kNone = UINT32_MAX;
    PositionsByText(size_t count, TextAt textAt) : textAt_(std::move(textAt))
    {
        size_t size = 16;
        while (size < count + count / 2)
            size *= 2;
        slots_.resize(size);
    }
    // The position kept for text (kNone when there is none yet), to be read
    // or set; a position set must be one whose text (textAt) is text.
    uint32_t &positionOf(std::string_view text)
    {
        const size_t hash = std::hash<std::string_view>{}(text);
        const uint32_t tag = static_cast<uint32_t>(hash >> 32);
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot &slot = slots_[at];
            if (slot.position == kNone) {
                slot.tag = tag;
                return slot.position;
            }
            if (slot.tag == tag && textAt_(slot.position) == text)
                return slot.position;
        }
    }

private:
    struct Slot {
        uint32_t position = kNone;
        uint32_t tag = 0;
    };
    TextAt textAt_;
    std::vector<Slot> slots_;
};

}  // namespace

void HistoryCollection::linkRecords(size_t n)
{
    std::vector<TarvoHistoryRecord> &records = historyRecords;
    // What record b means for record a's search; on Link, a has taken what
    // the link makes of it.
    auto decide = [&records](TarvoHistoryRecord &a, const TarvoHistoryRecord &b) {
        if (!b.path || b.date - a.date > kChainWindow)
            return Step::Stop;
        auto becomeCopySource = [&a](const auto &target) {
            a.mimicTarget = target;
            a.mimicSource = a.path;
            a.mimicOp = kOpCopy;
            a.chainOp = kOpCopy;
        };
        if (a.mimicOp || b.mimicOp) {
            if (!a.mimicOp) {
                if (a.op == kOpRead && b.op == kOpCreate) {
                    becomeCopySource(b.mimicTarget);
                    return Step::Link;
                }
                if (a.op == kOpMove && b.mimicOp == kOpTrash) {
                    a.breakChainFromPrev(records);
                    return Step::Link;
                }
                return same(a.path, b.mimicSource) || same(a.path, b.mimicTarget) ? Step::Link : Step::Next;
            }
            if (!b.mimicOp)
                return same(b.path, a.mimicSource) || same(b.path, a.mimicTarget) ? Step::Link : Step::Next;
            return same(a.mimicSource, b.mimicSource) || same(a.mimicSource, b.mimicTarget) ||
                    same(a.mimicTarget, b.mimicSource) || same(a.mimicTarget, b.mimicTarget)
                ? Step::Link
                : Step::Next;
        }
        if (a.op == kOpRead && b.op == kOpCreate &&
            tarvo_storage_path::lastNameView(*a.path) == tarvo_storage_path::lastNameView(*b.path)) {
            becomeCopySource(b.path);
            return Step::Link;
        }
        if (a.finalPath || b.finalPath) {
            // Both paths are set here: records without one are not searched
            // from and end a search.
            const std::string &left = a.finalPath ? *a.finalPath : *a.path;
            const std::string &right = b.finalPath ? *b.finalPath : *b.path;
            return left == right ? Step::Link : Step::Stop;
        }
        return *a.path == *b.path ? Step::Link : Step::Next;
    };

    // For a plain record a (no decoded operation, no id prefix) every other
    // record b inside a's minute answers Next unless b is special (no path,
    // an id prefix, a decoded operation), has a's path, or is a create of
    // a's file name after a read. Those are found through indexes, so a
    // burst of many records in one minute is not searched record by record.
    // The search of a record that is not plain, and every search of a
    // history whose times go back somewhere, walk record by record.
    bool inOrder = true;
    for (size_t i = 1; i < n && inOrder; ++i)
        inOrder = records[i - 1].date <= records[i].date;
    // The indexes keep 32-bit positions; a longer history is searched
    // record by record.
    inOrder = inOrder && n < UINT32_MAX;
    // The next special record from i on; the next record after i with its
    // path; the next create after i of its file name (n for none).
    std::vector<uint32_t> nextSpecial, nextSamePath, nextCreateSameName;
    if (inOrder) {
        const auto none = static_cast<uint32_t>(n);
        nextSpecial.assign(n + 1, none);
        nextSamePath.assign(n, none);
        nextCreateSameName.assign(n, none);
        auto pathAt = [&records](uint32_t i) { return std::string_view(*records[i].path); };
        auto nameAt = [&records](uint32_t i) { return tarvo_storage_path::lastNameView(*records[i].path); };
        PositionsByText laterPath(n, pathAt);
        PositionsByText laterCreate(n, nameAt);
        constexpr uint32_t kNone = decltype(laterPath)::kNone;
        for (size_t i = n; i-- > 0;) {
            const TarvoHistoryRecord &r = records[i];
            const auto here = static_cast<uint32_t>(i);
            nextSpecial[i] = (!r.path || r.finalPath || r.mimicOp) ? here : nextSpecial[i + 1];
            if (!r.path)
                continue;
            uint32_t &seen = laterPath.positionOf(*r.path);
            if (seen != kNone)
                nextSamePath[i] = seen;
            seen = here;
            uint32_t &create = laterCreate.positionOf(tarvo_storage_path::lastNameView(*r.path));
            if (create != kNone)
                nextCreateSameName[i] = create;
            // Only creates are kept, so a text read back is a create's name.
            if (r.op == kOpCreate)
                create = here;
        }
    }

    // The first record after the minute of the last plain record searched.
    size_t windowEnd = 0;
    for (size_t ia = 0; ia < n; ++ia) {
        TarvoHistoryRecord &a = records[ia];
        if (!a.path || a.mimicOp == kOpTrash)
            continue;
        if (a.op == kOpDelete && (a.mimicOp == kOpPlusCopy || a.mimicOp == kOpPlusMove || a.mimicOp == kOpAtCopy))
            continue;
        if (!inOrder || a.mimicOp || a.finalPath) {
            for (size_t ib = ia + 1; ib < n; ++ib) {
                const Step step = decide(a, records[ib]);
                if (step == Step::Link)
                    connectChainPrev(a, records[ib]);
                if (step != Step::Next)
                    break;
            }
            continue;
        }
        // The records are in time order here, so the end of a's minute only
        // moves forward from one record to the next: it is walked to, not
        // searched for.
        const TarvoDate end = a.date + kChainWindow;
        windowEnd = std::max(windowEnd, ia + 1);
        while (windowEnd < n && records[windowEnd].date <= end)
            ++windowEnd;
        const size_t limit = windowEnd;
        size_t samePath = nextSamePath[ia];
        size_t create = a.op == kOpRead ? nextCreateSameName[ia] : n;
        for (size_t ib = ia + 1; ib < limit;) {
            while (samePath < ib)
                samePath = nextSamePath[samePath];
            while (create < ib)
                create = nextCreateSameName[create];
            const size_t candidate = std::min<size_t>({nextSpecial[ib], samePath, create});
            if (candidate >= limit)
                break;
            const Step step = decide(a, records[candidate]);
            if (step == Step::Link)
                connectChainPrev(a, records[candidate]);
            if (step != Step::Next)
                break;
            ib = candidate + 1;
        }
    }
}

void HistoryCollection::typeChains(size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        TarvoHistoryRecord &r = historyRecords[i];
        if (r.chainPrev != 0 || r.chainOp != 0)
            continue;
        TarvoHistoryRecord *s = next(r);
        if (!s)
            continue;
        TarvoHistoryRecord *t = next(*s);
        switch (r.op) {
        case kOpCreate:
            if ((r.mimicOp == kOpAtCopy || r.mimicOp == kOpPlusCopy) && t)
                r.chainOp = kOpCopy;
            else if (r.mimicOp == kOpAtUpload)
                r.chainOp = kOpUpload;
            else if (r.mimicOp == kOpAtDownload)
                r.chainOp = kOpDownload;
            else if (r.mimicOp == kOpPlusMove && t)
                r.chainOp = kOpMove;
            else if (s->op == kOpWrite)
                r.chainOp = kOpUpload;
            else
                r.breakChainFromNext(historyRecords);
            break;
        case kOpMkdir:
            if (s->op == kOpMove && t) {
                if (t->op == kOpMove && t->mimicOp)
                    r.chainOp = kOpMkdirMoved;
                t->breakChainFromNext(historyRecords);
            } else {
                r.breakChainFromNext(historyRecords);
            }
            break;
        case kOpRead:
            if (s->op == kOpRead)
                r.chainOp = kOpDownload;
            else
                r.breakChainFromNext(historyRecords);
            break;
        case kOpWrite:
            if (s->op == kOpWrite)
                r.chainOp = kOpUpload;
            else
                r.breakChainFromNext(historyRecords);
            break;
        case kOpMove:
            if (s->op == kOpMove) {
                r.chainOp = kOpMove;
                TarvoHistoryRecord *last = s;
                if (!s->mimicOp && t && t->op == kOpDelete)
                    last = t;
                last->breakChainFromNext(historyRecords);
            }
            break;
        default:
            r.breakChainFromNext(historyRecords);
            break;
        }
        if (r.chainOp == kOpUpload && r.finalPath) {
            // An upload into a prefixed folder: the chain ends after its
            // writes and the moves and deletes that put the file in place.
            TarvoHistoryRecord *x = next(r);
            while (x && x->op != kOpWrite)
                x = next(*x);
            while (x && x->op == kOpWrite)
                x = next(*x);
            while (x && (x->op == kOpMove || x->op == kOpDelete) && x->finalPath)
                x = next(*x);
            if (x)
                x->breakChainFromPrev(historyRecords);
        }
    }
}

TarvoHistoryNodePtr HistoryCollection::leafRow(int64_t index) const
{
    return rowPool_ ? TarvoHistoryNode::leaf(index, *rowPool_) : TarvoHistoryNode::leaf(index);
}

TarvoHistoryNodePtr HistoryCollection::groupRow(TarvoHistoryRecord record) const
{
    return rowPool_ ? TarvoHistoryNode::group(std::move(record), *rowPool_)
                    : TarvoHistoryNode::group(std::move(record));
}

TarvoHistoryNodePtr HistoryCollection::nodeForSingleRecord(const TarvoHistoryRecord &r)
{
    TarvoHistoryNodePtr leaf = leafRow(r.index);
    if ((r.op == kOpCreate && r.size != 0) || r.op == kOpRead) {
        TarvoHistoryRecord g = r.copy();
        g.op = r.op == kOpCreate ? kOpUpload : kOpDownload;
        count(g.op);
        TarvoHistoryNodePtr row = groupRow(std::move(g));
        row->addChild(leaf);
        return row;
    }
    return leaf;
}

TarvoHistoryNodePtr HistoryCollection::nodeForGroupRecords(const TarvoHistoryRecord &head)
{
    TarvoHistoryRecord g = head.copy();
    g.op = head.chainOp;
    g.size = 0;
    std::vector<TarvoHistoryNodePtr> leaves;
    // What a transfer moved of the user's file: the bytes stored into it and
    // the bytes read from it. The small placeholder files that announce a
    // transfer while it runs hold none of them.
    uint64_t readSize = 0;
    uint64_t writeSize = 0;
    for (const TarvoHistoryRecord *x = &head; x; x = next(*x)) {
        if (g.op == kOpUnknown && x->mimicOp) {
            g.mimicSource = x->mimicSource;
            g.mimicTarget = x->mimicTarget;
            g.mimicOp = x->mimicOp;
            g.mimicID = x->mimicID;
            if (x->mimicOp == kOpAtUpload || x->mimicOp == kOpPlusUpload)
                g.op = kOpUpload;
            else if (x->mimicOp == kOpPlusMove)
                g.op = kOpMove;
            else
                g.op = x->mimicOp;
        } else if (!g.mimicOp && x->mimicOp && (g.op == kOpCopy || g.op == kOpMove || g.op == kOpMkdirMoved)) {
            g.mimicSource = x->mimicSource;
            g.mimicTarget = x->mimicTarget;
            g.mimicOp = x->mimicOp;
            g.mimicID = x->mimicID;
        } else if (x->mimicID) {
            g.mimicID = x->mimicID;
        }
        if (x->op >= 0 && x->op < kTarvoHistoryOpCount && filters_[static_cast<size_t>(x->op)])
            leaves.push_back(leafRow(x->index));
        g.size += x->size;
        if (!isPlaceholder(*x)) {
            if (x->op == kOpRead)
                readSize += x->size;
            else if (x->op == kOpWrite || x->op == kOpCreate)
                writeSize += x->size;
        }
    }
    if (g.op == kOpMove && g.mimicOp == kOpRename)
        g.op = kOpRename;
    if (g.op == kOpMove && g.mimicSource && g.mimicTarget) {
        if (g.mimicOp == kOpTrash) {
            g.op = kOpTrash;
        } else if (g.mimicTarget->find(".Trash") != std::string::npos) {
            g.op = kOpUntrash;
            g.hidden = false;
            std::swap(g.mimicSource, g.mimicTarget);
        }
    }
    // A transfer's row tells the size of the file it moved, once: an upload
    // what was stored, a download what was read, a copy the one of the two
    // its records hold (both are the same file).
    if (g.op == kOpUpload)
        g.size = writeSize;
    else if (g.op == kOpDownload)
        g.size = readSize;
    else if (g.op == kOpCopy)
        g.size = std::max(readSize, writeSize);
    switch (g.op) {
    case kOpTrash:
    case kOpUntrash:
    case kOpMkdirMoved:
    case kOpUpload:
    case kOpDownload:
    case kOpCopy:
        count(g.op);
        break;
    default:
        break;
    }
    TarvoHistoryNodePtr row = groupRow(std::move(g));
    row->addChildren(std::move(leaves));
    return row;
}

void HistoryCollection::collection_addNode_loginRec(std::vector<TarvoHistoryNodePtr> &out,
                                                    const TarvoHistoryNodePtr &node, std::optional<int64_t> &loginRec)
{
    if (loginRec) {
        out.push_back(leafRow(*loginRec));
        loginRec.reset();
    }
    out.push_back(node);
}

void HistoryCollection::createHistoryCollection()
{
    TARVO_ASSERT_MAIN_THREAD();
    collection.reset();
    if (historyCount == 0)
        return;
    TLogDebug("createHistoryCollection for %ld records", static_cast<long>(historyCount));
    // The rows of this tree share a pool of their own; the rows keep it
    // after the build.
    struct PoolForThisBuild {
        std::optional<TarvoHistoryRowPool> &pool;
        explicit PoolForThisBuild(std::optional<TarvoHistoryRowPool> &p) : pool(p) { pool.emplace(); }
        ~PoolForThisBuild() { pool.reset(); }
    } poolForThisBuild(rowPool_);
    const int64_t n = std::min<int64_t>(historyCount, static_cast<int64_t>(historyRecords.size()));
    const bool named = !historyObjectsNames.empty();
    auto slot = [this](int32_t op) {
        return op >= 0 && op < kTarvoHistoryOpCount && filters_[static_cast<size_t>(op)];
    };
    // The counts are of this build alone, and say what the loaded range
    // holds whichever boxes are ticked: a kind whose box is off is still
    // counted, and its rows are still made to be counted.
    counters_.fill(0);
    std::vector<TarvoHistoryNodePtr> rows;
    // At most one row per record: a login's row stands in for its record.
    rows.reserve(static_cast<size_t>(n));
    std::optional<int64_t> login;  // held to be shown before the next row shown
    bool loginToCount = false;     // held to be counted at the next row
    for (int64_t i = 0; i < n; ++i) {
        const TarvoHistoryRecord &r = historyRecords[static_cast<size_t>(i)];
        if (!r.checkWithNames(&historyObjectsNames, show_DateFrom, show_DateTo, showHiddenItems))
            continue;
        if (r.op == kOpLogin) {
            loginToCount = true;
            if (slot(kOpLogin))
                login = i;
            continue;
        }
        if (r.op != kOpEmptyLogin || !named)
            count(r.op);
        TarvoHistoryNodePtr row;
        if (planeView)
            row = leafRow(i);
        else if (r.chainPrev == 0)
            row = r.chainNext ? nodeForGroupRecords(r) : nodeForSingleRecord(r);
        if (!row)
            continue;
        if (loginToCount) {
            count(kOpLogin);
            loginToCount = false;
        }
        if (!slot(r.op))
            continue;
        if (planeView) {
            collection_addNode_loginRec(rows, row, login);
        } else {
            const TarvoHistoryRecord *own = row->historyRecord(rowContext());
            if (own && slot(own->op))
                collection_addNode_loginRec(rows, row, login);
        }
    }
    if (planeView) {
        TLogDebug("createHistoryCollection: planeVeiw: %ld records", static_cast<long>(rows.size()));
        collection = std::move(rows);
        return;
    }
    collection = mergeFolders(rows);
    TLogDebug("createHistoryCollection: Non planeVeiw: %ld records", static_cast<long>(collection->size()));
}

std::vector<TarvoHistoryNodePtr> HistoryCollection::mergeFolders(const std::vector<TarvoHistoryNodePtr> &rows)
{
    std::vector<TarvoHistoryNodePtr> out;
    out.reserve(rows.size());
    TarvoHistoryNodePtr held;
    TarvoHistoryNodePtr folder;
    std::vector<TarvoHistoryNodePtr> folders;
    // The record of the row before; rows and records stay in place while
    // they are merged, so it is pointed to rather than copied.
    const TarvoHistoryRecord *previous = nullptr;
    const TarvoHistoryRowContext context = rowContext();
    for (const TarvoHistoryNodePtr &node : rows) {
        const TarvoHistoryRecord *found = node->historyRecord(context);
        if (!found) {
            if (held)
                out.push_back(held);
            out.push_back(node);
            held.reset();
            folder.reset();
            previous = nullptr;
            continue;
        }
        const TarvoHistoryRecord &r = *found;
        const bool prefix = isIdPrefix(r.mimicID);
        if (!prefix && (r.level == 0 || !r.mimicID)) {
            if (held)
                out.push_back(held);
            out.push_back(node);
            held.reset();
            folder.reset();
            previous = nullptr;
            continue;
        }
        if (!held && !folder) {
            held = node;
        } else if (previous && same(r.mimicID, previous->mimicID)) {
            if (!folder) {
                const TarvoHistoryRecord &p = *previous;
                TarvoHistoryRecord g = p.copy();
                g.mimicOp = kOpUnknown;
                g.path.reset();
                g.level = 2;
                if (prefix) {
                    g.op = (p.op == kOpUpload || r.op == kOpUpload) ? kOpUpload : p.op;
                } else {
                    g.mimicSource = p.mimicSource ? TarvoOptionalText(tarvo_storage_path::parent(*p.mimicSource))
                                                  : TarvoOptionalText();
                    g.mimicTarget = p.mimicTarget ? TarvoOptionalText(tarvo_storage_path::parent(*p.mimicTarget))
                                                  : TarvoOptionalText();
                }
                folder = groupRow(std::move(g));
                folder->addChild(held);
                folder->addChild(node);
                out.push_back(folder);
                folders.push_back(folder);
                held.reset();
            } else {
                TarvoHistoryRecord *g = folder->ownRecord();
                if (r.op == kOpUpload)
                    g->op = kOpUpload;
                folder->addChild(node);
            }
        } else {
            if (!folder && held)
                out.push_back(held);
            folder.reset();
            held = node;
        }
        previous = &r;
    }
    if (held)
        out.push_back(held);
    // A folder row tells the size of the files its action moved, each once:
    // the rows of its own kind. A copy's reads may make a download row of
    // their own beside the copy's row, over the same file.
    for (const TarvoHistoryNodePtr &f : folders) {
        TarvoHistoryRecord *g = f->ownRecord();
        uint64_t same = 0;
        uint64_t all = 0;
        bool any = false;
        for (const TarvoHistoryNodePtr &child : f->childNodes()) {
            const TarvoHistoryRecord *r = child->historyRecord(context);
            if (!r)
                continue;
            all += r->size;
            if (r->op == g->op) {
                same += r->size;
                any = true;
            }
        }
        g->size = any ? same : all;
    }
    return out;
}

void HistoryCollection::read(TarvoDate from, TarvoDate to, bool dropLoaded, std::function<void()> after)
{
    std::weak_ptr<int> generation = generation_;
    reader_(
        historyVaultName, from, to,
        [this, generation, from, dropLoaded, after = std::move(after)](std::vector<TarvoHistoryRecord> got) {
            // A read that a clear or a change of vault overtook brings
            // another vault's records, or records no longer wanted.
            if (generation.expired())
                return;
            if (dropLoaded) {
                // The loaded records of the overlap (the boundary second
                // and an open end) come again; each is taken once.
                std::map<std::tuple<int64_t, int32_t, std::string, uint64_t>, int> loaded;
                auto keyOf = [](const TarvoHistoryRecord &r) {
                    return std::make_tuple(TarvoSecondsFromDate(r.date), r.op, r.path.value_or(std::string()), r.size);
                };
                for (const TarvoHistoryRecord &r : historyRecords)
                    if (r.date >= from)
                        ++loaded[keyOf(r)];
                std::vector<TarvoHistoryRecord> fresh;
                fresh.reserve(got.size());
                for (TarvoHistoryRecord &r : got) {
                    auto it = loaded.find(keyOf(r));
                    if (it != loaded.end() && it->second > 0) {
                        --it->second;
                        continue;
                    }
                    fresh.push_back(std::move(r));
                }
                got = std::move(fresh);
            }
            // Records are large and a history holds many: the first read
            // is taken over whole, a later one is appended once room for
            // all of it is made.
            if (historyRecords.empty()) {
                historyRecords = std::move(got);
            } else {
                historyRecords.reserve(historyRecords.size() + got.size());
                for (TarvoHistoryRecord &r : got)
                    historyRecords.push_back(std::move(r));
            }
            // A read of what came after the loaded records told only of
            // those new ones, often none; the window shows them all.
            if (dropLoaded && historyVaultName)
                TarvoColorString::postHistoryMessage_color("Read " + std::to_string(historyRecords.size()) +
                                                               " records from history of Vault: /" + *historyVaultName,
                                                           TarvoColorBlack);
            if (after)
                after();
        });
}

void HistoryCollection::readHistoryForKeys(const std::vector<TarvoObjectKey> &keys)
{
    TARVO_ASSERT_MAIN_THREAD();
    if (keys.empty())
        return;
    std::optional<std::string> chosen;
    std::vector<std::string> names;
    for (TarvoObjectKey key : keys) {
        const std::optional<TarvoHistoryObjectInfo> info = lookup_ ? lookup_(key) : std::nullopt;
        if (!info || info->type == TarvoObjectType::Root)
            continue;
        if (info->type == TarvoObjectType::Vault) {
            if (!chosen)
                chosen = info->name;
            continue;
        }
        const std::string vault = tarvo_storage_path::vaultName(info->path);
        if (vault.empty() || (chosen && *chosen != vault))
            continue;
        chosen = vault;
        const std::string name = info->type == TarvoObjectType::Folder ? "/" + info->name + "/" : "/" + info->name;
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    historyObjectsNames = std::move(names);
    if (!historyVaultName || (chosen && *chosen != *historyVaultName)) {
        // A new vault is numbered afresh whatever its record count.
        removeAllRecords();
        historyVaultName = chosen;
        const TarvoDate from = show_DateFrom;
        const TarvoDate to = show_DateTo;
        read(from, to, false, [this, from, to] {
            has_DateFrom = from;
            has_DateTo = to;
            showHistoryDateFrom_dateTo(from, to);
        });
        return;
    }
    halvane::notify::Center::defaultCenter().post(TarvoreloadHistory, this);
}

void HistoryCollection::readHistoryByDateFrom_andDateTo_force(std::optional<TarvoDate> fromDate,
                                                              std::optional<TarvoDate> toDate, bool force)
{
    TARVO_ASSERT_MAIN_THREAD();
    const TarvoDate to = toDate.value_or(now());
    const TarvoDate from = fromDate.value_or(dateMonthAgo(120, now()));
    TLogAction("readHistoryByDate from: %s  to: %s", dateText(from).c_str(), dateText(to).c_str());
    if (force || has_DateFrom > from) {
        removeAllRecords();
        read(from, to, false, [this, from, to] {
            has_DateFrom = from;
            has_DateTo = to;
            showHistoryDateFrom_dateTo(from, to);
        });
    } else if (has_DateTo < to) {
        read(has_DateTo, to, true, [this, from, to] {
            has_DateTo = to;
            showHistoryDateFrom_dateTo(from, to);
        });
    } else {
        showHistoryDateFrom_dateTo(from, to);
    }
}

void HistoryCollection::showHistoryDateFrom_dateTo(TarvoDate from, TarvoDate to)
{
    TARVO_ASSERT_MAIN_THREAD();
    TLogTest("readHistory finished: showFrom:%s  showTo:%s", dateText(from).c_str(), dateText(to).c_str());
    show_DateFrom = from;
    show_DateTo = to;
    halvane::notify::Center::defaultCenter().post(TarvoreloadHistory, this);
}

}  // namespace halvane::history
