// Upload and download operations through the process runner against the
// in-memory storage: chains with their pending names, the replace
// questions, the move flag, and what failures leave on either side.
#include "TarvoFileExchange.h"
#include "TarvoStoragePath.h"
#include "tarvo_ops_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace tarvotest;
namespace fs = std::filesystem;
using Ops = TarvoCoreOparations;
namespace dispatch = halvane::dispatch;

namespace {

class ScriptedAsker : public TarvoReplaceAsker, public TarvoAlertAsker {
public:
    TarvoReplaceAnswer askReplace(const std::string &message, const std::string &) override
    {
        questions.push_back(message);
        if (onAsk)
            onAsk();
        if (answers.empty())
            return TarvoReplaceAnswer::No;
        const auto a = answers.front();
        answers.pop_front();
        return a;
    }
    void runCriticalAlert(const std::string &message, const std::string &) override { alerts.push_back(message); }
    std::deque<TarvoReplaceAnswer> answers;
    std::vector<std::string> questions, alerts;
    // Runs while a question waits for its answer.
    std::function<void()> onAsk;
};

bool isPending(const std::string &path) { return path.find("/~.") != std::string::npos; }

class TransferTest : public SignedInTest {
protected:
    void SetUp() override
    {
        SignedInTest::SetUp();
        local = dir.path() + "/local";
        fs::create_directories(local);
        Ops::setReplaceAsker(&asker);
        Ops::setAlertAsker(&asker);
    }
    void TearDown() override
    {
        SignedInTest::TearDown();
        Ops::setReplaceAsker(nullptr);
        Ops::setAlertAsker(nullptr);
    }
    std::vector<std::string> pendingInStorage()
    {
        std::vector<std::string> out;
        for (const auto &p : tarvofake::paths())
            if (isPending(p))
                out.push_back(p);
        return out;
    }
    // What the windows do before a download: the chosen object's local
    // target, made when missing, and whether it was there before.
    void prepare(const std::string &storagePath, const std::string &localPath)
    {
        const auto n = node(storagePath);
        ASSERT_TRUE(n);
        const auto object = n->coreObject();
        object->preExist = fs::exists(localPath);
        object->fileURL = localPath;
        if (n->isFolder() && !object->preExist)
            fs::create_directory(localPath);
    }
    static std::vector<std::string> localNamesBelow(const std::string &folder)
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(folder))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    void readAll(const std::string &path)
    {
        Ops::coreOparation_readContentOfFolder(node(path), -1, true, false, std::nullopt);
        settle();
    }

    // Signs in to /V/D holding a new subfolder, a file the user also has
    // ("exists") and one they do not ("fresh"), and reads it all.
    void signInToQuestionFolder()
    {
        tarvofake::addFolder("/V");
        tarvofake::addFolder("/V/D");
        tarvofake::addFolder("/V/D/newsub");
        tarvofake::addFile("/V/D/newsub/n", "n");
        tarvofake::addFile("/V/D/exists", "server copy");
        tarvofake::addFile("/V/D/fresh", "fresh");
        signIn();
        readAll("/V/D");
    }

    ScriptedAsker asker;
    std::string local;
};

}  // namespace

TEST_F(TransferTest, UploadOfAFolderMirrorsItWithoutHiddenFilesAndEndsWithTheSummary)
{
    tarvofake::addFolder("/V");
    signIn();
    fs::create_directories(local + "/tree/sub");
    writeLocal(local + "/tree/three", "abc");
    writeLocal(local + "/tree/sub/five", "12345");
    writeLocal(local + "/tree/.hidden", "secret");
    writeLocal(local + "/single", "");
    Ops::coreOparation_upload({local + "/tree", local + "/single"}, node("/V"), nullptr, false);
    settle();
    EXPECT_EQ(tarvofake::fileData("/V/tree/three"), "abc");
    EXPECT_EQ(tarvofake::fileData("/V/tree/sub/five"), "12345");
    EXPECT_EQ(tarvofake::fileData("/V/single"), "");
    EXPECT_FALSE(tarvofake::exists("/V/tree/.hidden"));
    EXPECT_EQ(pendingInStorage(), std::vector<std::string>{});
    EXPECT_TRUE(shownWithAnyTime("Uploaded copy of 3 file(s)  (8 bytes / ", " sec)")) << messages.back().string;
    for (const char *path : {"/V/tree/three", "/V/tree/sub/five", "/V/single"}) {
        ASSERT_TRUE(node(path)) << path;
        EXPECT_EQ(node(path)->coreObject()->connectionStatus, TarvoStatusDone) << path;
    }
    // Each new file passed through its placeholder: delete check, create,
    // transfer, delete.
    size_t placeholders = 0;
    for (const auto &c : tarvofake::calls())
        placeholders += c.name == "createfile" && isPending(c.path) && c.length == 8;
    EXPECT_EQ(placeholders, 3u);
    EXPECT_TRUE(fs::exists(local + "/tree/three"));  // a copy, not a move
}

// An upload whose last file the user cancels, or whose file fails, says so
// in its summary: the summary is the last word on the status line and
// replaces the file's own red message.
TEST_F(TransferTest, TheSummaryOfAnUploadNamesTheFilesCancelledOrFailed)
{
    tarvofake::addFolder("/V");
    signIn();
    writeLocal(local + "/small", "12345");
    writeLocal(local + "/big", std::string(2 * 1024 * 1024 + 5, 'b'));
    writeLocal(local + "/broken", std::string(2 * 1024 * 1024 + 5, 'x'));

    // The big file's first block held while the user cancels its transfer.
    tarvofake::pauseAt("append");
    Ops::coreOparation_upload({local + "/small", local + "/big"}, node("/V"), nullptr, false);
    ASSERT_TRUE(pausedAt("append"));
    const auto big = node("/V/big");
    ASSERT_TRUE(big);
    TarvoDispatch::rejectProcessFor(*big->key());
    tarvofake::release("append");
    settle();
    EXPECT_TRUE(shown("Cancelled upload file \"big\"", TarvoColorRed));
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(
        shownWithAnyTime("Uploaded copy of 1 file(s)  (5 bytes / ", " sec) - cancelled: 1 file(s)", TarvoColorRed))
        << messages.back().string;
    EXPECT_EQ(tarvofake::fileData("/V/small"), "12345");

    // A block the storage refuses.
    messages.clear();
    tarvofake::failNext("append", -9, "broken pipe", "/V/broken");
    Ops::coreOparation_upload({local + "/broken"}, node("/V"), nullptr, false);
    settle();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(shownWithAnyTime("Uploaded copy of 0 file(s)  (0 bytes / ", " sec) - failed: 1 file(s)", TarvoColorRed))
        << messages.back().string;
}

TEST_F(TransferTest, UploadFollowsNoLinkChosenOrInsideAChosenFolder)
{
    tarvofake::addFolder("/V");
    signIn();
    // An unpacked archive: beside its own files, links that lead to the
    // user's secrets and folders elsewhere, and one back up into itself.
    const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY----- the user's key";
    fs::create_directories(local + "/home/.ssh");
    writeLocal(local + "/home/.ssh/id_ed25519", secret);
    fs::create_directories(local + "/tree/sub");
    writeLocal(local + "/tree/sub/five", "12345");
    fs::create_directory_symlink("..", local + "/tree/sub/loop");
    fs::create_directory_symlink(local + "/home/.ssh", local + "/tree/keys");
    fs::create_symlink(local + "/home/.ssh/id_ed25519", local + "/tree/notes.txt");
    fs::create_symlink("missing", local + "/tree/dangling");
    // A link among the chosen items themselves.
    fs::create_symlink(local + "/home/.ssh/id_ed25519", local + "/report.txt");
    Ops::coreOparation_upload({local + "/tree", local + "/report.txt"}, node("/V"), nullptr, false);
    settle();
    EXPECT_EQ(tarvofake::paths(), (std::vector<std::string>{"/V", "/V/tree", "/V/tree/sub", "/V/tree/sub/five"}));
    for (const auto &path : tarvofake::paths())
        EXPECT_NE(tarvofake::fileData(path), secret) << path;
    EXPECT_EQ(pendingInStorage(), std::vector<std::string>{});
    for (const char *link : {"/tree/sub/loop", "/tree/keys", "/tree/notes.txt", "/tree/dangling", "/report.txt"}) {
        EXPECT_TRUE(shown("Skipped a symbolic link: " + local + link, TarvoColorRed)) << link;
        EXPECT_TRUE(log->contains("Skipped a symbolic link: " + local + link)) << link;
    }
    EXPECT_TRUE(shownWithAnyTime("Uploaded copy of 1 file(s)  (5 bytes / ", " sec)"));
}

TEST_F(TransferTest, AnythingSwappedForALinkWhileTheUploadWaitsIsNotRead)
{
    // The folder is held at its creation in the storage, the file at its
    // placeholder's: each is checked before that round trip and read after
    // it, so a link put in its place meanwhile must be refused then.
    struct Case {
        const char *pausedAt;
        const char *swapped;  // below the chosen folder
        std::string expected;
    } cases[] = {
        {"mkdir", "sub", "/V/tree/sub"},
        {"createfile", "sub/notes.txt", "/V/tree/sub"},
    };
    const std::string secret = "the user's private key";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pausedAt);
        tarvofake::reset();
        tarvofake::setAccessCode("2468");
        tarvofake::addFolder("/V");
        tarvofake::addFolder("/V/tree");  // read, then merged into: the walk goes on below it
        signIn();
        readAll("/V");
        fs::remove_all(local);
        fs::create_directories(local + "/elsewhere");
        writeLocal(local + "/elsewhere/notes.txt", secret);
        fs::create_directories(local + "/tree/sub");
        writeLocal(local + "/tree/sub/notes.txt", "notes");
        messages.clear();
        tarvofake::pauseAt(c.pausedAt);
        Ops::coreOparation_upload({local + "/tree"}, node("/V"), nullptr, false);
        bool paused = false;
        for (int round = 0; round < 1000 && !paused; ++round) {
            halvane::dispatch::runMainQueuePending();
            paused = tarvofake::waitUntilPaused(c.pausedAt, 10);
        }
        ASSERT_TRUE(paused);
        const std::string swapped = local + "/tree/" + c.swapped;
        fs::rename(swapped, local + "/aside");
        const std::string pointed =
            fs::is_directory(local + "/aside") ? local + "/elsewhere" : local + "/elsewhere/notes.txt";
        ASSERT_EQ(::symlink(pointed.c_str(), swapped.c_str()), 0);
        tarvofake::release(c.pausedAt);
        settle();
        for (const auto &path : tarvofake::paths())
            EXPECT_NE(tarvofake::fileData(path), secret) << path;
        EXPECT_FALSE(tarvofake::exists("/V/tree/sub/notes.txt"));
        EXPECT_TRUE(tarvofake::exists(c.expected));
        EXPECT_EQ(pendingInStorage(), std::vector<std::string>{});
        EXPECT_TRUE(shown("Skipped a symbolic link: " + swapped, TarvoColorRed));
    }
}

TEST_F(TransferTest, ReplaceQuestionsOfAnUpload)
{
    struct Case {
        const char *what;
        std::deque<TarvoReplaceAnswer> answers;
        size_t questions;
        std::vector<bool> replaced;  // of a, b, c
    } cases[] = {
        {"Replace All on the first", {TarvoReplaceAnswer::ReplaceAll}, 1, {true, true, true}},
        {"No, Replace, No",
         {TarvoReplaceAnswer::No, TarvoReplaceAnswer::Replace, TarvoReplaceAnswer::No},
         3,
         {false, true, false}},
        // The first file was already moved aside when Cancel came: it goes
        // back under its name, untouched.
        {"Replace, then Cancel", {TarvoReplaceAnswer::Replace, TarvoReplaceAnswer::Cancel}, 2, {false, false, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tarvofake::reset();
        tarvofake::setAccessCode("2468");
        tarvofake::addFolder("/V");
        tarvofake::addFolder("/V/folder");
        for (const char *n : {"a", "b", "c"})
            tarvofake::addFile(std::string("/V/") + n, std::string("old ") + n);
        signIn();
        for (const char *n : {"a", "b", "c", "folder"})
            writeLocal(local + "/" + n, std::string("new ") + n);
        asker.answers = c.answers;
        asker.questions.clear();
        asker.alerts.clear();
        Ops::coreOparation_upload({local + "/folder", local + "/a", local + "/b", local + "/c"}, node("/V"), nullptr,
                                  false);
        settle();
        EXPECT_EQ(asker.questions.size(), c.questions);
        if (!asker.questions.empty()) {
            EXPECT_EQ(asker.questions[0], "Replace file \"a\"?");
        }
        // A folder never becomes a file, whatever was answered.
        EXPECT_EQ(asker.alerts, std::vector<std::string>{"Can not replace folder /V/folder with a file folder"});
        const char *names[] = {"a", "b", "c"};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(tarvofake::fileData(std::string("/V/") + names[i]),
                      std::string(c.replaced[i] ? "new " : "old ") + names[i])
                << names[i];
        EXPECT_EQ(pendingInStorage(), std::vector<std::string>{});
        for (const char *n : {"a", "b", "c"})
            EXPECT_TRUE(node(std::string("/V/") + n)) << n;
    }
}

TEST_F(TransferTest, AFolderUploadedOntoAStoredFilesNameIsRefusedAndChangesNothing)
{
    tarvofake::addFolder("/V");
    tarvofake::addFile("/V/box", "a stored file");
    signIn();
    fs::create_directories(local + "/box/inner");
    writeLocal(local + "/box/inner/x", "x");
    writeLocal(local + "/box/y", "y");
    const auto before = tarvofake::paths();
    const auto writes = [] {
        return tarvofake::callCount("mkdir") + tarvofake::callCount("createfile") + tarvofake::callCount("rename") +
            tarvofake::callCount("rm");
    };
    const size_t writesBefore = writes();
    asker.answers = {TarvoReplaceAnswer::ReplaceAll};  // not asked: a file never becomes a folder
    Ops::coreOparation_upload({local + "/box"}, node("/V"), nullptr, true);
    settle();
    EXPECT_EQ(asker.alerts, std::vector<std::string>{"Can not replace file /V/box with a folder box"});
    EXPECT_TRUE(asker.questions.empty());
    EXPECT_EQ(tarvofake::paths(), before);
    EXPECT_EQ(tarvofake::fileData("/V/box"), "a stored file");
    EXPECT_EQ(writes(), writesBefore);
    // Nothing was stored, so the move keeps the local folder whole.
    EXPECT_EQ(readLocal(local + "/box/inner/x"), "x");
    EXPECT_EQ(readLocal(local + "/box/y"), "y");
}

TEST_F(TransferTest, UploadWithMoveRemovesOnlyStoredSources)
{
    tarvofake::addFolder("/V");
    signIn();
    fs::create_directories(local + "/box/inner");
    writeLocal(local + "/box/inner/ok", "stored");
    writeLocal(local + "/box/fails", "refused");
    tarvofake::failNext("createfile", TARVO_EEXISTS, "fileExists", "/V/box/fails");
    Ops::coreOparation_upload({local + "/box"}, node("/V"), nullptr, true);
    settle();
    EXPECT_EQ(tarvofake::fileData("/V/box/inner/ok"), "stored");
    EXPECT_FALSE(fs::exists(local + "/box/inner/ok"));
    EXPECT_FALSE(fs::exists(local + "/box/inner"));         // emptied by the move
    EXPECT_EQ(readLocal(local + "/box/fails"), "refused");  // not stored: kept
    EXPECT_TRUE(shown("error upload file \"fails\"", TarvoColorRed));
    EXPECT_FALSE(tarvofake::exists("/V/box/fails"));
    EXPECT_EQ(pendingInStorage(), std::vector<std::string>{});
    // The summary names the file that failed beside the one stored.
    EXPECT_TRUE(shownWithAnyTime("Uploaded (moved) 1 file(s)  (6 bytes / ", " sec) - failed: 1 file(s)", TarvoColorRed))
        << messages.back().string;
}

TEST_F(TransferTest, AMovedUploadRemovesTheSourceOnlyWhenItIsStillTheFileThatWasStored)
{
    // Each file is held at its first stored block, after it was opened and
    // its size and time taken; meanwhile the user's own work changes what
    // stands at its name.
    struct Case {
        const char *name;
        std::function<void(const std::string &path)> meanwhile;
        std::optional<std::string> kept;  // the local file afterwards; none: removed
    } cases[] = {
        {"unchanged", [](const std::string &) {}, std::nullopt},
        {"appended",
         [](const std::string &path) { std::ofstream(path, std::ios::binary | std::ios::app) << "a new line"; },
         pattern(1048576 + 5, 1) + "a new line"},
        // Of the same size and the same times: only its identity tells it
        // from the file that was read.
        {"replaced",
         [&](const std::string &path) {
             const std::string other = local + "/other";
             writeLocal(other, pattern(1048576 + 5, 2));
             struct stat st {};
             ASSERT_EQ(::stat(path.c_str(), &st), 0);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
             fs::rename(other, path);
         },
         pattern(1048576 + 5, 2)},
    };
    tarvofake::addFolder("/V");
    signIn();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = local + "/" + c.name;
        writeLocal(path, pattern(1048576 + 5, 1));
        messages.clear();
        tarvofake::pauseAt("append");
        Ops::coreOparation_upload({path}, node("/V"), nullptr, true);
        bool paused = false;
        for (int round = 0; round < 1000 && !paused; ++round) {
            dispatch::runMainQueuePending();
            paused = tarvofake::waitUntilPaused("append", 10);
        }
        ASSERT_TRUE(paused);
        c.meanwhile(path);
        tarvofake::release("append");
        settle();
        ASSERT_TRUE(tarvofake::exists(std::string("/V/") + c.name));
        const bool keptLine = log->contains("Kept " + path + ": it changed while it was uploaded", TARVO_LOG_WARN);
        const bool keptStatus = shown("Kept \"" + path + "\": it changed while it was uploaded", TarvoColorRed);
        if (c.kept) {
            EXPECT_TRUE(fs::exists(path));
            EXPECT_TRUE(readLocal(path) == *c.kept);
            EXPECT_TRUE(keptLine);
            EXPECT_TRUE(keptStatus);
        } else {
            EXPECT_EQ(tarvofake::fileData(std::string("/V/") + c.name), pattern(1048576 + 5, 1));
            EXPECT_FALSE(fs::exists(path));
            EXPECT_FALSE(keptLine);
            EXPECT_FALSE(keptStatus);
        }
        EXPECT_EQ(pendingInStorage(), std::vector<std::string>{});
    }
}

TEST_F(TransferTest, DownloadOfAFolderArrivesWholeAndLeavesNoPlaceholders)
{
    tarvofake::addFolder("/V");
    tarvofake::addFolder("/V/D");
    tarvofake::addFolder("/V/D/sub");
    tarvofake::addFile("/V/D/one", "1");
    tarvofake::addFile("/V/D/empty", "");
    tarvofake::addFile("/V/D/sub/big", pattern(2 * 1048576 + 3));
    signIn();
    readAll("/V/D");
    prepare("/V/D", local + "/D");
    Ops::coreOparation_download({*node("/V/D")->key()}, nullptr, true);
    settle();
    EXPECT_EQ(readLocal(local + "/D/one"), "1");
    EXPECT_TRUE(fs::exists(local + "/D/empty"));
    EXPECT_EQ(fs::file_size(local + "/D/empty"), 0u);
    EXPECT_TRUE(readLocal(local + "/D/sub/big") == pattern(2 * 1048576 + 3));
    EXPECT_EQ(pendingInStorage(), std::vector<std::string>{});
    // With move the stored files go, the folders stay; the empty one too.
    EXPECT_EQ(tarvofake::paths(), (std::vector<std::string>{"/V", "/V/.Trash", "/V/D", "/V/D/sub"}));
    EXPECT_TRUE(shownPart("Downloaded 3 file(s)  (", TarvoColorBlack));
    for (const auto &e : fs::recursive_directory_iterator(local))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(TransferTest, ADownloadOfFoldersWithoutFilesKeepsTheFoldersAndEndsWithItsSummary)
{
    tarvofake::addFolder("/V");
    tarvofake::addFolder("/V/E");
    tarvofake::addFolder("/V/T");
    tarvofake::addFolder("/V/T/a");
    tarvofake::addFolder("/V/T/a/b");
    tarvofake::addFolder("/V/T/c");
    signIn();
    readAll("/V/E");
    readAll("/V/T");
    const std::string noBytes = "(" + TarvoDirInfo::sizeStr_inText(0) + " / ";
    struct Case {
        const char *stored;
        std::vector<std::string> below;  // the local folder's content afterwards
    } cases[] = {
        {"/V/E", {}},
        {"/V/T", {"a", "a/b", "c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        messages.clear();
        const std::string made = local + "/" + tarvo_storage_path::lastName(c.stored);
        prepare(c.stored, made);
        Ops::coreOparation_download({*node(c.stored)->key()}, nullptr, false);
        settle();
        ASSERT_TRUE(fs::is_directory(made));
        std::vector<std::string> below;
        for (const auto &e : fs::recursive_directory_iterator(made))
            below.push_back(fs::relative(e.path(), made).string());
        std::sort(below.begin(), below.end());
        EXPECT_EQ(below, c.below);
        // It ends as a download that fetched no file does.
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const TarvoColorString &m) {
            return m.color == TarvoColorBlack && m.string.rfind("Downloaded ", 0) == 0 &&
                m.string.find(noBytes) != std::string::npos;
        })) << (messages.empty() ? "no message" : messages.back().string);
        EXPECT_EQ(pendingInStorage(), std::vector<std::string>{});
        EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
    }
    EXPECT_EQ(tarvofake::callCount("read"), 0u);
}

TEST_F(TransferTest, DownloadQuestionsAndWhatCancelLeaves)
{
    signInToQuestionFolder();
    fs::create_directories(local + "/D");
    writeLocal(local + "/D/exists", "mine");

    // Cancel: nothing downloaded; what the preparation made goes again.
    asker.answers = {TarvoReplaceAnswer::Cancel};
    prepare("/V/D", local + "/D");
    Ops::coreOparation_download({*node("/V/D")->key()}, nullptr, false);
    settle();
    EXPECT_EQ(asker.questions, std::vector<std::string>{"Replace file \"exists\"?"});
    EXPECT_EQ(readLocal(local + "/D/exists"), "mine");
    EXPECT_FALSE(fs::exists(local + "/D/fresh"));
    EXPECT_FALSE(fs::exists(local + "/D/newsub"));
    EXPECT_TRUE(fs::exists(local + "/D"));  // it was there before

    // No: the others arrive, the existing file stays.
    asker.answers = {TarvoReplaceAnswer::No};
    prepare("/V/D", local + "/D");
    Ops::coreOparation_download({*node("/V/D")->key()}, nullptr, false);
    settle();
    EXPECT_EQ(readLocal(local + "/D/exists"), "mine");
    EXPECT_EQ(readLocal(local + "/D/fresh"), "fresh");
    EXPECT_EQ(readLocal(local + "/D/newsub/n"), "n");

    // Replace: it is overwritten.
    asker.answers = {TarvoReplaceAnswer::Replace};
    asker.questions.clear();
    Ops::coreOparation_download({*node("/V/D/exists")->key()}, nullptr, false);
    settle();
    EXPECT_EQ(readLocal(local + "/D/exists"), "server copy");
    EXPECT_TRUE(shownPart("Downloaded 1 files  (", TarvoColorBlack));
}

TEST_F(TransferTest, ADownloadThatDoesNotHappenRemovesOnlyWhatItMade)
{
    signInToQuestionFolder();
    // While the question waits, the user's own things take the names the
    // preparation made, or go into what it made.
    struct Case {
        const char *what;
        TarvoReplaceAnswer answer;
        std::function<void()> meanwhile;
        std::vector<std::string> kept;  // below D, besides "exists"
    } cases[] = {
        {"a folder renamed into the made folder's name",
         TarvoReplaceAnswer::Cancel,
         [&] {
             fs::rename(local + "/D/newsub", local + "/made-aside");
             fs::rename(local + "/photos", local + "/D/newsub");
         },
         {"newsub", "newsub/2024.jpg"}},
        {"a file saved into the made folder",
         TarvoReplaceAnswer::Cancel,
         [&] { writeLocal(local + "/D/newsub/draft.txt", "draft"); },
         {"newsub", "newsub/draft.txt"}},
        {"a file renamed over the made empty file",
         TarvoReplaceAnswer::Cancel,
         [&] {
             writeLocal(local + "/letter", "the user's letter");
             fs::rename(local + "/letter", local + "/D/fresh");
         },
         {"fresh"}},
        {"nothing changed", TarvoReplaceAnswer::Cancel, [] {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(local);
        fs::create_directories(local + "/D");
        fs::create_directories(local + "/photos");
        writeLocal(local + "/photos/2024.jpg", "a photo");
        writeLocal(local + "/D/exists", "mine");
        asker.answers = {c.answer};
        asker.onAsk = c.meanwhile;
        prepare("/V/D", local + "/D");
        Ops::coreOparation_download({*node("/V/D")->key()}, nullptr, false);
        settle();
        asker.onAsk = nullptr;
        std::vector<std::string> below;
        for (const auto &e : fs::recursive_directory_iterator(local + "/D"))
            below.push_back(fs::relative(e.path(), local + "/D").string());
        std::sort(below.begin(), below.end());
        auto expected = c.kept;
        expected.push_back("exists");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(below, expected);
        EXPECT_EQ(readLocal(local + "/D/exists"), "mine");
        if (fs::exists(local + "/D/newsub/2024.jpg")) {
            EXPECT_EQ(readLocal(local + "/D/newsub/2024.jpg"), "a photo");
        }
        if (fs::exists(local + "/D/newsub/draft.txt")) {
            EXPECT_EQ(readLocal(local + "/D/newsub/draft.txt"), "draft");
        }
        if (!c.kept.empty() && c.kept.front() == "fresh") {
            EXPECT_EQ(readLocal(local + "/D/fresh"), "the user's letter");
        }
    }
}

TEST_F(TransferTest, FailedDownloadKeepsTheOldFileAndRemovesWhatItMade)
{
    tarvofake::addFolder("/V");
    tarvofake::addFolder("/V/D");
    tarvofake::addFile("/V/D/old", "server old");
    tarvofake::addFile("/V/D/new", "server new");
    signIn();
    readAll("/V/D");
    fs::create_directories(local + "/D");
    writeLocal(local + "/D/old", "local old");
    asker.answers = {TarvoReplaceAnswer::ReplaceAll};
    tarvofake::failNext("getentirefile", TARVO_ENOTFOUND, "fileNotFound", "", 2);
    prepare("/V/D", local + "/D");
    Ops::coreOparation_download({*node("/V/D")->key()}, nullptr, true);
    settle();
    EXPECT_EQ(readLocal(local + "/D/old"), "local old");
    EXPECT_FALSE(fs::exists(local + "/D/new"));  // no empty file posing as a download
    EXPECT_TRUE(shown("Error Download file: /V/D/new", TarvoColorRed));
    EXPECT_TRUE(shown("Error Download file: /V/D/old", TarvoColorRed));
    EXPECT_TRUE(tarvofake::exists("/V/D/old"));  // a failed move keeps the stored files
    EXPECT_TRUE(tarvofake::exists("/V/D/new"));
    EXPECT_EQ(pendingInStorage(), std::vector<std::string>{});
    EXPECT_EQ(localNamesBelow(local + "/D"), (std::vector<std::string>{"old"}));
}

TEST_F(TransferTest, AMovedDownloadDeletesTheStoredFileOnlyWhenTheLocalFileHoldsAllOfIt)
{
    // The download is held at its read, its own new file beside the target
    // already open. Once the read and the write are done, its end (which
    // puts that file in place and decides about the stored one) waits on
    // the main queue: meanwhile the written file may be cut short.
    struct Case {
        const char *name;
        std::optional<uintmax_t> cutTo;
    } cases[] = {
        {"whole", std::nullopt},
        {"cut", 7},
    };
    const std::string content = "the whole stored file";
    tarvofake::addFolder("/V");
    tarvofake::addFolder("/V/D");
    for (const auto &c : cases)
        tarvofake::addFile(std::string("/V/D/") + c.name, content);
    signIn();
    readAll("/V/D");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stored = std::string("/V/D/") + c.name;
        const std::string folder = local + "/" + c.name;
        fs::create_directories(folder);
        prepare(stored, folder + "/" + c.name);
        tarvofake::pauseAt("getentirefile");
        Ops::coreOparation_download({*node(stored)->key()}, nullptr, true);
        bool paused = false;
        for (int round = 0; round < 1000 && !paused; ++round) {
            dispatch::runMainQueuePending();
            paused = tarvofake::waitUntilPaused("getentirefile", 10);
        }
        ASSERT_TRUE(paused);
        tarvofake::release("getentirefile");
        ASSERT_TRUE(dispatch::drain(std::chrono::seconds(10)));
        const auto written = localNamesBelow(folder);
        ASSERT_EQ(written.size(), 1u);
        ASSERT_NE(written[0], c.name);
        ASSERT_EQ(fs::file_size(folder + "/" + written[0]), content.size());
        if (c.cutTo)
            fs::resize_file(folder + "/" + written[0], *c.cutTo);
        settle();
        const bool keptLine =
            log->contains("Kept " + stored + ": the local file does not hold all of it", TARVO_LOG_WARN);
        EXPECT_EQ(localNamesBelow(folder), std::vector<std::string>{c.name});
        if (c.cutTo) {
            EXPECT_EQ(readLocal(folder + "/" + c.name), content.substr(0, *c.cutTo));
            EXPECT_EQ(tarvofake::fileData(stored), content);
            EXPECT_TRUE(keptLine);
        } else {
            EXPECT_EQ(readLocal(folder + "/" + c.name), content);
            EXPECT_FALSE(tarvofake::exists(stored));
            EXPECT_FALSE(keptLine);
        }
        EXPECT_EQ(pendingInStorage(), std::vector<std::string>{});
    }
}

TEST_F(TransferTest, StoredNamesThatWouldLeaveTheChosenFolderAreRefused)
{
    tarvofake::addFolder("/V");
    tarvofake::addFolder("/V/D");
    tarvofake::addFile("/V/D/fine", "fine");
    signIn();
    readAll("/V/D");
    fs::create_directories(local + "/inner");
    // A link planted in the target folder is not followed either.
    writeLocal(local + "/elsewhere", "untouched");
    tarvofake::addFile("/V/D/link", "through the link");
    readAll("/V/D");
    // Names a listing never lets in, planted as a faulty peer would.
    for (const char *bad : {"../x", "..", "a/b"}) {
        auto n = TarvoTreeNode::tarvoTreeNodeWithType(3, bad);
        n->coreObject()->sizeEncrypted = 16;
        node("/V/D")->addNode(n);
    }
    node("/V/D")->fillIndexPath();
    ASSERT_EQ(::symlink((local + "/elsewhere").c_str(), (local + "/inner/link").c_str()), 0);
    prepare("/V/D", local + "/inner");
    asker.answers = {TarvoReplaceAnswer::ReplaceAll};
    Ops::coreOparation_download({*node("/V/D")->key()}, nullptr, false);
    settle();
    EXPECT_EQ(readLocal(local + "/inner/fine"), "fine");
    EXPECT_FALSE(fs::exists(local + "/x"));
    EXPECT_EQ(readLocal(local + "/elsewhere"), "untouched");
    EXPECT_TRUE(fs::is_symlink(local + "/inner/link"));
    EXPECT_TRUE(log->containsPart("Refused a stored name as a local name: \"../x\""));
    EXPECT_TRUE(log->containsPart("Refused a stored name as a local name: \"link\""));
}
