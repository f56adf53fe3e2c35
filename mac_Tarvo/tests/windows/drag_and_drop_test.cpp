// Drag and drop between the panes: the move-flag table, the drop rules,
// what a drag carries, and what an accepted drop asks of the core.
#include "TarvoCoreOparations.h"
#include "TarvoDragAndDropController.h"
#include "TarvoLocalFolder.h"
#include "operations_recorder.h"
#include "storage_tree_fixture.h"

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QIcon>
#include <QPixmap>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>

#include <unistd.h>

namespace {

class DragAndDropTest : public StorageTreeTest {
protected:
    void SetUp() override
    {
        StorageTreeTest::SetUp();
        // Both delays are zeroed so the calls the controller holds back reach the recorder within
        // settle's wait; the last test sets transferDelay itself to catch a transfer that has not
        // begun.
        controller.transferDelay = 0;
        controller.downloadDelay = 0;
    }
    // Runs the event loop until the core was asked for `count` calls.
    bool settle(size_t count)
    {
        // The count is a lower bound, so extra calls don't fail the wait; each test then checks
        // the records by index. A timeout returns false, which callers turn into a failed ASSERT.
        return waitUntil([&] { return ops.records.size() >= count; }, 2000);
    }
    RecordingOperations ops;
    // Declared after ops, so ops already exists when it is passed in here and is destroyed only
    // after the controller.
    TarvoDragAndDropController controller{ops, nullptr};
};

}  // namespace

TEST(DropMoveFlag, FollowsTheSettingsAndTheCopyKey)
{
    // One row per case: the drop kind, whether the copy key is held, the setting's text, and the
    // move flag expected back.
    struct Row {
        TarvoDropKind kind;
        bool copyHeld;
        const char *setting;
        bool move;
    };
    // Reading the rows: between storage objects and for files dropped on the storage, "move"
    // matched in any case ("MoVe", "MOVE") gives a move, any other text a copy, and the copy key
    // flips the result; toward the local pane the setting plays no part and only the key gives
    // true; the file-manager row copies even with the key held and "move" set.
    const std::vector<Row> rows = {
        {TarvoDropKind::StorageToStorage, false, "move", true},
        {TarvoDropKind::StorageToStorage, true, "move", false},
        {TarvoDropKind::StorageToStorage, false, "MoVe", true},
        {TarvoDropKind::StorageToStorage, false, "copy", false},
        {TarvoDropKind::StorageToStorage, true, "anything", true},
        {TarvoDropKind::FilesToStorage, false, "copy", false},
        {TarvoDropKind::FilesToStorage, true, "copy", true},
        {TarvoDropKind::FilesToStorage, false, "MOVE", true},
        {TarvoDropKind::FilesToStorage, true, "move", false},
        {TarvoDropKind::StorageToLocal, false, "move", false},
        {TarvoDropKind::StorageToLocal, true, "", true},
        {TarvoDropKind::StorageToFileManager, true, "move", false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        // Tags a failing expectation with the row's index.
        SCOPED_TRACE(i);
        EXPECT_EQ(TarvoDropMoveFlag(rows[i].kind, rows[i].copyHeld, rows[i].setting), rows[i].move);
    }
}

TEST_F(DragAndDropTest, StorageDropMatrix)
{
    // Set to done, unlike the in-process busy node made next, so that only the busy case is
    // refused for its status.
    b->coreObject()->connectionStatus = TarvoStatusDone;
    const auto busy = add(vault, 2, "busy");
    busy->coreObject()->connectionStatus = TarvoStatusInProcess;
    // A null item means no row is under the drop, which is then judged against paneRoot: with
    // index -1 it is refused as the pane's top row, with index 0 (between rows under it) it is
    // accepted.
    struct Case {
        const char *name;
        TarvoTreeNodePtr item, paneRoot;
        int childIndex;
        bool storageDrag;
        std::vector<TarvoObjectKey> keys;
        Qt::DropAction answer;
    };
    // A drop is refused when none of the keys would change folder ("all already in the target")
    // but accepted once any one of them would; uploads, with no keys, are accepted on a folder and
    // refused on a file row.
    const std::vector<Case> cases = {
        {"file into another folder", a, vault, -1, true, {keyOf(b)}, Qt::MoveAction},
        {"folder onto itself", a, vault, -1, true, {keyOf(a)}, Qt::IgnoreAction},
        {"folder into its own subfolder", inner, vault, -1, true, {keyOf(a)}, Qt::IgnoreAction},
        {"all already in the target", vault, root, -1, true, {keyOf(a), keyOf(b)}, Qt::IgnoreAction},
        {"one of several changes folder", a, vault, -1, true, {keyOf(inner), keyOf(b)}, Qt::MoveAction},
        {"onto a file row", b, vault, -1, true, {keyOf(inner)}, Qt::IgnoreAction},
        {"onto an object in process", busy, vault, -1, true, {keyOf(b)}, Qt::IgnoreAction},
        {"onto the storage root", root, root, 0, true, {keyOf(b)}, Qt::IgnoreAction},
        {"onto the pane's top row", nullptr, a, -1, true, {keyOf(b)}, Qt::IgnoreAction},
        {"between rows under the top row", nullptr, a, 0, true, {keyOf(b)}, Qt::MoveAction},
        {"files to upload into a folder", a, vault, -1, false, {}, Qt::MoveAction},
        {"files onto a file row", b, vault, -1, false, {}, Qt::IgnoreAction},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TarvoValidateStorageDrop(c.item, c.paneRoot, c.childIndex, c.storageDrag, c.keys), c.answer);
    }
    // The local pane takes only storage drags, and only on folders.
    EXPECT_EQ(TarvoValidateLocalDrop(false, true), Qt::MoveAction);
    EXPECT_EQ(TarvoValidateLocalDrop(true, true), Qt::IgnoreAction);
    EXPECT_EQ(TarvoValidateLocalDrop(false, false), Qt::IgnoreAction);
}

TEST(DropTargetPath, NamesThatWouldLeaveTheFolderAreRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string chosen = dir.path().toStdString();
    // A link to "/" placed inside the chosen folder: a target through it would lead out of that
    // folder.
    ASSERT_EQ(::symlink("/", (chosen + "/link").c_str()), 0);
    // The folder is opened as the user wrote it, a trailing "/" included.
    const auto folder = TarvoLocalFolder::open(chosen + "/");
    ASSERT_TRUE(folder);
    const auto plain = TarvoLocalTarget::in(folder, "a.txt");
    ASSERT_TRUE(plain);
    // The trailing "/" of the opened folder is not doubled: chosen + "/" joined with "a.txt" gives
    // chosen + "/a.txt".
    EXPECT_EQ(plain->path(), chosen + "/a.txt");
    // Nothing is at the name yet, and that still yields a target, of kind Missing.
    EXPECT_EQ(plain->kind(), TarvoLocalKind::Missing);
    // A name that only begins with ".." is an ordinary name, unlike ".." itself or "../x" below.
    const auto hidden = TarvoLocalTarget::in(folder, "..hidden");
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->path(), chosen + "/..hidden");
    // A link standing at the name is neither a file nor a folder to write.
    const auto link = TarvoLocalTarget::in(folder, "link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->kind(), TarvoLocalKind::Other);
    EXPECT_EQ(link->openFolder().valid(), false);
    // The three-argument std::string constructor keeps the embedded NUL, which a plain C string
    // would end at, so "a\0b" is tested as three characters.
    for (const std::string &bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                                   std::string("a/b"), std::string("/etc"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(TarvoLocalTarget::in(folder, bad), std::nullopt);
        // child() on an existing target refuses the same names as in().
        EXPECT_EQ(plain->child(bad), std::nullopt);
    }
    // A null folder gives no target instead of failing.
    EXPECT_EQ(TarvoLocalTarget::in(nullptr, "a.txt"), std::nullopt);
}

TEST_F(DragAndDropTest, DragsCarryKeysOrFiles)
{
    QTemporaryDir dir;
    // An empty real file set as b's fileURL below, so the drag has a local copy to offer as a URL.
    const QString copy = dir.filePath("b.txt");
    QFile f(copy);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    b->coreObject()->fileURL = copy.toStdString();

    // Storage objects: the keys, the private format, and the local copy of a downloaded file.
    auto data = controller.mimeDataForNodes({a, b});
    // Building the drag's data also stores the dragged keys in the shared core, in the order they
    // were given.
    EXPECT_EQ(TarvoCore::sharedInstance().draggedNodes(), (std::vector<TarvoObjectKey>{keyOf(a), keyOf(b)}));
    // True here, with keys stored and the private format present; the local drag below, with
    // neither, gives false.
    EXPECT_TRUE(TarvoDragIsLocal(true, TarvoCore::sharedInstance().draggedNodes(), data.get()));
    // Two nodes are dragged, but only one URL is carried: b's local copy.
    ASSERT_EQ(data->urls().size(), 1);
    EXPECT_EQ(data->urls()[0].toLocalFile(), copy);

    // A local drag forgets keys left for a paste.
    auto local = TarvoTreeNode::localNode(TarvoCoreObject::tarvoCoreObjectWithType(3, std::string("x.txt")));
    local->coreObject()->connectionStatus = TarvoStatusLocal;
    local->coreObject()->fileURL = "/tmp/x.txt";
    auto files = controller.mimeDataForNodes({local});
    // The keys stored by the storage drag just above are cleared.
    EXPECT_TRUE(TarvoCore::sharedInstance().draggedNodes().empty());
    EXPECT_FALSE(files->hasFormat(TarvoStorageDragType()));
    EXPECT_FALSE(TarvoDragIsLocal(true, TarvoCore::sharedInstance().draggedNodes(), files.get()));
    ASSERT_EQ(files->urls().size(), 1);

    // The end of any drag forgets the keys and deletes nothing.
    controller.mimeDataForNodes({b});
    // Afterwards no call was recorded and b is still found by its key, so ending a drag neither
    // moves nor deletes.
    controller.dragEnded();
    EXPECT_TRUE(TarvoCore::sharedInstance().draggedNodes().empty());
    EXPECT_TRUE(ops.records.empty());
    EXPECT_NE(TarvoTreeNode::objectForKey(keyOf(b)), nullptr);
}

TEST_F(DragAndDropTest, StorageDropCopiesOrMovesInsideTheStorage)
{
    // With a as the shown root, a drop whose target is a itself is taken as a drop into a's
    // parent, which the second drop relies on.
    TarvoCore::sharedInstance().setRightRoot(a);
    // Only this call supplies b's key; the mime data below carries the private format with empty
    // bytes, and the recorded keys still come out as b's.
    controller.mimeDataForNodes({b});
    auto data = std::make_unique<QMimeData>();
    data->setData(TarvoStorageDragType(), {});
    // The fourth argument is the copy key; not held here, and the record shows a move.
    controller.acceptStorageDrop(inner, true, data.get(), false);
    // The call is awaited through the event loop instead of being checked right after
    // acceptStorageDrop.
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(ops.records[0].what, "copyMove");
    EXPECT_EQ(ops.records[0].keys, std::vector<TarvoObjectKey>{keyOf(b)});
    EXPECT_EQ(ops.records[0].target, inner);
    EXPECT_TRUE(ops.records[0].move);

    // Between the rows under the shown folder: into its parent; copy key held.
    controller.acceptStorageDrop(a, true, data.get(), true);
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(ops.records[1].target, vault);
    EXPECT_FALSE(ops.records[1].move);

    // Without dragged keys nothing starts.
    controller.dragEnded();
    // After dragEnded no keys are stored, so this same drop records nothing; one processEvents
    // pass gives a held-back call the chance to show up.
    controller.acceptStorageDrop(inner, true, data.get(), false);
    QCoreApplication::processEvents();
    EXPECT_EQ(ops.records.size(), 2u);
}

TEST_F(DragAndDropTest, FilesDroppedOnTheStorageUploadAfterTheRead)
{
    QMimeData data;
    // A text/uri-list with CRLF line ends and a percent-encoded space; the upload receives decoded
    // local paths, "%20" becoming a space.
    data.setData("text/uri-list", "file:///tmp/one.txt\r\nfile:///tmp/two%20words.txt\r\n");
    controller.acceptStorageDrop(a, false, &data, false);
    // Two records: the target folder is read first and the upload follows as the second record.
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(ops.records[0].what, "readFolder");
    EXPECT_EQ(ops.records[0].target, a);
    EXPECT_EQ(ops.records[1].what, "upload");
    EXPECT_EQ(ops.records[1].paths, (std::vector<std::string>{"/tmp/one.txt", "/tmp/two words.txt"}));
    // With the upload setting at its default, files are copied.
    EXPECT_FALSE(ops.records[1].move);

    // "Move" with a capital M is taken as a move; the second drop adds records 2 and 3, the upload
    // being index 3.
    ops.settings["defaulUploadAction"] = "Move";
    controller.acceptStorageDrop(a, false, &data, false);
    ASSERT_TRUE(settle(4));
    EXPECT_TRUE(ops.records[3].move);
}

TEST_F(DragAndDropTest, StorageDropOnALocalFolderDownloadsIntoIt)
{
    QTemporaryDir dir;
    // A folder named "a" made beforehand, so a's target already exists, which shows as preExist
    // below.
    ASSERT_TRUE(QDir(dir.path()).mkdir("a"));  // already there
    const auto fresh = add(vault, 2, "fresh");
    // A node named "..", whose name would leave the chosen folder.
    const auto escape = add(vault, 3, "..");
    controller.mimeDataForNodes({a, fresh, b, escape});
    controller.acceptLocalDrop(dir.path().toStdString(), true);
    // Two records: a read of the dragged folders, then the download.
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(ops.records[0].what, "readContent");
    EXPECT_EQ(ops.records[0].depth, -1) << "the folders are read to all depths";
    // Only a and fresh are read; b shows up only in the download, and the ".." node in neither
    // call.
    EXPECT_EQ(ops.records[0].keys, (std::vector<TarvoObjectKey>{keyOf(a), keyOf(fresh)}));
    EXPECT_EQ(ops.records[1].what, "download");
    EXPECT_EQ(ops.records[1].keys, (std::vector<TarvoObjectKey>{keyOf(a), keyOf(fresh), keyOf(b)}));
    EXPECT_TRUE(ops.records[1].move);
    EXPECT_TRUE(a->coreObject()->preExist);
    EXPECT_FALSE(fresh->coreObject()->preExist);
    // The missing folder is created in the chosen folder and marked as not pre-existing.
    EXPECT_TRUE(QFileInfo(dir.filePath("fresh")).isDir());
    EXPECT_FALSE(b->coreObject()->preExist);
    // b's local path is set to its place in the chosen folder.
    EXPECT_EQ(b->coreObject()->fileURL, dir.filePath("b.txt").toStdString());
    // The name that would leave the folder gets no target.
    EXPECT_FALSE(escape->coreObject()->fileURL.has_value());
}

TEST_F(DragAndDropTest, TheDragImageShowsTheRowsAndGrowsWithThem)
{
    const QFont font = QApplication::font();
    // A blank 16×16 pixmap gives a 16-pixel icon, the size the height and width checks below rely
    // on.
    const QIcon icon(QPixmap(16, 16));
    auto rowsOf = [&](int count, const QString &name) {
        std::vector<TarvoDragRow> rows;
        for (int i = 0; i < count; ++i)
            rows.push_back({icon, name + QString::number(i)});
        return rows;
    };
    // An empty row list yields a null pixmap.
    EXPECT_TRUE(TarvoDragPixmap({}, font).isNull()) << "no rows, no image";

    const QPixmap one = TarvoDragPixmap(rowsOf(1, "report"), font);
    ASSERT_FALSE(one.isNull());
    EXPECT_GE(one.height(), 16) << "at least the icon's height";
    // The image must be at least icon plus name wide: with "report0" at 45 px, at least 61 px.
    EXPECT_GT(one.width(), 16 + QFontMetrics(font).horizontalAdvance("report0") - 1) << "icon and name side by side";

    // Each further row adds a line up to the last shown row; past it only
    // one line more says how many are left.
    struct Case {
        int rows;
        int lines;
    };
    // One line's height, taken as the growth from one row to two.
    const int perLine = TarvoDragPixmap(rowsOf(2, "report"), font).height() - one.height();
    ASSERT_GT(perLine, 0);
    // Worked: with a line of h pixels, 3 rows give one.height() + 2h, and both TarvoDragImageRows
    // + 1 and TarvoDragImageRows + 40 give one.height() + TarvoDragImageRows·h, a single extra
    // line however many rows are left.
    for (const Case c : {Case{3, 3}, Case{TarvoDragImageRows, TarvoDragImageRows},
                         Case{TarvoDragImageRows + 1, TarvoDragImageRows + 1},
                         Case{TarvoDragImageRows + 40, TarvoDragImageRows + 1}}) {
        SCOPED_TRACE(c.rows);
        EXPECT_EQ(TarvoDragPixmap(rowsOf(c.rows, "report"), font).height(), one.height() + (c.lines - 1) * perLine);
    }
    // Several rows carry their number in a badge beside the names, and a
    // longer name widens the image (up to a limit).
    EXPECT_GT(TarvoDragPixmap(rowsOf(2, "report"), font).width(), one.width());
    // The "longer name" case is checked against the one-row image; the next check holds a
    // 500-character name to at most 400 px.
    EXPECT_GT(TarvoDragPixmap(rowsOf(1, "a much longer name of a report"), font).width(), one.width());
    EXPECT_LE(TarvoDragPixmap(rowsOf(1, QString(500, 'x')), font).width(), 400);
}

TEST_F(DragAndDropTest, ATransferStillWaitingWhenItsPaneGoesNeverStarts)
{
    auto data = std::make_unique<QMimeData>();
    data->setData(TarvoStorageDragType(), {});
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/photo.jpg"))});
    struct Case {
        const char *name;
        bool storageDrag;
    };
    for (const Case c : {Case{"a copy or move inside the storage", true}, Case{"an upload", false}}) {
        SCOPED_TRACE(c.name);
        ops.records.clear();
        // A separate controller with a 20 ms transfer delay, so its transfer is still waiting when
        // it is destroyed.
        auto gone = std::make_unique<TarvoDragAndDropController>(ops, nullptr);
        gone->transferDelay = 20;
        gone->mimeDataForNodes({b});
        gone->acceptStorageDrop(inner, c.storageDrag, c.storageDrag ? data.get() : &files, false);
        // Destroyed before the 20 ms have passed.
        gone.reset();
        QElapsedTimer timer;
        timer.start();
        // Events run for 100 ms, well past the delay, so a transfer that outlived its controller
        // would have been recorded by now.
        while (timer.elapsed() < 100)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Other calls may appear; only the transfers themselves must be missing.
        for (const auto &call : ops.records)
            EXPECT_TRUE(call.what != "copyMove" && call.what != "upload") << call.what;
    }
    // gone stored b's key in the shared core and no dragEnded ran, so the key is cleared here for
    // the tests that follow.
    TarvoCore::sharedInstance().draggedNodes().clear();
}
