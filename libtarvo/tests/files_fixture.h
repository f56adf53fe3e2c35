// An authenticated storage session for the file tests: the simulated key as
// a card in a reader of a reader service of the test's own, the simulated
// front end (ports 443 and 80, so the body runs in network and mount
// namespaces of its own) and the simulated storage server that checks
// tickets with it, the library connected and authenticated.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "halvane/isolated.h"
#include <halvane/reader_rig.h>
#include "session.h"
#include "tarvo_peers.h"

namespace filestest {

inline int giveCode(int, char *buffer, int *length, void *)
{
    static const char code[] = "2468";
    std::memcpy(buffer, code, 4);
    *length = 4;
    return 1;
}

class StorageSession {
public:
    explicit StorageSession(bool tls = true)
        : keys("2468"), server(tls ? std::vector<std::string>{"--registry", keys.registry(), "--quiet"}
                                   : std::vector<std::string>{"--plain", "--registry", keys.registry(), "--quiet"})
    {
        EXPECT_EQ(tarvo_inittarvo(tls), 0);
        EXPECT_EQ(tarvo_connect("localhost", server.port().c_str(), "127.0.0.1"), 0) << tarvotest::lastError();
        tarvo_set_password_function(giveCode, nullptr);
        authenticated = tarvo_auth(nullptr, 5000, nullptr, nullptr, nullptr) == 0;
        EXPECT_TRUE(authenticated) << tarvotest::lastError();
    }
    ~StorageSession()
    {
        tarvo_close();
        tarvo_cleanup();
        // What the library holds is let go here, so the child's leak check
        // sees nothing of it.
        tarvo::session().OpenedFiles.clear();
        tarvotest::releaseLibraryKey();
    }
    StorageSession(const StorageSession &) = delete;
    StorageSession &operator=(const StorageSession &) = delete;

    // The stored form of path as the server keeps it: its header line and
    // the ciphertext after it.
    std::string storedFile(const std::string &path) const
    {
        std::ifstream in(server.dir() / ("state/users/" + keys.serial() + "/files" + path), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    tarvotest::EnrolledKey keys;
    tarvotest::Tarvod server;
    bool authenticated = false;
};

// Runs body in a child with network and mount namespaces (a reader service
// of its own) and a home folder, with the child's leak check.
inline void isolated(const std::function<void()> &body)
{
    tarvotest::inKeyNamespace([&](const std::string &) { body(); });
}

inline std::string bytesOf(size_t n, std::mt19937 &rng)
{
    std::string out(n, '\0');
    for (char &c : out)
        c = static_cast<char>(rng());
    return out;
}

inline const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

}  // namespace filestest
