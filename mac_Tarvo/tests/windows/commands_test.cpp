// The files view's navigation, confirmations and commands over the storage
// tree of the fixture, with the core's operations recorded.
#include "TarvoFooter.h"
#include "commands_fixture.h"

#include "platform/guikit/pasteboard.h"

#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QWidget>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

// Records three roots, so the zero-based index ends at 2. Two Back steps reach index 0 with the
// vault shown. Choosing d from there drops the entries after index 0 (a and c) before appending d,
// which leaves [vault, d] with the index at 1.
TEST_F(CommandsTest, HistoryDropsForwardEntriesWhenANewRootIsChosenAfterBack)
{
    const auto c = add(a, 2, "c");
    const auto d = add(vault, 2, "d");
    navigation->setRightRoot(vault);  // A
    navigation->setRightRoot(a);      // B
    navigation->setRightRoot(c);      // C
    EXPECT_EQ(navigation->rootHistoryArrayIndex(), 2);
    // With at least one entry before the current index, back reads true.
    EXPECT_TRUE(back);
    navigation->remoteViewBackward();
    navigation->remoteViewBackward();
    EXPECT_EQ(TarvoCore::sharedInstance().rightRoot(), vault);
    EXPECT_EQ(navigation->rootHistoryArrayIndex(), 0);
    // At index 0 nothing lies behind, while a and c still lie ahead, so only forward stays set.
    EXPECT_FALSE(back);
    EXPECT_TRUE(forward);
    navigation->setRightRoot(d);
    EXPECT_EQ(navigation->rootHistoryArray(), (std::vector<TarvoObjectKey>{keyOf(vault), keyOf(d)}));
    EXPECT_EQ(navigation->rootHistoryArrayIndex(), 1);
    // The title is the storage path of the new root: the vault's "/Docs" joined with "d".
    EXPECT_EQ(title, QStringLiteral("/Docs/d"));

    // Choosing the shown root again after Back drops Forward and adds nothing.
    navigation->remoteViewBackward();
    // After Back from d the index is 0 on the vault. Choosing the vault again still cuts d off,
    // but appends no duplicate, so one entry remains.
    navigation->setRightRoot(vault);
    EXPECT_EQ(navigation->rootHistoryArray(), std::vector<TarvoObjectKey>{keyOf(vault)});
    EXPECT_EQ(navigation->rootHistoryArrayIndex(), 0);

    // A file shows its folder, records the folder and selects the file.
    std::optional<int64_t> selected;
    // Captures the key carried by the select notification. The observer is removed right after the
    // call, so later posts cannot write into this local once the test ends.
    TarvoNotification::addObserver(this, TarvoselectRightItem, [&](const halvane::notify::Notification &n) {
        selected = TarvoNotification::keyForNotification(n);
    });
    // b is the file "/Docs/b.txt". Its folder, the vault, becomes the root and the file is
    // selected. The vault is already the only entry, so the history stays at one.
    navigation->setRightRoot(b);
    TarvoNotification::removeObserver(this, TarvoselectRightItem);
    EXPECT_EQ(TarvoCore::sharedInstance().rightRoot(), vault);
    EXPECT_EQ(selected, int64_t(keyOf(b)));
    EXPECT_EQ(navigation->rootHistoryArray()->size(), 1u);
}

// Walks vault, c, d and a, then visits the ".Trash" folder twice. The trash adds no history entry
// and is read in full only once. Removing c and d then shrinks the history at the next toolbar
// update.
TEST_F(CommandsTest, HistoryPrunesGoneNodesAndTheTrashIsNeverRecorded)
{
    const auto dotTrash = add(vault, 2, ".Trash");
    add(dotTrash, 3, "gone.txt");
    const auto c = add(a, 2, "c");
    const auto d = add(vault, 2, "d");
    navigation->setRightRoot(vault);
    navigation->setRightRoot(c);
    navigation->setRightRoot(d);
    navigation->setRightRoot(a);
    // The trash: read in full on the first visit only, never recorded.
    navigation->setRightRoot(dotTrash);
    navigation->setRightRoot(dotTrash);
    EXPECT_EQ(std::count_if(ops.calls.begin(), ops.calls.end(),
                            [](const std::string &s) { return s.rfind("readFolder /Docs/.Trash 999999 1 0", 0) == 0; }),
              1);
    // Still four entries (vault, c, d, a), because neither trash visit was added.
    EXPECT_EQ(navigation->rootHistoryArray()->size(), 4u);
    // The root shown before the trash is kept, and clickTrashButton(false) returns to it.
    EXPECT_EQ(TarvoCore::sharedInstance().lastNonTrashRootKey(), keyOf(a));
    navigation->clickTrashButton(false);
    EXPECT_EQ(TarvoCore::sharedInstance().rightRoot(), a);

    // Delete c and d: the next toolbar update drops them.
    TarvoCore::sharedInstance().removeObjectWithKey(keyOf(c));
    c->detachNodeFromParent();
    TarvoCore::sharedInstance().removeObjectWithKey(keyOf(d));
    d->detachNodeFromParent();
    navigation->activateToolBarItems();
    // From [vault, c, d, a] at index 3, pruning c and d leaves two entries. The index moves to 1
    // so it still points at a, and nothing lies ahead.
    EXPECT_EQ(navigation->rootHistoryArray(), (std::vector<TarvoObjectKey>{keyOf(vault), keyOf(a)}));
    EXPECT_EQ(navigation->rootHistoryArrayIndex(), 1);
    EXPECT_TRUE(back);
    EXPECT_FALSE(forward);

    // cleanup clears the history entirely: the optional array becomes empty, and the next toolbar
    // update turns back off.
    navigation->cleanup();
    EXPECT_FALSE(navigation->rootHistoryArray());
    navigation->activateToolBarItems();
    EXPECT_FALSE(back);
}

// Covers how a missing or unknown key picks a root: the vault while it is the only one, the
// storage root once a second top-level entry exists.
TEST_F(CommandsTest, DefaultRootAndUnknownKeysFallBackToTheVault)
{
    // One vault: the default root is the vault.
    TarvoNotification::postNotification_object_key(TarvoreloadFileView, this, std::nullopt);
    EXPECT_EQ(TarvoCore::sharedInstance().rightRoot(), vault);
    TarvoNotification::postNotification_object_key(TarvosetRightPanelRoot, this, int64_t(keyOf(inner)));
    EXPECT_EQ(TarvoCore::sharedInstance().rightRoot(), inner);
    // A key that matches no node falls back to the default root instead of leaving the previous
    // one shown.
    TarvoNotification::postNotification_object_key(TarvosetRightPanelRoot, this, int64_t(999999));
    EXPECT_EQ(TarvoCore::sharedInstance().rightRoot(), vault);
    // Two vaults: the storage root.
    add(root, 1, "Other");
    navigation->setRightRoot(nullptr);
    EXPECT_EQ(TarvoCore::sharedInstance().rightRoot(), root);
    EXPECT_EQ(title, QStringLiteral("/"));
}

// Per the table, times under 60 seconds show whole seconds, so 59.6 shows as "60 sec". Under an
// hour they show minutes: 90 gives 1.5, while 600 and 3599 give whole numbers. From 3600 on they
// show hours and minutes, so 11100 gives "3h 5m".
TEST(FooterTexts, ClockAndRates)
{
    const std::vector<std::pair<double, QString>> clock{
        {0, "Session: 0 sec"},
        {59, "Session: 59 sec"},
        {59.6, "Session: 60 sec"},
        {90, "Session: 1.5 min"},
        {600, "Session: 10 min"},
        {3599, "Session: 60 min"},
        {3 * 3600 + 5 * 60, "Session: 3h 5m"},
        {3600, "Session: 1h 0m"},
    };
    // Each failing row is reported with its input value.
    for (const auto &[seconds, text] : clock)
        EXPECT_EQ(TarvoFooterClockText(seconds), text) << seconds;
    // Rates in kbit/s, in the unit that keeps the number short; an idle
    // link shows 0.
    const std::vector<std::pair<double, QString>> rates{
        {12.345, "Recv: 12.3 Kbit/s"},  {0, "Recv: 0 Kbit/s"},      {-1, "Recv: 0 Kbit/s"},
        {999.94, "Recv: 999.9 Kbit/s"}, {1000, "Recv: 1.0 Mbit/s"}, {703128.5, "Recv: 703.1 Mbit/s"},
        {2500000, "Recv: 2.50 Gbit/s"},
    };
    for (const auto &[rate, text] : rates)
        EXPECT_EQ(TarvoFooterRateText("Recv:", rate), text) << rate;
    // The prefix is passed through as given, so the same formatter serves both the send and the
    // receive fields.
    EXPECT_EQ(TarvoFooterRateText("Send:", 0), QStringLiteral("Send: 0 Kbit/s"));
}

// Builds a footer whose clock, rates, refresh and drawer state come from the hooks below, so time
// can be stepped by hand instead of waited for.
TEST_F(CommandsTest, FooterTicksAndShowsStatusAndBusyState)
{
    QWidget parent;
    // Advancing now moves the session clock without real time passing.
    double now = 100;
    bool drawerOpen = false;
    int refreshes = 0;
    TarvoFooter::Hooks hooks;
    hooks.now = [&] { return now; };
    hooks.sendRate = [] { return 0.0; };
    hooks.recvRate = [] { return 12.345; };
    hooks.applyActions = [] { return true; };
    hooks.refreshTarvoViews = [&] { ++refreshes; };
    hooks.isNetworkOperationsView = [&] { return drawerOpen; };
    TarvoFooter footer(&parent, hooks);
    // The clock starts at now = 100; after 90 more, showTime prints 1.5 minutes, fills both rate
    // fields and calls the refresh hook once.
    footer.startTimer();
    now += 90;
    footer.showTime();
    EXPECT_EQ(footer.timeTextField()->text(), QStringLiteral("Session: 1.5 min"));
    EXPECT_EQ(footer.recvTextField()->text(), QStringLiteral("Recv: 12.3 Kbit/s"));
    EXPECT_EQ(footer.sendTextField()->text(), QStringLiteral("Send: 0 Kbit/s"));
    EXPECT_EQ(refreshes, 1);
    // A second start keeps the running clock.
    footer.startTimer();
    now += 30;
    footer.showTime();
    EXPECT_EQ(footer.timeTextField()->text(), QStringLiteral("Session: 2.0 min"));
    // Stopping leaves the rate fields holding only their prefixes.
    footer.stopTimer();
    EXPECT_FALSE(footer.timerRunning());
    EXPECT_EQ(footer.recvTextField()->text(), QStringLiteral("Recv:"));

    // Error strings reach the footer through a queued delivery, so settle() must run before the
    // red text can be seen.
    TarvoColorString::postErrorString(std::string("broken"));
    settle();
    EXPECT_EQ(footer.footerTextField()->text(), QStringLiteral("broken"));
    EXPECT_EQ(footer.footerColor(), TarvoColorRed);
    TarvoColorString::clearMessageString();
    settle();
    EXPECT_EQ(footer.footerTextField()->text(), QString());
    EXPECT_EQ(footer.footerColor(), TarvoColorBlack);

    // A busy count of 2 shows the indicator only while the network operations drawer is closed. A
    // count of 0 hides it either way.
    TarvoNotification::postNotification_object_key(TarvoBusyProcess, this, 2);
    EXPECT_FALSE(footer.busyProgressIndicator()->isHidden());
    drawerOpen = true;
    TarvoNotification::postNotification_object_key(TarvoBusyProcess, this, 2);
    EXPECT_TRUE(footer.busyProgressIndicator()->isHidden());
    drawerOpen = false;
    TarvoNotification::postNotification_object_key(TarvoBusyProcess, this, 0);
    EXPECT_TRUE(footer.busyProgressIndicator()->isHidden());
}

// Footer descriptions of the trash, files, vaults and folders in each connection state, plus a
// copy with a source path and a null node.
TEST_F(CommandsTest, FooterDescribesNodes)
{
    const auto dotTrash = add(vault, 2, ".Trash");
    for (const char *n : {"1", "2", "3"})
        add(dotTrash, 3, n);
    TarvoCore::sharedInstance().setRightRoot(vault);
    // The trash line names its vault and counts the three items added above.
    EXPECT_EQ(TarvoFooterNodeText(dotTrash), "Vault \"Docs\":  Trash has 3 object(s)");
    EXPECT_EQ(TarvoFooterNodeText(b), "File \"/Docs/b.txt\"");
    // The hidden trash folder counts only while hidden items are shown,
    // as the panes list it.
    EXPECT_EQ(TarvoFooterNodeText(vault), "Vault \"/Docs\" has 3 object(s)");
    // This setting is static, so it is turned back off before the next check and for later tests.
    TarvoTreeNode::setShowHiddenItems(true);
    EXPECT_EQ(TarvoFooterNodeText(vault), "Vault \"/Docs\" has 4 object(s)");
    TarvoTreeNode::setShowHiddenItems(false);
    EXPECT_EQ(TarvoFooterNodeText(a), "Folder \"/Docs/a\" has 1 object(s)");
    // A not-read status and an in-process status each replace the object count with a state word.
    inner->coreObject()->connectionStatus = TarvoStatusNotRead;
    EXPECT_EQ(TarvoFooterNodeText(inner), "Unread folder \"/Docs/a/inner\"");
    a->coreObject()->connectionStatus = TarvoStatusInProcess;
    EXPECT_EQ(TarvoFooterNodeText(a), "Reading folder \"/Docs/a\"");
    // Once a source path is set, the file is described by that path instead of its own.
    b->coreObject()->sourcePath = "/Docs/src.txt";
    EXPECT_EQ(TarvoFooterNodeText(b), "Original File: \"/Docs/src.txt\"");
    EXPECT_EQ(TarvoFooterNodeText(nullptr), "");
}

// Each menu title maps to at most one recorded call, and every menu run clears the selection.
TEST_F(CommandsTest, MenuTitlesRouteToTheirOperations)
{
    const auto f2 = add(vault, 2, "f2");
    const auto f3 = add(vault, 2, "f3");
    const std::string keys3 = RecordingOperations::keysText({keyOf(a), keyOf(f2), keyOf(f3)});
    struct Case {
        std::string title;
        std::string call;
    };
    // The four expand titles differ only in the three numbers after the keys. "Create folder" uses
    // the first object, a, as its parent.
    const std::vector<Case> cases{
        {"Expand", "readContent " + keys3 + " 0 0 0 TarvoexpandRightItem"},
        {"Refresh content", "readContent " + keys3 + " 0 1 1 TarvoexpandRightItem"},
        {"Expand all subfolders", "readContent " + keys3 + " 1 0 0 TarvoexpandRightItem"},
        {"Expand all subfolders recursively", "readContent " + keys3 + " -1 0 0 TarvoexpandRightItem"},
        {"Paste copy of items", ""},  // nothing held: nothing pasted
        {"Create folder", "mkdir /Docs/a/New Folder"},
        {"No such item", ""},
    };
    for (const auto &c : cases) {
        ops.calls.clear();
        menu(c.title, {a, f2, f3});
        // An empty call string in the table stands for no call at all.
        EXPECT_EQ(ops.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.title;
        EXPECT_FALSE(TarvoCore::sharedInstance().selectedKeys()) << c.title;
    }
    // The folder tree's expansion name; other controllers none (and no sender).
    ops.calls.clear();
    // The expansion name in the call depends on the controller. The folder tree passes its own
    // name, and the outline view records "-" because it passes none.
    menu("Expand", {a}, &treeController);
    menu("Expand", {a}, &outlineView);
    EXPECT_EQ(ops.calls,
              (std::vector<std::string>{"readContent " + std::to_string(keyOf(a)) + " 0 0 0 TarvoexpandFolderTreeItem",
                                        "readContent " + std::to_string(keyOf(a)) + " 0 0 0 -"}));
    // Rename and Show Info act on the first object only, here b.
    menu("Rename", {b, a});
    EXPECT_EQ(paneRecorder->calls, std::vector<std::string>{"edit /Docs/b.txt"});
    menu("Show Info", {b, a});
    EXPECT_EQ(popoverFor, b);
    menu("Show History", {a});
    EXPECT_EQ(histories, 1);
    EXPECT_EQ(historyKeys, std::vector<TarvoObjectKey>{keyOf(a)}) << "the history reads the menu's objects";
    ops.calls.clear();
    // Put back sends the trashed item's path to the untrash operation.
    menu("Put back", {old});
    EXPECT_EQ(ops.calls, std::vector<std::string>{"untrash /Docs/Trash/old.txt"});
}

// The delete alert lists at most six paths and then a dots line. Vaults are left out of what is
// deleted. "Do not ask again" deletes at once and silences later delete and trash questions.
TEST_F(CommandsTest, DeleteAlertListsSixPathsThenTheDotsLine)
{
    std::vector<TarvoTreeNodePtr> seven;
    for (int i = 0; i < 7; ++i)
        seven.push_back(add(a, 3, "f" + std::to_string(i)));
    seven.push_back(vault);  // vaults are never deleted
    menu("Delete", seven);
    auto *alert = confirmations->lastAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->messageText(), QStringLiteral("Delete 7 objects?"));
    EXPECT_EQ(alert->buttonTitles(), (QStringList{"Cancel", "OK", "Delete and do not ask again"}));
    // The seven files are cut to six paths, then the dots line, a blank line and the warning.
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("/Docs/a/f0\n/Docs/a/f1\n/Docs/a/f2\n/Docs/a/f3\n/Docs/a/f4\n/Docs/a/f5\n"
                             "............................\n\nDeleted objects cannot be restored."));
    ASSERT_TRUE(pressAlertButton(alert, "Cancel"));
    EXPECT_TRUE(ops.calls.empty());

    // Exactly six also shows the dots line.
    EXPECT_EQ(TarvoCutPathList({"1", "2", "3", "4", "5", "6"}, 6),
              (QStringList{"1", "2", "3", "4", "5", "6", TarvoListCutLine}));
    EXPECT_EQ(TarvoCutPathList({"1", "2"}, 6), (QStringList{"1", "2"}));

    // One file; "do not ask again" deletes and silences later questions.
    confirmations->deleteAlertStart({keyOf(b)});
    alert = confirmations->lastAlert();
    EXPECT_EQ(alert->messageText(), QStringLiteral("Delete file \"/Docs/b.txt\"?"));
    EXPECT_EQ(alert->informativeText(), QStringLiteral("Deleted file cannot be restored."));
    ASSERT_TRUE(pressAlertButton(alert, "Delete and do not ask again"));
    EXPECT_EQ(ops.calls, std::vector<std::string>{"delete " + std::to_string(keyOf(b))});
    // With the question silenced, a is deleted at once. The storage root is left out, so this adds
    // only "delete a" at index 1 after b's delete. The toolbar trash request then runs without an
    // alert.
    confirmations->deleteAlertStart({keyOf(a), keyOf(root)});
    confirmations->moveToTrash({keyOf(inner)}, paneSender, true);
    EXPECT_EQ(confirmations->lastAlert(), alert);  // no new question
    EXPECT_EQ(ops.calls.back(), "trash " + std::to_string(keyOf(inner)) + " sender");
    EXPECT_EQ(ops.calls[1], "delete " + std::to_string(keyOf(a)));
}

// The trash alert's wording and buttons depend on the toolbar flag and the count. Confirmed
// trashing always records the pane as sender.
TEST_F(CommandsTest, TrashAlertButtonsFromToolbarAndMenu)
{
    std::vector<TarvoObjectKey> eleven;
    for (int i = 0; i < 11; ++i)
        eleven.push_back(keyOf(add(a, 3, "t" + std::to_string(i))));
    // Not from the toolbar, the alert only offers OK or Cancel for moving to trash.
    confirmations->moveToTrash(eleven, nullptr, false);
    auto *alert = confirmations->lastAlert();
    EXPECT_EQ(alert->messageText(), QStringLiteral("Move to trash 11 objects?"));
    EXPECT_EQ(alert->buttonTitles(), (QStringList{"Cancel", "OK"}));
    // Eleven keys give eleven lines: ten paths and the dots line, so this list is cut at ten where
    // the delete list is cut at six.
    EXPECT_EQ(alert->informativeText().split('\n').size(), 11);
    EXPECT_EQ(alert->informativeText().split('\n').last(), QString::fromLatin1(TarvoListCutLine));
    // Confirmed: the storage pane is the sender, whoever asked.
    ASSERT_TRUE(pressAlertButton(alert, "OK"));
    // "sender" is recorded even though nullptr was passed in.
    EXPECT_EQ(ops.calls, std::vector<std::string>{"trash " + RecordingOperations::keysText(eleven) + " sender"});

    ops.calls.clear();
    // From the toolbar, a third button deletes outright; the delete call records no sender.
    confirmations->moveToTrash(eleven, nullptr, true);
    alert = confirmations->lastAlert();
    EXPECT_EQ(alert->messageText(), QStringLiteral("Delete/Move to trash 11 objects?"));
    EXPECT_EQ(alert->buttonTitles(), (QStringList{"Cancel", "Move to trash", "Delete all 11 objects"}));
    ASSERT_TRUE(pressAlertButton(alert, "Delete all 11 objects"));
    EXPECT_EQ(ops.calls, std::vector<std::string>{"delete " + RecordingOperations::keysText(eleven)});

    struct Case {
        TarvoTreeNodePtr node;
        bool toolbar;
        QString message;
        QStringList buttons;
        QString informative;
    };
    // One object names its kind and path; the toolbar form for a folder offers "Delete this
    // folder".
    const std::vector<Case> single{
        {a, true, "Delete/Move to trash?", {"Cancel", "Move to trash", "Delete this folder"}, "folder \"/Docs/a\""},
        {b, false, "Move to trash?", {"Cancel", "OK"}, "file \"/Docs/b.txt\""},
    };
    for (const auto &c : single) {
        confirmations->moveToTrash({keyOf(c.node)}, paneSender, c.toolbar);
        alert = confirmations->lastAlert();
        EXPECT_EQ(alert->messageText(), c.message);
        EXPECT_EQ(alert->buttonTitles(), c.buttons);
        EXPECT_EQ(alert->informativeText(), c.informative);
        pressAlertButton(alert, "Cancel");
    }
    // A vault and two files: only the files.
    ops.calls.clear();
    const auto f1 = add(a, 3, "x1");
    const auto f2 = add(a, 3, "x2");
    // The vault is filtered out, so the count is 2.
    confirmations->deleteAlertStart({keyOf(vault), keyOf(f1), keyOf(f2)});
    EXPECT_EQ(confirmations->lastAlert()->messageText(), QStringLiteral("Delete 2 objects?"));
}

// A trash with no items empties without a question. Cleaning up a vault needs the confirmation and
// then a granted authorization; a refused one moves the view to the storage root and calls
// nothing.
TEST_F(CommandsTest, EmptyTrashAndVaultCleanUpAskFirst)
{
    const auto dotTrash = add(vault, 2, ".Trash");
    TarvoCore::sharedInstance().setRightRoot(vault);
    confirmations->emptyTrashAlertStart();  // empty trash: no question
    EXPECT_FALSE(confirmations->lastAlert());
    add(dotTrash, 3, "x");
    // With no objects given, the menu empties the trash of the shown root's vault.
    menu("Empty Trash", {});
    auto *alert = confirmations->lastAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->informativeText(), QStringLiteral("You can\u2019t undo this action."));
    ASSERT_TRUE(pressAlertButton(alert, "Empty Trash"));
    EXPECT_EQ(ops.calls, std::vector<std::string>{"empty /Docs/.Trash"});

    ops.calls.clear();
    menu("Clean up Vault", {vault});
    alert = confirmations->lastAlert();
    EXPECT_EQ(alert->messageText(), QStringLiteral("Are you sure you want to clean up\nDocs?"));
    // Cancel stops before any authorization is requested.
    ASSERT_TRUE(pressAlertButton(alert, "Cancel"));
    EXPECT_EQ(authorizations, 0);
    // With authorize false, OK leads to no operation, and the view moves to the storage root.
    authorize = false;  // the access code was not given again
    confirmations->cleanupVault(vault);
    ASSERT_TRUE(pressAlertButton(confirmations->lastAlert(), "OK"));
    EXPECT_TRUE(ops.calls.empty());
    EXPECT_EQ(TarvoCore::sharedInstance().rightRoot(), root);
    authorize = true;
    confirmations->cleanupVault(vault);
    ASSERT_TRUE(pressAlertButton(confirmations->lastAlert(), "OK"));
    EXPECT_EQ(ops.calls, std::vector<std::string>{"cleanupVault /Docs"});
}

TEST_F(CommandsTest, CopyAndPasteOnceAndFilesFromTheFileManagerFirst)
{
    // Copying the storage root holds nothing and writes nothing to the pasteboard.
    menu("Copy", {root});
    EXPECT_TRUE(TarvoCore::sharedInstance().draggedNodes().empty());
    EXPECT_FALSE(halvane::gui::Pasteboard::general().string());

    // Each path is written followed by a newline, and the status counts the items.
    menu("Copy", {b, inner});
    EXPECT_EQ(halvane::gui::Pasteboard::general().string(), QStringLiteral("/Docs/b.txt\n/Docs/a/inner\n"));
    EXPECT_EQ(status, "2 item(s) stored in pasterboard");
    // The first paste into folder inner uses up the held items, so the second records nothing.
    menu("Paste copy of items", {inner});  // a folder
    menu("Paste copy of items", {inner});  // used up
    const std::string copied = RecordingOperations::keysText({keyOf(b), keyOf(inner)});
    EXPECT_EQ(ops.calls, std::vector<std::string>{"copy " + copied + " -> /Docs/a/inner"});

    // Files copied in the file manager win over held storage objects; a
    // paste on a file pastes into its folder.
    ops.calls.clear();
    menu("Copy", {inner});
    // File paths written to the pasteboard after the copy take priority over held nodes. Moving
    // onto file b targets its folder, /Docs, which is read first; the held nodes are then cleared.
    halvane::gui::Pasteboard::general().writeFilePaths({"/tmp/one.txt", "/tmp/two.txt"});
    menu("Move items", {b});
    EXPECT_EQ(ops.calls,
              (std::vector<std::string>{"readFolder /Docs 0 0 0 TarvoexpandItem",
                                        "uploadMove 2 -> /Docs /tmp/one.txt /tmp/two.txt"}));
    EXPECT_TRUE(TarvoCore::sharedInstance().draggedNodes().empty());
}

TEST_F(CommandsTest, UploadAndDownloadPanels)
{
    // The panel answers with the single path "/last/dir", and the upload ends in the red "Nothing
    // selected" status.
    panelPaths = QStringList{"/last/dir"};
    menu("Upload from Mac ...", {a});
    EXPECT_EQ(status, "Nothing selected to upload");
    EXPECT_EQ(statusColor, TarvoColorRed);
    EXPECT_EQ(panelOptions.prompt, QStringLiteral("Upload"));
    EXPECT_TRUE(panelOptions.allowsMultipleSelection && panelOptions.canChooseDirectories);
    panelPaths = QStringList{"/x/1", "/x/2"};
    // Choosing file b uploads into its folder, /Docs, which is read before the upload.
    menu("Upload from Mac ...", {b});
    EXPECT_EQ(status, "Uploading 2 item(s) to /Docs ...");
    EXPECT_EQ(ops.calls,
              (std::vector<std::string>{"readFolder /Docs 0 0 0 TarvoexpandItem", "upload 2 -> /Docs /x/1 /x/2"}));

    // The destination already holds a folder a and a file b.txt, so those two are marked as
    // pre-existing and inner is created.
    QTemporaryDir dest;
    const fs::path d = dest.path().toStdString();
    fs::create_directory(d / "a");
    std::ofstream(d / "b.txt") << "old";
    // A node named ".." gets no local path and is left out of the download keys.
    const auto evil = add(vault, 3, "..");
    panelPaths = QStringList{dest.path()};
    ops.calls.clear();
    menu("Download to Mac ...", {a, b, inner, evil});
    EXPECT_EQ(panelOptions.prompt, QStringLiteral("Download"));
    EXPECT_FALSE(panelOptions.canChooseFiles);
    EXPECT_TRUE(a->coreObject()->preExist);
    EXPECT_TRUE(b->coreObject()->preExist);
    EXPECT_FALSE(inner->coreObject()->preExist);
    EXPECT_TRUE(fs::is_directory(d / "inner"));
    EXPECT_EQ(b->coreObject()->fileURL, (d / "b.txt").string());
    EXPECT_FALSE(evil->coreObject()->fileURL);  // a name that leaves the folder is refused
    const std::string folders = RecordingOperations::keysText({keyOf(a), keyOf(inner)});
    const std::string all = RecordingOperations::keysText({keyOf(a), keyOf(b), keyOf(inner)});
    // Only the folders are read recursively first; then all three kept objects are downloaded with
    // the sender.
    EXPECT_EQ(ops.calls,
              (std::vector<std::string>{"readContent " + folders + " -1 0 0 TarvoexpandItem",
                                        "download " + all + " sender"}));
    // Files only: no folder is read first.
    ops.calls.clear();
    // With no folders, the read call is still recorded with an empty key list.
    menu("Download to Mac ...", {b});
    EXPECT_EQ(ops.calls,
              (std::vector<std::string>{"readContent  -1 0 0 TarvoexpandItem",
                                        "download " + std::to_string(keyOf(b)) + " sender"}));
    // A cancelled panel records no operation and puts the title back to "-".
    panelAnswer = false;
    ops.calls.clear();
    menu("Download to Mac ...", {b});
    EXPECT_TRUE(ops.calls.empty());
    EXPECT_EQ(title, QStringLiteral("-"));  // the title went back (no root shown)
}

// The status cell's Cancel, Resume, Downloaded and Uploaded buttons, and how local copies are
// revealed.
TEST_F(CommandsTest, StatusCellButtonsAndLocalCopies)
{
    const auto key = [](const TarvoTreeNodePtr &n) { return std::optional<int64_t>(keyOf(n)); };
    // Cancel on an object that is not in process does nothing; the notification without a title
    // below does nothing either.
    commands->rightmostButtonClickAction(key(b), "Cancel");  // not in process
    EXPECT_TRUE(ops.calls.empty());
    b->coreObject()->connectionStatus = TarvoStatusInProcess;
    TarvoNotification::postNotification_object_key(TarvorightmostButtonClick, this, keyOf(b));  // no title
    // Cancel while in process marks the object failed and records a reject for its key.
    commands->rightmostButtonClickAction(key(b), "Cancel");
    EXPECT_EQ(b->coreObject()->connectionStatus, uint32_t(TarvoStatusFailed));
    EXPECT_EQ(ops.calls, std::vector<std::string>{"reject " + std::to_string(keyOf(b))});

    struct Case {
        TarvoTreeNodePtr node;
        uint32_t lastOperation;
        std::string call;
    };
    // Resume on a failed object: uploads and downloads record nothing here, a read rereads the
    // folder, and a remove deletes the node again.
    const std::vector<Case> resume{
        {b, TarvoOperationUpload, ""},
        {b, TarvoOperationDownload, ""},
        {a, TarvoOperationRead, "readFolder /Docs/a 0 0 0 TarvoexpandItem"},
        {b, TarvoOperationRemove, "deleteNode /Docs/b.txt"},
    };
    for (const auto &c : resume) {
        ops.calls.clear();
        c.node->coreObject()->connectionStatus = TarvoStatusFailed;
        c.node->coreObject()->lastOperation = c.lastOperation;
        commands->rightmostButtonClickAction(key(c.node), "Resume");
        EXPECT_EQ(ops.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    }

    QTemporaryDir local;
    const std::string one = local.filePath("a.txt").toStdString();
    const std::string two = local.filePath("sub/a.txt").toStdString();
    fs::create_directories(fs::path(two).parent_path());
    std::ofstream(one) << "1";
    std::ofstream(two) << "2";
    // Of three stored local paths, only the two that exist are revealed and counted.
    b->coreObject()->metadataURL = std::vector<std::string>{one, two, local.filePath("gone.txt").toStdString()};
    TarvoNotification::postNotification_object_key(TarvoopenURLsForKey, this, keyOf(b));
    settle();
    EXPECT_EQ(revealed, (QStringList{QString::fromStdString(one), QString::fromStdString(two)}));
    EXPECT_EQ(status, "File /Docs/b.txt has 2 local copies");
    // With no stored paths, the status reports no local files instead.
    b->coreObject()->metadataURL.reset();
    commands->openMetadataURLsForKey(keyOf(b));
    settle();
    EXPECT_EQ(status, "No local files found for: /Docs/b.txt");

    revealed.clear();
    // A finished object reveals its existing local file. A missing one only gets a not-found
    // status and adds nothing to revealed.
    b->coreObject()->connectionStatus = TarvoStatusDone;
    b->coreObject()->fileURL = one;
    commands->rightmostButtonClickAction(key(b), "Downloaded");
    settle();
    EXPECT_EQ(revealed, QStringList{QString::fromStdString(one)});
    EXPECT_EQ(status, "Finder opened for file: \"" + one + "\"");
    b->coreObject()->fileURL = local.filePath("missing.txt").toStdString();
    commands->rightmostButtonClickAction(key(b), "Uploaded");
    settle();
    EXPECT_EQ(status, "File: \"" + *b->coreObject()->fileURL + "\" not found");
    EXPECT_EQ(revealed.size(), 1);
}
