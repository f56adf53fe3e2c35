/*
 * Tests for the prefs Domain store and its text format. Each fixture test points XDG_CONFIG_HOME
 * at a fresh, not yet created folder under a temporary root. It then stores, synchronizes and
 * reads back values through one or more Domain objects, checking permissions, replacement by
 * rename, merging between objects and processes, folder choice, rejected names and registered
 * defaults. The PrefsFormat and PrefsTypedReads tests call parse, serialize and the typed-read
 * helpers directly, without touching the disk.
 */
#include "platform/prefs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using halvane::prefs::Domain;
using halvane::prefs::Value;

namespace {

// mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
// literal. On failure it records a non-fatal failure and returns an empty path so that SetUp still
// finishes.
std::string makeTempDir()
{
    char tmpl[] = "/tmp/prefs-test-XXXXXX";
    const char *dir = ::mkdtemp(tmpl);
    if (!dir)
        ADD_FAILURE() << "mkdtemp failed";
    return dir ? dir : "";
}

// Removes the tree depth-first, emptying each folder before rmdir. lstat is used so that a symlink
// to a folder is unlinked rather than followed. Errors from unlink and rmdir are ignored.
void removeTree(const std::string &path)
{
    if (DIR *d = ::opendir(path.c_str())) {
        while (dirent *e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string child = path + "/" + name;
            struct stat st;
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(child);
            else
                ::unlink(child.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(path.c_str());
}

// Returns the entries other than . and .. in readdir order, which is unsorted. Callers either
// compare a single name or check each name on its own.
std::vector<std::string> listDir(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(path.c_str())) {
        while (dirent *e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

// Every test gets its own configuration folder; the environment is restored
// afterwards so the whole binary can run in one process.
class PrefsTest : public ::testing::Test {
protected:
    // config_ is only a path here; the folder is left uncreated so UnusableDomainNamesHoldNothing
    // can check that nothing makes it. HOME is saved because FolderFollowsXdgThenHome overwrites
    // it.
    void SetUp() override
    {
        root_ = makeTempDir();
        config_ = root_ + "/config";
        saveEnv("XDG_CONFIG_HOME");
        saveEnv("HOME");
        ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    }
    // Puts back each variable saved in SetUp, unsetting those that were absent, so later tests in
    // the same process see the original environment.
    void TearDown() override
    {
        for (const auto &[name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        removeTree(root_);
    }
    void saveEnv(const char *name)
    {
        const char *v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }

    std::string root_, config_;
    // Variable name with its earlier value; nullopt means it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PrefsTest, ValuesSurviveSynchronizeAndReadBackTyped)
{
    // Holds a newline, '=', a backslash, a tab, CR, a control byte, UTF-8 and an embedded NUL. The
    // NUL is appended as std::string(1, '\0') because a literal would end there.
    const std::string awkward = std::string("line1\nline2=x\\y\t\r\x01 caf\xc3\xa9 ") + std::string(1, '\0') + "end";
    {
        // Scoped so this object is gone before a fresh Domain reads the file back.
        Domain d("com.vexlor.vxtransport");
        ASSERT_TRUE(d.valid());
        d.setString("Proxy", "proxy.example:3128");
        d.setBool("ProxyEnabled", true);
        d.setInt("Count", -9000000000LL);
        d.setString("we=ird\nkey", awkward);
        ASSERT_TRUE(d.synchronize());
    }
    Domain d("com.vexlor.vxtransport");
    EXPECT_EQ(d.path(), config_ + "/com.vexlor.vxtransport.conf");
    EXPECT_EQ(d.getString("Proxy"), "proxy.example:3128");
    EXPECT_EQ(d.getBool("ProxyEnabled"), true);
    EXPECT_EQ(d.getInt("Count"), -9000000000LL);
    EXPECT_EQ(d.getString("we=ird\nkey"), awkward);
    // Types do not silently turn into strings.
    EXPECT_FALSE(d.getString("ProxyEnabled").has_value());
    EXPECT_FALSE(d.getBool("Proxy").has_value());
    EXPECT_EQ(d.getInt("ProxyEnabled"), 1);
    EXPECT_EQ(d.getBool("Count"), true);
    EXPECT_FALSE(d.getString("Missing").has_value());
}

TEST_F(PrefsTest, FileIsPrivateAndReplacedWithoutLeftovers)
{
    Domain d("com.example.private");
    d.setString("Secret", "x");
    ASSERT_TRUE(d.synchronize());
    struct stat st;
    ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(config_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A file with loose permissions is replaced by a private one.
    ASSERT_EQ(::chmod(d.path().c_str(), 0644), 0);
    struct stat before;
    ASSERT_EQ(::stat(d.path().c_str(), &before), 0);
    d.setString("Secret", "y");
    ASSERT_TRUE(d.synchronize());
    ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A different inode shows the new file was renamed over the old one.
    EXPECT_NE(st.st_ino, before.st_ino) << "the file must be replaced by rename, not rewritten in place";
    EXPECT_EQ(listDir(config_), std::vector<std::string>{"com.example.private.conf"});
}

TEST_F(PrefsTest, FailedWriteKeepsOldFileAndPendingChanges)
{
    Domain d("com.example.fail");
    d.setString("A", "old");
    ASSERT_TRUE(d.synchronize());
    // The rename cannot replace a folder: the write fails part-way.
    const std::string saved = d.path() + ".saved";
    ASSERT_EQ(::rename(d.path().c_str(), saved.c_str()), 0);
    ASSERT_EQ(::mkdir(d.path().c_str(), 0700), 0);
    d.setString("A", "new");
    EXPECT_FALSE(d.synchronize());
    // The unsaved value stays in memory after the failed synchronize.
    EXPECT_EQ(d.getString("A"), "new");
    // No temporary file is left behind.
    for (const auto &name : listDir(config_))
        EXPECT_TRUE(name == "com.example.fail.conf" || name == "com.example.fail.conf.saved") << name;
    // Once the file is restored, the pending change is written, and a fresh Domain sees "new".
    ASSERT_EQ(::rmdir(d.path().c_str()), 0);
    ASSERT_EQ(::rename(saved.c_str(), d.path().c_str()), 0);
    EXPECT_TRUE(d.synchronize());
    EXPECT_EQ(Domain("com.example.fail").getString("A"), "new");
}

// second.synchronize picks up A stored by first, and its removal of Shared reaches the file. first
// sees both only after reload.
TEST_F(PrefsTest, SynchronizeMergesWhatOthersStored)
{
    Domain first("com.example.merge");
    Domain second("com.example.merge");
    first.setString("A", "1");
    first.setString("Shared", "first");
    ASSERT_TRUE(first.synchronize());
    second.setString("B", "2");
    second.remove("Shared");
    ASSERT_TRUE(second.synchronize());
    EXPECT_EQ(second.getString("A"), "1");
    first.reload();
    EXPECT_EQ(first.getString("B"), "2");
    EXPECT_FALSE(first.contains("Shared"));
}

TEST_F(PrefsTest, ConcurrentProcessesLoseNoKey)
{
    // 8 children times 10 rounds gives 80 distinct keys. Each round uses a new Domain, so every
    // synchronize must merge what the other children wrote.
    constexpr int kChildren = 8, kRounds = 10;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int r = 0; r < kRounds; ++r) {
                Domain d("com.example.race");
                d.setInt("k" + std::to_string(c) + "_" + std::to_string(r), r);
                // synchronize is called before && so it runs even after an earlier round failed.
                ok = d.synchronize() && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Domain d("com.example.race");
    for (int c = 0; c < kChildren; ++c)
        for (int r = 0; r < kRounds; ++r)
            EXPECT_EQ(d.getInt("k" + std::to_string(c) + "_" + std::to_string(r)), r) << c << "/" << r;
}

// A relative XDG_CONFIG_HOME is ignored and the folder falls back to HOME/.config. The test then
// stores a value there and reads it back.
TEST_F(PrefsTest, FolderFollowsXdgThenHome)
{
    EXPECT_EQ(Domain::directory(), config_);
    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    ::setenv("HOME", root_.c_str(), 1);
    EXPECT_EQ(Domain::directory(), root_ + "/.config");
    ::unsetenv("XDG_CONFIG_HOME");
    Domain d("com.example.home");
    d.setBool("On", false);
    ASSERT_TRUE(d.synchronize());
    EXPECT_EQ(d.path(), root_ + "/.config/com.example.home.conf");
    EXPECT_EQ(Domain("com.example.home").getBool("On"), false);
}

TEST_F(PrefsTest, UnusableDomainNamesHoldNothing)
{
    // Empty, a leading dot, a slash, a parent path and a newline; each Domain must refuse to store
    // anything.
    for (const char *name : {"", ".hidden", "a/b", "../escape", "a\nb"}) {
        Domain d(name);
        EXPECT_FALSE(d.valid()) << name;
        d.setString("k", "v");
        EXPECT_FALSE(d.synchronize()) << name;
    }
    struct stat st;
    EXPECT_NE(::stat(config_.c_str(), &st), 0) << "nothing may be created for an unusable name";
}

TEST(PrefsFormat, BadLinesAreSkippedGoodOnesKept)
{
    // Only four lines survive: Good, Int (the trailing CR is tolerated), Bool, and the key with an
    // escaped '='. Its value a\x41\n decodes to "aA\n".
    const std::string text = "# comment\n"
                             "Good=s:value\n"
                             "\n"
                             "NoType=value\n"
                             "BadType=z:1\n"
                             "BadBool=b:yes\n"
                             "BadInt=i:12x\n"
                             "HugeInt=i:99999999999999999999999\n"
                             "BadEscape=s:a\\q\n"
                             "ShortHex=s:\\x4\n"
                             "=s:empty key\n"
                             "Int=i:-5\r\n"
                             "Bool=b:false\n"
                             "Esc\\=aped=s:a\\x41\\n";
    const auto values = halvane::prefs::parse(text);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(std::get<std::string>(values.at("Good")), "value");
    EXPECT_EQ(std::get<long long>(values.at("Int")), -5);
    EXPECT_EQ(std::get<bool>(values.at("Bool")), false);
    EXPECT_EQ(std::get<std::string>(values.at("Esc=aped")), "aA\n");
}

TEST(PrefsFormat, SerializeParseRoundTripsEveryByte)
{
    // The key of all 256 bytes covers NUL, newline and '='. The "#not a comment" key must not be
    // read back as a comment.
    std::map<std::string, Value, std::less<>> values;
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    values[all] = Value(all);
    values["#not a comment"] = Value(std::string("x"));
    values["b"] = Value(true);
    values["i"] = Value(0LL);
    EXPECT_EQ(halvane::prefs::parse(halvane::prefs::serialize(values)), values);
}

}  // namespace

TEST_F(PrefsTest, RegisteredDefaultsAnswerUntilAValueIsStoredAndAreNeverWritten)
{
    {
        Domain d("com.example.app");
        d.setInt("stored", 5);
        ASSERT_TRUE(d.synchronize());
    }
    Domain d("com.example.app");
    // "stored" is on disk, so the default 1 loses to the stored 5. "onlyDefault" comes from the
    // defaults alone.
    d.registerDefaults({{"stored", Value(1LL)}, {"onlyDefault", Value(std::string(".Trash"))}});
    EXPECT_EQ(d.integer("stored"), 5);
    EXPECT_EQ(d.string("onlyDefault"), ".Trash");
    EXPECT_FALSE(d.contains("onlyDefault"));  // contains() speaks of stored values only
    // The representation merges stored and default values: stored plus onlyDefault gives 2.
    EXPECT_EQ(d.dictionaryRepresentation().size(), 2u);
    d.setValues({{"written", Value(std::string("x"))}});
    ASSERT_TRUE(d.synchronize());
    // The file holds what was stored, not the defaults.
    std::ifstream in(d.path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("onlyDefault"), std::string::npos);
    // "stored" and "written" are on disk but "onlyDefault" is not, since defaults are never
    // synchronized.
    EXPECT_NE(text.str().find("written=s:x"), std::string::npos);
    // A fresh object without registration sees only stored values.
    Domain again("com.example.app");
    EXPECT_FALSE(again.object("onlyDefault").has_value());
    EXPECT_EQ(again.string("written"), "x");
}

TEST(PrefsTypedReads, ConvertLikeTheDesktopDefaults)
{
    using halvane::prefs::booleanValue;
    using halvane::prefs::integerValue;
    using halvane::prefs::stringValue;
    struct Case {
        Value value;
        long long integer;
        bool boolean;
        std::string text;
    };
    // As the cases show, a string reads as an integer from its leading number, so "12abc" gives 12
    // and "  -3" gives -3. An overflowing number saturates to the largest long long. "YES" and
    // "true" read as true even though their integer is 0.
    const Case cases[] = {
        {Value(1024LL), 1024, true, "1024"},
        {Value(0LL), 0, false, "0"},
        {Value(-7LL), -7, true, "-7"},
        {Value(true), 1, true, "1"},
        {Value(false), 0, false, "0"},
        {Value(std::string("abc")), 0, false, "abc"},
        {Value(std::string("12abc")), 12, true, "12abc"},
        {Value(std::string("  -3")), -3, true, "  -3"},
        {Value(std::string("0")), 0, false, "0"},
        {Value(std::string("YES")), 0, true, "YES"},
        {Value(std::string("true")), 0, true, "true"},
        {Value(std::string("no")), 0, false, "no"},
        {Value(std::string("")), 0, false, ""},
        {Value(std::string("99999999999999999999")), std::numeric_limits<long long>::max(), true,
         "99999999999999999999"},
    };
    for (const auto &c : cases) {
        // Labels each failure with the case's text form.
        SCOPED_TRACE(stringValue(c.value));
        EXPECT_EQ(integerValue(c.value), c.integer);
        EXPECT_EQ(booleanValue(c.value), c.boolean);
        EXPECT_EQ(stringValue(c.value), c.text);
    }
}

// With no file and no defaults, integer gives 0 and boolean gives false, while string and object
// give no value.
TEST_F(PrefsTest, AbsentKeysReadAsZeroFalseAndNone)
{
    Domain d("com.example.empty");
    EXPECT_EQ(d.integer("missing"), 0);
    EXPECT_FALSE(d.boolean("missing"));
    EXPECT_FALSE(d.string("missing").has_value());
    EXPECT_FALSE(d.object("missing").has_value());
}
