// A Qt item model over the core's storage tree below one pane root: the
// root is the one top-level row, its children follow below it.
//
// The core changes its tree in place (a folder made, a file trashed, a
// listing merged) and only later says so with a refresh. The model
// therefore answers every question from the rows it has published to its
// views, never from the tree directly, and reload() brings those rows in
// step with the tree through the ordinary removal, move and insertion
// signals. Open folders, the selection and an open name editor survive it.
// A node stays alive while it is published, so a view never reaches a node
// the tree has already dropped.
#ifndef TARVO_TREE_MODEL_H
#define TARVO_TREE_MODEL_H

#include "TarvoCoreObject.h"

#include <QAbstractItemModel>
#include <QIcon>

#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
    // Brings the published rows in step with the tree: rows that left are
    // removed, rows that moved are moved, new rows are inserted, and every
    // row is redrawn. Nothing is reset.
    void reload();
    // The pane shows the trash: every child is listed (the stored names are
    // hidden ones) and a trashed object shows its name before trashing.
    void setTrashView(bool on);
    bool trashView() const { return trashView_; }
    // The children a row lists: all of them in the trash view or while
    // hidden items are shown, else the ones that are not hidden; as
    // published (a node not shown yet: as the tree holds them now).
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
    // One published node: where its row is, and its own rows once a view
    // asked for them.
    struct Published {
        const TarvoTreeNode *parent = nullptr;  // none for the pane root
        int row = 0;
        bool rowsKnown = false;
        std::vector<TarvoTreeNodePtr> rows;
        // What hasChildren last answered for the row (a view caches it).
        bool told = false;
        bool expandable = false;
    };

    // The children the tree lists under parent now, in the shown order.
    std::vector<TarvoTreeNodePtr> currentRows(const TarvoTreeNode *parent) const;
    bool currentlyListsAny(const TarvoTreeNode *parent) const;
    bool expandableNow(const TarvoTreeNode *node, const Published &entry) const;
    Published *entryOf(const TarvoTreeNode *node) const;
    // The published rows of a node, taken from the tree at the first ask.
    std::vector<TarvoTreeNodePtr> &rowsOf(const TarvoTreeNode *node) const;
    QModelIndex publishedIndex(const TarvoTreeNode *node, int column = 0) const;
    // Drops a node and everything published below it; the nodes stay
    // alive until the next reload so that no address is reused meanwhile.
    void unpublish(const TarvoTreeNodePtr &node);
    void renumber(std::vector<TarvoTreeNodePtr> &rows, int from);

    void forget();

    TarvoTreeNodePtr root_;
    int sortCode_ = TarvoSortByName;
    bool trashView_ = false;
    bool foldersOnly_ = false;
    IconProvider iconProvider_;
    mutable std::unordered_map<const TarvoTreeNode *, Published> published_;
    std::vector<TarvoTreeNodePtr> retired_;
    std::unordered_set<const TarvoTreeNode *> editable_;
};

#endif
