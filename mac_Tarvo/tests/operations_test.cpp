// Authentication, the storage root, folder reads with the merge, and
// deletes, run through the process runner against the in-memory storage.
#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "TarvoLib.h"
#include "tarvo_core_fixture.h"

#include "platform/prefs.h"

#include <gtest/gtest.h>

namespace dispatch = halvane::dispatch;
using namespace std::chrono_literals;

namespace {

using Ops = TarvoCoreOparations;

// Waits until no work is left. Each round drains background work with a ten-second limit, then
// runs the main queue. It returns only when the main queue had nothing before and after a second
// drain, because each side can post work to the other. After 1000 rounds it fails. A failed
// assertion ends only this helper.
void settle()
{
    for (int round = 0; round < 1000; ++round) {
        ASSERT_TRUE(dispatch::drain(10s));
        if (dispatch::runMainQueuePending() == 0 && dispatch::drain(10s) && dispatch::runMainQueuePending() == 0)
            return;
    }
    FAIL() << "work kept arriving";
}

// Sets the preferences before each test, then records status-bar messages and the keys of expand
// notifications for the checks.
class OperationsTest : public tarvotest::CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        // Subclasses supply preferences through settings(). They are written and synchronised
        // before any test code runs.
        halvane::prefs::Domain d(TarvoConfig::kDomain);
        d.setValues(settings());
        ASSERT_TRUE(d.synchronize());
        // The code the fake accepts. signIn passes the same code to authentication.
        tarvofake::setAccessCode("2468");
        auto &center = halvane::notify::Center::defaultCenter();
        center.addObserver(this, TarvostatusMessage, nullptr, [this](const auto &n) {
            if (n.object)
                messages.push_back(*static_cast<const TarvoColorString *>(n.object));
        });
        // An expand notification without a key is recorded as -1, so it still shows in the list.
        center.addObserver(this, TarvoexpandItem, nullptr,
                           [this](const auto &n) { expanded.push_back(n.template value<int64_t>("key").value_or(-1)); });
    }
    void TearDown() override
    {
        // Work still queued finishes while the observers are attached and the fixture is alive.
        // Only then are they removed.
        settle();
        halvane::notify::Center::defaultCenter().removeOwner(this);
        CoreTest::TearDown();
    }
    virtual halvane::prefs::Domain::Values settings() { return {}; }
    TarvoCore &core() { return TarvoCore::sharedInstance(); }

    // Starts the library, authenticates and builds the root.
    void signIn()
    {
        // The order is required: the library is initialised and connected before authentication,
        // and root creation needs the vaults that authentication filled in.
        core().inittarvo();
        ASSERT_TRUE(core().connect());
        std::vector<TarvoDirInfo> vaults;
        ASSERT_EQ(Ops::coreOparation_auth(std::string("2468"), &vaults), 0);
        ASSERT_TRUE(Ops::coreOparation_createRootFromVaultsArray(vaults));
        settle();
    }
    TarvoTreeNodePtr node(const std::string &path) { return TarvoTreeNode::objectForPath(path); }
    std::vector<std::string> childNames(const std::string &path)
    {
        std::vector<std::string> out;
        if (auto n = node(path))
            for (const auto &c : n->childNodes())
                out.push_back(c->coreObject()->name());
        return out;
    }
    // Black is the colour of plain messages; failures are checked with red.
    bool shown(const std::string &text, const char *colour = TarvoColorBlack)
    {
        return std::find(messages.begin(), messages.end(), TarvoColorString(text, colour)) != messages.end();
    }

    std::vector<TarvoColorString> messages;
    std::vector<int64_t> expanded;
};

}  // namespace

TEST_F(OperationsTest, SignInReadsTwoVaultsAndEnsuresTheirTrashFolders)
{
    tarvofake::addFolder("/Docs");
    tarvofake::addFolder("/Docs/Letters");
    tarvofake::addFile("/Docs/a.txt", "hello", 1700000000, 1700000100);
    tarvofake::addFolder("/Pics");
    tarvofake::addFolder("/Pics/.Trash");
    signIn();

    EXPECT_EQ(childNames("/"), (std::vector<std::string>{"Docs", "Pics"}));
    // The trash folder is listed after the names that were read, not sorted among them.
    EXPECT_EQ(childNames("/Docs"), (std::vector<std::string>{"Letters", "a.txt", ".Trash"}));
    EXPECT_EQ(childNames("/Pics"), (std::vector<std::string>{".Trash"}));
    EXPECT_TRUE(tarvofake::exists("/Docs/.Trash"));  // made where it was missing
    // Only /Docs lacked a trash folder, so exactly one mkdir was made.
    EXPECT_EQ(tarvofake::callCount("mkdir"), 1u);
    for (const char *vault : {"/Docs", "/Pics"})
        EXPECT_EQ(node(vault)->coreObject()->connectionStatus, TarvoStatusDone) << vault;
    // Folders below a vault stay unread after sign-in.
    EXPECT_EQ(node("/Docs/Letters")->coreObject()->connectionStatus, TarvoStatusNotRead);
    EXPECT_GT(node("/Docs/a.txt")->coreObject()->sizeEncrypted, 0u);
    EXPECT_TRUE(shown("Read 3 object(s) from vault \"/Docs\""));
    EXPECT_TRUE(shown("Read 1 object(s) from vault \"/Pics\""));
    // Each vault was expanded once, in order.
    EXPECT_EQ(expanded, (std::vector<int64_t>{*node("/Docs")->key(), *node("/Pics")->key()}));
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
    // Every table entry agrees with its node.
    for (const char *path : {"/Docs", "/Docs/Letters", "/Docs/a.txt", "/Docs/.Trash", "/Pics/.Trash"})
        EXPECT_EQ(node(path)->hashObject()->treeNode(), node(path)) << path;
}

TEST_F(OperationsTest, ThreeVaultsAreNotReadAtStart)
{
    for (const char *vault : {"/A", "/B", "/C"})
        tarvofake::addFolder(vault);
    tarvofake::addFile("/A/x", "1");
    signIn();
    EXPECT_EQ(childNames("/"), (std::vector<std::string>{"A", "B", "C"}));
    // With three vaults, none is listed at sign-in.
    EXPECT_EQ(tarvofake::callCount("getdir_quick"), 0u);
    EXPECT_TRUE(node("/A")->isBlackFolder());
    EXPECT_TRUE(node("/A")->childNodes().empty());
}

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
    // An empty vault list makes root creation fail and log an internal error.
    EXPECT_FALSE(Ops::coreOparation_createRootFromVaultsArray({}));
    EXPECT_TRUE(log->contains("Internal error: no vaults information"));
}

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
    // Counting from after sign-in isolates the reads made by this call.
    const size_t before = tarvofake::callCount("getdir_quick");
    bool performed = false;
    Ops::coreOparation_readContentOfFolder(node("/Docs"), -1, false, false, std::nullopt, std::nullopt,
                                           [&](const TarvoTreeNodePtr &) { performed = true; });
    settle();
    ASSERT_TRUE(node("/Docs/A/B/deep.txt"));
    EXPECT_TRUE(tarvofake::exists("/Docs/.Trash"));  // the read going down left its making alone
    EXPECT_EQ(tarvofake::callCount("getdir_quick") - before, 4u);  // Docs, A, B, C
    EXPECT_TRUE(performed);  // once, after the whole group
    EXPECT_TRUE(shown("Read 3 object(s) from vault \"/Docs\""));  // the group's finish text: the top folder's

    // Read folders are passed through, not listed again...
    Ops::coreOparation_readContentOfFolder(node("/Docs"), -1, false, false, std::nullopt);
    settle();
    EXPECT_EQ(tarvofake::callCount("getdir_quick") - before, 4u);
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
    // ...unless a reread is asked for.
    Ops::coreOparation_readContentOfFolder(node("/Docs"), -1, true, false, std::nullopt);
    settle();
    // 9 - 4 = 5 further reads: Docs, A, B, C and /Docs/.Trash.
    EXPECT_EQ(tarvofake::callCount("getdir_quick") - before, 9u);  // now also the trash folder made on the way
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

TEST_F(OperationsTest, ReadRemovesLeftoverPlaceholdersAndKeepsOtherPendingNames)
{
    tarvofake::addFolder("/Docs");
    // The upload placeholder is deleted by the read without a status message. The rename
    // placeholder stays in the tree with its operation tag.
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

TEST_F(OperationsTest, RereadDropsWhatTheServerLostAndKeepsKeysOfTheRest)
{
    tarvofake::addFolder("/Docs");
    tarvofake::addFile("/Docs/stay.txt", "s");
    tarvofake::addFolder("/Docs/gone");
    tarvofake::addFile("/Docs/gone/inner.txt", "i");
    signIn();
    // Depth 0 reads only /Docs/gone, so inner.txt gets a key before the server changes.
    Ops::coreOparation_readContentOfFolder(node("/Docs/gone"), 0, false, false, std::nullopt);
    settle();
    const auto stayKey = *node("/Docs/stay.txt")->key();
    const auto innerKey = *node("/Docs/gone/inner.txt")->key();
    const size_t entries = core().objectCount();

    // Changed on the server behind the application's back.
    TarvoLib *lib = core().tarvoLib();
    // The removal goes through the library on its queue, so the application's tree still holds the
    // folder until the reread.
    core().tarvoCommunicationQueue()->sync([&] {
        ASSERT_EQ(lib->libtarvo_rm("/Docs/gone", true), 0);
    });
    tarvofake::addFile("/Docs/new.txt", "n");
    Ops::coreOparation_readContentOfFolder(node("/Docs"), 0, true, false, std::nullopt);
    settle();
    EXPECT_EQ(childNames("/Docs"), (std::vector<std::string>{"new.txt", "stay.txt", ".Trash"}));
    EXPECT_EQ(*node("/Docs/stay.txt")->key(), stayKey);
    EXPECT_EQ(core().objectForKey(innerKey), nullptr);
    // The folder and inner.txt are dropped, new.txt is added, and stay.txt keeps its entry and
    // key.
    EXPECT_EQ(core().objectCount(), entries - 2 + 1);
}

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
    // The explicit length keeps the zero byte inside the name.
    listing.emplace_back(std::string("nul\0x", 5), 0, 1);
    listing.emplace_back("..hidden", 0, 1);
    // Six names are refused: the empty name, ".", "..", the two with a slash and the one with a
    // zero byte. ok.txt and ..hidden are added, since ..hidden only starts with dots.
    const auto merged = TarvoMergeListing(docs, listing);
    EXPECT_EQ(merged.refused, 6u);
    EXPECT_EQ(merged.added, 2u);
    EXPECT_EQ(childNames("/Docs"), (std::vector<std::string>{"ok.txt", "..hidden"}));
}

TEST_F(OperationsTest, DeletesOfOneAndOfManyObjects)
{
    tarvofake::addFolder("/Docs");
    tarvofake::addFile("/Docs/a.txt", "a");
    tarvofake::addFile("/Docs/b.txt", "b");
    tarvofake::addFile("/Docs/c.txt", "c");
    tarvofake::addFolder("/Docs/sub");
    tarvofake::addFile("/Docs/sub/in.txt", "i");
    signIn();

    // A single delete reports itself by name on the status bar.
    Ops::coreOparation_deleteNode(node("/Docs/a.txt"), std::nullopt, false);
    settle();
    EXPECT_FALSE(tarvofake::exists("/Docs/a.txt"));
    EXPECT_FALSE(node("/Docs/a.txt"));
    EXPECT_TRUE(shown("Deleted file: \"/Docs/a.txt\""));

    messages.clear();
    // A group delete posts one summary message and sends its per-file messages only to the log.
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
    // The vault folder is refused with a log entry.
    Ops::coreOparation_deleteNode(node("/Docs"), std::nullopt, false, [&] { called = true; });
    EXPECT_TRUE(log->contains("folder: \"/Docs\" is not deletable!"));
    Ops::coreOparation_deletePath("/Docs/none.txt", std::nullopt, false, [&] { called = true; });
    EXPECT_TRUE(called);  // not found: the post action runs at once
    // The next rm fails with -3 and this text, which appears in the red status message.
    tarvofake::failNext("rm", -3, "no connection");
    Ops::coreOparation_deleteNode(node("/Docs/c.txt"), std::nullopt, false);
    settle();
    ASSERT_TRUE(node("/Docs/c.txt"));
    EXPECT_EQ(node("/Docs/c.txt")->coreObject()->connectionStatus, TarvoStatusFailed);
    EXPECT_TRUE(shown("can not delete \"/Docs/c.txt\" : no connection", TarvoColorRed));
    // After the failed delete the semaphore is back at 1.
    EXPECT_EQ(core().semaphore()->value(), 1);
}
