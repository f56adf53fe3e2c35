// Key status end to end: the simulated key (working normally) in a private
// pcscd's reader, the simulated front end, the simulated key service, the
// real token library and dialogs library, with the dialogs answered as a
// user would.
#include <QApplication>
#include <QCryptographicHash>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <QUrl>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include <halvane/key_rig.h>

#include "../key_user.h"
#include "../support.h"
#include "key/tokenstatus.h"

namespace {

// The key is enrolled with this access code, and the simulated user types the same code into every
// access-code window, so the two must stay equal.
constexpr char kCode[] = "Halvane2026";

using User = dashboard::test::KeyUser;

// Wraps the shared rig helper so that the application object exists before each body runs, because
// the dialogs the user answers are widgets.
void inKeyRig(const std::function<void(halvane::test::KeyRig &)> &body)
{
    dashboard::test::inKeyRig(kCode, [&](halvane::test::KeyRig &rig) {
        dashboard::test::app();
        body(rig);
    });
}

TEST(KeyStatusEndToEndTest, AWorkingServiceKeyIsNamedByTheKeyService)
{
    inKeyRig([](halvane::test::KeyRig &rig) {
        dashboard::test::Services services;
        ASSERT_TRUE(services.ready());
        // The view endpoint answers 200 with an active record of type MASTER_TOKEN, which the test
        // expects back as keyType "ServiceKey" and keyTitle "Office key".
        services.setRoutes("POST /a/view.json status 200 {\"error\":false,\"message\":{\"status\":\"active\","
                           "\"type\":\"MASTER_TOKEN\",\"title\":\"Office key\"}}\n");
        // The static check reads the key directly, without the key service, so a working key
        // already gives 7 before start() is called.
        EXPECT_EQ(TokenStatus::getStatusFromToken(), 7);

        // The user is created before start(), so its 50 ms polling timer is already running when
        // the confirmation window appears; the last check needs "ConfirmationDialog" in its list.
        User user(kCode);
        TokenStatus status;
        status.serviceBase = services.url("/");
        QSignalSpy scReady(&status, &TokenStatus::infoSCReady);
        QSignalSpy ksReady(&status, &TokenStatus::infoKSReady);
        QSignalSpy canceled(&status, &TokenStatus::infoKSCanceled);
        status.start();
        // Waits up to 90 s for either outcome, so that a cancel fails the next expectation with
        // its message rather than ending in a timeout.
        ASSERT_TRUE(dashboard::test::waitFor([&] { return ksReady.count() + canceled.count() > 0; }, 90000))
            << rig.logs();
        EXPECT_EQ(canceled.count(), 0) << (canceled.isEmpty() ? "" : canceled[0][0].toString().toStdString()) << "\n"
                                       << rig.logs();
        ASSERT_EQ(ksReady.count(), 1);
        EXPECT_EQ(scReady.count(), 1);
        EXPECT_EQ(status.tokenStatus, 7);
        EXPECT_EQ(status.statusText, "<b>Key is active and operating normally</b>");
        EXPECT_FALSE(status.atrText.isEmpty());
        EXPECT_TRUE(status.atrText.endsWith(' '));
        EXPECT_EQ(status.keyType, "ServiceKey");
        EXPECT_EQ(status.keyTitle, "Office key");
        EXPECT_EQ(status.ksCode, 200);
        EXPECT_EQ(status.guiInstance, nullptr);
        // requestActive can still be true just after infoKSReady, so it is waited for rather than
        // read once.
        ASSERT_TRUE(dashboard::test::waitFor([&] { return !status.requestActive; }));
        EXPECT_NE(std::find(user.shown.begin(), user.shown.end(), "ConfirmationDialog"), user.shown.end());

        // The ticket the service issued is the one the key authenticated
        // with the front end, and the one the view was asked with.
        const QByteArray issued = status.ksTicket.toUtf8();
        ASSERT_FALSE(issued.isEmpty());
        // The front end files each ticket under the hex SHA-256 of its text, so this digest finds
        // the ticket's entry, and the entry's serial line ties it to this rig's key.
        const std::string digest = QCryptographicHash::hash(issued, QCryptographicHash::Sha256).toHex().toStdString();
        const std::string entry = dashboard::test::readFile(rig.frontEnd().stateDir() + "/tickets/" + digest);
        EXPECT_NE(entry.find("serial " + rig.serial()), std::string::npos) << entry;
        bool viewed = false;
        // A later view request overwrites the result of an earlier one; the body must be "ticket="
        // followed by the percent-encoded ticket.
        for (const auto &r : services.requests())
            if (r.target == "/a/view.json")
                viewed = services.body(r.seq) == "ticket=" + QUrl::toPercentEncoding(status.ksTicket).toStdString();
        EXPECT_TRUE(viewed);
    });
}

TEST(KeyStatusEndToEndTest, AnUntrustedKeyServiceCertificateGivesTheTlsStatus)
{
    inKeyRig([](halvane::test::KeyRig &rig) {
        dashboard::test::Services services;
        ASSERT_TRUE(services.ready());
        TokenStatus status;
        // The "untrusted" listener presents a certificate the client does not accept, so the TLS
        // handshake fails before any HTTP exchange.
        status.serviceBase = services.url("/", "untrusted");
        QSignalSpy canceled(&status, &TokenStatus::infoKSCanceled);
        status.start();
        ASSERT_TRUE(dashboard::test::waitFor([&] { return canceled.count() > 0 && !status.requestActive; }, 30000))
            << rig.logs();
        // The failed handshake leaves tokenStatus at 204, and strTokenStatus maps that to the SSL
        // text checked below; "Http reply = 0" means no HTTP reply arrived.
        EXPECT_EQ(status.tokenStatus, 204);
        EXPECT_TRUE(canceled[0][0].toString().startsWith("Key service communication error Http reply = 0"))
            << canceled[0][0].toString().toStdString();
        EXPECT_EQ(status.strTokenStatus(), "<b>SSL error occured. See dashboard.log for details</b>");
        // The simulator records no request on that listener, so the client stopped before sending
        // anything.
        for (const auto &r : services.requests())
            EXPECT_NE(r.listener, "untrusted") << "no request passes an untrusted certificate";
    });
}

TEST(KeyStatusEndToEndTest, NoKeyInTheReader)
{
    inKeyRig([](halvane::test::KeyRig &rig) {
        // With the card ejected, the static check gives 0.
        ASSERT_TRUE(rig.reader().eject());
        EXPECT_EQ(TokenStatus::getStatusFromToken(), 0);
        TokenStatus status;
        // This base is never reachable; the test expects a cancel with an empty message rather
        // than a communication error.
        status.serviceBase = "https://127.0.0.1:1/";
        QSignalSpy scReady(&status, &TokenStatus::infoSCReady);
        QSignalSpy canceled(&status, &TokenStatus::infoKSCanceled);
        status.start();
        ASSERT_TRUE(dashboard::test::waitFor([&] { return canceled.count() > 0; }, 20000));
        // The smart-card stage still reports once when there is no key.
        EXPECT_EQ(scReady.count(), 1);
        EXPECT_EQ(canceled[0][0].toString(), "");
        EXPECT_EQ(status.tokenStatus, 0);
        EXPECT_EQ(status.statusText, "<b>No key present</b>");
        EXPECT_FALSE(status.requestActive);
    });
}

}  // namespace
