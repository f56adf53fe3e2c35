// stfe: the storage front end for tests and the demo.
//   stfe <address> <port> <cert.pem> <key.pem> <folder> [batch]
// Port 0 picks a free port; the port in use is printed as "port N". Logs
// every request to standard error; ends cleanly on SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "stfe_server.h"

using halvane::testing::StfeServer;

int main(int argc, char **argv)
{
    if (argc < 6 || argc > 7) {
        fprintf(stderr, "usage: %s <address> <port> <cert.pem> <key.pem> <folder> [batch]\n", argv[0]);
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    StfeServer::Config config{argv[3], argv[4], argv[5], argc == 7 ? atoi(argv[6]) : 1, true};
    StfeServer server(config);
    if (!server.start(argv[1], atoi(argv[2]))) {
        fprintf(stderr, "stfe: cannot start: %s\n", server.lastError().c_str());
        return 1;
    }
    printf("port %d\n", server.port());
    fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    fprintf(stderr, "stfe: stopping on signal %d\n", sig);
    server.stop();
    return 0;
}
