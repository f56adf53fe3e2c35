// The history window's model over the collection's rows.
#ifndef TARVO_HISTORY_TREE_MODEL_H
#define TARVO_HISTORY_TREE_MODEL_H

#include "HistoryCollection.h"

#include <QAbstractItemModel>
#include <QStringList>

#include <unordered_map>
#include <vector>

// The rows of the collection as a Qt model: the collection's rows and each
// row's children in reverse order, so the newest action comes first.
class HistoryTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    static const QStringList &columnIdentifiers();

    explicit HistoryTreeModel(QObject *parent = nullptr);
    void setCollection(const halvane::history::HistoryCollection *collection);
    // A reset: the rows are read afresh from the collection.
    void reloadData();

    halvane::history::TarvoHistoryNodePtr nodeForIndex(const QModelIndex &index) const;
    QModelIndex indexForNode(const halvane::history::TarvoHistoryNode *node, int column = 0) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant &value, int role) override;

private:
    const std::vector<halvane::history::TarvoHistoryNodePtr> *rows() const;
    void indexRows();

    const halvane::history::HistoryCollection *collection_ = nullptr;
    std::vector<halvane::history::TarvoHistoryNodePtr> rows_;
    // Each shown node's position among its siblings as the view shows them.
    std::unordered_map<const halvane::history::TarvoHistoryNode *, int> position_;
    QStringList titles_;
};

#endif
