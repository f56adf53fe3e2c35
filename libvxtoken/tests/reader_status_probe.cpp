/*
 * Interposes SCardGetStatusChange to count, per kernel thread id, how often each thread of the
 * program calls it. Each call is forwarded to the client library's function and then adds one to
 * the calling thread's count. statusReads reads a count, and waitForStatusReads blocks until a
 * count reaches a target or a limit passes. One mutex guards the map, and a condition variable
 * wakes waiters after each call.
 */
#include "reader_status_probe.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include <PCSC/winscard.h>

namespace readerprobe {

namespace {

std::mutex lock;
std::condition_variable counted;
std::map<pid_t, size_t> reads;

using StatusFunction = LONG (*)(SCARDCONTEXT, DWORD, SCARD_READERSTATE *, DWORD);

// The client library's own function, the next definition after the program's.
StatusFunction realStatusChange()
{
    static const auto function = reinterpret_cast<StatusFunction>(dlsym(RTLD_NEXT, "SCardGetStatusChange"));
    return function;
}

}  // namespace

size_t statusReads(pid_t thread)
{
    std::lock_guard<std::mutex> hold(lock);
    const auto found = reads.find(thread);
    return found == reads.end() ? 0 : found->second;
}

bool waitForStatusReads(pid_t thread, size_t count, std::chrono::steady_clock::duration limit)
{
    std::unique_lock<std::mutex> hold(lock);
    return counted.wait_for(hold, limit, [&] {
        const auto found = reads.find(thread);
        return found != reads.end() && found->second >= count;
    });
}

}  // namespace readerprobe

extern "C" LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE *states, DWORD count)
{
    const readerprobe::StatusFunction real = readerprobe::realStatusChange();
    // The count rises only after the real call returns. Without the library function the call
    // fails with SCARD_F_INTERNAL_ERROR and is still counted.
    const LONG result = real ? real(context, timeout, states, count) : SCARD_F_INTERNAL_ERROR;
    {
        std::lock_guard<std::mutex> hold(readerprobe::lock);
        ++readerprobe::reads[static_cast<pid_t>(::syscall(SYS_gettid))];
    }
    readerprobe::counted.notify_all();
    return result;
}
