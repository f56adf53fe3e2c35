// Rename, move with its replace question, trash and put back, and emptying
// a folder, run through the process runner against the in-memory storage.
#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "tarvo_ops_fixture.h"

#include "platform/prefs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <thread>

namespace dispatch = halvane::dispatch;
using namespace std::chrono_literals;

namespace {

using Ops = TarvoCoreOparations;
using tarvotest::settle;

// Answers the questions from a script (in result numbers) and records
// every alert and question.
struct ScriptedAsker : TarvoAlertAsker, TarvoReplaceAsker {
    // Only the message is recorded; the informative text is dropped, so tests compare alerts by
    // their first string alone.
    void runCriticalAlert(const std::string &message, const std::string &) override { alerts.push_back(message); }
    // Each call is logged as "message | informative" before an answer is taken. An empty script
    // answers No, which is why the "nobody to ask" case still counts two questions.
    TarvoReplaceAnswer askReplace(const std::string &message, const std::string &informative) override
    {
        questions.push_back(message + " | " + informative);
        if (answers.empty())
            return TarvoReplaceAnswer::No;
        const int answer = answers.front();
        answers.pop_front();
        // Turns a result number into the enum by taking off 1000; for example kReplaceAll, 1001,
        // becomes the enum value 1 and kCancel, 1003, becomes 3.
        return static_cast<TarvoReplaceAnswer>(answer - 1000);
    }
    std::deque<int> answers;  // result numbers: 1000 Replace ... 1003 Cancel
    std::vector<std::string> alerts;
    std::vector<std::string> questions;
};

// Logs each callback as a verb followed by the node's path, in call order, so a test can compare
// the whole sequence with one vector. The delete callback gets no node, so it logs just "delete".
struct RecordingSender : TarvoCoreOperationsCallBacks {
    void selectNode(const TarvoTreeNodePtr &n) override { calls.push_back("select " + n->path()); }
    void editNodeName(const TarvoTreeNodePtr &n) override { calls.push_back("edit " + n->path()); }
    void deleteSelectedItems() override { calls.push_back("delete"); }
    void expandNode(const TarvoTreeNodePtr &n) override { calls.push_back("expand " + n->path()); }
    std::vector<std::string> calls;
};

// The result numbers a test puts into asker.answers; ScriptedAsker takes 1000 off each one to get
// the answer it returns.
constexpr int kReplace = 1000, kReplaceAll = 1001, kNo = 1002, kCancel = 1003;

// Each test starts from the same storage: the vault Docs with folders a and b, the file a.txt,
// x.txt and y.txt inside a, and an empty /Pics. The one asker stands in for both the alert and the
// replace question.
class MoveTest : public tarvotest::SignedInTest {
protected:
    void SetUp() override
    {
        // The base setup runs first so the storage exists before the fake folders and files are
        // added to it.
        SignedInTest::SetUp();
        // The asker is installed before any operation runs, so every alert and replace question in
        // the test goes to the script, not to a real dialog.
        Ops::setAlertAsker(&asker);
        Ops::setReplaceAsker(&asker);
        tarvofake::addFolder("/Docs");
        tarvofake::addFolder("/Docs/a");
        tarvofake::addFolder("/Docs/b");
        tarvofake::addFile("/Docs/a.txt", "text of a");
        tarvofake::addFile("/Docs/a/x.txt", "new x");
        tarvofake::addFile("/Docs/a/y.txt", "new y");
        tarvofake::addFolder("/Pics");
    }
    void TearDown() override
    {
        // Pending work is settled while the askers still point at this fixture's member. Only then
        // are they cleared, so a late question cannot reach a destroyed asker.
        settle();
        Ops::setAlertAsker(nullptr);
        Ops::setReplaceAsker(nullptr);
        SignedInTest::TearDown();
    }

    // Signs in, reads the given folders and shows the vault Docs.
    void signIn(std::vector<std::string> folders = {"/Docs/a", "/Docs/b"})
    {
        // Reads each listed folder so node() can find its children. An ASSERT failure here returns
        // from signIn only, and the test then goes on without the tree it expects.
        SignedInTest::signIn();
        for (const auto &f : folders) {
            ASSERT_TRUE(node(f)) << f;
            Ops::coreOparation_readContentOfFolder(node(f), 0, false, false, std::nullopt);
        }
        settle();
        // The right root is set to /Docs and the messages from signing in are dropped, so shown()
        // and messages see only what the test's own operations post.
        core().setRightRoot(node("/Docs"));
        messages.clear();
    }
    // Starts the storage again with only /Docs/a/x.txt and an empty /Docs/b.
    void resetToDocsWithX()
    {
        // Wipes everything, including the files SetUp added, and sets the access code again before
        // building the smaller tree the loop cases need.
        tarvofake::reset();
        tarvofake::setAccessCode("2468");
        tarvofake::addFolder("/Docs");
        tarvofake::addFolder("/Docs/a");
        tarvofake::addFolder("/Docs/b");
        tarvofake::addFile("/Docs/a/x.txt", "new x");
    }
    // Returns the node's key. For a path with no node it records a failed expectation and returns
    // 0, so the test goes on and fails at its own checks.
    TarvoObjectKey key(const std::string &path)
    {
        const auto n = node(path);
        EXPECT_TRUE(n) << path;
        return n ? *n->key() : 0;
    }
    // Names come from the tree, not the storage, and are sorted so comparisons don't depend on
    // child order. A path with no node gives an empty list.
    std::vector<std::string> childNames(const std::string &path)
    {
        std::vector<std::string> out;
        if (auto n = node(path))
            for (const auto &c : n->childNodes())
                out.push_back(c->coreObject()->name());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The new paths of the renames the storage made, in order.
    std::vector<std::string> renames()
    {
        std::vector<std::string> out;
        for (const auto &r : tarvofake::history("Docs"))
            if (r.operation == TARVO_HISTORY_MOVE)
                out.push_back(r.path);
        return out;
    }
    // One asker lives for the whole fixture; each test that scripts answers sets asker.answers
    // itself.
    ScriptedAsker asker;
};

}  // namespace

// A rename made through the node takes two storage renames, first to a pending name and then to
// the final one, and then selects the renamed node through the sender.
TEST_F(MoveTest, SafeRenamePassesThroughItsPendingNameAndSelectsTheNode)
{
    signIn();
    auto sender = std::make_shared<RecordingSender>();
    Ops::coreOparation_rename(node("/Docs/a.txt"), "b.txt", sender);
    settle();
    // For a.txt → b.txt the pending name has the form "~.<old:rn>~.new" in the same folder, so the
    // object is never under both names at once.
    EXPECT_EQ(renames(), (std::vector<std::string>{"/Docs/~.<a.txt:rn>~.b.txt", "/Docs/b.txt"}));
    EXPECT_EQ(tarvofake::fileData("/Docs/b.txt"), "text of a");
    EXPECT_FALSE(node("/Docs/a.txt"));
    ASSERT_TRUE(node("/Docs/b.txt"));
    EXPECT_EQ(node("/Docs/b.txt")->coreObject()->connectionStatus, TarvoStatusDone);
    EXPECT_TRUE(shown("File renamed \"a.txt\" to \"b.txt\""));
    EXPECT_EQ(sender->calls, (std::vector<std::string>{"select /Docs/b.txt"}));
    // Zero processes means every dispatch process the rename started has ended.
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

TEST_F(MoveTest, SilentOneStepRenameRunsItsPostActionAndShowsNothing)
{
    signIn();
    auto sender = std::make_shared<RecordingSender>();
    bool posted = false;
    // With these flags the rename by path is done in a single storage rename: only "/Docs/c" is
    // recorded, nothing is posted, and the sender gets no call, but the post action still runs.
    Ops::coreOparation_rename(std::string("/Docs/a"), "c", sender, false, true, std::nullopt, [&] { posted = true; });
    // A path with no node makes no rename and runs no post action; the expectations below would
    // catch a second rename or any sender call.
    Ops::coreOparation_rename(std::string("/Docs/none"), "d", sender, true, false, std::nullopt, {});  // no node
    settle();
    EXPECT_TRUE(posted);
    EXPECT_EQ(renames(), (std::vector<std::string>{"/Docs/c"}));
    EXPECT_EQ(childNames("/Docs/c"), (std::vector<std::string>{"x.txt", "y.txt"}));
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(sender->calls.empty());
}

// A rename that fails ends with the object under its old name in the
// storage and in the tree, wherever it failed: in the first rename (nothing
// happened) or in the second (the object goes back from its pending name).
TEST_F(MoveTest, FailedRenamesKeepTheOldNameInTheStorageAndTheTree)
{
    // The pending name a.txt → b.txt goes through, used both as a refusal target and to check that
    // nothing is left under it.
    const std::string temp = "/Docs/~.<a.txt:rn>~.b.txt";
    struct Case {
        std::string failing;               // the path the refused rename starts from
        std::vector<std::string> renames;  // the new paths of the renames the storage made
    };
    // First case: refusing the rename from a.txt means no rename happens at all. Second case:
    // refusing the rename from the pending name leaves two recorded renames, onto the pending name
    // and back to a.txt.
    for (const Case &c : {Case{"/Docs/a.txt", {}}, Case{temp, {temp, "/Docs/a.txt"}}}) {
        SCOPED_TRACE(c.failing);
        // Each case gets its own storage so the first case's history does not show up in renames()
        // for the second.
        tarvofake::reset();
        tarvofake::setAccessCode("2468");
        tarvofake::addFolder("/Docs");
        tarvofake::addFile("/Docs/a.txt", "text of a");
        signIn({});
        messages.clear();
        // Arms one refusal of the next rename starting from c.failing, with the error number and
        // name the storage would return.
        tarvofake::failNext("rename", -12, "fileExists", c.failing);
        bool posted = false;
        Ops::coreOparation_rename(node("/Docs/a.txt"), "b.txt", nullptr, true, false, std::nullopt,
                                  [&] { posted = true; });
        settle();
        // A failed rename must not run its post action.
        EXPECT_FALSE(posted);
        EXPECT_EQ(renames(), c.renames);
        EXPECT_EQ(tarvofake::fileData("/Docs/a.txt"), "text of a");
        EXPECT_FALSE(tarvofake::exists(temp));
        EXPECT_FALSE(tarvofake::exists("/Docs/b.txt"));
        ASSERT_TRUE(node("/Docs/a.txt"));
        EXPECT_FALSE(node(temp));
        EXPECT_EQ(node("/Docs/a.txt")->coreObject()->connectionStatus, TarvoStatusFailed);
        // Whichever step failed, the user sees exactly one red line, and it names the object by
        // its old path.
        EXPECT_EQ(messages, (std::vector<TarvoColorString>{{"cannot move File \"/Docs/a.txt\"", TarvoColorRed}}));
        // A later read of the folder finds the object where the tree has it.
        Ops::coreOparation_readContentOfFolder(node("/Docs"), 0, true, false, std::nullopt);
        settle();
        ASSERT_TRUE(node("/Docs/a.txt"));
        EXPECT_FALSE(node(temp));
    }
}

// When the way back fails too, the object stays under its pending name: the
// tree shows it there (hidden, with the rename it stands for decoded), the
// log says so, and the user is told the name it is kept under.
TEST_F(MoveTest, ARenameThatCanGoNeitherOnNorBackIsShownAndToldWhereItStays)
{
    const std::string temp = "/Docs/~.<a.txt:rn>~.b.txt";
    signIn({});
    // The trailing 2 refuses two renames from the pending name: the one onward to b.txt and the
    // one back to a.txt.
    tarvofake::failNext("rename", -12, "fileExists", temp, 2);
    Ops::coreOparation_rename(node("/Docs/a.txt"), "b.txt", nullptr);
    settle();
    EXPECT_EQ(tarvofake::fileData(temp), "text of a");
    EXPECT_FALSE(tarvofake::exists("/Docs/a.txt"));
    EXPECT_FALSE(node("/Docs/a.txt"));
    const auto kept = node(temp);
    ASSERT_TRUE(kept);
    const auto object = kept->coreObject();
    EXPECT_EQ(object->connectionStatus, TarvoStatusFailed);
    // The node is hidden, and its target name and source path are decoded from the pending name;
    // for example "~.<a.txt:rn>~.b.txt" in /Docs gives b.txt and /Docs/a.txt.
    EXPECT_TRUE(object->isHidden());
    EXPECT_EQ(object->targetName, std::optional<std::string>("b.txt"));
    EXPECT_EQ(object->sourcePath, std::optional<std::string>("/Docs/a.txt"));
    // Two red lines: the failed move, then the pending name without its folder, which is where the
    // object now sits.
    EXPECT_EQ(messages,
              (std::vector<TarvoColorString>{
                  {"cannot move File \"/Docs/a.txt\"", TarvoColorRed},
                  {"File \"a.txt\" is left under the hidden name \"~.<a.txt:rn>~.b.txt\"", TarvoColorRed}}));
    EXPECT_TRUE(log->containsPart("Can not give \"/Docs/a.txt\" its name back"));
    // A read of the folder keeps the node where the storage holds the object.
    Ops::coreOparation_readContentOfFolder(node("/Docs"), 0, true, false, std::nullopt);
    settle();
    // The reread keeps the same node object rather than building a new one for the pending name.
    EXPECT_EQ(node(temp), kept);
}

// A move into another folder whose second rename fails goes back to where
// it came from; one that cannot go back either stays in the target folder
// under its pending name, and the tree shows it there.
TEST_F(MoveTest, AFailedMoveGoesBackToItsFolderOrIsShownWhereItStays)
{
    // One refusal stops only the onward rename; two also stop the way back.
    for (const int refusals : {1, 2}) {
        SCOPED_TRACE(refusals);
        resetToDocsWithX();
        signIn();
        messages.clear();
        // The renames that start from the pending name in /Docs/b: the one
        // onward and, the second time, the one back.
        tarvofake::failNext("rename", -12, "fileExists", "/Docs/b/~.<*", refusals);
        Ops::coreOparation_copy_move({key("/Docs/a/x.txt")}, node("/Docs/b"), nullptr, true);
        settle();
        EXPECT_FALSE(tarvofake::exists("/Docs/b/x.txt"));
        // With one refusal x.txt is back in /Docs/a; with two it is neither there nor at
        // /Docs/b/x.txt.
        EXPECT_EQ(tarvofake::exists("/Docs/a/x.txt"), refusals == 1);
        std::vector<std::string> pending;
        // rfind with start 0 is a prefix test; it collects what sits in /Docs/b under a move's
        // pending name.
        for (const auto &p : tarvofake::paths())
            if (p.rfind("/Docs/b/~.<:a:~:mv", 0) == 0)
                pending.push_back(p);
        ASSERT_EQ(pending.size(), refusals == 1 ? 0u : 1u);
        EXPECT_TRUE(shown("Cannot move File \"/Docs/a/x.txt\"", TarvoColorRed));
        if (refusals == 1) {
            ASSERT_TRUE(node("/Docs/a/x.txt"));
            EXPECT_EQ(node("/Docs/a/x.txt")->coreObject()->connectionStatus, TarvoStatusFailed);
            EXPECT_TRUE(childNames("/Docs/b").empty());
            EXPECT_FALSE(shownPart("is left under the hidden name", TarvoColorRed));
        } else {
            EXPECT_FALSE(node("/Docs/a/x.txt"));
            const auto kept = node(pending.front());
            ASSERT_TRUE(kept) << pending.front();
            EXPECT_EQ(kept->coreObject()->connectionStatus, TarvoStatusFailed);
            EXPECT_EQ(tarvofake::fileData(pending.front()), "new x");
            // The message gives the pending name with the "/Docs/b/" prefix cut off.
            EXPECT_TRUE(shown("File \"x.txt\" is left under the hidden name \"" +
                                  pending.front().substr(std::string("/Docs/b/").size()) + "\"",
                              TarvoColorRed));
            EXPECT_TRUE(log->containsPart("Can not give \"/Docs/a/x.txt\" its name back"));
        }
    }
}

TEST_F(MoveTest, AnObjectLeftUnderThePendingNameIsKeptAndAFreshNameIsUsed)
{
    // An earlier rename broke off and left someone's file under the name
    // this rename would pass through.
    const std::string leftover = "/Docs/~.<a.txt:rn>~.b.txt";
    // The leftover sits exactly on the pending name this rename would use.
    tarvofake::addFile(leftover, "the only copy");
    signIn({});
    ASSERT_TRUE(node(leftover));
    Ops::coreOparation_rename(node("/Docs/a.txt"), "b.txt", nullptr);
    settle();
    // The rename sees the name taken and uses "rn1" instead of "rn"; the leftover file keeps its
    // data and its node.
    EXPECT_EQ(renames(), (std::vector<std::string>{"/Docs/~.<a.txt:rn1>~.b.txt", "/Docs/b.txt"}));
    EXPECT_EQ(tarvofake::fileData(leftover), "the only copy");
    EXPECT_EQ(tarvofake::fileData("/Docs/b.txt"), "text of a");
    EXPECT_TRUE(node(leftover));
}

TEST_F(MoveTest, MoveIntoAnotherFolderPassesThroughAnMvName)
{
    signIn();
    auto sender = std::make_shared<RecordingSender>();
    Ops::coreOparation_copy_move({key("/Docs/a/x.txt")}, node("/Docs/b"), sender, true);
    settle();
    const auto moves = renames();
    ASSERT_EQ(moves.size(), 2u);
    // A move between folders lands first under a name in the target folder starting with the mv
    // prefix. The source decoded from that name is "/a/x.txt", the path inside the vault without
    // the vault name.
    EXPECT_EQ(moves[0].rfind("/Docs/b/~.<:a:~:mv", 0), 0u) << moves[0];
    // unmimicOperation returns an optional map; dereferencing it with at assumes the name decodes.
    EXPECT_EQ(TarvoCore::unmimicOperation(moves[0])->at("source"), "/a/x.txt");
    EXPECT_EQ(moves[1], "/Docs/b/x.txt");
    EXPECT_EQ(childNames("/Docs/b"), (std::vector<std::string>{"x.txt"}));
    EXPECT_EQ(childNames("/Docs/a"), (std::vector<std::string>{"y.txt"}));
    EXPECT_TRUE(shown("File \"x.txt\" moved to \"/Docs/b\""));
    EXPECT_EQ(sender->calls, (std::vector<std::string>{"select /Docs/b/x.txt"}));
    // No file named x.txt exists in /Docs/b, so nothing is asked.
    EXPECT_TRUE(asker.questions.empty());
    // A group of moves posts no summary.
    for (const auto &m : messages)
        EXPECT_EQ(m.string.find(" file(s)  ("), std::string::npos) << m.string;

    // Onto itself: nothing.
    Ops::coreOparation_copy_move({key("/Docs/b/x.txt")}, node("/Docs/b"), sender, true);
    settle();
    EXPECT_EQ(renames().size(), 2u);
}

TEST_F(MoveTest, ReplaceQuestionAnswersDecideWhatIsReplaced)
{
    // One row of the table: the scripted answers, how many questions are expected, and whether
    // each of x.txt and y.txt ends up replaced.
    struct Case {
        const char *name;
        std::deque<int> answers;
        size_t questions;
        bool xReplaced, yReplaced;
    };
    // Both /Docs/b/x.txt and /Docs/b/y.txt exist with old data in every case, so each file can
    // draw a question. Replace All and Cancel stop the asking after the first.
    const Case cases[] = {
        {"Replace All asks once", {kReplaceAll}, 1, true, true},
        {"Replace then No", {kReplace, kNo}, 2, true, false},
        {"No then Replace", {kNo, kReplace}, 2, false, true},
        {"Cancel at the first stops the group", {kCancel}, 1, false, false},
        {"nobody to ask leaves both", {}, 2, false, false},
        // Cancel after a Replace: the first file's replace is undone.
        {"Replace then Cancel", {kReplace, kCancel}, 2, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetToDocsWithX();
        tarvofake::addFile("/Docs/a/y.txt", "new y");
        tarvofake::addFile("/Docs/b/x.txt", "old x");
        tarvofake::addFile("/Docs/b/y.txt", "old y");
        signIn();
        asker.questions.clear();
        // The deque is copied from the case, so the asker's pops do not touch the table.
        asker.answers = c.answers;
        Ops::coreOparation_copy_move({key("/Docs/a/x.txt"), key("/Docs/a/y.txt")}, node("/Docs/b"), nullptr, true);
        settle();
        EXPECT_EQ(asker.questions.size(), c.questions);
        // The first question always concerns x.txt, since the keys are given in the order x.txt
        // then y.txt.
        if (!asker.questions.empty()) {
            EXPECT_EQ(asker.questions[0], "Replace file \"x.txt\"? | File already exists in /Docs/b.");
        }
        EXPECT_EQ(tarvofake::fileData("/Docs/b/x.txt"), c.xReplaced ? "new x" : "old x");
        EXPECT_EQ(tarvofake::fileData("/Docs/b/y.txt"), c.yReplaced ? "new y" : "old y");
        // A moved file leaves /Docs/a, so its source exists exactly when its replace did not
        // happen.
        EXPECT_EQ(tarvofake::exists("/Docs/a/x.txt"), !c.xReplaced);
        EXPECT_EQ(tarvofake::exists("/Docs/a/y.txt"), !c.yReplaced);
        // Storage and tree agree, and nothing is left under a pending name.
        EXPECT_EQ(childNames("/Docs/b"), (std::vector<std::string>{"x.txt", "y.txt"}));
        for (const auto &p : tarvofake::paths())
            EXPECT_EQ(p.find("~.<"), std::string::npos) << p;
        // A cancelled or refused group must still end all its processes.
        EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
    }
}

TEST_F(MoveTest, WithNobodyToAskAMoveLeavesTheExistingFileAndSaysWhy)
{
    tarvofake::addFile("/Docs/b/x.txt", "old x");
    signIn();
    // The replace asker is removed after signing in, so signIn cannot put it back; ScriptedAsker
    // should then see no question at all.
    Ops::setReplaceAsker(nullptr);
    Ops::coreOparation_copy_move({key("/Docs/a/x.txt")}, node("/Docs/b"), nullptr, true);
    settle();
    EXPECT_EQ(tarvofake::fileData("/Docs/b/x.txt"), "old x");
    EXPECT_TRUE(tarvofake::exists("/Docs/a/x.txt"));
    // With no asker the answer is No, and the log records the question together with the reason.
    EXPECT_TRUE(log->containsPart("Replace file \"x.txt\"? No one to ask: not replaced"));
    EXPECT_TRUE(asker.questions.empty());
}

// Replacing on a move: the existing file first steps aside under a "+m" name whose target is
// /Docs/b/x.txt, then the moved file takes /Docs/b/x.txt.
TEST_F(MoveTest, ReplacePassesThroughPlusMAndDeletesTheReplacedAfterwards)
{
    tarvofake::addFile("/Docs/b/x.txt", "old x");
    signIn();
    asker.answers = {kReplace};
    Ops::coreOparation_copy_move({key("/Docs/a/x.txt")}, node("/Docs/b"), nullptr, true);
    settle();
    const auto moves = renames();
    ASSERT_EQ(moves.size(), 2u);
    const auto aside = TarvoCore::unmimicOperation(moves[0]);
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->at("operation"), "+m");
    EXPECT_EQ(aside->at("target"), "/Docs/b/x.txt");
    EXPECT_EQ(moves[1], "/Docs/b/x.txt");
    // The stepped-aside old file is deleted after the move succeeds.
    EXPECT_FALSE(tarvofake::exists(moves[0]));
    EXPECT_EQ(tarvofake::fileData("/Docs/b/x.txt"), "new x");
}

TEST_F(MoveTest, AFailedReplaceGivesTheReplacedObjectItsNameBack)
{
    tarvofake::addFile("/Docs/b/x.txt", "old x");
    signIn();
    asker.answers = {kReplace};
    // Refuses the move of the new x.txt, which comes after the old file has stepped aside, so the
    // way back must give the old file its name again.
    tarvofake::failNext("rename", -30, "objectLocked", "/Docs/a/x.txt");
    Ops::coreOparation_copy_move({key("/Docs/a/x.txt")}, node("/Docs/b"), nullptr, true);
    settle();
    EXPECT_EQ(tarvofake::fileData("/Docs/b/x.txt"), "old x");
    EXPECT_EQ(tarvofake::fileData("/Docs/a/x.txt"), "new x");
    EXPECT_EQ(childNames("/Docs/b"), (std::vector<std::string>{"x.txt"}));
    EXPECT_TRUE(shown("Cannot move File \"/Docs/a/x.txt\"", TarvoColorRed));
    // Neither the stepped-aside name nor any other pending name is left in storage.
    for (const auto &p : tarvofake::paths())
        EXPECT_EQ(p.find("~.<"), std::string::npos) << p;
}

TEST_F(MoveTest, CancellingTheMoveAfterReplacePutsTheReplacedObjectBack)
{
    tarvofake::addFile("/Docs/b/x.txt", "old x");
    tarvofake::addFolder("/Docs/c");
    signIn();
    asker.answers = {kReplace};
    // Holds the first rename, which the comment at the next assert identifies as the replaced file
    // stepping aside.
    tarvofake::pauseAt("rename");
    Ops::coreOparation_copy_move({key("/Docs/a/x.txt")}, node("/Docs/b"), nullptr, true);
    ASSERT_TRUE(pausedAt("rename"));  // the replaced file stepping aside
    // A read holds the communication queue, so the move's storage call
    // waits behind it while the user cancels the move.
    tarvofake::pauseAt("getdir");
    // The read uses /Docs/c, a folder the move doesn't touch, only to hold the queue.
    Ops::coreOparation_readContentOfFolder(node("/Docs/c"), 0, true, false, std::nullopt);
    tarvofake::release("rename");
    // Once the rename is released the read reaches getdir and stops there, with the move's next
    // call queued behind it.
    ASSERT_TRUE(pausedAt("getdir"));
    const auto moving = node("/Docs/a/x.txt");
    // Runs the main queue up to 400 times with 5 ms sleeps, roughly two seconds, until the moving
    // node reports an active process.
    for (int round = 0; round < 400 && !moving->isInProcess(); ++round) {
        dispatch::runMainQueuePending();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(moving->isInProcess());
    // Rejects the move's process by the node's key while its storage call is still waiting;
    // releasing getdir then lets the move see the cancel.
    TarvoDispatch::rejectProcessFor(*moving->key());
    tarvofake::release("getdir");
    settle();
    EXPECT_TRUE(shown("Cancelled move File \"/Docs/a/x.txt\"", TarvoColorRed));
    // The cancel undoes the step aside: old x.txt is back in /Docs/b and the new one stays in
    // /Docs/a.
    EXPECT_EQ(tarvofake::fileData("/Docs/b/x.txt"), "old x");
    EXPECT_EQ(tarvofake::fileData("/Docs/a/x.txt"), "new x");
    EXPECT_EQ(childNames("/Docs/b"), (std::vector<std::string>{"x.txt"}));
    for (const auto &p : tarvofake::paths())
        EXPECT_EQ(p.find("~.<"), std::string::npos) << p;
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

// Replace All covers only file-over-file conflicts: y.txt is a folder in /Docs/b, so it is refused
// with an alert and its content is kept.
TEST_F(MoveTest, KindConflictsAreRefusedEvenAfterReplaceAll)
{
    tarvofake::addFile("/Docs/b/x.txt", "old x");
    tarvofake::addFolder("/Docs/b/y.txt");
    tarvofake::addFile("/Docs/b/y.txt/inside", "keep");
    signIn();
    asker.answers = {kReplaceAll};
    Ops::coreOparation_copy_move({key("/Docs/a/x.txt"), key("/Docs/a/y.txt")}, node("/Docs/b"), nullptr, true);
    settle();
    // One question, for x.txt; the Replace All answer stands for y.txt, which is then stopped by
    // the kind check rather than asked.
    EXPECT_EQ(asker.questions.size(), 1u);
    EXPECT_EQ(asker.alerts, (std::vector<std::string>{"Can not replace folder /Docs/b/y.txt with a file y.txt"}));
    EXPECT_EQ(tarvofake::fileData("/Docs/b/x.txt"), "new x");
    EXPECT_EQ(tarvofake::fileData("/Docs/b/y.txt/inside"), "keep");
    EXPECT_TRUE(tarvofake::exists("/Docs/a/y.txt"));
}

// A folder moved onto a file of the same name is refused before any storage rename, so the path
// list and the rename count are unchanged.
TEST_F(MoveTest, AFolderMovedOntoAFilesNameIsRefusedAndChangesNothing)
{
    tarvofake::addFile("/Docs/b/a", "a file named like the folder");
    signIn();
    const auto before = tarvofake::paths();
    asker.answers = {kReplaceAll};  // not asked: a file never becomes a folder
    Ops::coreOparation_copy_move({key("/Docs/a")}, node("/Docs/b"), nullptr, true);
    settle();
    EXPECT_EQ(asker.alerts, (std::vector<std::string>{"Can not replace file /Docs/b/a with folder a"}));
    EXPECT_TRUE(asker.questions.empty());
    EXPECT_EQ(tarvofake::paths(), before);
    EXPECT_EQ(tarvofake::fileData("/Docs/b/a"), "a file named like the folder");
    EXPECT_EQ(tarvofake::callCount("rename"), 0u);
    EXPECT_EQ(childNames("/Docs/a"), (std::vector<std::string>{"x.txt", "y.txt"}));
    EXPECT_EQ(childNames("/Docs/b"), (std::vector<std::string>{"a"}));
}

// Trashing moves each object into /Docs/.Trash under a hidden name with mimicOP "mv" that records
// where it came from and what it was called.
TEST_F(MoveTest, TrashOfThreeObjectsAndPutBack)
{
    tarvofake::addFolder("/Docs/a/sub");
    signIn();
    const std::vector<std::string> originals{"/Docs/a.txt", "/Docs/a/x.txt", "/Docs/a/sub"};
    std::vector<TarvoObjectKey> keys;
    for (const auto &p : originals)
        keys.push_back(key(p));
    Ops::coreOparation_trash(keys, nullptr);
    settle();
    ASSERT_EQ(node("/Docs/.Trash")->childNodes().size(), 3u);
    // Keyed by the recorded source path so each trashed node can be matched to the path it was
    // trashed from.
    std::map<std::string, TarvoTreeNodePtr> trashed;  // by origin
    for (const auto &child : node("/Docs/.Trash")->childNodes()) {
        const auto object = child->coreObject();
        EXPECT_EQ(object->mimicOP, "mv") << object->name();
        EXPECT_TRUE(object->isHidden());
        EXPECT_TRUE(tarvofake::exists(child->path())) << child->path();
        ASSERT_TRUE(object->sourcePath);
        trashed[*object->sourcePath] = child;
    }
    for (const auto &p : originals) {
        EXPECT_FALSE(tarvofake::exists(p)) << p;
        ASSERT_TRUE(trashed.count(p)) << p;
        // The target name is the last segment of the source path; for example "/Docs/a/sub" gives
        // "sub".
        EXPECT_EQ(trashed[p]->coreObject()->targetName, p.substr(p.rfind('/') + 1));
    }
    // Each went through a "+t" name first.
    size_t throughPlusT = 0;
    for (const auto &r : renames())
        if (const auto d = TarvoCore::unmimicOperation(r); d && d->at("operation") == "+t")
            ++throughPlusT;
    EXPECT_EQ(throughPlusT, 3u);
    EXPECT_TRUE(shown("File \"a.txt\" moved to trash"));
    // Like a group move, a trash posts no copy-style summary.
    for (const auto &m : messages)
        EXPECT_EQ(m.string.find(" file(s)  ("), std::string::npos) << m.string;

    // Put back: the object returns to its folder under its former name.
    auto sender = std::make_shared<RecordingSender>();
    // Putting back renames the trash entry to its source path and clears the recorded source and
    // target on the node.
    Ops::coreOparation_untrash(trashed["/Docs/a/x.txt"], sender);
    settle();
    EXPECT_EQ(tarvofake::fileData("/Docs/a/x.txt"), "new x");
    ASSERT_TRUE(node("/Docs/a/x.txt"));
    EXPECT_FALSE(node("/Docs/a/x.txt")->coreObject()->sourcePath);
    EXPECT_FALSE(node("/Docs/a/x.txt")->coreObject()->targetName);
    EXPECT_EQ(sender->calls, (std::vector<std::string>{"select /Docs/a/x.txt"}));
    // The status line names it as the user knows it, not by its name in the trash.
    EXPECT_TRUE(shown("File \"x.txt\" moved to \"/Docs/a\"")) << messages.back().string;

    // Nothing recorded: nothing happens.
    const size_t before = renames().size();
    // y.txt was never trashed and carries no source path, so putting it back makes no rename.
    Ops::coreOparation_untrash(node("/Docs/a/y.txt"), sender);
    settle();
    EXPECT_EQ(renames().size(), before);
}

// Here the trash folder exists before the trash, and the tree is rebuilt from a fresh sign-in, so
// the node keeps nothing from the first session.
TEST_F(MoveTest, PutBackAfterANewSessionUsesTheOriginInTheName)
{
    tarvofake::addFolder("/Docs/.Trash");
    signIn();
    Ops::coreOparation_trash({key("/Docs/a/x.txt")}, nullptr);
    settle();
    // A new session knows the origin only from the name.
    std::vector<TarvoDirInfo> vaults;
    // The auth call returns 0 and fills the vault list, which then rebuilds the root.
    ASSERT_EQ(Ops::coreOparation_auth(std::nullopt, &vaults), 0);
    ASSERT_TRUE(Ops::coreOparation_createRootFromVaultsArray(vaults));
    settle();
    Ops::coreOparation_readContentOfFolder(node("/Docs/.Trash"), 0, true, false, std::nullopt);
    settle();
    core().setRightRoot(node("/Docs"));
    ASSERT_EQ(node("/Docs/.Trash")->childNodes().size(), 1u);
    const auto trashed = node("/Docs/.Trash")->childNodes()[0];
    // Decoded from the name alone, the source is vault-relative ("/a/x.txt"), unlike the full
    // "/Docs/a/y.txt" a trash in the same session records.
    EXPECT_EQ(trashed->coreObject()->sourcePath, "/a/x.txt");
    Ops::coreOparation_untrash(trashed, nullptr);
    settle();
    EXPECT_EQ(tarvofake::fileData("/Docs/a/x.txt"), "new x");
    EXPECT_TRUE(node("/Docs/a/x.txt"));
}

// A copy into the trash is refused with a red status line and an alert and leaves the source in
// place. A move into it is treated as a trash.
TEST_F(MoveTest, TargetInTheTrashMakesAMoveATrashAndRefusesACopy)
{
    signIn();
    Ops::coreOparation_copy_move({key("/Docs/a/y.txt")}, node("/Docs/.Trash"), nullptr, false);
    settle();
    EXPECT_TRUE(tarvofake::exists("/Docs/a/y.txt"));
    EXPECT_TRUE(node("/Docs/.Trash")->childNodes().empty());
    EXPECT_TRUE(shown("Can not copy into the trash", TarvoColorRed));
    EXPECT_EQ(asker.alerts, (std::vector<std::string>{"Can not copy into the trash"}));

    Ops::coreOparation_copy_move({key("/Docs/a/y.txt")}, node("/Docs/.Trash"), nullptr, true);
    settle();
    EXPECT_FALSE(tarvofake::exists("/Docs/a/y.txt"));
    ASSERT_EQ(node("/Docs/.Trash")->childNodes().size(), 1u);
    // A move into the trash records the full source path, as the trash operation does.
    EXPECT_EQ(node("/Docs/.Trash")->childNodes()[0]->coreObject()->sourcePath, "/Docs/a/y.txt");
}

TEST_F(MoveTest, EmptyingTheTrashShowsAnEmptyFolderBeforeTheOldContentIsGone)
{
    signIn();
    Ops::coreOparation_trash({key("/Docs/a.txt"), key("/Docs/a/x.txt"), key("/Docs/a/y.txt")}, nullptr);
    settle();
    ASSERT_EQ(node("/Docs/.Trash")->childNodes().size(), 3u);
    // What an earlier emptying left under the hidden name goes first.
    const std::string hidden = "/Docs/~.<:dl>~..Trash";
    tarvofake::addFolder(hidden);
    tarvofake::addFile(hidden + "/old", "old");
    // The true flag makes the read pick up the hidden folder the storage got directly, so it has a
    // node.
    Ops::coreOparation_readContentOfFolder(node("/Docs"), 0, true, false, std::nullopt);
    settle();
    ASSERT_TRUE(node(hidden));
    messages.clear();

    // The leftover goes and the folder steps aside; the new folder is made
    // while the delete of the old content is held.
    tarvofake::pauseAt("mkdir");
    Ops::coreOparation_emptyFolder(node("/Docs/.Trash"));
    ASSERT_TRUE(pausedAt("mkdir"));
    EXPECT_FALSE(tarvofake::exists(hidden + "/old"));
    tarvofake::pauseAt("rm");
    tarvofake::release("mkdir");
    // The new folder is made and the delete of the old content is now held.
    ASSERT_TRUE(pausedAt("rm"));
    // Runs the main-queue work from the finished mkdir, so the message and the empty tree folder
    // appear while the old content still exists.
    dispatch::runMainQueuePending();
    EXPECT_TRUE(shown("Deleted 3 object(s) from trash"));
    ASSERT_TRUE(node("/Docs/.Trash"));
    EXPECT_TRUE(node("/Docs/.Trash")->childNodes().empty());
    EXPECT_TRUE(tarvofake::exists("/Docs/.Trash"));
    EXPECT_TRUE(tarvofake::exists(hidden));  // the old content, still on its way out
    const auto all = tarvofake::paths();
    // Three paths under the hidden folder: the three trashed objects, still waiting for the held
    // delete.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const auto &p) { return p.rfind(hidden + "/", 0) == 0; }), 3);
    tarvofake::release("rm");
    settle();
    EXPECT_FALSE(tarvofake::exists(hidden));
    EXPECT_FALSE(node(hidden));
    // Once the delete runs, /Docs lists no hidden name; a.txt is gone because it was trashed
    // above.
    EXPECT_EQ(childNames("/Docs"), (std::vector<std::string>{".Trash", "a", "b"}));
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);

    // An empty folder, a vault and nothing are left alone.
    const size_t renamesBefore = renames().size();
    Ops::coreOparation_emptyFolder(node("/Docs/.Trash"));
    Ops::coreOparation_emptyFolder(node("/Docs"));
    Ops::coreOparation_emptyFolder(nullptr);
    settle();
    EXPECT_EQ(renames().size(), renamesBefore);
    EXPECT_TRUE(tarvofake::exists("/Docs/a"));
}

// The done text names the folder path for anything but the trash. Two objects, x.txt and y.txt,
// are counted, and /Docs/a itself is kept.
TEST_F(MoveTest, EmptyingAnOrdinaryFolderNamesItInTheDoneText)
{
    signIn();
    Ops::coreOparation_emptyFolder(node("/Docs/a"));
    settle();
    EXPECT_TRUE(shown("Deleted 2 object(s) from /Docs/a"));
    EXPECT_TRUE(tarvofake::exists("/Docs/a"));
    EXPECT_FALSE(tarvofake::exists("/Docs/a/x.txt"));
    EXPECT_TRUE(childNames("/Docs/a").empty());
    EXPECT_EQ(childNames("/Docs"), (std::vector<std::string>{".Trash", "a", "a.txt", "b"}));
}

// ---- copies ----

TEST_F(MoveTest, CopyOfAFileAnnouncesItselfWithAPlaceholderAndPostsTheSummary)
{
    // A copy leaves the sources in place, and each copy ends with the same encrypted size as its
    // source and a done status.
    signIn();
    Ops::coreOparation_copy_move({key("/Docs/a.txt"), key("/Docs/a/x.txt")}, node("/Docs/b"), nullptr, false);
    settle();
    EXPECT_EQ(tarvofake::fileData("/Docs/b/a.txt"), "text of a");
    EXPECT_EQ(tarvofake::fileData("/Docs/b/x.txt"), "new x");
    EXPECT_EQ(tarvofake::fileData("/Docs/a.txt"), "text of a");  // the originals stay
    EXPECT_EQ(childNames("/Docs/b"), (std::vector<std::string>{"a.txt", "x.txt"}));
    EXPECT_EQ(node("/Docs/b/a.txt")->coreObject()->connectionStatus, TarvoStatusDone);
    EXPECT_EQ(node("/Docs/b/a.txt")->coreObject()->sizeEncrypted, node("/Docs/a.txt")->coreObject()->sizeEncrypted);
    // Each copy was announced by an "@c" placeholder, deleted afterwards.
    std::vector<std::string> placeholders;
    for (const auto &r : tarvofake::history("Docs"))
        if (const auto d = TarvoCore::unmimicOperation(r.path);
            d && d->at("operation") == "@c" && r.operation == TARVO_HISTORY_CREATE)
            placeholders.push_back(d->at("target"));
    EXPECT_EQ(placeholders, (std::vector<std::string>{"/Docs/b/a.txt", "/Docs/b/x.txt"}));
    for (const auto &p : tarvofake::paths())
        EXPECT_EQ(p.find("~.<"), std::string::npos) << p;
    EXPECT_TRUE(shown("Copied file: /Docs/a.txt"));
    const auto summary = std::find_if(messages.begin(), messages.end(),
                                      [](const auto &m) { return m.string.rfind("Copyed 2 file(s)  (", 0) == 0; });
    EXPECT_NE(summary, messages.end());
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

// Replacing on a copy takes one rename: the old file steps aside under a "+c" name and is deleted
// once the new data is written.
TEST_F(MoveTest, CopyReplacePassesThroughPlusCAndAFailedCopyKeepsTheOldFile)
{
    tarvofake::addFile("/Docs/b/x.txt", "old x");
    signIn();
    asker.answers = {kReplace};
    Ops::coreOparation_copy_move({key("/Docs/a/x.txt")}, node("/Docs/b"), nullptr, false);
    settle();
    const auto moves = renames();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(TarvoCore::unmimicOperation(moves[0])->at("operation"), "+c");
    EXPECT_FALSE(tarvofake::exists(moves[0]));
    EXPECT_EQ(tarvofake::fileData("/Docs/b/x.txt"), "new x");
    EXPECT_EQ(tarvofake::fileData("/Docs/a/x.txt"), "new x");

    // The new data cannot be written: the replaced file gets its name back.
    tarvofake::addFile("/Docs/a/z.txt", "new z");
    tarvofake::addFile("/Docs/b/z.txt", "old z");
    // Both folders are read again so the newly added z.txt files get nodes before key() is called.
    Ops::coreOparation_readContentOfFolder(node("/Docs/a"), 0, true, false, std::nullopt);
    Ops::coreOparation_readContentOfFolder(node("/Docs/b"), 0, true, false, std::nullopt);
    settle();
    messages.clear();
    asker.answers = {kReplace};
    // Refuses the write of the new data to /Docs/b/z.txt, after the old file has stepped aside, so
    // it has to be given its name back.
    tarvofake::failNext("createfile", -31, "limitsError", "/Docs/b/z.txt");
    Ops::coreOparation_copy_move({key("/Docs/a/z.txt")}, node("/Docs/b"), nullptr, false);
    settle();
    EXPECT_TRUE(shown("Error copying file \"z.txt\"", TarvoColorRed));
    EXPECT_EQ(tarvofake::fileData("/Docs/b/z.txt"), "old z");
    EXPECT_EQ(childNames("/Docs/b"), (std::vector<std::string>{"x.txt", "z.txt"}));
    for (const auto &p : tarvofake::paths())
        EXPECT_EQ(p.find("~.<"), std::string::npos) << p;
}

TEST_F(MoveTest, CopyOfAFolderMergesIntoOneOfTheSameName)
{
    tarvofake::addFolder("/Docs/b/a");
    tarvofake::addFile("/Docs/b/a/x.txt", "old x");
    tarvofake::addFile("/Docs/b/a/keep.txt", "keep");
    tarvofake::addFolder("/Docs/a/deeper");
    tarvofake::addFile("/Docs/a/deeper/d.txt", "d");
    tarvofake::addFolder("/Docs/unread");
    tarvofake::addFile("/Docs/unread/u.txt", "u");
    signIn();
    // /Docs/a/deeper is read so its content is known; /Docs/unread is left unread to show the
    // other case.
    Ops::coreOparation_readContentOfFolder(node("/Docs/a/deeper"), 0, false, false, std::nullopt);
    settle();
    auto sender = std::make_shared<RecordingSender>();
    // Only x.txt collides inside the merged folder, so one No answer is used.
    asker.answers = {kNo};
    Ops::coreOparation_copy_move({key("/Docs/a"), key("/Docs/unread")}, node("/Docs/b"), sender, false);
    settle();
    EXPECT_EQ(asker.questions,
              (std::vector<std::string>{"Replace file \"x.txt\"? | File already exists in /Docs/b/a."}));
    EXPECT_EQ(tarvofake::fileData("/Docs/b/a/x.txt"), "old x");
    EXPECT_EQ(tarvofake::fileData("/Docs/b/a/y.txt"), "new y");
    EXPECT_EQ(tarvofake::fileData("/Docs/b/a/keep.txt"), "keep");
    EXPECT_EQ(tarvofake::fileData("/Docs/b/a/deeper/d.txt"), "d");
    // A folder whose content was never read is copied empty.
    EXPECT_TRUE(tarvofake::exists("/Docs/b/unread"));
    EXPECT_FALSE(tarvofake::exists("/Docs/b/unread/u.txt"));
    EXPECT_EQ(childNames("/Docs/b/a"), (std::vector<std::string>{"deeper", "keep.txt", "x.txt", "y.txt"}));
    // The sender is asked to expand the merged folder; other calls may come too, so only this one
    // is looked for.
    EXPECT_NE(std::find(sender->calls.begin(), sender->calls.end(), "expand /Docs/b/a"), sender->calls.end());
}

TEST_F(MoveTest, CopyConflictsOfFilesWithFoldersAndCopiesIntoThemselvesAreRefused)
{
    tarvofake::addFolder("/Docs/b/x.txt");
    tarvofake::addFile("/Docs/b/a", "a file named like the folder");
    signIn();
    // Three refused copies: a file onto a folder and a folder onto a file, each with an alert,
    // then /Docs into its own child and /Docs/a into itself, which raise no alert.
    Ops::coreOparation_copy_move({key("/Docs/a/x.txt"), key("/Docs/a")}, node("/Docs/b"), nullptr, false);
    Ops::coreOparation_copy_move({key("/Docs")}, node("/Docs/a"), nullptr, false);
    Ops::coreOparation_copy_move({key("/Docs/a")}, node("/Docs/a"), nullptr, false);
    settle();
    EXPECT_EQ(asker.alerts,
              (std::vector<std::string>{"Can not replace folder /Docs/b/x.txt with a file x.txt",
                                        "Can not replace file /Docs/b/a with a folder a"}));
    EXPECT_EQ(tarvofake::fileData("/Docs/b/a"), "a file named like the folder");
    EXPECT_EQ(childNames("/Docs/a"), (std::vector<std::string>{"x.txt", "y.txt"}));
    // No file is created by any of the three copies, so nothing was written before the refusals.
    EXPECT_EQ(tarvofake::callCount("createfile"), 0u);
}
