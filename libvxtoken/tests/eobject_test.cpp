// EObject keeps the last error code and text; its buffer starts at 64 bytes
// and doubles, with one warning per doubling through the log facility.
#include <gtest/gtest.h>
#include <halvane/temp_dir.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "EObject.h"
#include "log.h"
#include "vxtoken/log.h"

namespace {

// Probe widens access to the protected errorCapacity and wraps setErrorv, so the tests can check
// the buffer size and drive the va_list form of setting an error.
class Probe : public vxtoken::EObject {
public:
    using EObject::errorCapacity;

    // The attribute has the compiler check the arguments against the format; in a member function
    // the hidden this counts as argument 1, so the format is 3 and the variadic arguments start at
    // 4.
    void setWithList(int code, const char *format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list args;
        va_start(args, format);
        setErrorv(code, format, args);
        va_end(args);
    }
};

// Filled only inside the forked child, whose copy of the vector the parent never sees; the checks
// on it run in the child as well.
std::vector<std::string> g_warnings;

// Installed as the log function in the child; it keeps warnings only and drops every other level.
int CaptureWarnings(vxtoken::LogLevel level, const char *format, va_list args)
{
    if (level != vxtoken::LOG_LEVEL_WARNING)
        return 0;
    char buffer[4096];
    vsnprintf(buffer, sizeof buffer, format, args);
    g_warnings.push_back(buffer);
    return 0;
}

// The warnings go through process-wide log state and into the log file, so
// each case runs in a child that logs into a folder of its own.
template <class Body> void RunInChild(Body body)
{
    const halvane::test::TempDir folder("vxtoken-eobject");
    const std::string &cache = folder.path();
    // Flushing before fork keeps text still buffered from being written twice, once by each
    // process.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // A child that hangs is ended by SIGALRM after 60 s, which the parent then reports through
        // its WIFEXITED check.
        alarm(60);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        vxtoken_setLogLevel(vxtoken::LOG_LEVEL_WARNING);
        vxtoken_setLogFunction(CaptureWarnings);
        body();
        fflush(stdout);
        // _exit skips the child's exit handlers and gtest's own teardown; the exit status alone
        // carries the child's failures to the parent.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

// The repeating a..z pattern makes any cut or shift in the stored text visible when it is
// compared.
std::string Text(size_t length)
{
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    return text;
}

TEST(EObject, StartsWithoutErrorAndA64ByteBuffer)
{
    Probe object;
    EXPECT_EQ(object.getErrorCode(), 0);
    EXPECT_STREQ(object.getError(), "");
    EXPECT_EQ(object.errorCapacity(), 64);
}

TEST(EObject, StoresCodeAndFormattedText)
{
    Probe object;
    object.setError(406, "Unexpected message %d from %s", 7, "front end");
    EXPECT_EQ(object.getErrorCode(), 406);
    EXPECT_STREQ(object.getError(), "Unexpected message 7 from front end");

    object.setError("Neither status, nor payload received");
    EXPECT_EQ(object.getErrorCode(), -1);
    EXPECT_STREQ(object.getError(), "Neither status, nor payload received");

    object.setWithList(603, "cancelled after %.1f s", 2.5);
    EXPECT_EQ(object.getErrorCode(), 603);
    EXPECT_STREQ(object.getError(), "cancelled after 2.5 s");
}

TEST(EObject, BufferDoublesWithOneWarningPerDoubling)
{
    RunInChild([] {
        // Growth needs room for the terminating NUL: length 64 needs 65 bytes, so 64 doubles once
        // to 128 with one warning, while 1000 doubles 64→128→256→512→1024, which is four warnings.
        const struct {
            size_t length;
            int capacity;
            size_t warnings;
        } cases[] = {
            {0, 64, 0}, {63, 64, 0}, {64, 128, 1}, {127, 128, 1}, {128, 256, 2}, {200, 256, 2}, {1000, 1024, 4},
        };
        for (const auto &c : cases) {
            g_warnings.clear();
            Probe object;
            std::string text = Text(c.length);
            object.setError(5, "%s", text.c_str());
            EXPECT_EQ(object.getErrorCode(), 5);
            EXPECT_EQ(object.getError(), text);
            EXPECT_EQ(object.errorCapacity(), c.capacity) << "length " << c.length;
            EXPECT_EQ(g_warnings.size(), c.warnings) << "length " << c.length;
        }
    });
}

TEST(EObject, WarningCarriesTheTextCutAtTheOldSize)
{
    RunInChild([] {
        Probe object;
        std::string text = Text(200);
        object.setError(5, "%s", text.c_str());
        ASSERT_EQ(g_warnings.size(), 2u);
        // Each warning holds what fitted before that doubling, one byte short of the old size for
        // the NUL: 63 characters, then 127.
        EXPECT_EQ(g_warnings[0], "Setting error: " + text.substr(0, 63));
        EXPECT_EQ(g_warnings[1], "Setting error: " + text.substr(0, 127));
    });
}

TEST(EObject, GrownBufferIsKeptForLaterErrors)
{
    RunInChild([] {
        Probe object;
        object.setError(1, "%s", Text(200).c_str());
        g_warnings.clear();
        // A shorter error does not shrink the buffer, and 255 characters plus the NUL fill 256
        // bytes exactly, so neither call warns.
        object.setError("short");
        EXPECT_STREQ(object.getError(), "short");
        EXPECT_EQ(object.errorCapacity(), 256);
        object.setError(2, "%s", Text(255).c_str());
        EXPECT_EQ(object.errorCapacity(), 256);
        EXPECT_TRUE(g_warnings.empty());
    });
}

TEST(EObject, OwnTextMayBePassedOnInANewError)
{
    RunInChild([] {
        Probe object;
        object.setError(-1, "%s", Text(50).c_str());
        // The argument points into the object's own buffer; the 66 characters of the result still
        // come out whole even though the buffer grows to 128.
        object.setError(503, "Cannot connect: %s", object.getError());
        EXPECT_EQ(object.getError(), "Cannot connect: " + Text(50));
        EXPECT_EQ(object.errorCapacity(), 128);
    });
}

}  // namespace
