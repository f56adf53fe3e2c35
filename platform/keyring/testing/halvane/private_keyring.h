// Test helper: a session bus and a keyring daemon of the test's own, in a
// scratch home, for tests of anything that keeps secrets in the keyring.
#ifndef HALVANE_TEST_PRIVATE_KEYRING_H
#define HALVANE_TEST_PRIVATE_KEYRING_H

#include "platform/keyring.h"

#include "halvane/program.h"
#include "halvane/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace halvane::test {

// A session bus and a keyring daemon of the test's own, in a scratch home.
class PrivateKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string home = dir.path() + "/home", run = dir.path() + "/run";
        ::mkdir(home.c_str(), 0700);
        ::mkdir(run.c_str(), 0700);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        ::unsetenv("DISPLAY");

        halvane::test::Program::Options busOptions;
        busOptions.pipeStdout = true;
        busOptions.searchPath = true;
        busOptions.stderrFile = dir.path() + "/dbus.log";
        bus = std::make_unique<halvane::test::Program>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, busOptions);
        std::string address = bus->readStdoutUntil("\n", std::chrono::seconds(10));
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
        address.pop_back();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        // The daemon unlocks (and makes) the login keyring with the password on its input.
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::write(in[1], "keyring-test", 12), 12);
        ::close(in[1]);
        halvane::test::Program::Options daemonOptions;
        daemonOptions.searchPath = true;
        daemonOptions.stdinFd = in[0];
        daemonOptions.stdoutFile = dir.path() + "/keyring.out";
        daemonOptions.stderrFile = dir.path() + "/keyring.log";
        daemon = std::make_unique<halvane::test::Program>(
            std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
            daemonOptions);
        ::close(in[0]);
        ASSERT_TRUE(daemon->started());
        // Ready once a secret can be stored.
        halvane::keyring::SecretStore probe("org.example.KeyringTest.Probe");
        std::string error;
        for (int i = 0; i < 100 && !probe.store("probe", "probe", "x", &error); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(probe.lookup("probe", code, &error)) << error;
        ASSERT_TRUE(code.has()) << "the keyring daemon did not come up: " << error;
        code.clear();
    }

    std::string keyringFiles()
    {
        std::string all;
        const std::string folder = dir.path() + "/home/.local/share/keyrings";
        if (DIR *d = ::opendir(folder.c_str())) {
            while (dirent *e = ::readdir(d)) {
                std::ifstream in(folder + "/" + e->d_name);
                std::stringstream s;
                s << in.rdbuf();
                all += s.str();
            }
            ::closedir(d);
        }
        return all;
    }

    halvane::test::TempDir dir;
    std::unique_ptr<halvane::test::Program> bus, daemon;
    halvane::SecretText code;
};

}  // namespace halvane::test

#endif
