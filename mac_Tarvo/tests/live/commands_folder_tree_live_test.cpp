// The folder-tree drawer's commands over the real core and storage library,
// against the simulated server, key and front end.
#include "commands_live_fixture.h"

using namespace commands_live;

// The folder-tree drawer's menu on its folder rows, each item judged by
// what the server stores afterwards.
TEST(TarvoCommandsLive, FolderTreeMenuCommandsChangeTheStorage)
{
    runWithVault([](tarvolive::LiveRig &rig, const std::string &) {
        TarvoCore &core = TarvoCore::sharedInstance();
        Window w;
        FolderTreeViewController &tree = w.tree();
        ASSERT_TRUE(tree.outlineView()->treeModel()->indexForNode(node("/Docs/far")).isValid());

        // Show Info: the popover beside the tree's row, for that folder.
        w.treeCommand("/Docs/far", "Show Info");
        TarvoInfoPopover &popover = w.files->parts()->infoPopover();
        ASSERT_TRUE(pumpUntil([&] { return popover.popover() && popover.field("popoverNameField"); }, 5000));
        EXPECT_EQ(popover.field("popoverNameField")->text(), "far");
        popover.popover()->close();

        // Rename through the tree's in-place editor: the folder and what it holds.
        w.treeCommand("/Docs/sub", "Rename");
        w.typeName(tree.outlineView(), "renamed");
        settle();
        EXPECT_FALSE(rig.storedAt("/Docs/sub"));
        EXPECT_EQ(rig.content("/Docs/renamed/c.txt"), "charlie");
        EXPECT_TRUE(rig.content("/Docs/renamed/deep/d.bin") == randomBytes(70000, 4));

        // The expansions of a folder not read yet.
        ASSERT_NO_FATAL_FAILURE(expectExpansionsRead(
            [&](const std::string &folder, const QString &title) { w.treeCommand(folder, title); }));

        // Move to Trash keeps the folder in the vault's trash; Delete does not.
        struct Removal {
            const char *folder;
            const char *title;
            size_t inTrashAfter;
        };
        for (const Removal &r : {Removal{"/Docs/e1", "Move to Trash", 1}, Removal{"/Docs/e2", "Delete", 1}}) {
            SCOPED_TRACE(r.title);
            w.treeCommand(r.folder, r.title);
            const std::string question = answerAlert("OK");
            settle();
            pumpIdle();
            EXPECT_FALSE(rig.storedAt(r.folder)) << question;
            EXPECT_EQ(tarvolive::listed(core, "/Docs/.Trash").size(), r.inTrashAfter);
        }
        EXPECT_TRUE(rig.storedAt("/Docs/e3/x/y/z.txt"));

        // Create folder in the row's folder (the vault's row, read at sign-in);
        // its name editor closed as it is.
        w.treeCommand("/Docs", "Create folder");
        settle();
        pumpIdle();
        w.closeEditors(tree.outlineView());
        EXPECT_TRUE(rig.storedAt("/Docs/New Folder"));

        w.outline()->selectionModel()->clear();
    });
}
