// The rows of the history tree. A leaf stands for a stored record and holds
// only its index in the collection's record array; a group row holds a
// record made for it. The texts the history window shows and copies are
// read through the rows, against the vault and records of the history that
// is loaded.
#ifndef TARVO_HISTORY_NODE_H
#define TARVO_HISTORY_NODE_H

#include "TarvoHistoryRecord.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane::history {

// The index of a stored record, as a leaf row holds it.
class TarvoHistoryRecordIndex {
public:
    static TarvoHistoryRecordIndex numberWithInteger(int64_t value) { return TarvoHistoryRecordIndex(value); }
    int64_t integerValue() const { return index_; }

private:
    explicit TarvoHistoryRecordIndex(int64_t value) : index_(value) {}
    int64_t index_;
};

// What the rows read their records and storage paths against: the name of
// the loaded vault and the loaded records (either none without a history).
struct TarvoHistoryRowContext {
    std::optional<std::string> vaultName;
    const std::vector<TarvoHistoryRecord> *records = nullptr;
};

// Where the rows made for one tree come from: a few large blocks instead of
// an allocation each. A row from a pool is counted and owned like any other
// (its holders, its parent); the pool's blocks go when the pool and the
// last row made from it have gone. Copies share one pool.
class TarvoHistoryRowPool {
public:
    TarvoHistoryRowPool();
    TarvoHistoryRowPool(const TarvoHistoryRowPool &other);
    TarvoHistoryRowPool &operator=(const TarvoHistoryRowPool &) = delete;
    ~TarvoHistoryRowPool();

    struct Blocks;

private:
    friend class TarvoHistoryNode;
    Blocks *blocks_;
};

class TarvoHistoryNode : public std::enable_shared_from_this<TarvoHistoryNode> {
public:
    TarvoHistoryNode() = default;
    TarvoHistoryNode(const TarvoHistoryNode &) = delete;
    TarvoHistoryNode &operator=(const TarvoHistoryNode &) = delete;

    static std::shared_ptr<TarvoHistoryNode> leaf(int64_t index);
    static std::shared_ptr<TarvoHistoryNode> group(TarvoHistoryRecord record);
    // The same, made from a pool.
    static std::shared_ptr<TarvoHistoryNode> leaf(int64_t index, const TarvoHistoryRowPool &pool);
    static std::shared_ptr<TarvoHistoryNode> group(TarvoHistoryRecord record, const TarvoHistoryRowPool &pool);
    // A row that represents nothing (no record).
    static std::shared_ptr<TarvoHistoryNode> empty();

    void addChild(const std::shared_ptr<TarvoHistoryNode> &child);
    // Adds the children in their order, as addChild one by one would.
    void addChildren(std::vector<std::shared_ptr<TarvoHistoryNode>> children);
    const std::vector<std::shared_ptr<TarvoHistoryNode>> &childNodes() const { return children_; }
    std::shared_ptr<TarvoHistoryNode> parentNode() const { return parent_.lock(); }
    bool isLeaf() const { return children_.empty(); }

    const std::optional<TarvoHistoryRecordIndex> &recordIndex() const { return index_; }
    const TarvoHistoryRecord *ownRecord() const { return own_; }
    TarvoHistoryRecord *ownRecord() { return own_; }

    bool isTarvoHistoryRecord() const { return index_.has_value() || own_ != nullptr; }
    // The row's record: its own, or the stored record at its index; none
    // when the index lies outside the records or there are none.
    const TarvoHistoryRecord *historyRecord(const TarvoHistoryRowContext &context) const;

    std::optional<std::string> historyDateStr(const TarvoHistoryRowContext &context) const;
    std::optional<std::string> historyOperationStr(const TarvoHistoryRowContext &context) const;
    std::optional<std::string> historySizeStr(const TarvoHistoryRowContext &context) const;
    bool isHiddenHistoryRecord(const TarvoHistoryRowContext &context) const;
    std::optional<std::string> historySourcePath(const TarvoHistoryRowContext &context) const;
    std::optional<std::string> historyDestinationPath(const TarvoHistoryRowContext &context) const;
    std::optional<std::string> historyPrintPath(const TarvoHistoryRowContext &context) const;
    std::optional<std::string> historyLocationPath(const TarvoHistoryRowContext &context) const;

private:
    std::optional<TarvoHistoryRecordIndex> index_;
    // Group rows only, kept in the same allocation as the row: leaves stay
    // small and a group row costs one allocation, not two.
    TarvoHistoryRecord *own_ = nullptr;
    std::weak_ptr<TarvoHistoryNode> parent_;
    std::vector<std::shared_ptr<TarvoHistoryNode>> children_;
};
using TarvoHistoryNodePtr = std::shared_ptr<TarvoHistoryNode>;

// One line of "Copy as Text": a group row's prefix tells whether it is
// expanded ("+") or collapsed ("-"); a child row is indented by three
// blanks. full gives the records form (index, chain link and stored path).
// Empty for a row without a record.
std::string TarvoHistoryTextForNode(const TarvoHistoryNode &node, bool expanded, bool full,
                                    const TarvoHistoryRowContext &context);

}  // namespace halvane::history

#endif
