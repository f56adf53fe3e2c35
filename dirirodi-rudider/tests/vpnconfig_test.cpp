// The VPN client configuration: certificate lists as openvpn prints them,
// the configuration text, refusal of values that could add directives, and
// openvpn's own option parser reading what we write.
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QTimer>

#include <fstream>

#include <gtest/gtest.h>
#include <halvane/temp_dir.h>

#include "support.h"
#include "dialogs/informationdialog.h"
#include "suite/vpnconfig.h"

namespace {

using dashboard::test::app;
using dashboard::test::named;

// "openvpn --show-pkcs11-ids" of Debian's openvpn 2.6 over a software token
// holding two certificates, one without an e-mail address.
const QString kTwoCertificates =
    R"(2026-12-15 05:04:23 PKCS#11: Adding PKCS#11 provider '/usr/lib/softhsm/libsofthsm2.so'

The following objects are available for use.
Each object shown below may be used as parameter to
--pkcs11-id option please remember to use single quote mark.

Certificate
       DN:             O=Example Org, CN=Bob
       Serial:         3297A8509E4854FD7A3460BECB8D051231C727E3
       Serialized id:  SoftHSM\x20project/SoftHSM\x20v2/d9e43670a94df6b1/vt/02

Certificate
       DN:             C=DE, O=Example Org, CN=Alice Example, emailAddress=alice@example.org
       Serial:         4A81588485E4AB00EF2D74EF35DDAEF28D54AC6C
       Serialized id:  SoftHSM\x20project/SoftHSM\x20v2/d9e43670a94df6b1/vt/01
)";

// The same over our module with a certificate on the simulated key.
const QString kOurModule =
    R"(2026-12-15 05:31:09 PKCS#11: Adding PKCS#11 provider '/usr/lib/x86_64-linux-gnu/vexlor-cryptoki.so'

The following objects are available for use.
Each object shown below may be used as parameter to
--pkcs11-id option please remember to use single quote mark.

Certificate
       DN:             O=Halvane Test, CN=Halvane Test User
       Serial:         5868D906A85DAA40CBE4CAFF5A4468BBDA507AE2
       Serialized id:  Vexlor/USB\x2Dkey/c0511174/Vexlor\x20Tessivo/74BFF29BC52A6092DD2FD320E427FF0B55A030EB
)";

// This is the banner with no certificate block. The crafted outputs below append to it, and on its
// own it maps to nothing, which makes the dialogue report kNoCertificateText.
const QString kHeaderOnly = R"(
The following objects are available for use.
Each object shown below may be used as parameter to
--pkcs11-id option please remember to use single quote mark.
)";

// A DN that ends in the word itself cuts its block short: two lines after
// the cut, nothing to offer.
const QString kShortBlock = kHeaderOnly + R"(
Certificate
       DN:             O=Vexlor, CN=Certificate
       Serial:         01
       Serialized id:  Vexlor/Vexlor\x20Tessivo/0042/Vexlor\x20Tessivo/A1
)";

// The word inside the DN line: the part after it still has three lines
// and its id.
const QString kWordInsideDn = kHeaderOnly + R"(
Certificate
       DN:             O=Vexlor, CN=Certificate Holder, emailAddress=holder@example.org
       Serial:         02
       Serialized id:  Vexlor/Vexlor\x20Tessivo/0042/Vexlor\x20Tessivo/A2
)";

// Two certificates that differ only in their ids (a copy on the key).
const QString kSameDisplayText = kHeaderOnly + R"(
Certificate
       DN:             CN=Carol, emailAddress=carol@example.org
       Serial:         05
       Serialized id:  Vexlor/Vexlor\x20Tessivo/0042/Vexlor\x20Tessivo/01
Certificate
       DN:             CN=Carol, emailAddress=carol@example.org
       Serial:         05
       Serialized id:  Vexlor/Vexlor\x20Tessivo/0042/Vexlor\x20Tessivo/02
)";

// The cases pin down how ReadVal works. It returns the key together with the text after it, up to
// the next comma or the end of the text. It gives an empty string when the key is absent, and the
// match is case-sensitive, so "cn=" finds nothing in "O=Org, CN=Alice". When the key ends the
// text, the key alone comes back.
TEST(VpnConfig, ReadValTakesTheKeyUpToTheNextComma)
{
    // Each case pairs the searched key and DN text with the exact result.
    struct Case {
        QString key, text, expected;
    } cases[] = {
        {"CN=", "O=Org, CN=Alice, emailAddress=a@b.c", "CN=Alice"},
        {"emailAddress=", "O=Org, CN=Alice, emailAddress=a@b.c", "emailAddress=a@b.c"},
        {"CN=", "O=Org, CN=Alice", "CN=Alice"},
        {"emailAddress=", "O=Org, CN=Alice", ""},
        {"cn=", "O=Org, CN=Alice", ""},
        {"CN=", "CN=", "CN="},
    };
    // The DN text goes into the failure message so that a failing row can be told apart.
    for (const Case &c : cases)
        EXPECT_EQ(ReadVal(c.key, c.text), c.expected) << c.text.toStdString();
}

// Each map key is a display text: the CN value, a blank, the e-mail value, a blank, and then the
// Serial line with its label and padding. With no e-mail, two blanks fall between CN and Serial,
// as in "CN=Bob  Serial: ...". Each value is the serialized id with its backslash escapes kept
// verbatim. Output with no blocks, including empty output when openvpn failed, gives an empty map.
TEST(VpnConfig, CertificateListsBecomeDisplayTextsAndIds)
{
    // The name labels the row, the output is raw openvpn text, and the expected map holds display
    // text to id.
    struct Case {
        const char *name;
        QString output;
        // The expected map's order plays no part, since QMap compares by content.
        QMap<QString, QString> expected;
    } cases[] = {
        {"two certificates",
         kTwoCertificates,
         {{"CN=Bob  Serial:         3297A8509E4854FD7A3460BECB8D051231C727E3",
           R"(SoftHSM\x20project/SoftHSM\x20v2/d9e43670a94df6b1/vt/02)"},
          {"CN=Alice Example emailAddress=alice@example.org Serial:         4A81588485E4AB00EF2D74EF35DDAEF28D54AC6C",
           R"(SoftHSM\x20project/SoftHSM\x20v2/d9e43670a94df6b1/vt/01)"}}},
        {"our module",
         kOurModule,
         {{"CN=Halvane Test User  Serial:         5868D906A85DAA40CBE4CAFF5A4468BBDA507AE2",
           R"(Vexlor/USB\x2Dkey/c0511174/Vexlor\x20Tessivo/74BFF29BC52A6092DD2FD320E427FF0B55A030EB)"}}},
        {"header only", kHeaderOnly, {}},
        {"no output (openvpn failed)", QString(), {}},
        {"short block skipped", kShortBlock, {}},
        {"the word inside the DN",
         kWordInsideDn,
         {{" emailAddress=holder@example.org Serial:         02",
           R"(Vexlor/Vexlor\x20Tessivo/0042/Vexlor\x20Tessivo/A2)"}}},
        {"same display text: the later id",
         kSameDisplayText,
         {{"CN=Carol emailAddress=carol@example.org Serial:         05",
           R"(Vexlor/Vexlor\x20Tessivo/0042/Vexlor\x20Tessivo/02)"}}},
    };
    // A failing row is identified by its name.
    for (const Case &c : cases)
        EXPECT_EQ(vpnCertificateMap(c.output), c.expected) << c.name;
}

// The lines of a block are split on new lines, and empty lines do not count toward the three it
// needs. The second case has DN and Serial but only blank lines after them, so it is refused. The
// accepted case shows that carriage returns and outer blanks are stripped from each line. The
// serial keeps its "Serial:" label, and an absent e-mail comes back empty.
TEST(VpnConfig, BlocksWithFewerThanThreeLinesAreNotRead)
{
    // This is the piece before the word "Certificate" inside a DN like the one in kWordInsideDn.
    // It has a single line, so it yields nothing.
    EXPECT_FALSE(ReadCert("\n       DN:             O=Vexlor, CN=\n").has_value());
    EXPECT_FALSE(ReadCert("\n DN: CN=A\n Serial: 01\n\n").has_value());
    EXPECT_FALSE(ReadCert("").has_value());
    const auto cert = ReadCert("\n DN: CN=A\r\n Serial: 01\r\n Serialized id:  x/y \n");
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->cn, "CN=A");
    EXPECT_EQ(cert->serial, "Serial: 01");
    EXPECT_EQ(cert->serializedId, "x/y");
    EXPECT_EQ(cert->email, "");
}

// This fixture gives each test a private temporary folder, which holds the CA files that the
// checks look for on disk.
class VpnSettingsTest : public ::testing::Test {
protected:
    // The folder belongs to the fixture, so every file written into it lasts only for one test.
    halvane::test::TempDir dir{"dashboard-vpn"};
    // valid() builds settings that vpnSettingsError accepts, and each case alters one field of
    // them.
    VpnSettings valid()
    {
        // The CA must exist as a regular file, as the "CA missing" and "CA a folder" cases show.
        // Its contents are never read.
        std::ofstream(dir / "ca.pem") << "not parsed here\n";
        VpnSettings s;
        s.module = "/usr/lib/x86_64-linux-gnu/vexlor-cryptoki.so";
        s.id = R"(Vexlor/Vexlor\x20Tessivo/0042/Vexlor\x20Tessivo/01)";
        s.ca = QString::fromStdString(dir / "ca.pem");
        s.address = "vpn.example.org";
        s.port = "1194";
        return s;
    }
};

// vpnSettingsError returns an empty string for accepted settings. The rows show its rules. The
// address must be non-empty with no blank, quote, new line or control character, and IPv4 and IPv6
// addresses pass, the latter with a clean scope. The port must be decimal 1 to 65535 with nothing
// after it, not even a final new line. The CA must be an existing file whose path may hold blanks
// but no quote or new line. The id must be non-empty with no quote or control character.
TEST_F(VpnSettingsTest, ValuesThatCouldAddDirectivesAreRefused)
{
    EXPECT_EQ(vpnSettingsError(valid()), "");
    // "accepted" is compared with the emptiness of the returned message.
    struct Case {
        const char *name;
        std::function<void(VpnSettings &)> change;
        bool accepted;
    } cases[] = {
        {"IPv4 address", [](VpnSettings &s) { s.address = "192.0.2.7"; }, true},
        {"IPv6 address", [](VpnSettings &s) { s.address = "2001:db8::1"; }, true},
        {"port with a final new line", [](VpnSettings &s) { s.port = "1194\n"; }, false},
        {"IPv6 address with its scope", [](VpnSettings &s) { s.address = "fe80::1%eth0"; }, true},
        {"IPv6 scope with a new line", [](VpnSettings &s) { s.address = "fe80::1%x\nup /bin/sh"; }, false},
        {"IPv6 scope with a control character", [](VpnSettings &s) { s.address = "fe80::1%eth\x10"; }, false},
        {"IPv6 scope with a blank", [](VpnSettings &s) { s.address = "fe80::1%x 1"; }, false},
        {"port 1", [](VpnSettings &s) { s.port = "1"; }, true},
        {"port 65535", [](VpnSettings &s) { s.port = "65535"; }, true},
        {"CA path with blanks",
         [this](VpnSettings &s) {
             // The file is created first, so the case tests the blank in the path and not a
             // missing file.
             std::ofstream(dir / "my ca.pem") << "x";
             s.ca = QString::fromStdString(dir / "my ca.pem");
         },
         true},
        {"address with a new line", [](VpnSettings &s) { s.address = "vpn.example.org 1194\nup /bin/sh"; }, false},
        {"address with a blank", [](VpnSettings &s) { s.address = "vpn.example.org up"; }, false},
        {"address empty", [](VpnSettings &s) { s.address = ""; }, false},
        {"address with a quote", [](VpnSettings &s) { s.address = "vpn'example"; }, false},
        {"port 0", [](VpnSettings &s) { s.port = "0"; }, false},
        {"port 65536", [](VpnSettings &s) { s.port = "65536"; }, false},
        {"port with text", [](VpnSettings &s) { s.port = "1194 tcp"; }, false},
        {"port with a new line", [](VpnSettings &s) { s.port = "1194\nscript-security 3"; }, false},
        {"port negative", [](VpnSettings &s) { s.port = "-5"; }, false},
        {"CA with a quote",
         [this](VpnSettings &s) {
             // The file exists, so the refusal can only come from the quote in its name.
             std::ofstream(dir / "a'b.pem") << "x";
             s.ca = QString::fromStdString(dir / "a'b.pem");
         },
         false},
        {"CA with a new line", [this](VpnSettings &s) { s.ca = QString::fromStdString(dir / "ca.pem") + "'\nup /x"; },
         false},
        {"CA missing", [this](VpnSettings &s) { s.ca = QString::fromStdString(dir / "none.pem"); }, false},
        {"CA a folder", [this](VpnSettings &s) { s.ca = QString::fromStdString(dir.path()); }, false},
        {"id with a quote", [](VpnSettings &s) { s.id += "'\nup /bin/sh\n'"; }, false},
        {"id with a single quote only", [](VpnSettings &s) { s.id += "'"; }, false},
        {"id with a control character", [](VpnSettings &s) { s.id += QChar(0x1b); }, false},
        {"id empty", [](VpnSettings &s) { s.id = ""; }, false},
    };
    for (const Case &c : cases) {
        // Each row starts from fresh valid settings, so exactly one field differs from an accepted
        // set.
        VpnSettings s = valid();
        c.change(s);
        EXPECT_EQ(vpnSettingsError(s).isEmpty(), c.accepted) << c.name;
    }
}

// Only the listed paths exist according to this builder, so the configuration text depends on the
// case and not on what is installed on the machine running the tests.
VpnHostFiles hostFiles(QStringList present)
{
    VpnHostFiles files;
    files.exists = [present](const QString &path) { return present.contains(path); };
    return files;
}

// openVpnConfigText writes the module, id and CA in single quotes, and the remote line is built
// from the address and port. On "Linux" and "Linux64" the user, group and timing lines follow the
// common tail. Only when the resolver script exists do three more lines appear: "script-security
// 2" after the head, an up line, and a plugin line naming the first plug-in path found and the
// script. The older plug-in path is tried before the other one. Any other platform ignores the
// files.
TEST_F(VpnSettingsTest, ConfigurationLines)
{
    const VpnSettings s = valid();
    const QString head = "pkcs11-providers '" + s.module + "'\n" + "pkcs11-id '" + s.id + "'\n" +
        "pkcs11-protected-authentication 1\n" + "ca '" + s.ca + "'\n" +
        "client\ndev tun\nremote vpn.example.org 1194\nproto udp\n";
    const QString tail = "resolv-retry infinite\nnobind\npersist-key\npersist-tun\nreneg-sec 0\n"
                         "remote-cert-tls server\ncomp-lzo\nverb 3\n";
    const QString linuxLines = "user nobody\ngroup nogroup\nroute-delay 7\nreneg-sec 0\nmute 20\n";
    const QString up = "/etc/openvpn/update-resolv-conf";
    const QString debianPlugin = "/usr/lib/x86_64-linux-gnu/openvpn/plugins/openvpn-plugin-down-root.so";
    // "present" lists the paths that the exists hook reports as found for this row.
    struct Case {
        const char *name;
        QString platform;
        QStringList present;
        QString expected;
    } cases[] = {
        // Without an up script nothing needs to run scripts.
        {"other platform", "MacOSX", {up, debianPlugin}, head + tail},
        {"Linux without the resolver script", "Linux", {debianPlugin}, head + tail + linuxLines},
        {"Linux with script and Debian's plug-in",
         "Linux",
         {up, debianPlugin},
         head + "script-security 2\n" + tail + linuxLines + "up " + up + "\nplugin " + debianPlugin + " " + up + "\n"},
        {"Linux64 with script, no plug-in",
         "Linux64",
         {up},
         head + "script-security 2\n" + tail + linuxLines + "up " + up + "\n"},
        {"older plug-in path first",
         "Linux",
         {up, "/usr/lib/openvpn/openvpn-down-root.so", debianPlugin},
         head + "script-security 2\n" + tail + linuxLines + "up " + up +
             "\nplugin /usr/lib/openvpn/openvpn-down-root.so " + up + "\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(openVpnConfigText(s, c.platform, hostFiles(c.present)), c.expected) << c.name;
    // The head and tail have eight lines each, 8 + 8 = 16, so any value that smuggled in a new
    // line would change the count.
    EXPECT_EQ(openVpnConfigText(s, "MacOSX", hostFiles({})).count('\n'), 16);
}

// What openvpn says about a configuration when it reads it (in a network
// namespace of its own, stopped soon after its option checks).
QString openvpnReads(const std::string &config)
{
    // With merged channels, openvpn's error output lands in the text that is returned.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // "unshare -n" gives openvpn an empty network namespace, so nothing leaves the machine.
    // "timeout 10" ends it if it hangs. Verbosity 4 with no muting keeps every message. The retry
    // limits make it give up instead of waiting to connect.
    process.start("unshare",
                  {"-n", "timeout", "10", OPENVPN_PROGRAM, "--config", QString::fromStdString(config), "--verb", "4",
                   "--mute", "0", "--resolv-retry", "0", "--connect-retry-max", "1"});
    // The 20 s wait leaves a margin over the 10 s timeout, so a process that gets killed is still
    // collected.
    EXPECT_TRUE(process.waitForFinished(20000));
    return QString::fromLocal8Bit(process.readAll());
}

// Each row is written to a file that openvpn reads. The check looks for "Options error" in
// openvpn's output, and it also tests that the check catches real mistakes.
TEST_F(VpnSettingsTest, OpenvpnReadsTheConfigurationWithoutAnOptionError)
{
    // A module that is not there: openvpn stops when it cannot load it,
    // after its option checks.
    VpnSettings s = valid();
    // The module path points into the temporary folder, where no such file is created.
    s.module = QString::fromStdString(dir / "no-module.so");
    struct Case {
        const char *name;
        QString text;
        bool optionError;
    } cases[] = {
        {"other platform", openVpnConfigText(s, "MacOSX"), false},
        {"Linux with this machine's files", openVpnConfigText(s, "Linux"), false},
        // The check itself sees what openvpn refuses.
        {"a misspelt option", openVpnConfigText(s, "MacOSX") + "remote-cert-tsl server\n", true},
        {"a missing CA file", openVpnConfigText(s, "MacOSX").replace(s.ca, s.ca + ".gone"), true},
    };
    for (const Case &c : cases) {
        // Every row overwrites the same file in the fixture's folder.
        const std::string file = dir / "client.conf";
        {
            QFile out(QString::fromStdString(file));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(c.text.toUtf8());
        }
        const QString said = openvpnReads(file);
        EXPECT_EQ(said.contains("Options error"), c.optionError) << c.name << "\n" << said.toStdString();
        // For accepted texts, the output must show openvpn reaching the module load. It must also
        // lack openvpn's complaint about running scripts without script-security.
        if (!c.optionError) {
            // Past the option checks: it went on to load the module.
            EXPECT_TRUE(said.contains("PKCS#11: Adding PKCS#11 provider")) << c.name << "\n" << said.toStdString();
            EXPECT_FALSE(said.contains("is required to call user-defined scripts")) << c.name << "\n"
                                                                                    << said.toStdString();
        }
    }
}

// Every hook of the configurator is set to a lambda that records what it receives. This lets a
// test run configureOpenVPN without openvpn, a token or a window, and then inspect the calls, the
// certificates offered, the texts shown and the errors emitted.
struct Dialogue {
    VpnConfigurator configurator;
    QStringList calls;
    QMap<QString, QString> offered;
    QString shownMessage, shownText, shownTitle;
    QStringList errors;
    VpnSettings answer;
    // accept is the answer the ask hook gives, and false means the user cancelled the dialog.
    bool accept = true;

    explicit Dialogue(const QString &output)
    {
        configurator.openVpnExe = [] { return QString("/usr/sbin/openvpn"); };
        configurator.cryptokiPath = [] { return QString("/opt/vexlor/vexlor-cryptoki.so"); };
        // Every run is recorded as the program, a blank, and its arguments joined with "|". The
        // output given to the constructor is returned for any command.
        configurator.run = [this, output](const QString &program, const QStringList &arguments) {
            calls << program + " " + arguments.join("|");
            return output;
        };
        configurator.homeDir = [] { return QString("/home/alice"); };
        configurator.platform = [] { return QString("Linux"); };
        configurator.hostFiles = hostFiles({});
        // The ask hook checks that the port is already preset to 1194. It then copies the address,
        // port and CA from answer. It picks the id of the first offered certificate, which in QMap
        // order is the one with the smallest display text. With no certificates it picks an empty
        // id.
        configurator.ask = [this](QWidget *, const QString &, const QMap<QString, QString> &certs, VpnSettings &s) {
            offered = certs;
            EXPECT_EQ(s.port, "1194");
            s.address = answer.address;
            s.port = answer.port;
            s.ca = answer.ca;
            s.id = certs.isEmpty() ? QString() : certs.first();
            return accept;
        };
        configurator.show = [this](QWidget *, const QString &title, const QString &message, const QString &text) {
            shownTitle = title;
            shownMessage = message;
            shownText = text;
        };
        // Every ComponentError text is collected, so a test can count the errors emitted.
        QObject::connect(&configurator, &VpnConfigurator::ComponentError, [this](QString text) { errors << text; });
    }
};

TEST_F(VpnSettingsTest, TheDialogueShowsTheTextForTheChosenCertificate)
{
    app();
    Dialogue d(kTwoCertificates);
    d.answer = valid();
    d.configurator.configureOpenVPN(nullptr);
    // The certificate list comes from a single openvpn run with --show-pkcs11-ids and the module
    // path.
    EXPECT_EQ(d.calls, QStringList{"/usr/sbin/openvpn --show-pkcs11-ids|/opt/vexlor/vexlor-cryptoki.so"});
    EXPECT_EQ(d.offered.size(), 2);
    EXPECT_TRUE(d.errors.isEmpty());
    EXPECT_EQ(d.shownTitle, "OpenVPN Configuration");
    // The message names the folder returned by the homeDir hook.
    EXPECT_EQ(d.shownMessage, "You can save the config file in the folder /home/alice with the following contents:");
    // The shown configuration begins with the module from cryptokiPath and the id that the ask
    // hook chose.
    EXPECT_TRUE(d.shownText.startsWith("pkcs11-providers '/opt/vexlor/vexlor-cryptoki.so'\npkcs11-id '" +
                                       d.offered.first() + "'\n"))
        << d.shownText.toStdString();
    // The platform hook returns "Linux", so the user and group lines are included.
    EXPECT_TRUE(d.shownText.contains("user nobody\ngroup nogroup\n"));
    EXPECT_FALSE(d.shownText.contains("Vexlor\n"));
}

// Each block runs one way of stopping. With no certificate, kNoCertificateText is emitted without
// asking. An address with a new line gives one error and shows nothing. A cancelled dialog shows
// nothing and emits nothing. An empty openvpn or module path ends things before any command runs,
// and in the openvpn case no error is emitted either.
TEST_F(VpnSettingsTest, TheDialogueStopsWithoutCertificateOrOnBadInput)
{
    app();
    {
        Dialogue d(kHeaderOnly);
        d.configurator.configureOpenVPN(nullptr);
        EXPECT_EQ(d.errors, QStringList{VpnConfigurator::kNoCertificateText});
        EXPECT_TRUE(d.offered.isEmpty());
        EXPECT_TRUE(d.shownText.isEmpty());
    }
    {
        Dialogue d(kTwoCertificates);
        d.answer = valid();
        // Only the address is bad here, so the single error comes from the settings check after
        // the dialog is accepted.
        d.answer.address = "vpn.example.org 1194\nup /bin/sh";
        d.configurator.configureOpenVPN(nullptr);
        EXPECT_EQ(d.errors.size(), 1);
        EXPECT_TRUE(d.shownText.isEmpty());
    }
    {
        Dialogue d(kTwoCertificates);
        d.answer = valid();
        d.accept = false;
        d.configurator.configureOpenVPN(nullptr);
        EXPECT_TRUE(d.errors.isEmpty());
        EXPECT_TRUE(d.shownText.isEmpty());
    }
    {
        Dialogue d(kTwoCertificates);
        // An empty executable path ends the process quietly: no command runs and no error is
        // emitted.
        d.configurator.openVpnExe = [] { return QString(); };
        d.configurator.configureOpenVPN(nullptr);
        EXPECT_TRUE(d.calls.isEmpty());
        EXPECT_TRUE(d.errors.isEmpty());
    }
    {
        Dialogue d(kTwoCertificates);
        d.configurator.cryptokiPath = [] { return QString(); };
        d.configurator.configureOpenVPN(nullptr);
        EXPECT_TRUE(d.calls.isEmpty());
    }
}

// show opens a modal InformationDialog and returns once the dialog is closed. The configuration
// text goes into a read-only browser and must come back unchanged, markup characters included. The
// label uses plain-text format, so "<i>" stays literal.
TEST(VpnConfigWindow, TheConfigurationIsShownAsPlainText)
{
    app();
    VpnConfigurator configurator;
    const QString text = "ca '/home/alice/<b>certs</b> & keys/ca.pem'\nclient\n";
    QString shown, message, title, okText;
    // The zero-delay timer fires inside the modal dialog's event loop. This lets the lambda read
    // the open dialog, then accept it so that show can return.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<InformationDialog *>(QApplication::activeModalWidget());
        // ASSERT inside the lambda only leaves the lambda. If no dialog were found, the dialog
        // would stay open and show would not return.
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(named<QTextBrowser>(*dialog, "message")->isReadOnly());
        EXPECT_EQ(named<QLabel>(*dialog, "label")->textFormat(), Qt::PlainText);
        shown = named<QTextBrowser>(*dialog, "message")->toPlainText();
        message = named<QLabel>(*dialog, "label")->text();
        title = dialog->windowTitle();
        okText = named<QPushButton>(*dialog, "okButton")->text();
        dialog->accept();
    });
    configurator.show(nullptr, VpnConfigurator::kResultTitle, "Save it in <i>/home/alice</i>", text);
    EXPECT_EQ(shown, text);
    EXPECT_EQ(message, "Save it in <i>/home/alice</i>");
    EXPECT_EQ(title, "OpenVPN Configuration");
    EXPECT_EQ(okText, "OK");
}

}  // namespace
