// The dashboard's dialogs offscreen: about, update, icon and information
// dialogs with their results; the VPN connection dialog's OK button, port
// field, certificate choice and file chooser; the support request's limit
// and its refusal while a request is on its way.
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>

#include <halvane/temp_dir.h>

#include "dialogs/aboutdialog.h"
#include "windows/dashboard_dialogs.h"
#include "windows/dashboard_services.h"
#include "dialog_driver.h"
#include "dialogs/icondialog.h"
#include "dialogs/informationdialog.h"
#include "key/keywatch.h"
#include "support.h"
#include "dialogs/supportdialog.h"
#include "dialogs/updatedialog.h"
#include "suite/vpnconfig.h"
#include "dialogs/vpndialog.h"

namespace {

using dashboard::test::app;
using dashboard::test::named;
using dashboard::test::waitFor;
using dashboard::test::whenShown;

// Takes the place of the desktop's browser: every URL handed to it.
class Browser : public QObject {
    Q_OBJECT
public:
    // Takes the http, https and mailto schemes, so any QDesktopServices::openUrl call lands in
    // open(). The string "open" must match the slot's name.
    Browser()
    {
        for (const char *scheme : {"http", "https", "mailto"})
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~Browser() override
    {
        // Handlers are unset so a later openUrl does not reach this object once it is destroyed.
        for (const char *scheme : {"http", "https", "mailto"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    // Every URL received, in arrival order; tests compare the whole list.
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened << url; }
};

// True only when minimum and maximum size both equal the given size and no size grip is shown.
bool cannotBeResized(const QDialog &dialog, QSize size)
{
    return dialog.minimumSize() == size && dialog.maximumSize() == size && !dialog.isSizeGripEnabled();
}

TEST(AboutDialogTest, ResultFollowsTheWayItWasClosed)
{
    app();
    struct Case {
        bool newVersion;
        const char *how;
        int result;
    };
    // The OK button gives 1 and the update link gives 3, whether or not a new version is offered.
    // Closing the window gives 0.
    for (const Case &c : {Case{false, "ok", 1}, Case{true, "ok", 1}, Case{true, "link", 3}, Case{false, "close", 0},
                          Case{true, "close", 0}}) {
        SCOPED_TRACE(std::string(c.how) + (c.newVersion ? " with a new version" : ""));
        AboutDialog dialog(c.newVersion, nullptr);
        EXPECT_EQ(dialog.windowTitle(), "About Vexlor Dashboard");
        EXPECT_EQ(named<QLabel>(dialog, "version_label")->text(), "Version 3.4.552");
        // The form's width, and as tall as what it shows: the button
        // closes the box, no empty band above it.
        EXPECT_TRUE(cannotBeResized(dialog, QSize(490, dialog.height())));
        EXPECT_LT(dialog.height(), 235);
        // The button's rectangle in dialog coordinates. Its bottom must sit 1 to 24 pixels above
        // the dialog's lower edge.
        const QRect button(named<QPushButton>(dialog, "pushButton")->mapTo(&dialog, QPoint(0, 0)),
                           named<QPushButton>(dialog, "pushButton")->size());
        EXPECT_LE(dialog.height() - button.bottom(), 24);
        EXPECT_GE(dialog.height() - button.bottom(), 1);
        EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);
        const QString how = c.how;
        // The poll is registered before exec(), which blocks until the callback closes the dialog
        // one way or another.
        whenShown<AboutDialog>([how](AboutDialog *shown) {
            // Hidden labels are not shown even inside a visible dialog.
            if (how == "ok")
                QTest::mouseClick(named<QPushButton>(*shown, "pushButton"), Qt::LeftButton);
            else if (how == "link")
                emit named<QLabel>(*shown, "update_label")->linkActivated("update");
            else
                shown->close();
        });
        EXPECT_EQ(dialog.exec(), c.result);
        // Checked after exec() with isVisibleTo, since the dialog itself is hidden by then.
        EXPECT_EQ(named<QLabel>(dialog, "update_label")->isVisibleTo(&dialog), c.newVersion);
        EXPECT_EQ(named<QLabel>(dialog, "update_icon")->isVisibleTo(&dialog), c.newVersion);
        if (c.newVersion) {
            EXPECT_EQ(named<QLabel>(dialog, "update_label")->text(),
                      "<a href=\"update\" style=\" text-decoration: none;\">New version available</a>");
        }
    }
}

TEST(UpdateDialogTest, ReleaseNotesAreShownAsTextAndTheButtonsGiveTheAnswer)
{
    app();
    // The notes mix HTML tags with a newline. The dialog must show every character as plain text
    // and must not turn any of it into an image or link.
    const QString readme = "<h1>4.0</h1><img src=\"file:///etc/passwd\"><a href=\"https://evil.example/\">Fix</a>\n"
                           "second line";
    for (const auto &[button, result] : {std::pair<QString, int>{"install", 1}, {"later", 0}, {"close", 0}}) {
        SCOPED_TRACE(button.toStdString());
        UpdateDialog dialog("3.5.100", readme, nullptr);
        EXPECT_EQ(dialog.windowTitle(), "Software Update");
        // new_vesion_label is the widget's name as the form gives it.
        EXPECT_EQ(named<QLabel>(dialog, "new_vesion_label")->text(), "Halvane Version 3.5.100 \n is now available");
        EXPECT_EQ(named<QLabel>(dialog, "current_version_label")->text(), "Current version: 3.4.552");
        // Every character of the notes is there as text; nothing of it
        // became markup.
        EXPECT_EQ(named<QTextBrowser>(dialog, "textBrowser")->toPlainText(), readme);
        EXPECT_FALSE(named<QTextBrowser>(dialog, "textBrowser")->document()->toHtml().contains("<img"));
        EXPECT_TRUE(cannotBeResized(dialog, QSize(405, 502)));
        EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);
        // The button is copied into the capture because structured bindings cannot be captured by
        // a lambda before C++20.
        whenShown<UpdateDialog>([button = button](UpdateDialog *shown) {
            if (button == "install")
                named<QPushButton>(*shown, "installButton")->click();
            else if (button == "later")
                named<QPushButton>(*shown, "cancelButton")->click();
            else
                shown->close();
        });
        EXPECT_EQ(dialog.exec(), result);
    }
}

// A link click opens the URL through the desktop handler and closes the dialog with 1.
// openExternalLinks is off, so the dialog handles the link itself. The later OK and close runs
// must not open anything, which keeps the count at 1.
TEST(IconDialogTest, ALinkOpensTheBrowserAndClosesTheDialog)
{
    app();
    Browser browser;
    const QIcon icon(":/Icons/icons/openvpn.png");
    const QString text = "<p>Install it from <a href=\"https://openvpn.example/downloads.html\">here</a>.";
    {
        IconDialog dialog("Vexlor support for OpenVPN", icon, text, nullptr);
        EXPECT_EQ(dialog.windowTitle(), "Vexlor support for OpenVPN");
        EXPECT_EQ(named<QLabel>(dialog, "textLabel")->text(), text);
        // The icon is shown at 48×48.
        EXPECT_EQ(named<QLabel>(dialog, "iconLabel")->pixmap(Qt::ReturnByValue).size(), QSize(48, 48));
        EXPECT_FALSE(named<QLabel>(dialog, "textLabel")->openExternalLinks());
        whenShown<IconDialog>([](IconDialog *shown) {
            emit named<QLabel>(*shown, "textLabel")->linkActivated("https://openvpn.example/downloads.html");
        });
        EXPECT_EQ(dialog.exec(), 1);
        EXPECT_EQ(browser.opened, QList<QUrl>{QUrl("https://openvpn.example/downloads.html")});
    }
    for (const bool ok : {true, false}) {
        IconDialog dialog("Title", icon, text, nullptr);
        whenShown<IconDialog>([ok](IconDialog *shown) {
            if (ok)
                named<QPushButton>(*shown, "okButton")->click();
            else
                shown->close();
        });
        EXPECT_EQ(dialog.exec(), ok ? 1 : 0);
    }
    EXPECT_EQ(browser.opened.size(), 1);
}

// A clicked link goes to the browser while the dialog stays open. Its text is not replaced by
// following the link.
TEST(InformationDialogTest, ALinkOpensTheBrowserAndTheDialogStays)
{
    app();
    Browser browser;
    InformationDialog dialog("Notice", "Read this", "<p>See <a href=\"https://www.vexlor.com/docs/\">the guide</a></p>",
                             false, nullptr);
    EXPECT_EQ(dialog.windowTitle(), "Notice");
    EXPECT_EQ(named<QLabel>(dialog, "label")->text(), "Read this");
    EXPECT_EQ(named<QPushButton>(dialog, "okButton")->text(), "OK");
    EXPECT_EQ(named<QTextBrowser>(dialog, "message")->toPlainText(), "See the guide");
    bool stillOpen = false;
    QString shownSource;
    whenShown<InformationDialog>([&](InformationDialog *shown) {
        emit named<QTextBrowser>(*shown, "message")->anchorClicked(QUrl("https://www.vexlor.com/docs/"));
        // Lets any queued handling of the click run before visibility and text are read.
        QCoreApplication::processEvents();
        stillOpen = shown->isVisible();
        shownSource = named<QTextBrowser>(*shown, "message")->toPlainText();
        named<QPushButton>(*shown, "okButton")->click();
    });
    EXPECT_EQ(dialog.exec(), 1);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(shownSource, "See the guide");
    EXPECT_EQ(browser.opened, QList<QUrl>{QUrl("https://www.vexlor.com/docs/")});
}

TEST(InformationDialogTest, SaveLabelsTheFirstButtonAndCancelGivesZero)
{
    app();
    struct Case {
        bool saveAs;
        bool cancel;
        const char *okText;
        int result;
    };
    // saveAs only relabels the first button "Save". Either first button gives 1, and Cancel gives
    // 0.
    for (const Case &c : {Case{true, false, "Save", 1}, Case{false, false, "OK", 1}, Case{true, true, "Save", 0}}) {
        InformationDialog dialog("Title", "Label", "text", c.saveAs, nullptr);
        EXPECT_EQ(named<QPushButton>(dialog, "okButton")->text(), c.okText);
        EXPECT_EQ(named<QPushButton>(dialog, "cancelButton")->text(), "Cancel");
        whenShown<InformationDialog>([cancel = c.cancel](InformationDialog *shown) {
            (cancel ? named<QPushButton>(*shown, "cancelButton") : named<QPushButton>(*shown, "okButton"))->click();
        });
        EXPECT_EQ(dialog.exec(), c.result);
    }
}

TEST(InformationDialogTest, PlainTextKeepsLinesAndMarkupAsTheyAre)
{
    app();
    const QString text = "client\nca '/home/a/<b>x</b> & y/ca.pem'\nremote vpn.example 1194\n";
    // With Qt::PlainText both the message and the label keep newlines, quotes, & and tags exactly
    // as given.
    InformationDialog dialog("OpenVPN Configuration", "Save it in <i>/home/a</i>", text, false, nullptr, Qt::PlainText);
    EXPECT_EQ(named<QTextBrowser>(dialog, "message")->toPlainText(), text);
    EXPECT_EQ(named<QLabel>(dialog, "label")->textFormat(), Qt::PlainText);
    EXPECT_EQ(named<QLabel>(dialog, "label")->text(), "Save it in <i>/home/a</i>");
}

// The four text fields, in the order name, address, port, CA.
struct VpnFields {
    // The values typed into each field for one step, with ok the expected enabled state of the OK
    // button.
    QString name, address, port, ca;
    bool ok;
};

TEST(OpenVPNDialogTest, OkNeedsEveryTextFieldButNotACertificate)
{
    app();
    const QMap<QString, QString> certs{{"Bob", "id-b"}, {"Alice", "id-a"}};
    OpenVPNDialog dialog("/home/u", "Vexlor", "1194", certs, nullptr);
    QPushButton *ok = dialog.buttonBox->button(QDialogButtonBox::Ok);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(dialog.windowTitle(), "Vexlor Security for VPN");
    EXPECT_EQ(dialog.nameEdit->text(), "Vexlor");
    EXPECT_EQ(dialog.portEdit->text(), "1194");
    EXPECT_FALSE(ok->isEnabled());
    // Each step sets all four fields. OK is enabled exactly when name, address, port and CA are
    // all non-empty. The certificate choice never matters.
    const VpnFields steps[] = {
        {"Vexlor", "vpn.example", "1194", "", false},        {"Vexlor", "vpn.example", "1194", "/etc/ca.pem", true},
        {"", "vpn.example", "1194", "/etc/ca.pem", false},   {"Office", "vpn.example", "1194", "/etc/ca.pem", true},
        {"Office", "vpn.example", "", "/etc/ca.pem", false}, {"Office", "vpn.example", "443", "/etc/ca.pem", true},
        {"Office", "", "443", "/etc/ca.pem", false},
    };
    for (const VpnFields &step : steps) {
        dialog.nameEdit->setText(step.name);
        dialog.addressEdit->setText(step.address);
        dialog.portEdit->setText(step.port);
        dialog.caEdit->setText(step.ca);
        EXPECT_EQ(ok->isEnabled(), step.ok) << step.name.toStdString() << "|" << step.address.toStdString() << "|"
                                            << step.port.toStdString() << "|" << step.ca.toStdString();
    }
    // Offered in name order whatever order they came in; the chosen name
    // gives its id.
    ASSERT_EQ(dialog.certCombo->count(), 2);
    // The combo lists names, and cert() returns the id mapped to the current name: index 0 is
    // Alice, so "id-a".
    EXPECT_EQ(dialog.certCombo->itemText(0), "Alice");
    EXPECT_EQ(dialog.certCombo->itemText(1), "Bob");
    EXPECT_EQ(dialog.cert(), "id-a");
    dialog.certCombo->setCurrentIndex(1);
    EXPECT_EQ(dialog.cert(), "id-b");
}

TEST(OpenVPNDialogTest, WithoutCertificatesOkCanStillBeGivenAndTheIdIsEmpty)
{
    app();
    // With no certificates the combo is empty. The prefilled name and port plus address and CA
    // still enable OK, and cert() returns an empty id.
    OpenVPNDialog dialog("/home/u", "Vexlor", "1194", {}, nullptr);
    EXPECT_EQ(dialog.certCombo->count(), 0);
    dialog.addressEdit->setText("10.0.0.1");
    dialog.caEdit->setText("/etc/ca.pem");
    EXPECT_TRUE(dialog.buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
    EXPECT_EQ(dialog.cert(), "");
    whenShown<OpenVPNDialog>([](OpenVPNDialog *shown) { shown->buttonBox->button(QDialogButtonBox::Ok)->click(); });
    EXPECT_EQ(dialog.exec(), 1);
    OpenVPNDialog cancelled("/home/u", "Vexlor", "1194", {}, nullptr);
    whenShown<OpenVPNDialog>([](OpenVPNDialog *shown) { shown->buttonBox->button(QDialogButtonBox::Cancel)->click(); });
    EXPECT_EQ(cancelled.exec(), 0);
}

TEST(OpenVPNDialogTest, ThePortTakesAtMostFiveDigits)
{
    app();
    OpenVPNDialog dialog("/home/u", "Vexlor", "", {}, nullptr);
    struct Case {
        const char *typed;
        const char *kept;
    };
    // After five digits further digits are refused, so "6553599" keeps "65535". Letters and the
    // minus sign are dropped wherever they are typed, so "12a3" keeps "123" and "-1" keeps "1".
    for (const Case &c :
         {Case{"1194", "1194"}, Case{"abc", ""}, Case{"12a3", "123"}, Case{"6553599", "65535"}, Case{"-1", "1"}}) {
        // Each case starts from an empty field with focus and cursor at the start, so keystrokes
        // are the only input.
        dialog.portEdit->clear();
        dialog.portEdit->setFocus();
        dialog.portEdit->setCursorPosition(0);
        QTest::keyClicks(dialog.portEdit, c.typed);
        EXPECT_EQ(dialog.portEdit->text(), c.kept) << c.typed;
    }
}

TEST(OpenVPNDialogTest, TheFileChooserStartsInTheCertsFolderBesideTheStartPath)
{
    app();
    halvane::test::TempDir top("dashboard-vpn-browse");
    const QString root = QString::fromStdString(top.path());
    ASSERT_TRUE(QDir(root).mkpath("with/home"));
    ASSERT_TRUE(QDir(root).mkpath("with/certs"));
    ASSERT_TRUE(QDir(root).mkpath("without/home"));
    // browseFolder picks the sibling "certs" of the start path when it exists, otherwise the start
    // path's parent.
    EXPECT_EQ(OpenVPNDialog::browseFolder(root + "/with/home"), root + "/with/certs");
    EXPECT_EQ(OpenVPNDialog::browseFolder(root + "/without/home"), root + "/without");

    const QString ca = root + "/with/certs/ca.pem";
    {
        QFile file(ca);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("-----BEGIN CERTIFICATE-----\n");
    }
    OpenVPNDialog dialog(root + "/with/home", "Vexlor", "1194", {}, nullptr);
    dialog.addressEdit->setText("vpn.example");
    QString startedIn, title;
    bool helpButton = true;
    // The chooser must open in that folder and only accept an existing file. The chosen path goes
    // into the CA field with native separators, which, with the address set, enables OK.
    whenShown<QFileDialog>([&](QFileDialog *chooser) {
        startedIn = chooser->directory().absolutePath();
        title = chooser->windowTitle();
        helpButton = chooser->windowFlags() & Qt::WindowContextHelpButtonHint;
        EXPECT_EQ(chooser->fileMode(), QFileDialog::ExistingFile);
        chooser->selectFile(ca);
        QMetaObject::invokeMethod(chooser, "accept");
    });
    dialog.browseButton->click();
    EXPECT_EQ(startedIn, root + "/with/certs");
    EXPECT_EQ(title, "Select File");
    EXPECT_FALSE(helpButton);
    EXPECT_EQ(dialog.caEdit->text(), QDir::toNativeSeparators(ca));
    EXPECT_TRUE(dialog.buttonBox->button(QDialogButtonBox::Ok)->isEnabled());

    // A cancelled chooser changes nothing.
    whenShown<QFileDialog>([](QFileDialog *chooser) { QMetaObject::invokeMethod(chooser, "reject"); });
    dialog.browseButton->click();
    // Rejecting the chooser leaves the earlier CA path in place.
    EXPECT_EQ(dialog.caEdit->text(), QDir::toNativeSeparators(ca));
}

TEST(VpnConfigWindow, TheVpnDialogAnswersTheConfigurationsQuestion)
{
    app();
    VpnConfigurator configurator;
    // Two certificates keyed by display text, mapped to their ids.
    const QMap<QString, QString> certs{{"CN=Zed  Serial:02", "pkcs11:zed"}, {"CN=Ann  Serial:01", "pkcs11:ann"}};
    QString offeredFirst;
    whenShown<OpenVPNDialog>([&](OpenVPNDialog *dialog) {
        offeredFirst = dialog->certCombo->currentText();
        EXPECT_EQ(dialog->nameEdit->text(), VpnConfigurator::kDefaultName);
        EXPECT_EQ(dialog->portEdit->text(), "1194");
        // Spaces around the address are trimmed before it reaches the settings. The chosen "Zed"
        // entry gives the id "pkcs11:zed".
        dialog->addressEdit->setText(" vpn.example ");
        dialog->caEdit->setText("/etc/ca.pem");
        dialog->certCombo->setCurrentText("CN=Zed  Serial:02");
        dialog->buttonBox->button(QDialogButtonBox::Ok)->click();
    });
    VpnSettings settings;
    settings.port = VpnConfigurator::kDefaultPort;
    ASSERT_TRUE(configurator.ask(nullptr, "/home/u", certs, settings));
    // The first entry offered is the one whose text sorts first, not the one picked later.
    EXPECT_EQ(offeredFirst, "CN=Ann  Serial:01");
    EXPECT_EQ(settings.address, "vpn.example");
    EXPECT_EQ(settings.port, "1194");
    EXPECT_EQ(settings.ca, "/etc/ca.pem");
    EXPECT_EQ(settings.id, "pkcs11:zed");

    // A rejected dialog makes ask return false and leaves the settings empty.
    whenShown<OpenVPNDialog>([](OpenVPNDialog *dialog) { dialog->reject(); });
    VpnSettings untouched;
    EXPECT_FALSE(configurator.ask(nullptr, "/home/u", certs, untouched));
    EXPECT_TRUE(untouched.address.isEmpty());
}

// A string of count copies of c, used to build texts near the 20,000 limit.
QString repeated(int count, QChar c = QChar('x')) { return QString(count, c); }

// The description keeps at most 20,000 characters. A longer paste keeps its start with the cursor
// at the end, and further typing is refused. 19,999 and 20,000 stay whole, while 20,001 drops to
// 20,000.
TEST(SupportDialogTest, TheDescriptionIsCutAtTwentyThousandCharacters)
{
    app();
    SupportDialog dialog([] { return false; });
    EXPECT_EQ(dialog.windowTitle(), "Vexlor - Support");
    EXPECT_TRUE(cannotBeResized(dialog, QSize(540, 342)));
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);

    // A paste of 25,000 characters leaves the first 20,000, the cursor at
    // the end.
    QString pasted;
    // The letters cycle a–z, so a cut at the wrong offset shows in the comparison, unlike a
    // uniform text.
    for (int i = 0; i < 25000; ++i)
        pasted += QChar('a' + i % 26);
    dialog.ticketText->setFocus();
    dialog.ticketText->insertPlainText(pasted);
    EXPECT_EQ(dialog.ticketText->toPlainText(), pasted.left(20000));
    EXPECT_EQ(dialog.ticketText->textCursor().position(), 20000);
    EXPECT_FALSE(dialog.ticketText->textCursor().hasSelection());
    // Typing at the end adds nothing.
    QTest::keyClicks(dialog.ticketText, "more");
    EXPECT_EQ(dialog.ticketText->toPlainText(), pasted.left(20000));

    // Exactly the limit stays; one past it is cut back.
    for (const int length : {19999, 20000, 20001}) {
        dialog.ticketText->setPlainText(repeated(length));
        EXPECT_EQ(dialog.ticketText->toPlainText().size(), std::min(length, 20000)) << length;
    }
}

TEST(SupportDialogTest, TheCutNeverSplitsACharacter)
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x94\x91");  // two UTF-16 units
    struct Case {
        QString text;
        QString kept;
    };
    // The emoji takes two UTF-16 units. With 19,999 units before it, its pair would straddle the
    // limit, so the whole emoji goes and 19,999 remain. With 19,998 before it, it ends exactly at
    // 20,000 and stays while "tail" goes.
    const Case cases[] = {
        {repeated(19999) + emoji + "tail", repeated(19999)},
        {repeated(19998) + emoji + "tail", repeated(19998) + emoji},
        {repeated(20000), repeated(20000)},
        {"short " + emoji, "short " + emoji},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SupportDialog::limitText(c.text), c.kept) << c.text.size();
    }
}

// While busy reports true, Submit shows one critical box and the dialog stays open with its
// fields. Once busy is false, Submit accepts with 1.
TEST(SupportDialogTest, SubmitIsRefusedWhileARequestIsOnItsWay)
{
    app();
    bool busy = true;
    SupportDialog dialog([&busy] { return busy; });
    dialog.ticketText->setPlainText("The key is not found");
    dialog.Name->setText("Ann");
    QString warningTitle, warningText;
    int warnings = 0;
    bool openAfterWarning = false;
    whenShown<SupportDialog>([&](SupportDialog *shown) {
        // The box's poll is registered only from inside the support dialog's callback, so it
        // starts once that dialog is up.
        whenShown<QMessageBox>([&, shown](QMessageBox *box) {
            ++warnings;
            warningTitle = box->windowTitle();
            warningText = box->text();
            EXPECT_EQ(box->icon(), QMessageBox::Critical);
            EXPECT_EQ(box->buttons().size(), 1);
            box->buttons().first()->click();
            // Deferred so the box's button click returns first. The dialog's visibility is read
            // after the warning, and the retry happens with busy cleared.
            QTimer::singleShot(0, [&, shown] {
                openAfterWarning = shown->isVisible();
                busy = false;
                shown->submitButton->click();
            });
        });
        shown->submitButton->click();
    });
    EXPECT_EQ(dialog.exec(), 1);
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(openAfterWarning);
    EXPECT_EQ(warningTitle, "Dashboard warning");
    EXPECT_EQ(warningText,
              "Vexlor Dashboard is sending your previous support request. Please wait and try again later.");
    EXPECT_EQ(dialog.ticketText->toPlainText(), "The key is not found");
    EXPECT_EQ(dialog.Name->text(), "Ann");
}

TEST(SupportDialogTest, EmptyFieldsAreAcceptedAndCancelSendsNothing)
{
    app();
    // Empty name, e-mail and text are accepted: Submit gives 1, Cancel gives 0.
    for (const bool cancel : {false, true}) {
        SupportDialog dialog([] { return false; });
        whenShown<SupportDialog>(
            [cancel](SupportDialog *shown) { (cancel ? shown->cancelButton : shown->submitButton)->click(); });
        EXPECT_EQ(dialog.exec(), cancel ? 0 : 1);
    }
}

// The window reaches the dialogs through one table; each entry opens the
// real dialog and hands back what the user did.
TEST(StandardDialogsTest, EachEntryRunsItsDialogAndReturnsItsAnswer)
{
    // Each entry returns the dialog's own result. about with the update link gives 3, and
    // updateOffer shows the notes as plain text and gives 1 on install. The icon entry opens the
    // link in the browser and gives 1. supportRequest fills the request, with the text cut to
    // 20,000, and returns true. After Cancel it returns false and leaves the request empty.
    app();
    Browser browser;
    const DashboardDialogs dialogs = DashboardDialogs::standard();

    whenShown<AboutDialog>([](AboutDialog *d) { emit named<QLabel>(*d, "update_label")->linkActivated("update"); });
    EXPECT_EQ(dialogs.about(nullptr, true), 3);

    whenShown<UpdateDialog>([](UpdateDialog *d) {
        EXPECT_EQ(named<QTextBrowser>(*d, "textBrowser")->toPlainText(), "<b>notes</b>");
        named<QPushButton>(*d, "installButton")->click();
    });
    EXPECT_EQ(dialogs.updateOffer(nullptr, "3.5.0", "<b>notes</b>"), 1);

    whenShown<IconDialog>([](IconDialog *d) {
        EXPECT_FALSE(named<QLabel>(*d, "iconLabel")->pixmap(Qt::ReturnByValue).isNull());
        emit named<QLabel>(*d, "textLabel")->linkActivated("https://www.vexlor.com/setup");
    });
    EXPECT_EQ(dialogs.iconDialog(nullptr, "Setup", ":/Icons/images/firefox48.png", "<a href=\"x\">x</a>"), 1);
    EXPECT_EQ(browser.opened, QList<QUrl>{QUrl("https://www.vexlor.com/setup")});

    whenShown<SupportDialog>([](SupportDialog *d) {
        d->ticketText->setPlainText(repeated(20005));
        d->Email->setText("ann@example.org");
        d->Name->setText("Ann");
        d->submitButton->click();
    });
    SupportRequest request;
    ASSERT_TRUE(dialogs.supportRequest(nullptr, &request));
    EXPECT_EQ(request.text, repeated(20000));
    EXPECT_EQ(request.email, "ann@example.org");
    EXPECT_EQ(request.name, "Ann");

    whenShown<SupportDialog>([](SupportDialog *d) { d->cancelButton->click(); });
    SupportRequest untouched;
    EXPECT_FALSE(dialogs.supportRequest(nullptr, &untouched));
    EXPECT_TRUE(untouched.text.isEmpty());
}

TEST(MessageBoxTest, TheWholeTitleFitsAndAQuestionHasItsPicture)
{
    app();
    const DashboardServices services = DashboardServices::system();
    // The width rule is checked for long titles and for a two-letter one.
    for (const char *title : {"Confirm certificate deletion", "Confirm RSA keypair deletion", "OK"}) {
        SCOPED_TRACE(title);
        DashboardMessage m;
        m.icon = QMessageBox::Question;
        m.title = title;
        m.text = "Are you sure you want to delete:";
        m.informativeText = "Alice";
        m.buttons = QMessageBox::Ok | QMessageBox::Cancel;
        // width and picture are filled in by the callback while the box is open and checked after
        // it has closed.
        int width = 0;
        bool picture = false;
        whenShown<QMessageBox>([&](QMessageBox *box) {
            width = box->width();
            // A question counts as having its picture when some visible label of the box carries a
            // non-null pixmap.
            for (QLabel *label : box->findChildren<QLabel *>())
                picture = picture || (label->isVisible() && !label->pixmap(Qt::ReturnByValue).isNull());
            box->button(QMessageBox::Cancel)->click();
        });
        EXPECT_EQ(services.message(nullptr, m), QMessageBox::Cancel);
        // The box must be at least the title's width in the bold application font plus 120 pixels.
        QFont bold = QApplication::font();
        bold.setBold(true);
        // The title in a bold title font, beside a title bar's buttons.
        EXPECT_GE(width, QFontMetrics(bold).horizontalAdvance(title) + 120);
        EXPECT_TRUE(picture);
    }
}

TEST(MessageBoxTest, TakingTheKeyOutClosesTheQuestionAsCancelled)
{
    app();
    const DashboardServices services = DashboardServices::system();
    KeyWatch watch;
    DashboardMessage m;
    m.icon = QMessageBox::Question;
    m.title = "Confirm certificate deletion";
    m.text = "Are you sure you want to delete:";
    m.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    // With a watch attached, its noToken signal must close the question with a result other than
    // Ok.
    m.keyWatcher = &watch;
    bool shown = false;
    // The five-second fallback is tied to the box, so it is dropped if the box is destroyed first.
    // It only clicks Ok if the box is still open, which the check below then reports.
    whenShown<QMessageBox>([&](QMessageBox *box) {
        shown = true;
        emit watch.noToken();
        // A box the watch did not close is confirmed, which the check below
        // catches (rather than the test hanging).
        QTimer::singleShot(5000, box, [box] { box->button(QMessageBox::Ok)->click(); });
    });
    EXPECT_NE(services.message(nullptr, m), QMessageBox::Ok);
    EXPECT_TRUE(shown);
    // No modal widget remains once message returns.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace

#include "dialogs_test.moc"
