// Whether a thread of this process sleeps on a lock or condition inside a
// given object, as the kernel sees it: a thread blocked on a mutex or a
// condition variable sits in the futex call on a word of that object, and
// /proc/self/task/<thread>/syscall names the call and its first argument.
//
// A test that must show that a thread does NOT get past a lock can wait for
// this instead of sleeping: once the thread is seen asleep on the lock, it
// has tried to take it and was held off, however loaded the machine is.
#ifndef HALVANE_TESTING_BLOCKED_THREAD_H
#define HALVANE_TESTING_BLOCKED_THREAD_H

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace halvane::test {

// The calling thread's kernel number, for blockedOn() from another thread.
inline pid_t currentThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The word thread sleeps on while it is inside a futex call; 0 when it is
// not in one.
inline uintptr_t futexWord(pid_t thread)
{
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string call, word;
    // "running", or "-1 ..." outside a call, or "<number> <arg1> ...".
    if (!(in >> call >> word) || call != std::to_string(SYS_futex))
        return 0;
    char *end = nullptr;
    const uintptr_t address = std::strtoull(word.c_str(), &end, 16);
    if (end == word.c_str() || *end != '\0')
        return 0;
    return address;
}

// True when thread is inside a futex call on a word within
// [object, object + size).
inline bool blockedOn(pid_t thread, const void *object, size_t size)
{
    const uintptr_t address = futexWord(thread);
    const auto first = reinterpret_cast<uintptr_t>(object);
    return address != 0 && address >= first && address < first + size;
}

// True when thread sleeps on some lock or condition, whose object the test
// cannot name (one inside a library's private data).
inline bool blockedOnALock(pid_t thread) { return futexWord(thread) != 0; }

template <typename Object> bool blockedOn(pid_t thread, const Object &object)
{
    return blockedOn(thread, &object, sizeof object);
}

// Waits until thread is blocked on object; false when limit passed first.
// The limit is for a stuck test only: a blocked thread is seen at once.
template <typename Object>
bool waitUntilBlockedOn(pid_t thread, const Object &object,
                        std::chrono::steady_clock::duration limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!blockedOn(thread, object)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace halvane::test

#endif
