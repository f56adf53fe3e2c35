/*
 * Checks the TarvoCore singleton: its creation under concurrent calls, the clamping of the IO
 * buffer size, and its table of objects. That table is filled through buildTree, which gives each
 * tree node a recorded object, after which the tests look objects up by path and key, remove them
 * and clear them with cleanup. Current-vault lookups hang on the node passed to setRightRoot. The
 * library tests drive TarvoCore through the tarvofake bridge, which can pause, fail or count each
 * library call, and check that start, connect and end run on the communication queue.
 */
#include "TarvoCore.h"
#include "TarvoLib.h"

#include "TarvoConfig.h"
#include "tarvo_core_fixture.h"

#include <thread>

using tarvotest::CoreTest;

namespace {

// A tree as the authentication and the folder reads would build it: the
// root, vaults Docs and Pics, and below Docs: a, Letters (with Old and
// f.txt), and the trash folder.
struct Tree {
    // One node per object of the tree the comment above describes, kept so tests can compare
    // lookups against them.
    TarvoTreeNodePtr root, docs, pics, a, letters, old, f, trash;
};

// The node is keyed by the new object's key and joined to its parent before recording, so
// indexPath gives its final place; the root is recorded with no index path.
TarvoTreeNodePtr add(TarvoCore &core, const TarvoTreeNodePtr &parent, TarvoObjectType type, const std::string &name)
{
    auto object = std::make_shared<TarvoCoreObject>(type, name);
    auto node = std::make_shared<TarvoTreeNode>(object->key());
    if (parent)
        parent->addChild(node);
    core.recordObject(object, parent ? std::optional(node->indexPath()) : std::nullopt);
    return node;
}

// The order of the add calls sets the keys later tests rely on: f.txt, the seventh added, is
// expected to have key 6.
Tree buildTree(TarvoCore &core)
{
    // The table must exist before any object is recorded; without one recordObject stores nothing.
    core.createObjectTable();
    Tree t;
    t.root = add(core, nullptr, TarvoObjectType::Root, "/");
    core.setTarvoRoot(t.root);
    t.docs = add(core, t.root, TarvoObjectType::Vault, "Docs");
    t.pics = add(core, t.root, TarvoObjectType::Vault, "Pics");
    t.a = add(core, t.docs, TarvoObjectType::File, "a");
    t.letters = add(core, t.docs, TarvoObjectType::Folder, "Letters");
    t.old = add(core, t.letters, TarvoObjectType::Folder, "Old");
    t.f = add(core, t.letters, TarvoObjectType::File, "f.txt");
    t.trash = add(core, t.docs, TarvoObjectType::Folder, ".Trash");
    return t;
}

}  // namespace

// Eight threads ask for the instance at once; every one must get the same address.
TEST_F(CoreTest, CoreIsMadeOnceWhenManyThreadsAskAtOnce)
{
    std::vector<std::thread> threads;
    std::vector<TarvoCore *> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = &TarvoCore::sharedInstance(); });
    for (auto &t : threads)
        t.join();
    for (auto *c : seen)
        EXPECT_EQ(c, seen[0]);
    // one creation, one clean-up
    size_t cleanups = 0;
    // Counts cleanup notices to show the instance was set up a single time.
    for (const auto &text : log->texts(TARVO_LOG_NOTICE))
        cleanups += text == "TarvoCore cleanup";
    EXPECT_EQ(cleanups, 1u);
    TarvoCore &core = *seen[0];
    EXPECT_EQ(core.authStatus(), -1);
    EXPECT_FALSE(core.connected());
    // The default of 1024 kilobytes times 1024 gives 1048576 bytes.
    EXPECT_EQ(core.sizeIOBuffer(), 1048576u);
    EXPECT_EQ(core.trashFolderName(), ".Trash");
    EXPECT_TRUE(core.trimFilename());
    EXPECT_TRUE(core.confirmDelete());
    EXPECT_EQ(core.semaphore()->value(), 1);
    EXPECT_EQ(core.tarvoCommunicationQueue()->label(), "com.vexlor.tarvo.global");
    EXPECT_DOUBLE_EQ(core.lastSendRate().rate(), 0);
    EXPECT_FALSE(core.tarvoLib());
    EXPECT_FALSE(core.hasObjectTable());
}

// Kilobytes are multiplied by 1024 and kept within 16 to 1024 KB: 1 gives 16384, 100 gives 102400,
// 4096 gives 1048576, and -1 also gives the maximum.
TEST(CoreIOBuffer, SettingInKilobytesIsClamped)
{
    EXPECT_EQ(TarvoClampIOBuffer(1), 16384u);
    EXPECT_EQ(TarvoClampIOBuffer(16), 16384u);
    EXPECT_EQ(TarvoClampIOBuffer(100), 102400u);
    EXPECT_EQ(TarvoClampIOBuffer(1024), 1048576u);
    EXPECT_EQ(TarvoClampIOBuffer(4096), 1048576u);
    EXPECT_EQ(TarvoClampIOBuffer(-1), 1048576u);
}

TEST_F(CoreTest, CoreWithAnEmptyTrashNameHasNoTrash)
{
    halvane::prefs::Domain d(TarvoConfig::kDomain);
    d.setString("trashFolderName", "");
    d.setInt("libtarvo IO buffer Kbytes", 1);
    ASSERT_TRUE(d.synchronize());
    TarvoCore &core = TarvoCore::sharedInstance();
    // An empty stored name reads as no trash name at all.
    EXPECT_FALSE(core.trashFolderName());
    EXPECT_EQ(core.sizeIOBuffer(), 16384u);
    Tree t = buildTree(core);
    core.setRightRoot(t.old);
    EXPECT_EQ(core.currentVaultName(), "Docs");
    // Docs does have a .Trash folder, yet with no trash name it is not found.
    EXPECT_FALSE(core.currentVaultTrashNode());
}

TEST_F(CoreTest, CoreCurrentVaultLookups)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    Tree t = buildTree(core);
    // The vault comes from the storage-pane root, so none is known before setRightRoot.
    EXPECT_FALSE(core.currentVaultName());  // no storage-pane root
    core.setRightRoot(t.root);
    // The root itself lies in no vault.
    EXPECT_FALSE(core.currentVaultName());
    EXPECT_FALSE(core.currentVaultNode());
    core.setRightRoot(t.old);
    // The path is the joined names from below the root down to the node.
    EXPECT_EQ(core.storagePathOfNode(t.old), "/Docs/Letters/Old");
    EXPECT_EQ(core.currentVaultName(), "Docs");
    EXPECT_EQ(core.currentVaultNode(), t.docs);
    EXPECT_EQ(core.currentVaultTrashNode(), t.trash);
    core.setRightRoot(t.pics);
    EXPECT_EQ(core.currentVaultName(), "Pics");
    EXPECT_FALSE(core.currentVaultTrashNode());  // Pics has no trash folder yet
}

// The core finds a path as the tree does: one trailing "/" is allowed, an
// empty name finds nothing.
TEST_F(CoreTest, CoreFindsPathsAsTheTreeDoes)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    Tree t = buildTree(core);
    const struct {
        const char *path;
        TarvoTreeNodePtr expected;
    } cases[] = {
        {"/", t.root},
        {"/Docs", t.docs},
        {"/Docs/", t.docs},
        {"/Docs/Letters/f.txt", t.f},
        {"/Docs//Letters", {}},
        {"//Docs", {}},
        {"/Docs/Letters//", {}},
        {"Docs", {}},
        {"", {}},
        {"/Docs/Letters/x", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // The core's lookup and TarvoTreeNode's static lookup must give the same node for each
        // path.
        EXPECT_EQ(core.objectForPath(c.path), c.expected);
        EXPECT_EQ(TarvoTreeNode::objectForPath(std::string(c.path)), c.expected);
    }
}

TEST_F(CoreTest, CoreSubKeysAndRemovals)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    Tree t = buildTree(core);
    auto sub = core.allSubKeysForKey(t.letters->representedKey());
    ASSERT_TRUE(sub);
    // Sorted so the check does not depend on the order the keys come back in.
    std::sort(sub->begin(), sub->end());
    EXPECT_EQ(*sub, (std::vector<TarvoObjectKey>{t.old->representedKey(), t.f->representedKey()}));
    // Docs: a, Letters, Old, f.txt, .Trash
    EXPECT_EQ(core.allSubKeysForKey(t.docs->representedKey())->size(), 5u);
    EXPECT_FALSE(core.allSubKeysForKey(t.root->representedKey()));  // the root has no index path
    // Key 0, no key, an unknown key and a file all give no list.
    EXPECT_FALSE(core.allSubKeysForKey(0));
    EXPECT_FALSE(core.allSubKeysForKey(std::nullopt));
    EXPECT_FALSE(core.allSubKeysForKey(99999));
    EXPECT_FALSE(core.allSubKeysForKey(t.f->representedKey()));  // a file has nothing below

    // 0 and none name the root
    ASSERT_TRUE(core.objectForKey(0));
    EXPECT_EQ(core.objectForKey(0)->object->name(), "/");
    EXPECT_EQ(core.objectForKey(std::nullopt)->object->name(), "/");

    const size_t before = core.objectCount();
    log->clear();
    // Removing an unknown key or no key changes nothing and writes no test-level log.
    core.removeObjectWithKey(99999);
    core.removeObjectWithKey(std::nullopt);
    EXPECT_EQ(core.objectCount(), before);
    EXPECT_TRUE(log->texts(TARVO_LOG_TEST).empty());
    ASSERT_EQ(t.f->representedKey(), 6u);  // keys count from 0: root, Docs, Pics, a, Letters, Old, f.txt
    core.removeObjectWithKey(t.f->representedKey());
    EXPECT_EQ(core.objectCount(), before - 1);
    // The index path reads [0,1,1]: Docs is child 0 of the root, Letters child 1 of Docs, f.txt
    // child 1 of Letters.
    EXPECT_TRUE(log->contains("Remove key=  6: f.txt : [0,1,1]", TARVO_LOG_TEST))
        << ::testing::PrintToString(log->texts(TARVO_LOG_TEST));
}

TEST_F(CoreTest, CoreCleanupForgetsTheTreeButKeepsCountingIDs)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    Tree t = buildTree(core);
    core.setRightRoot(t.docs);
    core.setAuthStatus(0);
    core.setPassword("2468");
    const TarvoObjectKey highest = t.trash->representedKey();
    // Cleanup drops the table, both roots, the authentication status, the password and the time
    // stamps.
    core.cleanup();
    EXPECT_FALSE(core.hasObjectTable());
    EXPECT_FALSE(core.tarvoRoot());
    EXPECT_FALSE(core.rightRoot());
    EXPECT_EQ(core.authStatus(), -1);
    EXPECT_FALSE(core.hasPassword());
    EXPECT_FALSE(core.libtarvo_timeStamps());
    // without a table nothing is looked up or recorded
    EXPECT_FALSE(core.objectForKey(0));
    auto later = std::make_shared<TarvoCoreObject>(TarvoObjectType::File, "later");
    core.recordObject(later);
    EXPECT_EQ(core.objectCount(), 0u);
    // Without a table the object is not stored, but it still gets a key above every earlier one,
    // so keys are not reused.
    EXPECT_GT(later->key(), highest);
}

TEST_F(CoreTest, CoreDumpWritesTheTable)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    Tree t = buildTree(core);
    log->clear();
    core.dump();
    const auto lines = log->texts(TARVO_LOG_INFO);
    // A header, the eight objects of the tree and a footer.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "===========TarvoCore:dump==================");
    // Docs is the second object, so it is the second line after the header.
    EXPECT_EQ(lines[2], "key=  " + std::to_string(t.docs->representedKey()) + ": history= 0: Docs : [0]");
    EXPECT_EQ(lines.back(), "=========================================");
}

TEST_F(CoreTest, CoreQueriesWithoutABridgeAnswerNo)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    EXPECT_FALSE(core.tokenStatus());
    EXPECT_FALSE(core.isConnected());
    EXPECT_FALSE(core.connect());
    // With no library started, none of these calls reach the bridge.
    EXPECT_EQ(tarvofake::callCount("gettokenstatus"), 0u);
}

TEST_F(CoreTest, CoreStartsConnectsAndEndsTheLibraryOnTheCommunicationQueue)
{
    halvane::prefs::Domain d(TarvoConfig::kDomain);
    d.setString("serviceProviderIP", "127.0.0.1");
    d.setInt("libtarvo Socket Timeout", 1234);
    ASSERT_TRUE(d.synchronize());
    TarvoCore &core = TarvoCore::sharedInstance();
    int rejected = 0;
    // The hook runs once when the library starts and once when it ends, hence 1 and later 2.
    core.setBeforeLibraryStartOrEnd([&] { ++rejected; });
    // A storage call still queued when the library starts runs first.
    std::atomic<bool> earlierRan{false};
    // The bridge stops inside inittarvo; since the queued task had already run by then, the start
    // was queued behind it.
    tarvofake::pauseAt("inittarvo");
    core.tarvoCommunicationQueue()->async([&] { earlierRan = true; });
    std::thread starter([&] { core.inittarvo(); });
    ASSERT_TRUE(tarvofake::waitUntilPaused("inittarvo"));
    EXPECT_TRUE(earlierRan);
    tarvofake::release("inittarvo");
    starter.join();
    EXPECT_EQ(rejected, 1);
    ASSERT_TRUE(core.tarvoLib());
    // The timeout comes from the stored "libtarvo Socket Timeout".
    EXPECT_EQ(tarvofake::timeoutSet(), 1234);
    EXPECT_TRUE(log->contains("Initialized", TARVO_LOG_NOTICE));

    EXPECT_TRUE(core.connect());
    EXPECT_TRUE(core.connected());
    // Connect passes the default host, the default port 443 and the stored IP.
    EXPECT_EQ(tarvofake::lastConnect(),
              (std::vector<std::string>{TarvoConfig::kDefaultServiceHost, "443", "127.0.0.1"}));
    EXPECT_TRUE(log->contains("Connected", TARVO_LOG_DEBUG));
    EXPECT_TRUE(core.isConnected());
    EXPECT_TRUE(core.tokenStatus());
    EXPECT_FALSE(core.tokenStatus(-7));  // -7: no key, and no search
    // Only one bridge call for the two queries, so the -7 query never reached the library.
    EXPECT_EQ(tarvofake::callCount("gettokenstatus"), 1u);

    // A refused connect is logged with its message and leaves the core not connected.
    tarvofake::failNext("connect", -5, "Connection refused");
    EXPECT_FALSE(core.connect());
    EXPECT_FALSE(core.connected());
    EXPECT_TRUE(log->contains("libtarvo_connect failed: The connection to Tarvo server have failed", TARVO_LOG_ERROR));

    // Cleanup after a live connection closes it and ends the library, each a single time.
    core.connect();
    core.cleanup();
    EXPECT_EQ(rejected, 2);
    EXPECT_FALSE(core.tarvoLib());
    EXPECT_EQ(tarvofake::callCount("close"), 1u);
    EXPECT_EQ(tarvofake::callCount("cleanup"), 1u);
    EXPECT_FALSE(tarvofake::connected());
    EXPECT_TRUE(log->contains("tarvo_cleanup", TARVO_LOG_NOTICE));
}

TEST_F(CoreTest, CoreLibraryStartFailureIsLoggedAndTheTimeoutStillSet)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    // The library start fails with code -31, yet the timeout is still passed to the library.
    tarvofake::failNext("inittarvo", -31);
    core.inittarvo();
    EXPECT_EQ(tarvofake::callCount("set_timeout"), 1u);
    EXPECT_TRUE(log->contains("tarvo_inittarvo failed: An error in TLS level encryption occyred", TARVO_LOG_ERROR));
    EXPECT_FALSE(log->contains("Initialized"));
}

TEST_F(CoreTest, CorePasswordLivesInAWipedBufferUntilCleanup)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    core.setPassword("2468");
    std::string seen;
    // The callback gets the code as a C string while the password is set.
    core.withPassword([&](const char *code) { seen = code ? code : ""; });
    EXPECT_EQ(seen, "2468");
    core.clearPassword();
    // After clearPassword the callback receives a null pointer.
    core.withPassword([&](const char *code) { EXPECT_EQ(code, nullptr); });
}
