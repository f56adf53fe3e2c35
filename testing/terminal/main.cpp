// terminal: a simulated service front end for the host's network callback
// mode.
//
//   terminal --cert FILE --key FILE [--record FILE] [--address A] [--port N]
//            [--refuse] [--close-after-first]
//
// Prints "port N" once it is ready and runs until SIGTERM or SIGINT; every
// TerminalRequest received is appended to the record file as one line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "terminal_frontend.h"

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: terminal --cert FILE --key FILE [--record FILE] [--address A] [--port N] "
                 "[--refuse] [--close-after-first]\n");
}

}  // namespace

int main(int argc, char **argv)
{
    halvane::testing::TerminalFrontEndConfig config;
    std::string address = "127.0.0.1";
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--cert" && hasValue) {
            config.certFile = argv[++i];
        } else if (arg == "--key" && hasValue) {
            config.keyFile = argv[++i];
        } else if (arg == "--record" && hasValue) {
            config.recordFile = argv[++i];
        } else if (arg == "--address" && hasValue) {
            address = argv[++i];
        } else if (arg == "--port" && hasValue) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--refuse") {
            config.refuse = true;
        } else if (arg == "--close-after-first") {
            config.closeAfterFirst = true;
        } else {
            usage();
            return 2;
        }
    }
    if (!config.refuse && (config.certFile.empty() || config.keyFile.empty())) {
        usage();
        return 2;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before any thread starts, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    halvane::testing::TerminalFrontEnd frontEnd(config);
    if (!frontEnd.start(address, port)) {
        std::fprintf(stderr, "terminal: cannot start: %s\n", frontEnd.lastError().c_str());
        return 1;
    }
    std::printf("port %d\n", frontEnd.port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    frontEnd.stop();
    return 0;
}
