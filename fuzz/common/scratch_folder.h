// A fuzz target's scratch folder: the test helper's private folder under
// $TMPDIR (else /tmp), made at the first call and removed with its content
// when the process ends normally. libFuzzer ends a run with exit() and never
// returns from main, so the folder is a function-local static, whose
// destructor exit() runs; a crash or a timeout (libFuzzer's _Exit) may leave
// it behind.
#ifndef HALVANE_FUZZ_SCRATCH_FOLDER_H
#define HALVANE_FUZZ_SCRATCH_FOLDER_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <halvane/temp_dir.h>

namespace halvane::fuzz {

// The process's one scratch folder. Call it before anything that keeps
// files in the folder until the end (a log, a settings store) is first
// used: statics go in the reverse order they were made, so the folder then
// goes after them.
inline const std::string &scratchFolder(const std::string &prefix)
{
    static const halvane::test::TempDir folder(prefix, std::nothrow);
    if (!folder.ok()) {
        std::fprintf(stderr, "%s: cannot make a scratch folder: %s\n", prefix.c_str(), std::strerror(errno));
        std::abort();
    }
    return folder.path();
}

}  // namespace halvane::fuzz

#endif
