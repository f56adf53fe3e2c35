/*
 * Tests TarvoLib's bridge to the storage library against the tarvofake fake: authentication and
 * the password callback, how failures are logged and turned into return codes, listings, reads,
 * history, transfer rates and the key-removal callback. BridgeTest writes each test's settings
 * before starting the core, puts two vaults and an access code in the fake, then initialises and
 * connects; most tests then log in. Subclasses override settings() to run the same setup with
 * other preferences. The fake records every call, and tests read names, counts and the recorded
 * path and length fields.
 */
#include "TarvoCore.h"
#include "TarvoLib.h"
#include "TarvoNotification.h"

#include "TarvoConfig.h"
#include "tarvo_core_fixture.h"

using tarvotest::CoreTest;

namespace {

// A started core with a connected library and the vaults Docs and Pics.
class BridgeTest : public CoreTest {
protected:
    // The base setup runs first. The vaults and the access code go into the fake before inittarvo
    // and connect.
    void SetUp() override
    {
        CoreTest::SetUp();
        // Settings are read once per run: a test's own go in before the core is made.
        halvane::prefs::Domain d(TarvoConfig::kDomain);
        d.setValues(settings());
        ASSERT_TRUE(d.synchronize());
        tarvofake::addFolder("/Docs");
        tarvofake::addFolder("/Pics");
        tarvofake::setAccessCode("2468");
        core().inittarvo();
        ASSERT_TRUE(core().connect());
    }
    // No extra settings by default; subclasses return their own.
    virtual halvane::prefs::Domain::Values settings() { return {}; }
    TarvoCore &core() { return TarvoCore::sharedInstance(); }
    TarvoLib &lib() { return *core().tarvoLib(); }
    // The code is stored in the core before authenticating, because the password callback tested
    // below answers from the core's stored code.
    int32_t login(const char *code = "2468", std::vector<TarvoDirInfo> *vaults = nullptr)
    {
        core().setPassword(code);
        return lib().libtarvo_auth(code, vaults);
    }
};

// Sorted, so the comparison does not depend on the order the library lists vaults in.
std::vector<std::string> names(const std::vector<TarvoDirInfo> &list)
{
    std::vector<std::string> out;
    for (const auto &d : list)
        out.push_back(d.name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(BridgeTest, AuthenticationListsTheVaultsAndTakesAlreadyAuthorisedAsSuccess)
{
    std::vector<TarvoDirInfo> vaults;
    EXPECT_EQ(login("2468", &vaults), 0);
    EXPECT_EQ(names(vaults), (std::vector<std::string>{"Docs", "Pics"}));
    EXPECT_EQ(vaults[0].type, 1);
    EXPECT_FALSE(vaults[0].timeCreated);  // vault entries carry no times
    EXPECT_EQ(tarvofake::lastCodeReceived(), "2468");
    EXPECT_TRUE(log->contains("async pasword check ended authStatus=0", TARVO_LOG_DEBUG));
    // the library answers -16 the second time: still 0, with the vaults
    vaults.clear();
    EXPECT_EQ(login("2468", &vaults), 0);
    EXPECT_EQ(vaults.size(), 2u);
    // no code: -35 at once, the library is not asked
    const size_t before = tarvofake::callCount("auth");
    EXPECT_EQ(lib().libtarvo_auth(nullptr, &vaults), -35);
    EXPECT_EQ(lib().libtarvo_auth("", &vaults), -35);
    EXPECT_EQ(tarvofake::callCount("auth"), before);
}

// Each failure is injected for a single call. The library's codes come back unchanged, except that
// an exception becomes -1 and is logged with its type and text.
TEST_F(BridgeTest, AuthenticationFailuresKeepTheLibrarysCode)
{
    EXPECT_EQ(login("1111"), -35);
    EXPECT_TRUE(log->contains("tarvo_auth failed: Entered password is invalid", TARVO_LOG_ERROR));
    tarvofake::failNext("auth", -34);
    EXPECT_EQ(login(), -34);
    tarvofake::setTokenPresent(false);
    EXPECT_EQ(login(), -7);
    tarvofake::setTokenPresent(true);
    tarvofake::throwNext("auth");
    EXPECT_EQ(login(), -1);  // an exception becomes -1
    EXPECT_TRUE(log->contains("libtarvo internal exception: tarvofake::InjectedException: injected", TARVO_LOG_ERROR));
    // the authentication time-out comes from the settings
    EXPECT_EQ(tarvofake::calls().back().length, 7000u);
}

TEST_F(BridgeTest, ThePasswordCallbackCutsLongCodesAtACharacterBoundary)
{
    // 300 bytes: "é" (2 bytes) repeated; the library's 257-byte buffer takes 256.
    std::string code;
    for (int i = 0; i < 150; ++i)
        code += "\xc3\xa9";
    core().setPassword(code.c_str());
    char buffer[8];
    // The length goes in as the buffer size and comes out as the bytes written. 6 leaves 5 bytes
    // of text after the terminator. Two whole 2-byte characters take 4 bytes, and the third would
    // be split, so 4 comes back.
    int length = 6;
    // 5 bytes of room: two whole characters, never half of the third
    ASSERT_EQ(libtarvo_password_function(0, buffer, &length, nullptr), 1);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::string(buffer), "\xc3\xa9\xc3\xa9");
    // through the library: 256 bytes fit exactly (128 characters)
    tarvofake::setAccessCode(code.substr(0, 256));
    EXPECT_EQ(lib().libtarvo_auth(code.c_str(), nullptr), 0);
    EXPECT_EQ(tarvofake::lastCodeReceived().size(), 256u);
    // an odd room of 255 bytes gets 254
    tarvofake::setPasswordBufferLength(256);
    tarvofake::setAccessCode(code.substr(0, 254));
    EXPECT_EQ(lib().libtarvo_auth(code.c_str(), nullptr), 0);
}

// Every refusal returns 0: a zero length, a null buffer, an auth type other than 0, and no stored
// code. The unsupported type still empties the buffer.
TEST_F(BridgeTest, ThePasswordCallbackRefusesWhatItCannotAnswer)
{
    core().setPassword("2468");
    char buffer[16] = "xxxxxxxxxxxxxxx";
    int length = 0;
    EXPECT_EQ(libtarvo_password_function(0, buffer, &length, nullptr), 0);
    EXPECT_EQ(buffer[0], 'x');  // a length of 0 writes nothing
    EXPECT_EQ(libtarvo_password_function(0, nullptr, &length, nullptr), 0);
    EXPECT_TRUE(log->contains("Bad string pointers", TARVO_LOG_WARN));
    length = 16;
    EXPECT_EQ(libtarvo_password_function(1, buffer, &length, nullptr), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_TRUE(log->contains("Need auth type password", TARVO_LOG_WARN));
    core().clearPassword();
    EXPECT_EQ(libtarvo_password_function(0, buffer, &length, nullptr), 0);
}

// The same setup with logPassword set to 1 in the settings.
class BridgeAskedToLogTheCode : public BridgeTest {
    halvane::prefs::Domain::Values settings() override { return {{"logPassword", halvane::prefs::Value(1LL)}}; }
};

TEST_F(BridgeAskedToLogTheCode, TheAccessCodeNeverReachesTheLog)
{
    EXPECT_TRUE(core().logPassword());
    ASSERT_EQ(login("2468"), 0);
    // Every logged text is scanned for the code, at any level.
    for (const auto &text : log->texts())
        EXPECT_EQ(text.find("2468"), std::string::npos) << text;
}

// Failures of mkdir, rm and getfileinfo become -1 with an error logged. An exception thrown during
// rm leaves the folder in place.
TEST_F(BridgeTest, FailedStorageCallsAreLoggedAndNormalised)
{
    ASSERT_EQ(login(), 0);
    EXPECT_EQ(lib().libtarvo_mkdir("/Docs/new"), 0);
    EXPECT_TRUE(tarvofake::exists("/Docs/new"));
    EXPECT_EQ(lib().libtarvo_mkdir("/Docs/new"), -1);  // fileExists (-12), normalised
    EXPECT_TRUE(
        log->contains("tarvo_mkdir failed: The file already exists and cannot be overwritten", TARVO_LOG_ERROR));
    EXPECT_EQ(lib().libtarvo_rename("/Docs/new", "/Pics/moved"), 0);
    EXPECT_EQ(lib().libtarvo_rm("/Docs/none", false), -1);
    EXPECT_EQ(lib().libtarvo_rm("/Pics/moved", true), 0);
    tarvo_FileInfo info;
    EXPECT_EQ(lib().libtarvo_getfileinfo_forPath("/Docs/none", &info), -1);
    tarvofake::throwNext("rm");
    EXPECT_EQ(lib().libtarvo_rm("/Docs", true), -1);
    EXPECT_TRUE(tarvofake::exists("/Docs"));
    EXPECT_EQ(lib().libtarvo_cleanupevault("Docs"), 0);
    EXPECT_EQ(tarvofake::calls().back().length, 100000u);
}

// These calls hand back the library's codes as they are and log no failure. A second open of an
// open file and a second close return the fake's codes. append extends the closed 32-byte file to
// 35 bytes.
TEST_F(BridgeTest, LibraryResultMethodsReturnTheLibrarysCodeWithoutLogging)
{
    ASSERT_EQ(login(), 0);
    EXPECT_EQ(lib().libtarvo_openfile("/Docs/up.bin"), 0);
    EXPECT_EQ(lib().libtarvo_openfile("/Docs/up.bin"), -30);
    EXPECT_EQ(lib().libtarvo_store("/Docs/up.bin", TarvoData(15, 1), false), -32);
    EXPECT_EQ(lib().libtarvo_store("/Docs/none", TarvoData(16, 1), false), -2);
    EXPECT_FALSE(log->containsPart("libtarvo_store failed"));
    EXPECT_EQ(lib().libtarvo_store("/Docs/up.bin", TarvoData(32, 7), true), 0);
    tarvo_FileInfo info;
    EXPECT_EQ(lib().libtarvo_closefile("/Docs/up.bin", &info), 0);
    EXPECT_EQ(info.size, 32u);
    EXPECT_EQ(lib().libtarvo_closefile("/Docs/up.bin", &info), -2);
    EXPECT_EQ(lib().libtarvo_append("/Docs/up.bin", TarvoData(3, 9)), 0);
    EXPECT_EQ(tarvofake::fileData("/Docs/up.bin")->size(), 35u);
    // the mode the bridge opens with is always "create"
    for (const auto &c : tarvofake::calls()) {
        if (c.name == "openfile") {
            EXPECT_EQ(c.length, static_cast<uint64_t>(TARVO_MODE_CREATE));
        }
    }
}

// An existing file is replaced. A failing information read after the write makes the whole call
// -1. Without an info record, no information call is made.
TEST_F(BridgeTest, CreateFileAlwaysOverwritesAndReadsTheInformationBack)
{
    ASSERT_EQ(login(), 0);
    tarvofake::addFile("/Docs/old.txt", "old");
    tarvo_FileInfo info;
    EXPECT_EQ(lib().libtarvo_createfile("/Docs/old.txt", TarvoData{'0', '1', '2', '3', '4', '5', '6', '7'}, &info), 0);
    EXPECT_EQ(tarvofake::fileData("/Docs/old.txt"), "01234567");
    EXPECT_EQ(info.size, 8u);
    tarvofake::failNext("getfileinfo", -11);
    EXPECT_EQ(lib().libtarvo_createfile("/Docs/x", TarvoData(4, 1), &info), -1);
    EXPECT_TRUE(log->contains("tarvo_getfileinfo failed: The requested path is absent", TARVO_LOG_ERROR));
    const size_t infos = tarvofake::callCount("getfileinfo");
    EXPECT_EQ(lib().libtarvo_createfile("/Docs/y", TarvoData(4, 1), nullptr), 0);
    EXPECT_EQ(tarvofake::callCount("getfileinfo"), infos);  // no record: no information call
}

// With the full flag and correctFullGetDir on, the bridge makes one getdir call plus one
// getfileinfo per entry; the plain listing makes no information calls. Both listings must give the
// same sizes and times. A creation time of 0 (b.txt) leaves both times unset.
TEST_F(BridgeTest, FolderListingsCarryTheFilesOwnSizeAndTheServersTimes)
{
    ASSERT_EQ(login(), 0);
    tarvofake::addFile("/Docs/a.txt", "hello", 1000, 2000);
    tarvofake::addFile("/Docs/b.txt", "x", 0, 2000);  // no creation time
    tarvofake::addFolder("/Docs/sub", 3000, 4000);
    // the setting is on by default: with the full flag the listing plus one
    // information call per entry
    ASSERT_TRUE(lib().correctFullGetDir());
    std::vector<TarvoDirInfo> list;
    EXPECT_EQ(lib().libtarvo_getdir(std::string("/Docs"), true, &list), 0);
    EXPECT_EQ(tarvofake::callCount("getdir"), 1u);
    EXPECT_EQ(tarvofake::callCount("getdir_quick"), 0u);
    EXPECT_EQ(tarvofake::callCount("getfileinfo"), 3u);
    ASSERT_EQ(list.size(), 3u);
    // Without the full flag: the listing alone, with the same values. The
    // stored size of a.txt is 16 (a whole cipher block): never shown.
    std::vector<TarvoDirInfo> plain;
    EXPECT_EQ(lib().libtarvo_getdir(std::string("/Docs"), false, &plain), 0);
    EXPECT_EQ(tarvofake::callCount("getfileinfo"), 3u);
    struct Case {
        const char *name;
        uint64_t size;
        int64_t created, modified;  // 0: no times
    };
    const Case cases[] = {{"a.txt", 5, 1000, 2000}, {"b.txt", 1, 0, 0}, {"sub", 0, 3000, 4000}};
    // Each case is checked against both listings, and the trace names which one failed.
    for (const auto *listing : {&list, &plain}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (listing == &list ? " full" : " plain"));
            const auto it =
                std::find_if(listing->begin(), listing->end(), [&](const TarvoDirInfo &d) { return d.name == c.name; });
            ASSERT_NE(it, listing->end());
            EXPECT_EQ(it->size, c.size);
            ASSERT_EQ(it->timeCreated.has_value(), c.created != 0);
            ASSERT_EQ(it->timeModified.has_value(), c.modified != 0);
            if (c.created != 0) {
                EXPECT_EQ(TarvoSecondsFromDate(*it->timeCreated), c.created);
                EXPECT_EQ(TarvoSecondsFromDate(*it->timeModified), c.modified);
            }
        }
    }
    // a listing of no path lists "/" and asks the information of "//name"
    list.clear();
    EXPECT_EQ(lib().libtarvo_getdir(std::nullopt, true, &list), 0);
    EXPECT_EQ(tarvofake::calls().back().path, "//Pics");
    // Listing a file as a folder returns the library's code and logs the error text.
    EXPECT_EQ(lib().libtarvo_getdir(std::string("/Docs/a.txt"), false, &list), -19);
    EXPECT_TRUE(
        log->contains("tarvo_getdir failed: Trying to access file as a directory or vice versa", TARVO_LOG_ERROR));
}

class BridgeWithFullListings : public BridgeTest {
    halvane::prefs::Domain::Values settings() override
    {
        // only the low byte counts: 256 is off
        return {{"libtarvo retrieve full directory information", halvane::prefs::Value(256LL)}};
    }
};

// Full listings are off in this fixture, so a single getdir call is made. Times are kept only when
// both are real: b.txt's creation time of 1 and c.txt's modified time of 0 each drop both times.
TEST_F(BridgeWithFullListings, TimesAreTakenOnlyWhenBothAreReal)
{
    TarvoLib &fresh = lib();
    EXPECT_FALSE(fresh.correctFullGetDir());
    ASSERT_EQ(login(), 0);
    tarvofake::addFile("/Docs/a.txt", "hello", 1000, 2000);
    tarvofake::addFile("/Docs/b.txt", "x", 1, 2000);
    tarvofake::addFile("/Docs/c.txt", "x", 5000, 0);
    std::vector<TarvoDirInfo> list;
    EXPECT_EQ(fresh.libtarvo_getdir(std::string("/Docs"), true, &list), 0);
    EXPECT_EQ(tarvofake::callCount("getdir"), 1u);
    for (const auto &e : list) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.timeCreated.has_value(), e.name == "a.txt");
        EXPECT_EQ(e.timeModified.has_value(), e.name == "a.txt");
        if (e.name == "a.txt") {
            EXPECT_EQ(e.size, 5u);  // the full listing gives the plaintext size
        }
    }
}

// The return value is the library's count, while placed gives the bytes actually copied into data.
TEST_F(BridgeTest, BlockReadsCopyIntoTheCallersData)
{
    ASSERT_EQ(login(), 0);
    std::string content(40, 'a');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 26);
    tarvofake::addFile("/Docs/f", content);
    TarvoData data(16, 'Z');
    uint64_t placed = 0;
    EXPECT_EQ(lib().libtarvo_readfile("/Docs/f", 16, &data, &placed), 16);
    EXPECT_EQ(std::string(data.begin(), data.end()), content.substr(16, 16));
    EXPECT_EQ(placed, 16u);
    // the tail: 8 file bytes, the count says 16 (one enciphered block and the padding)
    data.assign(16, 'Z');
    EXPECT_EQ(lib().libtarvo_readfile("/Docs/f", 32, &data, &placed), 16);
    EXPECT_EQ(placed, 8u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 8), content.substr(32));
    EXPECT_EQ(std::string(data.begin() + 8, data.end()), std::string(8, 'Z'));
    // a result of 0 leaves the data as it was
    tarvofake::failNext("read", 0);
    data.assign(4, 'Q');
    EXPECT_EQ(lib().libtarvo_readfile("/Docs/f", 0, &data), 0);
    EXPECT_EQ(data, TarvoData(4, 'Q'));
    // no data object: -1 without a library call
    const size_t reads = tarvofake::callCount("read");
    // A null data pointer returns -1 without any library call, as the unchanged read count shows.
    EXPECT_EQ(lib().libtarvo_readfile("/Docs/f", 0, nullptr), -1);
    EXPECT_EQ(tarvofake::callCount("read"), reads);
    // Offset 100 lies past the 40-byte file, and the library's code is returned as it is.
    EXPECT_EQ(lib().libtarvo_readfile("/Docs/f", 100, &data), -22);
    tarvofake::throwNext("read");
    EXPECT_EQ(lib().libtarvo_readfile("/Docs/f", 0, &data), -1);
}

// The optional is replaced on each call: it is filled for any file, even an empty one, and emptied
// when the library returns 0 or fails. A null pointer returns -1.
TEST_F(BridgeTest, WholeFileReads)
{
    ASSERT_EQ(login(), 0);
    tarvofake::addFile("/Docs/empty", "");
    tarvofake::addFile("/Docs/f", "content");
    std::optional<TarvoData> data = TarvoData{1};
    EXPECT_EQ(lib().libtarvo_getentirefile("/Docs/f", &data), 16);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "content");
    EXPECT_EQ(lib().libtarvo_getentirefile("/Docs/empty", &data), 16);
    ASSERT_TRUE(data);  // an empty file still gives a data object
    EXPECT_TRUE(data->empty());
    tarvofake::failNext("getentirefile", 0);
    EXPECT_EQ(lib().libtarvo_getentirefile("/Docs/f", &data), 0);
    EXPECT_FALSE(data);
    EXPECT_EQ(lib().libtarvo_getentirefile("/Docs/f", nullptr), -1);
    EXPECT_EQ(lib().libtarvo_getentirefile("/Docs/none", &data), -11);
    EXPECT_FALSE(data);
}

TEST_F(BridgeTest, HistoryRecordsMapOperationsAndKeepSixtyFourBitSizes)
{
    ASSERT_EQ(login(), 0);
    struct Row {
        int library;
        int32_t application;
    };
    const Row rows[] = {{0, 2}, {1, 3}, {2, 4}, {3, 5}, {4, 6}, {5, 7}, {6, 8}, {7, 11}, {8, 0}, {-1, 0}, {99, 0}};
    // Resets the fake and reconnects, so Docs has only the history made by this setup before the
    // rows are added.
    tarvofake::reset();
    tarvofake::addFolder("/Docs");
    tarvofake::setAccessCode("2468");
    core().connect();
    ASSERT_EQ(login(), 0);
    const auto before = tarvofake::history("Docs").size();
    // Each row is added with the same time, path and a size above 32 bits. Library operations 0 to
    // 7 map to the application's codes, and the unknown ones (8, -1, 99) map to 0. Record numbers
    // continue after the entries already present.
    for (const auto &row : rows)
        tarvofake::addHistory("Docs", tarvo_HistoryRecord{1400000000, row.library, "/Docs/big", 5000000000LL});
    std::optional<std::vector<TarvoHistoryEntry>> records;
    EXPECT_EQ(lib().libtarvo_getevaulthistory("Docs", std::nullopt, std::nullopt, &records), 0);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), before + std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto &r = (*records)[before + i];
        EXPECT_EQ(r.operation, rows[i].application) << rows[i].library;
        EXPECT_EQ(r.record, before + i);
        EXPECT_EQ(r.size, 5000000000ULL);
        EXPECT_EQ(TarvoSecondsFromDate(r.date), 1400000000);
    }
    EXPECT_EQ(lib().libtarvo_getevaulthistory("Docs", std::nullopt, std::nullopt, nullptr), -1);
}

TEST_F(BridgeTest, HistoryRangesNearNowAreOpenEnded)
{
    ASSERT_EQ(login(), 0);
    const TarvoDate now = TarvoDateFromSeconds(1700000000);
    TarvoLib::setNowForTesting(now);
    std::optional<std::vector<TarvoHistoryEntry>> records;
    // Reads the length fields of the last two recorded calls as the start and end sent to the
    // library.
    auto sentRange = [&]() {
        const auto calls = tarvofake::calls();
        return std::make_pair(calls[calls.size() - 2].length, calls.back().length);
    };
    using std::chrono::minutes;
    struct Row {
        std::optional<TarvoDate> from, to;
        uint64_t sentFrom, sentTo;
    };
    const TarvoDate from = TarvoDateFromSeconds(1600000000);
    // A missing start sends 0 for both. An end that is missing or within an hour of now is sent as
    // 0, an open end. Two hours back is sent as 1700000000 - 7200, and 61 minutes ahead as
    // 1700000000 + 3660.
    const Row rows[] = {
        {std::nullopt, now, 0, 0},  // no from: the whole history
        {from, std::nullopt, 1600000000, 0},
        {from, now + minutes(59), 1600000000, 0},
        {from, now - minutes(59), 1600000000, 0},
        {from, now - minutes(120), 1600000000, 1700000000 - 7200},
        {from, now + minutes(61), 1600000000, 1700000000 + 3660},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(lib().libtarvo_getevaulthistory("Docs", row.from, row.to, &records), 0);
        EXPECT_EQ(sentRange(), std::make_pair(row.sentFrom, row.sentTo));
    }
    // Restores the real clock so later tests are not affected.
    TarvoLib::setNowForTesting(std::nullopt);
}

TEST_F(BridgeTest, RateFieldsAreLitAndDimmedThroughTheMainQueueAndTransfersFeedTheRates)
{
    ASSERT_EQ(login(), 0);
    std::vector<std::pair<std::string, std::string>> posts;
    halvane::notify::Center::defaultCenter().addObserver(
        this, "", nullptr, [&](const halvane::notify::Notification &n) {
            posts.emplace_back(n.name, n.value<std::string>("color").value_or("?"));
        });
    // Drains the posts left from login before counting.
    halvane::dispatch::runMainQueuePending();
    posts.clear();
    EXPECT_EQ(lib().libtarvo_createfile("/Docs/f", TarvoData(1000, 1), nullptr), 0);
    EXPECT_TRUE(posts.empty());  // nothing posted on the calling thread
    // Two colour posts per transfer are queued for the main queue: highlight first, then dim. The
    // receive rate counts the library's 1008, not the 1000 bytes stored.
    EXPECT_EQ(halvane::dispatch::runMainQueuePending(), 2);
    EXPECT_EQ(
        posts,
        (std::vector<std::pair<std::string, std::string>>{{TarvosendRateFieldColor, TarvoColorSelectedTextBackground},
                                                          {TarvosendRateFieldColor, TarvoColorControlHighlight}}));
    EXPECT_EQ(core().lastSendRate().bytes(), 1000);
    std::optional<TarvoData> data;
    EXPECT_EQ(lib().libtarvo_getentirefile("/Docs/f", &data), 1008);
    EXPECT_EQ(core().lastRecvRate().bytes(), 1008);
    halvane::dispatch::runMainQueuePending();
    EXPECT_EQ(posts.back(),
              std::make_pair(std::string(TarvorecvRateFieldColor), std::string(TarvoColorControlHighlight)));
    halvane::notify::Center::defaultCenter().removeOwner(this);
    // a failed transfer adds nothing
    tarvofake::failNext("createfile", -23);
    EXPECT_EQ(lib().libtarvo_createfile("/Docs/g", TarvoData(50, 1), nullptr), -1);
    EXPECT_EQ(core().lastSendRate().bytes(), 1000);
}

// Removing the key in the fake goes through the library's callback, which logs its name at the
// test level in the library context and calls the handler once.
TEST_F(BridgeTest, KeyRemovalCallbackLogsForTheLibraryAndHandsOver)
{
    std::atomic<int> handed{0};
    TarvoSetKeyRemovedHandler([&] { ++handed; });
    ASSERT_EQ(login(), 0);
    tarvofake::removeKey();
    EXPECT_EQ(handed.load(), 1);
    bool found = false;
    for (const auto &r : log->records())
        found |=
            r.text == "tarvo_TokenCb_function" && r.context == TARVO_LOG_CONTEXT_LIBTARVO && r.level == TARVO_LOG_TEST;
    EXPECT_TRUE(found);
    // Clears the handler so it does not outlive the counter it captures by reference.
    TarvoSetKeyRemovedHandler(nullptr);
}
