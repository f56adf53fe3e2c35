// Suite packages as the maker ships them, and their detached signatures, for
// the download and installation tests.
#ifndef DASHBOARD_TEST_UPDATE_PACKAGES_H
#define DASHBOARD_TEST_UPDATE_PACKAGES_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>
#include <halvane/temp_dir.h>

#include "support.h"

namespace dashboard::test {

// Signs data with the tests' key (RSA-PSS, SHA-256), as the maker signs a
// package; base64, as the ".sig" file holds it.
inline std::string sign(const std::string &data)
{
    FILE *file = std::fopen(UPDATE_KEY_DIR "/key.pem", "r");
    EXPECT_NE(file, nullptr);
    if (!file)
        return std::string();
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    size_t length = 0;
    std::string signature;
    if (key && EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1) {
        signature.resize(length);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &length,
                           reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1)
            signature.resize(length);
        else
            signature.clear();
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    EXPECT_FALSE(signature.empty());
    return QByteArray::fromStdString(signature).toBase64().toStdString();
}

inline void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A Debian package of the given version holding payload, as the maker
// ships the suite; its bytes.
inline std::string makePackage(const halvane::test::TempDir &dir, const std::string &version,
                               const std::string &payload)
{
    const std::string root = dir / ("pkg-" + version);
    QDir().mkpath(QString::fromStdString(root + "/DEBIAN"));
    QDir().mkpath(QString::fromStdString(root + "/usr/share/vexlor"));
    writeFile(root + "/DEBIAN/control",
              "Package: vexlor-halvane\nVersion: " + version +
                  "\nArchitecture: all\nMaintainer: Vexlor <support@vexlor.com>\n"
                  "Description: Vexlor Halvane\n");
    writeFile(root + "/usr/share/vexlor/payload", payload);
    const std::string deb = root + ".deb";
    QProcess build;
    build.start("/usr/bin/dpkg-deb",
                {"--root-owner-group", "-Znone", "--build", QString::fromStdString(root), QString::fromStdString(deb)});
    EXPECT_TRUE(build.waitForFinished(30000));
    EXPECT_EQ(build.exitCode(), 0) << build.readAllStandardError().toStdString();
    return readFile(deb);
}

}  // namespace dashboard::test

#endif
