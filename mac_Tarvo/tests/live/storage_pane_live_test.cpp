// What the storage pane shows after each command, over the real core and
// storage library against the simulated storage server, key and front end,
// with the main window on a virtual display: the command is given the way
// the user gives it (a click, a double click, the row's menu, the trash
// button), the test waits for the operation's end, and then the rows of
// the pane's model (names, sizes, dates, the unread mark of folders) are
// compared with what the server lists and what the core holds. Screenshots
// go to $HALVANE_SCREENSHOT_DIR when it is set.
#include "pane_live_fixture.h"

#include "AuthorizationController.h"
#include "NetworkOperationsViewController.h"
#include "TarvoInfoPopover.h"
#include "TarvoTrashButton.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTreeView>

#include <filesystem>
#include <utility>

using panelive::done;
using panelive::Pane;
using panelive::Screen;
using panelive::trashHolds;
using tarvolive::key;
using tarvolive::node;
using tarvolive::pumpUntil;
using tarvolive::settle;
using tarvolive::writeLocal;

namespace {

// "/Photos" empty; "/Documents" holding the folder "Projects" with
// "report.pdf" and "notes.txt"; and the folders moreFolders.
void storeVaults(TarvoLib &lib, const std::vector<std::string> &moreFolders)
{
    tarvo_FileInfo info;
    for (const std::string folder : {"/Photos", "/Documents", "/Documents/Projects"})
        ASSERT_EQ(lib.libtarvo_mkdir(folder), 0) << folder;
    for (const auto &folder : moreFolders)
        ASSERT_EQ(lib.libtarvo_mkdir(folder), 0) << folder;
    const std::string report(24000, 'r');
    ASSERT_EQ(lib.libtarvo_createfile("/Documents/Projects/report.pdf", TarvoData(report.begin(), report.end()), &info),
              0);
    const std::string notes = "november";
    ASSERT_EQ(lib.libtarvo_createfile("/Documents/Projects/notes.txt", TarvoData(notes.begin(), notes.end()), &info),
              0);
}

// Runs body signed in over those vaults, on the test program's own display.
void onVaults(const panelive::SessionBody &body, const std::vector<std::string> &moreFolders = {})
{
    panelive::runSignedIn(
        "tarvo_storage_pane_live_tests", [&](TarvoLib &lib) { storeVaults(lib, moreFolders); }, body);
}

}  // namespace

// A file uploaded with the row's "Upload from Mac ..." and one dropped on
// the same folder's row: both go up with their bytes, and the pane shows
// the server's listing with the two beside what was there.
TEST(TarvoStoragePaneLive, AMenuUploadAndADroppedUploadBothShowInThePane)
{
    onVaults([](Screen &screen, tarvolive::LiveRig &rig, const std::string &home) {
        const std::string desk = home + "/desk";
        std::filesystem::create_directories(desk);
        writeLocal(desk + "/by-menu.txt", "chosen in the panel");
        writeLocal(desk + "/by-drop.txt", "dropped on the row");
        const std::string projects = "/Documents/Projects";
        Pane p("/Documents");
        ASSERT_NO_FATAL_FAILURE(p.expand(projects));

        ASSERT_NO_FATAL_FAILURE(p.menuCommand({projects}, "Upload from Mac ..."));
        ASSERT_TRUE(tarvolive::answerPanel(desk, {QStringLiteral("by-menu.txt")})) << "no open panel to answer";
        p.finish([&] { return bool(node(projects + "/by-menu.txt")); });
        ASSERT_NO_FATAL_FAILURE(p.dropFiles(projects, {desk + "/by-drop.txt"}));
        p.finish([&] { return bool(node(projects + "/by-drop.txt")); });

        EXPECT_EQ(rig.content(projects + "/by-menu.txt"), "chosen in the panel");
        EXPECT_EQ(rig.content(projects + "/by-drop.txt"), "dropped on the row");
        EXPECT_TRUE(std::filesystem::exists(desk + "/by-drop.txt")) << "a plain drop copies";
        p.expectRowsMatchTheServer();
        EXPECT_EQ(p.rowLabels(projects),
                  (std::vector<std::string>{"by-drop.txt", "by-menu.txt", "notes.txt", "report.pdf"}));
        screen.shot("pane-1f-menu-and-dropped-uploads");
    });
}

// Create folder in an empty vault, reached by a double click on the vault:
// the new row shows with its name editor open, and the typed name renames it.
TEST(TarvoStoragePaneLive, AFolderMadeInAnEmptyVaultShowsWithItsNameEditor)
{
    onVaults([](Screen &screen, tarvolive::LiveRig &rig, const std::string &) {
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
    });
}

// Create folder beside a folder: the new row is done (no spinner, its
// size), and the sibling stays.
TEST(TarvoStoragePaneLive, AFolderMadeBesideAnotherKeepsItsSibling)
{
    onVaults([](Screen &screen, tarvolive::LiveRig &rig, const std::string &) {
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
    });
}

// Move to Trash of a file in an open sub-folder; then Put back from the
// trash view, opened with a left click on the trash button, which shows
// the trash's state and goes back with another click.
TEST(TarvoStoragePaneLive, TrashAndPutBackFollowInThePaneAndTheTrashButton)
{
    onVaults([](Screen &screen, tarvolive::LiveRig &rig, const std::string &) {
        Pane p("/Documents");
        TarvoTrashButton *button = p.files->trashButton();
        ASSERT_TRUE(button->isVisible());
        // The sub-folder is read and opened as its Expand command does.
        ASSERT_NO_FATAL_FAILURE(p.expand("/Documents/Projects"));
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
    });
}

// A folder dragged onto the trash button: it leaves the pane, the hidden
// trash folder stays hidden and the sibling stays.
TEST(TarvoStoragePaneLive, AFolderDroppedOnTheTrashButtonLeavesThePane)
{
    onVaults(
        [](Screen &screen, tarvolive::LiveRig &rig, const std::string &) {
            Pane p("/Documents");
            p.expectRowsMatchTheServer();
            const auto folder = node("/Documents/New Folder");
            ASSERT_TRUE(folder);
            p.outline()->selectionModel()->select(p.model()->indexForNode(folder),
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            const std::unique_ptr<QMimeData> dragged = p.outline()->dragDataForSelection();
            ASSERT_TRUE(dragged);
            TarvoTrashButton *button = p.files->trashButton();
            QDragEnterEvent enter(button->rect().center(), Qt::MoveAction | Qt::CopyAction, dragged.get(),
                                  Qt::LeftButton, Qt::NoModifier);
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
        },
        {"/Documents/New Folder"});
}

// An unread folder: no disclosure mark; a double click reads it and shows
// its content on this first visit.
TEST(TarvoStoragePaneLive, AnUnreadFolderShowsItsContentOnTheFirstVisit)
{
    onVaults([](Screen &screen, tarvolive::LiveRig &, const std::string &) {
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
    });
}

// Show Info on a file of an open folder: the popover beside its row lists
// its kind, folder, dates and size, the values in one column.
TEST(TarvoStoragePaneLive, TheInfoPopoverOfAFileListsItsValuesInOneColumn)
{
    onVaults([](Screen &screen, tarvolive::LiveRig &, const std::string &) {
        Pane p("/Documents");
        ASSERT_NO_FATAL_FAILURE(p.expand("/Documents/Projects"));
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
    });
}

// A vault whose trash was never read: the trash button shows the dark bin.
TEST(TarvoStoragePaneLive, AnUnreadTrashShowsTheDarkBin)
{
    onVaults([](Screen &screen, tarvolive::LiveRig &, const std::string &) {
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
    });
}

// Rows clicked one after another, then the arrow keys: the pane's status
// line describes the row just chosen each time.
TEST(TarvoStoragePaneLive, TheStatusLineDescribesTheRowJustChosen)
{
    onVaults([](Screen &screen, tarvolive::LiveRig &, const std::string &) {
        Pane p("/Documents");
        ASSERT_NO_FATAL_FAILURE(p.expand("/Documents/Projects"));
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
    });
}

// An upload of several blocks with the network drawer open, its first
// block held by the server: the status line and the drawer give the same
// number for the transfer as the clock moves it on; then the user cancels
// it in the drawer, and the upload's summary says so.
TEST(TarvoStoragePaneLive, TheFooterAndTheDrawerAgreeAndACancelledUploadSaysSo)
{
    onVaults([](Screen &screen, tarvolive::LiveRig &rig, const std::string &home) {
        Pane p("/Documents");
        p.delegate->openNetworkDrawer();
        p.finish();
        NetworkOperationsViewController &drawer = p.files->parts()->networkDrawer();
        QLabel *status = p.files->parts()->footer().footerTextField();
        const std::string local = home + "/big.bin";
        tarvolive::writeLocal(local, std::string(6 * 1024 * 1024 + 5, 'b'));

        rig.control().pauseAt("owrite");
        TarvoCoreOparations::coreOparation_upload({local}, node("/Documents"), nullptr, false);
        ASSERT_TRUE(pumpUntil([&] { return rig.control().heldCount() > 0; }, 60000)) << "no block was written";
        // The drawer's row of the upload: its bar and its Cancel button.
        auto rowOf = [&]() -> QWidget * {
            QTableWidget *table = drawer.tableView();
            for (int row = 0; table && row < int(drawer.rows().size()); ++row)
                if (drawer.rows()[size_t(row)].path == "/Documents/big.bin")
                    return table->cellWidget(row, 1);
            return nullptr;
        };
        auto barText = [&]() -> QString {
            QWidget *cell = rowOf();
            QProgressBar *bar = cell ? cell->findChild<QProgressBar *>() : nullptr;
            return bar && bar->maximum() > 0 ? bar->text() : QString();
        };
        auto statusNumber = [&]() -> QString {
            const QString text = status->text();
            if (!text.endsWith(QLatin1String("%)")))
                return {};
            const int open = int(text.lastIndexOf(QLatin1Char('(')));
            return text.mid(open + 1, text.size() - open - 2);
        };
        // Two ticks of the clock move the transfer on: both show one number,
        // and the status line names the transfer.
        QString first;
        EXPECT_TRUE(pumpUntil(
            [&] {
                first = barText();
                return !first.isEmpty() && first == statusNumber();
            },
            10000))
            << barText().toStdString() << " / " << status->text().toStdString();
        EXPECT_TRUE(
            pumpUntil([&] { return !barText().isEmpty() && barText() != first && barText() == statusNumber(); }, 10000))
            << barText().toStdString() << " / " << status->text().toStdString();
        EXPECT_TRUE(
            status->text().startsWith(QStringLiteral("Uploading file: %1 ... (").arg(QString::fromStdString(local))))
            << status->text().toStdString();
        screen.shot("transfer-status-and-drawer");

        // Cancelled in the drawer.
        QWidget *cell = rowOf();
        QPushButton *cancel = cell ? cell->findChild<QPushButton *>() : nullptr;
        EXPECT_TRUE(cancel && cancel->text() == "Cancel");
        if (cancel)
            cancel->click();
        rig.control().release();
        ASSERT_TRUE(cancel);
        p.finish([] { return TarvoDispatch::numProcesses() == 0; });
        const std::string last = status->text().toStdString();
        EXPECT_EQ(last.rfind("Uploaded copy of 0 file(s)  (", 0), 0u) << last;
        EXPECT_NE(last.find(" - cancelled: 1 file(s)"), std::string::npos) << last;
        EXPECT_FALSE(rig.storedAt("/Documents/big.bin"));
        screen.shot("upload-cancelled");
    });
}

// The upload panel with a file and a folder chosen together by the user's
// clicks: its button keeps "Upload", the name field names both, the sizes
// and dates of the detail view show whole; the upload takes both.
TEST(TarvoStoragePaneLive, TheUploadPanelTakesAFolderWithFilesAndShowsWholeSizes)
{
    onVaults([](Screen &screen, tarvolive::LiveRig &rig, const std::string &home) {
        const QString local = QString::fromStdString(home + "/to upload");
        QDir().mkpath(local + "/photos");
        tarvolive::writeLocal((local + "/a.txt").toStdString(), "hello");
        tarvolive::writeLocal((local + "/photos/x.jpg").toStdString(), "jpeg");
        {
            QFile sparse(local + "/big.bin");
            ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
            ASSERT_TRUE(sparse.resize(Q_INT64_C(52428800)));  // 50 MiB, with no disk space taken
        }
        Pane p("/Documents");
        p.menuCommand(node("/Documents/Projects"), "Upload from Mac ...");
        QFileDialog *dialog = tarvolive::pumpUntilShown<QFileDialog>();
        ASSERT_TRUE(dialog) << "no upload panel";
        dialog->setDirectory(local);
        dialog->setViewMode(QFileDialog::Detail);
        auto *tree = dialog->findChild<QTreeView *>("treeView");
        auto *names = dialog->findChild<QLineEdit *>("fileNameEdit");
        auto *buttons = dialog->findChild<QDialogButtonBox *>("buttonBox");
        ASSERT_TRUE(tree && names && buttons);
        auto *model = qobject_cast<QFileSystemModel *>(tree->model());
        ASSERT_TRUE(model);
        ASSERT_TRUE(pumpUntil([&] { return model->rowCount(model->index(local)) == 3; }, 10000));
        p.finish();
        auto rowOf = [&](const QString &name) { return model->index(local + "/" + name); };
        QPushButton *upload = buttons->button(QDialogButtonBox::Open);
        ASSERT_TRUE(upload);
        // A click on one, a click with Ctrl on the other, in either order:
        // the plain dialog's button turns to "Open" when the folder comes
        // first, and its name field leaves the folder out either way.
        for (const auto &[first, second] : {std::pair{"photos", "a.txt"}, std::pair{"a.txt", "photos"}}) {
            SCOPED_TRACE(first);
            QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier,
                              tree->visualRect(rowOf(first)).center());
            QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::ControlModifier,
                              tree->visualRect(rowOf(second)).center());
            p.finish();
            EXPECT_EQ(upload->text().toStdString(), "Upload");
            EXPECT_NE(names->text().indexOf("\"a.txt\""), -1) << names->text().toStdString();
            EXPECT_NE(names->text().indexOf("\"photos\""), -1) << names->text().toStdString();
        }
        for (int column : {1, 3}) {
            const QModelIndex cell = rowOf("big.bin").siblingAtColumn(column);
            const QString text = cell.data().toString();
            // The width the cell asks for, its margins included: with less
            // the view elides the text ("50....MiB").
            EXPECT_LE(tree->sizeHintForIndex(cell).width(), tree->header()->sectionSize(column))
                << text.toStdString() << " cut";
            // and in sight, without scrolling sideways
            EXPECT_LE(tree->header()->sectionViewportPosition(column) + tree->header()->sectionSize(column),
                      tree->viewport()->width())
                << text.toStdString() << " out of sight";
        }
        screen.shot("upload-panel");

        upload->click();
        p.finish([] { return done("/Documents/Projects/a.txt") && done("/Documents/Projects/photos/x.jpg"); });
        EXPECT_EQ(rig.content("/Documents/Projects/a.txt"), "hello");
        EXPECT_EQ(rig.content("/Documents/Projects/photos/x.jpg"), "jpeg");
        EXPECT_FALSE(rig.storedAt("/Documents/Projects/big.bin"));
    });
}
