// Test helper: a private folder under the system's temporary directory
// ($TMPDIR, else /tmp), made with mkdtemp so parallel tests never share one,
// and removed with everything in it when the object goes.
//
//   halvane::test::TempDir dir("keysim-test");   // /tmp/keysim-test-XXXXXX
//   writeFile(dir / "state", ...);
//
// The throwing constructor suits most tests: a folder that cannot be made
// fails the test at once. With std::nothrow the path stays empty instead,
// for tests that check ok() and report the failure their own way.
#ifndef HALVANE_TEST_TEMP_DIR_H
#define HALVANE_TEST_TEMP_DIR_H

#include <errno.h>
#include <ftw.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace halvane::test {

class TempDir {
public:
    explicit TempDir(const std::string &prefix = "halvane-test")
    {
        if (!make(prefix))
            throw std::runtime_error("mkdtemp for " + prefix + " failed: " + std::strerror(errno));
    }
    TempDir(const std::string &prefix, const std::nothrow_t &) { make(prefix); }
    ~TempDir()
    {
        if (!path_.empty())
            removeTree(path_);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::filesystem::path fsPath() const { return path_; }
    // A name inside the folder.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    bool make(const std::string &prefix)
    {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec)
            base = "/tmp";
        std::string pattern = (base / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return false;
        path_ = pattern;
        return true;
    }

    // Symbolic links are removed, never followed. When something inside
    // cannot be removed the rest still goes. A program the test started may
    // still write into the folder while it goes (a browser's helper
    // processes outlive its main one by a moment): what appears meanwhile
    // is removed too, for up to five seconds.
    static void removeTree(const std::string &path)
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
            if (!ec)
                return;
            ::nftw(
                path.c_str(),
                [](const char *entry, const struct stat *, int, struct FTW *) {
                    std::remove(entry);
                    return 0;
                },
                16, FTW_DEPTH | FTW_PHYS);
            if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
                return;
        }
    }

    std::string path_;
};

}  // namespace halvane::test

#endif
