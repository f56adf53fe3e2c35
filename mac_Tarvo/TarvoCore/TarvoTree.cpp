// The storage tree: nodes with the object table kept in step, the three
// child orders, index paths and storage paths, free names and removals.
#include "TarvoCore.h"
#include "TarvoDispatch.h"
#include "TarvoLog.h"
#include "TarvoStoragePath.h"
#include "TarvoNotification.h"

#include <QCollator>
#include <QCollatorSortKey>
#include <QString>

#include <algorithm>
#include <deque>
#include <atomic>
#include <numeric>
#include <unordered_set>

namespace {

// Decides whether hidden children sort among the others (true) or after them (false). Every sort
// reads it once, and setShowHiddenItems bumps orderGeneration when it changes.
std::atomic<bool> showHidden{false};
// Bumped whenever the name order of existing children may have changed.
std::atomic<uint64_t> orderGeneration{1};

// The name-order keys of one child, for the search of a new child's place.
struct NameKeys {
    int hidden;
    uint32_t type;
    QCollatorSortKey name;
    // The raw name breaks ties between names the case-insensitive collator treats as equal, the
    // same tie-break rebuildChildArrayAt's sort uses.
    std::string rawName;
};

TarvoCore &core() { return TarvoCore::sharedInstance(); }

// The collator ignores case and compares digits one at a time, so "File10" sorts before "File2".
const QCollator &nameCollator()
{
    // The tree belongs to the main thread; one collator serves every sort.
    static const QCollator collator = [] {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseInsensitive);
        c.setNumericMode(false);
        return c;
    }();
    return collator;
}

// The sort keys of one child, computed once per renumbering: only what the
// name order compares (a folder of many children makes as many of these,
// so they hold no more): hidden children after the others, then the type,
// in one number, and the collator's key of the name.
struct ChildKeys {
    uint32_t rank;
    QCollatorSortKey name;
};

// The hidden flag takes the top bit and the type takes the lower 31 bits. One comparison then puts
// every visible child before every hidden one and orders by type within each group. A type code
// with bit 31 set loses that bit.
uint32_t childRank(bool hidden, uint32_t type) { return (hidden ? 1u << 31 : 0u) | (type & ~(1u << 31)); }

}  // namespace

// ---- table entry ----------------------------------------------------------------------

std::shared_ptr<TarvoCoreObject> TarvoHashObject::objectWithType_name(TarvoObjectType type,
                                                                      std::optional<std::string> name)
{
    // Every object made here enters the core's table at once, so a node built on its key can find
    // it there.
    auto object = TarvoCoreObject::tarvoCoreObjectWithType(type, std::move(name));
    core().recordObject(object);
    return object;
}

// Walks from the root along the entry's index path, and an index beyond a folder's children gives
// null. An entry without an index path stands for the root only when its object is named "/".
TarvoTreeNodePtr TarvoHashObject::treeNode() const
{
    TarvoTreeNodePtr node = core().tarvoRoot();
    if (!node)
        return nullptr;
    if (!indexPath)
        return object && object->name() == "/" ? node : nullptr;
    for (const uint32_t index : indexPath->indexes()) {
        if (index >= node->childNodes().size())
            return nullptr;
        node = node->childNodes()[index];
    }
    return node;
}

// ---- creation and lookup --------------------------------------------------------------

void TarvoTreeNode::setShowHiddenItems(bool show)
{
    // exchange returns the previous value, so the orders are invalidated only when the setting
    // actually changes.
    if (showHidden.exchange(show) != show)
        invalidateOrders();
}

// A SortState from an older generation no longer counts as sorted, so the next fillIndexPath sorts
// that folder in full.
void TarvoTreeNode::invalidateOrders() { ++orderGeneration; }

bool TarvoTreeNode::showHiddenItems() { return showHidden; }

TarvoTreeNodePtr TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType type, std::optional<std::string> name)
{
    auto object = TarvoHashObject::objectWithType_name(type, std::move(name));
    return std::make_shared<TarvoTreeNode>(object->key());
}

TarvoTreeNodePtr TarvoTreeNode::tarvoTreeNodeWithType(uint32_t type, std::optional<std::string> name)
{
    return tarvoTreeNodeWithType(TarvoObjectTypeFromCode(type), std::move(name));
}

// The node keeps its own object in local_, so coreObject and key never consult the table and
// hashObject is null for it. A null object gives key 0.
TarvoTreeNodePtr TarvoTreeNode::localNode(std::shared_ptr<TarvoCoreObject> object)
{
    auto node = std::make_shared<TarvoTreeNode>(object ? object->key() : 0);
    node->local_ = std::make_unique<std::shared_ptr<TarvoCoreObject>>(std::move(object));
    return node;
}

// The key leads to a table entry, whose index path then leads from the root to the node.
TarvoTreeNodePtr TarvoTreeNode::objectForKey(std::optional<TarvoObjectKey> key)
{
    if (!key)
        return nullptr;
    const TarvoHashObject *entry = core().objectForKey(key);
    return entry ? entry->treeNode() : nullptr;
}

// Only absolute paths resolve, and one trailing '/' is dropped. Each name is looked up in the node
// found so far: "/v/a" takes the root's child "v" and then its child "a". An empty piece, as in
// "/v//a", gives null.
TarvoTreeNodePtr TarvoTreeNode::objectForPath(const std::optional<std::string> &path)
{
    if (!path || path->empty() || (*path)[0] != '/')
        return nullptr;
    TarvoTreeNodePtr node = core().tarvoRoot();
    if (!node || *path == "/")
        return node;
    std::string rest = path->substr(1);
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    size_t pos = 0;
    while (node) {
        const size_t end = rest.find('/', pos);
        const std::string name = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (name.empty())
            return nullptr;
        node = node->findChildNodeByName(name);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return node;
}

std::shared_ptr<TarvoCoreObject> TarvoTreeNode::coreObject() const
{
    if (local_)
        return *local_;
    const TarvoHashObject *entry = hashObject();
    return entry ? entry->object : nullptr;
}

std::optional<TarvoObjectKey> TarvoTreeNode::key() const
{
    if (const auto object = coreObject())
        return object->key();
    return std::nullopt;
}

TarvoHashObject *TarvoTreeNode::hashObject() const
{
    if (local_)
        return nullptr;
    return core().objectForKey(key_);
}

namespace {

// The names objects took lately, oldest first; renamesDropped counts those
// no longer kept. An index that has not seen a dropped one is rebuilt.
std::deque<std::string> recentRenames;
uint64_t renamesDropped = 0;
// At most 64 recent names are kept. When the 65th arrives, the oldest is dropped and
// renamesDropped grows by one.
constexpr size_t kRenamesKept = 64;
// Below this many children a folder is searched directly.
constexpr size_t kIndexFrom = 32;

// Counts every rename ever noted, both the dropped ones and the kept ones, so the count only
// grows.
uint64_t renameCount() { return renamesDropped + recentRenames.size(); }

}  // namespace

void TarvoTreeNode::noteRename(const std::string &newName)
{
    recentRenames.push_back(newName);
    if (recentRenames.size() > kRenamesKept) {
        recentRenames.pop_front();
        ++renamesDropped;
    }
}

TarvoTreeNodePtr TarvoTreeNode::scanChildrenForName(const std::string &name) const
{
    for (const auto &child : children_) {
        const TarvoHashObject *entry = child->hashObject();
        const TarvoCoreObject *object = child->local_ ? child->local_->get() : entry ? entry->object.get() : nullptr;
        if (object && object->name() == name)
            return child;
    }
    return nullptr;
}

void TarvoTreeNode::buildNameIndex() const
{
    auto index = std::make_unique<NameIndex>();
    index->nodes.reserve(children_.size());
    for (const auto &child : children_)
        if (const auto object = child->coreObject())
            index->nodes.emplace(object->name(), child);  // the first of a name, as a search finds it
    // renamesSeen records how many renames had been noted when the index was built. A later lookup
    // compares it with the current count to tell which kept renames the index has not seen.
    index->renamesSeen = renameCount();
    byName_ = std::move(index);
}

TarvoTreeNodePtr TarvoTreeNode::findChildNodeByName(const std::optional<std::string> &name) const
{
    if (!name || name->empty() || !isFolder())
        return nullptr;
    // Below 32 children any index is discarded and the children are searched directly. From 32
    // children on, lookups go through byName_.
    if (children_.size() < kIndexFrom) {
        byName_.reset();
        return scanChildrenForName(*name);
    }
    // Renames the index has not seen: all of them must still be kept, and
    // after a few a fresh index is cheaper than checking them each time.
    if (!byName_ || byName_->renamesSeen < renamesDropped || renameCount() - byName_->renamesSeen > 16)
        buildNameIndex();
    // A hit is trusted only when the node still exists, its parent is this folder and its object
    // still carries the name. Otherwise the entry is erased and the children are scanned.
    const auto it = byName_->nodes.find(*name);
    if (it != byName_->nodes.end()) {
        if (auto node = it->second.lock(); node && node->parent_.lock().get() == this)
            if (const auto object = node->coreObject(); object && object->name() == *name)
                return node;
        // The child left or took another name.
        byName_->nodes.erase(it);
    } else {
        // The unseen renames start at position renamesSeen - renamesDropped in the deque. For
        // example, renamesSeen 70 with 66 dropped skips the first 4 kept names. A miss whose name
        // is among the unseen renames may be a child renamed into that name, so it falls through
        // to the scan.
        const auto unseen = recentRenames.begin() + static_cast<std::ptrdiff_t>(byName_->renamesSeen - renamesDropped);
        if (std::find(unseen, recentRenames.end(), *name) == recentRenames.end())
            return nullptr;  // no child had it when the index was made or since
    }
    // A child found by the scan is written back into the index under that name, replacing any
    // stale entry.
    auto found = scanChildrenForName(*name);
    if (found)
        byName_->nodes.insert_or_assign(*name, found);
    return found;
}

// ---- what the node is: asked of its object ----------------------------------------------

#define TARVO_FORWARD_TEST(test)                                                                                       \
    bool TarvoTreeNode::test() const                                                                                   \
    {                                                                                                                  \
        const auto object = coreObject();                                                                              \
        return object && object->test();                                                                               \
    }
// Each forwarded test is false for a node without an object.
TARVO_FORWARD_TEST(isVault)
TARVO_FORWARD_TEST(isRoot)
TARVO_FORWARD_TEST(isFolder)
TARVO_FORWARD_TEST(isFile)
TARVO_FORWARD_TEST(isHidden)
TARVO_FORWARD_TEST(isInProcess)
TARVO_FORWARD_TEST(isUnknownFolder)
#undef TARVO_FORWARD_TEST

bool TarvoTreeNode::isBlackFolder() const
{
    const auto object = coreObject();
    return object && object->isBlackFolder(!children_.empty());
}

// A black folder counts as having subfolders without its children being checked.
bool TarvoTreeNode::hasSubFolders() const
{
    if (isBlackFolder())
        return true;
    return std::any_of(children_.begin(), children_.end(), [](const auto &c) { return c->isFolder(); });
}

// Looks two levels down: a folder child that is itself black, or that holds a folder, is enough.
bool TarvoTreeNode::hasSubSubFolders() const
{
    if (isBlackFolder())
        return true;
    for (const auto &child : children_) {
        if (!child->isFolder())
            continue;
        if (child->isBlackFolder())
            return true;
        for (const auto &grandchild : child->children_)
            if (grandchild->isFolder())
                return true;
    }
    return false;
}

bool TarvoTreeNode::isEditable() const { return coreObject() && !isRoot() && !isVault() && !isInProcess(); }

// A folder's size is the recursive sum of its children, but any child reporting a negative size
// makes the whole result -1. Children of 10, -1 and 5 therefore give -1, not 14. A node without an
// object counts 0.
int64_t TarvoTreeNode::fullSize() const
{
    const auto object = coreObject();
    if (!object)
        return 0;
    if (!object->isFolder())
        return object->sizeObj();
    int64_t total = 0;
    for (const auto &child : children_) {
        const int64_t size = child->fullSize();
        if (size < 0)
            return -1;
        total += size;
    }
    return total;
}

// ---- adding and removing ----------------------------------------------------------------

bool TarvoTreeNode::addNode(const TarvoTreeNodePtr &child)
{
    // A child whose name is already taken here is refused, and a folder child raises the parent's
    // folder count. Renumbering is left to the caller.
    if (!child || !isFolder())
        return false;
    const auto childObject = child->coreObject();
    const std::string name = childObject ? childObject->name() : std::string();
    if (findChildNodeByName(name)) {
        TLogError("addNode: node with name %s already exist", name.c_str());
        return false;
    }
    addChild(child);
    if (childObject && childObject->isFolder())
        ++coreObject()->countFolders;
    return true;
}

TarvoTreeNodePtr TarvoTreeNode::addChildNodeFromDirInfo(const TarvoDirInfo &info, bool renumber, NameInFolder name)
{
    return addChildNodeNamed(info, info.name, renumber, name);
}

// The name is moved out of info first. addChildNodeNamed reads the name only from its own argument
// and never from info.name.
TarvoTreeNodePtr TarvoTreeNode::addChildNodeFromDirInfo(TarvoDirInfo &&info, bool renumber, NameInFolder name)
{
    std::string taken = std::move(info.name);
    return addChildNodeNamed(info, std::move(taken), renumber, name);
}

TarvoTreeNodePtr TarvoTreeNode::addChildNodeNamed(const TarvoDirInfo &info, std::string name, bool renumber,
                                                  NameInFolder inFolder)
{
    const TarvoObjectType type = info.objectType();
    // An empty name becomes the object's stand-in name; the lines name the
    // entry as listed.
    const bool unnamed = name.empty();
    // The object is filled in before the node is made: one table entry and
    // no lookups of it for a listing's many entries.
    const auto object = TarvoHashObject::objectWithType_name(type, std::move(name));
    const char *listed = unnamed ? "" : object->name().c_str();
    object->sizeEncrypted = info.size;
    if (info.timeCreated)
        object->timeCreated = *info.timeCreated;
    if (info.timeModified)
        object->timeModified = *info.timeModified;
    if (type == TarvoObjectType::File)
        object->connectionStatus = TarvoStatusDone;
    auto node = std::make_shared<TarvoTreeNode>(object->key());
    // Search adds the node through addNode, which refuses a taken name. Taken only logs a clash.
    // Any other mode adds the node to a folder without a search. The node is returned in every
    // case, whether or not it was added.
    if (inFolder == NameInFolder::Search) {
        addNode(node);
    } else if (!isFolder() || inFolder == NameInFolder::Taken) {
        TLogError("addNode: node with name %s already exist", listed);
    } else {
        addChild(node);
        if (type != TarvoObjectType::File)
            ++coreObject()->countFolders;
    }
    TLogNotice("Added object: %s (%llu bytes)", listed, static_cast<unsigned long long>(info.size));
    // Without renumber, the new child's place in name order and its index path wait for a later
    // fillIndexPath.
    if (renumber)
        fillIndexPath();
    // Only a pending-operation name has anything to decode: the object in
    // hand tells, without looking the node's object up again.
    if (object->name().compare(0, 3, "~.<") == 0)
        node->unmimicPath();
    return node;
}

// Decodes the node's full path. Only when both source and target are present does the object take
// the source, the target's last name and the operation, and a missing operation clears mimicOP.
void TarvoTreeNode::unmimicPath()
{
    const auto object = coreObject();
    // Only a pending-operation name has anything to decode; most names are
    // told apart by their first characters without building the path.
    if (!object || object->name().compare(0, 3, "~.<") != 0)
        return;
    const auto data = TarvoCore::unmimicOperation(path());
    if (!data || !data->count("source") || !data->count("target"))
        return;
    const std::string &target = data->at("target");
    object->sourcePath = data->at("source");
    object->targetName = tarvo_storage_path::lastName(target);
    const auto op = data->find("operation");
    object->mimicOP = op == data->end() ? std::optional<std::string>{} : op->second;
}

// The steps run in order. The child's subtree goes first, and if that fails nothing else changes.
// Then the child is unhooked, erased from children_ and the table, the folder count is lowered and
// this folder is renumbered.
bool TarvoTreeNode::removeNode(const TarvoTreeNodePtr &child)
{
    if (!child || children_.empty())
        return false;
    const auto it = std::find(children_.begin(), children_.end(), child);
    if (it == children_.end())
        return false;
    if (!child->removeAllSubNodes())
        return false;
    const auto childObject = child->coreObject();
    child->parent_.reset();
    eraseChildAt(static_cast<size_t>(std::find(children_.begin(), children_.end(), child) - children_.begin()));
    core().removeObjectWithKey(child->key_);
    if (childObject && childObject->isFolder()) {
        auto object = coreObject();
        if (object && object->countFolders > 0)
            --object->countFolders;
    }
    fillIndexPath();
    return true;
}

bool TarvoTreeNode::removeAllSubNodes() { return removeAllSubNodes_force({shared_from_this()}, false); }

// Every node given is marked as being removed and announced with TarvowillRemoveObject before its
// subtree goes. A single node without children stops there. Each subtree removal runs through
// dispatch_block, and one failure makes the result false while the remaining nodes are still
// handled.
bool TarvoTreeNode::removeAllSubNodes_force(const std::vector<TarvoTreeNodePtr> &nodes, bool force)
{
    bool all = true;
    const bool single = nodes.size() == 1;
    for (const auto &node : nodes) {
        if (!node)
            continue;
        if (const auto object = node->coreObject()) {
            object->connectionStatus = TarvoStatusInProcess;
            object->lastOperation = TarvoOperationRemove;
        }
        TarvoNotification::postNotification_object_key(TarvowillRemoveObject, node.get(), node->key());
        if (single && node->children_.empty())
            continue;
        if (!TarvoDispatch::dispatch_block([&] { return node->forceToRemoveAllSubNodes(force); }))
            all = false;
    }
    return all;
}

// Depth first, collects the key of every descendant except local nodes, which have no table entry.
void TarvoTreeNode::collectSubKeys(std::vector<TarvoObjectKey> &keys) const
{
    for (const auto &child : children_) {
        if (!child->local_)
            keys.push_back(child->key_);
        child->collectSubKeys(keys);
    }
}

bool TarvoTreeNode::forceToRemoveAllSubNodes(bool force)
{
    // The subtree itself names the objects below the node, so a removal
    // costs in proportion to the subtree, not to the whole table.
    std::vector<TarvoObjectKey> keys;
    collectSubKeys(keys);
    if (keys.empty())
        return true;
    // Without force, one busy object anywhere below aborts the whole removal before anything is
    // removed. With force, each busy object's process is cancelled and the object is marked failed
    // first.
    std::vector<TarvoObjectKey> busy;
    for (const TarvoObjectKey k : keys) {
        const auto object = TarvoCoreObject::objectForKey(k);
        if (object && object->isInProcess())
            busy.push_back(k);
    }
    if (!force && !busy.empty()) {
        TarvoColorString::postErrorString("Unable to remove \"" + path() + "\"");
        return false;
    }
    for (const TarvoObjectKey k : busy) {
        TarvoDispatch::cancelProcess_runFinalBlock(k, true);
        if (const auto object = TarvoCoreObject::objectForKey(k))
            object->connectionStatus = TarvoStatusFailed;
    }
    // The table entries go before the child links are dropped. The folder count is reset because
    // no child remains.
    for (const TarvoObjectKey k : keys)
        core().removeObjectWithKey(k);
    removeAllChildren();
    if (const auto object = coreObject())
        object->countFolders = 0;
    return true;
}

// Unlike removeNode, this leaves the node's subtree and table entries in place. Only the link to
// the parent goes, followed by the parent's folder count and a renumbering of the parent.
bool TarvoTreeNode::detachNodeFromParent()
{
    const auto parent = parent_.lock();
    if (!parent || parent->children_.empty())
        return false;
    const auto self = shared_from_this();
    const auto it = std::find(parent->children_.begin(), parent->children_.end(), self);
    if (it == parent->children_.end())
        return false;
    TarvoNotification::postNotification_object_key(TarvowillRemoveObject, this, key());
    parent->eraseChildAt(static_cast<size_t>(it - parent->children_.begin()));
    parent_.reset();
    const auto object = coreObject();
    if (object && object->isFolder()) {
        auto parentObject = parent->coreObject();
        if (parentObject && parentObject->countFolders > 0)
            --parentObject->countFolders;
    }
    parent->fillIndexPath();
    return true;
}

void TarvoTreeNode::removeChildNodes(const std::vector<TarvoTreeNodePtr> &children)
{
    // Membership is tested by pointer in a set, so removing k of n children takes one pass over
    // children_ rather than k searches.
    std::unordered_set<const TarvoTreeNode *> leaving;
    for (const auto &child : children)
        leaving.insert(child.get());
    auto object = coreObject();
    // A batch: the caller's renumbering sorts afresh.
    sorted_.reset();
    std::erase_if(children_, [&](const TarvoTreeNodePtr &child) {
        if (!leaving.count(child.get()))
            return false;
        if (child->isFolder() && object && object->countFolders > 0)
            --object->countFolders;
        child->parent_.reset();
        core().removeObjectWithKey(child->key_);
        return true;
    });
}

// ---- orders ---------------------------------------------------------------------------

void TarvoTreeNode::rebuildChildArray() { rebuildChildArrayAt(indexPath()); }

// Tries to place only the changed children first, and falls back to sorting and renumbering this
// folder and everything below it.
void TarvoTreeNode::fillIndexPath()
{
    const TarvoIndexPath own = indexPath();
    if (!renumberIncrementally(own))
        fillIndexPathAt(own);
}

// Keeps SortState consistent. Erasing a sorted child shrinks sortedCount, and dirtyFrom moves back
// to the erased index because every child behind it shifts. For example, sortedCount 10 with an
// erase at 3 gives sortedCount 9 and dirtyFrom at most 3.
void TarvoTreeNode::eraseChildAt(size_t index)
{
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(index));
    if (!sorted_)
        return;
    if (index < sorted_->sortedCount)
        --sorted_->sortedCount;
    sorted_->dirtyFrom = std::min(sorted_->dirtyFrom, index);
}

bool TarvoTreeNode::renumberIncrementally(const TarvoIndexPath &ownPath)
{
    // A single add or remove in a large folder places or drops that one
    // child and renumbers the children behind it; sorting all of them (and
    // every subfolder below) each time made a burst of n adds cost n^2
    // collator keys.
    const size_t n = children_.size();
    if (!sorted_)
        return false;
    SortState &state = *sorted_;
    // Falls back to a full sort when the orders were invalidated, the folder has a different path
    // than at its last sort, fewer than two children were sorted, or more children count as sorted
    // than exist.
    if (state.generation != orderGeneration.load() || state.at != ownPath || state.sortedCount < 2 ||
        state.sortedCount > n)
        return false;
    size_t &sortedCount = state.sortedCount;
    const size_t added = n - sortedCount;
    // Too many new children also fall back. With 3 new children, n = 23 gives 24 > 23 and a full
    // sort, while n = 43 gives 24 ≤ 43 and placement.
    if (added > 8 || added * 8 > n)
        return false;

    const bool mixHidden = showHidden;
    auto keysOf = [&](const TarvoTreeNodePtr &child) {
        const auto object = child->coreObject();
        const std::string name = object ? object->name() : std::string();
        return NameKeys{(!mixHidden && object && object->isHidden()) ? 1 : 0,
                        object ? static_cast<uint32_t>(object->type()) : static_cast<uint32_t>(TarvoObjectType::File),
                        nameCollator().sortKey(QString::fromStdString(name)), name};
    };
    auto less = [](const NameKeys &a, const NameKeys &b) {
        if (a.hidden != b.hidden)
            return a.hidden < b.hidden;
        if (a.type != b.type)
            return a.type < b.type;
        const int c = a.name.compare(b.name);
        if (c != 0)
            return c < 0;
        return a.rawName < b.rawName;
    };
    // from is the first position whose index path may have changed: the smallest of dirtyFrom (set
    // by removals) and every insertion point.
    size_t from = state.dirtyFrom;
    while (sortedCount < n) {
        TarvoTreeNodePtr child = children_[sortedCount];
        const NameKeys key = keysOf(child);
        // Upper bound among the sorted ones: the first that sorts after it.
        size_t lo = 0, hi = sortedCount;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (less(key, keysOf(children_[mid])))
                hi = mid;
            else
                lo = mid + 1;
        }
        // New children sit from sortedCount on, so erasing at sortedCount and inserting at lo
        // (never beyond it) moves only this child and keeps the sorted prefix in order. A child
        // with an equal key lands after its equals.
        children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(sortedCount));
        children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(lo), std::move(child));
        ++sortedCount;
        from = std::min(from, lo);
    }

    // The time and size orders hold positions that have just moved, so they are dropped here and
    // rebuilt on demand.
    indexesTimeModified.reset();
    indexesSize.reset();
    // Only a node with a parent writes its own entry. The root keeps no index path, which treeNode
    // reads as the root.
    if (parent_.lock())
        if (TarvoHashObject *entry = hashObject())
            entry->indexPath = ownPath;
    std::vector<uint32_t> childPath(ownPath.indexes().begin(), ownPath.indexes().end());
    childPath.push_back(0);
    // Children before from keep their positions. From there on, each child gets its position as
    // tag and index path: with own path [2], a child now at 5 gets [2,5]. Tags are written only
    // for two or more children.
    for (size_t i = from; i < n; ++i) {
        childPath.back() = static_cast<uint32_t>(i);
        if (n >= 2)
            if (const auto object = children_[i]->coreObject())
                object->tag = static_cast<int32_t>(i);
        if (TarvoHashObject *entry = children_[i]->hashObject())
            entry->indexPath = TarvoIndexPath::fromIndexes(childPath);
        // A moved subfolder's own children carry its position in theirs.
        if (!children_[i]->children_.empty() || children_[i]->indexesTimeModified)
            children_[i]->fillIndexPathAt(TarvoIndexPath::fromIndexes(childPath));
    }
    // Every child is now placed and numbered, so no position remains dirty.
    state.dirtyFrom = n;
    return true;
}

// Sorts this folder and writes its children's entries. It then descends into each child that has
// children, or a time order to drop, passing that child its new path.
void TarvoTreeNode::fillIndexPathAt(const TarvoIndexPath &ownPath)
{
    rebuildChildArrayAt(ownPath);
    std::vector<uint32_t> childPath(ownPath.indexes().begin(), ownPath.indexes().end());
    childPath.push_back(0);
    for (size_t i = 0; i < children_.size(); ++i) {
        if (children_[i]->children_.empty() && !children_[i]->indexesTimeModified)
            continue;  // a leaf's own entry was written by this node's renumbering
        childPath.back() = static_cast<uint32_t>(i);
        children_[i]->fillIndexPathAt(TarvoIndexPath::fromIndexes(childPath));
    }
}

void TarvoTreeNode::rebuildChildArrayAt(const TarvoIndexPath &ownPath)
{
    indexesTimeModified.reset();
    indexesSize.reset();
    if (parent_.lock())
        if (TarvoHashObject *entry = hashObject())
            entry->indexPath = ownPath;
    const size_t n = children_.size();
    // Each child's table entry is looked up once; entries stay where they
    // are while nothing is added to or removed from the table.
    std::vector<TarvoHashObject *> entries(n);
    for (size_t i = 0; i < n; ++i)
        entries[i] = children_[i]->hashObject();
    // The object of the child at position i, with its entry at entry.
    auto objectOf = [&](size_t i, size_t entry) -> TarvoCoreObject * {
        if (children_[i]->local_)
            return children_[i]->local_->get();
        return entries[entry] ? entries[entry]->object.get() : nullptr;
    };
    auto objectAt = [&](size_t i) { return objectOf(i, i); };
    // order[pos]: where the child at pos stood before the sort (none: in place).
    std::vector<uint32_t> order;
    if (n >= 2) {
        const bool mixHidden = showHidden;
        std::vector<ChildKeys> keys;
        keys.reserve(n);
        // A child without an object sorts as a File with an empty name.
        static const std::string noName;
        for (size_t i = 0; i < n; ++i) {
            const TarvoCoreObject *object = objectAt(i);
            const std::string &name = object ? object->name() : noName;
            keys.push_back(ChildKeys{childRank(!mixHidden && object && object->isHidden(),
                                               object ? static_cast<uint32_t>(object->type())
                                                      : static_cast<uint32_t>(TarvoObjectType::File)),
                                     nameCollator().sortKey(QString::fromStdString(name))});
        }
        order.resize(n);
        std::iota(order.begin(), order.end(), 0u);
        // Collator keys are made once per child rather than once per comparison. The comparison
        // runs on rank, then collator key, then exact byte order of the names.
        std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
            const ChildKeys &a = keys[x], &b = keys[y];
            if (a.rank != b.rank)
                return a.rank < b.rank;
            const int c = a.name.compare(b.name);
            if (c != 0)
                return c < 0;
            // Names that differ only in case keep a fixed order.
            const TarvoCoreObject *ox = objectAt(x), *oy = objectAt(y);
            return (ox ? ox->name() : noName) < (oy ? oy->name() : noName);
        });
        std::vector<TarvoTreeNodePtr> sorted;
        sorted.reserve(n);
        for (uint32_t pos = 0; pos < n; ++pos)
            sorted.push_back(std::move(children_[order[pos]]));
        // From here children_ is in the new order and entries in the old.
        children_ = std::move(sorted);
        // The child now at pos had its entry at order[pos]. For example, order {2,0,1} gives the
        // child that stood at 2 the tag 0 and the index path ending in 0.
        for (uint32_t pos = 0; pos < n; ++pos)
            if (TarvoCoreObject *object = objectOf(pos, order[pos]))
                object->tag = static_cast<int32_t>(pos);
    }
    std::vector<uint32_t> childPath(ownPath.indexes().begin(), ownPath.indexes().end());
    childPath.push_back(0);
    for (size_t i = 0; i < n; ++i) {
        childPath.back() = static_cast<uint32_t>(i);
        // With fewer than two children, order stays empty and the entries are already in place.
        if (TarvoHashObject *entry = entries[order.empty() ? i : order[i]])
            entry->indexPath = TarvoIndexPath::fromIndexes(childPath);
    }
    // Fewer than two children leave nothing to place among the sorted ones:
    // the next renumbering sorts afresh, as cheap as placing would be.
    if (n < 2) {
        sorted_.reset();
        return;
    }
    if (!sorted_)
        sorted_ = std::make_unique<SortState>();
    // The whole folder now counts as sorted, with nothing dirty, under the current generation and
    // this path. renumberIncrementally checks all four of these.
    sorted_->sortedCount = n;
    sorted_->dirtyFrom = n;
    sorted_->generation = orderGeneration.load();
    sorted_->at = ownPath;
}

void TarvoTreeNode::rebuildOtherOrders() const
{
    // children_ is in name order (hidden last unless mixed), so a child's
    // position breaks ties exactly as the name comparison would.
    const size_t n = children_.size();
    if (n < 2)
        return;
    const bool mixHidden = showHidden;
    std::vector<int> hidden(n);
    std::vector<TarvoDate> modified(n);
    // A child without an object keeps size -1, so in size order it comes before any non-negative
    // size within its hidden group.
    std::vector<int64_t> size(n, -1);
    for (size_t i = 0; i < n; ++i) {
        const auto object = children_[i]->coreObject();
        hidden[i] = (!mixHidden && object && object->isHidden()) ? 1 : 0;
        if (object) {
            modified[i] = object->timeModified;
            size[i] = object->sizeObj();
        }
    }
    auto byOrder = [&](auto before) {
        std::vector<uint32_t> o(n);
        std::iota(o.begin(), o.end(), 0u);
        std::sort(o.begin(), o.end(), [&](uint32_t x, uint32_t y) {
            if (hidden[x] != hidden[y])
                return hidden[x] < hidden[y];
            if (before(x, y))
                return true;
            if (before(y, x))
                return false;
            // Equal keys fall back to the name position, so the order is total and equal children
            // keep their name order.
            return x < y;
        });
        return o;
    };
    // Both orders are always built together, which is why childNodeAtIndex_sortedBy checks only
    // the time order's size before using either one.
    indexesTimeModified = std::make_unique<std::vector<uint32_t>>(
        byOrder([&](uint32_t x, uint32_t y) { return modified[x] < modified[y]; }));
    indexesSize =
        std::make_unique<std::vector<uint32_t>>(byOrder([&](uint32_t x, uint32_t y) { return size[x] < size[y]; }));
}

// row counts in the order that code selects, and a negated code reverses it, so row 0 under
// -TarvoSortByName is the last child by name. A time or size order whose size no longer matches
// falls back to name order at the same row. Any code not listed reads name order.
TarvoTreeNodePtr TarvoTreeNode::childNodeAtIndex_sortedBy(int64_t row, int64_t code) const
{
    const int64_t n = static_cast<int64_t>(children_.size());
    if (!coreObject() || n == 0 || row < 0 || row >= n)
        return nullptr;
    // The time and size orders are rebuilt only when one of them is asked for and the time order
    // is missing or stale.
    if ((code == TarvoSortByTimeModified || code == -TarvoSortByTimeModified || code == TarvoSortBySize ||
         code == -TarvoSortBySize) &&
        (!indexesTimeModified || indexesTimeModified->size() != children_.size()))
        rebuildOtherOrders();
    auto at = [&](const std::unique_ptr<std::vector<uint32_t>> &order, int64_t r) {
        if (!order || order->size() != children_.size())
            return children_[static_cast<size_t>(r)];
        return children_[(*order)[static_cast<size_t>(r)]];
    };
    switch (code) {
    case TarvoSortByTimeModified:
        return at(indexesTimeModified, row);
    case TarvoSortBySize:
        return at(indexesSize, row);
    case -TarvoSortByName:
        return children_[static_cast<size_t>(n - 1 - row)];
    case -TarvoSortByTimeModified:
        return at(indexesTimeModified, n - 1 - row);
    case -TarvoSortBySize:
        return at(indexesSize, n - 1 - row);
    default:
        return children_[static_cast<size_t>(row)];
    }
}

// ---- index paths and paths ----------------------------------------------------------------

bool TarvoTreeNode::isDescendantOfIndexPath(const std::optional<TarvoIndexPath> &other) const
{
    return other && indexPath().isDescendantOfIndexPath(*other);
}

bool TarvoTreeNode::isDescendantOf(const TarvoTreeNodePtr &other) const
{
    return other && isDescendantOfIndexPath(other->indexPath());
}

// Walks up through the parents, starting with the node itself, and compares each against the
// current vault's trash node.
bool TarvoTreeNode::isLocatedInTrash() const
{
    const auto trash = core().currentVaultTrashNode();
    if (!trash)
        return false;
    for (const TarvoTreeNode *n = this; n; n = n->parent_.lock().get())
        if (n == trash.get())
            return true;
    return false;
}

// A node without a parent returns just its name. Otherwise each ancestor prefixes the name with
// its own through child(): root "/", vault "v" and file "f" give child("v","f") = "v/f", then
// child("/","v/f") = "/v/f".
std::string TarvoTreeNode::path() const
{
    const auto parent = parent_.lock();
    const auto object = coreObject();
    const std::string name = object ? object->name() : std::string();
    if (!parent)
        return name;
    return parent->createPathWithChildName(name);
}

std::string TarvoTreeNode::createPathWithChildName(const std::string &name) const
{
    const auto object = coreObject();
    const std::string own = object ? object->name() : std::string();
    if (const auto parent = parent_.lock())
        return parent->createPathWithChildName(tarvo_storage_path::child(own, name));
    return tarvo_storage_path::child(own, name);
}

// Follows the indexes from this node, joins the names found with '/', then puts this node's name
// in front. An empty path gives this node's own name, and any index beyond a folder's children
// gives none. From root "/", [0,1] through "v" and "f" gives "/v/f".
std::optional<std::string> TarvoTreeNode::pathByIndexPath(const std::optional<TarvoIndexPath> &indexPath) const
{
    if (!indexPath)
        return std::nullopt;
    const auto object = coreObject();
    const std::string own = object ? object->name() : std::string();
    if (indexPath->length() == 0)
        return own;
    std::string joined;
    const TarvoTreeNode *node = this;
    for (const uint32_t index : indexPath->indexes()) {
        if (index >= node->children_.size())
            return std::nullopt;
        node = node->children_[index].get();
        const auto childObject = node->coreObject();
        joined += (joined.empty() ? "" : "/") + (childObject ? childObject->name() : std::string());
    }
    return tarvo_storage_path::child(own, joined);
}

// An absent or empty name comes back as it is, and so does a name no child has.
std::optional<std::string> TarvoTreeNode::getUntakenNameWith(const std::optional<std::string> &name) const
{
    if (!name || name->empty())
        return name;
    std::unordered_set<std::string> taken;
    for (const auto &child : children_)
        if (const auto object = child->coreObject())
            taken.insert(object->name());
    if (!taken.count(*name))
        return name;
    // The extension follows the last "." of the name, unless that dot is
    // the name's first character.
    const size_t dot = name->rfind('.');
    const bool hasExtension = dot != std::string::npos && dot != 0 && dot + 1 < name->size();
    const std::string stem = hasExtension ? name->substr(0, dot) : *name;
    const std::string extension = hasExtension ? name->substr(dot + 1) : std::string();
    // A name with an extension gets "(n)" before the dot, so "a.txt" becomes "a(1).txt". Any other
    // name gets " (n)" after it, so ".profile" becomes ".profile (1)". n counts up from 1 to the
    // first name no child has.
    for (int n = 1; n <= 999999998; ++n) {
        const std::string candidate =
            hasExtension ? stem + "(" + std::to_string(n) + ")." + extension : *name + " (" + std::to_string(n) + ")";
        if (!taken.count(candidate))
            return candidate;
    }
    return std::nullopt;
}
