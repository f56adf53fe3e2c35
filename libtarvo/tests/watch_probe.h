// The key-removal waits of the library's watch thread, seen from the tests.
//
// This test program defines the token library's vxtoken_waitTokenRemoval
// itself: the library, linked into the program, reaches it first. It notes
// each wait as it begins (with the thread that makes it) and when it ends,
// and passes the call on to the token library.
#ifndef TARVO_TESTS_WATCH_PROBE_H
#define TARVO_TESTS_WATCH_PROBE_H

#include <stddef.h>

namespace watchprobe {

// The number of waits begun so far: a mark for the question below.
size_t mark();

// Every wait begun before mark has ended (a watch running then has stopped
// or looked again), and a wait begun since by a thread that made none
// before mark has ended too (the watch started since has looked at the key).
bool newWatchLookedSince(size_t mark);

// Every wait begun before mark has ended, and a wait begun since has ended:
// the watch running at mark has looked at the key again.
bool lookedAgainSince(size_t mark);

}  // namespace watchprobe

#endif
