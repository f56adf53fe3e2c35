/*
 * Drives the storage pane: it builds an outline with a footer label and a busy bar, wires the tree
 * model's icons, sort code, name editor, status-column delegate and drag hooks, and keeps the rows
 * in step with the core's right root. Changes reach the pane in two ways: notifications registered
 * only while the pane sits in a superview, and the operation callbacks that PaneSender forwards
 * through a QPointer. Refresh requests are merged by setNeedsRefresh into one single-shot timer.
 * refreshView then resets or reloads the model, expands the root, restarts the interval clock and
 * asks for a footer update. Renames, deletes and clicks end in core operations, files-view hooks
 * or further notifications, never in direct model edits.
 */
#include "RightOutlineViewController.h"
#include "TarvoWindowsCore.h"
#include "TarvoMainThread.h"

#include "ProgressIndicatorCellView.h"
#include "TarvoCore.h"
#include "TarvoFilesViewFrame.h"
#include "TarvoFooter.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "TarvoTreeModel.h"

#include "platform/guikit/file_icons.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_set>

namespace {

// observe(false) unregisters exactly these names. A notification added in observe(true) but
// missing here stays registered after the pane leaves its superview or is destroyed.
const char *const kRightOutlineNotifications[] = {TarvowillRemoveObject,
                                                  TarvorefreshFileView,
                                                  TarvoexpandRightItem,
                                                  TarvoselectRightItem,
                                                  TarvorefreshViewFooter,
                                                  TarvoStartFooterProgressIndicator,
                                                  TarvoStopFooterProgressIndicator};

// Every core access in this file goes through this accessor.
TarvoWindowsCore &core() { return TarvoWindowsCoreShared(); }

TarvoTreeNodePtr nodeForNotification(const halvane::notify::Notification &n)
{
    // A notification without a key yields a null node. expandNode and selectNode return early on
    // null without reloading.
    const auto key = TarvoNotification::keyForNotification(n);
    return key ? TarvoTreeNode::objectForKey(TarvoObjectKey(*key)) : nullptr;
}

// The operations call back while the pane lives; afterwards they find no one.
class PaneSender : public TarvoCoreOperationsCallBacks {
public:
    // The QPointer becomes null once the controller is destroyed, which is what each forwarding
    // method below checks.
    explicit PaneSender(RightOutlineViewController *pane) : pane_(pane) {}
    void selectNode(const TarvoTreeNodePtr &node) override
    {
        if (pane_)
            pane_->selectNode(node);
    }
    void editNodeName(const TarvoTreeNodePtr &node) override
    {
        if (pane_)
            pane_->editNodeName(node);
    }
    void deleteSelectedItems() override
    {
        if (pane_)
            pane_->deleteSelectedItems();
    }
    void reloadNode(const TarvoTreeNodePtr &node) override
    {
        if (pane_)
            pane_->reloadNode(node);
    }
    void expandNode(const TarvoTreeNodePtr &node) override
    {
        if (pane_)
            pane_->expandNode(node);
    }

private:
    QPointer<RightOutlineViewController> pane_;
};

// The name cells' editor: its text at the end of an edit goes to the files
// view's end-of-edit rule, never straight into the model.
class RightNameDelegate : public QStyledItemDelegate {
public:
    // ended receives the editor's final text. With an empty function, setModelData does nothing at
    // all.
    RightNameDelegate(std::function<void(const QString &)> ended, QObject *parent)
        : QStyledItemDelegate(parent), ended_(std::move(ended))
    {}
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
        // The base class may return null. Only a real editor gets the object name.
        if (editor)
            editor->setObjectName(QStringLiteral("TarvoRightNameTextField"));
        return editor;
    }
    // The pane redraws its rows while a name is edited (a transfer's
    // progress, another operation's end): the editor keeps what is typed.
    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        // The flag lives on the editor widget itself, so each new editor starts unfilled and
        // copies the model's text exactly once.
        if (editor->property(kFilled).toBool())
            return;
        QStyledItemDelegate::setEditorData(editor, index);
        editor->setProperty(kFilled, true);
    }
    void setModelData(QWidget *editor, QAbstractItemModel *, const QModelIndex &) const override
    {
        // The model and index are ignored. Only a QLineEdit's text is reported, and with any other
        // editor the edit is dropped.
        if (auto *field = qobject_cast<QLineEdit *>(editor); field && ended_)
            ended_(field->text());
    }

private:
    // Name of the dynamic property used as the filled flag.
    static constexpr const char *kFilled = "tarvoEditorFilled";
    std::function<void(const QString &)> ended_;
};

}  // namespace

// ---- outline -----------------------------------------------------------------------------------

TarvoRightOutlineView::TarvoRightOutlineView(QWidget *parent) : TarvoOutlineView(parent) {}

void TarvoRightOutlineView::reloadData()
{
    // Guards against re-entry: a reloadData reached while the model's reload is still running
    // returns at once. awakeFromNib resets the flag through setIsReloading(false).
    if (isReloading_)
        return;
    isReloading_ = true;
    // The model moves its rows in step with the tree: open folders, the
    // selection and a name being edited stay as they are.
    treeModel()->reload();
    isReloading_ = false;
}

// ---- controller --------------------------------------------------------------------------------

RightOutlineViewController::RightOutlineViewController(FilesViewController *owner, Hooks hooks,
                                                       TarvoCommandOperations *operations)
    : TarvoFilesController(owner), hooks_(std::move(hooks)), sender_(std::make_shared<PaneSender>(this)),
      operations_(operations ? operations : &TarvoCommandOperations::standard())
{
    // The drag controller reads operations_ through this lambda on every use, so a later
    // setOperations also changes the drags' operations. It shares sender_ with the rename calls.
    dragAndDrop_ = std::make_unique<TarvoDragAndDropController>(
        [this]() -> TarvoCommandOperations & { return *operations_; }, sender_);
    // Starting the clock here gives the first setNeedsRefresh a baseline. If 30 ms have passed
    // with refreshInterval 100, the first refresh waits 70 ms.
    sinceRefresh_.start();
}

// Unregistering here stops the notification lambdas from running with this pointing at a destroyed
// controller.
RightOutlineViewController::~RightOutlineViewController() { observe(false); }

void RightOutlineViewController::setOperations(TarvoCommandOperations *operations)
{
    // A null argument restores the standard operations, so operations_ is never null.
    operations_ = operations ? operations : &TarvoCommandOperations::standard();
}

TarvoRightOutlineView *RightOutlineViewController::outlineView()
{
    view();
    // outlineView_ is assigned only in loadView; until that has run, this returns null.
    return outlineView_;
}

// The outline takes all spare height (stretch 1). Below it, one row holds the stretching footer
// label and a progress bar at most 40 px wide.
QWidget *RightOutlineViewController::loadView()
{
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("RightOutlineViewController"));
    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    outlineView_ = new TarvoRightOutlineView(view);
    outlineView_->setObjectName(QStringLiteral("storageOutlineView"));
    layout->addWidget(outlineView_, 1);
    auto *footerRow = new QHBoxLayout;
    footer_ = new QLabel(view);
    footer_->setObjectName(QStringLiteral("footerTextField"));
    footerRow->addWidget(footer_, 1);
    indicator_ = new QProgressBar(view);
    indicator_->setObjectName(QStringLiteral("authProgressIndicator"));
    indicator_->setMaximumWidth(40);
    indicator_->setTextVisible(false);
    footerRow->addWidget(indicator_);
    layout->addLayout(footerRow);
    // Runs last because the set-up dereferences outlineView_ and reads indicator_, both assigned
    // just above.
    awakeFromNib();
    return view;
}

void RightOutlineViewController::awakeFromNib()
{
    setUpOnce([this] {
        outlineView_->initWithViewController(
            this, [this](TarvoOutlineView *v) { doSingleClick(v); }, [this](TarvoOutlineView *v) { doDoubleClick(v); });
        outlineView_->setIsReloading(false);
        TarvoTreeModel *model = outlineView_->treeModel();
        // The model starts with sortingView_, TarvoSortByName at first. This matches the ascending
        // indicator placed on column 0 below.
        model->setSortCode(sortingView_);
        // Without an icon hook, every row gets an empty icon. Otherwise the checks go in order:
        // the model's root first (storage icon when it has a parent, network icon when not), then
        // vaults, then folders, and last the file's name.
        model->setIconProvider([this](const TarvoTreeNode &node) -> QIcon {
            if (!hooks_.icon)
                return {};
            if (outlineView_->treeModel()->root().get() == &node)
                return hooks_.icon(node.parentNode() ? "rootStorageIcon" : "rootNetworkIcon");
            if (node.isVault())
                return hooks_.icon("vaultStorageIcon");
            if (node.isFolder())
                return hooks_.icon(node.isBlackFolder() ? "blackFolderIcon" : "genericFolderIcon");
            const auto object = node.coreObject();
            // A node without a core object is looked up by an empty name.
            return halvane::gui::iconForFileName(object ? QString::fromStdString(object->name()) : QString());
        });
        const QStringList columns = TarvoTreeModel::columnIdentifiers();
        outlineView_->header()->setStretchLastSection(false);
        outlineView_->header()->setSectionsClickable(true);
        outlineView_->header()->setSortIndicatorShown(true);
        outlineView_->header()->setSortIndicator(0, Qt::AscendingOrder);
        TarvoSetColumnsWidth(outlineView_, columns);
        // columns is captured by value. A section past its end maps to an empty identifier through
        // value(), which changes no sort code.
        connect(outlineView_->header(), &QHeaderView::sectionClicked, this,
                [this, columns](int section) { outlineView_didClickTableColumn(columns.value(section)); });
        // The footer describes the row the user has just chosen, by a click
        // or by the keyboard.
        connect(outlineView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                [this] { refreshViewFooter(); });
        connect(outlineView_->selectionModel(), &QItemSelectionModel::currentChanged, this,
                [this] { refreshViewFooter(); });
        // The status delegate gets each row's object from makeForObject and its icons from the
        // hook, or empty icons without one.
        auto *statusCell = new ProgressIndicatorCellDelegate(
            [this](const QModelIndex &index) { return makeForObject(outlineView_->treeModel()->nodeForIndex(index)); },
            [this](const std::string &name) { return hooks_.icon ? hooks_.icon(name) : QIcon(); }, outlineView_);
        outlineView_->setItemDelegateForColumn(int(columns.indexOf(QStringLiteral("status"))), statusCell);
        // A status button click becomes a TarvorightmostButtonClick notification carrying the
        // row's key and the button title.
        connect(statusCell, &ProgressIndicatorCellDelegate::buttonClicked, this,
                [this](TarvoObjectKey key, const QString &title) { statusLittleHiddenButtonClick(key, title); });
        outlineView_->setItemDelegateForColumn(0,
                                               new RightNameDelegate(
                                                   [this](const QString &text) {
                                                       // The files view judges the text first.
                                                       if (hooks_.textDidEndEditing)
                                                           hooks_.textDidEndEditing(text);
                                                       else
                                                           textDidEndRenameEditing(text.toStdString());
                                                   },
                                                   outlineView_));
        TarvoOutlineView::DragHooks drag;
        drag.mimeDataForNodes = [this](const std::vector<TarvoTreeNodePtr> &nodes) {
            return dragAndDrop_->mimeDataForNodes(nodes);
        };
        drag.validateDrop = [this](const TarvoTreeNodePtr &item, int childIndex, const QMimeData *data,
                                   bool fromOutline) {
            // A drag counts as local (storage) when TarvoDragIsLocal says so. Any other drag is
            // considered only if it carries URLs; everything else is refused before validation.
            const bool storageDrag = TarvoDragIsLocal(fromOutline, core().draggedNodes(), data);
            if (!storageDrag && !data->hasUrls())
                return Qt::IgnoreAction;
            return TarvoValidateStorageDrop(item, root(), childIndex, storageDrag, core().draggedNodes());
        };
        drag.acceptDrop = [this](const TarvoTreeNodePtr &item, int, const QMimeData *data, bool fromOutline,
                                 bool copyHeld) {
            const bool storageDrag = TarvoDragIsLocal(fromOutline, core().draggedNodes(), data);
            // A drop on empty space (no item) goes into the pane's root.
            dragAndDrop_->acceptStorageDrop(item ? item : root(), storageDrag, data, copyHeld);
        };
        drag.dragEnded = [this] { dragAndDrop_->dragEnded(); };
        outlineView_->setDragHooks(std::move(drag));
        if (indicator_) {
            // Range 0..1 is the idle state; startFooterProgressIndicator switches to 0..0 for the
            // busy bar.
            indicator_->setRange(0, 1);
            indicator_->hide();
        }
        TLogNotice("Loaded");
    });
}

void RightOutlineViewController::observe(bool on)
{
    // Repeated calls with the same value do nothing, so addToSuperview and the destructor can both
    // call it freely.
    if (on == observing_)
        return;
    observing_ = on;
    if (!on) {
        for (const char *name : kRightOutlineNotifications)
            TarvoNotification::removeObserver(this, name);
        return;
    }
    using halvane::notify::Notification;
    TarvoNotification::addObserver(this, TarvowillRemoveObject, [this](const Notification &n) {
        // The key may be absent; actionWillRemoveObject returns at once in that case.
        actionWillRemoveObject(TarvoNotification::keyForNotification(n));
    });
    // These requests are merged and delayed by setNeedsRefresh, not run on the spot.
    TarvoNotification::addObserver(this, TarvorefreshFileView, [this](const Notification &) { setNeedsRefresh(); });
    TarvoNotification::addObserver(this, TarvoexpandRightItem,
                                   [this](const Notification &n) { expandNode(nodeForNotification(n)); });
    TarvoNotification::addObserver(this, TarvoselectRightItem, [this](const Notification &n) {
        // The window is raised first, then the row is selected.
        if (hooks_.bringToFront)
            hooks_.bringToFront();
        selectNode(nodeForNotification(n));
    });
    TarvoNotification::addObserver(this, TarvorefreshViewFooter, [this](const Notification &) { refreshViewFooter(); });
    TarvoNotification::addObserver(this, TarvoStartFooterProgressIndicator,
                                   [this](const Notification &) { startFooterProgressIndicator(); });
    TarvoNotification::addObserver(this, TarvoStopFooterProgressIndicator,
                                   [this](const Notification &) { stopFooterProgressIndicator(); });
}

void RightOutlineViewController::addToSuperview(QWidget *container)
{
    // Observing starts before the base class adds the view. Removal undoes the steps in reverse
    // order.
    observe(true);
    TarvoFilesController::addToSuperview(container);
    TLogNotice("Added to view");
}

void RightOutlineViewController::removeFromSuperview(QWidget *container)
{
    observe(false);
    TarvoFilesController::removeFromSuperview(container);
    TLogDebug("Removed from view");
}

void RightOutlineViewController::controllerWillTerminate() { TLogNotice("Terminated"); }

void RightOutlineViewController::cleanup() { TLogDebug("Clean up"); }

// The core's right root. The model takes a new root only in refreshView.
TarvoTreeNodePtr RightOutlineViewController::root() { return core().rightRoot(); }

void RightOutlineViewController::reloadData() { outlineView()->reloadData(); }

void RightOutlineViewController::refreshView()
{
    TARVO_ASSERT_MAIN_THREAD();
    TarvoRightOutlineView *outline = outlineView();
    TarvoTreeModel *model = outline->treeModel();
    const TarvoTreeNodePtr paneRoot = root();
    // The trash view is decided before the rows are made, so that one reset
    // shows the rows with their final names.
    const auto trash = core().currentVaultTrashNode();
    // Example: a root of trash/a, with hidden items off, gives true; turning hidden items on makes
    // it false whatever the root.
    trashView_ = trash && !TarvoTreeNode::showHiddenItems() && paneRoot &&
        (paneRoot == trash || paneRoot->isDescendantOf(trash));
    // A new root: flag first, then the root, in one reset. The same root with a changed flag: only
    // the flag is set. Otherwise a plain reload, which keeps open folders and the selection.
    if (model->root() != paneRoot) {
        model->setTrashView(trashView_);
        model->setRoot(paneRoot);
    } else if (model->trashView() != trashView_) {
        model->setTrashView(trashView_);
    } else {
        outline->reloadData();
    }
    // After a reset the root comes back collapsed; expanding it shows its children.
    if (paneRoot && !isNodeExpanded(paneRoot))
        outline->expand(model->indexForNode(paneRoot));
    // refreshCount() exposes this counter; sinceRefresh_ is the clock setNeedsRefresh measures its
    // wait against.
    ++refreshCount_;
    sinceRefresh_.restart();
    // The footer is updated by notification, so it reaches this pane only while it observes.
    TarvoNotification::postNotification_object_key(TarvorefreshViewFooter, this, std::nullopt);
    if (hooks_.saveCurrentViewState)
        hooks_.saveCurrentViewState();
}

void RightOutlineViewController::setNeedsRefresh()
{
    TARVO_ASSERT_MAIN_THREAD();
    if (refreshPending_)
        return;
    refreshPending_ = true;
    // Example: with refreshInterval 100, a request 40 ms after the last refresh waits 60 ms; one
    // after 250 ms waits 0 and runs on the next event-loop pass.
    const qint64 wait = std::max<qint64>(0, refreshInterval - sinceRefresh_.elapsed());
    // With this as the context object, Qt drops the timer if the controller is destroyed first.
    QTimer::singleShot(int(wait), this, [this] {
        // Cleared before refreshView, so a request made during that refresh schedules a new one
        // instead of being lost.
        refreshPending_ = false;
        TLogTest("refreshRightView");
        refreshView();
    });
}

bool RightOutlineViewController::isNodeEditable(const TarvoTreeNodePtr &node) const
{
    // Null nodes and the pane's root are never editable.
    return node && node->isEditable() && node != core().rightRoot();
}

bool RightOutlineViewController::isNodeExpanded(const TarvoTreeNodePtr &node) const
{
    if (!node || !outlineView_)
        return false;
    const QModelIndex index = outlineView_->treeModel()->indexForNode(node);
    // A node with no row in the model gives an invalid index, and so false.
    return index.isValid() && outlineView_->isExpanded(index);
}

void RightOutlineViewController::startFooterProgressIndicator()
{
    if (!indicator_)
        return;
    indicator_->setRange(0, 0);  // a busy bar
    indicator_->show();
}

void RightOutlineViewController::stopFooterProgressIndicator()
{
    if (!indicator_)
        return;
    // Leaving range 0..0 ends the busy animation.
    indicator_->setRange(0, 1);
    indicator_->hide();
}

int RightOutlineViewController::selectedRow() const
{
    if (!outlineView_ || !outlineView_->selectionModel())
        return -1;
    // With no outline, no selection model or no selected rows, the result is -1.
    const QModelIndexList rows = outlineView_->selectionModel()->selectedRows(0);
    if (rows.isEmpty())
        return -1;
    QModelIndex chosen = rows.front();
    // The current row, when it is selected, is the one being edited.
    const QModelIndex current = outlineView_->currentIndex().siblingAtColumn(0);
    if (current.isValid() && rows.contains(current))
        chosen = current;
    // The index is converted to an outline row through its node; this is the row numbering that
    // nodeAtRow expects.
    return outlineView_->rowForNode(outlineView_->treeModel()->nodeForIndex(chosen));
}

void RightOutlineViewController::textDidEndRenameEditing(const std::string &newName)
{
    TARVO_ASSERT_MAIN_THREAD();
    // An empty name leaves the editor's result unused and starts nothing.
    if (newName.empty())
        return;
    const int row = selectedRow();
    TLogAction("textDidEndRenameEditing: %d: %s", row, newName.c_str());
    // No selection (-1) or row 0 is only refreshed. doSingleClick marks rows as editable only from
    // 1 on.
    if (row < 1) {
        TarvoNotification::postNotification_object_key(TarvorefreshFileView, this, std::nullopt);
        return;
    }
    const TarvoTreeNodePtr node = outlineView_->nodeAtRow(row);
    if (!node) {
        // The row no longer has a node, so the rows are rebuilt.
        reloadData();
        return;
    }
    outlineView_->cellForNode_setEditable(node, false);
    const auto object = node->coreObject();
    // A rename starts only for a node with an object that is not a vault, is not in process and
    // whose name really changes. sender_ lets the operation call back. In every other case the
    // refresh below puts the old name back on screen.
    if (object && !node->isVault() && !node->isInProcess() && object->name() != newName) {
        operations_->rename(node, newName, sender_);
        return;
    }
    TarvoNotification::postNotification_object_key(TarvorefreshFileView, this, std::nullopt);
}

void RightOutlineViewController::statusLittleHiddenButtonClick(TarvoObjectKey key, const QString &title)
{
    TLogAction("statusLittleHiddenButtonClick:[%u]:%s", key, title.toUtf8().constData());
    halvane::notify::UserInfo info;
    // The key is widened to int64_t for the user info.
    info["key"] = int64_t(key);
    info["title"] = title.toStdString();
    halvane::notify::Center::defaultCenter().post(TarvorightmostButtonClick, this, std::move(info));
}

void RightOutlineViewController::selectNode(const TarvoTreeNodePtr &node)
{
    TARVO_ASSERT_MAIN_THREAD();
    // The operations call back right after they changed the tree, before
    // its refresh: the rows follow the tree first.
    if (node)
        reloadData();
    if (!node || outlineView()->rowForNode(node) < 0)
        return;
    const QModelIndex index = outlineView_->treeModel()->indexForNode(node);
    outlineView_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // NoUpdate moves the current index without touching the selection just made, so selectedRow
    // then picks this row.
    outlineView_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
}

void RightOutlineViewController::editNodeName(const TarvoTreeNodePtr &node)
{
    TARVO_ASSERT_MAIN_THREAD();
    // A null, uneditable or root node is ignored. The reload gives a freshly made node its row
    // before editing starts.
    if (!isNodeEditable(node))
        return;
    reloadData();
    TLogAction("editItemName: %s", node->coreObject() ? node->coreObject()->name().c_str() : "");
    outlineView()->startEditNodeName(node);
}

void RightOutlineViewController::deleteSelectedItems()
{
    TARVO_ASSERT_MAIN_THREAD();
    const auto rows = outlineView()->selectedRowsArray();
    // With no rows array, nothing happens and the core's selected keys stay as they were.
    if (!rows)
        return;
    std::vector<TarvoObjectKey> keys;
    for (const int row : *rows)
        if (const auto node = outlineView_->nodeAtRow(row); node && node->key())
            keys.push_back(*node->key());
    if (keys.empty()) {
        TLogTest("rightView: deleteSelectedItems: NO");
        // Nothing deletable was selected, so the core's selected keys are cleared and the hook is
        // not called.
        core().setSelectedKeys(std::nullopt);
        return;
    }
    TLogTest("rightView: deleteSelectedItems: %zu", keys.size());
    // The core's selected keys are set before the hook runs.
    core().setSelectedKeys(keys);
    if (hooks_.moveToTrash)
        hooks_.moveToTrash(keys);
}

void RightOutlineViewController::reloadNode(const TarvoTreeNodePtr &node)
{
    TARVO_ASSERT_MAIN_THREAD();
    // Only a node that currently has a row causes a reload; others are not shown anyway.
    if (node && outlineView()->rowForNode(node) >= 0)
        reloadData();
}

void RightOutlineViewController::expandNode(const TarvoTreeNodePtr &node)
{
    TARVO_ASSERT_MAIN_THREAD();
    // The reload lets a node made just before the callback get its row.
    if (node)
        reloadData();
    if (!node || outlineView()->rowForNode(node) < 0)
        return;
    // Only folders, vaults and roots expand; any other node is logged and left as it is.
    if (!node->isFolder() && !node->isVault() && !node->isRoot()) {
        TLogError("Item is not expandable \"%s\"", node->path().c_str());
        return;
    }
    outlineView_->expand(outlineView_->treeModel()->indexForNode(node));
}

void RightOutlineViewController::outlineView_didClickTableColumn(const QString &identifier)
{
    TLogAction("click on column: %s", identifier.toUtf8().constData());
    int section = -1;
    // Clicking the current sort column negates the code (reverses the order). Clicking another
    // column sets that column's positive code. Example: at TarvoSortByName, name gives
    // -TarvoSortByName, and a second click gives TarvoSortByName again. "date" and "dateM" share
    // one code, and status leaves the code unchanged.
    if (identifier == QLatin1String("name"))
        sortingView_ = sortingView_ == TarvoSortByName ? -TarvoSortByName : TarvoSortByName;
    else if (identifier == QLatin1String("dateM") || identifier == QLatin1String("date"))
        sortingView_ = sortingView_ == TarvoSortByTimeModified ? -TarvoSortByTimeModified : TarvoSortByTimeModified;
    else if (identifier == QLatin1String("size"))
        sortingView_ = sortingView_ == TarvoSortBySize ? -TarvoSortBySize : TarvoSortBySize;
    section = int(TarvoTreeModel::columnIdentifiers().indexOf(identifier));
    if (outlineView_) {
        outlineView_->treeModel()->setSortCode(sortingView_);
        // Status has no indicator. For the others, a positive code shows ascending and a negative
        // code descending.
        if (section >= 0 && identifier != QLatin1String("status"))
            outlineView_->header()->setSortIndicator(section,
                                                     sortingView_ > 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
    }
    // The rows are re-sorted by the merged refresh rather than at once.
    TarvoNotification::postNotification_object_key(TarvorefreshFileView, this, std::nullopt);
}

void RightOutlineViewController::doSingleClick(TarvoOutlineView *view)
{
    const TarvoTreeNodePtr node = view->clickedNode();
    const int row = node ? view->rowForNode(node) : -1;
    TLogAction("doSingleClick: row=%d col=%d", row, view->currentIndex().column());
    // A click outside any row posts Tarvounselected with no key.
    if (!node) {
        TarvoNotification::postNotification_object_key(Tarvounselected, this, std::nullopt);
        return;
    }
    // In the trash view a name is never made editable. Elsewhere rows from 1 on become editable,
    // and row 0 is left as it was.
    if (trashView_)
        view->clickedNodeSetEditable(false);
    else if (row >= 1)
        view->clickedNodeSetEditable(true);
    TarvoNotification::postNotification_object_key(TarvosingleClick, this, node->key());
}

void RightOutlineViewController::doDoubleClick(TarvoOutlineView *view)
{
    const TarvoTreeNodePtr node = view->clickedNode();
    TLogAction("doubleClick: row=%d col=%d", node ? view->rowForNode(node) : -1, view->currentIndex().column());
    if (!node)
        return;
    // A double click always ends in-place editing first.
    view->clickedNodeSetEditable(false);
    // Any row but the root posts its own key. On the root, its parent's key is posted, going one
    // level up; a root without a parent is only logged.
    if (node != root()) {
        TarvoNotification::postNotification_object_key(TarvodoubleClick, this, node->key());
        return;
    }
    if (const auto parent = node->parentNode()) {
        TarvoNotification::postNotification_object_key(TarvodoubleClick, this, parent->key());
        return;
    }
    TLogTest("Double click on /");
}

void RightOutlineViewController::actionWillRemoveObject(std::optional<int64_t> key)
{
    TARVO_ASSERT_MAIN_THREAD();
    const TarvoTreeNodePtr paneRoot = root();
    if (!paneRoot || !key)
        return;
    const auto removed = TarvoTreeNode::objectForKey(TarvoObjectKey(*key));
    if (!removed)
        return;
    // Example: the pane's root is /a/b and /a is being removed, so the pane is asked to move to
    // /a's parent. A removed node with no parent posts no key.
    if (paneRoot == removed || paneRoot->isDescendantOf(removed)) {
        const auto parent = removed->parentNode();
        TarvoNotification::postNotification_object_key(TarvosetRightPanelRoot, this,
                                                       parent ? parent->key() : std::nullopt);
    }
    // The removed node's row is collapsed if it is shown, whether or not the root moved.
    if (outlineView_)
        if (const QModelIndex index = outlineView_->treeModel()->indexForNode(removed); index.isValid())
            outlineView_->collapse(index);
}

void RightOutlineViewController::refreshViewFooter()
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!footer_)
        return;
    const TarvoTreeNodePtr paneRoot = root();
    // Without a root, the footer shows the connection state: Authentication when connected,
    // otherwise the connecting text.
    if (!paneRoot) {
        footer_->setText(operations_->isConnected() ? QStringLiteral("Authentication")
                                                    : QStringLiteral("Connecting to Tarvo server ..."));
        return;
    }
    const int row = selectedRow();
    const TarvoTreeNodePtr node = row >= 0 ? outlineView_->nodeAtRow(row) : nullptr;
    // The selected row's node is described, or the pane's root when no row is selected or the row
    // has no node.
    footer_->setText(QString::fromStdString(TarvoFooterNodeText(node ? node : paneRoot)));
}
