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

#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include "dircmd.h"
#include "keys.h"
#include "login.h"
#include "network_key.h"
#include "session.h"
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

inline xtarvod::Octets bytesOf(const OCTET_STRING_t &o)
{
    return xtarvod::Octets(o.buf, o.buf + o.size);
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
        ASSERT_EQ(key.start(), "");
        xtarvod::Options options;
        options.pkiDir = TEST_PKI_DIR;
        server = std::make_unique<xtarvod::Server>(options);
        login = std::make_unique<xtarvod::LoginService>(*server);
        directory = std::make_unique<xtarvod::DirectoryService>(*server, *login);
        server->setServerOptions({{"auth ttl", "600"}, {"sp name", "xtarvo-sp"}, {"passcode", "False"}});
        ASSERT_TRUE(server->start());
        xtarvo_set_authenticator(fakeAuthenticate);
        ASSERT_EQ(xtarvo_init("localhost", std::to_string(server->port()).c_str(), onComplete), 0);
        ASSERT_EQ(vxtoken_setParam(xtarvo_state().ctx, VXTOKEN_PARAM_TOKEN_HANDLE, key.handle()), 0);
        dialogKey = key.handle();
    }
    void TearDown() override
    {
        xtarvo_deinit();
        for (auto &t : dialogThreads)
            t.join();
        dialogThreads.clear();
        xtarvo_set_authenticator(nullptr);
        dialogKey = nullptr;
        server->stop();
        xtarvo_clear_private_key();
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
        VXTokenContext ctx = xtarvo_state().ctx;
        unsigned char publicKey[600];
        unsigned short publicLength = sizeof publicKey;
        uint32_t slot = vxtoken_generateKeyPair(ctx, VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_PAIR_RSA, 1024, publicKey,
                                                &publicLength);
        EXPECT_LT(slot, 256u);
        unsigned char wrapped[2048];
        unsigned short wrappedLength = sizeof wrapped;
        EXPECT_EQ(vxtoken_downloadKey(ctx, static_cast<unsigned char>(slot), wrapped, &wrappedLength), 0u);
        EXPECT_EQ(vxtoken_deleteKey(ctx, static_cast<unsigned char>(slot)), 0u);
        user.publicKey = spkiOf(publicKey, publicLength);
        user.privateKey.assign(wrapped, wrapped + wrappedLength);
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

    bool waitCalls(size_t n, std::chrono::milliseconds limit = 20000ms)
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
        auto deadline = std::chrono::steady_clock::now() + 20s;
        std::unique_lock<std::mutex> guard(lock);
        while (changed.wait_until(guard, deadline, [&] {
            return calls.size() > before && calls.back().finished;
        }) == false) {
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
        EXPECT_EQ(c.code, 1) << c.text;
        return vaults;
    }

    void logOut()
    {
        Call c = once([](xtarvo_session **s) { return xtarvo_logout(s, nullptr); });
        EXPECT_EQ(c.code, 15) << c.text;
    }

    // Version-3 requests the server saw, as their alternatives.
    std::vector<int> requestKinds()
    {
        std::vector<int> kinds;
        for (const auto &r : server->requests())
            if (r.version == 3)
                kinds.push_back(r.alternative);
        return kinds;
    }

    SimulatedNetworkKey key;
    std::unique_ptr<xtarvod::Server> server;
    std::unique_ptr<xtarvod::LoginService> login;
    std::unique_ptr<xtarvod::DirectoryService> directory;
};

// A copy of every log line written while it lives.
class LogCopy {
public:
    LogCopy() : file_(std::tmpfile()) { vxlogger_set_param(VXLOGGER_PARAM_MIRROR, file_); }
    ~LogCopy()
    {
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, nullptr);
        std::fclose(file_);
    }
    std::string text()
    {
        std::fflush(file_);
        std::string all;
        std::rewind(file_);
        char b[4096];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, file_)) > 0)
            all.append(b, n);
        return all;
    }

private:
    FILE *file_;
};

// Takes the path of a result whose first member is a path.
inline std::function<void(xtarvo_session *)> takePath(xtarvo_path *&out)
{
    return [&out](xtarvo_session *s) { out = *static_cast<xtarvo_path **>(s->result); };
}

} // namespace rig
