// The folder-tree drawer over a storage tree: folders only below the root,
// the expansion mark of a vault that holds only its hidden trash, the
// first reload that opens the root, the end of a name edit, deleting the
// selected folders, clicks, folders collapsed before they go, and drag and
// drop onto and out of the tree.
#include "FolderTreeViewController.h"
#include "TarvoNotification.h"
#include "TarvoTreeModel.h"
#include "operations_recorder.h"
#include "storage_tree_fixture.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QUrl>

namespace {

class FolderTreeTest : public StorageTreeTest {
protected:
    void SetUp() override
    {
        StorageTreeTest::SetUp();
        // A second vault whose only folder is its hidden trash.
        solo = add(root, 1, "Solo");
        soloTrash = add(solo, 2, ".Trash");
        FolderTreeViewController::Owner owner;
        owner.moveToTrash = [this](const std::vector<TarvoObjectKey> &keys, FolderTreeViewController *,
                                   bool deleteButton) {
            trashed = keys;
            trashedWithDelete = deleteButton;
        };
        owner.operations = &ops;
        tree = std::make_unique<FolderTreeViewController>(nullptr, std::move(owner));
        tree->dragAndDrop().transferDelay = 0;
        tree->view()->resize(300, 400);
        tree->view()->show();
        for (const char *name :
             {"TarvorefreshFolderTreeView", "TarvosingleClick", "TarvodoubleClick", "Tarvounselected"})
            TarvoNotification::addObserver(this, name, [this, name](const halvane::notify::Notification &n) {
                posts.push_back({name, TarvoNotification::keyForNotification(n)});
            });
    }
    void TearDown() override
    {
        for (const char *name :
             {"TarvorefreshFolderTreeView", "TarvosingleClick", "TarvodoubleClick", "Tarvounselected"})
            TarvoNotification::removeObserver(this, name);
        tree.reset();
        TarvoTreeNode::setShowHiddenItems(false);
        StorageTreeTest::TearDown();
    }
    TarvoTreeModel *model() { return tree->outlineView()->treeModel(); }
    QModelIndex indexOf(const TarvoTreeNodePtr &node) { return model()->indexForNode(node); }
    std::vector<std::string> childNames(const TarvoTreeNodePtr &node)
    {
        std::vector<std::string> out;
        const QModelIndex parent = indexOf(node);
        for (int i = 0; i < model()->rowCount(parent); ++i)
            out.push_back(model()->nodeForIndex(model()->index(i, 0, parent))->coreObject()->name());
        return out;
    }
    void select(std::initializer_list<TarvoTreeNodePtr> nodes)
    {
        auto *selection = tree->outlineView()->selectionModel();
        selection->clear();
        for (const auto &node : nodes)
            selection->select(indexOf(node), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    size_t count(const std::string &name) const
    {
        return size_t(std::count_if(posts.begin(), posts.end(), [&](const auto &p) { return p.first == name; }));
    }

    TarvoTreeNodePtr solo, soloTrash;
    // Renames and drops of the tree.
    RecordingOperations ops;
    std::unique_ptr<FolderTreeViewController> tree;
    std::vector<TarvoObjectKey> trashed;
    bool trashedWithDelete = false;
    std::vector<std::pair<std::string, std::optional<int64_t>>> posts;
};

}  // namespace

TEST_F(FolderTreeTest, FoldersOnlyAndTheHiddenTrash)
{
    // Before the storage root exists the tree has no rows.
    TarvoCore::sharedInstance().setTarvoRoot(nullptr);
    tree->refreshView();
    EXPECT_EQ(model()->rowCount(), 0);
    EXPECT_FALSE(tree->currentSelection());

    // The first reload with a root shows it expanded to its vaults.
    TarvoCore::sharedInstance().setTarvoRoot(root);
    tree->refreshView();
    ASSERT_EQ(model()->rowCount(), 1);
    EXPECT_TRUE(tree->outlineView()->isExpanded(model()->index(0, 0)));
    EXPECT_EQ(tree->currentSelection(), root);
    EXPECT_EQ(childNames(root), (std::vector<std::string>{"Docs", "Solo"}));
    // Files are no rows: "Docs" shows its folders only.
    EXPECT_EQ(childNames(vault), (std::vector<std::string>{"Trash", "a"}));
    EXPECT_EQ(childNames(a), (std::vector<std::string>{"inner"}));
    EXPECT_EQ(childNames(trash), std::vector<std::string>{});
    // Only "name" and "status" show.
    const QStringList &ids = TarvoTreeModel::columnIdentifiers();
    for (int i = 0; i < ids.size(); ++i)
        EXPECT_EQ(tree->outlineView()->isColumnHidden(i), ids[i] != "name" && ids[i] != "status") << i;

    // "Solo" holds only its hidden trash: an expansion mark, no children.
    EXPECT_TRUE(model()->hasChildren(indexOf(solo)));
    EXPECT_EQ(model()->rowCount(indexOf(solo)), 0);
    // A folder holding only a file has no mark.
    EXPECT_FALSE(model()->hasChildren(indexOf(trash)));
    // With hidden items shown the trash folder is a row.
    TarvoTreeNode::setShowHiddenItems(true);
    root->fillIndexPath();
    tree->refreshView();
    EXPECT_EQ(childNames(solo), std::vector<std::string>{".Trash"});

    // A later reload keeps what is open.
    tree->outlineView()->expand(indexOf(vault));
    tree->refreshView();
    EXPECT_TRUE(tree->outlineView()->isExpanded(indexOf(vault)));
    EXPECT_TRUE(tree->outlineView()->isExpanded(model()->index(0, 0)));
}

TEST_F(FolderTreeTest, EndOfANameEdit)
{
    tree->refreshView();
    tree->outlineView()->expandAll();
    struct Case {
        const char *name;
        TarvoTreeNodePtr row;  // the selected row
        const char *text;
        bool renames;
    };
    const Case cases[] = {
        {"the root row only refreshes", root, "x", false},
        {"a vault only refreshes", vault, "Other", false},
        {"the same name only refreshes", a, "a", false},
        {"a new name renames the folder", a, "b2", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        posts.clear();
        ops.clear();
        select({c.row});
        tree->textDidEndRenameEditing(QString::fromLatin1(c.text));
        if (c.renames) {
            ASSERT_EQ(ops.names(), std::vector<std::string>{"rename"});
            EXPECT_EQ(ops.records[0].target, c.row);
            EXPECT_EQ(ops.records[0].name, c.text);
            EXPECT_EQ(ops.sender, tree->callbacks()) << "the rename calls back to the tree";
            EXPECT_EQ(count("TarvorefreshFolderTreeView"), 0u);
        } else {
            EXPECT_TRUE(ops.records.empty());
            EXPECT_EQ(count("TarvorefreshFolderTreeView"), 1u);
        }
    }
    // An empty name does nothing at all; a folder in an operation is refused.
    posts.clear();
    ops.clear();
    tree->textDidEndRenameEditing(QString());
    EXPECT_TRUE(posts.empty());
    select({inner});
    inner->coreObject()->connectionStatus = TarvoStatusInProcess;
    tree->textDidEndRenameEditing(QStringLiteral("new"));
    EXPECT_TRUE(ops.records.empty());
    EXPECT_EQ(count("TarvorefreshFolderTreeView"), 1u);
}

TEST_F(FolderTreeTest, DeleteClicksAndRemoval)
{
    tree->refreshView();
    tree->outlineView()->expandAll();
    // Nothing selected: nothing happens.
    tree->outlineView()->selectionModel()->clear();
    tree->deleteSelectedItems();
    EXPECT_TRUE(trashed.empty());
    // Two folders: their keys go to the files view's move to the trash.
    select({a, inner});
    tree->deleteSelectedItems();
    EXPECT_EQ(trashed, (std::vector<TarvoObjectKey>{keyOf(a), keyOf(inner)}));
    EXPECT_TRUE(trashedWithDelete);
    EXPECT_EQ(TarvoCore::sharedInstance().selectedKeys(), trashed);

    // A click posts the folder for the files view and makes its name
    // editable for a second click; a double click takes that back.
    const int row = tree->outlineView()->rowForNode(a);
    tree->outlineView()->doTarvoSingleClick(row);
    ASSERT_EQ(count("TarvosingleClick"), 1u);
    EXPECT_EQ(posts.back().second, int64_t(keyOf(a)));
    EXPECT_TRUE(model()->isNameEditable(a.get()));
    tree->outlineView()->doTarvoDoubleClick(row);
    EXPECT_EQ(count("TarvodoubleClick"), 1u);
    EXPECT_FALSE(model()->isNameEditable(a.get()));
    tree->outlineView()->doTarvoSingleClick(-1);
    EXPECT_EQ(count("Tarvounselected"), 1u);
    // Vault names are never edited in place.
    tree->outlineView()->doTarvoSingleClick(tree->outlineView()->rowForNode(vault));
    EXPECT_FALSE(model()->isNameEditable(vault.get()));

    // A folder about to go is collapsed first; a file changes nothing.
    ASSERT_TRUE(tree->outlineView()->isExpanded(indexOf(a)));
    TarvoNotification::postNotification_object_key(TarvowillRemoveObject, this, int64_t(keyOf(a)));
    EXPECT_FALSE(tree->outlineView()->isExpanded(indexOf(a)));
    TarvoNotification::postNotification_object_key(TarvowillRemoveObject, this, int64_t(keyOf(b)));

    // Expanding: a folder opens, a file or an unread folder does not.
    tree->expandNode(a);
    EXPECT_TRUE(tree->outlineView()->isExpanded(indexOf(a)));
    tree->outlineView()->collapse(indexOf(a));
    a->coreObject()->connectionStatus = TarvoStatusNotRead;
    tree->expandNode(a);
    EXPECT_FALSE(tree->outlineView()->isExpanded(indexOf(a)));
    a->coreObject()->connectionStatus = TarvoStatusDone;
    // An operation's select callback opens the folders above the node.
    tree->outlineView()->collapse(indexOf(a));
    tree->callbacks()->selectNode(inner);
    const auto rows = tree->outlineView()->selectionModel()->selectedRows(0);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(model()->nodeForIndex(rows.front()), inner);
}

TEST_F(FolderTreeTest, RightClickGivesTheStorageMenuOfTheFolder)
{
    tree->refreshView();
    tree->outlineView()->expandAll();
    QCoreApplication::processEvents();
    tree->outlineView()->doItemsLayout();
    auto pointOf = [&](const TarvoTreeNodePtr &node) {
        return tree->outlineView()->visualRect(indexOf(node)).center();
    };
    // The storage root row takes no menu.
    EXPECT_EQ(tree->rightClickMenu(pointOf(root), false), nullptr);
    // A folder: its menu, the folder as the selected key.
    std::unique_ptr<QMenu> menu(tree->rightClickMenu(pointOf(a), false));
    ASSERT_TRUE(menu);
    EXPECT_EQ(TarvoCore::sharedInstance().selectedKeys(), std::vector<TarvoObjectKey>{keyOf(a)});
    QAction *history = nullptr;
    for (QAction *action : menu->actions())
        if (action->text() == "Show History")
            history = action;
    ASSERT_TRUE(history);
    // A chosen item goes to the files view with the tree as controller.
    std::optional<std::string> title;
    const void *controller = nullptr;
    TarvoNotification::addObserver(this, TarvocontextMenu, [&](const halvane::notify::Notification &n) {
        title = n.value<std::string>("title");
        controller = n.value<const void *>("controller").value_or(nullptr);
    });
    history->trigger();
    TarvoNotification::removeObserver(this, TarvocontextMenu);
    EXPECT_EQ(title, "Show History");
    EXPECT_EQ(controller, static_cast<const void *>(tree.get()));
}

TEST_F(FolderTreeTest, DropsOnFolderRowsFollowTheStorageRules)
{
    tree->refreshView();
    auto *outline = tree->outlineView();
    outline->expandAll();
    QCoreApplication::processEvents();
    auto at = [&](const TarvoTreeNodePtr &node) { return outline->visualRect(indexOf(node)).center(); };
    const QPoint below(20, outline->viewport()->height() - 5);
    ASSERT_FALSE(outline->indexAt(below).isValid());
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/photo.jpg"))});

    struct Case {
        const char *name;
        QPoint point;
        std::vector<TarvoTreeNodePtr> dragged;  // none: files from the file manager
        bool fromOutline;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a stored file onto another folder", at(a), {b}, true, true},
        {"a stored file onto the vault that holds it", at(vault), {b}, true, false},
        {"a folder onto its own subfolder", at(inner), {a}, true, false},
        {"onto the storage root", at(root), {b}, true, false},
        {"between the rows under the storage root", below, {b}, true, false},
        {"stored data from outside our outlines", at(a), {b}, false, false},
        {"files onto a folder", at(inner), {}, false, true},
        {"files onto a vault", at(vault), {}, false, true},
        {"files onto the storage root", at(root), {}, false, false},
        {"files between the rows under the storage root", below, {}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TarvoCore::sharedInstance().draggedNodes().clear();
        std::unique_ptr<QMimeData> stored;
        if (!c.dragged.empty())
            stored = tree->dragAndDrop().mimeDataForNodes(c.dragged);
        const QMimeData *data = stored ? stored.get() : &files;
        EXPECT_EQ(outline->validateDropAt(c.point, data, c.fromOutline) != Qt::IgnoreAction, c.accepted);
        EXPECT_EQ(outline->performDropAt(c.point, data, c.fromOutline, false), c.accepted);
    }
    tree->dragAndDrop().dragEnded();
}

TEST_F(FolderTreeTest, AcceptedDropsMoveCopyOrUploadIntoTheFolder)
{
    tree->refreshView();
    auto *outline = tree->outlineView();
    outline->expandAll();
    QCoreApplication::processEvents();
    auto at = [&](const TarvoTreeNodePtr &node) { return outline->visualRect(indexOf(node)).center(); };
    // The storage pane shows "a": a drop onto a's row in the tree still
    // goes into "a" itself.
    TarvoCore::sharedInstance().setRightRoot(a);

    auto stored = tree->dragAndDrop().mimeDataForNodes({b});
    ASSERT_TRUE(outline->performDropAt(at(a), stored.get(), true, false));
    ASSERT_TRUE(waitUntil([&] { return ops.records.size() == 1; }, 2000));
    EXPECT_EQ(ops.records[0].what, "copyMove");
    EXPECT_EQ(ops.records[0].keys, std::vector<TarvoObjectKey>{keyOf(b)});
    EXPECT_EQ(ops.records[0].target, a);
    EXPECT_TRUE(ops.records[0].move) << "a plain drag moves with the default setting";

    // The copy key (Ctrl) makes it a copy.
    ASSERT_TRUE(outline->performDropAt(at(inner), stored.get(), true, true));
    ASSERT_TRUE(waitUntil([&] { return ops.records.size() == 2; }, 2000));
    EXPECT_EQ(ops.records[1].target, inner);
    EXPECT_FALSE(ops.records[1].move);

    // Files from the file manager: the folder is read, then the upload; a
    // copy by default, a move with the setting "move" in any case.
    tree->dragAndDrop().dragEnded();
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/one.txt")),
                   QUrl::fromLocalFile(QStringLiteral("/tmp/two words.txt"))});
    ops.records.clear();
    ASSERT_TRUE(outline->performDropAt(at(inner), &files, false, false));
    ASSERT_TRUE(waitUntil([&] { return ops.records.size() == 2; }, 2000));
    EXPECT_EQ(ops.names(), (std::vector<std::string>{"readFolder", "upload"}));
    EXPECT_EQ(ops.records[0].target, inner);
    EXPECT_EQ(ops.records[1].target, inner);
    EXPECT_EQ(ops.records[1].paths, (std::vector<std::string>{"/tmp/one.txt", "/tmp/two words.txt"}));
    EXPECT_FALSE(ops.records[1].move);
    ops.settings["defaulUploadAction"] = "MOVE";
    ASSERT_TRUE(outline->performDropAt(at(vault), &files, false, false));
    ASSERT_TRUE(waitUntil([&] { return ops.records.size() == 4; }, 2000));
    EXPECT_EQ(ops.records[3].target, vault);
    EXPECT_TRUE(ops.records[3].move);
}

TEST_F(FolderTreeTest, DragsFromTheTreeCarryTheFoldersKeys)
{
    tree->refreshView();
    tree->outlineView()->expandAll();
    select({a, inner});
    const auto data = tree->outlineView()->dragDataForSelection();
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->hasFormat(TarvoStorageDragType()));
    EXPECT_EQ(TarvoCore::sharedInstance().draggedNodes(), (std::vector<TarvoObjectKey>{keyOf(a), keyOf(inner)}));
    // The end of the drag forgets them and deletes nothing.
    tree->dragAndDrop().dragEnded();
    EXPECT_TRUE(TarvoCore::sharedInstance().draggedNodes().empty());
    EXPECT_TRUE(ops.records.empty());
    EXPECT_NE(TarvoTreeNode::objectForKey(keyOf(a)), nullptr);
    // The storage root is never dragged.
    select({root});
    EXPECT_EQ(tree->outlineView()->dragDataForSelection(), nullptr);
}

TEST_F(FolderTreeTest, AnAcceptedDropOpensTheClosedFolderRow)
{
    tree->refreshView();
    auto *outline = tree->outlineView();
    outline->expandAll();
    QCoreApplication::processEvents();
    auto at = [&](const TarvoTreeNodePtr &node) { return outline->visualRect(indexOf(node)).center(); };

    outline->collapse(indexOf(a));
    auto self = tree->dragAndDrop().mimeDataForNodes({a});
    EXPECT_FALSE(outline->performDropAt(at(a), self.get(), true, false)) << "a folder onto itself";
    EXPECT_FALSE(outline->isExpanded(indexOf(a))) << "a refused drop opens nothing";

    auto stored = tree->dragAndDrop().mimeDataForNodes({b});
    ASSERT_TRUE(outline->performDropAt(at(a), stored.get(), true, false));
    EXPECT_TRUE(outline->isExpanded(indexOf(a)));
    EXPECT_EQ(childNames(a), std::vector<std::string>{"inner"});
    tree->dragAndDrop().dragEnded();
}
