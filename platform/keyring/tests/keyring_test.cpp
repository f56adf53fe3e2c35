/*
 * Tests SecretStore against the keyring started by the PrivateKeyring fixture. The first test
 * walks through lookup, store, replace and clear, and checks that accounts and schemas keep
 * separate secrets. The second points the session bus at a socket that does not exist and expects
 * errors rather than secrets.
 */
#include "platform/keyring.h"

#include "halvane/private_keyring.h"
#include "halvane/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using halvane::SecretText;
using halvane::keyring::SecretStore;

using halvane::test::PrivateKeyring;

TEST_F(PrivateKeyring, StoresLooksUpReplacesAndClearsASecret)
{
    SecretStore store("com.example.App.AccessCode");
    std::string error;
    // code is the fixture's SecretText, which SetUp leaves empty.
    ASSERT_TRUE(store.lookup("user", code, &error)) << error;
    EXPECT_FALSE(code.has());  // nothing stored yet

    ASSERT_TRUE(store.store("user", "Access code", "2468-first", &error)) << error;
    ASSERT_TRUE(store.lookup("user", code, &error));
    ASSERT_TRUE(code.has());
    EXPECT_STREQ(code.get(), "2468-first");

    // Storing under the same account replaces the earlier secret.
    ASSERT_TRUE(store.store("user", "Access code", "1357-second", &error)) << error;
    ASSERT_TRUE(store.lookup("user", code));
    EXPECT_STREQ(code.get(), "1357-second");

    // another account, and another schema, are other secrets
    ASSERT_TRUE(store.lookup("someone else", code));
    EXPECT_FALSE(code.has());
    // The same account under another schema name is a separate secret.
    SecretStore other("com.example.Other.AccessCode");
    ASSERT_TRUE(other.lookup("user", code));
    EXPECT_FALSE(code.has());

    // the keyring on disk does not hold the code in the clear
    EXPECT_EQ(keyringFiles().find("1357-second"), std::string::npos);

    ASSERT_TRUE(store.clear("user", &error)) << error;
    ASSERT_TRUE(store.lookup("user", code));
    EXPECT_FALSE(code.has());
    // Clearing a second time, with nothing left to clear, still returns true.
    EXPECT_TRUE(store.clear("user"));  // clearing nothing is fine
}

TEST(KeyringWithoutAService, ReportsTheFailureInsteadOfASecret)
{
    // dir holds no no-bus socket, so every keyring call fails to connect.
    halvane::test::TempDir dir;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path() + "/no-bus").c_str(), 1);
    ::unsetenv("DISPLAY");
    SecretStore store("com.example.App.AccessCode");
    SecretText code;
    // The stale value shows that a failed lookup empties code.
    code.assign("stale");
    std::string error;
    EXPECT_FALSE(store.lookup("user", code, &error));
    EXPECT_FALSE(code.has());
    EXPECT_FALSE(error.empty());
    // store also reports the unreachable bus as a failure.
    EXPECT_FALSE(store.store("user", "Access code", "2468", &error));
}
