// Login, vault clean-up and logout end to end: the simulated server with a
// user and vaults, the simulated key as a network key in the library's
// token context, and a double of the dialogs library's authentication that
// answers with the front end's ticket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage_user_rig.h"

using namespace std::chrono_literals;

namespace {

struct LoginSeen {
    int code = 0;
    std::string text;
    std::vector<std::string> vaultNames;
    std::vector<uint64_t> vaultFlags;
    std::string user;
    std::string domain;
    uint64_t roles = 0;
    std::vector<unsigned char> puid;
};

std::mutex lock;
std::condition_variable changed;
std::vector<LoginSeen> seen;

void onLoginComplete(xtarvo_session *s)
{
    LoginSeen c;
    c.code = s->code;
    if (s->code < 0 && s->result)
        c.text = static_cast<const char *>(s->result);
    if (s->code == XTARVO_OK_LOGIN && s->result) {
        auto *r = static_cast<xtarvo_auth_result_t *>(s->result);
        for (size_t i = 0; i < r->vault_count; ++i) {
            c.vaultNames.push_back(xtarvo_path_get_name(r->vaults[i]));
            c.vaultFlags.push_back(xtarvo_path_get_flags(r->vaults[i]));
            xtarvo_path_free(r->vaults[i]);  // the caller's now
        }
        c.user = r->user_name ? r->user_name : "";
        c.domain = r->domain ? r->domain : "";
        c.roles = r->roles;
        c.puid.assign(r->puid.data, r->puid.data + r->puid.size);
    }
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(c);
    changed.notify_all();
}

bool waitSeen(size_t n, std::chrono::milliseconds limit = 20000ms)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, limit, [&] { return seen.size() >= n; });
}

// The dialogs double: the authentication succeeds on a thread of its own
// with the ticket the front end would hand out.
std::mutex askedLock;
std::vector<std::string> asked;
std::vector<std::thread> dialogThreads;
std::string dialogTicket = "TICKET-1";
int dialogStatus = 200;
// The key the user signs in with: the dialogs library puts the key it
// authenticated with into its instance's context, which a logout empties.
_TokenHandle *dialogKey = nullptr;

int fakeAuthenticate(vxtoken_gui_instance *, const char *name, const char *,
                     void (*callback)(int, const char *, void *), void *userData)
{
    std::lock_guard<std::mutex> guard(askedLock);
    asked.push_back(name);
    std::string ticket = dialogStatus == 200 ? dialogTicket : "User cancelled";
    int status = dialogStatus;
    if (status == 200 && dialogKey != nullptr)
        vxtoken_setParam(xtarvo_state().ctx, VXTOKEN_PARAM_TOKEN_HANDLE, dialogKey);
    dialogThreads.emplace_back([=] { callback(status, ticket.c_str(), userData); });
    return 0;
}

using rig::bytesOf;

class XtarvoLogin : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            seen.clear();
        }
        {
            std::lock_guard<std::mutex> guard(askedLock);
            asked.clear();
        }
        dialogStatus = 200;
        rig::startLibrary(
            key, server, [this](xtarvod::Server &s) { service = std::make_unique<xtarvod::LoginService>(s); },
            onLoginComplete, fakeAuthenticate, dialogKey);
    }
    void TearDown() override { rig::stopLibrary(*server, dialogThreads, dialogKey); }

    // A user with a key pair made on the key (the private half exported in
    // the key's wrapped form, as the server stores it) and three vaults: one
    // with its key wrapped for the user, one without a key, one whose key
    // cannot be unwrapped.
    xtarvod::User makeUser()
    {
        xtarvod::User user;
        user.puid = {0xA1, 0x02, 0x03, 0x04, 0x05};
        user.name = "alice";
        user.domain = "example.org";
        user.roles = {0, 1};
        rig::KeyPairOnKey pair = rig::makeKeyPairOnKey();
        user.publicKey = std::move(pair.publicBlob);
        user.privateKey = std::move(pair.wrappedPrivate);

        SecretKey *vaultKey = nullptr;
        EXPECT_EQ(SecretKey::create_key(&vaultKey), 0);
        OCTET_STRING_t wrappedKey{}, name{};
        EXPECT_EQ(vaultKey->encrypt_key(wrappedKey), 0);
        EXPECT_EQ(vaultKey->encrypt_data_pc(name, reinterpret_cast<const unsigned char *>("Projects"), 8), 0);
        user.vaults.push_back({11, bytesOf(name), bytesOf(wrappedKey), 1700000000});
        free(wrappedKey.buf);
        // A key wrapped under other wrapping material cannot be unwrapped here.
        const unsigned char other1[16] = {1}, other2[24] = {2};
        EXPECT_EQ(xtarvo_set_wrapping_keys(other1, 16, other2, 24), 0);
        OCTET_STRING_t foreign{};
        EXPECT_EQ(vaultKey->encrypt_key(foreign), 0);
        xtarvo_reset_token_key_material();
        xtarvod::Octets broken = bytesOf(foreign);
        free(foreign.buf);
        free(name.buf);
        vaultKey->Release();
        const std::string legacy = "Legacy";
        user.vaults.push_back({12, xtarvod::Octets(legacy.begin(), legacy.end()), xtarvod::Octets(15, 0), 0});
        user.vaults.push_back({13, xtarvod::Octets(16, 0x33), broken, 0});
        return user;
    }

    std::vector<int> requestKinds() { return rig::requestKinds(*server); }

    SimulatedNetworkKey key;
    std::unique_ptr<xtarvod::Server> server;
    std::unique_ptr<xtarvod::LoginService> service;
};

}  // namespace

TEST_F(XtarvoLogin, LogsInCleansUpAKeylessVaultListsVaultsAndLogsOut)
{
    service->addUser(dialogTicket, makeUser());
    xtarvo_session *s = nullptr;
    ASSERT_EQ(xtarvo_login(&s, nullptr), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(waitSeen(1));
    LoginSeen login = seen[0];
    ASSERT_EQ(login.code, XTARVO_OK_LOGIN) << login.text;
    EXPECT_EQ(login.vaultNames, (std::vector<std::string>{"Projects", "Legacy", "Broken Cabinet"}));
    ASSERT_EQ(login.vaultFlags.size(), 3u);
    EXPECT_EQ(login.vaultFlags[0], 0x1800u);
    EXPECT_EQ(login.vaultFlags[2] & 0x10800u, 0x10800u);
    EXPECT_EQ(login.user, "alice");
    EXPECT_EQ(login.domain, "example.org");
    EXPECT_EQ(login.roles, 0x180000u);
    EXPECT_EQ(login.puid, (std::vector<unsigned char>{0xA1, 0x02, 0x03, 0x04, 0x05}));
    xtarvo_free(s);

    // Options once, the ticket, the clean-up with the ticket reused (no
    // second dialog), then the vault list read again.
    EXPECT_EQ(requestKinds(),
              (std::vector<int>{RequestTarvoV3_PR_getsrvoptions, RequestTarvoV3_PR_auth, RequestTarvoV3_PR_cleanup,
                                RequestTarvoV3_PR_getrootdir}));
    EXPECT_EQ(service->tickets(), (std::vector<std::string>{dialogTicket, ""}));
    {
        std::lock_guard<std::mutex> guard(askedLock);
        EXPECT_EQ(asked, (std::vector<std::string>{"xtarvo-sp"}));
    }
    // The vault now has a wrapped key of its own and its name under it.
    auto vaults = service->vaults(dialogTicket);
    ASSERT_EQ(vaults.size(), 3u);
    EXPECT_EQ(vaults[1].key.size(), 48u);
    EXPECT_EQ(vaults[1].encname.size(), 16u);
    EXPECT_GE(_xtarvo_pk_kn, 0);
    EXPECT_LT(_xtarvo_pk_kn, 16);

    EXPECT_EQ(xtarvo_get_login_state(), 1);
    xtarvo_session *again = reinterpret_cast<xtarvo_session *>(0x1);
    EXPECT_EQ(xtarvo_login(&again, nullptr), XTARVO_E_STATE);
    EXPECT_EQ(again, nullptr);

    xtarvo_session *out = nullptr;
    ASSERT_EQ(xtarvo_logout(&out, nullptr), 0);
    xtarvo_session *second = nullptr;
    EXPECT_EQ(xtarvo_logout(&second, nullptr), XTARVO_E_STATE);
    EXPECT_EQ(second, nullptr);
    ASSERT_TRUE(waitSeen(2));
    EXPECT_EQ(seen[1].code, XTARVO_OK_LOGOUT);
    EXPECT_EQ(xtarvo_get_login_state(), 0);
    xtarvo_free(out);
}

TEST_F(XtarvoLogin, UnknownUserEndsTheLoginAndClearsTheTicketWithoutReconnecting)
{
    xtarvo_session *s = nullptr;
    ASSERT_EQ(xtarvo_login(&s, nullptr), 0);
    ASSERT_TRUE(waitSeen(1));
    EXPECT_EQ(seen[0].code, XTARVO_E_UNKNOWN_USER);
    EXPECT_EQ(seen[0].text, "This user is unknown to the server. Use xtarvo_create_user to register.");
    EXPECT_EQ(XtarvoBasicSession::ticket_expires, 0);
    EXPECT_EQ(xtarvo_get_login_state(), 0);
    EXPECT_EQ(server->acceptedCount(), 1u);
    xtarvo_free(s);
}

TEST_F(XtarvoLogin, CancelledDialogRefusesTheLoginAndReconnects)
{
    dialogStatus = 401;
    xtarvo_session *s = nullptr;
    ASSERT_EQ(xtarvo_login(&s, nullptr), 0);
    ASSERT_TRUE(waitSeen(1));
    EXPECT_EQ(seen[0].code, XTARVO_E_AUTH);
    EXPECT_EQ(seen[0].text, "Authentication failed: User cancelled");
    auto until = std::chrono::steady_clock::now() + 10s;
    while (server->acceptedCount() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server->acceptedCount(), 2u);
    xtarvo_free(s);
}

TEST_F(XtarvoLogin, PasscodeServerAsksForAFreshTicketAgainAfterTheCleanUp)
{
    server->setServerOptions({{"auth ttl", "600"}, {"sp name", "xtarvo-sp"}, {"passcode", "TRUE"}});
    xtarvod::User user = makeUser();
    user.vaults.erase(user.vaults.begin() + 2);  // no broken vault this time
    service->addUser(dialogTicket, user);
    xtarvo_session *s = nullptr;
    ASSERT_EQ(xtarvo_login(&s, nullptr), 0);
    // One login at a time: the second is refused while the first runs (or
    // once it has logged the user in).
    xtarvo_session *second = reinterpret_cast<xtarvo_session *>(0x1);
    EXPECT_EQ(xtarvo_login(&second, nullptr), XTARVO_E_STATE);
    EXPECT_EQ(second, nullptr);
    ASSERT_TRUE(waitSeen(1));
    ASSERT_EQ(seen[0].code, XTARVO_OK_LOGIN) << seen[0].text;
    EXPECT_EQ(seen[0].vaultNames, (std::vector<std::string>{"Projects", "Legacy"}));
    {
        std::lock_guard<std::mutex> guard(askedLock);
        EXPECT_EQ(asked, (std::vector<std::string>{"xtarvo-sp:p", "xtarvo-sp:p"}));
    }
    // The clean-up itself reuses the ticket.
    EXPECT_EQ(service->tickets(), (std::vector<std::string>{dialogTicket, ""}));
    xtarvo_free(s);
}

TEST_F(XtarvoLogin, LogsInAgainAfterALogoutOnTheNewConnection)
{
    service->addUser(dialogTicket, makeUser());
    xtarvo_session *first = nullptr;
    ASSERT_EQ(xtarvo_login(&first, nullptr), 0);
    ASSERT_TRUE(waitSeen(1));
    ASSERT_EQ(seen[0].code, XTARVO_OK_LOGIN) << seen[0].text;
    xtarvo_free(first);
    xtarvo_session *out = nullptr;
    ASSERT_EQ(xtarvo_logout(&out, nullptr), 0);
    ASSERT_TRUE(waitSeen(2));
    ASSERT_EQ(seen[1].code, XTARVO_OK_LOGOUT);
    xtarvo_free(out);

    // At once: the request may be queued before the new connection is up.
    xtarvo_session *second = nullptr;
    ASSERT_EQ(xtarvo_login(&second, nullptr), 0);
    ASSERT_TRUE(waitSeen(3));
    ASSERT_EQ(seen[2].code, XTARVO_OK_LOGIN) << seen[2].text;
    EXPECT_EQ(seen[2].vaultNames, (std::vector<std::string>{"Projects", "Legacy", "Broken Cabinet"}));
    EXPECT_EQ(xtarvo_get_login_state(), 1);
    xtarvo_free(second);

    // Each connection began with the version negotiation (0 below), the
    // second one ahead of the login's first request.
    std::vector<int> order;
    for (const auto &r : server->requests())
        order.push_back(r.version == 1 ? 0 : r.version == 3 ? r.alternative : 1000 + r.version);
    EXPECT_EQ(
        order,
        (std::vector<int>{0, RequestTarvoV3_PR_getsrvoptions, RequestTarvoV3_PR_auth, RequestTarvoV3_PR_cleanup,
                          RequestTarvoV3_PR_getrootdir, 0, RequestTarvoV3_PR_getsrvoptions, RequestTarvoV3_PR_auth}));
    EXPECT_EQ(server->acceptedCount(), 2u);
    {
        std::lock_guard<std::mutex> guard(askedLock);
        EXPECT_EQ(asked, (std::vector<std::string>{"xtarvo-sp", "xtarvo-sp"}));
    }
}
