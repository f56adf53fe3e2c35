// The operations over the real storage library against the simulated
// storage server, key and front end: authentication, the storage root with
// its trash folders, reads with the clean-up of a leftover placeholder,
// deletes, and creating a folder and a placeholder file.
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "live_rig.h"
#include "tarvo.h"

#include <gtest/gtest.h>

namespace {

using tarvolive::listed;
using tarvolive::settle;

}  // namespace

TEST(TarvoOperationsLive, SignsInReadsCleansUpAndDeletes)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        tarvolive::LiveRig rig(home, {.serverInProcess = false});
        ASSERT_TRUE(rig.ready());

        using Ops = TarvoCoreOparations;
        TarvoCore &core = TarvoCore::sharedInstance();

        // What an earlier session left: two vaults, files, and the
        // placeholder of an upload that never finished. A new session: the
        // sign-in lists the vaults and reads them.
        const auto placeholder = TarvoCore::mimicOperation(TarvoOperationDictionary{
            {"source", "/home/me/r.pdf"}, {"target", "/Docs/r.pdf"}, {"operation", "@u"}, {"id", "7"}});
        ASSERT_TRUE(placeholder);
        ASSERT_NO_FATAL_FAILURE(rig.signIn([&](TarvoLib &lib) {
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
        }));
        ASSERT_EQ(rig.vaults().size(), 2u);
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
