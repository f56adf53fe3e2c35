// Key status and key-service status: the status texts, the key stage with a
// scripted token library, and the key-service stage against the simulated
// key service with a scripted key authentication in place of the dialogs.
#include <QSignalSpy>

#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "vxlogger.h"
#include "support.h"
#include "key/tokenstatus.h"

using dashboard::test::Services;

namespace {

// ------------------------------------------------------ scripted token library

struct KeyScript {
    // False makes keyFind return null, as when no key is attached.
    bool keyFound = true;
    // The status record that keyStatus returns for the found key.
    VXTokenStatus status{};
    // The ATR bytes keyStatus copies out; their size becomes the reported length, and they must
    // fit the 64-byte buffer keyStatus expects to be offered.
    std::vector<unsigned char> atr;
    // searches counts keyInit calls and destroyed counts keyDestroy calls, so each search can be
    // checked to be released.
    int searches = 0, destroyed = 0;
    // The arguments of the last keyInit and keyFind calls.
    unsigned flags = 0;
    long timeout = 0;
};
// Global state, because the C-style callbacks take no context pointer; SetUp resets it before
// every test.
KeyScript keys;
// The one token the fake library ever finds; keyStatus checks that it gets this address back.
TokenInfo fakeInfo{};
// Only its address is used, as the search handle.
int fakeSearch;

// Counts the search and returns &fakeSearch, the handle the code under test later passes to
// keyDestroy.
void *keyInit(unsigned flags)
{
    ++keys.searches;
    keys.flags = flags;
    return &fakeSearch;
}
// Records the wait it was given and returns the fake token, or null when the script has no key.
TokenInfo *keyFind(void *, long ms)
{
    keys.timeout = ms;
    return keys.keyFound ? &fakeInfo : nullptr;
}
// Checks that a 64-byte buffer is offered, copies the scripted ATR into it, and replaces *length
// with the ATR's real size; the three bytes set in SetUp give 3.
VXTokenStatus keyStatus(const TokenInfo *info, unsigned char **atr, int *length)
{
    EXPECT_EQ(info, &fakeInfo);
    EXPECT_EQ(*length, 64);
    memcpy(*atr, keys.atr.data(), keys.atr.size());
    *length = static_cast<int>(keys.atr.size());
    return keys.status;
}
// Checks that the handle is the one keyInit gave, and counts the release.
void keyDestroy(void *search)
{
    EXPECT_EQ(search, &fakeSearch);
    ++keys.destroyed;
}
// The table TokenStatus gets in place of the real token library.
const TokenStatusKeyApi kKeys{&keyInit, &keyFind, &keyStatus, &keyDestroy};

// ------------------------------------------------ scripted key authentication

struct GuiScript {
    // The value guiAuthenticate returns; a non-zero value fails the start before the callback is
    // kept.
    int startResult = 0;
    // Makes guiCreate return null.
    bool createFails = false;
    int created = 0, released = 0, started = 0;
    // The ticket the code under test passed to the authentication.
    std::string ticket;
    // Kept only after a successful start. Non-null means an authentication is running:
    // untilAuthenticating waits for it, and finishAuthentication clears it.
    vxtoken_gui_result_fn callback = nullptr;
    void *userData = nullptr;
};
GuiScript gui;
int fakeInstance;

// Returns null when the script says creation fails; otherwise fakeInstance's address stands in as
// the opaque instance.
vxtoken_gui_instance *guiCreate()
{
    if (gui.createFails)
        return nullptr;
    ++gui.created;
    return reinterpret_cast<vxtoken_gui_instance *>(&fakeInstance);
}
// Checks that no key type is requested and records the ticket. A scripted failure returns before
// the callback is stored, so a failed start leaves callback null.
int guiAuthenticate(vxtoken_gui_instance *, const char *ticket, const char *keyType, vxtoken_gui_result_fn fn,
                    void *userData)
{
    EXPECT_EQ(keyType, nullptr);
    ++gui.started;
    gui.ticket = ticket;
    if (gui.startResult != 0)
        return gui.startResult;
    gui.callback = fn;
    gui.userData = userData;
    return 0;
}
// Counts releases, so the tests can check that an instance is released exactly once.
int guiRelease(vxtoken_gui_instance *)
{
    ++gui.released;
    return 0;
}
// The table TokenStatus gets in place of the dialogs library.
const TokenStatusGuiApi kGui{&guiCreate, &guiAuthenticate, &guiRelease};

// The dialogs library ending the authentication (once, on the main thread).
void finishAuthentication(int code, const char *text)
{
    // The callback is cleared before the call, so a second finish fails this assertion instead of
    // calling twice.
    ASSERT_NE(gui.callback, nullptr);
    auto callback = gui.callback;
    gui.callback = nullptr;
    callback(code, text, gui.userData);
}

// Fills state, flags and the network number (kept in aidValue); the default network 1 is the one
// strNetworkType names "Production network".
VXTokenStatus statusRecord(int state, int flags = 0x0E, int network = 1)
{
    VXTokenStatus s{};
    s.flags = flags;
    s.state = state;
    s.aidValue = network;
    return s;
}

// Makes sure the shared application exists and resets both scripts, with a three-byte ATR, so no
// test sees another test's counters or results.
class TokenStatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dashboard::test::app();
        keys = KeyScript{};
        keys.atr = {0x3B, 0x02, 0xAF};
        gui = GuiScript{};
    }
};

// A status object with every outcome signal recorded.
struct StatusRun {
    // Builds TokenStatus with both scripted tables; an empty base keeps the object's own
    // serviceBase.
    explicit StatusRun(const QString &base = QString()) : status(nullptr, kKeys, kGui)
    {
        if (!base.isEmpty())
            status.serviceBase = base;
    }
    // Starts the key stage and waits until the request has ended.
    bool untilIdle(int limitMs = 60000)
    {
        // The wait ends only when the object reports isFinished and has no request active, so it
        // also covers a key-service stage that start set off.
        status.start();
        return dashboard::test::waitFor([&] { return status.isFinished() && !status.requestActive; }, limitMs);
    }
    // Declared before the spies, so it exists when they connect to it during construction.
    TokenStatus status;
    QSignalSpy scReady{&status, &TokenStatus::infoSCReady};
    QSignalSpy ksReady{&status, &TokenStatus::infoKSReady};
    QSignalSpy canceled{&status, &TokenStatus::infoKSCanceled};
    QString lastCancel() const { return canceled.isEmpty() ? QString("<none>") : canceled.last().at(0).toString(); }
};

// ------------------------------------------------------------------- texts

TEST_F(TokenStatusTest, StatusTexts)
{
    TokenStatus status(nullptr, kKeys, kGui);
    status.serviceBase = "https://keys.example/";
    status.authResultText = "message from the front end";
    // The suffix added to texts for faults that need support.
    const QString contact = "\nPlease contact support@vexlor.com for assistance.";
    const struct {
        int ks, token;
        QString text;
    } cases[] = {
        {200, 0, "<b>No key present</b>"},
        {200, 1,
         "<b>A non-compatible device was detected.</b>\nConnect a Vexlor approved USB or NFC device, then click "
         "\"Refresh\" to view the status."},
        {200, 2, "<b>Key is not initialized</b>"},
        {200, 3, "<b>Key is blank</b>"},
        {200, 4, "<b>Blank Tessivo</b>"},
        {200, 5, "<b>Blank ServiceKey</b>"},
        {200, 6, "<b>Key is not properly initialized. </b>" + contact},
        {200, 7, "<b>Key is active and operating normally</b>"},
        {200, 8, "<b>Key has an internal error. </b>" + contact},
        {200, 204, "<b>SSL error occured. See dashboard.log for details</b>"},
        {200, 9, "Unknown status 9"},
        {200, -1, "Unknown status -1"},
        {400, 7, "<b>Unknown server error.</b> " + contact},
        {403, 7, "<b>Key is temporarily blocked</b>"},
        {408, 0, "<b>Key is disabled</b>"},
        {421, 7,
         "This key is part of a KeySet that has not been fully activated.  Go to <a "
         "href=\"https://keys.example/new-keyset/\">https://keys.example/new-keyset/</a> to activate your KeySet"},
        {422, 7,
         "This key is part of a KeySet that has not been fully activated.  Go to <a "
         "href=\"https://keys.example/new-keyset/\">https://keys.example/new-keyset/</a> to activate your KeySet"},
        {500, 7, "<b>Halvane error.</b> " + contact},
        {503, 7,
         "<b>Unable to read status data.</b> \nPlease make sure your internet connection is working properly.\nAlso, "
         "make sure your Key is connected properly. \nPress \"Refresh\" to try again."},
        {504, 7, "<b>Server communication error.</b> " + contact},
        {505, 204, "<b>Server communication error.</b> " + contact},
        {590, 7, "<b>Key status request was canceled. Click \"Refresh\" to try again.</b>"},
        {603, 7, "<b>Key status request was canceled. Click \"Refresh\" to try again.</b>"},
        {605, 7, "<b>Operation cancelled because of timeout<b>"},
        {999, 7, "Authorization error. Code = 999 message from the front end"},
        {0, 7, "Authorization error. Code = 0 message from the front end"},
    };
    // With ksCode 200 the text follows tokenStatus, and unlisted values give "Unknown status N".
    // Other codes pick the text themselves: 403 with token 7 reads "blocked", and 505 with token
    // 204 shows the server error, not the SSL one. 421 and 422 link to serviceBase plus
    // "new-keyset/". Unlisted codes such as 999 or 0 give "Authorization error. Code = N" followed
    // by authResultText.
    for (const auto &c : cases) {
        status.ksCode = c.ks;
        status.tokenStatus = c.token;
        EXPECT_EQ(status.strTokenStatus(), c.text) << c.ks << " " << c.token;
    }
}

TEST_F(TokenStatusTest, NetworkAndKeyTypeNames)
{
    // Network 0 has no text, and any number not named gives "Unknown network N".
    EXPECT_EQ(TokenStatus::strNetworkType(0), "");
    EXPECT_EQ(TokenStatus::strNetworkType(1), "<b>Production network</b>");
    EXPECT_EQ(TokenStatus::strNetworkType(2), "<b>Developers network</b>");
    EXPECT_EQ(TokenStatus::strNetworkType(3), "<b>Test network</b>");
    EXPECT_EQ(TokenStatus::strNetworkType(7), "Unknown network 7");
    // Key type names match case by case: "master_token" is unknown.
    EXPECT_EQ(TokenStatus::verboseTokenType("TOKEN"), "Tessivo");
    EXPECT_EQ(TokenStatus::verboseTokenType("MASTER_TOKEN"), "ServiceKey");
    EXPECT_EQ(TokenStatus::verboseTokenType("master_token"), "Unknown key");
    EXPECT_EQ(TokenStatus::verboseTokenType(""), "Unknown key");
    const unsigned char atr[] = {0x3B, 0x02, 0x0A};
    // Each byte becomes two upper-case hex digits and a space, so three bytes give "3B 02 0A "
    // with a trailing space, and a length of 0 gives "".
    EXPECT_EQ(TokenStatus::atrToText(atr, 3), "3B 02 0A ");
    EXPECT_EQ(TokenStatus::atrToText(atr, 0), "");
}

// --------------------------------------------------------------- key stage

TEST_F(TokenStatusTest, KeyStageWithoutAWorkingKeyEndsWithoutTheService)
{
    // Without a working key (no key, a blank key, an internal error) the run ends after the key
    // stage. It gives one SC-ready signal, one cancel with an empty text, and no KS-ready signal.
    const struct {
        const char *what;
        bool found;
        int state;
        int tokenStatus;
        QString keyType, text;
    } cases[] = {
        {"no key", false, 0, 0, "Unknown", "<b>No key present</b>"},
        {"blank Tessivo", true, 4, 4, "Tessivo", "<b>Blank Tessivo</b>"},
        {"blank ServiceKey", true, 5, 5, "ServiceKey", "<b>Blank ServiceKey</b>"},
        {"internal error", true, 8, 8, "Unknown",
         "<b>Key has an internal error. </b>\nPlease contact support@vexlor.com for assistance."},
    };
    for (const auto &c : cases) {
        keys = KeyScript{};
        keys.keyFound = c.found;
        keys.atr = {0x3B, 0x02};
        // Network 2 and a two-byte ATR differ from the SetUp defaults, so the checks below show
        // these values were taken from this record.
        keys.status = statusRecord(c.state, 0x0C, 2);
        // A base nothing answers: the service must not be asked.
        StatusRun run("https://127.0.0.1:1/");
        ASSERT_TRUE(run.untilIdle()) << c.what;
        EXPECT_EQ(run.scReady.count(), 1) << c.what;
        EXPECT_EQ(run.canceled.count(), 1) << c.what;
        EXPECT_EQ(run.lastCancel(), "") << c.what;
        EXPECT_EQ(run.ksReady.count(), 0) << c.what;
        EXPECT_EQ(run.status.tokenStatus, c.tokenStatus) << c.what;
        EXPECT_EQ(run.status.keyType, c.keyType) << c.what;
        EXPECT_EQ(run.status.statusText, c.text) << c.what;
        // The ATR text and the network number come from the record only when a key was found; with
        // no key they stay empty and 0.
        EXPECT_EQ(run.status.atrText, c.found ? "3B 02 " : "") << c.what;
        EXPECT_EQ(run.status.networkType, c.found ? 2 : 0) << c.what;
        // In every case keyInit gets only the PC/SC search flag and keyFind a 400 ms wait.
        EXPECT_EQ(keys.flags, static_cast<unsigned>(VXTOKEN_SEARCH_PCSC)) << "readers only";
        EXPECT_EQ(keys.timeout, 400);
        // Each run releases its search exactly once and never creates an authentication instance.
        EXPECT_EQ(keys.destroyed, 1) << c.what;
        EXPECT_EQ(gui.created, 0) << c.what;
    }
}

// Returns the found key's state, or 0 when there is no key, and releases its search on both calls,
// hence two destroys.
TEST_F(TokenStatusTest, OneShotStatusReadsTheFirstKey)
{
    keys.status = statusRecord(7);
    EXPECT_EQ(TokenStatus::getStatusFromToken(kKeys), 7);
    keys.keyFound = false;
    EXPECT_EQ(TokenStatus::getStatusFromToken(kKeys), 0);
    EXPECT_EQ(keys.destroyed, 2);
}

// ------------------------------------------------------- key-service stage

class KeyServiceTest : public TokenStatusTest {
protected:
    // Key-service tests start from state 7, so the run goes on past the key stage to the service;
    // they also need a running services program.
    void SetUp() override
    {
        TokenStatusTest::SetUp();
        ASSERT_TRUE(services.ready());
        keys.status = statusRecord(7);
    }
    // "untrusted" and "misnamed" are further listeners of the simulated services, used for the
    // certificate failures.
    QString base(const std::string &listener = "main") const { return services.url("/", listener); }
    // Waits until the authentication has been started with the ticket.
    static bool untilAuthenticating()
    {
        // Non-null once guiAuthenticate has kept a callback, that is, once the ticket was fetched
        // and the authentication started.
        return dashboard::test::waitFor([] { return gui.callback != nullptr; });
    }
    std::vector<dashboard::test::Recorded> viewRequests() const
    {
        std::vector<dashboard::test::Recorded> list;
        for (const auto &r : services.requests())
            if (r.target == "/a/view.json")
                list.push_back(r);
        return list;
    }
    Services services;
};

// The full successful flow: GET /a/get-ticket/ gives a ticket starting with "KS", the scripted
// authentication receives it, and when it ends with 200 the service gets a POST with that issued
// ticket, whose view names the key.
TEST_F(KeyServiceTest, AServiceKeyIsNamedFromTheViewAfterTheIssuedTicketWasAuthenticated)
{
    services.setRoutes(
        "POST /a/view.json status 200 "
        "{\"error\":false,\"message\":{\"status\":\"active\",\"type\":\"MASTER_TOKEN\",\"title\":\"Office key\"}}\n");
    StatusRun run(base());
    run.status.start();
    ASSERT_TRUE(untilAuthenticating());
    EXPECT_TRUE(run.status.requestActive);
    const std::vector<dashboard::test::Recorded> requests = services.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/a/get-ticket/");
    EXPECT_NE(services.head(requests[0].seq).find("User-Agent: Dashboard\r\n"), std::string::npos);
    // Only the ticket's prefix is fixed by the simulator's reply.
    EXPECT_EQ(gui.ticket.rfind("KS", 0), 0u) << gui.ticket;
    EXPECT_EQ(run.status.ksTicket.toStdString(), gui.ticket);

    // The key returns a new ticket; the service is asked with the one it issued.
    finishAuthentication(200, "a-new-ticket");
    ASSERT_TRUE(dashboard::test::waitFor([&] { return !run.status.requestActive; }));
    EXPECT_EQ(run.ksReady.count(), 1);
    EXPECT_EQ(run.canceled.count(), 0);
    EXPECT_EQ(run.status.keyType, "ServiceKey");
    EXPECT_EQ(run.status.keyTitle, "Office key");
    EXPECT_EQ(run.status.statusText, "<b>Key is active and operating normally</b>");
    EXPECT_EQ(run.status.authResultText, "a-new-ticket");
    EXPECT_EQ(gui.released, 1) << "the instance goes once the authentication has ended";
    const auto views = viewRequests();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(services.body(views[0].seq), "ticket=" + gui.ticket);
    const std::string head = services.head(views[0].seq);
    EXPECT_NE(head.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("User-Agent: Dashboard\r\n"), std::string::npos) << head;
}

TEST_F(KeyServiceTest, TheTicketIsSentFullyPercentEncoded)
{
    services.setRoutes("GET /a/get-ticket/ status 200 Shop name:p:2a/+=&~._-\\0tail\n");
    StatusRun run(base());
    run.status.start();
    ASSERT_TRUE(untilAuthenticating());
    EXPECT_EQ(gui.ticket, "Shop name:p:2a/+=&~._-") << "the body ends at its zero byte";
    finishAuthentication(200, "new");
    ASSERT_TRUE(dashboard::test::waitFor([&] { return !run.status.requestActive; }));
    const auto views = viewRequests();
    ASSERT_EQ(views.size(), 1u);
    // Every character but letters, digits and "-._~" is percent-encoded, space as %20 (not +), and
    // ':', '/', '+', '=' and '&' as well.
    EXPECT_EQ(services.body(views[0].seq), "ticket=Shop%20name%3Ap%3A2a%2F%2B%3D%26~._-");
}

// An empty route leaves the simulator's own view answer, a Tessivo named "Key". KS-ready needs
// "error" false plus a "message" object. A true or missing "error" gives "Key service error". A
// missing "message" gives no signal at all, and a message without a type gives "Unknown key".
TEST_F(KeyServiceTest, ViewAnswers)
{
    const struct {
        const char *what;
        std::string route;
        int ready;
        QString cancel;
        QString keyType, title;
    } cases[] = {
        {"a Tessivo", "", 1, "<none>", "Tessivo", "Key"},
        {"error true", "status 200 {\"error\":true,\"message\":{\"type\":\"TOKEN\"}}", 0, "Key service error",
         "Unknown", ""},
        {"no error member", "status 200 {\"message\":{\"type\":\"TOKEN\"}}", 0, "Key service error", "Unknown", ""},
        {"no message: no signal", "status 200 {\"error\":false}", 0, "<none>", "Unknown", ""},
        {"a message without type or title", "status 200 {\"error\":false,\"message\":{}}", 1, "<none>", "Unknown key",
         ""},
        {"not JSON", "status 200 <html>oops</html>", 0, "Cannot parse server response", "Unknown", ""},
        {"HTTP 500", "status 500 broken", 0, "Key service communication error Http reply = 500 Error = ", "Unknown",
         ""},
    };
    for (const auto &c : cases) {
        gui = GuiScript{};
        services.setRoutes(c.route.empty() ? "" : "POST /a/view.json " + c.route + "\n");
        StatusRun run(base());
        run.status.start();
        ASSERT_TRUE(untilAuthenticating()) << c.what;
        finishAuthentication(200, "new");
        ASSERT_TRUE(dashboard::test::waitFor([&] { return !run.status.requestActive; })) << c.what;
        // Runs the event loop for 100 ms more, so a signal arriving late after the request ends is
        // still counted.
        dashboard::test::waitFor([] { return false; }, 100);
        EXPECT_EQ(run.ksReady.count(), c.ready) << c.what;
        // The HTTP 500 text ends in a network error text that is not fixed, so only its start is
        // compared.
        if (QString(c.cancel).endsWith("Error = "))
            EXPECT_TRUE(run.lastCancel().startsWith(c.cancel)) << c.what << ": " << run.lastCancel().toStdString();
        else
            EXPECT_EQ(run.lastCancel(), c.cancel) << c.what;
        EXPECT_EQ(run.status.keyType, c.keyType) << c.what;
        EXPECT_EQ(run.status.keyTitle, c.title) << c.what;
    }
}

// A failing authentication code sets ksCode and the status text, sends the same text as a cancel,
// and leads to no view request.
TEST_F(KeyServiceTest, AuthenticationOutcomesGiveTheirTexts)
{
    const struct {
        int code;
        const char *text;
        QString expected;
    } cases[] = {
        {603, "Operation cancelled", "<b>Key status request was canceled. Click \"Refresh\" to try again.</b>"},
        {403, "blocked", "<b>Key is temporarily blocked</b>"},
        {999, "Strange failure", "Authorization error. Code = 999 Strange failure"},
    };
    for (const auto &c : cases) {
        gui = GuiScript{};
        services.setRoutes("");
        StatusRun run(base());
        run.status.start();
        ASSERT_TRUE(untilAuthenticating()) << c.code;
        finishAuthentication(c.code, c.text);
        ASSERT_TRUE(dashboard::test::waitFor([&] { return !run.status.requestActive; })) << c.code;
        EXPECT_EQ(run.status.ksCode, c.code);
        EXPECT_EQ(run.status.statusText, c.expected);
        EXPECT_EQ(run.lastCancel(), c.expected);
        EXPECT_EQ(viewRequests().size(), 0u) << "no view after a failed authentication";
    }
    // The 421 text contains the base, whose port changes from run to run, so it is checked by
    // containment after the loop.
    gui = GuiScript{};
    StatusRun run(base());
    run.status.start();
    ASSERT_TRUE(untilAuthenticating());
    finishAuthentication(421, "keyset");
    ASSERT_TRUE(dashboard::test::waitFor([&] { return !run.status.requestActive; }));
    EXPECT_TRUE(run.lastCancel().contains(base() + "new-keyset/")) << run.lastCancel().toStdString();
}

// Failures of the ticket request end the run before any authentication starts. Certificate
// failures set tokenStatus to 204, whose text is the SSL error; the others keep the key's 7. A
// reply code of 0 goes with the failures where no HTTP status came back.
TEST_F(KeyServiceTest, TicketRequestFailures)
{
    const struct {
        const char *what;
        std::string listener, route;
        int tokenStatus;
        QString cancelStart;
        int timeoutMs;  // only the hang waits for it; the others end by their failure
    } cases[] = {
        {"untrusted certificate", "untrusted", "", 204,
         "Key service communication error Http reply = 0 Error = ", 30000},
        {"certificate for another host", "misnamed", "", 204,
         "Key service communication error Http reply = 0 Error = ", 30000},
        {"HTTP 404", "main", "GET /a/get-ticket/ status 404 gone", 7,
         "Key service communication error Http reply = 404 Error = ", 30000},
        {"connection closed", "main", "GET /a/get-ticket/ close", 7,
         "Key service communication error Http reply = 0 Error = ", 30000},
        {"no answer within the time limit", "main", "GET /a/get-ticket/ hang", 7,
         "Key service communication error Http reply = 0 Error = ", 1000},
    };
    for (const auto &c : cases) {
        gui = GuiScript{};
        services.setRoutes(c.route.empty() ? "" : c.route + "\n");
        StatusRun run(base(c.listener));
        // Set before the run starts; the hang case is ended by this limit, after 1 s.
        run.status.requestTimeoutMs = c.timeoutMs;
        ASSERT_TRUE(run.untilIdle()) << c.what;
        EXPECT_EQ(run.status.tokenStatus, c.tokenStatus) << c.what;
        EXPECT_TRUE(run.lastCancel().startsWith(c.cancelStart)) << c.what << ": " << run.lastCancel().toStdString();
        EXPECT_EQ(gui.started, 0) << c.what;
        if (c.tokenStatus == 204) {
            EXPECT_EQ(run.status.strTokenStatus(), "<b>SSL error occured. See dashboard.log for details</b>");
        }
    }
}

// Both ways the start can fail (creation gives null, or authenticate returns 11) end the request
// with one cancel and leave no instance. Only an instance that was actually created is released.
TEST_F(KeyServiceTest, AnAuthenticationThatCannotStartEndsTheRequest)
{
    for (const bool createFails : {true, false}) {
        gui = GuiScript{};
        gui.createFails = createFails;
        gui.startResult = createFails ? 0 : 11;
        StatusRun run(base());
        ASSERT_TRUE(run.untilIdle()) << "the refresh is not left locked";
        EXPECT_EQ(run.canceled.count(), 1);
        EXPECT_EQ(run.lastCancel(), "The key authorization could not be started");
        EXPECT_EQ(run.status.guiInstance, nullptr);
        EXPECT_EQ(gui.released, createFails ? 0 : 1);
        // And a second request runs again.
        gui.createFails = false;
        gui.startResult = 0;
        // The same object then runs a full request, which shows the failed start left it usable.
        run.status.start();
        ASSERT_TRUE(untilAuthenticating());
        finishAuthentication(200, "new");
        ASSERT_TRUE(dashboard::test::waitFor([&] { return !run.status.requestActive && run.ksReady.count() == 1; }));
    }
}

// Cancelling during authentication releases the instance at once, ends the request with ksCode 603
// and emits a cancel. The late callback still emits a cancel, with the text for code 590, without
// a second release.
TEST_F(KeyServiceTest, CancelWhileAuthenticatingAndTheLateResult)
{
    StatusRun run(base());
    run.status.start();
    ASSERT_TRUE(untilAuthenticating());
    run.status.terminateKSRequest();
    EXPECT_EQ(gui.released, 1);
    EXPECT_FALSE(run.status.requestActive);
    EXPECT_EQ(run.status.ksCode, 603);
    EXPECT_EQ(run.lastCancel(), "Token status request cancelled");
    // The cancelled task still reports, with the status of the cancel.
    finishAuthentication(590, "cancelled");
    EXPECT_EQ(run.canceled.count(), 2);
    EXPECT_EQ(run.lastCancel(), "<b>Key status request was canceled. Click \"Refresh\" to try again.</b>");
    EXPECT_EQ(gui.released, 1) << "nothing released twice";

    // Without an authentication running, a cancel only logs.
    const int before = run.canceled.count();
    run.status.terminateKSRequest();
    EXPECT_EQ(run.canceled.count(), before);
}

TEST_F(KeyServiceTest, AResultAfterTheObjectIsGoneIsIgnored)
{
    {
        StatusRun run(base());
        run.status.start();
        ASSERT_TRUE(untilAuthenticating());
    }
    // Destroying the object while the authentication runs releases the instance; the callback that
    // comes later must touch nothing of the object.
    EXPECT_EQ(gui.released, 1) << "the destructor releases the running authentication";
    // Reaches nothing (and frees its guard): a use after free shows under the sanitizers.
    finishAuthentication(603, "cancelled");
}

// Mirrors the log library's output to a file, then checks that neither ticket, the authentication
// text nor the view's title appears in it.
TEST_F(KeyServiceTest, NoTicketAuthenticationTextOrReplyBodyReachesTheLog)
{
    services.setRoutes(
        "POST /a/view.json status 200 "
        "{\"error\":false,\"message\":{\"status\":\"active\",\"type\":\"MASTER_TOKEN\",\"title\":\"Private-Title-7\"}}\n");
    // Every line the log library writes, mirrored to a file of the test's.
    halvane::test::TempDir dir("tokenstatus-log");
    FILE *mirror = fopen((dir / "mirror.log").c_str(), "w");
    ASSERT_NE(mirror, nullptr);
    // Set before the run and cleared before fclose, so the library never writes to a closed FILE.
    vxlogger_set_param(VXLOGGER_PARAM_MIRROR, mirror);
    StatusRun run(base());
    run.status.start();
    ASSERT_TRUE(untilAuthenticating());
    finishAuthentication(200, "SECRET-NEW-TICKET");
    ASSERT_TRUE(dashboard::test::waitFor([&] { return !run.status.requestActive; }));
    const std::string ticket = gui.ticket;
    ASSERT_FALSE(ticket.empty());
    vxlogger_set_param(VXLOGGER_PARAM_MIRROR, nullptr);
    fclose(mirror);
    const std::string log = dashboard::test::readFile(dir / "mirror.log");
    // These presence checks show that the mirror captured the run, so the absence checks below
    // cannot pass on an empty file.
    ASSERT_NE(log.find("requestKSTicket_reply http status = 200"), std::string::npos) << "the log was read";
    EXPECT_EQ(log.find(ticket), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRET-NEW-TICKET"), std::string::npos) << log;
    ASSERT_NE(log.find("JSON received"), std::string::npos) << "the view was answered: " << log;
    EXPECT_EQ(log.find("Private-Title-7"), std::string::npos) << log;
}

}  // namespace
