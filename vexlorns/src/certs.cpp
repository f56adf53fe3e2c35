// Peer certificate verification and client certificate loading. Besides the
// session layer's own TLS connect, the shared storage library calls these
// from its TLS channels.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gnutls/x509.h>

#include <memory>
#include <vector>

#include "internal.h"
#include "vexlorns.h"

namespace vexlorns::detail {
namespace {

struct StatusText {
    unsigned int flag;
    const char *text;
};

// Certificate status flags in the order they are reported; the first set
// flag names the problem.
static_assert(GNUTLS_CERT_SIGNATURE_FAILURE == 0x800);
static_assert(GNUTLS_CERT_REVOCATION_DATA_SUPERSEDED == 0x1000);
static_assert(GNUTLS_CERT_UNEXPECTED_OWNER == 0x4000);
static_assert(GNUTLS_CERT_REVOCATION_DATA_ISSUED_IN_FUTURE == 0x8000);
static_assert(GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE == 0x10000);
static_assert(GNUTLS_CERT_MISMATCH == 0x20000);
static_assert(GNUTLS_CERT_INVALID == 0x2);
static_assert(GNUTLS_CERT_REVOKED == 0x20);
static_assert(GNUTLS_CERT_SIGNER_NOT_FOUND == 0x40);
static_assert(GNUTLS_CERT_SIGNER_NOT_CA == 0x80);
static_assert(GNUTLS_CERT_INSECURE_ALGORITHM == 0x100);
static_assert(GNUTLS_CERT_NOT_ACTIVATED == 0x200);
static_assert(GNUTLS_CERT_EXPIRED == 0x400);

// Because the first matching entry wins, a status of 0x820 (signature failure plus revoked)
// reports "The signature verification failed." and never the revocation text.
const StatusText kStatusTexts[] = {
    {GNUTLS_CERT_SIGNATURE_FAILURE, "The signature verification failed. "},
    {GNUTLS_CERT_REVOCATION_DATA_SUPERSEDED, "The revocation data are old and have been superseded. "},
    {GNUTLS_CERT_UNEXPECTED_OWNER, "The owner is not the expected one. "},
    {GNUTLS_CERT_REVOCATION_DATA_ISSUED_IN_FUTURE, "The revocation data have a future issue date. "},
    {GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE, "The certificate’s signer constraints were violated. "},
    {GNUTLS_CERT_MISMATCH, "The certificate presented isn’t the expected one (TOFU) "},
    {GNUTLS_CERT_INVALID, "The certificate is not signed by one of the known authorities or the signature is invalid."},
    {GNUTLS_CERT_REVOKED,
     "Certificate is revoked by its authority. In X.509 this will be set only if CRLs are checked. "},
    {GNUTLS_CERT_SIGNER_NOT_FOUND,
     "The certificate’s issuer is not known. This is the case if the issuer is not included in the trusted certificate list. "},
    {GNUTLS_CERT_SIGNER_NOT_CA,
     "The certificate’s signer was not a CA. This may happen if this was a version 1 certificate, which is common with some CAs, or a version 3 certificate without the basic constrains extension. "},
    {GNUTLS_CERT_INSECURE_ALGORITHM,
     "The certificate was signed using an insecure algorithm such as MD2 or MD5. These algorithms have been broken and should not be trusted. "},
    {GNUTLS_CERT_NOT_ACTIVATED, "The certificate is not yet activated. "},
    {GNUTLS_CERT_EXPIRED, "The certificate has expired. "},
};

// A file's whole content; wiped on release because it may hold a private key.
class FileBytes {
public:
    // The bytes are overwritten before the vector releases them, so a private key read from disk
    // does not stay in freed heap memory.
    ~FileBytes() { wipe(bytes_.data(), bytes_.size()); }
    bool load(const char *name);
    const unsigned char *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

// Reads the file whole; an empty or unreadable file, or one that changes
// size while it is read, counts as not loaded.
bool FileBytes::load(const char *name)
{
    // The closer runs on every return path; a failed fopen leaves the pointer empty, which the
    // next check catches.
    std::unique_ptr<FILE, FileCloser> f(fopen(name, "rb"));
    if (!f || fseek(f.get(), 0, SEEK_END) != 0)
        return false;
    // ftell gives -1 on failure, so the size check below also rejects an unseekable stream.
    const long size = ftell(f.get());
    if (size <= 0 || fseek(f.get(), 0, SEEK_SET) != 0)
        return false;
    bytes_.resize(static_cast<size_t>(size));
    // A short fread means the file shrank; a further byte instead of EOF means it grew after ftell
    // measured it.
    if (fread(bytes_.data(), 1, bytes_.size(), f.get()) != bytes_.size() || fgetc(f.get()) != EOF) {
        // Partly read bytes may already hold key material, so they are overwritten before the
        // vector is emptied.
        wipe(bytes_.data(), bytes_.size());
        bytes_.clear();
        return false;
    }
    return true;
}

}  // namespace

// Scans the table in order and returns the first text whose bit is set, so 0x40 alone yields the
// "issuer is not known" text; NULL comes back only for status 0.
const char *verificationText(unsigned int status)
{
    for (const auto &entry : kStatusTexts) {
        if (status & entry.flag)
            return entry.text;
    }
    // Any other status bit (the purpose, OCSP and critical-extension checks
    // of newer GnuTLS versions, or one added later) is a failed
    // verification too: a peer passes only with no bit set at all.
    if (status != 0)
        return "The certificate failed verification. ";
    return nullptr;
}

}  // namespace vexlorns::detail

using namespace vexlorns::detail;

extern "C" {

// Checks run in a fixed order: library failure, status bits, certificate type, presence of peers,
// then the leaf certificate (peers[0]) against host. Each failure returns a static or library
// text; NULL means the peer passed every check.
const char *_verify_certificate(gnutls_session_t session, const char *host)
{
    unsigned int status = 0;
    const int rc = gnutls_certificate_verify_peers2(session, &status);
    if (rc < 0)
        return gnutls_strerror(rc);
    if (const char *text = verificationText(status))
        return text;
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509)
        return "Invalid server certificate type.";
    unsigned int count = 0;
    const gnutls_datum_t *peers = gnutls_certificate_get_peers(session, &count);
    // A NULL list or a count of 0 both mean the peer presented nothing to check.
    if (!peers || count == 0)
        return "No certificate was found!.";
    gnutls_x509_crt_t cert;
    if (gnutls_x509_crt_init(&cert) < 0)
        return "error parsing certificate.";
    const char *result = nullptr;
    if (gnutls_x509_crt_import(cert, &peers[0], GNUTLS_X509_FMT_DER) < 0)
        result = "error parsing certificate.";
    else if (!host || !gnutls_x509_crt_check_hostname(cert, host))
        result = "The certificate's owner does not match hostname.";
    // Runs on the success path and both failure paths, so the certificate object is always
    // released.
    gnutls_x509_crt_deinit(cert);
    return result;
}

// Returns 0 with *cert and *key filled, -1 when the certificate does not import, -2 when the key
// does not, -3 for a NULL argument. On -1 and -2 the certificate is released again, so the caller
// owns nothing after a failure.
int _load_keys_mem(gnutls_pcert_st *cert, gnutls_privkey_t *key, const unsigned char *certData, unsigned int certLength,
                   const unsigned char *keyData, long keyLength)
{
    if (!cert || !key || !certData || !keyData)
        return -3;
    gnutls_datum_t certDatum = {const_cast<unsigned char *>(certData), certLength};
    // Starts as the capacity of the output array (one entry) and receives the number imported.
    unsigned int imported = 1;
    // At most one certificate: a file holding a chain does not load.
    if (gnutls_pcert_list_import_x509_raw(cert, &imported, &certDatum, GNUTLS_X509_FMT_PEM,
                                          GNUTLS_X509_CRT_LIST_IMPORT_FAIL_IF_EXCEED) < 0)
        return -1;
    if (imported != 1) {
        for (unsigned int i = 0; i < imported; ++i)
            gnutls_pcert_deinit(&cert[i]);
        return -1;
    }
    // The datum length is an unsigned int, so a negative length or one above UINT_MAX cannot be
    // passed on and is refused as a key failure.
    if (keyLength < 0 || static_cast<unsigned long>(keyLength) > UINT_MAX) {
        gnutls_pcert_deinit(cert);
        return -2;
    }
    gnutls_datum_t keyDatum = {const_cast<unsigned char *>(keyData), static_cast<unsigned int>(keyLength)};
    gnutls_x509_privkey_t x509Key = nullptr;
    gnutls_privkey_t privKey = nullptr;
    // Short-circuiting stops at the first failing step; a handle whose init never ran stays NULL
    // and is skipped by the cleanup below.
    bool ok = gnutls_x509_privkey_init(&x509Key) >= 0 && gnutls_privkey_init(&privKey) >= 0 &&
        gnutls_x509_privkey_import(x509Key, &keyDatum, GNUTLS_X509_FMT_PEM) >= 0;
    if (ok) {
        // With auto-release the private key frees the X.509 key on its own deinit; keeping the old
        // pointer would free it twice.
        ok = gnutls_privkey_import_x509(privKey, x509Key, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE) >= 0;
        if (ok)
            x509Key = nullptr;  // now owned by the private key
    }
    if (!ok) {
        if (x509Key)
            gnutls_x509_privkey_deinit(x509Key);
        if (privKey)
            gnutls_privkey_deinit(privKey);
        // The certificate was imported above, so it is released here to keep the "nothing owned on
        // failure" rule.
        gnutls_pcert_deinit(cert);
        return -2;
    }
    *key = privKey;
    return 0;
}

// A missing name gives -3, an unreadable certificate file -1, an unreadable key file -2; both
// buffers are wiped when this returns, whatever the result.
int _load_keys(gnutls_pcert_st *cert, gnutls_privkey_t *key, const char *certFile, const char *keyFile)
{
    if (!certFile || !keyFile)
        return -3;
    FileBytes certBytes, keyBytes;
    if (!certBytes.load(certFile))
        return -1;
    if (!keyBytes.load(keyFile))
        return -2;
    // The certificate length must fit the unsigned int of a GnuTLS datum; the key length is
    // checked the same way inside _load_keys_mem.
    if (certBytes.size() > UINT_MAX)
        return -1;
    return _load_keys_mem(cert, key, certBytes.data(), static_cast<unsigned int>(certBytes.size()), keyBytes.data(),
                          static_cast<long>(keyBytes.size()));
}

int verify_certificate(vexlorns_session *session, const char *host)
{
    if (!session->tls || !session->tls->session)
        return VEXLORNS_ETLS;
    if (const char *text = _verify_certificate(session->tls->session, host)) {
        session->lastError = text;
        return VEXLORNS_ETLS;
    }
    return VEXLORNS_OK;
}

int load_keys(vexlorns_session *session, const char *certFile, const char *keyFile)
{
    vexlorns_tls *tls = session->tls;
    if (!tls) {
        session->lastError = "Cert or key file not specified";
        return VEXLORNS_ETLS;
    }
    // Keys loaded earlier are replaced; the credentials may already own them.
    if (tls->keysInCredentials) {
        gnutls_certificate_free_keys(tls->credentials);
    } else {
        if (tls->pcertLoaded)
            gnutls_pcert_deinit(&tls->pcert);
        if (tls->key)
            gnutls_privkey_deinit(tls->key);
    }
    // The fields are reset before loading so a failed load leaves an empty state that the next
    // call will not free again.
    tls->keysInCredentials = 0;
    tls->pcertLoaded = 0;
    tls->key = nullptr;
    memset(&tls->pcert, 0, sizeof tls->pcert);

    // Maps the loader's codes to the session's last-error texts; only code 0 marks the certificate
    // as loaded.
    switch (_load_keys(&tls->pcert, &tls->key, certFile, keyFile)) {
    case 0:
        tls->pcertLoaded = 1;
        return VEXLORNS_OK;
    case -1:
        session->lastError = "Cannot load certificate";
        break;
    case -2:
        session->lastError = "Cannot load private key";
        break;
    default:
        session->lastError = "Cert or key file not specified";
        break;
    }
    // _load_keys_mem has already released whatever it imported, so the fields are only cleared,
    // not freed.
    tls->key = nullptr;
    memset(&tls->pcert, 0, sizeof tls->pcert);
    return VEXLORNS_ETLS;
}

}  // extern "C"
