// The operations over the real storage library against the simulated
// storage server, key and front end: authentication, the storage root with
// its trash folders, reads with the clean-up of a leftover placeholder,
// deletes, and creating a folder and a placeholder file.
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "live_rig.h"
#include "tarvo.h"
#include "tarvod/storage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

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
        Ops::coreOparation_deleteObjects(
            {*TarvoTreeNode::objectForPath("/Docs/b.txt")->key(), *TarvoTreeNode::objectForPath("/Docs/in")->key()},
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
        EXPECT_EQ(TarvoTreeNode::objectForPath("/Docs/New Folder/p")->coreObject()->connectionStatus, TarvoStatusDone);

        core.cleanup();
        halvane::dispatch::drain();
    });
}

// What a read of a folder gives its objects, against what the server
// itself lists: a file's own size (not the stored one, which its cipher
// padding makes larger) and the server's times, for files and folders,
// however often the folder is read again and whether or not the times are
// read once more entry by entry.
TEST(TarvoOperationsLive, ReadObjectsShowTheServersSizesAndTimes)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        using Ops = TarvoCoreOparations;

        // Times long before the test runs, so that neither the listing's
        // time nor the time an object was made in the tree can pass for them.
        constexpr int64_t kFileTime = 1600000000, kFolderTime = 1600007200;
        const std::string files = rig.serverFiles();
        const auto setTime = [](const std::string &path, int64_t seconds) {
            const timespec times[2] = {{seconds, 0}, {seconds, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
        };
        std::string report(2400000 - 1, '\0');
        for (size_t i = 0; i < report.size(); ++i)
            report[i] = char(i * 31 % 251);
        ASSERT_NO_FATAL_FAILURE(rig.signIn([&](TarvoLib &lib) {
            tarvo_FileInfo info;
            ASSERT_EQ(lib.libtarvo_mkdir("/Docs"), 0);
            ASSERT_EQ(lib.libtarvo_mkdir("/Docs/Projects"), 0);
            ASSERT_EQ(lib.libtarvo_createfile("/Docs/report.pdf", TarvoData(report.begin(), report.end()), &info), 0);
            setTime(files + "/Docs/report.pdf", kFileTime);
            setTime(files + "/Docs/Projects", kFolderTime);
        }));

        // The server's own listing of the vault.
        std::vector<tarvod::Entry> server;
        ASSERT_FALSE(tarvod::Storage(files).list("/Docs", server));
        std::map<std::string, tarvod::Attributes> truth;
        for (const auto &e : server)
            truth[e.name] = e.attributes;
        ASSERT_TRUE(truth.count("report.pdf") && truth.count("Projects"));
        ASSERT_EQ(truth["report.pdf"].realsize, std::optional<int64_t>(int64_t(report.size())));
        ASSERT_GT(truth["report.pdf"].size, int64_t(report.size())) << "the stored size holds the padding";
        ASSERT_EQ(truth["report.pdf"].modified, kFileTime);
        ASSERT_EQ(truth["Projects"].modified, kFolderTime);

        const auto compare = [&](const std::string &when) {
            SCOPED_TRACE(when);
            for (const std::string name : {"report.pdf", "Projects"}) {
                SCOPED_TRACE(name);
                const auto n = TarvoTreeNode::objectForPath("/Docs/" + name);
                ASSERT_TRUE(n);
                const auto object = n->coreObject();
                ASSERT_TRUE(object);
                const tarvod::Attributes &a = truth[name];
                EXPECT_EQ(TarvoSecondsFromDate(object->timeModified), a.modified);
                EXPECT_EQ(TarvoSecondsFromDate(object->timeCreated), a.created);
                EXPECT_EQ(TarvoDirInfo::dateStr(object->timeModified),
                          TarvoDirInfo::dateStr(TarvoDateFromSeconds(a.modified)));
                if (!a.isDir) {
                    EXPECT_EQ(object->sizeEncrypted, uint64_t(*a.realsize));
                }
            }
        };
        // The sign-in read the vault as the application does at start.
        compare("first read");
        Ops::coreOparation_readContentOfFolder(TarvoTreeNode::objectForPath("/Docs"), 0, true, false, std::nullopt);
        settle();
        compare("read again");
        Ops::coreOparation_readContentOfFolder(TarvoTreeNode::objectForPath("/Docs"), 0, true, true, std::nullopt);
        settle();
        compare("read with the full flag");

        rig.signOut();
    });
}
