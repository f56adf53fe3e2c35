// What the live tests of the main window's commands share: the
// application, the window over the signed-in core, the answers to alerts and
// panels, a message bus of the test's own with a recording file manager, and
// the vault the tests start from.
#ifndef TARVO_COMMANDS_LIVE_FIXTURE_H
#define TARVO_COMMANDS_LIVE_FIXTURE_H

#include "live_shell.h"
#include "live_pump.h"
#include "AppDelegate.h"
#include "AuthorizationController.h"
#include "HistoryWindowController.h"
#include "FilesViewController.h"
#include "FolderTreeViewController.h"
#include "LeftOutlineViewController.h"
#include "RightOutlineViewController.h"
#include "TarvoFilesViewParts.h"
#include "TarvoInfoPopover.h"
#include "TarvoNotification.h"
#include "TarvoOutlineView.h"
#include "TarvoTrashButton.h"
#include "TarvoTreeModel.h"
#include "TarvoWindowsCore.h"
#include "live_menus.h"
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
#include <functional>
#include <set>

namespace fs = std::filesystem;
using tarvolive::key;
using tarvolive::node;
using tarvolive::readLocal;
using tarvolive::settle;
using tarvolive::writeLocal;

namespace commands_live {

inline QApplication &app()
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
inline void pumpIdle()
{
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        settle();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

using tarvolive::pumpUntilShown;
using tarvolive::visible;

// The titles of the menu's items (submenus' items after their title).
inline void titlesOf(QMenu *menu, std::set<std::string> &out)
{
    for (QAction *a : menu->actions()) {
        if (a->isSeparator())
            continue;
        out.insert(a->text().toStdString());
        if (a->menu())
            titlesOf(a->menu(), out);
    }
}

using tarvolive::actionTitled;

// Presses the button of the alert that shows; its message and informative text.
inline std::string answerAlert(const QString &button)
{
    QMessageBox *box = pumpUntilShown<QMessageBox>();
    if (!box) {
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

using tarvolive::answerPanel;

inline std::string randomBytes(size_t n, unsigned seed)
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
    LeftOutlineViewController &local() const { return files->parts()->localPane(); }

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
    int localRow(const std::string &path) const { return tarvolive::localRow(local(), path); }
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
        const QPoint at =
            view->visualRect(local().model()->indexForNode(local().nodeAtRow(rows.front()).get())).center();
        QMenu *menu = nullptr;
        QAction *item = nullptr;
        ASSERT_NO_FATAL_FAILURE(tarvolive::openLocalMenu(view, at, title, menu, item));
        item->trigger();
        menu->close();
        QCoreApplication::processEvents();
    }

    // Types the name into the in-place editor that opened in the view.
    void typeName(QAbstractItemView *view, const QString &name)
    {
        QLineEdit *editor = nullptr;
        ASSERT_TRUE(pumpUntil(
            [&] {
                for (QLineEdit *e : view->viewport()->findChildren<QLineEdit *>())
                    if (!e->isHidden())
                        editor = e;
                return editor != nullptr;
            },
            5000))
            << "no name editor opened";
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

inline void signInWithVault(tarvolive::LiveRig &rig)
{
    ASSERT_NO_FATAL_FAILURE(rig.signIn([](TarvoLib &lib) {
        tarvo_FileInfo info;
        const auto file = [&](const std::string &path, const std::string &text) {
            ASSERT_EQ(lib.libtarvo_createfile(path, TarvoData(text.begin(), text.end()), &info), 0) << path;
        };
        for (const char *folder :
             {"/Docs", "/Docs/far", "/Docs/sub", "/Docs/sub/deep", "/Docs/e1", "/Docs/e1/x", "/Docs/e1/x/y", "/Docs/e2",
              "/Docs/e2/x", "/Docs/e2/x/y", "/Docs/e3", "/Docs/e3/x", "/Docs/e3/x/y"})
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

// The expansions of the vault's folders not read yet ("/Docs/e1" to
// "/Docs/e3"), each chosen by command from a menu of the folder's row: one
// level, the subfolders' level, or the whole tree below the folder.
inline void expectExpansionsRead(const std::function<void(const std::string &folder, const QString &title)> &command)
{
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
        command(folder, e.title);
        settle();
        pumpIdle();
        EXPECT_EQ(bool(node(folder + "/x")), e.childRead);
        EXPECT_EQ(bool(node(folder + "/x/y")), e.grandchildRead);
        EXPECT_EQ(bool(node(folder + "/x/y/z.txt")), e.wholeTree);
    }
}

// Runs body inside the key rig with the application made, signed in over
// the vault the tests start from; the session is signed out after body.
inline void runWithVault(const std::function<void(tarvolive::LiveRig &, const std::string &home)> &body)
{
    halvane::test::runWithKeyRig([&](const std::string &home) {
        app();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVault(rig));
        body(rig, home);
        rig.signOut();
    });
}

}  // namespace commands_live

#endif
