// Block-wise transfers of single files against the in-memory storage: which
// storage calls each size takes, what arrives, and what stays after
// failures and short or overlong replies.
#include "TarvoFileExchange.h"
#include "tarvo_ops_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

using namespace tarvotest;
namespace fs = std::filesystem;

namespace {

// The block size; the expected storage calls below are written in these units.
constexpr uint64_t MiB = 1048576;

// Rounds down to a multiple of 16 and adds 16, which the tests pass as a listing's stored size.
// For example, 13 gives 16, 16 gives 32, and MiB - 1 gives exactly MiB.
uint64_t storedSize(uint64_t plain) { return plain - plain % 16 + 16; }

class ExchangeTest : public SignedInTest {
protected:
    // Each test starts with folder /V in storage, a signed-in session, an empty local folder and a
    // fresh object key.
    void SetUp() override
    {
        SignedInTest::SetUp();
        tarvofake::addFolder("/V");
        signIn();
        local = dir.path() + "/local";
        fs::create_directories(local);
        key = core().nextObjectID();
    }

    // Opens the exchange, runs its steps on the communication queue until it
    // ends, closes it; the last step's answer (-1 also for a refused open).
    int32_t run(const TarvoFileExchangePtr &exchange, std::function<void(int step)> between = {})
    {
        // An open that is refused gives -1 without running any step. Otherwise the loop runs while
        // a step returns 0, and ends on 1 (done) or -1 (failed).
        int32_t result = exchange->open() ? 0 : -1;
        for (int step = 0; result == 0; ++step) {
            // The hook runs before each step and gets its 0-based index, so a test can inject a
            // fault just ahead of a given step.
            if (between)
                between(step);
            // Each step runs synchronously on the core's communication queue.
            core().tarvoCommunicationQueue()->sync([&] { result = exchange->step(); });
        }
        // The close result is kept for the tests to check, and settling afterwards delivers the
        // messages the transfer posted.
        closed = exchange->close();
        settle();
        return result;
    }
    TarvoFileExchangePtr upload(const std::string &file, uint64_t size, const std::string &target = "/V/f")
    {
        return TarvoFileExchange::withKey(key, TarvoFileExchange::End::localFile(file),
                                          TarvoFileExchange::End::storage(target), size);
    }
    TarvoFileExchangePtr download(const std::string &source, const std::string &file, uint64_t size)
    {
        return TarvoFileExchange::withKey(key, TarvoFileExchange::End::storage(source),
                                          TarvoFileExchange::End::localFile(file), size);
    }
    // Names in the local folder, sorted.
    std::vector<std::string> localNames()
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(local))
            out.push_back(e.path().filename().string());
        // Sorted so that comparisons don't depend on directory order.
        std::sort(out.begin(), out.end());
        return out;
    }

    // A download of "/V/x" over a local file of `owner` with the bits
    // `before` leaves the fresh content in a file of the user's with the
    // bits `after`.
    struct AccessBitsCase {
        const char *what;
        uid_t owner;
        mode_t before;
        mode_t after;
    };
    void expectAccessBitsAfterDownload(const std::vector<AccessBitsCase> &cases)
    {
        // The same storage file serves every case; each case rewrites the local file, sets its
        // owner and bits, downloads over it, then deletes it.
        tarvofake::addFile("/V/x", "fresh content");
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            const std::string file = local + "/x";
            writeLocal(file, "standing there");
            // chown runs only when another owner is asked for; that needs the superuser, which is
            // why the other-owner test skips otherwise.
            if (c.owner != ::geteuid()) {
                ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
            }
            ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
            // storedSize(13) is 16, the listing size of the 13-byte "fresh content".
            EXPECT_EQ(run(download("/V/x", file, storedSize(13))), 1);
            EXPECT_EQ(readLocal(file), "fresh content");
            struct stat st {};
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            // Masking with 07777 keeps the set-id and sticky bits, so the check sees whether they
            // were dropped.
            EXPECT_EQ(st.st_mode & 07777, c.after);
            // Whoever owned the old file, the new one belongs to the effective user.
            EXPECT_EQ(st.st_uid, ::geteuid());
            ::unlink(file.c_str());
        }
    }
    static mode_t currentUmask()
    {
        // umask() can only be read by setting it, so it is set to 0 and put straight back.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
    }

    std::string local;
    TarvoObjectKey key = 0;
    bool closed = true;
};

// Appends v to the output `times` times, then the tail; repeat({"a"}, 3, {"b"}) gives a, a, a, b.
std::vector<std::string> repeat(std::vector<std::string> v, int times, std::vector<std::string> tail = {})
{
    std::vector<std::string> out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), v.begin(), v.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace

TEST_F(ExchangeTest, UploadTakesOneCreateForSmallFilesAndBlocksForTheRest)
{
    const std::string mb = std::to_string(MiB);
    struct Case {
        uint64_t size;
        std::vector<std::string> calls;
    } cases[] = {
        {0, {"createfile:0"}},
        {15, {"createfile:15"}},
        {MiB - 1, {"createfile:" + std::to_string(MiB - 1)}},
        // A whole number of blocks goes by stores, only the last final.
        {MiB, {"openfile", "store:" + mb, "store.final:1", "closefile"}},
        {3 * MiB,
         {"openfile", "store:" + mb, "store.final:0", "store:" + mb, "store.final:0", "store:" + mb, "store.final:1",
          "closefile"}},
        // Any other size goes by appends.
        {3 * MiB + 1, repeat({"append:" + mb}, 3, {"append:1", "closefile"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // The storage is reset for each case so transferCalls lists only this upload's calls; a
        // reset also drops the access code, the folder and the session, which are set up again.
        tarvofake::reset();
        tarvofake::setAccessCode("2468");
        tarvofake::addFolder("/V");
        signIn();
        const std::string file = local + "/up" + std::to_string(c.size);
        const std::string content = pattern(c.size, static_cast<unsigned>(c.size));
        writeLocal(file, content);
        const auto exchange = upload(file, c.size);
        ASSERT_TRUE(exchange);
        // A file is small when it is under one block.
        EXPECT_EQ(exchange->smallFile(), c.size < MiB);
        EXPECT_EQ(run(exchange), 1);
        auto expected = c.calls;
        // Uploads of at least one block that don't fill whole blocks also begin with an open.
        // Trace 3 MiB + 1: openfile, three appends of MiB, append:1, closefile.
        if (c.size >= MiB && c.size % MiB != 0)
            expected.insert(expected.begin(), "openfile");
        EXPECT_EQ(transferCalls("/V/f"), expected);
        EXPECT_TRUE(tarvofake::fileData("/V/f") == content);
        EXPECT_EQ(exchange->sizeWriteDone(), c.size);
        EXPECT_EQ(exchange->fi().size, c.size);  // what the final blocks record
        EXPECT_FALSE(exchange->error());
    }
}

TEST_F(ExchangeTest, UploadEndsAtTheEndOfTheFileWhateverSizeWasGiven)
{
    // The size taken when the transfer was planned and the file's length
    // when it is read differ: the file grew or shrank in between.
    struct Case {
        uint64_t given, actual;
    } cases[] = {
        {10, MiB + 3},           // small by its size, longer than a block now
        {MiB, MiB + 100},        // a block file that grew by a partial block
        {MiB, 3 * MiB},          // ... by whole blocks
        {2 * MiB, MiB + 5},      // shrank
        {3 * MiB + 1, 2 * MiB},  // shrank to a block boundary
        {5 * MiB, MiB + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.given) + " -> " + std::to_string(c.actual));
        // Each case writes to its own target, so earlier results don't mix in.
        const std::string target = "/V/g" + std::to_string(c.given) + "_" + std::to_string(c.actual);
        const std::string file = local + "/grow";
        const std::string content = pattern(c.actual, static_cast<unsigned>(c.actual));
        writeLocal(file, content);
        const auto exchange = upload(file, c.given, target);
        EXPECT_EQ(run(exchange), 1);
        // On failure this prints the length of what was stored, or 1 when nothing was.
        EXPECT_TRUE(tarvofake::fileData(target) == content) << tarvofake::fileData(target).value_or("-").size();
        // The bytes written follow the file's real length, not the size given.
        EXPECT_EQ(exchange->sizeWriteDone(), c.actual);
    }
}

TEST_F(ExchangeTest, ProgressBelowOnePercentReadsOneAndAHalf)
{
    const std::string file = local + "/big";
    writeLocal(file, pattern(2 * MiB));
    // 2 MiB on disk announced as 256 MiB keeps the progress after the first block under one
    // percent.
    const auto exchange = upload(file, 256 * MiB);  // the size announced is far larger
    std::vector<double> progress;
    // Progress is sampled before each step, so index 0 is the state right after open.
    run(exchange, [&](int) { progress.push_back(exchange->connectionProgress()); });
    ASSERT_GE(progress.size(), 2u);
    EXPECT_DOUBLE_EQ(progress[0], 1.1);  // as opened
    EXPECT_DOUBLE_EQ(progress[1], 1.5);  // 1 MiB of 256: under one percent
}

TEST_F(ExchangeTest, DownloadReadsBlocksUntilTheFileEnds)
{
    struct Case {
        uint64_t size;
        size_t reads;
        size_t wholeReads;
    } cases[] = {
        {15, 0, 1},           // small: one whole-file read
        {MiB - 1, 1, 0},      // stored as a whole block: one short read
        {3 * MiB, 4, 0},      // the last read returns nothing
        {3 * MiB + 1, 4, 0},  // the last read returns one byte
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string source = "/V/d" + std::to_string(c.size);
        const std::string content = pattern(c.size, 7);
        tarvofake::addFile(source, content);
        const std::string file = local + "/d" + std::to_string(c.size);
        // The listing gives the stored size.
        const auto exchange = download(source, file, storedSize(c.size));
        EXPECT_EQ(run(exchange), 1);
        EXPECT_TRUE(closed);
        const auto calls = transferCalls(source);
        // rfind at position 0 tests for the "read:" prefix, counting every block read whatever
        // length it asked for.
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto &s) { return s.rfind("read:", 0) == 0; }),
                  static_cast<long>(c.reads));
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "getentirefile"), static_cast<long>(c.wholeReads));
        // Block reads share one opening of the stored file, closed at the end.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "openfile"), c.reads > 0 ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "closefile"), c.reads > 0 ? 1 : 0);
        EXPECT_TRUE(readLocal(file) == content);
    }
    // Only the targets remain: no temporary file is left behind.
    for (const auto &name : localNames())
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(ExchangeTest, DownloadRefusesShortAndOverlongRepliesAndKeepsTheOldTarget)
{
    const std::string source = "/V/long";
    // 3 MiB + 40 bytes spans several blocks, so the fault injected before the second step hits a
    // read in the middle.
    tarvofake::addFile(source, pattern(3 * MiB + 40, 3));
    struct Case {
        const char *what;
        std::function<void()> inject;
    } cases[] = {
        {"short reply in the middle", [&] { tarvofake::replyNextRead(MiB - 4001, source); }},
        {"odd short reply", [&] { tarvofake::replyNextRead(7, source); }},
        {"reply longer than asked", [&] { tarvofake::replyNextRead(MiB + 9, source); }},
        {"read refused", [] { tarvofake::failNext("read", TARVO_ERANGE, "File range error"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = local + "/keep.bin";
        const std::string old = "the user's earlier file";
        writeLocal(file, old);
        ::chmod(file.c_str(), 0640);
        messages.clear();
        const auto exchange = download(source, file, storedSize(3 * MiB + 40));
        // The fault hits the second read.
        EXPECT_EQ(run(exchange,
                      [&](int step) {
                          if (step == 1)
                              c.inject();
                      }),
                  -1);
        // Each fault makes the download fail and marks the exchange as failed.
        EXPECT_TRUE(exchange->error());
        // The old file is untouched and no temporary file stays beside it.
        EXPECT_EQ(readLocal(file), old);
        EXPECT_EQ(localNames(), std::vector<std::string>{"keep.bin"});
        // At least one message was shown in red.
        EXPECT_FALSE(std::none_of(messages.begin(), messages.end(),
                                  [](const TarvoColorString &m) { return m.color == TarvoColorRed; }));
    }
    // Whole and correct, the download replaces the file and keeps its mode.
    const std::string file = local + "/keep.bin";
    // Once nothing is injected, the same download replaces the file.
    EXPECT_EQ(run(download(source, file, storedSize(3 * MiB + 40))), 1);
    EXPECT_TRUE(readLocal(file) == pattern(3 * MiB + 40, 3));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ExchangeTest, DownloadNeverTouchesWhatStandsAtThePredictableTemporaryName)
{
    tarvofake::addFile("/V/x", "fresh content");
    const std::string outside = dir.path() + "/outside";
    writeLocal(outside, "not yours");
    const std::string file = local + "/x";
    // A link at the temporary name, pointing outside the local folder, must be neither followed
    // nor replaced.
    ASSERT_EQ(::symlink(outside.c_str(), (file + ".tmp").c_str()), 0);
    EXPECT_EQ(run(download("/V/x", file, storedSize(13))), 1);
    EXPECT_EQ(readLocal(file), "fresh content");
    EXPECT_EQ(readLocal(outside), "not yours");
    EXPECT_TRUE(fs::is_symlink(file + ".tmp"));
    EXPECT_EQ(localNames(), (std::vector<std::string>{"x", "x.tmp"}));
}

TEST_F(ExchangeTest, DownloadIntoAFolderThatCannotTakeTheFileFailsAtOpen)
{
    tarvofake::addFile("/V/x", "data");
    // The folder doesn't exist, so the open fails; the red message names the temporary path with
    // ".tmp" appended.
    const auto exchange = download("/V/x", dir.path() + "/missing-folder/x", storedSize(4));
    EXPECT_EQ(run(exchange), -1);
    EXPECT_TRUE(shownPart("Error open file: " + dir.path() + "/missing-folder/x.tmp", TarvoColorRed));
    EXPECT_TRUE(log->containsPart("Open file error: "));
}

// "/tmp" is a folder, so the download stops at open and leaves it alone;
// the temporary file it names lies in the root folder.
TEST_F(ExchangeTest, ATemporaryFileInTheRootFolderIsNamedWithOneSlash)
{
    tarvofake::addFile("/V/x", "data");
    // The download target is "/tmp" itself, so its temporary name is "/tmp.tmp", with no doubled
    // slash.
    EXPECT_EQ(run(download("/V/x", "/tmp", storedSize(4))), -1);
    EXPECT_TRUE(shown("Error open file: /tmp.tmp", TarvoColorRed));
}

TEST_F(ExchangeTest, ADownloadOverAFileTakesOnlyTheUsersOwnAccessBits)
{
    // The user's own bits are kept, minus the set-id bits: 06777 becomes 0777.
    expectAccessBitsAfterDownload({
        {"the user's own file", ::geteuid(), 0640, 0640},
        {"the user's own file with set-id bits", ::geteuid(), 06777, 0777},
    });
}

TEST_F(ExchangeTest, ADownloadOverSomeoneElsesFileTakesNoneOfItsAccessBits)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only the superuser can give a file to someone else";
    // A file taken from someone else gets the default 0666 minus the umask, for example 0644 under
    // a umask of 022.
    const mode_t mask = currentUmask();
    expectAccessBitsAfterDownload({
        {"someone else's file open to all", 4242, 0666, 0666 & ~mask},
        {"someone else's set-id file", 4242, 06755, 0666 & ~mask},
    });
}

TEST_F(ExchangeTest, ADownloadToAPathGivenWholeRefusesAFolderThatIsALink)
{
    tarvofake::addFile("/V/x", "fresh content");
    fs::create_directories(dir.path() + "/elsewhere");
    ASSERT_EQ(::symlink((dir.path() + "/elsewhere").c_str(), (local + "/linked").c_str()), 0);
    // A path through a linked folder is refused when it is resolved.
    EXPECT_FALSE(TarvoLocalTarget::forPath(local + "/linked/x"));
    EXPECT_EQ(run(download("/V/x", local + "/linked/x", storedSize(13))), -1);
    // Nothing is written to the folder the link points at.
    EXPECT_TRUE(fs::is_empty(dir.path() + "/elsewhere"));
    // The same folder reached as itself takes the file.
    EXPECT_TRUE(TarvoLocalTarget::forPath(dir.path() + "/elsewhere/x"));
    EXPECT_EQ(run(download("/V/x", dir.path() + "/elsewhere/x", storedSize(13))), 1);
    EXPECT_EQ(readLocal(dir.path() + "/elsewhere/x"), "fresh content");
}

TEST_F(ExchangeTest, CopyAlternatesReadsAndWritesAndEndsBlockFilesWithAnEmptyFinalStore)
{
    const std::string mb = std::to_string(MiB);
    tarvofake::addFile("/V/two", pattern(2 * MiB, 5));
    const auto exchange = TarvoFileExchange::withKey(key, TarvoFileExchange::End::storage("/V/two"),
                                                     TarvoFileExchange::End::storage("/V/copy"), 2 * MiB);
    ASSERT_EQ(exchange->mode(), TarvoFileExchange::Mode::Copy);
    EXPECT_EQ(run(exchange), 1);
    // Two full blocks are stored, each with final 0, and the block file ends with an empty store
    // marked final 1.
    EXPECT_EQ(transferCalls("/V/copy"),
              (std::vector<std::string>{"openfile", "store:" + mb, "store.final:0", "store:" + mb, "store.final:0",
                                        "store:0", "store.final:1", "closefile"}));
    const auto calls = tarvofake::calls();
    // Three reads of the source: two full blocks, and a third that finds the end.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const tarvofake::Call &c) { return c.name == "read" && c.path == "/V/two"; }),
              3);
    EXPECT_TRUE(tarvofake::fileData("/V/copy") == pattern(2 * MiB, 5));

    // The listing's stored size of a smaller file, and a small file.
    for (uint64_t size : {MiB - 1, uint64_t{15}, uint64_t{0}}) {
        SCOPED_TRACE(size);
        const std::string source = "/V/s" + std::to_string(size), target = source + ".copy";
        tarvofake::addFile(source, pattern(size, 9));
        EXPECT_EQ(run(TarvoFileExchange::withKey(key, TarvoFileExchange::End::storage(source),
                                                 TarvoFileExchange::End::storage(target), storedSize(size))),
                  1);
        EXPECT_TRUE(tarvofake::fileData(target) == pattern(size, 9));
    }
}

TEST_F(ExchangeTest, StorageRefusalsEndTheTransferAndShowTheLibraryText)
{
    const std::string file = local + "/three";
    writeLocal(file, pattern(3 * MiB));
    struct Case {
        const char *call;
        int32_t code;
    } cases[] = {{"openfile", TARVO_EEXISTS},
                 {"store", TARVO_EBLOCKSIZE},
                 {"closefile", TARVO_EBADARG},
                 {"createfile", TARVO_ENOTFOUND}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        messages.clear();
        const std::string target = std::string("/V/refused-") + c.call;
        tarvofake::failNext(c.call, c.code, std::string("refused ") + c.call);
        // Only small files go by createfile, so that case uploads 10 bytes; the others take the 3
        // MiB block path.
        const auto exchange = upload(file, std::string(c.call) == "createfile" ? 10 : 3 * MiB, target);
        EXPECT_EQ(run(exchange), -1);
        EXPECT_TRUE(exchange->error());
        // After any refusal the target is not reported as opened.
        EXPECT_FALSE(exchange->targetFileOpened());
        if (std::string(c.call) != "openfile") {  // the open's refusal shows the result code's own text
            EXPECT_TRUE(shown(std::string("refused ") + c.call, TarvoColorRed));
        }
    }
    // An unreadable source fails at open.
    EXPECT_EQ(run(upload(local + "/no-such-file", 3)), -1);
    EXPECT_TRUE(shown("Error opening file: " + local + "/no-such-file", TarvoColorRed));
}

TEST_F(ExchangeTest, MissingEndsMakeNoExchange)
{
    using End = TarvoFileExchange::End;
    // A missing key, an empty path on either end, or two local ends give no exchange.
    EXPECT_FALSE(TarvoFileExchange::withKey(std::nullopt, End::localFile("/a"), End::storage("/V/a"), 1));
    EXPECT_FALSE(TarvoFileExchange::withKey(key, End::localFile(""), End::storage("/V/a"), 1));
    EXPECT_FALSE(TarvoFileExchange::withKey(key, End::localFile("/a"), End::storage(""), 1));
    EXPECT_FALSE(TarvoFileExchange::withKey(key, End::localFile("/a"), End::localFile("/b"), 1));
    // Storage to a local file is a download.
    EXPECT_EQ(TarvoFileExchange::withKey(key, End::storage("/V/a"), End::localFile("/b"), 1)->mode(),
              TarvoFileExchange::Mode::Download);
}

TEST(ExchangeTime, WholeSecondsThenMinutes)
{
    // Under 90 seconds the time is shown in whole seconds; from 90 on it is shown as minutes and
    // seconds, with the fraction dropped: 125.7 gives 2 min 5 sec.
    EXPECT_EQ(TarvoFileExchange::exchangeTime(45.4), "45 sec");
    EXPECT_EQ(TarvoFileExchange::exchangeTime(89.4), "89 sec");
    EXPECT_EQ(TarvoFileExchange::exchangeTime(90), "1 min 30 sec");
    EXPECT_EQ(TarvoFileExchange::exchangeTime(125.7), "2 min 5 sec");
}
