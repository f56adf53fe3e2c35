// Linked into every test program: a case that runs longer than its limit
// (300 s, or HALVANE_CASE_TIME_LIMIT seconds) ends the program with its name.
// CTest runs the cases of a suite in one process, and its own time limit
// covers the whole suite: without this, one hung case would hold the run for
// the limit of every case of its suite, and the report would not say which.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::chrono::seconds caseLimit()
{
    if (const char *text = std::getenv("HALVANE_CASE_TIME_LIMIT")) {
        char *end = nullptr;
        const long seconds = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && seconds > 0) {
            return std::chrono::seconds(seconds);
        }
    }
    return std::chrono::seconds(300);
}

// One watching thread for the program, started before the first case. It
// must be parked before any case runs: a case that forks while a thread is
// still starting up (and holds the allocator's locks) leaves a child that
// hangs at its first allocation. It takes no signal, so a signal meant for
// the process reaches the threads that wait for it as before. It lives as
// long as the process: the state it waits on is never freed.
class CaseWatch {
public:
    void launch()
    {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        std::thread([this] { watch(); }).detach();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return parked_; });
    }

    void start(std::string name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        name_ = std::move(name);
        deadline_ = std::chrono::steady_clock::now() + limit_;
        armed_ = true;
        changed_.notify_all();
    }

    void stop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
        changed_.notify_all();
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        parked_ = true;
        changed_.notify_all();
        for (;;) {
            if (!armed_) {
                changed_.wait(lock);
                continue;
            }
            if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
                std::chrono::steady_clock::now() >= deadline_) {
                std::fprintf(stderr, "\n[ TIME OUT ] %s ran longer than %lld s; ending the program\n", name_.c_str(),
                             static_cast<long long>(limit_.count()));
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    const std::chrono::seconds limit_ = caseLimit();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string name_;
    std::chrono::steady_clock::time_point deadline_;
    bool armed_ = false;
    bool parked_ = false;
};

// Kept, never freed: the watching thread may still wait on it while the
// program ends.
CaseWatch *const caseWatch = new CaseWatch;

class CaseTimeLimit : public ::testing::EmptyTestEventListener {
public:
    void OnTestProgramStart(const ::testing::UnitTest &) override { caseWatch->launch(); }
    void OnTestStart(const ::testing::TestInfo &info) override
    {
        caseWatch->start(std::string(info.test_suite_name()) + "." + info.name());
    }
    void OnTestEnd(const ::testing::TestInfo &) override { caseWatch->stop(); }
};

[[maybe_unused]] const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseTimeLimit);
    return true;
}();

}  // namespace
