#include "web/package_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <QFile>

#include <memory>

#include "log/log.h"
#include "app/testhooks.h"

namespace {

// The maker's package-signing key (RSA 3072). Only the public half is here;
// packages are signed where the private half is kept.
const char kMakerKey[] = "-----BEGIN PUBLIC KEY-----\n"
                         "MIIBojANBgkqhkiG9w0BAQEFAAOCAY8AMIIBigKCAYEAu8AxP8NWLsZGULAvmt6A\n"
                         "5oi60/7pgmaqVQGPEo13pY+1JEuHbPRAOHrZlx1aQo4UeLTomupe5qrKTV7acWec\n"
                         "XvllL4l6vfLZqOZieX81a5lsocPG53o50Ze9/LKJAcBEa0Oo66l5KyIZfi5rHtsM\n"
                         "PzpsTtPes4Sb/WVjsnhNPGTNUqruRCJ7HVnZbvUC2VyaQvRocHdmwpN3F1cWVS2W\n"
                         "M94hAwsercIM/0L/+8Gzc2UI0gp47VQHXQ9IpGTkK3WLJz3vvqKZadFACyqd1+iB\n"
                         "pSTRtRx2HfLzdiez1i6BTTrGixw+R13SVeSx5zQCgoCTyE0dOJe/KcZ/213jplKV\n"
                         "jRMP9A6HUEwpPpDgHxKwfSylsUub63b7jA6buqVYzyakA5kujvqiBeGobl8WkHen\n"
                         "PjUBNkXnAL3z1Paununn+7gVbTUgyCM54ub14NEq7mg+8x6Zm/UPAdZg5DWKCp/v\n"
                         "5E33iN7FUk229Xvw3899jTUB6ZqI3IPfGOn7LVE5OjqdAgMBAAE=\n"
                         "-----END PUBLIC KEY-----\n";

struct Free {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
    void operator()(BIO *bio) const { BIO_free(bio); }
};

}  // namespace

QByteArray packageSigningKey()
{
    const QByteArray file = testHook(TestHook::UpdateKey);
    if (!file.isEmpty()) {
        QFile pem(QFile::decodeName(file));
        if (pem.open(QIODevice::ReadOnly))
            return pem.readAll();
        Log::print(Log::Warning, "Cannot read the package key " + QFile::decodeName(file));
        return QByteArray();  // a key named but unreadable verifies nothing
    }
    return QByteArray(kMakerKey);
}

bool verifyPackageSignature(const QString &path, const QByteArray &signature, const QByteArray &publicKeyPem)
{
    if (signature.isEmpty() || publicKeyPem.isEmpty())
        return false;
    std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(publicKeyPem.constData(), publicKeyPem.size()));
    std::unique_ptr<EVP_PKEY, Free> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        Log::print(Log::Warning, "Package key is not an RSA public key");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) <= 0)
        return false;
    QByteArray buffer(1 << 20, '\0');
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (EVP_DigestVerifyUpdate(ctx.get(), buffer.constData(), static_cast<size_t>(n)) != 1)
            return false;
    }
    return EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                 static_cast<size_t>(signature.size())) == 1;
}
