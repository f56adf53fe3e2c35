// The vadidi program: its command line, what it prints, its admin commands,
// its script file, its log, and a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <halvane/program.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "keysim/card_state.h"
#include "support.h"
#include "vadidi/files.h"

namespace vadidi::test {
namespace {

using End = ScriptedClient::Result::End;

// Serial in hex that every test uses. makeKey builds the simulated key from it, and the admin
// output and log lines are checked against it.
constexpr char kSerial[] = "0011223344556677";

// The program with an argument vector: its standard output read line by
// line, its log (standard error) kept in a file of its own so the program
// never blocks on it.
class Program {
public:
    // Puts the program path (VADIDI_PROGRAM) in front of args, so callers pass only options. The
    // input text goes into a pipe that becomes the child's standard input. The write end is then
    // closed so the child sees end of input; with empty input the child gets end of file at once.
    // Throws if the pipe cannot be made or the child did not start.
    explicit Program(std::vector<std::string> args, const std::string &input = "")
    {
        args.insert(args.begin(), VADIDI_PROGRAM);
        int in[2];
        // Close-on-exec keeps the write end out of the child, which would otherwise hold its own
        // input open.
        if (::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        halvane::test::Program::Options options;
        options.stdinFd = in[0];
        options.pipeStdout = true;
        options.stderrFile = logFile();
        program_ = std::make_unique<halvane::test::Program>(args, options);
        ::close(in[0]);
        if (!program_->started()) {
            ::close(in[1]);
            throw std::runtime_error("spawn");
        }
        if (!input.empty()) {
            [[maybe_unused]] ssize_t n = ::write(in[1], input.data(), input.size());
        }
        ::close(in[1]);
    }

    // One line of standard output, or "" after the time-out (generous: a
    // sanitized start on a busy machine can take many seconds).
    std::string line(int timeoutMs = 60000)
    {
        // Reads more only when no whole line is buffered. readStdoutUntil may return several lines
        // at once; the extra ones wait in pending_. For example, "tls ...\nhttp ...\n" serves two
        // calls with one read.
        if (pending_.find('\n') == std::string::npos)
            pending_ += program_->readStdoutUntil("\n", std::chrono::milliseconds(timeoutMs));
        auto nl = pending_.find('\n');
        // After a time-out, any partial line stays in pending_ and the caller gets "".
        if (nl == std::string::npos)
            return "";
        std::string l = pending_.substr(0, nl);
        // Erases through the newline itself (nl + 1), so the next line starts right after it.
        pending_.erase(0, nl + 1);
        return l;
    }
    // Standard output up to its end.
    std::string rest() { return pending_ + program_->readStdoutUntil("", std::chrono::seconds(30)); }
    // Exit status (128 + the signal for one that ended it), or -1 after the time-out.
    int wait(int timeoutMs = 15000)
    {
        std::optional<int> st = program_->wait(std::chrono::milliseconds(timeoutMs));
        if (!st)
            return -1;
        // Example: exit(2) gives 2, and death by SIGKILL (9) gives 137.
        return WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
    }
    void signal(int sig) { program_->signal(sig); }
    std::string log()
    {
        std::ifstream in(logFile(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    // The log lives in this object's own temporary folder, so log() still works after the process
    // has exited.
    std::string logFile() const { return dir_.path() + "/stderr"; }

    // Declared before program_, so it is destroyed after it: the process object goes before its
    // stderr folder is removed.
    TempDir dir_;
    std::unique_ptr<halvane::test::Program> program_;
    // Output read past the last newline that was returned, kept for the next line() or rest().
    std::string pending_;
};

// Starts a server and reads its ports.
struct Running {
    std::unique_ptr<Program> program;
    // Each port stays 0 until its line is seen. A listener that is off prints no line.
    std::uint16_t tls = 0, http = 0;
};

// Starts on ephemeral ports ("0") and reads stdout until "ready", taking each port from its line.
// Any other line, including the "" that a time-out gives, throws with the log attached, so a
// failed start shows its cause.
Running serve(const std::string &state, std::vector<std::string> extra = {})
{
    std::vector<std::string> args{"--state", state, "--tls-port", "0", "--http-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Running r;
    r.program = std::make_unique<Program>(args);
    for (;;) {
        std::string l = r.program->line();
        // rfind(prefix, 0) == 0 is a starts-with test. 14 and 15 are the lengths of the two
        // prefixes.
        if (l.rfind("tls 127.0.0.1:", 0) == 0)
            r.tls = static_cast<std::uint16_t>(std::stoi(l.substr(14)));
        else if (l.rfind("http 127.0.0.1:", 0) == 0)
            r.http = static_cast<std::uint16_t>(std::stoi(l.substr(15)));
        else if (l == "ready")
            return r;
        else
            throw std::runtime_error("unexpected output: " + l + "\n" + r.program->log());
    }
}

// Opens a new TLS connection on every call, so each authentication is its own conversation. An
// empty code supplies no access code.
ScriptedClient::Result authOver(std::uint16_t port, keysim::InProcessKey &key, const std::string &ticket,
                                const std::string &code = "")
{
    auto conn = RawClient::connect(RawClient::Mode::Tls, port);
    if (!conn)
        throw std::runtime_error("cannot connect");
    ScriptedClient client(*conn, key);
    client.code = code;
    return client.start(handler::kAuth, ticket);
}

// Runs one authentication over each listener, then checks that SIGTERM gives exit status 0 and a
// "stopping" log line.
TEST(FrontEndProgram, PrintsItsPortsServesAndStopsOnSigterm)
{
    TempDir dir;
    Running r = serve(dir.path() + "/state");
    ASSERT_NE(r.tls, 0);
    ASSERT_NE(r.http, 0);
    auto key = makeKey(kSerial);
    auto result = authOver(r.tls, *key, "shop:1");
    EXPECT_EQ(result.statusCode, 200);
    auto conn = RawClient::connect(RawClient::Mode::Http, r.http);
    ASSERT_TRUE(conn);
    ScriptedClient overHttp(*conn, *key);
    EXPECT_EQ(overHttp.start(handler::kAuth, "shop:2").statusCode, 200);
    r.program->signal(SIGTERM);
    EXPECT_EQ(r.program->wait(), 0);
    EXPECT_NE(r.program->log().find("stopping"), std::string::npos);
}

TEST(FrontEndProgram, OneListenerCanBeOff)
{
    TempDir dir;
    // With HTTP off, only the TLS line comes before "ready".
    Program p({"--state", dir.path(), "--tls-port", "0", "--http-port", "off"});
    EXPECT_EQ(p.line().rfind("tls 127.0.0.1:", 0), 0u);
    EXPECT_EQ(p.line(), "ready");
    // SIGINT stops the program with status 0, the same as SIGTERM.
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

// Only Init is sent and one reply is read, leaving the conversation waiting on the client. The
// stop must still finish within 5 seconds.
TEST(FrontEndProgram, StopsWhileAConversationWaitsForTheClient)
{
    TempDir dir;
    Running r = serve(dir.path());
    auto conn = RawClient::connect(RawClient::Mode::Tls, r.tls);
    ASSERT_TRUE(conn);
    auto key = makeKey(kSerial);
    CardMessage init;
    init.kind = CardMessage::Kind::Init;
    init.atr = key->atr();
    // Uses session ID 1, because receive treats session ID 0 as control traffic.
    conn->send(Envelope{1, 1, encodeSession(Session{ssid::kKey, 1, encodeCard(init), {}, {}, {}})});
    Envelope e;
    ASSERT_EQ(conn->receive(e), RawClient::Got::Envelope);
    r.program->signal(SIGTERM);
    EXPECT_EQ(r.program->wait(5000), 0);
}

// The admin commands run as separate short-lived processes on the same state folder, both before
// and after a server has used it.
TEST(FrontEndProgram, EnrolledCodesAndRecordsThroughTheAdminCommands)
{
    TempDir dir;
    const std::string state = dir.path() + "/state";
    // The key is named by a simulated key's state folder.
    std::string why;
    keysim::NewCardOptions card;
    card.serial = *fromHex(kSerial);
    auto key = keysim::InProcessKey::open(dir.path() + "/key", {}, card, &why);
    ASSERT_TRUE(key) << why;
    {
        // The code arrives on standard input with a trailing newline. The expected output carries
        // the serial read from the card folder.
        Program enroll({"--state", state, "enroll", "--card", dir.path() + "/key", "--code-stdin"}, "4711\n");
        EXPECT_EQ(enroll.wait(), 0) << enroll.log();
        EXPECT_EQ(enroll.rest(), std::string("enrolled ") + kSerial + "\n");
    }
    {
        Program users({"--state", state, "users"});
        EXPECT_EQ(users.wait(), 0);
        // Only the start of the first output line is checked.
        EXPECT_EQ(users.rest().rfind(std::string(kSerial) + " code=yes recovery-code=no", 0), 0u);
    }
    ASSERT_TRUE(files::writeAtomic(dir.path() + "/in", view("record bytes"), &why));
    {
        Program set({"--state", state, "record-set", "--serial", kSerial, "--name", "__user_certs__", "--in",
                     dir.path() + "/in"});
        EXPECT_EQ(set.wait(), 0) << set.log();
    }

    Running r = serve(state);
    auto result = authOver(r.tls, *key, "bank:p:10", "4711");
    EXPECT_EQ(result.statusCode, 200);
    // A wrong code gets a final status of 402 rather than a closed connection.
    EXPECT_EQ(authOver(r.tls, *key, "bank:p:11", "4712").statusCode, 402);
    {
        auto conn = RawClient::connect(RawClient::Mode::Tls, r.tls);
        ScriptedClient client(*conn, *key);
        client.code = "4711";
        // The user-commands handler needs the enrolled code. The record written by record-set is
        // then read back over the network.
        ASSERT_EQ(client.start(handler::kUserCommands).end, End::UserCommandsOk);
        EXPECT_EQ(client.getUserData("__user_certs__").userData,
                  Bytes(view("record bytes").begin(), view("record bytes").end()));
    }
    {
        Program tickets({"--state", state, "tickets"});
        EXPECT_EQ(tickets.wait(), 0);
        std::string out = tickets.rest();
        // Tickets are listed by their digest. The next check shows that the ticket text itself
        // never appears.
        EXPECT_NE(out.find(TicketRegistry::digest("bank:p:10") + " tid=16 service=bank serial=" + kSerial +
                           " code-proven=yes"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("bank:p:10"), std::string::npos);
    }
    {
        Program get({"--state", state, "record-get", "--serial", kSerial, "--name", "__user_certs__"});
        EXPECT_EQ(get.wait(), 0);
        EXPECT_EQ(get.rest(), "record bytes");
    }
}

TEST(FrontEndProgram, TheScriptFileIsReadAtEveryConnection)
{
    TempDir dir;
    const std::string script = dir.path() + "/script";
    std::string why;
    ASSERT_TRUE(files::writeAtomic(script, view("# first\nstatus=503\n"), &why));
    // The script sets only status, so text comes from the --knob given on the command line.
    Running r = serve(dir.path() + "/state", {"--script", script, "--knob", "text=From the command line"});
    auto key = makeKey(kSerial);
    auto first = authOver(r.tls, *key, "shop:1");
    EXPECT_EQ(first.statusCode, 503);
    EXPECT_EQ(first.text, "From the command line");
    // writeAtomic replaces the file between connections. The next connection takes both new
    // values, and the script's text wins over the knob.
    ASSERT_TRUE(files::writeAtomic(script, view("status=201\ntext=Done\n"), &why));
    auto second = authOver(r.tls, *key, "shop:2");
    EXPECT_EQ(second.statusCode, 201);
    EXPECT_EQ(second.text, "Done");
    // A script that does not read is reported and left out.
    ASSERT_TRUE(files::writeAtomic(script, view("status=fast\n"), &why));
    // When the script cannot be read, the result matches having no script: status 200 and the
    // knob's text.
    auto third = authOver(r.tls, *key, "shop:3");
    EXPECT_EQ(third.statusCode, 200);
    EXPECT_EQ(third.text, "From the command line");
    EXPECT_NE(r.program->log().find("not used: line 1: bad value for status"), std::string::npos);
}

TEST(FrontEndProgram, TheLogHoldsNoTicketCodeOrRecord)
{
    TempDir dir;
    const std::string state = dir.path() + "/state";
    // Distinct strings, so a plain search finds any of them that leaks into the log.
    const std::string ticket = "Secret%20Shop:p:abcdef12";
    const std::string code = "s3cr3t-code";
    {
        Program enroll({"--state", state, "enroll", "--serial", kSerial, "--code", code});
        ASSERT_EQ(enroll.wait(), 0);
    }
    Running r = serve(state);
    auto key = makeKey(kSerial);
    ASSERT_EQ(authOver(r.tls, *key, ticket, code).statusCode, 200);
    std::string newTicket;
    {
        auto conn = RawClient::connect(RawClient::Mode::Tls, r.tls);
        ScriptedClient client(*conn, *key);
        // Reads the ticket the key holds after the first authentication; it must also stay out of
        // the log.
        newTicket = client.keyTicket();
        client.code = code;
        ASSERT_EQ(client.start(handler::kUserCommands).end, End::UserCommandsOk);
        ASSERT_EQ(client.setUserData("__user_certs__", view("RECORD-CONTENT-XYZ")).end, End::UserCommandsOk);
        client.closeUserCommands();
    }
    r.program->signal(SIGTERM);
    ASSERT_EQ(r.program->wait(), 0);
    const std::string log = r.program->log();
    EXPECT_NE(log.find("key " + std::string(kSerial) + " authenticated"), std::string::npos) << log;
    // 18 is the length of "RECORD-CONTENT-XYZ". The log gives the size but never the content.
    EXPECT_NE(log.find("record \"__user_certs__\" written (18 bytes)"), std::string::npos) << log;
    for (const std::string &secret : {ticket, code, newTicket, std::string("RECORD-CONTENT-XYZ")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST(FrontEndProgram, RefusesBadCommandLines)
{
    TempDir dir;
    // In order: no --state, an unknown knob, both listeners off, a port above 65535, a verifier
    // key of 8 hex digits, one of 64 non-hex characters, a two-digit serial, and an unknown
    // command.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--tls-port", "0"},
                                                 {"--state", dir.path(), "--knob", "nosuch=1"},
                                                 {"--state", dir.path(), "--tls-port", "off", "--http-port", "off"},
                                                 {"--state", dir.path(), "--tls-port", "70000"},
                                                 {"--state", dir.path(), "--new-verifier-key", "00112233"},
                                                 {"--state", dir.path(), "--new-verifier-key", std::string(64, 'x')},
                                                 {"--state", dir.path(), "enroll", "--serial", "12", "--code", "1"},
                                                 {"--state", dir.path(), "frobnicate"}}) {
        Program p(args);
        // Each of these must end with exit status 2.
        EXPECT_EQ(p.wait(), 2) << args.back();
    }
    // A listener that cannot be bound is an error, not a silent start.
    Running r = serve(dir.path() + "/a");
    // Reusing the first server's TLS port makes the bind fail. That exits with status 1, not the 2
    // of a usage error.
    Program clash({"--state", dir.path() + "/b", "--tls-port", std::to_string(r.tls), "--http-port", "0"});
    EXPECT_EQ(clash.wait(), 1);
    EXPECT_NE(clash.log().find("cannot listen"), std::string::npos);
}

}  // namespace
}  // namespace vadidi::test
