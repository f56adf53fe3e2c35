// The keysim program as a network key: discovery on UDP port 26003 and APDUs
// over TCP with 'w' framing. Each test runs in its own network namespace, so
// the fixed discovery port never clashes with other tests.
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "keysim/applet.h"
#include "support.h"

namespace keysim::test {
namespace {

using namespace std::chrono_literals;

// Starts the keysim program as a child process in an isolated network namespace and talks to it
// the way a host would: a UDP search datagram to the discovery port, a parse of the HTTP-like
// reply, then APDUs over TCP. Each APDU frame is the byte 'w', a two-byte big-endian length and
// the APDU, and replies come back in the same form. The program reports its bound addresses
// through its stdout ready output, and a control socket in the temp folder switches discovery
// faults on and off. Further tests check that bad command lines end with exit code 2 and that keys
// made by the wrap subcommand upload into the card.
const std::string kSearch =
    "m-search * HTTP/1.1\nhost: 239.255.255.250:1900\nman: ssdp:discover\nst: urn:vexlor:token:any\n\n";

// Sends one datagram to 127.0.0.1:port and collects the replies that come
// within `wait`, ending 150 ms after the last one.
std::vector<std::string> ask(std::uint16_t port, const std::string &datagram, std::chrono::milliseconds wait)
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    std::vector<std::string> replies;
    // The deadline starts at the full wait and only ever moves earlier.
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{s, POLLIN, 0};
        // A timeout or poll error ends the collection.
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1)
            break;
        char buf[1024];
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n > 0) {
            replies.emplace_back(buf, static_cast<std::size_t>(n));
            // Each reply moves the deadline to 150 ms from now, never later than the first
            // deadline; with a 1 s wait and one reply at 100 ms, collecting ends at 250 ms.
            end = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(150));
        }
    }
    ::close(s);
    return replies;
}

// The reply read the way the host reads it: lines split at LF, trimmed of
// CR; the first line's three items; "key: value" headers.
struct Parsed {
    std::string version, reason;
    int status = 0;
    std::map<std::string, std::string> headers;
};
Parsed parseReply(const std::string &text)
{
    Parsed p;
    std::istringstream in(text);
    bool first = true;
    for (std::string line; std::getline(in, line);) {
        // Trailing CR and spaces are trimmed, so CRLF and LF replies read the same and a line of
        // only CR counts as blank.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        if (first) {
            std::istringstream f(line);
            // The stream extraction stops at whitespace, so reason holds only the first word of
            // the phrase.
            f >> p.version >> p.status >> p.reason;
            first = false;
            continue;
        }
        auto colon = line.find(':');
        // Lines without a colon are skipped rather than treated as errors.
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        // Header keys keep their case, and a repeated key keeps its last value.
        p.headers[key] = value;
    }
    return p;
}

std::vector<std::string> split(const std::string &s, char c)
{
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    // A trailing separator yields no empty last part, but two separators in a row yield an empty
    // part between them.
    while (std::getline(in, part, c))
        out.push_back(part);
    return out;
}

class Connection {
public:
    explicit Connection(const std::string &hostPort)
    {
        // The last colon splits host from port; std::stoi throws if the port part is not a number.
        auto colon = hostPort.rfind(':');
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostPort.substr(colon + 1))));
        ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Connection() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; the result is
    // discarded on purpose.
    void sendRaw(const Bytes &b) { (void)!::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
    // Reads exactly n bytes; false when the key closed the connection.
    bool readExactly(Bytes &out, std::size_t n)
    {
        out.resize(n);
        std::size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            // Each wait for more data is capped at 5 s, so a silent key fails the read instead of
            // hanging the test.
            if (::poll(&p, 1, 5000) != 1)
                return false;
            ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    std::optional<Bytes> exchange(const std::string &hex)
    {
        Bytes apdu = hx(hex);
        Bytes frame{'w'};
        putBe16(frame, static_cast<unsigned>(apdu.size()));
        append(frame, apdu);
        sendRaw(frame);
        Bytes head, body;
        // The reply header is the 'w' marker and a two-byte length; any other marker or a short
        // read yields no reply.
        if (!readExactly(head, 3) || head[0] != 'w')
            return std::nullopt;
        if (!readExactly(body, be16(head.data() + 1)))
            return std::nullopt;
        return body;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::vector<std::string> keysimArgs(const TempDir &dir, std::vector<std::string> extra)
{
    // Port 0 on the TCP address lets the system choose the port, which the program reports as
    // "net"; discovery listens on the fixed port, which the namespace keeps private.
    std::vector<std::string> args{KEYSIM_PROGRAM, "--state",         dir / "card", "--net",    "127.0.0.1:0",
                                  "--discovery",  "127.0.0.1:26003", "--control",  dir / "ctl"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(KeysimNetworkKey, DiscoveryAnnouncesTheKeyAndApdusFlowOverTcp)
{
    runIsolated([] {
        TempDir dir;
        Process keysim(keysimArgs(dir, {"--pair-id", "PAIR42"}), dir / "out", dir / "err");
        auto ready = waitReady(dir / "out", 60s);
        ASSERT_TRUE(ready) << readFile(dir / "err");
        EXPECT_EQ((*ready)["discovery"], "127.0.0.1:26003");

        auto replies = ask(26003, kSearch, 1s);
        ASSERT_EQ(replies.size(), 1u) << readFile(dir / "err");
        Parsed p = parseReply(replies[0]);
        EXPECT_EQ(p.version, "HTTP/1.1");
        EXPECT_EQ(p.status, 200);
        // The AL header must carry the TCP address the program reported, which the client then
        // connects to.
        EXPECT_EQ(p.headers["AL"], (*ready)["net"]);
        auto st = split(p.headers["ST"], ':');
        ASSERT_GE(st.size(), 4u);
        // The ST value splits on ':' and its fourth part carries the pair id given on the command
        // line.
        EXPECT_EQ(st[3], "PAIR42");

        // Only the exact search text is answered.
        EXPECT_TRUE(ask(26003, kSearch.substr(0, 91), 300ms).empty());
        std::string upper = kSearch;
        upper[0] = 'M';
        // Matching is case-sensitive: changing only the first letter to upper case is enough to go
        // unanswered.
        EXPECT_TRUE(ask(26003, upper, 300ms).empty());

        Connection c(p.headers["AL"]);
        ASSERT_TRUE(c.connected());
        auto select = c.exchange("00A404000AA0000004910000000101");
        ASSERT_TRUE(select);
        EXPECT_EQ(swOf(*select), 0x9000);
        auto random = c.exchange("00F0402000");
        ASSERT_TRUE(random);
        // The reply holds 32 data bytes followed by the two-byte status word.
        EXPECT_EQ(random->size(), 32u + 2);

        // A second client shares the same key.
        Connection other(p.headers["AL"]);
        // The second connection sends no select of its own and is still answered with success.
        auto list = other.exchange("00F03000");
        ASSERT_TRUE(list);
        EXPECT_EQ(swOf(*list), 0x9000);

        keysim.signal(SIGTERM);
        auto status = keysim.wait(10s);
        ASSERT_TRUE(status);
        // SIGTERM must end the program with exit status 0.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(dir / "err");
    });
}

TEST(KeysimNetworkKey, DiscoveryFaultSwitches)
{
    runIsolated([] {
        TempDir dir;
        Process keysim(keysimArgs(dir, {}), dir / "out", dir / "err");
        ASSERT_TRUE(waitReady(dir / "out", 60s)) << readFile(dir / "err");
        const std::string ctl = dir / "ctl";

        auto plain = ask(26003, kSearch, 1s);
        ASSERT_EQ(plain.size(), 1u);
        // Without --pair-id the fourth ST part is "pairid".
        EXPECT_EQ(split(parseReply(plain[0]).headers["ST"], ':').at(3), "pairid") << "no pair id by default";

        // Each control command answers "ok" when accepted; the status switch changes the status
        // code of the next replies.
        ASSERT_EQ(controlCommand(ctl, "discovery status 404"), "ok");
        auto r = ask(26003, kSearch, 1s);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(parseReply(r[0]).status, 404);

        ASSERT_EQ(controlCommand(ctl, "discovery status 200"), "ok");
        ASSERT_EQ(controlCommand(ctl, "discovery headers off"), "ok");
        r = ask(26003, kSearch, 1s);
        ASSERT_EQ(r.size(), 1u);
        // With headers off the reply is only the status line, so nothing is parsed into the header
        // map.
        EXPECT_TRUE(parseReply(r[0]).headers.empty());

        ASSERT_EQ(controlCommand(ctl, "discovery headers on"), "ok");
        ASSERT_EQ(controlCommand(ctl, "discovery duplicate on"), "ok");
        r = ask(26003, kSearch, 1s);
        ASSERT_EQ(r.size(), 2u);
        // Duplicate mode sends the same reply twice for one search.
        EXPECT_EQ(r[0], r[1]);

        ASSERT_EQ(controlCommand(ctl, "discovery silent on"), "ok");
        EXPECT_TRUE(ask(26003, kSearch, 400ms).empty());
        // rfind with position 0 tests that the answer starts with "error": status 20 is refused,
        // and so is eject when the run has no card transport.
        EXPECT_EQ(controlCommand(ctl, "discovery status 20").rfind("error", 0), 0u);
        EXPECT_EQ(controlCommand(ctl, "eject").rfind("error", 0), 0u) << "no card transport in this run";
    });
}

TEST(KeysimNetworkKey, FramingErrorsConfirmationDelayAndRestart)
{
    runIsolated([] {
        TempDir dir;
        std::string net;
        {
            Process keysim(keysimArgs(dir, {"--confirm-delay", "300"}), dir / "out", dir / "err");
            auto ready = waitReady(dir / "out", 60s);
            ASSERT_TRUE(ready) << readFile(dir / "err");
            net = (*ready)["net"];

            Connection bad(net);
            bad.sendRaw(hx("7800040A0B0C0D"));  // 'x' instead of 'w'
            Bytes nothing;
            // A wrong marker makes the key close the connection, so the read sees end of stream
            // instead of data.
            EXPECT_FALSE(bad.readExactly(nothing, 1)) << "the key closes the connection";

            Connection c(net);
            ASSERT_TRUE(c.exchange("00A404000AA0000004910000000101"));
            // A frame split over several writes is put together.
            c.sendRaw(hx("77"));
            c.sendRaw(hx("0004"));
            c.sendRaw(hx("00F03000"));
            Bytes head, body;
            ASSERT_TRUE(c.readExactly(head, 3));
            ASSERT_TRUE(c.readExactly(body, be16(head.data() + 1)));
            EXPECT_EQ(swOf(body), 0x9000);

            auto start = std::chrono::steady_clock::now();
            auto confirmed = c.exchange("80D81000");
            ASSERT_TRUE(confirmed);
            EXPECT_EQ(swOf(*confirmed), 0x9000);
            // With --confirm-delay 300 the confirmed command must take at least 300 ms to be
            // answered.
            EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

            // A key is generated here so the restarted program below can find it in the same
            // folder.
            auto gen = c.exchange("00F0310503010080");
            ASSERT_TRUE(gen);
            ASSERT_EQ(swOf(*gen), 0x9000);
            keysim.signal(SIGTERM);
            auto status = keysim.wait(10s);
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        }
        // The same folder after a restart still holds the key.
        Process again(keysimArgs(dir, {}), dir / "out2", dir / "err2");
        auto ready = waitReady(dir / "out2", 60s);
        ASSERT_TRUE(ready) << readFile(dir / "err2");
        Connection c((*ready)["net"]);
        ASSERT_TRUE(c.exchange("00A404000AA0000004910000000101"));
        auto info = c.exchange("00F03505");
        ASSERT_TRUE(info);
        EXPECT_EQ(swOf(*info), 0x9000);
        // The first data byte of the info reply must be 1 for the key generated before the
        // restart.
        EXPECT_EQ(info->at(0), 1);
    });
}

TEST(KeysimProgram, RefusesBadCommandLines)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{}},
        {{"--state", dir / "c", "--net", "nonsense"}},
        {{"--state", dir / "c", "--fault", "F4:*:91"}},
        {{"--state", dir / "c", "--mode", "sideways"}},
        {{"--state", dir / "c", "--serial", "0102"}},
        {{"--state", dir / "c", "--bogus"}},
        {{"--state"}},
    };
    // Each case must make the program exit with code 2; a program that started serving instead
    // would not exit within the wait, failing the test.
    for (const Case &c : cases) {
        std::vector<std::string> argv{KEYSIM_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(argv, dir / "out", dir / "err");
        auto status = p.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << readFile(dir / "err");
    }
}

TEST(KeysimProgram, WrapToolMakesKeysTheCardAccepts)
{
    TempDir dir;
    {
        std::string error;
        // Opens and closes an engine so the folder holds a card before the wrap tool runs on it.
        ASSERT_TRUE(Engine::open(dir / "card", EngineConfig{}, {}, &error)) << error;
    }
    // 24 bytes, matching the 192 bits passed to the wrap tool.
    Bytes value = hx("000102030405060708090A0B0C0D0E0F1011121314151617");
    {
        std::ofstream(dir / "value", std::ios::binary)
            .write(reinterpret_cast<const char *>(value.data()), static_cast<std::streamsize>(value.size()));
    }
    Process wrap({KEYSIM_PROGRAM, "wrap", "--state", dir / "card", "--type", "3", "--bits", "192", "--in",
                  dir / "value", "--out", dir / "wrapped"},
                 dir / "out", dir / "err");
    auto status = wrap.wait(10s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(dir / "err");
    std::string wrapped = readFile(dir / "wrapped");
    std::string error;
    auto engine = Engine::open(dir / "card", EngineConfig{}, {}, &error);
    ASSERT_TRUE(engine) << error;
    engine->transmit(hx("00A404000AA0000004910000000101"));
    // The wrapped file is uploaded behind a single length byte, as with the wrapped form in the
    // persistence tests.
    Bytes up = hx("00F032FF");
    up.push_back(static_cast<std::uint8_t>(wrapped.size()));
    up.insert(up.end(), wrapped.begin(), wrapped.end());
    Response r = engine->transmit(up);
    ASSERT_EQ(r.sw, 0x9000);
    CardState card = engine->card();
    EXPECT_EQ(card.slots[r.data.at(0)].type, 3);
    // The uploaded slot must hold type 3 and exactly the bytes written to the value file.
    EXPECT_EQ(Bytes(card.slots[r.data.at(0)].value.begin(), card.slots[r.data.at(0)].value.end()), value);
}

}  // namespace
}  // namespace keysim::test
