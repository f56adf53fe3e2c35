// Test support for front-end operations: a forked child with a network
// namespace of its own (the library only ever connects to ports 443 and 80),
// its own HOME and log mirror; the simulated front end `vadidi` running there;
// simulated keys held in the test process; and a scripted host that answers
// the context's events and records them.
#ifndef VXTOKEN_TESTS_VADIDI_TEST_SUPPORT_H
#define VXTOKEN_TESTS_VADIDI_TEST_SUPPORT_H

#include <halvane/isolated.h>
#include <halvane/loopback.h>
#include <halvane/program.h>
#include <halvane/temp_dir.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VadiDISession.h"
#include "keysim_token.h"
#include "vadidi_front_end.h"
#include "vxlogger.h"
#include "vxtoken.h"

namespace vadiditest {

// Runs body in a forked child with a network namespace of its own (only
// loopback, up), HOME and the log folder in a fresh directory, and the front
// end named "localhost". The child must pass and leak nothing.
inline void runIsolated(const std::function<void(const std::string &home)> &body)
{
    halvane::test::IsolationOptions options;
    options.homeFolder = true;
    options.leakCheck = true;
    halvane::test::runIsolated(options, [&](const std::string &home) {
        setenv("VEXLOR_VADIDI", "localhost", 1);
        body(home);
        vxtoken::VadiDISession::setConnectionTimeout(0);
    });
}

inline keysim::Bytes serialBytes(const std::string &serial)
{
    keysim::Bytes bytes;
    for (size_t i = 0; i + 1 < serial.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(serial.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A simulated key with this identity (and a display of its own when asked).
inline std::shared_ptr<keysim::InProcessKey> makeKey(const std::string &serial, bool display = false)
{
    keysim::EngineConfig config;
    config.display = display;
    keysim::NewCardOptions card;
    card.serial = serialBytes(serial);
    return std::make_shared<keysim::InProcessKey>(config, card);
}

// Answers the context's events as a test wants and records them. Hand its
// address as the operation's user data; install hostCallback on the context.
struct Host {
    // Event 1 (outside a key replacement) puts this key in the context.
    std::shared_ptr<keysim::InProcessKey> key;
    // Event 1 during a key replacement hands these out in turn.
    std::vector<std::shared_ptr<keysim::InProcessKey>> replacements;
    size_t nextReplacement = 0;
    // Key objects the library made from these keys that it has deleted. The
    // key objects share the counter: the context that owns them is often
    // released after the host has gone.
    std::shared_ptr<std::atomic<int>> destroyed = std::make_shared<std::atomic<int>>(0);
    int made = 0;

    int selectAnswer = 1;
    int confirmAnswer = 1;
    int codeAnswer = 1;
    std::string code;
    std::string newCode;

    std::vector<int> events;
    std::vector<std::string> descriptions;  // parameter 9 during each event
    std::vector<long> replaceCounts;        // parameter 14 during each event 1
    int failedStatus = 0;                   // parameter 26 during event 9
    std::string failedMessage;
    // Called first for every event; a value other than nullopt is the answer.
    std::function<std::optional<int>(VXTokenContext, VXTokenEvent_t)> before;

    // A key object of the library over the simulated key (the context owns it).
    tokentest::KeysimToken *newToken(const std::shared_ptr<keysim::InProcessKey> &k)
    {
        auto *token = new tokentest::KeysimToken(k, destroyed);
        token->connect(nullptr);
        ++made;
        return token;
    }
    void putKey(VXTokenContext ctx, const std::shared_ptr<keysim::InProcessKey> &k)
    {
        vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, newToken(k));
    }
};

inline int hostCallback(VXTokenContext ctx, VXTokenEvent_t event)
{
    auto *host = reinterpret_cast<Host *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_USER_DATA));
    if (!host)
        return 0;
    host->events.push_back(event);
    char *description = reinterpret_cast<char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_OPERATION_DESCRIPTION));
    host->descriptions.push_back(description ? description : "");
    vxtoken_freeBuffer(description);
    if (host->before) {
        if (std::optional<int> answer = host->before(ctx, event))
            return *answer;
    }
    switch (event) {
    case VXTOKEN_EVENT_SELECT_TOKEN: {
        long count = static_cast<long>(vxtoken_getParam(ctx, VXTOKEN_PARAM_TOKEN_REPLACE_COUNT));
        host->replaceCounts.push_back(count);
        if (host->selectAnswer != 1)
            return host->selectAnswer;
        if (count > 0) {
            if (host->nextReplacement < host->replacements.size())
                host->putKey(ctx, host->replacements[host->nextReplacement++]);
        } else if (host->key) {
            host->putKey(ctx, host->key);
        }
        return 1;
    }
    case VXTOKEN_EVENT_CONFIRM_SESSION:
        return host->confirmAnswer;
    case VXTOKEN_EVENT_ENTER_PASSWORD:
        if (host->codeAnswer == 1)
            vxtoken_setParam(ctx, VXTOKEN_PARAM_PASSWORD, host->code.c_str());
        return host->codeAnswer;
    case VXTOKEN_EVENT_NEW_PASSWORD:
        if (host->codeAnswer == 1)
            vxtoken_setParam(ctx, VXTOKEN_PARAM_PASSWORD, host->newCode.c_str());
        return host->codeAnswer;
    case VXTOKEN_EVENT_OPERATION_FAILED: {
        auto *failed = reinterpret_cast<const VXTokenResult *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_FAILED_RESULT));
        if (failed) {
            host->failedStatus = failed->status;
            host->failedMessage = failed->message ? failed->message : "";
        }
        return 1;
    }
    default:
        return 1;
    }
}

// A context with the scripted host's callback; released at the end.
class Context {
public:
    Context() : ctx(vxtoken_getContext()) { vxtoken_setContextCallback(ctx, hostCallback); }
    ~Context() { vxtoken_releaseContext(ctx); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    operator VXTokenContext() const { return ctx; }
    VXTokenContext ctx;
};

// A result that frees itself.
struct Result {
    explicit Result(VXTokenResult r) : value(r) {}
    ~Result() { vxtoken_freeResult(value); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    int status() const { return value.status; }
    std::string message() const { return value.message ? value.message : "<null>"; }
    std::string ticket() const { return value.ticket ? value.ticket : "<null>"; }
    VXTokenResult value;
};

inline std::string describe(const Result &r) { return std::to_string(r.status()) + " \"" + r.message() + "\""; }

}  // namespace vadiditest

#endif
