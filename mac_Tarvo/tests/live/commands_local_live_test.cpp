// The local pane's commands over the real core and storage library, against
// the simulated server, key and front end, judged by what the server stores
// and the local home holds afterwards.
#include "commands_live_fixture.h"

using namespace commands_live;

// The local pane's menu on a home folder of the test's own: copy for an
// upload, paste for a download, rename, new folder, trash and delete.
TEST(TarvoCommandsLive, LocalPaneCommandsMoveFilesBothWays)
{
    runWithVault([](tarvolive::LiveRig &rig, const std::string &home) {
        const std::string upBytes = randomBytes(200000, 9);
        writeLocal(home + "/up.bin", upBytes);
        writeLocal(home + "/upmove.txt", "mike");
        writeLocal(home + "/ren.txt", "romeo");
        writeLocal(home + "/trash1.txt", "tango");
        writeLocal(home + "/del1.txt", "delta");
        fs::create_directories(home + "/dl");
        Window w;
        ASSERT_EQ(w.local().leftRoot()->fileObject()->path(), home);

        // Copy here, paste there: an upload; the moved file leaves the home.
        w.localCommand({home + "/up.bin"}, "Copy");
        w.storageCommand({"/Docs/far"}, "Paste copy of items");
        settle();
        EXPECT_EQ(rig.content("/Docs/far/up.bin"), upBytes);
        EXPECT_TRUE(fs::exists(home + "/up.bin"));
        w.localCommand({home + "/upmove.txt"}, "Copy");
        w.storageCommand({"/Docs/far"}, "Move items");
        settle();
        EXPECT_EQ(rig.content("/Docs/far/upmove.txt"), "mike");
        EXPECT_FALSE(fs::exists(home + "/upmove.txt"));

        // Copy there, paste here: a download into the row's folder.
        w.storageCommand({"/Docs/far/up.bin"}, "Copy");
        w.localCommand({home + "/dl"}, "Paste copy of items");
        ASSERT_TRUE(pumpUntil([&] { return fs::exists(home + "/dl/up.bin") && TarvoDispatch::numProcesses() == 0; }));
        settle();
        EXPECT_EQ(readLocal(home + "/dl/up.bin"), upBytes);
        EXPECT_TRUE(rig.storedAt("/Docs/far/up.bin"));
        w.storageCommand({"/Docs/b.txt"}, "Copy");
        w.localCommand({home + "/dl"}, "Move items");
        ASSERT_TRUE(pumpUntil([&] { return fs::exists(home + "/dl/b.txt") && TarvoDispatch::numProcesses() == 0; }));
        settle();
        EXPECT_EQ(readLocal(home + "/dl/b.txt"), "bravo");
        EXPECT_FALSE(rig.storedAt("/Docs/b.txt"));

        // Rename through the row's name editor; a new folder in the home.
        w.localCommand({home + "/ren.txt"}, "Rename");
        w.typeName(w.local().outlineView(), "renamed.txt");
        EXPECT_EQ(readLocal(home + "/renamed.txt"), "romeo");
        EXPECT_FALSE(fs::exists(home + "/ren.txt"));
        w.localCommand({home}, "Create folder");
        pumpIdle();
        w.closeEditors(w.local().outlineView());
        EXPECT_TRUE(fs::is_directory(home + "/New Folder"));

        // Delete: into the desktop's trash, or gone for good.
        const std::string trashFiles =
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString() + "/Trash/files";
        w.localCommand({home + "/trash1.txt"}, "Delete");
        answerAlert("Move to trash");
        EXPECT_FALSE(fs::exists(home + "/trash1.txt"));
        EXPECT_EQ(readLocal(trashFiles + "/trash1.txt"), "tango");
        w.localCommand({home + "/del1.txt"}, "Delete");
        answerAlert("Delete this file");
        EXPECT_FALSE(fs::exists(home + "/del1.txt"));
        EXPECT_FALSE(fs::exists(trashFiles + "/del1.txt"));

        // The toolbar's Delete acts in the pane clicked last: a storage row
        // clicked first, then a local row, it deletes the local file, by
        // each answer of its question, and the server keeps what it had.
        writeLocal(home + "/tb-keep.txt", "kilo");
        writeLocal(home + "/tb-trash.txt", "tango two");
        writeLocal(home + "/tb-del.txt", "delta two");
        const std::string stored = rig.server().dumpTree(rig.serial());
        QTreeView *localView = w.local().outlineView();
        struct ToolbarDelete {
            const char *name;
            const char *button;
            bool kept, inTrash;
        };
        for (const ToolbarDelete &t : {ToolbarDelete{"tb-keep.txt", "Cancel", true, false},
                                       ToolbarDelete{"tb-trash.txt", "Move to trash", false, true},
                                       ToolbarDelete{"tb-del.txt", "Delete this file", false, false}}) {
            SCOPED_TRACE(t.button);
            const std::string path = home + "/" + t.name;
            w.outline()->expandAll();
            const QRect storageRect =
                w.outline()->visualRect(w.outline()->treeModel()->indexForNode(node("/Docs/a.txt")));
            ASSERT_TRUE(storageRect.isValid());
            QTest::mouseClick(w.outline()->viewport(), Qt::LeftButton, {}, storageRect.center());
            pumpIdle();
            w.local().refreshLocalView();
            pumpIdle();
            const int row = w.localRow(path);
            ASSERT_GE(row, 0) << path;
            const QRect localRect =
                localView->visualRect(w.local().model()->indexForNode(w.local().nodeAtRow(row).get()));
            ASSERT_TRUE(localRect.isValid()) << path;
            QTest::mouseClick(localView->viewport(), Qt::LeftButton, {}, localRect.center());
            pumpIdle();
            ASSERT_TRUE(w.delegate->toolBarItemDelete()->isEnabled());
            w.delegate->toolBarItemDelete()->trigger();
            const std::string question = answerAlert(t.button);
            EXPECT_NE(question.find(t.name), std::string::npos) << question;
            pumpIdle();
            EXPECT_EQ(fs::exists(path), t.kept);
            EXPECT_EQ(fs::exists(trashFiles + "/" + t.name), t.inTrash);
            if (t.inTrash) {
                EXPECT_EQ(readLocal(trashFiles + "/" + t.name), "tango two");
            }
        }
        EXPECT_EQ(rig.server().dumpTree(rig.serial()), stored);
        EXPECT_EQ(rig.content("/Docs/a.txt"), "alpha");
    });
}
