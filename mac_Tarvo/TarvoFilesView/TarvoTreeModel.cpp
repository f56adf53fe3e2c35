/*
 * Publishes the storage tree below one pane root as a Qt model whose answers come from a cache of
 * published entries, keyed by node address, rather than from the live tree. rowsOf fills a node's
 * rows from the tree the first time a view asks, and index, parent, rowCount and hasChildren read
 * only that cache. reload later compares the cache with currentRows in three passes: removals, one
 * layout change for reordered rows, then insertions, and finally it redraws every cached row.
 * setRoot and setFoldersOnly reset the model through forget, while setTrashView and setSortCode go
 * through reload. Unpublished nodes stay held in retired_ until the next reload.
 */
#include "TarvoTreeModel.h"
#include "TarvoMainThread.h"

#include "TarvoCoreObject.h"

#include <QString>

#include <algorithm>

const QStringList &TarvoTreeModel::columnIdentifiers()
{
    // The order of these ids is the column order; data picks its branch by id and flags tests
    // column 0.
    static const QStringList ids{QStringLiteral("name"), QStringLiteral("date"), QStringLiteral("size"),
                                 QStringLiteral("status")};
    return ids;
}

TarvoTreeModel::TarvoTreeModel(QObject *parent) : QAbstractItemModel(parent) {}

void TarvoTreeModel::forget()
{
    // Only the root entry survives, with row 0, no parent and rows not yet known, so everything
    // below it is taken from the tree again at the next ask.
    published_.clear();
    retired_.clear();
    editable_.clear();
    if (root_)
        published_[root_.get()] = Published{};
}

void TarvoTreeModel::setRoot(TarvoTreeNodePtr root)
{
    TARVO_ASSERT_MAIN_THREAD();
    // The reset brackets the change, so views drop every index before published_ is emptied.
    beginResetModel();
    root_ = std::move(root);
    forget();
    endResetModel();
}

void TarvoTreeModel::setTrashView(bool on)
{
    TARVO_ASSERT_MAIN_THREAD();
    if (trashView_ == on)
        return;
    trashView_ = on;
    // Trash view changes which children are listed and which name is shown, so it goes through
    // reload, which keeps open folders and the selection.
    reload();
}

void TarvoTreeModel::setFoldersOnly(bool foldersOnly)
{
    TARVO_ASSERT_MAIN_THREAD();
    // The reset happens even when the flag is unchanged, because folders-only changes both the row
    // set and the ordering rule.
    beginResetModel();
    foldersOnly_ = foldersOnly;
    forget();
    endResetModel();
}

void TarvoTreeModel::setSortCode(int code)
{
    TARVO_ASSERT_MAIN_THREAD();
    if (sortCode_ == code)
        return;
    sortCode_ = code;
    reload();
}

std::vector<TarvoTreeNodePtr> TarvoTreeModel::currentRows(const TarvoTreeNode *parent) const
{
    std::vector<TarvoTreeNodePtr> rows;
    if (!parent)
        return rows;
    const auto &children = parent->childNodes();
    const bool showHidden = TarvoTreeNode::showHiddenItems();
    // In folders-only mode hidden folders are listed only while hidden items are shown; the trash
    // view plays no part here.
    if (foldersOnly_) {
        // The tree's own child order.
        for (const auto &child : children)
            if (child->isFolder() && (showHidden || !child->isHidden()))
                rows.push_back(child);
        return rows;
    }
    const bool all = trashView_ || showHidden;
    // The sign only chooses the direction: -2 sorts by code 2 (time) and the rows are then
    // reversed.
    const int64_t code = sortCode_ < 0 ? -sortCode_ : sortCode_;
    rows.reserve(children.size());
    // The chosen order over every child, the hidden ones left out unless
    // they are listed; a descending order is the same rows reversed.
    std::unordered_set<const TarvoTreeNode *> seen;
    seen.reserve(children.size());
    for (size_t at = 0; at < children.size(); ++at) {
        // The tree is asked for its at-th child in the sorted order, and a null answer falls back
        // to the plain child at that place; the seen set keeps a node handed out twice from
        // appearing twice.
        TarvoTreeNodePtr child = parent->childNodeAtIndex_sortedBy(int64_t(at), code);
        if (!child)
            child = children[at];
        if ((all || !child->isHidden()) && seen.insert(child.get()).second)
            rows.push_back(std::move(child));
    }
    // For example, sorted rows A, B, C become C, B, A for a negative code.
    if (sortCode_ < 0)
        std::reverse(rows.begin(), rows.end());
    return rows;
}

bool TarvoTreeModel::currentlyListsAny(const TarvoTreeNode *parent) const
{
    const bool showHidden = TarvoTreeNode::showHiddenItems();
    const bool all = trashView_ || showHidden;
    for (const auto &child : parent->childNodes()) {
        if (foldersOnly_ && !child->isFolder())
            continue;
        if (all || !child->isHidden())
            return true;
    }
    return false;
}

TarvoTreeModel::Published *TarvoTreeModel::entryOf(const TarvoTreeNode *node) const
{
    if (!node)
        return nullptr;
    // This is a pointer into published_; callers look the entry up again after anything that may
    // erase or replace entries.
    const auto found = published_.find(node);
    return found == published_.end() ? nullptr : &found->second;
}

void TarvoTreeModel::renumber(std::vector<TarvoTreeNodePtr> &rows, int from)
{
    // Rows before from keep their numbers, a negative from starts at 0, and unpublished nodes are
    // skipped.
    for (int row = std::max(0, from); row < int(rows.size()); ++row)
        if (Published *entry = entryOf(rows[size_t(row)].get()))
            entry->row = row;
}

std::vector<TarvoTreeNodePtr> &TarvoTreeModel::rowsOf(const TarvoTreeNode *node) const
{
    // at throws for an unpublished node, so callers check entryOf first.
    Published &entry = published_.at(node);
    if (!entry.rowsKnown) {
        entry.rowsKnown = true;
        // Each listed child gets a fresh entry with its parent and row but no rows of its own,
        // replacing any earlier entry for that node.
        entry.rows = currentRows(node);
        for (size_t row = 0; row < entry.rows.size(); ++row) {
            Published child;
            child.parent = node;
            child.row = int(row);
            published_[entry.rows[row].get()] = std::move(child);
        }
    }
    // The map may have grown: find the entry again.
    return published_.at(node).rows;
}

int TarvoTreeModel::listedChildCount(const TarvoTreeNode *parent) const
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!parent)
        return 0;
    // A published node answers from its cache, filling it on the first ask; an unpublished one
    // gets the tree's count without being published.
    if (entryOf(parent))
        return int(rowsOf(parent).size());
    return int(currentRows(parent).size());
}

QModelIndex TarvoTreeModel::publishedIndex(const TarvoTreeNode *node, int column) const
{
    const Published *entry = entryOf(node);
    if (!entry)
        return {};
    return createIndex(entry->row, column, const_cast<TarvoTreeNode *>(node));
}

void TarvoTreeModel::unpublish(const TarvoTreeNodePtr &node)
{
    Published *entry = entryOf(node.get());
    if (!entry)
        return;
    // The rows are moved out before erase destroys the entry; the recursion then drops each
    // descendant.
    const std::vector<TarvoTreeNodePtr> below = std::move(entry->rows);
    published_.erase(node.get());
    editable_.erase(node.get());
    // Holding a shared pointer keeps the node's address from being reused by a new node while a
    // view may still hold an index carrying it.
    retired_.push_back(node);
    for (const auto &child : below)
        unpublish(child);
}

void TarvoTreeModel::reload()
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!root_)
        return;
    // Nodes retired by the previous reload are released now.
    retired_.clear();
    // Rows whose expansion mark a view took and that would now answer
    // otherwise; found before any signal, as views ask again on signals.
    std::vector<const TarvoTreeNode *> marks;
    for (const auto &[node, entry] : published_)
        if (entry.told && entry.expandable != expandableNow(node, entry))
            marks.push_back(node);
    // What every node whose rows a view knows lists now.
    std::vector<const TarvoTreeNode *> parents;
    for (const auto &[node, entry] : published_)
        if (entry.rowsKnown)
            parents.push_back(node);
    // Wanted rows are computed once, up front. Nodes published during the passes below have no
    // known rows, so they are not in this list.
    std::unordered_map<const TarvoTreeNode *, std::vector<TarvoTreeNodePtr>> wanted;
    for (const TarvoTreeNode *parent : parents)
        wanted[parent] = currentRows(parent);

    // Rows that left their parent go first, in runs from the bottom up, so
    // that a node moved elsewhere is never published twice.
    for (const TarvoTreeNode *parent : parents) {
        Published *entry = entryOf(parent);
        if (!entry || !entry->rowsKnown)
            continue;
        std::unordered_set<const TarvoTreeNode *> keep;
        for (const auto &node : wanted[parent])
            keep.insert(node.get());
        // The scan runs from the bottom, so removing a run does not shift the rows of runs still
        // to be checked above it. With rows A, B, C, D, E and keep {A, D}, E (4..4) goes first,
        // then B..C (1..2).
        for (int last = int(entry->rows.size()) - 1; last >= 0;) {
            if (keep.count(entry->rows[size_t(last)].get())) {
                --last;
                continue;
            }
            int first = last;
            while (first > 0 && !keep.count(entry->rows[size_t(first - 1)].get()))
                --first;
            beginRemoveRows(publishedIndex(parent), first, last);
            // The entry is looked up again after each step that may change published_, such as the
            // begin signal and unpublish.
            entry = entryOf(parent);
            const std::vector<TarvoTreeNodePtr> gone(entry->rows.begin() + first, entry->rows.begin() + last + 1);
            entry->rows.erase(entry->rows.begin() + first, entry->rows.begin() + last + 1);
            for (const auto &node : gone)
                unpublish(node);
            entry = entryOf(parent);
            renumber(entry->rows, first);
            endRemoveRows();
            entry = entryOf(parent);
            // The scan continues with the row just above the removed run.
            last = first - 1;
        }
    }

    // Rows that stay but changed places (a rename, another sort, a new
    // date): one layout change that carries the persistent indexes along.
    std::vector<const TarvoTreeNode *> reordered;
    for (const TarvoTreeNode *parent : parents) {
        const Published *entry = entryOf(parent);
        if (!entry || !entry->rowsKnown)
            continue;
        size_t at = 0;
        bool inOrder = true;
        // The wanted order is matched against the published rows in turn. A wanted node not yet
        // published is left for the insertion pass; a node already published here but out of turn
        // means a reorder. With published A, B, C and wanted C, A, B, C does not match A and is
        // published here, so the parent is reordered.
        for (const auto &node : wanted[parent]) {
            if (at < entry->rows.size() && entry->rows[at] == node)
                ++at;
            else if (entryOf(node.get()) && entryOf(node.get())->parent == parent) {
                inOrder = false;
                break;
            }
        }
        if (!inOrder)
            reordered.push_back(parent);
    }
    if (!reordered.empty()) {
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        // Persistent indexes (selection, open editor, expanded rows) are taken before and remapped
        // after, so they follow their nodes to the new rows.
        const QModelIndexList before = persistentIndexList();
        for (const TarvoTreeNode *parent : reordered) {
            Published *entry = entryOf(parent);
            std::vector<TarvoTreeNodePtr> rows;
            // Only nodes already published under this parent are kept, so after this pass the
            // cached rows equal the wanted order without the new nodes.
            for (const auto &node : wanted[parent])
                if (const Published *child = entryOf(node.get()); child && child->parent == parent)
                    rows.push_back(node);
            entry->rows = std::move(rows);
            renumber(entry->rows, 0);
        }
        QModelIndexList after;
        after.reserve(before.size());
        for (const QModelIndex &index : before) {
            const auto *node = static_cast<const TarvoTreeNode *>(index.internalPointer());
            const Published *entry = entryOf(node);
            // An index whose node is no longer published becomes invalid.
            after.push_back(entry ? createIndex(entry->row, index.column(), index.internalPointer()) : QModelIndex());
        }
        changePersistentIndexList(before, after);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    // New rows, in runs at their places.
    for (const TarvoTreeNode *parent : parents) {
        Published *entry = entryOf(parent);
        if (!entry || !entry->rowsKnown)
            continue;
        const std::vector<TarvoTreeNodePtr> &want = wanted[parent];
        for (size_t at = 0; at < want.size();) {
            entry = entryOf(parent);
            // A run of new nodes ends at the first wanted node already published under this
            // parent. With published A, C and wanted A, B, X, C, rows 1..2 (B, X) are inserted and
            // then C matches at 3.
            if (at < entry->rows.size() && entry->rows[at] == want[at]) {
                ++at;
                continue;
            }
            size_t end = at;
            while (end < want.size() && !(entryOf(want[end].get()) && entryOf(want[end].get())->parent == parent))
                ++end;
            if (end == at) {
                // Cannot happen after the moves; a reset is the safe answer.
                beginResetModel();
                forget();
                endResetModel();
                return;
            }
            beginInsertRows(publishedIndex(parent), int(at), int(end - 1));
            entry = entryOf(parent);
            entry->rows.insert(entry->rows.begin() + std::ptrdiff_t(at), want.begin() + std::ptrdiff_t(at),
                               want.begin() + std::ptrdiff_t(end));
            std::vector<TarvoTreeNodePtr> added(want.begin() + std::ptrdiff_t(at), want.begin() + std::ptrdiff_t(end));
            for (const auto &node : added) {
                Published child;
                child.parent = parent;
                // New rows get entries with their parent only; renumber sets their rows just
                // after.
                published_[node.get()] = std::move(child);
            }
            entry = entryOf(parent);
            renumber(entry->rows, int(at));
            endInsertRows();
            at = end;
        }
    }

    // Every shown value may have changed (state, size, date, name, icon).
    const int lastColumn = columnCount() - 1;
    // The top row, the pane root, is redrawn on its own since it has no published parent.
    emit dataChanged(index(0, 0), index(0, lastColumn));
    // The ranges are collected before emitting, since a view answering a signal may call rowsOf
    // and add entries while published_ would still be iterated.
    std::vector<std::pair<const TarvoTreeNode *, int>> spans;
    for (const auto &[node, entry] : published_)
        if (entry.rowsKnown && !entry.rows.empty())
            spans.emplace_back(node, int(entry.rows.size()));
    for (const auto &[node, count] : spans) {
        const QModelIndex parent = publishedIndex(node);
        emit dataChanged(index(0, 0, parent), index(count - 1, lastColumn, parent));
    }
    // A row whose expansion mark changed is told alone: views take the
    // mark again only for a change of one row.
    for (const TarvoTreeNode *node : marks)
        if (entryOf(node)) {
            const QModelIndex at = publishedIndex(node);
            emit dataChanged(at, at);
        }
}

QModelIndex TarvoTreeModel::indexForNode(const TarvoTreeNodePtr &node) const
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!node || !root_)
        return {};
    // The root is always row 0 at the top level.
    if (node == root_)
        return createIndex(0, 0, root_.get());
    if (const Published *entry = entryOf(node.get()))
        return createIndex(entry->row, 0, node.get());
    // Not shown yet: the rows of its ancestors below the pane root are
    // taken from the tree as a view would ask for them.
    std::vector<TarvoTreeNodePtr> chain;
    // The walk climbs from the node's parent to just below the pane root; if it never meets root_,
    // the node lies outside the pane and gets no index.
    for (auto up = node->parentNode(); up && up != root_; up = up->parentNode())
        chain.push_back(up);
    if (!node->parentNode())
        return {};
    // top is the parent of the highest ancestor found, and it equals root_ only when the climb
    // stopped at the pane root rather than at the top of the tree.
    auto top = chain.empty() ? node->parentNode() : chain.back()->parentNode();
    if (top != root_)
        return {};
    chain.insert(chain.begin(), node);
    // From the pane root down: each step must be one of its parent's rows.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const auto parent = (*it)->parentNode();
        if (!entryOf(parent.get()))
            return {};
        rowsOf(parent.get());
        const Published *entry = entryOf(it->get());
        if (!entry || entry->parent != parent.get())
            return {};
    }
    const Published *entry = entryOf(node.get());
    return entry ? createIndex(entry->row, 0, node.get()) : QModelIndex();
}

TarvoTreeNodePtr TarvoTreeModel::nodeForIndex(const QModelIndex &index) const
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!index.isValid() || index.model() != this)
        return nullptr;
    auto *raw = static_cast<TarvoTreeNode *>(index.internalPointer());
    // An index to an unpublished or retired node is refused, so a stale index never reaches a node
    // the model has dropped.
    return raw && entryOf(raw) ? raw->shared_from_this() : nullptr;
}

QModelIndex TarvoTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    TARVO_ASSERT_MAIN_THREAD();
    if (column < 0 || column >= columnCount() || row < 0)
        return {};
    if (!parent.isValid())
        return row == 0 && root_ ? createIndex(0, column, root_.get()) : QModelIndex();
    const auto *node = static_cast<const TarvoTreeNode *>(parent.internalPointer());
    if (!entryOf(node))
        return {};
    const auto &rows = rowsOf(node);
    // Asking for a child index publishes the parent's rows if they are not known yet.
    return size_t(row) < rows.size() ? createIndex(row, column, rows[size_t(row)].get()) : QModelIndex();
}

QModelIndex TarvoTreeModel::parent(const QModelIndex &child) const
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!child.isValid())
        return {};
    const Published *entry = entryOf(static_cast<const TarvoTreeNode *>(child.internalPointer()));
    if (!entry || !entry->parent)
        return {};
    return publishedIndex(entry->parent);
}

int TarvoTreeModel::rowCount(const QModelIndex &parent) const
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!parent.isValid())
        return root_ ? 1 : 0;
    // Only column 0 has children, as tree views expect.
    if (parent.column() != 0)
        return 0;
    const auto *node = static_cast<const TarvoTreeNode *>(parent.internalPointer());
    return entryOf(node) ? int(rowsOf(node).size()) : 0;
}

bool TarvoTreeModel::expandableNow(const TarvoTreeNode *node, const Published &entry) const
{
    if (foldersOnly_) {
        const auto object = node->coreObject();
        // In folders-only mode the core object's folder count shows the mark before any folder is
        // listed; cached rows count too.
        return (object && object->countFolders != 0) || (entry.rowsKnown && !entry.rows.empty());
    }
    // Rows already shown keep their mark; otherwise a folder whose content
    // has been read can be opened, one not read yet cannot (it is opened
    // by a double click or the Expand commands, which read it).
    const bool listsAny = entry.rowsKnown ? !entry.rows.empty() : currentlyListsAny(node);
    // An unread folder that is not black, with no listed children, still shows the mark; a black
    // folder with no rows shows none.
    return listsAny || (node->isFolder() && !node->isBlackFolder());
}

bool TarvoTreeModel::hasChildren(const QModelIndex &parent) const
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!parent.isValid())
        return root_ != nullptr;
    const auto *node = static_cast<const TarvoTreeNode *>(parent.internalPointer());
    Published *entry = entryOf(node);
    if (!entry)
        return false;
    // A folder's rows are taken now, so that rows arriving later (its read,
    // a new folder in it) reach the view as insertions even while the view
    // has not asked for them, as for an open folder that was empty.
    if (node->isFolder() && !entry->rowsKnown) {
        rowsOf(node);
        entry = entryOf(node);
    }
    // The answer is recorded so that reload can find a row whose mark would change and tell the
    // view again.
    entry->told = true;
    entry->expandable = expandableNow(node, *entry);
    return entry->expandable;
}

int TarvoTreeModel::columnCount(const QModelIndex &) const { return int(columnIdentifiers().size()); }

QVariant TarvoTreeModel::data(const QModelIndex &index, int role) const
{
    TARVO_ASSERT_MAIN_THREAD();
    const auto node = nodeForIndex(index);
    if (!node)
        return {};
    const auto object = node->coreObject();
    if (!object)
        return {};
    // An out-of-range column gives an empty id, which matches no branch.
    const QString column = columnIdentifiers().value(index.column());
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        const bool top = node == root_;
        if (column == QLatin1String("name")) {
            // The top row leads up: ".." below the storage root, "/" on it.
            if (top && role == Qt::DisplayRole)
                return node->parentNode() ? QStringLiteral("..") : QStringLiteral("/");
            // In the trash view a trashed object displays its target name, while the edit role
            // still returns the stored name.
            if (trashView_ && object->targetName && role == Qt::DisplayRole)
                return QString::fromStdString(*object->targetName);
            return QString::fromStdString(object->name());
        }
        if (column == QLatin1String("size"))
            return QString::fromStdString(object->sizeStr());
        if (column == QLatin1String("date")) {
            if (top)
                return QString();
            // A default date counts as unknown and shows "--".
            return object->timeModified == TarvoDate{}
                ? QStringLiteral("--")
                : QString::fromStdString(TarvoDirInfo::dateStr(object->timeModified));
        }
    }
    if (role == Qt::DecorationRole && column == QLatin1String("name") && iconProvider_)
        return iconProvider_(*node);
    // The text is grey while an operation on the node is in progress.
    if (role == Qt::ForegroundRole && node->isInProcess())
        return QColor(Qt::gray);
    return {};
}

QVariant TarvoTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // The status column has an empty title.
    static const QStringList titles{QStringLiteral("Name"), QStringLiteral("Date Modified"), QStringLiteral("Size"),
                                    QString()};
    return titles.value(section);
}

Qt::ItemFlags TarvoTreeModel::flags(const QModelIndex &index) const
{
    TARVO_ASSERT_MAIN_THREAD();
    const auto node = nodeForIndex(index);
    if (!node)
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    // Only the name column, and only for nodes marked through setEditableNode, can be edited;
    // unpublish also clears the mark.
    if (index.column() == 0 && isNameEditable(node.get()))
        f |= Qt::ItemIsEditable;
    return f;
}

void TarvoTreeModel::setEditableNode(const TarvoTreeNode *node, bool editable)
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!node)
        return;
    if (editable)
        editable_.insert(node);
    else
        editable_.erase(node);
}
