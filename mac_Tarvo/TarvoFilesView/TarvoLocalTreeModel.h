// The local pane's model of rows over the computer's own folders.
#ifndef TARVO_LOCAL_TREE_MODEL_H
#define TARVO_LOCAL_TREE_MODEL_H

#include "TarvoFileObject.h"

#include <QAbstractItemModel>
#include <QStringList>

class LeftOutlineViewController;

// The outline's model: one top row (the shown folder) and the entries of
// the folders below it; columns "name", "size", "dateM".
class TarvoLocalTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit TarvoLocalTreeModel(LeftOutlineViewController &controller) : controller_(controller) {}
    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    TarvoFileNode *nodeForIndex(const QModelIndex &index) const;
    // The identifiers of the columns, in their order.
    static QStringList columnIdentifiers();
    QModelIndex indexForNode(const TarvoFileNode *node) const;
    void reset()
    {
        beginResetModel();
        endResetModel();
    }

private:
    LeftOutlineViewController &controller_;
};

#endif
