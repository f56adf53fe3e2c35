// A rig for the operations of logged-in users: the simulated server with
// its login and directory services, the simulated key as a network key, a
// double of the dialogs library's authentication, users with key pairs made
// on the key, and a completion callback that records every call (and lets a
// test look at the result while it is valid).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "agent/agent.h"
#include "requests/directories/dir_command.h"
#include "keys/keys.h"
#include <halvane/log_mirror.h>
#include "keys/login.h"
#include "network_key.h"
#include "protocol/session.h"
#include "requests/sharing/sharing.h"
#include "requests/users/groups.h"
#include "requests/users/users.h"
#include "vxlogger.h"
#include "xtarvo.h"
#include "xtarvod/directory.h"
#include "xtarvod/login.h"
#include "xtarvod/server.h"

namespace rig {

using namespace std::chrono_literals;

struct Call {
    int code = 0;
    bool finished = false;
    std::string text;
};

inline std::mutex lock;
inline std::condition_variable changed;
inline std::vector<Call> calls;
// Runs inside the completion callback, while the result is valid.
inline std::function<void(xtarvo_session *)> inspect;

inline void onComplete(xtarvo_session *s)
{
    Call c;
    c.code = s->code;
    c.finished = s->finished != 0;
    if (s->code < 0 && s->result)
        c.text = static_cast<const char *>(s->result);
    std::function<void(xtarvo_session *)> look;
    {
        std::lock_guard<std::mutex> guard(lock);
        look = inspect;
    }
    if (look && s->code >= 0)
        look(s);
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(c);
    changed.notify_all();
}

inline std::string dialogTicket;
inline std::vector<std::thread> dialogThreads;
inline std::mutex askedLock;
inline std::vector<std::string> asked;
inline _TokenHandle *dialogKey = nullptr;

inline int fakeAuthenticate(vxtoken_gui_instance *, const char *name, const char *,
                            void (*callback)(int, const char *, void *), void *userData)
{
    std::lock_guard<std::mutex> guard(askedLock);
    asked.push_back(name);
    std::string ticket = dialogTicket;
    if (dialogKey != nullptr)
        vxtoken_setParam(xtarvo_state().ctx, VXTOKEN_PARAM_TOKEN_HANDLE, dialogKey);
    dialogThreads.emplace_back([=] { callback(200, ticket.c_str(), userData); });
    return 0;
}

inline xtarvod::Octets bytesOf(const OCTET_STRING_t &o) { return xtarvod::Octets(o.buf, o.buf + o.size); }

// The users the tests log in as: their front-end tickets and identifiers.
inline const char kAlice[] = "TICKET-ALICE";
inline const char kBob[] = "TICKET-BOB";
inline const xtarvod::Octets kAlicePuid = {0xA1, 0x01};
inline const xtarvod::Octets kBobPuid = {0xB0, 0x02};

inline xtarvo_puid_t idOf(const xtarvod::Octets &o) { return {const_cast<unsigned char *>(o.data()), o.size()}; }

inline std::string sha256Hex(const xtarvod::Octets &bytes)
{
    std::string hex;
    CryptoPP::SHA256 hash;
    CryptoPP::StringSource(bytes.data(), bytes.size(), true,
                           new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex))));
    return hex;
}

// A key pair made on the key: the public key blob as the key gives it, and
// the private half in the key's wrapped (exported) form, as the server
// stores it. The key keeps no copy.
struct KeyPairOnKey {
    xtarvod::Octets publicBlob;
    xtarvod::Octets wrappedPrivate;
};

inline KeyPairOnKey makeKeyPairOnKey()
{
    VXTokenContext ctx = xtarvo_state().ctx;
    unsigned char publicKey[600];
    unsigned short publicLength = sizeof publicKey;
    uint32_t slot =
        vxtoken_generateKeyPair(ctx, VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_PAIR_RSA, 1024, publicKey, &publicLength);
    EXPECT_LT(slot, 256u);
    unsigned char wrapped[2048];
    unsigned short wrappedLength = sizeof wrapped;
    EXPECT_EQ(vxtoken_downloadKey(ctx, static_cast<unsigned char>(slot), wrapped, &wrappedLength), 0u);
    EXPECT_EQ(vxtoken_deleteKey(ctx, static_cast<unsigned char>(slot)), 0u);
    return {xtarvod::Octets(publicKey, publicKey + publicLength), xtarvod::Octets(wrapped, wrapped + wrappedLength)};
}

// The simulated server with the options every login reads, started with the
// services `addServices` makes on it, and the library started against it
// with the simulated key as the key the dialogs found for the user.
inline void startLibrary(SimulatedNetworkKey &key, std::unique_ptr<xtarvod::Server> &server,
                         const std::function<void(xtarvod::Server &)> &addServices, xtarvo_completion_fn onComplete,
                         decltype(&fakeAuthenticate) authenticate, _TokenHandle *&keyOfDialogs)
{
    ASSERT_EQ(key.start(), "");
    xtarvod::Options options;
    options.pkiDir = TEST_PKI_DIR;
    server = std::make_unique<xtarvod::Server>(options);
    addServices(*server);
    server->setServerOptions({{"auth ttl", "600"}, {"sp name", "xtarvo-sp"}, {"passcode", "False"}});
    ASSERT_TRUE(server->start());
    xtarvo_set_authenticator(authenticate);
    ASSERT_EQ(xtarvo_init("localhost", std::to_string(server->port()).c_str(), onComplete), 0);
    ASSERT_EQ(vxtoken_setParam(xtarvo_state().ctx, VXTOKEN_PARAM_TOKEN_HANDLE, key.handle()), 0);
    keyOfDialogs = key.handle();
}

// Stops what startLibrary started, once the dialogs' threads are done.
inline void stopLibrary(xtarvod::Server &server, std::vector<std::thread> &threadsOfDialogs,
                        _TokenHandle *&keyOfDialogs)
{
    xtarvo_deinit();
    for (auto &t : threadsOfDialogs)
        t.join();
    threadsOfDialogs.clear();
    xtarvo_set_authenticator(nullptr);
    keyOfDialogs = nullptr;
    server.stop();
    xtarvo_clear_private_key();
}

// The alternatives of the version-3 requests the server saw.
inline std::vector<int> requestKinds(xtarvod::Server &server)
{
    std::vector<int> kinds;
    for (const auto &r : server.requests())
        if (r.version == 3)
            kinds.push_back(r.alternative);
    return kinds;
}

// The key's public key blob (4, bits, exponent and modulus with 16-bit
// lengths) as a DER SubjectPublicKeyInfo.
inline xtarvod::Octets spkiOf(const unsigned char *blob, size_t length)
{
    size_t l1 = (blob[3] << 8) | blob[4];
    size_t l2 = (blob[5 + l1] << 8) | blob[6 + l1];
    EXPECT_EQ(length, 7 + l1 + l2);
    CryptoPP::Integer e(blob + 5, l1), n(blob + 7 + l1, l2);
    CryptoPP::RSA::PublicKey key;
    key.Initialize(n, e);
    CryptoPP::ByteQueue queue;
    key.DEREncode(queue);
    xtarvod::Octets der(queue.MaxRetrievable());
    queue.Get(der.data(), der.size());
    return der;
}

// Takes the path of a result whose first member is a path.
inline std::function<void(xtarvo_session *)> takePath(xtarvo_path *&out)
{
    return [&out](xtarvo_session *s) { out = *static_cast<xtarvo_path **>(s->result); };
}

class UserRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            calls.clear();
            inspect = nullptr;
        }
        {
            std::lock_guard<std::mutex> guard(askedLock);
            asked.clear();
        }
        // A logout closes the connection, and with the one server address
        // the next login would wait up to 5 s to reconnect; these tests
        // switch users many times, and that wait is the agent's own test.
        vexlora_set_timing({.rotationMs = 100});
        startLibrary(
            key, server,
            [this](xtarvod::Server &s) {
                login = std::make_unique<xtarvod::LoginService>(s);
                directory = std::make_unique<xtarvod::DirectoryService>(s, *login);
            },
            onComplete, fakeAuthenticate, dialogKey);
    }
    void TearDown() override
    {
        freeVaults();
        stopLibrary(*server, dialogThreads, dialogKey);
        vexlora_set_timing({});
        std::lock_guard<std::mutex> guard(lock);
        inspect = nullptr;
    }

    // A user with a key pair made on the key (the private half in the key's
    // wrapped form, the public half as other users read it) and one vault
    // whose key is wrapped for the user.
    xtarvod::User addUser(const std::string &ticket, const std::string &name, xtarvod::Octets puid, long vaultId,
                          const std::string &vaultName)
    {
        xtarvod::User user;
        user.puid = std::move(puid);
        user.name = name;
        user.fullName = name + " Example";
        user.domain = "example.org";
        KeyPairOnKey pair = makeKeyPairOnKey();
        user.publicKey = spkiOf(pair.publicBlob.data(), pair.publicBlob.size());
        user.privateKey = std::move(pair.wrappedPrivate);
        SecretKey *vaultKey = nullptr;
        EXPECT_EQ(SecretKey::create_key(&vaultKey), 0);
        OCTET_STRING_t wrappedKey{}, encname{};
        EXPECT_EQ(vaultKey->encrypt_key(wrappedKey), 0);
        EXPECT_EQ(vaultKey->encrypt_data_pc(encname, reinterpret_cast<const unsigned char *>(vaultName.data()),
                                            vaultName.size()),
                  0);
        user.vaults.push_back({vaultId, bytesOf(encname), bytesOf(wrappedKey), 1700000000});
        free(wrappedKey.buf);
        free(encname.buf);
        vaultKey->Release();
        login->addUser(ticket, user);
        return user;
    }

    xtarvod::User addAlice() { return addUser(kAlice, "alice", kAlicePuid, 11, "Projects"); }
    xtarvod::User addBob() { return addUser(kBob, "bob", kBobPuid, 21, "Home"); }

    bool waitCalls(size_t n, std::chrono::milliseconds limit = 120000ms)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return calls.size() >= n; });
    }

    // Starts an operation and waits for its completion; the calls it made
    // (intermediate ones first). `look` sees each result while valid.
    std::vector<Call> run(const std::function<int(xtarvo_session **)> &startIt,
                          std::function<void(xtarvo_session *)> look = nullptr)
    {
        size_t before;
        {
            std::lock_guard<std::mutex> guard(lock);
            before = calls.size();
            inspect = std::move(look);
        }
        xtarvo_session *s = nullptr;
        int rc = startIt(&s);
        EXPECT_EQ(rc, 0);
        if (rc != 0)
            return {};
        std::vector<Call> mine;
        // Only bounds a request that never completes: a 20 MiB transfer
        // through the sanitized agent and peers takes far longer than usual
        // on a loaded machine, and must still pass there.
        auto deadline = std::chrono::steady_clock::now() + 120s;
        std::unique_lock<std::mutex> guard(lock);
        while (changed.wait_until(guard, deadline, [&] { return calls.size() > before && calls.back().finished; }) ==
               false) {
            ADD_FAILURE() << "no completion";
            break;
        }
        mine.assign(calls.begin() + static_cast<long>(before), calls.end());
        inspect = nullptr;
        guard.unlock();
        xtarvo_free(s);
        return mine;
    }

    // The single completion of an operation.
    Call once(const std::function<int(xtarvo_session **)> &startIt,
              std::function<void(xtarvo_session *)> look = nullptr)
    {
        auto all = run(startIt, std::move(look));
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Call{-9999, false, "none"} : all.back();
    }

    // Logs in with the ticket; the user's vault paths (the caller frees).
    std::vector<xtarvo_path *> logIn(const std::string &ticket)
    {
        dialogTicket = ticket;
        std::vector<xtarvo_path *> vaults;
        Call c = once([](xtarvo_session **s) { return xtarvo_login(s, nullptr); },
                      [&](xtarvo_session *s) {
                          auto *r = static_cast<xtarvo_auth_result_t *>(s->result);
                          for (size_t i = 0; i < r->vault_count; ++i)
                              vaults.push_back(r->vaults[i]);
                      });
        EXPECT_EQ(c.code, XTARVO_OK_LOGIN) << c.text;
        return vaults;
    }

    void logOut()
    {
        Call c = once([](xtarvo_session **s) { return xtarvo_logout(s, nullptr); });
        EXPECT_EQ(c.code, XTARVO_OK_LOGOUT) << c.text;
    }

    void freeVaults()
    {
        for (xtarvo_path *p : vaults)
            xtarvo_path_free(p);
        vaults.clear();
    }

    // Logs out whoever is logged in and logs in with the ticket; its one
    // vault is vaults[0].
    void become(const char *ticket)
    {
        freeVaults();
        if (xtarvo_get_login_state())
            logOut();
        vaults = logIn(ticket);
        ASSERT_EQ(vaults.size(), 1u);
    }

    xtarvo_path *mkdir(xtarvo_path *parent, const char *name)
    {
        xtarvo_path *made = nullptr;
        Call c = once([&](xtarvo_session **s) { return xtarvo_mkdir(s, nullptr, parent, name); }, takePath(made));
        EXPECT_EQ(c.code, XTARVO_OK_MKDIR) << c.text;
        return made;
    }

    // Creates a group owned by the logged-in user; its identifier.
    xtarvod::Octets createGroup(const char *name)
    {
        xtarvod::Octets gid;
        Call c = once([&](xtarvo_session **s) { return xtarvo_create_group(s, nullptr, name); },
                      [&](xtarvo_session *s) {
                          auto *p = static_cast<xtarvo_puid_t *>(s->result);
                          gid.assign(p->data, p->data + p->size);
                          xtarvo_puid_free(*p);
                      });
        EXPECT_EQ(c.code, XTARVO_OK_CREATE_GROUP) << c.text;
        return gid;
    }

    // Version-3 requests the server saw, as their alternatives.
    std::vector<int> requestKinds() { return rig::requestKinds(*server); }

    // The vault paths of the last login (freed at the end).
    std::vector<xtarvo_path *> vaults;
    SimulatedNetworkKey key;
    std::unique_ptr<xtarvod::Server> server;
    std::unique_ptr<xtarvod::LoginService> login;
    std::unique_ptr<xtarvod::DirectoryService> directory;
};

// Alice logged in, with her one vault in vaults[0].
class AliceRig : public UserRig {
protected:
    void SetUp() override
    {
        UserRig::SetUp();
        if (HasFatalFailure())
            return;
        alice = addAlice();
        become(kAlice);
    }

    xtarvod::User alice;
};

// Alice and bob known to the service; nobody logged in yet.
class TwoUserRig : public UserRig {
protected:
    void SetUp() override
    {
        UserRig::SetUp();
        if (HasFatalFailure())
            return;
        alice = addAlice();
        bob = addBob();
    }

    xtarvod::User alice, bob;
};

// A copy of every log line written while it lives.
using LogCopy = halvane::test::LogMirror;

}  // namespace rig
