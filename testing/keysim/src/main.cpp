// keysim: the simulated Tessivo key for tests and the demo.
//
//   keysim --state DIR [transports] [key options]
//   keysim wrap --state DIR --type T --bits B --in FILE --out FILE
//
// Transports (any together; they share one key):
//   --vpcd [HOST:]PORT     be the card of pcscd's vpcd reader (usually 35963)
//   --ejected              start with the card out of the reader
//   --net HOST:PORT        network key on TCP ('w' framing); port 0 = any
//   --discovery [HOST:]PORT  answer discovery searches on UDP (26003)
//   --multicast PORT       also join 239.255.255.250 on PORT (1900)
//   --advertise HOST       host named in discovery replies
//   --pair-id TEXT         pair id in discovery replies (default "pairid")
//   --discovery-status N, --discovery-no-headers, --discovery-duplicate,
//   --discovery-silent     discovery fault switches
//   --control PATH         UNIX socket for control commands (control.h)
// Key options:
//   --mode current|legacy|none, --display, --atr HEX, --info-flags HEX,
//   --aid80 N, --aid81 N, --info10 HEX, --info11 HEX, --info18 TEXT,
//   --confirm-delay MS, --confirm-refuse, --get-response, --wrong-length,
//   --fault INS:P1:SW[:COUNT|always] (repeatable), --quiet
// Used only when the folder holds no card yet:
//   --serial HEX (8 bytes), --blank, --issuer-secret HEX
//
// When everything is set up the program prints one line per endpoint on
// standard output ("net HOST:PORT", "discovery HOST:PORT", "vpcd HOST:PORT",
// "control PATH") and then "ready". SIGTERM or SIGINT ends it (exit 0);
// SIGUSR1 ejects the card, SIGUSR2 inserts it, SIGHUP resets the key.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include <cryptopp/files.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include "control.h"
#include "discovery.h"
#include "event_loop.h"
#include "keysim/card_state.h"
#include "keysim/engine.h"
#include "keysim/rsa_key.h"
#include "keysim/wrap.h"
#include "log.h"
#include "net.h"
#include "net_key.h"
#include "vpcd_card.h"

using namespace keysim;

namespace {

// Prints the reason, if any, and the usage text to standard error, then returns exit status 2 so
// callers can return it directly.
int usage(const std::string &why)
{
    if (!why.empty())
        std::fprintf(stderr, "keysim: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: keysim --state DIR [--vpcd [HOST:]PORT] [--net HOST:PORT] [--discovery [HOST:]PORT]\n"
                 "              [--control PATH] [key options]   (see the head of main.cpp)\n"
                 "       keysim wrap --state DIR --type T --bits B --in FILE --out FILE\n");
    return 2;
}

// Collects the parsed command line. Transport fields stay empty unless their option was given, and
// main starts only the transports whose field is set.
struct Options {
    std::string state;
    std::optional<HostPort> vpcd;
    bool ejected = false;
    std::optional<HostPort> net;
    std::optional<HostPort> discovery;
    std::optional<std::uint16_t> multicast;
    std::optional<std::string> advertise;
    std::string pairId = "pairid";
    // Sent as the status code of discovery replies; parse accepts exactly three decimal digits
    // here.
    int discoveryStatus = 200;
    bool discoveryHeaders = true, discoveryDuplicate = false, discoverySilent = false;
    std::optional<std::string> control;
    // Each entry is one text command for Engine::control, such as "set mode legacy" or "fault
    // ...". They are replayed in command-line order before any transport starts.
    std::vector<std::string> keyCommands;  // Engine::control lines
    // Handed to Engine::open, which uses it when it creates a new card.
    NewCardOptions fresh;
    bool quiet = false;
};

// Accepts one to five decimal digits with a value of at most 65535. An empty string, signs, spaces
// and "70000" all give nullopt. The digit check comes first so stoul cannot throw.
std::optional<std::uint16_t> portNumber(const std::string &s)
{
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long v = std::stoul(s);
    if (v > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// Returns an error text, empty on success.
std::string parse(int argc, char **argv, Options &o)
{
    // Skips argv[0]. The lambdas below advance i themselves when an option takes a value.
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Consumes the next argument as this option's value. It returns nullopt when the option is
        // the last word.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        // A missing value throws std::invalid_argument, which main catches and turns into a usage
        // message. Other errors come back as returned text.
        auto need = [&](const char *what) -> std::string {
            auto v = value();
            if (!v)
                throw std::invalid_argument(a + " needs " + what);
            return *v;
        };
        // Key options are not applied here. They are queued as "set KNOB VALUE" lines, so they are
        // checked by the engine's own control parser later, e.g. "--aid80 3" becomes "set aid80
        // 3".
        auto set = [&](const std::string &knob, const std::string &v) {
            o.keyCommands.push_back("set " + knob + " " + v);
        };
        if (a == "--state")
            o.state = need("a folder");
        else if (a == "--vpcd") {
            auto hp = parseHostPort(need("a port"), "127.0.0.1");
            if (!hp)
                return "bad --vpcd address";
            o.vpcd = hp;
        } else if (a == "--ejected")
            o.ejected = true;
        else if (a == "--net") {
            auto hp = parseHostPort(need("an address"), "127.0.0.1");
            if (!hp)
                return "bad --net address";
            o.net = hp;
        } else if (a == "--discovery") {
            auto hp = parseHostPort(need("a port"), "0.0.0.0");
            if (!hp)
                return "bad --discovery address";
            o.discovery = hp;
        } else if (a == "--multicast") {
            auto p = portNumber(need("a port"));
            if (!p)
                return "bad --multicast port";
            o.multicast = p;
        } else if (a == "--advertise")
            o.advertise = need("a host");
        else if (a == "--pair-id")
            o.pairId = need("a text");
        else if (a == "--discovery-status") {
            // Only a three-digit number is accepted. "200" and "404" pass, while "20" and "2000"
            // are rejected.
            auto v = need("a status");
            if (v.size() != 3 || v.find_first_not_of("0123456789") != std::string::npos)
                return "bad --discovery-status";
            o.discoveryStatus = std::stoi(v);
        } else if (a == "--discovery-no-headers")
            o.discoveryHeaders = false;
        else if (a == "--discovery-duplicate")
            o.discoveryDuplicate = true;
        else if (a == "--discovery-silent")
            o.discoverySilent = true;
        else if (a == "--control")
            o.control = need("a path");
        else if (a == "--mode")
            set("mode", need("current, legacy or none"));
        else if (a == "--display")
            set("display", "on");
        else if (a == "--atr")
            set("atr", need("hex bytes"));
        else if (a == "--info-flags")
            set("info-flags", need("a hex byte"));
        else if (a == "--aid80")
            set("aid80", need("a number"));
        else if (a == "--aid81")
            set("aid81", need("a number"));
        else if (a == "--info10")
            set("info10", need("hex bytes"));
        else if (a == "--info11")
            set("info11", need("hex bytes"));
        else if (a == "--info18")
            set("info18", need("a text"));
        else if (a == "--confirm-delay")
            set("confirm-delay", need("milliseconds"));
        else if (a == "--confirm-refuse")
            set("confirm-refuse", "on");
        else if (a == "--get-response")
            set("get-response", "on");
        else if (a == "--wrong-length")
            set("wrong-length", "on");
        else if (a == "--fault")
            o.keyCommands.push_back("fault " + need("INS:P1:SW[:COUNT]"));
        else if (a == "--quiet")
            o.quiet = true;
        else if (a == "--serial") {
            // The serial must decode to exactly kSerialLength bytes, or the option is rejected.
            auto b = fromHex(need("8 hex bytes"));
            if (!b || b->size() != kSerialLength)
                return "--serial needs 8 bytes in hex";
            o.fresh.serial = *b;
        } else if (a == "--blank")
            o.fresh.blank = true;
        else if (a == "--issuer-secret") {
            auto b = fromHex(need("hex bytes"));
            if (!b || b->empty())
                return "bad --issuer-secret";
            // The decoded plain buffer is passed to wipe once its contents have gone into
            // issuerSecret.
            o.fresh.issuerSecret = secure(*b);
            wipe(b->data(), b->size());
        } else if (a == "--help" || a == "-h")
            return "help";
        else
            return "unknown option " + a;
    }
    // This check runs only after every argument was read, so an unknown option or a bad value is
    // reported before a missing --state.
    if (o.state.empty())
        return "--state is required";
    return {};
}

// ---------------------------------------------------------------------------

bool readFile(const std::string &path, SecureBytes *out)
{
    // Reads the whole file in binary mode into out. It returns false only when the file cannot be
    // opened.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Handles "keysim wrap": it reads the card from the state folder, loads the input key material and
// writes the wrapped result to --out. Any failure exits with usage status 2.
int wrapCommand(int argc, char **argv)
{
    std::map<std::string, std::string> a;
    // Options are taken as flag/value pairs starting after "wrap". A later repeat of a flag
    // overwrites the earlier one.
    for (int i = 2; i + 1 < argc; i += 2)
        a[argv[i]] = argv[i + 1];
    // An odd number of words after "wrap" leaves one word unpaired, and the whole call is rejected
    // here.
    if ((argc - 2) % 2 != 0 || !a.count("--state") || !a.count("--type") || !a.count("--bits") || !a.count("--in") ||
        !a.count("--out"))
        return usage("wrap needs --state, --type, --bits, --in and --out");
    std::string error;
    auto card = readCardState(a["--state"], &error);
    if (!card)
        return usage(error.empty() ? "the folder holds no card" : error);
    // portNumber doubles as a decimal parser. The type must also fit a byte, so "300" passes
    // portNumber but fails the check below.
    auto type = portNumber(a["--type"]);
    auto bits = portNumber(a["--bits"]);
    if (!type || *type > 255 || !bits)
        return usage("bad --type or --bits");
    SecureBytes value;
    if (!readFile(a["--in"], &value))
        return usage("cannot read " + a["--in"]);
    if (*type == kKeyTypeRsaCrt) {
        // An RSA key arrives as PKCS #8 or PKCS #1 DER and is stored as the
        // key's own slot value.
        CryptoPP::InvertibleRSAFunction key;
        bool loaded = false;
        // First attempt: Crypto++ Load reads a PKCS #8 PrivateKeyInfo.
        try {
            CryptoPP::ByteQueue q;
            q.Put(value.data(), value.size());
            key.Load(q);
            loaded = true;
        } catch (const CryptoPP::Exception &) {}
        if (!loaded) {
            // Second attempt on a fresh queue, since the first may have consumed bytes.
            // BERDecodePrivateKey reads a bare PKCS #1 RSAPrivateKey.
            try {
                CryptoPP::ByteQueue q;
                q.Put(value.data(), value.size());
                key.BERDecodePrivateKey(q, false, q.MaxRetrievable());
                loaded = true;
            } catch (const CryptoPP::Exception &) {}
        }
        if (!loaded)
            return usage("--in is not an RSA private key in DER");
        // The DER input is replaced by encodeRsaValue's encoding, so wrapKey receives that form
        // and never the DER bytes.
        value = encodeRsaValue(key);
    }
    Bytes wrapped = wrapKey(*card, static_cast<std::uint8_t>(*type), *bits, value);
    // The file is created with mode 0600 and any existing content is truncated. A short write is
    // treated like a failed one.
    int fd = ::open(a["--out"].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, wrapped.data(), wrapped.size()) != static_cast<ssize_t>(wrapped.size())) {
        if (fd >= 0)
            ::close(fd);
        return usage("cannot write " + a["--out"]);
    }
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // "wrap" must be the first argument; anywhere else it is an unknown option.
    if (argc > 1 && std::string(argv[1]) == "wrap")
        return wrapCommand(argc, argv);
    Options o;
    try {
        // parse returns the text "help" for --help or -h, which prints the usage with no error
        // line and still exits 2.
        std::string why = parse(argc, argv, o);
        if (why == "help")
            return usage("");
        if (!why.empty())
            return usage(why);
    } catch (const std::invalid_argument &e) {
        return usage(e.what());
    }
    setQuiet(o.quiet);

    // These signals are blocked so they queue on the signalfd instead of running their default
    // actions. The mask must be in place before signalfd is created and before the loop starts.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP})
        sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    // With SIGPIPE ignored, writing to a socket whose peer is gone returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    Fd sigfd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));

    std::string error;
    // A folder that cannot be opened or created ends the program with status 1, before any
    // transport exists.
    auto engine = Engine::open(o.state, EngineConfig{}, o.fresh, &error);
    if (!engine) {
        std::fprintf(stderr, "keysim: %s\n", error.c_str());
        return 1;
    }
    // Queued key options are applied before any transport can deliver an APDU. Any answer that
    // does not start with "ok" is shown with the offending line and ends the program with status
    // 2.
    for (const std::string &line : o.keyCommands) {
        std::string answer = engine->control(line);
        if (answer.rfind("ok", 0) != 0)
            return usage(line + ": " + answer);
    }
    // quiet() is checked on each engine log line, so --quiet silences only the engine's lines.
    // main's own logLine calls still print.
    engine->setLogger([](const std::string &line) {
        if (!quiet())
            logLine(line);
    });
    logLine("key " + toHex(engine->card().serial) + " from " + o.state);

    EventLoop loop;
    std::unique_ptr<VpcdCard> card;
    std::unique_ptr<NetKeyServer> net;
    std::unique_ptr<DiscoveryResponder> discovery;
    std::unique_ptr<ControlServer> control;
    // Endpoint lines are collected and printed only after every transport was built. If a
    // constructor throws, the program exits 1 without printing "ready".
    std::ostringstream ready;
    try {
        // The network key is built first so discovery can advertise its bound address. With port 0
        // that address already holds the port the kernel chose.
        if (o.net) {
            net = std::make_unique<NetKeyServer>(loop, *engine, *o.net);
            ready << "net " << net->address().host << ":" << net->address().port << "\n";
        }
        if (o.discovery) {
            DiscoveryConfig dc;
            dc.listen = *o.discovery;
            dc.multicastPort = o.multicast;
            if (net)
                dc.key = net->address();
            dc.advertiseHost = o.advertise;
            dc.pairId = o.pairId;
            dc.status = o.discoveryStatus;
            dc.headers = o.discoveryHeaders;
            dc.duplicate = o.discoveryDuplicate;
            dc.silent = o.discoverySilent;
            discovery = std::make_unique<DiscoveryResponder>(loop, dc);
            // The discovery port is read back from the responder, so a listen port of 0 prints the
            // real port. The vpcd line prints the configured address, since the card connects out
            // to it.
            ready << "discovery " << o.discovery->host << ":" << discovery->port() << "\n";
        }
        if (o.vpcd) {
            card = std::make_unique<VpcdCard>(loop, *engine, *o.vpcd, !o.ejected);
            ready << "vpcd " << o.vpcd->host << ":" << o.vpcd->port << "\n";
        }
        if (o.control) {
            // The handler captures card, discovery and engine by reference. That holds because
            // control is destroyed first at shutdown, below.
            control = std::make_unique<ControlServer>(loop, *o.control, [&](const std::string &line) -> std::string {
                std::istringstream in(line);
                std::vector<std::string> w;
                for (std::string x; in >> x;)
                    w.push_back(x);
                if (w.empty())
                    return "error empty command";
                // All three words report the card state afterwards, e.g. "ok inserted connected"
                // or "ok ejected"; "status" changes nothing.
                if (w[0] == "eject" || w[0] == "insert" || w[0] == "status") {
                    if (!card)
                        return "error no card transport (--vpcd)";
                    if (w[0] == "eject")
                        card->eject();
                    if (w[0] == "insert")
                        card->insert();
                    return std::string("ok ") + (card->inserted() ? "inserted" : "ejected") +
                        (card->connected() ? " connected" : "");
                }
                if (w[0] == "discovery") {
                    if (!discovery)
                        return "error no discovery responder (--discovery)";
                    return discovery->control(w);
                }
                // Any other command goes unchanged to the engine, in the same syntax as the queued
                // key options.
                return engine->control(line);
            });
            ready << "control " << *o.control << "\n";
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "keysim: %s\n", e.what());
        return 1;
    }
    // Without any transport, only the signals handled below can change the key.
    if (!card && !net && !discovery && !control)
        logLine("no transport given; the key only answers signals");

    // The signalfd is non-blocking, so this loop drains every queued signal and stops when read no
    // longer returns a whole signalfd_siginfo.
    loop.watch(sigfd.get(), POLLIN, [&](short) {
        signalfd_siginfo info{};
        while (::read(sigfd.get(), &info, sizeof info) == sizeof info) {
            switch (info.ssi_signo) {
            case SIGTERM:
            case SIGINT:
                logLine("stopping on signal " + std::to_string(info.ssi_signo));
                // stop() only clears the loop's running flag. Signals still queued in this batch
                // are handled before the handler returns.
                loop.stop();
                break;
            case SIGUSR1:
                if (card)
                    card->eject();
                break;
            case SIGUSR2:
                if (card)
                    card->insert();
                break;
            case SIGHUP:
                // SIGHUP resets only the engine; whether the card is inserted or connected stays
                // as it is.
                engine->reset();
                logLine("key reset");
                break;
            }
        }
    });

    // std::endl flushes, so a parent reading standard output through a pipe sees "ready" at once.
    std::cout << ready.str() << "ready" << std::endl;
    try {
        loop.run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "keysim: %s\n", e.what());
        return 1;
    }
    // The control server goes first because its handler uses card and discovery. Each transport is
    // released while the loop still exists, before "stopped" is logged.
    control.reset();
    card.reset();
    discovery.reset();
    net.reset();
    logLine("stopped");
    return 0;
}
