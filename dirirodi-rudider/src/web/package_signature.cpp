/*
 * Loads the public key that packages are checked against and checks a package file's detached
 * RSA-PSS signature over SHA-256 with OpenSSL. packageSigningKey returns the PEM file a test hook
 * names, or the built-in key when no hook is set. verifyPackageSignature parses that PEM and turns
 * away keys that are not RSA. It then streams the file through one digest-verify context in 1 MiB
 * reads and checks the signature at the end. Each OpenSSL object sits in a unique_ptr with the
 * Free deleter, so every early return releases it.
 */
#include "web/package_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <QFile>

#include <memory>

#include "log/log.h"
#include "app/testhooks.h"
#include "package_signing_key.h"

namespace {

// One overload per OpenSSL type used here, so each unique_ptr calls the matching free function on
// any return path.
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
    return QByteArray(kMakerPackageKey);
}

bool verifyPackageSignature(const QString &path, const QByteArray &signature, const QByteArray &publicKeyPem)
{
    if (signature.isEmpty() || publicKeyPem.isEmpty())
        return false;
    std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(publicKeyPem.constData(), publicKeyPem.size()));
    // A failed BIO gives a null key here, so one check below covers both a buffer that could not
    // be made and a PEM that does not parse.
    std::unique_ptr<EVP_PKEY, Free> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        Log::print(Log::Warning, "Package key is not an RSA public key");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    // pctx is set by EVP_DigestVerifyInit and belongs to ctx, so it is never freed on its own.
    EVP_PKEY_CTX *pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) <= 0)
        return false;
    // 1 << 20 is 1048576 bytes per read. A 3 MiB file takes three updates, and a fourth read
    // returns 0, which ends the loop.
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
    // Only 1 means the signature matches: 0 (mismatch) and negative values (errors) both give
    // false.
    return EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                 static_cast<size_t>(signature.size())) == 1;
}
