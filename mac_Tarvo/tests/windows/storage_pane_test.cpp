// The storage pane over a storage tree: row orders with hidden objects left
// out, the trash view, footer texts, the rename paths, header clicks, root
// moves on removal, refreshes merged during transfers, drops onto the pane
// and the trash button, and the two-pane split.
#include "FilesViewController.h"
#include "RightOutlineViewController.h"
#include "TarvoNotification.h"
#include "TarvoFooter.h"
#include "TarvoOutlineView.h"
#include "TarvoTrashButton.h"
#include "TarvoTreeModel.h"
#include "operations_recorder.h"
#include "storage_tree_fixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QDrag>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QMimeData>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest/QTest>

#include <map>

namespace {

// Records the posts of some notifications while it lives: each with its
// sender and when it was posted (milliseconds since the log began), taken as
// it is posted, since the test's own loop can see a post only later.
class PostLog {
public:
    // key is what keyForNotification gives for the post and at is clock_ milliseconds; sender is
    // only compared by address.
    struct Post {
        std::string name;
        std::optional<int64_t> key;
        const void *sender;
        qint64 at;
    };

    // The clock starts before any observer is added, so at counts from the log's construction. The
    // observers capture this, so a PostLog stays where it was made and its destructor removes them
    // under the same observer pointer.
    explicit PostLog(std::initializer_list<const char *> names) : names_(names.begin(), names.end())
    {
        clock_.start();
        for (const auto &name : names_)
            TarvoNotification::addObserver(this, name, [this, name](const halvane::notify::Notification &n) {
                posts.push_back({name, TarvoNotification::keyForNotification(n), n.object, clock_.elapsed()});
            });
    }
    ~PostLog()
    {
        for (const auto &name : names_)
            TarvoNotification::removeObserver(this, name);
    }
    // Posts in the order the observers were called.
    std::vector<Post> posts;

private:
    std::vector<std::string> names_;
    QElapsedTimer clock_;
};

// The files view of an application over the fixture's tree, with the vault's
// trash folder ".Trash" holding a trashed "report.txt", a hidden pending
// object and files of different sizes and times.
class StoragePaneTest : public StorageTreeTest {
protected:
    void SetUp() override
    {
        StorageTreeTest::SetUp();
        // The trash and its trashed entry are added before the app exists, so the first load of
        // the vault already sees them.
        vaultTrash = add(vault, 2, ".Trash");
        trashed = add(vaultTrash, 3, ".tr-1-report");
        // The trashed object's targetName is what the trash view shows as its row name.
        trashed->coreObject()->targetName = "report.txt";
        pending = add(vault, 3, "~.pending-upload");
        big = add(vault, 3, "z-big.bin");
        set(b, 10, 2000);
        set(big, 9000, 1000);
        set(pending, 1, 3000);
        // The sizes and times set above: b is 10 bytes at 2000 s, z-big.bin 9000 at 1000 s and the
        // pending object 1 at 3000 s; the size order check relies on 10 < 9000.
        app = std::make_unique<AppDelegate>(core, TarvoWindowSettings{}, shell);
        files = app->viewFilesController();
        pane = files->storagePane();
        // The storage pane and the files view's commands share the operations.
        files->setCommandOperations(&ops);
        // With no stored settings, the drop tests choose their actions only through the keys they
        // set themselves.
        ops.settings.clear();
        // A zero interval and zero delays let refreshes and transfers run without waiting;
        // ManyRefreshRequestsMergeIntoOne sets its own interval.
        pane->refreshInterval = 0;
        pane->dragAndDrop().transferDelay = 0;
        pane->dragAndDrop().downloadDelay = 0;
        // The view is sized and shown so visualRect gives real row rectangles for the clicks and
        // drops.
        files->view()->resize(900, 500);
        files->view()->show();
        // The pane starts on the vault; the expected footers name it "/Docs".
        files->reloadFileView(int64_t(keyOf(vault)));
    }
    void TearDown() override
    {
        // The hidden-items flag is static on TarvoTreeNode, so it is reset here or it would carry
        // into later tests.
        TarvoTreeNode::setShowHiddenItems(false);
        // The app goes before the base teardown so its views are gone before the tree they show.
        app.reset();
        StorageTreeTest::TearDown();
    }
    void set(const TarvoTreeNodePtr &node, uint64_t size, int64_t modified)
    {
        const auto object = node->coreObject();
        object->sizeEncrypted = size;
        object->timeModified = TarvoDate(std::chrono::seconds(modified));
        // Dropping the parent's cached time order makes the next sort use the new size and time.
        node->parentNode()->indexesTimeModified.reset();  // the orders are made afresh
    }
    TarvoTreeModel *model() { return pane->outlineView()->treeModel(); }
    // The rows directly under the pane's top row, as names.
    std::vector<std::string> childRows()
    {
        std::vector<std::string> out;
        // Row 0 at the top level is the pane's top row ("..", or "/" on the storage root); the
        // listed children sit under it.
        const QModelIndex top = model()->index(0, 0);
        for (int row = 0; row < model()->rowCount(top); ++row)
            out.push_back(model()->index(row, 0, top).data().toString().toStdString());
        return out;
    }
    void settle()
    {
        // Alternates Qt events and the main dispatch queue five times, so work that one side posts
        // to the other also gets to run.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            halvane::dispatch::runMainQueuePending();
        }
    }
    void selectNode(const TarvoTreeNodePtr &node) { pane->selectNode(node); }

    FakeCore core;
    RecordingShell shell;
    RecordingOperations ops;
    std::unique_ptr<AppDelegate> app;
    FilesViewController *files = nullptr;
    RightOutlineViewController *pane = nullptr;
    TarvoTreeNodePtr vaultTrash, trashed, pending, big;
};

}  // namespace

TEST_F(StoragePaneTest, EverySortOrderListsTheSameObjectsAndDescendingIsTheExactReverse)
{
    // The four names the pane should list in any order; neither the pending object nor ".Trash" is
    // among them.
    const std::vector<std::string> byName{"a", "b.txt", "Trash", "z-big.bin"};
    // Name order is the core's order of the vault without its hidden objects.
    std::vector<std::string> listed;
    // Built from the core's children rather than written out, so the pane is checked against the
    // core's own order.
    for (const auto &child : vault->childNodes())
        if (!child->isHidden())
            listed.push_back(child->coreObject()->name());
    EXPECT_EQ(childRows(), listed);
    // The last two listed names are the files, so in name order the folders come first.
    EXPECT_EQ(std::vector<std::string>(listed.end() - 2, listed.end()),
              (std::vector<std::string>{"b.txt", "z-big.bin"}))
        << "folders first";
    // By the header test below, 1 is name, 2 date and 3 size; each order and its negative must be
    // exact reverses and list the same four names.
    for (const int code : {1, 2, 3}) {
        model()->setSortCode(code);
        const auto up = childRows();
        model()->setSortCode(-code);
        auto down = childRows();
        std::reverse(down.begin(), down.end());
        EXPECT_EQ(up, down) << "code " << code;
        auto sorted = up;
        std::sort(sorted.begin(), sorted.end());
        auto expected = byName;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted, expected) << "hidden objects stay out in order " << code;
    }
    model()->setSortCode(3);
    const auto bySize = childRows();
    // Ascending size puts b.txt (10) before z-big.bin (9000).
    EXPECT_LT(std::find(bySize.begin(), bySize.end(), "b.txt"), std::find(bySize.begin(), bySize.end(), "z-big.bin"));
    model()->setSortCode(-1);
    EXPECT_EQ(childRows().front(), "z-big.bin") << "descending by name starts with the last listed child";
    // Sorting moves only the children; the top row stays ".." above them.
    EXPECT_EQ(model()->index(0, 0).data().toString(), "..");
}

TEST_F(StoragePaneTest, HeaderClicksCycleTheSortCode)
{
    // A click on the column already sorting negates the code, a click on another column starts it
    // ascending, and "status" leaves it as it was: size 3 then -3, name 1 then -1, date 2 then -2,
    // status still -2, name 1.
    const std::vector<std::pair<const char *, int>> clicks{{"size", 3}, {"size", -3}, {"name", 1},    {"name", -1},
                                                           {"date", 2}, {"date", -2}, {"status", -2}, {"name", 1}};
    PostLog log({TarvorefreshFileView});
    for (const auto &[column, code] : clicks) {
        pane->outlineView_didClickTableColumn(QString::fromLatin1(column));
        EXPECT_EQ(pane->sortingView(), code) << "after a click on " << column;
        EXPECT_EQ(model()->sortCode(), code);
    }
    // Eight posts for eight clicks, the status click included although it changed nothing.
    EXPECT_EQ(log.posts.size(), clicks.size()) << "every header click refreshes the storage views";
}

TEST_F(StoragePaneTest, TheTrashShowsOriginalNamesUnlessHiddenItemsAreShown)
{
    // Showing the trash folder switches the pane to the trash view, which lists report.txt by its
    // targetName and turns the trash button on.
    files->setRightRoot(vaultTrash);
    EXPECT_TRUE(pane->isTrashView());
    EXPECT_EQ(childRows(), std::vector<std::string>{"report.txt"});
    EXPECT_TRUE(files->trashButton()->state().on);

    TarvoTreeNode::setShowHiddenItems(true);
    // The static flag change takes effect on this refresh, after which the trash lists its entry
    // by its stored name.
    pane->refreshView();
    EXPECT_FALSE(pane->isTrashView()) << "with hidden items shown the trash is a plain folder";
    EXPECT_EQ(childRows(), std::vector<std::string>{".tr-1-report"});

    TarvoTreeNode::setShowHiddenItems(false);
    files->setRightRoot(vault);
    EXPECT_FALSE(pane->isTrashView());
    const auto rows = childRows();
    // Back on the vault with hidden items off, the trash folder itself is not a row.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), ".Trash"), 0);
}

TEST_F(StoragePaneTest, FooterTextsFollowTheSelectionAndTheConnection)
{
    QLabel *footer = pane->footerTextField();
    // Nothing is selected yet, so the footer describes the shown folder.
    pane->refreshViewFooter();
    // As many objects as the pane lists: hidden children only while hidden
    // items are shown.
    EXPECT_EQ(footer->text(), QStringLiteral("Vault \"/Docs\" has %1 object(s)").arg(childRows().size()));
    // a, b.txt, Trash and z-big.bin: the hidden pending object and .Trash are not counted.
    EXPECT_EQ(footer->text(), "Vault \"/Docs\" has 4 object(s)");
    selectNode(b);
    pane->refreshViewFooter();
    EXPECT_EQ(footer->text(), "File \"/Docs/b.txt\"");
    selectNode(a);
    // The connection status alone switches a folder's text between unread and a count; a holds one
    // object.
    a->coreObject()->connectionStatus = TarvoStatusNotRead;
    pane->refreshViewFooter();
    EXPECT_EQ(footer->text(), "Unread folder \"/Docs/a\"");
    a->coreObject()->connectionStatus = TarvoStatusDone;
    pane->refreshViewFooter();
    EXPECT_EQ(footer->text(), "Folder \"/Docs/a\" has 1 object(s)");

    const std::vector<std::pair<bool, QString>> trashTexts{{true, "Vault \"Docs\":  Trash has 1 object(s)"},
                                                           {false, "Vault \"Docs\":  Trash is empty"}};
    // The full case must come first, since the second pass removes the trashed entry before its
    // check.
    files->setRightRoot(vaultTrash);
    for (const auto &[full, text] : trashTexts) {
        if (!full)
            vaultTrash->removeNode(trashed);
        // Clearing the selection makes the footer describe the trash folder rather than one of its
        // rows.
        pane->outlineView()->selectionModel()->clear();
        pane->refreshViewFooter();
        EXPECT_EQ(footer->text(), text);
    }

    // With no root the footer shows the connection state instead, taken from ops.connected.
    files->setRightRoot(nullptr);
    for (const bool connected : {false, true}) {
        ops.connected = connected;
        pane->refreshViewFooter();
        EXPECT_EQ(footer->text(), connected ? "Authentication" : "Connecting to Tarvo server ...");
    }
    EXPECT_EQ(model()->rowCount(), 0) << "no rows before authentication";
}

// The footer describes the row the user just chose, by a click or by the
// keyboard, not the one chosen before.
TEST_F(StoragePaneTest, TheFooterDescribesTheRowJustSelected)
{
    QLabel *footer = pane->footerTextField();
    TarvoOutlineView *outline = pane->outlineView();
    // Settling first lets start-up work finish, so a late footer update cannot overwrite the one a
    // click makes.
    settle();
    auto click = [&](const TarvoTreeNodePtr &node) {
        const QModelIndex index = model()->indexForNode(node);
        ASSERT_TRUE(index.isValid());
        // The click lands at the row's centre, which needs the shown and sized view from SetUp.
        QTest::mouseClick(outline->viewport(), Qt::LeftButton, Qt::NoModifier, outline->visualRect(index).center());
        settle();
    };
    click(b);
    EXPECT_EQ(footer->text().toStdString(), "File \"/Docs/b.txt\"");
    click(a);
    EXPECT_EQ(footer->text().toStdString(), "Folder \"/Docs/a\" has 1 object(s)");
    click(b);
    EXPECT_EQ(footer->text().toStdString(), "File \"/Docs/b.txt\"");
    // The arrow keys move the selection: the footer follows.
    const int row = outline->rowForNode(b);
    QTest::keyClick(outline, Qt::Key_Up);
    settle();
    // The expected text comes from TarvoFooterNodeText for whatever row lies above, so the check
    // does not depend on the row order.
    const TarvoTreeNodePtr above = outline->nodeAtRow(row - 1);
    ASSERT_TRUE(above);
    EXPECT_EQ(footer->text().toStdString(), TarvoFooterNodeText(above));
    // Nothing selected: the pane's folder.
    outline->selectionModel()->clearSelection();
    settle();
    // Clearing the selection brings back the shown folder's text with its four-object count.
    EXPECT_EQ(footer->text().toStdString(), "Vault \"/Docs\" has 4 object(s)");
}

TEST_F(StoragePaneTest, OnlyARealNameChangeOfAnIdleObjectReachesTheCore)
{
    struct Case {
        const char *what;
        std::function<TarvoTreeNodePtr()> select;  // none: nothing selected
        std::string name;
        bool renames;
    };
    const std::vector<Case> cases{
        {"new name", [this] { return b; }, "c.txt", true},         {"same name", [this] { return b; }, "b.txt", false},
        {"the top row", [this] { return vault; }, "Other", false}, {"nothing selected", {}, "x", false},
        {"object in process", [this] { return a; }, "a2", false},
    };
    for (const auto &c : cases) {
        ops.records.clear();
        pane->outlineView()->selectionModel()->clear();
        // a is in process only for its own case; every other case sets it back to done, so the
        // order of cases does not matter.
        a->coreObject()->connectionStatus =
            std::string(c.what) == "object in process" ? TarvoStatusInProcess : TarvoStatusDone;
        // The refresh lets the pane see the status set just above before the rename is tried.
        pane->refreshView();
        if (c.select)
            selectNode(c.select());
        // The log starts after selecting, so only posts caused by the rename are counted.
        PostLog log({TarvorefreshFileView});
        pane->textDidEndRenameEditing(c.name);
        // A real rename sends one rename record for b with the new name and posts no refresh; a
        // refused one sends nothing and posts exactly one refresh.
        if (c.renames) {
            ASSERT_EQ(ops.names(), std::vector<std::string>{"rename"}) << c.what;
            EXPECT_EQ(ops.records[0].target, b);
            EXPECT_EQ(ops.records[0].name, c.name);
            EXPECT_EQ(ops.sender, pane->sender()) << "the pane is the operation's sender";
            EXPECT_TRUE(log.posts.empty());
        } else {
            EXPECT_TRUE(ops.records.empty()) << c.what;
            EXPECT_EQ(log.posts.size(), 1u) << c.what << ": the cell shows the current name again";
        }
    }
    ops.records.clear();
    // An empty name is refused too.
    pane->textDidEndRenameEditing("");
    EXPECT_TRUE(ops.records.empty());
}

TEST_F(StoragePaneTest, AnEditedNameGoesThroughTheFilesViewRule)
{
    selectNode(b);
    const QModelIndex index = model()->indexForNode(b);
    // Column 0's delegate commits names; setModelData with a filled line edit does what ending an
    // edit does.
    auto *names = qobject_cast<QStyledItemDelegate *>(pane->outlineView()->itemDelegateForColumn(0));
    ASSERT_NE(names, nullptr);
    QLineEdit field;
    field.setText(QStringLiteral("a/b.txt"));
    names->setModelData(&field, model(), index);
    ASSERT_NE(files->nameAlert(), nullptr) << "a \"/\" raises the alert";
    EXPECT_TRUE(ops.records.empty());
    // Clicking the alert's first button closes it before the next edit.
    files->nameAlert()->box()->buttons().front()->click();

    field.setText(QStringLiteral("  renamed.txt "));
    names->setModelData(&field, model(), index);
    ASSERT_EQ(ops.names(), std::vector<std::string>{"rename"});
    EXPECT_EQ(ops.records[0].name, "renamed.txt") << "blanks are trimmed";
}

TEST_F(StoragePaneTest, RemovingTheShownFolderOrAnAncestorMovesThePaneUp)
{
    files->setRightRoot(inner);
    // b is inside a but not on the path to inner, so the pane keeps inner.
    pane->actionWillRemoveObject(int64_t(keyOf(b)));
    EXPECT_EQ(TarvoCore::sharedInstance().rightRoot(), inner) << "an unrelated removal leaves the pane";
    // a is an ancestor of inner: the pane moves to vault, a's parent, not to inner's parent.
    pane->actionWillRemoveObject(int64_t(keyOf(a)));
    EXPECT_EQ(TarvoCore::sharedInstance().rightRoot(), vault) << "the pane shows the removed node's parent";

    files->setRightRoot(a);
    // The log starts after setRightRoot, so its one post comes from the removal itself.
    PostLog log({TarvosetRightPanelRoot});
    ASSERT_TRUE(vault->removeNode(a));
    EXPECT_EQ(log.posts.size(), 1u);
    EXPECT_EQ(TarvoCore::sharedInstance().rightRoot(), vault);
}

TEST_F(StoragePaneTest, DoubleClicksOnTheTopRowLeadUpExceptOnTheStorageRoot)
{
    PostLog log({"TarvodoubleClick"});
    auto *outline = pane->outlineView();
    // A single click selects the top row before each double click, as the user's first click
    // would.
    outline->doTarvoSingleClick(0);
    outline->doTarvoDoubleClick(0);
    ASSERT_EQ(log.posts.size(), 1u);
    EXPECT_EQ(log.posts[0].key, int64_t(keyOf(root))) << "\"..\" shows the parent";
    EXPECT_EQ(TarvoCore::sharedInstance().rightRoot(), root);
    // On the storage root the top row is "/" instead of "..", and a double click there posts
    // nothing.
    EXPECT_EQ(model()->index(0, 0).data().toString(), "/");
    outline->doTarvoSingleClick(0);
    outline->doTarvoDoubleClick(0);
    EXPECT_EQ(log.posts.size(), 1u) << "the storage root has no parent";
}

TEST_F(StoragePaneTest, ANestedReloadIsDroppedAndAReloadKeepsOpenFoldersAndSelection)
{
    auto *outline = pane->outlineView();
    outline->expand(model()->indexForNode(a));
    selectNode(inner);
    int resets = 0, topRedraws = 0;
    // nested lets only the first top-row redraw start a reload, so a nested reload that did run
    // would show as a second redraw, not an endless chain.
    bool nested = false;
    QObject::connect(model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    // Each reload redraws the top row once; a reload started from inside
    // one (here: from that redraw) is dropped.
    QObject::connect(model(), &QAbstractItemModel::dataChanged, [&](const QModelIndex &from, const QModelIndex &) {
        if (from.parent().isValid() || from.row() != 0)
            return;
        ++topRedraws;
        if (!nested) {
            nested = true;
            outline->reloadData();
        }
    });
    outline->reloadData();
    // One redraw means the inner reloadData, started while the outer one ran, did nothing.
    EXPECT_EQ(topRedraws, 1);
    EXPECT_EQ(resets, 0) << "a reload moves rows, it does not reset the view";
    EXPECT_TRUE(pane->isNodeExpanded(a));
    // With no selection value_or gives -1, which would not match inner's row.
    EXPECT_EQ(outline->rowForNode(inner), outline->selectedRowsArray().value_or(std::vector<int>{-1}).front());
}

TEST_F(StoragePaneTest, ManyRefreshRequestsMergeIntoOne)
{
    // A real interval here, so the merge and the wait between refreshes can be measured.
    pane->refreshInterval = 200;
    settle();
    // A refresh's last step asks the pane's footer to update: its post
    // tells when the refresh ended.
    PostLog footer({TarvorefreshViewFooter});

    // refreshCount is read after settling, so refreshes left from SetUp are not counted.
    const int before = pane->refreshCount();
    for (int i = 0; i < 200; ++i)
        TarvoNotification::postNotification_object_key(TarvorefreshFileView, &ops, std::nullopt);
    EXPECT_TRUE(pane->refreshPending());
    EXPECT_EQ(pane->refreshCount(), before) << "nothing is redrawn inside the posting call";
    ASSERT_TRUE(waitUntil([&] { return !pane->refreshPending(); }));
    EXPECT_EQ(pane->refreshCount(), before + 1);
    // A request right after a refresh waits for the interval, counted from
    // that refresh (a little less for the timer's own rounding).
    TarvoNotification::postNotification_object_key(TarvorefreshFileView, &ops, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return pane->refreshCount() == before + 2; }));
    std::vector<qint64> refreshedAt;
    for (const PostLog::Post &post : footer.posts)
        if (post.sender == pane)
            refreshedAt.push_back(post.at);
    ASSERT_EQ(refreshedAt.size(), 2u);
    // 190 rather than 200 leaves room for the timer's rounding.
    EXPECT_GE(refreshedAt[1] - refreshedAt[0], 190);
}

TEST_F(StoragePaneTest, DropsOnThePaneStartTheirTransfers)
{
    auto *outline = pane->outlineView();
    outline->expandAll();
    QTemporaryDir home;
    const QString local = home.filePath(QStringLiteral("photo.jpg"));
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(local)});
    // A point near the viewport's bottom edge, below the rows.
    const QPoint below(20, outline->viewport()->height() - 5);
    const QPoint onFile = outline->visualRect(model()->indexForNode(b)).center();
    const QPoint onFolder = outline->visualRect(model()->indexForNode(a)).center();
    const QPoint onTop = outline->visualRect(model()->index(0, 0)).center();

    EXPECT_EQ(outline->validateDropAt(onFile, &files, false), Qt::IgnoreAction) << "a file row takes no drop";
    EXPECT_EQ(outline->validateDropAt(onTop, &files, false), Qt::IgnoreAction) << "nor the top row itself";
    ops.settings["defaulUploadAction"] = "copy";
    ASSERT_TRUE(outline->performDropAt(below, &files, false, false));
    // The drop first reads the target folder, then uploads into it, so two records are awaited.
    ASSERT_TRUE(waitUntil([&] { return ops.records.size() == 2; }));
    EXPECT_EQ(ops.names(), (std::vector<std::string>{"readFolder", "upload"}));
    EXPECT_EQ(ops.records[1].target, vault) << "below the rows: into the shown folder";
    EXPECT_EQ(ops.records[1].paths, std::vector<std::string>{local.toStdString()});
    EXPECT_FALSE(ops.records[1].move);

    // A storage drag of b.txt onto folder "a", with the copy modifier over a
    // "move" setting: a copy inside the storage.
    ops.records.clear();
    ops.settings["defaulDragAndDropAction"] = "move";
    selectNode(b);
    // Making the drag data also records b as the dragged node in the core.
    const auto dragged = outline->dragDataForSelection();
    ASSERT_NE(dragged, nullptr);
    EXPECT_EQ(TarvoCore::sharedInstance().draggedNodes(), std::vector<TarvoObjectKey>{keyOf(b)});
    EXPECT_EQ(outline->validateDropAt(onFolder, dragged.get(), false), Qt::IgnoreAction)
        << "storage data from outside our outlines is not a storage drag";
    // The third flag marks a drag from our outlines (as in
    // AnAcceptedDropOpensTheClosedFolderRowItGoesInto), the fourth the copy modifier that wins
    // over the move setting.
    ASSERT_TRUE(outline->performDropAt(onFolder, dragged.get(), true, true));
    ASSERT_TRUE(waitUntil([&] { return !ops.records.empty(); }));
    EXPECT_EQ(ops.names(), std::vector<std::string>{"copyMove"});
    EXPECT_EQ(ops.records[0].target, a);
    EXPECT_FALSE(ops.records[0].move);
}

TEST_F(StoragePaneTest, TheTrashButtonTrashesDropsAndEmptiesAfterTheQuestion)
{
    TarvoTrashButton *button = files->trashButton();
    ASSERT_TRUE(button->state().visible);
    selectNode(b);
    const auto dragged = pane->outlineView()->dragDataForSelection();
    ASSERT_NE(dragged, nullptr);
    QDragEnterEvent enter(button->rect().center(), Qt::MoveAction | Qt::CopyAction, dragged.get(), Qt::LeftButton,
                          Qt::NoModifier);
    // The enter event must be accepted before the button will take the drop.
    QCoreApplication::sendEvent(button, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(button->rect().center(), Qt::MoveAction | Qt::CopyAction, dragged.get(), Qt::LeftButton,
                    Qt::NoModifier);
    QCoreApplication::sendEvent(button, &drop);
    // The drop trashes the dragged selection at once, with no question.
    ASSERT_EQ(ops.names(), std::vector<std::string>{"trash"});
    EXPECT_EQ(ops.records[0].keys, std::vector<TarvoObjectKey>{keyOf(b)});
    EXPECT_EQ(ops.sender, pane->sender());

    // "Open Trash" shows the trash in the pane and turns the button on.
    button->menuForEvent()->actions().front()->trigger();
    EXPECT_EQ(TarvoCore::sharedInstance().rightRoot(), vaultTrash);
    EXPECT_TRUE(pane->isTrashView());
    EXPECT_TRUE(button->state().on);

    // "Empty Trash" asks first; Cancel leaves the trash, the first button empties it.
    for (const bool confirm : {false, true}) {
        ops.records.clear();
        button->menuForEvent()->actions().back()->trigger();
        ASSERT_NE(files->questionAlert(), nullptr);
        QMessageBox *box = files->questionAlert()->box();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Are you sure you want to permanently erase the items in the Trash?");
        for (auto *choice : box->buttons())
            if (choice->text() == (confirm ? "Empty Trash" : "Cancel")) {
                choice->click();
                break;
            }
        // Settling lets the chosen answer's handler run before the records are checked.
        settle();
        if (confirm) {
            ASSERT_EQ(ops.names(), std::vector<std::string>{"emptyFolder"});
            EXPECT_EQ(ops.records[0].target, vaultTrash);
        } else {
            EXPECT_TRUE(ops.records.empty());
        }
    }
}

TEST_F(StoragePaneTest, DeleteAsksAsTheSettingSaysAndKeepsRootsAndVaultsOut)
{
    TarvoCore &tc = TarvoCore::sharedInstance();
    tc.setConfirmDelete(false);
    // With confirmation off the vault's key is left out and only b is trashed.
    files->moveToTrash({keyOf(vault), keyOf(b)}, true);
    ASSERT_EQ(ops.names(), std::vector<std::string>{"trash"});
    EXPECT_EQ(ops.records[0].keys, std::vector<TarvoObjectKey>{keyOf(b)});

    tc.setConfirmDelete(true);
    // Each answer is paired with the operation it should start, Cancel with none.
    const std::vector<std::pair<QString, std::string>> answers{
        {"Cancel", ""}, {"Move to trash", "trash"}, {"Delete this file", "delete"}};
    for (const auto &[title, call] : answers) {
        // Records are cleared for each answer so each one is checked alone.
        ops.records.clear();
        files->moveToTrash({keyOf(b)}, true);
        ASSERT_NE(files->questionAlert(), nullptr);
        QMessageBox *box = files->questionAlert()->box();
        EXPECT_EQ(box->informativeText(), "file \"/Docs/b.txt\"");
        for (auto *choice : box->buttons())
            if (choice->text() == title) {
                choice->click();
                break;
            }
        settle();
        EXPECT_EQ(ops.names(), call.empty() ? std::vector<std::string>{} : std::vector<std::string>{call})
            << title.toStdString();
    }
    // Confirmation is a setting on the shared core, so it is turned back off for later tests.
    tc.setConfirmDelete(false);
}

TEST_F(StoragePaneTest, TheLocalPaneTakesThePlaceholdersPlaceInEitherOrder)
{
    QSplitter *split = files->splitter();
    // The splitter holds the local side at index 0 and the storage area at 1.
    ASSERT_EQ(split->count(), 2);
    // The files view puts its own local pane there when it loads.
    EXPECT_EQ(split->widget(0)->objectName(), "localOutlineView");
    EXPECT_EQ(split->widget(1)->objectName(), "storageArea");
    // The test owns its widget through the unique_ptr, so it is freed when the test ends.
    auto local = std::make_unique<QWidget>();
    files->setLocalPane(local.get());
    EXPECT_EQ(split->widget(0), local.get());
    EXPECT_EQ(files->localPane(), local.get());
    // Clearing the local pane puts a placeholder back at index 0 and unparents the widget.
    files->setLocalPane(nullptr);
    EXPECT_EQ(split->widget(0)->objectName(), "localPanePlaceholder");
    EXPECT_EQ(local->parentWidget(), nullptr) << "the pane handed back is not deleted with the view";
}

TEST_F(StoragePaneTest, ClicksMakeThePaneActiveForTheToolbarsDelete)
{
    QAction *toolDelete = app->toolBarItemDelete();
    ASSERT_NE(toolDelete, nullptr);
    auto *outline = pane->outlineView();
    const int row = outline->rowForNode(b);
    selectNode(b);
    // The single click, not selectNode, is what makes the storage pane the active one.
    outline->doTarvoSingleClick(row);
    EXPECT_TRUE(files->storagePaneIsActive());
    EXPECT_TRUE(toolDelete->isEnabled());
    // With confirmation off the toolbar Delete trashes at once.
    TarvoCore::sharedInstance().setConfirmDelete(false);
    toolDelete->trigger();
    ASSERT_EQ(ops.names(), std::vector<std::string>{"trash"});
    EXPECT_EQ(ops.records[0].keys, std::vector<TarvoObjectKey>{keyOf(b)});
    EXPECT_EQ(TarvoCore::sharedInstance().selectedKeys(), std::vector<TarvoObjectKey>{keyOf(b)});

    // A click below the rows: no selection, Delete off.
    outline->doTarvoSingleClick(-1);
    EXPECT_FALSE(toolDelete->isEnabled());
}

TEST_F(StoragePaneTest, AFolderReadForAnOperationOpensInThePane)
{
    auto *outline = pane->outlineView();
    outline->collapse(model()->indexForNode(a));
    ASSERT_FALSE(pane->isNodeExpanded(a));
    // A folder key expands its row; a file key changes nothing.
    TarvoNotification::postNotification_object_key(TarvoexpandItem, &ops, int64_t(keyOf(a)));
    EXPECT_TRUE(pane->isNodeExpanded(a));
    TarvoNotification::postNotification_object_key(TarvoexpandItem, &ops, int64_t(keyOf(b)));  // a file: nothing
    EXPECT_FALSE(pane->isNodeExpanded(b));
}

TEST_F(StoragePaneTest, RowsAskedForBetweenARemovalAndTheNextRefreshAreSafe)
{
    // The view keeps asking for rows until the merged refresh tells it of
    // the removal: until then it gets the rows it was told of, each a live
    // node, so its counts and the model's never disagree.
    model()->setSortCode(-1);
    const QModelIndex top = model()->index(0, 0);
    const int rows = model()->rowCount(top);
    ASSERT_EQ(rows, 4);
    std::vector<std::weak_ptr<TarvoTreeNode>> removed;
    // b and z-big.bin are rows; the pending object is hidden and never was one.
    for (const auto &node : {b, big, pending}) {
        ASSERT_TRUE(vault->removeNode(node));
        removed.push_back(node);
    }
    // The test drops its own references, so whatever keeps the removed nodes alive now is the
    // model's.
    b.reset();
    big.reset();
    pending.reset();
    // Until the refresh the model still reports the rows it told the view of.
    EXPECT_EQ(model()->rowCount(top), rows);
    for (int row = 0; row < rows; ++row) {
        const QModelIndex index = model()->index(row, 0, top);
        ASSERT_TRUE(index.isValid()) << row;
        EXPECT_NE(model()->nodeForIndex(index), nullptr);
        // A removed object has left the table: its cells are empty, not gone.
        for (int column = 0; column < model()->columnCount(); ++column)
            (void)model()->index(row, column, top).data();
    }
    int removedRows = 0;
    QObject::connect(model(), &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex &, int first, int last) { removedRows += last - first + 1; });
    // The refresh tells the view of the removal: b.txt and z-big.bin go, leaving Trash and a.
    pane->refreshView();
    EXPECT_EQ(removedRows, 2) << "the hidden pending object was never a row";
    auto shown = childRows();
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"Trash", "a"}));
}

TEST_F(StoragePaneTest, AnAcceptedDropOpensTheClosedFolderRowItGoesInto)
{
    auto *outline = pane->outlineView();
    outline->expandAll();
    const QModelIndex aIndex = model()->indexForNode(a);
    const auto onFolder = [&] { return outline->visualRect(model()->indexForNode(a)).center(); };
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/photo.jpg"))});

    // A refused drop leaves the folder closed: "a" dropped onto itself.
    outline->collapse(aIndex);
    selectNode(a);
    auto self = outline->dragDataForSelection();
    ASSERT_NE(self, nullptr);
    EXPECT_FALSE(outline->performDropAt(onFolder(), self.get(), true, false));
    EXPECT_FALSE(outline->isExpanded(model()->indexForNode(a)));
    // dragEnded clears the drag state before the next drop.
    pane->dragAndDrop().dragEnded();

    struct Case {
        const char *name;
        bool storageDrag;
    };
    for (const Case c : {Case{"files from the file manager", false}, Case{"a stored object", true}}) {
        SCOPED_TRACE(c.name);
        // Each case starts from a closed folder, so its expansion is the drop's doing.
        outline->collapse(model()->indexForNode(a));
        ASSERT_FALSE(outline->isExpanded(model()->indexForNode(a)));
        std::unique_ptr<QMimeData> stored;
        if (c.storageDrag) {
            selectNode(b);
            stored = outline->dragDataForSelection();
            ASSERT_NE(stored, nullptr);
        }
        // The storage-drag flag is set only for the stored object; both drops must be accepted.
        ASSERT_TRUE(outline->performDropAt(onFolder(), c.storageDrag ? stored.get() : &files, c.storageDrag, false));
        EXPECT_TRUE(outline->isExpanded(model()->indexForNode(a)));
        settle();
        EXPECT_TRUE(outline->isExpanded(model()->indexForNode(a))) << "a refresh keeps it open";
        pane->dragAndDrop().dragEnded();
    }
}

TEST_F(StoragePaneTest, ADragShowsAnImageOfTheDraggedRows)
{
    auto *outline = pane->outlineView();
    outline->expandAll();
    selectNode(b);
    // A one-row drag must carry an image and its mime data.
    std::unique_ptr<QDrag> one(outline->makeDragForSelection());
    ASSERT_NE(one, nullptr);
    ASSERT_FALSE(one->pixmap().isNull());
    EXPECT_NE(one->mimeData(), nullptr);

    auto *selection = outline->selectionModel();
    // Adding a and z-big.bin to b makes three selected rows.
    for (const auto &node : {a, big})
        selection->select(model()->indexForNode(node), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    std::unique_ptr<QDrag> three(outline->makeDragForSelection());
    ASSERT_NE(three, nullptr);
    EXPECT_GT(three->pixmap().height(), one->pixmap().height()) << "one line per row";
    // The drag is ended so its state does not carry over into later tests.
    pane->dragAndDrop().dragEnded();
}
