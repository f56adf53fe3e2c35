// The storage pane's commands over the real core and storage library,
// against the simulated storage server (in this process: its request log
// and stored tree), key and front end: every item of the pane's context menu
// chosen the way the window routes it, questions answered on the alerts and
// panels they show, and each judged by what the server stores or the local
// home holds afterwards.
#include "commands_live_fixture.h"

using namespace commands_live;

// Every item of the storage pane's menu on the objects it is offered for.
TEST(TarvoCommandsLive, StorageMenuCommandsChangeTheStorage)
{
    runWithVault([](tarvolive::LiveRig &rig, const std::string &home) {
        TarvoCore &core = TarvoCore::sharedInstance();
        tarvod::Control &control = rig.control();
        Window w;
        ASSERT_EQ(w.outline()->treeModel()->root(), node("/Docs"));

        // Show Info: the popover beside the row, with the file's kind.
        w.storageCommand({"/Docs/a.txt"}, "Show Info");
        TarvoInfoPopover &popover = w.files->parts()->infoPopover();
        ASSERT_TRUE(pumpUntil([&] { return popover.popover() && popover.field("popoverKindField"); }, 5000));
        EXPECT_EQ(popover.field("popoverNameField")->text(), "a.txt");
        EXPECT_EQ(popover.field("popoverKindField")->text(), "Plain Text file");
        popover.popover()->close();

        // Copy, then paste a copy into a folder; copy, then move the items.
        w.storageCommand({"/Docs/a.txt"}, "Copy");
        EXPECT_EQ(core.draggedNodes(), std::vector<TarvoObjectKey>{key("/Docs/a.txt")});
        w.storageCommand({"/Docs/far"}, "Paste copy of items");
        settle();
        EXPECT_EQ(rig.content("/Docs/far/a.txt"), "alpha");
        EXPECT_EQ(rig.content("/Docs/a.txt"), "alpha");
        w.storageCommand({"/Docs/b.txt"}, "Copy");
        w.storageCommand({"/Docs/far"}, "Move items");
        settle();
        EXPECT_EQ(rig.content("/Docs/far/b.txt"), "bravo");
        EXPECT_FALSE(rig.storedAt("/Docs/b.txt"));

        // Rename through the name editor of the row. A refresh merged from
        // the commands before lands while the name is typed (as it does on a
        // slow machine): the editor stays open.
        w.storageCommand({"/Docs/a.txt"}, "Rename");
        TarvoNotification::postNotification_object_key(TarvorefreshFileView, &w, std::nullopt);
        ASSERT_TRUE(pumpUntil([&] { return !w.files->storagePane()->refreshPending(); }, 10000));
        w.typeName(w.outline(), "renamed.txt");
        settle();
        EXPECT_EQ(rig.content("/Docs/renamed.txt"), "alpha");
        EXPECT_FALSE(rig.storedAt("/Docs/a.txt"));

        // Create folder, twice: the second takes the next free name.
        w.storageCommand({"/Docs/far"}, "Create folder");
        settle();
        w.closeEditors(w.outline());
        w.storageCommand({"/Docs/far"}, "Create folder");
        settle();
        w.closeEditors(w.outline());
        EXPECT_TRUE(rig.storedAt("/Docs/far/New Folder"));
        EXPECT_TRUE(rig.storedAt("/Docs/far/New Folder (1)"));

        // Upload from the open panel: the bytes arrive as they are.
        const std::string up = home + "/up";
        fs::create_directories(up);
        const std::string big = randomBytes(300000, 7);
        writeLocal(up + "/big.bin", big);
        writeLocal(up + "/note.txt", "november");
        w.storageCommand({"/Docs/far"}, "Upload from Mac ...");
        ASSERT_TRUE(answerPanel(up, {"big.bin", "note.txt"}));
        pumpIdle();
        settle();
        EXPECT_EQ(rig.content("/Docs/far/big.bin"), big);
        EXPECT_EQ(rig.content("/Docs/far/note.txt"), "november");

        // Download a file and a folder with its tree into a chosen folder.
        const std::string down = home + "/down";
        fs::create_directories(down);
        w.storageCommand({"/Docs/renamed.txt", "/Docs/sub"}, "Download to Mac ...");
        ASSERT_TRUE(answerPanel(home, {QString::fromStdString(down)}));
        pumpIdle();
        ASSERT_TRUE(
            pumpUntil([&] { return fs::exists(down + "/sub/deep/d.bin") && TarvoDispatch::numProcesses() == 0; }));
        settle();
        EXPECT_EQ(readLocal(down + "/renamed.txt"), "alpha");
        EXPECT_EQ(readLocal(down + "/sub/c.txt"), "charlie");
        EXPECT_EQ(readLocal(down + "/sub/deep/d.bin"), randomBytes(70000, 4));

        // Move to Trash, confirmed: stored in the vault's trash folder.
        w.storageCommand({"/Docs/renamed.txt"}, "Move to Trash");
        const std::string question = answerAlert("OK");
        EXPECT_NE(question.find("/Docs/renamed.txt"), std::string::npos) << question;
        settle();
        EXPECT_FALSE(rig.storedAt("/Docs/renamed.txt"));
        ASSERT_TRUE(node("/Docs/.Trash"));
        ASSERT_EQ(node("/Docs/.Trash")->childNodes().size(), 1u);
        EXPECT_EQ(tarvolive::listed(core, "/Docs/.Trash").size(), 1u);

        // Put back from the trash view: where it came from, as it was.
        std::unique_ptr<QMenu> trashMenu(w.files->trashButton()->menuForEvent());
        ASSERT_TRUE(trashMenu);
        actionTitled(trashMenu.get(), "Open Trash")->trigger();
        ASSERT_EQ(w.outline()->treeModel()->root(), node("/Docs/.Trash"));
        const auto trashed = node("/Docs/.Trash")->childNodes().front();
        EXPECT_EQ(w.storageTitles(trashed->path()).count("Put back"), 1u);
        w.storageCommand({trashed->path()}, "Put back");
        settle();
        EXPECT_EQ(rig.content("/Docs/renamed.txt"), "alpha");
        EXPECT_TRUE(tarvolive::listed(core, "/Docs/.Trash").empty());
        w.files->reloadFileView(int64_t(key("/Docs")));
        pumpIdle();

        // Delete, confirmed: gone, and not in the trash.
        w.storageCommand({"/Docs/far/b.txt", "/Docs/gone.txt"}, "Delete");
        const std::string deleteQuestion = answerAlert("OK");
        EXPECT_NE(deleteQuestion.find("Delete 2 objects?"), std::string::npos) << deleteQuestion;
        settle();
        EXPECT_FALSE(rig.storedAt("/Docs/far/b.txt"));
        EXPECT_FALSE(rig.storedAt("/Docs/gone.txt"));
        EXPECT_TRUE(tarvolive::listed(core, "/Docs/.Trash").empty());

        // Refresh content: what another session stored appears.
        core.tarvoCommunicationQueue()->sync([&] {
            tarvo_FileInfo info;
            const std::string text = "late";
            ASSERT_EQ(
                core.tarvoLib()->libtarvo_createfile("/Docs/far/late.txt", TarvoData(text.begin(), text.end()), &info),
                0);
        });
        ASSERT_FALSE(node("/Docs/far/late.txt"));
        control.clearRequests();
        w.storageCommand({"/Docs/far"}, "Refresh content");
        settle();
        EXPECT_TRUE(node("/Docs/far/late.txt"));
        EXPECT_FALSE(control.requests().empty());

        // The expansions of a folder not read yet.
        ASSERT_NO_FATAL_FAILURE(expectExpansionsRead(
            [&](const std::string &folder, const QString &title) { w.storageCommand({folder}, title); }));

        // The developer's items change nothing stored; the dumps ask the
        // server nothing at all.
        const std::string before = rig.server().dumpTree(rig.serial());
        for (const char *title : {"Dump hashObjects", "Dump dispatchObjects", "Developer test"}) {
            SCOPED_TRACE(title);
            control.clearRequests();
            w.outline()->selectionModel()->clear();
            const auto index = w.outline()->treeModel()->indexForNode(node("/Docs/far/late.txt"));
            std::unique_ptr<QMenu> menu(w.files->storageMenuAt(w.outline()->visualRect(index).center(), true));
            ASSERT_TRUE(menu);
            QAction *item = actionTitled(menu.get(), title);
            ASSERT_TRUE(item);
            item->trigger();
            settle();
            if (std::string(title).rfind("Dump", 0) == 0) {
                EXPECT_TRUE(control.requests().empty());
            }
        }
        EXPECT_EQ(rig.server().dumpTree(rig.serial()), before);

        w.outline()->selectionModel()->clear();
    });
}

// Find on local disk: the local copies of a stored file, found by its exact
// name under the home folder, are shown by the file manager (a recording
// one on a bus of the test's own); for a folder, its files learn their copies.
TEST(TarvoCommandsLive, FindOnLocalDiskShowsTheLocalCopies)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        PrivateBus bus(home);
        ASSERT_TRUE(bus.ready());
        app();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVault(rig));
        TarvoCoreOparations::coreOparation_readContentOfFolder(node("/Docs/sub"), -1, false, false, std::nullopt);
        settle();
        for (const char *folder : {"/copies", "/older/copy", "/elsewhere"})
            fs::create_directories(home + folder);
        writeLocal(home + "/copies/a.txt", "alpha");
        writeLocal(home + "/older/copy/a.txt", "alpha, older");
        writeLocal(home + "/elsewhere/a.txt.bak", "not the same name");
        writeLocal(home + "/elsewhere/c.txt", "charlie");
        TarvoConfig::sharedInstance().setInt_ForKey(1, "enableMetaDataQuery");
        TarvoConfig::sharedInstance().setInt_ForKey(0, "automaticMetaDataQuery");
        RecordingFileManager manager;
        QDBusConnection session = QDBusConnection::sessionBus();
        ASSERT_TRUE(session.isConnected());
        ASSERT_TRUE(session.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager));
        ASSERT_TRUE(session.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        Window w;

        w.storageCommand({"/Docs/a.txt"}, "Find file on local disk");
        ASSERT_TRUE(pumpUntil([&] { return !manager.shown.empty(); }));
        EXPECT_EQ(manager.shown.front(),
                  (QStringList{QUrl::fromLocalFile(QString::fromStdString(home + "/copies/a.txt")).toString(),
                               QUrl::fromLocalFile(QString::fromStdString(home + "/older/copy/a.txt")).toString()}));

        w.storageCommand({"/Docs/sub"}, "Find files on local disk");
        const auto copiesOfC = [] {
            const auto object = node("/Docs/sub/c.txt")->coreObject();
            return object->metadataURL.value_or(std::vector<std::string>{});
        };
        ASSERT_TRUE(pumpUntil([&] { return !copiesOfC().empty(); }));
        EXPECT_EQ(copiesOfC(), std::vector<std::string>{home + "/elsewhere/c.txt"});
        EXPECT_EQ(manager.shown.size(), 1u);

        session.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        session.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
        rig.signOut();
    });
}

// Clean up Vault, from the vault's row below the storage root: confirmed,
// then the access code given again on the sheet, the vault is wiped.
TEST(TarvoCommandsLive, CleanUpVaultWipesTheVaultAfterTheAccessCode)
{
    runWithVault([](tarvolive::LiveRig &rig, const std::string &) {
        ASSERT_TRUE(rig.storedAt("/Docs/a.txt"));
        Window w;
        w.files->reloadFileView(std::nullopt);
        pumpIdle();
        ASSERT_EQ(w.outline()->treeModel()->root(), TarvoCore::sharedInstance().tarvoRoot());

        // The sheet runs its own loop: the code is typed from inside it.
        AuthorizationController *sheet = w.delegate->authorizationController();
        int sheets = 0;
        QObject::connect(sheet, &AuthorizationController::sheetOpened, sheet, [&] {
            ++sheets;
            QTimer::singleShot(0, sheet, [&] {
                sheet->passwordSecureTextField()->setText(QString::fromStdString(rig.accessCode()));
                sheet->passwordOKButton()->click();
            });
        });
        w.storageCommand({"/Docs"}, "Clean up Vault");
        const std::string question = answerAlert("OK");
        EXPECT_NE(question.find("Are you sure you want to clean up\nDocs?"), std::string::npos) << question;
        ASSERT_TRUE(pumpUntil([&] { return !rig.storedAt("/Docs/a.txt"); }));
        settle();
        EXPECT_EQ(sheets, 1);
        for (const char *path : {"/Docs/b.txt", "/Docs/sub/c.txt", "/Docs/far", "/Docs/e3/x/y/z.txt"})
            EXPECT_FALSE(rig.storedAt(path)) << path;
        for (const auto &name : tarvolive::listed(TarvoCore::sharedInstance(), "/Docs"))
            EXPECT_EQ(name, ".Trash");
    });
}

// Show History, from the storage pane's menu and from the tree drawer's:
// the history window opens and reads the shown vault's history.
TEST(TarvoCommandsLive, ShowHistoryReadsTheVaultsHistory)
{
    runWithVault([](tarvolive::LiveRig &, const std::string &) {
        for (const bool fromTree : {false, true}) {
            SCOPED_TRACE(fromTree ? "tree" : "storage pane");
            Window w;
            ASSERT_FALSE(w.delegate->historyWindowController() && w.delegate->historyWindowController()->isOpened());
            if (fromTree)
                w.treeCommand("/Docs/far", "Show History");
            else
                w.storageCommand({"/Docs/a.txt"}, "Show History");
            HistoryWindowController *history = nullptr;
            ASSERT_TRUE(pumpUntil([&] {
                history = w.delegate->historyWindowController();
                return history && history->isOpened() && !history->inProcess() &&
                    history->outlineView()->historyModel()->rowCount() > 0;
            }));
            EXPECT_EQ(history->historyVaultName(), "Docs");
            w.outline()->selectionModel()->clear();
        }
    });
}
