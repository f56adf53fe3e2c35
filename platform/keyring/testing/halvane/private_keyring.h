// Test helper: a session bus and a keyring daemon of the test's own, in a
// scratch home, for tests of anything that keeps secrets in the keyring.
#ifndef HALVANE_TEST_PRIVATE_KEYRING_H
#define HALVANE_TEST_PRIVATE_KEYRING_H

#include "platform/keyring.h"

#include "halvane/program.h"
#include "halvane/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

        // The bus has no service folders: were the keyring service
        // activatable, the first store to reach the bus before the daemon
        // below takes its name would start a second daemon without the
        // password, which takes the name and has no login keyring.
        const std::string busConfig = dir.path() + "/bus.conf";
        std::ofstream(busConfig)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:dir="
            << run
            << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        halvane::test::Program::Options busOptions;
        busOptions.pipeStdout = true;
        busOptions.searchPath = true;
        busOptions.stderrFile = dir.path() + "/dbus.log";
        bus = std::make_unique<halvane::test::Program>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + busConfig, "--nofork", "--print-address=1"},
            busOptions);
        // The bus prints its address once it listens. The limits here only
        // bound a peer that never comes: a loaded machine starts them slowly.
        std::string address = bus->readStdoutUntil("\n", kStartLimit);
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start: " << fileText(dir.path() + "/dbus.log");
        address.pop_back();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        // The daemon unlocks (and makes) the login keyring with the password
        // on its input, then takes its name on the bus.
        int in[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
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
        // Ready once a secret can be stored (until then the service is not on the bus).
        halvane::keyring::SecretStore probe("org.example.KeyringTest.Probe");
        std::string error;
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (!probe.store("probe", "probe", "x", &error)) {
            ASSERT_TRUE(daemon->running()) << "the keyring daemon ended: " << error << "\n"
                                           << fileText(dir.path() + "/keyring.log");
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the keyring daemon did not come up: " << error << "\n"
                << fileText(dir.path() + "/keyring.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(probe.lookup("probe", code, &error)) << error;
        ASSERT_TRUE(code.has()) << "the probe stored is not found";
        ASSERT_TRUE(probe.clear("probe", &error)) << error;
        code.clear();
    }

    static std::string fileText(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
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

    static constexpr std::chrono::seconds kStartLimit{120};

    halvane::test::TempDir dir;
    std::unique_ptr<halvane::test::Program> bus, daemon;
    halvane::SecretText code;
};

}  // namespace halvane::test

#endif
