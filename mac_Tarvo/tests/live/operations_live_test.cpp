// The operations over the real storage library against the simulated
// storage server, key and front end: authentication, the storage root with
// its trash folders, reads with the clean-up of a leftover placeholder,
// deletes, and creating a folder and a placeholder file.
#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "TarvoLib.h"
#include "tarvo.h"

#include "halvane/key_rig.h"
#include "halvane/program.h"
#include "halvane/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The simulated storage server on a free loopback port, checking tickets
// against the front end's registry.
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

std::vector<std::string> listed(TarvoCore &core, const std::string &path)
{
    std::vector<TarvoDirInfo> listing;
    core.tarvoCommunicationQueue()->sync([&] { core.tarvoLib()->libtarvo_getdir(path, false, &listing); });
    std::vector<std::string> out;
    for (const auto &d : listing)
        out.push_back(d.name);
    std::sort(out.begin(), out.end());
    return out;
}

void settle()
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

}  // namespace

TEST(TarvoOperationsLive, SignsInReadsCleansUpAndDeletes)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        halvane::test::KeyRig::Options rigOptions;
        rigOptions.accessCode = "2468";
        halvane::test::KeyRig rig(rigOptions);
        ASSERT_TRUE(rig.ready());
        StorageServer server(rig.frontEnd().stateDir());
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
        halvane::prefs::Domain settings(TarvoConfig::kDomain);
        settings.setString("serviceProviderHost", "localhost");
        settings.setString("serviceProviderPort", server.port());
        settings.setString("serviceProviderIP", "127.0.0.1");
        ASSERT_TRUE(settings.synchronize());

        using Ops = TarvoCoreOparations;
        TarvoCore &core = TarvoCore::sharedInstance();
        TarvoDispatch::installLibraryHook();
        core.inittarvo();
        ASSERT_TRUE(core.connect()) << core.tarvoLib()->libtarvo_get_last_error().value_or("");
        ASSERT_EQ(Ops::coreOparation_auth(std::string("2468"), nullptr), 0);

        // What an earlier session left: two vaults, files, and the
        // placeholder of an upload that never finished.
        const auto placeholder = TarvoCore::mimicOperation(TarvoOperationDictionary{
            {"source", "/home/me/r.pdf"}, {"target", "/Docs/r.pdf"}, {"operation", "@u"}, {"id", "7"}});
        ASSERT_TRUE(placeholder);
        core.tarvoCommunicationQueue()->sync([&] {
            TarvoLib &lib = *core.tarvoLib();
            tarvo_FileInfo info;
            const TarvoData eight{'0', '1', '2', '3', '4', '5', '6', '7'};
            ASSERT_EQ(lib.libtarvo_mkdir("/Docs"), 0);
            ASSERT_EQ(lib.libtarvo_mkdir("/Docs/in"), 0);
            ASSERT_EQ(lib.libtarvo_mkdir("/Docs/in/deeper"), 0);
            ASSERT_EQ(lib.libtarvo_createfile("/Docs/in/deeper/note.txt", eight, &info), 0);
            ASSERT_EQ(lib.libtarvo_createfile("/Docs/a.txt", eight, &info), 0);
            ASSERT_EQ(lib.libtarvo_createfile("/Docs/b.txt", eight, &info), 0);
            ASSERT_EQ(lib.libtarvo_createfile(*placeholder, eight, &info), 0);
            ASSERT_EQ(lib.libtarvo_mkdir("/Pics"), 0);
            ASSERT_EQ(lib.libtarvo_createfile("/Pics/p.jpg", eight, &info), 0);
        });

        // A new session: the sign-in lists the vaults and reads them.
        core.inittarvo();
        ASSERT_TRUE(core.connect());
        std::vector<TarvoDirInfo> vaults;
        ASSERT_EQ(Ops::coreOparation_auth(std::string("2468"), &vaults), 0);
        ASSERT_EQ(vaults.size(), 2u);
        ASSERT_TRUE(Ops::coreOparation_createRootFromVaultsArray(vaults));
        settle();
        EXPECT_EQ(listed(core, "/Docs"), (std::vector<std::string>{".Trash", "a.txt", "b.txt", "in"}));
        EXPECT_EQ(listed(core, "/Pics"), (std::vector<std::string>{".Trash", "p.jpg"}));
        EXPECT_FALSE(TarvoTreeNode::objectForPath(*placeholder));

        Ops::coreOparation_readContentOfFolder(TarvoTreeNode::objectForPath("/Docs"), -1, false, false, std::nullopt);
        settle();
        ASSERT_TRUE(TarvoTreeNode::objectForPath("/Docs/in/deeper/note.txt"));

        Ops::coreOparation_deleteNode(TarvoTreeNode::objectForPath("/Docs/a.txt"), std::nullopt, false);
        settle();
        Ops::coreOparation_deleteObjects({*TarvoTreeNode::objectForPath("/Docs/b.txt")->key(),
                                          *TarvoTreeNode::objectForPath("/Docs/in")->key()},
                                         std::nullopt, false);
        settle();
        EXPECT_EQ(listed(core, "/Docs"), (std::vector<std::string>{".Trash"}));
        EXPECT_FALSE(TarvoTreeNode::objectForPath("/Docs/in"));
        EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);

        // A new folder, and a placeholder file inside it once it exists.
        EXPECT_TRUE(Ops::coreOparation_createFolder("/Docs/New Folder", nullptr, std::nullopt, {}));
        settle();
        Ops::coreOparation_createFile("/Docs/New Folder/p", std::nullopt, {});
        settle();
        EXPECT_EQ(listed(core, "/Docs"), (std::vector<std::string>{".Trash", "New Folder"}));
        EXPECT_EQ(listed(core, "/Docs/New Folder"), (std::vector<std::string>{"p"}));
        core.tarvoCommunicationQueue()->sync([&] {
            std::optional<TarvoData> content;
            EXPECT_GE(core.tarvoLib()->libtarvo_getentirefile("/Docs/New Folder/p", &content), 0);
            ASSERT_TRUE(content);
            EXPECT_EQ(std::string(content->begin(), content->end()), "01234567");
        });
        EXPECT_EQ(TarvoTreeNode::objectForPath("/Docs/New Folder/p")->coreObject()->connectionStatus,
                  TarvoStatusDone);

        core.cleanup();
        halvane::dispatch::drain();
    });
}
