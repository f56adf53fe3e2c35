/*
 * Builds the files view: a horizontal splitter with the local pane on the left and the storage
 * pane on the right, and under it a footer with the status line, a trash progress bar and the
 * trash button. The constructor creates the storage pane (a RightOutlineViewController) and hands
 * it hooks back into this controller and the delegate. It also subscribes to every name in
 * kObserved. Storage-pane clicks are turned into click routes, and the posts of each route are
 * re-sent as notifications. Widgets exist only after loadView, so methods that touch them either
 * call view() first or check the pointer. Trashing, deleting, emptying the trash and renaming pass
 * through alerts, which are kept in questionAlert_ or nameAlert_ while they show. Each of these
 * ends in the storage pane's operations.
 */
#include "FilesViewController.h"

#include "TarvoFilesViewParts.h"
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

#include <QHeaderView>
#include <QLabel>
#include <QToolBar>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QSplitter>
#include <QVBoxLayout>

namespace {
// Notification names private to this file. The three click names are acted on only when the
// storage pane is the posting object.
constexpr const char *kSingleClick = "TarvosingleClick";
constexpr const char *kDoubleClick = "TarvodoubleClick";
constexpr const char *kUnselected = "Tarvounselected";
constexpr const char *kEmptyTrash = "TarvoEmptyTrash";
// Every name the constructor observes. The destructor and controllerWillTerminate remove observers
// by looping over this list, so a name observed but missing here stays registered.
const char *const kObserved[] = {TarvoreloadFileView, TarvostatusMessage, TarvorefreshFileView,
                                 TarvosetRightPanelRoot, TarvoexpandItem, kSingleClick,
                                 kDoubleClick, kUnselected, kEmptyTrash};
}  // namespace

// The storage pane is created here, before loadView, so notifications that arrive before the view
// is built already have a pane to use.
FilesViewController::FilesViewController(AppDelegate &delegate, TarvoWindowsCore &core)
    : delegate_(delegate), core_(core)
{
    // The hooks let the storage pane call back without knowing this class. Each one captures this,
    // and the pane lives in a member unique_ptr, so it is destroyed with the controller.
    RightOutlineViewController::Hooks hooks;
    hooks.icon = [this](const std::string &name) { return delegate_.icon(name); };
    hooks.bringToFront = [this] { delegate_.bringToFront(); };
    hooks.saveCurrentViewState = [this] { delegate_.saveCurrentViewState(); };
    // Deletions asked for by the storage pane always pass true, which adds the third "Delete"
    // button to the confirmation alert.
    hooks.moveToTrash = [this](const std::vector<TarvoObjectKey> &keys) { moveToTrash(keys, true); };
    // A name edited in the pane is checked here first, and only a name that passes reaches the
    // pane's textDidEndRenameEditing.
    hooks.textDidEndEditing = [this](const QString &text) {
        textDidEndEditing(text, [this](const std::string &name) { storagePane_->textDidEndRenameEditing(name); });
    };
    storagePane_ = std::make_unique<RightOutlineViewController>(this, std::move(hooks));

    using halvane::notify::Notification;
    // The key may be absent; reloadFileView then shows the storage root.
    TarvoNotification::addObserver(this, TarvoreloadFileView, [this](const Notification &n) {
        reloadFileView(TarvoNotification::keyForNotification(n));
    });
    TarvoNotification::addObserver(this, TarvostatusMessage, [this](const Notification &n) {
        // The notification's object is read as a TarvoColorString, and only its text is used. A
        // null object clears the status line.
        const auto *message = static_cast<const TarvoColorString *>(n.object);
        setStatus(message ? QString::fromStdString(message->string) : QString());
    });
    TarvoNotification::addObserver(this, TarvorefreshFileView, [this](const Notification &) {
        // The trash button exists only once loadView has run.
        if (trashButton_)
            trashButton_->refresh();
    });
    TarvoNotification::addObserver(this, TarvosetRightPanelRoot, [this](const Notification &n) {
        const auto key = TarvoNotification::keyForNotification(n);
        // A missing key, or one that names no live node, changes nothing. Before loadView has
        // built parts_, the root is set directly, without the history.
        if (auto node = key ? TarvoTreeNode::objectForKey(TarvoObjectKey(*key)) : nullptr) {
            // Through the navigation, which keeps the Back and Forward history.
            if (parts_)
                parts_->navigation().setRightRoot(node);
            else
                setRightRoot(node);
        }
    });
    // Clicks of the storage pane; the other panes route their own.
    const auto follow = [this](const TarvoClickRoute &route) {
        // A route that sets the active pane decides storageActive_, and storageActive_ decides
        // whether the toolbar Delete acts on the storage pane.
        if (route.setsActive)
            storageActive_ = route.active == TarvoPaneKind::Storage;
        // A route can only enable the toolbar Delete; disabling it happens on kUnselected.
        if (route.refreshDelete)
            if (QAction *item = delegate_.toolBarItemDelete())
                item->setEnabled(true);
        // Every post of the route is re-sent with this controller as its sender.
        for (const auto &post : route.posts)
            TarvoNotification::postNotification_object_key(post.name, this, post.key);
    };
    TarvoNotification::addObserver(this, kSingleClick, [this, follow](const Notification &n) {
        // Clicks posted by any object other than the storage pane are ignored here.
        if (n.object != storagePane_.get())
            return;
        const auto key = TarvoNotification::keyForNotification(n);
        // exists is false for a missing key or a stale one, so the route is built knowing whether
        // the node is still there.
        const bool exists = key && TarvoTreeNode::objectForKey(TarvoObjectKey(*key));
        follow(TarvoSingleClickRoute(TarvoPaneKind::Storage, key, exists));
    });
    TarvoNotification::addObserver(this, kDoubleClick, [this, follow](const Notification &n) {
        if (n.object != storagePane_.get())
            return;
        const auto key = TarvoNotification::keyForNotification(n);
        const bool hasNode = key && TarvoTreeNode::objectForKey(TarvoObjectKey(*key));
        follow(TarvoDoubleClickRoute(TarvoPaneKind::Storage, key, hasNode, {}, {}));
    });
    TarvoNotification::addObserver(this, kUnselected, [this](const Notification &n) {
        if (n.object != storagePane_.get())
            return;
        // Deselecting everything in the storage pane still makes it the active pane, but leaves
        // the toolbar Delete with nothing to act on.
        storageActive_ = true;
        if (QAction *item = delegate_.toolBarItemDelete())
            item->setEnabled(false);
    });
    // A folder read for an operation opens in the storage pane and the folder tree.
    TarvoNotification::addObserver(this, TarvoexpandItem, [this](const Notification &n) {
        const auto key = TarvoNotification::keyForNotification(n);
        const auto node = key ? TarvoTreeNode::objectForKey(TarvoObjectKey(*key)) : nullptr;
        // Only a live folder goes on; a file key, an unknown key or no key posts nothing.
        if (!node || !node->isFolder())
            return;
        TarvoNotification::postNotification_object_key(TarvoexpandRightItem, this, key);
        TarvoNotification::postNotification_object_key(TarvoexpandFolderTreeItem, this, key);
    });
    TarvoNotification::addObserver(this, kEmptyTrash, [this](const Notification &) {
        // Reached only through the post in emptyTrashAlertStart after confirmation. The trash node
        // is looked up again at this point, and when the current vault has none nothing is
        // emptied.
        if (auto trash = TarvoCore::sharedInstance().currentVaultTrashNode()) {
            TLogAction("cleanupTrash");
            storagePane_->operations().emptyFolder(trash);
        }
    });
}

// Removes the same observers as controllerWillTerminate, for the case where the controller is
// destroyed without that call.
FilesViewController::~FilesViewController()
{
    for (const char *name : kObserved)
        TarvoNotification::removeObserver(this, name);
    // The splitter may hold a local pane that someone else owns.
    setLocalPane(nullptr);
}

// Every widget created here has view as an ancestor, so Qt deletes them with it. The raw pointer
// members only point at them.
QWidget *FilesViewController::loadView()
{
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("FilesViewController"));
    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(4, 4, 4, 4);

    splitter_ = new QSplitter(Qt::Horizontal, view);
    splitter_->setObjectName(QStringLiteral("filesSplitView"));
    // Neither pane can be dragged down to zero width.
    splitter_->setChildrenCollapsible(false);
    // The placeholder holds index 0 of the splitter. setLocalPane always replaces index 0, so the
    // local side must stay first.
    localPlaceholder_ = new QLabel(QStringLiteral("Local files"), splitter_);
    localPlaceholder_->setObjectName(QStringLiteral("localPanePlaceholder"));
    static_cast<QLabel *>(localPlaceholder_)->setAlignment(Qt::AlignCenter);
    splitter_->addWidget(localPlaceholder_);
    auto *storageArea = new QWidget(splitter_);
    storageArea->setObjectName(QStringLiteral("storageArea"));
    splitter_->addWidget(storageArea);
    // Equal stretch factors share extra width evenly between the two panes.
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 1);
    // The storage pane puts its own widgets into storageArea, so outlineView_ can be read only
    // after this call.
    storagePane_->addToSuperview(storageArea);
    outlineView_ = storagePane_->outlineView();
    outlineView_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(outlineView_, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        // Only Alt held on its own counts, because the comparison is exact; Alt together with
        // Shift does not.
        const bool developer = QGuiApplication::queryKeyboardModifiers() == Qt::AltModifier;
        // A null menu means nothing at pos can be acted on, and nothing pops up. The menu deletes
        // itself when closed, since no one keeps it.
        if (QMenu *menu = storageMenuAt(pos, developer)) {
            menu->setAttribute(Qt::WA_DeleteOnClose);
            // pos arrives in the viewport's coordinates, so it is mapped from the viewport to
            // place the menu.
            menu->popup(outlineView_->viewport()->mapToGlobal(pos));
        }
    });
    // Stretch 1 gives the splitter all spare height; the footer keeps its own height.
    layout->addWidget(splitter_, 1);

    auto *footer = new QHBoxLayout;
    statusLine_ = new QLabel(view);
    statusLine_->setObjectName(QStringLiteral("statusLine"));
    footer->addWidget(statusLine_, 1);
    trashProgress_ = new QProgressBar(view);
    trashProgress_->setObjectName(QStringLiteral("trashProgressIndicator"));
    // A small indicator without text that starts hidden. It is handed to the trash button together
    // with the hooks.
    trashProgress_->setMaximumWidth(40);
    trashProgress_->setTextVisible(false);
    trashProgress_->hide();
    footer->addWidget(trashProgress_);
    trashButton_ = new TarvoTrashButton(view);
    trashButton_->setObjectName(QStringLiteral("trashButton"));
    footer->addWidget(trashButton_);
    layout->addLayout(footer);

    TarvoTrashButton::Hooks hooks;
    // These hooks read the core each time they are called, not once here, so they follow the
    // current vault, pane root and drag.
    hooks.storageRoot = [this] { return core_.tarvoRoot(); };
    hooks.trashNode = [] { return TarvoCore::sharedInstance().currentVaultTrashNode(); };
    hooks.paneRoot = [] { return TarvoCore::sharedInstance().rightRoot(); };
    hooks.draggedKeys = [] { return TarvoCore::sharedInstance().draggedNodes(); };
    hooks.icon = [this](const std::string &name) { return delegate_.icon(name); };
    // Trashing through the trash button goes straight to the operations, without the confirmation
    // moveToTrash may show.
    hooks.trash = [this](const std::vector<TarvoObjectKey> &keys) {
        TLogAction("trash:%zu objects", keys.size());
        storagePane_->operations().trash(keys, storagePane_->sender());
    };
    hooks.menuAction = [this](const QString &title) {
        // Menu titles are matched literally, and any other title is ignored. "Open Trash" with no
        // trash node posts a refresh instead.
        if (title == QLatin1String("Open Trash")) {
            if (auto trash = TarvoCore::sharedInstance().currentVaultTrashNode())
                setRightRoot(trash);
            else
                TarvoNotification::postNotification_object_key(TarvorefreshFileView, this, std::nullopt);
        } else if (title == QLatin1String("Empty Trash")) {
            emptyTrashAlertStart();
        }
    };
    trashButton_->setViewController(std::move(hooks), trashProgress_);
    // The toolbar Delete goes through deleteSelectedItems, so it acts only while the storage pane
    // is the active one.
    if (QAction *item = delegate_.toolBarItemDelete())
        connect(item, &QAction::triggered, this, [this] { deleteSelectedItems(); });
    // Built last, once the layout already holds the splitter and the footer.
    parts_ = std::make_unique<TarvoFilesViewParts>(*this, delegate_, layout);
    return view;
}

void FilesViewController::deleteSelectedItems()
{
    // When another pane was clicked last, storageActive_ is false and the storage selection is
    // left alone.
    if (storageActive_)
        storagePane_->deleteSelectedItems();
}

void FilesViewController::setLocalPane(QWidget *pane)
{
    // Before loadView has built the splitter, only the pointer is kept.
    if (!splitter_) {
        localPane_ = pane;
        return;
    }
    // localPane_ is a QPointer, which turns null when the pane is deleted elsewhere. A deleted
    // pane therefore counts as absent, and the placeholder stands in for it.
    QWidget *current = localPane_ ? localPane_.data() : localPlaceholder_;
    QWidget *next = pane ? pane : localPlaceholder_;
    if (current == next)
        return;
    // Sizes are taken before the swap and put back at the end, so the divider keeps its place.
    const QList<int> sizes = splitter_->sizes();
    // The pane given back goes out of the splitter, not into the bin.
    QWidget *old = splitter_->replaceWidget(0, next);
    // A pane taken out that is not the placeholder is detached, so the splitter never deletes a
    // widget it does not own. The placeholder is left as it is, ready to be swapped back in.
    if (old && old != localPlaceholder_)
        old->setParent(nullptr);
    localPane_ = pane;
    localPlaceholder_->setVisible(!pane);
    // Shown explicitly, because the replacement takes over the visibility of the widget it
    // replaced, for example the placeholder that was hidden earlier.
    next->show();
    splitter_->setSizes(sizes);
}

QWidget *FilesViewController::localPane() const { return localPane_ ? localPane_.data() : nullptr; }

void FilesViewController::setRightRoot(const TarvoTreeNodePtr &node)
{
    // view() is called only for its effect, so that the pane widgets exist before the refresh;
    // notifications can reach here before the view is shown.
    view();
    TarvoCore::sharedInstance().setRightRoot(node);
    storagePane_->refreshView();
    if (trashButton_)
        trashButton_->refresh();
}

void FilesViewController::moveToTrash(const std::vector<TarvoObjectKey> &keys, bool deleteButton)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    // Keys of any drag in progress are forgotten. Both the storage menu's paste check and the drop
    // code read this list.
    core.draggedNodes().clear();
    std::vector<TarvoObjectKey> kept;
    std::vector<TarvoTreeNodePtr> nodes;
    // Unknown keys, roots and vaults are dropped. For example, the keys {root, file A, stale key}
    // leave only A, and nodes stays parallel to kept.
    for (const auto key : keys)
        if (auto node = TarvoTreeNode::objectForKey(key); node && !node->isRoot() && !node->isVault()) {
            kept.push_back(key);
            nodes.push_back(std::move(node));
        }
    if (kept.empty())
        return;
    TLogAction("trash:%zu objects", kept.size());
    // When the setting does not ask for confirmation, the objects go to the trash at once, with no
    // alert and no option to delete for good.
    if (!core.confirmDelete()) {
        storagePane_->operations().trash(kept, storagePane_->sender());
        return;
    }
    // The alert is kept in a member so that it outlives this call while the sheet shows. A new
    // question replaces the previous one.
    questionAlert_ = std::make_shared<halvane::gui::Alert>();
    questionAlert_->setStyle(halvane::gui::Alert::Style::Warning);
    // Button order is what trashAlertDidEnd relies on: first Cancel, second trash, third delete.
    // With deleteButton false there is no third button, so the only outcomes are trash or cancel.
    questionAlert_->addButtonWithTitle(QStringLiteral("Cancel"));
    questionAlert_->addButtonWithTitle(deleteButton ? QStringLiteral("Move to trash") : QStringLiteral("OK"));
    if (kept.size() == 1) {
        const QString word = nodes.front()->isFile() ? QStringLiteral("file") : QStringLiteral("folder");
        if (deleteButton)
            questionAlert_->addButtonWithTitle(QStringLiteral("Delete this %1").arg(word));
        questionAlert_->setMessageText(QStringLiteral("Delete/Move to trash?"));
        questionAlert_->setInformativeText(
            QStringLiteral("%1 \"%2\"").arg(word, QString::fromStdString(nodes.front()->path())));
    } else {
        const auto count = qlonglong(kept.size());
        if (deleteButton) {
            questionAlert_->addButtonWithTitle(QStringLiteral("Delete all %1 objects").arg(count));
            questionAlert_->setMessageText(QStringLiteral("Delete/Move to trash %1 objects?").arg(count));
        } else {
            questionAlert_->setMessageText(QStringLiteral("Move to trash %1 objects?").arg(count));
        }
        QStringList paths;
        // At most ten paths are listed, followed by a line of 28 dots. With 13 objects, for
        // example, the text is 10 paths and one dot line.
        for (size_t i = 0; i < nodes.size() && i < 10; ++i)
            paths << QString::fromStdString(nodes[i]->path());
        if (nodes.size() > 10)
            paths << QString(28, QLatin1Char('.'));
        questionAlert_->setInformativeText(paths.join(QLatin1Char('\n')));
    }
    questionAlert_->beginSheetModalForWindow(
        delegate_.mainWindow(), [this, kept](int answer, const std::any &) { trashAlertDidEnd(answer, kept); });
}

void FilesViewController::trashAlertDidEnd(int answer, const std::vector<TarvoObjectKey> &keys)
{
    // Any other answer, including the first button (Cancel), only logs.
    if (answer == halvane::gui::kAlertSecondButtonReturn) {
        storagePane_->operations().trash(keys, storagePane_->sender());
    } else if (answer == halvane::gui::kAlertThirdButtonReturn) {
        TLogAction("delete:%zu objects", keys.size());
        storagePane_->operations().deleteObjects(keys);
    } else {
        TLogAction("trashAlert:Cancel");
    }
}

void FilesViewController::emptyTrashAlertStart()
{
    const auto trash = TarvoCore::sharedInstance().currentVaultTrashNode();
    // No question is asked when there is no trash node or when the trash has no children.
    if (!trash || trash->childNodes().empty())
        return;
    TLogAction("emptyTrashAlert");
    questionAlert_ = std::make_shared<halvane::gui::Alert>();
    questionAlert_->setStyle(halvane::gui::Alert::Style::Warning);
    // Here the order is the reverse of moveToTrash: Empty Trash is first and Cancel second. So the
    // callback treats the second return as cancel and any other answer as OK.
    questionAlert_->addButtonWithTitle(QStringLiteral("Empty Trash"));
    questionAlert_->addButtonWithTitle(QStringLiteral("Cancel"));
    questionAlert_->setMessageText(QStringLiteral("Are you sure you want to permanently erase the items in the Trash?"));
    questionAlert_->setInformativeText(QStringLiteral("You can\u2019t undo this action."));
    questionAlert_->beginSheetModalForWindow(delegate_.mainWindow(), [this](int answer, const std::any &) {
        if (answer == halvane::gui::kAlertSecondButtonReturn) {
            TLogAction("emptyTrashAlert:Cancel");
            return;
        }
        TLogAction("emptyTrashAlert:OK");
        // Emptying goes through the kEmptyTrash observer, which looks up the trash node again at
        // that time.
        TarvoNotification::postNotification_object_key(kEmptyTrash, this, std::nullopt);
    });
}

void FilesViewController::setStatus(const QString &text)
{
    // Status text that arrives before loadView is dropped.
    if (statusLine_)
        statusLine_->setText(text);
}

void FilesViewController::addToSuperview(QWidget *container)
{
    // After the base class attaches the view, the delegate resizes the window for the files action
    // and shows the five menus. The toolbar's visibility is restored from the delegate's setting,
    // and the title is reset.
    TarvoViewController::addToSuperview(container);
    delegate_.changeWindowFrameFor(TarvoActionShowFiles);
    delegate_.actionFinished();
    for (QAction *item : {delegate_.menuItemTarvo(), delegate_.menuItemHelp(), delegate_.menuItemView(),
                          delegate_.menuItemWindow(), delegate_.menuItemFile()})
        delegate_.menuItem_hide(item, false);
    if (QToolBar *bar = delegate_.toolBar())
        bar->setVisible(delegate_.toolBarIsVisible());
    delegate_.changeWindowTitle(std::nullopt);
}

void FilesViewController::removeFromSuperview(QWidget *container)
{
    // The view state is saved before the base class detaches the view.
    delegate_.saveCurrentViewState();
    TarvoViewController::removeFromSuperview(container);
}

void FilesViewController::controllerWillTerminate()
{
    // Also tells the storage pane to terminate. The destructor repeats the observer removal.
    for (const char *name : kObserved)
        TarvoNotification::removeObserver(this, name);
    if (storagePane_)
        storagePane_->controllerWillTerminate();
}

void FilesViewController::reloadFileView(std::optional<int64_t> key)
{
    view();
    TarvoTreeNodePtr root = core_.tarvoRoot();
    // Key 0, no key, or a key naming no node all show the storage root; any other live key shows
    // its node.
    if (key && *key != 0)
        if (auto node = TarvoTreeNode::objectForKey(TarvoObjectKey(*key)))
            root = node;
    TLogDebug("reloadFileView");
    setRightRoot(root);
    // After the root is set, the delegate switches to the files view.
    delegate_.changeView_andRun(TarvoViewFiles, {});
}

void FilesViewController::activateView()
{
    if (outlineView_)
        outlineView_->setFocus();
}

void FilesViewController::cleanup()
{
    // The outline's model drops its root before the storage pane cleans up.
    if (outlineView_)
        outlineView_->treeModel()->setRoot(nullptr);
    if (storagePane_)
        storagePane_->cleanup();
}

void FilesViewController::textDidEndEditing(const QString &text, const std::function<void(const std::string &)> &rename)
{
    // TarvoEndNameEdit decides the outcome from the text and the core's trimFilename value. Only a
    // Rename outcome carries a name.
    const auto result = TarvoEndNameEdit(text.toStdString(), TarvoCore::sharedInstance().trimFilename());
    switch (result.outcome) {
    case TarvoNameEditOutcome::Refresh:
        // A refresh makes the views show the stored name again.
        TarvoNotification::postNotification_object_key(TarvorefreshTarvoViews, this, std::nullopt);
        return;
    case TarvoNameEditOutcome::IllegalCharacter: {
        TLogWarn("%s", TarvoIllegalNameMessage);
        nameAlert_ = std::make_shared<halvane::gui::Alert>();
        nameAlert_->setStyle(halvane::gui::Alert::Style::Critical);
        nameAlert_->setMessageText(QString::fromUtf8(TarvoIllegalNameMessage));
        nameAlert_->setInformativeText(QString::fromUtf8(TarvoIllegalNameInformative));
        // Whatever the answer, a refresh of the views is posted once the alert ends.
        nameAlert_->beginSheetModalForWindow(nullptr, [this](int, const std::any &) {
            TarvoNotification::postNotification_object_key(TarvorefreshTarvoViews, this, std::nullopt);
        });
        return;
    }
    case TarvoNameEditOutcome::Rename:
        // With an empty rename function the edit has no effect.
        if (rename)
            rename(result.name);
        return;
    }
}

QMenu *FilesViewController::storageMenuAt(const QPoint &pos, bool developerKeys)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    // Selected keys are cleared first, so every early return leaves none behind. They are set
    // again only once the menu has objects.
    core.setSelectedKeys(std::nullopt);
    if (!outlineView_)
        return nullptr;
    const QModelIndex index = outlineView_->indexAt(pos);
    const auto *model = outlineView_->treeModel();
    // The node is taken from column 0, so a click in any column gives that node's row. A click
    // below the last row gives -1.
    const int clicked = index.isValid() ? outlineView_->rowForNode(model->nodeForIndex(index.siblingAtColumn(0))) : -1;
    if (clicked >= 0)
        outlineView_->cellForNode_setEditable(outlineView_->nodeAtRow(clicked), false);
    TLogAction("rightClick: row=%d col=%d", clicked, index.isValid() ? index.column() : -1);
    const auto eligible = [](const TarvoTreeNodePtr &node) { return node && !node->isInProcess() && !node->isRoot(); };
    std::vector<int> rows = outlineView_->selectedRowsArray().value_or(std::vector<int>{});
    // When the clicked row is part of the selection, the whole selection is used. Otherwise the
    // clicked item (row 0 for -1 or 0) replaces it. For example, with {2,3} selected, a click on 3
    // uses {2,3} and a click on 5 uses {5}.
    if (std::find(rows.begin(), rows.end(), clicked) == rows.end()) {
        // A click below the last row or on the top row acts on the pane's root.
        const auto item = clicked > 0 ? outlineView_->nodeAtRow(clicked) : outlineView_->nodeAtRow(0);
        if (!item)
            return nullptr;
        // An ineligible item (in process or a root) leaves rows as the old selection. When that
        // selection is empty, no menu is built.
        if (eligible(item)) {
            const int row = outlineView_->rowForNode(item);
            rows = {row};
            outlineView_->selectionModel()->select(model->indexForNode(item), QItemSelectionModel::ClearAndSelect |
                                                                                  QItemSelectionModel::Rows);
        }
    }
    if (rows.empty())
        return nullptr;

    TarvoMenuInput in;
    std::vector<TarvoObjectKey> keys;
    for (const int row : rows) {
        const auto node = outlineView_->nodeAtRow(row);
        // Rows without a node or a key are skipped, which keeps keys and in.objects parallel.
        if (!node || !node->key())
            continue;
        keys.push_back(*node->key());
        in.objects.push_back(TarvoMenuObject::forNode(node));
    }
    if (keys.empty())
        return nullptr;
    core.setSelectedKeys(keys);
    in.row = clicked;
    // In the trash: "Put back" and "Delete" instead of the ordinary commands.
    in.trashView = storagePane_->isTrashView();
    const TarvoConfig &config = TarvoConfig::sharedInstance();
    // Find is offered only when metadata queries are enabled and not automatic.
    in.findAllowed = config.intForKey("enableMetaDataQuery") != 0 && config.intForKey("automaticMetaDataQuery") == 0;
    in.moveToTrashOnDelete = config.intForKey("moveToTrashOnDelete") != 0;
    in.hasTrashFolderName = core.trashFolderName().has_value();
    // Paste is available from file URLs on the clipboard or from storage keys of a drag.
    in.pasteAvailable = halvane::gui::Pasteboard::general().hasType(halvane::gui::kPasteboardTypeFileURL) ||
                        !core.draggedNodes().empty();
    in.processesRunning = TarvoDispatch::numProcesses() != 0;
    in.developerKeys = developerKeys;
    // The tag is the object's key when exactly one object is chosen, and -1 otherwise. It rides
    // along as data on the action that runs.
    const int64_t tag = keys.size() == 1 ? int64_t(keys.front()) : -1;
    return TarvoStorageMenuBuild(
        TarvoStorageMenuItems(in),
        [this, tag](const std::string &title) {
            // Each chosen title runs as a temporary stack QAction through
            // outlineView_->menuAction. The action lives only for that call.
            QAction item(QString::fromStdString(title));
            item.setData(qlonglong(tag));
            outlineView_->menuAction(&item);
        },
        outlineView_);
}
