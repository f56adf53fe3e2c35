// The main window's tabs and questions on a display server of their own
// (Xvfb) under a window manager, over stand-in services that reach nothing
// outside the process: how the key status tab lays out a cancelled request,
// what the certificates tab shows after a file password was mistyped, and
// the delete question with the window's icon. Pictures of the screen are
// left in the folder named by DASHBOARD_SHOTS (when set) for a person to
// look at.
#include <QApplication>
#include <QFile>
#include <QFormLayout>
#include <QInputDialog>
#include <QMessageBox>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QWindow>

#include <memory>

#include <halvane/display_server.h>

#include "../dialog_driver.h"
#include "../support.h"
#include "../window_fixture.h"
#include "windows/dashboard_services.h"
#include "windows/dashboardwindow.h"

namespace {

using dashboard::test::named;
using dashboard::test::waitFor;

void shoot(const char *name)
{
    const char *folder = ::getenv("DASHBOARD_SHOTS");
    if (!folder || !*folder)
        return;
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString("%1/%2.png").arg(folder, name));
}

// Runs what is pending (layouts, paints, queued signals) until nothing is.
void settle()
{
    for (int round = 0; round < 10; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
}

// One desktop for the whole program: the application object, made once,
// stays connected to the display it found.
halvane::test::Desktop &display()
{
    static halvane::test::Desktop shared(XVFB_PROGRAM, OPENBOX_PROGRAM);
    return shared;
}

class LookTest : public dashboard::test::WindowFixture {
protected:
    LookTest() : WindowFixture("dashboard-look-config") {}
    void SetUp() override
    {
        ASSERT_TRUE(display().ready()) << "Xvfb or its window manager did not start: " << display().display->errors();
        WindowFixture::SetUp();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    }

    // The services that reach nothing outside: no reader, no key search,
    // the system's own message and error boxes.
    DashboardServices services()
    {
        DashboardServices s = DashboardServices::system();
        s.tokenInfo = [this](QObject *parent) {
            return presence = dashboard::test::readerlessTokenInfo(parent, false);
        };
        s.tokenStatus = [this] { return status = dashboard::test::keylessTokenStatus(); };
        s.storage = nullptr;
        s.components = nullptr;
        s.updates = nullptr;
        s.logManager = nullptr;
        s.ticketSender = nullptr;
        s.vpn = nullptr;
        s.getSsl = [] { return 1; };
        s.setSsl = [](int) {};
        s.askRestart = [](QWidget *, const QString &, const QString &) { return false; };
        s.openUrl = [](const QUrl &) { return false; };
        s.startDetached = [](const QString &, const QStringList &) { return false; };
        return s;
    }
    // The window shown and framed, the key in.
    void showWithKey(DashboardWindow &window)
    {
        window.show();
        ASSERT_TRUE(waitFor([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
        ASSERT_TRUE(QMetaObject::invokeMethod(&window, "tokenFound"));
        ASSERT_TRUE(waitFor([&] { return window.frameGeometry().top() < window.geometry().top(); }, 10000))
            << "the window manager put no frame on the window";
    }

    DashboardTokenInfo *presence = nullptr;
    TokenStatus *status = nullptr;
};

CryptokiStorageItem fixtureCertificate()
{
    CryptokiStorageItem item;
    QFile file(P12_FIXTURES "/rsa.der");
    if (file.open(QIODevice::ReadOnly))
        item.certificate = QSslCertificate(file.readAll(), QSsl::Der);
    item.type = 1;
    item.label = "Halvane Test User";
    item.pkcs11Id = QByteArray::fromHex("01ab");
    return item;
}

}  // namespace

// A key whose key-service request was cancelled with a long reason: the
// reason takes the row's width beside the indicator, and the two headings
// of the key's type and name stand apart.
TEST_F(LookTest, KeyStatusTabWithACancelledRequest)
{
    DashboardWindow window(nullptr, services());
    ASSERT_NO_FATAL_FAILURE(showWithKey(window));
    named<QTabWidget>(window, "tabs")->setCurrentIndex(2);
    // The tab's own request (no key found by the stand-in) ends first.
    ASSERT_TRUE(waitFor([&] { return !status->isRunning() && !status->requestActive; }, 10000));
    settle();
    status->tokenStatus = 7;
    status->infoStatus = 255;
    status->networkType = 0;
    status->atrText = "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 03 00 00 00 00 68";
    emit status->infoSCReady();
    const QString reason = "The key service did not answer the key status request in time. Please try again later "
                           "or ask for assistance.";
    emit status->infoKSCanceled(reason);
    settle();
    shoot("key-status-cancelled");

    auto *info = named<QLabel>(window, "label_info");
    auto *refresh = named<QLabel>(window, "tokenStatus_refresh_icon");
    auto *icon = named<QLabel>(window, "tokenStatus_icon");
    ASSERT_EQ(info->text(), reason);
    // The reason runs from the indicator to the refresh link, leaving only
    // the layout's gaps, and so needs no more than two lines.
    const int room = refresh->geometry().left() - icon->geometry().right();
    EXPECT_GE(info->width(), room - 3 * 11 - 40) << "the reason is squeezed into " << info->width() << " of " << room;
    const QRect lines = info->fontMetrics().boundingRect(QRect(0, 0, info->width(), 10000), Qt::TextWordWrap, reason);
    EXPECT_LT(lines.height(), 3 * info->fontMetrics().lineSpacing()) << "the reason wraps into a narrow column";

    // "Key Type" and "Key Name" are two headings with a gap between them,
    // each over its own column.
    auto *typeHeading = named<QLabel>(window, "label_5");
    auto *nameHeading = named<QLabel>(window, "label_6");
    const int typeTextEnd = typeHeading->geometry().left() + typeHeading->fontMetrics().horizontalAdvance("Key Type");
    EXPECT_GE(nameHeading->geometry().left() - typeTextEnd, 20) << "\"Key Type\" and \"Key Name\" run together";
    EXPECT_EQ(named<QLabel>(window, "label_type")->geometry().left(), typeHeading->geometry().left());
    EXPECT_EQ(named<QLabel>(window, "label_title")->geometry().left(), nameHeading->geometry().left());
}

// The file's password mistyped while the key holds no certificates: the
// error, then the notice with its link to import again, not an empty table.
TEST_F(LookTest, CertificatesTabAfterAMistypedFilePassword)
{
    DashboardServices s = services();
    s.openFileName = [](QWidget *, const QString &, const QString &, const QString &) {
        return QString(P12_FIXTURES "/password.p12");
    };
    DashboardWindow window(nullptr, s);
    ASSERT_NO_FATAL_FAILURE(showWithKey(window));
    named<QTabWidget>(window, "tabs")->setCurrentIndex(1);
    ASSERT_TRUE(QMetaObject::invokeMethod(&window, "slotCannotGetCertificates", Q_ARG(int, 4), Q_ARG(int, 0)));
    settle();
    shoot("certificates-none");

    bool asked = false, told = false;
    dashboard::test::whenShown<QInputDialog>([&](QInputDialog *question) {
        asked = true;
        question->setTextValue("not the password");
        question->accept();
        dashboard::test::whenShown<QMessageBox>([&](QMessageBox *box) {
            told = box->text().endsWith("Wrong password");
            settle();
            shoot("certificates-import-wrong-password");
            box->accept();
        });
    });
    window.slotAddCertificate();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(told);
    settle();
    shoot("certificates-after-failed-import");
    EXPECT_EQ(named<QStackedWidget>(window, "stackedWidget")->currentIndex(), 0);
    EXPECT_TRUE(named<QLabel>(window, "labelCryptokiStatus")->isVisible());
    EXPECT_TRUE(named<QLabel>(window, "labelCryptokiStatus")->text().contains("href='import'"));
}

// The question before a certificate is deleted carries the dashboard's
// icon, though it has no parent window to take it from.
TEST_F(LookTest, DeleteQuestionHasTheWindowsIcon)
{
    DashboardWindow window(nullptr, services());
    ASSERT_NO_FATAL_FAILURE(showWithKey(window));
    named<QTabWidget>(window, "tabs")->setCurrentIndex(1);
    const CryptokiStorageItem item = fixtureCertificate();
    ASSERT_FALSE(item.certificate.isNull());
    ASSERT_TRUE(QMetaObject::invokeMethod(&window, "certificateInfo",
                                          Q_ARG(QList<CryptokiStorageItem>, QList<CryptokiStorageItem>{item})));
    settle();
    ASSERT_FALSE(window.windowIcon().isNull());

    bool shown = false;
    qint64 iconKey = 0;
    dashboard::test::whenShown<QMessageBox>([&](QMessageBox *box) {
        shown = true;
        iconKey = box->windowIcon().cacheKey();
        waitFor([&] { return box->frameGeometry().top() < box->geometry().top(); }, 5000);
        settle();
        shoot("certificate-delete-question");
        box->reject();
    });
    window.slotCertificateDelete("0");
    EXPECT_TRUE(shown);
    EXPECT_EQ(iconKey, window.windowIcon().cacheKey()) << "the question has no window icon";
}
