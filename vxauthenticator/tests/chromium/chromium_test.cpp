// The host as the browser starts it: headless Chromium loads the test
// extension, whose service worker sends native messages to the host and
// reports the replies to a listener of this test on loopback.
//
// Everything runs in a network namespace of its own, and the browser in a
// PID namespace of its own as well: ending that namespace's first process
// ends the browser, its helpers and any host it started, whatever state
// they are in, so a hung browser cannot outlive the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <halvane/isolated.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The name the host is registered under in the browser.
constexpr char kHostName[] = "com.vexlor.vxauthenticator";
// Long enough for a cold browser start under the sanitizers on a machine
// busy with other builds and tests (45 s was seen to run out at a load of
// six times the cores), well inside the case's own time limit; a report
// that arrives ends the wait at once.
constexpr auto kReportLimit = std::chrono::seconds(150);

std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeFile(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// The manifest's "key" member (base64 text); empty when there is none.
std::string manifestKey(const std::string &manifest)
{
    const std::string member = "\"key\"";
    size_t at = manifest.find(member);
    if (at == std::string::npos)
        return {};
    size_t open = manifest.find('"', manifest.find(':', at + member.size()));
    size_t close = open == std::string::npos ? open : manifest.find('"', open + 1);
    if (close == std::string::npos)
        return {};
    return manifest.substr(open + 1, close - open - 1);
}

// An unpacked extension's id from its manifest key: the first 32 hex digits
// of the SHA-256 of the DER public key, with the digits 0-f written a-p.
std::optional<std::string> extensionIdOfKey(const std::string &base64)
{
    if (base64.empty() || base64.size() % 4 != 0)
        return std::nullopt;
    std::vector<unsigned char> der(base64.size() / 4 * 3);
    int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char *>(base64.data()),
                            static_cast<int>(base64.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t length = static_cast<size_t>(n);
    for (size_t i = base64.size(); i > 0 && base64[i - 1] == '='; --i)
        --length;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der.data(), length, digest);
    std::string id;
    for (size_t i = 0; i < 16; ++i) {
        id += static_cast<char>('a' + (digest[i] >> 4));
        id += static_cast<char>('a' + (digest[i] & 15));
    }
    return id;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int millisecondsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A listener on 127.0.0.1 with a port the system chose.
struct Listener {
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;

    bool open()
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(fd.get(), 4) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &size) != 0)
            return false;
        port = ntohs(addr.sin_port);
        return true;
    }

    // The body of the first complete POST that arrives before the deadline.
    std::optional<std::string> receiveReport(Clock::time_point deadline)
    {
        while (millisecondsLeft(deadline) > 0) {
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, millisecondsLeft(deadline)) <= 0)
                continue;
            Fd client(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() < 0)
                continue;
            if (std::optional<std::string> body = readPost(client.get(), deadline)) {
                static const char kAnswer[] =
                    "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)!::write(client.get(), kAnswer, sizeof kAnswer - 1);
                return body;
            }
        }
        return std::nullopt;
    }

    static std::optional<std::string> readPost(int fd, Clock::time_point deadline)
    {
        std::string seen;
        std::optional<size_t> bodyStart, bodyLength;
        while (millisecondsLeft(deadline) > 0) {
            if (!bodyStart) {
                size_t end = seen.find("\r\n\r\n");
                if (end != std::string::npos) {
                    if (seen.compare(0, 5, "POST ") != 0)
                        return std::nullopt;
                    bodyStart = end + 4;
                    std::string head = seen.substr(0, end);
                    for (char &c : head)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    size_t at = head.find("\r\ncontent-length:");
                    if (at == std::string::npos)
                        return std::nullopt;
                    bodyLength = std::strtoul(head.c_str() + at + 17, nullptr, 10);
                    if (*bodyLength > 65536)
                        return std::nullopt;
                }
            }
            if (bodyStart && seen.size() >= *bodyStart + *bodyLength)
                return seen.substr(*bodyStart, *bodyLength);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, millisecondsLeft(deadline)) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            seen.append(chunk, static_cast<size_t>(n));
        }
        return std::nullopt;
    }
};

// The browser inside a PID namespace of its own. Its first process (pid 1
// there) starts the browser and reaps until the browser is gone; killing it
// makes the kernel kill everything else in the namespace. Each level dies
// with its parent, so not even a killed test leaves a browser behind.
class BrowserInPidNamespace {
public:
    BrowserInPidNamespace(const std::vector<std::string> &argv, const std::string &logFile)
    {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const pid_t test = ::getpid();
        outer_ = ::fork();
        if (outer_ != 0)
            return;
        // From here on only async-signal-safe calls.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != test || ::unshare(CLONE_NEWPID) != 0)
            ::_exit(126);
        pid_t init = ::fork();
        if (init < 0)
            ::_exit(126);
        if (init > 0) {
            int status = 0;
            while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {}
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
        }
        // pid 1 of the namespace: dies with the outer process.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        pid_t browser = ::fork();
        if (browser == 0) {
            ::setpgid(0, 0);
            int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null >= 0)
                ::dup2(null, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        for (;;) {
            int status = 0;
            pid_t gone = ::waitpid(-1, &status, 0);
            if (gone == browser || (gone < 0 && errno == ECHILD))
                ::_exit(0);
        }
    }
    ~BrowserInPidNamespace() { stop(); }
    BrowserInPidNamespace(const BrowserInPidNamespace &) = delete;
    BrowserInPidNamespace &operator=(const BrowserInPidNamespace &) = delete;

    bool started() const { return outer_ > 0; }

    void stop()
    {
        if (outer_ <= 0)
            return;
        // The outer process takes the namespace's first process with it.
        ::kill(outer_, SIGKILL);
        while (::waitpid(outer_, nullptr, 0) < 0 && errno == EINTR) {}
        outer_ = -1;
    }

private:
    pid_t outer_ = -1;
};

struct HostCase {
    const char *name;
    const char *hostProgram;
    std::string expectedReport;
};

void PrintTo(const HostCase &c, std::ostream *os) { *os << c.name; }

class HostInChromium : public ::testing::TestWithParam<HostCase> {};

TEST(HostInChromiumSetup, TestExtensionKeyGivesTheIdTheTestHostAllows)
{
    const std::string key = manifestKey(readFile(fs::path(TEST_EXTENSION_DIR) / "manifest.json"));
    ASSERT_FALSE(key.empty());
    std::optional<std::string> id = extensionIdOfKey(key);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, TEST_EXTENSION_ID);
    // And the production list does not name the test extension.
    EXPECT_EQ(std::string(PRODUCTION_ALLOWED_EXTENSIONS).find(TEST_EXTENSION_ID), std::string::npos);
}

TEST_P(HostInChromium, ExtensionReceivesTheHostsReplies)
{
    const HostCase &c = GetParam();
    if (!fs::exists(CHROMIUM_PROGRAM))
        GTEST_SKIP() << "no chromium at " << CHROMIUM_PROGRAM;
    halvane::test::IsolationOptions options;
    options.homeFolder = true;
    halvane::test::runIsolated(options, [&](const std::string &home) {
        // The browser passes its environment to the host: no display here.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const fs::path root(home);
        const fs::path profile = root / "profile";
        const fs::path extension = root / "extension";
        fs::create_directories(profile / "NativeMessagingHosts");
        fs::create_directories(extension);
        // The browser's own temporary files (its singleton socket folder,
        // left behind when the namespace ends it) go with the home folder.
        fs::create_directories(root / "tmp");
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);

        Listener listener;
        ASSERT_TRUE(listener.open()) << strerror(errno);

        const fs::path source(TEST_EXTENSION_DIR);
        fs::copy_file(source / "manifest.json", extension / "manifest.json");
        ASSERT_TRUE(writeFile(extension / "service_worker.js",
                              "const REPORT_PORT = " + std::to_string(listener.port) + ";\n" +
                                  readFile(source / "service_worker.js")));
        const std::string origin = std::string("chrome-extension://") + TEST_EXTENSION_ID + "/";
        ASSERT_TRUE(writeFile(profile / "NativeMessagingHosts" / (std::string(kHostName) + ".json"),
                              std::string("{\"name\":\"") + kHostName +
                                  "\",\"description\":\"vxauthenticator\",\"path\":\"" + c.hostProgram +
                                  "\",\"type\":\"stdio\",\"allowed_origins\":[\"" + origin + "\"]}\n"));

        const fs::path browserLog = root / "chromium.log";
        BrowserInPidNamespace browser({CHROMIUM_PROGRAM, "--headless=new", "--no-sandbox", "--disable-gpu",
                                       "--disable-quic", "--no-first-run", "--disable-background-networking",
                                       "--disable-component-update", "--disable-sync",
                                       "--user-data-dir=" + profile.string(), "--load-extension=" + extension.string(),
                                       "--disable-extensions-except=" + extension.string(), "about:blank"},
                                      browserLog.string());
        ASSERT_TRUE(browser.started());

        std::optional<std::string> report = listener.receiveReport(Clock::now() + kReportLimit);
        browser.stop();
        ASSERT_TRUE(report) << "no report from the extension; the browser said:\n" << readFile(browserLog);
        EXPECT_EQ(*report, c.expectedReport);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostInChromium,
    ::testing::Values(
        // The host built for this test allows the test extension: "test" is
        // answered at once and "exec" reaches the operation task, which
        // refuses a key type chosen by a page that is not the key service's.
        HostCase{"TestHost", TEST_HOST_PROGRAM,
                 R"({"test":{"code":200,"message":"Vexlor native host"},)"
                 R"("exec":{"code":500,"message":"some request parameters are prohibited from this domain"}})"},
        // The real program does not know the test extension: even though the
        // browser starts it for that extension, it serves nothing.
        HostCase{"ProductionHost", PRODUCTION_HOST_PROGRAM,
                 R"({"test":{"code":500,"message":"Caller not allowed"},)"
                 R"("exec":{"code":500,"message":"Caller not allowed"}})"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
