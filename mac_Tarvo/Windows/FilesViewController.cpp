#include "FilesViewController.h"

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
#include <QVBoxLayout>

FilesViewController::FilesViewController(AppDelegate &delegate, TarvoWindowsCore &core)
    : delegate_(delegate), core_(core)
{
    TarvoNotification::addObserver(this, TarvoreloadFileView, [this](const halvane::notify::Notification &n) {
        reloadFileView(TarvoNotification::keyForNotification(n));
    });
    TarvoNotification::addObserver(this, TarvostatusMessage, [this](const halvane::notify::Notification &n) {
        const auto *message = static_cast<const TarvoColorString *>(n.object);
        setStatus(message ? QString::fromStdString(message->string) : QString());
    });
    TarvoNotification::addObserver(this, TarvorefreshFileView, [this](const halvane::notify::Notification &) {
        if (trashButton_)
            trashButton_->refresh();
        if (outlineView_)
            outlineView_->viewport()->update();
    });
    // A root and a selection asked for elsewhere (a folder clicked in the
    // folder tree, an item located from the history window).
    TarvoNotification::addObserver(this, TarvosetRightPanelRoot, [this](const halvane::notify::Notification &n) {
        if (const auto key = TarvoNotification::keyForNotification(n))
            reloadFileView(*key);
    });
    TarvoNotification::addObserver(this, TarvoselectRightItem, [this](const halvane::notify::Notification &n) {
        delegate_.bringToFront();
        const auto key = TarvoNotification::keyForNotification(n);
        selectRightNode(key ? TarvoTreeNode::objectForKey(TarvoObjectKey(*key)) : nullptr);
    });
}

void FilesViewController::selectRightNode(const TarvoTreeNodePtr &node)
{
    if (!node || !outlineView_ || outlineView_->rowForNode(node) < 0)
        return;
    const QModelIndex index = outlineView_->treeModel()->indexForNode(node);
    outlineView_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    outlineView_->setCurrentIndex(index);
    outlineView_->scrollTo(index);
}

FilesViewController::~FilesViewController()
{
    TarvoNotification::removeObserver(this, TarvoreloadFileView);
    TarvoNotification::removeObserver(this, TarvostatusMessage);
    TarvoNotification::removeObserver(this, TarvorefreshFileView);
    TarvoNotification::removeObserver(this, TarvosetRightPanelRoot);
    TarvoNotification::removeObserver(this, TarvoselectRightItem);
}

QWidget *FilesViewController::loadView()
{
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("FilesViewController"));
    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(4, 4, 4, 4);
    outlineView_ = new TarvoOutlineView(view);
    outlineView_->setObjectName(QStringLiteral("storageOutlineView"));
    outlineView_->initWithViewController(this, {}, {});
    outlineView_->treeModel()->setIconProvider([this](const TarvoTreeNode &node) -> QIcon {
        if (node.isRoot())
            return delegate_.icon("rootNetworkIcon");
        if (node.isVault())
            return delegate_.icon("vaultStorageIcon");
        if (node.isFolder())
            return node.isBlackFolder() ? delegate_.icon("blackFolderIcon") : delegate_.icon("genericFolderIcon");
        const auto object = node.coreObject();
        return halvane::gui::iconForFileName(object ? QString::fromStdString(object->name()) : QString());
    });
    outlineView_->header()->setStretchLastSection(false);
    const QStringList columns = TarvoTreeModel::columnIdentifiers();
    TarvoSetColumnsWidth(outlineView_, columns);
    auto *statusCell = new ProgressIndicatorCellDelegate(
        [this](const QModelIndex &index) { return makeForObject(outlineView_->treeModel()->nodeForIndex(index)); },
        [this](const std::string &name) { return delegate_.icon(name); }, outlineView_);
    outlineView_->setItemDelegateForColumn(int(columns.indexOf(QStringLiteral("status"))), statusCell);
    connect(statusCell, &ProgressIndicatorCellDelegate::buttonClicked, this, [this](TarvoObjectKey key, const QString &) {
        TarvoNotification::postNotification_object_key(TarvorightmostButtonClick, this, int64_t(key));
    });
    outlineView_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(outlineView_, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        const bool developer = QGuiApplication::queryKeyboardModifiers() == Qt::AltModifier;
        if (QMenu *menu = storageMenuAt(pos, developer)) {
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(outlineView_->viewport()->mapToGlobal(pos));
        }
    });
    layout->addWidget(outlineView_, 1);

    auto *footer = new QHBoxLayout;
    statusLine_ = new QLabel(view);
    statusLine_->setObjectName(QStringLiteral("statusLine"));
    footer->addWidget(statusLine_, 1);
    trashProgress_ = new QProgressBar(view);
    trashProgress_->setObjectName(QStringLiteral("trashProgressIndicator"));
    trashProgress_->setMaximumWidth(40);
    trashProgress_->setTextVisible(false);
    trashProgress_->hide();
    footer->addWidget(trashProgress_);
    trashButton_ = new TarvoTrashButton(view);
    trashButton_->setObjectName(QStringLiteral("trashButton"));
    footer->addWidget(trashButton_);
    layout->addLayout(footer);

    TarvoTrashButton::Hooks hooks;
    hooks.storageRoot = [this] { return core_.tarvoRoot(); };
    hooks.trashNode = [] { return TarvoCore::sharedInstance().currentVaultTrashNode(); };
    hooks.paneRoot = [this] { return outlineView_->treeModel()->root(); };
    hooks.draggedKeys = [] { return TarvoCore::sharedInstance().draggedNodes(); };
    hooks.icon = [this](const std::string &name) { return delegate_.icon(name); };
    hooks.menuAction = [this](const QString &title) {
        if (title == QLatin1String("Open Trash"))
            if (auto trash = TarvoCore::sharedInstance().currentVaultTrashNode())
                reloadFileView(int64_t(trash->representedKey()));
    };
    trashButton_->setViewController(std::move(hooks), trashProgress_);
    return view;
}

void FilesViewController::setStatus(const QString &text)
{
    if (statusLine_)
        statusLine_->setText(text);
}

void FilesViewController::addToSuperview(QWidget *container)
{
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
    delegate_.saveCurrentViewState();
    TarvoViewController::removeFromSuperview(container);
}

void FilesViewController::controllerWillTerminate()
{
    TarvoNotification::removeObserver(this, TarvoreloadFileView);
    TarvoNotification::removeObserver(this, TarvostatusMessage);
    TarvoNotification::removeObserver(this, TarvorefreshFileView);
    TarvoNotification::removeObserver(this, TarvosetRightPanelRoot);
    TarvoNotification::removeObserver(this, TarvoselectRightItem);
}

void FilesViewController::reloadFileView(std::optional<int64_t> key)
{
    view();
    TarvoTreeNodePtr root = core_.tarvoRoot();
    if (key && *key != 0)
        if (auto node = TarvoTreeNode::objectForKey(TarvoObjectKey(*key)))
            root = node;
    TLogDebug("reloadFileView");
    outlineView_->treeModel()->setRoot(root);
    outlineView_->expand(outlineView_->treeModel()->index(0, 0));
    TarvoCore::sharedInstance().setRightRoot(root);
    if (trashButton_)
        trashButton_->refresh();
    delegate_.changeView_andRun(TarvoViewFiles, {});
}

void FilesViewController::activateView()
{
    if (outlineView_)
        outlineView_->setFocus();
}

void FilesViewController::cleanup()
{
    if (outlineView_)
        outlineView_->treeModel()->setRoot(nullptr);
}

void FilesViewController::textDidEndEditing(const QString &text, const std::function<void(const std::string &)> &rename)
{
    const auto result = TarvoEndNameEdit(text.toStdString(), TarvoCore::sharedInstance().trimFilename());
    switch (result.outcome) {
    case TarvoNameEditOutcome::Refresh:
        TarvoNotification::postNotification_object_key(TarvorefreshTarvoViews, this, std::nullopt);
        return;
    case TarvoNameEditOutcome::IllegalCharacter: {
        TLogWarn("%s", TarvoIllegalNameMessage);
        nameAlert_ = std::make_shared<halvane::gui::Alert>();
        nameAlert_->setStyle(halvane::gui::Alert::Style::Critical);
        nameAlert_->setMessageText(QString::fromUtf8(TarvoIllegalNameMessage));
        nameAlert_->setInformativeText(QString::fromUtf8(TarvoIllegalNameInformative));
        nameAlert_->beginSheetModalForWindow(nullptr, [this](int, const std::any &) {
            TarvoNotification::postNotification_object_key(TarvorefreshTarvoViews, this, std::nullopt);
        });
        return;
    }
    case TarvoNameEditOutcome::Rename:
        if (rename)
            rename(result.name);
        return;
    }
}

QMenu *FilesViewController::storageMenuAt(const QPoint &pos, bool developerKeys)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    core.setSelectedKeys(std::nullopt);
    if (!outlineView_)
        return nullptr;
    const QModelIndex index = outlineView_->indexAt(pos);
    const auto *model = outlineView_->treeModel();
    const int clicked = index.isValid() ? outlineView_->rowForNode(model->nodeForIndex(index.siblingAtColumn(0))) : -1;
    if (clicked >= 0)
        outlineView_->cellForNode_setEditable(outlineView_->nodeAtRow(clicked), false);
    TLogAction("rightClick: row=%d col=%d", clicked, index.isValid() ? index.column() : -1);
    const auto eligible = [](const TarvoTreeNodePtr &node) { return node && !node->isInProcess() && !node->isRoot(); };
    std::vector<int> rows = outlineView_->selectedRowsArray().value_or(std::vector<int>{});
    if (std::find(rows.begin(), rows.end(), clicked) == rows.end()) {
        // A click below the last row or on the top row acts on the pane's root.
        const auto item = clicked > 0 ? outlineView_->nodeAtRow(clicked) : outlineView_->nodeAtRow(0);
        if (!item)
            return nullptr;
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
        if (!node || !node->key())
            continue;
        keys.push_back(*node->key());
        in.objects.push_back(TarvoMenuObject::forNode(node));
    }
    if (keys.empty())
        return nullptr;
    core.setSelectedKeys(keys);
    in.row = clicked;
    const TarvoConfig &config = TarvoConfig::sharedInstance();
    in.findAllowed = config.intForKey("enableMetaDataQuery") != 0 && config.intForKey("automaticMetaDataQuery") == 0;
    in.moveToTrashOnDelete = config.intForKey("moveToTrashOnDelete") != 0;
    in.hasTrashFolderName = core.trashFolderName().has_value();
    in.pasteAvailable = halvane::gui::Pasteboard::general().hasType(halvane::gui::kPasteboardTypeFileURL) ||
                        !core.draggedNodes().empty();
    in.processesRunning = TarvoDispatch::numProcesses() != 0;
    in.developerKeys = developerKeys;
    const int64_t tag = keys.size() == 1 ? int64_t(keys.front()) : -1;
    return TarvoStorageMenuBuild(
        TarvoStorageMenuItems(in),
        [this, tag](const std::string &title) {
            QAction item(QString::fromStdString(title));
            item.setData(qlonglong(tag));
            outlineView_->menuAction(&item);
        },
        outlineView_);
}
