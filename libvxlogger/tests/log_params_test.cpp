// Parameters, the mirror stream, and what the shared library exports.
#include "log_test_support.h"

#include <vxlogger.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace vxlogger_test;

// The empty format is a case of its own here.
#pragma GCC diagnostic ignored "-Wformat-zero-length"

namespace {

std::string StreamContent(FILE *stream)
{
    std::fflush(stream);
    std::string content;
    std::rewind(stream);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;)
        content.append(buffer, n);
    return content;
}

// The mirror receives the very bytes of the file: prefix and text, byte and
// wide messages, the start line included.
TEST(LogMirror, ReceivesTheSameBytesAsTheFile)
{
    TempDir dir;
    RunInChild([&] {
        ASSERT_TRUE(setlocale(LC_ALL, "C.UTF-8"));
        UseCacheHome(dir.path());
        FILE *mirror = std::tmpfile();
        ASSERT_NE(nullptr, mirror);
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, mirror);
        EXPECT_EQ(mirror, vxlogger_get_param(VXLOGGER_PARAM_MIRROR));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "byte %s %d", "text", 1));
        EXPECT_EQ(0, vxlogger_logw(VXLOGGER_NOTICE, "comp", L"wide %ls %d \u00e9", L"text", 2));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_VERBOSE, "comp", "filtered"));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", ""));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "after empty"));

        std::string file = ReadFile(UserLogPath(dir.path()));
        EXPECT_EQ(file, StreamContent(mirror));
        std::vector<std::string> lines = ReadLines(UserLogPath(dir.path()));
        ASSERT_EQ(4u, lines.size());
        EXPECT_EQ("wide text 2 \xc3\xa9", ParseLine(lines[2])->text);

        // Mirroring stops; the file goes on.
        std::size_t mirrored = StreamContent(mirror).size();
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, nullptr);
        EXPECT_EQ(nullptr, vxlogger_get_param(VXLOGGER_PARAM_MIRROR));
        EXPECT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "file only"));
        EXPECT_EQ(0, vxlogger_logw(VXLOGGER_NOTICE, "comp", L"file only, wide"));
        EXPECT_EQ(mirrored, StreamContent(mirror).size());
        EXPECT_EQ(6u, ReadLines(UserLogPath(dir.path())).size());
        std::fclose(mirror);
    });
}

// A stream whose writes wait for the test's word, to hold a line in the
// middle of its copy to the mirror.
struct HeldStream {
    std::mutex mutex;
    std::condition_variable cond;
    bool entered = false;
    bool released = false;
    std::string written;

    static ssize_t Write(void *cookie, const char *data, std::size_t size)
    {
        auto *held = static_cast<HeldStream *>(cookie);
        std::unique_lock<std::mutex> lock(held->mutex);
        held->entered = true;
        held->cond.notify_all();
        held->cond.wait(lock, [&] { return held->released; });
        held->written.append(data, size);
        return static_cast<ssize_t>(size);
    }
};

// Whether thread `tid` of this process sleeps in the kernel on a futex, that
// is, waits for a lock.
bool WaitsOnALock(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return in >> number && number == SYS_futex;
}

// A caller that clears the mirror and then closes the stream must not race
// a line still being copied to it: the clearing waits for that line.
TEST(LogMirror, ClearingTheMirrorWaitsForALineBeingCopied)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        // The start line is written before the mirror is set.
        ASSERT_EQ(0, vxlogger_log(VXLOGGER_NOTICE, "comp", "before the mirror"));
        HeldStream held;
        FILE *stream = fopencookie(&held, "w", {nullptr, HeldStream::Write, nullptr, nullptr});
        ASSERT_NE(nullptr, stream);
        ASSERT_EQ(0, std::setvbuf(stream, nullptr, _IONBF, 0));
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, stream);

        std::thread writer([] { vxlogger_log(VXLOGGER_NOTICE, "comp", "held line"); });
        {
            std::unique_lock<std::mutex> lock(held.mutex);
            ASSERT_TRUE(held.cond.wait_for(lock, std::chrono::seconds(60), [&] { return held.entered; }));
        }
        std::atomic<pid_t> clearer_tid{0};
        std::atomic<bool> cleared{false};
        std::thread clearer([&] {
            clearer_tid = gettid();
            vxlogger_set_param(VXLOGGER_PARAM_MIRROR, nullptr);
            cleared = true;
        });
        // Until the clearing either returns or waits.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cleared && !(clearer_tid != 0 && WaitsOnALock(clearer_tid)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(cleared) << "the mirror was cleared while a line was still being copied to it";

        {
            std::lock_guard<std::mutex> lock(held.mutex);
            held.released = true;
            held.cond.notify_all();
        }
        writer.join();
        clearer.join();
        EXPECT_TRUE(cleared);
        EXPECT_EQ(nullptr, vxlogger_get_param(VXLOGGER_PARAM_MIRROR));
        EXPECT_NE(std::string::npos, held.written.find("held line")) << held.written;
        std::fclose(stream);
    });
}

TEST(LogParams, ThresholdPointerAndUnknownIds)
{
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        auto threshold = static_cast<const int *>(vxlogger_get_param(VXLOGGER_PARAM_LEVEL));
        ASSERT_NE(nullptr, threshold);
        EXPECT_EQ(5, *threshold);
        int level = 6;
        vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &level);
        EXPECT_EQ(6, *threshold);
        EXPECT_EQ(threshold, vxlogger_get_param(VXLOGGER_PARAM_LEVEL));

        // Ids without a setter, a missing value and unknown ids change nothing.
        int other = 1;
        vxlogger_set_param(VXLOGGER_PARAM_LEVEL, nullptr);
        vxlogger_set_param(VXLOGGER_PARAM_LOG_PATH, &other);
        vxlogger_set_param(VXLOGGER_PARAM_USER_PATH, &other);
        vxlogger_set_param(VXLOGGER_PARAM_SYSTEM_PATH, &other);
        vxlogger_set_param(-1, &other);
        vxlogger_set_param(99, &other);
        EXPECT_EQ(6, *threshold);
        EXPECT_EQ(nullptr, vxlogger_get_param(VXLOGGER_PARAM_MIRROR));
        EXPECT_EQ(nullptr, vxlogger_get_param(5));
        EXPECT_EQ(nullptr, vxlogger_get_param(-1));

        // Asking for the file in use sets the library up, start line and all.
        EXPECT_FALSE(Exists(UserLogPath(dir.path())));
        auto in_use = static_cast<const char *>(vxlogger_get_param(VXLOGGER_PARAM_LOG_PATH));
        ASSERT_NE(nullptr, in_use);
        EXPECT_EQ(UserLogPath(dir.path()), in_use);
        EXPECT_EQ(1u, ReadLines(in_use).size());
    });
}

// The suite's programs and libraries link the shared library: it must export
// the six functions under their plain names.
TEST(LogExports, SharedLibraryExportsTheSixFunctions)
{
    TempDir dir;
    RunInChild([&] {
        void *library = dlopen(VXLOGGER_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, library) << dlerror();
        for (const char *name : {"vxlogger_log", "vxlogger_vlog", "vxlogger_logw", "vxlogger_vlogw",
                                 "vxlogger_set_param", "vxlogger_get_param"})
            EXPECT_NE(nullptr, dlsym(library, name)) << name;
        // Internals stay hidden.
        EXPECT_EQ(nullptr, dlsym(library, "_ZN8vxlogger23determine_log_file_nameEPci"));

        // The loaded copy works on its own state.
        UseCacheHome(dir.path());
        auto log = reinterpret_cast<int (*)(int, const char *, const char *, ...)>(dlsym(library, "vxlogger_log"));
        ASSERT_NE(nullptr, log);
        EXPECT_EQ(0, log(VXLOGGER_NOTICE, "shared", "through the shared library"));
        std::vector<std::string> lines = ReadLines(UserLogPath(dir.path()));
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ("through the shared library", ParseLine(lines[1])->text);
    });
}

}  // namespace
