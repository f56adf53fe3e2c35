/*
 * Holds one process-wide scale for time-outs and applies it to nominal values, rounding up and
 * clamping to the unsigned range.
 */
#include "dialogs/DialogTimeouts.h"

#include <atomic>
#include <cmath>

namespace VEXLOR {

namespace {
std::atomic<double> timeoutScale{1.0};
}

void setDialogTimeoutScale(double factor)
{
    // NaN, infinities, zero and negative factors leave the old scale in place.
    if (factor > 0 && std::isfinite(factor))
        timeoutScale.store(factor);
}

double dialogTimeoutScale() { return timeoutScale.load(); }

unsigned scaledTimeoutMs(unsigned nominalMs)
{
    if (nominalMs == 0)
        return 0;
    // Rounds up: 120000 at 0.0001 gives 12, and a tiny scale never turns a limit into 0.
    const double scaled = std::ceil(static_cast<double>(nominalMs) * timeoutScale.load());
    if (scaled < 1)
        return 1;
    if (scaled > 4294967295.0)
        return 4294967295u;
    return static_cast<unsigned>(scaled);
}

}  // namespace VEXLOR
