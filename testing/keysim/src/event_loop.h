// A single-threaded poll loop with timers; every transport of the program
// runs on it, so the engine sees one APDU at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace keysim {

class EventLoop {
public:
    using Handler = std::function<void(short revents)>;
    using TimerId = std::uint64_t;

    void watch(int fd, short events, Handler handler);
    void setEvents(int fd, short events);
    void unwatch(int fd);
    TimerId after(std::chrono::milliseconds delay, std::function<void()> action);
    void cancel(TimerId id);
    void run();
    void stop() { running_ = false; }

private:
    struct Watch {
        short events;
        Handler handler;
    };
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::function<void()> action;
    };
    std::map<int, Watch> watches_;
    std::map<TimerId, Timer> timers_;
    TimerId nextTimer_ = 1;
    bool running_ = false;
};

}  // namespace keysim
