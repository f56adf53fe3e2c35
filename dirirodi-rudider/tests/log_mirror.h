// The log library's lines of one test, mirrored into a file of a folder of
// the test's own, so that the test can read back what was logged.
#pragma once

#include <cstdio>
#include <string>

#include <halvane/temp_dir.h>

#include "support.h"
#include "vxlogger.h"

namespace dashboard::test {

class LogMirror {
public:
    explicit LogMirror(const std::string &folder) : dir_(folder) {}
    ~LogMirror() { stop(); }
    LogMirror(const LogMirror &) = delete;
    LogMirror &operator=(const LogMirror &) = delete;

    // Starts mirroring; false when the file cannot be made.
    bool start()
    {
        file_ = std::fopen((dir_ / "mirror.log").c_str(), "w");
        if (file_ == nullptr)
            return false;
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, file_);
        return true;
    }
    void stop()
    {
        if (file_ == nullptr)
            return;
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, nullptr);
        std::fclose(file_);
        file_ = nullptr;
    }
    // Everything logged since the start.
    std::string text()
    {
        if (file_)
            std::fflush(file_);
        return readFile(dir_ / "mirror.log");
    }

private:
    halvane::test::TempDir dir_;
    FILE *file_ = nullptr;
};

}  // namespace dashboard::test
