// What the live tests of the history window share: a session over the real
// storage library against the simulated storage server, key and front end,
// on a virtual display under a window manager, each action of it on a
// minute of the history's clock of its own; and the history window read
// once it opens.
#ifndef TARVO_HISTORY_LIVE_FIXTURE_H
#define TARVO_HISTORY_LIVE_FIXTURE_H

#include "live_pump.h"
#include "HistoryWindowController.h"
#include "TarvoCoreOparations.h"
#include "TarvoHistoryOperations.h"
#include "live_rig.h"
#include "live_screen.h"

#include <QGuiApplication>
#include <QLabel>

#include <ctime>
#include <functional>
#include <string>

namespace historylive {

// A session signed in over the vault "/Docs" (with its folder "keep"),
// read, and shown by the storage pane, so that its trash is the current
// one and the history window reads that vault's history.
struct Session {
    tarvolive::Screen &screen;
    tarvolive::LiveRig &rig;
    TarvoCore &core;
    const std::string &home;
    // Each action starts two minutes after the one before on the history's
    // clock, the session having begun an hour ago; the actions' own group
    // marks are seconds of this machine's clock, so each starts in a second
    // of its own.
    std::function<void()> nextAction;
};

// Runs body in such a session, its application named program; the session
// ends after body.
inline void runSession(const char *program, const std::function<void(Session &)> &body)
{
    halvane::test::runWithKeyRig([&](const std::string &home) {
        tarvolive::Screen screen(program);
        ASSERT_TRUE(screen.ready()) << screen.display->errors();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        tarvod::Control &control = rig.control();
        int64_t clock = int64_t(std::time(nullptr)) - 3600;
        control.setTime(clock);
        const auto nextAction = [&] {
            const std::time_t started = std::time(nullptr);
            ASSERT_TRUE(tarvolive::pumpUntil([&] { return std::time(nullptr) != started; }, 5000));
            control.setTime(clock += 120);
        };
        TarvoCore &core = TarvoCore::sharedInstance();
        ASSERT_NO_FATAL_FAILURE(rig.signIn([](TarvoLib &lib) {
            ASSERT_EQ(lib.libtarvo_mkdir("/Docs"), 0);
            ASSERT_EQ(lib.libtarvo_mkdir("/Docs/keep"), 0);
        }));
        TarvoCoreOparations::coreOparation_readContentOfFolder(tarvolive::node("/Docs"), -1, true, false, std::nullopt);
        tarvolive::settle();
        core.setRightRoot(tarvolive::node("/Docs"));
        Session session{screen, rig, core, home, nextAction};
        body(session);
        rig.signOut();
    });
}

// Shows the history window of the vault the storage pane shows and waits
// for its first read to end with rows.
inline void readHistory(HistoryWindowController &history)
{
    TarvoCore::sharedInstance().setSelectedKeys(std::nullopt);
    history.showWindow();
    HistoryTreeModel *model = history.outlineView()->historyModel();
    ASSERT_TRUE(tarvolive::pumpUntil([&] {
        return !history.inProcess() && model->rowCount() > 0 &&
            history.footerTextField()->text().startsWith(QLatin1String("Read "));
    })) << history.footerTextField()->text().toStdString();
}

}  // namespace historylive

#endif
