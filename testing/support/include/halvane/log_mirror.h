// Every line the log library writes while a LogMirror lives, copied to a
// file of its own, for tests that look for a line, count lines or make sure
// one never appears. For the tests of components that link the log library.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <halvane/isolated.h>
#include "vxlogger.h"

namespace halvane::test {

class LogMirror {
public:
    LogMirror() : file_(std::tmpfile())
    {
        if (file_ != nullptr)
            vxlogger_set_param(VXLOGGER_PARAM_MIRROR, file_);
    }
    ~LogMirror()
    {
        if (file_ == nullptr)
            return;
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, nullptr);
        std::fclose(file_);
    }
    LogMirror(const LogMirror &) = delete;
    LogMirror &operator=(const LogMirror &) = delete;

    // The mirror's file could be made, and the log writes to it.
    bool ready() const { return file_ != nullptr; }

    // Everything logged so far.
    std::string text()
    {
        std::string all;
        if (file_ == nullptr)
            return all;
        std::fflush(file_);
        std::rewind(file_);
        char block[4096];
        size_t n;
        while ((n = std::fread(block, 1, sizeof block, file_)) > 0)
            all.append(block, n);
        // The log goes on writing at the end.
        std::fseek(file_, 0, SEEK_END);
        return all;
    }

    // How many of the lines logged so far hold every one of the texts.
    size_t countLines(std::initializer_list<std::string_view> texts)
    {
        std::istringstream lines(text());
        size_t count = 0;
        for (std::string line; std::getline(lines, line);) {
            bool all = true;
            for (std::string_view t : texts)
                all = all && line.find(t) != std::string::npos;
            if (all)
                ++count;
        }
        return count;
    }

private:
    FILE *file_;
};

// Runs body in a process of its own, where nothing was opened or logged yet
// (a home folder of its own, the test program's network), with the log
// mirrored from the start: for what a library logs the first time only.
inline void runWithFreshLog(const std::function<void(LogMirror &)> &body)
{
    IsolationOptions options;
    options.privateNetwork = false;
    options.homeFolder = true;
    runIsolated(options, [&](const std::string &) {
        LogMirror mirror;
        ASSERT_TRUE(mirror.ready());
        body(mirror);
    });
}

}  // namespace halvane::test
