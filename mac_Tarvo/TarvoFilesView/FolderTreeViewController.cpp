/*
 * Shows the storage as a folder-only tree beside the panes and turns its clicks, drags, drops,
 * renames and deletes into storage work. loadView creates the outline, and awakeFromNib configures
 * it: folder-only model, two visible columns, a name-edit delegate, a context menu and drag hooks
 * backed by a TarvoDragAndDropController. Clicks leave as TarvosingleClick, TarvodoubleClick or
 * Tarvounselected with this controller as sender; refresh, expand and removal notices arrive as
 * notifications. Storage work goes through operations(): the hooks' operations, else the files
 * view's, else the standard ones. A finished name edit goes from the delegate through
 * textDidEndEditingInField to a hook or to textDidEndRenameEditing, which calls rename with
 * callbacks_.
 */
#include "FolderTreeViewController.h"
#include "TarvoWindowsCore.h"
#include "TarvoMainThread.h"

#include "FilesViewController.h"
#include "TarvoCore.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "TarvoTreeModel.h"
#include "RightOutlineViewController.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QItemDelegate>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// The callbacks an operation makes to the tree that started it; they stop
// reaching the tree once it is gone.
class FolderTreeCallbacks final : public TarvoCoreOperationsCallBacks {
public:
    // The QPointer becomes null when the tree is destroyed, so callbacks held by operations turn
    // into no-ops instead of reaching a dead tree.
    explicit FolderTreeCallbacks(FolderTreeViewController *tree) : tree_(tree) {}
    void selectNode(const TarvoTreeNodePtr &node) override
    {
        if (tree_)
            tree_->selectNode(node);
    }
    void editNodeName(const TarvoTreeNodePtr &node) override
    {
        if (tree_)
            tree_->editNodeName(node);
    }
    void deleteSelectedItems() override
    {
        if (tree_)
            tree_->deleteSelectedItems();
    }
    void expandNode(const TarvoTreeNodePtr &node) override
    {
        if (tree_)
            tree_->expandNode(node);
    }

private:
    QPointer<FolderTreeViewController> tree_;
};

// Hands the text of a finished name edit to the tree instead of the model.
class NameEditDelegate final : public QItemDelegate {
public:
    NameEditDelegate(FolderTreeViewController *tree, QObject *parent) : QItemDelegate(parent), tree_(tree) {}
    // The tree redraws its rows while a name is edited: the editor keeps
    // what is typed.
    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        // The property is set on the editor widget itself, so it resets with each new editor and
        // only the first fill of an edit is taken.
        if (editor->property("tarvoEditorFilled").toBool())
            return;
        QItemDelegate::setEditorData(editor, index);
        editor->setProperty("tarvoEditorFilled", true);
    }
    // The model is never written; the rename is left to the tree, which refreshes or renames.
    void setModelData(QWidget *editor, QAbstractItemModel *, const QModelIndex &) const override
    {
        if (auto *field = qobject_cast<QLineEdit *>(editor))
            tree_->textDidEndEditingInField(field->text());
    }

private:
    FolderTreeViewController *tree_;
};

}  // namespace

void TarvoFolderTreeOutlineView::reloadData()
{
    // try_to_lock makes the call return at once, rather than wait, while another reload holds the
    // mutex; isReloading_ also makes a nested call return.
    std::unique_lock lock(reloadMutex_, std::try_to_lock);
    if (!lock.owns_lock() || isReloading_)
        return;
    isReloading_ = true;
    const QModelIndex rootIndex = treeModel()->index(0, 0);
    // A reset forgets the expanded rows: the folders shown open stay open.
    std::vector<TarvoTreeNodePtr> open;
    // indexBelow visits only the rows currently shown, so the folders collected are exactly those
    // shown open, parents before their children.
    for (QModelIndex at = rootIndex; at.isValid(); at = indexBelow(at))
        if (isExpanded(at))
            open.push_back(treeModel()->nodeForIndex(at));
    treeModel()->reload();
    for (const auto &node : open) {
        // Expanded again by node after the reset; nodes no longer in the model give invalid
        // indexes and are skipped.
        const QModelIndex index = treeModel()->indexForNode(node);
        if (index.isValid())
            expand(index);
    }
    isReloading_ = false;
}

FolderTreeViewController::FolderTreeViewController(FilesViewController *owner, Owner hooks, QObject *parent)
    : TarvoFilesController(owner, parent), hooks_(std::move(hooks))
{
    callbacks_ = std::make_shared<FolderTreeCallbacks>(this);
    // The operations are looked up on each use, so a later hook or files-view change still applies
    // to drags.
    dragAndDrop_ = std::make_unique<TarvoDragAndDropController>(
        [this]() -> TarvoCommandOperations & { return operations(); }, callbacks_);
    // The tree has no shown folder of its own: a drop on a folder row goes
    // into that folder, whatever the storage pane shows.
    dragAndDrop_->shownRootDropsGoToParent = false;
    TarvoNotification::addObserver(this, TarvorefreshFolderTreeView,
                                   [this](const halvane::notify::Notification &) { refreshView(); });
    TarvoNotification::addObserver(this, TarvoexpandFolderTreeItem, [this](const halvane::notify::Notification &n) {
        // An unknown key is logged as an internal error instead of being expanded.
        if (const auto node = nodeOfNotification(n))
            expandNode(node);
        else
            TLogError("Internal error: expandFolderTreeItem: cannot find TreeNode");
    });
    TarvoNotification::addObserver(this, TarvowillRemoveObject, [this](const halvane::notify::Notification &n) {
        actionWillRemoveObject(nodeOfNotification(n));
    });
}

// Removes the notification observers before the controller goes away.
FolderTreeViewController::~FolderTreeViewController() { controllerWillTerminate(); }

// Hook operations take precedence, then the owning files view's, then the standard set.
TarvoCommandOperations &FolderTreeViewController::operations()
{
    if (hooks_.operations)
        return *hooks_.operations;
    if (FilesViewController *files = filesViewController())
        return files->commandOperations();
    return TarvoCommandOperations::standard();
}

TarvoTreeNodePtr FolderTreeViewController::nodeOfNotification(const halvane::notify::Notification &n) const
{
    const auto key = TarvoNotification::keyForNotification(n);
    return key ? TarvoTreeNode::objectForKey(TarvoObjectKey(*key)) : nullptr;
}

QWidget *FolderTreeViewController::loadView()
{
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("FolderTreeViewController"));
    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    outlineView_ = new TarvoFolderTreeOutlineView(view);
    outlineView_->setObjectName(QStringLiteral("folderTreeOutlineView"));
    layout->addWidget(outlineView_);
    // Configuration follows as soon as the outline exists.
    awakeFromNib();
    return view;
}

void FolderTreeViewController::awakeFromNib()
{
    setUpOnce([this] {
        // The outline's single and double clicks go to doSingleClick and doDoubleClick.
        outlineView_->initWithViewController(
            this, [this](TarvoOutlineView *) { doSingleClick(); }, [this](TarvoOutlineView *) { doDoubleClick(); });
        TarvoTreeModel *model = outlineView_->treeModel();
        model->setFoldersOnly(true);
        if (hooks_.icon)
            model->setIconProvider(hooks_.icon);
        // Two columns show: "name" and "status".
        const QStringList &ids = TarvoTreeModel::columnIdentifiers();
        // Every column except "name" and "status" is hidden.
        for (int i = 0; i < ids.size(); ++i)
            outlineView_->setColumnHidden(i, ids[i] != QLatin1String("name") && ids[i] != QLatin1String("status"));
        outlineView_->header()->setStretchLastSection(false);
        outlineView_->header()->setSectionResizeMode(int(ids.indexOf(QStringLiteral("name"))), QHeaderView::Stretch);
        // The name column takes the width left over after the 23-pixel status column.
        outlineView_->header()->resizeSection(int(ids.indexOf(QStringLiteral("status"))), 23);
        outlineView_->setHeaderHidden(true);
        // Name edits in the first column report to this controller rather than to the model.
        outlineView_->setItemDelegateForColumn(0, new NameEditDelegate(this, outlineView_));
        connect(outlineView_->header(), &QHeaderView::sectionClicked, this,
                [ids](int section) { TLogAction("rearrange column: %s", ids.value(section).toUtf8().constData()); });
        // Selection changes are only logged here; routing happens in the click handlers.
        connect(outlineView_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
            const auto rows = outlineView_->selectionModel()->selectedRows(0);
            if (rows.isEmpty()) {
                TLogAction("Unselected");
                return;
            }
            const auto node = outlineView_->treeModel()->nodeForIndex(rows.front());
            if (node)
                TLogAction("Left panel: Selected [%u]=(%s)=\"%s\"", unsigned(node->key().value_or(0)),
                           node->indexPathString().c_str(), node->path().c_str());
        });
        outlineView_->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(outlineView_, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
            const bool developer = QGuiApplication::queryKeyboardModifiers() == Qt::AltModifier;
            // A menuAt hook replaces the tree's own storage menu when one is given.
            if (QMenu *menu = hooks_.menuAt ? hooks_.menuAt(outlineView_, pos) : rightClickMenu(pos, developer)) {
                menu->setAttribute(Qt::WA_DeleteOnClose);
                menu->popup(outlineView_->viewport()->mapToGlobal(pos));
            }
        });
        // Drags of its folders carry their keys; drops take storage objects
        // (a copy or move) and files (an upload) onto folder rows, by the
        // same rules as the storage pane. The tree's top row is the storage
        // root, where nothing can be put.
        TarvoOutlineView::DragHooks drag;
        drag.mimeDataForNodes = [this](const std::vector<TarvoTreeNodePtr> &nodes) {
            return dragAndDrop_->mimeDataForNodes(nodes);
        };
        drag.validateDrop = [this](const TarvoTreeNodePtr &item, int childIndex, const QMimeData *data,
                                   bool fromOutline) {
            const auto &dragged = TarvoWindowsCoreShared().draggedNodes();
            const bool storageDrag = TarvoDragIsLocal(fromOutline, dragged, data);
            // Drags that carry neither storage objects nor URLs are refused.
            if (!storageDrag && !data->hasUrls())
                return Qt::IgnoreAction;
            return TarvoValidateStorageDrop(item, root(), childIndex, storageDrag, dragged);
        };
        drag.acceptDrop = [this](const TarvoTreeNodePtr &item, int, const QMimeData *data, bool fromOutline,
                                 bool copyHeld) {
            const bool storageDrag = TarvoDragIsLocal(fromOutline, TarvoWindowsCoreShared().draggedNodes(), data);
            // A drop that is not on a row goes to the storage root.
            dragAndDrop_->acceptStorageDrop(item ? item : root(), storageDrag, data, copyHeld);
        };
        drag.dragEnded = [this] { dragAndDrop_->dragEnded(); };
        outlineView_->setDragHooks(std::move(drag));
        TLogDebug("Loaded");
    });
}

void FolderTreeViewController::addToSuperview(QWidget *container)
{
    TarvoFilesController::addToSuperview(container);
    // The hook runs before the first refresh.
    if (hooks_.viewAdded)
        hooks_.viewAdded();
    TLogDebug("Added to view");
    refreshView();
}

void FolderTreeViewController::controllerWillTerminate()
{
    // The destructor also calls this; removing observers that are already gone is repeated, not
    // skipped.
    for (const char *name : {TarvorefreshFolderTreeView, TarvoexpandFolderTreeItem, TarvowillRemoveObject})
        TarvoNotification::removeObserver(this, name);
    TLogDebug("Terminated");
}

void FolderTreeViewController::cleanup()
{
    TLogDebug("Clean up");
    // Clearing it makes the next refreshView expand the root again.
    currentSelection_.reset();
    if (outlineView_)
        outlineView_->treeModel()->setRoot(nullptr);
}

void FolderTreeViewController::refreshView()
{
    TARVO_ASSERT_MAIN_THREAD();
    view();
    const auto storageRoot = root();
    TarvoTreeModel *model = outlineView_->treeModel();
    // A new root replaces the model's root; the same root reloads and keeps open folders; no root
    // clears the model.
    if (storageRoot) {
        if (model->root() != storageRoot)
            model->setRoot(storageRoot);
        else
            outlineView_->reloadData();
    } else if (model->root()) {
        model->setRoot(nullptr);
    }
    // Only the first refresh with a root opens the top row; currentSelection_ then records the
    // root until cleanup.
    if (!currentSelection_ && storageRoot) {
        outlineView_->expand(model->index(0, 0));
        currentSelection_ = storageRoot;
    }
}

void FolderTreeViewController::expandNode(const TarvoTreeNodePtr &node)
{
    TARVO_ASSERT_MAIN_THREAD();
    // Non-folders and black folders are refused and logged.
    if (!node || !node->isFolder() || node->isBlackFolder()) {
        TLogError("Item is not expandable\"%s\"", node ? node->path().c_str() : "");
        return;
    }
    const QModelIndex index = outlineView_ ? outlineView_->treeModel()->indexForNode(node) : QModelIndex();
    // A node not in the model is left as it is.
    if (index.isValid())
        outlineView_->expand(index);
}

void FolderTreeViewController::selectNode(const TarvoTreeNodePtr &node)
{
    TARVO_ASSERT_MAIN_THREAD();
    // A selectLeftItem hook takes over selection entirely.
    if (hooks_.selectLeftItem) {
        hooks_.selectLeftItem(node);
        return;
    }
    if (!node || !outlineView_)
        return;
    // The folders above it open first, so that its row is shown.
    const QModelIndex index = outlineView_->treeModel()->indexForNode(node);
    if (!index.isValid())
        return;
    for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
        outlineView_->expand(up);
    const int row = outlineView_->rowForNode(node);
    // A negative row means the node is not shown, so nothing is selected.
    if (row < 0)
        return;
    TLogTest("Select row=%ld [%u]=(%s)=\"%s\"", long(row), unsigned(node->key().value_or(0)),
             node->indexPathString().c_str(), node->path().c_str());
    outlineView_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    outlineView_->setCurrentIndex(index);
}

void FolderTreeViewController::editNodeName(const TarvoTreeNodePtr &node)
{
    TARVO_ASSERT_MAIN_THREAD();
    // Only editable nodes start a name edit.
    if (!node || !node->isEditable() || !outlineView_)
        return;
    const auto object = node->coreObject();
    TLogAction("editItemName: %s", object ? object->name().c_str() : "");
    outlineView_->startEditNodeName(node);
}

void FolderTreeViewController::deleteSelectedItems()
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!outlineView_)
        return;
    const auto rows = outlineView_->selectedRowsArray();
    // No selection leaves the core's selected keys untouched.
    if (!rows)
        return;
    std::vector<TarvoObjectKey> keys;
    for (const int row : *rows)
        if (const auto node = outlineView_->nodeAtRow(row))
            if (const auto key = node->key())
                keys.push_back(*key);
    TarvoWindowsCore &core = TarvoWindowsCoreShared();
    // Selected rows without keys clear the core's selected keys and stop there.
    if (keys.empty()) {
        TLogAction("folderTreeView: deleteSelectedItems: NO");
        core.setSelectedKeys(std::nullopt);
        return;
    }
    TLogAction("folderTreeView: deleteSelectedItems: %ld", long(keys.size()));
    core.setSelectedKeys(keys);
    if (hooks_.moveToTrash)
        hooks_.moveToTrash(keys, this, true);
}

void FolderTreeViewController::textDidEndRenameEditing(const QString &name)
{
    TARVO_ASSERT_MAIN_THREAD();
    // An empty name is ignored, with no refresh.
    if (name.isEmpty() || !outlineView_)
        return;
    const auto rows = outlineView_->selectionModel()->selectedRows(0);
    const int row =
        rows.isEmpty() ? -1 : outlineView_->rowForNode(outlineView_->treeModel()->nodeForIndex(rows.front()));
    TLogAction("textDidEndRenameEditing: %ld: %s", long(row), name.toUtf8().constData());
    // Row -1 (no selection) and row 0 (the storage root) are never renamed; the refresh restores
    // the shown name.
    if (row < 1) {
        TarvoNotification::postNotification_object_key(TarvorefreshFolderTreeView, this, std::nullopt);
        return;
    }
    const auto node = outlineView_->nodeAtRow(row);
    if (!node) {
        // A row without a node reloads the tree instead of renaming.
        outlineView_->reloadData();
        return;
    }
    outlineView_->cellForNode_setEditable(node, false);
    const auto object = node->coreObject();
    const std::string text = name.toStdString();
    // Vaults, objects in an operation and unchanged names are not renamed.
    if (object && !object->isVault() && !object->isInProcess() && text != object->name()) {
        // The rename's own callbacks select the node again.
        operations().rename(node, text, callbacks_);
        return;
    }
    // Puts the old name back.
    TarvoNotification::postNotification_object_key(TarvorefreshFolderTreeView, this, std::nullopt);
}

void FolderTreeViewController::textDidEndEditingInField(const QString &text)
{
    // With a textDidEndEditing hook, the owner checks the text first and then calls back.
    if (hooks_.textDidEndEditing)
        hooks_.textDidEndEditing(text, this);
    else
        textDidEndRenameEditing(text);
}

void FolderTreeViewController::actionWillRemoveObject(const TarvoTreeNodePtr &node)
{
    TARVO_ASSERT_MAIN_THREAD();
    // Only folders are collapsed before removal; files and nodes without a shown tree are ignored.
    if (!node || node->isFile() || !outlineView_)
        return;
    const QModelIndex index = outlineView_->treeModel()->indexForNode(node);
    if (index.isValid())
        outlineView_->collapse(index);
}

void FolderTreeViewController::doSingleClick()
{
    const auto clicked = outlineView_->clickedNode();
    const int row = clicked ? outlineView_->rowForNode(clicked) : -1;
    TLogAction("doSingleClick: row=%ld col=%ld", long(row), long(0));
    // A click on no row reports Tarvounselected with no key.
    if (!clicked) {
        TarvoNotification::postNotification_object_key(Tarvounselected, this, std::nullopt);
        return;
    }
    // A further click edits the name.
    outlineView_->clickedNodeSetEditable(true);
    TarvoNotification::postNotification_object_key(TarvosingleClick, this, clicked->key());
}

void FolderTreeViewController::doDoubleClick()
{
    const auto clicked = outlineView_->clickedNode();
    const int row = clicked ? outlineView_->rowForNode(clicked) : -1;
    TLogAction("doubleClick: row=%ld col=%ld", long(row), long(0));
    if (!clicked)
        return;
    // Editing is turned off so that a double click opens the folder rather than starting a rename.
    outlineView_->clickedNodeSetEditable(false);
    TarvoNotification::postNotification_object_key(TarvodoubleClick, this, clicked->key());
}

QMenu *FolderTreeViewController::rightClickMenu(const QPoint &pos, bool developerKeys)
{
    // The tree uses the clicked-row-only rule, so a click on no row or on the storage root gives
    // no menu.
    return TarvoStorageMenuAt(outlineView_, pos, developerKeys, TarvoMenuRows::ClickedRowOnly);
}
