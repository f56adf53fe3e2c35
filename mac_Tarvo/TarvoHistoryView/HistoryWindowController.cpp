#include "HistoryWindowController.h"
#include "TarvoFilesViewFrame.h"

#include "HistoryDateDrawer.h"
#include "HistoryFilterDrawer.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoLog.h"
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

using namespace halvane::history;
// The model's record, not the bridge's entry of the same name.
using HRecord = halvane::history::TarvoHistoryRecord;

namespace {

constexpr const char *TarvohistoryContextMenu = "TarvohistoryContextMenu";
constexpr const char *TarvorefreshHistory = "TarvorefreshHistory";
constexpr const char *TarvoHistoryInProcess = "TarvoHistoryInProcess";
constexpr float kDrawerMinWidth = 80.0f;
constexpr float kDrawerCloseWidth = 85.0f;

TarvoCore &core()
{
    return TarvoCore::sharedInstance();
}

// A window whose closing the controller hears of.
class HistoryMainWindow : public QMainWindow {
public:
    std::function<void()> willClose;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        QMainWindow::closeEvent(event);
        if (willClose)
            willClose();
    }
};

QString text(const std::optional<std::string> &value)
{
    return value ? QString::fromStdString(*value) : QString();
}

}  // namespace

std::optional<TarvoHistoryObjectInfo> TarvoHistoryObjectInfoForKey(TarvoObjectKey key)
{
    const auto node = TarvoTreeNode::objectForKey(key);
    const auto object = node ? node->coreObject() : nullptr;
    if (!object)
        return std::nullopt;
    TarvoHistoryObjectInfo info;
    info.type = object->type();
    info.path = node->path();
    info.name = object->name();
    return info;
}

// ---- the model --------------------------------------------------------------

const QStringList &HistoryTreeModel::columnIdentifiers()
{
    static const QStringList ids{QStringLiteral("index"),  QStringLiteral("dateC"),  QStringLiteral("operation"),
                                 QStringLiteral("size"),   QStringLiteral("source"), QStringLiteral("destination")};
    return ids;
}

HistoryTreeModel::HistoryTreeModel(QObject *parent) : QAbstractItemModel(parent)
{
    titles_ = QStringList{QStringLiteral("#"),    QStringLiteral("Date"),        QStringLiteral("Operation"),
               QStringLiteral("Size"), QStringLiteral("Source Path"), QStringLiteral("Destination Path")};
}

void HistoryTreeModel::setCollection(const HistoryCollection *collection)
{
    collection_ = collection;
    reloadData();
}

const std::vector<TarvoHistoryNodePtr> *HistoryTreeModel::rows() const
{
    return rows_.empty() ? nullptr : &rows_;
}

void HistoryTreeModel::indexRows()
{
    position_.clear();
    const auto *top = rows();
    if (!top)
        return;
    std::function<void(const std::vector<TarvoHistoryNodePtr> &)> place =
        [&](const std::vector<TarvoHistoryNodePtr> &nodes) {
            const int n = int(nodes.size());
            for (int i = 0; i < n; ++i) {
                position_[nodes[size_t(i)].get()] = n - 1 - i;
                if (!nodes[size_t(i)]->childNodes().empty())
                    place(nodes[size_t(i)]->childNodes());
            }
        };
    place(*top);
}

void HistoryTreeModel::reloadData()
{
    beginResetModel();
    // The model holds the rows it shows until its next reset, so a view
    // never meets a row the collection has already dropped.
    rows_.clear();
    if (collection_ && collection_->collection)
        rows_ = *collection_->collection;
    indexRows();
    endResetModel();
}

TarvoHistoryNodePtr HistoryTreeModel::nodeForIndex(const QModelIndex &index) const
{
    if (!index.isValid() || index.model() != this)
        return nullptr;
    auto *raw = static_cast<TarvoHistoryNode *>(index.internalPointer());
    return raw && position_.count(raw) ? raw->shared_from_this() : nullptr;
}

QModelIndex HistoryTreeModel::indexForNode(const TarvoHistoryNode *node, int column) const
{
    const auto at = node ? position_.find(node) : position_.end();
    if (at == position_.end())
        return {};
    return createIndex(at->second, column, const_cast<TarvoHistoryNode *>(node));
}

QModelIndex HistoryTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (row < 0 || column < 0 || column >= columnCount())
        return {};
    const std::vector<TarvoHistoryNodePtr> *siblings = nullptr;
    if (!parent.isValid()) {
        siblings = rows();
    } else {
        const auto node = nodeForIndex(parent);
        siblings = node ? &node->childNodes() : nullptr;
    }
    if (!siblings || size_t(row) >= siblings->size())
        return {};
    // Reverse order: the newest comes first.
    return createIndex(row, column, (*siblings)[siblings->size() - 1 - size_t(row)].get());
}

QModelIndex HistoryTreeModel::parent(const QModelIndex &child) const
{
    const auto node = nodeForIndex(child);
    const auto up = node ? node->parentNode() : nullptr;
    return up ? indexForNode(up.get()) : QModelIndex();
}

int HistoryTreeModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid()) {
        const auto *top = rows();
        return top ? int(top->size()) : 0;
    }
    if (parent.column() != 0)
        return 0;
    const auto node = nodeForIndex(parent);
    return node ? int(node->childNodes().size()) : 0;
}

bool HistoryTreeModel::hasChildren(const QModelIndex &parent) const
{
    return rowCount(parent) > 0;
}

int HistoryTreeModel::columnCount(const QModelIndex &) const
{
    return int(columnIdentifiers().size());
}

QVariant HistoryTreeModel::data(const QModelIndex &index, int role) const
{
    const auto node = nodeForIndex(index);
    if (!node || !collection_)
        return {};
    const TarvoHistoryRowContext context = collection_->rowContext();
    const HRecord *record = node->historyRecord(context);
    const bool login = record && record->op == kOpLogin;
    if (role == Qt::SizeHintRole)
        return QSize(-1, login ? 14 : 18);
    if (role == Qt::FontRole && login) {
        QFont font = QApplication::font();
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() * 0.9);
        return font;
    }
    if (role == Qt::BackgroundRole && login)
        return QApplication::palette().alternateBase();
    if (role != Qt::DisplayRole)
        return {};
    const QString column = columnIdentifiers().value(index.column());
    if (column == QLatin1String("index"))
        return record ? QString::number(record->index) : QString();
    if (column == QLatin1String("dateC"))
        return text(node->historyDateStr(context));
    if (column == QLatin1String("operation"))
        return text(node->historyOperationStr(context));
    if (column == QLatin1String("size"))
        return text(node->historySizeStr(context));
    if (column == QLatin1String("source"))
        return text(node->historySourcePath(context));
    if (column == QLatin1String("destination"))
        return text(node->historyDestinationPath(context));
    return {};
}

QVariant HistoryTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return titles_.value(section);
}

bool HistoryTreeModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant &value, int role)
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= titles_.size())
        return false;
    titles_[section] = value.toString();
    emit headerDataChanged(orientation, section, section);
    return true;
}

// ---- the outline ------------------------------------------------------------

HistoryOutlineView::HistoryOutlineView(QWidget *parent) : QTreeView(parent)
{
    setModel(new HistoryTreeModel(this));
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAlternatingRowColors(true);
}

HistoryTreeModel *HistoryOutlineView::historyModel() const
{
    return qobject_cast<HistoryTreeModel *>(model());
}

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
    const QModelIndex target = index.sibling(index.row(), 0);
    int row = 0;
    for (QModelIndex at = model()->index(0, 0); at.isValid(); at = indexBelow(at), ++row)
        if (at == target)
            return row;
    return -1;
}

QModelIndex HistoryOutlineView::indexForRow(int row) const
{
    if (row < 0)
        return {};
    QModelIndex at = model()->index(0, 0);
    for (int r = 0; at.isValid() && r < row; ++r)
        at = indexBelow(at);
    return at;
}

QMenu *HistoryOutlineView::menuForEvent(const QPoint &pos, bool developerKeys)
{
    core().setSelectedKeys(std::nullopt);
    if (!viewController_)
        return nullptr;
    const QModelIndex clicked = indexAt(pos);
    const int row = rowForIndex(clicked);
    TLogAction("rightClick: row=%ld", long(row));
    HistoryCollection *collection = viewController_->historyCollection();
    const auto isRecordRow = [&](const QModelIndex &index) {
        const auto node = historyModel()->nodeForIndex(index);
        return node && collection && node->isTarvoHistoryRecord() && node->historyRecord(collection->rowContext());
    };
    std::vector<int> list;
    for (const QModelIndex &index : selectionModel()->selectedRows(0))
        if (isRecordRow(index))
            list.push_back(rowForIndex(index));
    std::sort(list.begin(), list.end());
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
    core().setSelectedKeys(std::vector<TarvoObjectKey>(list.begin(), list.end()));
    if (!collection)
        return nullptr;

    auto *menu = new QMenu(QStringLiteral("History context menu"), this);
    auto item = [&](const QString &title, int tag) {
        QAction *action = menu->addAction(title);
        connect(action, &QAction::triggered, this, [this, title, tag] { historyMenuAction(title, tag); });
    };
    if (list.size() == 1) {
        item(QStringLiteral("Locate item in Tarvo Safe Storage"), list.front());
        menu->addSeparator();
    }
    item(QStringLiteral("Refresh content"), 0);
    if (developerKeys) {
        item(QStringLiteral("Reload content"), 0);
        item(QStringLiteral("Developer test"), 0);
    }
    menu->addSeparator();
    if (!collection->planeView) {
        item(QStringLiteral("Expand All"), 0);
        item(QStringLiteral("Collapse All"), 0);
    }
    item(QStringLiteral("Select All"), 0);
    menu->addSeparator();
    item(QStringLiteral("Copy as Text"), 0);
    if (developerKeys)
        item(QStringLiteral("Copy as Records"), 0);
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
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(event->globalPos());
    }
}

// ---- the window controller --------------------------------------------------

HistoryWindowController::HistoryWindowController(HistoryCollection::Reader reader, int32_t historyDepthMonths,
                                                 Clock clock, QObject *parent)
    : QObject(parent), clock_(clock)
{
    historyCollection_ = std::make_unique<HistoryCollection>(
        std::move(reader), [](TarvoObjectKey key) { return TarvoHistoryObjectInfoForKey(key); }, historyDepthMonths,
        std::move(clock));
    inProcess_ = true;
    rightDrawerSize = 187.0f;
    leftDrawerSize = 170.0f;
    loaded_ = opened_ = false;
}

HistoryWindowController::~HistoryWindowController()
{
    unregisterObservers();
    delete window_.data();
}

TarvoDate HistoryWindowController::now() const
{
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

QMainWindow *HistoryWindowController::window()
{
    if (!window_)
        windowDidLoad();
    return window_;
}

void HistoryWindowController::windowDidLoad()
{
    auto *window = new HistoryMainWindow;
    window->setObjectName(QStringLiteral("HistoryWindowController"));
    window->setWindowTitle(QStringLiteral("Vault History"));
    window->resize(900, 520);
    window->willClose = [this] { windowWillClose(); };
    window_ = window;

    auto *central = new QWidget(window);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(4, 4, 4, 4);
    outlineView_ = new HistoryOutlineView(central);
    outlineView_->setObjectName(QStringLiteral("historyOutlineView"));
    layout->addWidget(outlineView_, 1);
    auto *footer = new QHBoxLayout;
    QStyle *style = QApplication::style();
    buttonLeftDrawer_ = new QToolButton(central);
    buttonLeftDrawer_->setObjectName(QStringLiteral("buttonLeftDrawer"));
    buttonLeftDrawer_->setCheckable(true);
    buttonLeftDrawer_->setAutoRaise(true);
    buttonLeftDrawer_->setToolTip(QStringLiteral("Dates"));
    footer->addWidget(buttonLeftDrawer_);
    footerTextField_ = new QLabel(central);
    footerTextField_->setObjectName(QStringLiteral("footerTextField"));
    footer->addWidget(footerTextField_, 1);
    progressIndicator_ = new QProgressBar(central);
    progressIndicator_->setObjectName(QStringLiteral("progressIndicator"));
    progressIndicator_->setMaximumWidth(60);
    progressIndicator_->setTextVisible(false);
    footer->addWidget(progressIndicator_);
    buttonRightDrawer_ = new QToolButton(central);
    buttonRightDrawer_->setObjectName(QStringLiteral("buttonRightDrawer"));
    buttonRightDrawer_->setCheckable(true);
    buttonRightDrawer_->setAutoRaise(true);
    buttonRightDrawer_->setToolTip(QStringLiteral("Filters"));
    footer->addWidget(buttonRightDrawer_);
    layout->addLayout(footer);
    window->setCentralWidget(central);
    buttonLeftDrawer_->setIcon(style->standardIcon(QStyle::SP_ArrowLeft));
    buttonRightDrawer_->setIcon(style->standardIcon(QStyle::SP_ArrowRight));
    connect(buttonLeftDrawer_, &QToolButton::clicked, this, [this] { clickButtonLeftDrawer(); });
    connect(buttonRightDrawer_, &QToolButton::clicked, this, [this] { clickButtonRightDrawer(); });

    leftDrawerView_ = new TarvoLeftDrawerView;
    rightDrawerView_ = new TarvoRightDrawerView;
    leftDrawer_ = new halvane::gui::Drawer(window, halvane::gui::Drawer::Edge::Left, leftDrawerView_);
    leftDrawer_->setObjectName(QStringLiteral("leftDrawer"));
    rightDrawer_ = new halvane::gui::Drawer(window, halvane::gui::Drawer::Edge::Right, rightDrawerView_);
    rightDrawer_->setObjectName(QStringLiteral("rightDrawer"));

    // 2: delegates, the outline, the columns, the drawers' sizes and views.
    leftDrawer_->setDelegate(this);
    rightDrawer_->setDelegate(this);
    outlineView_->initWithViewController(this);
    // The index column is hidden at first: the tree's marks go with the date.
    outlineView_->setTreePosition(int(HistoryTreeModel::columnIdentifiers().indexOf(QStringLiteral("dateC"))));
    QHeaderView *header = outlineView_->header();
    header->setStretchLastSection(false);
    // The size column holds the long size text whole; the (source) path
    // column takes what the others leave of the window, as the name column
    // of a file manager does, so the columns fill the window at any width.
    const QFontMetrics metrics(outlineView_->font());
    const int sizeWidth = metrics.horizontalAdvance(QStringLiteral("1023.9 MB  (1073741823 bytes)")) + 16;
    // The date column holds a whole date of a bold (login) row beside the
    // tree's marks of a row one level in.
    QFont bold = outlineView_->font();
    bold.setBold(true);
    const int dateWidth = std::max(230, QFontMetrics(bold).horizontalAdvance(QStringLiteral("12/30/2025 12:59:59 PM")) +
                                            2 * outlineView_->indentation() + 16);
    const int widths[] = {60, dateWidth, 110, sizeWidth, 200, 200};
    for (int i = 0; i < 6; ++i)
        header->resizeSection(i, widths[i]);
    TarvoFillViewWithColumn(outlineView_, int(HistoryTreeModel::columnIdentifiers().indexOf(QStringLiteral("source"))),
                            {100, 4000, 200});
    TLogNotice("Loaded");
    hideIndexColumn(true);
    leftDrawer_->setContentSize({leftDrawerSize, leftDrawer_->contentSize().height()});
    leftDrawer_->setMinContentSize({kDrawerMinWidth, 0});
    rightDrawer_->setContentSize({rightDrawerSize, rightDrawer_->contentSize().height()});
    rightDrawer_->setMinContentSize({kDrawerMinWidth, 0});
    leftDrawerView_->initWithViewController(this);
    rightDrawerView_->initWithViewController(this);
    leftDrawerOpen();
    rightDrawerOpen();
    enableOutlets(!inProcess_);
    loaded_ = true;
    if (opened_)
        readHistoryForSelectedKeys();
}

void HistoryWindowController::registerObservers()
{
    if (observing_)
        return;
    observing_ = true;
    TarvoNotification::addObserver(this, TarvohistoryStatusMessage,
                                   [this](const halvane::notify::Notification &n) { statusMessage(n); });
    TarvoNotification::addObserver(this, TarvohistoryContextMenu,
                                   [this](const halvane::notify::Notification &n) { contextMenu(n); });
    TarvoNotification::addObserver(this, TarvoreloadHistory,
                                   [this](const halvane::notify::Notification &) { reloadHistoryView(); });
    TarvoNotification::addObserver(this, TarvorefreshHistory,
                                   [this](const halvane::notify::Notification &) { refreshHistoryView(); });
    TarvoNotification::addObserver(this, TarvoHistoryInProcess,
                                   [this](const halvane::notify::Notification &) { setWaitingState(); });
}

void HistoryWindowController::unregisterObservers()
{
    if (!observing_)
        return;
    observing_ = false;
    for (const char *name : {TarvohistoryStatusMessage, TarvohistoryContextMenu, TarvoreloadHistory,
                             TarvorefreshHistory, TarvoHistoryInProcess})
        TarvoNotification::removeObserver(this, name);
}

void HistoryWindowController::showWindow()
{
    registerObservers();
    TLogNotice("Opened");
    QMainWindow *w = window();
    w->show();
    w->raise();
    w->activateWindow();
    opened_ = true;
    if (loaded_)
        readHistoryForSelectedKeys();
}

void HistoryWindowController::closeHistory()
{
    if (window_)
        window_->close();
}

void HistoryWindowController::windowWillClose()
{
    unregisterObservers();
    TLogNotice("Closed");
    opened_ = false;
}

// ---- drawers ----------------------------------------------------------------

void HistoryWindowController::leftDrawerOpen()
{
    leftDrawer_->open();
    buttonLeftDrawer_->setIcon(QApplication::style()->standardIcon(QStyle::SP_ArrowRight));
}

void HistoryWindowController::leftDrawerClose()
{
    leftDrawer_->close();
    buttonLeftDrawer_->setIcon(QApplication::style()->standardIcon(QStyle::SP_ArrowLeft));
    buttonLeftDrawer_->setChecked(true);
}

void HistoryWindowController::rightDrawerOpen()
{
    rightDrawer_->open();
    buttonRightDrawer_->setIcon(QApplication::style()->standardIcon(QStyle::SP_ArrowLeft));
}

void HistoryWindowController::rightDrawerClose()
{
    rightDrawer_->close();
    buttonRightDrawer_->setIcon(QApplication::style()->standardIcon(QStyle::SP_ArrowRight));
    buttonRightDrawer_->setChecked(true);
}

void HistoryWindowController::clickButtonLeftDrawer()
{
    // The click has already turned the button: on means close.
    buttonLeftDrawer_->isChecked() ? leftDrawerClose() : leftDrawerOpen();
}

void HistoryWindowController::clickButtonRightDrawer()
{
    buttonRightDrawer_->isChecked() ? rightDrawerClose() : rightDrawerOpen();
}

QSizeF HistoryWindowController::drawerWillResizeContents_toSize(halvane::gui::Drawer *drawer, QSizeF size)
{
    if (size.width() < kDrawerCloseWidth) {
        if (drawer == leftDrawer_)
            leftDrawerClose();
        else if (drawer == rightDrawer_)
            rightDrawerClose();
    }
    return size;
}

// ---- columns ----------------------------------------------------------------

void HistoryWindowController::hideDestinationColumn(bool hide)
{
    if (!outlineView_)
        return;
    const QStringList &ids = HistoryTreeModel::columnIdentifiers();
    const int source = int(ids.indexOf(QStringLiteral("source")));
    const int destination = int(ids.indexOf(QStringLiteral("destination")));
    QHeaderView *header = outlineView_->header();
    HistoryTreeModel *model = outlineView_->historyModel();
    if (hide) {
        if (outlineView_->isColumnHidden(destination))
            return;
        widthColumnSource_ = float(header->sectionSize(source));
        widthColumnDestination_ = float(header->sectionSize(destination));
        outlineView_->setColumnHidden(destination, true);
        model->setHeaderData(source, Qt::Horizontal, QStringLiteral("Path"), Qt::DisplayRole);
        header->resizeSection(source, int(widthColumnSource_ + widthColumnDestination_));
    } else {
        if (!outlineView_->isColumnHidden(destination))
            return;
        outlineView_->setColumnHidden(destination, false);
        header->resizeSection(source, int(widthColumnSource_));
        header->resizeSection(destination, int(widthColumnDestination_));
        model->setHeaderData(source, Qt::Horizontal, QStringLiteral("Source Path"), Qt::DisplayRole);
    }
}

void HistoryWindowController::hideIndexColumn(bool hide)
{
    if (outlineView_)
        outlineView_->setColumnHidden(int(HistoryTreeModel::columnIdentifiers().indexOf(QStringLiteral("index"))),
                                      hide);
}

bool HistoryWindowController::isHiddenIndexColumn() const
{
    return !outlineView_ ||
           outlineView_->isColumnHidden(int(HistoryTreeModel::columnIdentifiers().indexOf(QStringLiteral("index"))));
}

void HistoryWindowController::enableOutlets(bool enable)
{
    inProcess_ = !enable;
    TLogNotice(enable ? "Enabled" : "Disabled");
    if (progressIndicator_) {
        if (enable) {
            progressIndicator_->setRange(0, 1);
            progressIndicator_->hide();
        } else {
            // A range of nothing turns the bar into a busy indicator.
            progressIndicator_->setRange(0, 0);
            progressIndicator_->show();
        }
    }
    if (leftDrawerView_)
        leftDrawerView_->enableOutlets(enable);
    if (rightDrawerView_)
        rightDrawerView_->enableOutlets(enable);
}

// ---- model access -----------------------------------------------------------

const std::vector<HRecord> *HistoryWindowController::historyRecorsArray() const
{
    return historyCollection_ ? &historyCollection_->historyRecords : nullptr;
}

std::optional<std::string> HistoryWindowController::historyVaultName() const
{
    return historyCollection_ ? historyCollection_->historyVaultName : std::nullopt;
}

// ---- reads ------------------------------------------------------------------

void HistoryWindowController::readHistoryForSelectedKeys()
{
    if (!historyCollection_)
        return;
    enableOutlets(false);
    historyCollection_->collection.reset();
    if (outlineView_)
        outlineView_->historyModel()->reloadData();
    std::vector<TarvoObjectKey> keys = core().selectedKeys().value_or(std::vector<TarvoObjectKey>{});
    TLogAction("readHistoryForSelectedKeys: count=%ld", long(keys.size()));
    if (keys.empty()) {
        if (const auto paneRoot = core().rightRoot()) {
            const auto storageRoot = core().tarvoRoot();
            if (paneRoot == storageRoot) {
                // The vaults that were read at least once.
                for (const auto &vault : storageRoot->childNodes())
                    if (!vault->isBlackFolder())
                        if (const auto key = vault->key())
                            keys.push_back(*key);
            } else {
                // The vault the pane shows, from the first name of its path.
                const std::string path = paneRoot->path();
                const size_t start = path.rfind('/', 0) == 0 ? 1 : 0;
                const std::string vault = path.substr(start, path.find('/', start) - start);
                if (!vault.empty())
                    if (const auto node = core().objectForPath("/" + vault))
                        if (const auto key = node->key())
                            keys.push_back(*key);
            }
        }
    }
    TLogAction("readHistoryForSelectedKeys: selected=%ld", long(keys.size()));
    if (keys.empty()) {
        enableOutlets(true);
        return;
    }
    enableOutlets(false);
    historyCollection_->readHistoryForKeys(keys);
}

void HistoryWindowController::readHistoryByDateFrom_andDateTo_force(std::optional<TarvoDate> from,
                                                                    std::optional<TarvoDate> to, bool force)
{
    if (!historyCollection_)
        return;
    enableOutlets(false);
    historyCollection_->collection.reset();
    if (outlineView_)
        outlineView_->historyModel()->reloadData();
    historyCollection_->readHistoryByDateFrom_andDateTo_force(from, to, force);
}

// ---- notification handlers --------------------------------------------------

void HistoryWindowController::reloadHistoryView()
{
    TLogTest("reloadHistoryView:");
    HistoryCollection *c = historyCollection_.get();
    if (!c) {
        enableOutlets(false);
    } else if (!c->historyVaultName) {
        enableOutlets(false);
        c->clear();
    } else if (c->historyRecords.empty()) {
        enableOutlets(true);
        c->collection.reset();
    } else {
        enableOutlets(false);
        c->initHistoryCollection();
        c->createHistoryCollection();
        if (leftDrawerView_)
            leftDrawerView_->getDateFromCollection();
        enableOutlets(true);
    }
    if (outlineView_)
        outlineView_->historyModel()->reloadData();
}

void HistoryWindowController::refreshHistoryView()
{
    TLogTest("refreshHistoryView:");
    if (HistoryCollection *c = historyCollection_.get()) {
        if (c->historyRecords.empty())
            c->collection.reset();
        else
            c->createHistoryCollection();
        if (leftDrawerView_)
            leftDrawerView_->getDateFromCollection();
    }
    if (outlineView_)
        outlineView_->historyModel()->reloadData();
}

void HistoryWindowController::setWaitingState()
{
    enableOutlets(false);
}

void HistoryWindowController::statusMessage(const halvane::notify::Notification &notification)
{
    if (!footerTextField_)
        return;
    const auto *message = static_cast<const TarvoColorString *>(notification.object);
    if (!message) {
        footerTextField_->setText(QString());
        footerTextField_->setStyleSheet(QStringLiteral("color: black;"));
        return;
    }
    const bool red = message->color == TarvoColorRed;
    const QString colour = red                                  ? QStringLiteral("red")
                           : message->color == TarvoColorBlue   ? QStringLiteral("blue")
                                                                : QStringLiteral("black");
    footerTextField_->setText(QString::fromStdString(message->string));
    footerTextField_->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    if (!message->string.empty()) {
        if (red)
            TLogError("%s", message->string.c_str());
        else
            TLogMsg("%s", message->string.c_str());
    }
}

void HistoryWindowController::contextMenu(const halvane::notify::Notification &notification)
{
    const auto title = notification.value<std::string>("title");
    const auto keys = core().selectedKeys();
    if (!notification.object || notification.userInfo.empty() || !title || title->empty() || !keys || keys->empty())
        return;
    const int row = int(keys->front());
    TLogAction("Selected menu \"%s\" on row %ld", title->c_str(), long(row));
    if (row < 0)
        return;
    if (*title == "Locate item in Tarvo Safe Storage")
        contextMenuLocateFileOnTarvo(int(notification.value<int64_t>("row").value_or(row)));
    else if (*title == "Refresh content")
        leftDrawerView_->clickButtonReadHistory();
    else if (*title == "Reload content")
        leftDrawerView_->rereadHistory();
    else if (*title == "Developer test")
        developerTest();
    else if (*title == "Expand All")
        contextMenuExpandAll();
    else if (*title == "Collapse All")
        contextMenuCollapseAll();
    else if (*title == "Select All")
        outlineView_->selectAll();
    else if (*title == "Copy as Text")
        contextMenuCopyAsTextWithIndexes(false);
    else if (*title == "Copy as Records")
        contextMenuCopyAsTextWithIndexes(true);
}

// ---- context-menu actions ---------------------------------------------------

void HistoryWindowController::contextMenuExpandAll()
{
    HistoryTreeModel *model = outlineView_->historyModel();
    for (int i = 0, n = model->rowCount(); i < n; ++i) {
        const QModelIndex index = model->index(i, 0);
        if (model->hasChildren(index))
            outlineView_->expandRecursively(index);
    }
}

void HistoryWindowController::contextMenuCollapseAll()
{
    HistoryTreeModel *model = outlineView_->historyModel();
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
    const auto node = outlineView_->historyModel()->nodeForIndex(outlineView_->indexForRow(row));
    if (!node || !historyCollection_)
        return;
    const auto path = node->historyLocationPath(historyCollection_->rowContext());
    if (path && !path->empty())
        TarvoCoreOparations::coreOparation_locateNode(*path);
}

std::string HistoryWindowController::textForRow(int row, bool full) const
{
    if (row < 0 || !outlineView_ || !historyCollection_)
        return {};
    const QModelIndex index = outlineView_->indexForRow(row);
    const auto node = outlineView_->historyModel()->nodeForIndex(index);
    if (!node)
        return {};
    return TarvoHistoryTextForNode(*node, outlineView_->isExpanded(index), full, historyCollection_->rowContext());
}

void HistoryWindowController::contextMenuCopyAsTextWithIndexes(bool full)
{
    const auto keys = core().selectedKeys();
    if (!keys || !outlineView_ || !historyCollection_)
        return;
    // One walk over the shown rows serves every selected row.
    std::vector<QModelIndex> shown;
    for (QModelIndex at = outlineView_->model()->index(0, 0); at.isValid(); at = outlineView_->indexBelow(at))
        shown.push_back(at);
    std::string all;
    const TarvoHistoryRowContext context = historyCollection_->rowContext();
    for (const TarvoObjectKey row : *keys) {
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
    historyCollection_->historyCount = 0;
    historyCollection_->initHistoryCollection();
    historyCollection_->createHistoryCollection();
    outlineView_->historyModel()->reloadData();
}
