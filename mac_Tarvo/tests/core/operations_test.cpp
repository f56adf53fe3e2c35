// Authentication, the storage root, folder reads with the merge, and
// deletes, run through the process runner against the in-memory storage.
#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoCoreOparationsInternal.h"
#include "TarvoDispatch.h"
#include "TarvoLib.h"
#include "tarvo_ops_fixture.h"

#include "platform/prefs.h"

#include <gtest/gtest.h>

namespace dispatch = halvane::dispatch;
using namespace std::chrono_literals;

namespace {

using Ops = TarvoCoreOparations;

using tarvotest::settle;

// Adds, on top of the signed-in base, a record of the key of every TarvoexpandItem notification,
// with -1 when the key is missing. Tests use it to check which folders were opened and in what
// order.
class OperationsTest : public tarvotest::SignedInTest {
protected:
    void SetUp() override
    {
        SignedInTest::SetUp();
        halvane::notify::Center::defaultCenter().addObserver(this, TarvoexpandItem, nullptr, [this](const auto &n) {
            expanded.push_back(n.template value<int64_t>("key").value_or(-1));
        });
    }
    // Returns the child names in the tree's own order. A path with no node gives an empty list
    // rather than failing.
    std::vector<std::string> childNames(const std::string &path)
    {
        std::vector<std::string> out;
        if (auto n = node(path))
            for (const auto &c : n->childNodes())
                out.push_back(c->coreObject()->name());
        return out;
    }
    std::vector<int64_t> expanded;
};

}  // namespace

// Both vaults are read at sign-in. /Docs lacks a trash folder and gets one, so exactly one mkdir
// runs. The read counts include that folder: 3 for /Docs (Letters, a.txt, .Trash) and 1 for /Pics.
// Subfolders stay unread.
TEST_F(OperationsTest, SignInReadsTwoVaultsAndEnsuresTheirTrashFolders)
{
    tarvofake::addFolder("/Docs");
    tarvofake::addFolder("/Docs/Letters");
    tarvofake::addFile("/Docs/a.txt", "hello", 1700000000, 1700000100);
    tarvofake::addFolder("/Pics");
    tarvofake::addFolder("/Pics/.Trash");
    signIn();

    EXPECT_EQ(childNames("/"), (std::vector<std::string>{"Docs", "Pics"}));
    EXPECT_EQ(childNames("/Docs"), (std::vector<std::string>{"Letters", "a.txt", ".Trash"}));
    EXPECT_EQ(childNames("/Pics"), (std::vector<std::string>{".Trash"}));
    EXPECT_TRUE(tarvofake::exists("/Docs/.Trash"));  // made where it was missing
    EXPECT_EQ(tarvofake::callCount("mkdir"), 1u);
    for (const char *vault : {"/Docs", "/Pics"})
        EXPECT_EQ(node(vault)->coreObject()->connectionStatus, TarvoStatusDone) << vault;
    EXPECT_EQ(node("/Docs/Letters")->coreObject()->connectionStatus, TarvoStatusNotRead);
    EXPECT_GT(node("/Docs/a.txt")->coreObject()->sizeEncrypted, 0u);
    EXPECT_TRUE(shown("Read 3 object(s) from vault \"/Docs\""));
    EXPECT_TRUE(shown("Read 1 object(s) from vault \"/Pics\""));
    // Both vaults are expanded, in the order they were read.
    EXPECT_EQ(expanded, (std::vector<int64_t>{*node("/Docs")->key(), *node("/Pics")->key()}));
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
    // Every table entry agrees with its node.
    for (const char *path : {"/Docs", "/Docs/Letters", "/Docs/a.txt", "/Docs/.Trash", "/Pics/.Trash"})
        EXPECT_EQ(node(path)->hashObject()->treeNode(), node(path)) << path;
}

// With three vaults, sign-in lists them without any getdir call and leaves each as an unread
// folder with no children.
TEST_F(OperationsTest, ThreeVaultsAreNotReadAtStart)
{
    for (const char *vault : {"/A", "/B", "/C"})
        tarvofake::addFolder(vault);
    tarvofake::addFile("/A/x", "1");
    signIn();
    EXPECT_EQ(childNames("/"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(tarvofake::callCount("getdir"), 0u);
    EXPECT_TRUE(node("/A")->isBlackFolder());
    EXPECT_TRUE(node("/A")->childNodes().empty());
}

// A wrong code fails and the core keeps no password, so a later auth without a code returns -35,
// the invalid-password code. After the right code, the kept one is reused and succeeds.
TEST_F(OperationsTest, FailedAuthenticationForgetsTheCode)
{
    tarvofake::addFolder("/Docs");
    core().inittarvo();
    ASSERT_TRUE(core().connect());
    std::vector<TarvoDirInfo> vaults;
    EXPECT_NE(Ops::coreOparation_auth(std::string("1111"), &vaults), 0);
    EXPECT_FALSE(core().hasPassword());
    EXPECT_EQ(Ops::coreOparation_auth(std::nullopt, nullptr), -35);  // nothing kept to try again with
    EXPECT_EQ(Ops::coreOparation_auth(std::string("2468"), &vaults), 0);
    EXPECT_TRUE(core().hasPassword());
    EXPECT_EQ(Ops::coreOparation_auth(std::nullopt, nullptr), 0);
    // Building the root from an empty vault list fails and logs an internal error.
    EXPECT_FALSE(Ops::coreOparation_createRootFromVaultsArray({}));
    EXPECT_TRUE(log->contains("Internal error: no vaults information"));
}

// Depth -1 reads the whole subtree under /Docs with one getdir per folder, and runs the completion
// once after the group.
TEST_F(OperationsTest, DepthMinusOneReadsEveryLevelOnce)
{
    tarvofake::addFolder("/Docs");
    tarvofake::addFolder("/Docs/A");
    tarvofake::addFolder("/Docs/A/B");
    tarvofake::addFile("/Docs/A/B/deep.txt", "deep");
    tarvofake::addFolder("/Docs/C");
    tarvofake::addFolder("/Pics");
    tarvofake::addFolder("/Other");
    signIn();  // three vaults: nothing read yet
    // getdir calls are counted from here, so the sign-in's calls stay out of the sums.
    const size_t before = tarvofake::callCount("getdir");
    bool performed = false;
    Ops::coreOparation_readContentOfFolder(node("/Docs"), -1, false, false, std::nullopt, std::nullopt,
                                           [&](const TarvoTreeNodePtr &) { performed = true; });
    settle();
    ASSERT_TRUE(node("/Docs/A/B/deep.txt"));
    EXPECT_TRUE(tarvofake::exists("/Docs/.Trash"));               // the read going down left its making alone
    EXPECT_EQ(tarvofake::callCount("getdir") - before, 4u);       // Docs, A, B, C
    EXPECT_TRUE(performed);                                       // once, after the whole group
    EXPECT_TRUE(shown("Read 3 object(s) from vault \"/Docs\""));  // the group's finish text: the top folder's

    // Read folders are passed through, not listed again...
    Ops::coreOparation_readContentOfFolder(node("/Docs"), -1, false, false, std::nullopt);
    settle();
    EXPECT_EQ(tarvofake::callCount("getdir") - before, 4u);
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
    // ...unless a reread is asked for.
    Ops::coreOparation_readContentOfFolder(node("/Docs"), -1, true, false, std::nullopt);
    settle();
    EXPECT_EQ(tarvofake::callCount("getdir") - before, 9u);  // now also the trash folder made on the way
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

// During sign-in's read, an "@u" placeholder in a vault is deleted from storage and from the tree.
// It is logged as a clean up but not shown to the user. An "rn" pending name stays, and its code
// is decoded onto the object.
TEST_F(OperationsTest, ReadRemovesLeftoverPlaceholdersAndKeepsOtherPendingNames)
{
    tarvofake::addFolder("/Docs");
    const auto upload = TarvoCore::mimicOperation(TarvoOperationDictionary{
        {"source", "/home/me/r.pdf"}, {"target", "/Docs/r.pdf"}, {"operation", "@u"}, {"id", "42"}});
    const auto rename = TarvoCore::mimicOperation(
        TarvoOperationDictionary{{"source", "/Docs/a.txt"}, {"target", "/Docs/b.txt"}, {"operation", "rn"}});
    ASSERT_TRUE(upload && rename);
    tarvofake::addFile(*upload, "01234567");
    tarvofake::addFile(*rename, "moved");
    tarvofake::addFile("/Docs/keep.txt", "k");
    signIn();
    EXPECT_FALSE(tarvofake::exists(*upload));
    EXPECT_FALSE(node(*upload));
    EXPECT_TRUE(tarvofake::exists(*rename));
    ASSERT_TRUE(node(*rename));
    EXPECT_EQ(node(*rename)->coreObject()->mimicOP, "rn");
    EXPECT_TRUE(log->containsPart("Clean up 1 items in vault \"/Docs\""));
    EXPECT_FALSE(shown("Deleted file: \"" + *upload + "\""));  // silently
}

// The server loses /Docs/gone and gains new.txt. A reread of /Docs then removes the lost folder
// and its child, keeps stay.txt under the same key, and changes the table by two entries out and
// one in.
TEST_F(OperationsTest, RereadDropsWhatTheServerLostAndKeepsKeysOfTheRest)
{
    tarvofake::addFolder("/Docs");
    tarvofake::addFile("/Docs/stay.txt", "s");
    tarvofake::addFolder("/Docs/gone");
    tarvofake::addFile("/Docs/gone/inner.txt", "i");
    signIn();
    Ops::coreOparation_readContentOfFolder(node("/Docs/gone"), 0, false, false, std::nullopt);
    settle();
    const auto stayKey = *node("/Docs/stay.txt")->key();
    const auto innerKey = *node("/Docs/gone/inner.txt")->key();
    const size_t entries = core().objectCount();

    // Changed on the server behind the application's back.
    TarvoLib *lib = core().tarvoLib();
    // The removal runs through the library on the communication queue, not through the tree, so
    // only the reread can notice it.
    core().tarvoCommunicationQueue()->sync([&] { ASSERT_EQ(lib->libtarvo_rm("/Docs/gone", true), 0); });
    tarvofake::addFile("/Docs/new.txt", "n");
    Ops::coreOparation_readContentOfFolder(node("/Docs"), 0, true, false, std::nullopt);
    settle();
    EXPECT_EQ(childNames("/Docs"), (std::vector<std::string>{"new.txt", "stay.txt", ".Trash"}));
    EXPECT_EQ(*node("/Docs/stay.txt")->key(), stayKey);
    EXPECT_EQ(core().objectForKey(innerKey), nullptr);
    EXPECT_EQ(core().objectCount(), entries - 2 + 1);
}

// TarvoMergeListing refuses names that are empty, "." or "..", or that contain a slash or a NUL
// byte: 6 of the 8 here. "..hidden" only starts with dots and is kept.
TEST_F(OperationsTest, MergeRefusesNamesThatCouldLeaveAFolder)
{
    tarvofake::addFolder("/Docs");
    tarvofake::addFolder("/Pics");
    tarvofake::addFolder("/Other");
    signIn();
    auto docs = node("/Docs");
    std::vector<TarvoDirInfo> listing;
    for (const char *name : {"ok.txt", "", ".", "..", "a/b", "../x"})
        listing.emplace_back(name, 0, 1);
    // The length argument keeps the embedded NUL in the string instead of ending the name at it.
    listing.emplace_back(std::string("nul\0x", 5), 0, 1);
    listing.emplace_back("..hidden", 0, 1);
    const auto merged = TarvoMergeListing(docs, listing);
    EXPECT_EQ(merged.refused, 6u);
    EXPECT_EQ(merged.added, 2u);
    EXPECT_EQ(childNames("/Docs"), (std::vector<std::string>{"ok.txt", "..hidden"}));
}

// When a listing repeats a name, the first entry decides. a.txt keeps its key and takes size 5,
// new.txt is made with size 7, and each repeat logs an addNode error. b.txt, absent from the
// listing, is dropped.
TEST_F(OperationsTest, MergeOfAListingThatNamesAnObjectTwiceKeepsTheFirstEntry)
{
    tarvofake::addFolder("/Docs");
    signIn();
    auto docs = node("/Docs");
    std::vector<TarvoDirInfo> first;
    for (const char *name : {"a.txt", "b.txt"})
        first.emplace_back(name, 0, 1);
    TarvoMergeListing(docs, first);
    const auto keyOfA = *node("/Docs/a.txt")->key();
    // Clearing the log leaves only the second merge's errors to compare.
    log->clear();

    // a.txt is still there, listed twice; new.txt is new, listed twice.
    std::vector<TarvoDirInfo> again;
    again.emplace_back("a.txt", 0, 5);
    again.emplace_back("new.txt", 0, 7);
    again.emplace_back("a.txt", 0, 9);
    again.emplace_back("new.txt", 0, 11);
    again.emplace_back("c.txt", 0, 13);
    TarvoMergeListing(docs, again);
    EXPECT_EQ(childNames("/Docs"), (std::vector<std::string>{"a.txt", "c.txt", "new.txt"}));
    EXPECT_EQ(*node("/Docs/a.txt")->key(), keyOfA);
    EXPECT_EQ(node("/Docs/a.txt")->coreObject()->sizeEncrypted, 5u);
    EXPECT_EQ(node("/Docs/new.txt")->coreObject()->sizeEncrypted, 7u);
    EXPECT_EQ(log->texts(TARVO_LOG_ERROR),
              (std::vector<std::string>{"addNode: node with name a.txt already exist",
                                        "addNode: node with name new.txt already exist"}));
}

// Each merged object must take its name from its own entry. That holds even for a moved listing
// whose long name is stored outside the string object. A placeholder name is decoded onto its
// object.
TEST_F(OperationsTest, MergeHandsEachListedNameToItsObject)
{
    tarvofake::addFolder("/Docs");
    signIn();
    auto docs = node("/Docs");
    const auto pending = TarvoCore::mimicOperation(
        TarvoOperationDictionary{{"source", "/home/u/up.bin"}, {"target", "/Docs/up.bin"}, {"operation", "@u"}});
    ASSERT_TRUE(pending);
    // Only the last path component appears as a name in a listing.
    const std::string placeholder = pending->substr(pending->rfind('/') + 1);
    // Longer than a string keeps in place, so its characters live apart.
    const std::string longName = "a name well beyond the few bytes a string keeps in place.txt";
    struct Entry {
        std::string name;
        int32_t type;
        uint64_t size;
    };
    const std::vector<Entry> entries = {
        {longName, 0, 10}, {"short", 1, 0}, {placeholder, 0, 30}, {longName, 0, 40}, {"", 0, 50},
    };
    std::vector<TarvoDirInfo> listing;
    for (const Entry &entry : entries)
        listing.emplace_back(entry.name, entry.type, entry.size);
    log->clear();

    const auto merged = TarvoMergeListing(docs, std::move(listing));
    EXPECT_EQ(merged.added, 4u);  // the repeated name is counted, though refused
    // Only the empty name is refused.
    EXPECT_EQ(merged.refused, 1u);
    EXPECT_EQ(childNames("/Docs"), (std::vector<std::string>{"short", longName, placeholder}));
    EXPECT_EQ(node("/Docs/" + longName)->coreObject()->sizeEncrypted, 10u);
    EXPECT_TRUE(node("/Docs/short")->isFolder());
    const auto upload = node("/Docs/" + placeholder);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->coreObject()->mimicOP, "@u");
    EXPECT_EQ(upload->coreObject()->targetName, "up.bin");
    // The placeholder, and nothing else, is returned in leftovers by its key.
    EXPECT_EQ(merged.leftovers, (std::vector<TarvoObjectKey>{*upload->key()}));
    // A notice with the size is logged for every entry taken in, including the repeat that addNode
    // then refuses.
    EXPECT_EQ(log->texts(TARVO_LOG_NOTICE),
              (std::vector<std::string>{"Added object: " + longName + " (10 bytes)", "Added object: short (0 bytes)",
                                        "Added object: " + placeholder + " (30 bytes)",
                                        "Added object: " + longName + " (40 bytes)"}));
    EXPECT_EQ(log->texts(TARVO_LOG_ERROR),
              (std::vector<std::string>{"addNode: node with name " + longName + " already exist"}));
}

// Deleting one node shows a per-file message. Deleting a group shows one summary and leaves the
// per-file lines to the log.
TEST_F(OperationsTest, DeletesOfOneAndOfManyObjects)
{
    tarvofake::addFolder("/Docs");
    tarvofake::addFile("/Docs/a.txt", "a");
    tarvofake::addFile("/Docs/b.txt", "b");
    tarvofake::addFile("/Docs/c.txt", "c");
    tarvofake::addFolder("/Docs/sub");
    tarvofake::addFile("/Docs/sub/in.txt", "i");
    signIn();

    Ops::coreOparation_deleteNode(node("/Docs/a.txt"), std::nullopt, false);
    settle();
    EXPECT_FALSE(tarvofake::exists("/Docs/a.txt"));
    EXPECT_FALSE(node("/Docs/a.txt"));
    EXPECT_TRUE(shown("Deleted file: \"/Docs/a.txt\""));

    messages.clear();
    // The folder sub is deleted in the same group as its contained file.
    Ops::coreOparation_deleteObjects({*node("/Docs/b.txt")->key(), *node("/Docs/sub")->key()}, std::nullopt, false);
    settle();
    EXPECT_FALSE(tarvofake::exists("/Docs/b.txt"));
    EXPECT_FALSE(tarvofake::exists("/Docs/sub"));
    EXPECT_EQ(childNames("/Docs"), (std::vector<std::string>{"c.txt", ".Trash"}));
    EXPECT_EQ(std::count(messages.begin(), messages.end(), TarvoColorString("Deleted 2 object(s)", TarvoColorBlack)),
              1);
    EXPECT_FALSE(shown("Deleted file: \"/Docs/b.txt\""));  // inside the group: the log only

    // Refused objects and failures.
    bool called = false;
    // A vault is refused and logged. A path with no node runs the post action at once.
    Ops::coreOparation_deleteNode(node("/Docs"), std::nullopt, false, [&] { called = true; });
    EXPECT_TRUE(log->contains("folder: \"/Docs\" is not deletable!"));
    Ops::coreOparation_deletePath("/Docs/none.txt", std::nullopt, false, [&] { called = true; });
    EXPECT_TRUE(called);  // not found: the post action runs at once
    // A failed rm keeps the node, marks it failed, shows the library's message in red and leaves
    // the semaphore back at 1.
    tarvofake::failNext("rm", -3, "no connection");
    Ops::coreOparation_deleteNode(node("/Docs/c.txt"), std::nullopt, false);
    settle();
    ASSERT_TRUE(node("/Docs/c.txt"));
    EXPECT_EQ(node("/Docs/c.txt")->coreObject()->connectionStatus, TarvoStatusFailed);
    EXPECT_TRUE(shown("can not delete \"/Docs/c.txt\" : no connection", TarvoColorRed));
    EXPECT_EQ(core().semaphore()->value(), 1);
}

// ---- creating files and folders, locating ----

namespace {

// The defaulted == lets vectors of alerts be compared in EXPECT_EQ.
struct Alert {
    std::string message, informative;
    bool operator==(const Alert &) const = default;
};

// Records each critical alert instead of showing it.
struct ScriptedAsker : TarvoAlertAsker {
    void runCriticalAlert(const std::string &message, const std::string &informative) override
    {
        alerts.push_back({message, informative});
    }
    std::vector<Alert> alerts;
};

// Records the window callbacks as "verb path" strings so their order can be checked.
struct RecordingSender : TarvoCoreOperationsCallBacks {
    void selectNode(const TarvoTreeNodePtr &n) override { calls.push_back("select " + n->path()); }
    void editNodeName(const TarvoTreeNodePtr &n) override { calls.push_back("edit " + n->path()); }
    void deleteSelectedItems() override { calls.push_back("delete"); }
    void expandNode(const TarvoTreeNodePtr &n) override { calls.push_back("expand " + n->path()); }
    std::vector<std::string> calls;
};

// Adds the asker, the history messages and the right-panel notifications to the fixture, over a
// signed-in tree holding /Docs (with a.txt and sub) and /Pics.
class CreateTest : public OperationsTest {
protected:
    void SetUp() override
    {
        OperationsTest::SetUp();
        Ops::setAlertAsker(&asker);
        halvane::notify::Center::defaultCenter().addObserver(
            this, TarvohistoryStatusMessage, nullptr, [this](const auto &n) {
                // Messages without an object are skipped. Any object is read as a
                // TarvoColorString.
                if (n.object)
                    history.push_back(*static_cast<const TarvoColorString *>(n.object));
            });
        for (const char *name : {TarvosetRightPanelRoot, TarvoselectRightItem})
            halvane::notify::Center::defaultCenter().addObserver(this, name, nullptr, [this, name](const auto &n) {
                shownKeys.emplace_back(name, n.template value<int64_t>("key").value_or(-1));
            });
        tarvofake::addFolder("/Docs");
        tarvofake::addFile("/Docs/a.txt", "a");
        tarvofake::addFolder("/Docs/sub");
        tarvofake::addFolder("/Pics");
        signIn();
    }
    void TearDown() override
    {
        // The asker is a member of this fixture, so it is unset before the fixture goes away,
        // leaving Ops no pointer to it.
        Ops::setAlertAsker(nullptr);
        OperationsTest::TearDown();
    }

    ScriptedAsker asker;
    std::vector<TarvoColorString> history;
    std::vector<std::pair<std::string, int64_t>> shownKeys;
};

}  // namespace

// A folder node appears in process before mkdir answers. Once mkdir succeeds, the sender is told
// to expand the parent and then to edit the new name.
TEST_F(CreateTest, NewFolderShowsInProcessThenOpensForEditing)
{
    auto sender = std::make_shared<RecordingSender>();
    for (const std::string path : {"/Docs/New Folder", "/Docs/sub/New Folder"}) {
        sender->calls.clear();
        // Pausing mkdir holds the storage call, so the state between request and answer can be
        // checked.
        tarvofake::pauseAt("mkdir");
        Ops::coreOparation_createFolder(path, sender);
        ASSERT_TRUE(pausedAt("mkdir"));
        ASSERT_TRUE(node(path)) << path;  // shown before the storage answers
        EXPECT_EQ(node(path)->coreObject()->connectionStatus, TarvoStatusInProcess);
        EXPECT_EQ(node(path)->coreObject()->lastOperation, TarvoOperationCreate);
        EXPECT_TRUE(node(path)->isFolder());
        tarvofake::release("mkdir");
        settle();
        EXPECT_TRUE(tarvofake::exists(path)) << path;
        EXPECT_EQ(node(path)->coreObject()->connectionStatus, TarvoStatusDone);
        EXPECT_EQ(sender->calls,
                  (std::vector<std::string>{"expand " + node(path)->parentNode()->path(), "edit " + path}));
        EXPECT_TRUE(log->containsPart("createFolder \"" + path + "\""));
    }
    EXPECT_TRUE(asker.alerts.empty());
    EXPECT_EQ(core().semaphore()->value(), 1);

    // Made by a copy or move: no window to tell.
    bool performed = false;
    // With no sender but a post action, the folder is still made and the action receives the new
    // node.
    EXPECT_TRUE(Ops::coreOparation_createFolder("/Pics/copied", nullptr, std::nullopt, [&](const TarvoTreeNodePtr &n) {
        performed = n == node("/Pics/copied");
    }));
    settle();
    EXPECT_TRUE(performed);
    EXPECT_TRUE(tarvofake::exists("/Pics/copied"));
    // The user's command needs a window to answer to.
    Ops::coreOparation_createFolder("/Pics/orphan", nullptr);
    settle();
    EXPECT_FALSE(node("/Pics/orphan"));
}

// Every case must leave storage untouched and the sender silent. Only the illegal-character,
// taken-name and missing-parent cases raise an alert; the rest are refused quietly.
TEST_F(CreateTest, RefusedPathsAlertAndCreateNothing)
{
    auto sender = std::make_shared<RecordingSender>();
    // Marking sub as in process makes it refuse new children.
    node("/Docs/sub")->coreObject()->connectionStatus = TarvoStatusInProcess;  // being read
    struct Case {
        std::string path;
        std::optional<Alert> alert;
    };
    const std::vector<Case> cases = {
        {"/Docs/a?b",
         Alert{"Illagal character in the filename", "Characters '\\?%*|\"<>' is not allowed in a filename"}},
        {"/Docs/x<y",
         Alert{"Illagal character in the filename", "Characters '\\?%*|\"<>' is not allowed in a filename"}},
        {"/Docs/a.txt", Alert{"The name \"a.txt\" already taken", "Please choose a different name"}},
        {"/Docs/none/x", Alert{"Target folder does not exist", "Please create folder \"/Docs/none\""}},
        {"/Vault2", std::nullopt},               // vaults are not made here
        {"/Docs/sub/New Folder", std::nullopt},  // parent in process
        {"/Docs/..", std::nullopt},
        {"/Docs/.", std::nullopt},
        // A folder to look into, not a name for a new one.
        {"/Docs/x/", std::nullopt},
        {"/Docs/y//", std::nullopt},
        {"", std::nullopt},
    };
    // The storage's paths and the mkdir count are recorded here to show that no case created
    // anything.
    const auto before = tarvofake::paths();
    const size_t mkdirs = tarvofake::callCount("mkdir");
    for (const auto &c : cases) {
        asker.alerts.clear();
        Ops::coreOparation_createFolder(c.path, sender);
        settle();
        EXPECT_EQ(asker.alerts, c.alert ? std::vector<Alert>{*c.alert} : std::vector<Alert>{}) << c.path;
    }
    EXPECT_EQ(tarvofake::callCount("mkdir"), mkdirs);
    EXPECT_EQ(tarvofake::paths(), before);
    EXPECT_TRUE(sender->calls.empty());
    EXPECT_EQ(childNames("/Docs/sub"), std::vector<std::string>{});
    EXPECT_TRUE(log->containsPart("Target folder \"/Docs/none\" does not exist"));
    EXPECT_TRUE(log->containsPart("Not a name for a new object: \"/Docs/x/\""));
    EXPECT_FALSE(node("/Docs/x"));

    // Files are checked for a taken name and a parent, not for characters.
    for (const std::string path : {"/Docs/a.txt", "/Docs/none/x", "/Vault2", "/Docs/y/"}) {
        bool posted = false;
        Ops::coreOparation_createFile(path, std::nullopt, [&] { posted = true; });
        settle();
        EXPECT_FALSE(posted) << path;
    }
    EXPECT_EQ(tarvofake::callCount("createfile"), 0u);
}

// createFile shows the node in process at once, with the pending name's code decoded. It writes
// the eight bytes "01234567" and runs the post action once when done.
TEST_F(CreateTest, PlaceholderFileHoldsEightBytesAndDecodesItsPendingName)
{
    const auto pending = TarvoCore::mimicOperation(TarvoOperationDictionary{
        {"source", "/home/me/r.pdf"}, {"target", "/Docs/r.pdf"}, {"operation", "@u"}, {"id", "7"}});
    ASSERT_TRUE(pending);
    int posted = 0;
    Ops::coreOparation_createFile(*pending, std::nullopt, [&] { ++posted; });
    ASSERT_TRUE(node(*pending));  // at once, in process
    EXPECT_EQ(node(*pending)->coreObject()->connectionStatus, TarvoStatusInProcess);
    EXPECT_EQ(node(*pending)->coreObject()->mimicOP, "@u");
    settle();
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(tarvofake::fileData(*pending), "01234567");
    EXPECT_EQ(node(*pending)->coreObject()->connectionStatus, TarvoStatusDone);
    EXPECT_EQ(node(*pending)->coreObject()->lastOperation, TarvoOperationCreate);

    Ops::coreOparation_createFile("/Docs/sub/plain", std::nullopt, [&] { ++posted; });  // names need no check here
    settle();
    EXPECT_EQ(tarvofake::fileData("/Docs/sub/plain"), "01234567");
    EXPECT_EQ(posted, 2);
}

// A refused mkdir or createfile removes the node it had added, along with its table entry. It
// skips the sender and the post action, and shows the library's message in red.
TEST_F(CreateTest, StorageRefusalTakesTheNewNodeAway)
{
    auto sender = std::make_shared<RecordingSender>();
    const size_t entries = core().objectCount();
    tarvofake::failNext("mkdir", -3, "no connection");
    Ops::coreOparation_createFolder("/Docs/New Folder", sender);
    settle();
    EXPECT_FALSE(node("/Docs/New Folder"));
    EXPECT_TRUE(sender->calls.empty());
    EXPECT_TRUE(shown("can not create \"/Docs/New Folder\" : no connection", TarvoColorRed));

    bool posted = false;
    tarvofake::failNext("createfile", -3, "disk full");
    Ops::coreOparation_createFile("/Docs/p", std::nullopt, [&] { posted = true; });
    settle();
    EXPECT_FALSE(node("/Docs/p"));
    EXPECT_FALSE(posted);
    EXPECT_TRUE(shown("can not create \"/Docs/p\" : disk full", TarvoColorRed));
    EXPECT_EQ(core().objectCount(), entries);  // table entries gone with the nodes
    EXPECT_EQ(childNames("/Docs"), (std::vector<std::string>{"sub", "a.txt", ".Trash"}));
    EXPECT_EQ(core().semaphore()->value(), 1);
}

// The text after "can not create/delete/read ... : ": the library's own
// last error, else the code's text, else the code itself rather than
// nothing. Every failure code of the library has a text, so the last form
// is met only by a code the library does not fail with.
TEST_F(CreateTest, AFailedCallIsToldByTheLibrarysTextElseByItsCode)
{
    ASSERT_EQ(tarvo_get_last_error(), nullptr);  // nothing has failed since the sign-in
    // lastErrorText falls back in order: the library's last error, then tarvoErrorText for the
    // code, then "Storage error N" for a code with no text at all, such as the positive 7.
    EXPECT_EQ(tarvo_ops::lastErrorText(7), "Storage error 7");
    EXPECT_EQ(tarvo_ops::lastErrorText(TARVO_ENOTCONN), "There is no connection to Tarvo server");
    EXPECT_EQ(tarvo_ops::lastErrorText(-40), "Unspecified error code = -40");
    // The library's text comes first (StorageRefusalTakesTheNewNodeAway
    // shows it in the messages).
    tarvofake::failNext("mkdir", TARVO_EIO, "connection lost");
    // The failed call sets the library's last error, which then wins over whatever code is passed
    // in.
    EXPECT_EQ(tarvo_mkdir("/Docs/n"), TARVO_EIO);
    EXPECT_EQ(tarvo_ops::lastErrorText(7), "connection lost");
}

class CreateWithoutIllegalCharacters : public CreateTest {
protected:
    // The settings are read once per run; the core takes its copy when the
    // library starts.
    void SetUp() override
    {
        // The setting is saved and emptied before the base SetUp signs in, since the core copies
        // it when the library starts. TearDown restores it afterwards.
        kept = TarvoConfig::sharedInstance().stringForKey("illegalFilenameCharacters").value_or("");
        TarvoConfig::sharedInstance().setString_ForKey("", "illegalFilenameCharacters");
        CreateTest::SetUp();
    }
    void TearDown() override
    {
        CreateTest::TearDown();
        TarvoConfig::sharedInstance().setString_ForKey(kept, "illegalFilenameCharacters");
    }
    std::string kept;
};

// With an empty illegal-character setting, '?' and '*' are accepted in a folder name.
TEST_F(CreateWithoutIllegalCharacters, EveryCharacterIsAllowed)
{
    auto sender = std::make_shared<RecordingSender>();
    Ops::coreOparation_createFolder("/Docs/a?b*c", sender);
    settle();
    EXPECT_TRUE(asker.alerts.empty());
    EXPECT_TRUE(tarvofake::exists("/Docs/a?b*c"));
}

// Locating reads each unread folder on the way down, here sub and then inner. It then posts the
// parent as the right-panel root and selects the item.
TEST_F(CreateTest, LocateReadsTheUnreadFoldersOnTheWayDown)
{
    tarvofake::addFolder("/Docs/sub/inner");
    tarvofake::addFile("/Docs/sub/inner/f.txt", "f");
    const size_t reads = tarvofake::callCount("getdir");
    Ops::coreOparation_locateNode("/Docs/sub/inner/f.txt");
    settle();
    EXPECT_EQ(tarvofake::callCount("getdir") - reads, 2u);  // sub, then inner
    ASSERT_TRUE(node("/Docs/sub/inner/f.txt"));
    EXPECT_EQ(history, (std::vector<TarvoColorString>{{"Found: /Docs/sub/inner/f.txt", TarvoColorBlack}}));
    EXPECT_EQ(
        shownKeys,
        (std::vector<std::pair<std::string, int64_t>>{{TarvosetRightPanelRoot, *node("/Docs/sub/inner")->key()},
                                                      {TarvoselectRightItem, *node("/Docs/sub/inner/f.txt")->key()}}));
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);

    struct Case {
        std::string path;
        size_t reads;
    };
    // None of these needs a read: sub is already read, /Nope is no vault, and /Pics was read at
    // sign-in.
    const std::vector<Case> missing = {
        {"/Docs/sub/nothere/x", 0},  // nearest ancestor already read
        {"/Nope/x", 0},              // no such vault
        {"/Pics/gone/x", 0},
    };
    for (const auto &c : missing) {
        history.clear();
        const size_t before = tarvofake::callCount("getdir");
        Ops::coreOparation_locateNode(c.path);
        settle();
        EXPECT_EQ(tarvofake::callCount("getdir") - before, c.reads) << c.path;
        EXPECT_EQ(history, (std::vector<TarvoColorString>{{"Item \"" + c.path + "\" not found", TarvoColorRed}}))
            << c.path;
    }
    Ops::coreOparation_locateNode(std::nullopt);  // nothing
    settle();
}

// A folder on the way that fails to read ends the locate after one try, with a not-found message
// and no process left running.
TEST_F(CreateTest, LocateGivesUpWhenTheFolderOnTheWayCannotBeRead)
{
    tarvofake::addFile("/Docs/sub/f.txt", "f");
    tarvofake::failNext("getdir", -3, "no connection", "/Docs/sub", 5);
    const size_t before = tarvofake::callCount("getdir");
    Ops::coreOparation_locateNode("/Docs/sub/f.txt");
    settle();
    EXPECT_EQ(tarvofake::callCount("getdir") - before, 1u);  // tried once, not in a loop
    EXPECT_EQ(history, (std::vector<TarvoColorString>{{"Item \"/Docs/sub/f.txt\" not found", TarvoColorRed}}));
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}
