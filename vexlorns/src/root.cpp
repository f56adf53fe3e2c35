// Whether the compiled-in root is the build's own test root, told once.
#include <atomic>

#include "vexlorns.h"

extern "C" int vexlorns_testRootWarningDue(void)
{
    // One flag per copy of this layer: each deliverable that builds it in
    // tells its own log.
    static std::atomic<bool> told{false};
    return CA_IS_TEST_ROOT && !told.exchange(true) ? 1 : 0;
}
