// What the main window's offscreen tests share: stand-ins for the token
// library, the dialogs library and the reader service that reach nothing
// outside the process, and a fixture that gives the window's settings a
// scratch configuration folder.
#ifndef DASHBOARD_WINDOW_FIXTURE_H
#define DASHBOARD_WINDOW_FIXTURE_H

#include <cstdlib>
#include <string>

#include <QSettings>

#include <gtest/gtest.h>
#include <halvane/temp_dir.h>

#include "windows/dashboard_services.h"
#include "support.h"

namespace dashboard::test {

// The key-status thread's token library: no key in any reader.
inline void *noSearch(unsigned) { return nullptr; }
inline TokenInfo *noKey(void *, long) { return nullptr; }
inline VXTokenStatus noStatus(const TokenInfo *, unsigned char **, int *) { return VXTokenStatus{}; }
inline void noDestroy(void *) {}
inline vxtoken_gui_instance *noInstance() { return nullptr; }
inline int noAuth(vxtoken_gui_instance *, const char *, const char *, vxtoken_gui_result_fn, void *) { return -1; }
inline int noRelease(vxtoken_gui_instance *) { return 0; }

// A reader service without readers, for a poll thread that really runs.
inline LONG establish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    *context = 1;
    return SCARD_S_SUCCESS;
}
inline LONG release(SCARDCONTEXT) { return SCARD_S_SUCCESS; }
inline LONG valid(SCARDCONTEXT) { return SCARD_S_SUCCESS; }
inline LONG listNone(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD) { return SCARD_E_NO_READERS_AVAILABLE; }
inline LONG statusNone(SCARDCONTEXT, DWORD, SCARD_READERSTATE *, DWORD) { return SCARD_E_TIMEOUT; }

// The presence watch over the reader service without readers; its poll
// thread runs only when asked.
inline DashboardTokenInfo *readerlessTokenInfo(QObject *parent, bool pollThread)
{
    return new DashboardTokenInfo(parent, PcscApi{&establish, &release, &valid, &listNone, &statusNone}, pollThread);
}

// The key-status thread over a token library that finds no key (through
// search, which may take its time).
inline TokenStatus *keylessTokenStatus(void *(*search)(unsigned) = &noSearch)
{
    return new TokenStatus(nullptr, TokenStatusKeyApi{search, &noKey, &noStatus, &noDestroy},
                           TokenStatusGuiApi{&noInstance, &noAuth, &noRelease});
}

// The window's own settings and the proxy preferences go to a scratch
// folder for the length of a test.
class WindowFixture : public ::testing::Test {
protected:
    explicit WindowFixture(const char *configPrefix) : config(configPrefix) {}

    void SetUp() override
    {
        app();
        if (const char *before = ::getenv("XDG_CONFIG_HOME"))
            previousConfig = before;
        ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        // Qt reads the configuration folder once per process; the cases of
        // a suite share one, and each keeps its settings to itself.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(config.path()));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(config.path()));
    }
    void TearDown() override
    {
        if (previousConfig.empty())
            ::unsetenv("XDG_CONFIG_HOME");
        else
            ::setenv("XDG_CONFIG_HOME", previousConfig.c_str(), 1);
    }

    std::string previousConfig;
    halvane::test::TempDir config;
};

}  // namespace dashboard::test

#endif
