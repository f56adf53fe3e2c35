#include "LocalPaneController.h"

#include "TarvoCommandActions.h"
#include "TarvoCore.h"
#include "TarvoFilesViewFrame.h"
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

// A left press on the outline below its rows, where the view reports no click.
class PressOutsideRows final : public QObject {
public:
    PressOutsideRows(QTreeView *outline, std::function<void()> pressed)
        : QObject(outline), outline_(outline), pressed_(std::move(pressed))
    {
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->button() == Qt::LeftButton && !outline_->indexAt(mouse->pos()).isValid())
                pressed_();
        }
        return false;
    }

private:
    QTreeView *outline_;
    std::function<void()> pressed_;
};

constexpr const char *TarvorefreshLocalView = "TarvorefreshLocalView";
constexpr const char *TarvoreloadLocalView = "TarvoreloadLocalView";
constexpr const char *TarvolocalViewSelectItem = "TarvolocalViewSelectItem";
constexpr const char *TarvolocalViewEditItem = "TarvolocalViewEditItem";
constexpr const char *TarvosetLocalRoot = "TarvosetLocalRoot";
constexpr const char *TarvomoveLocalRootUp = "TarvomoveLocalRootUp";
constexpr const char *TarvolocalViewContextMenu = "TarvolocalViewContextMenu";
constexpr const char *TarvosingleClick = "TarvosingleClick";
constexpr const char *Tarvounselected = "Tarvounselected";
constexpr const char *kObserved[] = {TarvorefreshLocalView, TarvoreloadLocalView, TarvolocalViewSelectItem,
                                     TarvolocalViewEditItem, TarvosetLocalRoot, TarvomoveLocalRootUp,
                                     TarvolocalViewContextMenu};

QString kindWord(const TarvoFileObject &object) { return object.isFile() ? "file" : "folder"; }

// Renames without ever replacing what has the new name already.
bool renameNoReplace(const std::string &from, const std::string &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string parentPath(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

}  // namespace

// ---------------------------------------------------------------- model

TarvoFileNode *TarvoLocalTreeModel::nodeForIndex(const QModelIndex &index) const
{
    return index.isValid() ? static_cast<TarvoFileNode *>(index.internalPointer()) : nullptr;
}

QModelIndex TarvoLocalTreeModel::indexForNode(const TarvoFileNode *node) const
{
    if (!node)
        return {};
    if (node == controller_.leftRoot().get())
        return createIndex(0, 0, const_cast<TarvoFileNode *>(node));
    const int row = node->indexInParent();
    return row < 0 ? QModelIndex() : createIndex(row, 0, const_cast<TarvoFileNode *>(node));
}

QModelIndex TarvoLocalTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (row < 0 || column < 0 || column >= 3)
        return {};
    if (!parent.isValid())
        return row == 0 && controller_.leftRoot() ? createIndex(0, column, controller_.leftRoot().get()) : QModelIndex();
    TarvoFileNode *node = nodeForIndex(parent);
    if (!node || row >= int(node->childNodes().size()))
        return {};
    return createIndex(row, column, node->childNodes()[size_t(row)].get());
}

QModelIndex TarvoLocalTreeModel::parent(const QModelIndex &child) const
{
    TarvoFileNode *node = nodeForIndex(child);
    if (!node || node == controller_.leftRoot().get())
        return {};
    const auto parent = node->parentNode();
    return parent ? indexForNode(parent.get()) : QModelIndex();
}

int TarvoLocalTreeModel::rowCount(const QModelIndex &parent) const
{
    if (parent.column() > 0)
        return 0;
    if (!parent.isValid())
        return controller_.leftRoot() ? 1 : 0;
    TarvoFileNode *node = nodeForIndex(parent);
    if (!node || !node->fileObject() || node->fileObject()->isFile())
        return 0;
    if (node->childNodes().empty())
        node->addAllFileObjectSubnodes();
    return int(node->childNodes().size());
}

int TarvoLocalTreeModel::columnCount(const QModelIndex &) const { return 3; }

bool TarvoLocalTreeModel::hasChildren(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return bool(controller_.leftRoot());
    TarvoFileNode *node = nodeForIndex(parent);
    return node && node->fileObject() && !node->fileObject()->isFile();
}

QStringList TarvoLocalTreeModel::columnIdentifiers()
{
    return {QStringLiteral("name"), QStringLiteral("size"), QStringLiteral("dateM")};
}

QVariant TarvoLocalTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const char *titles[] = {"Name", "Size", "Date Modified"};
    return section >= 0 && section < 3 ? QString::fromLatin1(titles[section]) : QVariant();
}

Qt::ItemFlags TarvoLocalTreeModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags flags = QAbstractItemModel::flags(index);
    const TarvoFileNode *node = nodeForIndex(index);
    if (node)
        flags |= Qt::ItemIsDragEnabled;
    if (index.column() == 0 && node && node != controller_.leftRoot().get())
        flags |= Qt::ItemIsEditable;
    return flags;
}

bool TarvoLocalTreeModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::EditRole || index.column() != 0)
        return false;
    controller_.selectRow(controller_.rowForNode(nodeForIndex(index)));
    controller_.textDidEndRenameEditing(value.toString().trimmed());
    return false;
}

QVariant TarvoLocalTreeModel::data(const QModelIndex &index, int role) const
{
    const TarvoFileNode *node = nodeForIndex(index);
    if (!node || !node->fileObject())
        return {};
    const TarvoFileObject &object = *node->fileObject();
    const bool top = node == controller_.leftRoot().get();
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        switch (index.column()) {
        case 0:
            if (top)
                return object.path() == "/" ? QStringLiteral("/") : QStringLiteral("..");
            return QString::fromStdString(object.name());
        case 1:
            return QString::fromStdString(object.sizeStr());
        case 2:
            if (top || !object.timeModified)
                return QString();
            return QString::fromStdString(TarvoDirInfo::dateStr(*object.timeModified));
        }
    }
    if (role == Qt::DecorationRole && index.column() == 0) {
        if (top || !object.isFile())
            return halvane::gui::folderIcon();
        return halvane::gui::iconForFileName(QString::fromStdString(object.name()));
    }
    return {};
}

// ---------------------------------------------------------------- outline

TarvoLeftOutlineView::TarvoLeftOutlineView(LocalPaneController *controller, QWidget *parent)
    : QTreeView(parent), controller_(controller)
{
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
}

void TarvoLeftOutlineView::startDrag(Qt::DropActions)
{
    if (!controller_)
        return;
    QDrag *drag = controller_->makeDragForSelection();
    if (!drag)
        return;
    // The files stay where they are, whatever the target answers.
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
    if (controller_)
        controller_->dragEnded();
}

void TarvoLeftOutlineView::dragEnterEvent(QDragEnterEvent *event)
{
    // The answer may change from row to row: every drag is looked at.
    event->accept();
}

void TarvoLeftOutlineView::dragMoveEvent(QDragMoveEvent *event)
{
    const bool fromOutline = qobject_cast<TarvoOutlineView *>(event->source()) != nullptr;
    if (!controller_ || controller_->validateDrop(controller_->dropTargetAt(event->pos()), event->mimeData(),
                                                  fromOutline) == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TarvoLeftOutlineView::dropEvent(QDropEvent *event)
{
    const bool fromOutline = qobject_cast<TarvoOutlineView *>(event->source()) != nullptr;
    const bool copyHeld = event->keyboardModifiers() & Qt::ControlModifier;
    if (!controller_ ||
        !controller_->acceptDrop(controller_->dropTargetAt(event->pos()), event->mimeData(), fromOutline, copyHeld)) {
        event->ignore();
        return;
    }
    // The source is told of a copy: a move is the download's own business,
    // and nothing is removed because of the drag itself.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

// ---------------------------------------------------------------- controller

LocalPaneController::LocalPaneController(Hooks hooks, TarvoCommandOperations &operations, const std::string &home,
                                         QObject *parent)
    : QObject(parent), hooks_(std::move(hooks)), operations_(operations),
      model_(std::make_unique<TarvoLocalTreeModel>(*this)), proxy_(std::make_shared<TarvoCallbackProxy>(this)),
      dropOperations_(std::make_unique<TarvoCommandDropOperations>(operations, proxy_)),
      dragAndDrop_(std::make_unique<TarvoDragAndDropController>(*dropOperations_))
{
    dragAndDrop_->downloadDelay = hooks_.downloadDelay;
    if (!hooks_.openFile)
        hooks_.openFile = [](const QString &path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    leftRoot_ = TarvoFileNode::nodeWithFilePath(home);
    if (leftRoot_) {
        leftRoot_->addAllFileObjectSubnodes();
        leftRoot_->expanded = true;
    }
    TarvoNotification::addObserver(this, TarvorefreshLocalView, [this](const auto &) { refreshLocalView(); });
    TarvoNotification::addObserver(this, TarvoreloadLocalView, [this](const auto &) { reloadLocalView(); });
    TarvoNotification::addObserver(this, TarvolocalViewSelectItem, [this](const halvane::notify::Notification &n) {
        if (const auto row = TarvoNotification::keyForNotification(n); row && *row >= 0 && leftRoot_)
            selectRow(int(*row));
    });
    TarvoNotification::addObserver(this, TarvolocalViewEditItem, [this](const halvane::notify::Notification &n) {
        if (const auto row = TarvoNotification::keyForNotification(n); row && leftRoot_)
            editRow(int(*row));
    });
    TarvoNotification::addObserver(this, TarvosetLocalRoot, [this](const halvane::notify::Notification &n) {
        const auto url = n.value<std::string>("url");
        setLocalRoot(url ? std::optional<QString>(QString::fromStdString(*url)) : std::nullopt, !n.userInfo.empty());
    });
    TarvoNotification::addObserver(this, TarvomoveLocalRootUp, [this](const auto &) { moveLocalRootUp(); });
    TarvoNotification::addObserver(this, TarvolocalViewContextMenu, [this](const halvane::notify::Notification &n) {
        const auto title = n.value<std::string>("title");
        if (n.object && title && !title->empty())
            localViewContextMenu(QString::fromStdString(*title));
    });
}

LocalPaneController::~LocalPaneController()
{
    proxy_->detach();
    for (const char *name : kObserved)
        TarvoNotification::removeObserver(this, name);
    if (outline_ && !outline_->parent())
        delete outline_.data();
}

QWidget *LocalPaneController::view()
{
    if (outline_)
        return outline_;
    outline_ = new TarvoLeftOutlineView(this);
    outline_->setObjectName(QStringLiteral("localOutlineView"));
    outline_->setModel(model_.get());
    outline_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    outline_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    // The columns take the widths of the storage pane's columns of the same
    // name: a pane narrower than them scrolls rather than cutting names short.
    outline_->header()->setStretchLastSection(false);
    TarvoSetColumnsWidth(outline_, TarvoLocalTreeModel::columnIdentifiers());
    outline_->setMinimumWidth(320);
    outline_->setContextMenuPolicy(Qt::CustomContextMenu);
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
    connect(outline_, &QTreeView::doubleClicked, this, [this](const QModelIndex &index) {
        doDoubleClick(rowForNode(model_->nodeForIndex(index)));
    });
    connect(outline_, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        const int clicked = rowForNode(model_->nodeForIndex(outline_->indexAt(pos)));
        std::vector<int> rows = selectedRows();
        if (clicked >= 0 && std::find(rows.begin(), rows.end(), clicked) == rows.end()) {
            selectRow(clicked);
            rows = {clicked};
        }
        if (rows.empty())
            return;
        TarvoCore::sharedInstance().setSelectedKeys(std::vector<TarvoObjectKey>(rows.begin(), rows.end()));
        if (QMenu *menu = rightClickMenu()) {
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(outline_->viewport()->mapToGlobal(pos));
        }
    });
    applyExpansion();
    TLogNotice("Loaded");
    return outline_;
}

void LocalPaneController::fillVisible(const TarvoFileNode::Ptr &node, std::vector<TarvoFileNode::Ptr> &out) const
{
    out.push_back(node);
    if (!node->expanded)
        return;
    for (const auto &child : node->childNodes())
        fillVisible(child, out);
}

std::vector<TarvoFileNode::Ptr> LocalPaneController::visibleNodes() const
{
    std::vector<TarvoFileNode::Ptr> out;
    if (leftRoot_)
        fillVisible(leftRoot_, out);
    return out;
}

TarvoFileNode::Ptr LocalPaneController::nodeAtRow(int row) const
{
    const auto nodes = visibleNodes();
    return row >= 0 && row < int(nodes.size()) ? nodes[size_t(row)] : nullptr;
}

int LocalPaneController::rowForNode(const TarvoFileNode *node) const
{
    if (!node)
        return -1;
    const auto nodes = visibleNodes();
    for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].get() == node)
            return int(i);
    return -1;
}

void LocalPaneController::applyExpansion()
{
    if (!outline_)
        return;
    for (const auto &node : visibleNodes())
        if (node->expanded)
            outline_->expand(model_->indexForNode(node.get()));
}

void LocalPaneController::refreshView()
{
    if (!leftRoot_ || isReloading_)
        return;
    // A reload asked for while one runs is dropped.
    isReloading_ = true;
    const int selected = selectedRow_;
    model_->reset();
    applyExpansion();
    isReloading_ = false;
    if (selected >= 0 && outline_)
        if (const auto node = nodeAtRow(selected))
            outline_->setCurrentIndex(model_->indexForNode(node.get()));
}

void LocalPaneController::setLocalRoot(const std::optional<QString> &path, bool hasUserInfo)
{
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
    if (!info.isDir()) {
        hooks_.openFile(info.absoluteFilePath());
        return;
    }
    TLogAction("setLocalRoot: %s", path->toUtf8().constData());
    const std::string target = QDir::cleanPath(*path).toStdString();
    if (leftRoot_ && leftRoot_->fileObject()->path() == target) {
        refreshView();
        return;
    }
    if (auto node = TarvoFileNode::nodeWithFilePath(target)) {
        node->addAllFileObjectSubnodes();
        node->expanded = true;
        leftRoot_ = node;
        selectedRow_ = -1;
        TarvoNotification::postNotification_object_key(TarvoreloadLocalView, this, std::nullopt);
    }
}

void LocalPaneController::moveLocalRootUp()
{
    TLogAction("moveLocalRootUp");
    if (!leftRoot_)
        return;
    const std::string path = leftRoot_->fileObject()->path();
    if (path == "/") {
        refreshView();
        return;
    }
    if (auto node = TarvoFileNode::nodeWithFilePath(parentPath(path))) {
        node->addAllFileObjectSubnodes();
        node->expanded = true;
        leftRoot_ = node;
        selectedRow_ = -1;
        TarvoNotification::postNotification_object_key(TarvoreloadLocalView, this, std::nullopt);
    }
}

void LocalPaneController::doSingleClick(int row)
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

void LocalPaneController::doDoubleClick(int row)
{
    TLogAction("doubleClick: row=%ld col=%ld", long(row), 0L);
    if (row == 0) {
        moveLocalRootUp();
    } else if (const auto node = nodeAtRow(row)) {
        setLocalRoot(QString::fromStdString(node->fileObject()->path()));
    }
}

void LocalPaneController::reloadLocalView()
{
    if (!leftRoot_)
        return;
    leftRoot_->addAllFileObjectSubnodes();
    leftRoot_->expanded = true;
    refreshView();
}

void LocalPaneController::refreshLocalView()
{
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
    prune(leftRoot_);
    check(leftRoot_);
    refreshView();
}

void LocalPaneController::expandLocal(const TarvoFileNode::Ptr &given)
{
    const auto node = given ? given : leftRoot_;
    if (!node)
        return;
    if (node->fileObject()->isFile()) {
        TLogError("Item is not expandable\"%s\"", node->fileObject()->path().c_str());
        return;
    }
    if (node->childNodes().empty())
        node->addAllFileObjectSubnodes();
    for (auto n = node; n; n = n->parentNode())
        n->expanded = true;
    if (outline_)
        outline_->expand(model_->indexForNode(node.get()));
}

void LocalPaneController::collapseLocal(const TarvoFileNode::Ptr &node)
{
    if (!node)
        return;
    node->expanded = false;
    if (outline_)
        outline_->collapse(model_->indexForNode(node.get()));
}

void LocalPaneController::selectRow(int row)
{
    const auto node = nodeAtRow(row);
    if (!node)
        return;
    TLogTest("Select row=%ld =\"%s\"", long(row), node->fileObject()->path().c_str());
    selectedRow_ = row;
    if (outline_) {
        outline_->selectionModel()->clearSelection();
        const QModelIndex index = model_->indexForNode(node.get());
        outline_->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        outline_->setCurrentIndex(index);
    }
}

bool LocalPaneController::editRow(int row)
{
    const auto node = nodeAtRow(row);
    if (!node || row == 0)
        return false;
    TLogAction("editItemName: %s", node->fileObject()->path().c_str());
    editingRow_ = row;
    if (outline_)
        outline_->edit(model_->indexForNode(node.get()));
    return true;
}

std::vector<int> LocalPaneController::selectedRows() const
{
    std::vector<int> rows;
    if (outline_ && outline_->selectionModel()) {
        for (const QModelIndex &index : outline_->selectionModel()->selectedRows())
            rows.push_back(rowForNode(model_->nodeForIndex(index)));
        std::sort(rows.begin(), rows.end());
        rows.erase(std::remove(rows.begin(), rows.end(), -1), rows.end());
        if (!rows.empty())
            return rows;
    }
    if (selectedRow_ >= 0)
        rows.push_back(selectedRow_);
    return rows;
}

void LocalPaneController::textDidEndRenameEditing(const QString &name)
{
    if (name.isEmpty())
        return;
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
        if (!renameNoReplace(from, parentPath(from) + "/" + newName))
            TLogWarn("Unable to rename \"%s\" to \"%s\"", from.c_str(), newName.c_str());
    TarvoNotification::postNotification_object_key(TarvorefreshLocalView, this, std::nullopt);
    if (parent)
        if (const auto renamed = parent->findNodeWithName(newName)) {
            const int newRow = rowForNode(renamed.get());
            later(0, [this, newRow] {
                TarvoNotification::postNotification_object_key(TarvolocalViewSelectItem, this, newRow);
            });
        }
}

void LocalPaneController::later(int ms, std::function<void()> fn)
{
    if (ms <= 0)
        halvane::dispatch::async(halvane::dispatch::mainQueue(), std::move(fn));
    else
        QTimer::singleShot(ms, this, std::move(fn));
}

void LocalPaneController::critical(const QString &message)
{
    TLogWarn("%s", message.toUtf8().constData());
    const QString informative = QStringLiteral("Please check permitions");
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

// ---------------------------------------------------------------- commands

std::vector<int> LocalPaneController::selectedKeyRows() const
{
    std::vector<int> rows;
    if (const auto keys = TarvoCore::sharedInstance().selectedKeys())
        for (const auto key : *keys)
            rows.push_back(int(key));
    return rows;
}

QMenu *LocalPaneController::rightClickMenu()
{
    const auto rows = selectedKeyRows();
    if (rows.empty())
        return nullptr;
    const bool one = rows.size() == 1;
    const int tag = one ? rows.front() : 0;
    auto *menu = new QMenu(QStringLiteral("Right context menu"), outline_);
    const auto item = [this, menu](const QString &title, int itemTag, bool active, QMenu *into) {
        QAction *action = into->addAction(title);
        action->setData(itemTag);
        action->setEnabled(active);
        if (active)
            connect(action, &QAction::triggered, this, [this, title] {
                halvane::notify::UserInfo info;
                info["row"] = int64_t(0);
                info["title"] = title.toStdString();
                halvane::notify::Center::defaultCenter().post(TarvolocalViewContextMenu, outline_ ? static_cast<const void *>(outline_.data()) : static_cast<const void *>(this),
                                                              std::move(info));
            });
        (void)menu;
        return action;
    };
    item(QStringLiteral("Copy"), tag, true, menu);
    if (one && !TarvoCore::sharedInstance().draggedNodes().empty()) {
        QMenu *paste = menu->addMenu(QStringLiteral("Paste ..."));
        paste->setObjectName(QStringLiteral("Paste context menu"));
        item(QStringLiteral("Paste copy of items"), tag, true, paste);
        item(QStringLiteral("Move items"), tag, true, paste);
    } else {
        item(QStringLiteral("Paste ..."), 0, false, menu);
    }
    menu->addSeparator();
    if (one) {
        item(QStringLiteral("Rename"), tag, true, menu);
        item(QStringLiteral("Create folder"), tag, true, menu);
        menu->addSeparator();
    }
    const bool deleteActive = !(one && rows.front() == 0);
    item(QStringLiteral("Delete"), deleteActive && one ? tag : 0, deleteActive, menu);
    return menu;
}

void LocalPaneController::localViewContextMenu(const QString &title)
{
    const auto rows = selectedKeyRows();
    if (rows.empty())
        return;
    const int row = rows.front();
    TLogAction("Selected menu \"%s\" on row %ld", title.toUtf8().constData(), long(row));
    if (row < 0)
        return;
    if (title == QLatin1String("Rename"))
        localViewContextMenuRename();
    else if (title == QLatin1String("Create folder"))
        localViewContextMenuNewFolder();
    else if (title == QLatin1String("Delete"))
        localViewContextMenuTrashAlert();
    else if (title == QLatin1String("Copy"))
        localViewContextMenuCopy();
    else if (title == QLatin1String("Paste copy of items"))
        localViewContextMenuPaste(false);
    else if (title == QLatin1String("Move items"))
        localViewContextMenuPaste(true);
}

void LocalPaneController::localViewContextMenuRename()
{
    const auto rows = selectedKeyRows();
    if (rows.empty() || !nodeAtRow(rows.front()))
        return;
    const int row = rows.front();
    later(0, [this, row] {
        TarvoNotification::postNotification_object_key(TarvolocalViewSelectItem, this, row);
        TarvoNotification::postNotification_object_key(TarvolocalViewEditItem, this, row);
    });
}

void LocalPaneController::localViewContextMenuNewFolder()
{
    const auto rows = selectedKeyRows();
    if (rows.empty())
        return;
    auto folder = nodeAtRow(rows.front());
    if (!folder || !folder->fileObject())
        return;
    if (folder->fileObject()->isFile())
        folder = folder->parentNode();
    if (!folder)
        return;
    TLogAction("Create new subfolder for \"%s\"", folder->fileObject()->path().c_str());
    expandLocal(folder);
    if (const auto name = folder->fileObject()->newFolderName()) {
        const std::string path = folder->fileObject()->path() + "/" + *name;
        std::error_code error;
        std::filesystem::create_directories(path, error);
        if (error) {
            critical(QStringLiteral("Unable to create folder: \"%1\"").arg(QString::fromStdString(path)));
        } else {
            TLogMsg("Created folder: %s", path.c_str());
            TarvoNotification::postNotification_object_key(TarvorefreshLocalView, this, std::nullopt);
            if (const auto created = folder->findNodeWithName(*name)) {
                const int row = rowForNode(created.get());
                later(0, [this, row] {
                    TarvoNotification::postNotification_object_key(TarvolocalViewSelectItem, this, row);
                    TarvoNotification::postNotification_object_key(TarvolocalViewEditItem, this, row);
                });
            }
        }
    }
    TarvoNotification::postNotification_object_key(TarvorefreshLocalView, this, std::nullopt);
}

void LocalPaneController::updateSelectedRowsArray()
{
    std::vector<TarvoObjectKey> kept;
    for (const int row : selectedKeyRows())
        if (row > 0)
            kept.push_back(TarvoObjectKey(row));
    TarvoCore::sharedInstance().setSelectedKeys(kept);
}

void LocalPaneController::localViewContextMenuTrashAlert()
{
    updateSelectedRowsArray();
    const auto rows = selectedKeyRows();
    if (rows.empty())
        return;
    TLogAction("trash: %ld objects", long(rows.size()));
    auto alert = std::make_shared<halvane::gui::Alert>();
    alert->setStyle(halvane::gui::Alert::Style::Warning);
    alert->addButtonWithTitle(QStringLiteral("Cancel"));
    alert->addButtonWithTitle(QStringLiteral("Move to trash"));
    if (rows.size() == 1) {
        const auto node = nodeAtRow(rows.front());
        if (!node)
            return;
        const TarvoFileObject &object = *node->fileObject();
        alert->addButtonWithTitle(QStringLiteral("Delete this %1").arg(kindWord(object)));
        alert->setMessageText(QStringLiteral("Delete/Move to trash?"));
        alert->setInformativeText(QStringLiteral("%1 \"%2\"").arg(kindWord(object), QString::fromStdString(object.path())));
    } else {
        alert->addButtonWithTitle(QStringLiteral("Delete all %1 objects").arg(rows.size()));
        alert->setMessageText(QStringLiteral("Delete/Move to trash %1 objects?").arg(rows.size()));
        QStringList lines;
        for (const int row : rows) {
            if (const auto node = nodeAtRow(row))
                lines << QString::fromStdString(node->fileObject()->path());
            if (lines.size() == 10) {
                lines << QStringLiteral("............................");
                break;
            }
        }
        alert->setInformativeText(lines.join('\n'));
    }
    alert_ = alert;
    alert->beginSheetModalForWindow(hooks_.mainWindow ? hooks_.mainWindow() : nullptr,
                                    [this, alert](int answer, const std::any &) { trashAlertDidEnd(answer); });
}

void LocalPaneController::trashAlertDidEnd(int answer)
{
    if (answer == halvane::gui::kAlertFirstButtonReturn) {
        TLogAction("trashAlert:Cancel");
    } else if (answer == halvane::gui::kAlertSecondButtonReturn) {
        TLogAction("trashAlert:trash");
        localViewContextMenuTrash(true);
    } else {
        TLogAction("trashAlert:delete");
        localViewContextMenuTrash(false);
    }
}

void LocalPaneController::localViewContextMenuTrash(bool toTrash)
{
    // Taken before anything changes: the refresh after each item renumbers rows.
    std::vector<std::shared_ptr<TarvoFileObject>> objects;
    for (const int row : selectedKeyRows()) {
        const auto node = nodeAtRow(row);
        if (!node || !node->fileObject())
            break;
        objects.push_back(node->fileObject());
    }
    for (const auto &object : objects) {
        const QString path = QString::fromStdString(object->path());
        if (toTrash) {
            // Into the desktop's trash (files and info records under the
            // user's data folder), so the file manager can put it back.
            // The home trash lives in the data folder, which a fresh account may lack.
            QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
            if (QFile::moveToTrash(path)) {
                TLogMsg("Trashed: %s", object->path().c_str());
                TarvoNotification::postNotification_object_key(TarvorefreshLocalView, this, std::nullopt);
            } else {
                critical(QStringLiteral("Unable to trash item: \"%1\"").arg(path));
            }
        } else {
            std::error_code error;
            std::filesystem::remove_all(object->path(), error);
            if (!error)
                TLogMsg("Deleted: %s", object->path().c_str());
            else
                critical(QStringLiteral("Unable to delete item: \"%1\"").arg(path));
        }
    }
    TarvoNotification::postNotification_object_key(TarvorefreshLocalView, this, std::nullopt);
}

void LocalPaneController::deleteSelectedItems()
{
    const auto rows = selectedRows();
    if (rows.empty()) {
        TLogTest("localFiles: deleteSelectedItems: NO");
        TarvoCore::sharedInstance().setSelectedKeys(std::nullopt);
        return;
    }
    TLogTest("localFiles: deleteSelectedItems: %ld", long(rows.size()));
    TarvoCore::sharedInstance().setSelectedKeys(std::vector<TarvoObjectKey>(rows.begin(), rows.end()));
    localViewContextMenuTrashAlert();
}

void LocalPaneController::localViewContextMenuCopy()
{
    halvane::gui::Pasteboard::general().clearContents();
    TarvoCore::sharedInstance().draggedNodes().clear();
    updateSelectedRowsArray();
    const auto rows = selectedKeyRows();
    if (rows.empty())
        return;
    QStringList paths;
    for (const int row : rows)
        if (const auto node = nodeAtRow(row))
            paths << QString::fromStdString(node->fileObject()->path());
    if (paths.size() == 1)
        TLogAction("Copy to pasteboard: %s", paths.front().toUtf8().constData());
    else
        TLogAction("Copy to pasteboard: %ld objects", long(paths.size()));
    halvane::gui::Pasteboard::general().writeFilePaths(paths);
}

void LocalPaneController::localViewContextMenuPaste(bool move)
{
    halvane::gui::Pasteboard::general().clearContents();
    TarvoCore &core = TarvoCore::sharedInstance();
    if (core.draggedNodes().empty())
        return;
    const auto rows = selectedKeyRows();
    if (rows.empty())
        return;
    auto folder = nodeAtRow(rows.front());
    if (!folder || !folder->fileObject())
        return;
    if (folder->fileObject()->isFile())
        folder = folder->parentNode();
    if (!folder)
        return;
    expandLocal(folder);
    TarvoNotification::postNotification_object_key(TarvorefreshLocalView, this, std::nullopt);
    TLogTest("Paste to: %s", folder->fileObject()->path().c_str());
    const auto targets = TarvoPrepareDownloadTargets(folder->fileObject()->path(), core.draggedNodes(), true);
    core.draggedNodes().clear();
    if (targets.keys.empty())
        return;
    operations_.readContent(targets.folders, -1, false, false, std::string(TarvoexpandItem),
                            [this, keys = targets.keys, move] {
                                later(hooks_.downloadDelay, [this, keys, move] { operations_.download(keys, proxy_, move); });
                            });
}

// ---------------------------------------------------------------- drag and drop

TarvoFileNode::Ptr LocalPaneController::dropTargetAt(const QPoint &pos) const
{
    if (!outline_)
        return leftRoot_;
    const QModelIndex index = outline_->indexAt(pos);
    if (!index.isValid())
        return leftRoot_;
    return nodeAtRow(rowForNode(model_->nodeForIndex(index.siblingAtColumn(0))));
}

Qt::DropAction LocalPaneController::validateDrop(const TarvoFileNode::Ptr &target, const QMimeData *data,
                                                 bool fromOutline) const
{
    if (!target || !target->fileObject() || !data)
        return Qt::IgnoreAction;
    // Files from this pane or from the file manager are refused here: the
    // pane only takes storage objects to download.
    const bool storageDrag = TarvoDragIsLocal(fromOutline, TarvoCore::sharedInstance().draggedNodes(), data);
    return TarvoValidateLocalDrop(target->fileObject()->isFile(), storageDrag);
}

bool LocalPaneController::acceptDrop(const TarvoFileNode::Ptr &target, const QMimeData *data, bool fromOutline,
                                     bool copyHeld)
{
    if (validateDrop(target, data, fromOutline) == Qt::IgnoreAction) {
        TLogAction("Drop refused: %s", target && target->fileObject() ? target->fileObject()->path().c_str() : "");
        return false;
    }
    dragAndDrop_->acceptLocalDrop(target->fileObject()->path(), copyHeld);
    return true;
}

QModelIndexList LocalPaneController::selectedFileRows() const
{
    QModelIndexList out;
    if (!outline_ || !outline_->selectionModel())
        return out;
    std::vector<std::pair<int, QModelIndex>> selected;
    for (const QModelIndex &index : outline_->selectionModel()->selectedRows())
        if (const auto *node = model_->nodeForIndex(index); node && node->fileObject())
            selected.emplace_back(rowForNode(node), index);
    std::sort(selected.begin(), selected.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    for (const auto &entry : selected)
        out << entry.second;
    return out;
}

QDrag *LocalPaneController::makeDragForSelection()
{
    auto data = dragDataForSelection();
    if (!data)
        return nullptr;
    return TarvoMakeRowsDrag(outline_, std::move(data), selectedFileRows());
}

std::unique_ptr<QMimeData> LocalPaneController::dragDataForSelection()
{
    QStringList paths;
    for (const QModelIndex &index : selectedFileRows())
        paths << QString::fromStdString(model_->nodeForIndex(index)->fileObject()->path());
    if (paths.isEmpty())
        return nullptr;
    return dragAndDrop_->mimeDataForFiles(paths);
}

void LocalPaneController::dragEnded() { dragAndDrop_->dragEnded(); }
