// The peers of a live storage test: the simulated key in the reader of a
// private reader service, the simulated front end, and the simulated
// storage server on a free loopback port checking tickets against the front
// end's registry; the application's settings point the core at them. Built
// inside halvane::test::runWithKeyRig, so all of it lives in the test's own
// network namespace.
#pragma once

#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoLib.h"

#include "halvane/key_rig.h"
#include "halvane/program.h"
#include "halvane/temp_dir.h"
#include "platform/dispatch.h"
#include "platform/prefs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvolive {

class StorageServer {
public:
    explicit StorageServer(const std::string &registry)
    {
        halvane::test::Program::Options options;
        options.pipeStdout = true;
        options.stderrFile = dir_.path() + "/stderr";
        program_ = std::make_unique<halvane::test::Program>(
            std::vector<std::string>{TARVOD_PROGRAM, "--state", dir_.path() + "/state", "--registry", registry},
            options);
        // "tls 127.0.0.1:PORT", then "ready"
        const std::string text = program_->readStdoutUntil("ready\n", std::chrono::seconds(20));
        program_->closeStdout();
        const size_t colon = text.find(':');
        if (colon == std::string::npos || text.find("ready\n") == std::string::npos)
            throw std::runtime_error("the storage server did not start: " + text);
        port_ = std::to_string(std::stoi(text.substr(colon + 1)));
    }
    ~StorageServer() { program_->terminate(std::chrono::seconds(30)); }
    const std::string &port() const { return port_; }

private:
    halvane::test::TempDir dir_;
    std::unique_ptr<halvane::test::Program> program_;
    std::string port_;
};

// The key rig with the access code, the storage server, and the settings
// (under home) that name the server.
class LivePeers {
public:
    LivePeers(const std::string &home, const std::string &accessCode)
    {
        halvane::test::KeyRig::Options rigOptions;
        rigOptions.accessCode = accessCode;
        rig_ = std::make_unique<halvane::test::KeyRig>(rigOptions);
        if (!rig_->ready())
            return;
        server_ = std::make_unique<StorageServer>(rig_->frontEnd().stateDir());
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
        halvane::prefs::Domain settings(TarvoConfig::kDomain);
        settings.setString("serviceProviderHost", "localhost");
        settings.setString("serviceProviderPort", server_->port());
        settings.setString("serviceProviderIP", "127.0.0.1");
        ready_ = settings.synchronize();
    }
    bool ready() const { return ready_; }
    StorageServer &server() { return *server_; }

private:
    std::unique_ptr<halvane::test::KeyRig> rig_;
    std::unique_ptr<StorageServer> server_;
    bool ready_ = false;
};

// Runs the queues until no work is left.
inline void settle()
{
    namespace dispatch = halvane::dispatch;
    for (int round = 0; round < 1000; ++round) {
        ASSERT_TRUE(dispatch::drain(std::chrono::seconds(30)));
        if (dispatch::runMainQueuePending() == 0 && dispatch::drain(std::chrono::seconds(30)) &&
            dispatch::runMainQueuePending() == 0)
            return;
    }
    FAIL() << "work kept arriving";
}

// The names the server lists in a folder, sorted.
inline std::vector<std::string> listed(TarvoCore &core, const std::string &path)
{
    std::vector<TarvoDirInfo> listing;
    core.tarvoCommunicationQueue()->sync([&] { core.tarvoLib()->libtarvo_getdir(path, false, &listing); });
    std::vector<std::string> out;
    for (const auto &d : listing)
        out.push_back(d.name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tarvolive
