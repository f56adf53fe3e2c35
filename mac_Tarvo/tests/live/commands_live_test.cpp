// The commands of the storage application's main window over the real core
// and storage library, against the simulated storage server (in this
// process: its request log and stored tree), key and front end: every item
// of the storage pane's context menu, of the local pane's context menu, the
// toolbar and the trash button, chosen the way the window routes them
// (the menu an outline builds for a right click, the toolbar's actions),
// questions answered on the alerts and panels they show, and each judged by
// what the server stores or the local home holds afterwards.
#include "live_shell.h"
#include "live_pump.h"
#include "AppDelegate.h"
#include "AuthorizationController.h"
#include "HistoryWindowController.h"
#include "FilesViewController.h"
#include "FolderTreeViewController.h"
#include "LocalPaneController.h"
#include "RightOutlineViewController.h"
#include "TarvoFilesViewParts.h"
#include "TarvoInfoPopover.h"
#include "TarvoNotification.h"
#include "TarvoOutlineView.h"
#include "TarvoTrashButton.h"
#include "TarvoTreeModel.h"
#include "TarvoWindowsCore.h"
#include "live_rig.h"

#include "platform/guikit/pasteboard.h"
#include "platform/guikit/popover.h"

#include <QAbstractButton>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using tarvolive::key;
using tarvolive::node;
using tarvolive::readLocal;
using tarvolive::settle;
using tarvolive::writeLocal;

namespace {

QApplication &app()
{
    static int argc = 1;
    static char name[] = "tarvo_commands_live_tests";
    static char *argv[] = {name, nullptr};
    static QApplication *instance = new QApplication(argc, argv);
    return *instance;
}

using Shell = tarvolive::QuietShell;

using tarvolive::pumpUntil;

// Runs events and queues until nothing is left to do for a while.
void pumpIdle()
{
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        settle();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

template <typename W>
W *visible()
{
    for (QWidget *w : QApplication::allWidgets())
        if (auto *typed = qobject_cast<W *>(w); typed && typed->isVisible())
            return typed;
    return nullptr;
}

// The titles of the menu's items (submenus' items after their title).
void titlesOf(QMenu *menu, std::set<std::string> &out)
{
    for (QAction *a : menu->actions()) {
        if (a->isSeparator())
            continue;
        out.insert(a->text().toStdString());
        if (a->menu())
            titlesOf(a->menu(), out);
    }
}

QAction *actionTitled(QMenu *menu, const QString &title)
{
    for (QAction *a : menu->actions()) {
        if (a->text() == title && !a->menu())
            return a;
        if (a->menu())
            if (QAction *inner = actionTitled(a->menu(), title))
                return inner;
    }
    return nullptr;
}

// Presses the button of the alert that shows; its message and informative text.
std::string answerAlert(const QString &button)
{
    QMessageBox *box = nullptr;
    if (!pumpUntil([&] { return (box = visible<QMessageBox>()) != nullptr; }, 10000)) {
        ADD_FAILURE() << "no alert showed for " << button.toStdString();
        return {};
    }
    const std::string text = (box->text() + "\n" + box->informativeText()).toStdString();
    for (QAbstractButton *b : box->buttons())
        if (b->text() == button) {
            b->click();
            pumpIdle();
            return text;
        }
    ADD_FAILURE() << "the alert \"" << text << "\" has no button " << button.toStdString();
    return text;
}

// Chooses the entries in the open panel that shows (names in its folder)
// and presses its accept button.
bool answerPanel(const std::string &folder, const QStringList &names)
{
    QFileDialog *panel = nullptr;
    if (!pumpUntil([&] { return (panel = visible<QFileDialog>()) != nullptr; }, 10000)) {
        ADD_FAILURE() << "no open panel showed";
        return false;
    }
    panel->setDirectory(QString::fromStdString(folder));
    auto *field = panel->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!field) {
        ADD_FAILURE() << "the open panel has no name field";
        return false;
    }
    QStringList quoted;
    for (const QString &n : names)
        quoted << (names.size() == 1 ? n : QLatin1Char('"') + n + QLatin1Char('"'));
    field->setText(quoted.join(QLatin1Char(' ')));
    // As its accept button does.
    QMetaObject::invokeMethod(panel, "accept");
    pumpIdle();
    return true;
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 11;
    for (auto &c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The main window's files view over the signed-in core, the local pane on
// the home folder; the storage pane shows /Docs.
struct Window {
    explicit Window()
    {
        TarvoCore::sharedInstance().setConfirmDelete(true);
        delegate = std::make_unique<AppDelegate>(TarvoWindowsCoreShared(), TarvoWindowSettings{}, shell);
        files = delegate->viewFilesController();
        files->view()->resize(1100, 600);
        files->view()->show();
        files->reloadFileView(int64_t(key("/Docs")));
        pumpIdle();
        outline()->expandAll();
    }
    ~Window()
    {
        pumpIdle();
        delegate.reset();
    }
    TarvoOutlineView *outline() const { return files->outlineView(); }
    LocalPaneController &local() const { return files->parts()->localPane(); }

    // Right-clicks the rows of the storage pane (the first one clicked,
    // the others selected with it) and chooses the item.
    void storageCommand(const std::vector<std::string> &paths, const QString &title)
    {
        SCOPED_TRACE(title.toStdString());
        outline()->expandAll();
        QCoreApplication::processEvents();
        auto *selection = outline()->selectionModel();
        selection->clear();
        for (const auto &path : paths) {
            const auto n = node(path);
            ASSERT_TRUE(n) << path;
            ASSERT_GE(outline()->rowForNode(n), 0) << path << " is not shown";
            selection->select(outline()->treeModel()->indexForNode(n),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        const auto first = outline()->treeModel()->indexForNode(node(paths.front()));
        std::unique_ptr<QMenu> menu(files->storageMenuAt(outline()->visualRect(first).center(), false));
        ASSERT_TRUE(menu) << "no menu for " << paths.front();
        QAction *item = actionTitled(menu.get(), title);
        ASSERT_TRUE(item) << "no item " << title.toStdString();
        ASSERT_TRUE(item->isEnabled()) << title.toStdString();
        item->trigger();
        QCoreApplication::processEvents();
    }
    // The folder-tree drawer, opened and read down to its folders.
    FolderTreeViewController &tree()
    {
        FolderTreeViewController *controller = delegate->folderTreeController();
        if (!delegate->isDrawerFolderTreeView()) {
            delegate->openDrawerFolderTreeView();
            pumpIdle();
        }
        controller->outlineView()->expandAll();
        QCoreApplication::processEvents();
        return *controller;
    }
    // Right-clicks the folder's row of the tree drawer and chooses the item.
    void treeCommand(const std::string &path, const QString &title)
    {
        SCOPED_TRACE("tree: " + title.toStdString());
        FolderTreeViewController &t = tree();
        TarvoOutlineView *view = t.outlineView();
        view->selectionModel()->clear();
        const auto n = node(path);
        ASSERT_TRUE(n) << path;
        const auto index = view->treeModel()->indexForNode(n);
        ASSERT_TRUE(index.isValid()) << path << " is not in the tree";
        view->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        std::unique_ptr<QMenu> menu(t.rightClickMenu(view->visualRect(index).center(), false));
        ASSERT_TRUE(menu) << "no menu for " << path;
        QAction *item = actionTitled(menu.get(), title);
        ASSERT_TRUE(item) << "no item " << title.toStdString();
        ASSERT_TRUE(item->isEnabled()) << title.toStdString();
        item->trigger();
        QCoreApplication::processEvents();
    }

    // The storage pane's menu titles for one row.
    std::set<std::string> storageTitles(const std::string &path)
    {
        outline()->expandAll();
        outline()->selectionModel()->clear();
        const auto index = outline()->treeModel()->indexForNode(node(path));
        std::unique_ptr<QMenu> menu(files->storageMenuAt(outline()->visualRect(index).center(), false));
        std::set<std::string> out;
        if (menu)
            titlesOf(menu.get(), out);
        TarvoCore::sharedInstance().setSelectedKeys(std::nullopt);
        return out;
    }

    // The local pane's row of a path below the shown folder.
    int localRow(const std::string &path) const
    {
        const auto nodes = local().visibleNodes();
        for (size_t row = 0; row < nodes.size(); ++row)
            if (nodes[row]->fileObject() && nodes[row]->fileObject()->path() == path)
                return int(row);
        return -1;
    }
    // Right-clicks the local pane's rows as its outline does and chooses the item.
    void localCommand(const std::vector<std::string> &paths, const QString &title)
    {
        SCOPED_TRACE(title.toStdString());
        local().refreshLocalView();
        QCoreApplication::processEvents();
        QTreeView *view = local().outlineView();
        view->selectionModel()->clear();
        std::vector<int> rows;
        for (const auto &path : paths) {
            const int row = localRow(path);
            ASSERT_GE(row, 0) << path << " is not shown";
            rows.push_back(row);
            view->selectionModel()->select(local().model()->indexForNode(local().nodeAtRow(row).get()),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        const QPoint at = view->visualRect(local().model()->indexForNode(local().nodeAtRow(rows.front()).get())).center();
        emit view->customContextMenuRequested(at);
        QMenu *menu = nullptr;
        ASSERT_TRUE(pumpUntil([&] {
            for (QMenu *m : view->findChildren<QMenu *>())
                if (m->isVisible())
                    menu = m;
            return menu != nullptr;
        }, 5000));
        QAction *item = actionTitled(menu, title);
        ASSERT_TRUE(item) << "no item " << title.toStdString();
        ASSERT_TRUE(item->isEnabled()) << title.toStdString();
        item->trigger();
        menu->close();
        QCoreApplication::processEvents();
    }

    // Types the name into the in-place editor that opened in the view.
    void typeName(QAbstractItemView *view, const QString &name)
    {
        QLineEdit *editor = nullptr;
        ASSERT_TRUE(pumpUntil([&] {
            for (QLineEdit *e : view->viewport()->findChildren<QLineEdit *>())
                if (!e->isHidden())
                    editor = e;
            return editor != nullptr;
        }, 5000)) << "no name editor opened";
        editor->selectAll();
        QTest::keyClicks(editor, name);
        QTest::keyClick(editor, Qt::Key_Return);
        pumpIdle();
    }
    // Closes an editor a command opened without a new name.
    void closeEditors(QAbstractItemView *view)
    {
        for (QLineEdit *e : view->viewport()->findChildren<QLineEdit *>())
            if (!e->isHidden())
                QTest::keyClick(e, Qt::Key_Escape);
        QCoreApplication::processEvents();
    }

    Shell shell;
    std::unique_ptr<AppDelegate> delegate;
    FilesViewController *files = nullptr;
};

// A message bus of the test's own on a socket file under folder, the
// session bus of this process from now on.
class PrivateBus {
public:
    explicit PrivateBus(const std::string &folder)
    {
        halvane::test::Program::Options options;
        options.pipeStdout = true;
        options.stderrFile = folder + "/bus.err";
        program_ = std::make_unique<halvane::test::Program>(
            std::vector<std::string>{DBUS_DAEMON_PROGRAM, "--session", "--nofork", "--nopidfile",
                                     "--address=unix:path=" + folder + "/bus", "--print-address=1"},
            options);
        // A bound for a bus that never comes up, generous for a loaded machine.
        std::string address = program_->readStdoutUntil("\n", std::chrono::seconds(90));
        program_->closeStdout();
        if (address.empty() || address.back() != '\n')
            return;
        address.pop_back();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ready_ = true;
    }
    ~PrivateBus() { program_->terminate(std::chrono::seconds(10)); }
    bool ready() const { return ready_; }

private:
    std::unique_ptr<halvane::test::Program> program_;
    bool ready_ = false;
};

// Answers ShowItems of the desktop's file manager and records the URIs.
class RecordingFileManager : public QDBusVirtualObject {
public:
    std::vector<QStringList> shown;
    QString introspect(const QString &) const override
    {
        return QStringLiteral("<interface name=\"org.freedesktop.FileManager1\">"
                              "<method name=\"ShowItems\"><arg type=\"as\" direction=\"in\"/>"
                              "<arg type=\"s\" direction=\"in\"/></method></interface>");
    }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.member() != QLatin1String("ShowItems") || message.arguments().isEmpty())
            return false;
        QStringList uris = message.arguments().front().toStringList();
        uris.sort();
        shown.push_back(uris);
        connection.send(message.createReply());
        return true;
    }
};

void signInWithVault(tarvolive::LiveRig &rig)
{
    ASSERT_NO_FATAL_FAILURE(rig.signIn([](TarvoLib &lib) {
        tarvo_FileInfo info;
        const auto file = [&](const std::string &path, const std::string &text) {
            ASSERT_EQ(lib.libtarvo_createfile(path, TarvoData(text.begin(), text.end()), &info), 0) << path;
        };
        for (const char *folder : {"/Docs", "/Docs/far", "/Docs/sub", "/Docs/sub/deep", "/Docs/e1", "/Docs/e1/x",
                                   "/Docs/e1/x/y", "/Docs/e2", "/Docs/e2/x", "/Docs/e2/x/y", "/Docs/e3", "/Docs/e3/x",
                                   "/Docs/e3/x/y"})
            ASSERT_EQ(lib.libtarvo_mkdir(folder), 0) << folder;
        file("/Docs/a.txt", "alpha");
        file("/Docs/b.txt", "bravo");
        file("/Docs/gone.txt", "golf");
        file("/Docs/sub/c.txt", "charlie");
        file("/Docs/sub/deep/d.bin", randomBytes(70000, 4));
        for (const char *e : {"e1", "e2", "e3"})
            file(std::string("/Docs/") + e + "/x/y/z.txt", "zulu");
    }));
}

}  // namespace

// Every item of the storage pane's menu on the objects it is offered for.
TEST(TarvoCommandsLive, StorageMenuCommandsChangeTheStorage)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        app();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVault(rig));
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
        settle();
        EXPECT_EQ(rig.content("/Docs/far/big.bin"), big);
        EXPECT_EQ(rig.content("/Docs/far/note.txt"), "november");

        // Download a file and a folder with its tree into a chosen folder.
        const std::string down = home + "/down";
        fs::create_directories(down);
        w.storageCommand({"/Docs/renamed.txt", "/Docs/sub"}, "Download to Mac ...");
        ASSERT_TRUE(answerPanel(home, {QString::fromStdString(down)}));
        ASSERT_TRUE(pumpUntil([&] { return fs::exists(down + "/sub/deep/d.bin") && TarvoDispatch::numProcesses() == 0; }));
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
            ASSERT_EQ(core.tarvoLib()->libtarvo_createfile("/Docs/far/late.txt", TarvoData(text.begin(), text.end()),
                                                           &info),
                      0);
        });
        ASSERT_FALSE(node("/Docs/far/late.txt"));
        control.clearRequests();
        w.storageCommand({"/Docs/far"}, "Refresh content");
        settle();
        EXPECT_TRUE(node("/Docs/far/late.txt"));
        EXPECT_FALSE(control.requests().empty());

        // The expansions of a folder not read yet: one level, the
        // subfolders' level, or the whole tree below it.
        struct Expansion {
            const char *folder;
            const char *title;
            bool childRead, grandchildRead, wholeTree;
        };
        for (const Expansion &e : {Expansion{"/Docs/e1", "Expand", true, false, false},
                                   Expansion{"/Docs/e2", "Expand all subfolders", true, true, false},
                                   Expansion{"/Docs/e3", "Expand all subfolders recursively", true, true, true}}) {
            SCOPED_TRACE(e.title);
            const std::string folder = e.folder;
            ASSERT_TRUE(node(folder));
            ASSERT_TRUE(node(folder)->isBlackFolder()) << folder << " was read before";
            w.storageCommand({folder}, e.title);
            settle();
            EXPECT_EQ(bool(node(folder + "/x")), e.childRead);
            EXPECT_EQ(bool(node(folder + "/x/y")), e.grandchildRead);
            EXPECT_EQ(bool(node(folder + "/x/y/z.txt")), e.wholeTree);
        }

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
        rig.signOut();
    });
}

// The toolbar's Back, Forward and Delete, its drawers and history window,
// and the trash button's menu.
TEST(TarvoCommandsLive, ToolbarAndTrashButtonCommands)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        app();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVault(rig));
        TarvoCore &core = TarvoCore::sharedInstance();
        Window w;
        AppDelegate &d = *w.delegate;
        const auto root = [&] { return w.outline()->treeModel()->root(); };

        // Double clicks on folders show them; Back and Forward walk the history.
        for (const char *folder : {"/Docs/sub", "/Docs/sub/deep"}) {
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
        EXPECT_FALSE(d.toolBarItemTarvoForward()->isEnabled());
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
        for (const Answer &a : {Answer{"/Docs/gone.txt", "Cancel", true, 0},
                                Answer{"/Docs/a.txt", "Move to trash", false, 1},
                                Answer{"/Docs/b.txt", "Delete this file", false, 1}}) {
            SCOPED_TRACE(a.button);
            w.outline()->expandAll();
            const QRect rect = w.outline()->visualRect(w.outline()->treeModel()->indexForNode(node(a.path)));
            ASSERT_TRUE(rect.isValid()) << a.path;
            QTest::mouseClick(w.outline()->viewport(), Qt::LeftButton, {}, rect.center());
            pumpIdle();
            ASSERT_TRUE(d.toolBarItemDelete()->isEnabled());
            d.toolBarItemDelete()->trigger();
            const std::string question = answerAlert(a.button);
            EXPECT_NE(question.find(a.path), std::string::npos) << question;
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
        EXPECT_TRUE(rig.storedAt("/Docs/.Trash"));
        EXPECT_TRUE(node("/Docs/.Trash")->childNodes().empty());

        // Folders and Network open their drawers; History reads the vault's history.
        QAction *folders = nullptr, *network = nullptr, *history = nullptr;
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
        ASSERT_TRUE(pumpUntil([&] {
            return d.historyWindowController() && !d.historyWindowController()->inProcess() &&
                   d.historyWindowController()->outlineView()->historyModel()->rowCount() > 0;
        }));
        EXPECT_EQ(d.historyWindowController()->historyVaultName(), "Docs");
        history->trigger();
        pumpIdle();
        EXPECT_FALSE(d.historyWindowController()->isOpened());

        rig.signOut();
    });
}

// The local pane's menu on a home folder of the test's own: copy for an
// upload, paste for a download, rename, new folder, trash and delete.
TEST(TarvoCommandsLive, LocalPaneCommandsMoveFilesBothWays)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        app();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVault(rig));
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
            const QRect storageRect = w.outline()->visualRect(w.outline()->treeModel()->indexForNode(node("/Docs/a.txt")));
            ASSERT_TRUE(storageRect.isValid());
            QTest::mouseClick(w.outline()->viewport(), Qt::LeftButton, {}, storageRect.center());
            pumpIdle();
            w.local().refreshLocalView();
            pumpIdle();
            const int row = w.localRow(path);
            ASSERT_GE(row, 0) << path;
            const QRect localRect = localView->visualRect(w.local().model()->indexForNode(w.local().nodeAtRow(row).get()));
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

        rig.signOut();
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
    halvane::test::runWithKeyRig([](const std::string &home) {
        app();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVault(rig));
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

        rig.signOut();
    });
}

// The folder-tree drawer's menu on its folder rows, each item judged by
// what the server stores afterwards.
TEST(TarvoCommandsLive, FolderTreeMenuCommandsChangeTheStorage)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        app();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVault(rig));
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
        struct Expansion {
            const char *folder;
            const char *title;
            bool childRead, grandchildRead, wholeTree;
        };
        for (const Expansion &e : {Expansion{"/Docs/e1", "Expand", true, false, false},
                                   Expansion{"/Docs/e2", "Expand all subfolders", true, true, false},
                                   Expansion{"/Docs/e3", "Expand all subfolders recursively", true, true, true}}) {
            SCOPED_TRACE(e.title);
            const std::string folder = e.folder;
            ASSERT_TRUE(node(folder));
            ASSERT_TRUE(node(folder)->isBlackFolder()) << folder << " was read before";
            w.treeCommand(folder, e.title);
            settle();
            pumpIdle();
            EXPECT_EQ(bool(node(folder + "/x")), e.childRead);
            EXPECT_EQ(bool(node(folder + "/x/y")), e.grandchildRead);
            EXPECT_EQ(bool(node(folder + "/x/y/z.txt")), e.wholeTree);
        }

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
        rig.signOut();
    });
}

// Show History, from the storage pane's menu and from the tree drawer's:
// the history window opens and reads the shown vault's history.
TEST(TarvoCommandsLive, ShowHistoryReadsTheVaultsHistory)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        app();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVault(rig));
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
        rig.signOut();
    });
}

// The first root shown is where Back returns to from the first folder
// opened after it.
TEST(TarvoCommandsLive, BackReturnsToTheFirstRootShown)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        app();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVault(rig));
        Window w;
        AppDelegate &d = *w.delegate;
        const auto root = [&] { return w.outline()->treeModel()->root(); };
        ASSERT_EQ(root(), node("/Docs"));
        EXPECT_FALSE(d.toolBarItemTarvoBackward()->isEnabled());

        const QRect rect = w.outline()->visualRect(w.outline()->treeModel()->indexForNode(node("/Docs/sub")));
        ASSERT_TRUE(rect.isValid());
        QTest::mouseDClick(w.outline()->viewport(), Qt::LeftButton, {}, rect.center());
        pumpIdle();
        ASSERT_EQ(root(), node("/Docs/sub"));
        ASSERT_TRUE(d.toolBarItemTarvoBackward()->isEnabled());
        d.toolBarItemTarvoBackward()->trigger();
        pumpIdle();
        EXPECT_EQ(root(), node("/Docs"));
        EXPECT_FALSE(d.toolBarItemTarvoBackward()->isEnabled());
        ASSERT_TRUE(d.toolBarItemTarvoForward()->isEnabled());
        d.toolBarItemTarvoForward()->trigger();
        pumpIdle();
        EXPECT_EQ(root(), node("/Docs/sub"));

        rig.signOut();
    });
}
