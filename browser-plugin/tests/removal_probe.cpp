/*
 * Counts, per token context, the removal waits that pass through the program's exported
 * vxtoken_waitContextTokenRemoval. It adds to begun under the lock and releases the lock before
 * calling the token library's definition, found with dlsym(RTLD_NEXT). It then counts stayed when
 * that call returns 0 and gone otherwise, including -1 when no next definition exists. of returns
 * a copy of a context's counts, all zero for a context never seen.
 */
#include "removal_probe.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace removalprobe {

namespace {

std::mutex lock;
std::map<const VXTokenContextData *, Waits> seen;

using WaitFunction = int (*)(VXTokenContext, long);

// The token library's own function, the next definition after the program's.
WaitFunction realWait()
{
    static const auto function = reinterpret_cast<WaitFunction>(dlsym(RTLD_NEXT, "vxtoken_waitContextTokenRemoval"));
    return function;
}

}  // namespace

Waits of(const VXTokenContext &ctx)
{
    std::lock_guard<std::mutex> hold(lock);
    auto found = seen.find(ctx.data);
    return found == seen.end() ? Waits{} : found->second;
}

}  // namespace removalprobe

// Exported from the test program (see its link options).
extern "C" __attribute__((visibility("default"))) int vxtoken_waitContextTokenRemoval(VXTokenContext ctx, long ms)
{
    {
        std::lock_guard<std::mutex> hold(removalprobe::lock);
        ++removalprobe::seen[ctx.data].begun;
    }
    const removalprobe::WaitFunction wait = removalprobe::realWait();
    const int removed = wait ? wait(ctx, ms) : -1;
    std::lock_guard<std::mutex> hold(removalprobe::lock);
    removalprobe::Waits &waits = removalprobe::seen[ctx.data];
    ++(removed == 0 ? waits.stayed : waits.gone);
    return removed;
}
