// Each test case runs in a process of its own (CTest), so the core's and
// the settings' once-only objects are made fresh for it: the fixture points
// the preferences and the log folder at a scratch folder first, and lets a
// test read every line the application logs.
#pragma once

#include "TarvoLog.h"
#include "tarvo_fake.h"

#include "halvane/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace tarvotest {

class LineRecorder : public halvane::applog::Sink {
public:
    void write(const halvane::applog::Record &record, const std::string &) override
    {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    std::vector<halvane::applog::Record> records()
    {
        TarvoLog::sharedInstance().logger().flush();
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Texts of the lines at a level (0: any).
    std::vector<std::string> texts(int level = 0)
    {
        std::vector<std::string> out;
        for (const auto &r : records())
            if (level == 0 || r.level == level)
                out.push_back(r.text);
        return out;
    }
    bool contains(const std::string &text, int level = 0)
    {
        for (const auto &t : texts(level))
            if (t == text)
                return true;
        return false;
    }
    bool containsPart(const std::string &part)
    {
        for (const auto &t : texts())
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }
    void clear()
    {
        TarvoLog::sharedInstance().logger().flush();
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<halvane::applog::Record> records_;
};

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir.path() + "/state").c_str(), 1);
        tarvofake::reset();
        log = std::make_shared<LineRecorder>();
        TarvoLog::sharedInstance().logger().addSink(log);
    }
    void TearDown() override { TarvoLog::sharedInstance().logger().removeSink(log); }

    halvane::test::TempDir dir;
    std::shared_ptr<LineRecorder> log;
};

}  // namespace tarvotest
