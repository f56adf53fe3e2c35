// The main window as the program starts it, over the real core and storage
// library against the simulated storage server (in this process: its
// request log and pause points), key and front end: the key already in the
// reader when the application starts, the access code typed into the
// sheet, and then what the window offers (its menus and toolbar) and what
// its network-operations drawer shows while a transfer runs and once it has
// ended.
#include "live_shell.h"
#include "live_pump.h"
#include "AppDelegate.h"
#include "AuthorizationController.h"
#include "FilesViewController.h"
#include "NetworkOperationsViewController.h"
#include "TarvoFilesViewParts.h"
#include "TarvoOutlineView.h"
#include "TarvoTreeModel.h"
#include "TarvoWindowsCore.h"
#include "live_rig.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using tarvolive::node;
using tarvolive::pumpUntil;
using tarvolive::settle;

namespace {

QApplication &app()
{
    static int argc = 1;
    static char name[] = "tarvo_main_window_live_tests";
    static char *argv[] = {name, nullptr};
    static QApplication *instance = new QApplication(argc, argv);
    return *instance;
}

using Shell = tarvolive::QuietShell;

void pumpIdle()
{
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        settle();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// The application started as the program starts it, with the key in the
// reader: the key wait ends at once, the access code goes into the sheet
// when it opens, and the files view shows the storage.
struct StartedApp {
    explicit StartedApp(const std::string &code)
    {
        // No desktop keyring here: no kept access code.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        TarvoDispatch::installLibraryHook();
        delegate = std::make_unique<AppDelegate>(TarvoWindowsCoreShared(), TarvoWindowSettings{}, shell);
        AuthorizationController *sheet = delegate->authorizationController();
        QObject::connect(sheet, &AuthorizationController::sheetOpened, [this, sheet, code] {
            ++sheetsOpened;
            // Typed once the sheet's own loop runs.
            QTimer::singleShot(50, sheet, [sheet, code] {
                sheet->passwordSecureTextField()->setText(QString::fromStdString(code));
                sheet->processPasswordAuth();
            });
        });
        delegate->applicationDidFinishLaunching(true);
        files = delegate->viewFilesController();
    }
    ~StartedApp()
    {
        pumpIdle();
        TarvoCore::sharedInstance().cleanup();
        halvane::dispatch::drain();
        delegate.reset();
    }
    // Until the files view shows the storage after the sheet closed.
    bool waitForStorage()
    {
        const bool shown = pumpUntil(
            [&] {
                return sheetsOpened > 0 && !delegate->authorizationController()->sheetIsOpen() &&
                    delegate->currentViewController() == files && files->outlineView() &&
                    files->outlineView()->treeModel()->root() != nullptr;
            },
            90000);
        pumpIdle();
        return shown;
    }
    // The titles of the menu bar's menus the user can open.
    std::set<std::string> shownMenus() const
    {
        std::set<std::string> out;
        for (QAction *menu : delegate->mainWindow()->menuBar()->actions())
            if (menu->isVisible() && menu->isEnabled())
                out.insert(menu->text().toStdString());
        return out;
    }
    // The item of a shown menu, enabled, by title.
    QAction *menuItem(const QString &title) const
    {
        for (QAction *menu : delegate->mainWindow()->menuBar()->actions()) {
            if (!menu->isVisible() || !menu->menu())
                continue;
            for (QAction *item : menu->menu()->actions())
                if (item->text() == title && item->isVisible() && item->isEnabled())
                    return item;
        }
        return nullptr;
    }

    Shell shell;
    std::unique_ptr<AppDelegate> delegate;
    FilesViewController *files = nullptr;
    int sheetsOpened = 0;
};

// The drawer's table: the texts of its rows and the titles of its buttons.
struct DrawerLook {
    std::vector<std::string> rows;
    std::vector<std::string> buttons;
};

DrawerLook drawerLook(NetworkOperationsViewController &drawer)
{
    DrawerLook look;
    QTableWidget *table = drawer.tableView();
    if (!table)
        return look;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (QTableWidgetItem *item = table->item(row, 0))
            look.rows.push_back(item->text().toStdString());
        if (QWidget *cell = table->cellWidget(row, 1))
            for (QPushButton *button : cell->findChildren<QPushButton *>())
                look.buttons.push_back(button->text().toStdString());
    }
    return look;
}

}  // namespace

// With the key already in the reader when the application starts, the
// window after the access code offers every menu and the toolbar, as it
// does when the key comes later.
TEST(TarvoMainWindowLive, KeyInTheReaderAtStartGivesTheMenusAndTheToolbar)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        app();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(rig.signIn([](TarvoLib &lib) { ASSERT_EQ(lib.libtarvo_mkdir("/Docs"), 0); }));
        rig.signOut();

        StartedApp started(rig.accessCode());
        ASSERT_TRUE(started.waitForStorage()) << "the storage did not show after the access code";
        EXPECT_EQ(started.sheetsOpened, 1);
        AppDelegate &d = *started.delegate;
        EXPECT_EQ(started.shownMenus(), (std::set<std::string>{"Tarvo", "File", "View", "Window", "Help"}));
        ASSERT_TRUE(d.toolBar());
        EXPECT_TRUE(d.toolBar()->isVisible()) << "no toolbar";
        EXPECT_TRUE(d.toolBarIsVisible());
        for (const char *title : {"Quit Vexlor Tarvo", "Refresh All Views", "Folder Tree", "Network Operations",
                                  "Show Toolbar", "Vexlor Tarvo Help"})
            EXPECT_TRUE(started.menuItem(QString::fromLatin1(title))) << title << " is out of reach";
        // The items work: the folder tree opens from the View menu.
        if (QAction *tree = started.menuItem(QStringLiteral("Folder Tree"))) {
            tree->trigger();
            pumpIdle();
            EXPECT_TRUE(d.isDrawerFolderTreeView());
        }
        EXPECT_TRUE(started.shell.quits.empty());
    });
}

// The network-operations drawer follows an upload to its end: while the
// file's last step is held it shows the file with its Cancel button; once
// the upload has ended it shows no operation and no button, without any
// refresh asked for.
TEST(TarvoMainWindowLive, NetworkDrawerEmptiesWhenAnUploadEnds)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        app();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(rig.signIn([](TarvoLib &lib) { ASSERT_EQ(lib.libtarvo_mkdir("/Docs"), 0); }));
        rig.signOut();

        StartedApp started(rig.accessCode());
        ASSERT_TRUE(started.waitForStorage());
        AppDelegate &d = *started.delegate;
        QAction *network = started.menuItem(QStringLiteral("Network Operations"));
        ASSERT_TRUE(network);
        network->trigger();
        pumpIdle();
        ASSERT_TRUE(d.isNetworkOperationsView());
        NetworkOperationsViewController &drawer = started.files->parts()->networkDrawer();
        EXPECT_EQ(drawerLook(drawer).rows, std::vector<std::string>{"No active network operations"});

        // A file of several blocks, its end (the close of the stored file)
        // held by the server.
        std::string content(6 * 1024 * 1024 + 5, '\0');
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = char(i * 131 % 253);
        const std::string local = home + "/big upload.bin";
        tarvolive::writeLocal(local, content);
        rig.control().pauseAt("close");
        TarvoCoreOparations::coreOparation_upload({local}, node("/Docs"), nullptr, false);
        ASSERT_TRUE(pumpUntil([&] { return rig.control().heldCount() > 0; }, 60000)) << "the upload never closed";
        ASSERT_TRUE(pumpUntil(
            [&] {
                const DrawerLook look = drawerLook(drawer);
                return std::find(look.rows.begin(), look.rows.end(), "/Docs/big upload.bin") != look.rows.end();
            },
            10000))
            << "the drawer never showed the upload";
        EXPECT_EQ(drawerLook(drawer).buttons, std::vector<std::string>{"Cancel"});

        rig.control().release();
        ASSERT_TRUE(pumpUntil([] { return TarvoDispatch::numProcesses() == 0; }, 60000));
        pumpIdle();
        ASSERT_EQ(rig.content("/Docs/big upload.bin").size(), content.size());
        const DrawerLook after = drawerLook(drawer);
        EXPECT_EQ(after.rows, std::vector<std::string>{"No active network operations"});
        EXPECT_TRUE(after.buttons.empty()) << after.buttons.front();
    });
}
