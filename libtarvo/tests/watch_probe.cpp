/*
 * Counts the token library's key-removal waits for the tests by defining vxtoken_waitTokenRemoval
 * in the program itself. Each call adds an entry for its thread under one mutex, passes the call
 * on to the next definition that dlsym finds, and marks its entry ended when that returns. mark
 * reads the number of entries, and the two queries compare the entries before such a mark with
 * those after it.
 */
#include "watch_probe.h"

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "vxtoken.h"

namespace watchprobe {

namespace {

// One wait: the id of the thread that began it, and whether it has returned yet.
struct Wait {
    pid_t thread;
    bool ended;
};

std::mutex lock;
std::vector<Wait> waits;  // in the order they began

using WaitFunction = int (*)(_TokenHandle *, long);

// The token library's own function, the next definition after the program's.
WaitFunction realWait()
{
    // Looked up once; when there is no later definition, the wrapper returns -1 without waiting.
    static const auto function = reinterpret_cast<WaitFunction>(dlsym(RTLD_NEXT, "vxtoken_waitTokenRemoval"));
    return function;
}

bool allEndedBefore(size_t mark)
{
    // A mark above the count is clamped, so only the entries that exist must have ended.
    const size_t end = std::min(mark, waits.size());
    return std::all_of(waits.begin(), waits.begin() + static_cast<long>(end), [](const Wait &w) { return w.ended; });
}

}  // namespace

size_t mark()
{
    std::lock_guard<std::mutex> hold(lock);
    return waits.size();
}

bool newWatchLookedSince(size_t mark)
{
    std::lock_guard<std::mutex> hold(lock);
    if (!allEndedBefore(mark) || waits.size() <= mark)
        return false;
    const auto beforeMark = waits.begin() + static_cast<long>(mark);
    for (auto w = beforeMark; w != waits.end(); ++w) {
        // A thread that waited before the mark is the old watch; only a thread new since the mark
        // counts.
        const bool seenBefore =
            std::any_of(waits.begin(), beforeMark, [&](const Wait &old) { return old.thread == w->thread; });
        if (w->ended && !seenBefore)
            return true;
    }
    return false;
}

bool lookedAgainSince(size_t mark)
{
    std::lock_guard<std::mutex> hold(lock);
    if (!allEndedBefore(mark) || waits.size() <= mark)
        return false;
    return std::any_of(waits.begin() + static_cast<long>(mark), waits.end(), [](const Wait &w) { return w.ended; });
}

}  // namespace watchprobe

extern "C" int vxtoken_waitTokenRemoval(_TokenHandle *handle, long ms)
{
    size_t index = 0;
    {
        std::lock_guard<std::mutex> hold(watchprobe::lock);
        // The index is taken under the lock, and the lock is released for the wait itself, so
        // waits on other threads neither block each other nor mark the wrong entry.
        index = watchprobe::waits.size();
        watchprobe::waits.push_back({gettid(), false});
    }
    const watchprobe::WaitFunction wait = watchprobe::realWait();
    const int removed = wait ? wait(handle, ms) : -1;
    std::lock_guard<std::mutex> hold(watchprobe::lock);
    watchprobe::waits[index].ended = true;
    return removed;
}
