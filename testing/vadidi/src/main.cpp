// vadidi: the simulated VadiDI front end for tests and the demo.
//
//   vadidi --state DIR [--listen ADDR] [--tls-port N|off] [--http-port N|off]
//          [--cert FILE] [--key FILE] [--issuer-secret HEX]
//          [--new-verifier-key HEX] [--knob NAME=VALUE]... [--script FILE] [--quiet]
//
// serves until SIGTERM or SIGINT (exit 0). Once listening it prints
// "tls ADDR:PORT" and "http ADDR:PORT" (for the listeners it runs) and then
// "ready" on standard output; port 0 picks a free port. It logs what it does
// on standard error, never a ticket, code, key or record content.
//
// Administration of the state folder (run while the server runs or not):
//   vadidi --state DIR enroll (--serial HEX | --card KEYSIM_DIR)
//          (--code TEXT | --code-stdin) [--recovery-code TEXT]
//   vadidi --state DIR unenroll (--serial HEX | --card KEYSIM_DIR)
//   vadidi --state DIR users
//   vadidi --state DIR tickets
//   vadidi --state DIR record-get (--serial HEX | --card DIR) --name NAME [--out FILE]
//   vadidi --state DIR record-set (--serial HEX | --card DIR) --name NAME --in FILE
//   vadidi knobs                     lists the script settings
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <cryptopp/misc.h>

#include "keysim/card_state.h"
#include "vadidi/codes.h"
#include "vadidi/server.h"
#include "vadidi/state.h"

#ifndef VADIDI_DEFAULT_PKI_DIR
// Folder holding server.pem and server-key.pem when --cert and --key are not given; without a
// build definition it is the working folder.
#define VADIDI_DEFAULT_PKI_DIR "."
#endif

using namespace vadidi;

namespace {

// The reason, if any, and the synopsis go to standard error. The 2 is returned as the exit status
// for usage errors.
int usage(const std::string &why)
{
    if (!why.empty())
        std::fprintf(stderr, "vadidi: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: vadidi --state DIR [--listen ADDR] [--tls-port N|off] [--http-port N|off]\n"
                 "              [--cert FILE] [--key FILE] [--issuer-secret HEX]\n"
                 "              [--new-verifier-key HEX] [--knob NAME=VALUE]... [--script FILE] [--quiet]\n"
                 "       vadidi --state DIR enroll (--serial HEX|--card DIR) (--code TEXT|--code-stdin)\n"
                 "              [--recovery-code TEXT]\n"
                 "       vadidi --state DIR unenroll|users|tickets|record-get|record-set ...\n"
                 "       vadidi knobs\n");
    return 2;
}

// An empty command means serve. The optional admin values stay empty unless given, so each command
// checks the ones it needs.
struct Options {
    std::string state;
    std::string command;  // empty: serve
    ServerConfig server;
    bool quiet = false;
    std::optional<std::string> serial, card, code, recoveryCode, name, in, out;
    bool codeStdin = false;
};

// "off" sets off and returns nullopt. One to five decimal digits up to 65535 give a port, and "0"
// is allowed. Anything else returns nullopt with off false. The length check keeps stoul from
// overflowing.
std::optional<std::uint16_t> portValue(const std::string &s, bool &off)
{
    off = s == "off";
    if (off)
        return std::nullopt;
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long v = std::stoul(s);
    if (v > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// Returns "" on success or a message for usage. Defaults are set first so options override them.
// The first argument without a leading '-' becomes the command, and a second one is an error.
// Every option is accepted with any command.
std::string parse(int argc, char **argv, Options &o)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    o.server.certFile = std::string(VADIDI_DEFAULT_PKI_DIR) + "/server.pem";
    o.server.keyFile = std::string(VADIDI_DEFAULT_PKI_DIR) + "/server-key.pem";
    // The simulated key library's default issuer secret, replaced by --issuer-secret.
    o.server.issuerSecret = *fromHex(keysim::kDefaultIssuerSecretHex);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Takes the next argument as the value and advances i; at the end of the list it gives
        // nullopt.
        auto need = [&](const char *what) -> std::optional<std::string> {
            if (i + 1 >= args.size())
                return std::nullopt;
            (void)what;
            return args[++i];
        };
// Declares var or returns "OPTION needs WHAT" from parse. It must stand in its own branch, because
// it declares a variable.
#define NEED(var, what)                                                                                                \
    auto var = need(what);                                                                                             \
    if (!var)                                                                                                          \
        return a + " needs " + std::string(what);
        if (a == "--state") {
            NEED(v, "a folder");
            o.state = *v;
        } else if (a == "--listen") {
            NEED(v, "an address");
            o.server.address = *v;
        } else if (a == "--tls-port" || a == "--http-port") {
            NEED(v, "a port or off");
            bool off = false;
            auto p = portValue(*v, off);
            if (!p && !off)
                return "bad port " + *v;
            (a == "--tls-port" ? o.server.tlsPort : o.server.httpPort) = p;
        } else if (a == "--cert") {
            NEED(v, "a file");
            o.server.certFile = *v;
        } else if (a == "--key") {
            NEED(v, "a file");
            o.server.keyFile = *v;
        } else if (a == "--issuer-secret") {
            NEED(v, "hex digits");
            auto b = fromHex(*v);
            if (!b || b->empty())
                return "bad --issuer-secret";
            o.server.issuerSecret = *b;
        } else if (a == "--new-verifier-key") {
            // 64 hex digits decode to exactly 32 bytes; any other length is refused.
            NEED(v, "64 hex digits");
            auto b = fromHex(*v);
            if (!b || b->size() != 32)
                return "--new-verifier-key takes 64 hex digits";
            o.server.newVerifierKey = *b;
        } else if (a == "--knob") {
            NEED(v, "NAME=VALUE");
            std::string why;
            if (!o.server.knobs.set(*v, &why))
                return why;
        } else if (a == "--script") {
            NEED(v, "a file");
            o.server.scriptFile = *v;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--serial") {
            NEED(v, "hex digits");
            o.serial = *v;
        } else if (a == "--card") {
            NEED(v, "a keysim state folder");
            o.card = *v;
        } else if (a == "--code") {
            NEED(v, "a code");
            o.code = *v;
        } else if (a == "--code-stdin") {
            o.codeStdin = true;
        } else if (a == "--recovery-code") {
            NEED(v, "a code");
            o.recoveryCode = *v;
        } else if (a == "--name") {
            NEED(v, "a record name");
            o.name = *v;
        } else if (a == "--in") {
            NEED(v, "a file");
            o.in = *v;
        } else if (a == "--out") {
            NEED(v, "a file");
            o.out = *v;
        } else if (!a.empty() && a[0] != '-' && o.command.empty()) {
            o.command = a;
        } else {
            return "unknown argument " + a;
        }
#undef NEED
    }
    return "";
}

// The key identity an admin command names: --serial, or the serial of a
// simulated key's state folder.
std::optional<std::string> serialOf(const Options &o, std::string *error)
{
    // --serial takes precedence over --card. It is upper-cased before validSerial, so lower-case
    // input is accepted. error is written without a null check, so callers must pass one.
    if (o.serial) {
        std::string s = *o.serial;
        for (char &c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!StateStore::validSerial(s)) {
            *error = "a serial is 16 hex digits";
            return std::nullopt;
        }
        return s;
    }
    // readCardState may set its own message; the generic one is used only when it sets none.
    if (o.card) {
        auto card = keysim::readCardState(*o.card, error);
        if (!card) {
            if (error->empty())
                *error = "no simulated key in " + *o.card;
            return std::nullopt;
        }
        // Upper-cased to match the folder names that validSerial accepts.
        std::string s = keysim::toHex(card->serial);
        for (char &c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
    *error = "name the key with --serial or --card";
    return std::nullopt;
}

// Re-enrolling keeps the stored recovery key salt, recovery code and creation time. It replaces
// the code verifier using a new 16-byte salt and resets failures to 0. A recovery code is replaced
// only when given. A failure to load the stored user is ignored, and enrolling starts from an
// empty user.
int enroll(const Options &o, StateStore &store)
{
    std::string why;
    auto serial = serialOf(o, &why);
    if (!serial)
        return usage(why);
    std::string code;
    if (o.codeStdin) {
        // One line is read without its newline, so a code from standard input cannot contain a
        // line break.
        if (!std::getline(std::cin, code))
            return usage("no code on standard input");
    } else if (o.code) {
        code = *o.code;
    } else {
        return usage("enroll needs --code or --code-stdin");
    }
    User u;
    if (auto existing = store.loadUser(*serial, &why))
        u = *existing;
    u.serial = *serial;
    Bytes salt = randomBytes(16);
    u.code = Verifier{salt, makeVerifier(code, salt)};
    u.failures = 0;
    // Wipes the local copy of the code once its verifier is made.
    CryptoPP::SecureWipeBuffer(code.data(), code.size());
    if (o.recoveryCode) {
        Bytes rsalt = randomBytes(16);
        u.recoveryCode = Verifier{rsalt, makeVerifier(*o.recoveryCode, rsalt)};
    }
    if (!store.saveUser(u, &why)) {
        std::fprintf(stderr, "vadidi: %s\n", why.c_str());
        return 1;
    }
    std::printf("enrolled %s\n", serial->c_str());
    return 0;
}

// knobs is handled before the state folder is opened, so it needs none. StateStore::open creates
// the folder layout even for listing commands.
int admin(const Options &o)
{
    if (o.command == "knobs") {
        for (const auto &[name, help] : Knobs::catalogue())
            std::printf("%-24s %s\n", name.c_str(), help.c_str());
        return 0;
    }
    if (o.state.empty())
        return usage("--state is required");
    std::string why;
    auto store = StateStore::open(o.state, &why);
    if (!store) {
        std::fprintf(stderr, "vadidi: %s\n", why.c_str());
        return 1;
    }
    if (o.command == "enroll")
        return enroll(o, *store);
    if (o.command == "unenroll") {
        auto serial = serialOf(o, &why);
        if (!serial)
            return usage(why);
        if (!store->removeUser(*serial, &why)) {
            std::fprintf(stderr, "vadidi: %s\n", why.c_str());
            return 1;
        }
        return 0;
    }
    if (o.command == "users") {
        // Users whose file fails to load are skipped without a message.
        for (const std::string &s : store->listUsers()) {
            auto u = store->loadUser(s, &why);
            if (!u)
                continue;
            std::printf("%s code=%s recovery-code=%s recovery-key=%s failures=%lld records=%zu\n", s.c_str(),
                        u->code ? "yes" : "no", u->recoveryCode ? "yes" : "no",
                        u->recoveryKeySalt.empty() ? "no" : "yes", static_cast<long long>(u->failures),
                        store->listRecords(s).size());
        }
        return 0;
    }
    if (o.command == "tickets") {
        // Prints digests, since the ticket texts are never stored.
        for (const TicketEntry &e : store->tickets().list(&why)) {
            std::printf("%s tid=%s service=%s serial=%s code-proven=%s time=%lld\n", e.ticketSha256.c_str(),
                        e.transparentId ? std::to_string(*e.transparentId).c_str() : "none", e.service.c_str(),
                        e.serial.c_str(), e.codeProven ? "yes" : "no", static_cast<long long>(e.time));
        }
        return 0;
    }
    if (o.command == "record-get" || o.command == "record-set") {
        auto serial = serialOf(o, &why);
        if (!serial)
            return usage(why);
        if (!o.name)
            return usage("--name is required");
        if (o.command == "record-get") {
            // The bytes of --name, exactly as typed, are the record name.
            auto data = store->readRecord(*serial, view(*o.name), &why);
            if (!data) {
                // An empty error means the record is missing or the name is invalid.
                std::fprintf(stderr, "vadidi: %s\n", why.empty() ? "no such record" : why.c_str());
                return 1;
            }
            if (o.out) {
                if (!files::writeAtomic(*o.out, *data, &why)) {
                    std::fprintf(stderr, "vadidi: %s\n", why.c_str());
                    return 1;
                }
            } else {
                std::fwrite(data->data(), 1, data->size(), stdout);
            }
            return 0;
        }
        if (!o.in)
            return usage("--in is required");
        // The input cap matches the store's 64 MiB record file limit.
        auto data = files::readAll(*o.in, 64 * 1024 * 1024, &why);
        // A missing input file leaves why empty, which selects the generic message.
        if (!data || !store->writeRecord(*serial, view(*o.name), *data, &why)) {
            std::fprintf(stderr, "vadidi: %s\n", why.empty() ? "cannot read the input" : why.c_str());
            return 1;
        }
        return 0;
    }
    return usage("unknown command " + o.command);
}

// Blocks SIGTERM and SIGINT before the Server starts, so threads created later inherit the mask.
// It then starts, prints the ports and "ready", waits on the signal descriptor and stops the
// server.
int serve(Options &o)
{
    if (o.state.empty())
        return usage("--state is required");
    if (!o.server.tlsPort && !o.server.httpPort)
        return usage("both ports are off");
    o.server.stateDir = o.state;
    // Static so the non-capturing log function can reach it; it keeps lines from concurrent
    // callers whole.
    static std::mutex logMutex;
    if (!o.quiet) {
        o.server.log = [](const std::string &line) {
            std::lock_guard<std::mutex> lock(logMutex);
            std::time_t now = std::time(nullptr);
            char stamp[32];
            // localtime returns a shared buffer, and calling it under logMutex keeps log callers
            // from overwriting each other's result.
            std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
            std::fprintf(stderr, "%s vadidi %s\n", stamp, line.c_str());
        };
    }

    // SIGTERM and SIGINT arrive through a descriptor; every thread blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Ignoring SIGPIPE makes a write to a closed connection fail with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    int sfd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (sfd < 0) {
        std::perror("vadidi: signalfd");
        return 1;
    }

    Server server(o.server);
    std::string why;
    if (!server.start(&why)) {
        std::fprintf(stderr, "vadidi: %s\n", why.c_str());
        return 1;
    }
    // The port printed is the server's own, so a requested 0 shows the port actually chosen.
    if (o.server.tlsPort)
        std::printf("tls %s:%u\n", o.server.address.c_str(), server.tlsPort());
    if (o.server.httpPort)
        std::printf("http %s:%u\n", o.server.address.c_str(), server.httpPort());
    std::printf("ready\n");
    // The flush lets a parent reading through a pipe see "ready" at once.
    std::fflush(stdout);
    if (o.server.log)
        o.server.log("serving the state folder " + o.state);

    signalfd_siginfo info{};
    // Blocks until a signal arrives, retrying on EINTR; any other result of read also ends the
    // wait.
    while (::read(sfd, &info, sizeof info) < 0 && errno == EINTR) {}
    if (o.server.log)
        o.server.log("stopping");
    server.stop();
    ::close(sfd);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    std::string why = parse(argc, argv, o);
    if (!why.empty())
        return usage(why);
    // An exception thrown while running a command or the server is printed and gives exit status
    // 1.
    try {
        if (!o.command.empty())
            return admin(o);
        return serve(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vadidi: %s\n", e.what());
        return 1;
    }
}
