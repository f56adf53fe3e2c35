// The main window over stand-ins of its services, offscreen: the form's
// widget tree, the title, the tray icon of each presence state, the key
// status tab's texts, the restart after a smart-card service failure and a
// quit while service threads still run.
#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include <halvane/temp_dir.h>

#include "windows/dashboard_services.h"
#include "windows/dashboardwindow.h"
#include "dialog_driver.h"
#include "support.h"
#include "window_fixture.h"
// The form as uic makes it from the window's .ui file, for the case that
// checks the form by itself.
#include "ui_mainwindowform.h"

namespace {

using dashboard::test::app;
using dashboard::test::keylessTokenStatus;
using dashboard::test::named;
using dashboard::test::noSearch;
using dashboard::test::readerlessTokenInfo;
using dashboard::test::waitFor;
using dashboard::test::WindowFixture;
using State = DashboardWindow::PresenceState;

// A key search that takes as long as the test sets (so a request can be
// caught while it runs).
std::atomic<int> searchDelayMs{0};
// Sleeps for the delay read at call time, then returns null, so a search made through it finds
// nothing. The unsigned argument is ignored. Because the delay is read on each call, a test can
// set it before starting a request, and the tests that raise it set it back to 0 at their end.
void *slowSearch(unsigned)
{
    // The delay is atomic because the search runs on a service thread while the test thread writes
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(searchDelayMs.load()));
    return nullptr;
}

// Records what the window's service factories handed out and what the window asked, so a test can
// emit signals on the very objects the window holds and check its calls. The lambdas in
// fakeServices fill these fields, and each new window overwrites them, so they always describe the
// last window built.
struct Fakes {
    // The services of the window made last, as the window got them.
    DashboardTokenInfo *presence = nullptr;
    // Set when the window asks for its key status service; tests read its fields and emit its
    // signals directly.
    TokenStatus *status = nullptr;
    // Set only when a test supplies an updates factory; otherwise it stays null.
    Check_Updates *updates = nullptr;
    // -1 means setSsl was never called, which a written 0 or 1 can be told apart from.
    int sslStored = -1;
    // Counts calls to askRestart, so a test can prove a repeated failure asks only once.
    int restartQuestions = 0;
    // Returned by askRestart as the user's answer; false declines the restart.
    bool answerRestart = false;
    QString questionTitle, questionText;
};

// Services whose threads do nothing outside the process; none of them
// starts unless a test asks.
DashboardServices fakeServices(Fakes &fakes, bool slowKeyStatus = false, bool pollThread = false)
{
    // Starts from a default DashboardServices; only the members set below are replaced.
    DashboardServices s;
    // Captures fakes by reference, so the Fakes object must outlive the window; the fixture member
    // does. The assignment inside the return both records the pointer and hands it to the window.
    s.tokenInfo = [&fakes, pollThread](QObject *parent) {
        return fakes.presence = readerlessTokenInfo(parent, pollThread);
    };
    // slowKeyStatus picks slowSearch instead of noSearch, making each key search last
    // searchDelayMs.
    s.tokenStatus = [&fakes, slowKeyStatus] {
        return fakes.status = keylessTokenStatus(slowKeyStatus ? &slowSearch : &noSearch);
    };
    // Always reports 1, so the window starts with SSL on; the construction test checks that 1 is
    // then passed to setSsl.
    s.getSsl = [] { return 1; };
    s.setSsl = [&fakes](int on) { fakes.sslStored = on; };
    // Ignores the parent widget. Keeps the title and text of the last question and answers with
    // answerRestart.
    s.askRestart = [&fakes](QWidget *, const QString &title, const QString &text) {
        ++fakes.restartQuestions;
        fakes.questionTitle = title;
        fakes.questionText = text;
        return fakes.answerRestart;
    };
    return s;
}

// Fixture with its own config name. DashboardRestart is cleared on both sides of every test, so a
// restart requested in one test never shows as pending in another.
class WindowTest : public WindowFixture {
protected:
    WindowTest() : WindowFixture("dashboard-window-config") {}
    void SetUp() override
    {
        WindowFixture::SetUp();
        // Cleared after the base SetUp, so each test starts with no restart pending.
        DashboardRestart::clear();
    }
    void TearDown() override
    {
        // Cleared before the base TearDown runs.
        DashboardRestart::clear();
        WindowFixture::TearDown();
    }

    // A member, so it lives longer than any window built in a test body, which the captured
    // references in fakeServices require.
    Fakes fakes;
};

// Collects the warnings Qt writes, such as a connection to a missing slot.
struct Warnings {
    // Empties the shared list, then installs a handler that keeps every message except debug and
    // info ones, remembering the handler it replaced. Collection lasts as long as this object.
    Warnings()
    {
        collected().clear();
        // The lambda captures nothing, so it converts to the plain function pointer
        // QtMessageHandler needs; that is why the list lives in a static function instead of a
        // member.
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
            if (type != QtDebugMsg && type != QtInfoMsg)
                collected() << text;
        });
    }
    // Puts back the handler that was active before construction.
    ~Warnings() { qInstallMessageHandler(previous); }
    static QStringList &collected()
    {
        // One list for the whole process, shared by every Warnings object and created on first
        // use.
        static QStringList list;
        return list;
    }
    QtMessageHandler previous;
};

// Builds the generated form on a bare QMainWindow, without any window logic, and checks the widget
// tree, texts, tab and page order, layout rows and help menu as the form defines them.
TEST_F(WindowTest, FormBuildsEveryWidgetWithItsNameClassAndText)
{
    QMainWindow window;
    Ui::DashboardWindow form;
    {
        Warnings ignored;  // a plain window has none of the form's slots
        // Any warning setupUi prints is collected only inside this block and never checked; the
        // handler is restored when the block closes.
        form.setupUi(&window);
    }
    EXPECT_EQ(window.objectName(), "DashboardWindow");
    EXPECT_EQ(window.windowTitle(), "Vexlor Dashboard");
    // The size must match exactly; the horizontal policy is Fixed, so layouts may not stretch it.
    EXPECT_EQ(window.size(), QSize(898, 678));
    EXPECT_EQ(window.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

    // ASSERT, not EXPECT, so the loop below never compares four expected tabs against fewer.
    ASSERT_EQ(form.tabs->count(), 4);
    EXPECT_EQ(form.tabs->currentIndex(), 0);
    // Listed in tab order: element i must be both the page at index i and carry that tab's text.
    const std::pair<QWidget *, QString> tabs[] = {{form.solutionsTab, "Vexlor Solutions"},
                                                  {form.certsTab, "Certificates"},
                                                  {form.tokenTab, "Key Status"},
                                                  {form.advancedTab, "Advanced"}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(form.tabs->widget(i), tabs[i].first) << i;
        EXPECT_EQ(form.tabs->tabText(i), tabs[i].second) << i;
    }
    // Pages in order pageNA, pageWait, pageToken; a later test expects index 0 again once the key
    // goes.
    ASSERT_EQ(form.stackedWidget->count(), 3);
    EXPECT_EQ(form.stackedWidget->currentIndex(), 0);
    EXPECT_EQ(form.stackedWidget->widget(0), form.pageNA);
    EXPECT_EQ(form.stackedWidget->widget(1), form.pageWait);
    EXPECT_EQ(form.stackedWidget->widget(2), form.pageToken);

    // name, class, text (a label's or button's text, a box's title).
    const struct {
        // A row's text is empty where the widget has no text property read below, or an empty one.
        const char *name, *cls, *text;
    } widgets[] = {
        {"label", "QLabel", "Secure by Vexlor"},
        {"tarvo_icon", "QLabel", ""},
        {"label_3", "QLabel", "Tarvo Storage"},
        {"tarvo_status", "QLabel", "User Guide"},
        {"quillet_status", "QLabel", "User Guide"},
        {"label_13", "QLabel", "Quillet"},
        {"label_16", "QLabel", "Secure with Vexlor"},
        {"opnevpn_name", "QLabel", "OpenVPN "},
        {"openvpn_status", "QLabel", "Add a connection..."},
        {"label_23", "QLabel", "How to Secure"},
        {"fiefox_help", "QLabel", "Firefox"},
        {"juniper_help", "QLabel", "Juniper VPN"},
        {"tb_help", "QLabel", "Thunderbird"},
        {"winlogon_help", "QLabel", "Windows Logon"},
        {"openvpn_help", "QLabel", "OpenVPN"},
        {"sharepoint_help", "QLabel", "SharePoint"},
        {"email_help", "QLabel", "Outlook and OWA"},
        {"helpMenuButton", "QPushButton", "Help"},
        {"labelCryptokiStatus", "QLabel", "Please present Tessivo to access the available security certificates."},
        {"labelWait", "QLabel", "Please wait while the certificate information is being obtained."},
        {"certNameLabel", "QLabel", "<span style=\" font-size:11pt; font-weight:600;\">Certificate Name</span>"},
        {"certIssuedByLabel", "QLabel", "<span style=\" font-size:11pt; font-weight:600;\">Issued By</span>"},
        {"certExpireDateLabel", "QLabel", "<span style=\" font-size:11pt; font-weight:600;\">Expire Date</span>"},
        {"certRemoveLabel", "QLabel", "<span style=\" font-size:11pt; font-weight:600;\">Delete </span>"},
        {"label_10", "QLabel", "<span style=\" font-size:14pt; font-weight:600;\">Available Certificates</span>"},
        {"import_cert", "QLabel", "<span style=\" font-size:11pt;\">Import a new certificate</span> "},
        {"label_info", "QLabel", "Gathering status data - please wait."},
        {"tokenStatus_refresh", "QLabel", "Refresh"},
        {"label_9", "QLabel", "General Information:"},
        {"label_5", "QLabel", "Key Type"},
        {"label_6", "QLabel", "Key Name"},
        {"label_type", "QLabel", ""},
        {"label_7", "QLabel", "Internal Technical Information:"},
        {"label_getinfo_status", "QLabel", "GetInfo Status:"},
        {"label_atr_title", "QLabel", "Smartcard ATR:"},
        {"label_network_title", "QLabel", "Network:"},
        {"groupBox", "QGroupBox", "Configuration"},
        {"SSLcheckBox", "QCheckBox", "Enable SSL encryption"},
        {"label_2", "QLabel", "Simple access codes:"},
        {"groupBox_2", "QGroupBox", "Proxy"},
        {"useProxyCheckBox", "QCheckBox", "Use proxy to connect Vexlor services"},
        {"proxyImportIEButton", "QPushButton", "Import from IE"},
        {"label_4", "QLabel", "Address:"},
        {"label_8", "QLabel", "Port:"},
        {"groupBox_3", "QGroupBox", "Smartcard removal behavior"},
        {"groupBox_4", "QGroupBox", "Tessivo for Mobile"},
        {"stopDeviceButton", "QPushButton", "Stop Pairing"},
        {"pairButton", "QPushButton", "Begin Pairing..."},
        {"groupBox_debug", "QGroupBox", ""},
        {"VEXLORCPcheckBox", "QCheckBox", "Vexlor credential provider"},
        {"label_11", "QLabel", "WARNING: This setting will apply only after reboot"},
        {"showAllPKCSCheckBox", "QCheckBox", "Show all PKCS containers"},
        {"proxyAddressLineEdit", "QLineEdit", ""},
        {"PSWcomboBox", "QComboBox", ""},
        {"scremoveoptionComboBox", "QComboBox", ""},
        {"certNameWidget", "QWidget", ""},
        {"certRemoveWidget", "QWidget", ""},
    };
    // Looks each name up anywhere under the window; the class name must match exactly, so a
    // subclass fails.
    for (const auto &w : widgets) {
        // Failure messages carry the widget's name.
        SCOPED_TRACE(w.name);
        QObject *object = window.findChild<QObject *>(w.name);
        // ASSERT stops this iteration, since the lines below dereference object.
        ASSERT_NE(object, nullptr);
        EXPECT_STREQ(object->metaObject()->className(), w.cls);
        QString text;
        // The text comes from the first cast that succeeds. QCheckBox and QPushButton both read
        // through QAbstractButton; a QLineEdit, QComboBox or plain QWidget leaves the text empty,
        // so their rows must give "".
        if (auto *l = qobject_cast<QLabel *>(object))
            text = l->text();
        else if (auto *b = qobject_cast<QAbstractButton *>(object))
            text = b->text();
        else if (auto *g = qobject_cast<QGroupBox *>(object))
            text = g->title();
        EXPECT_EQ(text, w.text);
    }

    // Where the window logic relies on parents and placement.
    EXPECT_EQ(form.SSLcheckBox->parentWidget(), form.verticalLayoutWidget_2);
    // The not-available message sits on the first stacked page.
    EXPECT_EQ(form.labelCryptokiStatus->parentWidget(), form.pageNA);
    EXPECT_EQ(form.formLayout->itemAt(0, QFormLayout::LabelRole), nullptr) << "row 0 stays empty";
    // Row 1 of the form layout carries label_5 as its label.
    EXPECT_EQ(form.formLayout->itemAt(1, QFormLayout::LabelRole)->widget(), form.label_5);
    // Row 2 carries label_title as its field.
    EXPECT_EQ(form.formLayout->itemAt(2, QFormLayout::FieldRole)->widget(), form.label_title);
    // Both proxy fields start disabled in the form itself, before any window code runs.
    EXPECT_FALSE(form.proxyAddressLineEdit->isEnabled());
    EXPECT_FALSE(form.proxyPortLineEdit->isEnabled());

    // Actions: texts, tool tips, and the help menu's order.
    EXPECT_EQ(form.actionOpenTokenInfo->text(), "Key Status");
    // Compared exactly, trailing blank included.
    EXPECT_EQ(form.actionOpenTokenInfo->toolTip(), "Get information about current token ");
    EXPECT_EQ(form.actionOpenCertificates->toolTip(), "Security Certificates");
    EXPECT_EQ(form.actionOpenSolutions->toolTip(), "Vexlor Solutions");
    EXPECT_EQ(form.menuHelp->title(), "Help");
    const QList<QAction *> help = form.menuHelp->actions();
    // ASSERT before indexing, since QList's operator[] is not checked against its size.
    ASSERT_EQ(help.size(), 5);
    EXPECT_EQ(help[0], form.actionDashboard);
    EXPECT_EQ(help[1], form.actionCheck_for_updates);
    EXPECT_EQ(help[2], form.actionContact_support);
    // Index 3 is a separator action, which has no object of its own in the form.
    EXPECT_TRUE(help[3]->isSeparator());
    EXPECT_EQ(help[4], form.actionAbout);
    EXPECT_EQ(form.actionDashboard->text(), "Halvane");
    EXPECT_EQ(form.actionContact_support->text(), "Contact support...");
}

// Builds the real window with warnings collected, so any connection it makes to a slot it lacks
// shows as a "No such slot" message.
TEST_F(WindowTest, TheWindowHasEverySlotTheFormConnectsAndItsTitleEndsInABlank)
{
    Warnings warnings;
    DashboardWindow window(nullptr, fakeServices(fakes));
    // filter keeps messages containing the phrase; on failure, every collected warning is printed,
    // including unrelated ones.
    EXPECT_TRUE(Warnings::collected().filter("No such slot").isEmpty())
        << Warnings::collected().join("\n").toStdString();
    // The title is compared literally, trailing blank included.
    EXPECT_EQ(window.windowTitle(), "Vexlor Dashboard version 3.4.552 ");
    EXPECT_EQ(named<QTabWidget>(window, "tabs")->currentIndex(), 0);
    // The minimize button hint is cleared and the close hint kept; construction does not show the
    // window.
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window.isVisible());

    // The tray menu: the four "open" actions, a separator and Exit.
    const QList<QAction *> menu = named<QMenu>(window, "trayMenu")->actions();
    // ASSERT before indexing the six entries.
    ASSERT_EQ(menu.size(), 6);
    EXPECT_EQ(menu[0], named<QAction>(window, "actionOpenSolutions"));
    EXPECT_EQ(menu[1], named<QAction>(window, "actionOpenCertificates"));
    EXPECT_EQ(menu[2], named<QAction>(window, "actionOpenTokenInfo"));
    EXPECT_EQ(menu[3], named<QAction>(window, "actionOpenAdvanced"));
    EXPECT_TRUE(menu[4]->isSeparator());
    EXPECT_EQ(menu[5], named<QAction>(window, "actionExit"));
    // The tray icon opens trayMenu as its context menu.
    EXPECT_EQ(named<QSystemTrayIcon>(window, "trayIcon")->contextMenu(), named<QMenu>(window, "trayMenu"));

    // What construction hides and sets.
    for (QWidget *hidden : std::initializer_list<QWidget *>{
             named<QLabel>(window, "label_network_title"), named<QLabel>(window, "openvpn_icon"),
             named<QLabel>(window, "opnevpn_name"), named<QLabel>(window, "openvpn_status"),
             named<QLabel>(window, "label_16"), named<QLabel>(window, "dirivuru_icon"),
             named<QLabel>(window, "label_13"), named<QLabel>(window, "quillet_status"),
             named<QLabel>(window, "winlogon_help"), named<QLabel>(window, "email_help"),
             named<QLabel>(window, "sharepoint_help"), named<QLabel>(window, "label_2"),
             named<QComboBox>(window, "PSWcomboBox"), named<QPushButton>(window, "proxyImportIEButton"),
             named<QGroupBox>(window, "groupBox_3"), named<QGroupBox>(window, "groupBox_debug"),
             named<QGroupBox>(window, "groupBox_4")})
        EXPECT_TRUE(hidden->testAttribute(Qt::WA_WState_ExplicitShowHide) && hidden->isHidden())
            << hidden->objectName().toStdString();
    // WA_WState_ExplicitShowHide set with isHidden() true means hide() was called, not just that
    // the parent window is unshown; label_info must not have been hidden that way.
    EXPECT_FALSE(named<QLabel>(window, "label_info")->testAttribute(Qt::WA_WState_ExplicitShowHide) &&
                 named<QLabel>(window, "label_info")->isHidden());
    // Checked because getSsl returned 1.
    EXPECT_TRUE(named<QCheckBox>(window, "SSLcheckBox")->isChecked());
    EXPECT_EQ(fakes.sslStored, 1) << "the stored choice is written back once";
    EXPECT_FALSE(named<QCheckBox>(window, "SSLcheckBox")->toolTip().isEmpty()) << "the switch says what it does";
    // The help button opens menuHelp.
    EXPECT_EQ(named<QPushButton>(window, "helpMenuButton")->menu(), named<QMenu>(window, "menuHelp"));

    // How-to pages are fetched over HTTPS only.
    for (QLabel *link : {named<QLabel>(window, "fiefox_help"), named<QLabel>(window, "tb_help"),
                         named<QLabel>(window, "openvpn_help"), named<QLabel>(window, "juniper_help"),
                         named<QLabel>(window, "email_help"), named<QLabel>(window, "winlogon_help")}) {
        // Every link must carry an https href, and no "http:" anywhere; "https:" does not contain
        // "http:", since its fifth character is 's'.
        EXPECT_TRUE(link->text().contains("href=\"https://")) << link->text().toStdString();
        EXPECT_FALSE(link->text().contains("http:")) << link->text().toStdString();
    }
}

// Presence reports arrive from the poll service's signals.
void report(const Fakes &fakes, const QString &what, const QStringList &readers = {})
{
    // An ASSERT in a void helper leaves only the helper; the calling test goes on. The word picks
    // the signal, an unknown word emits nothing, and only "reader" passes the reader list. The
    // signals are emitted from the test thread, and the checks right after each call rely on the
    // window having handled them when emit returns.
    ASSERT_NE(fakes.presence, nullptr);
    if (what == "key")
        emit fakes.presence->tokenFound();
    else if (what == "reader")
        emit fakes.presence->readersFound(readers);
    else if (what == "none")
        emit fakes.presence->noTokenFound();
    else if (what == "error")
        emit fakes.presence->SmartCardError();
    else if (what == "recovered")
        emit fakes.presence->SmartCardNoError();
}

// The tray icon shows the picture of that state.
bool trayShows(const DashboardWindow &window, DashboardWindow::PresenceState state, bool marked)
{
    // Renders the tray icon at 32×32 and compares pixels with trayPicture for that state and mark.
    // The null check keeps two missing icons from comparing equal.
    const QImage shown = named<QSystemTrayIcon>(window, "trayIcon")->icon().pixmap(32, 32).toImage();
    return !shown.isNull() && shown == QIcon(DashboardWindow::trayPicture(state, marked)).pixmap(32, 32).toImage();
}

TEST_F(WindowTest, TrayShowsEachPresenceStateWithItsPictureAndToolTip)
{
    // Substituted for %1 in the expected tooltips.
    const QString newer = "New version of Vexlor Halvane is available for download.";
    // A row gives the report sent, whether an update is found and a restart required, the expected
    // tooltip, picture and mark. Either flag marks the picture. With both set, the tooltip shows
    // the update text and not "Restart is required" (last row).
    const struct {
        const char *report;
        bool update, restart;
        const char *toolTip;
        DashboardWindow::PresenceState picture;
        bool marked;
    } rows[] = {
        {"none", false, false, "Vexlor: No token found", State::None, false},
        {"key", false, false, "Vexlor: Key available", State::Key, false},
        {"reader", false, false, "Vexlor: Reader Reader A found", State::Reader, false},
        {"error", false, false, "Vexlor: SmartCard service error", State::Error, false},
        {"none", true, false, "Vexlor: No token found\n%1", State::None, true},
        {"key", true, false, "Vexlor: Key available\n%1", State::Key, true},
        {"reader", true, false, "Vexlor: Reader Reader A found\n%1", State::Reader, true},
        {"error", true, false, "Vexlor: SmartCard service error\n%1", State::Error, true},
        {"key", false, true, "Vexlor: Key available\nRestart is required", State::Key, true},
        {"reader", true, true, "Vexlor: Reader Reader A found\n%1", State::Reader, true},
    };
    // Each row builds new services and a new window, so the pointers in fakes belong to this row's
    // window.
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.report) + (row.update ? " update" : "") + (row.restart ? " restart" : ""));
        // Copied so the update rows can add their factory before the window is built.
        DashboardServices services = fakeServices(fakes);
        if (row.update)
            services.updates = [this] {
                // Nothing listens there: the window's own check fails at once
                // and reaches no outside host.
                fakes.updates = new Check_Updates(nullptr);
                // Port 1 on the loopback address.
                fakes.updates->setServices("https://127.0.0.1:1/api/", "https://127.0.0.1:1/");
                return fakes.updates;
            };
        DashboardWindow window(nullptr, services);
        // Set before any report, so the tooltip the report builds already includes it.
        window.setRestartRequired(row.restart);
        if (row.update) {
            // The window's own check has reported; then a silent check finds
            // a newer suite.
            fakes.updates->wait(20000);
            QCoreApplication::sendPostedEvents();
            fakes.updates->updateAvailable = true;
            emit fakes.updates->HVUpdatesChecked(false);
        }
        // The "none" row refreshes the tray directly: it expects State::None with no report sent,
        // and a report that repeats the current state changes nothing (see the next test).
        if (std::string(row.report) != "none")
            report(fakes, row.report, {"Reader A", "Reader B"});
        else
            window.updateTrayIcon();
        // arg leaves rows without %1 unchanged.
        EXPECT_EQ(named<QSystemTrayIcon>(window, "trayIcon")->toolTip(), QString(row.toolTip).arg(newer));
        EXPECT_TRUE(trayShows(window, row.picture, row.marked));
    }

    // The eight pictures are loaded and no two look alike.
    QList<QImage> seen;
    for (State state : {State::Key, State::Reader, State::None, State::Error})
        for (bool marked : {false, true}) {
            // Four states times two marks give eight pictures; each must load and differ from
            // every earlier one.
            const QImage image = QIcon(DashboardWindow::trayPicture(state, marked)).pixmap(32, 32).toImage();
            ASSERT_FALSE(image.isNull());
            EXPECT_FALSE(seen.contains(image));
            seen << image;
        }
}

// Checks that each presence change resets the tabs and emits noToken only on a real change, and
// that repeated reports change nothing.
TEST_F(WindowTest, PresenceChangesActOnceAndResetTheTabs)
{
    DashboardWindow window(nullptr, fakeServices(fakes));
    // Counts noToken emissions from here on.
    QSignalSpy gone(&window, &DashboardWindow::noToken);
    const QString present = "Please present Tessivo to access the available security certificates.";

    report(fakes, "key");
    EXPECT_EQ(window.presenceState(), State::Key);
    // With a key, the tabs turn their labels into clickable links.
    EXPECT_EQ(named<QLabel>(window, "label_info")->text(), "Click the \"Refresh\" button for current Key status.");
    EXPECT_EQ(named<QLabel>(window, "import_cert")->text(),
              "<a href='import' style=\"color: #1d86c7; text-decoration: none; font-size: 11pt\">Import a new "
              "certificate </a>");
    EXPECT_EQ(named<QLabel>(window, "tokenStatus_refresh_icon")->text(),
              "<a href='refresh'><img src=':/Icons/images/refresh.png'/></a>");
    EXPECT_EQ(named<QLabel>(window, "tokenStatus_icon")->text(), "<a><img src=':/Icons/images/new.png'/></a>");

    // The key goes; the reader stays. Repeated reports change nothing.
    named<QLabel>(window, "labelCryptokiStatus")->setText("something else");
    named<QStackedWidget>(window, "stackedWidget")->setCurrentIndex(2);
    named<QLabel>(window, "label_title")->setText("old name");
    // Three identical reports: the first moves Key to Reader and emits noToken, the other two
    // change nothing, giving a count of 1.
    for (int i = 0; i < 3; ++i)
        report(fakes, "reader", {"Reader A"});
    EXPECT_EQ(gone.count(), 1);
    EXPECT_EQ(window.presenceState(), State::Reader);
    EXPECT_EQ(named<QSystemTrayIcon>(window, "trayIcon")->toolTip(), "Vexlor: Reader Reader A found");
    EXPECT_EQ(named<QStackedWidget>(window, "stackedWidget")->currentIndex(), 0);
    EXPECT_EQ(named<QLabel>(window, "labelCryptokiStatus")->text(), present);
    EXPECT_EQ(named<QLabel>(window, "label_info")->text(), "No Key present.");
    EXPECT_EQ(named<QLabel>(window, "label_title")->text(), "");
    // Without a key, the import picture turns grey and the refresh link gets an empty href.
    EXPECT_EQ(named<QLabel>(window, "import_cert_icon")->text(), "<img src=':/Icons/images/import_cert-gray.png'/>");
    EXPECT_EQ(named<QLabel>(window, "tokenStatus_refresh")->text(),
              "<a href='' style=\"text-decoration: none; font-size: 11pt\">Refresh</a>");

    // The reader goes too: once more, and only once.
    report(fakes, "none");
    // The repeat leaves the count at 2, not 3.
    report(fakes, "none");
    EXPECT_EQ(gone.count(), 2);
    EXPECT_EQ(window.presenceState(), State::None);

    // A key arriving while the key status tab shows, with the window hidden,
    // asks for no status.
    named<QTabWidget>(window, "tabs")->setCurrentIndex(2);
    // Waits for the status service to stop, so the isRunning check below can only turn true
    // through the key report.
    waitFor([&] { return !fakes.status->isRunning(); });
    // A marker any status answer would overwrite.
    named<QLabel>(window, "label_ret_status")->setText("untouched");
    report(fakes, "key");
    EXPECT_EQ(named<QLabel>(window, "label_ret_status")->text(), "untouched");
    EXPECT_FALSE(fakes.status->isRunning());
}

TEST_F(WindowTest, TakingTheKeyOutClosesTheAccessCodeQuestionOverTheWindow)
{
    // A window must exist for the key's removal to reach the open question.
    DashboardWindow window(nullptr, fakeServices(fakes));
    report(fakes, "key");
    bool shown = false;
    // The callback gets the question once it is shown, types "12", then reports the key gone while
    // the question is still open.
    dashboard::test::whenShown<QInputDialog>([&](QInputDialog *question) {
        shown = true;
        question->setTextValue("12");
        report(fakes, "none");
        // A question the key's removal did not close is confirmed, which
        // the check below catches (rather than the test hanging).
        QTimer::singleShot(5000, question, [question] { question->accept(); });
    });
    QString code;
    // The question closed by the removal makes askTokenPassword return false, yet code still holds
    // the text typed before.
    EXPECT_FALSE(CryptokiStorage::askTokenPassword(&window, &code));
    EXPECT_TRUE(shown);
    EXPECT_EQ(code, "12");
}

TEST_F(WindowTest, SmartCardFailureAsksOnceAndRecoveryClearsIt)
{
    // Checks the restart question after a service failure, what the failure leaves untouched, and
    // how a later recovery ends it.
    DashboardWindow window(nullptr, fakeServices(fakes));
    QSignalSpy gone(&window, &DashboardWindow::noToken);
    report(fakes, "key");
    // A failure must leave this text alone, unlike a reader or none report, which reset it.
    named<QLabel>(window, "labelCryptokiStatus")->setText("kept");
    report(fakes, "error");
    report(fakes, "error");
    // Two error reports, one question; answerRestart is false, so the answer declines.
    EXPECT_EQ(fakes.restartQuestions, 1);
    EXPECT_EQ(fakes.questionTitle, "Vexlor Dashboard message");
    EXPECT_EQ(fakes.questionText,
              "SmartCard Service error. Please restore your SmartCard service and then press ok "
              "to restart Vexlor Dashboard");
    EXPECT_FALSE(DashboardRestart::pending()) << "cancelled";
    EXPECT_EQ(window.presenceState(), State::Error);
    EXPECT_EQ(named<QSystemTrayIcon>(window, "trayIcon")->toolTip(), "Vexlor: SmartCard service error");
    EXPECT_EQ(named<QLabel>(window, "labelCryptokiStatus")->text(), "kept");
    // Leaving Key for Error emits no noToken.
    EXPECT_EQ(gone.count(), 0);

    // A reader reported during the failure shows, as it is tested first;
    // the failure outlives it and shows again when the reader goes.
    report(fakes, "reader", {"Reader A"});
    EXPECT_EQ(window.presenceState(), State::Reader);
    report(fakes, "none");
    EXPECT_EQ(window.presenceState(), State::Error);
    // Falling back to Error asks nothing new; the count stays 1.
    EXPECT_EQ(fakes.restartQuestions, 1);
    report(fakes, "recovered");
    // Recovery ends the failure, and with no reader or key the state is None.
    EXPECT_EQ(window.presenceState(), State::None);
    EXPECT_EQ(named<QSystemTrayIcon>(window, "trayIcon")->toolTip(), "Vexlor: No token found");

    // A second failure period asks again.
    report(fakes, "error");
    // After a recovery, a new failure counts as a new period, so the count reaches 2.
    EXPECT_EQ(fakes.restartQuestions, 2);
}

TEST_F(WindowTest, RestartAfterAFailureWaitsForTheProgramToLetGoOfItsInstance)
{
    // The user agrees, so the failure leaves a restart pending.
    fakes.answerRestart = true;
    DashboardWindow window(nullptr, fakeServices(fakes));
    report(fakes, "error");
    ASSERT_TRUE(DashboardRestart::pending());
    const QStringList args = QCoreApplication::arguments();
    // value(0) gives an empty string if the list is empty, instead of indexing past its end.
    EXPECT_EQ(DashboardRestart::program(), args.value(0));
    EXPECT_EQ(DashboardRestart::arguments(), args.mid(1)) << "the program's own path is not an argument";
}

// Drives the key status tab through infoSCReady, infoKSReady and infoKSCanceled on the window's
// own status service and checks each label against the record's fields.
TEST_F(WindowTest, KeyStatusTextsFollowTheStatusRecord)
{
    DashboardWindow window(nullptr, fakeServices(fakes));
    report(fakes, "key");
    // Set by the key report above, which creates the status service.
    TokenStatus &status = *fakes.status;
    // The service keeps the last key's answer to reset and network when it
    // finds no key (status 0); an active key (7) waits for the key service.
    const char *gathering = "Gathering status data - please wait.";
    // Columns: key status, info status, network, then the expected status text, network text,
    // whether the network title shows, the indicator picture, the ATR and the info text. The info
    // status shows as hex: 255 gives "0xFF", -1 gives "0xFFFFFFFF", its 32-bit pattern, and 0x1A2B
    // stays "0x1A2B". Key statuses 2 and 0 show "Not available" whatever the info status. Network
    // 2 and 3 give bold names, and 9 gives "Unknown network 9". Statuses 7 and 0 show "new"; the
    // others show "update".
    const struct {
        int tokenStatus, infoStatus, network;
        const char *retStatus, *networkText;
        bool networkTitle;
        const char *indicator, *atr, *info;
    } rows[] = {
        {7, 255, 0, "0xFF", "", false, "new", "3B 8F 80 01 ", gathering},
        {5, -1, 2, "0xFFFFFFFF", "<b>Developers network</b>", true, "update", "3B 8F 80 01 ", "status text"},
        {2, 255, 3, "Not available", "<b>Test network</b>", true, "update", "3B 8F 80 01 ", "status text"},
        {0, 0, 0, "Not available", "", false, "new", "", "status text"},
        {0, 0, 2, "Not available", "", false, "new", "", "status text"},
        {3, 0x1A2B, 9, "0x1A2B", "Unknown network 9", true, "update", "3B 8F 80 01 ", "status text"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.retStatus) + " status " + std::to_string(row.tokenStatus));
        // Each row starts from a cleaned tab.
        window.cleanTokenStatus();
        if (row.tokenStatus == 0) {
            // What an earlier read of a key left on the tab.
            named<QLabel>(window, "label_network_title")->show();
            named<QLabel>(window, "label_network")->setText("<b>Developers network</b>");
        }
        status.tokenStatus = row.tokenStatus;
        status.infoStatus = row.infoStatus;
        status.networkType = row.network;
        status.atrText = "3B 8F 80 01 ";
        status.statusText = "status text";
        // Handled before emit returns, so the checks below see its effect.
        emit status.infoSCReady();
        EXPECT_EQ(named<QLabel>(window, "label_ret_status")->text(), row.retStatus);
        // Network 1 is checked apart below; status 0 has its own checks after this.
        if (row.network != 1 && row.tokenStatus != 0) {
            EXPECT_EQ(named<QLabel>(window, "label_network")->text(), row.networkText);
            EXPECT_EQ(!named<QLabel>(window, "label_network_title")->isHidden(), row.networkTitle);
        }
        if (row.tokenStatus == 0) {
            EXPECT_EQ(named<QLabel>(window, "label_network")->text(), "");
            EXPECT_TRUE(named<QLabel>(window, "label_network_title")->isHidden());
        }
        EXPECT_EQ(named<QLabel>(window, "label_atr")->text(), row.atr);
        EXPECT_EQ(named<QLabel>(window, "label_info")->text(), row.info);
        // Only the picture name differs between rows.
        EXPECT_EQ(named<QLabel>(window, "tokenStatus_icon")->text(),
                  QString("<a><img src=':/Icons/images/%1.png'/></a>").arg(row.indicator));
    }
    // The active key's verdict arrives with the key service's answer.
    status.tokenStatus = 7;
    status.statusText = "<b>Key is active and operating normally</b>";
    // For an active key (7) the status answer keeps "gathering" and the "new" picture; only the
    // key service's answer gives the verdict and "ok".
    emit status.infoSCReady();
    EXPECT_EQ(named<QLabel>(window, "label_info")->text(), gathering);
    EXPECT_EQ(named<QLabel>(window, "tokenStatus_icon")->text(), "<a><img src=':/Icons/images/new.png'/></a>");
    emit status.infoKSReady();
    EXPECT_EQ(named<QLabel>(window, "label_info")->text(), "<b>Key is active and operating normally</b>");
    EXPECT_EQ(named<QLabel>(window, "tokenStatus_icon")->text(), "<a><img src=':/Icons/images/ok.png'/></a>");

    // Network 1 leaves the row as it was.
    named<QLabel>(window, "label_network")->setText("before");
    status.networkType = 1;
    emit status.infoSCReady();
    EXPECT_EQ(named<QLabel>(window, "label_network")->text(), "before");

    // The key service's answer: type colours and a name cut to 100.
    status.keyTitle = QString(130, 'n');
    status.keyType = "Tessivo";
    status.statusText = "Your key works.";
    emit status.infoKSReady();
    EXPECT_EQ(named<QLabel>(window, "label_title")->text(), QString(100, 'n'));
    EXPECT_EQ(named<QLabel>(window, "label_type")->text(), "Tessivo");
    // Compared exactly: the two sheets differ even in spacing before the closing brace.
    EXPECT_EQ(named<QLabel>(window, "label_type")->styleSheet(), "QLabel { background-color : #006090; color: white;}");
    EXPECT_EQ(named<QLabel>(window, "label_info")->text(), "Your key works.");
    status.keyType = "ServiceKey";
    emit status.infoKSReady();
    EXPECT_EQ(named<QLabel>(window, "label_type")->styleSheet(),
              "QLabel { background-color : #aa0033; color: white; }");
    status.keyType = "Unknown key";
    emit status.infoKSReady();
    // An unrecognised type clears the style sheet.
    EXPECT_EQ(named<QLabel>(window, "label_type")->styleSheet(), "");

    // A cancelled key-service request of an active key shows the reason and
    // the "update" picture; of any other key, the key's own status text.
    status.tokenStatus = 7;
    emit status.infoKSCanceled("Token status request cancelled");
    // For status 7 the reason passed with the signal is shown.
    EXPECT_EQ(named<QLabel>(window, "label_info")->text(), "Token status request cancelled");
    EXPECT_EQ(named<QLabel>(window, "tokenStatus_icon")->text(), "<a><img src=':/Icons/images/update.png'/></a>");
    status.tokenStatus = 4;
    emit status.infoKSCanceled("ignored");
    // For any other status the reason is dropped and strTokenStatus is shown.
    EXPECT_EQ(named<QLabel>(window, "label_info")->text(), status.strTokenStatus());
}

TEST_F(WindowTest, AStatusRequestWhileOneRunsIsRefused)
{
    // Each search now takes 400 ms, long enough to send a second request while the first runs.
    searchDelayMs = 400;
    DashboardWindow window(nullptr, fakeServices(fakes, true));
    report(fakes, "key");
    // The first request sets the waiting texts and a wait cursor on the tabs at once.
    window.updateTokenInfo();
    EXPECT_EQ(named<QLabel>(window, "label_info")->text(), "Gathering status data - please wait.");
    EXPECT_EQ(named<QLabel>(window, "label_ret_status")->text(), "obtaining");
    EXPECT_EQ(named<QTabWidget>(window, "tabs")->cursor().shape(), Qt::WaitCursor);
    // Waits up to 2000 ms until the service reports the request active.
    ASSERT_TRUE(waitFor([&] { return fakes.status->requestActive; }, 2000));
    // Marker the refused request must leave in place.
    named<QLabel>(window, "label_info")->setText("shown");
    window.updateTokenInfo();
    EXPECT_EQ(named<QLabel>(window, "label_info")->text(), "shown") << "the second request is refused";

    // No key found: the request ends with the key's status text.
    ASSERT_TRUE(waitFor([&] { return !fakes.status->isRunning() && !fakes.status->requestActive; }));
    // The labels come with the status answer and the cursor goes back with
    // the key service's answer after it: the request has ended once both
    // have come (on a loaded machine the second can lag well behind).
    ASSERT_TRUE(waitFor(
        [&] {
            return named<QLabel>(window, "label_info")->text() != "shown" &&
                named<QTabWidget>(window, "tabs")->cursor().shape() != Qt::WaitCursor;
        },
        30000));
    // With no key found the status text is "Not available".
    EXPECT_EQ(named<QLabel>(window, "label_ret_status")->text(), "Not available");
    EXPECT_EQ(named<QLabel>(window, "label_info")->text(), fakes.status->strTokenStatus());
    EXPECT_NE(named<QTabWidget>(window, "tabs")->cursor().shape(), Qt::WaitCursor);
    // Set back so later tests' searches do not sleep.
    searchDelayMs = 0;
}

TEST_F(WindowTest, QuitWhileServiceThreadsRunStopsThemAllFirst)
{
    // The key search now lasts 500 ms, keeping the status thread busy when the quit comes.
    searchDelayMs = 500;
    // Built on the heap so it can be deleted right after slotQuit. The third argument starts the
    // presence poll thread.
    auto *window = new DashboardWindow(nullptr, fakeServices(fakes, true, true));
    ASSERT_TRUE(fakes.presence->isRunning());
    report(fakes, "key");
    window->updateTokenInfo();
    // Waits up to 2000 ms for the status thread to start.
    ASSERT_TRUE(waitFor([&] { return fakes.status->isRunning(); }, 2000));

    // slotQuit must stop both threads before it returns, as the checks straight after it require,
    // and hide the window.
    window->slotQuit();
    EXPECT_FALSE(fakes.presence->isRunning());
    EXPECT_FALSE(fakes.status->isRunning());
    EXPECT_FALSE(window->isVisible());
    delete window;  // a thread still running here would abort the process
    searchDelayMs = 0;
}

// Each "open" action shows the window on its tab: Advanced is 3, Certificates 1, Solutions 0, Key
// Status 2.
TEST_F(WindowTest, NavigationShowsTheWindowOnTheChosenTab)
{
    DashboardWindow window(nullptr, fakeServices(fakes));
    named<QAction>(window, "actionOpenAdvanced")->trigger();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(named<QTabWidget>(window, "tabs")->currentIndex(), 3);
    named<QAction>(window, "actionOpenCertificates")->trigger();
    EXPECT_EQ(named<QTabWidget>(window, "tabs")->currentIndex(), 1);
    // Closing only hides; the next action shows the window again.
    window.close();
    EXPECT_FALSE(window.isVisible()) << "closing only hides";
    named<QAction>(window, "actionOpenSolutions")->trigger();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(named<QTabWidget>(window, "tabs")->currentIndex(), 0);

    // Leaving the key status tab ends a key-service request still waiting
    // for the user's authentication; leaving another tab does not.
    named<QAction>(window, "actionOpenTokenInfo")->trigger();
    EXPECT_EQ(named<QTabWidget>(window, "tabs")->currentIndex(), 2);
    // Opening the tab may start a status request; wait for it to end, so nothing else emits
    // infoKSCanceled or touches guiInstance below.
    ASSERT_TRUE(waitFor([&] { return !fakes.status->isRunning() && !fakes.status->requestActive; }));
    QSignalSpy cancelled(fakes.status, &TokenStatus::infoKSCanceled);
    int authentication = 0;
    // A non-null guiInstance marks the request as waiting for the user; a local int's address
    // serves as that mark.
    fakes.status->guiInstance = reinterpret_cast<vxtoken_gui_instance *>(&authentication);
    named<QAction>(window, "actionOpenAdvanced")->trigger();
    // Leaving tab 2 cancels once and clears the mark.
    EXPECT_EQ(cancelled.count(), 1);
    EXPECT_EQ(fakes.status->guiInstance, nullptr);
    fakes.status->guiInstance = reinterpret_cast<vxtoken_gui_instance *>(&authentication);
    named<QAction>(window, "actionOpenSolutions")->trigger();
    // Leaving tab 0 with the mark set emits nothing more.
    EXPECT_EQ(cancelled.count(), 1);
    // Cleared before the test ends, since it holds the address of the local authentication.
    fakes.status->guiInstance = nullptr;
}

}  // namespace
