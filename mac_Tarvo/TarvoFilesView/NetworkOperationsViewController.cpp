/*
 * Builds and runs the table of storage objects whose network operation is running, waiting or
 * cancelled. rowsForTable walks the core's tree, sorts each object into Active, Pending or
 * Cancelled by its connection status, and adds one heading row per group that is present. The enum
 * puts each heading just before its own rows, so sorting by type keeps the groups together.
 * createNetworkOperationsArray stores the rows in rows_, and reloadTable draws rows_ into the
 * QTableWidget. The button, header and click handlers look up rows_ by table row number, so rows_
 * and the table must always be rebuilt together. While shown, the controller observes
 * TarvorefreshFileView and rebuilds on each refresh; controllerWillTerminate stops that.
 */
#include "NetworkOperationsViewController.h"
#include "TarvoWindowsCore.h"
#include "TarvoMainThread.h"

#include "TarvoCore.h"
#include "TarvoCoreOperationInfo.h"
#include "TarvoFileObject.h"
#include "TarvoLog.h"
#include "TarvoStatusButtonTitles.h"
#include "TarvoStoragePath.h"
#include "TarvoNotification.h"

#include <QHeaderView>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Both sorts go through this one helper, so the name and status sorts agree on path order.
bool pathLess(const std::string &a, const std::string &b) { return TarvoLocalPathLess(a, b); }

void sortByTypeAndPath(std::vector<TarvoTableItem> &rows, bool ascending)
{
    // Type is compared first, and the enum numbers each heading just below its rows (ActiveHeader
    // 0, Active 1, PendingHeader 2 …). So a heading stays above its group whichever way the paths
    // are sorted; the stable sort keeps ties in their earlier order.
    std::stable_sort(rows.begin(), rows.end(), [ascending](const TarvoTableItem &x, const TarvoTableItem &y) {
        if (x.type != y.type)
            return x.type < y.type;
        return ascending ? pathLess(x.path, y.path) : pathLess(y.path, x.path);
    });
}

void sortByOperation(std::vector<TarvoTableItem> &rows, bool ascending)
{
    // Within one type, rows are ordered by the number of their last operation; only that number
    // follows `ascending`.
    std::stable_sort(rows.begin(), rows.end(), [ascending](const TarvoTableItem &x, const TarvoTableItem &y) {
        if (x.type != y.type)
            return x.type < y.type;
        // A row without an object sorts as operation 0.
        const uint32_t ox = x.coreObject ? x.coreObject->lastOperation : 0;
        const uint32_t oy = y.coreObject ? y.coreObject->lastOperation : 0;
        if (ox != oy)
            return ascending ? ox < oy : oy < ox;
        // Ties on operation always fall back to ascending path, whatever the direction.
        return pathLess(x.path, y.path);
    });
}

// Resume is offered only where it starts the work again: a folder read
// and a delete. A cancelled transfer is started anew by the user.
bool canResume(const TarvoCoreObject &object)
{
    // A folder read needs both a folder and TarvoOperationRead; a remove qualifies for any object.
    return (object.isFolder() && object.lastOperation == TarvoOperationRead) ||
        object.lastOperation == TarvoOperationRemove;
}

}  // namespace

// Returns nullopt when there is no key, no hash entry, or no object in the entry. Returns nullopt
// too when the path can't be resolved from the tree root by the entry's index path, including when
// there is no root; only that last case is logged.
std::optional<TarvoTableItem> TarvoTableItem::itemForKey(std::optional<TarvoObjectKey> key)
{
    if (!key)
        return std::nullopt;
    TarvoHashObject *entry = TarvoWindowsCoreShared().objectForKey(key);
    if (!entry || !entry->object)
        return std::nullopt;
    TarvoTableItem item;
    item.coreObject = entry->object;
    item.key = *key;
    const auto root = TarvoWindowsCoreShared().tarvoRoot();
    const auto path = root ? root->pathByIndexPath(entry->indexPath) : std::nullopt;
    if (!path) {
        TLogError("Internal error: createItemPath: exception: %s", "no path");
        TLogError("Internal error: createItemPath: reason   : %s", "no node at the index path");
        return std::nullopt;
    }
    item.path = *path;
    return item;
}

// Any type that is not one of the first three headings, item types included, gets the "No active"
// text.
QString TarvoTableItem::headerText(int type)
{
    switch (type) {
    case ActiveHeader:
        return QStringLiteral("Active operations");
    case PendingHeader:
        return QStringLiteral("Pending operations");
    case CancelledHeader:
        return QStringLiteral("Cancelled operations");
    default:
        return QStringLiteral("No active network operations");
    }
}

// The last component of the full storage path.
std::string TarvoTableItem::name() const { return tarvo_storage_path::lastName(path); }

NetworkOperationsViewController::NetworkOperationsViewController(TarvoCommandOperations &operations, QObject *parent)
    : QObject(parent), operations_(operations)
{}

// The table is deleted here only when it has no Qt parent, as after removeFromSuperview. A table
// still inside a container is left to that container. QPointer becomes null if the container
// already deleted it.
NetworkOperationsViewController::~NetworkOperationsViewController()
{
    controllerWillTerminate();
    if (table_ && !table_->parent())
        delete table_.data();
}

// Creates the table on first call and returns the same one afterwards. The header labels double as
// the identifiers didClickTableColumn sorts by.
QWidget *NetworkOperationsViewController::view()
{
    if (table_)
        return table_;
    table_ = new QTableWidget(0, 3);
    table_->setObjectName(QStringLiteral("networkOperationsTable"));
    table_->setHorizontalHeaderLabels({QStringLiteral("name"), QStringLiteral("operation"), QStringLiteral("status")});
    table_->horizontalHeader()->setStretchLastSection(false);
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    // Room for the button beside its progress bar, and for the status icon.
    table_->horizontalHeader()->resizeSection(1, 200);
    // The name column stretches while the other two keep fixed widths, e.g. 200 and 56 pixels.
    table_->horizontalHeader()->resizeSection(2, 56);
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The label text is what gets passed, so renaming a header label changes which sort a click
    // triggers.
    connect(table_->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { didClickTableColumn(table_->horizontalHeaderItem(column)->text()); });
    // Table rows are drawn in rows_ order, so the clicked row number indexes rows_ directly.
    connect(table_, &QTableWidget::cellClicked, this, [this](int row, int) { doSingleClick(row); });
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { doDoubleClick(row); });
    TLogNotice("Loaded");
    return table_;
}

// The order matters: view() makes sure the table exists, then the rows are built and drawn, then
// the table is placed. A container without a layout gets a vertical one. The observer is added at
// most once, however often this is called.
void NetworkOperationsViewController::addToSuperview(QWidget *container)
{
    view();
    createNetworkOperationsArray();
    reloadTable();
    if (container) {
        if (!container->layout())
            new QVBoxLayout(container);
        container->layout()->addWidget(table_);
    }
    if (!observing_) {
        observing_ = true;
        // Each refresh rebuilds the rows, which also resets any sort the user chose by clicking a
        // header.
        TarvoNotification::addObserver(this, TarvorefreshFileView, [this](const halvane::notify::Notification &) {
            TLogTest("refreshNetworkOperationsView:");
            createNetworkOperationsArray();
            reloadTable();
        });
    }
    TLogNotice("Added to view");
}

// Detaches the table without deleting it; it is kept for the next addToSuperview or freed by the
// destructor. Cells already drawn keep their row numbers, but with rows_ empty their buttons find
// no row and do nothing.
void NetworkOperationsViewController::removeFromSuperview()
{
    controllerWillTerminate();
    rows_.clear();
    if (table_) {
        table_->hide();
        table_->setParent(nullptr);
    }
    TLogDebug("Removed from view");
}

void NetworkOperationsViewController::controllerWillTerminate()
{
    // Returns early so the observer is removed only once, whether from removeFromSuperview or the
    // destructor.
    if (!observing_)
        return;
    observing_ = false;
    TarvoNotification::removeObserver(this, TarvorefreshFileView);
}

// Classification: TarvoStatusFailed becomes Cancelled. TarvoStatusInProcess becomes Active when
// progress is above 0 and Pending otherwise, e.g. 0.0 → Pending and 0.5 → Active. Every other
// status is left out. Returns no rows when the core has no object table.
std::vector<TarvoTableItem> NetworkOperationsViewController::rowsForTable()
{
    TarvoWindowsCore &core = TarvoWindowsCoreShared();
    std::vector<TarvoTableItem> rows;
    if (!core.hasObjectTable())
        return rows;
    const auto rootKey = core.rootKey();
    // Every object of the tree (the table's objects that have a path): one
    // lookup each, in key order.
    std::vector<TarvoObjectKey> keys;
    if (const auto root = core.tarvoRoot()) {
        // Depth-first walk with an explicit stack over every node below the root.
        std::vector<TarvoTreeNodePtr> stack{root};
        while (!stack.empty()) {
            const auto node = std::move(stack.back());
            stack.pop_back();
            if (node != root)
                keys.push_back(node->representedKey());
            for (const auto &child : node->childNodes())
                stack.push_back(child);
        }
        // Sorting the keys makes the lookup order independent of the tree's shape.
        std::sort(keys.begin(), keys.end());
    }
    bool active = false, pending = false, cancelled = false;
    for (const auto key : keys) {
        const auto object = TarvoCoreObject::objectForKey(key);
        if (!object || object->isRoot())
            continue;
        int type = -1;
        if (object->connectionStatus == TarvoStatusFailed)
            type = TarvoTableItem::Cancelled;
        else if (object->connectionStatus == TarvoStatusInProcess)
            type = object->connectionProgress > 0.0 ? TarvoTableItem::Active : TarvoTableItem::Pending;
        if (type < 0)
            continue;
        // An object whose item can't be built is dropped before it sets any group flag, so its
        // group gets no heading on its account.
        auto item = TarvoTableItem::itemForKey(key);
        if (!item)
            continue;
        item->type = type;
        active |= type == TarvoTableItem::Active;
        pending |= type == TarvoTableItem::Pending;
        cancelled |= type == TarvoTableItem::Cancelled;
        rows.push_back(std::move(*item));
    }
    // Headings are items of the storage root; without a tree there are none.
    const auto rootObject = rootKey ? TarvoCoreObject::objectForKey(*rootKey) : nullptr;
    // Headings borrow the root object, its key and the path "/", so they have the same fields as
    // real rows.
    const auto heading = [&](int type) {
        if (!rootObject)
            return;
        TarvoTableItem item;
        item.coreObject = rootObject;
        item.key = *rootKey;
        item.path = "/";
        item.type = type;
        rows.push_back(std::move(item));
    };
    // With nothing in progress there is one "No active network operations" heading, or no row at
    // all without a root object.
    if (rows.empty()) {
        heading(TarvoTableItem::NoneHeader);
        return rows;
    }
    if (active)
        heading(TarvoTableItem::ActiveHeader);
    if (pending)
        heading(TarvoTableItem::PendingHeader);
    if (cancelled)
        heading(TarvoTableItem::CancelledHeader);
    // Brings each heading in front of its rows, for example ActiveHeader, the Active rows, then
    // PendingHeader.
    sortByTypeAndPath(rows, true);
    return rows;
}

void NetworkOperationsViewController::createNetworkOperationsArray()
{
    TARVO_ASSERT_MAIN_THREAD();
    rows_ = rowsForTable();
    // These reset values decide the next header click: "name" flips to descending and "status"
    // flips to ascending.
    sortOperationAscending_ = false;
    sortPathAscending_ = true;
}

QString NetworkOperationsViewController::buttonTitle(const TarvoTableItem &item)
{
    // Headings and rows without an object have no button. A cancelled row gets Resume only if
    // canResume allows it, and every active or pending row gets Cancel.
    if (TarvoTableItem::isHeaderType(item.type) || !item.coreObject)
        return {};
    if (item.type == TarvoTableItem::Cancelled)
        return canResume(*item.coreObject) ? QString::fromLatin1(TarvoStatusButtonTitle::kResume) : QString();
    return QString::fromLatin1(TarvoStatusButtonTitle::kCancel);
}

TarvoDrawerStatusCell NetworkOperationsViewController::statusCell(const TarvoTableItem &item)
{
    struct Look {
        uint32_t operation;
        const char *image;
        const char *running;
        const char *cancelled;
    };
    // Only read, upload and download have a look. Any other last operation, a remove for example,
    // gets an empty cell with no image and no tool tip.
    static const Look looks[] = {
        {TarvoOperationRead, "cloudIcon", "Retrieving folder content from server",
         "Cancelled retrieving folder content from server"},
        {TarvoOperationUpload, "uploadIcon", "Upload file to server", "Cancelled upload file to server"},
        {TarvoOperationDownload, "downloadIcon", "Download file from server", "Cancelled download file from server"},
    };
    if (TarvoTableItem::isHeaderType(item.type) || !item.coreObject)
        return {};
    for (const Look &look : looks) {
        if (look.operation != item.coreObject->lastOperation)
            continue;
        // A cancelled row shows the warning beside the operation it names.
        if (item.type == TarvoTableItem::Cancelled)
            return {"fileWarningIcon", QString::fromLatin1(look.cancelled)};
        return {look.image, QString::fromLatin1(look.running)};
    }
    return {};
}

void NetworkOperationsViewController::reloadTable()
{
    // Does nothing until view() has created the table.
    if (!table_)
        return;
    table_->clearContents();
    table_->setRowCount(int(rows_.size()));
    for (int row = 0; row < int(rows_.size()); ++row) {
        const auto &item = rows_[size_t(row)];
        if (TarvoTableItem::isHeaderType(item.type)) {
            // A heading spans all three columns, in bold, 20 pixels high.
            table_->setSpan(row, 0, 1, 3);
            auto *cell = new QTableWidgetItem(TarvoTableItem::headerText(item.type));
            QFont font = cell->font();
            font.setBold(true);
            cell->setFont(font);
            table_->setItem(row, 0, cell);
            table_->setRowHeight(row, 20);
            continue;
        }
        // Undoes a span that an earlier heading may have left on this reused row.
        table_->setSpan(row, 0, 1, 1);
        auto *name = new QTableWidgetItem(QString::fromStdString(item.path));
        if (item.type == TarvoTableItem::Cancelled)
            name->setForeground(Qt::red);
        table_->setItem(row, 0, name);
        auto *cell = new QWidget;
        auto *layout = new QHBoxLayout(cell);
        layout->setContentsMargins(0, 0, 0, 0);
        const QString title = buttonTitle(item);
        if (!title.isEmpty()) {
            auto *button = new QPushButton(title, cell);
            button->setToolTip(title == QLatin1String(TarvoStatusButtonTitle::kResume)
                                   ? QStringLiteral("Press button to resume operation")
                                   : QStringLiteral("Press button to cancel operation"));
            // The lambda captures the row number, not the key; the handler reads rows_ at click
            // time and checks that row is in range.
            connect(button, &QPushButton::clicked, this, [this, row] { btnActionCancelResume(row); });
            layout->addWidget(button);
        }
        if (item.type == TarvoTableItem::Active) {
            auto *progress = new QProgressBar(cell);
            const double value = item.coreObject->connectionProgress;
            // Active rows have progress above 0. Values below 1.0 show an endless busy bar, and
            // larger values are treated as a percentage, e.g. 42.7 → 42.
            if (value < 1.0) {
                progress->setRange(0, 0);
                progress->setToolTip(QStringLiteral("Preparing operation..."));
            } else {
                progress->setRange(0, 100);
                progress->setValue(int(value));
                // The number the status line gives for the same transfer.
                progress->setFormat(QString::fromStdString(TarvoCoreTimeAction::progressText(value)));
                progress->setToolTip(QStringLiteral("Operation progress"));
            }
            layout->addWidget(progress);
        }
        table_->setCellWidget(row, 1, cell);
        const TarvoDrawerStatusCell look = statusCell(item);
        auto *status = new QTableWidgetItem;
        status->setToolTip(look.toolTip);
        // Rows get no icon unless setIconProvider was called.
        if (!look.image.empty() && icon_)
            status->setIcon(icon_(look.image));
        table_->setItem(row, 2, status);
    }
}

void NetworkOperationsViewController::btnActionCancelResume(int row)
{
    TARVO_ASSERT_MAIN_THREAD();
    TLogAction("btnActionCancelResume: %ld", long(row));
    TarvoColorString::clearMessageString();
    // A tag from cells made before the last rebuild may point past the rows.
    if (row < 0 || row >= int(rows_.size()))
        return;
    // Taken as a copy, so it stays valid even if the refresh posted below rebuilds rows_.
    const TarvoTableItem item = rows_[size_t(row)];
    if (TarvoTableItem::isHeaderType(item.type) || !item.coreObject)
        return;
    TLogTest("btnActionCancelResume [%u]=\"%s\"", item.key, item.path.c_str());
    const auto object = item.coreObject;
    // The choice is made on the object's live status, not on the row's type when it was built.
    if (object->connectionStatus == TarvoStatusFailed) {
        if (!canResume(*object))
            return;
        const auto node = TarvoTreeNode::objectForKey(item.key);
        if (!node)
            return;
        // With status in process and progress 0, the refresh lists the object as Pending until the
        // restarted work reports progress.
        object->connectionStatus = TarvoStatusInProcess;
        object->connectionProgress = 0.0;
        TarvoNotification::postNotification_object_key(TarvorefreshFileView, this, std::nullopt);
        if (object->isFolder() && object->lastOperation == TarvoOperationRead) {
            TLogAction("Resume: getcontent");
            operations_.readFolder(node, 0, false, false, std::string(TarvoexpandItem), {});
        } else {
            TLogAction("Resume: delete");
            operations_.deleteNode(node);
        }
        return;
    }
    // Cancel marks the object failed first, so the refresh shows it as Cancelled, and then asks
    // for the process with this key to stop.
    object->connectionStatus = TarvoStatusFailed;
    TarvoNotification::postNotification_object_key(TarvorefreshFileView, this, std::nullopt);
    TarvoNotification::postNotification_object_key(TarvocancelProcess, this, int64_t(item.key));
}

void NetworkOperationsViewController::didClickTableColumn(const QString &identifier)
{
    TLogAction("didClickTableColumn: %s", identifier.toUtf8().constData());
    // "name" flips the path direction. "status" flips the operation direction. "operation" and any
    // other label do nothing and do not redraw.
    if (identifier == QLatin1String("name")) {
        sortPathAscending_ = !sortPathAscending_;
        sortByTypeAndPath(rows_, sortPathAscending_);
    } else if (identifier == QLatin1String("status")) {
        sortOperationAscending_ = !sortOperationAscending_;
        // Setting this false means the next "name" click flips it back to ascending.
        sortPathAscending_ = false;
        sortByOperation(rows_, sortOperationAscending_);
    } else {
        return;
    }
    reloadTable();
}

void NetworkOperationsViewController::doSingleClick(int row)
{
    TLogAction("singleClick: %ld", long(row));
    // Heading rows post nothing; an object row posts its key.
    if (row >= 0 && row < int(rows_.size()) && !TarvoTableItem::isHeaderType(rows_[size_t(row)].type))
        TarvoNotification::postNotification_object_key(TarvosingleClick, this, int64_t(rows_[size_t(row)].key));
}

void NetworkOperationsViewController::doDoubleClick(int row)
{
    TLogAction("doubleClick: %ld", long(row));
    // Ignores out-of-range rows and headings, like the single click.
    if (row < 0 || row >= int(rows_.size()) || TarvoTableItem::isHeaderType(rows_[size_t(row)].type))
        return;
    TLogTest("Double click on row %ld  item=\"%s\"", long(row), rows_[size_t(row)].path.c_str());
    TarvoNotification::postNotification_object_key(TarvodoubleClick, this, int64_t(rows_[size_t(row)].key));
}
