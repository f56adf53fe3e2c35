// The files view over a storage tree: the status column and trash button in
// place, the storage menu of a right click, and the end of a name edit.
#include "FilesViewController.h"
#include "ProgressIndicatorCellView.h"
#include "TarvoNotification.h"
#include "TarvoOutlineView.h"
#include "TarvoTrashButton.h"
#include "TarvoTreeModel.h"
#include "storage_tree_fixture.h"
#include "tarvo_core_fixture.h"

#include <QAbstractButton>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>

namespace {

class FilesViewTest : public StorageTreeTest {
protected:
    void SetUp() override
    {
        StorageTreeTest::SetUp();
        vaultTrash = add(vault, 2, ".Trash");
        add(vaultTrash, 3, "gone.txt");
        app = std::make_unique<AppDelegate>(core, TarvoWindowSettings{}, shell);
        files = app->viewFilesController();
        files->view()->resize(700, 400);
        files->view()->show();
        files->reloadFileView(int64_t(keyOf(vault)));
        files->outlineView()->expandAll();
    }
    void TearDown() override
    {
        app.reset();
        StorageTreeTest::TearDown();
    }
    QPoint pointOfRow(const TarvoTreeNodePtr &node)
    {
        const auto index = files->outlineView()->treeModel()->indexForNode(node);
        return files->outlineView()->visualRect(index).center();
    }
    std::vector<QString> titles(QMenu *menu)
    {
        std::vector<QString> out;
        for (auto *action : menu->actions())
            out.push_back(action->isSeparator() ? QStringLiteral("-") : action->text());
        return out;
    }

    FakeCore core;
    RecordingShell shell;
    std::unique_ptr<AppDelegate> app;
    FilesViewController *files = nullptr;
    TarvoTreeNodePtr vaultTrash;
};

}  // namespace

TEST_F(FilesViewTest, StatusColumnAndTrashButtonFollowTheStorage)
{
    auto *view = files->outlineView();
    const int status = int(TarvoTreeModel::columnIdentifiers().indexOf("status"));
    ASSERT_GE(status, 0);
    EXPECT_NE(dynamic_cast<ProgressIndicatorCellDelegate *>(view->itemDelegateForColumn(status)), nullptr);
    EXPECT_EQ(view->header()->sectionSize(status), 23);
    // The vault is shown: its trash holds an entry, the pane is not in it.
    auto *trashButton = files->trashButton();
    EXPECT_TRUE(trashButton->isEnabled());
    EXPECT_EQ(trashButton->state().image, "trashFull");
    EXPECT_FALSE(trashButton->isChecked());
    // A picture of the pane for a person to look at, when asked for.
    if (const char *shots = ::getenv("HALVANE_SCREENSHOT_DIR")) {
        b->coreObject()->connectionStatus = TarvoStatusInProcess;
        b->coreObject()->lastOperation = TarvoOperationDownload;
        b->coreObject()->connectionProgress = 40;
        files->view()->window()->resize(760, 300);
        files->view()->resize(760, 300);
        QCoreApplication::processEvents();
        EXPECT_TRUE(files->view()->grab().save(QString::fromUtf8(shots) + "/files-view-offscreen.png"));
        b->coreObject()->connectionStatus = TarvoStatusDone;
    }
    // "Open Trash" shows the trash and the button turns on.
    std::unique_ptr<QMenu> menu(trashButton->menuForEvent());
    ASSERT_NE(menu, nullptr);
    menu->actions()[0]->trigger();
    EXPECT_EQ(view->treeModel()->root(), vaultTrash);
    EXPECT_TRUE(trashButton->isChecked());
}

TEST_F(FilesViewTest, RightClickBuildsTheMenuForTheClickedRow)
{
    std::unique_ptr<QMenu> menu(files->storageMenuAt(pointOfRow(b), false));
    ASSERT_NE(menu, nullptr);
    const auto items = titles(menu.get());
    EXPECT_EQ(items.front(), "Show Info");
    EXPECT_NE(std::find(items.begin(), items.end(), "Rename"), items.end());
    EXPECT_EQ(TarvoCore::sharedInstance().selectedKeys(), std::vector<TarvoObjectKey>{keyOf(b)});
    // The clicked row alone becomes the selection.
    EXPECT_EQ(files->outlineView()->selectedRowsArray(), std::vector<int>{files->outlineView()->rowForNode(b)});

    // A row in process is not acted on; with nothing else selected: no menu.
    files->outlineView()->selectionModel()->clear();
    b->coreObject()->connectionStatus = TarvoStatusInProcess;
    EXPECT_EQ(files->storageMenuAt(pointOfRow(b), false), nullptr);
}

TEST_F(FilesViewTest, RightClickLogsTheClickTheSelectionItFoundAndTheRowItSelected)
{
    auto log = std::make_shared<tarvotest::LineRecorder>();
    TarvoLog::sharedInstance().logger().addSink(log);
    auto *view = files->outlineView();
    const int rowB = view->rowForNode(b);
    view->selectionModel()->select(view->treeModel()->indexForNode(a),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    // A click beside the selection: the selection is logged, then the row
    // that replaces it.
    std::unique_ptr<QMenu> menu(files->storageMenuAt(pointOfRow(b), false));
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(log->contains("rightClick: row=" + std::to_string(rowB) + " col=0", TARVO_LOG_ACTION));
    EXPECT_TRUE(log->contains("pre-selected: /Docs/a", TARVO_LOG_DEBUG));
    EXPECT_TRUE(log->contains("right selected: /Docs/b.txt", TARVO_LOG_DEBUG));

    // A click inside the selection keeps it: nothing is selected anew.
    log->clear();
    menu.reset(files->storageMenuAt(pointOfRow(b), false));
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(log->contains("pre-selected: /Docs/b.txt", TARVO_LOG_DEBUG));
    EXPECT_FALSE(log->containsPart("right selected"));
    TarvoLog::sharedInstance().logger().removeSink(log);
}

TEST_F(FilesViewTest, EndOfANameEdit)
{
    int refreshes = 0;
    const int observer = 0;
    TarvoNotification::addObserver(&observer, TarvorefreshTarvoViews,
                                   [&](const halvane::notify::Notification &) { ++refreshes; });
    std::vector<std::string> renamed;
    const auto rename = [&](const std::string &name) { renamed.push_back(name); };
    files->textDidEndEditing("  new name ", rename);
    files->textDidEndEditing(" \t", rename);
    EXPECT_EQ(renamed, std::vector<std::string>{"new name"});
    EXPECT_EQ(refreshes, 1);  // the empty name shows the old one again

    // A "/" raises the alert and starts no rename.
    files->textDidEndEditing("a/b", rename);
    EXPECT_EQ(renamed.size(), 1u);
    ASSERT_NE(files->nameAlert(), nullptr);
    QMessageBox *box = files->nameAlert()->box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Illagal character in the filename");
    EXPECT_EQ(box->informativeText(), "Characters \"/\" is not allowed in a filename");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    ASSERT_FALSE(box->buttons().isEmpty());
    EXPECT_EQ(refreshes, 1);
    box->buttons().front()->click();
    // Once closed, the panes show the old name again.
    EXPECT_TRUE(waitUntil([&] { return refreshes == 2; }, 2000));
    EXPECT_EQ(renamed.size(), 1u);
    TarvoNotification::removeObserver(&observer, TarvorefreshTarvoViews);
}

TEST_F(FilesViewTest, TheEndOfATransferRefreshesEveryView)
{
    std::vector<std::string> posted;
    const std::vector<std::string> names{"TarvorefreshFolderTreeView", "TarvorefreshFileView", "TarvorefreshLocalView"};
    for (const auto &name : names)
        TarvoNotification::addObserver(
            this, name.c_str(), [&posted, name](const halvane::notify::Notification &) { posted.push_back(name); });
    TarvoNotification::postNotification_object_key(TarvorefreshAllViews, &core, std::nullopt);
    for (const auto &name : names)
        TarvoNotification::removeObserver(this, name.c_str());
    EXPECT_EQ(posted, names);
}
