// Terminal messages: their DER form, and the network callback mode against
// the simulated front end (order of the two messages, failures).
#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <halvane/isolated.h>
#include <halvane/log_mirror.h>

#include "fake_dialogs.h"
#include "host_test_support.h"
#include "temp_dir.h"
#include "terminal/TerminalMessages.h"
#include "terminal_frontend.h"
#include "vexlorns.h"
#include "vxlogger.h"

using halvane::testing::TerminalFrontEnd;
using halvane::testing::TerminalFrontEndConfig;

namespace {

// Tests the DER encoding of terminal requests and the network callback mode, in which a worker
// connects over TLS to a local simulated front end and sends a first message with the ticket, and
// the result delivery later sends the final one. HostNetCallback builds a MODE_NET_CALLBACK action
// by hand, opens its transport, runs NetWorker on a thread, then drives the outcome through
// FakeDialogs. ProcessHooks counts quits and gathers threads and shown errors; it is reset before
// and after each test. The front end records every message as a line, in memory and in a file, so
// tests can check the exact order.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<std::uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

std::string pki(const std::string &file) { return std::string(TEST_PKI_DIR) + "/" + file; }

// Compares the test CA file byte for byte with the root compiled in as CA_DATA and CA_LEN; an
// unreadable file gives an empty string and so false.
bool compiledInRootIsTestRoot()
{
    std::ifstream in(pki("ca.der"), std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return der.size() == CA_LEN && std::memcmp(der.data(), CA_DATA, CA_LEN) == 0;
}

TEST(HostTerminalMessages, DerForm)
{
    // A default outcome gives the shortest form. With code 200 the text "ignored" does not appear
    // in the bytes, while code 603 adds both a code and the reason "no".
    EXPECT_EQ(encodeTerminalRequest("AB", TerminalOutcome{}),
              bytes({0x30, 0x0A, 0x80, 0x02, 'A', 'B', 0xA1, 0x04, 0xA0, 0x02, 0x80, 0x00}));
    EXPECT_EQ(encodeTerminalRequest("AB", TerminalOutcome{true, 200, "ignored"}),
              bytes({0x30, 0x0C, 0x80, 0x02, 'A', 'B', 0xA1, 0x06, 0xA0, 0x02, 0x80, 0x00, 0x81, 0x00}));
    EXPECT_EQ(encodeTerminalRequest("AB", TerminalOutcome{true, 603, "no"}),
              bytes({0x30, 0x14, 0x80, 0x02, 'A',  'B',  0xA1, 0x0E, 0xA0, 0x0A, 0xA1,
                     0x08, 0x80, 0x02, 0x02, 0x5B, 0x81, 0x02, 'n',  'o',  0x81, 0x00}));
    // An empty reason still encodes.
    auto empty = encodeTerminalRequest("", TerminalOutcome{true, 500, ""});
    ASSERT_TRUE(empty.has_value());
    // describe turns the bytes back into the front end's record line, so an empty ticket and an
    // empty reason show as empty fields.
    EXPECT_EQ(TerminalFrontEnd::describe(empty->data(), empty->size()),
              "TerminalRequest ticket= status=error code=500 reason= final=present");
}

class HostNetCallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The front end uses certificates from the same test folder, so a build whose compiled-in
        // root differs skips instead of failing.
        if (!compiledInRootIsTestRoot())
            GTEST_SKIP() << "the build compiles in another root than the test root";
        // No proxy and no user settings reach the session layer.
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        unsetenv("VEXLOR_PROXY");
        // ProcessHooks keeps counters that live across tests; resetting here and in TearDown makes
        // quits and shown errors count only this test.
        ProcessHooks::reset();
    }
    void TearDown() override
    {
        // Threads started through ProcessHooks are joined before the action is freed, so none of
        // them still uses it.
        ProcessHooks::joinAll();
        action.reset();
        ProcessHooks::reset();
    }

    // refuse makes the front end reject connections and closeAfterFirst makes it drop the
    // connection after one message; records also go to a file in the records folder.
    std::unique_ptr<TerminalFrontEnd> startFrontEnd(bool refuse = false, bool closeAfterFirst = false)
    {
        TerminalFrontEndConfig c{pki("server.pem"), pki("server-key.pem"), records.path() + "/records", refuse,
                                 closeAfterFirst};
        auto fe = std::make_unique<TerminalFrontEnd>(c);
        EXPECT_TRUE(fe->start()) << fe->lastError();
        return fe;
    }

    // A record of mode 2 aimed at the front end, as the command line leaves it.
    void prepare(const TerminalFrontEnd &fe, const char *ticket = "TICKET-1")
    {
        action = makeAction(dialogs, MODE_NET_CALLBACK);
        // snprintf cuts a ticket longer than the action's buffer and always ends it with a
        // terminator.
        std::snprintf(action->ticket, sizeof action->ticket, "%s", ticket);
        action->callbackTarget = "127.0.0.1";
        action->port = std::to_string(fe.port());
        // The transport is opened before the worker runs, as the command line would leave it; a
        // failure ends the test here.
        ASSERT_EQ(openTransport(action.get()), 0);
    }

    void runWorker()
    {
        // The worker is joined at once; the result can still arrive afterwards through
        // dialogs.deliver.
        std::thread worker(NetWorker, action.get());
        worker.join();
    }

    static std::string first(const std::string &ticket)
    {
        return "TerminalRequest ticket=" + hexOf(ticket) + " status=starting final=absent";
    }

    TempDir config;
    TempDir records;
    FakeDialogs dialogs;
    ActionPtr action;
};

// A build that still trusts the test root it made says so in the log, at
// warning level, when it opens its first channel to a front end, and not
// again for the next. A process of its own, where nothing was opened yet.
TEST(HostTestRoot, IsNamedOnceAtWarningLevel)
{
    // Two open and close rounds in a fresh log; countLines must find the warning line at warning
    // level exactly once.
    halvane::test::runWithFreshLog([](halvane::test::LogMirror &mirror) {
        FakeDialogs dialogs;
        for (int i = 0; i < 2; ++i) {
            ActionPtr action = makeAction(dialogs, MODE_NET_CALLBACK);
            ASSERT_EQ(openTransport(action.get()), 0);
            closeTransport(action.get());
        }
        EXPECT_EQ(mirror.countLines({"/W/vxauthenticator/", VEXLORNS_TEST_ROOT_WARNING}), 1u) << "in the log:\n"
                                                                                              << mirror.text();
    });
}

TEST_F(HostNetCallback, ResultAfterTheFirstMessageIsSentByTheResultDelivery)
{
    auto fe = startFrontEnd();
    prepare(*fe);
    runWorker();
    // handshake is 1 here, 2 when the result came before the first message, and 0 when the task
    // never started.
    EXPECT_EQ(action->handshake.load(), 1);
    EXPECT_EQ(ProcessHooks::quits, 0);
    ASSERT_EQ(dialogs.tasks.size(), 1u);
    EXPECT_EQ(dialogs.tasks[0].ticket, "TICKET-1");
    // With no key type set, the task gets the literal text "(null)" and an empty app name.
    EXPECT_EQ(dialogs.tasks[0].keyType, "(null)");
    EXPECT_EQ(dialogs.tasks[0].appName, "");
    EXPECT_EQ(fe->waitForRecords(1), std::vector<std::string>{first("TICKET-1")});

    // Delivering the result sends the final message with code 603 and the reason in hex, then
    // quits once; no error text is left because the send worked.
    dialogs.deliver(603, "Access code wrong");
    EXPECT_EQ(ProcessHooks::quits, 1);
    EXPECT_FALSE(action->errorText.has_value());
    const std::vector<std::string> expected = {first("TICKET-1"),
                                               "TerminalRequest ticket=" + hexOf("TICKET-1") +
                                                   " status=error code=603 reason=" + hexOf("Access code wrong") +
                                                   " final=present"};
    EXPECT_EQ(fe->waitForRecords(2), expected);

    // The record file holds the same lines in the same order.
    std::ifstream in(records.path() + "/records");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(lines, expected);
}

TEST_F(HostNetCallback, ResultBeforeTheFirstMessageStillComesSecond)
{
    auto fe = startFrontEnd();
    prepare(*fe);
    // The key answers at once: the result arrives while the task starts,
    // before the worker has sent the first message.
    dialogs.onStart = [](StartedTask &t) { AuthCallback(200, "NEW-TICKET", t.userData); };
    runWorker();
    EXPECT_EQ(action->handshake.load(), 2);
    EXPECT_EQ(ProcessHooks::quits, 1);
    EXPECT_EQ(
        fe->waitForRecords(2),
        (std::vector<std::string>{first("TICKET-1"),
                                  "TerminalRequest ticket=" + hexOf("TICKET-1") + " status=starting final=present"}));
    EXPECT_FALSE(action->errorText.has_value());
}

TEST_F(HostNetCallback, RefusedConnectionIsAFatalError544)
{
    // With the connection refused, the worker sets error 544 and a text that starts with the
    // target and goes on with the layer's own message; no task starts and nothing is recorded.
    auto fe = startFrontEnd(true);
    prepare(*fe);
    runWorker();
    EXPECT_EQ(action->errorCode, 544);
    ASSERT_TRUE(action->errorText.has_value());
    const std::string prefix = "Cannot connect to 127.0.0.1:" + std::to_string(fe->port()) + ". ";
    EXPECT_EQ(action->errorText->substr(0, prefix.size()), prefix);
    EXPECT_GT(action->errorText->size(), prefix.size());  // the layer's own text follows
    EXPECT_EQ(ProcessHooks::quits, 1);
    EXPECT_TRUE(dialogs.tasks.empty());
    EXPECT_TRUE(fe->records().empty());
}

TEST_F(HostNetCallback, FrontEndGoneBeforeTheFinalMessage)
{
    auto fe = startFrontEnd(false, true);
    prepare(*fe);
    runWorker();
    EXPECT_EQ(fe->waitForRecords(1), std::vector<std::string>{first("TICKET-1")});
    // The first message is recorded before the front end drops the connection; waitForClosed
    // returns how many connections have closed.
    ASSERT_EQ(fe->waitForClosed(1), 1);
    // The front end resets the connection as its handler ends: once the
    // client's socket has seen the reset, the final message cannot go out.
    ASSERT_NE(action->transport, nullptr);
    // poll with no requested events still reports POLLHUP and POLLERR, so this waits up to ten
    // seconds for the reset to reach the socket.
    pollfd client{action->transport->socket, 0, 0};
    ASSERT_EQ(::poll(&client, 1, 10000), 1) << "the reset never reached the client";
    EXPECT_NE(client.revents & (POLLHUP | POLLERR), 0);
    // The result comes only after the reset, so the final send fails with 544 and a "Cannot send2"
    // text, and the front end keeps just the one record.
    dialogs.deliver(200, "NEW");
    EXPECT_EQ(action->errorCode, 544);
    ASSERT_TRUE(action->errorText.has_value());
    const std::string prefix = "Cannot send2 to 127.0.0.1:" + std::to_string(fe->port()) + ". ";
    EXPECT_EQ(action->errorText->substr(0, prefix.size()), prefix);
    EXPECT_GE(ProcessHooks::quits, 1);
    EXPECT_EQ(fe->records().size(), 1u);
}

TEST_F(HostNetCallback, TaskThatCannotStartSendsNothing)
{
    auto fe = startFrontEnd();
    prepare(*fe);
    // failStart makes the fake refuse to start the task, which gives 555, a fixed error text and
    // handshake 0.
    dialogs.failStart = true;
    runWorker();
    EXPECT_EQ(action->errorCode, 555);
    EXPECT_EQ(action->errorText, std::optional<std::string>("cannot start authentication task"));
    EXPECT_EQ(action->handshake.load(), 0);
    // The connection was made; no message went out on it.
    EXPECT_EQ(fe->waitForClosed(1, 300), 0);
    action.reset();
    EXPECT_EQ(fe->waitForClosed(1), 1);
    EXPECT_TRUE(fe->records().empty());
}

TEST_F(HostNetCallback, WholeProcessFromTheCommandLine)
{
    auto fe = startFrontEnd();
    const std::string target = "127.0.0.1:" + std::to_string(fe->port());
    // The argument vector as a command line gives it, ending in the null pointer that argv[argc]
    // must hold.
    std::vector<std::string> strings = {"vxauthenticator", "-t", "TK-9", "-n", target};
    std::vector<char *> argv;
    for (auto &s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    // vexlor_action parses the arguments and starts the network worker through
    // ProcessHooks::createThread, which joinAll then waits for.
    action = vexlor_action(static_cast<int>(strings.size()), argv.data(), ProcessHooks::quit,
                           ProcessHooks::createThread, ProcessHooks::showError, dialogs);
    vxlogger_set_param(VXLOGGER_PARAM_MIRROR, nullptr);
    ASSERT_NE(action, nullptr);
    ProcessHooks::joinAll();  // the network worker
    EXPECT_EQ(fe->waitForRecords(1), std::vector<std::string>{first("TK-9")});
    dialogs.deliver(200, "NEW");
    EXPECT_EQ(ProcessHooks::quits, 1);
    // The end step sends the final message and closes the connection; dialogs are released once
    // and no error is shown.
    vexlor_action_process_result_and_free(std::move(action), nullptr);
    EXPECT_EQ(fe->waitForRecords(2).size(), 2u);
    EXPECT_EQ(fe->records()[1], "TerminalRequest ticket=" + hexOf("TK-9") + " status=starting final=present");
    EXPECT_EQ(fe->waitForClosed(1), 1);  // the end step closed the connection
    EXPECT_TRUE(ProcessHooks::shownErrors.empty());
    EXPECT_EQ(dialogs.released, 1);
}

}  // namespace
