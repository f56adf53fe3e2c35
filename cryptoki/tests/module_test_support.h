// Helpers for the module's tests: the built module loaded with dlopen as a
// host loads it, a forked child for process-wide state, outside hosts run
// with an argument vector.
#ifndef CRYPTOKI_TESTS_MODULE_TEST_SUPPORT_H
#define CRYPTOKI_TESTS_MODULE_TEST_SUPPORT_H

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <halvane/blocked_thread.h>
#include <halvane/program.h>
#include <p11-kit/pkcs11.h>
#include <vexlor-cryptoki.h>

namespace cktest {

using namespace std::chrono_literals;

// The module as a host sees it: its function list and its named exports.
class LoadedModule {
public:
    LoadedModule()
    {
        handle_ = ::dlopen(CRYPTOKI_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            return;
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList"));
        if (getList && getList(&list_) != CKR_OK)
            list_ = nullptr;
    }
    ~LoadedModule()
    {
        if (handle_)
            ::dlclose(handle_);
    }
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    bool ok() const { return list_ != nullptr; }
    CK_FUNCTION_LIST *operator->() const { return list_; }
    CK_FUNCTION_LIST *list() const { return list_; }
    template <class F> F symbol(const char *name) const { return reinterpret_cast<F>(::dlsym(handle_, name)); }

    // True when thread sleeps on a lock or condition of the module's own
    // process-wide state (its writable segments): e.g. a host thread waiting
    // inside C_WaitForSlotEvent. The module lock a host installs, and the
    // threads' lock of the module's own, are made on the heap and do not
    // count.
    bool sleepsInModule(pid_t thread) const
    {
        for (const auto &[start, size] : writableSegments()) {
            if (halvane::test::blockedOn(thread, start, size))
                return true;
        }
        return false;
    }

private:
    std::vector<std::pair<const void *, size_t>> writableSegments() const
    {
        struct Search {
            uintptr_t base;
            std::vector<std::pair<const void *, size_t>> found;
        } search{0, {}};
        link_map *map = nullptr;
        if (!handle_ || ::dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || !map)
            return {};
        search.base = map->l_addr;
        ::dl_iterate_phdr(
            [](dl_phdr_info *info, size_t, void *data) {
                auto *search = static_cast<Search *>(data);
                if (info->dlpi_addr != search->base)
                    return 0;
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
                    if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W))
                        search->found.emplace_back(reinterpret_cast<const void *>(info->dlpi_addr + segment.p_vaddr),
                                                   segment.p_memsz);
                }
                return 1;
            },
            &search);
        return search.found;
    }

    void *handle_ = nullptr;
    CK_FUNCTION_LIST *list_ = nullptr;
};

// Runs body in a forked child (environment and the module's process-wide
// state stay the child's); the child's failures fail the test.
inline void inChild(const std::function<void()> &body)
{
    fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child part of the test failed (see above)";
}

inline bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A GnuTLS host under the preloaded sanitizer runtime: p11-kit's constructor
// (newlocale, holding the C library's locale lock) would otherwise run before
// the runtime's own and start it from its first malloc; the runtime's start
// takes that lock again and leaves it broken, and the host then hangs at exit
// in p11-kit's destructor (freelocale). Preloaded after the runtime, p11-kit
// starts once the runtime is up.
inline const std::vector<std::string> kP11KitPreload = {"libp11-kit.so.0"};

// Runs an outside program with the current environment plus extra
// "NAME=value" entries; its exit status (-1 when it did not exit, or was
// killed after five minutes), with standard output and error in *output.
// preloadToo names libraries loaded after the sanitizer runtime (see
// kP11KitPreload).
inline int runHost(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv, std::string *output,
                   const std::vector<std::string> &preloadToo = {})
{
    // The extra entries come first: they win over inherited ones.
    std::vector<std::string> env = extraEnv;
#ifdef SANITIZER_PRELOAD
    // The hosts are not built with the sanitizers that our module needs.
    std::string preload = std::string("LD_PRELOAD=") + SANITIZER_PRELOAD;
    for (const std::string &library : preloadToo)
        preload += ":" + library;
    env.push_back(preload);
    env.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
#else
    (void)preloadToo;
#endif
    halvane::test::RunOptions run;
    run.environment = halvane::test::environmentWith(std::move(env));
    // Generous: a host loading the module under the sanitizers is slow, but
    // a hung one must not stall the run.
    run.limit = 5min;
    return halvane::test::runProgram(argv, run, output);
}

// A PKCS#11 text field without its blank padding.
template <size_t N> std::string field(const unsigned char (&text)[N])
{
    std::string s(reinterpret_cast<const char *>(text), N);
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

template <size_t N> std::string rawField(const unsigned char (&text)[N])
{
    return std::string(reinterpret_cast<const char *>(text), N);
}

}  // namespace cktest

#endif
