// The files view with every pane joined, over a storage tree and a
// temporary home folder: the toolbar's Delete acts in the pane clicked last
// (local, storage or folder tree), clicks in the folder tree and the network
// drawer lead the storage pane, the folder tree's menu commands act on the
// tree, "Show History" and the main menu's expand items, the storage pane's
// footer, and the drawer's status icons.
#include "FilesViewController.h"
#include "FolderTreeViewController.h"
#include "HistoryWindowController.h"
#include "LeftOutlineViewController.h"
#include "NetworkOperationsViewController.h"
#include "RightOutlineViewController.h"
#include "TarvoFilesViewFrame.h"
#include "TarvoCoreOperationInfo.h"
#include "TarvoFilesViewParts.h"
#include "TarvoFooter.h"
#include "TarvoInfoPopover.h"
#include "TarvoTreeModel.h"
#include "TarvoViewStates.h"

#include <QGuiApplication>
#include <QScreen>
#include "commands_fixture.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QApplication>
#include <QMainWindow>
#include <QSplitter>
#include <QTreeView>

#include <cstdlib>
#include <map>

namespace {

class FilesViewPanesTest : public StorageTreeTest {
protected:
    void SetUp() override
    {
        StorageTreeTest::SetUp();
        ASSERT_TRUE(homeDir.isValid());
        oldHome = qgetenv("HOME");
        oldData = qgetenv("XDG_DATA_HOME");
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + "/.local/share").toUtf8());
        for (const char *name : {"one.txt", "two.txt", "three.txt"}) {
            QFile file(home.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(name);
        }
        ASSERT_TRUE(QDir(home.path()).mkdir("folder"));

        app = std::make_unique<AppDelegate>(core, TarvoWindowSettings{}, shell);
        app->setHistoryReader([this](const std::optional<std::string> &vault, TarvoDate, TarvoDate,
                                     std::function<void(std::vector<halvane::history::TarvoHistoryRecord>)>) {
            historyReads.push_back(vault.value_or("-"));
        });
        files = app->viewFilesController();
        // One set of operations for the panes, the tree and the commands.
        files->setCommandOperations(&ops);
        pane = files->storagePane();
        files->view()->resize(900, 500);
        files->view()->show();
        files->reloadFileView(int64_t(keyOf(vault)));
        tree = app->folderTreeController();
        tree->view()->resize(300, 400);
        tree->view()->show();
        tree->refreshView();
        tree->outlineView()->expandAll();
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        TarvoCore::sharedInstance().setConfirmDelete(false);
        TarvoCore::sharedInstance().setSelectedKeys(std::nullopt);
        treeMenu.reset();  // a child of the tree's outline
        app.reset();
        // Lookups for local copies still queued end before the home goes.
        halvane::dispatch::runMainQueuePending();
        halvane::dispatch::drain(std::chrono::seconds(10));
        halvane::dispatch::runMainQueuePending();
        qputenv("HOME", oldHome);
        qputenv("XDG_DATA_HOME", oldData);
        StorageTreeTest::TearDown();
    }
    LeftOutlineViewController &local() { return files->parts()->localPane(); }
    QModelIndex localIndex(const QString &name)
    {
        for (const auto &node : local().visibleNodes())
            if (node->fileObject() && QString::fromStdString(node->fileObject()->name()) == name)
                return local().model()->indexForNode(node.get());
        ADD_FAILURE() << "no local row " << name.toStdString();
        return {};
    }
    bool inHome(const char *name) const { return QFileInfo::exists(home.filePath(name)); }
    // Clicks the button of an alert by its title and lets the sheet end.
    void answer(halvane::gui::Alert *alert, const QString &title)
    {
        ASSERT_NE(alert, nullptr);
        QMessageBox *box = alert->box();
        ASSERT_NE(box, nullptr);
        QAbstractButton *chosen = nullptr;
        for (auto *button : box->buttons())
            if (button->text() == title)
                chosen = button;
        ASSERT_NE(chosen, nullptr) << title.toStdString();
        chosen->click();
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            halvane::dispatch::runMainQueuePending();
        }
    }
    QStringList buttonTitles(halvane::gui::Alert *alert)
    {
        QStringList out;
        if (alert && alert->box())
            for (auto *button : alert->box()->buttons())
                out << button->text();
        std::sort(out.begin(), out.end());
        return out;
    }
    // The tree's storage menu for the node's row, and the item with the title.
    QAction *treeMenuItem(const TarvoTreeNodePtr &node, const QString &title)
    {
        const QModelIndex index = tree->outlineView()->treeModel()->indexForNode(node);
        treeMenu.reset(tree->rightClickMenu(tree->outlineView()->visualRect(index).center(), false));
        if (!treeMenu)
            return nullptr;
        for (QAction *action : treeMenu->actions())
            if (action->text() == title)
                return action;
        return nullptr;
    }
    void clickTree(const TarvoTreeNodePtr &node)
    {
        tree->outlineView()->doTarvoSingleClick(tree->outlineView()->rowForNode(node));
    }

    QTemporaryDir homeDir;
    QDir home{homeDir.path()};
    QByteArray oldHome, oldData;
    FakeCore core;
    RecordingShell shell;
    RecordingOperations ops;
    // The calls that change the storage (the reads left out), in order: every
    // recorded call but a read, so a check that nothing changed also catches
    // a node's delete, a restore, a new folder, a clean-up or a cancel.
    std::vector<std::string> storageChanges() const
    {
        std::vector<std::string> out;
        for (const auto &call : ops.calls) {
            const std::string name = call.substr(0, call.find(' '));
            if (name != "readContent" && name != "readFolder" && name != "fileInfo")
                out.push_back(call);
        }
        return out;
    }
    std::vector<std::string> historyReads;
    std::unique_ptr<AppDelegate> app;
    FilesViewController *files = nullptr;
    RightOutlineViewController *pane = nullptr;
    FolderTreeViewController *tree = nullptr;
    std::unique_ptr<QMenu> treeMenu;
};

}  // namespace

TEST_F(FilesViewPanesTest, TheToolbarsDeleteActsInThePaneClickedLast)
{
    QAction *toolDelete = app->toolBarItemDelete();
    TarvoCore::sharedInstance().setConfirmDelete(true);

    // Local pane: two of its files selected, the last one clicked. Delete
    // asks the local pane's question and removes exactly those files.
    QTreeView *localOutline = local().outlineView();
    for (const char *name : {"one.txt", "three.txt"})
        localOutline->selectionModel()->select(localIndex(name),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
    emit localOutline->clicked(localIndex("three.txt"));
    EXPECT_EQ(files->activePane(), TarvoPaneKind::Local);
    EXPECT_TRUE(toolDelete->isEnabled());
    toolDelete->trigger();
    ASSERT_NE(local().lastAlert(), nullptr);
    EXPECT_EQ(local().lastAlert()->box()->text(), "Delete/Move to trash 2 objects?");
    answer(local().lastAlert(), "Delete all 2 objects");
    EXPECT_FALSE(inHome("one.txt"));
    EXPECT_FALSE(inHome("three.txt"));
    EXPECT_TRUE(inHome("two.txt"));
    EXPECT_TRUE(inHome("folder"));
    EXPECT_TRUE(storageChanges().empty()) << "the storage is not touched by a local delete";
    EXPECT_EQ(files->questionAlert(), nullptr);
    // A press below the local rows: nothing selected there, Delete off.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(20, localOutline->viewport()->height() - 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(localOutline->viewport(), &press);
    EXPECT_FALSE(toolDelete->isEnabled());
    EXPECT_EQ(files->activePane(), TarvoPaneKind::Local);

    // Storage pane: its own question, its trash; the local files stay.
    pane->selectNode(b);
    pane->outlineView()->doTarvoSingleClick(pane->outlineView()->rowForNode(b));
    EXPECT_EQ(files->activePane(), TarvoPaneKind::Storage);
    toolDelete->trigger();
    ASSERT_NE(files->questionAlert(), nullptr);
    EXPECT_EQ(files->questionAlert()->box()->text(), "Delete/Move to trash?");
    EXPECT_EQ(files->questionAlert()->box()->informativeText(), "file \"/Docs/b.txt\"");
    answer(files->questionAlert(), "Move to trash");
    EXPECT_EQ(storageChanges(), std::vector<std::string>{"trash " + std::to_string(keyOf(b)) + " sender"});
    EXPECT_EQ(ops.sender, pane->sender());
    EXPECT_TRUE(inHome("two.txt"));

    // Folder tree: the selected folder, with the question's Delete button.
    ops.calls.clear();
    tree->outlineView()->selectionModel()->select(tree->outlineView()->treeModel()->indexForNode(inner),
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    clickTree(inner);
    EXPECT_EQ(files->activePane(), TarvoPaneKind::FolderTree);
    toolDelete->trigger();
    EXPECT_EQ(files->questionAlert()->box()->informativeText(), "folder \"/Docs/a/inner\"");
    EXPECT_EQ(buttonTitles(files->questionAlert()), (QStringList{"Cancel", "Delete this folder", "Move to trash"}));
    answer(files->questionAlert(), "Delete this folder");
    EXPECT_EQ(storageChanges(), std::vector<std::string>{"delete " + std::to_string(keyOf(inner))});

    // A click in the network drawer leaves no pane to delete in.
    ops.calls.clear();
    halvane::gui::Alert *before = files->questionAlert();
    TarvoNotification::postNotification_object_key("TarvosingleClick", &files->parts()->networkDrawer(),
                                                   int64_t(keyOf(b)));
    EXPECT_EQ(files->activePane(), std::nullopt);
    toolDelete->trigger();
    EXPECT_EQ(files->questionAlert(), before);
    EXPECT_TRUE(storageChanges().empty());
}

TEST_F(FilesViewPanesTest, FolderTreeAndDrawerClicksLeadTheStoragePane)
{
    TarvoCore &tc = TarvoCore::sharedInstance();
    QAction *toolDelete = app->toolBarItemDelete();
    // A folder clicked in the tree opens in the storage pane, and so does a
    // double-clicked one; a click outside the rows turns Delete off.
    clickTree(a);
    EXPECT_EQ(tc.rightRoot(), a);
    clickTree(inner);
    tree->outlineView()->doTarvoDoubleClick(tree->outlineView()->rowForNode(inner));
    EXPECT_EQ(tc.rightRoot(), inner);
    EXPECT_TRUE(toolDelete->isEnabled());
    tree->outlineView()->doTarvoSingleClick(-1);
    EXPECT_FALSE(toolDelete->isEnabled());
    EXPECT_EQ(files->activePane(), TarvoPaneKind::FolderTree);
    // Back returns to the folder before: the tree's clicks go through the history.
    app->toolBarItemTarvoBackward()->trigger();
    EXPECT_EQ(tc.rightRoot(), a);

    // A transfer double-clicked in the drawer: its folder in the pane, the object selected.
    TarvoNotification::postNotification_object_key("TarvodoubleClick", &files->parts()->networkDrawer(),
                                                   int64_t(keyOf(b)));
    EXPECT_EQ(tc.rightRoot(), vault);
    const auto selected = pane->outlineView()->selectedRowsArray();
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(*selected, std::vector<int>{pane->outlineView()->rowForNode(b)});

    // Clicks of other senders are not the files view's.
    int other = 0;
    TarvoNotification::postNotification_object_key("TarvosingleClick", &other, int64_t(keyOf(inner)));
    EXPECT_EQ(tc.rightRoot(), vault);
    EXPECT_EQ(files->activePane(), std::nullopt);
}

TEST_F(FilesViewPanesTest, TheFolderTreesMenuCommandsActOnTheTree)
{
    // Show Info: the popover opens beside the tree's row, on its left.
    QAction *info = treeMenuItem(a, "Show Info");
    ASSERT_NE(info, nullptr);
    info->trigger();
    TarvoInfoPopover &popover = files->parts()->infoPopover();
    ASSERT_TRUE(popover.popover());
    EXPECT_TRUE(popover.popover()->isVisible());
    const QRect row = tree->outlineView()->visualRect(tree->outlineView()->treeModel()->indexForNode(a));
    const QPoint leftEdge = tree->outlineView()->viewport()->mapToGlobal(QPoint(0, row.top()));
    // On the row's left where the screen has room for it; on the screen always.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    if (leftEdge.x() - screen.left() >= popover.popover()->frameGeometry().width()) {
        EXPECT_LE(popover.popover()->geometry().right(), leftEdge.x() + 1);
    }
    EXPECT_TRUE(screen.contains(popover.popover()->frameGeometry()));
    popover.popover()->hide();
    EXPECT_FALSE(TarvoCore::sharedInstance().selectedKeys());

    // Expand all subfolders: read below the folder, opened in the tree.
    ops.calls.clear();
    QAction *expand = treeMenuItem(a, "Expand all subfolders");
    ASSERT_NE(expand, nullptr);
    expand->trigger();
    EXPECT_EQ(ops.calls,
              std::vector<std::string>{"readContent " + std::to_string(keyOf(a)) + " 1 0 0 TarvoexpandFolderTreeItem"});

    // Rename: the name opens for editing in the tree itself.
    QAction *rename = treeMenuItem(a, "Rename");
    ASSERT_NE(rename, nullptr);
    rename->trigger();
    auto *editor = tree->outlineView()->findChild<QLineEdit *>();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->text(), "a");
    EXPECT_EQ(pane->outlineView()->findChild<QLineEdit *>(), nullptr);

    // Show History: the history window of the folder's vault.
    QAction *history = treeMenuItem(a, "Show History");
    ASSERT_NE(history, nullptr);
    history->trigger();
    ASSERT_NE(app->historyWindowController(), nullptr);
    EXPECT_TRUE(app->historyWindowController()->isOpened());
    EXPECT_EQ(historyReads, std::vector<std::string>{"Docs"});
    EXPECT_FALSE(TarvoCore::sharedInstance().selectedKeys()) << "the selection is cleared after the command";
}

TEST_F(FilesViewPanesTest, ShowHistoryFromTheStorageMenuAndTheMainMenusExpandItems)
{
    // "Show History" chosen in the storage pane's menu opens the window.
    QAction item(QStringLiteral("Show History"));
    item.setData(qlonglong(keyOf(b)));
    pane->outlineView()->menuAction(&item, {keyOf(b)});
    ASSERT_NE(app->historyWindowController(), nullptr);
    EXPECT_TRUE(app->historyWindowController()->isOpened());
    EXPECT_EQ(historyReads, std::vector<std::string>{"Docs"});
    EXPECT_FALSE(TarvoCore::sharedInstance().selectedKeys());

    // The View menu's expand items read below the pane's root: one level or
    // all, opened in the pane, or in the tree while its drawer is open.
    ASSERT_NE(app->menuSubItemExpand(), nullptr);
    EXPECT_EQ(app->menuSubItemExpand()->text(), "Expand all subfolders");
    EXPECT_EQ(app->menuSubItemExpandAll()->text(), "Expand all subfolders recursively");
    const std::string vaultKey = std::to_string(keyOf(vault));
    ops.calls.clear();
    app->menuSubItemExpand()->trigger();
    app->menuSubItemExpandAll()->trigger();
    app->openDrawerFolderTreeView();
    ASSERT_TRUE(app->isDrawerFolderTreeView());
    app->menuSubItemExpand()->trigger();
    EXPECT_EQ(ops.calls,
              (std::vector<std::string>{"readContent " + vaultKey + " 1 0 0 TarvoexpandRightItem",
                                        "readContent " + vaultKey + " -1 0 0 TarvoexpandRightItem",
                                        "readContent " + vaultKey + " 1 0 0 TarvoexpandFolderTreeItem"}));
}

TEST_F(FilesViewPanesTest, TheStoragePanesFooterDescribesTheSelectedNode)
{
    QLabel *footer = pane->footerTextField();
    ASSERT_NE(footer, nullptr);
    struct Case {
        std::string what;
        TarvoTreeNodePtr selected;
        std::function<void()> prepare;
        QString text;
    };
    const std::vector<Case> cases{
        {"nothing selected: the pane's root", nullptr, [] {}, "Vault \"/Docs\" has 3 object(s)"},
        {"a file", b, [] {}, "File \"/Docs/b.txt\""},
        {"a folder", a, [] {}, "Folder \"/Docs/a\" has 1 object(s)"},
        {"a folder being read", a, [this] { a->coreObject()->connectionStatus = TarvoStatusInProcess; },
         "Reading folder \"/Docs/a\""},
        {"an upload placeholder", b, [this] { b->coreObject()->sourcePath = "/home/u/b.txt"; },
         "Original File: \"/home/u/b.txt\""},
    };
    for (const auto &c : cases) {
        c.prepare();
        pane->outlineView()->selectionModel()->clear();
        if (c.selected)
            pane->selectNode(c.selected);
        TarvoNotification::postNotification_object_key("TarvorefreshViewFooter", this, std::nullopt);
        EXPECT_EQ(footer->text(), c.text) << c.what;
        a->coreObject()->connectionStatus = TarvoStatusDone;
        b->coreObject()->sourcePath.reset();
    }
}

TEST_F(FilesViewPanesTest, TheNetworkDrawerShowsTheStatusIconsOfItsRows)
{
    b->coreObject()->connectionStatus = TarvoStatusInProcess;
    b->coreObject()->connectionProgress = 40;
    b->coreObject()->lastOperation = TarvoOperationUpload;
    a->coreObject()->connectionStatus = TarvoStatusFailed;
    a->coreObject()->lastOperation = TarvoOperationRead;
    app->openNetworkDrawer();
    QTableWidget *table = files->parts()->networkDrawer().tableView();
    ASSERT_NE(table, nullptr);
    const auto &rows = files->parts()->networkDrawer().rows();
    std::map<std::string, QTableWidgetItem *> status;
    for (int row = 0; row < int(rows.size()); ++row)
        if (!TarvoTableItem::isHeaderType(rows[size_t(row)].type))
            status[rows[size_t(row)].path] = table->item(row, 2);
    ASSERT_EQ(status.size(), 2u);
    ASSERT_NE(status["/Docs/b.txt"], nullptr);
    EXPECT_FALSE(status["/Docs/b.txt"]->icon().isNull());
    EXPECT_EQ(status["/Docs/b.txt"]->toolTip(), "Upload file to server");
    EXPECT_EQ(status["/Docs/b.txt"]->icon().pixmap(16).toImage(), app->icon("uploadIcon").pixmap(16).toImage());
    ASSERT_NE(status["/Docs/a"], nullptr);
    EXPECT_EQ(status["/Docs/a"]->icon().pixmap(16).toImage(), app->icon("fileWarningIcon").pixmap(16).toImage());
    EXPECT_EQ(status["/Docs/a"]->toolTip(), "Cancelled retrieving folder content from server");
    // A picture of the drawer for a person to look at, when asked for.
    if (const char *shots = ::getenv("HALVANE_SCREENSHOT_DIR")) {
        table->resize(560, 140);
        QCoreApplication::processEvents();
        EXPECT_TRUE(table->grab().save(QString::fromUtf8(shots) + "/network-drawer-offscreen.png"));
    }
    app->closeNetworkDrawer();
}

// A running transfer's progress: the status line and the network drawer
// give the same number, when the transfer reports its progress and at each
// tick of the clock that moves it on.
TEST_F(FilesViewPanesTest, TheStatusLineAndTheNetworkDrawerGiveOneNumberForATransfer)
{
    b->coreObject()->connectionStatus = TarvoStatusInProcess;
    b->coreObject()->lastOperation = TarvoOperationUpload;
    app->openNetworkDrawer();
    QLabel *status = files->parts()->footer().footerTextField();
    auto drawerText = [&]() -> std::string {
        QTableWidget *table = files->parts()->networkDrawer().tableView();
        const auto &rows = files->parts()->networkDrawer().rows();
        for (int row = 0; table && row < int(rows.size()); ++row)
            if (rows[size_t(row)].path == "/Docs/b.txt")
                if (QWidget *cell = table->cellWidget(row, 1))
                    if (auto *bar = cell->findChild<QProgressBar *>())
                        return bar->text().toStdString();
        return "none";
    };
    auto statusText = [&] {
        const QString text = status->text();
        const int open = int(text.lastIndexOf(QLatin1Char('(')));
        return open < 0 ? std::string("none") : text.mid(open + 1, text.size() - open - 2).toStdString();
    };
    const std::string message = "Uploading file: /home/b.txt ...";
    // The transfer reports where it is (its step through the main queue).
    TarvoCoreTimeAction::addActionForKey_msg_progress_percentRate(b->key(), message, 43.7, 2.5);
    halvane::dispatch::runMainQueuePending();
    QCoreApplication::processEvents();
    EXPECT_EQ(status->text().toStdString(), message + " (43.7%)");
    EXPECT_EQ(drawerText(), "43.7%");
    // A tick moves it on: both follow.
    files->parts()->footer().showTime();
    halvane::dispatch::runMainQueuePending();
    QCoreApplication::processEvents();
    EXPECT_EQ(statusText(), "46.2%");
    EXPECT_EQ(drawerText(), statusText());
    // The next report sets it back to where the transfer really is.
    TarvoCoreTimeAction::addActionForKey_msg_progress_percentRate(b->key(), message, 45.03, 2.5);
    halvane::dispatch::runMainQueuePending();
    QCoreApplication::processEvents();
    EXPECT_EQ(statusText(), "45.0%");
    EXPECT_EQ(drawerText(), statusText());
    TarvoCoreTimeAction::removeAllActions();
    app->closeNetworkDrawer();
}

// Drags the handle between the two panes by dx, as the user's mouse does.
void dragSplitterHandle(QSplitter *splitter, int dx)
{
    QSplitterHandle *handle = splitter->handle(1);
    ASSERT_TRUE(handle);
    const QPoint at = handle->rect().center();
    const auto send = [&](QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
        QMouseEvent event(type, pos, handle->mapToGlobal(pos), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(handle, &event);
    };
    send(QEvent::MouseButtonPress, at, Qt::LeftButton);
    send(QEvent::MouseMove, at + QPoint(dx, 0), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, at + QPoint(dx, 0), Qt::NoButton);
}

TEST_F(FilesViewPanesTest, TheLocalPanesColumnsKeepTheirWidthsInTheDefaultWindow)
{
    // The files view in the main window at its default size.
    const TarvoLayoutSettings defaults;
    app->changeView_andRun(TarvoViewFiles, {});
    QMainWindow *window = app->mainWindow();
    window->resize(defaults.defaulWindowWidth, defaults.defaulWindowHeight);
    window->show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(files->view()->isVisible());
    QSplitter *splitter = files->splitter();
    ASSERT_EQ(splitter->count(), 2);
    EXPECT_EQ(splitter->widget(0), local().view());

    // The two panes share the width evenly and both follow the window.
    const auto expectEvenSplit = [&](int windowWidth) {
        SCOPED_TRACE(windowWidth);
        window->resize(windowWidth, defaults.defaulWindowHeight);
        QCoreApplication::processEvents();
        const QList<int> sizes = splitter->sizes();
        ASSERT_EQ(sizes.size(), 2);
        EXPECT_LE(std::abs(sizes[0] - sizes[1]), 1) << sizes[0] << " / " << sizes[1];
        EXPECT_GE(sizes[0] + sizes[1] + splitter->handleWidth(), splitter->width() - 1);
    };
    for (int width : {defaults.defaulWindowWidth, 1400, 900, defaults.defaulWindowWidth})
        expectEvenSplit(width);

    QTreeView *outline = local().outlineView();
    QHeaderView *header = outline->header();
    ASSERT_EQ(header->count(), 3);

    struct Case {
        int column;
        int minimum, maximum, width;
    };
    // The name column takes what the others leave of the pane, so Size and
    // Date Modified show without scrolling.
    const int nameWidth = TarvoNameColumnWidth(outline->viewport()->width(), 103 + 149, {80, 1000, 330});
    EXPECT_EQ(header->sectionSize(0) + 103 + 149, outline->viewport()->width());
    const std::vector<Case> columns = {{0, 80, 1000, nameWidth}, {1, 50, 500, 103}, {2, 100, 150, 149}};
    for (const Case &c : columns) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(header->sectionSize(c.column), c.width);
        // A user's drag of the column's edge stays within its bounds.
        header->resizeSection(c.column, 5);
        EXPECT_EQ(header->sectionSize(c.column), c.minimum);
        header->resizeSection(c.column, 5000);
        EXPECT_EQ(header->sectionSize(c.column), c.maximum);
        header->resizeSection(c.column, c.width);
    }
    // The longest name of the home folder fits its column next to the icon.
    const int needed = outline->fontMetrics().horizontalAdvance(QStringLiteral("three.txt")) +
        2 * outline->indentation() + outline->iconSize().width();
    EXPECT_GE(header->sectionSize(0), needed);

    // Where the user puts the handle stays: a larger window grows both
    // panes in the user's proportion instead of evening them out again.
    dragSplitterHandle(splitter, -120);
    QCoreApplication::processEvents();
    const QList<int> placed = splitter->sizes();
    ASSERT_EQ(placed.size(), 2);
    EXPECT_LT(placed[0], placed[1] - 200) << "the handle did not move";
    window->resize(1400, defaults.defaulWindowHeight);
    QCoreApplication::processEvents();
    const QList<int> grown = splitter->sizes();
    EXPECT_GT(grown[0], placed[0]);
    EXPECT_LT(grown[0], grown[1] - 200) << "the user's split was undone";
    const double before = double(placed[0]) / (placed[0] + placed[1]);
    const double after = double(grown[0]) / (grown[0] + grown[1]);
    EXPECT_NEAR(after, before, 0.02);
    if (const char *folder = ::getenv("HALVANE_SCREENSHOT_DIR")) {
        EXPECT_TRUE(window->grab().save(QString::fromUtf8(folder) + "/files-view-user-split-offscreen.png"));
    }
    window->hide();
}
