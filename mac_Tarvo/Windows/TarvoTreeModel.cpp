/*
 * Adapts the core's storage tree to QAbstractItemModel. An invisible root has one row, the pane
 * root, and the listed children hang below it. Each index carries a raw node pointer. keep()
 * stores a shared pointer for every node it hands out, and nodeForIndex() accepts only pointers
 * found in that set. Cached listed counts and rows speed up repeated view queries. Every setting
 * change goes through reload(), which resets the model and, through forget(), clears the kept
 * nodes, the caches and the editable marks.
 */
#include "TarvoTreeModel.h"

#include "TarvoCoreObject.h"

#include <QString>

#include <algorithm>

const QStringList &TarvoTreeModel::columnIdentifiers()
{
    static const QStringList ids{QStringLiteral("name"), QStringLiteral("date"), QStringLiteral("size"),
                                 QStringLiteral("status")};
    return ids;
}

TarvoTreeModel::TarvoTreeModel(QObject *parent) : QAbstractItemModel(parent) {}

// Called only between beginResetModel and endResetModel, so no view still holds an index when the
// kept nodes are released.
void TarvoTreeModel::forget()
{
    exposed_.clear();
    exposedSet_.clear();
    // Editable marks do not survive a reset; they must be set again after a reload or a new root.
    editable_.clear();
    listedCount_.clear();
    rowOf_.clear();
}

void TarvoTreeModel::setRoot(TarvoTreeNodePtr root)
{
    beginResetModel();
    root_ = std::move(root);
    forget();
    endResetModel();
}

void TarvoTreeModel::setTrashView(bool on)
{
    // An unchanged value skips the reset. setFoldersOnly and setSortCode, by contrast, reset even
    // when the value is unchanged.
    if (trashView_ == on)
        return;
    trashView_ = on;
    reload();
}

void TarvoTreeModel::setFoldersOnly(bool foldersOnly)
{
    foldersOnly_ = foldersOnly;
    reload();
}

// Folders-only with hidden items shown uses the core object's countFolders and does not walk the
// children; a node without an object lists 0. Otherwise, in the folders-only case, the visible
// folders are counted. Outside folders-only, all children are listed when there are none, in the
// trash view, or when hidden items are shown. In the remaining case the non-hidden children are
// counted. Counted results are cached until the next reset.
int TarvoTreeModel::listedChildCount(const TarvoTreeNode *parent) const
{
    if (!parent)
        return 0;
    const auto &children = parent->childNodes();
    if (foldersOnly_) {
        if (TarvoTreeNode::showHiddenItems()) {
            const auto object = parent->coreObject();
            return object ? int(object->countFolders) : 0;
        }
        if (const auto found = listedCount_.find(parent); found != listedCount_.end())
            return found->second;
        const int count = int(std::count_if(children.begin(), children.end(), [](const TarvoTreeNodePtr &child) {
            return child->isFolder() && !child->isHidden();
        }));
        listedCount_.emplace(parent, count);
        return count;
    }
    if (children.empty() || trashView_ || TarvoTreeNode::showHiddenItems())
        return int(children.size());
    if (const auto found = listedCount_.find(parent); found != listedCount_.end())
        return found->second;
    const int count = int(std::count_if(children.begin(), children.end(),
                                        [](const TarvoTreeNodePtr &child) { return !child->isHidden(); }));
    listedCount_.emplace(parent, count);
    return count;
}

void TarvoTreeModel::setSortCode(int code)
{
    sortCode_ = code;
    reload();
}

void TarvoTreeModel::reload()
{
    beginResetModel();
    forget();
    endResetModel();
}

TarvoTreeNode *TarvoTreeModel::keep(const TarvoTreeNodePtr &node) const
{
    if (!node)
        return nullptr;
    // The set guards the vector, so each node is held once however many indexes point at it.
    if (exposedSet_.insert(node.get()).second)
        exposed_.push_back(node);
    return node.get();
}

// Records the row it answers in rowOf_, which rowInParent then reads without walking the children.
TarvoTreeNodePtr TarvoTreeModel::childAt(const TarvoTreeNode *parent, int row) const
{
    if (!parent || row < 0)
        return nullptr;
    const int listed = listedChildCount(parent);
    if (row >= listed)
        return nullptr;
    if (foldersOnly_) {
        // The row-th folder among the children; while hidden items are not
        // shown the tree orders hidden children last, so the listed count
        // and this lookup agree.
        int seen = 0;
        // This walks the tree's own child order and ignores sortCode_. seen++ counts folders only,
        // so row 1 is the second folder.
        for (const auto &child : parent->childNodes())
            if (child->isFolder() && seen++ == row) {
                rowOf_[child.get()] = row;
                return child;
            }
        return nullptr;
    }
    // The listed children come first in every order, so a descending order
    // counts back from the last listed child and never shows hidden ones.
    const int64_t code = sortCode_ < 0 ? -sortCode_ : sortCode_;
    const int64_t at = sortCode_ < 0 ? listed - 1 - row : row;
    // The counts are kept until the next reset: children that went since
    // then are simply not there.
    if (at < 0 || size_t(at) >= parent->childNodes().size())
        return nullptr;
    TarvoTreeNodePtr child = parent->childNodeAtIndex_sortedBy(at, code);
    // If the sorted lookup gives nothing, the unsorted child at the same position is used.
    child = child ? child : parent->childNodes()[size_t(at)];
    rowOf_[child.get()] = row;
    return child;
}

// Callers handle the pane root themselves; a node with no parent gives -1.
int TarvoTreeModel::rowInParent(const TarvoTreeNodePtr &node) const
{
    const auto parent = node ? node->parentNode() : nullptr;
    if (!parent)
        return -1;
    if (const auto found = rowOf_.find(node.get()); found != rowOf_.end())
        return found->second;
    // One walk records the rows of every listed sibling.
    const int count = listedChildCount(parent.get());
    int answer = -1;
    // The loop goes on after a match, so childAt records rows for every listed sibling. If a node
    // matched twice, the last row would win.
    for (int row = 0; row < count; ++row)
        if (childAt(parent.get(), row) == node)
            answer = row;
    return answer;
}

TarvoTreeNodePtr TarvoTreeModel::nodeForIndex(const QModelIndex &index) const
{
    if (!index.isValid() || index.model() != this)
        return nullptr;
    auto *raw = static_cast<TarvoTreeNode *>(index.internalPointer());
    // shared_from_this needs the node to be owned by a shared pointer; the nodes in exposedSet_
    // are held in exposed_.
    return raw && exposedSet_.count(raw) ? raw->shared_from_this() : nullptr;
}

QModelIndex TarvoTreeModel::indexForNode(const TarvoTreeNodePtr &node) const
{
    if (!node || !root_)
        return {};
    if (node == root_)
        return createIndex(0, 0, keep(root_));
    // The node must lie below the pane root.
    for (auto up = node->parentNode(); up; up = up->parentNode())
        if (up == root_) {
            const int row = rowInParent(node);
            return row < 0 ? QModelIndex() : createIndex(row, 0, keep(node));
        }
    return {};
}

QModelIndex TarvoTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column < 0 || column >= columnCount())
        return {};
    // At top level only row 0 exists, and only when there is a root.
    if (!parent.isValid())
        return row == 0 && root_ ? createIndex(0, column, keep(root_)) : QModelIndex();
    const auto parentNode = nodeForIndex(parent);
    const auto child = childAt(parentNode.get(), row);
    return child ? createIndex(row, column, keep(child)) : QModelIndex();
}

QModelIndex TarvoTreeModel::parent(const QModelIndex &child) const
{
    const auto node = nodeForIndex(child);
    // The pane root's parent is the invisible root, even when the node has a parent in the tree.
    if (!node || node == root_)
        return {};
    const auto parent = node->parentNode();
    if (!parent)
        return {};
    if (parent == root_)
        return createIndex(0, 0, keep(root_));
    const int row = rowInParent(parent);
    return row < 0 ? QModelIndex() : createIndex(row, 0, keep(parent));
}

int TarvoTreeModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return root_ ? 1 : 0;
    // Only column 0 has children, as Qt tree views expect.
    if (parent.column() != 0)
        return 0;
    const auto node = nodeForIndex(parent);
    return node ? listedChildCount(node.get()) : 0;
}

bool TarvoTreeModel::hasChildren(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return root_ != nullptr;
    const auto node = nodeForIndex(parent);
    // countFolders is used here even while hidden items are not shown, so a node whose only
    // folders are hidden still shows its expansion mark.
    if (foldersOnly_) {
        const auto object = node ? node->coreObject() : nullptr;
        return object && object->countFolders != 0;
    }
    // A folder not read yet may have children: it shows its expansion mark.
    return node && (listedChildCount(node.get()) != 0 || (node->isFolder() && node->isBlackFolder()));
}

int TarvoTreeModel::columnCount(const QModelIndex &) const
{
    return int(columnIdentifiers().size());
}

QVariant TarvoTreeModel::data(const QModelIndex &index, int role) const
{
    const auto node = nodeForIndex(index);
    if (!node)
        return {};
    const auto object = node->coreObject();
    if (!object)
        return {};
    const QString column = columnIdentifiers().value(index.column());
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        const bool top = node == root_;
        if (column == QLatin1String("name")) {
            // The top row leads up: ".." below the storage root, "/" on it.
            if (top && role == Qt::DisplayRole)
                return node->parentNode() ? QStringLiteral("..") : QStringLiteral("/");
            // Only DisplayRole shows the name from before trashing. EditRole keeps the stored
            // name, so an edit starts from that.
            if (trashView_ && object->targetName && role == Qt::DisplayRole)
                return QString::fromStdString(*object->targetName);
            return QString::fromStdString(object->name());
        }
        if (column == QLatin1String("size"))
            return QString::fromStdString(object->sizeStr());
        if (column == QLatin1String("date")) {
            if (top)
                return QString();
            // A default-constructed TarvoDate shows as "--". The pane root's row shows no date at
            // all.
            return object->timeModified == TarvoDate{}
                       ? QStringLiteral("--")
                       : QString::fromStdString(TarvoDirInfo::dateStr(object->timeModified));
        }
    }
    // The status column falls through and gets no text.
    if (role == Qt::DecorationRole && column == QLatin1String("name") && iconProvider_)
        return iconProvider_(*node);
    if (role == Qt::ForegroundRole && node->isInProcess())
        return QColor(Qt::gray);
    return {};
}

QVariant TarvoTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // Titles follow the order of columnIdentifiers; the status column has an empty title.
    static const QStringList titles{QStringLiteral("Name"), QStringLiteral("Date Modified"), QStringLiteral("Size"),
                                    QString()};
    return titles.value(section);
}

Qt::ItemFlags TarvoTreeModel::flags(const QModelIndex &index) const
{
    const auto node = nodeForIndex(index);
    if (!node)
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    // Only the name column can be edited, and only for nodes marked through setEditableNode.
    if (index.column() == 0 && isNameEditable(node.get()))
        f |= Qt::ItemIsEditable;
    return f;
}

// Marks are keyed by raw pointer, and forget() clears them on every reset.
void TarvoTreeModel::setEditableNode(const TarvoTreeNode *node, bool editable)
{
    if (!node)
        return;
    if (editable)
        editable_.insert(node);
    else
        editable_.erase(node);
}
