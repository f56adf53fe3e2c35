// The application object's dialog slots, in a process of their own (the
// application object is the process's one Qt application): the information
// dialog's result and the VPN dialog's answer reach their signals.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "../dialog_driver.h"
#include "../named.h"
#include "app/dashboardgui.h"
#include "dialogs/informationdialog.h"
#include "dialogs/vpndialog.h"

namespace {

using dashboard::test::named;
using dashboard::test::whenShown;

TEST(DashboardGUIDialogsTest, InformationAndVpnDialogsAnswerThroughSignals)
{
    // Static, because a Qt application keeps using argc and argv for its whole life.
    static int argc = 2;
    static char name[] = "vexlordashboard";
    static char tray[] = "--tray";
    static char *argv[] = {name, tray, nullptr};
    DashboardGUI gui(argc, argv);

    QSignalSpy infoClosed(&gui, &DashboardGUI::infoClosed);
    QString shownTitle, okText;
    // Runs when the dialog appears. It records the title and the OK button's text, then clicks OK.
    whenShown<InformationDialog>([&](InformationDialog *dialog) {
        shownTitle = dialog->windowTitle();
        okText = named<QPushButton>(*dialog, "okButton")->text();
        named<QPushButton>(*dialog, "okButton")->click();
    });
    // A true last argument is expected to turn the OK button into "Save". The OK click reaches
    // infoClosed as 1, and Cancel as 0.
    gui.showInfo("Saved", "Your file", "<p>text</p>", true);
    ASSERT_EQ(infoClosed.count(), 1);
    EXPECT_EQ(infoClosed.at(0).at(0).toInt(), 1);
    EXPECT_EQ(shownTitle, "Saved");
    EXPECT_EQ(okText, "Save");

    whenShown<InformationDialog>(
        [](InformationDialog *dialog) { named<QPushButton>(*dialog, "cancelButton")->click(); });
    gui.showInfo("Saved", "Your file", "text", false);
    ASSERT_EQ(infoClosed.count(), 2);
    EXPECT_EQ(infoClosed.at(1).at(0).toInt(), 0);

    QSignalSpy vpnClosed(&gui, &DashboardGUI::openVPNDialogClosed);
    // Names map to certificate ids, and the signal reports the id of the chosen name, so Zed gives
    // id-z.
    const QMap<QString, QString> certs{{"Zed", "id-z"}, {"Ann", "id-a"}};
    whenShown<OpenVPNDialog>([](OpenVPNDialog *dialog) {
        dialog->addressEdit->setText("vpn.example");
        dialog->caEdit->setText("/etc/ca.pem");
        dialog->certCombo->setCurrentText("Zed");
        dialog->buttonBox->button(QDialogButtonBox::Ok)->click();
    });
    // The accepted answer carries the given name and port along with the edited address, CA path
    // and the id.
    gui.runOpenVPNDialog("/home/ann", "Vexlor", "1194", certs);
    ASSERT_EQ(vpnClosed.count(), 1);
    const QList<QVariant> accepted = vpnClosed.at(0);
    EXPECT_TRUE(accepted.at(0).toBool());
    EXPECT_EQ(accepted.at(1).toString(), "Vexlor");
    EXPECT_EQ(accepted.at(2).toString(), "vpn.example");
    EXPECT_EQ(accepted.at(3).toString(), "1194");
    EXPECT_EQ(accepted.at(4).toString(), "/etc/ca.pem");
    EXPECT_EQ(accepted.at(5).toString(), "id-z");

    // Even a rejection reports the name and an id. Here the id is id-a, for Ann, which sorts first
    // in the QMap.
    whenShown<OpenVPNDialog>([](OpenVPNDialog *dialog) { dialog->reject(); });
    gui.runOpenVPNDialog("/home/ann", "Office", "443", certs);
    ASSERT_EQ(vpnClosed.count(), 2);
    EXPECT_FALSE(vpnClosed.at(1).at(0).toBool());
    EXPECT_EQ(vpnClosed.at(1).at(1).toString(), "Office");
    EXPECT_EQ(vpnClosed.at(1).at(5).toString(), "id-a");
}

}  // namespace
