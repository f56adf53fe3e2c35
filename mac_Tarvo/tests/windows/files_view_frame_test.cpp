// The files view's decisions: click routing, the end of a name edit, and
// the column limits.
#include "TarvoFilesViewFrame.h"
#include "windows_fixture.h"

#include <QHeaderView>
#include <QStandardItemModel>
#include <QTreeView>

#include <gtest/gtest.h>

using Post = TarvoClickRoute::Post;
using Posts = std::vector<Post>;

TEST(FilesViewClicks, SingleClickRouting)
{
    // Per row: pane kind, clicked key (none when the row has no key), whether a node exists for
    // the key, then the expected route.
    struct Row {
        const char *name;
        TarvoPaneKind pane;
        std::optional<int64_t> key;
        bool exists;
        bool setsActive;
        std::optional<TarvoPaneKind> active;
        bool refreshDelete;
        Posts posts;
    };
    // Only the folder tree with an existing node posts TarvosetRightPanelRoot with the key; with
    // the node gone the tree still becomes active but posts nothing. The storage and local panes
    // become active and ask refreshDelete; the network table sets the active pane to none
    // (setsActive true, active empty); Other changes nothing.
    const std::vector<Row> rows = {
        {"folder tree opens the folder in the storage pane",
         TarvoPaneKind::FolderTree,
         12,
         true,
         true,
         TarvoPaneKind::FolderTree,
         false,
         {{"TarvosetRightPanelRoot", 12, {}}}},
        {"folder tree, key of a node that is gone",
         TarvoPaneKind::FolderTree,
         12,
         false,
         true,
         TarvoPaneKind::FolderTree,
         false,
         {}},
        {"storage pane", TarvoPaneKind::Storage, 3, true, true, TarvoPaneKind::Storage, true, {}},
        {"local pane", TarvoPaneKind::Local, std::nullopt, false, true, TarvoPaneKind::Local, true, {}},
        {"network table leaves no active pane", TarvoPaneKind::Network, 3, true, true, std::nullopt, false, {}},
        {"anything else changes nothing", TarvoPaneKind::Other, 3, true, false, std::nullopt, false, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A plain function of its arguments, so this test needs no testApp.
        const auto route = TarvoSingleClickRoute(row.pane, row.key, row.exists);
        EXPECT_EQ(route.setsActive, row.setsActive);
        EXPECT_EQ(route.active, row.active);
        EXPECT_EQ(route.refreshDelete, row.refreshDelete);
        EXPECT_EQ(route.posts, row.posts);
    }
}

TEST(FilesViewClicks, DoubleClickRouting)
{
    const std::string url = "file:///home/u/Photos";
    // The first row of the local pane moves its root up; another row opens the folder.
    EXPECT_EQ(TarvoDoubleClickRoute(TarvoPaneKind::Local, std::nullopt, true, url, 0).posts,
              (Posts{{"TarvomoveLocalRootUp", {}, {}}}));
    // No row given behaves like any row but the first.
    EXPECT_EQ(TarvoDoubleClickRoute(TarvoPaneKind::Local, std::nullopt, true, url, std::nullopt).posts,
              (Posts{{"TarvosetLocalRoot", {}, url}}));
    EXPECT_EQ(TarvoDoubleClickRoute(TarvoPaneKind::Local, std::nullopt, true, url, 4).posts,
              (Posts{{"TarvosetLocalRoot", {}, url}}));
    // Storage pane and folder tree open the object.
    for (auto pane : {TarvoPaneKind::Storage, TarvoPaneKind::FolderTree}) {
        // Both panes become active and ask refreshDelete, opening the key's object.
        const auto route = TarvoDoubleClickRoute(pane, 9, true, std::nullopt, 2);
        EXPECT_EQ(route.active, pane);
        EXPECT_TRUE(route.refreshDelete);
        EXPECT_EQ(route.posts, (Posts{{"TarvosetRightPanelRoot", 9, {}}}));
    }
    // A transfer of the network table is shown and selected in the storage pane.
    const auto network = TarvoDoubleClickRoute(TarvoPaneKind::Network, 9, true, std::nullopt, std::nullopt);
    // Three posts in order: the object's root, the files view shown, then the key selected.
    EXPECT_EQ(network.active, std::nullopt);
    EXPECT_EQ(
        network.posts,
        (Posts{{"TarvosetRightPanelRoot", 9, {}}, {"TarvoShowFilesView", {}, {}}, {"TarvoselectRightItem", 9, {}}}));
    // Without a node, or a storage click without key: nothing.
    EXPECT_TRUE(TarvoDoubleClickRoute(TarvoPaneKind::Storage, 9, false, std::nullopt, 1).posts.empty());
    // A storage click with no key does not even make the pane active.
    const auto keyless = TarvoDoubleClickRoute(TarvoPaneKind::Storage, std::nullopt, true, std::nullopt, 1);
    EXPECT_FALSE(keyless.setsActive);
    EXPECT_TRUE(keyless.posts.empty());
}

TEST(FilesViewNameEdit, OutcomeOfTheNewName)
{
    struct Row {
        const char *text;
        bool trim;
        TarvoNameEditResult result;
    };
    // trim strips spaces and tabs at both ends; without it the name passes as typed. A name that
    // ends up empty refreshes instead of renaming. The "/" check runs on the trimmed text (" /x "
    // reports "/x"), and backslash, colon, star and question mark all pass.
    const std::vector<Row> rows = {
        {"report.pdf", false, {TarvoNameEditOutcome::Rename, "report.pdf"}},
        {"  spaced\t", true, {TarvoNameEditOutcome::Rename, "spaced"}},
        {"  spaced ", false, {TarvoNameEditOutcome::Rename, "  spaced "}},
        {" \t ", true, {TarvoNameEditOutcome::Refresh, ""}},
        {"", false, {TarvoNameEditOutcome::Refresh, ""}},
        {"a/b", false, {TarvoNameEditOutcome::IllegalCharacter, "a/b"}},
        {" /x ", true, {TarvoNameEditOutcome::IllegalCharacter, "/x"}},
        {"a\\b:c*?", false, {TarvoNameEditOutcome::Rename, "a\\b:c*?"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(TarvoEndNameEdit(row.text, row.trim), row.result);
    }
}

TEST(FilesViewColumns, WidthsAndLimits)
{
    // The widgets below need the application object first.
    testApp();
    QStandardItemModel model(1, 4);
    QTreeView view;
    view.setModel(&model);
    const QStringList ids{"name", "size", "status", "other"};
    // Column 3 set to 77 first, to show that an id with no limits keeps its width.
    view.header()->resizeSection(3, 77);
    TarvoSetColumnsWidth(&view, ids);
    // Defaults: name 330, size 103, status 23.
    EXPECT_EQ(view.header()->sectionSize(0), 330);
    EXPECT_EQ(view.header()->sectionSize(1), 103);
    EXPECT_EQ(view.header()->sectionSize(2), 23);
    EXPECT_EQ(view.header()->sectionSize(3), 77);  // not ours: kept
    // A drag past a limit stops at the limit.
    view.header()->resizeSection(2, 60);
    // Status's maximum is its default, 23; size's minimum is 50; 400 lies within name's limits.
    EXPECT_EQ(view.header()->sectionSize(2), 23);
    view.header()->resizeSection(1, 20);
    EXPECT_EQ(view.header()->sectionSize(1), 50);
    view.header()->resizeSection(0, 400);
    EXPECT_EQ(view.header()->sectionSize(0), 400);
    // Fields in order: minimum, maximum, default width.
    EXPECT_EQ(TarvoColumnWidthFor("history"), (TarvoColumnWidth{10, 250, 80}));
    EXPECT_EQ(TarvoColumnWidthFor("dateM"), (TarvoColumnWidth{100, 150, 149}));
}

// Once the view shows, the name column takes what the other columns leave
// of the pane, within its limits: the other columns stay in sight in a
// narrow pane and no empty header is left in a wide one.
TEST(FilesViewColumns, TheNameColumnFillsThePane)
{
    testApp();
    const TarvoColumnWidth name{80, 1000, 330};
    // Worked: 600−275 = 325 fits; 350−275 = 75 rises to the minimum 80; 2000−275 = 1725 stops at
    // 1000; 355 gives exactly 80 and 356 gives 81.
    const struct {
        int available, others, width;
    } table[] = {{600, 275, 325}, {350, 275, 80}, {2000, 275, 1000}, {355, 275, 80}, {356, 275, 81}};
    for (const auto &c : table)
        EXPECT_EQ(TarvoNameColumnWidth(c.available, c.others, name), c.width) << c.available;

    QStandardItemModel model(3, 4);
    QTreeView view;
    view.setModel(&model);
    // Without this the header's own last-section stretch would fill the rest, and the name column
    // would not have to.
    view.header()->setStretchLastSection(false);
    TarvoSetColumnsWidth(&view, {"name", "size", "dateM", "status"});
    view.show();
    // Default widths of size, dateM and status: 103 + 149 + 23 = 275.
    const int others = 103 + 149 + 23;
    for (const int paneWidth : {900, 520, 420, 300}) {
        SCOPED_TRACE(paneWidth);
        view.resize(paneWidth, 300);
        QCoreApplication::processEvents();
        const int available = view.viewport()->width();
        const int nameWidth = view.header()->sectionSize(0);
        EXPECT_EQ(nameWidth, std::max(80, available - others));
        // Once the name column sits at its minimum the columns are wider than the viewport, so the
        // exact total is checked only above it.
        if (available - others >= 80) {
            EXPECT_EQ(view.header()->length(), available) << "the columns fill the pane exactly";
        }
    }
    // A wider size column takes its room from the name column.
    view.resize(700, 300);
    QCoreApplication::processEvents();
    const int before = view.header()->sectionSize(0);
    // Size widened by 50 (103 to 153); the name column gives up those 50 and the total still
    // equals the viewport.
    view.header()->resizeSection(1, 153);
    QCoreApplication::processEvents();
    EXPECT_EQ(view.header()->sectionSize(0), before - 50);
    EXPECT_EQ(view.header()->length(), view.viewport()->width());
}
