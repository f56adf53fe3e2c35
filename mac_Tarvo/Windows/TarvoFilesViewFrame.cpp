/*
 * Holds the pure decisions of the files view: bounds for column widths, the outcome of ending an
 * in-place name edit, and the route a single or double click takes. TarvoColumnWidthFor is a
 * lookup table that TarvoSetColumnsWidth applies to a tree header twice: once for the starting
 * widths, and again on every later resize. The click functions act on nothing themselves. They
 * return a TarvoClickRoute saying whether and which pane becomes active, whether Delete is
 * refreshed, and which notifications to post, in the order they were pushed.
 */
#include "TarvoFilesViewFrame.h"

#include "TarvoNotification.h"

#include <QHeaderView>
#include <QStringList>
#include <QTreeView>

#include <algorithm>

namespace {
// Posted for the local pane and the files view itself.
constexpr const char *kMoveLocalRootUp = "TarvomoveLocalRootUp";
constexpr const char *kSetLocalRoot = "TarvosetLocalRoot";
constexpr const char *kShowFilesView = "TarvoShowFilesView";
}  // namespace

// Linear search of a six-entry table built on the first call. "date" and "dateM" share the same
// bounds. An identifier not in the table, the empty one included, gives nullopt, and callers then
// leave that column alone.
std::optional<TarvoColumnWidth> TarvoColumnWidthFor(const QString &identifier)
{
    static const std::vector<std::pair<QString, TarvoColumnWidth>> table = {
        {"name", {80, 1000, 330}}, {"size", {50, 500, 103}},  {"dateM", {100, 150, 149}},
        {"date", {100, 150, 149}}, {"status", {23, 23, 23}}, {"history", {10, 250, 80}},
    };
    for (const auto &[id, width] : table)
        if (id == identifier)
            return width;
    return std::nullopt;
}

void TarvoSetColumnsWidth(QTreeView *view, const QStringList &identifiers)
{
    if (!view)
        return;
    QHeaderView *header = view->header();
    // The style's minimum would keep the narrow status column wider.
    int narrowest = header->minimumSectionSize();
    // This only ever lowers the header's minimum, never raises it. If every listed column's
    // minimum is larger than the style's, the style's value stays.
    for (const auto &id : identifiers)
        if (const auto width = TarvoColumnWidthFor(id))
            narrowest = std::min(narrowest, width->minimum);
    header->setMinimumSectionSize(narrowest);
    // Column positions follow the order of identifiers. A column whose identifier is unknown keeps
    // its current width.
    for (int column = 0; column < identifiers.size(); ++column)
        if (const auto width = TarvoColumnWidthFor(identifiers[column]))
            header->resizeSection(column, width->width);
    // identifiers is captured by value, so the lambda does not depend on the caller's list living
    // on. Each call adds one more connection to the header.
    QObject::connect(header, &QHeaderView::sectionResized, header, [header, identifiers](int column, int, int size) {
        // value() gives an empty string past the end of the list, which finds no width, so columns
        // beyond the list are not clamped.
        const auto width = TarvoColumnWidthFor(identifiers.value(column));
        if (!width)
            return;
        // For example, dragging "name" to 1200 pixels snaps it back to the table's upper bound.
        // The nested resizeSection emits sectionResized again, but then bounded equals size and
        // the recursion stops.
        const int bounded = std::clamp(size, width->minimum, width->maximum);
        if (bounded != size)
            header->resizeSection(column, bounded);
    });
}

// Only spaces and tabs are trimmed, and only when trim is set. The checks then run in order: an
// empty name refreshes, a '/' is rejected, anything else renames. For example, "  a/b " with trim
// gives IllegalCharacter carrying "a/b".
TarvoNameEditResult TarvoEndNameEdit(const std::string &text, bool trim)
{
    std::string name = text;
    if (trim) {
        const auto first = name.find_first_not_of(" \t");
        const auto last = name.find_last_not_of(" \t");
        // When first is npos the text is all blanks or empty, and last is npos too, so the substr
        // arithmetic cannot be used.
        name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    }
    // Without trim, text made only of blanks is not empty here and goes on to Rename.
    if (name.empty())
        return {TarvoNameEditOutcome::Refresh, {}};
    if (name.find('/') != std::string::npos)
        return {TarvoNameEditOutcome::IllegalCharacter, name};
    return {TarvoNameEditOutcome::Rename, name};
}

// Folder tree: the pane becomes active, and the right panel is re-rooted only for a keyed node
// that exists. Storage and local panes: active, with Delete refreshed. Network: setsActive with no
// pane named. Other: the empty default route.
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
    if (!hasNode)
        return route;
    // The local pane needs no storage key, so it is handled before the key check below.
    if (pane == TarvoPaneKind::Local) {
        route.setsActive = true;
        route.active = pane;
        if (localURL) {
            // Row 0 is the pane root's own row, so it moves the local root up instead of entering
            // the node. Without a URL nothing is posted, but Delete is still refreshed.
            if (row && *row == 0)
                route.posts.push_back({kMoveLocalRootUp, {}, {}});
            else
                route.posts.push_back({kSetLocalRoot, {}, localURL});
        }
        route.refreshDelete = true;
        return route;
    }
    // Panes other than Local do nothing for a node without a storage key.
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
    case TarvoPaneKind::Network:
        // The network route keeps three posts in this order: re-root the right panel, show the
        // files view, then select the same key in it. No active pane is named.
        route.setsActive = true;
        route.posts.push_back({TarvosetRightPanelRoot, key, {}});
        route.posts.push_back({kShowFilesView, {}, {}});
        route.posts.push_back({TarvoselectRightItem, key, {}});
        break;
    default:
        break;
    }
    return route;
}
