// The VPN configuration for a certificate on the simulated key: openvpn
// lists the key's certificates through our module, the dialogue turns its
// answer into a configuration, and openvpn loads that certificate from it.
#include <stdlib.h>

#include <chrono>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>
#include <halvane/key_rig.h>
#include <halvane/temp_dir.h>

#include "key/certificate_storage.h"
#include "qt_wait.h"
#include "suite/vpnconfig.h"

namespace {

constexpr char kCode[] = "Zugang-2468";

// The key's commands through the module take their time under the sanitizers.
template <typename Done> bool waitFor(Done done, int limitMs = 60000)
{
    return dashboard::test::waitFor(done, limitMs);
}

// Stores the certificate and key of a PKCS#12 file without a password.
bool importOntoKey(const std::string &file)
{
    CryptokiStorage store(nullptr);
    bool finished = false;
    QString error;
    QObject::connect(&store, &CryptokiStorage::importFinished, [&] { finished = true; });
    QObject::connect(&store, &CryptokiStorage::error, [&](QString message, int) { error = message; });
    const auto question = CryptokiInterface::filePasswordQuestion();
    CryptokiInterface::filePasswordQuestion() = [](QWidget *, QString *password) {
        *password = QString();
        return false;
    };
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    QString name, readError;
    const bool read = CryptokiInterface::readP12(QString::fromStdString(file), &key, &cert, &name, nullptr, &readError);
    CryptokiInterface::filePasswordQuestion() = question;
    if (!read)
        return false;
    store.addCertificate(key, cert, QString::fromUtf8(kCode), name);
    return waitFor([&] { return finished; }) && (QCoreApplication::processEvents(), error.isEmpty());
}

TEST(VpnKeyTest, OpenvpnListsAndLoadsTheKeysCertificateThroughOurModule)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        halvane::test::KeyRig::Options options;
        options.accessCode = kCode;
        halvane::test::KeyRig rig(options);
        ASSERT_TRUE(rig.ready());
        int argc = 1;
        char name[] = "vpnkey";
        char *argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        ASSERT_TRUE(importOntoKey(std::string(P12_FIXTURES) + "/empty.p12")) << rig.logs();

        // openvpn is no sanitized program: it gets the runtime our module
        // needs, and the module shows no windows.
#ifdef SANITIZER_PRELOAD
        ::setenv("LD_PRELOAD", SANITIZER_PRELOAD, 1);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0", 1);
#endif
        ::setenv("VEXLOR_CRYPTOKI_NO_GUI", "1", 1);

        halvane::test::TempDir dir("vpn-key");
        const std::string ca = dir / "ca.pem";
        QFile::copy(QString(P12_FIXTURES) + "/rsa.pem", QString::fromStdString(ca));

        VpnConfigurator configurator;
        configurator.cryptokiPath = [] { return QString(CRYPTOKI_MODULE); };
        configurator.homeDir = [home] { return QString::fromStdString(home); };
        configurator.platform = [] { return QString("Linux"); };
        QMap<QString, QString> offered;
        QString text;
        QStringList errors;
        QObject::connect(&configurator, &VpnConfigurator::ComponentError, [&](QString e) { errors << e; });
        configurator.ask = [&](QWidget *, const QString &, const QMap<QString, QString> &certs, VpnSettings &s) {
            offered = certs;
            s.address = "127.0.0.1";
            s.ca = QString::fromStdString(ca);
            s.id = certs.isEmpty() ? QString() : certs.first();
            return true;
        };
        configurator.show = [&](QWidget *, const QString &, const QString &, const QString &shown) { text = shown; };
        configurator.configureOpenVPN(nullptr);
        ::unsetenv("LD_PRELOAD");

        ASSERT_EQ(offered.size(), 1) << errors.join("\n").toStdString() << rig.logs();
        EXPECT_TRUE(offered.firstKey().startsWith("CN=Halvane Test User  Serial:")) << offered.firstKey().toStdString();
        ASSERT_TRUE(text.contains("pkcs11-id '" + offered.first() + "'\n")) << text.toStdString();

        const std::string config = dir / "client.conf";
        {
            QFile out(QString::fromStdString(config));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(text.toUtf8());
        }
        QProcess openvpn;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
#ifdef SANITIZER_PRELOAD
        env.insert("LD_PRELOAD", SANITIZER_PRELOAD);
#endif
        openvpn.setProcessEnvironment(env);
        openvpn.setProcessChannelMode(QProcess::MergedChannels);
        openvpn.start(
            OPENVPN_PROGRAM,
            {"--config", QString::fromStdString(config), "--verb", "4", "--mute", "0", "--connect-retry-max", "1"});
        ASSERT_TRUE(openvpn.waitForStarted(60000));
        // No server answers, so it would go on trying: it is stopped once it
        // has reached for the server (or has ended by itself), however long
        // a busy machine makes it take to load the module and the key.
        QString said;
        QDeadlineTimer deadline(std::chrono::minutes(3));
        while (!said.contains("127.0.0.1:1194") && openvpn.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            openvpn.waitForReadyRead(1000);
            said += QString::fromLocal8Bit(openvpn.readAll());
        }
        openvpn.terminate();
        // It unloads our module on its way out: that must not hang.
        EXPECT_TRUE(openvpn.state() == QProcess::NotRunning || openvpn.waitForFinished(60000)) << said.toStdString();
        if (openvpn.state() != QProcess::NotRunning) {
            openvpn.kill();
            openvpn.waitForFinished(-1);
        }
        said += QString::fromLocal8Bit(openvpn.readAll());
        EXPECT_FALSE(said.contains("Options error")) << said.toStdString();
        EXPECT_FALSE(said.contains("Cannot load certificate")) << said.toStdString();
        EXPECT_FALSE(said.contains("Cannot initialize provider")) << said.toStdString();
        // With the certificate loaded it goes on to reach the server.
        EXPECT_TRUE(said.contains("127.0.0.1:1194")) << said.toStdString();
    });
}

}  // namespace
