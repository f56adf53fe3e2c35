// The toolbar's and the trash button's commands over the real core and
// storage library, against the simulated server, key and front end.
#include "commands_live_fixture.h"

using namespace commands_live;

// The toolbar's Back, Forward and Delete, its drawers and history window,
// and the trash button's menu.
TEST(TarvoCommandsLive, ToolbarAndTrashButtonCommands)
{
    // Only the storage pane, the core's listing and the server are checked here, so the home
    // folder the vault provides goes unused.
    runWithVault([](tarvolive::LiveRig &rig, const std::string &) {
        TarvoCore &core = TarvoCore::sharedInstance();
        Window w;
        AppDelegate &d = *w.delegate;
        // The root is read afresh at each check, since Back, Forward, reload and the trash menu
        // each replace the outline's root node.
        const auto root = [&] { return w.outline()->treeModel()->root(); };

        // Double clicks on folders show them; Back and Forward walk the history.
        for (const char *folder : {"/Docs/sub", "/Docs/sub/deep"}) {
            // Each post of the set-root notification with a folder's key shows that folder, so two
            // posts leave /Docs/sub and then /Docs/sub/deep in the history for Back and Forward to
            // walk.
            TarvoNotification::postNotification_object_key(TarvosetRightPanelRoot, &w, int64_t(key(folder)));
            pumpIdle();
            ASSERT_EQ(root(), node(folder));
        }
        ASSERT_TRUE(d.toolBarItemTarvoBackward()->isEnabled());
        d.toolBarItemTarvoBackward()->trigger();
        pumpIdle();
        EXPECT_EQ(root(), node("/Docs/sub"));
        ASSERT_TRUE(d.toolBarItemTarvoForward()->isEnabled());
        d.toolBarItemTarvoForward()->trigger();
        pumpIdle();
        EXPECT_EQ(root(), node("/Docs/sub/deep"));
        // Forward has led back to the newest entry, so nothing lies ahead and the button must be
        // disabled.
        EXPECT_FALSE(d.toolBarItemTarvoForward()->isEnabled());
        // Reloading on /Docs's key returns the outline to the vault, so the delete loop below
        // finds its rows under a known root.
        w.files->reloadFileView(int64_t(key("/Docs")));
        pumpIdle();
        ASSERT_EQ(root(), node("/Docs"));

        // Delete of the row clicked last, by each answer of its question.
        struct Answer {
            const char *path;
            const char *button;
            bool stored;
            size_t inTrashAfter;
        };
        // The order matters for the trash count: Cancel keeps gone.txt and the trash stays empty;
        // Move to trash takes a.txt off its path and leaves one entry; Delete this file removes
        // b.txt without adding one, so the count stays at one.
        for (const Answer &a :
             {Answer{"/Docs/gone.txt", "Cancel", true, 0}, Answer{"/Docs/a.txt", "Move to trash", false, 1},
              Answer{"/Docs/b.txt", "Delete this file", false, 1}}) {
            SCOPED_TRACE(a.button);
            // Rows must be expanded and laid out, or visualRect returns an invalid rectangle and
            // the click has nowhere to land.
            w.outline()->expandAll();
            const QRect rect = w.outline()->visualRect(w.outline()->treeModel()->indexForNode(node(a.path)));
            ASSERT_TRUE(rect.isValid()) << a.path;
            QTest::mouseClick(w.outline()->viewport(), Qt::LeftButton, {}, rect.center());
            pumpIdle();
            ASSERT_TRUE(d.toolBarItemDelete()->isEnabled());
            d.toolBarItemDelete()->trigger();
            // answerAlert presses the named button and returns the question's text, which must
            // name the path being deleted.
            const std::string question = answerAlert(a.button);
            EXPECT_NE(question.find(a.path), std::string::npos) << question;
            // settle waits for the core's operation to finish before the server and the trash
            // listing are read.
            settle();
            EXPECT_EQ(rig.storedAt(a.path), a.stored);
            const auto inTrash = tarvolive::listed(core, "/Docs/.Trash");
            EXPECT_EQ(inTrash.size(), a.inTrashAfter) << ::testing::PrintToString(inTrash);
        }

        // The trash button: its menu opens the trash, then empties it.
        std::unique_ptr<QMenu> menu(w.files->trashButton()->menuForEvent());
        ASSERT_TRUE(menu);
        actionTitled(menu.get(), "Open Trash")->trigger();
        pumpIdle();
        EXPECT_EQ(root(), node("/Docs/.Trash"));
        EXPECT_TRUE(w.files->trashButton()->isChecked());
        menu.reset(w.files->trashButton()->menuForEvent());
        actionTitled(menu.get(), "Empty Trash")->trigger();
        answerAlert("Empty Trash");
        settle();
        EXPECT_TRUE(tarvolive::listed(core, "/Docs/.Trash").empty());
        // Emptying clears what the trash holds but keeps the trash folder itself on the server,
        // and its cached node is left with no children.
        EXPECT_TRUE(rig.storedAt("/Docs/.Trash"));
        EXPECT_TRUE(node("/Docs/.Trash")->childNodes().empty());

        // Folders and Network open their drawers; History reads the vault's history.
        QAction *folders = nullptr, *network = nullptr, *history = nullptr;
        // Toolbar actions are found by their text, so a renamed title leaves its pointer null and
        // the assert below fails.
        for (QAction *a : d.toolBar()->actions()) {
            if (a->text() == "Folders")
                folders = a;
            else if (a->text() == "Network")
                network = a;
            else if (a->text() == "History")
                history = a;
        }
        ASSERT_TRUE(folders && network && history);
        folders->trigger();
        pumpIdle();
        EXPECT_TRUE(d.isDrawerFolderTreeView());
        network->trigger();
        pumpIdle();
        EXPECT_TRUE(d.isNetworkOperationsView());
        history->trigger();
        // The history window is read in the background, so the wait lasts until the controller
        // exists, its read has ended and its model has rows.
        ASSERT_TRUE(pumpUntil([&] {
            return d.historyWindowController() && !d.historyWindowController()->inProcess() &&
                d.historyWindowController()->outlineView()->historyModel()->rowCount() > 0;
        }));
        EXPECT_EQ(d.historyWindowController()->historyVaultName(), "Docs");
        // A second trigger of History closes the window it opened.
        history->trigger();
        pumpIdle();
        EXPECT_FALSE(d.historyWindowController()->isOpened());
    });
}

// The first root shown is where Back returns to from the first folder
// opened after it.
TEST(TarvoCommandsLive, BackReturnsToTheFirstRootShown)
{
    runWithVault([](tarvolive::LiveRig &, const std::string &) {
        Window w;
        AppDelegate &d = *w.delegate;
        const auto root = [&] { return w.outline()->treeModel()->root(); };
        // The window opens on /Docs with no history behind it, so Back starts disabled.
        ASSERT_EQ(root(), node("/Docs"));
        EXPECT_FALSE(d.toolBarItemTarvoBackward()->isEnabled());

        const QRect rect = w.outline()->visualRect(w.outline()->treeModel()->indexForNode(node("/Docs/sub")));
        ASSERT_TRUE(rect.isValid());
        // Here a real double click on the row opens the folder, rather than a posted notification.
        QTest::mouseDClick(w.outline()->viewport(), Qt::LeftButton, {}, rect.center());
        pumpIdle();
        ASSERT_EQ(root(), node("/Docs/sub"));
        ASSERT_TRUE(d.toolBarItemTarvoBackward()->isEnabled());
        d.toolBarItemTarvoBackward()->trigger();
        pumpIdle();
        EXPECT_EQ(root(), node("/Docs"));
        // Back has reached the first root shown, so nothing remains before it.
        EXPECT_FALSE(d.toolBarItemTarvoBackward()->isEnabled());
        ASSERT_TRUE(d.toolBarItemTarvoForward()->isEnabled());
        d.toolBarItemTarvoForward()->trigger();
        pumpIdle();
        EXPECT_EQ(root(), node("/Docs/sub"));
    });
}
