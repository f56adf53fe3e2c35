/*
 * Tests findByNames against a real folder tree built in a QTemporaryDir, and tests Lookup
 * batching, main-thread answers and the home-folder default by pumping events until the
 * completions have run.
 */
#include "platform/metadata.h"

#include "halvane/event_pump_wait.h"
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
using halvane::metadata::findByNames;
using halvane::metadata::Lookup;
using halvane::test::pumpUntil;

namespace {

// One QCoreApplication serves the whole test binary; it is created on first use and never deleted,
// and argc and argv are static because Qt keeps referring to them for the application's lifetime.
QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "platform_metadata_tests";
    static char *argv[] = {name, nullptr};
    static auto *instance = new QCoreApplication(argc, argv);
    return *instance;
}

// Creates any missing parent folders and a one-byte file; the temporary stream closes the file at
// the end of the statement.
void touch(const fs::path &path)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

class MetadataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(dir.isValid());
        root = dir.path().toStdString();
    }
    QTemporaryDir dir;
    fs::path root;
};

}  // namespace

TEST_F(MetadataTest, NamesAreComparedWholeAndLiterally)
{
    touch(root / "a.txt");
    touch(root / "deep/er/a.txt");
    touch(root / "A.TXT");
    touch(root / "xa.txt");
    touch(root / "it's here.txt");
    touch(root / "*.txt");
    touch(root / "other/[ab].txt");
    touch(root / "b.txt");

    // Names holding a quote, a blank, '*' or brackets must match only literally; A.TXT and xa.txt
    // must not count as a.txt, and "missing" gets no entry at all.
    const auto found = findByNames(root.string(), {"a.txt", "it's here.txt", "*.txt", "[ab].txt", "missing"});
    ASSERT_TRUE(found.count("a.txt"));
    EXPECT_EQ(found.at("a.txt"),
              (std::vector<std::string>{(root / "a.txt").string(), (root / "deep/er/a.txt").string()}));
    ASSERT_TRUE(found.count("it's here.txt"));
    EXPECT_EQ(found.at("it's here.txt"), std::vector<std::string>{(root / "it's here.txt").string()});
    // A name with pattern characters finds only the entry of that very name.
    EXPECT_EQ(found.at("*.txt"), std::vector<std::string>{(root / "*.txt").string()});
    EXPECT_EQ(found.at("[ab].txt"), std::vector<std::string>{(root / "other/[ab].txt").string()});
    EXPECT_FALSE(found.count("missing"));
}

TEST_F(MetadataTest, LinksAreNotFollowedAndUnreadableFoldersSkipped)
{
    touch(root / "real/n.txt");
    // The link points back at root, so a walker that followed links would never finish.
    fs::create_directory_symlink(root, root / "real/loop");   // a cycle
    fs::create_symlink(root / "real/n.txt", root / "n.txt");  // a link with the name
    fs::create_directories(root / "closed");
    touch(root / "closed/n.txt");
    fs::permissions(root / "closed", fs::perms::none);
    const bool canStillRead = ::access((root / "closed").c_str(), R_OK) == 0;  // root ignores modes

    const auto found = findByNames(root.string(), {"n.txt"});
    std::vector<std::string> want{(root / "n.txt").string(), (root / "real/n.txt").string()};
    // In sorted order closed/n.txt comes before n.txt and real/n.txt, which is why it goes to the
    // front when the folder is still readable.
    if (canStillRead)
        want.insert(want.begin(), (root / "closed/n.txt").string());
    EXPECT_EQ(found.at("n.txt"), want);
    // Restoring the mode lets QTemporaryDir remove the folder afterwards.
    fs::permissions(root / "closed", fs::perms::owner_all);
}

TEST_F(MetadataTest, LookupsStartedTogetherShareOneWalkAndAnswerOnTheMainThread)
{
    touch(root / "one/a.txt");
    touch(root / "two/b.txt");
    touch(root / "three/a.txt");

    const uint64_t walksBefore = Lookup::walksStarted();
    std::vector<std::pair<std::string, std::vector<std::string>>> answers;
    bool offMain = false;
    const auto record = [&](const std::string &name) {
        return [&, name](std::vector<std::string> paths) {
            offMain = offMain || !halvane::dispatch::isMainThread();
            answers.emplace_back(name, std::move(paths));
        };
    };
    // All three start before the event loop runs, so they fall into one batch over one scope, are
    // answered in start order, and a.txt's two hits come back sorted with one/ before three/.
    Lookup::start("b.txt", record("b.txt"), root.string());
    Lookup::start("a.txt", record("a.txt"), root.string());
    Lookup::start("none", record("none"), root.string());
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 3; }));
    EXPECT_EQ(Lookup::walksStarted() - walksBefore, 1u);
    EXPECT_FALSE(offMain);
    EXPECT_EQ(answers[0].first, "b.txt");
    EXPECT_EQ(answers[0].second, std::vector<std::string>{(root / "two/b.txt").string()});
    EXPECT_EQ(answers[1].second,
              (std::vector<std::string>{(root / "one/a.txt").string(), (root / "three/a.txt").string()}));
    EXPECT_TRUE(answers[2].second.empty());

    // A lookup after the batch was answered walks again and sees new files.
    touch(root / "four/none");
    std::vector<std::string> later;
    bool answered = false;
    // This start comes after the first batch emptied the list, so it posts a new drain, walks
    // again and raises the counter to 2.
    Lookup::start(
        "none", [&](std::vector<std::string> paths) { later = std::move(paths), answered = true; }, root.string());
    ASSERT_TRUE(pumpUntil([&] { return answered; }));
    EXPECT_EQ(Lookup::walksStarted() - walksBefore, 2u);
    EXPECT_EQ(later, std::vector<std::string>{(root / "four/none").string()});
}

TEST_F(MetadataTest, TheDefaultScopeIsTheHomeFolder)
{
    const QByteArray oldHome = qgetenv("HOME");
    // HOME must be set before start because start resolves the default scope at once; it is
    // restored only after the answer has arrived.
    qputenv("HOME", dir.path().toUtf8());
    touch(root / "docs/unique-name-4711.bin");
    EXPECT_EQ(halvane::metadata::homeFolder(), root.string());
    std::vector<std::string> paths;
    bool answered = false;
    Lookup::start("unique-name-4711.bin", [&](std::vector<std::string> p) { paths = std::move(p), answered = true; });
    ASSERT_TRUE(pumpUntil([&] { return answered; }));
    qputenv("HOME", oldHome);
    EXPECT_EQ(paths, std::vector<std::string>{(root / "docs/unique-name-4711.bin").string()});
}
