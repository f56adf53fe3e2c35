/*
 * Tests the guikit panels and services one by one on the shared offscreen application: a docked
 * drawer and its delegate calls, popover placement against a screen area and its close report, the
 * open panel's filtering and its file dialog, the pasteboard, file type icons, and the attention
 * sink. Panel tests drive the real dialog widgets, found by object name, and pump the event loop
 * so that selection and accept effects arrive before the checks.
 */
#include "gui_app.h"
#include "platform/guikit/attention.h"
#include "platform/guikit/drawer.h"
#include "platform/guikit/file_icons.h"
#include "platform/guikit/open_panel.h"
#include "platform/guikit/pasteboard.h"
#include "platform/guikit/popover.h"

#include <QDir>
#include <QFile>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QTreeView>
#include <QPushButton>
#include <QLabel>
#include <QMainWindow>
#include <QMimeData>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace halvane::gui;

namespace {
// Logs each delegate call by name so the test can compare the exact sequence, and closes the
// drawer from the resize hook when the new width falls below minimum.
struct RecordingDelegate : DrawerDelegate {
    std::vector<std::string> calls;
    double minimum = 50;
    void drawerWillOpen(Drawer *) override { calls.push_back("willOpen"); }
    void drawerDidClose(Drawer *) override { calls.push_back("didClose"); }
    QSizeF drawerWillResizeContents_toSize(Drawer *drawer, QSizeF size) override
    {
        calls.push_back("resize");
        if (size.width() < minimum)
            drawer->close();
        return size;
    }
};
}  // namespace

TEST(GuiKitDrawer, OpensClosesOnceAndADelegateMayCloseItBelowItsMinimum)
{
    testApp();
    QMainWindow window;
    window.setCentralWidget(new QLabel("files"));
    window.resize(800, 500);
    window.show();
    Drawer drawer(&window, Drawer::Edge::Right, new QLabel("tree"));
    RecordingDelegate delegate;
    drawer.setDelegate(&delegate);
    drawer.setContentSize({230, 0});
    EXPECT_FALSE(drawer.isOpen());
    EXPECT_FALSE(drawer.isVisible());

    // The second open changes nothing, so the calls list later holds a single willOpen.
    drawer.open();
    drawer.open();
    EXPECT_TRUE(drawer.isOpen());
    EXPECT_TRUE(drawer.isVisible());
    EXPECT_EQ(window.dockWidgetArea(&drawer), Qt::RightDockWidgetArea);

    // 120 is not below the delegate's 50, so the drawer stays open and keeps the new width.
    drawer.userResized({120, 0});
    EXPECT_TRUE(drawer.isOpen());
    EXPECT_DOUBLE_EQ(drawer.contentSize().width(), 120);

    // 30 is below 50, so the delegate closes the drawer from inside the resize call, giving
    // didClose after the second resize.
    drawer.userResized({30, 0});
    EXPECT_FALSE(drawer.isOpen());
    EXPECT_FALSE(drawer.isVisible());
    // Closing a drawer that is already closed adds no second didClose.
    drawer.close();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"willOpen", "resize", "resize", "didClose"}));
    EXPECT_DOUBLE_EQ(drawer.contentSize().width(), 120) << "the size at close stays for the next opening";
}

TEST(GuiKitPopover, SitsBesideTheRectangleOnTheAskedEdgeAndReportsItsCloseOnce)
{
    testApp();
    const QRect row(100, 200, 300, 20);  // centre y 209 (QRect's centre rounds down)
    // For MinX, x = 100 - 80 = 20 and y = 209 - 40 / 2 = 189; for MaxX below, x = right edge 399 +
    // 1 = 400. With no screen given, there is no flipping or clamping.
    EXPECT_EQ(Popover::placement(row, {80, 40}, Popover::Edge::MinX), QPoint(20, 189));
    EXPECT_EQ(Popover::placement(row, {80, 40}, Popover::Edge::MaxX), QPoint(400, 189));

    // On a screen: the asked edge while there is room, the other edge when
    // not, and never past the screen's area.
    struct Case {
        const char *what;
        QRect row;
        QSize size;
        Popover::Edge edge;
        QPoint at;
    };
    const QRect screen(0, 0, 1440, 900);
    // Traced: the third row spans x 900 to 1439, so the right side would start at 1440 and run
    // past the area, while the left side starts at 900 - 381 = 519. The fifth row leaves room on
    // neither side and both margins are 0, so the right is kept and x 1440 is clamped to 1440 -
    // 381 = 1059. Near the bottom, y = 889 - 100 = 789 is clamped to 900 - 200 = 700. When taller
    // than the screen, the clamp to 900 - 1000 = -100 loses to the top, 0.
    const Case cases[] = {
        {"room on the right", {100, 200, 300, 20}, {80, 40}, Popover::Edge::MaxX, {400, 189}},
        {"room on the left", {100, 200, 300, 20}, {80, 40}, Popover::Edge::MinX, {20, 189}},
        // the window's right part reaches x=1439: no room right of it
        {"right edge full: flips left", {900, 300, 540, 20}, {381, 200}, Popover::Edge::MaxX, {519, 209}},
        {"left edge full: flips right", {10, 300, 300, 20}, {381, 200}, Popover::Edge::MinX, {310, 209}},
        // a row as wide as the screen: inside the screen on the wider side
        {"no room on either side", {0, 300, 1440, 20}, {381, 200}, Popover::Edge::MaxX, {1059, 209}},
        {"near the top", {100, 0, 300, 20}, {80, 200}, Popover::Edge::MaxX, {400, 0}},
        {"near the bottom", {100, 880, 300, 20}, {80, 200}, Popover::Edge::MaxX, {400, 700}},
        {"taller than the screen", {100, 400, 300, 20}, {80, 1000}, Popover::Edge::MinX, {20, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QPoint at = Popover::placement(c.row, c.size, c.edge, screen);
        EXPECT_EQ(at, c.at);
        // A popover taller than the area cannot fit inside it, so only its position is checked.
        if (c.size.height() <= screen.height()) {
            EXPECT_TRUE(screen.contains(QRect(at, c.size))) << at.x() << "," << at.y();
        }
    }
    // A screen whose area does not start at 0 (a panel on the left and top).
    EXPECT_EQ(Popover::placement({40, 30, 200, 20}, {80, 40}, Popover::Edge::MinX, QRect(48, 24, 1392, 876)),
              QPoint(240, 24));

    int closed = 0;
    Popover popover(new QLabel("Image file"));
    popover.setDidClose([&] { ++closed; });
    // hideEvent reports a close only after showRelativeToRect has shown the popover, so this hide
    // counts nothing.
    popover.hide();
    EXPECT_EQ(closed, 0) << "a popover never shown does not report a close";
    // With no view, the rectangle is taken as global and the primary screen's area bounds it.
    popover.showRelativeToRect(row, nullptr, Popover::Edge::MaxX);
    EXPECT_TRUE(popover.isVisible());
    popover.hide();
    // The second hide of an already hidden popover reports nothing more.
    popover.hide();
    EXPECT_EQ(closed, 1);
}

TEST(GuiKitOpenPanel, KeepsOnlyWhatTheOptionsAllow)
{
    testApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("a.txt");
    const QString folder = dir.filePath("sub");
    QFile(file).open(QIODevice::WriteOnly);
    QDir().mkpath(folder);
    const QString missing = dir.filePath("gone");

    struct Case {
        bool files, folders, multiple;
        QStringList expected;
    };
    // The inputs are the file, a path that does not exist and the folder, in that order. The
    // missing path is never kept, and without multiple selection only the first kept path remains,
    // which is why the last case gives just the file.
    const std::vector<Case> cases = {
        {true, true, true, {file, folder}},  // upload: files and folders, several
        {false, true, false, {folder}},      // download: one folder
        {true, false, true, {file}},
        {true, true, false, {file}},  // only the first that fits
    };
    for (const Case &c : cases) {
        OpenPanel::Options options;
        options.canChooseFiles = c.files;
        options.canChooseDirectories = c.folders;
        options.allowsMultipleSelection = c.multiple;
        EXPECT_EQ(OpenPanel::acceptable({file, missing, folder}, options), c.expected)
            << c.files << c.folders << c.multiple;
    }

    OpenPanel::Options download;
    download.canChooseFiles = false;
    download.canChooseDirectories = true;
    download.canCreateDirectories = true;
    download.prompt = "Download";
    // makeDialog returns a parentless dialog owned here; allowing folder creation leaves it
    // writable, and the prompt becomes the accept label.
    std::unique_ptr<QFileDialog> dialog(OpenPanel(download).makeDialog(nullptr));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_FALSE(dialog->testOption(QFileDialog::ReadOnly));
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Download");
}

TEST(GuiKitOpenPanel, AFileAndAFolderAreChosenTogetherAndTheFolderIsNotEntered)
{
    testApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("a.txt");
    const QString folder = dir.filePath("sub");
    QFile(file).open(QIODevice::WriteOnly);
    QDir().mkpath(folder);
    QFile(folder + "/inside.txt").open(QIODevice::WriteOnly);

    OpenPanel::Options upload;
    upload.canChooseFiles = true;
    upload.canChooseDirectories = true;
    upload.allowsMultipleSelection = true;
    upload.directory = dir.path();
    OpenPanel panel(upload);
    int answers = 0;
    bool ok = false;
    QStringList chosen;
    panel.beginSheetModalForWindow(nullptr, [&](bool accepted, const QStringList &paths) {
        ++answers;
        ok = accepted;
        chosen = paths;
    });
    QFileDialog *dialog = panel.dialog();
    ASSERT_NE(dialog, nullptr);
    auto *view = dialog->findChild<QListView *>("listView");
    ASSERT_NE(view, nullptr);
    auto *model = qobject_cast<QFileSystemModel *>(view->model());
    ASSERT_NE(model, nullptr);
    // Selecting rows in the list view stands in for the user's clicks; both rows are selected
    // before Open, so the folder must come back rather than be entered.
    for (const QString &path : {file, folder}) {
        const QModelIndex index = model->index(path);
        ASSERT_TRUE(index.isValid()) << path.toStdString();
        view->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    auto *buttons = dialog->findChild<QDialogButtonBox *>("buttonBox");
    ASSERT_NE(buttons, nullptr);
    QPushButton *open = buttons->button(QDialogButtonBox::Open);
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(open->isEnabled());
    open->click();
    // Lets the accept take effect before the callback's results are read; the callback must run
    // exactly once.
    QCoreApplication::processEvents();
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(ok);
    // Sorted because the order of the returned paths is not checked.
    chosen.sort();
    EXPECT_EQ(chosen, (QStringList{file, folder}));
}

// Files and a folder chosen together in the upload panel: its button keeps
// its prompt (the folder is taken, not entered) and the name field names
// every choice; in the detail view the sizes and dates show whole.
TEST(GuiKitOpenPanel, AFolderAmongTheChoicesKeepsThePromptAndIsNamedWithTheFiles)
{
    testApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("a.txt");
    const QString big = dir.filePath("big.bin");
    const QString folder = dir.filePath("sub");
    QFile(file).open(QIODevice::WriteOnly);
    {
        QFile sparse(big);
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        ASSERT_TRUE(sparse.resize(Q_INT64_C(52428800)));  // 50 MiB, with no disk space taken
    }
    QDir().mkpath(folder);

    OpenPanel::Options upload;
    upload.canChooseFiles = true;
    upload.canChooseDirectories = true;
    upload.allowsMultipleSelection = true;
    upload.prompt = "Upload";
    upload.directory = dir.path();
    OpenPanel panel(upload);
    QStringList chosen;
    panel.beginSheetModalForWindow(nullptr, [&](bool, const QStringList &paths) { chosen = paths; });
    QFileDialog *dialog = panel.dialog();
    ASSERT_NE(dialog, nullptr);
    dialog->setViewMode(QFileDialog::Detail);
    auto *list = dialog->findChild<QListView *>("listView");
    auto *tree = dialog->findChild<QTreeView *>("treeView");
    auto *names = dialog->findChild<QLineEdit *>("fileNameEdit");
    auto *buttons = dialog->findChild<QDialogButtonBox *>("buttonBox");
    ASSERT_TRUE(list && tree && names && buttons);
    auto *model = qobject_cast<QFileSystemModel *>(list->model());
    ASSERT_NE(model, nullptr);
    // The folder's entries arrive from the model's own thread.
    QElapsedTimer waited;
    waited.start();
    // Polls in 20 ms slices, for up to ten seconds, until all three entries (the file, big.bin and
    // sub) are listed.
    while (model->rowCount(model->index(dir.path())) < 3 && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(model->rowCount(model->index(dir.path())), 3);
    QPushButton *accept = buttons->button(QDialogButtonBox::Open);
    ASSERT_NE(accept, nullptr);
    // The choices are made in the view, as by the user's clicks there.
    QApplication::setActiveWindow(dialog);
    tree->setFocus(Qt::MouseFocusReason);
    QCoreApplication::processEvents();
    // The name field must not hold focus while the selections below are made.
    ASSERT_FALSE(names->hasFocus());

    struct Case {
        QStringList select;
        QString field;
    };
    // A single choice is named bare; several are each quoted and joined by a space, in the order
    // they were selected.
    const Case cases[] = {
        {{folder}, "sub"},
        {{file, folder}, "\"a.txt\" \"sub\""},
        {{folder, file, big}, "\"sub\" \"a.txt\" \"big.bin\""},
        {{file}, "a.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field.toStdString());
        // Each case starts from an empty selection so that earlier choices do not carry over.
        list->selectionModel()->clearSelection();
        for (const QString &path : c.select)
            list->selectionModel()->select(model->index(path), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCoreApplication::processEvents();
        EXPECT_EQ(accept->text().toStdString(), "Upload");
        EXPECT_TRUE(accept->isEnabled());
        EXPECT_EQ(names->text().toStdString(), c.field.toStdString());
    }

    // Every size and date of the detail view fits its column.
    dialog->resize(900, 500);
    QCoreApplication::processEvents();
    const QModelIndex root = tree->rootIndex();
    ASSERT_EQ(tree->model()->rowCount(root), 3);
    for (int row = 0; row < tree->model()->rowCount(root); ++row) {
        // Columns 1 and 3 of the detail view hold the size and the date.
        for (int column : {1, 3}) {
            const QModelIndex cell = tree->model()->index(row, column, root);
            // The width the cell asks for, its margins included: with less
            // the view elides the text ("50....MiB").
            EXPECT_LE(tree->sizeHintForIndex(cell).width(), tree->header()->sectionSize(column))
                << cell.data().toString().toStdString();
        }
    }
    // The sparse file's size column must show 50, whatever unit text surrounds it.
    EXPECT_NE(tree->model()->index(model->index(big).row(), 1, root).data().toString().indexOf("50"), -1);
    // An image of the panel, with a file and a folder chosen, is saved only when the environment
    // variable names a folder.
    if (const char *shots = ::getenv("HALVANE_SCREENSHOT_DIR")) {
        list->selectionModel()->clearSelection();
        for (const QString &path : {file, folder})
            list->selectionModel()->select(model->index(path), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCoreApplication::processEvents();
        EXPECT_TRUE(dialog->grab().save(QString::fromUtf8(shots) + "/upload-panel-offscreen.png"));
    }

    // The folder comes back with the file, not entered.
    list->selectionModel()->clearSelection();
    for (const QString &path : {file, folder})
        list->selectionModel()->select(model->index(path), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    accept->click();
    QCoreApplication::processEvents();
    chosen.sort();
    EXPECT_EQ(chosen, (QStringList{file, folder}));
}

TEST(GuiKitPasteboard, WritesAndReadsTextFilesAndPrivateData)
{
    testApp();
    Pasteboard &pb = Pasteboard::general();
    pb.clearContents();
    EXPECT_FALSE(pb.string());
    EXPECT_TRUE(pb.filePaths().isEmpty());

    pb.writeString("/Docs/a.txt\n/Docs/b.txt\n");
    // Each write copies what is already there, so the text written just before survives this
    // private write.
    pb.writePrivate("TarvoCustomOutlineViewPboardType", "7,9");
    EXPECT_EQ(pb.string(), QString("/Docs/a.txt\n/Docs/b.txt\n"));
    EXPECT_EQ(pb.privateData("TarvoCustomOutlineViewPboardType"), QByteArray("7,9"));
    // A private name that was never written gives an empty optional, not empty bytes.
    EXPECT_FALSE(pb.privateData("Other"));
    // hasType needs the full MIME type built by privatePasteboardType, not the bare name.
    EXPECT_TRUE(pb.hasType(privatePasteboardType("TarvoCustomOutlineViewPboardType")));

    // clearContents replaces everything, so once the file paths are written, the earlier private
    // data is gone.
    pb.clearContents();
    pb.writeFilePaths({"/tmp/a b.txt", "/tmp/x"});
    EXPECT_EQ(pb.filePaths(), (QStringList{"/tmp/a b.txt", "/tmp/x"}));
    EXPECT_FALSE(pb.privateData("TarvoCustomOutlineViewPboardType")) << "cleared";

    QMimeData remote;
    remote.setUrls({QUrl("https://example.invalid/x"), QUrl::fromLocalFile("/tmp/y")});
    EXPECT_EQ(filePathsFrom(&remote), QStringList{"/tmp/y"}) << "only local files are file paths";
}

TEST(GuiKitFileIcons, TypesByExtensionAndNeverAnEmptyIcon)
{
    testApp();
    // The type comes from the name's extension: the upper-case JPG still matches, and the double
    // suffix .tar.gz gives the compressed tar type.
    const std::vector<std::pair<QString, QString>> types = {
        {"note.txt", "text/plain"},
        {"photo.JPG", "image/jpeg"},
        {"report.pdf", "application/pdf"},
        {"archive.tar.gz", "application/x-compressed-tar"},
    };
    for (const auto &[name, type] : types)
        EXPECT_EQ(mimeTypeForFileName(name), type) << name.toStdString();
    // Even an empty or unknown extension must yield a non-null icon.
    for (const QString ext : {"txt", "pdf", "", "nosuchextension"})
        EXPECT_FALSE(iconForFileType(ext).isNull()) << ext.toStdString();
    EXPECT_FALSE(folderIcon().isNull());
}

namespace {
// Counts beeps and keeps every attention request together with its window and kind.
struct Recorder : AttentionSink {
    int beeps = 0;
    std::vector<std::pair<QWidget *, AttentionKind>> requests;
    void beep() override { ++beeps; }
    void requestUserAttention(QWidget *w, AttentionKind k) override { requests.emplace_back(w, k); }
};
}  // namespace

TEST(GuiKitAttention, GoesToTheInstalledSinkUntilItIsRemoved)
{
    testApp();
    Recorder recorder;
    setAttentionSink(&recorder);
    QWidget window;
    beep();
    beep();
    // With no kind given, the request is recorded as Critical.
    requestUserAttention(&window);
    requestUserAttention(nullptr, AttentionKind::Informational);
    // Removing the sink sends the next beep past the recorder, so its count stays at 2.
    setAttentionSink(nullptr);
    beep();  // the real beep: nothing recorded
    EXPECT_EQ(recorder.beeps, 2);
    ASSERT_EQ(recorder.requests.size(), 2u);
    EXPECT_EQ(recorder.requests[0], std::make_pair(&window, AttentionKind::Critical));
    EXPECT_EQ(recorder.requests[1].second, AttentionKind::Informational);
}
