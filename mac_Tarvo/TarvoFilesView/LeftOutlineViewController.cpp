/*
 * A pane showing the local file system as an outline from one root folder (the home folder at
 * first). The visible rows are the root followed, depth first, by the children of every expanded
 * node. Row numbers, which the notifications and clicks carry, are recomputed on each use by
 * walking the expanded nodes from the root, so row 0 is always the root. Notifications change the
 * root, reread or prune the tree, and select or edit a row. Clicks post notifications or move the
 * root, and a finished in-place edit renames the item on disk without replacing anything, then
 * refreshes and reselects it by its new name.
 */
#include "LeftOutlineViewController.h"
#include "TarvoWindowsCore.h"
#include "TarvoMainThread.h"

#include "TarvoCommandActions.h"
#include "TarvoCore.h"
#include "TarvoFilesViewFrame.h"
#include "TarvoLocalPath.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "TarvoOutlineView.h"

#include "platform/dispatch.h"
#include "platform/guikit/file_icons.h"
#include "platform/guikit/pasteboard.h"

#include <QAction>
#include <QDesktopServices>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QStandardPaths>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

#include <algorithm>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace {

// The notifications the local pane answers while it is on screen.
const char *const kLocalPaneNotifications[] = {TarvorefreshLocalView,    TarvoreloadLocalView, TarvolocalViewSelectItem,
                                               TarvolocalViewEditItem,   TarvosetLocalRoot,    TarvomoveLocalRootUp,
                                               TarvolocalViewContextMenu};

// A left press on the outline below its rows, where the view reports no click.
class PressOutsideRows final : public QObject {
public:
    // The outline is this filter's QObject parent, so the filter is destroyed with the outline.
    PressOutsideRows(QTreeView *outline, std::function<void()> pressed)
        : QObject(outline), outline_(outline), pressed_(std::move(pressed))
    {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            // An invalid index means the press landed below the last row or on empty space; the
            // callback then runs doSingleClick(-1), which posts Tarvounselected.
            if (mouse->button() == Qt::LeftButton && !outline_->indexAt(mouse->pos()).isValid())
                pressed_();
        }
        // Returning false passes the press on to the view, so the view's own selection handling
        // still runs.
        return false;
    }

private:
    QTreeView *outline_;
    std::function<void()> pressed_;
};

// Renames without ever replacing what has the new name already.
bool renameNoReplace(const std::string &from, const std::string &to)
{
    // With RENAME_NOREPLACE the kernel refuses, with EEXIST, to overwrite an existing target, and
    // it checks and renames in one step.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only EINVAL or ENOSYS (the flag or the call is not supported here) lead to the fallback. Any
    // other error, EEXIST included, is reported as a failure.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    struct stat st {};
    // lstat succeeds for anything at the target path, including a symbolic link whose target is
    // missing, and any such entry stops the rename.
    if (::lstat(to.c_str(), &st) == 0)
        return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

// The drag-and-drop controller sends its callbacks through proxy_, not to this object directly;
// the destructor detaches the proxy.
LeftOutlineViewController::LeftOutlineViewController(Hooks hooks, TarvoCommandOperations &operations,
                                                     const std::string &home, QObject *parent)
    : QObject(parent), hooks_(std::move(hooks)), operations_(operations),
      model_(std::make_unique<TarvoLocalTreeModel>(*this)), proxy_(std::make_shared<TarvoCallbackProxy>(this)),
      dragAndDrop_(std::make_unique<TarvoDragAndDropController>(operations, proxy_))
{
    dragAndDrop_->downloadDelay = hooks_.downloadDelay;
    // Without a hook, a file is handed to the desktop's default application for its type.
    if (!hooks_.openFile)
        hooks_.openFile = [](const QString &path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    leftRoot_ = TarvoFileNode::nodeWithFilePath(home);
    // nodeWithFilePath can return null. Every handler below checks leftRoot_, so a pane without a
    // root ignores its notifications.
    if (leftRoot_) {
        leftRoot_->addAllFileObjectSubnodes();
        leftRoot_->expanded = true;
    }
    TarvoNotification::addObserver(this, TarvorefreshLocalView, [this](const auto &) { refreshLocalView(); });
    TarvoNotification::addObserver(this, TarvoreloadLocalView, [this](const auto &) { reloadLocalView(); });
    TarvoNotification::addObserver(this, TarvolocalViewSelectItem, [this](const halvane::notify::Notification &n) {
        // Negative rows are ignored here. The edit handler below passes any row on, and editRow
        // rejects rows that are out of range and row 0.
        if (const auto row = TarvoNotification::keyForNotification(n); row && *row >= 0 && leftRoot_)
            selectRow(int(*row));
    });
    TarvoNotification::addObserver(this, TarvolocalViewEditItem, [this](const halvane::notify::Notification &n) {
        if (const auto row = TarvoNotification::keyForNotification(n); row && leftRoot_)
            editRow(int(*row));
    });
    TarvoNotification::addObserver(this, TarvosetLocalRoot, [this](const halvane::notify::Notification &n) {
        const auto url = n.value<std::string>("url");
        // An empty userInfo makes setLocalRoot do nothing. A userInfo without a "url" entry only
        // refreshes the view.
        setLocalRoot(url ? std::optional<QString>(QString::fromStdString(*url)) : std::nullopt, !n.userInfo.empty());
    });
    TarvoNotification::addObserver(this, TarvomoveLocalRootUp, [this](const auto &) { moveLocalRootUp(); });
    TarvoNotification::addObserver(this, TarvolocalViewContextMenu, [this](const halvane::notify::Notification &n) {
        const auto title = n.value<std::string>("title");
        // The menu is shown only for a notification that has a sender object and a non-empty
        // title.
        if (n.object && title && !title->empty())
            localViewContextMenu(QString::fromStdString(*title));
    });
}

LeftOutlineViewController::~LeftOutlineViewController()
{
    // The proxy is shared with the drag-and-drop controller, so it is detached before the
    // observers are removed.
    proxy_->detach();
    // Removes each name the constructor observes; kLocalPaneNotifications must list every one of
    // them.
    for (const char *name : kLocalPaneNotifications)
        TarvoNotification::removeObserver(this, name);
    // An outline that was placed in a widget is deleted by that widget; only one still without a
    // parent is deleted here.
    if (outline_ && !outline_->parent())
        delete outline_.data();
}

QWidget *LeftOutlineViewController::view()
{
    // The outline is built once, on the first call; every later call returns the same widget.
    if (outline_)
        return outline_;
    outline_ = new TarvoLeftOutlineView(this);
    outline_->setObjectName(QStringLiteral("localOutlineView"));
    outline_->setModel(model_.get());
    outline_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Only the edit key starts an in-place edit, because a double-click changes the root instead.
    outline_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    // The columns take the widths of the storage pane's columns of the same
    // name: a pane narrower than them scrolls rather than cutting names short.
    outline_->header()->setStretchLastSection(false);
    TarvoSetColumnsWidth(outline_, TarvoLocalTreeModel::columnIdentifiers());
    outline_->setMinimumWidth(320);
    outline_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Keeps each node's expanded flag in step with the view, since visibleNodes, and so every row
    // number, depends on these flags.
    connect(outline_, &QTreeView::expanded, this, [this](const QModelIndex &index) {
        if (auto *node = model_->nodeForIndex(index))
            node->expanded = true;
    });
    connect(outline_, &QTreeView::collapsed, this, [this](const QModelIndex &index) {
        if (auto *node = model_->nodeForIndex(index))
            node->expanded = false;
    });
    connect(outline_, &QTreeView::clicked, this,
            [this](const QModelIndex &index) { doSingleClick(rowForNode(model_->nodeForIndex(index))); });
    outline_->viewport()->installEventFilter(new PressOutsideRows(outline_, [this] { doSingleClick(-1); }));
    connect(outline_, &QTreeView::doubleClicked, this,
            [this](const QModelIndex &index) { doDoubleClick(rowForNode(model_->nodeForIndex(index))); });
    connect(outline_, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        const QModelIndex index = outline_->indexAt(pos);
        const int clicked = rowForNode(model_->nodeForIndex(index));
        TLogAction("rightClick: row=%d col=%d", clicked, index.isValid() ? index.column() : -1);
        std::vector<int> rows = selectedRows();
        for (const int row : rows)
            if (const auto node = nodeAtRow(row))
                TLogDebug("pre-selected: %s", node->fileObject()->path().c_str());
        // A right-click on a row outside the selection replaces the selection with that row, while
        // a click below the rows keeps the selection. For example, with rows 2 and 5 selected, a
        // right-click on row 7 gives {7}, and one on row 5 keeps {2, 5}.
        if (clicked >= 0 && std::find(rows.begin(), rows.end(), clicked) == rows.end()) {
            selectRow(clicked);
            rows = {clicked};
            if (const auto node = nodeAtRow(clicked))
                TLogDebug("right selected: %s", node->fileObject()->path().c_str());
        }
        if (rows.empty())
            return;
        // The row numbers themselves become the core's selected keys.
        TarvoWindowsCoreShared().setSelectedKeys(std::vector<TarvoObjectKey>(rows.begin(), rows.end()));
        if (QMenu *menu = rightClickMenu()) {
            // The menu deletes itself when it closes.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(outline_->viewport()->mapToGlobal(pos));
        }
    });
    // Re-expands the nodes that were already flagged expanded, for example the root set up by the
    // constructor.
    applyExpansion();
    TLogNotice("Loaded");
    return outline_;
}

// Pre-order walk. With root expanded, holding A (expanded, holding a1) and B, the rows are root 0,
// A 1, a1 2, B 3; a collapsed node's children get no rows.
void LeftOutlineViewController::fillVisible(const TarvoFileNode::Ptr &node, std::vector<TarvoFileNode::Ptr> &out) const
{
    out.push_back(node);
    if (!node->expanded)
        return;
    for (const auto &child : node->childNodes())
        fillVisible(child, out);
}

std::vector<TarvoFileNode::Ptr> LeftOutlineViewController::visibleNodes() const
{
    std::vector<TarvoFileNode::Ptr> out;
    if (leftRoot_)
        fillVisible(leftRoot_, out);
    return out;
}

TarvoFileNode::Ptr LeftOutlineViewController::nodeAtRow(int row) const
{
    // The whole visible list is rebuilt on each call; a row out of range gives null.
    const auto nodes = visibleNodes();
    return row >= 0 && row < int(nodes.size()) ? nodes[size_t(row)] : nullptr;
}

int LeftOutlineViewController::rowForNode(const TarvoFileNode *node) const
{
    // Matches by pointer, giving -1 for null or for a node not visible under the current
    // expansion.
    if (!node)
        return -1;
    const auto nodes = visibleNodes();
    for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].get() == node)
            return int(i);
    return -1;
}

// After a model reset the view shows every node collapsed, so this expands the view again for each
// visible node flagged expanded.
void LeftOutlineViewController::applyExpansion()
{
    if (!outline_)
        return;
    for (const auto &node : visibleNodes())
        if (node->expanded)
            outline_->expand(model_->indexForNode(node.get()));
}

void LeftOutlineViewController::refreshView()
{
    TARVO_ASSERT_MAIN_THREAD();
    // isReloading_ drops a refresh asked for while one is running, for example one triggered from
    // inside the model reset.
    if (!leftRoot_ || isReloading_)
        return;
    // A reload asked for while one runs is dropped.
    isReloading_ = true;
    // The current row is restored by its number, so if the rows shift during the reset it lands on
    // whichever node now has that number.
    const int selected = selectedRow_;
    model_->reset();
    applyExpansion();
    isReloading_ = false;
    if (selected >= 0 && outline_)
        if (const auto node = nodeAtRow(selected))
            outline_->setCurrentIndex(model_->indexForNode(node.get()));
}

void LeftOutlineViewController::setLocalRoot(const std::optional<QString> &path, bool hasUserInfo)
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!hasUserInfo)
        return;
    if (!path) {
        refreshView();
        return;
    }
    if (path->isEmpty()) {
        TLogError("setLocalRoot: wrong url: %s", "");
        return;
    }
    const QFileInfo info(*path);
    // Anything that is not a folder, including a path that does not exist, goes to openFile
    // instead of becoming the root.
    if (!info.isDir()) {
        hooks_.openFile(info.absoluteFilePath());
        return;
    }
    TLogAction("setLocalRoot: %s", path->toUtf8().constData());
    // cleanPath makes "/a/b/" compare equal to a root at "/a/b", which only refreshes the view.
    const std::string target = QDir::cleanPath(*path).toStdString();
    if (leftRoot_ && leftRoot_->fileObject()->path() == target) {
        refreshView();
        return;
    }
    // The new root's children are read and it is expanded, the saved selection is cleared, and a
    // reload is posted. If no node can be made for the path, the root stays as it was.
    if (auto node = TarvoFileNode::nodeWithFilePath(target)) {
        node->addAllFileObjectSubnodes();
        node->expanded = true;
        leftRoot_ = node;
        selectedRow_ = -1;
        TarvoNotification::postNotification_object_key(TarvoreloadLocalView, this, std::nullopt);
    }
}

void LeftOutlineViewController::moveLocalRootUp()
{
    TARVO_ASSERT_MAIN_THREAD();
    TLogAction("moveLocalRootUp");
    if (!leftRoot_)
        return;
    const std::string path = leftRoot_->fileObject()->path();
    // "/" has no parent, so moving up from it only refreshes the view.
    if (path == "/") {
        refreshView();
        return;
    }
    if (auto node = TarvoFileNode::nodeWithFilePath(tarvo_local_path::parent(path))) {
        node->addAllFileObjectSubnodes();
        node->expanded = true;
        leftRoot_ = node;
        selectedRow_ = -1;
        TarvoNotification::postNotification_object_key(TarvoreloadLocalView, this, std::nullopt);
    }
}

void LeftOutlineViewController::doSingleClick(int row)
{
    TLogAction("doSingleClick: row=%ld col=%ld", long(row), 0L);
    // The files view makes this the active pane, for the toolbar's Delete.
    if (row < 0 || !nodeAtRow(row)) {
        TarvoNotification::postNotification_object_key(Tarvounselected, this, std::nullopt);
        return;
    }
    halvane::notify::UserInfo info;
    info["row"] = int64_t(row);
    halvane::notify::Center::defaultCenter().post(TarvosingleClick, this, std::move(info));
}

void LeftOutlineViewController::doDoubleClick(int row)
{
    TLogAction("doubleClick: row=%ld col=%ld", long(row), 0L);
    // Row 0 is always the root, so double-clicking it moves the root up one folder. Any other row
    // becomes the new root, or is opened if it is a file.
    if (row == 0) {
        moveLocalRootUp();
    } else if (const auto node = nodeAtRow(row)) {
        setLocalRoot(QString::fromStdString(node->fileObject()->path()));
    }
}

void LeftOutlineViewController::reloadLocalView()
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!leftRoot_)
        return;
    // Rereads the root's direct children, unlike refreshLocalView, which prunes collapsed folders
    // and rechecks every expanded one.
    leftRoot_->addAllFileObjectSubnodes();
    leftRoot_->expanded = true;
    refreshView();
}

void LeftOutlineViewController::refreshLocalView()
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!leftRoot_)
        return;
    // Collapsed folders forget their children: read anew when next opened.
    std::function<void(const TarvoFileNode::Ptr &)> prune = [&](const TarvoFileNode::Ptr &node) {
        for (const auto &child : node->childNodes()) {
            if (child->expanded)
                prune(child);
            else
                child->removeAllChildren();
        }
    };
    std::function<void(const TarvoFileNode::Ptr &)> check = [&](const TarvoFileNode::Ptr &node) {
        node->checkAllFileObjectSubnodes();
        for (const auto &child : node->childNodes())
            if (child->expanded)
                check(child);
    };
    // Pruning runs first, so the check then rereads only the root and its expanded descendants.
    // The root's own children are never dropped.
    prune(leftRoot_);
    check(leftRoot_);
    refreshView();
}

void LeftOutlineViewController::expandLocal(const TarvoFileNode::Ptr &given)
{
    TARVO_ASSERT_MAIN_THREAD();
    // A null node means the root. Children are read only if none are loaded yet.
    const auto node = given ? given : leftRoot_;
    if (!node)
        return;
    if (node->fileObject()->isFile()) {
        TLogError("Item is not expandable\"%s\"", node->fileObject()->path().c_str());
        return;
    }
    if (node->childNodes().empty())
        node->addAllFileObjectSubnodes();
    // Every ancestor is flagged expanded as well; otherwise visibleNodes would not reach the node
    // and it would get no row.
    for (auto n = node; n; n = n->parentNode())
        n->expanded = true;
    if (outline_)
        outline_->expand(model_->indexForNode(node.get()));
}

void LeftOutlineViewController::collapseLocal(const TarvoFileNode::Ptr &node)
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!node)
        return;
    // The children stay loaded until the next refreshLocalView drops them.
    node->expanded = false;
    if (outline_)
        outline_->collapse(model_->indexForNode(node.get()));
}

void LeftOutlineViewController::selectRow(int row)
{
    const auto node = nodeAtRow(row);
    if (!node)
        return;
    TLogTest("Select row=%ld =\"%s\"", long(row), node->fileObject()->path().c_str());
    // selectedRow_ is set even without a view, and selectedRows falls back to it when the view has
    // no selection.
    selectedRow_ = row;
    if (outline_) {
        outline_->selectionModel()->clearSelection();
        const QModelIndex index = model_->indexForNode(node.get());
        outline_->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        outline_->setCurrentIndex(index);
    }
}

bool LeftOutlineViewController::editRow(int row)
{
    const auto node = nodeAtRow(row);
    // Row 0, the root, is never renamed in place.
    if (!node || row == 0)
        return false;
    TLogAction("editItemName: %s", node->fileObject()->path().c_str());
    editingRow_ = row;
    if (outline_)
        outline_->edit(model_->indexForNode(node.get()));
    return true;
}

std::vector<int> LeftOutlineViewController::selectedRows() const
{
    std::vector<int> rows;
    if (outline_ && outline_->selectionModel()) {
        for (const QModelIndex &index : outline_->selectionModel()->selectedRows())
            rows.push_back(rowForNode(model_->nodeForIndex(index)));
        // Sorted, with rows of nodes that are not visible (-1) removed. For example, a view
        // selection of rows 5 and 2 gives {2, 5}; an empty one gives {selectedRow_}, or nothing if
        // that is -1.
        std::sort(rows.begin(), rows.end());
        rows.erase(std::remove(rows.begin(), rows.end(), -1), rows.end());
        if (!rows.empty())
            return rows;
    }
    if (selectedRow_ >= 0)
        rows.push_back(selectedRow_);
    return rows;
}

void LeftOutlineViewController::textDidEndRenameEditing(const QString &name)
{
    TARVO_ASSERT_MAIN_THREAD();
    if (name.isEmpty())
        return;
    // The row renamed is the last selected row, not editingRow_. A row below 1 (none, or the root)
    // only refreshes the view.
    const int row = selectedRow_;
    TLogAction("textDidEndRenameEditing: %ld: %s", long(row), name.toUtf8().constData());
    if (row < 1) {
        TarvoNotification::postNotification_object_key(TarvorefreshLocalView, this, std::nullopt);
        return;
    }
    const auto node = nodeAtRow(row);
    if (!node) {
        refreshView();
        return;
    }
    const auto parent = node->parentNode();
    const std::string from = node->fileObject()->path();
    const std::string newName = name.toStdString();
    // A new name is one name: no folder part, never "." or "..".
    if (newName.find('/') == std::string::npos && newName != "." && newName != "..")
        if (!renameNoReplace(from, tarvo_local_path::child(tarvo_local_path::parent(from), newName)))
            TLogWarn("Unable to rename \"%s\" to \"%s\"", from.c_str(), newName.c_str());
    TarvoNotification::postNotification_object_key(TarvorefreshLocalView, this, std::nullopt);
    // The new name is looked up among the parent's children right after the refresh notification
    // is posted. When it is found, its row is selected on a later turn of the main loop.
    if (parent)
        if (const auto renamed = parent->findNodeWithName(newName)) {
            const int newRow = rowForNode(renamed.get());
            later(0, [this, newRow] {
                TarvoNotification::postNotification_object_key(TarvolocalViewSelectItem, this, newRow);
            });
        }
}

void LeftOutlineViewController::later(int ms, std::function<void()> fn)
{
    // Zero or negative delays run on the next turn of the main queue. Longer ones use a
    // single-shot timer tied to this object, which does not fire once the object is destroyed.
    if (ms <= 0)
        halvane::dispatch::async(halvane::dispatch::mainQueue(), std::move(fn));
    else
        QTimer::singleShot(ms, this, std::move(fn));
}

void LeftOutlineViewController::critical(const QString &message)
{
    TLogWarn("%s", message.toUtf8().constData());
    const QString informative = QStringLiteral("Please check permitions");
    // A criticalAlert hook replaces the modal alert completely; without one, runModal blocks until
    // the user dismisses the alert.
    if (hooks_.criticalAlert) {
        hooks_.criticalAlert(message, informative);
        return;
    }
    halvane::gui::Alert alert;
    alert.setStyle(halvane::gui::Alert::Style::Critical);
    alert.setMessageText(message);
    alert.setInformativeText(informative);
    alert.runModal();
}
