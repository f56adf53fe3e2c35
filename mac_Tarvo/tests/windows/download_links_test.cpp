// Downloads dropped on a local folder, through the real drag-and-drop
// controller and command operations over the in-memory storage: a symbolic
// link planted in the chosen folder, or a freshly made folder swapped for
// a link while the download waits for the storage, never sends a stored
// file outside the chosen folder.
#include "TarvoCommandOperations.h"
#include "TarvoDragAndDropController.h"
#include "tarvo_ops_fixture.h"
#include "windows_fixture.h"

#include <QCoreApplication>
#include <QMimeData>

#include <unistd.h>

#include <filesystem>

using namespace tarvotest;
namespace fs = std::filesystem;
using Ops = TarvoCoreOparations;

namespace {

class DownloadLinksTest : public SignedInTest {
protected:
    void SetUp() override
    {
        testApp();
        SignedInTest::SetUp();
        chosen = dir.path() + "/chosen";
        elsewhere = dir.path() + "/elsewhere";
        fs::create_directories(chosen);
        fs::create_directories(elsewhere);
        controller.transferDelay = 0;
        controller.downloadDelay = 0;
        tarvofake::addFolder("/V");
        tarvofake::addFolder("/V/Reports");
        tarvofake::addFile("/V/Reports/authorized_keys", "ssh-ed25519 stored");
        tarvofake::addFile("/V/notes.txt", "stored notes");
        signIn();
        Ops::coreOparation_readContentOfFolder(node("/V"), 0, true, false, std::nullopt);
        settle();
        ASSERT_TRUE(node("/V/Reports"));
        ASSERT_TRUE(node("/V/notes.txt"));
    }
    void TearDown() override
    {
        TarvoCore::sharedInstance().draggedNodes().clear();
        SignedInTest::TearDown();
    }
    // The controller's timers and the runner's queues until both are idle.
    void pump()
    {
        for (int round = 0; round < 20; ++round) {
            QCoreApplication::processEvents();
            settle();
        }
    }
    // Pumps until a call of `name` is held by the storage.
    bool pumpUntilPaused(const std::string &name)
    {
        for (int round = 0; round < 500; ++round) {
            QCoreApplication::processEvents();
            halvane::dispatch::runMainQueuePending();
            if (tarvofake::waitUntilPaused(name, 10))
                return true;
        }
        return false;
    }
    void drop(const std::string &folder, const std::vector<std::string> &storagePaths)
    {
        std::vector<TarvoTreeNodePtr> nodes;
        for (const auto &p : storagePaths)
            nodes.push_back(node(p));
        controller.mimeDataForNodes(nodes);
        controller.acceptLocalDrop(folder, false);
    }
    static std::vector<std::string> namesIn(const std::string &folder)
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(folder))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string chosen, elsewhere;
    std::shared_ptr<TarvoCoreOperationsCallBacks> sender;
    TarvoDragAndDropController controller{TarvoCommandOperations::standard(), sender};
};

}  // namespace

TEST_F(DownloadLinksTest, ALinkPlantedInTheChosenFolderIsNeverFollowed)
{
    writeLocal(elsewhere + "/notes.txt", "untouched");
    struct Case {
        const char *name;
        std::string linkAt;  // where the link stands, pointing at `elsewhere` (or a file in it)
        std::string linkTo;
        std::string dropInto;
        std::vector<std::string> dropped;
        std::string refusedLine;
    };
    const std::vector<Case> cases = {
        {"a link named as the dropped folder",
         chosen + "/Reports",
         elsewhere,
         chosen,
         {"/V/Reports"},
         "Refused to download \"Reports\""},
        {"a link named as the dropped file",
         chosen + "/notes.txt",
         elsewhere + "/notes.txt",
         chosen,
         {"/V/notes.txt"},
         "Refused to download \"notes.txt\""},
        {"the chosen folder itself a link",
         dir.path() + "/chosen-link",
         elsewhere,
         dir.path() + "/chosen-link",
         {"/V/Reports", "/V/notes.txt"},
         "Refused to download into " + dir.path() + "/chosen-link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        ASSERT_EQ(::symlink(c.linkTo.c_str(), c.linkAt.c_str()), 0);
        drop(c.dropInto, c.dropped);
        pump();
        EXPECT_EQ(namesIn(elsewhere), std::vector<std::string>{"notes.txt"});
        EXPECT_EQ(readLocal(elsewhere + "/notes.txt"), "untouched");
        EXPECT_TRUE(fs::is_symlink(c.linkAt));
        EXPECT_TRUE(log->containsPart(c.refusedLine));
        // Nothing of the storage went either.
        EXPECT_TRUE(tarvofake::exists("/V/Reports/authorized_keys"));
        ASSERT_EQ(::unlink(c.linkAt.c_str()), 0);
    }
    // Without the links the same drop lands inside the chosen folder.
    drop(chosen, {"/V/Reports", "/V/notes.txt"});
    pump();
    EXPECT_EQ(readLocal(chosen + "/Reports/authorized_keys"), "ssh-ed25519 stored");
    EXPECT_EQ(readLocal(chosen + "/notes.txt"), "stored notes");
}

TEST_F(DownloadLinksTest, AFolderSwappedForALinkWhileTheDownloadWaitsKeepsTheFileInside)
{
    // Held before the file's local side is opened (the placeholder's
    // create), and after it, while its content is read from the storage.
    for (const std::string pausePoint : {"createfile", "getentirefile"}) {
        SCOPED_TRACE(pausePoint);
        fs::remove_all(chosen);
        fs::create_directories(chosen);
        tarvofake::pauseAt(pausePoint);
        drop(chosen, {"/V/Reports"});
        ASSERT_TRUE(pumpUntilPaused(pausePoint));
        // The freshly made folder goes aside and a link takes its name.
        ASSERT_TRUE(fs::is_directory(chosen + "/Reports"));
        fs::rename(chosen + "/Reports", chosen + "/aside");
        ASSERT_EQ(::symlink(elsewhere.c_str(), (chosen + "/Reports").c_str()), 0);
        tarvofake::release(pausePoint);
        pump();
        EXPECT_EQ(namesIn(elsewhere), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_symlink(chosen + "/Reports"));
        // What arrived stayed in the folder that was made for it.
        for (const auto &e : fs::recursive_directory_iterator(chosen, fs::directory_options::none))
            EXPECT_TRUE(e.is_symlink() || e.path().string().rfind(chosen + "/aside", 0) == 0) << e.path();
    }
}
