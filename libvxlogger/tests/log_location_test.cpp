// Where the log file goes, how its directory and the file are made, and what
// happens when that fails or the path holds something that is not a file.
#include "log_test_support.h"

#include <vxlogger.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace vxlogger_test;

namespace {

const char *Param(int id) { return static_cast<const char *>(vxlogger_get_param(id)); }

// A group-writable mask, as Debian gives users: nothing the library makes may
// come out group-writable or readable by others.
constexpr mode_t kUmask = 002;

struct LocationCase {
    const char *name;
    bool jail;                                       // runs chrooted into the temporary directory
    std::function<void(const std::string &)> setup;  // prepares the directory (host view) and the environment
    const char *expected;                            // the log file, relative to the temporary directory
    mode_t directory_mode;
    const char *user_file;  // what get_param(3) names, relative; nullptr for none
    mode_t library_mode;    // of Library and Library/Logs under the home; 0: must not exist
};

void PrintTo(const LocationCase &c, std::ostream *out) { *out << c.name; }

void Unset()
{
    unsetenv("XDG_CACHE_HOME");
    unsetenv("HOME");
}

const LocationCase kLocationCases[] = {
    {"CacheHomeWinsOverHome", false,
     [](const std::string &root) {
         // Each setup runs in the child before any chroot, so the paths it makes are built from
         // the host view of the temporary directory. The expected paths are then joined to that
         // root, or to nothing once jailed.
         Unset();
         mkdir((root + "/cache").c_str(), 0755);
         // With XDG_CACHE_HOME set and non-empty, the log goes under it even though HOME is set
         // too. No Library directory may appear under the home, which is what library_mode 0
         // requires.
         setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
         setenv("HOME", root.c_str(), 1);
     },
     "/cache/vexlor/vexlor.log", 0700, "/cache/vexlor/vexlor.log", 0},
    {"EmptyCacheHomeMeansTheRoot", true,
     [](const std::string &root) {
         Unset();
         // An empty value is taken as the root itself, so "" joined with /vexlor gives
         // /vexlor/vexlor.log. The chroot keeps that inside the temporary directory.
         setenv("XDG_CACHE_HOME", "", 1);
         setenv("HOME", root.c_str(), 1);
     },
     "/vexlor/vexlor.log", 0700, "/vexlor/vexlor.log", 0},
    {"HomeWithoutLibraryLogs", false,
     [](const std::string &root) {
         Unset();
         // With only HOME set, the log goes under Library/Logs in the home, and Library and
         // Library/Logs must come out 0700 despite the 002 mask.
         setenv("HOME", root.c_str(), 1);
     },
     "/Library/Logs/vexlor/vexlor.log", 0700, "/Library/Logs/vexlor/vexlor.log", 0700},
    {"HomeWithLibraryLogs", false,
     [](const std::string &root) {
         Unset();
         // Library and Library/Logs already exist with 0755. The case's library_mode 0755 requires
         // those modes to stay, while the vexlor directory beneath them is still expected at 0700.
         mkdir((root + "/Library").c_str(), 0755);
         mkdir((root + "/Library/Logs").c_str(), 0755);
         setenv("HOME", root.c_str(), 1);
     },
     "/Library/Logs/vexlor/vexlor.log", 0700, "/Library/Logs/vexlor/vexlor.log", 0755},
    {"NeitherVariable", true,
     [](const std::string &root) {
         Unset();
         // With neither variable set, the system file vexlor-s.log under /var/log is used and its
         // directory gets 0750. /var/log is made inside the jail, so the machine's own /var/log is
         // never touched.
         mkdir((root + "/var").c_str(), 0755);
         mkdir((root + "/var/log").c_str(), 0755);
     },
     "/var/log/vexlor/vexlor-s.log", 0750, nullptr, 0},
    {"EmptyHome", true,
     [](const std::string &root) {
         Unset();
         // An empty HOME leads to the same system file as an unset one.
         setenv("HOME", "", 1);
         mkdir((root + "/var").c_str(), 0755);
         mkdir((root + "/var/log").c_str(), 0755);
     },
     "/var/log/vexlor/vexlor-s.log", 0750, nullptr, 0},
};

class LogLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LogLocation, LogsWhereTheEnvironmentSays)
{
    const LocationCase &c = GetParam();
    // Only the jailed rows need root for chroot; a run without root skips just those.
    if (c.jail && geteuid() != 0)
        GTEST_SKIP() << "needs root for chroot";
    TempDir dir;
    // Environment, mask and root changes happen in a child process, so the library's per-process
    // state and the chroot start afresh for each case and never reach the parent.
    RunInChild([&] {
        c.setup(dir.path());
        std::string root = dir.path();
        if (c.jail) {
            // After this the temporary directory is "/", so the child sees only what setup made
            // there, and no /proc.
            ASSERT_EQ(0, chroot(root.c_str())) << std::strerror(errno);
            ASSERT_EQ(0, chdir("/"));
            // With root empty, root + c.expected yields the path as seen in the jail, e.g. "" +
            // "/var/log/vexlor/vexlor-s.log".
            root.clear();  // paths below are seen from inside now
        }
        // The mask is set after setup, so setup's directories keep 0755, and before any library
        // call, so every mode checked below was made under 002.
        umask(kUmask);

        // The per-user file is found (and made) without setting the library up.
        const char *user = Param(3);
        if (c.user_file) {
            ASSERT_NE(nullptr, user);
            EXPECT_EQ(root + c.user_file, user);
            EXPECT_TRUE(Exists(root + c.user_file));
        } else {
            EXPECT_EQ(nullptr, user);
        }

        // After this call, Param(2) must report the file the start line and "hello" were written
        // to.
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "hello"));
        std::string log = root + c.expected;
        const char *in_use = Param(2);
        ASSERT_NE(nullptr, in_use);
        EXPECT_EQ(log, in_use);

        // The last line is the message. The lines before it are start lines, so their count shows
        // exactly what setup wrote.
        std::vector<std::string> lines = ReadLines(log);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("hello", ParseLine(lines.back())->text);
        if (c.jail) {
            // No /proc inside: the executable cannot be named.
            ASSERT_EQ(3u, lines.size());
            EXPECT_EQ('W', ParseLine(lines[0])->letter);
            EXPECT_EQ("Cannot determine executable name", ParseLine(lines[0])->text);
            EXPECT_EQ('N', ParseLine(lines[1])->letter);
            EXPECT_EQ("VXLogger initialized", ParseLine(lines[1])->text);
        } else {
            ASSERT_EQ(2u, lines.size());
            // Outside the jail there is a single start line, and it names the executable by an
            // absolute path, hence the "VXLogger initialized: /" prefix at position 0.
            EXPECT_EQ(0u, ParseLine(lines[0])->text.rfind("VXLogger initialized: /", 0));
        }

        // The directory is the log path up to its last slash, e.g. /var/log/vexlor for the system
        // file.
        std::string directory = log.substr(0, log.rfind('/'));
        EXPECT_EQ(c.directory_mode, ModeOf(directory));
        // The file must be 0600 although the 002 mask would allow 0664.
        EXPECT_EQ(0600u, ModeOf(log));
        // umask returns the previous mask, so setting 002 again both reads and restores it. A
        // library that changed the mask and left it changed would fail this check.
        EXPECT_EQ(kUmask, umask(kUmask)) << "the process's mask must stay as it was";

        // The system file is always /var/log/vexlor/vexlor-s.log (only
        // looked at inside the jail: outside it is the machine's own).
        if (c.jail) {
            const char *system = Param(4);
            // Whether a system path is offered depends on /var/log existing in the jail.
            // EmptyCacheHomeMeansTheRoot makes none, so null is expected there.
            if (Exists("/var/log")) {
                ASSERT_NE(nullptr, system);
                EXPECT_EQ(std::string("/var/log/vexlor/vexlor-s.log"), system);
                EXPECT_EQ(0750u, ModeOf("/var/log/vexlor"));
            } else {
                EXPECT_EQ(nullptr, system);
            }
        }
    });
    // What the library makes under the home is private to the user; what
    // was there keeps its mode; nothing is made there unless the home is used.
    if (c.library_mode) {
        EXPECT_EQ(c.library_mode, ModeOf(dir / "Library"));
        EXPECT_EQ(c.library_mode, ModeOf(dir / "Library/Logs"));
    } else {
        EXPECT_FALSE(Exists(dir / "Library"));
    }
}

INSTANTIATE_TEST_SUITE_P(Environment, LogLocation, ::testing::ValuesIn(kLocationCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The file chosen at the first log call is kept: after the cache home moves, "two" still lands in
// the first file, giving a start line plus two messages (3 lines). Param(3) follows the new
// environment and creates an empty file under `second`.
TEST(LogLocationLater, FileInUseStaysWhenTheEnvironmentChanges)
{
    TempDir first, second;
    RunInChild([&] {
        UseCacheHome(first.path());
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "one"));
        UseCacheHome(second.path());
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "two"));
        EXPECT_EQ(UserLogPath(first.path()), Param(2));
        // The per-user path is worked out afresh on every call.
        ASSERT_NE(nullptr, Param(3));
        EXPECT_EQ(UserLogPath(second.path()), Param(3));
        EXPECT_EQ(3u, ReadLines(UserLogPath(first.path())).size());
        EXPECT_EQ("", ReadFile(UserLogPath(second.path())));
    });
}

// A way to make opening the log fail, paired with the errno the first log call must return.
struct FailureCase {
    const char *name;
    // Prepares the temporary directory and returns the XDG_CACHE_HOME to use.
    std::function<std::string(const std::string &)> setup;
    int error;
};

void PrintTo(const FailureCase &c, std::ostream *out) { *out << c.name; }

// Makes the vexlor directory so that the obstacle placed at vexlor/vexlor.log is what opening
// meets, rather than a missing directory. Returns root unchanged for use as the cache home.
std::string MakeLogDirectory(const std::string &root)
{
    mkdir((root + "/vexlor").c_str(), 0700);
    return root;
}

const FailureCase kFailureCases[] = {
    {"ParentIsAFile",
     [](const std::string &root) {
         // A regular file in the path makes creating the directory under it fail with ENOTDIR.
         WriteFile(root + "/file", "x");
         return root + "/file/cache";
     },
     ENOTDIR},
    {"ParentMissing", [](const std::string &root) { return root + "/missing/cache"; }, ENOENT},
    {"LogPathIsASymlink",
     [](const std::string &root) {
         WriteFile(root + "/target", "");
         // A symlink at the log path must be refused with ELOOP, not followed; the parent later
         // checks that the target stayed empty.
         symlink((root + "/target").c_str(), (MakeLogDirectory(root) + "/vexlor/vexlor.log").c_str());
         return root;
     },
     ELOOP},
    {"LogPathIsADirectory",
     [](const std::string &root) {
         mkdir((MakeLogDirectory(root) + "/vexlor/vexlor.log").c_str(), 0700);
         return root;
     },
     EISDIR},
    {"LogPathIsAFifo",
     [](const std::string &root) {
         // ENXIO is what POSIX gives a non-blocking write-only open of a FIFO that has no reader.
         mkfifo((MakeLogDirectory(root) + "/vexlor/vexlor.log").c_str(), 0600);
         return root;
     },
     ENXIO},
    {"PathTooLong", [](const std::string &root) { return root + "/" + std::string(1010, 'a'); }, ENAMETOOLONG},
};

class LogLocationFailure : public ::testing::TestWithParam<FailureCase> {};

// The first call reports the error; the library stays set up without a file
// and drops every later message, also from the mirror.
TEST_P(LogLocationFailure, FirstCallReportsErrnoAndLaterMessagesAreDropped)
{
    const FailureCase &c = GetParam();
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(c.setup(dir.path()));
        FILE *mirror = std::tmpfile();
        ASSERT_NE(nullptr, mirror);
        // The mirror is set before the first call, so an ftell of 0 at the end shows that nothing,
        // the start line included, reached it.
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, mirror);
        // Only the first call returns the errno. Later byte and wide calls return 0 while writing
        // nowhere, and Param(2) stays null.
        EXPECT_EQ(c.error, vxlogger_log(VXLOGGER_NOTICE, "comp", "first"));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "second"));
        EXPECT_EQ(0, vxlogger_logw(VXLOGGER_NOTICE, "comp", L"third"));
        EXPECT_EQ(nullptr, Param(2));
        std::fflush(mirror);
        EXPECT_EQ(0, std::ftell(mirror));
        std::fclose(mirror);
    });
    // Host-side checks: nothing was written through the symlink, and the cache home's missing
    // parent was not created.
    EXPECT_EQ("", ReadFile(dir / "target"));
    EXPECT_FALSE(Exists(dir / "missing"));
}

INSTANTIATE_TEST_SUITE_P(Causes, LogLocationFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Param(3) is null when the per-user file cannot be made: when the cache home's parent is missing,
// or when neither variable is set. It gives a path again as soon as a usable cache home is set.
TEST(LogLocationLater, UserFileIsNullWhenItCannotBeMade)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path() + "/missing/cache");
        EXPECT_EQ(nullptr, Param(3));
        unsetenv("XDG_CACHE_HOME");
        unsetenv("HOME");
        EXPECT_EQ(nullptr, Param(3));
        UseCacheHome(dir.path());
        ASSERT_NE(nullptr, Param(3));
        EXPECT_EQ(UserLogPath(dir.path()), Param(3));
    });
}

TEST(LogFileWhileRunning, MissingFileIsRecreatedPrivate)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        // With a zero mask, a recreated file's 0600 cannot come from the mask.
        umask(0);
        std::string log = UserLogPath(dir.path());
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "one"));
        // The file is deleted between calls. The next call must make a new file instead of writing
        // into the unlinked one, so the file holds only "two" and no second start line.
        ASSERT_EQ(0, unlink(log.c_str()));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "two"));
        EXPECT_EQ(0600u, ModeOf(log));
        std::vector<std::string> lines = ReadLines(log);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("two", ParseLine(lines[0])->text);
        // umask(0) returns the mask in force, so 0 shows the library left it unchanged.
        EXPECT_EQ(0u, umask(0));
    });
}

TEST(LogFileWhileRunning, ExistingFileKeepsItsMode)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        std::string log = UserLogPath(dir.path());
        // A directory and file that already exist keep their 0755 and 0644; only what the library
        // creates is expected private.
        ASSERT_EQ(0, mkdir((dir / "vexlor").c_str(), 0755));
        WriteFile(log, "earlier line\n");
        ASSERT_EQ(0, chmod(log.c_str(), 0644));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "appended"));
        EXPECT_EQ(0644u, ModeOf(log));
        EXPECT_EQ(0755u, ModeOf(dir / "vexlor"));
        std::vector<std::string> lines = ReadLines(log);
        // Three lines: the earlier line, the start line, then "appended".
        ASSERT_EQ(3u, lines.size());
        EXPECT_EQ("earlier line", lines[0]);
        EXPECT_EQ("appended", ParseLine(lines[2])->text);
    });
}

TEST(LogFileWhileRunning, SymlinkPlantedLaterIsNotFollowed)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        std::string log = UserLogPath(dir.path());
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "one"));
        WriteFile(dir / "target", "");
        ASSERT_EQ(0, unlink(log.c_str()));
        // The log path becomes a symlink after the first call. The next call must still return 0
        // yet write nothing through the link.
        ASSERT_EQ(0, symlink((dir / "target").c_str(), log.c_str()));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "must not reach the target"));
        EXPECT_EQ("", ReadFile(dir / "target"));
    });
}

TEST(LogFileWhileRunning, FifoPlantedLaterIsNotWritten)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        std::string log = UserLogPath(dir.path());
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "one"));
        ASSERT_EQ(0, unlink(log.c_str()));
        ASSERT_EQ(0, mkfifo(log.c_str(), 0600));
        // The test's own read end is opened non-blocking so the test does not wait. With a reader
        // present, a write-only open of the FIFO would not fail with ENXIO, so this checks that
        // nothing is written into it anyway.
        int reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "must not reach the fifo"));
        char buffer[64];
        EXPECT_EQ(0, read(reader, buffer, sizeof buffer));  // no writer ever had it open
        close(reader);
    });
}

}  // namespace
