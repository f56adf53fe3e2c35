// Rename, move with the replace question, copy of a folder and its merge,
// trash and put back, and emptying
// the trash over the real storage library against the simulated storage
// server (run in this process, so that the test reads its request log and
// holds requests), key and front end.
#include "live_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

using Ops = TarvoCoreOparations;
using tarvolive::key;
using tarvolive::node;
using tarvolive::settle;

struct ScriptedAsker : TarvoAlertAsker, TarvoReplaceAsker {
    void runCriticalAlert(const std::string &message, const std::string &) override { alerts.push_back(message); }
    TarvoReplaceAnswer askReplace(const std::string &message, const std::string &) override
    {
        questions.push_back(message);
        if (answers.empty())
            return TarvoReplaceAnswer::No;
        const int answer = answers.front();
        answers.pop_front();
        return static_cast<TarvoReplaceAnswer>(answer - 1000);
    }
    std::deque<int> answers;  // result numbers: 1000 Replace ... 1003 Cancel
    std::vector<std::string> alerts;
    std::vector<std::string> questions;
};

// "old -> new" of every rename the server received since the last clear.
std::vector<std::pair<std::string, std::string>> renamesSeen(tarvod::Control &control)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &r : control.requests())
        if (r.command == "rename")
            out.emplace_back(r.path, r.target);
    return out;
}

}  // namespace

TEST(TarvoMoveLive, RenameMoveCopyTrashPutBackAndEmpty)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ScriptedAsker asker;
        Ops::setAlertAsker(&asker);
        Ops::setReplaceAsker(&asker);
        const std::string user = rig.serial();
        ASSERT_NO_FATAL_FAILURE(rig.signIn([](TarvoLib &lib) {
            tarvo_FileInfo info;
            auto file = [&](const std::string &path, const std::string &text) {
                ASSERT_EQ(lib.libtarvo_createfile(path, TarvoData(text.begin(), text.end()), &info), 0) << path;
            };
            for (const char *folder : {"/Docs", "/Docs/a", "/Docs/b", "/Docs/c"})
                ASSERT_EQ(lib.libtarvo_mkdir(folder), 0) << folder;
            file("/Docs/r.txt", "rename me");
            file("/Docs/a/x.txt", "new x");
            file("/Docs/a/y.txt", "new y");
            file("/Docs/b/x.txt", "old x");
            file("/Docs/b/y.txt", "old y");
            file("/Docs/c/x.txt", "other x");
        }));
        TarvoCore &core = TarvoCore::sharedInstance();
        for (const char *folder : {"/Docs/a", "/Docs/b", "/Docs/c"})
            Ops::coreOparation_readContentOfFolder(node(folder), 0, false, false, std::nullopt);
        settle();
        core.setRightRoot(node("/Docs"));
        tarvod::Control &control = rig.control();

        // A safe rename: the pair through the "rn" name.
        control.clearRequests();
        Ops::coreOparation_rename(node("/Docs/r.txt"), "s.txt", nullptr);
        settle();
        EXPECT_EQ(renamesSeen(control),
                  (std::vector<std::pair<std::string, std::string>>{{"/Docs/r.txt", "/Docs/~.<r.txt:rn>~.s.txt"},
                                                                    {"/Docs/~.<r.txt:rn>~.s.txt", "/Docs/s.txt"}}));
        EXPECT_EQ(rig.content("/Docs/s.txt"), "rename me");

        // Cancel at the first conflict: nothing moves.
        control.clearRequests();
        asker.answers = {1003};
        Ops::coreOparation_copy_move({key("/Docs/a/x.txt"), key("/Docs/a/y.txt")}, node("/Docs/b"), nullptr, true);
        settle();
        EXPECT_EQ(asker.questions.size(), 1u);
        EXPECT_TRUE(renamesSeen(control).empty());

        // Replace All: each replaced file steps aside under "+m", the new
        // one moves in, the replaced one is deleted.
        control.clearRequests();
        asker.questions.clear();
        asker.answers = {1001};
        Ops::coreOparation_copy_move({key("/Docs/a/x.txt"), key("/Docs/a/y.txt")}, node("/Docs/b"), nullptr, true);
        settle();
        EXPECT_EQ(asker.questions.size(), 1u);
        const auto pairs = renamesSeen(control);
        ASSERT_EQ(pairs.size(), 4u);
        std::vector<std::string> removed;
        for (const auto &r : control.requests())
            if (r.command == "rm")
                removed.push_back(r.path);
        for (const char *name : {"x.txt", "y.txt"}) {
            const std::string existing = std::string("/Docs/b/") + name;
            const auto aside =
                std::find_if(pairs.begin(), pairs.end(), [&](const auto &p) { return p.first == existing; });
            ASSERT_NE(aside, pairs.end()) << name;
            const auto decoded = TarvoCore::unmimicOperation(aside->second);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->at("operation"), "+m");
            EXPECT_EQ(decoded->at("source"), std::string("/a/") + name);
            EXPECT_NE(std::find(pairs.begin(), pairs.end(), std::make_pair("/Docs/a/" + std::string(name), existing)),
                      pairs.end());
            EXPECT_NE(std::find(removed.begin(), removed.end(), aside->second), removed.end());
        }
        EXPECT_EQ(rig.content("/Docs/b/x.txt"), "new x");
        EXPECT_EQ(rig.content("/Docs/b/y.txt"), "new y");

        // Copy of a folder: a new folder with each file announced by an
        // "@c" placeholder; copied again, it merges, and Replace All
        // replaces each file through a "+c" name.
        control.clearRequests();
        asker.questions.clear();
        Ops::coreOparation_copy_move({key("/Docs/b")}, node("/Docs/a"), nullptr, false);
        settle();
        EXPECT_TRUE(asker.questions.empty());
        EXPECT_EQ(rig.content("/Docs/a/b/x.txt"), "new x");
        EXPECT_EQ(rig.content("/Docs/a/b/y.txt"), "new y");
        size_t placeholders = 0;
        for (const auto &r : control.requests())
            if (const auto d = TarvoCore::unmimicOperation(r.path); d && r.command == "create")
                placeholders += d->at("operation") == "@c" ? 1 : 0;
        EXPECT_EQ(placeholders, 2u);
        EXPECT_FALSE(rig.server().dumpTree(user).find("~.<") != std::string::npos);

        core.tarvoCommunicationQueue()->sync([&] {
            tarvo_FileInfo info;
            const std::string text = "changed y";
            ASSERT_EQ(core.tarvoLib()->libtarvo_createfile("/Docs/b/y.txt", TarvoData(text.begin(), text.end()), &info),
                      0);
        });
        control.clearRequests();
        asker.answers = {1001};
        Ops::coreOparation_copy_move({key("/Docs/b")}, node("/Docs/a"), nullptr, false);
        settle();
        EXPECT_EQ(asker.questions.size(), 1u);
        EXPECT_EQ(rig.content("/Docs/a/b/y.txt"), "changed y");
        size_t asides = 0;
        for (const auto &[from, to] : renamesSeen(control))
            if (const auto d = TarvoCore::unmimicOperation(to); d && d->at("operation") == "+c")
                ++asides;
        EXPECT_EQ(asides, 2u);
        EXPECT_FALSE(rig.server().dumpTree(user).find("~.<") != std::string::npos);

        // Trash of three objects: each through "+t" to the "mv" name that
        // records its origin; then one is put back.
        control.clearRequests();
        Ops::coreOparation_trash({key("/Docs/s.txt"), key("/Docs/b/x.txt"), key("/Docs/c")}, nullptr);
        settle();
        const auto trashMoves = renamesSeen(control);
        ASSERT_EQ(trashMoves.size(), 6u);
        for (size_t i = 0; i < trashMoves.size(); i += 2) {
            EXPECT_EQ(TarvoCore::unmimicOperation(trashMoves[i].second)->at("operation"), "+t");
            EXPECT_EQ(trashMoves[i + 1].first, trashMoves[i].second);
            EXPECT_EQ(TarvoCore::unmimicOperation(trashMoves[i + 1].second)->at("operation"), "mv");
            EXPECT_TRUE(rig.storedAt(trashMoves[i + 1].second)) << trashMoves[i + 1].second;
        }
        ASSERT_EQ(node("/Docs/.Trash")->childNodes().size(), 3u);
        TarvoTreeNodePtr trashedX;
        for (const auto &child : node("/Docs/.Trash")->childNodes())
            if (child->coreObject()->sourcePath == "/Docs/b/x.txt")
                trashedX = child;
        ASSERT_TRUE(trashedX);
        control.clearRequests();
        Ops::coreOparation_untrash(trashedX, nullptr);
        settle();
        EXPECT_EQ(rig.content("/Docs/b/x.txt"), "new x");
        EXPECT_TRUE(node("/Docs/b/x.txt"));
        ASSERT_FALSE(renamesSeen(control).empty());
        EXPECT_EQ(renamesSeen(control).back().second, "/Docs/b/x.txt");

        // Emptying the trash: the new empty folder is there while the
        // server still holds the delete of the old content.
        control.pauseAt("rm", "/Docs/~.<:dl>~..Trash");
        Ops::coreOparation_emptyFolder(node("/Docs/.Trash"));
        bool held = false;
        for (int round = 0; round < 400 && !held; ++round) {
            halvane::dispatch::runMainQueuePending();
            held = control.waitHeld(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(held);
        halvane::dispatch::runMainQueuePending();
        EXPECT_TRUE(rig.storedAt("/Docs/.Trash"));
        EXPECT_TRUE(rig.storedAt("/Docs/~.<:dl>~..Trash"));
        ASSERT_TRUE(node("/Docs/.Trash"));
        EXPECT_TRUE(node("/Docs/.Trash")->childNodes().empty());
        control.release();
        settle();
        EXPECT_FALSE(rig.storedAt("/Docs/~.<:dl>~..Trash"));
        EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);

        Ops::setAlertAsker(nullptr);
        Ops::setReplaceAsker(nullptr);
        core.cleanup();
        halvane::dispatch::drain();
    });
}

// An upload's pending names stand in the storage while the server holds the
// file's own store, and are gone once it lets go: the "@u" placeholder of a
// new file, and the "+u" name a replaced file waits under.
TEST(TarvoMoveLive, UploadPlaceholdersStandWhileTheServerHoldsTheStore)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ScriptedAsker asker;
        Ops::setAlertAsker(&asker);
        Ops::setReplaceAsker(&asker);
        const std::string user = rig.serial();
        ASSERT_NO_FATAL_FAILURE(rig.signIn([](TarvoLib &lib) { ASSERT_EQ(lib.libtarvo_mkdir("/Docs"), 0); }));
        TarvoCore &core = TarvoCore::sharedInstance();
        tarvod::Control &control = rig.control();
        const std::string local = home + "/up/f.txt";
        std::filesystem::create_directories(home + "/up");

        // The stored names under /Docs, as the server lists them now.
        auto storedNames = [&] {
            std::vector<std::string> names;
            std::istringstream lines(rig.server().dumpTree(user));
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("/Docs/", 0) == 0 && line.size() > 6)  // not the folder's own line
                    names.push_back(line.substr(6, line.find(' ') - 6));
            return names;
        };
        auto pendingWith = [](const std::vector<std::string> &names, const std::string &code) {
            return std::count_if(names.begin(), names.end(), [&](const std::string &name) {
                return name.rfind("~.<", 0) == 0 && name.find(code) != std::string::npos;
            });
        };
        // Uploads text as f.txt and answers the names seen while the server
        // held the store of f.txt itself.
        auto uploadHeld = [&](const std::string &text) {
            std::ofstream(local, std::ios::trunc) << text;
            control.pauseAt("create", "/Docs/f.txt");
            Ops::coreOparation_upload({local}, node("/Docs"), nullptr, false);
            bool held = false;
            for (int round = 0; round < 400 && !held; ++round) {
                halvane::dispatch::runMainQueuePending();
                held = control.waitHeld(std::chrono::milliseconds(25));
            }
            EXPECT_TRUE(held);
            const auto seen = storedNames();
            control.release();
            settle();
            return seen;
        };

        auto seen = uploadHeld("first");
        EXPECT_EQ(pendingWith(seen, "@u"), 1) << ::testing::PrintToString(seen);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "f.txt"), 0);
        EXPECT_EQ(storedNames(), std::vector<std::string>{"f.txt"});
        EXPECT_EQ(rig.content("/Docs/f.txt"), "first");

        asker.answers = {1000};  // Replace
        seen = uploadHeld("second");
        EXPECT_EQ(asker.questions.size(), 1u);
        EXPECT_EQ(pendingWith(seen, "+u"), 1) << ::testing::PrintToString(seen);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "f.txt"), 0);
        EXPECT_EQ(storedNames(), std::vector<std::string>{"f.txt"});
        EXPECT_EQ(rig.content("/Docs/f.txt"), "second");
        // The tree agrees: one f.txt and nothing pending.
        ASSERT_TRUE(node("/Docs"));
        ASSERT_EQ(node("/Docs")->childNodes().size(), 1u);
        EXPECT_EQ(node("/Docs")->childNodes()[0]->coreObject()->name(), "f.txt");
        EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);

        Ops::setAlertAsker(nullptr);
        Ops::setReplaceAsker(nullptr);
        core.cleanup();
        halvane::dispatch::drain();
    });
}
