// The storage tree model under a tree view while the core changes its tree
// in place: after each change and the model's reload, the rows the view
// shows are the tree's listed children, told to the view by ordinary row
// signals (checked by Qt's model tester), with no reset, so open folders,
// the selection and an open name editor stay.
#include "storage_tree_fixture.h"

#include "TarvoTreeModel.h"

#include <QAbstractItemModelTester>
#include <QLineEdit>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <functional>

namespace {

// "/" > vault "Docs" > folder "Projects" > "notes.txt", "report.pdf";
// "Docs" > hidden ".Trash" > a trashed "old.txt"; vault "Photos" (empty).
class TreeModelTest : public StorageCoreTest {
public:
    // The table of cases reaches the tree through the fixture.
    using StorageCoreTest::add;
    // Each test starts from a fresh tree. The tester runs in Fatal mode, so any inconsistent model
    // signal aborts the test, and every modelReset is counted in resets.
    void SetUp() override
    {
        StorageCoreTest::SetUp();
        docs = add(root, 1, "Docs");
        photos = add(root, 1, "Photos");
        projects = add(docs, 2, "Projects");
        notes = add(projects, 3, "notes.txt");
        report = add(projects, 3, "report.pdf");
        trash = add(docs, 2, ".Trash");
        // The trashed file keeps its stored name, and targetName holds the name shown in the trash
        // view.
        old = add(trash, 3, "~.tr-1-old.txt");
        old->coreObject()->targetName = "old.txt";
        model = std::make_unique<TarvoTreeModel>();
        // The tester is attached before the view, so it checks every signal the view later gets.
        tester = std::make_unique<QAbstractItemModelTester>(model.get(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
        view.setModel(model.get());
        QObject::connect(model.get(), &QAbstractItemModel::modelReset, [this] { ++resets; });
    }
    void TearDown() override
    {
        // The view lets go of the model before the tester and the model are destroyed, and only
        // then is the core's tree cleared.
        view.setModel(nullptr);
        tester.reset();
        model.reset();
        StorageCoreTest::TearDown();
    }
    // Zeroing resets after setRoot means only resets caused by later changes are counted.
    // expandAll opens every folder, so shownRows walks the whole tree.
    void show(const TarvoTreeNodePtr &paneRoot)
    {
        model->setRoot(paneRoot);
        view.expandAll();
        resets = 0;
    }
    // Moves a node to another folder the way the core's move does.
    static void move(const TarvoTreeNodePtr &node, const TarvoTreeNodePtr &target, const std::string &name)
    {
        // Both parents get fillIndexPath, because one listing lost the node and the other gained
        // it. A failed ASSERT here only leaves this helper; the caller's comparison then fails.
        const auto from = node->parentNode();
        ASSERT_TRUE(node->detachNodeFromParent());
        node->coreObject()->setName(name);
        ASSERT_TRUE(target->addNode(node));
        target->fillIndexPath();
        from->fillIndexPath();
    }
    // What the view shows: each row's name with its depth, walking the
    // rows the view has open.
    std::vector<std::string> shownRows() const
    {
        std::vector<std::string> out;
        // std::function lets the lambda call itself. For docs the result is "..", ">Projects",
        // ">>notes.txt", ">>report.pdf".
        std::function<void(const QModelIndex &, int)> walk = [&](const QModelIndex &parent, int depth) {
            for (int row = 0; row < model->rowCount(parent); ++row) {
                const QModelIndex index = model->index(row, 0, parent);
                out.push_back(std::string(size_t(depth), '>') + index.data().toString().toStdString());
                if (view.isExpanded(index))
                    walk(index, depth + 1);
            }
        };
        walk({}, 0);
        return out;
    }
    // What the tree lists under the pane root, in the same form (the view's
    // open folders followed by node).
    std::vector<std::string> treeRows(const TarvoTreeNodePtr &paneRoot, bool trashView = false) const
    {
        // The pane root's own row is ".." below a parent, or "/" at the storage root, and the
        // children sit at depth 1 under it.
        std::vector<std::string> out{paneRoot->parentNode() ? ".." : "/"};
        std::function<void(const TarvoTreeNodePtr &, int)> walk = [&](const TarvoTreeNodePtr &node, int depth) {
            for (const auto &child : node->childNodes()) {
                // Hidden entries such as .Trash are skipped except in the trash view.
                if (child->isHidden() && !trashView)
                    continue;
                const auto object = child->coreObject();
                // In the trash view a child with a targetName is listed by it, so "~.tr-1-old.txt"
                // shows as "old.txt".
                const std::string name = trashView && object->targetName ? *object->targetName : object->name();
                out.push_back(std::string(size_t(depth), '>') + name);
                // The walk descends only into rows the view has expanded, matching shownRows.
                const QModelIndex index = model->indexForNode(child);
                if (index.isValid() && view.isExpanded(index))
                    walk(child, depth + 1);
            }
        };
        walk(paneRoot, 1);
        return out;
    }

    TarvoTreeNodePtr docs, photos, projects, notes, report, trash, old;
    std::unique_ptr<TarvoTreeModel> model;
    std::unique_ptr<QAbstractItemModelTester> tester;
    QTreeView view;
    int resets = 0;
};

}  // namespace

TEST_F(TreeModelTest, RowsFollowChangesMadeInPlace)
{
    struct Case {
        const char *what;
        std::function<TarvoTreeNodePtr(TreeModelTest &)> paneRoot;
        std::function<void(TreeModelTest &)> change;
        bool trashView;
    };
    // paneRoot may change the tree before it is shown, as the fourth case does, so the "before"
    // comparison includes that change.
    const Case cases[] = {
        {"a folder made in an empty vault", [](TreeModelTest &t) { return t.photos; },
         [](TreeModelTest &t) {
             t.add(t.photos, 2, "New Folder")->coreObject()->connectionStatus = TarvoStatusInProcess;
         },
         false},
        {"a folder made beside another", [](TreeModelTest &t) { return t.docs; },
         [](TreeModelTest &t) { t.add(t.docs, 2, "New Folder"); }, false},
        {"a file of an open sub-folder moved to the trash", [](TreeModelTest &t) { return t.docs; },
         [](TreeModelTest &t) { move(t.report, t.trash, "~.tr-2-report.pdf"); }, false},
        {"a folder moved to the trash beside another",
         [](TreeModelTest &t) {
             t.add(t.docs, 2, "New Folder");
             return t.docs;
         },
         [](TreeModelTest &t) { move(t.docs->findChildNodeByName("New Folder"), t.trash, "~.tr-3-New Folder"); },
         false},
        {"a trashed file put back, in the trash view", [](TreeModelTest &t) { return t.trash; },
         [](TreeModelTest &t) { move(t.old, t.projects, "old.txt"); }, true},
        {"a rename that moves the row", [](TreeModelTest &t) { return t.docs; },
         [](TreeModelTest &t) {
             // Renaming alone does not reorder the listing. fillIndexPath on Projects does, so
             // "a-report.pdf" now comes before "notes.txt".
             t.report->coreObject()->setName("a-report.pdf");
             t.projects->fillIndexPath();
         },
         false},
        {"a folder read: its children arrive", [](TreeModelTest &t) { return t.projects; },
         [](TreeModelTest &t) {
             t.add(t.projects, 2, "drafts");
             t.add(t.projects, 3, "z.txt");
         },
         false},
        {"a listing removes one child and adds another", [](TreeModelTest &t) { return t.docs; },
         [](TreeModelTest &t) {
             // One removal and one addition under the same parent are reported by a single reload.
             ASSERT_TRUE(t.projects->removeNode(t.notes));
             t.add(t.projects, 3, "minutes.txt");
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // TearDown then SetUp rebuilds the fixture, so each case starts from the same tree with a
        // new model and tester.
        TearDown();
        SetUp();
        model->setTrashView(c.trashView);
        show(c.paneRoot(*this));
        // The pane root is taken from the model, since paneRoot may have built it.
        const TarvoTreeNodePtr paneRoot = model->root();
        ASSERT_EQ(shownRows(), treeRows(paneRoot, c.trashView)) << "before";
        c.change(*this);
        model->reload();
        EXPECT_EQ(shownRows(), treeRows(paneRoot, c.trashView));
        // Reporting the change through row signals instead of a reset is what keeps open folders,
        // the selection and editors.
        EXPECT_EQ(resets, 0);
    }
}

TEST_F(TreeModelTest, AnOpenNameEditorAndTheSelectionOutliveRowsMovingAroundThem)
{
    view.setEditTriggers(QAbstractItemView::AllEditTriggers);
    show(docs);
    // A new folder row, being named, while its siblings change around it.
    const auto made = add(docs, 2, "New Folder");
    model->reload();
    const QModelIndex index = model->indexForNode(made);
    ASSERT_TRUE(index.isValid());
    view.selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The new node is marked editable before view.edit, which then opens a QLineEdit in the
    // viewport.
    model->setEditableNode(made.get(), true);
    view.edit(index);
    auto *editor = view.viewport()->findChild<QLineEdit *>();
    ASSERT_NE(editor, nullptr);
    // A persistent index follows its row through the later inserts and removals, or becomes
    // invalid if the row goes away.
    const QPersistentModelIndex kept(index);

    // The visible children of Docs become "Archive", "New Folder", "Projects", because ".Trash" is
    // hidden, so the edited row moves from 0 to 1.
    add(docs, 2, "Archive");  // sorts before it
    ASSERT_TRUE(projects->removeNode(notes));
    model->reload();
    EXPECT_EQ(resets, 0);
    ASSERT_TRUE(kept.isValid());
    EXPECT_EQ(model->nodeForIndex(kept), made);
    EXPECT_EQ(kept.row(), 1) << "after \"Archive\"";
    EXPECT_EQ(view.viewport()->findChild<QLineEdit *>(), editor) << "the editor is still open";
    EXPECT_TRUE(view.selectionModel()->isRowSelected(kept.row(), kept.parent()));
    EXPECT_TRUE(view.isExpanded(model->indexForNode(projects)));
}

TEST_F(TreeModelTest, OnlyFoldersWhoseContentIsKnownCanBeOpened)
{
    show(docs);
    // A folder set to NotRead gets no disclosure mark. "Empty" keeps the Done status set by add,
    // so it can be opened even though it has no children.
    const auto unread = add(docs, 2, "Unread");
    unread->coreObject()->connectionStatus = TarvoStatusNotRead;
    const auto empty = add(docs, 2, "Empty");
    model->reload();
    EXPECT_FALSE(model->hasChildren(model->indexForNode(unread))) << "not read yet: no disclosure mark";
    EXPECT_TRUE(model->hasChildren(model->indexForNode(empty))) << "read and empty";
    EXPECT_FALSE(model->hasChildren(model->indexForNode(notes))) << "a file";
    EXPECT_TRUE(model->hasChildren(model->indexForNode(projects)));

    // Its read: the folder becomes one that opens, and the view is told.
    std::vector<QModelIndex> told;
    // Only single-index dataChanged signals are recorded, which is how the model announces a row
    // whose mark changed.
    QObject::connect(model.get(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex &from, const QModelIndex &to) {
                         if (from == to)
                             told.push_back(from);
                     });
    // Marking the folder read and giving it a child, then reloading, should both add its row and
    // re-announce the folder's own index.
    unread->coreObject()->connectionStatus = TarvoStatusDone;
    add(unread, 3, "inside.txt");
    model->reload();
    EXPECT_TRUE(model->hasChildren(model->indexForNode(unread)));
    EXPECT_NE(std::find(told.begin(), told.end(), model->indexForNode(unread)), told.end())
        << "the view takes the mark again";
}
