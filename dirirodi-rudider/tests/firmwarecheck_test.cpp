// The key's firmware update check: the published versions fetched from the
// simulated reporting API, the key's version built from its status record,
// the question, and the update run on the worker thread.
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <halvane/log_mirror.h>

#include "key/firmwarecheck.h"
#include "support.h"

namespace {

using dashboard::test::app;
using dashboard::test::Services;

// Builds a key status record in state 7. The first byte list goes to info10 and the second to
// info18, each with its length. The text is copied with at most one byte less than the field, so
// the zeroed last byte of the value-initialised record keeps it terminated.
VXTokenStatus record(std::vector<uint8_t> first, std::vector<uint8_t> second, const char *text)
{
    VXTokenStatus status{};
    status.state = 7;
    std::copy(first.begin(), first.end(), status.info10);
    status.info10Length = static_cast<uint16_t>(first.size());
    std::copy(second.begin(), second.end(), status.info18);
    status.info18Length = static_cast<uint16_t>(second.size());
    std::strncpy(status.extraText, text, sizeof status.extraText - 1);
    return status;
}

TEST(FirmwareVersion, BuiltFromTheKeysStatusRecord)
{
    struct Case {
        std::vector<uint8_t> first, second;
        QString expected;
    } cases[] = {
        {{3, 1, 7}, {0x00, 0x2A}, "3.1.7.42"},
        {{1, 2}, {1, 0}, "1.2.256"},
        {{200, 255}, {}, "200.255.0"},
        {{9}, {0x01, 0x00, 0x00, 0x00, 0x05}, "9.5"},  // kept to 32 bits
        {{}, {0x10}, "0.16"},                          // the first byte is always taken
    };
    // The fourth case expects 0x0100000005 cut to 32 bits, which leaves 5. The fifth expects the
    // zeroed first info10 byte to appear as 0 even though the length is 0.
    for (const Case &c : cases)
        EXPECT_EQ(keySefwVersion(record(c.first, c.second, "")), c.expected) << c.expected.toStdString();
    VXTokenStatus full = record({1}, {}, "");
    // With the whole field filled, the version is expected to stop at the field's end, 64
    // characters, rather than run past it.
    std::memset(full.extraText, 'x', sizeof full.extraText);  // no terminating zero
    EXPECT_EQ(keyMcfwVersion(full), QString(64, 'x'));
    EXPECT_EQ(keyMcfwVersion(record({1}, {}, "2.0.1")), "2.0.1");
}

// The scripted key and token library.
struct Library {
    // Decides whether findNextToken reports a key or returns null.
    bool keyPresent = true;
    // Decides whether openToken hands out the handle or returns null.
    bool opens = true;
    VXTokenStatus status = record({3, 1, 7}, {0x00, 0x2A}, "3.1.7.42");
    // The status and message that every upgrade operation returns.
    int operationStatus = 200;
    const char *operationMessage = "Upgrade: ok";
    // Guards calls and hold, because the upgrade runs on the worker thread while the test thread
    // reads them.
    std::mutex mutex;
    // While true, the scripted operation spins, which keeps the update running on the worker
    // thread.
    bool hold = false;
    // The names of the library calls in the order they came, so tests can check which ones
    // happened.
    std::vector<std::string> calls;

    void call(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(what);
    }
    bool called(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(calls.begin(), calls.end(), what) != calls.end();
    }
};
// The lambdas in scripted() capture nothing, so they reach the current test's Library through this
// pointer. SetUp sets it and TearDown clears it.
Library *library = nullptr;
// Only the addresses matter. They act as distinct opaque objects that the scripted calls hand out
// and then recognise.
int searchObject, tokenInfoObject, handleObject;

TokenUpdateKeyApi scripted()
{
    TokenUpdateKeyApi api{};
    api.initSearch = []() -> void * { return &searchObject; };
    api.findNextToken = [](void *, long ms) -> TokenInfo * {
        // The search timeout is recorded in the name, so a test can check the value used, for
        // example "find 400".
        library->call("find " + std::to_string(ms));
        return library->keyPresent ? reinterpret_cast<TokenInfo *>(&tokenInfoObject) : nullptr;
    };
    api.destroySearch = [](void *) { library->call("destroySearch"); };
    api.getTokenStatus = [](const TokenInfo *, unsigned char **, int *) { return library->status; };
    api.openToken = [](const TokenInfo *) -> _TokenHandle * {
        library->call("open");
        return library->opens ? reinterpret_cast<_TokenHandle *>(&handleObject) : nullptr;
    };
    api.closeToken = [](_TokenHandle *handle) {
        // A close is recorded as "close" only for the handle that openToken gave out.
        library->call(handle == reinterpret_cast<_TokenHandle *>(&handleObject) ? "close" : "close other");
    };
    api.getContext = []() -> VXTokenContext { return VXTokenContext{}; };
    api.setParam = [](VXTokenContext, int id, const void *value) {
        // Recorded as "lend key" only when the token-handle parameter carries the opened handle.
        // Any other setting is just "param".
        library->call(id == VXTOKEN_PARAM_TOKEN_HANDLE && value == &handleObject ? "lend key" : "param");
        return 0;
    };
    api.vadidiOperation = [](VXTokenContext, const char *operation, void *) {
        library->call(std::string("operation ") + operation);
        // The mutex is taken anew on each pass, so the test thread can clear hold between passes
        // and let the operation finish.
        while (true) {
            std::lock_guard<std::mutex> lock(library->mutex);
            if (!library->hold)
                break;
        }
        VXTokenResult result{};
        result.status = library->operationStatus;
        // The message is duplicated with strdup so that freeResult can release it with free.
        result.message = strdup(library->operationMessage);
        return result;
    };
    api.freeResult = [](VXTokenResult result) { free(result.message); };
    api.releaseContext = [](VXTokenContext) { library->call("releaseContext"); };
    return api;
}

class FirmwareCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        // Must be set before any TokenUpdate is built, because the scripted calls read it.
        library = &lib;
        // A fresh mirror per test means log() holds only this test's lines. TearDown resets it
        // before the library pointer is cleared.
        mirror.emplace();
        ASSERT_TRUE(mirror->ready());
    }
    void TearDown() override
    {
        mirror.reset();
        library = nullptr;
    }
    std::string log() { return mirror->text(); }
    // The published versions as the worker fetches them.
    void fetch(TokenUpdate &update)
    {
        // Points the worker at the simulated reporting service, then waits up to 30 s for the
        // fetch thread to end.
        update.apiBase = services.url("/api/");
        update.mode = TokenUpdate::kModeFetch;
        update.start();
        ASSERT_TRUE(dashboard::test::waitFor([&] { return update.isFinished(); }, 30000));
    }

    Library lib;
    Services services;
    std::optional<halvane::test::LogMirror> mirror;
};

TEST_F(FirmwareCheckTest, PublishedVersionsAreFetchedAndCutAtTheSemicolon)
{
    ASSERT_TRUE(services.ready());
    {
        // This block ends the first TokenUpdate before the routes change. The request list then
        // holds just its two fetches: sefw first, then mcfw, both with platform=hard.
        TokenUpdate update(nullptr, scripted());
        fetch(update);
        EXPECT_EQ(update.sefwVersion, "3.1.7.42");
        EXPECT_EQ(update.mcfwVersion, "3.1.7.42");
        std::vector<std::string> targets;
        for (const auto &r : services.requests())
            targets.push_back(r.target);
        const std::vector<std::string> expected = {"/api/version.txt?package=sefw&platform=hard",
                                                   "/api/version.txt?package=mcfw&platform=hard"};
        EXPECT_EQ(targets, expected);
    }
    services.setRoutes("GET /api/version.txt status 200 3.1.8.1;signed 2027-01-04\n");
    TokenUpdate update(nullptr, scripted());
    fetch(update);
    EXPECT_EQ(update.sefwVersion, "3.1.8.1");
    EXPECT_EQ(update.mcfwVersion, "3.1.8.1");
}

TEST_F(FirmwareCheckTest, TheQuestionComesOnlyForAKeyThatIsKnownToBeOutdated)
{
    ASSERT_TRUE(services.ready());
    struct Case {
        const char *name;
        const char *routes;
        bool keyPresent;
        VXTokenStatus status;
        bool asked;
    } cases[] = {
        {"up to date", "", true, record({3, 1, 7}, {0x00, 0x2A}, "3.1.7.42"), false},
        {"older sefw", "", true, record({3, 1, 6}, {0x00, 0x2A}, "3.1.7.42"), true},
        {"other mcfw", "", true, record({3, 1, 7}, {0x00, 0x2A}, "3.1.7.41"), true},
        {"versions compared with their case", "GET /api/version.txt status 200 3.1.7.42a\n", true,
         record({3, 1, 7}, {0x00, 0x2A}, "3.1.7.42A"), true},
        {"no key", "", false, record({3, 1, 6}, {}, ""), false},
        {"failed fetch", "GET /api/version.txt status 500 down\n", true, record({3, 1, 6}, {}, ""), false},
        {"empty published version", "GET /api/version.txt empty 200\n", true, record({3, 1, 6}, {}, ""), false},
    };
    for (const Case &c : cases) {
        services.setRoutes(c.routes);
        // Safe without the mutex, because no worker runs between cases.
        lib.calls.clear();
        lib.keyPresent = c.keyPresent;
        lib.status = c.status;
        TokenUpdate update(nullptr, scripted());
        fetch(update);
        int asked = 0;
        // Stands in for the question dialog. It counts each call and answers Cancel, so
        // NeedUpdateToken is expected to return false in every case.
        update.askUpdate = [&](QWidget *) {
            ++asked;
            return false;  // Cancel
        };
        EXPECT_FALSE(update.NeedUpdateToken()) << c.name;
        EXPECT_EQ(asked, c.asked ? 1 : 0) << c.name;
        EXPECT_FALSE(lib.called("open")) << c.name;
        EXPECT_FALSE(update.isRunning()) << c.name;
        // Every case, including the one with no key, is expected to search with a 400 ms timeout
        // and destroy the search afterwards.
        EXPECT_TRUE(lib.called("find 400")) << c.name;
        EXPECT_TRUE(lib.called("destroySearch")) << c.name;
    }
}

TEST_F(FirmwareCheckTest, AnAcceptedUpdateRunsOnTheKeyAndReportsItsEnd)
{
    ASSERT_TRUE(services.ready());
    // An older sefw makes the key outdated, and the accepted question starts the upgrade. The
    // operation answers 409, which must come back through updateResult.
    lib.status = record({3, 1, 6}, {0x00, 0x01}, "3.1.7.42");
    lib.operationStatus = 409;
    lib.operationMessage = "Upgrade refused by the key service";
    TokenUpdate update(nullptr, scripted());
    fetch(update);
    update.askUpdate = [](QWidget *) { return true; };
    std::vector<std::string> seen;
    QObject::connect(&update, &TokenUpdate::updateFinished, [&] { seen.push_back("finished"); });
    QObject::connect(&update, &TokenUpdate::updateResult, [&](int code, QString message) {
        seen.push_back(std::to_string(code) + " " + message.toStdString());
    });
    // A second OK while the update runs starts nothing.
    lib.hold = true;
    bool second = true;
    // The timer can only fire while the first NeedUpdateToken call processes events. Its second
    // call must see the update running and return false, and only then does it release the worker.
    QTimer::singleShot(100, [&] {
        second = update.NeedUpdateToken();
        std::lock_guard<std::mutex> lock(lib.mutex);
        lib.hold = false;
    });
    EXPECT_FALSE(update.NeedUpdateToken());
    ASSERT_TRUE(update.wait(30000));
    // Delivers the signals queued from the worker thread before they are checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(second);
    // Exactly one open and one operation show that the second OK started nothing.
    EXPECT_EQ(std::count(lib.calls.begin(), lib.calls.end(), "open"), 1);
    EXPECT_EQ(std::count(lib.calls.begin(), lib.calls.end(), "operation upgradecode"), 1);
    EXPECT_TRUE(lib.called("lend key"));
    EXPECT_TRUE(lib.called("close"));
    EXPECT_TRUE(lib.called("releaseContext"));
    // After the update, the handle is expected to be closed and cleared, and the context released.
    EXPECT_EQ(update.tokenHandle, nullptr);
    const std::vector<std::string> expected = {"finished", "409 Upgrade refused by the key service"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor is restored";
    EXPECT_NE(log().find("Can't start token upgrade process already running"), std::string::npos) << log();
    EXPECT_NE(log().find("Update Token result: 409 Upgrade refused by the key service"), std::string::npos) << log();
}

TEST_F(FirmwareCheckTest, AKeyThatCannotBeOpenedIsNotUpdated)
{
    ASSERT_TRUE(services.ready());
    lib.status = record({3, 1, 6}, {0x00, 0x01}, "3.1.7.42");
    // Opening fails, so no thread starts and no operation runs. The wait cursor is still expected
    // to be restored.
    lib.opens = false;
    TokenUpdate update(nullptr, scripted());
    fetch(update);
    update.askUpdate = [](QWidget *) { return true; };
    EXPECT_FALSE(update.NeedUpdateToken());
    EXPECT_TRUE(lib.called("open"));
    EXPECT_FALSE(lib.called("operation upgradecode"));
    EXPECT_FALSE(update.isRunning());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace
