// Reading a vault's history and cleaning up a vault, run through the
// process runner against the in-memory storage.
#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "TarvoHistoryOperations.h"
#include "TarvoLib.h"
#include "tarvo_core_fixture.h"

#include "platform/prefs.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace dispatch = halvane::dispatch;
using halvane::history::TarvoHistoryOperations;
using Record = halvane::history::TarvoHistoryRecord;
using namespace std::chrono_literals;

namespace {

using Ops = TarvoCoreOparations;
using HOps = TarvoHistoryOperations;

// Background blocks can post main-queue blocks that queue more background work, so one drain is
// not enough. This repeats until a drain is followed by an empty main queue, a second drain and an
// empty main queue again, and fails after 1000 rounds.
void settle()
{
    for (int round = 0; round < 1000; ++round) {
        // An ASSERT in a void helper only leaves settle; the caller's test goes on with the
        // failure recorded.
        ASSERT_TRUE(dispatch::drain(10s));
        if (dispatch::runMainQueuePending() == 0 && dispatch::drain(10s) && dispatch::runMainQueuePending() == 0)
            return;
    }
    FAIL() << "work kept arriving";
}

TarvoDate at(int64_t seconds) { return TarvoDate(std::chrono::seconds(seconds)); }

class HistoryOperationsTest : public tarvotest::CoreTest {
protected:
    // Collects the plain and history status lines and reload keys. It builds vaults Docs and Pics,
    // each with a .Trash folder, seeds their history, then signs in and builds the tree.
    void SetUp() override
    {
        CoreTest::SetUp();
        // The auth call below passes this same code, so sign-in succeeds.
        tarvofake::setAccessCode("2468");
        auto &center = halvane::notify::Center::defaultCenter();
        center.addObserver(this, TarvostatusMessage, nullptr, [this](const auto &n) {
            // A status notification without an object is ignored; the object is read as a coloured
            // string.
            if (n.object)
                footer.push_back(*static_cast<const TarvoColorString *>(n.object));
        });
        center.addObserver(this, TarvohistoryStatusMessage, nullptr, [this](const auto &n) {
            if (n.object)
                historyFooter.push_back(*static_cast<const TarvoColorString *>(n.object));
        });
        center.addObserver(this, TarvoreloadFileView, nullptr,
                           [this](const auto &n) { reloads.push_back(n.template value<int64_t>("key")); });
        tarvofake::addFolder("/Docs");
        tarvofake::addFolder("/Docs/.Trash");
        tarvofake::addFolder("/Pics");
        tarvofake::addFolder("/Pics/.Trash");
        // What the storage itself records during sign-in lies before every
        // range read here.
        tarvofake::setNow(1600000000);
        // Docs gets three records 100 seconds apart, op 1, paths /Docs/f0 to /Docs/f2 with sizes
        // 10, 11 and 12.
        for (int i = 0; i < 3; ++i)
            tarvofake::addHistory("Docs", {1700000000 + i * 100, 1, "/Docs/f" + std::to_string(i), 10 + i});
        // Pics gets one record 50 seconds after the first Docs record, with size 0.
        tarvofake::addHistory("Pics", {1700000050, 2, "/Pics/p", 0});
        // Sign-in order: init, connect, authenticate for the vault list, then build the root from
        // that list.
        core().inittarvo();
        ASSERT_TRUE(core().connect());
        std::vector<TarvoDirInfo> vaults;
        ASSERT_EQ(Ops::coreOparation_auth(std::string("2468"), &vaults), 0);
        ASSERT_TRUE(Ops::coreOparation_createRootFromVaultsArray(vaults));
        // Sign-in work must finish before the footer is cleared, or its messages would land in a
        // test's list.
        settle();
        footer.clear();
    }
    void TearDown() override
    {
        // Settling before removing observers lets late notifications still reach the lists;
        // removeOwner then drops all three observers registered with this fixture.
        settle();
        halvane::notify::Center::defaultCenter().removeOwner(this);
        CoreTest::TearDown();
    }
    TarvoCore &core() { return TarvoCore::sharedInstance(); }
    static bool has(const std::vector<TarvoColorString> &list, const std::string &text, const char *colour)
    {
        // Matches text and colour exactly.
        return std::find(list.begin(), list.end(), TarvoColorString(text, colour)) != list.end();
    }
    static std::vector<std::string> paths(const std::vector<Record> &records)
    {
        std::vector<std::string> out;
        // A record with no path is listed as "-".
        for (const auto &r : records)
            out.push_back(r.path.value_or("-"));
        return out;
    }
    std::vector<std::string> childNames(const std::string &path)
    {
        std::vector<std::string> out;
        for (const auto &c : TarvoTreeNode::objectForPath(path)->childNodes())
            out.push_back(c->coreObject()->name());
        return out;
    }

    std::vector<TarvoColorString> footer, historyFooter;
    std::vector<std::optional<int64_t>> reloads;
};

}  // namespace

TEST_F(HistoryOperationsTest, ReadsAppendInTheLibrarysOrderAndRunThePostAction)
{
    // The array already holds one record, so the read must append after it.
    auto records = std::make_shared<std::vector<Record>>();
    records->push_back(Record::record(0, std::string("/Docs/earlier"), 1, at(1600000000), 1));
    int ran = 0;
    HOps::coreOparation_readVaultHistory(std::string("Docs"), records, at(1690000000), at(1800000000), [&] { ++ran; });
    // Nothing reaches the caller's array before the final block.
    EXPECT_EQ(records->size(), 1u);
    settle();
    EXPECT_EQ(ran, 1);
    // The expected paths, including the one pushed above, all lack the "/Docs" folder.
    EXPECT_EQ(paths(*records), (std::vector<std::string>{"/earlier", "/f0", "/f1", "/f2"}));
    // The last record is f2, seeded with size 10 + 2 = 12.
    EXPECT_EQ((*records)[3].size, 12u);
    EXPECT_TRUE(has(historyFooter, "Reading history of Vault /Docs ...", TarvoColorBlue));
    EXPECT_TRUE(has(historyFooter, "Read 3 records from history of Vault: /Docs", TarvoColorBlack));
    // The total counts the earlier record plus the three read: 1 + 3 = 4.
    EXPECT_TRUE(log->contains("Total records: 4"));
    EXPECT_TRUE(log->containsPart("readVaultHistory:\"Docs\" dateFrom:"));

    // A second read of the same range appends again: duplicates are the
    // caller's to avoid.
    HOps::coreOparation_readVaultHistory(std::string("Docs"), records, at(1690000000), at(1800000000), [&] { ++ran; });
    settle();
    EXPECT_EQ(ran, 2);
    // The second read appends the same three again: 4 + 3 = 7.
    EXPECT_EQ(records->size(), 7u);
    // Both reads' processes have ended once the work settles.
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

// The first read into an empty array hands the records over whole; they
// arrive as an append would have put them.
TEST_F(HistoryOperationsTest, AFirstReadFillsAnEmptyArrayInTheLibrarysOrder)
{
    auto records = std::make_shared<std::vector<Record>>();
    int ran = 0;
    HOps::coreOparation_readVaultHistory(std::string("Docs"), records, at(1690000000), at(1800000000), [&] {
        ++ran;
        // Checked inside the post action: the three records are already in place when it runs.
        EXPECT_EQ(records->size(), 3u);
    });
    settle();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(paths(*records), (std::vector<std::string>{"/f0", "/f1", "/f2"}));
    for (size_t i = 0; i < records->size(); ++i) {
        // Each record's index equals its position, and its size follows the seeding order, 10 + i.
        EXPECT_EQ((*records)[i].index, static_cast<int64_t>(i));
        EXPECT_EQ((*records)[i].size, 10u + i);
    }
    EXPECT_TRUE(log->contains("Total records: 3"));
}

TEST_F(HistoryOperationsTest, AnEmptyRangeStillRunsThePostAction)
{
    auto records = std::make_shared<std::vector<Record>>();
    bool ran = false;
    // This range ends before every seeded record and before the sign-in entries, so nothing
    // matches.
    HOps::coreOparation_readVaultHistory(std::string("Docs"), records, at(1500000000), at(1500000500),
                                         [&] { ran = true; });
    settle();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(records->empty());
    EXPECT_TRUE(has(historyFooter, "Read 0 records from history of Vault: /Docs", TarvoColorBlack));
}

// Each case leaves one record in the array, where there is one, and checks that it survives and
// the post action never runs.
TEST_F(HistoryOperationsTest, FailedOrRefusedReadsLeaveTheArrayAndSkipThePostAction)
{
    struct Case {
        const char *what;
        std::optional<std::string> vault;
        bool withArray;
        int failCode;  // 0: the library is not asked at all
        bool historyLine;
    };
    const Case cases[] = {
        {"library fails", std::string("Docs"), true, -11, true},
        {"no session", std::string("Docs"), true, -35, true},
        {"no vault", std::nullopt, true, 0, false},
        {"no array", std::string("Docs"), false, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        footer.clear();
        historyFooter.clear();
        // Taken first so the refused cases can prove the library was never called.
        const size_t callsBefore = tarvofake::callCount("getevaulthistory");
        if (c.failCode)
            tarvofake::failNext("getevaulthistory", c.failCode);
        auto records = c.withArray ? std::make_shared<std::vector<Record>>() : nullptr;
        if (records)
            records->push_back(Record::record(0, std::string("/Docs/kept"), 1, at(1), 1));
        bool ran = false;
        HOps::coreOparation_readVaultHistory(c.vault, records, at(0), at(1800000000), [&] { ran = true; });
        settle();
        EXPECT_FALSE(ran);
        if (records) {
            EXPECT_EQ(paths(*records), (std::vector<std::string>{"/kept"}));
        }
        // A library failure is reported in red on the history footer with that code's error text,
        // which must not be empty.
        if (c.failCode) {
            const std::string text = TarvoCore::tarvoErrorText(c.failCode).value_or("");
            EXPECT_FALSE(text.empty());
            EXPECT_TRUE(has(historyFooter, "Unable to read history of Vault /Docs : " + text, TarvoColorRed));
        } else {
            EXPECT_EQ(tarvofake::callCount("getevaulthistory"), callsBefore);
            EXPECT_TRUE(has(footer, "Internal Error", TarvoColorRed));
            EXPECT_TRUE(historyFooter.empty());
        }
    }
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

TEST_F(HistoryOperationsTest, TheHistoryKeyIsMadeOnceByTheFirstRead)
{
    EXPECT_FALSE(core().eVaultHistoryKey());
    // Even a refused read with no vault and no array creates the key, and a later read keeps the
    // same key.
    HOps::coreOparation_readVaultHistory(std::nullopt, nullptr, at(0), at(0), {});
    const auto key = core().eVaultHistoryKey();
    ASSERT_TRUE(key);
    HOps::coreOparation_readVaultHistory(std::string("Pics"), std::make_shared<std::vector<Record>>(), at(0), at(0),
                                         {});
    settle();
    EXPECT_EQ(core().eVaultHistoryKey(), key);
}

TEST_F(HistoryOperationsTest, TheReaderFeedsTheCollectionAndRefusesAReadWithoutAVault)
{
    // The reader has the collection's signature: vault, range and a block that receives the
    // records.
    const auto reader = HOps::historyReader();
    std::vector<std::vector<std::string>> delivered;
    reader(std::string("Pics"), at(1650000000), at(1800000000),
           [&](std::vector<Record> r) { delivered.push_back(paths(r)); });
    // A read without a vault never calls its block, so only the Pics read delivers, and it reports
    // "Internal Error".
    reader(std::nullopt, at(0), at(0), [&](std::vector<Record> r) { delivered.push_back(paths(r)); });
    settle();
    EXPECT_EQ(delivered, (std::vector<std::vector<std::string>>{{"/p"}}));
    EXPECT_TRUE(has(footer, "Internal Error", TarvoColorRed));
}

TEST_F(HistoryOperationsTest, CleanUpLeavesOnlyAFreshTrashFolder)
{
    tarvofake::addFolder("/Docs/Letters");
    tarvofake::addFolder("/Docs/Letters/Old");
    tarvofake::addFile("/Docs/a.txt", "hello");
    const auto vault = TarvoTreeNode::objectForPath("/Docs");
    // Reading /Docs lists Letters without reading it, so clean-up must also handle a folder never
    // read.
    Ops::coreOparation_readContentOfFolder(vault, 0, true, false, std::nullopt);
    settle();
    ASSERT_EQ(childNames("/Docs"), (std::vector<std::string>{"Letters", "a.txt", ".Trash"}));
    ASSERT_EQ(TarvoTreeNode::objectForPath("/Docs/Letters")->coreObject()->connectionStatus, TarvoStatusNotRead);
    const auto lettersKey = TarvoTreeNode::objectForPath("/Docs/Letters")->key();

    int ran = 0;
    HOps::coreOparation_cleanupVault(vault, [&] { ++ran; });
    settle();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(childNames("/Docs"), (std::vector<std::string>{".Trash"}));
    // Letters is gone from the tree, so its saved key no longer resolves.
    EXPECT_FALSE(TarvoTreeNode::objectForKey(lettersKey));
    EXPECT_EQ(tarvofake::paths(), (std::vector<std::string>{"/Docs", "/Docs/.Trash", "/Pics", "/Pics/.Trash"}));
    // One file-view reload, posted with no key.
    EXPECT_EQ(reloads, (std::vector<std::optional<int64_t>>{std::nullopt}));
    EXPECT_TRUE(has(footer, "Cleaning up Vault /Docs ...", TarvoColorBlue));
    EXPECT_TRUE(has(footer, "Successfully cleaned up Vault: /Docs", TarvoColorBlack));
    // Pics is left untouched.
    EXPECT_EQ(childNames("/Pics"), (std::vector<std::string>{".Trash"}));
}

TEST_F(HistoryOperationsTest, AFailedOrRefusedCleanUpChangesNothing)
{
    tarvofake::addFile("/Docs/a.txt", "hello");
    const auto vault = TarvoTreeNode::objectForPath("/Docs");
    Ops::coreOparation_readContentOfFolder(vault, 0, true, false, std::nullopt);
    settle();
    const auto before = childNames("/Docs");
    ASSERT_EQ(before, (std::vector<std::string>{"a.txt", ".Trash"}));

    bool ran = false;
    // The storage fails the next clean-up call once with code -21.
    tarvofake::failNext("cleanupevault", -21);
    HOps::coreOparation_cleanupVault(vault, [&] { ran = true; });
    settle();
    EXPECT_FALSE(ran);
    EXPECT_EQ(childNames("/Docs"), before);
    EXPECT_TRUE(tarvofake::exists("/Docs/a.txt"));
    // The bridge reports every clean-up failure as the general code.
    EXPECT_TRUE(
        has(footer, "Error cleaning up Vault /Docs : " + TarvoCore::tarvoErrorText(-1).value_or(""), TarvoColorRed));
    EXPECT_TRUE(reloads.empty());

    // A node that is not a vault is never handed to the storage's clean-up.
    const size_t calls = tarvofake::callCount("cleanupevault");
    // The root, a file and a trash folder are none of them vaults; a null node is tried after
    // them.
    for (const char *path : {"/", "/Docs/a.txt", "/Docs/.Trash"}) {
        HOps::coreOparation_cleanupVault(TarvoTreeNode::objectForPath(path), [&] { ran = true; });
        settle();
    }
    HOps::coreOparation_cleanupVault(nullptr, [&] { ran = true; });
    settle();
    EXPECT_FALSE(ran);
    EXPECT_EQ(tarvofake::callCount("cleanupevault"), calls);
    EXPECT_TRUE(tarvofake::exists("/Docs/a.txt"));
}

TEST_F(HistoryOperationsTest, CleanUpWaitsForTheOperationSemaphoreAndHistoryReadsDoNot)
{
    // One permit; the test takes it to stand in for a running upload.
    auto semaphore = std::make_shared<dispatch::Semaphore>(1);
    TarvoDispatch::setSemaphore(semaphore);
    ASSERT_TRUE(semaphore->wait());  // an upload holds the permit

    bool cleaned = false, read = false;
    HOps::coreOparation_cleanupVault(TarvoTreeNode::objectForPath("/Docs"), [&] { cleaned = true; });
    HOps::coreOparation_readVaultHistory(std::string("Docs"), std::make_shared<std::vector<Record>>(), at(1650000000),
                                         at(1800000000), [&] { read = true; });
    settle();
    EXPECT_TRUE(read);
    EXPECT_FALSE(cleaned);
    EXPECT_EQ(tarvofake::callCount("cleanupevault"), 0u);
    // The clean-up is blocked waiting on the permit while the history read has already finished.
    EXPECT_EQ(semaphore->waiting(), 1u);

    semaphore->signal();  // the upload ends
    settle();
    EXPECT_TRUE(cleaned);
    EXPECT_EQ(tarvofake::callCount("cleanupevault"), 1u);
    // Once the clean-up finishes it hands the permit back, so the value is back to 1.
    EXPECT_EQ(semaphore->value(), 1);
    // Cleared so later tests do not share this semaphore.
    TarvoDispatch::setSemaphore(nullptr);
}
