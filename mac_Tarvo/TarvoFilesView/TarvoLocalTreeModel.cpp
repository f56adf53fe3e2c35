/*
 * Presents the local pane's node tree as a Qt item model: the controller's left root is the only
 * top-level row, and each node's child nodes are the rows beneath it, in three columns for name,
 * size and modification date. Every index carries its node as the internal pointer, so index,
 * parent and nodeForIndex convert between the two without a lookup table. A folder's entries are
 * read only the first time the view asks for its row count. A rename is handed to the controller
 * rather than written into the model.
 */
#include "TarvoLocalTreeModel.h"
#include "TarvoMainThread.h"

#include "LeftOutlineViewController.h"

#include "platform/guikit/file_icons.h"

#include <QDateTime>
#include <QFileInfo>

TarvoFileNode *TarvoLocalTreeModel::nodeForIndex(const QModelIndex &index) const
{
    TARVO_ASSERT_MAIN_THREAD();
    return index.isValid() ? static_cast<TarvoFileNode *>(index.internalPointer()) : nullptr;
}

QModelIndex TarvoLocalTreeModel::indexForNode(const TarvoFileNode *node) const
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!node)
        return {};
    // The root has no parent row, so it is row 0 under the invalid parent, matching what index()
    // builds for it.
    if (node == controller_.leftRoot().get())
        return createIndex(0, 0, const_cast<TarvoFileNode *>(node));
    // A negative position means the node is no longer among its parent's children, so an invalid
    // index is returned rather than a wrong row.
    const int row = node->indexInParent();
    return row < 0 ? QModelIndex() : createIndex(row, 0, const_cast<TarvoFileNode *>(node));
}

QModelIndex TarvoLocalTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    TARVO_ASSERT_MAIN_THREAD();
    // Columns are fixed at three, as columnCount reports.
    if (row < 0 || column < 0 || column >= 3)
        return {};
    // Only row 0 exists at the top level, and only while the controller has a root.
    if (!parent.isValid())
        return row == 0 && controller_.leftRoot() ? createIndex(0, column, controller_.leftRoot().get())
                                                  : QModelIndex();
    TarvoFileNode *node = nodeForIndex(parent);
    if (!node || row >= int(node->childNodes().size()))
        return {};
    // The child's pointer is stored in the index for every column, so data() reaches the node
    // whatever the column.
    return createIndex(row, column, node->childNodes()[size_t(row)].get());
}

QModelIndex TarvoLocalTreeModel::parent(const QModelIndex &child) const
{
    TARVO_ASSERT_MAIN_THREAD();
    TarvoFileNode *node = nodeForIndex(child);
    // The root and invalid indexes are top level, so their parent is the invalid index.
    if (!node || node == controller_.leftRoot().get())
        return {};
    const auto parent = node->parentNode();
    return parent ? indexForNode(parent.get()) : QModelIndex();
}

int TarvoLocalTreeModel::rowCount(const QModelIndex &parent) const
{
    TARVO_ASSERT_MAIN_THREAD();
    // Only column 0 has children, by Qt's convention.
    if (parent.column() > 0)
        return 0;
    if (!parent.isValid())
        return controller_.leftRoot() ? 1 : 0;
    TarvoFileNode *node = nodeForIndex(parent);
    // Files and nodes without a file object are leaves.
    if (!node || !node->fileObject() || node->fileObject()->isFile())
        return 0;
    // Entries are filled lazily here; a folder that is still empty after the fill is filled again
    // on the next call.
    if (node->childNodes().empty())
        node->addAllFileObjectSubnodes();
    return int(node->childNodes().size());
}

int TarvoLocalTreeModel::columnCount(const QModelIndex &) const { return 3; }

bool TarvoLocalTreeModel::hasChildren(const QModelIndex &parent) const
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!parent.isValid())
        return bool(controller_.leftRoot());
    TarvoFileNode *node = nodeForIndex(parent);
    // Any folder reports children before its entries are read, so the view shows an expand arrow
    // without forcing a read.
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
    TARVO_ASSERT_MAIN_THREAD();
    Qt::ItemFlags flags = QAbstractItemModel::flags(index);
    const TarvoFileNode *node = nodeForIndex(index);
    if (node)
        flags |= Qt::ItemIsDragEnabled;
    // Only the name column is editable, and never on the top row, which stands for the shown
    // folder.
    if (index.column() == 0 && node && node != controller_.leftRoot().get())
        flags |= Qt::ItemIsEditable;
    return flags;
}

bool TarvoLocalTreeModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    TARVO_ASSERT_MAIN_THREAD();
    if (role != Qt::EditRole || index.column() != 0)
        return false;
    // The edited row is selected first so that the controller renames that node; false is returned
    // because the model's own data is not changed here.
    controller_.selectRow(controller_.rowForNode(nodeForIndex(index)));
    controller_.textDidEndRenameEditing(value.toString().trimmed());
    return false;
}

QVariant TarvoLocalTreeModel::data(const QModelIndex &index, int role) const
{
    TARVO_ASSERT_MAIN_THREAD();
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
            // The top row and entries without a modification time show an empty date.
            if (top || !object.timeModified)
                return QString();
            return QString::fromStdString(TarvoDirInfo::dateStr(*object.timeModified));
        }
    }
    if (role == Qt::DecorationRole && index.column() == 0) {
        // The top row always gets the folder icon, even when its object is not a folder.
        if (top || !object.isFile())
            return halvane::gui::folderIcon();
        return halvane::gui::iconForFileName(QString::fromStdString(object.name()));
    }
    return {};
}
