// The reader-status reads of each thread, seen from the tests.
//
// This test program defines the PC/SC client's SCardGetStatusChange itself:
// the token library, linked into the program, reaches it first. It counts
// the calls of each thread and passes them on to the client library. A
// removal wait reads the reader's status once per poll, so a waiting
// thread's count shows that its wait is under way and still looking.
#ifndef VXTOKEN_TESTS_READER_STATUS_PROBE_H
#define VXTOKEN_TESTS_READER_STATUS_PROBE_H

#include <stddef.h>
#include <sys/types.h>

#include <chrono>

namespace readerprobe {

// The status reads thread has made so far.
size_t statusReads(pid_t thread);

// Waits until thread has made at least count status reads; false when limit
// passed first (a stuck test only: a polling wait reads every 100 ms).
bool waitForStatusReads(pid_t thread, size_t count,
                        std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

}  // namespace readerprobe

#endif
