// A copy of every log line the log library writes while it lives, for
// tests that look for a line or make sure one never appears.
#pragma once

#include <cstdio>
#include <string>

#include "vxlogger.h"

class LogMirror {
public:
    LogMirror() : file_(std::tmpfile()) { vxlogger_set_param(VXLOGGER_PARAM_MIRROR, file_); }
    ~LogMirror()
    {
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, nullptr);
        std::fclose(file_);
    }
    LogMirror(const LogMirror &) = delete;
    LogMirror &operator=(const LogMirror &) = delete;

    std::string text()
    {
        std::fflush(file_);
        std::string all;
        std::rewind(file_);
        char b[4096];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, file_)) > 0)
            all.append(b, n);
        return all;
    }

private:
    FILE *file_;
};
