// The peers of a live storage test and the core signed in to them: the
// simulated key in the reader of a private reader service, the simulated
// front end, and the simulated storage server on a free loopback port
// checking tickets against the front end's registry; the application's
// settings point the core at them. Built inside halvane::test::runWithKeyRig,
// so all of it lives in the test's own network namespace.
//
//   halvane::test::runWithKeyRig([](const std::string &home) {
//       tarvolive::LiveRig rig(home);             // the server in this process
//       ASSERT_TRUE(rig.ready());
//       ASSERT_NO_FATAL_FAILURE(rig.signIn([](TarvoLib &lib) { lib.libtarvo_mkdir("/Docs"); }));
//       rig.control().requests(); rig.content("/Docs/a.txt"); rig.storedAt("/Docs");
//   });
//
// The test target links `tarvo_live_rig`, which brings the programs and
// folders the rig names.
#pragma once

#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "TarvoLib.h"
#include "tarvo.h"

#include "halvane/key_rig.h"
#include "halvane/program.h"
#include "halvane/temp_dir.h"
#include "platform/dispatch.h"
#include "platform/prefs.h"
#include "tarvod/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvolive {

// The simulated storage server as a program of its own.
class ServerProgram {
public:
    explicit ServerProgram(const std::string &registry)
    {
        halvane::test::Program::Options options;
        options.pipeStdout = true;
        options.stderrFile = dir_.path() + "/stderr";
        options.leakCheck = false;
        program_ = std::make_unique<halvane::test::Program>(
            std::vector<std::string>{TARVOD_PROGRAM, "--state", dir_.path() + "/state", "--registry", registry},
            options);
        // "tls 127.0.0.1:PORT", then "ready"
        const std::string text = program_->readStdoutUntil("ready\n", std::chrono::seconds(90));
        program_->closeStdout();
        const size_t colon = text.find(':');
        if (colon == std::string::npos || text.find("ready\n") == std::string::npos)
            throw std::runtime_error("the storage server did not start: " + text);
        port_ = std::to_string(std::stoi(text.substr(colon + 1)));
    }
    ~ServerProgram() { program_->terminate(std::chrono::seconds(30)); }
    const std::string &port() const { return port_; }

private:
    halvane::test::TempDir dir_;
    std::unique_ptr<halvane::test::Program> program_;
    std::string port_;
};

// The simulated storage server run in this process, so that the test reads
// its request log, holds requests and sets the clock its history keeps.
class InProcessServer {
public:
    explicit InProcessServer(const std::string &registry)
    {
        tarvod::Options o;
        o.stateDir = dir_.path() + "/state";
        o.registryDir = registry;
        o.certFile = std::string(HALVANE_PKI_DIR) + "/server.pem";
        o.keyFile = std::string(HALVANE_PKI_DIR) + "/server-key.pem";
        o.quiet = true;
        server_ = std::make_unique<tarvod::Server>(o);
        std::string error;
        started_ = server_->start(&error);
        EXPECT_TRUE(started_) << error;
        if (started_)
            thread_ = std::thread([this] { server_->run(); });
    }
    ~InProcessServer()
    {
        server_->stop();
        if (thread_.joinable())
            thread_.join();
    }
    bool started() const { return started_; }
    // Where it keeps its users' files.
    std::string stateDir() const { return dir_.path() + "/state"; }
    std::string port() const { return std::to_string(server_->boundPort()); }
    tarvod::Server &server() { return *server_; }
    tarvod::Control &control() { return server_->control(); }

private:
    halvane::test::TempDir dir_;
    std::unique_ptr<tarvod::Server> server_;
    std::thread thread_;
    bool started_ = false;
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

inline TarvoTreeNodePtr node(const std::string &path) { return TarvoTreeNode::objectForPath(path); }

inline TarvoObjectKey key(const std::string &path)
{
    const auto n = node(path);
    EXPECT_TRUE(n) << path;
    return n && n->key() ? *n->key() : 0;
}

inline void writeLocal(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string readLocal(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class LiveRig {
public:
    struct Options {
        std::string accessCode = "2468";
        // The server in this process (request log, pause points, clock);
        // else the server program.
        bool serverInProcess = true;
    };

    // Starts the key rig and the server and writes the settings under home
    // (read when the core is first made, so before that).
    explicit LiveRig(const std::string &home) : LiveRig(home, Options{}) {}
    LiveRig(const std::string &home, Options options) : options_(std::move(options))
    {
        halvane::test::KeyRig::Options rigOptions;
        rigOptions.accessCode = options_.accessCode;
        keyRig_ = std::make_unique<halvane::test::KeyRig>(rigOptions);
        if (!keyRig_->ready())
            return;
        std::string port;
        if (options_.serverInProcess) {
            inProcess_ = std::make_unique<InProcessServer>(keyRig_->frontEnd().stateDir());
            if (!inProcess_->started())
                return;
            port = inProcess_->port();
        } else {
            program_ = std::make_unique<ServerProgram>(keyRig_->frontEnd().stateDir());
            port = program_->port();
        }
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
        halvane::prefs::Domain settings(TarvoConfig::kDomain);
        settings.setString("serviceProviderHost", "localhost");
        settings.setString("serviceProviderPort", port);
        settings.setString("serviceProviderIP", "127.0.0.1");
        ready_ = settings.synchronize();
    }
    ~LiveRig()
    {
        TarvoCoreOparations::setAlertAsker(nullptr);
        TarvoCoreOparations::setReplaceAsker(nullptr);
    }
    LiveRig(const LiveRig &) = delete;
    LiveRig &operator=(const LiveRig &) = delete;

    bool ready() const { return ready_; }
    const std::string &accessCode() const { return options_.accessCode; }
    // The key's identity: the user the server keeps the vaults of.
    const std::string &serial() const { return keyRig_->serial(); }
    halvane::test::KeyRig &keyRig() { return *keyRig_; }
    // The in-process server only.
    tarvod::Server &server() { return inProcess_->server(); }
    tarvod::Control &control() { return inProcess_->control(); }
    // The folder the in-process server keeps the key's user's files in.
    std::string serverFiles() const { return inProcess_->stateDir() + "/users/" + serial() + "/files"; }

    // A library session of the core signed in with the key's access code.
    void connectAndAuth(std::vector<TarvoDirInfo> *vaults = nullptr)
    {
        TarvoCore &core = TarvoCore::sharedInstance();
        TarvoDispatch::installLibraryHook();
        core.inittarvo();
        ASSERT_TRUE(core.connect()) << core.tarvoLib()->libtarvo_get_last_error().value_or("");
        ASSERT_EQ(TarvoCoreOparations::coreOparation_auth(options_.accessCode, vaults), 0);
    }

    // Signs in, lets prepare make what the test starts from (on the
    // communication queue), then signs in again as the application does:
    // the vaults listed at authentication become the storage root, each
    // read with its trash folder. The vaults listed are kept in vaults().
    void signIn(const std::function<void(TarvoLib &)> &prepare = {})
    {
        TarvoCore &core = TarvoCore::sharedInstance();
        ASSERT_NO_FATAL_FAILURE(connectAndAuth());
        if (prepare)
            core.tarvoCommunicationQueue()->sync([&] { prepare(*core.tarvoLib()); });
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        vaults_.clear();
        ASSERT_NO_FATAL_FAILURE(connectAndAuth(&vaults_));
        ASSERT_TRUE(TarvoCoreOparations::coreOparation_createRootFromVaultsArray(vaults_));
        settle();
    }
    const std::vector<TarvoDirInfo> &vaults() const { return vaults_; }

    // A stored file's content as the server gives it ("<none>" when it has none).
    std::string content(const std::string &path)
    {
        TarvoCore &core = TarvoCore::sharedInstance();
        std::optional<TarvoData> data;
        core.tarvoCommunicationQueue()->sync([&] { core.tarvoLib()->libtarvo_getentirefile(path, &data); });
        return data ? std::string(data->begin(), data->end()) : std::string("<none>");
    }
    // The in-process server stores an entry at path for the key's user.
    bool storedAt(const std::string &path)
    {
        const std::string tree = "\n" + server().dumpTree(serial());
        return tree.find("\n" + path + " ") != std::string::npos || tree.find("\n" + path + "/\n") != std::string::npos;
    }
    // The signed-in session ends and the queues run dry.
    void signOut()
    {
        TarvoCore::sharedInstance().cleanup();
        halvane::dispatch::drain();
    }

private:
    Options options_;
    std::unique_ptr<halvane::test::KeyRig> keyRig_;
    std::unique_ptr<InProcessServer> inProcess_;
    std::unique_ptr<ServerProgram> program_;
    std::vector<TarvoDirInfo> vaults_;
    bool ready_ = false;
};

}  // namespace tarvolive
