// The per-user settings file and the TLS switch stored in it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileStorage.h"
#include "UserConfig.h"
#include "vxtoken/settings.h"

namespace {

namespace fs = std::filesystem;
using vxtoken::FileStorage;
using vxtoken::UserConfig;

// Tests the per-user settings file at HOME/.vxtokenrc through three layers: the C functions
// vxtoken_getSsl and vxtoken_setSsl, UserConfig over a FileStorage, and FileStorage on its own.
// The Settings fixture points HOME at a fresh temporary folder for each case, restores it
// afterwards, and writes, reads and lists the file as raw bytes so tests compare exact content.
// FreeDeleter and Value take over the heap strings that getVar returns and turn them into optional
// strings. Cases cover parsing and quoting, key order, the 511-character read pieces, replacement
// by a new private file, permission failures, symbolic links and concurrent writers.
struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// Frees owned on return. A null pointer becomes nullopt, so a test can tell an absent value from
// any string.
std::optional<std::string> Value(char *owned)
{
    Text text(owned);
    if (!text)
        return std::nullopt;
    return std::string(text.get());
}

// Each case gets its own home folder; HOME is restored afterwards because the
// whole test binary shares one environment.
class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in pattern's own buffer, so pattern then names the created
        // folder. The ASSERT stops the case if creation fails.
        std::string pattern = (fs::temp_directory_path() / "vxtoken-home-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        path_ = home_ + "/.vxtokenrc";
        // HOME is remembered only when set, so TearDown can either restore it or unset it.
        const char *old = getenv("HOME");
        if (old != nullptr)
            oldHome_ = old;
        setenv("HOME", home_.c_str(), 1);
    }

    void TearDown() override
    {
        if (oldHome_)
            setenv("HOME", oldHome_->c_str(), 1);
        else
            unsetenv("HOME");
        // Undoes the 0555 or 0777 modes some cases give the folder before removing it. The
        // error_code overload keeps a failed removal from throwing.
        chmod(home_.c_str(), 0700);
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    void Write(const std::string &content)
    {
        // Truncates and writes binary, so the file holds exactly content, including any \r or
        // missing final newline.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << content;
    }

    std::string Read()
    {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    // Lists the names in the home folder, used to show that no temporary file was left next to the
    // settings file.
    std::vector<std::string> Entries()
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(home_))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // FileStorage::setVar under an ordinary user's permissions: root would
    // write anywhere, so as root the call runs in a child that drops them.
    int SetAsUnprivilegedUser(const char *name, const char *value)
    {
        auto attempt = [this, name, value] {
            FileStorage storage(path_);
            return storage.setVar(name, value);
        };
        // As a non-root user the permission checks already apply, so no child is needed.
        if (geteuid() != 0)
            return attempt();
        // Flushed before fork so buffered output is not written twice, once by each process.
        fflush(stdout);
        pid_t pid = fork();
        if (pid == -1) {
            ADD_FAILURE() << "fork failed";
            return 99;
        }
        if (pid == 0) {
            // Drops the group before the user, since after setuid the process could no longer
            // change its group. Exit code 99 marks a drop that failed, kept apart from the
            // attempt's own 0 or 1.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(99);
            // _exit skips the destructors and atexit handlers inherited from the test process.
            _exit(attempt() == 0 ? 0 : 1);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 99) {
            ADD_FAILURE() << "the unprivileged attempt did not run";
            return 99;
        }
        // Maps the child's exit to setVar's convention: 0 on success, -1 on failure.
        return WEXITSTATUS(status) == 0 ? 0 : -1;
    }

    std::string home_;
    std::string path_;
    // nullopt means HOME was not set when the case began.
    std::optional<std::string> oldHome_;
};

// setSsl writes "yes" for any non-zero argument, 5 included.
TEST_F(Settings, WithoutAFileTlsIsOnAndTurningItOffWritesOneLine)
{
    EXPECT_TRUE(vxtoken_getSsl());
    EXPECT_FALSE(fs::exists(path_)) << "reading creates no file";

    vxtoken_setSsl(0);
    EXPECT_EQ(Read(), "useSsl=no\n");
    EXPECT_FALSE(vxtoken_getSsl());

    vxtoken_setSsl(5);
    EXPECT_EQ(Read(), "useSsl=yes\n");
    EXPECT_TRUE(vxtoken_getSsl());
}

// The table shows that a value is trimmed of blanks and tabs and one pair of double quotes, but a
// \r stays part of it, so "no\r" leaves TLS on. A line without '=', or one starting with '#', is
// ignored. A last line without a newline still counts, and of two useSsl lines the later one
// decides. The one config is reused across rewrites, so each read must see the current file.
TEST_F(Settings, OnlyAnExplicitNoTurnsTlsOff)
{
    const struct {
        const char *content;
        bool ssl;  // vxtoken_getSsl: off only for exactly "no"
        bool yes;  // getBoolVar("useSsl", false): on only for exactly "yes"
    } cases[] = {
        {"useSsl=yes\n", true, true},
        {"  useSsl \t=  \"yes\"  \n", true, true},
        {"useSsl=Yes\n", true, false},
        {"useSsl=true\n", true, false},
        {"useSsl=yes\r\n", true, false},
        {"useSsl=No\n", true, false},
        {"useSsl=no\r\n", true, false},
        {"useSsl=off\n", true, false},
        {"useSsl=no\n", false, false},
        {"useSsl= no \n", false, false},
        {"useSsl=\tno\t\n", false, false},
        {"useSsl=\"no\"\n", false, false},
        {"useSsl=no", false, false},
        {"useSsl=\n", true, false},
        {"useSsl\n", true, false},
        {"# useSsl=no\n", true, false},
        {"useSsl=no\nuseSsl=yes\n", true, true},
        {"useSsl=yes\nuseSsl=no\n", false, false},
    };
    UserConfig config(std::make_unique<FileStorage>(path_));
    for (const auto &c : cases) {
        Write(c.content);
        EXPECT_EQ(vxtoken_getSsl(), c.ssl) << c.content;
        EXPECT_EQ(config.getUseSsl(), c.ssl) << c.content;
        EXPECT_EQ(config.getBoolVar("useSsl", false), c.yes) << c.content;
    }
}

TEST_F(Settings, UnreadableFileKeepsTlsOn)
{
    // A folder in place of the file makes it unreadable, and TLS stays on.
    ASSERT_TRUE(fs::create_directory(path_));
    EXPECT_TRUE(vxtoken_getSsl());
}

TEST_F(Settings, BoolDefaultsApplyToAbsentOrEmptyValues)
{
    // An empty value counts as absent, so the default applies. setBoolVar writes "yes" or "no".
    Write("flag=\nother=yes\n");
    UserConfig config(std::make_unique<FileStorage>(path_));
    EXPECT_TRUE(config.getBoolVar("flag", true));
    EXPECT_FALSE(config.getBoolVar("flag", false));
    EXPECT_TRUE(config.getBoolVar("missing", true));
    EXPECT_FALSE(config.getBoolVar("missing", false));
    EXPECT_TRUE(config.getBoolVar("other", false));

    config.setBoolVar("flag", false);
    config.setBoolVar("other", true);
    EXPECT_EQ(Read(), "flag=no\nother=yes\n");
}

// Value frees what getVar returns, so a default must come back as a heap copy. A null default
// gives null.
TEST_F(Settings, GetVarFallsBackToACopyOfTheDefault)
{
    Write("defaultToken=IP:10.0.0.7:26003\n");
    UserConfig config(std::make_unique<FileStorage>(path_));
    EXPECT_EQ(Value(config.getVar("defaultToken", "PCSC:other")), "IP:10.0.0.7:26003");
    EXPECT_EQ(Value(config.getVar("missing", "fallback")), "fallback");
    EXPECT_EQ(Value(config.getVar("missing", nullptr)), std::nullopt);
}

// Values with a space or a tab are written quoted, and quotes also keep leading and trailing
// blanks, as " padded " reads back whole.
TEST_F(Settings, ValuesWithBlanksAreQuotedOnWriteAndUnquotedOnRead)
{
    FileStorage storage(path_);
    ASSERT_EQ(storage.setVar("defaultToken", "PCSC:Virtual PCD 00 00"), 0);
    EXPECT_EQ(Read(), "defaultToken=\"PCSC:Virtual PCD 00 00\"\n");
    EXPECT_EQ(Value(storage.getVar("defaultToken")), "PCSC:Virtual PCD 00 00");

    ASSERT_EQ(storage.setVar("defaultToken", "PCSC:tab\there"), 0);
    EXPECT_EQ(Read(), "defaultToken=\"PCSC:tab\there\"\n");
    EXPECT_EQ(Value(storage.getVar("defaultToken")), "PCSC:tab\there");

    ASSERT_EQ(storage.setVar("defaultToken", " padded "), 0);
    EXPECT_EQ(Value(storage.getVar("defaultToken")), " padded ");
}

// Keys are written sorted by byte value: "B" (0x42) comes before "a", "b", "defaultToken" and
// "useSsl".
TEST_F(Settings, SettingOneKeyKeepsTheOthersInByteOrder)
{
    Write("defaultToken=\"PCSC:Reader 1\"\n");
    vxtoken_setSsl(0);
    EXPECT_EQ(Read(), "defaultToken=\"PCSC:Reader 1\"\nuseSsl=no\n");

    FileStorage storage(path_);
    ASSERT_EQ(storage.setVar("b", "2"), 0);
    ASSERT_EQ(storage.setVar("B", "1"), 0);
    ASSERT_EQ(storage.setVar("a", "3"), 0);
    EXPECT_EQ(Read(), "B=1\na=3\nb=2\ndefaultToken=\"PCSC:Reader 1\"\nuseSsl=no\n");
}

// The comment line, the line with an empty key and the line with an empty value are dropped at the
// next write, and the later defaultToken replaces the earlier one.
TEST_F(Settings, LaterDuplicateWinsAndIgnoredLinesDisappearAtTheNextWrite)
{
    Write("# my settings\n"
          "defaultToken=PCSC:first\n"
          "=orphan\n"
          "empty=\n"
          "defaultToken=PCSC:second\n");
    FileStorage storage(path_);
    EXPECT_EQ(Value(storage.getVar("defaultToken")), "PCSC:second");
    EXPECT_EQ(Value(storage.getVar("empty")), std::nullopt);
    ASSERT_EQ(storage.setVar("useSsl", "yes"), 0);
    EXPECT_EQ(Read(), "defaultToken=PCSC:second\nuseSsl=yes\n");
}

TEST_F(Settings, LongLinesAreReadInPiecesOf511Characters)
{
    // The first piece is "k=" plus 509 a's. The remaining 91 a's and newline have no '=' and are
    // ignored. The 511 x's fill exactly one piece, so "tail=v" starts the next.
    Write("k=" + std::string(600, 'a') + "\n" + std::string(511, 'x') + "tail=v\n");
    FileStorage storage(path_);
    EXPECT_EQ(Value(storage.getVar("k")), std::string(509, 'a'));
    EXPECT_EQ(Value(storage.getVar("tail")), "v");
}

TEST_F(Settings, ValuesThatWouldNotReadBackAsOneLineAreRefused)
{
    Write("useSsl=yes\n");
    FileStorage storage(path_);
    // Refused: a value with a newline, a value too long for one piece, a key containing '=', and
    // an empty key. The file stays as it was.
    EXPECT_EQ(storage.setVar("defaultToken", "IP:host\nuseSsl=no"), -1);
    EXPECT_EQ(storage.setVar("defaultToken", std::string(600, 'r').c_str()), -1);
    EXPECT_EQ(storage.setVar("bad=key", "v"), -1);
    EXPECT_EQ(storage.setVar("", "v"), -1);
    EXPECT_EQ(Read(), "useSsl=yes\n");
    EXPECT_TRUE(vxtoken_getSsl());

    // The longest value that still fits one piece is accepted and reads back.
    std::string longest(511 - strlen("defaultToken=") - 1, 'r');
    ASSERT_EQ(storage.setVar("defaultToken", longest.c_str()), 0);
    EXPECT_EQ(Value(storage.getVar("defaultToken")), longest);
}

TEST_F(Settings, ChangesByAnotherWriterAreSeenAtTheNextRead)
{
    // Each getVar rereads the file, so changes made by Write are seen, and a removed file gives
    // nullopt.
    FileStorage storage(path_);
    Write("defaultToken=PCSC:one\n");
    EXPECT_EQ(Value(storage.getVar("defaultToken")), "PCSC:one");
    Write("defaultToken=PCSC:two\n");
    EXPECT_EQ(Value(storage.getVar("defaultToken")), "PCSC:two");
    fs::remove(path_);
    EXPECT_EQ(Value(storage.getVar("defaultToken")), std::nullopt);
}

// A new inode and mode 0600, where the old file had 0644, show the old file was replaced by a new
// one rather than rewritten.
TEST_F(Settings, WriteReplacesTheFileAtomicallyWithAPrivateFile)
{
    Write("defaultToken=PCSC:old\n");
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);

    vxtoken_setSsl(0);

    struct stat after;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "the old file is replaced, not rewritten in place";
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(Entries(), std::vector<std::string>{".vxtokenrc"}) << "no temporary file is left";
    EXPECT_EQ(Read(), "defaultToken=PCSC:old\nuseSsl=no\n");
}

TEST_F(Settings, UnwritableFolderLeavesTheOldFileAsItWas)
{
    Write("useSsl=yes\n");
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    // A folder with mode 0555 lets the unprivileged writer create no file beside the settings, so
    // the write fails and the old file stays.
    ASSERT_EQ(chmod(home_.c_str(), 0555), 0);

    EXPECT_EQ(SetAsUnprivilegedUser("useSsl", "no"), -1);
    EXPECT_EQ(Read(), "useSsl=yes\n");
    EXPECT_EQ(Entries(), std::vector<std::string>{".vxtokenrc"});
}

TEST_F(Settings, UnreadableFileIsNotReplaced)
{
    Write("defaultToken=PCSC:kept\nuseSsl=yes\n");
    // Mode 0 makes the file unreadable while the folder stays writable. The write must fail rather
    // than replace the file with one that lacks the unread keys.
    ASSERT_EQ(chmod(path_.c_str(), 0), 0);
    ASSERT_EQ(chmod(home_.c_str(), 0777), 0);

    EXPECT_EQ(SetAsUnprivilegedUser("useSsl", "no"), -1);
    EXPECT_EQ(Read(), "defaultToken=PCSC:kept\nuseSsl=yes\n");
    EXPECT_EQ(Entries(), std::vector<std::string>{".vxtokenrc"});
}

TEST_F(Settings, LinkedSettingsFileStaysALink)
{
    fs::create_directory(home_ + "/dotfiles");
    std::string real = home_ + "/dotfiles/vxtokenrc";
    std::ofstream(real) << "defaultToken=PCSC:kept\n";
    // The settings path is a symbolic link. The write goes to its target, and the link remains.
    fs::create_symlink(real, path_);

    vxtoken_setSsl(0);

    EXPECT_TRUE(fs::is_symlink(path_));
    std::ifstream in(real);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "defaultToken=PCSC:kept\nuseSsl=no\n");
}

TEST_F(Settings, FileLivesInTheHomeFolder)
{
    // The path is HOME followed by "/.vxtokenrc", so with HOME unset only "/.vxtokenrc" is left.
    EXPECT_EQ(FileStorage::defaultPath(), home_ + "/.vxtokenrc");
    unsetenv("HOME");
    EXPECT_EQ(FileStorage::defaultPath(), "/.vxtokenrc");
}

TEST_F(Settings, ThreadsSettingDifferentKeysLoseNothing)
{
    FileStorage storage(path_);
    // Each thread writes its key 50 times. The file must end with both keys at 49, so no write
    // dropped the other thread's key.
    auto writer = [&storage](const char *key) {
        for (int i = 0; i < 50; ++i)
            storage.setVar(key, std::to_string(i).c_str());
    };
    std::thread first(writer, "alpha");
    std::thread second(writer, "beta");
    first.join();
    second.join();
    EXPECT_EQ(Read(), "alpha=49\nbeta=49\n");
}

}  // namespace
