// A Qt item model over the core's storage tree below one pane root: the
// root is the one top-level row, its children follow below it. The model
// keeps every node it handed out alive until its next reset, so a view
// never reaches a node the tree has already dropped.
#ifndef TARVO_TREE_MODEL_H
#define TARVO_TREE_MODEL_H

#include "TarvoCoreObject.h"

#include <QAbstractItemModel>
#include <QIcon>

#include <functional>
#include <unordered_map>
#include <unordered_set>

class TarvoTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    // Column identifiers; "name" is always the first.
    static const QStringList &columnIdentifiers();

    explicit TarvoTreeModel(QObject *parent = nullptr);

    // The pane root (none: an empty model); resets the model.
    void setRoot(TarvoTreeNodePtr root);
    TarvoTreeNodePtr root() const { return root_; }
    // Sort code of the children: 1 name, 2 time, 3 size; negative reversed.
    void setSortCode(int code);
    int sortCode() const { return sortCode_; }
    // A reload is a reset: views drop every index into the old tree.
    void reload();
    // The pane shows the trash: every child is listed (the stored names are
    // hidden ones) and a trashed object shows its name before trashing.
    void setTrashView(bool on);
    bool trashView() const { return trashView_; }
    // The children a row lists: all of them in the trash view or while
    // hidden items are shown, else the ones that are not hidden.
    int listedChildCount(const TarvoTreeNode *parent) const;
    // Folders only (the folder tree): below the root only folders are
    // rows, hidden ones only while hidden items are shown, in the tree's
    // own child order; a node with any folder below it, hidden or not,
    // shows its expansion mark.
    void setFoldersOnly(bool foldersOnly);
    bool foldersOnly() const { return foldersOnly_; }

    TarvoTreeNodePtr nodeForIndex(const QModelIndex &index) const;
    QModelIndex indexForNode(const TarvoTreeNodePtr &node) const;

    // Icons by object (the application's shared icons).
    using IconProvider = std::function<QIcon(const TarvoTreeNode &)>;
    void setIconProvider(IconProvider provider) { iconProvider_ = std::move(provider); }

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;

    // Names may be edited in place only where this says so.
    void setEditableNode(const TarvoTreeNode *node, bool editable);
    bool isNameEditable(const TarvoTreeNode *node) const { return editable_.count(node) != 0; }

private:
    TarvoTreeNode *keep(const TarvoTreeNodePtr &node) const;
    TarvoTreeNodePtr childAt(const TarvoTreeNode *parent, int row) const;
    int rowInParent(const TarvoTreeNodePtr &node) const;

    void forget();

    TarvoTreeNodePtr root_;
    int sortCode_ = 1;
    bool trashView_ = false;
    bool foldersOnly_ = false;
    // Per reset: listed counts and rows in the parent, so that views asking
    // for the same rows again do not walk the children each time.
    mutable std::unordered_map<const TarvoTreeNode *, int> listedCount_;
    mutable std::unordered_map<const TarvoTreeNode *, int> rowOf_;
    IconProvider iconProvider_;
    mutable std::vector<TarvoTreeNodePtr> exposed_;
    mutable std::unordered_set<const TarvoTreeNode *> exposedSet_;
    std::unordered_set<const TarvoTreeNode *> editable_;
};

#endif
