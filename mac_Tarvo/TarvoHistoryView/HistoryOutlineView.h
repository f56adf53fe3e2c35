// The history window's outline and its context menu.
#ifndef TARVO_HISTORY_OUTLINE_VIEW_H
#define TARVO_HISTORY_OUTLINE_VIEW_H

#include "HistoryTreeModel.h"

#include <QTreeView>

class HistoryWindowController;
class QMenu;

// The outline of the history window.
class HistoryOutlineView : public QTreeView {
    Q_OBJECT
public:
    explicit HistoryOutlineView(QWidget *parent = nullptr);
    void initWithViewController(HistoryWindowController *controller);
    HistoryWindowController *viewController() const { return viewController_; }
    HistoryTreeModel *historyModel() const;

    // Rows are counted over the shown rows, from 0 at the top.
    int rowForIndex(const QModelIndex &index) const;
    QModelIndex indexForRow(int row) const;
    // The context menu for a right click at pos (viewport coordinates);
    // none when there is nothing to act on. developerKeys: the developer
    // modifier alone is held.
    QMenu *menuForEvent(const QPoint &pos, bool developerKeys);
    // Posts the chosen item as "TarvohistoryContextMenu".
    void historyMenuAction(const QString &title, int row);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    HistoryWindowController *viewController_ = nullptr;
};

#endif
