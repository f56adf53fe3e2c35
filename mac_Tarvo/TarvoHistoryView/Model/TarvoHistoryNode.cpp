/*
 * Builds and reads the rows of the history tree. A leaf carries only an index into the loaded
 * record array, while a group row carries its own record in the same allocation as the row. Either
 * kind can come from the heap or from a TarvoHistoryRowPool, whose blocks stay alive while the
 * pool or any row taken from it is alive. Parents hold children by shared_ptr and children point
 * back weakly, so addChild needs a parent already owned by a shared_ptr. Every getter resolves the
 * record through historyRecord against a TarvoHistoryRowContext and yields nothing without one;
 * TarvoHistoryTextForNode joins the getters into one fixed-column line.
 */
#include "TarvoHistoryNode.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdio>

namespace halvane::history {

namespace {

// The path inside the vault already starts with "/", so it is joined straight on: vault "V" and
// path "/a/b" give "/V/a/b".
std::string storageForm(const std::string &vault, const std::string &path) { return "/" + vault + path; }
std::string localForm(const std::string &path) { return "file://" + path; }

// A group row with its record, made in one block.
struct GroupRow : TarvoHistoryNode {
    explicit GroupRow(TarvoHistoryRecord r) : record(std::move(r)) {}
    // group() points the base's own_ at this member, so the record lives and dies with the row.
    TarvoHistoryRecord record;
};

}  // namespace

// Rows are handed out one after another from the current block; a row that
// goes gives nothing back: the blocks are freed together once no one uses
// them (the pool's handles and the rows not yet given back).
struct TarvoHistoryRowPool::Blocks {
    // The smallest block. A larger request gets a block of its own size plus its alignment, so the
    // padding always fits.
    static constexpr size_t kBlockSize = 64 * 1024;

    void *take(size_t bytes, size_t alignment)
    {
        // Padding that brings next up to the alignment. For alignment 16 and next ending in 8,
        // skip is 8; an aligned address gives 0. A null next also gives 0, and the check below
        // then starts a fresh block.
        size_t skip = (alignment - reinterpret_cast<uintptr_t>(next) % alignment) % alignment;
        if (!next || skip + bytes > left) {
            // The extra alignment bytes guarantee the request still fits after skip is worked out
            // again for the new block.
            const size_t size = std::max(bytes + alignment, kBlockSize);
            // Not cleared: only what the rows take is ever written.
            blocks.push_back(std::unique_ptr<std::byte[]>(new std::byte[size]));
            next = blocks.back().get();
            left = size;
            skip = (alignment - reinterpret_cast<uintptr_t>(next) % alignment) % alignment;
        }
        void *at = next + skip;
        // Bytes are never handed back to a block; left only shrinks until the next block starts.
        next += skip + bytes;
        left -= skip + bytes;
        return at;
    }

    // Relaxed is enough here, since only a holder that already counts can add another user.
    static void use(Blocks *b) { b->users.fetch_add(1, std::memory_order_relaxed); }
    static void release(Blocks *b)
    {
        // acq_rel lets the holder that brings the count to zero see every write made through the
        // other users. The delete then frees all blocks at once through their unique_ptrs.
        if (b->users.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete b;
    }

    // Starts at 1 for the pool handle that creates it; each copy of the pool and each row taken
    // adds one.
    std::atomic<size_t> users{1};
    std::vector<std::unique_ptr<std::byte[]>> blocks;
    // Null until the first take, which forces the first block.
    std::byte *next = nullptr;
    size_t left = 0;
};

namespace {

// The allocator each row from a pool keeps with its counts. Each row taken
// counts as a user of the blocks until it is given back, so copies of the
// allocator cost nothing.
template <typename T> struct RowAllocator {
    using value_type = T;
    using Blocks = TarvoHistoryRowPool::Blocks;

    explicit RowAllocator(Blocks *b) : blocks(b) {}
    template <typename U> RowAllocator(const RowAllocator<U> &other) : blocks(other.blocks) {}

    // allocate_shared calls this once per row, for the control block and the row together. That
    // one allocation then counts as one user of the blocks.
    T *allocate(size_t n)
    {
        void *at = blocks->take(n * sizeof(T), alignof(T));
        Blocks::use(blocks);
        return static_cast<T *>(at);
    }
    // The last row given back after the pool's handles have gone frees the
    // blocks, this row's among them.
    void deallocate(T *, size_t) { Blocks::release(blocks); }
    // Allocators that share blocks compare equal, so one may free what another took.
    template <typename U> bool operator==(const RowAllocator<U> &other) const { return blocks == other.blocks; }

    Blocks *blocks;
};

}  // namespace

TarvoHistoryRowPool::TarvoHistoryRowPool() : blocks_(new Blocks) {}

// A copy shares the same Blocks and adds one user; assignment is deleted, so a handle never
// switches to other Blocks.
TarvoHistoryRowPool::TarvoHistoryRowPool(const TarvoHistoryRowPool &other) : blocks_(other.blocks_)
{
    Blocks::use(blocks_);
}

TarvoHistoryRowPool::~TarvoHistoryRowPool() { Blocks::release(blocks_); }

std::shared_ptr<TarvoHistoryNode> TarvoHistoryNode::leaf(int64_t index)
{
    // A plain leaf: the index is set and own_ stays null.
    auto node = std::make_shared<TarvoHistoryNode>();
    node->index_ = TarvoHistoryRecordIndex::numberWithInteger(index);
    return node;
}

std::shared_ptr<TarvoHistoryNode> TarvoHistoryNode::leaf(int64_t index, const TarvoHistoryRowPool &pool)
{
    // The row and its control block come out of the pool's blocks, yet the result is an ordinary
    // shared_ptr that may outlive the pool.
    auto node = std::allocate_shared<TarvoHistoryNode>(RowAllocator<TarvoHistoryNode>(pool.blocks_));
    node->index_ = TarvoHistoryRecordIndex::numberWithInteger(index);
    return node;
}

std::shared_ptr<TarvoHistoryNode> TarvoHistoryNode::group(TarvoHistoryRecord record)
{
    // Converting the shared_ptr<GroupRow> to the base keeps the GroupRow deleter, so the record is
    // destroyed together with the row.
    auto row = std::make_shared<GroupRow>(std::move(record));
    TarvoHistoryNode &node = *row;
    // own_ points into the same object, so it stays valid exactly as long as the row does.
    node.own_ = &row->record;
    return row;
}

std::shared_ptr<TarvoHistoryNode> TarvoHistoryNode::group(TarvoHistoryRecord record, const TarvoHistoryRowPool &pool)
{
    auto row = std::allocate_shared<GroupRow>(RowAllocator<GroupRow>(pool.blocks_), std::move(record));
    TarvoHistoryNode &node = *row;
    node.own_ = &row->record;
    return row;
}

// Neither an index nor an own record: historyRecord returns null and isTarvoHistoryRecord is
// false.
std::shared_ptr<TarvoHistoryNode> TarvoHistoryNode::empty() { return std::make_shared<TarvoHistoryNode>(); }

void TarvoHistoryNode::addChild(const std::shared_ptr<TarvoHistoryNode> &child)
{
    // weak_from_this is empty for a row not owned by a shared_ptr; the child's parentNode() then
    // returns null.
    child->parent_ = weak_from_this();
    children_.push_back(child);
}

void TarvoHistoryNode::addChildren(std::vector<std::shared_ptr<TarvoHistoryNode>> children)
{
    // The weak pointer is taken once for all the children instead of once per child.
    const std::weak_ptr<TarvoHistoryNode> self = weak_from_this();
    for (const auto &child : children)
        child->parent_ = self;
    // An empty list takes over the vector's buffer whole instead of moving element by element.
    if (children_.empty()) {
        children_ = std::move(children);
        return;
    }
    children_.insert(children_.end(), std::make_move_iterator(children.begin()),
                     std::make_move_iterator(children.end()));
}

const TarvoHistoryRecord *TarvoHistoryNode::historyRecord(const TarvoHistoryRowContext &context) const
{
    // An own record wins over any index.
    if (own_)
        return own_;
    if (!index_ || !context.records)
        return nullptr;
    const int64_t i = index_->integerValue();
    // An index outside the records now in the context yields no record instead of a read out of
    // range.
    if (i < 0 || i >= static_cast<int64_t>(context.records->size()))
        return nullptr;
    return &(*context.records)[static_cast<size_t>(i)];
}

std::optional<std::string> TarvoHistoryNode::historyDateStr(const TarvoHistoryRowContext &context) const
{
    const TarvoHistoryRecord *r = historyRecord(context);
    return r ? std::optional<std::string>(r->historyDateStr()) : std::nullopt;
}

std::optional<std::string> TarvoHistoryNode::historyOperationStr(const TarvoHistoryRowContext &context) const
{
    const TarvoHistoryRecord *r = historyRecord(context);
    return r ? r->historyOperationStr() : std::nullopt;
}

std::optional<std::string> TarvoHistoryNode::historySizeStr(const TarvoHistoryRowContext &context) const
{
    const TarvoHistoryRecord *r = historyRecord(context);
    return r ? std::optional<std::string>(r->historySizeStr()) : std::nullopt;
}

bool TarvoHistoryNode::isHiddenHistoryRecord(const TarvoHistoryRowContext &context) const
{
    const TarvoHistoryRecord *r = historyRecord(context);
    // A row without a record counts as hidden.
    return r ? r->hidden : true;
}

std::optional<std::string> TarvoHistoryNode::historySourcePath(const TarvoHistoryRowContext &context) const
{
    const TarvoHistoryRecord *r = historyRecord(context);
    if (!r || !context.vaultName)
        return std::nullopt;
    const std::string &v = *context.vaultName;
    // A final path exists when the stored path had prefixed components. Uploads and writes have no
    // source in that case; every other operation uses the final path.
    if (r->finalPath) {
        if (r->op == kOpUpload || r->op == kOpWrite)
            return std::nullopt;
        return storageForm(v, *r->finalPath);
    }
    // Top-level records (level 0) use their stored path as the source.
    if (r->level == 0)
        return r->path ? std::optional<std::string>(storageForm(v, *r->path)) : std::nullopt;
    // Pending records: trash uses the source in storage, and a moved mkdir uses its target.
    // @upload and +upload read from a local file. At level 2 or deeper, only an upload reads from
    // local.
    if (r->mimicSource) {
        if (r->op == kOpTrash)
            return storageForm(v, *r->mimicSource);
        if (r->op == kOpMkdirMoved)
            return r->mimicTarget ? std::optional<std::string>(storageForm(v, *r->mimicTarget)) : std::nullopt;
        if (r->mimicOp == kOpAtUpload || r->mimicOp == kOpPlusUpload)
            return localForm(*r->mimicSource);
        if (r->level >= 2)
            return r->op == kOpUpload ? localForm(*r->mimicSource) : storageForm(v, *r->mimicSource);
        return storageForm(v, *r->mimicSource);
    }
    // Plain records: anything but an upload or write takes its own path as the source.
    if (r->path && r->op != kOpUpload && r->op != kOpWrite)
        return storageForm(v, *r->path);
    return std::nullopt;
}

std::optional<std::string> TarvoHistoryNode::historyDestinationPath(const TarvoHistoryRowContext &context) const
{
    const TarvoHistoryRecord *r = historyRecord(context);
    if (!r || !context.vaultName)
        return std::nullopt;
    const std::string &v = *context.vaultName;
    // Mirrors the source rules: with a final path, only uploads and writes have it as their
    // destination.
    if (r->finalPath) {
        if (r->op == kOpUpload || r->op == kOpWrite)
            return storageForm(v, *r->finalPath);
        return std::nullopt;
    }
    // Top-level rows and deletes have no destination.
    if (r->level == 0 || r->op == kOpDelete)
        return std::nullopt;
    if (r->mimicTarget) {
        if (r->op == kOpMkdirMoved)
            return std::nullopt;
        // @download writes into a local file, and so does a download at level 2 or deeper; the
        // rest write into storage.
        if (r->mimicOp == kOpAtDownload)
            return localForm(*r->mimicTarget);
        if (r->level >= 2 && r->op == kOpDownload)
            return localForm(*r->mimicTarget);
        return storageForm(v, *r->mimicTarget);
    }
    if (r->path && (r->op == kOpUpload || r->op == kOpWrite))
        return storageForm(v, *r->path);
    return std::nullopt;
}

std::optional<std::string> TarvoHistoryNode::historyPrintPath(const TarvoHistoryRowContext &context) const
{
    const TarvoHistoryRecord *r = historyRecord(context);
    if (!r || !context.vaultName || !r->path)
        return std::nullopt;
    const std::string &v = *context.vaultName;
    // Pending rows below the top with both ends print as "source ==> target": vault "V", source
    // "/a" and target "/b" give "/V/a ==> /V/b". Trash and a moved mkdir print one end only.
    if (r->level >= 1 && r->mimicSource && r->mimicTarget) {
        if (r->op == kOpTrash)
            return storageForm(v, *r->mimicSource);
        if (r->op == kOpMkdirMoved)
            return storageForm(v, *r->mimicTarget);
        return "/" + v + *r->mimicSource + " ==> /" + v + *r->mimicTarget;
    }
    return storageForm(v, *r->path);
}

std::optional<std::string> TarvoHistoryNode::historyLocationPath(const TarvoHistoryRowContext &context) const
{
    const TarvoHistoryRecord *r = historyRecord(context);
    if (!r || !context.vaultName)
        return std::nullopt;
    // Any decoded pending operation is located at its target, and at nothing when there is no
    // target. Other rows are located at their stored path.
    if (r->mimicOp != kOpUnknown)
        return r->mimicTarget ? std::optional<std::string>(storageForm(*context.vaultName, *r->mimicTarget))
                              : std::nullopt;
    return r->path ? std::optional<std::string>(storageForm(*context.vaultName, *r->path)) : std::nullopt;
}

std::string TarvoHistoryTextForNode(const TarvoHistoryNode &node, bool expanded, bool full,
                                    const TarvoHistoryRowContext &context)
{
    const TarvoHistoryRecord *r = node.historyRecord(context);
    if (!r)
        return {};
    std::string text;
    // Rows with children get one mark, child rows three blanks and top-level leaves one blank, so
    // the first column of each kind starts aligned.
    if (!node.childNodes().empty())
        text = expanded ? "+" : "-";
    else if (node.parentNode())
        text = "   ";
    else
        text = " ";
    auto column = [&text](const std::optional<std::string> &value, size_t end) {
        text += value.value_or("");
        // resize pads with blanks and also cuts a value that runs past its column. The date so
        // ends at offset 28, the operation at 38 and the size at 66.
        text.resize(end, ' ');
    };
    column(node.historyDateStr(context), 28);
    column(node.historyOperationStr(context), 38);
    column(node.historySizeStr(context), 66);
    if (full) {
        char head[64];
        // The index is right-aligned in 7 places and the chain link in 4: index 42 with chainNext
        // -3 gives "     42:   -3:  ". snprintf cuts anything past 63 characters.
        std::snprintf(head, sizeof head, "%7" PRId64 ": %4" PRId64 ":  ", r->index, r->chainNext);
        // The full form ends with the stored path, not the printed path.
        return head + text + r->path.value_or("") + "\n";
    }
    if (r->path)
        if (auto printed = node.historyPrintPath(context))
            text += *printed;
    return text + "\n";
}

}  // namespace halvane::history
