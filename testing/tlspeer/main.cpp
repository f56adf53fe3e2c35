// tlspeer: a TLS server for tests and the demo.
//   tlspeer <address> <port> <cert.pem> <key.pem> <mode> [client-ca.pem]
// mode: echo (send every record back), close (close at once after the
// handshake) or silent (read, never answer). Port 0 picks a free port; the
// port in use is printed as "port N". Ends cleanly on SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tlspeer.h"

using halvane::testing::TlsPeer;

int main(int argc, char **argv)
{
    if (argc < 6 || argc > 7) {
        fprintf(stderr, "usage: %s <address> <port> <cert.pem> <key.pem> echo|close|silent [client-ca.pem]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[5];
    TlsPeer::Handler handler;
    if (mode == "echo")
        handler = TlsPeer::echo();
    else if (mode == "close")
        handler = TlsPeer::closeAtOnce();
    else if (mode == "silent")
        handler = TlsPeer::silent();
    else {
        fprintf(stderr, "tlspeer: unknown mode %s\n", mode.c_str());
        return 2;
    }
    auto logging = [handler](gnutls_session_t session) {
        fprintf(stderr, "tlspeer: handshake done (%s)\n",
                gnutls_protocol_get_name(gnutls_protocol_get_version(session)));
        handler(session);
        fprintf(stderr, "tlspeer: connection done\n");
    };

    // Signals are taken by sigwait below, never by a handler in a thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    TlsPeer peer({argv[3], argv[4], argc == 7 ? argv[6] : ""}, logging);
    if (!peer.start(argv[1], atoi(argv[2]))) {
        fprintf(stderr, "tlspeer: cannot start: %s\n", peer.lastError().c_str());
        return 1;
    }
    printf("port %d\n", peer.port());
    fflush(stdout);
    fprintf(stderr, "tlspeer: listening on %s:%d, mode %s\n", argv[1], peer.port(), mode.c_str());
    int sig = 0;
    sigwait(&signals, &sig);
    fprintf(stderr, "tlspeer: signal %d, stopping after %d handshakes\n", sig, peer.handshakes());
    peer.stop();
    return 0;
}
