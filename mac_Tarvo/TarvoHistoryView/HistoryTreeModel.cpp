/*
 * Presents the history collection's node tree as a Qt item model with six fixed columns.
 * reloadData copies the collection's top rows inside a model reset. indexRows then maps every node
 * pointer to its row as shown. Siblings are shown in reverse order, so the last node of a vector
 * is row 0. Indexes carry raw node pointers, and nodeForIndex accepts only pointers present in
 * that map, so an index from before a reset resolves to nothing. Every method that reads the rows
 * asserts it runs on the main thread.
 */
#include "HistoryTreeModel.h"
#include "TarvoMainThread.h"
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
#include "HistoryWindowText.h"

using namespace halvane::history;
using namespace history_window;
// The model's record, not the bridge's entry of the same name.
using HRecord = halvane::history::TarvoHistoryRecord;

// The order here fixes each column's number. The controller and the view find columns by these
// names, and data picks the cell text by them.
const QStringList &HistoryTreeModel::columnIdentifiers()
{
    static const QStringList ids{QStringLiteral("index"), QStringLiteral("dateC"),  QStringLiteral("operation"),
                                 QStringLiteral("size"),  QStringLiteral("source"), QStringLiteral("destination")};
    return ids;
}

HistoryTreeModel::HistoryTreeModel(QObject *parent) : QAbstractItemModel(parent)
{
    titles_ = QStringList{QStringLiteral("#"),    QStringLiteral("Date"),        QStringLiteral("Operation"),
                          QStringLiteral("Size"), QStringLiteral("Source Path"), QStringLiteral("Destination Path")};
}

void HistoryTreeModel::setCollection(const HistoryCollection *collection)
{
    TARVO_ASSERT_MAIN_THREAD();
    collection_ = collection;
    reloadData();
}

// An empty copy is treated like no rows at all.
const std::vector<TarvoHistoryNodePtr> *HistoryTreeModel::rows() const { return rows_.empty() ? nullptr : &rows_; }

void HistoryTreeModel::indexRows()
{
    TARVO_ASSERT_MAIN_THREAD();
    position_.clear();
    const auto *top = rows();
    if (!top)
        return;
    // Walks every level recursively. Row numbers are mirrored to match index(): with three
    // siblings, the node at vector slot 0 gets row 2 and the one at slot 2 gets row 0.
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
    TARVO_ASSERT_MAIN_THREAD();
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
    TARVO_ASSERT_MAIN_THREAD();
    // Indexes from another model, or whose node is not in the current map, give null instead of a
    // stale node.
    if (!index.isValid() || index.model() != this)
        return nullptr;
    auto *raw = static_cast<TarvoHistoryNode *>(index.internalPointer());
    return raw && position_.count(raw) ? raw->shared_from_this() : nullptr;
}

QModelIndex HistoryTreeModel::indexForNode(const TarvoHistoryNode *node, int column) const
{
    TARVO_ASSERT_MAIN_THREAD();
    // A null node or a node not shown yields an invalid index, which parent uses for top-level
    // rows.
    const auto at = node ? position_.find(node) : position_.end();
    if (at == position_.end())
        return {};
    return createIndex(at->second, column, const_cast<TarvoHistoryNode *>(node));
}

QModelIndex HistoryTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    TARVO_ASSERT_MAIN_THREAD();
    // The row is checked against the size of the sibling vector below, so a row past the end gives
    // an invalid index.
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
    TARVO_ASSERT_MAIN_THREAD();
    const auto node = nodeForIndex(child);
    const auto up = node ? node->parentNode() : nullptr;
    return up ? indexForNode(up.get()) : QModelIndex();
}

int HistoryTreeModel::rowCount(const QModelIndex &parent) const
{
    TARVO_ASSERT_MAIN_THREAD();
    if (!parent.isValid()) {
        const auto *top = rows();
        return top ? int(top->size()) : 0;
    }
    // Only column 0 carries children, as the tree view expects.
    if (parent.column() != 0)
        return 0;
    const auto node = nodeForIndex(parent);
    return node ? int(node->childNodes().size()) : 0;
}

bool HistoryTreeModel::hasChildren(const QModelIndex &parent) const { return rowCount(parent) > 0; }

int HistoryTreeModel::columnCount(const QModelIndex &) const { return int(columnIdentifiers().size()); }

QVariant HistoryTreeModel::data(const QModelIndex &index, int role) const
{
    TARVO_ASSERT_MAIN_THREAD();
    const auto node = nodeForIndex(index);
    if (!node || !collection_)
        return {};
    // Every role is answered for the record of the collection's current row context. Rows that are
    // not records get no login styling and an empty index cell.
    const TarvoHistoryRowContext context = collection_->rowContext();
    const HRecord *record = node->historyRecord(context);
    const bool login = record && record->op == kOpLogin;
    // Login rows are 14 pixels tall against 18 for other rows, and are drawn bold in a font at 90
    // percent size on the alternate base colour.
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

// Titles come only for horizontal display. A section outside the six gives an empty variant.
QVariant HistoryTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return titles_.value(section);
}

bool HistoryTreeModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant &value, int role)
{
    TARVO_ASSERT_MAIN_THREAD();
    // Only the six existing horizontal titles can be renamed. Any other request returns false and
    // changes nothing.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= titles_.size())
        return false;
    titles_[section] = value.toString();
    emit headerDataChanged(orientation, section, section);
    return true;
}
