// Helpers shared by the parts of the network session layer.
#ifndef VEXLORNS_INTERNAL_H
#define VEXLORNS_INTERNAL_H

#include <time.h>

#include "vexlorns.h"

namespace vexlorns::detail {

// Deadlines run on the monotonic clock so that a change of the wall clock
// neither stretches nor cuts a time-out.
struct Deadline {
    struct timespec end;
};

// Starts a deadline `milliseconds` from now; false when the clock fails.
bool startDeadline(Deadline &deadline, int milliseconds);
// Milliseconds left (0 when passed, -1 when the clock fails).
int remainingMs(const Deadline &deadline);
bool passed(const Deadline &deadline);

// The common start of every send and receive, plain or TLS: the session must
// be connected (else `notConnected` becomes the last error) and the deadline
// must start. Returns VEXLORNS_OK or the code to hand back.
int beginTransfer(vexlorns_session *session, Deadline &deadline, const char *notConnected);

// Connects a TCP socket to host:port directly (no proxy): resolution,
// non-blocking connect with the session's time-out, socket options.
int directConnect(vexlorns_session *session, const char *host, const char *port);
// Closes the socket and marks the session not connected (the TLS session
// loses its transport so it can never write to a reused descriptor).
void dropSocket(vexlorns_session *session);
// Applies SO_RCVTIMEO and SO_SNDTIMEO from the session's time-out.
bool applySocketTimeouts(vexlorns_session *session);
// Stores copies of host and port in the session; false when out of memory.
bool rememberTarget(vexlorns_session *session, const char *host, const char *port);
// Opens a tunnel through the configured proxy, if any, on a fresh socket.
// true when the session's socket now leads to host:port through the proxy;
// on any failure nothing stays open.
bool connectThroughProxy(vexlorns_session *session, const char *host, const char *port);
// Sends a TLS close alert when a socket is open; waits for the peer's only
// when bothWays is set.
void tlsClose(vexlorns_session *session, bool bothWays);
// The text for a certificate verification status, NULL when no flag is set.
const char *verificationText(unsigned int status);
// Overwrites memory that held a secret; the compiler may not drop it.
void wipe(void *data, size_t length);

}  // namespace vexlorns::detail

#endif
