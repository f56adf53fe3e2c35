// The main window on a real display server (Xvfb on a free display) over
// the real presence, key status and certificate store services: the
// simulated key in a private pcscd's reader, the simulated front end and key
// service. The window shows the key's status, and a PKCS#12 file imported
// through the certificates tab is listed; pictures of the screen (the
// window, the tray menu, the certificates tab before, during and after the
// import, the certificate's details, the other tabs) are left in the folder named by DASHBOARD_SHOTS (when set) for a
// person to look at.

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <set>
#include <string>

#include <halvane/display_server.h>
#include <halvane/key_rig.h>

#include "../key_user.h"
#include "../support.h"
#include "windows/dashboard_services.h"
#include "windows/dashboardwindow.h"

namespace {

constexpr char kCode[] = "Halvane2026";

using User = dashboard::test::KeyUser;

void shoot(const char *name)
{
    const char *folder = ::getenv("DASHBOARD_SHOTS");
    if (!folder || !*folder)
        return;
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString("%1/%2.png").arg(folder, name));
}

TEST(WindowOnDisplayTest, TheWindowShowsTheSimulatedKeysStatus)
{
    if (::system("command -v Xvfb > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    dashboard::test::inKeyRig(kCode, [&](halvane::test::KeyRig &rig) {
        halvane::test::DisplayServer server;
        ASSERT_TRUE(server.ready()) << "Xvfb did not start: " << server.errors();
        ::setenv("DISPLAY", server.name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        dashboard::test::app();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");

        dashboard::test::Services keyService;
        ASSERT_TRUE(keyService.ready());
        keyService.setRoutes("POST /a/view.json status 200 {\"error\":false,\"message\":{\"status\":\"active\","
                             "\"type\":\"TOKEN\",\"title\":\"Desk key\"}}\n");

        // The real presence, key status and certificate store services;
        // nothing that reaches the maker's other services or the browsers'
        // profiles. The file to import is chosen here (the desktop's file
        // dialog is not driven); the key's access code is typed into the
        // window's own question.
        DashboardServices services = DashboardServices::system();
        const QString base = keyService.url("/");
        TokenStatus *status = nullptr;
        services.tokenStatus = [base, &status] {
            status = new TokenStatus(nullptr);
            status->serviceBase = base;
            return status;
        };
        services.openFileName = [](QWidget *, const QString &, const QString &, const QString &) {
            return QString(P12_FIXTURES "/empty.p12");
        };
        services.components = nullptr;
        services.updates = nullptr;
        services.logManager = nullptr;
        services.ticketSender = nullptr;
        services.getSsl = [] { return 1; };
        services.setSsl = [](int) {};
        services.askRestart = [](QWidget *, const QString &, const QString &) { return false; };

        User user(kCode);
        DashboardWindow window(nullptr, services);
        ASSERT_TRUE(dashboard::test::waitFor(
            [&] { return window.presenceState() == DashboardWindow::PresenceState::Key; }, 20000))
            << rig.logs();
        EXPECT_EQ(dashboard::test::named<QSystemTrayIcon>(window, "trayIcon")->toolTip(), "Vexlor: Key available");

        dashboard::test::named<QAction>(window, "actionOpenTokenInfo")->trigger();
        ASSERT_TRUE(dashboard::test::waitFor([&] { return window.isVisible(); }));
        EXPECT_EQ(dashboard::test::named<QTabWidget>(window, "tabs")->currentIndex(), 2);
        ASSERT_TRUE(dashboard::test::waitFor(
            [&] {
                return dashboard::test::named<QLabel>(window, "label_type")->text() == "Tessivo" &&
                    !status->requestActive;
            },
            90000))
            << dashboard::test::named<QLabel>(window, "label_info")->text().toStdString() << "\n"
            << rig.logs();
        EXPECT_EQ(dashboard::test::named<QLabel>(window, "label_title")->text(), "Desk key");
        EXPECT_EQ(dashboard::test::named<QLabel>(window, "label_info")->text(),
                  "<b>Key is active and operating normally</b>");
        EXPECT_EQ(dashboard::test::named<QLabel>(window, "tokenStatus_icon")->text(),
                  "<a><img src=':/Icons/images/ok.png'/></a>");
        EXPECT_TRUE(dashboard::test::named<QLabel>(window, "label_ret_status")->text().startsWith("0x"))
            << dashboard::test::named<QLabel>(window, "label_ret_status")->text().toStdString();
        EXPECT_FALSE(dashboard::test::named<QLabel>(window, "label_atr")->text().isEmpty());
        EXPECT_TRUE(dashboard::test::named<QLabel>(window, "label_info")->isVisible());
        dashboard::test::waitFor([] { return false; }, 500);
        shoot("window-key-status");

        // The tray menu, opened where a tray would put it.
        dashboard::test::named<QMenu>(window, "trayMenu")->popup(QPoint(900, 40));
        ASSERT_TRUE(
            dashboard::test::waitFor([&] { return dashboard::test::named<QMenu>(window, "trayMenu")->isVisible(); }));
        dashboard::test::waitFor([] { return false; }, 300);
        shoot("tray-menu");
        dashboard::test::named<QMenu>(window, "trayMenu")->actions().at(1)->trigger();
        dashboard::test::named<QMenu>(window, "trayMenu")->hide();
        EXPECT_EQ(dashboard::test::named<QTabWidget>(window, "tabs")->currentIndex(), 1);

        // A new user's key holds nothing: the notice offers the import.
        ASSERT_TRUE(dashboard::test::waitFor(
            [&] {
                return dashboard::test::named<QStackedWidget>(window, "stackedWidget")->currentIndex() == 0 &&
                    dashboard::test::named<QLabel>(window, "labelCryptokiStatus")
                        ->text()
                        .contains("No certificates on your keyset.");
            },
            90000))
            << dashboard::test::named<QLabel>(window, "labelCryptokiStatus")->text().toStdString() << "\n"
            << rig.logs();
        dashboard::test::waitFor([] { return false; }, 300);
        shoot("certificates-empty");

        // The import through the notice's link: the access code is asked,
        // a box waits for the key, then the list is read again.
        bool waitShot = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box && box->text() == "Installing certificate. Please wait" && !waitShot) {
                waitShot = true;
                shoot("certificate-import-wait");
            }
        });
        watch.start(200);
        emit dashboard::test::named<QLabel>(window, "labelCryptokiStatus")->linkActivated("import");
        watch.stop();
        EXPECT_NE(std::find(user.shown.begin(), user.shown.end(), "AccessCodeRequest"), user.shown.end());
        ASSERT_TRUE(dashboard::test::waitFor(
            [&] {
                return dashboard::test::named<QStackedWidget>(window, "stackedWidget")->currentIndex() == 2 &&
                    dashboard::test::certificateTableRows(window) == 1;
            },
            90000))
            << dashboard::test::named<QLabel>(window, "labelCryptokiStatus")->text().toStdString() << "\n"
            << rig.logs();
        auto *name = dashboard::test::named<QLabel>(window, "certNameLabel0");
        EXPECT_TRUE(name->text().endsWith("href=\"cert-details-0\">Halvane Test User</a>"))
            << name->text().toStdString();
        EXPECT_TRUE(name->isVisible());
        EXPECT_TRUE(
            dashboard::test::named<QLabel>(window, "issuedByLabel0")->text().endsWith(">Halvane Test User</a>"));
        dashboard::test::waitFor([] { return false; }, 500);
        shoot("certificates-imported");

        // The name opens the certificate's details over the window.
        QString detailsTitle;
        QTimer::singleShot(1500, [&] {
            if (QWidget *details = QApplication::activeModalWidget()) {
                detailsTitle = details->windowTitle();
                shoot("certificate-details");
                details->close();
            }
        });
        emit name->linkActivated("cert-details-0");
        EXPECT_FALSE(detailsTitle.isEmpty()) << "no details dialog came up";

        // The other tabs, for a person to look at.
        dashboard::test::named<QTabWidget>(window, "tabs")->setCurrentIndex(0);
        dashboard::test::waitFor([] { return false; }, 500);
        shoot("solutions-tab");
        dashboard::test::named<QTabWidget>(window, "tabs")->setCurrentIndex(3);
        dashboard::test::waitFor([] { return false; }, 500);
        shoot("advanced-tab");
        dashboard::test::named<QTabWidget>(window, "tabs")->setCurrentIndex(1);

        // The key leaves: the status tab is cleared.
        ASSERT_TRUE(rig.reader().eject());
        ASSERT_TRUE(dashboard::test::waitFor(
            [&] { return window.presenceState() == DashboardWindow::PresenceState::Reader; }, 20000));
        EXPECT_EQ(dashboard::test::named<QLabel>(window, "label_info")->text(), "No Key present.");
        EXPECT_TRUE(
            dashboard::test::named<QSystemTrayIcon>(window, "trayIcon")->toolTip().startsWith("Vexlor: Reader "))
            << dashboard::test::named<QSystemTrayIcon>(window, "trayIcon")->toolTip().toStdString();
        window.slotQuit();
    });
}

}  // namespace
