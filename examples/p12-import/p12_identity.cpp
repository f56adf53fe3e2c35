/*
 * Turns the bytes of a PKCS #12 file into an Identity: the DER certificate, the RSA CRT components
 * as unsigned big-endian bytes, and the certificate's alias as the label. parseIdentity runs its
 * checks in a fixed order: decoding, MAC, decryption, key and certificate match, RSA type,
 * components, then encoding. Each failure sets *message, returns its ParseResult and leaves *out
 * untouched, because *out is assigned only after the last step. All OpenSSL objects are held in
 * Owned pointers using Freer, so every early return frees them.
 */
#include "p12_identity.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

namespace p12import {

namespace {

struct Freer {
    void operator()(PKCS12 *p) const { PKCS12_free(p); }
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    // BN_clear_free wipes the number before freeing it, since these numbers are private key
    // values.
    void operator()(BIGNUM *p) const { BN_clear_free(p); }
};
template <class T> using Owned = std::unique_ptr<T, Freer>;

// Copies one BIGNUM parameter of the key into out as its minimal big-endian bytes, so there is
// never a leading zero byte (e = 65537 gives 01 00 01). A missing parameter, or a value of zero
// (zero bytes), returns false.
bool component(EVP_PKEY *key, const char *name, SecretBytes *out)
{
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1 || !raw)
        return false;
    Owned<BIGNUM> value(raw);
    out->resize(static_cast<size_t>(BN_num_bytes(value.get())));
    return !out->empty() && BN_bn2bin(value.get(), out->data()) == static_cast<int>(out->size());
}

}  // namespace

ParseResult parseIdentity(const std::vector<unsigned char> &file, const char *password, Identity *out,
                          std::string *message)
{
    // Clears the thread's OpenSSL error queue, so that after this call the queue holds only errors
    // from this parse.
    ERR_clear_error();
    const unsigned char *cursor = file.data();
    // d2i_PKCS12 allocates the structure and advances cursor. An empty or undecodable input yields
    // null and the result kNotPkcs12.
    Owned<PKCS12> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(file.size())));
    if (!p12) {
        *message = "the file is not a PKCS #12 file";
        return ParseResult::kNotPkcs12;
    }
    // A file without a MAC skips this check, leaving the password to be proven by PKCS12_parse. A
    // length of -1 makes OpenSSL take the password length with strlen.
    if (PKCS12_mac_present(p12.get()) && PKCS12_verify_mac(p12.get(), password, -1) != 1) {
        *message = "wrong password for the PKCS #12 file";
        return ParseResult::kWrongPassword;
    }
    EVP_PKEY *rawKey = nullptr;
    X509 *rawCert = nullptr;
    STACK_OF(X509) *rawChain = nullptr;
    int parsed = PKCS12_parse(p12.get(), password, &rawKey, &rawCert, &rawChain);
    // The outputs are owned right after the call, so they are freed whether or not parsing
    // succeeded.
    Owned<EVP_PKEY> key(rawKey);
    Owned<X509> cert(rawCert);
    Owned<STACK_OF(X509)> chain(rawChain);
    if (parsed != 1) {
        *message = "the PKCS #12 file cannot be decrypted with this password";
        return ParseResult::kWrongPassword;
    }
    // X509_check_private_key confirms that the key belongs to the certificate, not just that both
    // are present.
    if (!key || !cert || X509_check_private_key(cert.get(), key.get()) != 1) {
        *message = "the PKCS #12 file holds no certificate with its private key";
        return ParseResult::kNoIdentity;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        *message = "the private key is not an RSA key";
        return ParseResult::kNotRsa;
    }
    Identity identity;
    // The && chain stops at the first missing component. The partly filled identity is then
    // discarded, and its SecretBytes are wiped as it goes.
    bool ok = component(key.get(), OSSL_PKEY_PARAM_RSA_N, &identity.n) &&
        component(key.get(), OSSL_PKEY_PARAM_RSA_E, &identity.e) &&
        component(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, &identity.p) &&
        component(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, &identity.q) &&
        component(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, &identity.dP) &&
        component(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, &identity.dQ) &&
        component(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &identity.qInv);
    if (!ok) {
        *message = "the RSA key has no CRT components";
        return ParseResult::kNotRsa;
    }
    // The first call with nullptr only returns the length. The second call writes into the resized
    // buffer and advances write.
    int derLength = i2d_X509(cert.get(), nullptr);
    if (derLength <= 0) {
        *message = "the certificate cannot be encoded";
        return ParseResult::kNoIdentity;
    }
    identity.certificate.resize(static_cast<size_t>(derLength));
    unsigned char *write = identity.certificate.data();
    i2d_X509(cert.get(), &write);
    int aliasLength = 0;
    // The alias is the file's friendly name. It is not NUL-terminated, so the returned length is
    // used.
    if (const unsigned char *alias = X509_alias_get0(cert.get(), &aliasLength); alias && aliasLength > 0)
        identity.label.assign(reinterpret_cast<const char *>(alias), static_cast<size_t>(aliasLength));
    *out = std::move(identity);
    return ParseResult::kOk;
}

}  // namespace p12import
