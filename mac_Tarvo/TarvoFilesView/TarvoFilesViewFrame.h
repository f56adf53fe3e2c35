// The decisions of the files view that need no window: column limits, the
// end of an in-place name edit, and where a click in a pane leads.
#ifndef TARVO_FILES_VIEW_FRAME_H
#define TARVO_FILES_VIEW_FRAME_H

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QTreeView;

struct TarvoColumnWidth {
    int minimum, maximum, width;
    bool operator==(const TarvoColumnWidth &) const = default;
};

// Limits and width of a column by identifier; none for other columns.
std::optional<TarvoColumnWidth> TarvoColumnWidthFor(const QString &identifier);
// Applies the widths to the view's columns, named by `identifiers` in
// order, and keeps each column inside its limits when the user drags it.
// Once the view shows, the "name" column takes the width the other columns
// leave in the pane, within its limits, whenever the pane or another
// column changes width: the columns fill the pane as a file manager's do.
void TarvoSetColumnsWidth(QTreeView *view, const QStringList &identifiers);
// Once the view shows, its column takes the width the other shown columns
// leave in the view, within the limits, whenever the view or another column
// changes width. Once per view.
void TarvoFillViewWithColumn(QTreeView *view, int column, const TarvoColumnWidth &limits);
// The same for columns that share what the others leave evenly (what is
// left over goes to the first), each within the limits; a hidden one takes
// no share.
void TarvoFillViewWithColumns(QTreeView *view, const std::vector<int> &columns, const TarvoColumnWidth &limits);
// The width of the "name" column in a pane whose rows are `available`
// wide beside `others` of the other shown columns.
int TarvoNameColumnWidth(int available, int others, const TarvoColumnWidth &name);
// The widths of `count` columns sharing what `others` leave of `available`.
std::vector<int> TarvoSharedColumnWidths(int available, int others, int count, const TarvoColumnWidth &limits);

enum class TarvoNameEditOutcome {
    Refresh,           // empty: the edit is dropped, the panes show the old name
    IllegalCharacter,  // a "/": the alert, then the panes show the old name
    Rename,            // the pane renames to `name`
};
struct TarvoNameEditResult {
    TarvoNameEditOutcome outcome;
    std::string name;
    bool operator==(const TarvoNameEditResult &) const = default;
};
// The end of a name edit; with trim, blanks and tabs go at both ends.
TarvoNameEditResult TarvoEndNameEdit(const std::string &text, bool trim);
// The alert of a refused name.
constexpr const char *TarvoIllegalNameMessage = "Illagal character in the filename";
constexpr const char *TarvoIllegalNameInformative = "Characters \"/\" is not allowed in a filename";

enum class TarvoPaneKind { FolderTree, Storage, Local, Network, Other };

// What a click in a pane does to the files view.
struct TarvoClickRoute {
    struct Post {
        std::string name;
        std::optional<int64_t> key;
        std::optional<std::string> url;
        bool operator==(const Post &) const = default;
    };
    bool setsActive = false;  // the active pane changes to `active`
    std::optional<TarvoPaneKind> active;
    bool refreshDelete = false;  // the toolbar's Delete follows the selection
    std::vector<Post> posts;
};

// A single click; `nodeExists`: the key names a node of the tree.
TarvoClickRoute TarvoSingleClickRoute(TarvoPaneKind pane, std::optional<int64_t> key, bool nodeExists);
// A double click on a node (none: nothing happens). For the local pane,
// `localURL` is the file URL of the clicked local object and `row` the
// clicked row when known.
TarvoClickRoute TarvoDoubleClickRoute(TarvoPaneKind pane, std::optional<int64_t> key, bool hasNode,
                                      std::optional<std::string> localURL, std::optional<int> row);

#endif
