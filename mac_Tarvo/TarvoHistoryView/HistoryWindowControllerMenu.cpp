// The history window's menu dispatch: the context menu's items as they
// come back through "TarvohistoryContextMenu".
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

// Acts only when the notification has an object, user info, a non-empty title and at least one
// selected key. The first selected key serves as the row, and a title that matches no branch below
// does nothing.
void HistoryWindowController::contextMenu(const halvane::notify::Notification &notification)
{
    const auto title = notification.value<std::string>("title");
    const auto keys = core().selectedKeys();
    if (!notification.object || notification.userInfo.empty() || !title || title->empty() || !keys || keys->empty())
        return;
    const int row = int(keys->front());
    TLogAction("Selected menu \"%s\" on row %ld", title->c_str(), long(row));
    // A first key that becomes negative as an int stops the dispatch, but only after it has been
    // logged.
    if (row < 0)
        return;
    if (*title == TarvoMenuTitle::kLocateInStorage)
        contextMenuLocateFileOnTarvo(int(notification.value<int64_t>("row").value_or(row)));
    else if (*title == TarvoMenuTitle::kRefreshContent)
        leftDrawerView_->clickButtonReadHistory();
    else if (*title == TarvoMenuTitle::kReloadContent)
        leftDrawerView_->rereadHistory();
    else if (*title == TarvoMenuTitle::kDeveloperTest)
        developerTest();
    else if (*title == TarvoMenuTitle::kExpandAllRows)
        contextMenuExpandAll();
    else if (*title == TarvoMenuTitle::kCollapseAllRows)
        contextMenuCollapseAll();
    else if (*title == TarvoMenuTitle::kSelectAll)
        outlineView_->selectAll();
    else if (*title == TarvoMenuTitle::kCopyAsText)
        contextMenuCopyAsTextWithIndexes(false);
    else if (*title == TarvoMenuTitle::kCopyAsRecords)
        contextMenuCopyAsTextWithIndexes(true);
}

// ---- context-menu actions ---------------------------------------------------

void HistoryWindowController::contextMenuExpandAll()
{
    HistoryTreeModel *model = outlineView_->historyModel();
    // Only top-level rows that have children are expanded, each one through all its levels.
    for (int i = 0, n = model->rowCount(); i < n; ++i) {
        const QModelIndex index = model->index(i, 0);
        if (model->hasChildren(index))
            outlineView_->expandRecursively(index);
    }
}

void HistoryWindowController::contextMenuCollapseAll()
{
    HistoryTreeModel *model = outlineView_->historyModel();
    // Children are collapsed before their parent, depth first. The view keeps each row's expanded
    // state, so collapsing only the parent would show the inner rows open again when it is
    // reopened.
    std::function<void(const QModelIndex &)> collapse = [&](const QModelIndex &index) {
        for (int i = 0, n = model->rowCount(index); i < n; ++i)
            collapse(model->index(i, 0, index));
        outlineView_->collapse(index);
    };
    for (int i = 0, n = model->rowCount(); i < n; ++i) {
        const QModelIndex index = model->index(i, 0);
        if (model->hasChildren(index))
            collapse(index);
    }
}

void HistoryWindowController::contextMenuLocateFileOnTarvo(int row)
{
    // The view row is mapped to a model node. A row with no node, or no collection yet, does
    // nothing.
    const auto node = outlineView_->historyModel()->nodeForIndex(outlineView_->indexForRow(row));
    if (!node || !historyCollection_)
        return;
    const auto path = node->historyLocationPath(historyCollection_->rowContext());
    // The path comes from the collection's row context, and an absent or empty path locates
    // nothing.
    if (path && !path->empty())
        TarvoCoreOparations::coreOparation_locateNode(*path);
}

std::string HistoryWindowController::textForRow(int row, bool full) const
{
    // Gives an empty text for a negative row or before the outline and collection exist.
    if (row < 0 || !outlineView_ || !historyCollection_)
        return {};
    const QModelIndex index = outlineView_->indexForRow(row);
    const auto node = outlineView_->historyModel()->nodeForIndex(index);
    if (!node)
        return {};
    // The text depends on whether the row is currently expanded.
    return TarvoHistoryTextForNode(*node, outlineView_->isExpanded(index), full, historyCollection_->rowContext());
}

void HistoryWindowController::contextMenuCopyAsTextWithIndexes(bool full)
{
    const auto keys = core().selectedKeys();
    if (!keys || !outlineView_ || !historyCollection_)
        return;
    // One walk over the shown rows serves every selected row.
    std::vector<QModelIndex> shown;
    // indexBelow visits only visible rows, so a selected key counts visible rows. For example,
    // with A expanded over a1 and a2, then B, shown is A, a1, a2, B, and key 3 means B.
    for (QModelIndex at = outlineView_->model()->index(0, 0); at.isValid(); at = outlineView_->indexBelow(at))
        shown.push_back(at);
    std::string all;
    const TarvoHistoryRowContext context = historyCollection_->rowContext();
    for (const TarvoObjectKey row : *keys) {
        // Keys past the visible rows are skipped, and the texts are joined in the order of the
        // keys.
        if (row >= shown.size())
            continue;
        const QModelIndex &index = shown[row];
        if (const auto node = outlineView_->historyModel()->nodeForIndex(index))
            all += TarvoHistoryTextForNode(*node, outlineView_->isExpanded(index), full, context);
    }
    if (all.empty())
        return;
    halvane::gui::Pasteboard &board = halvane::gui::Pasteboard::general();
    board.clearContents();
    board.writeString(QString::fromStdString(all));
}

void HistoryWindowController::developerTest()
{
    if (!historyCollection_)
        return;
    // initHistoryCollection returns early when historyCount equals the record count. Zeroing it
    // forces every record to be renumbered, relinked and retyped before the rows are rebuilt and
    // the model reloads.
    historyCollection_->historyCount = 0;
    historyCollection_->initHistoryCollection();
    historyCollection_->createHistoryCollection();
    outlineView_->historyModel()->reloadData();
}
