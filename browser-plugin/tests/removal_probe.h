// The key-removal waits of the dialogs library, seen from the test browser.
//
// As with the instance probe (instance_probe.h), this test program defines
// and exports a function of a library the plug-in loads, here the token
// library's vxtoken_waitContextTokenRemoval: the dialogs library reaches the
// program's function first, which notes when each wait of a context begins
// and how it ended, and passes the call on to the token library.
#ifndef VXAUTH_TESTS_REMOVAL_PROBE_H
#define VXAUTH_TESTS_REMOVAL_PROBE_H

#include <ostream>

#include "vxtoken.h"

namespace removalprobe {

// The removal waits of one context so far.
struct Waits {
    int begun = 0;
    int stayed = 0;  // ended with the key still there
    int gone = 0;    // ended with the key gone (or failed)

    int ended() const { return stayed + gone; }
    bool running() const { return begun > ended(); }
    bool operator==(const Waits &) const = default;
};

inline void PrintTo(const Waits &waits, std::ostream *os)
{
    *os << waits.begun << " begun, " << waits.stayed << " ended with the key there, " << waits.gone << " with it gone";
}

Waits of(const VXTokenContext &ctx);

}  // namespace removalprobe

#endif
