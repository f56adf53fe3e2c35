/*
 * Sizes the columns of the file panes' tree views and decides what ending a name edit and clicking
 * a row lead to. Limits and defaults come from a fixed table keyed by column identifier.
 * TarvoSetColumnsWidth applies the defaults, clamps each later resize of a known column, and
 * attaches a filler that gives the name column the width the other columns leave. The filler is a
 * child of the view, found again by its object name, so a view gets at most one. The click routes
 * are plain values for the caller to carry out: which pane becomes active, whether Delete is
 * refreshed, and which notifications to post.
 */
#include "TarvoFilesViewFrame.h"

#include "TarvoNotification.h"

#include <QEvent>
#include <QHeaderView>
#include <QStringList>
#include <QTreeView>

#include <algorithm>

// The lookup is linear; an identifier missing from the table gives no width.
std::optional<TarvoColumnWidth> TarvoColumnWidthFor(const QString &identifier)
{
    static const std::vector<std::pair<QString, TarvoColumnWidth>> table = {
        {"name", {80, 1000, 330}}, {"size", {50, 500, 103}}, {"dateM", {100, 150, 149}},
        {"date", {100, 150, 149}}, {"status", {23, 23, 23}}, {"history", {10, 250, 80}},
    };
    for (const auto &[id, width] : table)
        if (id == identifier)
            return width;
    return std::nullopt;
}

int TarvoNameColumnWidth(int available, int others, const TarvoColumnWidth &name)
{
    // Example: 800 available and 400 for the others give 400; with 760 for the others the 40 left
    // is raised to the minimum of 80.
    return std::clamp(available - others, name.minimum, name.maximum);
}

std::vector<int> TarvoSharedColumnWidths(int available, int others, int count, const TarvoColumnWidth &limits)
{
    if (count <= 0)
        return {};
    const int room = available - others;
    // Example: 1001 pixels over 3 columns gives a share of 333; the first column takes 1001 − 666
    // = 335. Each width is then clamped to the limits.
    const int share = room / count;
    std::vector<int> widths(size_t(count), std::clamp(share, limits.minimum, limits.maximum));
    // What an even split leaves over goes to the first column.
    widths.front() = std::clamp(room - share * (count - 1), limits.minimum, limits.maximum);
    return widths;
}

namespace {

// Keeps the "name" column (or the columns given, side by side) filling
// what the other columns leave of the pane's width.
class NameColumnFiller : public QObject {
public:
    static constexpr const char *kObjectName = "tarvoNameColumnFiller";

    NameColumnFiller(QTreeView *view, std::vector<int> columns, TarvoColumnWidth limits)
        : QObject(view), view_(view), viewport_(view->viewport()), columns_(std::move(columns)), limits_(limits)
    {
        setObjectName(QString::fromLatin1(kObjectName));
        view->viewport()->installEventFilter(this);
        // Resizes of the filled columns themselves are ignored, so the filler's own resizeSection
        // calls do not start another fill.
        connect(view->header(), &QHeaderView::sectionResized, this, [this](int section, int, int) {
            if (std::find(columns_.begin(), columns_.end(), section) == columns_.end())
                fill();
        });
        connect(view->header(), &QHeaderView::sectionCountChanged, this, [this] { fill(); });
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only the pointer is compared: the view may be part-way through
        // its destruction when its viewport's last events come.
        if ((event->type() == QEvent::Resize || event->type() == QEvent::Show) && watched == viewport_)
            fill();
        return false;
    }

private:
    void fill()
    {
        // filling_ blocks the re-entry caused by resizeSection. Nothing happens while the view is
        // hidden; its Show event fills it later.
        if (filling_ || !view_->isVisible())
            return;
        QHeaderView *header = view_->header();
        std::vector<int> shown;
        // Columns past the header's count or hidden are left out; with none left, no width
        // changes.
        for (int column : columns_)
            if (column < header->count() && !header->isSectionHidden(column))
                shown.push_back(column);
        if (shown.empty())
            return;
        int others = 0;
        // The others are every visible column that is not being filled.
        for (int section = 0; section < header->count(); ++section)
            if (std::find(shown.begin(), shown.end(), section) == shown.end() && !header->isSectionHidden(section))
                others += header->sectionSize(section);
        const std::vector<int> widths =
            TarvoSharedColumnWidths(view_->viewport()->width(), others, int(shown.size()), limits_);
        filling_ = true;
        for (size_t i = 0; i < shown.size(); ++i)
            if (header->sectionSize(shown[i]) != widths[i])
                header->resizeSection(shown[i], widths[i]);
        filling_ = false;
    }

    QTreeView *view_;
    QObject *viewport_;
    std::vector<int> columns_;
    TarvoColumnWidth limits_;
    bool filling_ = false;
};

NameColumnFiller *fillerOf(QTreeView *view)
{
    // Only the filler carries that name among the view's children.
    return view ? static_cast<NameColumnFiller *>(view->findChild<QObject *>(
                      QString::fromLatin1(NameColumnFiller::kObjectName), Qt::FindDirectChildrenOnly))
                : nullptr;
}

}  // namespace

void TarvoSetColumnsWidth(QTreeView *view, const QStringList &identifiers)
{
    if (!view)
        return;
    QHeaderView *header = view->header();
    // The style's minimum would keep the narrow status column wider.
    int narrowest = header->minimumSectionSize();
    for (const auto &id : identifiers)
        if (const auto width = TarvoColumnWidthFor(id))
            narrowest = std::min(narrowest, width->minimum);
    header->setMinimumSectionSize(narrowest);
    // Column i is matched to identifier i; a column with an unknown identifier keeps its size.
    for (int column = 0; column < identifiers.size(); ++column)
        if (const auto width = TarvoColumnWidthFor(identifiers[column]))
            header->resizeSection(column, width->width);
    // The header is the connection's context, so the clamp lasts as long as the header does. The
    // resize it starts comes back already within the limits and stops there; columns past the list
    // get an empty identifier and are left alone.
    QObject::connect(header, &QHeaderView::sectionResized, header, [header, identifiers](int column, int, int size) {
        const auto width = TarvoColumnWidthFor(identifiers.value(column));
        if (!width)
            return;
        const int bounded = std::clamp(size, width->minimum, width->maximum);
        if (bounded != size)
            header->resizeSection(column, bounded);
    });
    const int name = int(identifiers.indexOf(QStringLiteral("name")));
    // "name" is in the table, so its lookup always has a value here.
    if (name >= 0)
        TarvoFillViewWithColumn(view, name, *TarvoColumnWidthFor(QStringLiteral("name")));
}

void TarvoFillViewWithColumn(QTreeView *view, int column, const TarvoColumnWidth &limits)
{
    TarvoFillViewWithColumns(view, {column}, limits);
}

void TarvoFillViewWithColumns(QTreeView *view, const std::vector<int> &columns, const TarvoColumnWidth &limits)
{
    // A second call on the same view keeps the first filler with its columns and limits.
    if (view && !fillerOf(view))
        new NameColumnFiller(view, columns, limits);
}

TarvoNameEditResult TarvoEndNameEdit(const std::string &text, bool trim)
{
    // With trim, only spaces and tabs at both ends are removed. Example: "  a/b " gives
    // IllegalCharacter with "a/b", and "   " gives Refresh with no name.
    std::string name = text;
    if (trim) {
        const auto first = name.find_first_not_of(" \t");
        const auto last = name.find_last_not_of(" \t");
        name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    }
    if (name.empty())
        return {TarvoNameEditOutcome::Refresh, {}};
    if (name.find('/') != std::string::npos)
        return {TarvoNameEditOutcome::IllegalCharacter, name};
    return {TarvoNameEditOutcome::Rename, name};
}

TarvoClickRoute TarvoSingleClickRoute(TarvoPaneKind pane, std::optional<int64_t> key, bool nodeExists)
{
    TarvoClickRoute route;
    switch (pane) {
    case TarvoPaneKind::FolderTree:
        route.setsActive = true;
        route.active = pane;
        if (key && nodeExists)
            route.posts.push_back({TarvosetRightPanelRoot, key, {}});
        break;
    case TarvoPaneKind::Storage:
    case TarvoPaneKind::Local:
        route.setsActive = true;
        route.active = pane;
        route.refreshDelete = true;
        break;
    case TarvoPaneKind::Network:
        route.setsActive = true;  // none is active: Delete then does nothing
        break;
    case TarvoPaneKind::Other:
        break;
    }
    return route;
}

TarvoClickRoute TarvoDoubleClickRoute(TarvoPaneKind pane, std::optional<int64_t> key, bool hasNode,
                                      std::optional<std::string> localURL, std::optional<int> row)
{
    TarvoClickRoute route;
    // A click that hits no node changes nothing.
    if (!hasNode)
        return route;
    if (pane == TarvoPaneKind::Local) {
        route.setsActive = true;
        route.active = pane;
        if (localURL) {
            // Row 0 of the local pane moves its root up; any other row with a URL becomes the new
            // local root. Without a URL the pane is only activated and Delete is refreshed.
            if (row && *row == 0)
                route.posts.push_back({TarvomoveLocalRootUp, {}, {}});
            else
                route.posts.push_back({TarvosetLocalRoot, {}, localURL});
        }
        route.refreshDelete = true;
        return route;
    }
    if (!key)
        return route;
    switch (pane) {
    case TarvoPaneKind::FolderTree:
    case TarvoPaneKind::Storage:
        route.setsActive = true;
        route.active = pane;
        route.refreshDelete = true;
        route.posts.push_back({TarvosetRightPanelRoot, key, {}});
        break;
    // No pane becomes active. The three notifications are posted in order: the storage pane is
    // pointed at the key, the files view is shown, then the item is selected.
    case TarvoPaneKind::Network:
        route.setsActive = true;
        route.posts.push_back({TarvosetRightPanelRoot, key, {}});
        route.posts.push_back({TarvoShowFilesView, {}, {}});
        route.posts.push_back({TarvoselectRightItem, key, {}});
        break;
    default:
        break;
    }
    return route;
}
