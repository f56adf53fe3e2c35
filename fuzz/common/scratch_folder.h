// A fuzz target's scratch folder: private (mkdtemp) under $TMPDIR, else
// /tmp, made at the first call and removed with its content when the
// process ends normally. libFuzzer ends a run with exit() and never returns
// from main, so the removal is the destructor of a function-local static,
// which exit() runs; a crash or a timeout (libFuzzer's _Exit) may leave the
// folder behind.
#ifndef HALVANE_FUZZ_SCRATCH_FOLDER_H
#define HALVANE_FUZZ_SCRATCH_FOLDER_H

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace halvane::fuzz {

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string &prefix)
    {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec)
            base = "/tmp";
        std::string pattern = (base / (prefix + ".XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "%s: cannot make a scratch folder: %s\n", pattern.c_str(), std::strerror(errno));
            std::abort();
        }
        path_ = pattern;
    }
    ~ScratchFolder()
    {
        // Symbolic links inside are removed, never followed.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The process's one scratch folder. Call it before anything that keeps
// files in the folder until the end (a log, a settings store) is first
// used: statics go in the reverse order they were made, so the folder then
// goes after them.
inline const std::string &scratchFolder(const std::string &prefix)
{
    static const ScratchFolder folder(prefix);
    return folder.path();
}

}  // namespace halvane::fuzz

#endif
