// tarvod: the simulated storage server for tests and the demo.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gnutls/gnutls.h>

#include "tarvod/server.h"

namespace {

// Points at the server only between a successful start and the return of run, so a signal outside
// that window does nothing.
tarvod::Server *g_server = nullptr;

void onSignal(int)
{
    if (g_server)
        g_server->stop();
}

void usage()
{
    std::fprintf(stderr,
                 "usage: tarvod --state DIR [--listen ADDR] [--port N] [--plain] [--cert FILE] [--key FILE]\n"
                 "              [--registry VADIDI_STATE_DIR] [--open] [--fault NAME[@N]]... [--late-ms N]\n"
                 "              [--refuse COMMAND[@PATH]:CODE[:TEXT]]... [--quiet] [--control]\n"
                 "              [--vault [USER/]NAME]... [--root-file [USER/]NAME]...\n"
                 "faults: stray split late wrong-version unknown-alternative oversize garbage\n");
}

// The whole text must be one number within [low, high]. For "80x", stol consumes 2 of 3 characters
// and the text is refused. A non-number or a value beyond long makes stol throw, which also gives
// false. out is written only on success.
bool parseInt(const char *text, int low, int high, int &out)
{
    try {
        size_t used = 0;
        const long v = std::stol(text, &used);
        if (used != std::strlen(text) || v < low || v > high)
            return false;
        out = static_cast<int>(v);
        return true;
    } catch (...) {
        return false;
    }
}

// "REQUEST[@PATH]:CODE[:TEXT]": every request of that command (on PATH only,
// when given; a path without ":") answered with the error CODE (and TEXT as
// its message; none when absent).
bool parseRefusal(const std::string &text, tarvod::Refusal &out)
{
    // The first colon ends the request part. For "rm@/v/a:14:held", the request is "rm", the path
    // "/v/a", the code 14 and the message "held".
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    out.request = text.substr(0, colon);
    const size_t at = out.request.find('@');
    if (at != std::string::npos) {
        out.path = out.request.substr(at + 1);
        out.request.resize(at);
        // A path given after "@" must be non-empty and absolute, so "rm@:14" and "rm@v:14" are
        // refused.
        if (out.path.empty() || out.path[0] != '/')
            return false;
    }
    static const char *const known[] = {
        "ticket", "auth",    "options", "getdir",    "getattr", "ogetattr", "read",         "oread",      "create",
        "write",  "owrite",  "append",  "mkdir",     "rm",      "rename",   "open",         "close",      "evault",
        "stat",   "history", "cleanup", "newevault", "vendor",  "admin",    "createevault", "getevaults", "setevault"};
    // Only these request names are accepted, and the name is compared after the path has been cut
    // off.
    if (std::find(std::begin(known), std::end(known), out.request) == std::end(known))
        return false;
    // Only the second colon is searched for, so the message keeps any further colons. The code
    // must be a whole number from 0 to 1000.
    const size_t second = text.find(':', colon + 1);
    const std::string code =
        text.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
    int value = 0;
    if (!parseInt(code.c_str(), 0, 1000, value))
        return false;
    out.code = value;
    out.message = second == std::string::npos ? std::string() : text.substr(second + 1);
    return true;
}

// Control commands from standard input, one a line, each answered on
// standard output (see Server::command), until the input ends or the
// server stops.
void readControl(tarvod::Server &server, const std::atomic<bool> &stopping)
{
    std::string pending;
    char chunk[4096];
    while (!stopping) {
        pollfd in{0, POLLIN, 0};
        // The 200 ms timeout makes the loop look at stopping at least that often, so the thread
        // ends soon after run returns. An interrupted poll is retried, and any other poll error
        // ends the thread.
        const int ready = ::poll(&in, 1, 200);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        // End of input (0) or a read error ends the thread; the server keeps running.
        if (n <= 0)
            return;
        pending.append(chunk, static_cast<size_t>(n));
        // A read may bring several lines or part of one. Each complete line is answered in turn,
        // and an unfinished tail waits in pending for the next read.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string answer = server.command(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            std::fwrite(answer.data(), 1, answer.size(), stdout);
            // Flushed after every answer, so a reader on a pipe sees it at once.
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    bool control = false;
    tarvod::Options options;
    // The certificate and key default to the build's PKI folder. --cert and --key replace these
    // defaults because arguments are parsed afterwards.
    const std::string pki = TARVOD_DEFAULT_PKI_DIR;
    options.certFile = pki + "/server.pem";
    options.keyFile = pki + "/server-key.pem";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument that follows the option and advances i past it. A missing value
        // prints the usage and exits with 2.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--state") {
            options.stateDir = value();
        } else if (a == "--listen") {
            options.listen = value();
        } else if (a == "--port") {
            if (!parseInt(value(), 0, 65535, options.port)) {
                usage();
                return 2;
            }
        } else if (a == "--plain") {
            options.tls = false;
        } else if (a == "--cert") {
            options.certFile = value();
        } else if (a == "--key") {
            options.keyFile = value();
        } else if (a == "--registry") {
            options.registryDir = value();
        } else if (a == "--open") {
            options.open = true;
        } else if (a == "--fault") {
            tarvod::FaultRule rule{};
            if (!tarvod::parseFault(value(), rule)) {
                usage();
                return 2;
            }
            options.faults.push_back(rule);
        } else if (a == "--refuse") {
            tarvod::Refusal refusal;
            if (!parseRefusal(value(), refusal)) {
                usage();
                return 2;
            }
            options.refusals.push_back(refusal);
        } else if (a == "--late-ms") {
            if (!parseInt(value(), 0, 600000, options.lateMs)) {
                usage();
                return 2;
            }
        } else if (a == "--vault" || a == "--root-file") {
            tarvod::Seed seed;
            if (!tarvod::parseSeed(value(), a == "--root-file", seed)) {
                usage();
                return 2;
            }
            options.seeds.push_back(seed);
        } else if (a == "--quiet") {
            options.quiet = true;
        } else if (a == "--control") {
            control = true;
        } else {
            usage();
            return 2;
        }
    }
    // --state is the only option that must be given; an argument error of any kind exits with 2.
    if (options.stateDir.empty()) {
        usage();
        return 2;
    }
    std::error_code ec;
    // The state folder is created if needed. If creation fails or the path is not a folder, the
    // exit status is 1.
    std::filesystem::create_directories(options.stateDir, ec);
    if (ec || !std::filesystem::is_directory(options.stateDir)) {
        std::fprintf(stderr, "tarvod: cannot use the state folder %s\n", options.stateDir.c_str());
        return 1;
    }
    // The folder is limited to its owner, and umask 077 keeps files created later owner-only as
    // well.
    std::filesystem::permissions(options.stateDir, std::filesystem::perms::owner_all, ec);
    ::umask(077);

    // GnuTLS is set up before the server is built. Deinit runs after the server's scope closes, so
    // the server is destroyed first.
    gnutls_global_init();
    int rc = 0;
    {
        tarvod::Server server(options);
        std::string error;
        if (!server.start(&error)) {
            std::fprintf(stderr, "tarvod: %s\n", error.c_str());
            rc = 1;
        } else {
            // Signal handlers are installed only once the server has started. Ignoring SIGPIPE
            // makes a write to a closed peer fail instead of ending the process.
            g_server = &server;
            struct sigaction sa {};
            sa.sa_handler = onSignal;
            sigaction(SIGTERM, &sa, nullptr);
            sigaction(SIGINT, &sa, nullptr);
            signal(SIGPIPE, SIG_IGN);
            // The banner reports boundPort, not options.port. The tests take the port from the
            // text after the first colon and wait for "ready".
            std::printf("%s %s:%d\nready\n", options.tls ? "tls" : "plain", options.listen.c_str(), server.boundPort());
            std::fflush(stdout);
            std::atomic<bool> stopping{false};
            std::thread controller;
            if (control)
                controller = std::thread([&] { readControl(server, stopping); });
            server.run();
            // Set once run returns, so readControl leaves its loop, and the thread is joined
            // before the server goes out of scope.
            stopping = true;
            if (controller.joinable())
                controller.join();
            g_server = nullptr;
        }
    }
    gnutls_global_deinit();
    return rc;
}
