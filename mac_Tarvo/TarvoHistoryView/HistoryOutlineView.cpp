/*
 * Shows the history model in a tree view and builds its right-click menu. Positions are flat
 * numbers over the rows the view currently shows: rowForIndex and indexForRow walk them with
 * indexBelow from the top. Both are linear in the number of visible rows, and collapsed children
 * are not counted. menuForEvent turns the clicked and selected record rows into the core's
 * selected keys and builds the menu. Each chosen item is sent out as a TarvohistoryContextMenu
 * notification carrying its title and row, which the window controller observes.
 */
#include "HistoryOutlineView.h"
#include "HistoryWindowController.h"
#include "TarvoFilesViewFrame.h"

#include "HistoryDateDrawer.h"
#include "HistoryFilterDrawer.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoLog.h"
#include "TarvoMenuTitles.h"
#include "TarvoNotification.h"

#include "platform/guikit/pasteboard.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QProgressBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include "HistoryWindowText.h"

using namespace halvane::history;
using namespace history_window;
// The model's record, not the bridge's entry of the same name.
using HRecord = halvane::history::TarvoHistoryRecord;

HistoryOutlineView::HistoryOutlineView(QWidget *parent) : QTreeView(parent)
{
    // The view creates and owns its model. The model stays empty until initWithViewController
    // gives it the controller's collection.
    setModel(new HistoryTreeModel(this));
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAlternatingRowColors(true);
}

HistoryTreeModel *HistoryOutlineView::historyModel() const { return qobject_cast<HistoryTreeModel *>(model()); }

void HistoryOutlineView::initWithViewController(HistoryWindowController *controller)
{
    if (!controller)
        return;
    // Rows and columns keep three points between them.
    setStyleSheet(QStringLiteral("QTreeView::item { padding: 0px 3px; margin-bottom: 3px; }"));
    viewController_ = controller;
    historyModel()->setCollection(controller->historyCollection());
}

int HistoryOutlineView::rowForIndex(const QModelIndex &index) const
{
    if (!index.isValid())
        return -1;
    // Rows are compared by their column-0 index, so a click in any cell of a row finds that row.
    const QModelIndex target = index.sibling(index.row(), 0);
    int row = 0;
    for (QModelIndex at = model()->index(0, 0); at.isValid(); at = indexBelow(at), ++row)
        if (at == target)
            return row;
    return -1;
}

QModelIndex HistoryOutlineView::indexForRow(int row) const
{
    // A negative row, or one past the last visible row, gives an invalid index.
    if (row < 0)
        return {};
    QModelIndex at = model()->index(0, 0);
    for (int r = 0; at.isValid() && r < row; ++r)
        at = indexBelow(at);
    return at;
}

QMenu *HistoryOutlineView::menuForEvent(const QPoint &pos, bool developerKeys)
{
    // Any earlier selection of keys is cleared first, so a menu that never opens leaves no stale
    // keys behind.
    core().setSelectedKeys(std::nullopt);
    if (!viewController_)
        return nullptr;
    const QModelIndex clicked = indexAt(pos);
    const int row = rowForIndex(clicked);
    TLogAction("rightClick: row=%ld", long(row));
    HistoryCollection *collection = viewController_->historyCollection();
    // Only nodes that resolve to a record in the collection's current row context count. Folder
    // and group rows are left out.
    const auto isRecordRow = [&](const QModelIndex &index) {
        const auto node = historyModel()->nodeForIndex(index);
        return node && collection && node->isTarvoHistoryRecord() && node->historyRecord(collection->rowContext());
    };
    std::vector<int> list;
    for (const QModelIndex &index : selectionModel()->selectedRows(0))
        if (isRecordRow(index))
            list.push_back(rowForIndex(index));
    std::sort(list.begin(), list.end());
    // A right click outside the selection replaces it with the clicked row when that row is a
    // record. A click below the last row gives no menu. A click on a non-record row keeps the
    // selection already there.
    if (std::find(list.begin(), list.end(), row) == list.end()) {
        if (row < 0)
            return nullptr;
        if (isRecordRow(clicked)) {
            selectionModel()->select(clicked.sibling(clicked.row(), 0),
                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            list = {row};
        }
    }
    if (list.empty())
        return nullptr;
    // The sorted row numbers of the rows on screen are handed to the core as the selected keys.
    core().setSelectedKeys(std::vector<TarvoObjectKey>(list.begin(), list.end()));
    if (!collection)
        return nullptr;

    auto *menu = new QMenu(QStringLiteral("History context menu"), this);
    auto item = [&](const QString &title, int tag) {
        QAction *action = menu->addAction(title);
        connect(action, &QAction::triggered, this, [this, title, tag] { historyMenuAction(title, tag); });
    };
    // Only a single row gets the locate item. Its tag carries that row; every other item carries
    // 0.
    if (list.size() == 1) {
        item(QString::fromLatin1(TarvoMenuTitle::kLocateInStorage), list.front());
        menu->addSeparator();
    }
    item(QString::fromLatin1(TarvoMenuTitle::kRefreshContent), 0);
    if (developerKeys) {
        item(QString::fromLatin1(TarvoMenuTitle::kReloadContent), 0);
        item(QString::fromLatin1(TarvoMenuTitle::kDeveloperTest), 0);
    }
    menu->addSeparator();
    // Expanding and collapsing make no sense for the flat plain list, so those items are left out
    // there.
    if (!collection->planeView) {
        item(QString::fromLatin1(TarvoMenuTitle::kExpandAllRows), 0);
        item(QString::fromLatin1(TarvoMenuTitle::kCollapseAllRows), 0);
    }
    item(QString::fromLatin1(TarvoMenuTitle::kSelectAll), 0);
    menu->addSeparator();
    item(QString::fromLatin1(TarvoMenuTitle::kCopyAsText), 0);
    if (developerKeys)
        item(QString::fromLatin1(TarvoMenuTitle::kCopyAsRecords), 0);
    return menu;
}

void HistoryOutlineView::historyMenuAction(const QString &title, int row)
{
    halvane::notify::UserInfo info;
    info["row"] = int64_t(row);
    info["title"] = title.toStdString();
    halvane::notify::Center::defaultCenter().post(TarvohistoryContextMenu, this, std::move(info));
}

void HistoryOutlineView::contextMenuEvent(QContextMenuEvent *event)
{
    // The developer items come with the Alt key alone.
    const bool developer = QGuiApplication::queryKeyboardModifiers() == Qt::AltModifier;
    if (QMenu *menu = menuForEvent(event->pos(), developer)) {
        // Each menu deletes itself when closed, so one is created per right click without piling
        // up.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(event->globalPos());
    }
}
