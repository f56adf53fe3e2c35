// xtarvod: the simulated Xtarvo server as a program.
//   xtarvod [--port N] [--pki DIR] [--plain] [--state DIR]
//           [--storage TYPE=LOCATION[,LOCATION...]]... [--option NAME=VALUE]...
//           [--delay MS] [--wait N] [--wait-interval MS] [--silent]
//           [--garbage] [--garbage-stream] [--wrong-kind N] [--error CODE]
//           [--v2-reply] [--drop] [--negotiate accept|silent|error:N|version:N]
// Prints "xtarvod listening on 127.0.0.1:PORT" once it listens, logs each
// request on standard error and ends cleanly on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xtarvod/server.h"

#ifndef XTARVOD_DEFAULT_PKI_DIR
// Used when the build defines no directory; --pki replaces it at run time.
#define XTARVOD_DEFAULT_PKI_DIR "."
#endif

namespace {

// Written only by the signal handler and polled by the main loop; volatile sig_atomic_t makes the
// handler's single write visible to that loop.
volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

// Exit status 2 marks a bad command line, distinct from 1 for a failed start.
int usage()
{
    std::fprintf(stderr,
                 "usage: xtarvod [--port N] [--pki DIR] [--plain] [--storage TYPE=LOCATION[,...]]\n"
                 "               [--option NAME=VALUE] [fault switches]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    xtarvod::Options options;
    options.pkiDir = XTARVOD_DEFAULT_PKI_DIR;
    xtarvod::Faults faults;
    xtarvod::Negotiation negotiation = xtarvod::Negotiation::Accept;
    long negotiationValue = 0;
    std::vector<std::string> storages;
    std::vector<std::pair<std::string, std::string>> serverOptions;
    // Value-taking switches call next(), which also advances i. If such a switch is the last
    // argument, next() returns nullptr, every branch fails, and the final else reports usage.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        // atoi gives 0 for text that is not a number, and the cast keeps only the low 16 bits, so
        // 70000 becomes 4464.
        if (a == "--port" && (v = next()))
            options.port = static_cast<uint16_t>(std::atoi(v));
        else if (a == "--pki" && (v = next()))
            options.pkiDir = v;
        else if (a == "--state" && (v = next()))
            ;  // no stored state yet
        else if (a == "--plain")
            options.tls = false;
        else if (a == "--storage" && (v = next()))
            storages.push_back(v);
        else if (a == "--option" && (v = next())) {
            std::string option = v;
            // The split is at the first '=', so "a=b=c" gives name "a" and value "b=c". An empty
            // value is allowed, but an empty name is not.
            const size_t eq = option.find('=');
            if (eq == std::string::npos || eq == 0)
                return usage();
            serverOptions.push_back({option.substr(0, eq), option.substr(eq + 1)});
        } else if (a == "--delay" && (v = next()))
            faults.delayMs = std::atoi(v);
        else if (a == "--wait" && (v = next()))
            faults.waitReplies = std::atoi(v);
        else if (a == "--wait-interval" && (v = next()))
            faults.waitIntervalMs = std::atoi(v);
        else if (a == "--silent")
            faults.silent = true;
        else if (a == "--garbage")
            faults.garbage = true;
        else if (a == "--garbage-stream")
            faults.garbageStream = true;
        else if (a == "--wrong-kind" && (v = next()))
            faults.wrongKind = std::atoi(v);
        else if (a == "--error" && (v = next()))
            faults.errorCode = std::atoi(v);
        else if (a == "--v2-reply")
            faults.version2Reply = true;
        else if (a == "--drop")
            faults.dropConnection = true;
        else if (a == "--negotiate" && (v = next())) {
            std::string how = v;
            if (how == "accept")
                negotiation = xtarvod::Negotiation::Accept;
            else if (how == "silent")
                negotiation = xtarvod::Negotiation::Silent;
            else if (how.rfind("error:", 0) == 0) {
                negotiation = xtarvod::Negotiation::Error;
                // Skips the six characters of "error:".
                negotiationValue = std::atol(how.c_str() + 6);
            } else if (how.rfind("version:", 0) == 0) {
                negotiation = xtarvod::Negotiation::UseVersion;
                // Skips the eight characters of "version:".
                negotiationValue = std::atol(how.c_str() + 8);
            } else
                return usage();
        } else
            return usage();
    }
    // The zero-initialised struct leaves an empty signal mask and no flags. Only the handler is
    // set.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::string bad;
    // Turns the TYPE=LOCATION[,...] specs into named server options. A bad spec sets bad, and that
    // message is printed before the usage text.
    auto named = xtarvod::storageOptions(storages, &bad);
    if (!bad.empty()) {
        std::fprintf(stderr, "xtarvod: %s\n", bad.c_str());
        return usage();
    }
    // Storage options are appended after those given with --option, so they come later in the list
    // passed to the server.
    serverOptions.insert(serverOptions.end(), named.begin(), named.end());

    // Options, faults and negotiation are all set before start().
    xtarvod::Server server(options);
    server.setServerOptions(serverOptions);
    server.setFaults(faults);
    server.setNegotiation(negotiation, negotiationValue);
    if (!server.start()) {
        std::fprintf(stderr, "xtarvod: cannot listen (port %u, certificates in %s)\n", options.port,
                     options.pkiDir.c_str());
        return 1;
    }
    // The flush makes the line visible at once even when stdout is a pipe and so fully buffered.
    std::printf("xtarvod listening on 127.0.0.1:%u\n", server.port());
    std::fflush(stdout);
    // Counts the requests already printed. Each poll copies the whole list and prints only those
    // past this index, which relies on the list only growing.
    size_t logged = 0;
    while (!stopRequested) {
        // The stop flag is checked at most every 100 ms, so a signal can take that long to end the
        // program.
        usleep(100000);
        auto requests = server.requests();
        for (; logged < requests.size(); ++logged) {
            const auto &r = requests[logged];
            std::fprintf(stderr, "request sid=%08llx version=%d alternative=%d\n",
                         static_cast<unsigned long long>(r.sid), r.version, r.alternative);
        }
    }
    server.stop();
    return 0;
}
