// Shared pieces of the window tests: the application object, a core whose
// key, connection and answers the test sets, and a shell that records what
// the frame did to the process.
#ifndef TARVO_WINDOWS_FIXTURE_H
#define TARVO_WINDOWS_FIXTURE_H

#include "AppDelegate.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoWindowsCore.h"

#include "halvane/event_pump_wait.h"
#include "platform/dispatch.h"
#include "platform/guikit/attention.h"

#include <QApplication>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <mutex>

inline QApplication &testApp()
{
    static int argc = 1;
    static char name[] = "tarvo_windows_tests";
    static char *argv[] = {name, nullptr};
    static QApplication *app = new QApplication(argc, argv);
    return *app;
}

// Runs the event loop (and so the main queue) until pred holds or the time is up.
template <typename Pred> bool waitUntil(Pred pred, int ms = 5000)
{
    return halvane::test::pumpUntil(pred, std::chrono::milliseconds(ms));
}

class FakeCore : public TarvoWindowsCore {
public:
    std::atomic<bool> key{true};
    std::atomic<bool> connected{true};
    std::atomic<bool> connectSucceeds{true};
    std::atomic<int32_t> status{-1};
    std::atomic<int32_t> wrongCodeResult{-35};
    std::atomic<int> authCalls{0};
    std::atomic<int> initCalls{0};
    std::atomic<int> connectCalls{0};
    std::string correctCode = "2468";
    std::string storedCode;               // the code kept in the keyring
    bool kept = false;                    // a code is kept for re-authentication
    std::optional<std::string> password;  // the code set for the session
    int codesAsText = 0;                  // authentications handed the code as a plain string

    // A new library session: not authenticated, not connected.
    void inittarvo() override
    {
        ++initCalls;
        status = -1;
        kept = false;
        connected = false;
    }
    void cleanup() override {}
    bool tokenStatus() override { return key; }
    bool tokenStatusFor(int32_t code) override { return code != -7 && key; }
    bool isConnected() override { return connected; }
    bool connect() override
    {
        ++connectCalls;
        connected = connectSucceeds.load();
        return connected;
    }
    int32_t authStatus() override { return status; }
    void setAuthStatus(int32_t s) override { status = s; }
    // As the core does: the code is kept for the session, and auth without
    // a code uses the kept one; a failed authentication forgets it.
    void setPassword(const char *code) override { password = code ? std::optional<std::string>(code) : std::nullopt; }
    void clearPassword() override { password.reset(); }
    int32_t auth(const std::optional<std::string> &given, std::vector<TarvoDirInfo> *vaults) override
    {
        ++authCalls;
        if (given)
            ++codesAsText;
        const std::optional<std::string> code = given ? given : password;
        authenticate(code, vaults);
        if (status != 0)
            password.reset();
        return status;
    }
    void authenticate(const std::optional<std::string> &code, std::vector<TarvoDirInfo> *vaults)
    {
        if (!code) {
            status = kept ? 0 : -35;
        } else if (*code == correctCode) {
            status = 0;
            kept = true;
            if (vaults)
                vaults->push_back(TarvoDirInfo::initWithName_type_size("Docs", 1, 0));
        } else {
            status = wrongCodeResult.load();
        }
    }
    bool createRootFromVaultsArray(const std::vector<TarvoDirInfo> &vaults) override
    {
        return TarvoCoreOparations::coreOparation_createRootFromVaultsArray(vaults);
    }
    void prepareVaults() override {}
    std::optional<std::string> errorText(int32_t code) override { return TarvoCore::tarvoErrorText(code); }
    void loadStoredAccessCode(halvane::SecretText &out) override
    {
        if (!storedCode.empty())
            out.assign(storedCode.c_str());
    }
    TarvoTreeNodePtr tarvoRoot() override { return TarvoCore::sharedInstance().tarvoRoot(); }
};

// Counts beeps and attention requests.
class AttentionRecorder : public halvane::gui::AttentionSink {
public:
    AttentionRecorder() { halvane::gui::setAttentionSink(this); }
    ~AttentionRecorder() override { halvane::gui::setAttentionSink(nullptr); }
    std::atomic<int> beeps{0};
    std::atomic<int> requests{0};
    void beep() override { ++beeps; }
    void requestUserAttention(QWidget *, halvane::gui::AttentionKind) override { ++requests; }
};

class RecordingShell : public TarvoAppShell {
public:
    struct Alert {
        QString title, text;
    };
    std::optional<bool> saveOnExit;
    std::vector<Alert> alerts;
    std::vector<int> quits;
    std::vector<QUrl> opened;

    void setSaveSettingsOnExit(bool save) override { saveOnExit = save; }
    void showTerminationAlert(QWidget *, const QString &title, const QString &text, std::function<void()> done) override
    {
        alerts.push_back({title, text});
        done();
    }
    void quit(int code) override { quits.push_back(code); }
    bool openURL(const QUrl &url) override
    {
        opened.push_back(url);
        return true;
    }
};

#endif
