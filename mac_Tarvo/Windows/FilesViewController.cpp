#include "FilesViewController.h"

#include "AppDelegate.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "TarvoOutlineView.h"
#include "TarvoTreeModel.h"
#include "TarvoWindowsCore.h"

#include "platform/guikit/file_icons.h"

#include <QHeaderView>
#include <QLabel>
#include <QToolBar>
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
}

FilesViewController::~FilesViewController()
{
    TarvoNotification::removeObserver(this, TarvoreloadFileView);
    TarvoNotification::removeObserver(this, TarvostatusMessage);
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
    outlineView_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    outlineView_->header()->setStretchLastSection(false);
    outlineView_->header()->resizeSection(1, 170);
    layout->addWidget(outlineView_, 1);
    statusLine_ = new QLabel(view);
    statusLine_->setObjectName(QStringLiteral("statusLine"));
    layout->addWidget(statusLine_);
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
