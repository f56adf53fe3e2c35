/*
 * Exercises the storage outline view over a small tree built by the fixture: a root, vault "Docs",
 * folders "a" and "c", and file "b.txt" marked in process. `SetUp` builds the tree before handing
 * it to the view's model and expands everything, so every node has a row. The tests cover the
 * mapping between rows and nodes, click tracking and name editability, which selected rows count,
 * the context-menu notification, controllers embedding their view, and rename by a slow second
 * click. A minimal `PaneController` gives the view a controller whose view is an empty widget.
 */
#include "storage_tree_fixture.h"

#include "TarvoNotification.h"
#include "TarvoOutlineView.h"
#include "TarvoTreeModel.h"
#include "TarvoViewController.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include <functional>

#include <gtest/gtest.h>

namespace {

// Only supplies a bare widget as its view, so the tests see the base controller's behaviour.
class PaneController : public TarvoViewController {
public:
    QWidget *loadView() override { return new QWidget; }
};

// A storage tree "/" > vault "Docs" > folder "a", file "b.txt" (in process), folder "c".
class OutlineTest : public StorageCoreTest {
protected:
    void SetUp() override
    {
        StorageCoreTest::SetUp();
        vault = add(root, 1, "Docs");
        a = add(vault, 2, "a");
        b = add(vault, 3, "b.txt");
        c = add(vault, 2, "c");
        // `SelectedRowsLeaveOutTheRootAndObjectsInProcess` relies on this status to leave b's row
        // out.
        b->coreObject()->connectionStatus = TarvoStatusInProcess;
        view.initWithViewController(
            &controller, [this](TarvoOutlineView *) { ++singles; }, [this](TarvoOutlineView *) { ++doubles; });
        view.treeModel()->setRoot(root);
        // Expanding after `setRoot` gives every node a visible row; `rowForNode` answers -1 for
        // nodes under a collapsed folder.
        view.expandAll();
        view.resize(400, 300);
        view.show();
    }
    void TearDown() override
    {
        // Detaches the tree from the model before the fixture tears the tree down.
        view.treeModel()->setRoot(nullptr);
        StorageCoreTest::TearDown();
    }
    // Replaces the whole selection. Each row number is turned back into its node's index, and the
    // whole row is selected for each one.
    void select(std::initializer_list<int> rows)
    {
        view.selectionModel()->clear();
        for (int row : rows)
            view.selectionModel()->select(view.treeModel()->indexForNode(view.nodeAtRow(row)),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    PaneController controller;
    TarvoOutlineView view;
    TarvoTreeNodePtr vault, a, b, c;
    int singles = 0, doubles = 0;
};

}  // namespace

TEST_F(OutlineTest, RowsCountOverTheShownTreeWithThePaneRootFirst)
{
    EXPECT_EQ(view.rowForNode(root), 0);
    EXPECT_EQ(view.rowForNode(vault), 1);
    std::vector<int> rows{view.rowForNode(a), view.rowForNode(b), view.rowForNode(c)};
    // Sorted because the test fixes which rows the vault's children take (2 to 4), not their
    // order.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(view.nodeAtRow(view.rowForNode(c)), c);
    view.collapse(view.treeModel()->indexForNode(vault));
    // Collapsing the vault hides a, b and c, so lookups for them fail.
    EXPECT_EQ(view.rowForNode(a), -1) << "a collapsed folder's children are not shown";
    EXPECT_EQ(view.rowForNode(nullptr), -1);
    // The top row leads up: "/" on the storage root, ".." below it.
    EXPECT_EQ(view.treeModel()->index(0, 0).data().toString(), "/");
    view.treeModel()->setRoot(vault);
    // With the vault as the pane's root, the top row reads ".." instead of "/".
    EXPECT_EQ(view.treeModel()->index(0, 0).data().toString(), "..");
}

TEST_F(OutlineTest, ClicksTrackTheClickedNodeAndItsEditability)
{
    const int rowA = view.rowForNode(a);
    view.doTarvoSingleClick(rowA);
    EXPECT_EQ(view.clickedNode(), a);
    // The clicked node here is folder a, so it can be made editable.
    EXPECT_TRUE(view.clickedNodeSetEditable(true));
    EXPECT_TRUE(view.treeModel()->isNameEditable(a.get()));
    view.doTarvoSingleClick(rowA);  // the same row: its editability stays
    EXPECT_TRUE(view.treeModel()->isNameEditable(a.get()));
    // Row -1 clears the clicked node and takes back a's editability.
    view.doTarvoSingleClick(-1);  // below the last row
    EXPECT_EQ(view.clickedNode(), nullptr);
    EXPECT_FALSE(view.treeModel()->isNameEditable(a.get())) << "the previous node is no longer editable";
    EXPECT_FALSE(view.clickedNodeSetEditable(true));
    view.doTarvoDoubleClick(rowA);
    // Three single clicks, on row a, row a again and row -1, plus one double click.
    EXPECT_EQ(singles, 3);
    EXPECT_EQ(doubles, 1);

    // A vault or the root never becomes editable, but its cell exists.
    EXPECT_TRUE(view.cellForNode_setEditable(vault, true));
    EXPECT_FALSE(view.treeModel()->isNameEditable(vault.get()));
    EXPECT_TRUE(view.cellForNode_setEditable(root, true));
    EXPECT_FALSE(view.treeModel()->isNameEditable(root.get()));
}

TEST_F(OutlineTest, EditingANameIsRefusedForTheRootTheVaultAndRowZero)
{
    select({view.rowForNode(c)});
    // The null node, the storage root and the vault are each refused, and each refusal leaves the
    // selection on c.
    for (const auto &node : {TarvoTreeNodePtr{}, root, vault}) {
        EXPECT_FALSE(view.startEditNodeName(node));
        ASSERT_TRUE(view.selectedRowsArray());
        EXPECT_EQ(*view.selectedRowsArray(), std::vector<int>{view.rowForNode(c)}) << "selection unchanged";
    }
    // A folder shown as the pane's own root (row 0) is refused too.
    view.treeModel()->setRoot(a);
    EXPECT_FALSE(view.startEditNodeName(a));
    view.treeModel()->setRoot(root);
    // Re-expands so that a has an ordinary row again under the vault.
    view.expandAll();
    EXPECT_TRUE(view.startEditNodeName(a));
    // A successful start selects the edited row alone, replacing c.
    EXPECT_EQ(*view.selectedRowsArray(), std::vector<int>{view.rowForNode(a)});
    EXPECT_TRUE(view.indexWidget(view.treeModel()->indexForNode(a))) << "an editor is open on the name";
}

TEST_F(OutlineTest, SelectedRowsLeaveOutTheRootAndObjectsInProcess)
{
    view.selectionModel()->clear();
    // With nothing selected the result is empty optional, not an empty list.
    EXPECT_FALSE(view.selectedRowsArray()) << "no selection: none";
    // Row 0 (the root) and b (in process) are both left out.
    select({0, view.rowForNode(b)});
    ASSERT_TRUE(view.selectedRowsArray());
    EXPECT_TRUE(view.selectedRowsArray()->empty()) << "only ineligible rows: an empty list";
    select({view.rowForNode(c), 0, view.rowForNode(a), view.rowForNode(b), 1});
    // The result comes back ascending and free of ineligible rows. For example, if a and c sit at
    // rows 2 and 4, the result is {1, 2, 4}.
    std::vector<int> expected{1, view.rowForNode(a), view.rowForNode(c)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*view.selectedRowsArray(), expected);
}

TEST_F(OutlineTest, AChosenMenuItemIsPostedWithItsKeyTitleAndController)
{
    std::vector<halvane::notify::Notification> posted;
    // The observer captures the local `posted` by reference, so it is removed before the test
    // ends.
    TarvoNotification::addObserver(this, TarvocontextMenu,
                                   [&](const halvane::notify::Notification &n) { posted.push_back(n); });
    QMenu menu;
    QAction *item = TarvoOutlineView::title_tag_active("Show History", 7, true, &menu);
    // Passing false for the last argument gives a disabled action.
    QAction *inactive = TarvoOutlineView::title_tag_active("Clean up Vault", -1, false, &menu);
    EXPECT_FALSE(inactive->isEnabled());
    view.menuAction(item, {7, 9});
    // A null action posts nothing.
    view.menuAction(nullptr, {7});
    TarvoOutlineView unconfigured;
    // A view that was never given a controller posts nothing, so exactly one notification comes
    // from the three calls.
    unconfigured.menuAction(item, {7});  // no controller: nothing posted
    TarvoNotification::removeObserver(this, TarvocontextMenu);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].object, &view);
    EXPECT_EQ(posted[0].value<int64_t>("key"), 7);
    EXPECT_EQ(posted[0].value<std::string>("title"), "Show History");
    EXPECT_EQ(posted[0].value<const void *>("controller"), static_cast<const void *>(&controller));
    // The keys are passed through to the notification in the order given.
    EXPECT_EQ(posted[0].value<std::vector<TarvoObjectKey>>("selectedKeys"), (std::vector<TarvoObjectKey>{7, 9}));
}

TEST_F(OutlineTest, ControllersFillTheirContainerOrGetAnEmptyFrame)
{
    QWidget container;
    container.resize(300, 200);
    PaneController pane;
    pane.addToSuperview(&container);
    EXPECT_EQ(pane.view()->parentWidget(), &container);
    container.show();
    // Events are processed so that the show and resize reach the embedded view before its geometry
    // is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(pane.view()->geometry(), container.rect());
    container.resize(500, 260);
    QCoreApplication::processEvents();
    EXPECT_EQ(pane.view()->size(), QSize(500, 260)) << "it follows its container's size";
    // Detaching leaves the view without a parent.
    pane.removeFromSuperview(nullptr);
    EXPECT_EQ(pane.view()->parentWidget(), nullptr);
    pane.addToSuperview(nullptr);
    // Embedding into no container gives the view an empty geometry.
    EXPECT_EQ(pane.view()->geometry(), QRect());
}

// Rename in place as file managers do: a slow second click on the one
// selected row opens the name editor once the double-click time has passed;
// the click that selects, a double click, a click with a modifier and a
// drag started on the selected row open none.
TEST_F(OutlineTest, ASlowSecondClickOnTheSelectedRowRenamesAndADragDoesNot)
{
    // An editor counts as open when any `QLineEdit` in the viewport is visible.
    const auto editorOpen = [this] {
        for (QLineEdit *e : view.viewport()->findChildren<QLineEdit *>())
            if (!e->isHidden())
                return true;
        return false;
    };
    const auto waitOut = [] {
        // Past the double-click time, so the next click is a slow one.
        QTest::qWait(QApplication::doubleClickInterval() + 100);
    };
    // Makes a's name editable, so a rename by a slow click can open.
    view.treeModel()->setEditableNode(a.get(), true);
    const QPoint at = view.visualRect(view.treeModel()->indexForNode(a)).center();
    // Four drag distances below the click point, so the move starts a drag.
    const QPoint away = at + QPoint(0, 4 * QApplication::startDragDistance());

    struct Case {
        const char *what;
        std::function<void()> act;
        bool opens;
    };
    const Case cases[] = {
        {"the click that selects", [&] { QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at); }, false},
        {"a quick second click (a double click's first half)",
         [&] {
             QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
             QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
         },
         false},
        {"a slow second click",
         [&] {
             QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
             waitOut();
             QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
         },
         true},
        {"a slow second click with Ctrl",
         [&] {
             QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
             waitOut();
             QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ControlModifier, at);
         },
         false},
        {"a drag started on the selected row",
         [&] {
             QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
             waitOut();
             QTest::mousePress(view.viewport(), Qt::LeftButton, {}, at);
             QMouseEvent move(QEvent::MouseMove, away, view.viewport()->mapToGlobal(away), Qt::NoButton, Qt::LeftButton,
                              Qt::NoModifier);
             QApplication::sendEvent(view.viewport(), &move);
             QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, away);
         },
         false},
    };
    // Each case starts from an empty selection and after a full double-click wait, so its first
    // click cannot pair with the previous case's last click.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        view.selectionModel()->clear();
        waitOut();
        c.act();
        // A rename never opens on the click itself, even when one is due.
        EXPECT_FALSE(editorOpen()) << "an editor opened at once";
        if (c.opens) {
            EXPECT_TRUE(view.renamePending());
            EXPECT_TRUE(QTest::qWaitFor(editorOpen, 3000)) << "no editor after the double-click time";
        } else {
            EXPECT_FALSE(view.renamePending()) << "a rename waits for the double-click time";
            // One more whole double-click wait, started after the clicks: a
            // rename (or any editing) they asked for after the double-click
            // time is due before it, and timers run in the order they are
            // due. A little longer than the time, because the view's timer
            // is a coarse one (due up to 5% late).
            bool waited = false;
            // For example, an interval of 400 ms sets this timer to 441 ms.
            QTimer::singleShot(QApplication::doubleClickInterval() * 11 / 10 + 1, Qt::PreciseTimer,
                               [&waited] { waited = true; });
            // The 60 s limit only bounds a hung event loop; the timer fires well before it.
            ASSERT_TRUE(QTest::qWaitFor([&waited] { return waited; }, 60000));
            EXPECT_FALSE(editorOpen());
        }
        // Whatever opened is closed again.
        for (QLineEdit *e : view.viewport()->findChildren<QLineEdit *>())
            if (!e->isHidden())
                QTest::keyClick(e, Qt::Key_Escape);
        QCoreApplication::processEvents();
        ASSERT_FALSE(editorOpen());
    }
    // The Rename command still edits at once.
    EXPECT_TRUE(view.startEditNodeName(a));
    EXPECT_TRUE(editorOpen());
}
