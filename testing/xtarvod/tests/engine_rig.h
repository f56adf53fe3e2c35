// The simulated server's engine in the test process: the login and
// directory services on a server that is never started, two users with one
// vault each, and requests answered through the server's own dispatch, as
// a connection past its login would have them answered. Requests and
// replies are the generated records, released with each exchange.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1_codec.h"
#include "xtarvod/directory.h"
#include "xtarvod/login.h"
#include "xtarvod/server.h"

namespace xtarvodtest {

using xtarvod::Octets;

inline void put(OCTET_STRING_t &out, const Octets &bytes) { halvane::asn1::setOctets(out, bytes.data(), bytes.size()); }

inline void put(OCTET_STRING_t &out, const std::string &text)
{
    halvane::asn1::setOctets(out, text.data(), text.size());
}

inline Octets bytes(const OCTET_STRING_t &in) { return in.buf ? Octets(in.buf, in.buf + in.size) : Octets(); }

inline std::string text(const OCTET_STRING_t &in)
{
    return in.buf ? std::string(reinterpret_cast<const char *>(in.buf), static_cast<size_t>(in.size)) : std::string();
}

inline void putPath(TarvoPath_t &path, const std::vector<long> &ids)
{
    for (long id : ids) {
        auto *element = static_cast<long *>(calloc(1, sizeof(long)));
        *element = id;
        ASN_SEQUENCE_ADD(&path.list, element);
    }
}

template <class T> T *make() { return static_cast<T *>(calloc(1, sizeof(T))); }

// A 16-byte key made of one repeated byte.
inline Octets key(uint8_t fill) { return Octets(16, fill); }

// One request and the reply the engine gave it.
struct Exchange {
    halvane::asn1::Value<RequestTarvoV3_t> request =
        halvane::asn1::Value<RequestTarvoV3_t>::make(asn_DEF_RequestTarvoV3);
    halvane::asn1::Value<ReplyTarvoV3_t> reply = halvane::asn1::Value<ReplyTarvoV3_t>::make(asn_DEF_ReplyTarvoV3);
    bool answered = false;

    const ReplyTarvoV3_t &operator*() const { return *reply; }
    const ReplyTarvoV3_t *operator->() const { return reply.get(); }
    // The error code of an error reply, -1 for any other reply.
    long errorCode() const { return reply->present == ReplyTarvoV3_PR_error ? reply->choice.error.code : -1; }
};

inline const char kAlice[] = "TICKET-ALICE";
inline const char kBob[] = "TICKET-BOB";
inline const Octets kAlicePuid = {0xA1, 0x01};
inline const Octets kBobPuid = {0xB0, 0x02};
inline constexpr long kAliceVault = 11;
inline constexpr long kBobVault = 22;

class EngineTest : public ::testing::Test {
protected:
    EngineTest()
    {
        xtarvod::User alice;
        alice.puid = kAlicePuid;
        alice.name = "alice";
        alice.domain = "example";
        alice.fullName = "Alice Example";
        alice.publicKey = {0x30, 0x01, 0xAA};
        alice.vaults.push_back({kAliceVault, {'v', 'a'}, key(0xA5), 1000});
        login.addUser(kAlice, alice);
        xtarvod::User bob;
        bob.puid = kBobPuid;
        bob.name = "bob";
        bob.domain = "example";
        bob.fullName = "Bob Example";
        bob.publicKey = {0x30, 0x01, 0xBB};
        bob.vaults.push_back({kBobVault, {'v', 'b'}, key(0xB5), 2000});
        login.addUser(kBob, bob);
    }

    // A connection past the negotiation and the server options, then
    // authenticated with the ticket through the login service's handler.
    xtarvod::ConnectionState logIn(const std::string &ticket)
    {
        xtarvod::ConnectionState connection;
        connection.negotiated = true;
        connection.optionsSent = true;
        Exchange auth =
            send(connection, RequestTarvoV3_PR_auth, [&](RequestTarvoV3_t &r) { put(r.choice.auth.ticket, ticket); });
        EXPECT_EQ(auth->present, ReplyTarvoV3_PR_auth) << ticket;
        EXPECT_TRUE(connection.authorized);
        return connection;
    }

    template <class Fill> Exchange send(xtarvod::ConnectionState &connection, RequestTarvoV3_PR kind, Fill fill)
    {
        Exchange e;
        e.request->present = kind;
        fill(*e.request);
        e.answered = server.dispatch(*e.request, *e.reply, connection);
        EXPECT_TRUE(e.answered) << "request " << kind << " got no answer";
        return e;
    }

    // The requests the families share.
    Exchange mkdir(xtarvod::ConnectionState &c, const std::vector<long> &path, const std::string &name,
                   const Octets &newKey = key(0x11), const Octets &parentKey = key(0x12))
    {
        return send(c, RequestTarvoV3_PR_mkdir, [&](RequestTarvoV3_t &r) {
            putPath(r.choice.mkdir.path, path);
            put(r.choice.mkdir.encname, name);
            put(r.choice.mkdir.newkey, newKey);
            put(r.choice.mkdir.parentkey, parentKey);
        });
    }

    Exchange create(xtarvod::ConnectionState &c, const std::vector<long> &path, const std::string &name)
    {
        return send(c, RequestTarvoV3_PR_create, [&](RequestTarvoV3_t &r) {
            putPath(r.choice.create.path, path);
            put(r.choice.create.encname, name);
        });
    }

    Exchange getdir(xtarvod::ConnectionState &c, const std::vector<long> &path, bool shortForm = false)
    {
        return send(c, RequestTarvoV3_PR_getdir, [&](RequestTarvoV3_t &r) {
            putPath(r.choice.getdir.path, path);
            if (shortForm)
                r.choice.getdir.Short = make<NULL_t>();
        });
    }

    xtarvod::Server server{xtarvod::Options{}};
    xtarvod::LoginService login{server};
    xtarvod::DirectoryService directory{server, login};
};

}  // namespace xtarvodtest
