/*
 * Builds and runs the main files view: a horizontal splitter holding a local-pane slot and the
 * storage pane, over a footer with the status line, a trash progress bar and the trash button. The
 * constructor creates the storage pane and subscribes to the notification bus. Clicks posted by
 * the panes are matched to a pane kind by sender identity in paneOf, then turned into routes that
 * followClick applies: setting the active pane, enabling Delete and reposting notifications.
 * parts_ exists only after loadView; while it exists, new roots go through its navigation,
 * otherwise straight to setRightRoot. TarvoStorageMenuAt is shared with the folder tree and builds
 * the right-click storage menu.
 */
#include "FilesViewController.h"

#include "TarvoFilesViewParts.h"
#include "TarvoCommandOperations.h"
#include "TarvoConfirmations.h"
#include "FolderTreeViewController.h"
#include "LeftOutlineViewController.h"
#include "NetworkOperationsViewController.h"
#include "TarvoNavigation.h"

#include "AppDelegate.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "TarvoOutlineView.h"
#include "TarvoTreeModel.h"
#include "TarvoWindowsCore.h"
#include "ProgressIndicatorCellView.h"
#include "TarvoCore.h"
#include "TarvoFilesViewFrame.h"
#include "TarvoConfig.h"
#include "TarvoDispatch.h"
#include "TarvoStorageMenu.h"
#include "TarvoTrashButton.h"
#include "RightOutlineViewController.h"

#include "platform/guikit/pasteboard.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>

#include "platform/guikit/file_icons.h"
#include "TarvoMenuTitles.h"

#include <QHeaderView>
#include <QLabel>
#include <QToolBar>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QSplitter>
#include <QVBoxLayout>

namespace {
// The names the constructor observes and that both the destructor and controllerWillTerminate
// remove; TarvorefreshAllViews is observed as well but is not in this list, so only the destructor
// removes it.
const char *const kFilesViewNotifications[] = {TarvoreloadFileView,    TarvostatusMessage, TarvorefreshFileView,
                                               TarvosetRightPanelRoot, TarvoexpandItem,    TarvosingleClick,
                                               TarvodoubleClick,       Tarvounselected,    TarvorefreshTarvoViews};

// The two panes share the width evenly, as a two-pane file manager's do,
// until the user drags the handle between them; from then on both grow and
// shrink with the window in the proportion the user left them in.
class FilesSplitView : public QSplitter {
public:
    // Only a handle drag emits splitterMoved; the setSizes calls in resizeEvent do not, so they
    // never set the flag themselves.
    explicit FilesSplitView(QWidget *parent) : QSplitter(Qt::Horizontal, parent)
    {
        connect(this, &QSplitter::splitterMoved, this, [this] { userPlaced_ = true; });
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QSplitter::resizeEvent(event);
        // Skipped once the user has placed the handle, or while the splitter does not hold exactly
        // two widgets.
        if (userPlaced_ || count() != 2)
            return;
        const QList<int> now = sizes();
        const int total = now.value(0) + now.value(1);
        // The odd pixel goes to the left pane: a total of 801 gives 401 and 400.
        setSizes({total - total / 2, total / 2});
    }

private:
    // Never cleared, so one drag ends the even split for the life of the splitter.
    bool userPlaced_ = false;
};
}  // namespace

FilesViewController::FilesViewController(AppDelegate &delegate, TarvoWindowsCore &core)
    : delegate_(delegate), core_(core)
{
    // The storage pane gets its icons, window raising and state saving from the delegate; trash
    // and rename requests come back to this controller.
    RightOutlineViewController::Hooks hooks;
    hooks.icon = [this](const std::string &name) { return delegate_.icon(name); };
    hooks.bringToFront = [this] { delegate_.bringToFront(); };
    hooks.saveCurrentViewState = [this] { delegate_.saveCurrentViewState(); };
    // Passing true treats the request as coming from the Delete button for the confirmation.
    hooks.moveToTrash = [this](const std::vector<TarvoObjectKey> &keys) { moveToTrash(keys, true); };
    hooks.textDidEndEditing = [this](const QString &text) {
        // The rename callback hands the checked name back to the storage pane that started the
        // edit.
        textDidEndEditing(text, [this](const std::string &name) { storagePane_->textDidEndRenameEditing(name); });
    };
    // Created here rather than in loadView, so that setCommandOperations and the observers can
    // reach it before the view is loaded.
    storagePane_ = std::make_unique<RightOutlineViewController>(this, std::move(hooks));

    using halvane::notify::Notification;
    TarvoNotification::addObserver(this, TarvoreloadFileView, [this](const Notification &n) {
        reloadFileView(TarvoNotification::keyForNotification(n));
    });
    // The refresh the core's operations post after each change of the tree:
    // the folder tree and the storage side (pane, network drawer, trash
    // button) show the tree as it is now.
    TarvoNotification::addObserver(this, TarvorefreshTarvoViews, [this](const Notification &) {
        TarvoNotification::postNotification_object_key(TarvorefreshFolderTreeView, this, std::nullopt);
        // This controller also observes TarvorefreshFileView, so this post refreshes its own trash
        // button as well.
        TarvoNotification::postNotification_object_key(TarvorefreshFileView, this, std::nullopt);
        if (parts_)
            parts_->navigation().activateToolBarItems();
    });
    TarvoNotification::addObserver(this, TarvostatusMessage, [this](const Notification &n) {
        // A null object clears the status line.
        const auto *message = static_cast<const TarvoColorString *>(n.object);
        setStatus(message ? QString::fromStdString(message->string) : QString());
    });
    TarvoNotification::addObserver(this, TarvorefreshFileView, [this](const Notification &) {
        // trashButton_ stays null until loadView, so notifications arriving earlier do nothing
        // here.
        if (trashButton_)
            trashButton_->refresh();
    });
    TarvoNotification::addObserver(this, TarvosetRightPanelRoot, [this](const Notification &n) {
        // A missing key or a key with no node is ignored.
        const auto key = TarvoNotification::keyForNotification(n);
        if (auto node = key ? TarvoTreeNode::objectForKey(TarvoObjectKey(*key)) : nullptr) {
            // Through the navigation, which keeps the Back and Forward history.
            if (parts_)
                parts_->navigation().setRightRoot(node);
            else
                setRightRoot(node);
        }
    });
    // Clicks of every pane: the one clicked last becomes the active pane
    // (the toolbar's Delete acts there); a folder clicked in the tree or
    // a transfer double-clicked in the network drawer is shown in the
    // storage pane. The local pane opens its own folders on a double click.
    TarvoNotification::addObserver(this, TarvosingleClick, [this](const Notification &n) {
        const auto pane = paneOf(n.object);
        if (!pane)
            return;
        const auto key = TarvoNotification::keyForNotification(n);
        // The route is told whether the clicked key still names a node, not only whether a key was
        // sent.
        const bool exists = key && TarvoTreeNode::objectForKey(TarvoObjectKey(*key));
        followClick(TarvoSingleClickRoute(*pane, key, exists));
    });
    TarvoNotification::addObserver(this, TarvodoubleClick, [this](const Notification &n) {
        const auto pane = paneOf(n.object);
        // Senders that are not one of the panes are ignored.
        if (!pane || *pane == TarvoPaneKind::Local)
            return;
        const auto key = TarvoNotification::keyForNotification(n);
        const bool hasNode = key && TarvoTreeNode::objectForKey(TarvoObjectKey(*key));
        followClick(TarvoDoubleClickRoute(*pane, key, hasNode, {}, {}));
    });
    TarvoNotification::addObserver(this, Tarvounselected, [this](const Notification &n) {
        const auto pane = paneOf(n.object);
        if (!pane)
            return;
        // Delete is disabled on every unselect; only a later click route enables it again.
        if (QAction *item = delegate_.toolBarItemDelete())
            item->setEnabled(false);
        // Only panes that can delete stay active; an unselect in the network drawer clears the
        // active pane, so Delete then does nothing.
        if (*pane == TarvoPaneKind::Storage || *pane == TarvoPaneKind::Local || *pane == TarvoPaneKind::FolderTree)
            activePane_ = pane;
        else
            activePane_.reset();
    });
    // A folder read for an operation opens in the storage pane and the folder tree.
    TarvoNotification::addObserver(this, TarvoexpandItem, [this](const Notification &n) {
        const auto key = TarvoNotification::keyForNotification(n);
        const auto node = key ? TarvoTreeNode::objectForKey(TarvoObjectKey(*key)) : nullptr;
        // Non-folders and unknown keys are ignored.
        if (!node || !node->isFolder())
            return;
        TarvoNotification::postNotification_object_key(TarvoexpandRightItem, this, key);
        TarvoNotification::postNotification_object_key(TarvoexpandFolderTreeItem, this, key);
    });
    // The end of a transfer: every view shows the new state, the local pane
    // the files a download wrote.
    TarvoNotification::addObserver(this, TarvorefreshAllViews, [this](const Notification &) {
        // One end-of-transfer post fans out into the three per-view refreshes;
        // TarvorefreshFileView also comes back to this controller.
        for (const char *name : {TarvorefreshFolderTreeView, TarvorefreshFileView, TarvorefreshLocalView})
            TarvoNotification::postNotification_object_key(name, this, std::nullopt);
    });
}

FilesViewController::~FilesViewController()
{
    // Observers go first, so no notification reaches this object while its members are being
    // destroyed.
    for (const char *name : kFilesViewNotifications)
        TarvoNotification::removeObserver(this, name);
    TarvoNotification::removeObserver(this, TarvorefreshAllViews);
    // The splitter may hold a local pane that someone else owns.
    setLocalPane(nullptr);
}

// Builds the widget tree. The placeholder takes splitter index 0 and the storage area index 1;
// index 0 is the slot setLocalPane later swaps. parts_ is created last, once the layout holds the
// splitter and the footer.
QWidget *FilesViewController::loadView()
{
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("FilesViewController"));
    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(4, 4, 4, 4);

    splitter_ = new FilesSplitView(view);
    splitter_->setObjectName(QStringLiteral("filesSplitView"));
    // Neither pane can be dragged down to zero width.
    splitter_->setChildrenCollapsible(false);
    localPlaceholder_ = new QLabel(QStringLiteral("Local files"), splitter_);
    localPlaceholder_->setObjectName(QStringLiteral("localPanePlaceholder"));
    static_cast<QLabel *>(localPlaceholder_)->setAlignment(Qt::AlignCenter);
    splitter_->addWidget(localPlaceholder_);
    auto *storageArea = new QWidget(splitter_);
    storageArea->setObjectName(QStringLiteral("storageArea"));
    splitter_->addWidget(storageArea);
    // Equal stretch lets both panes grow with the window.
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 1);
    storagePane_->addToSuperview(storageArea);
    // The outline exists only after the storage pane has been added to its area.
    outlineView_ = storagePane_->outlineView();
    outlineView_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(outlineView_, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        // Equality means Alt alone; Alt together with another modifier gives the ordinary menu.
        const bool developer = QGuiApplication::queryKeyboardModifiers() == Qt::AltModifier;
        if (QMenu *menu = storageMenuAt(pos, developer)) {
            // popup does not block, so the menu deletes itself when it closes.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            // For a scroll area, the requested position is in viewport coordinates, hence the
            // mapping from the viewport.
            menu->popup(outlineView_->viewport()->mapToGlobal(pos));
        }
    });
    layout->addWidget(splitter_, 1);

    auto *footer = new QHBoxLayout;
    statusLine_ = new QLabel(view);
    statusLine_->setObjectName(QStringLiteral("statusLine"));
    footer->addWidget(statusLine_, 1);
    trashProgress_ = new QProgressBar(view);
    trashProgress_->setObjectName(QStringLiteral("trashProgressIndicator"));
    trashProgress_->setMaximumWidth(40);
    trashProgress_->setTextVisible(false);
    // Hidden until needed; the trash button receives it below.
    trashProgress_->hide();
    footer->addWidget(trashProgress_);
    trashButton_ = new TarvoTrashButton(view);
    trashButton_->setObjectName(QStringLiteral("trashButton"));
    footer->addWidget(trashButton_);
    layout->addLayout(footer);

    TarvoTrashButton::Hooks hooks;
    // The storage root comes from this controller's core; the trash node, pane root and dragged
    // nodes come from the shared core.
    hooks.storageRoot = [this] { return core_.tarvoRoot(); };
    hooks.trashNode = [] { return TarvoWindowsCoreShared().currentVaultTrashNode(); };
    hooks.paneRoot = [] { return TarvoWindowsCoreShared().rightRoot(); };
    hooks.draggedKeys = [] { return TarvoWindowsCoreShared().draggedNodes(); };
    hooks.icon = [this](const std::string &name) { return delegate_.icon(name); };
    hooks.trash = [this](const std::vector<TarvoObjectKey> &keys) {
        TLogAction("trash:%zu objects", keys.size());
        commandOperations().trash(keys, storagePane_->sender());
    };
    hooks.menuAction = [this](const QString &title) {
        // Open Trash shows the current vault's trash; when there is none, it only refreshes the
        // file view.
        if (title == QLatin1String(TarvoMenuTitle::kOpenTrash)) {
            if (auto trash = TarvoWindowsCoreShared().currentVaultTrashNode())
                setRightRoot(trash);
            else
                TarvoNotification::postNotification_object_key(TarvorefreshFileView, this, std::nullopt);
        } else if (title == QLatin1String(TarvoMenuTitle::kEmptyTrash)) {
            emptyTrashAlertStart();
        }
    };
    trashButton_->setViewController(std::move(hooks), trashProgress_);
    if (QAction *item = delegate_.toolBarItemDelete())
        connect(item, &QAction::triggered, this, [this] { deleteSelectedItems(); });
    // The parts receive whatever commandOperations() returns at this moment.
    parts_ = std::make_unique<TarvoFilesViewParts>(*this, delegate_, layout, commandOperations());
    // A click toggles the button: on shows the trash, off goes back to the
    // last root outside it.
    connect(trashButton_, &QAbstractButton::clicked, this, [this](bool on) {
        // Without parts the button click changes nothing.
        if (parts_)
            parts_->navigation().clickTrashButton(on);
    });
    return view;
}

// Identifies a sender by address only. The local pane and network drawer are known only once
// parts_ exists; the folder tree is recognised only when it is the delegate's controller.
std::optional<TarvoPaneKind> FilesViewController::paneOf(const void *object) const
{
    if (!object)
        return std::nullopt;
    if (object == static_cast<const void *>(storagePane_.get()))
        return TarvoPaneKind::Storage;
    if (parts_ && object == static_cast<const void *>(&parts_->localPane()))
        return TarvoPaneKind::Local;
    if (parts_ && object == static_cast<const void *>(&parts_->networkDrawer()))
        return TarvoPaneKind::Network;
    if (object == static_cast<const void *>(delegate_.folderTreeController()))
        return TarvoPaneKind::FolderTree;
    return std::nullopt;
}

// Applies a click route in order: the active pane, then Delete, then each repost with this
// controller as sender. Delete is only ever enabled here; disabling happens on Tarvounselected.
void FilesViewController::followClick(const TarvoClickRoute &route)
{
    if (route.setsActive)
        activePane_ = route.active;
    if (route.refreshDelete)
        if (QAction *item = delegate_.toolBarItemDelete())
            item->setEnabled(true);
    for (const auto &post : route.posts)
        TarvoNotification::postNotification_object_key(post.name, this, post.key);
}

// With no active pane, or the network drawer active, Delete does nothing.
void FilesViewController::deleteSelectedItems()
{
    if (!activePane_)
        return;
    switch (*activePane_) {
    case TarvoPaneKind::Storage:
        storagePane_->deleteSelectedItems();
        break;
    case TarvoPaneKind::Local:
        if (parts_)
            parts_->localPane().deleteSelectedItems();
        break;
    case TarvoPaneKind::FolderTree:
        if (FolderTreeViewController *tree = delegate_.folderTreeController())
            tree->deleteSelectedItems();
        break;
    default:
        break;
    }
}

// Before loadView only the pointer is kept; the splitter is not touched.
void FilesViewController::setLocalPane(QWidget *pane)
{
    if (!splitter_) {
        localPane_ = pane;
        return;
    }
    // The slot currently holds either the handed-in pane or the placeholder; a QPointer whose pane
    // was deleted elsewhere counts as the placeholder.
    QWidget *current = localPane_ ? localPane_.data() : localPlaceholder_;
    QWidget *next = pane ? pane : localPlaceholder_;
    if (current == next)
        return;
    // The widths are saved before the swap and restored after it, so that changing panes keeps the
    // user's split.
    const QList<int> sizes = splitter_->sizes();
    // The pane given back goes out of the splitter, not into the bin.
    QWidget *old = splitter_->replaceWidget(0, next);
    // The placeholder stays a child of the splitter so it can be put back; a previous local pane
    // is detached so it is not destroyed with the view.
    if (old && old != localPlaceholder_)
        old->setParent(nullptr);
    localPane_ = pane;
    // The placeholder is hidden while a pane holds the slot.
    localPlaceholder_->setVisible(!pane);
    next->show();
    // The stretch is the widget's own: the pane taking the place needs it
    // too, or the storage pane alone grows with the window.
    splitter_->setStretchFactor(0, 1);
    splitter_->setSizes(sizes);
}

// Returns null once the handed-in widget has been deleted elsewhere.
QWidget *FilesViewController::localPane() const { return localPane_ ? localPane_.data() : nullptr; }

void FilesViewController::setRightRoot(const TarvoTreeNodePtr &node)
{
    // view() comes first so the storage pane's widgets and the trash button are in place before
    // refreshing.
    view();
    // The root is stored in the shared core, where the trash button's paneRoot hook also reads it.
    TarvoWindowsCoreShared().setRightRoot(node);
    storagePane_->refreshView();
    if (trashButton_)
        trashButton_->refresh();
}

void FilesViewController::moveToTrash(const std::vector<TarvoObjectKey> &keys, bool deleteButton)
{
    // parts_ is used without a check after view().
    view();
    parts_->confirmations().moveToTrash(keys, storagePane_->sender(), deleteButton);
}

void FilesViewController::emptyTrashAlertStart()
{
    view();
    parts_->confirmations().emptyTrashAlertStart();
}

halvane::gui::Alert *FilesViewController::questionAlert() const
{
    // Null before the view is loaded.
    return parts_ ? parts_->confirmations().lastAlert() : nullptr;
}

void FilesViewController::setStatus(const QString &text)
{
    if (statusLine_)
        statusLine_->setText(text);
}

void FilesViewController::addToSuperview(QWidget *container)
{
    // After attaching: the window frame for the files action, the end of the pending action, the
    // menus, then a cleared title.
    TarvoViewController::addToSuperview(container);
    delegate_.changeWindowFrameFor(TarvoActionShowFiles);
    delegate_.actionFinished();
    activateMenu();
    delegate_.changeWindowTitle(std::nullopt);
}

void FilesViewController::activateMenu()
{
    // Un-hides the five menu items; the toolbar's visibility comes from the delegate's stored
    // flag.
    for (QAction *item : {delegate_.menuItemTarvo(), delegate_.menuItemHelp(), delegate_.menuItemView(),
                          delegate_.menuItemWindow(), delegate_.menuItemFile()})
        delegate_.menuItem_hide(item, false);
    if (QToolBar *bar = delegate_.toolBar())
        bar->setVisible(delegate_.toolBarIsVisible());
}

void FilesViewController::removeFromSuperview(QWidget *container)
{
    // The view state is saved while the view is still attached.
    delegate_.saveCurrentViewState();
    TarvoViewController::removeFromSuperview(container);
}

void FilesViewController::controllerWillTerminate()
{
    // Unlike the destructor, this leaves the TarvorefreshAllViews observer in place.
    for (const char *name : kFilesViewNotifications)
        TarvoNotification::removeObserver(this, name);
    if (storagePane_)
        storagePane_->controllerWillTerminate();
}

void FilesViewController::reloadFileView(std::optional<int64_t> key)
{
    view();
    // A missing key, key 0 or a key with no node shows the storage root; any other key shows its
    // node.
    TarvoTreeNodePtr root = core_.tarvoRoot();
    if (key && *key != 0)
        if (auto node = TarvoTreeNode::objectForKey(TarvoObjectKey(*key)))
            root = node;
    TLogDebug("reloadFileView");
    // Through the navigation, so that the first root shown is in the Back
    // history like every root chosen after it.
    if (parts_ && root)
        parts_->navigation().setRightRoot(root);
    else
        setRightRoot(root);
    // The delegate then switches to the files view.
    delegate_.changeView_andRun(TarvoViewFiles, {});
}

void FilesViewController::activateView()
{
    // The view may already be the current one while the access-code sheet
    // hid the menus (a key in the reader at start): they come back here.
    activateMenu();
    if (parts_)
        parts_->navigation().activateToolBarItems();
    TLogNotice("View actvated");
    // outlineView_ is null before loadView.
    if (outlineView_)
        outlineView_->setFocus();
}

void FilesViewController::cleanup()
{
    // The model drops its root before the storage pane cleans up.
    if (outlineView_)
        outlineView_->treeModel()->setRoot(nullptr);
    if (storagePane_)
        storagePane_->cleanup();
}

void FilesViewController::textDidEndEditing(const QString &text, const std::function<void(const std::string &)> &rename)
{
    // TarvoEndNameEdit chooses the outcome from the text and the core's trim setting.
    const auto result = TarvoEndNameEdit(text.toStdString(), TarvoWindowsCoreShared().trimFilename());
    switch (result.outcome) {
    case TarvoNameEditOutcome::Refresh:
        // The views redraw, showing the unchanged name again.
        TarvoNotification::postNotification_object_key(TarvorefreshTarvoViews, this, std::nullopt);
        return;
    case TarvoNameEditOutcome::IllegalCharacter: {
        TLogWarn("%s", TarvoIllegalNameMessage);
        // Kept in a member so that the alert outlives this call while its sheet shows; the next
        // refused name replaces it.
        nameAlert_ = std::make_shared<halvane::gui::Alert>();
        nameAlert_->setStyle(halvane::gui::Alert::Style::Critical);
        nameAlert_->setMessageText(QString::fromUtf8(TarvoIllegalNameMessage));
        nameAlert_->setInformativeText(QString::fromUtf8(TarvoIllegalNameInformative));
        // No parent window is given; closing the sheet refreshes the views so the old name
        // returns.
        nameAlert_->beginSheetModalForWindow(nullptr, [this](int, const std::any &) {
            TarvoNotification::postNotification_object_key(TarvorefreshTarvoViews, this, std::nullopt);
        });
        return;
    }
    case TarvoNameEditOutcome::Rename:
        // An empty rename callback drops the name silently.
        if (rename)
            rename(result.name);
        return;
    }
}

void FilesViewController::setCommandOperations(TarvoCommandOperations *operations)
{
    commandOperations_ = operations;
    // The storage pane is updated at once; parts_ keeps whatever it was given when the view
    // loaded.
    storagePane_->setOperations(operations);
}

TarvoCommandOperations &FilesViewController::commandOperations()
{
    // A null pointer, or none set, falls back to the standard operations.
    return commandOperations_ ? *commandOperations_ : TarvoCommandOperations::standard();
}

QMenu *FilesViewController::storageMenuAt(const QPoint &pos, bool developerKeys)
{
    // The storage pane uses the rule that treats a click on the top row or below the rows as the
    // pane's root.
    return TarvoStorageMenuAt(outlineView_, pos, developerKeys, TarvoMenuRows::PaneRootBelowRows);
}

QMenu *TarvoStorageMenuAt(TarvoOutlineView *outline, const QPoint &pos, bool developerKeys, TarvoMenuRows rule)
{
    TarvoWindowsCore &core = TarvoWindowsCoreShared();
    // Cleared first, so any early return leaves no selected keys in the core.
    core.setSelectedKeys(std::nullopt);
    if (!outline)
        return nullptr;
    const QModelIndex index = outline->indexAt(pos);
    const auto *model = outline->treeModel();
    // -1 when the click is not on a row; the index is moved to column 0 to find the row's node.
    const int clicked = index.isValid() ? outline->rowForNode(model->nodeForIndex(index.siblingAtColumn(0))) : -1;
    if (clicked >= 0)
        outline->cellForNode_setEditable(outline->nodeAtRow(clicked), false);
    TLogAction("rightClick: row=%d col=%d", clicked, index.isValid() ? index.column() : -1);
    const auto eligible = [](const TarvoTreeNodePtr &node) { return node && !node->isInProcess() && !node->isRoot(); };
    // The selected rows when the click is among them, else the clicked row
    // alone; the storage root and objects in an operation take none.
    std::vector<int> rows = outline->selectedRowsArray().value_or(std::vector<int>{});
    for (const int row : rows)
        if (const auto node = outline->nodeAtRow(row))
            TLogDebug("pre-selected: %s", node->path().c_str());
    if (std::find(rows.begin(), rows.end(), clicked) == rows.end()) {
        const bool paneRoot = rule == TarvoMenuRows::PaneRootBelowRows;
        // With the storage pane's rule, a click on row 0 or below the rows (clicked -1) uses row
        // 0's node.
        const auto item = paneRoot && clicked <= 0 ? outline->nodeAtRow(0) : outline->nodeAtRow(clicked);
        // The folder tree's rule gives no menu for an empty or ineligible clicked row.
        if (!item || (!paneRoot && !eligible(item)))
            return nullptr;
        // An ineligible item under the storage pane's rule is not selected, and the rows selected
        // before it remain.
        if (eligible(item)) {
            rows = {outline->rowForNode(item)};
            outline->selectionModel()->select(model->indexForNode(item),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            TLogDebug("right selected: %s", item->path().c_str());
        }
    }
    if (rows.empty())
        return nullptr;

    TarvoMenuInput in;
    std::vector<TarvoObjectKey> keys;
    // Rows without a node or key are skipped; keys and in.objects stay in the same order.
    for (const int row : rows) {
        const auto node = outline->nodeAtRow(row);
        if (!node || !node->key())
            continue;
        keys.push_back(*node->key());
        in.objects.push_back(TarvoMenuObject::forNode(node));
    }
    if (keys.empty())
        return nullptr;
    core.setSelectedKeys(keys);
    // May be -1 when the click fell below the rows.
    in.row = clicked;
    // In the trash: "Put back" and "Delete" instead of the ordinary commands.
    in.trashView = outline->viewController() && outline->viewController()->isTrashView();
    const TarvoConfig &config = TarvoConfig::sharedInstance();
    // Find is offered only when metadata queries are enabled and not automatic.
    in.findAllowed = config.intForKey("enableMetaDataQuery") != 0 && config.intForKey("automaticMetaDataQuery") == 0;
    in.moveToTrashOnDelete = config.intForKey("moveToTrashOnDelete") != 0;
    in.hasTrashFolderName = core.trashFolderName().has_value();
    // Paste is possible with file URLs on the pasteboard or storage nodes being dragged.
    in.pasteAvailable = halvane::gui::Pasteboard::general().hasType(halvane::gui::kPasteboardTypeFileURL) ||
        !core.draggedNodes().empty();
    in.processesRunning = TarvoDispatch::numProcesses() != 0;
    in.developerKeys = developerKeys;
    // A single object's key becomes the action's tag; several objects give -1.
    const int64_t tag = keys.size() == 1 ? int64_t(keys.front()) : -1;
    return TarvoStorageMenuBuild(
        TarvoStorageMenuItems(in),
        [outline, tag, keys](const std::string &title) {
            QAction item(QString::fromStdString(title));
            item.setData(qlonglong(tag));
            outline->menuAction(&item, keys);
        },
        outline);
}
