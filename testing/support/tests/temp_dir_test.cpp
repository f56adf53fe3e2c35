/*
 * Checks TempDir through the filesystem. Each instance must make its own folder, with a name that
 * starts with the prefix, under the temp directory or $TMPDIR, with mode 0700. Each folder and
 * everything in it must be gone once the instance is destroyed. Tests that change process-wide
 * state or need a writer running during removal fork a child. The parent judges the result only
 * after waitpid.
 */
#include <halvane/temp_dir.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using halvane::test::TempDir;

namespace {

TEST(TempDir, MakesAPrivateFolderNamedAfterThePrefix)
{
    TempDir dir("support-tempdir");
    ASSERT_TRUE(dir.ok());
    EXPECT_TRUE(fs::is_directory(dir.path()));
    EXPECT_EQ(fs::path(dir.path()).parent_path(), fs::temp_directory_path());
    // rfind with position 0 can only match at the start, so this checks that the folder name
    // begins with the prefix and a dash.
    EXPECT_EQ(fs::path(dir.path()).filename().string().rfind("support-tempdir-", 0), 0u) << dir.path();
    EXPECT_EQ(dir.fsPath(), fs::path(dir.path()));
    EXPECT_EQ(dir / "a", dir.path() + "/a");

    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "other users must not see into the folder";
}

TEST(TempDir, EveryInstanceHasItsOwnFolder)
{
    // c is default-constructed, so the default prefix must also give a folder distinct from the
    // prefixed ones.
    TempDir a("support-tempdir"), b("support-tempdir"), c;
    EXPECT_NE(a.path(), b.path());
    EXPECT_NE(a.path(), c.path());
    EXPECT_TRUE(fs::is_directory(c.path()));
}

TEST(TempDir, RemovesTheFolderWithItsContentButNotLinkTargets)
{
    TempDir outside("support-tempdir-outside");
    std::ofstream(outside / "kept") << "x";

    std::string path;
    {
        TempDir dir("support-tempdir");
        path = dir.path();
        fs::create_directories(dir / "a/b/c");
        std::ofstream(dir / "a/b/c/file") << "content";
        std::ofstream(dir / "top") << "content";
        // The link points into another TempDir's folder; the check on "kept" afterwards shows that
        // removal unlinked the link instead of descending through it.
        fs::create_directory_symlink(outside.path(), dir / "a/link");
        ASSERT_TRUE(fs::exists(dir / "a/link/kept"));
    }
    // symlink_status does not follow links, so even a dangling link left at the path would count
    // as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_TRUE(fs::exists(outside / "kept")) << "a link inside is removed, not followed";
}

TEST(TempDir, WhatAProgramStillWritesWhileTheFolderGoesGoesToo)
{
    // A child keeps making files in the folder for half a second, as a
    // program the test started may while it ends; the folder goes anyway.
    std::string path;
    pid_t pid = -1;
    {
        TempDir dir("support-tempdir");
        path = dir.path();
        // Enough files that the removal takes a while.
        for (int i = 0; i < 2000; ++i)
            std::ofstream(dir / ("early-" + std::to_string(i))) << i;
        pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child only opens and closes files, then calls _exit, which skips the destructor of
        // its copy of dir and any gtest teardown.
        if (pid == 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
                const std::string name = path + "/late-" + std::to_string(i);
                const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (fd >= 0)
                    ::close(fd);
            }
            ::_exit(0);
        }
        // Once the child has made its first file.
        for (int i = 0; i < 5000 && !fs::exists(dir / "late-0"); ++i)
            ::usleep(200);
    }
    int status = 0;
    // The child is reaped before the check, so no late file can appear after the path is tested.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " is left";
}

TEST(TempDir, AFolderThatCannotBeMadeThrowsOrStaysEmpty)
{
    // A prefix naming a folder that does not exist makes mkdtemp fail.
    EXPECT_THROW(TempDir("no-such-folder-for-tempdir/x"), std::runtime_error);

    // With std::nothrow, failure is reported through ok() and an empty path instead of an
    // exception.
    TempDir quiet("no-such-folder-for-tempdir/x", std::nothrow);
    EXPECT_FALSE(quiet.ok());
    EXPECT_TRUE(quiet.path().empty());
}

TEST(TempDir, HonoursTmpdir)
{
    // TMPDIR is process-wide, so it is changed in a child only.
    TempDir base("support-tempdir-base");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TMPDIR", base.path().c_str(), 1);
        bool inside = false;
        {
            // This scope ends before _exit, so dir's destructor runs in the child; the parent's
            // is_empty check on base relies on that.
            TempDir dir("support-tempdir");
            inside = fs::path(dir.path()).parent_path() == fs::path(base.path()) && fs::is_directory(dir.path());
        }
        ::_exit(inside ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS is only meaningful after a normal exit, so WIFEXITED is asserted first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the folder was not made under $TMPDIR";
    EXPECT_TRUE(fs::is_empty(base.path())) << "the child's folder was not removed";
}

}  // namespace
