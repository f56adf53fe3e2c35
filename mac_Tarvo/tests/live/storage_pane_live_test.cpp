// What the storage pane shows after each command, over the real core and
// storage library against the simulated storage server, key and front end,
// with the main window on a virtual display: the command is given the way
// the user gives it (a click, a double click, the row's menu, the trash
// button), the test waits for the operation's end, and then the rows of
// the pane's model (names, sizes, dates, the unread mark of folders) are
// compared with what the server lists and what the core holds. Screenshots
// go to $HALVANE_SCREENSHOT_DIR when it is set.
#include "live_shell.h"
#include "live_pump.h"
#include "AppDelegate.h"
#include "AuthorizationController.h"
#include "FilesViewController.h"
#include "RightOutlineViewController.h"
#include "TarvoDispatch.h"
#include "TarvoFilesViewParts.h"
#include "TarvoFooter.h"
#include "TarvoInfoPopover.h"
#include "TarvoNotification.h"
#include "TarvoOutlineView.h"
#include "TarvoTrashButton.h"
#include "TarvoTreeModel.h"
#include "TarvoWindowsCore.h"
#include "live_rig.h"
#include "live_screen.h"

#include "halvane/display_server.h"
#include "halvane/program.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

using tarvolive::key;
using tarvolive::node;
using tarvolive::pumpUntil;
using tarvolive::settle;

namespace {

using Shell = tarvolive::QuietShell;

struct Screen : tarvolive::Screen {
    Screen() : tarvolive::Screen("tarvo_storage_pane_live_tests") {}
};

// "/Photos" empty; "/Documents" holding the folder "Projects" with
// "report.pdf" and "notes.txt".
void signInWithVaults(tarvolive::LiveRig &rig, const std::vector<std::string> &moreFolders = {})
{
    ASSERT_NO_FATAL_FAILURE(rig.signIn([&](TarvoLib &lib) {
        tarvo_FileInfo info;
        for (const std::string folder : {"/Photos", "/Documents", "/Documents/Projects"})
            ASSERT_EQ(lib.libtarvo_mkdir(folder), 0) << folder;
        for (const auto &folder : moreFolders)
            ASSERT_EQ(lib.libtarvo_mkdir(folder), 0) << folder;
        const std::string report(24000, 'r');
        ASSERT_EQ(
            lib.libtarvo_createfile("/Documents/Projects/report.pdf", TarvoData(report.begin(), report.end()), &info),
            0);
        const std::string notes = "november";
        ASSERT_EQ(
            lib.libtarvo_createfile("/Documents/Projects/notes.txt", TarvoData(notes.begin(), notes.end()), &info), 0);
    }));
}

// One entry as the server lists it.
struct Listed {
    std::string name;
    bool folder;
};

std::vector<Listed> serverListing(const std::string &path, bool withHidden)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    std::vector<TarvoDirInfo> listing;
    int32_t result = -1;
    core.tarvoCommunicationQueue()->sync([&] { result = core.tarvoLib()->libtarvo_getdir(path, false, &listing); });
    EXPECT_EQ(result, 0) << path;
    std::vector<Listed> out;
    for (const auto &entry : listing) {
        const bool hidden = entry.name.rfind(".", 0) == 0 || entry.name.rfind("~.", 0) == 0;
        if (hidden && !withHidden)
            continue;
        out.push_back({entry.name, entry.objectType() == TarvoObjectType::Folder});
    }
    return out;
}

// The object at path is in the tree with no operation under way.
bool done(const std::string &path)
{
    const auto n = node(path);
    return n && !n->isInProcess();
}

// The trash folder holds that many objects, none of them under way.
bool trashHolds(const std::string &path, size_t count)
{
    const auto trash = node(path);
    if (!trash || trash->childNodes().size() != count)
        return false;
    return std::none_of(trash->childNodes().begin(), trash->childNodes().end(),
                        [](const TarvoTreeNodePtr &n) { return n->isInProcess(); });
}

struct Pane {
    explicit Pane(const std::string &shown)
    {
        TarvoCore::sharedInstance().setConfirmDelete(true);
        delegate = std::make_unique<AppDelegate>(TarvoWindowsCoreShared(), TarvoWindowSettings{}, shell);
        files = delegate->viewFilesController();
        QMainWindow *window = delegate->mainWindow();
        window->resize(1100, 650);
        window->show();
        files->reloadFileView(int64_t(key(shown)));
        finish();
    }
    ~Pane()
    {
        finish();
        delegate.reset();
    }
    TarvoOutlineView *outline() const { return files->outlineView(); }
    TarvoTreeModel *model() const { return outline()->treeModel(); }
    RightOutlineViewController *pane() const { return files->storagePane(); }

    // Waits for the end of what the last command started (ended: the
    // command's own end, seen in the core's tree), then for the core's
    // queues and processes to be done and the pane's merged refresh drawn.
    void finish(const std::function<bool()> &ended = {})
    {
        if (ended) {
            ASSERT_TRUE(pumpUntil([&] { return ended(); }, 60000)) << "the operation did not end";
        }
        settle();
        ASSERT_TRUE(pumpUntil([&] { return TarvoDispatch::numProcesses() == 0 && !pane()->refreshPending(); }, 60000))
            << "the operation did not end";
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    QPoint rowCenter(const TarvoTreeNodePtr &n) const
    {
        return outline()->visualRect(model()->indexForNode(n)).center();
    }
    // Right-clicks the row and chooses the item of its menu.
    void menuCommand(const TarvoTreeNodePtr &n, const QString &title)
    {
        SCOPED_TRACE(title.toStdString());
        ASSERT_TRUE(n);
        const QModelIndex index = model()->indexForNode(n);
        ASSERT_TRUE(index.isValid()) << n->path() << " has no row";
        outline()->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        std::unique_ptr<QMenu> menu(files->storageMenuAt(rowCenter(n), false));
        ASSERT_TRUE(menu) << "no menu for " << n->path();
        QAction *item = nullptr;
        for (QAction *a : menu->actions())
            if (a->text() == title)
                item = a;
        ASSERT_TRUE(item) << "no item " << title.toStdString();
        ASSERT_TRUE(item->isEnabled());
        item->trigger();
        QCoreApplication::processEvents();
    }
    void answerAlert(const QString &button)
    {
        QMessageBox *box = nullptr;
        ASSERT_TRUE(pumpUntil(
            [&] {
                for (QWidget *w : QApplication::allWidgets())
                    if (auto *b = qobject_cast<QMessageBox *>(w); b && b->isVisible())
                        box = b;
                return box != nullptr;
            },
            10000))
            << "no question showed";
        for (QAbstractButton *b : box->buttons())
            if (b->text() == button) {
                b->click();
                return;
            }
        FAIL() << "no button " << button.toStdString();
    }
    QLineEdit *openEditor() const
    {
        for (QLineEdit *e : outline()->viewport()->findChildren<QLineEdit *>())
            if (e->isVisible())
                return e;
        return nullptr;
    }
    QString footer() const { return pane()->footerTextField()->text(); }

    // The rows below the pane's top row (and below every open folder row)
    // against the server's listing of each folder: the same names, folders
    // as folders, an unread folder with its mark and no disclosure mark,
    // every cell the core's current value, nothing in process.
    void expectRowsMatchTheServer()
    {
        const TarvoTreeNodePtr paneRoot = model()->root();
        ASSERT_TRUE(paneRoot);
        const QModelIndex top = model()->index(0, 0);
        EXPECT_EQ(model()->nodeForIndex(top), paneRoot);
        EXPECT_EQ(top.data().toString().toStdString(), paneRoot->parentNode() ? ".." : "/");
        expectRowsBelow(top, pane()->isTrashView());
        // The view lays out exactly the model's rows under the open ones.
        std::vector<TarvoTreeNodePtr> laidOut, modelled;
        for (QModelIndex at = top; at.isValid(); at = outline()->indexBelow(at))
            laidOut.push_back(model()->nodeForIndex(at));
        std::function<void(const QModelIndex &)> walk = [&](const QModelIndex &index) {
            modelled.push_back(model()->nodeForIndex(index));
            if (outline()->isExpanded(index))
                for (int row = 0; row < model()->rowCount(index); ++row)
                    walk(model()->index(row, 0, index));
        };
        walk(top);
        EXPECT_EQ(laidOut, modelled) << "the view shows other rows than its model";
    }
    void expectRowsBelow(const QModelIndex &parent, bool trashView)
    {
        const TarvoTreeNodePtr folder = model()->nodeForIndex(parent);
        ASSERT_TRUE(folder);
        SCOPED_TRACE(folder->path());
        std::vector<Listed> listed = serverListing(folder->path(), trashView);
        std::vector<std::string> expected, shown;
        for (const auto &entry : listed)
            expected.push_back(entry.name);
        const int rows = model()->rowCount(parent);
        const int nameColumn = 0;
        const int dateColumn = int(TarvoTreeModel::columnIdentifiers().indexOf("date"));
        const int sizeColumn = int(TarvoTreeModel::columnIdentifiers().indexOf("size"));
        for (int row = 0; row < rows; ++row) {
            const QModelIndex index = model()->index(row, nameColumn, parent);
            const TarvoTreeNodePtr n = model()->nodeForIndex(index);
            ASSERT_TRUE(n) << "row " << row << " names no object";
            const auto object = n->coreObject();
            ASSERT_TRUE(object) << "row " << row << " names an object the core dropped";
            EXPECT_EQ(n->parentNode(), folder) << object->name() << " is shown in the wrong folder";
            shown.push_back(object->name());
            // What the row shows is the object's own value now.
            const std::string label = index.data().toString().toStdString();
            EXPECT_EQ(label, trashView && object->targetName ? *object->targetName : object->name());
            EXPECT_NE(label, "..") << "only the top row leads up";
            EXPECT_EQ(model()->index(row, sizeColumn, parent).data().toString().toStdString(), object->sizeStr());
            const std::string date = model()->index(row, dateColumn, parent).data().toString().toStdString();
            EXPECT_EQ(date, object->timeModified == TarvoDate{} ? "--" : TarvoDirInfo::dateStr(object->timeModified));
            EXPECT_FALSE(n->isInProcess()) << object->name() << " still shows an operation";
            const auto found =
                std::find_if(listed.begin(), listed.end(), [&](const Listed &e) { return e.name == object->name(); });
            if (found == listed.end())
                continue;
            EXPECT_EQ(n->isFolder(), found->folder) << object->name();
            if (n->isFolder()) {
                const bool unread = n->isBlackFolder();
                const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
                EXPECT_EQ(icon.cacheKey(), delegate->icon(unread ? "blackFolderIcon" : "genericFolderIcon").cacheKey())
                    << object->name();
                if (unread) {
                    EXPECT_FALSE(model()->hasChildren(index))
                        << object->name() << ": an unread folder opens only by a read";
                }
            }
            if (outline()->isExpanded(index))
                expectRowsBelow(index, trashView);
        }
        std::sort(shown.begin(), shown.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(shown, expected);
    }

    Shell shell;
    std::unique_ptr<AppDelegate> delegate;
    FilesViewController *files = nullptr;
};

}  // namespace

// Create folder in an empty vault, reached by a double click on the vault:
// the new row shows with its name editor open, and the typed name renames it.
TEST(TarvoStoragePaneLive, AFolderMadeInAnEmptyVaultShowsWithItsNameEditor)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        Screen screen;
        ASSERT_TRUE(screen.ready()) << screen.display->errors();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVaults(rig));
        Pane p("/");
        ASSERT_EQ(p.model()->root(), node("/"));
        QTest::mouseDClick(p.outline()->viewport(), Qt::LeftButton, {}, p.rowCenter(node("/Photos")));
        p.finish([&] { return p.model()->root() == node("/Photos"); });
        ASSERT_EQ(p.model()->root(), node("/Photos"));
        p.expectRowsMatchTheServer();

        p.menuCommand(node("/Photos"), "Create folder");
        p.finish([] { return done("/Photos/New Folder"); });
        ASSERT_TRUE(rig.storedAt("/Photos/New Folder"));
        p.expectRowsMatchTheServer();
        EXPECT_EQ(p.model()->rowCount(p.model()->index(0, 0)), 1);
        QLineEdit *editor = p.openEditor();
        ASSERT_TRUE(editor) << "no name editor opened";
        screen.shot("pane-1a-new-folder-editor");
        editor->selectAll();
        QTest::keyClicks(editor, "Holiday");
        QTest::keyClick(editor, Qt::Key_Return);
        p.finish([] { return done("/Photos/Holiday"); });
        EXPECT_TRUE(rig.storedAt("/Photos/Holiday"));
        EXPECT_FALSE(rig.storedAt("/Photos/New Folder"));
        p.expectRowsMatchTheServer();
        p.outline()->selectionModel()->clear();
        p.pane()->refreshViewFooter();
        EXPECT_EQ(p.footer().toStdString(), "Vault \"/Photos\" has 1 object(s)");
        screen.shot("pane-1a-renamed");
        rig.signOut();
    });
}

// Create folder beside a folder: the new row is done (no spinner, its
// size), and the sibling stays.
TEST(TarvoStoragePaneLive, AFolderMadeBesideAnotherKeepsItsSibling)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        Screen screen;
        ASSERT_TRUE(screen.ready()) << screen.display->errors();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVaults(rig));
        Pane p("/Documents");
        p.expectRowsMatchTheServer();
        p.menuCommand(node("/Documents"), "Create folder");
        p.finish([] { return done("/Documents/New Folder"); });
        ASSERT_TRUE(rig.storedAt("/Documents/New Folder"));
        if (QLineEdit *editor = p.openEditor())
            QTest::keyClick(editor, Qt::Key_Escape);
        p.finish();
        p.expectRowsMatchTheServer();
        EXPECT_EQ(p.model()->rowCount(p.model()->index(0, 0)), 2);
        EXPECT_NE(p.model()->index(0, 2, p.model()->index(0, 0)).data().toString(), "??");
        screen.shot("pane-1b-new-folder-beside-projects");
        rig.signOut();
    });
}

// Move to Trash of a file in an open sub-folder; then Put back from the
// trash view, opened with a left click on the trash button, which shows
// the trash's state and goes back with another click.
TEST(TarvoStoragePaneLive, TrashAndPutBackFollowInThePaneAndTheTrashButton)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        Screen screen;
        ASSERT_TRUE(screen.ready()) << screen.display->errors();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVaults(rig));
        Pane p("/Documents");
        TarvoTrashButton *button = p.files->trashButton();
        ASSERT_TRUE(button->isVisible());
        // The sub-folder is read and opened as its Expand command does.
        p.menuCommand(node("/Documents/Projects"), "Expand");
        p.finish([] { return done("/Documents/Projects") && !node("/Documents/Projects")->isBlackFolder(); });
        ASSERT_TRUE(p.outline()->isExpanded(p.model()->indexForNode(node("/Documents/Projects"))));
        p.expectRowsMatchTheServer();
        const std::string emptyImage = button->state().image;

        p.menuCommand(node("/Documents/Projects/report.pdf"), "Move to Trash");
        p.answerAlert("OK");
        p.finish([] { return !node("/Documents/Projects/report.pdf") && trashHolds("/Documents/.Trash", 1); });
        ASSERT_FALSE(rig.storedAt("/Documents/Projects/report.pdf"));
        p.expectRowsMatchTheServer();
        EXPECT_EQ(p.model()->rowCount(p.model()->indexForNode(node("/Documents/Projects"))), 1);
        // A later refresh changes nothing.
        TarvoNotification::postNotification_object_key(TarvorefreshFileView, &p, std::nullopt);
        p.finish();
        p.expectRowsMatchTheServer();
        EXPECT_EQ(button->state().image, "trashFull") << "was " << emptyImage;
        EXPECT_EQ(button->icon().cacheKey(), p.delegate->icon("trashFull").cacheKey());
        screen.shot("pane-1c-trashed-in-open-subfolder");

        // A left click opens the trash.
        QTest::mouseClick(button, Qt::LeftButton);
        p.finish([&] {
            const auto trash = node("/Documents/.Trash");
            return trash && p.model()->root() == trash && !trash->isInProcess() && !trash->isBlackFolder();
        });
        const auto trash = node("/Documents/.Trash");
        ASSERT_TRUE(trash);
        ASSERT_EQ(p.model()->root(), trash);
        EXPECT_TRUE(p.pane()->isTrashView());
        EXPECT_TRUE(button->isChecked());
        p.expectRowsMatchTheServer();
        ASSERT_EQ(p.model()->rowCount(p.model()->index(0, 0)), 1);
        const QModelIndex trashedRow = p.model()->index(0, 0, p.model()->index(0, 0));
        EXPECT_EQ(trashedRow.data().toString(), "report.pdf");
        screen.shot("pane-1d-trash-view");

        p.menuCommand(p.model()->nodeForIndex(trashedRow), "Put back");
        p.finish([] { return done("/Documents/Projects/report.pdf") && trashHolds("/Documents/.Trash", 0); });
        EXPECT_TRUE(rig.storedAt("/Documents/Projects/report.pdf"));
        p.expectRowsMatchTheServer();
        EXPECT_EQ(p.model()->rowCount(p.model()->index(0, 0)), 0);
        p.outline()->selectionModel()->clear();
        p.pane()->refreshViewFooter();
        EXPECT_EQ(p.footer().toStdString(), "Vault \"Documents\":  Trash is empty");
        EXPECT_EQ(button->state().image, "trashEmpty");
        screen.shot("pane-1d-put-back");

        // Another left click goes back to where the pane was.
        QTest::mouseClick(button, Qt::LeftButton);
        p.finish([&] { return p.model()->root() == node("/Documents"); });
        EXPECT_EQ(p.model()->root(), node("/Documents"));
        EXPECT_FALSE(button->isChecked());
        p.expectRowsMatchTheServer();
        rig.signOut();
    });
}

// A folder dragged onto the trash button: it leaves the pane, the hidden
// trash folder stays hidden and the sibling stays.
TEST(TarvoStoragePaneLive, AFolderDroppedOnTheTrashButtonLeavesThePane)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        Screen screen;
        ASSERT_TRUE(screen.ready()) << screen.display->errors();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVaults(rig, {"/Documents/New Folder"}));
        Pane p("/Documents");
        p.expectRowsMatchTheServer();
        const auto folder = node("/Documents/New Folder");
        ASSERT_TRUE(folder);
        p.outline()->selectionModel()->select(p.model()->indexForNode(folder),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        const std::unique_ptr<QMimeData> dragged = p.outline()->dragDataForSelection();
        ASSERT_TRUE(dragged);
        TarvoTrashButton *button = p.files->trashButton();
        QDragEnterEvent enter(button->rect().center(), Qt::MoveAction | Qt::CopyAction, dragged.get(), Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(button, &enter);
        ASSERT_TRUE(enter.isAccepted());
        QDropEvent drop(button->rect().center(), Qt::MoveAction | Qt::CopyAction, dragged.get(), Qt::LeftButton,
                        Qt::NoModifier);
        QCoreApplication::sendEvent(button, &drop);
        p.pane()->dragAndDrop().dragEnded();
        p.finish([] { return !node("/Documents/New Folder") && trashHolds("/Documents/.Trash", 1); });
        ASSERT_FALSE(rig.storedAt("/Documents/New Folder"));
        p.expectRowsMatchTheServer();
        const QModelIndex top = p.model()->index(0, 0);
        ASSERT_EQ(p.model()->rowCount(top), 1);
        EXPECT_EQ(p.model()->index(0, 0, top).data().toString(), "Projects");
        EXPECT_EQ(button->state().image, "trashFull");
        screen.shot("pane-1e-folder-dropped-on-trash");
        rig.signOut();
    });
}

// An unread folder: no disclosure mark; a double click reads it and shows
// its content on this first visit.
TEST(TarvoStoragePaneLive, AnUnreadFolderShowsItsContentOnTheFirstVisit)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        Screen screen;
        ASSERT_TRUE(screen.ready()) << screen.display->errors();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVaults(rig));
        Pane p("/Documents");
        const auto projects = node("/Documents/Projects");
        ASSERT_TRUE(projects);
        ASSERT_TRUE(projects->isBlackFolder()) << "read before the test";
        p.expectRowsMatchTheServer();
        EXPECT_FALSE(p.model()->hasChildren(p.model()->indexForNode(projects)));
        screen.shot("pane-2-unread-folder");

        QTest::mouseDClick(p.outline()->viewport(), Qt::LeftButton, {}, p.rowCenter(projects));
        p.finish(
            [&] { return p.model()->root() == projects && done("/Documents/Projects") && !projects->isBlackFolder(); });
        ASSERT_EQ(p.model()->root(), projects);
        EXPECT_FALSE(projects->isBlackFolder());
        p.expectRowsMatchTheServer();
        EXPECT_EQ(p.model()->rowCount(p.model()->index(0, 0)), 2);
        screen.shot("pane-2-first-visit");
        rig.signOut();
    });
}

// Show Info on a file of an open folder: the popover beside its row lists
// its kind, folder, dates and size, the values in one column.
TEST(TarvoStoragePaneLive, TheInfoPopoverOfAFileListsItsValuesInOneColumn)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        Screen screen;
        ASSERT_TRUE(screen.ready()) << screen.display->errors();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVaults(rig));
        Pane p("/Documents");
        p.menuCommand(node("/Documents/Projects"), "Expand");
        p.finish([] { return done("/Documents/Projects") && !node("/Documents/Projects")->isBlackFolder(); });
        const auto report = node("/Documents/Projects/report.pdf");
        ASSERT_TRUE(report);
        p.menuCommand(report, "Show Info");
        TarvoInfoPopover &popover = p.files->parts()->infoPopover();
        ASSERT_TRUE(pumpUntil([&] { return popover.popover() && popover.popover()->isVisible(); }, 10000));
        p.finish();
        EXPECT_EQ(popover.field("popoverKindField")->text(), "Adobe PDF file");
        EXPECT_EQ(popover.field("popoverPathField")->text(), "/Documents/Projects");
        EXPECT_EQ(popover.field("popoverSizeLabel")->text(), "Size:");
        EXPECT_EQ(popover.field("popoverSizeField")->text().toStdString(), report->coreObject()->sizeStrFull());
        const int column = popover.field("popoverKindField")->geometry().left();
        for (const char *field : {"popoverPathField", "popoverDateCreated", "popoverDateModified", "popoverSizeField"})
            EXPECT_EQ(popover.field(field)->geometry().left(), column) << field;
        screen.shot("popover-file");
        popover.popover()->close();
        rig.signOut();
    });
}

// A vault whose trash was never read: the trash button shows the dark bin.
TEST(TarvoStoragePaneLive, AnUnreadTrashShowsTheDarkBin)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        Screen screen;
        ASSERT_TRUE(screen.ready()) << screen.display->errors();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVaults(rig));
        Pane p("/Documents");
        const auto trash = node("/Documents/.Trash");
        ASSERT_TRUE(trash);
        const auto status = trash->coreObject()->connectionStatus;
        trash->coreObject()->connectionStatus = TarvoStatusNotRead;
        TarvoTrashButton *button = p.files->trashButton();
        button->refresh();
        QCoreApplication::processEvents();
        EXPECT_TRUE(button->isVisible());
        EXPECT_EQ(button->state().image, "trashBlack");
        EXPECT_EQ(button->icon().cacheKey(), p.delegate->icon("trashBlack").cacheKey());
        screen.shot("trash-button-unread");
        if (const char *folder = ::getenv("HALVANE_SCREENSHOT_DIR"))
            button->grab().scaled(button->size() * 4).save(QString("%1/trash-button-unread-close.png").arg(folder));
        trash->coreObject()->connectionStatus = status;
        button->refresh();
        rig.signOut();
    });
}

// Rows clicked one after another, then the arrow keys: the pane's status
// line describes the row just chosen each time.
TEST(TarvoStoragePaneLive, TheStatusLineDescribesTheRowJustChosen)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        Screen screen;
        ASSERT_TRUE(screen.ready()) << screen.display->errors();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(signInWithVaults(rig));
        Pane p("/Documents");
        p.menuCommand(node("/Documents/Projects"), "Expand");
        p.finish([] { return done("/Documents/Projects") && !node("/Documents/Projects")->isBlackFolder(); });
        const auto report = node("/Documents/Projects/report.pdf");
        const auto notes = node("/Documents/Projects/notes.txt");
        const auto projects = node("/Documents/Projects");
        ASSERT_TRUE(report && notes && projects);
        p.outline()->activateWindow();
        for (const auto &n : {report, notes, projects, report}) {
            SCOPED_TRACE(n->path());
            QTest::mouseClick(p.outline()->viewport(), Qt::LeftButton, Qt::NoModifier, p.rowCenter(n));
            p.finish();
            EXPECT_EQ(p.footer().toStdString(), TarvoFooterNodeText(n));
        }
        EXPECT_EQ(p.footer().toStdString(), "File \"/Documents/Projects/report.pdf\"");
        const int row = p.outline()->rowForNode(report);
        for (const int key : {Qt::Key_Up, Qt::Key_Down}) {
            QTest::keyClick(p.outline(), Qt::Key(key));
            p.finish();
            const auto chosen = p.outline()->nodeAtRow(key == Qt::Key_Up ? row - 1 : row);
            ASSERT_TRUE(chosen);
            EXPECT_EQ(p.footer().toStdString(), TarvoFooterNodeText(chosen));
        }
        screen.shot("status-line");
        rig.signOut();
    });
}
