// Test support for the operation task: a real token context with a host
// callback that records what the token library shows it, and the simulated
// front end and network key inside a test's own network namespace (the
// token library only ever connects to ports 443 and 80 of VEXLOR_VADIDI).
#ifndef VXSIGNIN_TESTS_SIGNIN_TEST_SUPPORT_H
#define VXSIGNIN_TESTS_SIGNIN_TEST_SUPPORT_H

#include <stdlib.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <halvane/isolated.h>

#include "netkey_test_support.h"
#include "vadidi_front_end.h"
#include "vxtoken.h"

namespace signintest {

using netkeytest::Keysim;
using vadiditest::FrontEnd;
using vadiditest::randomSerial;
using vadiditest::TempDir;

// Runs body in a forked child with a network namespace of its own, HOME (and
// with it the token library's settings and log files) in a fresh folder, and
// the front end named "localhost".
inline void runWithFrontEnd(const std::function<void()> &body)
{
    halvane::test::IsolationOptions options;
    options.homeFolder = true;
    options.leakCheck = true;
    halvane::test::runIsolated(options, [&body] {
        setenv("VEXLOR_VADIDI", "localhost", 1);
        body();
    });
}

// What the token library showed the host while an operation ran, read the
// way a dialog would read it (parameters, without the context mutex).
struct Seen {
    int event = 0;
    intptr_t firstKeyType = 0;
    intptr_t secondKeyType = 0;
    std::string insertText, replaceText, replaceText2;  // "<null>" for a null pointer
    intptr_t htmlDiagnostics = 0;
};

inline std::string textParam(VXTokenContext ctx, int id)
{
    auto *text = reinterpret_cast<const char *>(vxtoken_getParam(ctx, id));
    return text ? text : "<null>";
}

// The task of a test: the operation's user data, so the callback finds it.
struct TestTask {
    bool cancelOnConfirm = false;  // cancel from another thread when confirmation starts
    std::vector<Seen> seen;
};

inline int recordingCallback(VXTokenContext ctx, VXTokenEvent_t event)
{
    auto *task = reinterpret_cast<TestTask *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_USER_DATA));
    if (!task)
        return 0;
    task->seen.push_back(
        {event, vxtoken_getParam(ctx, VXTOKEN_PARAM_FIRST_KEY_TYPE),
         vxtoken_getParam(ctx, VXTOKEN_PARAM_SECOND_KEY_TYPE), textParam(ctx, VXTOKEN_PARAM_INSERT_DIALOG_TEXT),
         textParam(ctx, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT), textParam(ctx, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT2),
         vxtoken_getParam(ctx, VXTOKEN_PARAM_HTML_DIAGNOSTICS)});
    if (event == VXTOKEN_EVENT_CONFIRM_SESSION || event == VXTOKEN_EVENT_CONFIRMATION_SHOWN) {
        if (task->cancelOnConfirm) {
            // The host releasing its instance while a dialog is up.
            std::thread other([ctx] { vxtoken_cancelContext(ctx); });
            other.join();
        }
    }
    return 1;
}

// A live context with the recording callback; released at the end.
class Context {
public:
    Context() : ctx(vxtoken_getContext()) { vxtoken_setContextCallback(ctx, recordingCallback); }
    ~Context() { vxtoken_releaseContext(ctx); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    operator VXTokenContext() const { return ctx; }
    // Makes the network key at 127.0.0.1:port the context's current key.
    bool useNetworkKey(const std::string &port) const
    {
        TokenInfo *info = vxtoken_tokenInfoFromString(("IP:127.0.0.1:" + port).c_str());
        if (!info)
            return false;
        int r = vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, info);
        vxtoken_freeTokenInfo(info);
        return r == 0;
    }
    VXTokenContext ctx;
};

}  // namespace signintest

#endif
