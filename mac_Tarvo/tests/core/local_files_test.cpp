// Local file objects and the local tree over a scratch folder, and the
// searches for local copies of stored files.
#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoFileObject.h"
#include "TarvoMetadataQuery.h"
#include "TarvoNotification.h"
#include "tarvo_core_fixture.h"

#include "halvane/event_pump_wait.h"
#include "platform/dispatch.h"

#include <QCoreApplication>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using halvane::test::pumpUntil;

namespace {

// Creates any missing parent folders, then writes the given number of 'x' bytes, replacing what
// the file held, so a second touch with 3000 leaves a file of exactly 3000 bytes.
void touch(const fs::path &path, size_t bytes = 1)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
}

// Child names in the node's current order, so a test can check both which children exist and how
// the tree sorted them.
std::vector<std::string> childNames(const TarvoFileNode::Ptr &node)
{
    std::vector<std::string> names;
    for (const auto &child : node->childNodes())
        names.push_back(child->fileObject()->name());
    return names;
}

// Each test works in a fresh "home" folder inside the fixture's scratch directory. Showing hidden
// items is turned off both before and after, so a test that turns it on cannot change the listings
// of the next test.
class LocalFilesTest : public tarvotest::CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        folder = fs::path(dir.path()) / "home";
        fs::create_directories(folder);
        TarvoFileObject::setShowHiddenItems(false);
    }
    void TearDown() override
    {
        TarvoFileObject::setShowHiddenItems(false);
        CoreTest::TearDown();
    }
    fs::path folder;
};

}  // namespace

// The name is "New Folder" when free, else "New Folder N" with the lowest unused N: with "New
// Folder" and "New Folder 2" present the answer is "New Folder 1". Only an exact match counts as
// taken, so "new folder" leaves the plain name free.
TEST_F(LocalFilesTest, NewFolderNameTakesTheFirstFreeNumber)
{
    struct Case {
        std::vector<std::string> present;
        std::string want;
    };
    const std::vector<Case> cases{
        {{}, "New Folder"},
        {{"New Folder", "New Folder 1"}, "New Folder 2"},
        {{"New Folder 2"}, "New Folder"},
        {{"new folder"}, "New Folder"},  // exact names only
        {{"New Folder", "New Folder 2"}, "New Folder 1"},
    };
    // The folder is emptied and rebuilt for every case, so names from an earlier case cannot take
    // a number.
    for (const auto &c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto &name : c.present)
            fs::create_directories(folder / name);
        const auto object = TarvoFileObject::objectWithFilePath(folder.string());
        ASSERT_TRUE(object);
        EXPECT_EQ(object->newFolderName(), c.want) << c.present.size() << " present";
    }
    // A file offers no new folder name: the result is empty rather than a name.
    touch(folder / "f.txt");
    EXPECT_FALSE(TarvoFileObject::objectWithFilePath((folder / "f.txt").string())->newFolderName());
}

// Folders come before files, and each group sorts without regard to case ("A", "b", then "B.txt",
// "c.txt"). Names starting with '.' or '$' appear only while hidden items are shown.
TEST_F(LocalFilesTest, ListingPutsFoldersFirstAndHidesDotAndDollarNames)
{
    fs::create_directories(folder / "b");
    fs::create_directories(folder / "A");
    touch(folder / "c.txt");
    touch(folder / "B.txt");
    touch(folder / ".hidden");
    touch(folder / "$dollar");
    fs::create_symlink(folder / "nowhere", folder / "broken");
    fs::create_directory_symlink(folder / "A", folder / "linkToA");

    const auto object = TarvoFileObject::objectWithFilePath(folder.string());
    ASSERT_TRUE(object);
    EXPECT_EQ(object->type, TarvoFileObject::TypeFolder);
    // The listing is read again on every call, so it reflects the hidden-items setting at that
    // moment; an absent list compares as empty.
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto &p : object->allSubnodes().value_or(std::vector<std::string>{}))
            out.push_back(fs::path(p).filename().string());
        return out;
    };
    // A link to a folder lists as a folder; a link to nothing is left out.
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "b", "linkToA", "B.txt", "c.txt"}));
    TarvoFileObject::setShowHiddenItems(true);
    // With hidden items shown, "$dollar" and ".hidden" sort before "B.txt" among the files.
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "b", "linkToA", "$dollar", ".hidden", "B.txt", "c.txt"}));

    // An empty folder and a path that does not exist both give no list at all, not an empty one.
    fs::create_directories(folder / "empty");
    EXPECT_FALSE(TarvoFileObject::objectWithFilePath((folder / "empty").string())->allSubnodes());
    EXPECT_FALSE(TarvoFileObject::objectWithFilePath((folder / "gone").string())->allSubnodes());
}

TEST_F(LocalFilesTest, ObjectsFromPathsAndTheirSizeTexts)
{
    // An empty path yields neither an object nor a node.
    EXPECT_FALSE(TarvoFileObject::objectWithFilePath(""));
    EXPECT_FALSE(TarvoFileNode::nodeWithFilePath(""));
    touch(folder / "small.bin", 100);
    const auto file = TarvoFileObject::objectWithFilePath((folder / "small.bin").string());
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->isFile());
    EXPECT_EQ(file->name(), "small.bin");
    EXPECT_EQ(file->fileSize, 100);
    EXPECT_EQ(file->sizeStr(), TarvoDirInfo::sizeStr_longStyle(100, false));
    EXPECT_TRUE(file->timeModified.has_value());
    file->fileSize = -5;
    EXPECT_EQ(file->sizeStr(), "??");
    file->fileSize.reset();
    EXPECT_EQ(file->sizeStr(), "");
    // A trailing slash is dropped from the stored path, while the root keeps "/" as its name.
    const auto dirObject = TarvoFileObject::objectWithFilePath(folder.string() + "/");
    EXPECT_EQ(dirObject->path(), folder.string());
    EXPECT_EQ(dirObject->sizeStr(), "");
    EXPECT_EQ(TarvoFileObject::objectWithFilePath("/")->name(), "/");
}

// Rechecking the children against the disk adds and removes entries but keeps the nodes of entries
// that stayed.
TEST_F(LocalFilesTest, UpdatingChildrenKeepsNodesAndInsertsInOrder)
{
    for (const char *name : {"b.txt", "m.txt", "z.txt"})
        touch(folder / name);
    fs::create_directories(folder / "D");
    fs::create_directories(folder / "k");
    const auto node = TarvoFileNode::nodeWithFilePath(folder.string());
    node->addAllFileObjectSubnodes();
    ASSERT_EQ(childNames(node), (std::vector<std::string>{"D", "k", "b.txt", "m.txt", "z.txt"}));
    const auto k = node->findNodeWithName("k");
    const auto m = node->findNodeWithName("m.txt");
    // "k" is expanded and filled first, so the checks below can show that its state and its child
    // survive the update of its parent.
    k->expanded = true;
    touch(folder / "k/inside.txt");
    k->addAllFileObjectSubnodes();

    touch(folder / "a.txt");
    fs::remove(folder / "z.txt");
    fs::create_directories(folder / "e");
    fs::create_directories(folder / "Z");
    touch(folder / "n.txt");
    // After the changes the folders "D", "e", "k", "Z" sort case-insensitively ahead of the files,
    // "z.txt" is gone, and "a.txt" and "n.txt" sit in their places.
    node->checkAllFileObjectSubnodes();
    EXPECT_EQ(childNames(node), (std::vector<std::string>{"D", "e", "k", "Z", "a.txt", "b.txt", "m.txt", "n.txt"}));
    // Nodes that stayed are the same objects with their state and children.
    EXPECT_EQ(node->findNodeWithName("k"), k);
    EXPECT_TRUE(k->expanded);
    EXPECT_EQ(childNames(k), std::vector<std::string>{"inside.txt"});
    EXPECT_EQ(node->findNodeWithName("m.txt"), m);
    for (const auto &child : node->childNodes())
        EXPECT_EQ(child->parentNode(), node);

    // An entry that stays shows what the disk holds now: a file written
    // since with its new size and date; one that became a folder as a
    // folder, on a node of its own among the folders.
    const auto before = m->fileObject()->timeModified;
    // The file gets a new size and a fixed modification time far from the present, so its time
    // differs from the one read before even within the same second.
    touch(folder / "m.txt", 3000);
    const utimbuf september2001{1000000000, 1000000000};
    ASSERT_EQ(::utime((folder / "m.txt").c_str(), &september2001), 0);
    // A fresh object read from disk serves as the reference for the size text and time the kept
    // node should now show.
    const auto written = TarvoFileObject::objectWithFilePath((folder / "m.txt").string());
    // Replacing "n.txt" with a folder of the same name moves its node into the folder group,
    // between "k" and "Z".
    fs::remove(folder / "n.txt");
    fs::create_directories(folder / "n.txt");
    node->checkAllFileObjectSubnodes();
    EXPECT_EQ(node->findNodeWithName("m.txt"), m);
    EXPECT_EQ(m->fileObject()->fileSize, std::optional<int64_t>(3000));
    EXPECT_EQ(m->fileObject()->sizeStr(), written->sizeStr());
    EXPECT_EQ(m->fileObject()->timeModified, written->timeModified);
    EXPECT_NE(m->fileObject()->timeModified, before);
    const auto n = node->findNodeWithName("n.txt");
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->fileObject()->isFile());
    EXPECT_EQ(childNames(node), (std::vector<std::string>{"D", "e", "k", "n.txt", "Z", "a.txt", "b.txt", "m.txt"}));

    // Emptied or gone: every child leaves.
    fs::remove_all(folder);
    node->checkAllFileObjectSubnodes();
    EXPECT_TRUE(node->childNodes().empty());
    EXPECT_FALSE(k->parentNode());
}

namespace {

// At most one QCoreApplication is made for the whole run, and an existing one is reused. Its argc
// and argv are static because Qt requires them to stay valid for the application's lifetime.
QCoreApplication &coreApp()
{
    static int argc = 1;
    static char name[] = "tarvo_core_tests";
    static char *argv[] = {name, nullptr};
    static auto *app = QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *app;
}

// Searches for local copies run with HOME pointing at the scratch folder, so they can only find
// the files a test wrote. The metadata reads are replaced with counters, and a folder read
// completes at once. Every key posted under "TarvoopenURLsForKey" is recorded in arrival order.
class LocalCopiesTest : public LocalFilesTest {
protected:
    void SetUp() override
    {
        LocalFilesTest::SetUp();
        coreApp();
        // HOME is saved here and put back in TearDown.
        oldHome = qgetenv("HOME");
        qputenv("HOME", QByteArray::fromStdString(folder.string()));
        TarvoCore &core = TarvoCore::sharedInstance();
        core.removeAllObjects();
        core.createObjectTable();
        root = TarvoTreeNode::tarvoTreeNodeWithType(0, "/");
        core.setTarvoRoot(root);
        // The tree is a root of type 0 named "/" with one child of type 1 named "V", under which
        // each test adds its nodes.
        vault = add(root, 1, "V");
        TarvoMetadataQuery::setReads({[this](const TarvoTreeNodePtr &) { ++fileInfoReads; },
                                      [this](const TarvoTreeNodePtr &, std::function<void()> done) {
                                          ++folderReads;
                                          done();
                                      }});
        TarvoNotification::addObserver(this, "TarvoopenURLsForKey", [this](const halvane::notify::Notification &n) {
            posted.push_back(TarvoNotification::keyForNotification(n));
        });
    }
    // The steps of SetUp are reversed, and the search setting is switched back on because one test
    // turns it off.
    void TearDown() override
    {
        TarvoNotification::removeObserver(this, "TarvoopenURLsForKey");
        TarvoConfig::sharedInstance().setInt_ForKey(1, "enableMetaDataQuery");
        TarvoMetadataQuery::removeAllQueries();
        TarvoCore::sharedInstance().setTarvoRoot(nullptr);
        TarvoCore::sharedInstance().removeAllObjects();
        qputenv("HOME", oldHome);
        LocalFilesTest::TearDown();
    }
    // Marks the new node's core object as done, attaches the node, and refills the index paths
    // from the root so the new node's path is current.
    TarvoTreeNodePtr add(const TarvoTreeNodePtr &parent, uint32_t type, const std::string &name)
    {
        auto node = TarvoTreeNode::tarvoTreeNodeWithType(type, name);
        node->coreObject()->connectionStatus = TarvoStatusDone;
        EXPECT_TRUE(parent->addNode(node));
        root->fillIndexPath();
        return node;
    }
    QByteArray oldHome;
    TarvoTreeNodePtr root, vault;
    int fileInfoReads = 0;
    int folderReads = 0;
    std::vector<std::optional<int64_t>> posted;
};

}  // namespace

// Only names that match exactly count: "its.txt" is not a copy of "it's.txt". The two copies found
// are stored in sorted order, with backup before docs.
TEST_F(LocalCopiesTest, FoundCopiesAreStoredAndAnnouncedWithTheKey)
{
    touch(folder / "docs/it's.txt");
    touch(folder / "backup/it's.txt");
    touch(folder / "docs/its.txt");
    const auto file = add(vault, 3, "it's.txt");
    const auto none = add(vault, 3, "nowhere.txt");
    // A stale result on an object with no local copy must be cleared, and that object is still
    // announced.
    none->coreObject()->metadataURL = std::vector<std::string>{"/stale"};

    TarvoMetadataQuery::startQueryForObject(file, std::string("TarvoopenURLsForKey"));
    TarvoMetadataQuery::startQueryForFile(none->coreObject(), std::string("TarvoopenURLsForKey"));
    EXPECT_EQ(TarvoMetadataQuery::runningCount(), 2u);
    // Only the object search calls the replaced file-information read; the file search does not.
    EXPECT_EQ(fileInfoReads, 1);  // the object search re-reads the file's information
    // Events are pumped until both keys arrive, which come in the order the searches were started.
    ASSERT_TRUE(pumpUntil([&] { return posted.size() == 2; }));
    EXPECT_EQ(file->coreObject()->metadataURL,
              (std::vector<std::string>{(folder / "backup/it's.txt").string(), (folder / "docs/it's.txt").string()}));
    EXPECT_FALSE(none->coreObject()->metadataURL);  // nothing found: none, still announced
    EXPECT_EQ(posted[0], int64_t(file->coreObject()->key()));
    EXPECT_EQ(posted[1], int64_t(none->coreObject()->key()));
    EXPECT_EQ(TarvoMetadataQuery::runningCount(), 0u);
}

// A search whose object is removed before it finishes posts nothing. Pending main-queue work is
// run first, so a late post would still be caught.
TEST_F(LocalCopiesTest, RemovedObjectsGetNothingAndTheSettingStopsSearches)
{
    touch(folder / "x.txt");
    const auto file = add(vault, 3, "x.txt");
    TarvoMetadataQuery::startQueryForFileCoreObject(file->coreObject(), std::string("TarvoopenURLsForKey"));
    TarvoCore::sharedInstance().removeObjectWithKey(file->coreObject()->key());
    ASSERT_TRUE(pumpUntil([&] { return TarvoMetadataQuery::runningCount() == 0; }));
    halvane::dispatch::runMainQueuePending();
    EXPECT_TRUE(posted.empty());

    // With the setting at 0, none of these four entry points starts a search, whatever the objects
    // or keys.
    TarvoConfig::sharedInstance().setInt_ForKey(0, "enableMetaDataQuery");
    const auto other = add(vault, 3, "x.txt");
    const auto sub = add(vault, 2, "sub");
    add(sub, 3, "x.txt");
    TarvoMetadataQuery::startQueryForObject(other);
    TarvoMetadataQuery::startQueryForObjects({other, sub});
    TarvoMetadataQuery::startQueryForFolder(sub, std::nullopt);
    TarvoMetadataQuery::startQueryForFile(other->coreObject(), std::nullopt);
    EXPECT_EQ(TarvoMetadataQuery::runningCount(), 0u);
    // The internal entry points ignore the setting.
    TarvoMetadataQuery::startQueryForObjectInternal(sub, std::string("TarvoopenURLsForKey"));
    // The internal folder entry reads the folder once and then runs a single search, which posts
    // one key.
    EXPECT_EQ(folderReads, 1);
    EXPECT_EQ(TarvoMetadataQuery::runningCount(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return posted.size() == 1; }));
}

// An empty list and the root, as a folder or as an object, start no search and read no folder.
TEST_F(LocalCopiesTest, RootAndEmptyListsStartNothing)
{
    TarvoMetadataQuery::startQueryForObjects({});
    TarvoMetadataQuery::startQueryForFolder(root, std::nullopt);
    TarvoMetadataQuery::startQueryForObject(root);
    EXPECT_EQ(TarvoMetadataQuery::runningCount(), 0u);
    EXPECT_EQ(folderReads, 0);
}
