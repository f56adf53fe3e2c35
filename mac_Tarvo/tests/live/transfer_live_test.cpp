// Upload and download through the application's operations over the real
// storage library against the simulated storage server, key and front end:
// a tree of awkward sizes goes up and comes back byte for byte, the move
// flag removes only what was stored, and a cancelled download leaves the
// earlier local file as it was.
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "live_rig.h"
#include "tarvo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using tarvolive::listed;
using tarvolive::settle;
using Ops = TarvoCoreOparations;

namespace {

constexpr size_t MiB = 1048576;

// Makes n repeatable pseudo-random bytes. The seed is mixed once, then each byte is the top eight
// bits of the 32-bit state after one multiply-add step, with unsigned wrap-around. The same n and
// seed always give the same string, which is how the download check rebuilds the expected
// contents. An n of 0 gives an empty string.
std::string content(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (auto &c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

void writeLocal(const std::string &path, const std::string &data)
{
    // The temporary stream truncates any earlier file, so writing to a path replaces its whole
    // contents. Write errors are not checked.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string readLocal(const std::string &path)
{
    // Reads the whole file in binary mode, so zero bytes and high bytes come back unchanged.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A replace asker that gives the same fixed answer to every question, whatever the two paths are.
class Answer : public TarvoReplaceAsker {
public:
    explicit Answer(TarvoReplaceAnswer answer) : answer_(answer) {}
    TarvoReplaceAnswer askReplace(const std::string &, const std::string &) override { return answer_; }

private:
    TarvoReplaceAnswer answer_;
};

// Statuses of the status bar seen so far.
struct Messages {
    // Copies each status message that carries an object, so the strings outlive the notification.
    // Notifications without an object are ignored.
    Messages()
    {
        halvane::notify::Center::defaultCenter().addObserver(this, TarvostatusMessage, nullptr, [this](const auto &n) {
            if (n.object)
                seen.push_back(*static_cast<const TarvoColorString *>(n.object));
        });
    }
    // Removes every observer owned by this object, so the callback that captures this cannot fire
    // after destruction.
    ~Messages() { halvane::notify::Center::defaultCenter().removeOwner(this); }
    // Needs both the exact text and the exact colour; the text alone does not match.
    bool shown(const std::string &text, const char *colour)
    {
        return std::find(seen.begin(), seen.end(), TarvoColorString(text, colour)) != seen.end();
    }
    std::vector<TarvoColorString> seen;
};

// preExist is read before the folder is created here, so a fresh target records false. A node
// missing from the tree ends this helper with a fatal failure before the file system is touched.
void prepareDownload(const std::string &storagePath, const std::string &localPath)
{
    const auto node = TarvoTreeNode::objectForPath(storagePath);
    ASSERT_TRUE(node) << storagePath;
    node->coreObject()->preExist = fs::exists(localPath);
    node->coreObject()->fileURL = localPath;
    if (node->isFolder() && !fs::exists(localPath))
        fs::create_directory(localPath);
}

}  // namespace

TEST(TarvoTransferLive, TreeGoesUpAndComesBackByteForByte)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        tarvolive::LiveRig rig(home, {.serverInProcess = false});
        ASSERT_TRUE(rig.ready());
        Messages messages;
        TarvoCore &core = TarvoCore::sharedInstance();
        // Both folders are made through the library before sign-in builds the tree. /Docs/gone is
        // removed later so that a move into it fails.
        ASSERT_NO_FATAL_FAILURE(rig.signIn([](TarvoLib &lib) {
            ASSERT_EQ(lib.libtarvo_mkdir("/Docs"), 0);
            ASSERT_EQ(lib.libtarvo_mkdir("/Docs/gone"), 0);
        }));

        // The local tree.
        const std::string local = home + "/local";
        const std::string src = local + "/src";
        fs::create_directories(src + "/sub");
        // The sizes are 0, 15, MiB-1, MiB and 3 MiB+1. Seeds 1 to 5 go in this order, and the
        // download check restarts at seed 1 to rebuild the same contents.
        const std::vector<std::pair<std::string, size_t>> files = {
            {"empty", 0}, {"fifteen", 15}, {"sub/under", MiB - 1}, {"sub/block", MiB}, {"big", 3 * MiB + 1}};
        unsigned seed = 1;
        for (const auto &[name, size] : files)
            writeLocal(src + "/" + name, content(size, seed++));
        writeLocal(src + "/.hidden", "stays home");
        // Links in the tree lead out of it: to a secret beside it, and back
        // up to the folder that holds it. Neither is followed.
        writeLocal(local + "/id_ed25519", "the user's key");
        fs::create_symlink(local + "/id_ed25519", src + "/notes.txt");
        fs::create_directory_symlink(local, src + "/sub/up");

        // The final false makes this a copy, and the summary text below says so. The move case at
        // the end passes true.
        Ops::coreOparation_upload({src}, TarvoTreeNode::objectForPath("/Docs"), nullptr, false);
        settle();
        // The expected names leave out .hidden and both symbolic links.
        EXPECT_EQ(listed(core, "/Docs/src"), (std::vector<std::string>{"big", "empty", "fifteen", "sub"}));
        for (const char *link : {"/notes.txt", "/sub/up"})
            EXPECT_TRUE(messages.shown("Skipped a symbolic link: " + src + link, TarvoColorRed)) << link;
        EXPECT_EQ(listed(core, "/Docs/src/sub"), (std::vector<std::string>{"block", "under"}));
        EXPECT_TRUE(std::any_of(messages.seen.begin(), messages.seen.end(), [](const TarvoColorString &m) {
            return m.string.rfind("Uploaded copy of 5 file(s)  (", 0) == 0;
        }));

        // Down again into a fresh folder, the folder read completely first.
        Ops::coreOparation_readContentOfFolder(TarvoTreeNode::objectForPath("/Docs/src"), -1, true, false,
                                               std::nullopt);
        settle();
        const std::string back = local + "/back";
        fs::create_directories(back);
        // back/src does not exist yet, so preExist is false and the folder is made before the
        // download.
        prepareDownload("/Docs/src", back + "/src");
        Ops::coreOparation_download({*TarvoTreeNode::objectForPath("/Docs/src")->key()}, nullptr, false);
        settle();
        seed = 1;
        for (const auto &[name, size] : files) {
            const std::string arrived = readLocal(back + "/src/" + name);
            EXPECT_EQ(arrived.size(), size) << name;
            EXPECT_TRUE(arrived == content(size, seed++)) << name;
        }
        EXPECT_FALSE(fs::exists(back + "/src/.hidden"));
        size_t entries = 0;
        // Walks the whole downloaded tree. After settling, no entry may have .tmp in its name.
        for (const auto &e : fs::recursive_directory_iterator(back)) {
            ++entries;
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
        }
        EXPECT_EQ(entries, 7u);  // the folder, its subfolder and the five files
        for (const auto &name : listed(core, "/Docs/src"))
            EXPECT_NE(name.rfind("~.", 0), 0u) << name;  // no placeholder left

        // A cancelled download leaves the earlier local file byte for byte.
        const std::string mine = content(5 * MiB, 99);
        // 5 MiB with seed 99 differs in both size and bytes from the stored 3 MiB+1 file, so any
        // partial overwrite shows in the comparison below.
        writeLocal(back + "/src/big", mine);
        // Answering Replace lets the download start despite the existing file, so there is a
        // process to cancel.
        Answer replace(TarvoReplaceAnswer::Replace);
        Ops::setReplaceAsker(&replace);
        const auto big = TarvoTreeNode::objectForPath("/Docs/src/big");
        // Set by hand because the last preparation marked the folder as not pre-existing.
        big->coreObject()->preExist = true;
        Ops::coreOparation_download({*big->key()}, nullptr, false);
        bool rejected = false;
        // Polls for the download's process: at most 20000 rounds of 500 microseconds, about ten
        // seconds plus queue work. The main queue runs each round so the download can be
        // registered.
        for (int i = 0; i < 20000 && !rejected; ++i) {
            halvane::dispatch::runMainQueuePending();
            if (TarvoDispatch::processIDforObject(*big->key())) {
                TarvoDispatch::rejectProcessFor(*big->key());
                rejected = true;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        ASSERT_TRUE(rejected);
        settle();
        Ops::setReplaceAsker(nullptr);
        EXPECT_TRUE(readLocal(back + "/src/big") == mine);
        EXPECT_TRUE(messages.shown("Cancelled Download file: /Docs/src/big", TarvoColorRed));
        // The cancellation is recorded on the node as a failure.
        EXPECT_EQ(big->coreObject()->connectionStatus, TarvoStatusFailed);
        for (const auto &e : fs::directory_iterator(back + "/src"))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

        // Move: the stored file's source goes; one whose storage refused it stays.
        writeLocal(local + "/moved", "moved away");
        writeLocal(local + "/kept", "kept home");
        Ops::coreOparation_upload({local + "/moved"}, TarvoTreeNode::objectForPath("/Docs"), nullptr, true);
        settle();
        // The synchronous call on the communication queue removes the target before the next
        // upload is queued.
        core.tarvoCommunicationQueue()->sync([&] { ASSERT_EQ(core.tarvoLib()->libtarvo_rm("/Docs/gone", true), 0); });
        Ops::coreOparation_upload({local + "/kept"}, TarvoTreeNode::objectForPath("/Docs/gone"), nullptr, true);
        settle();
        EXPECT_FALSE(fs::exists(local + "/moved"));
        EXPECT_EQ(readLocal(local + "/kept"), "kept home");
        core.tarvoCommunicationQueue()->sync([&] {
            std::optional<TarvoData> stored;
            // This check treats a result above zero as success, where mkdir and rm return zero.
            ASSERT_GT(core.tarvoLib()->libtarvo_getentirefile("/Docs/moved", &stored), 0);
            ASSERT_TRUE(stored);
            EXPECT_EQ(std::string(stored->begin(), stored->end()), "moved away");
        });

        // Shuts the core down and drains the queues before the key rig ends.
        core.cleanup();
        halvane::dispatch::drain();
    });
}
