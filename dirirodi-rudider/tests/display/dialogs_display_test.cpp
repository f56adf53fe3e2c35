// Every dashboard dialog on a real display server (Xvfb): shown at its own
// size, every widget that should be seen lies inside the dialog, and the
// screen's pixels of the dialog hold a drawn form. A picture of each is
// left in the folder named by DASHBOARD_SHOTS (when set) for a person to
// look at.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QSet>
#include <QWindow>

#include <functional>
#include <memory>

#include <halvane/display_server.h>

#include "../support.h"
#include "dialogs/aboutdialog.h"
#include "dialogs/certdetailsdialog.h"
#include "dialogs/icondialog.h"
#include "dialogs/informationdialog.h"
#include "dialogs/keydetailsdialog.h"
#include "dialogs/supportdialog.h"
#include "dialogs/updatedialog.h"
#include "dialogs/vpndialog.h"

namespace {

using dashboard::test::waitFor;

// Reads the DER certificate fixture. It returns a null QSslCertificate when the file cannot be
// opened, and the test then stops at the isNull assertion.
QSslCertificate fixtureCertificate()
{
    QFile file(P12_FIXTURES "/rsa.der");
    if (!file.open(QIODevice::ReadOnly))
        return QSslCertificate();
    return QSslCertificate(file.readAll(), QSsl::Der);
}

// Describes one dialog under test: a label used for the trace and the picture's file name, a
// factory that builds a new dialog each time, and the widgets to check.
struct Shown {
    const char *name;
    std::function<std::unique_ptr<QDialog>()> make;
    QStringList mustBeSeen;  // object names of widgets that must lie inside
};

// Samples every second column of every second row, so a quarter of the pixels are read; a 400x300
// grab is read at 200x150 points. A single-colour image gives 1.
int distinctColours(const QImage &image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    return colours.size();
}

TEST(DialogsOnDisplayTest, EveryDialogIsDrawnWholeOnTheScreen)
{
    // Without Xvfb on the PATH the test is skipped, not failed.
    if (::system("command -v Xvfb > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    halvane::test::DisplayServer server;
    ASSERT_TRUE(server.ready()) << "Xvfb did not start: " << server.errors();
    ::setenv("DISPLAY", server.name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Called only after DISPLAY and QT_QPA_PLATFORM are set, so the application connects to this
    // server. The next assertion confirms that the xcb platform was taken.
    dashboard::test::app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    const QSslCertificate certificate = fixtureCertificate();
    ASSERT_FALSE(certificate.isNull());
    // Builds a 256-byte modulus in which each byte is 0xc3 XORed with its index, so the bytes vary
    // along the value.
    QByteArray modulus(256, '\0');
    for (int i = 0; i < modulus.size(); ++i)
        modulus[i] = char(0xc3 ^ i);
    // Maps display strings to pkcs11 URIs and is handed to the VPN dialog's certificate choice.
    const QMap<QString, QString> certs{{"Halvane Test User  Serial:01", "pkcs11:id=%01"},
                                       {"Ann Example ann@example.org Serial:02", "pkcs11:id=%02"}};
    const QString readme = "<h2>Release 3.5.0</h2>\n- Faster key detection\n- New support form";

    // The factories that capture by reference use readme, certs, certificate and modulus, which
    // all outlive the loop. No dialog exists until the loop calls make().
    const Shown dialogs[] = {
        {"about",
         [] { return std::make_unique<AboutDialog>(true, nullptr); },
         {"label_2", "label_3", "version_label", "label", "label_4", "update_label", "pushButton"}},
        {"update",
         [&] { return std::make_unique<UpdateDialog>("3.5.0", readme, nullptr); },
         {"textBrowser", "new_vesion_label", "current_version_label", "installButton", "cancelButton"}},
        {"icon",
         [] {
             return std::make_unique<IconDialog>(
                 "Vexlor support for OpenVPN", QIcon(":/Icons/images/openvpn48.png"),
                 "<p>You should have OpenVPN installed to enable secure VPN. <p>Please download and install the "
                 "program here: <a href=\"https://openvpn.example/downloads.html\">openvpn.example</a>",
                 nullptr);
         },
         {"iconLabel", "textLabel", "okButton"}},
        {"information",
         [] {
             return std::make_unique<InformationDialog>(
                 "OpenVPN Configuration",
                 "You can save the config file in the folder /home/ann with the following contents:",
                 "client\ndev tun\nproto udp\nremote vpn.example 1194\npkcs11-id 'pkcs11:id=%01'\n", true, nullptr,
                 Qt::PlainText);
         },
         {"label", "message", "okButton", "cancelButton"}},
        {"vpn",
         [&] {
             auto d = std::make_unique<OpenVPNDialog>("/home/ann", "Vexlor", "1194", certs, nullptr);
             d->addressEdit->setText("vpn.example");
             return d;
         },
         {"nameEdit", "addressEdit", "portEdit", "caEdit", "browseButton", "certCombo", "buttonBox"}},
        {"support",
         [] {
             auto d = std::make_unique<SupportDialog>(std::function<bool()>([] { return false; }));
             d->ticketText->setPlainText("The key is not found after the update.");
             return d;
         },
         {"ticketText", "Name", "Email", "label_3", "submitButton", "cancelButton"}},
        {"certificate-details",
         [&] {
             return std::make_unique<CertificateDetailsDialog>(QByteArray::fromHex("01ab"), "Halvane Test User",
                                                               certificate, nullptr);
         },
         {"typeLabel", "pkcs11IDLabel", "ownerCNLabel", "issuerCNLabel", "EKU_label", "sha1Label", "md5Label",
          "OkButton"}},
        {"key-details",
         [&] {
             return std::make_unique<RsaKeyDetailsDialog>(QByteArray::fromHex("02"), "Signing pair", modulus,
                                                          QByteArray::fromHex("010001"), nullptr);
         },
         {"typeLabel", "pkcs11IDLabel", "modulusLabel", "exponentLabel", "OkButton"}},
    };

    const char *shots = ::getenv("DASHBOARD_SHOTS");
    for (const Shown &s : dialogs) {
        SCOPED_TRACE(s.name);
        // Each pass builds a new dialog, and the unique_ptr deletes it at the end of the pass.
        std::unique_ptr<QDialog> dialog = s.make();
        dialog->show();
        ASSERT_TRUE(waitFor([&] { return dialog->windowHandle() && dialog->windowHandle()->isExposed(); }));
        // A predicate that is always false makes waitFor simply wait its 300 ms timeout. This
        // gives the exposed window time to lay out and paint before it is measured and grabbed.
        waitFor([] { return false; }, 300);
        // The rect uses the dialog's own coordinates with origin 0,0, so each widget's position is
        // mapped into the dialog, not onto the screen, before it is compared.
        const QRect inside = dialog->rect();
        for (const QString &name : s.mustBeSeen) {
            auto *widget = dialog->findChild<QWidget *>(name);
            ASSERT_NE(widget, nullptr) << name.toStdString();
            EXPECT_TRUE(widget->isVisible()) << name.toStdString();
            const QRect where(widget->mapTo(dialog.get(), QPoint(0, 0)), widget->size());
            EXPECT_TRUE(inside.contains(where)) << name.toStdString() << " lies outside the dialog";
            // A widget of zero width or height would pass the containment check, so a real size is
            // required as well.
            EXPECT_GT(where.width(), 0) << name.toStdString();
            EXPECT_GT(where.height(), 0) << name.toStdString();
        }
        if (QString(s.name) == "certificate-details") {
            // The longest values (the serial number and the fingerprints,
            // which set the dialog's width) keep as much room to the right
            // edge as the indented headings keep to the left one.
            const int leftRoom = dialog->findChild<QWidget *>("label")->mapTo(dialog.get(), QPoint(0, 0)).x();
            for (const char *name : {"ownerSNLabel", "sha1Label", "md5Label"}) {
                auto *value = dialog->findChild<QLabel *>(name);
                ASSERT_NE(value, nullptr) << name;
                // sizeHint gives the width the text wants, not the width the layout granted. For
                // example, with leftRoom 11 and a 500-wide dialog, a value at x 11 with a hint of
                // 470 leaves 19, which passes.
                const int textRight = value->mapTo(dialog.get(), QPoint(0, 0)).x() + value->sizeHint().width();
                EXPECT_GE(dialog->width() - textRight, leftRoom) << name << " runs to the dialog's edge";
            }
        }
        // Grabs the dialog's native window by id. Its size is in device pixels, so a 400x300
        // dialog at a ratio of 2 gives 800x600.
        const QImage image = QGuiApplication::primaryScreen()->grabWindow(dialog->winId()).toImage();
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), dialog->size() * dialog->devicePixelRatio());
        // A drawn form: text, frames and pictures, not a blank rectangle.
        EXPECT_GT(distinctColours(image), 8);
        // A picture is saved only when DASHBOARD_SHOTS is set and non-empty. A folder named out
        // gives out/dialog-about.png.
        if (shots && *shots)
            image.save(QString("%1/dialog-%2.png").arg(shots, s.name));
        // Hides the dialog before the unique_ptr deletes it, so no two dialogs are on screen at
        // once.
        dialog->hide();
    }
}

}  // namespace
