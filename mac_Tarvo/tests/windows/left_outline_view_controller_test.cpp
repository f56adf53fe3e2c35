// The local pane over a scratch home folder: the shown folder, rename, new
// folders, the desktop trash, delete, copy and the paste that downloads,
// and drag and drop: stored objects dropped on it download, and its rows
// drag out as files.
#include "LeftOutlineViewController.h"
#include "TarvoConfig.h"
#include "commands_fixture.h"

#include "platform/guikit/pasteboard.h"

#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTreeView>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Collects the name of every visible node in display order, the top row included, so an expected
// list begins with the shown folder's own name (for example "home"), even though the model
// displays that row as "..".
std::vector<std::string> rowNames(const LeftOutlineViewController &pane)
{
    std::vector<std::string> names;
    for (const auto &node : pane.visibleNodes())
        names.push_back(node->fileObject()->name());
    return names;
}

// Starts at 1 so the top row, whose node carries the shown folder's name, is never matched.
// Returns -1 when no visible row has the name; tests that need a real row guard this with
// ASSERT_GT.
int rowOf(const LeftOutlineViewController &pane, const std::string &name)
{
    const auto nodes = pane.visibleNodes();
    for (size_t i = 1; i < nodes.size(); ++i)
        if (nodes[i]->fileObject()->name() == name)
            return int(i);
    return -1;
}

// Skips separators. With enabledOnly true it keeps only enabled actions, so comparing the two
// lists for one menu shows which entries are present but greyed out.
QStringList menuTitles(QMenu *menu, bool enabledOnly)
{
    QStringList titles;
    for (QAction *action : menu->actions())
        if (!action->isSeparator() && (!enabledOnly || action->isEnabled()))
            titles << action->text();
    return titles;
}

// Builds a scratch home holding a docs folder and notes.txt, and points HOME and XDG_DATA_HOME at
// it so trashed files land inside the scratch directory. Opened files and critical alerts go to
// hooks that record them, so the tests can read the lists instead of seeing real windows.
class LeftOutlineViewControllerTest : public CommandsTest {
protected:
    void SetUp() override
    {
        CommandsTest::SetUp();
        // Every path below is built from the scratch directory, so SetUp stops here if it could
        // not be made.
        ASSERT_TRUE(scratch.isValid());
        home = fs::path(scratch.path().toStdString()) / "home";
        fs::create_directories(home / "docs");
        std::ofstream(home / "notes.txt") << "n";
        // Both variables are saved before being overwritten, so TearDown can put them back and
        // later tests see the real environment.
        oldHome = qgetenv("HOME");
        oldData = qgetenv("XDG_DATA_HOME");
        qputenv("HOME", QByteArray::fromStdString(home.string()));
        // Set explicitly so the desktop trash resolves to home/.local/share/Trash, the folder the
        // trash test inspects.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((home / ".local/share").string()));
        LeftOutlineViewController::Hooks hooks;
        hooks.openFile = [this](const QString &path) { opened << path; };
        hooks.criticalAlert = [this](const QString &m, const QString &i) { criticals << m + " / " + i; };
        hooks.downloadDelay = 0;
        pane = std::make_unique<LeftOutlineViewController>(hooks, ops, home.string());
        pane->view();
    }
    void TearDown() override
    {
        // The pane is destroyed first, before the environment is restored and the base fixture is
        // torn down, so it never outlives the scratch home or the ops it was built with.
        pane.reset();
        qputenv("HOME", oldHome);
        qputenv("XDG_DATA_HOME", oldData);
        CommandsTest::TearDown();
    }
    // Row numbers are passed straight through as the core's selected keys, so in these tests a
    // selected key is a visible row index.
    void select(std::vector<int> rows)
    {
        TarvoCore::sharedInstance().setSelectedKeys(std::vector<TarvoObjectKey>(rows.begin(), rows.end()));
    }
    // Stands in for a user picking a context-menu entry: it sets the selection, posts the menu
    // notification against the outline view with the entry's title, then settles so queued work
    // finishes before the asserts. The row in the info is always 0; the rows acted on come from
    // the selection.
    void localMenu(const std::string &title, std::vector<int> rows)
    {
        select(rows);
        halvane::notify::UserInfo info;
        info["row"] = int64_t(0);
        info["title"] = title;
        halvane::notify::Center::defaultCenter().post("TarvolocalViewContextMenu", pane->outlineView(),
                                                      std::move(info));
        settle();
    }

    QTemporaryDir scratch;
    fs::path home;
    QByteArray oldHome, oldData;
    QStringList opened, criticals;
    std::unique_ptr<LeftOutlineViewController> pane;
};

}  // namespace

TEST_F(LeftOutlineViewControllerTest, DoubleClicksOpenFoldersClimbAndOpenFiles)
{
    fs::create_directories(home / "docs/inner");
    pane->refreshLocalView();
    EXPECT_EQ(rowNames(*pane), (std::vector<std::string>{"home", "docs", "notes.txt"}));
    // The top row's node is the shown folder itself, but the model displays it as "..", the entry
    // that climbs.
    EXPECT_EQ(pane->model()->data(pane->model()->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral(".."));
    // A double-click on a folder row makes that folder the root, and only its own entries are
    // listed under it.
    pane->doDoubleClick(rowOf(*pane, "docs"));
    EXPECT_EQ(pane->leftRoot()->fileObject()->path(), (home / "docs").string());
    EXPECT_EQ(rowNames(*pane), (std::vector<std::string>{"docs", "inner"}));
    // Two climbs from docs: the first returns to home, and the second reaches the scratch
    // directory that holds home.
    pane->doDoubleClick(0);
    pane->doDoubleClick(0);
    EXPECT_EQ(pane->leftRoot()->fileObject()->path(), home.parent_path().string());
    pane->setLocalRoot(QString::fromStdString(home.string()));
    pane->doDoubleClick(rowOf(*pane, "notes.txt"));
    EXPECT_EQ(opened, QStringList{QString::fromStdString((home / "notes.txt").string())});
    // Opening a file goes through the openFile hook and leaves the root where it was.
    EXPECT_EQ(pane->leftRoot()->fileObject()->path(), home.string());
    pane->setLocalRoot(QString());  // refused
    EXPECT_EQ(pane->leftRoot()->fileObject()->path(), home.string());

    // A folder opened in place is listed below it; collapsed, it forgets.
    pane->expandLocal(pane->nodeAtRow(rowOf(*pane, "docs")));
    EXPECT_EQ(rowNames(*pane), (std::vector<std::string>{"home", "docs", "inner", "notes.txt"}));
    EXPECT_TRUE(pane->outlineView()->isExpanded(pane->model()->index(0, 0, pane->model()->index(0, 0))));
}

TEST_F(LeftOutlineViewControllerTest, RenameNeverReplacesAnExistingEntry)
{
    std::ofstream(home / "keep.txt") << "keep";
    pane->refreshLocalView();
    // Renaming works on the selected row: a rename ends with a selection and a call to
    // textDidEndRenameEditing.
    pane->selectRow(rowOf(*pane, "notes.txt"));
    pane->textDidEndRenameEditing("renamed.txt");
    settle();
    EXPECT_TRUE(fs::exists(home / "renamed.txt"));
    EXPECT_FALSE(fs::exists(home / "notes.txt"));
    // After the rename, the selection follows the entry to the row it now sorts into.
    EXPECT_EQ(pane->selectedRow(), rowOf(*pane, "renamed.txt"));

    pane->selectRow(rowOf(*pane, "renamed.txt"));
    // A rename onto an existing name must fail without touching either file: keep.txt keeps its
    // contents and renamed.txt stays.
    pane->textDidEndRenameEditing("keep.txt");
    settle();
    std::string kept;
    std::ifstream(home / "keep.txt") >> kept;
    EXPECT_EQ(kept, "keep");
    EXPECT_TRUE(fs::exists(home / "renamed.txt"));
    // Names that climb out of the folder, or name the parent, are refused. Both checks follow: the
    // source still exists, and nothing appears in home's parent folder.
    for (const char *bad : {"../out.txt", ".."}) {
        pane->selectRow(rowOf(*pane, "renamed.txt"));
        pane->textDidEndRenameEditing(bad);
    }
    EXPECT_TRUE(fs::exists(home / "renamed.txt"));
    EXPECT_FALSE(fs::exists(home.parent_path() / "out.txt"));
}

TEST_F(LeftOutlineViewControllerTest, NewFolderBesideAFileTakesTheNextFreeName)
{
    // With "New Folder" and "New Folder 1" already taken, the next free name is "New Folder 2".
    fs::create_directories(home / "New Folder");
    fs::create_directories(home / "New Folder 1");
    pane->refreshLocalView();
    std::vector<int64_t> edited;
    // Records the key of each edit-item notification, using -1 when a notification carries no key.
    // The test expects exactly one, the new folder's row, which starts name editing there.
    TarvoNotification::addObserver(this, "TarvolocalViewEditItem", [&](const halvane::notify::Notification &n) {
        edited.push_back(TarvoNotification::keyForNotification(n).value_or(-1));
    });
    // The menu is opened on a file row, and the folder is still made in the shown folder beside
    // that file.
    localMenu("Create folder", {rowOf(*pane, "notes.txt")});
    // The observer is removed at once, because its lambda holds a reference to the local vector.
    TarvoNotification::removeObserver(this, "TarvolocalViewEditItem");
    EXPECT_TRUE(fs::is_directory(home / "New Folder 2"));
    const int row = rowOf(*pane, "New Folder 2");
    EXPECT_EQ(edited, std::vector<int64_t>{row});
    EXPECT_EQ(pane->selectedRow(), row);
}

TEST_F(LeftOutlineViewControllerTest, TrashThreeOfTwelveIntoTheDesktopTrashAndDeleteWithTheList)
{
    // This makes files f10.txt to f21.txt. f11, f15 and f20 are i = 1, 5 and 10, the indices
    // skipped in the check of the survivors below.
    for (int i = 0; i < 12; ++i)
        std::ofstream(home / ("f" + std::to_string(10 + i) + ".txt")) << i;
    pane->refreshLocalView();
    const std::vector<int> three{rowOf(*pane, "f11.txt"), rowOf(*pane, "f15.txt"), rowOf(*pane, "f20.txt")};
    select({0, three[0], three[1], three[2]});  // the top row never takes part
    pane->localViewContextMenuTrashAlert();
    auto *alert = pane->lastAlert();
    ASSERT_TRUE(alert);
    // The count is 3 rather than 4, because the top row in the selection is dropped before the
    // question is asked.
    EXPECT_EQ(alert->messageText(), QStringLiteral("Delete/Move to trash 3 objects?"));
    EXPECT_EQ(alert->buttonTitles(), (QStringList{"Cancel", "Move to trash", "Delete all 3 objects"}));
    ASSERT_TRUE(pressAlertButton(alert, "Move to trash"));
    settle();
    // The trash follows the desktop layout: each trashed file goes under files/, with a matching
    // .trashinfo record under info/.
    const fs::path trash = home / ".local/share/Trash";
    for (const char *name : {"f11.txt", "f15.txt", "f20.txt"}) {
        EXPECT_FALSE(fs::exists(home / name)) << name;
        EXPECT_TRUE(fs::exists(trash / "files" / name)) << name;
        EXPECT_TRUE(fs::exists(trash / "info" / (std::string(name) + ".trashinfo"))) << name;
    }
    // The other nine f files must be untouched.
    for (int i = 0; i < 12; ++i) {
        if (i != 1 && i != 5 && i != 10) {
            EXPECT_TRUE(fs::exists(home / ("f" + std::to_string(10 + i) + ".txt"))) << i;
        }
    }
    // A trash that succeeds raises no critical alert.
    EXPECT_TRUE(criticals.isEmpty());

    // Twelve rows: ten paths and the dots line; "Delete all" removes them.
    std::ofstream(home / "x1") << 1;
    std::ofstream(home / "x2") << 2;
    std::ofstream(home / "x3") << 3;
    pane->refreshLocalView();
    // Home now holds thirteen regular files: notes.txt, the nine remaining f files, and x1 to x3.
    // The loop takes the first twelve file rows in display order, and skips folders such as docs
    // through the isFile check.
    std::vector<int> twelve;
    for (size_t r = 1; r < pane->visibleNodes().size() && twelve.size() < 12; ++r)
        if (pane->nodeAtRow(int(r))->fileObject()->isFile())
            twelve.push_back(int(r));
    ASSERT_EQ(twelve.size(), 12u);
    select(twelve);
    pane->localViewContextMenuTrashAlert();
    alert = pane->lastAlert();
    const QStringList lines = alert->informativeText().split('\n');
    ASSERT_EQ(lines.size(), 11);
    EXPECT_EQ(lines.last(), QStringLiteral("............................"));
    // The button counts the whole selection (12), not only the ten paths written in the text.
    EXPECT_EQ(alert->buttonTitles().last(), QStringLiteral("Delete all 12 objects"));
    ASSERT_TRUE(pressAlertButton(alert, "Delete all 12 objects"));
    settle();
    // notes.txt was among the twelve; x3 was the thirteenth file.
    std::vector<std::string> files;
    // Folders are skipped here. directory_iterator gives no order, but only one file is expected,
    // so the comparison does not depend on order.
    for (const auto &entry : fs::directory_iterator(home))
        if (entry.is_regular_file())
            files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"x3"});
    // docs was never selected, so it must still exist.
    EXPECT_TRUE(fs::exists(home / "docs"));
}

TEST_F(LeftOutlineViewControllerTest, DeleteRemovesOnlyInsideTheFolderItWasListedInAndFollowsNoLink)
{
    // This folder is a sibling of home inside the scratch directory, outside anything the pane
    // lists.
    const fs::path elsewhere = fs::path(scratch.path().toStdString()) / "elsewhere";
    fs::create_directories(elsewhere / "data");
    std::ofstream(elsewhere / "data/precious") << "keep";
    fs::create_directories(home / "box/data/inner");
    std::ofstream(home / "box/data/inner/old") << "old";
    // A link inside the folder to be deleted points at elsewhere. A delete that followed it would
    // reach precious.
    fs::create_directory_symlink(elsewhere, home / "box/data/inner/away");
    pane->setLocalRoot(QString::fromStdString((home / "box").string()));
    const int row = rowOf(*pane, "data");
    ASSERT_GT(row, 0);

    // The folder shown is swapped for a link to a folder that holds an
    // entry of the same name before the user confirms.
    fs::rename(home / "box", home / "box-aside");
    // box is now a link to elsewhere, which has its own data folder. A delete that resolved the
    // stored path again would hit elsewhere/data.
    fs::create_directory_symlink(elsewhere, home / "box");
    select({row});
    pane->localViewContextMenuTrashAlert();
    // The delete must fail rather than act on the swapped path. The failure reaches the
    // criticalAlert hook as message " / " informative text.
    ASSERT_TRUE(pressAlertButton(pane->lastAlert(), "Delete this folder"));
    settle();
    EXPECT_TRUE(fs::exists(elsewhere / "data/precious"));
    EXPECT_TRUE(fs::exists(home / "box-aside/data/inner/old"));
    EXPECT_EQ(criticals,
              QStringList{"Unable to delete item: \"" + QString::fromStdString((home / "box/data").string()) +
                          "\" / Please check permitions"});

    // Back in place, the same entry goes; the link inside it goes as a link.
    fs::remove(home / "box");
    fs::rename(home / "box-aside", home / "box");
    // With box back in place, the view is refreshed so the row refers to the real data folder
    // again.
    pane->refreshLocalView();
    select({rowOf(*pane, "data")});
    pane->localViewContextMenuTrashAlert();
    ASSERT_TRUE(pressAlertButton(pane->lastAlert(), "Delete this folder"));
    settle();
    // data is gone but box stays, and precious survives: the inner away link was removed as a
    // link, without walking into elsewhere.
    EXPECT_FALSE(fs::exists(home / "box/data"));
    EXPECT_TRUE(fs::exists(home / "box"));
    EXPECT_TRUE(fs::exists(elsewhere / "data/precious"));
    // Still 1: the successful delete added no alert.
    EXPECT_EQ(criticals.size(), 1);

    // A folder the user opened through a link of their own is the folder
    // listed: its entries are deleted as any others.
    fs::create_directory_symlink(elsewhere, home / "shortcut");
    // Unlike the swap above, the user opened this link as the root, so its listed entries are the
    // ones to delete.
    pane->setLocalRoot(QString::fromStdString((home / "shortcut").string()));
    select({rowOf(*pane, "data")});
    pane->localViewContextMenuTrashAlert();
    ASSERT_TRUE(pressAlertButton(pane->lastAlert(), "Delete this folder"));
    settle();
    EXPECT_FALSE(fs::exists(elsewhere / "data"));
    // Only the entry inside was removed; the user's link itself remains.
    EXPECT_TRUE(fs::is_symlink(home / "shortcut"));
    EXPECT_EQ(criticals.size(), 1);
}

TEST_F(LeftOutlineViewControllerTest, MenusForTheTopRowAndForSeveralRows)
{
    select({0});
    std::unique_ptr<QMenu> menu(pane->rightClickMenu());
    // A lone top row gets the full menu, with Paste and Delete present but disabled.
    EXPECT_EQ(menuTitles(menu.get(), false), (QStringList{"Copy", "Paste ...", "Rename", "Create folder", "Delete"}));
    EXPECT_EQ(menuTitles(menu.get(), true), (QStringList{"Copy", "Rename", "Create folder"}));
    // Copy of the top row alone stores nothing but empties the pasteboard.
    halvane::gui::Pasteboard::general().writeString("old");
    // Copy of only the top row writes nothing, yet clears the old string and leaves no file paths.
    localMenu("Copy", {0});
    EXPECT_FALSE(halvane::gui::Pasteboard::general().string());
    EXPECT_TRUE(halvane::gui::Pasteboard::general().filePaths().isEmpty());

    // With two rows selected, Rename and Create folder drop out of the menu, and Paste stays
    // disabled.
    select({1, 2});
    menu.reset(pane->rightClickMenu());
    EXPECT_EQ(menuTitles(menu.get(), false), (QStringList{"Copy", "Paste ...", "Delete"}));
    EXPECT_EQ(menuTitles(menu.get(), true), (QStringList{"Copy", "Delete"}));

    // Copy puts the full local paths on the pasteboard, in row order.
    localMenu("Copy", {rowOf(*pane, "docs"), rowOf(*pane, "notes.txt")});
    EXPECT_EQ(halvane::gui::Pasteboard::general().filePaths(),
              (QStringList{QString::fromStdString((home / "docs").string()),
                           QString::fromStdString((home / "notes.txt").string())}));

    // The toolbar's Delete with the top row among the selection asks about the rest only.
    pane->selectRow(0);
    pane->deleteSelectedItems();
    // With only the top row selected there is nothing to ask about, and the selection comes out
    // empty; an absent selection counts as empty through value_or.
    EXPECT_FALSE(TarvoCore::sharedInstance().selectedKeys().value_or(std::vector<TarvoObjectKey>{}).size());
}

TEST_F(LeftOutlineViewControllerTest, PasteDownloadsHeldStorageObjectsIntoTheRowsFolder)
{
    // 999999 matches no object. The expected download lists only the other two keys, so the
    // unknown key is dropped.
    TarvoCore::sharedInstance().draggedNodes() = {keyOf(a), keyOf(b), 999999};
    select({rowOf(*pane, "docs")});
    std::unique_ptr<QMenu> menu(pane->rightClickMenu());
    // Held keys enable Paste on a folder row, next to the entries a single folder row already
    // gets.
    EXPECT_EQ(menuTitles(menu.get(), true), (QStringList{"Copy", "Paste ...", "Rename", "Create folder", "Delete"}));
    // A string is put on the pasteboard first, so the check after the paste shows the paste
    // cleared it.
    halvane::gui::Pasteboard::general().writeString("x");
    localMenu("Paste copy of items", {rowOf(*pane, "docs")});
    // Two operation calls are expected: a content read, then one download of both keys.
    ASSERT_TRUE(waitUntil([&] { return ops.calls.size() == 2; }));
    const fs::path docs = home / "docs";
    EXPECT_TRUE(fs::is_directory(docs / "a"));
    EXPECT_EQ(a->coreObject()->fileURL, (docs / "a").string());
    EXPECT_EQ(b->coreObject()->fileURL, (docs / "b.txt").string());
    EXPECT_FALSE(a->coreObject()->preExist);
    EXPECT_EQ(
        ops.calls,
        (std::vector<std::string>{"readContent " + std::to_string(keyOf(a)) + " -1 0 0 TarvoexpandItem",
                                  "download " + RecordingOperations::keysText({keyOf(a), keyOf(b)}) + " sender"}));
    // The paste uses up the held keys.
    EXPECT_TRUE(TarvoCore::sharedInstance().draggedNodes().empty());
    EXPECT_FALSE(halvane::gui::Pasteboard::general().string());

    // On a file row: into the file's folder, moving; the used-up keys paste nothing more.
    ops.calls.clear();
    // A b.txt already in home makes the download target pre-existing, which preExist reports
    // below.
    std::ofstream(home / "b.txt") << "there";
    TarvoCore::sharedInstance().draggedNodes() = {keyOf(b)};
    // On a file row the target is the file's folder, home here; "Move items" asks for downloadMove
    // instead of download.
    localMenu("Move items", {rowOf(*pane, "notes.txt")});
    ASSERT_TRUE(waitUntil([&] { return ops.calls.size() == 2; }));
    EXPECT_EQ(ops.calls.back(), "downloadMove " + std::to_string(keyOf(b)) + " sender");
    EXPECT_TRUE(b->coreObject()->preExist);
    ops.calls.clear();
    // The keys were used up by the first move, so a repeat starts no operation at all.
    localMenu("Move items", {rowOf(*pane, "notes.txt")});
    settle();
    EXPECT_TRUE(ops.calls.empty());
}

namespace {

// Shows the outline at a fixed size, so that visualRect and dropTargetAt map screen points to real
// rows.
class LeftOutlineViewControllerDropTest : public LeftOutlineViewControllerTest {
protected:
    void SetUp() override
    {
        LeftOutlineViewControllerTest::SetUp();
        outline = pane->outlineView();
        outline->resize(400, 300);
        outline->show();
    }
    // Returns the centre of the row's visual rectangle, a point that lands on that row.
    QPoint pointOnRow(int row)
    {
        return outline->visualRect(pane->model()->indexForNode(pane->nodeAtRow(row).get())).center();
    }
    // A drag of stored objects as the storage pane starts it.
    std::unique_ptr<QMimeData> storageDrag(const std::vector<TarvoTreeNodePtr> &nodes)
    {
        return pane->dragAndDrop().mimeDataForNodes(nodes);
    }
    QTreeView *outline = nullptr;
};

}  // namespace

TEST_F(LeftOutlineViewControllerDropTest, StoredObjectsDroppedOnAFolderRowOrThePaneDownloadIntoThatFolder)
{
    // Five pixels above the viewport's bottom edge is below the few listed rows, so it hits no row
    // and falls to the shown folder.
    const QPoint below(20, outline->viewport()->height() - 5);
    struct Case {
        const char *name;
        QPoint at;
        bool copyHeld;
        fs::path folder;
        const char *download;
    };
    // The folder row targets docs. The top row and the empty space below both target home. Only
    // the case with the copy key held expects downloadMove.
    const std::vector<Case> cases = {
        {"a folder row", pointOnRow(rowOf(*pane, "docs")), false, home / "docs", "download "},
        {"the top row", pointOnRow(0), false, home, "download "},
        {"below the rows, copy key held", below, true, home, "downloadMove "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ops.calls.clear();
        const auto data = storageDrag({a, b});
        const auto target = pane->dropTargetAt(c.at);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->fileObject()->path(), c.folder.string());
        // The drop is validated first, the same way a drag-over would ask, before it is accepted.
        EXPECT_NE(pane->validateDrop(target, data.get(), true), Qt::IgnoreAction);
        ASSERT_TRUE(pane->acceptDrop(target, data.get(), true, c.copyHeld));
        ASSERT_TRUE(waitUntil([&] { return ops.calls.size() == 2; }));
        EXPECT_EQ(
            ops.calls,
            (std::vector<std::string>{"readContent " + std::to_string(keyOf(a)) + " -1 0 0 TarvoexpandItem",
                                      c.download + RecordingOperations::keysText({keyOf(a), keyOf(b)}) + " sender"}));
        EXPECT_TRUE(fs::is_directory(c.folder / "a"));
        EXPECT_EQ(a->coreObject()->fileURL, (c.folder / "a").string());
        EXPECT_EQ(b->coreObject()->fileURL, (c.folder / "b.txt").string());
        // The stored objects stay: nothing is deleted for the drag.
        pane->dragEnded();
        EXPECT_TRUE(TarvoCore::sharedInstance().draggedNodes().empty());
        EXPECT_NE(TarvoTreeNode::objectForKey(keyOf(b)), nullptr);
    }
}

TEST_F(LeftOutlineViewControllerDropTest, StoredNamesThatWouldLeaveTheFolderAreNotDownloaded)
{
    const auto up = add(vault, 2, "..");
    const auto climbing = add(vault, 3, "../../escape.txt");
    const auto data = storageDrag({up, climbing, b});
    const auto docs = pane->nodeAtRow(rowOf(*pane, "docs"));
    // Of the three objects, the two whose names would resolve outside docs are dropped before any
    // download starts.
    ASSERT_TRUE(pane->acceptDrop(docs, data.get(), true, false));
    ASSERT_TRUE(waitUntil([&] { return ops.calls.size() == 2; }));
    // Only b.txt goes, and nothing was made outside the folder.
    EXPECT_EQ(ops.calls.back(), "download " + std::to_string(keyOf(b)) + " sender");
    // The refused objects never get a local file URL.
    EXPECT_FALSE(up->coreObject()->fileURL.has_value());
    EXPECT_FALSE(climbing->coreObject()->fileURL.has_value());
    EXPECT_FALSE(fs::exists(home.parent_path() / "escape.txt"));

    // All names refused: nothing starts at all.
    ops.calls.clear();
    const auto onlyBad = storageDrag({up, climbing});
    // The return value is ignored; the only claim is that no operation starts. processEvents then
    // gives any queued start a chance to run before the check.
    pane->acceptDrop(docs, onlyBad.get(), true, false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(ops.calls.empty());
}

TEST_F(LeftOutlineViewControllerDropTest, TheLocalPaneRefusesFilesFileRowsAndForeignStorageData)
{
    const QPoint onDocs = pointOnRow(rowOf(*pane, "docs"));
    const auto docs = pane->dropTargetAt(onDocs);
    const auto file = pane->dropTargetAt(pointOnRow(rowOf(*pane, "notes.txt")));
    QMimeData fileManager;
    fileManager.setUrls({QUrl::fromLocalFile(QString::fromStdString((home / "notes.txt").string()))});

    // Keys left by the storage pane's Copy never pass for a drag of local files.
    TarvoCore::sharedInstance().draggedNodes() = {keyOf(b)};
    pane->selectRow(rowOf(*pane, "notes.txt"));
    // Dragging the pane's own rows carries file URLs only, never the storage type, and clears the
    // keys held from the storage pane.
    const auto ownRows = pane->dragDataForSelection();
    ASSERT_TRUE(ownRows);
    EXPECT_EQ(ownRows->urls(), QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString((home / "notes.txt").string()))});
    EXPECT_FALSE(ownRows->hasFormat(TarvoStorageDragType()));
    EXPECT_TRUE(TarvoCore::sharedInstance().draggedNodes().empty());

    const auto stored = storageDrag({b});
    struct Case {
        const char *name;
        TarvoFileNode::Ptr target;
        const QMimeData *data;
        bool fromOutline;
    };
    // Each case must be refused both by validateDrop and by acceptDrop: a file row as target,
    // storage data not from the outlines, plain file URLs, and the pane's own rows.
    const std::vector<Case> cases = {
        {"stored objects on a file row", file, stored.get(), true},
        {"storage data not from our outlines", docs, stored.get(), false},
        {"files from the file manager", docs, &fileManager, false},
        {"the pane's own rows", docs, ownRows.get(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pane->validateDrop(c.target, c.data, c.fromOutline), Qt::IgnoreAction);
        EXPECT_FALSE(pane->acceptDrop(c.target, c.data, c.fromOutline, false));
    }

    // The real events say no as well: the drag shows that it cannot land,
    // and a drop is left unaccepted.
    QDragEnterEvent enter(onDocs, Qt::CopyAction | Qt::MoveAction, &fileManager, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(outline->viewport(), &enter);
    QDragMoveEvent move(onDocs, Qt::CopyAction | Qt::MoveAction, &fileManager, Qt::LeftButton, Qt::NoModifier);
    // The events are accepted before being sent, so a false afterwards shows that the view itself
    // rejected them.
    move.accept();
    QCoreApplication::sendEvent(outline->viewport(), &move);
    EXPECT_FALSE(move.isAccepted());
    QDropEvent drop(onDocs, Qt::CopyAction | Qt::MoveAction, &fileManager, Qt::LeftButton, Qt::NoModifier);
    drop.accept();
    QCoreApplication::sendEvent(outline->viewport(), &drop);
    EXPECT_FALSE(drop.isAccepted());
    QCoreApplication::processEvents();
    // No operation started, and the local file dragged in is still in place.
    EXPECT_TRUE(ops.calls.empty());
    EXPECT_TRUE(fs::exists(home / "notes.txt"));
}

TEST_F(LeftOutlineViewControllerDropTest, DropOperationsReachTheCommandsWithTheirSenderAndSettings)
{
    // The application's operations read the drops' settings from the
    // configuration.
    TarvoConfig &config = TarvoConfig::sharedInstance();
    // The old value is saved (an empty string if it is missing) and restored right after, so the
    // shared configuration does not leak into other tests.
    const auto oldUpload = config.stringForKey("defaulUploadAction");
    config.setString_ForKey("Move", "defaulUploadAction");
    // The standard operations read the live configuration, so the change is seen at once.
    EXPECT_EQ(TarvoCommandOperations::standard().setting("defaulUploadAction"), "Move");
    config.setString_ForKey(oldUpload.value_or(""), "defaulUploadAction");
    // A drop takes its settings and sender through the same operations as
    // the commands.
    ops.settings["defaulUploadAction"] = "Move";
    ops.settings["defaulDragAndDropAction"] = "copy";
    auto sender = std::make_shared<RecordingSender>();
    TarvoDragAndDropController controller(ops, sender);
    controller.transferDelay = 0;

    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/one.txt"))});
    // Files dropped on a produce a folder read of a first, then uploadMove, matching the "Move"
    // upload setting.
    controller.acceptStorageDrop(a, false, &files, false);
    ASSERT_TRUE(waitUntil([&] { return ops.calls.size() == 2; }));
    EXPECT_EQ(ops.calls[0], "readFolder " + a->path() + " 0 0 0 TarvoexpandItem");
    EXPECT_EQ(ops.calls[1], "uploadMove 1 -> " + a->path() + " /tmp/one.txt");

    const auto stored = controller.mimeDataForNodes({b});
    // A drop of stored data gives a copy, matching the "copy" drag-and-drop setting set above. No
    // folder read comes first this time, so the third call is the copy.
    controller.acceptStorageDrop(a, true, stored.get(), false);
    ASSERT_TRUE(waitUntil([&] { return ops.calls.size() == 3; }));
    EXPECT_EQ(ops.calls[2], "copy " + std::to_string(keyOf(b)) + " -> " + a->path());
    // The controller passed its sender through to the operations.
    EXPECT_EQ(ops.sender, sender);
    controller.dragEnded();
}

TEST_F(LeftOutlineViewControllerDropTest, ADragOfRowsShowsAnImageOfThemAndCarriesTheFiles)
{
    auto *selection = outline->selectionModel();
    auto indexOfRow = [&](int row) { return pane->model()->indexForNode(pane->nodeAtRow(row).get()); };
    // A single selected row gives a drag with an image and that row's file URL.
    selection->select(indexOfRow(rowOf(*pane, "notes.txt")),
                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    std::unique_ptr<QDrag> one(pane->makeDragForSelection());
    ASSERT_NE(one, nullptr);
    ASSERT_FALSE(one->pixmap().isNull());
    ASSERT_TRUE(one->mimeData()->hasUrls());
    EXPECT_EQ(one->mimeData()->urls().value(0).toLocalFile().toStdString(), (home / "notes.txt").string());

    // Adding docs to the selection gives two URLs and a taller image, one line per row.
    selection->select(indexOfRow(rowOf(*pane, "docs")), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    std::unique_ptr<QDrag> two(pane->makeDragForSelection());
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->mimeData()->urls().size(), 2);
    EXPECT_GT(two->pixmap().height(), one->pixmap().height()) << "one line per row";

    selection->clear();
    EXPECT_EQ(pane->makeDragForSelection(), nullptr) << "no selection, no drag";
    pane->dragEnded();
}
